// The control-plane client against a fake covrad (a child process serving
// the daemon's socket through the runtime's IPC server): request encodings,
// the records copied out, malformed replies, forced Add and Remove, names
// that do not fit, subscriptions and notifications; and the bounded reply
// reader on a crafted reply.
#include "covrac/covrac.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libcommon/log.h"
#include "libcovrad/covrad_msg.h"
#include "testsupport/fake_covrad.h"
#include "testsupport/testsupport.h"
#include "testsupport/log_capture.h"

using testsupport::Bytes;
using testsupport::FakeCovrad;

namespace
{

// Copies the object's bytes as they lie in memory, padding included and in host byte order. The
// tests rely on this matching the wire form, because request bodies are later compared byte for
// byte with what it returns.
template <typename T> Bytes raw(const T &v)
{
    Bytes b(sizeof(T));
    memcpy(b.data(), &v, sizeof(T));
    return b;
}

// Joins the parts in order and adds no padding between them. Any filler a message layout needs
// must therefore be spelled out, as in u32(2), u32(0) ahead of the records in several list
// replies.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes u32(uint32_t v)
{
    return raw(v);
}

// A record filled with a pattern, so that a copy shows every byte.
template <typename T> T patterned(uint8_t seed)
{
    // Byte i is seed + 7 * i modulo 256: seed 1 gives 1, 8, 15 and, at i = 37, 260 - 256 = 4. As 7
    // is odd, the pattern repeats only after 256 bytes, so a copy shifted by a few bytes does not
    // compare equal. Two different seeds differ at every offset.
    T v;
    auto *p = reinterpret_cast<uint8_t *>(&v);
    for (size_t i = 0; i < sizeof(T); i++)
        p[i] = uint8_t(seed + i * 7);
    return v;
}

// Compares padding as well as fields. This suits records from patterned(), where the padding holds
// known values too.
template <typename T> bool same(const T &a, const T &b)
{
    return memcmp(&a, &b, sizeof(T)) == 0;
}

// Builds a whole message with the flags at 0. The header takes 8 bytes, so a body of n bytes gives
// a message of n + 8, which is the length the expected log lines count.
Bytes msg(uint32_t type, const Bytes &body = {})
{
    return FakeCovrad::message(type, 0, body);
}

// Opened at level 0: the client's failure lines do not depend on the level.
struct LogCapture : testsupport::LogCapture {
    LogCapture() : testsupport::LogCapture(LOG_INFO, testsupport::LogLines::text, LOG_MOD_COVRAD) {}
};

// Gives each test its own fake daemon under a fresh temporary directory. The client is not opened
// in SetUp, because the tests choose different flags and callbacks; a test calls open() before it
// uses c.
class Client : public testsupport::TempDirTest
{
  protected:
    void SetUp() override
    {
        fake = std::make_unique<FakeCovrad>(tmp.path());
        ASSERT_TRUE(fake->ok());
    }

    void TearDown() override
    {
        // The client is closed while the fake is still serving, so closing does not run against a
        // dead peer. A test that never opened a client reaches this line with c still null.
        covrac_close(c);
        fake.reset();
    }

    void open(uint32_t flags = 0, const struct covrac_ops *ops = nullptr, void *user = nullptr)
    {
        // A second open() in one test replaces the client instead of leaking the first. On the
        // first call c is null.
        covrac_close(c);
        c = covrac_open(fake->path().c_str(), ops, user, flags);
        ASSERT_NE(c, nullptr) << strerror(errno);
    }

    // The one request the fake received since the last call.
    testsupport::CovradRequest only_request()
    {
        // Takes the list and then clears the fake's record, so the next call counts from zero.
        // With no request recorded, the size check fails and an empty request is returned, which
        // lets the caller's own checks run without reading past an empty vector.
        auto got = fake->requests();
        EXPECT_EQ(got.size(), 1u);
        fake->clear();
        return got.empty() ? testsupport::CovradRequest{} : got.back();
    }

    // Held by pointer so that SetUp can build it once the temporary directory exists and TearDown
    // can end it after the client.
    std::unique_ptr<FakeCovrad> fake;
    struct covrac *c = nullptr;
};

// The two addresses differ only in the last byte, which is enough for a request with the BSSID and
// MAC swapped to fail the body comparison. The first byte 0x02 marks them as locally administered
// unicast addresses.
const uint8_t BSSID[6] = {0x02, 0, 0, 0, 0, 0x01};
const uint8_t MAC[6] = {0x02, 0, 0, 0, 0, 0x02};

Bytes mac_bytes(const uint8_t *m)
{
    return Bytes(m, m + 6);
}

// Lays a name out as a fixed field: the characters first, then zeros up to size. The name must be
// no longer than size, since the copy does not check it.
Bytes name_field(const std::string &name, size_t size)
{
    Bytes b(size, 0);
    memcpy(b.data(), name.data(), name.size());
    return b;
}

// ---- requests and the records they return ----

struct RequestCase {
    // Passed to SCOPED_TRACE, so that a failed check names its row; the rows share one loop and
    // would otherwise be hard to tell apart.
    const char *what;
    uint32_t type;   // the request
    Bytes body;      // its body
    uint32_t answer; // type of the reply
    Bytes reply;     // its body
    // Makes the call; checks what it copied out.
    std::function<void(struct covrac *, const Bytes &reply)> call;
};

// Runs one table row per call of the client. The loop at the end installs the row's reply, makes
// the call, which checks the results itself, and then compares the one request the fake saw with
// the row's type and body. A new call needs a row here, not a test of its own.
TEST_F(Client, RequestsAndRecords)
{
    open();
    // Each record has its own seed, so one copied into the place of another shows up. Seeds 40 to
    // 45 in the table are kept for records the caller sends, which makes a reply that overwrites
    // them visible.
    const auto control = patterned<struct covraControl>(1);
    const auto port = patterned<struct covraPort>(2);
    const auto device = patterned<struct covraDevice>(3);
    const auto radio = patterned<struct covraRadio>(4);
    const auto phy = patterned<struct dot11_phy_mib>(5);
    const auto lmac = patterned<struct dot11_lmac_mib>(6);
    const auto service = patterned<struct covraService>(7);
    const auto auth = patterned<struct dot11_auth_config>(8);
    const auto vif = patterned<struct covraRadioBSS>(9);
    const auto vap = patterned<struct covraServiceBSS>(10);
    const auto hmac = patterned<struct dot11_hmac_mib>(11);
    const auto flow = patterned<struct covraFlow>(12);
    const auto lsta = patterned<struct dot11_lsta_mib>(13);
    const auto hsta = patterned<struct dot11_hsta_mib>(14);
    const auto rsna = patterned<struct dot11_rsna_mib>(15);
    const auto survey = patterned<struct covraClientSurvey>(16);
    const auto binding = patterned<struct covraBinding>(17);
    const auto pool = patterned<struct mempool_info>(18);
    const auto site = patterned<struct mempool_site>(19);
    const uint32_t ifindex = 7;

    // Two records of a list and what an array must hold after it.
    auto two = [](const auto &rec) { return cat({raw(rec), raw(rec)}); };
    // The total size is asserted before the contents are compared, so that memcmp does not read
    // beyond a buffer that came out too short.
    auto check_array = [](const struct array &a, const Bytes &expect, size_t elsize) {
        EXPECT_EQ(a.elsize, elsize);
        ASSERT_EQ(a.count * a.elsize, expect.size());
        EXPECT_EQ(memcmp(a._buffer, expect.data(), expect.size()), 0);
    };

    // The lambdas capture the records and helpers above by reference, so the table must not
    // outlive this function. Reply bodies give the records in wire order, while the lambdas name
    // the out-parameters in the order of the call.
    std::vector<RequestCase> cases = {
        {"get mempool", COVRAD_MSG_GET_MEMPOOL, name_field("struct covrad_flow", 32),
         COVRAD_MSG_NEW_MEMPOOL, cat({raw(pool), u32(2), two(site)}),
         [&](struct covrac *c, const Bytes &) {
             struct mempool_info info = {};
             struct array sites;
             // The array starts with an element size of 1, which is not the record's. check_array
             // can then tell that the call itself set the size. The other list rows do the same.
             array_init(&sites, 1);
             // The return value is the number of sites, 2 here, and not a plain 0 for success. The
             // count sits between the pool record and the sites in the reply.
             EXPECT_EQ(covrac_get_mempool(c, "struct covrad_flow", &info, &sites), 2);
             EXPECT_TRUE(same(info, pool));
             check_array(sites, two(site), sizeof(site));
             array_purge(&sites);
         }},
        {"dump mempools", COVRAD_MSG_DUMP_MEMPOOLS, {}, COVRAD_MSG_MEMPOOLS,
         cat({u32(2), two(pool)}),
         [&](struct covrac *c, const Bytes &) {
             struct array a;
             array_init(&a, 1);
             EXPECT_EQ(covrac_dump_mempools(c, &a), 2);
             check_array(a, two(pool), sizeof(pool));
             array_purge(&a);
         }},
        {"get control", COVRAD_MSG_GET_CONTROL, name_field("ctl.example", 256),
         COVRAD_MSG_NEW_CONTROL, raw(control),
         [&](struct covrac *c, const Bytes &) {
             struct covraControl out = {};
             EXPECT_EQ(covrac_get_control(c, "ctl.example", &out), 0);
             EXPECT_TRUE(same(out, control));
         }},
        {"get control in use", COVRAD_MSG_GET_CONTROL, Bytes(256, 0), COVRAD_MSG_NEW_CONTROL,
         raw(control),
         [&](struct covrac *c, const Bytes &) {
             // A null name goes out as 256 zero bytes, the same field as for a named control but
             // empty. The null out-pointer shows that the reply may be checked and thrown away.
             EXPECT_EQ(covrac_get_control(c, nullptr, nullptr), 0);
         }},
        {"add control", COVRAD_MSG_ADD_CONTROL, raw(patterned<struct covraControl>(40)),
         COVRAD_MSG_NEW_CONTROL, raw(control),
         [&](struct covrac *c, const Bytes &) {
             // The record is both input and output: it leaves with seed 40 and must come back
             // holding the reply's seed 1. A caller who still needs what it sent has to keep a
             // copy.
             auto rec = patterned<struct covraControl>(40);
             EXPECT_EQ(covrac_add_control(c, &rec), 0);
             EXPECT_TRUE(same(rec, control));
         }},
        {"remove control", COVRAD_MSG_REMOVE_CONTROL, name_field("ctl", 256),
         COVRAD_MSG_DELETE_CONTROL, raw(control),
         [&](struct covrac *c, const Bytes &) {
             struct covraControl out = {};
             // The reply to a Remove is of the Delete type and carries the removed record, so the
             // caller can still learn what it was.
             EXPECT_EQ(covrac_remove_control(c, "ctl", &out), 0);
             EXPECT_TRUE(same(out, control));
         }},
        {"modify control", COVRAD_MSG_MODIFY_CONTROL, raw(patterned<struct covraControl>(41)),
         COVRAD_MSG_NEW_CONTROL, raw(control),
         [&](struct covrac *c, const Bytes &) {
             auto rec = patterned<struct covraControl>(41);
             EXPECT_EQ(covrac_modify_control(c, &rec), 0);
             EXPECT_TRUE(same(rec, control));
         }},
        {"dump controls", COVRAD_MSG_DUMP_CONTROLS, {}, COVRAD_MSG_CONTROLS,
         cat({u32(2), two(control)}),
         [&](struct covrac *c, const Bytes &) {
             struct array a;
             array_init(&a, 1);
             EXPECT_EQ(covrac_dump_controls(c, &a), 2);
             check_array(a, two(control), sizeof(control));
             array_purge(&a);
         }},
        {"get port", COVRAD_MSG_GET_PORT, {}, COVRAD_MSG_NEW_PORT, raw(port),
         [&](struct covrac *c, const Bytes &) {
             struct covraPort out = {};
             EXPECT_EQ(covrac_get_port(c, &out), 0);
             EXPECT_TRUE(same(out, port));
         }},
        {"get device", COVRAD_MSG_GET_DEVICE, {}, COVRAD_MSG_NEW_DEVICE, raw(device),
         [&](struct covrac *c, const Bytes &) {
             struct covraDevice out = {};
             EXPECT_EQ(covrac_get_device(c, &out), 0);
             EXPECT_TRUE(same(out, device));
         }},
        {"get radio", COVRAD_MSG_GET_RADIO, u32(ifindex), COVRAD_MSG_NEW_RADIO,
         cat({raw(radio), raw(phy), raw(lmac)}),
         [&](struct covrac *c, const Bytes &) {
             struct covraRadio r = {};
             struct dot11_phy_mib p = {};
             struct dot11_lmac_mib l = {};
             // The reply holds three records back to back, in the order radio, phy, lmac. The
             // order of the out-parameters is the same.
             EXPECT_EQ(covrac_get_radio(c, ifindex, &r, &p, &l), 0);
             EXPECT_TRUE(same(r, radio) && same(p, phy) && same(l, lmac));
         }},
        {"get radio, records skipped", COVRAD_MSG_GET_RADIO, u32(ifindex), COVRAD_MSG_NEW_RADIO,
         cat({raw(radio), raw(phy), raw(lmac)}),
         [&](struct covrac *c, const Bytes &) {
             struct dot11_lmac_mib l = {};
             // A null out-pointer skips a record but must still step over its bytes. Otherwise the
             // lmac record would be filled from the start of the radio record.
             EXPECT_EQ(covrac_get_radio(c, ifindex, nullptr, nullptr, &l), 0);
             EXPECT_TRUE(same(l, lmac));
         }},
        {"add radio", COVRAD_MSG_ADD_RADIO, raw(covra_mib_default_radio), COVRAD_MSG_NEW_RADIO,
         cat({raw(radio), raw(phy), raw(lmac)}),
         [&](struct covrac *c, const Bytes &) {
             struct covraRadio r = covra_mib_default_radio;
             struct dot11_phy_mib p = {};
             // Only the radio record is sent, though the reply brings three. The phy record is
             // filled from the reply, and the null pointer drops the last one.
             EXPECT_EQ(covrac_add_radio(c, &r, &p, nullptr), 0);
             EXPECT_TRUE(same(r, radio) && same(p, phy));
         }},
        {"remove radio", COVRAD_MSG_REMOVE_RADIO, u32(ifindex), COVRAD_MSG_DELETE_RADIO,
         cat({raw(radio), raw(phy), raw(lmac)}),
         [&](struct covrac *c, const Bytes &) {
             struct covraRadio r = {};
             EXPECT_EQ(covrac_remove_radio(c, ifindex, &r, nullptr, nullptr), 0);
             EXPECT_TRUE(same(r, radio));
         }},
        {"modify radio", COVRAD_MSG_MODIFY_RADIO, raw(patterned<struct covraRadio>(42)),
         COVRAD_MSG_NEW_RADIO, cat({raw(radio), raw(phy), raw(lmac)}),
         [&](struct covrac *c, const Bytes &) {
             auto r = patterned<struct covraRadio>(42);
             EXPECT_EQ(covrac_modify_radio(c, &r, nullptr, nullptr), 0);
             EXPECT_TRUE(same(r, radio));
         }},
        {"dump radios", COVRAD_MSG_DUMP_RADIOS, {}, COVRAD_MSG_RADIOS,
         cat({u32(2), u32(0), two(radio)}),
         [&](struct covrac *c, const Bytes &) {
             struct array a;
             array_init(&a, 1);
             // In this reply a second 32-bit word follows the count, unlike in the control and
             // mempool lists. A reader that missed it would take every record four bytes too
             // early.
             EXPECT_EQ(covrac_dump_radios(c, &a), 2);
             check_array(a, two(radio), sizeof(radio));
             array_purge(&a);
         }},
        {"get service", COVRAD_MSG_GET_SERVICE, u32(ifindex), COVRAD_MSG_NEW_SERVICE,
         cat({raw(service), raw(auth)}),
         [&](struct covrac *c, const Bytes &) {
             struct covraService s = {};
             struct dot11_auth_config a = {};
             EXPECT_EQ(covrac_get_service(c, ifindex, &s, &a), 0);
             EXPECT_TRUE(same(s, service) && same(a, auth));
         }},
        {"add service", COVRAD_MSG_ADD_SERVICE,
         cat({raw(patterned<struct covraService>(43)), raw(dot11_default_auth_config)}),
         COVRAD_MSG_NEW_SERVICE, cat({raw(service), raw(auth)}),
         [&](struct covrac *c, const Bytes &) {
             auto s = patterned<struct covraService>(43);
             auto a = dot11_default_auth_config;
             // Two records go out, service first and authentication settings second, and both are
             // overwritten by the reply in the same order.
             EXPECT_EQ(covrac_add_service(c, &s, &a), 0);
             EXPECT_TRUE(same(s, service) && same(a, auth));
         }},
        {"remove service", COVRAD_MSG_REMOVE_SERVICE, u32(ifindex), COVRAD_MSG_DELETE_SERVICE,
         cat({raw(service), raw(auth)}),
         [&](struct covrac *c, const Bytes &) {
             struct dot11_auth_config a = {};
             // The skipped record comes first here, so the authentication settings are right only
             // if the service's bytes were stepped over.
             EXPECT_EQ(covrac_remove_service(c, ifindex, nullptr, &a), 0);
             EXPECT_TRUE(same(a, auth));
         }},
        {"modify service", COVRAD_MSG_MODIFY_SERVICE,
         cat({raw(patterned<struct covraService>(44)), raw(patterned<struct dot11_auth_config>(45))}),
         COVRAD_MSG_NEW_SERVICE, cat({raw(service), raw(auth)}),
         [&](struct covrac *c, const Bytes &) {
             auto s = patterned<struct covraService>(44);
             auto a = patterned<struct dot11_auth_config>(45);
             EXPECT_EQ(covrac_modify_service(c, &s, &a), 0);
             EXPECT_TRUE(same(s, service) && same(a, auth));
         }},
        {"dump services", COVRAD_MSG_DUMP_SERVICES, {}, COVRAD_MSG_SERVICES,
         cat({u32(2), u32(0), two(service)}),
         [&](struct covrac *c, const Bytes &) {
             struct array a;
             array_init(&a, 1);
             EXPECT_EQ(covrac_dump_services(c, &a), 2);
             check_array(a, two(service), sizeof(service));
             array_purge(&a);
         }},
        {"dump bindings", COVRAD_MSG_DUMP_BINDINGS, u32(ifindex), COVRAD_MSG_BINDINGS,
         cat({u32(2), two(binding)}),
         [&](struct covrac *c, const Bytes &) {
             struct array a;
             array_init(&a, 1);
             // The interface index goes into the request, and the reply has the short form, with
             // the records straight after the count.
             EXPECT_EQ(covrac_dump_bindings(c, ifindex, &a), 2);
             check_array(a, two(binding), sizeof(binding));
             array_purge(&a);
         }},
        {"get vif", COVRAD_MSG_GET_VIF, cat({u32(ifindex), mac_bytes(BSSID)}), COVRAD_MSG_NEW_VIF,
         cat({raw(vif), raw(phy), raw(lmac)}),
         [&](struct covrac *c, const Bytes &) {
             struct covraRadioBSS v = {};
             struct dot11_lmac_mib l = {};
             // The request body is 4 + 6 = 10 bytes: the index, then the address, with no padding
             // after it. The comparison in the loop covers the length too, so a body rounded up to
             // 12 bytes would fail.
             EXPECT_EQ(covrac_get_vif(c, ifindex, BSSID, &v, nullptr, &l), 0);
             EXPECT_TRUE(same(v, vif) && same(l, lmac));
         }},
        {"dump vifs", COVRAD_MSG_DUMP_VIFS, u32(ifindex), COVRAD_MSG_VIFS,
         cat({u32(2), u32(0), two(vif)}),
         [&](struct covrac *c, const Bytes &) {
             struct array a;
             array_init(&a, 1);
             EXPECT_EQ(covrac_dump_vifs(c, ifindex, &a), 2);
             check_array(a, two(vif), sizeof(vif));
             array_purge(&a);
         }},
        {"get vap", COVRAD_MSG_GET_VAP, cat({u32(ifindex), mac_bytes(BSSID)}), COVRAD_MSG_NEW_VAP,
         cat({raw(vap), raw(auth), raw(hmac)}),
         [&](struct covrac *c, const Bytes &) {
             struct covraServiceBSS v = {};
             struct dot11_auth_config a = {};
             struct dot11_hmac_mib h = {};
             EXPECT_EQ(covrac_get_vap(c, ifindex, BSSID, &v, &a, &h), 0);
             EXPECT_TRUE(same(v, vap) && same(a, auth) && same(h, hmac));
         }},
        {"dump vaps", COVRAD_MSG_DUMP_VAPS, u32(ifindex), COVRAD_MSG_VAPS,
         cat({u32(2), u32(0), two(vap)}),
         [&](struct covrac *c, const Bytes &) {
             struct array a;
             array_init(&a, 1);
             EXPECT_EQ(covrac_dump_vaps(c, ifindex, &a), 2);
             check_array(a, two(vap), sizeof(vap));
             array_purge(&a);
         }},
        {"get flow", COVRAD_MSG_GET_FLOW, cat({mac_bytes(BSSID), mac_bytes(MAC)}),
         COVRAD_MSG_NEW_FLOW, cat({raw(flow), raw(lsta), raw(hsta), raw(rsna)}),
         [&](struct covrac *c, const Bytes &) {
             struct covraFlow f = {};
             struct dot11_lsta_mib l = {};
             struct dot11_hsta_mib h = {};
             struct dot11_rsna_mib r = {};
             // The request has no interface index, just the two addresses, 12 bytes in all. The
             // four records of the reply have to be taken in the order flow, lsta, hsta, rsna.
             EXPECT_EQ(covrac_get_flow(c, BSSID, MAC, &f, &l, &h, &r), 0);
             EXPECT_TRUE(same(f, flow) && same(l, lsta) && same(h, hsta) && same(r, rsna));
         }},
        {"modify flow", COVRAD_MSG_MODIFY_FLOW, raw(flow), COVRAD_MSG_STATUS, {},
         [&](struct covrac *c, const Bytes &) { EXPECT_EQ(covrac_modify_flow(c, &flow), 0); }},
        {"dump flows", COVRAD_MSG_DUMP_FLOWS, cat({u32(ifindex), mac_bytes(BSSID), mac_bytes(MAC)}),
         COVRAD_MSG_FLOWS, cat({u32(2), u32(0), two(flow)}),
         [&](struct covrac *c, const Bytes &) {
             struct array a;
             array_init(&a, 1);
             // The filter is 4 + 6 + 6 = 16 bytes. The same layout with all of it zero is the
             // unfiltered request of the next row.
             EXPECT_EQ(covrac_dump_flows(c, ifindex, BSSID, MAC, &a), 2);
             check_array(a, two(flow), sizeof(flow));
             array_purge(&a);
         }},
        {"dump flows unfiltered", COVRAD_MSG_DUMP_FLOWS, Bytes(16, 0), COVRAD_MSG_FLOWS,
         cat({u32(0), u32(0)}),
         [&](struct covrac *c, const Bytes &) {
             // Null addresses must go out as zeros and not be left out, so the body keeps its 16
             // bytes. The null array is accepted, and the empty list gives 0.
             EXPECT_EQ(covrac_dump_flows(c, 0, nullptr, nullptr, nullptr), 0);
         }},
        {"get survey", COVRAD_MSG_GET_SURVEY, mac_bytes(MAC), COVRAD_MSG_NEW_SURVEY, raw(survey),
         [&](struct covrac *c, const Bytes &) {
             struct covraClientSurvey s = {};
             EXPECT_EQ(covrac_get_survey(c, MAC, &s), 0);
             EXPECT_TRUE(same(s, survey));
         }},
        {"dump surveys", COVRAD_MSG_DUMP_SURVEYS, {}, COVRAD_MSG_SURVEYS,
         cat({u32(2), two(survey)}),
         [&](struct covrac *c, const Bytes &) {
             struct array a;
             array_init(&a, 1);
             EXPECT_EQ(covrac_dump_surveys(c, &a), 2);
             check_array(a, two(survey), sizeof(survey));
             array_purge(&a);
         }},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        // The answer has to be in place before the call, because the client sends its request and
        // reads the reply within that call.
        ASSERT_TRUE(fake->answer(k.type, msg(k.answer, k.reply)));
        k.call(c, k.reply);
        // This also empties the fake's record, so each row sees its own request alone.
        auto req = only_request();
        EXPECT_EQ(req.type(), k.type);
        EXPECT_EQ(req.flags(), 0u);
        EXPECT_EQ(req.body(), k.body);
        // Expected of the reading calls as well as of those that change something: a Get or Dump
        // goes out marked privileged like an Add.
        EXPECT_TRUE(req.privileged);
    }
}

// A Status reply carries the daemon's error number; one beyond the kernel's
// range is no error number.
TEST_F(Client, StatusErrors)
{
    open();
    struct covraPort port = {};
    for (int err : {ENOENT, EPERM, EEXIST, EINVAL}) {
        ASSERT_TRUE(fake->answer(COVRAD_MSG_GET_PORT, FakeCovrad::status(err)));
        // Cleared in each round, so that the number left by the round before cannot pass for this
        // one's.
        errno = 0;
        EXPECT_EQ(covrac_get_port(c, &port), -1);
        EXPECT_EQ(errno, err);
    }
    // Linux error numbers end at 4095, so 100000 cannot be one. The client reports a malformed
    // reply instead of handing the value on in errno.
    ASSERT_TRUE(fake->answer(COVRAD_MSG_GET_PORT, FakeCovrad::status(100000)));
    EXPECT_EQ(covrac_get_port(c, &port), -1);
    EXPECT_EQ(errno, EBADMSG);
    // Refused at the IPC level.
    ASSERT_TRUE(fake->refuse(COVRAD_MSG_GET_PORT));
    EXPECT_EQ(covrac_get_port(c, &port), -1);
    EXPECT_EQ(errno, EPERM);
}

// Malformed replies: each fails with EBADMSG and copies nothing.
TEST_F(Client, MalformedReplies)
{
    LogCapture log;
    open();
    const auto radio = patterned<struct covraRadio>(1);
    struct Case {
        const char *what;
        // The whole message including its header, so that a row can cut the header itself.
        Bytes reply;
        const char *line; // logged, or null
    };
    // The lengths follow from an 8-byte header, 8 bytes of fixed list part and 880 bytes per
    // radio: 8 + 8 + 880 = 896. With a count of 3, 2640 bytes would be needed where 880 are left.
    // With a count of 2^28 + 1, a 32-bit product would be exactly 880 and match the one record
    // present, so only a check in wider arithmetic, or by division, refuses it.
    const std::vector<Case> cases = {
        {"empty", {}, "Short IPC response 0 bytes"},
        {"half a header", {COVRAD_MSG_RADIOS, 0, 0, 0}, "Short IPC response 4 bytes"},
        {"seven bytes", Bytes(7, 0), "Short IPC response 7 bytes"},
        {"fixed part cut", msg(COVRAD_MSG_RADIOS, u32(0)), "Short IPC response 12 bytes"},
        {"count above the records", msg(COVRAD_MSG_RADIOS, cat({u32(3), u32(0), raw(radio)})),
         "Short IPC response 896 bytes"},
        // 2^28 × 880 is 55 × 2^32: 0 in 32 bits.
        {"count wrapping 2^32", msg(COVRAD_MSG_RADIOS, cat({u32(1u << 28), u32(0)})),
         "Short IPC response 16 bytes"},
        {"count wrapping to the records present",
         msg(COVRAD_MSG_RADIOS, cat({u32((1u << 28) + 1), u32(0), raw(radio)})),
         "Short IPC response 896 bytes"},
        {"another type", msg(COVRAD_MSG_SERVICES, cat({u32(0), u32(0)})),
         "Unexpected IPC response 34"},
        {"a bare success unasked", FakeCovrad::status(0), "Unexpected IPC response 0"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        ASSERT_TRUE(fake->answer(COVRAD_MSG_DUMP_RADIOS, k.reply));
        struct array a;
        // The array is given 8-byte elements and one marked entry, which resemble no radio list.
        // If the client reset the array before it had checked the reply, the element size or count
        // would show it.
        array_init(&a, sizeof(uint64_t));
        uint64_t mark = 0x5a5a5a5a5a5a5a5a;
        ASSERT_NE(array_append(&a, &mark), nullptr);
        errno = 0;
        EXPECT_EQ(covrac_dump_radios(c, &a), -1);
        EXPECT_EQ(errno, EBADMSG);
        // The array is as it was: element size, count and content.
        EXPECT_EQ(a.elsize, sizeof(uint64_t));
        ASSERT_EQ(a.count, 1u);
        EXPECT_EQ(*array_at<uint64_t>(&a, 0), mark);
        array_purge(&a);
        EXPECT_TRUE(log.has(k.line)) << k.line;
    }

    // A record reply cut short leaves the caller's records as they were.
    ASSERT_TRUE(fake->answer(COVRAD_MSG_GET_RADIO,
                             msg(COVRAD_MSG_NEW_RADIO, cat({raw(radio), Bytes(100, 1)}))));
    // The radio record itself arrives whole, and only the part after it is cut to 100 bytes. That
    // r still stays untouched shows that the length of the full reply is checked before the first
    // record is copied.
    auto r = patterned<struct covraRadio>(9);
    const auto before = r;
    EXPECT_EQ(covrac_get_radio(c, 1, &r, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EBADMSG);
    EXPECT_TRUE(same(r, before));
}

// An empty list leaves the caller's array empty, with the record size.
TEST_F(Client, EmptyList)
{
    open();
    ASSERT_TRUE(fake->answer(COVRAD_MSG_DUMP_VAPS, msg(COVRAD_MSG_VAPS, Bytes(8, 0))));
    struct array a;
    array_init(&a, 1);
    // Puts one entry in the array beforehand, so that the count of 0 below shows the call emptied
    // it and did not just leave it alone.
    ASSERT_NE(array_append(&a, nullptr), nullptr);
    EXPECT_EQ(covrac_dump_vaps(c, 3, &a), 0);
    EXPECT_EQ(a.count, 0u);
    EXPECT_EQ(a.elsize, sizeof(struct covraServiceBSS));
    array_purge(&a);
}

// Forced Add and Remove: a bare success may stand in for the record, unless
// the caller of a Remove wants the removed record.
TEST_F(Client, ForcedAddAndRemove)
{
    // The flag is given once, at open, and then goes out in the requests, as the check on
    // req.flags() shows.
    open(COVRAC_FORCE);
    const auto sent = patterned<struct covraControl>(3);

    // Add of an existing control, answered by a bare success.
    ASSERT_TRUE(fake->answer(COVRAD_MSG_ADD_CONTROL, FakeCovrad::status(0)));
    auto rec = sent;
    EXPECT_EQ(covrac_add_control(c, &rec), 0);
    // With no record in the reply, the caller's record keeps what was sent. A return of 0 from a
    // forced Add therefore does not tell whether the record was refreshed from the daemon.
    EXPECT_TRUE(same(rec, sent));
    auto req = only_request();
    EXPECT_EQ(req.flags(), COVRAC_FORCE);
    EXPECT_EQ(req.body(), raw(sent));

    // Add answered by the record: it is copied.
    const auto existing = patterned<struct covraControl>(4);
    ASSERT_TRUE(fake->answer(COVRAD_MSG_ADD_CONTROL, msg(COVRAD_MSG_NEW_CONTROL, raw(existing))));
    // When the daemon does send a record it wins over the shortcut: rec changes from seed 3 to
    // seed 4.
    EXPECT_EQ(covrac_add_control(c, &rec), 0);
    EXPECT_TRUE(same(rec, existing));
    fake->clear();

    // A bare success to a forced Add of a radio and a service.
    ASSERT_TRUE(fake->answer(COVRAD_MSG_ADD_RADIO, FakeCovrad::status(0)));
    auto radio = covra_mib_default_radio;
    auto phy = patterned<struct dot11_phy_mib>(5);
    const auto phy_before = phy;
    // The phy record is output only, so after a bare success it holds whatever the caller had in
    // it. Callers that force an Add must not read it as the radio's state without filling it
    // first.
    EXPECT_EQ(covrac_add_radio(c, &radio, &phy, nullptr), 0);
    EXPECT_TRUE(same(radio, covra_mib_default_radio) && same(phy, phy_before));
    ASSERT_TRUE(fake->answer(COVRAD_MSG_ADD_SERVICE, FakeCovrad::status(0)));
    auto service = patterned<struct covraService>(6);
    auto auth = dot11_default_auth_config;
    EXPECT_EQ(covrac_add_service(c, &service, &auth), 0);
    EXPECT_TRUE(same(auth, dot11_default_auth_config));
    fake->clear();

    // Remove of a missing object: a bare success without an out-pointer ...
    for (uint32_t type :
         {COVRAD_MSG_REMOVE_CONTROL, COVRAD_MSG_REMOVE_RADIO, COVRAD_MSG_REMOVE_SERVICE})
        ASSERT_TRUE(fake->answer(type, FakeCovrad::status(0)));
    // The answers installed above stay in force until they are replaced, so the calls below with
    // out-pointers get the same bare success as these three and differ only in what the caller
    // asks for.
    EXPECT_EQ(covrac_remove_control(c, "ctl", nullptr), 0);
    EXPECT_EQ(covrac_remove_radio(c, 5, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(covrac_remove_service(c, 6, nullptr, nullptr), 0);
    // ... but not with one: the removed record was wanted.
    struct covraControl out = {};
    errno = 0;
    EXPECT_EQ(covrac_remove_control(c, "ctl", &out), -1);
    EXPECT_EQ(errno, EBADMSG);
    // One out-pointer is enough to demand the record. Here just the phy pointer is set, and in the
    // service call just the authentication pointer, so the test for a wanted record must look at
    // each of them.
    EXPECT_EQ(covrac_remove_radio(c, 5, nullptr, &phy, nullptr), -1);
    EXPECT_EQ(errno, EBADMSG);
    EXPECT_EQ(covrac_remove_service(c, 6, nullptr, &auth), -1);
    EXPECT_EQ(errno, EBADMSG);
    // The shortcut is back afterwards, after a failure as after a success.
    EXPECT_EQ(c->status_ok & 1, 1u);
    EXPECT_EQ(covrac_remove_control(c, "ctl", nullptr), 0);
    ASSERT_TRUE(fake->answer(COVRAD_MSG_REMOVE_CONTROL, msg(COVRAD_MSG_DELETE_CONTROL, raw(sent))));
    // The same Remove with an out-pointer succeeds once the reply carries the record, and the bit
    // must be back after this path too.
    EXPECT_EQ(covrac_remove_control(c, "ctl", &out), 0);
    EXPECT_TRUE(same(out, sent));
    EXPECT_EQ(c->status_ok & 1, 1u);

    // The daemon's refusal stays a refusal.
    ASSERT_TRUE(fake->answer(COVRAD_MSG_REMOVE_RADIO, FakeCovrad::status(ENOENT)));
    // Forcing accepts a status of 0 in place of a record. It does not turn an error status into
    // success, even for an object that is missing.
    EXPECT_EQ(covrac_remove_radio(c, 5, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(errno, ENOENT);
}

// Without the force flag a bare success is no answer to an Add.
TEST_F(Client, UnforcedAddWantsTheRecord)
{
    open();
    ASSERT_TRUE(fake->answer(COVRAD_MSG_ADD_CONTROL, FakeCovrad::status(0)));
    auto rec = patterned<struct covraControl>(3);
    EXPECT_EQ(covrac_add_control(c, &rec), -1);
    EXPECT_EQ(errno, EBADMSG);
    // The request did go out, without the force flag. The failure comes from judging the reply,
    // not from a refusal to send.
    EXPECT_EQ(only_request().flags(), 0u);
}

// Names that do not fit their field are refused before anything is sent: a
// name cut short could name another object.
TEST_F(Client, LongNames)
{
    open();
    ASSERT_TRUE(fake->answer(COVRAD_MSG_GET_CONTROL,
                             msg(COVRAD_MSG_NEW_CONTROL, raw(patterned<struct covraControl>(1)))));
    ASSERT_TRUE(fake->answer(COVRAD_MSG_REMOVE_CONTROL, FakeCovrad::status(0)));
    // A pool record of zeros and a site count of 0 make a complete reply, so the mempool call with
    // a fitting name returns 0.
    const struct mempool_info no_pool = {};
    const Bytes pool_reply = msg(COVRAD_MSG_NEW_MEMPOOL, cat({raw(no_pool), u32(0)}));
    ASSERT_TRUE(fake->answer(COVRAD_MSG_GET_MEMPOOL, pool_reply));
    // The longest names that fit: 255 characters in a field of 256 and 31 in one of 32, each
    // leaving one byte for the closing zero.
    const std::string host255(255, 'h'), pool31(31, 'p');

    EXPECT_EQ(covrac_get_control(c, host255.c_str(), nullptr), 0);
    EXPECT_EQ(only_request().body(), name_field(host255, 256));
    EXPECT_EQ(covrac_get_mempool(c, pool31.c_str(), nullptr, nullptr), 0);
    EXPECT_EQ(only_request().body(), name_field(pool31, 32));

    // One character more fills the field completely and leaves no room for the zero. The Remove
    // below goes over by three, 258 characters, so the check is not just for one exact length.
    const std::string host256 = host255 + "x", pool32 = pool31 + "x";
    errno = 0;
    EXPECT_EQ(covrac_get_control(c, host256.c_str(), nullptr), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    errno = 0;
    EXPECT_EQ(covrac_remove_control(c, (host256 + "yz").c_str(), nullptr), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    errno = 0;
    EXPECT_EQ(covrac_get_mempool(c, pool32.c_str(), nullptr, nullptr), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    // The earlier requests were cleared by only_request(), so an empty list means that none of the
    // three refused calls reached the daemon.
    EXPECT_TRUE(fake->requests().empty());
}

// A service's PSK goes out in its request; a later, shorter request must not
// leave it in the request buffer.
TEST_F(Client, RequestBufferKeepsNoKey)
{
    open();
    auto service = patterned<struct covraService>(5);
    struct dot11_auth_config auth = {};
    // A run of distinct values in a structure that is otherwise zero makes the key easy to find in
    // the buffer.
    for (size_t i = 0; i < sizeof(auth.dot11RSNAConfigPSKValue); i++)
        auth.dot11RSNAConfigPSKValue[i] = uint8_t(0xc0 + i);
    // The fake answers both with an error: the requests are what counts.
    EXPECT_EQ(covrac_modify_service(c, &service, &auth), -1);
    // This request has no body, so writing it overwrites little of the buffer. Key bytes further
    // on would survive unless the client cleared them.
    EXPECT_EQ(covrac_get_port(c, nullptr), -1);
    const auto *buf = static_cast<const uint8_t *>(c->req._buffer);
    const uint8_t *psk = auth.dot11RSNAConfigPSKValue;
    const size_t len = sizeof(auth.dot11RSNAConfigPSKValue);
    // Makes sure the loop below runs at least once; with a smaller buffer it would pass without
    // comparing anything.
    ASSERT_GE(c->req.capacity, len);
    // Searches up to the capacity and not just the length in use, because remains of an earlier
    // request lie beyond the end of the current one. Every offset is tried, so the test does not
    // depend on where the key sat in the message.
    for (size_t at = 0; at + len <= c->req.capacity; at++)
        ASSERT_NE(memcmp(buf + at, psk, len), 0) << "PSK left at " << at;
}

// ---- transactions and logging ----

TEST_F(Client, TransactionsAndLog)
{
    open();
    EXPECT_EQ(covrac_check(c), 0);
    // Opens a transaction that lasts until covrac_commit(). The same covrac_check() call is made
    // before, inside and after it to show the change both ways.
    ASSERT_EQ(covrac_configure(c), 0);
    // In configure mode the daemon is not settled.
    EXPECT_EQ(covrac_check(c), -1);
    EXPECT_EQ(covrac_commit(c), 0);
    EXPECT_EQ(covrac_check(c), 0);

    // Each member is given a value other than zero, so that one lost on the way to the fake or
    // back would differ from the zeroed structure it is read into.
    struct log_config set = {3, LOG_OPT_PID, {0x02, 0, 0, 0, 0, 9}, LOG_MOD_COVRAD};
    ASSERT_EQ(covrac_set_log(c, &set), 0);
    struct log_config got = {};
    ASSERT_EQ(covrac_get_log(c, &got), 0);
    EXPECT_TRUE(same(got, set));
}

// ---- subscriptions and notifications ----

struct Seen {
    // Calls are kept in a list and not just the last one, so a notification delivered twice, or to
    // two slots, is noticed by the size check.
    std::vector<std::pair<std::string, Bytes>> calls;
};

// Copies the record while the callback runs, so the later checks do not depend on how long the
// pointer stays valid. The number of bytes comes from T, the type the slot is declared with.
template <typename T> void note(const char *slot, void *user, const T *rec)
{
    static_cast<Seen *>(user)->calls.emplace_back(slot, raw(*rec));
}

struct covrac_ops recording_ops()
{
    // Starts from zeros and fills the slots one by one; a test that wants an empty slot sets it
    // back to null. The lambdas capture nothing, which lets them convert to plain C function
    // pointers, so the Seen object has to travel through the user pointer.
    struct covrac_ops o = {};
    o.new_port = [](void *u, const struct covraPort *r) { note("new_port", u, r); };
    o.delete_port = [](void *u, const struct covraPort *r) { note("delete_port", u, r); };
    o.new_control = [](void *u, const struct covraControl *r) { note("new_control", u, r); };
    o.delete_control = [](void *u, const struct covraControl *r) { note("delete_control", u, r); };
    o.new_device = [](void *u, const struct covraDevice *r) { note("new_device", u, r); };
    o.delete_device = [](void *u, const struct covraDevice *r) { note("delete_device", u, r); };
    o.new_radio = [](void *u, const struct covraRadio *r) { note("new_radio", u, r); };
    o.delete_radio = [](void *u, const struct covraRadio *r) { note("delete_radio", u, r); };
    o.new_service = [](void *u, const struct covraService *r) { note("new_service", u, r); };
    o.delete_service = [](void *u, const struct covraService *r) { note("delete_service", u, r); };
    o.new_vif = [](void *u, const struct covraRadioBSS *r) { note("new_vif", u, r); };
    o.delete_vif = [](void *u, const struct covraRadioBSS *r) { note("delete_vif", u, r); };
    o.new_vap = [](void *u, const struct covraServiceBSS *r) { note("new_vap", u, r); };
    o.delete_vap = [](void *u, const struct covraServiceBSS *r) { note("delete_vap", u, r); };
    o.new_flow = [](void *u, const struct covraFlow *r) { note("new_flow", u, r); };
    o.delete_flow = [](void *u, const struct covraFlow *r) { note("delete_flow", u, r); };
    return o;
}

// A notification as the daemon sends it: its whole fixed body, the record
// first.
Bytes notification(uint32_t type, uint8_t seed)
{
    // The body covers the type's full fixed size without the header, since a shorter message is
    // dropped by the client. The pattern runs on past the record, which lets a test see where the
    // copy stops.
    Bytes body(covrad_msg_fixed_size(type) - COVRAD_MSG_HDRLEN);
    for (size_t i = 0; i < body.size(); i++)
        body[i] = uint8_t(seed + i * 3);
    return msg(type, body);
}

TEST_F(Client, Subscriptions)
{
    struct Cat {
        uint32_t category, new_type, delete_type;
    };
    // The numbers are written out and not taken from the header's constants, so a message type
    // that shifts its value fails here. They follow no rule that could replace the table: port has
    // 14 and 15, but control has 7 and 9.
    const Cat cats[] = {
        {0, 14, 15}, {1, 7, 9},   {2, 17, 18}, {3, 21, 23},
        {4, 29, 31}, {5, 38, 39}, {6, 43, 44}, {7, 48, 49},
    };
    for (const auto &k : cats) {
        uint32_t n = 0, d = 0;
        ASSERT_EQ(covrac_event_types(k.category, &n, &d), 0);
        EXPECT_EQ(n, k.new_type);
        EXPECT_EQ(d, k.delete_type);
    }
    uint32_t n, d;
    errno = 0;
    // Valid categories run from 0 to 7, so 8 is the first one past the end.
    EXPECT_EQ(covrac_event_types(8, &n, &d), -1);
    EXPECT_EQ(errno, EINVAL);

    open();
    errno = 0;
    EXPECT_EQ(covrac_subscribe(c, 8), -1);
    EXPECT_EQ(errno, EINVAL);
    // The bad category is refused before any subscription reaches the fake.
    EXPECT_TRUE(fake->subscriptions().empty());
    ASSERT_EQ(covrac_subscribe(c, COVRAC_RADIO), 0);
    ASSERT_EQ(covrac_subscribe(c, COVRAC_FLOW), 0);
    // One category stands for two message types, new and then delete: 21 and 23 for radios, 48 and
    // 49 for flows. The second subscription adds to the first and does not replace it.
    EXPECT_EQ(fake->subscriptions(), (std::vector<uint32_t>{21, 23, 48, 49}));
    // The transaction around the subscription was closed.
    EXPECT_EQ(covrac_check(c), 0);
}

// Every notification type reaches its slot with a copy of its record only.
TEST_F(Client, NotificationsReachTheirSlots)
{
    Seen seen;
    struct covrac_ops ops = recording_ops();
    open(0, &ops, &seen);
    // Every category is subscribed first, as the fake is expected to deliver each of the types
    // below to one client.
    for (uint32_t cat = 0; cat < COVRAC_CATEGORIES; cat++)
        ASSERT_EQ(covrac_subscribe(c, cat), 0);

    struct Kind {
        uint32_t type;
        const char *slot;
        size_t record;
    };
    // The type numbers are again literal. The record size is that of the slot's type and may be
    // less than the message body.
    const Kind kinds[] = {
        {14, "new_port", sizeof(struct covraPort)},
        {15, "delete_port", sizeof(struct covraPort)},
        {7, "new_control", sizeof(struct covraControl)},
        {9, "delete_control", sizeof(struct covraControl)},
        {17, "new_device", sizeof(struct covraDevice)},
        {18, "delete_device", sizeof(struct covraDevice)},
        {21, "new_radio", sizeof(struct covraRadio)},
        {23, "delete_radio", sizeof(struct covraRadio)},
        {29, "new_service", sizeof(struct covraService)},
        {31, "delete_service", sizeof(struct covraService)},
        {38, "new_vif", sizeof(struct covraRadioBSS)},
        {39, "delete_vif", sizeof(struct covraRadioBSS)},
        {43, "new_vap", sizeof(struct covraServiceBSS)},
        {44, "delete_vap", sizeof(struct covraServiceBSS)},
        {48, "new_flow", sizeof(struct covraFlow)},
        {49, "delete_flow", sizeof(struct covraFlow)},
    };
    for (const auto &k : kinds) {
        SCOPED_TRACE(k.slot);
        // The type number serves as seed, so the contents differ from one kind to the next and a
        // record left from an earlier round would not match.
        Bytes note = notification(k.type, uint8_t(k.type));
        ASSERT_EQ(fake->notify(k.type, note), 1);
        seen.calls.clear();
        // The return value is the length of the whole message, header included, not the length of
        // the record handed to the callback.
        EXPECT_EQ(covrac_process(c), (ssize_t)note.size());
        ASSERT_EQ(seen.calls.size(), 1u);
        EXPECT_EQ(seen.calls[0].first, k.slot);
        // The record starts right after the 8-byte header. What follows it in the body must not
        // reach the callback.
        EXPECT_EQ(seen.calls[0].second,
                  Bytes(note.begin() + 8, note.begin() + 8 + (ptrdiff_t)k.record));
    }
    // Nothing left queued.
    EXPECT_EQ(covrac_process(c), -1);
    EXPECT_EQ(errno, EAGAIN);
}

// Short, unknown and unwanted notifications are dropped; no callback runs.
TEST_F(Client, NotificationsDropped)
{
    LogCapture log;
    Seen seen;
    struct covrac_ops ops = recording_ops();
    // Removes one slot from the otherwise full set, to show that a valid notification without a
    // callback passes quietly.
    ops.delete_vap = nullptr;
    open(0, &ops, &seen);
    ASSERT_EQ(covrac_subscribe(c, COVRAC_RADIO), 0);
    ASSERT_EQ(covrac_subscribe(c, COVRAC_VAP), 0);

    struct Case {
        Bytes note;
        const char *line; // logged, or null
    };
    Bytes radio = notification(COVRAD_MSG_NEW_RADIO, 1);
    // The log line takes two forms. Messages too short for their type, or for the count they
    // carry, are reported by length: 5 radios announced with none present make 8 + 8 = 16 bytes.
    // Messages of a fitting length that are not notifications, such as an empty radio list, are
    // reported by type, here 26.
    const std::vector<Case> cases = {
        {Bytes(radio.begin(), radio.begin() + 100),
         "Discarding unknown IPC notification 100 bytes"},
        {Bytes(radio.begin(), radio.begin() + 4), "Discarding unknown IPC notification 4 bytes"},
        {Bytes(radio.begin(), radio.begin() + 1), "Discarding unknown IPC notification 1 bytes"},
        {msg(COVRAD_MSG_RADIOS, Bytes(8, 0)), "Discarding unknown IPC notification 26"},
        {msg(COVRAD_MSG_RADIOS, cat({u32(5), u32(0)})),
         "Discarding unknown IPC notification 16 bytes"},
        {msg(99), "Discarding unknown IPC notification 99"},
        // A type with no slot: dropped without a word.
        {notification(COVRAD_MSG_DELETE_VAP, 2), nullptr},
    };
    for (const auto &k : cases) {
        // Cleared in each round, so that a line from an earlier row cannot satisfy this one and
        // the silent row can demand an empty log.
        log.lines.clear();
        // Each note is sent under the subscribed new-radio type, whatever its own header says. The
        // client must go by the header it finds in the message.
        ASSERT_EQ(fake->notify(COVRAD_MSG_NEW_RADIO, k.note), 1);
        // A dropped notification still returns its length. The caller sees that something was
        // consumed and does not take it for an empty queue or an error.
        EXPECT_EQ(covrac_process(c), (ssize_t)k.note.size());
        if (k.line)
            EXPECT_TRUE(log.has(k.line)) << k.line;
        else
            EXPECT_TRUE(log.lines.empty());
    }
    EXPECT_TRUE(seen.calls.empty());
}

// ---- the bounded reply reader on a crafted reply ----

class Reader : public ::testing::Test
{
  protected:
    // A client with no connection whose accepted reply body is `body`.
    void accept(const Bytes &b, uint32_t flags = 0)
    {
        // The bytes are copied into the fixture first, because the client only points at them;
        // pointing at the argument would leave c.rsp dangling after the call. Resetting c
        // afterwards also puts the read offset back to 0.
        body = b;
        c = {};
        c.flags = flags;
        // Sets the bit that allows a bare success. It has effect only together with COVRAC_FORCE
        // in the flags: with flags 0 an exhausted body is an error, as the first test below shows.
        c.status_ok = 1;
        c.rsp = body.data();
        c.rsp_len = (uint32_t)body.size();
    }
    // Owns the bytes that c.rsp points into, so it must not be changed while a test is still
    // reading through c.
    Bytes body;
    struct covrac c = {};
};

TEST_F(Reader, ExtractWithinTheBody)
{
    accept({1, 2, 3, 4, 5, 6});
    uint8_t out[4] = {9, 9, 9, 9};
    ASSERT_EQ(covrac_extract(&c, out, 4), 0);
    EXPECT_EQ(memcmp(out, body.data(), 4), 0);
    EXPECT_EQ(c.rsp_off, 4u);
    // Past the end: nothing taken, errno says why.
    errno = 0;
    // Two bytes are left and three are asked for. The request is refused as a whole: the offset
    // stays at 4 and out keeps the bytes of the first call, with no partial copy of the two.
    EXPECT_EQ(covrac_extract(&c, out, 3), -1);
    EXPECT_EQ(errno, EBADMSG);
    EXPECT_EQ(c.rsp_off, 4u);
    EXPECT_EQ(out[0], 1);
    // The rest exactly: the view is emptied.
    ASSERT_EQ(covrac_extract(&c, nullptr, 2), 0);
    EXPECT_EQ(c.rsp, nullptr);
    EXPECT_EQ(c.rsp_len, 0u);
    errno = 0;
    EXPECT_EQ(covrac_extract(&c, out, 1), -1);
    EXPECT_EQ(errno, EBADMSG);
}

// An empty body of a forced request is a bare success: records stay.
TEST_F(Reader, BareSuccessLeavesRecords)
{
    accept({}, COVRAC_FORCE);
    uint8_t out[4] = {9, 9, 9, 9};
    // Returns success though four bytes were asked for and none are there, so out keeps its 9s.
    // With the bit cleared below, the same call on the same empty body fails.
    EXPECT_EQ(covrac_extract(&c, out, 4), 0);
    EXPECT_EQ(out[0], 9);
    c.status_ok = 0;
    EXPECT_EQ(covrac_extract(&c, out, 4), -1);
    EXPECT_EQ(errno, EBADMSG);
}

// Counts from the daemon are compared with what is left, never multiplied
// in 32 bits first: 2^28 records of 16 bytes are 2^32 bytes, 0 in 32 bits.
TEST_F(Reader, ExportCountsAreBounded)
{
    struct Case {
        size_t present; // bytes of the body
        uint32_t n;
        size_t size;
        bool ok;
    };
    // 32 bytes hold exactly two records of 16, so a full fit is accepted, and so is a count of 0
    // with bytes left over. The wrapping rows are chosen so that a 32-bit product would look
    // harmless: (2^28 + 1) * 16 becomes 16, just what is present, and 44 * 97612894 becomes 40,
    // which is below the 44 present.
    const Case cases[] = {
        {32, 2, 16, true},
        {32, 0, 16, true},
        {32, 3, 16, false},
        {16, 1u << 28, 16, false},
        {16, (1u << 28) + 1, 16, false},
        {44, 97612894, 44, false}, // 44 × n is 2^32 + 40
        {40, 0xffffffff, 40, false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(std::to_string(k.n) + " x " + std::to_string(k.size));
        accept(Bytes(k.present, 0x33));
        struct array a;
        // One marked byte in an array of 1-byte elements, a size none of the rows uses, so both a
        // reset and a partial fill would show after a refusal.
        array_init(&a, 1);
        uint8_t mark = 0x77;
        ASSERT_NE(array_append(&a, &mark), nullptr);
        errno = 0;
        int rc = covrac_export(&c, &a, k.n, k.size);
        if (k.ok) {
            EXPECT_EQ(rc, 0);
            // The array is replaced, not appended to: the marked entry is gone, and with n = 0 the
            // count drops to 0.
            EXPECT_EQ(a.count, k.n);
            EXPECT_EQ(a.elsize, k.size);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(errno, EBADMSG);
            EXPECT_EQ(a.count, 1u);
            EXPECT_EQ(a.elsize, 1u);
            EXPECT_EQ(*array_at<uint8_t>(&a, 0), mark);
            // A refused export consumes nothing, so the reader stands where it stood before the
            // call.
            EXPECT_EQ(c.rsp_off, 0u);
        }
        array_purge(&a);
    }
}

} // namespace
