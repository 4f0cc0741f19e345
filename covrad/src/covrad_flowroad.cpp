// The flow road: a flow installed on its radio's VIF node, started on a
// client frame (connected to a local service, or asked for at the
// controller), installed and connected on the controller's order in one of
// three node graphs around a route node, associated and disassociated,
// reported, timed out, disconnected and removed; and the data plane's
// notifications about flows routed to the radio and the authenticator.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstring>

#include "covrad/covrad_control.h"
#include "covrad/covrad_ctl.h"
#include "covrad/covrad_flow.h"
#include "covrad/covrad_node.h"
#include "covrad/covrad_radio.h"
#include "covrad/covrad_server.h"
#include "covrad/covrad_service.h"
#include "covrad/covrad_table.h"
#include "lib80211/dot11_format.h"
#include "lib80211/dot11_mib.h"
#include "libcommon/clock.h"
#include "libcommon/log.h"
#include "libcommon/packet.h"
#include "libcommon/schedule.h"
#include "libcommon/strings.h"
#include "libcovra/covra_convert.h"
#include "libvantreld/vantreld_msg.h"
#include "vtrc/vantrelc.h"

// Carries a flow through its life between the data plane and the controller. A client frame
// reaches covrad_radio_flow_frame, which connects the flow to a local service at once or asks the
// controller and holds the frame; the controller's answer enters at covrad_ctl_flow_install, which
// builds the tunnel and lets the held frame go. Association may come before or after that, and the
// start is reported once both are there. The flow's single timer serves timeouts, update informs
// and deferred removal in turn, and covrad_ctl_remove_flow undoes every stage in order.
#define UUID_FMT "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x"
#define UUID_ARG(u)                                                                                \
    (u)[0], (u)[1], (u)[2], (u)[3], (u)[4], (u)[5], (u)[6], (u)[7], (u)[8], (u)[9], (u)[10],       \
        (u)[11], (u)[12], (u)[13], (u)[14], (u)[15]
#define FLOW_FMT "%08x%04x-%08x%04x"

namespace
{

constexpr uint8_t BROADCAST[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
// BIP (AES-128-CMAC), 00-0F-AC:6, as the data plane reads the selector.
constexpr uint32_t TUNNEL_CIPHER = 0x06AC0F00;
// The slot under which add_flows installs the tunnel key for the client flow.
constexpr uint8_t TUNNEL_KEY_INDEX = 8;
// The station record's idle period (seconds) and its capability word,
// whose bit 0 marks a hidden SSID.
static_assert(offsetof(struct dot11_lsta_mib, inactivityPeriod) == 58);
static_assert(offsetof(struct dot11_lsta_mib, staOptions) == 256);
constexpr uint32_t PENDING_BYTES_MAX = 16;

uint32_t now_seconds()
{
    if (time_now.tv_sec == 0 && time_now.tv_usec == 0)
        time_update();
    return (uint32_t)time_now.tv_sec;
}

uint32_t be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

uint32_t be16(const uint8_t *p)
{
    return (uint32_t)p[0] << 8 | p[1];
}

// The four fields of FLOW_FMT.
struct flow_text {
    uint32_t a, b, c, d;
};

// Splits the 12 bytes of the id into 4, 2, 4 and 2, so that it prints as two six-byte halves:
// bytes 00 11 22 33 44 55 66 77 88 99 aa bb become 001122334455-66778899aabb.
flow_text flow_id_text(const struct vtrd_flow_id *id)
{
    const uint8_t *p = id->first;
    return {be32(p), be16(p + 4), be32(p + 6), be16(p + 10)};
}

#define FLOW_ARG(t) (t).a, (t).b, (t).c, (t).d

// Returns the data-plane client, or null with errno set to ENOTCONN, so that callers can report
// the failure like that of any other call.
struct vtrc *client(struct covrad_ctl *ctl)
{
    if (!ctl->vantrel)
        errno = ENOTCONN;
    return ctl->vantrel;
}

// Replaces whatever the flow's timer was set for, since one timer serves several purposes. A
// doomed flow is left alone: its timer already carries the deferred removal, and arming it again
// would lose that.
void arm(struct covrad_flow *flow, uint32_t seconds, timer_cb cb)
{
    struct schedule *sched = flow->ctl->sched;
    if (flow->doomed || !sched)
        return;
    schedule_cancel_timer(sched, &flow->timer);
    schedule_add_timer(sched, &flow->timer, covrad_interval_ms(seconds), cb);
}

// Changes indexed fields of a flow: out of the tables and back in.
template <typename F> void reindex(struct covrad_flow *flow, F change)
{
    struct covrad_table *table = flow->ctl->table;
    bool linked = hashlink_used(&flow->by_macs);
    if (linked)
        covrad_table_remove_flow(table, flow);
    change(&flow->mib);
    if (linked)
        covrad_table_insert_flow(table, flow);
}

// A socket address of a known family, copied with its own length only.
socklen_t family_length(const struct sockaddr_in6 *sa)
{
    switch (sa->sin6_family) {
    case AF_INET:
        return sizeof(struct sockaddr_in);
    case AF_INET6:
        return sizeof(struct sockaddr_in6);
    default:
        return 0;
    }
}

void copy_address(struct sockaddr_in6 *to, const struct sockaddr_in6 *from)
{
    memset(to, 0, sizeof(*to));
    memcpy(to, from, family_length(from));
}

// The port's address classes, with the unspecified address counted as
// loopback: neither reaches a far end.
unsigned address_class(const struct sockaddr_in6 *sa)
{
    if (sa->sin6_family == AF_INET) {
        const struct in_addr *a = &reinterpret_cast<const struct sockaddr_in *>(sa)->sin_addr;
        return a->s_addr == htonl(INADDR_ANY) ? 0 : covrad_inet_class(a);
    }
    return IN6_IS_ADDR_UNSPECIFIED(&sa->sin6_addr) ? 0 : covrad_inet6_class(&sa->sin6_addr);
}

// The flow's own end of its tunnel for a peer at `remote`.
void choose_local(struct covrad_ctl *ctl, const struct sockaddr_in6 *remote,
                  struct sockaddr_in6 *local)
{
    memset(local, 0, sizeof(*local));
    const struct sockaddr_in6 *control = &ctl->mib.covraControlPort;
    auto wan = [&](int family) {
        if (family == AF_INET && ctl->sock4.sin_family == AF_INET)
            memcpy(local, &ctl->sock4, sizeof(ctl->sock4));
        else if (family == AF_INET6 && ctl->sock6.sin6_family == AF_INET6)
            memcpy(local, &ctl->sock6, sizeof(ctl->sock6));
    };
    if (control->sin6_family == remote->sin6_family) {
        if (remote->sin6_family != AF_INET && remote->sin6_family != AF_INET6)
            return;
        if (address_class(control) == address_class(remote))
            copy_address(local, control);
        else
            wan(remote->sin6_family);
        return;
    }
    wan(remote->sin6_family);
}

// The client flow's port of an encapsulation, or null.
const struct vtrd_port *find_port(const struct vtrd_flow_mib *mib, unsigned encap)
{
    for (const auto &port : mib->vtrFlowPort)
        if (vtrd_port_encap(port.vtrPortFlags) == encap)
            return &port;
    return nullptr;
}

// Clears bits 1 and 2 of the old flags and sets them afresh: 0x02 when offload is not enabled for
// the flow, 0x04 when the daemon resequences. From 0, a flow without offload on a resequencing
// daemon gets 0x06, one with offload on a daemon that does not resequence gets 0.
uint8_t client_flags(const struct covrad_flow *flow, uint8_t old)
{
    uint8_t flags = old & 0xf9;
    if (!(flow->mib.covraOffloadEnable & 1))
        flags |= 0x02;
    if (flow->ctl->resequence)
        flags |= 0x04;
    return flags;
}

// Starts from zero so that flags, ports and id hold nothing left on the stack; the id is read back
// from the record after vtrc_add_flow.
void flow_record(struct vtrd_flow_mib *mib, uint32_t node, const uint8_t *bssid,
                 const uint8_t *client_mac)
{
    memset(mib, 0, sizeof(*mib));
    mib->vtrFlowNode = node;
    memcpy(mib->vtrFlowBSSID, bssid, 6);
    memcpy(mib->vtrClientMAC, client_mac, 6);
}

// The two devices belong to the route node's ports 0 and 1: the radio side first and the far side
// second, or the tunnel side and the LAN for a flow that only has its service here. A device of 0
// leaves that port without one.
void route_record(struct vtrd_node_mib *node, uint32_t port0, uint32_t port1)
{
    memset(node, 0, sizeof(*node));
    node->vtrNodeType = VTRD_NODE_ROUTE;
    node->vtrNodeFlags = 0x01;
    node->vtrNodeDevice[0] = port0;
    node->vtrNodeDevice[1] = port1;
}

void peer_record(struct vtrd_node_mib *node, uint8_t type, const struct sockaddr_in6 *peer)
{
    memset(node, 0, sizeof(*node));
    node->vtrNodeType = type;
    memcpy(node->vtrNodePeer.bytes, peer, family_length(peer));
}

// What a connect added, taken down in reverse order when a later step fails.
struct undo {
    struct vtrc *vtrc;
    uint32_t route, tunnel, pmtu;
    struct vtrd_flow_id broadcast, client;
    bool have_broadcast, have_client;

    void run()
    {
        if (!vtrc)
            return;
        // Flows go before the nodes they run on, and the route node before the tunnel and PMTU
        // nodes its links name.
        if (have_client)
            vtrc_remove_flow(vtrc, &client, nullptr);
        if (have_broadcast)
            vtrc_remove_flow(vtrc, &broadcast, nullptr);
        for (uint32_t id : {route, tunnel, pmtu})
            if (id)
                vtrc_remove_node(vtrc, id, nullptr);
    }
};

// The common way out of the three connect functions. errno is taken first, because logging and the
// undo may change it, and is put back for the caller; a step that failed without setting it is
// reported as EIO. attached must be true only if this very attempt attached the flow to a service,
// otherwise an attachment made earlier would be released.
int connect_failed(struct covrad_flow *flow, struct undo *u, bool attached)
{
    int err = errno ? errno : EIO;
    LOG_UNGATED(LOG_MOD_COVRAD, LOG_DEBUG1, "Failed to connect flow: %s", strerror(err));
    u->run();
    if (attached)
        covrad_service_release_flow(flow);
    errno = err;
    return -1;
}

// Add-Node of a node of `type` towards `peer`; its id into `*id` so that a
// later failure takes it down.
int add_peer_node(struct undo *u, uint8_t type, const struct sockaddr_in6 *peer, uint32_t *id)
{
    struct vtrd_node_mib node;
    peer_record(&node, type, peer);
    if (vtrc_add_node(u->vtrc, &node, nullptr, 0) < 0)
        return -1;
    *id = node.vtrNodeId;
    return 0;
}

// What every connect records once its flows are in.
void record_connect(struct covraFlow *m, const struct undo *u, const struct vtrd_flow_id *id,
                    uint32_t now, uint32_t timeout)
{
    m->covraVtrBroadcastId = u->broadcast;
    m->covraVtrFlowId = *id;
    m->covraVtrRouteNodeId = u->route;
    m->covraConnectTime = now;
    m->covraConnectTimeout = timeout;
}

// ... and what a connect through a tunnel to a remote peer records besides.
void record_tunnel(struct covraFlow *m, const struct undo *u, uint32_t wan,
                   const struct sockaddr_in6 *local, const struct sockaddr_in6 *remote)
{
    m->covraVtrTunnelNodeId = u->tunnel;
    m->covraTunnelIfIndex = wan;
    copy_address(&m->covraLocalPort, local);
    copy_address(&m->covraRemotePort, remote);
}

// Add-Flow of the broadcast flow, then of the client flow, on `route`; the
// client flow and the tunnel key inside one transaction when a tunnel is
// given.  0 or -1 (what was added is in `u`).
int add_flows(struct covrad_flow *flow, struct undo *u, uint32_t route, uint32_t tunnel,
              const uint8_t *key, struct vtrd_flow_mib *out)
{
    struct vtrc *vtrc = u->vtrc;
    struct vtrd_flow_mib mib;
    flow_record(&mib, route, flow->mib.covraBSSID, BROADCAST);
    // The record was just zeroed, so the flags come out as 0x78: bits 3 to 6 set, the others kept
    // as they were.
    mib.vtrFlowFlags = (uint16_t)((mib.vtrFlowFlags & 0x87) | 0x78);
    if (vtrc_add_flow(vtrc, &mib) < 0)
        return -1;
    u->broadcast = mib.vtrFlowId;
    u->have_broadcast = true;

    flow_record(out, route, flow->mib.covraBSSID, flow->mib.covraClientMAC);
    out->vtrFlowFlags = client_flags(flow, (uint8_t)out->vtrFlowFlags);
    if (!tunnel) {
        if (vtrc_add_flow(vtrc, out) < 0)
            return -1;
        u->client = out->vtrFlowId;
        u->have_client = true;
        return 0;
    }
    // Flow and key go in as one transaction, so the client flow is not in use without its key.
    if (vtrc_configure(vtrc) < 0)
        return -1;
    int rc = vtrc_add_flow(vtrc, out);
    if (rc == 0) {
        u->client = out->vtrFlowId;
        u->have_client = true;
        rc = vtrc_install_key(vtrc, tunnel, &out->vtrFlowId, TUNNEL_CIPHER, TUNNEL_KEY_INDEX, key,
                              (uint8_t)COVRA_TUNNEL_KEY_LEN);
    }
    // The commit is made even after a failed step, to close the transaction. The errno of the
    // first failure is the one reported; that of the commit counts only when everything before it
    // went well.
    int err = errno;
    if (vtrc_commit(vtrc) < 0 && rc == 0) {
        err = errno;
        rc = -1;
    }
    errno = err;
    return rc;
}

// Get-LSTA and Tune-LSTA of the client flow with its BSS max idle period.
int tune_idle(struct vtrc *vtrc, uint32_t route, const struct vtrd_flow_id *id, uint16_t idle)
{
    struct dot11_lsta_mib lsta;
    if (vtrc_get_lsta(vtrc, route, id, &lsta) < 0)
        return -1;
    lsta.inactivityPeriod = idle;
    return vtrc_tune_lsta(vtrc, route, id, &lsta);
}

void flow_timer_cb(struct timer *timer);

// The VAP's group-addressed traffic goes through one of its flows'
// broadcast flows: when that one goes, another of the VAP's flows takes
// over, or none.
void repoint_broadcast(struct covrad_flow *flow, struct covrad_vap *vap,
                       const struct vtrd_flow_id *gone)
{
    if (!vap || memcmp(&vap->mib.covraVtrBroadcastId, gone, sizeof(*gone)) != 0)
        return;
    memset(&vap->mib.covraVtrBroadcastId, 0, sizeof(vap->mib.covraVtrBroadcastId));
    struct covrad_table *table = flow->ctl->table;
    for (struct covrad_flow *f = covrad_table_first_bssid_flow(table, flow->mib.covraBSSID); f;
         f = covrad_table_next_bssid_flow(f)) {
        if (f != flow && f->vap == vap && f->mib.covraVtrRouteNodeId) {
            vap->mib.covraVtrBroadcastId = f->mib.covraVtrBroadcastId;
            return;
        }
    }
}

// Called when the flow is both associated and connected, whichever came last. A failed associate
// is only logged, and the start is reported all the same. Cancelling the timer keeps an associated
// flow from running into its connect timeout.
void start_association(struct covrad_flow *flow)
{
    struct covrad_ctl *ctl = flow->ctl;
    if (struct vtrc *vtrc = client(ctl))
        if (vtrc_associate(vtrc, flow->mib.covraVtrRouteNodeId, &flow->mib.covraVtrFlowId,
                           &flow->sta.mib) < 0)
            LOG_UNGATED(LOG_MOD_COVRAD, LOG_DEBUG1, "Failed to associate flow: %s",
                        strerror(errno));
    schedule_cancel_timer(ctl->sched, &flow->timer);
    covrad_ctl_inform_flow(flow, FlowEvent_start, FlowReason_none);
    covrad_ctl_notify_flow(ctl, flow, COVRAD_EVENT_NEW_FLOW);
}

// The second half of a removal put off by covrad_ctl_remove_flow. The mark is cleared first, so
// that if the authenticator is in use again the removal can be put off once more.
void remove_later_cb(struct timer *timer)
{
    struct covrad_flow *flow = container_of(timer, struct covrad_flow, timer);
    flow->doomed = false;
    covrad_ctl_remove_flow(flow->ctl, flow);
}

} // namespace

// ---- installation on the radio ----

int covrad_ctl_install_flow(struct covrad_flow *flow)
{
    struct covrad_ctl *ctl = flow->ctl;
    struct vtrc *vtrc = client(ctl);
    struct covrad_vif *vif = flow->vif;
    struct vtrd_flow_mib mib;
    int rc = -1, err;
    if (!vtrc || !vif || !flow->radio) {
        // Without a client, errno was already set to ENOTCONN by client(); with one, the missing
        // VIF or radio is the caller's mistake.
        if (vtrc)
            errno = EINVAL;
        err = errno;
        LOG_UNGATED(LOG_MOD_COVRAD, LOG_DEBUG1, "Failed to install flow: %s", strerror(err));
        errno = err;
        return -1;
    }
    uint32_t node = vif->mib.covraVtrNodeId;
    bool added = false;
    if (vtrc_configure(vtrc) < 0)
        goto fail;
    flow_record(&mib, node, flow->mib.covraBSSID, flow->mib.covraClientMAC);
    if (ctl->resequence)
        mib.vtrFlowFlags |= 0x04;
    rc = vtrc_add_flow(vtrc, &mib);
    if (rc == 0) {
        added = true;
        struct dot11_lsta_mib lsta;
        memset(&lsta, 0, sizeof(lsta));
        uint8_t len = flow->mib.covraServiceSSID.covraSSIDLength;
        // The length is capped before the copy, as it bounds the write into the station record.
        if (len > COVRA_SSID_MAX)
            len = COVRA_SSID_MAX;
        memcpy(lsta.dot11DesiredSSID, flow->mib.covraServiceSSID.covraSSIDValue, len);
        lsta.ssidLength = len;
        if (flow->mib.covraVisibility == 1)
            lsta.staOptions |= 0x01;
        rc = vtrc_tune_lsta(vtrc, node, &mib.vtrFlowId, &lsta);
    }
    err = errno;
    // Committed even when the tuning failed, as in add_flows, keeping the first error.
    if (vtrc_commit(vtrc) < 0 && rc == 0) {
        err = errno;
        rc = -1;
    }
    errno = err;
    if (rc < 0)
        goto fail;
    {
        uint32_t now = now_seconds();
        // The flow id is a lookup key, so it has to be changed through reindex; notifications for
        // this flow are found by it from now on.
        reindex(flow, [&](struct covraFlow *m) {
            m->covraVtrFlowId = mib.vtrFlowId;
            m->covraVtrRadioNodeId = node;
            m->covraRadioIfIndex = flow->radio->mib.covraRadioIfIndex;
            m->covraInstallTime = now;
        });
        arm(flow, flow->mib.covraInstallTimeout, flow_timer_cb);
        flow_text t = flow_id_text(&mib.vtrFlowId);
        LOG(LOG_MOD_COVRAD, LOG_DEBUG2,
            "Installed flow " FLOW_FMT " for client " MAC_FMT " on radio " MAC_FMT
            " with node%zu",
            FLOW_ARG(t), MAC_ARG(flow->mib.covraClientMAC), MAC_ARG(flow->mib.covraRadioId),
            (size_t)node);
    }
    return 0;

fail:
    err = errno;
    LOG_UNGATED(LOG_MOD_COVRAD, LOG_DEBUG1, "Failed to install flow: %s", strerror(err));
    // The flow was accepted but the tuning or the commit failed, so it is taken out again.
    if (added)
        vtrc_remove_flow(vtrc, &mib.vtrFlowId, nullptr);
    errno = err;
    return -1;
}

// Puts off the install timeout while the client keeps showing up. A flow with a tunnel is left
// out, as its timer runs on the connect timeout; a flow connected to a local service uses the
// install timeout too and is included.
void covrad_ctl_touch_flow(struct covrad_flow *flow)
{
    if (flow->mib.covraVtrTunnelNodeId)
        return;
    flow->mib.covraTouchTime = now_seconds();
    arm(flow, flow->mib.covraInstallTimeout, flow_timer_cb);
}

// ---- start and the controller's side ----

int covrad_ctl_start_flow(struct covrad_flow *flow, struct packet *frame)
{
    struct covrad_ctl *ctl = flow->ctl;
    if (flow->mib.covraVtrRouteNodeId)
        return 0;
    if (struct covrad_service *service = covrad_ctl_find_service(ctl, flow->mib.covraServiceId)) {
        flow->session = ++ctl->session_seq;
        return covrad_ctl_connect_local_flow(flow, service, flow->mib.covraInstallTimeout);
    }
    // num_bytes doubles as the sign that a request is out: it leaves 0 when the first frame is
    // queued, so later frames neither ask again nor take a new session number.
    if (flow->num_bytes == 0) {
        flow->session = ++ctl->session_seq;
        covrad_ctl_request_flow(flow);
    }
    // The limit is tested before the frame is added, so a frame is taken whole. One of 30 bytes
    // raises the count from 0 to 30, and with 30 not below 16 the next frame is not queued. The
    // extra reference keeps the packet alive after the caller lets go of it.
    if (frame && flow->num_bytes < PENDING_BYTES_MAX) {
        packet_hold(frame);
        packet_queue_append(&flow->packets, frame);
        flow->num_bytes += (uint32_t)frame->length;
        flow->num_packets++;
    }
    return -1;
}

// The message borrows everything: the octet strings point into the flow record and the port table
// into arrays on this stack, so nothing may keep the PDU after covrad_ctl_request returns.
void covrad_ctl_request_flow(struct covrad_flow *flow)
{
    struct covrad_ctl *ctl = flow->ctl;
    Covra_PDU_t pdu;
    memset(&pdu, 0, sizeof(pdu));
    pdu.present = Covra_PDU_PR_flowRequest;
    FlowRequest_t *msg = &pdu.choice.flowRequest;
    auto set = [](OCTET_STRING_t *o, const uint8_t *data, size_t n) {
        o->buf = const_cast<uint8_t *>(data);
        o->size = (int)n;
    };
    set(&msg->radioId, flow->mib.covraRadioId, 6);
    set(&msg->bssId, flow->mib.covraBSSID, 6);
    set(&msg->clientId, flow->mib.covraClientMAC, 6);
    set(&msg->serviceId, flow->mib.covraServiceId, 16);
    msg->sessionId = flow->session;
    // Three entries are enough: the IPv4 socket, the IPv6 socket and the IPv4 control address.
    PortAddress_t ports[3];
    PortAddress_t *port_ptrs[3];
    int n = 0;
    memset(ports, 0, sizeof(ports));
    auto add = [&](const void *sa) {
        covra_port_address_from_sockaddr(&ports[n], static_cast<const struct sockaddr *>(sa));
        port_ptrs[n] = &ports[n];
        n++;
    };
    if (ctl->sock4.sin_family == AF_INET)
        add(&ctl->sock4);
    if (ctl->sock6.sin6_family == AF_INET6)
        add(&ctl->sock6);
    const auto *public4 = reinterpret_cast<const struct sockaddr_in *>(&ctl->mib.covraControlPort);
    if (public4->sin_family == AF_INET &&
        (ctl->sock4.sin_family != AF_INET ||
         public4->sin_addr.s_addr != ctl->sock4.sin_addr.s_addr ||
         public4->sin_port != ctl->sock4.sin_port))
        add(public4);
    msg->portTable.list.array = port_ptrs;
    msg->portTable.list.count = n;
    msg->portTable.list.size = n;
    covrad_ctl_request(ctl, &pdu, &flow->requests, flow);
}

// Handles the controller's order for both ends of a tunnel. flow may be null, in which case it is
// looked up by BSSID and client. The returned status goes by these steps: check the fields, settle
// which session is newer, find or create the flow, connect it if it is not connected, and start
// the association if the client was faster than the controller.
int covrad_ctl_flow_install(struct covrad_ctl *ctl, const FlowInstall_t *msg,
                            struct covrad_flow *flow)
{
    if (msg->bssId.size != 6 || msg->clientId.size != 6 || msg->radioId.size != 6 ||
        msg->sessionKey.size != (int)COVRA_SESSION_KEY_LEN)
        return StatusCode_failure;
    // The session key leaves the decoded message on every way out.
    struct wipe {
        const OCTET_STRING_t *key;
        ~wipe() { explicit_bzero(key->buf, (size_t)key->size); }
    } wipe_key{&msg->sessionKey};
    // An id shorter than 16 bytes is padded with zeros, a longer one is cut.
    uint8_t service_id[16] = {};
    memcpy(service_id, msg->serviceId.buf,
           std::min<size_t>(16, msg->serviceId.size > 0 ? (size_t)msg->serviceId.size : 0));
    struct sockaddr_in6 remote;
    memset(&remote, 0, sizeof(remote));
    covra_port_address_to_sockaddr(&remote, &msg->dataPort);
    // Only an address the tunnel can use: anything else has no length to
    // copy and no peer to send to.
    if (remote.sin6_family != AF_INET && remote.sin6_family != AF_INET6)
        return StatusCode_failure;
    struct sockaddr_in6 local;
    choose_local(ctl, &remote, &local);
    uint32_t session = (uint32_t)msg->sessionId;

    if (!flow)
        flow = covrad_table_find_flow(ctl->table, msg->bssId.buf, msg->clientId.buf);
    if (flow && covrad_session_after(flow->session, session)) {
        // An order of an older session changes nothing of the newer one's.
        LOG(LOG_MOD_COVRAD, LOG_DEBUG1,
            "Discarding stale control message for flow with client " MAC_FMT " on BSSID " MAC_FMT,
            MAC_ARG(msg->clientId.buf), MAC_ARG(msg->bssId.buf));
        return StatusCode_success;
    }
    // The order belongs to a newer session, so the old flow is removed whole and the search goes
    // on as if there had been none. Equal session numbers fall through both tests and keep the
    // flow.
    if (flow && covrad_session_after(session, flow->session)) {
        LOG(LOG_MOD_COVRAD, LOG_DEBUG2,
            "Removing stale flow for client " MAC_FMT " on BSSID " MAC_FMT,
            MAC_ARG(flow->mib.covraClientMAC), MAC_ARG(flow->mib.covraBSSID));
        covrad_ctl_remove_flow(ctl, flow);
        flow = nullptr;
    }
    struct covrad_radio *radio = covrad_ctl_find_radio(ctl, msg->radioId.buf);
    if (!flow) {
        // A local radio carries only flows its frame input installed.
        if (radio)
            return StatusCode_failure;
        // No such radio here, so the flow belongs to a remote radio and this device is to provide
        // the service.
        flow = covrad_flow_create(ctl, msg->bssId.buf, msg->clientId.buf, msg->radioId.buf,
                                  service_id, (int8_t)msg->frequencyBand);
        if (!flow)
            return StatusCode_failure;
        covrad_table_insert_flow(ctl->table, flow);
    }
    flow->session = session;
    // Links are counted anew for each order; the next start inform makes this 1.
    flow->link = 0;
    uint8_t key[COVRA_TUNNEL_KEY_LEN];
    covra_tunnel_key(key, msg->sessionKey.buf);
    // The message carries wider integers than the 16-bit values used here: 70000 becomes 65535 and
    // -5 becomes 0, where a plain cast would give 4464 and 65531.
    uint16_t timeout = (uint16_t)std::clamp<long>(msg->timeout, 0, 65535);
    uint16_t keepalive = (uint16_t)std::clamp<long>(msg->keepalive, 0, 65535);
    int rc = 0;
    // A flow that already has its route node is not connected again, so a repeated order of the
    // same session does not build a second graph.
    if (!flow->mib.covraVtrRouteNodeId) {
        if (radio) {
            if (!flow->mib.covraVtrRadioNodeId) {
                errno = ENOENT;
                LOG_UNGATED(LOG_MOD_COVRAD, LOG_DEBUG1, "Failed to connect flow: %s",
                            "no flow installed on the radio");
                rc = -1;
            } else {
                rc = covrad_ctl_connect_radio_flow(flow, &local, &remote, keepalive, timeout, key);
            }
        } else if (struct covrad_service *service =
                       covrad_ctl_find_service(ctl, flow->mib.covraServiceId)) {
            rc = covrad_ctl_connect_service_flow(flow, service, &local, &remote, timeout, key);
        }
    }
    // The derived key is only needed during the connect and is wiped whether that worked or not.
    explicit_bzero(key, sizeof(key));
    if (rc < 0) {
        // A radio's flow not installed on it yet is left as it was.
        if (!radio || flow->mib.covraVtrRadioNodeId)
            covrad_ctl_remove_flow(ctl, flow);
        return StatusCode_failure;
    }
    // The client associated before the flow was connected, and covrad_ctl_associate_flow left the
    // start to this point.
    if (covrad_table_flow_associated(flow) && flow->mib.covraVtrRouteNodeId) {
        LOG(LOG_MOD_COVRAD, LOG_DEBUG2,
            "Deferred flow start for client " MAC_FMT " on radio " MAC_FMT,
            MAC_ARG(flow->mib.covraClientMAC), MAC_ARG(flow->mib.covraRadioId));
        start_association(flow);
    }
    return StatusCode_success;
}

// ---- the three connections ----

int covrad_ctl_connect_local_flow(struct covrad_flow *flow, struct covrad_service *service,
                                  uint32_t timeout)
{
    struct covrad_ctl *ctl = flow->ctl;
    struct undo u = {};
    u.vtrc = client(ctl);
    if (!u.vtrc)
        return connect_failed(flow, &u, false);
    // Reported as not attached by this attempt, so the existing attachment is left in place.
    if (flow->service) {
        errno = EALREADY;
        return connect_failed(flow, &u, false);
    }
    if (covrad_service_install_flow(service, flow) < 0)
        return connect_failed(flow, &u, false);
    struct covrad_vap *vap = flow->vap;
    uint32_t radio_node = flow->mib.covraVtrRadioNodeId;
    uint32_t service_node = vap->mib.covraVtrNodeId;
    uint32_t lan = 0;
    // The first LAN interface of the service is used, unless it is the one recorded as the radio's
    // BSS interface; then, or with no interface at all, the port gets no device.
    if (service->mib.covraServiceIfCount &&
        service->mib.covraServiceIfIndices[0] != service->mib.covraRadioBSSIfIndex)
        lan = service->mib.covraServiceIfIndices[0];
    struct vtrd_node_mib node;
    route_record(&node, flow->mib.covraRadioIfIndex, lan);
    // The path enters from the radio node, passes the service node and comes out at the route
    // node's ports 1, 2 and 3, where 0 as a node stands for the route node itself. Ports 2 and 3
    // are subscribed to below and arrive in covrad_ctl_flow_output_cb, which takes 2 as management
    // frames and 3 as EAPOL.
    const struct vantreld_link links[] = {
        {0, radio_node, 0, 0, {}},   {radio_node, service_node, 1, 0, {}},
        {service_node, 0, 1, 1, {}}, {service_node, 0, 2, 2, {}},
        {service_node, 0, 3, 3, {}},
    };
    if (vtrc_add_node(u.vtrc, &node, links, 5) < 0)
        return connect_failed(flow, &u, true);
    u.route = node.vtrNodeId;
    if (vtrc_subscribe_private(u.vtrc, u.route) < 0 || vtrc_subscribe_output(u.vtrc, u.route, 2) < 0 ||
        vtrc_subscribe_output(u.vtrc, u.route, 3) < 0)
        return connect_failed(flow, &u, true);
    struct vtrd_flow_mib mib;
    if (add_flows(flow, &u, u.route, 0, nullptr, &mib) < 0 ||
        tune_idle(u.vtrc, u.route, &mib.vtrFlowId, 0) < 0)
        return connect_failed(flow, &u, true);
    const struct vtrd_port *ether = find_port(&mib, VTRD_ENCAP_ETHER);
    if (!ether) {
        errno = EPROTO;
        return connect_failed(flow, &u, true);
    }
    // The first reading is the baseline: covrad_flow_update_counters counts only growth beyond it.
    flow->service_port = *ether;
    uint32_t now = now_seconds();
    // The newest connected flow's broadcast flow becomes the VAP's; repoint_broadcast picks
    // another one when it goes.
    vap->mib.covraVtrBroadcastId = u.broadcast;
    reindex(flow, [&](struct covraFlow *m) {
        record_connect(m, &u, &mib.vtrFlowId, now, timeout);
        m->covraVtrServiceNodeId = service_node;
        m->covraServiceIfIndex = vap->mib.covraServiceIfIndex;
    });
    arm(flow, timeout, flow_timer_cb);
    flow_text t = flow_id_text(&mib.vtrFlowId);
    const uint8_t *sid = service->mib.covraServiceId;
    LOG(LOG_MOD_COVRAD, LOG_DEBUG2,
        "Connected flow " FLOW_FMT " for client " MAC_FMT " on radio " MAC_FMT
        " to local service " UUID_FMT " via route node%zu",
        FLOW_ARG(t), MAC_ARG(flow->mib.covraClientMAC), MAC_ARG(flow->mib.covraRadioId),
        UUID_ARG(sid), (size_t)u.route);
    return 0;
}

// The radio's end of a tunnel to a remote service. There is no service to attach to, so every
// failure passes false to connect_failed. The flow must already be installed on the radio, because
// its node is the start of the graph.
int covrad_ctl_connect_radio_flow(struct covrad_flow *flow, const struct sockaddr_in6 *local,
                                  const struct sockaddr_in6 *remote, uint32_t keepalive,
                                  uint32_t timeout, const uint8_t *key)
{
    struct covrad_ctl *ctl = flow->ctl;
    struct undo u = {};
    u.vtrc = client(ctl);
    if (!u.vtrc)
        return connect_failed(flow, &u, false);
    uint32_t radio_node = flow->mib.covraVtrRadioNodeId;
    uint32_t wan = ctl->port.covraPortIfIndex;
    if (!radio_node || !family_length(remote)) {
        errno = EINVAL;
        return connect_failed(flow, &u, false);
    }
    // Added before the route node, whose links have to name its id.
    if (add_peer_node(&u, VTRD_NODE_TUNNEL, remote, &u.tunnel) < 0)
        return connect_failed(flow, &u, false);
    struct vtrd_node_mib node;
    route_record(&node, flow->mib.covraRadioIfIndex, wan);
    const struct vantreld_link links[] = {
        {0, radio_node, 0, 0, {}},
        {radio_node, u.tunnel, 1, 1, {}},
        {u.tunnel, 0, 0, 1, {}},
    };
    if (vtrc_add_node(u.vtrc, &node, links, 3) < 0)
        return connect_failed(flow, &u, false);
    u.route = node.vtrNodeId;
    struct vtrd_flow_mib mib;
    // The idle period field has 16 bits, so a larger keepalive is held at 65535 and does not wrap.
    uint16_t idle = (uint16_t)std::min<uint32_t>(keepalive, 65535);
    if (add_flows(flow, &u, u.route, u.tunnel, key, &mib) < 0 ||
        tune_idle(u.vtrc, u.route, &mib.vtrFlowId, idle) < 0)
        return connect_failed(flow, &u, false);
    const struct vtrd_port *ip = find_port(&mib, VTRD_ENCAP_IP);
    if (!ip) {
        errno = EPROTO;
        return connect_failed(flow, &u, false);
    }
    flow->tunnel_port = *ip;
    uint32_t now = now_seconds();
    reindex(flow, [&](struct covraFlow *m) {
        record_connect(m, &u, &mib.vtrFlowId, now, timeout);
        record_tunnel(m, &u, wan, local, remote);
        m->covraFlowKeepalive = keepalive;
    });
    arm(flow, timeout, flow_timer_cb);
    flow_text t = flow_id_text(&mib.vtrFlowId);
    const uint8_t *sid = flow->mib.covraServiceId;
    LOG(LOG_MOD_COVRAD, LOG_DEBUG2,
        "Connected flow " FLOW_FMT " for client " MAC_FMT " on radio " MAC_FMT
        " to remote service " UUID_FMT " via route node%zu",
        FLOW_ARG(t), MAC_ARG(flow->mib.covraClientMAC), MAC_ARG(flow->mib.covraRadioId),
        UUID_ARG(sid), (size_t)u.route);

    // The frames held while the controller decided, in order.  The queue
    // leaves the flow first: handling one may remove the flow.
    struct packet_queue held;
    packet_queue_init(&held);
    while (struct packet *p = packet_queue_pop(&flow->packets))
        packet_queue_append(&held, p);
    flow->num_packets = 0;
    flow->num_bytes = 0;
    struct covrad_table *table = ctl->table;
    // Copied out of the flow, because the lookups below must not read from an object that an
    // earlier frame removed.
    struct vtrd_flow_id id = flow->mib.covraVtrFlowId;
    while (struct packet *p = packet_queue_pop(&held)) {
        // Looked up again each time: the frame before may have ended it.
        struct covrad_flow *f = covrad_table_find_flow_by_id(table, &id);
        if (f == flow)
            covrad_radio_flow_frame(flow, p);
        // Gives back the reference taken when the frame was queued, whether the frame was handled
        // or not.
        packet_release(p);
    }
    return 0;
}

// The service's end of a tunnel to a remote radio. It differs from the radio's end in three ways:
// the flow is attached to the service, a PMTU node towards the same peer sits on the way back, and
// both an IP and an Ethernet port are read as baselines, since both sides are counted here.
int covrad_ctl_connect_service_flow(struct covrad_flow *flow, struct covrad_service *service,
                                    const struct sockaddr_in6 *local,
                                    const struct sockaddr_in6 *remote, uint32_t timeout,
                                    const uint8_t *key)
{
    struct covrad_ctl *ctl = flow->ctl;
    struct undo u = {};
    u.vtrc = client(ctl);
    if (!u.vtrc)
        return connect_failed(flow, &u, false);
    if (flow->service || !family_length(remote)) {
        // Two reasons share one exit; the attachment is asked first, so a flow that is already
        // attached reports EALREADY even when the peer address is unusable.
        errno = flow->service ? EALREADY : EINVAL;
        return connect_failed(flow, &u, false);
    }
    if (covrad_service_install_flow(service, flow) < 0)
        return connect_failed(flow, &u, false);
    struct covrad_vap *vap = flow->vap;
    uint32_t service_node = vap->mib.covraVtrNodeId;
    uint32_t wan = ctl->port.covraPortIfIndex;
    if (add_peer_node(&u, VTRD_NODE_TUNNEL, remote, &u.tunnel) < 0 ||
        add_peer_node(&u, VTRD_NODE_PMTU, remote, &u.pmtu) < 0)
        return connect_failed(flow, &u, true);
    struct vtrd_node_mib node;
    route_record(&node, wan, vap->mib.covraServiceIfIndex);
    // Traffic from the peer goes through the tunnel node into the service node; traffic back goes
    // from the service node's port 1 through the PMTU node and out. Ports 2 and 3 of the service
    // node lead to the subscribed outputs, as for a local flow.
    const struct vantreld_link links[] = {
        {0, u.tunnel, 0, 0, {}},           {u.tunnel, service_node, 1, 0, {}},
        {service_node, u.pmtu, 1, 0, {}},  {u.pmtu, 0, 1, 1, {}},
        {service_node, 0, 2, 2, {}},       {service_node, 0, 3, 3, {}},
    };
    if (vtrc_add_node(u.vtrc, &node, links, 6) < 0)
        return connect_failed(flow, &u, true);
    u.route = node.vtrNodeId;
    if (vtrc_subscribe_output(u.vtrc, u.route, 2) < 0 ||
        vtrc_subscribe_output(u.vtrc, u.route, 3) < 0)
        return connect_failed(flow, &u, true);
    struct vtrd_flow_mib mib;
    if (add_flows(flow, &u, u.route, u.tunnel, key, &mib) < 0)
        return connect_failed(flow, &u, true);
    const struct vtrd_port *ip = find_port(&mib, VTRD_ENCAP_IP);
    const struct vtrd_port *ether = find_port(&mib, VTRD_ENCAP_ETHER);
    if (!ip || !ether) {
        errno = EPROTO;
        return connect_failed(flow, &u, true);
    }
    flow->tunnel_port = *ip;
    flow->service_port = *ether;
    uint32_t now = now_seconds();
    vap->mib.covraVtrBroadcastId = u.broadcast;
    reindex(flow, [&](struct covraFlow *m) {
        record_connect(m, &u, &mib.vtrFlowId, now, timeout);
        record_tunnel(m, &u, wan, local, remote);
        m->covraVtrPmtuNodeId = u.pmtu;
        m->covraVtrServiceNodeId = service_node;
        m->covraServiceIfIndex = vap->mib.covraServiceIfIndex;
    });
    arm(flow, timeout, flow_timer_cb);
    flow_text t = flow_id_text(&mib.vtrFlowId);
    const uint8_t *sid = service->mib.covraServiceId;
    LOG(LOG_MOD_COVRAD, LOG_DEBUG2,
        "Connected flow " FLOW_FMT " for client " MAC_FMT " on service " UUID_FMT
        " to remote radio " MAC_FMT " via route node%zu",
        FLOW_ARG(t), MAC_ARG(flow->mib.covraClientMAC), UUID_ARG(sid),
        MAC_ARG(flow->mib.covraRadioId), (size_t)u.route);
    return 0;
}

// ---- association ----

void covrad_ctl_associate_flow(struct covrad_flow *flow)
{
    struct covrad_ctl *ctl = flow->ctl;
    if (covrad_table_flow_associated(flow))
        return;
    struct covrad_flow *displaced = covrad_table_associate_flow(ctl->table, flow);
    flow->mib.covraAssociateTime = now_seconds();
    flow->assoc_counters = flow->mib.covraCounters;
    if (!flow->mib.covraVtrRouteNodeId)
        LOG(LOG_MOD_COVRAD, LOG_DEBUG2,
            "Early association of client " MAC_FMT " on radio " MAC_FMT
            " - deferring start until flow is installed",
            MAC_ARG(flow->mib.covraClientMAC), MAC_ARG(flow->mib.covraRadioId));
    else
        start_association(flow);
    if (displaced && displaced != flow)
        covrad_ctl_remove_flow(ctl, displaced);
}

// Ends the association but keeps the flow, which then lives on its timer. Also runs when only the
// association time is set. The counters are refreshed first, as the decision below compares them
// with the snapshot taken at association.
void covrad_ctl_disassociate_flow(struct covrad_flow *flow, uint16_t reason)
{
    struct covrad_ctl *ctl = flow->ctl;
    if (!covrad_table_flow_associated(flow) && !flow->mib.covraAssociateTime)
        return;
    long flow_reason = covra_flow_reason(reason);
    covrad_ctl_update_flow(flow);
    uint32_t delay = flow->mib.covraConnectTimeout;
    // A tunnel that carried nothing in one of the two directions since the association, or reason
    // 8, cuts the delay to 0 and is reported as a network timeout. With 40 packets up and 0 down,
    // for instance, the flow does not wait for its connect timeout.
    if (flow->mib.covraVtrTunnelNodeId &&
        (reason == 8 ||
         flow->mib.covraCounters.covraUploadPackets == flow->assoc_counters.covraUploadPackets ||
         flow->mib.covraCounters.covraDownloadPackets ==
             flow->assoc_counters.covraDownloadPackets)) {
        delay = 0;
        flow_reason = FlowReason_network_timeout;
    }
    if (flow->mib.covraVtrRouteNodeId) {
        if (struct vtrc *vtrc = client(ctl))
            vtrc_disassociate(vtrc, flow->mib.covraVtrRouteNodeId, &flow->mib.covraVtrFlowId,
                              reason);
        covrad_ctl_notify_flow(ctl, flow, COVRAD_EVENT_DELETE_FLOW);
        // Sent before the association time is cleared below, since the inform works out the
        // duration from it.
        covrad_ctl_inform_flow(flow, FlowEvent_stop, flow_reason);
    } else if (struct covrad_control *control = covrad_ctl_current_control(ctl)) {
        char text[64];
        sockaddr_ntop(reinterpret_cast<const struct sockaddr *>(&control->mib.covraRemoteInet), 0,
                      text, sizeof(text));
        LOG(LOG_MOD_COVRAD, LOG_DEBUG1,
            "Flow disassociated before installation- pinging controller %s (%s) to check "
            "reachability",
            control->mib.covraControlName, text);
        covrad_ctl_send_ping(ctl);
    }
    covrad_table_disassociate_flow(ctl->table, flow);
    flow->mib.covraAssociateTime = 0;
    // When this fires, a radio's tunnelled flow is disconnected and stays installed; any other
    // flow is removed.
    arm(flow, delay, flow_timer_cb);
}

// ---- informs ----

void covrad_ctl_inform_flow(struct covrad_flow *flow, long event, long reason)
{
    struct covrad_ctl *ctl = flow->ctl;
    covrad_ctl_update_flow(flow);
    if (event == FlowEvent_start)
        flow->link++;
    if (flow->link == 0)
        flow->link = 1; // a stop or update with no start before it still names a link
    struct covraCounters delta = flow->mib.covraCounters;
    covra_counters_delta(&delta, &flow->assoc_counters);
    uint32_t now = now_seconds();
    uint32_t since = flow->mib.covraAssociateTime;
    // The signed difference gives 0 when the clock stands before the association time, where plain
    // subtraction would give a huge duration.
    uint32_t duration = since && (int32_t)(now - since) > 0 ? now - since : 0;
    // A stop is sent without group or cookie, because the flow may be removed right after it:
    // removal cancels the flow's own request group, and an answer must not come back to a released
    // flow.
    struct list *group = event == FlowEvent_stop ? nullptr : &flow->requests;
    void *cookie = event == FlowEvent_stop ? nullptr : flow;
    auto set = [](OCTET_STRING_t *o, const void *data, size_t n) {
        o->buf = static_cast<uint8_t *>(const_cast<void *>(data));
        o->size = (int)n;
    };
    const struct covraFlow *m = &flow->mib;
    // What the radio's and the service's informs both carry.
    auto common = [&](auto *msg) {
        set(&msg->radioId, m->covraRadioId, 6);
        set(&msg->bssId, m->covraBSSID, 6);
        set(&msg->clientId, m->covraClientMAC, 6);
        set(&msg->serviceId, m->covraServiceId, 16);
        msg->sessionId = flow->session;
        msg->linkId = flow->link;
        msg->flowEvent = event;
        msg->flowReason = reason;
        msg->duration = duration;
        msg->packetsDown = delta.covraDownloadPackets;
        msg->packetsUp = delta.covraUploadPackets;
        covra_set_unsigned64(&msg->octetsDown, delta.covraDownloadBytes);
        covra_set_unsigned64(&msg->octetsUp, delta.covraUploadBytes);
    };
    if (covrad_ctl_find_radio(ctl, m->covraRadioId)) {
        Covra_PDU_t pdu;
        memset(&pdu, 0, sizeof(pdu));
        pdu.present = Covra_PDU_PR_flowRadioInform;
        FlowRadioInform_t *msg = &pdu.choice.flowRadioInform;
        common(msg);
        msg->droppedDown = delta.covraDownloadDrops;
        msg->recvSignal.minimum = m->covraRecvSignal.covraMinSignal;
        msg->recvSignal.maximum = m->covraRecvSignal.covraMaxSignal;
        msg->recvSignal.average = m->covraRecvSignal.covraAvgSignal;
        auto rate = [](RateStatistics_t *out, const struct covraRateStats *in) {
            out->minimum = in->covraMinRate;
            out->maximum = in->covraMaxRate;
            out->average = in->covraAvgRate;
        };
        rate(&msg->recvRate, &m->covraRecvRate);
        rate(&msg->sendRate, &m->covraSendRate);
        rate(&msg->throughput, &m->covraThroughput);
        covrad_ctl_request(ctl, &pdu, group, cookie);
    }
    if (covrad_ctl_find_service(ctl, m->covraServiceId)) {
        Covra_PDU_t pdu;
        memset(&pdu, 0, sizeof(pdu));
        pdu.present = Covra_PDU_PR_flowServiceInform;
        FlowServiceInform_t *msg = &pdu.choice.flowServiceInform;
        common(msg);
        msg->droppedUp = delta.covraUploadDrops;
        msg->authCached = 0;
        // The selectors as the wire carries them: their bytes in order.
        uint8_t akm[4], cipher[4];
        memcpy(akm, &flow->sta.mib.dot11RSNAAuthenticationSuiteSelected, 4);
        memcpy(cipher, &flow->sta.mib.dot11RSNAPairwiseCipherSelected, 4);
        set(&msg->authMethod, akm, 4);
        set(&msg->cipherSuite, cipher, 4);
        covrad_ctl_request(ctl, &pdu, group, cookie);
    }
}

void covrad_flow_inform_update_cb(struct timer *timer)
{
    struct covrad_flow *flow = container_of(timer, struct covrad_flow, timer);
    covrad_ctl_inform_flow(flow, FlowEvent_update, FlowReason_none);
    // Informed again after the controller's next answer re-arms it.
}

// ---- timer, disconnect, remove ----

namespace
{

// What a timeout means depends on the stage. A radio's flow with a tunnel falls back to being
// merely installed, with a fresh touch time and the install timeout running; a second timeout then
// finds no tunnel and removes it. Every other flow is removed at once, so the flow must not be
// used after this call.
void flow_timer_cb(struct timer *timer)
{
    struct covrad_flow *flow = container_of(timer, struct covrad_flow, timer);
    if (flow->radio && flow->mib.covraVtrTunnelNodeId) {
        covrad_ctl_update_flow(flow);
        covrad_ctl_disconnect_flow(flow);
        if (!flow->mib.covraVtrTunnelNodeId) {
            flow->mib.covraTouchTime = now_seconds();
            arm(flow, flow->mib.covraInstallTimeout, flow_timer_cb);
        }
        return;
    }
    covrad_ctl_remove_flow(flow->ctl, flow);
}

} // namespace

void covrad_ctl_flow_timer_cb(struct timer *timer)
{
    flow_timer_cb(timer);
}

// Undoes a connect and leaves the installation on the radio. Without a route node it returns at
// once, so it can be called on a flow in any state. It also works without a data-plane client: the
// records are then cleared all the same.
void covrad_ctl_disconnect_flow(struct covrad_flow *flow)
{
    struct covrad_ctl *ctl = flow->ctl;
    uint32_t route = flow->mib.covraVtrRouteNodeId;
    if (!route)
        return;
    struct vtrc *vtrc = client(ctl);
    flow_text t = flow_id_text(&flow->mib.covraVtrFlowId);
    LOG(LOG_MOD_COVRAD, LOG_DEBUG2, "Disconnected flow " FLOW_FMT " on route node%zu",
        FLOW_ARG(t), (size_t)route);
    struct vtrd_flow_mib final;
    bool have_final = false;
    // Copied, because the record is cleared further down while the id is still needed for the
    // count at the end.
    struct vtrd_flow_id broadcast = flow->mib.covraVtrBroadcastId;
    if (vtrc)
        have_final = vtrc_remove_flow(vtrc, &broadcast, &final) == 0;
    // Done while the flow is still attached to its VAP, as the release that follows may end that
    // tie.
    repoint_broadcast(flow, flow->vap, &broadcast);
    covrad_service_release_flow(flow);
    if (vtrc) {
        vtrc_remove_flow(vtrc, &flow->mib.covraVtrFlowId, nullptr);
        for (uint32_t id : {route, flow->mib.covraVtrTunnelNodeId, flow->mib.covraVtrPmtuNodeId})
            if (id)
                vtrc_remove_node(vtrc, id, nullptr);
    }
    // The flow id is kept: covrad_ctl_remove_flow still needs it to take the flow off the radio
    // node.
    reindex(flow, [](struct covraFlow *m) {
        m->covraVtrRouteNodeId = 0;
        m->covraVtrTunnelNodeId = 0;
        m->covraVtrPmtuNodeId = 0;
        m->covraVtrServiceNodeId = 0;
        m->covraServiceIfIndex = 0;
        m->covraTunnelIfIndex = 0;
        m->covraConnectTime = 0;
        memset(&m->covraLocalPort, 0, sizeof(m->covraLocalPort));
        memset(&m->covraRemotePort, 0, sizeof(m->covraRemotePort));
        memset(&m->covraVtrBroadcastId, 0, sizeof(m->covraVtrBroadcastId));
    });
    // The last reading of the broadcast flow is credited to the VIF only when no other flow shares
    // it. The count comes after the record was cleared, so this flow does not count itself.
    if (flow->vif && flow->radio && have_final &&
        covrad_table_count_broadcast_flows(ctl->table, &broadcast) == 0)
        covrad_ctl_update_vif(flow->radio, flow->vif, &final);
}

// The one way to end a flow: it takes back association, connection, installation, table entries,
// requests and timers, in the reverse of the order they were made, and then releases the object.
// Null is accepted. Unless the removal is put off, the pointer is invalid on return.
void covrad_ctl_remove_flow(struct covrad_ctl *ctl, struct covrad_flow *flow)
{
    if (!flow)
        return;
    // From inside its VAP's authenticator (a callback, or a call into it
    // further up the stack) the flow's station and perhaps the VAP itself
    // are still in use: the flow goes once that call has returned.
    if (flow->vap && flow->vap->depth > 0) {
        // The mark makes repeated calls harmless and stops arm() from replacing the timer;
        // requests are cancelled at once so that no answer is handled for a flow on its way out.
        if (!flow->doomed && ctl->sched) {
            covra_cancel(&ctl->session, &flow->requests);
            schedule_cancel_timer(ctl->sched, &flow->timer);
            schedule_add_timer(ctl->sched, &flow->timer, 0, remove_later_cb);
            flow->doomed = true;
        }
        return;
    }
    // Also covers a removal that was put off and then reached by another call before its timer
    // ran.
    flow->doomed = false;
    covrad_ctl_update_flow(flow);
    covrad_radio_disassociate_flow(flow, 1);
    covrad_service_disconnect(flow, 1);
    covrad_ctl_disassociate_flow(flow, 1);
    covrad_ctl_disconnect_flow(flow);
    // The station may still be attached when the flow never connected.
    covrad_service_release_flow(flow);
    if (uint32_t node = flow->mib.covraVtrRadioNodeId) {
        flow_text t = flow_id_text(&flow->mib.covraVtrFlowId);
        LOG(LOG_MOD_COVRAD, LOG_DEBUG2, "Uninstalled flow " FLOW_FMT " on radio node%zu",
            FLOW_ARG(t), (size_t)node);
        // The radio's own flow goes now, after the route graph built on it has been taken down.
        if (ctl->vantrel)
            vtrc_remove_flow(ctl->vantrel, &flow->mib.covraVtrFlowId, nullptr);
    }
    covrad_radio_release_flow(flow);
    reindex(flow, [](struct covraFlow *m) {
        memset(&m->covraVtrFlowId, 0, sizeof(m->covraVtrFlowId));
        m->covraVtrRadioNodeId = 0;
        m->covraRadioIfIndex = 0;
    });
    // Frames still waiting for the controller are dropped with the flow.
    packet_queue_purge(&flow->packets);
    flow->num_packets = 0;
    flow->num_bytes = 0;
    covrad_table_disassociate_flow(ctl->table, flow);
    covrad_table_remove_flow(ctl->table, flow);
    // Comes after the disassociation above, which may have sent messages and armed the timer
    // again; the requests and both timers have to be clear for the checks in covrad_flow_delete.
    covra_cancel(&ctl->session, &flow->requests);
    if (ctl->sched) {
        schedule_cancel_timer(ctl->sched, &flow->timer);
        schedule_cancel_timer(ctl->sched, &flow->expire);
    }
    LOG(LOG_MOD_COVRAD, LOG_DEBUG2, "Removed flow for client " MAC_FMT " on BSSID " MAC_FMT,
        MAC_ARG(flow->mib.covraClientMAC), MAC_ARG(flow->mib.covraBSSID));
    covrad_flow_delete(flow);
}

// ---- the radio's flow frames ----

void covrad_radio_flow_frame(struct covrad_flow *flow, struct packet *packet)
{
    struct covrad_radio *radio = flow->radio;
    if (!radio || !radio->mib.covraSupportedBandSet || packet_frag_next(packet, packet))
        return;
    if (packet->length < 24)
        return;
    uint8_t *f = packet->data;
    // Bits 2 and 3 of the first byte are the frame type and the upper four the subtype. 0xb0 gives
    // type 0 and subtype 11, an Authentication, which must then be at least 24 + 6 = 30 bytes
    // long.
    if ((f[0] & 0x0c) != 0) // management frames only
        return;
    // Fixed fields of each subtype handled: Association Request 4,
    // Reassociation Request 10, Probe Request 0, Authentication 6.
    size_t fixed;
    switch (f[0] >> 4) {
    case 0:
        fixed = 4;
        break;
    case 2:
        fixed = 10;
        break;
    case 4:
        fixed = 0;
        break;
    case 11:
        fixed = 6;
        break;
    default:
        return;
    }
    if (packet->length < 24 + fixed)
        return;
    if (!flow->mib.covraVtrRouteNodeId) {
        // A negative result means the frame is waiting in the flow's queue or was not taken; in
        // both cases there is nothing to forward yet. When a held frame comes through here again
        // the route node is set, and this branch is skipped.
        if (covrad_ctl_start_flow(flow, packet) < 0)
            return;
        LOG(LOG_MOD_COVRAD, LOG_DEBUG1, "Connected flow for client " MAC_FMT " on BSS " MAC_FMT,
            MAC_ARG(flow->mib.covraClientMAC), MAC_ARG(flow->mib.covraBSSID));
    }
    f[1] |= 0x08;
    covrad_radio_forward_frame(flow, packet);
}

// ---- data-plane notifications ----

void covrad_ctl_flow_output_cb(void *user, uint32_t node_id, const struct vtrd_flow_id *flow_id,
                               uint8_t port, uint8_t encap, struct packet *packet)
{
    auto ctl = static_cast<struct covrad_ctl *>(user);
    struct covrad_flow *flow = covrad_table_find_flow_by_id(ctl->table, flow_id);
    if (flow) {
        if (encap == VTRD_ENCAP_DOT11 && port == 2 && node_id == flow->mib.covraVtrRouteNodeId)
            return covrad_service_recv_mlme(flow, packet);
        if (encap == VTRD_ENCAP_DOT11 && port == 1 && node_id == flow->mib.covraVtrRadioNodeId)
            return covrad_radio_flow_frame(flow, packet);
        if (encap == VTRD_ENCAP_ETHER && port == 3 && node_id == flow->mib.covraVtrRouteNodeId)
            return covrad_service_recv_eapol(flow, packet);
    }
    flow_text t = flow_id_text(flow_id);
    LOG(LOG_MOD_COVRAD, LOG_DEBUG1,
        "Dropping packet %u bytes from flow " FLOW_FMT " on node%zu port %u encap %s",
        unsigned(packet->length), FLOW_ARG(t), (size_t)node_id, unsigned(port),
        vantreld_encap_name(encap));
}

// Acts only on the radio node's notice, so an association seen on another node of the same flow
// does not count.
void covrad_ctl_associated_cb(void *user, uint32_t node_id, const struct vtrd_flow_id *flow_id)
{
    auto ctl = static_cast<struct covrad_ctl *>(user);
    struct covrad_flow *flow = covrad_table_find_flow_by_id(ctl->table, flow_id);
    if (flow && flow->mib.covraVtrRadioNodeId == node_id)
        covrad_ctl_associate_flow(flow);
}

void covrad_ctl_disassociated_cb(void *user, uint32_t node_id, const struct vtrd_flow_id *flow_id,
                                 uint16_t reason)
{
    auto ctl = static_cast<struct covrad_ctl *>(user);
    struct covrad_flow *flow = covrad_table_find_flow_by_id(ctl->table, flow_id);
    if (flow && flow->mib.covraVtrRadioNodeId == node_id)
        covrad_ctl_disassociate_flow(flow, reason);
}

// The mirror image of the association notices: this one is taken only from the route node, and
// only if the flow is attached to a service, whose authenticator has to handle it.
void covrad_ctl_mic_failure_cb(void *user, uint32_t node_id, const struct vtrd_flow_id *flow_id)
{
    auto ctl = static_cast<struct covrad_ctl *>(user);
    struct covrad_flow *flow = covrad_table_find_flow_by_id(ctl->table, flow_id);
    if (flow && flow->service && flow->vap && flow->mib.covraVtrRouteNodeId == node_id)
        covrad_service_mic_failure(flow);
}
