// The XDP fast path: its maps, the loading of its two programs at start-up,
// and their attachment to the devices' interfaces.
#include "vantreld/vtrd_xdp.h"

#include <linux/bpf.h>
#include <linux/if_link.h>
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "libcommon/log.h"
#include "libcommon/netdev.h"
#include "libcommon/system.h"
#include "vantreld/vtrd_bpf.h"

namespace
{

struct vtrd_xdp_map xdp_devices = {BPF_MAP_TYPE_DEVMAP, 4, 4, 256, "devices", VTRD_XDP_MAP_PIN, -1};
struct vtrd_xdp_map xdp_radio_to_udpip = {BPF_MAP_TYPE_HASH, VTRD_XDP_KEY_SIZE,
                                          sizeof(struct vtrd_xdp_flow), 0, "radio_to_udpip",
                                          VTRD_XDP_MAP_PIN, -1};
struct vtrd_xdp_map xdp_udpip_to_radio = {BPF_MAP_TYPE_HASH, VTRD_XDP_KEY_SIZE,
                                          sizeof(struct vtrd_xdp_flow), 0, "udpip_to_radio",
                                          VTRD_XDP_MAP_PIN, -1};

struct vtrd_xdp_path xdp_paths[2] = {
    {&vtrd_xdp_radio_to_udpip_alu32, &vtrd_xdp_radio_to_udpip_plain, &xdp_radio_to_udpip, -1},
    {&vtrd_xdp_udpip_to_radio_alu32, &vtrd_xdp_udpip_to_radio_plain, &xdp_udpip_to_radio, -1},
};

// The interfaces a program is attached to, by path, and whether the kernel
// runs the program natively there.  A native program's redirects reach only
// targets that run XDP natively themselves (a TUN-backed radio does not: the
// frames are dropped), so a device runs natively only while every device of
// the other path can too.
struct attached_dev {
    unsigned ifindex; // 0: free
    int path;
    bool capable; // the kernel ran the program natively on it
    bool native;  // attached natively now
};
struct attached_dev xdp_attached[256];

const char *mode_name(bool native)
{
    return native ? "native" : "generic";
}

// Attaches `path` to `ifindex` in the chosen mode (removing a program of the
// other mode first): 0, or -1 with errno.
int attach_mode(struct vtrd_xdp_path *path, unsigned ifindex, bool native)
{
    int mode = bpf_link_xdp_mode(ifindex);
    uint32_t want = native ? XDP_FLAGS_DRV_MODE : XDP_FLAGS_SKB_MODE;
    uint32_t other = native ? XDP_FLAGS_SKB_MODE : XDP_FLAGS_DRV_MODE;
    if (mode > 0 && (mode & (int)other))
        bpf_link_clear_xdp(ifindex, other);
    return bpf_link_set_xdp(ifindex, path->fd, want);
}

void log_mode(const struct vtrd_xdp_prog *prog, unsigned ifindex, bool native)
{
    char name[IF_NAMESIZE] = "";
    if_indextoname(ifindex, name);
    LOG(LOG_MOD_VANTRELD, LOG_DEBUG1, "XDP program %s runs on device %s in %s mode", prog->name,
        name, mode_name(native));
}

constexpr size_t VERIFIER_LOG_SIZE = 262144;
constexpr rlim_t MEMLOCK_MIN = 1048576;

void raise_memlock()
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_MEMLOCK, &rl) < 0)
        return;
    if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < MEMLOCK_MIN)
        rl.rlim_cur = MEMLOCK_MIN;
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < MEMLOCK_MIN)
        rl.rlim_max = MEMLOCK_MIN;
    setrlimit(RLIMIT_MEMLOCK, &rl);
}

// The veth pair through which frames too big for their tunnel reach the
// kernel's IP fragmentation; true once the device is ready.
bool setup_fragment(unsigned ifindex)
{
    char name[IF_NAMESIZE];
    int peer = netdev_get_veth_peer(ifindex);
    if (peer <= 0 || !if_indextoname(ifindex, name))
        return false;
    struct sockaddr hw = {};
    hw.sa_family = 1; // ARPHRD_ETHER
    const uint8_t own[6] = {0x02, 0, 0, 0, 0, 0x00}, other[6] = {0x02, 0, 0, 0, 0, 0x01};
    struct in_addr addr;
    inet_pton(AF_INET, "169.254.0.1", &addr);
    if (netdev_set_mtu(ifindex, 65535) < 0 || netdev_set_mtu((unsigned)peer, 65535) < 0)
        return false;
    memcpy(hw.sa_data, own, 6);
    if (netdev_set_hwaddr(ifindex, &hw) < 0)
        return false;
    memcpy(hw.sa_data, other, 6);
    if (netdev_set_hwaddr((unsigned)peer, &hw) < 0)
        return false;
    if (netdev_set_flags(ifindex, IFF_UP, IFF_UP) < 0 ||
        netdev_set_flags((unsigned)peer, IFF_UP, IFF_UP) < 0)
        return false;
    if (netdev_set_inet_addr(ifindex, addr) < 0 && errno != EEXIST)
        return false;
    if (bpf_devmap_add(xdp_devices.fd, (unsigned)peer) != 0)
        return false;
    return sysctl_get_int("net.ipv4.conf.%s.forwarding", 0, name) != 0 &&
           sysctl_get_int("net.ipv4.conf.%s.accept_local", 0, name) != 0;
}

void write_verifier_log(const char *log)
{
    if (log && log[0] && log_stream) {
        fputs(log, log_stream);
        fflush(log_stream);
    }
}

} // namespace

void vtrd_xdp_set_pinning(bool pin)
{
    for (struct vtrd_xdp_map *m : {&xdp_devices, &xdp_radio_to_udpip, &xdp_udpip_to_radio})
        if (m->fd < 0)
            m->flags = pin ? m->flags | VTRD_XDP_MAP_PIN : m->flags & ~VTRD_XDP_MAP_PIN;
}

void vtrd_xdp_init(size_t flows, unsigned fragment_ifindex)
{
    if (flows == 0)
        return;
    // The kernel's limit is 32 bits: a larger table is refused, not cut short.
    if (flows > UINT32_MAX) {
        LOG(LOG_MOD_VANTRELD, LOG_DEBUG1, "Failed to create XDP maps: %s", strerror(E2BIG));
        return;
    }
    raise_memlock();
    xdp_radio_to_udpip.max_entries = (uint32_t)flows;
    xdp_udpip_to_radio.max_entries = (uint32_t)flows;
    if (bpf_map_open(&xdp_devices) < 0 || bpf_map_open(&xdp_radio_to_udpip) < 0 ||
        bpf_map_open(&xdp_udpip_to_radio) < 0) {
        LOG(LOG_MOD_VANTRELD, LOG_DEBUG1, "Failed to create XDP maps: %s", strerror(errno));
        vtrd_xdp_cleanup();
        return;
    }
    bool fragment = fragment_ifindex != 0 && setup_fragment(fragment_ifindex);

    char *log = nullptr;
    size_t log_size = 0;
    if (log_config.level > 0 && (log = static_cast<char *>(malloc(VERIFIER_LOG_SIZE))))
        log_size = VERIFIER_LOG_SIZE;
    const struct bpf_map_ref maps[] = {
        {"xdp_device_map", xdp_devices.fd},
        {"xdp_radio_to_udpip_map", xdp_radio_to_udpip.fd},
        {"xdp_udpip_to_radio_map", xdp_udpip_to_radio.fd},
    };
    bool alu32 = true, jit = true;
    for (auto &path : xdp_paths) {
        path.fd = bpf_prog_load_maps(path.alu32, maps, 3, log, log_size);
        if (path.fd < 0) {
            LOG(LOG_MOD_VANTRELD, LOG_DEBUG4, "Failed to load 32-bit XDP program %s: %s",
                path.alu32->name, strerror(errno));
            if (log_config.level >= 4)
                write_verifier_log(log);
            alu32 = false;
            path.fd = bpf_prog_load_maps(path.plain, maps, 3, log, log_size);
        }
        if (path.fd < 0) {
            LOG(LOG_MOD_VANTRELD, LOG_DEBUG1, "Failed to load XDP program %s: %s",
                path.plain->name, strerror(errno));
            if (log_config.level >= 1)
                write_verifier_log(log);
            vtrd_xdp_cleanup();
            free(log);
            return;
        }
        struct bpf_prog_info info;
        if (bpf_prog_describe(path.fd, &info) == 0 && info.jited_prog_len == 0)
            jit = false;
    }
    LOG(LOG_MOD_VANTRELD, LOG_DEBUG1, "In-kernel XDP forwarding tables loaded with %zu entries",
        flows);
    feature_set(FEATURE_XDP);
    if (alu32) {
        LOG(LOG_MOD_VANTRELD, LOG_DEBUG1, "In-kernel XDP forwarding paths use ALU32 instructions");
        feature_set(FEATURE_ALU32);
    }
    if (jit) {
        LOG(LOG_MOD_VANTRELD, LOG_DEBUG1, "In-kernel XDP forwarding paths were JIT-compiled");
        feature_set(FEATURE_JIT);
    }
    if (fragment) {
        LOG(LOG_MOD_VANTRELD, LOG_DEBUG1, "In-kernel native IP fragmentation enabled");
        feature_set(FEATURE_FRAGMENT);
    }
    free(log);
}

void vtrd_xdp_cleanup()
{
    for (auto &path : xdp_paths) {
        if (path.fd >= 0)
            close(path.fd);
        path.fd = -1;
    }
    bpf_map_close(&xdp_udpip_to_radio);
    bpf_map_close(&xdp_radio_to_udpip);
    bpf_map_close(&xdp_devices);
    feature_clear(FEATURE_XDP);
    feature_clear(FEATURE_ALU32);
    feature_clear(FEATURE_JIT);
    feature_clear(FEATURE_FRAGMENT);
}

int vtrd_xdp_attach(const struct vtrd_xdp_prog *prog, unsigned ifindex)
{
    struct vtrd_xdp_path *path = nullptr;
    for (auto &p : xdp_paths)
        if (p.plain == prog)
            path = &p;
    if (!path || path->fd < 0 || xdp_devices.fd < 0) {
        errno = ENOENT;
        return -1;
    }
    char name[IF_NAMESIZE] = "";
    if_indextoname(ifindex, name);
    if (bpf_devmap_add(xdp_devices.fd, ifindex) < 0) {
        LOG(LOG_MOD_VANTRELD, LOG_DEBUG1, "Failed to add XDP device port %s: %s", name,
            strerror(errno));
        return -1;
    }
    int index = int(path - xdp_paths);
    struct attached_dev *slot = nullptr;
    for (auto &a : xdp_attached)
        if (a.ifindex == ifindex || (!slot && a.ifindex == 0))
            slot = &a;
    // Native where the kernel runs it and every device of the other path
    // does too; generic otherwise.
    bool capable = slot && bpf_link_set_xdp(ifindex, path->fd, XDP_FLAGS_DRV_MODE) == 0;
    bool native = capable;
    for (auto &a : xdp_attached)
        if (a.ifindex && a.ifindex != ifindex && a.path != index && !a.capable)
            native = false;
    if (capable && !native)
        bpf_link_clear_xdp(ifindex, XDP_FLAGS_DRV_MODE);
    if (!native && bpf_link_set_xdp(ifindex, path->fd, XDP_FLAGS_SKB_MODE) < 0) {
        LOG(LOG_MOD_VANTRELD, LOG_DEBUG1, "Failed to attach XDP program %s to device %s: %s",
            prog->name, name, strerror(errno));
        return -1;
    }
    log_mode(prog, ifindex, native);
    if (slot)
        *slot = {ifindex, index, capable, native};
    // A device that cannot run natively makes the other path's native
    // devices drop what they redirect to it: they go generic.
    if (!capable) {
        for (auto &a : xdp_attached) {
            if (!a.ifindex || a.path == index || !a.native)
                continue;
            if (attach_mode(&xdp_paths[a.path], a.ifindex, false) == 0) {
                a.native = false;
                log_mode(xdp_paths[a.path].plain, a.ifindex, false);
            }
        }
    }
    return path->map->fd;
}

void vtrd_xdp_detach(unsigned ifindex)
{
    for (auto &a : xdp_attached)
        if (a.ifindex == ifindex)
            a = {};
    if (xdp_devices.fd >= 0) {
        int slot = bpf_devmap_find(xdp_devices.fd, ifindex);
        if (slot >= 0)
            bpf_map_delete_slot(xdp_devices.fd, (uint32_t)slot);
    }
    // Clearing in another mode than the one attached answers 0 and leaves
    // the program in place: clear each mode found, then confirm.
    int mode = bpf_link_xdp_mode(ifindex);
    for (uint32_t m : {XDP_FLAGS_SKB_MODE, XDP_FLAGS_DRV_MODE, XDP_FLAGS_HW_MODE})
        if (mode > 0 && (mode & (int)m))
            bpf_link_clear_xdp(ifindex, m);
    if (mode > 0 && bpf_link_xdp_mode(ifindex) != 0) {
        char name[IF_NAMESIZE] = "";
        if_indextoname(ifindex, name);
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to detach XDP program from device %s", name);
    }
}

int vtrd_xdp_device_port(unsigned ifindex)
{
    if (xdp_devices.fd < 0) {
        errno = ENOENT;
        return -1;
    }
    return bpf_devmap_find(xdp_devices.fd, ifindex);
}
