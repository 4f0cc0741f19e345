// The BPF loader against the kernel: pins, relocations, device-map slots and
// XDP attachment in every mode.  Runs in mount and network namespaces of its
// own with a private bpffs.
#include <fcntl.h>
#include <linux/bpf.h>
#include <linux/if_link.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "libcommon/system.h"
#include "testsupport/testsupport.h"
#include "vantreld/vtrd_bpf.h"
#include "vantreld/vtrd_xdp.h"

namespace
{

bool in_private_namespaces()
{
    return testsupport::private_bpffs(
        true, "ip link add bpf0 type veth peer name bpf1 && ip link set bpf0 up && "
              "ip link set bpf1 up && ip link add bpf2 type veth peer name bpf3");
}

class Bpf : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        REQUIRE_ROOT();
        REQUIRE_ENV(in_private_namespaces(), "cannot make private mount/network namespaces");
    }
};

// A program that passes every frame, with one reference to a map by name.
const struct bpf_insn pass_insns[] = {
    {BPF_LD | BPF_IMM | BPF_DW, 1, BPF_PSEUDO_MAP_FD, 0, 0}, // r1 = map (table index 0)
    {0, 0, 0, 0, 0},
    {BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, XDP_PASS},
    {BPF_JMP | BPF_EXIT, 0, 0, 0, 0},
};
const struct vtrd_xdp_reloc pass_relocs[] = {{0, 0, 0}};
const char *const pass_maps[] = {"xdp_device_map"};
const struct vtrd_xdp_prog pass_prog = {"pass",     "Proprietary", pass_insns, 4, pass_relocs, 1,
                                        pass_maps, 1};

TEST_F(Bpf, RelocationsResolveByNameOrFailBeforeLoading)
{
    struct vtrd_xdp_map devices = {BPF_MAP_TYPE_DEVMAP, 4, 4, 8, "devices", 0, -1};
    ASSERT_GE(bpf_map_open(&devices), 0);
    const struct bpf_map_ref other[] = {{"xdp_radio_to_udpip_map", devices.fd}};
    char log[4096] = "stale";
    errno = 0;
    EXPECT_EQ(bpf_prog_load_maps(&pass_prog, other, 1, log, sizeof(log)), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(log[0], '\0');
    const struct bpf_map_ref maps[] = {{"xdp_udpip_to_radio_map", -1},
                                       {"xdp_device_map", devices.fd}};
    int prog = bpf_prog_load_maps(&pass_prog, maps, 2, log, sizeof(log));
    ASSERT_GE(prog, 0) << log;
    struct bpf_prog_info info;
    ASSERT_EQ(bpf_prog_describe(prog, &info), 0);
    EXPECT_EQ(info.type, BPF_PROG_TYPE_XDP);
    EXPECT_EQ(info.nr_map_ids, 1u);
    close(prog);
    bpf_map_close(&devices);
}

TEST_F(Bpf, PinsReplaceStaleOnesAndGoWithTheMap)
{
    struct vtrd_xdp_map m = {BPF_MAP_TYPE_HASH, 4, 8, 4, "pintest", VTRD_XDP_MAP_PIN, -1};
    char path[64];
    bpf_map_pin_path(&m, path, sizeof(path));
    EXPECT_STREQ(path, "/sys/fs/bpf/vantreld/pintest");
    // A pin left by a crashed run, and another program's pin beside our directory.
    int stale = bpf_sys_map_create(BPF_MAP_TYPE_ARRAY, 4, 4, 1);
    int foreign = bpf_sys_map_create(BPF_MAP_TYPE_ARRAY, 4, 4, 1);
    mkdir(VTRD_XDP_PIN_DIR, 0700);
    ASSERT_EQ(bpf_sys_obj_pin(stale, path), 0);
    ASSERT_EQ(bpf_sys_obj_pin(foreign, "/sys/fs/bpf/pintest"), 0);
    ASSERT_GE(bpf_map_open(&m), 0);
    EXPECT_EQ(bpf_map_open(&m), m.fd); // open already
    struct bpf_map_info info;
    int fd = bpf_obj_open(path, &info);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(info.type, BPF_MAP_TYPE_HASH);
    EXPECT_EQ(info.value_size, 8u);
    close(fd);
    bpf_map_close(&m);
    EXPECT_EQ(m.fd, -1);
    bpf_map_close(&m); // nothing left to do
    struct stat st;
    EXPECT_NE(stat(path, &st), 0);
    EXPECT_EQ(stat("/sys/fs/bpf/pintest", &st), 0);
    unlink("/sys/fs/bpf/pintest");
    close(stale);
    close(foreign);
}

TEST_F(Bpf, EntriesAreUpdatedReadAndRemoved)
{
    struct vtrd_xdp_map m = {BPF_MAP_TYPE_HASH, 4, 8, 4, "", 0, -1};
    ASSERT_GE(bpf_map_open(&m), 0);
    uint32_t key = 7;
    uint64_t value = 0x1122334455667788, out = 0;
    ASSERT_EQ(bpf_map_update(m.fd, &key, &value), 0);
    EXPECT_EQ(bpf_map_remove(m.fd, &key, &out), 0);
    EXPECT_EQ(out, value);
    // A missing key: the read fails and nothing is deleted.
    uint32_t other = 8;
    ASSERT_EQ(bpf_map_update(m.fd, &key, &value), 0);
    errno = 0;
    EXPECT_EQ(bpf_map_remove(m.fd, &other, &out), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(bpf_map_lookup(m.fd, &key, &out), 0);
    EXPECT_EQ(bpf_map_remove(m.fd, &key, nullptr), 0);
    EXPECT_EQ(bpf_map_lookup(m.fd, &key, &out), -1);
    bpf_map_close(&m);
}

TEST_F(Bpf, DeviceMapSlots)
{
    struct vtrd_xdp_map m = {BPF_MAP_TYPE_DEVMAP, 4, 4, 4, "", 0, -1};
    ASSERT_GE(bpf_map_open(&m), 0);
    unsigned a = if_nametoindex("bpf0"), b = if_nametoindex("bpf1"), c = if_nametoindex("bpf2"),
             d = if_nametoindex("bpf3"), lo = if_nametoindex("lo");
    EXPECT_EQ(bpf_devmap_add(m.fd, a), 0);
    EXPECT_EQ(bpf_devmap_add(m.fd, b), 1);
    EXPECT_EQ(bpf_devmap_add(m.fd, c), 2);
    EXPECT_EQ(bpf_devmap_add(m.fd, b), 1); // already there: unchanged
    // An emptied slot neither ends the search nor stays empty.
    ASSERT_EQ(bpf_map_delete_slot(m.fd, 1), 0);
    EXPECT_EQ(bpf_devmap_find(m.fd, c), 2);
    errno = 0;
    EXPECT_EQ(bpf_devmap_find(m.fd, b), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(bpf_devmap_add(m.fd, d), 1);
    EXPECT_EQ(bpf_devmap_add(m.fd, lo), 3);
    errno = 0;
    EXPECT_EQ(bpf_devmap_add(m.fd, b), -1);
    EXPECT_EQ(errno, ENOMEM);
    bpf_map_close(&m);
    // Not a device map.
    struct vtrd_xdp_map h = {BPF_MAP_TYPE_HASH, 4, 8, 4, "", 0, -1};
    ASSERT_GE(bpf_map_open(&h), 0);
    errno = 0;
    EXPECT_EQ(bpf_devmap_find(h.fd, a), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_EQ(bpf_devmap_add(h.fd, a), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    bpf_map_close(&h);
}

TEST_F(Bpf, AttachAndDetachInEachMode)
{
    struct vtrd_xdp_map devices = {BPF_MAP_TYPE_DEVMAP, 4, 4, 8, "", 0, -1};
    ASSERT_GE(bpf_map_open(&devices), 0);
    const struct bpf_map_ref maps[] = {{"xdp_device_map", devices.fd}};
    int prog = bpf_prog_load_maps(&pass_prog, maps, 1, nullptr, 0);
    ASSERT_GE(prog, 0);
    unsigned veth = if_nametoindex("bpf0");
    struct {
        uint32_t flags;
        int mode;
    } cases[] = {
        {XDP_FLAGS_SKB_MODE, XDP_FLAGS_SKB_MODE},
        {XDP_FLAGS_DRV_MODE, XDP_FLAGS_DRV_MODE}, // veth runs XDP natively
        {0, XDP_FLAGS_DRV_MODE},                  // the kernel's default
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.flags);
        ASSERT_EQ(bpf_link_set_xdp(veth, prog, c.flags), 0) << strerror(errno);
        EXPECT_EQ(bpf_link_xdp_mode(veth), c.mode);
        // Clearing in the other mode answers 0 yet leaves the program.
        uint32_t other = c.mode == XDP_FLAGS_SKB_MODE ? XDP_FLAGS_DRV_MODE : XDP_FLAGS_SKB_MODE;
        EXPECT_EQ(bpf_link_clear_xdp(veth, other), 0);
        EXPECT_EQ(bpf_link_xdp_mode(veth), c.mode);
        EXPECT_EQ(bpf_link_clear_xdp(veth, (uint32_t)c.mode), 0);
        EXPECT_EQ(bpf_link_xdp_mode(veth), 0);
    }
    // The kernel's refusal comes back as its error number.
    errno = 0;
    EXPECT_EQ(bpf_link_set_xdp(veth, prog, XDP_FLAGS_HW_MODE), -1);
    EXPECT_NE(errno, 0);
    EXPECT_EQ(bpf_link_set_xdp(1000000, prog, XDP_FLAGS_SKB_MODE), -1);
    EXPECT_EQ(errno, ENODEV);
    close(prog);
    bpf_map_close(&devices);
}

// The fast path runs natively only where what it redirects to can take
// native redirects: a TAP queues them for its reader, a TUN-backed radio has
// no way to take them, and a veth hands them to its far end, which drops them
// unless it runs XDP itself.  A device of the other path that cannot take
// them turns the native ones generic, and later ones start so.
TEST_F(Bpf, FastPathRunsNativelyOnlyWhereItsRedirectsArrive)
{
    auto open_tun = [](const char *name, short flags) {
        int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        struct ifreq ifr = {};
        ifr.ifr_flags = short(flags | IFF_NO_PI);
        strcpy(ifr.ifr_name, name);
        EXPECT_EQ(ioctl(fd, TUNSETIFF, &ifr), 0);
        EXPECT_EQ(ioctl(fd, TUNSETLINK, 803UL), 0);
        EXPECT_EQ(testsupport::sh(std::string("ip link set ") + name + " up").status, 0);
        return fd;
    };
    int tun = open_tun("radio0", IFF_TUN), tap = open_tun("radio1", IFF_TAP);
    ASSERT_GE(tun, 0);
    ASSERT_GE(tap, 0);
    vtrd_xdp_init(16, 0);
    ASSERT_TRUE(feature_isset(FEATURE_XDP));
    unsigned wan = if_nametoindex("bpf0"), wan2 = if_nametoindex("bpf1"),
             veth_radio = if_nametoindex("bpf2"), radio = if_nametoindex("radio0"),
             tap_radio = if_nametoindex("radio1");
    ASSERT_GE(vtrd_xdp_attach(&vtrd_xdp_udpip_to_radio_plain, wan), 0);
    EXPECT_EQ(bpf_link_xdp_mode(wan), XDP_FLAGS_DRV_MODE);
    // The TAP takes what the WAN side redirects natively; the WAN side is a
    // veth, so what the TAP redirects goes generic.
    ASSERT_GE(vtrd_xdp_attach(&vtrd_xdp_radio_to_udpip_plain, tap_radio), 0);
    EXPECT_EQ(bpf_link_xdp_mode(tap_radio), XDP_FLAGS_SKB_MODE);
    EXPECT_EQ(bpf_link_xdp_mode(wan), XDP_FLAGS_DRV_MODE);
    ASSERT_GE(vtrd_xdp_attach(&vtrd_xdp_radio_to_udpip_plain, veth_radio), 0);
    EXPECT_EQ(bpf_link_xdp_mode(veth_radio), XDP_FLAGS_SKB_MODE);
    EXPECT_EQ(bpf_link_xdp_mode(wan), XDP_FLAGS_SKB_MODE);
    ASSERT_GE(vtrd_xdp_attach(&vtrd_xdp_radio_to_udpip_plain, radio), 0);
    EXPECT_EQ(bpf_link_xdp_mode(radio), XDP_FLAGS_SKB_MODE);
    ASSERT_GE(vtrd_xdp_attach(&vtrd_xdp_udpip_to_radio_plain, wan2), 0);
    EXPECT_EQ(bpf_link_xdp_mode(wan2), XDP_FLAGS_SKB_MODE);
    for (unsigned i : {wan, wan2, veth_radio, radio, tap_radio}) {
        vtrd_xdp_detach(i);
        EXPECT_EQ(bpf_link_xdp_mode(i), 0);
    }
    vtrd_xdp_cleanup();
    close(tap);
    close(tun);
}

} // namespace
