// The high-level MAC against a real client: a scapy station on a TUN device
// retyped to radiotap (link type 803) and a TAP device as the access point's
// Ethernet port, inside a private network namespace.  The test host reads
// radiotap frames from the TUN and hands the 802.11 frames to the MAC
// directly, as the radio half's deliver would; what the MAC transmits goes
// back onto the TUN, what it delivers onto the TAP.  The station encrypts and
// decrypts CCMP itself (python3-cryptography), and tshark decrypts the whole
// exchange with the temporal key alone.
#include "lib80211/dot11_hmac.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "dot11_crypto_testutil.h"
#include "libcommon/clock.h"
#include "libcommon/log.h"
#include "libcommon/mempool.h"
#include "libcommon/packet.h"
#include "libcommon/timer.h"
#include "testsupport/testsupport.h"

namespace
{

using bytes = std::vector<uint8_t>;

const bytes bssid = unhex("020000000001");
const bytes sta_mac = unhex("020000000002");
const bytes lan_mac = unhex("0a0000000099");
const bytes tk = unhex("c97c1f67ce371185514a8a19f2bdd52f");
const uint8_t radiotap_hdr[8] = {0, 0, 8, 0, 0, 0, 0, 0};

std::string colon(const bytes &m)
{
    char s[18];
    snprintf(s, sizeof(s), "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return s;
}

int open_tun(const std::string &name, short flags, unsigned long link_type)
{
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct ifreq ifr = {};
    ifr.ifr_flags = flags;
    snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", name.c_str());
    if (ioctl(fd, TUNSETIFF, &ifr) < 0 || (link_type && ioctl(fd, TUNSETLINK, link_type) < 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

// The host of one BSS with one station: the radio half is the TUN, the
// network side the TAP.
struct Host {
    static inline Host *self = nullptr;

    int tun = -1, tap = -1;
    struct mempool *pool = nullptr;
    struct timetable *tt = nullptr;
    struct dot11_hmac hmac = {};
    struct dot11_hsta sta = {};
    std::vector<bytes> air;       // every 802.11 frame, both directions, in order
    std::vector<bytes> delivered; // Ethernet frames written to the TAP

    Host()
    {
        self = this;
        packet_config cfg = packet_config_default;
        cfg.headroom = 64;
        cfg.tailroom = 64;
        pool = packet_pool_create(&cfg);
        time_update();
        tt = timetable_create(time_now_ms());
        struct dot11_hmac_mib mib = dot11_default_hmac_mib;
        memcpy(mib.dot11StationID, bssid.data(), 6);
        mib.dot11FragmentationThreshold = 0;
        struct dot11_hmac_ops ops = {transmit, deliver, deliver_mlme, nullptr, timer_start,
                                     timer_stop};
        dot11_hmac_init(&hmac, &mib, &ops, pool);
        dot11_hmac_init_sta(&hmac, &sta, sta_mac.data());
    }
    ~Host()
    {
        dot11_hmac_release_sta(&sta);
        timetable_destroy(tt);
        mempool_put(pool);
        if (tun >= 0)
            close(tun);
        if (tap >= 0)
            close(tap);
        self = nullptr;
    }

    static void timer_start(struct dot11_hmac *, struct timer *t, uint32_t ms, timer_cb cb)
    {
        timetable_schedule(self->tt, t, ms, cb);
    }
    static void timer_stop(struct dot11_hmac *, struct timer *t) { timetable_cancel(self->tt, t); }

    static bytes contents(const struct packet *p)
    {
        bytes b(p->length);
        packet_read(p, 0, p->length, b.data());
        return b;
    }
    // Onto the TUN: packet information (flags, protocol 0), radiotap, frame.
    static void transmit(struct dot11_hsta *, struct packet *p)
    {
        bytes frame = contents(p);
        self->air.push_back(frame);
        // Sized once: growing a four-byte vector by insert() trips GCC 12's
        // array-bounds analysis at -O2.
        bytes out(4 + sizeof(radiotap_hdr) + frame.size(), 0);
        std::copy(radiotap_hdr, radiotap_hdr + sizeof(radiotap_hdr), out.begin() + 4);
        std::copy(frame.begin(), frame.end(), out.begin() + 4 + sizeof(radiotap_hdr));
        EXPECT_EQ(write(self->tun, out.data(), out.size()), ssize_t(out.size()));
    }
    static void deliver(struct dot11_hsta *, struct packet *p)
    {
        bytes frame = contents(p);
        self->delivered.push_back(frame);
        EXPECT_EQ(write(self->tap, frame.data(), frame.size()), ssize_t(frame.size()));
    }
    static void deliver_mlme(struct dot11_hsta *, struct packet *) {}

    struct packet *packet_of(const uint8_t *data, size_t len)
    {
        struct packet *p = packet_alloc(pool, len);
        if (p)
            memcpy(p->data, data, len);
        return p;
    }

    // Every radiotap frame waiting on the TUN goes to the MAC.
    void drain_tun()
    {
        uint8_t buf[4096];
        ssize_t n;
        while ((n = read(tun, buf, sizeof(buf))) > 0) {
            if (n < 4 + 8)
                continue;
            const uint8_t *rt = buf + 4;
            size_t rtlen = rt[2] | rt[3] << 8;
            if (size_t(n) < 4 + rtlen + 16)
                continue;
            air.push_back(bytes(rt + rtlen, static_cast<const uint8_t *>(buf) + n));
            struct packet *p = packet_of(rt + rtlen, size_t(n) - 4 - rtlen);
            ASSERT_NE(p, nullptr);
            if (dot11_hmac_receive(&sta, p) == 0)
                deliver(&sta, p);
            packet_release(p);
        }
    }

    // Ethernet frames for the station go to the MAC; the kernel's own are ignored.
    void drain_tap()
    {
        uint8_t buf[4096];
        ssize_t n;
        while ((n = read(tap, buf, sizeof(buf))) > 0) {
            if (n < 14 || memcmp(buf, sta_mac.data(), 6) != 0)
                continue;
            struct packet *p = packet_of(buf, size_t(n));
            ASSERT_NE(p, nullptr);
            if (dot11_hmac_send(&sta, p) == 0)
                transmit(&sta, p);
            packet_release(p);
        }
    }

    void run_timers()
    {
        time_update();
        timetable_set_now(tt, time_now_ms());
        timetable_manage(tt);
    }
};

class HmacSystem : public testsupport::TempDirTest
{
  protected:
    void SetUp() override
    {
        saved_sink = log_sink;
        saved_config = log_config;
        ASSERT_EQ(log_open(tmp.file("log").c_str(), 2, LOG_MOD_DOT11, 0, log_file), 0);
    }
    void TearDown() override
    {
        log_close();
        log_sink = saved_sink;
        log_config = saved_config;
    }
    std::string log_text() { return testsupport::read_file(tmp.file("log")); }
    log_sink_fn saved_sink = nullptr;
    struct log_config saved_config = {};
};

TEST_F(HmacSystem, ScapyStationOverRadiotapTunAndEthernetTap)
{
    WITH_NETNS(ns);
    REQUIRE_PYTHON("scapy.all cryptography");
    REQUIRE_PROGRAM("tshark");
    Host host;
    std::string rt = ns.unique("rt"), et = ns.unique("et");
    host.tun = open_tun(rt, IFF_TUN, 803);
    ASSERT_GE(host.tun, 0) << strerror(errno);
    host.tap = open_tun(et, IFF_TAP | IFF_NO_PI, 0);
    ASSERT_GE(host.tap, 0) << strerror(errno);
    for (const auto &dev : {rt, et})
        ASSERT_EQ(ns.sh("echo 1 > /proc/sys/net/ipv6/conf/" + dev + "/disable_ipv6 && ip link set " +
                        dev + " up")
                      .status,
                  0);

    // Associated in a protected BSS; the pairwise key is installed but not
    // yet active, as between the handshake's third and fourth messages.
    struct dot11_hsta_mib req = {};
    req.hstaOptions = DOT11_HSTA_HT | DOT11_HSTA_QOS;
    dot11_hmac_associate(&host.sta, &req);
    ASSERT_EQ(dot11_hmac_install_key(&host.sta, DOT11_CIPHER_CCMP, 0, tk.data(), tk.size()), 0);

    int to_py[2], from_py[2];
    ASSERT_EQ(pipe2(to_py, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(from_py, O_CLOEXEC), 0);
    std::string script = std::string(TEST_SOURCE_DIR) + "/dot11_hmac_station.py";
    pid_t pid = testsupport::spawn({dot11test::python, script, rt, et, hex(tk), colon(bssid),
                                    colon(sta_mac), colon(lan_mac)},
                                   to_py[0], from_py[1], 2);
    ASSERT_GT(pid, 0);
    close(to_py[0]);
    close(from_py[1]);

    std::vector<std::string> results;
    std::string pending;
    bool eof = false;
    time_update();
    int64_t deadline = time_now.tv_sec + 60;
    while (!eof && time_now.tv_sec < deadline) {
        struct pollfd fds[3] = {{host.tun, POLLIN, 0}, {host.tap, POLLIN, 0}, {from_py[0], POLLIN, 0}};
        poll(fds, 3, 50);
        host.run_timers();
        host.drain_tun();
        host.drain_tap();
        if (!(fds[2].revents & (POLLIN | POLLHUP)))
            continue;
        char buf[4096];
        ssize_t n = read(from_py[0], buf, sizeof(buf));
        if (n <= 0) {
            eof = true;
            break;
        }
        pending.append(buf, size_t(n));
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            // Whatever the station sent before its command is handled first.
            host.drain_tun();
            host.drain_tap();
            if (line == "AUTHORIZE")
                dot11_hmac_activate_key(&host.sta);
            if (line == "AUTHORIZE" || line == "DONE")
                ASSERT_EQ(write(to_py[1], "OK\n", 3), 3);
            else
                results.push_back(line);
        }
    }
    close(to_py[1]);
    close(from_py[0]);
    int status = 0;
    if (!eof)
        kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    ASSERT_TRUE(eof) << "the station did not finish";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "station failed: " << status;

    auto payload_hex = [](const char *s) { return hex(reinterpret_cast<const uint8_t *>(s), strlen(s)); };
    // Only the protected frames reached the Ethernet port, in order, the one
    // sent before authorization after it; the replay and both plaintext
    // frames did not.
    std::vector<std::string> eth, airs;
    for (const auto &r : results) {
        if (r.rfind("ETH ", 0) == 0)
            eth.push_back(r.substr(4));
        if (r.rfind("AIR ", 0) == 0)
            airs.push_back(r.substr(4));
    }
    EXPECT_EQ(eth, (std::vector<std::string>{payload_hex("STA-CCMP-1"), payload_hex("STA-CCMP-2"),
                                             payload_hex("STA-CCMP-3"), payload_hex("STA-CCMP-4")}));
    EXPECT_EQ(host.delivered.size(), 4u);
    EXPECT_EQ(host.sta.mib.dot11RSNAStatsCCMPReplays, 1u);
    EXPECT_EQ(host.sta.rx_drops[DOT11_DROP_UNPROTECTED], 2u);
    std::string log = log_text();
    EXPECT_NE(log.find("Dropping unencrypted data from STA 02:00:00:00:00:02 ethertype=88b5"),
              std::string::npos);
    EXPECT_NE(log.find("Buffering frame from unauthorized STA 02:00:00:00:00:02"), std::string::npos);
    // The station decrypted three frames with packet numbers 1, 2, 3.
    EXPECT_EQ(airs, (std::vector<std::string>{"1 " + payload_hex("AP-1"), "2 " + payload_hex("AP-2"),
                                              "3 " + payload_hex("AP-3")}));

    // tshark, given only the temporal key, reads both directions.
    std::string pcap = tmp.file("air.pcap");
    ASSERT_TRUE(dot11test::write_file(pcap, dot11test::radiotap_pcap(host.air)));
    auto got = dot11test::tshark_payloads(pcap, {"\"tk\",\"" + hex(tk) + "\""});
    std::vector<std::string> decrypted;
    for (const auto &g : got)
        if (!g.empty())
            decrypted.push_back(g);
    for (const char *p : {"STA-CCMP-1", "STA-CCMP-2", "STA-CCMP-3", "STA-CCMP-4", "AP-1", "AP-2",
                          "AP-3"})
        EXPECT_NE(std::find(decrypted.begin(), decrypted.end(), payload_hex(p)), decrypted.end())
            << p;
    // Without it, only the plaintext frames read as such.
    auto none = dot11test::tshark_payloads(pcap, {});
    for (const char *p : {"STA-CCMP-1", "AP-1"})
        EXPECT_EQ(std::find(none.begin(), none.end(), payload_hex(p)), none.end()) << p;
    EXPECT_NE(std::find(none.begin(), none.end(), payload_hex("STA-PLAIN-BEFORE")), none.end());
}

} // namespace
