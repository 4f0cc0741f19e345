// The radiotap device: creation and destruction, the monitor socket's
// kernel filter, transmit, driver events, the PHY state's host callbacks and
// the driver wrappers.  The receive path is in vtrd_radiotap_rx.cpp.
#include "libcommon/system.h"
#include "vantreld/vtrd_xdp.h"
#include "vantreld/vtrd_radiotap.h"

#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib80211/dot11_mib_tables.h"
#include "libcommon/log.h"
#include "libcommon/netdev.h"
#include "libcommon/schedule.h"
#include "libcommon/strings.h"
#include "libvantreld/vantreld_msg.h"
#include "vantreld/vtrd_ctl.h"
#include "vantreld/vtrd_node.h"
#include "vantreld/vtrd_notify.h"
#include "vantreld/vtrd_table.h"

namespace
{

constexpr int RADIOTAP_MIN_HEADER = 8;
constexpr int MONITOR_MTU = 65535;
constexpr int DOT11_MAX_MPDU_MTU = 2304;

inline struct vtrd_radiotap *radiotap(struct vtrd_dev *dev)
{
    return reinterpret_cast<struct vtrd_radiotap *>(dev);
}

inline struct vtrd_radiotap *radiotap_of(struct dot11_phy *phy)
{
    return container_of(phy, struct vtrd_radiotap, phy);
}

const struct vtrd_dev_ops radiotap_ops = {
    vtrd_radiotap_destroy,  nullptr, nullptr, vtrd_radiotap_rxh_forward,
    vtrd_radiotap_transmit, nullptr, nullptr,
};

const struct dot11_phy_ops radiotap_phy_ops = {
    vtrd_radiotap_phy_changed,
    vtrd_radiotap_phy_timer_start,
    vtrd_radiotap_phy_timer_stop,
};

// The radiotap device behind `dev` with its driver, or null with EOPNOTSUPP.
struct vtrd_radiotap *cast(struct vtrd_dev *dev)
{
    if (!vtrd_dev_cast(dev, VTRD_ENCAP_RADIOTAP))
        return nullptr;
    struct vtrd_radiotap *rt = radiotap(dev);
    if (!rt->driver) {
        errno = EOPNOTSUPP;
        return nullptr;
    }
    return rt;
}

// A driver slot, or null with EOPNOTSUPP when the backend left it empty.
template <typename Fn> Fn slot(Fn fn)
{
    if (!fn)
        errno = EOPNOTSUPP;
    return fn;
}

uint32_t be32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void fail_cleanup(struct vtrd_radiotap *rt, int fd)
{
    int err = errno;
    LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to create device: %s", strerror(err));
    if (fd >= 0 && rt->sock._sockfd != fd)
        close(fd);
    vtrd_dev_release(&rt->dev);
    errno = err;
}

// The first flow of each node on the chain of `flow` that has `dev` on a
// port hears of a Michael MIC failure, once per such port.
void notify_mic_failure(struct vtrd_dev *dev, struct vtrd_flow *flow)
{
    auto visit = [dev](struct vtrd_flow *f) {
        for (unsigned port = 0; port < 4; port++)
            if (f->node->devices[port] == dev)
                vtrd_ctl_notify_mic_failure(dev->ctl, f);
    };
    visit(flow);
    for (struct list *n = flow->chain._next; n != &flow->chain; n = n->_next)
        visit(list_entry(n, struct vtrd_flow, chain));
}

// The filter of the BSSID table and `extra` on socket `fd`.
int attach_filter(struct vtrd_radiotap *rt, int fd, const uint8_t *extra)
{
    uint8_t addr[6] = {}, mask[6];
    memset(mask, 0xff, sizeof(mask));
    if (extra)
        memcpy(addr, extra, 6);
    else if (rt->num_bss > 0)
        memcpy(addr, rt->bss[0], 6);
    for (uint32_t i = 0; i < rt->num_bss; i++)
        mac_mask_merge(addr, mask, rt->bss[i]);
    uint32_t m1 = be32(mask), a1 = be32(addr);
    uint32_t m2 = uint32_t(mask[4]) << 8 | mask[5], a2 = uint32_t(addr[4]) << 8 | addr[5];

    // Runs on the whole captured frame from the radiotap header on; loads
    // are big-endian, so addresses compare in transmission order.
    struct sock_filter code[] = {
        {0x30, 0, 0, 2},          // radiotap length, low byte
        {0x07, 0, 0, 0},          //
        {0x30, 0, 0, 3},          // high byte
        {0x64, 0, 0, 8},          //
        {0x0c, 0, 0, 0},          //
        {0x07, 0, 0, 0},          // X = radiotap length
        {0x50, 0, 0, 0},          // first frame-control byte
        {0x54, 0, 0, 0x7c},       //
        {0x15, 16, 0, 0x48},      // Null or QoS Null data: accept
        {0x30, 0, 0, 5},          // present bits 8 to 15
        {0x45, 15, 0, 0x80},      // TX flags: drop
        {0x50, 0, 0, 0},          //
        {0x54, 0, 0, 0x0c},       // frame type
        {0x15, 12, 0, 4},         // control: drop
        {0x15, 4, 0, 8},          // data: address test
        {0x40, 0, 0, 4},          // address 1, bytes 0 to 3
        {0x15, 0, 3, 0xffffffff}, //
        {0x48, 0, 0, 8},          // bytes 4 and 5
        {0x15, 6, 0, 0xffff},     // broadcast: accept
        {0x40, 0, 0, 4},          //
        {0x54, 0, 0, m1},         //
        {0x15, 0, 4, a1},         //
        {0x48, 0, 0, 8},          //
        {0x54, 0, 0, m2},         //
        {0x15, 0, 1, a2},         //
        {0x06, 0, 0, 0xffffffff}, // accept
        {0x06, 0, 0, 0},          // drop
    };
    static_assert(sizeof(code) / sizeof(code[0]) == 27);
    struct sock_fprog prog = {uint16_t(sizeof(code) / sizeof(code[0])), code};
    if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog)) < 0) {
        int err = errno;
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to attach RX filter on %s: %s",
            rt->dev.mib.vtrDevIfName, strerror(err));
        errno = err;
        return -1;
    }
    return 0;
}

} // namespace

int vtrd_radiotap_set_filter(struct vtrd_radiotap *rt, const uint8_t *extra)
{
    return attach_filter(rt, rt->sock._sockfd, extra);
}

struct vtrd_dev *vtrd_radiotap_create(struct vtrd_ctl *ctl, unsigned ifindex)
{
    auto rt = static_cast<struct vtrd_radiotap *>(calloc(1, sizeof(struct vtrd_radiotap)));
    if (!rt) {
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to create device: %s", strerror(errno));
        return nullptr;
    }
    rt->dev._refcount = 1;
    rt->dev.mib.vtrDevPort.vtrPortFlags = VTRD_ENCAP_RADIOTAP;
    rt->dev.mtu_adjust = RADIOTAP_MIN_HEADER;
    rt->dev.ops = radiotap_ops;
    rt->sock._sockfd = -1;
    rt->saved_mtu = -1;
    vtrd_dev_init(&rt->dev, ctl);
    vtrd_fdio_init(&rt->fdio, ctl->pool);
    vtrd_txq_init(&rt->txq, vtrd_dev_tx_error, &rt->dev);
    rt->fdio.truncated_shown = &rt->dev.mib.vtrDevPort.vtrInputTruncated;
    const char *name = rt->dev.mib.vtrDevIfName;

    // Binding checks the hardware type: an interface of another kind keeps its MTU.
    if (vtrd_dev_set_ifindex(&rt->dev, ifindex) < 0) {
        fail_cleanup(rt, -1);
        return nullptr;
    }
    int mtu = netdev_get_mtu(ifindex);
    if (mtu >= 0 && mtu < MONITOR_MTU) {
        if (netdev_set_mtu(ifindex, MONITOR_MTU) == 0)
            rt->saved_mtu = mtu;
        else if (mtu < DOT11_MAX_MPDU_MTU && netdev_set_mtu(ifindex, DOT11_MAX_MPDU_MTU) == 0)
            rt->saved_mtu = mtu;
        vtrd_dev_update_mtu(&rt->dev);
    }

    for (vtrd_drv_create_fn create : vtrd_drivers) {
        errno = 0;
        if ((rt->driver = create(ifindex, -1)))
            break;
    }
    if (!rt->driver) {
        if (errno == 0)
            errno = ENODEV;
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to attach to the 802.11 driver: %s",
            strerror(errno));
        fail_cleanup(rt, -1);
        return nullptr;
    }
    dot11_phy_init(&rt->phy, &rt->driver->phy, &rt->driver->lmac, &radiotap_phy_ops);

    // The interface is up before the socket binds to it: a socket bound to a
    // down interface keeps an error for its first call.
    int flags = netdev_get_flags(ifindex);
    if (flags < 0) {
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to get flags on %s: %s", name, strerror(errno));
        fail_cleanup(rt, -1);
        return nullptr;
    }
    rt->ifflags = uint32_t(flags);
    rt->ifflags_read = true;
    if (netdev_set_flags(ifindex, IFF_UP, IFF_UP) < 0) {
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to bring up interface %s: %s", name,
            strerror(errno));
        fail_cleanup(rt, -1);
        return nullptr;
    }

    // Opened without a protocol, the socket hears nothing until it is bound,
    // by then with its filter in place: no frame of another interface and
    // no unfiltered frame is ever queued on it.
    int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to create monitor socket: %s", strerror(errno));
        fail_cleanup(rt, -1);
        return nullptr;
    }
    struct sockaddr_ll sll = {};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = int(ifindex);
    socklen_t slen = sizeof(sll);
    static_assert(sizeof(sll) == 20);
    if (attach_filter(rt, fd, nullptr) < 0) {
        fail_cleanup(rt, fd);
        return nullptr;
    }
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&sll), sizeof(sll)) < 0 ||
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&sll), &slen) < 0) {
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to bind monitor socket: %s", strerror(errno));
        fail_cleanup(rt, fd);
        return nullptr;
    }

    if (feature_isset(FEATURE_XDP)) {
        int map = vtrd_xdp_attach(&vtrd_xdp_radio_to_udpip_plain, ifindex);
        if (map >= 0) {
            rt->dev.xdp_port = map;
            LOG(LOG_MOD_VANTRELD, LOG_DEBUG1,
                "XDP in-kernel forwarding for IEEE 802.11 enabled on device %s", name);
            rt->dev.mib.vtrDevPort.vtrPortFlags |= VTRD_PORT_XDP_OFFLOAD;
            if (feature_isset(FEATURE_FRAGMENT))
                rt->dev.mib.vtrDevPort.vtrPortFlags |= VTRD_PORT_XDP_FRAGMENT;
        }
    }
    LOG(LOG_MOD_VANTRELD, LOG_DEBUG1, "Full-MAC offloading for IEEE 802.11 enabled on device %s",
        name);
    rt->dev.mib.vtrDevPort.vtrPortFlags |= VTRD_PORT_DRIVER_OFFLOAD;

    if (ctl->sched) {
        if ((rt->driver->event_fd >= 0 &&
             schedule_add_reader(ctl->sched, rt->driver->event_fd, vtrd_radiotap_event_cb,
                                 &rt->dev) < 0) ||
            schedule_add_reader(ctl->sched, fd, vtrd_radiotap_recv_cb, &rt->dev) < 0) {
            int err = errno;
            if (rt->driver->event_fd >= 0)
                schedule_remove_reader(ctl->sched, rt->driver->event_fd);
            schedule_remove_reader(ctl->sched, fd);
            errno = err;
            fail_cleanup(rt, fd);
            return nullptr;
        }
    }
    vtrd_sock_init(&rt->sock, &rt->dev, &sll, sizeof(sll), 0, false);
    rt->sock._sockfd = fd;

    vtrd_table_insert_device(ctl->table, &rt->dev);
    LOG(LOG_MOD_VANTRELD, LOG_DEBUG1,
        "Created %s device %s with driver %s version %s and %u/%u queue(s)", "Radiotap", name,
        rt->dev.mib.vtrDevDriver, rt->dev.mib.vtrDevVersion, rt->dev.mib.vtrDevRxQueues,
        rt->dev.mib.vtrDevTxQueues);
    return &rt->dev;
}

void vtrd_radiotap_destroy(struct vtrd_dev *dev)
{
    struct vtrd_radiotap *rt = radiotap(dev);
    struct schedule *sched = dev->ctl->sched;
    unsigned ifindex = dev->mib.vtrDevId;
    if (dev->mib.vtrDevPort.vtrPortFlags & VTRD_PORT_XDP_OFFLOAD)
        vtrd_xdp_detach(ifindex);
    vtrd_txq_purge(&rt->txq);
    if (rt->sock._sockfd >= 0) {
        if (sched)
            schedule_remove_reader(sched, rt->sock._sockfd);
        vtrd_sock_purge(&rt->sock);
    }
    if (rt->driver) {
        dot11_phy_cleanup(&rt->phy);
        if (sched && rt->driver->event_fd >= 0)
            schedule_remove_reader(sched, rt->driver->event_fd);
    }
    // What creation changed on the interface goes back as it was.
    if (rt->ifflags_read && !(rt->ifflags & IFF_UP))
        netdev_set_flags(ifindex, 0, IFF_UP);
    if (rt->saved_mtu >= 0)
        netdev_set_mtu(ifindex, unsigned(rt->saved_mtu));
    if (rt->driver)
        rt->driver->ops.destroy(rt->driver);
    rt->driver = nullptr;
    vtrd_table_remove_device(dev->ctl->table, dev);
    vtrd_fdio_release(&rt->fdio);
    vtrd_dev_purge(dev);
    free(rt);
}

int vtrd_radiotap_transmit(struct vtrd_dev *dev, struct packet *packet, struct vtrd_flow *flow,
                           void *)
{
    struct vtrd_radiotap *rt = radiotap(dev);
    rt->sock.mib.vtrSockTxPackets++;
    rt->sock.mib.vtrSockTxOctets += packet->length;
    if (rt->sock._sockfd < 0) {
        vtrd_dev_tx_error(dev, flow, packet, ENOTCONN);
        errno = ENOTCONN;
        return -1;
    }
    // Inside a wake-up the frame is queued: the result is then its length.
    ssize_t n = vtrd_txq_send(&rt->txq, rt->sock._sockfd, packet, nullptr, 0, flow);
    return n < 0 ? -1 : int(n);
}

void vtrd_radiotap_event_cb(void *arg, int)
{
    auto dev = static_cast<struct vtrd_dev *>(arg);
    struct vtrd_radiotap *rt = radiotap(dev);
    struct vtrd_drv *drv = rt->driver;
    if (!drv->ops.poll_event)
        return;
    switch (drv->ops.poll_event(drv)) {
    case VTRD_DRV_EVENT_CHANNEL_SWITCH:
        // Get-PHY must tell the new channel before anyone hears of the switch.
        dot11_phy_tune(&rt->phy, &drv->phy, &drv->lmac);
        vtrd_dev_notify_nodes(dev);
        vtrd_ctl_notify_channel_switch(dev->ctl, dev);
        break;
    case VTRD_DRV_EVENT_MIC_FAILURE: {
        unsigned ifindex;
        uint8_t sta[6];
        if (!drv->ops.get_mic_failure || drv->ops.get_mic_failure(drv, &ifindex, sta) != 0)
            break;
        LOG_UNGATED(
            LOG_MOD_VANTRELD, LOG_DEBUG1,
            "Michael MIC failure detected for %02x:%02x:%02x:%02x:%02x:%02x on interface %u",
            sta[0], sta[1], sta[2], sta[3], sta[4], sta[5], ifindex);
        struct sockaddr hw;
        if (netdev_get_hwaddr(ifindex, &hw) < 0)
            break;
        struct vtrd_flow *flow = vtrd_table_find_flow_by_bssid(
            dev->ctl->table, reinterpret_cast<const uint8_t *>(hw.sa_data), sta);
        if (flow)
            notify_mic_failure(dev, flow);
        break;
    }
    default:
        break;
    }
}

void vtrd_radiotap_phy_changed(struct dot11_phy *phy)
{
    struct vtrd_radiotap *rt = radiotap_of(phy);
    // The new protection state reaches the driver in a whole PHY record.
    if (rt->driver && rt->driver->ops.set_channel)
        rt->driver->ops.set_channel(rt->driver, &phy->mib);
    vtrd_dev_notify_nodes(&rt->dev);
}

void vtrd_radiotap_phy_timer_start(struct dot11_phy *phy, struct timer *timer, uint32_t ms,
                                   timer_cb cb)
{
    struct schedule *sched = radiotap_of(phy)->dev.ctl->sched;
    if (sched)
        schedule_add_timer(sched, timer, ms, cb);
}

void vtrd_radiotap_phy_timer_stop(struct dot11_phy *phy, struct timer *timer)
{
    struct schedule *sched = radiotap_of(phy)->dev.ctl->sched;
    if (sched)
        schedule_cancel_timer(sched, timer);
}

// Driver wrappers.

int vtrd_radiotap_get_phy(struct vtrd_dev *dev, struct dot11_phy_mib *phy)
{
    struct vtrd_radiotap *rt = cast(dev);
    if (!rt)
        return -1;
    *phy = rt->phy.mib;
    return 0;
}

int vtrd_radiotap_set_channel(struct vtrd_dev *dev, const struct dot11_phy_mib *phy)
{
    struct vtrd_radiotap *rt = cast(dev);
    if (!rt)
        return -1;
    auto fn = slot(rt->driver->ops.set_channel);
    if (!fn || fn(rt->driver, phy) < 0)
        return -1;
    dot11_phy_tune(&rt->phy, &rt->driver->phy, &rt->driver->lmac);
    vtrd_dev_notify_nodes(dev);
    return 0;
}

int vtrd_radiotap_get_driver_config(struct vtrd_dev *dev, struct dot11_lmac_mib *lmac)
{
    struct vtrd_radiotap *rt = cast(dev);
    if (!rt)
        return -1;
    *lmac = rt->driver->lmac;
    return 0;
}

int vtrd_radiotap_alloc_bss(struct vtrd_dev *dev, unsigned ifindex, const uint8_t *bssid)
{
    struct vtrd_radiotap *rt = cast(dev);
    if (!rt)
        return -1;
    auto fn = slot(rt->driver->ops.alloc_bss);
    if (!fn)
        return -1;
    if (rt->num_bss >= VTRD_MAX_VIFS) {
        errno = EBUSY;
        return -1;
    }
    // Frames of the new BSS must pass before it goes on the air.
    if (vtrd_radiotap_set_filter(rt, bssid) < 0)
        return -1;
    if (fn(rt->driver, ifindex) < 0) {
        // A BSS the driver refused must not keep its frames coming.
        int err = errno;
        vtrd_radiotap_set_filter(rt, nullptr);
        errno = err;
        return -1;
    }
    memcpy(rt->bss[rt->num_bss++], bssid, 6);
    return 0;
}

int vtrd_radiotap_start_vif(struct vtrd_dev *dev, unsigned ifindex,
                            const struct dot11_lmac_mib *bss, const struct packet *beacon)
{
    struct vtrd_radiotap *rt = cast(dev);
    if (!rt)
        return -1;
    auto fn = slot(rt->driver->ops.start_vif);
    return fn ? fn(rt->driver, ifindex, bss, beacon) : -1;
}

int vtrd_radiotap_update_vif(struct vtrd_dev *dev, unsigned ifindex, const struct packet *beacon)
{
    struct vtrd_radiotap *rt = cast(dev);
    if (!rt)
        return -1;
    auto fn = slot(rt->driver->ops.update_vif);
    return fn ? fn(rt->driver, ifindex, beacon) : -1;
}

int vtrd_radiotap_release_bss(struct vtrd_dev *dev, unsigned ifindex, const uint8_t *bssid)
{
    struct vtrd_radiotap *rt = cast(dev);
    if (!rt)
        return -1;
    for (uint32_t i = 0; i < rt->num_bss; i++) {
        if (memcmp(rt->bss[i], bssid, 6) == 0) {
            memcpy(rt->bss[i], rt->bss[rt->num_bss - 1], 6);
            rt->num_bss--;
            break;
        }
    }
    vtrd_radiotap_set_filter(rt, nullptr);
    if (rt->driver->ops.release_bss)
        rt->driver->ops.release_bss(rt->driver, ifindex);
    return 0;
}

int vtrd_radiotap_add_sta(struct vtrd_dev *dev, unsigned ifindex, const struct dot11_lsta_mib *sta)
{
    struct vtrd_radiotap *rt = cast(dev);
    if (!rt)
        return -1;
    auto fn = slot(rt->driver->ops.add_sta);
    if (!fn)
        return -1;
    int r = fn(rt->driver, ifindex, sta);
    if (r >= 0)
        dot11_phy_associate(&rt->phy, sta);
    return r;
}

int vtrd_radiotap_del_sta(struct vtrd_dev *dev, unsigned ifindex, const struct dot11_lsta_mib *sta)
{
    struct vtrd_radiotap *rt = cast(dev);
    if (!rt)
        return -1;
    if (rt->driver->ops.del_sta)
        rt->driver->ops.del_sta(rt->driver, ifindex, sta->dot11StationID);
    dot11_phy_disassociate(&rt->phy, sta);
    return 0;
}

int vtrd_radiotap_get_sta_info(struct vtrd_dev *dev, unsigned ifindex, const uint8_t *mac,
                               struct dot11Counters *counters)
{
    struct vtrd_radiotap *rt = cast(dev);
    if (!rt)
        return -1;
    auto fn = slot(rt->driver->ops.get_sta_info);
    return fn ? fn(rt->driver, ifindex, mac, counters) : -1;
}

int vtrd_radiotap_install_key(struct vtrd_dev *dev, unsigned ifindex, const uint8_t *mac,
                              uint32_t suite, uint8_t idx, const uint8_t *key, size_t len)
{
    struct vtrd_radiotap *rt = cast(dev);
    if (!rt)
        return -1;
    auto fn = slot(rt->driver->ops.install_key);
    return fn ? fn(rt->driver, ifindex, mac, suite, idx, key, len) : -1;
}

int vtrd_radiotap_delete_key(struct vtrd_dev *dev, unsigned ifindex, const uint8_t *mac,
                             uint8_t idx)
{
    struct vtrd_radiotap *rt = cast(dev);
    if (!rt)
        return -1;
    auto fn = slot(rt->driver->ops.delete_key);
    return fn ? fn(rt->driver, ifindex, mac, idx) : -1;
}

int vtrd_radiotap_get_key_seq(struct vtrd_dev *dev, unsigned ifindex, const uint8_t *mac,
                              uint8_t idx, uint64_t *seq)
{
    struct vtrd_radiotap *rt = cast(dev);
    if (!rt)
        return -1;
    auto fn = slot(rt->driver->ops.get_key_seq);
    return fn ? fn(rt->driver, ifindex, mac, idx, seq) : -1;
}
