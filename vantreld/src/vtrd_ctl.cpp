// The daemon object: process-wide set-up, creation, run, stop and tear-down,
// and the handler of network-interface changes.
#include "vantreld/vtrd_ctl.h"

#include <linux/rtnetlink.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "lib80211/dot11_rate.h"
#include "libcommon/clock.h"
#include "libcommon/csum.h"
#include "libcommon/hashtable.h"
#include "libcommon/log.h"
#include "libcommon/mempool.h"
#include "libcommon/netdev.h"
#include "libcommon/packet.h"
#include "libcommon/schedule.h"
#include "libcommon/strings.h"
#include "libcommon/system.h"
#include "libcommon/timer.h"
#include "libusock/userver.h"
#include "vantreld/vtrd_control.h"
#include "vantreld/vtrd_device.h"
#include "vantreld/vtrd_inject.h"
#include "vantreld/vtrd_node.h"
#include "vantreld/vtrd_notify.h"
#include "vantreld/vtrd_table.h"
#include "vantreld/vtrd_xdp.h"

// Builds the daemon object, runs its event loop and takes it down again. Creation sets up the
// scheduler first, then the pools, the table, the link monitor and the control server, which are
// built on it or register with it; any failure goes through the normal destroy. A run first serves
// configure mode and then enters the scheduler. Stops are recorded in a flag besides being passed
// to the scheduler, so that one arriving between these phases is not lost. Link events from the
// kernel are turned into MTU updates of devices and flows.
struct vtrd_ctl *vtrd_ctl_current;

// A stop that arrives before the scheduler runs (a signal during the
// configure-mode pass) must keep the scheduler from starting at all.
static volatile sig_atomic_t vtrd_ctl_stopping;

void vtrd_ctl_init(size_t xdp_flows, unsigned fragment_ifindex, int, int)
{
    csum_init();
    dot11_lib_init();
    vtrd_xdp_init(xdp_flows, fragment_ifindex);
    feature_set(FEATURE_RADIO);
    feature_set(FEATURE_SERVICE);
    // Repeats until the clock reads something other than zero, so that the seed below is taken
    // from a clock that has been set.
    do
        time_update();
    while (time_now.tv_sec == 0 && time_now.tv_usec == 0);
    // Seeds with milliseconds: 5 s and 250000 us give 5250. Seconds alone would repeat the
    // sequence for two starts within one second.
    srand((unsigned)(time_now.tv_sec * 1000 + time_now.tv_usec / 1000));
}

// The callbacks get back the ctl pointer that vtrd_ctl_create hands to userver_create along with
// this table.
static const struct userver_ops vtrd_ctl_server_ops = {
    .request = vtrd_ctl_handle_request,
    .message = vtrd_ctl_handle_receive,
    .subscribe = vtrd_ctl_handle_subscribe,
    .check = nullptr,
};

// Creates the packet pool, which grows on demand if memsize is 0 and has a fixed number of buffers
// otherwise. With bufsize 2048, a memsize of 1048576 gives 512 buffers, while a memsize of 1000
// holds none and fails with EINVAL.
static int vtrd_ctl_create_pool(struct vtrd_ctl *ctl, size_t bufsize, size_t memsize)
{
    struct packet_config config = packet_config_default;
    // The pool counts in 32 bits, and a buffer count of 0 means "one per
    // packet": a shared block that holds no buffer, or more than 2^32 of them,
    // would silently become a pool other than the one asked for.
    if (bufsize == 0 || bufsize > UINT32_MAX ||
        (memsize != 0 && (memsize < bufsize || memsize / bufsize > UINT32_MAX))) {
        errno = EINVAL;
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to create packet buffer pool: %s",
            strerror(errno));
        return -1;
    }
    config.buffer_size = (uint32_t)bufsize;
    config.headroom = 96; // room for a notification header in front of any packet
    config.tailroom = 16;
    if (memsize != 0) {
        // The division rounds down, so a remainder smaller than one buffer is not used. The cast
        // loses nothing because the quotient was checked above.
        config.buffer_count = (uint32_t)(memsize / bufsize);
        config.flags |= PACKET_POOL_SEPARATE;
    }
    ctl->pool = packet_pool_create(&config);
    if (!ctl->pool) {
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to create packet buffer pool: %s",
            strerror(errno));
        return -1;
    }
    struct mempool *buffers = mempool_linked(ctl->pool);
    if (memsize != 0 && buffers) {
        char size[32];
        LOG(LOG_MOD_VANTRELD, LOG_DEBUG1,
            "Packet buffer size is %zu bytes with %sB of shared memory%s",
            packet_pool_bufsize(ctl->pool),
            format_binary_units(buffers->info.memPoolSize, 0, size, sizeof(size)),
            buffers->info.memHugePages ? " (hugepages)" : "");
    } else {
        LOG(LOG_MOD_VANTRELD, LOG_DEBUG1, "Packet buffer size is %zu bytes with dynamic pool size",
            packet_pool_bufsize(ctl->pool));
    }
    return 0;
}

// Settles which forwarding path the process uses. The features are process-wide rather than kept
// in ctl, and ctl->flags has to be set before the call.
static int vtrd_ctl_select_forwarding(struct vtrd_ctl *ctl, size_t bufsize, size_t memsize)
{
    // Fabric and XSK need both shared memory and nonzero flags; clearing them here also keeps a
    // set fabric bit from failing the start below.
    if (memsize == 0 || ctl->flags == 0) {
        feature_clear(FEATURE_FABRIC);
        feature_clear(FEATURE_XSK);
    }
    if (feature_isset(FEATURE_FABRIC)) {
        errno = EOPNOTSUPP;
        return -1;
    }
    // Buffers under 2048 bytes rule out XSK. Otherwise XSK displaces XDP, so the two are not both
    // set when the log line tests XDP first. With both requested, bufsize 1024 ends in XDP and
    // 2048 in XSK.
    if (bufsize < 2048)
        feature_clear(FEATURE_XSK);
    else if (feature_isset(FEATURE_XSK))
        feature_clear(FEATURE_XDP);
    LOG(LOG_MOD_VANTRELD, LOG_DEBUG1, "Using %s",
        feature_isset(FEATURE_XDP)   ? "XDP in-kernel offloading"
        : feature_isset(FEATURE_XSK) ? "XDP socket forwarding (XSK)"
                                     : "generic forwarding");
    return 0;
}

void vtrd_ctl_prepare(struct vtrd_ctl *ctl)
{
    list_init(&ctl->update_subscribers);
    list_init(&ctl->delete_subscribers);
    list_init(&ctl->private_subscribers);
    list_init(&ctl->offload_flows);
    array_init(&ctl->scratch, 1);
    // Zeroed memory would read as descriptor 0, which is a valid one, and destroy would close it.
    ctl->netlink_fd = -1;
}

// Returns a complete object or null. A local with an initializer must not be added between the
// first goto and the label, since C++ does not allow a jump past it.
struct vtrd_ctl *vtrd_ctl_create(const char *sockpath, size_t bufsize, size_t memsize,
                                 uint32_t flags, int configure_depth)
{
    auto ctl = static_cast<struct vtrd_ctl *>(calloc(1, sizeof(struct vtrd_ctl)));
    if (!ctl) {
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Memory allocation failed");
        return nullptr;
    }
    vtrd_ctl_prepare(ctl);
    ctl->flags = flags;
    ctl->sync_ms = time_now_ms();
    // A stop is remembered from this point on; one made before creation is dropped.
    vtrd_ctl_stopping = 0;

    ctl->sched = schedule_create();
    if (!ctl->sched) {
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Memory allocation failed");
        goto fail;
    }
    if (vtrd_ctl_create_pool(ctl, bufsize, memsize) < 0)
        goto fail;
    if (vtrd_ctl_select_forwarding(ctl, bufsize, memsize) < 0) {
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to enable the packet switch fabric: %s",
            strerror(errno));
        goto fail;
    }
    ctl->group_pool = mempool_create(sizeof(struct vtrd_group), nullptr, "struct vtrd_group");
    if (!ctl->group_pool) {
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to create object memory pool: %s",
            strerror(errno));
        goto fail;
    }
    ctl->table = vtrd_table_create(ctl);
    if (!ctl->table)
        goto fail;
    ctl->netlink_fd = netdev_monitor_open(RTMGRP_LINK);
    if (ctl->netlink_fd < 0 ||
        schedule_add_reader(ctl->sched, ctl->netlink_fd, vtrd_ctl_link_event_cb, ctl) < 0) {
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to listen for network events: %s",
            strerror(errno));
        goto fail;
    }
    ctl->server =
        userver_create(sockpath, (unsigned)getpid(), configure_depth, &vtrd_ctl_server_ops, ctl);
    if (!ctl->server)
        goto fail;
    userver_set_schedule(ctl->server, ctl->sched);
    if (schedule_add_reader(ctl->sched, userver_fd(ctl->server), userver_read, ctl->server) < 0) {
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to serve the control socket: %s", strerror(errno));
        goto fail;
    }
    return ctl;

fail:
    // Members not reached yet are still null, or -1 for the descriptor, so destroy has to cope
    // with an object built only in part.
    vtrd_ctl_destroy(ctl);
    return nullptr;
}

// schedule_run forgets a stop made before it masks signals: its first round
// looks at the flag once more, so that a signal in between is not lost.
static struct timer vtrd_ctl_stop_check;
static struct schedule *vtrd_ctl_running;

// Runs once in the first round of the scheduler, when a stop made by then is no longer forgotten,
// and repeats the stop if the flag is set.
static void vtrd_ctl_stop_check_cb(struct timer *)
{
    if (vtrd_ctl_stopping && vtrd_ctl_running)
        schedule_stop(vtrd_ctl_running);
}

int vtrd_ctl_run(struct vtrd_ctl *ctl)
{
    // A daemon started in configure mode serves it here, outside the
    // scheduler: signals may arrive only while it waits, as in the scheduler,
    // never in the middle of a request.
    sigset_t all, saved;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &saved);
    userver_process(ctl->server);
    // A signal left pending by the block is delivered before this call returns, so the test below
    // already sees a stop that came during the configure pass.
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    if (vtrd_ctl_stopping)
        return 0;
    vtrd_ctl_running = ctl->sched;
    timer_init(&vtrd_ctl_stop_check);
    // With a delay of 0 the timer is due in the first round. A signal after the test above sets
    // the flag, schedule_run drops its stop, and the callback finds the flag and stops again.
    schedule_add_timer(ctl->sched, &vtrd_ctl_stop_check, 0, vtrd_ctl_stop_check_cb);
    int rc = schedule_run(ctl->sched, 0);
    // The errno of the run is kept across the clean-up for the caller.
    int err = errno;
    // The timer is static and may not have fired if the run ended early, so it is taken out before
    // the scheduler can be destroyed.
    schedule_cancel_timer(ctl->sched, &vtrd_ctl_stop_check);
    vtrd_ctl_running = nullptr;
    errno = err;
    return rc;
}

void vtrd_ctl_stop(struct vtrd_ctl *ctl)
{
    // The flag is set before anything else, as it is the only trace of a stop that arrives while
    // the scheduler is not running.
    vtrd_ctl_stopping = 1;
    if (ctl->server)
        userver_end_configure(ctl->server);
    if (ctl->sched)
        schedule_stop(ctl->sched);
}

void vtrd_ctl_destroy(struct vtrd_ctl *ctl)
{
    // Signals are open again once the run has ended: a second SIGTERM during
    // the tear-down must not reach a half-destroyed object.
    if (vtrd_ctl_current == ctl)
        vtrd_ctl_current = nullptr;
    // Keeps the compiler from moving the clearing of the pointer past the tear-down. It orders
    // against a signal handler on this same thread and not against other threads.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    userver_unlink(ctl->server);
    // The table goes while the server, pools and scheduler still exist, and the pointers are
    // cleared so that later steps do not find freed objects. Pools and scheduler follow after the
    // server, which was attached to that scheduler.
    vtrd_table_destroy(ctl->table);
    ctl->table = nullptr;
    userver_destroy(ctl->server);
    ctl->server = nullptr;
    mempool_put(ctl->pool);
    mempool_put(ctl->group_pool);
    if (ctl->sched)
        schedule_destroy(ctl->sched);
    if (ctl->scratch._buffer)
        array_purge(&ctl->scratch);
    if (ctl->netlink_fd >= 0)
        close(ctl->netlink_fd);
    free(ctl);
}

// Accepts null, unlike vtrd_ctl_destroy, which reads the members right away.
void vtrd_ctl_free(struct vtrd_ctl *ctl)
{
    if (ctl)
        vtrd_ctl_destroy(ctl);
}

static void vtrd_ctl_update_mtu(struct vtrd_ctl *ctl, struct vtrd_dev *dev)
{
    // The old value is saved because the update changes the record in place. An event that leaves
    // the MTU alone, such as a link going up, ends below without a walk over the flows.
    unsigned old_mtu = dev->mib.vtrDevPort.vtrPortMTU;
    if (vtrd_dev_update_mtu(dev) < 0 || dev->mib.vtrDevPort.vtrPortMTU == old_mtu)
        return;
    LOG(LOG_MOD_VANTRELD, LOG_DEBUG1, "Updating flows due to MTU change from %u to %u on device %s",
        old_mtu, (unsigned)dev->mib.vtrDevPort.vtrPortMTU, dev->mib.vtrDevIfName);
    struct hashtable *flows = ctl->table->flows_by_id;
    // The walk covers the flows of all devices. The next link is taken from the current one after
    // the update, so vtrd_flow_update_mtu must not remove its flow from this table.
    for (struct hashlink *l = hashtable_first(flows); l; l = hashtable_next(flows, l))
        vtrd_flow_update_mtu(container_of(l, struct vtrd_flow, _id_link));
}

// Drains the monitor socket in batches. The loop ends only when a read fails, so the descriptor
// must not block once nothing is left.
void vtrd_ctl_link_event_cb(void *arg, int fd)
{
    auto ctl = static_cast<struct vtrd_ctl *>(arg);
    struct array events;
    array_init(&events, sizeof(struct netdev_event));
    for (;;) {
        // Resetting the count empties the batch but keeps its buffer for the next read; otherwise
        // events already handled would be gone through again.
        events.count = 0;
        if (netdev_monitor_read(fd, &events) < 0)
            break;
        for (size_t i = 0; i < events.count; i++) {
            auto ev = array_at<struct netdev_event>(&events, i);
            // The kernel sends RTM_NEWLINK for changes to an existing interface as well as for new
            // ones. Interfaces without a device in the table are passed over.
            if (ev->type != RTM_NEWLINK)
                continue;
            struct vtrd_dev *dev = vtrd_table_find_device(ctl->table, ev->ifindex);
            if (dev)
                vtrd_ctl_update_mtu(ctl, dev);
        }
    }
    if (events._buffer)
        array_purge(&events);
}
