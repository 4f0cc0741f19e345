// 802.11 header helpers, channel and band arithmetic.
#include "lib80211/dot11_util.h"

#include <cstdio>
#include <cstring>

namespace {

// Fixed-field bytes behind the header, by management subtype.
constexpr uint8_t mgmt_fixed_len[16] = {4, 6, 10, 6, 0, 12, 0, 0, 12, 0, 2, 6, 2, 1, 0, 0};

constexpr const char *band_names[] = {"TV white spaces", "sub 1 GHz", "2.4 GHz",
                                      "3.6 GHz",         "5 GHz",     "60 GHz"};

inline uint16_t fc_of(const uint8_t *frame) { return (uint16_t)(frame[0] | frame[1] << 8); }

} // namespace

unsigned ieee80211_hdrlen(uint16_t fc)
{
    switch (fc & IEEE80211_FCTL_TYPE) {
    case IEEE80211_FTYPE_CTL: {
        unsigned st = ieee80211_fc_subtype(fc);
        return st == 12 || st == 13 ? 10 : 16;
    }
    case IEEE80211_FTYPE_DATA: {
        unsigned len = 24;
        if ((fc & (IEEE80211_FCTL_TODS | IEEE80211_FCTL_FROMDS)) ==
            (IEEE80211_FCTL_TODS | IEEE80211_FCTL_FROMDS))
            len += 6;
        if (fc & IEEE80211_STYPE_QOS_DATA) {
            len += 2;
            if (fc & IEEE80211_FCTL_ORDER)
                len += 4;
        }
        return len;
    }
    default:
        return 24;
    }
}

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
    hdr->frame_control ^= IEEE80211_FCTL_TODS | IEEE80211_FCTL_FROMDS;
    return (uint8_t)(hdr->frame_control >> 8);
}

int ieee80211_frame_class(const uint8_t *frame, size_t len)
{
    if (len < 2)
        return 0;
    uint16_t fc = fc_of(frame);
    unsigned st = ieee80211_fc_subtype(fc);
    switch (fc & IEEE80211_FCTL_TYPE) {
    case IEEE80211_FTYPE_MGMT:
        switch (st) {
        case 0: case 1: case 2: case 3: case 10:
            return 2;
        case 6: case 7: case 15:
            return 0;
        case 13: case 14:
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
        case 1: case 11: case 12: case 13: case 14:
            return 1;
        case 0: case 2: case 3: case 7: case 15:
            return 0;
        case 6:
            switch ((fc >> 8) & 15) {
            case 2: case 3: case 6:
                return 3;
            case 4: case 5: case 7: case 8: case 9: case 10:
                return 1;
            default:
                return 0;
            }
        default:
            return 3;
        }
    case IEEE80211_FTYPE_DATA:
        return 3;
    default:
        return 0;
    }
}

int ieee80211_chan_to_freq(int channel)
{
    if (channel >= 1 && channel <= 13)
        return 2407 + 5 * channel;
    if (channel == 14)
        return 2484;
    if (channel >= 32 && channel <= 173)
        return 5000 + 5 * channel;
    return 0;
}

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
    return DOT11_BAND_TVWS;
}

const char *ieee80211_band_name(unsigned band)
{
    if (band < sizeof band_names / sizeof band_names[0])
        return band_names[band];
    static thread_local char text[12];
    snprintf(text, sizeof text, "%u", band);
    return text;
}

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
