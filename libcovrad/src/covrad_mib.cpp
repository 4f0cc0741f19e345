// Name tables of the management records' enumerations and the default
// records.
#include "libcovrad/covrad_mib.h"

// Holds constant data: tables that turn enumeration values into text, and three records that carry
// default settings. A value serves directly as the row number, so the names must stand in the
// order of the enumeration, and a new name goes in at its value's place. The rows are fixed-width
// arrays with room for the NUL, so the tables contain no pointers. The default records come from
// constexpr functions that start with a zeroed record and then set the fields whose default is not
// zero.
const char covra_mib_sym_covraStatus[5][10] = {"configure", "waiting", "running", "failure",
                                               "expired"};
const char covra_mib_sym_covraEvent[3][7] = {"start", "update", "stop"};
const char covra_mib_sym_covraEnvironmentType[4][8] = {"auto", "any", "indoor", "outdoor"};
// The longest name, "TV white spaces", has 15 characters and fills its row of 16 together with the
// NUL.
const char covra_mib_sym_covraFrequencyBand[6][16] = {"TV white spaces", "900 MHz", "2.4 GHz",
                                                      "3.6 GHz",         "5 GHz",   "60 GHz"};
const char covra_mib_sym_covraPhyMode[6][5] = {"dsss", "ofdm", "hr", "erp", "ht", "vht"};
const char covra_mib_sym_covraVisibility[4][10] = {"none", "hidden", "unicast", "broadcast"};
const char covra_mib_sym_covraIndex[4][5] = {"none", "mac", "ssid", "uuid"};
// Protocol 0 (no tunnel) has no name.
const char covra_mib_sym_covraProtocol[5][7] = {"", "native", "vxlan", "geneve", "gre"};
const char covra_mib_sym_covraChannelWidth[5][8] = {"auto", "20 MHz", "40 MHz", "80 MHz",
                                                    "160 MHz"};
const char covra_mib_sym_covraChannelTuning[2][9] = {"auto", "adaptive"};
const char covra_mib_sym_covraTxPowerControl[2][9] = {"auto", "adaptive"};
const char covra_mib_sym_covraBandSteering[3][11] = {"none", "prioritize", "balance"};
const char covra_mib_sym_covraClientIsolation[3][8] = {"device", "service", "flow"};
const char covra_mib_sym_covraBroadcastMode[3][9] = {"global", "directed", "control"};
const char covra_mib_sym_covraMulticastMode[4][9] = {"pass", "local", "directed", "control"};
const char covra_mib_sym_covraNeighborDiscovery[4][9] = {"pass", "local", "directed", "proxy"};

namespace
{

constexpr struct covraRadio default_radio()
{
    struct covraRadio radio {
    };
    radio.covraMaxCacheSize = UINT32_MAX;
    radio.covraRadioMaxFlows = UINT16_MAX;
    radio.covraEnabledPhySet = COVRA_PHYMODE_ALL;
    // -1 is no row of the band table, whereas a 0 left here would name its first band.
    radio.covraPreferredBand = -1;
    radio.covraTxPowerLimit = COVRA_TXPOWER_NO_LIMIT;
    radio.covraRadioMaxSteeringDelay = 30;
    radio.covraRadioMinSteeringSignalLevel = -70;
    return radio;
}

constexpr struct covraFlow default_flow()
{
    struct covraFlow flow {
    };
    flow.covraOffloadEnable = 1;
    return flow;
}

constexpr struct covraDevice default_device()
{
    struct covraDevice device {
    };
    device.covraEnvironment = COVRA_ENVIRONMENT_ANY;
    return device;
}

} // namespace

// The constexpr initialiser makes this a constant, so code that runs during static initialisation
// already sees the finished values.
const struct covraRadio covra_mib_default_radio = default_radio();
const struct covraFlow covra_mib_default_flow = default_flow();
const struct covraDevice covra_mib_default_device = default_device();
