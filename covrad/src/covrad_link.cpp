// Callback tables the daemon hands to its libraries: the DTLS engine, the
// controller protocol endpoint and the data-plane client.  Their timers run
// on the daemon's scheduler; what arrives through the others reaches the
// controller transport, the radios and the flows as those are built, and is
// dropped until then.
#include <cstddef>

#include "covrad/covrad_ctl.h"
#include "covrad/covrad_node.h"
#include "libcommon/schedule.h"
#include "libdtls/dtls.h"
#include "vtrc/vantrelc.h"

namespace
{

struct covrad_ctl *ctl_of(void *user)
{
    return static_cast<struct covrad_ctl *>(user);
}

void dtls_timer_start(void *user, struct timer *timer, uint32_t ms, timer_cb cb)
{
    struct covrad_ctl *ctl = ctl_of(user);
    schedule_cancel_timer(ctl->sched, timer);
    schedule_add_timer(ctl->sched, timer, ms, cb);
}

void dtls_timer_stop(void *user, struct timer *timer)
{
    schedule_cancel_timer(ctl_of(user)->sched, timer);
}

void dtls_on_data(void *, struct dtls_sock *, struct packet *) {}

void dtls_send(void *, struct packet *, const struct sockaddr *) {}

void dtls_on_close(void *, struct dtls_sock *, int) {}

struct covrad_ctl *ctl_of_endpoint(struct covra_endpoint *endpoint)
{
    return container_of(endpoint, struct covrad_ctl, endpoint);
}

void covra_timer_start(struct covra_endpoint *endpoint, struct timer *timer, uint32_t ms,
                       timer_cb cb)
{
    struct covrad_ctl *ctl = ctl_of_endpoint(endpoint);
    schedule_cancel_timer(ctl->sched, timer);
    schedule_add_timer(ctl->sched, timer, ms, cb);
}

void covra_timer_stop(struct covra_endpoint *endpoint, struct timer *timer)
{
    schedule_cancel_timer(ctl_of_endpoint(endpoint)->sched, timer);
}

void covra_transmit(struct covra_session *, struct packet *) {}

} // namespace

const struct dtls_ops covrad_ctl_dtls_ops = {
    .on_accept = nullptr,
    .on_connect = nullptr,
    .on_data = dtls_on_data,
    .send = dtls_send,
    .on_close = dtls_on_close,
    .on_alert = nullptr,
    .get_psk = nullptr,
    .timer_start = dtls_timer_start,
    .timer_stop = dtls_timer_stop,
};

const struct covra_ops covrad_ctl_covra_ops = {
    .on_request = covrad_ctl_covra_request_cb,
    .on_response = covrad_ctl_covra_response_cb,
    .on_failure = covrad_ctl_covra_timeout_cb,
    .on_cancel = covrad_ctl_covra_cleanup_cb,
    .transmit = covra_transmit,
    .timer_start = covra_timer_start,
    .timer_stop = covra_timer_stop,
};

// A notification slot stays empty until its handler exists: the client
// drops those notifications.
const struct vtrc_ops covrad_ctl_vtrc_ops = {
    .divert = nullptr,
    .input = nullptr,
    .output = nullptr,
    .drop = nullptr,
    .delete_device = nullptr,
    .delete_node = nullptr,
    .delete_flow = nullptr,
    .new_flow = nullptr,
    .channel_switch = covrad_ctl_channel_switch_cb,
    .associated = nullptr,
    .disassociated = nullptr,
    .mic_failure = nullptr,
    .quota_reached = nullptr,
};
