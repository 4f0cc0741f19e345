// The Ethernet device: creation and tear-down, the packet socket's read
// callback and the transmit operation.  The receive operation is in
// vtrd_ether_rx.cpp.
#include "vantreld/vtrd_ether.h"

#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "libcommon/log.h"
#include "libcommon/netdev.h"
#include "libcommon/schedule.h"
#include "libcommon/system.h"
#include "libvantreld/vantreld_msg.h"
#include "vantreld/vtrd_ctl.h"
#include "vantreld/vtrd_node.h"
#include "vantreld/vtrd_table.h"
#include "vantreld/vtrd_tag.h"

namespace
{

inline struct vtrd_ether *ether(struct vtrd_dev *dev)
{
    return reinterpret_cast<struct vtrd_ether *>(dev);
}

const struct vtrd_dev_ops ether_ops = {
    vtrd_ether_destroy, vtrd_ether_attach, vtrd_ether_detach, vtrd_ether_receive,
    vtrd_ether_transmit, nullptr,          nullptr,
};

// Frames read per wake-up: one busy interface must not starve the others.
constexpr unsigned RX_BURST = 16;
// Nested loop-backs of local switching.  Nodes that join devices in a cycle
// would otherwise recurse without end; past this depth frames go to the wire.
constexpr unsigned LOOP_DEPTH_MAX = 8;
unsigned loop_depth;

inline unsigned be16(const uint8_t *p)
{
    return unsigned(p[0]) << 8 | p[1];
}

inline void put_be16(uint8_t *p, unsigned v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

// Frames the host itself sends are no input of ours; the kernel drops them
// before they are queued on the socket.
struct sock_filter no_outgoing[] = {
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, uint32_t(SKF_AD_OFF + SKF_AD_PKTTYPE)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PACKET_OUTGOING, 0, 1),
    BPF_STMT(BPF_RET | BPF_K, 0),
    BPF_STMT(BPF_RET | BPF_K, 0xffffffffu),
};

int bind_ll(int fd, unsigned ifindex, unsigned proto)
{
    struct sockaddr_ll sll = {};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(uint16_t(proto));
    sll.sll_ifindex = int(ifindex);
    return bind(fd, reinterpret_cast<struct sockaddr *>(&sll), sizeof(sll));
}

// Opens the device's packet socket.  It is made with protocol 0, so that it
// queues nothing while it is set up; filtered and bound to the interface, it
// starts receiving only with the second bind, to every protocol.  Returns the
// descriptor, or -1 after logging why; `addr` gets the bound address.
int open_socket(struct vtrd_ether *e, struct sockaddr_ll *addr)
{
    unsigned ifindex = e->base.mib.vtrDevId;
    const char *ifname = e->base.mib.vtrDevIfName;
    int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to create Ethernet socket: %s", strerror(errno));
        return -1;
    }
    int one = 1;
    struct sock_fprog prog = {uint16_t(std::size(no_outgoing)), no_outgoing};
    const char *what = nullptr;
    if (setsockopt(fd, SOL_PACKET, PACKET_AUXDATA, &one, sizeof(one)) < 0) {
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to PACKET_AUXDATA on socket: %s",
            strerror(errno));
        goto fail;
    }
    if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog)) < 0) {
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to attach socket filter: %s", strerror(errno));
        goto fail;
    }
    {
        socklen_t len = sizeof(*addr);
        if (bind_ll(fd, ifindex, 0) < 0 ||
            getsockname(fd, reinterpret_cast<struct sockaddr *>(addr), &len) < 0) {
            LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to bind Ethernet socket: %s",
                strerror(errno));
            goto fail;
        }
    }
    {
        int flags = netdev_get_flags(ifindex);
        if (flags < 0) {
            LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to get flags on %s: %s", ifname,
                strerror(errno));
            goto fail;
        }
        e->saved_flags = flags;
        e->flags_saved = true;
    }
    if (netdev_set_flags(ifindex, IFF_UP | IFF_PROMISC, IFF_UP | IFF_PROMISC) < 0) {
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to bring up interface %s: %s", ifname,
            strerror(errno));
        goto fail;
    }
    // The socket joins its fan-out group only once it receives.
    if (bind_ll(fd, ifindex, ETH_P_ALL) < 0) {
        what = "Failed to bind Ethernet socket: %s";
    } else {
        uint32_t id = (ifindex ^ (ifindex >> 16)) & 0xffff;
        uint32_t fanout = id | uint32_t(PACKET_FANOUT_HASH | PACKET_FANOUT_FLAG_ROLLOVER) << 16;
        if (setsockopt(fd, SOL_PACKET, PACKET_FANOUT, &fanout, sizeof(fanout)) < 0)
            what = "Failed to set socket fan-out option: %s";
    }
    if (what) {
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, what, strerror(errno));
        goto fail;
    }
    return fd;

fail:
    int err = errno;
    close(fd);
    errno = err;
    return -1;
}

// Puts back the VLAN tag the kernel took off a received frame.  Only a tag
// the kernel marks valid counts: a frame of VLAN 0 without one is untagged.
void restore_vlan(struct packet *p, const struct msghdr *msg)
{
    if (p->_fragsize < 14 || be16(p->data + 12) == ETH_P_8021Q)
        return;
    for (const struct cmsghdr *c = CMSG_FIRSTHDR(msg); c;
         c = CMSG_NXTHDR(const_cast<struct msghdr *>(msg), const_cast<struct cmsghdr *>(c))) {
        if (c->cmsg_level != SOL_PACKET || c->cmsg_type != PACKET_AUXDATA ||
            c->cmsg_len < CMSG_LEN(sizeof(struct tpacket_auxdata)))
            continue;
        struct tpacket_auxdata aux;
        memcpy(&aux, CMSG_DATA(c), sizeof(aux));
        unsigned tci = aux.tp_vlan_tci, vid = tci & 0xfff;
        if (!(aux.tp_status & TP_STATUS_VLAN_VALID) || vid == 0)
            return;
        uint8_t *d = packet_prepend(p, 4);
        if (!d)
            return;
        memmove(d, d + 4, 12);
        put_be16(d + 12, ETH_P_8021Q);
        put_be16(d + 14, (tci & 0xe000) | vid); // the DEI bit is not kept
        return;
    }
}

// Inserts an 802.1Q header behind the source address: 0, or -1 with errno.
int push_vlan(struct packet *p, unsigned vid)
{
    if (p->_fragsize < 14) {
        errno = EINVAL;
        return -1;
    }
    uint8_t *d = packet_prepend(p, 4);
    if (!d)
        return -1;
    memmove(d, d + 4, 12);
    put_be16(d + 12, ETH_P_8021Q);
    put_be16(d + 14, packet_priority(p) << 13 | vid);
    return 0;
}

int ether_send(struct vtrd_ether *e, struct packet *p, struct vtrd_flow *flow)
{
    e->esock.mib.vtrSockTxPackets++;
    e->esock.mib.vtrSockTxOctets += p->length;
    return vtrd_txq_send(&e->txq, e->esock._sockfd, p, nullptr, 0, flow) < 0 ? -1 : 0;
}

// Offers a frame of a client to the other clients of the device within the
// flow's isolation; true when one of them took it.
bool switch_locally(struct vtrd_ether *e, struct packet *p, const struct vtrd_flow *flow,
                    unsigned isolation)
{
    if (loop_depth >= LOOP_DEPTH_MAX)
        return false;
    struct vtrd_tag *tag = VTRD_TAG(p);
    tag->scope = isolation == VTRD_ISOLATE_DEVICE ? VTRD_SCOPE_DEVICE
                                                  : int32_t(flow->mib.vtrFlowParam);
    tag->stage = VTRD_ETHER_RX_LOOP;
    tag->word2 = -1;
    unsigned length = p->length;
    struct vtrd_port *counters = &e->base.mib.vtrDevPort;
    vtrd_port_count_input(counters, length);
    if (vtrd_dev_trace_enabled())
        vtrd_dev_trace__(&e->base, "receive", length);
    loop_depth++;
    int r = vtrd_ether_receive__(&e->base, p, flow);
    loop_depth--;
    if (r == 0)
        return true;
    counters->vtrInputPackets--;
    counters->vtrInputOctets -= length;
    return false;
}

} // namespace

struct vtrd_dev *vtrd_ether_create(struct vtrd_ctl *ctl, unsigned ifindex)
{
    auto e = static_cast<struct vtrd_ether *>(calloc(1, sizeof(struct vtrd_ether)));
    if (!e) {
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to create device: %s", strerror(errno));
        return nullptr;
    }
    struct vtrd_dev *dev = &e->base;
    dev->mib.vtrDevPort.vtrPortFlags = VTRD_ENCAP_ETHER;
    dev->mtu_adjust = 14; // the device MTU counts the Ethernet header
    dev->_refcount = 1;
    dev->ops = ether_ops;
    vtrd_dev_init(dev, ctl);
    e->esock._sockfd = -1;
    vtrd_fdio_init(&e->batch, ctl->pool);
    vtrd_txq_init(&e->txq, vtrd_dev_tx_error, dev);
    e->batch.truncated_shown = &e->base.mib.vtrDevPort.vtrInputTruncated;

    struct sockaddr_ll addr = {};
    int fd = -1;
    if (vtrd_dev_set_ifindex(dev, ifindex) < 0)
        goto fail;
    if (feature_isset(FEATURE_RADIO)) {
        dev->mib.vtrDevPort.vtrPortFlags |= VTRD_PORT_DRIVER_OFFLOAD;
        LOG(LOG_MOD_VANTRELD, LOG_DEBUG1, "Full-MAC offloading for Ethernet enabled on device %s",
            dev->mib.vtrDevIfName);
    }
    fd = open_socket(e, &addr);
    if (fd < 0)
        goto fail;
    if (ctl->sched && schedule_add_reader(ctl->sched, fd, vtrd_ether_recv_raw_cb, dev) < 0)
        goto fail;
    vtrd_sock_init(&e->esock, dev, &addr, sizeof(addr), VTRD_PROTO_UNSPEC, false);
    e->esock._sockfd = fd;
    vtrd_table_insert_device(ctl->table, dev);
    LOG(LOG_MOD_VANTRELD, LOG_DEBUG1,
        "Created %s device %s with driver %s version %s and %u/%u queue(s)", "Ethernet",
        dev->mib.vtrDevIfName, dev->mib.vtrDevDriver, dev->mib.vtrDevVersion,
        dev->mib.vtrDevRxQueues, dev->mib.vtrDevTxQueues);
    return dev;

fail:
    int err = errno;
    LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to create device: %s", strerror(err));
    if (fd >= 0)
        close(fd);
    vtrd_dev_release(dev);
    errno = err;
    return nullptr;
}

void vtrd_ether_destroy(struct vtrd_dev *dev)
{
    struct vtrd_ether *e = ether(dev);
    vtrd_txq_purge(&e->txq);
    if (e->esock._sockfd >= 0) {
        if (dev->ctl->sched)
            schedule_remove_reader(dev->ctl->sched, e->esock._sockfd);
        vtrd_sock_purge(&e->esock);
    }
    // An interface the device brought up goes down again; promiscuity stays.
    if (e->flags_saved && !(e->saved_flags & IFF_UP))
        netdev_set_flags(dev->mib.vtrDevId, 0, IFF_UP);
    vtrd_table_remove_device(dev->ctl->table, dev);
    vtrd_fdio_release(&e->batch);
    vtrd_dev_purge(dev);
    free(e);
}

int vtrd_ether_attach(struct vtrd_dev *, struct vtrd_node *)
{
    return 0;
}

void vtrd_ether_detach(struct vtrd_dev *, struct vtrd_node *) {}

void vtrd_ether_recv_raw_cb(void *arg, int fd)
{
    struct vtrd_ether *e = ether(static_cast<struct vtrd_dev *>(arg));
    // What this wake-up sends leaves together when it ends.
    vtrd_tx_scope scope;
    vtrd_fdio_burst(&e->batch, RX_BURST);
    for (unsigned i = 0; i < RX_BURST; i++) {
        struct sockaddr_ll from = {};
        socklen_t fromlen = sizeof(from);
        // Room for the whole auxiliary record: a cut one carries no VLAN tag.
        alignas(struct cmsghdr) uint8_t control[CMSG_SPACE(sizeof(struct tpacket_auxdata))];
        struct msghdr msg = {};
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        struct packet *p = vtrd_fdio_recv(fd, &e->batch, &from, &fromlen, &msg);
        if (!p) {
            if (errno == EMSGSIZE || errno == 0)
                continue; // dropped whole, or empty: read on
            return;
        }
        if (from.sll_pkttype == PACKET_OUTGOING) {
            packet_release(p);
            continue;
        }
        restore_vlan(p, &msg);
        VTRD_TAG(p)->stage = VTRD_ETHER_RX_WIRE;
        vtrd_sock_input(&e->esock, p);
        vtrd_dev_input(&e->base, p, &e->esock);
        packet_release(p);
    }
}

int vtrd_ether_transmit(struct vtrd_dev *dev, struct packet *packet, struct vtrd_flow *flow,
                        void *)
{
    struct vtrd_ether *e = ether(dev);
    unsigned vid = flow ? flow->mib.vtrFlowVlan & 0xfff : 0;
    unsigned isolation = flow ? (flow->mib.vtrFlowFlags & VTRD_FLOW_ISOLATION_MASK) >>
                                    VTRD_FLOW_ISOLATION_SHIFT
                              : unsigned(VTRD_ISOLATE_FLOW);
    switch (VTRD_TAG(packet)->stage) {
    case 0: // a node's frame
        packet_set_vlan(packet, vid, packet_priority(packet));
        if (vid != 0 && push_vlan(packet, vid) < 0)
            return -1;
        [[fallthrough]];
    case 1:
    case 2:
        if (isolation < VTRD_ISOLATE_FLOW && switch_locally(e, packet, flow, isolation))
            return 0;
        break;
    case 3:
    case 4:
    case 5:
        break;
    default:
        return 0;
    }
    return ether_send(e, packet, flow);
}
