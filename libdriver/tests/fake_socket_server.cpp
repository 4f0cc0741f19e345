/*
 * Puts the simulated kernel behind a Unix sequenced-packet socket, with one thread polling the
 * listener and its clients. Every accepted packet starts with a genl_unix_hdr whose op selects
 * binding a port, joining a group or passing data to the kernel. Datagrams from the kernel come
 * back through the sink, which picks receivers by group or port. The connection list is shared
 * with the test's threads under the mutex, which is also held while the kernel handles input. A
 * client has to bind before its data is accepted.
 */
#include "fake_socket_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "libdriver/genl_unix.h"

namespace fake80211
{

SocketServer::SocketServer(Kernel &kernel, std::string path)
    : kernel_(kernel), path_(std::move(path))
{
    struct sockaddr_un sun = {};
    sun.sun_family = AF_UNIX;
    // Equal length is refused too, since the copy below needs room for the terminating zero.
    if (path_.size() >= sizeof(sun.sun_path))
        throw std::runtime_error("socket path too long: " + path_);
    memcpy(sun.sun_path, path_.c_str(), path_.size() + 1);
    // A socket file left at this path would make bind fail.
    unlink(path_.c_str());
    listen_fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    stop_fd_ = eventfd(0, EFD_CLOEXEC);
    if (listen_fd_ < 0 || stop_fd_ < 0 ||
        bind(listen_fd_, reinterpret_cast<struct sockaddr *>(&sun), sizeof(sun)) < 0 ||
        listen(listen_fd_, 16) < 0) {
        // Taken before the close calls, which may change errno. The destructor does not run when a
        // constructor throws, so the descriptors are closed here.
        std::string e = strerror(errno);
        if (listen_fd_ >= 0)
            close(listen_fd_);
        if (stop_fd_ >= 0)
            close(stop_fd_);
        throw std::runtime_error(path_ + ": " + e);
    }
    // Installed before the thread starts, so the first client request already has a route for its
    // replies.
    kernel_.set_sink([this](Datagram &&d) { deliver(std::move(d)); });
    thread_ = std::thread([this] { run(); });
}

SocketServer::~SocketServer()
{
    // Makes stop_fd_ readable, which wakes the poll in run(). The join has to precede the closes
    // because the thread uses these descriptors until it returns.
    uint64_t one = 1;
    (void)!write(stop_fd_, &one, sizeof(one));
    thread_.join();
    kernel_.set_sink(nullptr);
    for (auto &c : conns_)
        close(c.fd);
    close(listen_fd_);
    close(stop_fd_);
    unlink(path_.c_str());
}

size_t SocketServer::connections()
{
    std::lock_guard<std::mutex> lock(mutex);
    return conns_.size();
}

// Returns at once if a member is already there, and false on timeout. The wait releases the mutex
// so serve() can record the join; the caller must not hold it.
bool SocketServer::wait_member(uint32_t group, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex);
    return joined_.wait_for(lock, timeout, [&] {
        return std::any_of(conns_.begin(), conns_.end(), [&](const Conn &c) {
            return std::find(c.groups.begin(), c.groups.end(), group) != c.groups.end();
        });
    });
}

// Runs with the mutex held: from serve(), or from a test driving the kernel.
void SocketServer::deliver(Datagram &&d)
{
    struct genl_unix_hdr h = {GENL_UNIX_DATA, d.src_port, d.group, d.msg_flags};
    struct iovec iov[2] = {{&h, sizeof(h)}, {d.bytes.data(), d.bytes.size()}};
    struct msghdr m = {};
    m.msg_iov = iov;
    m.msg_iovlen = 2;
    for (auto &c : conns_) {
        bool member = std::find(c.groups.begin(), c.groups.end(), d.group) != c.groups.end();
        // A nonzero group goes to its members, group 0 to the one bound port that matches. Port 0
        // marks an unbound connection and never matches. MSG_NOSIGNAL keeps a vanished client from
        // raising SIGPIPE.
        if (d.group ? member : (c.port != 0 && c.port == d.dst_port))
            (void)!sendmsg(c.fd, &m, MSG_NOSIGNAL);
    }
}

void SocketServer::serve(Conn &c)
{
    uint8_t buf[65536];
    ssize_t n = recv(c.fd, buf, sizeof(buf), 0);
    // Covers a closed peer (0), an error (-1) and a packet too short for the header. The entry is
    // only marked with -1, because erasing it here would break the loop in run() that is walking
    // conns_.
    if (n < ssize_t(sizeof(genl_unix_hdr))) {
        close(c.fd);
        c.fd = -1;
        return;
    }
    struct genl_unix_hdr h;
    memcpy(&h, buf, sizeof(h));
    switch (h.op) {
    case GENL_UNIX_BIND: {
        bool taken = h.port && std::any_of(conns_.begin(), conns_.end(),
                                           [&](const Conn &o) { return o.port == h.port; });
        // A taken port is answered with 0, leaving the client unbound; a request for port 0 gets
        // the next automatic number.
        c.port = taken ? 0 : h.port ? h.port : next_port_++;
        h.port = c.port;
        (void)!send(c.fd, &h, sizeof(h), MSG_NOSIGNAL);
        break;
    }
    case GENL_UNIX_JOIN:
        c.groups.push_back(h.group);
        joined_.notify_all();
        break;
    case GENL_UNIX_DATA:
        // Only the kernel is served: datagrams to other ports are dropped.
        if (h.port == 0 && c.port != 0)
            kernel_.input(c.port, buf + sizeof(h), size_t(n) - sizeof(h));
        break;
    }
}

void SocketServer::run()
{
    for (;;) {
        std::vector<struct pollfd> fds = {{stop_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
        {
            // Held only while copying descriptors, so that other threads can take the mutex during
            // the poll.
            std::lock_guard<std::mutex> lock(mutex);
            for (auto &c : conns_)
                fds.push_back({c.fd, POLLIN, 0});
        }
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[0].revents)
            return;
        std::lock_guard<std::mutex> lock(mutex);
        // Slots 0 and 1 are the stop and listen descriptors, so clients start at 2.
        for (size_t i = 2; i < fds.size(); i++)
            if (fds[i].revents)
                for (auto &c : conns_)
                    if (c.fd == fds[i].fd)
                        serve(c);
        conns_.erase(std::remove_if(conns_.begin(), conns_.end(),
                                    [](const Conn &c) { return c.fd < 0; }),
                     conns_.end());
        // Accepting comes last because a new client may reuse a descriptor number just closed,
        // which the loop above could mistake for the old one.
        if (fds[1].revents) {
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                conns_.push_back({fd, 0, {}});
        }
    }
}

} // namespace fake80211
