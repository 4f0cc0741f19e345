// The controller transport: DTLS datagrams framed in UDP and IPv4 or IPv6
// and sent by the data plane on the WAN port; datagrams the data plane
// diverts from the port checked, stripped and handed to the DTLS engine.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

struct packet;
struct covrad_ctl;

// TTL and hop limit of the datagrams to the controller.
constexpr uint8_t COVRAD_LINK_TTL = 64;
// The class of controller signalling: expedited forwarding.
constexpr uint8_t COVRAD_LINK_DSCP = 46;
// The largest UDP payload that IPv4 can carry.
constexpr uint32_t COVRAD_LINK_MAX_PAYLOAD = 65507;

// Wraps the datagram in `packet` in UDP and an IPv4 or IPv6 header from
// `local` to `peer` (both of one family), in the packet's headroom: the
// header checksum and the UDP checksum over the whole chain are computed,
// TTL 64, the type of service from the packet's DSCP, don't-fragment from
// its flags.  0, or -1 with errno (EAFNOSUPPORT: families differ or are not
// IP; ENOBUFS: too little headroom) and the packet unchanged.
int covrad_frame_udp(struct packet *packet, const struct sockaddr *local,
                     const struct sockaddr *peer);

// Checks a diverted IP datagram and strips its IP and UDP headers, leaving
// exactly the UDP payload: 0 with its source address and port in `source`
// (an IPv4 or IPv6 socket address), or -1 when it is refused (a fragment,
// an IPv6 extension header, not UDP, lengths that disagree with each other
// or with the bytes received, a payload above 65,507 bytes, or a
// destination port other than `port` when that is not 0, network order).
// A refused packet is unchanged.
int covrad_strip_udp(struct packet *packet, uint16_t port, struct sockaddr_in6 *source);

