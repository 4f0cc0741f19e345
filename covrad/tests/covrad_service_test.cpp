// Services and flows without a data plane: the service identity against
// Python's hashlib and uuid, configuration that refuses what does not fit,
// and the counter folds of VAPs and flows.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "covrad/covrad_flow.h"
#include "covrad/covrad_radio.h"
#include "covrad/covrad_service.h"
#include "covrad_harness.h"
#include "lib80211/dot11_hmac.h"
#include "lib80211/dot11_lmac.h"
#include "lib80211/dot11_mib.h"
#include "testsupport/testsupport.h"

using covradtest::Harness;

namespace
{

// Builds a record for exactly one interface: the count is 1, so just slot 0 of the index array is
// filled, and the same index serves as the BSS interface. Everything else stays zero.
struct covraService service_record(uint32_t ifindex)
{
    struct covraService rec = {};
    rec.covraServiceIfCount = 1;
    rec.covraServiceIfIndices[0] = ifindex;
    rec.covraRadioBSSIfIndex = ifindex;
    return rec;
}

// Starts from the library defaults and sets nothing but the SSID. The length is stored apart from
// the octets, with no terminator, so an SSID may be empty or hold NUL bytes. The copy is
// unchecked: callers must keep `ssid` within the 32 octets of the field.
struct dot11_auth_config open_config(const std::string &ssid)
{
    struct dot11_auth_config c = dot11_default_auth_config;
    c.ssidLength = (uint8_t)ssid.size();
    memcpy(c.dot11DesiredSSID, ssid.data(), ssid.size());
    return c;
}

// The identity as Python derives it: uuid.UUID with version 4 sets the
// version nibble and the RFC 4122 variant over the MD5 digest.
std::string python_service_id(const std::string &device_hex, const std::string &ssid_hex)
{
    // Both inputs travel as hex because a process argument cannot carry a NUL byte, which one of
    // the SSIDs contains. An empty SSID becomes an empty argument, which bytes.fromhex turns into
    // no bytes at all, leaving the digest over the device id alone.
    testsupport::RunResult r = testsupport::run(
        {"/usr/bin/python3", "-c",
         "import hashlib, sys, uuid\n"
         "d = hashlib.md5(bytes.fromhex(sys.argv[1]) + bytes.fromhex(sys.argv[2])).digest()\n"
         "print(uuid.UUID(bytes=d, version=4))\n",
         device_hex, ssid_hex});
    EXPECT_EQ(r.status, 0) << r.err;
    // print ends its line with a newline; it has to go, or the comparison with uuid_text could not
    // match.
    while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r'))
        r.out.pop_back();
    return r.out;
}

// Prints 16 octets in the form Python's str(UUID) gives: lower-case hex in stored order, grouped
// 8-4-4-4-12. That takes 32 digits, 4 dashes and a terminator, 37 bytes of the 40 in the buffer.
std::string uuid_text(const uint8_t *u)
{
    char s[40];
    snprintf(s, sizeof(s),
             "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1],
             u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14],
             u[15]);
    return s;
}

// Creates a service per device and SSID and compares its identity with one computed independently
// by Python, so a mistake in the daemon's digest input or bit setting cannot hide behind shared
// code.
TEST(CovradService, IdentityOfDeviceAndSsid)
{
    REQUIRE_ENV(testsupport::have_python("hashlib uuid"), "python3");
    Harness h;
    ASSERT_TRUE(h.ok()) << h.error;
    struct covrad_ctl *ctl = h.ctl;
    const uint8_t dev_a[6] = {0x02, 0xde, 0, 0, 0, 1};
    const uint8_t dev_b[6] = {0x02, 0xde, 0, 0, 0, 2};
    struct Case {
        const char *name;
        const uint8_t *device;
        std::string ssid;
    } cases[] = {
        {"home on A", dev_a, "home"},
        {"home on B", dev_b, "home"},
        {"empty SSID: the device alone", dev_a, ""},
        {"32 octets", dev_a, std::string(32, 'z')},
        {"octets that are not text", dev_b, std::string("\x00\xff\x80 x", 5)},
    };
    std::vector<std::string> seen;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The device id is an input of the identity, so it must be in place before the service is
        // created.
        memcpy(ctl->mib.covraDeviceId, c.device, 6);
        struct covraService rec = service_record(1);
        struct dot11_auth_config config = open_config(c.ssid);
        struct covrad_service *service = covrad_service_create(ctl, &rec, &config);
        ASSERT_NE(service, nullptr) << strerror(errno);
        const uint8_t *id = service->mib.covraServiceId;
        std::string want = python_service_id(
            testsupport::hex({c.device, 6}),
            testsupport::hex({reinterpret_cast<const uint8_t *>(c.ssid.data()), c.ssid.size()}));
        EXPECT_EQ(uuid_text(id), want);
        // The version is the high nibble of octet 6 and the variant the top two bits of octet 8,
        // binary 10, hence the 2 below.
        EXPECT_EQ(id[6] >> 4, 4);
        EXPECT_EQ(id[8] >> 6, 2);
        // Applying the same configuration again keeps the identity.
        ASSERT_EQ(covrad_service_configure(service, &rec, &config), 0);
        EXPECT_EQ(uuid_text(service->mib.covraServiceId), want);
        // The comparison after the loop uses positions 0 and 1, so the first two cases must remain
        // one SSID on two devices.
        seen.push_back(want);
        covrad_service_delete(service);
    }
    // Another device, another identity for the same SSID.
    EXPECT_NE(seen[0], seen[1]);
}

// Configurations that cannot be applied leave the service exactly as it was:
// an SSID field claiming more than 32 octets, elements beyond the template.
TEST(CovradService, RefusedConfigurationChangesNothing)
{
    Harness h;
    ASSERT_TRUE(h.ok()) << h.error;
    struct covraService rec = service_record(1);
    struct dot11_auth_config config = open_config("home");
    struct covrad_service *service = covrad_service_create(h.ctl, &rec, &config);
    ASSERT_NE(service, nullptr);
    // Index 1 is the loopback interface on Linux; the name was looked up from the record's index.
    EXPECT_STREQ(service->ifname, "lo");
    // Copies by value, taken while the good configuration is in force; both refusals below are
    // measured against them.
    const struct covraService before = service->mib;
    const struct dot11_auth_config config_before = service->config;

    struct dot11_auth_config long_ssid = open_config(std::string(32, 's'));
    // The length is raised only after open_config has run, since asking it for 33 octets would
    // write past the SSID field. 33 is the smallest length that must be refused.
    long_ssid.ssidLength = 33;
    errno = 0;
    EXPECT_EQ(covrad_service_configure(service, &rec, &long_ssid), -1);
    EXPECT_EQ(errno, EINVAL);

    // Elements the writer gives up on half way: a protected network with
    // every suite slot taken, WPA beside RSN and a 32-octet SSID (written
    // first), then fast transition without a mobility domain.  Written
    // straight into the template, the first elements would replace the
    // old ones under the old length.
    struct dot11_auth_config big = open_config(std::string(32, 'b'));
    big.authOptions |= DOT11_AUTH_RSNA_ACTIVATED | DOT11_AUTH_FT_ACTIVATED;
    // Suite selectors are stored in wire order, so on a little-endian host the constant reads
    // backwards: 0x02f25000 lies in memory as 00 50 f2 02.
    big.dot11RSNAConfigGroupCipher = 0x02f25000; // WPA TKIP: both elements carry it
    const uint32_t pairwise[4] = {0x04ac0f00, 0x02ac0f00, 0x04f25000, 0x02f25000};
    memcpy(big.dot11RSNAConfigPairwiseCipher, pairwise, sizeof(pairwise));
    const uint32_t akms[8] = {0x02ac0f00, 0x04ac0f00, 0x06ac0f00, 0x01ac0f00,
                              0x03ac0f00, 0x05ac0f00, 0x02f25000, 0x01f25000};
    memcpy(big.dot11RSNAConfigAuthenticationSuite, akms, sizeof(akms));
    big.dot11FTMobilityDomainID = 0;
    big.r0khIdLength = 8;
    memset(big.dot11RSNAConfigPSKValue, 0x33, 32);
    uint8_t room[512];
    // The writer is asked directly first, with a roomy buffer. If it accepted this configuration,
    // the refusal expected from covrad_service_configure below would no longer exercise a failure
    // in the middle of writing.
    ASSERT_EQ(dot11_auth_write_ies(&big, room, sizeof(room)), -1);
    errno = 0;
    EXPECT_EQ(covrad_service_configure(service, &rec, &big), -1);
    EXPECT_EQ(memcmp(&service->mib, &before, sizeof(before)), 0);
    EXPECT_EQ(memcmp(&service->config, &config_before, sizeof(config_before)), 0);
    // Creation refuses the same configuration and returns no object, so there is nothing further
    // to delete here.
    EXPECT_EQ(covrad_service_create(h.ctl, &rec, &big), nullptr);
    covrad_service_delete(service);

    // No interface of that index: a service all the same, with no name.
    rec = service_record(0x7ffffff0);
    service = covrad_service_create(h.ctl, &rec, &config);
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(service->ifname[0], '\0');
    covrad_service_delete(service);
    // None or several interfaces: refused.
    rec.covraServiceIfCount = 2;
    errno = 0;
    EXPECT_EQ(covrad_service_create(h.ctl, &rec, &config), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

// Makes a port reading with cumulative counters, input first and then output. The IP version sits
// above the low three flag bits: 4 gives 32, 6 gives 48, and 0, used for Ethernet ports, leaves
// the flags clear.
struct vtrd_port port(unsigned ip_version, uint32_t in_pkts, uint64_t in_bytes, uint32_t out_pkts,
                      uint64_t out_bytes)
{
    struct vtrd_port p = {};
    p.vtrPortFlags = (uint16_t)(ip_version << 3);
    p.vtrInputPackets = in_pkts;
    p.vtrInputOctets = in_bytes;
    p.vtrOutputPackets = out_pkts;
    p.vtrOutputOctets = out_bytes;
    return p;
}

// One refresh after another on one VAP: the download traffic of its
// broadcast flow, the authenticator's failure counters.
TEST(CovradService, VapCounterRefresh)
{
    Harness h;
    ASSERT_TRUE(h.ok()) << h.error;
    struct covraService rec = service_record(1);
    struct dot11_auth_config config = open_config("home");
    struct covrad_service *service = covrad_service_create(h.ctl, &rec, &config);
    ASSERT_NE(service, nullptr);
    // Static storage starts zeroed, so the first reading is counted in full against a baseline of
    // zero.
    static struct covrad_vap vap;
    const struct dot11_hmac_mib hmac = dot11_default_hmac_mib;
    const unsigned group = dot11_hmac_group_overhead(&hmac);

    struct Step {
        const char *name;
        bool ip, eth;
        struct vtrd_port udpip, ether;
        uint32_t failures, countermeasures; // the authenticator's totals now
        uint32_t packets;                   // download totals expected after it
        uint64_t bytes;
        uint32_t svc_failures, svc_countermeasures;
    };
    // Octets charged to each packet before its payload counts: 28 is an IPv4 header (20) plus UDP
    // (8), 48 an IPv6 header (40) plus UDP, with 14 more in both cases and the group overhead on
    // top.
    const uint64_t v4 = group + 28 + 14, v6 = group + 48 + 14;
    // Readings are cumulative and each step builds on the one before, so the order matters. Step
    // two adds 10 packets and 10 * (v6 + 50) octets; less 10 * v6 that is 500 bytes, 1500 in
    // total. Its Ethernet reading is ignored while the UDP/IP side is present and leaves no
    // baseline: the later Ethernet step counts its 4 packets in full, with 96 - 4 * 14 = 40 bytes.
    Step steps[] = {
        {"IPv4 side", true, false, port(4, 0, 0, 10, 10 * (v4 + 100)), {}, 1, 0, 10, 1000, 1, 0},
        {"IPv6 side: 20 bytes more per packet", true, true, port(6, 0, 0, 20, 10 * (v4 + 100) + 10 * (v6 + 50)),
         port(0, 99, 99999, 0, 0), 1, 0, 20, 1500, 1, 0},
        {"bytes below the overhead: packets only", true, false,
         port(6, 0, 0, 25, 10 * (v4 + 100) + 10 * (v6 + 50) + 10), {}, 3, 1, 25, 1500, 3, 1},
        {"neither side: no traffic", false, false, {}, {}, 3, 1, 25, 1500, 3, 1},
        {"a recreated record: a baseline", true, false, port(4, 0, 0, 2, 500), {}, 3, 1, 25, 1500, 3, 1},
        {"and from there on", true, false, port(4, 0, 0, 3, 500 + v4 + 7), {}, 3, 1, 26, 1507, 3, 1},
        {"the authenticator recreated: no wrap", false, false, {}, {}, 0, 0, 26, 1507, 3, 1},
        {"Ethernet side alone", false, true, {}, port(0, 4, 4 * 14 + 40, 0, 0), 2, 0, 30, 1547, 5, 1},
        {"Ethernet backwards", false, true, {}, port(0, 1, 10, 0, 0), 2, 0, 30, 1547, 5, 1},
        {"octets behind, packets ahead: a baseline too", true, false, port(4, 0, 0, 9, 100), {},
         2, 0, 30, 1547, 5, 1},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        // These are the authenticator's own totals, while the service accumulates their increases.
        // Failures of 1, 3, 0 and 2 therefore give 1, 3, 3 and 5: the fall to 0 adds nothing but
        // becomes the new baseline.
        vap.auth.config.dot11RSNA4WayHandshakeFailures = s.failures;
        vap.auth.config.dot11RSNATKIPCounterMeasuresInvoked = s.countermeasures;
        covrad_service_update_vap(service, &vap, s.ip ? &s.udpip : nullptr,
                                  s.eth ? &s.ether : nullptr, &hmac);
        EXPECT_EQ(vap.mib.covraDownloadPackets, s.packets);
        EXPECT_EQ(vap.mib.covraDownloadBytes, s.bytes);
        // The service has this one VAP feeding it, so its totals must equal the VAP's at each
        // step.
        EXPECT_EQ(service->mib.covraDownloadPackets, s.packets);
        EXPECT_EQ(service->mib.covraDownloadBytes, s.bytes);
        EXPECT_EQ(service->config.dot11RSNA4WayHandshakeFailures, s.svc_failures);
        EXPECT_EQ(service->config.dot11RSNATKIPCounterMeasuresInvoked, s.svc_countermeasures);
    }
    covrad_service_delete(service);
}

// Checks the state a flow has straight after creation, before anything is attached to it, and then
// the ordering of session numbers across the 32-bit wrap.
TEST(CovradFlow, NewFlowAndSessionOrder)
{
    Harness h;
    ASSERT_TRUE(h.ok()) << h.error;
    const uint8_t bssid[6] = {2, 0xbb, 0, 0, 0, 1}, client[6] = {2, 0xcc, 0, 0, 0, 1},
                  radio[6] = {2, 0xaa, 0, 0, 0, 1}, service[16] = {1, 2, 3};
    struct covrad_flow *flow = covrad_flow_create(h.ctl, bssid, client, radio, service, 1);
    ASSERT_NE(flow, nullptr);
    EXPECT_EQ(flow->mib.covraOffloadEnable & 1, 1);
    // The ids are joined by OR, so the result is zero only if each of them is.
    EXPECT_EQ(flow->mib.covraVtrRouteNodeId | flow->mib.covraVtrRadioNodeId |
                  flow->mib.covraVtrServiceNodeId | flow->mib.covraVtrTunnelNodeId |
                  flow->mib.covraVtrPmtuNodeId | flow->mib.covraVtrLimiterNodeId |
                  flow->mib.covraVtrFilterNodeId,
              0u);
    EXPECT_EQ(flow->mib.covraLocalPort.sin6_family, 0);
    EXPECT_EQ(flow->mib.covraRemotePort.sin6_family, 0);
    EXPECT_NE(flow->mib.covraTouchTime, 0u);
    EXPECT_EQ(flow->mib.covraFrequencyBand, 1);
    // The service id was passed in, but creation does not link the flow to a service object.
    EXPECT_EQ(flow->service, nullptr);
    // Detaching a flow that was never attached does nothing.
    covrad_service_release_flow(flow);
    covrad_service_release_flow(nullptr);
    covrad_flow_delete(flow);

    // Order follows the wrapped difference a - b: a is later when that lies between 1 and
    // 0x7fffffff. So 0 comes after 0xffffffff (difference 1), and 0x10 after 0xfffffff0 (0x20).
    // Numbers exactly 0x80000000 apart are after each other in neither direction.
    struct {
        uint32_t a, b;
        bool after;
    } order[] = {
        {2, 1, true},           {1, 2, false},          {5, 5, false},
        {0, 0xffffffff, true},  {0xffffffff, 0, false}, {0x7fffffff, 0, true},
        {0x80000000, 0, false}, {0, 0x80000000, false}, {0x10, 0xfffffff0, true},
    };
    for (const auto &o : order)
        EXPECT_EQ(covrad_session_after(o.a, o.b), o.after) << o.a << " after " << o.b;
}

// The flow's fold, one reading after another: ports with their overheads,
// drops from the station records, discards between the sides, counters
// that go backwards, the touch time, and the roll-up to radio and VIF.
TEST(CovradFlow, CounterFold)
{
    Harness h;
    ASSERT_TRUE(h.ok()) << h.error;
    const uint8_t bssid[6] = {2, 0xbb, 0, 0, 0, 1}, client[6] = {2, 0xcc, 0, 0, 0, 1},
                  radio_id[6] = {2, 0xaa, 0, 0, 0, 1}, service[16] = {1, 2, 3};
    struct covrad_flow *flow = covrad_flow_create(h.ctl, bssid, client, radio_id, service, 1);
    ASSERT_NE(flow, nullptr);
    // The tunnel is IPv4 here, in agreement with the port flags in the steps and the 20 in `tun`.
    flow->mib.covraLocalPort.sin6_family = AF_INET;
    static struct covrad_radio radio;
    // The links are set by hand, with no registration, so that the roll-up has somewhere to go.
    flow->radio = &radio;
    flow->vif = &radio.vifs[0];
    const uint32_t touch0 = flow->mib.covraTouchTime;

    struct dot11_lsta_mib zero_lsta = {};
    // Tunnel octets per packet beyond the payload: the station overhead, an IPv4 header of 20 and
    // 22 more, together the same 42 as 28 + 14 for the VAP. The zeroed record is good enough
    // because those in the loop differ from it only in failure count and stamp.
    const uint64_t tun = dot11_lmac_sta_overhead(&zero_lsta) + 20 + 22;

    struct Sta {
        bool given;
        uint32_t count, stamp; // LSTA failures or HSTA discards; activity stamp
    };
    struct Step {
        const char *name;
        bool with_tunnel, with_service;
        struct vtrd_port tunnel, service;
        Sta lsta, hsta;
        // The flow's totals after it: packets down, up, discards down, up,
        // drops down, up, bytes down, up.
        struct covraCounters total;
        uint32_t touch; // 0: the creation time kept
    };
    const struct vtrd_port none = {};
    // The tunnel's directions depend on the other side. Alone, its input is download and its
    // output upload. With a service port, LAN input is download and tunnel output what remains of
    // it: 8 in, 9 - 4 = 5 out, 3 discarded. Upload runs the other way: 17 - 10 = 7 from the
    // tunnel, 6 to the LAN, 1 discarded. Packets and bytes then come from the LAN port, with 14
    // octets taken off each packet.
    Step steps[] = {
        {"neither side: drops from the station records; zero stamps", false, false, none, none,
         {true, 5, 0}, {true, 3, 0}, {0, 0, 0, 0, 5, 3, 0, 0}, 0},
        {"the tunnel alone, the radio's end", true, false,
         port(4, 10, 10 * (tun + 100), 4, 4 * tun + 40), none, {true, 5, 1234}, {false, 0, 0},
         {10, 4, 0, 0, 5, 3, 1000, 40}, 1234},
        {"drops backwards: nothing", false, false, none, none, {true, 2, 0}, {true, 1, 0},
         {10, 4, 0, 0, 5, 3, 1000, 40}, 1234},
        {"and from that baseline on", false, false, none, none, {true, 4, 0}, {true, 2, 0},
         {10, 4, 0, 0, 7, 4, 1000, 40}, 1234},
        {"both sides: the LAN side counts, the gaps are discards", true, true,
         port(4, 17, 10 * (tun + 100) + 7 * tun + 70, 9, 4 * tun + 40 + 5 * tun + 50),
         port(0, 8, 8 * 14 + 80, 6, 6 * 14 + 60), {true, 4, 0}, {true, 2, 0},
         {18, 10, 3, 1, 7, 4, 1080, 100}, 1234},
        {"both ports backwards: nothing", true, true, port(4, 1, 1, 1, 1), port(0, 1, 1, 1, 1),
         {true, 4, 0}, {true, 2, 0}, {18, 10, 3, 1, 7, 4, 1080, 100}, 1234},
        {"the high-level MAC's stamp first", false, false, none, none, {true, 4, 1500},
         {true, 2, 2000}, {18, 10, 3, 1, 7, 4, 1080, 100}, 2000},
        // The LAN side behind the tunnel one way: no discards that way,
        // never a negative count, and the other way's gap still counted.
        {"the LAN side took in less than the tunnel sent down", true, true,
         port(4, 6, 1 + 5 * (tun + 10), 7, 1 + 6 * (tun + 100)),
         port(0, 5, 1 + 4 * 114, 4, 1 + 3 * 24), {true, 4, 0}, {true, 2, 0},
         {22, 13, 3, 3, 7, 4, 1480, 130}, 2000},
        {"the LAN side sent up more than the tunnel brought", true, true,
         port(4, 7, 1 + 5 * (tun + 10) + (tun + 50), 10, 1 + 9 * (tun + 100)),
         port(0, 10, 1 + 9 * 114, 8, 1 + 3 * 24 + 4 * 64), {true, 4, 0}, {true, 2, 0},
         {27, 17, 5, 3, 7, 4, 1980, 330}, 2000},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        struct dot11_lsta_mib lsta = {};
        lsta.dot11FailedCount = s.lsta.count;
        lsta.dot11ReceiveTimeStamp = s.lsta.stamp;
        struct dot11_hsta_mib hsta = {};
        hsta.dot11QosDiscardedFragmentCount = s.hsta.count;
        hsta.dot11ReceiveTimeStamp = s.hsta.stamp;
        // A side or record not given is passed as null and keeps its old baseline: the second step
        // has no HSTA record, yet the count of 1 after it is still judged against the earlier 3.
        covrad_flow_update_counters(flow, s.with_tunnel ? &s.tunnel : nullptr,
                                    s.with_service ? &s.service : nullptr,
                                    s.lsta.given ? &lsta : nullptr,
                                    s.hsta.given ? &hsta : nullptr);
        const struct covraCounters &c = flow->mib.covraCounters;
        EXPECT_EQ(c.covraDownloadPackets, s.total.covraDownloadPackets);
        EXPECT_EQ(c.covraUploadPackets, s.total.covraUploadPackets);
        EXPECT_EQ(c.covraDownloadDiscards, s.total.covraDownloadDiscards);
        EXPECT_EQ(c.covraUploadDiscards, s.total.covraUploadDiscards);
        EXPECT_EQ(c.covraDownloadDrops, s.total.covraDownloadDrops);
        EXPECT_EQ(c.covraUploadDrops, s.total.covraUploadDrops);
        EXPECT_EQ(c.covraDownloadBytes, s.total.covraDownloadBytes);
        EXPECT_EQ(c.covraUploadBytes, s.total.covraUploadBytes);
        // A zero stamp leaves the touch time alone, so the creation time holds until the first
        // real stamp, and 2000 survives the later steps without one.
        EXPECT_EQ(flow->mib.covraTouchTime, s.touch ? s.touch : touch0);
    }
    // The radio and its VIF got the same traffic and the downlink drops.
    for (auto r : {&radio.mib.covraDownloadPackets, &radio.vifs[0].mib.covraDownloadPackets})
        EXPECT_EQ(*r, 27u);
    // The radio started zeroed and has this single flow, so its totals equal the flow's after the
    // last step.
    EXPECT_EQ(radio.mib.covraUploadPackets, 17u);
    EXPECT_EQ(radio.vifs[0].mib.covraDownloadDrops, 7u);
    EXPECT_EQ(radio.mib.covraDownloadBytes, 1980u);
    EXPECT_EQ(radio.vifs[0].mib.covraUploadBytes, 330u);
    // Links made by hand are also undone by hand, before the flow is deleted.
    flow->radio = nullptr;
    flow->vif = nullptr;
    covrad_flow_delete(flow);
}

} // namespace
