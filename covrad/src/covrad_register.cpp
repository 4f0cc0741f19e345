// The local side of registration: finding radios and services, creating a
// radio from its record, and moving radios and services between the three
// registration lists when they stop, fail or go.  The messages exchanged
// with the controller (Register, Inform, Accept, Configure, Unregister)
// come with the controller session.
#include <cerrno>
#include <cstring>

#include "covrad/covrad_ctl.h"
#include "covrad/covrad_flow.h"
#include "covrad/covrad_radio.h"
#include "covrad/covrad_server.h"
#include "covrad/covrad_service.h"
#include "covrad/covrad_table.h"
#include "libcommon/schedule.h"
#include "vtrc/vantrelc.h"

namespace
{

template <typename T, typename Pred> T *find_in_lists(struct list *lists, Pred pred)
{
    for (unsigned k = 0; k < COVRAD_NUM_LISTS; k++)
        list_for_each(pos, &lists[k])
        {
            T *object = list_entry(pos, T, link);
            if (pred(object))
                return object;
        }
    return nullptr;
}

// The object's radio device in the data plane, for the subscriptions.
constexpr uint32_t device_object(uint32_t ifindex)
{
    return ifindex | VANTRELD_OBJECT_DEVICE;
}

void forget_radio_device(struct covrad_ctl *ctl, uint32_t ifindex)
{
    if (!ctl->vantrel)
        return;
    vtrc_unsubscribe_divert(ctl->vantrel, ifindex);
    vtrc_unsubscribe_private(ctl->vantrel, device_object(ifindex));
    vtrc_remove_device(ctl->vantrel, ifindex, nullptr);
}

// Every flow of a radio or service interface goes.
void remove_flows(struct covrad_ctl *ctl,
                  struct covrad_flow *(*first)(struct covrad_table *, uint32_t), uint32_t ifindex)
{
    if (!ifindex)
        return;
    while (struct covrad_flow *flow = first(ctl->table, ifindex))
        covrad_ctl_remove_flow(ctl, flow);
}

uint32_t service_ifindex(const struct covrad_service *service)
{
    return service->mib.covraServiceIfCount ? service->mib.covraServiceIfIndices[0] : 0;
}

} // namespace

void covrad_ctl_move(struct list *link, struct list *to)
{
    list_unlink(link);
    list_append(to, link);
}

struct covrad_radio *covrad_ctl_find_radio(struct covrad_ctl *ctl, const uint8_t *radio_id)
{
    return find_in_lists<struct covrad_radio>(ctl->radios, [&](const struct covrad_radio *r) {
        return memcmp(r->mib.covraRadioId, radio_id, 6) == 0;
    });
}

struct covrad_radio *covrad_ctl_find_radio_by_ifindex(struct covrad_ctl *ctl, uint32_t ifindex)
{
    if (!ifindex)
        return nullptr;
    return find_in_lists<struct covrad_radio>(ctl->radios, [&](const struct covrad_radio *r) {
        return r->mib.covraRadioIfIndex == ifindex;
    });
}

struct covrad_service *covrad_ctl_find_service_by_ifindex(struct covrad_ctl *ctl, uint32_t ifindex)
{
    return find_in_lists<struct covrad_service>(ctl->services, [&](const struct covrad_service *s) {
        return s->mib.covraServiceIfCount && s->mib.covraServiceIfIndices[0] == ifindex;
    });
}

struct covrad_service *covrad_ctl_find_service(struct covrad_ctl *ctl, const uint8_t *service_id)
{
    return find_in_lists<struct covrad_service>(ctl->services, [&](const struct covrad_service *s) {
        return memcmp(s->mib.covraServiceId, service_id, 16) == 0;
    });
}

// ---- radios ----

struct covrad_radio *covrad_ctl_create_radio(struct covrad_ctl *ctl,
                                             const struct covraRadio *record)
{
    if (!ctl->nl80211) {
        errno = EOPNOTSUPP;
        return nullptr;
    }
    struct vtrc *vtrc = ctl->vantrel;
    if (!vtrc) {
        errno = ENOTCONN;
        return nullptr;
    }
    uint32_t ifindex = record->covraRadioIfIndex;
    struct vtrd_dev_mib dev = {};
    dev.vtrDevId = ifindex;
    dev.vtrDevPort.vtrPortFlags = VTRD_ENCAP_RADIOTAP;
    if (vtrc_add_device(vtrc, &dev) < 0)
        return nullptr;

    struct dot11_phy_mib phy;
    struct dot11_lmac_mib lmac;
    struct covrad_radio *radio = nullptr;
    if (vtrc_get_device_phy(vtrc, ifindex, &phy) == 0) {
        // The third character of the country string is the environment.
        static const char env_char[] = {0, ' ', 'I', 'O'};
        if (ctl->mib.covraEnvironment >= COVRA_ENVIRONMENT_ANY &&
            ctl->mib.covraEnvironment <= COVRA_ENVIRONMENT_OUTDOOR)
            phy.dot11CountryString[2] = env_char[ctl->mib.covraEnvironment];
        if (vtrc_tune_phy(vtrc, ifindex, &phy) == 0 &&
            vtrc_get_device_lmac(vtrc, ifindex, &lmac) == 0 &&
            vtrc_subscribe_divert(vtrc, ifindex) == 0 &&
            vtrc_subscribe_private(vtrc, device_object(ifindex)) == 0)
            radio = covrad_radio_create(ctl, record, &phy, &lmac);
    }
    if (!radio) {
        int err = errno;
        forget_radio_device(ctl, ifindex);
        errno = err;
        return nullptr;
    }
    list_append(&ctl->radios[COVRAD_LIST_CONFIGURE], &radio->link);
    ctl->num_radios++;
    return radio;
}

void covrad_ctl_stop_radio(struct covrad_ctl *ctl, struct covrad_radio *radio)
{
    remove_flows(ctl, covrad_table_first_radio_flow, radio->mib.covraRadioIfIndex);
    covrad_radio_release_all(radio);
    covrad_radio_clear_bindings(radio);
    covrad_ctl_notify_radio(ctl, radio, COVRAD_EVENT_DELETE_RADIO);
    covra_cancel(&ctl->session, &radio->requests[0]);
    covra_cancel(&ctl->session, &radio->requests[1]);
    covrad_ctl_move(&radio->link, &ctl->radios[COVRAD_LIST_CONFIGURE]);
    radio->mib.covraRadioStatus = COVRA_STATUS_CONFIGURE;
}

void covrad_ctl_disable_radio(struct covrad_ctl *ctl, struct covrad_radio *radio)
{
    remove_flows(ctl, covrad_table_first_radio_flow, radio->mib.covraRadioIfIndex);
    covrad_radio_release_all(radio);
    covrad_radio_clear_bindings(radio);
    covrad_ctl_move(&radio->link, &ctl->radios[COVRAD_LIST_CONFIGURE]);
    radio->mib.covraRadioStatus = radio->mib.covraRadioStatus == COVRA_STATUS_WAITING
                                      ? COVRA_STATUS_FAILURE
                                      : COVRA_STATUS_CONFIGURE;
}

void covrad_ctl_delete_radio(struct covrad_ctl *ctl, struct covrad_radio *radio)
{
    covra_cancel(&ctl->session, &radio->requests[0]);
    covra_cancel(&ctl->session, &radio->requests[1]);
    forget_radio_device(ctl, radio->mib.covraRadioIfIndex);
    if (ctl->sched)
        schedule_cancel_timer(ctl->sched, &radio->timer);
    list_remove(&radio->link);
    covrad_radio_delete(radio);
    ctl->num_radios--;
}

void covrad_ctl_requeue_radio(struct covrad_ctl *ctl, struct covrad_radio *radio)
{
    covrad_ctl_move(&radio->link, &ctl->radios[COVRAD_LIST_CONFIGURE]);
    covrad_ctl_arm_tick(ctl, 4000);
}

// ---- services ----

void covrad_ctl_stop_service(struct covrad_ctl *ctl, struct covrad_service *service)
{
    remove_flows(ctl, covrad_table_first_service_flow, service_ifindex(service));
    covrad_ctl_notify_service(ctl, service, COVRAD_EVENT_DELETE_SERVICE);
    covra_cancel(&ctl->session, &service->requests);
    covrad_ctl_move(&service->link, &ctl->services[COVRAD_LIST_CONFIGURE]);
    service->mib.covraServiceStatus = COVRA_STATUS_CONFIGURE;
}

void covrad_ctl_disable_service(struct covrad_ctl *ctl, struct covrad_service *service)
{
    remove_flows(ctl, covrad_table_first_service_flow, service_ifindex(service));
    covrad_ctl_move(&service->link, &ctl->services[COVRAD_LIST_CONFIGURE]);
    service->mib.covraServiceStatus = service->mib.covraServiceStatus == COVRA_STATUS_WAITING
                                          ? COVRA_STATUS_FAILURE
                                          : COVRA_STATUS_CONFIGURE;
}

void covrad_ctl_delete_service(struct covrad_ctl *ctl, struct covrad_service *service)
{
    covra_cancel(&ctl->session, &service->requests);
    // The service's Ethernet device, unless its interface is a radio's BSS.
    uint32_t ifindex = service_ifindex(service);
    if (ctl->vantrel && ifindex && ifindex != service->mib.covraRadioBSSIfIndex)
        vtrc_remove_device(ctl->vantrel, ifindex, nullptr);
    if (ctl->sched)
        schedule_cancel_timer(ctl->sched, &service->timer);
    list_remove(&service->link);
    covrad_service_delete(service);
    ctl->num_services--;
}

void covrad_ctl_requeue_service(struct covrad_ctl *ctl, struct covrad_service *service)
{
    covrad_ctl_move(&service->link, &ctl->services[COVRAD_LIST_CONFIGURE]);
    covrad_ctl_arm_tick(ctl, 4000);
}

// The device's registration ends with the session's messages; here only
// what the local side keeps.
void covrad_ctl_unregister_device(struct covrad_ctl *ctl)
{
    covrad_ctl_notify_device(ctl, COVRAD_EVENT_DELETE_DEVICE);
    covra_cancel(&ctl->session, &ctl->device_requests);
    ctl->mib.covraDeviceStatus = COVRA_STATUS_CONFIGURE;
}
