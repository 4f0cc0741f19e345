// The object index: flows in their eight indexes and their groups, the
// association counts per band, VIFs and VAPs, and the client survey.
#include "covrad/covrad_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "covrad/covrad_flow.h"
#include "covrad/covrad_radio.h"
#include "covrad/covrad_service.h"
#include "covrad_harness.h"
#include "libcommon/clock.h"

using covradtest::Harness;

namespace
{

// Exercises the daemon's object table directly, by inserting, associating, looking up and removing
// entries and comparing the table's own counts after each step. gtest builds a new fixture, and so
// a new harness and table, for each test. The flow tests make entries through flow(), which sets
// the keys and then inserts, and TearDown empties whatever flows a test left behind. VIFs and VAPs
// are the test's own storage and are unlinked by the test itself. The survey tests drive ages by
// writing the global clock time_now, which they put back at the end.
class Table : public ::testing::Test
{
  protected:
    Harness h;
    // This and the table pointer are initialised from h, so h has to stay declared before them.
    struct covrad_ctl *ctl = h.ctl;
    struct covrad_table *table = h.ctl->table;

    // A fatal failure here makes gtest skip the test body.
    void SetUp() override { ASSERT_TRUE(h.ok()) << h.error; }

    static std::array<uint8_t, 6> mac(uint8_t kind, uint8_t last)
    {
        return {0x02, kind, 0, 0, 0, last};
    }

    // A flow of `client` on `bssid`, with a local radio when `radio_if` is
    // not 0, on `band`.
    struct covrad_flow *flow(uint8_t bssid, uint8_t client, uint32_t radio_if, int8_t band,
                             uint8_t service = 1)
    {
        // The same small numbers give the same addresses: two flows with client 1 share a client
        // MAC whatever their BSSID, which is how the tests build groups and displacements. All
        // flows share one radio id.
        auto b = mac(0xbb, bssid), c = mac(0xcc, client), r = mac(0xaa, 1);
        uint8_t s[16] = {service};
        struct covrad_flow *f = covrad_flow_create(ctl, b.data(), c.data(), r.data(), s, band);
        f->mib.covraRadioIfIndex = radio_if;
        memcpy(f->mib.covraVtrFlowId.first, b.data(), 6);
        memcpy(f->mib.covraVtrFlowId.second, c.data(), 6);
        // Puts the service number over the first octet of the id's client half, so flows that
        // differ only in service still get distinct flow ids. The client MAC field itself is
        // untouched. All of this comes before the insert, which files the flow under the keys it
        // has then.
        f->mib.covraVtrFlowId.second[0] = service;
        covrad_table_insert_flow(table, f);
        return f;
    }

    std::vector<uint32_t> counts()
    {
        // One slot per band, indexed by the band constant: the expected lists below have 2.4 GHz
        // in slot 2 and 5 GHz in slot 4.
        std::vector<uint32_t> out(COVRA_NUM_BANDS);
        covrad_table_assoc_by_band(table, out.data());
        return out;
    }

    void TearDown() override
    {
        // Asks for the first flow afresh each time, as the previous one is gone after its removal.
        // A flow a test took out of the table is not found here and must be deleted by that test.
        while (struct covrad_flow *f = covrad_table_first_flow(table))
            covrad_ctl_remove_flow(ctl, f);
    }
};

using counts_t = std::vector<uint32_t>;

TEST_F(Table, AssociationCountsPerBand)
{
    struct covrad_flow *a = flow(1, 1, 5, COVRA_BAND_2GHZ);
    EXPECT_EQ(covrad_table_associate_flow(table, a), nullptr);
    // Associating the same flow again displaces nothing and must not count it twice.
    EXPECT_EQ(covrad_table_associate_flow(table, a), nullptr);
    EXPECT_EQ(counts(), (counts_t{0, 0, 1, 0, 0, 0}));

    // The client's second flow displaces the first; the count stays.
    struct covrad_flow *b = flow(2, 1, 5, COVRA_BAND_2GHZ);
    // The return value is the flow that lost the association. One comes off for a and one goes on
    // for b, so slot 2 stays at 1.
    EXPECT_EQ(covrad_table_associate_flow(table, b), a);
    EXPECT_FALSE(covrad_table_flow_associated(a));
    EXPECT_TRUE(covrad_table_flow_associated(b));
    EXPECT_EQ(covrad_table_find_assoc_flow(table, b->mib.covraClientMAC), b);
    EXPECT_EQ(counts(), (counts_t{0, 0, 1, 0, 0, 0}));

    // A flow with no local radio counts on no band.
    struct covrad_flow *remote = flow(3, 2, 0, COVRA_BAND_5GHZ);
    covrad_table_associate_flow(table, remote);
    EXPECT_EQ(counts(), (counts_t{0, 0, 1, 0, 0, 0}));
    // As nothing was added for this flow, nothing may be taken off; the next comparison would show
    // it.
    covrad_table_disassociate_flow(table, remote);

    // Band -1 ("none") and a band beyond the table count nowhere.
    struct covrad_flow *none = flow(4, 3, 5, -1);
    struct covrad_flow *beyond = flow(5, 4, 5, 100);
    covrad_table_associate_flow(table, none);
    covrad_table_associate_flow(table, beyond);
    EXPECT_EQ(counts(), (counts_t{0, 0, 1, 0, 0, 0}));
    covrad_table_disassociate_flow(table, none);
    covrad_table_disassociate_flow(table, beyond);
    EXPECT_EQ(counts(), (counts_t{0, 0, 1, 0, 0, 0}));

    // A band that changes while associated: what was counted is taken off.
    struct covrad_flow *moving = flow(6, 5, 5, COVRA_BAND_5GHZ);
    covrad_table_associate_flow(table, moving);
    EXPECT_EQ(counts(), (counts_t{0, 0, 1, 0, 1, 0}));
    // Counted in slot 4, then relabelled as 2.4 GHz. Going by the current band on the way out
    // would leave slot 4 at 1 and take b's count from slot 2.
    moving->mib.covraFrequencyBand = COVRA_BAND_2GHZ;
    covrad_table_disassociate_flow(table, moving);
    EXPECT_EQ(counts(), (counts_t{0, 0, 1, 0, 0, 0}));
    // The reverse case: associated with no band, so uncounted, then given 5 GHz. Subtracting by
    // the current band would take slot 4 below zero.
    moving->mib.covraFrequencyBand = -1;
    covrad_table_associate_flow(table, moving);
    moving->mib.covraFrequencyBand = COVRA_BAND_5GHZ;
    covrad_table_disassociate_flow(table, moving);
    EXPECT_EQ(counts(), (counts_t{0, 0, 1, 0, 0, 0}));

    // Displacing a flow whose band changed since it was counted.
    struct covrad_flow *first = flow(7, 6, 5, COVRA_BAND_5GHZ);
    covrad_table_associate_flow(table, first);
    // The displacement has to release slot 4, where first was counted, though its band now says
    // none. Slot 2 then holds b and second, hence 2.
    first->mib.covraFrequencyBand = -1;
    struct covrad_flow *second = flow(8, 6, 5, COVRA_BAND_2GHZ);
    EXPECT_EQ(covrad_table_associate_flow(table, second), first);
    EXPECT_EQ(counts(), (counts_t{0, 0, 2, 0, 0, 0}));

    covrad_table_disassociate_flow(table, b);
    covrad_table_disassociate_flow(table, second);
    // A repeated disassociation has no effect: the count goes 2, 1, 0 and stays at 0.
    covrad_table_disassociate_flow(table, b);
    EXPECT_EQ(counts(), (counts_t{0, 0, 0, 0, 0, 0}));
}

TEST_F(Table, FlowIndexesAndGroups)
{
    struct covrad_flow *a = flow(1, 1, 5, 2);
    struct covrad_flow *b = flow(1, 2, 0, 2);
    b->mib.covraServiceIfIndex = 9;
    // The service interface was set after flow() had inserted b, so b is taken out and put back to
    // join group 9. Changing a key field alone does not move a flow between groups.
    covrad_table_remove_flow(table, b);
    covrad_table_insert_flow(table, b);
    // Shares client and radio with a but not BSSID or service. Client 1 and radio 5 therefore each
    // group a with c, while BSSID 1 groups a with b.
    struct covrad_flow *c = flow(2, 1, 5, 2, 2);

    EXPECT_EQ(covrad_table_count_flows(table), 3u);
    EXPECT_EQ(covrad_table_find_flow_by_id(table, &b->mib.covraVtrFlowId), b);
    EXPECT_EQ(covrad_table_find_flow(table, a->mib.covraBSSID, a->mib.covraClientMAC), a);
    // a has the same radio and client, so only the service id tells c from it.
    EXPECT_EQ(covrad_table_find_client_flow(table, c->mib.covraServiceId, c->mib.covraRadioId,
                                            c->mib.covraClientMAC),
              c);
    EXPECT_EQ(covrad_table_count_client_flows(table, a->mib.covraClientMAC), 2u);
    EXPECT_EQ(covrad_table_count_bssid_flows(table, a->mib.covraBSSID), 2u);
    EXPECT_EQ(covrad_table_count_radio_flows(table, 5), 2u);
    EXPECT_EQ(covrad_table_count_service_flows(table, 9), 1u);
    // Only non-zero keys make groups.
    EXPECT_EQ(covrad_table_count_radio_flows(table, 0), 0u);
    EXPECT_EQ(covrad_table_first_service_flow(table, 9), b);
    EXPECT_EQ(covrad_table_next_service_flow(b), nullptr);

    std::vector<struct covrad_flow *> group;
    // Only the size of the walk is checked, so the test does not depend on the order within a
    // group.
    for (struct covrad_flow *f = covrad_table_first_client_flow(table, a->mib.covraClientMAC); f;
         f = covrad_table_next_client_flow(f))
        group.push_back(f);
    EXPECT_EQ(group.size(), 2u);

    // A flow without a broadcast id is in no broadcast group.
    struct vtrd_flow_id zero = {};
    EXPECT_EQ(covrad_table_count_broadcast_flows(table, &zero), 0u);
    EXPECT_EQ(covrad_table_first_broadcast_flow(table, a->mib.covraBSSID), nullptr);
    // Out before the key changes and in again after, as above for the service interface.
    covrad_table_remove_flow(table, b);
    b->mib.covraVtrBroadcastId.first[0] = 7;
    covrad_table_insert_flow(table, b);
    EXPECT_EQ(covrad_table_count_broadcast_flows(table, &b->mib.covraVtrBroadcastId), 1u);
    // Counting goes by broadcast id, this lookup by BSSID. a is on the same BSSID but has no
    // broadcast id, so b is the one found.
    EXPECT_EQ(covrad_table_first_broadcast_flow(table, a->mib.covraBSSID), b);
    EXPECT_EQ(covrad_table_next_broadcast_flow(b), nullptr);

    covrad_table_remove_flow(table, a);
    // Removal unlinks a flow without freeing it, so a's id can still be read as the key here.
    EXPECT_EQ(covrad_table_find_flow_by_id(table, &a->mib.covraVtrFlowId), nullptr);
    EXPECT_EQ(covrad_table_count_radio_flows(table, 5), 1u);
    // a is no longer in the table, so TearDown would miss it; b and c are left to TearDown.
    covrad_flow_delete(a);
}

TEST_F(Table, VifsAndVaps)
{
    static struct covrad_vif vifs[3];
    const uint8_t radio[6] = {0x02, 0xaa, 0, 0, 0, 1};
    for (int i = 0; i < 3; i++) {
        vifs[i] = {};
        // The links must be initialised before the insert. The reset above them gives a clean
        // start when the test is repeated in one process, since the storage is static.
        hashlink_init(&vifs[i].by_bssid);
        cmultitable_link_init(&vifs[i].by_radio);
        memcpy(vifs[i].mib.covraRadioId, radio, 6);
        vifs[i].mib.covraRadioBSSID[5] = (uint8_t)(i + 1);
        // The insert returns the count with the new VIF in it: 1, 2, 3.
        EXPECT_EQ(covrad_table_insert_vif(table, &vifs[i]), (uint32_t)i + 1);
    }
    EXPECT_EQ(covrad_table_count_vifs(table, radio), 3u);
    EXPECT_EQ(covrad_table_find_vif(table, vifs[1].mib.covraRadioBSSID), &vifs[1]);
    int n = 0;
    for (struct covrad_vif *v = covrad_table_first_vif(table, radio); v;
         v = covrad_table_next_vif(v))
        n++;
    EXPECT_EQ(n, 3);
    // Goes over the array rather than the group, so unlinking an entry cannot disturb the
    // iteration.
    for (auto &v : vifs)
        covrad_table_remove_vif(table, &v);
    EXPECT_EQ(covrad_table_count_vifs(table, radio), 0u);

    static struct covrad_vap vap;
    vap = {};
    hashlink_init(&vap.by_key);
    cmultitable_link_init(&vap.by_ifindex);
    vap.mib.covraServiceBSSID[5] = 1;
    vap.mib.covraServiceIfIndex = 9;
    EXPECT_EQ(covrad_table_insert_vap(table, &vap), 1u);
    EXPECT_EQ(covrad_table_find_vap(table, 9, vap.mib.covraServiceBSSID), &vap);
    // The key is interface and BSSID together: the right BSSID under interface 8 finds nothing.
    EXPECT_EQ(covrad_table_find_vap(table, 8, vap.mib.covraServiceBSSID), nullptr);
    EXPECT_EQ(covrad_table_count_vaps(table, 9), 1u);
    // Returns what is left after the removal, here none.
    EXPECT_EQ(covrad_table_remove_vap(table, &vap), 0u);
}

// Readings count for 30 seconds, ages counted in the modular seconds the
// entry keeps.
TEST_F(Table, SurveyExport)
{
    const uint8_t client[6] = {0x02, 0xcc, 0, 0, 0, 1};
    // Adding directly accepts this locally administered address, which covrad_table_update_survey
    // would refuse.
    struct covrad_survey *entry = covrad_table_add_survey(table, client);
    ASSERT_NE(entry, nullptr);
    struct time_val saved = time_now;
    auto exported = [&](int64_t now) {
        time_now.tv_sec = now;
        time_now.tv_usec = 0;
        struct covraClientSurvey out;
        covrad_table_export_survey(entry, &out);
        return out;
    };
    entry->discover_time = 900;
    entry->last_update = 995;
    entry->signal[COVRA_BAND_2GHZ] = -50;
    // A stamp is the second modulo 256: 988 - 768 = 220. At 1000, which is 232 modulo 256, the age
    // is 12, and 1000 - 12 gives back 988.
    entry->stamp[COVRA_BAND_2GHZ] = 220; // second 988
    struct covraClientSurvey s = exported(1000);
    EXPECT_EQ(memcmp(s.covraClientMAC, client, 6), 0);
    EXPECT_EQ(s.covraClientDiscoverTime, 900u);
    EXPECT_EQ(s.covraBandSignalLevel[COVRA_BAND_2GHZ], -50);
    EXPECT_EQ(s.covraBandActivityTime[COVRA_BAND_2GHZ], 988u);
    EXPECT_EQ(s.covraBandSignalLevel[COVRA_BAND_5GHZ], 0);

    // Across a multiple of 256: stamped 250 at 1030 is 1018; 230 is 32 old.
    entry->last_update = 1025;
    // 1030 is 6 modulo 256. 6 - 250 wraps to an age of 12, so 1018; 6 - 230 wraps to 32, past the
    // limit, so that band exports as zero.
    entry->stamp[COVRA_BAND_2GHZ] = 250;
    entry->signal[COVRA_BAND_5GHZ] = -60;
    entry->stamp[COVRA_BAND_5GHZ] = 230;
    s = exported(1030);
    EXPECT_EQ(s.covraBandActivityTime[COVRA_BAND_2GHZ], 1018u);
    EXPECT_EQ(s.covraBandSignalLevel[COVRA_BAND_5GHZ], 0);
    EXPECT_EQ(s.covraBandActivityTime[COVRA_BAND_5GHZ], 0u);

    // An entry last updated 31 seconds ago reports no levels.
    s = exported(1025 + 31);
    EXPECT_EQ(s.covraBandSignalLevel[COVRA_BAND_2GHZ], 0);
    EXPECT_EQ(s.covraClientDiscoverTime, 900u);

    // A client's flow that disassociates makes it newly discovered.
    time_now.tv_sec = 2000;
    // flow() gives client 1 the very MAC the survey entry has, which is what ties the
    // disassociation to this entry.
    struct covrad_flow *f = flow(1, 1, 5, 2);
    covrad_table_associate_flow(table, f);
    covrad_table_disassociate_flow(table, f);
    EXPECT_EQ(entry->discover_time, 2000u);
    // The clock is global to the process, so leaving it at 2000 would reach TearDown and later
    // tests.
    time_now = saved;
}

// Readings a station's frames leave: a locally administered address gets
// no entry (its copy all zero), old readings and entries go, the newest
// entry leads, signals are clamped.
TEST_F(Table, SurveyUpdate)
{
    struct time_val saved = time_now;
    auto at = [&](int64_t now) {
        time_now.tv_sec = now;
        time_now.tv_usec = 1;
    };
    const uint8_t local[6] = {0x02, 0xcc, 0, 0, 0, 1};
    // The 0x02 bit of the first octet marks an address as locally administered; these two have it
    // clear and so get entries.
    const uint8_t a[6] = {0x00, 0xcc, 0, 0, 0, 2}, b[6] = {0x00, 0xcc, 0, 0, 0, 3};
    struct covraClientSurvey out;
    // Filled with a non-zero pattern so that the comparison with zero shows the call wrote the
    // whole structure even though it made no entry.
    memset(&out, 0xee, sizeof(out));
    at(5000);
    covrad_table_update_survey(table, local, COVRA_BAND_2GHZ, -40, &out);
    EXPECT_EQ(covrad_table_count_surveys(table), 0u);
    struct covraClientSurvey zero = {};
    EXPECT_EQ(memcmp(&out, &zero, sizeof(out)), 0);

    covrad_table_update_survey(table, a, COVRA_BAND_2GHZ, -300, &out);
    EXPECT_EQ(out.covraClientDiscoverTime, 5000u);
    EXPECT_EQ(out.covraBandSignalLevel[COVRA_BAND_2GHZ], -127);
    EXPECT_EQ(out.covraBandActivityTime[COVRA_BAND_2GHZ], 5000u);
    at(5010);
    covrad_table_update_survey(table, a, COVRA_BAND_5GHZ, 300, &out);
    EXPECT_EQ(out.covraClientDiscoverTime, 5000u);
    EXPECT_EQ(out.covraBandSignalLevel[COVRA_BAND_5GHZ], 127);
    EXPECT_EQ(out.covraBandSignalLevel[COVRA_BAND_2GHZ], -127);
    // The copy is optional. b is now the newest entry and leads the list, with a behind it.
    covrad_table_update_survey(table, b, COVRA_BAND_2GHZ, -50, nullptr);
    EXPECT_EQ(covrad_table_first_survey(table), covrad_table_find_survey(table, b));
    // A band and bands past the table are not readings.
    covrad_table_update_survey(table, b, 9, -50, &out);
    covrad_table_update_survey(table, b, -1, -50, &out);

    // 2.4 GHz read 30 seconds ago no longer counts; the entry stays.
    at(5030);
    // The 2.4 GHz reading is from 5000, exactly 30 seconds old, and is already dropped. The entry
    // was last updated at 5010, so it keeps its discovery time; this update also puts a ahead of
    // b.
    covrad_table_update_survey(table, a, COVRA_BAND_5GHZ, -45, &out);
    EXPECT_EQ(out.covraBandSignalLevel[COVRA_BAND_2GHZ], 0);
    // The entry stores its own no-signal marker, which the exported copy shows as 0.
    EXPECT_EQ(covrad_table_find_survey(table, a)->signal[COVRA_BAND_2GHZ],
              COVRAD_SURVEY_NO_SIGNAL);
    EXPECT_EQ(out.covraClientDiscoverTime, 5000u);
    // b, updated 30 seconds ago, leaves from the tail.
    at(5040);
    // An update for one client also clears out others: b was last heard at 5010, 30 seconds ago.
    covrad_table_update_survey(table, a, COVRA_BAND_5GHZ, -45, nullptr);
    EXPECT_EQ(covrad_table_find_survey(table, b), nullptr);
    EXPECT_EQ(covrad_table_count_surveys(table), 1u);
    // Unheard for 30 seconds: discovered anew, earlier readings gone.
    at(5070);
    // The last update was at 5040, so the gap is exactly 30 seconds: the 5 GHz reading of -45 goes
    // and discovery restarts at 5070.
    covrad_table_update_survey(table, a, COVRA_BAND_2GHZ, -60, &out);
    EXPECT_EQ(out.covraClientDiscoverTime, 5070u);
    EXPECT_EQ(out.covraBandSignalLevel[COVRA_BAND_5GHZ], 0);
    EXPECT_EQ(out.covraBandSignalLevel[COVRA_BAND_2GHZ], -60);
    time_now = saved;
}

} // namespace
