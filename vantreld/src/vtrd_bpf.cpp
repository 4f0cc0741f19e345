// Access to pinned BPF maps through the bpf() system call; no BPF library.
#include "vantreld/vtrd_bpf.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "libcommon/strings.h"
#include "vantreld/vtrd_xdp.h"

namespace
{

// Pointers travel in the 64-bit fields of the attribute block.
inline uint64_t ptr(const void *p)
{
    return (uint64_t)(uintptr_t)p;
}

int sys_bpf(int cmd, union bpf_attr *attr)
{
    return (int)syscall(__NR_bpf, cmd, attr, sizeof(*attr));
}

// The name of the interface in a device-map slot, escaped; empty when the
// map, the slot or the name is missing.
void device_name(unsigned slot, char *out, size_t size)
{
    out[0] = '\0';
    int fd = bpf_obj_open(VTRD_XDP_DEVICE_MAP, nullptr);
    if (fd < 0)
        return;
    uint32_t key = slot, ifindex = 0;
    char name[IF_NAMESIZE];
    if (bpf_map_lookup(fd, &key, &ifindex) == 0 && if_indextoname(ifindex, name))
        strescape(name, sizeof(name), out, size);
    close(fd);
}

void ip_text(unsigned type, const uint8_t *addr, char *out, size_t size)
{
    out[0] = '\0';
    if (type == 0x0800)
        inet_ntop(AF_INET, addr, out, (socklen_t)size);
    else if (type == 0x86DD)
        inet_ntop(AF_INET6, addr, out, (socklen_t)size);
}

} // namespace

int bpf_sys_map_lookup(int fd, const void *key, void *value)
{
    union bpf_attr attr = {};
    attr.map_fd = (uint32_t)fd;
    attr.key = ptr(key);
    attr.value = ptr(value);
    return sys_bpf(BPF_MAP_LOOKUP_ELEM, &attr);
}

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

int bpf_sys_obj_info(int fd, void *info, uint32_t length)
{
    union bpf_attr attr = {};
    attr.info.bpf_fd = (uint32_t)fd;
    attr.info.info_len = length;
    attr.info.info = ptr(info);
    return sys_bpf(BPF_OBJ_GET_INFO_BY_FD, &attr);
}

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
    memset(info, 0, sizeof(*info));
    // The kernel's description may have grown; the first 80 bytes are ours.
    return bpf_sys_obj_info(fd, info, 80) < 0 ? -1 : 0;
}

int bpf_map_lookup(int fd, const void *key, void *value)
{
    return bpf_sys_map_lookup(fd, key, value);
}

int bpf_map_next_key(int fd, const void *key, void *next_key)
{
    return bpf_sys_map_next_key(fd, key, next_key);
}

void bpf_xdp_flow_print(FILE *out, const void *entry)
{
    struct vtrd_xdp_flow f;
    memcpy(&f, entry, sizeof(f));
    unsigned type = ntohs(f.type);
    char saddr[INET6_ADDRSTRLEN], daddr[INET6_ADDRSTRLEN];
    char device[4 * IF_NAMESIZE + 1];
    ip_text(type, f.saddr, saddr, sizeof(saddr));
    ip_text(type, f.daddr, daddr, sizeof(daddr));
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
    fprintf(out, "   input: %u\n", f.input);
    fprintf(out, "  output: %u\n", f.output);
}
