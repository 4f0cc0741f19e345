// DTLS 1.2 engine (RFC 6347) for datagram channels, both roles: PSK (RFC 4279)
// and raw-public-key RSA (RFC 7250) key exchange with the AES-128-CCM suites
// (RFC 6655).  The engine owns no socket, thread or timer: the host feeds it
// datagrams through dtls_recv and lends it a send path and its scheduler's
// timers through struct dtls_ops.  Everything runs on the host's one thread.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

struct dtls;
struct dtls_sock;
struct packet;
struct mempool;
struct timer;
struct rsa_key;

// A packet given to dtls_send needs this much room around its data.
#define DTLS_HEADROOM 21 // record header and explicit nonce
#define DTLS_TAILROOM 16 // CCM tag

#define DTLS_PSK_IDENTITY_MAX 128
#define DTLS_PSK_KEY_MAX 64

struct dtls_config {
    uint32_t cookie_lifetime;     // seconds: one period of the cookie clock
    uint32_t retransmit_interval; // seconds between sendings of a flight (not doubled)
    uint32_t linger_time;         // seconds a server keeps its last flight
    uint32_t max_retransmits;     // a flight is sent at most this many times + 1
    // Non-zero: a new handshake on an established socket, with peers that
    // signal secure renegotiation (RFC 5746) only.
    uint8_t renegotiation;
};

extern const struct dtls_config dtls_config_default;

struct dtls_ops {
    void (*on_accept)(void *user, struct dtls_sock *sock);  // may be null
    void (*on_connect)(void *user, struct dtls_sock *sock); // may be null
    // The packet holds the plaintext; the engine drops its reference after the call.
    void (*on_data)(void *user, struct dtls_sock *sock, struct packet *packet);
    // The engine drops its reference after the call: take one to keep the packet.
    void (*send)(void *user, struct packet *packet, const struct sockaddr *peer);
    // 0: closed after the handshake; 40: closed before it completed; else the
    // fatal alert received.  Not called after dtls_sock_release.
    void (*on_close)(void *user, struct dtls_sock *sock, int alert);
    void (*on_alert)(void *user, struct dtls_sock *sock, int alert); // may be null
    // Server role: the key of a PSK identity (at most `size` = 64 bytes): its
    // length, negative when the identity is unknown.  Null: no PSK suites.
    int (*get_psk)(void *user, const char *identity, uint8_t *key, size_t size);
    void (*timer_start)(void *user, struct timer *timer, uint32_t delay_ms,
                        void (*callback)(struct timer *timer));
    void (*timer_stop)(void *user, struct timer *timer);
};

// SHA-256 of the server's DER SubjectPublicKeyInfo and how many leading bits
// must match (64..256); bits 0 accepts any key and records its digest here.
struct dtls_fingerprint {
    uint8_t digest[32];
    uint32_t bits;
};

struct dtls_psk {
    char identity[DTLS_PSK_IDENTITY_MAX + 1]; // NUL-terminated
    uint8_t key[DTLS_PSK_KEY_MAX];
    uint32_t key_length; // 1..64
};

// Process-wide start-up: checks the suite table against the fixed room.
void dtls_init();

// A new engine, or null.  `user_size` bytes of host area are kept in each
// socket (16-byte aligned, see dtls_sock_user).  The pool must leave
// DTLS_HEADROOM and DTLS_TAILROOM around its packets' data.
struct dtls *dtls_create(const struct dtls_ops *ops, void *user, size_t user_size, size_t mtu,
                         const struct dtls_config *config, struct mempool *pool);
// Closes every socket (close_notify to connected peers, on_close to the host)
// and frees the engine.  Null is ignored.
void dtls_delete(struct dtls *dtls);
// 0, or -1 (EINVAL, nothing changed) below 128 or above 65535 bytes.  Sockets keep the limit
// they were created with.
int dtls_set_mtu(struct dtls *dtls, size_t mtu);
// Server role with the raw-public-key RSA suites: the engine takes a
// reference of the private key.  0, or -1 (EINVAL without the private parts,
// ENOMEM).
int dtls_set_rsa_key(struct dtls *dtls, struct rsa_key *key);

// A client socket held by the caller, or null.  A fingerprint pins the
// server's raw RSA key; one with bits 0 accepts any key (anonymous RSA, which
// must be asked for this way); a PSK (key 1..64 bytes, identity NUL-terminated
// within 128 characters) offers the PSK suites.  At least one is needed.
struct dtls_sock *dtls_connect(struct dtls *dtls, const struct sockaddr *server,
                               const struct dtls_fingerprint *fingerprint,
                               const struct dtls_psk *psk);
// One datagram from a peer: its length when taken in, 0 when refused at
// entry.  The caller keeps its reference; the packet's bytes, data pointer
// and length may have been changed (records are unprotected in place).
int dtls_recv(struct dtls *dtls, const struct sockaddr *peer, struct packet *packet);
// Application data: its length when sent, 0 when queued until the handshake
// completes, -1 when refused.  The packet is protected in place (it needs
// DTLS_HEADROOM and DTLS_TAILROOM); the caller keeps its reference.
int dtls_send(struct dtls_sock *sock, struct packet *packet);
// The host gives the socket up: it closes unless already closed; on_close is
// not called.  Null is ignored.  The socket must not be used afterwards.
void dtls_sock_release(struct dtls_sock *sock);
bool dtls_sock_connected(const struct dtls_sock *sock);
// A new handshake on a connected socket held by the host (configuration
// `renegotiation`): a server sends a HelloRequest, a client a ClientHello;
// data keeps flowing meanwhile.  A server that still keeps its last flight
// for the peer stops doing so.  0, or -1: ENOTCONN; EPERM renegotiation is
// off or the peer has not signalled secure renegotiation (RFC 5746); EBUSY
// a handshake is running; ENOMEM.
int dtls_renegotiate(struct dtls_sock *sock);
// The pinned digest, or the one recorded after an anonymous handshake; null
// when the socket has no RSA credentials.
const struct dtls_fingerprint *dtls_sock_fingerprint(const struct dtls_sock *sock);
// The host's area of the socket (16-byte aligned), null when it asked for none.
void *dtls_sock_user(struct dtls_sock *sock);
const struct sockaddr *dtls_sock_peer(const struct dtls_sock *sock);
// Name of the negotiated suite, "TLS_NULL_WITH_NULL_NULL" before one.
const char *dtls_sock_suite(const struct dtls_sock *sock);
