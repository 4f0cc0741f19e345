// Packet injection: checks of the message and the packet, marking, delivery
// at devices and node ports, and the notifications the delivery sends.
#include "vantreld/vtrd_inject.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vantreld/vtrd_tag.h"
#include "vtrd_control_support.h"
#include "vtrd_testtypes.h"

using namespace vtrd_test;

namespace
{

const uint8_t client[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

// What a device's receive or transmit operation saw of the last packet.
struct seen_packet {
    // Zero after an injection shows that the packet reached neither device operation, which is how
    // the refused cases are told from the delivered ones.
    int calls = 0;
    // The stage starts at 0xff because a delivered packet is expected to carry 0. A default of 0
    // would pass even if nothing had been recorded.
    unsigned hdrlen = 0, stage = 0xff, dscp = 0, priority = 0;
    std::vector<uint8_t> data;
    std::vector<uint8_t> headroom; // the bytes just before the data, after the Divert
};
// Shared by the device operations and the tests, since plain function pointers have no fixture to
// write to. SetUp clears it, so results do not carry over from one test to the next.
seen_packet seen;
// The receive operation gets no control pointer of its own but needs one to send the Divert
// notification. SetUp must set this before a packet is injected.
struct vtrd_ctl *divert_ctl;

// Copies what the tests compare while the packet is still held, because its buffer is back in the
// pool by the time inject returns. The bytes are taken with packet_read over the full length
// rather than through the data pointer, which would reach only the first buffer of a chain.
void record(struct packet *p)
{
    seen.calls++;
    seen.hdrlen = VTRD_TAG(p)->hdrlen;
    seen.stage = VTRD_TAG(p)->stage;
    seen.dscp = p->dscp;
    seen.priority = packet_priority(p);
    seen.data.resize(p->length);
    packet_read(p, 0, p->length, seen.data.data());
}

// A receive operation that finds no flow and diverts, as devices do.
int divert_receive(struct vtrd_dev *dev, struct packet *p, struct vtrd_sock *)
{
    record(p);
    vtrd_ctl_notify_divert(divert_ctl, dev, p);
    // A device message header is 14 bytes long. Taking the smaller of that and the headroom keeps
    // the copy inside the buffer. It has to follow the notification, which is what writes the
    // header there.
    size_t room = std::min<size_t>(packet_headroom(p), 14);
    seen.headroom.assign(p->data - room, p->data);
    return 0;
}

int record_transmit(struct vtrd_dev *, struct packet *p, struct vtrd_flow *, void *)
{
    record(p);
    return 0;
}

class InjectTest : public ::testing::Test
{
  protected:
    test_ctl ctl;
    struct vtrd_dev *dev = nullptr;
    struct vtrd_node *node = nullptr;
    struct vtrd_flow *flow = nullptr;

    void SetUp() override
    {
        seen = {};
        divert_ctl = ctl;
        use_pool(96);
        dev = make_dev(ctl, 7, VTRD_ENCAP_ETHER);
        dev->ops.receive = divert_receive;
        dev->ops.transmit = record_transmit;
        // Port 0 of the node speaks Ethernet and port 1 speaks IP. Flow messages must name the
        // encapsulation that matches their port, or the packet is dropped.
        node = make_node(ctl, VTRD_ENCAP_ETHER, VTRD_ENCAP_IP);
        flow = make_flow(node, client);
    }
    void TearDown() override
    {
        drop_flow(flow);
        mempool_put(ctl->pool);
    }
    // Replaces the control's packet pool by one whose packets start with the given headroom. That
    // space decides whether a notification header can be written in front of the data, so a test
    // that wants another value calls this before it injects.
    void use_pool(uint32_t headroom)
    {
        mempool_put(ctl->pool);
        struct packet_config cfg = packet_config_default;
        cfg.headroom = headroom;
        ctl->pool = packet_pool_create(&cfg);
        ASSERT_NE(ctl->pool, nullptr);
    }
    // Packets now taken from the pool. Zero after an injection means that the packet was given
    // back on whichever path it took.
    size_t pool_used() { return ctl->pool->info.memUsedObjects; }

    // Builds the 14-byte device header with the packet behind it. The tests use the result both as
    // the message to inject and as the event they expect, so a notification can be compared byte
    // for byte.
    std::vector<uint8_t> device_msg(uint32_t type, uint32_t id, uint8_t encap, uint8_t prio,
                                    const std::vector<uint8_t> &packet)
    {
        std::vector<uint8_t> m(14);
        auto msg = vantreld_msg_init(m.data(), type);
        msg->u.device_event.device_id = id;
        msg->u.device_event.encap = encap;
        msg->u.device_event.priority = prio;
        // The header fields are filled in before this step because the insertion may move the
        // vector's storage, after which msg would point to freed memory.
        m.insert(m.end(), packet.begin(), packet.end());
        return m;
    }
    // The counterpart of device_msg for a flow at a node port, with a header of 27 bytes. Node and
    // flow ids come from the fixture, so only port, encapsulation, priority and type vary between
    // cases.
    std::vector<uint8_t> flow_msg(uint32_t type, uint8_t port, uint8_t encap, uint8_t prio,
                                  const std::vector<uint8_t> &packet)
    {
        std::vector<uint8_t> m(27);
        auto msg = vantreld_msg_init(m.data(), type);
        msg->u.flow_event.node_id = node->mib.vtrNodeId;
        msg->u.flow_event.flow_id = flow->mib.vtrFlowId;
        msg->u.flow_event.port = port;
        msg->u.flow_event.encap = encap;
        msg->u.flow_event.priority = prio;
        m.insert(m.end(), packet.begin(), packet.end());
        return m;
    }
    // A complete New-Flow followed by a few bytes: taken from the pool, then dropped.
    std::vector<uint8_t> new_flow_msg()
    {
        std::vector<uint8_t> m(416 + 20);
        vantreld_msg_init(m.data(), VANTRELD_MSG_NEW_FLOW);
        return m;
    }
    // Hands the message straight to the receive handler, with no socket between. Delivery has
    // finished when this returns, so tests can check counters and the pool at once.
    void inject(const std::vector<uint8_t> &m)
    {
        vtrd_ctl_handle_receive(&ctl.ctl, m.data(), m.size());
    }
    int subscribe(test_subscriber &s, uint16_t event, uint32_t id, uint8_t port)
    {
        struct vantreld_subscription sub = {event, id, port};
        return vtrd_ctl_handle_subscribe(&ctl.ctl, s.link(), &sub, sizeof(sub), 1);
    }
};

// Builds a repeating pattern that shows up shifted or lost bytes. The first byte is chosen by the
// caller because IP reads its version and header length there: bytes(3) gives 0x45, 0x0a, 0x11.
std::vector<uint8_t> bytes(size_t n, uint8_t first = 0x45)
{
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = uint8_t(i * 7 + 3);
    // An empty vector has no first byte to replace.
    if (n)
        b[0] = first;
    return b;
}

TEST(InjectHeader, LengthByEncapsulation)
{
    struct {
        unsigned encap;
        std::vector<uint8_t> head;
        // Signed, because -1 marks an unknown IP version while 0 stands for no usable length. For
        // IP the result is the header plus 8 bytes: 0x4f gives 15 * 4 + 8 = 68. The radiotap
        // length is little-endian, so 0x00, 0x01 gives 256.
        int hdrlen;
    } cases[] = {
        {VTRD_ENCAP_DOT11, {0x08, 0x00, 0, 0}, 24}, // data
        {VTRD_ENCAP_DOT11, {0x88, 0x03, 0, 0}, 32}, // QoS data, four addresses
        {VTRD_ENCAP_DOT11, {0xd4, 0x00, 0, 0}, 10}, // ACK
        {VTRD_ENCAP_RADIOTAP, {0, 0, 0x12, 0x00}, 18},
        {VTRD_ENCAP_RADIOTAP, {0, 0, 0x00, 0x01}, 256},
        {VTRD_ENCAP_RADIOTAP, {0, 0, 0, 0}, 0},
        {VTRD_ENCAP_ETHER, {0, 0, 0, 0}, 14},
        {VTRD_ENCAP_IP, {0x45, 0, 0, 0}, 28},
        {VTRD_ENCAP_IP, {0x43, 0, 0, 0}, 28}, // header length below 20 counts as 20
        {VTRD_ENCAP_IP, {0x4f, 0, 0, 0}, 68},
        {VTRD_ENCAP_IP, {0x60, 0, 0, 0}, 48},
        {VTRD_ENCAP_IP, {0x50, 0, 0, 0}, -1},
        {VTRD_ENCAP_NONE, {0, 0, 0, 0}, 0},
        {5, {0, 0, 0, 0}, 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(vtrd_inject_hdrlen(c.encap, c.head.data(), c.head.size()), c.hdrlen)
            << c.encap << " " << unsigned(c.head[0]);
}

// Runs each refusal against the same device and flow. The 27-byte IPv4 case is one byte short: its
// length field of 3 counts as 20 bytes, and 8 more make 28. The radiotap packet for device 7 has a
// valid length of 8 in 9 bytes, so what stops it is the device's Ethernet encapsulation, and that
// happens silently.
TEST_F(InjectTest, RefusedInjectionsLeaveNothingBehind)
{
    struct {
        const char *what;
        std::vector<uint8_t> msg;
        std::string log; // empty: dropped without a message
    } cases[] = {
        {"short packet", device_msg(VANTRELD_MSG_TRANSMIT, 7, 3, 0, bytes(3)),
         "Dropping short injected packet 3 bytes"},
        {"short message",
         {VANTRELD_MSG_RECEIVE, 0, 0, 0, 0, 0, 0, 0, 7, 0},
         "Discarding short control command 10 bytes"},
        {"port 4", flow_msg(VANTRELD_MSG_INPUT, 4, 3, 0, bytes(60)), "Invalid injected packet"},
        {"IPv4 shorter than its header", flow_msg(VANTRELD_MSG_INPUT, 1, 4, 0, bytes(27, 0x43)),
         "Invalid injected packet"},
        {"IP version 5", flow_msg(VANTRELD_MSG_INPUT, 1, 4, 0, bytes(60, 0x50)),
         "Invalid IP header on injected packet"},
        {"radiotap length 0", device_msg(VANTRELD_MSG_RECEIVE, 7, 2, 0, {0, 0, 0, 0, 1, 2}),
         "Invalid injected packet"},
        {"encapsulation 0", device_msg(VANTRELD_MSG_RECEIVE, 7, 0, 0, bytes(60)),
         "Invalid injected packet"},
        {"device of another encapsulation",
         device_msg(VANTRELD_MSG_TRANSMIT, 7, 2, 0, {0, 0, 8, 0, 0, 0, 0, 0, 9}), ""},
        {"no such device", device_msg(VANTRELD_MSG_RECEIVE, 8, 3, 0, bytes(60)), ""},
        {"flow port of another encapsulation", flow_msg(VANTRELD_MSG_INPUT, 0, 4, 0, bytes(60)),
         ""},
        {"type without injection", new_flow_msg(), ""},
    };
    for (auto &c : cases) {
        // A new capture for each case, so that a line logged by an earlier case cannot satisfy
        // this one.
        log_capture log(LOG_ERROR);
        inject(c.msg);
        EXPECT_EQ(seen.calls, 0) << c.what;
        EXPECT_EQ(tnode(node)->inputs, 0) << c.what;
        EXPECT_EQ(pool_used(), 0u) << c.what;
        if (c.log.empty()) {
            // The message after the check is evaluated only when the check fails, so lines[0] is
            // read only when there is a line.
            EXPECT_TRUE(log.lines.empty()) << c.what << ": " << log.lines[0];
        } else {
            EXPECT_TRUE(log.has(c.log)) << c.what;
        }
    }
    EXPECT_EQ(dev->mib.vtrDevPort.vtrInputPackets + dev->mib.vtrDevPort.vtrOutputPackets, 0u);
}

TEST_F(InjectTest, ReceiveMarksCountsAndDiverts)
{
    test_subscriber divert;
    // A Divert subscription names a device by its id with the top bit set, here device 7. Input
    // and Output subscriptions carry a node id in the same field.
    ASSERT_EQ(subscribe(divert, VANTRELD_EVENT_DIVERT, 0x80000007, 0), 0);
    auto packet = bytes(60);
    inject(device_msg(VANTRELD_MSG_RECEIVE, 7, VTRD_ENCAP_ETHER, 5, packet));

    ASSERT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.hdrlen, 14u);
    EXPECT_EQ(seen.stage, 0u);
    EXPECT_EQ(seen.dscp, 40u); // class selector 5
    EXPECT_EQ(seen.priority, 5u);
    EXPECT_EQ(seen.data, packet);
    EXPECT_EQ(dev->mib.vtrDevPort.vtrInputPackets, 1u);
    // Counts the 60 bytes of the packet without the 14-byte message header.
    EXPECT_EQ(dev->mib.vtrDevPort.vtrInputOctets, 60u);
    EXPECT_EQ(pool_used(), 0u);

    auto msgs = divert.messages();
    ASSERT_EQ(msgs.size(), 1u);
    // Written just in front of the packet's data, in the form of a device message.
    EXPECT_EQ(seen.headroom, device_msg(VANTRELD_MSG_DIVERT, 7, VTRD_ENCAP_ETHER, 5, {}));
    EXPECT_EQ(msgs[0], device_msg(VANTRELD_MSG_DIVERT, 7, VTRD_ENCAP_ETHER, 5, packet));
}

TEST_F(InjectTest, TransmitGoesToTheDevice)
{
    auto packet = bytes(100);
    inject(device_msg(VANTRELD_MSG_TRANSMIT, 7, VTRD_ENCAP_ETHER, 9, packet)); // priority 3 bits
    ASSERT_EQ(seen.calls, 1);
    // Only the low three bits of the priority count: 9 is binary 1001, which leaves 1, and the
    // DSCP is that value times 8.
    EXPECT_EQ(seen.priority, 1u);
    EXPECT_EQ(seen.dscp, 8u);
    EXPECT_EQ(dev->mib.vtrDevPort.vtrOutputPackets, 1u);
    EXPECT_EQ(dev->mib.vtrDevPort.vtrOutputOctets, 100u);
    EXPECT_EQ(pool_used(), 0u);
}

TEST_F(InjectTest, InputAndOutputAtNodePorts)
{
    test_subscriber in, out;
    ASSERT_EQ(subscribe(in, VANTRELD_EVENT_INPUT, node->mib.vtrNodeId, 1), 0);
    ASSERT_EQ(subscribe(out, VANTRELD_EVENT_OUTPUT, node->mib.vtrNodeId, 0), 0);

    auto ip = bytes(40, 0x45);
    inject(flow_msg(VANTRELD_MSG_INPUT, 1, VTRD_ENCAP_IP, 2, ip));
    EXPECT_EQ(tnode(node)->inputs, 1);
    EXPECT_EQ(tnode(node)->last_port, 1u);
    EXPECT_EQ(flow->mib.vtrFlowPort[1].vtrInputPackets, 1u);
    EXPECT_EQ(node->mib.vtrNodePort[1].vtrInputOctets, 40u);

    auto ether = bytes(64, 0x02);
    inject(flow_msg(VANTRELD_MSG_OUTPUT, 0, VTRD_ENCAP_ETHER, 0, ether));
    EXPECT_EQ(flow->mib.vtrFlowPort[0].vtrOutputPackets, 1u);
    // Still 1 from the Input above: an injected Output is counted at the flow's port without
    // passing through the node's input operation.
    EXPECT_EQ(tnode(node)->inputs, 1);
    EXPECT_EQ(pool_used(), 0u);

    // Each event has the form of the message that injected its packet.
    auto ins = in.messages(), outs = out.messages();
    ASSERT_EQ(ins.size(), 1u);
    ASSERT_EQ(outs.size(), 1u);
    EXPECT_EQ(ins[0], flow_msg(VANTRELD_MSG_INPUT, 1, VTRD_ENCAP_IP, 2, ip));
    EXPECT_EQ(outs[0], flow_msg(VANTRELD_MSG_OUTPUT, 0, VTRD_ENCAP_ETHER, 0, ether));
}

TEST_F(InjectTest, LargePacketNotifiedFromACopy)
{
    test_subscriber in;
    ASSERT_EQ(subscribe(in, VANTRELD_EVENT_INPUT, node->mib.vtrNodeId, 0), 0);
    auto big = bytes(5000, 0x02); // more than one buffer: a chain
    inject(flow_msg(VANTRELD_MSG_INPUT, 0, VTRD_ENCAP_ETHER, 0, big));
    EXPECT_EQ(tnode(node)->inputs, 1);
    // The notification travels in two pieces.
    std::vector<uint8_t> whole;
    // Joins the pieces in the order they arrived, so the checks below hold wherever the message
    // was split.
    for (auto &piece : in.messages())
        whole.insert(whole.end(), piece.begin(), piece.end());
    ASSERT_EQ(whole.size(), 27u + 5000u);
    EXPECT_EQ(whole[0], VANTRELD_MSG_INPUT);
    EXPECT_TRUE(std::equal(big.begin(), big.end(), whole.begin() + 27));
    EXPECT_EQ(pool_used(), 0u);
}

// A Divert header needs 14 bytes and an Input header 27, so a headroom of 20 lies between them.
// Too little room costs the subscriber the event but does not stop the packet.
TEST_F(InjectTest, NoHeadroomNoNotification)
{
    use_pool(20); // a Divert header fits, an Input header does not
    test_subscriber in, divert;
    ASSERT_EQ(subscribe(in, VANTRELD_EVENT_INPUT, node->mib.vtrNodeId, 0), 0);
    ASSERT_EQ(subscribe(divert, VANTRELD_EVENT_DIVERT, 0x80000007, 0), 0);
    log_capture log(LOG_ERROR);
    inject(flow_msg(VANTRELD_MSG_INPUT, 0, VTRD_ENCAP_ETHER, 0, bytes(64, 0x02)));
    EXPECT_EQ(tnode(node)->inputs, 1); // the packet still goes its way
    EXPECT_EQ(in.messages().size(), 0u);
    EXPECT_TRUE(log.has("Insufficient headroom 20 bytes"));
    inject(device_msg(VANTRELD_MSG_RECEIVE, 7, VTRD_ENCAP_ETHER, 0, bytes(64, 0x02)));
    EXPECT_EQ(divert.messages().size(), 1u);
    EXPECT_EQ(pool_used(), 0u);
}

TEST_F(InjectTest, DeviceTraceNeedsOnlyATraceAddress)
{
    log_capture log(LOG_TRACE);
    inject(device_msg(VANTRELD_MSG_TRANSMIT, 7, VTRD_ENCAP_ETHER, 0, bytes(60)));
    // Has to be checked before the next transmit, which logs this same text into the same capture.
    EXPECT_FALSE(log.has("Device test7 encap Ethernet transmit 60 bytes"));
    const uint8_t target[6] = {0x02, 0xee, 0xee, 0xee, 0xee, 0xee}; // no packet's address
    // Any nonzero target turns the device trace on, even one that matches neither address of the
    // packet.
    memcpy(log_config.target, target, 6);
    inject(device_msg(VANTRELD_MSG_TRANSMIT, 7, VTRD_ENCAP_ETHER, 0, bytes(60)));
    inject(device_msg(VANTRELD_MSG_RECEIVE, 7, VTRD_ENCAP_ETHER, 0, bytes(61)));
    // The log configuration is global, so the target is cleared here to keep later tests from
    // tracing.
    memset(log_config.target, 0, 6);
    EXPECT_TRUE(log.has("Device test7 encap Ethernet transmit 60 bytes"));
    EXPECT_TRUE(log.has("Device test7 encap Ethernet receive 61 bytes"));
}

} // namespace
