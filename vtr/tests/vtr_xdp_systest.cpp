// The XDP map commands on maps the test pins in a BPF file system of its
// own, in a mount namespace of its own: entries shown and dumped (the
// all-zero key included), and maps whose key or value sizes do not fit the
// tool's refused.
#include <arpa/inet.h>
#include <linux/bpf.h>
#include <sys/syscall.h>

#include <gtest/gtest.h>

#include <string>

#include "vantreld/vtrd_xdp.h"
#include "vtr_daemon.h"

using namespace vtr_test;

namespace
{

int sys_bpf(int cmd, union bpf_attr *attr)
{
    return (int)syscall(__NR_bpf, cmd, attr, sizeof(*attr));
}

// A map pinned at `path`; -1 when the kernel refuses.
int pinned_map(const std::string &path, uint32_t type, uint32_t key, uint32_t value)
{
    union bpf_attr attr = {};
    attr.map_type = type;
    attr.key_size = key;
    attr.value_size = value;
    attr.max_entries = 16;
    int fd = sys_bpf(BPF_MAP_CREATE, &attr);
    if (fd < 0)
        return -1;
    attr = {};
    attr.pathname = (uint64_t)(uintptr_t)path.c_str();
    attr.bpf_fd = (uint32_t)fd;
    if (sys_bpf(BPF_OBJ_PIN, &attr) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int update(int fd, const void *key, const void *value)
{
    union bpf_attr attr = {};
    attr.map_fd = (uint32_t)fd;
    attr.key = (uint64_t)(uintptr_t)key;
    attr.value = (uint64_t)(uintptr_t)value;
    return sys_bpf(BPF_MAP_UPDATE_ELEM, &attr);
}

struct vtrd_xdp_flow entry(uint8_t seed)
{
    struct vtrd_xdp_flow f = {};
    const uint8_t mac[6] = {0x02, 0, 0, 0, 0, seed};
    memcpy(f.mac, mac, 6);
    f.type = htons(0x0800);
    f.sport = htons(4000);
    f.dport = htons(5000 + seed);
    f.mtu = 1400;
    f.device = 3;
    f.options = VTRD_XDP_FRAGMENT;
    inet_pton(AF_INET, "10.1.0.1", f.saddr);
    inet_pton(AF_INET, "10.1.0.2", f.daddr);
    f.packets = seed;
    f.input = 100u * seed;
    f.output = 110u * seed;
    return f;
}

std::string shown(const std::string &key, uint8_t seed)
{
    return "  [key]: " + key + "\n     mac: 02:00:00:00:00:0" + std::to_string(seed) +
           "\n   shost: 00:00:00:00:00:00\n   dhost: 00:00:00:00:00:00\n    type: 0800\n"
           "     mtu: 1400\n   sport: 4000\n   dport: " +
           std::to_string(5000 + seed) +
           "\n   saddr: 10.1.0.1\n   daddr: 10.1.0.2\n  device: 3 ()\n options: fragment\n"
           " packets: " +
           std::to_string(seed) + "\n   input: " + std::to_string(100 * seed) +
           "\n  output: " + std::to_string(110 * seed) + "\n";
}

// A BPF file system of the test's own in place of the host's, in a private
// mount namespace: the tool looks up interface names in the daemon's pinned
// device map there, and must find the test's (none).
const std::string fs = "/sys/fs/bpf";

using Xdp = DaemonTest;

TEST_F(Xdp, PinnedMapsShownAndDumped)
{
    WITH_NETNS(ns);
    REQUIRE_ENV(testsupport::private_bpffs(false), "cannot mount a BPF file system");
    REQUIRE_ENV(start(), "no daemon executable at " VANTRELD_EXE);

    const std::string flows = fs + "/flows", macs = fs + "/macs", wide = fs + "/wide",
                      array = fs + "/array", empty = fs + "/empty";
    int f = pinned_map(flows, BPF_MAP_TYPE_HASH, 12, sizeof(struct vtrd_xdp_flow));
    REQUIRE_ENV(f >= 0, "cannot create BPF maps");
    // The all-zero key is an entry like any other.
    const uint8_t zero[12] = {};
    const uint8_t k1[12] = {0x02, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x02, 0x01, 0x02, 0x03, 0x04, 0x05};
    struct vtrd_xdp_flow e0 = entry(0), e1 = entry(1);
    ASSERT_EQ(update(f, zero, &e0), 0);
    ASSERT_EQ(update(f, k1, &e1), 0);
    int m = pinned_map(macs, BPF_MAP_TYPE_HASH, 6, sizeof(struct vtrd_xdp_flow));
    ASSERT_GE(m, 0);
    ASSERT_EQ(update(m, k1, &e1), 0);
    int w = pinned_map(wide, BPF_MAP_TYPE_HASH, 12, sizeof(struct vtrd_xdp_flow) + 4);
    int a = pinned_map(array, BPF_MAP_TYPE_ARRAY, 4, sizeof(struct vtrd_xdp_flow));
    int e = pinned_map(empty, BPF_MAP_TYPE_HASH, 12, sizeof(struct vtrd_xdp_flow));
    ASSERT_TRUE(w >= 0 && a >= 0 && e >= 0);

    const std::string key0 = "00:00:00:00:00:00:00:00:00:00:00:00";
    const std::string key1 = "02:0a:0b:0c:0d:0e:02:01:02:03:04:05";
    const std::string id1 = "020a0b0c0d0e-020102030405";
    Result r = vtr({"dump", "xdp", flows});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.size(), shown(key0, 0).size() + shown(key1, 1).size()) << r.out;
    EXPECT_NE(r.out.find(shown(key0, 0)), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(shown(key1, 1)), std::string::npos) << r.out;
    EXPECT_EQ(vtr({"show", "xdp", flows, "entry", id1}).out, shown(key1, 1));
    EXPECT_EQ(vtr({"dump", "xdp", empty}).out, "");
    // A map of 6-byte keys is read but not printed.
    r = vtr({"show", "xdp", macs, "entry", "02:0a:0b:0c:0d:0e"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");

    struct Refusal {
        std::vector<std::string> args;
        std::string err;
    } refusals[] = {
        // A key of the other size, a value that is no flow entry, no hash.
        {{"show", "xdp", flows, "entry", "02:0a:0b:0c:0d:0e"}, "Invalid argument\n"},
        {{"show", "xdp", macs, "entry", id1}, "Invalid argument\n"},
        {{"show", "xdp", wide, "entry", id1}, "Invalid argument\n"},
        {{"dump", "xdp", wide}, "Invalid argument\n"},
        {{"dump", "xdp", array}, "Invalid argument\n"},
        {{"show", "xdp", flows, "entry", "020a0b0c0d0e-02010203040f"}, "No such file or directory\n"},
        {{"dump", "xdp", fs + "/missing"}, "No such file or directory\n"},
    };
    for (const auto &c : refusals) {
        r = vtr(c.args);
        EXPECT_EQ(r.status, 1) << c.args[2];
        EXPECT_EQ(r.err, c.err) << c.args[2];
        EXPECT_EQ(r.out, "") << c.args[2];
    }
    for (int fd : {f, m, w, a, e})
        close(fd);
}

} // namespace
