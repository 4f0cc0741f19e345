// DTLS engine: full handshakes per second between our client and our server
// in one process (PSK, and raw-public-key RSA-2048, whose private operation
// `openssl speed rsa2048` "sign/s" bounds), and record protection in MB/s at
// 1400-byte payloads against `openssl speed -evp aes-128-ccm` at 1024 and
// 8192 bytes on the same machine (the baseline of the ratio).
// links: libdtls libvcrypto libcommon
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <cstring>
#include <deque>
#include <vector>

#include "libcommon/clock.h"
#include "libcommon/packet.h"
#include "libcommon/timer.h"
#include "libcrypto/rsa.h"
#include "libdtls/dtls_int.h"

namespace
{

// Runs a DTLS client and server in one process with an in-memory queue in place of the network,
// and separately times the sealing and opening of single records. Pair owns both engines, and
// pump() carries datagrams between them until none is left. The engines report new sockets through
// the callbacks, which store them in their End, and handshake() reads them there to decide
// success. The record benchmarks skip the handshake and build their contexts by hand with a fixed
// key block.
struct Wire;

// One engine of the pair; datagrams go straight into the other's queue.
struct End {
    Wire *wire;
    struct dtls *dtls;
    struct timetable *tt;
    sockaddr_in addr;
    // Both socket pointers are set by the callbacks and cleared by handshake() before each run, so
    // a non-null value belongs to the current run.
    struct dtls_sock *accepted = nullptr;
    struct dtls_sock *connected = nullptr;
};

struct Wire {
    struct mempool *pool;
    // The index is the role: 0 is the server, 1 the client. do_send and pump find the peer from
    // it.
    End ends[2];
    std::deque<std::pair<int, std::vector<uint8_t>>> queue; // (destination, bytes)
};

void on_accept(void *u, struct dtls_sock *s)
{
    static_cast<End *>(u)->accepted = s;
}
void on_connect(void *u, struct dtls_sock *s)
{
    static_cast<End *>(u)->connected = s;
}
void on_data(void *, struct dtls_sock *, struct packet *) {}
void on_close(void *, struct dtls_sock *, int) {}
// Copies the bytes and queues them instead of calling the peer at once, so an engine that sends
// from within dtls_recv is not entered again through its peer. The address is not needed with only
// two ends.
void do_send(void *u, struct packet *p, const struct sockaddr *)
{
    End *e = static_cast<End *>(u);
    int to = e == &e->wire->ends[0] ? 1 : 0;
    e->wire->queue.emplace_back(to, std::vector<uint8_t>(p->data, p->data + p->length));
}
// Supplies the same 16 bytes of 7 that BM_HandshakePsk gives the client; if the two differ, the
// PSK handshake cannot complete.
int get_psk(void *, const char *, uint8_t *key, size_t)
{
    memset(key, 7, 16);
    return 16;
}
// u is the End given to dtls_create, so each engine's timers stay in its own timetable.
void timer_start(void *u, struct timer *t, uint32_t ms, void (*cb)(struct timer *))
{
    timetable_schedule(static_cast<End *>(u)->tt, t, ms, cb);
}
void timer_stop(void *u, struct timer *t)
{
    timetable_cancel(static_cast<End *>(u)->tt, t);
}

const struct dtls_ops ops = {on_accept, on_connect, on_data, do_send, on_close,
                             nullptr,   get_psk,    timer_start, timer_stop};

struct Pair {
    Wire w;
    // The engines and the wire pointers keep addresses inside w, so a Pair must stay where it was
    // built. key may be null, as for PSK, and otherwise goes to the server only.
    Pair(struct rsa_key *key)
    {
        dtls_init();
        time_update();
        struct packet_config cfg = {2048, 64, 16, 256, 0, 0};
        w.pool = packet_pool_create(&cfg);
        for (int i = 0; i < 2; i++) {
            End &e = w.ends[i];
            e.wire = &w;
            e.tt = timetable_create(time_now_ms());
            e.dtls = dtls_create(&ops, &e, 0, 1500, nullptr, w.pool);
            e.addr = {};
            e.addr.sin_family = AF_INET;
            // Ports 6727 and 6728 on loopback. No socket is opened; the addresses only tell an
            // engine who its peer is.
            e.addr.sin_port = htons(uint16_t(6727 + i));
            e.addr.sin_addr.s_addr = htonl(0x7f000001);
        }
        if (key)
            dtls_set_rsa_key(w.ends[0].dtls, key);
    }
    ~Pair()
    {
        // Each engine goes before its timetable, so a timer_stop made during deletion still has a
        // table to work on. The pool is given up last.
        for (End &e : w.ends) {
            dtls_delete(e.dtls);
            timetable_destroy(e.tt);
        }
        mempool_put(w.pool);
    }
    // Returns once the queue is empty and does not wait for timers that are not yet due. A stalled
    // handshake therefore shows as a missing socket, not as a hang.
    void pump()
    {
        for (;;) {
            for (End &e : w.ends)
                timetable_manage(e.tt);
            if (w.queue.empty())
                return;
            // Moves the datagram out before pop_front destroys the element that held it.
            auto [to, data] = std::move(w.queue.front());
            w.queue.pop_front();
            End &dst = w.ends[to];
            struct packet *p = packet_alloc(w.pool, data.size());
            memcpy(p->data, data.data(), data.size());
            // The source is the other end: for a datagram to the server, to is 0 and ends[1] gives
            // the client's address.
            dtls_recv(dst.dtls, reinterpret_cast<struct sockaddr *>(&w.ends[1 - to].addr), p);
            packet_release(p);
        }
    }
    // Makes one connection and tears it down again. Callers pass either fp or psk and leave the
    // other null.
    bool handshake(const struct dtls_fingerprint *fp, const struct dtls_psk *psk)
    {
        End &server = w.ends[0], &client = w.ends[1];
        server.accepted = client.connected = nullptr;
        struct dtls_sock *s =
            dtls_connect(client.dtls, reinterpret_cast<struct sockaddr *>(&server.addr), fp, psk);
        pump();
        bool ok = client.connected && server.accepted;
        dtls_sock_release(s);
        if (server.accepted)
            dtls_sock_release(server.accepted);
        // Delivers whatever the two releases have queued, so the next handshake starts with an
        // empty wire.
        pump();
        return ok;
    }
};

struct rsa_key *generate_key()
{
    // The traditional format is the bare PKCS#1 key structure, without a PKCS#8 wrapper. If
    // openssl is absent the shell still starts, so popen succeeds and the parser gets zero bytes.
    FILE *p = popen("openssl genrsa 2048 2>/dev/null | openssl rsa -traditional -outform DER "
                    "2>/dev/null",
                    "r");
    if (!p)
        return nullptr;
    std::vector<uint8_t> der(4096);
    size_t n = fread(der.data(), 1, der.size(), p);
    pclose(p);
    return rsa_parse_private(der.data(), n);
}

void BM_HandshakePsk(benchmark::State &state)
{
    Pair pair(nullptr);
    struct dtls_psk psk = {};
    strcpy(psk.identity, "ap");
    memset(psk.key, 7, 16);
    psk.key_length = 16;
    for (auto _ : state)
        if (!pair.handshake(nullptr, &psk)) {
            state.SkipWithError("handshake failed");
            break;
        }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_HandshakePsk);

void BM_HandshakeRsa2048(benchmark::State &state)
{
    // Static because the library may call this function several times while it settles the
    // iteration count; the key is generated only on the first call.
    static struct rsa_key *key = generate_key();
    if (!key) {
        state.SkipWithError("no key from openssl");
        return;
    }
    Pair pair(key);
    struct dtls_fingerprint fp = {};
    for (auto _ : state)
        if (!pair.handshake(&fp, nullptr)) {
            state.SkipWithError("handshake failed");
            break;
        }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_HandshakeRsa2048)->Unit(benchmark::kMillisecond);

// One epoch's context keyed for the PSK CCM suite (16-byte tag) or CCM_8.
void make_context(struct dtls_context *c, uint32_t entity, int row)
{
    dtls_context_init(c, entity, 1, 1472);
    const struct dtls_cipher_suite *s = &dtls_cipher_suites[row];
    c->params = &s->params;
    c->ops = s->ops;
    // A fixed pattern, so two contexts made with the same row have the same keys and one can open
    // what the other sealed.
    for (int i = 0; i < DTLS_KEY_BLOCK_SIZE; i++)
        c->key_block[i] = uint8_t(i * 5 + 3);
    // Two 16-byte keys at 0 and 16, then two 4-byte implicit IVs at 32 and 36, 40 bytes in all.
    // CCM authenticates with the cipher key, so no MAC keys come first.
    c->key_off[0] = 0;
    c->key_off[1] = 16;
    c->iv_off[0] = 32;
    c->iv_off[1] = 36;
    // 254, 253 is DTLS 1.2 on the wire.
    c->version[0] = 254;
    c->version[1] = 253;
    // Loads slot 0 with the key at offset 0, whichever entity is given. The benchmarks need just
    // the client-to-server direction.
    s->ops->init(&c->cipher[0], c->params, c->key_block);
}

void BM_RecordSeal(benchmark::State &state)
{
    dtls_init();
    struct packet_config cfg = {2048, 64, 16, 4, 0, 0};
    struct mempool *pool = packet_pool_create(&cfg);
    struct dtls_context ctx;
    make_context(&ctx, DTLS_CLIENT, int(state.range(1)));
    size_t len = size_t(state.range(0));
    struct packet *p = packet_alloc(pool, len);
    memset(p->data, 0x5a, len);
    size_t tag = ctx.params->mac_length;
    for (auto _ : state) {
        dtls_rec_send(&ctx, nullptr, p, DTLS_CT_APPLICATION_DATA);
        benchmark::DoNotOptimize(p->data);
        // Takes off the record header, the 8-byte explicit nonce and the tag that sealing added,
        // so each iteration seals len bytes again. With a 16-byte tag, 1400 bytes grow to 1437 and
        // shrink back; without this the packet would grow every time.
        packet_pull(p, DTLS_RECORD_SIZE + 8);
        packet_trim(p, tag);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(len));
    packet_release(p);
    mempool_put(pool);
}
BENCHMARK(BM_RecordSeal)->Args({1400, 3})->Args({1400, 4});

void BM_RecordOpen(benchmark::State &state)
{
    dtls_init();
    struct packet_config cfg = {2048, 64, 16, 4, 0, 0};
    struct mempool *pool = packet_pool_create(&cfg);
    struct dtls_context wr, rd;
    make_context(&wr, DTLS_CLIENT, int(state.range(1)));
    make_context(&rd, DTLS_SERVER, int(state.range(1)));
    size_t len = size_t(state.range(0));
    struct packet *p = packet_alloc(pool, len);
    memset(p->data, 0x5a, len);
    dtls_rec_send(&wr, nullptr, p, DTLS_CT_APPLICATION_DATA);
    std::vector<uint8_t> record(p->data, p->data + p->length);
    packet_release(p);
    struct packet *q = packet_alloc(pool, record.size());
    uint8_t *start = q->data;
    uint16_t tailroom = q->_tailroom;
    for (auto _ : state) {
        // Back to the sealed record; the copy stands for the receive.
        q->data = start;
        // Opening a record changes the packet's bounds, so length, fragment size and tailroom are
        // restored along with the bytes.
        q->length = q->_fragsize = uint16_t(record.size());
        q->_tailroom = tailroom;
        memcpy(q->data, record.data(), record.size());
        // Clears the replay state. The same record with the same sequence number comes each time,
        // and the second one would otherwise be refused as a replay.
        rd.highest = rd.window = 0;
        if (dtls_rec_recv(&rd, nullptr, q) != 0) {
            state.SkipWithError("record refused");
            break;
        }
    }
    // Counts the payload, not the longer record, so the rate is comparable with that of sealing.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(len));
    q->data = start;
    packet_release(q);
    mempool_put(pool);
}
BENCHMARK(BM_RecordOpen)->Args({1400, 3})->Args({1400, 4});

} // namespace
