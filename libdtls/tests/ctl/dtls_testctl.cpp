/*
 * Runs DTLS engines inside a test process, either on a simulated network with a virtual clock or
 * over real UDP sockets. The engine's callbacks find their Host through the user pointer, log what
 * happened and pass outgoing datagrams to the virtual transmit, which queues them in Network or
 * writes them to a socket. Nothing runs in the background: the run_until loops fire timers,
 * deliver datagrams and test the caller's condition. CovraLink sits on a host's hooks and keeps
 * one protocol session per open socket. Helpers at the end call Python to examine captured traffic
 * and to make RSA keys.
 */
#include "dtls_testctl.h"

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "libcommon/clock.h"
#include "libcommon/packet.h"
#include "libcommon/timer.h"
#include "libcovra/covra.h"
#include "libcrypto/rsa.h"
#include "testsupport/testsupport.h"

namespace dtlstest {

std::string hex(const uint8_t *p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

std::string hex(const bytes &b)
{
    return hex(b.data(), b.size());
}

// An odd last digit is ignored, so "abc" gives the single byte 0xab. The i + 1 form also copes
// with an empty string, where size() - 1 would wrap.
bytes unhex(const std::string &s)
{
    bytes b;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        b.push_back(uint8_t(std::stoul(s.substr(i, 2), nullptr, 16)));
    return b;
}

// Takes host:port for IPv4 and [host]:port for IPv6; the port is required, since the text after
// the colon goes straight to stoul.
sockaddr_storage make_addr(const std::string &text)
{
    sockaddr_storage ss{};
    if (text[0] == '[') {
        auto end = text.find(']');
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&ss);
        in6->sin6_family = AF_INET6;
        inet_pton(AF_INET6, text.substr(1, end - 1).c_str(), &in6->sin6_addr);
        // end + 2 steps over the closing bracket and the colon.
        in6->sin6_port = htons(uint16_t(std::stoul(text.substr(end + 2))));
    } else {
        auto colon = text.find(':');
        auto *in = reinterpret_cast<sockaddr_in *>(&ss);
        in->sin_family = AF_INET;
        inet_pton(AF_INET, text.substr(0, colon).c_str(), &in->sin_addr);
        in->sin_port = htons(uint16_t(std::stoul(text.substr(colon + 1))));
    }
    return ss;
}

// Writes the form make_addr reads. The 8 extra bytes of out hold two brackets, a colon and five
// port digits; INET6_ADDRSTRLEN already counts the terminator. Any family but AF_INET is read as
// IPv6.
std::string addr_text(const sockaddr *sa)
{
    // snprintf rather than string concatenation: GCC -O3 warns falsely
    // (-Wrestrict) on a literal joined to a std::string
    char buf[INET6_ADDRSTRLEN], out[INET6_ADDRSTRLEN + 8];
    if (sa->sa_family == AF_INET) {
        auto *in = reinterpret_cast<const sockaddr_in *>(sa);
        inet_ntop(AF_INET, &in->sin_addr, buf, sizeof(buf));
        snprintf(out, sizeof(out), "%s:%u", buf, unsigned(ntohs(in->sin_port)));
        return out;
    }
    auto *in6 = reinterpret_cast<const sockaddr_in6 *>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof(buf));
    snprintf(out, sizeof(out), "[%s]:%u", buf, unsigned(ntohs(in6->sin6_port)));
    return out;
}

// Comparing the text looks at family, address and port only, so padding and the IPv6 flow and
// scope fields cannot make equal peers differ.
static bool same_addr(const sockaddr_storage &a, const sockaddr_storage &b)
{
    return addr_text(reinterpret_cast<const sockaddr *>(&a)) ==
           addr_text(reinterpret_cast<const sockaddr *>(&b));
}

static size_t addr_len(const sockaddr_storage &ss)
{
    return ss.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// The headroom lets the record layer put its header and IV in front of the payload in place, and
// the tailroom takes the MAC; dtls_rec_send refuses packets without them.
struct mempool *make_pool(unsigned count, unsigned buffer_size)
{
    struct packet_config cfg = {};
    cfg.buffer_size = buffer_size;
    cfg.headroom = 64;
    cfg.tailroom = DTLS_TAILROOM;
    cfg.packet_count = count;
    return packet_pool_create(&cfg);
}

// ---- Host ----

void Host::make_ops(dtls_ops *ops)
{
    *ops = {};
    // All of these are static functions that cast user back to a Host, so the engine must be
    // created with the Host as its user pointer.
    ops->on_accept = cb_accept;
    ops->on_connect = cb_connect;
    ops->on_data = cb_data;
    ops->send = cb_send;
    ops->on_close = cb_close;
    ops->on_alert = cb_alert;
    // Left empty here; the Host constructor fills in cb_psk itself.
    ops->get_psk = nullptr;
    ops->timer_start = cb_timer_start;
    ops->timer_stop = cb_timer_stop;
}

// The pool and the timer wheel are made before the engine, which draws packets from the one and
// reaches the other through its callbacks.
Host::Host(const std::string &a, const dtls_config *config, size_t mtu, size_t user_size)
{
    addr = make_addr(a);
    pool = make_pool();
    timers = timetable_create(time_now_ms());
    dtls_ops ops;
    make_ops(&ops);
    ops.get_psk = cb_psk;
    engine = dtls_create(&ops, this, user_size, mtu, config, pool);
    if (!engine || !pool || !timers)
        throw std::runtime_error("cannot create a DTLS engine");
}

Host::~Host()
{
    // The engine goes before the wheel and the pool it uses. VHost and UdpHost have already
    // deleted theirs and set the pointer to null by now.
    dtls_delete(engine);
    // Timers the engine left armed (the reaper) are dropped with the wheel.
    timetable_destroy(timers);
    mempool_put(pool);
}

void Host::serve_psk(const std::string &identity, const bytes &key)
{
    psks_[identity] = key;
}

int Host::serve_rsa(struct rsa_key *key)
{
    return dtls_set_rsa_key(engine, key);
}

dtls_sock *Host::connect(const sockaddr_storage &server, const dtls_fingerprint *fp,
                         const dtls_psk *psk)
{
    return dtls_connect(engine, reinterpret_cast<const sockaddr *>(&server), fp, psk);
}

int Host::send(dtls_sock *sock, const std::string &data)
{
    struct packet *p = packet_alloc(pool, data.size());
    if (!p)
        return -1;
    memcpy(p->data, data.data(), data.size());
    int rc = dtls_send(sock, p);
    // Drops this function's own reference whether dtls_send succeeded or not.
    packet_release(p);
    return rc;
}

// Logs the datagram in got before the engine sees it, so input the engine refuses is on record
// too.
int Host::deliver(const sockaddr *from, const bytes &data)
{
    Datagram d;
    // Copies by family because from may point to a plain sockaddr_in, smaller than the storage it
    // goes into.
    memcpy(&d.from, from, from->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    d.to = addr;
    d.data = data;
    got.push_back(d);
    struct packet *p = packet_alloc(pool, data.size());
    if (!p)
        return -1;
    // An empty vector's data() may be null, which memcpy does not allow even for zero bytes.
    if (!data.empty())
        memcpy(p->data, data.data(), data.size());
    int rc = dtls_recv(engine, from, p);
    packet_release(p);
    return rc;
}

// Shares on_up_hook with cb_connect, so a hook such as CovraLink's serves both the accepting and
// the connecting side.
void Host::cb_accept(void *user, dtls_sock *sock)
{
    auto *h = static_cast<Host *>(user);
    h->accepted.push_back(sock);
    if (h->on_up_hook)
        h->on_up_hook(sock);
}

void Host::cb_connect(void *user, dtls_sock *sock)
{
    auto *h = static_cast<Host *>(user);
    h->connected.push_back(sock);
    if (h->on_up_hook)
        h->on_up_hook(sock);
}

// Copies the payload first, so the log, the text hook and the echo do not depend on what
// on_packet_hook does with the packet. The echo is sent from inside the callback, after both
// hooks.
void Host::cb_data(void *user, dtls_sock *sock, struct packet *p)
{
    auto *h = static_cast<Host *>(user);
    std::string s(reinterpret_cast<char *>(p->data), p->length);
    h->received += s;
    h->records.push_back(s);
    if (h->on_data_hook)
        h->on_data_hook(sock, s);
    if (h->on_packet_hook)
        h->on_packet_hook(sock, p);
    if (h->echo)
        h->send(sock, s);
}

// Copies the bytes out, as the packet remains the engine's. The datagram enters sent before
// transmit, so one the network later drops is still listed.
void Host::cb_send(void *user, struct packet *p, const sockaddr *peer)
{
    auto *h = static_cast<Host *>(user);
    Datagram d;
    d.from = h->addr;
    memcpy(&d.to, peer, peer->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    d.data.assign(p->data, p->data + p->length);
    h->sent.push_back(d);
    h->transmit(d);
}

void Host::cb_close(void *user, dtls_sock *sock, int alert)
{
    auto *h = static_cast<Host *>(user);
    h->closed.emplace_back(sock, alert);
    if (h->on_down_hook)
        h->on_down_hook(sock);
}

void Host::cb_alert(void *user, dtls_sock *sock, int alert)
{
    static_cast<Host *>(user)->alerts.emplace_back(sock, alert);
}

// Returns the key's length, or -1 for an unknown identity or a key larger than the buffer; a key
// is not cut to fit.
int Host::cb_psk(void *user, const char *identity, uint8_t *key, size_t size)
{
    auto *h = static_cast<Host *>(user);
    auto it = h->psks_.find(identity);
    if (it == h->psks_.end() || it->second.size() > size)
        return -1;
    memcpy(key, it->second.data(), it->second.size());
    return int(it->second.size());
}

// Timers go on the host's own wheel, so they fire only when a run_until loop manages that wheel.
void Host::cb_timer_start(void *user, struct timer *t, uint32_t ms, void (*cb)(struct timer *))
{
    timetable_schedule(static_cast<Host *>(user)->timers, t, ms, cb);
}

void Host::cb_timer_stop(void *user, struct timer *t)
{
    timetable_cancel(static_cast<Host *>(user)->timers, t);
}

// ---- virtual network ----

constexpr uint64_t clock_start_ms = 1000000000ull; // about 11.6 days

Network::Network()
{
    set_clock(clock_start_ms);
}

Network::~Network() = default;

// Keeps three clocks in step: now_ms, the process-wide time_now and each host's wheel, which gets
// the low 32 bits. 1000000250 ms becomes 1000000 s and 250000 us. It fires no timers; step_to does
// that.
void Network::set_clock(uint64_t ms)
{
    now_ms = ms;
    time_now.tv_sec = int64_t(ms / 1000);
    time_now.tv_usec = int64_t(ms % 1000) * 1000;
    for (VHost *h : hosts)
        timetable_set_now(h->timers, uint32_t(ms));
}

void Network::send(const Datagram &in)
{
    Datagram d = in;
    d.at_ms = now_ms;
    // Captured before the filter runs, so dropped datagrams appear too, stamped with the time of
    // sending rather than of arrival.
    capture.push_back(d);
    if (filter && filter(d) == Verdict::drop)
        return;
    inject(d, latency_ms);
}

// Queues straight for delivery, past capture and filter. upper_bound places a datagram behind
// those with the same time: a new 5 among 5, 5, 8 becomes third, so equal delays keep the sending
// order.
void Network::inject(const Datagram &d, uint32_t delay_ms)
{
    Datagram q = d;
    q.at_ms = now_ms + delay_ms;
    auto it = std::upper_bound(queue_.begin(), queue_.end(), q.at_ms,
                               [](uint64_t t, const Datagram &x) { return t < x.at_ms; });
    queue_.insert(it, q);
}

// Hands over at most one datagram that is due. True means one was taken from the queue, even if no
// host has its address and it is lost.
bool Network::deliver_next()
{
    if (queue_.empty() || queue_.front().at_ms > now_ms)
        return false;
    // Copied and popped before delivery, because the receiving engine may answer at once and so
    // insert into the same queue.
    Datagram d = queue_.front();
    queue_.pop_front();
    for (VHost *h : hosts)
        if (same_addr(h->addr, d.to)) {
            h->deliver(reinterpret_cast<const sockaddr *>(&d.from), d.data);
            break;
        }
    return true;
}

// Moves every clock before running any timer, so a callback on one host does not meet another host
// still at the old time.
void Network::step_to(uint64_t t)
{
    set_clock(t);
    for (VHost *h : hosts)
        timetable_manage(h->timers);
}

// Virtual time stands still while anything is due and then jumps to the next event: with a
// datagram due in 20 ms and a timer in 50, it moves 20. Returns true as soon as done() holds,
// otherwise the result of a last test at the limit.
bool Network::run_until(const std::function<bool()> &done, uint64_t limit_ms)
{
    uint64_t end = now_ms + limit_ms;
    for (;;) {
        // Everything due now: zero-delay timers, then datagrams.
        for (VHost *h : hosts)
            timetable_manage(h->timers);
        // Tested after each single delivery, so the loop stops right behind the datagram that
        // fulfils the condition.
        if (done())
            return true;
        if (deliver_next())
            continue;
        uint64_t next = UINT64_MAX;
        if (!queue_.empty())
            next = queue_.front().at_ms;
        for (VHost *h : hosts) {
            uint32_t n = timetable_next(h->timers);
            // UINT32_MAX means no timer is armed. At least 1 ms is added, since a wait of 0 would
            // leave the clock in place and the loop spinning.
            if (n != UINT32_MAX)
                next = std::min(next, now_ms + std::max<uint32_t>(n, 1));
        }
        if (next == UINT64_MAX || next > end) {
            // Nothing more happens within the limit, so the clock lands on end; the max keeps it
            // from going backwards.
            step_to(std::max(now_ms, std::min(end, next == UINT64_MAX ? end : next)));
            return done();
        }
        step_to(next);
    }
}

// The condition is constantly false, so the full span passes with its timers and deliveries.
void Network::advance(uint64_t ms)
{
    run_until([] { return false; }, ms);
}

VHost::VHost(Network &n, const std::string &a, const dtls_config *config, size_t mtu,
             size_t user_size)
    : Host(a, config, mtu, user_size), net(n)
{
    // Puts the wheel on the network's time before the host joins hosts, where the loops start to
    // manage it.
    timetable_set_now(timers, uint32_t(net.now_ms));
    net.hosts.push_back(this);
}

VHost::~VHost()
{
    // Done here and not left to ~Host: once this destructor has finished, a virtual call no longer
    // reaches VHost::transmit, and closing sockets may still send. The null pointer keeps ~Host
    // from deleting the engine again.
    dtls_delete(engine);
    engine = nullptr;
    net.hosts.erase(std::find(net.hosts.begin(), net.hosts.end(), this));
}

void VHost::transmit(const Datagram &d)
{
    net.send(d);
}

Controller::Controller(Network &n, const std::string &a, const dtls_config *config)
    : VHost(n, a, config), covra(*new CovraLink(*this))
{
}

Controller::~Controller()
{
    // The sessions go before the engine closes their sockets.
    delete &covra;
}

// ---- controller protocol ----

// The callbacks find the link from the endpoint, which comes first.
struct CovraHolder {
    struct covra_endpoint endpoint;
    CovraLink *link;
};
// Impl::of casts an endpoint pointer straight to its holder, which works only at offset 0; moving
// the member stops the build here.
static_assert(offsetof(CovraHolder, endpoint) == 0);

// sessions owns the session objects, while socks is the way back from session to socket and owns
// nothing. The up hook fills both and the down hook empties both, so they must change together.
struct CovraLink::Impl {
    std::unique_ptr<CovraHolder> holder = std::make_unique<CovraHolder>();
    std::map<dtls_sock *, std::unique_ptr<struct covra_session>> sessions;
    std::map<struct covra_session *, dtls_sock *> socks;

    static CovraLink *of(struct covra_endpoint *ep)
    {
        return reinterpret_cast<CovraHolder *>(ep)->link;
    }
    static CovraLink *of(struct covra_session *s) { return of(s->endpoint); }

    // Notes the request's type, then lets the replaceable answer function reply.
    static void on_request(struct covra_session *s, Covra_PDU_t *pdu, uint32_t id)
    {
        CovraLink *l = of(s);
        l->requests.push_back(unsigned(pdu->present));
        l->answer(s, pdu, id);
    }
    static void on_response(struct covra_session *s, Covra_PDU_t *pdu, unsigned type, void *cookie)
    {
        of(s)->responses.push_back(unsigned(pdu->present));
        // A response that is not a status is noted as -1, so codes and responses stay aligned by
        // index.
        of(s)->codes.push_back(pdu->present == Covra_PDU_PR_status ? long(pdu->choice.status.statusCode)
                                                                   : -1L);
        if (of(s)->on_response_hook)
            of(s)->on_response_hook(pdu, type, cookie);
    }
    static void on_failure(struct covra_session *s, unsigned type, void *cookie)
    {
        of(s)->failures.push_back(type);
        if (of(s)->on_failure_hook)
            of(s)->on_failure_hook(type, cookie);
    }
    static void transmit(struct covra_session *s, struct packet *p)
    {
        CovraLink *l = of(s);
        // A session without an entry sends nowhere. The down hook relies on this: it removes the
        // entry before covra_close, as the socket is already gone.
        auto it = l->impl_->socks.find(s);
        if (it != l->impl_->socks.end())
            dtls_send(it->second, p);
    }
    static void timer_start(struct covra_endpoint *ep, struct timer *t, uint32_t ms, timer_cb cb)
    {
        timetable_schedule(of(ep)->host.timers, t, ms, cb);
    }
    static void timer_stop(struct covra_endpoint *ep, struct timer *t)
    {
        timetable_cancel(of(ep)->host.timers, t);
    }
};

// Takes over the host's up, packet and down hooks, so a host can serve one link at a time.
CovraLink::CovraLink(Host &h) : host(h), impl_(new Impl)
{
    // Set before the endpoint is initialised, since each callback reads the link through the
    // holder.
    impl_->holder->link = this;
    struct covra_ops ops = {Impl::on_request, Impl::on_response, Impl::on_failure, nullptr,
                            Impl::transmit,   Impl::timer_start, Impl::timer_stop};
    covra_endpoint_init(&impl_->holder->endpoint, &ops, host.pool);
    // The default reply reports success to any request; a test may assign another function.
    answer = [](struct covra_session *s, const Covra_PDU_t *, uint32_t id) {
        Covra_PDU_t reply;
        memset(&reply, 0, sizeof(reply));
        reply.present = Covra_PDU_PR_status;
        reply.choice.status.statusCode = StatusCode_success;
        covra_response(s, &reply, id);
    };
    host.on_up_hook = [this](dtls_sock *sock) {
        auto s = std::make_unique<struct covra_session>();
        covra_session_init(&impl_->holder->endpoint, s.get(), nullptr);
        const dtls_fingerprint *fp = dtls_sock_fingerprint(sock);
        // Must precede covra_open, which may send at once and needs the socket from this map.
        // Moving the unique_ptr afterwards leaves the session's address, the key used here,
        // unchanged.
        impl_->socks[s.get()] = sock;
        covra_open(s.get(), fp ? fp->digest : nullptr);
        impl_->sessions[sock] = std::move(s);
    };
    host.on_packet_hook = [this](dtls_sock *sock, struct packet *p) {
        if (struct covra_session *s = session(sock))
            covra_receive(s, p);
    };
    host.on_down_hook = [this](dtls_sock *sock) {
        auto it = impl_->sessions.find(sock);
        if (it == impl_->sessions.end())
            return;
        impl_->socks.erase(it->second.get());
        covra_close(it->second.get());
        covra_session_clear(it->second.get());
        impl_->sessions.erase(it);
    };
}

CovraLink::~CovraLink()
{
    // The hooks capture this link, and the engine outlives it and closes its sockets later, so
    // they are removed first. Sessions are then closed while socks still lists them, and the
    // endpoint goes after the last one.
    host.on_up_hook = nullptr;
    host.on_packet_hook = nullptr;
    host.on_down_hook = nullptr;
    for (auto &[sock, s] : impl_->sessions) {
        covra_close(s.get());
        covra_session_clear(s.get());
    }
    covra_endpoint_clear(&impl_->holder->endpoint);
    delete impl_;
}

struct covra_session *CovraLink::session(dtls_sock *sock)
{
    auto it = impl_->sessions.find(sock);
    return it == impl_->sessions.end() ? nullptr : it->second.get();
}

// Returns -1 if the socket has no session, for instance before it is up or after it closed. The
// cookie comes back through the response or failure hook.
int CovraLink::request(dtls_sock *sock, const Covra_PDU_t *pdu, void *cookie)
{
    struct covra_session *s = session(sock);
    return s ? covra_request(s, pdu, nullptr, cookie) : -1;
}

// ---- real UDP ----

UdpHost::UdpHost(const std::string &a, const dtls_config *config, size_t mtu)
    : Host(a, config, mtu, 0)
{
    fd = socket(addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), socklen_t(addr_len(addr))) < 0)
        throw std::runtime_error("cannot bind a UDP socket");
    // Reads the bound address back, so port 0 in the text becomes the port the system chose and
    // peers can use addr.
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
}

// Brings the wheel to real time, then deletes the engine while the socket is open and transmit
// still resolves to this class, so closing messages can leave.
UdpHost::~UdpHost()
{
    time_update();
    timetable_set_now(timers, time_now_ms());
    dtls_delete(engine);
    engine = nullptr;
    if (fd >= 0)
        close(fd);
}

// The result is not looked at: a datagram that cannot be sent counts as lost, as on any UDP path.
void UdpHost::transmit(const Datagram &d)
{
    sendto(fd, d.data.data(), d.data.size(), 0, reinterpret_cast<const sockaddr *>(&d.to),
           socklen_t(addr_len(d.to)));
}

bool UdpHost::run_until(const std::function<bool()> &done, int timeout_ms,
                        const std::function<void()> &poll_extra)
{
    time_update();
    // A 32-bit time that may wrap; the signed difference below still gives the right remainder
    // then.
    uint32_t end = time_now_ms() + uint32_t(timeout_ms);
    for (;;) {
        time_update();
        timetable_set_now(timers, time_now_ms());
        timetable_manage(timers);
        if (poll_extra)
            poll_extra();
        if (done())
            return true;
        int32_t left = time_ms_diff(end, time_now_ms());
        if (left <= 0)
            return false;
        uint32_t next = timetable_next(timers);
        // Sleeps until the deadline or the next timer, but at most 20 ms so that done and
        // poll_extra run regularly. With 500 ms left and a timer in 35 it waits 20; with a timer
        // in 5 it waits 5. An idle wheel's UINT32_MAX drops out in the min.
        int wait = int(std::min<uint32_t>({uint32_t(left), next, 20u}));
        struct pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, wait) > 0) {
            uint8_t buf[4096];
            sockaddr_storage from{};
            socklen_t flen = sizeof(from);
            ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &flen);
            // Receive errors and empty datagrams are skipped, and the loop simply goes round
            // again.
            if (n > 0) {
                time_update();
                deliver(reinterpret_cast<sockaddr *>(&from), bytes(buf, buf + n));
            }
        }
    }
}

// ---- oracle ----

std::string oracle(const std::vector<Datagram> &client, const std::vector<Datagram> &server,
                   const bytes &psk, const bytes &rsa_priv)
{
    // The JSON is put together by hand, which works without escaping because every value is hex.
    std::string req = "{\"psk\": \"" + hex(psk) + "\", \"rsa_priv\": \"" + hex(rsa_priv) +
                      "\", \"client\": [";
    for (size_t i = 0; i < client.size(); i++)
        req += (i ? ", \"" : "\"") + hex(client[i].data) + "\"";
    req += "], \"server\": [";
    for (size_t i = 0; i < server.size(); i++)
        req += (i ? ", \"" : "\"") + hex(server[i].data) + "\"";
    req += "]}";
    auto r = testsupport::run({"/usr/bin/python3", DTLS_ORACLE_PY}, req);
    // On failure the script's error output is printed and an empty string returned, so callers can
    // tell by the result alone.
    if (r.status != 0) {
        fprintf(stderr, "oracle: %s\n", r.err.c_str());
        return "";
    }
    return r.out;
}

// ---- keys ----

std::vector<KeyPair> python_keys(const std::vector<unsigned> &bits)
{
    // Prints one line per requested size: the private key as PKCS#1 DER, the public key as
    // SubjectPublicKeyInfo DER and the SHA-256 of the latter, all in hex and in the order KeyPair
    // is filled.
    std::string script = R"(
import sys, hashlib
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.hazmat.primitives import serialization as s
for b in sys.argv[1:]:
    k = rsa.generate_private_key(public_exponent=65537, key_size=int(b))
    priv = k.private_bytes(s.Encoding.DER, s.PrivateFormat.TraditionalOpenSSL, s.NoEncryption())
    spki = k.public_key().public_bytes(s.Encoding.DER, s.PublicFormat.SubjectPublicKeyInfo)
    print(priv.hex(), spki.hex(), hashlib.sha256(spki).hexdigest())
)";
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", script};
    for (unsigned b : bits)
        argv.push_back(std::to_string(b));
    auto r = testsupport::run(argv);
    std::vector<KeyPair> keys;
    std::istringstream in(r.out);
    std::string a, b, c;
    // Reads three words per key, so keys come back in the order of bits and an incomplete last
    // line is left out. A run that prints nothing gives an empty vector.
    while (in >> a >> b >> c)
        keys.push_back({unhex(a), unhex(b), unhex(c)});
    return keys;
}

} // namespace dtlstest
