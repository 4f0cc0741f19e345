/*
 * Edits an interface's legacy rate set, derives the pre-shared key from a passphrase, and answers
 * questions about ciphers, channels and channel triplets. The rate functions share one array and
 * its count in `dot11_lmac_mib`, read through a clamp on that count, and match rates with the
 * basic-rate bit set aside. The triplet functions turn a first channel into a frequency, and that
 * into a band or a channel spacing.
 */
#include "lib80211/dot11_rate.h"

#include <cerrno>
#include <cstring>

#include "lib80211/dot11_util.h"
#include "libcommon/common.h"
#include "libcommon/csum.h"
#include "libcommon/hmac.h"

// Top bit of a rate octet. The low seven bits hold the rate in units of 500 kb/s, so 0x8c is 6
// Mb/s marked basic.
#define DOT11_RATE_BASIC 0x80

const char *dot11_lib_init()
{
    return csum_init();
}

int dot11_auth_config_has_pairwise(const struct dot11_auth_config *config, uint32_t suite)
{
    for (uint32_t s : config->dot11RSNAConfigPairwiseCipher)
        if (s == suite)
            return 1;
    return 0;
}

int dot11_auth_config_has_akm(const struct dot11_auth_config *config, uint32_t suite)
{
    for (uint32_t s : config->dot11RSNAConfigAuthenticationSuite)
        if (s == suite)
            return 1;
    return 0;
}

// The SSID is the PBKDF2 salt, so it must be set before this call, and a later change of SSID
// needs the passphrase again.
int dot11_auth_config_set_passphrase(struct dot11_auth_config *config, const char *passphrase)
{
    // The SSID is at most 32 octets.  Passphrases are taken at any length
    // above 7: callers pass what users type, and PBKDF2 takes any key.
    if (config->ssidLength == 0 || config->ssidLength > 32 || strnlen(passphrase, 8) < 8) {
        errno = EINVAL;
        return -1;
    }
    pbkdf2_sha1(config->dot11RSNAConfigPSKValue, sizeof(config->dot11RSNAConfigPSKValue),
                passphrase, reinterpret_cast<const uint8_t *>(config->dot11DesiredSSID),
                config->ssidLength, 4096);
    return 0;
}

// Only `rate` loses its basic bit, so the list has to hold plain values: a stored 0x8c matches a
// list entry of 0x0c. The length is tested first because memchr needs a valid pointer even for
// zero bytes.
static bool rate_listed(uint8_t rate, const uint8_t *list, size_t length)
{
    return length != 0 && memchr(list, rate & ~DOT11_RATE_BASIC, length) != nullptr;
}

// Clamps the stored count to the array size, so that a larger count cannot lead the loops past the
// set.
static size_t rate_count(const struct dot11_lmac_mib *lmac)
{
    size_t n = lmac->rateCount;
    return n < sizeof(lmac->dot11OperationalRateSet) ? n : sizeof(lmac->dot11OperationalRateSet);
}

int dot11_rates_intersect(const struct dot11_lmac_mib *lmac, const uint8_t *list, size_t length)
{
    for (size_t i = 0; i < rate_count(lmac); i++)
        if (rate_listed(lmac->dot11OperationalRateSet[i], list, length))
            return 1;
    return 0;
}

void dot11_rates_remove(struct dot11_lmac_mib *lmac, const uint8_t *list, size_t length)
{
    size_t n = rate_count(lmac), kept = 0;
    // Compacts in place: `kept` never passes `i`, so a write lands only on an entry already read.
    // Removing 4 from 2, 4, 11 leaves 2, 11, 0 and a count of 2.
    for (size_t i = 0; i < n; i++) {
        uint8_t rate = lmac->dot11OperationalRateSet[i];
        if (!rate_listed(rate, list, length))
            lmac->dot11OperationalRateSet[kept++] = rate;
    }
    memset(lmac->dot11OperationalRateSet + kept, 0, n - kept);
    lmac->rateCount = (uint8_t)kept;
}

void dot11_rates_mark_basic(struct dot11_lmac_mib *lmac, const uint8_t *list, size_t length)
{
    // The bit is only ever added, so rates that were basic before stay basic.
    for (size_t i = 0; i < rate_count(lmac); i++)
        if (rate_listed(lmac->dot11OperationalRateSet[i], list, length))
            lmac->dot11OperationalRateSet[i] |= DOT11_RATE_BASIC;
}

// The first differing key decides the order, and 0 means the same channel setup. Of `phyState`
// only the 40 MHz bit takes part.
int dot11_phy_mib_channel_cmp(const struct dot11_phy_mib *a, const struct dot11_phy_mib *b)
{
    const int keys_a[] = {
        a->dot11CurrentFrequency,
        a->dot11CurrentPrimaryChannel,
        a->dot11CurrentSecondaryChannel,
        (a->phyState & DOT11_PHY_FORTY_MHZ_ACTIVATED) ? 1 : 0,
        a->dot11CurrentChannelCenterFrequencyIndex0,
        a->dot11CurrentChannelCenterFrequencyIndex1,
    };
    const int keys_b[] = {
        b->dot11CurrentFrequency,
        b->dot11CurrentPrimaryChannel,
        b->dot11CurrentSecondaryChannel,
        (b->phyState & DOT11_PHY_FORTY_MHZ_ACTIVATED) ? 1 : 0,
        b->dot11CurrentChannelCenterFrequencyIndex0,
        b->dot11CurrentChannelCenterFrequencyIndex1,
    };
    for (size_t i = 0; i < ARRAY_SIZE(keys_a); i++)
        if (keys_a[i] != keys_b[i])
            return keys_a[i] - keys_b[i];
    return 0;
}

int dot11_triplet_band(const struct dot11_triplet *triplet)
{
    int freq = ieee80211_chan_to_freq(triplet->firstChannel);
    // Tested here because ieee80211_freq_to_band names a band even for frequency 0.
    if (freq <= 0)
        return -1;
    return ieee80211_freq_to_band(freq);
}

unsigned dot11_triplets_bands(const struct dot11_triplet *triplets, size_t count)
{
    unsigned bands = 0;
    for (size_t i = 0; i < count && triplets[i].numberOfChannels != 0; i++) {
        int band = dot11_triplet_band(&triplets[i]);
        if (band >= 0)
            bands |= 1u << band;
    }
    return bands;
}

// Channels of a triplet are spaced 20 MHz apart in the 5 GHz band, 5 MHz elsewhere.
static unsigned triplet_step(const struct dot11_triplet *triplet)
{
    int freq = ieee80211_chan_to_freq(triplet->firstChannel);
    return freq >= 5000 && freq <= 5999 ? 4 : 1;
}

// Returns the triplet's full count even when `capacity` cut the output short, so a result above
// `capacity` tells of truncation. First channel 36 with 4 channels gives 36, 40, 44, 48.
unsigned dot11_triplet_expand(uint8_t *channels, size_t capacity,
                              const struct dot11_triplet *triplet)
{
    unsigned step = triplet_step(triplet);
    for (size_t i = 0; i < capacity && i < triplet->numberOfChannels; i++)
        channels[i] = (uint8_t)(triplet->firstChannel + i * step);
    return triplet->numberOfChannels;
}

const struct dot11_triplet *dot11_triplets_find(const struct dot11_triplet *triplets, size_t count,
                                                unsigned channel)
{
    for (size_t i = 0; i < count; i++) {
        const struct dot11_triplet *t = &triplets[i];
        // An empty triplet must be skipped before `last` is computed, as its count minus one would
        // wrap around.
        if (t->numberOfChannels == 0 || dot11_triplet_band(t) < 0)
            continue;
        unsigned last = t->firstChannel + (t->numberOfChannels - 1u) * triplet_step(t);
        if (channel >= t->firstChannel && channel <= last)
            return t;
    }
    return nullptr;
}

int dot11_rate_is_ofdm(uint8_t rate)
{
    // The mask drops the basic bit. The cases are the OFDM rates from 12 (6 Mb/s) to 108 (54
    // Mb/s).
    switch (rate & 0x7f) {
    case 12:
    case 18:
    case 24:
    case 36:
    case 48:
    case 72:
    case 96:
    case 108:
        return 1;
    default:
        return 0;
    }
}
