// Cipher suites, version and suite choice, the key exchanges (PSK premaster,
// raw-public-key RSA with fingerprint pinning), the key block and the
// in-place AES-CCM record protection.
#include <cerrno>
#include <cstring>

#include "libcommon/aes.h"
#include "libcommon/system.h"
#include "libcrypto/rsa.h"
#include "libdtls/dtls_int.h"

namespace
{

// Reached through the suite's ops table when dtls_change_cipher activates a direction. It loads
// just the AES key; the salt and the tag length are passed again with each record.
void aes_ccm_init(struct dtls_cipher_state *state, const struct dtls_security_params *params,
                  const uint8_t *key)
{
    // The record functions use fixed nonce and header offsets, so a table row with other sizes
    // must stop here. The limit of 16 on the tag also fits the mic[16] buffer in
    // dtls_aes_ccm_decrypt.
    ASSERT(params->block_length == AES_BLOCK_SIZE);
    ASSERT(params->enc_key_length == AES_KEY_SIZE);
    ASSERT(params->mac_length <= 16);
    ASSERT(params->record_iv_length == DTLS_AES_CCM_IV_SIZE);
    aes_ops_table.ccm_set_key(&state->key, key);
}

void aes_ccm_cleanup(struct dtls_cipher_state *state)
{
    aes_ops_table.clear_key(&state->key);
}

const struct dtls_cipher_ops aes_ccm_ops = {
    aes_ccm_init,
    aes_ccm_cleanup,
    dtls_aes_ccm_encrypt,
    dtls_aes_ccm_decrypt,
};

// RFC 6655 nonce: the writer's 4-byte salt, then epoch and sequence number.
void ccm_nonce(uint8_t nonce[12], const uint8_t *fixed_iv, const uint8_t *explicit_nonce)
{
    // CCM must not see a nonce twice under one key. The salt is constant for a key, so the
    // sequence number in the explicit part has to make the records of an epoch differ.
    memcpy(nonce, fixed_iv, 4);
    memcpy(nonce + 4, explicit_nonce, 8);
}

// Additional data: epoch and sequence number, type, version, plaintext length.
void ccm_aad(uint8_t aad[13], const uint8_t *header, size_t plain_len)
{
    // The record header holds the type at 0, the version at 1, epoch and sequence number at 3 and
    // the length at 11, so these are the same fields in another order.
    memcpy(aad, header + 3, 8);
    aad[8] = header[0];
    aad[9] = header[1];
    aad[10] = header[2];
    dtls_put16(aad + 11, uint32_t(plain_len));
}

const char *fp_words(const uint8_t fp[32], char out[72])
{
    // Each pass writes two digits and a NUL that the next pass overwrites, so the result takes 64
    // characters and one NUL.
    for (int i = 0; i < 32; i++)
        snprintf(out + 2 * i, 3, "%02x", fp[i]);
    return out;
}

} // namespace

// Row order is preference: dtls_select_cipher takes the first usable row the peer offers, and
// dtls_make_client_hello lists the suites in this order. Both loops start at row 1, so a new suite
// must go after the null row.
const struct dtls_cipher_suite dtls_cipher_suites[DTLS_CIPHER_SUITES] = {
    {0x0000, "TLS_NULL_WITH_NULL_NULL", DTLS_KX_NONE, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, nullptr},
    {0xC09C, "TLS_RSA_WITH_AES_128_CCM", DTLS_KX_RSA, {0, 0, 3, 2, 16, 16, 4, 8, 0, 16, 0},
     &aes_ccm_ops},
    {0xC0A0, "TLS_RSA_WITH_AES_128_CCM_8", DTLS_KX_RSA, {0, 0, 3, 2, 16, 16, 4, 8, 0, 8, 0},
     &aes_ccm_ops},
    {0xC0A4, "TLS_PSK_WITH_AES_128_CCM", DTLS_KX_PSK, {0, 0, 3, 2, 16, 16, 4, 8, 0, 16, 0},
     &aes_ccm_ops},
    {0xC0A8, "TLS_PSK_WITH_AES_128_CCM_8", DTLS_KX_PSK, {0, 0, 3, 2, 16, 16, 4, 8, 0, 8, 0},
     &aes_ccm_ops},
};

// Turns header + plaintext into header + explicit nonce + ciphertext + tag within the same packet.
// The caller must leave 8 bytes free in front and the tag length free behind.
int dtls_aes_ccm_encrypt(struct dtls_cipher_state *state, const struct dtls_security_params *params,
                         const uint8_t *fixed_iv, struct packet *packet)
{
    size_t tag = params->mac_length;
    ASSERT(packet->_fragsize >= DTLS_RECORD_SIZE);
    ASSERT(packet_headroom(packet) >= DTLS_AES_CCM_IV_SIZE);
    ASSERT(packet_tailroom(packet) >= tag);
    size_t plain_len = packet->length - DTLS_RECORD_SIZE;
    uint8_t *h = packet_prepend(packet, DTLS_AES_CCM_IV_SIZE);
    if (!h)
        return -1;
    // The old and new header overlap, 13 bytes moved by 8, hence memmove. Offsets 13 to 20 then
    // receive epoch and sequence number as the explicit nonce.
    memmove(h, h + DTLS_AES_CCM_IV_SIZE, DTLS_RECORD_SIZE);
    memcpy(h + DTLS_RECORD_SIZE, h + 3, DTLS_AES_CCM_IV_SIZE);
    uint8_t nonce[12], aad[13];
    ccm_nonce(nonce, fixed_iv, h + 3);
    ccm_aad(aad, h, plain_len);
    uint8_t *mic = packet_append(packet, tag);
    if (!mic)
        return -1;
    // The wire length counts nonce and tag too: 100 plaintext bytes with an 8-byte tag give 100 +
    // 8 + 8 = 116, while the additional data keeps the 100.
    dtls_put16(h + 11, uint32_t(plain_len + DTLS_AES_CCM_IV_SIZE + tag));
    return aes_ops_table.ccm_encrypt(&state->key, nonce, 12, aad, 13, mic, tag,
                                     h + DTLS_RECORD_SIZE + DTLS_AES_CCM_IV_SIZE, plain_len);
}

// Reverses dtls_aes_ccm_encrypt in place. The caller must have made sure that a full record header
// is present, since the length field is read before any size check.
int dtls_aes_ccm_decrypt(struct dtls_cipher_state *state, const struct dtls_security_params *params,
                         const uint8_t *fixed_iv, struct packet *packet)
{
    size_t tag = params->mac_length;
    uint8_t *h = packet->data;
    size_t rec_len = dtls_get16(h + 11);
    if (rec_len < DTLS_AES_CCM_IV_SIZE + tag || packet->_fragsize != DTLS_RECORD_SIZE + rec_len)
        return -1;
    // The sequence number the replay window checks is the header's: a
    // record whose explicit nonce says otherwise is a forgery or a replay
    // with a rewritten header.
    if (memcmp(h + 3, h + DTLS_RECORD_SIZE, DTLS_AES_CCM_IV_SIZE) != 0)
        return -1;
    // This cannot wrap, because a record shorter than nonce and tag was refused above. An empty
    // plaintext is allowed and gives 0.
    size_t plain_len = rec_len - DTLS_AES_CCM_IV_SIZE - tag;
    uint8_t nonce[12], aad[13], mic[16];
    ccm_nonce(nonce, fixed_iv, h + DTLS_RECORD_SIZE);
    ccm_aad(aad, h, plain_len);
    uint8_t *body = h + DTLS_RECORD_SIZE + DTLS_AES_CCM_IV_SIZE;
    memcpy(mic, body + plain_len, tag);
    if (aes_ops_table.ccm_decrypt(&state->key, nonce, 12, aad, 13, mic, tag, body, plain_len) < 0)
        return -1;
    // The length is rewritten while the header is still at its old place; then the header slides
    // over the nonce and the 8 bytes in front are dropped. A wire length of 116 with an 8-byte tag
    // becomes 100 again.
    packet_trim(packet, tag);
    dtls_put16(h + 11, uint32_t(plain_len));
    memmove(h + DTLS_AES_CCM_IV_SIZE, h, DTLS_RECORD_SIZE);
    packet_pull(packet, DTLS_AES_CCM_IV_SIZE);
    return 0;
}

int dtls_select_version(struct dtls_hsm *hsm, const uint8_t version[2])
{
    struct dtls_sock *sock = hsm->sock;
    // DTLS versions count downwards: the lower version is the larger number.
    unsigned peer = dtls_get16(version);
    // A peer at 0xfeff (1.0) gives 0xfeff and is refused; one at 0xfefc gives 0xfefd, so both
    // continue with 1.2.
    unsigned used = peer > 0xfefd ? peer : 0xfefd;
    if (used != 0xfefd) {
        // The version bytes are ones' complements, so 0xfeff prints as 1.0.
        DTLS_LOG(LOG_DEBUG1, "%sUnsupported DTLS version %u.%u", dtls_loghdr(sock),
                 version[0] ^ 255u, version[1] ^ 255u);
        return -1;
    }
    DTLS_LOG(LOG_DEBUG2, "%sSelecting DTLS protocol version %u.%u", dtls_loghdr(sock), 1u, 2u);
    memcpy(hsm->peer_version, version, 2);
    hsm->version[0] = 254;
    hsm->version[1] = 253;
    memcpy(sock->context.version, hsm->version, 2);
    memcpy(hsm->pending.version, hsm->version, 2);
    return 0;
}

// offered is a list of 2-byte suite numbers, and kx a mask with bit 1 << s->kx set for each usable
// key exchange. The outer loop runs over the own table, so an offer of 0xC0A8 before 0xC0A4 still
// selects 0xC0A4.
int dtls_select_cipher(struct dtls_hsm *hsm, const uint8_t *offered, size_t len, unsigned kx)
{
    struct dtls_sock *sock = hsm->sock;
    ASSERT(!(sock->flags & (DTLS_SOCK_RECV_SPEC | DTLS_SOCK_SEND_SPEC)));
    ASSERT(hsm->pending.ops == nullptr);
    for (size_t row = 1; row < DTLS_CIPHER_SUITES; row++) {
        const struct dtls_cipher_suite *s = &dtls_cipher_suites[row];
        if (!(kx & (1u << s->kx)))
            continue;
        for (size_t i = 0; i + 1 < len; i += 2) {
            if (dtls_get16(offered + i) != s->type)
                continue;
            hsm->suite = s;
            // The parameters are copied because entity is filled in per connection and the table
            // is const. pending.params points into hsm and is valid just as long as hsm is.
            hsm->params = s->params;
            hsm->params.entity = uint8_t(sock->context.entity);
            hsm->pending.params = &hsm->params;
            hsm->pending.ops = s->ops;
            DTLS_LOG(LOG_DEBUG2, "%sInitializing epoch %u using cipher suite %#04x %s",
                     dtls_loghdr(sock), hsm->pending.epoch, s->type, s->name);
            return 0;
        }
    }
    DTLS_LOG(LOG_DEBUG1, "%sNo supported cipher suites found", dtls_loghdr(sock));
    return -1;
}

// Activates the pending keys for one direction. dtls_select_cipher and dtls_derive_keys must have
// run before, because ops, params, key_block and the offsets come from them.
void dtls_change_cipher(struct dtls_sock *sock, enum dtls_direction dir)
{
    struct dtls_hsm *hsm = sock->handshake;
    struct dtls_context *ctx = &hsm->pending;
    sock->flags |= dir == DTLS_READ ? DTLS_SOCK_RECV_SPEC : DTLS_SOCK_SEND_SPEC;
    DTLS_LOG(LOG_DEBUG2, "%sChanging %s cipher to epoch %u", dtls_loghdr(sock),
             dir == DTLS_READ ? "read" : "write", ctx->epoch);
    // Index 0 is the client's write key, index 1 the server's. A server that reads has own = 1 and
    // takes 1 - 1 = 0, the key the client writes with.
    unsigned own = ctx->entity == DTLS_CLIENT ? 0 : 1;
    unsigned index = dir == DTLS_WRITE ? own : 1 - own;
    ctx->ops->init(&ctx->cipher[index], ctx->params, ctx->key_block + ctx->key_off[index]);
    if (dir == DTLS_WRITE)
        dtls_hs_update_max(hsm, ctx);
}

// The suite and both randoms must be set first. The master secret stays in hsm for the Finished
// data; wiping the premaster is left to the caller.
void dtls_derive_keys(struct dtls_hsm *hsm, const uint8_t *premaster, size_t len)
{
    // master_secret = PRF(premaster, "master secret", client_random + server_random)[0..47]
    dtls_prf(hsm->master_secret, 48, "master secret", premaster, len, hsm->client_random, 32,
             hsm->server_random, 32);
    struct dtls_context *ctx = &hsm->pending;
    // key_block = PRF(master_secret, "key expansion", server_random + client_random)
    dtls_prf(ctx->key_block, DTLS_KEY_BLOCK_SIZE, "key expansion", hsm->master_secret, 48,
             hsm->server_random, 32, hsm->client_random, 32);
    // The block is cut into pairs, client first: MAC keys, cipher keys, salts. CCM has no MAC key,
    // so with 16-byte keys and 4-byte salts the keys start at 0 and 16 and the salts at 32 and 36.
    const struct dtls_security_params *p = ctx->params;
    unsigned mk = p->mac_key_length, ek = p->enc_key_length, iv = p->fixed_iv_length;
    ctx->mac_off[0] = 0;
    ctx->mac_off[1] = uint8_t(mk);
    ctx->key_off[0] = uint8_t(2 * mk);
    ctx->key_off[1] = uint8_t(2 * mk + ek);
    ctx->iv_off[0] = uint8_t(2 * mk + 2 * ek);
    ctx->iv_off[1] = uint8_t(2 * mk + 2 * ek + iv);
}

// out must hold 4 + 2 * key_len bytes. A 16-byte key gives 00 10, 16 zeros, 00 10 and the key, 36
// bytes in all.
size_t dtls_psk_premaster(const uint8_t *key, size_t key_len, uint8_t *out)
{
    // RFC 4279: uint16 N, N zero bytes, uint16 N, the key.
    dtls_put16(out, uint32_t(key_len));
    memset(out + 2, 0, key_len);
    dtls_put16(out + 2 + key_len, uint32_t(key_len));
    memcpy(out + 4 + key_len, key, key_len);
    return 4 + 2 * key_len;
}

// Returns 0 with the message body in *cke, or an alert code with *cke null. The pending keys are
// derived on the way, so the caller need not do it.
int dtls_client_key_exchange(struct dtls_hsm *hsm, struct packet **cke)
{
    struct dtls_sock *sock = hsm->sock;
    struct dtls *dtls = sock->dtls;
    *cke = nullptr;
    if (hsm->suite->kx == DTLS_KX_PSK) {
        const struct dtls_psk *psk = dtls_sock_psk(sock);
        uint8_t premaster[4 + 2 * DTLS_PSK_KEY_MAX];
        size_t n = dtls_psk_premaster(psk->key, psk->key_length, premaster);
        dtls_derive_keys(hsm, premaster, n);
        secure_zero(premaster, sizeof(premaster));
        size_t id_len = strlen(psk->identity);
        struct packet *m = dtls_make_hs_message(sock, dtls->pool, 2 + id_len);
        if (!m)
            return DTLS_ALERT_INTERNAL_ERROR;
        dtls_put16(m->data, uint32_t(id_len));
        memcpy(m->data + 2, psk->identity, id_len);
        *cke = m;
        return 0;
    }

    // RSA: premaster = client version, 46 random bytes.
    uint8_t premaster[48];
    // These two bytes must equal the version in dtls_make_client_hello: dtls_server_key_exchange
    // puts the received client version in their place, and a difference would give the two sides
    // different keys.
    premaster[0] = 254;
    premaster[1] = 253;
    if (random_bytes(premaster + 2, 46) < 0)
        return DTLS_ALERT_INTERNAL_ERROR;
    dtls_derive_keys(hsm, premaster, 48);

    // In RSA mode the Certificate must be the first message waiting in the received flight. It is
    // looked at before it is popped, so an unexpected message stays queued.
    struct packet *cert = packet_queue_head(&hsm->recv_flight);
    if (!cert || dtls_tag(cert)->hs_type != DTLS_HT_CERTIFICATE) {
        secure_zero(premaster, sizeof(premaster));
        return DTLS_ALERT_UNEXPECTED_MESSAGE;
    }
    packet_queue_pop(&hsm->recv_flight);
    int alert = 0;
    uint8_t fp[RSA_FINGERPRINT_SIZE];
    char words[72];
    struct dtls_fingerprint *pin = dtls_sock_fp(sock);
    // The body is a 3-byte length and the key. The size test comes first because the subtraction
    // would wrap on a shorter body.
    if (cert->length < 3 || dtls_get24(cert->data) > cert->length - 3u) {
        DTLS_LOG(LOG_DEBUG1, "%sMalformed Subject Public Key in DTLS Certificate message",
                 dtls_loghdr(sock));
        alert = DTLS_ALERT_UNSUPPORTED_CERTIFICATE;
    } else if (dtls_get24(cert->data) != cert->length - 3u ||
               !(hsm->peer_key = rsa_parse_spki(cert->data + 3, cert->length - 3u))) {
        // rsa_parse_spki also refuses keys outside 1024..8192 bits and any
        // exponent but an odd 3 <= e <= 2^32 + 1 below n.
        alert = DTLS_ALERT_UNSUPPORTED_CERTIFICATE;
    } else if (rsa_fingerprint(hsm->peer_key, fp) < 0) {
        alert = DTLS_ALERT_INTERNAL_ERROR;
    } else if (pin->bits != 0 && rsa_fingerprint_match(pin->digest, fp, pin->bits) < 0) {
        DTLS_LOG(LOG_DEBUG1, "%sBad RSA key fingerprint %s", dtls_loghdr(sock),
                 fp_words(fp, words));
        alert = DTLS_ALERT_BAD_CERTIFICATE;
    } else {
        if (pin->bits == 0)
            DTLS_LOG(LOG_WARNING, "%sAccepting unpinned RSA server key %s", dtls_loghdr(sock),
                     fp_words(fp, words));
        else
            DTLS_LOG(LOG_DEBUG2, "%sRSA key fingerprint is %s", dtls_loghdr(sock),
                     fp_words(fp, words));
        // The full digest is stored in either case. bits is not touched, so with bits at 0 this
        // does not turn the digest into a pin.
        memcpy(pin->digest, fp, sizeof(fp));
    }
    packet_release(cert);
    if (alert) {
        secure_zero(premaster, sizeof(premaster));
        return alert;
    }
    // A PKCS#1 ciphertext is as long as the modulus, 256 bytes for a 2048-bit key, so any other
    // result counts as a failure below.
    size_t k = rsa_size(hsm->peer_key);
    struct packet *m = dtls_make_hs_message(sock, dtls->pool, k);
    if (!m) {
        secure_zero(premaster, sizeof(premaster));
        return DTLS_ALERT_INTERNAL_ERROR;
    }
    int n = rsa_encrypt(hsm->peer_key, RSA_PAD_PKCS1 | RSA_OP_PUBLIC, nullptr, 0, premaster, 48,
                        m->data);
    secure_zero(premaster, sizeof(premaster));
    if (n < 0 || size_t(n) != k) {
        DTLS_LOG(LOG_DEBUG1, "%sRSA PKCS#1 v1.5 encryption failed", dtls_loghdr(sock));
        packet_release(m);
        return DTLS_ALERT_INTERNAL_ERROR;
    }
    *cke = m;
    return 0;
}

int dtls_server_certificate(struct dtls_hsm *hsm, struct packet **cert)
{
    struct dtls_sock *sock = hsm->sock;
    struct dtls *dtls = sock->dtls;
    // This first call measures and the second one writes; a size of 0 means failure.
    size_t n = rsa_encode_spki(nullptr, 0, dtls->rsa);
    struct packet *m = n ? dtls_make_hs_message(sock, dtls->pool, 3 + n) : nullptr;
    if (!m)
        return DTLS_ALERT_INTERNAL_ERROR;
    dtls_put24(m->data, uint32_t(n));
    rsa_encode_spki(m->data + 3, n, dtls->rsa);
    *cert = m;
    return 0;
}

// Bad ciphertext, an unknown identity and a malformed PSK body all return 0 with keys the client
// cannot match. An alert comes back just for failures on this side, such as missing random bytes.
int dtls_server_key_exchange(struct dtls_hsm *hsm, const uint8_t *body, size_t len)
{
    struct dtls_sock *sock = hsm->sock;
    struct dtls *dtls = sock->dtls;
    if (hsm->suite->kx == DTLS_KX_RSA) {
        // A failed decryption takes random bytes without a branch, so it
        // shows only as a Finished mismatch (Bleichenbacher).
        uint8_t *buf = dtls->rsa_buf;
        if (rsa_decrypt_or_random(dtls->rsa, RSA_PAD_PKCS1 | RSA_OP_PRIVATE, nullptr, 0, body, len,
                                  buf, 48) < 0)
            return DTLS_ALERT_INTERNAL_ERROR;
        // The version is overwritten, not compared, so a wrong one inside the ciphertext gives no
        // separate answer.
        memcpy(buf, hsm->client_version, 2);
        dtls_derive_keys(hsm, buf, 48);
        secure_zero(buf, 48);
        return 0;
    }

    uint8_t premaster[4 + 2 * DTLS_PSK_KEY_MAX];
    size_t n = 0;
    char identity[DTLS_PSK_IDENTITY_MAX + 1];
    uint8_t key[DTLS_PSK_KEY_MAX];
    // The 2-byte length must cover the rest exactly: a body of 7 bytes needs a length of 5. A NUL
    // inside is refused because the identity is passed on as a C string and would end there.
    if (len >= 2 && dtls_get16(body) + 2u == len && len - 2 <= DTLS_PSK_IDENTITY_MAX &&
        !memchr(body + 2, 0, len - 2)) {
        memcpy(identity, body + 2, len - 2);
        identity[len - 2] = 0;
        int k = dtls->ops.get_psk(dtls->user, identity, key, sizeof(key));
        if (k > 0 && k <= DTLS_PSK_KEY_MAX)
            n = dtls_psk_premaster(key, size_t(k), premaster);
        else
            DTLS_LOG(LOG_DEBUG1, "%sNo PSK available for identity \"%s\"", dtls_loghdr(sock),
                     identity);
        secure_zero(key, sizeof(key));
    }
    if (n == 0) {
        // Unknown identity or malformed body: fail at the Finished check.
        n = 130;
        if (random_bytes(premaster, n) < 0)
            return DTLS_ALERT_INTERNAL_ERROR;
    }
    dtls_derive_keys(hsm, premaster, n);
    secure_zero(premaster, sizeof(premaster));
    return 0;
}
