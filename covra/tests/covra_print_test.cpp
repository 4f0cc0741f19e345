// The text and abbreviated printers on records made up for their edge
// cases, compared whole with the expected text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <unistd.h>

#include "covra/covra.h"
#include "covrac/covrac.h"
#include "libcommon/clock.h"
#include "testsupport/testsupport.h"

namespace
{


const std::string RULE = std::string(80, '-') + "\n";

// One labelled line.
std::string L(const std::string &label, const std::string &value)
{
    return std::string(label.size() < 22 ? 22 - label.size() : 0, ' ') + label + value + "\n";
}

TEST(CovraPrint, EmptyListsPrintHeaderAndRule)
{
    EXPECT_EQ(testsupport::stdout_of([] { covra_print_radio_list(nullptr, 0); }),
              "Interface       Radio-ID           Freq PHY  VIFs   Flows    Down      Up Status\n" +
                  RULE);
    EXPECT_EQ(testsupport::stdout_of([] { covra_print_flow_list(nullptr, 0); }),
              "Client            BSSID             SSID                     Down      Up   Time\n" +
                  RULE);
    EXPECT_EQ(testsupport::stdout_of([] { covra_print_control_list(nullptr, 0); }),
              "Name                     Address                                 Key  RTT Status\n" +
                  RULE);
}

TEST(CovraPrint, RadioValues)
{
    struct covraRadio r = {};
    r.covraCurrentWidth = 5;
    r.covraTxPowerLevel = -150;
    r.covraDownloadDrops = UINT32_MAX;
    r.covraDownloadPackets = UINT32_MAX;
    std::string out = testsupport::stdout_of([&] { covra_print_radio(&r); });
    EXPECT_NE(out.find(L("Channel Width: ", "")), std::string::npos) << out;
    EXPECT_NE(out.find(L("Current Tx Power: ", "-1.50 dBm")), std::string::npos) << out;
    // Summed in 64 bits: half of the traffic, not a wrapped rate.
    EXPECT_NE(out.find(L("Download Drops: ", "50.0%")), std::string::npos) << out;
    r.covraTxPowerLevel = -5;
    out = testsupport::stdout_of([&] { covra_print_radio(&r); });
    EXPECT_NE(out.find("-0.05 dBm"), std::string::npos) << out;

    // 1500 of 2000 flows; an HT element and a 6 Mb/s rate show "ht".
    r.covraRadioActiveFlows = 1500;
    r.covraRadioMaxFlows = 2000;
    const uint8_t tmpl[] = {1, 1, 0x8c, 45, 2, 0, 0};
    memcpy(r.covraPHYTemplate, tmpl, sizeof(tmpl));
    r.covraPHYTemplateLength = 600; // read as 512
    out = testsupport::stdout_of([&] { covra_print_radio_list(&r, 1); });
    EXPECT_NE(out.find("  ht "), std::string::npos) << out;
    EXPECT_NE(out.find("1500/999"), std::string::npos) << out;
}

TEST(CovraPrint, NamesFromOutsideAreEscaped)
{
    struct covraControl c = {};
    strcpy(c.covraControlName, "x\x1b]2;PWNED\x07y");
    std::string out = testsupport::stdout_of([&] { covra_print_control(&c); });
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
    EXPECT_NE(out.find(L("Controller: ", "x\\x1b]2;PWNED\\x07y")), std::string::npos) << out;
    EXPECT_NE(out.find(L("Address: ", "-")), std::string::npos);
    EXPECT_NE(out.find(L("Fingerprint: ", std::string(64, '0'))), std::string::npos);
    EXPECT_NE(out.find(L("Pinned Key: ", "")), std::string::npos);
    EXPECT_NE(out.find(L("Status: ", "config")), std::string::npos);
    out = testsupport::stdout_of([&] { covra_abbrev_printers.list_controls(&c, 1); });
    EXPECT_EQ(out, "x\\x1b]2;PWNED\\x07y\n");
}

TEST(CovraPrint, ModulesInFull)
{
    std::string abbrev = testsupport::stdout_of([] { covra_abbrev_printers.list_modules(); });
    size_t lines = 0;
    for (char ch : abbrev)
        lines += ch == '\n';
    EXPECT_EQ(lines, 19u) << abbrev; // 18 names and the empty line
    EXPECT_EQ(abbrev.substr(abbrev.size() - 2), "\n\n");
    std::string text = testsupport::stdout_of([] { covra_text_printers.list_modules(); });
    size_t blanks = 0;
    for (char ch : text)
        blanks += ch == ' ';
    EXPECT_EQ(blanks, 18u) << text;
    EXPECT_EQ(text.back(), '\n');
}

TEST(CovraPrint, SurveyCellsAndEvents)
{
    time_update();
    uint32_t now = (uint32_t)time_now.tv_sec;
    struct covraClientSurvey s = {};
    s.covraClientDiscoverTime = now;
    s.covraBandActivityTime[2] = now - 999;
    s.covraBandSignalLevel[2] = -100;
    s.covraBandActivityTime[3] = now;
    std::string out = testsupport::stdout_of([&] { covra_print_survey_list(&s, 1); });
    EXPECT_NE(out.find("999s ago @ -100 dBm   " "         -         "), std::string::npos) << out;
    // A level that does not fit stays within the 19 characters.
    s.covraBandActivityTime[2] = 1;
    out = testsupport::stdout_of([&] { covra_print_survey_list(&s, 1); });
    std::string row = out.substr(out.rfind(RULE) + RULE.size());
    EXPECT_EQ(row.size(), 17u + 3 + 6 + 3 + 2 * (19 + 3) + 1) << row;

    struct covraPort p = {};
    EXPECT_EQ(testsupport::stdout_of([&] { covra_abbrev_events.new_port(nullptr, &p); }), "New port \n");
    struct covraFlow f = {};
    const uint8_t bssid[6] = {2, 0, 0, 0, 0, 0x20}, mac[6] = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    memcpy(f.covraBSSID, bssid, 6);
    memcpy(f.covraClientMAC, mac, 6);
    EXPECT_EQ(testsupport::stdout_of([&] { covra_abbrev_events.delete_flow(nullptr, &f); }),
              "Delete flow with BSSID 02:00:00:00:00:20 and client aa:bb:cc:dd:ee:ff\n");
    EXPECT_EQ(testsupport::stdout_of([&] { covra_abbrev_printers.list_bindings(nullptr, 0); }), "0\n");
}

TEST(CovraPrint, RatesDurationsAndSkippedRows)
{
    const struct {
        uint32_t drops, packets;
        const char *rate;
    } rates[] = {{0, 0, "0.0%"}, {1, 1, "50.0%"}, {1, 999, "0.1%"}, {37, 1000, "3.5%"}};
    for (const auto &c : rates) {
        struct covraService s = {};
        s.covraUploadDrops = c.drops;
        s.covraUploadPackets = c.packets;
        std::string out = testsupport::stdout_of([&] { covra_print_service(&s); });
        EXPECT_NE(out.find(L("Upload Drops: ", c.rate)), std::string::npos) << out;
        // No radio interface: no radio device, no visibility.
        EXPECT_EQ(out.find("Radio Device: "), std::string::npos) << out;
        EXPECT_EQ(out.find("Visibility: "), std::string::npos) << out;
    }
    struct covraDevice d = {};
    d.covraNATKeepalive = 61;
    std::string out = testsupport::stdout_of([&] { covra_print_device(&d); });
    EXPECT_NE(out.find(L("NAT Keepalive: ", "1 minute and 1 second")), std::string::npos) << out;
    d.covraNATKeepalive = 0;
    out = testsupport::stdout_of([&] { covra_print_device(&d); });
    EXPECT_NE(out.find(L("NAT Keepalive: ", "-")), std::string::npos) << out;

    // A flow without radio interface ends after its upload volume.
    struct covraFlow f = {};
    out = testsupport::stdout_of([&] { covra_print_flow(&f); });
    EXPECT_EQ(out.substr(out.rfind("\n", out.size() - 2) + 1).find("Upload Volume: "), 22u - 15u)
        << out;

    // Control list: no key shows "-", 1234 ms reads 1.23.
    struct covraControl c = {};
    strcpy(c.covraControlName, "ctl");
    c.covraControlRttAvg = 1234;
    out = testsupport::stdout_of([&] { covra_print_control_list(&c, 1); });
    EXPECT_NE(out.find("ctl                      -                                         - 1.23 config\n"),
              std::string::npos)
        << out;

    // A binding past its lifetime is not listed; a uuid key shows "-".
    time_update();
    uint32_t now = (uint32_t)time_now.tv_sec;
    struct covraBinding b[2] = {};
    b[0].covraBindingLifetime = 50;
    b[0].covraBindingActivateTime = now - 100;
    b[1].covraBindingLifetime = 500;
    b[1].covraBindingActivateTime = now;
    b[1].covraIndexTable.covraIndexType = COVRA_INDEX_UUID;
    out = testsupport::stdout_of([&] { covra_print_binding_list(b, 2); });
    std::string rows = out.substr(out.find(RULE) + RULE.size());
    EXPECT_EQ(rows.substr(0, 37), std::string("-") + std::string(35, ' ') + "-") << rows;
    EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 1) << rows;
}

} // namespace
