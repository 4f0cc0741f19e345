// The nl80211 backend, BSS half: BSS interfaces in access-point mode, their
// beacons and channel moves, stations and keys.
#include <net/if.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "lib80211/dot11_ie.h"
#include "lib80211/dot11_mib_tables.h"
#include "lib80211/dot11_util.h"
#include "libcommon/clock.h"
#include "libcommon/log.h"
#include "libcommon/netdev.h"
#include "libcommon/packet.h"
#include "libcommon/strings.h"
#include "vtrd_drv_int.h"

namespace
{

// Runs access-point interfaces over nl80211, along with their stations and keys. An interface must
// first be claimed in the driver's BSS table. Starting it then splits a beacon template around its
// TIM element, hands the pieces to the kernel and stores the template and channel in the table
// entry. Later updates compare against that stored state to choose between doing nothing,
// replacing the beacon, announcing a channel switch and restarting the BSS; release clears the
// entry. The station and key functions bypass the table and address the kernel by ifindex.
// Failures are reported as -1 with errno, which is why errno is saved around logging and cleanup
// calls.
constexpr uint32_t PHY_HT_PROTECTION = 3u << 8;
constexpr uint32_t PHY_NON_GF = 1u << 12;
constexpr uint32_t PHY_OBSS_NON_HT = 1u << 15;
constexpr uint32_t PHY_CTS_PROTECTION = 1u << 17;
constexpr uint32_t PHY_LONG_PREAMBLE = 1u << 18;
constexpr uint32_t PHY_SHORT_SLOT = 1u << 23;
constexpr unsigned BEACON_FIXED = 36; // header, timestamp, interval, capabilities
// Two header bytes plus three body bytes: switch mode, new channel, count.
constexpr size_t CSA_SIZE = 5;
constexpr uint8_t CSA_COUNT = 2;
constexpr uint8_t IF_OPER_UP_STATE = 6;

// An ifindex of 0 marks a free slot, so asking for index 0 yields null instead of matching an
// unused entry. The returned pointer refers to the table itself, and callers modify the entry
// through it.
struct vtrd_drv_bss *find_bss(struct vtrd_drv_nl80211 *d, unsigned ifindex)
{
    for (auto &b : d->bss)
        if (b.ifindex != 0 && b.ifindex == ifindex)
            return &b;
    return nullptr;
}

// A beacon template around its TIM element: head up to the TIM, tail after it.
struct split {
    // Both pointers point into the packet that was split, so that packet must outlive this struct
    // and must not be moved or trimmed while the pieces are in use.
    const uint8_t *head, *tail;
    size_t head_len, tail_len;
    size_t tim; // offset of the TIM element
};

// Finds the TIM element and describes what lies on either side of it. The TIM itself is left out
// because the kernel generates it afresh for each beacon. With a TIM at offset 60 that is 6 bytes
// long in a 200-byte template, head_len is 60, tail starts at 66 and tail_len is 134. Fails with
// EINVAL, leaving the struct unset, if the packet is chained or holds no TIM.
int split_beacon(const struct packet *beacon, struct split *s)
{
    // The head and tail are plain pointer ranges, which work only when the whole template sits in
    // one fragment.
    if (packet_is_chain(beacon)) {
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Beacon template is not contiguous");
        errno = EINVAL;
        return -1;
    }
    const uint8_t *data = beacon->data;
    int len = int(beacon->_fragsize);
    const uint8_t *tim =
        len > int(BEACON_FIXED)
            ? ieee80211_find_ie(data + BEACON_FIXED, len - int(BEACON_FIXED), WLAN_EID_TIM, 0)
            : nullptr;
    if (!tim) {
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "TIM IE missing in beacon template");
        errno = EINVAL;
        return -1;
    }
    s->head = data;
    s->head_len = size_t(tim - data);
    s->tim = s->head_len;
    s->tail = tim + dot11_ie_size(tim);
    s->tail_len = size_t(data + len - s->tail);
    return 0;
}

// Reads the two-bit field at bits 6 and 7 of bssOptions. Values 1 and 2 pass through; 0 and 3 both
// give 0. For example, 0x80 gives 2, while 0xc0 extracts 3 and so gives 0.
uint8_t smps_mode(const struct dot11_lmac_mib *lmac)
{
    unsigned mode = (lmac->bssOptions >> 6) & 3;
    return uint8_t(mode == 1 || mode == 2 ? mode : 0);
}

// Translates the phyState bits into the separate BSS parameters of nl80211. The preamble bit is
// inverted, since phyState records long preamble and the call takes short preamble. The HT
// protection field is shifted down to a value from 0 to 3, so phyState 0x300 gives 3. Starting a
// BSS passes the basic rates; updating one passes none.
int set_bss(struct vtrd_drv_nl80211 *d, unsigned ifindex, const uint8_t *rates, size_t count)
{
    uint32_t s = d->base.phy.phyState;
    return nl80211_set_bss(d->nl, ifindex, rates, count, !(s & PHY_LONG_PREAMBLE),
                           (s & PHY_SHORT_SLOT) != 0, (s & PHY_CTS_PROTECTION) != 0,
                           (s & PHY_NON_GF) != 0, (s & PHY_OBSS_NON_HT) != 0,
                           uint8_t((s & PHY_HT_PROTECTION) >> 8));
}

void log_bss(struct vtrd_drv_nl80211 *d, const char *name, const struct packet *beacon,
             const struct nl80211_chandef &c, const uint8_t *rates, size_t count)
{
    // Returns early so that the hex conversions below are not paid for when this level is off.
    if (!log_enabled__(LOG_MOD_VANTRELD, LOG_DEBUG4))
        return;
    const struct dot11_phy_mib &phy = d->base.phy;
    char hex[256];
    // Indexed by the nl80211 channel width value, so the order must follow that enumeration.
    // Values past the table are logged as unknown.
    static const char *const widths[] = {"20 non-HT", "20", "40", "80", "80+80", "160", "5", "10"};
    LOG(LOG_MOD_VANTRELD, LOG_DEBUG4, "BSS %s: Beacon[%u]=%s", name, unsigned(beacon->length),
        bin2hex(beacon->data, beacon->_fragsize, BIN2HEX_NOSEP, hex, sizeof(hex)));
    LOG(LOG_MOD_VANTRELD, LOG_DEBUG4, "BSS %s: Beacon-Interval=%u DTIM-Period=%u", name,
        unsigned(phy.dot11BeaconPeriod), unsigned(phy.dot11DTIMPeriod));
    LOG(LOG_MOD_VANTRELD, LOG_DEBUG4, "BSS %s: Channel=%u (%u+%u) %s", name, unsigned(c.freq),
        unsigned(c.center_freq1), unsigned(c.center_freq2),
        c.width < 8 ? widths[c.width] : "unknown");
    LOG(LOG_MOD_VANTRELD, LOG_DEBUG4, "BSS %s: Short-Preamble=%u Short-Slot=%u", name,
        unsigned(!(phy.phyState & PHY_LONG_PREAMBLE)),
        unsigned((phy.phyState & PHY_SHORT_SLOT) != 0));
    LOG(LOG_MOD_VANTRELD, LOG_DEBUG4, "BSS %s: CTS-Prot=%u Non-GF=%u OBSS-Non-HT=%u HT-Prot=%u",
        name, unsigned((phy.phyState & PHY_CTS_PROTECTION) != 0),
        unsigned((phy.phyState & PHY_NON_GF) != 0), unsigned((phy.phyState & PHY_OBSS_NON_HT) != 0),
        unsigned((phy.phyState & PHY_HT_PROTECTION) >> 8));
    if (count > 0)
        LOG(LOG_MOD_VANTRELD, LOG_DEBUG4, "BSS %s: Basic-Rates[%zu]=%s", name, count,
            bin2hex(rates, count, 0, hex, sizeof(hex)));
}

// Compares width, control frequency and both centre frequencies. A wider channel on the same
// control frequency therefore counts as a change, and vtrd_drv_nl80211_update_vif then moves the
// BSS instead of just replacing its beacon.
bool same_chandef(const struct nl80211_chandef &a, const struct nl80211_chandef &b)
{
    return a.width == b.width && a.freq == b.freq && a.center_freq1 == b.center_freq1 &&
           a.center_freq2 == b.center_freq2;
}

// The template's private copy; null with errno after a log line.
struct packet *copy_template(const struct packet *beacon, const char *name)
{
    struct packet *copy = packet_copy(beacon);
    if (!copy)
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to copy beacon template of interface %s: %s", name,
            strerror(errno));
    return copy;
}

// Saturates instead of wrapping: 5000000000 becomes 4294967295, where a plain cast would give
// 705032704.
uint32_t clamp32(uint64_t v)
{
    return v > UINT32_MAX ? UINT32_MAX : uint32_t(v);
}

#define MACF "%02x:%02x:%02x:%02x:%02x:%02x"
#define MACV(m) (m)[0], (m)[1], (m)[2], (m)[3], (m)[4], (m)[5]

} // namespace

// Claims a table slot for an interface of this phy and switches the interface to access-point
// mode. The BSS is not beaconing yet; that takes vtrd_drv_nl80211_start_vif. Fails with EINVAL for
// an interface of another phy, EEXIST for one already claimed and EBUSY when no slot is left.
int vtrd_drv_alloc_bss(struct vtrd_drv *drv, unsigned ifindex)
{
    struct vtrd_drv_nl80211 *d = vtrd_drv_nl(drv);
    char name[IF_NAMESIZE];
    if (!if_indextoname(ifindex, name)) {
        // Logging may change errno, so the value is kept and put back before returning. The same
        // pattern recurs throughout the error paths below.
        int err = errno;
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to get name for ifindex %u: %s", ifindex,
            strerror(err));
        errno = err;
        return -1;
    }
    struct nl80211_iface iface;
    if (nl80211_get_interface(d->nl, ifindex, &iface) < 0)
        return -1;
    if (iface.wiphy != d->wiphy) {
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Interface %s does not belong to phy%u", name,
            unsigned(d->wiphy));
        errno = EINVAL;
        return -1;
    }
    // The interface changes mode only when the table can take it.
    if (find_bss(d, ifindex)) {
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Interface %s is a BSS interface already", name);
        errno = EEXIST;
        return -1;
    }
    struct vtrd_drv_bss *free_entry = nullptr;
    for (auto &b : d->bss)
        if (b.ifindex == 0) {
            free_entry = &b;
            break;
        }
    if (!free_entry || d->num_bss >= VTRD_MAX_VIFS) {
        LOG(LOG_MOD_VANTRELD, LOG_DEBUG1, "No BSS interfaces available");
        errno = EBUSY;
        return -1;
    }
    if (nl80211_set_iftype(d->nl, ifindex, NL80211_IFTYPE_AP, 0) < 0) {
        int err = errno;
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to set iftype AP on %s: %s", name,
            nl80211_strerror(d->nl));
        errno = err;
        return -1;
    }
    *free_entry = {};
    // The slot is filled in after the mode change succeeded, so a failure above leaves both the
    // table and num_bss untouched. Setting ifindex is what marks the slot as taken.
    free_entry->ifindex = ifindex;
    d->num_bss++;
    return 0;
}

// Brings a claimed interface on air. The steps depend on each other: the interface must be up
// before the kernel accepts the queue and AP commands, and the BSS parameters are set once the AP
// exists. The table entry changes only after the last step succeeded, so a failure leaves the
// stored channel and beacon as they were.
int vtrd_drv_nl80211_start_vif(struct vtrd_drv *drv, unsigned ifindex,
                               const struct dot11_lmac_mib *bss, const struct packet *beacon)
{
    struct vtrd_drv_nl80211 *d = vtrd_drv_nl(drv);
    char name[IF_NAMESIZE];
    vtrd_drv_ifname(ifindex, name);
    struct vtrd_drv_bss *entry = find_bss(d, ifindex);
    if (!entry) {
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Unknown BSS interface %s", name);
        errno = ENOENT;
        return -1;
    }
    // The split below points into this copy, not into the caller's packet. On success the copy
    // passes to the table entry; on failure it is released at the end.
    struct packet *copy = copy_template(beacon, name);
    if (!copy)
        return -1;
    struct split s;
    uint8_t rates[DOT11_LMAC_MAX_RATES];
    size_t nrates = 0;
    struct nl80211_chandef c;
    int err;
    if (split_beacon(copy, &s) < 0)
        goto fail;
    // The top bit of a rate marks it as basic. Basic rates are collected with that bit removed and
    // others are skipped: 0x82 is stored as 0x02, while 0x0c is left out. The second loop bound
    // keeps both arrays within DOT11_LMAC_MAX_RATES.
    for (unsigned i = 0; i < bss->rateCount && i < DOT11_LMAC_MAX_RATES; i++)
        if (bss->dot11OperationalRateSet[i] & 0x80)
            rates[nrates++] = bss->dot11OperationalRateSet[i] & 0x7f;
    if (netdev_set_flags(ifindex, IFF_UP, IFF_UP) < 0) {
        err = errno;
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to bring up interface %s: %s", name,
            strerror(err));
        errno = err;
        goto fail;
    }
    {
        // AP EDCA entries in ACI order: best effort, background, video, voice.
        static const uint8_t ac[4] = {NL80211_AC_BE, NL80211_AC_BK, NL80211_AC_VI, NL80211_AC_VO};
        for (unsigned i = 0; i < 4; i++) {
            const struct dot11_edca_entry &e = drv->phy.dot11APEDCATable[i];
            struct nl80211_txq_params q = {ac[i], uint8_t(e.AIFSN), e.CWmin, e.CWmax, e.TXOPLimit};
            if (nl80211_set_txq_params(d->nl, ifindex, &q) < 0) {
                err = errno;
                LOG(LOG_MOD_VANTRELD, LOG_ERROR,
                    "Failed to set TX queue parameters on interface %s: %s", name, strerror(err));
                errno = err;
                goto fail;
            }
        }
    }
    vtrd_drv_nl80211_get_chandef(drv, &drv->phy, &c);
    if (nl80211_start_ap(d->nl, ifindex, s.head, s.head_len, s.tail, s.tail_len,
                         drv->phy.dot11DTIMPeriod, drv->phy.dot11BeaconPeriod, &c,
                         smps_mode(bss)) < 0) {
        err = errno;
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to start BSS on interface %s: %s", name,
            nl80211_strerror(d->nl));
        errno = err;
        goto fail;
    }
    if (set_bss(d, ifindex, rates, nrates) < 0) {
        err = errno;
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to configure BSS on interface %s: %s", name,
            nl80211_strerror(d->nl));
        errno = err;
        goto fail;
    }
    // Marks the link operational so that the network stack treats the interface as ready for
    // traffic.
    if (netdev_set_operstate(ifindex, IF_OPER_UP_STATE) < 0) {
        err = errno;
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to enable operational state on interface %s: %s",
            name, strerror(err));
        errno = err;
        goto fail;
    }
    log_bss(d, name, copy, c, rates, nrates);
    entry->chandef = c;
    // Drops the template of an earlier start, if there was one; the entry now owns the new copy.
    packet_release(entry->beacon);
    entry->beacon = copy;
    return 0;

fail:
    // Releasing the packet may change errno, and the caller needs the original cause.
    err = errno;
    packet_release(copy);
    errno = err;
    return -1;
}

// Applies a new beacon template and the current PHY settings to a running BSS. With an unchanged
// channel, the beacon is replaced if it differs. With a new channel in the same band, a channel
// switch is announced to the stations. With a new band, or when the announcement cannot be made,
// the AP is stopped and started again. So 5180 to 5220 MHz tries the announcement first, while
// 2412 to 5180 MHz goes straight to a restart.
int vtrd_drv_nl80211_update_vif(struct vtrd_drv *drv, unsigned ifindex, const struct packet *beacon)
{
    struct vtrd_drv_nl80211 *d = vtrd_drv_nl(drv);
    char name[IF_NAMESIZE];
    vtrd_drv_ifname(ifindex, name);
    struct vtrd_drv_bss *entry = find_bss(d, ifindex);
    // Starts as null because the first two failures reach the cleanup before any copy exists.
    struct packet *copy = nullptr;
    struct split s;
    struct nl80211_chandef c;
    bool announced = false;
    int err;
    if (!entry) {
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Unknown BSS interface %s", name);
        errno = ENOENT;
        goto fail;
    }
    // A stored beacon is the mark of a started BSS: allocation leaves it null and a successful
    // start sets it.
    if (!entry->beacon) {
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "BSS interface %s is not started", name);
        errno = ENOTCONN;
        goto fail;
    }
    if (!(copy = copy_template(beacon, name)) || split_beacon(copy, &s) < 0)
        goto fail;
    vtrd_drv_nl80211_get_chandef(drv, &drv->phy, &c);

    if (same_chandef(c, entry->chandef)) {
        // An identical template skips the kernel call. The BSS parameters are still refreshed
        // below, because phyState can change while the beacon stays the same.
        if (packet_compare(copy, entry->beacon) != 0 &&
            nl80211_set_beacon(d->nl, ifindex, s.head, s.head_len, s.tail, s.tail_len) < 0) {
            err = errno;
            LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed update beacon on BSS interface %s: %s", name,
                nl80211_strerror(d->nl));
            errno = err;
            goto fail;
        }
    } else {
        const struct nl80211_chandef &old = entry->chandef;
        int old_band = ieee80211_freq_to_band(int(old.freq));
        int new_band = ieee80211_freq_to_band(int(c.freq));
        if (old_band == new_band) {
            LOG(LOG_MOD_VANTRELD, LOG_DEBUG1,
                "Switching frequency from %u.%03u GHz @ %s MHz to %u.%03u GHz @ %s MHz on BSS "
                "interface %s",
                VTRD_GHZ(old.freq), vtrd_drv_nl80211_width_text(old.width), VTRD_GHZ(c.freq),
                vtrd_drv_nl80211_width_text(c.width), name);
            // The current beacon, with the announcement behind its last element.
            struct packet *cur = entry->beacon;
            // The element is appended in place, which needs an unchained packet with at least
            // CSA_SIZE bytes free behind its data. Otherwise the switch falls back to a restart.
            if (!packet_is_chain(cur) && packet_tailroom(cur) >= CSA_SIZE) {
                struct dot11_csa_request req = {CSA_COUNT, DOT11_CSA_PENDING};
                uint8_t *ie = packet_append(cur, CSA_SIZE);
                struct split a;
                if (ie && dot11_ie_write_csa(&drv->phy, &req, ie, CSA_SIZE) == int(CSA_SIZE) &&
                    split_beacon(cur, &a) == 0) {
                    // Position of the count byte within the tail, which the kernel needs in order
                    // to count down in the beacons it sends. The count is byte 4 of the element,
                    // so if the tail was 100 bytes long before the append, the offset is 104.
                    uint16_t offset = uint16_t(ie + 4 - a.tail);
                    announced =
                        nl80211_switch_channel(d->nl, ifindex, &c, s.head, s.head_len, s.tail,
                                               s.tail_len, a.head, a.head_len, a.tail, a.tail_len,
                                               offset, CSA_COUNT, false) == 0;
                    // Not an error yet, because the restart below still carries out the channel
                    // change.
                    if (!announced)
                        LOG(LOG_MOD_VANTRELD, LOG_DEBUG1,
                            "Failed to switch frequency on BSS interface %s: %s", name,
                            nl80211_strerror(d->nl));
                }
                // Takes the announcement off again, after the call that reads it. If a later step
                // fails, this packet stays the entry's stored beacon, and a leftover element would
                // spoil the next comparison and the next announcement.
                if (ie)
                    packet_trim(cur, CSA_SIZE);
            } else {
                LOG(LOG_MOD_VANTRELD, LOG_DEBUG1, "Insufficient beacon tailroom for CSA element");
            }
        } else {
            LOG(LOG_MOD_VANTRELD, LOG_DEBUG1,
                "Switching frequency band from %s to %s on BSS interface %s",
                ieee80211_band_name(unsigned(old_band)), ieee80211_band_name(unsigned(new_band)),
                name);
        }
        if (!announced) {
            LOG(LOG_MOD_VANTRELD, LOG_DEBUG1,
                "Restarting BSS on interface %s with frequency %u.%03u GHz @ %s MHz", name,
                VTRD_GHZ(c.freq), vtrd_drv_nl80211_width_text(c.width));
            // The result is ignored: what decides the outcome is whether the start that follows
            // succeeds.
            nl80211_stop_ap(d->nl, ifindex);
            if (nl80211_start_ap(d->nl, ifindex, s.head, s.head_len, s.tail, s.tail_len,
                                 drv->phy.dot11DTIMPeriod, drv->phy.dot11BeaconPeriod, &c,
                                 smps_mode(&drv->lmac)) < 0) {
                err = errno;
                LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to restart BSS on interface %s: %s", name,
                    nl80211_strerror(d->nl));
                errno = err;
                goto fail;
            }
        }
    }
    if (set_bss(d, ifindex, nullptr, 0) < 0) {
        err = errno;
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to configure BSS on interface %s: %s", name,
            nl80211_strerror(d->nl));
        errno = err;
        goto fail;
    }
    log_bss(d, name, copy, c, nullptr, 0);
    // Channel and beacon are recorded together, after the kernel calls have succeeded, so the next
    // update compares against what was last accepted. After an announced switch this is the target
    // channel, even though the countdown may still be running.
    entry->chandef = c;
    packet_release(entry->beacon);
    entry->beacon = copy;
    return 0;

fail:
    // Reached with errno set by the failing step. It is saved because both the release and the log
    // call may change it.
    err = errno;
    packet_release(copy);
    LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to update BSS on interface %s: %s", name,
        strerror(err));
    errno = err;
    return -1;
}

// Takes the BSS off air, brings the interface down and frees its slot. Teardown is best effort:
// failures are logged at debug level, the remaining steps still run and the result is 0 in every
// case. An ifindex without a table entry is stopped and taken down as well, but num_bss then stays
// as it is.
int vtrd_drv_release_bss(struct vtrd_drv *drv, unsigned ifindex)
{
    struct vtrd_drv_nl80211 *d = vtrd_drv_nl(drv);
    char name[IF_NAMESIZE];
    vtrd_drv_ifname(ifindex, name);
    // ENETDOWN means the interface is down already, so it is not worth a log line.
    if (nl80211_stop_ap(d->nl, ifindex) < 0 && errno != ENETDOWN)
        LOG(LOG_MOD_VANTRELD, LOG_DEBUG1, "Failed to stop BSS on interface %s: %s", name,
            nl80211_strerror(d->nl));
    if (netdev_set_flags(ifindex, 0, IFF_UP) < 0)
        LOG(LOG_MOD_VANTRELD, LOG_DEBUG1, "Failed to take down interface %s: %s", name,
            strerror(errno));
    if (struct vtrd_drv_bss *entry = find_bss(d, ifindex)) {
        packet_release(entry->beacon);
        *entry = {};
        d->num_bss--;
    }
    return 0;
}

// Adds an associated station to the kernel and authorizes it. The capabilities come from writing
// the station's information elements into a scratch buffer and copying their bodies out. Returns
// the association ID on success, so callers must test for a negative value rather than for
// nonzero.
int vtrd_drv_nl80211_add_sta(struct vtrd_drv *drv, unsigned ifindex,
                             const struct dot11_lsta_mib *lsta)
{
    struct vtrd_drv_nl80211 *d = vtrd_drv_nl(drv);
    char name[IF_NAMESIZE];
    vtrd_drv_ifname(ifindex, name);
    const uint8_t *mac = lsta->dot11StationID;
    struct nl80211_sta sta = {};
    memcpy(sta.addr, mac, 6);
    sta.aid = lsta->dot11AssociateID;
    sta.listen_interval = lsta->dot11ListenInterval;
    sta.capability = dot11_capab_from_lsta_mib(lsta);
    // Caps the count at DOT11_LMAC_MAX_RATES, which bounds the copy that follows.
    sta.supp_rates_len =
        lsta->rateCount < DOT11_LMAC_MAX_RATES ? lsta->rateCount : DOT11_LMAC_MAX_RATES;
    memcpy(sta.supp_rates, lsta->dot11OperationalRateSet, sta.supp_rates_len);

    int flags = netdev_get_flags(ifindex);
    // Flags that cannot be read are treated like an interface that is not running, so the
    // operational state is then set anyway.
    if ((flags < 0 || !(flags & IFF_RUNNING)) &&
        netdev_set_operstate(ifindex, IF_OPER_UP_STATE) < 0) {
        int err = errno;
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to enable operational state on interface %s: %s",
            name, strerror(err));
        errno = err;
        return -1;
    }

    uint8_t ie[56];
    int n;
    // The buffer is reused for each element, and a result shorter than expected leaves the
    // matching field empty. Byte 2 is the QoS information, directly after the two header bytes.
    if ((n = dot11_ie_write_qos_cap_lsta(lsta, ie, sizeof(ie))) >= 3) {
        sta.qos_capab = ie[2];
        sta.qos_capab_len = 1;
    }
    // In the WMM element the QoS information is byte 8, behind the header, OUI, type, subtype and
    // version. When both elements are written, this value replaces the one taken above.
    if ((n = dot11_ie_write_wmm_info_lsta(lsta, ie, sizeof(ie))) >= 9) {
        sta.qos_capab = ie[8];
        sta.qos_capab_len = 1;
    }
    // The length must match exactly, because a fixed-size body is copied from behind the two-byte
    // header.
    if ((n = dot11_ie_write_ht_cap_lsta(lsta, ie, sizeof(ie))) == int(2 + NL80211_HT_CAPAB_LEN)) {
        memcpy(sta.ht_capab, ie + 2, NL80211_HT_CAPAB_LEN);
        sta.ht_capab_len = NL80211_HT_CAPAB_LEN;
    }
    if ((n = dot11_ie_write_vht_cap_lsta(lsta, ie, sizeof(ie))) == int(2 + NL80211_VHT_CAPAB_LEN)) {
        memcpy(sta.vht_capab, ie + 2, NL80211_VHT_CAPAB_LEN);
        sta.vht_capab_len = NL80211_VHT_CAPAB_LEN;
    }
    if ((n = dot11_ie_write_he_cap_lsta(lsta, ie, sizeof(ie))) > 2 &&
        size_t(n) - 2 <= NL80211_HE_CAPAB_LEN) {
        memcpy(sta.he_capab, ie + 2, size_t(n) - 2);
        sta.he_capab_len = uint8_t(n - 2);
    }

    // A station already in the kernel (a re-association) is not ours to
    // remove when this add fails.
    if (nl80211_new_sta(d->nl, ifindex, &sta) < 0) {
        int err = errno;
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to add station " MACF " on %s: %s", MACV(mac),
            name, strerror(err));
        errno = err;
        return -1;
    }
    constexpr uint32_t authorized = 1u << NL80211_STA_FLAG_AUTHORIZED;
    // The flag is passed as both mask and value, so this bit is set and the other station flags
    // are left alone.
    if (nl80211_set_sta_flags(d->nl, ifindex, mac, authorized, authorized) < 0) {
        int err = errno;
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to authorize station " MACF " on %s: %s",
            MACV(mac), name, strerror(err));
        // Removes the station just added, so that a failed call does not leave an unauthorized
        // entry behind. The cause was saved first, since the removal can overwrite errno.
        nl80211_del_sta(d->nl, ifindex, mac);
        errno = err;
        return -1;
    }
    if (log_enabled__(LOG_MOD_VANTRELD, LOG_DEBUG4)) {
        // Three characters per byte, for two hex digits and a separator, plus the terminator.
        char hex[3 * NL80211_HE_CAPAB_LEN + 1];
        LOG(LOG_MOD_VANTRELD, LOG_DEBUG4, "STA " MACF ": AID=%u Capability=%04x Listen-Interval=%u",
            MACV(mac), unsigned(sta.aid), unsigned(sta.capability), unsigned(sta.listen_interval));
        LOG(LOG_MOD_VANTRELD, LOG_DEBUG4, "STA " MACF ": Supported-Rates[%u]=%s", MACV(mac),
            unsigned(sta.supp_rates_len),
            bin2hex(sta.supp_rates, sta.supp_rates_len, 0, hex, sizeof(hex)));
        if (sta.qos_capab_len)
            LOG(LOG_MOD_VANTRELD, LOG_DEBUG4, "STA " MACF ": QoS-Capabilities[%u]=%s", MACV(mac),
                1u, bin2hex(&sta.qos_capab, 1, 0, hex, sizeof(hex)));
        if (sta.ht_capab_len)
            LOG(LOG_MOD_VANTRELD, LOG_DEBUG4, "Add STA " MACF ": HT-Capabilities[%u]=%s", MACV(mac),
                unsigned(sta.ht_capab_len),
                bin2hex(sta.ht_capab, sta.ht_capab_len, 0, hex, sizeof(hex)));
        if (sta.vht_capab_len)
            LOG(LOG_MOD_VANTRELD, LOG_DEBUG4, "STA " MACF ": VHT-Capabilities[%u]=%s", MACV(mac),
                unsigned(sta.vht_capab_len),
                bin2hex(sta.vht_capab, sta.vht_capab_len, 0, hex, sizeof(hex)));
        if (sta.he_capab_len)
            LOG(LOG_MOD_VANTRELD, LOG_DEBUG4, "STA " MACF ": HE-Capabilities[%u]=%s", MACV(mac),
                unsigned(sta.he_capab_len),
                bin2hex(sta.he_capab, sta.he_capab_len, 0, hex, sizeof(hex)));
    }
    return sta.aid;
}

int vtrd_drv_nl80211_del_sta(struct vtrd_drv *drv, unsigned ifindex, const uint8_t *mac)
{
    return nl80211_del_sta(vtrd_drv_nl(drv)->nl, ifindex, mac);
}

// Translates the kernel's station statistics into the driver's counter structure. The output is
// left untouched when the query fails; otherwise it is cleared first, so counters without a source
// here read as 0.
int vtrd_drv_nl80211_get_sta_info(struct vtrd_drv *drv, unsigned ifindex, const uint8_t *mac,
                                  struct dot11Counters *out)
{
    struct nl80211_station_info info;
    if (nl80211_get_sta(vtrd_drv_nl(drv)->nl, ifindex, mac, &info) < 0)
        return -1;
    memset(out, 0, sizeof(*out));
    out->dot11ReceivedFragmentCount = info.rx_packets;
    out->dot11ReceivedFragmentOctets = info.rx_bytes;
    out->dot11TransmittedFragmentCount = info.tx_packets;
    out->dot11TransmittedFragmentOctets = info.tx_bytes;
    out->dot11FailedCount = info.tx_failed;
    out->dot11RetryCount = info.tx_retries;
    // An all-zero time means the shared clock has not been sampled yet, so it is read before being
    // used.
    if (time_now.tv_sec == 0 && time_now.tv_usec == 0)
        time_update();
    // Turns the idle time in milliseconds into the moment of last activity. With the clock at 1000
    // and 3500 ms idle, 3500 / 1000 truncates to 3 and the result is 997. An idle time longer than
    // the clock value would go negative and is stored as 0.
    int64_t seen = time_now.tv_sec - int64_t(info.inactive_time / 1000);
    out->dot11ReceiveTimeStamp = uint32_t(seen > 0 ? seen : 0);
    out->dot11ReceiveSignalLevel = info.signal_avg;
    // Rates and throughput pass 4.29 Gbit/s on HE links: the counters saturate.
    out->dot11ReceiveDataRate = clamp32(info.rx_rate.bitrate);
    out->dot11TransmitDataRate = clamp32(info.tx_rate.bitrate);
    // Widened to 64 bits before multiplying, since 5000000 * 1000 would already wrap in 32 bits
    // and the clamp would then see a small, wrong value.
    out->dot11EstimatedThroughput = clamp32(uint64_t(info.expected_throughput) * 1000);
    return 0;
}

// Installs a key and then makes it the default for its index. The order matters, because the
// kernel can only select a key it already holds. Fails if either step fails, with errno left from
// that step.
int vtrd_drv_nl80211_install_key(struct vtrd_drv *drv, unsigned ifindex, const uint8_t *mac,
                                 uint32_t suite, uint8_t idx, const uint8_t *key, size_t len)
{
    struct vtrd_drv_nl80211 *d = vtrd_drv_nl(drv);
    struct nl80211_key k = {};
    memcpy(k.cipher, &suite, 4);
    // Bounds the length to the size of the key buffer, so the copy below cannot run past it.
    k.key_len = uint8_t(len < NL80211_KEY_MAX ? len : NL80211_KEY_MAX);
    memcpy(k.key, key, k.key_len);
    if (nl80211_new_key(d->nl, ifindex, mac, idx, &k) < 0 ||
        nl80211_set_default_key(d->nl, ifindex, mac, idx) < 0)
        return -1;
    return 0;
}

int vtrd_drv_nl80211_delete_key(struct vtrd_drv *drv, unsigned ifindex, const uint8_t *mac,
                                uint8_t idx)
{
    return nl80211_del_key(vtrd_drv_nl(drv)->nl, ifindex, mac, idx);
}

// Reads the packet number of a key as a 64-bit value. The output is written only when the query
// succeeds.
int vtrd_drv_nl80211_get_key_seq(struct vtrd_drv *drv, unsigned ifindex, const uint8_t *mac,
                                 uint8_t idx, uint64_t *seq)
{
    struct nl80211_key k;
    if (nl80211_get_key(vtrd_drv_nl(drv)->nl, ifindex, mac, idx, &k) < 0)
        return -1;
    // The counter has six bytes, least significant first, and the two remaining bytes stay zero.
    // On a little-endian host the bytes 05 01 00 00 00 00 therefore read as 0x105, or 261.
    uint8_t bytes[8] = {};
    memcpy(bytes, k.seq, 6);
    memcpy(seq, bytes, 8);
    return 0;
}
