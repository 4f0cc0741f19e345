// 802.11 header helpers, channel and band arithmetic, frame builders and the
// RRB encapsulation.
#include "lib80211/dot11_util.h"

#include <cstdio>
#include <cstring>

#include "lib80211/dot11_ie.h"
#include "libcommon/bytes.h"
#include "libcommon/log.h"
#include "libcommon/packet.h"

namespace
{

// Fixed-field bytes behind the header, by management subtype.
constexpr uint8_t mgmt_fixed_len[16] = {4, 6, 10, 6, 0, 12, 0, 0, 12, 0, 2, 6, 2, 1, 0, 0};

// Indexed directly by ieee80211_band_name, so the order of the entries is part of their meaning.
constexpr const char *band_names[] = {"TV white spaces", "sub 1 GHz", "2.4 GHz",
                                      "3.6 GHz",         "5 GHz",     "60 GHz"};

inline uint16_t fc_of(const uint8_t *frame)
{
    return load_le16(frame);
}

} // namespace

// Header length from the frame control field alone. The data additions stack up: a four-address
// QoS frame with HT Control has 24 + 6 + 2 + 4 = 36 bytes.
unsigned ieee80211_hdrlen(uint16_t fc)
{
    switch (fc & IEEE80211_FCTL_TYPE) {
    case IEEE80211_FTYPE_CTL: {
        unsigned st = ieee80211_fc_subtype(fc);
        // CTS and ACK carry only a receiver address. The other control frames are counted with two
        // addresses, 16 bytes.
        return st == 12 || st == 13 ? 10 : 16;
    }
    case IEEE80211_FTYPE_DATA: {
        unsigned len = 24;
        if ((fc & (IEEE80211_FCTL_TODS | IEEE80211_FCTL_FROMDS)) ==
            (IEEE80211_FCTL_TODS | IEEE80211_FCTL_FROMDS))
            len += 6;
        if (fc & IEEE80211_STYPE_QOS_DATA) {
            len += 2;
            // The Order bit announces an HT Control field only in QoS frames, so on plain data it
            // adds nothing.
            if (fc & IEEE80211_FCTL_ORDER)
                len += 4;
        }
        return len;
    }
    default:
        return 24;
    }
}

// The result includes the 24-byte header: 36 for a beacon, 30 for authentication, 25 for an action
// frame, of which only the category is counted. Frames of other types give 0.
unsigned ieee80211_mgmt_fixed_len(uint16_t fc)
{
    if ((fc & IEEE80211_FCTL_TYPE) != IEEE80211_FTYPE_MGMT)
        return 0;
    return 24 + mgmt_fixed_len[ieee80211_fc_subtype(fc)];
}

uint8_t ieee80211_reverse_hdr(struct ieee80211_hdr *hdr)
{
    uint8_t tmp[6];
    memcpy(tmp, hdr->addr1, 6);
    memcpy(hdr->addr1, hdr->addr2, 6);
    memcpy(hdr->addr2, tmp, 6);
    // Flips both DS bits, which turns ToDS into FromDS and back. This suits frames with exactly
    // one of them set, since a frame with neither would come out with both. Address 3 stays as it
    // is.
    hdr->frame_control ^= IEEE80211_FCTL_TODS | IEEE80211_FCTL_FROMDS;
    return (uint8_t)(hdr->frame_control >> 8);
}

// Class 1 frames may pass in any state, class 2 needs authentication and class 3 association. 0
// stands for a frame that is too short or of a subtype with no class here.
int ieee80211_frame_class(const uint8_t *frame, size_t len)
{
    if (len < 2)
        return 0;
    uint16_t fc = fc_of(frame);
    unsigned st = ieee80211_fc_subtype(fc);
    switch (fc & IEEE80211_FCTL_TYPE) {
    case IEEE80211_FTYPE_MGMT:
        // The association and reassociation exchanges and disassociation are class 2. Beacons,
        // probes, authentication and deauthentication reach the default, as they must work before
        // any state exists.
        switch (st) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 10:
            return 2;
        case 6:
        case 7:
        case 15:
            return 0;
        case 13:
        case 14:
            // The category is the first byte behind the header, so a frame of 24 bytes cannot be
            // classified.
            if (len < 25)
                return 0;
            return frame[24] == WLAN_CATEGORY_PUBLIC || frame[24] == WLAN_CATEGORY_SELF_PROTECTED
                       ? 1
                       : 3;
        default:
            return 1;
        }
    case IEEE80211_FTYPE_CTL:
        switch (st) {
        case 1:
        case 11:
        case 12:
        case 13:
        case 14:
            return 1;
        case 0:
        case 2:
        case 3:
        case 7:
        case 15:
            return 0;
        case 6:
            // Control frame extension: bits 8 to 11, flags in other frames, hold a further subtype
            // here.
            switch ((fc >> 8) & 15) {
            case 2:
            case 3:
            case 6:
                return 3;
            case 4:
            case 5:
            case 7:
            case 8:
            case 9:
            case 10:
                return 1;
            default:
                return 0;
            }
        default:
            // Subtypes 4, 5, 8, 9 and 10 end up here, among them the block ack frames and PS-Poll.
            return 3;
        }
    case IEEE80211_FTYPE_DATA:
        return 3;
    default:
        return 0;
    }
}

// Returns MHz, or 0 for a channel outside the 2.4 and 5 GHz plans. Channel 6 gives 2437 and
// channel 36 gives 5180.
int ieee80211_chan_to_freq(int channel)
{
    if (channel >= 1 && channel <= 13)
        return 2407 + 5 * channel;
    // Channel 14 lies off the 5 MHz grid, where the formula would give 2477.
    if (channel == 14)
        return 2484;
    if (channel >= 32 && channel <= 173)
        return 5000 + 5 * channel;
    return 0;
}

// Frequencies off the grid round down: 2414 gives channel 1. The 5 GHz range is wider than the one
// ieee80211_chan_to_freq takes, so a channel found here may not convert back.
int ieee80211_freq_to_chan(int freq)
{
    if (freq >= 2412 && freq <= 2472)
        return (freq - 2407) / 5;
    if (freq == 2484)
        return 14;
    if (freq >= 5000 && freq <= 5999)
        return (freq - 5000) / 5;
    return 0;
}

int ieee80211_freq_to_band(int freq)
{
    if (freq >= 701 && freq <= 999)
        return DOT11_BAND_S1G;
    if (freq >= 2401 && freq <= 2499)
        return DOT11_BAND_2GHZ;
    if (freq >= 3601 && freq <= 3699)
        return DOT11_BAND_3GHZ;
    if (freq >= 4901 && freq <= 5999)
        return DOT11_BAND_5GHZ;
    if (freq >= 58001 && freq <= 69999)
        return DOT11_BAND_60GHZ;
    // Whatever fits no range lands here, 0 included, so a caller must rule out an unknown
    // frequency first, as dot11_triplet_band does.
    return DOT11_BAND_TVWS;
}

const char *ieee80211_band_name(unsigned band)
{
    if (band < sizeof band_names / sizeof band_names[0])
        return band_names[band];
    // Shared by all calls on one thread: the next unknown band overwrites the text. Twelve bytes
    // hold the ten digits of a 32-bit value and the terminator.
    static thread_local char text[12];
    snprintf(text, sizeof text, "%u", band);
    return text;
}

// Each stream has a two-bit field where 0 to 2 name a growing MCS range and 3 means unsupported. A
// plain minimum would let the other side win over 3, hence the separate test. 0xfffa with 0xfffd
// gives 0xfffd: stream 1 drops from 2 to 1 and stream 2 becomes unsupported.
uint16_t ieee80211_mcs_map_intersect(uint16_t a, uint16_t b)
{
    uint16_t out = 0;
    for (unsigned shift = 0; shift < 16; shift += 2) {
        unsigned x = (a >> shift) & 3, y = (b >> shift) & 3;
        unsigned v = x == 3 || y == 3 ? 3 : (x < y ? x : y);
        out |= (uint16_t)(v << shift);
    }
    return out;
}

// `to_ap` only swaps receiver and transmitter, while Address 3 is the BSSID both ways. Duration
// and sequence control are left at 0.
void dot11_make_mgmt_hdr(struct ieee80211_hdr *hdr, const uint8_t *bssid, const uint8_t *peer,
                         unsigned subtype, bool to_ap)
{
    hdr->frame_control = (uint16_t)(IEEE80211_FTYPE_MGMT | (subtype & 15) << 4);
    hdr->duration_id = 0;
    memcpy(hdr->addr1, to_ap ? bssid : peer, 6);
    memcpy(hdr->addr2, to_ap ? peer : bssid, 6);
    memcpy(hdr->addr3, bssid, 6);
    hdr->seq_ctrl = 0;
}

// ---- frame builders ----

namespace
{

constexpr uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// Writes a frame of `fixed` bytes (header and fixed fields, made by `fill`)
// and the elements behind it at the packet's tail.  The result counts only the
// bytes written here, so that a packet that already held data cannot turn a
// frame that did not fit into a non-negative result.
template <typename Fill>
int build(struct packet *packet, size_t fixed, const uint8_t *const *ies, size_t count, Fill fill)
{
    // The first call has no buffer and only measures the elements.
    size_t total = fixed + (size_t)dot11_ie_concat(nullptr, 0, ies, count);
    struct packet *last = packet_last(packet);
    size_t room = last->_tailroom;
    // Without room for the fixed part nothing is written, and the result is the whole size as a
    // negative number.
    if (room < fixed || packet->length + fixed > PACKET_MAX_LENGTH)
        return -(int)total;
    size_t n = total < room ? total : room;
    // The test above has ensured that the fixed part stays within the limit, so `n` cannot drop
    // below `fixed` and the subtraction in the copy below cannot wrap.
    if (packet->length + n > PACKET_MAX_LENGTH)
        n = PACKET_MAX_LENGTH - packet->length;
    uint8_t *frame = packet_append(packet, n);
    ASSERT(frame != nullptr);
    // Fields that `fill` does not set, such as the beacon timestamp, go out as zero.
    memset(frame, 0, fixed);
    fill(frame);
    dot11_ie_concat(frame + fixed, n - fixed, ies, count);
    packet_set_vlan(packet, packet_vlan_id(packet), 7);
    // Zero when all of it fitted, otherwise minus the number of missing bytes: with 60 bytes of
    // room for a frame of 100 the result is -40, and the elements are cut off.
    return (int)n - (int)total;
}

inline struct ieee80211_mgmt *mgmt_of(uint8_t *frame)
{
    return reinterpret_cast<struct ieee80211_mgmt *>(frame);
}

} // namespace

int dot11_make_beacon(struct packet *packet, const uint8_t *bssid, uint16_t beacon_int,
                      uint16_t capab, const uint8_t *const *ies, size_t count)
{
    // 36 is the 24-byte header, the 8-byte timestamp, and 2 bytes each for interval and
    // capabilities.
    return build(packet, 36, ies, count, [&](uint8_t *f) {
        auto *h = reinterpret_cast<struct ieee80211_hdr *>(f);
        dot11_make_mgmt_hdr(h, bssid, broadcast, 8, false);
        mgmt_of(f)->u.beacon.beacon_int = beacon_int;
        mgmt_of(f)->u.beacon.capab_info = capab;
    });
}

int dot11_make_probe_resp(struct packet *packet, const uint8_t *bssid, const uint8_t *sta,
                          uint16_t beacon_int, uint16_t capab, const uint8_t *const *ies,
                          size_t count)
{
    return build(packet, 36, ies, count, [&](uint8_t *f) {
        dot11_make_mgmt_hdr(reinterpret_cast<struct ieee80211_hdr *>(f), bssid, sta, 5, false);
        mgmt_of(f)->u.probe_resp.beacon_int = beacon_int;
        mgmt_of(f)->u.probe_resp.capab_info = capab;
    });
}

int dot11_make_auth(struct packet *packet, const uint8_t *bssid, const uint8_t *peer, bool to_ap,
                    uint16_t alg, uint16_t transaction, uint16_t status, const uint8_t *const *ies,
                    size_t count)
{
    return build(packet, 30, ies, count, [&](uint8_t *f) {
        dot11_make_mgmt_hdr(reinterpret_cast<struct ieee80211_hdr *>(f), bssid, peer, 11, to_ap);
        mgmt_of(f)->u.auth.auth_alg = alg;
        mgmt_of(f)->u.auth.auth_transaction = transaction;
        mgmt_of(f)->u.auth.status_code = status;
    });
}

// `subtype` tells association (1) from reassociation (3) responses. The association ID is not set
// here and stays 0 from the clearing in build.
int dot11_make_assoc_resp(struct packet *packet, const uint8_t *bssid, const uint8_t *sta,
                          unsigned subtype, uint16_t capab, uint16_t status,
                          const uint8_t *const *ies, size_t count)
{
    return build(packet, 30, ies, count, [&](uint8_t *f) {
        dot11_make_mgmt_hdr(reinterpret_cast<struct ieee80211_hdr *>(f), bssid, sta, subtype,
                            false);
        mgmt_of(f)->u.assoc_resp.capab_info = capab;
        mgmt_of(f)->u.assoc_resp.status_code = status;
    });
}

int dot11_make_disassoc(struct packet *packet, const uint8_t *bssid, const uint8_t *peer,
                        bool to_ap, uint16_t reason)
{
    // Header and reason code make 26 bytes. There are no elements, so the frame is written whole
    // or not at all.
    return build(packet, 26, nullptr, 0, [&](uint8_t *f) {
        dot11_make_mgmt_hdr(reinterpret_cast<struct ieee80211_hdr *>(f), bssid, peer, 10, to_ap);
        mgmt_of(f)->u.disassoc.reason_code = reason;
    });
}

int dot11_make_deauth(struct packet *packet, const uint8_t *bssid, const uint8_t *peer, bool to_ap,
                      uint16_t reason)
{
    return build(packet, 26, nullptr, 0, [&](uint8_t *f) {
        dot11_make_mgmt_hdr(reinterpret_cast<struct ieee80211_hdr *>(f), bssid, peer, 12, to_ap);
        mgmt_of(f)->u.deauth.reason_code = reason;
    });
}

int dot11_make_action_ft_resp(struct packet *packet, const uint8_t *bssid, const uint8_t *sta,
                              const uint8_t *target_ap, uint16_t status, const uint8_t *const *ies,
                              size_t count)
{
    // The fixed part is 24 header bytes, category, action, two addresses and the status: 24 + 1 +
    // 1 + 6 + 6 + 2 = 40.
    return build(packet, 40, ies, count, [&](uint8_t *f) {
        dot11_make_mgmt_hdr(reinterpret_cast<struct ieee80211_hdr *>(f), bssid, sta, 13, false);
        auto &ft = mgmt_of(f)->u.ft;
        ft.category = WLAN_CATEGORY_FT;
        ft.action = WLAN_ACTION_FT_RESPONSE;
        memcpy(ft.sta_addr, sta, 6);
        memcpy(ft.target_ap_addr, target_ap, 6);
        ft.status_code = status;
    });
}

int dot11_make_nullfunc(struct packet *packet, const uint8_t *bssid, const uint8_t *sta, bool to_ap,
                        uint16_t seq)
{
    return build(packet, 24, nullptr, 0, [&](uint8_t *f) {
        auto *h = reinterpret_cast<struct ieee80211_hdr *>(f);
        h->frame_control = (uint16_t)(IEEE80211_FTYPE_DATA | IEEE80211_STYPE_NULLFUNC |
                                      (to_ap ? IEEE80211_FCTL_TODS : IEEE80211_FCTL_FROMDS));
        memcpy(h->addr1, to_ap ? bssid : sta, 6);
        memcpy(h->addr2, to_ap ? sta : bssid, 6);
        memcpy(h->addr3, bssid, 6);
        // The low four bits are the fragment number, so sequence number 5 is stored as 0x50.
        h->seq_ctrl = (uint16_t)(seq << 4);
    });
}

// Orders frames by length, frame control, addresses and then the rest. Retry bit, duration and
// sequence control are left out, so copies of a frame that differ only in these compare equal.
// Both frames must hold a full 24-byte header.
int dot11_frame_compare(const struct packet *a, const struct packet *b)
{
    if (a->length != b->length)
        return a->length < b->length ? -1 : 1;
    uint8_t ha[24], hb[24];
    packet_read(a, 0, sizeof ha, ha);
    packet_read(b, 0, sizeof hb, hb);
    uint16_t fa = load_le16(ha) & ~IEEE80211_FCTL_RETRY;
    uint16_t fb = load_le16(hb) & ~IEEE80211_FCTL_RETRY;
    if (fa != fb)
        return fa < fb ? -1 : 1;
    // The 18 bytes from offset 4 are Addresses 1 to 3. Starting there passes over the duration,
    // and stopping there the sequence control.
    if (int r = memcmp(ha + 4, hb + 4, 18))
        return r;
    uint8_t ca[256], cb[256];
    // Reading through a buffer makes the result independent of how each packet is split into
    // fragments. The lengths are equal by now, so `n` bytes exist in both.
    for (size_t off = 24; off < a->length; off += sizeof ca) {
        size_t n = packet_read(a, off, sizeof ca, ca);
        packet_read(b, off, n, cb);
        if (int r = memcmp(ca, cb, n))
            return r;
    }
    return 0;
}

// ---- remote request broker ----

namespace
{

constexpr size_t rrb_eth_hlen = 14;
constexpr size_t FT_REQ_MIN = 14;  // category, action, STA, target AP
constexpr size_t FT_RESP_MIN = 16; // and the status

} // namespace

// Replaces the 802.11 header of an FT action frame with an Ethernet and an RRB header. Requests
// and confirms travel from the current AP to the target AP as type 0, responses and acks go back
// as type 1.
int dot11_encap_rrb(struct packet *packet)
{
    size_t len = packet->length;
    uint8_t *f = packet->data;
    uint8_t dst[6], src[6], ap[6];
    int type = -1;
    // The first test guarantees 25 bytes, enough to read the category at offset 24. The last one
    // then covers both addresses in the first fragment.
    if (packet->_fragsize >= ieee80211_mgmt_fixed_len(IEEE80211_STYPE_ACTION) &&
        (load_le16(f) & (IEEE80211_FCTL_TYPE | IEEE80211_FCTL_STYPE)) ==
            (IEEE80211_FTYPE_MGMT | IEEE80211_STYPE_ACTION) &&
        f[24] == WLAN_CATEGORY_FT && packet->_fragsize >= 24 + FT_REQ_MIN) {
        const struct ieee80211_mgmt *m = mgmt_of(f);
        size_t body = len - 24;
        unsigned action = m->u.ft.action;
        if ((action == WLAN_ACTION_FT_REQUEST || action == WLAN_ACTION_FT_CONFIRM) &&
            body >= FT_REQ_MIN) {
            type = 0;
            memcpy(dst, m->u.ft.target_ap_addr, 6);
            memcpy(src, m->bssid, 6);
        } else if ((action == WLAN_ACTION_FT_RESPONSE || action == WLAN_ACTION_FT_ACK) &&
                   body >= FT_RESP_MIN) {
            type = 1;
            memcpy(dst, m->bssid, 6);
            memcpy(src, m->u.ft.target_ap_addr, 6);
        }
        memcpy(ap, m->bssid, 6);
    }
    if (type < 0) {
        LOG(LOG_MOD_DOT11, LOG_DEBUG1, "Failed to encapsulate RRB frame");
        return -1;
    }
    size_t body = len - 24;
    // The new headers are written over the space of the old one, which is why the addresses were
    // copied out beforehand.
    packet_pull(packet, 24);
    uint8_t *h = packet_prepend(packet, DOT11_RRB_HDRLEN + rrb_eth_hlen);
    ASSERT(h != nullptr);
    memcpy(h, dst, 6);
    memcpy(h + 6, src, 6);
    h[12] = ETH_P_RRB >> 8;
    h[13] = ETH_P_RRB & 0xff;
    h[14] = (uint8_t)type;
    // The length is little-endian, unlike the Ethernet type just before it, and counts the action
    // body without any header.
    store_le16(h + 15, (uint16_t)body);
    memcpy(h + 17, ap, 6);
    return 0;
}

// Inverse of dot11_encap_rrb: rebuilds the 802.11 header from the AP address in the RRB header and
// the station address in the body.
int dot11_decap_rrb(struct packet *packet)
{
    const uint8_t *h = packet->data;
    constexpr size_t hlen = rrb_eth_hlen + DOT11_RRB_HDRLEN;
    // The 8 bytes behind the headers are category, action and station address, all read in place
    // below.
    bool ok =
        packet->_fragsize >= hlen + 8 && h[12] == (ETH_P_RRB >> 8) && h[13] == (ETH_P_RRB & 0xff);
    // A frame that failed the first test must not have its length field read.
    size_t n = ok ? load_le16(h + 15) : 0;
    if (ok) {
        // The 802.11 header takes one byte more than the two it replaces.
        ok = packet->length >= hlen + n && packet_headroom(packet) + hlen >= 24 &&
             ((h[14] == 0 && n > FT_REQ_MIN - 1) || (h[14] == 1 && n > FT_RESP_MIN - 1));
    }
    if (!ok) {
        LOG(LOG_MOD_DOT11, LOG_DEBUG1, "Failed to decapsulate RRB frame");
        return -1;
    }
    // Type, AP and station are saved before the pull, since the rebuilt header overwrites the
    // place they are read from.
    bool request = h[14] == 0;
    uint8_t ap[6], sta[6];
    memcpy(ap, h + 17, 6);
    memcpy(sta, h + hlen + 2, 6);
    packet_pull(packet, hlen);
    // Drops what lies behind the stated length, such as the padding of a short Ethernet frame.
    packet_cut(packet, n);
    auto *hdr = reinterpret_cast<struct ieee80211_hdr *>(packet_prepend(packet, 24));
    ASSERT(hdr != nullptr);
    // A request is restored as sent by the station to the AP, a response as sent by the AP to the
    // station.
    dot11_make_mgmt_hdr(hdr, ap, sta, 13, request);
    return 0;
}
