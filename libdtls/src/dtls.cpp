// The engine and its sockets: creation, the two socket tables, connect,
// receive routing, send, release, closing and the deferred reaper.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "libcommon/aes.h"
#include "libcommon/csum.h"
#include "libcommon/hash.h"
#include "libcommon/strings.h"
#include "libcommon/system.h"
#include "libcrypto/rsa.h"
#include "libdtls/dtls_int.h"

// Copied into the engine by dtls_create when the host passes no configuration.
const struct dtls_config dtls_config_default = {300, 1, 120, 10, 0};

namespace
{

// Distance from a socket's link to its key. The tables hold only links, so they reach the key by
// adding this to the link's address; link and key must keep their places in dtls_sock relative to
// each other.
constexpr int key_offset = int(offsetof(struct dtls_sock, key)) - int(offsetof(struct dtls_sock, link));

// Builds one of the two peer tables. Both use the same key size and link offset, so a socket can
// move from one to the other through its single link.
struct hashtable *table_create()
{
    struct hashtable_options o = hashtable_fixed_options;
    o.min_exp = 6;
    o.max_exp = 32;
    o.seed = 0; // random
    return hashtable_create(int(sizeof(struct dtls_peer_key)), 0, key_offset,
                            int(offsetof(struct dtls_sock, link)), false, false, &o);
}

struct dtls_sock *table_find(struct hashtable *t, const struct dtls_peer_key *key)
{
    struct hashlink *l = hashtable_find(t, key);
    return l ? container_of(l, struct dtls_sock, link) : nullptr;
}

// Frees every closed socket. Runs from the reaper timer, and is called directly by dtls_delete,
// which cannot wait for the timer.
void reaper_cb(struct timer *timer)
{
    struct dtls *dtls = container_of(timer, struct dtls, reaper);
    // The list node lives inside the socket, so it has to be unlinked before the memory goes.
    while (struct list *n = list_pop_head(&dtls->closed)) {
        struct dtls_sock *sock = container_of(n, struct dtls_sock, closed_link);
        if (sock->handshake)
            dtls_release_handshake(sock->handshake);
        dtls_context_clear(&sock->context);
        // Must add up the same parts as dtls_sock_create: fixed part, host area, then each
        // credential block present. A block added there but not here would be freed without being
        // wiped.
        size_t size = dtls_sock_fixed_size + dtls->user_size +
                      (sock->fp_offset ? sizeof(struct dtls_fingerprint) : 0) +
                      (sock->psk_offset ? sizeof(struct dtls_psk) : 0);
        secure_zero(sock, size);
        free(sock);
    }
}

bool family_ok(const struct sockaddr *sa)
{
    return sa->sa_family == AF_INET || sa->sa_family == AF_INET6;
}

// Delivers a datagram to a socket; unless that completes its handshake, the
// original also goes to a connected socket of the same peer.
void deliver(struct dtls *dtls, struct dtls_sock *sock, const struct dtls_peer_key *key,
             struct packet *packet)
{
    // The socket gets a copy so that the original is still untouched for a connected socket of the
    // same peer. If the copy fails, this socket misses the datagram and the lookup below still
    // happens.
    struct packet *copy = packet_copy_single(packet);
    if (copy) {
        dtls_sock_recv(sock, copy);
        packet_release(copy);
    }
    // A socket that has just connected now sits in the connected table, so the lookup below would
    // find it and feed it the same datagram twice. Reading the flags is valid even if the socket
    // was closed meanwhile, since closing leaves the memory to the reaper.
    if (sock->flags & DTLS_SOCK_CONNECTED)
        return;
    if (struct dtls_sock *c = table_find(dtls->connected, key))
        dtls_sock_recv(c, packet);
}

} // namespace

int dtls_peer_key_make(const struct sockaddr *sa, struct dtls_peer_key *key)
{
    // The tables take the key as 20 raw bytes, so the pad byte and the 12 address bytes IPv4
    // leaves unused must be zero, or equal peers would not match.
    memset(key, 0, sizeof(*key));
    key->family = uint8_t(sa->sa_family);
    if (sa->sa_family == AF_INET) {
        auto *in = reinterpret_cast<const struct sockaddr_in *>(sa);
        key->port = in->sin_port;
        memcpy(key->addr, &in->sin_addr, 4);
        return 0;
    }
    if (sa->sa_family == AF_INET6) {
        auto *in6 = reinterpret_cast<const struct sockaddr_in6 *>(sa);
        key->port = in6->sin6_port;
        memcpy(key->addr, &in6->sin6_addr, 16);
        return 0;
    }
    // Another family leaves only the family byte set. dtls_recv, dtls_connect and dtls_sock_create
    // check the family first and so ignore this result.
    return -1;
}

// With an MTU of 1500 an IPv4 peer gets 1472 bytes and an IPv6 peer 1452. The subtraction cannot
// wrap, because dtls_set_mtu refuses less than 128.
size_t dtls_payload_limit(const struct dtls *dtls, int family)
{
    // IPv6 header 40 + UDP 8; IPv4 20 + 8.
    return dtls->mtu - (family == AF_INET6 ? 48 : 28);
}

void dtls_init()
{
    // Checks each suite against the fixed buffer sizes, so that a suite added to the table with
    // larger needs stops at startup. An 8-byte record IV, for example, needs 8 + 13 = 21 bytes of
    // headroom.
    for (const struct dtls_cipher_suite &s : dtls_cipher_suites) {
        ASSERT(size_t(s.params.record_iv_length) + DTLS_RECORD_SIZE <= dtls_headroom);
        ASSERT(s.params.mac_length <= dtls_tailroom);
        // The key block is 40 bytes, 20 for each direction. A 16-byte key with a 4-byte fixed IV
        // and no MAC key just fits.
        ASSERT(s.params.mac_key_length + s.params.enc_key_length + s.params.fixed_iv_length <=
               DTLS_KEY_SIZE);
    }
    csum_init();
}

struct dtls *dtls_create(const struct dtls_ops *ops, void *user, size_t user_size, size_t mtu,
                         const struct dtls_config *config, struct mempool *pool)
{
    auto *dtls = static_cast<struct dtls *>(calloc(1, sizeof(struct dtls)));
    if (!dtls) {
        DTLS_LOG(LOG_ERROR, "%sMemory allocation failed", "");
        return nullptr;
    }
    dtls->ops = *ops;
    dtls->user = user;
    // Rounded to 16 so that the optional credential blocks after the host's
    // area, and the area itself, stay aligned for any type.
    dtls->user_size = (user_size + 15) & ~size_t(15);
    dtls->config = config ? *config : dtls_config_default;
    if (dtls->config.cookie_lifetime == 0)
        dtls->config.cookie_lifetime = 1;
    dtls->pool = pool;
    list_init(&dtls->closed);
    timer_init(&dtls->reaper);
    if (random_bytes(dtls->cookie_secret, sizeof(dtls->cookie_secret)) < 0) {
        DTLS_LOG(LOG_ERROR, "%sFailed to initialize keying material", "");
        free(dtls);
        return nullptr;
    }
    if (dtls_set_mtu(dtls, mtu) < 0) {
        secure_zero(dtls->cookie_secret, sizeof(dtls->cookie_secret));
        free(dtls);
        return nullptr;
    }
    dtls->handshaking = table_create();
    // The second table is tried only if the first exists, so the single test of connected below
    // covers both failures.
    dtls->connected = dtls->handshaking ? table_create() : nullptr;
    if (!dtls->connected) {
        DTLS_LOG(LOG_ERROR, "%sFailed to create DTLS socket table", "");
        hashtable_delete(dtls->handshaking);
        secure_zero(dtls->cookie_secret, sizeof(dtls->cookie_secret));
        free(dtls);
        return nullptr;
    }
    DTLS_LOG(LOG_DEBUG4, "%sDTLS socket footprint is %zu bytes", "", sizeof(struct dtls_sock));
    return dtls;
}

void dtls_delete(struct dtls *dtls)
{
    if (!dtls)
        return;
    // Closing a socket removes it from its table, which is what ends this loop. The host's
    // on_close and send callbacks can still run here, so its user data must outlive this call.
    for (struct hashtable *t : {dtls->handshaking, dtls->connected})
        while (struct hashlink *l = hashtable_first(t))
            dtls_sock_close(container_of(l, struct dtls_sock, link));
    // The closes above may have started the reaper. It is part of the engine, so it must not stay
    // pending once the engine is freed.
    if (timer_ispending(&dtls->reaper))
        dtls->ops.timer_stop(dtls->user, &dtls->reaper);
    // Has to run before the engine is freed, since it reads the closed list and user_size from it.
    reaper_cb(&dtls->reaper);
    hashtable_delete(dtls->handshaking);
    hashtable_delete(dtls->connected);
    rsa_release(dtls->rsa);
    if (dtls->rsa_buf) {
        secure_zero(dtls->rsa_buf, RSA_MAX_BITS / 8);
        free(dtls->rsa_buf);
    }
    secure_zero(dtls->cookie_secret, sizeof(dtls->cookie_secret));
    free(dtls);
}

int dtls_set_mtu(struct dtls *dtls, size_t mtu)
{
    // At the minimum of 128, an IPv6 peer still has 128 - 48 = 80 bytes of payload.
    if (mtu < 128) {
        DTLS_LOG(LOG_ERROR, "%sMTU %zu bytes too low for DTLS handshake", "", mtu);
        errno = EINVAL;
        return -1;
    }
    // Socket limits are 16-bit: a larger value would wrap to a tiny one.
    if (mtu > 65535) {
        DTLS_LOG(LOG_ERROR, "%sMTU %zu bytes too high for a UDP datagram", "", mtu);
        errno = EINVAL;
        return -1;
    }
    // Sockets that already exist are not touched here: each took its own limit in
    // dtls_sock_create.
    dtls->mtu = mtu;
    dtls->payload_limit = mtu - 28;
    DTLS_LOG(LOG_DEBUG1, "%sDTLS MTU set to %zu bytes", "", mtu);
    return 0;
}

int dtls_set_rsa_key(struct dtls *dtls, struct rsa_key *key)
{
    if (!key || !key->d || !key->p) {
        errno = EINVAL;
        return -1;
    }
    // Allocated with the first key and kept when the key is replaced, as it is sized for the
    // largest key allowed. dtls_delete wipes and frees it.
    if (!dtls->rsa_buf) {
        dtls->rsa_buf = static_cast<uint8_t *>(malloc(RSA_MAX_BITS / 8));
        if (!dtls->rsa_buf) {
            errno = ENOMEM;
            return -1;
        }
    }
    // Taking the new reference before dropping the old one keeps the key alive when the host sets
    // the same key again. The engine's reference is separate from the caller's.
    key->refcount++;
    rsa_release(dtls->rsa);
    dtls->rsa = key;
    return 0;
}

struct dtls_fingerprint *dtls_sock_fp(struct dtls_sock *sock)
{
    // Zero can mean "none" because a real offset is at least dtls_sock_fixed_size.
    if (!sock->fp_offset)
        return nullptr;
    return reinterpret_cast<struct dtls_fingerprint *>(reinterpret_cast<uint8_t *>(sock) +
                                                        sock->fp_offset);
}

struct dtls_psk *dtls_sock_psk(struct dtls_sock *sock)
{
    if (!sock->psk_offset)
        return nullptr;
    return reinterpret_cast<struct dtls_psk *>(reinterpret_cast<uint8_t *>(sock) +
                                                sock->psk_offset);
}

// Creates a socket in the handshaking table, as one allocation: the fixed part, the host's area,
// then the fingerprint and the PSK if given. With a 32-byte host area the fingerprint starts at
// dtls_sock_fixed_size + 32 and the PSK right after it. Both credentials are copied, so the
// caller's may go away. No handshake is started and the socket is not yet marked as held.
struct dtls_sock *dtls_sock_create(struct dtls *dtls, const struct sockaddr *peer,
                                   uint32_t entity, const struct dtls_fingerprint *fingerprint,
                                   const struct dtls_psk *psk)
{
    ASSERT(family_ok(peer));
    size_t size = dtls_sock_fixed_size + dtls->user_size;
    size_t fp_offset = fingerprint ? size : 0;
    size += fingerprint ? sizeof(struct dtls_fingerprint) : 0;
    size_t psk_offset = psk ? size : 0;
    size += psk ? sizeof(struct dtls_psk) : 0;
    // The size is rounded up because aligned_alloc wants a multiple of the alignment.
    auto *sock = static_cast<struct dtls_sock *>(aligned_alloc(16, (size + 15) & ~size_t(15)));
    if (!sock) {
        DTLS_LOG(LOG_ERROR, "%sMemory allocation failed", "");
        return nullptr;
    }
    memset(sock, 0, size);
    sock->dtls = dtls;
    // Copies only as much as the family defines; reading a sockaddr_in6 from an IPv4 address would
    // run past its end.
    if (peer->sa_family == AF_INET)
        memcpy(&sock->peer.in, peer, sizeof(sock->peer.in));
    else
        memcpy(&sock->peer.in6, peer, sizeof(sock->peer.in6));
    dtls_peer_key_make(peer, &sock->key);
    // Two bytes are kept back for the ": " appended next: at most 53 characters, 2 more and the
    // terminator fill the 56.
    sockaddr_ntop(&sock->peer.sa, 0, sock->prefix, sizeof(sock->prefix) - 2);
    strcat(sock->prefix, ": ");
    sock->fp_offset = uint32_t(fp_offset);
    sock->psk_offset = uint32_t(psk_offset);
    if (fingerprint) {
        sock->flags |= DTLS_SOCK_HAS_RSA;
        *dtls_sock_fp(sock) = *fingerprint;
    }
    if (psk) {
        sock->flags |= DTLS_SOCK_HAS_PSK;
        struct dtls_psk *copy = dtls_sock_psk(sock);
        *copy = *psk;
        // Ends the copied identity whatever the caller passed, so it can be read as a string.
        copy->identity[DTLS_PSK_IDENTITY_MAX] = 0;
    }
    sock->payload_limit = uint16_t(dtls_payload_limit(dtls, peer->sa_family));
    dtls_context_init(&sock->context, entity, 0, sock->payload_limit);
    list_init(&sock->closed_link);
    hashlink_init(&sock->link);
    hashtable_insert(dtls->handshaking, &sock->link);
    sock->table = dtls->handshaking;
    return sock;
}

struct dtls_sock *dtls_connect(struct dtls *dtls, const struct sockaddr *server,
                               const struct dtls_fingerprint *fingerprint,
                               const struct dtls_psk *psk)
{
    if (!family_ok(server)) {
        DTLS_LOG(LOG_ERROR, "%sInvalid socket address family %u", "", unsigned(server->sa_family));
        errno = EAFNOSUPPORT;
        return nullptr;
    }
    // Accepting any server key is a choice the host states with a
    // fingerprint of 0 bits, never the default of giving no credentials.
    if (!fingerprint && !psk) {
        DTLS_LOG(LOG_ERROR, "%sNo DTLS credentials: give a PSK or an RSA key fingerprint", "");
        errno = EINVAL;
        return nullptr;
    }
    // Zero bits accepts any server key; otherwise 64 to 256 bits are needed. So 32 is refused and
    // 64 passes.
    if (fingerprint && fingerprint->bits != 0 && (fingerprint->bits < 64 || fingerprint->bits > 256)) {
        DTLS_LOG(LOG_ERROR, "%sToo short RSA key fingerprint %zu bits", "",
                 size_t(fingerprint->bits));
        errno = EINVAL;
        return nullptr;
    }
    if (psk && (psk->key_length < 1 || psk->key_length > DTLS_PSK_KEY_MAX ||
                !memchr(psk->identity, 0, sizeof(psk->identity)))) {
        DTLS_LOG(LOG_ERROR, "%sInvalid PSK: key of 1 to 64 bytes and a terminated identity needed",
                 "");
        errno = EINVAL;
        return nullptr;
    }
    struct dtls_peer_key key;
    dtls_peer_key_make(server, &key);
    // A peer address and port may have one client socket, whether handshaking or connected. A
    // closed socket has already left its table, so it does not block a new connection while it
    // waits for the reaper.
    if (table_find(dtls->handshaking, &key) || table_find(dtls->connected, &key)) {
        char addr[64];
        DTLS_LOG(LOG_ERROR, "%sDTLS socket %s is already in use", "",
                 sockaddr_ntop(server, 0, addr, sizeof(addr)));
        errno = EADDRINUSE;
        return nullptr;
    }
    struct dtls_sock *sock = dtls_sock_create(dtls, server, DTLS_CLIENT, fingerprint, psk);
    if (!sock)
        return nullptr;
    struct dtls_hsm *hsm = dtls_hsm_hold(sock);
    if (!hsm) {
        // The socket is not marked as held yet, so this close does not call on_close: the host
        // learns of the failure from the null result alone.
        dtls_sock_close(sock);
        return nullptr;
    }
    sock->flags |= DTLS_SOCK_HELD;
    // The handshake is started through the timer with no delay instead of being stepped here.
    dtls_hsm_timer_start(hsm, 0);
    // Gives back the reference from dtls_hsm_hold; hsm must not be used after this.
    dtls_hsm_put(hsm);
    bool anon = fingerprint && fingerprint->bits == 0;
    if (anon)
        DTLS_LOG(LOG_WARNING, "%sAccepting any RSA server key; its digest is recorded for pinning",
                 dtls_loghdr(sock));
    DTLS_LOG(LOG_DEBUG1, "%sConnecting to DTLS server using %s%s%s", dtls_loghdr(sock),
             fingerprint ? (anon ? "anonymous RSA" : "RSA fingerprint") : "",
             fingerprint && psk ? ", " : "", psk ? "PSK" : "");
    return sock;
}

// Routes one datagram to the sockets of its peer. Returns 0 when the datagram fails the checks at
// the top, else its length, even if no socket took it. The caller keeps its reference to the
// packet.
int dtls_recv(struct dtls *dtls, const struct sockaddr *peer, struct packet *packet)
{
    if (!family_ok(peer)) {
        DTLS_LOG(LOG_DEBUG1, "%sInvalid socket address family %u", "", unsigned(peer->sa_family));
        return 0;
    }
    if (packet->length < DTLS_RECORD_SIZE) {
        DTLS_LOG(LOG_DEBUG1, "%sDiscarding short DTLS record %u bytes", "",
                 unsigned(packet->length));
        return 0;
    }
    if (packet_is_chain(packet)) {
        DTLS_LOG(LOG_DEBUG1, "%sDiscarding fragmented DTLS packet %u bytes", "",
                 unsigned(packet->length));
        return 0;
    }
    // Saved now because processing may change the packet's length.
    int total = packet->length;
    struct dtls_peer_key key;
    dtls_peer_key_make(peer, &key);
    struct dtls_sock *sock = table_find(dtls->handshaking, &key);
    // True when the first record is a handshake record of epoch 0, which is how a new ClientHello
    // arrives. The epoch is in bytes 3 and 4, after the type and version, so 22, 254, 253, 0, 0
    // matches. The length and chain checks above make these reads valid.
    bool hs0 = packet->data[0] == DTLS_CT_HANDSHAKE && dtls_get16(packet->data + 3) == 0;
    // A handshaking socket takes the datagram unless it is an epoch 0 handshake record and the
    // socket already reads a later epoch. In that case the peer may have started over, so
    // dtls_recv_anon sees it first, with this socket passed as the stale one.
    if (sock && (!hs0 || dtls_read_context(sock)->epoch == 0)) {
        deliver(dtls, sock, &key, packet);
    } else if (!sock && !hs0) {
        // Without a handshaking socket, anything but an epoch 0 handshake record can only belong
        // to a connected one.
        if (struct dtls_sock *c = table_find(dtls->connected, &key))
            dtls_sock_recv(c, packet);
    } else if (struct dtls_sock *fresh = dtls_recv_anon(dtls, peer, packet, sock)) {
        deliver(dtls, fresh, &key, packet);
    } else if (sock && !(sock->flags & DTLS_SOCK_CLOSED)) {
        // No new socket was made, so the old one gets the datagram after all, unless
        // dtls_recv_anon closed it. The pointer stays valid either way, as closed sockets are
        // freed later.
        deliver(dtls, sock, &key, packet);
    } else if (struct dtls_sock *c = table_find(dtls->connected, &key)) {
        // An epoch 0 handshake datagram that led to no new socket still goes to the peer's
        // connected one.
        dtls_sock_recv(c, packet);
    }
    return total;
}

// Returns the payload length when sent, 0 when queued for after the handshake, and -1 when
// refused. The caller keeps its own reference in each case.
int dtls_send(struct dtls_sock *sock, struct packet *packet)
{
    if (!(sock->flags & DTLS_SOCK_HELD) || (sock->flags & DTLS_SOCK_CLOSED))
        return -1;
    if (packet_is_chain(packet)) {
        DTLS_LOG(LOG_DEBUG1, "%sDiscarding fragmented DTLS packet %u bytes", dtls_loghdr(sock),
                 unsigned(packet->length));
        return -1;
    }
    if (!(sock->flags & DTLS_SOCK_CONNECTED)) {
        if (!sock->handshake)
            return -1;
        DTLS_LOG(LOG_DEBUG2, "%sEnqueueing data packet %u bytes during DTLS handshake",
                 dtls_loghdr(sock), unsigned(packet->length));
        // The queue outlives this call, so it needs a reference of its own.
        packet_hold(packet);
        packet_queue_append(&sock->handshake->data_queue, packet);
        return 0;
    }
    // Taken before the record layer adds its header and protection to the packet in place.
    int len = packet->length;
    if (dtls_rec_send(dtls_write_context(sock), sock, packet, DTLS_CT_APPLICATION_DATA) < 0)
        return -1;
    sock->dtls->ops.send(sock->dtls->user, packet, &sock->peer.sa);
    return len;
}

void dtls_sock_release(struct dtls_sock *sock)
{
    if (!sock)
        return;
    // Cleared before closing so that the host gets no on_close for a release it asked for itself.
    // Calling this from inside on_close is harmless: the socket is already marked closed and the
    // close returns at once.
    sock->flags &= uint8_t(~DTLS_SOCK_HELD);
    dtls_sock_close(sock);
}

bool dtls_sock_connected(const struct dtls_sock *sock)
{
    // Both flags are needed because closing clears HELD but leaves CONNECTED set.
    return (sock->flags & (DTLS_SOCK_HELD | DTLS_SOCK_CONNECTED)) ==
           (DTLS_SOCK_HELD | DTLS_SOCK_CONNECTED);
}

const struct dtls_fingerprint *dtls_sock_fingerprint(const struct dtls_sock *sock)
{
    return dtls_sock_fp(const_cast<struct dtls_sock *>(sock));
}

void *dtls_sock_user(struct dtls_sock *sock)
{
    // The area starts out zeroed by dtls_sock_create. user_size is the rounded size, so a host
    // asking for 1 byte has 16.
    return sock->dtls->user_size ? reinterpret_cast<uint8_t *>(sock) + dtls_sock_fixed_size
                                 : nullptr;
}

const struct sockaddr *dtls_sock_peer(const struct dtls_sock *sock)
{
    return &sock->peer.sa;
}

const char *dtls_sock_suite(const struct dtls_sock *sock)
{
    // During a handshake the suite chosen there is reported, even if the socket's context still
    // uses another.
    if (sock->handshake && sock->handshake->suite)
        return sock->handshake->suite->name;
    for (const struct dtls_cipher_suite &s : dtls_cipher_suites)
        if (sock->context.params == &s.params)
            return s.name;
    return dtls_cipher_suites[0].name;
}

// Takes the socket out of use at once but leaves freeing it to the reaper, since callers such as
// deliver still look at it afterwards.
void dtls_sock_close(struct dtls_sock *sock)
{
    if (sock->flags & DTLS_SOCK_CLOSED)
        return;
    // Set first, so that a close reached again through the callbacks below does nothing.
    sock->flags |= DTLS_SOCK_CLOSED;
    struct dtls *dtls = sock->dtls;
    bool connected = sock->flags & DTLS_SOCK_CONNECTED;
    // Needs the context's keys, so it has to come before they are cleared below.
    if (connected)
        dtls_alert_send(sock, DTLS_ALERT_CLOSE_NOTIFY, DTLS_ALERT_WARNING);
    if (sock->flags & DTLS_SOCK_HELD) {
        // Cleared before the callback, so that the host is told at most once and sees the socket
        // as no longer connected.
        sock->flags &= uint8_t(~DTLS_SOCK_HELD);
        dtls->ops.on_close(dtls->user, sock, connected ? 0 : DTLS_ALERT_HANDSHAKE_FAILURE);
    }
    // The handshake object lives until the reaper runs, so its timer must not fire on a closed
    // socket in between.
    if (sock->handshake)
        dtls_hsm_timer_stop(sock->handshake);
    dtls_context_clear(&sock->context);
    if (sock->table) {
        hashtable_remove(sock->table, &sock->link);
        sock->table = nullptr;
    }
    list_append(&dtls->closed, &sock->closed_link);
    // One pending reaper run collects all sockets closed before it.
    if (!timer_ispending(&dtls->reaper))
        dtls->ops.timer_start(dtls->user, &dtls->reaper, 0, reaper_cb);
}

void dtls_sock_establish(struct dtls_sock *sock)
{
    // Later handshakes on the same socket end here, as it is already in the connected table.
    if (sock->flags & DTLS_SOCK_CONNECTED)
        return;
    struct dtls *dtls = sock->dtls;
    struct dtls_sock *old = table_find(dtls->connected, &sock->key);
    if (old && old != sock) {
        DTLS_LOG(LOG_DEBUG2, "%sClosing stale established DTLS socket", dtls_loghdr(old));
        // Closing the old socket also takes it out of the connected table, so the peer has one
        // entry there once the new socket is inserted.
        dtls_sock_close(old);
    }
    hashtable_remove(dtls->handshaking, &sock->link);
    hashlink_init(&sock->link);
    hashtable_insert(dtls->connected, &sock->link);
    sock->table = dtls->connected;
    // From here deliver no longer looks for a second socket and dtls_send writes records instead
    // of queueing.
    sock->flags |= DTLS_SOCK_CONNECTED;
}
