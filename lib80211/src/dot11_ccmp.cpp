// CCMP: AES-CCM with a 13-byte nonce and an 8-byte MIC per MPDU.
#include <cstring>

#include "dot11_cipher_impl.h"
#include "lib80211/dot11_util.h"
#include "libcommon/bytes.h"

using namespace dot11_cipher_impl;

namespace
{

constexpr size_t nonce_len = 13;

// The number is split around the reserved byte and the key byte. For pn 0x010203040506 and key
// index 1 the bytes are 06 05 00 60 04 03 02 01.
void write_ccmp_hdr(uint8_t *p, uint64_t pn, unsigned key_index)
{
    p[0] = uint8_t(pn);
    p[1] = uint8_t(pn >> 8);
    p[2] = 0;
    // Key index in the top two bits, with 0x20 as the ExtIV flag that ccmp_decrypt insists on.
    p[3] = uint8_t((key_index & 3) << 6 | 0x20);
    p[4] = uint8_t(pn >> 16);
    p[5] = uint8_t(pn >> 24);
    p[6] = uint8_t(pn >> 32);
    p[7] = uint8_t(pn >> 40);
}

uint64_t read_ccmp_pn(const uint8_t *p)
{
    // Inverse of write_ccmp_hdr: bytes 2 and 3 hold no part of the number and are skipped.
    return uint64_t(p[0]) | uint64_t(p[1]) << 8 | uint64_t(p[4]) << 16 | uint64_t(p[5]) << 24 |
           uint64_t(p[6]) << 32 | uint64_t(p[7]) << 40;
}

// Runs CCM over the body: one-shot for a single fragment, the streaming
// slots over a chain.  `mic` is written (encrypt) or checked (decrypt).
int ccm_body(const struct aes_key *aes, struct packet *frame, size_t offset, const uint8_t *nonce,
             const uint8_t *aad, size_t aad_len, uint8_t *mic, bool encrypt)
{
    const struct aes_ops &ops = aes_ops_table;
    // Body length without the header. Callers make sure `offset` is within the frame and that the
    // MIC is not counted in frame->length at this point.
    size_t len = frame->length - offset;
    if (!packet_is_chain(frame)) {
        uint8_t *body = frame->data + offset;
        return encrypt ? ops.ccm_encrypt(aes, nonce, nonce_len, aad, aad_len, mic,
                                         DOT11_CCMP_MIC_LEN, body, len)
                       : ops.ccm_decrypt(aes, nonce, nonce_len, aad, aad_len, mic,
                                         DOT11_CCMP_MIC_LEN, body, len);
    }
    struct aes_ccm_ctx ctx;
    // CCM puts the message length into its first block, so the total over all fragments has to be
    // known before the first update.
    int rc = (encrypt ? ops.ccm_encrypt_start : ops.ccm_decrypt_start)(
        aes, &ctx, nonce, nonce_len, aad, aad_len, DOT11_CCMP_MIC_LEN, len);
    if (rc < 0)
        return rc;
    for_each_span(frame, offset, [&](uint8_t *p, size_t n) {
        if (encrypt)
            ops.ccm_encrypt_update(aes, &ctx, p, n);
        else
            ops.ccm_decrypt_update(aes, &ctx, p, n);
    });
    if (encrypt) {
        ops.ccm_encrypt_finish(aes, &ctx, mic, DOT11_CCMP_MIC_LEN);
        return 0;
    }
    // The check comes after the spans were processed in place, so on a negative result the body
    // must not be used.
    return ops.ccm_decrypt_finish(aes, &ctx, mic, DOT11_CCMP_MIC_LEN);
}

} // namespace

void dot11_ccmp_init(struct dot11_cipher *c, bool spp)
{
    strcpy(c->name, "CCMP");
    c->hdr_len = DOT11_CCMP_HDR_LEN;
    c->tail_len = DOT11_CCMP_MIC_LEN;
    c->mic_len = 0;
    // The QoS Control bits that enter the AAD: the TID, and with `spp` also bit 7, the A-MSDU
    // Present bit. Both ends must use the same mask or the MIC fails.
    c->state.ccmp.qos_mask = spp ? 0x008f : 0x000f;
    aes_ops_table.ccm_set_key(&c->state.ccmp.aes, c->key);
}

// Shared by both directions, so sender and receiver derive the same bytes. Returns the AAD length:
// 22 for a plain data or management frame, 6 more with Address 4 and 2 more with QoS Control, at
// most 30 of the 32 bytes.
size_t dot11_ccmp_aad_nonce(const uint8_t *hdr, size_t hdr_len, uint64_t pn, uint16_t qos_mask,
                            uint8_t aad[32], uint8_t nonce[13])
{
    uint16_t fc = load_le16(hdr);
    bool data = (fc & IEEE80211_FCTL_TYPE) == IEEE80211_FTYPE_DATA;
    bool qos = data && (fc & IEEE80211_STYPE_QOS_DATA);
    bool wds = data && (fc & (IEEE80211_FCTL_TODS | IEEE80211_FCTL_FROMDS)) ==
                           (IEEE80211_FCTL_TODS | IEEE80211_FCTL_FROMDS);
    // Data frames lose their subtype bits 4-6, QoS frames also the Order bit;
    // a management frame keeps its subtype.
    uint16_t mask = !data ? 0xc7ff : qos ? 0x478f : 0xc78f;
    // The Protected bit is forced on because dot11_ccmp_encrypt calls this before it sets the bit
    // in the header, while a received header already has it.
    store_le16(aad, uint16_t((fc & mask) | IEEE80211_FCTL_PROTECTED));
    memcpy(aad + 2, hdr + 4, 18); // Address 1, 2, 3
    // Keeps the fragment number in the low four bits and masks out the sequence number.
    store_le16(aad + 20, load_le16(hdr + 22) & 0x000f);
    size_t len = 22;
    size_t qos_off = 24;
    if (wds) {
        memcpy(aad + len, hdr + 24, 6);
        len += 6;
        // Address 4 pushes QoS Control from offset 24 to 30.
        qos_off += 6;
    }
    uint8_t priority = 0;
    if (qos && qos_off + 2 <= hdr_len) {
        // The HT Control field of a +HTC frame follows and stays out of the AAD.
        store_le16(aad + len, load_le16(hdr + qos_off) & qos_mask);
        len += 2;
        priority = hdr[qos_off] & 0x0f;
    }
    if (!data)
        priority = 0x10; // the Management flag of the nonce
    nonce[0] = priority;
    // Address 2, the transmitter, so that stations sharing a key do not share nonces.
    memcpy(nonce + 1, hdr + 10, 6);
    // Highest byte first, the reverse of the order in the CCMP header: pn 1 gives 00 00 00 00 00
    // 01.
    for (int i = 0; i < 6; i++)
        nonce[7 + i] = uint8_t(pn >> (40 - 8 * i));
    return len;
}

int dot11_ccmp_encrypt(struct dot11_cipher *c, struct packet *frame)
{
    if (!c->installed)
        return fail(ENOKEY);
    size_t hdrlen = header_in_first(frame);
    if (!hdrlen)
        return fail(EINVAL);
    if (!room_for(frame, DOT11_CCMP_HDR_LEN, DOT11_CCMP_MIC_LEN))
        return fail(ENOBUFS);
    uint64_t pn = c->tx_pn;
    // A CCM nonce must not repeat under one key, so an exhausted 48-bit counter ends sending
    // instead of wrapping.
    if (pn > DOT11_PN_MASK)
        return fail(EOVERFLOW);
    uint8_t aad[32], nonce[nonce_len];
    size_t aad_len = dot11_ccmp_aad_nonce(frame->data, hdrlen, pn, c->state.ccmp.qos_mask, aad,
                                          nonce);
    // Encrypt first: the body does not move when the header does, and a
    // failing CCM slot leaves the frame as it was rather than sending a
    // Protected frame with a plaintext body.
    struct packet *last = packet_last(frame);
    // Points into the tailroom just behind the body, which room_for has checked. The MIC is
    // written there first and becomes part of the frame with packet_append below.
    uint8_t *mic = last->data + packet_fragsize(last);
    if (ccm_body(&c->state.ccmp.aes, frame, hdrlen, nonce, aad, aad_len, mic, true) < 0)
        return -1;
    packet_append(frame, DOT11_CCMP_MIC_LEN);
    // Opens the gap between header and body; the new header start is frame->data, so the CCMP
    // header and the Protected bit are written after this.
    insert_after_header(frame, hdrlen, DOT11_CCMP_HDR_LEN);
    write_ccmp_hdr(frame->data + hdrlen, pn, c->key_index);
    frame->data[1] |= IEEE80211_FCTL_PROTECTED >> 8;
    // Advances only for a frame that was really encrypted; the error returns above leave the
    // number unused.
    c->tx_pn = pn + 1;
    return 0;
}

namespace
{

// Decrypts with the replay check against the last accepted packet number,
// which it leaves as it is.
int ccmp_decrypt(struct dot11_cipher *c, struct packet *frame, uint64_t *pn_out)
{
    if (!c->installed)
        return fail(ENOKEY);
    size_t hdrlen = header_in_first(frame);
    // Header and CCMP header must be contiguous in the first fragment and the MIC in the last. A
    // 24-byte header needs 24 + 8 + 8 = 40 bytes in total; an empty body passes.
    if (!hdrlen || packet_headsize(frame) < hdrlen + DOT11_CCMP_HDR_LEN ||
        frame->length < hdrlen + DOT11_CCMP_HDR_LEN + DOT11_CCMP_MIC_LEN ||
        packet_tailsize(frame) < DOT11_CCMP_MIC_LEN) {
        c->stats.dot11RSNAStatsCCMPDecryptErrors++;
        return fail(EINVAL);
    }
    const uint8_t *hdr = frame->data;
    const uint8_t *ccmp = hdr + hdrlen;
    if (!(ccmp[3] & 0x20)) {
        DOT11_CIPHER_LOG_LEVEL(MAC_FMT ": ExtIV missing for CCMP cipher", MAC_ARG(DOT11_ADDR1(hdr)));
        c->stats.dot11RSNAStatsCCMPDecryptErrors++;
        return fail(EBADMSG);
    }
    uint64_t pn = read_ccmp_pn(ccmp);
    unsigned tid = dot11_cipher_tid(hdr);
    // Each TID has its own counter, as frames of different priorities may overtake each other. The
    // check comes before the costly decryption and changes no counter.
    if (pn <= c->rx_pn[tid])
        return dot11_cipher_replayed(c, hdr);
    uint8_t aad[32], nonce[nonce_len], mic[DOT11_CCMP_MIC_LEN];
    // Must precede remove_after_header, which slides the header 8 bytes forward and so overwrites
    // part of what `hdr` points at.
    size_t aad_len = dot11_ccmp_aad_nonce(hdr, hdrlen, pn, c->state.ccmp.qos_mask, aad, nonce);
    remove_after_header(frame, hdrlen, DOT11_CCMP_HDR_LEN);
    // The MIC is copied out and trimmed first, so that ccm_body sees the ciphertext alone.
    memcpy(mic, tail_bytes(frame, DOT11_CCMP_MIC_LEN), DOT11_CCMP_MIC_LEN);
    packet_trim(frame, DOT11_CCMP_MIC_LEN);
    if (ccm_body(&c->state.ccmp.aes, frame, hdrlen, nonce, aad, aad_len, mic, false) < 0) {
        // The header has moved, so the addresses for the log line are taken from its new place.
        hdr = frame->data;
        DOT11_CIPHER_LOG_LEVEL(MAC_FMT ": CCMP decrypt failure from STA " MAC_FMT,
                               MAC_ARG(DOT11_ADDR1(hdr)), MAC_ARG(DOT11_ADDR2(hdr)));
        c->stats.dot11RSNAStatsCCMPDecryptErrors++;
        return fail(EBADMSG);
    }
    *pn_out = pn;
    return 0;
}

} // namespace

// For frames handled in order: the counter moves as soon as the MIC is verified. The header
// survives decryption, so the TID can be read from it again.
int dot11_ccmp_decrypt(struct dot11_cipher *c, struct packet *frame)
{
    uint64_t pn;
    if (ccmp_decrypt(c, frame, &pn) < 0)
        return -1;
    c->rx_pn[dot11_cipher_tid(frame->data)] = pn;
    return 0;
}

// Leaves the replay counter alone and hands the number out; the caller records it through
// dot11_cipher_accept_pn when the frame's turn comes.
int dot11_ccmp_decrypt_unordered(struct dot11_cipher *c, struct packet *frame, uint64_t *pn)
{
    return ccmp_decrypt(c, frame, pn);
}
