// Callback tables the daemon hands to its libraries: the DTLS engine, the
// controller protocol endpoint and the data-plane client.  The controller
// transport lives here: DTLS datagrams go out framed in UDP and IP through
// the data plane's WAN port, and what the data plane diverts from that port
// comes back checked and stripped into the DTLS engine.
#include "covrad/covrad_link.h"

#include <netinet/ip.h>
#include <netinet/ip6.h>
#include <netinet/udp.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "covrad/covrad_control.h"
#include "covrad/covrad_ctl.h"
#include "covrad/covrad_binding.h"
#include "covrad/covrad_flow.h"
#include "covrad/covrad_node.h"
#include "covrad/covrad_radio.h"
#include "covrad/covrad_server.h"
#include "libcommon/bytes.h"
#include "libcommon/csum.h"
#include "libcommon/log.h"
#include "libcommon/packet.h"
#include "libcommon/schedule.h"
#include "libcommon/strings.h"
#include "libdtls/dtls.h"
#include "libvantreld/vantreld_msg.h"
#include "vtrc/vantrelc.h"

namespace
{

// Reads byte by byte in network order, so the address may be odd and the host of either
// endianness: 0x01 0x2c gives 300.
uint16_t get16(const uint8_t *p)
{
    return uint16_t(p[0] << 8 | p[1]);
}

// The inverse of get16: 300 is stored as 0x01 0x2c. Values already in network order, such as the
// ports of a sockaddr, are copied with memcpy instead, since a little-endian host would swap them
// here.
void put16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

// Sum of the UDP header and payload starting at `udp` in the first fragment.
uint16_t udp_sum(const struct packet *packet, const uint8_t *udp, uint16_t pseudo)
{
    // The sum starts from the pseudo header, so addresses, protocol and length are covered without
    // being part of the summed data.
    struct csum c = {pseudo, -1};
    packet_for_each_frag(f, const_cast<struct packet *>(packet))
    {
        // The first fragment also holds the IP header in front of `udp`, which must stay out of
        // the sum; later fragments count from their start.
        const uint8_t *from = f == packet ? udp : f->data;
        csum_add(&c, from, f->_fragsize - size_t(from - f->data));
    }
    // Returned without complementing: the caller inverts it and deals with a zero result.
    return csum_fold(&c);
}

} // namespace

// Builds the headers in the packet's headroom, so the payload isn't moved. Every check comes
// before the first prepend: on -1 the packet is unchanged and errno tells an unusable address pair
// (EAFNOSUPPORT) from a lack of room (ENOBUFS).
int covrad_frame_udp(struct packet *packet, const struct sockaddr *local,
                     const struct sockaddr *peer)
{
    if (!local || !peer || local->sa_family != peer->sa_family ||
        (peer->sa_family != AF_INET && peer->sa_family != AF_INET6)) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    bool v6 = peer->sa_family == AF_INET6;
    size_t iphl = v6 ? 40 : 20;
    // Taken while the length still counts payload alone: 100 bytes give a UDP length of 108, and
    // an IPv4 total of 128.
    uint32_t udp_len = packet->length + 8u;
    // Both headers must fit in front of the data, 28 bytes for IPv4 and 48 for IPv6.
    if (packet_headroom(packet) < iphl + 8 || udp_len + iphl > PACKET_MAX_LENGTH) {
        errno = ENOBUFS;
        return -1;
    }
    // UDP goes on first because each prepend puts its bytes in front of the data; the IP header
    // then lands directly before it.
    uint8_t *udp = packet_prepend(packet, 8);
    uint8_t *ip = packet_prepend(packet, iphl);
    // DSCP takes the upper six bits of the byte, leaving the two ECN bits zero: 46 becomes 0xb8.
    uint8_t tos = uint8_t(packet->dscp << 2);
    uint16_t pseudo;
    if (!v6) {
        auto l = reinterpret_cast<const struct sockaddr_in *>(local);
        auto r = reinterpret_cast<const struct sockaddr_in *>(peer);
        memcpy(udp, &l->sin_port, 2);
        memcpy(udp + 2, &r->sin_port, 2);
        ip[0] = 0x45;
        ip[1] = tos;
        put16(ip + 2, uint16_t(udp_len + 20));
        put16(ip + 4, 0);
        // Flag 0x02 of the packet turns into the don't-fragment bit. Fragment offset and
        // more-fragments stay zero.
        put16(ip + 6, (packet->flags & 0x02) ? 0x4000 : 0);
        ip[8] = COVRAD_LINK_TTL;
        ip[9] = IPPROTO_UDP;
        // The checksum field has to be zero while the header is summed, and the result is stored
        // only after both addresses are in place.
        put16(ip + 10, 0);
        memcpy(ip + 12, &l->sin_addr, 4);
        memcpy(ip + 16, &r->sin_addr, 4);
        // Peers drop IPv4 with a wrong header checksum: it is filled in here.
        uint16_t hsum = uint16_t(~csum_fn(0, ip, 20));
        memcpy(ip + 10, &hsum, 2);
        // The pseudo header sum is taken from the IP header, so the addresses must have been
        // written by now.
        pseudo = csum_pseudo_inet(reinterpret_cast<const struct iphdr *>(ip), uint16_t(udp_len));
    } else {
        auto l = reinterpret_cast<const struct sockaddr_in6 *>(local);
        auto r = reinterpret_cast<const struct sockaddr_in6 *>(peer);
        memcpy(udp, &l->sin6_port, 2);
        memcpy(udp + 2, &r->sin6_port, 2);
        // The traffic class straddles two bytes behind the version: 0xb8 gives 0x6b here and 0x80
        // in the next byte, with a zero flow label.
        ip[0] = uint8_t(0x60 | tos >> 4);
        ip[1] = uint8_t(tos << 4);
        ip[2] = 0;
        ip[3] = 0;
        // Unlike the IPv4 total, the IPv6 length leaves out the fixed header: 108 for a 100-byte
        // payload.
        put16(ip + 4, uint16_t(udp_len));
        ip[6] = IPPROTO_UDP;
        ip[7] = COVRAD_LINK_TTL;
        memcpy(ip + 8, &l->sin6_addr, 16);
        memcpy(ip + 24, &r->sin6_addr, 16);
        pseudo = csum_pseudo_inet6(reinterpret_cast<const struct ip6_hdr *>(ip), IPPROTO_UDP,
                                   udp_len);
    }
    put16(udp + 4, uint16_t(udp_len));
    // Zeroed before udp_sum runs over it, otherwise whatever was in the headroom would enter the
    // checksum.
    put16(udp + 6, 0);
    uint16_t sum = uint16_t(~udp_sum(packet, udp, pseudo));
    // A zero checksum field means "no checksum" in UDP, and IPv6 doesn't allow that by default. In
    // ones' complement 0xffff is equal to zero, so receivers still verify it.
    if (sum == 0)
        sum = 0xffff;
    memcpy(udp + 6, &sum, 2);
    return 0;
}

// Validates first and modifies last: on -1 neither the packet nor `source` has been touched.
// `port` is in network order like the header field it is compared with, and zero accepts any
// destination port.
int covrad_strip_udp(struct packet *packet, uint16_t port, struct sockaddr_in6 *source)
{
    // Headers are read straight from the first fragment, so they must lie in it completely; the
    // claimed total is compared with the length of the whole packet further down.
    size_t have = packet->_fragsize;
    if (have < 1)
        return -1;
    const uint8_t *d = packet->data;
    size_t hl;
    // Needs more than 16 bits: an IPv6 payload length of 65535 makes 65575 with its header.
    uint32_t ip_total; // IP header and payload, as the header says
    switch (d[0] >> 4) {
    case 4:
        if (have < 20)
            return -1;
        // The low four bits count 32-bit words: 0x45 gives 20 bytes, and options make it up to 60.
        // Less than 20 isn't a valid header.
        hl = size_t(d[0] & 15) * 4;
        if (hl < 20 || have < hl + 8)
            return -1;
        if (get16(d + 6) & 0x3fff) // a fragment; DF and the reserved bit don't matter
            return -1;
        if (d[9] != IPPROTO_UDP)
            return -1;
        ip_total = get16(d + 2);
        break;
    case 6:
        hl = 40;
        if (have < hl + 8)
            return -1;
        if (d[6] != IPPROTO_UDP) // fragment and every other extension header
            return -1;
        ip_total = 40u + get16(d + 4);
        break;
    default:
        return -1;
    }
    // What the headers claim must be there: padding behind it is cut off.
    if (ip_total < hl + 8 || ip_total > packet->length)
        return -1;
    const uint8_t *udp = d + hl;
    uint32_t udp_len = get16(udp + 4);
    // The UDP length has to cover its own header and stay inside the IP payload: with a total of
    // 128 and a 20-byte header it may be 8 to 108. Exactly 8 is accepted and leaves an empty
    // payload.
    if (udp_len < 8 || udp_len > ip_total - hl || udp_len - 8 > COVRAD_LINK_MAX_PAYLOAD)
        return -1;
    uint16_t sport, dport;
    memcpy(&sport, udp, 2);
    memcpy(&dport, udp + 2, 2);
    if (sport == 0 || (port && dport != port))
        return -1;

    memset(source, 0, sizeof(*source));
    if (hl == 40) {
        source->sin6_family = AF_INET6;
        source->sin6_port = sport;
        memcpy(&source->sin6_addr, d + 8, 16);
    } else {
        auto s4 = reinterpret_cast<struct sockaddr_in *>(source);
        s4->sin_family = AF_INET;
        s4->sin_port = sport;
        memcpy(&s4->sin_addr, d + 12, 4);
    }
    // Pulled before cutting, because the length given to packet_cut counts from the start of the
    // payload.
    packet_pull(packet, hl + 8);
    packet_cut(packet, udp_len - 8);
    return 0;
}

namespace
{

struct covrad_ctl *ctl_of(void *user)
{
    return static_cast<struct covrad_ctl *>(user);
}

void dtls_timer_start(void *user, struct timer *timer, uint32_t ms, timer_cb cb)
{
    struct covrad_ctl *ctl = ctl_of(user);
    // Cancelled first so that starting a running timer rearms it rather than queueing it twice.
    schedule_cancel_timer(ctl->sched, timer);
    schedule_add_timer(ctl->sched, timer, ms, cb);
}

void dtls_timer_stop(void *user, struct timer *timer)
{
    schedule_cancel_timer(ctl_of(user)->sched, timer);
}

// The session is opened and the control entry updated before the entry is looked up for the event.
// Without a current control the event is skipped, but the device still registers.
void dtls_connect_cb(void *user, struct dtls_sock *sock)
{
    struct covrad_ctl *ctl = ctl_of(user);
    const struct dtls_fingerprint *fp = dtls_sock_fingerprint(sock);
    static const uint8_t none[32] = {};
    covra_open(&ctl->session, fp ? fp->digest : none);
    covrad_ctl_update_control(ctl);
    struct covrad_control *control = covrad_ctl_current_control(ctl);
    if (control) {
        // Without a pinned key any server key is taken: tell the operator
        // which one, so that it can be pinned.
        if (fp && control->mib.covraControlKeyLength == 0) {
            // With no separators the digest takes 64 digits and a terminator, which fits in these
            // 96 bytes.
            char text[3 * 32];
            bin2hex(fp->digest, 32, BIN2HEX_NOSEP, text, sizeof(text));
            LOG(LOG_MOD_COVRAD, LOG_WARNING,
                "Controller %s is not authenticated: its key is not pinned (fingerprint %s)",
                control->mib.covraControlName, text);
        }
        covrad_ctl_notify_control(ctl, control, COVRAD_EVENT_NEW_CONTROL);
    }
    covrad_ctl_register_device(ctl);
}

void dtls_recv_cb(void *user, struct dtls_sock *sock, struct packet *packet)
{
    struct covrad_ctl *ctl = ctl_of(user);
    ASSERT(sock == ctl->dtls_sock);
    covra_receive(&ctl->session, packet);
}

void dtls_send_cb(void *user, struct packet *packet, const struct sockaddr *peer)
{
    struct covrad_ctl *ctl = ctl_of(user);
    const struct sockaddr *local = nullptr;
    if (peer->sa_family == AF_INET && ctl->sock4.sin_family == AF_INET)
        local = reinterpret_cast<const struct sockaddr *>(&ctl->sock4);
    else if (peer->sa_family == AF_INET6 && ctl->sock6.sin6_family == AF_INET6)
        local = reinterpret_cast<const struct sockaddr *>(&ctl->sock6);
    // What cannot go out now is left to the retransmissions of DTLS and of
    // the protocol.
    if (!local || !ctl->vantrel)
        return;
    // Controller signalling travels as expedited forwarding unless the
    // packet already has a class.
    if (!packet->dscp)
        packet->dscp = COVRAD_LINK_DSCP;
    // The DSCP must be settled by now, since framing copies it into the IP header.
    if (covrad_frame_udp(packet, local, peer) < 0)
        return;
    vtrc_transmit(ctl->vantrel, ctl->port.covraPortIfIndex, VTRD_ENCAP_IP, packet);
}

void dtls_close_cb(void *user, struct dtls_sock *, int)
{
    struct covrad_ctl *ctl = ctl_of(user);
    // Looked up before the update, so the delete event names the control that was current during
    // the connection.
    if (struct covrad_control *control = covrad_ctl_current_control(ctl)) {
        covrad_ctl_update_control(ctl);
        covrad_ctl_notify_control(ctl, control, COVRAD_EVENT_DELETE_CONTROL);
    }
    // Cleared before covra_close: if closing makes the session transmit, covra_transmit finds no
    // socket and sends nothing.
    ctl->dtls_sock = nullptr;
    covra_close(&ctl->session);
    // Also when no request was outstanding to fail: the radios and services
    // register again on the next connection.
    covrad_ctl_suspend(ctl);
    schedule_stop(ctl->sched);
}

void dtls_alert_cb(void *, struct dtls_sock *, int) {}

// The protocol callbacks get no user pointer. This steps back from the endpoint to the covrad_ctl
// around it, so it holds only for an endpoint embedded there.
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

void covra_transmit(struct covra_session *session, struct packet *packet)
{
    struct covrad_ctl *ctl = ctl_of_endpoint(session->endpoint);
    if (ctl->dtls_sock)
        dtls_send(ctl->dtls_sock, packet);
}

void drop(uint32_t device, uint8_t encap, const struct packet *packet)
{
    LOG(LOG_MOD_COVRAD, LOG_DEBUG1, "Dropping packet %u bytes from dev%u encap %s",
        unsigned(packet->length), device, vantreld_encap_name(encap));
}

// Radiotap frames go to the radio with that interface index. IP is taken only from the WAN port
// while a DTLS socket exists, and must come from the session's remote address and port.
void divert_cb(void *user, uint32_t device, uint8_t encap, struct packet *packet)
{
    struct covrad_ctl *ctl = ctl_of(user);
    if (encap == VTRD_ENCAP_RADIOTAP) {
        struct covrad_radio *radio = covrad_ctl_find_radio_by_ifindex(ctl, device);
        if (!radio)
            return drop(device, encap, packet);
        covrad_radio_input_radiotap(radio, packet);
        return;
    }
    // The empty-fragment test must come before the version is read from the first data byte.
    if (encap != VTRD_ENCAP_IP || device != ctl->port.covraPortIfIndex || !ctl->dtls_sock ||
        packet->_fragsize == 0)
        return drop(device, encap, packet);
    // Kept for the log lines below, because a successful strip shortens the packet.
    size_t length = packet->length;
    uint8_t version = packet->data[0] >> 4;
    uint16_t port = version == 4 ? ctl->sock4.sin_port : version == 6 ? ctl->sock6.sin6_port : 0;
    struct sockaddr_in6 source;
    if (covrad_strip_udp(packet, port, &source) < 0) {
        LOG(LOG_MOD_COVRAD, LOG_DEBUG1, "Dropping packet %u bytes from dev%u encap %s",
            unsigned(length), device, vantreld_encap_name(encap));
        return;
    }
    auto src = reinterpret_cast<const struct sockaddr *>(&source);
    auto remote = reinterpret_cast<const struct sockaddr *>(&ctl->session.mib.covraRemoteInet);
    // The port is compared separately from sockaddr_compare. It sits at the same offset in
    // sockaddr_in and sockaddr_in6, so the sin6 field serves both families.
    if (sockaddr_compare(src, remote) != 0 ||
        source.sin6_port != ctl->session.mib.covraRemoteInet.sin6_port) {
        LOG(LOG_MOD_COVRAD, LOG_DEBUG1, "Dropping packet %u bytes from dev%u encap %s",
            unsigned(length), device, vantreld_encap_name(encap));
        return;
    }
    dtls_recv(ctl->dtls, src, packet);
}

} // namespace

// ctl_of casts the user pointer of these callbacks unchecked, so the table must be registered with
// a covrad_ctl as its user.
const struct dtls_ops covrad_ctl_dtls_ops = {
    .on_accept = nullptr,
    .on_connect = dtls_connect_cb,
    .on_data = dtls_recv_cb,
    .send = dtls_send_cb,
    .on_close = dtls_close_cb,
    .on_alert = dtls_alert_cb,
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

// An empty notification slot: the client drops those notifications.
const struct vtrc_ops covrad_ctl_vtrc_ops = {
    .divert = divert_cb,
    .input = nullptr,
    .output = covrad_ctl_flow_output_cb,
    .drop = covrad_ctl_flow_output_cb,
    .delete_device = nullptr,
    .delete_node = nullptr,
    .delete_flow = nullptr,
    .new_flow = nullptr,
    .channel_switch = covrad_ctl_channel_switch_cb,
    .associated = covrad_ctl_associated_cb,
    .disassociated = covrad_ctl_disassociated_cb,
    .mic_failure = covrad_ctl_mic_failure_cb,
    .quota_reached = nullptr,
};
