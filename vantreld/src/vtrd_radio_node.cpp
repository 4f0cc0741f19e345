// The radio node: hosts the low-level MAC of one BSS, mirrors association and
// keys into the WLAN driver through the radiotap device of port 0, and keeps
// the driver's per-station counters in step.
#include "vantreld/vtrd_radio_node.h"

#include <net/if.h>
#include <net/if_arp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib80211/dot11_ie.h"
#include "libcommon/log.h"
#include "libcommon/netdev.h"
#include "libcommon/schedule.h"
#include "libvantreld/vantreld_msg.h"
#include "vantreld/vtrd_radiotap.h"
#include "vantreld/vtrd_table.h"

namespace
{

constexpr uint16_t DOT11_HDR = 24;
constexpr int RADIOTAP_ALLOWANCE = 8;

constexpr uint8_t radiotap_tx[10] = {0, 0, 10, 0, 0x00, 0x80, 0x00, 0x00, 0x10, 0x00};
constexpr uint8_t radiotap_reseq[8] = {0, 0, 8, 0, 0, 0, 0, 0};

inline struct vtrd_radio *radio(struct vtrd_node *node)
{
    return reinterpret_cast<struct vtrd_radio *>(node);
}

inline struct vtrd_radio_flow *rflow(struct vtrd_flow *flow)
{
    return reinterpret_cast<struct vtrd_radio_flow *>(flow);
}

inline struct vtrd_radio *radio_of(struct dot11_lmac *bss)
{
    return container_of(bss, struct vtrd_radio, lmac);
}

inline struct vtrd_radio_flow *flow_of(struct dot11_lsta *sta)
{
    return container_of(sta, struct vtrd_radio_flow, lsta);
}

inline unsigned ifindex_of(const struct vtrd_node *node)
{
    return node->mib.vtrNodeParam2;
}

inline bool is_group(const uint8_t *mac)
{
    return (mac[0] & 1) != 0;
}

inline uint8_t &stage(struct packet *p)
{
    return VTRD_TAG(p)->stage;
}

void wipe(struct vtrd_radio_key *k)
{
    explicit_bzero(k->key, sizeof(k->key));
    k->suite = 0;
    k->index = 0;
    k->length = 0;
}

// ---- paths ----

int rxh_decap(struct vtrd_flow *flow, struct packet *p)
{
    switch (stage(p)) {
    case 0: {
        stage(p) = 1;
        size_t hl = VTRD_TAG(p)->hdrlen;
        if (hl > p->_fragsize)
            return -1;
        packet_pull(p, hl);
        VTRD_TAG(p)->hdrlen = 0;
    }
        [[fallthrough]];
    case 1:
        // The low-level MAC owns byte 0 of the control area while it runs.
        if (dot11_lmac_receive(&rflow(flow)->lsta, p) < 0)
            return -1;
        stage(p) = 2;
        [[fallthrough]];
    case 2:
        stage(p) = 3;
        VTRD_TAG(p)->hdrlen = DOT11_HDR;
        return vtrd_flow_output(flow, 1, p);
    default:
        return -1;
    }
}

int txh_encap(struct vtrd_flow *flow, struct packet *p)
{
    switch (stage(p)) {
    case 0:
        if (dot11_lmac_send(&rflow(flow)->lsta, p) < 0)
            return -1;
        stage(p) = 1;
        [[fallthrough]];
    case 1:
        stage(p) = 2;
        if (vtrd_radio_txh_radiotap(p, flow->mib.vtrFlowFlags & VTRD_FLOW_RESEQUENCE) < 0)
            return -1;
        [[fallthrough]];
    case 2:
        stage(p) = 3;
        return vtrd_flow_output(flow, 0, p);
    default:
        return -1;
    }
}

// ---- driver mirror ----

struct vtrd_dev *port0(struct vtrd_node *node)
{
    return node->devices[0];
}

// The beacon template to the driver of `dev` (port 0's device, or the one
// being attached there).
int push_template(struct vtrd_radio *r, struct vtrd_dev *dev)
{
    struct packet *t = dot11_lmac_get_template(&r->lmac);
    if (!t)
        return 0;
    unsigned ifindex = ifindex_of(&r->node);
    if (!r->vif_started) {
        int res = vtrd_radiotap_start_vif(dev, ifindex, &r->lmac.mib, t);
        if (res == 0)
            r->vif_started = true;
        return res;
    }
    return vtrd_radiotap_update_vif(dev, ifindex, t);
}

void refresh_template(struct vtrd_radio *r)
{
    struct dot11_phy_mib phy;
    if (!port0(&r->node) || vtrd_radiotap_get_phy(port0(&r->node), &phy) < 0)
        return;
    dot11_lmac_update_template(&r->lmac, &phy);
    push_template(r, port0(&r->node));
}

// A counter that went backwards was reset by the driver: all it holds is new.
template <typename T> inline T delta(T now, T last)
{
    return now >= last ? T(now - last) : now;
}

void counters_delta(struct dot11Counters *d, const struct dot11Counters *now,
                    const struct dot11Counters *last)
{
    *d = *now;
#define VTRD_DELTA(f) d->f = delta(now->f, last->f)
    VTRD_DELTA(dot11AssociatedStationCount);
    VTRD_DELTA(dot11ReceivedFragmentCount);
    VTRD_DELTA(dot11ReceivedFragmentOctets);
    VTRD_DELTA(dot11ReceivedFrameCount);
    VTRD_DELTA(dot11ReceivedAMSDUCount);
    VTRD_DELTA(dot11ReceivedOctetsInAMSDUCount);
    VTRD_DELTA(dot11TransmittedFragmentCount);
    VTRD_DELTA(dot11TransmittedFragmentOctets);
    VTRD_DELTA(dot11TransmittedFrameCount);
    VTRD_DELTA(dot11GroupTransmittedFrameCount);
    VTRD_DELTA(dot11FrameDuplicateCount);
    VTRD_DELTA(dot11TransmittedAMSDUCount);
    VTRD_DELTA(dot11TransmittedOctetsInAMSDUCount);
    VTRD_DELTA(dot11FailedCount);
    VTRD_DELTA(dot11RetryCount);
    VTRD_DELTA(dot11QosDiscardedFragmentCount);
#undef VTRD_DELTA
}

template <typename Rec> void replace_counters(Rec *rec, const struct dot11Counters *c)
{
    rec->dot11ReceivedFragmentCount = c->dot11ReceivedFragmentCount;
    rec->dot11TransmittedFragmentCount = c->dot11TransmittedFragmentCount;
    rec->dot11FailedCount = c->dot11FailedCount;
    rec->dot11RetryCount = c->dot11RetryCount;
    rec->dot11ReceivedFragmentOctets = c->dot11ReceivedFragmentOctets;
    rec->dot11TransmittedFragmentOctets = c->dot11TransmittedFragmentOctets;
}

// ---- low-level MAC host callbacks ----

void lmac_transmit(struct dot11_lsta *sta, struct packet *p)
{
    stage(p) = 1;
    txh_encap(&flow_of(sta)->flow, p);
}

void lmac_deliver(struct dot11_lsta *sta, struct packet *p)
{
    stage(p) = 2;
    rxh_decap(&flow_of(sta)->flow, p);
}

int lmac_associated(struct dot11_lsta *sta)
{
    struct vtrd_radio_flow *rf = flow_of(sta);
    struct vtrd_node *node = rf->flow.node;
    memset(&rf->last, 0, sizeof(rf->last));
    int r = vtrd_radiotap_add_sta(port0(node), ifindex_of(node), &sta->mib);
    // The notification itself reaches every flow chained behind this one.
    if (r >= 0)
        vtrd_ctl_notify_associated(node->ctl, &rf->flow);
    return r;
}

void lmac_disassociated(struct dot11_lsta *sta)
{
    struct vtrd_radio_flow *rf = flow_of(sta);
    struct vtrd_node *node = rf->flow.node;
    vtrd_radio_sync_flow(&rf->flow);
    // The driver must not keep decrypting for a station that is gone.
    if (rf->driver_key >= 0) {
        vtrd_radiotap_delete_key(port0(node), ifindex_of(node), rf->flow.mib.vtrClientMAC,
                                 uint8_t(rf->driver_key));
        rf->driver_key = -1;
    }
    vtrd_radiotap_del_sta(port0(node), ifindex_of(node), &sta->mib);
    vtrd_ctl_notify_disassociated(node->ctl, &rf->flow, sta->mib.dot11DisassociateReason);
}

void lmac_template_changed(struct dot11_lmac *bss)
{
    refresh_template(radio_of(bss));
}

void lmac_timer_start(struct dot11_lmac *bss, struct timer *timer, uint32_t ms, timer_cb cb)
{
    struct schedule *sched = radio_of(bss)->node.ctl->sched;
    if (sched)
        schedule_add_timer(sched, timer, ms, cb);
}

void lmac_timer_stop(struct dot11_lmac *bss, struct timer *timer)
{
    struct schedule *sched = radio_of(bss)->node.ctl->sched;
    if (sched)
        schedule_cancel_timer(sched, timer);
}

constexpr struct dot11_lmac_ops radio_lmac_ops = {
    lmac_transmit,         lmac_deliver, lmac_associated,  lmac_disassociated,
    lmac_template_changed, nullptr,      lmac_timer_start, lmac_timer_stop,
};

// Starts the low-level MAC BSS from `lmac` with `ies` (stored on success).
int init_bss(struct vtrd_radio *r, struct vtrd_dev *dev, const struct dot11_phy_mib *phy,
             const struct dot11_lmac_mib *lmac, const uint8_t *ies, size_t len)
{
    if (dot11_lmac_init(&r->lmac, lmac, &radio_lmac_ops, r->node.ctl->pool, ies, len) < 0) {
        errno = EINVAL;
        return -1;
    }
    dot11_lmac_update_template(&r->lmac, phy);
    if (push_template(r, dev) < 0)
        return -1;
    if (ies != r->ies) {
        memcpy(r->ies, ies, len);
        r->ies_len = uint32_t(len);
    }
    return 0;
}

// Stops the BSS and starts it from `lmac` and `ies`; on failure the BSS
// starts again as it was.
int restart_bss(struct vtrd_radio *r, const struct dot11_phy_mib *phy,
                const struct dot11_lmac_mib *lmac, const uint8_t *ies, size_t len)
{
    struct dot11_lmac_mib old = r->lmac.mib;
    dot11_lmac_purge_bss(&r->lmac);
    struct vtrd_dev *dev = port0(&r->node);
    if (init_bss(r, dev, phy, lmac, ies, len) == 0)
        return 0;
    int err = errno;
    dot11_lmac_purge_bss(&r->lmac);
    if (init_bss(r, dev, phy, &old, r->ies, r->ies_len) < 0)
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to restore BSS on %s: %s",
            r->node.mib.vtrNodeIfName, strerror(errno));
    errno = err;
    return -1;
}

// ---- node operations ----

void radio_destroy(struct vtrd_node *node)
{
    struct vtrd_radio *r = radio(node);
    dot11_lmac_purge_bss(&r->lmac);
    vtrd_node_purge(node);
    free(r);
}

int radio_attach(struct vtrd_node *node, unsigned port, struct vtrd_dev *dev, uintptr_t)
{
    if (port != 0)
        return 0;
    struct vtrd_radio *r = radio(node);
    struct dot11_phy_mib phy;
    struct dot11_lmac_mib lmac;
    if (vtrd_radiotap_get_phy(dev, &phy) < 0 || vtrd_radiotap_get_driver_config(dev, &lmac) < 0)
        return -1;
    if (vtrd_radiotap_alloc_bss(dev, ifindex_of(node), node->mib.vtrNodeBSSID) < 0)
        return -1;
    memcpy(lmac.dot11StationID, node->mib.vtrNodeBSSID, 6);
    if (init_bss(r, dev, &phy, &lmac, r->ies, r->ies_len) < 0) {
        int err = errno;
        dot11_lmac_purge_bss(&r->lmac);
        vtrd_radiotap_release_bss(dev, ifindex_of(node), node->mib.vtrNodeBSSID);
        r->vif_started = false;
        errno = err;
        return -1;
    }
    return 0;
}

void radio_detach(struct vtrd_node *node, unsigned port)
{
    if (port != 0)
        return;
    struct vtrd_radio *r = radio(node);
    dot11_lmac_purge_bss(&r->lmac);
    vtrd_radiotap_release_bss(port0(node), ifindex_of(node), node->mib.vtrNodeBSSID);
    // The driver forgot the BSS: a new attach must start it again.
    r->vif_started = false;
}

void radio_device_update(struct vtrd_node *node, unsigned port)
{
    if (port == 0)
        refresh_template(radio(node));
}

struct vtrd_flow *radio_new_flow(struct vtrd_node *node, const uint8_t *bssid,
                                 const uint8_t *client, const struct vtrd_flow_id *id)
{
    if (!port0(node)) {
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to create flow: %s", strerror(EBUSY));
        errno = EBUSY;
        return nullptr;
    }
    struct vtrd_flow *flow = vtrd_flow_alloc(sizeof(struct vtrd_radio_flow), node, bssid, client, id);
    if (!flow)
        return nullptr;
    struct vtrd_radio_flow *rf = rflow(flow);
    rf->driver_key = -1;
    dot11_lmac_init_sta(&radio(node)->lmac, &rf->lsta, client);
    radio(node)->flows++;
    return &rf->flow;
}

void radio_release_flow(struct vtrd_flow *flow)
{
    struct vtrd_radio_flow *rf = rflow(flow);
    struct vtrd_radio *r = radio(flow->node);
    // An associated station leaves the driver (keys, then station) here.
    dot11_lmac_purge_sta(&rf->lsta);
    wipe(&rf->pending_key);
    r->flows--;
    vtrd_flow_purge(flow);
    free(rf);
}

int radio_input(struct vtrd_flow *flow, unsigned port, struct packet *p)
{
    stage(p) = 0;
    if (port == 0)
        return rxh_decap(flow, p);
    if (port == 1)
        return txh_encap(flow, p);
    return -1;
}

int radio_output_mtu(struct vtrd_flow *flow, unsigned port, int mtu)
{
    if (port == 0)
        return vtrd_flow_output_mtu(flow, 1, mtu - RADIOTAP_ALLOWANCE);
    if (port == 1)
        return vtrd_flow_output_mtu(flow, 0, mtu + RADIOTAP_ALLOWANCE);
    return 0;
}

// ---- control operations ----

int radio_get_phy(struct vtrd_node *node, struct dot11_phy_mib *phy)
{
    memset(phy, 0, sizeof(*phy));
    if (!port0(node))
        return 0;
    return vtrd_radiotap_get_phy(port0(node), phy);
}

int radio_get_lmac(struct vtrd_node *node, struct dot11_lmac_mib *lmac)
{
    struct vtrd_radio *r = radio(node);
    *lmac = r->lmac.mib;
    replace_counters(lmac, &r->counters);
    return 0;
}

// A BSS restarts only without a device-less port and without flows: live
// stations would keep pointing into a BSS that is being rebuilt.
int restart_check(struct vtrd_radio *r, struct dot11_phy_mib *phy)
{
    if (!port0(&r->node) || r->flows > 0 || r->lmac.mib.dot11AssociatedStationCount > 0) {
        errno = EBUSY;
        return -1;
    }
    return vtrd_radiotap_get_phy(port0(&r->node), phy);
}

int radio_tune_lmac(struct vtrd_node *node, const struct dot11_lmac_mib *lmac)
{
    struct vtrd_radio *r = radio(node);
    if (memcmp(lmac->dot11StationID, node->mib.vtrNodeBSSID, 6) != 0) {
        errno = EINVAL;
        return -1;
    }
    struct dot11_phy_mib phy;
    if (restart_check(r, &phy) < 0)
        return -1;
    // The stations counted are the BSS's own, not those of an older reading.
    struct dot11_lmac_mib rec = *lmac;
    rec.dot11AssociatedStationCount = r->lmac.mib.dot11AssociatedStationCount;
    return restart_bss(r, &phy, &rec, r->ies, r->ies_len);
}

int radio_get_template(struct vtrd_node *node, uint8_t *buf, size_t size)
{
    struct vtrd_radio *r = radio(node);
    if (buf)
        memcpy(buf, r->ies, size < r->ies_len ? size : r->ies_len);
    return int(r->ies_len);
}

int radio_tune_template(struct vtrd_node *node, const uint8_t *data, size_t length)
{
    struct vtrd_radio *r = radio(node);
    if (!port0(node)) {
        errno = EBUSY;
        return -1;
    }
    if (length > VTRD_RADIO_IES_MAX) {
        errno = ENOBUFS;
        return -1;
    }
    if (length == 0 || !ieee80211_valid_ies(data, int(length))) {
        errno = EINVAL;
        return -1;
    }
    struct dot11_phy_mib phy;
    if (restart_check(r, &phy) < 0)
        return -1;
    struct dot11_lmac_mib lmac = r->lmac.mib;
    return restart_bss(r, &phy, &lmac, data, length);
}

int radio_get_lsta(struct vtrd_flow *flow, struct dot11_lsta_mib *lsta)
{
    struct vtrd_radio_flow *rf = rflow(flow);
    *lsta = rf->lsta.mib;
    replace_counters(lsta, &rf->counters);
    return 0;
}

int radio_tune_lsta(struct vtrd_flow *flow, const struct dot11_lsta_mib *lsta)
{
    return dot11_lmac_set_ssid(&rflow(flow)->lsta, lsta);
}

int driver_install(struct vtrd_flow *flow, uint32_t suite, uint8_t index, const uint8_t *key,
                   uint8_t length)
{
    struct vtrd_node *node = flow->node;
    return vtrd_radiotap_install_key(port0(node), ifindex_of(node), flow->mib.vtrClientMAC, suite,
                                     index, key, length);
}

int radio_install_key(struct vtrd_flow *flow, uint32_t suite, uint8_t index, const uint8_t *key,
                      uint8_t length)
{
    // Cutting a longer key would install a different one.
    if (length > VTRD_RADIO_KEY_MAX || suite == 0) {
        errno = EINVAL;
        return -1;
    }
    if (is_group(flow->mib.vtrClientMAC))
        return driver_install(flow, suite, index, key, length);
    struct vtrd_radio_key *pk = &rflow(flow)->pending_key;
    wipe(pk);
    pk->suite = suite;
    pk->index = index;
    pk->length = length;
    memcpy(pk->key, key, length);
    return 0;
}

int radio_activate_key(struct vtrd_flow *flow)
{
    struct vtrd_radio_flow *rf = rflow(flow);
    struct vtrd_radio_key k = rf->pending_key;
    if (k.suite == 0) {
        errno = ENOENT;
        return -1;
    }
    wipe(&rf->pending_key);
    int res = driver_install(flow, k.suite, k.index, k.key, k.length);
    if (res == 0)
        rf->driver_key = k.index;
    wipe(&k);
    return res;
}

int radio_remove_key(struct vtrd_flow *flow, uint8_t index)
{
    struct vtrd_radio_flow *rf = rflow(flow);
    struct vtrd_node *node = flow->node;
    if (rf->pending_key.suite != 0 && rf->pending_key.index == index)
        wipe(&rf->pending_key);
    if (rf->driver_key == index)
        rf->driver_key = -1;
    return vtrd_radiotap_delete_key(port0(node), ifindex_of(node), flow->mib.vtrClientMAC, index);
}

int radio_get_key_tsc(struct vtrd_flow *flow, uint8_t index, uint8_t *tsc)
{
    struct vtrd_node *node = flow->node;
    uint64_t seq = 0;
    int res = vtrd_radiotap_get_key_seq(port0(node), ifindex_of(node), flow->mib.vtrClientMAC,
                                        index, &seq);
    for (unsigned i = 0; i < 8; i++)
        tsc[i] = uint8_t(seq >> (8 * i));
    return res;
}

constexpr struct vtrd_node_ctl_ops radio_ctl_ops = [] {
    struct vtrd_node_ctl_ops ops = {};
    ops.get_phy = radio_get_phy;
    ops.get_lmac = radio_get_lmac;
    ops.tune_lmac = radio_tune_lmac;
    ops.get_template = radio_get_template;
    ops.tune_template = radio_tune_template;
    ops.get_lsta = radio_get_lsta;
    ops.tune_lsta = radio_tune_lsta;
    ops.install_key = radio_install_key;
    ops.activate_key = radio_activate_key;
    ops.remove_key = radio_remove_key;
    ops.get_key_tsc = radio_get_key_tsc;
    return ops;
}();

struct vtrd_node *create_failed(struct vtrd_radio *r)
{
    int err = errno;
    LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to create radio node: %s", strerror(err));
    vtrd_node_release(&r->node);
    errno = err;
    return nullptr;
}

} // namespace

int vtrd_radio_txh_radiotap(struct packet *p, bool resequence)
{
    const uint8_t *hdr = resequence ? radiotap_reseq : radiotap_tx;
    size_t n = resequence ? sizeof(radiotap_reseq) : sizeof(radiotap_tx);
    size_t room = packet_headroom(p);
    if (room < n) {
        LOG_UNGATED(LOG_MOD_VANTRELD, LOG_DEBUG1, "Insufficient headroom %zu bytes", room);
        return -1;
    }
    if (resequence && p->_fragsize >= DOT11_HDR && (p->data[0] & 0x0c) != 0x04) {
        // Management and data frames only: control frames have no sequence control.
        p->data[22] &= 0x0f;
        p->data[23] = 0;
    }
    memcpy(packet_prepend(p, n), hdr, n);
    VTRD_TAG(p)->hdrlen = uint16_t(n);
    return 0;
}

int vtrd_radio_sync_flow(struct vtrd_flow *flow)
{
    struct vtrd_radio_flow *rf = rflow(flow);
    struct vtrd_node *node = flow->node;
    struct dot11Counters now = {};
    int res = vtrd_radiotap_get_sta_info(port0(node), ifindex_of(node), flow->mib.vtrClientMAC,
                                         &now);
    if (res != 0)
        return res;
    struct dot11Counters d;
    counters_delta(&d, &now, &rf->last);
    dot11_counters_add(&rf->counters, &d);
    dot11_counters_add(&radio(node)->counters, &d);
    rf->last = now;
    uint32_t diff = now.dot11TransmittedFragmentCount - rf->lsta.mib.dot11TransmittedFragmentCount;
    if (diff != rf->last_tx_diff) {
        rf->last_tx_diff = diff;
        now.dot11TransmitTimeStamp = uint32_t(time_now.tv_sec);
    }
    now.dot11ReceivedFragmentCount = 0;
    now.dot11ReceivedFragmentOctets = 0;
    now.dot11TransmittedFragmentCount = 0;
    now.dot11TransmittedFragmentOctets = 0;
    now.dot11FailedCount = 0;
    now.dot11RetryCount = 0;
    if (rf->lsta.bss)
        dot11_lmac_add_sta_counters(&rf->lsta, &now);
    return 0;
}

struct vtrd_node *vtrd_radio_create(struct vtrd_ctl *ctl, unsigned ifindex)
{
    auto r = static_cast<struct vtrd_radio *>(calloc(1, sizeof(struct vtrd_radio)));
    if (!r) {
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to create radio node: %s", strerror(errno));
        return nullptr;
    }
    struct vtrd_node *node = &r->node;
    struct vtrd_node_mib *m = &node->mib;
    node->_refcount = 1;
    m->vtrNodeType = VTRD_NODE_RADIO;
    m->vtrNodePort[0].vtrPortFlags = VTRD_ENCAP_RADIOTAP;
    m->vtrNodePort[1].vtrPortFlags = VTRD_ENCAP_DOT11;
    node->ops.ctl_ops = &radio_ctl_ops;
    node->ops.destroy = radio_destroy;
    node->ops.attach = radio_attach;
    node->ops.detach = radio_detach;
    node->ops.device_update = radio_device_update;
    node->ops.new_flow = radio_new_flow;
    node->ops.release_flow = radio_release_flow;
    node->ops.input = radio_input;
    node->ops.output_mtu = radio_output_mtu;
    node->ops.sync_flow = vtrd_radio_sync_flow;
    vtrd_node_init(node, ctl);

    char name[IF_NAMESIZE] = {};
    if (!if_indextoname(ifindex, name)) {
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed get name for ifindex %u: %s", ifindex,
            strerror(errno));
        return create_failed(r);
    }
    struct sockaddr hw;
    if (netdev_get_hwaddr(ifindex, &hw) < 0) {
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to get hw address for interface %s: %s", name,
            strerror(errno));
        return create_failed(r);
    }
    if (hw.sa_family != ARPHRD_ETHER) {
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Invalid hw protocol %u on %s", unsigned(hw.sa_family),
            name);
        errno = EPROTO;
        return create_failed(r);
    }
    memcpy(m->vtrNodeIfName, name, sizeof(name) < sizeof(m->vtrNodeIfName) ? sizeof(name)
                                                                          : sizeof(m->vtrNodeIfName));
    m->vtrNodeIfName[sizeof(m->vtrNodeIfName) - 1] = '\0';
    m->vtrNodeParam2 = ifindex;
    memcpy(m->vtrNodeBSSID, hw.sa_data, 6);
    vtrd_table_insert_node(ctl->table, node);
    return node;
}
