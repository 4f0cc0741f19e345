// Record layer: framing, protection through the suite's operations, the
// 64-record replay window, aggregation of flights into datagrams, splitting
// datagrams into records and dispatching them by content type.
#include <cstring>

#include "libcommon/aes.h"
#include "libdtls/dtls_int.h"

// Zeroing leaves ops null, version 0.0 and write_seq, highest and window at zero, so records go
// out unprotected until a suite is installed. The old contents are overwritten without any cleanup
// call; a context that holds cipher state needs dtls_context_clear first.
void dtls_context_init(struct dtls_context *ctx, uint32_t entity, uint16_t epoch,
                       uint16_t payload_limit)
{
    memset(ctx, 0, sizeof(*ctx));
    // params points at the null suite rather than staying null because dtls_rec_send asserts on it
    // and both directions read the IV and MAC lengths through it.
    ctx->params = &dtls_cipher_suites[DTLS_NULL_WITH_NULL_NULL].params;
    ctx->entity = entity;
    ctx->epoch = epoch;
    ctx->payload_limit = payload_limit;
}

// Releases both directions through the suite, then wipes the cipher states and the key block. The
// cleanup calls come first because they still need the states that secure_zero erases.
void dtls_context_clear(struct dtls_context *ctx)
{
    if (ctx->ops) {
        ctx->ops->cleanup(&ctx->cipher[0]);
        ctx->ops->cleanup(&ctx->cipher[1]);
    }
    secure_zero(ctx->cipher, sizeof(ctx->cipher));
    secure_zero(ctx->key_block, sizeof(ctx->key_block));
}

// Picks the keys for incoming records: the handshake's pending context once the receive side has
// switched, otherwise the socket's own. The result points into the socket or its handshake, so
// fetch it again after anything that may change either.
struct dtls_context *dtls_read_context(struct dtls_sock *sock)
{
    if ((sock->flags & DTLS_SOCK_RECV_SPEC) && sock->handshake)
        return &sock->handshake->pending;
    return &sock->context;
}

// Has its own flag because each direction switches at its own time: during a handshake one side
// may already use pending while the other still uses the old context.
struct dtls_context *dtls_write_context(struct dtls_sock *sock)
{
    if ((sock->flags & DTLS_SOCK_SEND_SPEC) && sock->handshake)
        return &sock->handshake->pending;
    return &sock->context;
}

int dtls_rec_encap(struct dtls_context *ctx, struct dtls_sock *sock, struct packet *packet,
                   uint8_t type)
{
    // Taken before the prepend, which adds the header to packet->length; the length field counts
    // only what follows the header.
    size_t body = packet->length;
    uint8_t *h = packet_prepend(packet, DTLS_RECORD_SIZE);
    if (!h) {
        DTLS_LOG(LOG_DEBUG1, "%sInsufficient headroom %zu bytes", dtls_loghdr(sock),
                 packet_headroom(packet));
        return -1;
    }
    h[0] = type;
    if (ctx->version[0] || ctx->version[1]) {
        h[1] = ctx->version[0];
        h[2] = ctx->version[1];
    } else {
        // With no version negotiated yet the header carries 254.253, the wire form of DTLS 1.2.
        h[1] = 254;
        h[2] = 253;
    }
    dtls_put16(h + 3, ctx->epoch);
    // Placeholder: dtls_rec_send writes the real number once its remaining checks have passed, so
    // a refused packet uses none up.
    dtls_put48(h + 5, 0);
    dtls_put16(h + 11, uint32_t(body));
    return 0;
}

// Turns a single-fragment packet into a finished record in place. The refusals after
// dtls_rec_encap, for sequence number or room, pull the header off again, so the caller gets its
// packet back as it was.
int dtls_rec_send(struct dtls_context *ctx, struct dtls_sock *sock, struct packet *packet,
                  uint8_t type)
{
    ASSERT(ctx->params != nullptr);
    if (packet_is_chain(packet))
        return -1;
    if (dtls_rec_encap(ctx, sock, packet, type) < 0)
        return -1;
    // The header field has 48 bits, so 2^48 - 1 is the last number that fits. Going on would
    // repeat numbers under the same keys.
    if (ctx->write_seq >= (uint64_t(1) << 48)) {
        DTLS_LOG(LOG_DEBUG1, "%sDropping record due to sequence number depletion",
                 dtls_loghdr(sock));
        packet_pull(packet, DTLS_RECORD_SIZE);
        return -1;
    }
    const struct dtls_security_params *p = ctx->params;
    // Measured after the header went on. The encrypt operation thus finds at least
    // record_iv_length free bytes in front and, by the next check, mac_length behind.
    if (packet_headroom(packet) < p->record_iv_length) {
        DTLS_LOG(LOG_DEBUG1, "%sInsufficient headroom %zu bytes", dtls_loghdr(sock),
                 packet_headroom(packet));
        packet_pull(packet, DTLS_RECORD_SIZE);
        return -1;
    }
    if (packet_tailroom(packet) < p->mac_length) {
        DTLS_LOG(LOG_DEBUG1, "%sInsufficient tailroom %zu bytes", dtls_loghdr(sock),
                 packet_tailroom(packet));
        packet_pull(packet, DTLS_RECORD_SIZE);
        return -1;
    }
    // Written before encryption so that the suite sees the final header. The increment happens
    // here, so a number is spent even if encrypt then fails.
    dtls_put48(packet->data + 5, ctx->write_seq++);
    if (ctx->ops) {
        // Index 0 holds the client's sending keys and index 1 the server's, for cipher and iv_off
        // alike. dtls_rec_recv picks the opposite index, so both ends agree on the keys of a
        // direction.
        unsigned dir = ctx->entity == DTLS_SERVER ? 1 : 0;
        if (ctx->ops->encrypt(&ctx->cipher[dir], p, ctx->key_block + ctx->iv_off[dir], packet) < 0)
            return -1;
    }
    dtls_tag(packet)->type = type;
    return 0;
}

// Judges the plain header alone and changes neither packet nor context, so it can run before any
// decryption.
int dtls_rec_check(struct dtls_context *ctx, struct dtls_sock *sock, const struct packet *packet)
{
    const uint8_t *h = packet->data;
    // The first test guards the read of the length field and keeps the unsigned subtraction from
    // wrapping. With 20 bytes in the first fragment a record may claim at most 7.
    if (packet->_fragsize < DTLS_RECORD_SIZE ||
        dtls_get16(h + 11) > packet->_fragsize - DTLS_RECORD_SIZE) {
        DTLS_LOG(LOG_DEBUG1, "%sDropping short DTLS record %u bytes", dtls_loghdr(sock),
                 unsigned(packet->length));
        return -1;
    }
    unsigned epoch = dtls_get16(h + 3);
    // A record of another epoch is dropped, not stored: one that overtakes the ChangeCipherSpec is
    // lost here.
    if (epoch != ctx->epoch) {
        DTLS_LOG(LOG_DEBUG1, "%sDiscarding DTLS record %u bytes with epoch %u != %u",
                 dtls_loghdr(sock), unsigned(packet->length), epoch, unsigned(ctx->epoch));
        return -1;
    }
    unsigned version = dtls_get16(h + 1);
    bool known = ctx->version[0] || ctx->version[1];
    // DTLS versions count downwards on the wire: 1.0 is 0xfeff and 1.2 is 0xfefd. Before
    // negotiation anything up to 0xfeff passes; afterwards only the exact version does.
    if (version > 0xfeff || (known && version != dtls_get16(ctx->version))) {
        // XOR with 255 undoes the inverted encoding for the log: 254.253 prints as 1.2.
        DTLS_LOG(LOG_DEBUG1, "%sDiscarding DTLS record %u bytes with bad version %u.%u",
                 dtls_loghdr(sock), unsigned(packet->length), h[1] ^ 255u, h[2] ^ 255u);
        return -1;
    }
    return 0;
}

// Bit d of window stands for number highest - d. With highest at 100, number 97 tests bit 3, 37 is
// the oldest still accepted and 36 is out. Accepting a number also marks it, so call this only
// after the record has been decrypted.
int dtls_rec_replay(struct dtls_context *ctx, struct dtls_sock *sock, uint64_t seq, size_t len)
{
    if (seq <= ctx->highest) {
        uint64_t d = ctx->highest - seq;
        if (d >= 64) {
            DTLS_LOG(LOG_DEBUG1, "%sDropping out-of-window DTLS record #%llu %u bytes",
                     dtls_loghdr(sock), (unsigned long long)seq, unsigned(len));
            return -1;
        }
        if (ctx->window & (uint64_t(1) << d)) {
            DTLS_LOG(LOG_DEBUG1, "%sDropping replayed DTLS record #%llu %u bytes",
                     dtls_loghdr(sock), (unsigned long long)seq, unsigned(len));
            return -1;
        }
        ctx->window |= uint64_t(1) << d;
    } else {
        uint64_t d = seq - ctx->highest;
        // The shift moves old marks along: from 100 to 103, the mark of 100 goes from bit 0 to bit
        // 3. A jump of 64 or more pushes them all out, and shifting by that much would be
        // undefined.
        ctx->window = d < 64 ? (ctx->window << d) | 1 : 1;
        ctx->highest = seq;
    }
    // A side that has not sent in this epoch continues the peer's numbering.
    if (ctx->write_seq == 0)
        ctx->write_seq = seq;
    return 0;
}

// Returns -1 for a bad header, -2 for a record too short for its suite or failing decryption and
// -3 for a replay. On success the header is gone and the content type sits in the packet's tag.
int dtls_rec_recv(struct dtls_context *ctx, struct dtls_sock *sock, struct packet *packet)
{
    if (dtls_rec_check(ctx, sock, packet) < 0)
        return -1;
    const struct dtls_security_params *p = ctx->params;
    size_t len = packet->length;
    if (len < DTLS_RECORD_SIZE + size_t(p->record_iv_length) + p->mac_length) {
        DTLS_LOG(LOG_DEBUG1, "%sDropping short encrypted DTLS record %u bytes", dtls_loghdr(sock),
                 unsigned(len));
        return -2;
    }
    uint64_t seq = dtls_get48(packet->data + 5);
    if (ctx->ops) {
        unsigned dir = ctx->entity == DTLS_SERVER ? 0 : 1;
        if (ctx->ops->decrypt(&ctx->cipher[dir], p, ctx->key_block + ctx->iv_off[dir], packet) <
            0) {
            DTLS_LOG(LOG_DEBUG1, "%sDTLS decryption failure", dtls_loghdr(sock));
            return -2;
        }
    }
    if (!ctx->ops) {
        // Unprotected, a record's number is anyone's to write: one spoofed
        // far-ahead number would shut the window on the real peer.  The
        // handshake's message numbers catch duplicates here instead.
        if (ctx->write_seq == 0)
            ctx->write_seq = seq;
    } else if (dtls_rec_replay(ctx, sock, seq, len) < 0) {
        return -3;
    }
    // Saved before the pull removes the header, since dtls_sock_recv dispatches on the tag.
    dtls_tag(packet)->type = packet->data[0];
    packet_pull(packet, DTLS_RECORD_SIZE);
    return 0;
}

// Takes packets from the head, in order, while they fit. With limit 1400 and lengths 600, 500 and
// 400 it joins the first two and leaves the third queued. Returns null if the queue is empty, the
// first packet alone exceeds the limit or no buffer can be had.
struct packet *dtls_gen_enagg(struct dtls_sock *sock, struct packet_queue *queue, size_t limit,
                              const char *name)
{
    struct packet_queue taken;
    packet_queue_init(&taken);
    size_t total = 0, count = 0;
    for (struct packet *p; (p = packet_queue_head(queue)) && total + p->length <= limit;) {
        packet_queue_append(&taken, packet_queue_pop(queue));
        total += p->length;
        count++;
    }
    if (count == 0)
        return nullptr;
    // A lone packet is handed on as it is, without a copy.
    if (count == 1)
        return packet_queue_pop(&taken);
    struct packet *first = packet_queue_head(&taken);
    struct packet *agg = packet_alloc(first->pool, total);
    if (!agg) {
        DTLS_LOG(LOG_ERROR, "%sOut of buffer space", dtls_loghdr(sock));
        packet_queue_purge(&taken);
        return nullptr;
    }
    DTLS_LOG(LOG_DEBUG3, "%sSending DTLS %s aggregate %u bytes with %zu messages",
             dtls_loghdr(sock), name, unsigned(total), count);
    size_t off = 0;
    while (struct packet *p = packet_queue_pop(&taken)) {
        memcpy(agg->data + off, p->data, p->length);
        off += p->length;
        packet_release(p);
    }
    return agg;
}

size_t dtls_record_length(const uint8_t *header)
{
    return dtls_get16(header + 11);
}

// Reads the fragment length, not the whole message's length, because a datagram may hold just a
// part of a message.
size_t dtls_fragment_length(const uint8_t *header)
{
    return dtls_get24(header + 9);
}

// Cuts a buffer into units of header plus length(header) bytes. A datagram of 60 bytes with bodies
// of 20 and 14 gives a copy of 33 bytes, then the packet itself with the last 27. A truncated unit
// ends the loop, but those already listed stay. The caller keeps its own reference to packet.
void dtls_gen_deagg(struct dtls_sock *sock, struct packet *packet, struct packet_queue *list,
                    dtls_len_fn length, size_t header_size, const char *name)
{
    while (packet->length > 0) {
        size_t left = packet->length;
        // The header size is tested first so that the length callback does not read beyond the
        // data.
        if (left < header_size || left < header_size + length(packet->data)) {
            DTLS_LOG(LOG_DEBUG1, "%sDropping short DTLS %s %u bytes", dtls_loghdr(sock), name,
                     unsigned(left));
            return;
        }
        size_t n = header_size + length(packet->data);
        if (n == left) {
            // The list needs a reference of its own, because both the list's user and the caller
            // release the packet.
            packet_hold(packet);
            packet_queue_append(list, packet);
            return;
        }
        struct packet *e = packet_alloc(packet->pool, n);
        if (!e) {
            DTLS_LOG(LOG_DEBUG1, "%sOut of buffer space", dtls_loghdr(sock));
            return;
        }
        memcpy(e->data, packet->data, n);
        memcpy(e->control, packet->control, sizeof(e->control));
        packet_queue_append(list, e);
        packet_pull(packet, n);
    }
}

void dtls_sock_recv(struct dtls_sock *sock, struct packet *packet)
{
    struct packet_queue records;
    packet_queue_init(&records);
    dtls_gen_deagg(sock, packet, &records, dtls_record_length, DTLS_RECORD_SIZE, "record");
    while (struct packet *rec = packet_queue_pop(&records)) {
        // An earlier record of the same datagram may have closed the socket; the rest are then
        // only released.
        if (sock->flags & DTLS_SOCK_CLOSED) {
            packet_release(rec);
            continue;
        }
        // Chosen per record: a ChangeCipherSpec switches the records behind it.
        struct dtls_context *ctx = dtls_read_context(sock);
        if (dtls_rec_recv(ctx, sock, rec) < 0) {
            // Every refusal is silent, a handshake record that fails
            // protection included: one spoofed datagram must not end a
            // handshake (RFC 6347 4.1.2.7).
            packet_release(rec);
            continue;
        }
        switch (dtls_tag(rec)->type) {
        case DTLS_CT_HANDSHAKE:
            // A ClientHello under the new keys while the server lingers: the
            // client has the last flight and starts a new handshake.
            if (sock->handshake && sock->handshake->state == DTLS_STATE_CONNECTED &&
                sock->context.entity == DTLS_SERVER && rec->length >= DTLS_HS_HEADER_SIZE &&
                rec->data[0] == DTLS_HT_CLIENT_HELLO)
                dtls_hsm_end_linger(sock->handshake);
            dtls_hsm_recv(sock, rec);
            break;
        case DTLS_CT_CHANGE_CIPHER_SPEC: {
            // The reference lasts across the step, which may end the handshake. Without a
            // handshake the message is ignored.
            struct dtls_hsm *hsm = dtls_hsm_hold(sock);
            if (hsm) {
                hsm->events |= DTLS_EV_CHANGE_CIPHER_SPEC;
                dtls_hsm_step(hsm);
                dtls_hsm_put(hsm);
            }
            break;
        }
        case DTLS_CT_ALERT:
            dtls_alert_recv(sock, rec);
            break;
        case DTLS_CT_APPLICATION_DATA:
            if (sock->flags & DTLS_SOCK_CONNECTED)
                sock->dtls->ops.on_data(sock->dtls->user, sock, rec);
            else
                DTLS_LOG(LOG_DEBUG1, "%sDropping DTLS data record %u bytes from unconnected peer",
                         dtls_loghdr(sock), unsigned(rec->length));
            break;
        default:
            DTLS_LOG(LOG_DEBUG1, "%sBad content type %u size %u bytes", dtls_loghdr(sock),
                     unsigned(dtls_tag(rec)->type), unsigned(rec->length));
            break;
        }
        // Handlers only borrow the record; one that wants it longer must take its own reference.
        packet_release(rec);
    }
}
