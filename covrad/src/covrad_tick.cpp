// The state tick: reconciles the daemon's objects with the controller after
// every change (bands, bindings of local services, registrations, a changed
// controller entry).  It arrives with registration; until then the tick
// runs and finds nothing to do.
#include "covrad/covrad_ctl.h"
#include "libcommon/schedule.h"

void covrad_ctl_tick(struct timer *) {}

void covrad_ctl_arm_tick(struct covrad_ctl *ctl, uint32_t delay)
{
    if (ctl->sched && !timer_ispending(&ctl->tick_timer))
        schedule_add_timer(ctl->sched, &ctl->tick_timer, delay, covrad_ctl_tick);
}

void covrad_ctl_rearm_tick(struct covrad_ctl *ctl, uint32_t delay)
{
    if (!ctl->sched)
        return;
    schedule_cancel_timer(ctl->sched, &ctl->tick_timer);
    schedule_add_timer(ctl->sched, &ctl->tick_timer, delay, covrad_ctl_tick);
}
