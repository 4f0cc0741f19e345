// The XDP fast path: 802.11-over-UDP tunnel <-> radio monitor interface.
// Built twice (with and without 32-bit ALU instructions) and embedded into
// the daemon; map references are patched by name when loading.
#include <linux/bpf.h>
#include <linux/if_ether.h>
#include <linux/in.h>
#include <linux/ip.h>
#include <linux/ipv6.h>
#include <linux/udp.h>

#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>

// The layout of struct vtrd_xdp_flow (vantreld/vtrd_xdp.h).
struct xdp_flow {
    // Address written into the forwarded 802.11 frame: the receiver towards the radio, the
    // transmitter towards the tunnel. Its last two bytes also vary the IPv4 identification.
    __u8 mac[6];
    __u8 shost[6];
    __u8 dhost[6];
    __u8 options;
    __u8 reserved19;
    // EtherType in network byte order, as are the ports, so all three are compared and copied
    // without swapping. An entry of type 0 makes its frames be dropped.
    __u16 type;
    __u16 sport;
    __u16 dport;
    // Host byte order; limits the 802.11 frame without radiotap header and FCS, not the IP packet.
    __u16 mtu;
    // Index into xdp_device_map for the redirect.
    __u16 device;
    __u16 reserved30;
    // Addresses as they stand in the packet, matched on receipt and written on sending. IPv4 uses
    // only the first four bytes.
    __u8 saddr[16];
    __u8 daddr[16];
    __u32 packets;
    __u32 reserved68;
    __u64 input;
    __u64 output;
};
// 18 bytes of addresses, 14 of small fields, 32 of IP addresses and 24 of counters; the reserved
// fields fill the gaps, so the compiler adds no padding.
_Static_assert(sizeof(struct xdp_flow) == 88, "flow entry layout");

#define OPT_FRAGMENT 0x01
#define OPT_SEQUENCE 0x02

// Placeholders: the loader replaces each reference by the map's descriptor.
char xdp_device_map[4] SEC("maps");
char xdp_radio_to_udpip_map[4] SEC("maps");
char xdp_udpip_to_radio_map[4] SEC("maps");

char _license[] SEC("license") = "Proprietary";

// Covers exactly a 20-byte header. Summing a header with its checksum in place gives 0 if it is
// intact. The second fold is needed because the first can carry again: 0x1ffff becomes 0x10000,
// then 1.
static __always_inline __u16 ip_checksum(const __u16 *w)
{
    __u32 sum = 0;
#pragma unroll
    for (int i = 0; i < 10; i++)
        sum += w[i];
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    return (__u16)~sum;
}

// The bytes from `from` to `to` (packet pointers) as a plain number.  The
// subtraction stays 64-bit: left alone, clang folds a later truncation into
// 32-bit arithmetic on the pointers, which the verifier refuses.
static __always_inline __u32 span(const void *from, const void *to)
{
    __u64 n = (__u64)((const char *)to - (const char *)from);
    asm volatile("" : "+r"(n));
    return (__u32)n;
}

static __always_inline int same(const __u8 *a, const __u8 *b, int n)
{
    int diff = 0;
#pragma unroll
    // The fixed bound lets the loop unroll, and the test on i keeps an IPv4 comparison from
    // reading past its four bytes.
    for (int i = 0; i < 16; i++)
        if (i < n)
            diff |= a[i] ^ b[i];
    return diff == 0;
}

SEC("xdp_udpip_to_radio")
int udpip_to_radio(struct xdp_md *ctx)
{
    void *data = (void *)(long)ctx->data;
    void *end = (void *)(long)ctx->data_end;
    struct ethhdr *eth = data;
    // Anything that is not a tunnelled frame of an entry belongs to the stack.
    if ((void *)(eth + 1) > end)
        return XDP_PASS;
    __u16 proto = eth->h_proto;
    struct udphdr *udp;
    const __u8 *saddr, *daddr;
    int alen;
    if (proto == bpf_htons(ETH_P_IP)) {
        struct iphdr *ip = (void *)(eth + 1);
        if ((void *)(ip + 1) > end || ip->version != 4 || ip->ihl < 5)
            return XDP_PASS;
        // 0x3fff covers the more-fragments bit and the offset, so every fragment goes to the
        // stack; the don't-fragment bit is ignored.
        if (ip->protocol != IPPROTO_UDP || (ip->frag_off & bpf_htons(0x3fff)))
            return XDP_PASS;
        // The length must match exactly, so a short packet padded by Ethernet also goes to the
        // stack.
        if (bpf_ntohs(ip->tot_len) != span(ip, end))
            return XDP_PASS;
        if (ip->ihl == 5 && ip_checksum((const __u16 *)ip) != 0)
            return XDP_DROP;
        udp = (void *)ip + ip->ihl * 4;
        saddr = (const __u8 *)&ip->saddr;
        daddr = (const __u8 *)&ip->daddr;
        alen = 4;
    } else if (proto == bpf_htons(ETH_P_IPV6)) {
        struct ipv6hdr *ip6 = (void *)(eth + 1);
        if ((void *)(ip6 + 1) > end || ip6->version != 6 || ip6->nexthdr != IPPROTO_UDP)
            return XDP_PASS;
        if (bpf_ntohs(ip6->payload_len) != span(ip6 + 1, end))
            return XDP_PASS;
        udp = (void *)(ip6 + 1);
        saddr = (const __u8 *)&ip6->saddr;
        daddr = (const __u8 *)&ip6->daddr;
        alen = 16;
    } else {
        return XDP_PASS;
    }
    if ((void *)(udp + 1) > end || bpf_ntohs(udp->len) != span(udp, end))
        return XDP_PASS;
    __u8 *wh = (void *)(udp + 1);
    if ((void *)(wh + 24) > end)
        return XDP_PASS;
    // Data frames of version 0 from the distribution system, not null functions.
    if ((wh[0] & 0x0f) != 0x08 || ((wh[0] >> 4) & 7) == 4 || (wh[1] & 3) != 2)
        return XDP_PASS;
    // Addresses 1 and 2 of the frame, receiver then transmitter. The lookup must come before
    // address 1 is overwritten below.
    __u8 key[12];
    __builtin_memcpy(key, wh + 4, 12);
    struct xdp_flow *f = bpf_map_lookup_elem(&xdp_udpip_to_radio_map, key);
    if (!f)
        return XDP_PASS;
    if (f->type == 0)
        return XDP_DROP;
    if (f->type != proto || f->sport != udp->source || f->dport != udp->dest)
        return XDP_PASS;
    if (alen == 4) {
        if (!same(f->saddr, saddr, 4) || !same(f->daddr, daddr, 4))
            return XDP_PASS;
    } else {
        if (!same(f->saddr, saddr, 16) || !same(f->daddr, daddr, 16))
            return XDP_PASS;
    }
    __u16 txflags = 0x0010;
    // Clears the sequence number but keeps the fragment number in the low four bits, and drops the
    // TX flag that marks the number as preset.
    if (f->options & OPT_SEQUENCE) {
        wh[22] &= 0x0f;
        wh[23] = 0;
        txflags = 0;
    }
    __builtin_memcpy(wh + 4, f->mac, 6);
    // Taken now because moving the head invalidates the packet pointers.
    __u32 input = span(data, end) - ETH_HLEN;
    // Leaves 10 bytes before the 802.11 header for the radiotap header. Over plain IPv4 that
    // header starts at 14 + 20 + 8 = 42, so 32 bytes go.
    int strip = (int)span(data, wh) - 10;
    if (bpf_xdp_adjust_head(ctx, strip))
        return XDP_DROP;
    data = (void *)(long)ctx->data;
    end = (void *)(long)ctx->data_end;
    __u8 *rt = data;
    if ((void *)(rt + 10) > end)
        return XDP_DROP;
    // Radiotap is little-endian: version 0, length 10, and a present word with only bit 15 set,
    // for the TX flags that follow.
    rt[0] = 0;
    rt[2] = 10;
    rt[3] = 0;
    rt[4] = 0x00;
    rt[5] = 0x80;
    rt[6] = 0;
    rt[7] = 0;
    rt[8] = txflags & 0xff;
    rt[9] = txflags >> 8;
    // Atomic because several CPUs may forward for the same entry.
    __sync_fetch_and_add(&f->packets, 1);
    __sync_fetch_and_add(&f->input, input);
    __sync_fetch_and_add(&f->output, (__u64)span(data, end));
    return bpf_redirect_map(&xdp_device_map, f->device, 0);
}

static __always_inline __u32 le32(const __u8 *p)
{
    return p[0] | (__u32)p[1] << 8 | (__u32)p[2] << 16 | (__u32)p[3] << 24;
}

SEC("xdp_radio_to_udpip")
int radio_to_udpip(struct xdp_md *ctx)
{
    void *data = (void *)(long)ctx->data;
    void *end = (void *)(long)ctx->data_end;
    // Only clean data frames of stations are forwarded here; whatever else
    // arrives (malformed, bad FCS, our own transmissions, management and
    // control frames) is the radio device's to judge, count and log.
    __u8 *rt = data;
    if ((void *)(rt + 8) > end || rt[0] != 0)
        return XDP_PASS;
    __u32 rtlen = rt[2] | (__u32)rt[3] << 8;
    // The bound keeps the verifier's packet offsets in range.
    if (rtlen < 8 || rtlen > 4096)
        return XDP_PASS;
    __u8 *wh = data + rtlen;
    if ((void *)(wh + 24) > end)
        return XDP_PASS;
    __u8 fc0 = wh[0], fc1 = wh[1];
    if ((fc0 & 0x0f) != 0x08 || ((fc0 >> 4) & 7) == 4 || (fc1 & 3) != 1)
        return XDP_PASS;
    __u32 present = le32(rt + 4);
    // Bit 15 announces TX flags, which mark a frame sent from this side.
    if (present & 0x8000)
        return XDP_PASS;
    __u32 fcs = 0;
    if (present & 0x02) {
        __u32 off = 8, word = present;
#pragma unroll
        // Bit 31 of a present word means another follows. Up to seven extra words are skipped; a
        // longer chain goes to the stack.
        for (int i = 0; i < 8; i++) {
            if (!(word & 0x80000000u))
                break;
            if (i == 7)
                return XDP_PASS;
            if ((void *)(rt + off + 4) > end)
                return XDP_PASS;
            word = le32(rt + off);
            off += 4;
        }
        // The 8-byte timestamp comes before the flags and is aligned to 8: from offset 12 it
        // starts at 16, putting the flags at 24.
        if (present & 0x01)
            off = ((off + 7) & ~7u) + 8;
        if (off >= rtlen || (void *)(rt + off + 1) > end)
            return XDP_PASS;
        __u8 flags = rt[off];
        // 0x40 reports a bad FCS; 0x10 says the four FCS bytes are still at the end of the frame.
        if (flags & 0x40)
            return XDP_PASS;
        if (flags & 0x10)
            fcs = 4;
    }
    __u8 key[12];
    __builtin_memcpy(key, wh + 4, 12);
    struct xdp_flow *f = bpf_map_lookup_elem(&xdp_radio_to_udpip_map, key);
    if (!f)
        return XDP_PASS;
    __u32 iphl;
    if (f->type == bpf_htons(ETH_P_IP))
        iphl = 20;
    else if (f->type == bpf_htons(ETH_P_IPV6))
        iphl = 40;
    else
        return XDP_DROP;
    __u32 flen = span(wh, end) - fcs;
    __u32 slot = f->device;
    int fragment = 0;
    // An oversized frame goes to slot 0 with a fixed destination address and don't-fragment clear,
    // so it can still be split there.
    if (flen > f->mtu) {
        if (!(f->options & OPT_FRAGMENT))
            return XDP_PASS;
        slot = 0;
        fragment = 1;
    }
    __u8 prio = 0;
    // QoS data frames carry two more header bytes; the low three bits of the first are the
    // priority.
    if (fc0 & 0x80) {
        if ((void *)(wh + 26) > end)
            return XDP_PASS;
        prio = wh[24] & 7;
    }
    __builtin_memcpy(wh + 10, f->mac, 6);
    wh[2] = 0;
    wh[3] = 0;
    __u32 count = f->packets;
    // Swaps the radiotap header for 14 bytes of Ethernet, 8 of UDP and the IP header. A negative
    // result grows the packet: 18 bytes of radiotap over IPv4 give 18 - 22 - 20 = -24.
    int move = (int)rtlen - 22 - (int)iphl;
    if (bpf_xdp_adjust_head(ctx, move))
        return XDP_DROP;
    if (fcs && bpf_xdp_adjust_tail(ctx, -4))
        return XDP_DROP;
    data = (void *)(long)ctx->data;
    end = (void *)(long)ctx->data_end;
    struct ethhdr *eth = data;
    if ((void *)(eth + 1) > end)
        return XDP_DROP;
    if (fragment) {
        __u8 dst[6] = {0x02, 0, 0, 0, 0, 0};
        __builtin_memcpy(eth->h_dest, dst, 6);
    } else {
        __builtin_memcpy(eth->h_dest, f->dhost, 6);
    }
    __builtin_memcpy(eth->h_source, f->shost, 6);
    eth->h_proto = f->type;
    // Measured after both adjustments, so it is the final IP packet length without the FCS.
    __u32 iplen = span(data, end) - ETH_HLEN;
    struct udphdr *udp;
    if (iphl == 20) {
        struct iphdr *ip = (void *)(eth + 1);
        udp = (void *)(ip + 1);
        if ((void *)(udp + 1) > end)
            return XDP_DROP;
        ip->version = 4;
        ip->ihl = 5;
        ip->tos = prio << 5;
        ip->tot_len = bpf_htons(iplen);
        __u8 *id = (__u8 *)&ip->id;
        id[0] = f->mac[5] ^ (count & 0xff);
        id[1] = f->mac[4] ^ ((count >> 8) & 0xff);
        // The tunnel is fragmented before it leaves, never on the way.
        ip->frag_off = fragment ? 0 : bpf_htons(0x4000);
        ip->ttl = 64;
        ip->protocol = IPPROTO_UDP;
        // The field must be zero while the sum is taken.
        ip->check = 0;
        __builtin_memcpy(&ip->saddr, f->saddr, 4);
        __builtin_memcpy(&ip->daddr, f->daddr, 4);
        ip->check = ip_checksum((const __u16 *)ip);
    } else {
        struct ipv6hdr *ip6 = (void *)(eth + 1);
        udp = (void *)(ip6 + 1);
        if ((void *)(udp + 1) > end)
            return XDP_DROP;
        __u8 *w = (__u8 *)ip6;
        // The traffic class starts in the low half of the first byte, so priority 5 gives 0x6a,
        // the same class 0xa0 as the IPv4 branch sets.
        w[0] = 0x60 | (prio << 1);
        w[1] = 0;
        w[2] = 0;
        w[3] = 0;
        ip6->payload_len = bpf_htons(iplen - 40);
        ip6->nexthdr = IPPROTO_UDP;
        ip6->hop_limit = 64;
        __builtin_memcpy(&ip6->saddr, f->saddr, 16);
        __builtin_memcpy(&ip6->daddr, f->daddr, 16);
    }
    udp->source = f->sport;
    udp->dest = f->dport;
    udp->len = bpf_htons(iplen - iphl);
    udp->check = 0;
    __sync_fetch_and_add(&f->packets, 1);
    __sync_fetch_and_add(&f->input, (__u64)(rtlen + flen + ETH_HLEN));
    __sync_fetch_and_add(&f->output, (__u64)iplen);
    return bpf_redirect_map(&xdp_device_map, slot, 0);
}
