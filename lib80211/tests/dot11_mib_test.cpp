// Default records and the authenticator configuration update.
#include "lib80211/dot11_mib.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{

// Every byte of a default record is zero except the named fields.
template <typename T> void expect_zero_except(const T &rec, T expected_nonzero)
{
    // Comparing the raw bytes puts array tails and padding under test along with the fields, so a
    // default that gains a value not listed in the test fails, and the message gives its byte
    // offset.
    const auto *a = reinterpret_cast<const uint8_t *>(&rec);
    const auto *b = reinterpret_cast<const uint8_t *>(&expected_nonzero);
    for (size_t i = 0; i < sizeof(T); i++)
        EXPECT_EQ(a[i], b[i]) << "byte " << i;
}

// Each block builds the expected record from zeros and sets the fields allowed to differ. A
// default changed in the library needs the same change here.
TEST(Dot11MibDefaults, OnlyTheNamedFieldsAreSet)
{
    dot11_phy_mib phy = {};
    phy.dot11BeaconPeriod = 100;
    phy.dot11DTIMPeriod = 1;
    const dot11_edca_entry phy_edca[4] = {
        {15, 63, 3, 0, 0}, {15, 1023, 7, 0, 0}, {7, 15, 1, 94, 0}, {3, 7, 1, 47, 0}};
    // The table is an array member and cannot be assigned, so its bytes are copied over the zeros
    // set above.
    memcpy(phy.dot11APEDCATable, phy_edca, sizeof phy_edca);
    expect_zero_except(dot11_default_phy_mib, phy);

    dot11_lmac_mib lmac = {};
    lmac.dot11AuthenticationResponseTimeout = 195;
    lmac.dot11AssociationResponseTimeout = 195;
    lmac.idleProbeLimit = 3;
    lmac.dot11BssMaxIdlePeriod = 292;
    lmac.dot11BSSWidthTriggerScanInterval = 300;
    lmac.dot11BSSWidthChannelTransitionDelayFactor = 5;
    lmac.dot11OBSSScanActivityThreshold = 25;
    lmac.dot11OBSSScanPassiveDwell = 20;
    lmac.dot11OBSSScanActiveDwell = 10;
    lmac.dot11OBSSScanPassiveTotalPerChannel = 200;
    lmac.dot11OBSSScanActiveTotalPerChannel = 20;
    // This table differs from the one in the PHY record in three values: the first entry has 1023
    // where that one has 63, and the last two entries have 2 where that one has 1.
    const dot11_edca_entry edca[4] = {
        {15, 1023, 3, 0, 0}, {15, 1023, 7, 0, 0}, {7, 15, 2, 94, 0}, {3, 7, 2, 47, 0}};
    memcpy(lmac.dot11EDCATable, edca, sizeof edca);
    expect_zero_except(dot11_default_lmac_mib, lmac);

    dot11_hmac_mib hmac = {};
    hmac.dot11MaxTransmitMPDULength = 65535;
    hmac.dot11FragmentationThreshold = 65535;
    hmac.hmacOptions = 0x4f;
    expect_zero_except(dot11_default_hmac_mib, hmac);

    dot11_auth_config auth = {};
    auth.dot11BssMaxIdlePeriod = 292;
    auth.dot11RSNAConfigGroupRekeyTime = 86400;
    auth.dot11RSNAConfigGroupUpdateCount = 3;
    auth.dot11RSNAConfigPairwiseUpdateCount = 3;
    auth.dot11RSNAConfigPMKLifetime = 43200;
    auth.dot11RSNAConfigPMKReauthThreshold = 70;
    auth.dot11RSNAConfigNumberOfPTKSAReplayCountersImplemented = 3;
    auth.dot11RSNAConfigPMKIDCacheSize = 8;
    auth.dot11RSNAConfigSATimeout = 60;
    auth.dot11FTMobilityDomainID = 1;
    auth.dot11FTR0KeyLifetime = 1209600;
    auth.dot11FTReassociationDeadline = 1000;
    auth.authOptions = 0x2027;
    expect_zero_except(dot11_default_auth_config, auth);
}

// A configuration whose every byte is `fill`, with valid small fields.
dot11_auth_config filled(uint8_t fill)
{
    dot11_auth_config c;
    memset(&c, fill, sizeof c);
    return c;
}

// Target and source are filled with different bytes, so after the call each field shows which
// record it came from: 0x22 means copied and 0x11 means kept.
TEST(Dot11AuthConfig, ApplyCopiesConfigurationAndKeepsRunTimeState)
{
    dot11_auth_config target = filled(0x11);
    // These two run-time fields get values of their own, so a kept field is also checked with
    // something other than the fill byte.
    target.dot11RSNA4WayHandshakeFailures = 7;
    target.dot11RSNAPairwiseCipherSelected = 0x04ac0f00;
    // The option words are opposites where it matters. Bit 9 is set in the target and clear in the
    // source, while bits 0-8 and 10-15 are clear in the target and set in the source.
    target.authOptions = 0xffff0000u | DOT11_AUTH_PMKID_CACHED;
    dot11_auth_config source = filled(0x22);
    source.authOptions = 0xffffffffu & ~DOT11_AUTH_PMKID_CACHED;

    // The snapshot has to be taken after the target is complete and before the call, as it is the
    // reference for the fields that must be kept.
    dot11_auth_config before = target;
    dot11_auth_config_apply(&target, &source);

    // One row per member: where it lies, how long it is, and whether apply must take it from the
    // source.
    struct field {
        const char *name;
        size_t offset, size;
        bool copied;
    };
#define F(name, copied)                                                                            \
    {                                                                                              \
#name, offsetof(dot11_auth_config, name), sizeof(dot11_auth_config::name), copied          \
    }
    // A new member of dot11_auth_config needs a row here, or its handling goes unchecked.
    // authOptions has no row because it is merged bit by bit and compared separately at the end.
    const field fields[] = {
        F(dot11StationID, true),
        F(dot11DesiredSSID, true),
        F(ssidLength, true),
        F(dot11BssMaxIdlePeriod, true),
        F(dot11DisassociateReason, false),
        F(dot11DeauthenticateReason, false),
        F(dot11AuthenticateFailStatus, false),
        F(dot11AssociateFailStatus, false),
        F(dot11ReassociateFailStatus, false),
        F(dot11RSNAConfigGroupCipher, true),
        F(dot11RSNAConfigGroupRekeyTime, true),
        F(dot11RSNAConfigGroupRekeyPackets, true),
        F(dot11RSNAConfigGroupUpdateCount, true),
        F(dot11RSNAConfigPairwiseCipher, true),
        F(dot11RSNAConfigAuthenticationSuite, true),
        F(dot11RSNAConfigPairwiseUpdateCount, true),
        F(dot11RSNAConfigPSKValue, true),
        F(dot11RSNAConfigPMKLifetime, true),
        F(dot11RSNAConfigPMKReauthThreshold, true),
        F(dot11RSNAConfigNumberOfPTKSAReplayCountersImplemented, true),
        F(dot11RSNAConfigPMKIDCacheSize, true),
        F(dot11RSNAConfigSATimeout, true),
        F(dot11RSNAAuthenticationSuiteRequested, false),
        F(dot11RSNAPairwiseCipherRequested, false),
        F(dot11RSNAGroupCipherRequested, false),
        F(dot11RSNAAuthenticationSuiteSelected, false),
        F(dot11RSNAPairwiseCipherSelected, false),
        F(dot11RSNAGroupCipherSelected, false),
        F(dot11RSNAPMKIDUsed, false),
        F(dot11RSNAStatsTKIPRemoteMICFailures, false),
        F(dot11RSNATKIPCounterMeasuresInvoked, false),
        F(dot11RSNA4WayHandshakeFailures, false),
        F(dot11FTMobilityDomainID, true),
        F(dot11FTR0KeyHolderID, true),
        F(r0khIdLength, true),
        F(dot11FTR0KeyLifetime, true),
        F(dot11FTReassociationDeadline, true),
    };
#undef F
    const auto *t = reinterpret_cast<const uint8_t *>(&target);
    const auto *b = reinterpret_cast<const uint8_t *>(&before);
    const auto *s = reinterpret_cast<const uint8_t *>(&source);
    // A copied field is compared with the source and a kept one with the snapshot, at the same
    // offset in both cases. The trace adds the field name to a failure, which the memcmp result
    // alone would not show.
    for (const auto &f : fields) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(memcmp(t + f.offset, (f.copied ? s : b) + f.offset, f.size), 0);
    }
    // Options: bits 0-8 and 10-14 from the source, bit 9 and the rest kept.
    EXPECT_EQ(target.authOptions, 0xffff0000u | DOT11_AUTH_PMKID_CACHED | 0x7dffu);
}

TEST(Dot11AuthConfig, ClearPskTouchesNothingElse)
{
    // The fill is not zero, so a cleared byte can be told from an untouched one on both sides of
    // the key.
    dot11_auth_config c = filled(0x5a);
    dot11_auth_config before = c;
    dot11_auth_config_clear_psk(&c);
    const auto *a = reinterpret_cast<const uint8_t *>(&c);
    const auto *b = reinterpret_cast<const uint8_t *>(&before);
    // The expected value depends on the position: zero for the 32 bytes from this offset on, the
    // old byte elsewhere. Clearing one byte too few or too many fails at that index.
    const size_t psk = offsetof(dot11_auth_config, dot11RSNAConfigPSKValue);
    for (size_t i = 0; i < sizeof c; i++)
        EXPECT_EQ(a[i], i >= psk && i < psk + 32 ? 0 : b[i]) << "byte " << i;
}

} // namespace
