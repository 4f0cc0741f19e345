// The WAN port in the daemon's own process, attached to a real vantreld in a
// namespace of the test's: re-binding the port after its address changed
// removes the flows tunnelled over it (and only those); unchanged addresses
// keep them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>

#include <cstring>

#include "covrad/covrad_ctl.h"
#include "covrad/covrad_flow.h"
#include "covrad/covrad_service.h"
#include "covrad/covrad_table.h"
#include "covrad_harness.h"
#include "libdtls/dtls.h"
#include "testsupport/testsupport.h"

using covradtest::Harness;

namespace
{

struct covrad_flow *add_flow(struct covrad_ctl *ctl, uint8_t client, uint32_t tunnel_if)
{
    const uint8_t bssid[6] = {0x02, 0xbb, 0, 0, 0, 1};
    const uint8_t c[6] = {0x02, 0xcc, 0, 0, 0, client};
    const uint8_t radio[6] = {0x02, 0xaa, 0, 0, 0, 1};
    const uint8_t service[16] = {1};
    struct covrad_flow *flow = covrad_flow_create(ctl, bssid, c, radio, service, 2);
    if (!flow)
        return nullptr;
    flow->mib.covraTunnelIfIndex = tunnel_if;
    memcpy(flow->mib.covraVtrFlowId.first, bssid, 6);
    memcpy(flow->mib.covraVtrFlowId.second, c, 6);
    covrad_table_insert_flow(ctl->table, flow);
    return flow;
}

size_t flow_count(struct covrad_ctl *ctl, uint8_t client)
{
    size_t n = 0;
    for (struct covrad_flow *f = covrad_table_first_flow(ctl->table); f;
         f = covrad_table_next_flow(ctl->table, f))
        n += f->mib.covraClientMAC[5] == client;
    return n;
}

TEST(CovradPort, ReBindingRemovesTheFlowsTunnelledOverIt)
{
    WITH_NETNS(ns);
    // IPv4 only: no link-local IPv6 address turns up later by itself.
    auto r = testsupport::sh("ip link add cvp0 type veth peer name cvp1 && "
                             "ip link set cvp0 addrgenmode none && "
                             "ip addr add 192.0.2.1/24 dev cvp0 && ip link set cvp0 up && "
                             "ip link set cvp1 up");
    ASSERT_EQ(r.status, 0) << r.err;
    uint32_t ifindex = if_nametoindex("cvp0");
    uint32_t other = if_nametoindex("cvp1");
    Harness h(true, true);
    ASSERT_TRUE(h.ok()) << h.error;
    struct covrad_ctl *ctl = h.ctl;
    // The port sets the engine's MTU.
    ctl->dtls =
        dtls_create(&covrad_ctl_dtls_ops, ctl, 0, 1500, &dtls_config_default, ctl->packet_pool);
    ASSERT_TRUE(ctl->dtls);
    ASSERT_EQ(covrad_ctl_open_port(ctl, ifindex), 0);
    ASSERT_EQ(ctl->sock4.sin_family, AF_INET);

    ASSERT_TRUE(add_flow(ctl, 1, ifindex));
    ASSERT_TRUE(add_flow(ctl, 2, other)); // tunnelled elsewhere
    ASSERT_TRUE(add_flow(ctl, 3, 0));     // not tunnelled

    covrad_ctl_modify_port(ctl); // the same addresses
    EXPECT_EQ(flow_count(ctl, 1), 1u);

    ASSERT_EQ(testsupport::sh("ip addr del 192.0.2.1/24 dev cvp0 && "
                              "ip addr add 203.0.113.7/24 dev cvp0")
                  .status,
              0);
    covrad_ctl_modify_port(ctl);
    char text[INET_ADDRSTRLEN];
    EXPECT_STREQ(inet_ntop(AF_INET, &ctl->sock4.sin_addr, text, sizeof(text)), "203.0.113.7");
    EXPECT_EQ(flow_count(ctl, 1), 0u);
    EXPECT_EQ(flow_count(ctl, 2), 1u);
    EXPECT_EQ(flow_count(ctl, 3), 1u);

    ASSERT_TRUE(add_flow(ctl, 4, ifindex));
    covrad_ctl_close_port(ctl);
    EXPECT_EQ(flow_count(ctl, 4), 0u) << "closing the port removes them too";
    EXPECT_EQ(flow_count(ctl, 2), 1u);
    while (struct covrad_flow *f = covrad_table_first_flow(ctl->table))
        covrad_ctl_remove_flow(ctl, f);
}

} // namespace
