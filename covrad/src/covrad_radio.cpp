// Radio objects: creation from a record and the device's PHY and LMAC
// records, the PHY and LMAC state they give, the record's configuration
// with its restart decision, the VIF slots and their counters, the radio's
// binding cache, and deletion.
#include "covrad/covrad_radio.h"

#include <net/if.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "covrad/covrad_cache.h"
#include "covrad/covrad_ctl.h"
#include "covrad/covrad_flow.h"
#include "covrad/covrad_node.h"
#include "covrad/covrad_table.h"
#include "lib80211/dot11_format.h"
#include "lib80211/dot11_ie.h"
#include "lib80211/dot11_lmac.h"
#include "lib80211/dot11_rate.h"
#include "lib80211/dot11_util.h"
#include "libcommon/clock.h"
#include "libcommon/log.h"
#include "libcommon/packet.h"
#include "libcommon/schedule.h"

namespace
{

constexpr unsigned NUM_TRIPLETS = COVRAD_NUM_TRIPLETS;

// Uses the cached time_now and refreshes it just when it was never set, so calls between two clock
// updates give the same second.
uint32_t now_seconds()
{
    if (time_now.tv_sec == 0 && time_now.tv_usec == 0)
        time_update();
    return (uint32_t)time_now.tv_sec;
}

// One bit per PHY mode, so the mode must be below 8 to fit the byte: mode 3 gives 0x08.
uint8_t phy_bit(unsigned mode)
{
    return (uint8_t)(1u << mode);
}

void band_name(unsigned band, char *buf, size_t size)
{
    const char *name = covra_mib_sym(covra_mib_sym_covraFrequencyBand, band);
    snprintf(buf, size, "%s", name ? name : "unknown");
}

// Writes the names of the modes in the set, comma-separated in mode order; an empty set gives an
// empty string. len counts what snprintf wanted to write, so once it reaches size the room passed
// is 0 and the list is cut.
void phy_list(uint8_t set, char *buf, size_t size)
{
    size_t len = 0;
    buf[0] = '\0';
    for (unsigned mode = 0; mode < 6; mode++)
        if (set & phy_bit(mode))
            len += (size_t)snprintf(buf + len, len < size ? size - len : 0, "%s%s", len ? "," : "",
                                    covra_mib_sym_covraPhyMode[mode]);
}

// covrad_radio_txh_transmit puts these eight bytes in front of a frame and takes them off again
// after sending.
constexpr uint8_t RADIOTAP_EMPTY[8] = {0, 0, 8, 0, 0, 0, 0, 0};
constexpr unsigned DEAUTH_SUBTYPE = 12;
// The 802.11 frame control value: the subtype sits in bits 4 to 7 and the management type is 0, so
// 12 << 4 is 0xc0.
constexpr uint16_t DEAUTH_FC = DEAUTH_SUBTYPE << 4;

// A Deauthentication from `from` to `to` in BSS `bssid`, or null.
struct packet *deauth_packet(struct covrad_ctl *ctl, const uint8_t *from, const uint8_t *to,
                             const uint8_t *bssid, uint16_t reason)
{
    // 24 bytes of management header and the two-byte reason code.
    struct packet *packet = packet_alloc(ctl->packet_pool, 26);
    if (!packet)
        return nullptr;
    auto hdr = reinterpret_cast<struct ieee80211_hdr *>(packet->data);
    // A destination equal to the BSSID means the frame goes to the access point, and the client is
    // then the sender. The header builder takes BSSID, client and direction, not a plain from and
    // to.
    bool to_ap = memcmp(to, bssid, 6) == 0;
    dot11_make_mgmt_hdr(hdr, bssid, to_ap ? from : to, DEAUTH_SUBTYPE, to_ap);
    // The reason is little-endian on the air, whatever the host: reason 2 becomes the bytes 02 00.
    packet->data[24] = (uint8_t)reason;
    packet->data[25] = (uint8_t)(reason >> 8);
    return packet;
}

// Best effort: a failed allocation or transmission is not reported. The packet's reference is
// dropped here whether or not the frame went out.
void send_deauth(struct covrad_radio *radio, const uint8_t *from, const uint8_t *to,
                 const uint8_t *bssid, uint16_t reason)
{
    struct packet *packet = deauth_packet(radio->ctl, from, to, bssid, reason);
    if (!packet)
        return;
    covrad_radio_txh_transmit(radio, packet);
    packet_release(packet);
}

// Resets a slot for the interface now listed at that position, so the radio's index list must be
// updated first. Fields are cleared one by one because the slot also holds table links, which have
// to keep their state.
void fill_vif(struct covrad_radio *radio, unsigned slot)
{
    struct covrad_vif *vif = &radio->vifs[slot];
    vif->mib = {};
    vif->tmpl = {};
    memset(vif->ports, 0, sizeof(vif->ports));
    memcpy(vif->mib.covraRadioId, radio->mib.covraRadioId, 6);
    vif->mib.covraRadioBSSIfIndex = radio->mib.covraRadioBSSIfIndices[slot];
    // An interface without a name is accepted; the name is left empty.
    if (!if_indextoname(vif->mib.covraRadioBSSIfIndex, vif->ifname))
        vif->ifname[0] = '\0';
}

// A VIF slot leaves the list: the radio's flows on it go, then the
// radio's own share, and its node closes with the last share.
void drop_vif(struct covrad_radio *radio, unsigned slot)
{
    struct covrad_vif *vif = &radio->vifs[slot];
    struct covrad_ctl *ctl = radio->ctl;
    // Starts the walk again after each removal, because the walk's position is the flow just
    // removed. It ends when a full pass finds no flow on this VIF.
    for (bool again = true; again;) {
        again = false;
        for (struct covrad_flow *flow =
                 covrad_table_first_radio_flow(ctl->table, radio->mib.covraRadioIfIndex);
             flow; flow = covrad_table_next_radio_flow(flow))
            if (flow->vif == vif) {
                covrad_ctl_remove_flow(ctl, flow);
                again = true;
                break;
            }
    }
    // The mask bit stands for the radio's own share. It is cleared along with the release, so
    // covrad_radio_release_all cannot drop the same share twice.
    if (radio->vif_mask & 1u << slot) {
        radio->vif_mask &= ~(1u << slot);
        covrad_radio_release_bss(radio, vif);
    }
    // Shares whose owners did not come back through the table.
    if (vif->mib.covraRadioActiveFlows) {
        // Forcing the count to 1 lets a single release take it to 0, whatever was left, so the
        // node closes and the active BSSID count falls once, not once per share.
        vif->mib.covraRadioActiveFlows = 1;
        covrad_radio_release_bss(radio, vif);
    }
    // Runs even if a release above already closed the node, so closing has to tolerate a slot
    // without one.
    covrad_ctl_close_radio_node(radio, vif);
    vif->mib = {};
    vif->tmpl = {};
    memset(vif->ports, 0, sizeof(vif->ports));
    vif->ifname[0] = '\0';
}

} // namespace

// Builds a radio in an order the steps depend on: lists, timer and links first, then LMAC state,
// then PHY state, then the record's configuration, which needs both. On failure it returns null
// with errno set and leaves nothing allocated. A positive result from covrad_radio_configure, a
// restart wish, counts as success here.
struct covrad_radio *covrad_radio_create(struct covrad_ctl *ctl, const struct covraRadio *record,
                                         const struct dot11_phy_mib *phy,
                                         const struct dot11_lmac_mib *lmac)
{
    auto radio = static_cast<struct covrad_radio *>(calloc(1, sizeof(struct covrad_radio)));
    if (!radio) {
        LOG(LOG_MOD_COVRAD, LOG_ERROR, "Memory allocation failed");
        errno = ENOMEM;
        return nullptr;
    }
    // Defaults come first; the values from the records then overwrite them.
    radio->mib = covra_mib_default_radio;
    radio->ctl = ctl;
    memcpy(radio->mib.covraRadioId, phy->dot11StationID, 6);
    // The precision bounds the read, so the manufacturer field need not end in a null byte.
    snprintf(radio->mib.covraDriverName, sizeof(radio->mib.covraDriverName), "%.*s",
             (int)sizeof(phy->dot11ManufacturerID), phy->dot11ManufacturerID);
    radio->mib.covraRadioIfIndex = record->covraRadioIfIndex;
    if (!if_indextoname(record->covraRadioIfIndex, radio->ifname))
        radio->ifname[0] = '\0';
    radio->mib.covraSupportedBandSet =
        (uint8_t)dot11_triplets_bands(lmac->dot11MultiDomainCapability, NUM_TRIPLETS);
    // The wanted sets are kept unmasked and must be in place before covrad_radio_set_lmac, which
    // intersects them with what the hardware supports.
    radio->enabled_phy_set = record->covraEnabledPhySet;
    radio->required_phy_set = record->covraBasicPhySet;
    radio->last_purge = now_seconds();
    // Set up before the first step that can fail, because covrad_radio_delete asserts on the lists
    // and the timer.
    list_init(&radio->link);
    list_init(&radio->requests[0]);
    list_init(&radio->requests[1]);
    timer_init(&radio->timer);
    array_init(&radio->bindings, sizeof(struct covraBinding));
    for (auto &vif : radio->vifs) {
        hashlink_init(&vif.by_bssid);
        cmultitable_link_init(&vif.by_radio);
    }
    radio->cache = covrad_cache_create(record->covraMaxCacheSize);
    radio->acs = covrad_acs_create(radio, lmac->dot11MultiDomainCapability, COVRAD_NUM_TRIPLETS);
    radio->tpc = covrad_tpc_create(radio, lmac->dot11MultiDomainCapability, COVRAD_NUM_TRIPLETS);
    // One test covers all three, so covrad_radio_delete may be handed a radio on which some of
    // them are null.
    if (!radio->cache || !radio->acs || !radio->tpc) {
        covrad_radio_delete(radio);
        errno = ENOMEM;
        return nullptr;
    }
    // LMAC before PHY: covrad_radio_set_phy refreshes the element template that this call writes.
    if (covrad_radio_set_lmac(radio, lmac) < 0) {
        errno = EINVAL;
        covrad_radio_delete(radio);
        return nullptr;
    }
    covrad_radio_set_phy(radio, phy);
    if (covrad_radio_configure(radio, record) < 0) {
        // Saved because the deletion may change errno. A zero becomes EINVAL, so the caller sees a
        // reason with each refused configuration.
        int err = errno;
        covrad_radio_delete(radio);
        errno = err ? err : EINVAL;
        return nullptr;
    }
    return radio;
}

// Frees the radio; null is accepted. The caller must already have cancelled the timer, emptied
// both request lists and removed the flows, as the assertions check.
void covrad_radio_delete(struct covrad_radio *radio)
{
    if (!radio)
        return;
    // Drops the radio's own VIF shares first; without that the active BSSID count could not be
    // zero in the assertion below.
    covrad_radio_release_all(radio);
    ASSERT(!timer_ispending(&radio->timer));
    ASSERT(list_isempty(&radio->requests[0]) && list_isempty(&radio->requests[1]));
    ASSERT(radio->mib.covraRadioActiveBSSIDs == 0 && radio->mib.covraRadioActiveFlows == 0);
    covrad_acs_delete(radio->acs);
    covrad_tpc_delete(radio->tpc);
    covrad_cache_free(radio->cache);
    if (radio->bindings._buffer)
        array_purge(&radio->bindings);
    free(radio);
}

// Derives the supported PHY modes and the element template from an LMAC record. The one failure
// comes before the first write to the radio, so a refused record changes nothing.
int covrad_radio_set_lmac(struct covrad_radio *radio, const struct dot11_lmac_mib *lmac)
{
    // The template is built aside: one that does not fit leaves the radio
    // as it was.
    uint8_t ies[sizeof(radio->mib.covraPHYTemplate)];
    int len = dot11_lmac_write_ies(lmac, ies, sizeof(ies));
    if (len < 0 || (size_t)len > sizeof(ies)) {
        LOG(LOG_MOD_COVRAD, LOG_ERROR, "Failed to configure 802.11 PHY IEs");
        errno = EMSGSIZE;
        return -1;
    }
    uint8_t supported = 0;
    // Bounded by the array as well, so a rate count that is too large does not read past it.
    for (unsigned i = 0; i < lmac->rateCount && i < sizeof(lmac->dot11OperationalRateSet); i++) {
        // The top bit of an 802.11 rate marks it as basic and is not part of the speed: 0x82
        // becomes 2, which is 1 Mb/s.
        uint8_t rate = lmac->dot11OperationalRateSet[i] & 0x7f;
        if (rate == 2 || rate == 4) // 1 and 2 Mb/s in units of 500 kb/s
            supported |= phy_bit(COVRA_PHYMODE_DSSS);
    }
    uint32_t phys = lmac->macOptions;
    if (phys & 1u << 12)
        supported |= phy_bit(COVRA_PHYMODE_HR);
    // ERP and OFDM exclude each other here: with bits 13 and 14 both set, ERP alone is reported.
    if (phys & 1u << 14)
        supported |= phy_bit(COVRA_PHYMODE_ERP);
    else if (phys & 1u << 13)
        supported |= phy_bit(COVRA_PHYMODE_OFDM);
    if (phys & 1u << 15)
        supported |= phy_bit(COVRA_PHYMODE_HT);
    if (phys & 1u << 16)
        supported |= phy_bit(COVRA_PHYMODE_VHT);
    radio->mib.covraSupportedPhySet = supported;
    // The wanted set stays in enabled_phy_set and just the intersection goes into the record. If
    // HT and VHT are wanted but HT alone is supported, the record shows HT; a later LMAC record
    // with VHT brings VHT back without a new configuration.
    radio->mib.covraEnabledPhySet = supported & radio->enabled_phy_set;
    radio->mib.covraBasicPhySet = supported & radio->required_phy_set;
    radio->capability_info = dot11_lmac_capability_info(lmac);
    memcpy(radio->mib.covraPHYTemplate, ies, (size_t)len);
    radio->mib.covraPHYTemplateLength = (uint32_t)len;
    return 0;
}

// Takes over a PHY record as the radio's current state. covrad_radio_set_lmac must have run
// before, since the template is patched in place at the end.
void covrad_radio_set_phy(struct covrad_radio *radio, const struct dot11_phy_mib *phy)
{
    // Despite its name the field carries a channel number, which is converted here;
    // covrad_radio_set_channel writes it the same way.
    int freq = ieee80211_chan_to_freq(phy->dot11CurrentFrequency);
    radio->mib.covraCurrentFrequency = (uint16_t)freq;
    int band = ieee80211_freq_to_band(freq);
    // A frequency outside the known bands leaves the previous band standing.
    if (covra_band_valid(band))
        radio->mib.covraFrequencyBand = (uint8_t)band;
    radio->mib.covraTxPowerLevel = phy->dot11CurrentTransmitPowerLevel;
    // Two letters and a terminator; the third octet of the 802.11 country string is not taken
    // over.
    memcpy(radio->mib.covraCountryCode, phy->dot11CountryString, 2);
    radio->mib.covraCountryCode[2] = '\0';
    // Codes 3 and 4 both count as 160 MHz. An unknown code leaves the previous width unchanged.
    switch ((phy->phyState & DOT11_PHY_CHANNEL_WIDTH_MASK) >> DOT11_PHY_CHANNEL_WIDTH_SHIFT) {
    case 0:
        radio->mib.covraCurrentWidth = COVRA_WIDTH_20MHZ;
        break;
    case 1:
        radio->mib.covraCurrentWidth = COVRA_WIDTH_40MHZ;
        break;
    case 2:
        radio->mib.covraCurrentWidth = COVRA_WIDTH_80MHZ;
        break;
    case 3:
    case 4:
        radio->mib.covraCurrentWidth = COVRA_WIDTH_160MHZ;
        break;
    default:
        break;
    }
    dot11_lmac_refresh_ies(phy, radio->mib.covraPHYTemplate, radio->mib.covraPHYTemplateLength);
    // Kept whole as the starting point for later tuning: covrad_radio_set_channel and
    // covrad_radio_set_tx_power copy it and change a few fields.
    radio->phy = *phy;
}

// The radio's state as a failed configuration found it, put back: the
// record and sets, and the PHY tuned back through the data plane.
static void covrad_radio_restore(struct covrad_radio *radio, const struct covraRadio *saved,
                          const struct dot11_phy_mib *saved_phy, uint8_t enabled,
                          uint8_t required)
{
    // The bookkeeping goes back first, so the old settings stand even if the retuning below fails.
    // The wanted sets must also be back before covrad_radio_set_lmac uses them.
    radio->mib = *saved;
    radio->enabled_phy_set = enabled;
    radio->required_phy_set = required;
    // The tune call gets a copy it can write to, which leaves *saved_phy intact for the fallback
    // below.
    struct dot11_phy_mib phy = *saved_phy;
    struct dot11_lmac_mib lmac;
    if (covrad_ctl_tune_radio_phy(radio, &phy, &lmac) == 0 && covrad_radio_set_lmac(radio, &lmac) == 0)
        covrad_radio_set_phy(radio, &phy);
    else
        radio->phy = *saved_phy;
    radio->mib.covraRadioBSSIfCount = saved->covraRadioBSSIfCount;
    memcpy(radio->mib.covraRadioBSSIfIndices, saved->covraRadioBSSIfIndices,
           sizeof(saved->covraRadioBSSIfIndices));
}

// Applies a record to the radio. Returns -1 with errno set and the earlier settings put back, 0 if
// the radio can carry on, or 1 if its band or PHY sets changed and it has to restart. Checks and
// probes come first, then the settings and tuning, which can be undone, and last the VIF list,
// which cannot.
int covrad_radio_configure(struct covrad_radio *radio, const struct covraRadio *record)
{
    // Counts bound arrays: a record with more than they hold is refused
    // before anything is taken from it.
    if (record->covraRadioBSSIfCount > COVRA_RADIO_BSS_MAX ||
        record->covraTuneFrequencyCount > COVRA_TUNE_FREQUENCIES_MAX) {
        errno = EINVAL;
        return -1;
    }
    // The copies serve twice: covrad_radio_restore uses them after a failed tune, and the end of
    // the method compares against the record to decide on a restart.
    const struct covraRadio saved = radio->mib;
    const struct dot11_phy_mib saved_phy = radio->phy;
    const uint8_t saved_enabled = radio->enabled_phy_set;
    const uint8_t saved_required = radio->required_phy_set;
    struct covraRadio *mib = &radio->mib;

    // Every new VIF slot must be able to carry a radio node before any VIF
    // is touched: a failure leaves the list, its nodes and flows as they were.
    unsigned count = mib->covraRadioBSSIfCount;
    // VIFs keep their slots and flows just when the old list is a prefix of the new one. From 5,6
    // to 5,6,7 fills slot 2 alone; from 5,6 to 5,7 or to 5 drops every old slot and fills the list
    // from slot 0.
    bool rebuild = record->covraRadioBSSIfCount < count ||
                   memcmp(record->covraRadioBSSIfIndices, mib->covraRadioBSSIfIndices,
                          count * sizeof(uint32_t)) != 0;
    unsigned first = rebuild ? 0 : count;
    for (unsigned slot = first; slot < record->covraRadioBSSIfCount; slot++)
        if (!covrad_ctl_probe_radio_node(radio, record->covraRadioBSSIfIndices[slot])) {
            LOG(LOG_MOD_COVRAD, LOG_DEBUG1, "No radio node possible on VIF interface %u of radio " MAC_FMT,
                record->covraRadioBSSIfIndices[slot], MAC_ARG(mib->covraRadioId));
            // Nothing has been written to the radio yet, so this exit needs no restore.
            errno = ENODEV;
            return -1;
        }

    mib->covraMaxCacheSize = record->covraMaxCacheSize;
    mib->covraInformInterval = record->covraInformInterval;
    mib->covraRadioMaxFlows = record->covraRadioMaxFlows;
    mib->covraPreferredBand = record->covraPreferredBand;
    mib->covraFrequencyBand = record->covraFrequencyBand;
    mib->covraTxPowerControl = record->covraTxPowerControl;
    mib->covraTxPowerLimit = record->covraTxPowerLimit;
    mib->covraChannelWidth = record->covraChannelWidth;
    mib->covraChannelTuning = record->covraChannelTuning;
    memcpy(mib->covraTuneFrequencies, record->covraTuneFrequencies,
           sizeof(mib->covraTuneFrequencies));
    mib->covraTuneFrequencyCount = record->covraTuneFrequencyCount;

    uint8_t supported = mib->covraSupportedPhySet;
    mib->covraEnabledPhySet = record->covraEnabledPhySet & supported;
    // Wishes for PHYs the hardware does not support now are carried over from before. With
    // supported 0111, an old wish of 1001 and a record of 0011, the radio enables 0011 and
    // remembers 1011.
    radio->enabled_phy_set =
        (uint8_t)(mib->covraEnabledPhySet | (radio->enabled_phy_set & ~supported));
    // A required PHY must also be enabled, so bits outside the enabled set are dropped.
    mib->covraBasicPhySet = record->covraBasicPhySet & mib->covraEnabledPhySet;
    radio->required_phy_set =
        (uint8_t)((radio->required_phy_set & ~supported) | record->covraBasicPhySet);

    // -1 means no preference; any other value overrides the band given in the record.
    if (mib->covraPreferredBand != -1)
        mib->covraFrequencyBand = (uint8_t)mib->covraPreferredBand;
    // With no known band there is nothing to choose from, and the radio is not tuned. The test
    // also keeps __builtin_ctz away from zero, for which it is undefined.
    if (mib->covraSupportedBandSet) {
        // A band outside the supported set falls back to the lowest supported one: a set of 0110
        // gives band 1. The comparison with 8 comes first so that the shift stays within range.
        if (mib->covraFrequencyBand >= 8 ||
            !(mib->covraSupportedBandSet & 1u << mib->covraFrequencyBand))
            mib->covraFrequencyBand = (uint8_t)__builtin_ctz(mib->covraSupportedBandSet);
        if (covrad_radio_tune(radio) < 0) {
            // Saved because restoring the radio tunes it again and may change errno.
            int err = errno;
            covrad_radio_restore(radio, &saved, &saved_phy, saved_enabled, saved_required);
            errno = err ? err : EINVAL;
            return -1;
        }
    }

    // The VIF list last: nothing after it can fail.  VIFs that go take
    // their flows and shares with them, so that no flow points at a
    // removed node and the counts stay true.
    if (rebuild)
        for (unsigned slot = 0; slot < count; slot++)
            drop_vif(radio, slot);
    // Copied after the old slots are dropped and before fill_vif, which reads the new indices from
    // here.
    memcpy(mib->covraRadioBSSIfIndices, record->covraRadioBSSIfIndices,
           sizeof(mib->covraRadioBSSIfIndices));
    mib->covraRadioBSSIfCount = record->covraRadioBSSIfCount;
    for (unsigned slot = first; slot < mib->covraRadioBSSIfCount; slot++)
        fill_vif(radio, slot);

    int restart = 0;
    char from[24], to[24];
    // Compared after tuning, so the values are those the radio ended up with and not just those
    // the record asked for. Each difference logs its own reason.
    if (mib->covraFrequencyBand != saved.covraFrequencyBand) {
        band_name(saved.covraFrequencyBand, from, sizeof(from));
        band_name(mib->covraFrequencyBand, to, sizeof(to));
        LOG(LOG_MOD_COVRAD, LOG_DEBUG1,
            "Restarting radio " MAC_FMT " due to frequency band change from %s to %s",
            MAC_ARG(mib->covraRadioId), from, to);
        restart = 1;
    }
    if (mib->covraEnabledPhySet != saved.covraEnabledPhySet) {
        phy_list(mib->covraEnabledPhySet, to, sizeof(to));
        LOG(LOG_MOD_COVRAD, LOG_DEBUG1,
            "Restarting radio " MAC_FMT " due to enabled PHY change to %s",
            MAC_ARG(mib->covraRadioId), to);
        restart = 1;
    }
    if (mib->covraBasicPhySet != saved.covraBasicPhySet) {
        phy_list(mib->covraBasicPhySet, to, sizeof(to));
        LOG(LOG_MOD_COVRAD, LOG_DEBUG1,
            "Restarting radio " MAC_FMT " due to required PHY change to %s",
            MAC_ARG(mib->covraRadioId), to);
        restart = 1;
    }
    // The new cache limit is applied this late so that a refused record leaves the cached bindings
    // alone.
    covrad_radio_resize_cache(radio);
    return restart;
}

// Takes over whichever records are given; either may be null. LMAC goes first because the PHY step
// patches its template. The PHY record is applied even if the LMAC one was refused, and both the
// result and errno are those of the LMAC step.
int covrad_radio_update(struct covrad_radio *radio, const struct dot11_phy_mib *phy,
                        const struct dot11_lmac_mib *lmac)
{
    int rc = lmac ? covrad_radio_set_lmac(radio, lmac) : 0;
    int err = errno;
    if (phy)
        covrad_radio_set_phy(radio, phy);
    errno = err;
    return rc;
}

// Formats hundredths of a dBm into buf and returns buf, so it can stand directly in a log call.
// The negation is done in 64 bits, because the lowest int32_t has no positive counterpart in 32.
const char *covrad_dbm_text(int32_t level, char *buf, size_t size)
{
    // The sign first: -350 is "-3.50", and -50 must not lose its sign in
    // the division.
    uint32_t magnitude = level < 0 ? (uint32_t)(-(int64_t)level) : (uint32_t)level;
    // The fraction is padded to two digits: 105 gives "1.05", not "1.5".
    snprintf(buf, size, "%s%u.%02u", level < 0 ? "-" : "", magnitude / 100, magnitude % 100);
    return buf;
}

// Tunes the radio to a frequency in MHz. The change is made on a copy of the PHY record, so a
// failed tune leaves the radio's own state as it was.
int covrad_radio_set_channel(struct covrad_radio *radio, uint16_t freq)
{
    int channel = ieee80211_freq_to_chan(freq);
    // The split prints MHz as GHz: 5180 gives 5 and 180, shown as 5.180.
    LOG(LOG_MOD_COVRAD, LOG_DEBUG1, "Setting channel %u (%u.%03u GHz) on radio " MAC_FMT,
        (unsigned)channel, freq / 1000u, freq % 1000u, MAC_ARG(radio->mib.covraRadioId));
    // No channel belongs to this frequency; it is refused before the data plane is touched.
    if (channel <= 0) {
        errno = EINVAL;
        return -1;
    }
    struct dot11_phy_mib phy = radio->phy;
    phy.dot11CurrentFrequency = (uint8_t)channel;
    phy.dot11CurrentPrimaryChannel = (uint8_t)channel;
    phy.dot11CurrentChannelCenterFrequencyIndex0 = (uint8_t)channel;
    struct dot11_lmac_mib lmac;
    if (covrad_ctl_tune_radio_phy(radio, &phy, &lmac) < 0)
        return -1;
    // The radio takes over both records after the tune call has had them, together with a new
    // element template.
    return covrad_radio_update(radio, &phy, &lmac);
}

// Sets the power in hundredths of a dBm. It needs no LMAC record, so the template is just
// refreshed by covrad_radio_set_phy, and that happens once the data plane has accepted the level.
int covrad_radio_set_tx_power(struct covrad_radio *radio, int16_t level)
{
    char text[16];
    LOG(LOG_MOD_COVRAD, LOG_DEBUG1, "Setting transmit power to %s dBm on radio " MAC_FMT,
        covrad_dbm_text(level, text, sizeof(text)), MAC_ARG(radio->mib.covraRadioId));
    struct dot11_phy_mib phy = radio->phy;
    phy.dot11CurrentTransmitPowerLevel = level;
    if (covrad_ctl_tune_radio_phy(radio, &phy, nullptr) < 0)
        return -1;
    covrad_radio_set_phy(radio, &phy);
    return 0;
}

// ---- VIFs ----

struct covrad_vif *covrad_radio_alloc_bss(struct covrad_radio *radio, uint32_t mask,
                                          const struct covrad_template *tmpl,
                                          const uint8_t *bssid, const uint8_t *client)
{
    // An all-ones BSSID means that any VIF will do. Two passes follow: the first looks for an open
    // VIF to share, the second for a free one, so a slot is not used up while sharing is possible.
    // The caller gets one share and must give it back through covrad_radio_release_bss.
    static const uint8_t any[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    bool any_bssid = memcmp(bssid, any, 6) == 0;
    struct covrad_table *table = radio->ctl->table;
    unsigned count = radio->mib.covraRadioBSSIfCount;
    // The test against 32 comes first because shifting a 32-bit value by 32 or more is undefined.
    auto candidate = [&](unsigned slot) {
        return slot < 32 && (mask & 1u << slot) &&
               (any_bssid || memcmp(radio->vifs[slot].mib.covraRadioBSSID, bssid, 6) == 0);
    };
    struct covrad_vif *vif = nullptr;
    for (unsigned slot = 0; slot < count && !vif; slot++) {
        struct covrad_vif *v = &radio->vifs[slot];
        // Sharing needs an identical template, with lengths compared before bytes. It also needs a
        // client without a flow on that BSSID, since flows are looked up by BSSID and client and
        // two would collide.
        if (candidate(slot) && v->mib.covraVtrNodeId && v->tmpl.length == tmpl->length &&
            memcmp(v->tmpl.data, tmpl->data, tmpl->length) == 0 &&
            !covrad_table_find_flow(table, v->mib.covraRadioBSSID, client))
            vif = v;
    }
    for (unsigned slot = 0; slot < count && !vif; slot++) {
        struct covrad_vif *v = &radio->vifs[slot];
        // A slot without a node is free. It takes the template now, so that later callers can find
        // it and share it.
        if (candidate(slot) && !v->mib.covraVtrNodeId) {
            vif = v;
            vif->tmpl = *tmpl;
            memset(vif->ports, 0, sizeof(vif->ports));
        }
    }
    if (!vif) {
        // Counts just the requests for which no slot fitted; a node that fails to open is not
        // included.
        radio->mib.covraRadioBSSAllocationFailures++;
        errno = ENOSPC;
        return nullptr;
    }
    // Also called for a VIF that is being shared, so it has to accept a node that is already open.
    // On failure no share has been taken yet.
    if (covrad_ctl_open_radio_node(radio, vif) < 0)
        return nullptr;
    // The count before the increment tells the first share from later ones. Just the first raises
    // the active BSSID count, mirroring the last release.
    if (vif->mib.covraRadioActiveFlows++ == 0) {
        LOG(LOG_MOD_COVRAD, LOG_DEBUG1, "Enabled VIF " MAC_FMT, MAC_ARG(vif->mib.covraRadioBSSID));
        vif->mib.covraStartTime = now_seconds();
        radio->mib.covraRadioActiveBSSIDs++;
        // Stations that still think they belong to this BSS learn it is new.
        send_deauth(radio, vif->mib.covraRadioBSSID, any, vif->mib.covraRadioBSSID, 2);
    } else {
        LOG(LOG_MOD_COVRAD, LOG_DEBUG3, "Allocated VIF " MAC_FMT " now used by %u flow(s)",
            MAC_ARG(vif->mib.covraRadioBSSID), (unsigned)vif->mib.covraRadioActiveFlows);
    }
    return vif;
}

// Gives back one share and returns how many remain; null gives 0. The last share closes the node.
uint32_t covrad_radio_release_bss(struct covrad_radio *radio, struct covrad_vif *vif)
{
    if (!vif)
        return 0;
    // A release without a share is a caller's slip; it must not wrap the
    // count and keep the VIF's node forever.
    if (vif->mib.covraRadioActiveFlows == 0)
        return 0;
    if (--vif->mib.covraRadioActiveFlows == 0) {
        LOG(LOG_MOD_COVRAD, LOG_DEBUG1, "Disabled VIF " MAC_FMT, MAC_ARG(vif->mib.covraRadioBSSID));
        covrad_ctl_close_radio_node(radio, vif);
        // The stored readings belong to the closed node; the next use of the slot counts from
        // zero.
        memset(vif->ports, 0, sizeof(vif->ports));
        // Guarded so that the unsigned count cannot wrap below zero.
        if (radio->mib.covraRadioActiveBSSIDs)
            radio->mib.covraRadioActiveBSSIDs--;
    } else {
        LOG(LOG_MOD_COVRAD, LOG_DEBUG3, "Released VIF " MAC_FMT " now used by %u flows",
            MAC_ARG(vif->mib.covraRadioBSSID), (unsigned)vif->mib.covraRadioActiveFlows);
    }
    return vif->mib.covraRadioActiveFlows;
}

// Gives back the radio's own shares, one per bit in vif_mask; shares held by flows stay. The mask
// is cleared afterwards, so a second call does nothing.
void covrad_radio_release_all(struct covrad_radio *radio)
{
    for (unsigned slot = 0; slot < COVRA_RADIO_BSS_MAX; slot++)
        if (radio->vif_mask & 1u << slot)
            covrad_radio_release_bss(radio, &radio->vifs[slot]);
    radio->vif_mask = 0;
}

// Detaches a flow from its radio: timer, VIF share and flow count. The null radio left at the end
// makes a second call return at once, so the share is not given back twice.
void covrad_radio_release_flow(struct covrad_flow *flow)
{
    struct covrad_radio *radio = flow->radio;
    if (!radio)
        return;
    // The timer is cancelled while the radio still leads to the scheduler; the pointer is cleared
    // below.
    if (radio->ctl->sched)
        schedule_cancel_timer(radio->ctl->sched, &flow->expire);
    covrad_radio_release_bss(radio, flow->vif);
    if (radio->mib.covraRadioActiveFlows)
        radio->mib.covraRadioActiveFlows--;
    flow->radio = nullptr;
    flow->vif = nullptr;
}

// Sends a bare 802.11 frame by putting RADIOTAP_EMPTY in front of it. The header is removed again
// whatever the result, so the caller gets its packet back as it was and still owns its reference.
int covrad_radio_txh_transmit(struct covrad_radio *radio, struct packet *packet)
{
    // The header goes into the packet's headroom, so the packet is refused unless 8 bytes are free
    // there.
    if (packet_headroom(packet) < sizeof(RADIOTAP_EMPTY)) {
        LOG_UNGATED(LOG_MOD_COVRAD, LOG_DEBUG1, "Insufficient headroom %zu bytes",
                    packet_headroom(packet));
        errno = ENOBUFS;
        return -1;
    }
    // The addresses at offsets 4 and 10 are there just when a full 24-byte header is present. A
    // shorter frame is sent all the same, without the log line.
    if (packet->length >= 24) {
        const uint8_t *f = packet->data;
        LOG(LOG_MOD_COVRAD, LOG_DEBUG4,
            "Transmitting %s on radio to client " MAC_FMT " on BSS " MAC_FMT,
            ieee80211_frame_name((uint16_t)(f[0] | f[1] << 8)), MAC_ARG(f + 4), MAC_ARG(f + 10));
    }
    memcpy(packet_prepend(packet, sizeof(RADIOTAP_EMPTY)), RADIOTAP_EMPTY, sizeof(RADIOTAP_EMPTY));
    int rc = covrad_radio_transmit(radio, packet);
    // Keeps the transmission's errno from being overwritten while the header is taken off.
    int err = errno;
    packet_pull(packet, sizeof(RADIOTAP_EMPTY));
    errno = err;
    return rc;
}

// Tells both sides that the client is gone. A first Deauthentication, from the BSS to the client,
// goes to the radio; the same packet is then rewritten as coming from the client and forwarded on
// the flow. A flow without a radio, or a failed allocation, sends neither.
void covrad_radio_disassociate_flow(struct covrad_flow *flow, uint16_t reason)
{
    struct covrad_radio *radio = flow->radio;
    if (!radio)
        return;
    struct packet *packet = deauth_packet(radio->ctl, flow->mib.covraBSSID,
                                          flow->mib.covraClientMAC, flow->mib.covraBSSID, reason);
    if (!packet)
        return;
    LOG(LOG_MOD_COVRAD, LOG_DEBUG4, "Sending %s on flow for client " MAC_FMT " on BSS " MAC_FMT,
        ieee80211_frame_name(DEAUTH_FC), MAC_ARG(flow->mib.covraClientMAC),
        MAC_ARG(flow->mib.covraBSSID));
    // A flow whose radio node is not known has no radio to send through.
    if (flow->mib.covraVtrRadioNodeId)
        covrad_flow_radio_input(flow, packet);
    // Just the 24-byte header is rewritten; the reason code behind it stays. This relies on the
    // packet still starting at the 802.11 header after the first send.
    auto hdr = reinterpret_cast<struct ieee80211_hdr *>(packet->data);
    dot11_make_mgmt_hdr(hdr, flow->mib.covraBSSID, flow->mib.covraClientMAC, DEAUTH_SUBTYPE,
                        true);
    covrad_radio_forward_frame(flow, packet);
    packet_release(packet);
}

// Passes a client's frame on through its flow. The log reads the addresses the other way round
// from covrad_radio_txh_transmit, because here the client is the sender, at offset 10, and the BSS
// the receiver, at offset 4.
void covrad_radio_forward_frame(struct covrad_flow *flow, struct packet *packet)
{
    if (packet->length >= 24) {
        const uint8_t *f = packet->data;
        LOG(LOG_MOD_COVRAD, LOG_DEBUG4, "Forwarding %s on flow for client " MAC_FMT " on BSS " MAC_FMT,
            ieee80211_frame_name((uint16_t)(f[0] | f[1] << 8)), MAC_ARG(f + 10), MAC_ARG(f + 4));
    }
    covrad_flow_radio_output(flow, packet);
}

// Finds the name of the radio's own interface or of one of its VIFs, or returns null. The pointer
// leads into the radio, so it must not outlive the radio or a change of its VIF list.
const char *covrad_radio_ifname(struct covrad_radio *radio, uint32_t ifindex)
{
    if (ifindex == radio->mib.covraRadioIfIndex)
        return radio->ifname;
    for (unsigned slot = 0; slot < radio->mib.covraRadioBSSIfCount; slot++)
        if (radio->vifs[slot].mib.covraRadioBSSIfIndex == ifindex)
            return radio->vifs[slot].ifname;
    return nullptr;
}

// ---- VIF counters ----

namespace
{

// The growth of an unsigned counter between two readings: from 5 to 12 gives 7, from 12 to 5 gives
// 0.
template <typename T> T grown(T now, T before)
{
    // A reading below the stored one (a flow that went and came back)
    // adds nothing rather than wrapping.
    return now > before ? (T)(now - before) : 0;
}

// Folds one port reading into the VIF's stored one; the download packets
// and the bytes they carried less `overhead` per packet of encapsulation.
void port_delta(struct vtrd_port *stored, const struct vtrd_port *now, unsigned overhead,
                uint32_t *packets, uint64_t *bytes)
{
    uint32_t p = grown(now->vtrInputPackets, stored->vtrInputPackets);
    uint64_t b = grown(now->vtrInputOctets, stored->vtrInputOctets);
    // Multiplied in 64 bits so that a large packet count cannot wrap. With 10 packets, 5000 octets
    // and an overhead of 62, 4380 bytes are added; a cost above the octets adds 0. The new reading
    // is stored even when it is lower, so counting goes on from there.
    uint64_t cost = (uint64_t)p * overhead;
    *packets += p;
    *bytes += b > cost ? b - cost : 0;
    *stored = *now;
}

} // namespace

void covrad_radio_update_vif_counters(struct covrad_radio *radio, struct covrad_vif *vif,
                                      const struct vtrd_port *ipv4, const struct vtrd_port *ipv6,
                                      const struct vtrd_port *service,
                                      const struct dot11_lmac_mib *lmac)
{
    // The tunnel sides carry the 802.11 frame behind Ethernet, IP and UDP.
    const unsigned group = dot11_lmac_group_overhead(lmac);
    // The order must match overhead[] and the slots of vif->ports. A null reading adds nothing and
    // leaves its stored value for the next call.
    const struct vtrd_port *now[3] = {ipv4, ipv6, service};
    // Ethernet takes 14 bytes, UDP 8 and IP 20 or 40, which makes 42 for IPv4 and 62 for IPv6. The
    // service side has no tunnel and loses just the group overhead.
    const unsigned overhead[3] = {group + 42, group + 62, group};
    uint32_t packets = 0;
    uint64_t bytes = 0;
    for (unsigned i = 0; i < 3; i++)
        if (now[i])
            port_delta(&vif->ports[i], now[i], overhead[i], &packets, &bytes);
    vif->mib.covraDownloadPackets += packets;
    vif->mib.covraDownloadBytes += bytes;
    // The radio keeps its own sum, which goes on when a VIF slot is cleared for another use.
    radio->mib.covraDownloadPackets += packets;
    radio->mib.covraDownloadBytes += bytes;
}

// ---- channel selection and power ----

int covrad_radio_tune(struct covrad_radio *radio)
{
    // A pointer and not a copy: selecting a channel may change the current frequency, and the
    // power step below has to read the new one.
    const struct covraRadio *mib = &radio->mib;
    if (covrad_acs_configure(radio->acs, mib->covraFrequencyBand, mib->covraChannelTuning,
                             mib->covraTuneFrequencies, mib->covraTuneFrequencyCount) < 0 ||
        covrad_acs_tune(radio->acs, 0) < 0)
        return -1;
    // Power comes after the channel because it is configured for the frequency now in use. A
    // failure here does not undo the channel; covrad_radio_configure puts the radio back.
    if (covrad_tpc_configure(radio->tpc, mib->covraCurrentFrequency, mib->covraTxPowerLimit,
                             mib->covraTxPowerControl) < 0 ||
        covrad_tpc_adjust(radio->tpc) < 0)
        return -1;
    return 0;
}

// ---- the radio's binding cache ----

void covrad_radio_resize_cache(struct covrad_radio *radio)
{
    if (radio->cache)
        covrad_cache_set_limit(radio->cache, radio->mib.covraMaxCacheSize);
}

// Adds a binding to the radio's cache. A null template or one of length 0 passes as none, and the
// length is checked against the storage before the parser reads the elements.
int covrad_radio_add_binding(struct covrad_radio *radio, const struct covraBinding *binding,
                             const struct covrad_ess_template *tpl)
{
    // The template's elements go into the radio's beacons and answers as
    // they are: a list that does not parse is refused here.
    if (tpl && tpl->length &&
        (tpl->length > sizeof(tpl->octets) || !ieee80211_valid_ies(tpl->octets, (int)tpl->length))) {
        LOG(LOG_MOD_COVRAD, LOG_DEBUG1, "Malformed ESS template in binding");
        errno = EINVAL;
        return -1;
    }
    return covrad_cache_add_index(radio->cache, binding, tpl);
}

// Uses the cache without a null test: covrad_radio_create does not hand out a radio that lacks
// one.
void covrad_radio_remove_binding(struct covrad_radio *radio,
                                 const struct covraIndexEntry *selector)
{
    covrad_cache_remove(radio->cache, selector);
}

void covrad_radio_clear_bindings(struct covrad_radio *radio)
{
    if (radio->cache)
        covrad_cache_clear(radio->cache);
}

uint32_t covrad_radio_count_bindings(const struct covrad_radio *radio)
{
    return radio->cache ? covrad_cache_count(radio->cache) : 0;
}

// Exports the cached bindings into out. The result is negative if the export fails; a radio
// without a cache gives 0 and leaves out untouched.
int covrad_radio_walk_bindings(const struct covrad_radio *radio, struct array *out)
{
    return radio->cache ? covrad_cache_export(radio->cache, out) : 0;
}

// Returns the number of bindings written. An empty cache and an export that does not fit both give
// 0, so a caller that must tell them apart has to ask covrad_radio_count_bindings.
uint32_t covrad_radio_export_bindings(const struct covrad_radio *radio, struct covraBinding *out,
                                      uint32_t max)
{
    // Straight into the caller's storage: an export that does not fit
    // writes nothing.
    struct array view;
    // max counts records while the wrapper takes bytes; widening before the multiplication keeps a
    // large max from wrapping in 32 bits.
    array_wrap(&view, out, (size_t)max * sizeof(*out), sizeof(*out));
    return covrad_radio_walk_bindings(radio, &view) < 0 ? 0 : (uint32_t)view.count;
}
