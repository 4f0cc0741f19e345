// The nl80211 library: requests of the Linux WLAN configuration family over
// a generic-netlink handle, the parsers of their replies and of the "mlme"
// events, attribute-name tables for error lines, the sysfs reads that
// identify a radio and the wireless-extension probes of vendor drivers.
//
// Every request returns 0 (or a count) on success, or -1 with errno set to
// the kernel's error; nl80211_strerror then gives the kernel's text.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libdriver/genetlink.h"
#include "libdriver/nl80211_defs.h"

// Channel widths (the nl80211 width codes).
enum nl80211_width : uint32_t {
    NL80211_WIDTH_20_NOHT = 0,
    NL80211_WIDTH_20 = 1,
    NL80211_WIDTH_40 = 2,
    NL80211_WIDTH_80 = 3,
    NL80211_WIDTH_80P80 = 4,
    NL80211_WIDTH_160 = 5,
    NL80211_WIDTH_5 = 6,
    NL80211_WIDTH_10 = 7,
};

struct nl80211_chandef {
    uint32_t width;        // enum nl80211_width
    uint32_t freq;         // control channel, MHz
    uint32_t center_freq1; // MHz, 0: none
    uint32_t center_freq2; // MHz, 0: none
};

constexpr size_t NL80211_MAX_RATES = 32;
constexpr size_t NL80211_HT_CAPAB_LEN = 26;
constexpr size_t NL80211_VHT_CAPAB_LEN = 12;
constexpr size_t NL80211_HE_CAPAB_LEN = 54;

// A station to add.  Each capability is present when its length is not 0.
struct nl80211_sta {
    uint8_t addr[6];
    uint16_t aid;
    uint16_t listen_interval;
    uint16_t capability;                   // capability information of the association request
    uint8_t supp_rates[NL80211_MAX_RATES]; // 500 kbit/s units, bit 7 basic
    uint8_t supp_rates_len;
    uint8_t qos_capab; // QoS Info field
    uint8_t qos_capab_len;
    uint8_t ht_capab[NL80211_HT_CAPAB_LEN]; // body of the HT Capabilities element
    uint8_t ht_capab_len;
    uint8_t vht_capab[NL80211_VHT_CAPAB_LEN];
    uint8_t vht_capab_len;
    // What follows the length byte of the HE Capabilities element: the
    // element-ID extension first, then the capability fields.
    uint8_t he_capab[NL80211_HE_CAPAB_LEN];
    uint8_t he_capab_len;
};

constexpr size_t NL80211_KEY_MAX = 32;

struct nl80211_key {
    uint8_t cipher[4]; // suite selector in element order: OUI, then type
    uint8_t seq[8];    // receive counter, least significant byte first; 6 used
    uint8_t key_len;
    uint8_t key[NL80211_KEY_MAX];
};

enum nl80211_tx_power_setting : uint32_t {
    NL80211_TX_POWER_AUTOMATIC = 0,
    NL80211_TX_POWER_LIMITED = 1,
    NL80211_TX_POWER_FIXED = 2,
};

struct nl80211_tx_power {
    uint32_t setting; // enum nl80211_tx_power_setting
    int32_t level;    // mBm
};

// Access categories in nl80211 numbering.
enum nl80211_ac : uint8_t {
    NL80211_AC_VO = 0,
    NL80211_AC_VI = 1,
    NL80211_AC_BE = 2,
    NL80211_AC_BK = 3
};

struct nl80211_txq_params {
    uint8_t ac; // enum nl80211_ac
    uint8_t aifs;
    uint16_t cwmin;
    uint16_t cwmax;
    uint16_t txop; // units of 32 microseconds
};

// One rule of the regulatory domain.
struct nl80211_reg_rule {
    uint32_t start_freq; // kHz
    uint32_t end_freq;
    uint32_t max_bandwidth;
    uint32_t max_antenna_gain; // mBi
    uint32_t max_eirp;         // mBm
    uint16_t flags;            // bits 0-7 the kernel's 0-7, 8 its bit 7 (no-IR), 9-14 its 11-16
};

// Reply records.

struct nl80211_event {
    uint32_t cmd; // 0 when nothing was decoded
    uint32_t ifindex;
    uint8_t addr[6];
    struct nl80211_chandef chandef;
};

struct nl80211_iface {
    uint32_t iftype; // 2 station, 3 access point, 6 monitor
    uint32_t ifindex;
    uint32_t wiphy;
    int32_t tx_power; // mBm
    struct nl80211_chandef chandef;
};

// nl80211_channel.flags
enum nl80211_channel_flag : uint16_t {
    NL80211_CHAN_DFS_USABLE = 1u << 0,
    NL80211_CHAN_DFS_UNAVAILABLE = 1u << 1,
    NL80211_CHAN_DFS_AVAILABLE = 1u << 2,
    NL80211_CHAN_DISABLED = 1u << 3,
    NL80211_CHAN_NO_IR = 1u << 4,
    NL80211_CHAN_IR_CONCURRENT = 1u << 5,
    NL80211_CHAN_RADAR = 1u << 6,
    NL80211_CHAN_INDOOR_ONLY = 1u << 7,
    NL80211_CHAN_NO_10MHZ = 1u << 8,
    NL80211_CHAN_NO_20MHZ = 1u << 9,
    NL80211_CHAN_NO_HT40_MINUS = 1u << 10,
    NL80211_CHAN_NO_HT40_PLUS = 1u << 11,
    NL80211_CHAN_NO_80MHZ = 1u << 12,
    NL80211_CHAN_NO_160MHZ = 1u << 13,
};

struct nl80211_channel {
    uint32_t freq;         // MHz
    uint32_t max_power;    // mBm
    uint32_t dfs_time;     // ms in the current DFS state
    uint32_t dfs_cac_time; // ms
    uint16_t flags;        // enum nl80211_channel_flag
};

struct nl80211_bitrate {
    uint32_t rate; // 100 kbit/s
    uint8_t flags; // bit 0: short preamble on 2.4 GHz
};

constexpr size_t NL80211_MAX_BANDS = 3; // 2.4 GHz, 5 GHz, 60 GHz
constexpr size_t NL80211_MAX_CHANNELS = 64;
constexpr size_t NL80211_MAX_BITRATES = 12;

// nl80211_band_info.flags
enum nl80211_band_flag : uint8_t {
    NL80211_BAND_HT = 1u << 0,
    NL80211_BAND_VHT = 1u << 1,
    NL80211_BAND_HE = 1u << 2,
};

struct nl80211_band_info {
    struct nl80211_channel channels[NL80211_MAX_CHANNELS];
    uint8_t num_channels; // 1 + the highest index seen
    struct nl80211_bitrate bitrates[NL80211_MAX_BITRATES];
    uint8_t num_bitrates;
    uint8_t ht_mcs_set[16];
    uint16_t ht_capa;
    uint8_t ampdu_factor;  // A-MPDU length exponent
    uint8_t ampdu_density; // A-MPDU minimum spacing
    uint32_t vht_capa;
    uint8_t vht_mcs_set[8];
    uint8_t he_phy_capa[11];
    uint8_t he_mac_capa[6];
    uint8_t he_mcs_set[12];
    uint8_t he_ppe[25];
    uint16_t he_6ghz_capa;
    uint8_t flags; // enum nl80211_band_flag
};

// nl80211_wiphy.capa
enum nl80211_wiphy_capa : uint16_t {
    NL80211_WIPHY_AP_UAPSD = 1u << 0,
    NL80211_WIPHY_SK_TX_STATUS = 1u << 1,
    NL80211_WIPHY_VIF_TXPOWER = 1u << 2,
    NL80211_WIPHY_STATIC_SMPS = 1u << 4,
    NL80211_WIPHY_DYNAMIC_SMPS = 1u << 5,
    NL80211_WIPHY_AP_CHAN_WIDTH_CHANGE = 1u << 6,
    NL80211_WIPHY_5MHZ = 1u << 7,
    NL80211_WIPHY_10MHZ = 1u << 8,
};

struct nl80211_wiphy {
    uint32_t index;
    char name[16];
    struct nl80211_band_info bands[NL80211_MAX_BANDS]; // by nl80211 band number
    uint8_t num_bands;                                 // 1 + the highest band number seen
    uint8_t coverage_class;
    uint8_t retry_short;
    uint8_t retry_long;
    uint32_t rts_threshold;
    uint32_t avail_antenna_rx;
    uint32_t avail_antenna_tx;
    uint32_t antenna_rx;
    uint32_t antenna_tx;
    uint32_t max_ap_assoc_sta;
    uint16_t capa; // enum nl80211_wiphy_capa
};

// nl80211_rate.flags
enum nl80211_rate_flag : uint16_t {
    NL80211_RATE_MCS_HT = 1u << 0,
    NL80211_RATE_MCS_VHT = 1u << 1,
    NL80211_RATE_MCS_HE = 1u << 2,
    NL80211_RATE_HE_DCM = 1u << 3,
    NL80211_RATE_HE_GI_SHIFT = 4, // 2 bits
    NL80211_RATE_HE_RU_SHIFT = 6, // 3 bits
    NL80211_RATE_SHORT_GI = 1u << 9,
    NL80211_RATE_5MHZ = 1u << 10,
    NL80211_RATE_10MHZ = 1u << 11,
    NL80211_RATE_40MHZ = 1u << 12,
    NL80211_RATE_80MHZ = 1u << 13,
    NL80211_RATE_80P80MHZ = 1u << 14,
    NL80211_RATE_160MHZ = 1u << 15,
};

struct nl80211_rate {
    // bit/s; 64 bits because HE rates pass the 4.29 Gbit/s a u32 can hold.
    uint64_t bitrate;
    uint8_t mcs;
    uint8_t nss;
    uint16_t flags; // enum nl80211_rate_flag
};

struct nl80211_station_info {
    uint8_t addr[6];
    struct nl80211_rate rx_rate;
    struct nl80211_rate tx_rate;
    uint64_t rx_bytes;
    uint64_t tx_bytes;
    uint32_t rx_packets;
    uint32_t tx_packets;
    uint32_t tx_retries;
    uint32_t tx_failed;
    uint64_t rx_airtime; // microseconds
    uint64_t tx_airtime;
    uint32_t inactive_time;       // ms
    uint32_t connected_time;      // s
    uint32_t expected_throughput; // kbit/s
    int8_t signal;                // dBm, last frame
    int8_t signal_avg;            // dBm
};

// Handle.

// Opens a handle of the "nl80211" family and reads its protocol features.
// Null with errno when the family cannot be resolved (ENOENT: no nl80211).
struct genl_handle *nl80211_open();
void nl80211_close(struct genl_handle *h);
int nl80211_join_group(struct genl_handle *h, const char *group);
int nl80211_event_fd(const struct genl_handle *h);
const char *nl80211_strerror(const struct genl_handle *h);
// Protocol-feature bits read at open (NL80211_PROTOCOL_FEATURE_*).
uint32_t nl80211_protocol_features(struct genl_handle *h);

// Regulatory domain.

// `alpha2`: two upper-case letters or "00"; anything else is EINVAL.
int nl80211_set_reg(struct genl_handle *h, const char *alpha2);
// The country (two characters and a NUL) and the first `room` rules; returns
// the number of rules, which may exceed `room`.
int nl80211_get_reg(struct genl_handle *h, char country[3], struct nl80211_reg_rule *rules,
                    size_t room);

// Radios and interfaces.

// The radio of interface `ifindex`, merged from every message of the reply
// (a split dump when the family supports it).
int nl80211_get_wiphy(struct genl_handle *h, uint32_t ifindex, struct nl80211_wiphy *wiphy);
int nl80211_get_interface(struct genl_handle *h, uint32_t ifindex, struct nl80211_iface *iface);
// The interfaces of radio `wiphy`: their count, of which the first `room`
// are stored.
int nl80211_list_interfaces(struct genl_handle *h, uint32_t wiphy, struct nl80211_iface *ifaces,
                            size_t room);
// Monitor flags (type 6 only): bits 1 to 6 are the nl80211 monitor flags.
int nl80211_set_iftype(struct genl_handle *h, uint32_t ifindex, uint32_t iftype,
                       uint32_t monitor_flags);
int nl80211_set_channel(struct genl_handle *h, uint32_t ifindex,
                        const struct nl80211_chandef *chandef);
// On interface `ifindex`, or on radio `wiphy` when ifindex is 0.
int nl80211_set_tx_power(struct genl_handle *h, uint32_t wiphy, uint32_t ifindex,
                         const struct nl80211_tx_power *power);
int nl80211_set_txq_params(struct genl_handle *h, uint32_t ifindex,
                           const struct nl80211_txq_params *params);

// Access points.  Beacon heads and tails are sent from the caller's memory.

int nl80211_start_ap(struct genl_handle *h, uint32_t ifindex, const void *head, size_t head_len,
                     const void *tail, size_t tail_len, uint32_t dtim_period,
                     uint32_t beacon_interval, const struct nl80211_chandef *chandef,
                     uint8_t smps_mode);
int nl80211_set_beacon(struct genl_handle *h, uint32_t ifindex, const void *head, size_t head_len,
                       const void *tail, size_t tail_len);
// Moves the BSS to `chandef` after `count` beacons announcing it; the byte at
// `counter_offset` of the announcing tail is the announcement's count.
int nl80211_switch_channel(struct genl_handle *h, uint32_t ifindex,
                           const struct nl80211_chandef *chandef, const void *head, size_t head_len,
                           const void *tail, size_t tail_len, const void *csa_head,
                           size_t csa_head_len, const void *csa_tail, size_t csa_tail_len,
                           uint16_t counter_offset, uint8_t count, bool block_tx);
int nl80211_stop_ap(struct genl_handle *h, uint32_t ifindex);
// At most NL80211_MAX_RATES basic rates (EINVAL for more); none when 0.
int nl80211_set_bss(struct genl_handle *h, uint32_t ifindex, const uint8_t *basic_rates,
                    size_t num_rates, bool short_preamble, bool short_slot_time, bool cts_prot,
                    bool non_gf_present, bool obss_non_ht_present, uint8_t ht_protection);

// Stations.

int nl80211_new_sta(struct genl_handle *h, uint32_t ifindex, const struct nl80211_sta *sta);
int nl80211_set_sta_flags(struct genl_handle *h, uint32_t ifindex, const uint8_t addr[6],
                          uint32_t mask, uint32_t set);
int nl80211_del_sta(struct genl_handle *h, uint32_t ifindex, const uint8_t addr[6]);
int nl80211_get_sta(struct genl_handle *h, uint32_t ifindex, const uint8_t addr[6],
                    struct nl80211_station_info *info);

// Keys.  A null or group address names a group key.

// EINVAL for a key longer than NL80211_KEY_MAX.
int nl80211_new_key(struct genl_handle *h, uint32_t ifindex, const uint8_t *addr, uint8_t idx,
                    const struct nl80211_key *key);
// Indexes 4 and 5 (management group keys) become the default management key.
int nl80211_set_default_key(struct genl_handle *h, uint32_t ifindex, const uint8_t *addr,
                            uint8_t idx);
int nl80211_del_key(struct genl_handle *h, uint32_t ifindex, const uint8_t *addr, uint8_t idx);
int nl80211_get_key(struct genl_handle *h, uint32_t ifindex, const uint8_t *addr, uint8_t idx,
                    struct nl80211_key *key);

// The 32-bit value nl80211 uses for a suite selector (WPA's TKIP and CCMP
// become their RSN equivalents), and back.
uint32_t nl80211_cipher_from_selector(const uint8_t selector[4]);
void nl80211_cipher_to_selector(uint32_t cipher, uint8_t selector[4]);

// Events.

// One receive pass on the event socket: 0 with the last well-formed event of
// the datagram in `ev` (command 0 when none), or -1 (EAGAIN: none pending;
// errno is not set, the cause is in h->error).
int nl80211_recv_event(struct genl_handle *h, struct nl80211_event *ev);

// Attribute names for error lines ("??" for types without one).
const char *nl80211_attr_name(unsigned type);
const char *nl80211_band_attr_name(unsigned type);
const char *nl80211_freq_attr_name(unsigned type);
const char *nl80211_bitrate_attr_name(unsigned type);

// Sysfs.  Paths are read below a root directory, "/" unless tests choose
// another (null restores "/").
void nl80211_set_sysfs_root(const char *root);
// The radio's permanent MAC address from its phy80211 link: 0 or -1.
int nl80211_get_phy_mac(uint32_t ifindex, uint8_t mac[6]);
// The product "mac80211/<driver>" and the driver's vendor (empty when not
// known) of radio `wiphy_name`: 0 or -1 after an error line.
int nl80211_get_driver_info(const char *wiphy_name, char *manufacturer, size_t manufacturer_size,
                            char *product, size_t product_size);

// Wireless extensions, on an open socket.

// The ioctl(2) through which the wireless-extension probes (and the vendor
// driver backends) reach drivers; tests install canned answers in its place
// (null restores ioctl(2)).
typedef int (*wext_ioctl_fn)(int sock, unsigned long request, void *arg);
void wext_set_ioctl(wext_ioctl_fn fn);
int wext_sys_ioctl(int sock, unsigned long request, void *arg);

// Returns the length the kernel reports, or the negative ioctl result.
int wext_ioctl(int sock, const char *ifname, unsigned long request, void *buf, uint16_t len);
// Reads private parameter `param` (SIOCDEVPRIVATE + 2): the first `len`
// bytes of the answer go to `out`.  Result as wext_ioctl.
int wext_get_private(int sock, const char *ifname, const char *param, void *out, uint16_t len);
// The MAC address of the radio behind "wlan<N>" or its virtual interfaces
// "wlan<N>-<suffix>": 0 or -1.
int wext_get_phy_mac(int sock, const char *ifname, uint8_t mac[6]);
// 0 when the interface is a wireless-extensions radio with a readable
// "channel" parameter, its MAC in `mac`; else -1.
int wext_probe(int sock, const char *ifname, uint8_t mac[6]);
