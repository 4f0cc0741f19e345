// Controller entries: lookups, the session record kept in step with the
// entry in use, and the end of a connection.  Choosing an entry and
// resolving its name come with the controller transport.
#include "covrad/covrad_control.h"

#include <cstdlib>
#include <cstring>

#include "covrad/covrad_ctl.h"
#include "covrad/covrad_server.h"
#include "libcommon/mdns.h"
#include "libdtls/dtls.h"

struct covrad_control *covrad_ctl_current_control(struct covrad_ctl *ctl)
{
    if (list_isempty(&ctl->controls))
        return nullptr;
    auto control = list_entry(ctl->controls._next, struct covrad_control, link);
    if (control->mib.covraRemoteInet.sin6_family == 0 ||
        control->mib.covraControlStatus != COVRA_STATUS_RUNNING)
        return nullptr;
    return control;
}

struct covrad_control *covrad_ctl_find_control(struct covrad_ctl *ctl, const char *name)
{
    list_for_each(pos, &ctl->controls)
    {
        auto control = list_entry(pos, struct covrad_control, link);
        if (strncmp(control->mib.covraControlName, name, 255) == 0)
            return control;
    }
    return nullptr;
}

struct covrad_control *covrad_ctl_select_control(struct covrad_ctl *)
{
    // The round-robin selection and the resolution of names arrive with the
    // controller transport; until then no entry is ever ready.
    return nullptr;
}

void covrad_ctl_update_control(struct covrad_ctl *ctl)
{
    if (list_isempty(&ctl->controls)) {
        covra_close(&ctl->session);
        covra_session_clear(&ctl->session);
        covra_session_init(&ctl->endpoint, &ctl->session, nullptr);
        return;
    }
    auto control = list_entry(ctl->controls._next, struct covrad_control, link);
    const struct covraControl *rec = &ctl->session.mib;
    if (strncmp(control->mib.covraControlName, rec->covraControlName, 255) != 0)
        return;
    uint32_t status = control->mib.covraControlStatus;
    uint8_t key[sizeof(control->mib.covraControlKey)];
    memcpy(key, control->mib.covraControlKey, sizeof(key));
    uint16_t key_bits = control->mib.covraControlKeyLength;
    control->mib = *rec;
    memcpy(control->mib.covraControlKey, key, sizeof(key));
    control->mib.covraControlKeyLength = key_bits;
    if (status == COVRA_STATUS_CONFIGURE &&
        (control->mib.covraControlStatus == COVRA_STATUS_FAILURE ||
         control->mib.covraControlStatus == COVRA_STATUS_EXPIRED))
        control->mib.covraControlStatus = COVRA_STATUS_CONFIGURE;
}

void covrad_ctl_disconnect(struct covrad_ctl *ctl)
{
    if (struct covrad_control *control = covrad_ctl_current_control(ctl)) {
        covrad_ctl_update_control(ctl);
        covrad_ctl_notify_control(ctl, control, COVRAD_EVENT_DELETE_CONTROL);
    }
    covra_close(&ctl->session);
    if (ctl->dtls_sock)
        dtls_sock_release(ctl->dtls_sock);
    ctl->dtls_sock = nullptr;
}

void covrad_ctl_clear_resolve(struct covrad_ctl *ctl)
{
    if (ctl->resolve_result) {
        if (mdns_is_local(ctl->resolve_name))
            mdns_freeaddrinfo(ctl->resolve_result);
        else
            freeaddrinfo(ctl->resolve_result);
    }
    ctl->resolve_name[0] = '\0';
    ctl->resolve_result = nullptr;
}

void covrad_ctl_free_control(struct covrad_ctl *ctl, struct covrad_control *control)
{
    list_remove(&control->link);
    ctl->num_controls--;
    free(control);
}
