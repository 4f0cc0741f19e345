// HT and VHT Capabilities elements, written from and parsed into both the BSS
// record (the radio's own capabilities) and a station record.
//
// Each element is first unfolded into a record-neutral set of subfields; one
// list per record says where each subfield lives in the record's flag words,
// and serves both directions, so that a parser is the writer's inverse by
// construction.
#include <algorithm>
#include <cstring>
#include <type_traits>

#include "dot11_ie_priv.h"
#include "lib80211/dot11_ie.h"
#include "lib80211/dot11_mib.h"

using namespace dot11_ie_priv;

namespace
{

// The const is stripped because the load functions pass a const record. Without that, a const BSS
// record would compare unequal and select the station layout.
template <class R> constexpr bool is_lmac = std::is_same_v<std::remove_const_t<R>, dot11_lmac_mib>;

// ---- HT Capabilities ----

constexpr size_t HT_CAP_SIZE = 28;

// Flag subfields all share the type unsigned so that one kind of member pointer can name any of
// them in ht_bits. The rate and the MCS list have other types, so ht_load and ht_store copy them
// separately.
struct ht_caps {
    unsigned ldpc, forty, smps, greenfield, sgi20, sgi40, tx_stbc, rx_stbc, nss;
    unsigned delayed_ba, max_amsdu, dsss_cck40, lsig_txop;
    unsigned ampdu_factor, mpdu_spacing;
    unsigned tx_mcs_defined, tx_rx_not_equal, tx_max_nss, tx_unequal;
    unsigned pco, transition, mcs_feedback, htc, rd;
    uint16_t highest;
    uint8_t mcs[76];
};

// `f(word, shift, width, member)` for every HT subfield of the record.
template <class R, class F> void ht_bits(R &r, F f)
{
    using c = ht_caps;
    // The branch must be chosen at compile time, because each record has option words the other
    // lacks. Shifts differ between the lists, but a width must suit the values ht_decode produces.
    if constexpr (is_lmac<R>) {
        f(r.htVhtOptions, 6, 1, &c::ldpc);
        f(r.macOptions, 29, 1, &c::forty);
        f(r.bssOptions, 6, 2, &c::smps);
        f(r.htVhtOptions, 3, 1, &c::greenfield);
        f(r.htVhtOptions, 4, 1, &c::sgi20);
        f(r.htVhtOptions, 5, 1, &c::sgi40);
        f(r.htVhtOptions, 7, 1, &c::tx_stbc);
        f(r.htVhtOptions, 8, 1, &c::rx_stbc);
        // This field is shared with vht_bits. It is the one place where the HT and VHT lists
        // overlap in this record, so parsing either element can affect it.
        f(r.htVhtOptions, 0, 3, &c::nss);
        f(r.bssOptions, 8, 1, &c::delayed_ba);
        f(r.bssOptions, 9, 1, &c::max_amsdu);
        f(r.macOptions, 6, 1, &c::dsss_cck40);
        f(r.bssOptions, 11, 1, &c::lsig_txop);
        f(r.bssOptions, 12, 2, &c::ampdu_factor);
        f(r.macOptions, 0, 3, &c::mpdu_spacing);
        f(r.htVhtOptions, 10, 1, &c::tx_mcs_defined);
        f(r.htVhtOptions, 11, 1, &c::tx_rx_not_equal);
        f(r.htVhtOptions, 12, 2, &c::tx_max_nss);
        f(r.htVhtOptions, 14, 1, &c::tx_unequal);
        f(r.macOptions, 3, 1, &c::pco);
        f(r.macOptions, 4, 2, &c::transition);
        f(r.macOptions, 7, 2, &c::mcs_feedback);
        f(r.macOptions, 9, 1, &c::htc);
        f(r.macOptions, 10, 1, &c::rd);
    } else {
        f(r.htVhtOptions, 6, 1, &c::ldpc);
        f(r.htVhtOptions, 7, 1, &c::forty);
        f(r.staOptions, 19, 2, &c::smps);
        f(r.htVhtOptions, 8, 1, &c::greenfield);
        f(r.htVhtOptions, 9, 1, &c::sgi20);
        f(r.htVhtOptions, 10, 1, &c::sgi40);
        f(r.htVhtOptions, 11, 1, &c::tx_stbc);
        f(r.htVhtOptions, 12, 1, &c::rx_stbc);
        // As in the BSS record, the stream count is the only position shared with the VHT list.
        // Any new subfield needs bits that neither station list uses.
        f(r.htVhtOptions, 13, 3, &c::nss);
        f(r.htVhtOptions, 4, 1, &c::delayed_ba);
        f(r.staOptions, 21, 1, &c::max_amsdu);
        f(r.staOptions, 30, 1, &c::dsss_cck40);
        f(r.htVhtOptions, 5, 1, &c::lsig_txop);
        f(r.staOptions, 22, 2, &c::ampdu_factor);
        f(r.staOptions, 24, 3, &c::mpdu_spacing);
        f(r.htVhtOptions, 16, 1, &c::tx_mcs_defined);
        f(r.htVhtOptions, 17, 1, &c::tx_rx_not_equal);
        f(r.htVhtOptions, 18, 2, &c::tx_max_nss);
        f(r.htVhtOptions, 20, 1, &c::tx_unequal);
        f(r.staOptions, 27, 1, &c::pco);
        f(r.staOptions, 28, 2, &c::transition);
        f(r.htVhtOptions, 0, 2, &c::mcs_feedback);
        f(r.htVhtOptions, 2, 1, &c::htc);
        f(r.htVhtOptions, 3, 1, &c::rd);
    }
}

template <class R> ht_caps ht_load(const R &r)
{
    ht_caps c{};
    // The word arrives by value here because loading only reads. ht_store takes it by reference
    // through the same list, so its changes reach the record.
    ht_bits(r, [&](auto word, unsigned shift, unsigned width, unsigned ht_caps::*m) {
        c.*m = get_bits(word, shift, width);
    });
    c.highest = r.dot11HighestSupportedDataRate;
    memcpy(c.mcs, r.dot11HTOperationalMCSSet, sizeof c.mcs);
    return c;
}

template <class R> void ht_store(R &r, const ht_caps &c)
{
    ht_bits(r, [&](auto &word, unsigned shift, unsigned width, unsigned ht_caps::*m) {
        set_bits(word, shift, width, c.*m);
    });
    r.dot11HighestSupportedDataRate = c.highest;
    memcpy(r.dot11HTOperationalMCSSet, c.mcs, sizeof c.mcs);
}

void ht_encode(const ht_caps &c, uint8_t *e)
{
    memset(e, 0, HT_CAP_SIZE);
    e[0] = WLAN_EID_HT_CAP;
    e[1] = HT_CAP_SIZE - 2;
    // The power save mode is stored as the element's value plus 1, modulo 4. Record values 1, 2, 3
    // and 0 become 0, 1, 2 and 3. The unsigned subtraction wraps for 0, and the mask turns that
    // into 3. For receive STBC the element carries a stream count, taken from nss and capped at
    // the two-bit maximum of 3.
    unsigned info = c.ldpc | c.forty << 1 | ((c.smps - 1) & 3) << 2 | c.greenfield << 4 |
                    c.sgi20 << 5 | c.sgi40 << 6 | c.tx_stbc << 7 |
                    (c.rx_stbc ? std::min(c.nss, 3u) : 0) << 8 | c.delayed_ba << 10 |
                    c.max_amsdu << 11 | c.dsss_cck40 << 12 | c.lsig_txop << 15;
    store_le16(e + 2, (uint16_t)info);
    e[4] = (uint8_t)(c.ampdu_factor | c.mpdu_spacing << 2);
    for (size_t i = 0; i < sizeof c.mcs; i++) {
        // The mask drops the basic mark, which this element does not carry. The bitmap starts at
        // byte 5, so 0x87 sets bit 7 of e[5] and MCS 76 sets bit 4 of e[14].
        unsigned n = c.mcs[i] & 0x7f;
        // Only the first entry may be MCS 0; indexes past 76 do not exist.
        if ((c.mcs[i] != 0 || i == 0) && n <= 76)
            e[5 + n / 8] |= (uint8_t)(1u << (n % 8));
    }
    store_le16(e + 15, c.highest);
    // Byte 17 is byte 12 of the 16-byte MCS set that starts at byte 5. The set ends at byte 20,
    // which is why the extended capabilities follow at 21. Bytes after those stay zero from the
    // memset.
    e[17] = (uint8_t)(c.tx_mcs_defined | c.tx_rx_not_equal << 1 | c.tx_max_nss << 2 |
                      c.tx_unequal << 4);
    unsigned ext =
        c.pco | (c.pco ? c.transition : 0) << 1 | c.mcs_feedback << 8 | c.htc << 10 | c.rd << 11;
    store_le16(e + 21, (uint16_t)ext);
}

// Merges the element's subfields into `c` (the record's current values) by
// the parser's rules.
void ht_decode(const uint8_t *e, ht_caps &c)
{
    unsigned info = load_le16(e + 2);
    c.ldpc = get_bits(info, 0);
    c.forty = get_bits(info, 1);
    // This is the inverse of the encoder's step: element value 3 becomes 0 in the record and 0
    // becomes 1.
    c.smps = (get_bits(info, 2, 2) + 1) & 3;
    c.greenfield = get_bits(info, 4);
    c.sgi20 = get_bits(info, 5);
    c.sgi40 = get_bits(info, 6);
    c.tx_stbc = get_bits(info, 7);
    unsigned rx_stbc = get_bits(info, 8, 2);
    c.rx_stbc = rx_stbc != 0;
    // The count can rise but not fall. A record with nss 2 becomes 3 when the element reports 3,
    // and stays at 3 if a later element reports 1.
    c.nss = std::max(c.nss, rx_stbc);
    c.delayed_ba = get_bits(info, 10);
    c.max_amsdu = get_bits(info, 11);
    c.dsss_cck40 = get_bits(info, 12);
    c.lsig_txop = get_bits(info, 15);
    c.ampdu_factor = get_bits(e[4], 0, 2);
    c.mpdu_spacing = get_bits(e[4], 2, 3);
    // The whole list is rewritten: a reassociation leaves no stale MCS behind.
    memset(c.mcs, 0, sizeof c.mcs);
    size_t k = 0;
    // The scan runs upward, so MCS 0 can land only in the first slot, the one place where the
    // encoder accepts a plain 0. A first byte of 0xff gives entries 0 to 7 and zeros after them.
    // Decoded entries carry no 0x80 basic mark.
    for (unsigned n = 0; n < 80 && k < sizeof c.mcs; n++)
        if (e[5 + n / 8] & (1u << (n % 8)))
            c.mcs[k++] = (uint8_t)n;
    c.highest = load_le16(e + 15);
    c.tx_mcs_defined = get_bits(e[17], 0);
    c.tx_rx_not_equal = get_bits(e[17], 1);
    c.tx_max_nss = get_bits(e[17], 2, 2);
    c.tx_unequal = get_bits(e[17], 4);
    unsigned ext = load_le16(e + 21);
    // When the PCO bit is clear, pco and transition keep the values that ht_load read from the
    // record.
    if (get_bits(ext, 0)) {
        c.pco = 1;
        c.transition = get_bits(ext, 1, 2);
    }
    c.mcs_feedback = get_bits(ext, 8, 2);
    c.htc = get_bits(ext, 10);
    c.rd = get_bits(ext, 11);
}

template <class R> int ht_write(const R &r, uint8_t *out, size_t len)
{
    uint8_t e[HT_CAP_SIZE];
    ht_encode(ht_load(r), e);
    return emit_whole(e, sizeof e, out, len);
}

template <class R> int ht_parse(const uint8_t *ie, R &r)
{
    // The length must match exactly, because ht_decode reads fixed offsets without further checks.
    // On failure the record is left untouched.
    if (ie[0] != WLAN_EID_HT_CAP || ie[1] != HT_CAP_SIZE - 2)
        return -1;
    // Decoding starts from the record's current values since nss, pco and transition depend on
    // them. Starting from an empty set would lose what an earlier element stored.
    ht_caps c = ht_load(r);
    ht_decode(ie, c);
    ht_store(r, c);
    return 0;
}

// ---- VHT Capabilities ----

constexpr size_t VHT_CAP_SIZE = 14;

// The two counts, sounding and bfee_sts, are kept here as real counts, not in the element's
// minus-one form. The flag subfields share one type for the member pointers in vht_bits, and the
// maps hold one entry per stream.
struct vht_caps {
    unsigned max_mpdu, width, ldpc, sgi80, sgi160, tx_stbc, rx_stbc, nss;
    unsigned su_bfer, sounding, su_bfee, bfee_sts, mu_bfer, mu_bfee;
    unsigned txop_ps, htc, link_adapt, ampdu_exp, rx_ant, tx_ant;
    uint8_t rx_map[8], tx_map[8];
    uint16_t rx_highest, tx_highest;
};

template <class R, class F> void vht_bits(R &r, F f)
{
    using c = vht_caps;
    if constexpr (is_lmac<R>) {
        f(r.htVhtOptions, 15, 2, &c::max_mpdu);
        f(r.htVhtOptions, 22, 2, &c::width);
        f(r.htVhtOptions, 26, 1, &c::ldpc);
        f(r.htVhtOptions, 24, 1, &c::sgi80);
        f(r.htVhtOptions, 25, 1, &c::sgi160);
        f(r.htVhtOptions, 27, 1, &c::tx_stbc);
        f(r.htVhtOptions, 28, 1, &c::rx_stbc);
        f(r.htVhtOptions, 0, 3, &c::nss);
        f(r.vhtHeOptions, 2, 1, &c::su_bfer);
        // Four bits are needed because the count reaches 8, although the element's own field has
        // three bits. The same holds for bfee_sts below.
        f(r.vhtHeOptions, 5, 4, &c::sounding);
        f(r.vhtHeOptions, 1, 1, &c::su_bfee);
        f(r.vhtHeOptions, 9, 4, &c::bfee_sts);
        f(r.vhtHeOptions, 4, 1, &c::mu_bfer);
        f(r.vhtHeOptions, 3, 1, &c::mu_bfee);
        f(r.htVhtOptions, 21, 1, &c::txop_ps);
        f(r.htVhtOptions, 20, 1, &c::htc);
        f(r.htVhtOptions, 29, 2, &c::link_adapt);
        f(r.htVhtOptions, 17, 3, &c::ampdu_exp);
        f(r.htVhtOptions, 31, 1, &c::rx_ant);
        f(r.vhtHeOptions, 0, 1, &c::tx_ant);
    } else {
        f(r.htVhtOptions, 21, 2, &c::max_mpdu);
        f(r.htVhtOptions, 28, 2, &c::width);
        f(r.vhtQosOptions, 0, 1, &c::ldpc);
        f(r.htVhtOptions, 30, 1, &c::sgi80);
        f(r.htVhtOptions, 31, 1, &c::sgi160);
        f(r.vhtQosOptions, 1, 1, &c::tx_stbc);
        f(r.vhtQosOptions, 2, 1, &c::rx_stbc);
        // This is the same field that the HT list uses for the station, so HT and VHT parsing both
        // raise one shared stream count.
        f(r.htVhtOptions, 13, 3, &c::nss);
        f(r.vhtQosOptions, 8, 1, &c::su_bfer);
        f(r.vhtQosOptions, 11, 4, &c::sounding);
        f(r.vhtQosOptions, 7, 1, &c::su_bfee);
        f(r.vhtQosOptions, 15, 4, &c::bfee_sts);
        f(r.vhtQosOptions, 10, 1, &c::mu_bfer);
        f(r.vhtQosOptions, 9, 1, &c::mu_bfee);
        f(r.htVhtOptions, 27, 1, &c::txop_ps);
        f(r.htVhtOptions, 26, 1, &c::htc);
        f(r.vhtQosOptions, 3, 2, &c::link_adapt);
        f(r.htVhtOptions, 23, 3, &c::ampdu_exp);
        f(r.vhtQosOptions, 5, 1, &c::rx_ant);
        f(r.vhtQosOptions, 6, 1, &c::tx_ant);
    }
}

template <class R> vht_caps vht_load(const R &r)
{
    vht_caps c{};
    vht_bits(r, [&](auto word, unsigned shift, unsigned width, unsigned vht_caps::*m) {
        c.*m = get_bits(word, shift, width);
    });
    // The maps and highest rates are whole members, not bit fields, so they are copied outside the
    // list. Each map must have eight entries.
    memcpy(c.rx_map, r.dot11VHTRxVHTMCSMap, 8);
    memcpy(c.tx_map, r.dot11VHTTxVHTMCSMap, 8);
    c.rx_highest = r.dot11VHTRxHighestDataRateSupported;
    c.tx_highest = r.dot11VHTTxHighestDataRateSupported;
    return c;
}

template <class R> void vht_store(R &r, const vht_caps &c)
{
    vht_bits(r, [&](auto &word, unsigned shift, unsigned width, unsigned vht_caps::*m) {
        set_bits(word, shift, width, c.*m);
    });
    memcpy(r.dot11VHTRxVHTMCSMap, c.rx_map, 8);
    memcpy(r.dot11VHTTxVHTMCSMap, c.tx_map, 8);
    r.dot11VHTRxHighestDataRateSupported = c.rx_highest;
    r.dot11VHTTxHighestDataRateSupported = c.tx_highest;
}

// A count of 1..8 in a 3-bit "count minus 1" field; 0 stays 0.
unsigned minus_one(unsigned n)
{
    // A count of 4 becomes 3, and 9 is capped to 8 and becomes 7. Testing for 0 first prevents the
    // subtraction from wrapping.
    return n == 0 ? 0 : std::min(n, 8u) - 1;
}

uint16_t pack_map(const uint8_t *map)
{
    unsigned v = 0;
    // Stream 1 takes the lowest two bits. A map of 2, 2 and then six 3s packs to 0xfffa. Value 3
    // marks a stream as unsupported and 0 means MCS 0-7, so an unused stream must be stored as 3.
    for (unsigned i = 0; i < 8; i++)
        v |= (map[i] & 3u) << (2 * i);
    return (uint16_t)v;
}

void unpack_map(uint16_t v, uint8_t *map)
{
    for (unsigned i = 0; i < 8; i++)
        map[i] = (uint8_t)get_bits(v, 2 * i, 2);
}

void vht_encode(const vht_caps &c, uint8_t *e)
{
    e[0] = WLAN_EID_VHT_CAP;
    e[1] = VHT_CAP_SIZE - 2;
    // Fields that depend on another capability are sent as 0 without it: the beamformee count
    // needs su_bfee, the sounding count needs su_bfer, and link adaptation needs htc. Receive STBC
    // carries the stream count, capped at 4. No memset is needed because the stores below cover
    // every byte after the header.
    uint32_t info = c.max_mpdu | c.width << 2 | c.ldpc << 4 | c.sgi80 << 5 | c.sgi160 << 6 |
                    c.tx_stbc << 7 | (c.rx_stbc ? std::min(c.nss, 4u) : 0) << 8 | c.su_bfer << 11 |
                    c.su_bfee << 12 | (c.su_bfee ? minus_one(c.bfee_sts) : 0) << 13 |
                    (c.su_bfer ? minus_one(c.sounding) : 0) << 16 | c.mu_bfer << 19 |
                    c.mu_bfee << 20 | c.txop_ps << 21 | c.htc << 22 | c.ampdu_exp << 23 |
                    (c.htc ? c.link_adapt : 0) << 26 | c.rx_ant << 28 | c.tx_ant << 29;
    store_le32(e + 2, info);
    store_le16(e + 6, pack_map(c.rx_map));
    store_le16(e + 8, c.rx_highest);
    store_le16(e + 10, pack_map(c.tx_map));
    store_le16(e + 12, c.tx_highest);
}

void vht_decode(const uint8_t *e, vht_caps &c)
{
    uint32_t info = load_le32(e + 2);
    c.max_mpdu = get_bits(info, 0, 2);
    c.width = get_bits(info, 2, 2);
    c.ldpc = get_bits(info, 4);
    c.sgi80 = get_bits(info, 5);
    c.sgi160 = get_bits(info, 6);
    c.tx_stbc = get_bits(info, 7);
    unsigned rx_stbc = get_bits(info, 8, 3);
    c.rx_stbc = rx_stbc != 0;
    // As in ht_decode, the larger count wins, so the result does not depend on whether HT or VHT
    // is parsed first.
    c.nss = std::max(c.nss, rx_stbc);
    c.su_bfer = get_bits(info, 11);
    c.su_bfee = get_bits(info, 12);
    // The element's 0 to 7 becomes 1 to 8. A cleared beamformee bit stores 0, so an old count is
    // not kept. The sounding count follows the same rule.
    c.bfee_sts = c.su_bfee ? get_bits(info, 13, 3) + 1 : 0;
    c.sounding = c.su_bfer ? get_bits(info, 16, 3) + 1 : 0;
    c.mu_bfer = get_bits(info, 19);
    c.mu_bfee = get_bits(info, 20);
    c.txop_ps = get_bits(info, 21);
    c.htc = get_bits(info, 22);
    c.ampdu_exp = get_bits(info, 23, 3);
    // Link adaptation is ignored without the HTC bit, which mirrors the condition in vht_encode.
    c.link_adapt = c.htc ? get_bits(info, 26, 2) : 0;
    c.rx_ant = get_bits(info, 28);
    c.tx_ant = get_bits(info, 29);
    unpack_map(load_le16(e + 6), c.rx_map);
    c.rx_highest = load_le16(e + 8);
    unpack_map(load_le16(e + 10), c.tx_map);
    c.tx_highest = load_le16(e + 12);
}

template <class R> int vht_write(const R &r, uint8_t *out, size_t len)
{
    uint8_t e[VHT_CAP_SIZE];
    vht_encode(vht_load(r), e);
    return emit_whole(e, sizeof e, out, len);
}

template <class R> int vht_parse(const uint8_t *ie, R &r)
{
    // As for HT, the fixed offsets in vht_decode rely on this exact length, and a refused element
    // changes nothing in the record.
    if (ie[0] != WLAN_EID_VHT_CAP || ie[1] != VHT_CAP_SIZE - 2)
        return -1;
    // The loaded nss is what vht_decode compares against; the other subfields are overwritten from
    // the element.
    vht_caps c = vht_load(r);
    vht_decode(ie, c);
    vht_store(r, c);
    return 0;
}

// Option bits that say the record has the capability.
constexpr uint32_t LMAC_HT = 1u << 15, LMAC_VHT = 1u << 16; // macOptions
// Parsers set these bits and the station writers test them, so a station's element can be written
// only after the capability is recorded. They sit in a different word and position from the BSS
// record's bits.
constexpr uint32_t LSTA_HT = 1u << 7, LSTA_VHT = 1u << 8;   // staOptions

} // namespace

int dot11_ie_write_ht_cap(const struct dot11_lmac_mib *lmac, uint8_t *out, size_t len)
{
    // A return of 0 means the record lacks the capability and nothing is written.
    return (lmac->macOptions & LMAC_HT) ? ht_write(*lmac, out, len) : 0;
}

int dot11_ie_write_vht_cap(const struct dot11_lmac_mib *lmac, uint8_t *out, size_t len)
{
    return (lmac->macOptions & LMAC_VHT) ? vht_write(*lmac, out, len) : 0;
}

int dot11_ie_write_ht_cap_lsta(const struct dot11_lsta_mib *lsta, uint8_t *out, size_t len)
{
    return (lsta->staOptions & LSTA_HT) ? ht_write(*lsta, out, len) : 0;
}

int dot11_ie_write_vht_cap_lsta(const struct dot11_lsta_mib *lsta, uint8_t *out, size_t len)
{
    return (lsta->staOptions & LSTA_VHT) ? vht_write(*lsta, out, len) : 0;
}

int dot11_ie_parse_ht_cap_lmac(const uint8_t *ie, struct dot11_lmac_mib *lmac)
{
    if (ht_parse(ie, *lmac) < 0)
        return -1;
    // The bit is set only after a successful parse, so a malformed element does not switch HT on.
    // From then on the HT Operation writer, which tests the same bit, also produces its element.
    lmac->macOptions |= LMAC_HT;
    return 0;
}

int dot11_ie_parse_ht_cap_lsta(const uint8_t *ie, struct dot11_lsta_mib *lsta)
{
    if (ht_parse(ie, *lsta) < 0)
        return -1;
    // Nothing here clears the bit, so a station record that is reused keeps HT until other code
    // resets it.
    lsta->staOptions |= LSTA_HT;
    return 0;
}

int dot11_ie_parse_vht_cap_lmac(const uint8_t *ie, struct dot11_lmac_mib *lmac)
{
    if (vht_parse(ie, *lmac) < 0)
        return -1;
    // This is the bit that dot11_ie_write_vht_op tests too, so accepting the capabilities also
    // enables VHT Operation.
    lmac->macOptions |= LMAC_VHT;
    return 0;
}

int dot11_ie_parse_vht_cap_lsta(const uint8_t *ie, struct dot11_lsta_mib *lsta)
{
    if (vht_parse(ie, *lsta) < 0)
        return -1;
    lsta->staOptions |= LSTA_VHT;
    return 0;
}
