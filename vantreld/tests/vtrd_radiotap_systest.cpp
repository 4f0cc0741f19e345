// The radiotap device on the simulated radio: frames written into the
// monitor TUN pass the kernel filter (or not), reach the flows of their
// stations or are diverted; the driver is reached through Add-Device,
// Get-PHY, Get-LMAC and Tune-PHY and through the wrappers; driver events
// become notifications.
#include "vantreld/vtrd_radiotap.h"

#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib80211/dot11_mib_tables.h"
#include "libcommon/clock.h"
#include "libcommon/netdev.h"
#include "libcommon/schedule.h"
#include "libdriver/nl80211.h"
#include "libvantreld/vantreld_msg.h"
#include "testsupport/log_capture.h"
#include "sim_radio.h"
#include "vantreld/vtrd_commands.h"
#include "vantreld/vtrd_tag.h"
#include "vtrd_testtypes.h"

using testsupport::LogCapture;

using namespace vtrd_test;
using simradio::Bytes;
using simradio::Mac;
using simradio::mac;

namespace
{

constexpr size_t DIVERT_HDR = 8 + 6; // message header, device event

const Mac bss10 = mac(0x10), bss11 = mac(0x11), bss13 = mac(0x13);
const Mac sta_a = mac(0xa1), sta_b = mac(0xb1);

struct Input {
    Mac bssid;
    Bytes packet;
    unsigned hdrlen;
};
// The node's input operation is a plain function pointer without a context argument, so the record
// has to be global. SetUp clears it because it outlives each test.
std::vector<Input> inputs;

// Stands in for the node's input operation. The bytes are copied out, so a record stays valid
// after the packet is released, and hdrlen tells where the 802.11 header starts in them.
int record_input(struct vtrd_flow *flow, unsigned, struct packet *p)
{
    Input in;
    memcpy(in.bssid.data(), flow->mib.vtrFlowBSSID, 6);
    in.packet.resize(p->length);
    packet_read(p, 0, p->length, in.packet.data());
    in.hdrlen = VTRD_TAG(p)->hdrlen;
    inputs.push_back(in);
    return 0;
}

// A data frame to the AP from `sta`, or a null frame.
Bytes to_ap(const Mac &bssid, const Mac &sta, uint16_t fc = simradio::FC_DATA_TODS)
{
    // The payload is an 8-byte LLC/SNAP header and one byte of data. With the 24-byte 802.11
    // header the frame has 33 bytes, or 41 behind a plain 8-byte radiotap header, the figure the
    // log lines below contain.
    return simradio::dot11(fc, bssid, sta, bssid, {0xaa, 0xaa, 3, 0, 0, 0, 8, 0, 'x'});
}

// Bytes 2-3 of the radiotap header are its length in little-endian order. Address 1 follows the
// frame control and duration fields, so with an 8-byte header it starts at byte 12.
Mac addr1(const Bytes &radiotap_frame)
{
    size_t h = size_t(radiotap_frame[2] | radiotap_frame[3] << 8);
    Mac m;
    memcpy(m.data(), &radiotap_frame[h + 4], 6);
    return m;
}

// Tests call open() first and mostly alloc_bsses() and add_flow() next. Frames then go in through
// the simulated radio with inject_then_sync(), or past the kernel filter with forward(). A frame
// that reaches a flow ends up in `inputs`, a diverted one in `diverts`, and a notification in
// `privates`.
class RadiotapSysTest : public ::testing::Test
{
  protected:
    std::optional<testsupport::NetNs> ns;
    std::optional<simradio::Radio> radio;
    struct vtrd_ctl ctl = {};
    struct vtrd_dev *dev = nullptr;
    struct vtrd_node *node = nullptr;
    test_subscriber divert, priv;
    std::vector<Bytes> diverts, privates;
    // The level must be this low because the bad-FCS message is expected at level 4.
    LogCapture log{LOG_DEBUG4};

    void SetUp() override
    {
        REQUIRE_ROOT();
        time_update();
        inputs.clear();
        ns.emplace();
        ASSERT_TRUE(ns->ok());
        packet_ctl_setup(&ctl);
        list_append(&ctl.private_subscribers, priv.link());
    }

    void TearDown() override
    {
        // The control goes first, while the interface its device is bound to still exists; the
        // radio and then the namespace around it follow. A count other than zero means a test or
        // the device kept a packet.
        EXPECT_EQ(packet_ctl_teardown(&ctl), 0u) << "packets leaked";
        radio.reset();
        ns.reset();
    }

    // The radio and its device, made through Add-Device; `node` holds the
    // device on port 0.
    void open(simradio::Options o = {})
    {
        radio.emplace(std::move(o));
        ASSERT_TRUE(radio->ok()) << radio->error();
        ASSERT_GT(add_device(radio->ifindex()), 0) << strerror(errno);
        dev = vtrd_table_find_device(ctl.table, radio->ifindex());
        ASSERT_NE(dev, nullptr);
        // Divert subscribers belong to the device, so they can be linked only once it exists,
        // unlike the private ones, which SetUp links to the control.
        list_append(&dev->divert_subscribers, divert.link());
        node = make_node(&ctl, VTRD_ENCAP_RADIOTAP, VTRD_ENCAP_ETHER);
        // Replaced before the node is attached, so that the first frame delivered is already
        // recorded.
        node->ops.input = record_input;
        ASSERT_EQ(vtrd_node_attach(node, 0, dev, 0), 0);
    }

    int add_device(unsigned ifindex)
    {
        struct vantreld_msg m = {};
        vantreld_msg_init(&m, VANTRELD_MSG_ADD_DEVICE);
        m.u.device.vtrDevId = ifindex;
        m.u.device.vtrDevPort.vtrPortFlags = VTRD_ENCAP_RADIOTAP;
        // Cleared so that a caller that expects a refusal reads the errno of this command and not
        // an older one.
        errno = 0;
        return vtrd_ctl_cmd_add_device(&ctl, &m, sizeof(m));
    }

    // Valid only for a device added with VTRD_ENCAP_RADIOTAP, whose vtrd_dev is the start of a
    // vtrd_radiotap. The Ethernet device made in one of the tests must not go through it.
    struct vtrd_radiotap *rt() { return reinterpret_cast<struct vtrd_radiotap *>(dev); }

    // Pairs the radio's first two BSS interfaces with its first two BSSIDs; the tests count on
    // these being bss10 and bss11. It returns void because the ASSERT macros can be used only in
    // void functions.
    void alloc_bsses()
    {
        for (size_t i = 0; i < 2; i++)
            ASSERT_EQ(vtrd_radiotap_alloc_bss(dev, radio->bss_ifindexes()[i],
                                              radio->options().bssids[i].data()),
                      0);
    }

    // Mind the order of the addresses: the flow id takes the client first, new_flow takes the
    // BSSID first.
    struct vtrd_flow *add_flow(struct vtrd_node *n, const Mac &bssid, const Mac &client)
    {
        struct vtrd_flow_id id;
        vantreld_flow_id_make(&id, client.data(), bssid.data());
        struct vtrd_flow *f = n->ops.new_flow(n, bssid.data(), client.data(), &id);
        f->_refcount = 1;
        return f;
    }

    // Appends to both vectors and never clears them, so a test that checks several steps has to
    // clear them in between. Diverts lose their 14-byte header to compare equal to the injected
    // frame; private messages stay whole because their type is read from the first four bytes.
    void collect()
    {
        for (auto &m : divert.messages())
            diverts.emplace_back(m.begin() + long(DIVERT_HDR), m.end());
        for (auto &m : priv.messages())
            privates.push_back(m);
    }

    // Runs the loop until `done` holds, at most 5 s.
    bool run_until(const std::function<bool()> &done)
    {
        // Messages are collected before each check, so `done` can look at the vectors directly.
        return vtrd_test::run_until(ctl.sched, [&] {
            collect();
            return done();
        });
    }

    // Injects the frames, then a marker that is diverted; runs until the
    // marker's divert arrived.
    void inject_then_sync(const std::vector<Bytes> &frames)
    {
        // Frames are read in the order they were injected, so once the marker arrives the earlier
        // ones have been delivered, diverted or dropped. This lets a test assert that something
        // did not arrive without waiting for a timeout. It needs :10 in the BSS table and no flow
        // for station :ee, otherwise the marker itself is not diverted.
        for (const auto &f : frames)
            ASSERT_TRUE(radio->inject(f));
        const Bytes marker = simradio::radiotap(to_ap(bss10, mac(0xee)));
        ASSERT_TRUE(radio->inject(marker));
        ASSERT_TRUE(run_until([&] { return !diverts.empty() && diverts.back() == marker; }));
        // Only the marker is removed; what the test's own frames caused stays for it to check.
        diverts.pop_back();
    }

    // One frame straight into the receive operation.
    int forward(const Bytes &frame)
    {
        // Bypasses the TUN and the kernel filter, so the receive operation also sees frames the
        // filter would have dropped. The reference stays with this helper, which releases it
        // whatever the result.
        struct packet *p = packet_alloc(ctl.pool, frame.size());
        memcpy(p->data, frame.data(), frame.size());
        int r = vtrd_radiotap_rxh_forward(dev, p, nullptr);
        packet_release(p);
        collect();
        return r;
    }
};

TEST_F(RadiotapSysTest, AddDeviceReachesTheDriver)
{
    open();
    EXPECT_EQ(vtrd_dev_encap(dev), unsigned(VTRD_ENCAP_RADIOTAP));
    EXPECT_NE(dev->mib.vtrDevPort.vtrPortFlags & VTRD_PORT_DRIVER_OFFLOAD, 0);
    EXPECT_NE(netdev_get_flags(radio->ifindex()) & IFF_UP, 0);
    int mtu = netdev_get_mtu(radio->ifindex());
    EXPECT_GE(mtu, 2304);
    // The port MTU is the interface's plus 8, capped at 65535: 2304 gives 2312, and 65530 gives
    // 65535.
    EXPECT_EQ(dev->mib.vtrDevPort.vtrPortMTU, std::min(mtu + 8, 65535));
    EXPECT_NE(rt()->driver, nullptr);

    // Get-PHY and Get-LMAC of the device answer the driver's records.
    struct vantreld_msg m = {};
    vantreld_msg_init(&m, VANTRELD_MSG_GET_PHY);
    m.u.id = radio->ifindex() | VANTRELD_OBJECT_DEVICE;
    // The reply overwrites the request in the same message, and the return value is its length: an
    // 8-byte header and the 136-byte PHY record.
    ASSERT_EQ(vtrd_ctl_cmd_get_phy(&ctl, &m, sizeof(m)), 8 + 136);
    EXPECT_EQ(m.type, uint32_t(VANTRELD_MSG_PHY));
    EXPECT_EQ(memcmp(m.u.phy.dot11StationID, radio->options().radio_mac.data(), 6), 0);
    EXPECT_STREQ(m.u.phy.dot11ManufacturerID, "Qualcomm Atheros");
    vantreld_msg_init(&m, VANTRELD_MSG_GET_LMAC);
    m.u.id = radio->ifindex() | VANTRELD_OBJECT_DEVICE;
    ASSERT_EQ(vtrd_ctl_cmd_get_lmac(&ctl, &m, sizeof(m)), 8 + 472);
    struct dot11_lmac_mib lmac;
    memcpy(&lmac, &m.u, sizeof(lmac));
    EXPECT_EQ(memcmp(lmac.dot11StationID, radio->options().radio_mac.data(), 6), 0);
    EXPECT_EQ(lmac.rateCount, 8); // the 5 GHz band's

    // Tune-PHY goes to the kernel; the nodes hear of it.
    vantreld_msg_init(&m, VANTRELD_MSG_TUNE_PHY);
    m.u.tune_phy.device_id = radio->ifindex();
    // The request starts from the current PHY record, so that the channel is the only thing it
    // changes.
    vtrd_radiotap_get_phy(dev, &m.u.tune_phy.phy);
    // Despite its name the field holds a channel number here, while the kernel works in MHz: 5000
    // + 5 * 36 = 5180.
    m.u.tune_phy.phy.dot11CurrentFrequency = 36;
    // Read just before the command, since earlier steps may have raised the counter; the command
    // must add exactly one.
    int updates = tnode(node)->device_updates;
    ASSERT_EQ(vtrd_ctl_cmd_tune_phy(&ctl, &m, sizeof(m)), 0);
    EXPECT_EQ(radio->kernel.iface(radio->ifindex())->chandef->freq, 5180u);
    EXPECT_EQ(tnode(node)->device_updates, updates + 1);
    struct dot11_phy_mib phy;
    ASSERT_EQ(vtrd_radiotap_get_phy(dev, &phy), 0);
    EXPECT_EQ(phy.dot11CurrentFrequency, 36);

    // A device of another kind has no radio behind it.
    struct vtrd_dev *eth = make_dev(&ctl, 77, VTRD_ENCAP_ETHER);
    errno = 0;
    EXPECT_EQ(vtrd_radiotap_get_phy(eth, &phy), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_EQ(vtrd_radiotap_alloc_bss(eth, 1, bss10.data()), -1);
    vantreld_msg_init(&m, VANTRELD_MSG_GET_LMAC);
    m.u.id = 77 | VANTRELD_OBJECT_DEVICE;
    EXPECT_EQ(vtrd_ctl_cmd_get_lmac(&ctl, &m, sizeof(m)), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
}

// 0x10 and 0x11 differ in bit 0 only, so the mask keeps the other bits: :11 matches, while :12 and
// :13 differ in bit 1 and do not. A matching address is not enough, as the ACK to :10 shows, and
// broadcast passes for a probe request but not for data. The auth report carries TX flags, which
// mark it as a frame the radio itself sent.
TEST_F(RadiotapSysTest, KernelFilterPassesOnlyWhatTheBssesWant)
{
    open();
    alloc_bsses();
    // BSSIDs :10 and :11 leave the mask ff:ff:ff:ff:ff:fe.
    struct Case {
        const char *what;
        Bytes frame;
        bool passes;
    } cases[] = {
        {"data to :13", simradio::radiotap(to_ap(bss13, sta_a)), false},
        {"data to :11", simradio::radiotap(to_ap(bss11, sta_a)), true},
        {"data to :12", simradio::radiotap(to_ap(mac(0x12), sta_a)), false},
        {"data to broadcast", simradio::radiotap(to_ap(simradio::broadcast, sta_a)), false},
        {"auth to :10", simradio::radiotap(simradio::dot11(simradio::FC_AUTH, bss10, sta_a, bss10)),
         true},
        {"probe request to broadcast",
         simradio::radiotap(simradio::dot11(simradio::FC_PROBE_REQ, simradio::broadcast, sta_a,
                                            simradio::broadcast)),
         true},
        {"ACK to :10", simradio::radiotap(Bytes{0xd4, 0, 0, 0, 2, 0, 0, 0, 0, 0x10}), false},
        {"auth report of the radio",
         simradio::radiotap(simradio::dot11(simradio::FC_AUTH, sta_a, bss10, bss10), std::nullopt,
                            0),
         false},
    };
    std::vector<Bytes> frames, want;
    for (const auto &c : cases) {
        frames.push_back(c.frame);
        if (c.passes)
            want.push_back(c.frame);
    }
    inject_then_sync(frames);
    // No flow exists in this test, so a frame that passes the filter has no taker and is diverted,
    // in the order of injection.
    EXPECT_EQ(diverts, want);
    // Nothing else was read: the kernel dropped the rest.
    EXPECT_EQ(rt()->sock.mib.vtrSockRxPackets, want.size() + 1);

    // Without :11 the filter passes no more frames to it.
    ASSERT_EQ(vtrd_radiotap_release_bss(dev, radio->bss_ifindexes()[1], bss11.data()), 0);
    EXPECT_EQ(rt()->num_bss, 1u);
    diverts.clear();
    // A data frame to :11 passed earlier in this test, so its absence now comes from the release
    // alone.
    inject_then_sync({simradio::radiotap(to_ap(bss11, sta_a))});
    EXPECT_TRUE(diverts.empty());
}

TEST_F(RadiotapSysTest, FramesReachTheirFlowsWithoutFcs)
{
    open();
    alloc_bsses();
    add_flow(node, bss10, sta_a);
    const Bytes plain = to_ap(bss10, sta_a);
    // In the radiotap flags 0x10 says that the frame ends in its FCS and 0x40 that the FCS is bad,
    // so 0x50 below is both.
    const Bytes with_fcs = simradio::radiotap(plain, 0x10);
    const Bytes tsft_fcs = simradio::radiotap(plain, 0x10, std::nullopt, true);
    const Bytes bad_fcs = simradio::radiotap(plain, 0x50);
    // The bad frame goes in the middle, so the second record shows that reception carries on after
    // a drop.
    inject_then_sync({with_fcs, bad_fcs, tsft_fcs});
    ASSERT_EQ(inputs.size(), 2u);
    // The four bytes of the FCS are cut off the end. The flag has to be cleared with them, or a
    // later reader would take the last four bytes of payload for an FCS.
    EXPECT_EQ(inputs[0].packet.size(), with_fcs.size() - 4);
    EXPECT_EQ(inputs[0].hdrlen, 9u);
    EXPECT_EQ(inputs[0].packet[8], 0); // the FCS flag cleared
    EXPECT_EQ(Bytes(inputs[0].packet.begin() + 9, inputs[0].packet.end()), plain);
    EXPECT_EQ(inputs[1].packet.size(), tsft_fcs.size() - 4);
    // The 8-byte timestamp comes before the flags and moves them from byte 8 to byte 16, so the
    // flag cannot be cleared at a fixed offset.
    EXPECT_EQ(inputs[1].packet[16], 0);
    EXPECT_TRUE(diverts.empty());
}

TEST_F(RadiotapSysTest, BroadcastProbeGoesToEveryBssOfTheStation)
{
    open();
    alloc_bsses();
    add_flow(node, bss10, sta_a);
    add_flow(node, bss11, sta_a);
    add_flow(node, bss11, sta_b); // another station's
    const Bytes probe = simradio::radiotap(
        simradio::dot11(simradio::FC_PROBE_REQ, simradio::broadcast, sta_a, simradio::broadcast));
    inject_then_sync({probe});
    // Each flow of sta_a gets its own copy with address 1 rewritten from broadcast to its BSSID;
    // sta_b's flow on :11 gets none.
    ASSERT_EQ(inputs.size(), 2u);
    EXPECT_EQ(inputs[0].bssid, bss10);
    EXPECT_EQ(addr1(inputs[0].packet), bss10);
    EXPECT_EQ(inputs[1].bssid, bss11);
    EXPECT_EQ(addr1(inputs[1].packet), bss11);
    // The probe is diverted as well, and with its broadcast address, so the rewriting must happen
    // in the copies and not in the received packet.
    ASSERT_EQ(diverts.size(), 1u);
    EXPECT_EQ(diverts[0], probe);
}

TEST_F(RadiotapSysTest, AFailedCopySkipsItsBss)
{
    open();
    alloc_bsses();
    add_flow(node, bss10, sta_a);
    add_flow(node, bss11, sta_a);
    // A pool whose buffers are all taken once the frame is in one.
    struct packet_config cfg = packet_config_default;
    cfg.flags = PACKET_POOL_SEPARATE;
    cfg.buffer_count = 1;
    struct mempool *tight = packet_pool_create(&cfg);
    ASSERT_NE(tight, nullptr);
    const Bytes probe = simradio::radiotap(
        simradio::dot11(simradio::FC_PROBE_REQ, simradio::broadcast, sta_a, simradio::broadcast));
    // The probe takes its buffer before the pool is drained; afterwards there would be none left
    // for it.
    struct packet *p = packet_alloc(tight, probe.size());
    ASSERT_NE(p, nullptr);
    memcpy(p->data, probe.data(), probe.size());
    std::vector<struct packet *> held;
    // The pool may hold more than the one buffer asked for, so it is drained until an allocation
    // fails. The bound ends the loop if the pool never runs out.
    while (held.size() < 1000) {
        struct packet *x = packet_alloc(tight, 0);
        if (!x)
            break;
        held.push_back(x);
    }
    ASSERT_LT(held.size(), 1000u);
    // Neither BSS gets its copy, yet the original is still diverted, which therefore needs no
    // further packet from this pool.
    EXPECT_EQ(vtrd_radiotap_rxh_forward(dev, p, nullptr), -1);
    collect();
    EXPECT_TRUE(inputs.empty());
    EXPECT_EQ(diverts, std::vector<Bytes>{probe});
    // Every packet goes back before the pool is given up, because their buffers belong to it.
    for (struct packet *x : held)
        packet_release(x);
    packet_release(p);
    mempool_put(tight);
}

TEST_F(RadiotapSysTest, ReceiveOperationChecksBeforeItReads)
{
    open();
    alloc_bsses();
    add_flow(node, bss10, sta_a);
    // This node is never attached to the device. A frame for its flow is dropped with result 0 and
    // not diverted as an unknown station's would be, because the flow does exist.
    struct vtrd_node *other = make_node(&ctl, VTRD_ENCAP_RADIOTAP, VTRD_ENCAP_ETHER);
    add_flow(other, bss11, sta_b); // its node is not on this device

    const Bytes data = to_ap(bss10, sta_a);
    Bytes hdr7 = simradio::radiotap(data);
    // Byte 2 is the low byte of the header length. Seven is below the 8 bytes of the fixed part,
    // and the 200 set below is more than the whole 41-byte frame.
    hdr7[2] = 7;
    Bytes too_long = simradio::radiotap(data);
    too_long[2] = 200;
    Bytes version1 = simradio::radiotap(data);
    version1[0] = 1;
    // A chain of presence words that runs past the header.
    const Bytes chain = simradio::concat({0, 0, 12, 0, 0, 0, 0, 0x80, 0, 0, 0, 0x80}, data);
    // The radio's report on a null frame it sent to sta_a.
    const Bytes null_out = simradio::dot11(0x0248, sta_a, bss10, bss10);
    // After the frame come the expected return value, the numbers of inputs and diverts, and a log
    // line, where an empty one means that logging is not checked. In the chain both presence words
    // have bit 31 set, which announces another word; the third would start at byte 12, where the
    // header ends. In the reports TX flags of 0x0001 mean that the transmission failed and 0 that
    // it was acknowledged.
    struct Case {
        const char *what;
        Bytes frame;
        int result;
        size_t inputs, diverts;
        std::string log;
    } cases[] = {
        {"3 bytes", {0, 0, 8}, 0, 0, 0, "1 rtmon0: Discarding short Radiotap frame 3 bytes"},
        {"header of 7", hdr7, 0, 0, 0, "1 rtmon0: Discarding short Radiotap frame 41 bytes"},
        {"header past the frame", too_long, 0, 0, 0, ""},
        {"version 1", version1, 0, 0, 0,
         "1 rtmon0: Discarding frame with unsupported Radiotap version 1"},
        {"presence words past the header", chain, 0, 0, 0, ""},
        {"ACK: no address 2", simradio::radiotap({0xd4, 0, 0, 0, 2, 0, 0, 0, 0, 0x10}), 0, 0, 0,
         ""},
        {"one byte of 802.11", simradio::radiotap({0x08}), 0, 0, 0, ""},
        {"null to a foreign BSS", simradio::radiotap(to_ap(bss13, sta_a, simradio::FC_NULL_TODS)),
         0, 0, 0, ""},
        {"null to the BSS", simradio::radiotap(to_ap(bss10, sta_a, simradio::FC_NULL_TODS)), 0, 1,
         0, ""},
        {"null sent, not acknowledged", simradio::radiotap(null_out, std::nullopt, 0x0001), 0, 0, 0,
         ""},
        {"null sent and acknowledged", simradio::radiotap(null_out, std::nullopt, 0x0000), 0, 1, 0,
         ""},
        {"data report", simradio::radiotap(data, std::nullopt, 0x0000), 0, 0, 0, ""},
        {"neighbour's beacon",
         simradio::radiotap(simradio::dot11(simradio::FC_BEACON, simradio::broadcast, mac(0x99),
                                            mac(0x99), Bytes(12, 0))),
         0, 0, 0, ""},
        {"unknown station", simradio::radiotap(to_ap(bss10, sta_b)), -1, 0, 1, ""},
        {"flow of a node elsewhere", simradio::radiotap(to_ap(bss11, sta_b)), 0, 0, 0, ""},
        {"bad FCS", simradio::radiotap(data, 0x40), 0, 0, 0,
         "4 rtmon0: Discarding Radiotap frame 42 bytes with bad FCS"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        inputs.clear();
        diverts.clear();
        // Several cases expect similar lines, so a line left from an earlier case must not satisfy
        // a later one.
        log.lines.clear();
        EXPECT_EQ(forward(c.frame), c.result);
        EXPECT_EQ(inputs.size(), c.inputs);
        EXPECT_EQ(diverts.size(), c.diverts);
        if (!c.log.empty()) {
            EXPECT_TRUE(log.has(c.log)) << (log.lines.empty() ? "" : log.lines[0]);
        }
    }
    // The acknowledged report reaches the station's flow as if it had sent it.
    inputs.clear();
    // The report names sta_a in address 1 and the BSSID in address 2. It is delivered with the
    // direction turned round, so that the flow sees a null frame from its station.
    ASSERT_EQ(forward(simradio::radiotap(null_out, std::nullopt, 0)), 0);
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(addr1(inputs[0].packet), bss10);
    EXPECT_EQ(inputs[0].packet[inputs[0].hdrlen + 1], 0x01); // ToDS instead of FromDS
}

TEST_F(RadiotapSysTest, BssTableAndStationWrappers)
{
    open();
    alloc_bsses();
    fake80211::Kernel &k = radio->kernel;

    // A BSS the driver refuses (not an interface of this radio) leaves the
    // table and the filter as they were: neither its frames nor those of
    // BSSIDs its merged mask would let through reach the device.
    const Mac bss20 = mac(0x20);
    // The loopback interface exists in the namespace but is not part of the radio, so the refusal
    // comes from the driver and not from a bad index.
    unsigned lo = if_nametoindex("lo");
    errno = 0;
    EXPECT_EQ(vtrd_radiotap_alloc_bss(dev, lo, bss20.data()), -1);
    EXPECT_EQ(errno, ENODEV); // the driver's answer, kept
    EXPECT_EQ(rt()->num_bss, 2u);
    // Merging :20 into :10 and :11 would clear bits 0x31 and leave the mask's last octet at 0xce.
    // Under it 0x30 and 0x10 both become 0x00, so :30 would pass although it was never added.
    inject_then_sync({simradio::radiotap(to_ap(bss20, sta_a)),
                      simradio::radiotap(to_ap(mac(0x30), sta_a))});
    EXPECT_TRUE(diverts.empty());
    // Releasing a BSSID the table does not hold still rebuilds the filter
    // and asks the driver.
    size_t stops = k.count(NL80211_CMD_STOP_AP);
    EXPECT_EQ(vtrd_radiotap_release_bss(dev, lo, bss20.data()), 0);
    EXPECT_EQ(rt()->num_bss, 2u);
    EXPECT_EQ(k.count(NL80211_CMD_STOP_AP), stops + 1);
    diverts.clear();
    inject_then_sync({simradio::radiotap(to_ap(bss20, sta_a))});
    EXPECT_TRUE(diverts.empty());

    // A full table refuses a 33rd BSS before the driver is asked.
    const uint32_t had = rt()->num_bss;
    // The spare entries are filled by hand, from :42 up to :5f, since the radio does not have
    // interfaces for that many BSSes.
    for (uint32_t i = had; i < VTRD_MAX_VIFS; i++)
        memcpy(rt()->bss[i], mac(uint8_t(0x40 + i)).data(), 6);
    rt()->num_bss = VTRD_MAX_VIFS;
    size_t iftypes = k.count(NL80211_CMD_SET_INTERFACE);
    errno = 0;
    // The driver would answer ENODEV for this interface, as it did above, so EBUSY shows that the
    // table was checked first.
    EXPECT_EQ(vtrd_radiotap_alloc_bss(dev, lo, bss20.data()), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(rt()->num_bss, uint32_t(VTRD_MAX_VIFS));
    EXPECT_EQ(k.count(NL80211_CMD_SET_INTERFACE), iftypes);
    // The real count goes back, so that the invented entries are not taken for BSSes in the steps
    // that follow or in the teardown.
    rt()->num_bss = had;

    // A station the driver takes counts in the PHY state; a refused one
    // (a re-association) neither counts twice nor goes from the kernel.
    unsigned b0 = radio->bss_ifindexes()[0];
    // nl80211 accepts stations only on an interface that is up.
    ASSERT_EQ(netdev_set_flags(b0, IFF_UP, IFF_UP), 0);
    struct dot11_lsta_mib sta = {};
    memcpy(sta.dot11StationID, sta_a.data(), 6);
    sta.dot11AssociateID = 5;
    // 0x8c is a basic rate of 12 * 500 kb/s, that is 6 Mb/s. No HT capabilities are set, so the
    // station belongs in the non-HT count.
    sta.dot11OperationalRateSet[0] = 0x8c;
    sta.rateCount = 1;
    const uint16_t non_ht = rt()->phy.non_ht_assoc;
    // Success returns the association ID, here 5, and not 0.
    ASSERT_EQ(vtrd_radiotap_add_sta(dev, b0, &sta), 5) << strerror(errno);
    EXPECT_NE(k.station(b0, sta_a), nullptr);
    EXPECT_EQ(rt()->phy.non_ht_assoc, non_ht + 1);
    EXPECT_EQ(vtrd_radiotap_add_sta(dev, b0, &sta), -1); // already there
    EXPECT_EQ(rt()->phy.non_ht_assoc, non_ht + 1);
    EXPECT_NE(k.station(b0, sta_a), nullptr);
    EXPECT_EQ(vtrd_radiotap_del_sta(dev, b0, &sta), 0);
    EXPECT_EQ(k.station(b0, sta_a), nullptr);
    EXPECT_EQ(rt()->phy.non_ht_assoc, non_ht);
}

TEST_F(RadiotapSysTest, DriverEventsBecomeNotifications)
{
    open();
    alloc_bsses();
    add_flow(node, bss10, sta_a);
    fake80211::Kernel &k = radio->kernel;

    // A Michael MIC failure on the BSS of :10 names the station's flow.
    k.mic_failure(radio->bss_ifindexes()[0], sta_a, 1, false);
    ASSERT_TRUE(run_until([&] { return !privates.empty(); }));
    ASSERT_EQ(privates.size(), 1u);
    uint32_t type;
    // The type is copied out because the message is a plain byte vector with no promise of
    // alignment.
    memcpy(&type, privates[0].data(), 4);
    EXPECT_EQ(type, uint32_t(VANTRELD_MSG_MIC_FAILURE));
    EXPECT_TRUE(log.has("1 Michael MIC failure detected for 02:00:00:00:00:a1 on interface " +
                        std::to_string(radio->bss_ifindexes()[0])));

    // A station without a flow: nothing to tell.
    privates.clear();
    // The failure without a flow is raised before the channel switch. If it led to a message, that
    // one would be first in `privates` and fail the type check below.
    k.mic_failure(radio->bss_ifindexes()[1], sta_b, 1, false);
    k.channel_switched(radio->bss_ifindexes()[0], {1, 5200, 5200, 0});
    // The loop has not run since the events were raised, so the switch is not yet counted here.
    int updates = tnode(node)->device_updates;
    ASSERT_TRUE(run_until([&] { return !privates.empty(); }));
    ASSERT_EQ(privates.size(), 1u);
    memcpy(&type, privates[0].data(), 4);
    EXPECT_EQ(type, uint32_t(VANTRELD_MSG_CHANNEL_SWITCH));
    EXPECT_EQ(tnode(node)->device_updates, updates + 1);
    // Get-PHY already tells the new channel.
    struct dot11_phy_mib phy;
    ASSERT_EQ(vtrd_radiotap_get_phy(dev, &phy), 0);
    // The switch was given in MHz and comes back as a channel number: (5200 - 5000) / 5 = 40.
    EXPECT_EQ(phy.dot11CurrentFrequency, 40);
}

TEST_F(RadiotapSysTest, TransmitWritesTheFrameToTheMonitorInterface)
{
    open();
    const Bytes frame = simradio::radiotap(
        simradio::dot11(simradio::FC_AUTH, sta_a, bss10, bss10, {0, 0, 2, 0, 0, 0}), std::nullopt,
        0x0008);
    struct packet *p = packet_alloc(ctl.pool, frame.size());
    memcpy(p->data, frame.data(), frame.size());
    // The result counts the radiotap header too, as the whole packet is written. Transmit does not
    // take over the reference, so the packet is released here in any case.
    EXPECT_EQ(vtrd_radiotap_transmit(dev, p, nullptr, nullptr), int(frame.size()))
        << strerror(errno);
    packet_release(p);
    EXPECT_EQ(radio->transmitted(), frame);
    EXPECT_EQ(rt()->sock.mib.vtrSockTxPackets, 1u);
}

TEST_F(RadiotapSysTest, VendorRadioIsIdentifiedNotOperated)
{
    simradio::VendorIoctls answers;
    simradio::Options o;
    o.monitor = "wlan7";
    o.sysfs = false;
    const Mac radio_mac = {0x00, 0xe0, 0x4c, 0x81, 0x96, 0x10};
    // The answers must be in place before open(), since Add-Device already questions the radio to
    // find its driver.
    answers.realtek("wlan7", radio_mac, radio_mac);
    open(o);
    // This driver has no event descriptor, and -1 stands for that.
    EXPECT_EQ(rt()->driver->event_fd, -1);
    struct dot11_phy_mib phy;
    ASSERT_EQ(vtrd_radiotap_get_phy(dev, &phy), 0);
    EXPECT_EQ(memcmp(phy.dot11StationID, radio_mac.data(), 6), 0);
    EXPECT_STREQ(phy.dot11ManufacturerID, "Realtek");

    // The whole list of lines is compared below, so what Add-Device logged has to go first.
    log.lines.clear();
    struct vantreld_msg m = {};
    vantreld_msg_init(&m, VANTRELD_MSG_TUNE_PHY);
    m.u.tune_phy.device_id = radio->ifindex();
    m.u.tune_phy.phy = phy;
    errno = 0;
    EXPECT_EQ(vtrd_ctl_cmd_tune_phy(&ctl, &m, sizeof(m)), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_EQ(log.lines, (std::vector<std::string>{"1 UNIMPLEMENTED"}));
    // Slots the vendor objects leave empty answer through the wrappers.
    struct dot11Counters c;
    uint64_t seq;
    errno = 0;
    // The vendor driver leaves these operations out. The wrappers must answer -1 with EOPNOTSUPP
    // for them and not call through an empty slot.
    EXPECT_EQ(vtrd_radiotap_get_sta_info(dev, 5, sta_a.data(), &c), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_EQ(vtrd_radiotap_install_key(dev, 5, nullptr, 0, 1, nullptr, 0), -1);
    EXPECT_EQ(vtrd_radiotap_get_key_seq(dev, 5, nullptr, 1, &seq), -1);
    EXPECT_EQ(vtrd_radiotap_alloc_bss(dev, radio->bss_ifindexes()[0], bss10.data()), -1);
}

TEST_F(RadiotapSysTest, TheInterfaceIsLeftAsItWas)
{
    radio.emplace();
    ASSERT_TRUE(radio->ok()) << radio->error();
    unsigned mon = radio->ifindex();
    // 1400 lies below the 2304 the device needs, so adding the device has to change the MTU and a
    // missing restore would show. The radio is made here without open() to leave room for this
    // step.
    ASSERT_EQ(netdev_set_mtu(mon, 1400), 0);

    // Not a radiotap interface: its MTU is not touched.
    ASSERT_EQ(ns->sh("ip link add va0 mtu 1400 type veth peer name vb0").status, 0);
    unsigned va = if_nametoindex("va0");
    EXPECT_EQ(add_device(va), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_EQ(netdev_get_mtu(va), 1400);

    // No driver recognises the radio: MTU and flags go back.
    nl80211_set_sysfs_root("/nonexistent");
    EXPECT_EQ(add_device(mon), -1);
    // Either error text is accepted, as the test only requires that the attach failure is logged.
    EXPECT_TRUE(log.has("-2 Failed to attach to the 802.11 driver: No such file or directory") ||
                log.has("-2 Failed to attach to the 802.11 driver: No such device"));
    EXPECT_EQ(netdev_get_mtu(mon), 1400);
    EXPECT_EQ(netdev_get_flags(mon) & IFF_UP, 0);
    radio.reset();

    // Made and removed: down again, with its MTU.
    radio.emplace();
    mon = radio->ifindex();
    ASSERT_EQ(netdev_set_mtu(mon, 1400), 0);
    ASSERT_GT(add_device(mon), 0);
    EXPECT_NE(netdev_get_flags(mon) & IFF_UP, 0);
    // Shows that the device did raise the MTU, without which the check after the removal would
    // prove nothing.
    EXPECT_NE(netdev_get_mtu(mon), 1400);
    struct vantreld_msg m = {};
    vantreld_msg_init(&m, VANTRELD_MSG_REMOVE_DEVICE);
    m.u.id = mon;
    ASSERT_GT(vtrd_ctl_cmd_remove_device(&ctl, &m, sizeof(m)), 0);
    EXPECT_EQ(vtrd_table_find_device(ctl.table, mon), nullptr);
    EXPECT_EQ(netdev_get_flags(mon) & IFF_UP, 0);
    EXPECT_EQ(netdev_get_mtu(mon), 1400);
    radio.reset();

    // An interface that was up stays up.
    simradio::Options o;
    o.up = true;
    radio.emplace(o);
    mon = radio->ifindex();
    ASSERT_GT(add_device(mon), 0);
    // The message from the removal above is used again, with only the id set anew.
    m.u.id = mon;
    ASSERT_GT(vtrd_ctl_cmd_remove_device(&ctl, &m, sizeof(m)), 0);
    // The device puts back the state it found, and does not simply take the interface down when it
    // goes.
    EXPECT_NE(netdev_get_flags(mon) & IFF_UP, 0);
}

} // namespace
