// Statistics: the system's CPU load, sampled every ten seconds for the
// radios' and services' informs, and the refresh of flow, VIF and VAP
// counters from the data plane, which comes with connected flows and
// working radios and services (until then there is nothing to read).
#include <cstdint>

#include "covrad/covrad_ctl.h"
#include "covrad/covrad_flow.h"
#include "libcommon/clock.h"
#include "libcommon/log.h"
#include "libcommon/schedule.h"
#include "libcommon/system.h"

namespace
{

constexpr uint32_t CPU_INTERVAL_MS = 10000;

uint32_t now_us()
{
    if (time_now.tv_sec == 0 && time_now.tv_usec == 0)
        time_update();
    return (uint32_t)(time_now.tv_sec * 1000000 + time_now.tv_usec);
}

} // namespace

// The load since the previous sample, as a fraction of 65536, rounded to
// the nearest; busy time that grew faster than the clock counts as full
// load, and busy time that went backwards (a failed read) as none.
uint16_t covrad_cpu_load(uint32_t busy, uint32_t prev_busy, uint32_t now, uint32_t prev_time)
{
    int64_t dbusy = (int32_t)(busy - prev_busy);
    int64_t dt = (int64_t)(uint32_t)(now - prev_time);
    if (dt <= 0 || dbusy <= 0)
        return 0;
    int64_t load = (dbusy * 65536 + dt / 2) / dt;
    return load >= 65536 ? 65535 : (uint16_t)load;
}

void covrad_ctl_cpu_load_cb(struct timer *timer)
{
    struct covrad_ctl *ctl = container_of(timer, struct covrad_ctl, cpu_timer);
    uint32_t now = now_us();
    if (now != ctl->cpu_time) {
        uint64_t uptime = 0, idle = 0;
        uint32_t busy = 0;
        if (system_uptime(&uptime, &idle) == 0 && idle <= uptime)
            busy = (uint32_t)(uptime - idle);
        if (ctl->cpu_busy || ctl->cpu_time) {
            ctl->cpu_load = covrad_cpu_load(busy, ctl->cpu_busy, now, ctl->cpu_time);
            LOG(LOG_MOD_COVRAD, LOG_DEBUG3, "CPU load is %.1f%%", ctl->cpu_load * 100.0 / 65536);
        }
        ctl->cpu_busy = busy;
        ctl->cpu_time = now;
    }
    schedule_cancel_timer(ctl->sched, &ctl->cpu_timer);
    schedule_add_timer(ctl->sched, &ctl->cpu_timer, CPU_INTERVAL_MS, covrad_ctl_cpu_load_cb);
}

void covrad_ctl_stats_cb(struct timer *) {}

int covrad_ctl_update_flow(struct covrad_flow *)
{
    return 0;
}

int covrad_ctl_update_vif(struct covrad_radio *, struct covrad_vif *, const struct vtrd_flow_mib *)
{
    return 0;
}

int covrad_ctl_update_vap(struct covrad_service *, struct covrad_vap *)
{
    return 0;
}
