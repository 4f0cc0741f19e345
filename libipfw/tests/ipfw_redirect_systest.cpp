// HTTP redirect against the kernel's TCP stack: curl in a network namespace
// reaches a TUN device whose packets the redirect answers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "libcommon/packet.h"
#include "libipfw/ipfw_redirect.h"
#include "testsupport/testsupport.h"

namespace
{

using Bytes = std::vector<uint8_t>;

// Returns a descriptor that the caller must close, or -1 if the device cannot be opened or named.
// The interface lives as long as the descriptor.
int open_tun(const std::string &name)
{
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct ifreq ifr {};
    // Without IFF_NO_PI each read would start with a 4-byte prefix, and is_tcp() would look for
    // the IP version in the wrong byte.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    // Copies at most 15 characters into the zeroed structure, so the name stays terminated.
    strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A TCP segment of either IP version.
bool is_tcp(const uint8_t *p, size_t n)
{
    if (n >= 20 && (p[0] >> 4) == 4)
        return p[9] == 6;
    // Only a TCP header directly after the fixed IPv6 header counts; a packet with extension
    // headers is passed over.
    return n >= 40 && (p[0] >> 4) == 6 && p[6] == 6;
}

// Plays the gateway behind the TUN device. start() must succeed before serve(), which may then run
// once per request. The namespace is only borrowed and has to outlive this object. Rules made from
// rd are released by the test before the destructor deletes rd.
struct Harness {
    testsupport::NetNs &ns;
    std::string tun;
    int fd = -1;
    mempool *pool = nullptr;
    redirect *rd = nullptr;
    std::vector<Bytes> replies;

    explicit Harness(testsupport::NetNs &n) : ns(n) {}
    ~Harness()
    {
        if (fd >= 0)
            close(fd);
        redirect_delete(rd);
        mempool_put(pool);
    }
    bool start()
    {
        tun = ns.unique("rdt");
        fd = open_tun(tun);
        pool = packet_pool_create(nullptr);
        rd = redirect_create(nullptr);
        if (fd < 0 || !pool || !rd)
            return false;
        // The two routes send the test servers' addresses into the device, so the connections curl
        // opens come out of fd. With nodad the IPv6 address is usable at once, without waiting for
        // duplicate detection.
        return ns.sh("ip link set " + tun + " up && ip addr add 192.0.2.1/24 dev " + tun +
                     " && ip route add 198.51.100.0/24 dev " + tun + " && ip -6 addr add 2001:db8::1/64 dev " +
                     tun + " nodad && ip -6 route add 2001:db8:1::/64 dev " + tun)
                   .status == 0;
    }
    // Runs argv while answering the TUN's TCP packets with `rule`; its output.
    testsupport::RunResult serve(rule_impl *rule, const std::vector<std::string> &argv)
    {
        testsupport::RunResult result;
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return result;
        int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
        pid_t pid = testsupport::spawn(argv, devnull, out[1], devnull);
        // While this process holds the writing end, the read loop at the bottom would never see
        // the end of the output.
        close(out[1]);
        close(devnull);
        // Longer than curl's own limit of 10 seconds, so curl normally reports a timeout itself.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        int status = -1;
        while (std::chrono::steady_clock::now() < deadline) {
            if (waitpid(pid, &status, WNOHANG) == pid)
                break;
            struct pollfd pfd = {fd, POLLIN, 0};
            // The short wait lets the loop notice that the child has exited even when no packet
            // arrives.
            if (poll(&pfd, 1, 50) <= 0)
                continue;
            packet *p = packet_alloc(pool, 1500);
            ssize_t n = read(fd, p->data, 1500);
            if (n > 0 && is_tcp(p->data, size_t(n))) {
                packet_cut(p, size_t(n));
                // On 0 the request in p has been replaced by the reply, so the same data is
                // recorded and written back to the kernel.
                if (redirect_input(rule, p) == 0) {
                    replies.emplace_back(p->data, p->data + p->length);
                    EXPECT_EQ(write(fd, p->data, p->length), ssize_t(p->length));
                }
            }
            packet_release(p);
        }
        // Still -1 means the child was never reaped. After the kill its result becomes 128 + 9 =
        // 137.
        if (status == -1) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        char buf[4096];
        ssize_t n;
        // Read only after the child has ended, so its whole output must fit into the pipe's
        // buffer; the few header lines here do.
        while ((n = read(out[0], buf, sizeof buf)) > 0)
            result.out.append(buf, size_t(n));
        close(out[0]);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return result;
    }
};

std::string python_quote(const std::string &url)
{
    auto r = testsupport::run({"/usr/bin/python3", "-c",
                               "import sys, urllib.parse; "
                               "sys.stdout.write(urllib.parse.quote(sys.stdin.read(), safe='-_.~'))"},
                              url);
    return r.out;
}

void write_pcap(const std::string &path, const std::vector<Bytes> &packets)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const uint32_t head[] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 101}; // raw IP
    fwrite(head, sizeof head, 1, f);
    uint32_t t = 0;
    for (const Bytes &p : packets) {
        // The packet's index serves as its time in seconds, which keeps the replies in order.
        const uint32_t rec[] = {t++, 0, uint32_t(p.size()), uint32_t(p.size())};
        fwrite(rec, sizeof rec, 1, f);
        fwrite(p.data(), p.size(), 1, f);
    }
    fclose(f);
}

TEST(RedirectSystest, CurlGetsRedirectOverIpv4AndIpv6)
{
    REQUIRE_PROGRAM("curl");
    REQUIRE_PROGRAM("tshark");
    REQUIRE_PYTHON("urllib.parse");
    WITH_NETNS(ns);
    Harness h(ns);
    ASSERT_TRUE(h.start());

    struct Case {
        std::string target;
        std::string url;
        std::vector<std::string> curl_flags;
        // What joins the parameter to the target: "&" when the target already has a query,
        // otherwise "?".
        const char *sep;
    } cases[] = {
        {"http://portal.example/login", "http://198.51.100.7/x", {"-sI"}, "?"},
        {"http://portal.example/login?lang=en", "http://[2001:db8:1::7]/x", {"-gsI"}, "&"},
        {"http://portal.example/", "http://198.51.100.7/a%20b/~c?d=e&f=[g]", {"-gs", "-D", "-", "-o", "/dev/null"}, "?"},
    };
    std::vector<std::string> locations;
    for (const Case &c : cases) {
        rule_impl *rule = redirect_rule_create(h.rd, c.target.c_str());
        ASSERT_NE(rule, nullptr);
        // The --noproxy option keeps a proxy from the environment from taking the request away
        // from the TUN device.
        std::vector<std::string> argv = {"curl", "-m", "10", "--noproxy", "*"};
        argv.insert(argv.end(), c.curl_flags.begin(), c.curl_flags.end());
        argv.push_back(c.url);
        testsupport::RunResult r = h.serve(rule, argv);
        redirect_rule_release(rule);
        EXPECT_EQ(r.status, 0) << c.url;
        std::string location = c.target + c.sep + "url=" + python_quote(c.url);
        EXPECT_EQ(r.out, "HTTP/1.1 302 Found\r\nLocation: " + location +
                             "\r\nConnection: close\r\n\r\n")
            << c.url;
        locations.push_back(location);
    }

    // tshark reads the replies as what they claim to be.
    testsupport::TempDir tmp;
    write_pcap(tmp.file("replies.pcap"), h.replies);
    // The filter leaves out handshake replies. Checksum verification is switched on explicitly,
    // because the last field is meaningful only then.
    testsupport::RunResult t = testsupport::run(
        {"tshark", "-r", tmp.file("replies.pcap"), "-o", "tcp.check_checksum:TRUE", "-o",
         "ip.check_checksum:TRUE", "-Y", "http.response.code == 302", "-T", "fields", "-e",
         "http.location", "-e", "tcp.checksum.status"});
    ASSERT_EQ(t.status, 0) << t.err;
    std::string want;
    for (const std::string &l : locations)
        want += l + "\t1\n"; // checksum status 1: good
    EXPECT_EQ(t.out, want);
}

} // namespace
