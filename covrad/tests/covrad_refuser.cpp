/*
 * Relays datagrams between a client and the data plane over Unix sockets, so that a test can make
 * a chosen request fail or alter its reply. A thread started by the constructor moves the traffic,
 * records the type of each request it lets through, and answers a refused one itself. Tests arm it
 * from their own thread, and a mutex guards the state both sides use. behind_refuser() puts a
 * harness's existing connection behind such a relay; refuse_in_turn() then records the requests of
 * an exchange and repeats it, failing a different one each time.
 */
#include "covrad_refuser.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "covrad/covrad_service.h"
#include "covrad_harness.h"
#include "libusock/usock.h"
#include "libvantreld/vantreld_msg.h"

namespace covradtest
{

namespace
{

// Returns what recvmsg returned and leaves in *passed a descriptor that came with the message, or
// -1. The caller owns that descriptor and must close it.
ssize_t receive(int fd, uint8_t *buf, size_t size, struct sockaddr_un *src, socklen_t *srclen,
                int *passed)
{
    struct iovec iov = {buf, size};
    // Aligned as a cmsghdr because the CMSG macros read headers directly out of this buffer.
    alignas(struct cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
    struct msghdr m = {};
    m.msg_name = src;
    m.msg_namelen = sizeof(*src);
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof(control);
    ssize_t n = recvmsg(fd, &m, MSG_CMSG_CLOEXEC);
    *srclen = m.msg_namelen;
    *passed = -1;
    // After a failed recvmsg the control buffer was not filled in, so the test of n keeps the loop
    // from reading it.
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&m); n >= 0 && c; c = CMSG_NXTHDR(&m, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
            memcpy(passed, CMSG_DATA(c), sizeof(int));
    return n;
}

// The kernel gives the receiver a duplicate of pass, so the caller's descriptor stays open and
// remains the caller's to close. A negative pass sends no control data.
void send(int fd, const uint8_t *buf, size_t len, const struct sockaddr_un *dst, socklen_t dstlen,
          int pass)
{
    struct iovec iov = {const_cast<uint8_t *>(buf), len};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    struct msghdr m = {};
    m.msg_name = const_cast<struct sockaddr_un *>(dst);
    m.msg_namelen = dstlen;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    if (pass >= 0) {
        m.msg_control = control;
        m.msg_controllen = sizeof(control);
        struct cmsghdr *c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(c), &pass, sizeof(int));
    }
    (void)!sendmsg(fd, &m, 0);
}

} // namespace

Refuser::Refuser(const std::string &path, const std::string &upstream) : path_(path)
{
    up_.sun_family = AF_UNIX;
    snprintf(up_.sun_path, sizeof(up_.sun_path), "%s", upstream.c_str());
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    // The data plane answers only a name of the full address length.
    struct sockaddr_un back = {};
    back.sun_family = AF_UNIX;
    // Starting at the second byte leaves the first one zero, which puts the name in Linux's
    // abstract namespace: no file appears, and the destructor has only path_ to unlink.
    snprintf(back.sun_path + 1, sizeof(back.sun_path) - 1, "%s-back", path.c_str());
    front_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    back_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The thread starts only when all of this succeeded, so run() can rely on both sockets and the
    // pipe.
    ok_ = front_ >= 0 && back_ >= 0 && bind(front_, (struct sockaddr *)&addr, sizeof(addr)) == 0 &&
          bind(back_, (struct sockaddr *)&back, sizeof(back)) == 0 &&
          pipe2(stop_, O_CLOEXEC) == 0;
    if (ok_)
        thread_ = std::thread([this] { run(); });
}

Refuser::~Refuser()
{
    // The byte written makes stop_[0] readable and wakes the poll in run(). The join must come
    // before the descriptors are closed, or the thread could poll closed or reused ones.
    if (thread_.joinable()) {
        (void)!write(stop_[1], "", 1);
        thread_.join();
    }
    for (int fd : {front_, back_, stop_[0], stop_[1]})
        if (fd >= 0)
            close(fd);
    unlink(path_.c_str());
}

std::vector<uint32_t> Refuser::take_requests()
{
    std::lock_guard<std::mutex> lock(mu_);
    // Taking and emptying the list under one lock means that no request recorded in between is
    // lost.
    return std::exchange(requests_, {});
}

// nth counts from zero: 0 refuses the next request of this type, 2 lets two pass first. The
// refusal happens once, and armed() stays true until then.
void Refuser::refuse(uint32_t type, size_t nth, int error)
{
    std::lock_guard<std::mutex> lock(mu_);
    type_ = type;
    nth_ = nth;
    error_ = error;
    armed_ = true;
}

bool Refuser::armed()
{
    std::lock_guard<std::mutex> lock(mu_);
    return armed_;
}

void Refuser::disarm()
{
    std::lock_guard<std::mutex> lock(mu_);
    armed_ = false;
}

void Refuser::rewrite(uint32_t type, std::function<void(uint8_t *record, size_t length)> edit,
                      size_t nth)
{
    // A sequence of -1 means that no request has been picked yet. The edit is called once, on the
    // relay's thread with mu_ held, so it must not call back into this object.
    std::lock_guard<std::mutex> lock(mu_);
    rewrite_type_ = type;
    edit_ = std::move(edit);
    rewrite_seq_ = -1;
    rewrite_nth_ = nth;
}

// True when the request is to be refused here.
bool Refuser::refused(const uint8_t *buf, size_t n)
{
    struct umsghdr hdr;
    uint32_t type = 0;
    // Messages too short for a header and a type are passed on unrecorded.
    if (n < sizeof(hdr) + 4)
        return false;
    memcpy(&hdr, buf, sizeof(hdr));
    if (!(hdr.flags & UMSG_F_REQUEST)) {
        // One-way messages (injections) are only recorded.
        if (hdr.type == UMSG_REQUEST) {
            memcpy(&type, buf + sizeof(hdr), 4);
            std::lock_guard<std::mutex> lock(mu_);
            requests_.push_back(type);
        }
        return false;
    }
    if (hdr.type == UMSG_REQUEST) {
        memcpy(&type, buf + sizeof(hdr), 4);
    } else if (hdr.type == UMSG_SUBSCRIBE) {
        uint16_t event;
        memcpy(&event, buf + sizeof(hdr), 2);
        // The SUBSCRIBE bit keeps event numbers apart from message types, so both share one list
        // and one refuse() call.
        type = SUBSCRIBE | event;
    } else {
        return false;
    }
    std::lock_guard<std::mutex> lock(mu_);
    // A reply is matched to its request by sequence number, so the chosen request's number is
    // noted here for run() to compare. This comes before the refusal test, so refused requests
    // count towards rewrite_nth_ too.
    if (edit_ && rewrite_seq_ < 0 && type == rewrite_type_) {
        if (rewrite_nth_ > 0)
            rewrite_nth_--;
        else
            rewrite_seq_ = hdr.sequence;
    }
    if (!armed_ || type != type_) {
        requests_.push_back(type);
        return false;
    }
    if (nth_ > 0) {
        nth_--;
        requests_.push_back(type);
        return false;
    }
    // Disarmed before the answer goes out, so a repeated request gets through. The refused request
    // itself is not recorded.
    armed_ = false;
    return true;
}

void Refuser::run()
{
    std::vector<uint8_t> buf(65536);
    struct sockaddr_un client = {};
    socklen_t client_len = 0;
    for (;;) {
        struct pollfd p[3] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (poll(p, 3, -1) < 0 && errno != EINTR)
            return;
        // A stop takes precedence over messages still waiting.
        if (p[2].revents)
            return;
        struct sockaddr_un src = {};
        socklen_t srclen;
        int passed;
        if (p[0].revents & POLLIN) {
            ssize_t n = receive(front_, buf.data(), buf.size(), &src, &srclen, &passed);
            if (n < 0)
                continue;
            // Replies go to whoever sent last, so the relay serves one client at a time.
            client = src;
            client_len = srclen;
            if (refused(buf.data(), (size_t)n)) {
                // A message gets the data plane's Status; a subscription
                // the IPC server's refusal.
                struct umsghdr hdr;
                // The request's header is reused for its sequence number, by which the client
                // matches the answer. A message is answered with 12 bytes including the status
                // type and error, a subscription with the header alone.
                memcpy(&hdr, buf.data(), sizeof(hdr));
                bool message = hdr.type == UMSG_REQUEST;
                hdr.flags = message ? UMSG_F_ACK : UMSG_F_NAK;
                uint32_t reply[3];
                memcpy(reply, &hdr, sizeof(hdr));
                reply[1] = VANTRELD_MSG_STATUS;
                {
                    std::lock_guard<std::mutex> lock(mu_);
                    reply[2] = (uint32_t)error_;
                }
                send(front_, (const uint8_t *)reply, message ? sizeof(reply) : sizeof(hdr),
                     &client, client_len, -1);
            } else {
                send(back_, buf.data(), (size_t)n, &up_, sizeof(up_), passed);
            }
            // Refused or forwarded, the relay's own copy of the descriptor is closed here.
            if (passed >= 0)
                close(passed);
        }
        if (p[1].revents & POLLIN) {
            ssize_t n = receive(back_, buf.data(), buf.size(), &src, &srclen, &passed);
            // The edit sees what follows the header and 8 more bytes; shorter replies pass
            // unchanged.
            const size_t head = sizeof(struct umsghdr) + 8;
            if (n >= (ssize_t)head) {
                struct umsghdr hdr;
                memcpy(&hdr, buf.data(), sizeof(hdr));
                std::lock_guard<std::mutex> lock(mu_);
                if (edit_ && rewrite_seq_ == hdr.sequence) {
                    edit_(buf.data() + head, (size_t)n - head);
                    edit_ = nullptr;
                }
            }
            // Until a client has sent something there is no address to forward to, and the message
            // is dropped. Sending from front_ makes it come from the address the client wrote to.
            if (n >= 0 && client_len)
                send(front_, buf.data(), (size_t)n, &client, client_len, -1);
            if (passed >= 0)
                close(passed);
        }
    }
}

std::string step_name(uint32_t type)
{
    if (type & Refuser::SUBSCRIBE)
        return std::string("Subscribe ") + vantreld_event_name(type & ~Refuser::SUBSCRIBE);
    return vantreld_msg_name(type);
}

std::unique_ptr<Refuser> behind_refuser(Harness &h)
{
    std::string upstream = h.dir.file("vantrelsock") + "." + std::to_string(h.vantreld.pid());
    std::string path = h.dir.file("refuser") + "." + std::to_string(getpid());
    auto r = std::make_unique<Refuser>(path, upstream);
    if (!r->ok())
        return nullptr;
    struct covrad_ctl *ctl = h.ctl;
    // The reader is removed while the connection still exists to give its descriptor; after
    // vtrc_delete() the scheduler would be left watching a closed one. The caller must keep the
    // returned object for as long as ctl talks through it.
    schedule_remove_reader(ctl->sched, vtrc_fd(ctl->vantrel));
    vtrc_delete(ctl->vantrel);
    ctl->vantrel = nullptr;
    if (covrad_attach(ctl, (uint32_t)h.vantreld.pid(), path.c_str()) < 0)
        return nullptr;
    return r;
}

// Runs the exchange once unhindered to learn its steps, then once per step with that step refused.
// undo follows a success, clean a failure. The result counts the exchanges that failed, so a
// refusal the exchange tolerates is not included.
size_t refuse_in_turn(Refuser &r, const std::function<int()> &exchange,
                      const std::function<void()> &undo, const std::function<void()> &clean,
                      const std::function<void()> &prepare, std::vector<uint32_t> *steps_out)
{
    if (prepare)
        prepare();
    // Drops what prepare and earlier calls asked, so that steps holds the exchange's own requests.
    r.take_requests();
    EXPECT_EQ(exchange(), 0);
    std::vector<uint32_t> steps = r.take_requests();
    undo();
    EXPECT_FALSE(steps.empty());
    size_t failed = 0;
    for (size_t i = 0; i < steps.size(); i++) {
        SCOPED_TRACE("step " + std::to_string(i) + ": " + step_name(steps[i]));
        if (prepare)
            prepare();
        // The count of equal types before step i picks the right occurrence. For steps A, B, A and
        // i = 2 it is 1, so the first A passes and the second is refused.
        r.refuse(steps[i], (size_t)std::count(steps.begin(), steps.begin() + (long)i, steps[i]),
                 EIO);
        int rc = exchange();
        EXPECT_FALSE(r.armed()) << "the step was not asked again";
        // What the checks ask the data plane is no step of the exchange.
        r.disarm();
        if (rc == 0) {
            undo();
        } else {
            failed++;
            clean();
        }
    }
    if (steps_out)
        *steps_out = std::move(steps);
    return failed;
}

} // namespace covradtest
