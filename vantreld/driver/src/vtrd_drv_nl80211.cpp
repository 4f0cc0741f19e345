// The nl80211 backend, radio half: creation, the capability records from
// the kernel's bands and regulatory domain, channel and power changes, and
// events.  The BSS, station and key operations are in
// vtrd_drv_nl80211_bss.cpp.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib80211/dot11_ie.h"
#include "lib80211/dot11_rate.h"
#include "lib80211/dot11_util.h"
#include "libcommon/array.h"
#include "libcommon/log.h"
#include "libcommon/packet.h"
#include "vtrd_drv_int.h"

namespace
{

constexpr uint32_t PHY_TX_POWER_AUTO = 1u << 0;
constexpr uint32_t PHY_CHANNEL_BITS = 0x0000000fu; // automatic power and channel width
constexpr uint32_t PHY_FORTY_MHZ = 1u << 24;

// apply_band clears the PHY, preamble, slot and power-save bits of this group before deriving them
// again, so a bit that it is to derive must also be added to its clearing mask, or it survives a
// change of band.
constexpr uint32_t MAC_HRDSSS = 1u << 12;
constexpr uint32_t MAC_OFDM = 1u << 13;
constexpr uint32_t MAC_ERP = 1u << 14;
constexpr uint32_t MAC_HT = 1u << 15;
constexpr uint32_t MAC_VHT = 1u << 16;
constexpr uint32_t MAC_QOS = 1u << 17;
constexpr uint32_t MAC_WMM = 1u << 18;
constexpr uint32_t MAC_APSD = 1u << 21;
constexpr uint32_t MAC_UAPSD = 1u << 22;
constexpr uint32_t MAC_SHORT_PREAMBLE = 1u << 24;
constexpr uint32_t MAC_SHORT_SLOT = 1u << 28;
constexpr uint32_t VHTHE_HE = 1u << 13;
constexpr uint16_t BSS_SMPS_STATIC = 1u << 4;
constexpr uint16_t BSS_SMPS_DYNAMIC = 1u << 5;
constexpr uint16_t DOMAIN_COUNTRY = 1u << 0;

// Positional as well: the order must be that of struct vtrd_drv_ops. Creation copies the table
// into the object.
const struct vtrd_drv_ops nl80211_ops = {
    vtrd_drv_nl80211_destroy,     vtrd_drv_nl80211_set_channel,     vtrd_drv_alloc_bss,
    vtrd_drv_nl80211_start_vif,   vtrd_drv_nl80211_update_vif,      vtrd_drv_release_bss,
    vtrd_drv_nl80211_add_sta,     vtrd_drv_nl80211_del_sta,         vtrd_drv_nl80211_get_sta_info,
    vtrd_drv_nl80211_install_key, vtrd_drv_nl80211_delete_key,      vtrd_drv_nl80211_get_key_seq,
    vtrd_drv_nl80211_poll_event,  vtrd_drv_nl80211_get_mic_failure,
};

bool band_has(const struct nl80211_band_info &b, uint32_t freq)
{
    for (unsigned i = 0; i < b.num_channels; i++)
        if (b.channels[i].freq == freq)
            return true;
    return false;
}

// The band of `freq`, -1 when no band lists it.
int band_of(const struct nl80211_wiphy &w, uint32_t freq)
{
    // Both limits are tested because num_bands comes from the kernel's answer while the array
    // holds NL80211_MAX_BANDS entries. Frequency 0 stands for no channel and matches no band.
    for (unsigned n = 0; n < w.num_bands && n < NL80211_MAX_BANDS; n++)
        if (freq != 0 && band_has(w.bands[n], freq))
            return int(n);
    return -1;
}

// The band of `freq`, else the first band after 2.4 GHz with channels, else 2.4 GHz.
int choose_band(const struct nl80211_wiphy &w, uint32_t freq)
{
    int b = band_of(w, freq);
    if (b >= 0)
        return b;
    // Starts at 1 because band 0 is the fallback below. With channels in bands 0 and 1 and no
    // frequency given, the result is 1.
    for (unsigned n = 1; n < w.num_bands && n < NL80211_MAX_BANDS; n++)
        if (w.bands[n].num_channels > 0)
            return int(n);
    return 0;
}

unsigned first_band_kind(const struct nl80211_band_info &b)
{
    return b.num_channels > 0 ? unsigned(ieee80211_freq_to_band(int(b.channels[0].freq))) : 0;
}

// Channel triplets of the 2.4 and 5 GHz bands: runs of usable channels one
// spacing apart with equal maximum power.
void apply_triplets(struct dot11_lmac_mib *lmac, const struct nl80211_wiphy &w, bool indoor)
{
    // A channel where the radio may not start transmitting by itself, or must first look for
    // radar, is left out just like a disabled one.
    constexpr uint16_t unusable = NL80211_CHAN_DISABLED | NL80211_CHAN_NO_IR | NL80211_CHAN_RADAR;
    struct dot11_triplet *t = lmac->dot11MultiDomainCapability;
    constexpr size_t max = sizeof(lmac->dot11MultiDomainCapability) / sizeof(*t);
    size_t n = 0;
    for (unsigned b = 0; b < w.num_bands && b < NL80211_MAX_BANDS; b++) {
        const struct nl80211_band_info &band = w.bands[b];
        if (band.num_channels == 0)
            continue;
        // The first channel decides for the whole band: 2412 / 1000 gives 2 and a spacing of 5
        // MHz, 5180 / 1000 gives 5 and a spacing of 20 MHz. Any other result skips the band.
        uint32_t ghz = band.channels[0].freq / 1000;
        uint32_t spacing = ghz == 2 ? 5 : ghz == 5 ? 20 : 0;
        if (spacing == 0)
            continue;
        // Starting again at 0 for each band keeps a run from reaching across two bands.
        uint32_t prev_freq = 0, prev_power = 0;
        for (unsigned i = 0; i < band.num_channels && i < NL80211_MAX_CHANNELS; i++) {
            const struct nl80211_channel &c = band.channels[i];
            int chan = ieee80211_freq_to_chan(int(c.freq));
            if (chan <= 0 || (c.flags & unusable) ||
                (!indoor && (c.flags & NL80211_CHAN_INDOOR_ONLY)))
                continue;
            // Skipped channels do not move prev_freq, so a gap ends the run. With equal power,
            // 2412, 2417 and 2422 become one triplet with first channel 1 and count 3; if 2417 is
            // disabled, 2422 is not 2412 + 5 and opens a second one. A nonzero prev_freq implies
            // that n is at least 1, so t[n - 1] exists.
            if (prev_freq != 0 && c.freq == prev_freq + spacing && c.max_power == prev_power) {
                t[n - 1].numberOfChannels++;
            } else if (n < max) {
                t[n].firstChannel = uint8_t(chan);
                t[n].numberOfChannels = 1;
                t[n].maximumTransmitPowerLevel = int16_t(c.max_power);
                n++;
            } else {
                continue; // no room for another run
            }
            prev_freq = c.freq;
            prev_power = c.max_power;
        }
    }
}

// The newest PHY wins, so the order of the tests matters. ERP must come before OFDM because
// apply_band sets both on 2.4 GHz: such a radio without HT yields 6, while a 5 GHz radio with OFDM
// alone yields 4.
unsigned phy_type(const struct dot11_lmac_mib &lmac)
{
    if (lmac.vhtHeOptions & VHTHE_HE)
        return 14;
    if (lmac.macOptions & MAC_VHT)
        return 9;
    if (lmac.macOptions & MAC_HT)
        return 7;
    if (lmac.macOptions & MAC_ERP)
        return 6;
    if (lmac.macOptions & MAC_OFDM)
        return 4;
    if (lmac.macOptions & MAC_HRDSSS)
        return 5;
    return 2;
}

// The records' capabilities from one band of the radio.
void apply_band(struct vtrd_drv_nl80211 *d, const struct nl80211_wiphy &w, int band, bool indoor)
{
    struct dot11_phy_mib &phy = d->base.phy;
    struct dot11_lmac_mib &lmac = d->base.lmac;
    // The kernel's threshold is wider than the 16-bit field. Clamping keeps a large value large,
    // where a plain cast would turn 0x10000 into 0.
    phy.dot11RTSThreshold = uint16_t(w.rts_threshold > 0xffff ? 0xffff : w.rts_threshold);
    phy.dot11ShortRetryLimit = w.retry_short;
    phy.dot11LongRetryLimit = w.retry_long;
    // What depends on the band is cleared first, since set_channel calls this again on a filled
    // record and the old band's capabilities must not remain.
    lmac.macOptions &= ~(MAC_HRDSSS | MAC_OFDM | MAC_ERP | MAC_HT | MAC_VHT | MAC_SHORT_PREAMBLE |
                         MAC_SHORT_SLOT | MAC_APSD | MAC_UAPSD);
    lmac.macOptions |= MAC_QOS | MAC_WMM;
    if (w.capa & NL80211_WIPHY_AP_UAPSD)
        lmac.macOptions |= MAC_UAPSD;
    lmac.bssOptions &= uint16_t(~(BSS_SMPS_STATIC | BSS_SMPS_DYNAMIC));
    if (w.capa & NL80211_WIPHY_STATIC_SMPS)
        lmac.bssOptions |= BSS_SMPS_STATIC;
    if (w.capa & NL80211_WIPHY_DYNAMIC_SMPS)
        lmac.bssOptions |= BSS_SMPS_DYNAMIC;
    memset(lmac.dot11MultiDomainCapability, 0, sizeof(lmac.dot11MultiDomainCapability));

    const struct nl80211_band_info &b =
        w.bands[band < 0 || band >= int(NL80211_MAX_BANDS) ? 0 : band];
    // The rate count is cut to the size of the record's array, and rateCount below stores this cut
    // value.
    unsigned n = b.num_bitrates < DOT11_LMAC_MAX_RATES ? b.num_bitrates : DOT11_LMAC_MAX_RATES;
    bool hr = false, ofdm = false, short_preamble = false;
    memset(lmac.dot11OperationalRateSet, 0, sizeof(lmac.dot11OperationalRateSet));
    for (unsigned i = 0; i < n; i++) {
        // The kernel's 55 becomes 11 and 110 becomes 22, the two values that mark HR/DSSS; 540
        // becomes 108. The test against 0x80 keeps larger values away from the narrowing cast in
        // the OFDM check.
        unsigned r = b.bitrates[i].rate / 5; // 100 kbit/s -> 500 kbit/s
        lmac.dot11OperationalRateSet[i] = uint8_t(r);
        hr |= r == 11 || r == 22;
        ofdm |= r < 0x80 && dot11_rate_is_ofdm(uint8_t(r));
        short_preamble |= (b.bitrates[i].flags & 1) != 0;
    }
    lmac.rateCount = uint8_t(n);
    if (ofdm) {
        // OFDM rates mean ERP with short slots on 2.4 GHz but plain OFDM elsewhere, so the band
        // decides which bits are set.
        if (first_band_kind(b) == DOT11_BAND_2GHZ)
            lmac.macOptions |= MAC_OFDM | MAC_ERP | MAC_SHORT_SLOT;
        else
            lmac.macOptions |= MAC_OFDM;
    }
    if (hr)
        lmac.macOptions |= MAC_HRDSSS;
    if (short_preamble)
        lmac.macOptions |= MAC_SHORT_PREAMBLE;

    if (b.flags & NL80211_BAND_HT) {
        // The HT element is rebuilt from the kernel's fields so that the parser for received
        // elements can fill the record. Capabilities go in least significant byte first, then the
        // A-MPDU byte: density 5 and factor 3 give 5 << 2 | 3 = 23. The MCS set follows at offset
        // 5.
        uint8_t ie[2 + 26] = {WLAN_EID_HT_CAP, 26, uint8_t(b.ht_capa), uint8_t(b.ht_capa >> 8),
                              uint8_t((b.ampdu_density & 7) << 2 | (b.ampdu_factor & 3))};
        memcpy(ie + 5, b.ht_mcs_set, sizeof(b.ht_mcs_set));
        dot11_ie_parse_ht_cap_lmac(ie, &lmac);
    }
    // VHT reported for a 2.4 GHz band is ignored, so the record does not offer it there.
    if ((b.flags & NL80211_BAND_VHT) && first_band_kind(b) != DOT11_BAND_2GHZ) {
        uint8_t ie[2 + 12] = {WLAN_EID_VHT_CAP, 12};
        for (int k = 0; k < 4; k++)
            ie[2 + k] = uint8_t(b.vht_capa >> (8 * k));
        memcpy(ie + 6, b.vht_mcs_set, sizeof(b.vht_mcs_set));
        dot11_ie_parse_vht_cap_lmac(ie, &lmac);
    }
    apply_triplets(&lmac, w, indoor);
    // This comes last because phy_type reads the option bits the steps above have filled. Only the
    // type field of phyState changes; channel and power bits stay.
    phy.phyState = (phy.phyState & ~DOT11_PHY_TYPE_MASK) | phy_type(lmac) << DOT11_PHY_TYPE_SHIFT;
}

// Compares character codes directly, so the result does not depend on the locale as that of
// isupper does.
bool is_upper(char c)
{
    return c >= 'A' && c <= 'Z';
}

// Writes the two letters into both records and leaves the third byte to set_environment, which
// each caller runs afterwards.
void apply_country(struct vtrd_drv_nl80211 *d, const char country[3])
{
    for (int k = 0; k < 2; k++) {
        d->base.phy.dot11CountryString[k] = country[k];
        d->base.lmac.dot11CountryString[k] = country[k];
    }
    // The world domain "00" has no country element.
    if (is_upper(country[0]) && is_upper(country[1]))
        d->base.lmac.domainOptions |= DOMAIN_COUNTRY;
    else
        d->base.lmac.domainOptions &= uint16_t(~DOMAIN_COUNTRY);
}

void set_environment(struct vtrd_drv_nl80211 *d, char env)
{
    d->base.phy.dot11CountryString[2] = env;
    d->base.lmac.dot11CountryString[2] = env;
}

// For creation that fails: no BSS can have a beacon template yet, so there is none to release.
// errno is saved because closing may change it and the caller reports it.
void free_nl80211(struct vtrd_drv_nl80211 *d)
{
    int err = errno;
    nl80211_close(d->nl);
    free(d);
    errno = err;
}

// Indexed by the nl80211 power setting, so the order must be that of the kernel's codes.
const char *const power_names[] = {"auto", "limit", "level"};

} // namespace

const char *vtrd_drv_nl80211_width_text(uint32_t width)
{
    static const char *const text[] = {"20", "20", "40", "80", "80+80", "160", "5", "10"};
    return width < 8 ? text[width] : "??";
}

namespace
{

// `operate`: the radio interface becomes the monitor interface of the data
// plane; a probe leaves it as it is.
struct vtrd_drv *create(unsigned ifindex, int band, bool operate)
{
    uint8_t mac[6];
    if (nl80211_get_phy_mac(ifindex, mac) < 0)
        return nullptr;
    auto d = static_cast<struct vtrd_drv_nl80211 *>(calloc(1, sizeof(struct vtrd_drv_nl80211)));
    if (!d) {
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to allocate memory");
        errno = ENOMEM;
        return nullptr;
    }
    // The defaults go in before the kernel is asked, so that the driver information and the
    // capabilities read below are written over them and not the reverse.
    d->base.ops = nl80211_ops;
    d->base.phy = dot11_default_phy_mib;
    d->base.lmac = dot11_default_lmac_mib;
    d->base.event_fd = -1;
    d->radio_ifindex = ifindex;

    // The wiphy record is large; the kernel's answers are read into the heap.
    auto w = static_cast<struct nl80211_wiphy *>(malloc(sizeof(struct nl80211_wiphy)));
    // Declared ahead of the first goto, because C++ does not allow a jump past an initialised
    // variable into its scope. The braces further down serve the same purpose.
    char country[3];
    struct nl80211_chandef locked = {};
    int lock = 0;
    if (!w) {
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to allocate memory");
        errno = ENOMEM;
        free(d);
        return nullptr;
    }
    // The steps depend on their order: the socket serves all later ones, and the wiphy record
    // supplies the name and the index for the last two. Joining "mlme" before reading means that a
    // channel switch during creation still leaves an event to be polled.
    if (!(d->nl = nl80211_open()) || nl80211_join_group(d->nl, "mlme") < 0 ||
        (d->base.event_fd = nl80211_event_fd(d->nl)) < 0 ||
        nl80211_get_reg(d->nl, country, nullptr, 0) < 0 ||
        nl80211_get_wiphy(d->nl, ifindex, w) < 0 ||
        nl80211_get_driver_info(w->name, d->base.phy.dot11ManufacturerID,
                                sizeof(d->base.phy.dot11ManufacturerID), d->base.phy.dot11ProductID,
                                sizeof(d->base.phy.dot11ProductID)) < 0 ||
        (lock = vtrd_drv_nl80211_find_locked_channel(d->nl, w->index, &locked)) < 0)
        goto fail;
    {
        int locked_band = lock == 1 ? band_of(*w, locked.freq) : -1;
        int chosen = choose_band(*w, lock == 1 ? locked.freq : 0);
        // A requested band must exist and must agree with a station that already holds the radio's
        // channel. With a station on 2437 MHz in band 0, a request for band 1 fails with EINVAL;
        // with two bands, a request for band 2 fails with EOPNOTSUPP.
        if (band >= 0) {
            if (band >= int(w->num_bands)) {
                LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Frequency band #%d out of range", band);
                errno = EOPNOTSUPP;
                goto fail;
            }
            if (locked_band >= 0 && locked_band != band) {
                LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Frequency band #%d unusable", band);
                errno = EINVAL;
                goto fail;
            }
            chosen = band;
        } else {
            // With no band requested, the record starts on the locked station's channel, for
            // example 6 for 2437 MHz, or at 0 when none is locked. A requested band leaves the
            // default channel fields alone.
            uint8_t ch = lock == 1 ? uint8_t(ieee80211_freq_to_chan(int(locked.freq))) : 0;
            d->base.phy.dot11CurrentFrequency = ch;
            d->base.phy.dot11CurrentPrimaryChannel = ch;
            d->base.phy.dot11CurrentChannelCenterFrequencyIndex0 = ch;
        }
        memcpy(d->base.phy.dot11StationID, mac, 6);
        memcpy(d->base.lmac.dot11StationID, mac, 6);
        d->wiphy = w->index;
        // Indoor-only channels are left out here, matching the blank environment letter set below.
        // They come in when set_channel is given the letter 'I'.
        apply_band(d, *w, chosen, false);
        apply_country(d, country);
        set_environment(d, ' ');
    }
    // Drivers that keep their monitor interface in monitor mode refuse the change.
    if (operate && nl80211_set_iftype(d->nl, ifindex, NL80211_IFTYPE_MONITOR, 0) < 0 &&
        errno != EPERM)
        goto fail;
    free(w);
    return &d->base;

// Each jump comes after both allocations, so `w` and `d` are valid pointers here.
fail:
    free(w);
    free_nl80211(d);
    return nullptr;
}

} // namespace

struct vtrd_drv *vtrd_drv_nl80211_create(unsigned ifindex, int band)
{
    return create(ifindex, band, true);
}

// The probe still opens its own socket and joins the event group, so its object has to be
// destroyed like any other.
struct vtrd_drv *vtrd_drv_nl80211_probe(unsigned ifindex, int band)
{
    return create(ifindex, band, false);
}

void vtrd_drv_nl80211_destroy(struct vtrd_drv *drv)
{
    if (!drv)
        return;
    // The BSS entries lie inside the object, so their templates must be released before it is
    // freed.
    struct vtrd_drv_nl80211 *d = vtrd_drv_nl(drv);
    // Templates of BSSes nobody released would otherwise never return to their pool.
    for (auto &b : d->bss)
        packet_release(b.beacon);
    nl80211_close(d->nl);
    free(d);
}

int vtrd_drv_nl80211_find_locked_channel(struct genl_handle *nl, uint32_t wiphy,
                                         struct nl80211_chandef *out)
{
    memset(out, 0, sizeof(*out));
    struct array list;
    array_init(&list, sizeof(struct nl80211_iface));
    size_t room = 8;
    int n;
    // The listing returns how many interfaces there are, which may exceed the room given. With 11
    // interfaces the first round has room for 8 and learns of 11, and the second fetches them all.
    // It loops because interfaces may be added between two requests.
    for (;;) {
        if (array_reserve(&list, room) < 0) {
            array_purge(&list);
            return -1;
        }
        n = nl80211_list_interfaces(nl, wiphy, static_cast<struct nl80211_iface *>(list._buffer),
                                    room);
        if (n < 0) {
            array_purge(&list);
            return -1;
        }
        if (size_t(n) <= room)
            break;
        room = size_t(n);
    }
    int result = 0;
    for (int i = 0; i < n; i++) {
        auto iface = static_cast<const struct nl80211_iface *>(array_elem(&list, size_t(i)));
        // An interface without a channel must not overwrite the channel found so far.
        if (iface->chandef.freq == 0)
            continue;
        *out = iface->chandef;
        // A station has to stay on its access point's channel, so it settles the radio's channel
        // and ends the search.
        if (iface->iftype == NL80211_IFTYPE_STATION) {
            result = 1;
            break;
        }
    }
    array_purge(&list);
    return result;
}

// Byte 82 (dot11CurrentPrimaryChannel) holds the channel of the first centre
// frequency when 40 MHz operation is on.
void vtrd_drv_nl80211_get_chandef(const struct vtrd_drv *drv, const struct dot11_phy_mib *phy,
                                  struct nl80211_chandef *out)
{
    // dot11CurrentFrequency holds a channel number in spite of its name. Channel 36 with 40 MHz on
    // and 38 as the centre gives 5180 MHz, centre 5190 and width 40; without the 40 MHz bit the
    // centre is 5180 too.
    uint32_t freq = uint32_t(ieee80211_chan_to_freq(phy->dot11CurrentFrequency));
    out->freq = freq;
    out->center_freq1 = freq;
    out->center_freq2 = 0;
    if ((phy->phyState & PHY_FORTY_MHZ) && phy->dot11CurrentPrimaryChannel != 0) {
        out->width = NL80211_WIDTH_40;
        out->center_freq1 = uint32_t(ieee80211_chan_to_freq(phy->dot11CurrentPrimaryChannel));
    } else if (drv->lmac.macOptions & MAC_HT) {
        out->width = NL80211_WIDTH_20;
    } else {
        out->width = NL80211_WIDTH_20_NOHT;
    }
}

// The reverse of get_chandef. Whether 40 MHz is on is read from `phy` itself, so its phyState must
// be right beforehand: 5180 with centre 5190 gives 36 and 38 with the bit set, and 36 twice
// without it.
void vtrd_drv_nl80211_set_phy_channel(struct dot11_phy_mib *phy, uint32_t freq,
                                      uint32_t center_freq1)
{
    uint8_t ch = uint8_t(ieee80211_freq_to_chan(int(freq)));
    phy->dot11CurrentFrequency = ch;
    phy->dot11CurrentPrimaryChannel = ch;
    if ((phy->phyState & PHY_FORTY_MHZ) && center_freq1 != 0)
        phy->dot11CurrentPrimaryChannel = uint8_t(ieee80211_freq_to_chan(int(center_freq1)));
}

int vtrd_drv_nl80211_set_channel(struct vtrd_drv *drv, const struct dot11_phy_mib *phy)
{
    struct vtrd_drv_nl80211 *d = vtrd_drv_nl(drv);
    // Working on a copy lets the locked channel replace the requested one without touching the
    // caller's record, and also allows `phy` to be the object's own.
    struct dot11_phy_mib copy = *phy;
    struct dot11_phy_mib &cur = drv->phy;
    char radio[IF_NAMESIZE];
    vtrd_drv_ifname(d->radio_ifindex, radio);
    // The flag is cleared for this attempt. A failed channel lookup or a refused change puts it
    // back, so the retry is not forgotten.
    bool was_busy = d->busy;
    d->busy = false;
    bool refresh, force_power = false;

    // A postponed change has already been written to the records, so the comparison alone would
    // find nothing to do; was_busy forces the second attempt. On an unchanged channel only a new
    // environment letter calls for a refresh here, as it decides about indoor-only channels.
    if (!was_busy && dot11_phy_mib_channel_cmp(&cur, &copy) == 0) {
        refresh = copy.dot11CountryString[2] != cur.dot11CountryString[2];
    } else {
        struct nl80211_chandef c;
        int lock = vtrd_drv_nl80211_find_locked_channel(d->nl, d->wiphy, &c);
        if (lock < 0) {
            d->busy = was_busy;
            return -1;
        }
        // A locked channel overrides the request: no tuning command is sent, and `c` keeps the
        // station's channel for the records.
        if (lock == 1) {
            LOG(LOG_MOD_VANTRELD, LOG_DEBUG1, "Locked frequency %u.%03u GHz @ %s MHz on radio %s",
                VTRD_GHZ(c.freq), vtrd_drv_nl80211_width_text(c.width), radio);
        } else {
            vtrd_drv_nl80211_get_chandef(drv, &copy, &c);
            // With BSSes on the air the BSS interfaces move, in update_vif.
            if (d->num_bss == 0) {
                if (nl80211_set_channel(d->nl, d->radio_ifindex, &c) == 0) {
                    LOG(LOG_MOD_VANTRELD, LOG_DEBUG1,
                        "Setting frequency %u.%03u GHz @ %s MHz on radio %s", VTRD_GHZ(c.freq),
                        vtrd_drv_nl80211_width_text(c.width), radio);
                } else if (errno == EBUSY) {
                    LOG(LOG_MOD_VANTRELD, LOG_DEBUG1, "Postponed frequency tuning on busy radio %s",
                        radio);
                    // Busy is not an error: the call goes on and records the wanted channel, and
                    // this flag makes the next call tune again.
                    d->busy = true;
                } else {
                    int err = errno;
                    LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to set frequency on radio %s: %s",
                        radio, nl80211_strerror(d->nl));
                    d->busy = was_busy;
                    errno = err;
                    return -1;
                }
            }
        }
        // Both cases end here with `c` as the channel to record, which under a lock is not the one
        // the caller asked for.
        vtrd_drv_nl80211_set_phy_channel(&copy, c.freq, c.center_freq1);
        refresh = true;
        // A postponed change left the power unset as well.
        force_power = was_busy;
    }

    // The exclusive or singles out a switch between automatic and limited power; the level is
    // compared in full, before it is rounded.
    bool power_changed = ((copy.phyState ^ cur.phyState) & PHY_TX_POWER_AUTO) ||
                         copy.dot11CurrentTransmitPowerLevel != cur.dot11CurrentTransmitPowerLevel;
    if (power_changed || force_power) {
        struct nl80211_tx_power p = {NL80211_TX_POWER_AUTOMATIC, 0};
        // Automatic power sends level 0. Otherwise 1750 becomes 1700 and is logged as 17.00 dBm.
        if (!(copy.phyState & PHY_TX_POWER_AUTO)) {
            p.setting = NL80211_TX_POWER_LIMITED;
            p.level = copy.dot11CurrentTransmitPowerLevel / 100 * 100; // whole dBm, in mBm
        }
        LOG(LOG_MOD_VANTRELD, LOG_DEBUG1, "Setting transmit power %s %d.%02u dBm on radio %s",
            power_names[p.setting], p.level / 100, unsigned(abs(p.level % 100)), radio);
        // The records are written further down, so a refused power setting does not appear in
        // them.
        if (nl80211_set_tx_power(d->nl, d->wiphy, 0, &p) < 0) {
            int err = errno;
            LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to set transmit power on radio %s: %s", radio,
                nl80211_strerror(d->nl));
            errno = err;
            return -1;
        }
        refresh = true;
    }

    if (refresh) {
        auto w = static_cast<struct nl80211_wiphy *>(malloc(sizeof(struct nl80211_wiphy)));
        char country[3];
        if (!w) {
            errno = ENOMEM;
            return -1;
        }
        // Both answers are read before the first write to the records, so a failure here leaves
        // them as they were.
        if (nl80211_get_wiphy(d->nl, d->radio_ifindex, w) < 0 ||
            nl80211_get_reg(d->nl, country, nullptr, 0) < 0) {
            int err = errno;
            free(w);
            errno = err;
            return -1;
        }
        // A channel without a frequency becomes 0, for which choose_band falls back to its default
        // band.
        int freq = ieee80211_chan_to_freq(copy.dot11CurrentFrequency);
        apply_band(d, *w, choose_band(*w, uint32_t(freq > 0 ? freq : 0)),
                   copy.dot11CountryString[2] == 'I');
        free(w);
        apply_country(d, country);
        set_environment(d, copy.dot11CountryString[2]);
        // Only the power, width and 40 MHz bits are taken over. Copying all of phyState would undo
        // the PHY type that apply_band has just set for the new band.
        cur.phyState = (cur.phyState & ~(PHY_CHANNEL_BITS | PHY_FORTY_MHZ)) |
                       (copy.phyState & (PHY_CHANNEL_BITS | PHY_FORTY_MHZ));
        cur.dot11CurrentFrequency = copy.dot11CurrentFrequency;
        cur.dot11CurrentPrimaryChannel = copy.dot11CurrentPrimaryChannel;
        cur.dot11CurrentSecondaryChannel = copy.dot11CurrentSecondaryChannel;
        cur.dot11CurrentChannelCenterFrequencyIndex0 =
            copy.dot11CurrentChannelCenterFrequencyIndex0;
        cur.dot11CurrentChannelCenterFrequencyIndex1 =
            copy.dot11CurrentChannelCenterFrequencyIndex1;
        cur.dot11CurrentTransmitPowerLevel = copy.dot11CurrentTransmitPowerLevel;
    }

    // From here on the steps run on every successful call, even when nothing called for a refresh.
    cur.phyState =
        (cur.phyState & ~DOT11_PHY_STATE_DYNAMIC) | (copy.phyState & DOT11_PHY_STATE_DYNAMIC);
    // The BSS timing and the AP's own EDCA parameters are the caller's to
    // choose; the BSSes read them from here when they start.
    if (copy.dot11BeaconPeriod != 0)
        cur.dot11BeaconPeriod = copy.dot11BeaconPeriod;
    if (copy.dot11DTIMPeriod != 0)
        cur.dot11DTIMPeriod = copy.dot11DTIMPeriod;
    // Unlike the two periods, where 0 keeps the old value, the table is always copied, so the
    // caller must pass a complete one each time.
    memcpy(cur.dot11APEDCATable, copy.dot11APEDCATable, sizeof(cur.dot11APEDCATable));
    return 0;
}

int vtrd_drv_nl80211_poll_event(struct vtrd_drv *drv)
{
    struct vtrd_drv_nl80211 *d = vtrd_drv_nl(drv);
    struct nl80211_event ev;
    // Forgetting the previous event first keeps get_mic_failure from reporting an old failure
    // after a later poll.
    d->last_event.cmd = 0;
    if (nl80211_recv_event(d->nl, &ev) < 0)
        return VTRD_DRV_EVENT_NONE;
    if (ev.cmd == NL80211_CMD_MICHAEL_MIC_FAILURE) {
        d->last_event = ev;
        return VTRD_DRV_EVENT_MIC_FAILURE;
    }
    // An event of no interest gives the same result as no event, so NONE does not prove that the
    // queue is empty.
    if (ev.cmd != NL80211_CMD_CH_SWITCH_NOTIFY)
        return VTRD_DRV_EVENT_NONE;
    struct dot11_phy_mib copy = drv->phy;
    vtrd_drv_nl80211_set_phy_channel(&copy, ev.chandef.freq, ev.chandef.center_freq1);
    // A switch to the channel already on record is dropped, so the caller is not told of a move it
    // knows about.
    if (dot11_phy_mib_channel_cmp(&copy, &drv->phy) == 0)
        return VTRD_DRV_EVENT_NONE;
    struct nl80211_iface iface;
    // The "mlme" group carries the events of all radios in the system, so the interface is looked
    // up to see whether it belongs to this one.
    if (nl80211_get_interface(d->nl, ev.ifindex, &iface) < 0 || iface.wiphy != d->wiphy)
        return VTRD_DRV_EVENT_NONE;
    char radio[IF_NAMESIZE];
    LOG(LOG_MOD_VANTRELD, LOG_DEBUG1, "Frequency switched to %u.%03u GHz @ %s MHz on radio %s",
        VTRD_GHZ(ev.chandef.freq), vtrd_drv_nl80211_width_text(ev.chandef.width),
        vtrd_drv_ifname(d->radio_ifindex, radio));
    drv->phy = copy;
    // A BSS the kernel moved is where the event says; a later update_vif
    // must not announce a switch to the channel it is already on.
    for (auto &b : d->bss)
        if (b.ifindex != 0 && b.ifindex == ev.ifindex)
            b.chandef = ev.chandef;
    return VTRD_DRV_EVENT_CHANNEL_SWITCH;
}

int vtrd_drv_nl80211_get_mic_failure(struct vtrd_drv *drv, unsigned *ifindex, uint8_t *mac)
{
    const struct vtrd_drv_nl80211 *d = vtrd_drv_nl(drv);
    // Reading does not consume the failure: repeated calls give the same answer until the next
    // poll_event. On -1 the outputs are left untouched.
    if (d->last_event.cmd != NL80211_CMD_MICHAEL_MIC_FAILURE) {
        errno = ENOENT;
        return -1;
    }
    *ifindex = d->last_event.ifindex;
    memcpy(mac, d->last_event.addr, 6);
    return 0;
}
