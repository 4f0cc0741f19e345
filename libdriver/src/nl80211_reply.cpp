// nl80211 replies and events parsed into plain records.  A parser checks
// the length of every attribute it reads; a wrong one fails the reply
// (EINVAL) after one "Invalid attribute" line per nesting level, from the
// failing attribute outwards.  A malformed attribute block fails it with
// EBADMSG.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "libcommon/log.h"
#include "libdriver/nl80211.h"
#include "libdriver/nlattr.h"
#include "nl80211_int.h"

// Each nest numbers its attributes from its own enum, so a parser must pass the namer of the nest
// it is walking. The same number under another namer would log a wrong but plausible name.
typedef const char *(*nl80211_namer)(unsigned type);

// Logs the failing attribute and passes the failure on.
static int nl80211_invalid(nl80211_namer namer, unsigned type, int err = -EINVAL)
{
    // The caller returns the value of this function directly, so one statement both logs and
    // fails. An outer level passes the inner error as err, which keeps EBADMSG and EINVAL apart
    // all the way up.
    LOG(LOG_MOD_NETLINK, LOG_ERROR, "Invalid attribute %s", namer(type));
    return err;
}

// Fits an attribute of any length into a fixed field. A shorter one is padded with zeros and a
// longer one is cut: 4 bytes into a field of 6 leave two zero bytes at the end. Callers that must
// refuse a long attribute check a.len before they call.
static void nl80211_copy(uint8_t *dst, size_t size, const struct nla *a)
{
    memset(dst, 0, size);
    memcpy(dst, a->data, std::min(size_t(a->len), size));
}

// arg must point to at least four writable bytes. They are written only if the attribute is
// present, so the caller sets a default beforehand to tell an absent attribute from a reported
// value.
int nl80211_features_cb(uint8_t cmd, const struct nlattr *attrs, size_t len, void *arg)
{
    if (cmd != NL80211_CMD_GET_PROTOCOL_FEATURES)
        return 0;
    struct nla_iter it;
    struct nla a;
    int r;
    nla_iter_init(&it, attrs, len);
    // The loops here read nla_next() as positive for an attribute, zero at the end of the block
    // and negative for a malformed block. That is why r is looked at once more after the loop.
    while ((r = nla_next(&it, &a)) > 0) {
        uint32_t v;
        if (a.type == NL80211_ATTR_PROTOCOL_FEATURES) {
            if (!nla_get_u32(&a, &v))
                return nl80211_invalid(nl80211_attr_name, a.type);
            // arg is an untyped pointer, so the value is copied as bytes, which asks nothing of
            // its alignment.
            memcpy(arg, &v, sizeof(v));
        }
    }
    return r < 0 ? -EBADMSG : 0;
}

// Regulatory domain.

static const char *nl80211_reg_rule_attr_name(unsigned type)
{
    static constexpr const char *names[] = {nullptr,
                                            "REG-RULE-FLAGS",
                                            "FREQ-RANGE-START",
                                            "FREQ-RANGE-END",
                                            "FREQ-RANGE-MAX-BW",
                                            "POWER-RULE-MAX-ANT-GAIN",
                                            "POWER-RULE-MAX-EIRP"};
    type &= NLA_TYPE;
    return type < ARRAY_SIZE(names) && names[type] ? names[type] : "??";
}

// Fills one rule from its nest. The record is cleared first, so an attribute the kernel leaves out
// reads as zero and nothing carries over from the previous rule.
static int nl80211_reg_rule(const struct nla *rule, struct nl80211_reg_rule *out)
{
    struct nla_iter it;
    struct nla a;
    int r;
    *out = {};
    nla_iter_nested(&it, rule);
    while ((r = nla_next(&it, &a)) > 0) {
        uint32_t v;
        // Types outside the range are skipped before their length is looked at, so an attribute
        // added by a newer kernel may have any size. Inside the range each one is read as a u32,
        // so a type of another size must not be let in here.
        if (a.type < NL80211_ATTR_REG_RULE_FLAGS || a.type > NL80211_ATTR_POWER_RULE_MAX_EIRP)
            continue;
        if (!nla_get_u32(&a, &v))
            return nl80211_invalid(nl80211_reg_rule_attr_name, a.type);
        switch (a.type) {
        case NL80211_ATTR_REG_RULE_FLAGS:
            // Packs the kernel's flag word into 16 bits: bits 0 to 7 stay in place, bit 7 is
            // repeated in bit 8, and bits 11 to 16 move down to 9 to 14. The other bits are
            // dropped. For example 0x880 (bits 7 and 11) becomes 0x80 + 0x100 + 0x200 = 0x380.
            out->flags = uint16_t((v & 0xff) | (v >> 7 & 1) << 8 | (v >> 11 & 0x3f) << 9);
            break;
        case NL80211_ATTR_FREQ_RANGE_START:
            out->start_freq = v;
            break;
        case NL80211_ATTR_FREQ_RANGE_END:
            out->end_freq = v;
            break;
        case NL80211_ATTR_FREQ_RANGE_MAX_BW:
            out->max_bandwidth = v;
            break;
        case NL80211_ATTR_POWER_RULE_MAX_ANT_GAIN:
            out->max_antenna_gain = v;
            break;
        case NL80211_ATTR_POWER_RULE_MAX_EIRP:
            out->max_eirp = v;
            break;
        }
    }
    return r < 0 ? -EBADMSG : 0;
}

// Collects the country and the rules into the caller's query. The country buffer must hold three
// bytes. The count is not reset here but goes on from the value the caller set, so it has to start
// at zero.
int nl80211_reg_cb(uint8_t cmd, const struct nlattr *attrs, size_t len, void *arg)
{
    auto *q = static_cast<struct nl80211_reg_query *>(arg);
    if (cmd != NL80211_CMD_GET_REG)
        return 0;
    struct nla_iter it, rules;
    struct nla a, rule;
    int r;
    nla_iter_init(&it, attrs, len);
    while ((r = nla_next(&it, &a)) > 0) {
        if (a.type == NL80211_ATTR_REG_ALPHA2) {
            // The code may come with or without its terminating zero, so two and three bytes are
            // both accepted. Only the two letters are copied, and the terminator is written here
            // in either case.
            if (a.len < 2 || a.len > 3)
                return nl80211_invalid(nl80211_attr_name, a.type);
            memcpy(q->country, a.data, 2);
            q->country[2] = '\0';
        } else if (a.type == NL80211_ATTR_REG_RULES) {
            nla_iter_nested(&rules, &a);
            // The inner loop shares r with the outer one. A good list leaves it at zero and the
            // outer condition then sets it anew, so a malformed list must be caught right after
            // this loop or its error would be lost.
            while ((r = nla_next(&rules, &rule)) > 0) {
                struct nl80211_reg_rule parsed;
                int e = nl80211_reg_rule(&rule, &parsed);
                if (e < 0)
                    return nl80211_invalid(nl80211_attr_name, a.type, e);
                // Rules beyond the room are parsed and counted but not stored. With room for 8 and
                // 10 rules in the reply, 8 are written and count ends at 10, which shows the
                // caller that the list was cut.
                if (size_t(q->count) < q->room)
                    q->rules[q->count] = parsed;
                q->count++;
            }
            if (r < 0)
                return nl80211_invalid(nl80211_attr_name, a.type, -EBADMSG);
        }
    }
    return r < 0 ? -EBADMSG : 0;
}

// Wiphy: each message of a (split) dump is merged into the same record, so
// that lists spread over several messages are completed by index.

static const char *nl80211_iftype_attr_name(unsigned type)
{
    static constexpr const char *names[] = {nullptr,       "IFTYPES",        "HE-CAP-MAC",
                                            "HE-CAP-PHY",  "HE-CAP-MCS-SET", "HE-CAP-PPE",
                                            "HE-6GHZ-CAPA"};
    type &= NLA_TYPE;
    return type < ARRAY_SIZE(names) && names[type] ? names[type] : "??";
}

// Updates a channel in place without clearing it, because a later message of the dump may bring
// more attributes for the same index. Fields whose attribute is absent keep what they had.
static int nl80211_channel(const struct nla *entry, struct nl80211_channel *ch)
{
    struct nla_iter it;
    struct nla a;
    int r;
    nla_iter_nested(&it, entry);
    while ((r = nla_next(&it, &a)) > 0) {
        // A case that ends in break sets either field, for a u32 value, or flag, for an attribute
        // that counts by its presence. The checks after the switch rely on this; everything else
        // leaves through continue.
        uint32_t *field = nullptr;
        uint16_t flag = 0;
        switch (a.type) {
        case NL80211_FREQUENCY_ATTR_FREQ:
            field = &ch->freq;
            break;
        case NL80211_FREQUENCY_ATTR_MAX_TX_POWER:
            field = &ch->max_power;
            break;
        case NL80211_FREQUENCY_ATTR_DFS_TIME:
            field = &ch->dfs_time;
            break;
        case NL80211_FREQUENCY_ATTR_DFS_CAC_TIME:
            field = &ch->dfs_cac_time;
            break;
        case NL80211_FREQUENCY_ATTR_DFS_STATE: {
            uint32_t state;
            if (!nla_get_u32(&a, &state))
                return nl80211_invalid(nl80211_freq_attr_name, a.type);
            // The DFS state is one value out of three, not a set, so the old bit is cleared before
            // the new one goes in. Otherwise a channel reported twice could be usable and
            // unavailable at once.
            ch->flags &= uint16_t(~(NL80211_CHAN_DFS_USABLE | NL80211_CHAN_DFS_UNAVAILABLE |
                                    NL80211_CHAN_DFS_AVAILABLE));
            // The state number is used as the bit number, so the three DFS flags must be bits 0 to
            // 2 in the order of the kernel's states: available, state 2, sets 1 << 2 = 4. A
            // higher, unknown state leaves all three bits clear.
            if (state <= NL80211_DFS_AVAILABLE)
                ch->flags |= uint16_t(1u << state);
            continue;
        }
        case NL80211_FREQUENCY_ATTR_DISABLED:
            flag = NL80211_CHAN_DISABLED;
            break;
        case NL80211_FREQUENCY_ATTR_NO_IR:
            flag = NL80211_CHAN_NO_IR;
            break;
        case NL80211_FREQUENCY_ATTR_IR_CONCURRENT:
            flag = NL80211_CHAN_IR_CONCURRENT;
            break;
        case NL80211_FREQUENCY_ATTR_RADAR:
            flag = NL80211_CHAN_RADAR;
            break;
        case NL80211_FREQUENCY_ATTR_INDOOR_ONLY:
            flag = NL80211_CHAN_INDOOR_ONLY;
            break;
        case NL80211_FREQUENCY_ATTR_NO_10MHZ:
            flag = NL80211_CHAN_NO_10MHZ;
            break;
        case NL80211_FREQUENCY_ATTR_NO_20MHZ:
            flag = NL80211_CHAN_NO_20MHZ;
            break;
        case NL80211_FREQUENCY_ATTR_NO_HT40_MINUS:
            flag = NL80211_CHAN_NO_HT40_MINUS;
            break;
        case NL80211_FREQUENCY_ATTR_NO_HT40_PLUS:
            flag = NL80211_CHAN_NO_HT40_PLUS;
            break;
        case NL80211_FREQUENCY_ATTR_NO_80MHZ:
            flag = NL80211_CHAN_NO_80MHZ;
            break;
        case NL80211_FREQUENCY_ATTR_NO_160MHZ:
            flag = NL80211_CHAN_NO_160MHZ;
            break;
        default:
            continue;
        }
        if (field && !nla_get_u32(&a, field))
            return nl80211_invalid(nl80211_freq_attr_name, a.type);
        // The kernel sends these without a payload, so one that carries data is refused. A missing
        // attribute does not clear its bit: once set by any message, the flag stays in the record.
        if (flag) {
            if (!nla_is_flag(&a))
                return nl80211_invalid(nl80211_freq_attr_name, a.type);
            ch->flags |= flag;
        }
    }
    return r < 0 ? -EBADMSG : 0;
}

// Like the channel parser, this updates the entry in place and leaves absent attributes alone. Bit
// 0 of the flags stands for the short preamble at 2 GHz.
static int nl80211_bitrate(const struct nla *entry, struct nl80211_bitrate *br)
{
    struct nla_iter it;
    struct nla a;
    int r;
    nla_iter_nested(&it, entry);
    while ((r = nla_next(&it, &a)) > 0) {
        if (a.type == NL80211_BITRATE_ATTR_RATE) {
            if (!nla_get_u32(&a, &br->rate))
                return nl80211_invalid(nl80211_bitrate_attr_name, a.type);
        } else if (a.type == NL80211_BITRATE_ATTR_2GHZ_SHORTPREAMBLE) {
            if (!nla_is_flag(&a))
                return nl80211_invalid(nl80211_bitrate_attr_name, a.type);
            br->flags |= 1;
        }
    }
    return r < 0 ? -EBADMSG : 0;
}

// Entries of a list nest are stored under their own attribute type, their
// index in the kernel's list.
template <typename T, typename F>
static int nl80211_indexed(const struct nla *list, T *entries, size_t max, uint8_t *count, F parse)
{
    struct nla_iter it;
    struct nla a;
    int r;
    nla_iter_nested(&it, list);
    while ((r = nla_next(&it, &a)) > 0) {
        // The attribute type is used as an array index, so this check is what keeps the write
        // inside entries. An index past the end is skipped and does not fail the reply: the list
        // is cut to what the record can hold.
        if (a.type >= max)
            continue;
        // The count is raised only after the entry has parsed, to the highest index seen plus one,
        // and never goes down. Indexes 0 and 3 give a count of 4, with entries 1 and 2 left as
        // they were. As the count is a uint8_t, max must not exceed 255.
        int e = parse(&a, &entries[a.type]);
        if (e < 0)
            return e;
        *count = uint8_t(std::max<size_t>(*count, a.type + 1u));
    }
    return r < 0 ? -EBADMSG : 0;
}

// Holds the capabilities of one interface type entry until it is known whether the entry applies
// to access points. The array sizes are also the longest attributes accepted.
struct nl80211_he_capa {
    uint8_t mac[6], phy[11], mcs[12], ppe[25];
    uint16_t capa_6ghz;
    bool present;
};

// Takes over the HE capabilities of an entry only if its type list names AP. The capabilities are
// gathered in a local record first, so the type list may come before or after them in the nest.
static int nl80211_iftype_entry(const struct nla *entry, struct nl80211_band_info *band)
{
    struct nla_iter it, types;
    struct nla a, t;
    int r;
    struct nl80211_he_capa he = {};
    bool ap = false;
    nla_iter_nested(&it, entry);
    while ((r = nla_next(&it, &a)) > 0) {
        uint8_t *dst = nullptr;
        size_t size = 0;
        switch (a.type) {
        case NL80211_BAND_IFTYPE_ATTR_IFTYPES:
            nla_iter_nested(&types, &a);
            // The list holds one attribute per interface type, and the attribute's type number is
            // itself the interface type. Its payload is not looked at.
            while ((r = nla_next(&types, &t)) > 0)
                if (t.type == NL80211_IFTYPE_AP)
                    ap = true;
            if (r < 0)
                return nl80211_invalid(nl80211_iftype_attr_name, a.type, -EBADMSG);
            continue;
        case NL80211_BAND_IFTYPE_ATTR_HE_CAP_MAC:
            dst = he.mac, size = sizeof(he.mac);
            break;
        case NL80211_BAND_IFTYPE_ATTR_HE_CAP_PHY:
            dst = he.phy, size = sizeof(he.phy);
            break;
        case NL80211_BAND_IFTYPE_ATTR_HE_CAP_MCS_SET:
            dst = he.mcs, size = sizeof(he.mcs);
            break;
        case NL80211_BAND_IFTYPE_ATTR_HE_CAP_PPE:
            dst = he.ppe, size = sizeof(he.ppe);
            break;
        // This one is a number and not a byte string, so it is read by value and skips the common
        // copy below.
        case NL80211_BAND_IFTYPE_ATTR_HE_6GHZ_CAPA:
            if (!nla_get_u16(&a, &he.capa_6ghz))
                return nl80211_invalid(nl80211_iftype_attr_name, a.type);
            he.present = true;
            continue;
        default:
            continue;
        }
        // A shorter capability is accepted and padded with zeros, while a longer one fails the
        // entry, since cutting it would lose data without notice.
        if (a.len > size)
            return nl80211_invalid(nl80211_iftype_attr_name, a.type);
        nl80211_copy(dst, size, &a);
        he.present = true;
    }
    if (r < 0)
        return -EBADMSG;
    // Entries for other interface types have had their lengths checked by now but are dropped
    // here. An AP entry replaces all HE fields of the band at once, so a later one does not mix
    // with an earlier one.
    if (ap) {
        memcpy(band->he_mac_capa, he.mac, sizeof(he.mac));
        memcpy(band->he_phy_capa, he.phy, sizeof(he.phy));
        memcpy(band->he_mcs_set, he.mcs, sizeof(he.mcs));
        memcpy(band->he_ppe, he.ppe, sizeof(he.ppe));
        band->he_6ghz_capa = he.capa_6ghz;
        // An AP entry without a single HE attribute takes the HE flag away again, to match the
        // zeros just copied into the fields.
        if (he.present)
            band->flags |= NL80211_BAND_HE;
        else
            band->flags &= uint8_t(~NL80211_BAND_HE);
    }
    return 0;
}

// Merges one band nest into its record. The HT and VHT flags are derived: any one attribute of the
// group sets its flag, as the nest has no separate attribute for it that is read here.
static int nl80211_band(const struct nla *entry, struct nl80211_band_info *band)
{
    struct nla_iter it, list;
    struct nla a, e;
    int r;
    nla_iter_nested(&it, entry);
    while ((r = nla_next(&it, &a)) > 0) {
        // There are two ways to fail: ok is for a length checked in this function, err for an
        // error from a nested parser. They are joined below the switch, so that each failure is
        // logged once at this level.
        bool ok = true;
        int err = 0;
        switch (a.type) {
        case NL80211_BAND_ATTR_FREQS:
            err = nl80211_indexed(&a, band->channels, NL80211_MAX_CHANNELS, &band->num_channels,
                                  nl80211_channel);
            break;
        case NL80211_BAND_ATTR_RATES:
            err = nl80211_indexed(&a, band->bitrates, NL80211_MAX_BITRATES, &band->num_bitrates,
                                  nl80211_bitrate);
            break;
        case NL80211_BAND_ATTR_HT_MCS_SET:
            // The MCS sets must match the field exactly, unlike the HE capabilities, where a
            // shorter attribute is padded.
            ok = a.len == sizeof(band->ht_mcs_set);
            if (ok)
                memcpy(band->ht_mcs_set, a.data, a.len);
            band->flags |= NL80211_BAND_HT;
            break;
        case NL80211_BAND_ATTR_HT_CAPA:
            ok = nla_get_u16(&a, &band->ht_capa);
            band->flags |= NL80211_BAND_HT;
            break;
        case NL80211_BAND_ATTR_HT_AMPDU_FACTOR:
            ok = nla_get_u8(&a, &band->ampdu_factor);
            band->flags |= NL80211_BAND_HT;
            break;
        case NL80211_BAND_ATTR_HT_AMPDU_DENSITY:
            ok = nla_get_u8(&a, &band->ampdu_density);
            band->flags |= NL80211_BAND_HT;
            break;
        case NL80211_BAND_ATTR_VHT_MCS_SET:
            ok = a.len == sizeof(band->vht_mcs_set);
            if (ok)
                memcpy(band->vht_mcs_set, a.data, a.len);
            band->flags |= NL80211_BAND_VHT;
            break;
        case NL80211_BAND_ATTR_VHT_CAPA:
            ok = nla_get_u32(&a, &band->vht_capa);
            band->flags |= NL80211_BAND_VHT;
            break;
        case NL80211_BAND_ATTR_IFTYPE_DATA:
            nla_iter_nested(&list, &a);
            // err is tested first, so the loop stops at the first bad entry and r is not advanced
            // past it. The outer loop reuses r, which is why a malformed list is turned into err
            // right away.
            while (err == 0 && (r = nla_next(&list, &e)) > 0)
                err = nl80211_iftype_entry(&e, band);
            if (err == 0 && r < 0)
                err = -EBADMSG;
            break;
        default:
            continue;
        }
        if (!ok)
            err = -EINVAL;
        if (err < 0)
            return nl80211_invalid(nl80211_band_attr_name, a.type, err);
    }
    return r < 0 ? -EBADMSG : 0;
}

// Runs once for each message of the dump and never clears the record. The caller zeroes it once
// before the request and passes the same record for all messages.
int nl80211_wiphy_cb(uint8_t cmd, const struct nlattr *attrs, size_t len, void *arg)
{
    auto *w = static_cast<struct nl80211_wiphy *>(arg);
    if (cmd != NL80211_CMD_NEW_WIPHY)
        return 0;
    struct nla_iter it;
    struct nla a;
    int r;
    nla_iter_init(&it, attrs, len);
    while ((r = nla_next(&it, &a)) > 0) {
        bool ok = true;
        uint32_t v;
        switch (a.type) {
        case NL80211_ATTR_WIPHY:
            ok = nla_get_u32(&a, &w->index);
            break;
        case NL80211_ATTR_WIPHY_NAME:
            // A name as long as the field or longer fills it to the last byte, so the terminator
            // is put in afterwards. A long name is cut and not refused.
            nl80211_copy(reinterpret_cast<uint8_t *>(w->name), sizeof(w->name), &a);
            w->name[sizeof(w->name) - 1] = '\0';
            break;
        case NL80211_ATTR_WIPHY_RETRY_SHORT:
            ok = nla_get_u8(&a, &w->retry_short);
            break;
        case NL80211_ATTR_WIPHY_RETRY_LONG:
            ok = nla_get_u8(&a, &w->retry_long);
            break;
        case NL80211_ATTR_WIPHY_RTS_THRESHOLD:
            ok = nla_get_u32(&a, &w->rts_threshold);
            break;
        case NL80211_ATTR_WIPHY_COVERAGE_CLASS:
            ok = nla_get_u8(&a, &w->coverage_class);
            break;
        case NL80211_ATTR_WIPHY_ANTENNA_TX:
            ok = nla_get_u32(&a, &w->antenna_tx);
            break;
        case NL80211_ATTR_WIPHY_ANTENNA_RX:
            ok = nla_get_u32(&a, &w->antenna_rx);
            break;
        case NL80211_ATTR_WIPHY_ANTENNA_AVAIL_TX:
            ok = nla_get_u32(&a, &w->avail_antenna_tx);
            break;
        case NL80211_ATTR_WIPHY_ANTENNA_AVAIL_RX:
            ok = nla_get_u32(&a, &w->avail_antenna_rx);
            break;
        case NL80211_ATTR_MAX_AP_ASSOC_STA:
            ok = nla_get_u32(&a, &w->max_ap_assoc_sta);
            break;
        // The three attributes share one check because each is a plain flag; the type then picks
        // the capability bit. Another flag added to these labels needs its own arm, or it would be
        // taken for 10 MHz.
        case NL80211_ATTR_SUPPORT_AP_UAPSD:
        case NL80211_ATTR_SUPPORT_5_MHZ:
        case NL80211_ATTR_SUPPORT_10_MHZ:
            ok = nla_is_flag(&a);
            w->capa |= a.type == NL80211_ATTR_SUPPORT_AP_UAPSD ? NL80211_WIPHY_AP_UAPSD
                       : a.type == NL80211_ATTR_SUPPORT_5_MHZ  ? NL80211_WIPHY_5MHZ
                                                               : NL80211_WIPHY_10MHZ;
            break;
        case NL80211_ATTR_FEATURE_FLAGS:
            ok = nla_get_u32(&a, &v);
            // The break leaves the switch, not the loop, and leads to the common !ok check below.
            // v must not be used before this, as it has no value if the read failed.
            if (!ok)
                break;
            // Only the features that have a bit in capa are carried over; the others are dropped.
            // Bits are added and never removed, so messages of a split dump can each contribute.
            if (v & NL80211_FEATURE_SK_TX_STATUS)
                w->capa |= NL80211_WIPHY_SK_TX_STATUS;
            if (v & NL80211_FEATURE_VIF_TXPOWER)
                w->capa |= NL80211_WIPHY_VIF_TXPOWER;
            if (v & NL80211_FEATURE_STATIC_SMPS)
                w->capa |= NL80211_WIPHY_STATIC_SMPS;
            if (v & NL80211_FEATURE_DYNAMIC_SMPS)
                w->capa |= NL80211_WIPHY_DYNAMIC_SMPS;
            if (v & NL80211_FEATURE_AP_MODE_CHAN_WIDTH_CHANGE)
                w->capa |= NL80211_WIPHY_AP_CHAN_WIDTH_CHANGE;
            break;
        case NL80211_ATTR_WIPHY_BANDS: {
            // Each band under its own type: the kernel's band number.
            int err = nl80211_indexed(&a, w->bands, NL80211_MAX_BANDS, &w->num_bands, nl80211_band);
            // The inner parsers have logged by now, so the path can be read from the log. A
            // frequency of the wrong size gives three lines: the channel attribute, the band's
            // frequency list and then the wiphy's band list.
            if (err < 0)
                return nl80211_invalid(nl80211_attr_name, a.type, err);
            break;
        }
        default:
            break;
        }
        if (!ok)
            return nl80211_invalid(nl80211_attr_name, a.type);
    }
    return r < 0 ? -EBADMSG : 0;
}

// Interfaces.

static int nl80211_iface_parse(const struct nlattr *attrs, size_t len, struct nl80211_iface *out)
{
    struct nla_iter it;
    struct nla a;
    int r;
    *out = {};
    nla_iter_init(&it, attrs, len);
    while ((r = nla_next(&it, &a)) > 0) {
        uint32_t *field;
        switch (a.type) {
        case NL80211_ATTR_IFTYPE:
            field = &out->iftype;
            break;
        case NL80211_ATTR_IFINDEX:
            field = &out->ifindex;
            break;
        case NL80211_ATTR_WIPHY:
            field = &out->wiphy;
            break;
        // The 32 bits are stored as they arrive. The cast is there so that this field can go
        // through the same u32 read as the others.
        case NL80211_ATTR_WIPHY_TX_POWER_LEVEL:
            field = reinterpret_cast<uint32_t *>(&out->tx_power);
            break;
        case NL80211_ATTR_CHANNEL_WIDTH:
            field = &out->chandef.width;
            break;
        case NL80211_ATTR_WIPHY_FREQ:
            field = &out->chandef.freq;
            break;
        case NL80211_ATTR_CENTER_FREQ1:
            field = &out->chandef.center_freq1;
            break;
        case NL80211_ATTR_CENTER_FREQ2:
            field = &out->chandef.center_freq2;
            break;
        // Unknown attributes leave here, so field is set whenever the read below is reached. A new
        // case must either set it or continue.
        default:
            continue;
        }
        if (!nla_get_u32(&a, field))
            return nl80211_invalid(nl80211_attr_name, a.type);
    }
    return r < 0 ? -EBADMSG : 0;
}

// Each message describes one interface, which is parsed in full before the filter sees it. A bad
// attribute therefore fails the reply even if the interface belongs to another wiphy.
int nl80211_iface_cb(uint8_t cmd, const struct nlattr *attrs, size_t len, void *arg)
{
    auto *q = static_cast<struct nl80211_iface_query *>(arg);
    if (cmd != NL80211_CMD_NEW_INTERFACE)
        return 0;
    struct nl80211_iface iface;
    int err = nl80211_iface_parse(attrs, len, &iface);
    if (err < 0)
        return err;
    if (q->filter && iface.wiphy != q->wiphy)
        return 0;
    // As with the regulatory rules, the count goes on past the room: 5 interfaces with room for 4
    // store 4 and count 5.
    if (size_t(q->count) < q->room)
        q->ifaces[q->count] = iface;
    q->count++;
    return 0;
}

// Stations.

static int nl80211_rate_info(const struct nla *nest, struct nl80211_rate *rate)
{
    struct nla_iter it;
    struct nla a;
    int r;
    nla_iter_nested(&it, nest);
    while ((r = nla_next(&it, &a)) > 0) {
        bool ok = true;
        uint16_t v16;
        uint32_t v32;
        uint8_t v8 = 0;
        uint16_t flag = 0;
        switch (a.type) {
        case NL80211_RATE_INFO_BITRATE:
            // The kernel counts in units of 100 kbit/s and the record in bit/s, so 65 becomes
            // 6500000. The value is widened before the product, since in 32 bits anything from
            // 42950 units up would overflow. If both bitrate attributes are present, the later one
            // stands.
            ok = nla_get_u16(&a, &v16);
            if (ok)
                rate->bitrate = uint64_t(v16) * 100000;
            break;
        case NL80211_RATE_INFO_BITRATE32:
            ok = nla_get_u32(&a, &v32);
            if (ok)
                rate->bitrate = uint64_t(v32) * 100000;
            break;
        case NL80211_RATE_INFO_MCS:
        case NL80211_RATE_INFO_VHT_MCS:
        case NL80211_RATE_INFO_HE_MCS:
            ok = nla_get_u8(&a, &rate->mcs);
            // The low three bits say which kind of MCS the index belongs to. They are cleared
            // first so that exactly one kind remains; the three kind constants must therefore stay
            // within these bits.
            rate->flags &= uint16_t(~7u);
            rate->flags |= a.type == NL80211_RATE_INFO_MCS       ? NL80211_RATE_MCS_HT
                           : a.type == NL80211_RATE_INFO_VHT_MCS ? NL80211_RATE_MCS_VHT
                                                                 : NL80211_RATE_MCS_HE;
            break;
        case NL80211_RATE_INFO_VHT_NSS:
        case NL80211_RATE_INFO_HE_NSS:
            ok = nla_get_u8(&a, &rate->nss);
            break;
        case NL80211_RATE_INFO_HE_GI:
            // The two-bit field is emptied before the new value goes in, because OR alone would
            // blend it with an older one. The mask keeps a larger value out of the neighbouring
            // bits: 5 would be stored as 1.
            ok = nla_get_u8(&a, &v8);
            rate->flags = uint16_t((rate->flags & ~(3u << NL80211_RATE_HE_GI_SHIFT)) |
                                   (v8 & 3u) << NL80211_RATE_HE_GI_SHIFT);
            break;
        case NL80211_RATE_INFO_HE_DCM:
            // Unlike the width flags, this attribute carries a byte, so its presence alone means
            // nothing and the value decides.
            ok = nla_get_u8(&a, &v8);
            if (v8)
                rate->flags |= NL80211_RATE_HE_DCM;
            break;
        case NL80211_RATE_INFO_HE_RU_ALLOC:
            // Same replacement as for the guard interval, but three bits wide, so values 0 to 7
            // are kept as they are.
            ok = nla_get_u8(&a, &v8);
            rate->flags = uint16_t((rate->flags & ~(7u << NL80211_RATE_HE_RU_SHIFT)) |
                                   (v8 & 7u) << NL80211_RATE_HE_RU_SHIFT);
            break;
        case NL80211_RATE_INFO_SHORT_GI:
            flag = NL80211_RATE_SHORT_GI;
            break;
        case NL80211_RATE_INFO_40_MHZ_WIDTH:
            flag = NL80211_RATE_40MHZ;
            break;
        case NL80211_RATE_INFO_80_MHZ_WIDTH:
            flag = NL80211_RATE_80MHZ;
            break;
        case NL80211_RATE_INFO_80P80_MHZ_WIDTH:
            flag = NL80211_RATE_80P80MHZ;
            break;
        case NL80211_RATE_INFO_160_MHZ_WIDTH:
            flag = NL80211_RATE_160MHZ;
            break;
        case NL80211_RATE_INFO_10_MHZ_WIDTH:
            flag = NL80211_RATE_10MHZ;
            break;
        case NL80211_RATE_INFO_5_MHZ_WIDTH:
            flag = NL80211_RATE_5MHZ;
            break;
        default:
            continue;
        }
        // The width and short guard interval attributes have no payload and count by being there.
        // This check replaces ok, which is still true for them at this point.
        if (flag) {
            ok = nla_is_flag(&a);
            rate->flags |= flag;
        }
        if (!ok) {
            // No name table exists for this nest, so the number is logged. The levels above add
            // their own lines and so show which of the two rates it was.
            LOG(LOG_MOD_NETLINK, LOG_ERROR, "Invalid attribute %u", a.type);
            return -EINVAL;
        }
    }
    return r < 0 ? -EBADMSG : 0;
}

// A 32-bit byte count counts only while the 64-bit one has not passed it.
static void nl80211_bytes32(uint64_t *count, uint32_t v)
{
    // With 500 stored, a 32-bit value of 500 or less changes nothing. Once the total is
    // 0x100000010, the 32-bit counter has wrapped to 0x10 and the upper half blocks it. The 64-bit
    // attribute overwrites without a test, so the order of the two in the nest does not matter.
    if ((*count >> 32) == 0 && v > *count)
        *count = v;
}

// Fills the counters and rates of one station in place. An absent attribute leaves its field as
// the caller set it, so a zeroed record reads as zero for whatever the driver does not report.
static int nl80211_sta_info(const struct nla *nest, struct nl80211_station_info *info)
{
    struct nla_iter it;
    struct nla a;
    int r;
    nla_iter_nested(&it, nest);
    while ((r = nla_next(&it, &a)) > 0) {
        bool ok = true;
        uint32_t v32;
        uint8_t v8;
        switch (a.type) {
        case NL80211_STA_INFO_INACTIVE_TIME:
            ok = nla_get_u32(&a, &info->inactive_time);
            break;
        case NL80211_STA_INFO_RX_BYTES:
            // The assignment inside the condition is meant: it keeps the result for the check
            // below the switch and guards v32, which has no value after a failed read.
            if ((ok = nla_get_u32(&a, &v32)))
                nl80211_bytes32(&info->rx_bytes, v32);
            break;
        case NL80211_STA_INFO_TX_BYTES:
            if ((ok = nla_get_u32(&a, &v32)))
                nl80211_bytes32(&info->tx_bytes, v32);
            break;
        case NL80211_STA_INFO_RX_BYTES64:
            ok = nla_get_u64(&a, &info->rx_bytes);
            break;
        case NL80211_STA_INFO_TX_BYTES64:
            ok = nla_get_u64(&a, &info->tx_bytes);
            break;
        case NL80211_STA_INFO_SIGNAL:
            // The level travels as an unsigned byte but is a signed number, so it is converted by
            // way of int8_t: 0xC4, or 196, becomes -60. Without that step it would read as a large
            // positive level.
            if ((ok = nla_get_u8(&a, &v8)))
                info->signal = int8_t(v8);
            break;
        case NL80211_STA_INFO_SIGNAL_AVG:
            if ((ok = nla_get_u8(&a, &v8)))
                info->signal_avg = int8_t(v8);
            break;
        case NL80211_STA_INFO_TX_BITRATE:
        case NL80211_STA_INFO_RX_BITRATE: {
            // Both directions use the same nest layout, so one parser serves them and only the
            // target differs.
            auto *rate = a.type == NL80211_STA_INFO_TX_BITRATE ? &info->tx_rate : &info->rx_rate;
            int err = nl80211_rate_info(&a, rate);
            if (err < 0)
                return nl80211_invalid(nl80211_attr_name, a.type, err);
            break;
        }
        case NL80211_STA_INFO_RX_PACKETS:
            ok = nla_get_u32(&a, &info->rx_packets);
            break;
        case NL80211_STA_INFO_TX_PACKETS:
            ok = nla_get_u32(&a, &info->tx_packets);
            break;
        case NL80211_STA_INFO_TX_RETRIES:
            ok = nla_get_u32(&a, &info->tx_retries);
            break;
        case NL80211_STA_INFO_TX_FAILED:
            ok = nla_get_u32(&a, &info->tx_failed);
            break;
        case NL80211_STA_INFO_CONNECTED_TIME:
            ok = nla_get_u32(&a, &info->connected_time);
            break;
        case NL80211_STA_INFO_EXPECTED_THROUGHPUT:
            ok = nla_get_u32(&a, &info->expected_throughput);
            break;
        case NL80211_STA_INFO_RX_DURATION:
            ok = nla_get_u64(&a, &info->rx_airtime);
            break;
        case NL80211_STA_INFO_TX_DURATION:
            ok = nla_get_u64(&a, &info->tx_airtime);
            break;
        default:
            break;
        }
        // STA_INFO members have no table of their own: the attribute
        // table names them by number.
        if (!ok)
            return nl80211_invalid(nl80211_attr_name, a.type);
    }
    return r < 0 ? -EBADMSG : 0;
}

// Fills the caller's record from a station message. The address and the statistics go to separate
// fields, so their order in the message does not matter, and neither is required to be present.
int nl80211_sta_cb(uint8_t cmd, const struct nlattr *attrs, size_t len, void *arg)
{
    auto *info = static_cast<struct nl80211_station_info *>(arg);
    if (cmd != NL80211_CMD_NEW_STATION)
        return 0;
    struct nla_iter it;
    struct nla a;
    int r;
    nla_iter_init(&it, attrs, len);
    while ((r = nla_next(&it, &a)) > 0) {
        if (a.type == NL80211_ATTR_MAC) {
            // The length must match exactly, which also makes a.len a valid size for the copy
            // below.
            if (a.len != sizeof(info->addr))
                return nl80211_invalid(nl80211_attr_name, a.type);
            memcpy(info->addr, a.data, a.len);
        } else if (a.type == NL80211_ATTR_STA_INFO) {
            int err = nl80211_sta_info(&a, info);
            if (err < 0)
                return nl80211_invalid(nl80211_attr_name, a.type, err);
        }
    }
    return r < 0 ? -EBADMSG : 0;
}

// Reads cipher, sequence and key data, each only if the message has it. The record is not cleared
// here, so the caller zeroes it to recognise a missing part, for instance by a key_len of zero.
int nl80211_key_cb(uint8_t cmd, const struct nlattr *attrs, size_t len, void *arg)
{
    auto *key = static_cast<struct nl80211_key *>(arg);
    if (cmd != NL80211_CMD_NEW_KEY)
        return 0;
    struct nla_iter it;
    struct nla a;
    int r;
    nla_iter_init(&it, attrs, len);
    while ((r = nla_next(&it, &a)) > 0) {
        uint32_t cipher;
        if (a.type == NL80211_ATTR_KEY_CIPHER) {
            if (!nla_get_u32(&a, &cipher))
                return nl80211_invalid(nl80211_attr_name, a.type);
            nl80211_cipher_to_selector(cipher, key->cipher);
        } else if (a.type == NL80211_ATTR_KEY_SEQ) {
            // The sequence counter is taken only at its full six bytes, in the byte order in which
            // it arrives.
            if (a.len != 6)
                return nl80211_invalid(nl80211_attr_name, a.type);
            memcpy(key->seq, a.data, 6);
        } else if (a.type == NL80211_ATTR_KEY_DATA) {
            // Keys differ in length by cipher, so any length up to the buffer is accepted and
            // key_len records how much of it is valid. Bytes beyond that keep their former
            // content.
            if (a.len > sizeof(key->key))
                return nl80211_invalid(nl80211_attr_name, a.type);
            memcpy(key->key, a.data, a.len);
            key->key_len = uint8_t(a.len);
        }
    }
    return r < 0 ? -EBADMSG : 0;
}

// Events: a message with any attribute of the wrong size is ignored whole.
int nl80211_event_cb(uint8_t cmd, const struct nlattr *attrs, size_t len, void *arg)
{
    auto *out = static_cast<struct nl80211_event *>(arg);
    // The event is built in a local record and copied out only at the end, so a message that is
    // dropped halfway leaves the caller's record untouched. Attributes that are absent stay zero.
    struct nl80211_event ev = {};
    struct nla_iter it;
    struct nla a;
    int r;
    nla_iter_init(&it, attrs, len);
    while ((r = nla_next(&it, &a)) > 0) {
        uint32_t *field;
        switch (a.type) {
        case NL80211_ATTR_MAC:
            // Unlike the reply parsers, this returns 0 and logs nothing, so the caller cannot tell
            // a dropped message by the return value, only by its unchanged record.
            if (a.len != sizeof(ev.addr))
                return 0;
            memcpy(ev.addr, a.data, a.len);
            continue;
        case NL80211_ATTR_IFINDEX:
            field = &ev.ifindex;
            break;
        case NL80211_ATTR_WIPHY_FREQ:
            field = &ev.chandef.freq;
            break;
        case NL80211_ATTR_CHANNEL_WIDTH:
            field = &ev.chandef.width;
            break;
        case NL80211_ATTR_CENTER_FREQ1:
            field = &ev.chandef.center_freq1;
            break;
        case NL80211_ATTR_CENTER_FREQ2:
            field = &ev.chandef.center_freq2;
            break;
        default:
            continue;
        }
        if (!nla_get_u32(&a, field))
            return 0;
    }
    // A malformed block is dropped like a wrong length, even if the attributes before the damage
    // were good.
    if (r < 0)
        return 0;
    // No command is filtered out here: the number is handed on and the receiver picks the events
    // it wants. Each good message overwrites the whole record, so when several arrive the last one
    // stands.
    ev.cmd = cmd;
    *out = ev;
    return 0;
}
