// The request dispatcher and the command handlers on a daemon object of the
// test's own, with objects the test puts into its lists and tables (no data
// plane: what a handler would read from one fails as the data plane's
// absence).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "covrad/covrad_control.h"
#include "covrad/covrad_radio.h"
#include "covrad/covrad_service.h"
#include "covrad_harness.h"
#include "lib80211/dot11_mib.h"
#include "libcommon/clock.h"

using covradrig::Bytes;
using covradtest::Harness;

namespace
{

// Views the buffer in place, without a copy. The pointer goes stale once the buffer is resized or
// reassigned, which is why the tests call this afresh for each check instead of keeping the
// result.
const struct covrad_msg *as_msg(const Bytes &b)
{
    return reinterpret_cast<const struct covrad_msg *>(b.data());
}

// Fixture for all the tests here. A test builds a request with request(), sends it with run() and
// reads the reply from the same buffer with as_msg(); the add_ helpers put objects straight into
// the daemon's lists and tables, so a test can start from a state without going through the Add
// handlers.
class Commands : public ::testing::Test
{
  protected:
    Harness h;
    // Shorthand for the harness's daemon object. It has to be declared after h, since members are
    // initialised in the order of their declaration.
    struct covrad_ctl *ctl = h.ctl;

    void SetUp() override { ASSERT_TRUE(h.ok()) << h.error; }

    // A request of `type` with `body`, in a buffer of `capacity` bytes.
    template <typename T>
    Bytes request(uint32_t type, const T &body, uint32_t status = 0, size_t capacity = 1 << 20)
    {
        Bytes b = covradrig::msg(type, body, status);
        // The reply is written over the request, so the buffer is grown beyond the request to
        // leave it room. A test that wants a reply not to fit passes a small capacity.
        b.resize(capacity);
        return b;
    }
    // Only an argument that is itself a size_t selects this overload. request(type, uint32_t(5))
    // matches the template exactly, so the 5 is sent as a body and is not taken as a capacity;
    // keep the cast on interface indices.
    Bytes request(uint32_t type, size_t capacity = 1 << 20)
    {
        Bytes b = covradrig::msg(type);
        b.resize(capacity);
        return b;
    }

    // Dispatches a request; the reply's errno for a Status, else 0.
    int run(Bytes &b, bool privileged = true)
    {
        // Worked out before the dispatch, because the reply overwrites the type. It is the fixed
        // size of the request and not b.size(), which includes the padding added for the reply.
        size_t length = covrad_msg_fixed_size(as_msg(b)->type);
        int len = h.dispatch(b, length, privileged);
        // The message header alone is 8 bytes, which is also the length of a bare Status reply, so
        // a shorter answer cannot be a message.
        EXPECT_GE(len, 8);
        // A result of 0 covers both a Status of zero and a reply of another type; tests that care
        // which one came also check the type.
        return as_msg(b)->type == COVRAD_MSG_STATUS ? (int)as_msg(b)->status : 0;
    }

    // Does by hand the bookkeeping an added radio needs: link it into the configure list and count
    // it. The list and num_radios must change together, as tests check both.
    struct covrad_radio *add_radio(uint32_t ifindex)
    {
        struct covraRadio rec = covra_mib_default_radio;
        rec.covraRadioIfIndex = ifindex;
        struct covrad_radio *radio =
            covrad_radio_create(ctl, &rec, &dot11_default_phy_mib, &dot11_default_lmac_mib);
        EXPECT_NE(radio, nullptr);
        // EXPECT_NE records a failure but does not return, so the null case still has to be kept
        // away from the list.
        if (radio) {
            list_append(&ctl->radios[COVRAD_LIST_CONFIGURE], &radio->link);
            ctl->num_radios++;
        }
        return radio;
    }

    // A service on a radio's BSS interface: no device of its own.
    struct covrad_service *add_service(uint32_t ifindex, const char *ssid, const char *psk)
    {
        struct covraService rec = {};
        rec.covraServiceIfCount = 1;
        rec.covraServiceIfIndices[0] = ifindex;
        // Naming the same index as the service's interface and as the radio's BSS interface is
        // what marks the service as having no device of its own. ModifyServiceFailsWithoutAChange
        // leaves this field zero to get the opposite case.
        rec.covraRadioBSSIfIndex = ifindex;
        struct dot11_auth_config config = dot11_default_auth_config;
        // The length is carried separately and the SSID is copied without a terminator. Neither
        // copy checks its field's size, so callers must pass strings that fit.
        config.ssidLength = (uint8_t)strlen(ssid);
        memcpy(config.dot11DesiredSSID, ssid, strlen(ssid));
        memcpy(config.dot11RSNAConfigPSKValue, psk, strlen(psk));
        struct covrad_service *service = covrad_service_create(ctl, &rec, &config);
        EXPECT_NE(service, nullptr);
        if (service) {
            list_append(&ctl->services[COVRAD_LIST_CONFIGURE], &service->link);
            ctl->num_services++;
        }
        return service;
    }

    // The bssid and client arguments become the last octet of 02:bb:00:00:00:xx and
    // 02:cc:00:00:00:xx, so each pair of small numbers names a distinct flow. An interface index
    // of 0 leaves the flow without that interface.
    struct covrad_flow *add_flow(uint8_t bssid, uint8_t client, uint32_t radio_if,
                                 uint32_t service_if)
    {
        const uint8_t b[6] = {0x02, 0xbb, 0, 0, 0, bssid};
        const uint8_t c[6] = {0x02, 0xcc, 0, 0, 0, client};
        const uint8_t r[6] = {0x02, 0xaa, 0, 0, 0, 1};
        const uint8_t s[16] = {1};
        struct covrad_flow *flow = covrad_flow_create(ctl, b, c, r, s, 2);
        flow->mib.covraRadioIfIndex = radio_if;
        flow->mib.covraServiceIfIndex = service_if;
        // The flow id is the BSSID followed by the client address. Modify-Flow finds a flow by
        // this id, while Get-Flow sends the two addresses. Indices and id are filled in before the
        // insertion so that the table receives a complete record.
        memcpy(flow->mib.covraVtrFlowId.first, b, 6);
        memcpy(flow->mib.covraVtrFlowId.second, c, 6);
        covrad_table_insert_flow(ctl->table, flow);
        return flow;
    }

    // Flows are removed while the harness, a member destroyed later, still holds the daemon. The
    // loop ends only because each removal takes the first flow out of the table.
    void TearDown() override
    {
        while (struct covrad_flow *flow = covrad_table_first_flow(ctl->table))
            covrad_ctl_remove_flow(ctl, flow);
    }
};

// Requests that never reach a handler.
TEST_F(Commands, DispatcherRefusals)
{
    // The two length cases fall short in different places: 6 bytes do not hold the 8-byte header,
    // and 10 bytes hold the header but only 2 of the 4 bytes of the interface index. The other
    // rows are long enough and are refused for their type or for the caller's lack of privilege.
    struct row {
        const char *name;
        Bytes request;
        size_t length; // 0: the request's own
        bool privileged;
        int status;
    } rows[] = {
        {"6 bytes", covradrig::msg(COVRAD_MSG_GET_DEVICE), 6, true, EBADMSG},
        {"short body", covradrig::msg(COVRAD_MSG_GET_RADIO), 10, true, EBADMSG},
        {"Add-Radio unprivileged", covradrig::msg(COVRAD_MSG_ADD_RADIO), 0, false, EPERM},
        {"reply type", covradrig::msg(COVRAD_MSG_NEW_RADIO), 0, true, EPERM},
        {"Surveys", covradrig::msg(COVRAD_MSG_SURVEYS), 0, true, EPERM},
        {"type 60", covradrig::msg(60), 0, true, EPERM},
    };
    for (auto &row : rows) {
        SCOPED_TRACE(row.name);
        Bytes b = row.request;
        b.resize(4096);
        // Taken from row.request and not from b, which has already been grown to 4096 bytes for
        // the reply.
        size_t len = row.length ? row.length : row.request.size();
        EXPECT_EQ(h.dispatch(b, len, row.privileged), 8);
        EXPECT_EQ(as_msg(b)->type, COVRAD_MSG_STATUS);
        EXPECT_EQ(as_msg(b)->status, (uint32_t)row.status);
    }
}

// A list count that wraps a 32-bit length to a few bytes is a short
// request, not a small one: the buffers hold exactly what was received.
TEST_F(Commands, WrappingCountIsRefused)
{
    for (uint32_t type :
         {COVRAD_MSG_RADIOS, COVRAD_MSG_FLOWS, COVRAD_MSG_NEW_MEMPOOL, COVRAD_MSG_CONTROLS}) {
        size_t off;
        // Returns the size of one list record and stores in off where the count lies within the
        // body, hence the 8 added for the header when the count is written below.
        size_t rec = covrad_msg_tail(type, &off);
        size_t fixed = covrad_msg_fixed_size(type);
        // The smallest count that takes fixed + count * rec past 2^32. With 16 fixed bytes and
        // records of 584, as in the flow dump below, that is 7354396 + 1 = 7354397, and a 32-bit
        // sum would come out as 568. The division is done in 64 bits because 2^32 itself does not
        // fit in 32.
        uint32_t count = (uint32_t)((((uint64_t)1 << 32) - fixed) / rec + 1);
        Bytes b(fixed);
        covrad_msg_init(b.data(), type);
        memcpy(b.data() + 8 + off, &count, 4);
        b.resize(4096);
        // The length passed is still the fixed size; the growth to 4096 is room for the reply and
        // does not count as received data.
        EXPECT_EQ(h.dispatch(b, fixed), 8);
        EXPECT_EQ(as_msg(b)->status, (uint32_t)EBADMSG) << covrad_msg_name(type);
    }
}

// A modifying command arms the state tick at once, whatever its result; a
// reading one does not, even from the owner.
TEST_F(Commands, PrivilegedCommandsArmTheTick)
{
    // The reading command must go first, since the timer stays armed once a modifying one has run.
    // Both fail with ENOENT, so the kind of command is the only thing that can explain the
    // difference in the timer.
    Bytes b = request(COVRAD_MSG_GET_RADIO, uint32_t(5));
    EXPECT_EQ(run(b), ENOENT);
    EXPECT_FALSE(timer_ispending(&ctl->tick_timer));
    struct covraRadio rec = covra_mib_default_radio;
    rec.covraRadioIfIndex = 5;
    b = request(COVRAD_MSG_MODIFY_RADIO, rec);
    EXPECT_EQ(run(b), ENOENT);
    EXPECT_TRUE(timer_ispending(&ctl->tick_timer));
}

TEST_F(Commands, StatisticsRefreshAtMostOnceASecond)
{
    time_update();
    uint32_t start = time_now_ms();
    ctl->stats_time = start;
    // Sets the shared clock by hand to start + ms, sends a Get-Device and returns the time of the
    // last refresh. For a start of 5500 and 999 ms the clock reads 6499, that is 6 s and 499000
    // us.
    auto at = [&](uint32_t ms) {
        time_now.tv_sec = (start + ms) / 1000;
        time_now.tv_usec = (start + ms) % 1000 * 1000;
        Bytes b = request(COVRAD_MSG_GET_DEVICE);
        EXPECT_EQ(run(b, false), 0);
        return ctl->stats_time;
    };
    // A refresh needs more than 1000 ms since the last one: 999 and exactly 1000 keep the old
    // time, 1001 moves it. The last call, at 1999, is only 998 ms after that refresh.
    EXPECT_EQ(at(999), start);
    EXPECT_EQ(at(1000), start);
    EXPECT_EQ(at(1001), start + 1001);
    EXPECT_EQ(at(1999), start + 1001);
    // The clock is global, so the real time is put back for whatever runs next.
    time_update();
}

TEST_F(Commands, Subscriptions)
{
    struct list a, b, c;
    uint32_t new_control = COVRAD_MSG_NEW_CONTROL, remove_control = COVRAD_MSG_REMOVE_CONTROL;
    // Of the three attempts only the first is accepted. Remove-Control is a request and not an
    // event one can subscribe to, and 3 bytes are too few for a 32-bit event type.
    EXPECT_EQ(covrad_ctl_handle_subscribe(ctl, &a, &new_control, 4, 0), 0);
    EXPECT_EQ(ctl->subscribers[COVRAD_EVENT_NEW_CONTROL]._next, &a);
    EXPECT_EQ(covrad_ctl_handle_subscribe(ctl, &b, &remove_control, 4, 0), -1);
    EXPECT_EQ(covrad_ctl_handle_subscribe(ctl, &c, &new_control, 3, 0), -1);
    // The node is a local variable linked into the daemon's list, so it must be unlinked before
    // this function returns or the list would point into a dead stack frame.
    list_remove(&a);
}

// One sequence on a single daemon: later steps depend on the entries earlier ones left behind, so
// the order of the blocks matters.
TEST_F(Commands, ControlEntries)
{
    auto control = [](const char *name, uint16_t bits, uint8_t fill) {
        struct covraControl rec = {};
        snprintf(rec.covraControlName, sizeof(rec.covraControlName), "%s", name);
        rec.covraControlKeyLength = bits;
        // The whole key field is filled whatever the bit length, so that a later check can tell
        // from a byte's value which request it came from.
        memset(rec.covraControlKey, fill, sizeof(rec.covraControlKey));
        rec.covraLinkCount = 99; // ignored
        return rec;
    };
    // An empty name, and a key of 1..63 bits (no connection could ever pin
    // it), are refused.
    Bytes b = request(COVRAD_MSG_ADD_CONTROL, control("", 0, 0));
    EXPECT_EQ(run(b), EINVAL);
    b = request(COVRAD_MSG_ADD_CONTROL, control("ctl.example", 12, 0xab));
    EXPECT_EQ(run(b), EINVAL);
    b = request(COVRAD_MSG_ADD_CONTROL, control("ctl.example", 63, 0xab));
    EXPECT_EQ(run(b), EINVAL);
    EXPECT_EQ(ctl->num_controls, 0u);

    // A key of 300 bits is 256; the counters start at zero.
    b = request(COVRAD_MSG_ADD_CONTROL, control("ctl.example", 300, 0xab));
    ASSERT_EQ(run(b), 0);
    ASSERT_EQ(as_msg(b)->type, COVRAD_MSG_NEW_CONTROL);
    EXPECT_EQ(as_msg(b)->u.control.covraControlKeyLength, 256);
    EXPECT_EQ(as_msg(b)->u.control.covraControlKey[31], 0xab);
    EXPECT_EQ(as_msg(b)->u.control.covraLinkCount, 0u);

    // Existing: EEXIST, or with force the stored entry unchanged.
    b = request(COVRAD_MSG_ADD_CONTROL, control("ctl.example", 64, 0x11));
    EXPECT_EQ(run(b), EEXIST);
    b = request(COVRAD_MSG_ADD_CONTROL, control("ctl.example", 64, 0x11), COVRAD_MSG_FORCE);
    EXPECT_EQ(run(b), 0);
    EXPECT_EQ(as_msg(b)->u.control.covraControlKeyLength, 256);

    // Modify: only the first (bits + 7) / 8 key bytes and the length change.
    b = request(COVRAD_MSG_MODIFY_CONTROL, control("ctl.example", 68, 0x11));
    ASSERT_EQ(run(b), 0);
    // 68 bits need (68 + 7) / 8 = 9 bytes, so bytes 0 to 8 take the new 0x11 while byte 9 still
    // holds 0xab from the Add.
    EXPECT_EQ(as_msg(b)->u.control.covraControlKeyLength, 68);
    EXPECT_EQ(as_msg(b)->u.control.covraControlKey[8], 0x11);
    EXPECT_EQ(as_msg(b)->u.control.covraControlKey[9], 0xab);
    b = request(COVRAD_MSG_MODIFY_CONTROL, control("ctl.example", 8, 0x11));
    EXPECT_EQ(run(b), EINVAL);
    b = request(COVRAD_MSG_MODIFY_CONTROL, control("other", 64, 0x11));
    EXPECT_EQ(run(b), ENOENT);

    // A key length of 0 is accepted, unlike 1 to 63: the entry simply has no key.
    b = request(COVRAD_MSG_ADD_CONTROL, control("second", 0, 0));
    ASSERT_EQ(run(b), 0);
    b = request(COVRAD_MSG_DUMP_CONTROLS);
    ASSERT_EQ(run(b, false), 0);
    ASSERT_EQ(as_msg(b)->u.controls.num_mibs, 2u);
    // The dump lists entries in the order they were added.
    EXPECT_STREQ(as_msg(b)->u.controls.mibs[0].covraControlName, "ctl.example");
    EXPECT_STREQ(as_msg(b)->u.controls.mibs[1].covraControlName, "second");

    // No controller is in use: an empty name finds nothing.
    struct covrad_msg_control_name name = {};
    b = request(COVRAD_MSG_GET_CONTROL, name);
    EXPECT_EQ(run(b, false), ENOENT);
    snprintf(name.name, sizeof(name.name), "second");
    b = request(COVRAD_MSG_GET_CONTROL, name);
    EXPECT_EQ(run(b, false), 0);

    b = request(COVRAD_MSG_REMOVE_CONTROL, name);
    ASSERT_EQ(run(b), 0);
    EXPECT_EQ(as_msg(b)->type, COVRAD_MSG_DELETE_CONTROL);
    EXPECT_EQ(ctl->num_controls, 1u);
    b = request(COVRAD_MSG_REMOVE_CONTROL, name);
    EXPECT_EQ(run(b), ENOENT);
    // With force, removing an entry that does not exist counts as success. There is no record to
    // send back, so the reply is a plain Status instead of a Delete-Control.
    b = request(COVRAD_MSG_REMOVE_CONTROL, name, COVRAD_MSG_FORCE);
    EXPECT_EQ(run(b), 0);
    EXPECT_EQ(as_msg(b)->type, COVRAD_MSG_STATUS);

    // A name that fills its field unterminated is read no further than the
    // field: the bytes after it (the key) are not part of it.
    struct covraControl full = control("", 64, 0xab);
    // Overwrites the terminator too, so the name runs straight up to the end of its field.
    memset(full.covraControlName, 'n', sizeof(full.covraControlName));
    b = request(COVRAD_MSG_ADD_CONTROL, full);
    ASSERT_EQ(run(b), 0);
    // The stored name is cut to 255 characters, leaving the last byte of the field for a
    // terminator.
    EXPECT_EQ(strnlen(as_msg(b)->u.control.covraControlName, 256), 255u);
    EXPECT_EQ(ctl->num_controls, 2u);
}

// Counts and lengths from callers bound arrays: a record whose count is
// beyond its array is refused before anything is looked at or changed.
TEST_F(Commands, RadioRecordsOutOfBoundsAreRefused)
{
    add_radio(7);
    struct row {
        const char *name;
        void (*set)(struct covraRadio *);
    } rows[] = {
        {"BSS count 200", [](struct covraRadio *r) { r->covraRadioBSSIfCount = 200; }},
        {"template 600", [](struct covraRadio *r) { r->covraPHYTemplateLength = 600; }},
        {"frequencies 40", [](struct covraRadio *r) { r->covraTuneFrequencyCount = 40; }},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Radio 7 exists and radio 8 does not. Without the bounds check coming first, adding 7
        // would answer EEXIST and modifying 8 ENOENT; EINVAL in all four combinations shows that
        // the record is checked before the lookup.
        for (uint32_t ifindex : {7u, 8u}) {
            struct covraRadio rec = covra_mib_default_radio;
            rec.covraRadioIfIndex = ifindex;
            row.set(&rec);
            for (uint32_t type : {COVRAD_MSG_ADD_RADIO, COVRAD_MSG_MODIFY_RADIO}) {
                Bytes b = request(type, rec);
                EXPECT_EQ(run(b), EINVAL) << covrad_msg_name(type);
            }
        }
    }
    EXPECT_EQ(ctl->num_radios, 1u);
    struct covrad_radio *radio = covrad_ctl_find_radio_by_ifindex(ctl, 7);
    ASSERT_NE(radio, nullptr);
    EXPECT_EQ(radio->mib.covraRadioBSSIfCount, 0);
}

TEST_F(Commands, RadioLimitsAreClamped)
{
    // For the cache, a request of 0 takes the limit, a limit of 0 means no limit, and otherwise
    // the smaller value wins: 5000 under 65536 stays, 4294967295 becomes 65536. The flow count is
    // cut to a nonzero client limit in the same way, so 100 under 50 gives 50.
    struct row {
        uint32_t cache, cache_limit, cache_want;
        uint32_t flows, client_limit, flows_want;
    } rows[] = {
        {0, 65536, 65536, 0, 0, 0},
        {4294967295u, 0, 4294967295u, 65535, 0, 65535},
        {0, 0, 0, 100, 50, 50},
        {5000, 65536, 5000, 10, 50, 10},
        {4294967295u, 65536, 65536, 65535, 100000, 65535},
    };
    for (const auto &row : rows) {
        ctl->cache_limit = row.cache_limit;
        ctl->client_limit = row.client_limit;
        struct covraRadio rec = covra_mib_default_radio;
        rec.covraMaxCacheSize = row.cache;
        // The field has 16 bits, so a client limit of 100000 can never lower it, as the last row
        // shows.
        rec.covraRadioMaxFlows = (uint16_t)row.flows;
        covrad_ctl_clamp_radio(ctl, &rec);
        EXPECT_EQ(rec.covraMaxCacheSize, row.cache_want);
        EXPECT_EQ(rec.covraRadioMaxFlows, row.flows_want);
    }
}

// Modify-Radio clamps the limits as Add-Radio does.
TEST_F(Commands, ModifyRadioClamps)
{
    struct covrad_radio *radio = add_radio(7);
    ctl->cache_limit = 65536;
    ctl->client_limit = 100;
    struct covraRadio rec = covra_mib_default_radio;
    rec.covraRadioIfIndex = 7;
    Bytes b = request(COVRAD_MSG_MODIFY_RADIO, rec);
    // Applied, then the PHY read of a radio without a data plane fails.
    EXPECT_EQ(run(b), EIO);
    // The EIO comes after the change, so here an error reply does not mean that the radio was left
    // as it was.
    EXPECT_EQ(radio->mib.covraMaxCacheSize, 65536u);
    EXPECT_EQ(radio->mib.covraRadioMaxFlows, 100);
}

// A radio whose device is gone can still be removed: its Delete-Radio
// carries zeroed PHY and LMAC records.
TEST_F(Commands, RemoveRadioWithoutItsDevice)
{
    add_radio(7);
    Bytes b = request(COVRAD_MSG_REMOVE_RADIO, uint32_t(7));
    ASSERT_EQ(run(b), 0);
    ASSERT_EQ(as_msg(b)->type, COVRAD_MSG_DELETE_RADIO);
    EXPECT_EQ(as_msg(b)->u.new_radio.radio.covraRadioIfIndex, 7u);
    const struct covrad_msg_radio *r = &as_msg(b)->u.new_radio;
    struct dot11_phy_mib zero_phy = {};
    struct dot11_lmac_mib zero_lmac = {};
    EXPECT_EQ(memcmp(&r->phy, &zero_phy, sizeof(zero_phy)), 0);
    EXPECT_EQ(memcmp(&r->lmac, &zero_lmac, sizeof(zero_lmac)), 0);
    EXPECT_EQ(ctl->num_radios, 0u);
    EXPECT_EQ(covrad_ctl_find_radio_by_ifindex(ctl, 7), nullptr);

    // The same request again finds nothing and answers ENOENT; force turns that into success, so a
    // caller can repeat a removal without harm.
    b = request(COVRAD_MSG_REMOVE_RADIO, uint32_t(7));
    EXPECT_EQ(run(b), ENOENT);
    b = request(COVRAD_MSG_REMOVE_RADIO, uint32_t(7), COVRAD_MSG_FORCE);
    EXPECT_EQ(run(b), 0);
}

TEST_F(Commands, AddRadioAsksForRoomFirst)
{
    struct covraRadio rec = covra_mib_default_radio;
    rec.covraRadioIfIndex = 7;
    // 1000 bytes hold the request but not the reply, which needs 1496.
    Bytes b = request(COVRAD_MSG_ADD_RADIO, rec, 0, 1000);
    Bytes before = b;
    // The handler is called directly and answers the length it needs. Neither the buffer nor the
    // radio count may have changed by then, because the caller is expected to enlarge the buffer
    // and send the same request again; a radio already added would make that second pass fail with
    // EEXIST.
    EXPECT_EQ(
        covrad_ctl_cmd_add_radio(ctl, reinterpret_cast<struct covrad_msg *>(b.data()), 1000, 1),
        1496);
    EXPECT_EQ(b, before);
    EXPECT_EQ(ctl->num_radios, 0u);
    add_radio(7);
    // An existing radio: EEXIST, or its record with force.
    b = request(COVRAD_MSG_ADD_RADIO, rec);
    EXPECT_EQ(run(b), EEXIST);
    EXPECT_EQ(ctl->num_radios, 1u);
}

TEST_F(Commands, ServiceRecordsOutOfBoundsAreRefused)
{
    struct row {
        const char *name;
        void (*set)(struct covraService *, struct dot11_auth_config *);
    } rows[] = {
        {"SSID 33", [](struct covraService *s,
                       struct dot11_auth_config *) { s->covraServiceSSID.covraSSIDLength = 33; }},
        {"config SSID 40",
         [](struct covraService *, struct dot11_auth_config *c) { c->ssidLength = 40; }},
        {"template 129", [](struct covraService *s,
                            struct dot11_auth_config *) { s->covraESSTemplateLength = 129; }},
        {"VAPs 65",
         [](struct covraService *s, struct dot11_auth_config *) { s->covraServiceIfCount = 65; }},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // The body is valid apart from the one field the row sets, so the EINVAL can only come
        // from that field. No service 9 exists, so for Modify-Service it also shows that the
        // bounds are checked before the lookup.
        struct covrad_msg_service body = {};
        body.service.covraServiceIfCount = 1;
        body.service.covraServiceIfIndices[0] = 9;
        body.service.covraRadioBSSIfIndex = 9;
        body.auth = dot11_default_auth_config;
        row.set(&body.service, &body.auth);
        for (uint32_t type : {COVRAD_MSG_ADD_SERVICE, COVRAD_MSG_MODIFY_SERVICE}) {
            Bytes b = request(type, body);
            EXPECT_EQ(run(b), EINVAL) << covrad_msg_name(type);
        }
    }
    EXPECT_EQ(ctl->num_services, 0u);
}

TEST_F(Commands, ServicesAndTheirKeys)
{
    struct covrad_msg_service body = {};
    body.service.covraServiceIfCount = 1;
    body.service.covraServiceIfIndices[0] = 9;
    body.service.covraRadioBSSIfIndex = 9;
    body.service.covraVisibility = COVRA_VISIBILITY_BROADCAST;
    body.auth = dot11_default_auth_config;
    body.auth.ssidLength = 4;
    memcpy(body.auth.dot11DesiredSSID, "home", 4);
    memset(body.auth.dot11RSNAConfigPSKValue, 0x5a, sizeof(body.auth.dot11RSNAConfigPSKValue));
    Bytes b = request(COVRAD_MSG_ADD_SERVICE, body);
    ASSERT_EQ(run(b), 0);
    ASSERT_EQ(as_msg(b)->type, COVRAD_MSG_NEW_SERVICE);
    // The request put the SSID in the authentication config only; the handler copies it into the
    // service record.
    EXPECT_EQ(as_msg(b)->u.service.service.covraServiceSSID.covraSSIDLength, 4);
    EXPECT_EQ(as_msg(b)->u.service.auth.dot11RSNAConfigPSKValue[0], 0x5a);
    // Its identity: version 4, variant 10.
    EXPECT_EQ(as_msg(b)->u.service.service.covraServiceId[6] >> 4, 4);
    EXPECT_EQ(as_msg(b)->u.service.service.covraServiceId[8] >> 6, 2);

    b = request(COVRAD_MSG_GET_SERVICE, uint32_t(9));
    ASSERT_EQ(run(b, true), 0);
    EXPECT_EQ(as_msg(b)->u.service.auth.dot11RSNAConfigPSKValue[31], 0x5a);
    // The request is built anew because the previous reply has overwritten the buffer. An
    // unprivileged caller still gets the service, but with the key zeroed.
    b = request(COVRAD_MSG_GET_SERVICE, uint32_t(9));
    ASSERT_EQ(run(b, false), 0);
    uint8_t zero[sizeof(body.auth.dot11RSNAConfigPSKValue)] = {};
    EXPECT_EQ(memcmp(as_msg(b)->u.service.auth.dot11RSNAConfigPSKValue, zero,
                     sizeof(body.auth.dot11RSNAConfigPSKValue)),
              0);

    b = request(COVRAD_MSG_DUMP_SERVICES);
    ASSERT_EQ(run(b, false), 0);
    EXPECT_EQ(as_msg(b)->u.services.num_mibs, 1u);

    b = request(COVRAD_MSG_REMOVE_SERVICE, uint32_t(10));
    EXPECT_EQ(run(b), ENOENT);
    b = request(COVRAD_MSG_REMOVE_SERVICE, uint32_t(10), COVRAD_MSG_FORCE);
    EXPECT_EQ(run(b), 0);
    b = request(COVRAD_MSG_REMOVE_SERVICE, uint32_t(9));
    EXPECT_EQ(run(b), 0);
    EXPECT_EQ(as_msg(b)->type, COVRAD_MSG_DELETE_SERVICE);
    EXPECT_EQ(ctl->num_services, 0u);
}

// Everything that may fail is tried before the service changes: a failing
// device addition leaves it running with its old configuration.
TEST_F(Commands, ModifyServiceFailsWithoutAChange)
{
    struct covrad_service *service = add_service(9, "home", "");
    ASSERT_NE(service, nullptr);
    // The service is made to look running by moving it to the running list and setting its status
    // to match; the two have to agree.
    covrad_ctl_move(&service->link, &ctl->services[COVRAD_LIST_RUNNING]);
    service->mib.covraServiceStatus = COVRA_STATUS_RUNNING;
    // A copy of the whole record, compared byte for byte after each refused change.
    struct covraService before = service->mib;

    // The service's interface becomes a device of its own: the data plane
    // (absent here) refuses it.
    struct covrad_msg_service body = {};
    body.service.covraServiceIfCount = 1;
    body.service.covraServiceIfIndices[0] = 9;
    body.auth = dot11_default_auth_config;
    body.auth.ssidLength = 5;
    memcpy(body.auth.dot11DesiredSSID, "other", 5);
    Bytes b = request(COVRAD_MSG_MODIFY_SERVICE, body);
    EXPECT_NE(run(b), 0);
    EXPECT_EQ(memcmp(&service->mib, &before, sizeof(before)), 0);
    EXPECT_EQ(ctl->services[COVRAD_LIST_RUNNING]._next, &service->link);

    // Elements that do not fit the template: refused the same way.
    body.service.covraRadioBSSIfIndex = 9;
    body.auth.ssidLength = 32;
    memset(body.auth.dot11DesiredSSID, 'x', 32);
    body.auth.authOptions |= 1u << 10; // fast transition: a mobility domain element too
    body.auth.r0khIdLength = 48;
    b = request(COVRAD_MSG_MODIFY_SERVICE, body);
    // With a null buffer of size 0 the writer only reports how long the elements would be. The
    // refusal is expected when that length exceeds the template's maximum.
    int len = dot11_auth_write_ies(&body.auth, nullptr, 0);
    if (len > (int)COVRA_ESS_TEMPLATE_MAX) {
        EXPECT_EQ(run(b), EINVAL);
        EXPECT_EQ(memcmp(&service->mib, &before, sizeof(before)), 0);
    }

    // A change that works stops the service and applies it.
    body.auth = dot11_default_auth_config;
    body.auth.ssidLength = 5;
    memcpy(body.auth.dot11DesiredSSID, "other", 5);
    b = request(COVRAD_MSG_MODIFY_SERVICE, body);
    ASSERT_EQ(run(b), 0);
    // A modified service goes back to the configure state, since its running setup no longer
    // matches the record.
    EXPECT_EQ(service->mib.covraServiceStatus, COVRA_STATUS_CONFIGURE);
    EXPECT_EQ(memcmp(service->mib.covraServiceSSID.covraSSIDValue, "other", 5), 0);
}

TEST_F(Commands, DeviceLoginKeyOnlyForTheOwner)
{
    snprintf(ctl->mib.covraLoginKey, sizeof(ctl->mib.covraLoginKey), "login-secret");
    Bytes b = request(COVRAD_MSG_GET_DEVICE);
    ASSERT_EQ(run(b, true), 0);
    EXPECT_STREQ(as_msg(b)->u.device.covraLoginKey, "login-secret");
    b = request(COVRAD_MSG_GET_DEVICE);
    ASSERT_EQ(run(b, false), 0);
    EXPECT_EQ(as_msg(b)->u.device.covraLoginKey[0], '\0');
    // Withholding the key does not withhold the record: the other caller still gets the device id.
    EXPECT_EQ(memcmp(as_msg(b)->u.device.covraDeviceId, ctl->mib.covraDeviceId, 6), 0);
}

TEST_F(Commands, DumpFlowsFilters)
{
    add_flow(1, 1, 5, 0);
    add_flow(1, 2, 5, 0);
    add_flow(2, 1, 0, 9);
    add_flow(3, 3, 0, 5);
    // The filters are not combined; the most specific one present decides. In "client wins" client
    // 1 has two flows, though neither has BSSID 3. In "BSSID over index" BSSID 1 has two flows on
    // index 5 and the index 9 is ignored.
    struct row {
        const char *name;
        uint32_t ifindex;
        uint8_t bssid, client;
        size_t count;
    } rows[] = {
        {"all", 0, 0, 0, 4},
        {"client wins", 5, 3, 1, 2},
        {"BSSID over index", 9, 1, 0, 2},
        {"index: service group, then radio group", 5, 0, 0, 3},
        {"index without flows", 77, 0, 0, 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        struct covrad_msg_dump_flows filter = {};
        filter.ifindex = row.ifindex;
        const uint8_t bssid[6] = {0x02, 0xbb, 0, 0, 0, row.bssid};
        const uint8_t client[6] = {0x02, 0xcc, 0, 0, 0, row.client};
        // An address left all zero means no filter on it, so it is filled in only when the row
        // names one.
        if (row.bssid)
            memcpy(filter.bssid, bssid, 6);
        if (row.client)
            memcpy(filter.client, client, 6);
        Bytes b = request(COVRAD_MSG_DUMP_FLOWS, filter);
        ASSERT_EQ(run(b, false), 0);
        EXPECT_EQ(as_msg(b)->u.flows.num_mibs, row.count);
        // Only the row for index 5 expects three flows. The one whose service interface is 5 comes
        // first, followed by the two whose radio interface is 5.
        if (row.count == 3) {
            EXPECT_EQ(as_msg(b)->u.flows.mibs[0].covraServiceIfIndex, 5u);
            EXPECT_EQ(as_msg(b)->u.flows.mibs[1].covraRadioIfIndex, 5u);
        }
    }
}

// 300 flows need a larger buffer: the first, short pass answers the length
// it needs and changes nothing, request included.
TEST_F(Commands, DumpFlowsShortPassChangesNothing)
{
    // The client octet wraps at 256, so the BSSID changes at 200 to keep the pairs distinct: i = 0
    // is BSSID 1, client 0, while i = 256 is BSSID 2, client 0.
    for (int i = 0; i < 300; i++)
        add_flow((uint8_t)(i / 200 + 1), (uint8_t)i, 5, 0);
    struct covrad_msg_dump_flows all = {};
    Bytes b = request(COVRAD_MSG_DUMP_FLOWS, all, 0, 4096);
    Bytes before = b;
    // The request is 24 bytes: the 8-byte header, a 4-byte index and two 6-byte addresses. The
    // answer is 16 bytes ahead of the records plus 300 records of 584, or 175216, well over the
    // 4096 available.
    EXPECT_EQ(h.dispatch(b, 24), 16 + 300 * 584);
    EXPECT_EQ(b, before);
    EXPECT_EQ(covrad_table_count_flows(ctl->table), 300u);
    // Grown to exactly the length answered. The resize keeps the request's bytes, so the same
    // buffer can be dispatched again without rebuilding it.
    b.resize(16 + 300 * 584);
    EXPECT_EQ(h.dispatch(b, 24), 16 + 300 * 584);
    EXPECT_EQ(as_msg(b)->u.flows.num_mibs, 300u);
}

TEST_F(Commands, FlowsAndOffload)
{
    struct covrad_flow *flow = add_flow(1, 1, 5, 0);
    struct covrad_msg_get_flow key = {};
    memcpy(key.bssid, flow->mib.covraBSSID, 6);
    memcpy(key.client, flow->mib.covraClientMAC, 6);
    Bytes b = request(COVRAD_MSG_GET_FLOW, key);
    // This works without a data plane because the flow names no radio node yet, so there is no
    // station record to read. Setting a node id below turns the same request into EIO.
    ASSERT_EQ(run(b, false), 0);
    EXPECT_EQ(as_msg(b)->type, COVRAD_MSG_NEW_FLOW);
    EXPECT_EQ(as_msg(b)->u.new_flow.flow.covraOffloadEnable, 1);
    // A station record at a node of a data plane that is not there.
    flow->mib.covraVtrRadioNodeId = 4;
    b = request(COVRAD_MSG_GET_FLOW, key);
    EXPECT_EQ(run(b, false), EIO);

    // The offload setting it has already: success without asking anyone.
    struct covraFlow req = flow->mib;
    b = request(COVRAD_MSG_MODIFY_FLOW, req);
    EXPECT_EQ(run(b), 0);
    // A real change has to reach the data plane first. That fails with ENOTCONN, and the stored
    // setting must stay at 1 so that it keeps describing what is in force.
    req.covraOffloadEnable = 0;
    b = request(COVRAD_MSG_MODIFY_FLOW, req);
    EXPECT_EQ(run(b), ENOTCONN);
    EXPECT_EQ(flow->mib.covraOffloadEnable, 1);
    // One flipped bit in the BSSID half of the id is enough for the lookup to miss.
    req.covraVtrFlowId.first[0] ^= 1;
    b = request(COVRAD_MSG_MODIFY_FLOW, req);
    EXPECT_EQ(run(b), ENOENT);
}

TEST_F(Commands, Survey)
{
    time_update();
    const uint8_t a[6] = {2, 0, 0, 0, 0, 0xa}, b6[6] = {2, 0, 0, 0, 0, 0xb};
    covrad_table_add_survey(ctl->table, a);
    covrad_table_add_survey(ctl->table, b6);
    Bytes b = request(COVRAD_MSG_DUMP_SURVEYS);
    ASSERT_EQ(run(b, false), 0);
    ASSERT_EQ(as_msg(b)->u.surveys.num_mibs, 2u);
    // The survey entry added last is listed first, so index 0 is 0xb and not 0xa.
    EXPECT_EQ(as_msg(b)->u.surveys.mibs[0].covraClientMAC[5], 0xb);
    struct covrad_msg_get_survey key = {};
    memcpy(key.client, a, 6);
    b = request(COVRAD_MSG_GET_SURVEY, key);
    ASSERT_EQ(run(b, false), 0);
    EXPECT_EQ(as_msg(b)->u.survey.covraClientMAC[5], 0xa);
    key.client[5] = 0xc;
    b = request(COVRAD_MSG_GET_SURVEY, key);
    EXPECT_EQ(run(b, false), ENOENT);
}

TEST_F(Commands, VifsAndVapsByTheirKeys)
{
    struct covrad_radio *radio = add_radio(7);
    struct covrad_vif *vif = &radio->vifs[0];
    memcpy(vif->mib.covraRadioId, radio->mib.covraRadioId, 6);
    const uint8_t bssid[6] = {0x02, 0xbb, 0, 0, 0, 1};
    memcpy(vif->mib.covraRadioBSSID, bssid, 6);
    covrad_table_insert_vif(ctl->table, vif);
    // The BSSID finds the VIF whatever radio index the request names; its
    // node's records need the data plane.
    struct covrad_msg_get_bss key = {};
    key.ifindex = 12345;
    memcpy(key.bssid, bssid, 6);
    Bytes b = request(COVRAD_MSG_GET_VIF, key);
    // EIO rather than ENOENT is the proof that the VIF was found: the lookup succeeded and only
    // the read of its node failed. The unknown BSSID below gives ENOENT instead.
    EXPECT_EQ(run(b, false), EIO);
    key.bssid[5] = 9;
    b = request(COVRAD_MSG_GET_VIF, key);
    EXPECT_EQ(run(b, false), ENOENT);

    // A dump with nothing to list is a success with a count of 0, not ENOENT. The VIF put into the
    // table by hand does not show up in it.
    b = request(COVRAD_MSG_DUMP_VIFS, uint32_t(0));
    ASSERT_EQ(run(b, false), 0);
    EXPECT_EQ(as_msg(b)->u.vifs.num_mibs, 0u);
    b = request(COVRAD_MSG_DUMP_VAPS, uint32_t(0));
    ASSERT_EQ(run(b, false), 0);
    EXPECT_EQ(as_msg(b)->u.vaps.num_mibs, 0u);
    // The VIF is part of the radio's own memory and TearDown removes only flows, so the test takes
    // it out of the table itself before the radio goes away.
    covrad_table_remove_vif(ctl->table, vif);
}

} // namespace
