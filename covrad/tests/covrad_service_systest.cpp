// VAPs of a service against a real vantreld: flows attach to and detach
// from them, their Service nodes come and go in the data plane, and a VAP
// that cannot be built leaves nothing behind.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "covrad/covrad_flow.h"
#include "covrad/covrad_service.h"
#include "covrad/covrad_table.h"
#include "covrad_harness.h"
#include "covrad_rig.h"
#include "lib80211/dot11_mib.h"
#include "libcommon/log.h"
#include "libcommon/mempool.h"
#include "testsupport/testsupport.h"
#include "vtrc/vantrelc.h"

using namespace covradrig;
using covradtest::Harness;

namespace
{

const struct covrad_msg *as_msg(const Bytes &b)
{
    return reinterpret_cast<const struct covrad_msg *>(b.data());
}

const uint8_t BSSID[6] = {0x02, 0xbb, 0, 0, 0, 1};

// Starts from the defaults and turns on RSNA with a single cipher and a single authentication
// suite. Attaching a flow to a service with this configuration must yield a node that protects its
// frames.
struct dot11_auth_config wpa2_config()
{
    struct dot11_auth_config c = dot11_default_auth_config;
    c.ssidLength = 4;
    memcpy(c.dot11DesiredSSID, "home", 4);
    c.authOptions |= DOT11_AUTH_RSNA_ACTIVATED;
    c.dot11RSNAConfigGroupCipher = 0x04ac0f00;
    // Both suite arrays are cleared before their first entry is set, so that no default suite
    // stays on offer beside the chosen one.
    memset(c.dot11RSNAConfigPairwiseCipher, 0, sizeof(c.dot11RSNAConfigPairwiseCipher));
    c.dot11RSNAConfigPairwiseCipher[0] = 0x04ac0f00;
    memset(c.dot11RSNAConfigAuthenticationSuite, 0,
           sizeof(c.dot11RSNAConfigAuthenticationSuite));
    c.dot11RSNAConfigAuthenticationSuite[0] = 0x02ac0f00;
    // A repeated byte makes the key easy to recognise in hex when the logs are searched for it.
    memset(c.dot11RSNAConfigPSKValue, 0x5a, 32);
    return c;
}

// The data plane's Service nodes: their ids.
std::vector<uint32_t> service_nodes(struct vtrc *vtrc)
{
    std::vector<uint32_t> ids;
    const struct vtrd_node_mib *nodes;
    int n = vtrc_dump_nodes(vtrc, &nodes);
    for (int i = 0; i < n; i++)
        if (nodes[i].vtrNodeType == VTRD_NODE_SERVICE)
            ids.push_back(nodes[i].vtrNodeId);
    return ids;
}

// A service on lo with two flows of one BSSID, in the test's own process
// with a vantreld attached; built inside the test's network namespace.
struct Vaps {
    // GoogleTest's ASSERT macros return from the enclosing void function and cannot be used in a
    // constructor, hence a separate step. Callers wrap it in ASSERT_NO_FATAL_FAILURE, or they
    // would carry on with a half-built object.
    void build()
    {
        ASSERT_TRUE(h.ok()) << h.error;
        ctl = h.ctl;
        struct covraService rec = {};
        rec.covraServiceIfCount = 1;
        rec.covraServiceIfIndices[0] = 1; // lo, as a radio BSS: no device of its own
        rec.covraRadioBSSIfIndex = 1;
        struct dot11_auth_config config = wpa2_config();
        // The service is put on none of the controller's lists; this object owns it and deletes it
        // in its destructor.
        service = covrad_service_create(ctl, &rec, &config);
        ASSERT_NE(service, nullptr) << strerror(errno);
        for (uint8_t i = 0; i < 2; i++) {
            // The clients end in 01 and 02 while the BSSID is the same, so both flows belong on
            // one VAP.
            const uint8_t client[6] = {0x02, 0xcc, 0, 0, 0, (uint8_t)(i + 1)};
            flows[i] = covrad_flow_create(ctl, BSSID, client, BSSID, service->mib.covraServiceId,
                                          1);
            ASSERT_NE(flows[i], nullptr);
        }
    }

    // Flows are detached and deleted before the service they point to. Releasing a detached flow
    // does nothing, so this works whatever a test has already released. The harness is still alive
    // here, as members are destroyed after this body.
    ~Vaps()
    {
        for (auto *f : flows) {
            covrad_service_release_flow(f);
            covrad_flow_delete(f);
        }
        covrad_service_delete(service);
    }

    // Checks the service's totals and the table together: the VAP must be findable exactly when a
    // BSSID is active. With only one BSSID in play, the VAP's flow count has to equal the
    // service's.
    void expect_counts(uint32_t bssids, uint32_t flows_now)
    {
        EXPECT_EQ(service->mib.covraServiceActiveBSSIDs, bssids);
        EXPECT_EQ(service->mib.covraServiceActiveFlows, flows_now);
        struct covrad_vap *vap = covrad_table_find_vap(ctl->table, 1, BSSID);
        EXPECT_EQ(vap != nullptr, bssids != 0);
        if (vap) {
            EXPECT_EQ(vap->mib.covraServiceActiveFlows, flows_now);
        }
    }

    // Declared first and so destroyed last. The controller pointer below is borrowed from it and
    // is not freed here.
    Harness h{true, true, {"-dddd"}};
    struct covrad_ctl *ctl = nullptr;
    struct covrad_service *service = nullptr;
    struct covrad_flow *flows[2] = {};
};

// Two flows share one VAP; its node lives from the first attach to the last
// detach, announced once each way.
TEST(CovradVap, SharedByItsFlows)
{
    WITH_NETNS(ns);
    Vaps v;
    ASSERT_NO_FATAL_FAILURE(v.build());
    Harness &h = v.h;
    struct covrad_ctl *ctl = v.ctl;
    struct covrad_service *service = v.service;
    struct covrad_flow **flows = v.flows;
    auto expect_counts = [&v](uint32_t b, uint32_t f) { v.expect_counts(b, f); };
    // Everything both daemons' code logs at the highest debug level.
    std::string log_path = h.dir.file("covrad.log");
    int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(log_open_fd(fd, LOG_DEBUG4, ~0u, 0), 0);
    // Kept outside the trigger because the keys can be read only while the VAP exists, whereas the
    // logs are searched after it is gone.
    std::vector<std::string> secrets;
    std::vector<Bytes> notes = h.notifications(
        {COVRAD_MSG_NEW_VAP, COVRAD_MSG_DELETE_VAP, COVRAD_MSG_NEW_DEVICE},
        [&] {
            ASSERT_EQ(covrad_service_install_flow(service, flows[0]), 0) << strerror(errno);
            expect_counts(1, 1);
            struct covrad_vap *vap = flows[0]->vap;
            ASSERT_NE(vap, nullptr);
            EXPECT_EQ(flows[0]->service, service);
            EXPECT_EQ(memcmp(vap->mib.covraServiceId, service->mib.covraServiceId, 16), 0);
            EXPECT_EQ(vap->mib.covraServiceSSID.covraSSIDLength, 4);
            // Attaching also writes the service's SSID into the flow's own record; 4 is the length
            // of "home".
            EXPECT_EQ(flows[0]->mib.covraServiceSSID.covraSSIDLength, 4);
            EXPECT_NE(vap->mib.covraStartTime, 0u);
            EXPECT_EQ(vap->mib.covraFrequencyBand, 1);
            EXPECT_EQ(memcmp(vap->auth.config.dot11StationID, BSSID, 6), 0);
            EXPECT_EQ(memcmp(flows[0]->sta.mib.dot11StationID, flows[0]->mib.covraClientMAC, 6),
                      0);
            std::vector<uint32_t> nodes = service_nodes(ctl->vantrel);
            ASSERT_EQ(nodes.size(), 1u);
            EXPECT_EQ(nodes[0], vap->mib.covraVtrNodeId);
            // A protected service's node protects its frames.
            struct dot11_hmac_mib hmac;
            // The answer comes from the data plane and not from the VAP's record, which shows that
            // the configuration really reached the node.
            ASSERT_EQ(vtrc_get_hmac(ctl->vantrel, nodes[0], &hmac), 0);
            EXPECT_NE(hmac.hmacOptions & DOT11_HMAC_RSNA, 0u);
            EXPECT_EQ(memcmp(hmac.dot11StationID, BSSID, 6), 0);
            // Every group key slot is collected, used or not. Slots that are all zeros are dropped
            // when the logs are searched.
            for (const auto &key : vap->auth._impl.GTK)
                secrets.push_back(testsupport::hex({key, 16}));
            secrets.push_back(testsupport::hex({vap->auth._impl.GMK, 16}));

            // Attached already: refused, nothing counted.
            EXPECT_EQ(covrad_service_install_flow(service, flows[0]), -1);
            ASSERT_EQ(covrad_service_install_flow(service, flows[1]), 0);
            EXPECT_EQ(flows[1]->vap, vap);
            expect_counts(1, 2);
            EXPECT_EQ(service_nodes(ctl->vantrel).size(), 1u);

            // The second flow still holds the VAP, so the VAP and its node must outlive the flow
            // that caused them to be made.
            covrad_service_release_flow(flows[0]);
            EXPECT_EQ(flows[0]->service, nullptr);
            EXPECT_EQ(flows[0]->vap, nullptr);
            expect_counts(1, 1);
            EXPECT_EQ(service_nodes(ctl->vantrel).size(), 1u);
            covrad_service_release_flow(flows[0]); // twice: nothing
            expect_counts(1, 1);
            covrad_service_release_flow(flows[1]);
            expect_counts(0, 0);
            EXPECT_TRUE(service_nodes(ctl->vantrel).empty());
            // The end of what this trigger announces.
            covrad_ctl_notify_device(ctl, COVRAD_EVENT_NEW_DEVICE);
        },
        3);
    // The log is closed before it is read, so nothing is still being added to it.
    log_close();
    std::string logs =
        testsupport::read_file(log_path) + testsupport::read_file(h.dir.file("vantreld.log"));
    // Proves that debug output was captured at all; an empty log would pass every search for a
    // secret.
    EXPECT_NE(logs.find("Created data plane service node"), std::string::npos) << logs;
    // Sixteen hex digits cover 8 of the key's 32 bytes, so even part of the key in a log line is
    // caught.
    secrets.push_back("5a5a5a5a5a5a5a5a"); // the PSK
    // Taken by value, since the loop turns its copy to upper case for a second search in the other
    // hex style.
    for (std::string secret : secrets) {
        // An unused key slot is nothing but zeros, and such a run can turn up in a log for
        // unrelated reasons.
        if (secret == std::string(secret.size(), '0'))
            continue;
        EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
        for (char &c : secret)
            c = (char)toupper((unsigned char)c);
        EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
    }
    // Two attaches and two detaches may announce the VAP only once each way. The device message
    // closes the sequence: an extra VAP message would take third place and push it out.
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ(as_msg(notes[0])->type, COVRAD_MSG_NEW_VAP);
    EXPECT_EQ(memcmp(as_msg(notes[0])->u.vap.vap.covraServiceBSSID, BSSID, 6), 0);
    EXPECT_EQ(as_msg(notes[1])->type, COVRAD_MSG_DELETE_VAP);
    EXPECT_EQ(as_msg(notes[2])->type, COVRAD_MSG_NEW_DEVICE);
}

// A first attach whose VAP cannot be built changes no count and leaves no
// node: the VAP pool exhausted, the data plane gone.
TEST(CovradVap, FailedFirstAttachLeavesNothing)
{
    WITH_NETNS(ns);
    Vaps v;
    ASSERT_NO_FATAL_FAILURE(v.build());
    struct covrad_ctl *ctl = v.ctl;
    struct covrad_service *service = v.service;
    struct covrad_flow **flows = v.flows;
    auto expect_counts = [&v](uint32_t b, uint32_t f) { v.expect_counts(b, f); };
    struct mempool_info options = mempool_defaults;
    snprintf(options.memName, sizeof(options.memName), "full vaps");
    // The pool must not grow, or the loop that empties it would never get a null and end.
    options.memOptions = MEMPOOL_OPT_STATIC;
    options.memBlockSize = (uint32_t)sizeof(struct covrad_vap);
    struct mempool *full = mempool_create(sizeof(struct covrad_vap), &options, "full vaps");
    ASSERT_NE(full, nullptr);
    std::vector<void *> taken;
    while (void *p = mempool_zalloc(full))
        taken.push_back(p);
    struct mempool *pool = ctl->vap_pool;
    // The full pool stands in for just this one call. The real one is put back at once, as later
    // attaches and the cleanup need it.
    ctl->vap_pool = full;
    EXPECT_EQ(covrad_service_install_flow(service, flows[0]), -1);
    ctl->vap_pool = pool;
    expect_counts(0, 0);
    EXPECT_EQ(flows[0]->service, nullptr);
    EXPECT_TRUE(service_nodes(ctl->vantrel).empty());
    // All objects go back to the pool before the reference to it is dropped.
    for (void *p : taken)
        mempool_release(full, p);
    mempool_put(full);

    struct vtrc *vtrc = ctl->vantrel;
    ctl->vantrel = nullptr;
    // Cleared first, so that an ENOTCONN left by an earlier call cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(covrad_service_install_flow(service, flows[0]), -1);
    EXPECT_EQ(errno, ENOTCONN);
    // Restored before the node check, which asks the data plane over this same connection.
    ctl->vantrel = vtrc;
    expect_counts(0, 0);
    EXPECT_EQ(flows[0]->vap, nullptr);
    EXPECT_TRUE(service_nodes(ctl->vantrel).empty());
    // No VAP may remain in use, so one taken from the pool before the failure has to be returned.
    EXPECT_EQ(ctl->vap_pool->info.memUsedObjects, 0u);

    // And then it works.
    ASSERT_EQ(covrad_service_install_flow(service, flows[0]), 0) << strerror(errno);
    expect_counts(1, 1);
}

// A VAP made after others counted failures adds only its own: the
// service's totals are not folded in again through the new authenticator.
TEST(CovradVap, NewVapCountsOnlyItsOwnFailures)
{
    WITH_NETNS(ns);
    Vaps v;
    ASSERT_NO_FATAL_FAILURE(v.build());
    struct covrad_service *service = v.service;
    // These stand for failures already counted by other VAPs. The new VAP's authenticator is set
    // up from the service's configuration; were the 7 carried along and added again, the total
    // would become 14.
    service->config.dot11RSNA4WayHandshakeFailures = 7;
    service->config.dot11RSNATKIPCounterMeasuresInvoked = 3;
    ASSERT_EQ(covrad_service_install_flow(service, v.flows[0]), 0) << strerror(errno);
    struct covrad_vap *vap = v.flows[0]->vap;
    // Nothing has failed on the new VAP yet, so this update must leave both totals as they were.
    covrad_service_update_vap(service, vap, nullptr, nullptr, nullptr);
    EXPECT_EQ(service->config.dot11RSNA4WayHandshakeFailures, 7u);
    EXPECT_EQ(service->config.dot11RSNATKIPCounterMeasuresInvoked, 3u);
    // Raised relative to its present value, so the expected total is 7 + 2 = 9 wherever the VAP's
    // own counter began.
    vap->auth.config.dot11RSNA4WayHandshakeFailures += 2;
    covrad_service_update_vap(service, vap, nullptr, nullptr, nullptr);
    EXPECT_EQ(service->config.dot11RSNA4WayHandshakeFailures, 9u);
    EXPECT_EQ(service->config.dot11RSNATKIPCounterMeasuresInvoked, 3u);
}

} // namespace
