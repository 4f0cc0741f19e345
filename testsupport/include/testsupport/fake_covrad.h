// A fake control-plane daemon: a child process serving a covrad-style local
// socket through the runtime's IPC server.  It answers each request type
// with what the test gave it (records, Status errors, malformed bytes, a
// refusal), logs every request, and sends notifications to its subscribers
// on demand: what the real daemon never sends can be tested against it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport
{

using Bytes = std::vector<uint8_t>;

// One request as the fake received it.
struct CovradRequest {
    Bytes raw;       // the whole message
    bool privileged; // the IPC server's verdict on the sender

    uint32_t type() const { return word(0); }
    uint32_t flags() const { return word(4); }
    Bytes body() const { return raw.size() > 8 ? Bytes(raw.begin() + 8, raw.end()) : Bytes(); }
    uint32_t word(size_t offset) const;
};

class FakeCovrad
{
  public:
    // Binds `dir`/covradsock.<the child's pid>, as the daemon names its socket.
    explicit FakeCovrad(const std::string &dir);
    ~FakeCovrad();
    FakeCovrad(const FakeCovrad &) = delete;
    FakeCovrad &operator=(const FakeCovrad &) = delete;

    bool ok() const { return pid_ > 0 && !path_.empty(); }
    const std::string &path() const { return path_; }
    pid_t pid() const { return pid_; }

    // From now on every request whose first word is `type` gets `reply`
    // (the whole message, any length).  Types without an answer get a
    // Status with EOPNOTSUPP.
    bool answer(uint32_t type, const Bytes &reply);
    // From now on requests of `type` are refused at the IPC level (NAK).
    bool refuse(uint32_t type);
    // The requests received so far, oldest first.
    std::vector<CovradRequest> requests();
    bool clear();
    // The subscriptions held: each one's data, a notification type.
    std::vector<uint32_t> subscriptions();
    // Sends `msg` to every subscriber of `type`; how many it went to, or -1.
    int notify(uint32_t type, const Bytes &msg);

    // A message: the header {type, word} and the body.
    static Bytes message(uint32_t type, uint32_t word, const Bytes &body = {});
    // A Status reply carrying `error` (0: success).
    static Bytes status(int error);

  private:
    bool command(const Bytes &cmd, Bytes *reply = nullptr);
    bool receive(Bytes *msg);

    pid_t pid_ = -1;
    int ctl_ = -1;
    std::string path_;
};

} // namespace testsupport
