// The simulated radio: everything a test needs to run the radiotap device
// and the nl80211 driver backend on a machine without WLAN hardware.
//
// What it is made of:
//  - the monitor interface: a TUN device retyped to link type 803 (radiotap)
//    with TUNSETLINK.  Frames a test writes into it (inject(), behind the
//    4-byte packet-information header with protocol 0x0019) arrive at
//    AF_PACKET sockets on the interface as received radiotap frames; what
//    the data plane sends on it comes out of the TUN (transmitted()).  The
//    interface is left down: the radiotap device brings it up.
//  - the BSS interfaces: TAP devices whose MAC addresses are the BSSIDs (the
//    kernel's BSS interfaces carry the BSSID), one per entry of
//    Options::bssids; the TAP descriptors stay open, so an interface that is
//    up is also running.
//  - the radio's nl80211 side: a fake80211::Kernel (libdriver/tests/
//    fake_nl80211.h) that knows the radio (Options::wiphy, by default the
//    dual-band radio phy0), the monitor interface and the BSS interfaces under
//    their real interface indexes, served through an in-process
//    fake80211::Transport that every generic-netlink handle opened while the
//    Radio lives uses.  Tests inspect and steer the kernel through
//    Radio::kernel (requests it received, beacons, stations, keys, fault
//    injection, "mlme" events).
//    With Options::socket the kernel is served instead on that UNIX socket
//    (fake80211::SocketServer) to a daemon in another process started with
//    --test-nl80211 and --test-sysfs=sysfs_root(); the test then touches the
//    kernel only while holding server()->mutex.
//  - the sysfs files the driver reads ("phy80211/macaddress" of the monitor
//    interface, the radio's driver module link), in a temporary directory
//    installed with nl80211_set_sysfs_root.
//  - optionally the vendor drivers: VendorIoctls answers the Broadcom "wl"
//    ioctl and the Realtek wireless-extension requests for the interfaces it
//    is told about (wext_set_ioctl), and passes everything else to ioctl(2).
//
// Use: inside a private network namespace (WITH_NETNS), as root:
//     WITH_NETNS(ns);
//     simradio::Radio radio;             // phy0, monitor "rtmon0", BSSes :10 and :11
//     ASSERT_TRUE(radio.ok()) << radio.error();
//     ... Add-Device {radio.ifindex(), Radiotap} or vtrd_drv_nl80211_create(radio.ifindex(), -1)
//     radio.inject(simradio::radiotap(simradio::dot11_header(0x0080, ...)));
//     radio.kernel.last(NL80211_CMD_START_AP) ...
// The Radio must outlive every driver object and device made on it: their
// netlink handles use its transport.  Only one Radio lives at a time (the
// transport and the sysfs root are process-wide).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fake_nl80211.h"
#include "fake_socket_server.h"
#include "testsupport/testsupport.h"

namespace simradio
{

using Bytes = std::vector<uint8_t>;
using Mac = std::array<uint8_t, 6>;

// 02:00:00:00:00:<last>
constexpr Mac mac(uint8_t last)
{
    return {0x02, 0, 0, 0, 0, last};
}
constexpr Mac broadcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// :10 and :11 (out of line: GCC 12 at -O3 misreads the inlined list).
std::vector<Mac> default_bssids();

struct Options {
    std::string monitor = "rtmon0";             // monitor interface name
    Mac radio_mac = {0x02, 0, 0, 0, 0x01, 0};   // the radio's permanent address (sysfs)
    std::vector<Mac> bssids = default_bssids(); // one BSS interface each, "rtbss<N>"
    fake80211::Wiphy wiphy = fake80211::Kernel::dual_band_wiphy(0, "phy0");
    std::string driver_entry = "pci:ath9k"; // entry of the module's drivers directory
    bool sysfs = true;                      // false: no phy80211 entry (not an nl80211 radio)
    bool up = false;                        // bring the monitor interface up at once
    std::string socket;                     // serve the kernel on this UNIX socket, not in-process
};

class Radio
{
  public:
    explicit Radio(Options options = {});
    ~Radio();
    Radio(const Radio &) = delete;
    Radio &operator=(const Radio &) = delete;

    bool ok() const { return error_.empty(); }
    const std::string &error() const { return error_; }

    fake80211::Kernel kernel;

    const Options &options() const { return options_; }
    unsigned ifindex() const { return ifindex_; } // the monitor interface
    const std::string &name() const { return options_.monitor; }
    // The BSS interfaces, in the order of Options::bssids.
    const std::vector<unsigned> &bss_ifindexes() const { return bss_ifindexes_; }
    int tun_fd() const { return tun_fd_; }
    // The TAP descriptor of BSS interface `i`: a frame written into it
    // arrives on the interface as from the air; what is sent on the
    // interface is read from it.
    int bss_fd(size_t i) const { return tap_fds_.at(i); }
    const std::string &sysfs_root() const { return sysfs_.path(); }
    // The kernel's server with Options::socket, else null.
    fake80211::SocketServer *server() { return server_.get(); }

    // One received frame (radiotap header and 802.11 frame) into the monitor
    // interface, which must be up.  True when the TUN took it.
    bool inject(const Bytes &frame);
    // The next frame the data plane sent on the monitor interface, or none
    // after `timeout_ms`.
    std::optional<Bytes> transmitted(int timeout_ms = 1000);

    // Another TAP interface of the namespace (with `hwaddr`), its fds kept
    // open for the Radio's life: its index, or 0.
    unsigned add_tap(const std::string &name, const Mac &hwaddr);

  private:
    Options options_;
    fake80211::Transport transport_;
    testsupport::TempDir sysfs_;
    std::string error_;
    int tun_fd_ = -1;
    unsigned ifindex_ = 0;
    std::vector<unsigned> bss_ifindexes_;
    std::vector<int> tap_fds_;
    std::unique_ptr<fake80211::SocketServer> server_;

    void fail(const std::string &what);
};

// Canned answers of the vendor drivers' ioctls, installed while it lives.
class VendorIoctls
{
  public:
    VendorIoctls();
    ~VendorIoctls();
    VendorIoctls(const VendorIoctls &) = delete;
    VendorIoctls &operator=(const VendorIoctls &) = delete;

    // `ifname` answers the "wl" ioctl: get magic, get version, get instance;
    // the radio "wl<instance>" answers SIOCGIFHWADDR with `radio_mac`.
    void broadcom(const std::string &ifname, const Mac &radio_mac, uint32_t magic = 0x14e46c77,
                  uint32_t version = 2, uint32_t instance = 0);
    // `ifname` (a "wlan<N>" radio or one of its "wlan<N>-<x>" interfaces)
    // answers the wireless-extension name request and the private
    // parameter "channel"; it and its radio answer SIOCGIFHWADDR.
    void realtek(const std::string &ifname, const Mac &ifmac, const Mac &radio_mac);

    // wl requests whose record was shorter than 64 bytes or not zero behind
    // the fields the caller sets (the driver reads its own bookkeeping there).
    int dirty_wl_requests = 0;
    std::vector<uint32_t> wl_commands; // as received

    int answer(int sock, unsigned long request, void *arg);

  private:
    struct Broadcom {
        uint32_t magic, version, instance;
    };
    std::map<std::string, Broadcom> wl_;
    std::set<std::string> wext_;
    std::map<std::string, Mac> hwaddr_;
};

// Frames.

// A radiotap header in front of `frame`: Flags when `flags` is given (with
// 4 FCS bytes appended when it has 0x10), TX flags when `tx_flags` is given;
// TSFT when `tsft` (8-aligned, as radiotap requires).
Bytes radiotap(const Bytes &frame, std::optional<uint8_t> flags = std::nullopt,
               std::optional<uint16_t> tx_flags = std::nullopt, bool tsft = false);
// A 24-byte 802.11 header (frame control as its little-endian value)
// followed by `body`.
Bytes dot11(uint16_t fc, const Mac &a1, const Mac &a2, const Mac &a3, const Bytes &body = {});

// `a` followed by `b` (out of line: GCC 12 at -O3 misreads vector inserts).
Bytes concat(const Bytes &a, const Bytes &b);

// The 802.11 frame behind a radiotap header; empty when the header is cut.
Bytes strip_radiotap(const Bytes &frame);
// A station's Ethernet frame as its data frame to the AP `bssid`: to the
// distribution system, LLC/SNAP-encapsulated, sequence number `seq`.
Bytes dot11_of(const Bytes &eth, const Mac &bssid, uint16_t seq);
// A data frame from the distribution system as the Ethernet frame it
// carries (DA = address 1, SA = address 3); empty when it is none.
Bytes ether_of(const Bytes &frame);

// Carries frames between the tests' station script (lib80211/tests/
// dot11_auth_station.py) and an access point whose BSSID is `bssid`, until
// the access point is quiet.  `lines` is the station's last answer; `put`
// puts a frame of the station on the air (bare 802.11), `get` returns the
// access point's next 802.11 frame or none once it has been quiet.  The
// station's EAPOL frames take the sequence numbers after `seq`.  Returns
// the station's other answer lines (its events), each also given to
// `on_event` (when set) as it comes.
std::vector<std::string>
exchange(testsupport::LineChild &sta, std::vector<std::string> lines, const Mac &bssid,
         uint16_t &seq, const std::function<void(const Bytes &)> &put,
         const std::function<std::optional<Bytes>()> &get,
         const std::function<void(const std::string &)> &on_event = nullptr);

// Frame-control values.
constexpr uint16_t FC_BEACON = 0x0080;
constexpr uint16_t FC_PROBE_REQ = 0x0040;
constexpr uint16_t FC_AUTH = 0x00b0;
constexpr uint16_t FC_DATA_TODS = 0x0108;
constexpr uint16_t FC_NULL_TODS = 0x0148;
constexpr uint16_t FC_ACK = 0x00d4;

} // namespace simradio
