// The fake control-plane daemon: a forked child that runs the runtime's IPC
// server and takes its orders from the test over a socket pair.  Each order
// is one packet: a command byte and its operands; the child answers each
// with one packet, or a series ended by 'e'.
#include "testsupport/fake_covrad.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "libcommon/clock.h"
#include "libcommon/list.h"
#include "libcommon/log.h"
#include "libusock/userver.h"

namespace testsupport
{

namespace
{

// Bounds the test's wait for each single packet, not for a whole series, so reading a long log may
// take longer in total.
constexpr int ORDER_TIMEOUT_MS = 10000;
// Receive buffer size at both ends. A SOCK_SEQPACKET socket drops what exceeds the buffer, so an
// order or item has to fit, its command or tag byte included.
constexpr size_t PACKET_MAX = 65536;

enum order : uint8_t {
    ORDER_ANSWER = 'A', // u32 type, u8 refuse, reply bytes
    ORDER_REQUESTS = 'R',
    ORDER_CLEAR = 'C',
    ORDER_SUBSCRIPTIONS = 'S',
    ORDER_NOTIFY = 'N', // u32 type, message bytes
    ORDER_QUIT = 'Q',
};

enum answer_tag : uint8_t {
    TAG_OK = 'k',
    TAG_READY = 'p', // the socket path follows
    TAG_FAILED = 'x',
    TAG_ITEM = 'r',
    TAG_END = 'e',
};

// Copied bytewise because callers read at odd offsets, such as the type at byte 1 of an order.
// Host byte order will do: both ends run on one machine.
uint32_t load32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// Resized, then copied into: GCC's -O3 sees a false overflow in an insert.
void put32(Bytes &b, uint32_t v)
{
    size_t at = b.size();
    b.resize(at + 4);
    memcpy(b.data() + at, &v, 4);
}

// A packet goes out whole or not at all. MSG_NOSIGNAL makes a dead peer show as false here instead
// of killing the sender with SIGPIPE.
bool send_packet(int fd, const Bytes &b)
{
    return send(fd, b.data(), b.size(), MSG_NOSIGNAL) == (ssize_t)b.size();
}

// ---- the child ----

struct canned {
    bool refuse = false;
    Bytes reply;
};

// Lives in the child's memory only, so the test can reach it solely through orders. One thread
// serves both the socket and the orders, hence no locking.
struct child_state {
    struct userver *server = nullptr;
    std::map<uint32_t, canned> answers;
    std::vector<std::pair<bool, Bytes>> log;
    struct list subscribers;
};

// Returns the reply's length, or -1 to refuse. A message under 4 bytes has no type word and is
// looked up as UINT32_MAX.
int child_request(void *user, void *buffer, size_t length, size_t capacity, int privileged)
{
    auto *st = static_cast<child_state *>(user);
    const auto *msg = static_cast<const uint8_t *>(buffer);
    uint32_t type = length >= 4 ? load32(msg) : UINT32_MAX;
    canned c;
    auto it = st->answers.find(type);
    if (it != st->answers.end())
        c = it->second;
    else
        c.reply = FakeCovrad::status(EOPNOTSUPP);
    // The server calls again with room enough; the request is logged then.
    if (!c.refuse && c.reply.size() > capacity)
        return (int)c.reply.size();
    // Must come before the reply is copied, since `buffer` holds the request and then the reply.
    // Refused requests are logged too.
    st->log.emplace_back(privileged != 0, Bytes(msg, msg + length));
    if (c.refuse)
        return -1;
    // data() of an empty vector may be null, which memcpy must not be given even for zero bytes.
    if (!c.reply.empty())
        memcpy(buffer, c.reply.data(), c.reply.size());
    return (int)c.reply.size();
}

// Only links the server's own node into the list; nothing is allocated here. The subscription's
// data is read later, when an order walks the list.
int child_subscribe(void *user, struct list *subscriber, const void *, size_t, int)
{
    auto *st = static_cast<child_state *>(user);
    list_append(&st->subscribers, subscriber);
    return 0;
}

const struct userver_subscriber *subscriber_of(struct list *group)
{
    return list_entry(group, struct userver_subscriber, group);
}

// Runs one order and sends its final packet: a bare TAG_OK by default, TAG_END after a series, or
// TAG_OK with a count for a notification.
void child_order(child_state *st, int ctl, const Bytes &in)
{
    Bytes out{TAG_OK};
    switch (in.empty() ? 0 : in[0]) {
    case ORDER_ANSWER:
        // Command byte, four type bytes and the refuse flag make 6; the rest is the reply. Exactly
        // 6 bytes is valid and means an empty reply or a refusal. A later answer for the same type
        // replaces the earlier one.
        if (in.size() >= 6) {
            canned c;
            c.refuse = in[5] != 0;
            c.reply.assign(in.begin() + 6, in.end());
            st->answers[load32(in.data() + 1)] = c;
        }
        break;
    case ORDER_REQUESTS:
        for (const auto &[privileged, raw] : st->log) {
            Bytes item{TAG_ITEM, uint8_t(privileged)};
            item.insert(item.end(), raw.begin(), raw.end());
            send_packet(ctl, item);
        }
        out = {TAG_END};
        break;
    case ORDER_CLEAR:
        st->log.clear();
        break;
    case ORDER_SUBSCRIPTIONS:
        list_for_each(pos, &st->subscribers)
        {
            const struct userver_subscriber *sub = subscriber_of(pos);
            Bytes item{TAG_ITEM};
            item.insert(item.end(), sub->data, sub->data + sub->length);
            send_packet(ctl, item);
        }
        out = {TAG_END};
        break;
    case ORDER_NOTIFY: {
        uint32_t sent = 0;
        if (in.size() >= 5) {
            list_for_each(pos, &st->subscribers)
            {
                const struct userver_subscriber *sub = subscriber_of(pos);
                // A subscription matches only if its data is exactly the four type bytes as the
                // test packed them. Deliveries that userver_notify rejects are not counted.
                if (sub->length == 4 && memcmp(sub->data, in.data() + 1, 4) == 0 &&
                    userver_notify(st->server, pos, in.data() + 5, in.size() - 5) >= 0)
                    sent++;
            }
        }
        put32(out, sent);
        break;
    }
    default:
        break;
    }
    send_packet(ctl, out);
}

// Leaves through _exit so that the exit handlers and stdio buffers inherited from the test do not
// run or flush a second time.
[[noreturn]] void child_main(const std::string &dir, int ctl)
{
    // The test's log sink is no place for the fake's lines.
    log_close();
    child_state st;
    list_init(&st.subscribers);
    struct userver_ops ops = {};
    ops.request = child_request;
    ops.subscribe = child_subscribe;
    time_update();
    st.server = userver_create((dir + "/covradsock").c_str(), (unsigned)getpid(), 0, &ops, &st);
    if (!st.server) {
        send_packet(ctl, Bytes{TAG_FAILED});
        _exit(1);
    }
    // Sent only once the server exists, so the test never learns a path before there is a socket
    // behind it. The name is taken from the server, which knows the full one.
    Bytes ready{TAG_READY};
    ready.insert(ready.end(), st.server->_name, st.server->_name + strlen(st.server->_name));
    send_packet(ctl, ready);

    std::vector<uint8_t> buf(PACKET_MAX);
    for (;;) {
        struct pollfd p[2] = {{userver_fd(st.server), POLLIN, 0}, {ctl, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (p[0].revents & POLLIN) {
            time_update();
            userver_process(st.server);
        }
        // Tests for any event, not just POLLIN: when the test's end is closed, recv returns 0 and
        // the loop ends.
        if (p[1].revents) {
            ssize_t n = recv(ctl, buf.data(), buf.size(), 0);
            if (n <= 0 || buf[0] == ORDER_QUIT)
                break;
            child_order(&st, ctl, Bytes(buf.begin(), buf.begin() + n));
        }
    }
    // Torn down before the reply, so when the destructor's command() succeeds the server is
    // already gone.
    userver_destroy(st.server);
    send_packet(ctl, Bytes{TAG_OK});
    _exit(0);
}

} // namespace

// Gives UINT32_MAX when the message is too short: with 8 raw bytes, word(4) reads bytes 4 to 7 and
// word(8) gives UINT32_MAX.
uint32_t CovradRequest::word(size_t offset) const
{
    return raw.size() >= offset + 4 ? load32(raw.data() + offset) : UINT32_MAX;
}

FakeCovrad::FakeCovrad(const std::string &dir)
{
    int sv[2];
    // SEQPACKET keeps each order and answer a separate packet, so no length prefix is needed.
    // CLOEXEC keeps the pair out of programs the test executes.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) < 0)
        return;
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        close(sv[0]);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the test died before prctl took effect, the death signal would never come; a changed
        // parent pid reveals that.
        if (getppid() != parent)
            _exit(1);
        child_main(dir, sv[1]);
    }
    // With the parent's copy closed, the child's exit ends the connection and receive() fails at
    // once rather than after the timeout.
    close(sv[1]);
    ctl_ = sv[0];
    if (pid_ < 0)
        return;
    // On TAG_FAILED or a timeout path_ stays empty, so ok() is false, while pid_ is kept for the
    // destructor to reap.
    Bytes ready;
    if (receive(&ready) && !ready.empty() && ready[0] == TAG_READY)
        path_.assign(ready.begin() + 1, ready.end());
}

FakeCovrad::~FakeCovrad()
{
    if (pid_ > 0) {
        // A child held in configure mode does not read its orders: it is
        // killed then, and the socket file goes with the test's directory.
        if (!command(Bytes{ORDER_QUIT}))
            kill(pid_, SIGKILL);
        // Needed on both ways out, or the child would stay a zombie. Until this call its pid
        // cannot be reused, so the kill above cannot hit another process.
        waitpid(pid_, nullptr, 0);
    }
    if (ctl_ >= 0)
        close(ctl_);
}

// False on a timeout, an error or a closed peer; only after true is `msg` cut to the packet's real
// length.
bool FakeCovrad::receive(Bytes *msg)
{
    struct pollfd p = {ctl_, POLLIN, 0};
    int r;
    do
        r = poll(&p, 1, ORDER_TIMEOUT_MS);
    while (r < 0 && errno == EINTR);
    if (r <= 0)
        return false;
    msg->resize(PACKET_MAX);
    ssize_t n = recv(ctl_, msg->data(), msg->size(), 0);
    if (n <= 0)
        return false;
    msg->resize((size_t)n);
    return true;
}

// For orders answered by one TAG_OK packet; the series orders read their items themselves. `reply`
// keeps the tag, so operands start at byte 1.
bool FakeCovrad::command(const Bytes &cmd, Bytes *reply)
{
    Bytes got;
    if (ctl_ < 0 || !send_packet(ctl_, cmd) || !receive(&got) || got.empty() || got[0] != TAG_OK)
        return false;
    if (reply)
        *reply = got;
    return true;
}

bool FakeCovrad::answer(uint32_t type, const Bytes &reply)
{
    Bytes cmd{ORDER_ANSWER};
    put32(cmd, type);
    cmd.push_back(0);
    cmd.insert(cmd.end(), reply.begin(), reply.end());
    return command(cmd);
}

bool FakeCovrad::refuse(uint32_t type)
{
    Bytes cmd{ORDER_ANSWER};
    put32(cmd, type);
    cmd.push_back(1);
    return command(cmd);
}

// Collects items until a packet with another tag, normally TAG_END. A timeout also ends the loop,
// returning what had arrived by then.
std::vector<CovradRequest> FakeCovrad::requests()
{
    std::vector<CovradRequest> out;
    if (ctl_ < 0 || !send_packet(ctl_, Bytes{ORDER_REQUESTS}))
        return out;
    Bytes item;
    while (receive(&item) && !item.empty() && item[0] == TAG_ITEM && item.size() >= 2)
        out.push_back({Bytes(item.begin() + 2, item.end()), item[1] != 0});
    return out;
}

bool FakeCovrad::clear()
{
    return command(Bytes{ORDER_CLEAR});
}

std::vector<uint32_t> FakeCovrad::subscriptions()
{
    std::vector<uint32_t> out;
    if (ctl_ < 0 || !send_packet(ctl_, Bytes{ORDER_SUBSCRIPTIONS}))
        return out;
    Bytes item;
    // Tag plus a type word is 5 bytes; a subscription with shorter data is still listed, as
    // UINT32_MAX.
    while (receive(&item) && !item.empty() && item[0] == TAG_ITEM)
        out.push_back(item.size() >= 5 ? load32(item.data() + 1) : UINT32_MAX);
    return out;
}

int FakeCovrad::notify(uint32_t type, const Bytes &msg)
{
    Bytes cmd{ORDER_NOTIFY};
    put32(cmd, type);
    cmd.insert(cmd.end(), msg.begin(), msg.end());
    Bytes reply;
    // The tag and a 32-bit count make 5 bytes. No matching subscriber gives 0, not -1.
    if (!command(cmd, &reply) || reply.size() < 5)
        return -1;
    return (int)load32(reply.data() + 1);
}

// Type at byte 0, word at 4, body from 8, in host order: a 3-byte body makes 11 bytes.
Bytes FakeCovrad::message(uint32_t type, uint32_t word, const Bytes &body)
{
    // Sized once and copied into: GCC's -O3 misreads inserts after a put32.
    Bytes b(8 + body.size());
    memcpy(b.data(), &type, 4);
    memcpy(b.data() + 4, &word, 4);
    if (!body.empty())
        memcpy(b.data() + 8, body.data(), body.size());
    return b;
}

Bytes FakeCovrad::status(int error)
{
    return message(0, (uint32_t)error);
}

} // namespace testsupport
