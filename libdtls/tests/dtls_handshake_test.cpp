// Handshakes between our client and our server role on the virtual clock.
#include <gtest/gtest.h>

#include "dtls_testctl.h"
#include "libdtls/dtls_int.h"

using namespace dtlstest;

namespace {

dtls_psk make_psk(const std::string &id, const bytes &key)
{
    dtls_psk psk{};
    snprintf(psk.identity, sizeof(psk.identity), "%s", id.c_str());
    memcpy(psk.key, key.data(), key.size());
    psk.key_length = uint32_t(key.size());
    return psk;
}

struct Pair : ::testing::Test {
    void SetUp() override { dtls_init(); }
    Network net;
    VHost server{net, "10.0.0.1:6727"};
    VHost client{net, "10.0.0.2:40000"};
};

TEST_F(Pair, PskHandshakeAndEcho)
{
    bytes key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    server.serve_psk("ap", key);
    server.echo = true;
    dtls_psk psk = make_psk("ap", key);
    dtls_sock *s = client.connect(server.addr, nullptr, &psk);
    ASSERT_TRUE(s);
    EXPECT_EQ(client.send(s, "queued"), 0);
    ASSERT_TRUE(net.run_until([&] { return !client.connected.empty(); }, 5000));
    EXPECT_EQ(server.accepted.size(), 1u);
    EXPECT_TRUE(dtls_sock_connected(s));
    EXPECT_EQ(client.send(s, "hello"), 5);
    ASSERT_TRUE(net.run_until([&] { return client.received == "queuedhello"; }, 1000));
    EXPECT_STREQ(dtls_sock_suite(s), "TLS_PSK_WITH_AES_128_CCM");
}

} // namespace
