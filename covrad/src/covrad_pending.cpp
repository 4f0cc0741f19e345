// Stand-ins for functions whose real homes are being built beside the
// controller session (see covrad_pending.h).  Each does the least that keeps
// the daemon's bookkeeping right: a held frame's reference is always
// dropped, answers refuse what cannot be done yet, and the binding cache is
// reached directly.  Delete each stand-in when its real function lands.
#include "covrad/covrad_pending.h"

#include "covrad/covrad_cache.h"
#include "covrad/covrad_ctl.h"
#include "covrad/covrad_radio.h"
#include "libcommon/packet.h"

#include <cerrno>

int covrad_ctl_handle_binding_install(struct covrad_ctl *ctl, const BindingInstall_t *msg,
                                      struct packet *frame)
{
    if (frame)
        packet_release(frame);
    struct covrad_radio *radio =
        msg->radioId.size == 6 ? covrad_ctl_find_radio(ctl, msg->radioId.buf) : nullptr;
    if (!radio || radio->mib.covraRadioStatus != COVRA_STATUS_RUNNING)
        return 4; // missing
    return 2;     // failure: installation not built yet
}

void covrad_radio_refresh(struct covrad_radio *) {}





void covrad_table_update_survey(struct covrad_table *, const uint8_t *, int, int8_t, bool) {}
