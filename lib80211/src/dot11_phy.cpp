// PHY protection state: station counts, neighbour beacons and the dynamic
// protection bits of phyState.
#include "lib80211/dot11_phy.h"

#include <cstring>

#include "lib80211/dot11_rate.h"
#include "lib80211/dot11_util.h"
#include "libcommon/bytes.h"
#include "libcommon/clock.h"
#include "libcommon/common.h"
#include "libcommon/log.h"

namespace
{

// The HT protection mode is a two-bit number in bits 8 and 9, so it holds 0 to 3. Bit 8 alone is
// set in modes 1 and 3, which is what the RIFS tests rely on.
constexpr uint32_t HT_PROTECTION = 3u << 8;
constexpr uint32_t RIFS = 1u << 10;
constexpr uint32_t NON_GF_PRESENT = 1u << 12;
constexpr uint32_t OBSS_NON_HT_PRESENT = 1u << 15;
constexpr uint32_t NON_ERP_PRESENT = 1u << 16;
constexpr uint32_t ERP_PROTECTION = 1u << 17;
constexpr uint32_t BARKER_PREAMBLE = 1u << 18;
constexpr uint32_t SHORT_SLOT = 1u << 23;
constexpr uint32_t FORTY_MHZ = 1u << 24;

// staOptions and htVhtOptions bits of a station record.
constexpr uint32_t STA_SHORT_PREAMBLE = 1u << 11;
constexpr uint32_t STA_OFDM = 1u << 5;
constexpr uint32_t STA_HT = 1u << 7;
constexpr uint32_t STA_SHORT_SLOT = 1u << 13;
// Same value as STA_HT but tested against htVhtOptions, not staOptions, so the two must not be
// swapped.
constexpr uint32_t STA_HT_40 = 1u << 7;
constexpr uint32_t STA_HT_GF = 1u << 8;

uint32_t now_seconds()
{
    // A clock of exactly zero is taken as not yet read, so it is filled in before first use.
    if (time_now.tv_sec == 0 && time_now.tv_usec == 0)
        time_update();
    return (uint32_t)time_now.tv_sec;
}

// Unsigned subtraction keeps the age right when the seconds counter wraps. A stamp later than now
// gives a huge age and counts as old.
bool young(uint32_t now, uint32_t seen)
{
    return now - seen < DOT11_PHY_NEIGHBOUR_TIMEOUT;
}

void set(uint32_t &word, uint32_t bit, bool on)
{
    word = on ? word | bit : word & ~bit;
}

// The station's contribution to each count: 1 where it lacks the feature.
struct lacks {
    // lacks_of fills these by position, so the order of the fields must match its initialiser.
    bool short_slot, short_pre, erp, ht, ht_gf, ht_40;
};

lacks lacks_of(const dot11_lsta_mib *sta)
{
    uint32_t s = sta->staOptions, h = sta->htVhtOptions;
    // An OFDM station never counts as lacking short preamble, even without that bit. For example,
    // staOptions of 0x20 has only STA_OFDM set, which yields short_slot and ht lacking but
    // short_pre and erp not.
    return {!(s & STA_SHORT_SLOT),   !(s & (STA_SHORT_PREAMBLE | STA_OFDM)), !(s & STA_OFDM),
            !(s & STA_HT),           !(h & STA_HT_GF),                       !(h & STA_HT_40)};
}

// A count going below zero means the host disassociated a station it never
// associated here: keep the count at zero rather than wrapping.
void count_down(dot11_phy *phy, uint16_t &count, bool lacking, const char *what)
{
    if (!lacking)
        return;
    if (count == 0) {
        LOG(LOG_MOD_DOT11, LOG_WARNING, MAC_FMT ": No associated station to remove from %s",
            MAC_ARG(phy->mib.dot11StationID), what);
        return;
    }
    count--;
}

void count_up(uint16_t &count, bool lacking)
{
    if (lacking) {
        // One more increment at 65535 would wrap to 0, which reads as no such station and would
        // drop the protection.
        ASSERT(count < UINT16_MAX);
        count++;
    }
}

// Indexed by the protection mode, so the entries must stay in the order 0 to 3.
const char *const ht_protection_names[] = {"none", "non-member", "20 MHz", "mixed"};

} // namespace

// Must run before the other calls, since dot11_phy_update needs the timer initialised and the
// callbacks in place. The MIB and ops are copied, and lmac may be null.
void dot11_phy_init(dot11_phy *phy, const dot11_phy_mib *mib, const dot11_lmac_mib *lmac,
                    const dot11_phy_ops *ops)
{
    memset(phy, 0, sizeof *phy);
    phy->mib = *mib;
    phy->mib.phyState = (phy->mib.phyState & ~DOT11_PHY_STATE_DYNAMIC) | SHORT_SLOT;
    phy->ops = *ops;
    // Puts the last legacy sightings well in the past, so a fresh PHY does not start out
    // protected. With a clock of 1000 the stamps are 500, an age of 500 seconds.
    uint32_t half = now_seconds() / 2;
    phy->non_erp_seen = half;
    phy->non_ht_seen = half;
    dot11_phy_tune(phy, &phy->mib, lmac);
    timer_init(&phy->timer);
}

// Takes over a new MIB from the host while keeping the dynamic bits computed here, then derives
// caps. Returns 1 if RIFS is allowed, else 0.
int dot11_phy_tune(dot11_phy *phy, const dot11_phy_mib *mib, const dot11_lmac_mib *lmac)
{
    // Has to be saved before the copy below overwrites phyState.
    uint32_t dynamic = phy->mib.phyState & DOT11_PHY_STATE_DYNAMIC;
    if (mib != &phy->mib)
        phy->mib = *mib;
    uint32_t &state = phy->mib.phyState;
    state = (state & ~DOT11_PHY_STATE_DYNAMIC) | dynamic;

    phy->caps = 0;
    // Without lmac the caps stay 0, which means long slots, Barker preamble and no RIFS.
    if (lmac != nullptr) {
        uint32_t m = lmac->macOptions;
        if ((m & (1u << 15)) && !(m & (1u << 16)))
            phy->caps |= DOT11_PHY_CAP_HT_ONLY;
        if (m & (1u << 28))
            phy->caps |= DOT11_PHY_CAP_SHORT_SLOT;
        if (m & (1u << 24))
            phy->caps |= DOT11_PHY_CAP_SHORT_PREAMBLE;
    }
    set(state, SHORT_SLOT, (phy->caps & DOT11_PHY_CAP_SHORT_SLOT) && phy->non_short_slot_assoc == 0);
    set(state, BARKER_PREAMBLE,
        !(phy->caps & DOT11_PHY_CAP_SHORT_PREAMBLE) || phy->non_short_pre_assoc != 0);
    if (!(phy->caps & DOT11_PHY_CAP_HT_ONLY)) {
        state &= ~RIFS;
        return 0;
    }
    // RIFS is allowed in HT protection modes 0 and 2.
    bool rifs = !(state & (1u << 8));
    set(state, RIFS, rifs);
    return rifs;
}

// Counts the features the station lacks, then recomputes the state once. Disassociation must see
// the same option bits, or the counts drift.
void dot11_phy_associate(dot11_phy *phy, const dot11_lsta_mib *sta)
{
    lacks l = lacks_of(sta);
    count_up(phy->non_short_slot_assoc, l.short_slot);
    count_up(phy->non_short_pre_assoc, l.short_pre);
    count_up(phy->non_erp_assoc, l.erp);
    count_up(phy->non_ht_assoc, l.ht);
    count_up(phy->non_ht_gf_assoc, l.ht_gf);
    count_up(phy->non_ht_40_assoc, l.ht_40);
    dot11_phy_update(phy, now_seconds());
}

void dot11_phy_disassociate(dot11_phy *phy, const dot11_lsta_mib *sta)
{
    lacks l = lacks_of(sta);
    count_down(phy, phy->non_short_slot_assoc, l.short_slot, "non-short-slot stations");
    count_down(phy, phy->non_short_pre_assoc, l.short_pre, "non-short-preamble stations");
    count_down(phy, phy->non_erp_assoc, l.erp, "non-ERP stations");
    count_down(phy, phy->non_ht_assoc, l.ht, "non-HT stations");
    count_down(phy, phy->non_ht_gf_assoc, l.ht_gf, "non-greenfield stations");
    count_down(phy, phy->non_ht_40_assoc, l.ht_40, "20 MHz stations");
    dot11_phy_update(phy, now_seconds());
}

void dot11_phy_update(dot11_phy *phy, uint32_t now)
{
    uint32_t &state = phy->mib.phyState;
    // Kept to find which bits changed, for the log and the callback.
    uint32_t old = state;
    set(state, NON_ERP_PRESENT, phy->non_erp_assoc != 0);
    set(state, BARKER_PREAMBLE,
        !(phy->caps & DOT11_PHY_CAP_SHORT_PREAMBLE) || phy->non_short_pre_assoc != 0);
    set(state, ERP_PROTECTION, (state & NON_ERP_PRESENT) || young(now, phy->non_erp_seen));
    set(state, OBSS_NON_HT_PRESENT, phy->non_ht_assoc != 0);
    set(state, NON_GF_PRESENT, phy->non_ht_gf_assoc != 0);
    set(state, SHORT_SLOT, (phy->caps & DOT11_PHY_CAP_SHORT_SLOT) && phy->non_short_slot_assoc == 0);
    // The first match wins: an associated non-HT station gives 3, a recent non-HT neighbour 1, and
    // a 20 MHz station on a 40 MHz PHY 2.
    uint32_t mode = 0;
    if (state & OBSS_NON_HT_PRESENT)
        mode = 3;
    else if (young(now, phy->non_ht_seen))
        mode = 1;
    else if (phy->non_ht_40_assoc != 0 && (state & FORTY_MHZ))
        mode = 2;
    // Must precede the RIFS decision, which reads bit 8 of the new mode. Mode 2 stores 0x200,
    // leaving bit 8 clear, so RIFS stays possible.
    state = (state & ~HT_PROTECTION) | mode << 8;
    set(state, RIFS, (phy->caps & DOT11_PHY_CAP_HT_ONLY) && !(state & (1u << 8)));

    // Neighbour sightings expire without any event, so the timer runs while either is young. Once
    // both are old it is not started again.
    if (!timer_ispending(&phy->timer) &&
        (young(now, phy->non_erp_seen) || young(now, phy->non_ht_seen)))
        phy->ops.timer_start(phy, &phy->timer, 1000, dot11_phy_timeout);

    uint32_t diff = old ^ state;
    const uint8_t *mac = phy->mib.dot11StationID;
    if (diff & NON_ERP_PRESENT)
        LOG(LOG_MOD_DOT11, LOG_DEBUG1, MAC_FMT ": Non-ERP entities %s", MAC_ARG(mac),
            state & NON_ERP_PRESENT ? "present" : "absent");
    if (diff & ERP_PROTECTION)
        LOG(LOG_MOD_DOT11, LOG_DEBUG1, MAC_FMT ": ERP protection %sactivated", MAC_ARG(mac),
            state & ERP_PROTECTION ? "" : "de");
    if (diff & BARKER_PREAMBLE)
        LOG(LOG_MOD_DOT11, LOG_DEBUG1, MAC_FMT ": Barker preamble mode %s", MAC_ARG(mac),
            state & BARKER_PREAMBLE ? "enabled" : "disabled");
    if (diff & SHORT_SLOT)
        LOG(LOG_MOD_DOT11, LOG_DEBUG1, MAC_FMT ": Short slot time %sactivated", MAC_ARG(mac),
            state & SHORT_SLOT ? "" : "de");
    if (diff & OBSS_NON_HT_PRESENT)
        LOG(LOG_MOD_DOT11, LOG_DEBUG1, MAC_FMT ": OBSS non-HT STAs %s", MAC_ARG(mac),
            state & OBSS_NON_HT_PRESENT ? "present" : "absent");
    if (diff & NON_GF_PRESENT)
        LOG(LOG_MOD_DOT11, LOG_DEBUG1, MAC_FMT ": Non-Greenfield HT STAs %s", MAC_ARG(mac),
            state & NON_GF_PRESENT ? "present" : "absent");
    if (diff & HT_PROTECTION)
        LOG(LOG_MOD_DOT11, LOG_DEBUG1, MAC_FMT ": HT protection mode %s", MAC_ARG(mac),
            ht_protection_names[(state & HT_PROTECTION) >> 8]);
    // Called last, when phyState is complete, and only if a dynamic bit differs.
    if (diff & DOT11_PHY_STATE_DYNAMIC)
        phy->ops.changed(phy);
}

void dot11_phy_recv(dot11_phy *phy, const uint8_t *frame, size_t len)
{
    const uint8_t *mac = phy->mib.dot11StationID;
    // The frame control field needs two bytes.
    if (len < 2) {
        LOG(LOG_MOD_DOT11, LOG_DEBUG3, MAC_FMT ": Discarding short MLME frame %u bytes",
            MAC_ARG(mac), (unsigned)len);
        return;
    }
    uint16_t fc = load_le16(frame);
    if ((fc & IEEE80211_FCTL_TYPE) != IEEE80211_FTYPE_MGMT) {
        LOG_UNGATED(LOG_MOD_DOT11, LOG_DEBUG1, MAC_FMT ": Discarding frame of type %u",
                    MAC_ARG(mac), ieee80211_fc_type(fc));
        return;
    }
    if (len < ieee80211_mgmt_fixed_len(fc)) {
        LOG(LOG_MOD_DOT11, LOG_DEBUG3, MAC_FMT ": Discarding short MLME frame %u bytes",
            MAC_ARG(mac), (unsigned)len);
        return;
    }
    if ((fc & IEEE80211_FCTL_STYPE) != IEEE80211_STYPE_BEACON)
        return;

    uint32_t now = now_seconds();
    // The 24-byte management header plus timestamp (8), beacon interval (2) and capabilities (2).
    constexpr size_t elements_at = 36;
    // No room for even one element header, so the sender shows neither OFDM rates nor HT and
    // counts as both kinds of legacy neighbour.
    if (len <= elements_at + 1) {
        phy->non_erp_seen = now;
        phy->non_ht_seen = now;
    } else {
        bool erp = false, ht = false;
        // Each element must fit wholly in the remainder, so len - pos cannot underflow. With len
        // 46, an element of length 8 at 36 takes all 10 bytes and the walk ends at 46. A truncated
        // element stops the walk, but earlier ones still count.
        for (size_t pos = elements_at; len - pos >= 2 && frame[pos + 1] + 2u <= len - pos;
             pos += frame[pos + 1] + 2u) {
            const uint8_t *ie = frame + pos;
            unsigned id = ie[0], ie_len = ie[1];
            // Supported Rates and Extended Supported Rates: one OFDM rate in either is enough.
            if (id == 1 || id == 50) {
                for (unsigned i = 0; i < ie_len; i++)
                    erp |= dot11_rate_is_ofdm(ie[2 + i]);
            } else if (id == 42 && ie_len == 1) {
                // The NonERP_Present bit: the neighbour itself reports non-ERP stations.
                if (ie[2] & 1)
                    phy->non_erp_seen = now;
            } else if (id == 61 && ie_len == 22) {
                ht = true;
                // OBSS Non-HT STAs Present: bit 4 of the second HT Operation
                // Information byte (after the primary channel).
                if (ie[2 + 2] & 0x10)
                    phy->non_ht_seen = now;
            }
        }
        // These checks wait for the end of the walk, because elements may come in several pieces
        // and absence is known only then.
        if (!erp)
            phy->non_erp_seen = now;
        if (!ht)
            phy->non_ht_seen = now;
    }
    dot11_phy_update(phy, now);
}

// The update restarts the timer while a sighting is still young, and otherwise clears the expired
// protection.
void dot11_phy_timeout(timer *t)
{
    dot11_phy *phy = container_of(t, dot11_phy, timer);
    dot11_phy_update(phy, now_seconds());
}

void dot11_phy_cleanup(dot11_phy *phy)
{
    // The timer has to be stopped before the memset, which wipes both its state and the timer_stop
    // pointer.
    if (timer_ispending(&phy->timer))
        phy->ops.timer_stop(phy, &phy->timer);
    memset(phy, 0, sizeof *phy);
}
