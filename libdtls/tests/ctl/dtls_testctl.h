// The DTLS test controller: our engine in either role on a virtual clock,
// joined by an in-memory network that can lose, duplicate, reorder, cut,
// corrupt and spoof datagrams; or on a real UDP socket with the real clock
// for packaged peers (openssl, gnutls).  Every datagram is kept in a capture
// so that independent oracles can check the bytes on the wire.
//
// The controller-side endpoint of the controller protocol sits on top of a
// server-role Host (see Controller below).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "libdtls/dtls.h"

struct mempool;
struct timetable;
struct rsa_key;
struct covra_session;
struct Covra_PDU;

namespace dtlstest {

using bytes = std::vector<uint8_t>;

std::string hex(const uint8_t *p, size_t n);
std::string hex(const bytes &b);
bytes unhex(const std::string &s);
// "1.2.3.4:5" or "[::1]:5".
sockaddr_storage make_addr(const std::string &text);
std::string addr_text(const sockaddr *sa);

// A packet pool with the room the engine needs around its data.
struct mempool *make_pool(unsigned count = 512, unsigned buffer_size = 2048);

struct Datagram {
    sockaddr_storage from{};
    sockaddr_storage to{};
    bytes data;
    uint64_t at_ms = 0; // virtual time of delivery
};

// One engine with its callbacks, recording what the engine reports.
class Host {
  public:
    Host(const std::string &addr, const dtls_config *config, size_t mtu, size_t user_size);
    virtual ~Host();
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

    // Server role: PSK identities and/or our own RSA key.
    void serve_psk(const std::string &identity, const bytes &key);
    int serve_rsa(struct rsa_key *key);

    dtls_sock *connect(const sockaddr_storage &server, const dtls_fingerprint *fp,
                       const dtls_psk *psk);
    // Application data: the dtls_send result.
    int send(dtls_sock *sock, const std::string &data);

    struct dtls *engine = nullptr;
    struct mempool *pool = nullptr;
    sockaddr_storage addr{};
    bool echo = false; // server: send every received record back

    // What the engine reported.
    std::vector<dtls_sock *> accepted, connected;
    std::vector<std::pair<const dtls_sock *, int>> closed, alerts;
    std::string received;
    std::vector<std::string> records; // one per on_data
    std::vector<Datagram> sent;       // every datagram the engine sent
    std::vector<Datagram> got;        // every datagram given to the engine
    std::function<void(dtls_sock *, const std::string &)> on_data_hook;
    // Seen by an attached protocol endpoint (CovraLink).
    std::function<void(dtls_sock *, struct packet *)> on_packet_hook;
    std::function<void(dtls_sock *)> on_up_hook; // accepted or connected
    std::function<void(dtls_sock *)> on_down_hook; // closed

    // Delivers a datagram to the engine as if from `from`.
    int deliver(const sockaddr *from, const bytes &data);

    struct timetable *timers = nullptr;

  protected:
    virtual void transmit(const Datagram &d) = 0;
    static void make_ops(dtls_ops *ops);

  private:
    std::map<std::string, bytes> psks_;
    static void cb_accept(void *user, dtls_sock *sock);
    static void cb_connect(void *user, dtls_sock *sock);
    static void cb_data(void *user, dtls_sock *sock, struct packet *p);
    static void cb_send(void *user, struct packet *p, const sockaddr *peer);
    static void cb_close(void *user, dtls_sock *sock, int alert);
    static void cb_alert(void *user, dtls_sock *sock, int alert);
    static int cb_psk(void *user, const char *identity, uint8_t *key, size_t size);
    static void cb_timer_start(void *user, struct timer *t, uint32_t ms, void (*cb)(struct timer *));
    static void cb_timer_stop(void *user, struct timer *t);
};

class Network;

// A host on the virtual network.
class VHost : public Host {
  public:
    VHost(Network &net, const std::string &addr, const dtls_config *config = nullptr,
          size_t mtu = 1500, size_t user_size = 0);
    ~VHost() override;
    Network &net;

  protected:
    void transmit(const Datagram &d) override;
};

enum class Verdict { pass, drop };

// The virtual network and clock.  Time starts at a large value so that the
// cookie clock has periods behind it; time_now follows the virtual clock.
class Network {
  public:
    Network();
    ~Network();
    Network(const Network &) = delete;
    Network &operator=(const Network &) = delete;

    uint64_t now_ms;
    uint32_t latency_ms = 1;
    // Sees each datagram as sent; may change it or drop it, and may queue
    // others with inject().
    std::function<Verdict(Datagram &)> filter;
    std::vector<Datagram> capture; // every datagram as it was sent

    void send(const Datagram &d);
    // Queues a datagram for delivery `delay_ms` from now (spoofing, replays,
    // reordering).
    void inject(const Datagram &d, uint32_t delay_ms = 0);
    // Runs deliveries and timers in time order until done() or until the
    // clock has advanced by limit_ms.  Returns done().
    bool run_until(const std::function<bool()> &done, uint64_t limit_ms);
    void advance(uint64_t ms); // runs everything due on the way
    void set_clock(uint64_t ms);
    size_t in_flight() const { return queue_.size(); }

    std::vector<VHost *> hosts;

  private:
    void step_to(uint64_t t);
    bool deliver_next();
    std::deque<Datagram> queue_; // ordered by at_ms
};

// A host on a real UDP socket (in the calling thread's network namespace)
// with the real monotonic clock.
class UdpHost : public Host {
  public:
    UdpHost(const std::string &addr, const dtls_config *config = nullptr, size_t mtu = 1500);
    ~UdpHost() override;
    int fd = -1;
    // Serves the socket and the timers until done() or timeout; also calls
    // `poll_extra` on every round (to read a peer's pipes).  Returns done().
    bool run_until(const std::function<bool()> &done, int timeout_ms,
                   const std::function<void()> &poll_extra = nullptr);

  protected:
    void transmit(const Datagram &d) override;
};

class CovraLink;

// The controller side: a server-role host that speaks the controller
// protocol (libcovra) on every socket it accepts.  Requests it receives are
// recorded and answered through `covra.answer` (a Status success unless a
// test scripts otherwise); it can send requests of its own.
class Controller : public VHost {
  public:
    Controller(Network &net, const std::string &addr, const dtls_config *config = nullptr);
    ~Controller() override;
    CovraLink &covra;
};

// RSA key pairs for the server role: a private key (DER PKCS#1) and its DER
// SubjectPublicKeyInfo, made by python3-cryptography.
// Runs the independent reader (dtls_oracle.py) over the datagrams each side
// sent; returns its JSON output, empty on failure.
std::string oracle(const std::vector<Datagram> &client, const std::vector<Datagram> &server,
                   const bytes &psk, const bytes &rsa_priv);

struct KeyPair {
    bytes priv;
    bytes spki;
    bytes fingerprint; // SHA-256 of spki, by Python
};
std::vector<KeyPair> python_keys(const std::vector<unsigned> &bits);

// A controller-protocol endpoint (libcovra) attached to a host: one session
// per DTLS socket, opened when the handshake completes, fed with every
// record, closed with the socket; requests go out through dtls_send, the
// retransmission timers run on the host's clock.
class CovraLink {
  public:
    explicit CovraLink(Host &host);
    ~CovraLink();
    CovraLink(const CovraLink &) = delete;
    CovraLink &operator=(const CovraLink &) = delete;

    struct covra_session *session(dtls_sock *sock);
    // covra_request on the socket's session: 0 or -1.
    int request(dtls_sock *sock, const struct Covra_PDU *pdu, void *cookie = nullptr);

    // What arrived, by message type (Covra-PDU choice + 1): requests, the
    // responses to ours, and the types of our requests that failed.
    std::vector<unsigned> requests, responses, failures;
    // The code of each response that was a Status (-1 for other responses).
    std::vector<long> codes;
    // Answers a request; the default sends a Status success.
    std::function<void(struct covra_session *, const struct Covra_PDU *, uint32_t id)> answer;
    // Told of each response to our requests and of each request that failed,
    // with the type of our request and its cookie; may be empty.
    std::function<void(const struct Covra_PDU *, unsigned type, void *cookie)> on_response_hook;
    std::function<void(unsigned type, void *cookie)> on_failure_hook;

    Host &host;
    struct Impl;

  private:
    Impl *impl_;
};

} // namespace dtlstest
