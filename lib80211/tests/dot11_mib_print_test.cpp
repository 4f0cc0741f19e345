// The MIB text printer against golden text, and random records in bounds.
#include "lib80211/dot11_mib_print.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "libcommon/clock.h"

namespace
{

// Holds one optional pointer per record kind. A test builds its records on the stack, points the
// members it wants at them and leaves the rest null, so the golden text shows what the printer
// does with that mix. The pointers only borrow, so the records must still be alive when print
// runs.
struct Records {
    const dot11_phy_mib *phy = nullptr;
    const dot11_lmac_mib *lmac = nullptr;
    const dot11_hmac_mib *hmac = nullptr;
    const dot11_auth_config *auth = nullptr;
    const dot11_lsta_mib *lsta = nullptr;
    const dot11_hsta_mib *hsta = nullptr;
    const dot11_rsna_mib *rsna = nullptr;
};

// Captures what the printer writes to a stream as a string. The arguments go out in the order the
// printer takes them, and a member left null reaches it as a null record.
std::string print(const Records &r)
{
    char *text = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&text, &len);
    dot11_mib_fprint(f, r.phy, r.lmac, r.hmac, r.auth, r.lsta, r.hsta, r.rsna);
    // The stream has to be closed before text and len are read, because open_memstream only brings
    // them up to date on a flush or close. The buffer then belongs to the caller, hence the free
    // below.
    fclose(f);
    std::string out(text, len);
    free(text);
    return out;
}

// Both addresses have the locally administered bit (0x02) set in the first byte. They differ so
// that the Station test can tell the station's own address from that of its access point.
const uint8_t radio_mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
const uint8_t client_mac[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
// Suite selectors are kept with the OUI in the low bytes: 0x04ac0f00 read from the low byte up is
// 00 0f ac 04, type 4 under 00-0F-AC. The type means different things for ciphers and for key
// management, which is why TKIP equals AKM_PSK and CCMP equals AKM_FT_PSK; only the field a value
// sits in tells them apart.
constexpr uint32_t CCMP = 0x04ac0f00, TKIP = 0x02ac0f00, AKM_PSK = 0x02ac0f00,
                   AKM_FT_PSK = 0x04ac0f00;

// Starts from the default record, which supplies the beacon period of 100 TU and the DTIM period
// of 1 seen in the golden texts, and then fills in identity, retry limits and power.
dot11_phy_mib radio_phy()
{
    dot11_phy_mib phy = dot11_default_phy_mib;
    memcpy(phy.dot11StationID, radio_mac, 6);
    strcpy(phy.dot11ManufacturerID, "mt7921e");
    strcpy(phy.dot11ProductID, "6.1.0");
    // Four bytes take in the terminating zero. The third character selects the environment line: a
    // space prints as Any, an O as Outdoor.
    memcpy(phy.dot11CountryString, "DE ", 4);
    phy.dot11RTSThreshold = 2347;
    phy.dot11ShortRetryLimit = 7;
    phy.dot11LongRetryLimit = 4;
    // The level is in hundredths of a dBm, so 2000 prints as 20.00 dBm.
    phy.dot11CurrentTransmitPowerLevel = 2000;
    return phy;
}

// Builds the security configuration of an access point on top of the default one, with both plain
// PSK and its fast transition variant enabled.
dot11_auth_config vap_auth()
{
    dot11_auth_config auth = dot11_default_auth_config;
    memcpy(auth.dot11StationID, radio_mac, 6);
    strcpy(auth.dot11DesiredSSID, "vevirare");
    auth.ssidLength = 8;
    auth.dot11RSNAConfigGroupCipher = CCMP;
    // The cipher goes into slot 1 and the suites into slots 0 and 2, leaving gaps on purpose. The
    // golden text lists one cipher and two suites, so an empty slot must print nothing and must
    // not end the list.
    auth.dot11RSNAConfigPairwiseCipher[1] = CCMP;
    auth.dot11RSNAConfigAuthenticationSuite[0] = AKM_PSK;
    auth.dot11RSNAConfigAuthenticationSuite[2] = AKM_FT_PSK;
    auth.authOptions |= DOT11_AUTH_RSNA_ACTIVATED | DOT11_AUTH_FT_ACTIVATED;
    strcpy(auth.dot11FTR0KeyHolderID, "r0kh.example");
    // Must match the string copied above: "r0kh.example" has 12 characters, and the length is
    // stored apart from the text.
    auth.r0khIdLength = 12;
    // The record carries a key, yet the golden text of VapWithRsna has no line for it.
    memset(auth.dot11RSNAConfigPSKValue, 0x5a, 32);
    return auth;
}

// Builds the radio's lower MAC record for the Radio test. The flag words are written as raw
// shifts, so each bit can be matched with its range in the mapping of the tables test and with its
// line in the golden text.
dot11_lmac_mib radio_lmac()
{
    dot11_lmac_mib l = dot11_default_lmac_mib;
    memcpy(l.dot11StationID, radio_mac, 6);
    // Rates count in units of 500 kbit/s, and the top bit marks a basic rate. 0x8c is 0x80 plus 12
    // and prints as 6.0(B); 0x12 is 18 and prints as 9.0 without the mark.
    const uint8_t rates[] = {0x8c, 0x12, 0x98, 0x24, 0xb0, 0x48, 0x60, 0x6c};
    memcpy(l.dot11OperationalRateSet, rates, sizeof rates);
    l.rateCount = sizeof rates;
    // Each byte holds an MCS index, not a bitmap, again with the top bit for basic. Indices 0 to 7
    // therefore print with (B) and 8 to 15 without.
    for (int i = 0; i < 16; i++)
        l.dot11HTOperationalMCSSet[i] = uint8_t(i | (i < 8 ? 0x80 : 0));
    l.dot11HighestSupportedDataRate = 300;
    // One code per spatial stream: 2 prints as MCS 0-9, and 3 means the stream is unsupported and
    // gets no line. Only streams 1 and 2 appear in the text.
    const uint8_t vht_map[8] = {2, 2, 3, 3, 3, 3, 3, 3};
    memcpy(l.dot11VHTRxVHTMCSMap, vht_map, 8);
    memcpy(l.dot11VHTTxVHTMCSMap, vht_map, 8);
    l.dot11VHTRxHighestDataRateSupported = 867;
    l.dot11VHTTxHighestDataRateSupported = 867;
    // Bit 9 selects the longer A-MSDU of 7935 octets. The 3 at bit 12 is an exponent: 8192 shifted
    // left by 3 gives the 65536 octets printed as Max Rx A-MPDU.
    l.bssOptions = DOT11_BSS_PRIVACY | 1u << 9 | 3u << 12;
    l.macOptions = 5u | 1u << 9 | 1u << 11 | 1u << 13 | 1u << 15 | 1u << 16 | 1u << 17 | 1u << 18 |
                   1u << 20 | 1u << 22 | 1u << 28 | 1u << 29;
    // The 7 at bit 17 is the VHT A-MPDU exponent, 2 to the power 13 + 7, less one, which is the
    // 1048575 octets expected. The 1 at bit 15 picks a maximum MPDU of 7991 octets.
    l.htVhtOptions = 2u | 1u << 4 | 1u << 5 | 1u << 6 | 1u << 8 | 1u << 10 | 1u << 15 |
                     7u << 17 | 1u << 24 | 1u << 26 | 3u << 29;
    // The multi-TID counts are stored one below their meaning: the 1 at bit 24 prints as 2 Rx and
    // the 2 at bit 27 as 3 Tx.
    l.vhtHeOptions = 1u << 1 | 1u << 2 | 3u << 5 | 3u << 9 | 1u << 13 | 1u << 17 | 1u << 18 |
                     1u << 21 | 1u << 23 | 1u << 24 | 2u << 27;
    // The 5 at bit 23 is an exponent and prints as 32 fragmented MSDUs, while the 2 at bit 26
    // prints as a smallest fragment of 256 octets.
    l.heMacOptions = 1023u | 1u << 19 | 1u << 20 | 1u << 21 | 5u << 23 | 2u << 26 | 1u << 28;
    l.hePhyOptions = 3u | 1u << 3 | 0x02u << 7 | 1u << 18 | 1u << 19 | 1u << 26 | 1u << 29 |
                     1u << 30;
    l.hePhyOptions2 = 1u << 0 | 1u << 2 | 1u << 17 | 1u << 18 | 3u << 20 | 2u << 28;
    // The 2 at bit 12 prints as a Max Nc of 3, another value stored one below its meaning.
    l.heBeamformingOptions = 1u | 1u << 4 | 1u << 6 | 1u << 8 | 2u << 12;
    // The four codes an HE map can hold all occur here: 2 prints as MCS 0-11, 1 as 0-9, 0 as 0-7,
    // and 3 leaves the stream out.
    const uint8_t he_map[8] = {2, 2, 1, 0, 3, 3, 3, 3};
    memcpy(l.heMCSMaps[0], he_map, 8);
    memcpy(l.heMCSMaps[1], he_map, 8);
    // Clears four maps of 8 bytes in one call, numbers 2 to 5, by giving each stream the
    // unsupported code. The text then has no lines for 160 MHz or 80+80 MHz.
    memset(l.heMCSMaps[2], 3, 32);
    // Bit 0 makes the channel lists apply, and the 2 at bit 6 is the number of threshold rows
    // below that are valid.
    l.domainOptions = 1u | 2u << 6;
    // A row packs the stream count at bit 0, the RU size at bit 4, the 8 us threshold at bit 6 and
    // the 16 us one at bit 9. Here 1, 0, 3 and 7 print as 1 SS, 242-tone, 64-QAM and None. The
    // second row uses 6 for its last code, which has no name and prints empty.
    l.ppeThresholds[0] = uint16_t(1 | 0u << 4 | 3u << 6 | 7u << 9);
    l.ppeThresholds[1] = uint16_t(1 | 1u << 4 | 5u << 6 | 6u << 9);
    // First channel, number of channels and power. The first row expands to channels 1 to 13; the
    // second starts at 36 and steps by four, giving 36 40 44 48 at -1.50 dBm.
    l.dot11MultiDomainCapability[0] = {1, 13, 2000};
    l.dot11MultiDomainCapability[1] = {36, 4, -150};
    // An emptied category must drop its line, so the golden text has no Rx EDCA AC_BK.
    l.dot11EDCATable[DOT11_AC_BK] = {};
    // Differs from the "DE " in the PHY record, so Outdoor in the Radio text proves that this
    // record's string replaces the other.
    memcpy(l.dot11CountryString, "DEO", 4);
    return l;
}

// With a PHY record alone, the sections that hang on a capability or on another record must be
// missing altogether, so the text ends after the operation and authentication lines.
TEST(Dot11MibPrint, OnlyAPhyRecord)
{
    dot11_phy_mib phy = radio_phy();
    Records r;
    r.phy = &phy;
    EXPECT_EQ(print(r), R"(          Station ID: 02:00:00:00:00:01
             Country: DE
         Environment: Any
       Beacon Period: 100 TU
         DTIM Period: 1
     Supported Rates: 
             Options: 
        Manufacturer: mt7921e
      Chipset/Driver: 6.1.0
       RTS Threshold: 2347
   Short Retry Limit: 7
    Long Retry Limit: 4
           RIFS Mode: Disabled
  DSSS-CCK in 40 MHz: Disabled
                 PCO: Disabled
   40 MHz Intolerant: No
   20/40 Coexistance: No
  OBSS Scan Interval: 0s
  Width Delay Factor: 0
Scan Activity Thresh: 0.00%
  OBSS Passive Dwell: 0 TU
   OBSS Active Dwell: 0 TU
  OBSS Passive Total: 0 TU
   OBSS Active Total: 0 TU
      ERP Protection: Disabled
Barker Preamble Mode: Disabled
       HT Protection: None
 Dual CTS Protection: Disabled
     LSIG Protection: Disabled
             Non-ERP: Not present
      Non-Greenfield: Not present
         OBSS Non-HT: Not present
Transmit Power Level: 20.00 dBm
   Fragmentation Thr: 0
       Tx MPDU Limit: 0
      Authentication: Open
)");
}

// There is no PHY record here, so the text also fixes what unset attributes look like: country 00,
// an empty environment and zero limits. The HT and QoS options come from the default HMAC record.
TEST(Dot11MibPrint, VapWithRsna)
{
    dot11_auth_config auth = vap_auth();
    dot11_hmac_mib hmac = dot11_default_hmac_mib;
    memcpy(hmac.dot11StationID, radio_mac, 6);
    hmac.dot11AssociatedStationCount = 2;
    hmac.dot11ReceivedFrameCount = 1234;
    hmac.dot11RSNAStatsCCMPReplays = 3;
    Records r;
    r.auth = &auth;
    r.hmac = &hmac;
    EXPECT_EQ(print(r), R"(          Station ID: 02:00:00:00:00:01
             Country: 00
         Environment: 
     Supported Rates: 
                SSID: "vevirare" 
             Options: HT QoS RSNA 
        Manufacturer: 
      Chipset/Driver: 
       RTS Threshold: 0
   Short Retry Limit: 0
    Long Retry Limit: 0
           RIFS Mode: Disabled
  DSSS-CCK in 40 MHz: Disabled
                 PCO: Disabled
   40 MHz Intolerant: No
   20/40 Coexistance: No
  OBSS Scan Interval: 0s
  Width Delay Factor: 0
Scan Activity Thresh: 0.00%
  OBSS Passive Dwell: 0 TU
   OBSS Active Dwell: 0 TU
  OBSS Passive Total: 0 TU
   OBSS Active Total: 0 TU
      ERP Protection: Disabled
Barker Preamble Mode: Disabled
       HT Protection: None
 Dual CTS Protection: Disabled
     LSIG Protection: Disabled
             Non-ERP: Not present
      Non-Greenfield: Not present
         OBSS Non-HT: Not present
Transmit Power Level: 0.00 dBm
   Fragmentation Thr: 65535
       Tx MPDU Limit: 65535
          HT MCS Set: 0 
       Max Rx A-MPDU: 8192 octets
          Max A-MSDU: 3839 octets
   A-MSDU Protection: Capable
    Min MPDU Spacing: None
     Transition Time: None
        MCS Feedback: None
          HT Options: 
   HT PHY Channel(s): -
      HT PHY Options: 
   # Spatial Streams: 0/0
      Max Tx Streams: 0
     MIMO Power Save: Disabled
          Tx MCS Set: Not defined
  Tx Uneq Modulation: Not supported
      Authentication: Open
                RSNA: Enabled
        RSNA Preauth: Disabled
        Group Cipher: CCMP
         Group Rekey: 86400s 
        PMK Lifetime: 43200s
          SA Timeout: 60s
    PMKID Cache Size: 8
    PTKSA Replay Ctr: 3
TKIP Countermeasures: 0
4-Way Handshake Fail: 0
    Pairwise Ciphers: CCMP 
          AKM Suites: PSK PSK-FT 
 Fast BSS Transition: Enabled
          FT Over-DS: Disabled
  FT Mobility Domain: 1
       R0 Key Holder: r0kh.example
     R0 Key Lifetime: 1209600
 FT Reassoc Deadline: 1000
 Associated Stations: 2
           Rx Octets: 0
        Rx Fragments: 0
           Rx Frames: 1234
    Rx A-MSDU Frames: 0
    Rx A-MSDU Octets: 0
 Rx Duplicate Frames: 0
 Rx Discarded Frames: 0
           Tx Octets: 0
        Tx Fragments: 0
           Tx Frames: 0
 Tx Broadcast Frames: 0
    Tx A-MSDU Frames: 0
    Tx A-MSDU Octets: 0
          Tx Retries: 0
           Tx Failed: 0
        TKIP Replays: 0
        TKIP ICV Err: 0
  TKIP Local MIC Err: 0
 TKIP Remote MIC Err: 0
        CCMP Replays: 3
    CCMP Decrypt Err: 0
         BIP Replays: 0
      BIP MIC Errors: 0
)");
}

TEST(Dot11MibPrint, UnknownCountryAndNegativePower)
{
    dot11_phy_mib phy = radio_phy();
    // Lower case letters are not accepted as a country, so the text falls back to 00 and leaves
    // the environment empty.
    memcpy(phy.dot11CountryString, "de ", 4);
    // Between 0 and -1 dBm the whole part is zero and cannot carry the sign, so -50 checks that
    // the minus is printed anyway. The later -150 checks the ordinary negative case.
    phy.dot11CurrentTransmitPowerLevel = -50;
    Records r;
    r.phy = &phy;
    std::string text = print(r);
    EXPECT_NE(text.find("             Country: 00\n         Environment: \n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("Transmit Power Level: -0.50 dBm\n"), std::string::npos) << text;
    phy.dot11CurrentTransmitPowerLevel = -150;
    // An environment character without a name prints as its numeric code; X is 88.
    memcpy(phy.dot11CountryString, "USX", 4);
    text = print(r);
    EXPECT_NE(text.find("Transmit Power Level: -1.50 dBm\n"), std::string::npos) << text;
    EXPECT_NE(text.find("         Environment: 88\n"), std::string::npos) << text;
}

TEST(Dot11MibPrint, Radio)
{
    dot11_phy_mib phy = radio_phy();
    // Sets what is active now, as opposed to implemented in the LMAC record: 80 MHz width, PHY
    // type 9 (VHT), ERP protection, two streams, short slot, 40 MHz and the 20 MHz short guard
    // interval. An asterisk marks an option that is active, so SGI-20 has one and SGI-40 does not.
    phy.phyState = 2u << 1 | 9u << 4 | 1u << 17 | 2u << 19 | 1u << 23 | 1u << 24 | 1u << 26;
    phy.vhtState = 1;
    phy.dot11CurrentFrequency = 36;
    phy.dot11CurrentPrimaryChannel = 36;
    phy.dot11CurrentSecondaryChannel = 40;
    phy.dot11CurrentChannelCenterFrequencyIndex0 = 42;
    dot11_lmac_mib lmac = radio_lmac();
    Records r;
    r.phy = &phy;
    r.lmac = &lmac;
    EXPECT_EQ(print(r), R"(          Station ID: 02:00:00:00:00:01
             Country: DE
         Environment: Outdoor
       Beacon Period: 100 TU
         DTIM Period: 1
     Supported Rates: 6.0(B) 9.0 12.0(B) 18.0 24.0(B) 36.0 48.0 54.0 
             Options: OFDM HT VHT QoS WMM Immediate-BA U-APSD Multi-Domain 
        Manufacturer: mt7921e
      Chipset/Driver: 6.1.0
       RTS Threshold: 2347
   Short Retry Limit: 7
    Long Retry Limit: 4
           RIFS Mode: Disabled
  DSSS-CCK in 40 MHz: Disabled
                 PCO: Disabled
   40 MHz Intolerant: No
   20/40 Coexistance: No
  OBSS Scan Interval: 300s
  Width Delay Factor: 5
Scan Activity Thresh: 0.25%
  OBSS Passive Dwell: 20 TU
   OBSS Active Dwell: 10 TU
  OBSS Passive Total: 200 TU
   OBSS Active Total: 20 TU
      ERP Protection: Enabled
Barker Preamble Mode: Disabled
       HT Protection: None
 Dual CTS Protection: Disabled
     LSIG Protection: Disabled
             Non-ERP: Not present
      Non-Greenfield: Not present
         OBSS Non-HT: Not present
Transmit Power Level: 20.00 dBm
   Fragmentation Thr: 0
       Tx MPDU Limit: 0
Channels @ 20.00 dBm: 1 2 3 4 5 6 7 8 9 10 11 12 13 
Channels @ -1.50 dBm: 36 40 44 48 
          HT MCS Set: 0(B) 1(B) 2(B) 3(B) 4(B) 5(B) 6(B) 7(B) 8 9 10 11 12 13 14 15 
       Max Rx A-MPDU: 65536 octets
          Max A-MSDU: 7935 octets
   A-MSDU Protection: Not supported
    Min MPDU Spacing: 4 us
     Transition Time: None
        MCS Feedback: None
          HT Options: +HTC BW-40 
     Max MPDU Length: 7991 octets
   VHT Max Rx A-MPDU: 1048575 octets
  VHT Config Options: 
         VHT Rx 1 SS: MCS 0-9
         VHT Rx 2 SS: MCS 0-9
     VHT Max Rx Rate: 867 Mbit/s
         VHT Tx 1 SS: MCS 0-9
         VHT Tx 2 SS: MCS 0-9
     VHT Max Tx Rate: 867 Mbit/s
      VHT OBSS Scans: 0
     VHT Beamforming: SU-Rx SU-Tx 
 # VHT Sounding Dims: 3
# VHT Beamformee STS: 3
      HE MAC Options: +HTC HE, TWT Requester, All Ack, OM Control, NDP Feedback Report
     TXOP RTS Thresh: 1023
    HE TWT Operation: Required
  HE Link Adaptation: 0
 HE A-MSDU Multi-TID: 2 Rx 3 Tx
   HE Dyn Frag Level: 1
   Min Fragment Size: 256 octets
   HE Max Frag MSDUs: 32
    HE Max Rx A-MPDU: 8x
 Trigger MAC Padding: 0 us
 HE Rx 0-80 MHz 1 SS: MCS 0-11
 HE Rx 0-80 MHz 2 SS: MCS 0-11
 HE Rx 0-80 MHz 3 SS: MCS 0-9
 HE Rx 0-80 MHz 4 SS: MCS 0-7
 HE Tx 0-80 MHz 1 SS: MCS 0-11
 HE Tx 0-80 MHz 2 SS: MCS 0-11
 HE Tx 0-80 MHz 3 SS: MCS 0-9
 HE Tx 0-80 MHz 4 SS: MCS 0-7
      HE Beamforming: SU-Rx SU-Tx 
  HE BF STS 0-80 MHz: 3
   HE BF STS 80+ MHz: 0
  HE BF Snd 0-80 MHz: 2
   HE BF Snd 80+ MHz: 1
       HE BF Options: Ng16-SU-Fb Phi4-Psi2-SU-FbTrig-SU-Fb 
        HE BF Max Nc: 3
            PHY Type: VHT
    OFDM PHY Channel: 36
   HT PHY Channel(s): 36+40
      HT PHY Options: 40MHz* SGI-20* SGI-40 LDPC STBC-Rx 
   # Spatial Streams: 2/2
      Max Tx Streams: 0
       Max Data Rate: 300 Mbit/s
     MIMO Power Save: Disabled
          Tx MCS Set: Defined
  Tx Uneq Modulation: Not supported
  VHT PHY Channel(s): 42
   VHT Channel Width: 80 MHz
       VHT Max Width: 80 MHz
     VHT PHY Options: SGI-80* LDPC 
 VHT Link Adaptation: Both
    HE Channel Width: 0x02
        Device Class: 0
      HE PHY Options: LDPC Coding in Payload, HE SU PPDU with 1x HE-LTF and 0.8 us GI, Doppler Rx, Full Bandwidth UL MU-MIMO
   Punct Preamble Rx: 0x0
          HE STBC Rx: 0-80 MHz
          HE STBC Tx: -
 HE Midamble Rx NSTS: 0
DCM Constellation Rx: BPSK
      DCM Max NSS Rx: 2
DCM Constellation Tx: -
      DCM Max NSS Tx: 0
  242-tone 1 SS PPET: 64-QAM 8 ms, None 16 ms
  484-tone 1 SS PPET: 1024-QAM 8 ms,  16 ms
       Tx EDCA AC_BE: AIFSN 3 CW 15-63 burst 0
       Tx EDCA AC_BK: AIFSN 7 CW 15-1023 burst 0
       Tx EDCA AC_VI: AIFSN 1 CW 7-15 burst 94
       Tx EDCA AC_VO: AIFSN 1 CW 3-7 burst 47
       Rx EDCA AC_BE: AIFSN 3 CW 15-1023 burst 0
       Rx EDCA AC_VI: AIFSN 2 CW 7-15 burst 94
       Rx EDCA AC_VO: AIFSN 2 CW 3-7 burst 47
      Authentication: Open
 Associated Stations: 0
           Rx Octets: 0
        Rx Fragments: 0
           Rx Frames: 0
    Rx A-MSDU Frames: 0
    Rx A-MSDU Octets: 0
 Rx Duplicate Frames: 0
 Rx Discarded Frames: 0
           Tx Octets: 0
        Tx Fragments: 0
           Tx Frames: 0
 Tx Broadcast Frames: 0
    Tx A-MSDU Frames: 0
    Tx A-MSDU Octets: 0
          Tx Retries: 0
           Tx Failed: 0
)");
}

TEST(Dot11MibPrint, Station)
{
    // The idle times are measured against this shared clock, so it is pinned before printing. The
    // stamps 990 and 999 below then give 10s and 1s.
    time_now = {1000, 0};
    dot11_lsta_mib lsta = {};
    memcpy(lsta.dot11StationID, client_mac, 6);
    memcpy(lsta.dot11APMacAddress, radio_mac, 6);
    // The control byte must come out as a dot. It counts towards the length, which makes 6 + 1 + 3
    // = 10.
    strcpy(lsta.dot11DesiredSSID, "hidden\x01net");
    lsta.ssidLength = 10;
    lsta.dot11AssociateID = 3;
    lsta.dot11ListenInterval = 10;
    lsta.dot11DeauthenticateReason = 15;
    const uint8_t rates[] = {0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x18, 0x24, 0x30, 0x48, 0x60,
                             0x6c};
    memcpy(lsta.dot11OperationalRateSet, rates, 12);
    lsta.rateCount = 14; // never more than 12 are read
    lsta.staOptions = 1u << 0 | 1u << 1 | 1u << 4 | 1u << 5 | 1u << 6 | 1u << 7 | 1u << 8 |
                      1u << 9 | 1u << 11 | 1u << 13 | 1u << 16 | 2u << 19;
    // The 3 at bit 21 and the 3 in the two bits at 28 are codes without a name. Their lines, Max
    // MPDU Length and VHT Max Width, stay in the text with an empty value.
    lsta.htVhtOptions = 1u << 7 | 1u << 9 | 2u << 13 | 3u << 21 | 7u << 28;
    lsta.vhtQosOptions = 1u << 0 | 3u << 3 | 1u << 7 | 1u << 23 | 1u << 26 | 2u << 27;
    lsta.heMacOptions = 1u | 1u << 26 | 1u << 27;
    lsta.hePhyOptions = 1u << 5 | 1u << 8 | 2u << 11 | 1u << 15;
    lsta.heBeamformingOptions = 1u << 7 | 4u << 8;
    lsta.hePpeOptions = 2u;
    const uint8_t vht_map[8] = {0, 1, 5, 3, 3, 3, 3, 3}; // 5: no such code
    memcpy(lsta.dot11VHTRxVHTMCSMap, vht_map, 8);
    memset(lsta.dot11VHTTxVHTMCSMap, 3, 8);
    memset(lsta.heMCSMaps, 3, sizeof lsta.heMCSMaps);
    lsta.heMCSMaps[0][0] = 1;
    lsta.dot11ReceivedFragmentCount = 100;
    lsta.dot11ReceivedFragmentOctets = 123456789012ull;
    lsta.dot11ReceiveTimeStamp = 990;
    lsta.dot11ReceiveSignalLevel = -61;
    // Rates are in bit/s. At this size the text drops the fraction, 866 Mbit/s, whereas 54000000
    // below prints as 54.0.
    lsta.dot11ReceiveDataRate = 866700000;
    lsta.dot11TransmitTimeStamp = 999;
    lsta.dot11TransmitDataRate = 54000000;
    lsta.dot11RSNAPairwiseCipherSelected = CCMP;
    dot11_hsta_mib hsta = {};
    memcpy(hsta.dot11StationID, client_mac, 6);
    memcpy(hsta.dot11APMacAddress, radio_mac, 6);
    hsta.dot11ReceivedFrameCount = 90;
    // Lower than the 100 fragments in the other station record, and the text shows 100: where both
    // records count the same thing, the larger figure is printed.
    hsta.dot11ReceivedFragmentCount = 95;
    hsta.dot11RSNAStatsCCMPDecryptErrors = 1;
    hsta.hstaOptions = DOT11_HSTA_HT | DOT11_HSTA_QOS | DOT11_HSTA_PROTECTED;
    dot11_rsna_mib rsna = {};
    memcpy(rsna.dot11StationID, client_mac, 6);
    memcpy(rsna.dot11APMacAddress, radio_mac, 6);
    rsna.dot11AuthenticationAlgorithm = 2;
    rsna.dot11RSNAAuthenticationSuiteRequested = AKM_FT_PSK;
    rsna.dot11RSNAAuthenticationSuiteSelected = AKM_FT_PSK;
    rsna.dot11RSNAPairwiseCipherRequested = CCMP;
    rsna.dot11RSNAPairwiseCipherSelected = CCMP;
    rsna.dot11RSNAGroupCipherSelected = TKIP;
    // Multiples of 17 give the bytes 00, 11, 22 up to ff, so a swapped or missing byte is easy to
    // see in the printed PMKID.
    for (int i = 0; i < 16; i++)
        rsna.dot11RSNAPMKIDUsed[i] = uint8_t(i * 17);
    rsna.rsnaOptions = DOT11_RSNA_PMKID_CACHED | DOT11_RSNA_RSNA_IMPLEMENTED | DOT11_RSNA_QOS |
                       DOT11_RSNA_HT;
    Records r;
    r.lsta = &lsta;
    r.hsta = &hsta;
    r.rsna = &rsna;
    EXPECT_EQ(print(r), R"(          Station ID: 02:aa:bb:cc:dd:ee
             Country: 00
         Environment: 
     Supported Rates: 1.0(B) 2.0(B) 5.5(B) 11.0(B) 6.0 9.0 12.0 18.0 24.0 36.0 48.0 54.0 
                SSID: "hidden.net" (hidden)
             Options: HR OFDM ERP HT VHT QoS RSNA 
      Association ID: 3
        Manufacturer: 
      Chipset/Driver: 
       RTS Threshold: 0
   Short Retry Limit: 0
    Long Retry Limit: 0
           RIFS Mode: Disabled
  DSSS-CCK in 40 MHz: Disabled
                 PCO: Disabled
   40 MHz Intolerant: No
   20/40 Coexistance: No
  OBSS Scan Interval: 0s
  Width Delay Factor: 0
Scan Activity Thresh: 0.00%
  OBSS Passive Dwell: 0 TU
   OBSS Active Dwell: 0 TU
  OBSS Passive Total: 0 TU
   OBSS Active Total: 0 TU
      ERP Protection: Disabled
Barker Preamble Mode: Disabled
       HT Protection: None
 Dual CTS Protection: Disabled
     LSIG Protection: Disabled
             Non-ERP: Not present
      Non-Greenfield: Not present
         OBSS Non-HT: Not present
Transmit Power Level: 0.00 dBm
   Fragmentation Thr: 0
       Tx MPDU Limit: 0
      AP MAC Address: 02:00:00:00:00:01
          HT MCS Set: 0 
       Max Rx A-MPDU: 8192 octets
          Max A-MSDU: 3839 octets
   A-MSDU Protection: Not supported
    Min MPDU Spacing: None
     Transition Time: None
        MCS Feedback: None
          HT Options: 
     Max MPDU Length: 
   VHT Max Rx A-MPDU: 8191 octets
  VHT Config Options: 
         VHT Rx 1 SS: MCS 0-7
         VHT Rx 2 SS: MCS 0-8
         VHT Rx 3 SS: 
     VHT Max Rx Rate: 0 Mbit/s
     VHT Max Tx Rate: 0 Mbit/s
      VHT OBSS Scans: 0
     VHT Beamforming: SU-Rx 
# VHT Beamformee STS: 0
      HE MAC Options: TWT Requester
     TXOP RTS Thresh: 0
    HE TWT Operation: Optional
  HE Link Adaptation: 0
   HE Dyn Frag Level: 0
   Min Fragment Size: -
   HE Max Frag MSDUs: -
    HE Max Rx A-MPDU: 1x
 Trigger MAC Padding: 0 us
 HE Rx 0-80 MHz 1 SS: MCS 0-9
      HE Beamforming: SU-Rx 
  HE BF STS 0-80 MHz: 4
   HE BF STS 80+ MHz: 0
  HE BF Snd 0-80 MHz: 0
   HE BF Snd 80+ MHz: 0
       HE BF Options: 
        HE BF Max Nc: 3
      HR PHY Options: Short-Preamble 
    OFDM PHY Channel: 0
     ERP PHY Options: DSSS-OFDM Short-Slot 
   HT PHY Channel(s): -
      HT PHY Options: 40MHz SGI-20 
   # Spatial Streams: 0/2
      Max Tx Streams: 0
     MIMO Power Save: Dynamic
          Tx MCS Set: Not defined
  Tx Uneq Modulation: Not supported
  VHT PHY Channel(s): -
   VHT Channel Width: 20 MHz
       VHT Max Width: 
     VHT PHY Options: SGI-80 LDPC 
 VHT Link Adaptation: Both
    HE Channel Width: 0x00
        Device Class: 0
      HE PHY Options: 
   Punct Preamble Rx: 0x0
          HE STBC Rx: 160 MHz
          HE STBC Tx: 0-80 MHz
 HE Midamble Rx NSTS: 0
DCM Constellation Rx: -
      DCM Max NSS Rx: 0
DCM Constellation Tx: QPSK
      DCM Max NSS Tx: 2
        APSD Classes: VO BE 
      APSD SP Length: 2
  APSD More-Data-Ack: No
      Authentication: Fast BSS transition
                RSNA: Enabled
        RSNA Preauth: Disabled
      Selected Group: TKIP
    Requested Cipher: CCMP
     Selected Cipher: CCMP
       Requested AKM: PSK-FT
        Selected AKM: PSK-FT
               PMKID: 00112233445566778899aabbccddeeff (cached)
    Pairwise Ciphers: 
          AKM Suites: 
 Associated Stations: 0
        Rx Idle Time: 10s
           Rx Octets: 123456789012
        Rx Fragments: 100
           Rx Frames: 90
    Rx A-MSDU Frames: 0
    Rx A-MSDU Octets: 0
 Rx Duplicate Frames: 0
 Rx Discarded Frames: 0
     Rx Signal Level: -61 dBm
        Rx Data Rate: 866 Mbit/s
        Tx Idle Time: 1s
           Tx Octets: 0
        Tx Fragments: 0
           Tx Frames: 0
 Tx Broadcast Frames: 0
    Tx A-MSDU Frames: 0
    Tx A-MSDU Octets: 0
          Tx Retries: 0
           Tx Failed: 0
        Tx Data Rate: 54.0 Mbit/s
        TKIP Replays: 0
        TKIP ICV Err: 0
  TKIP Local MIC Err: 0
 TKIP Remote MIC Err: 0
        CCMP Replays: 0
    CCMP Decrypt Err: 1
         BIP Replays: 0
      BIP MIC Errors: 0
)");
}

// Records of random bytes: every printed line stays inside the tables.
TEST(Dot11MibPrint, RandomRecordsStayInBounds)
{
    // The fixed seed makes each run use the same records, so a failing round can be repeated.
    std::mt19937 rng(1722);
    auto fill = [&rng](auto &rec) {
        auto *p = reinterpret_cast<uint8_t *>(&rec);
        for (size_t i = 0; i < sizeof rec; i++)
            p[i] = uint8_t(rng());
    };
    FILE *null = fopen("/dev/null", "w");
    ASSERT_NE(null, nullptr);
    for (int round = 0; round < 300; round++) {
        dot11_phy_mib phy;
        dot11_lmac_mib lmac;
        dot11_hmac_mib hmac;
        dot11_auth_config auth;
        dot11_lsta_mib lsta;
        dot11_hsta_mib hsta;
        dot11_rsna_mib rsna;
        fill(phy), fill(lmac), fill(hmac), fill(auth), fill(lsta), fill(hsta), fill(rsna);
        // The low seven bits decide which records are passed, so rounds mix present and absent
        // records as well as wild field values. Nothing is asserted about the text; what counts is
        // that the printer gets through lengths, counts and codes far outside their normal ranges.
        unsigned which = rng();
        dot11_mib_fprint(null, which & 1 ? &phy : nullptr, which & 2 ? &lmac : nullptr,
                         which & 4 ? &hmac : nullptr, which & 8 ? &auth : nullptr,
                         which & 16 ? &lsta : nullptr, which & 32 ? &hsta : nullptr,
                         which & 64 ? &rsna : nullptr);
    }
    fclose(null);
}

} // namespace
