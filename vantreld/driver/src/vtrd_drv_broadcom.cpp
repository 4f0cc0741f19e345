// Broadcom's proprietary driver, reached through its private "wl" ioctl:
// recognised and identified, not operated.
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "libdriver/nl80211.h"
#include "vtrd_drv_int.h"

namespace
{

constexpr uint32_t WLC_GET_MAGIC = 0;
constexpr uint32_t WLC_GET_VERSION = 1;
constexpr uint32_t WLC_GET_INSTANCE = 14;
constexpr uint32_t WLC_IOCTL_MAGIC = 0x14e46c77;
constexpr uint32_t WLC_IOCTL_MAX_VERSION = 2;

// The driver's request record holds a pointer, so its layout is that of the
// running ABI, and the driver reads fields behind the ones set here (its own
// bookkeeping): the record is zeroed well past its end.
union vtrd_wl_request {
    struct {
        uint32_t cmd;
        void *buf;
        uint32_t len;
        uint8_t set;
    } ioc;
    uint8_t bytes[64];
};
static_assert(sizeof(union vtrd_wl_request) >= 64);

// A 32-bit answer of the driver, read from the result buffer.
bool wl_get(int sock, const char *ifname, uint32_t cmd, uint32_t *value)
{
    *value = 0;
    return vtrd_wl_ioctl(sock, ifname, cmd, value, sizeof(*value), false) >= 0;
}

} // namespace

int vtrd_wl_ioctl(int sock, const char *ifname, uint32_t cmd, void *buf, uint32_t len, bool set)
{
    struct ifreq ifr = {};
    if (strlen(ifname) >= sizeof(ifr.ifr_name)) {
        errno = EINVAL;
        return -1;
    }
    memcpy(ifr.ifr_name, ifname, strlen(ifname));
    union vtrd_wl_request req;
    memset(&req, 0, sizeof(req));
    req.ioc.cmd = cmd;
    req.ioc.buf = buf;
    req.ioc.len = len;
    req.ioc.set = set;
    ifr.ifr_data = reinterpret_cast<char *>(&req);
    int r = wext_sys_ioctl(sock, SIOCDEVPRIVATE, &ifr);
    if (r < 0)
        return r;
    return int(req.ioc.len);
}

int vtrd_wl_probe(int sock, const char *ifname, uint8_t mac[6])
{
    uint32_t magic, version, instance;
    if (!wl_get(sock, ifname, WLC_GET_MAGIC, &magic) || magic != WLC_IOCTL_MAGIC)
        return -1;
    if (!wl_get(sock, ifname, WLC_GET_VERSION, &version) || version > WLC_IOCTL_MAX_VERSION)
        return -1;
    if (!wl_get(sock, ifname, WLC_GET_INSTANCE, &instance))
        return -1;
    // The radio itself is "wl<instance>", whichever of its interfaces answered.
    struct ifreq ifr = {};
    snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "wl%d", int(instance));
    if (wext_sys_ioctl(sock, SIOCGIFHWADDR, &ifr) < 0 || ifr.ifr_hwaddr.sa_family != ARPHRD_ETHER)
        return -1;
    memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
    return 0;
}

struct vtrd_drv *vtrd_drv_broadcom_create(unsigned ifindex, int)
{
    return vtrd_drv_vendor_create(ifindex, vtrd_wl_probe, "Broadcom");
}
