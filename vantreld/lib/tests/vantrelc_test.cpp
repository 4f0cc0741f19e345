// The data-plane client against a fake data plane with crafted replies:
// reply checks and the bounded reader, request encodings, records and lists,
// chunked rule installation, notification dispatch and packet injection.
#include "vtrc/vantrelc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "libusock/uclient.h"
#include "vtrc/vantrelc_frame.h"
#include "vtrc_test_support.h"

using namespace vtrc_test;

namespace
{

// Runs a client handle and a scripted daemon over one socket path in a temporary directory. A test
// sets a responder, makes a client call, then compares the result and errno with the datagrams the
// fake recorded. Notifications go the other way: the fake sends one, vtrc_process reads it, and
// the slots write what they got into the shared recorder. The responder, the recorded datagrams
// and the recorder's events last across steps within a test, so loops over cases reset what they
// compare. Handle, pool and fake are built anew for each test.
class Client : public testsupport::TempDirTest
{
  protected:
    // The fake takes the socket path before a handle is created on it, and the same path string is
    // used for both. The recorder goes in as the user pointer, which is how the slots of the ops
    // table find the events of this fixture. An ASSERT here ends the set-up early and leaves the
    // later members null.
    void SetUp() override
    {
        fake = std::make_unique<FakeDaemon>(tmp.file("ctl"));
        ASSERT_TRUE(fake->ok());
        pool = packet_pool_create(nullptr);
        ASSERT_NE(pool, nullptr);
        struct vtrc_ops ops = Recorder::ops();
        h = vtrc_create(tmp.file("ctl").c_str(), &ops, pool, &rec);
        ASSERT_NE(h, nullptr);
    }

    // Runs even when SetUp stopped at an ASSERT, which is why the pool is tested for null. The
    // handle is deleted before the pool it was given, so that the check for packets in use counts
    // only what a test or the client failed to release.
    void TearDown() override
    {
        vtrc_delete(h);
        fake.reset();
        if (pool) {
            EXPECT_FALSE(mempool_used(pool)) << "a packet was not released";
            mempool_put(pool);
        }
    }

    // Answers the next message request with `bytes`, IPC requests with ACK.
    void answer(const Bytes &bytes)
    {
        // The bytes are captured by copy because the responder runs after this call has returned.
        // A default Answer is a plain ACK, so configure, commit and subscribe requests succeed
        // while message requests get the crafted reply.
        fake->respond([bytes](const Datagram &d) {
            return d.type == UMSG_REQUEST ? reply(bytes) : Answer{};
        });
    }

    // The message requests received, in order.
    std::vector<Datagram> messages()
    {
        // Filters by the IPC type, so subscriptions, configure and commit are left out even though
        // the fake records them too.
        std::vector<Datagram> out;
        for (auto &d : fake->received())
            if (d.type == UMSG_REQUEST)
                out.push_back(d);
        return out;
    }

    // Gives an empty buffer when no message request arrived, so a comparison with an expected
    // message fails cleanly instead of reading past an empty list.
    Bytes last_message()
    {
        auto m = messages();
        return m.empty() ? Bytes{} : m.back().payload;
    }

    std::unique_ptr<FakeDaemon> fake;
    // Null until SetUp gets that far; TearDown relies on this for the pool.
    struct mempool *pool = nullptr;
    struct vtrc *h = nullptr;
    Recorder rec;
};

// The flow used by requests, notifications and injected headers alike. It takes 12 bytes on the
// wire, so an id followed by it fills 16 bytes and, after the 8-byte message header, ends at
// offset 24.
const struct vtrd_flow_id FLOW = flow_id(0x21);

// ---- replies ----

struct ReplyCase {
    const char *name;
    std::function<int(struct vtrc *)> call;
    Bytes reply;
    int result;
    int err;                         // errno when the result is -1
    // Null is a check as well: the log must then hold no line containing "IPC response".
    const char *log = nullptr;       // a debug line the call must write, or null
    Answer::Kind kind = Answer::ack; // how the fake answers
};

// Adapters like this one give each client call the same signature, so that a table row can name
// it. The record is thrown away; only the return value and errno matter to the table.
int get_device(struct vtrc *h)
{
    struct vtrd_dev_mib mib;
    return vtrc_get_device(h, 3, &mib);
}

int get_flow(struct vtrc *h)
{
    struct vtrd_flow_mib mib;
    return vtrc_get_flow(h, &FLOW, &mib);
}

// Returns the number of records on success, not 0, so a table row for a good dump would have to
// expect the count.
int dump_flows(struct vtrc *h)
{
    const struct vtrd_flow_mib *mibs;
    return vtrc_dump_flows(h, &mibs);
}

int get_rules(struct vtrc *h)
{
    const struct ipfw_rule_spec *rules;
    return vtrc_get_rules(h, 7, &FLOW, &rules);
}

// The client call returns a pointer; null is mapped to -1 so that the table can treat it like the
// calls that return an int.
int get_url(struct vtrc *h)
{
    return vtrc_get_url(h, 7, &FLOW) ? 0 : -1;
}

int get_mempool(struct vtrc *h)
{
    struct mempool_info info;
    const struct mempool_site *sites;
    return vtrc_get_mempool(h, "x", &info, &sites);
}

int get_chain(struct vtrc *h)
{
    const struct vantreld_link *links;
    return vtrc_get_chain(h, 7, &links);
}

int get_phy(struct vtrc *h)
{
    struct dot11_phy_mib phy;
    return vtrc_get_phy(h, 7, &phy);
}

// Here the record is input and is sent, so it is zeroed, while the getters above leave theirs for
// the client to fill.
int tune_phy(struct vtrc *h)
{
    struct dot11_phy_mib phy = {};
    return vtrc_tune_phy(h, 3, &phy);
}

// Walks the client through malformed, mistyped, refused and good replies on one handle. As the
// handle is reused, each case also shows that a rejected reply does not spoil the next call.
TEST_F(Client, RepliesAreCheckedBeforeAnythingIsRead)
{
    const Bytes dev = raw(patterned<struct vtrd_dev_mib>(1));
    const Bytes flow = raw(patterned<struct vtrd_flow_mib>(2));
    // With an even record size, a 32-bit product of this count is 0: 0x80000000 * 2 is
    // 0x100000000. A size check done in 32 bits would therefore accept the 100-byte reply and hand
    // out records that are not there.
    const uint32_t huge = 0x80000000u;
    // The same Status 0 is an error to a Get, which needs data, and success to a Tune, which needs
    // none. A Status with an errno value becomes the caller's errno, while 70000 is no errno value
    // and ends as EBADMSG. A reply may be longer than its record, as the 140-byte PHY shows, but
    // not shorter. A count of 0 to a Get means ENOENT.
    const ReplyCase cases[] = {
        {"short reply", get_device, {16, 0, 0, 0}, -1, EBADMSG, "Short IPC response 4 bytes"},
        {"empty reply", get_device, {}, -1, EBADMSG, "Short IPC response 0 bytes"},
        {"Status 0 to a Get", get_device, msg(VANTRELD_MSG_STATUS), -1, EBADMSG,
         "Unexpected IPC response 0"},
        {"Status 2", get_device, msg(VANTRELD_MSG_STATUS, ENOENT), -1, ENOENT, nullptr},
        {"Status beyond errno values", get_device, msg(VANTRELD_MSG_STATUS, 70000), -1, EBADMSG,
         nullptr},
        {"mistyped reply", get_device,
         msg(VANTRELD_MSG_NODES, 0, cat({raw(1u), zeros(4), zeros(344)})), -1, EBADMSG,
         "Unexpected IPC response 30"},
        {"one record", get_device, msg(VANTRELD_MSG_DEVICES, 0, cat({raw(1u), zeros(4), dev})), 0,
         0, nullptr},
        {"count 0", get_device, msg(VANTRELD_MSG_DEVICES, 0, cat({raw(0u), zeros(4)})), -1, ENOENT,
         nullptr},
        {"count 2", get_flow, msg(VANTRELD_MSG_FLOWS, 0, cat({raw(2u), zeros(4), flow, flow})), -1,
         EBADMSG, nullptr},
        {"huge count, Get", get_device, msg(VANTRELD_MSG_DEVICES, 0, cat({raw(huge), zeros(88)})),
         -1, EBADMSG, "Short IPC response 100 bytes"},
        {"huge count, Dump", dump_flows, msg(VANTRELD_MSG_FLOWS, 0, cat({raw(huge), zeros(88)})),
         -1, EBADMSG, "Short IPC response 100 bytes"},
        {"huge count, Rules", get_rules, msg(VANTRELD_MSG_RULES, 0, cat({raw(huge), zeros(88)})),
         -1, EBADMSG, "Short IPC response 100 bytes"},
        {"huge length, URL", get_url, msg(VANTRELD_MSG_URL, 0, cat({raw(0xffffffffu), zeros(88)})),
         -1, EBADMSG, "Short IPC response 100 bytes"},
        {"huge count, Mempool", get_mempool,
         msg(VANTRELD_MSG_MEMPOOL, 0, cat({zeros(80), raw(huge), zeros(8)})), -1, EBADMSG,
         "Short IPC response 100 bytes"},
        // 0x15555556 links of 12 bytes wrap a 32-bit product to 8.
        {"wrapping count, Chain", get_chain,
         msg(VANTRELD_MSG_CHAIN, 0, cat({raw(0x15555556u), zeros(88)})), -1, EBADMSG,
         "Short IPC response 100 bytes"},
        {"longer reply", get_phy, msg(VANTRELD_MSG_PHY, 0, zeros(140)), 0, 0, nullptr},
        {"Status 0 to a Tune", tune_phy, msg(VANTRELD_MSG_STATUS), 0, 0, nullptr},
        {"Status 22 to a Tune", tune_phy, msg(VANTRELD_MSG_STATUS, EINVAL), -1, EINVAL, nullptr},
        {"PHY to a Tune", tune_phy, msg(VANTRELD_MSG_PHY, 0, zeros(136)), -1, EBADMSG,
         "Unexpected IPC response 55"},
        {"refused by the IPC server", get_device, {}, -1, EPERM, nullptr, Answer::nak},
    };
    for (const ReplyCase &c : cases) {
        SCOPED_TRACE(c.name);
        Answer a{c.kind, c.reply};
        // Unlike answer(), this gives the same answer to every datagram whatever its type, which
        // lets the last case refuse the request at the IPC level. Setting it replaces the
        // responder of the previous case.
        fake->respond([a](const Datagram &) { return a; });
        // Created inside the loop, so a line logged by an earlier case cannot satisfy this one.
        LogCapture log;
        // Cleared so that the errno left by the case before cannot pass for this one's.
        errno = 0;
        EXPECT_EQ(c.call(h), c.result);
        if (c.result < 0) {
            EXPECT_EQ(errno, c.err) << strerror(errno);
        }
        if (c.log) {
            EXPECT_TRUE(log.has(c.log)) << log.all();
        } else {
            EXPECT_EQ(log.all().find("IPC response"), std::string::npos) << log.all();
        }
    }
}

// Reads a reply piece by piece through the low-level calls, which must be made in the order begin,
// append, response, read. The limits under test are the end of the reply and the end of the
// request buffer.
TEST_F(Client, ReaderStopsAtTheEndOfTheReply)
{
    answer(msg(VANTRELD_MSG_PHY, 0, raw(patterned<struct dot11_phy_mib>(9))));
    uint32_t id = 7;
    ASSERT_EQ(vtrc_begin(h, VANTRELD_MSG_GET_PHY), 0);
    ASSERT_EQ(vtrc_append(h, &id, sizeof(id)), 0);
    ASSERT_EQ(vtrc_response(h, VANTRELD_MSG_PHY), 0);

    uint8_t buf[136];
    // The PHY record has 136 bytes, so this read leaves 36. The reads below all start from that
    // point.
    ASSERT_EQ(vtrc_read(h, buf, 100), 0);
    // 36 bytes are left: one more fails and takes nothing, and so do lengths
    // whose sum with the cursor wraps in 32 or 64 bits.
    for (size_t n : {size_t(37), size_t(UINT32_MAX) - 99, SIZE_MAX - 99}) {
        SCOPED_TRACE(n);
        errno = 0;
        EXPECT_EQ(vtrc_read(h, nullptr, n), -1);
        EXPECT_EQ(errno, EBADMSG);
    }
    // 0x80000000 records of 2 bytes wrap a 32-bit product to 0.
    const void *first = nullptr;
    errno = 0;
    EXPECT_EQ(vtrc_read_array(h, &first, 0x80000000u, 2), -1);
    EXPECT_EQ(errno, EBADMSG);
    // 9 * 4 is exactly the 36 bytes left. That this succeeds, and that the bytes match the record
    // from offset 100, proves that the failed reads did not move the cursor.
    EXPECT_EQ(vtrc_read_array(h, &first, 9, 4), 0);
    EXPECT_EQ(memcmp(first, raw(patterned<struct dot11_phy_mib>(9)).data() + 100, 36), 0);
    // Used up: the view is cleared.
    EXPECT_EQ(h->reply.data, nullptr);
    // With the view cleared, one byte is too many, but a read of nothing still succeeds.
    EXPECT_EQ(vtrc_read(h, nullptr, 1), -1);
    EXPECT_EQ(vtrc_read(h, nullptr, 0), 0);

    // A bare Status accepted where a Status is expected holds nothing to read.
    answer(msg(VANTRELD_MSG_STATUS));
    ASSERT_EQ(vtrc_begin(h, VANTRELD_MSG_ACTIVATE_KEY), 0);
    ASSERT_EQ(vtrc_append(h, nullptr, 16), 0);
    ASSERT_EQ(vtrc_response(h, VANTRELD_MSG_STATUS), 0);
    errno = 0;
    EXPECT_EQ(vtrc_read(h, buf, 4), -1);
    EXPECT_EQ(errno, EBADMSG);

    // A request never grows past one datagram.
    ASSERT_EQ(vtrc_begin(h, VANTRELD_MSG_TUNE_TEMPLATE), 0);
    errno = 0;
    // The message header already takes 8 bytes, so 8 + (USOCK_PIECE - 7) is one byte over the
    // limit.
    EXPECT_EQ(vtrc_append(h, nullptr, USOCK_PIECE - 7), -1);
    EXPECT_EQ(errno, EMSGSIZE);
}

// ---- requests ----

struct EncodingCase {
    const char *name;
    std::function<void(struct vtrc *)> call;
    uint8_t ipc_type;
    Bytes expected;
};

// Compares whole payloads, so a missing pad, a swapped field or a stray byte fails the case. The
// expected messages are put together by hand from raw fields rather than by the client's own code.
TEST_F(Client, RequestsCarryTheirFieldsInOrder)
{
    const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const Bytes flow = raw(FLOW);
    // The 16-byte prefix of requests that name a flow: 4 bytes of id, then the 12 bytes of the
    // flow.
    const Bytes at7 = cat({raw(7u), flow});
    // An IPv4 address has 16 bytes and the address field 28, the size of an IPv6 one, so the
    // expected message adds 12 zero bytes.
    struct sockaddr_in in4 = {};
    in4.sin_family = AF_INET;
    in4.sin_port = htons(4000);
    in4.sin_addr.s_addr = htonl(0xc0000201);
    struct sockaddr_in6 in6 = {};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(4001);
    in6.sin6_addr.s6_addr[15] = 1;
    in6.sin6_scope_id = 3;
    struct sockaddr_un un = {};
    un.sun_family = AF_UNIX;
    // Fills the path so that the cut is visible: the 28 bytes sent are the 2 bytes before the path
    // and 26 times 'u'. The last byte of the path stays 0.
    memset(un.sun_path, 'u', sizeof(un.sun_path) - 1);
    // The records have different seeds, so one sent in place of another would not match.
    const auto lmac = patterned<struct dot11_lmac_mib>(3);
    const auto hmac = patterned<struct dot11_hmac_mib>(4);
    const auto lsta = patterned<struct dot11_lsta_mib>(5);
    const auto rsna = patterned<struct dot11_rsna_mib>(6);
    const auto quota = patterned<struct vantreld_quota>(8);
    const struct vantreld_link links[2] = {{1, 2, 0, 1, {}}, {3, 0, 2, 0, {}}};
    const uint8_t groups[12] = {1, 0, 0x5e, 0, 0, 1, 1, 0, 0x5e, 0, 0, 2};
    // Builds the payload of a subscription. Subscribe and unsubscribe for the same event carry the
    // same bytes and differ only in the IPC type.
    auto sub = [](uint16_t event, uint32_t id, uint8_t port) {
        struct vantreld_subscription s = {event, id, port};
        return raw(s);
    };

    const EncodingCase cases[] = {
        {"Get-Socket IPv4",
         [&](struct vtrc *c) { vtrc_get_socket(c, (struct sockaddr *)&in4, nullptr); },
         UMSG_REQUEST, msg(VANTRELD_MSG_GET_SOCKET, 0, cat({raw(in4), zeros(12)}))},
        {"Get-Socket IPv6",
         [&](struct vtrc *c) { vtrc_get_socket(c, (struct sockaddr *)&in6, nullptr); },
         UMSG_REQUEST, msg(VANTRELD_MSG_GET_SOCKET, 0, raw(in6))},
        {"Remove-Socket without address",
         [&](struct vtrc *c) { vtrc_remove_socket(c, nullptr, nullptr); }, UMSG_REQUEST,
         msg(VANTRELD_MSG_REMOVE_SOCKET, 0, zeros(28))},
        // A longer address is cut to the 28 bytes of the record.
        {"Remove-Socket of a long address",
         [&](struct vtrc *c) { vtrc_remove_socket(c, (struct sockaddr *)&un, nullptr); },
         UMSG_REQUEST,
         msg(VANTRELD_MSG_REMOVE_SOCKET, 0, Bytes((uint8_t *)&un, (uint8_t *)&un + 28))},
        {"Get-PHY of a device",
         [&](struct vtrc *c) {
             // The device form uses the same message type as the plain one; the top bit of the id
             // tells them apart, so device 3 is sent as 0x80000003.
             struct dot11_phy_mib phy;
             vtrc_get_device_phy(c, 3, &phy);
         },
         UMSG_REQUEST, msg(VANTRELD_MSG_GET_PHY, 0, raw(0x80000003u))},
        {"Get-LMAC of a device",
         [&](struct vtrc *c) {
             struct dot11_lmac_mib m;
             vtrc_get_device_lmac(c, 3, &m);
         },
         UMSG_REQUEST, msg(VANTRELD_MSG_GET_LMAC, 0, raw(0x80000003u))},
        {"Tune-LMAC", [&](struct vtrc *c) { vtrc_tune_lmac(c, 7, &lmac); }, UMSG_REQUEST,
         msg(VANTRELD_MSG_TUNE_LMAC, 0, cat({raw(7u), zeros(4), raw(lmac)}))},
        {"Tune-HMAC", [&](struct vtrc *c) { vtrc_tune_hmac(c, 7, &hmac); }, UMSG_REQUEST,
         msg(VANTRELD_MSG_TUNE_HMAC, 0, cat({raw(7u), zeros(4), raw(hmac)}))},
        {"Tune-Template", [&](struct vtrc *c) { vtrc_tune_template(c, 7, "abc", 3); },
         UMSG_REQUEST, msg(VANTRELD_MSG_TUNE_TEMPLATE, 0, cat({raw(7u), raw(3u), {'a', 'b', 'c'}}))},
        {"Install-Key",
         [&](struct vtrc *c) { vtrc_install_key(c, 7, &FLOW, 0x000fac04, 1, key, 16); },
         UMSG_REQUEST,
         msg(VANTRELD_MSG_INSTALL_KEY, 0,
             cat({at7, raw(0x000fac04u), {1, 16}, Bytes(key, key + 16)}))},
        {"Remove-Key", [&](struct vtrc *c) { vtrc_remove_key(c, 7, &FLOW, 2); }, UMSG_REQUEST,
         msg(VANTRELD_MSG_REMOVE_KEY, 0, cat({at7, {2}}))},
        {"Get-Key-TSC",
         [&](struct vtrc *c) {
             uint8_t tsc[8];
             vtrc_get_key_tsc(c, 7, &FLOW, 3, tsc);
         },
         UMSG_REQUEST, msg(VANTRELD_MSG_GET_KEY_TSC, 0, cat({at7, {3}}))},
        {"Disassociate", [&](struct vtrc *c) { vtrc_disassociate(c, 7, &FLOW, 8); }, UMSG_REQUEST,
         msg(VANTRELD_MSG_DISASSOCIATE, 0, cat({at7, raw(uint16_t(8))}))},
        {"Associate", [&](struct vtrc *c) { vtrc_associate(c, 7, &FLOW, &rsna); }, UMSG_REQUEST,
         msg(VANTRELD_MSG_ASSOCIATE, 0, cat({at7, raw(rsna)}))},
        {"Tune-LSTA", [&](struct vtrc *c) { vtrc_tune_lsta(c, 7, &FLOW, &lsta); }, UMSG_REQUEST,
         msg(VANTRELD_MSG_TUNE_LSTA, 0, cat({at7, raw(lsta)}))},
        {"Install-Quota", [&](struct vtrc *c) { vtrc_install_quota(c, 7, &FLOW, &quota); },
         UMSG_REQUEST, msg(VANTRELD_MSG_INSTALL_QUOTA, 0, cat({at7, raw(quota)}))},
        {"Install-URL", [&](struct vtrc *c) { vtrc_install_url(c, 7, &FLOW, "http://a"); },
         UMSG_REQUEST,
         msg(VANTRELD_MSG_INSTALL_URL, 0,
             cat({at7, raw(9u), {'h', 't', 't', 'p', ':', '/', '/', 'a', 0}}))},
        {"Install-URL cleared", [&](struct vtrc *c) { vtrc_install_url(c, 7, &FLOW, nullptr); },
         UMSG_REQUEST, msg(VANTRELD_MSG_INSTALL_URL, 0, cat({at7, raw(0u)}))},
        {"Get-Mempool",
         [&](struct vtrc *c) {
             // The pool name is sent with its terminator and counted with it: "pkt" has length 4.
             struct mempool_info info;
             vtrc_get_mempool(c, "pkt", &info, nullptr);
         },
         UMSG_REQUEST, msg(VANTRELD_MSG_GET_MEMPOOL, 0, cat({raw(4u), {'p', 'k', 't', 0}}))},
        {"Add-Node with links",
         [&](struct vtrc *c) {
             // The links follow the node record behind their count: 2, then 24 bytes for two links
             // of 12.
             struct vtrd_node_mib node = {};
             vtrc_add_node(c, &node, links, 2);
         },
         UMSG_REQUEST,
         msg(VANTRELD_MSG_ADD_NODE, 0,
             cat({zeros(sizeof(struct vtrd_node_mib)), raw(2u), raw(links)}))},
        {"Tune-Groups",
         [&](struct vtrc *c) { vtrc_tune_groups(c, &FLOW, 1, groups, 2); }, UMSG_REQUEST,
         msg(VANTRELD_MSG_TUNE_GROUPS, 1, cat({flow, raw(2u), raw(groups)}))},
        {"Subscribe Divert", [&](struct vtrc *c) { vtrc_subscribe_divert(c, 5); },
         UMSG_SUBSCRIBE, sub(VANTRELD_EVENT_DIVERT, 0x80000005u, 0)},
        {"Unsubscribe Divert", [&](struct vtrc *c) { vtrc_unsubscribe_divert(c, 5); },
         UMSG_UNSUBSCRIBE, sub(VANTRELD_EVENT_DIVERT, 0x80000005u, 0)},
        {"Subscribe Input", [&](struct vtrc *c) { vtrc_subscribe_input(c, 9, 2); },
         UMSG_SUBSCRIBE, sub(VANTRELD_EVENT_INPUT, 9, 2)},
        {"Subscribe Output", [&](struct vtrc *c) { vtrc_subscribe_output(c, 9, 3); },
         UMSG_SUBSCRIBE, sub(VANTRELD_EVENT_OUTPUT, 9, 3)},
        {"Unsubscribe Output", [&](struct vtrc *c) { vtrc_unsubscribe_output(c, 9, 3); },
         UMSG_UNSUBSCRIBE, sub(VANTRELD_EVENT_OUTPUT, 9, 3)},
        {"Subscribe Drop", [&](struct vtrc *c) { vtrc_subscribe_drop(c, 9, 1); },
         UMSG_SUBSCRIBE, sub(VANTRELD_EVENT_DROP, 9, 1)},
        {"Subscribe Delete", [&](struct vtrc *c) { vtrc_subscribe_delete(c, 0); },
         UMSG_SUBSCRIBE, sub(VANTRELD_EVENT_DELETE, 0, 0)},
        {"Unsubscribe Delete", [&](struct vtrc *c) { vtrc_unsubscribe_delete(c, 0x80000004u); },
         UMSG_UNSUBSCRIBE, sub(VANTRELD_EVENT_DELETE, 0x80000004u, 0)},
        {"Subscribe Private", [&](struct vtrc *c) { vtrc_subscribe_private(c, 9); },
         UMSG_SUBSCRIBE, sub(VANTRELD_EVENT_PRIVATE, 9, 0)},
        {"Unsubscribe Private", [&](struct vtrc *c) { vtrc_unsubscribe_private(c, 9); },
         UMSG_UNSUBSCRIBE, sub(VANTRELD_EVENT_PRIVATE, 9, 0)},
    };
    for (const EncodingCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the datagrams of earlier cases would still be in the list and the count of
        // one below would fail.
        fake->clear();
        c.call(h);
        auto got = fake->received();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].type, c.ipc_type);
        // Calls that expect an answer carry this flag; injected packets, checked further down, are
        // sent with no flags.
        EXPECT_EQ(got[0].flags, UMSG_F_REQUEST);
        EXPECT_EQ(got[0].payload, c.expected);
    }
}

// Checks good replies of each shape: a single record, lists, parts of fixed size and counted
// strings. Records are compared as raw bytes, so fields shifted by a wrong offset show up.
TEST_F(Client, RecordsAndListsAreCopiedWhole)
{
    // Get: one record, byte for byte.
    const auto dev = patterned<struct vtrd_dev_mib>(11);
    // The 4 zero bytes after the count make the records start at offset 16 of the message: 8 of
    // header, 4 of count, 4 of padding.
    answer(msg(VANTRELD_MSG_DEVICES, 0, cat({raw(1u), zeros(4), raw(dev)})));
    struct vtrd_dev_mib got_dev;
    ASSERT_EQ(vtrc_get_device(h, 3, &got_dev), 0);
    EXPECT_EQ(raw(got_dev), raw(dev));
    EXPECT_EQ(last_message(), msg(VANTRELD_MSG_GET_DEVICE, 0, raw(3u)));

    // Add: the caller's record becomes the daemon's.
    const auto flow_reply = patterned<struct vtrd_flow_mib>(12);
    answer(msg(VANTRELD_MSG_NEW_FLOW, 0, raw(flow_reply)));
    // Both input and output: the call sends it and then overwrites it with the reply. The expected
    // request below is therefore built again from seed 13 instead of from this variable.
    auto flow = patterned<struct vtrd_flow_mib>(13);
    ASSERT_EQ(vtrc_add_flow(h, &flow), 0);
    EXPECT_EQ(last_message(),
              msg(VANTRELD_MSG_ADD_FLOW, 0, raw(patterned<struct vtrd_flow_mib>(13))));
    EXPECT_EQ(raw(flow), raw(flow_reply));

    // Remove without a destination.
    answer(msg(VANTRELD_MSG_DELETE_FLOW, 0, raw(flow_reply)));
    EXPECT_EQ(vtrc_remove_flow(h, &FLOW, nullptr), 0);

    // Dump: records in place, aligned for their widest member.
    Bytes body = cat({raw(3u), zeros(4)});
    for (uint8_t i = 0; i < 3; i++)
        body = cat({body, raw(patterned<struct vtrd_flow_mib>(20 + i))});
    answer(msg(VANTRELD_MSG_FLOWS, 0, body));
    const struct vtrd_flow_mib *flows = nullptr;
    ASSERT_EQ(vtrc_dump_flows(h, &flows), 3);
    // The records are used where they lie in the reply buffer, so the buffer and the offset of 16
    // together must give this alignment; otherwise reading a wide member through the pointer would
    // be undefined.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(flows) % alignof(struct vtrd_flow_mib), 0u);
    for (uint8_t i = 0; i < 3; i++) {
        EXPECT_EQ(raw(flows[i]), raw(patterned<struct vtrd_flow_mib>(20 + i)));
        EXPECT_EQ(flows[i].vtrFlowPort[3].vtrFabricOctets,
                  patterned<struct vtrd_flow_mib>(20 + i).vtrFlowPort[3].vtrFabricOctets);
    }
    answer(msg(VANTRELD_MSG_NODES, 0, cat({raw(0u), zeros(4)})));
    // An empty list is a valid result of a Dump and returns 0, whereas a count of 0 fails a Get
    // with ENOENT. The caller may pass null for the list.
    EXPECT_EQ(vtrc_dump_nodes(h, nullptr), 0);

    // Pool and sites.
    const auto info = patterned<struct mempool_info>(30);
    const auto site = patterned<struct mempool_site>(31);
    // The site count stands after the pool record, not at the front as in the other lists, and it
    // is the return value of the call.
    answer(msg(VANTRELD_MSG_MEMPOOL, 0, cat({raw(info), raw(2u), raw(site), raw(site)})));
    struct mempool_info got_info;
    const struct mempool_site *sites = nullptr;
    ASSERT_EQ(vtrc_get_mempool(h, "p", &got_info, &sites), 2);
    EXPECT_EQ(raw(got_info), raw(info));
    EXPECT_EQ(raw(sites[1]), raw(site));

    // IP layer: the parts land in their own buffers; null skips one.
    answer(msg(VANTRELD_MSG_INET, 0, cat({Bytes(8, 1), Bytes(112, 2), Bytes(112, 3)})));
    uint8_t v4[112], v6[112];
    ASSERT_EQ(vtrc_get_inet(h, 3, nullptr, v4, v6), 0);
    EXPECT_EQ(Bytes(v4, v4 + 112), Bytes(112, 2));
    EXPECT_EQ(Bytes(v6, v6 + 112), Bytes(112, 3));

    // URL: always terminated inside the reply; empty is not a failure.
    answer(msg(VANTRELD_MSG_URL, 0, raw(0u)));
    const char *url = vtrc_get_url(h, 7, &FLOW);
    ASSERT_NE(url, nullptr);
    EXPECT_STREQ(url, "");
    // The daemon's 4 bytes have no terminator. The client must not read beyond them to find one,
    // so the last byte gives way and "abcd" comes back as "abc".
    answer(msg(VANTRELD_MSG_URL, 0, cat({raw(4u), {'a', 'b', 'c', 'd'}})));
    url = vtrc_get_url(h, 7, &FLOW);
    ASSERT_NE(url, nullptr);
    EXPECT_STREQ(url, "abc");

    // Groups.
    answer(msg(VANTRELD_MSG_GROUPS, 0, cat({raw(2u), {1, 0, 0x5e, 0, 0, 1, 1, 0, 0x5e, 0, 0, 2}})));
    const uint8_t *macs = nullptr;
    ASSERT_EQ(vtrc_get_groups(h, &FLOW, &macs), 2);
    // Two addresses of 6 bytes each: index 11 is the last byte of the second.
    EXPECT_EQ(macs[11], 2);
}

// ---- rules ----

std::vector<struct ipfw_rule_spec> rules(size_t n, uint8_t seed)
{
    std::vector<struct ipfw_rule_spec> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = patterned<struct ipfw_rule_spec>(uint8_t(seed + i));
    return v;
}

// What the daemon saw, one word per datagram: "configure", "commit",
// "get", or "install <count>/<status word>".
std::vector<std::string> transcript(const std::vector<Datagram> &got)
{
    std::vector<std::string> out;
    for (const Datagram &d : got) {
        if (d.type == UMSG_CONFIGURE)
            out.push_back("configure");
        else if (d.type == UMSG_COMMIT)
            out.push_back("commit");
        else if (d.msg_type() == VANTRELD_MSG_GET_RULES)
            out.push_back("get");
        else if (d.msg_type() == VANTRELD_MSG_INSTALL_RULES)
            out.push_back("install " + std::to_string(load<uint32_t>(d.payload, 24)) + "/" +
                          std::to_string(d.msg_status()));
        else
            out.push_back("other");
    }
    return out;
}

// The rule records of the Install-Rules messages, joined.
Bytes installed_bytes(const std::vector<Datagram> &got, size_t from = 0, size_t to = SIZE_MAX)
{
    Bytes out;
    size_t k = 0;
    for (const Datagram &d : got) {
        if (d.type != UMSG_REQUEST || d.msg_type() != VANTRELD_MSG_INSTALL_RULES)
            continue;
        if (k >= from && k < to)
            out.insert(out.end(), d.payload.begin() + 28, d.payload.end());
        k++;
    }
    return out;
}

// A fake whose Install-Rules fails at the n-th message (1-based; 0 never)
// and whose flow holds `installed` rules.
FakeDaemon::Responder rule_daemon(unsigned fail_at, std::vector<struct ipfw_rule_spec> installed)
{
    // Held by shared pointer because the lambda below captures by value and its call operator is
    // const: a plain captured number could not be changed, and copies of the responder would count
    // separately.
    auto count = std::make_shared<unsigned>(0);
    return [=](const Datagram &d) {
        if (d.type != UMSG_REQUEST)
            return Answer{};
        if (d.msg_type() == VANTRELD_MSG_GET_RULES) {
            // Rules follow the count directly, without the 4 bytes of padding that the device,
            // node and flow lists have.
            Bytes body = raw(uint32_t(installed.size()));
            for (const auto &r : installed)
                body = cat({body, raw(r)});
            return reply(msg(VANTRELD_MSG_RULES, 0, body));
        }
        // Counted up only for Install-Rules, since the type is tested first. Only the n-th message
        // fails, so a later one that puts the old rules back succeeds.
        if (d.msg_type() == VANTRELD_MSG_INSTALL_RULES && ++*count == fail_at)
            return reply(msg(VANTRELD_MSG_STATUS, EIO));
        return reply(msg(VANTRELD_MSG_STATUS));
    };
}

// The first message has status word 0 and replaces the rules of the flow; the following ones have
// 1 and add to them. For 15 rules that gives 7/0, 7/1 and 1/1. Up to 7 rules fit one message, so
// the old rules need not be fetched; with more, they are read first in case a later message fails.
// No rules still means one message, which empties the list.
TEST_F(Client, RulesGoInChunksOfSevenInsideOneTransaction)
{
    struct Case {
        size_t n;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {0, {"configure", "install 0/0", "commit"}},
        {7, {"configure", "install 7/0", "commit"}},
        {8, {"configure", "get", "install 7/0", "install 1/1", "commit"}},
        {15, {"configure", "get", "install 7/0", "install 7/1", "install 1/1", "commit"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.n);
        fake->clear();
        fake->respond(rule_daemon(0, rules(2, 100)));
        auto want = rules(c.n, 1);
        ASSERT_EQ(vtrc_install_rules(h, 7, &FLOW, want.data(), uint32_t(c.n)), 0);
        // Waits until the expected number of datagrams has been recorded, as the closing commit
        // may reach the fake after the call has returned.
        ASSERT_TRUE(fake->wait_for(c.expected.size()));
        auto got = fake->received();
        EXPECT_EQ(transcript(got), c.expected);
        EXPECT_EQ(installed_bytes(got),
                  Bytes((uint8_t *)want.data(), (uint8_t *)(want.data() + c.n)));
        for (const Datagram &d : got) {
            if (d.type == UMSG_REQUEST) {
                // Bytes 8 to 24 hold the id and the flow. The loop covers the Get as well as the
                // installs, so the rules read for a restore belong to the same flow.
                EXPECT_EQ(Bytes(d.payload.begin() + 8, d.payload.begin() + 24),
                          cat({raw(7u), raw(FLOW)}));
            }
        }
    }
}

// Fails the install at each of its three messages in turn. Once the first has gone through, the
// old rules are gone, and the client must write them back, starting again with status word 0,
// before it commits.
TEST_F(Client, FailedChunkPutsTheOldRulesBack)
{
    const auto old = rules(3, 200);
    const auto want = rules(15, 1);
    struct Case {
        unsigned fail_at;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        // The first message replaces nothing when it fails: nothing to restore.
        {1, {"configure", "get", "install 7/0", "commit"}},
        {2, {"configure", "get", "install 7/0", "install 7/1", "install 3/0", "commit"}},
        {3,
         {"configure", "get", "install 7/0", "install 7/1", "install 1/1", "install 3/0",
          "commit"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fail_at);
        fake->clear();
        fake->respond(rule_daemon(c.fail_at, old));
        errno = 0;
        EXPECT_EQ(vtrc_install_rules(h, 7, &FLOW, want.data(), 15), -1);
        // The restore and the commit succeed after the failure, and the caller must still see the
        // error of the chunk that failed.
        EXPECT_EQ(errno, EIO);
        ASSERT_TRUE(fake->wait_for(c.expected.size()));
        auto got = fake->received();
        EXPECT_EQ(transcript(got), c.expected);
        if (c.fail_at > 1) {
            // The failed message is recorded too, so the restore is the message at index fail_at:
            // for 2, the installs at 0 and 1 are the new rules and the one at 2 holds the old.
            EXPECT_EQ(installed_bytes(got, c.fail_at),
                      Bytes((uint8_t *)old.data(), (uint8_t *)(old.data() + old.size())));
        }
    }
}

// Eight rules need two messages, so the old ones are asked for first. If that fails, a later
// failure could not be undone; the client gives up before any install and only closes the
// transaction.
TEST_F(Client, RulesThatCannotBeReadAreNotReplaced)
{
    fake->respond([](const Datagram &d) {
        if (d.type == UMSG_REQUEST)
            return reply(msg(VANTRELD_MSG_STATUS, EOPNOTSUPP));
        return Answer{};
    });
    auto want = rules(8, 1);
    errno = 0;
    EXPECT_EQ(vtrc_install_rules(h, 7, &FLOW, want.data(), 8), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    ASSERT_TRUE(fake->wait_for(3));
    EXPECT_EQ(transcript(fake->received()),
              (std::vector<std::string>{"configure", "get", "commit"}));
}

// The pointer from vtrc_get_rules refers to the reply held by the handle. Installing 9 rules
// fetches the old ones first, and that reply takes the place of the one the caller's rules are in,
// so the client has to take them out before it sends the request.
TEST_F(Client, RulesReadFromTheLastReplyCanBeInstalledBack)
{
    const auto old = rules(9, 50);
    fake->respond(rule_daemon(0, old));
    const struct ipfw_rule_spec *read = nullptr;
    ASSERT_EQ(vtrc_get_rules(h, 7, &FLOW, &read), 9);
    // Drops the recorded Get but keeps the responder, so the five datagrams awaited below are
    // configure, get, 7 rules, 2 rules and commit.
    fake->clear();
    ASSERT_EQ(vtrc_install_rules(h, 7, &FLOW, read, 9), 0);
    ASSERT_TRUE(fake->wait_for(5));
    EXPECT_EQ(installed_bytes(fake->received()),
              Bytes((uint8_t *)old.data(), (uint8_t *)(old.data() + old.size())));
}

// Silence differs from a refusal: the client cannot know whether the transaction is open, so it
// returns EAGAIN without sending a message.
TEST_F(Client, UnansweredConfigureSendsNoRulesAndNoSecondCommit)
{
    fake->respond([](const Datagram &d) {
        return d.type == UMSG_CONFIGURE ? Answer{Answer::silent, {}} : Answer{};
    });
    auto want = rules(8, 1);
    errno = 0;
    EXPECT_EQ(vtrc_install_rules(h, 7, &FLOW, want.data(), 8), -1);
    EXPECT_EQ(errno, EAGAIN);
    // The IPC client undoes a configure that may have arrived late with one
    // commit of its own; the library adds none.
    ASSERT_TRUE(fake->wait_for(2));
    fake->respond(nullptr);
    // A round trip that marks the end of the recording. A second commit sent by the library would
    // have arrived before this request and would stand ahead of "other" in the transcript.
    ASSERT_EQ(vtrc_check(h), 0);
    EXPECT_EQ(transcript(fake->received()),
              (std::vector<std::string>{"configure", "commit", "other"}));
}

// A refused configure does not stop the install. The rules are sent without a transaction, and the
// error returned is the one the data plane gives, here EPERM from the Status. The commit is still
// sent at the end.
TEST_F(Client, RefusedConfigureLeavesTheRefusalToTheRequests)
{
    // An unprivileged sender: the IPC server refuses configure and commit
    // alike, and the data plane every modifying command.
    fake->respond([](const Datagram &d) {
        if (d.type == UMSG_REQUEST)
            return reply(msg(VANTRELD_MSG_STATUS, EPERM));
        return Answer{Answer::nak, {}};
    });
    auto want = rules(3, 1);
    errno = 0;
    EXPECT_EQ(vtrc_install_rules(h, 7, &FLOW, want.data(), 3), -1);
    EXPECT_EQ(errno, EPERM);
    ASSERT_TRUE(fake->wait_for(3));
    EXPECT_EQ(transcript(fake->received()),
              (std::vector<std::string>{"configure", "install 3/0", "commit"}));
}

// The cleanup attribute calls the guard with the address of the variable when its scope ends,
// hence the inner blocks: the effect must be complete before the checks that follow them.
TEST_F(Client, CommitGuardCommitsOnlyAHeldHandle)
{
    {
        struct vtrc *none __attribute__((cleanup(vtrc_commit_guard))) = nullptr;
        (void)none;
    }
    EXPECT_TRUE(fake->received().empty());
    fake->respond([](const Datagram &) { return Answer{Answer::nak, {}}; });
    // A value that the refused commit would not leave behind by itself, so a change of errno
    // during cleanup can be seen.
    errno = ENOENT;
    {
        struct vtrc *guard __attribute__((cleanup(vtrc_commit_guard))) = h;
        (void)guard;
    }
    // The failed commit leaves the caller's errno alone.
    EXPECT_EQ(errno, ENOENT);
    auto got = fake->received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, UMSG_COMMIT);
}

TEST_F(Client, CheckAndLogFollowTheIpcServer)
{
    EXPECT_EQ(vtrc_check(h), 0);
    fake->respond([](const Datagram &) { return Answer{Answer::nak, {}}; });
    EXPECT_EQ(vtrc_check(h), -1);

    struct log_config cfg = {3, 1, {1, 2, 3, 4, 5, 6}, 0x81};
    // The log configuration is the bare payload of an IPC answer, with no message header in front.
    // A payload of another size, such as the 3 bytes further down, is rejected with EBADMSG.
    fake->respond([&](const Datagram &) { return reply(raw(cfg)); });
    struct log_config got = {};
    ASSERT_EQ(vtrc_get_log(h, &got), 0);
    EXPECT_EQ(raw(got), raw(cfg));
    fake->respond([](const Datagram &) { return reply({1, 2, 3}); });
    errno = 0;
    EXPECT_EQ(vtrc_get_log(h, &got), -1);
    EXPECT_EQ(errno, EBADMSG);
    // Back to the default ACK, which is all that setting the configuration needs. The recording is
    // then cleared so that only this request is counted.
    fake->respond(nullptr);
    fake->clear();
    ASSERT_EQ(vtrc_set_log(h, &cfg), 0);
    auto sent = fake->received();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, UMSG_LOG_SET);
    EXPECT_EQ(sent[0].payload, raw(cfg));
}

// ---- notifications ----

struct NotifyCase {
    const char *name;
    Bytes message;
    const char *slot;          // null: nothing is called
    const char *log = nullptr; // a line that must be written, or null
};

// Sends each kind of notification through the real socket and compares the one recorded event with
// fields taken from the message itself at their wire offsets.
TEST_F(Client, NotificationsReachTheirSlots)
{
    // This one subscription serves for all the cases: dispatch goes by the type of the message
    // that arrives, not by what was subscribed to.
    ASSERT_EQ(vtrc_subscribe_delete(h, 0), 0);
    const auto dev = patterned<struct vtrd_dev_mib>(40);
    const auto node = patterned<struct vtrd_node_mib>(41);
    const auto flow = patterned<struct vtrd_flow_mib>(42);
    const Bytes at9 = cat({raw(9u), raw(FLOW)});
    const Bytes payload = {0xde, 0xad, 0xbe, 0xef, 1, 2, 3};
    // The first Divert has 0xfd in its priority byte, of which the low three bits are used: 0xfd &
    // 7 is 5. The short Input is 8 + 18 = 26 bytes, one less than the 27 that its fixed part
    // takes. New-Device is a known message type but no notification, so it is discarded like type
    // 200.
    const NotifyCase cases[] = {
        {"Divert", msg(VANTRELD_MSG_DIVERT, 0, cat({raw(5u), {3, 0xfd}, payload})), "divert"},
        {"empty Divert", msg(VANTRELD_MSG_DIVERT, 0, cat({raw(5u), {3, 2}})), "divert"},
        {"Input", msg(VANTRELD_MSG_INPUT, 0, cat({at9, {2, 3, 5}, payload})), "input"},
        {"Output", msg(VANTRELD_MSG_OUTPUT, 0, cat({at9, {1, 3, 0}, payload})), "output"},
        {"Drop", msg(VANTRELD_MSG_DROP, 0, cat({at9, {3, 1, 7}, payload})), "drop"},
        {"Delete-Device", msg(VANTRELD_MSG_DELETE_DEVICE, 0, raw(dev)), "delete_device"},
        {"Delete-Node", msg(VANTRELD_MSG_DELETE_NODE, 0, raw(node)), "delete_node"},
        {"Delete-Flow", msg(VANTRELD_MSG_DELETE_FLOW, 0, raw(flow)), "delete_flow"},
        {"New-Flow", msg(VANTRELD_MSG_NEW_FLOW, 0, raw(flow)), "new_flow"},
        {"Channel-Switch", msg(VANTRELD_MSG_CHANNEL_SWITCH, 0, raw(5u)), "channel_switch"},
        {"Associated", msg(VANTRELD_MSG_ASSOCIATED, 0, at9), "associated"},
        {"Disassociated", msg(VANTRELD_MSG_DISASSOCIATED, 0, cat({at9, raw(uint16_t(8))})),
         "disassociated"},
        {"MIC-Failure", msg(VANTRELD_MSG_MIC_FAILURE, 0, at9), "mic_failure"},
        {"Quota-Reached", msg(VANTRELD_MSG_QUOTA_REACHED, 0, at9), "quota_reached"},
        {"unknown type", msg(200), nullptr, "Discarding unknown IPC notification 200"},
        {"a type that is no notification", msg(VANTRELD_MSG_NEW_DEVICE, 0, raw(dev)), nullptr,
         "Discarding unknown IPC notification 10"},
        {"short Delete-Node", cat({raw(uint32_t(VANTRELD_MSG_DELETE_NODE)), zeros(6)}), nullptr,
         "Discarding unknown IPC notification 10 bytes"},
        {"short Input", msg(VANTRELD_MSG_INPUT, 0, zeros(18)), nullptr,
         "Discarding unknown IPC notification 26 bytes"},
        {"shorter than a header",
         {42, 0, 0, 0, 0},
         nullptr,
         "Discarding unknown IPC notification 5 bytes"},
    };
    for (const NotifyCase &c : cases) {
        SCOPED_TRACE(c.name);
        rec.events.clear();
        LogCapture log;
        ASSERT_TRUE(fake->notify(c.message));
        // The full length is returned for discarded notifications too, so a caller can tell them
        // from a failed read.
        EXPECT_EQ(vtrc_process(h), ssize_t(c.message.size()));
        if (c.log) {
            EXPECT_TRUE(log.has(c.log)) << log.all();
        }
        if (!c.slot) {
            EXPECT_TRUE(rec.events.empty());
            continue;
        }
        ASSERT_EQ(rec.events.size(), 1u);
        const Event &e = rec.events[0];
        EXPECT_EQ(e.slot, c.slot);
        uint32_t type = load<uint32_t>(c.message, 0);
        // The fixed size includes the 8-byte header, so for the types that reach the default
        // branch the record lies between offset 8 and this value.
        size_t fixed = vantreld_msg_fixed_size(type);
        switch (type) {
        case VANTRELD_MSG_DIVERT:
            EXPECT_EQ(e.id, 5u);
            EXPECT_EQ(e.encap, 3u);
            // Divert has no flow: the id is at 8, the encapsulation at 12, the priority at 13 and
            // the packet from 14.
            EXPECT_EQ(e.priority, c.message[13] & 7u);
            EXPECT_EQ(e.data, Bytes(c.message.begin() + 14, c.message.end()));
            break;
        case VANTRELD_MSG_INPUT:
        case VANTRELD_MSG_OUTPUT:
        case VANTRELD_MSG_DROP:
            EXPECT_EQ(e.id, 9u);
            EXPECT_EQ(raw(e.flow), raw(FLOW));
            // After the id and the 12-byte flow come port, encapsulation and priority at 24, 25
            // and 26, and the packet from 27.
            EXPECT_EQ(e.port, c.message[24]);
            EXPECT_EQ(e.encap, c.message[25]);
            EXPECT_EQ(e.priority, c.message[26]);
            EXPECT_EQ(e.data, payload);
            break;
        case VANTRELD_MSG_CHANNEL_SWITCH:
            EXPECT_EQ(e.id, 5u);
            break;
        case VANTRELD_MSG_ASSOCIATED:
        case VANTRELD_MSG_DISASSOCIATED:
        case VANTRELD_MSG_MIC_FAILURE:
        case VANTRELD_MSG_QUOTA_REACHED:
            EXPECT_EQ(e.id, 9u);
            EXPECT_EQ(raw(e.flow), raw(FLOW));
            // Only Disassociated carries a reason; for the other three the recorded event must
            // show 0.
            EXPECT_EQ(e.reason, type == VANTRELD_MSG_DISASSOCIATED ? 8u : 0u);
            break;
        default:
            EXPECT_EQ(e.data, Bytes(c.message.begin() + 8, c.message.begin() + fixed));
            break;
        }
    }
    // Nothing queued: the client's error.
    errno = 0;
    // With nothing waiting, the call returns at once with EAGAIN instead of blocking, so callers
    // poll the descriptor first.
    EXPECT_EQ(vtrc_process(h), -1);
    EXPECT_EQ(errno, EAGAIN);
}

TEST_F(Client, PacketNotificationsNeedAPool)
{
    struct vtrc *bare = vtrc_create(tmp.file("ctl").c_str(), nullptr, nullptr, &rec);
    ASSERT_NE(bare, nullptr);
    // Without an ops table there is no slot to pass it to, and the user pointer given is not kept.
    EXPECT_EQ(bare->user, nullptr);
    ASSERT_EQ(vtrc_subscribe_delete(bare, 0), 0);
    LogCapture log;
    Bytes input = msg(VANTRELD_MSG_INPUT, 0, cat({raw(9u), raw(FLOW), {0, 3, 0}, zeros(64)}));
    ASSERT_TRUE(fake->notify(input));
    // The notification is consumed and its length returned even though there is no pool to build a
    // packet from; leaving it queued would hold up the ones behind it.
    EXPECT_EQ(vtrc_process(bare), ssize_t(input.size()));
    EXPECT_TRUE(log.has("Discarding Input notification without a packet pool")) << log.all();
    // Without a table everything else is read and dropped.
    Bytes node = msg(VANTRELD_MSG_DELETE_NODE, 0, zeros(344));
    ASSERT_TRUE(fake->notify(node));
    EXPECT_EQ(vtrc_process(bare), ssize_t(node.size()));
    EXPECT_TRUE(rec.events.empty());
    vtrc_delete(bare);
}

TEST_F(Client, PacketThatFitsNoPacketLosesOnlyTheNotification)
{
    ASSERT_EQ(vtrc_subscribe_delete(h, 0), 0);
    // More than a packet holds; it comes in pieces that the sender can only
    // queue while the client reads them.
    Bytes divert = msg(VANTRELD_MSG_DIVERT, 0, cat({raw(5u), {3, 0}, Bytes(70000, 9)}));
    std::thread sender([&] { EXPECT_TRUE(fake->notify(divert)); });
    LogCapture log;
    // vtrc_process does not wait, and the sender thread may not have started yet, so the test
    // waits for the first piece, at most 5 seconds.
    struct pollfd p = {vtrc_fd(h), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 5000), 1);
    EXPECT_EQ(vtrc_process(h), ssize_t(divert.size()));
    // Joined only after the client has read everything: joining earlier could wait for ever on a
    // sender that itself waits for the client to read.
    sender.join();
    EXPECT_TRUE(log.has("Out of buffer space")) << log.all();
    EXPECT_TRUE(rec.events.empty());
    // The next notification is read whole.
    Bytes channel = msg(VANTRELD_MSG_CHANNEL_SWITCH, 0, raw(5u));
    ASSERT_TRUE(fake->notify(channel));
    EXPECT_EQ(vtrc_process(h), ssize_t(channel.size()));
    ASSERT_EQ(rec.events.size(), 1u);
}

// ---- injection ----

struct packet *make_packet(struct mempool *pool, size_t headroom, const Bytes &data)
{
    struct packet *p = packet_alloc(pool, 0);
    if (!p)
        return nullptr;
    p->data = p->buffer + headroom;
    // Has to follow the moved data pointer: packet_append goes by the tailroom, and the value set
    // at allocation belongs to the old position.
    p->_tailroom = uint16_t(packet_pool_bufsize(pool) - headroom);
    memcpy(packet_append(p, data.size()), data.data(), data.size());
    return p;
}

// A device header takes 8 + 4 + 2 = 14 bytes and a flow header 8 + 4 + 12 + 3 = 27. Each is tried
// with exactly enough headroom and with one byte less, which must fail with ENOBUFS.
TEST_F(Client, InjectionWritesTheHeaderIntoTheHeadroom)
{
    const Bytes frame(60, 0x5a);
    struct Case {
        const char *name;
        size_t headroom;
        bool flow;
        int result;
    };
    const Case cases[] = {
        {"device, 13 bytes of headroom", 13, false, -1},
        {"device, 14 bytes of headroom", 14, false, 0},
        {"flow, 26 bytes of headroom", 26, true, -1},
        {"flow, 27 bytes of headroom", 27, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake->clear();
        struct packet *p = make_packet(pool, c.headroom, frame);
        ASSERT_NE(p, nullptr);
        // The 6 must come back as the last byte of the header, where the priority is sent.
        packet_set_vlan(p, 0, 6);
        uint8_t *data = p->data;
        LogCapture log;
        errno = 0;
        int rc = c.flow ? vtrc_input(h, 9, &FLOW, 2, VTRD_ENCAP_ETHER, p)
                        : vtrc_transmit(h, 5, VTRD_ENCAP_ETHER, p);
        EXPECT_EQ(rc, c.result);
        // The caller's packet is as it was.
        EXPECT_EQ(p->data, data);
        EXPECT_EQ(p->length, frame.size());
        // Injection does not take over the packet, whether it succeeds or fails, so both paths
        // below release it. A missed release would be reported by TearDown.
        EXPECT_EQ(p->_refcount, 1);
        if (rc < 0) {
            EXPECT_EQ(errno, ENOBUFS);
            EXPECT_TRUE(log.has("Out of buffer space"));
            packet_release(p);
            continue;
        }
        Bytes hdr = c.flow ? msg(VANTRELD_MSG_INPUT, 0, cat({raw(9u), raw(FLOW), {2, 3, 6}}))
                           : msg(VANTRELD_MSG_TRANSMIT, 0, cat({raw(5u), {3, 6}}));
        // The header is still in front of the data after the call, which shows that it was written
        // into the caller's buffer and not into a copy.
        EXPECT_EQ(Bytes(p->data - hdr.size(), p->data), hdr);
        packet_release(p);
        // Injected packets are not answered, so the call can return before the fake has recorded
        // the datagram.
        ASSERT_TRUE(fake->wait_for(1));
        auto got = fake->received();
        EXPECT_EQ(got[0].type, UMSG_REQUEST);
        EXPECT_EQ(got[0].flags, 0);
        EXPECT_EQ(got[0].payload, cat({hdr, frame}));
    }
}

// A packet spread over several buffers must arrive as one datagram with its bytes in order. It is
// sent twice through different calls, so the first must leave it fit for the second.
TEST_F(Client, FragmentedPacketIsJoinedBeforeItIsSent)
{
    struct packet_config cfg = {256, 32, 16, 32, 0, 0};
    // A pool of its own, with buffers too small for 300 bytes. TearDown looks only at the
    // fixture's pool, so this test checks and releases this one itself.
    struct mempool *small = packet_pool_create(&cfg);
    ASSERT_NE(small, nullptr);
    Bytes data(300);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = uint8_t(i);
    struct packet *p = packet_from_buffer(small, data.data(), data.size());
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->nfrags, 2);

    ASSERT_EQ(vtrc_output(h, 9, &FLOW, 1, VTRD_ENCAP_ETHER, p), 0);
    ASSERT_EQ(vtrc_receive(h, 5, VTRD_ENCAP_ETHER, p), 0);
    ASSERT_TRUE(fake->wait_for(2));
    auto got = fake->received();
    EXPECT_EQ(got[0].payload,
              cat({msg(VANTRELD_MSG_OUTPUT, 0, cat({raw(9u), raw(FLOW), {1, 3, 0}})), data}));
    EXPECT_EQ(got[1].payload, cat({msg(VANTRELD_MSG_RECEIVE, 0, cat({raw(5u), {3, 0}})), data}));
    EXPECT_EQ(p->length, data.size());
    packet_release(p);

    // Above one datagram, joined or not: EMSGSIZE.
    Bytes big(USOCK_PIECE - 13, 1);
    struct packet *q = packet_from_buffer(small, big.data(), big.size());
    ASSERT_NE(q, nullptr);
    errno = 0;
    EXPECT_EQ(vtrc_transmit(h, 5, VTRD_ENCAP_ETHER, q), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    packet_release(q);
    EXPECT_FALSE(mempool_used(small));
    mempool_put(small);
}

} // namespace
