// The simulated kernel's nl80211 commands, with the checks of the real
// kernel that the library relies on.
#include <linux/netlink.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fake_nl80211.h"
#include "fake_nl80211_int.h"

namespace fake80211
{

using namespace detail;

// Wiphys.

namespace
{

// All messages of a wiphy answer begin with these attributes, so a receiver of a split dump can
// tell which radio a fragment belongs to even when the fragment holds a single channel.
void put_wiphy_head(Msg &m, const Wiphy &w, uint32_t generation)
{
    m.num<uint32_t>(NL80211_ATTR_WIPHY, w.index);
    m.str(NL80211_ATTR_WIPHY_NAME, w.name);
    m.num<uint32_t>(NL80211_ATTR_GENERATION, generation);
}

void put_wiphy_basics(Msg &m, const Wiphy &w)
{
    m.num<uint8_t>(NL80211_ATTR_WIPHY_RETRY_SHORT, w.retry_short);
    m.num<uint8_t>(NL80211_ATTR_WIPHY_RETRY_LONG, w.retry_long);
    m.num<uint32_t>(NL80211_ATTR_WIPHY_RTS_THRESHOLD, w.rts_threshold);
    m.num<uint8_t>(NL80211_ATTR_WIPHY_COVERAGE_CLASS, w.coverage_class);
    m.num<uint32_t>(NL80211_ATTR_WIPHY_ANTENNA_AVAIL_TX, w.avail_antenna_tx);
    m.num<uint32_t>(NL80211_ATTR_WIPHY_ANTENNA_AVAIL_RX, w.avail_antenna_rx);
    m.num<uint32_t>(NL80211_ATTR_WIPHY_ANTENNA_TX, w.antenna_tx);
    m.num<uint32_t>(NL80211_ATTR_WIPHY_ANTENNA_RX, w.antenna_rx);
}

// The booleans are sent as flag attributes: present means true, absent means false. In an unsplit
// answer these follow the bands; in a split dump they form the last message of the radio.
void put_wiphy_features(Msg &m, const Wiphy &w)
{
    if (w.ap_uapsd)
        m.flag(NL80211_ATTR_SUPPORT_AP_UAPSD);
    m.num<uint32_t>(NL80211_ATTR_FEATURE_FLAGS, w.feature_flags);
    if (w.max_ap_assoc_sta)
        m.num<uint32_t>(NL80211_ATTR_MAX_AP_ASSOC_STA, w.max_ap_assoc_sta);
    if (w.support_5mhz)
        m.flag(NL80211_ATTR_SUPPORT_5_MHZ);
    if (w.support_10mhz)
        m.flag(NL80211_ATTR_SUPPORT_10_MHZ);
}

// HE data only in split dumps, like the kernel.
void put_band_info(Msg &m, const Band &b, bool large)
{
    if (b.ht) {
        m.put(NL80211_BAND_ATTR_HT_MCS_SET, b.ht_mcs.data(), b.ht_mcs.size());
        m.num<uint16_t>(NL80211_BAND_ATTR_HT_CAPA, b.ht_capa);
        m.num<uint8_t>(NL80211_BAND_ATTR_HT_AMPDU_FACTOR, b.ampdu_factor);
        m.num<uint8_t>(NL80211_BAND_ATTR_HT_AMPDU_DENSITY, b.ampdu_density);
    }
    if (b.vht) {
        m.put(NL80211_BAND_ATTR_VHT_MCS_SET, b.vht_mcs.data(), b.vht_mcs.size());
        m.num<uint32_t>(NL80211_BAND_ATTR_VHT_CAPA, b.vht_capa);
    }
    // `large` is true only for the capability message of a split dump. An empty list leaves out
    // the whole nest instead of sending an empty one.
    if (large && !b.iftype_data.empty()) {
        size_t list = m.start(NL80211_BAND_ATTR_IFTYPE_DATA);
        // These entries are numbered from 1, unlike the bitrates below and the channels in
        // get_wiphy, which are numbered from 0.
        uint16_t n = 1;
        for (const auto &d : b.iftype_data) {
            size_t e = m.start(n++);
            size_t types = m.start(NL80211_BAND_IFTYPE_ATTR_IFTYPES);
            // The bit mask becomes one flag attribute per interface type, with the type number as
            // attribute type: iftypes 0x8 gives a single flag of type 3 (AP). Bit 0 and bits above
            // 12 are not sent.
            for (uint16_t t = 1; t <= 12; t++)
                if (d.iftypes & (1u << t))
                    m.flag(t);
            m.end(types);
            if (!d.he_mac.empty())
                m.put(NL80211_BAND_IFTYPE_ATTR_HE_CAP_MAC, d.he_mac);
            if (!d.he_phy.empty())
                m.put(NL80211_BAND_IFTYPE_ATTR_HE_CAP_PHY, d.he_phy);
            if (!d.he_mcs.empty())
                m.put(NL80211_BAND_IFTYPE_ATTR_HE_CAP_MCS_SET, d.he_mcs);
            if (!d.he_ppe.empty())
                m.put(NL80211_BAND_IFTYPE_ATTR_HE_CAP_PPE, d.he_ppe);
            if (d.he_6ghz_capa)
                m.num<uint16_t>(NL80211_BAND_IFTYPE_ATTR_HE_6GHZ_CAPA, *d.he_6ghz_capa);
            m.end(e);
        }
        m.end(list);
    }
    size_t rates = m.start(NL80211_BAND_ATTR_RATES);
    for (size_t i = 0; i < b.bitrates.size(); i++) {
        size_t e = m.start(uint16_t(i));
        m.num<uint32_t>(NL80211_BITRATE_ATTR_RATE, b.bitrates[i].rate);
        if (b.bitrates[i].short_preamble)
            m.flag(NL80211_BITRATE_ATTR_2GHZ_SHORTPREAMBLE);
        m.end(e);
    }
    m.end(rates);
}

void put_channel(Msg &m, const Channel &c)
{
    m.num<uint32_t>(NL80211_FREQUENCY_ATTR_FREQ, c.freq);
    if (c.disabled)
        m.flag(NL80211_FREQUENCY_ATTR_DISABLED);
    if (c.no_ir) {
        m.flag(NL80211_FREQUENCY_ATTR_NO_IR);
        m.flag(4); // the old no-IBSS flag, still sent
    }
    if (c.radar) {
        m.flag(NL80211_FREQUENCY_ATTR_RADAR);
        // The three DFS attributes go together. A negative state leaves out all of them, since the
        // cast would turn -1 into 0xffffffff, and a channel without `radar` reports none of them
        // whatever its dfs_state.
        if (c.dfs_state >= 0) {
            m.num<uint32_t>(NL80211_FREQUENCY_ATTR_DFS_STATE, uint32_t(c.dfs_state));
            m.num<uint32_t>(NL80211_FREQUENCY_ATTR_DFS_TIME, c.dfs_time);
            m.num<uint32_t>(NL80211_FREQUENCY_ATTR_DFS_CAC_TIME, c.cac_time);
        }
    }
    if (c.indoor)
        m.flag(NL80211_FREQUENCY_ATTR_INDOOR_ONLY);
    m.num<uint32_t>(NL80211_FREQUENCY_ATTR_MAX_TX_POWER, c.max_power);
}

// Returns the first channel with this frequency, in the order of the band numbers, or null.
// Disabled channels are found too, so the caller has to test `disabled`. The pointer leads into
// the wiphy's own vector and lasts only until that vector changes.
const Channel *find_channel(const Wiphy &w, uint32_t freq)
{
    for (const auto &[n, b] : w.bands)
        for (const auto &c : b.channels)
            if (c.freq == freq)
                return &c;
    return nullptr;
}

} // namespace

// Works in two steps: first it selects the radios (one by interface, one by wiphy index, or all in
// a dump), then it writes each as one message or as a run of split messages. An interface index
// takes precedence if the request has both.
Kernel::Reply Kernel::get_wiphy(const Request &r, bool dump)
{
    Reply reply;
    std::vector<const Wiphy *> list;
    const Attr *ifindex = r.find(NL80211_ATTR_IFINDEX);
    const Attr *windex = r.find(NL80211_ATTR_WIPHY);
    const Wiphy *only = nullptr;
    if (ifindex) {
        Interface *i = iface(ifindex->u32());
        // An interface whose `wiphy` names no known radio ends up like an unknown interface:
        // `only` stays null and the request fails with ENODEV.
        only = i ? wiphy(i->wiphy) : nullptr;
    } else if (windex) {
        only = wiphy(windex->u32());
    }
    bool filtered = ifindex || windex;
    if (!dump) {
        // Without a dump exactly one radio must be named. No selector at all is EINVAL; a selector
        // that matches nothing is ENODEV.
        if (!only)
            return Reply::fail(filtered ? ENODEV : EINVAL);
        list.push_back(only);
    } else if (filtered) {
        reply.dump = true;
        // In a dump the failure goes into dump_error of a dump reply, not through Reply::fail as
        // in the branch above. An unfiltered dump with no radios is no failure, just an empty
        // list.
        if (!only) {
            reply.dump_error = ENODEV; // the dump callback fails
            return reply;
        }
        list.push_back(only);
    } else {
        reply.dump = true;
        for (const auto &w : wiphys)
            list.push_back(&w);
    }

    // The split form needs both a dump and the attribute. A plain request that carries the
    // attribute still gets one message per radio.
    bool split = dump && r.find(NL80211_ATTR_SPLIT_WIPHY_DUMP);
    for (const Wiphy *w : list) {
        if (!split) {
            Msg m;
            put_wiphy_head(m, *w, generation_);
            put_wiphy_basics(m, *w);
            size_t bands = m.start(NL80211_ATTR_WIPHY_BANDS);
            for (const auto &[n, b] : w->bands) {
                // Bands 0 (2.4 GHz) and 1 (5 GHz) pass; 2 (60 GHz) and 3 (6 GHz) are left out here
                // unless unsplit_all_bands is set. The split branch sends all of them.
                if (n > NL80211_BAND_5GHZ && !unsplit_all_bands)
                    continue;
                size_t band = m.start(uint16_t(n));
                put_band_info(m, b, false);
                size_t freqs = m.start(NL80211_BAND_ATTR_FREQS);
                for (size_t i = 0; i < b.channels.size(); i++) {
                    size_t c = m.start(uint16_t(i));
                    put_channel(m, b.channels[i]);
                    // Nests are closed from the innermost outwards, because the length of a nested
                    // attribute covers its members.
                    m.end(c);
                }
                m.end(freqs);
                m.end(band);
            }
            m.end(bands);
            put_wiphy_features(m, *w);
            reply.msgs.push_back({NL80211_CMD_NEW_WIPHY, m.b});
            continue;
        }
        // Split: basics, then each band's capabilities and each of its
        // channels in a message of its own, then the features.
        Msg m;
        put_wiphy_head(m, *w, generation_);
        put_wiphy_basics(m, *w);
        reply.msgs.push_back({NL80211_CMD_NEW_WIPHY, m.b});
        // For each band this adds one message plus one per channel. A radio with two bands of 14
        // and 25 channels therefore gives 1 + (1 + 14) + (1 + 25) + 1 = 43 messages. Each repeats
        // the nesting down from the band list, so a reader merges them by band number.
        for (const auto &[n, b] : w->bands) {
            Msg info;
            put_wiphy_head(info, *w, generation_);
            size_t bands = info.start(NL80211_ATTR_WIPHY_BANDS);
            size_t band = info.start(uint16_t(n));
            put_band_info(info, b, true);
            info.end(band);
            info.end(bands);
            reply.msgs.push_back({NL80211_CMD_NEW_WIPHY, info.b});
            for (size_t i = 0; i < b.channels.size(); i++) {
                Msg ch;
                put_wiphy_head(ch, *w, generation_);
                size_t bands2 = ch.start(NL80211_ATTR_WIPHY_BANDS);
                size_t band2 = ch.start(uint16_t(n));
                size_t freqs = ch.start(NL80211_BAND_ATTR_FREQS);
                // The channel keeps its index within the band although it is alone in its message.
                // With 0 in every message, a reader that merges by index would take them all for
                // the same channel.
                size_t c = ch.start(uint16_t(i));
                put_channel(ch, b.channels[i]);
                ch.end(c);
                ch.end(freqs);
                ch.end(band2);
                ch.end(bands2);
                reply.msgs.push_back({NL80211_CMD_NEW_WIPHY, ch.b});
            }
        }
        Msg f;
        put_wiphy_head(f, *w, generation_);
        put_wiphy_features(f, *w);
        reply.msgs.push_back({NL80211_CMD_NEW_WIPHY, f.b});
    }
    return reply;
}

// Interfaces.

namespace
{

Bytes interface_message(const Interface &i, uint32_t generation)
{
    Msg m;
    m.num<uint32_t>(NL80211_ATTR_IFINDEX, i.ifindex);
    m.str(NL80211_ATTR_IFNAME, i.name);
    m.num<uint32_t>(NL80211_ATTR_IFTYPE, i.iftype);
    m.num<uint32_t>(NL80211_ATTR_WIPHY, i.wiphy);
    // The wiphy index fills the upper half and the interface index the lower: wiphy 1 with
    // interface 5 gives 0x100000005. The cast has to come before the shift, as shifting a 32-bit
    // value by 32 is undefined.
    m.num<uint64_t>(NL80211_ATTR_WDEV, uint64_t(i.wiphy) << 32 | i.ifindex);
    m.put(NL80211_ATTR_MAC, i.addr.data(), 6);
    m.num<uint32_t>(NL80211_ATTR_GENERATION, generation);
    // An interface that has had no channel set sends no channel attributes at all, rather than a
    // frequency of 0.
    if (i.chandef)
        put_chandef(m, *i.chandef);
    // The signed level travels as its two's complement bits, so -100 mBm is sent as 0xffffff9c and
    // the reader has to cast it back.
    m.num<uint32_t>(NL80211_ATTR_WIPHY_TX_POWER_LEVEL, uint32_t(i.tx_power));
    return m.b;
}

} // namespace

Kernel::Reply Kernel::get_interface(const Request &r, bool dump)
{
    Reply reply;
    if (!dump) {
        const Attr *a = r.find(NL80211_ATTR_IFINDEX);
        if (!is_u32(a))
            return Reply::fail(EINVAL);
        Interface *i = iface(a->u32());
        if (!i)
            return Reply::fail(ENODEV);
        reply.msgs.push_back({NL80211_CMD_NEW_INTERFACE, interface_message(*i, generation_)});
        return reply;
    }
    reply.dump = true;
    const Attr *w = r.find(NL80211_ATTR_WIPHY);
    // The wiphy filter merely skips interfaces here. One that matches nothing gives an empty dump
    // that succeeds, unlike the ENODEV of a filtered get_wiphy dump.
    for (const auto &i : interfaces)
        if (!w || i.wiphy == w->u32())
            reply.msgs.push_back({NL80211_CMD_NEW_INTERFACE, interface_message(i, generation_)});
    return reply;
}

// Finds the interface of the request; `err` says why there is none.
static Interface *request_iface(Kernel &k, const Request &r, int *err)
{
    // `*err` is written only when null is returned. Callers that leave their variable
    // uninitialised may read it only in that case; those that pass it on to request_mac start it
    // at 0, because that function does not clear it either.
    const Attr *a = r.find(NL80211_ATTR_IFINDEX);
    if (!is_u32(a)) {
        *err = EINVAL;
        return nullptr;
    }
    Interface *i = k.iface(a->u32());
    if (!i)
        *err = ENODEV;
    return i;
}

// The channel of a request: it must exist on the radio and be enabled.
static int request_chandef(Kernel &k, const Request &r, const Interface &i, Chandef *out)
{
    const Attr *freq = r.find(NL80211_ATTR_WIPHY_FREQ);
    if (!is_u32(freq))
        return EINVAL;
    // The channel is built in a local and copied to `*out` only after the last check, so a failed
    // request leaves the caller's Chandef as it was.
    Chandef c;
    c.freq = freq->u32();
    c.width = 0; // no width: 20 MHz without HT
    if (const Attr *w = r.find(NL80211_ATTR_CHANNEL_WIDTH)) {
        if (!is_u32(w))
            return EINVAL;
        c.width = w->u32();
    }
    // Pairs each attribute type with the field it fills. Both centre frequencies are optional at
    // this point and stay 0 when absent; whether the first is needed depends on the width, checked
    // below.
    for (auto [type, field] : {std::pair{NL80211_ATTR_CENTER_FREQ1, &c.center_freq1},
                               std::pair{NL80211_ATTR_CENTER_FREQ2, &c.center_freq2}}) {
        if (const Attr *a = r.find(type)) {
            if (!is_u32(a))
                return EINVAL;
            *field = a->u32();
        }
    }
    const Wiphy *w = k.wiphy(i.wiphy);
    // A missing radio, an unknown frequency and a disabled channel all end in the same EINVAL.
    const Channel *ch = w ? find_channel(*w, c.freq) : nullptr;
    if (!ch || ch->disabled)
        return EINVAL;
    // Codes 2 to 5 are 40, 80, 80+80 and 160 MHz, where the control frequency alone does not say
    // where the block lies. Frequency 5180 with width 3 needs a centre such as 5210; with width 0
    // or 1 the centre may be left out.
    if (c.width >= 2 && c.width <= 5 && c.center_freq1 == 0)
        return EINVAL;
    *out = c;
    return 0;
}

Kernel::Reply Kernel::set_interface(const Request &r)
{
    int err;
    Interface *i = request_iface(*this, r, &err);
    if (!i)
        return Reply::fail(err);
    // The error a test has set takes effect before the attributes are looked at, so the request is
    // refused with the model unchanged even if it is well formed.
    if (i->set_iftype_error)
        return Reply::fail(i->set_iftype_error);
    const Attr *type = r.find(NL80211_ATTR_IFTYPE);
    if (type && (!is_u32(type) || type->u32() == 0 || type->u32() > 12))
        return Reply::fail(EINVAL);
    // Without a type attribute the current type stays, so a request can change just the monitor
    // flags.
    uint32_t iftype = type ? type->u32() : i->iftype;
    const Attr *flags = r.find(NL80211_ATTR_MNTR_FLAGS);
    // The check uses the resulting type, not the present one: a request that switches to monitor
    // mode and sets the flags in one go is accepted.
    if (flags && iftype != NL80211_IFTYPE_MONITOR)
        return Reply::fail(EINVAL);
    i->iftype = iftype;
    if (flags) {
        // The new flags replace the old ones instead of adding to them. Each nested flag of type n
        // sets bit n, so types 1 and 3 give 0xa. An empty nest clears all flags, while a missing
        // one leaves them alone.
        i->monitor_flags = 0;
        for (const auto &f : flags->nested())
            i->monitor_flags |= 1u << f.type;
    }
    // Leaving AP mode ends beaconing, so that start_ap does not answer EALREADY after the
    // interface has become an access point again.
    if (iftype != NL80211_IFTYPE_AP)
        i->beaconing = false;
    return Reply();
}

Kernel::Reply Kernel::set_channel(const Request &r)
{
    int err;
    Interface *i = request_iface(*this, r, &err);
    if (!i)
        return Reply::fail(err);
    if (i->set_channel_error)
        return Reply::fail(i->set_channel_error);
    Chandef c;
    if ((err = request_chandef(*this, r, *i, &c)) != 0)
        return Reply::fail(err);
    // Reached only when request_chandef accepted the channel. start_ap falls back on this value if
    // its own request names no frequency.
    i->chandef = c;
    return Reply();
}

Kernel::Reply Kernel::set_wiphy(const Request &r)
{
    Interface *i = nullptr;
    Wiphy *w = nullptr;
    // `i` is set only when the request names an interface; the queue parameters below depend on
    // that. An interface index that leads nowhere does not fall back to the wiphy attribute, and
    // ends in ENODEV.
    if (const Attr *a = r.find(NL80211_ATTR_IFINDEX)) {
        i = is_u32(a) ? iface(a->u32()) : nullptr;
        w = i ? wiphy(i->wiphy) : nullptr;
    } else if (const Attr *a = r.find(NL80211_ATTR_WIPHY)) {
        w = is_u32(a) ? wiphy(a->u32()) : nullptr;
    }
    if (!w)
        return Reply::fail(ENODEV);
    if (const Attr *txq = r.find(NL80211_ATTR_WIPHY_TXQ_PARAMS)) {
        // Queue parameters belong to an interface, so a request addressed by wiphy index alone has
        // a null `i` and fails here.
        if (!i || i->iftype != NL80211_IFTYPE_AP)
            return Reply::fail(EINVAL);
        if (!i->running)
            return Reply::fail(ENETDOWN);
        for (const auto &entry : txq->nested()) {
            const Attr *ac = entry.find(NL80211_TXQ_ATTR_AC);
            bool complete = is_u8(ac) && is_u16(entry.find(NL80211_TXQ_ATTR_TXOP)) &&
                            is_u16(entry.find(NL80211_TXQ_ATTR_CWMIN)) &&
                            is_u16(entry.find(NL80211_TXQ_ATTR_CWMAX)) &&
                            is_u8(entry.find(NL80211_TXQ_ATTR_AIFS));
            // `complete` has to be tested first: it establishes that the access category attribute
            // is there before its value is read. The four categories are 0 to 3.
            if (!complete || entry.find(NL80211_TXQ_ATTR_AC)->u8() >= 4)
                return Reply::fail(EINVAL);
            // The entry is kept as raw attribute bytes under its access category, so a later
            // request replaces just the categories it names.
            i->txq[entry.find(NL80211_TXQ_ATTR_AC)->u8()] = entry.data;
        }
    }
    if (const Attr *setting = r.find(NL80211_ATTR_WIPHY_TX_POWER_SETTING)) {
        const Attr *level = r.find(NL80211_ATTR_WIPHY_TX_POWER_LEVEL);
        // Setting 0 (automatic) needs no level, whereas 1 (limited) and 2 (fixed) do. The order of
        // the tests matters, because the value of `setting` may be read only after its size is
        // known to be right.
        if (!is_u32(setting) || setting->u32() > 2 || (setting->u32() != 0 && !is_u32(level)))
            return Reply::fail(EINVAL);
        w->tx_power_setting = setting->u32();
        w->tx_power_level = level ? int32_t(level->u32()) : 0;
        // The interface's own power follows only if the request named the interface. A change by
        // wiphy index alone is recorded in the wiphy and leaves get_interface reporting the old
        // level.
        if (i)
            i->tx_power = w->tx_power_level;
    }
    return Reply();
}

// Access points.

Kernel::Reply Kernel::start_ap(const Request &r)
{
    int err;
    Interface *i = request_iface(*this, r, &err);
    if (!i)
        return Reply::fail(err);
    // The order of these checks decides which error is reported: a stopped interface of the wrong
    // type gives EOPNOTSUPP, not ENETDOWN, and EALREADY is reached only by a running access point.
    if (i->iftype != NL80211_IFTYPE_AP)
        return Reply::fail(EOPNOTSUPP);
    if (!i->running)
        return Reply::fail(ENETDOWN);
    if (i->beaconing)
        return Reply::fail(EALREADY);
    const Attr *head = r.find(NL80211_ATTR_BEACON_HEAD);
    const Attr *bi = r.find(NL80211_ATTR_BEACON_INTERVAL);
    const Attr *dtim = r.find(NL80211_ATTR_DTIM_PERIOD);
    if (!head || !is_u32(bi) || !is_u32(dtim))
        return Reply::fail(EINVAL);
    Chandef c;
    // A frequency in the request wins and must pass request_chandef. Otherwise the channel from an
    // earlier request is reused, and without one the access point cannot start.
    if (r.find(NL80211_ATTR_WIPHY_FREQ)) {
        if ((err = request_chandef(*this, r, *i, &c)) != 0)
            return Reply::fail(err);
    } else if (i->chandef) {
        c = *i->chandef;
    } else {
        return Reply::fail(EINVAL);
    }
    const Attr *smps = r.find(NL80211_ATTR_SMPS_MODE);
    if (smps && (!is_u8(smps) || smps->u8() > 2))
        return Reply::fail(EINVAL);
    // All checks are done by now, so a refused request leaves the interface untouched. Optional
    // values are reset rather than kept: no tail attribute means an empty tail, no SMPS attribute
    // means mode 0.
    i->beacon_head = head->data;
    const Attr *tail = r.find(NL80211_ATTR_BEACON_TAIL);
    i->beacon_tail = tail ? tail->data : Bytes();
    i->beacon_interval = bi->u32();
    i->dtim_period = dtim->u32();
    i->smps_mode = smps ? smps->u8() : 0;
    i->chandef = c;
    // This flag is what set_beacon, channel_switch and stop_ap test, so none of them succeeds
    // before start_ap has been accepted.
    i->beaconing = true;
    return Reply();
}

Kernel::Reply Kernel::set_beacon(const Request &r)
{
    int err;
    Interface *i = request_iface(*this, r, &err);
    if (!i)
        return Reply::fail(err);
    if (i->iftype != NL80211_IFTYPE_AP)
        return Reply::fail(EOPNOTSUPP);
    if (!i->running)
        return Reply::fail(ENETDOWN);
    if (!i->beaconing)
        return Reply::fail(EINVAL);
    // Unlike in start_ap, an absent head or tail keeps the stored one. Beacon interval and DTIM
    // period are not changed by this command.
    if (const Attr *head = r.find(NL80211_ATTR_BEACON_HEAD))
        i->beacon_head = head->data;
    if (const Attr *tail = r.find(NL80211_ATTR_BEACON_TAIL))
        i->beacon_tail = tail->data;
    return Reply();
}

Kernel::Reply Kernel::stop_ap(const Request &r)
{
    int err;
    Interface *i = request_iface(*this, r, &err);
    if (!i)
        return Reply::fail(err);
    if (!i->running)
        return Reply::fail(ENETDOWN);
    if (!i->beaconing)
        return Reply::fail(ENOENT);
    // Channel, stations, keys and BSS settings survive the stop. A later start_ap without a
    // frequency thus comes up on the same channel.
    i->beaconing = false;
    i->beacon_head.clear();
    i->beacon_tail.clear();
    return Reply();
}

// The request holds two beacons: the one nested in CSA_IES announces the switch, the one at top
// level is used after it. The model moves to the new channel at once, without counting down and
// without sending an event from here.
Kernel::Reply Kernel::channel_switch(const Request &r)
{
    int err;
    Interface *i = request_iface(*this, r, &err);
    if (!i)
        return Reply::fail(err);
    if (i->iftype != NL80211_IFTYPE_AP)
        return Reply::fail(EOPNOTSUPP);
    if (!i->beaconing)
        return Reply::fail(ENOTCONN);
    const Attr *count = r.find(NL80211_ATTR_CH_SWITCH_COUNT);
    const Attr *csa = r.find(NL80211_ATTR_CSA_IES);
    if (!is_u32(count) || !csa || !r.find(NL80211_ATTR_BEACON_HEAD))
        return Reply::fail(EINVAL);
    const Attr *offs = csa->find(NL80211_ATTR_CNTDWN_OFFS_BEACON);
    // The offsets are an array of 16-bit values, so the payload must be non-empty and of even
    // length. The loop below relies on this when it loads two bytes at a time.
    if (!offs || offs->data.empty() || offs->data.size() % 2)
        return Reply::fail(EINVAL);
    Bytes offsets = offs->data;
    const Attr *csa_tail = csa->find(NL80211_ATTR_BEACON_TAIL);
    Bytes tail = csa_tail ? csa_tail->data : Bytes();
    // Each counter offset must point at the count in the announcing beacon.
    for (size_t n = 0; n < offsets.size(); n += 2) {
        // Offsets count from the start of the announcing tail. With a count of 5 and an offset of
        // 10, tail[10] must be 5. Without a tail each offset is out of range, and a count above
        // 255 can never equal a byte, so both are refused.
        uint16_t off = load<uint16_t>(&offsets[n]);
        if (off >= tail.size() || tail[off] != count->u32())
            return Reply::fail(EINVAL, "bad counter offset", 0);
    }
    Chandef c;
    if ((err = request_chandef(*this, r, *i, &c)) != 0)
        return Reply::fail(err);
    // From here on only the beacon for the new channel is stored. The announcing one was needed
    // just for the check above.
    i->chandef = c;
    i->beacon_head = r.find(NL80211_ATTR_BEACON_HEAD)->data;
    const Attr *after_tail = r.find(NL80211_ATTR_BEACON_TAIL);
    i->beacon_tail = after_tail ? after_tail->data : Bytes();
    return Reply();
}

Kernel::Reply Kernel::set_bss(const Request &r)
{
    int err;
    Interface *i = request_iface(*this, r, &err);
    if (!i)
        return Reply::fail(err);
    if (i->iftype != NL80211_IFTYPE_AP)
        return Reply::fail(EOPNOTSUPP);
    // Sizes are checked before the stored settings are cleared further down, so a refused request
    // keeps the previous ones.
    for (uint16_t t : {NL80211_ATTR_BSS_CTS_PROT, NL80211_ATTR_BSS_SHORT_PREAMBLE,
                       NL80211_ATTR_BSS_SHORT_SLOT_TIME}) {
        const Attr *a = r.find(t);
        if (a && !is_u8(a))
            return Reply::fail(EINVAL);
    }
    const Attr *opmode = r.find(NL80211_ATTR_BSS_HT_OPMODE);
    if (opmode && !is_u16(opmode))
        return Reply::fail(EINVAL);
    const Attr *rates = r.find(NL80211_ATTR_BSS_BASIC_RATES);
    if (rates && (rates->data.empty() || rates->data.size() > 32))
        return Reply::fail(EINVAL);
    // Each request replaces the settings as a whole; a value from an earlier request that is not
    // repeated disappears. Attributes without a check above are recorded too, under their type.
    i->bss.clear();
    for (const auto &a : r.top)
        if (a.type != NL80211_ATTR_IFINDEX)
            i->bss[a.type] = a.data;
    return Reply();
}

// Stations.

static std::optional<Mac> request_mac(const Request &r, int *err)
{
    // There are three outcomes: an address, none with `*err` untouched (attribute absent), and
    // none with EINVAL (wrong length). Callers to which an address is optional must test `err`,
    // which they have to set to 0 beforehand.
    const Attr *a = r.find(NL80211_ATTR_MAC);
    if (!a)
        return std::nullopt;
    if (a->data.size() != 6) {
        *err = EINVAL;
        return std::nullopt;
    }
    Mac m;
    std::copy(a->data.begin(), a->data.end(), m.begin());
    return m;
}

Kernel::Reply Kernel::new_station(const Request &r)
{
    int err = 0;
    Interface *i = request_iface(*this, r, &err);
    if (!i)
        return Reply::fail(err);
    if (i->iftype != NL80211_IFTYPE_AP)
        return Reply::fail(EOPNOTSUPP);
    if (!i->running)
        return Reply::fail(ENETDOWN);
    std::optional<Mac> mac = request_mac(r, &err);
    const Attr *aid = r.find(NL80211_ATTR_STA_AID);
    const Attr *li = r.find(NL80211_ATTR_STA_LISTEN_INTERVAL);
    const Attr *rates = r.find(NL80211_ATTR_STA_SUPPORTED_RATES);
    const Attr *capa = r.find(NL80211_ATTR_STA_CAPABILITY);
    const Attr *flags = r.find(NL80211_ATTR_STA_FLAGS2);
    const Attr *ht = r.find(NL80211_ATTR_HT_CAPABILITY);
    const Attr *vht = r.find(NL80211_ATTR_VHT_CAPABILITY);
    const Attr *he = r.find(NL80211_ATTR_HE_CAPABILITY);
    // One condition covers both missing and malformed attributes, and each size is tested before
    // the value is read. Association IDs run from 1 to 2007. HT and VHT capabilities have fixed
    // sizes of 26 and 12 bytes, while the HE ones vary between 16 and 54.
    if (!mac || !is_u16(aid) || aid->u16() == 0 || aid->u16() > 2007 || !is_u16(li) || !rates ||
        rates->data.empty() || rates->data.size() > 32 || (capa && !is_u16(capa)) ||
        (flags && flags->data.size() != 8) || (ht && ht->data.size() != 26) ||
        (vht && vht->data.size() != 12) || (he && (he->data.size() < 16 || he->data.size() > 54)))
        return Reply::fail(EINVAL);
    // Adding never overwrites: a known station has to be changed with set_station or removed
    // first.
    if (i->stations.count(*mac))
        return Reply::fail(EEXIST);
    Station s;
    s.addr = *mac;
    s.aid = aid->u16();
    s.listen_interval = li->u16();
    s.capability = capa ? capa->u16() : 0;
    s.supported_rates = rates->data;
    if (flags) {
        // The attribute holds two 32-bit words, the mask and then the values. Bits outside the
        // mask are dropped: mask 0x6 with values 0xc leaves 0x4.
        s.flags_mask = load<uint32_t>(flags->data.data());
        s.flags_set = load<uint32_t>(flags->data.data() + 4) & s.flags_mask;
        s.flags = s.flags_set;
    }
    if (const Attr *wme = r.find(NL80211_ATTR_STA_WME)) {
        const Attr *q = wme->find(NL80211_STA_WME_UAPSD_QUEUES);
        // Four bits, one per access category; the service period length below has two. A failure
        // here leaves no half-made station, as `s` is stored only at the end.
        if (q && (!is_u8(q) || q->u8() > 0x0f))
            return Reply::fail(EINVAL);
        if (q)
            s.uapsd_queues = q->u8();
        const Attr *sp = wme->find(NL80211_STA_WME_MAX_SP);
        if (sp && (!is_u8(sp) || sp->u8() > 3))
            return Reply::fail(EINVAL);
        if (sp)
            s.max_sp = sp->u8();
    }
    if (ht)
        s.ht_capa = ht->data;
    if (vht)
        s.vht_capa = vht->data;
    if (he)
        s.he_capa = he->data;
    i->stations[*mac] = s;
    return Reply();
}

Kernel::Reply Kernel::set_station(const Request &r)
{
    int err = 0;
    Interface *i = request_iface(*this, r, &err);
    if (!i)
        return Reply::fail(err);
    std::optional<Mac> mac = request_mac(r, &err);
    // The address is mandatory here, so an absent one and a malformed one need no telling apart.
    if (!mac)
        return Reply::fail(EINVAL);
    auto it = i->stations.find(*mac);
    if (it == i->stations.end())
        return Reply::fail(ENOENT);
    if (const Attr *flags = r.find(NL80211_ATTR_STA_FLAGS2)) {
        if (flags->data.size() != 8)
            return Reply::fail(EINVAL);
        uint32_t mask = load<uint32_t>(flags->data.data());
        uint32_t set = load<uint32_t>(flags->data.data() + 4) & mask;
        it->second.flags_mask = mask;
        it->second.flags_set = set;
        // Bits outside the mask keep their state. With flags 0x6, mask 0x3 and values 0x1 the
        // result is 0x4 | 0x1 = 0x5: bit 0 set, bit 1 cleared, bit 2 kept.
        it->second.flags = (it->second.flags & ~mask) | set;
    }
    return Reply();
}

Kernel::Reply Kernel::del_station(const Request &r)
{
    int err = 0;
    Interface *i = request_iface(*this, r, &err);
    if (!i)
        return Reply::fail(err);
    std::optional<Mac> mac = request_mac(r, &err);
    // This test must come before the one for a missing address. A malformed address also yields no
    // value, and would otherwise remove all stations.
    if (err)
        return Reply::fail(err);
    if (!mac) {
        // No address means all stations, which succeeds even if there are none. Naming an unknown
        // station is an error, by contrast.
        i->stations.clear();
        return Reply();
    }
    if (!i->stations.erase(*mac))
        return Reply::fail(ENOENT);
    return Reply();
}

static void put_rate(Msg &m, uint16_t type, const RateInfo &rate)
{
    size_t n = m.start(type);
    // Converts to units of 100 kbit/s, rounding down: 6500000 bit/s becomes 65. Below 100000 bit/s
    // the result is 0 and no rate attribute is sent, though the nest itself still is.
    uint64_t units = rate.bitrate / 100000;
    // The kernel sends the 32-bit rate, and the 16-bit one while it fits.
    if (units)
        m.num<uint32_t>(NL80211_RATE_INFO_BITRATE32, uint32_t(units));
    // The largest rate that fits in 16 bits is 65535 units, or 6553.5 Mbit/s. A rate of 96078
    // units is sent in the 32-bit attribute alone.
    if (units && units < 0x10000)
        m.num<uint16_t>(NL80211_RATE_INFO_BITRATE, uint16_t(units));
    // The HT index already implies the number of streams, so no NSS goes with it, unlike for VHT
    // and HE. A legacy rate (kind 0) has no MCS attributes.
    if (rate.mcs_kind == 1)
        m.num<uint8_t>(NL80211_RATE_INFO_MCS, rate.mcs);
    if (rate.mcs_kind == 2) {
        m.num<uint8_t>(NL80211_RATE_INFO_VHT_MCS, rate.mcs);
        m.num<uint8_t>(NL80211_RATE_INFO_VHT_NSS, rate.nss);
    }
    if (rate.mcs_kind == 4) {
        m.num<uint8_t>(NL80211_RATE_INFO_HE_MCS, rate.mcs);
        m.num<uint8_t>(NL80211_RATE_INFO_HE_NSS, rate.nss);
        m.num<uint8_t>(NL80211_RATE_INFO_HE_GI, rate.he_gi);
        m.num<uint8_t>(NL80211_RATE_INFO_HE_DCM, rate.he_dcm);
        m.num<uint8_t>(NL80211_RATE_INFO_HE_RU_ALLOC, rate.he_ru);
    }
    if (rate.short_gi)
        m.flag(NL80211_RATE_INFO_SHORT_GI);
    switch (rate.width) {
    case 5:
        m.flag(NL80211_RATE_INFO_5_MHZ_WIDTH);
        break;
    case 10:
        m.flag(NL80211_RATE_INFO_10_MHZ_WIDTH);
        break;
    case 40:
        m.flag(NL80211_RATE_INFO_40_MHZ_WIDTH);
        break;
    case 80:
        m.flag(NL80211_RATE_INFO_80_MHZ_WIDTH);
        break;
    case 8080:
        m.flag(NL80211_RATE_INFO_80P80_MHZ_WIDTH);
        break;
    case 160:
        m.flag(NL80211_RATE_INFO_160_MHZ_WIDTH);
        break;
    // 20 MHz has no flag of its own: a reader takes the absence of a width flag to mean it.
    default:
        break;
    }
    m.end(n);
}

Kernel::Reply Kernel::get_station(const Request &r)
{
    int err = 0;
    Interface *i = request_iface(*this, r, &err);
    if (!i)
        return Reply::fail(err);
    std::optional<Mac> mac = request_mac(r, &err);
    if (!mac)
        return Reply::fail(EINVAL);
    auto it = i->stations.find(*mac);
    if (it == i->stations.end())
        return Reply::fail(ENOENT);
    const StaStats &s = it->second.stats;
    Msg m;
    m.num<uint32_t>(NL80211_ATTR_IFINDEX, i->ifindex);
    m.put(NL80211_ATTR_MAC, mac->data(), 6);
    m.num<uint32_t>(NL80211_ATTR_GENERATION, generation_);
    size_t info = m.start(NL80211_ATTR_STA_INFO);
    m.num<uint32_t>(NL80211_STA_INFO_INACTIVE_TIME, s.inactive_time);
    m.num<uint32_t>(NL80211_STA_INFO_CONNECTED_TIME, s.connected_time);
    // Writes the 64-bit pair, or nothing if it is switched off. Being a lambda it can be called
    // before or after the 32-bit pair, and the two opposite tests of bytes64_first make sure it
    // runs exactly once.
    auto bytes64 = [&] {
        if (s.bytes64) {
            m.num<uint64_t>(NL80211_STA_INFO_RX_BYTES64, s.rx_bytes);
            m.num<uint64_t>(NL80211_STA_INFO_TX_BYTES64, s.tx_bytes);
        }
    };
    if (s.bytes64_first)
        bytes64();
    if (s.bytes32) {
        // The cast keeps the low 32 bits, so 5000000000 bytes are reported as 705032704 here and
        // in full in the 64-bit counter.
        m.num<uint32_t>(NL80211_STA_INFO_RX_BYTES, uint32_t(s.rx_bytes));
        m.num<uint32_t>(NL80211_STA_INFO_TX_BYTES, uint32_t(s.tx_bytes));
    }
    if (!s.bytes64_first)
        bytes64();
    m.num<uint64_t>(NL80211_STA_INFO_RX_DURATION, s.rx_duration);
    m.num<uint64_t>(NL80211_STA_INFO_TX_DURATION, s.tx_duration);
    // Signed levels are sent as a byte in two's complement: -60 goes out as 196.
    m.num<uint8_t>(NL80211_STA_INFO_SIGNAL, uint8_t(s.signal));
    m.num<uint8_t>(NL80211_STA_INFO_SIGNAL_AVG, uint8_t(s.signal_avg));
    put_rate(m, NL80211_STA_INFO_TX_BITRATE, s.tx_rate);
    put_rate(m, NL80211_STA_INFO_RX_BITRATE, s.rx_rate);
    m.num<uint32_t>(NL80211_STA_INFO_RX_PACKETS, s.rx_packets);
    m.num<uint32_t>(NL80211_STA_INFO_TX_PACKETS, s.tx_packets);
    m.num<uint32_t>(NL80211_STA_INFO_TX_RETRIES, s.tx_retries);
    m.num<uint32_t>(NL80211_STA_INFO_TX_FAILED, s.tx_failed);
    if (s.expected_throughput)
        m.num<uint32_t>(NL80211_STA_INFO_EXPECTED_THROUGHPUT, s.expected_throughput);
    m.end(info);
    Reply reply;
    reply.msgs.push_back({NL80211_CMD_NEW_STATION, m.b});
    return reply;
}

// Keys, with cfg80211's checks of indexes, lengths and defaults.

Kernel::Reply Kernel::new_key(const Request &r)
{
    int err = 0;
    Interface *i = request_iface(*this, r, &err);
    if (!i)
        return Reply::fail(err);
    std::optional<Mac> mac = request_mac(r, &err);
    // A malformed address is refused, but an absent one is valid and makes this a group key.
    if (err)
        return Reply::fail(err);
    const Attr *idx = r.find(NL80211_ATTR_KEY_IDX);
    const Attr *cipher = r.find(NL80211_ATTR_KEY_CIPHER);
    const Attr *data = r.find(NL80211_ATTR_KEY_DATA);
    const Attr *seq = r.find(NL80211_ATTR_KEY_SEQ);
    if (!is_u8(idx) || !is_u32(cipher) || !data)
        return Reply::fail(EINVAL);
    const CipherInfo *ci = cipher_info(cipher->u32());
    // The length must match the cipher exactly, and a sequence counter is accepted only for
    // ciphers that have one, with 6 bytes.
    if (!ci || data->data.size() != ci->key_len)
        return Reply::fail(EINVAL);
    if (seq && (!ci->seq || seq->data.size() != 6))
        return Reply::fail(EINVAL);
    uint8_t k = idx->u8();
    // Management ciphers take index 4 or 5 and no address; the others take 0 to 3. The narrower
    // limit for pairwise keys follows below, so index 2 passes without an address and fails with
    // one.
    if (ci->mgmt ? (k < 4 || k > 5 || mac) : k > 3)
        return Reply::fail(EINVAL);
    if (mac) {
        if (k > 1)
            return Reply::fail(EINVAL);
        // A pairwise key needs its station, so new_station has to come first.
        if (!i->stations.count(*mac))
            return Reply::fail(ENOENT);
    }
    Key key;
    key.addr = mac;
    key.idx = k;
    key.cipher = cipher->u32();
    key.data = data->data;
    // A missing counter is stored as six zero bytes, so get_key has one to report either way.
    key.seq = seq ? seq->data : Bytes(6, 0);
    // `this->` is required because the local `key` hides the member function. Overwriting the old
    // entry keeps one key per address and index.
    if (Key *old = this->key(i->ifindex, mac, k))
        *old = key;
    else
        i->keys.push_back(key);
    return Reply();
}

Kernel::Reply Kernel::set_key(const Request &r)
{
    int err = 0;
    Interface *i = request_iface(*this, r, &err);
    if (!i)
        return Reply::fail(err);
    // The address itself is not used. The call is made for its error, which refuses one of the
    // wrong length.
    request_mac(r, &err);
    if (err)
        return Reply::fail(err);
    const Attr *idx = r.find(NL80211_ATTR_KEY_IDX);
    if (!is_u8(idx))
        return Reply::fail(EINVAL);
    uint8_t k = idx->u8();
    bool def = r.find(NL80211_ATTR_KEY_DEFAULT) != nullptr;
    bool defmgmt = r.find(NL80211_ATTR_KEY_DEFAULT_MGMT) != nullptr;
    // Without explicit types a default key serves unicast and multicast, a default management key
    // multicast only. The types attribute, if present, replaces both values.
    bool uni = def, multi = def || defmgmt;
    if (const Attr *types = r.find(NL80211_ATTR_KEY_DEFAULT_TYPES)) {
        uni = types->find(NL80211_KEY_DEFAULT_TYPE_UNICAST) != nullptr;
        multi = types->find(NL80211_KEY_DEFAULT_TYPE_MULTICAST) != nullptr;
    }
    if (def && defmgmt)
        return Reply::fail(EINVAL, "key with def && defmgmt is invalid");
    if (defmgmt && (k < 4 || k > 5))
        return Reply::fail(EINVAL, "defmgmt key idx not 4 or 5");
    if (def && k > 3)
        return Reply::fail(EINVAL, "def key idx not 0-3");
    if (!def && !defmgmt)
        return Reply::fail(EINVAL);
    // A management key can be the default for multicast alone, so explicit types that add unicast
    // or omit multicast are refused.
    if (defmgmt && (uni || !multi))
        return Reply::fail(EINVAL);
    // The two defaults are kept apart, so choosing a management key leaves the data key's default
    // and its types in place.
    if (def) {
        i->default_key = k;
        i->default_unicast = uni;
        i->default_multicast = multi;
    } else {
        i->default_mgmt_key = k;
    }
    return Reply();
}

Kernel::Reply Kernel::del_key(const Request &r)
{
    int err = 0;
    Interface *i = request_iface(*this, r, &err);
    if (!i)
        return Reply::fail(err);
    std::optional<Mac> mac = request_mac(r, &err);
    const Attr *idx = r.find(NL80211_ATTR_KEY_IDX);
    if (err || !is_u8(idx))
        return Reply::fail(EINVAL);
    // Index and address must both match. An absent address equals only an absent one, so deleting
    // group key 0 leaves the pairwise keys with index 0.
    auto it = std::find_if(i->keys.begin(), i->keys.end(),
                           [&](const Key &k) { return k.idx == idx->u8() && k.addr == mac; });
    if (it == i->keys.end())
        return Reply::fail(ENOENT);
    i->keys.erase(it);
    return Reply();
}

Kernel::Reply Kernel::get_key(const Request &r)
{
    int err = 0;
    Interface *i = request_iface(*this, r, &err);
    if (!i)
        return Reply::fail(err);
    std::optional<Mac> mac = request_mac(r, &err);
    const Attr *idx = r.find(NL80211_ATTR_KEY_IDX);
    if (err || !is_u8(idx))
        return Reply::fail(EINVAL);
    Key *k = key(i->ifindex, mac, idx->u8());
    if (!k)
        return Reply::fail(ENOENT);
    Msg m;
    m.num<uint32_t>(NL80211_ATTR_IFINDEX, i->ifindex);
    m.num<uint8_t>(NL80211_ATTR_KEY_IDX, k->idx);
    if (mac)
        m.put(NL80211_ATTR_MAC, mac->data(), 6);
    // Top level and inside NL80211_ATTR_KEY (80), as the kernel does.
    for (int pass = 0; pass < 2; pass++) {
        // The first pass opens no nest, and its 0 is a placeholder that is never passed to end().
        size_t nest = pass ? m.start(80) : 0;
        m.put(NL80211_ATTR_KEY_DATA, k->data);
        m.put(NL80211_ATTR_KEY_SEQ, k->seq);
        m.num<uint32_t>(NL80211_ATTR_KEY_CIPHER, k->cipher);
        if (pass)
            m.end(nest);
    }
    Reply reply;
    reply.msgs.push_back({NL80211_CMD_NEW_KEY, m.b});
    return reply;
}

// Regulatory domain.

Kernel::Reply Kernel::get_reg(const Request &)
{
    // The request is ignored: the answer is the same global domain whichever radio was asked
    // about. It comes as a single message, not a dump.
    Msg m;
    m.str(NL80211_ATTR_REG_ALPHA2, alpha2);
    m.num<uint8_t>(NL80211_ATTR_DFS_REGION, dfs_region);
    size_t rules = m.start(NL80211_ATTR_REG_RULES);
    for (size_t n = 0; n < reg_rules.size(); n++) {
        const RegRule &rule = reg_rules[n];
        // Rules are numbered from 1, so the first entry of reg_rules is sent with type 1.
        size_t e = m.start(uint16_t(n + 1));
        m.num<uint32_t>(NL80211_ATTR_REG_RULE_FLAGS, rule.flags);
        m.num<uint32_t>(NL80211_ATTR_FREQ_RANGE_START, rule.start);
        m.num<uint32_t>(NL80211_ATTR_FREQ_RANGE_END, rule.end);
        m.num<uint32_t>(NL80211_ATTR_FREQ_RANGE_MAX_BW, rule.max_bw);
        m.num<uint32_t>(NL80211_ATTR_POWER_RULE_MAX_ANT_GAIN, rule.max_ant_gain);
        m.num<uint32_t>(NL80211_ATTR_POWER_RULE_MAX_EIRP, rule.max_eirp);
        m.num<uint32_t>(7, 0); // DFS CAC time
        m.end(e);
    }
    m.end(rules);
    Reply reply;
    reply.msgs.push_back({NL80211_CMD_GET_REG, m.b});
    return reply;
}

Kernel::Reply Kernel::set_reg(const Request &r)
{
    const Attr *a = r.find(NL80211_ATTR_REG_ALPHA2);
    // A string of at most two characters, optionally NUL-terminated.
    if (!a || a->data.size() < 2 || a->data.size() > 3 || (a->data.size() == 3 && a->data[2]))
        return Reply::fail(EINVAL);
    char c0 = char(a->data[0]), c1 = char(a->data[1]);
    bool letters = c0 >= 'A' && c0 <= 'Z' && c1 >= 'A' && c1 <= 'Z';
    // Besides two capital letters only "00", the world domain, is valid. Lower case and mixtures
    // such as "0A" are refused.
    if (!letters && !(c0 == '0' && c1 == '0'))
        return Reply::fail(EINVAL);
    // The braces make a string of the two characters; parentheses would select the constructor
    // that takes a count and a character. Only the code changes here: get_reg then reports it with
    // the rules and DFS region the test has set.
    alpha2 = std::string{c0, c1};
    return Reply();
}

} // namespace fake80211
