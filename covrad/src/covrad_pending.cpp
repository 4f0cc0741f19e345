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

int covrad_ctl_flow_install(struct covrad_ctl *, const FlowInstall_t *, struct covrad_flow *)
{
    return 2;
}

int covrad_ctl_install_flow(struct covrad_flow *)
{
    errno = ENOSYS;
    return -1;
}

void covrad_ctl_touch_flow(struct covrad_flow *) {}

int covrad_ctl_start_flow(struct covrad_flow *, struct packet *)
{
    return -1;
}

void covrad_ctl_inform_flow(struct covrad_flow *, long, long) {}

void covrad_flow_inform_update_cb(struct timer *) {}









