// A relay between a daemon object's data-plane client and its vantreld that
// refuses one chosen request itself, as the data plane would: the steps of
// an exchange can be refused in turn.
#pragma once

#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace covradtest
{

class Harness;

// Passes every datagram (and the descriptors it carries) on, except the
// one request it is told to refuse.
class Refuser
{
  public:
    Refuser(const std::string &path, const std::string &upstream);
    ~Refuser();
    Refuser(const Refuser &) = delete;
    Refuser &operator=(const Refuser &) = delete;

    bool ok() const { return ok_; }

    // Subscriptions count as this bit and their event.
    static constexpr uint32_t SUBSCRIBE = 0x10000;

    // The message types of the requests and one-way messages passed on
    // since the last call.
    std::vector<uint32_t> take_requests();

    // Request number `nth` (from 0) of message type `type` from now on is
    // answered with `error` instead of reaching the data plane.
    void refuse(uint32_t type, size_t nth, int error);
    // True while a refusal waits for its request.
    bool armed();
    // Drops a refusal whose request did not come.
    void disarm();

    // The reply to request number `nth` (from 0) of message type `type`
    // from now on has its record (behind the 8-byte message header)
    // changed by `edit` on its way back.
    void rewrite(uint32_t type, std::function<void(uint8_t *record, size_t length)> edit,
                 size_t nth = 0);

  private:
    bool refused(const uint8_t *buf, size_t n);
    void run();

    std::string path_;
    struct sockaddr_un up_ = {};
    int front_ = -1, back_ = -1;
    int stop_[2] = {-1, -1};
    bool ok_ = false;
    std::thread thread_;
    std::mutex mu_;
    std::vector<uint32_t> requests_;
    uint32_t type_ = 0;
    size_t nth_ = 0;
    int error_ = 0;
    bool armed_ = false;
    uint32_t rewrite_type_ = 0;
    long rewrite_seq_ = -1;
    size_t rewrite_nth_ = 0;
    std::function<void(uint8_t *, size_t)> edit_;
};

// A step as the traces print it: the message's name, or the event of a
// subscription.
std::string step_name(uint32_t type);

// The daemon object's data-plane client, moved behind a Refuser (null when
// it cannot be).  The Refuser must outlive every later use of the client.
std::unique_ptr<Refuser> behind_refuser(Harness &h);

// Refuses each request that `exchange` makes, in turn (`exchange` returns
// 0 when it went through, and on a refusal must leave what `clean`
// checks; `undo` takes back one that went through).  `prepare`, when
// given, runs before every exchange, and its requests are not steps.
// Returns how many of the refusals failed the exchange; the steps, by
// message type, go to `steps` when given.
size_t refuse_in_turn(Refuser &r, const std::function<int()> &exchange,
                      const std::function<void()> &undo, const std::function<void()> &clean,
                      const std::function<void()> &prepare = nullptr,
                      std::vector<uint32_t> *steps = nullptr);

} // namespace covradtest
