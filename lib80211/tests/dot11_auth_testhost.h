// A host of the authenticator for tests: the 15 callbacks over a virtual
// clock, a key table that follows the high-level MAC's rules (unicast keys
// go into the spare slot and count only once activated; group keys take
// slot index - 1 at once), frames kept for inspection, and a Python station
// that computes its side of the handshakes from first principles.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lib80211/dot11_auth.h"
#include "lib80211/dot11_cipher.h"
#include "lib80211/dot11_rate.h"
#include "lib80211/dot11_util.h"
#include "libcommon/clock.h"
#include "libcommon/log.h"
#include "libcommon/packet.h"
#include "testsupport/testsupport.h"

namespace authtest
{

using bytes = std::vector<uint8_t>;

inline const char passphrase[] = "correct horse battery";
// The case matters: a test sends the same name in capitals and expects status 40.
inline const char ssid[] = "vevirare-h28";
// The address of the access point. mgmt() uses it as receiver and, unless told otherwise, as the
// BSSID in address 3.
inline const bytes bssid = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

// Numbers from 0 to 255 give distinct addresses; 256 would wrap to 0. The fifth byte is 1 where
// bssid has 0, so the two cannot collide.
inline bytes sta_mac(unsigned n)
{
    return {0x02, 0x00, 0x00, 0x00, 0x01, uint8_t(n)};
}

// Takes two digits per byte, so "02ff" gives 0x02 and 0xff. An odd last digit is dropped, and a
// pair that does not start with a number makes stoul throw.
inline bytes from_hex(const std::string &h)
{
    bytes b(h.size() / 2);
    for (size_t i = 0; i < b.size(); i++)
        b[i] = uint8_t(std::stoul(h.substr(2 * i, 2), nullptr, 16));
    return b;
}

// The high half of a byte comes first: 0x2f becomes "2f". Events and map keys use this form,
// without colons, unlike the addresses in log lines.
inline std::string to_hex(const uint8_t *p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}
inline std::string to_hex(const bytes &b)
{
    return to_hex(b.data(), b.size());
}

struct Sent {
    bool eapol; // else a management frame
    // Taken from Host::key(), so a station of the second authenticator carries the suffix "/2".
    std::string sta; // hex address
    bytes data;
};

// Two key slots and the index of the current one, as the high-level MAC keeps them.
struct KeySlots {
    dot11_cipher slot[2] = {};
    // -1 means that no key is in use, even if a slot has been filled.
    int current = -1;
    // Also runs for slots that never held a key, so dot11_cipher_clear must accept a zeroed one.
    ~KeySlots()
    {
        dot11_cipher_clear(&slot[0]);
        dot11_cipher_clear(&slot[1]);
    }
};

class Host;
// The callbacks are plain functions without a context argument and find their host here. SetUp()
// sets it and TearDown() resets it, so one host is active at a time.
inline Host *g_host = nullptr;

// Log lines of the 802.11 library, captured.
inline std::vector<std::string> g_log;
// Read once when the program starts. Any value turns the echo to stderr on, an empty one included.
inline bool g_log_echo = getenv("AUTH_TEST_LOG") != nullptr;
// Has the form of a log sink. A line longer than 1023 characters is cut, so logged() cannot find
// text beyond that point.
inline void capture_sink(int level, const char *, unsigned, const char *fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    g_log.push_back(buf);
    if (g_log_echo)
        fprintf(stderr, "[%d] %s\n", level, buf);
}

class Host
{
  public:
    // ---- virtual clock ----
    uint64_t now_ms = 1000000; // 1000 s: the cached clock is never zero
    // One armed timer: the absolute virtual time in ms, the function to call, and a running number
    // that decides between timers due at the same moment.
    struct Pending {
        uint64_t at;
        timer_cb cb;
        uint64_t order;
    };
    // A timer is in the map exactly while it is armed; timer_start, timer_stop and advance() keep
    // it so.
    std::map<timer *, Pending> timers;
    uint64_t order = 0;

    // Copies the virtual time into the cached clock that the library reads. At 1000500 ms that is
    // 1000 s and 500000 us. Needed after each change of now_ms.
    void set_clock()
    {
        time_now.tv_sec = int64_t(now_ms / 1000);
        time_now.tv_usec = int64_t(now_ms % 1000) * 1000;
    }
    // Moves the clock by `ms`, firing due timers in order of expiry.
    void advance(uint64_t ms)
    {
        // Fixed at the start, so a timer that a callback arms within the interval fires in this
        // same call: one that re-arms itself for 1000 ms runs three times in advance(3000).
        uint64_t end = now_ms + ms;
        // The map is searched afresh in each round, because a callback may start or stop timers
        // and so invalidate an iterator.
        for (;;) {
            auto best = timers.end();
            for (auto it = timers.begin(); it != timers.end(); ++it)
                if (it->second.at <= end &&
                    (best == timers.end() || it->second.at < best->second.at ||
                     (it->second.at == best->second.at && it->second.order < best->second.order)))
                    best = it;
            if (best == timers.end())
                break;
            timer *t = best->first;
            timer_cb cb = best->second.cb;
            // The callback sees the moment of expiry and not the end of the interval; otherwise
            // timers it starts would be late.
            now_ms = best->second.at;
            // Erased before the call, so that the callback can start the same timer again without
            // tripping the check in timer_start.
            timers.erase(best);
            set_clock();
            cb(t);
        }
        // The rest of the interval passes even if no timer was due.
        now_ms = end;
        set_clock();
    }
    bool armed(timer *t) const { return timers.count(t) != 0; }
    // Throws std::out_of_range when the timer is not armed, so tests ask armed() first where that
    // can happen.
    uint64_t due_in(timer *t) const { return timers.at(t).at - now_ms; }

    // ---- what the authenticator did ----
    std::vector<Sent> sent;
    std::vector<std::string> events; // "associate <sta>", ...
    // Runs inside the library's callback, after the event has been recorded. It may call back into
    // the library or even free the record.
    std::function<void(const std::string &what, dot11_rsna *rsna)> on_event;
    // Filed under key(). Entries appear on first use and outlive the station record, so a test
    // that reuses an address clears them.
    std::map<std::string, KeySlots> unicast;
    KeySlots group;
    // A second authenticator (another access point) keeps keys of its own.
    dot11_auth *second = nullptr;
    KeySlots group2;
    // A null authenticator, or one that is not registered as second, gets the first table.
    KeySlots &group_of(dot11_auth *a) { return a && a == second ? group2 : group; }
    // Makes get_key_tsc fail for unicast and group keys alike.
    bool fail_tsc = false;
    // When not 0, what the group key's transmit counter reads (the key
    // table's own counter stays at the few frames a test sends).
    uint64_t group_tsc = 0;

    // The text is complete before on_event runs, since the handler may free rsna. A null rsna, as
    // for a group key, leaves the name alone.
    void event(const std::string &what, dot11_rsna *rsna)
    {
        std::string e = what;
        if (rsna) {
            e += ' ';
            e.append(to_hex(rsna->mib.dot11StationID, 6));
        }
        events.push_back(e);
        if (on_event)
            on_event(what, rsna);
    }
    // Matches the beginning of the text: "associate" does not count "disassociate", but "send"
    // would count both send_eapol and send_mlme.
    size_t count_events(const std::string &what) const
    {
        size_t n = 0;
        for (auto &e : events)
            n += e.compare(0, what.size(), what) == 0;
        return n;
    }

    // Keeps the same station apart under two authenticators, which would otherwise share one pair
    // of key slots.
    static std::string key(dot11_rsna *r)
    {
        std::string k = to_hex(r->mib.dot11StationID, 6);
        return r->auth && r->auth == g_host->second ? k + "/2" : k;
    }

    static void send_eapol(dot11_rsna *r, packet *p)
    {
        // The contents are copied out because the packet is not kept. The frame is stored before
        // the event, so a handler can already find it, and key(r) is taken while r still exists.
        bytes b(p->length);
        packet_read(p, 0, b.size(), b.data());
        g_host->sent.push_back({true, key(r), b});
        g_host->event("send_eapol", r);
    }
    static void send_mlme(dot11_rsna *r, packet *p)
    {
        bytes b(p->length);
        packet_read(p, 0, b.size(), b.data());
        g_host->sent.push_back({false, key(r), b});
        g_host->event("send_mlme", r);
    }
    static void authenticated(dot11_rsna *r) { g_host->event("authenticated", r); }
    static void deauthenticated(dot11_rsna *r) { g_host->event("deauthenticated", r); }
    static void associate(dot11_rsna *r) { g_host->event("associate", r); }
    static void disassociate(dot11_rsna *r) { g_host->event("disassociate", r); }
    static void authorize(dot11_rsna *r, dot11_authz *) { g_host->event("authorize", r); }
    static void deauthorize(dot11_rsna *r) { g_host->event("deauthorize", r); }
    // A null r means a group key, which is in use at once. A unicast key waits in the spare slot
    // until activate_key. The event comes first, so a handler sees the table as it was.
    static int install_key(dot11_auth *a, dot11_rsna *r, uint32_t suite, unsigned index,
                           const uint8_t *key_bytes, size_t length)
    {
        g_host->event("install_key", r);
        if (!r) {
            // The slot is index - 1, so any other index would reach outside the two slots.
            if (index != 1 && index != 2)
                return -1;
            KeySlots &g = g_host->group_of(a);
            if (dot11_cipher_init(&g.slot[index - 1], key_bytes, length, index, suite, false) < 0)
                return -1;
            g.current = int(index - 1);
            return 0;
        }
        KeySlots &k = g_host->unicast[key(r)];
        // With no current key, or with slot 1 current, the spare is slot 0; with slot 0 current it
        // is slot 1. The key in use is never overwritten.
        int spare = k.current == 0 ? 1 : 0;
        return dot11_cipher_init(&k.slot[spare], key_bytes, length, index, suite, false);
    }
    // Switches to the key that install_key left in the spare slot and clears the former one. If
    // the spare is empty, nothing changes and the result is still 0.
    static int activate_key(dot11_rsna *r)
    {
        g_host->event("activate_key", r);
        KeySlots &k = g_host->unicast[key(r)];
        int spare = k.current == 0 ? 1 : 0;
        if (k.slot[spare].installed) {
            // The spare was worked out from the old value of current, so that key has to be
            // cleared before current moves on.
            if (k.current >= 0)
                dot11_cipher_clear(&k.slot[k.current]);
            k.current = spare;
        }
        return 0;
    }
    static void remove_key(dot11_auth *a, dot11_rsna *r, unsigned index)
    {
        g_host->event("remove_key", r);
        KeySlots &k = r ? g_host->unicast[key(r)] : g_host->group_of(a);
        // Compares the stored key index, not the slot number, and looks at both slots, since an
        // active unicast key and its waiting successor may have the same index.
        for (int i = 0; i < 2; i++)
            if (k.slot[i].installed && k.slot[i].key_index == index) {
                dot11_cipher_clear(&k.slot[i]);
                // No other key moves up; until the next install or activation there is none in
                // use.
                if (k.current == i)
                    k.current = -1;
            }
    }
    static int get_key_tsc(dot11_auth *a, dot11_rsna *r, unsigned index, uint64_t *tsc)
    {
        KeySlots &k = r ? g_host->unicast[key(r)] : g_host->group_of(a);
        *tsc = 0;
        // Answers for the key in use only: a waiting key, or one with another index, counts as a
        // failure and leaves *tsc at 0. On success it is one less than tx_pn, unless group_tsc
        // replaces it for a group key.
        if (g_host->fail_tsc || k.current < 0 || !k.slot[k.current].installed ||
            k.slot[k.current].key_index != index)
            return -1;
        *tsc = !r && g_host->group_tsc ? g_host->group_tsc : k.slot[k.current].tx_pn - 1;
        return 0;
    }
    static void timer_start(dot11_auth *, timer *t, uint32_t ms, timer_cb cb)
    {
        // Restarting an armed timer without stopping it first counts as a test failure, though the
        // new expiry still takes effect.
        EXPECT_EQ(g_host->timers.count(t), 0u) << "a timer started twice";
        g_host->timers[t] = {g_host->now_ms + ms, cb, g_host->order++};
    }
    // Stopping a timer that is not armed does nothing.
    static void timer_stop(dot11_auth *, timer *t) { g_host->timers.erase(t); }

    dot11_auth_ops ops() const
    {
        // All entries are static functions that go through g_host, so the table works for
        // whichever host is active when a callback runs.
        dot11_auth_ops o = {};
        o.send_eapol = send_eapol;
        o.send_mlme = send_mlme;
        o.authenticated = authenticated;
        o.deauthenticated = deauthenticated;
        o.associate = associate;
        o.disassociate = disassociate;
        o.authorize = authorize;
        o.deauthorize = deauthorize;
        o.install_key = install_key;
        o.activate_key = activate_key;
        o.remove_key = remove_key;
        o.get_key_tsc = get_key_tsc;
        o.timer_start = timer_start;
        o.timer_stop = timer_stop;
        return o;
    }
};

// The configuration of a PSK BSS with one AKM and one cipher (RSN, or WPA
// with the 00-50-F2 suites), or of an open BSS.
struct Bss {
    // The defaults describe an RSN network with PSK and CCMP, so Bss{} is enough for most secured
    // tests.
    uint32_t akm = DOT11_AKM_PSK;
    uint32_t cipher = DOT11_CIPHER_CCMP;
    bool security = true;
};

inline dot11_auth_config make_config(const Bss &b)
{
    // Starts from the library's defaults, so an open BSS keeps the default suites and differs by
    // not having the RSNA flag.
    dot11_auth_config c = dot11_default_auth_config;
    memcpy(c.dot11StationID, bssid.data(), 6);
    c.ssidLength = uint8_t(strlen(ssid));
    memcpy(c.dot11DesiredSSID, ssid, strlen(ssid));
    if (b.security) {
        c.authOptions |= DOT11_AUTH_RSNA_ACTIVATED;
        c.dot11RSNAConfigGroupCipher = b.cipher;
        c.dot11RSNAConfigPairwiseCipher[0] = b.cipher;
        c.dot11RSNAConfigAuthenticationSuite[0] = b.akm;
        // Derives the PSK from the passphrase and the SSID, so the SSID must be in place before
        // this call.
        EXPECT_EQ(dot11_auth_config_set_passphrase(&c, passphrase), 0);
    }
    return c;
}

// The Python station, a child process on two pipes.
class Station : public testsupport::LineChild
{
  public:
    // TEST_SOURCE_DIR has to be defined by the build as the directory that holds the script.
    explicit Station(const std::vector<std::string> &args)
        : LineChild(with_script(std::string(TEST_SOURCE_DIR) + "/dot11_auth_station.py", args))
    {
    }
};

// Management frames a station sends.
inline bytes mgmt(uint8_t subtype, const bytes &sta, const bytes &body, bool retry = false,
                  const bytes &a3 = bssid)
{
    // Type 0 is management and the subtype fills the upper half of the byte, so 11 gives 0xb0. The
    // duration is 0.
    bytes f = {uint8_t(subtype << 4), uint8_t(retry ? 0x08 : 0), 0, 0};
    f.insert(f.end(), bssid.begin(), bssid.end());
    f.insert(f.end(), sta.begin(), sta.end());
    f.insert(f.end(), a3.begin(), a3.end());
    // Sequence control 0x0010 means sequence number 1, fragment 0. It is the same in each frame,
    // so a repeat built with retry set differs by that one bit. The header ends here at 24 bytes.
    f.push_back(0x10);
    f.push_back(0);
    f.insert(f.end(), body.begin(), body.end());
    return f;
}
inline bytes auth_req(const bytes &sta, uint16_t alg = 0, uint16_t seq = 1, bool retry = false)
{
    // Three little-endian fields: algorithm, transaction sequence and status. The defaults 0 and 1
    // make the first frame of an Open System exchange.
    return mgmt(11, sta, {uint8_t(alg), uint8_t(alg >> 8), uint8_t(seq), uint8_t(seq >> 8), 0, 0},
                retry);
}
inline bytes ssid_ie(const std::string &s = ssid)
{
    // Sized once and filled: growing a two-byte vector by insert() trips
    // GCC 12's array-bounds analysis at -O2.
    bytes e(2 + s.size());
    e[0] = 0;
    // One byte holds the length, so the name may have at most 255 characters here.
    e[1] = uint8_t(s.size());
    std::copy(s.begin(), s.end(), e.begin() + 2);
    return e;
}
inline bytes suite(uint32_t s)
{
    // The lowest byte goes out first, which puts the OUI before the type on the air.
    return {uint8_t(s), uint8_t(s >> 8), uint8_t(s >> 16), uint8_t(s >> 24)};
}
// An RSN element with one group, pairwise and AKM suite.
inline bytes rsn_ie(uint32_t group, uint32_t pairwise, uint32_t akm)
{
    // Element 48 with a length of 20: version 2, group suite 4, count 2, pairwise suite 4, count
    // 2, AKM suite 4 and capabilities 2. Adding a suite or a PMKID means changing this number.
    bytes e = {48, 20, 1, 0};
    for (auto part : {suite(group), bytes{1, 0}, suite(pairwise), bytes{1, 0}, suite(akm),
                      bytes{0, 0}})
        e.insert(e.end(), part.begin(), part.end());
    return e;
}
inline bytes assoc_req(const bytes &sta, const bytes &ies, bool retry = false)
{
    // Capabilities 0x0431 and a listen interval of 10, both little-endian. The Privacy bit 0x10 is
    // set for stations of an open BSS as well.
    bytes body = {0x31, 0x04, 0x0a, 0x00};
    body.insert(body.end(), ies.begin(), ies.end());
    return mgmt(0, sta, body, retry);
}
inline bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The test base: a pool, a host, one authenticator, stations on the heap.
class AuthFixture : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        packet_config cfg = packet_config_default;
        cfg.buffer_size = 2048;
        cfg.headroom = 64;
        cfg.tailroom = 64;
        cfg.packet_count = 128;
        pool = packet_pool_create(&cfg);
        ASSERT_NE(pool, nullptr);
        // Must be set before a test starts a station, as the callbacks dereference it without a
        // check.
        g_host = &host;
        g_log.clear();
        // The most detailed level is needed, because tests look for debug messages through
        // logged().
        log_open("auth-test", LOG_DEBUG4, LOG_MOD_DOT11, 0, capture_sink);
        host.set_clock();
    }
    void TearDown() override
    {
        // The handler may hold references to locals of the test body, which are gone by now, and
        // the releases below still raise events.
        host.on_event = nullptr;
        for (auto &kv : stations) {
            // Stations are released before the authenticator is cleaned up, so that the list and
            // the count can be checked at zero in between.
            dot11_auth_release_sta(kv.second);
            free(kv.second);
        }
        stations.clear();
        if (initialised) {
            EXPECT_TRUE(list_isempty(&auth.stations));
            EXPECT_EQ(auth._impl.GNoStations, 0u);
            dot11_auth_cleanup(&auth);
        }
        EXPECT_TRUE(host.timers.empty()) << "a timer outlived its owner";
        // Has to follow the releases and the cleanup, which return the packets they still hold.
        EXPECT_EQ(pool->info.memUsedObjects, 0u) << "packets leaked";
        mempool_put(pool);
        log_close();
        // Reset last, since the steps above can still run callbacks.
        g_host = nullptr;
    }

    int init(const dot11_auth_config &c)
    {
        // The table goes out of scope on return, so the library must not keep a pointer to it; the
        // same holds for c.
        auto ops = host.ops();
        int r = dot11_auth_init(&auth, &c, &ops, nullptr, pool);
        // Tells TearDown() whether there is an authenticator to clean up; after a failed init
        // there is none.
        initialised = r == 0;
        return r;
    }
    int init(const Bss &b) { return init(make_config(b)); }

    dot11_rsna *add(const bytes &mac)
    {
        // Records come from calloc so that a test can free one in the middle of a callback. The
        // fixture owns them until release() or forget().
        auto *r = static_cast<dot11_rsna *>(calloc(1, sizeof(dot11_rsna)));
        EXPECT_EQ(dot11_auth_init_sta(&auth, r, mac.data()), 0);
        // One entry per address: release the old record before adding the same address again, or
        // the fixture loses track of it.
        stations[to_hex(mac)] = r;
        return r;
    }
    void release(dot11_rsna *r)
    {
        // The key is read from the record, so the entry goes before the record is freed.
        stations.erase(to_hex(r->mib.dot11StationID, 6));
        dot11_auth_release_sta(r);
        free(r);
    }
    // The station record leaves the fixture's care; the caller frees it.
    void forget(dot11_rsna *r) { stations.erase(to_hex(r->mib.dot11StationID, 6)); }

    packet *make(const bytes &b)
    {
        packet *p = packet_alloc(pool, b.size());
        EXPECT_NE(p, nullptr);
        // Written in one piece at the data pointer, so a frame has to fit into a single buffer of
        // the pool.
        memcpy(p->data, b.data(), b.size());
        return p;
    }
    void recv_mlme(dot11_rsna *r, const bytes &b)
    {
        // The test keeps its own reference across the call and drops it afterwards, which works
        // even if r was freed by a callback in the meantime.
        packet *p = make(b);
        dot11_auth_recv_mlme(r, p);
        packet_release(p);
    }
    void recv_tods(dot11_rsna *r, const bytes &b)
    {
        packet *p = make(b);
        dot11_auth_recv_tods(r, p);
        packet_release(p);
    }

    // The last management frame sent, and the status or reason it carries.
    const Sent *last_mgmt() const
    {
        // Searches from the end and skips EAPOL frames. The result points into host.sent and is
        // void once another frame is sent.
        for (auto it = host.sent.rbegin(); it != host.sent.rend(); ++it)
            if (!it->eapol)
                return &*it;
        return nullptr;
    }
    static unsigned subtype(const Sent &s) { return s.data[0] >> 4; }
    static unsigned status_of(const Sent &s)
    {
        // The offset depends on what precedes the field after the 24-byte header: algorithm and
        // sequence, 4 bytes, in Authentication (11); capabilities, 2 bytes, in association and
        // reassociation responses (1 and 3); nothing where a reason code comes first, as in
        // Deauthentication.
        switch (subtype(s)) {
        case 11:
            return s.data[28] | s.data[29] << 8;
        case 1:
        case 3:
            return s.data[26] | s.data[27] << 8;
        default:
            return s.data[24] | s.data[25] << 8; // reason
        }
    }
    size_t count_sent(bool eapol, unsigned sub = 0xff) const
    {
        size_t n = 0;
        // For EAPOL frames sub is ignored, as they have no management subtype; 0xff stands for any
        // subtype.
        for (auto &s : host.sent)
            n += s.eapol == eapol && (eapol || sub == 0xff || subtype(s) == sub);
        return n;
    }
    // Looks for a part of any line captured since g_log was last cleared, so a test that repeats a
    // step clears the log first.
    bool logged(const std::string &text) const
    {
        for (auto &l : g_log)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }

    mempool *pool = nullptr;
    Host host;
    dot11_auth auth = {};
    bool initialised = false;
    std::map<std::string, dot11_rsna *> stations;
};

} // namespace authtest
