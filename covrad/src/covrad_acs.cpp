// Channel selection and transmit power control of a radio: from the
// regulatory channel triplets of its low-level MAC, the usable channels of
// the configured band (a random one of them when the radio must move) and
// the power of the current channel, bounded by the configured limit.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "covrad/covrad_radio.h"
#include "lib80211/dot11_rate.h"
#include "lib80211/dot11_util.h"
#include "libcommon/log.h"

namespace
{

// Sizes the stack arrays of covrad_acs_configure, and through them bounds how many entries are
// copied into acs->freqs.
constexpr unsigned MAX_CHANNELS = COVRA_TUNE_FREQUENCIES_MAX;

const char *band_text(unsigned band)
{
    const char *name = covra_mib_sym(covra_mib_sym_covraFrequencyBand, band);
    return name ? name : ieee80211_band_name(band);
}

// A channel number that converts to no frequency gives -1, which the callers treat as belonging to
// no band.
int band_of_channel(unsigned channel)
{
    int freq = ieee80211_chan_to_freq((int)channel);
    return freq ? ieee80211_freq_to_band(freq) : -1;
}

// The channels of the stored triplets that start in `band`: at most
// MAX_CHANNELS, and none past channel 255 (a triplet's range may reach
// beyond what a channel number holds).
unsigned expand(const struct covrad_acs *acs, unsigned band, uint8_t *channels)
{
    unsigned n = 0;
    for (unsigned i = 0; i < acs->num_triplets && n < MAX_CHANNELS; i++) {
        const struct dot11_triplet *t = &acs->triplets[i];
        if (band_of_channel(t->firstChannel) != (int)band)
            continue;
        // A triplet counts channels, not channel numbers. In the 5 GHz band neighbours are four
        // numbers apart, so first channel 36 with a count of 4 gives 36, 40, 44 and 48; elsewhere
        // first channel 1 with a count of 11 gives 1 to 11.
        unsigned step = band == DOT11_BAND_5GHZ ? 4 : 1;
        for (unsigned k = 0; k < t->numberOfChannels && n < MAX_CHANNELS; k++) {
            unsigned channel = t->firstChannel + k * step;
            if (channel > 255)
                break;
            channels[n++] = (uint8_t)channel;
        }
    }
    return n;
}

bool contains(const uint16_t *list, size_t count, uint16_t freq)
{
    for (size_t i = 0; i < count; i++)
        if (list[i] == freq)
            return true;
    return false;
}

} // namespace

// ---- channel selection ----

struct covrad_acs *covrad_acs_create(struct covrad_radio *radio,
                                     const struct dot11_triplet *triplets, size_t count)
{
    auto acs = static_cast<struct covrad_acs *>(calloc(1, sizeof(struct covrad_acs)));
    if (!acs) {
        LOG(LOG_MOD_COVRAD, LOG_ERROR, "Memory allocation failed");
        errno = ENOMEM;
        return nullptr;
    }
    // The radio is borrowed: covrad_acs_delete frees only this object, so the radio must outlive
    // it.
    acs->radio = radio;
    // Triplets beyond COVRAD_NUM_TRIPLETS are dropped without an error, and the skipped ones do
    // not use up a place.
    for (size_t i = 0; i < count && acs->num_triplets < COVRAD_NUM_TRIPLETS; i++) {
        int band = band_of_channel(triplets[i].firstChannel);
        if (triplets[i].numberOfChannels == 0 || band < 0)
            continue;
        acs->triplets[acs->num_triplets++] = triplets[i];
        // One bit per band that has at least one stored triplet; covrad_acs_configure checks the
        // requested band against it.
        acs->band_mask |= 1u << band;
    }
    // An empty set is no failure here: the object is still returned, and covrad_acs_configure then
    // refuses each band because the mask is zero.
    if (!acs->num_triplets)
        LOG_UNGATED(LOG_MOD_COVRAD, LOG_DEBUG1, "No frequency bands available");
    return acs;
}

void covrad_acs_delete(struct covrad_acs *acs)
{
    free(acs);
}

// Intersects the configured frequencies with the channels the domain allows, and falls back to a
// default set when nothing is left. The fields are written only after the checks have passed, so a
// refused call leaves the earlier configuration in force.
int covrad_acs_configure(struct covrad_acs *acs, unsigned band, uint32_t method,
                         const uint16_t *freqs, size_t count)
{
    if (method > 1) {
        LOG_UNGATED(LOG_MOD_COVRAD, LOG_DEBUG1, "Unsupported channel tuning method %u", method);
        errno = EINVAL;
        return -1;
    }
    // The range test must come first, because shifting a 32-bit value by 32 or more is undefined.
    if (band >= 32 || !(acs->band_mask & 1u << band)) {
        LOG_UNGATED(LOG_MOD_COVRAD, LOG_DEBUG1, "Frequency band %s not supported by hardware",
                    band_text(band));
        errno = EINVAL;
        return -1;
    }
    if (count > MAX_CHANNELS) {
        errno = EINVAL;
        return -1;
    }
    uint8_t channels[MAX_CHANNELS];
    unsigned n = expand(acs, band, channels);

    uint16_t chosen[MAX_CHANNELS];
    unsigned num = 0;
    // The result follows the order of the triplets, not that of the configured list, and a
    // configured frequency outside the domain simply drops out.
    if (count && n)
        for (unsigned i = 0; i < n; i++) {
            int freq = ieee80211_chan_to_freq(channels[i]);
            if (freq && contains(freqs, count, (uint16_t)freq)) {
                LOG(LOG_MOD_COVRAD, LOG_DEBUG2, "Configured channel %u (%u.%03u GHz) is usable",
                    channels[i], (unsigned)freq / 1000, (unsigned)freq % 1000);
                chosen[num++] = (uint16_t)freq;
            }
        }
    if (!num) {
        LOG(LOG_MOD_COVRAD, LOG_DEBUG1,
            "No usable configured channels for band %s found - using default set",
            band_text(band));
        // Channels 1, 6 and 11 where the domain allows them: a domain of
        // channels 10 to 13 must not be handed a channel it forbids.
        if (band == DOT11_BAND_2GHZ)
            for (uint16_t freq : {2412, 2437, 2462})
                for (unsigned i = 0; i < n; i++)
                    if (ieee80211_chan_to_freq(channels[i]) == freq) {
                        chosen[num++] = freq;
                        break;
                    }
        // Reached for other bands, and for a 2.4 GHz domain with none of the three channels above:
        // everything the domain allows is taken. With channels 10 to 13 this step is skipped,
        // since channel 11 (2462 MHz) was already found.
        if (!num)
            for (unsigned i = 0; i < n; i++)
                if (int freq = ieee80211_chan_to_freq(channels[i]))
                    chosen[num++] = (uint16_t)freq;
        if (!num)
            LOG_UNGATED(LOG_MOD_COVRAD, LOG_DEBUG1, "No usable channels found on band %s",
                        band_text(band));
    }
    for (unsigned i = 0; i < num; i++)
        LOG(LOG_MOD_COVRAD, LOG_DEBUG2, "Using channel %u (%u.%03u GHz)",
            (unsigned)ieee80211_freq_to_chan(chosen[i]), chosen[i] / 1000u, chosen[i] % 1000u);
    // Having no channel at all still counts as success; covrad_acs_tune reports it later with
    // ENOENT.
    memcpy(acs->freqs, chosen, num * sizeof(uint16_t));
    acs->num_freqs = num;
    acs->method = method;
    return 0;
}

// Returns 0 for an empty set, which also keeps the modulo from dividing by zero. With three
// frequencies, a random value of 7 picks index 1.
uint16_t covrad_acs_choose(const struct covrad_acs *acs)
{
    return acs->num_freqs ? acs->freqs[(unsigned)rand() % acs->num_freqs] : 0;
}

// Without `force` the radio stays where it is as long as its current frequency is in the usable
// set, so no needless channel change is made. Needs a successful covrad_acs_configure first, or
// the set is empty.
int covrad_acs_tune(struct covrad_acs *acs, int force)
{
    if (!acs->num_freqs) {
        errno = ENOENT;
        return -1;
    }
    uint16_t current = acs->radio->mib.covraCurrentFrequency;
    if (!force && contains(acs->freqs, acs->num_freqs, current)) {
        acs->current = current;
        return 0;
    }
    uint16_t freq = covrad_acs_choose(acs);
    if (covrad_radio_set_channel(acs->radio, freq) < 0)
        return -1;
    // Recorded only once the radio has accepted the channel, so a failed change leaves the old
    // value.
    acs->current = freq;
    return 0;
}

// ---- transmit power control ----

struct covrad_tpc *covrad_tpc_create(struct covrad_radio *radio,
                                     const struct dot11_triplet *triplets, size_t count)
{
    auto tpc = static_cast<struct covrad_tpc *>(calloc(1, sizeof(struct covrad_tpc)));
    if (!tpc) {
        LOG_UNGATED(LOG_MOD_COVRAD, LOG_DEBUG1, "Memory allocation failed");
        errno = ENOMEM;
        return nullptr;
    }
    tpc->radio = radio;
    // Unlike covrad_acs_create, this does not check the band: a triplet needs only a channel count
    // above zero to be kept.
    for (size_t i = 0; i < count && tpc->num_triplets < COVRAD_NUM_TRIPLETS; i++)
        if (triplets[i].numberOfChannels)
            tpc->triplets[tpc->num_triplets++] = triplets[i];
    return tpc;
}

void covrad_tpc_delete(struct covrad_tpc *tpc)
{
    free(tpc);
}

// Looks up the regulatory maximum of the frequency's channel and derives the target power from it.
// Nothing reaches the radio until covrad_tpc_adjust is called, and a refused call keeps the
// earlier maximum, method and target.
int covrad_tpc_configure(struct covrad_tpc *tpc, uint16_t freq, int16_t limit, uint32_t method)
{
    if (method > 1) {
        LOG_UNGATED(LOG_MOD_COVRAD, LOG_DEBUG1, "Unsupported transmit power control method %u",
                    method);
        errno = EINVAL;
        return -1;
    }
    int channel = ieee80211_freq_to_chan(freq);
    if (channel <= 0) {
        LOG_UNGATED(LOG_MOD_COVRAD, LOG_DEBUG1, "Unsupported frequency %u.%03u GHz", freq / 1000u,
                    freq % 1000u);
        errno = EINVAL;
        return -1;
    }
    const struct dot11_triplet *t =
        dot11_triplets_find(tpc->triplets, tpc->num_triplets, (unsigned)channel);
    if (!t) {
        LOG_UNGATED(LOG_MOD_COVRAD, LOG_DEBUG1,
                    "No power level information for channel %u (%u.%03u GHz)", (unsigned)channel,
                    freq / 1000u, freq % 1000u);
        errno = ENOENT;
        return -1;
    }
    char text[16];
    tpc->maximum = t->maximumTransmitPowerLevel;
    LOG(LOG_MOD_COVRAD, LOG_DEBUG1, "Maximum power level for channel %u (%u.%03u GHz) is %s dBm",
        (unsigned)channel, freq / 1000u, freq % 1000u,
        covrad_dbm_text(tpc->maximum, text, sizeof(text)));
    tpc->method = method;
    // The lower of the two wins: a limit of 14 under a maximum of 17 gives 14, while a limit of 20
    // gives 17.
    tpc->target = limit < tpc->maximum ? limit : tpc->maximum;
    return 0;
}

// Call after covrad_tpc_configure, since a new object has a target of 0. `applied` follows the
// target only when the radio took the value, so the two differ after a failure.
int covrad_tpc_adjust(struct covrad_tpc *tpc)
{
    if (covrad_radio_set_tx_power(tpc->radio, (int16_t)tpc->target) < 0)
        return -1;
    tpc->applied = tpc->target;
    return 0;
}
