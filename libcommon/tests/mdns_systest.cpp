// The multicast-DNS lookup against responders in a second namespace joined by
// a veth pair: a scripted one (legacy unicast replies, bad replies, a reply
// that comes through a router) and Debian's avahi-daemon.
#include "libcommon/mdns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "libcommon/log.h"
#include "libcommon/schedule.h"
#include "libcommon/worker.h"
#include "testsupport/testsupport.h"

using testsupport::NetNs;

namespace
{

// An ASSERT only leaves the function it stands in: a failed command marks the test as failed, but
// SetUp carries on with its next line.
void ok(const std::string &cmd)
{
    auto r = testsupport::sh(cmd);
    ASSERT_EQ(r.status, 0) << cmd << ": " << r.err;
}

// A background process whose output is read line by line; killed at the end.
class Child
{
  public:
    // Both output streams go into one pipe. The parent's copy of the write end is closed, so that
    // a read returns 0 once the process is gone.
    explicit Child(const std::vector<std::string> &argv)
    {
        int p[2];
        if (pipe2(p, O_CLOEXEC) < 0)
            return;
        pid_ = testsupport::spawn(argv, 0, p[1], p[1]);
        close(p[1]);
        fd_ = p[0];
    }
    ~Child()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0)
            close(fd_);
    }
    // Reads output until `text` appears (true), the process ends or 20 s pass.
    bool wait_for(const std::string &text)
    {
        // At most 200 rounds of up to 100 ms. out_ keeps what earlier calls read, so a text split
        // over two reads is found and one already seen is reported at once.
        for (int i = 0; i < 200 && out_.find(text) == std::string::npos; i++) {
            struct pollfd pfd = {fd_, POLLIN, 0};
            if (poll(&pfd, 1, 100) == 1) {
                char buf[1024];
                ssize_t n = read(fd_, buf, sizeof(buf));
                if (n <= 0)
                    break;
                out_.append(buf, (size_t)n);
            }
        }
        return out_.find(text) != std::string::npos;
    }
    const std::string &output() const { return out_; }

  private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string out_;
};

// Lookups on the worker log from another thread, so the sink and logged() take this lock around
// log_lines. SetUp clears the lines without it, before the sink is installed.
std::mutex log_mutex;
std::vector<std::string> log_lines;

void capture_sink(int, const char *, unsigned, const char *fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> lock(log_mutex);
    log_lines.push_back(buf);
}

bool logged(const std::string &text)
{
    std::lock_guard<std::mutex> lock(log_mutex);
    for (const auto &l : log_lines)
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}

// Keeps the order of the result, since the tests compare it. With several IPv6 addresses, scope
// ends up with that of the last one, for instance fe80::77:2 after 2001:db8:77::2.
std::vector<std::string> addresses(const struct addrinfo *res, unsigned *scope = nullptr)
{
    std::vector<std::string> v;
    for (; res; res = res->ai_next) {
        char buf[INET6_ADDRSTRLEN];
        if (res->ai_family == AF_INET) {
            EXPECT_EQ(res->ai_addrlen, sizeof(struct sockaddr_in));
            inet_ntop(AF_INET, &((struct sockaddr_in *)res->ai_addr)->sin_addr, buf, sizeof(buf));
        } else {
            EXPECT_EQ(res->ai_addrlen, sizeof(struct sockaddr_in6));
            auto *sin6 = (struct sockaddr_in6 *)res->ai_addr;
            inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof(buf));
            if (scope)
                *scope = sin6->sin6_scope_id;
        }
        EXPECT_EQ(res->ai_addr->sa_family, res->ai_family);
        v.push_back(buf);
    }
    return v;
}

// The querier in the test's namespace; the responder's namespace on the other
// end of a veth pair; behind it, through a router, a third namespace.
class MdnsLookupTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        REQUIRE_ROOT();
        ns = std::make_unique<NetNs>();
        ASSERT_TRUE(ns->ok());
        peer = ns->name() + "r";
        far = ns->name() + "f";
        // Set before the namespaces exist, so that TearDown also deletes the first when making the
        // second fails.
        made = true;
        ASSERT_TRUE(testsupport::netns_add(peer) && testsupport::netns_add(far));
        std::string in_peer = "ip netns exec " + peer + " ";
        std::string in_far = "ip netns exec " + far + " ";
        // No duplicate address detection: addresses are usable at once.
        for (const std::string &pre : {std::string(), in_peer, in_far})
            ok(pre +
               "sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0");
        q0 = ns->unique("vmq");
        ok("ip link add " + q0 + " type veth peer name r0 netns " + peer);
        // The route lets the querier reach the third namespace, and lets its kernel accept packets
        // from there where it checks the reverse path.
        ok("ip addr add 10.77.0.1/24 dev " + q0 + " && ip addr add 2001:db8:77::1/64 dev " + q0 +
           " && ip link set " + q0 + " up && ip route add 10.88.0.0/24 via 10.77.0.2");
        // With addrgenmode none the kernel makes up no link-local address for r0, so fe80::77:2 is
        // the only one and the tests can expect it by value.
        ok(in_peer + "sh -c 'ip link set lo up && ip link set r0 addrgenmode none && "
                     "ip addr add 10.77.0.2/24 dev r0 && ip addr add 2001:db8:77::2/64 dev r0 && "
                     "ip addr add fe80::77:2/64 dev r0 && ip link set r0 up && "
                     "sysctl -qw net.ipv4.ip_forward=1'");
        ok(in_peer + "ip link add f0 type veth peer name f1 netns " + far);
        ok(in_peer + "sh -c 'ip addr add 10.88.0.2/24 dev f0 && ip link set f0 up'");
        // The default route takes packets back through the peer, which lowers their hop limit by
        // one on the way.
        ok(in_far + "sh -c 'ip link set lo up && ip addr add 10.88.0.3/24 dev f1 && "
                    "ip link set f1 up && ip route add default via 10.88.0.2'");
        ifindex = if_nametoindex(q0.c_str());
        ASSERT_NE(ifindex, 0u);
        log_lines.clear();
        // Debug messages are let through because ScriptedResponder looks for what the lookup says
        // about refused replies.
        log_open("mdns", LOG_DEBUG2, LOG_MOD_COMMON, 0, capture_sink);
    }

    void TearDown() override
    {
        log_close();
        // The processes go first, and their destructor waits for them to end: one still running
        // would keep its namespace alive after the name is deleted.
        far_child.reset();
        peer_child.reset();
        if (made)
            testsupport::sh("ip netns del " + peer + "; ip netns del " + far);
    }

    std::string script() const { return std::string(TEST_SOURCE_DIR) + "/mdns_responder.py"; }

    void start_scripted()
    {
        far_child = std::make_unique<Child>(std::vector<std::string>{
            "ip", "netns", "exec", far, "/usr/bin/python3", script(), "relay"});
        ASSERT_TRUE(far_child->wait_for("ready")) << far_child->output();
        peer_child = std::make_unique<Child>(std::vector<std::string>{
            "ip", "netns", "exec", peer, "/usr/bin/python3", script(), "r0", "10.88.0.3"});
        ASSERT_TRUE(peer_child->wait_for("ready")) << peer_child->output();
    }

    // *got is only written on success; after a failure it still holds the addresses of the lookup
    // before.
    int lookup(const char *name, int family, std::vector<std::string> *got,
               unsigned *scope = nullptr)
    {
        struct addrinfo hints = {};
        hints.ai_family = family;
        struct addrinfo *res = nullptr;
        int rc = mdns_getaddrinfo(name, &hints, &res);
        if (rc == 0)
            *got = addresses(res, scope);
        mdns_freeaddrinfo(res);
        return rc;
    }

    std::unique_ptr<NetNs> ns;
    std::string peer, far, q0;
    bool made = false;
    unsigned ifindex = 0;
    std::unique_ptr<Child> peer_child, far_child;
};

TEST_F(MdnsLookupTest, ScriptedResponder)
{
    start_scripted();
    std::vector<std::string> got;
    unsigned scope = 0;
    ASSERT_EQ(lookup("probe.local", AF_UNSPEC, &got, &scope), 0);
    // Global before private before link-local.
    EXPECT_EQ(got, (std::vector<std::string>{"2001:db8:77::2", "10.77.0.2", "fe80::77:2"}));
    EXPECT_EQ(scope, ifindex);
    // Other letter case and a trailing dot name the same host; the family hint then drops the IPv6
    // addresses.
    ASSERT_EQ(lookup("Probe.Local.", AF_INET, &got), 0);
    EXPECT_EQ(got, (std::vector<std::string>{"10.77.0.2"}));
    ASSERT_EQ(lookup("probe.local", AF_INET6, &got), 0);
    EXPECT_EQ(got, (std::vector<std::string>{"2001:db8:77::2", "fe80::77:2"}));

    // Where a reply comes at all it has to be ignored, so the caller gets the same EAI_NONAME as
    // with no reply, and only the log can show a difference. A reply sent with hop limit 255, as
    // multicast DNS asks, arrives from the far side with 254 after one router.
    const struct {
        const char *name;
        const char *why;
        const char *log; // what the lookup says about the reply, or null
    } refused[] = {
        {"cname.local", "an alias only", nullptr},
        {"other.local", "an answer for another name", nullptr},
        {"badop.local", "opcode not 0", nullptr},
        {"port.local", "not from the responder port", "reply from port"},
        {"far.local", "from off the link", "off-link reply (hop limit 254)"},
        {"nobody.local", "no answer", nullptr},
    };
    for (const auto &r : refused) {
        SCOPED_TRACE(r.why);
        EXPECT_EQ(lookup(r.name, AF_UNSPEC, &got), EAI_NONAME);
        if (r.log) {
            EXPECT_TRUE(logged(r.log));
        }
    }
}

// Completion of a lookup on the worker reaches the event loop through the
// eventfd; the owner then joins and takes the result.
TEST_F(MdnsLookupTest, LookupOnWorker)
{
    start_scripted();
    // Shared by two threads: the worker writes rc and res, the test thread the rest, and the
    // worker's fields are read only after the join.
    struct job {
        struct worker w;
        struct schedule *sched;
        int rc = -1;
        struct addrinfo *res = nullptr;
        int joined = -1;
        int result = -1;
    } j;
    worker_init(&j.w);
    j.sched = schedule_create();
    ASSERT_TRUE(j.sched);
    ASSERT_EQ(worker_start(
                  &j.w,
                  [](void *arg) {
                      auto *j = static_cast<job *>(arg);
                      j->rc = mdns_getaddrinfo("probe.local", nullptr, &j->res);
                      return j->rc;
                  },
                  &j),
              0);
    ASSERT_EQ(schedule_add_reader(
                  j.sched, j.w.eventfd,
                  [](void *arg, int fd) {
                      auto *j = static_cast<job *>(arg);
                      // Removed first, so the loop does not call back again for an eventfd whose
                      // worker has been joined.
                      schedule_remove_reader(j->sched, fd);
                      j->joined = worker_join(&j->w, &j->result);
                      schedule_stop(j->sched);
                  },
                  &j),
              0);
    EXPECT_EQ(schedule_run(j.sched, 10000), 0);
    schedule_destroy(j.sched);
    // Checked before the worker's fields are read: without a join they could still be changing.
    ASSERT_EQ(j.joined, 0);
    EXPECT_EQ(j.result, 0);
    ASSERT_EQ(j.rc, 0);
    EXPECT_EQ(addresses(j.res),
              (std::vector<std::string>{"2001:db8:77::2", "10.77.0.2", "fe80::77:2"}));
    mdns_freeaddrinfo(j.res);
}

TEST_F(MdnsLookupTest, Avahi)
{
    REQUIRE_PROGRAM("/usr/sbin/avahi-daemon");
    testsupport::TempDir tmp;
    std::string conf = tmp.file("avahi-daemon.conf");
    FILE *f = fopen(conf.c_str(), "w");
    ASSERT_TRUE(f);
    // Only r0 is allowed, so avahi answers on the link to the querier and not towards the far
    // side; with D-Bus off it needs no bus to start.
    fputs("[server]\nhost-name=probe\ndomain-name=local\nuse-ipv4=yes\nuse-ipv6=yes\n"
          "allow-interfaces=r0\nenable-dbus=no\n[publish]\npublish-hinfo=no\n"
          "publish-workstation=no\npublish-addresses=yes\n",
          f);
    fclose(f);
    // Its own /run/avahi-daemon, in the mount namespace that ip netns exec makes.
    peer_child = std::make_unique<Child>(std::vector<std::string>{
        "ip", "netns", "exec", peer, "sh", "-c",
        "mkdir -p /run/avahi-daemon && mount -t tmpfs none /run/avahi-daemon && exec "
        "/usr/sbin/avahi-daemon --no-drop-root --no-chroot --no-rlimits --no-proc-title -f " +
            conf});
    // Lookups before this message could go unanswered while avahi still probes for its name.
    ASSERT_TRUE(peer_child->wait_for("Server startup complete")) << peer_child->output();

    std::vector<std::string> got;
    unsigned scope = 0;
    ASSERT_EQ(lookup("probe.local", AF_UNSPEC, &got, &scope), 0) << peer_child->output();
    // avahi leaves out the link-local address when a global one exists.
    EXPECT_EQ(got, (std::vector<std::string>{"2001:db8:77::2", "10.77.0.2"}));
    // Here the global address carries the interface index as well, since no link-local one is in
    // the list.
    EXPECT_EQ(scope, ifindex);
    ASSERT_EQ(lookup("probe.local", AF_INET, &got), 0);
    EXPECT_EQ(got, (std::vector<std::string>{"10.77.0.2"}));
    EXPECT_EQ(lookup("nobody.local", AF_UNSPEC, &got), EAI_NONAME);
}

TEST(MdnsNoInterfaceTest, NoMulticastInterface)
{
    // A fresh namespace has no interface the query could go out on, which comes back as a system
    // error. With AI_ADDRCONFIG the lack of configured addresses is reported instead, under a code
    // of its own.
    WITH_NETNS(ns);
    struct addrinfo *res = nullptr;
    EXPECT_EQ(mdns_getaddrinfo("probe.local", nullptr, &res), EAI_SYSTEM);
    struct addrinfo hints = {};
    hints.ai_flags = AI_ADDRCONFIG;
    EXPECT_EQ(mdns_getaddrinfo("probe.local", &hints, &res), EAI_ADDRFAMILY);
}

} // namespace
