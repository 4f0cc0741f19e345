// The daemon object: process-wide set-up, creation, attachment to the data
// plane, the passes of the main loop, stop and tear-down.
#include "covrad/covrad_ctl.h"

#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "covrad/covrad.h"
#include "covrad/covrad_control.h"
#include "covrad/covrad_flow.h"
#include "covrad/covrad_radio.h"
#include "covrad/covrad_server.h"
#include "covrad/covrad_service.h"
#include "covrad/covrad_table.h"
#include "lib80211/dot11_rate.h"
#include "libcommon/clock.h"
#include "libcommon/log.h"
#include "libcommon/mempool.h"
#include "libcommon/netdev.h"
#include "libcommon/packet.h"
#include "libcommon/schedule.h"
#include "libcommon/system.h"
#include "libdriver/nl80211.h"
#include "libdtls/dtls.h"
#include "libusock/userver.h"
#include "vtrc/vantrelc.h"

// Builds one daemon object, drives it pass by pass and takes it apart again. covrad_create
// prepares lists, timers and the descriptor before any step that can fail, so that covrad_delete
// can clean up after a failure at each later step. covrad_attach then joins the object to the data
// plane. covrad_run does one pass per call: it settles the WAN port and the controller connection,
// then hands control to the scheduler. The pointer below names the object the stop check acts on,
// and covrad_delete clears it before anything else when it is the one being deleted.
struct covrad_ctl *covrad_ctl_current;

void covrad_init()
{
    dtls_init();
    dot11_lib_init();
    feature_set(FEATURE_RADIO);
    feature_set(FEATURE_SERVICE);
    time_update();
    if (time_now.tv_sec == 0 && time_now.tv_usec == 0)
        time_update();
    // The seed is the clock in milliseconds, so time_update has to come first: 100 s and 250000 us
    // give 100 * 1000 + 250 = 100250.
    srand((unsigned)(time_now.tv_sec * 1000 + time_now.tv_usec / 1000));
}

// Fills in a copy of the default options, so the shared defaults stay unchanged for the next pool.
// A type name longer than memName is cut short by snprintf.
struct mempool *covrad_pool_create(size_t size, const char *type)
{
    struct mempool_info options = mempool_defaults;
    snprintf(options.memName, sizeof(options.memName), "%s", type);
    return mempool_create(size, &options, type);
}

// Runs straight after calloc and before anything that can fail: covrad_delete walks the radio,
// service and control lists and cancels the timers without asking whether they were ever set up. A
// new list, timer or array in the object belongs here for the same reason.
void covrad_ctl_prepare(struct covrad_ctl *ctl)
{
    ctl->mib = covra_mib_default_device;
    worker_init(&ctl->resolver);
    array_init(&ctl->events, 1);
    array_init(&ctl->restarts, sizeof(struct covraRadio));
    timer_init(&ctl->keepalive_timer);
    timer_init(&ctl->tick_timer);
    timer_init(&ctl->cpu_timer);
    timer_init(&ctl->stats_timer);
    list_init(&ctl->controls);
    for (auto &head : ctl->subscribers)
        list_init(&head);
    for (auto &head : ctl->radios)
        list_init(&head);
    for (auto &head : ctl->services)
        list_init(&head);
    list_init(&ctl->device_requests);
    // -1 and not the 0 left by calloc, because 0 is a valid descriptor and covrad_delete closes
    // whatever is not negative.
    ctl->netlink_fd = -1;
}

namespace
{

// Drains the data-plane socket: messages are processed until vtrc_process returns a negative
// value. The pointer is tested before each call, so the loop also ends if handling a message
// clears ctl->vantrel.
void vantrel_read_cb(void *arg, int)
{
    auto ctl = static_cast<struct covrad_ctl *>(arg);
    while (ctl->vantrel && vtrc_process(ctl->vantrel) >= 0)
        ;
}

// Tries all three pools and checks them together. On failure the pools that were made stay in the
// object, and covrad_delete, reached through the caller's fail label, gives them back.
int create_pools(struct covrad_ctl *ctl)
{
    struct packet_config config = packet_config_default;
    config.buffer_size = 4096;
    config.headroom = 96;
    config.tailroom = 16;
    ctl->packet_pool = packet_pool_create(&config);
    ctl->vap_pool = COVRAD_POOL(struct covrad_vap);
    ctl->flow_pool = COVRAD_POOL(struct covrad_flow);
    if (!ctl->packet_pool || !ctl->vap_pool || !ctl->flow_pool) {
        LOG(LOG_MOD_COVRAD, LOG_ERROR, "Memory allocation failed");
        return -1;
    }
    return 0;
}

} // namespace

// Returns a complete object or null; a half-built one never leaves this function. The order of the
// steps matters: the packet pool is handed to the DTLS layer and the endpoint, and the scheduler
// must exist before the netlink and control sockets can be registered as readers. The data plane
// is not touched here, that is left to covrad_attach.
struct covrad_ctl *covrad_create(const char *sock_path, const char *model_id,
                                 const char *firmware_id, const uint8_t *device_id,
                                 uint32_t cache_limit, uint32_t client_limit, uint32_t wan_ifindex,
                                 int configure, int indoor, int outdoor, uint32_t reset_count,
                                 int resequence)
{
    auto ctl = static_cast<struct covrad_ctl *>(calloc(1, sizeof(struct covrad_ctl)));
    if (!ctl) {
        LOG(LOG_MOD_COVRAD, LOG_ERROR, "Memory allocation failed");
        return nullptr;
    }
    covrad_ctl_prepare(ctl);
    struct covraDevice *mib = &ctl->mib;
    // A model name from the caller wins over the system's own description; if neither can be had
    // the name is an empty string.
    if (model_id)
        snprintf(mib->covraModelName, sizeof(mib->covraModelName), "%s", model_id);
    else if (system_description(mib->covraModelName, sizeof(mib->covraModelName)) < 0)
        mib->covraModelName[0] = '\0';
    if (firmware_id)
        snprintf(mib->covraFirmwareId, sizeof(mib->covraFirmwareId), "%s", firmware_id);
    // An explicit device id wins, then the hardware address of the configured WAN interface. With
    // neither, or when the address cannot be read, the id from the default record stays.
    if (device_id) {
        memcpy(mib->covraDeviceId, device_id, 6);
    } else if (wan_ifindex) {
        struct sockaddr hw;
        if (netdev_get_hwaddr(wan_ifindex, &hw) == 0)
            memcpy(mib->covraDeviceId, hw.sa_data, 6);
    }
    // Indoor is tested first, so it wins when both flags are set; with neither flag the
    // environment is ANY.
    ctl->environment = indoor    ? COVRA_ENVIRONMENT_INDOOR
                       : outdoor ? COVRA_ENVIRONMENT_OUTDOOR
                                 : COVRA_ENVIRONMENT_ANY;
    mib->covraEnvironment = ctl->environment;
    mib->covraResetCount = reset_count;
    ctl->client_limit = client_limit;
    ctl->cache_limit = cache_limit;
    ctl->resequence = resequence ? 1 : 0;
    // 0 means no fixed interface: covrad_run then follows the default route.
    ctl->wan_ifindex = wan_ifindex;

    if (create_pools(ctl) < 0)
        goto fail;
    ctl->sched = schedule_create();
    if (!ctl->sched) {
        LOG(LOG_MOD_COVRAD, LOG_ERROR, "Memory allocation failed");
        goto fail;
    }
    ctl->table = covrad_table_create();
    if (!ctl->table)
        goto fail;
    // The MTU is corrected when the WAN port opens.
    ctl->dtls =
        dtls_create(&covrad_ctl_dtls_ops, ctl, 0, 1500, &dtls_config_default, ctl->packet_pool);
    if (!ctl->dtls)
        goto fail;
    covra_endpoint_init(&ctl->endpoint, &covrad_ctl_covra_ops, ctl->packet_pool);
    covra_session_init(&ctl->endpoint, &ctl->session, nullptr);

    ctl->netlink_fd = netdev_monitor_open(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR);
    if (ctl->netlink_fd < 0 ||
        schedule_add_reader(ctl->sched, ctl->netlink_fd, covrad_ctl_netlink_cb, ctl) < 0) {
        LOG(LOG_MOD_COVRAD, LOG_ERROR, "Failed to create network event socket: %s",
            strerror(errno));
        goto fail;
    }
    ctl->nl80211 = nl80211_open();
    if (!ctl->nl80211) {
        LOG(LOG_MOD_COVRAD, LOG_ERROR, "Failed to create NL80211 interface");
        goto fail;
    }
    ctl->userver = userver_create(sock_path, (unsigned)getpid(), configure ? 1 : 0,
                                  &covrad_ctl_userver_ops, ctl);
    if (!ctl->userver)
        goto fail;
    userver_set_schedule(ctl->userver, ctl->sched);
    if (schedule_add_reader(ctl->sched, userver_fd(ctl->userver), userver_read, ctl->userver) < 0) {
        LOG(LOG_MOD_COVRAD, LOG_ERROR, "Failed to serve the control socket: %s", strerror(errno));
        goto fail;
    }
    return ctl;

// covrad_delete copes with members that are still null, so each failure above may jump here
// whatever has been built so far.
fail:
    covrad_delete(ctl);
    return nullptr;
}

// Needs an object from covrad_create, as it uses its scheduler, packet pool and control server. On
// failure ctl->vantrel ends up null, which the rest of the daemon reads as not attached.
int covrad_attach(struct covrad_ctl *ctl, uint32_t pid, const char *path)
{
    ctl->vantrel = vtrc_create(path, &covrad_ctl_vtrc_ops, ctl->packet_pool, ctl);
    if (!ctl->vantrel)
        return -1;
    if (schedule_add_reader(ctl->sched, vtrc_fd(ctl->vantrel), vantrel_read_cb, ctl) < 0) {
        vtrc_delete(ctl->vantrel);
        // Without this reset covrad_delete would use and delete the client a second time.
        ctl->vantrel = nullptr;
        return -1;
    }
    vtrc_link_userver(ctl->vantrel, ctl->userver);
    ctl->vantrel_pid = pid;
    ctl->cpu_time = 0;
    ctl->stats_time = time_now_ms();
    // Called by hand once, as if its timer had fired, and only after cpu_time and stats_time hold
    // their starting values.
    covrad_ctl_cpu_load_cb(&ctl->cpu_timer);
    return 0;
}

// schedule_run forgets a stop made before it masks signals: its first round
// looks at the flag once more, so that a signal in between is not lost.
static void covrad_stop_check_cb(struct timer *timer)
{
    (void)timer;
    if (covrad_stopping && covrad_ctl_current)
        schedule_stop(covrad_ctl_current->sched);
}

// Arms the stop check with no delay so that it runs in the first round of schedule_run. The timer
// is static and set up anew on each call, so runs must not be nested.
static int covrad_run_sched(struct covrad_ctl *ctl, uint32_t timeout)
{
    static struct timer stop_check;
    timer_init(&stop_check);
    schedule_add_timer(ctl->sched, &stop_check, 0, covrad_stop_check_cb);
    int rc = schedule_run(ctl->sched, timeout);
    // Cancelling the timer may change errno, and the caller should see the value schedule_run
    // left.
    int err = errno;
    schedule_cancel_timer(ctl->sched, &stop_check);
    errno = err;
    return rc;
}

// The pass used when there is nothing to connect to or an attempt could not be made. The control
// socket is still served, and the finite timeout of 1000 lets covrad_run come round again to
// retry.
static int covrad_idle_pass(struct covrad_ctl *ctl)
{
    userver_process(ctl->userver);
    return covrad_run_sched(ctl, 1000);
}

// Checks the preconditions of a connection in order: a configured controller, a WAN interface, an
// open port, a selected controller. The first one missing turns the call into an idle pass, and
// the next call starts again from the top. The result is that of schedule_run.
int covrad_run(struct covrad_ctl *ctl, uint16_t port)
{
    if (list_isempty(&ctl->controls))
        return covrad_idle_pass(ctl);

    uint32_t wanted = ctl->wan_ifindex;
    if (!wanted) {
        struct in_addr gw4;
        struct in6_addr gw6;
        unsigned ifindex = 0;
        // IPv4 is asked first; the IPv6 default route counts only when there is no IPv4 one.
        if (netdev_gateway_inet(&gw4, &ifindex) == 0 || netdev_gateway_inet6(&gw6, &ifindex) == 0)
            wanted = ifindex;
        if (!wanted) {
            LOG(LOG_MOD_COVRAD, LOG_DEBUG1, "Failed to get the default route: %s", strerror(errno));
            return covrad_idle_pass(ctl);
        }
    }
    // Compared on each pass, so a default route that moves to another interface closes the old
    // port and opens one on the new interface.
    if (ctl->port.covraPortIfIndex != wanted) {
        covrad_ctl_close_port(ctl);
        if (covrad_ctl_open_port(ctl, wanted) < 0)
            return covrad_idle_pass(ctl);
    }

    struct covrad_control *control = covrad_ctl_current_control(ctl);
    if (!control) {
        control = covrad_ctl_select_control(ctl);
        if (!control)
            return covrad_idle_pass(ctl);
        covrad_ctl_disconnect(ctl);
        // sin6_port also serves an IPv4 address, since sin_port lies at the same offset in the two
        // Linux structures.
        control->mib.covraRemoteInet.sin6_port = htons(port);
        struct sockaddr_in6 *local = &control->mib.covraLocalInet;
        // Cleared first because sockaddr_in is shorter than sockaddr_in6, and the tail would
        // otherwise keep bytes of an earlier address.
        memset(local, 0, sizeof(*local));
        if (control->mib.covraRemoteInet.sin6_family == AF_INET)
            memcpy(local, &ctl->sock4, sizeof(ctl->sock4));
        else
            memcpy(local, &ctl->sock6, sizeof(ctl->sock6));
        // A key length of 0 asks for any key, recorded on first use.
        struct dtls_fingerprint pin = {};
        memcpy(pin.digest, control->mib.covraControlKey, sizeof(pin.digest));
        pin.bits = control->mib.covraControlKeyLength;
        ctl->dtls_sock = dtls_connect(
            ctl->dtls, reinterpret_cast<const struct sockaddr *>(&control->mib.covraRemoteInet),
            &pin, nullptr);
        if (!ctl->dtls_sock) {
            control->mib.covraControlStatus = COVRA_STATUS_FAILURE;
            return covrad_idle_pass(ctl);
        }
        // The session was tied to no controller, or to an earlier one; it is cleared and bound to
        // the record of the controller now being tried.
        covra_session_clear(&ctl->session);
        covra_session_init(&ctl->endpoint, &ctl->session, &control->mib);
        // The entry shows the attempt (waiting) at once: a handshake that
        // fails within this pass must find it out of configure, or its
        // failure would be taken for a close to hold off and the next
        // address would not be tried.
        covrad_ctl_update_control(ctl);
    }

    userver_process(ctl->userver);
    int rc = covrad_run_sched(ctl, 0);
    // Same care as in covrad_run_sched: updating the controller's entry must not hide the errno of
    // the run.
    int err = errno;
    covrad_ctl_update_control(ctl);
    errno = err;
    return rc;
}

// Both members are tested, so a stop also works on an object that lacks either of them.
void covrad_stop(struct covrad_ctl *ctl)
{
    if (ctl->userver)
        userver_end_configure(ctl->userver);
    if (ctl->sched)
        schedule_stop(ctl->sched);
}

// Takes down a complete object as well as one covrad_create gave up on, hence the tests for null.
// Radios, services and controllers go first, while data plane, session and scheduler still exist
// to carry their farewells; then the readers and timers, then the layers themselves, and the pools
// and scheduler last. ctl itself must not be null; covrad_free is the entry that accepts null.
void covrad_delete(struct covrad_ctl *ctl)
{
    // Signals are open again once the run has ended: a late signal must not
    // reach a half-destroyed object.
    if (covrad_ctl_current == ctl)
        covrad_ctl_current = nullptr;
    // A barrier for the compiler only: it keeps the store above from being moved behind the
    // destruction below, as seen by a signal handler on this thread.
    std::atomic_signal_fence(std::memory_order_seq_cst);

    if (ctl->userver)
        userver_unlink(ctl->userver);
    for (unsigned k = 0; k < COVRAD_NUM_LISTS; k++) {
        while (!list_isempty(&ctl->radios[k])) {
            auto radio = list_entry(ctl->radios[k]._next, struct covrad_radio, link);
            // Entries on the configure list were not started, so only those on the other lists are
            // stopped before being disabled and deleted. The loop ends only because deleting takes
            // the entry off its list.
            if (k != COVRAD_LIST_CONFIGURE)
                covrad_ctl_stop_radio(ctl, radio);
            covrad_ctl_disable_radio(ctl, radio);
            covrad_ctl_delete_radio(ctl, radio);
        }
        while (!list_isempty(&ctl->services[k])) {
            auto service = list_entry(ctl->services[k]._next, struct covrad_service, link);
            if (k != COVRAD_LIST_CONFIGURE)
                covrad_ctl_stop_service(ctl, service);
            covrad_ctl_disable_service(ctl, service);
            covrad_ctl_delete_service(ctl, service);
        }
    }
    if (ctl->mib.covraDeviceStatus != COVRA_STATUS_CONFIGURE)
        covrad_ctl_unregister_device(ctl);
    covrad_ctl_cancel_resolve(ctl);
    covrad_ctl_clear_resolve(ctl);
    // A pool in the endpoint shows that covra_endpoint_init was reached; before that there is no
    // session to disconnect or clear.
    if (ctl->endpoint.pool)
        covrad_ctl_disconnect(ctl);
    while (!list_isempty(&ctl->controls))
        covrad_ctl_free_control(ctl, list_entry(ctl->controls._next, struct covrad_control, link));

    if (ctl->vantrel) {
        covrad_ctl_close_port(ctl);
        if (ctl->sched)
            schedule_remove_reader(ctl->sched, vtrc_fd(ctl->vantrel));
        // Nothing of the daemon's may be left in a data plane that still
        // answers.
        ASSERT(vtrc_dump_devices(ctl->vantrel, nullptr) <= 0);
        ASSERT(vtrc_dump_nodes(ctl->vantrel, nullptr) <= 0);
        ASSERT(vtrc_dump_flows(ctl->vantrel, nullptr) <= 0);
    }
    if (ctl->sched) {
        if (ctl->userver)
            schedule_remove_reader(ctl->sched, userver_fd(ctl->userver));
        // A timer still queued would point into the object freed at the end.
        schedule_cancel_timer(ctl->sched, &ctl->keepalive_timer);
        schedule_cancel_timer(ctl->sched, &ctl->tick_timer);
        schedule_cancel_timer(ctl->sched, &ctl->cpu_timer);
        schedule_cancel_timer(ctl->sched, &ctl->stats_timer);
        if (ctl->netlink_fd >= 0)
            schedule_remove_reader(ctl->sched, ctl->netlink_fd);
    }
    if (ctl->netlink_fd >= 0)
        close(ctl->netlink_fd);
    ctl->netlink_fd = -1;

    if (ctl->endpoint.pool) {
        covra_session_clear(&ctl->session);
        covra_endpoint_clear(&ctl->endpoint);
    }
    dtls_delete(ctl->dtls);
    vtrc_delete(ctl->vantrel);
    if (ctl->nl80211)
        nl80211_close(ctl->nl80211);
    userver_destroy(ctl->userver);
    covrad_table_free(ctl->table);
    // The packet pool goes after the DTLS layer, the endpoint and the data-plane client, which
    // were all given it.
    mempool_put(ctl->vap_pool);
    mempool_put(ctl->flow_pool);
    mempool_put(ctl->packet_pool);
    if (ctl->sched)
        schedule_destroy(ctl->sched);
    if (ctl->events._buffer)
        array_purge(&ctl->events);
    if (ctl->restarts._buffer)
        array_purge(&ctl->restarts);
    free(ctl);
}

void covrad_free(struct covrad_ctl *ctl)
{
    if (ctl)
        covrad_delete(ctl);
}
