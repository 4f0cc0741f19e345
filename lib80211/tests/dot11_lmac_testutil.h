// The low-level MAC's fake host: it records every callback, runs the
// library's timers on a real timer wheel driven by a fake clock, captures the
// log lines, and holds the station frames that dot11_lmac_frames.py made
// with scapy.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib80211/dot11_ie.h"
#include "lib80211/dot11_lmac.h"
#include "lib80211/dot11_util.h"
#include "libcommon/bytes.h"
#include "libcommon/clock.h"
#include "libcommon/log.h"
#include "libcommon/mempool.h"
#include "libcommon/packet.h"
#include "libcommon/timer.h"

namespace lmactest
{

using bytes = std::vector<uint8_t>;

// Two hex digits make one byte, so "b000" becomes {0xb0, 0x00}. An odd digit at the end is dropped
// by the halved size, and std::stoul throws when a pair does not start with a hex digit.
inline bytes unhex(const std::string &s)
{
    bytes out(s.size() / 2);
    for (size_t i = 0; i < out.size(); i++)
        out[i] = (uint8_t)std::stoul(s.substr(2 * i, 2), nullptr, 16);
    return out;
}

// Output of dot11_lmac_frames.py.
const std::map<std::string, std::string> frames = {
    {"auth_open", "b00000000200000000010200000000020200000000011000000001000000"},
    {"auth_open_again", "b00000000200000000010200000000020200000000012000000001000000"},
    {"auth_open_t3", "b00000000200000000010200000000020200000000011000000003000000"},
    {"auth_shared", "b00000000200000000010200000000020200000000011000010001000000"},
    {"auth_broadcast", "b0000000ffffffffffff0200000000020200000000011000000001000000"},
    {"assoc_req",
     "00000000020000000001020000000002020000000001300004310a0000087665766972617265010882848b960c12"
     "182432043048606c2d1a6f0117ffff000000000000000000000000000000000000000000bf0c62008003faff0000"
     "faff0000dd070050f202000100"},
    {"assoc_req_legacy",
     "00000000020000000001020000000002020000000001300004310a0000087665766972617265010502040b166c"},
    {"assoc_req_rsn_psk",
     "00000000020000000001020000000002020000000001300004310a0000087665766972617265010882848b960c12"
     "182432043048606c30140100000fac040100000fac040100000fac020000"},
    {"assoc_req_rsn_ft",
     "00000000020000000001020000000002020000000001300004310a0000087665766972617265010882848b960c12"
     "182432043048606c30140100000fac040100000fac040100000fac040000"},
    {"assoc_req_norates",
     "00000000020000000001020000000002020000000001300004310a0000087665766972617265"},
    {"assoc_req_noht",
     "00000000020000000001020000000002020000000001300004310a0000087665766972617265010882848b960c12"
     "182432043048606c"},
    {"assoc_req_novht",
     "00000000020000000001020000000002020000000001300004310a0000087665766972617265010882848b960c12"
     "182432043048606c2d1a6f0117ffff000000000000000000000000000000000000000000"},
    {"reassoc_req",
     "20000000020000000001020000000002020000000001300004310a0002000000000100087665766972617265010882"
     "848b960c12182432043048606c"},
    {"probe_wildcard", "40000000ffffffffffff02000000000202000000000110000000010882848b960c121824"},
    {"probe_ssid",
     "40000000020000000001020000000002020000000001100000087665766972617265010882848b960c121824"},
    {"probe_other",
     "4000000002000000000102000000000202000000000110000009656c73657768657265010882848b960c121824"},
    {"probe_nossid", "400000000200000000010200000000020200000000011000010882848b960c121824"},
    {"data",
     "080100000200000000010200000000020200000000995000aaaa0300000008004500005c00010000401166860a00"
     "00020a000009138813890048b53378787878787878787878787878787878787878787878787878787878787878787"
     "878787878787878787878787878787878787878787878787878787878787878787878"},
    {"data_fromds", "080200000200000000010200000000020200000000990000aaaa0300000000007979797979797979"},
    {"nullfunc", "481100000200000000010200000000020200000000010000"},
    {"action_sa_query", "d0000000020000000001020000000002020000000001100008001234"},
    {"action_block_ack", "d000000002000000000102000000000202000000000110000300010210000010"},
    {"deauth", "c000000002000000000102000000000202000000000110000300"},
    {"disassoc", "a000000002000000000102000000000202000000000110000800"},
    {"short15", "b00000000200000000010200000000"},
    {"action_noack_24", "e00000000200000000010200000000020200000000011000"},
    {"mgmt_order_24", "b08000000200000000010200000000020200000000011000"},
    {"ies_overrun",
     "00000000020000000001020000000002020000000001300004310a0000087665766972617265010882848b960c"},
};

inline uint8_t lmac_flags_of(const packet *p)
{
    return dot11_tag_of(p)->lmac_flags;
}

// An unknown name throws std::out_of_range from at(), so a typo fails the test at once and does
// not yield an empty frame.
inline bytes frame_of(const std::string &name)
{
    return unhex(frames.at(name));
}

// The frames above carry these same addresses: bssid as Address 1 and Address 3 (bar the broadcast
// probe's), sta_addr as Address 2, which from() overwrites for other stations.
const bytes bssid = {0x02, 0, 0, 0, 0, 0x01};
const bytes sta_addr = {0x02, 0, 0, 0, 0, 0x02};
const bytes ssid_ie = {0, 8, 'v', 'e', 'v', 'i', 'r', 'a', 'r', 'e'};
// The BSS's own HT Capabilities: 20 MHz, short GI 20, one stream (MCS 0-7).
const bytes bss_ht_cap = {45,   26,   0x2c, 0x00, 0x17, 0xff, 0, 0, 0, 0, 0, 0, 0, 0,
                          0,    0,    0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0};
// The MCS maps are little endian 0xfffe: the lowest two bits (2) allow MCS 0-9 on one stream, and
// the pairs of ones above mark the other seven streams as unsupported.
const bytes bss_vht_cap = {191, 12, 0x20, 0x00, 0x00, 0x00, 0xfe, 0xff, 0, 0, 0xfe, 0xff, 0, 0};

constexpr uint32_t MAC_HR = 1u << 12, MAC_OFDM = 1u << 13, MAC_ERP = 1u << 14, MAC_HT = 1u << 15,
                   MAC_VHT = 1u << 16, MAC_QOS = 1u << 17, MAC_WMM = 1u << 18;

// A 2.4 GHz HT BSS with all twelve rates, basic 1, 2, 5.5, 11 and 12 Mbit/s.
inline dot11_lmac_mib bss_record()
{
    // Starts from the library's defaults so that a test only has to change the fields it is about.
    // The record is returned by value, so edits to it do not reach other tests.
    dot11_lmac_mib m = dot11_default_lmac_mib;
    memcpy(m.dot11StationID, bssid.data(), 6);
    // Rates count in units of 500 kbit/s with the top bit marking a basic rate: 0x82 is basic 1
    // Mbit/s, 0x98 is 0x80 + 24, basic 12 Mbit/s, and 0x6c is 108, plain 54 Mbit/s.
    const uint8_t rates[] = {0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x98, 0x24, 0x30, 0x48, 0x60, 0x6c};
    memcpy(m.dot11OperationalRateSet, rates, sizeof rates);
    m.rateCount = sizeof rates;
    m.macOptions = MAC_HR | MAC_OFDM | MAC_ERP | MAC_QOS | MAC_WMM;
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and so compiles
    // only in void functions. The other helpers here that return something follow the same rule.
    EXPECT_EQ(dot11_ie_parse_ht_cap_lmac(bss_ht_cap.data(), &m), 0);
    return m;
}

// One callback as it was seen. The frame is a copy and stays readable after the packet is
// released; it is empty for the kinds without a packet, and sta is null for "template".
struct Event {
    std::string kind; // "tx", "rx" (to the high-level MAC), "assoc", "disassoc", "template"
    bytes frame;
    uint32_t ms; // since the test's start
    dot11_lsta *sta;
};

// One request to arm a timer, with the delay the library asked for. The pointer serves to tell
// which timer it was, by comparing addresses.
struct TimerStart {
    struct timer *timer;
    uint32_t ms;
};

class Host;
// The library's callbacks are plain functions without a context argument, so they find the running
// fixture here. They use it unchecked: it must be set before the first library call or log line
// and stay set through the purges in TearDown().
inline Host *host = nullptr;

// Fixture that plays the host around one BSS. A test calls start() once, creates records with
// station(), pushes frames through the two chains with rx() and tx(), moves time with advance(),
// and then looks at the events, lines and starts that the static callbacks collected.
class Host : public ::testing::Test
{
  protected:
    // The fake clock starts at 1000 s unless a test moves it.
    uint64_t start_ms = 1000000;

    // Enough for a handful of stations. A fixture that needs another pool overrides SetUp() and
    // calls SetUpPool() with its own sizes.
    void SetUp() override { SetUpPool(1024, 512); }

    void SetUpPool(uint32_t buffer, uint32_t count)
    {
        // Comes before the log sink is replaced below, since capture() writes into host->lines.
        host = this;
        packet_config cfg = packet_config_default;
        cfg.buffer_size = buffer;
        cfg.packet_count = count;
        pool = packet_pool_create(&cfg);
        ASSERT_NE(pool, nullptr);
        // Both views of the clock are set to the same moment first, so set_clock() adds a
        // difference of 0 and merely fills time_now. With now still 0 it would count the start
        // time twice: 2000000 ms for a start of 1000000.
        clock_ms = start_ms;
        now = (uint32_t)start_ms;
        set_clock((uint32_t)start_ms);
        wheel = timetable_create((uint32_t)start_ms);
        ASSERT_NE(wheel, nullptr);
        // The sink and the configuration are process-wide, so they are saved here and put back in
        // TearDown() for the tests that follow.
        saved_sink = log_sink;
        saved_config = log_config;
        log_sink = capture;
        log_config.level = 4;
        log_config.modules = LOG_MOD_DOT11;
    }

    void TearDown() override
    {
        // Stations go before the BSS they point to, and both before the wheel and the pool,
        // because purging stops timers and gives cached packets back. The callbacks and the log
        // sink still work during this, which is why host is cleared last.
        for (auto &s : stations)
            if (s->bss != nullptr)
                dot11_lmac_purge_sta(s.get());
        // A test that did not get through start() has no initialised BSS to purge.
        if (started)
            dot11_lmac_purge_bss(&bss);
        EXPECT_EQ(timetable_count(wheel), 0u) << "a purged station left a timer armed";
        timetable_destroy(wheel);
        // Checked after the purges, when the caches should be empty too, and before the fixture
        // lets go of the pool.
        EXPECT_EQ(pool->info.memUsedObjects, 0u) << "the MAC leaked packets";
        mempool_put(pool);
        log_sink = saved_sink;
        log_config = saved_config;
        host = nullptr;
    }

    // ---- the fake clock and timers ----

    // The monotonic clock runs on in 64 bits; `now` is its wrapping
    // millisecond view.
    void set_clock(uint32_t ms)
    {
        // The unsigned difference survives the wrap: from 0xfffffff0 to 0x10 it adds 32 ms. For
        // the same reason time cannot go backwards here; a smaller value counts as almost 2^32 ms
        // ahead.
        clock_ms += (uint32_t)(ms - now);
        now = ms;
        // For example 1000250 ms becomes 1000 s and 250000 us.
        time_now.tv_sec = (int64_t)(clock_ms / 1000);
        time_now.tv_usec = (int64_t)(clock_ms % 1000) * 1000;
    }

    // Taken from the 64-bit clock, so it keeps counting from zero when now wraps in the middle of
    // a test.
    uint32_t elapsed() const { return (uint32_t)(clock_ms - start_ms); }

    // Moves the clock forward, firing every timer on its millisecond.
    void advance(uint32_t ms)
    {
        // May wrap past zero; the loop therefore compares it with now only by difference and by
        // equality.
        uint32_t end = now + ms;
        for (unsigned rounds = 0;; rounds++) {
            // A callback that keeps arming its timer with a delay of 0 would otherwise loop here
            // forever.
            ASSERT_LT(rounds, 1000000u) << "timers keep firing without the clock moving";
            uint32_t next = timetable_next(wheel);
            uint32_t step = end - now;
            if (next != UINT32_MAX) {
                // The wheel's answer counts from its own last time, not from now. The signed
                // comparison turns an overdue timer into a wait of 0. With advance(500) and a
                // timer due in 200 ms the first step is 200, and the next round has 300 left.
                uint32_t due = wheel->_last + next;
                uint32_t wait = (int32_t)(due - now) > 0 ? due - now : 0;
                step = std::min(step, wait);
            }
            // The clock moves before the wheel runs, so a callback that reads the time sees the
            // timer's own deadline and not the end of the whole advance.
            set_clock(now + step);
            timetable_set_now(wheel, now);
            timetable_manage(wheel);
            // Reaching the end is not enough while something is due at this very millisecond. This
            // also lets advance(0) run timers armed with a delay of 0.
            if (now == end && (timetable_next(wheel) != 0))
                break;
        }
    }

    // ---- the MAC ----

    void start(const dot11_lmac_mib &m, const bytes &extra = ssid_ie)
    {
        // Passing {} for extra starts the BSS without any high-level MAC elements, not even an
        // SSID.
        ASSERT_EQ(dot11_lmac_init(&bss, &m, &ops, pool, extra.data(), extra.size()), 0);
        // Reached only when the init succeeded, since ASSERT returns on failure; TearDown() relies
        // on that.
        started = true;
    }

    dot11_lsta *station(const bytes &addr = sta_addr)
    {
        // Each record is allocated on its own, so its address stays the same when the vector
        // grows. Timers, events and the tests hold plain pointers to it.
        stations.push_back(std::make_unique<dot11_lsta>());
        dot11_lsta *s = stations.back().get();
        dot11_lmac_init_sta(&bss, s, addr.data());
        return s;
    }

    // The scapy frame with the station's address as Address 2.
    static bytes from(const std::string &name, const dot11_lsta *s)
    {
        // Address 2 takes bytes 10 to 15, so a frame needs 16 bytes to be patched; "short15" stays
        // as it is.
        bytes f = frame_of(name);
        if (f.size() >= 16)
            memcpy(f.data() + 10, s->mib.dot11StationID, 6);
        return f;
    }

    packet *packet_of(const bytes &f)
    {
        // The caller owns the packet and has to release it. When the pool is empty the test is
        // marked failed and null is returned.
        packet *p = packet_alloc(pool, f.size());
        EXPECT_NE(p, nullptr);
        if (p != nullptr)
            memcpy(p->data, f.data(), f.size());
        return p;
    }

    // Runs a frame through a chain; `out` gets what came out when it passed.
    int rx(dot11_lsta *s, const bytes &f, bytes *out = nullptr)
    {
        packet *p = packet_of(f);
        // The chain works on the packet in place and leaves the caller's reference alone, so the
        // bytes can still be read afterwards and the release below is the caller's own. The copy
        // is made whatever the result, and is meaningful only for 0.
        int r = dot11_lmac_receive(s, p);
        if (out != nullptr)
            out->assign(p->data, p->data + p->length);
        packet_release(p);
        return r;
    }
    int rx(dot11_lsta *s, const std::string &name, bytes *out = nullptr)
    {
        // The named frame is readdressed to come from this station, so one capture serves any
        // number of them.
        return rx(s, from(name, s), out);
    }
    // The counterpart of rx() for frames from the high-level MAC. Since the chain rewrites the
    // packet, out shows fields it filled in, such as the AID of an Association Response.
    int tx(dot11_lsta *s, const bytes &f, bytes *out = nullptr)
    {
        packet *p = packet_of(f);
        int r = dot11_lmac_send(s, p);
        if (out != nullptr)
            out->assign(p->data, p->data + p->length);
        packet_release(p);
        return r;
    }

    // Answers from the high-level MAC.
    bytes hmac_auth(const dot11_lsta *s, uint16_t alg, uint16_t trans, uint16_t status)
    {
        // The answer that fits "auth_open" is algorithm 0, transaction 2, status 0.
        return build([&](packet *p) {
            return dot11_make_auth(p, bssid.data(), s->mib.dot11StationID, false, alg, trans,
                                   status, nullptr, 0);
        });
    }
    // Subtype 1 makes an Association Response and 3 a Reassociation Response. The capability and
    // AID that the station sees are left for the transmit chain to fill in.
    bytes hmac_assoc_resp(const dot11_lsta *s, unsigned subtype, uint16_t status,
                          const bytes &ies = {})
    {
        // The list has a single slot, which is null when there are no elements to add.
        const uint8_t *list[] = {ies.empty() ? nullptr : ies.data()};
        bytes f = build([&](packet *p) {
            return dot11_make_assoc_resp(p, bssid.data(), s->mib.dot11StationID, subtype, 0,
                                         status, list, 1);
        });
        // Several elements in `ies`: the builder took the first only.
        if (!ies.empty() && ies.size() > dot11_ie_size(ies.data()))
            f.insert(f.end(), ies.begin() + dot11_ie_size(ies.data()), ies.end());
        return f;
    }
    template <typename F> bytes build(F f)
    {
        // Starts from an empty packet that the builder appends to, and copies the bytes out before
        // the packet returns to the pool.
        packet *p = packet_alloc(pool, 0);
        EXPECT_EQ(f(p), 0);
        bytes out(p->data, p->data + p->length);
        packet_release(p);
        return out;
    }

    // Authenticates and associates through remote answers.
    void associate(dot11_lsta *s, const std::string &req = "assoc_req")
    {
        // The order matters: an answer is accepted only against a request that came before it. A
        // failed ASSERT leaves this helper only, and the calling test goes on.
        ASSERT_EQ(rx(s, "auth_open"), 0);
        ASSERT_EQ(tx(s, hmac_auth(s, 0, 2, 0)), 0);
        ASSERT_EQ(rx(s, req), 0);
        bytes out;
        ASSERT_EQ(tx(s, hmac_assoc_resp(s, 1, 0), &out), 0);
        ASSERT_TRUE(s->_impl.sta_flags & DOT11_LSTA_ASSOCIATED);
    }

    // ---- what came out ----

    std::vector<Event> take(const std::string &kind)
    {
        // Events of the other kinds stay in their order. Tests also call this without using the
        // result, to discard what came earlier.
        std::vector<Event> got, rest;
        for (auto &e : events)
            (e.kind == kind ? got : rest).push_back(e);
        events = rest;
        return got;
    }
    bool logged(const std::string &text) const
    {
        // Searches everything since the last lines.clear(), so clear first when a message must be
        // new or must be absent.
        for (const auto &l : lines)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }
    std::string all_lines() const
    {
        std::string s;
        for (const auto &l : lines)
            s += l + "\n";
        return s;
    }

    // These readers do not check the length. In a management frame the fixed fields start at 24:
    // an Association Response has its capability at 24, status at 26 and AID at 28, and a
    // Disassociation its reason at 24.
    static uint16_t fc(const bytes &f) { return load_le16(f.data()); }
    static unsigned subtype(const bytes &f) { return ieee80211_fc_subtype(fc(f)); }
    static uint16_t u16(const bytes &f, size_t off) { return load_le16(f.data() + off); }

    // ---- callbacks ----

    static void record(const char *kind, dot11_lsta *s, const packet *p)
    {
        Event e{kind, {}, host->elapsed(), s};
        if (p != nullptr)
            e.frame.assign(p->data, p->data + p->length);
        host->events.push_back(e);
        // Keeps sent and delivered frames together in the order they appeared; take() does not
        // remove them from here.
        if (p != nullptr)
            host->all_frames.push_back(e.frame);
    }
    static void cb_transmit(dot11_lsta *s, packet *p) { record("tx", s, p); }
    static void cb_deliver(dot11_lsta *s, packet *p)
    {
        // Recorded before the hook runs, so whatever the hook's answer triggers is listed after
        // the delivery that caused it.
        record("rx", s, p);
        // A high-level MAC in the same process may answer before deliver returns.
        if (host->on_deliver)
            host->on_deliver(s, p);
    }
    static int cb_associated(dot11_lsta *s)
    {
        // The event is recorded even when the host then refuses, so an "assoc" event alone does
        // not prove that the station was admitted.
        record("assoc", s, nullptr);
        return host->refuse ? -1 : 0;
    }
    static void cb_disassociated(dot11_lsta *s)
    {
        // The callback has to run before the library clears the AID, so that a host can still look
        // the station up by it.
        EXPECT_NE(s->mib.dot11AssociateID, 0) << "the record is still whole";
        record("disassoc", s, nullptr);
    }
    static void cb_template_changed(dot11_lmac *) { record("template", nullptr, nullptr); }
    static void cb_timer_start(dot11_lmac *, struct timer *t, uint32_t ms, timer_cb cb)
    {
        // Re-arming adds another entry, so a test can see each delay that was asked for and not
        // just the latest.
        host->starts.push_back({t, ms});
        timetable_schedule(host->wheel, t, ms, cb);
    }
    static void cb_timer_stop(dot11_lmac *, struct timer *t) { timetable_cancel(host->wheel, t); }

    static void capture(int, const char *, unsigned, const char *fmt, ...)
    {
        // A line longer than 1023 characters is cut, and logged() would not find text beyond that.
        char buf[1024];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
        host->lines.push_back(buf);
    }

    // Filled by position, so the order must follow the struct. Transmit and deliver have the same
    // signature, and swapping them would compile. The sixth callback is left null.
    dot11_lmac_ops ops = {cb_transmit,         cb_deliver,     cb_associated, cb_disassociated,
                          cb_template_changed, nullptr,        cb_timer_start, cb_timer_stop};

    mempool *pool = nullptr;
    timetable *wheel = nullptr;
    uint32_t now = 0;
    uint64_t clock_ms = 0;
    dot11_lmac bss{};
    bool started = false;
    bool refuse = false;
    std::function<void(dot11_lsta *, packet *)> on_deliver;
    std::vector<std::unique_ptr<dot11_lsta>> stations;
    std::vector<Event> events;
    std::vector<bytes> all_frames;
    std::vector<TimerStart> starts;
    std::vector<std::string> lines;
    log_sink_fn saved_sink = nullptr;
    struct log_config saved_config = {};
};

} // namespace lmactest
