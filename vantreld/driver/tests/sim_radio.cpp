// The simulated radio of the tests: see sim_radio.h.
#include "sim_radio.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "libdriver/nl80211.h"

namespace simradio
{

namespace
{

// Builds a radio out of TUN and TAP devices for drivers to be tested on, answers vendor ioctls
// from canned records, and converts frames between radiotap, 802.11 and Ethernet form. Radio's
// constructor makes the monitor interface first, then the fake kernel's radio, the BSS interfaces,
// the sysfs tree and the optional socket server, and stops at the first failure with the reason in
// error_. inject() and transmitted() use the same TUN descriptor in opposite directions, both
// behind a 4-byte header. exchange() uses the frame converters to relay between a station process
// and the caller's put and get functions.
constexpr uint16_t PROTO_80211_RAW = 0x0019;
constexpr unsigned long WEXT_GIWNAME = 0x8b01;
constexpr unsigned long WEXT_GET_PRIVATE = SIOCDEVPRIVATE + 2;

// The hook has no context argument, so it finds the live VendorIoctls through this pointer. A
// second object would take over the first one's requests, so they must not overlap.
VendorIoctls *vendor_answers;

int vendor_hook(int sock, unsigned long request, void *arg)
{
    return vendor_answers->answer(sock, request, arg);
}

std::string mac_text(const Mac &m)
{
    char buf[18];
    snprintf(buf, sizeof(buf), "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return buf;
}

// A TUN or TAP interface: its descriptor, or -1.
int open_tun(const std::string &name, short flags)
{
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct ifreq ifr = {};
    ifr.ifr_flags = flags;
    // Names must fit in 15 characters: a longer one is cut here, and the later if_nametoindex()
    // with the full name would not find the interface.
    snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", name.c_str());
    if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool write_file(const std::string &path, const std::string &text)
{
    std::ofstream f(path);
    f << text;
    return bool(f);
}

// No IPv6 chatter of the kernel's own on the test's interfaces.
void quiet(const std::string &name)
{
    // The result is ignored, because a kernel without IPv6 has no such file. The interface must
    // exist already, as its directory under conf appears with it.
    write_file("/proc/sys/net/ipv6/conf/" + name + "/disable_ipv6", "1\n");
}

} // namespace

std::vector<Mac> default_bssids()
{
    return {mac(0x10), mac(0x11)};
}

// Members are initialised in the order of their declaration, so kernel exists before transport_
// takes it, and options_ is filled before its socket is read. The parameter has been moved from by
// then, hence options_ throughout the body.
Radio::Radio(Options options)
    : options_(std::move(options)), transport_(kernel, options_.socket.empty())
{
    // Without IFF_NO_PI each frame carries two bytes of flags and two of protocol in front, which
    // inject() and transmitted() count on.
    tun_fd_ = open_tun(options_.monitor, IFF_TUN);
    if (tun_fd_ < 0) {
        fail("cannot create the TUN interface " + options_.monitor);
        return;
    }
    // The link type can be changed only while the interface is down, so this comes before the
    // optional "ip link set up".
    if (ioctl(tun_fd_, TUNSETLINK, (unsigned long)ARPHRD_IEEE80211_RADIOTAP) < 0) {
        fail("cannot retype the TUN interface to radiotap");
        return;
    }
    ifindex_ = if_nametoindex(options_.monitor.c_str());
    quiet(options_.monitor);
    if (options_.up) {
        auto r = testsupport::sh("ip link set " + options_.monitor + " up");
        if (r.status != 0) {
            fail("cannot bring up " + options_.monitor);
            return;
        }
    }

    kernel.add_wiphy(options_.wiphy);
    fake80211::Interface &mon = kernel.add_interface(ifindex_, options_.monitor,
                                                     options_.wiphy.index, NL80211_IFTYPE_MONITOR);
    mon.addr = options_.radio_mac;
    for (size_t i = 0; i < options_.bssids.size(); i++) {
        // Position i in bss_ifindexes_ and tap_fds_ belongs to BSSID i, because both grow once per
        // round here. Later add_tap() calls lengthen tap_fds_ alone, behind these entries.
        std::string name = "rtbss" + std::to_string(i);
        unsigned idx = add_tap(name, options_.bssids[i]);
        if (idx == 0) {
            fail("cannot create the BSS interface " + name);
            return;
        }
        bss_ifindexes_.push_back(idx);
        kernel.add_interface(idx, name, options_.wiphy.index, NL80211_IFTYPE_STATION).addr =
            options_.bssids[i];
    }

    if (options_.sysfs) {
        std::string net = sysfs_.path() + "/sys/class/net/" + options_.monitor + "/phy80211";
        std::string drivers = sysfs_.path() + "/sys/class/ieee80211/" + options_.wiphy.name +
                              "/device/driver/module/drivers";
        std::error_code ec;
        std::filesystem::create_directories(net, ec);
        // A successful call clears ec, so each step is skipped after a failure to keep the first
        // error visible.
        if (!ec)
            std::filesystem::create_directories(drivers, ec);
        if (!ec)
            std::filesystem::create_directory_symlink("../../drivers",
                                                      drivers + "/" + options_.driver_entry, ec);
        if (ec || !write_file(net + "/macaddress", mac_text(options_.radio_mac) + "\n")) {
            fail("cannot write the sysfs files");
            return;
        }
    }
    // Done even when options_.sysfs is false: lookups then meet a tree without a phy80211 entry
    // instead of the machine's own sysfs.
    nl80211_set_sysfs_root(sysfs_.path().c_str());
    if (!options_.socket.empty()) {
        // An exception leaving the constructor would keep ~Radio() from running, and the TUN and
        // TAP descriptors would stay open. It becomes an error_ text instead.
        try {
            server_ = std::make_unique<fake80211::SocketServer>(kernel, options_.socket);
        } catch (const std::exception &e) {
            fail(std::string("cannot serve the kernel: ") + e.what());
        }
    }
}

Radio::~Radio()
{
    server_.reset();
    // sysfs_ is destroyed after this body, so its path has to be withdrawn first.
    nl80211_set_sysfs_root(nullptr);
    for (int fd : tap_fds_)
        close(fd);
    if (tun_fd_ >= 0)
        close(tun_fd_);
}

void Radio::fail(const std::string &what)
{
    if (error_.empty())
        error_ = what + ": " + strerror(errno);
}

unsigned Radio::add_tap(const std::string &name, const Mac &hwaddr)
{
    int fd = open_tun(name, IFF_TAP | IFF_NO_PI);
    if (fd < 0)
        return 0;
    // Stored before the address is set, so that the destructor closes the descriptor even when a
    // later step returns 0.
    tap_fds_.push_back(fd);
    quiet(name);
    struct ifreq ifr = {};
    snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", name.c_str());
    ifr.ifr_hwaddr.sa_family = ARPHRD_ETHER;
    memcpy(ifr.ifr_hwaddr.sa_data, hwaddr.data(), 6);
    if (ioctl(fd, SIOCSIFHWADDR, &ifr) < 0)
        return 0;
    return if_nametoindex(name.c_str());
}

bool Radio::inject(const Bytes &frame)
{
    // The flags stay zero and the protocol is big-endian: a 24-byte frame becomes 28 bytes
    // beginning 00 00 00 19.
    Bytes buf(4 + frame.size());
    buf[2] = uint8_t(PROTO_80211_RAW >> 8);
    buf[3] = uint8_t(PROTO_80211_RAW);
    if (!frame.empty())
        memcpy(buf.data() + 4, frame.data(), frame.size());
    return write(tun_fd_, buf.data(), buf.size()) == ssize_t(buf.size());
}

std::optional<Bytes> Radio::transmitted(int timeout_ms)
{
    struct pollfd p = {tun_fd_, POLLIN, 0};
    uint8_t buf[70000];
    // The timeout holds for each wait, not for the whole call: a skipped IP packet starts it
    // afresh.
    while (poll(&p, 1, timeout_ms) == 1) {
        ssize_t n = read(tun_fd_, buf, sizeof(buf));
        if (n < 4)
            return std::nullopt;
        // Only what a packet socket sent: IP traffic of the kernel is not the data plane's.
        uint16_t proto = uint16_t(buf[2] << 8 | buf[3]);
        if (proto == 0x0800 || proto == 0x86dd)
            continue;
        return Bytes(buf + 4, buf + n);
    }
    return std::nullopt;
}

// Vendor drivers.

VendorIoctls::VendorIoctls()
{
    // Set before the hook is installed and cleared after it is removed, so vendor_hook() does not
    // meet a null pointer.
    vendor_answers = this;
    wext_set_ioctl(vendor_hook);
}

VendorIoctls::~VendorIoctls()
{
    wext_set_ioctl(nullptr);
    vendor_answers = nullptr;
}

void VendorIoctls::broadcom(const std::string &ifname, const Mac &radio_mac, uint32_t magic,
                            uint32_t version, uint32_t instance)
{
    wl_[ifname] = {magic, version, instance};
    hwaddr_["wl" + std::to_string(instance)] = radio_mac;
}

void VendorIoctls::realtek(const std::string &ifname, const Mac &ifmac, const Mac &radio_mac)
{
    wext_.insert(ifname);
    hwaddr_[ifname] = ifmac;
    // The search begins behind "wlan". For "wlan0-2" it stops at 5 and the radio is "wlan0"; for
    // "wlan0" it finds nothing, substr() takes the whole name, and radio_mac replaces the ifmac
    // stored just above.
    size_t digits = ifname.find_first_not_of("0123456789", 4);
    hwaddr_[ifname.substr(0, digits)] = radio_mac;
}

int VendorIoctls::answer(int sock, unsigned long request, void *arg)
{
    // Every request of these families begins with the interface name.
    char name[IFNAMSIZ + 1] = {};
    memcpy(name, arg, IFNAMSIZ);
    auto *ifr = static_cast<struct ifreq *>(arg);
    if (request == SIOCDEVPRIVATE && wl_.count(name)) {
        // The driver's record: cmd, buffer pointer, length, set flag, then
        // its own fields, which it reads and which must be zero.
        auto *rec = reinterpret_cast<uint8_t *>(ifr->ifr_data);
        uint32_t cmd, len;
        void *buf;
        // On a 64-bit machine the command is at 0, the pointer at 8 behind padding, the length at
        // 16 and the set flag at 20.
        memcpy(&cmd, rec, 4);
        memcpy(&buf, rec + 8, sizeof(buf));
        memcpy(&len, rec + 16, 4);
        // A record counts once however many of its bytes are set, and the request is still
        // answered.
        for (size_t k = 21; k < 64; k++)
            if (rec[k] != 0) {
                dirty_wl_requests++;
                break;
            }
        wl_commands.push_back(cmd);
        const Broadcom &b = wl_[name];
        uint32_t value;
        switch (cmd) {
        case 0:
            value = b.magic;
            break;
        case 1:
            value = b.version;
            break;
        case 14:
            value = b.instance;
            break;
        default:
            errno = EOPNOTSUPP;
            return -1;
        }
        if (len < 4) {
            errno = EINVAL;
            return -1;
        }
        memcpy(buf, &value, 4);
        return 0;
    }
    // hwaddr_ also holds radio names such as "wl0" that need not exist as interfaces, so the
    // answer must not wait for the real ioctl.
    if (request == SIOCGIFHWADDR && hwaddr_.count(name)) {
        ifr->ifr_hwaddr.sa_family = ARPHRD_ETHER;
        memcpy(ifr->ifr_hwaddr.sa_data, hwaddr_[name].data(), 6);
        return 0;
    }
    if (wext_.count(name)) {
        if (request == WEXT_GIWNAME) {
            snprintf(ifr->ifr_newname, IFNAMSIZ, "IEEE 802.11bgn");
            return 0;
        }
        if (request == WEXT_GET_PRIVATE) {
            // The wireless-extension point: pointer, length, flags.
            void *buf;
            uint16_t len;
            memcpy(&buf, ifr->ifr_ifru.ifru_newname, sizeof(buf));
            memcpy(&len, ifr->ifr_ifru.ifru_newname + sizeof(buf), 2);
            // The buffer carries the question in and the answer out. "channel" with its
            // terminating zero takes 8 bytes, hence the least length.
            if (len < 8 || strcmp(static_cast<char *>(buf), "channel") != 0) {
                errno = EOPNOTSUPP;
                return -1;
            }
            static_cast<uint8_t *>(buf)[0] = 6;
            return 0;
        }
    }
    return ioctl(sock, request, arg);
}

// Frames.

// Frames are built by size and copied into place: GCC 12 at -O3 misreads
// vector inserts into freshly built vectors as out of bounds.
Bytes radiotap(const Bytes &frame, std::optional<uint8_t> flags, std::optional<uint16_t> tx_flags,
               bool tsft)
{
    // All fields together take at most 12 bytes: TSFT 8, Flags 1, padding 1, TX flags 2.
    uint8_t fields[16] = {};
    size_t n = 0;
    uint32_t present = 0;
    if (tsft) {
        present |= 1u << 0;
        fields[0] = 1; // at offset 8: already 8-aligned
        n = 8;
    }
    if (flags) {
        present |= 1u << 1;
        fields[n++] = *flags;
    }
    if (tx_flags) {
        present |= 1u << 15;
        n += n % 2; // 2-aligned
        fields[n++] = uint8_t(*tx_flags);
        fields[n++] = uint8_t(*tx_flags >> 8);
    }
    // With Flags and TX flags n is 1, padded to 2, then 4, so len is 12 and present is 0x8002.
    size_t len = 8 + n;
    bool fcs = flags && (*flags & 0x10);
    Bytes out(len + frame.size() + (fcs ? 4 : 0));
    const uint8_t head[8] = {0,
                             0,
                             uint8_t(len),
                             uint8_t(len >> 8),
                             uint8_t(present),
                             uint8_t(present >> 8),
                             uint8_t(present >> 16),
                             uint8_t(present >> 24)};
    memcpy(out.data(), head, 8);
    memcpy(out.data() + 8, fields, n);
    if (!frame.empty())
        memcpy(out.data() + len, frame.data(), frame.size());
    if (fcs) {
        // Not computed from the frame, so a receiver that verified the checksum would not accept
        // it.
        const uint8_t fcs_bytes[4] = {0xde, 0xad, 0xbe, 0xef};
        memcpy(out.data() + len + frame.size(), fcs_bytes, 4);
    }
    return out;
}

Bytes dot11(uint16_t fc, const Mac &a1, const Mac &a2, const Mac &a3, const Bytes &body)
{
    // Duration and sequence control stay zero; dot11_of() fills in the latter afterwards.
    Bytes out(24 + body.size(), 0);
    out[0] = uint8_t(fc);
    out[1] = uint8_t(fc >> 8);
    memcpy(out.data() + 4, a1.data(), 6);
    memcpy(out.data() + 10, a2.data(), 6);
    memcpy(out.data() + 16, a3.data(), 6);
    if (!body.empty())
        memcpy(out.data() + 24, body.data(), body.size());
    return out;
}

Bytes concat(const Bytes &a, const Bytes &b)
{
    Bytes out(a.size() + b.size());
    if (!a.empty())
        memcpy(out.data(), a.data(), a.size());
    if (!b.empty())
        memcpy(out.data() + a.size(), b.data(), b.size());
    return out;
}

Bytes strip_radiotap(const Bytes &frame)
{
    if (frame.size() < 4)
        return {};
    size_t len = size_t(frame[2] | frame[3] << 8);
    // A length beyond the frame gives an empty result, as does a header with nothing behind it. A
    // trailing FCS is not removed.
    return len <= frame.size() ? Bytes(frame.begin() + long(len), frame.end()) : Bytes{};
}

namespace
{
const Bytes SNAP = {0xaa, 0xaa, 0x03, 0, 0, 0};
}

Bytes dot11_of(const Bytes &eth, const Mac &bssid, uint16_t seq)
{
    Mac sa{}, da{};
    std::copy(eth.begin() + 6, eth.begin() + 12, sa.begin());
    std::copy(eth.begin(), eth.begin() + 6, da.begin());
    Bytes f = dot11(FC_DATA_TODS, bssid, sa, da, concat(SNAP, Bytes(eth.begin() + 12, eth.end())));
    // The low four bits are the fragment number, left zero: sequence number 0x123 is stored as 30
    // 12. Numbers wrap at 4096.
    f[22] = uint8_t(seq << 4);
    f[23] = uint8_t(seq >> 4);
    return f;
}

Bytes ether_of(const Bytes &f)
{
    if (f.size() < 24 || (f[0] & 0x0c) != 0x08 || (f[1] & 0x03) != 0x02)
        return {};
    // The QoS bit of the subtype means two more header bytes.
    size_t h = (f[0] & 0x80) ? 26 : 24;
    if (f.size() < h + 8 || !std::equal(SNAP.begin(), SNAP.end(), f.begin() + long(h)))
        return {};
    Bytes da_sa =
        concat(Bytes(f.begin() + 4, f.begin() + 10), Bytes(f.begin() + 16, f.begin() + 22));
    return concat(da_sa, Bytes(f.begin() + long(h) + 6, f.end()));
}

std::vector<std::string> exchange(testsupport::LineChild &sta, std::vector<std::string> lines,
                                  const Mac &bssid, uint16_t &seq,
                                  const std::function<void(const Bytes &)> &put,
                                  const std::function<std::optional<Bytes>()> &get,
                                  const std::function<void(const std::string &)> &on_event)
{
    std::vector<std::string> events;
    for (;;) {
        for (const auto &l : lines) {
            auto sp = l.find(' ');
            std::string kind = l.substr(0, sp);
            if (kind == "mgmt")
                put(testsupport::unhex(l.substr(sp + 1)));
            else if (kind == "eapol")
                put(dot11_of(testsupport::unhex(l.substr(sp + 1)), bssid, ++seq));
            else if (events.push_back(l); on_event)
                on_event(l);
        }
        // Without this, a frame that draws no reply from the station, such as a beacon, would send
        // its last answer again.
        lines.clear();
        std::optional<Bytes> f = get();
        if (!f)
            return events;
        if (f->size() >= 24 && ((*f)[0] & 0x0c) == 0) {
            if ((*f)[0] != 0x80) // beacons are the radio's own business
                lines = sta.cmd("mgmt " + testsupport::hex(*f));
        } else if (Bytes e = ether_of(*f); !e.empty()) {
            lines = sta.cmd("eapol " + testsupport::hex(e));
        }
    }
}

} // namespace simradio
