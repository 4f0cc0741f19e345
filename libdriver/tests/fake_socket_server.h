// Serves a fake80211::Kernel to another process through the UNIX-socket
// transport (libdriver/genl_unix.h): a thread accepts a connection per
// netlink socket and hands each datagram to the kernel.  The kernel is used
// by that thread: tests touch it only while holding `mutex`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_nl80211.h"

namespace fake80211
{

class SocketServer
{
  public:
    // Listens on `path` (replacing a stale socket); throws on failure.
    SocketServer(Kernel &kernel, std::string path);
    ~SocketServer();
    SocketServer(const SocketServer &) = delete;
    SocketServer &operator=(const SocketServer &) = delete;

    const std::string &path() const { return path_; }
    size_t connections();
    // Joins are not acknowledged (as with the kernel's setsockopt, nothing
    // comes back): a test about to send events waits for the join here.
    bool wait_member(uint32_t group, std::chrono::milliseconds timeout);

    std::mutex mutex;

  private:
    struct Conn {
        int fd = -1;
        uint32_t port = 0;
        std::vector<uint32_t> groups;
    };

    void run();
    void deliver(Datagram &&d);
    void serve(Conn &c);

    Kernel &kernel_;
    std::string path_;
    int listen_fd_ = -1;
    int stop_fd_ = -1;
    uint32_t next_port_ = 100;
    std::condition_variable joined_;
    std::vector<Conn> conns_;
    std::thread thread_;
};

} // namespace fake80211
