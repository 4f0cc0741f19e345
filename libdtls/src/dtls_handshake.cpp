// Handshake messages: framing, numbering, fragmentation and reassembly, the
// transcript, the TLS 1.2 PRF and Finished data, and the hello messages.
#include <cstdio>
#include <cstring>

#include "libcommon/clock.h"
#include "libcommon/hmac.h"
#include "libcommon/system.h"
#include "libdtls/dtls_int.h"

// An unknown type is printed into buf and the result then points there, so buf must live as long
// as the name is used. The mask limits the number to three digits.
const char *dtls_hs_name(unsigned type, char buf[8])
{
    switch (type) {
    case DTLS_HT_HELLO_REQUEST: return "HelloRequest";
    case DTLS_HT_CLIENT_HELLO: return "ClientHello";
    case DTLS_HT_SERVER_HELLO: return "ServerHello";
    case DTLS_HT_HELLO_VERIFY_REQUEST: return "HelloVerifyRequest";
    case DTLS_HT_CERTIFICATE: return "Certificate";
    case DTLS_HT_SERVER_KEY_EXCHANGE: return "ServerKeyExchange";
    case DTLS_HT_CERTIFICATE_REQUEST: return "CertificateRequest";
    case DTLS_HT_SERVER_HELLO_DONE: return "ServerHelloDone";
    case DTLS_HT_CERTIFICATE_VERIFY: return "CertificateVerify";
    case DTLS_HT_CLIENT_KEY_EXCHANGE: return "ClientKeyExchange";
    case DTLS_HT_FINISHED: return "Finished";
    }
    snprintf(buf, 8, "%u", type & 0xffu);
    return buf;
}

// Allocates header and body, then pulls the header off, so data points at the body and
// dtls_hs_send can prepend the header without moving anything. body must be the exact final size,
// because dtls_hs_send takes the packet length as the message length.
struct packet *dtls_make_hs_message(struct dtls_sock *sock, struct mempool *pool, size_t body)
{
    struct packet *m = packet_alloc(pool, DTLS_HS_HEADER_SIZE + body);
    if (!m) {
        DTLS_LOG(LOG_ERROR, "%sOut of buffer space", dtls_loghdr(sock));
        return nullptr;
    }
    packet_pull(m, DTLS_HS_HEADER_SIZE);
    return m;
}

// The counters must be cleared together with the queue: hs_defrag uses nfrags to decide whether
// there is a last fragment to compare with.
void dtls_hs_reset(struct dtls_hs_layer *hs)
{
    packet_queue_purge(&hs->frags);
    hs->nfrags = 0;
    hs->nbytes = 0;
}

// Computes the largest handshake piece, its own header included, that fits one record. A payload
// limit of 1400 with an 8-byte tag and nonce gives 1400 - 8 - 8 - 13 = 1371. The limit must exceed
// this overhead.
void dtls_hs_update_max(struct dtls_hsm *hsm, const struct dtls_context *ctx)
{
    const struct dtls_security_params *p = ctx->params;
    hsm->hs.max_packet =
        ctx->payload_limit - p->mac_length - p->record_iv_length - DTLS_RECORD_SIZE;
}

// Expects a message from dtls_make_hs_message with data at the body. It adds the header, numbers
// and hashes the message and queues it whole or in fragments; sending the queue is left to others.
// The caller keeps its own reference in either case.
int dtls_hs_send(struct dtls_hsm *hsm, struct packet *message, uint8_t type, bool pending)
{
    struct dtls_sock *sock = hsm->sock;
    struct dtls_tag *tag = dtls_tag(message);
    tag->type = DTLS_CT_HANDSHAKE;
    tag->pending = pending;
    tag->hs_type = type;
    size_t body = message->length;
    uint8_t *h = packet_prepend(message, DTLS_HS_HEADER_SIZE);
    if (!h) {
        DTLS_LOG(LOG_DEBUG1, "%sInsufficient headroom %zu bytes", dtls_loghdr(sock),
                 packet_headroom(message));
        return -1;
    }
    // The number is taken once per message, and its fragments share it.
    uint16_t seq = hsm->hs.send_seq++;
    h[0] = type;
    dtls_put24(h + 1, uint32_t(body));
    dtls_put16(h + 4, seq);
    // The header is first written as for an unfragmented message, with offset 0 and the full
    // length. This form is hashed, so the transcript does not depend on how the message is split.
    dtls_put24(h + 6, 0);
    dtls_put24(h + 9, uint32_t(body));
    DTLS_LOG(LOG_DEBUG4, "%sSending DTLS handshake message #%04x", dtls_loghdr(sock), seq);
    if (type != DTLS_HT_HELLO_REQUEST && type != DTLS_HT_HELLO_VERIFY_REQUEST)
        sha256_update(&hsm->transcript, h, DTLS_HS_HEADER_SIZE + body);

    size_t max = hsm->hs.max_packet;
    if (DTLS_HS_HEADER_SIZE + body <= max) {
        // The queue gets a reference of its own, so the caller can release the message after the
        // call.
        packet_hold(message);
        packet_queue_append(&hsm->send_queue, message);
        return 0;
    }
    // max must be larger than the header, or piece is zero or wraps. With max = 1212 and a body of
    // 2500, piece is 1200 and n is (2500 + 1199) / 1200 = 3: offsets 0, 1200 and 2400, the last
    // with 100 bytes.
    size_t piece = max - DTLS_HS_HEADER_SIZE;
    size_t n = (body + piece - 1) / piece;
    DTLS_LOG(LOG_DEBUG3, "%sSending DTLS handshake message %u bytes in %zu fragments",
             dtls_loghdr(sock), unsigned(body), n);
    for (size_t off = 0; off < body; off += piece) {
        size_t len = body - off < piece ? body - off : piece;
        struct packet *f = packet_alloc(message->pool, DTLS_HS_HEADER_SIZE + len);
        if (!f) {
            DTLS_LOG(LOG_DEBUG1, "%sOut of buffer space", dtls_loghdr(sock));
            return -1;
        }
        // A fragment repeats the type, total length and number of the whole message; just its
        // offset and fragment length are its own.
        memcpy(f->data, h, DTLS_HS_HEADER_SIZE);
        dtls_put24(f->data + 6, uint32_t(off));
        dtls_put24(f->data + 9, uint32_t(len));
        memcpy(f->data + DTLS_HS_HEADER_SIZE, h + DTLS_HS_HEADER_SIZE + off, len);
        memcpy(f->control, message->control, sizeof(f->control));
        packet_queue_append(&hsm->send_queue, f);
    }
    return 0;
}

namespace
{

// Reassembly of one fragment: 0 with a complete message in *out, -1 otherwise.
int hs_defrag(struct dtls_hsm *hsm, struct packet *frag, struct packet **out)
{
    struct dtls_sock *sock = hsm->sock;
    struct dtls_hs_layer *hs = &hsm->hs;
    const uint8_t *h = frag->data;
    size_t length = dtls_get24(h + 1), off = dtls_get24(h + 6), flen = dtls_get24(h + 9);
    uint16_t seq = dtls_get16(h + 4);
    // A message in one piece, an empty one included, needs no reassembly. The caller gets another
    // reference to the same packet, not a copy.
    if (off == 0 && flen == length) {
        packet_hold(frag);
        *out = frag;
        return 0;
    }
    // Bounds what a peer can make this side collect. Messages in one piece have already returned
    // above and are not held to this limit.
    if (length > DTLS_MAX_HS_MESSAGE) {
        DTLS_LOG(LOG_DEBUG1, "%sDropping oversized DTLS handshake message %u bytes",
                 dtls_loghdr(sock), unsigned(length));
        return -1;
    }
    // A fragment at offset 0 starts over and drops what was collected, so a repeated message can
    // be rebuilt from its beginning.
    if (off == 0 && flen > 0) {
        dtls_hs_reset(hs);
    } else {
        // The last queued fragment stands for the message being collected: a new piece must carry
        // the same number and total length.
        struct packet *last = hs->nfrags ? container_of(hs->frags.head._prev, struct packet, queue)
                                         : nullptr;
        // The piece must also touch or overlap the collected bytes and bring new ones. With nbytes
        // = 1200, offset 1000 and length 400 is taken and gives 1400. Offset 1300 leaves a gap,
        // and offset 600 with length 600 adds nothing, so both are dropped.
        if (flen == 0 || !last || dtls_get16(last->data + 4) != seq ||
            dtls_get24(last->data + 1) != length || off > hs->nbytes ||
            off + flen <= hs->nbytes || hs->nfrags >= DTLS_MAX_HS_FRAGMENTS) {
            DTLS_LOG(LOG_DEBUG1, "%sDropping out-of-sequence DTLS handshake fragment",
                     dtls_loghdr(sock));
            return -1;
        }
    }
    packet_hold(frag);
    packet_queue_append(&hs->frags, frag);
    hs->nfrags++;
    hs->nbytes = off + flen;
    if (hs->nbytes < length)
        return -1;

    struct packet *m = packet_alloc(frag->pool, DTLS_HS_HEADER_SIZE + length);
    if (!m) {
        DTLS_LOG(LOG_DEBUG1, "%sOut of buffer space", dtls_loghdr(sock));
        dtls_hs_reset(hs);
        return -1;
    }
    // The new header comes from the last fragment, then offset and fragment length are set to the
    // unfragmented form that the sender hashed.
    memcpy(m->data, frag->data, DTLS_HS_HEADER_SIZE);
    memcpy(m->control, frag->control, sizeof(m->control));
    dtls_put24(m->data + 6, 0);
    dtls_put24(m->data + 9, uint32_t(length));
    size_t count = hs->nfrags;
    // Fragments are copied in arrival order, so where two overlap the later one wins. fo + fl
    // stays within length because dtls_hs_recv checked each fragment before queueing. The loop
    // empties the queue, so just the counters are left to clear.
    while (struct packet *f = packet_queue_pop(&hs->frags)) {
        size_t fo = dtls_get24(f->data + 6), fl = dtls_get24(f->data + 9);
        memcpy(m->data + DTLS_HS_HEADER_SIZE + fo, f->data + DTLS_HS_HEADER_SIZE, fl);
        packet_release(f);
    }
    hs->nfrags = 0;
    hs->nbytes = 0;
    DTLS_LOG(LOG_DEBUG3, "%sAssembling DTLS handshake %u bytes from %zu fragments",
             dtls_loghdr(sock), unsigned(length), count);
    *out = m;
    return 0;
}

} // namespace

// Returns 0 with a complete message in *out, its header pulled off and its type in the tag; -1
// when the fragment is dropped or more are needed; -3 for a number already passed. The caller must
// release *out and keeps its own reference to frag. For a message in one piece both are the same
// packet.
int dtls_hs_recv(struct dtls_hsm *hsm, struct packet *frag, struct packet **out)
{
    struct dtls_sock *sock = hsm->sock;
    struct dtls_hs_layer *hs = &hsm->hs;
    *out = nullptr;
    if (frag->length < DTLS_HS_HEADER_SIZE) {
        DTLS_LOG(LOG_DEBUG1, "%sDiscarding short DTLS handshake message %u bytes",
                 dtls_loghdr(sock), unsigned(frag->length));
        return -1;
    }
    const uint8_t *h = frag->data;
    size_t length = dtls_get24(h + 1), off = dtls_get24(h + 6), flen = dtls_get24(h + 9);
    uint16_t seq = dtls_get16(h + 4);
    // The fragment must lie within its message, and the packet must hold exactly this one
    // fragment. hs_defrag relies on both when it copies.
    if (length < off + flen || frag->length != DTLS_HS_HEADER_SIZE + flen) {
        DTLS_LOG(LOG_DEBUG1, "%sDropping bad DTLS handshake fragment", dtls_loghdr(sock));
        return -1;
    }
    // The number first: nothing of an old or future message is reassembled.
    DTLS_LOG(LOG_DEBUG4, "%sReceiving DTLS handshake message #%04x", dtls_loghdr(sock), seq);
    // Until a first message is complete, every number is accepted. Afterwards -3 lets the caller
    // tell an older message, such as a retransmission, from one that is ahead, which gives -1.
    if (hs->recv_seq_set && seq != hs->recv_seq) {
        DTLS_LOG(LOG_DEBUG1, "%sDropping out-of-sequence DTLS handshake message #%04x",
                 dtls_loghdr(sock), seq);
        return seq < hs->recv_seq ? -3 : -1;
    }
    struct packet *m;
    if (hs_defrag(hsm, frag, &m) < 0)
        return -1;
    // A server numbers its flight like the ClientHello it answers (unless it
    // sent a HelloRequest first); a client's first message is always 0.
    if (hs->send_seq == 0 && sock->context.entity == DTLS_SERVER)
        hs->send_seq = seq;
    // Done after reassembly, so a lone fragment does not fix the starting number.
    if (!hs->recv_seq_set) {
        hs->recv_seq = seq;
        hs->recv_seq_set = true;
    }
    uint8_t type = m->data[0];
    if (m->length < DTLS_HS_HEADER_SIZE || dtls_get24(m->data + 6) != 0 ||
        dtls_get24(m->data + 9) != dtls_get24(m->data + 1) ||
        dtls_get24(m->data + 1) + DTLS_HS_HEADER_SIZE != m->length) {
        DTLS_LOG(LOG_DEBUG1, "%sDropping malformed DTLS handshake message %u bytes",
                 dtls_loghdr(sock), unsigned(m->length));
        packet_release(m);
        return -1;
    }
    // The header is hashed in its unfragmented form, as dtls_hs_send does on the other side. A
    // HelloRequest or HelloVerifyRequest leaves both the transcript and recv_seq as they were.
    if (type != DTLS_HT_HELLO_REQUEST && type != DTLS_HT_HELLO_VERIFY_REQUEST) {
        sha256_update(&hsm->transcript, m->data, m->length);
        hs->recv_seq++;
    }
    hs->peer_next = uint16_t(seq + 1);
    packet_pull(m, DTLS_HS_HEADER_SIZE);
    dtls_tag(m)->hs_type = type;
    *out = m;
    return 0;
}

// Examines a message without touching handshake state: nothing is collected, counted or hashed.
// That is why a fragment, or several messages in one record, must be refused. type and seq are
// written on success alone.
int dtls_hs_peek(struct dtls_sock *sock, const uint8_t *msg, size_t n, uint8_t *type,
                 uint16_t *seq)
{
    const uint8_t *h = msg;
    if (n < DTLS_HS_HEADER_SIZE) {
        DTLS_LOG(LOG_DEBUG1, "%sDropping short DTLS handshake message %u bytes",
                 dtls_loghdr(sock), unsigned(n));
        return -1;
    }
    size_t length = dtls_get24(h + 1);
    if (dtls_get24(h + 6) != 0 || dtls_get24(h + 9) != length) {
        DTLS_LOG(LOG_DEBUG2, "%sDropping fragmented DTLS handshake message %u bytes",
                 dtls_loghdr(sock), unsigned(n));
        return -1;
    }
    if (length + DTLS_HS_HEADER_SIZE != n) {
        DTLS_LOG(LOG_DEBUG2, "%sDropping aggregated DTLS handshake message %u bytes",
                 dtls_loghdr(sock), unsigned(n));
        return -1;
    }
    *type = h[0];
    *seq = dtls_get16(h + 4);
    return 0;
}

// seed1 and seed2 are hashed one after the other as a single seed, and seed2 may be null when its
// length is 0. out must not overlap the secret or the seeds, because they are read again in each
// round.
void dtls_prf(uint8_t *out, size_t out_len, const char *label, const uint8_t *secret,
              size_t secret_len, const uint8_t *seed1, size_t seed1_len, const uint8_t *seed2,
              size_t seed2_len)
{
    // P_SHA256(secret, label + seed): A(i) = HMAC(secret, A(i-1)),
    // output HMAC(secret, A(i) + label + seed).
    size_t label_len = strlen(label);
    uint8_t a[SHA256_DIGEST_SIZE], block[SHA256_DIGEST_SIZE];
    struct hmac_sha256_ctx ctx;
    // This first HMAC is A(1), with label + seed in the place of A(0).
    hmac_sha256_init(&ctx, secret, secret_len);
    hmac_sha256_update(&ctx, label, label_len);
    hmac_sha256_update(&ctx, seed1, seed1_len);
    if (seed2_len)
        hmac_sha256_update(&ctx, seed2, seed2_len);
    hmac_sha256_final(&ctx, a);
    // A round gives 32 bytes. A 48-byte master secret takes one full block and 16 bytes of the
    // second; 12 bytes of Finished data are the start of the first.
    for (size_t done = 0; done < out_len;) {
        hmac_sha256_init(&ctx, secret, secret_len);
        hmac_sha256_update(&ctx, a, sizeof(a));
        hmac_sha256_update(&ctx, label, label_len);
        hmac_sha256_update(&ctx, seed1, seed1_len);
        if (seed2_len)
            hmac_sha256_update(&ctx, seed2, seed2_len);
        hmac_sha256_final(&ctx, block);
        size_t n = out_len - done < sizeof(block) ? out_len - done : sizeof(block);
        memcpy(out + done, block, n);
        done += n;
        hmac_sha256_init(&ctx, secret, secret_len);
        hmac_sha256_update(&ctx, a, sizeof(a));
        hmac_sha256_final(&ctx, a);
    }
    secure_zero(a, sizeof(a));
    secure_zero(block, sizeof(block));
}

// Computes the Finished data of this side or, with peer set, of the other. The hash must end
// before that Finished, and dtls_hs_send and dtls_hs_recv hash a message as they process it, so
// call this before handing the Finished to either.
void dtls_verify_data(struct dtls_hsm *hsm, bool peer, uint8_t out[12])
{
    // Finalising uses up a hash context, so a copy is closed and the transcript can go on with
    // later messages.
    struct sha256_ctx copy = hsm->transcript;
    uint8_t hash[SHA256_DIGEST_SIZE];
    sha256_final(&copy, hash);
    // A client asking for its peer's data gives true != true, which is false, so the server's
    // label is used.
    bool client = (hsm->sock->context.entity == DTLS_CLIENT) != peer;
    dtls_prf(out, 12, client ? "client finished" : "server finished", hsm->master_secret, 48,
             hash, sizeof(hash), nullptr, 0);
}

// Builds the TLS 1.2 layout: four big-endian bytes of time in seconds, then 28 random bytes. The
// result is that of random_bytes, so the caller must check it before using out.
int dtls_hello_random(uint8_t out[32])
{
    if (time_now.tv_sec == 0 && time_now.tv_usec == 0)
        time_update();
    uint32_t t = uint32_t(time_now.tv_sec);
    out[0] = uint8_t(t >> 24);
    out[1] = uint8_t(t >> 16);
    out[2] = uint8_t(t >> 8);
    out[3] = uint8_t(t);
    return random_bytes(out + 4, 28);
}

// The width of the length prefix follows from the largest allowed size: max 32 means 1 byte, 65533
// means 2. On success data points into the reader's buffer and the reader stands behind the
// vector. On failure the reader and both outputs are unchanged.
int dtls_vector_parse(struct dtls_reader *r, size_t max, const uint8_t **data, size_t *len)
{
    size_t prefix = max < 256 ? 1 : max < 65536 ? 2 : 3;
    if (r->left < prefix)
        return -1;
    size_t n = prefix == 1 ? r->p[0] : prefix == 2 ? dtls_get16(r->p) : dtls_get24(r->p);
    if (n > max || r->left - prefix < n)
        return -1;
    *data = r->p + prefix;
    *len = n;
    r->p += prefix + n;
    r->left -= prefix + n;
    return 0;
}

// Returns -1 unless the block divides exactly into extensions; an empty block gives 0.
// dtls_parse_server_hello depends on this check, because its own loop reads the extension headers
// without testing bounds.
int dtls_ext_count(const uint8_t *block, size_t len)
{
    int count = 0;
    while (len > 0) {
        if (len < 4 || len - 4 < dtls_get16(block + 2))
            return -1;
        size_t n = 4 + dtls_get16(block + 2);
        block += n;
        len -= n;
        count++;
    }
    return count;
}

// Returns the body of the first match. A truncated extension ends the search with null, so the
// block need not be checked beforehand. ext_len is written just on a match, and an empty extension
// gives a non-null pointer with length 0.
const uint8_t *dtls_ext_find(const uint8_t *block, size_t len, uint16_t type, size_t *ext_len)
{
    while (len >= 4) {
        size_t n = dtls_get16(block + 2);
        if (len - 4 < n)
            return nullptr;
        if (dtls_get16(block) == type) {
            *ext_len = n;
            return block + 4;
        }
        block += 4 + n;
        len -= 4 + n;
    }
    return nullptr;
}

namespace
{

// server_certificate_type carrying RawPublicKey, as the peers of this system
// write it: the one type byte without a list length.
constexpr uint8_t rpk_ext[5] = {0, DTLS_EXT_SERVER_CERT_TYPE, 0, 1, 2};

bool is_rpk_ext(const uint8_t *data, size_t len)
{
    return len == 1 && data[0] == 2;
}

// renegotiation_info (RFC 5746) as this side writes it: empty in a first
// handshake; in a renegotiation the client's verify data of the previous
// handshake, and from the server also its own.
size_t reneg_info_size(const struct dtls_sock *sock, bool server)
{
    // Type and length take 4 bytes, the inner length 1. A renegotiating client writes 5 + 12 = 17
    // bytes, a server 5 + 24 = 29.
    if (!(sock->flags & DTLS_SOCK_CONNECTED))
        return 4 + 1;
    return 4 + 1 + (server ? 24 : 12);
}

// Returns the position after the extension. The client's 12 bytes must come first in verify_data,
// because a client copies just the front of it.
uint8_t *put_reneg_info(uint8_t *p, const struct dtls_sock *sock, bool server)
{
    size_t len = reneg_info_size(sock, server) - 4;
    dtls_put16(p, DTLS_EXT_RENEGOTIATION_INFO);
    dtls_put16(p + 2, uint32_t(len));
    // The extension length counts this byte, the inner length does not: for a renegotiating server
    // they are 25 and 24.
    p[4] = uint8_t(len - 1);
    memcpy(p + 5, sock->verify_data, len - 1);
    return p + 4 + len;
}

// What a peer's renegotiation_info must hold: 0 when it does.
int reneg_info_matches(const struct dtls_sock *sock, const uint8_t *data, size_t len,
                       bool from_server)
{
    // Comparing len first makes sure that data[0] exists. In a first handshake want is 1, so the
    // content must be a single zero byte.
    size_t want = reneg_info_size(sock, from_server) - 4;
    return len == want && data[0] == want - 1 &&
                   ct_compare(data + 1, sock->verify_data, want - 1) == 0
               ? 0
               : -1;
}

} // namespace

// Returns the number of bytes written, or 0 when out is too small. client_random must be set, and
// after a HelloVerifyRequest the stored cookie goes out with it.
size_t dtls_make_client_hello(struct dtls_hsm *hsm, uint8_t *out, size_t size)
{
    struct dtls_sock *sock = hsm->sock;
    bool rsa = sock->flags & DTLS_SOCK_HAS_RSA, psk = sock->flags & DTLS_SOCK_HAS_PSK;
    size_t nsuites = 0;
    for (size_t row = 1; row < DTLS_CIPHER_SUITES; row++)
        if ((dtls_cipher_suites[row].kx == DTLS_KX_RSA && rsa) ||
            (dtls_cipher_suites[row].kx == DTLS_KX_PSK && psk))
            nsuites++;
    bool reneg = sock->dtls->config.renegotiation != 0;
    size_t ext = (rsa ? sizeof(rpk_ext) : 0) + (reneg ? reneg_info_size(sock, false) : 0);
    // This sum must match the writes below, which do not test size again. With RSA alone, no
    // cookie and renegotiation off it is 2 + 32 + 1 + 1 + 0 + 2 + 4 + 2 + 7 = 51.
    size_t len = 2 + 32 + 1 + 1 + hsm->cookie_len + 2 + 2 * nsuites + 2 + (ext ? 2 + ext : 0);
    if (len > size)
        return 0;
    uint8_t *p = out;
    *p++ = 254;
    *p++ = 253;
    memcpy(p, hsm->client_random, 32);
    p += 32;
    *p++ = 0;
    *p++ = hsm->cookie_len;
    memcpy(p, hsm->cookie, hsm->cookie_len);
    p += hsm->cookie_len;
    dtls_put16(p, uint32_t(2 * nsuites));
    p += 2;
    for (size_t row = 1; row < DTLS_CIPHER_SUITES; row++) {
        const struct dtls_cipher_suite *s = &dtls_cipher_suites[row];
        if ((s->kx == DTLS_KX_RSA && rsa) || (s->kx == DTLS_KX_PSK && psk)) {
            DTLS_LOG(LOG_DEBUG2, "%sTrying cipher suite %s", dtls_loghdr(sock), s->name);
            dtls_put16(p, s->type);
            p += 2;
        }
    }
    *p++ = 1;
    *p++ = 0;
    // Without extensions the length field is left out as well, not written as 0.
    if (ext) {
        dtls_put16(p, uint32_t(ext));
        p += 2;
    }
    if (rsa) {
        memcpy(p, rpk_ext, sizeof(rpk_ext));
        p += sizeof(rpk_ext);
    }
    if (reneg)
        p = put_reneg_info(p, sock, false);
    return size_t(p - out);
}

// Keeps the server's cookie for the next dtls_make_client_hello. The two version bytes are skipped
// unread, and hsm is changed after the whole body has been checked, so a malformed message leaves
// the old cookie in place.
int dtls_parse_hello_verify(struct dtls_hsm *hsm, const uint8_t *body, size_t len)
{
    struct dtls_sock *sock = hsm->sock;
    if (len < 2) {
        DTLS_LOG(LOG_DEBUG1, "%sMalformed DTLS HelloVerifyRequest message", dtls_loghdr(sock));
        return -1;
    }
    struct dtls_reader r = {body + 2, len - 2};
    const uint8_t *cookie;
    size_t n;
    if (dtls_vector_parse(&r, DTLS_MAX_COOKIE, &cookie, &n) < 0) {
        DTLS_LOG(LOG_DEBUG1, "%sMalformed cookie in DTLS HelloVerifyRequest message",
                 dtls_loghdr(sock));
        return -1;
    }
    if (r.left != 0)
        return -1;
    memcpy(hsm->cookie, cookie, n);
    hsm->cookie_len = uint8_t(n);
    DTLS_LOG(LOG_DEBUG3, "%sUsing %u bytes cookie in DTLS ClientHello", dtls_loghdr(sock),
             unsigned(n));
    return 0;
}

// Returns 0 or the alert that fits the error. The version and the server's random are not
// evaluated here, and *suite is reported as received, without a check against the offer.
int dtls_parse_server_hello(struct dtls_hsm *hsm, const uint8_t *body, size_t len,
                            uint16_t *suite, bool *raw_public_key)
{
    struct dtls_sock *sock = hsm->sock;
    const char *pfx = dtls_loghdr(sock);
    *raw_public_key = false;
    if (len < 34) {
        DTLS_LOG(LOG_DEBUG1, "%sMalformed DTLS ServerHello message", pfx);
        return DTLS_ALERT_ILLEGAL_PARAMETER;
    }
    struct dtls_reader r = {body + 34, len - 34};
    const uint8_t *v;
    size_t n;
    // The session ID is parsed just to find its end; its content is not used.
    if (dtls_vector_parse(&r, 32, &v, &n) < 0) {
        DTLS_LOG(LOG_DEBUG1, "%sMalformed session ID in DTLS ServerHello message", pfx);
        return DTLS_ALERT_ILLEGAL_PARAMETER;
    }
    if (r.left < 3) {
        DTLS_LOG(LOG_DEBUG1, "%sMalformed DTLS ServerHello message", pfx);
        return DTLS_ALERT_ILLEGAL_PARAMETER;
    }
    *suite = dtls_get16(r.p);
    if (r.p[2] != 0) {
        DTLS_LOG(LOG_DEBUG1, "%sUnsupported compression %u in ServerHello message", pfx,
                 unsigned(r.p[2]));
        return DTLS_ALERT_ILLEGAL_PARAMETER;
    }
    r.p += 3;
    r.left -= 3;
    // Only what this side asked for: the raw-public-key type with RSA, and
    // renegotiation_info when renegotiation is on.
    bool reneg = sock->dtls->config.renegotiation != 0;
    const uint8_t *ri = nullptr;
    size_t ri_len = 0;
    if (r.left != 0) {
        if (dtls_vector_parse(&r, 65535, &v, &n) < 0 || r.left != 0 ||
            dtls_ext_count(v, n) < 0)
            return DTLS_ALERT_ILLEGAL_PARAMETER;
        // A repeated extension fails the !rpk or !ri test and ends in bad, like one that was not
        // asked for. Scanning goes on to the end, and one alert covers them all.
        bool rpk = false, bad = false;
        for (const uint8_t *e = v, *end = v + n; e < end;) {
            uint16_t type = dtls_get16(e);
            size_t elen = dtls_get16(e + 2);
            const uint8_t *data = e + 4;
            e = data + elen;
            if (type == DTLS_EXT_SERVER_CERT_TYPE && !rpk && is_rpk_ext(data, elen) &&
                (sock->flags & DTLS_SOCK_HAS_RSA)) {
                rpk = true;
            } else if (type == DTLS_EXT_RENEGOTIATION_INFO && !ri && reneg) {
                ri = data;
                ri_len = elen;
            } else {
                bad = true;
            }
        }
        if (bad) {
            DTLS_LOG(LOG_DEBUG1, "%sUnsupported DTLS extension(s)", pfx);
            return DTLS_ALERT_UNSUPPORTED_EXTENSION;
        }
        if (rpk) {
            DTLS_LOG(LOG_DEBUG3, "%sDTLS extension Server-Certificate-Type=Raw-Public-Key", pfx);
            *raw_public_key = true;
        }
    }
    if (!reneg)
        return 0;
    // RFC 5746 3.4 and 3.5: a server without the extension cannot
    // renegotiate securely; in a renegotiation it must prove both sides'
    // verify data of the handshake before.
    if (ri ? reneg_info_matches(sock, ri, ri_len, true) < 0
           : (sock->flags & DTLS_SOCK_CONNECTED) != 0) {
        DTLS_LOG(LOG_DEBUG1, "%sBad DTLS renegotiation_info in ServerHello message", pfx);
        return DTLS_ALERT_HANDSHAKE_FAILURE;
    }
    // In a first handshake a server without the extension is accepted and remembered here as
    // lacking it.
    hsm->peer_secure_reneg = ri != nullptr;
    return 0;
}

// The pointers in ch refer into body and nothing is copied, so ch is usable just as long as body
// is. Neither the socket nor any handshake state is changed.
int dtls_parse_client_hello(struct dtls_sock *sock, const uint8_t *body, size_t len,
                            struct dtls_client_hello *ch)
{
    const char *pfx = dtls_loghdr(sock);
    memset(ch, 0, sizeof(*ch));
    if (len < 34) {
        DTLS_LOG(LOG_DEBUG1, "%sMalformed DTLS ClientHello message", pfx);
        return -1;
    }
    ch->version[0] = body[0];
    ch->version[1] = body[1];
    ch->random = body + 2;
    struct dtls_reader r = {body + 34, len - 34};
    if (dtls_vector_parse(&r, 32, &ch->session_id, &ch->session_id_len) < 0) {
        DTLS_LOG(LOG_DEBUG1, "%sMalformed session ID in DTLS ClientHello message", pfx);
        return -1;
    }
    const uint8_t *cookie_field = r.p;
    const uint8_t *v;
    size_t n;
    if (dtls_vector_parse(&r, DTLS_MAX_COOKIE, &v, &n) < 0) {
        DTLS_LOG(LOG_DEBUG1, "%sMalformed cookie in DTLS ClientHello message", pfx);
        return -1;
    }
    // The cookie is handed on with its length byte in front, so an empty one still has cookie_len
    // 1.
    ch->cookie = cookie_field;
    ch->cookie_len = 1 + n;
    if (dtls_vector_parse(&r, 65533, &ch->suites, &ch->suites_len) < 0) {
        DTLS_LOG(LOG_DEBUG1, "%sMalformed cipher suites in DTLS ClientHello message", pfx);
        return -1;
    }
    if (dtls_vector_parse(&r, 255, &v, &n) < 0) {
        DTLS_LOG(LOG_DEBUG1, "%sMalformed compression in DTLS ClientHello message", pfx);
        return -1;
    }
    // Null compression must be among the methods, so an empty list fails as well.
    if (!memchr(v, 0, n)) {
        DTLS_LOG(LOG_DEBUG1, "%sMissing NULL compression in DTLS ClientHello message", pfx);
        return -1;
    }
    // The bound skips a trailing odd byte, as dtls_select_cipher does with the same list.
    for (size_t i = 0; i + 1 < ch->suites_len; i += 2)
        if (dtls_get16(ch->suites + i) == DTLS_EMPTY_RENEGOTIATION_INFO_SCSV)
            ch->scsv = true;
    if (r.left == 0)
        return 0;
    if (dtls_vector_parse(&r, 65535, &v, &n) < 0 || r.left != 0)
        return -1;
    size_t elen;
    const uint8_t *e = dtls_ext_find(v, n, DTLS_EXT_SERVER_CERT_TYPE, &elen);
    // e is tested first because elen is not set when the extension is missing.
    ch->raw_public_key = e && is_rpk_ext(e, elen);
    ch->reneg_info = dtls_ext_find(v, n, DTLS_EXT_RENEGOTIATION_INFO, &ch->reneg_info_len);
    return 0;
}

// With renegotiation switched off, nothing is checked and peer_secure_reneg keeps its value.
int dtls_check_client_reneg(struct dtls_hsm *hsm, const struct dtls_client_hello *ch)
{
    struct dtls_sock *sock = hsm->sock;
    if (!sock->dtls->config.renegotiation)
        return 0;
    // RFC 5746 3.6 and 3.7: an empty extension (or the signalling suite)
    // in a first handshake; in a renegotiation the extension alone, with
    // the client's verify data of the handshake before.
    bool renegotiating = sock->flags & DTLS_SOCK_CONNECTED;
    // In a first handshake a missing extension passes, and one that is present must be empty. In a
    // renegotiation a missing extension fails, and so does the signalling suite beside a correct
    // extension.
    bool ok = ch->reneg_info ? reneg_info_matches(sock, ch->reneg_info, ch->reneg_info_len,
                                                  false) == 0 && !(renegotiating && ch->scsv)
                             : !renegotiating;
    if (!ok) {
        DTLS_LOG(LOG_DEBUG1, "%sBad DTLS renegotiation_info in ClientHello message",
                 dtls_loghdr(sock));
        return -1;
    }
    // A first handshake with neither signal is allowed but stored as false, and
    // dtls_make_server_hello then leaves the extension out.
    hsm->peer_secure_reneg = ch->reneg_info || ch->scsv;
    return 0;
}

// There is no size argument, so out must hold the largest form: 38 fixed bytes, 2 for the
// extension length, 5 for the key type and 29 for renegotiation, 74 in all. The suite,
// server_random and peer_secure_reneg must be set before.
size_t dtls_make_server_hello(struct dtls_hsm *hsm, uint8_t *out)
{
    uint8_t *p = out;
    *p++ = 254;
    *p++ = 253;
    memcpy(p, hsm->server_random, 32);
    p += 32;
    *p++ = 0;
    dtls_put16(p, hsm->suite->type);
    p += 2;
    *p++ = 0;
    struct dtls_sock *sock = hsm->sock;
    bool rsa = hsm->suite->kx == DTLS_KX_RSA;
    // The extension answers a client that signalled support. Sent unasked, it could end the
    // handshake, as dtls_parse_server_hello shows by refusing what it did not request.
    bool reneg = sock->dtls->config.renegotiation && hsm->peer_secure_reneg;
    size_t ext = (rsa ? sizeof(rpk_ext) : 0) + (reneg ? reneg_info_size(sock, true) : 0);
    if (ext) {
        dtls_put16(p, uint32_t(ext));
        p += 2;
    }
    if (rsa) {
        memcpy(p, rpk_ext, sizeof(rpk_ext));
        p += sizeof(rpk_ext);
    }
    if (reneg)
        p = put_reneg_info(p, sock, true);
    return size_t(p - out);
}
