// Name tables of the record enumerations and the default records.
#include "libcovrad/covrad_mib.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

// Checks the name tables, the two-bit forwarding fields, the default records and the length of
// text fields. names_of() looks up a range of values in one table through covra_mib_sym() and
// collects the answers, so one comparison covers the names, their order and the behaviour at the
// edges. A null answer becomes "(null)" in that list. The defaults are compared with records built
// by hand from plain numbers.
template <size_t N, size_t W>
std::vector<std::string> names_of(const char (&table)[N][W], long long from, long long to)
{
    std::vector<std::string> out;
    for (long long v = from; v <= to; v++) {
        const char *name = covra_mib_sym(table, v);
        // Building a std::string from a null pointer is undefined, hence the substitute text.
        out.push_back(name ? name : "(null)");
    }
    return out;
}

using names = std::vector<std::string>;

// The ranges run one value past the last name, so a lookup that reads beyond its table shows up.
// The broadcast and isolation tables are covered by ForwardingModes instead.
TEST(CovradMib, NameTables)
{
    EXPECT_EQ(names_of(covra_mib_sym_covraStatus, -1, 5),
              (names{"(null)", "configure", "waiting", "running", "failure", "expired", "(null)"}));
    EXPECT_EQ(names_of(covra_mib_sym_covraEvent, 0, 3),
              (names{"start", "update", "stop", "(null)"}));
    EXPECT_EQ(names_of(covra_mib_sym_covraEnvironmentType, 0, 4),
              (names{"auto", "any", "indoor", "outdoor", "(null)"}));
    // Starts at -1 because that is the default of covraPreferredBand, which must not produce a
    // name.
    EXPECT_EQ(names_of(covra_mib_sym_covraFrequencyBand, -1, 6),
              (names{"(null)", "TV white spaces", "900 MHz", "2.4 GHz", "3.6 GHz", "5 GHz",
                     "60 GHz", "(null)"}));
    EXPECT_EQ(names_of(covra_mib_sym_covraPhyMode, 0, 6),
              (names{"dsss", "ofdm", "hr", "erp", "ht", "vht", "(null)"}));
    EXPECT_EQ(names_of(covra_mib_sym_covraVisibility, 0, 4),
              (names{"none", "hidden", "unicast", "broadcast", "(null)"}));
    EXPECT_EQ(names_of(covra_mib_sym_covraIndex, 0, 4),
              (names{"none", "mac", "ssid", "uuid", "(null)"}));
    // No tunnel has no name.
    EXPECT_EQ(names_of(covra_mib_sym_covraProtocol, 0, 5),
              (names{"(null)", "native", "vxlan", "geneve", "gre", "(null)"}));
    EXPECT_EQ(names_of(covra_mib_sym_covraChannelWidth, 0, 5),
              (names{"auto", "20 MHz", "40 MHz", "80 MHz", "160 MHz", "(null)"}));
    EXPECT_EQ(names_of(covra_mib_sym_covraChannelTuning, 0, 2),
              (names{"auto", "adaptive", "(null)"}));
    EXPECT_EQ(names_of(covra_mib_sym_covraTxPowerControl, 0, 2),
              (names{"auto", "adaptive", "(null)"}));
    EXPECT_EQ(names_of(covra_mib_sym_covraBandSteering, 0, 3),
              (names{"none", "prioritize", "balance", "(null)"}));
    EXPECT_EQ(names_of(covra_mib_sym_covraMulticastMode, 0, 4),
              (names{"pass", "local", "directed", "control", "(null)"}));
    EXPECT_EQ(names_of(covra_mib_sym_covraNeighborDiscovery, 0, 4),
              (names{"pass", "local", "directed", "proxy", "(null)"}));
}

// The two-bit forwarding fields hold 3, which two of their enumerations do
// not name.
TEST(CovradMib, ForwardingModes)
{
    // covra_fwd_set() returns the new byte and leaves its argument alone, so each result is fed
    // into the next call.
    uint8_t modes = 0;
    modes = covra_fwd_set(modes, COVRA_FWD_BROADCAST_SHIFT, 3);
    modes = covra_fwd_set(modes, COVRA_FWD_MULTICAST_SHIFT, COVRA_MULTICAST_DIRECTED);
    modes = covra_fwd_set(modes, COVRA_FWD_ISOLATION_SHIFT, 3);
    modes = covra_fwd_set(modes, COVRA_FWD_ND_SHIFT, COVRA_ND_PROXY);
    // 0xfb is 11 11 10 11 in pairs of bits. Three fields hold 3, and the pair 10 is the multicast
    // value 2, "directed".
    EXPECT_EQ(modes, 0xfb);
    // The broadcast table has rows 0 to 2, so 3 must give null.
    EXPECT_EQ(covra_mib_sym(covra_mib_sym_covraBroadcastMode,
                            covra_fwd_get(modes, COVRA_FWD_BROADCAST_SHIFT)),
              nullptr);
    EXPECT_EQ(covra_mib_sym(covra_mib_sym_covraClientIsolation,
                            covra_fwd_get(modes, COVRA_FWD_ISOLATION_SHIFT)),
              nullptr);
    EXPECT_STREQ(covra_mib_sym(covra_mib_sym_covraMulticastMode,
                               covra_fwd_get(modes, COVRA_FWD_MULTICAST_SHIFT)),
                 "directed");
    // Overwrites a 3 with a smaller value. If the setter merely ORed the bits in, the field would
    // stay 3 and have no name.
    modes = covra_fwd_set(modes, COVRA_FWD_ISOLATION_SHIFT, COVRA_ISOLATION_SERVICE);
    EXPECT_STREQ(covra_mib_sym(covra_mib_sym_covraClientIsolation,
                               covra_fwd_get(modes, COVRA_FWD_ISOLATION_SHIFT)),
                 "service");
    // The neighbouring field must survive the change of the isolation bits.
    EXPECT_EQ(covra_fwd_get(modes, COVRA_FWD_ND_SHIFT), COVRA_ND_PROXY);
}

TEST(CovradMib, DefaultRecords)
{
    // Starts zeroed like the real default, so the memcmp also proves that the fields not set here
    // are 0. A new non-zero default has to be added here as well.
    struct covraRadio radio {
    };
    // Plain numbers instead of the header's constants, so a changed constant fails the test.
    radio.covraMaxCacheSize = 4294967295u;
    radio.covraRadioMaxFlows = 65535;
    // Six low bits set, as many as the PHY mode table has names.
    radio.covraEnabledPhySet = 0x3f;
    radio.covraPreferredBand = -1;
    radio.covraTxPowerLimit = 32767;
    radio.covraRadioMaxSteeringDelay = 30;
    radio.covraRadioMinSteeringSignalLevel = -70;
    EXPECT_EQ(memcmp(&radio, &covra_mib_default_radio, sizeof(radio)), 0);

    struct covraFlow flow {
    };
    flow.covraOffloadEnable = 1;
    EXPECT_EQ(memcmp(&flow, &covra_mib_default_flow, sizeof(flow)), 0);
    EXPECT_EQ(covra_mib_default_device.covraEnvironment, COVRA_ENVIRONMENT_ANY);
}

// The length must come out right for an empty field, for one filled to the end and for one with a
// terminator.
TEST(CovradMib, TextThatFillsItsField)
{
    struct covraDevice device {
    };
    EXPECT_EQ(covra_mib_strlen(device.covraCountryCode), 0u);
    // Copies the three letters without the literal's NUL, so no terminator is written behind them.
    memcpy(device.covraCountryCode, "DEO", 3);
    EXPECT_EQ(covra_mib_strlen(device.covraCountryCode), 3u);
    strcpy(device.covraModelName, "model");
    EXPECT_EQ(covra_mib_strlen(device.covraModelName), 5u);
}

} // namespace
