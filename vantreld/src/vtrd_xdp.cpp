// The XDP fast path: its maps, the loading of its two programs at start-up,
// and their attachment to the devices' interfaces.
#include "vantreld/vtrd_xdp.h"

#include <linux/bpf.h>
#include <linux/ethtool.h>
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
// the other path can take them.
struct attached_dev {
    unsigned ifindex; // 0: free
    int path;
    bool capable; // the kernel ran the program natively on it
    bool native;  // attached natively now
    bool target;  // native redirects into it arrive
};
struct attached_dev xdp_attached[256];

// Whether native redirects into a device that runs XDP natively arrive.  A
// veth hands them to its peer, which drops them unless it runs XDP or GRO
// itself: a state of the far end (often in another namespace) that can change
// at any time, so a veth never counts.
bool takes_native_redirects(unsigned ifindex, bool capable)
{
    struct ethtool_drvinfo info = {};
    return capable && ethtool_get_drvinfo(ifindex, &info) == 0 &&
           strncmp(info.driver, "veth", sizeof(info.driver)) != 0;
}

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
    return bpf_link_set_xdp(ifindex, path->fd, want | XDP_FLAGS_UPDATE_IF_NOEXIST);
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

// The maps of this run and those an earlier run left pinned in our
// directory (a run killed before its clean-up): a program that uses one of
// them is provably ours, and only ours are ever replaced or removed.
uint32_t own_map_ids[3], stale_map_ids[3];

void remember_maps(uint32_t (&ids)[3], bool pinned)
{
    struct vtrd_xdp_map *maps[3] = {&xdp_devices, &xdp_radio_to_udpip, &xdp_udpip_to_radio};
    for (int i = 0; i < 3; i++) {
        struct bpf_map_info info;
        ids[i] = 0;
        if (!pinned) {
            if (maps[i]->fd >= 0 && bpf_map_describe(maps[i]->fd, &info) == 0)
                ids[i] = info.id;
            continue;
        }
        if (!(maps[i]->flags & VTRD_XDP_MAP_PIN))
            continue;
        char path[sizeof(VTRD_XDP_PIN_DIR) + sizeof(maps[i]->name) + 2];
        bpf_map_pin_path(maps[i], path, sizeof(path));
        int fd = bpf_obj_open(path, &info);
        if (fd >= 0) {
            ids[i] = info.id;
            close(fd);
        }
    }
}

bool known_map(uint32_t id)
{
    for (uint32_t k : own_map_ids)
        if (k != 0 && k == id)
            return true;
    for (uint32_t k : stale_map_ids)
        if (k != 0 && k == id)
            return true;
    return false;
}

// A descriptor of program `id` when it is ours, else -1.
int own_program(uint32_t id)
{
    int fd = bpf_sys_prog_get_fd(id);
    if (fd < 0)
        return -1;
    uint32_t maps[16];
    int n = bpf_prog_map_ids(fd, maps, 16);
    for (int i = 0; i < n && i < 16; i++)
        if (known_map(maps[i]))
            return fd;
    close(fd);
    return -1;
}

constexpr uint32_t xdp_modes[3] = {XDP_FLAGS_SKB_MODE, XDP_FLAGS_DRV_MODE, XDP_FLAGS_HW_MODE};

// Removes our programs from the interface, in whatever mode they run, each
// only while it is still the one attached.  The id of a program of another
// owner that stays, or 0.
uint32_t clear_own_programs(unsigned ifindex)
{
    uint32_t ids[3], foreign = 0;
    if (bpf_link_xdp_ids(ifindex, ids) < 0)
        return 0;
    for (int m = 0; m < 3; m++) {
        if (ids[m] == 0)
            continue;
        int fd = own_program(ids[m]);
        if (fd < 0) {
            foreign = ids[m];
            continue;
        }
        if (bpf_link_replace_xdp(ifindex, -1, fd, xdp_modes[m]) < 0 && errno == EEXIST)
            foreign = ids[m]; // replaced meanwhile by someone else's
        close(fd);
    }
    return foreign;
}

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
    // Before our pins replace them: programs of a run that died stay
    // attached, and these maps tell them from programs of others.
    remember_maps(stale_map_ids, true);
    xdp_radio_to_udpip.max_entries = (uint32_t)flows;
    xdp_udpip_to_radio.max_entries = (uint32_t)flows;
    if (bpf_map_open(&xdp_devices) < 0 || bpf_map_open(&xdp_radio_to_udpip) < 0 ||
        bpf_map_open(&xdp_udpip_to_radio) < 0) {
        LOG(LOG_MOD_VANTRELD, LOG_DEBUG1, "Failed to create XDP maps: %s", strerror(errno));
        vtrd_xdp_cleanup();
        return;
    }
    remember_maps(own_map_ids, false);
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
    int slot = bpf_devmap_add(xdp_devices.fd, ifindex);
    if (slot < 0) {
        LOG(LOG_MOD_VANTRELD, LOG_DEBUG1, "Failed to add XDP device port %s: %s", name,
            strerror(errno));
        return -1;
    }
    // Someone else's program is never replaced: the device goes without.
    // One of ours (a run that died left it, with stale maps) goes first.
    if (uint32_t foreign = clear_own_programs(ifindex)) {
        LOG(LOG_MOD_VANTRELD, LOG_WARNING,
            "Device %s runs XDP program %u of another owner: no in-kernel forwarding", name,
            foreign);
        bpf_map_delete_slot(xdp_devices.fd, (uint32_t)slot);
        errno = EBUSY;
        return -1;
    }
    int index = int(path - xdp_paths);
    struct attached_dev *entry = nullptr;
    for (auto &a : xdp_attached)
        if (a.ifindex == ifindex || (!entry && a.ifindex == 0))
            entry = &a;
    // Native where the kernel runs it and every device of the other path
    // does too; generic otherwise.  A program attached meanwhile is refused
    // by the kernel, not replaced.
    bool capable =
        entry && bpf_link_set_xdp(ifindex, path->fd,
                                  XDP_FLAGS_DRV_MODE | XDP_FLAGS_UPDATE_IF_NOEXIST) == 0;
    bool target = takes_native_redirects(ifindex, capable);
    bool native = capable;
    for (auto &a : xdp_attached)
        if (a.ifindex && a.ifindex != ifindex && a.path != index && !a.target)
            native = false;
    if (capable && !native)
        bpf_link_clear_xdp(ifindex, XDP_FLAGS_DRV_MODE);
    if (!native && bpf_link_set_xdp(ifindex, path->fd,
                                    XDP_FLAGS_SKB_MODE | XDP_FLAGS_UPDATE_IF_NOEXIST) < 0) {
        int err = errno;
        LOG(LOG_MOD_VANTRELD, LOG_DEBUG1, "Failed to attach XDP program %s to device %s: %s",
            prog->name, name, strerror(err));
        // A device without the fast path never frees its slot: free it here.
        bpf_map_delete_slot(xdp_devices.fd, (uint32_t)slot);
        errno = err;
        return -1;
    }
    log_mode(prog, ifindex, native);
    if (entry)
        *entry = {ifindex, index, capable, native, target};
    // A device native redirects do not reach makes the other path's native
    // devices drop what they redirect to it: they go generic.
    if (!target) {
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
    // Only our programs go, in whatever mode they run; another owner's
    // stays where it is.
    clear_own_programs(ifindex);
    uint32_t ids[3];
    if (bpf_link_xdp_ids(ifindex, ids) < 0)
        return;
    for (uint32_t id : ids) {
        int fd = id ? own_program(id) : -1;
        if (fd >= 0) {
            close(fd);
            char name[IF_NAMESIZE] = "";
            if_indextoname(ifindex, name);
            LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to detach XDP program from device %s", name);
            return;
        }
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
