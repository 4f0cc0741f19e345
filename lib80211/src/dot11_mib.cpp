// Default management records and the authenticator configuration update.
#include "lib80211/dot11_mib.h"

#include <cstring>

#include "libcommon/aes.h"

// Every field not named is zero.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

const struct dot11_phy_mib dot11_default_phy_mib = {
    .dot11BeaconPeriod = 100,
    .dot11DTIMPeriod = 1,
    .dot11APEDCATable = {{15, 63, 3, 0, 0},
                         {15, 1023, 7, 0, 0},
                         {7, 15, 1, 94, 0},
                         {3, 7, 1, 47, 0}},
};

// Every number here is a fallback a caller may override. The designators have to follow the order
// in which the struct declares its members, since C++ rejects any other order. The 292 is repeated
// in dot11_default_auth_config, so a change to one calls for a look at the other.
const struct dot11_lmac_mib dot11_default_lmac_mib = {
    .dot11AuthenticationResponseTimeout = 195,
    .dot11AssociationResponseTimeout = 195,
    .idleProbeLimit = 3,
    .dot11BssMaxIdlePeriod = 292,
    .dot11BSSWidthTriggerScanInterval = 300,
    .dot11BSSWidthChannelTransitionDelayFactor = 5,
    .dot11OBSSScanActivityThreshold = 25,
    .dot11OBSSScanPassiveDwell = 20,
    .dot11OBSSScanActiveDwell = 10,
    .dot11OBSSScanPassiveTotalPerChannel = 200,
    .dot11OBSSScanActiveTotalPerChannel = 20,
    .dot11EDCATable = {{15, 1023, 3, 0, 0},
                       {15, 1023, 7, 0, 0},
                       {7, 15, 2, 94, 0},
                       {3, 7, 2, 47, 0}},
};

// 65535 is the largest 16-bit value, so neither length limit bites until a caller lowers it. The
// options describe an access point, so a station has to replace the BSS type.
const struct dot11_hmac_mib dot11_default_hmac_mib = {
    .dot11MaxTransmitMPDULength = 65535,
    .dot11FragmentationThreshold = 65535,
    .hmacOptions = DOT11_HMAC_BSS_TYPE_AP | DOT11_HMAC_HT | DOT11_HMAC_QOS | DOT11_HMAC_RSNA |
                   DOT11_HMAC_SPP_AMSDU_CAPABLE,
};

// Group rekeying defaults to method 2, which the printer shows as time-based: every 86400 s, one
// day, with the packet limit left at zero. The PMK lifetime of 43200 s is twelve hours. No cipher,
// suite or PSK is preset.
const struct dot11_auth_config dot11_default_auth_config = {
    .dot11BssMaxIdlePeriod = 292,
    .dot11RSNAConfigGroupRekeyTime = 86400,
    .dot11RSNAConfigGroupUpdateCount = 3,
    .dot11RSNAConfigPairwiseUpdateCount = 3,
    .dot11RSNAConfigPMKLifetime = 43200,
    .dot11RSNAConfigPMKReauthThreshold = 70,
    .dot11RSNAConfigNumberOfPTKSAReplayCountersImplemented = 3,
    .dot11RSNAConfigPMKIDCacheSize = 8,
    .dot11RSNAConfigSATimeout = 60,
    .dot11FTMobilityDomainID = 1,
    .dot11FTR0KeyLifetime = 1209600,
    .dot11FTReassociationDeadline = 1000,
    .authOptions = DOT11_AUTH_RSNA_IMPLEMENTED | DOT11_AUTH_PREAUTH_IMPLEMENTED |
                   DOT11_AUTH_FT_IMPLEMENTED | (2u << DOT11_AUTH_REKEY_METHOD_SHIFT) |
                   DOT11_AUTH_SPP_AMSDU_CAPABLE,
};

// Works field by field because authOptions is merged, not replaced. A field missing from this list
// keeps its old value in t, so a new setting must be added here too. The records must be distinct,
// as memcpy does not allow overlap.
void dot11_auth_config_apply(struct dot11_auth_config *t, const struct dot11_auth_config *s)
{
    memcpy(t->dot11StationID, s->dot11StationID, sizeof t->dot11StationID);
    // Copying the whole array also overwrites the tail of a longer earlier SSID; ssidLength then
    // tells how many bytes count.
    memcpy(t->dot11DesiredSSID, s->dot11DesiredSSID, sizeof t->dot11DesiredSSID);
    t->ssidLength = s->ssidLength;
    t->dot11BssMaxIdlePeriod = s->dot11BssMaxIdlePeriod;
    t->dot11RSNAConfigGroupCipher = s->dot11RSNAConfigGroupCipher;
    t->dot11RSNAConfigGroupRekeyTime = s->dot11RSNAConfigGroupRekeyTime;
    t->dot11RSNAConfigGroupRekeyPackets = s->dot11RSNAConfigGroupRekeyPackets;
    t->dot11RSNAConfigGroupUpdateCount = s->dot11RSNAConfigGroupUpdateCount;
    memcpy(t->dot11RSNAConfigPairwiseCipher, s->dot11RSNAConfigPairwiseCipher,
           sizeof t->dot11RSNAConfigPairwiseCipher);
    memcpy(t->dot11RSNAConfigAuthenticationSuite, s->dot11RSNAConfigAuthenticationSuite,
           sizeof t->dot11RSNAConfigAuthenticationSuite);
    t->dot11RSNAConfigPairwiseUpdateCount = s->dot11RSNAConfigPairwiseUpdateCount;
    memcpy(t->dot11RSNAConfigPSKValue, s->dot11RSNAConfigPSKValue,
           sizeof t->dot11RSNAConfigPSKValue);
    t->dot11RSNAConfigPMKLifetime = s->dot11RSNAConfigPMKLifetime;
    t->dot11RSNAConfigPMKReauthThreshold = s->dot11RSNAConfigPMKReauthThreshold;
    t->dot11RSNAConfigNumberOfPTKSAReplayCountersImplemented =
        s->dot11RSNAConfigNumberOfPTKSAReplayCountersImplemented;
    t->dot11RSNAConfigPMKIDCacheSize = s->dot11RSNAConfigPMKIDCacheSize;
    t->dot11RSNAConfigSATimeout = s->dot11RSNAConfigSATimeout;
    t->dot11FTMobilityDomainID = s->dot11FTMobilityDomainID;
    memcpy(t->dot11FTR0KeyHolderID, s->dot11FTR0KeyHolderID, sizeof t->dot11FTR0KeyHolderID);
    t->r0khIdLength = s->r0khIdLength;
    t->dot11FTR0KeyLifetime = s->dot11FTR0KeyLifetime;
    t->dot11FTReassociationDeadline = s->dot11FTReassociationDeadline;
    // Only bits inside the mask come from s; the rest of t survive. With a mask of 0x0f, t = 0xa5
    // and s = 0x3c give 0xa0 | 0x0c = 0xac.
    t->authOptions = (t->authOptions & ~DOT11_AUTH_CONFIG_OPTIONS) |
                     (s->authOptions & DOT11_AUTH_CONFIG_OPTIONS);
}

// Wipes the key in this record only; a copy made by dot11_auth_config_apply has to be cleared on
// its own. An optimizer may drop a plain memset of memory that is not read again.
void dot11_auth_config_clear_psk(struct dot11_auth_config *config)
{
    secure_zero(config->dot11RSNAConfigPSKValue, sizeof config->dot11RSNAConfigPSKValue);
}
