// What identifies a radio outside nl80211: its sysfs entries (permanent MAC
// address, kernel driver module) and, for drivers without nl80211, the
// wireless-extension ioctls.
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "libcommon/log.h"
#include "libcommon/strings.h"
#include "libdriver/nl80211.h"

// Prefix put before "/sys/..." in the paths built below; an empty string means the real root.
static char nl80211_sysfs_root[PATH_MAX] = "";
static wext_ioctl_fn wext_ioctl_hook = nullptr;

// Null and "/" both become the empty prefix, because the path formats supply their own leading
// slash. A root of "/tmp/t" gives "/tmp/t/sys/class/net/...". The setting is shared by the whole
// process.
void nl80211_set_sysfs_root(const char *root)
{
    if (root == nullptr || strcmp(root, "/") == 0)
        root = "";
    strlcpy(nl80211_sysfs_root, root, sizeof(nl80211_sysfs_root));
}

void wext_set_ioctl(wext_ioctl_fn fn)
{
    wext_ioctl_hook = fn;
}

// The wireless-extension calls below all come through here, so an installed hook sees every
// request and its record; a null hook restores the real ioctl.
int wext_sys_ioctl(int sock, unsigned long request, void *arg)
{
    return wext_ioctl_hook ? wext_ioctl_hook(sock, request, arg) : ioctl(sock, request, arg);
}

// Turns the index into a name, then reads the one-line sysfs file of the radio behind that
// interface. Returns 0, or -1 with errno set.
int nl80211_get_phy_mac(uint32_t ifindex, uint8_t mac[6])
{
    char name[IF_NAMESIZE];
    char path[PATH_MAX];
    char line[64];
    if (if_indextoname(ifindex, name) == nullptr)
        return -1;
    // snprintf returns the length it wanted to write, so a result at or above the size means the
    // path was cut and would name something else.
    if (snprintf(path, sizeof(path), "%s/sys/class/net/%s/phy80211/macaddress", nl80211_sysfs_root,
                 name) >= int(sizeof(path))) {
        errno = ENAMETOOLONG;
        return -1;
    }
    FILE *f = fopen(path, "re");
    if (f == nullptr)
        return -1;
    char *got = fgets(line, sizeof(line), f);
    fclose(f);
    // An empty file gives end of file, which sets no errno, so one is chosen here. The file is
    // already closed on both outcomes.
    if (got == nullptr) {
        errno = ENODATA;
        return -1;
    }
    // fgets keeps the newline. Without one, strcspn stops at the terminator and this rewrites it
    // in place.
    line[strcspn(line, "\n")] = '\0';
    if (mac_parse(mac, line) < 0) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

struct nl80211_vendor {
    const char *driver;
    const char *vendor;
};

static constexpr struct nl80211_vendor nl80211_vendors[] = {
    {"ath5k", "Qualcomm Atheros"},
    {"ath9k", "Qualcomm Atheros"},
    {"ath9k_htc", "Qualcomm Atheros"},
    {"ath10k", "Qualcomm Atheros"},
    {"wcn36xx", "Qualcomm Atheros"},
    {"b43", "Broadcom"},
    {"b43legacy", "Broadcom"},
    {"brcmsmac", "Broadcom"},
    {"iwlwifi", "Intel"},
    {"mwl8k", "Marvell"},
    {"p54pci", "Intersil/Conexant"},
    {"p54spi", "Intersil/Conexant"},
    {"p54usb", "Intersil/Conexant"},
    {"rt61pci", "Mediatek"},
    {"rt73usb", "Mediatek"},
    {"rt2400pci", "Mediatek"},
    {"rt2500pci", "Mediatek"},
    {"rt2500usb", "Mediatek"},
    {"rt2800pci", "Mediatek"},
    {"rt2800usb", "Mediatek"},
    {"mt76", "Mediatek"},
    {"rtl8192cu", "Realtek"},
    {"carl9179", "ZyDAS/Atheros"},
    {"zd1211rw", "ZyDAS/Atheros"},
};

// The name comes from the kernel, but it becomes part of a path: it must
// stay one path component.
static bool nl80211_is_component(const char *name)
{
    return name[0] != '\0' && strchr(name, '/') == nullptr && strcmp(name, ".") != 0 &&
           strcmp(name, "..") != 0;
}

// Takes the driver name from the first link in the module's drivers directory, reports it as
// "mac80211/<driver>" and looks the vendor up by exact name. A driver that is not in the table
// still succeeds, with an empty manufacturer. A zero size skips that output.
int nl80211_get_driver_info(const char *wiphy_name, char *manufacturer, size_t manufacturer_size,
                            char *product, size_t product_size)
{
    char path[PATH_MAX];
    // Formatted before the name is checked so that the error log below has a path to print; it is
    // opened only once both checks pass.
    int n = snprintf(path, sizeof(path), "%s/sys/class/ieee80211/%s/device/driver/module/drivers/",
                     nl80211_sysfs_root, wiphy_name);
    DIR *dir = nullptr;
    if (!nl80211_is_component(wiphy_name))
        errno = EINVAL;
    else if (n >= int(sizeof(path)))
        errno = ENAMETOOLONG;
    else
        dir = opendir(path);
    if (dir == nullptr) {
        LOG(LOG_MOD_NETLINK, LOG_ERROR, "Failed to open %s: %s", path, strerror(errno));
        return -1;
    }
    // Entries are links named "<bus>:<driver>" to the driver's directory.
    const char *driver = nullptr;
    struct dirent *d;
    while (driver == nullptr && (d = readdir(dir)) != nullptr) {
        bool link = d->d_type == DT_LNK;
        struct stat st;
        // Some filesystems do not fill in d_type. The entry itself must then be examined:
        // following the link would report the directory it points to, and no driver would be
        // found.
        if (d->d_type == DT_UNKNOWN &&
            fstatat(dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
            link = S_ISLNK(st.st_mode);
        if (link) {
            // "pci:ath9k" yields "ath9k"; a name without a colon is taken whole.
            const char *colon = strchr(d->d_name, ':');
            driver = colon ? colon + 1 : d->d_name;
        }
    }
    if (driver == nullptr) {
        closedir(dir);
        LOG(LOG_MOD_NETLINK, LOG_ERROR, "Failed to detect WLAN subsystem");
        // Set after closedir and the log call, since either may change errno.
        errno = ENOENT;
        return -1;
    }
    if (product_size)
        snprintf(product, product_size, "mac80211/%s", driver);
    if (manufacturer_size) {
        manufacturer[0] = '\0';
        for (const auto &v : nl80211_vendors)
            if (strcmp(v.driver, driver) == 0)
                strlcpy(manufacturer, v.vendor, manufacturer_size);
    }
    // driver points into the entry owned by the directory stream, so the stream must stay open
    // until both outputs are written.
    closedir(dir);
    return 0;
}

// The wireless-extension request record: the interface name, then a union
// whose pointer-and-length form carries the buffer.
struct wext_point {
    void *pointer;
    uint16_t length;
    uint16_t flags;
};

struct wext_req {
    char name[IFNAMSIZ];
    union {
        struct wext_point data;
        char protocol[IFNAMSIZ]; // SIOCGIWNAME
        struct sockaddr addr;
    } u;
};
// 16 bytes of name and a 16-byte union. The protocol and addr members hold the union at 16 even
// where pointers are four bytes wide.
static_assert(sizeof(struct wext_req) == 32);

constexpr unsigned long WEXT_SIOCGIWNAME = 0x8b01;
constexpr unsigned long WEXT_GET_PRIVATE = SIOCDEVPRIVATE + 2;
constexpr size_t WEXT_PRIVATE_MAX = 256;

// Zero-fills first, so the copied name is terminated. The longest accepted name is IFNAMSIZ - 1,
// or 15 characters.
static bool wext_set_name(char dst[IFNAMSIZ], const char *ifname)
{
    memset(dst, 0, IFNAMSIZ);
    if (strlen(ifname) >= IFNAMSIZ) {
        errno = EINVAL;
        return false;
    }
    memcpy(dst, ifname, strlen(ifname));
    return true;
}

// For requests that use the pointer-and-length form. On success it returns the length field as the
// call left it, which the handler may have changed.
int wext_ioctl(int sock, const char *ifname, unsigned long request, void *buf, uint16_t len)
{
    struct wext_req req = {};
    if (!wext_set_name(req.name, ifname))
        return -1;
    req.u.data.pointer = buf;
    req.u.data.length = len;
    int r = wext_sys_ioctl(sock, request, &req);
    if (r < 0)
        return r;
    return req.u.data.length;
}

// One buffer serves both ways: the parameter name goes in with its terminator, and the answer is
// read from the start of the same buffer. For "channel" with len 1, the length sent is 8 + 1 = 9
// and the result is buf[0]. The return value is the record's length field, not the number of bytes
// copied to out.
int wext_get_private(int sock, const char *ifname, const char *param, void *out, uint16_t len)
{
    uint8_t buf[WEXT_PRIVATE_MAX] = {};
    size_t name_len = strlen(param) + 1;
    if (name_len + len > sizeof(buf)) {
        errno = EINVAL;
        return -1;
    }
    memcpy(buf, param, name_len);
    int r = wext_ioctl(sock, ifname, WEXT_GET_PRIVATE, buf, uint16_t(name_len + len));
    if (r >= 0)
        memcpy(out, buf, len);
    return r;
}

static int wext_hwaddr(int sock, const char *ifname, struct sockaddr *addr)
{
    struct ifreq ifr = {};
    if (!wext_set_name(ifr.ifr_name, ifname))
        return -1;
    if (wext_sys_ioctl(sock, SIOCGIFHWADDR, &ifr) < 0)
        return -1;
    // Only for Ethernet-type hardware does sa_data start with a six-byte MAC address.
    if (ifr.ifr_hwaddr.sa_family != ARPHRD_ETHER) {
        errno = ENODEV;
        return -1;
    }
    *addr = ifr.ifr_hwaddr;
    return 0;
}

// Finds the radio from the interface name: "wlan0-1" has one digit, so its parent is "wlan0". For
// "wlan0" the parent is the interface itself and the comparison below holds trivially. mac is
// written only on success.
int wext_get_phy_mac(int sock, const char *ifname, uint8_t mac[6])
{
    struct sockaddr own, radio;
    if (wext_hwaddr(sock, ifname, &own) < 0)
        return -1;
    // "wlan<N>" is the radio, "wlan<N>-<suffix>" its virtual interfaces.
    size_t digits = strncmp(ifname, "wlan", 4) == 0 ? strspn(ifname + 4, "0123456789") : 0;
    if (digits == 0) {
        errno = ENODEV;
        return -1;
    }
    char parent[IFNAMSIZ] = {};
    memcpy(parent, ifname, 4 + digits); // a prefix of a name that fitted
    if (wext_hwaddr(sock, parent, &radio) < 0)
        return -1;
    // Virtual interfaces differ from the radio in the first and last bytes.
    if (memcmp(own.sa_data + 1, radio.sa_data + 1, 4) != 0) {
        errno = ENODEV;
        return -1;
    }
    memcpy(mac, radio.sa_data, 6);
    return 0;
}

// Succeeds only if the interface answers the wireless name request, its radio can be found, and
// the private "channel" parameter can be read. The channel value is dropped; only the answer
// counts. mac may already be filled when the last step fails.
int wext_probe(int sock, const char *ifname, uint8_t mac[6])
{
    struct wext_req req = {};
    uint8_t channel;
    if (!wext_set_name(req.name, ifname) || wext_sys_ioctl(sock, WEXT_SIOCGIWNAME, &req) < 0)
        return -1;
    if (wext_get_phy_mac(sock, ifname, mac) < 0)
        return -1;
    if (wext_get_private(sock, ifname, "channel", &channel, 1) < 0)
        return -1;
    return 0;
}
