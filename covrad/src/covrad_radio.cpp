// Radio objects: creation from a record and the device's PHY and LMAC
// records, the PHY and LMAC state they give, the record's configuration
// with its restart decision, the VIF slots, and deletion.  The radio's
// binding cache, channel selection, power control and data-plane nodes plug
// in through the hooks at the end of this file.
#include "covrad/covrad_radio.h"

#include <net/if.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "covrad/covrad_ctl.h"
#include "lib80211/dot11_lmac.h"
#include "lib80211/dot11_rate.h"
#include "lib80211/dot11_util.h"
#include "libcommon/clock.h"
#include "libcommon/log.h"

namespace
{

constexpr unsigned NUM_TRIPLETS = 16;

uint32_t now_seconds()
{
    if (time_now.tv_sec == 0 && time_now.tv_usec == 0)
        time_update();
    return (uint32_t)time_now.tv_sec;
}

uint8_t phy_bit(unsigned mode)
{
    return (uint8_t)(1u << mode);
}

void band_name(unsigned band, char *buf, size_t size)
{
    const char *name = covra_mib_sym(covra_mib_sym_covraFrequencyBand, band);
    snprintf(buf, size, "%s", name ? name : "unknown");
}

void phy_list(uint8_t set, char *buf, size_t size)
{
    size_t len = 0;
    buf[0] = '\0';
    for (unsigned mode = 0; mode < 6; mode++)
        if (set & phy_bit(mode))
            len += (size_t)snprintf(buf + len, len < size ? size - len : 0, "%s%s", len ? "," : "",
                                    covra_mib_sym_covraPhyMode[mode]);
}

void fill_vif(struct covrad_radio *radio, unsigned slot)
{
    struct covrad_vif *vif = &radio->vifs[slot];
    memcpy(vif->mib.covraRadioId, radio->mib.covraRadioId, 6);
    vif->mib.covraRadioBSSIfIndex = radio->mib.covraRadioBSSIfIndices[slot];
    if (!if_indextoname(vif->mib.covraRadioBSSIfIndex, vif->ifname))
        vif->ifname[0] = '\0';
}

} // namespace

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
    radio->mib = covra_mib_default_radio;
    radio->ctl = ctl;
    memcpy(radio->mib.covraRadioId, phy->dot11StationID, 6);
    snprintf(radio->mib.covraDriverName, sizeof(radio->mib.covraDriverName), "%.*s",
             (int)sizeof(phy->dot11ManufacturerID), phy->dot11ManufacturerID);
    radio->mib.covraRadioIfIndex = record->covraRadioIfIndex;
    if (!if_indextoname(record->covraRadioIfIndex, radio->ifname))
        radio->ifname[0] = '\0';
    radio->mib.covraSupportedBandSet =
        (uint8_t)dot11_triplets_bands(lmac->dot11MultiDomainCapability, NUM_TRIPLETS);
    radio->enabled_phy_set = record->covraEnabledPhySet;
    radio->required_phy_set = record->covraBasicPhySet;
    radio->last_purge = now_seconds();
    list_init(&radio->link);
    list_init(&radio->requests[0]);
    list_init(&radio->requests[1]);
    timer_init(&radio->timer);
    array_init(&radio->bindings, sizeof(struct covraBinding));
    for (auto &vif : radio->vifs) {
        hashlink_init(&vif.by_bssid);
        cmultitable_link_init(&vif.by_radio);
    }
    if (covrad_radio_set_lmac(radio, lmac) < 0) {
        errno = EINVAL;
        covrad_radio_delete(radio);
        return nullptr;
    }
    covrad_radio_set_phy(radio, phy);
    if (covrad_radio_configure(radio, record) < 0) {
        int err = errno;
        covrad_radio_delete(radio);
        errno = err ? err : EINVAL;
        return nullptr;
    }
    return radio;
}

void covrad_radio_delete(struct covrad_radio *radio)
{
    if (!radio)
        return;
    covrad_radio_release_all(radio);
    ASSERT(!timer_ispending(&radio->timer));
    ASSERT(list_isempty(&radio->requests[0]) && list_isempty(&radio->requests[1]));
    ASSERT(radio->mib.covraRadioActiveBSSIDs == 0 && radio->mib.covraRadioActiveFlows == 0);
    if (radio->bindings._buffer)
        array_purge(&radio->bindings);
    free(radio);
}

int covrad_radio_set_lmac(struct covrad_radio *radio, const struct dot11_lmac_mib *lmac)
{
    uint8_t supported = 0;
    for (unsigned i = 0; i < lmac->rateCount && i < sizeof(lmac->dot11OperationalRateSet); i++) {
        uint8_t rate = lmac->dot11OperationalRateSet[i] & 0x7f;
        if (rate == 2 || rate == 4) // 1 and 2 Mb/s in units of 500 kb/s
            supported |= phy_bit(COVRA_PHYMODE_DSSS);
    }
    uint32_t phys = lmac->macOptions;
    if (phys & 1u << 12)
        supported |= phy_bit(COVRA_PHYMODE_HR);
    if (phys & 1u << 14)
        supported |= phy_bit(COVRA_PHYMODE_ERP);
    else if (phys & 1u << 13)
        supported |= phy_bit(COVRA_PHYMODE_OFDM);
    if (phys & 1u << 15)
        supported |= phy_bit(COVRA_PHYMODE_HT);
    if (phys & 1u << 16)
        supported |= phy_bit(COVRA_PHYMODE_VHT);
    radio->mib.covraSupportedPhySet = supported;
    radio->mib.covraEnabledPhySet = supported & radio->enabled_phy_set;
    radio->mib.covraBasicPhySet = supported & radio->required_phy_set;
    radio->capability_info = dot11_lmac_capability_info(lmac);
    int len = dot11_lmac_write_ies(lmac, radio->mib.covraPHYTemplate,
                                   sizeof(radio->mib.covraPHYTemplate));
    if (len < 0 || (size_t)len > sizeof(radio->mib.covraPHYTemplate)) {
        LOG(LOG_MOD_COVRAD, LOG_ERROR, "Failed to configure 802.11 PHY IEs");
        return -1;
    }
    radio->mib.covraPHYTemplateLength = (uint32_t)len;
    return 0;
}

void covrad_radio_set_phy(struct covrad_radio *radio, const struct dot11_phy_mib *phy)
{
    int freq = ieee80211_chan_to_freq(phy->dot11CurrentFrequency);
    radio->mib.covraCurrentFrequency = (uint16_t)freq;
    int band = ieee80211_freq_to_band(freq);
    if (covra_band_valid(band))
        radio->mib.covraFrequencyBand = (uint8_t)band;
    radio->mib.covraTxPowerLevel = phy->dot11CurrentTransmitPowerLevel;
    memcpy(radio->mib.covraCountryCode, phy->dot11CountryString, 2);
    radio->mib.covraCountryCode[2] = '\0';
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
    radio->phy = *phy;
}

int covrad_radio_configure(struct covrad_radio *radio, const struct covraRadio *record)
{
    // Counts bound arrays: a record with more than they hold is refused
    // before anything is taken from it.
    if (record->covraRadioBSSIfCount > COVRA_RADIO_BSS_MAX ||
        record->covraTuneFrequencyCount > COVRA_TUNE_FREQUENCIES_MAX) {
        errno = EINVAL;
        return -1;
    }
    const struct covraRadio saved = radio->mib;
    struct covraRadio *mib = &radio->mib;

    unsigned count = mib->covraRadioBSSIfCount;
    if (record->covraRadioBSSIfCount < count ||
        memcmp(record->covraRadioBSSIfIndices, mib->covraRadioBSSIfIndices,
               count * sizeof(uint32_t)) != 0) {
        for (unsigned slot = 0; slot < count; slot++)
            covrad_radio_close_vif(radio, &radio->vifs[slot]);
        count = 0;
    }
    memcpy(mib->covraRadioBSSIfIndices, record->covraRadioBSSIfIndices,
           sizeof(mib->covraRadioBSSIfIndices));
    mib->covraRadioBSSIfCount = record->covraRadioBSSIfCount;
    for (unsigned slot = count; slot < mib->covraRadioBSSIfCount; slot++) {
        fill_vif(radio, slot);
        if (covrad_radio_probe_vif(radio, &radio->vifs[slot]) < 0) {
            radio->mib = saved;
            return -1;
        }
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
    radio->enabled_phy_set =
        (uint8_t)(mib->covraEnabledPhySet | (radio->enabled_phy_set & ~supported));
    mib->covraBasicPhySet = record->covraBasicPhySet & mib->covraEnabledPhySet;
    radio->required_phy_set =
        (uint8_t)((radio->required_phy_set & ~supported) | record->covraBasicPhySet);

    if (mib->covraPreferredBand != -1)
        mib->covraFrequencyBand = (uint8_t)mib->covraPreferredBand;
    if (mib->covraSupportedBandSet) {
        if (mib->covraFrequencyBand >= 8 ||
            !(mib->covraSupportedBandSet & 1u << mib->covraFrequencyBand))
            mib->covraFrequencyBand = (uint8_t)__builtin_ctz(mib->covraSupportedBandSet);
        if (covrad_radio_tune(radio) < 0) {
            radio->mib = saved;
            return -1;
        }
    }

    int restart = 0;
    char from[24], to[24];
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
    covrad_radio_resize_cache(radio);
    return restart;
}

// ---- hooks of the radio's working parts ----
//
// A radio here is its record, PHY state and VIF slots.  Its binding cache,
// channel selection and power control, and the data-plane radio nodes of
// its VIFs, attach through these functions; until they exist a radio has no
// bindings, keeps the channel and power the data plane gives it, and opens
// no node.

int covrad_radio_probe_vif(struct covrad_radio *, struct covrad_vif *)
{
    return 0;
}

void covrad_radio_close_vif(struct covrad_radio *, struct covrad_vif *) {}

int covrad_radio_tune(struct covrad_radio *)
{
    return 0;
}

void covrad_radio_resize_cache(struct covrad_radio *) {}

void covrad_radio_release_all(struct covrad_radio *) {}

void covrad_radio_clear_bindings(struct covrad_radio *) {}

uint32_t covrad_radio_count_bindings(const struct covrad_radio *)
{
    return 0;
}

uint32_t covrad_radio_export_bindings(const struct covrad_radio *, struct covraBinding *, uint32_t)
{
    return 0;
}
