// covra's JSON output: the record serializers, the display and event
// printers and the 802.11 MIB tables, each document checked by an
// independent parser (jq, Debian's python3) against the keys it must have.
#include "covra/covra_json.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "covra/covra_json_print.h"
#include "covra/covra_mibjson.h"
#include "lib80211/dot11_suite.h"
#include "libcommon/clock.h"
#include "testsupport/testsupport.h"

namespace
{

// Runs one serializer call against an in-memory stream and returns the bytes it wrote. The
// callback must leave its arrays and objects closed, since nothing is completed for it here.
std::string json_of(const std::function<void(struct json *)> &write)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    struct json json;
    json_init(&json, f);
    write(&json);
    // The stream has to be closed before buf and len are read: open_memstream sets them on a flush
    // or close. Building the string from the length rather than from a C string keeps a NUL byte
    // in the output visible to the parsers.
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}


// jq -e: true when the filter's last output is neither false nor null.
bool jq(const std::string &doc, const std::string &filter, std::string *why = nullptr)
{
    // The document goes in on standard input and the filter is a single argument, so neither needs
    // shell quoting. A document that jq cannot parse also gives a nonzero status, so a false
    // result means either bad syntax or a filter that did not hold; `why` receives both output
    // streams to tell the two apart.
    auto r = testsupport::run({"jq", "-e", filter}, doc);
    if (why)
        *why = r.out + r.err;
    return r.status == 0;
}

// Each document of `text` (one a line) through python3's strict json.
std::string python_lines(const std::string &text)
{
    // Splitting at newlines and dropping the last piece counts terminated lines: "a\nb\n" gives 2,
    // while a tail without its newline would go uncounted, so callers must end the last document.
    // The bytes are decoded as strict UTF-8 first, so a bad byte sequence raises an exception as
    // bad JSON does.
    const char *script = R"(
import json, sys
n = 0
for line in sys.stdin.buffer.read().split(b"\n")[:-1]:
    json.loads(line.decode("utf-8", "strict"))
    n += 1
print(n)
)";
    // A failed run returns text starting with "error: ", which cannot equal the number and newline
    // that callers compare with, and puts Python's message into the failure report.
    auto r = testsupport::run({"/usr/bin/python3", "-c", script}, text);
    return r.status == 0 ? r.out : "error: " + r.err;
}

// The array reference lets the compiler deduce the field size, so a pointer is rejected at compile
// time. Text that is too long is cut to N - 1 characters and still terminated, and the fixed "%s"
// keeps percent signs in the text literal.
template <size_t N> void set_text(char (&field)[N], const char *text)
{
    snprintf(field, N, "%s", text);
}

// Pins the global time_offset so that expected times are constants: a record time of 10 comes out
// as 1700000010. Tests that expect absolute times depend on this fixture.
class CovraJson : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The old offset is kept and put back in TearDown, because the variable is shared by the
        // whole process and later tests may rely on its real value.
        saved_ = time_offset;
        time_offset.tv_sec = 1700000000;
        time_offset.tv_usec = 0;
    }
    void TearDown() override { time_offset = saved_; }
    struct time_val saved_;
};

// One row of the table below: a label for failure messages, a callback that fills a record and
// writes it, and a jq filter that must hold for the resulting document.
struct Case {
    const char *what;
    std::function<void(struct json *)> write;
    const char *filter;
};

// Table of small documents, one for each rule about missing, out-of-range or specially encoded
// values. Where a case compares two records, it writes both into one array so that a single filter
// can look at them together.
TEST_F(CovraJson, SerializerEdgeCases)
{
    REQUIRE_PROGRAM("jq");
    std::vector<Case> cases = {
        {"band -1 and 7 have no name",
         [](struct json *j) {
             // Values just below and well above the named bands must give null, which shows that
             // the name lookup is bounded on both sides and that a negative index is not used.
             struct covraFlow f = covra_mib_default_flow;
             f.covraFrequencyBand = -1;
             json_array_begin(j);
             covra_json_flow(j, &f);
             f.covraFrequencyBand = 7;
             covra_json_flow(j, &f);
             json_end(j);
         },
         "map(.covraFrequencyBand) == [null, null]"},
        {"control key: none, then 12 bits",
         [](struct json *j) {
             // The key length counts bits. Zero bits means no key and gives null; 12 bits are
             // three hex digits, so the bytes ab cd are written as "abc" and the last half byte is
             // dropped. The all-zero identity is still written in full, as 64 characters.
             struct covraControl c = {};
             json_array_begin(j);
             covra_json_control(j, &c);
             c.covraControlKeyLength = 12;
             c.covraControlKey[0] = 0xab;
             c.covraControlKey[1] = 0xcd;
             covra_json_control(j, &c);
             json_end(j);
         },
         "map(.covraControlKey) == [null, \"abc\"] and (.[0].covraControlIdentity | length) == 64"},
        {"tune frequencies capped at 32",
         [](struct json *j) {
             struct covraRadio r = covra_mib_default_radio;
             // The array is filled to its end and the count is then set to 40, above the 32
             // expected in the output. The writer must clamp the count, or it would read beyond
             // the array. In the filter the pipe binds loosest, so both the length and the first
             // element are tested on the array.
             for (unsigned i = 0; i < COVRA_TUNE_FREQUENCIES_MAX; i++)
                 r.covraTuneFrequencies[i] = (uint16_t)(5180 + 20 * i);
             r.covraTuneFrequencyCount = 40;
             covra_json_radio(j, &r);
         },
         ".covraTuneFrequencies | length == 32 and .[0] == 5180"},
        {"radio markers: no power limit, no preferred band",
         [](struct json *j) {
             // The power level is stored in hundredths, so 2000 is written as 20. The limit and
             // the preferred band keep their default markers, which must become null rather than a
             // number or a band name.
             struct covraRadio r = covra_mib_default_radio;
             r.covraTxPowerLevel = 2000;
             covra_json_radio(j, &r);
         },
         ".covraTxPowerLimit == null and .covraTxPowerLevel == 20 and .covraPreferredBand == null"
         " and .covraEnabledPhySet == [\"dsss\",\"ofdm\",\"hr\",\"erp\",\"ht\",\"vht\"]"},
        {"broadcast-mode bits 3 have no name",
         [](struct json *j) {
             // The second call takes the result of the first, so both fields end up in one word.
             // The same value 3 has a name for multicast but none for broadcast, so the two fields
             // cannot share one name table.
             struct covraService s = {};
             s.covraForwardingModes = covra_fwd_set(0, COVRA_FWD_BROADCAST_SHIFT, 3);
             s.covraForwardingModes = covra_fwd_set(s.covraForwardingModes,
                                                    COVRA_FWD_MULTICAST_SHIFT, 3);
             covra_json_service(j, &s);
         },
         ".covraBroadcastMode == null and .covraMulticastMode == \"control\""},
        {"only the average rate set",
         [](struct json *j) {
             // Rates are judged one by one: the minimum and maximum are null while the average
             // beside them is still written. Signal levels, in the next case, follow a different
             // rule.
             struct covraFlow f = covra_mib_default_flow;
             f.covraRecvRate.covraAvgRate = 54000000;
             covra_json_flow(j, &f);
         },
         ".covraRecvRate == {\"covraMinRate\":null,\"covraMaxRate\":null,\"covraAvgRate\":54000000}"},
        {"a signal triple with a 0 is unset",
         [](struct json *j) {
             // The members are minimum, maximum and average. One zero makes the whole triple
             // unset, so -80 and -70 are dropped as well because the maximum is 0.
             struct covraFlow f = covra_mib_default_flow;
             f.covraRecvSignal = {-80, 0, -70};
             covra_json_flow(j, &f);
         },
         ".covraRecvSignal == {\"covraMinSignal\":null,\"covraMaxSignal\":null,\"covraAvgSignal\":null}"},
        {"a signal triple without 0 is numbers",
         [](struct json *j) {
             struct covraFlow f = covra_mib_default_flow;
             f.covraRecvSignal = {-80, -40, -70};
             covra_json_flow(j, &f);
         },
         ".covraRecvSignal.covraMinSignal == -80 and .covraRecvSignal.covraAvgSignal == -70"},
        {"an interface that has gone",
         [](struct json *j) {
             struct covraPort p = {};
             p.covraPortIfIndex = 999999;
             covra_json_port(j, &p);
         },
         ".covraPortIfName == null and .covraPortInet == null and .covraPortInet6 == null"},
        {"loopback by name, addresses as text",
         [](struct json *j) {
             struct covraPort p = {};
             // Linux gives the loopback interface index 1 in a network namespace, so the name "lo"
             // can be expected without creating an interface.
             p.covraPortIfIndex = 1;
             inet_pton(AF_INET, "192.0.2.1", &p.covraPortInet);
             inet_pton(AF_INET6, "2001:db8::1", &p.covraPortInet6);
             covra_json_port(j, &p);
         },
         ".covraPortIfName == \"lo\" and .covraPortInet == \"192.0.2.1\" and "
         ".covraPortInet6 == \"2001:db8::1\" and .covraPortConfig == null"},
        {"a client heard on 2.4 and 5 GHz",
         [](struct json *j) {
             // The 5 GHz entry is filled first but 2.4 GHz must come out first, so the order
             // follows the band tables and not the order of assignment. The result is one flat
             // array of name, level and time for the bands heard. The discovery time is 0 here and
             // is written as the offset itself, 1700000000, not as null.
             struct covraClientSurvey s = {};
             s.covraBandSignalLevel[COVRA_BAND_5GHZ] = -60;
             s.covraBandActivityTime[COVRA_BAND_5GHZ] = 20;
             s.covraBandSignalLevel[COVRA_BAND_2GHZ] = -50;
             s.covraBandActivityTime[COVRA_BAND_2GHZ] = 10;
             covra_json_client_survey(j, &s);
         },
         ".covraFrequencyBands == [\"2.4 GHz\", -50, 1700000010, \"5 GHz\", -60, 1700000020] and "
         ".covraClientDiscoverTime == 1700000000"},
        {"empty user name is null, empty model name is empty",
         [](struct json *j) {
             // Two empty strings with different results: an empty user name means there is none
             // and becomes null, while an empty model name stays an empty string. A shared string
             // helper must keep this difference.
             struct covraFlow f = covra_mib_default_flow;
             struct covraDevice d = covra_mib_default_device;
             json_array_begin(j);
             covra_json_flow(j, &f);
             covra_json_device(j, &d);
             json_end(j);
         },
         ".[0].covraAutzUserName == null and .[1].covraModelName == \"\" and "
         ".[1].covraFirmwareUrl == null and .[1].covraNATKeepalive == null"},
        {"visibility 0: null for a service, none for a flow and a binding",
         [](struct json *j) {
             // Zero has a name in the flow and binding records but not in a service, so the three
             // records cannot use one common rule for it.
             struct covraService s = {};
             struct covraFlow f = covra_mib_default_flow;
             struct covraBinding b = {};
             json_array_begin(j);
             covra_json_service(j, &s);
             covra_json_flow(j, &f);
             covra_json_binding(j, &b);
             json_end(j);
         },
         "map(.covraVisibility) == [null, \"none\", \"none\"]"},
        {"process id -1 is signed",
         [](struct json *j) {
             // Minus one must keep its sign; printed as unsigned it would be a large positive
             // number. Zero is the value for no process and gives null.
             struct covraFlow f = covra_mib_default_flow;
             f.covraVtrProcessId = -1;
             json_array_begin(j);
             covra_json_flow(j, &f);
             f.covraVtrProcessId = 0;
             covra_json_flow(j, &f);
             json_end(j);
         },
         "map(.covraVtrProcessId) == [-1, null]"},
        {"times beyond 2106 do not wrap; 0 = never is null",
         [](struct json *j) {
             struct covraFlow f = covra_mib_default_flow;
             // 3100000000 plus the offset 1700000000 is 4800000000, which is more than 32 bits
             // hold; a 32-bit sum would wrap to 505032704. The addition therefore has to be done
             // in 64 bits. The connect time is left unset and must be null, not the bare offset.
             f.covraInstallTime = 3100000000u;
             covra_json_flow(j, &f);
         },
         ".covraInstallTime == 4800000000 and .covraConnectTime == null"},
        {"flow suites and tunnel",
         [](struct json *j) {
             struct covraFlow f = covra_mib_default_flow;
             f.covraAuthMethod = DOT11_AKM_FT_PSK;
             f.covraCipherSuite = DOT11_CIPHER_WPA_CCMP;
             f.covraTunnelProto = COVRA_PROTOCOL_VXLAN;
             // The field is an IPv6 socket address that can also hold an IPv4 one, told apart by
             // the family. The port lies at the same place in both layouts, but the IPv4 address
             // does not lie where the IPv6 one does, hence the cast below. The port is in network
             // order. The remote end has neither family nor port and gives "unknown" and null.
             f.covraLocalPort.sin6_family = AF_INET;
             f.covraLocalPort.sin6_port = htons(6727);
             inet_pton(AF_INET, "192.0.2.7",
                       &reinterpret_cast<struct sockaddr_in *>(&f.covraLocalPort)->sin_addr);
             // Setting the first byte shows that the identifier is written from its first half and
             // in byte order: twelve hex digits starting with 12, a dash and twelve more for the
             // other half.
             f.covraVtrFlowId.first[0] = 0x12;
             covra_json_flow(j, &f);
         },
         ".covraAuthMethod == \"psk-ft\" and .covraCipherSuite == \"ccmp\" and "
         ".covraTunnelProto == \"vxlan\" and .covraOffloadEnable == true and "
         ".covraLocalPort == {\"covraAddressType\":\"ipv4\",\"covraAddress\":\"192.0.2.7\","
         "\"covraPortNumber\":6727} and .covraRemotePort.covraAddressType == \"unknown\" and "
         ".covraRemotePort.covraPortNumber == null and "
         "(.covraVtrFlowId | test(\"^12[0-9a-f]{10}-[0-9a-f]{12}$\"))"},
        {"an SSID is written by its length, invalid UTF-8 losslessly",
         [](struct json *j) {
             // Six bytes are stored but the length is 5, so the final z must not appear, and the
             // zero byte in the middle must not end the text. The byte ff is not valid UTF-8 and
             // becomes the character U+00FF, while c3 a9 is a valid pair and stays one character,
             // U+00E9.
             struct covraRadioBSS v = {};
             const uint8_t ssid[] = {0xff, 0x00, 'a', 0xc3, 0xa9, 'z'};
             memcpy(v.covraRadioSSID.covraSSIDValue, ssid, sizeof(ssid));
             v.covraRadioSSID.covraSSIDLength = 5;
             covra_json_radio_bss(j, &v);
         },
         ".covraRadioSSID == \"\\u00ff\\u0000a\\u00e9\" and .covraVtrNodeId == null"},
        {"binding selectors, policy and BSS indices",
         [](struct json *j) {
             struct covraBinding b = {};
             // The index type selects which selector is written: the SSID table must come out with
             // its type and its SSID and no other key. The trigger table uses another type so that
             // both paths are covered.
             b.covraIndexTable.covraIndexType = COVRA_INDEX_SSID;
             memcpy(b.covraIndexTable.covraSSIDIndex.covraSSIDValue, "net", 3);
             b.covraIndexTable.covraSSIDIndex.covraSSIDLength = 3;
             b.covraTriggerTable.covraIndexType = COVRA_INDEX_MAC;
             b.covraTriggerTable.vevirAREIndex.vevirAREMask[0] = 0xff;
             b.covraClientPolicy.covraMinSignalLevel = -75;
             // The shift binds tighter than the bitwise or, so this is 3 in the low part and 7
             // above it, a value that must be written as null.
             b.covraClientPolicy.covraBandSteering = 3 | 7 << COVRA_BANDS_SHIFT;
             b.covraClientPolicy.covraBandPriorities[0] = COVRA_BAND_5GHZ;
             // An entry with no band name becomes null but keeps its place, so the array still has
             // six elements and a reader can take the position as the priority.
             b.covraClientPolicy.covraBandPriorities[1] = 9;
             // The mask is written as a list of bit numbers: 5 has bits 0 and 2 set and gives [0,
             // 2]. The two times are both 0, yet activation is null and creation is the offset,
             // because a binding may not have been activated but has been created.
             b.covraBSSIndexMask = 0x5;
             covra_json_binding(j, &b);
         },
         ".covraIndexTable == {\"covraIndexType\":\"ssid\",\"covraSSIDIndex\":\"net\"} and "
         ".covraTriggerTable.vevirAREIndex.vevirAREMask == \"ff:00:00:00:00:00\" and "
         ".covraClientPolicy.covraMinSignalLevel == -75 and "
         ".covraClientPolicy.covraBandSteering == null and "
         "(.covraClientPolicy.covraBandPriorities | length) == 6 and "
         ".covraClientPolicy.covraBandPriorities[0:2] == [\"5 GHz\", null] and "
         ".covraBSSIndices == [0, 2] and .covraBindingActivateTime == null and "
         ".covraBindingCreateTime == 1700000000"},
        {"logger",
         [](struct json *j) {
             // A level of -1 has no value to show and gives null. Option bits are written as names
             // in an array, and the bit 0x80, which has no name, still leaves a null entry so that
             // a reader sees that something was set. The two module bits must give two entries.
             struct log_config l = {-1, LOG_OPT_PID | LOG_OPT_LINE | 0x80, {},
                                    LOG_MOD_COVRAD | 1u << 2};
             covra_json_logger(j, &l);
         },
         "keys_unsorted == [\"covraLoggerLevel\",\"covraLoggerOptions\",\"covraLoggerModules\","
         "\"covraLoggerTarget\"] and .covraLoggerLevel == null and "
         ".covraLoggerOptions == [\"pid\",\"line\",null] and (.covraLoggerModules | length) == 2 "
         "and .covraLoggerTarget == null"},
    };
    // The plain "." filter comes first, so a syntax error is reported apart from a wrong value.
    // The checks are not fatal, so one bad case does not hide those after it.
    for (const auto &c : cases) {
        std::string doc = json_of(c.write);
        std::string why;
        EXPECT_TRUE(jq(doc, ".", &why)) << c.what << ": " << doc << "\n" << why;
        EXPECT_TRUE(jq(doc, c.filter, &why)) << c.what << ": " << doc << "\n" << why;
    }
}

// The device record carries the login key to a privileged caller; no
// display or event shows it.
TEST_F(CovraJson, LoginKeyIsNeverPrinted)
{
    REQUIRE_PROGRAM("jq");
    struct covraDevice d = covra_mib_default_device;
    set_text(d.covraLoginKey, "S3cretLoginKey-4f2a9c");
    // Both output paths are captured, the display and the event, since they use separate function
    // tables and either could write the record in its own way.
    std::string shown = testsupport::stdout_of([&] { covra_json_printers.show_device(&d); });
    std::string event = testsupport::stdout_of([&] { covra_json_events.new_device(nullptr, &d); });
    for (const std::string &out : {shown, event}) {
        EXPECT_EQ(out.find("S3cretLoginKey"), std::string::npos) << out;
        // The shorter prefix also catches a key that was cut off in the output, which the longer
        // search above would miss.
        EXPECT_EQ(out.find("S3cret"), std::string::npos) << out;
    }
    // The key is shown as a boolean. It is true while the string is not empty.
    EXPECT_TRUE(jq(shown, ".covraDevice.covraLoginKey == true")) << shown;
    // Clearing the first byte makes the string empty while the remaining bytes stay in the record,
    // so the flag must follow the string's start and not the contents of the whole array.
    d.covraLoginKey[0] = '\0';
    shown = testsupport::stdout_of([&] { covra_json_printers.show_device(&d); });
    EXPECT_TRUE(jq(shown, ".covraDevice.covraLoginKey == false")) << shown;
}

// Every display slot writes one document on one line (the executor ends
// it), every event slot one flushed line; python3 parses each strictly.
TEST_F(CovraJson, EverySlotWritesOneParsableLine)
{
    REQUIRE_PYTHON("json");
    REQUIRE_PROGRAM("jq");
    const struct covra_printers &p = covra_json_printers;
    // Most records here are zeroed or hold defaults, so this test covers the unset form of each
    // field in them. The lambdas below capture the records by reference, which works because they
    // live in the same scope as the table.
    struct log_config log = {2, LOG_OPT_TIME, {2, 0, 0, 0, 0, 1}, LOG_MODULE_MASK};
    struct covraControl control = {};
    struct covraPort port = {};
    struct covraDevice device = covra_mib_default_device;
    struct covraRadio radio = covra_mib_default_radio;
    struct covraService service = {};
    struct covraBinding binding = {};
    struct covraRadioBSS vif = {};
    struct covraServiceBSS vap = {};
    struct covraFlow flow = covra_mib_default_flow;
    struct covraClientSurvey survey = {};
    struct mempool_info pool = {};
    set_text(pool.memName, "packets");
    struct mempool_site site = {};
    struct dot11_phy_mib phy = {};
    struct dot11_lmac_mib lmac = {};
    struct dot11_auth_config auth = {};
    struct dot11_lsta_mib lsta = {};
    struct dot11_hsta_mib hsta = {};
    struct dot11_rsna_mib rsna = {};
    // Pairs a name for failure messages with a call of that slot. show_flow appears twice, once
    // with its MIB records and once with null pointers, because a flow without interfaces has none
    // to give.
    std::vector<std::pair<std::string, std::function<void()>>> slots = {
        {"list_modules", [&] { p.list_modules(); }},
        {"show_log", [&] { p.show_log(&log); }},
        {"list_controls", [&] { p.list_controls(&control, 1); }},
        {"show_control", [&] { p.show_control(&control); }},
        {"show_port", [&] { p.show_port(&port); }},
        {"show_device", [&] { p.show_device(&device); }},
        {"list_radios", [&] { p.list_radios(&radio, 1); }},
        {"show_radio", [&] { p.show_radio(&radio, &phy, &lmac); }},
        {"list_services", [&] { p.list_services(&service, 1); }},
        {"show_service", [&] { p.show_service(&service, &auth); }},
        {"list_bindings", [&] { p.list_bindings(&binding, 1); }},
        {"list_vifs", [&] { p.list_vifs(&vif, 1); }},
        {"show_vif", [&] { p.show_vif(&vif, &phy, &lmac); }},
        {"list_vaps", [&] { p.list_vaps(&vap, 1); }},
        {"show_vap", [&] { p.show_vap(&vap, &auth, &dot11_default_hmac_mib); }},
        {"list_flows", [&] { p.list_flows(&flow, 1); }},
        {"show_flow",
         [&] { p.show_flow(&flow, &phy, &lmac, &dot11_default_hmac_mib, &auth, &lsta, &hsta, &rsna); }},
        {"show_flow without interfaces",
         [&] { p.show_flow(&flow, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); }},
        {"list_surveys", [&] { p.list_surveys(&survey, 1); }},
        {"show_survey", [&] { p.show_survey(&survey); }},
        {"list_memory", [&] { p.list_memory(&pool, 1); }},
        {"show_memory", [&] { p.show_memory(&pool); }},
        {"list_allocations", [&] { p.list_allocations(&pool, &site, 1); }},
    };
    // Stops the build when a slot is added to or removed from the printer table, as a reminder to
    // update the list above. The list has 23 entries for 22 slots because show_flow is called
    // twice.
    static_assert(sizeof(struct covra_printers) == 22 * sizeof(void (*)()));
    std::string all;
    for (const auto &[name, print] : slots) {
        std::string out = testsupport::stdout_of(print);
        // The display must not end its own line. The newline is added below when the outputs are
        // joined, and python_lines needs it to count the last document.
        EXPECT_EQ(out.find('\n'), std::string::npos) << name << ": " << out;
        all += out + "\n";
    }
    // Comparing with the size of the list, rather than accepting a clean exit, also proves that no
    // slot wrote nothing or wrote two lines.
    EXPECT_EQ(python_lines(all), std::to_string(slots.size()) + "\n");

    // The Part's own cases.
    EXPECT_EQ(testsupport::stdout_of([&] { p.list_controls(nullptr, 0); }), "[]");
    std::string out = testsupport::stdout_of([&] { p.list_modules(); });
    EXPECT_TRUE(jq(out, "(.covraModules | length) == 18 and .covraModules[1] != null")) << out;
    out = testsupport::stdout_of([&] { p.show_port(&port); });
    EXPECT_TRUE(jq(out, "keys == [\"covraPort\"]")) << out;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The logger display has its level as the first key of the outer object, unlike the port
    // display above, which wraps its record in a key.
    out = testsupport::stdout_of([&] { p.show_log(&log); });
    EXPECT_EQ(out.rfind("{\"covraLoggerLevel\":2,", 0), 0u) << out;
    // The order is checked, not just the presence: the radio record comes first and the MIB tables
    // follow it in the same object.
    out = testsupport::stdout_of([&] { p.show_radio(&radio, &phy, &lmac); });
    EXPECT_TRUE(jq(out, "keys_unsorted[0:3] == [\"covraRadio\",\"dot11StationConfig\",\"dot11Operation\"]"))
        << out;
    // The vector zeroes its elements, so these are clients heard on no band. Each must have an
    // empty band array, not null and not a list of bands with zero levels.
    std::vector<struct covraClientSurvey> twenty(20);
    out = testsupport::stdout_of([&] { p.list_surveys(twenty.data(), twenty.size()); });
    EXPECT_TRUE(jq(out, "length == 20 and all(.[]; .covraFrequencyBands == [])")) << out;

    // Events: each a line, start or stop by slot.
    const struct covrac_ops &e = covra_json_events;
    // Each row serves two slots: the flag picks the new or the delete function for the same
    // record, so both must differ in nothing but "start" and "stop".
    std::vector<std::pair<const char *, std::function<void(bool)>>> events = {
        {"covraPort", [&](bool n) { (n ? e.new_port : e.delete_port)(nullptr, &port); }},
        {"covraControl", [&](bool n) { (n ? e.new_control : e.delete_control)(nullptr, &control); }},
        {"covraDevice", [&](bool n) { (n ? e.new_device : e.delete_device)(nullptr, &device); }},
        {"covraRadio", [&](bool n) { (n ? e.new_radio : e.delete_radio)(nullptr, &radio); }},
        {"covraService", [&](bool n) { (n ? e.new_service : e.delete_service)(nullptr, &service); }},
        {"covraRadioBSS", [&](bool n) { (n ? e.new_vif : e.delete_vif)(nullptr, &vif); }},
        {"covraServiceBSS", [&](bool n) { (n ? e.new_vap : e.delete_vap)(nullptr, &vap); }},
        {"covraFlow", [&](bool n) { (n ? e.new_flow : e.delete_flow)(nullptr, &flow); }},
    };
    all.clear();
    for (const auto &[key, send] : events) {
        for (bool is_new : {true, false}) {
            out = testsupport::stdout_of([&] { send(is_new); });
            // This check has to be fatal and come first. For empty output size() - 1 wraps to the
            // largest size_t, which is also what find returns when it finds nothing, so the
            // newline check below would pass.
            ASSERT_FALSE(out.empty()) << key;
            // The first newline must be the last byte, which means exactly one line, ended by the
            // event printer itself. That is why nothing is appended when the lines are joined.
            EXPECT_EQ(out.find('\n'), out.size() - 1) << key << ": " << out;
            std::string want = std::string("keys_unsorted == [\"covraEvent\",\"") + key +
                               "\"] and .covraEvent == \"" + (is_new ? "start" : "stop") + "\"";
            EXPECT_TRUE(jq(out, want)) << out;
            all += out;
        }
    }
    // Eight record types with a start and a stop event each make 16 lines.
    EXPECT_EQ(python_lines(all), "16\n");
}

// ---- 802.11 MIB tables ----

std::string tables_of(const struct dot11_mib_tables &t, uint32_t set)
{
    // The table writer emits members, not a complete value, so an object has to be opened around
    // it. The set is a bit mask of the tables to write, which lets a test force tables that the
    // records alone would not select.
    return json_of([&](struct json *j) {
        json_object_begin(j);
        dot11_mib_json_tables(j, &t, set);
        json_end(j);
    });
}

std::string mib_of(const struct dot11_phy_mib *phy, const struct dot11_lmac_mib *lmac,
                   const struct dot11_hmac_mib *hmac, const struct dot11_auth_config *auth,
                   const struct dot11_lsta_mib *lsta, const struct dot11_hsta_mib *hsta,
                   const struct dot11_rsna_mib *rsna)
{
    // Takes the way the displays take, from the raw records through selection to output, whereas
    // tables_of starts from tables that are already filled. Null stands for a record the caller
    // does not have.
    return json_of([&](struct json *j) {
        json_object_begin(j);
        dot11_mib_json(j, phy, lmac, hmac, auth, lsta, hsta, rsna);
        json_end(j);
    });
}

// With no record at all, three tables are still written, so a reader can rely on them being
// present.
TEST_F(CovraJson, MibWithoutRecords)
{
    REQUIRE_PROGRAM("jq");
    std::string out = mib_of(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_TRUE(jq(out, "keys_unsorted == [\"dot11StationConfig\",\"dot11Operation\","
                        "\"dot11AuthenticationAlgorithms\"]"))
        << out;
    EXPECT_EQ(out.find('\n'), std::string::npos);
    // No space may appear at all, which holds here because no string value in these tables
    // contains one. It shows the output is compact, without padding after colons or commas.
    EXPECT_EQ(out.find(' '), std::string::npos) << out;
}

// Which tables are written, and in which order, for each option bit.
TEST_F(CovraJson, MibTableSelection)
{
    REQUIRE_PROGRAM("jq");
    // The callback sets option bits in the station table; records says which source records exist.
    // Both feed the selection, because some tables depend on an option and others on where the
    // values come from.
    struct Row {
        const char *what;
        std::function<void(struct dot11StationConfig *)> set;
        unsigned records;
        uint8_t phy_type;
        const char *keys; // after the two tables always written
    };
    // The keys are listed in output order. The same kind of option can select different tables by
    // record: with the BSS record QoS gives the EDCA tables, with the station record WMM gives the
    // APSD table. The counters appear with either of these two records, but not with the PHY or
    // the authentication record.
    const std::vector<Row> rows = {
        {"none", [](auto *) {}, 0, 0, "dot11AuthenticationAlgorithms"},
        {"station record", [](auto *) {}, DOT11_MIB_REC_LSTA, 0,
         "dot11BSSId,dot11AuthenticationAlgorithms,dot11Counters"},
        {"multi-domain", [](auto *s) { s->dot11MultidomaincapabilityImplemented = 1; }, 0, 0,
         "dot11MultiDomainCapability,dot11AuthenticationAlgorithms"},
        {"HT", [](auto *s) { s->dot11HighThroughputOptionImplemented = 1; }, 0, 0,
         "dot11HTStationConfig,dot11PhyHT,dot11AuthenticationAlgorithms"},
        {"VHT", [](auto *s) { s->dot11VHTOptionImplemented = 1; }, 0, 0,
         "dot11VHTStationConfig,dot11VHTTransmitBeamformingConfig,dot11PhyVHT,"
         "dot11AuthenticationAlgorithms"},
        {"HE", [](auto *s) { s->dot11HEOptionImplemented = 1; }, 0, 0,
         "dot11HEStationConfig,dot11HETransmitBeamformingConfig,dot11PhyHE,"
         "dot11PPEThresholdsMappingsTable,dot11AuthenticationAlgorithms"},
        {"PHY type", [](auto *) {}, DOT11_MIB_REC_PHY, 7,
         "dot11PhyOperation,dot11AuthenticationAlgorithms"},
        {"HR, OFDM, ERP",
         [](auto *s) {
             s->dot11HROptionImplemented = 1;
             s->dot11OFDMOptionImplemented = 1;
             s->dot11ERPOptionImplemented = 1;
         },
         0, 0, "dot11PhyHRDSSS,dot11PhyOFDM,dot11PhyERP,dot11AuthenticationAlgorithms"},
        {"QoS at a BSS", [](auto *s) { s->dot11QosOptionImplemented = 1; }, DOT11_MIB_REC_LMAC, 0,
         "dot11APEDCA,dot11EDCA,dot11AuthenticationAlgorithms,dot11Counters"},
        {"WMM at a station", [](auto *s) { s->dot11WMMOptionImplemented = 1; }, DOT11_MIB_REC_LSTA,
         0, "dot11BSSId,dot11APSD,dot11AuthenticationAlgorithms,dot11Counters"},
        {"spectrum management and radio measurement",
         [](auto *s) {
             s->dot11SpectrumManagementImplemented = 1;
             s->dot11RadioMeasurementImplemented = 1;
         },
         0, 0, "dot11SpectrumManagement,dot11RadioMeasurement,dot11AuthenticationAlgorithms"},
        {"RSNA and FT",
         [](auto *s) {
             s->dot11RSNAOptionImplemented = 1;
             s->dot11FastBSSTransitionImplemented = 1;
         },
         DOT11_MIB_REC_AUTH, 0,
         "dot11AuthenticationAlgorithms,dot11Privacy,dot11RSNAConfig,"
         "dot11RSNAConfigPairwiseCiphers,dot11RSNAConfigAuthenticationSuites,"
         "dot11FastBSSTransitionConfig,dot11RSNAStats"},
    };
    // Each row starts from zeroed tables, so an option set by one row cannot leak into the next.
    for (const auto &row : rows) {
        struct dot11_mib_tables t = {};
        t.records = row.records;
        row.set(&t.stationConfig);
        t.phyOperation.dot11PHYType = row.phy_type & 15;
        // Selection and output are separate steps, and the same tables go into both. Joining the
        // keys and comparing the whole string makes the test fail on an extra table, a missing one
        // or a changed order.
        uint32_t set = dot11_mib_applicable(&t.stationConfig, &t.phyOperation, t.records);
        std::string out = tables_of(t, set);
        std::string keys = "dot11StationConfig,dot11Operation," + std::string(row.keys);
        std::string why;
        EXPECT_TRUE(jq(out, "keys_unsorted | join(\",\") == \"" + keys + "\"", &why))
            << row.what << ": " << out << "\n" << why;
    }
}

TEST_F(CovraJson, MibValueEdgeCases)
{
    REQUIRE_PROGRAM("jq");
    // One bit for each table, whatever the options say, so values can be checked without setting
    // the options that would select them. The shift needs the table count to stay below 32.
    uint32_t all = (1u << DOT11_MIB_TABLE_COUNT) - 1;
    struct dot11_mib_tables t = {};
    // The count says 13 but the output must stop at 12, the values 130 to 141 filled in below.
    t.stationConfig.rateCount = 13;
    for (int i = 0; i < 12; i++)
        t.stationConfig.dot11OperationalRateSet[i] = (uint8_t)(130 + i);
    // The literal is split because a hex escape takes as many hex digits as follow, and a and b
    // are hex digits; joined, it would be one escape that is out of range.
    memcpy(t.stationConfig.dot11DesiredSSID, "\xff" "ab", 3);
    t.stationConfig.ssidLength = 3;
    t.stationConfig.dot11BSSType = 1;
    // A row is first channel, number of channels and power, while the output puts the number
    // first. The list ends at the first row with 0 channels, so the fourth row is not written.
    // Power here is not scaled: 2000 stays 2000 and -100 stays negative.
    t.multiDomain[0] = {1, 13, 2000};
    t.multiDomain[1] = {36, 4, -100};
    t.multiDomain[3] = {100, 11, 0}; // after a row of 0 channels
    t.phyOperation.dot11PHYType = 5;
    // Unlike the multi-domain power, this level is divided by 100, so 2000 becomes 20.
    t.operation.dot11CurrentTransmitPowerLevel = 2000;
    t.operation.dot11OBSSScanActivityThreshold = 255;
    // A constellation of 0 makes the stream count beside it meaningless, so that count is null
    // even though 1 is stored. With constellation 2, "qpsk", the stored 1 is written as 2 streams.
    t.phyHE.ext11HEDCMMaxConstellationTx = 0;
    t.phyHE.ext11HEDCMMaxNSSTx = 1;
    t.phyHE.ext11HEDCMMaxConstellationRx = 2;
    t.phyHE.ext11HEDCMMaxNSSRx = 1;
    t.phyHE.ext11HEDCMMaxRUSupported = 3;
    // Written as a list of set bits: 5 gives [0, 2]. The punctured preamble field is left at 0 and
    // gives an empty list.
    t.phyHE.dot11HECurrentChannelWidthSet = 5;
    // A highest rate of 0 means none is stated and becomes null, while 5 is written as it is.
    t.vhtStationConfig.dot11VHTRxHighestDataRateSupported = 0;
    t.vhtStationConfig.dot11VHTTxHighestDataRateSupported = 5;
    // The factor is an exponent: 7 is written as 2 to the power 13 + 7, less 1, which is 1048575.
    // The MPDU length code 2 is likewise written as its size in bytes, 11454.
    t.vhtStationConfig.dot11VHTMaxRxAMPDUFactor = 7;
    t.vhtStationConfig.dot11MaxMPDULength = 2;
    t.ppeCount = 1;
    t.ppe[0].dot11PPEThresholdsMappingNSS = 1;
    // The codes 6 and 7 lie side by side but differ: 6 has no name and gives null, 7 is the named
    // value "none".
    t.ppe[0].dot11PPEThresholdsMappingPPET8 = 6;
    t.ppe[0].dot11PPEThresholdsMappingPPET16 = 7;
    t.rsnaConfig.dot11RSNAConfigGroupCipher = DOT11_CIPHER_CCMP;
    t.rsnaConfig.dot11RSNAConfigGroupRekeyMethod = 2;
    // The count decides how many rows are written. The authentication suites have none, and their
    // table must still appear as an empty array.
    t.pairwiseCount = 1;
    t.pairwise[0].dot11RSNAConfigPairwiseCipherActivated = 1;
    t.pairwise[0].dot11RSNAConfigPairwiseCipherImplemented = DOT11_CIPHER_TKIP;
    // The two stamps check both ends of the time rule: 0 is null, and 3100000000 plus the offset
    // passes the 32-bit limit.
    t.counters.dot11ReceiveTimeStamp = 0;
    t.counters.dot11TransmitTimeStamp = 3100000000u;
    t.counters.dot11ReceiveSignalLevel = -61;
    t.spectrumManagement.dot11PowerCapabilityMinImplemented = -5;
    std::string out = tables_of(t, all);
    // These filters run on one document. The last one walks through the nested objects and
    // collects key names containing PSK, so it would find such a key in whichever table it was
    // added to.
    const char *const checks[] = {
        ".dot11StationConfig.dot11OperationalRateSet | length == 12 and .[0] == 130",
        ".dot11StationConfig.dot11DesiredSSID == \"\\u00ffab\" and .dot11StationConfig.dot11BSSType == \"infra\"",
        ".dot11MultiDomainCapability == [{\"dot11NumberOfChannels\":13,\"dot11FirstChannelNumber\":1,"
        "\"dot11MaximumTransmitPowerLevel\":2000},{\"dot11NumberOfChannels\":4,"
        "\"dot11FirstChannelNumber\":36,\"dot11MaximumTransmitPowerLevel\":-100}]",
        ".dot11PhyOperation.dot11PHYType == null",
        ".dot11Operation.dot11CurrentTransmitPowerLevel == 20",
        // Hundredths of a percent, as the attribute has them.
        ".dot11Operation.dot11OBSSScanActivityThreshold == 255",
        ".dot11PhyHE.ext11HEDCMMaxNSSTx == null and .dot11PhyHE.ext11HEDCMMaxConstellationRx == \"qpsk\" "
        "and .dot11PhyHE.ext11HEDCMMaxNSSRx == 2 and .dot11PhyHE.ext11HEDCMMaxRUSupported == \"2x996-tone\"",
        ".dot11PhyHE.dot11HECurrentChannelWidthSet == [0, 2] and .dot11PhyHE.dot11HEPuncturedPreambleRxImplemented == []",
        ".dot11VHTStationConfig.dot11VHTRxHighestDataRateSupported == null and "
        ".dot11VHTStationConfig.dot11VHTTxHighestDataRateSupported == 5 and "
        ".dot11VHTStationConfig.dot11VHTMaxRxAMPDUFactor == 1048575 and "
        ".dot11VHTStationConfig.dot11MaxMPDULength == 11454",
        ".dot11PPEThresholdsMappingsTable == [{\"dot11PPEThresholdsMappingNSS\":1,"
        "\"dot11PPEThresholdsMappingRUIndex\":\"242-tone\",\"dot11PPEThresholdsMappingPPET8\":null,"
        "\"dot11PPEThresholdsMappingPPET16\":\"none\"}]",
        ".dot11RSNAConfig.dot11RSNAConfigGroupCipher == \"00-0f-ac:4\" and "
        ".dot11RSNAConfig.dot11RSNAConfigGroupRekeyMethod == \"timeBased\" and "
        "(.dot11RSNAConfig.dot11RSNAPMKIDUsed | length) == 32",
        ".dot11RSNAConfigPairwiseCiphers == [{\"dot11RSNAConfigPairwiseCipherActivated\":true,"
        "\"dot11RSNAConfigPairwiseCipherImplemented\":\"00-0f-ac:2\"}]",
        ".dot11RSNAConfigAuthenticationSuites == []",
        ".dot11APEDCA | length == 4", ".dot11EDCA | length == 4",
        // A stamp of 0 never happened; later ones are 64-bit UNIX seconds.
        ".dot11Counters.dot11ReceiveTimeStamp == null and .dot11Counters.dot11TransmitTimeStamp == 4800000000 "
        "and .dot11Counters.dot11ReceiveSignalLevel == -61",
        ".dot11SpectrumManagement.dot11PowerCapabilityMinImplemented == -5",
        ".dot11HTStationConfig.dot11HTOperationalMCSSet | length == 152",
        "[.. | objects | keys[] | select(test(\"PSK\"))] == []",
    };
    for (const char *c : checks) {
        std::string why;
        EXPECT_TRUE(jq(out, c, &why)) << c << "\n" << out << "\n" << why;
    }
    // The text itself is compared because jq treats 20 and 2.000000e+01 as the same number. This
    // pins the form in which scaled powers are written.
    EXPECT_NE(out.find("\"dot11CurrentTransmitPowerLevel\":2.000000e+01"), std::string::npos);
    // A stored -1 must give -0.01; dividing as integers would turn it into 0. The rate count of 0
    // must leave an empty array, not drop the key.
    t.operation.dot11CurrentTransmitPowerLevel = -1;
    t.stationConfig.rateCount = 0;
    out = tables_of(t, all);
    EXPECT_NE(out.find("\"dot11CurrentTransmitPowerLevel\":-1.000000e-02"), std::string::npos) << out;
    EXPECT_NE(out.find("\"dot11OperationalRateSet\":[]"), std::string::npos) << out;
}

// A service, VAP or flow display with a known pre-shared key: its hex
// appears nowhere, whatever the tables written.
TEST_F(CovraJson, PreSharedKeyIsNeverPrinted)
{
    struct dot11_auth_config auth = {};
    // The pattern gives varied bytes, starting a5 a2 ab b0. A key of zeros would be useless here,
    // because the zeroed records could print the same digits.
    for (size_t i = 0; i < sizeof(auth.dot11RSNAConfigPSKValue); i++)
        auth.dot11RSNAConfigPSKValue[i] = (uint8_t)(0xa5 ^ (i * 7));
    std::string psk = testsupport::hex({auth.dot11RSNAConfigPSKValue, sizeof(auth.dot11RSNAConfigPSKValue)});
    // Sixteen hex digits are the first eight key bytes. Searching for this prefix also finds a key
    // that is printed only in part.
    std::string half = psk.substr(0, 16);
    struct covraService service = {};
    struct covraServiceBSS vap = {};
    struct covraFlow flow = covra_mib_default_flow;
    struct dot11_lsta_mib lsta = {};
    struct dot11_hsta_mib hsta = {};
    struct dot11_rsna_mib rsna = {};
    const struct covra_printers &p = covra_json_printers;
    // These three displays are given the authentication record, so they are the ones through which
    // the key could reach the output.
    std::vector<std::string> outs = {
        testsupport::stdout_of([&] { p.show_service(&service, &auth); }),
        testsupport::stdout_of([&] { p.show_vap(&vap, &auth, &dot11_default_hmac_mib); }),
        testsupport::stdout_of([&] {
            p.show_flow(&flow, nullptr, nullptr, &dot11_default_hmac_mib, &auth, &lsta, &hsta, &rsna);
        }),
    };
    for (const auto &out : outs) {
        EXPECT_EQ(out.find(half), std::string::npos) << out;
        // The field name must be absent too, which catches a key member written as null, as a
        // boolean or in another encoding that the hex search would not see.
        EXPECT_EQ(out.find("PSKValue"), std::string::npos) << out;
    }
}

} // namespace
