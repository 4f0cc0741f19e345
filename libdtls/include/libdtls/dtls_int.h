// Inside the DTLS engine: records, contexts, handshake objects and the
// helpers its modules share.  Tests include it to reach the record layer,
// the PRF, reassembly and the cookie directly.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libcommon/aes.h"
#include "libcommon/hashtable.h"
#include "libcommon/list.h"
#include "libcommon/log.h"
#include "libcommon/packet.h"
#include "libcommon/sha256.h"
#include "libcommon/timer.h"
#include "libdtls/dtls.h"

#define DTLS_RECORD_SIZE 13
#define DTLS_HS_HEADER_SIZE 12
#define DTLS_KEY_SIZE 20
#define DTLS_KEY_BLOCK_SIZE 40
#define DTLS_AES_CCM_IV_SIZE 8
#define DTLS_COOKIE_SIZE 20
#define DTLS_MAX_COOKIE 255
// Extensions: server_certificate_type (RFC 7250) and renegotiation_info
// (RFC 5746); the signalling suite of the latter.
#define DTLS_EXT_SERVER_CERT_TYPE 19
#define DTLS_EXT_RENEGOTIATION_INFO 0xff01
#define DTLS_EMPTY_RENEGOTIATION_INFO_SCSV 0x00ff
// renegotiation_info with the previous handshake's client verify data.
#define DTLS_RENEG_EXT_SIZE (4 + 1 + 12)
// A ClientHello with a 255-byte cookie, all four suites and the extensions.
#define DTLS_MAX_CLIENT_HELLO_SIZE                                                                 \
    (2 + 32 + 1 + 1 + DTLS_MAX_COOKIE + 2 + 2 * 4 + 1 + 1 + 7 + DTLS_RENEG_EXT_SIZE)
// A ServerHello with both extensions, renegotiation_info holding both
// verify data.
#define DTLS_MAX_SERVER_HELLO_SIZE (38 + 2 + 5 + 4 + 1 + 24)
// Reassembly bounds: the largest message this engine takes in (an 8192-bit
// key's Certificate or ClientKeyExchange fits) and the fragments of one.
#define DTLS_MAX_HS_MESSAGE 4096
#define DTLS_MAX_HS_FRAGMENTS 64
// HelloVerifyRequests one client handshake answers.
#define DTLS_MAX_HELLO_VERIFY 4
// Messages held for the state machine at once: a flight has at most five, and
// a peer must not fill the packet pool with messages no state takes.
#define DTLS_MAX_FLIGHT_MESSAGES 8

constexpr size_t dtls_headroom = DTLS_HEADROOM;
constexpr size_t dtls_tailroom = DTLS_TAILROOM;

enum dtls_content_type : uint8_t {
    DTLS_CT_CHANGE_CIPHER_SPEC = 20,
    DTLS_CT_ALERT = 21,
    DTLS_CT_HANDSHAKE = 22,
    DTLS_CT_APPLICATION_DATA = 23,
};

enum dtls_entity : uint32_t {
    DTLS_SERVER = 1,
    DTLS_CLIENT = 2,
};

enum dtls_hs_type : uint8_t {
    DTLS_HT_HELLO_REQUEST = 0,
    DTLS_HT_CLIENT_HELLO = 1,
    DTLS_HT_SERVER_HELLO = 2,
    DTLS_HT_HELLO_VERIFY_REQUEST = 3,
    DTLS_HT_CERTIFICATE = 11,
    DTLS_HT_SERVER_KEY_EXCHANGE = 12,
    DTLS_HT_CERTIFICATE_REQUEST = 13,
    DTLS_HT_SERVER_HELLO_DONE = 14,
    DTLS_HT_CERTIFICATE_VERIFY = 15,
    DTLS_HT_CLIENT_KEY_EXCHANGE = 16,
    DTLS_HT_FINISHED = 20,
};

enum dtls_alert_level : uint8_t {
    DTLS_ALERT_WARNING = 1,
    DTLS_ALERT_FATAL = 2,
};

enum dtls_alert_desc : uint8_t {
    DTLS_ALERT_CLOSE_NOTIFY = 0,
    DTLS_ALERT_UNEXPECTED_MESSAGE = 10,
    DTLS_ALERT_HANDSHAKE_FAILURE = 40,
    DTLS_ALERT_BAD_CERTIFICATE = 42,
    DTLS_ALERT_UNSUPPORTED_CERTIFICATE = 43,
    DTLS_ALERT_ILLEGAL_PARAMETER = 47,
    DTLS_ALERT_DECRYPT_ERROR = 51,
    DTLS_ALERT_PROTOCOL_VERSION = 70,
    DTLS_ALERT_INTERNAL_ERROR = 80,
    DTLS_ALERT_NO_RENEGOTIATION = 100,
    DTLS_ALERT_UNSUPPORTED_EXTENSION = 110,
};

enum dtls_kx : uint32_t {
    DTLS_KX_NONE = 0,
    DTLS_KX_RSA = 1,
    DTLS_KX_PSK = 2,
};

// In the order of RFC 5246's SecurityParameters.
struct dtls_security_params {
    uint8_t entity;
    uint8_t prf_algorithm;
    uint8_t bulk_cipher_algorithm;
    uint8_t cipher_type;
    uint8_t enc_key_length;
    uint8_t block_length;
    uint8_t fixed_iv_length;
    uint8_t record_iv_length;
    uint8_t mac_algorithm;
    uint8_t mac_length;
    uint8_t mac_key_length;
};

struct dtls_cipher_state {
    struct aes_key key;
};
static_assert(sizeof(struct dtls_cipher_state) == 176);

struct dtls_cipher_ops {
    void (*init)(struct dtls_cipher_state *state, const struct dtls_security_params *params,
                 const uint8_t *key);
    void (*cleanup)(struct dtls_cipher_state *state);
    // The packet is a whole record (header first); 0 or -1.
    int (*encrypt)(struct dtls_cipher_state *state, const struct dtls_security_params *params,
                   const uint8_t *fixed_iv, struct packet *packet);
    int (*decrypt)(struct dtls_cipher_state *state, const struct dtls_security_params *params,
                   const uint8_t *fixed_iv, struct packet *packet);
};

struct dtls_cipher_suite {
    uint16_t type;
    const char *name;
    uint32_t kx; // enum dtls_kx
    struct dtls_security_params params;
    const struct dtls_cipher_ops *ops;
};

#define DTLS_NULL_WITH_NULL_NULL 0
#define DTLS_CIPHER_SUITES 5
extern const struct dtls_cipher_suite dtls_cipher_suites[DTLS_CIPHER_SUITES];

// One epoch's security state.
struct dtls_context {
    const struct dtls_security_params *params;
    const struct dtls_cipher_ops *ops;
    uint8_t version[2];
    uint32_t entity;
    struct dtls_cipher_state cipher[2]; // [0] client writes, [1] server writes
    uint8_t key_block[DTLS_KEY_BLOCK_SIZE];
    uint8_t key_off[2], mac_off[2], iv_off[2]; // per direction, client then server
    uint64_t write_seq;
    uint64_t highest; // highest sequence number accepted
    uint64_t window;  // bit n: record (highest - n) accepted
    uint16_t epoch;
    uint16_t payload_limit;
};

// What the engine keeps of a packet in its control area.
struct dtls_tag {
    uint8_t type;    // content type of the record
    uint8_t pending; // written with the pending context
    uint8_t hs_type; // handshake message type, once the header is stripped
};
static_assert(sizeof(struct dtls_tag) <= PACKET_CONTROL_SIZE);

static inline struct dtls_tag *dtls_tag(struct packet *packet)
{
    return reinterpret_cast<struct dtls_tag *>(packet->control);
}

// Numbering, reassembly and the record size of one handshake.
struct dtls_hs_layer {
    uint16_t send_seq;
    uint16_t recv_seq;
    bool recv_seq_set; // recv_seq is known: a message of another number is out of sequence
    uint16_t peer_next; // the number after the peer's last message taken in
    struct packet_queue frags;
    size_t nfrags;
    size_t nbytes; // bytes of the message covered so far
    size_t max_packet; // largest handshake packet that fits one record
};

enum dtls_state : uint8_t {
    DTLS_STATE_NONE,
    DTLS_STATE_MAKE_HELLO_REQUEST,
    DTLS_STATE_MAKE_CLIENT_HELLO,
    DTLS_STATE_WAIT_CLIENT_HELLO,
    DTLS_STATE_MAKE_SERVER_HELLO,
    DTLS_STATE_WAIT_SERVER_HELLO,
    DTLS_STATE_WAIT_CLIENT_KEY_EXCHANGE,
    DTLS_STATE_CLIENT_KEY_EXCHANGE,
    DTLS_STATE_WAIT_CHANGE_CIPHER_SPEC,
    DTLS_STATE_CHANGE_CIPHER_SPEC,
    DTLS_STATE_MAKE_CLIENT_FINISHED,
    DTLS_STATE_WAIT_CLIENT_FINISHED,
    DTLS_STATE_MAKE_SERVER_FINISHED,
    DTLS_STATE_WAIT_SERVER_FINISHED,
    DTLS_STATE_CONNECTED,
    DTLS_STATE_DONE,
    DTLS_STATE_TIMEOUT,
    DTLS_STATE_DISCONNECT,
    DTLS_STATE_COUNT,
};

enum dtls_hsm_event : uint16_t {
    DTLS_EV_TIMER = 1 << 0,
    DTLS_EV_RESEND = 1 << 1,
    DTLS_EV_FAILED = 1 << 2,
    DTLS_EV_HELLO_REQUEST = 1 << 3,
    DTLS_EV_CLIENT_HELLO = 1 << 4,
    DTLS_EV_HELLO_VERIFY = 1 << 5,
    DTLS_EV_SERVER_HELLO_DONE = 1 << 6,
    DTLS_EV_CLIENT_KEY_EXCHANGE = 1 << 7,
    DTLS_EV_CHANGE_CIPHER_SPEC = 1 << 8,
    DTLS_EV_FINISHED = 1 << 9,
    DTLS_EV_RENEGOTIATE = 1 << 10,      // the host asked for a new handshake
    DTLS_EV_NO_RENEGOTIATION = 1 << 11, // the peer refused one (warning alert)
};

struct dtls_hsm {
    const struct dtls_cipher_suite *suite;
    struct dtls_security_params params;
    uint8_t master_secret[48];
    uint8_t client_random[32];
    uint8_t server_random[32];
    struct dtls_sock *sock;
    struct dtls_hs_layer hs;
    struct sha256_ctx transcript;
    uint8_t state;
    struct dtls_context pending;
    uint8_t version[2];
    uint8_t peer_version[2];
    uint8_t client_version[2]; // of the ClientHello: the RSA premaster's first bytes
    struct rsa_key *peer_key;
    struct packet_queue data_queue;
    struct packet_queue send_queue;
    struct packet_queue recv_flight;
    struct timer timer;
    uint8_t expected_verify[12];
    uint8_t own_verify[12];  // of the Finished this side sent
    bool peer_secure_reneg;  // the peer's hello signalled RFC 5746
    uint32_t refcount;
    uint8_t transmissions;
    uint8_t hello_verifies; // HelloVerifyRequests answered
    uint16_t events;
    uint32_t last_resend_ms; // of the last immediate resend
    bool resent;             // an immediate resend happened in this handshake
    uint8_t cookie_len;
    uint8_t cookie[DTLS_MAX_COOKIE];
};

// Peer address as the socket tables key it.
struct dtls_peer_key {
    uint8_t family; // AF_INET or AF_INET6
    uint8_t _pad;
    uint16_t port; // network order
    uint8_t addr[16];
};
static_assert(sizeof(struct dtls_peer_key) == 20);

enum dtls_sock_flag : uint8_t {
    DTLS_SOCK_RECV_SPEC = 1 << 0,
    DTLS_SOCK_SEND_SPEC = 1 << 1,
    DTLS_SOCK_HELD = 1 << 2,
    DTLS_SOCK_CONNECTED = 1 << 3,
    DTLS_SOCK_CLOSED = 1 << 4,
    DTLS_SOCK_HAS_RSA = 1 << 5,
    DTLS_SOCK_HAS_PSK = 1 << 6,
    DTLS_SOCK_SECURE_RENEG = 1 << 7, // both sides signalled RFC 5746
};

struct dtls_sock {
    struct dtls *dtls;
    struct dtls_context context;
    struct dtls_hsm *handshake;
    union {
        struct sockaddr_in in;
        struct sockaddr_in6 in6;
        struct sockaddr sa;
    } peer;
    struct hashlink link;
    struct dtls_peer_key key; // right after link: the tables find it there
    struct hashtable *table;  // the table holding the socket, null once closed
    struct list closed_link;
    uint8_t last_state;
    uint8_t flags;
    uint16_t payload_limit;
    uint32_t fp_offset;  // of the fingerprint block, 0 when none
    uint32_t psk_offset; // of the PSK block, 0 when none
    // The client's and the server's Finished verify data of the last
    // handshake: a renegotiation proves it follows that one (RFC 5746).
    uint8_t verify_data[24];
    uint8_t cookie_len; // client: the cookie its last handshake ended with
    uint8_t cookie[DTLS_MAX_COOKIE];
    char prefix[56];     // "address:port: " for log lines
};
// The host's area starts here, 16-byte aligned.
constexpr size_t dtls_sock_fixed_size = (sizeof(struct dtls_sock) + 15) & ~size_t(15);

struct dtls {
    struct dtls_config config;
    struct dtls_ops ops;
    struct list closed;
    struct timer reaper;
    struct mempool *pool;
    struct hashtable *handshaking;
    struct hashtable *connected;
    struct rsa_key *rsa;
    uint8_t *rsa_buf;
    uint8_t cookie_secret[20];
    void *user;
    size_t user_size;
    size_t mtu;
    size_t payload_limit; // IPv4 peers; IPv6 ones get 20 bytes less
};

// ---- logging ----

#define DTLS_LOG(level, ...) LOG(LOG_MOD_DTLS, (level), __VA_ARGS__)

static inline const char *dtls_loghdr(const struct dtls_sock *sock)
{
    return sock ? sock->prefix : "";
}

const char *dtls_hs_name(unsigned type, char buf[8]);
const char *dtls_alert_name(unsigned desc);

// ---- sockets (dtls.cpp) ----

struct dtls_sock *dtls_sock_create(struct dtls *dtls, const struct sockaddr *peer,
                                   uint32_t entity, const struct dtls_fingerprint *fingerprint,
                                   const struct dtls_psk *psk);
void dtls_sock_close(struct dtls_sock *sock);
// Moves a socket whose handshake completed to the connected table.
void dtls_sock_establish(struct dtls_sock *sock);
struct dtls_fingerprint *dtls_sock_fp(struct dtls_sock *sock);
struct dtls_psk *dtls_sock_psk(struct dtls_sock *sock);
int dtls_peer_key_make(const struct sockaddr *sa, struct dtls_peer_key *key);
size_t dtls_payload_limit(const struct dtls *dtls, int family);

// ---- record layer (dtls_record.cpp) ----

void dtls_context_init(struct dtls_context *ctx, uint32_t entity, uint16_t epoch,
                       uint16_t payload_limit);
void dtls_context_clear(struct dtls_context *ctx);
int dtls_rec_encap(struct dtls_context *ctx, struct dtls_sock *sock, struct packet *packet,
                   uint8_t type);
int dtls_rec_send(struct dtls_context *ctx, struct dtls_sock *sock, struct packet *packet,
                  uint8_t type);
// 0, -1 header refused, -2 protection failed, -3 replayed or out of window.
int dtls_rec_recv(struct dtls_context *ctx, struct dtls_sock *sock, struct packet *packet);
int dtls_rec_check(struct dtls_context *ctx, struct dtls_sock *sock, const struct packet *packet);
int dtls_rec_replay(struct dtls_context *ctx, struct dtls_sock *sock, uint64_t seq, size_t len);
// One datagram of the queued packets within `limit` bytes, or null.
struct packet *dtls_gen_enagg(struct dtls_sock *sock, struct packet_queue *queue, size_t limit,
                              const char *name);
using dtls_len_fn = size_t (*)(const uint8_t *header);
// Splits a datagram into elements appended to `list` (each with its own
// reference); the last element is the datagram itself.
void dtls_gen_deagg(struct dtls_sock *sock, struct packet *packet, struct packet_queue *list,
                    dtls_len_fn length, size_t header_size, const char *name);
size_t dtls_record_length(const uint8_t *header);
size_t dtls_fragment_length(const uint8_t *header);
void dtls_sock_recv(struct dtls_sock *sock, struct packet *packet);
// The context records of this socket are read or written with.
struct dtls_context *dtls_read_context(struct dtls_sock *sock);
struct dtls_context *dtls_write_context(struct dtls_sock *sock);

// ---- handshake messages (dtls_handshake.cpp) ----

struct packet *dtls_make_hs_message(struct dtls_sock *sock, struct mempool *pool, size_t body);
int dtls_hs_send(struct dtls_hsm *hsm, struct packet *message, uint8_t type, bool pending);
// 0 complete message in *out, -1 nothing complete or refused, -3 out of sequence.
int dtls_hs_recv(struct dtls_hsm *hsm, struct packet *fragment, struct packet **out);
int dtls_hs_peek(struct dtls_sock *sock, const uint8_t *msg, size_t n, uint8_t *type,
                 uint16_t *seq);
void dtls_hs_reset(struct dtls_hs_layer *hs);
void dtls_hs_update_max(struct dtls_hsm *hsm, const struct dtls_context *ctx);
void dtls_prf(uint8_t *out, size_t out_len, const char *label, const uint8_t *secret,
              size_t secret_len, const uint8_t *seed1, size_t seed1_len, const uint8_t *seed2,
              size_t seed2_len);
void dtls_verify_data(struct dtls_hsm *hsm, bool peer, uint8_t out[12]);
int dtls_hello_random(uint8_t out[32]);

// A cursor over a message body.
struct dtls_reader {
    const uint8_t *p;
    size_t left;
};
// A vector of at most `max` bytes: its bytes and length, or -1.
int dtls_vector_parse(struct dtls_reader *r, size_t max, const uint8_t **data, size_t *len);
int dtls_ext_count(const uint8_t *block, size_t len);
const uint8_t *dtls_ext_find(const uint8_t *block, size_t len, uint16_t type, size_t *ext_len);

struct dtls_client_hello {
    uint8_t version[2];
    const uint8_t *random;
    const uint8_t *session_id;
    size_t session_id_len;
    const uint8_t *cookie; // with its length byte in front
    size_t cookie_len;
    const uint8_t *suites;
    size_t suites_len;
    bool raw_public_key; // server_certificate_type with RawPublicKey
    const uint8_t *reneg_info; // renegotiation_info's data, null when absent
    size_t reneg_info_len;
    bool scsv; // TLS_EMPTY_RENEGOTIATION_INFO_SCSV offered
};
int dtls_parse_client_hello(struct dtls_sock *sock, const uint8_t *body, size_t len,
                            struct dtls_client_hello *ch);
// Server: the client's renegotiation_info or signalling suite (RFC 5746)
// against this socket's state; 0, or -1 when the handshake must fail.
int dtls_check_client_reneg(struct dtls_hsm *hsm, const struct dtls_client_hello *ch);
size_t dtls_make_client_hello(struct dtls_hsm *hsm, uint8_t *out, size_t size);
// Writes at most DTLS_MAX_SERVER_HELLO_SIZE bytes.
size_t dtls_make_server_hello(struct dtls_hsm *hsm, uint8_t *out);
// The alert to send, 0 when accepted.
int dtls_parse_server_hello(struct dtls_hsm *hsm, const uint8_t *body, size_t len,
                            uint16_t *suite, bool *raw_public_key);
int dtls_parse_hello_verify(struct dtls_hsm *hsm, const uint8_t *body, size_t len);

// ---- state machine (dtls_hsm.cpp) ----

struct dtls_hsm *dtls_hsm_hold(struct dtls_sock *sock);
void dtls_hsm_put(struct dtls_hsm *hsm);
// Frees the object at once, whatever its count (engine teardown).
void dtls_release_handshake(struct dtls_hsm *hsm);
void dtls_hsm_step(struct dtls_hsm *hsm);
void dtls_hsm_timer_start(struct dtls_hsm *hsm, uint32_t delay_ms);
void dtls_hsm_timer_stop(struct dtls_hsm *hsm);
void dtls_hsm_recv(struct dtls_sock *sock, struct packet *record);
// A server's lingering handshake ends at once (the client has shown it has
// the last flight): the object goes when nothing else holds it.
void dtls_hsm_end_linger(struct dtls_hsm *hsm);
// Renegotiation is on and both sides signalled RFC 5746.
bool dtls_may_renegotiate(const struct dtls_sock *sock);
void dtls_alert_send(struct dtls_sock *sock, uint8_t desc, uint8_t level);
void dtls_alert_recv(struct dtls_sock *sock, struct packet *record);
// Server side of dtls_recv for a datagram without a usable socket: the new
// socket when one was created, else null.
struct dtls_sock *dtls_recv_anon(struct dtls *dtls, const struct sockaddr *peer,
                                 struct packet *packet, struct dtls_sock *stale);
// The 21-byte cookie (length byte and MAC) of a ClientHello for period offset s.
void dtls_cookie(const struct dtls *dtls, const struct sockaddr *peer,
                 const struct dtls_client_hello *ch, const uint8_t *body, size_t len, unsigned s,
                 uint8_t out[1 + DTLS_COOKIE_SIZE]);

// ---- suites and key exchange (dtls_cipher.cpp) ----

int dtls_select_version(struct dtls_hsm *hsm, const uint8_t version[2]);
int dtls_select_cipher(struct dtls_hsm *hsm, const uint8_t *offered, size_t len, unsigned kx);
enum dtls_direction { DTLS_READ, DTLS_WRITE };
void dtls_change_cipher(struct dtls_sock *sock, enum dtls_direction dir);
void dtls_derive_keys(struct dtls_hsm *hsm, const uint8_t *premaster, size_t len);
size_t dtls_psk_premaster(const uint8_t *key, size_t key_len, uint8_t *out);
// Client side: consumes Certificate (RSA) and builds the ClientKeyExchange
// body; the alert to send on failure, 0 on success.
int dtls_client_key_exchange(struct dtls_hsm *hsm, struct packet **cke);
int dtls_server_certificate(struct dtls_hsm *hsm, struct packet **cert);
int dtls_server_key_exchange(struct dtls_hsm *hsm, const uint8_t *body, size_t len);
int dtls_aes_ccm_encrypt(struct dtls_cipher_state *state, const struct dtls_security_params *params,
                         const uint8_t *fixed_iv, struct packet *packet);
int dtls_aes_ccm_decrypt(struct dtls_cipher_state *state, const struct dtls_security_params *params,
                         const uint8_t *fixed_iv, struct packet *packet);

// ---- small byte helpers ----

static inline uint16_t dtls_get16(const uint8_t *p)
{
    return uint16_t((p[0] << 8) | p[1]);
}
static inline uint32_t dtls_get24(const uint8_t *p)
{
    return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
}
static inline uint64_t dtls_get48(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 0; i < 6; i++)
        v = (v << 8) | p[i];
    return v;
}
static inline void dtls_put16(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
static inline void dtls_put24(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 16);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v);
}
static inline void dtls_put48(uint8_t *p, uint64_t v)
{
    for (int i = 5; i >= 0; i--, v >>= 8)
        p[i] = uint8_t(v);
}
