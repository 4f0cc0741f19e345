// The filter node in the daemon executable between a client (namespace a,
// port 0) and a server (namespace b, port 1) that runs no web server: curl's
// denied web request is answered by the node's redirect, its HTTPS attempt
// leaves through the client's side port, and ping still crosses.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "libipfw/ipfw_rule.h"
#include "vtrd_veth_fixture.h"

namespace
{

using namespace vethtest;

const char *const portal = "http://portal.example/login";

class FilterSysTest : public VethNodeSysTest
{
  protected:
    void SetUp() override
    {
        REQUIRE_PROGRAM("curl");
        VethNodeSysTest::SetUp();
    }

    // Frames a sends to b enter b's flow on port 0.
    void rules(const std::vector<const char *> &texts)
    {
        std::vector<struct ipfw_rule_spec> specs(texts.size());
        for (size_t i = 0; i < texts.size(); i++)
            ASSERT_EQ(ipfw_parse_rule(&specs[i], texts[i], 1), 0) << texts[i];
        ASSERT_EQ(vtrc_install_rules(client, node_id, &to_b, specs.data(), uint32_t(specs.size())),
                  0)
            << strerror(errno);
    }

    uint32_t port_output(unsigned port)
    {
        struct vtrd_node_mib mib = {};
        EXPECT_EQ(vtrc_get_node(client, node_id, &mib), 0) << strerror(errno);
        return mib.vtrNodePort[port].vtrOutputPackets;
    }

    RunResult curl(const std::string &url)
    {
        return in(ns_a, "curl -sS -o /dev/null --connect-timeout 2 -m 5 -w '%{http_code} "
                        "%{redirect_url}' " +
                            url);
    }
};

TEST_F(FilterSysTest, DeniedWebRequestIsRedirectedAndHttpsGoesToTheSidePort)
{
    build(VTRD_NODE_FILTER);
    ping_ok(2);
    ASSERT_EQ(vtrc_install_url(client, node_id, &to_b, portal), 0) << strerror(errno);
    ASSERT_STREQ(vtrc_get_url(client, node_id, &to_b), portal);
    rules({"deny in 6 from any to any 443", "deny in 6 from any to any 80"});
    uint32_t baseline = packets_in_use();

    RunResult r = curl("http://" + std::string(ip_b) + "/page?x=1");
    EXPECT_EQ(r.status, 0) << r.err;
    // The Location carries the portal with the page asked for as a parameter.
    EXPECT_EQ(r.out.rfind(std::string("302 ") + portal, 0), 0u) << r.out;
    EXPECT_NE(r.out.find("10.38.0.11"), std::string::npos) << r.out;

    uint32_t side = port_output(3);
    r = curl("https://" + std::string(ip_b) + "/");
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_GT(port_output(3), side) << "the denied SYN did not leave through port 3";

    // Other traffic is not touched.
    ping_ok(2);
    EXPECT_EQ(packets_in_use(), baseline);

    // Without the URL the denied request goes to the side port too: no answer.
    ASSERT_EQ(vtrc_install_url(client, node_id, &to_b, nullptr), 0) << strerror(errno);
    side = port_output(3);
    r = curl("http://" + std::string(ip_b) + "/");
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_GT(port_output(3), side);
}

} // namespace
