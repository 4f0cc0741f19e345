// BPF maps, programs and XDP attachment through the bpf() system call and
// rtnetlink; no BPF library.
#include "vantreld/vtrd_bpf.h"

#include <arpa/inet.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "libcommon/netdev.h"
#include "libcommon/strings.h"
#include "vantreld/vtrd_xdp.h"

namespace
{

// Pointers travel in the 64-bit fields of the attribute block.
inline uint64_t ptr(const void *p)
{
    // Goes through uintptr_t so that on a 32-bit target the address is widened with zeros and not
    // sign-extended.
    return (uint64_t)(uintptr_t)p;
}

// The build target's own system-call number; the attribute block is the
// kernel's union, whose size the kernel checks against what it knows.
int sys_bpf(int cmd, union bpf_attr *attr)
{
    return (int)syscall(__NR_bpf, cmd, attr, sizeof(*attr));
}

void close_keep_errno(int fd)
{
    // close() may set errno itself, which would hide the reason the caller is about to report.
    int err = errno;
    close(fd);
    errno = err;
}

// 4-byte keys and values, as a device map has.
int check_devmap(int fd, struct bpf_map_info *info)
{
    if (bpf_map_describe(fd, info) < 0)
        return -1;
    // The users of a device map pass 4-byte variables to the kernel, which copies as many bytes as
    // the map declares; a map with larger values would overrun them.
    if (info->key_size != 4 || info->value_size != 4) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return 0;
}

// The name of the interface in a device-map slot, escaped; empty when the
// map, the slot or the name is missing.
void device_name(unsigned slot, char *out, size_t size)
{
    // Set first, so that each early way out leaves a valid empty string; size has to be at least
    // 1.
    out[0] = '\0';
    int fd = bpf_obj_open(VTRD_XDP_DEVICE_MAP, nullptr);
    if (fd < 0)
        return;
    // The map is keyed by slot and holds an interface index. The name is looked up now, so an
    // interface that has since gone leaves the text empty.
    uint32_t key = slot, ifindex = 0;
    char name[IF_NAMESIZE];
    if (bpf_map_lookup(fd, &key, &ifindex) == 0 && if_indextoname(ifindex, name))
        strescape(name, sizeof(name), out, size);
    close(fd);
}

void ip_text(unsigned type, const uint8_t *addr, char *out, size_t size)
{
    // For a type other than IPv4 or IPv6 the text stays empty. The type is expected in host byte
    // order, so callers convert it first.
    out[0] = '\0';
    if (type == 0x0800)
        inet_ntop(AF_INET, addr, out, (socklen_t)size);
    else if (type == 0x86DD)
        inet_ntop(AF_INET6, addr, out, (socklen_t)size);
}

} // namespace

// Returns a new descriptor that the caller has to close, or -1 with errno set, as the other
// wrappers here do on failure.
int bpf_sys_map_create(uint32_t type, uint32_t key_size, uint32_t value_size,
                       uint32_t max_entries)
{
    union bpf_attr attr = {};
    attr.map_type = type;
    attr.key_size = key_size;
    attr.value_size = value_size;
    attr.max_entries = max_entries;
    return sys_bpf(BPF_MAP_CREATE, &attr);
}

int bpf_sys_map_update(int fd, const void *key, const void *value, uint64_t flags)
{
    union bpf_attr attr = {};
    attr.map_fd = (uint32_t)fd;
    attr.key = ptr(key);
    attr.value = ptr(value);
    attr.flags = flags;
    return sys_bpf(BPF_MAP_UPDATE_ELEM, &attr);
}

int bpf_sys_map_delete(int fd, const void *key)
{
    union bpf_attr attr = {};
    attr.map_fd = (uint32_t)fd;
    attr.key = ptr(key);
    return sys_bpf(BPF_MAP_DELETE_ELEM, &attr);
}

// With log_level 0 the kernel expects no log buffer, so log and log_size have to be null and 0
// together with it; bpf_prog_load_maps() keeps the three in step.
int bpf_sys_prog_load(uint32_t type, const struct bpf_insn *insns, size_t count,
                      const char *license, char *log, uint32_t log_size, uint32_t log_level)
{
    union bpf_attr attr = {};
    attr.prog_type = type;
    attr.insn_cnt = (uint32_t)count;
    attr.insns = ptr(insns);
    attr.license = ptr(license);
    attr.log_level = log_level;
    attr.log_size = log_size;
    attr.log_buf = ptr(log);
    return sys_bpf(BPF_PROG_LOAD, &attr);
}

// The path has to be new and lie on a BPF file system. The pin holds a reference of its own, so
// the object outlives the descriptor until the path is unlinked.
int bpf_sys_obj_pin(int fd, const char *path)
{
    union bpf_attr attr = {};
    attr.pathname = ptr(path);
    attr.bpf_fd = (uint32_t)fd;
    return sys_bpf(BPF_OBJ_PIN, &attr);
}

int bpf_sys_map_lookup(int fd, const void *key, void *value)
{
    union bpf_attr attr = {};
    attr.map_fd = (uint32_t)fd;
    attr.key = ptr(key);
    attr.value = ptr(value);
    return sys_bpf(BPF_MAP_LOOKUP_ELEM, &attr);
}

// A null key asks for the first key, and ENOENT after the last one ends a walk. If the given key
// has been deleted meanwhile, a hash map starts over from its first key.
int bpf_sys_map_next_key(int fd, const void *key, void *next_key)
{
    union bpf_attr attr = {};
    attr.map_fd = (uint32_t)fd;
    attr.key = ptr(key);
    attr.next_key = ptr(next_key);
    return sys_bpf(BPF_MAP_GET_NEXT_KEY, &attr);
}

int bpf_sys_obj_get(const char *path)
{
    union bpf_attr attr = {};
    attr.pathname = ptr(path);
    return sys_bpf(BPF_OBJ_GET, &attr);
}

// The length is the room offered. A kernel that knows fewer bytes fills only those, so callers
// clear the buffer beforehand.
int bpf_sys_obj_info(int fd, void *info, uint32_t length)
{
    union bpf_attr attr = {};
    attr.info.bpf_fd = (uint32_t)fd;
    attr.info.info_len = length;
    attr.info.info = ptr(info);
    return sys_bpf(BPF_OBJ_GET_INFO_BY_FD, &attr);
}

// An id does not keep a program loaded, so this can fail with ENOENT for an id read a moment ago.
// The descriptor returned does hold the program, and the caller closes it.
int bpf_sys_prog_get_fd(uint32_t id)
{
    union bpf_attr attr = {};
    attr.prog_id = id;
    return sys_bpf(BPF_PROG_GET_FD_BY_ID, &attr);
}

// With info the object has to be one that can be described, or the open as a whole fails and no
// descriptor is left behind. Pass null to skip that, as device_name() does.
int bpf_obj_open(const char *path, struct bpf_map_info *info)
{
    int fd = bpf_sys_obj_get(path);
    if (fd < 0)
        return -1;
    if (info && bpf_map_describe(fd, info) < 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

int bpf_map_describe(int fd, struct bpf_map_info *info)
{
    // Fields that an older kernel does not know stay 0 instead of holding stack contents.
    memset(info, 0, sizeof(*info));
    // The kernel's description may have grown; the first 80 bytes are ours.
    return bpf_sys_obj_info(fd, info, 80) < 0 ? -1 : 0;
}

int bpf_map_lookup(int fd, const void *key, void *value)
{
    return bpf_sys_map_lookup(fd, key, value);
}

int bpf_map_update(int fd, const void *key, const void *value)
{
    // BPF_ANY creates the entry or overwrites an existing one.
    return bpf_sys_map_update(fd, key, value, BPF_ANY);
}

int bpf_map_remove(int fd, const void *key, void *value)
{
    // The value is read first because it is gone after the deletion. If that lookup fails, for
    // instance on a missing key, nothing is deleted; with a null value the lookup is skipped.
    if (value && bpf_sys_map_lookup(fd, key, value) < 0)
        return -1;
    return bpf_sys_map_delete(fd, key);
}

int bpf_map_delete_slot(int fd, uint32_t slot)
{
    // The key is four bytes wide, so this suits maps indexed by slot, such as a device map.
    return bpf_sys_map_delete(fd, &slot);
}

int bpf_prog_describe(int fd, struct bpf_prog_info *info)
{
    memset(info, 0, sizeof(*info));
    // The first 208 bytes hold everything read here.
    return bpf_sys_obj_info(fd, info, 208) < 0 ? -1 : 0;
}

int bpf_prog_map_ids(int fd, uint32_t *ids, uint32_t max)
{
    struct bpf_prog_info info = {};
    // On the way in this is the room in ids, on the way out the number of maps the program uses.
    // With max 4 and 6 maps, four ids are written and 6 is returned, so a caller has to limit its
    // loop to max.
    info.nr_map_ids = max;
    info.map_ids = ptr(ids);
    if (bpf_sys_obj_info(fd, &info, sizeof(info)) < 0)
        return -1;
    return (int)info.nr_map_ids;
}

void bpf_map_pin_path(const struct vtrd_xdp_map *map, char *out, size_t size)
{
    // The precision bounds the read to the field, because a name that fills it completely has no
    // terminating zero.
    snprintf(out, size, "%s/%.*s", VTRD_XDP_PIN_DIR, (int)sizeof(map->name), map->name);
}

int bpf_map_open(struct vtrd_xdp_map *map)
{
    // A descriptor of -1 marks a closed map. Opening an open one returns the same descriptor, so
    // repeated calls do not create a second, empty map.
    if (map->fd != -1)
        return map->fd;
    int fd = bpf_sys_map_create(map->type, map->key_size, map->value_size, map->max_entries);
    if (fd < 0)
        return -1;
    // Stored before the pinning, whose outcome does not affect the result.
    map->fd = fd;
    if ((map->flags & VTRD_XDP_MAP_PIN) && map->name[0]) {
        char path[sizeof(VTRD_XDP_PIN_DIR) + sizeof(map->name) + 2];
        bpf_map_pin_path(map, path, sizeof(path));
        // A pin left by an earlier run; a failed pin only hides the map from vtr.
        mkdir(VTRD_XDP_PIN_DIR, 0700);
        // Pinning does not replace an existing file, so an old pin has to go first.
        unlink(path);
        int err = errno;
        bpf_sys_obj_pin(fd, path);
        errno = err;
    }
    return fd;
}

void bpf_map_close(struct vtrd_xdp_map *map)
{
    // Makes a second close, or closing a map that was never opened, do nothing.
    if (map->fd == -1)
        return;
    if ((map->flags & VTRD_XDP_MAP_PIN) && map->name[0]) {
        char path[sizeof(VTRD_XDP_PIN_DIR) + sizeof(map->name) + 2];
        bpf_map_pin_path(map, path, sizeof(path));
        // The pin holds its own reference, so closing the descriptor alone would leave the map in
        // the kernel.
        unlink(path);
        // Only our own pins live there: the directory goes with the last.
        rmdir(VTRD_XDP_PIN_DIR);
    }
    close(map->fd);
    map->fd = -1;
}

// Returns the slot whose value is the interface index, or -1 with ENOENT when no slot holds it.
// Other errno values mean that the search itself failed, a difference bpf_devmap_add() relies on.
int bpf_devmap_find(int fd, unsigned ifindex)
{
    struct bpf_map_info info;
    if (check_devmap(fd, &info) < 0)
        return -1;
    // Every slot is looked at: an emptied slot must not hide the ones after it.
    for (uint32_t slot = 0; slot < info.max_entries; slot++) {
        uint32_t value = 0;
        if (bpf_sys_map_lookup(fd, &slot, &value) < 0) {
            if (errno == ENOENT)
                continue;
            return -1;
        }
        if (value == ifindex)
            return (int)slot;
    }
    errno = ENOENT;
    return -1;
}

int bpf_devmap_add(int fd, unsigned ifindex)
{
    struct bpf_map_info info;
    if (check_devmap(fd, &info) < 0)
        return -1;
    // An interface already present keeps its slot, so adding it twice is harmless. Only ENOENT
    // leads on to the search for a free slot.
    int found = bpf_devmap_find(fd, ifindex);
    if (found >= 0 || errno != ENOENT)
        return found;
    // Takes the lowest free slot: with 3 in slot 0, slot 1 empty and 7 in slot 2, adding 9 returns
    // 1 and adding 7 returns 2. Lookup and update are separate calls, so two callers must not add
    // to the same map at the same time.
    for (uint32_t slot = 0; slot < info.max_entries; slot++) {
        uint32_t value = 0;
        if (bpf_sys_map_lookup(fd, &slot, &value) == 0)
            continue;
        if (errno != ENOENT)
            return -1;
        value = ifindex;
        if (bpf_sys_map_update(fd, &slot, &value, BPF_ANY) < 0)
            return -1;
        return (int)slot;
    }
    // Reached when each slot is taken.
    errno = ENOMEM;
    return -1;
}

int bpf_prog_load_maps(const struct vtrd_xdp_prog *prog, const struct bpf_map_ref *maps,
                       size_t nmaps, char *log, size_t log_size)
{
    // Leaves an empty string for callers that print the log, even when the load fails before the
    // kernel has written to it.
    if (log_size)
        log[0] = '\0';
    std::unique_ptr<struct bpf_insn[]> insns(new (std::nothrow) struct bpf_insn[prog->count]);
    if (!insns) {
        errno = ENOMEM;
        return -1;
    }
    // The patches below go into a copy, so the program description stays unchanged and can be
    // loaded again with other maps.
    memcpy(insns.get(), prog->insns, prog->count * sizeof(struct bpf_insn));
    for (size_t r = 0; r < prog->nrelocs; r++) {
        const struct vtrd_xdp_reloc &rel = prog->relocs[r];
        if (rel.insn >= prog->count) {
            errno = EINVAL;
            return -1;
        }
        struct bpf_insn &insn = insns[rel.insn];
        // Before patching, the immediate holds an index into the program's list of map names.
        // Since the patch overwrites it, an instruction may be named by one relocation only.
        uint32_t index = (uint32_t)insn.imm;
        const struct bpf_map_ref *map = nullptr;
        // The index leads to a name, and the name to the caller's map, so the order of maps is
        // free. The first match counts; an index out of range skips the loop and is refused like
        // an unknown name.
        for (size_t m = 0; index < prog->nmaps && m < nmaps && !map; m++)
            if (strcmp(maps[m].name, prog->maps[index]) == 0)
                map = &maps[m];
        if (!map) {
            errno = EINVAL;
            return -1;
        }
        // For example, descriptor 9 with addend 2 and shift 1 gives 22. The sum is formed
        // unsigned, so it wraps instead of overflowing a signed type. No other field of the
        // instruction is changed.
        insn.imm = (int32_t)(((uint32_t)rel.addend + (uint32_t)map->fd) << rel.shift);
    }
    // The kernel's field has 32 bits, so a larger buffer is offered only in part.
    uint32_t size = log_size > UINT32_MAX ? UINT32_MAX : (uint32_t)log_size;
    return bpf_sys_prog_load(BPF_PROG_TYPE_XDP, insns.get(), prog->count, prog->license,
                             size ? log : nullptr, size, size ? 1 : 0);
}

namespace
{

// RTM_SETLINK with IFLA_XDP: the program, its flags when not 0, and with
// XDP_FLAGS_REPLACE the program expected in place.
int link_set_xdp(unsigned ifindex, int prog, uint32_t flags, int expected)
{
    struct {
        struct nlmsghdr nh;
        struct ifinfomsg ifi;
        struct rtattr xdp;
        struct rtattr fd_attr;
        int32_t fd;
        struct rtattr flags_attr;
        uint32_t flags;
        struct rtattr expected_attr;
        int32_t expected;
    } req = {};
    // The structure is sent as raw bytes, so it must hold no padding: 32 bytes of headers, 4 for
    // the nest and three attributes of 8 bytes each.
    static_assert(sizeof(req) == 60);
    uint32_t seq = (uint32_t)rand();
    bool replace = flags & XDP_FLAGS_REPLACE;
    // The optional attributes lie at the end, so a shorter length drops them: 44 bytes end after
    // the program, 52 after the flags and 60 after the expected program.
    req.nh.nlmsg_len = replace ? 60 : flags ? 52 : 44;
    req.nh.nlmsg_type = RTM_SETLINK;
    req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    req.nh.nlmsg_seq = seq;
    req.ifi.ifi_index = (int)ifindex;
    // The nest covers all that follows the two headers of 16 bytes each: 12, 20 or 28 bytes, its
    // own 4-byte header included.
    req.xdp.rta_len = (unsigned short)(req.nh.nlmsg_len - 32);
    req.xdp.rta_type = NLA_F_NESTED | IFLA_XDP;
    req.fd_attr.rta_len = 8;
    req.fd_attr.rta_type = IFLA_XDP_FD;
    // A descriptor of -1 takes the current program off the interface.
    req.fd = prog;
    req.flags_attr.rta_len = 8;
    req.flags_attr.rta_type = IFLA_XDP_FLAGS;
    req.flags = flags;
    req.expected_attr.rta_len = 8;
    req.expected_attr.rta_type = IFLA_XDP_EXPECTED_FD;
    req.expected = expected;

    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return -1;
    struct sockaddr_nl sa = {};
    sa.nl_family = AF_NETLINK;
    socklen_t salen = sizeof(sa);
    // Without a limit a missing reply would block the caller for good; after one second recv()
    // fails with EAGAIN instead.
    struct timeval tv = {1, 0};
    // Binding with port 0 lets the kernel choose one, and getsockname() reads it back because the
    // reply is matched against it.
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) < 0 ||
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&sa), &salen) < 0 ||
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) < 0) {
        close_keep_errno(fd);
        return -1;
    }
    ssize_t n;
    do
        n = send(fd, &req, req.nh.nlmsg_len, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        close_keep_errno(fd);
        return -1;
    }
    // An error message quotes the request after its own header: room for all.
    alignas(struct nlmsghdr) char reply[1024];
    do
        n = recv(fd, reply, sizeof(reply), 0);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        close_keep_errno(fd);
        return -1;
    }
    close(fd);
    const auto *rh = reinterpret_cast<const struct nlmsghdr *>(reply);
    // Accepts only a reply with this socket's port and this request's sequence number, long enough
    // to hold the result code. An acknowledgement is itself an NLMSG_ERROR message, with the code
    // 0.
    if ((size_t)n < sizeof(struct nlmsghdr) + sizeof(int) || rh->nlmsg_len < 16 ||
        rh->nlmsg_len > (size_t)n || rh->nlmsg_pid != sa.nl_pid || rh->nlmsg_seq != seq ||
        rh->nlmsg_type != NLMSG_ERROR) {
        errno = EINVAL;
        return -1;
    }
    int code;
    memcpy(&code, reply + sizeof(struct nlmsghdr), sizeof(code));
    if (code != 0) {
        // The kernel reports failures as negative errno values, so -16 becomes EBUSY.
        errno = -code;
        return -1;
    }
    return 0;
}

} // namespace

// The replace flag is masked out because it needs an expected program, which this form does not
// take; a caller that sets it gets a plain attach.
int bpf_link_set_xdp(unsigned ifindex, int prog, uint32_t flags)
{
    return link_set_xdp(ifindex, prog, flags & ~XDP_FLAGS_REPLACE, -1);
}

// The kernel makes the change only if the program behind expected is the one attached now, so a
// program attached by someone else meanwhile is not overwritten.
int bpf_link_replace_xdp(unsigned ifindex, int prog, int expected, uint32_t flags)
{
    return link_set_xdp(ifindex, prog, flags | XDP_FLAGS_REPLACE, expected);
}

// The flags should name the mode the program was attached in, since the kernel keeps the modes
// apart.
int bpf_link_clear_xdp(unsigned ifindex, uint32_t flags)
{
    return bpf_link_set_xdp(ifindex, -1, flags);
}

namespace
{

int find_xdp_attached(const struct rtattr *attrs, size_t len, void *ctx)
{
    int *mode = static_cast<int *>(ctx);
    for (const struct rtattr *a = attrs; RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        // The upper bits of an attribute type are flags, such as the nested bit, and have to be
        // masked off before comparing.
        if ((a->rta_type & NLA_TYPE_MASK) != IFLA_XDP)
            continue;
        size_t nlen = RTA_PAYLOAD(a);
        // Both are gathered over the whole nest before the decision, so the order of the
        // attributes does not matter.
        int attached = 0, modes = 0;
        for (const struct rtattr *n = static_cast<const struct rtattr *>(RTA_DATA(a));
             RTA_OK(n, nlen); n = RTA_NEXT(n, nlen)) {
            switch (n->rta_type & NLA_TYPE_MASK) {
            case IFLA_XDP_ATTACHED:
                if (RTA_PAYLOAD(n) >= 1)
                    attached = *static_cast<const uint8_t *>(RTA_DATA(n));
                break;
            case IFLA_XDP_DRV_PROG_ID:
                modes |= XDP_FLAGS_DRV_MODE;
                break;
            case IFLA_XDP_SKB_PROG_ID:
                modes |= XDP_FLAGS_SKB_MODE;
                break;
            case IFLA_XDP_HW_PROG_ID:
                modes |= XDP_FLAGS_HW_MODE;
                break;
            }
        }
        switch (attached) {
        case XDP_ATTACHED_NONE:
            *mode = 0;
            break;
        case XDP_ATTACHED_DRV:
            *mode = XDP_FLAGS_DRV_MODE;
            break;
        case XDP_ATTACHED_SKB:
            *mode = XDP_FLAGS_SKB_MODE;
            break;
        // Hardware mode, or programs in several modes at once. The program ids then tell which:
        // driver and generic ids together give both mode flags, and without any id the hardware
        // flag is used.
        default:
            *mode = modes ? modes : XDP_FLAGS_HW_MODE;
            break;
        }
        return 1;
    }
    return 1;
}

} // namespace

int bpf_link_xdp_mode(unsigned ifindex)
{
    // Stays 0 when the link has no XDP attribute, so 0 means nothing attached and only -1 is a
    // failure.
    int mode = 0;
    if (netdev_link_attrs(ifindex, find_xdp_attached, &mode) < 0)
        return -1;
    return mode;
}

namespace
{

// Sorts the ids by mode: generic in slot 0, driver in slot 1, hardware in slot 2. The general
// IFLA_XDP_PROG_ID is passed over, as it does not name a mode.
int find_xdp_ids(const struct rtattr *attrs, size_t len, void *ctx)
{
    uint32_t *ids = static_cast<uint32_t *>(ctx);
    for (const struct rtattr *a = attrs; RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        if ((a->rta_type & NLA_TYPE_MASK) != IFLA_XDP)
            continue;
        size_t nlen = RTA_PAYLOAD(a);
        for (const struct rtattr *n = static_cast<const struct rtattr *>(RTA_DATA(a));
             RTA_OK(n, nlen); n = RTA_NEXT(n, nlen)) {
            int slot;
            switch (n->rta_type & NLA_TYPE_MASK) {
            case IFLA_XDP_SKB_PROG_ID:
                slot = 0;
                break;
            case IFLA_XDP_DRV_PROG_ID:
                slot = 1;
                break;
            case IFLA_XDP_HW_PROG_ID:
                slot = 2;
                break;
            default:
                // Goes on with the next attribute of the inner loop, so slot is never used without
                // a value.
                continue;
            }
            if (RTA_PAYLOAD(n) >= 4)
                memcpy(&ids[slot], RTA_DATA(n), 4);
        }
    }
    return 1;
}

} // namespace

int bpf_link_xdp_ids(unsigned ifindex, uint32_t ids[3])
{
    // Cleared first, so a mode without a program reads as 0, also when the query fails.
    ids[0] = ids[1] = ids[2] = 0;
    return netdev_link_attrs(ifindex, find_xdp_ids, ids) < 0 ? -1 : 0;
}

int bpf_map_next_key(int fd, const void *key, void *next_key)
{
    return bpf_sys_map_next_key(fd, key, next_key);
}

void bpf_xdp_flow_print(FILE *out, const void *entry)
{
    struct vtrd_xdp_flow f;
    // Copied out because the entry may be a plain byte buffer without the alignment the structure
    // needs.
    memcpy(&f, entry, sizeof(f));
    // The type and the two ports are kept in network byte order and converted for printing; the
    // MTU and the counters are printed as stored.
    unsigned type = ntohs(f.type);
    char saddr[INET6_ADDRSTRLEN], daddr[INET6_ADDRSTRLEN];
    // Room for four characters for each byte of an interface name and the terminating zero, 65 in
    // all.
    char device[4 * IF_NAMESIZE + 1];
    ip_text(type, f.saddr, saddr, sizeof(saddr));
    ip_text(type, f.daddr, daddr, sizeof(daddr));
    // Opens the pinned device map anew for each flow printed. Where that fails the slot number is
    // still shown, with empty brackets.
    device_name(f.device, device, sizeof(device));
    const uint8_t *m = f.mac, *s = f.shost, *d = f.dhost;
    fprintf(out, "     mac: %02x:%02x:%02x:%02x:%02x:%02x\n", m[0], m[1], m[2], m[3], m[4], m[5]);
    fprintf(out, "   shost: %02x:%02x:%02x:%02x:%02x:%02x\n", s[0], s[1], s[2], s[3], s[4], s[5]);
    fprintf(out, "   dhost: %02x:%02x:%02x:%02x:%02x:%02x\n", d[0], d[1], d[2], d[3], d[4], d[5]);
    fprintf(out, "    type: %04x\n", type);
    fprintf(out, "     mtu: %u\n", (unsigned)f.mtu);
    fprintf(out, "   sport: %u\n", (unsigned)ntohs(f.sport));
    fprintf(out, "   dport: %u\n", (unsigned)ntohs(f.dport));
    fprintf(out, "   saddr: %s\n", saddr);
    fprintf(out, "   daddr: %s\n", daddr);
    fprintf(out, "  device: %u (%s)\n", (unsigned)f.device, device);
    fprintf(out, " options:%s%s\n", (f.options & VTRD_XDP_FRAGMENT) ? " fragment" : "",
            (f.options & VTRD_XDP_SEQUENCE) ? " sequence" : "");
    fprintf(out, " packets: %u\n", f.packets);
    fprintf(out, "   input: %" PRIu64 "\n", f.input);
    fprintf(out, "  output: %" PRIu64 "\n", f.output);
}
