// A simulated nl80211 kernel ("simulated radio") for tests of everything that
// drives WLAN hardware through libdriver.
//
// Two parts:
//  - fake80211::Kernel, the core: datagrams in (Kernel::input, with the
//    sender's port), datagrams out (through the sink set with set_sink).  It
//    answers the generic-netlink controller for "nl80211" and the nl80211
//    commands the library sends, keeps a model of radios, interfaces, access
//    points, stations and keys that tests set up and inspect, records every
//    request byte for byte, injects faults into replies and sends "mlme"
//    events.  It knows nothing about sockets, so the same core can serve a
//    socket transport in another process (forward each received datagram to
//    input(), write what the sink gets back to the connection).
//  - fake80211::Transport, an in-process genl_transport over a Kernel: each
//    socket is an eventfd that is readable while datagrams are queued, so
//    the handles' descriptors work with pselect and the scheduler.
//
// Typical use:
//     fake80211::Kernel k;
//     k.add_wiphy(fake80211::Kernel::dual_band_wiphy(0, "phy0"));
//     k.add_interface(5, "wlan0", 0, NL80211_IFTYPE_MONITOR);
//     fake80211::Transport t(k); // installed for the handles opened next
//     struct genl_handle *h = nl80211_open();
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "libdriver/genetlink.h"
#include "libdriver/nl80211_defs.h"

namespace fake80211
{

using Bytes = std::vector<uint8_t>;
using Mac = std::array<uint8_t, 6>;

// One datagram between the kernel and an endpoint.
struct Datagram {
    uint32_t dst_port = 0; // unicast destination (0 with a group)
    uint32_t group = 0;    // multicast group id, 0 for unicast
    uint32_t src_port = 0; // sender; 0 is the kernel
    int msg_flags = 0;     // what recvmsg reports besides a cut (MSG_TRUNC)
    Bytes bytes;
};

// An attribute as tests see it: type without flag bits, nested flag, payload.
struct Attr {
    uint16_t type = 0;
    bool nested_flag = false;
    Bytes data;

    uint8_t u8() const;
    uint16_t u16() const;
    uint32_t u32() const;
    uint64_t u64() const;
    std::string str() const; // up to the first NUL
    const std::vector<Attr> &nested() const;
    const Attr *find(uint16_t type) const; // first nested member of that type

  private:
    mutable std::optional<std::vector<Attr>> members_;
};

// Parses an attribute block; malformed tails are ignored.
std::vector<Attr> parse_attrs(const uint8_t *data, size_t len);
inline std::vector<Attr> parse_attrs(const Bytes &b)
{
    return parse_attrs(b.data(), b.size());
}

// One message the kernel received, as sent.
struct Request {
    uint32_t port = 0; // sender's port
    uint16_t type = 0;
    uint16_t flags = 0;
    uint32_t seq = 0;
    uint8_t cmd = 0;
    Bytes raw;   // the whole message
    Bytes attrs; // after the generic header (empty for non-generic messages)

    std::vector<Attr> top; // the attributes, parsed

    const Attr *find(uint16_t type) const; // first of that type
};

struct Chandef {
    uint32_t width = 1; // nl80211 width code
    uint32_t freq = 0;
    uint32_t center_freq1 = 0;
    uint32_t center_freq2 = 0;
};

struct Channel {
    uint32_t freq = 0;
    uint32_t max_power = 2000; // mBm
    bool disabled = false;
    bool no_ir = false;
    bool radar = false;
    bool indoor = false;
    int dfs_state = -1; // -1: not reported
    uint32_t dfs_time = 0;
    uint32_t cac_time = 0;
};

struct Bitrate {
    uint32_t rate = 0; // 100 kbit/s
    bool short_preamble = false;
};

// One entry of a band's interface-type data (HE capabilities).
struct IftypeData {
    uint32_t iftypes = 1u << NL80211_IFTYPE_AP; // bit per nl80211 interface type
    Bytes he_mac, he_phy, he_mcs, he_ppe;
    std::optional<uint16_t> he_6ghz_capa;
};

struct Band {
    std::vector<Channel> channels;
    std::vector<Bitrate> bitrates;
    bool ht = false;
    std::array<uint8_t, 16> ht_mcs{};
    uint16_t ht_capa = 0;
    uint8_t ampdu_factor = 0;
    uint8_t ampdu_density = 0;
    bool vht = false;
    std::array<uint8_t, 8> vht_mcs{};
    uint32_t vht_capa = 0;
    std::vector<IftypeData> iftype_data;
};

struct Wiphy {
    uint32_t index = 0;
    std::string name;
    std::map<int, Band> bands; // by nl80211 band number: 0 2.4, 1 5, 2 60, 3 6 GHz
    uint8_t retry_short = 7;
    uint8_t retry_long = 4;
    uint32_t rts_threshold = UINT32_MAX;
    uint8_t coverage_class = 0;
    uint32_t antenna_tx = 3, antenna_rx = 3, avail_antenna_tx = 3, avail_antenna_rx = 3;
    uint32_t max_ap_assoc_sta = 0; // 0: not reported
    uint32_t feature_flags = 0;
    bool ap_uapsd = false;
    bool support_5mhz = false;
    bool support_10mhz = false;
    // Set by SET_WIPHY.
    std::optional<uint32_t> tx_power_setting;
    int32_t tx_power_level = 0;
};

struct RateInfo {
    uint64_t bitrate = 0; // bit/s; sent in 100 kbit/s units
    int mcs_kind = 0;     // 0 legacy, 1 HT, 2 VHT, 4 HE
    uint8_t mcs = 0;
    uint8_t nss = 0;
    uint8_t he_gi = 0, he_dcm = 0, he_ru = 0;
    bool short_gi = false;
    int width = 20; // 5, 10, 20, 40, 80, 160, or 8080 for 80+80
};

struct StaStats {
    uint32_t inactive_time = 0;
    uint64_t rx_bytes = 0, tx_bytes = 0;
    uint32_t rx_packets = 0, tx_packets = 0, tx_retries = 0, tx_failed = 0;
    int8_t signal = 0, signal_avg = 0;
    RateInfo tx_rate, rx_rate;
    uint32_t connected_time = 0;
    uint32_t expected_throughput = 0;
    uint64_t rx_duration = 0, tx_duration = 0;
    // How the byte counters are reported: the kernel sends the 32-bit ones
    // (cut) and, since 3.x, the 64-bit ones after them.
    bool bytes32 = true;
    bool bytes64 = true;
    bool bytes64_first = false;
};

struct Station {
    Mac addr{};
    uint16_t aid = 0;
    uint16_t listen_interval = 0;
    uint16_t capability = 0;
    Bytes supported_rates;
    uint32_t flags_mask = 0, flags_set = 0; // last STA_FLAGS2 received
    uint32_t flags = 0;                     // resulting flag bits
    std::optional<uint8_t> uapsd_queues, max_sp;
    Bytes ht_capa, vht_capa, he_capa;
    StaStats stats;
};

struct Key {
    std::optional<Mac> addr; // pairwise keys
    uint8_t idx = 0;
    uint32_t cipher = 0;
    Bytes data;
    Bytes seq;
};

struct Interface {
    uint32_t ifindex = 0;
    std::string name;
    uint32_t wiphy = 0;
    uint32_t iftype = NL80211_IFTYPE_STATION;
    Mac addr{};
    bool running = true;
    std::optional<Chandef> chandef;
    int32_t tx_power = 2000; // mBm
    // Answers to SET_INTERFACE and SET_CHANNEL (EPERM, EBUSY...); 0 obeys.
    int set_iftype_error = 0;
    int set_channel_error = 0;
    uint32_t monitor_flags = 0;
    // Access point.
    bool beaconing = false;
    Bytes beacon_head, beacon_tail;
    uint32_t dtim_period = 0, beacon_interval = 0;
    uint8_t smps_mode = 0;
    std::map<int, Bytes> txq;      // access category -> the entry's attribute bytes
    std::map<uint16_t, Bytes> bss; // SET_BSS attribute type -> payload
    std::map<Mac, Station> stations;
    std::vector<Key> keys;
    int default_key = -1, default_mgmt_key = -1;
    bool default_unicast = false, default_multicast = false;
};

struct RegRule {
    uint32_t flags = 0; // kernel NL80211_RRF_* bits
    uint32_t start = 0, end = 0, max_bw = 0, max_ant_gain = 0, max_eirp = 0;
};

// A fault applied to the reply to the next request of `cmd` (-1: of any
// command), once.
struct Fault {
    enum Kind {
        Error,         // an error acknowledgement with `error`, `text`, `offset`
        DumpError,     // a dump that ends with `error` in its done message
        Silence,       // no reply at all
        Interrupted,   // dump messages flagged as interrupted
        Overrun,       // an overrun message first
        Truncated,     // the first datagram cut to `count` bytes (MSG_TRUNC); the rest stays queued
        CutMessage,    // the first datagram's last message runs past its end
        Trailing,      // `count` garbage bytes after the first datagram's messages
        ZeroLength,    // a message of length 0 at the start of the first datagram
        ShortDatagram, // a datagram of `count` (< 16) bytes before the reply
        Stale,         // a copy of the reply with the previous sequence number first
        NewerSeq,      // the first datagram carries the next sequence number
        ForeignPort,   // a copy of the reply from port 4242 first
        AckRequest,    // reply messages ask to be acknowledged
        Replace,       // one reply message carrying `attrs` instead of the answer
        NoMessages,    // the answer without its messages: only the end or acknowledgement
    };
    Kind kind = Error;
    int cmd = -1;
    int error = 0;
    std::string text;
    uint32_t offset = 0;
    size_t count = 0;
    Bytes attrs;
    size_t skip = 0; // matching requests answered as usual before this one hits

    static Fault make(Kind kind, int cmd = -1, size_t count = 0)
    {
        Fault f;
        f.kind = kind;
        f.cmd = cmd;
        f.count = count;
        return f;
    }
    static Fault failure(int error, std::string text = "", uint32_t offset = 0, int cmd = -1)
    {
        Fault f = make(Error, cmd);
        f.error = error;
        f.text = std::move(text);
        f.offset = offset;
        return f;
    }
    static Fault dump_failure(int error, std::string text = "", int cmd = -1)
    {
        Fault f = failure(error, std::move(text), 0, cmd);
        f.kind = DumpError;
        return f;
    }
    static Fault replace(int cmd, Bytes attrs)
    {
        Fault f = make(Replace, cmd);
        f.attrs = std::move(attrs);
        return f;
    }
};

class Kernel
{
  public:
    static constexpr uint16_t FAMILY = 0x1c;
    static constexpr uint32_t GROUP_CONFIG = 5;
    static constexpr uint32_t GROUP_SCAN = 6;
    static constexpr uint32_t GROUP_REGULATORY = 7;
    static constexpr uint32_t GROUP_MLME = 8;
    static constexpr uint32_t GROUP_VENDOR = 9;

    using Sink = std::function<void(Datagram &&)>;

    Kernel();

    // Transport side.
    void set_sink(Sink sink) { sink_ = std::move(sink); }
    // One datagram from the endpoint with port `port`.
    void input(uint32_t port, const void *data, size_t len);

    // Model.
    uint32_t protocol_features = NL80211_PROTOCOL_FEATURE_SPLIT_WIPHY_DUMP;
    std::string alpha2 = "DE";
    uint8_t dfs_region = 1;
    std::vector<RegRule> reg_rules;
    std::vector<Wiphy> wiphys;
    std::vector<Interface> interfaces;

    Wiphy &add_wiphy(Wiphy w);
    Interface &add_interface(uint32_t ifindex, const std::string &name, uint32_t wiphy,
                             uint32_t iftype);
    Wiphy *wiphy(uint32_t index);
    Interface *iface(uint32_t ifindex);
    Station *station(uint32_t ifindex, const Mac &addr);
    Key *key(uint32_t ifindex, const std::optional<Mac> &addr, uint8_t idx);

    // A 2.4 + 5 GHz radio with HT, VHT and HE: channels 1-13 (14 disabled),
    // 36-64 (52-64 radar), 100-140 (radar, 120-128 disabled), 149-165 (165
    // no-IR), 169 indoor only.
    static Wiphy dual_band_wiphy(uint32_t index, const std::string &name);

    // Framing, as a kernel that fills its buffers.
    size_t dump_datagram_size = 4096;
    size_t messages_per_datagram = 0; // 0: as many as fit
    bool reply_with_ack = false;      // a reply and its acknowledgement in one datagram
    // Before 6 GHz a kernel sent every band in an unsplit wiphy message;
    // today's kernels leave out the bands above 5 GHz there.
    bool unsplit_all_bands = false;

    void inject(Fault f) { faults_.push_back(std::move(f)); }
    size_t pending_faults() const { return faults_.size(); }

    // Events on "mlme".
    void mic_failure(uint32_t ifindex, const Mac &ta, int key_idx, bool pairwise);
    void channel_switched(uint32_t ifindex, const Chandef &c);
    void event(uint8_t cmd, const Bytes &attrs, uint32_t group = GROUP_MLME);

    // What was received.
    std::vector<Request> requests;
    const Request *last(uint8_t cmd) const;
    size_t count(uint8_t cmd) const;

  private:
    struct Reply;
    Reply handle_ctrl(const Request &r);
    Reply handle(const Request &r);
    void respond(const Request &r, Reply &&reply);
    void send(Datagram &&d);
    std::optional<Fault> take_fault(uint8_t cmd);

    Reply get_wiphy(const Request &r, bool dump);
    Reply get_interface(const Request &r, bool dump);
    Reply set_interface(const Request &r);
    Reply set_channel(const Request &r);
    Reply set_wiphy(const Request &r);
    Reply start_ap(const Request &r);
    Reply set_beacon(const Request &r);
    Reply stop_ap(const Request &r);
    Reply channel_switch(const Request &r);
    Reply set_bss(const Request &r);
    Reply new_station(const Request &r);
    Reply set_station(const Request &r);
    Reply del_station(const Request &r);
    Reply get_station(const Request &r);
    Reply new_key(const Request &r);
    Reply set_key(const Request &r);
    Reply del_key(const Request &r);
    Reply get_key(const Request &r);
    Reply get_reg(const Request &r);
    Reply set_reg(const Request &r);

    Sink sink_;
    std::deque<Fault> faults_;
    uint32_t generation_ = 1;
};

// An in-process transport over a Kernel.  Installs itself for the handles
// opened while it lives (the kernel's transport is restored afterwards).
class Transport
{
  public:
    explicit Transport(Kernel &kernel, bool install = true);
    ~Transport();
    Transport(const Transport &) = delete;
    Transport &operator=(const Transport &) = delete;

    const struct genl_transport *ops() const { return &ops_; }

    // A socket call that fails with `error` after `skip` calls that succeed.
    struct Failure {
        int error = 0;
        int skip = 0;
    };
    Failure fail_socket, fail_bind, fail_getsockname, fail_send;
    // What getsockname and recvmsg report.
    sa_family_t family = AF_NETLINK;
    socklen_t recv_namelen = sizeof(struct sockaddr_nl);

    // Datagrams queued on an endpoint; groups it joined; its port.
    size_t pending(int fd) const;
    std::vector<uint32_t> groups(int fd) const;
    uint32_t port(int fd) const;
    // Queues a datagram on the endpoint `fd` as if it had arrived.
    void push(int fd, Datagram d);
    // The gather list of the last datagram sent, as the caller built it.
    std::vector<struct iovec> last_iov;

  private:
    struct Endpoint {
        int fd = -1;
        uint32_t port = 0;
        std::vector<uint32_t> groups;
        std::deque<Datagram> queue;
    };
    Endpoint *endpoint(int fd);
    const Endpoint *endpoint(int fd) const;
    void deliver(Datagram &&d);
    void enqueue(Endpoint &e, Datagram d);

    static int op_socket(void *ctx, int domain, int type, int protocol);
    static int op_bind(void *ctx, int fd, const struct sockaddr *addr, socklen_t len);
    static int op_setsockopt(void *ctx, int fd, int level, int name, const void *value,
                             socklen_t len);
    static int op_getsockname(void *ctx, int fd, struct sockaddr *addr, socklen_t *len);
    static ssize_t op_sendmsg(void *ctx, int fd, const struct msghdr *msg, int flags);
    static ssize_t op_recvmsg(void *ctx, int fd, struct msghdr *msg, int flags);
    static int op_close(void *ctx, int fd);

    Kernel &kernel_;
    struct genl_transport ops_;
    std::vector<Endpoint> endpoints_;
    uint32_t next_port_ = 0x2000;
    bool installed_ = false;
};

} // namespace fake80211
