// The local control socket through the runtime's IPC client: the real
// covrad as its owner and as nobody, and a daemon object of the test's own
// (with objects the test puts into its tables) served to client processes.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "covrad/covrad_radio.h"
#include "covrad/covrad_service.h"
#include "covrad_harness.h"
#include "covrad_rig.h"
#include "lib80211/dot11_mib.h"

using namespace covradrig;
using covradtest::Harness;

namespace
{

// The cast checks no length and copies nothing, so the result points into b and holds only while b
// lives unchanged. Callers check the status or the number of messages first.
const struct covrad_msg *as_msg(const Bytes &b)
{
    return reinterpret_cast<const struct covrad_msg *>(b.data());
}

// Every privileged command from nobody is refused before anything looks at
// it; from the owner it runs.
TEST(CovradServer, PrivilegedCommandsNeedTheOwner)
{
    WITH_NETNS(ns);
    Rig rig;
    ASSERT_TRUE(rig.start()) << rig.log();
    const uint32_t privileged[] = {
        COVRAD_MSG_ADD_CONTROL, COVRAD_MSG_REMOVE_CONTROL, COVRAD_MSG_MODIFY_CONTROL,
        COVRAD_MSG_ADD_RADIO,   COVRAD_MSG_REMOVE_RADIO,   COVRAD_MSG_MODIFY_RADIO,
        COVRAD_MSG_ADD_SERVICE, COVRAD_MSG_REMOVE_SERVICE, COVRAD_MSG_MODIFY_SERVICE,
        COVRAD_MSG_MODIFY_FLOW,
    };
    for (uint32_t type : privileged) {
        SCOPED_TRACE(covrad_msg_name(type));
        // The same message goes out twice and only the sender differs, so a changed answer can
        // come from nothing but who asked.
        Reply r = rig.request(msg(type), NOBODY);
        // A status can also come from a broken exchange, so the transport flag is checked first.
        // EPERM then counts as the daemon's own answer.
        EXPECT_FALSE(r.transport_error) << strerror(r.status);
        EXPECT_EQ(r.status, EPERM);
        r = rig.request(msg(type), OWNER);
        EXPECT_FALSE(r.transport_error);
        // The owner's request has no useful record in it and may well fail for another reason.
        // Getting past the permission check is all that is asked here.
        EXPECT_NE(r.status, EPERM);
    }
    // Reading is for everyone; the device record carries no login key.
    Reply r = rig.request(msg(COVRAD_MSG_GET_DEVICE), NOBODY);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.type(), COVRAD_MSG_NEW_DEVICE);
    EXPECT_EQ(r.msg()->u.device.covraEnvironment, COVRA_ENVIRONMENT_ANY);
    r = rig.request(msg(COVRAD_MSG_DUMP_RADIOS), NOBODY);
    ASSERT_EQ(r.status, 0);
    // An empty dump is the 16 bytes in front of the first record and nothing more, since the
    // daemon has just started and no radio was added.
    EXPECT_EQ(r.bytes.size(), 16u);
    EXPECT_EQ(rig.stop(), 0) << rig.log();
}

TEST(CovradServer, MalformedRequestsAndRecords)
{
    WITH_NETNS(ns);
    Rig rig;
    ASSERT_TRUE(rig.start()) << rig.log();
    // A count that wraps a 32-bit length is a short message.
    Bytes radios = msg(COVRAD_MSG_RADIOS);
    uint32_t count = 4880645; // 16 + count * 880 wraps to 336
    // The record count lies at byte 8 and the records begin at byte 16. Only the count is
    // overwritten; the message itself keeps its length, so the count promises far more than was
    // sent.
    memcpy(radios.data() + 8, &count, 4);
    EXPECT_EQ(rig.request(radios).status, EBADMSG);
    // Six bytes end before the count at byte 8, so the length has to be checked before such fields
    // are read.
    EXPECT_EQ(rig.request(Bytes(6, 0)).status, EBADMSG);
    EXPECT_EQ(rig.request(msg(60)).status, EPERM);

    // Records whose counts exceed their arrays change nothing.
    struct covraRadio rec = covra_mib_default_radio;
    rec.covraRadioIfIndex = 1;
    rec.covraRadioBSSIfCount = 200;
    EXPECT_EQ(rig.request(msg(COVRAD_MSG_ADD_RADIO, rec)).status, EINVAL);
    // The first bad count is put back to zero, otherwise it would still cause the refusal and the
    // template length would go untested.
    rec.covraRadioBSSIfCount = 0;
    rec.covraPHYTemplateLength = 600;
    EXPECT_EQ(rig.request(msg(COVRAD_MSG_ADD_RADIO, rec)).status, EINVAL);
    // The dump shows that neither refused record left a radio behind, which the EINVAL replies
    // alone would not prove.
    Reply r = rig.request(msg(COVRAD_MSG_DUMP_RADIOS));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.msg()->u.radios.num_mibs, 0u);

    // Controller entries through the socket.
    struct covraControl control = {};
    snprintf(control.covraControlName, sizeof(control.covraControlName), "ctl.example");
    // A successful add is answered with the new entry, not with a bare status, so the reply's type
    // is what gets compared.
    EXPECT_EQ(rig.request(msg(COVRAD_MSG_ADD_CONTROL, control)).type(), COVRAD_MSG_NEW_CONTROL);
    // The entry added above is read back as nobody: the list of controllers is open to everyone,
    // though changing it is not.
    r = rig.request(msg(COVRAD_MSG_DUMP_CONTROLS), NOBODY);
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(r.msg()->u.controls.num_mibs, 1u);
    EXPECT_STREQ(r.msg()->u.controls.mibs[0].covraControlName, "ctl.example");
    EXPECT_EQ(rig.stop(), 0) << rig.log();
}

// 300 flows: the reply outgrows the server's buffer, which grows and runs
// the command again.
TEST(CovradServer, DumpFlowsAfterTheBufferRetry)
{
    WITH_NETNS(ns);
    Harness h(true);
    ASSERT_TRUE(h.ok()) << h.error;
    for (int i = 0; i < 300; i++) {
        // The index is spread over the last two bytes, so every flow has its own BSSID: i = 299
        // gives 01 2b. Client addresses repeat every seven flows, which means that the BSSID alone
        // keeps the pairs distinct.
        const uint8_t b[6] = {0x02, 0xbb, 0, 0, (uint8_t)(i >> 8), (uint8_t)i};
        const uint8_t c[6] = {0x02, 0xcc, 0, 0, 0, (uint8_t)(i % 7)};
        const uint8_t r[6] = {0x02, 0xaa, 0, 0, 0, 1};
        const uint8_t s[16] = {1};
        struct covrad_flow *flow = covrad_flow_create(h.ctl, b, c, r, s, 2);
        memcpy(flow->mib.covraVtrFlowId.first, b, 6);
        memcpy(flow->mib.covraVtrFlowId.second, c, 6);
        // The install time doubles as a serial number from 1 to 300, by which the reply is checked
        // for gaps and repeats further down.
        flow->mib.covraInstallTime = (uint32_t)i + 1;
        covrad_table_insert_flow(h.ctl->table, flow);
    }
    Reply r = h.request(msg(COVRAD_MSG_DUMP_FLOWS), NOBODY);
    ASSERT_EQ(r.status, 0) << strerror(r.status);
    ASSERT_EQ(r.type(), COVRAD_MSG_FLOWS);
    ASSERT_EQ(r.msg()->u.flows.num_mibs, 300u);
    // 16 bytes ahead of the records and 584 for each flow make 175216. An exact match rules out
    // leftovers from the first, too small attempt as well as a cut-off tail.
    EXPECT_EQ(r.bytes.size(), 16u + 300 * 584);
    // Slot 0 stays unused because the serials start at 1, hence 301 entries.
    std::vector<bool> seen(301);
    for (uint32_t i = 0; i < 300; i++) {
        const struct covraFlow *f = &r.msg()->u.flows.mibs[i];
        // Each record is looked up by its addresses in the live table, so the test does not depend
        // on the order in which the dump walks it.
        struct covrad_flow *flow =
            covrad_table_find_flow(h.ctl->table, f->covraBSSID, f->covraClientMAC);
        ASSERT_NE(flow, nullptr);
        EXPECT_EQ(memcmp(f, &flow->mib, sizeof(*f)), 0);
        seen[f->covraInstallTime] = true;
    }
    // With exactly 300 records in the reply, finding all 300 serials also means that none came
    // twice.
    for (int i = 1; i <= 300; i++)
        EXPECT_TRUE(seen[i]) << i;
    // Taking the first flow afresh each time keeps no position across a removal. The loop ends
    // only because the removal takes the flow out of the table.
    while (struct covrad_flow *flow = covrad_table_first_flow(h.ctl->table))
        covrad_ctl_remove_flow(h.ctl, flow);
}

// Secrets leave the daemon only in replies to its owner: the pre-shared key
// of services and VAPs and the device's login key; notifications never
// carry them.
TEST(CovradServer, SecretsOnlyForTheOwner)
{
    WITH_NETNS(ns);
    Harness h(true, true);
    ASSERT_TRUE(h.ok()) << h.error;
    struct covrad_ctl *ctl = h.ctl;
    snprintf(ctl->mib.covraLoginKey, sizeof(ctl->mib.covraLoginKey), "login-secret");

    struct covraService rec = {};
    rec.covraServiceIfCount = 1;
    rec.covraServiceIfIndices[0] = 1; // lo, a radio BSS here: no device of its own
    rec.covraRadioBSSIfIndex = 1;
    struct dot11_auth_config config = dot11_default_auth_config;
    config.ssidLength = 4;
    memcpy(config.dot11DesiredSSID, "home", 4);
    // A nonzero pattern, so that a blanked key and a delivered one cannot be confused in the
    // comparisons below.
    memset(config.dot11RSNAConfigPSKValue, 0x5a, sizeof(config.dot11RSNAConfigPSKValue));
    struct covrad_service *service = covrad_service_create(ctl, &rec, &config);
    ASSERT_NE(service, nullptr);
    // Creating a service does not put it on a list; the caller does that and keeps num_services in
    // step. The request for the service further down needs it to be there.
    list_append(&ctl->services[COVRAD_LIST_CONFIGURE], &service->link);
    ctl->num_services++;

    // A VAP with a real service node, for its HMAC record.
    auto vap = static_cast<struct covrad_vap *>(mempool_zalloc(ctl->vap_pool));
    hashlink_init(&vap->by_key);
    cmultitable_link_init(&vap->by_ifindex);
    const uint8_t bssid[6] = {0x02, 0xbb, 0, 0, 0, 1};
    memcpy(vap->mib.covraServiceBSSID, bssid, 6);
    vap->mib.covraServiceIfIndex = 1;
    vap->auth.config = config;
    struct vtrd_node_mib node = {};
    node.vtrNodeType = VTRD_NODE_SERVICE;
    memcpy(node.vtrNodeBSSID, bssid, 6);
    // Adding the node fills in its id, which the VAP needs in order to name its node to the data
    // plane. The copy below must therefore follow this call.
    ASSERT_EQ(vtrc_add_node(ctl->vantrel, &node, nullptr, 0), 0) << strerror(errno);
    vap->mib.covraVtrNodeId = node.vtrNodeId;
    // The insert comes last, once the interface index and BSSID are set, because those two are
    // what a VAP is looked up by.
    covrad_table_insert_vap(ctl->table, vap);

    struct covrad_msg_get_bss key = {};
    key.ifindex = 1;
    memcpy(key.bssid, bssid, 6);
    const uint8_t zero[32] = {};
    // Both senders make the same requests. The owner's round proves that the secrets are really in
    // place, without which the zeros seen by nobody would mean little.
    for (As who : {OWNER, NOBODY}) {
        SCOPED_TRACE(who == OWNER ? "owner" : "nobody");
        bool owner = who == OWNER;
        Reply r = h.request(msg(COVRAD_MSG_GET_DEVICE), who);
        ASSERT_EQ(r.status, 0) << strerror(r.status);
        EXPECT_STREQ(r.msg()->u.device.covraLoginKey, owner ? "login-secret" : "");
        r = h.request(msg(COVRAD_MSG_GET_SERVICE, uint32_t(1)), who);
        ASSERT_EQ(r.status, 0) << strerror(r.status);
        EXPECT_EQ(memcmp(r.msg()->u.service.auth.dot11RSNAConfigPSKValue,
                         owner ? config.dot11RSNAConfigPSKValue : zero, 32),
                  0);
        r = h.request(msg(COVRAD_MSG_GET_VAP, key), who);
        ASSERT_EQ(r.status, 0) << strerror(r.status);
        EXPECT_EQ(memcmp(r.msg()->u.vap.auth.dot11RSNAConfigPSKValue,
                         owner ? config.dot11RSNAConfigPSKValue : zero, 32),
                  0);
        // Both senders get the station address, so only the key is withheld and the rest of the
        // record still arrives.
        EXPECT_EQ(memcmp(r.msg()->u.vap.hmac.dot11StationID, bssid, 6), 0);
    }

    // Every New-Device, New-Service and New-VAP notification: no secret.
    std::vector<Bytes> notes = h.notifications(
        {COVRAD_MSG_NEW_DEVICE, COVRAD_MSG_NEW_SERVICE, COVRAD_MSG_NEW_VAP},
        [&] {
            covrad_ctl_notify_device(ctl, COVRAD_EVENT_NEW_DEVICE);
            covrad_ctl_notify_service(ctl, service, COVRAD_EVENT_NEW_SERVICE);
            covrad_ctl_notify_vap(ctl, vap, COVRAD_EVENT_NEW_VAP);
        },
        3);
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ(as_msg(notes[0])->type, COVRAD_MSG_NEW_DEVICE);
    EXPECT_EQ(as_msg(notes[0])->u.device.covraLoginKey[0], '\0');
    EXPECT_EQ(as_msg(notes[1])->type, COVRAD_MSG_NEW_SERVICE);
    EXPECT_EQ(memcmp(as_msg(notes[1])->u.service.auth.dot11RSNAConfigPSKValue, zero, 32), 0);
    // The SSID length is still 4, for "home": the authentication record is sent filled in, with
    // just the key blanked.
    EXPECT_EQ(as_msg(notes[1])->u.service.auth.ssidLength, 4);
    EXPECT_EQ(as_msg(notes[2])->type, COVRAD_MSG_NEW_VAP);
    EXPECT_EQ(memcmp(as_msg(notes[2])->u.vap.auth.dot11RSNAConfigPSKValue, zero, 32), 0);
    EXPECT_EQ(memcmp(as_msg(notes[2])->u.vap.hmac.dot11StationID, bssid, 6), 0);
    // The size worked out from the content must equal the bytes received, so blanking a secret may
    // not shorten or pad a message.
    for (const Bytes &n : notes)
        EXPECT_EQ(covrad_msg_size(n.data(), n.size()), n.size());

    // Undone in the reverse order of the setup: the VAP leaves the table before its node goes, and
    // its memory is returned only when nothing can find it any more.
    covrad_table_remove_vap(ctl->table, vap);
    vtrc_remove_node(ctl->vantrel, node.vtrNodeId, nullptr);
    mempool_release(ctl->vap_pool, vap);
}

TEST(CovradServer, MemoryPools)
{
    WITH_NETNS(ns);
    Harness h(true, true);
    ASSERT_TRUE(h.ok()) << h.error;
    const struct mempool_info *dp = nullptr;
    int dp_pools = vtrc_dump_mempools(h.ctl->vantrel, &dp);
    ASSERT_GT(dp_pools, 0);
    // The name is copied out because the requests below are served over the same data plane
    // connection, and dp need not survive that.
    std::string dp_first = dp[0].memName;
    uint32_t own = 0;
    // The daemon object lives in this process, so walking the pool list here counts the very pools
    // it will report.
    for (struct mempool *p = mempool_first(); p; p = mempool_next(p))
        own++;
    Reply r = h.request(msg(COVRAD_MSG_DUMP_MEMPOOLS), NOBODY);
    ASSERT_EQ(r.status, 0);
    // The data plane's first, then the daemon's own.
    ASSERT_EQ(r.msg()->u.mempools.num_pools, (uint32_t)dp_pools + own);
    EXPECT_EQ(std::string(r.msg()->u.mempools.pools[0].memName), dp_first);
    // Indices 0 to dp_pools - 1 belong to the data plane, which puts the daemon's first pool at
    // index dp_pools.
    EXPECT_STREQ(r.msg()->u.mempools.pools[dp_pools].memName, mempool_first()->info.memName);

    struct covrad_msg_get_mempool name = {};
    snprintf(name.name, sizeof(name.name), "struct covrad_flow");
    r = h.request(msg(COVRAD_MSG_GET_MEMPOOL, name));
    ASSERT_EQ(r.status, 0);
    EXPECT_STREQ(r.msg()->u.new_mempool.info.memName, "struct covrad_flow");
    // The second lookup uses a name taken from the data plane's list, so a search through the
    // daemon's own pools alone would not be enough.
    snprintf(name.name, sizeof(name.name), "%s", dp_first.c_str());
    r = h.request(msg(COVRAD_MSG_GET_MEMPOOL, name));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(std::string(r.msg()->u.new_mempool.info.memName), dp_first);
    snprintf(name.name, sizeof(name.name), "no such pool");
    EXPECT_EQ(h.request(msg(COVRAD_MSG_GET_MEMPOOL, name)).status, ENOENT);
}

} // namespace
