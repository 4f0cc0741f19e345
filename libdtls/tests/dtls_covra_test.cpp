// The controller protocol over DTLS against the test controller: requests
// both ways, the protocol's retransmission across a lost record, and
// replayed or renumbered controller records that must never reach it.
#include <gtest/gtest.h>

#include "dtls_testctl.h"
#include "libcovra/covra.h"
#include "libdtls/dtls_int.h"

using namespace dtlstest;

namespace {

// Each test starts from a finished PSK handshake between the controller and the AP on one virtual
// network, with a protocol session open at both ends. Members are built in declaration order and
// destroyed in reverse, so net outlives the two hosts that refer to it and ap outlives link.
struct OverDtls : ::testing::Test {
    void SetUp() override
    {
        dtls_init();
        bytes key(32, 0x42);
        ctl.serve_psk("ap-00:11:22:33:44:55", key);
        dtls_psk psk{};
        strcpy(psk.identity, "ap-00:11:22:33:44:55");
        memcpy(psk.key, key.data(), key.size());
        psk.key_length = 32;
        sock = ap.connect(ctl.addr, nullptr, &psk);
        ASSERT_TRUE(sock);
        // The two ends finish the handshake at different moments and the tests index
        // ctl.accepted[0], so wait for both.
        ASSERT_TRUE(net.run_until([&] { return !ap.connected.empty() && !ctl.accepted.empty(); },
                                  3000));
        ASSERT_TRUE(link.session(sock));
        ASSERT_TRUE(ctl.covra.session(ctl.accepted[0]));
    }
    // A test's filter may capture locals of the test body by reference, and those are gone by now.
    // Clearing it keeps a datagram sent during destruction from reaching them.
    void TearDown() override { net.filter = nullptr; }
    Covra_PDU_t device_action()
    {
        Covra_PDU_t pdu;
        memset(&pdu, 0, sizeof(pdu));
        pdu.present = Covra_PDU_PR_deviceAction;
        // The PDU borrows the fixture's array, so it must not outlive the fixture and its contents
        // must not be freed.
        pdu.choice.deviceAction.deviceId.buf = mac;
        pdu.choice.deviceAction.deviceId.size = sizeof(mac);
        pdu.choice.deviceAction.actionCode = ActionCode_system_reboot;
        return pdu;
    }
    uint8_t mac[6] = {0, 0x11, 0x22, 0x33, 0x44, 0x55};
    Network net;
    Controller ctl{net, "198.51.100.1:6727"};
    VHost ap{net, "198.51.100.20:43000"};
    CovraLink link{ap};
    dtls_sock *sock = nullptr;
};

TEST_F(OverDtls, EchoAndAControllerRequest)
{
    Covra_PDU_t echo;
    memset(&echo, 0, sizeof(echo));
    echo.present = Covra_PDU_PR_status;
    echo.choice.status.statusCode = StatusCode_echo;
    ASSERT_EQ(link.request(sock, &echo), 0);
    ASSERT_TRUE(net.run_until([&] { return !link.responses.empty(); }, 1000));
    EXPECT_EQ(link.responses[0], unsigned(COVRA_MSG_STATUS));
    EXPECT_TRUE(ctl.covra.requests.empty()); // the endpoint answers the echo itself

    Covra_PDU_t action = device_action();
    ASSERT_EQ(ctl.covra.request(ctl.accepted[0], &action), 0);
    ASSERT_TRUE(net.run_until([&] { return !ctl.covra.responses.empty(); }, 1000));
    EXPECT_EQ(link.requests, std::vector<unsigned>{COVRA_MSG_DEVICE_ACTION});
    EXPECT_EQ(ctl.covra.responses[0], unsigned(COVRA_MSG_STATUS));
}

TEST_F(OverDtls, LostRecordIsRetransmittedByTheProtocol)
{
    bool dropped = false;
    // Both ends are connected by now, so the first application record is the controller's request.
    // DTLS does not resend application data; a second copy can only come from the protocol's own
    // timer, hence the longer wait below.
    net.filter = [&](Datagram &d) {
        if (!dropped && d.data[0] == DTLS_CT_APPLICATION_DATA) {
            dropped = true;
            return Verdict::drop;
        }
        return Verdict::pass;
    };
    // The AP refuses this one: a Status failure is a valid answer too.
    link.answer = [](struct covra_session *s, const Covra_PDU_t *, uint32_t id) {
        Covra_PDU_t reply;
        memset(&reply, 0, sizeof(reply));
        reply.present = Covra_PDU_PR_status;
        reply.choice.status.statusCode = StatusCode_failure;
        covra_response(s, &reply, id);
    };
    Covra_PDU_t action = device_action();
    ASSERT_EQ(ctl.covra.request(ctl.accepted[0], &action), 0);
    ASSERT_TRUE(net.run_until([&] { return !ctl.covra.responses.empty(); }, 5000));
    EXPECT_TRUE(dropped);
    EXPECT_TRUE(ctl.covra.failures.empty());
}

TEST_F(OverDtls, ReplayedControllerRecordsNeverReachTheProtocol)
{
    Covra_PDU_t action = device_action();
    ASSERT_EQ(ctl.covra.request(ctl.accepted[0], &action), 0);
    ASSERT_TRUE(net.run_until([&] { return !ctl.covra.responses.empty(); }, 1000));
    ASSERT_EQ(link.requests.size(), 1u);
    // The AP's answer has arrived and calls for nothing more from the controller, so its last
    // datagram is the request.
    Datagram record = ctl.sent.back();
    ASSERT_EQ(record.data[0], DTLS_CT_APPLICATION_DATA);
    // The same record again, and with its header renumbered past anything
    // the AP has seen.
    Datagram renumbered = record;
    // Bytes 5 to 10 of the record header hold the sequence number, lowest byte last. A 3 here
    // becomes 53, which is new to the replay window, but the number is also covered by the
    // record's authentication, so the record must fail there.
    renumbered.data[10] = uint8_t(renumbered.data[10] + 50);
    net.inject(record, 0);
    net.inject(renumbered, 1);
    net.advance(500);
    EXPECT_EQ(link.requests.size(), 1u);
    EXPECT_TRUE(dtls_sock_connected(sock));
}

} // namespace
