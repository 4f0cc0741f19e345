// The high-level MAC tests' host: a pool, a timer wheel on a fake clock, the
// callbacks recording what comes out, captured log lines, and the frames a
// station (or the network side) would send.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "../../libcommon/tests/hexutil.h"
#include "lib80211/dot11_cipher.h"
#include "lib80211/dot11_hmac.h"
#include "lib80211/dot11_util.h"
#include "libcommon/clock.h"
#include "libcommon/log.h"
#include "libcommon/mempool.h"
#include "libcommon/packet.h"
#include "libcommon/timer.h"

namespace hmactest
{

using bytes = std::vector<uint8_t>;

// The first octets 02 and 0a leave the group bit clear, so these three work as unicast sources and
// destinations. Of the addresses here, bcast alone has that bit set.
inline const bytes bssid = unhex("020000000001");
inline const bytes sta_mac = unhex("020000000002");
inline const bytes lan_mac = unhex("0a0000000099"); // a host behind the access point
inline const bytes bcast = unhex("ffffffffffff");
// Both keys are 16 bytes, the length CCMP takes. Joined end to end they make the 32 bytes that a
// TKIP key needs.
inline const bytes tk = unhex("000102030405060708090a0b0c0d0e0f");
inline const bytes tk2 = unhex("f0e1d2c3b4a5968778695a4b3c2d1e0f");

inline bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// 802.11 header fields go out low byte first, so 0x0108 becomes 08 01. Ethernet types and lengths
// use be16 instead.
inline bytes le16(uint16_t v)
{
    return {uint8_t(v), uint8_t(v >> 8)};
}

inline bytes be16(uint16_t v)
{
    return {uint8_t(v >> 8), uint8_t(v)};
}

// The step of 7 is odd, so the pattern repeats only after 256 bytes. Bytes that were shifted, lost
// or taken from a buffer with another seed therefore show up in a comparison.
inline bytes fill_bytes(size_t n, uint8_t seed)
{
    bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = uint8_t(seed + i * 7);
    return b;
}

inline const bytes rfc1042 = unhex("aaaa03000000");

// LLC/SNAP with an EtherType, then the payload.
inline bytes llc(uint16_t type, const bytes &payload)
{
    return cat({rfc1042, be16(type), payload});
}

// The type argument doubles as the 802.3 length when a test passes a small number such as 10.
inline bytes ether(const bytes &da, const bytes &sa, uint16_t type, const bytes &payload)
{
    return cat({da, sa, be16(type), payload});
}

// A data frame from the station to the BSS (ToDS).  tid < 0: non-QoS.
struct up_frame {
    // The low 4 bits are the fragment number and the upper 12 the sequence number, so the MSDU
    // after 0x0000 is 0x0010.
    uint16_t seq = 0; // Sequence Control
    int tid = 0;
    bool retry = false;
    bool more = false;
    bool amsdu = false;
    bytes da = lan_mac;
    bytes body;
    // ORed into Frame Control, so it can add bits to those derived from the other fields but
    // cannot clear one.
    uint16_t fc_extra = 0;
    bytes a2 = sta_mac;
    bytes a1 = bssid;

    bytes header() const
    {
        // 0x0108 is a Data frame with ToDS. 0x0080 turns it into QoS Data, 0x0800 is Retry and
        // 0x0400 is More Fragments.
        uint16_t fc = 0x0108 | (tid >= 0 ? 0x0080 : 0) | (retry ? 0x0800 : 0) |
                      (more ? 0x0400 : 0) | fc_extra;
        bytes h = cat({le16(fc), le16(0), a1, a2, da, le16(seq)});
        // QoS Control lengthens the header from 24 to 26 bytes. TID 5 with amsdu set gives 0x85;
        // with a negative tid the amsdu flag has no effect.
        if (tid >= 0)
            h = cat({h, {uint8_t(tid | (amsdu ? 0x80 : 0)), 0}});
        return h;
    }
    bytes build() const { return cat({header(), body}); }
};

// The length field counts the MSDU alone, neither the 14-byte header nor the padding. With pad, a
// 608-byte MSDU makes 622 bytes and grows to 624; the last subframe of an A-MSDU needs no padding.
inline bytes amsdu_sub(const bytes &da, const bytes &sa, const bytes &msdu, bool pad)
{
    bytes s = cat({da, sa, be16(uint16_t(msdu.size())), msdu});
    while (pad && s.size() % 4)
        s.push_back(0);
    return s;
}

// A local static is built on first use and lives for the whole process, so SetUp has to empty it
// between tests.
inline std::vector<std::string> &log_lines()
{
    static std::vector<std::string> lines;
    return lines;
}

// The sink has no context argument, which is why the lines go to a global list. Text beyond 511
// characters is cut.
inline void capture(int, const char *, unsigned, const char *fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    log_lines().push_back(buf);
}

// What a callback got: the bytes and the tag and flags that came with them.
struct out_frame {
    bytes b;
    struct dot11_tag tag;
    uint8_t flags;
    bool direct; // returned 0 to the host rather than passed to a callback
};

// SetUp and TearDown bracket each test: the pool, clock and timer wheel exist before the MAC is
// initialised and go away after its stations are released. Derived fixtures must call both,
// running their own set-up after and their own teardown before.
class HmacTest : public ::testing::Test
{
  protected:
    // The MAC's callbacks are plain functions, so they find the running fixture through this
    // pointer. It must be set before any callback can run.
    static inline HmacTest *self = nullptr;

    void SetUp() override
    {
        self = this;
        packet_config cfg = packet_config_default;
        cfg.buffer_size = 2048;
        cfg.headroom = 64;
        cfg.tailroom = 64;
        cfg.packet_count = 512;
        pool = packet_pool_create(&cfg);
        ASSERT_NE(pool, nullptr);
        // The fake clock, time_now and the timer wheel all start from the same value; advance
        // keeps them in step.
        clock_ms = 5000000;
        set_clock(clock_ms);
        tt = timetable_create(clock_ms);
        ASSERT_NE(tt, nullptr);
        // The log sink and configuration are process-wide, so TearDown puts the saved values back
        // for later tests.
        saved_sink = log_sink;
        saved_config = log_config;
        log_sink = capture;
        log_config.level = 4;
        log_config.modules = LOG_MOD_DOT11;
        log_lines().clear();
        mib = dot11_default_hmac_mib;
        memcpy(mib.dot11StationID, bssid.data(), 6);
        mib.dot11FragmentationThreshold = 0;
        mib.dot11MaxTransmitMPDULength = 2304;
        // The initialiser is positional. The first three callbacks share one signature, so
        // swapping them would compile and silently record frames in the wrong list.
        ops = {on_transmit, on_deliver, on_mlme, on_mic_failure, on_timer_start, on_timer_stop};
        dot11_hmac_init(&hmac, &mib, &ops, pool);
        dot11_hmac_init_sta(&hmac, &sta, sta_mac.data());
        dot11_hmac_init_sta(&hmac, &group, bcast.data());
        sta_cipher = {};
    }

    // The stations go first, since releasing them must cancel their timers and return their
    // packets before the counts below are checked. These are EXPECT checks, so a failure still
    // lets the remaining clean-up run.
    void TearDown() override
    {
        dot11_hmac_release_sta(&sta);
        dot11_hmac_release_sta(&group);
        dot11_cipher_clear(&sta_cipher);
        EXPECT_EQ(timetable_count(tt), 0u) << "a timer outlived its station";
        timetable_destroy(tt);
        EXPECT_EQ(pool->info.memUsedObjects, 0u) << "packets left after release_sta";
        mempool_put(pool);
        log_sink = saved_sink;
        log_config = saved_config;
        self = nullptr;
    }

    // ---- clock and timers ----

    static void set_clock(uint32_t ms)
    {
        time_now.tv_sec = ms / 1000;
        time_now.tv_usec = (ms % 1000) * 1000;
    }

    // Moves the clock forward, firing every timer at its own time.
    void advance(uint32_t ms)
    {
        // With the clock at 5000000, advance(100) and a timer due in 30 ms, the loop stops at
        // 5000030 to fire it, then the tail moves on to 5000100. The signed difference still works
        // when the 32-bit clock wraps, and a timer due exactly at the target fires inside the
        // loop.
        uint32_t target = clock_ms + ms;
        for (;;) {
            uint32_t next = timetable_next(tt);
            if (next == UINT32_MAX || int32_t(clock_ms + next - target) > 0)
                break;
            clock_ms += next;
            set_clock(clock_ms);
            timetable_set_now(tt, clock_ms);
            timetable_manage(tt);
        }
        clock_ms = target;
        set_clock(clock_ms);
        timetable_set_now(tt, clock_ms);
        timetable_manage(tt);
    }

    // One pass of the host's loop: timers due now (the A-MSDU timer) fire.
    void loop_pass() { advance(0); }

    static void on_timer_start(struct dot11_hmac *, struct timer *t, uint32_t ms, timer_cb cb)
    {
        // The requested delay is kept so that a test can tell a zero-delay timer from a longer
        // one.
        self->timer_starts.push_back(ms);
        timetable_schedule(self->tt, t, ms, cb);
    }
    static void on_timer_stop(struct dot11_hmac *, struct timer *t)
    {
        timetable_cancel(self->tt, t);
    }

    // ---- callbacks ----

    static out_frame record(const struct packet *p, bool direct)
    {
        // Everything is copied out, because the packet may be gone by the time a test looks.
        // packet_read also gathers frames spread over several buffers, and memcpy reads the tag
        // without alignment or aliasing trouble.
        out_frame o;
        o.b.resize(p->length);
        packet_read(p, 0, p->length, o.b.data());
        memcpy(&o.tag, p->control, sizeof(o.tag));
        o.flags = p->flags;
        o.direct = direct;
        return o;
    }
    static void on_transmit(struct dot11_hsta *, struct packet *p)
    {
        self->sent.push_back(record(p, false));
    }
    static void on_deliver(struct dot11_hsta *, struct packet *p)
    {
        self->delivered.push_back(record(p, false));
    }
    static void on_mlme(struct dot11_hsta *, struct packet *p)
    {
        self->mlme.push_back(record(p, false));
    }
    static void on_mic_failure(struct dot11_hsta *) { self->mic_failures++; }

    // ---- frames in ----

    struct packet *make(const bytes &b, const std::vector<size_t> &cuts = {})
    {
        // Cuts are ascending end offsets, not lengths: {24} on a 26-byte frame gives pieces of 24
        // and 2 bytes. Without cuts the frame is a single piece.
        std::vector<size_t> ends = cuts;
        ends.push_back(b.size());
        struct packet *first = nullptr;
        size_t start = 0;
        for (size_t end : ends) {
            struct packet *p = packet_alloc(pool, end - start);
            EXPECT_NE(p, nullptr);
            memcpy(p->data, b.data() + start, end - start);
            if (!first)
                first = p;
            else
                EXPECT_EQ(packet_concat(first, p), 0);
            start = end;
        }
        return first;
    }

    // A frame from the radio half; what comes back whole goes on as the
    // host would deliver it.
    int rx(const bytes &b, struct dot11_hsta *s = nullptr, const std::vector<size_t> &cuts = {})
    {
        s = s ? s : &sta;
        struct packet *p = make(b, cuts);
        int rc = dot11_hmac_receive(s, p);
        if (rc == 0)
            delivered.push_back(record(p, true));
        packet_release(p);
        return rc;
    }

    // An Ethernet frame for the station, with its priority.
    int tx(const bytes &b, unsigned prio = 0, struct dot11_hsta *s = nullptr)
    {
        // A result of -1 does not by itself mean refusal: a frame that was fragmented or kept for
        // an A-MSDU returns it too. Tests must look at sent as well.
        s = s ? s : &sta;
        struct packet *p = make(b);
        packet_set_vlan(p, 0, prio);
        int rc = dot11_hmac_send(s, p);
        if (rc == 0)
            sent.push_back(record(p, true));
        packet_release(p);
        return rc;
    }

    // The station's own protection of an MPDU it sends.
    bytes protect(const bytes &frame, struct dot11_cipher *c = nullptr)
    {
        c = c ? c : &sta_cipher;
        struct packet *p = make(frame);
        EXPECT_EQ(dot11_ccmp_encrypt(c, p), 0);
        // The size is taken after encryption, which adds the 8-byte CCMP header and the 8-byte
        // MIC.
        bytes out(p->length);
        packet_read(p, 0, p->length, out.data());
        packet_release(p);
        return out;
    }

    // ---- station set-up ----

    void set_bss(uint32_t set, uint32_t clear)
    {
        // A bit given in both arguments ends up cleared. Call this before join, which reads the
        // RSNA bit to decide whether to install keys.
        hmac.mib.hmacOptions = (hmac.mib.hmacOptions | set) & ~clear;
    }

    void associate(uint32_t opts = DOT11_HSTA_HT | DOT11_HSTA_QOS)
    {
        struct dot11_hsta_mib req = {};
        req.hstaOptions = opts;
        dot11_hmac_associate(&sta, &req);
    }

    // Associated and authorized with the temporal key `tk` (ID 0) on both
    // sides when the BSS is protected.
    void join(uint32_t opts = DOT11_HSTA_HT | DOT11_HSTA_QOS)
    {
        // Association comes first, then the key, then its activation. A failed ASSERT leaves only
        // this helper, so the test itself goes on.
        associate(opts);
        if (hmac.mib.hmacOptions & DOT11_HMAC_RSNA) {
            ASSERT_EQ(dot11_hmac_install_key(&sta, DOT11_CIPHER_CCMP, 0, tk.data(), tk.size()), 0);
            dot11_hmac_activate_key(&sta);
            ASSERT_EQ(dot11_cipher_init(&sta_cipher, tk.data(), tk.size(), 0, DOT11_CIPHER_CCMP,
                                        false),
                      0);
        }
    }

    bool logged(const std::string &text) const
    {
        // Lines are kept for the whole test, so a match may come from an earlier step.
        for (const auto &l : log_lines())
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }

    unsigned drops(enum dot11_hmac_drop why) const { return sta.rx_drops[why]; }

    // Payloads (after the Ethernet header) of what was delivered.
    std::vector<bytes> delivered_payloads() const
    {
        std::vector<bytes> out;
        // Relies on each delivered frame having at least the 14-byte Ethernet header.
        for (const auto &d : delivered)
            out.emplace_back(d.b.begin() + 14, d.b.end());
        return out;
    }

    struct mempool *pool = nullptr;
    struct timetable *tt = nullptr;
    uint32_t clock_ms = 0;
    log_sink_fn saved_sink = nullptr;
    struct log_config saved_config = {};
    struct dot11_hmac_mib mib = {};
    struct dot11_hmac_ops ops = {};
    struct dot11_hmac hmac = {};
    struct dot11_hsta sta = {};
    struct dot11_hsta group = {};
    // The far end's own key state, kept apart from the one inside sta.
    struct dot11_cipher sta_cipher = {};
    std::vector<out_frame> sent, delivered, mlme;
    std::vector<uint32_t> timer_starts;
    int mic_failures = 0;
};

} // namespace hmactest
