/*
 * Checks the node that passes packets unchanged from one of its two ports to the other. The
 * fixture sets up two devices, a null node between them and a flow by way of commands, then
 * replaces the devices' transmit so that whatever comes out is recorded. Packets are put in with
 * vtrd_flow_input and read back from that record, while the MTU test calls the node's operation
 * directly.
 */
#include "vantreld/vtrd_null.h"

#include "libcommon/packet.h"
#include "vtrd_cmd_testtypes.h"

using namespace cmdtest;

namespace
{

const uint8_t client1[6] = {0x02, 0, 0, 0, 0, 1};

// What the devices on the null node's ports sent.
struct sent {
    uint32_t dev;
    std::string data;
};
// One record shared by all tests in the process, which is why SetUp empties it.
std::vector<sent> &transmitted()
{
    static std::vector<sent> s;
    return s;
}

// Copies the bytes, since input() frees the packet as soon as the call returns.
int record_transmit(struct vtrd_dev *dev, struct packet *packet, struct vtrd_flow *, void *)
{
    transmitted().push_back(
        {dev->mib.vtrDevId, std::string(reinterpret_cast<char *>(packet->data), packet->length)});
    return 0;
}

class NullNode : public CmdTest
{
  protected:
    struct mempool *pool = nullptr;
    struct vtrd_flow *flow = nullptr;

    void SetUp() override
    {
        CmdTest::SetUp();
        transmitted().clear();
        pool = packet_pool_create(nullptr);
        ASSERT_NE(pool, nullptr);
        ASSERT_EQ(add_device(10), 160);
        ASSERT_EQ(add_device(11), 160);
        for (uint32_t id : {10u, 11u}) {
            struct vtrd_dev *dev = vtrd_table_find_device(ctl->table, id);
            dev->ops.transmit = record_transmit;
            // Must be set before the flow is added, because that is when the port MTUs are taken
            // from the devices. The smaller one wins on both sides: 1600 against 9000 gives 1600.
            dev->mib.vtrDevPort.vtrPortMTU = uint16_t(id == 10 ? 1600 : 9000);
        }
        int node = add_node(VTRD_NODE_NULL, 0, 10, 11);
        ASSERT_GT(node, 0);
        struct vtrd_flow_id id;
        ASSERT_EQ(add_flow(uint32_t(node), client1, &id), 416);
        flow = vtrd_table_find_flow(ctl->table, &id);
        ASSERT_NE(flow, nullptr);
    }

    void TearDown() override
    {
        // The pool goes last, so it still exists while the base class takes down nodes and flows.
        CmdTest::TearDown();
        mempool_put(pool);
    }

    void input(unsigned port, const std::string &data)
    {
        struct packet *p = packet_alloc(pool, data.size());
        ASSERT_NE(p, nullptr);
        memcpy(p->data, data.data(), data.size());
        EXPECT_EQ(vtrd_flow_input(flow, port, p), 0);
        packet_free(p);
    }
};

TEST_F(NullNode, RecordAndPorts)
{
    const struct vtrd_node_mib &mib = flow->node->mib;
    EXPECT_EQ(mib.vtrNodeType, VTRD_NODE_NULL);
    EXPECT_EQ(vtrd_port_encap(mib.vtrNodePort[0].vtrPortFlags), VTRD_ENCAP_ETHER);
    EXPECT_EQ(vtrd_port_encap(mib.vtrNodePort[1].vtrPortFlags), VTRD_ENCAP_ETHER);
    EXPECT_EQ(vtrd_port_encap(mib.vtrNodePort[2].vtrPortFlags), VTRD_ENCAP_NONE);
    EXPECT_EQ(flow->node->ops.ctl_ops, nullptr);
    EXPECT_EQ(flow->node->ops.attach, nullptr);
}

TEST_F(NullNode, PassesBetweenItsPorts)
{
    input(0, "from port 0");
    input(1, "from port 1");
    ASSERT_EQ(transmitted().size(), 2u);
    // Device 10 is on port 0 and device 11 on port 1, so a packet entering at port 0 must leave
    // through 11, and the other way round.
    EXPECT_EQ(transmitted()[0].dev, 11u);
    EXPECT_EQ(transmitted()[0].data, "from port 0");
    EXPECT_EQ(transmitted()[1].dev, 10u);
    EXPECT_EQ(transmitted()[1].data, "from port 1");
    EXPECT_EQ(flow->mib.vtrFlowPort[0].vtrInputPackets, 1u);
    EXPECT_EQ(flow->mib.vtrFlowPort[1].vtrOutputPackets, 1u);
}

TEST_F(NullNode, OutputMtuCrossesToTheOtherPort)
{
    // Add-Flow took each port's MTU from its device and passed it across.
    EXPECT_EQ(flow->mib.vtrFlowPort[0].vtrPortMTU, 1600);
    EXPECT_EQ(flow->mib.vtrFlowPort[1].vtrPortMTU, 1600);
    // A limit on output through port 1 also limits what may come in at port 0, so the value is
    // stored on the opposite port.
    flow->node->ops.output_mtu(flow, 1, 1500);
    EXPECT_EQ(flow->mib.vtrFlowPort[0].vtrPortMTU, 1500);
    flow->node->ops.output_mtu(flow, 1, 1550); // only ever lower
    EXPECT_EQ(flow->mib.vtrFlowPort[0].vtrPortMTU, 1500);
    flow->node->ops.output_mtu(flow, 0, 1400);
    EXPECT_EQ(flow->mib.vtrFlowPort[1].vtrPortMTU, 1400);
}

TEST_F(NullNode, NoDeviceDrops)
{
    // Created directly and given no devices, so neither port leads anywhere. The single reference
    // belongs to this test.
    struct vtrd_node *bare = vtrd_null_create(ctl);
    ASSERT_NE(bare, nullptr);
    EXPECT_GT(bare->mib.vtrNodeId, flow->node->mib.vtrNodeId);
    EXPECT_EQ(bare->_refcount, 1);
    uint8_t bssid[6] = {0, 0, 0, 0, 0, 7};
    struct vtrd_flow_id id;
    vantreld_flow_id_make(&id, bssid, client1);
    struct vtrd_flow *f = bare->ops.new_flow(bare, bssid, client1, &id);
    ASSERT_NE(f, nullptr);
    // A flow fresh from new_flow has no references yet, so it is handed straight to release_flow
    // below, and before its node is released.
    EXPECT_EQ(f->_refcount, 0);
    struct packet *p = packet_alloc(pool, 4);
    // A dropped packet stays with the caller, who still has to free it.
    EXPECT_EQ(vtrd_flow_input(f, 0, p), -1);
    packet_free(p);
    EXPECT_TRUE(transmitted().empty());
    bare->ops.release_flow(f);
    vtrd_node_release(bare);
}

} // namespace
