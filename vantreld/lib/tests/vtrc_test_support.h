// What the client tests share: a fake data plane on a real UNIX socket that
// answers with crafted replies and records every datagram, message builders,
// a recorder of notification callbacks and a log capture.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libcommon/log.h"
#include "libcommon/packet.h"
#include "libusock/usock.h"
#include "libvantreld/vantreld_msg.h"
#include "testsupport/testsupport.h"
#include "vtrc/vantrelc.h"
#include "testsupport/log_capture.h"

namespace vtrc_test
{

using Bytes = std::vector<uint8_t>;

// Takes the object's bytes as they lie in memory, in host byte order and with any padding, so T
// has to be trivially copyable.
template <typename T> Bytes raw(const T &v)
{
    Bytes b(sizeof(T));
    memcpy(b.data(), &v, sizeof(T));
    return b;
}

inline Bytes zeros(size_t n)
{
    return Bytes(n, 0);
}

// Parts are joined in list order with nothing between them, so a gap has to be passed as a part of
// its own, for example zeros(4).
inline Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A whole message: header {type, status} and body.
inline Bytes msg(uint32_t type, uint32_t status = 0, const Bytes &body = {})
{
    // The type fills bytes 0 to 3 and the status bytes 4 to 7, so the body starts at offset 8.
    // Datagram reads the two words back at the same offsets.
    return cat({raw(type), raw(status), body});
}

// Copies from any offset, aligned or not. A read that would run past the end gives a zeroed T
// instead of failing: a uint32_t at offset 4 needs 8 bytes, so a 6-byte buffer yields 0.
template <typename T> T load(const Bytes &b, size_t offset)
{
    T v{};
    if (offset + sizeof(T) <= b.size())
        memcpy(&v, b.data() + offset, sizeof(T));
    return v;
}

// Two ids differ only in the last byte of the second address, so distinct arguments give distinct
// flows.
inline struct vtrd_flow_id flow_id(uint8_t last)
{
    struct vtrd_flow_id id = {{0x02, 0, 0, 0, 0, 0x10}, {0x02, 0, 0, 0, 0, last}};
    return id;
}

// Records filled with a pattern, so that a copy shows every byte.
template <typename T> T patterned(uint8_t seed)
{
    T v;
    auto *p = reinterpret_cast<uint8_t *>(&v);
    // Byte i gets seed + 7 * i modulo 256, so seed 1 starts 1, 8, 15. No value repeats within 256
    // bytes, which makes a field copied from the wrong offset show up.
    for (size_t i = 0; i < sizeof(T); i++)
        p[i] = uint8_t(seed + i * 7);
    return v;
}

struct LogCapture : testsupport::LogCapture {
    LogCapture() : testsupport::LogCapture(LOG_DEBUG4, testsupport::LogLines::text) {}
};

// ---- fake data plane ----

struct Datagram {
    uint8_t type = 0;
    uint8_t flags = 0;
    uint16_t sequence = 0;
    Bytes payload;

    // A payload too short to hold the word reads as 0, so a result of 0 does not prove that the
    // word was sent.
    uint32_t msg_type() const { return load<uint32_t>(payload, 0); }
    uint32_t msg_status() const { return load<uint32_t>(payload, 4); }
};

// The kind matters only for a datagram that carries UMSG_F_REQUEST, as run() answers no other. The
// bytes go out with a nak as well as with an ack, and silent leaves the client waiting.
struct Answer {
    enum Kind { ack, nak, silent } kind = ack;
    Bytes bytes;
};

inline Answer reply(const Bytes &bytes)
{
    return {Answer::ack, bytes};
}

// Answers requests on a thread of its own, the way the daemon's control
// server does: by sequence number, to the sender's address.
class FakeDaemon
{
  public:
    using Responder = std::function<Answer(const Datagram &)>;

    // A failure is kept in ok_ rather than thrown, so a test has to check ok() before it relies on
    // the socket.
    explicit FakeDaemon(const std::string &path) : path_(path)
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
        ok_ = fd_ >= 0 && bind(fd_, (struct sockaddr *)&addr, sizeof(addr)) == 0 &&
              pipe2(stop_, O_CLOEXEC) == 0;
        // Started last, when the members the thread uses are initialised. The socket is already
        // bound by then, so a client can send as soon as the constructor returns and its datagram
        // waits in the queue.
        if (ok_)
            thread_ = std::thread([this] { run(); });
    }

    ~FakeDaemon()
    {
        if (thread_.joinable()) {
            // One byte in the pipe ends the poll() in run(), which has no timeout; without it
            // join() would not return.
            char c = 0;
            (void)!write(stop_[1], &c, 1);
            thread_.join();
        }
        // Closed only after the join, because the thread uses these descriptors until it ends.
        // Those that were never opened are still -1.
        for (int fd : {fd_, stop_[0], stop_[1], event_fd_})
            if (fd >= 0)
                close(fd);
        // Closing a UNIX socket leaves its file behind, and a later bind() to the same path would
        // fail on it.
        unlink(path_.c_str());
    }

    bool ok() const { return ok_; }

    // How requests are answered from now on; the default acknowledges every
    // IPC request and answers a message with Status 0.
    void respond(Responder r)
    {
        std::lock_guard<std::mutex> lock(mu_);
        responder_ = std::move(r);
    }

    // Every datagram received so far.
    std::vector<Datagram> received()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return got_;
    }

    void clear()
    {
        std::lock_guard<std::mutex> lock(mu_);
        // wait_for() looks at the size of this list, so after a clear it counts from zero again.
        got_.clear();
    }

    // Waits until at least n datagrams arrived; false after 5 seconds.
    bool wait_for(size_t n)
    {
        std::unique_lock<std::mutex> lock(mu_);
        // The condition is tested before the first wait, so datagrams that came earlier count and
        // the call may return at once.
        return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return got_.size() >= n; });
    }

    // Sends a notification on the socket the client passed when it subscribed.
    bool notify(const Bytes &bytes)
    {
        int fd;
        {
            std::lock_guard<std::mutex> lock(mu_);
            fd = event_fd_;
        }
        // False as long as no client has passed a descriptor, which lets a test notice that the
        // subscription did not happen.
        return fd >= 0 && usock_send(fd, UMSG_REQUEST, 0, 0, bytes.data(), bytes.size(), nullptr,
                                     nullptr, -1) > 0;
    }

  private:
    void run()
    {
        std::vector<uint8_t> buf(USOCK_PIECE);
        for (;;) {
            struct pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(p, 2, -1) < 0 && errno != EINTR)
                return;
            // Checked before the socket, so a stop request wins over datagrams still in the queue.
            if (p[1].revents)
                return;
            if (!(p[0].revents & POLLIN))
                continue;
            struct umsghdr hdr = {};
            struct sockaddr_un src = {};
            int passed = -1;
            ssize_t n =
                usock_recv(fd_, &hdr, buf.data(), buf.size(), 0, nullptr, &src, nullptr, &passed);
            // The received length includes the header, so a datagram with an empty payload has
            // exactly sizeof(hdr) bytes and is still handled.
            if (n < (ssize_t)sizeof(hdr))
                continue;
            Datagram d{hdr.type, hdr.flags, hdr.sequence,
                       Bytes(buf.begin(), buf.begin() + (n - sizeof(hdr)))};
            Answer a;
            {
                // Held while the responder runs, so a responder must not call received(), clear(),
                // respond() or notify(): the mutex is not recursive. It is released before the
                // answer is sent.
                std::lock_guard<std::mutex> lock(mu_);
                // A newly passed descriptor replaces the previous one, which is closed here, so
                // the last subscriber gets the notifications.
                if (passed >= 0) {
                    if (event_fd_ >= 0)
                        close(event_fd_);
                    event_fd_ = passed;
                }
                if (responder_)
                    a = responder_(d);
                else if (hdr.type == UMSG_REQUEST)
                    a = reply(msg(VANTRELD_MSG_STATUS));
                // Recorded before the answer goes out: a caller that got its
                // reply finds its request here.
                got_.push_back(std::move(d));
            }
            cv_.notify_all();
            // The reply repeats the request's type and sequence number, by which the client
            // matches it, and goes to the address the datagram came from.
            if ((hdr.flags & UMSG_F_REQUEST) && a.kind != Answer::silent)
                usock_send(fd_, hdr.type, a.kind == Answer::ack ? UMSG_F_ACK : UMSG_F_NAK,
                           hdr.sequence, a.bytes.data(), a.bytes.size(), &src, nullptr, -1);
        }
    }

    std::string path_;
    int fd_ = -1;
    int stop_[2] = {-1, -1};
    int event_fd_ = -1;
    bool ok_ = false;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    Responder responder_;
    std::vector<Datagram> got_;
};

// ---- notification recorder ----

struct Event {
    std::string slot;
    // Holds the node or the device number, depending on the callback. Fields that a callback does
    // not deliver keep their zero defaults, as id does for the record events.
    uint32_t id = 0;
    struct vtrd_flow_id flow = {};
    unsigned port = 0, encap = 0, reason = 0, priority = 0;
    Bytes data; // packet bytes or record
};

struct Recorder {
    // In order of arrival and without a lock, so callbacks must not run on one thread while
    // another reads the list.
    std::vector<Event> events;

    // The user pointer registered together with ops() has to be the Recorder itself; nothing
    // checks it.
    static Recorder *of(void *user) { return static_cast<Recorder *>(user); }

    // Copies the contents out through packet_read(), so the event does not depend on the packet
    // after the callback returns.
    static Bytes packet_bytes(const struct packet *p)
    {
        Bytes b(p->length);
        packet_read(p, 0, p->length, b.data());
        return b;
    }

    static void flow_packet(const char *slot, void *user, uint32_t node,
                            const struct vtrd_flow_id *flow, uint8_t port, uint8_t encap,
                            struct packet *p)
    {
        Event e;
        e.slot = slot;
        e.id = node;
        e.flow = *flow;
        e.port = port;
        e.encap = encap;
        e.priority = packet_priority(p);
        e.data = packet_bytes(p);
        of(user)->events.push_back(e);
    }

    static void flow_event(const char *slot, void *user, uint32_t node,
                           const struct vtrd_flow_id *flow, unsigned reason = 0)
    {
        Event e;
        e.slot = slot;
        e.id = node;
        e.flow = *flow;
        e.reason = reason;
        of(user)->events.push_back(e);
    }

    template <typename T> static void record(const char *slot, void *user, const T *mib)
    {
        Event e;
        e.slot = slot;
        // The whole record is kept as bytes, so a test can compare it with raw() of the record it
        // sent, for example one made by patterned().
        e.data = raw(*mib);
        of(user)->events.push_back(e);
    }

    static struct vtrc_ops ops()
    {
        // Callbacks not set below stay null. The lambdas capture nothing, which lets them convert
        // to plain function pointers; their state comes in through the user pointer.
        struct vtrc_ops o = {};
        o.divert = [](void *u, uint32_t dev, uint8_t encap, struct packet *p) {
            Event e;
            e.slot = "divert";
            e.id = dev;
            e.encap = encap;
            e.priority = packet_priority(p);
            e.data = packet_bytes(p);
            of(u)->events.push_back(e);
        };
        o.input = [](void *u, uint32_t n, const struct vtrd_flow_id *f, uint8_t port, uint8_t encap,
                     struct packet *p) { flow_packet("input", u, n, f, port, encap, p); };
        o.output = [](void *u, uint32_t n, const struct vtrd_flow_id *f, uint8_t port,
                      uint8_t encap,
                      struct packet *p) { flow_packet("output", u, n, f, port, encap, p); };
        o.drop = [](void *u, uint32_t n, const struct vtrd_flow_id *f, uint8_t port, uint8_t encap,
                    struct packet *p) { flow_packet("drop", u, n, f, port, encap, p); };
        o.delete_device = [](void *u, const struct vtrd_dev_mib *m) {
            record("delete_device", u, m);
        };
        o.delete_node = [](void *u, const struct vtrd_node_mib *m) { record("delete_node", u, m); };
        o.delete_flow = [](void *u, const struct vtrd_flow_mib *m) { record("delete_flow", u, m); };
        o.new_flow = [](void *u, const struct vtrd_flow_mib *m) { record("new_flow", u, m); };
        o.channel_switch = [](void *u, uint32_t dev) {
            Event e;
            e.slot = "channel_switch";
            e.id = dev;
            of(u)->events.push_back(e);
        };
        o.associated = [](void *u, uint32_t n, const struct vtrd_flow_id *f) {
            flow_event("associated", u, n, f);
        };
        o.disassociated = [](void *u, uint32_t n, const struct vtrd_flow_id *f, uint16_t r) {
            flow_event("disassociated", u, n, f, r);
        };
        o.mic_failure = [](void *u, uint32_t n, const struct vtrd_flow_id *f) {
            flow_event("mic_failure", u, n, f);
        };
        o.quota_reached = [](void *u, uint32_t n, const struct vtrd_flow_id *f) {
            flow_event("quota_reached", u, n, f);
        };
        return o;
    }
};

} // namespace vtrc_test
