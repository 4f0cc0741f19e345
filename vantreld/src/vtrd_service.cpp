// Service and station nodes: host the high-level MAC of a BSS and steer what
// it produces to the wired side, to the authenticator or to the radio half.
#include "vantreld/vtrd_service.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "libcommon/log.h"
#include "libcommon/schedule.h"
#include "libvantreld/vantreld_msg.h"
#include "vantreld/vtrd_fdio.h"
#include "vantreld/vtrd_table.h"

namespace
{

// Two octets of frame control, two of duration, three six-octet addresses and two of sequence
// control make 24.
constexpr uint16_t DOT11_HDR = 24;
constexpr uint16_t ETHER_HDR = 14;
constexpr uint16_t ETH_P_EAPOL = 0x888e;
constexpr uint16_t ETH_P_PREAUTH = 0x88c7;

// The cast is right only while the node is the first member of vtrd_service. The same holds for
// the flow in vtrd_service_flow, which is allocated at its full size but handled as a plain
// vtrd_flow.
inline struct vtrd_service *service(struct vtrd_node *node)
{
    return reinterpret_cast<struct vtrd_service *>(node);
}

inline struct vtrd_service_flow *sflow(struct vtrd_flow *flow)
{
    return reinterpret_cast<struct vtrd_service_flow *>(flow);
}

// The MAC gets a pointer to a member inside the service, so its callbacks step back from that
// member to the enclosing object; flow_of does the same for a station.
inline struct vtrd_service *service_of(struct dot11_hmac *hmac)
{
    return container_of(hmac, struct vtrd_service, hmac);
}

inline struct vtrd_service_flow *flow_of(struct dot11_hsta *sta)
{
    return container_of(sta, struct vtrd_service_flow, hsta);
}

// The stage records how far a packet has come through vtrd_service_receive or
// vtrd_service_transmit, and their switch resumes there. It lives in the packet's own tag, so no
// state is kept elsewhere.
inline uint8_t &stage(struct packet *p)
{
    return VTRD_TAG(p)->stage;
}

// Bits 2 and 3 of the first frame control octet hold the 802.11 type, and zero means management. A
// beacon, 0x80, gives 0 and matches; a QoS data frame, 0x88, gives 8 and does not. An empty first
// fragment counts as not management.
inline bool is_mgmt(const struct packet *p)
{
    return p->_fragsize >= 1 && (p->data[0] & 0x0c) == 0;
}

// ---- high-level MAC host callbacks ----

void hmac_transmit(struct dot11_hsta *sta, struct packet *p)
{
    // Stage 1 enters vtrd_service_transmit behind the MAC step, so the frame is not given to the
    // MAC a second time. The kind is read only at stage 0 and has no effect here.
    stage(p) = 1;
    vtrd_service_transmit(&flow_of(sta)->flow, p, VTRD_SERVICE_TX_ETHER);
}

void hmac_deliver_data(struct dot11_hsta *sta, struct packet *p)
{
    // The MAC has finished with this frame, so it joins the receive path at the step after
    // dot11_hmac_receive and goes on to the Ethernet classification.
    stage(p) = 1;
    vtrd_service_receive(&flow_of(sta)->flow, p, VTRD_SERVICE_RX_DATA);
}

void hmac_deliver_mlme(struct dot11_hsta *sta, struct packet *p)
{
    // Same entry point as for data, but the management kind makes stage 1 send the frame out by
    // port 2.
    stage(p) = 1;
    vtrd_service_receive(&flow_of(sta)->flow, p, VTRD_SERVICE_RX_MGMT);
}

void hmac_mic_failure(struct dot11_hsta *sta)
{
    struct vtrd_flow *flow = &flow_of(sta)->flow;
    vtrd_ctl_notify_mic_failure(flow->node->ctl, flow);
}

void hmac_timer_start(struct dot11_hmac *hmac, struct timer *timer, uint32_t ms, timer_cb cb)
{
    struct schedule *sched = service_of(hmac)->node.ctl->sched;
    // A control block without a scheduler is allowed: the timer is then simply not started, and
    // the stop callback makes the same test.
    if (sched)
        schedule_add_timer(sched, timer, ms, cb);
}

void hmac_timer_stop(struct dot11_hmac *hmac, struct timer *timer)
{
    struct schedule *sched = service_of(hmac)->node.ctl->sched;
    if (sched)
        schedule_cancel_timer(sched, timer);
}

// The initialisers are positional, so their order must follow the members of dot11_hmac_ops.
// service_create and service_tune_hmac both install this table.
constexpr struct dot11_hmac_ops service_hmac_ops = {
    hmac_transmit,    hmac_deliver_data, hmac_deliver_mlme,
    hmac_mic_failure, hmac_timer_start,  hmac_timer_stop,
};

// ---- node operations ----

void service_destroy(struct vtrd_node *node)
{
    struct vtrd_service *s = service(node);
    // The MAC is cleaned up first, while the node that its timer callbacks go through is still
    // intact. The node is part of the allocation at s, so the free comes last.
    dot11_hmac_cleanup(&s->hmac);
    vtrd_node_purge(node);
    free(s);
}

struct vtrd_flow *service_new_flow(struct vtrd_node *node, const uint8_t *bssid,
                                   const uint8_t *client, const struct vtrd_flow_id *id)
{
    struct vtrd_flow *flow =
        vtrd_flow_alloc(sizeof(struct vtrd_service_flow), node, bssid, client, id);
    if (!flow)
        return nullptr;
    struct vtrd_service_flow *sf = sflow(flow);
    dot11_hmac_init_sta(&service(node)->hmac, &sf->hsta, client);
    // Group stations are kept on a list so that service_tune_hmac can find them again. Other flows
    // get an empty link of their own, which lets service_release_flow call list_remove without
    // asking which kind it has.
    if (dot11_hsta_is_group(&sf->hsta))
        list_append(&service(node)->group_flows, &sf->group_link);
    else
        list_init(&sf->group_link);
    service(node)->flows++;
    return &sf->flow;
}

void service_release_flow(struct vtrd_flow *flow)
{
    struct vtrd_service_flow *sf = sflow(flow);
    // The station is released while its flow and node are still there, and the flow count is
    // lowered before the purge because it is reached through flow->node.
    dot11_hmac_release_sta(&sf->hsta);
    list_remove(&sf->group_link);
    service(flow->node)->flows--;
    vtrd_flow_purge(flow);
    free(sf);
}

int service_input(struct vtrd_flow *flow, unsigned port, struct packet *p)
{
    // A packet arriving from another node may carry an old stage in its tag, so both paths have to
    // start from zero. Port 0 takes 802.11 frames from the radio side, ports 1 and 3 take Ethernet
    // frames to send, and port 2 takes management frames only.
    stage(p) = 0;
    switch (port) {
    case 0:
        if (p->_fragsize < 1)
            return -1;
        return vtrd_service_receive(flow, p,
                                    is_mgmt(p) ? VTRD_SERVICE_RX_MGMT : VTRD_SERVICE_RX_DATA);
    case 1:
    case 3:
        return vtrd_service_transmit(flow, p, VTRD_SERVICE_TX_ETHER);
    case 2:
        if (!is_mgmt(p))
            return -1;
        return vtrd_service_transmit(flow, p, VTRD_SERVICE_TX_MGMT);
    default:
        return -1;
    }
}

int service_output_mtu(struct vtrd_flow *flow, unsigned port, int mtu)
{
    struct dot11_hsta *sta = &sflow(flow)->hsta;
    int h = int(dot11_hmac_sta_overhead(&sta->mib));
    switch (port) {
    case 0: {
        // Ports 1 and 3 carry Ethernet frames, so they get what is left after the station's
        // overhead: with an overhead of 34, an MTU of 1534 becomes 1500. Port 2 carries 802.11
        // frames and gets the value unchanged. The result returned is that of port 1.
        int res = vtrd_flow_output_mtu(flow, 1, mtu - h);
        vtrd_flow_output_mtu(flow, 3, mtu - h);
        vtrd_flow_output_mtu(flow, 2, mtu);
        struct dot11_hmac *hmac = &service(flow->node)->hmac;
        // The MIB field has 16 bits, so the value is clamped before the cast: -1 becomes 0 and
        // 70000 becomes 65535. The limit belongs to the MAC, which the flows of the node share,
        // and it is tuned only when it differs.
        unsigned m = mtu < 0 ? 0u : mtu > 65535 ? 65535u : unsigned(mtu);
        if (m != hmac->mib.dot11MaxTransmitMPDULength) {
            struct dot11_hmac_mib config = hmac->mib;
            config.dot11MaxTransmitMPDULength = uint16_t(m);
            dot11_hmac_tune(hmac, &config);
            LOG(LOG_MOD_VANTRELD, LOG_DEBUG2, "Maximum MPDU length limited to %u octets", m);
        }
        dot11_hmac_update_sta(sta);
        return res;
    }
    case 1:
    case 3:
        // In the other direction the overhead is added, since the frame grows by that much before
        // it leaves by port 0.
        return vtrd_flow_output_mtu(flow, 0, mtu + h);
    case 2:
        return vtrd_flow_output_mtu(flow, 0, mtu);
    default:
        return 0;
    }
}

// ---- control operations ----

int service_get_hmac(struct vtrd_node *node, struct dot11_hmac_mib *hmac)
{
    *hmac = service(node)->hmac.mib;
    return 0;
}

int service_tune_hmac(struct vtrd_node *node, const struct dot11_hmac_mib *hmac)
{
    struct vtrd_service *s = service(node);
    // The BSSID is fixed when the node is created; a record for another one is refused with
    // EINVAL.
    if (memcmp(hmac->dot11StationID, node->mib.vtrNodeBSSID, 6) != 0) {
        errno = EINVAL;
        return -1;
    }
    // The MAC is torn down and built again below, which is refused with EBUSY while stations are
    // associated.
    if (s->hmac.mib.dot11AssociatedStationCount > 0) {
        errno = EBUSY;
        return -1;
    }
    // The caller's record is const, so the fields the node decides for itself are corrected in a
    // copy.
    struct dot11_hmac_mib config = *hmac;
    // The stations counted are the BSS's own, not those of an older reading.
    config.dot11AssociatedStationCount = s->hmac.mib.dot11AssociatedStationCount;
    // The node's kind decides the role, not the record.
    config.hmacOptions = (config.hmacOptions & ~DOT11_HMAC_BSS_TYPE_AP) |
                         (s->hmac.mib.hmacOptions & DOT11_HMAC_BSS_TYPE_AP);
    dot11_hmac_cleanup(&s->hmac);
    // In place: the unassociated stations of the flows keep pointing at it.
    dot11_hmac_init(&s->hmac, &config, &service_hmac_ops, node->ctl->pool);
    // A group station made in a protected BSS waits for a group key, which
    // an open one never installs.
    if (!(config.hmacOptions & DOT11_HMAC_RSNA))
        list_for_each(l, &s->group_flows)
            dot11_hmac_authorize(&list_entry(l, struct vtrd_service_flow, group_link)->hsta);
    return 0;
}

int service_get_hsta(struct vtrd_flow *flow, struct dot11_hsta_mib *hsta)
{
    *hsta = sflow(flow)->hsta.mib;
    return 0;
}

int service_associate(struct vtrd_flow *flow, const struct dot11_rsna_mib *rsna)
{
    // The two option words are separate sets of flags, so each negotiated option is mapped by name
    // instead of copying the word. Options not in the table are dropped.
    static constexpr struct {
        uint32_t from, to;
    } bits[] = {
        {DOT11_RSNA_HT, DOT11_HSTA_HT},
        {DOT11_RSNA_QOS, DOT11_HSTA_QOS},
        {DOT11_RSNA_MAX_AMSDU_LENGTH, DOT11_HSTA_MAX_AMSDU_LENGTH},
        {DOT11_RSNA_SPP_AMSDU_CAPABLE, DOT11_HSTA_SPP_AMSDU_CAPABLE},
        {DOT11_RSNA_SPP_AMSDU_REQUIRED, DOT11_HSTA_SPP_AMSDU_REQUIRED},
    };
    struct dot11_hsta_mib req = {};
    for (const auto &b : bits)
        if (rsna->rsnaOptions & b.from)
            req.hstaOptions |= b.to;
    dot11_hmac_associate(&sflow(flow)->hsta, &req);
    // The options can change the header size, as QoS adds two octets to it, so the MTU is worked
    // out again.
    vtrd_flow_update_mtu(flow);
    return 0;
}

int service_disassociate(struct vtrd_flow *flow, uint16_t reason)
{
    dot11_hmac_disassociate(&sflow(flow)->hsta, reason);
    return 0;
}

int service_install_key(struct vtrd_flow *flow, uint32_t suite, uint8_t index, const uint8_t *key,
                        uint8_t length)
{
    if (dot11_hmac_install_key(&sflow(flow)->hsta, suite, index, key, length) < 0) {
        if (errno == 0)
            errno = EINVAL;
        return -1;
    }
    // The cipher changes the station's overhead.
    vtrd_flow_update_mtu(flow);
    return 0;
}

int service_activate_key(struct vtrd_flow *flow)
{
    dot11_hmac_activate_key(&sflow(flow)->hsta);
    return 0;
}

int service_remove_key(struct vtrd_flow *flow, uint8_t index)
{
    dot11_hmac_remove_key(&sflow(flow)->hsta, index);
    return 0;
}

int service_get_key_tsc(struct vtrd_flow *flow, uint8_t index, uint8_t *tsc)
{
    // The counter is written as eight octets, lowest first: 0x010203 becomes 03 02 01 and five
    // zeros. The caller's buffer must hold all eight, and it is written even when the lookup fails
    // with ENOENT.
    uint64_t seq = 0;
    int res = dot11_hmac_get_key_seq(&sflow(flow)->hsta, index, &seq);
    for (unsigned i = 0; i < 8; i++)
        tsc[i] = uint8_t(seq >> (8 * i));
    if (res < 0)
        errno = ENOENT;
    return res;
}

// Operations not assigned here stay null from the empty initialiser.
constexpr struct vtrd_node_ctl_ops service_ctl_ops = [] {
    struct vtrd_node_ctl_ops ops = {};
    ops.get_hmac = service_get_hmac;
    ops.tune_hmac = service_tune_hmac;
    ops.get_hsta = service_get_hsta;
    ops.associate = service_associate;
    ops.disassociate = service_disassociate;
    ops.install_key = service_install_key;
    ops.activate_key = service_activate_key;
    ops.remove_key = service_remove_key;
    ops.get_key_tsc = service_get_key_tsc;
    return ops;
}();

struct vtrd_node *service_create(bool ap, uint32_t ifindex, uint8_t type, struct vtrd_ctl *ctl,
                                 const uint8_t *bssid)
{
    struct dot11_hmac_mib config = dot11_default_hmac_mib;
    memcpy(config.dot11StationID, bssid, 6);
    // The default's role bit is cleared before the wanted one is set, so the role depends on the
    // argument alone.
    config.hmacOptions =
        (config.hmacOptions & ~DOT11_HMAC_BSS_TYPE_AP) | (ap ? DOT11_HMAC_BSS_TYPE_AP : 0);
    auto s = static_cast<struct vtrd_service *>(calloc(1, sizeof(struct vtrd_service)));
    if (!s) {
        // Logging may change errno, so it is saved first and put back for the caller.
        int err = errno;
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to create %s node: %s",
            vantreld_node_type_name(type), strerror(err));
        errno = err;
        return nullptr;
    }
    struct vtrd_node *node = &s->node;
    struct vtrd_node_mib *m = &node->mib;
    node->_refcount = 1;
    m->vtrNodePort[0].vtrPortFlags = VTRD_ENCAP_DOT11;
    m->vtrNodePort[1].vtrPortFlags = VTRD_ENCAP_ETHER;
    m->vtrNodePort[2].vtrPortFlags = VTRD_ENCAP_DOT11;
    m->vtrNodePort[3].vtrPortFlags = VTRD_ENCAP_ETHER;
    node->ops.ctl_ops = &service_ctl_ops;
    node->ops.destroy = service_destroy;
    node->ops.new_flow = service_new_flow;
    node->ops.release_flow = service_release_flow;
    node->ops.input = service_input;
    node->ops.output_mtu = service_output_mtu;
    vtrd_node_init(node, ctl);
    list_init(&s->group_flows);
    memcpy(m->vtrNodeBSSID, bssid, 6);
    m->vtrNodeParam2 = ifindex;
    m->vtrNodeType = type;
    dot11_hmac_init(&s->hmac, &config, &service_hmac_ops, ctl->pool);
    // The node enters the table last, when its operations, BSSID and MAC are already set up for
    // whoever looks it up.
    vtrd_table_insert_node(ctl->table, node);
    return node;
}

} // namespace

// Carries a received packet through numbered stages, each falling into the next unless the packet
// leaves. The stage is raised before each output, so a packet passed in again goes on after the
// port it last took: an EAPOL frame leaves by port 3 at stage 3, and another call would send it to
// port 1. A packet at stage 4 is refused.
int vtrd_service_receive(struct vtrd_flow *flow, struct packet *p, unsigned kind)
{
    switch (stage(p)) {
    case 0:
        // The high-level MAC overwrites the control area, stage byte included.
        if (dot11_hmac_receive(&sflow(flow)->hsta, p) < 0)
            return -1;
        stage(p) = 1;
        [[fallthrough]];
    case 1:
        stage(p) = 2;
        if (kind == VTRD_SERVICE_RX_MGMT) {
            VTRD_TAG(p)->hdrlen = DOT11_HDR;
            return vtrd_flow_output(flow, 2, p);
        }
        [[fallthrough]];
    case 2: {
        stage(p) = 3;
        // The EtherType is read directly from octets 12 and 13, so the whole header must be in the
        // first fragment.
        if (p->_fragsize < ETHER_HDR)
            return -1;
        vtrd_classify_ether(p, 0);
        // The upper four bits, priority and drop eligibility, are kept and the VLAN number is
        // replaced by the flow's. A tag of 0xa005 in a flow of VLAN 100 becomes 0xa064.
        p->vlan = uint16_t((p->vlan & 0xf000u) | (flow->mib.vtrFlowVlan & 0x0fffu));
        VTRD_TAG(p)->hdrlen = ETHER_HDR;
        unsigned type = unsigned(p->data[12]) << 8 | p->data[13];
        // Authentication frames go to the authenticator's port and do not reach the wired port in
        // this pass.
        if (type == ETH_P_EAPOL || type == ETH_P_PREAUTH)
            return vtrd_flow_output(flow, 3, p);
    }
        [[fallthrough]];
    case 3:
        stage(p) = 4;
        return vtrd_flow_output(flow, 1, p);
    default:
        return -1;
    }
}

// A packet at stage 0 goes through the MAC call that fits its kind; one already made by the MAC
// enters at stage 1. Both leave by port 0 as 802.11 frames, and stage 2 is refused.
int vtrd_service_transmit(struct vtrd_flow *flow, struct packet *p, unsigned kind)
{
    switch (stage(p)) {
    case 0: {
        int res = 0;
        if (kind == VTRD_SERVICE_TX_ETHER)
            res = dot11_hmac_send(&sflow(flow)->hsta, p);
        else if (kind == VTRD_SERVICE_TX_MGMT)
            res = dot11_hmac_send_mlme(&sflow(flow)->hsta, p);
        if (res < 0)
            return -1;
    }
        [[fallthrough]];
    case 1:
        // Written after the MAC call, because the MAC may have used the control area that holds
        // the tag.
        stage(p) = 2;
        VTRD_TAG(p)->hdrlen = DOT11_HDR;
        return vtrd_flow_output(flow, 0, p);
    default:
        return -1;
    }
}

struct vtrd_node *vtrd_service_node_create(struct vtrd_ctl *ctl, const uint8_t *bssid,
                                           uint32_t ifindex)
{
    return service_create(true, ifindex, VTRD_NODE_SERVICE, ctl, bssid);
}

struct vtrd_node *vtrd_station_node_create(struct vtrd_ctl *ctl, const uint8_t *bssid,
                                           uint32_t ifindex)
{
    return service_create(false, ifindex, VTRD_NODE_STATION, ctl, bssid);
}
