// TKIP: per-packet RC4 keys from the two key-mixing phases, the encrypted
// CRC-32 ICV per MPDU and the Michael MIC per MSDU.
#include <cstring>

#include "dot11_cipher_impl.h"
#include "lib80211/dot11_util.h"
#include "libcommon/bytes.h"
#include "libcommon/rc4.h"
#include "libcommon/tkip.h"

using namespace dot11_cipher_impl;

namespace
{

// The counter is not stored in byte order: TSC1 comes first, then the seed derived from it, then
// TSC0, and TSC2 to TSC5 follow the key byte. A TSC of 0x1234 gives 0x12, 0x32, 0x34 as the first
// three bytes.
void write_tkip_hdr(uint8_t *p, uint64_t tsc, unsigned key_index)
{
    uint8_t tsc1 = uint8_t(tsc >> 8);
    p[0] = tsc1;
    p[1] = uint8_t((tsc1 | 0x20) & 0x7f); // WEP seed: keeps weak RC4 keys out
    p[2] = uint8_t(tsc);
    // The key index sits in the top two bits. 0x20 is the ExtIV flag, without which tkip_decrypt
    // refuses the frame. Key index 1 gives 0x60.
    p[3] = uint8_t((key_index & 3) << 6 | 0x20);
    p[4] = uint8_t(tsc >> 16);
    p[5] = uint8_t(tsc >> 24);
    p[6] = uint8_t(tsc >> 32);
    p[7] = uint8_t(tsc >> 40);
}

// Inverse of write_tkip_hdr. Bytes 1 and 3 are left out, since the seed and the key byte hold no
// counter bits of their own.
uint64_t read_tkip_tsc(const uint8_t *p)
{
    return uint64_t(p[2]) | uint64_t(p[0]) << 8 | uint64_t(p[4]) << 16 | uint64_t(p[5]) << 24 |
           uint64_t(p[6]) << 32 | uint64_t(p[7]) << 40;
}

// The RC4 key of one MPDU; phase 1 runs only when IV32 (bits 16-47) moved
// away from the counter the direction's TTAK was mixed for.
void tkip_rc4_key(const struct dot11_cipher *c, uint16_t ttak[5], uint64_t *ttak_tsc,
                  const uint8_t *ta, uint64_t tsc, uint8_t rc4key[16])
{
    // A stamp of 0 means that nothing has been mixed yet, so a new key needs the stamps cleared
    // again. With the same IV32 the cached TTAK is reused: going from 0x1fffe to 0x1ffff skips
    // phase 1, going on to 0x20000 runs it. The address is not compared, so one direction counts
    // on a single transmitter.
    if (*ttak_tsc == 0 || (*ttak_tsc >> 16) != (tsc >> 16)) {
        tkip_mix_phase1(ttak, ta, c->key, uint32_t(tsc >> 16));
        *ttak_tsc = tsc;
    }
    tkip_mix_phase2(rc4key, ttak, c->key, uint16_t(tsc));
}

// Encrypts the body from `offset` and the ICV it appends to the last fragment.
void dot11_tkip_rc4_encrypt(struct dot11_cipher *c, struct packet *frame, size_t offset,
                            uint64_t tsc)
{
    struct dot11_tkip_state &st = c->state.tkip;
    uint8_t rc4key[16];
    tkip_rc4_key(c, st.tx_ttak, &st.tx_ttak_tsc, DOT11_ADDR2(frame->data), tsc, rc4key);
    struct rc4 rc4;
    rc4_init(&rc4, rc4key, sizeof(rc4key), 0);
    uint32_t crc = 0;
    // The cipher state and the CRC both carry over from span to span, so the split into fragments
    // has no effect on the result.
    for_each_span(frame, offset,
                  [&](uint8_t *p, size_t n) { crc = rc4_encrypt_crc32(&rc4, crc, p, n); });
    // Appended only after the walk, or the loop would take the ICV for body. It is then encrypted
    // with the key stream that follows the body's.
    uint8_t *icv = packet_append(frame, DOT11_TKIP_ICV_LEN);
    store_le32(icv, crc);
    rc4_crypt(&rc4, icv, DOT11_TKIP_ICV_LEN);
    secure_zero(&rc4, sizeof(rc4));
    secure_zero(rc4key, sizeof(rc4key));
}

// Decrypts the body from `offset` and the ICV taken off its end: 0 when the
// ICV matches.
int dot11_tkip_rc4_decrypt(struct dot11_cipher *c, struct packet *frame, size_t offset,
                           uint64_t tsc, uint8_t icv[DOT11_TKIP_ICV_LEN])
{
    struct dot11_tkip_state &st = c->state.tkip;
    uint8_t rc4key[16];
    tkip_rc4_key(c, st.rx_ttak, &st.rx_ttak_tsc, DOT11_ADDR2(frame->data), tsc, rc4key);
    struct rc4 rc4;
    rc4_init(&rc4, rc4key, sizeof(rc4key), 0);
    uint32_t crc = 0;
    for_each_span(frame, offset,
                  [&](uint8_t *p, size_t n) { crc = rc4_decrypt_crc32(&rc4, crc, p, n); });
    // The received ICV continues the body's key stream, so it can only be decrypted after the
    // whole body.
    rc4_crypt(&rc4, icv, DOT11_TKIP_ICV_LEN);
    uint8_t expect[DOT11_TKIP_ICV_LEN];
    store_le32(expect, crc);
    secure_zero(&rc4, sizeof(rc4));
    secure_zero(rc4key, sizeof(rc4key));
    return ct_compare(expect, icv, DOT11_TKIP_ICV_LEN) ? -1 : 0;
}

// The 802.11 header enters the MIC only through the 16-byte pseudo header, and the body from
// `hdrlen` follows. Both enmic and demic use this, so sender and receiver cover the same bytes.
void michael_over(const struct dot11_cipher *c, const struct packet *frame, size_t hdrlen,
                  uint8_t mic[DOT11_TKIP_MIC_LEN])
{
    uint8_t mhdr[16];
    const uint8_t *key = dot11_tkip_michael_hdr(c, frame->data, mhdr);
    struct michael_ctx ctx;
    michael_init(&ctx, key);
    michael_update(&ctx, mhdr, sizeof(mhdr));
    for_each_span(frame, hdrlen, [&](const uint8_t *p, size_t n) { michael_update(&ctx, p, n); });
    michael_final(&ctx, mic);
}

} // namespace

void dot11_tkip_init(struct dot11_cipher *c)
{
    strcpy(c->name, "TKIP");
    c->hdr_len = DOT11_TKIP_HDR_LEN;
    c->tail_len = DOT11_TKIP_ICV_LEN;
    c->mic_len = DOT11_TKIP_MIC_LEN;
    // Clearing the state also sets both TTAK stamps to 0, which makes the first frame in each
    // direction run phase 1.
    memset(&c->state.tkip, 0, sizeof(c->state.tkip));
}

// Builds the Michael pseudo header of destination, source, priority and three zero bytes, and
// returns the MIC key to use with it.
const uint8_t *dot11_tkip_michael_hdr(const struct dot11_cipher *c, const uint8_t *hdr,
                                      uint8_t mhdr[16])
{
    uint16_t fc = load_le16(hdr);
    bool tods = fc & IEEE80211_FCTL_TODS, fromds = fc & IEEE80211_FCTL_FROMDS;
    // Only a data frame carries Address 4: any other frame with both DS bits
    // set has a 24-byte header, and the bytes behind it may not be there.
    bool wds = tods && fromds && (fc & IEEE80211_FCTL_TYPE) == IEEE80211_FTYPE_DATA;
    // With ToDS set, Address 1 is only the receiving AP and the final destination is in Address 3.
    // The source likewise moves to Address 3 under FromDS, or to Address 4 when both bits are set
    // on a data frame.
    const uint8_t *da = tods ? DOT11_ADDR3(hdr) : DOT11_ADDR1(hdr);
    const uint8_t *sa = wds ? hdr + 24 : fromds ? DOT11_ADDR3(hdr) : DOT11_ADDR2(hdr);
    memcpy(mhdr, da, 6);
    memcpy(mhdr + 6, sa, 6);
    mhdr[12] = uint8_t(dot11_cipher_tid(hdr));
    mhdr[13] = mhdr[14] = mhdr[15] = 0;
    // The key half follows the frame's direction and not the local role, so both ends choose the
    // same one: bytes 16 to 23 with FromDS set, bytes 24 to 31 otherwise.
    return c->key + (fromds ? 16 : 24);
}

// Every check comes before the first change, so a refused frame is left as it was and uses up no
// TSC. The Michael MIC must already be in place, put there by dot11_tkip_enmic.
int dot11_tkip_encrypt(struct dot11_cipher *c, struct packet *frame)
{
    if (!c->installed)
        return fail(ENOKEY);
    size_t hdrlen = header_in_first(frame);
    if (!hdrlen)
        return fail(EINVAL);
    if (!room_for(frame, DOT11_TKIP_HDR_LEN, DOT11_TKIP_ICV_LEN))
        return fail(ENOBUFS);
    uint64_t tsc = c->tx_pn;
    // The counter stops at its last 48-bit value and does not wrap, because a repeated TSC under
    // one key would repeat the RC4 key.
    if (tsc > DOT11_PN_MASK)
        return fail(EOVERFLOW);
    // Encryption goes first, while the body still starts at `hdrlen`. The TKIP header, which has
    // to stay in clear, is inserted afterwards.
    dot11_tkip_rc4_encrypt(c, frame, hdrlen, tsc);
    insert_after_header(frame, hdrlen, DOT11_TKIP_HDR_LEN);
    write_tkip_hdr(frame->data + hdrlen, tsc, c->key_index);
    frame->data[1] |= IEEE80211_FCTL_PROTECTED >> 8;
    c->tx_pn = tsc + 1;
    return 0;
}

namespace
{

// Decrypts with the replay check against the last accepted TSC; `rx_tsc`
// (what dot11_tkip_demic accepts) is set only for an in-order receiver.
int tkip_decrypt(struct dot11_cipher *c, struct packet *frame, uint64_t *tsc_out, bool in_order)
{
    if (!c->installed)
        return fail(ENOKEY);
    size_t hdrlen = header_in_first(frame);
    // The TKIP header and the ICV are read in place, so each must lie whole in the first and the
    // last fragment. A frame that fails this counts as an ICV error.
    if (!hdrlen || packet_headsize(frame) < hdrlen + DOT11_TKIP_HDR_LEN ||
        frame->length < hdrlen + DOT11_TKIP_HDR_LEN + DOT11_TKIP_ICV_LEN ||
        packet_tailsize(frame) < DOT11_TKIP_ICV_LEN) {
        c->stats.dot11RSNAStatsTKIPICVErrors++;
        return fail(EINVAL);
    }
    const uint8_t *hdr = frame->data;
    const uint8_t *iv = hdr + hdrlen;
    if (!(iv[3] & 0x20)) {
        DOT11_CIPHER_LOG_LEVEL(MAC_FMT ": ExtIV missing for TKIP cipher", MAC_ARG(DOT11_ADDR1(hdr)));
        return fail(EBADMSG);
    }
    uint64_t tsc = read_tkip_tsc(iv);
    if (in_order)
        c->state.tkip.rx_tsc = tsc;
    unsigned tid = dot11_cipher_tid(hdr);
    // An equal TSC is a replay too. Counters are kept per TID, so frames of different priority may
    // overtake one another. `rx_pn` is not moved here: dot11_tkip_demic does that once the MIC has
    // matched.
    if (tsc <= c->rx_pn[tid])
        return dot11_cipher_replayed(c, hdr);
    remove_after_header(frame, hdrlen, DOT11_TKIP_HDR_LEN);
    uint8_t icv[DOT11_TKIP_ICV_LEN];
    // Copied out before the trim, because the decryption must see a frame that ends with the body.
    memcpy(icv, tail_bytes(frame, DOT11_TKIP_ICV_LEN), DOT11_TKIP_ICV_LEN);
    packet_trim(frame, DOT11_TKIP_ICV_LEN);
    if (dot11_tkip_rc4_decrypt(c, frame, hdrlen, tsc, icv) < 0) {
        // Taking out the TKIP header may have moved the start of the frame, so the pointer is
        // fetched again.
        hdr = frame->data;
        DOT11_CIPHER_LOG_LEVEL(MAC_FMT ": TKIP ICV failure from STA " MAC_FMT,
                               MAC_ARG(DOT11_ADDR1(hdr)), MAC_ARG(DOT11_ADDR2(hdr)));
        c->stats.dot11RSNAStatsTKIPICVErrors++;
        return fail(EBADMSG);
    }
    *tsc_out = tsc;
    return 0;
}

} // namespace

int dot11_tkip_decrypt(struct dot11_cipher *c, struct packet *frame)
{
    uint64_t tsc;
    // The TSC is not handed out here, as `rx_tsc` carries it to dot11_tkip_demic.
    return tkip_decrypt(c, frame, &tsc, true);
}

// Leaves `rx_tsc` alone and hands the TSC to the caller, who has to keep track of it. `*tsc` is
// written only on success.
int dot11_tkip_decrypt_unordered(struct dot11_cipher *c, struct packet *frame, uint64_t *tsc)
{
    return tkip_decrypt(c, frame, tsc, false);
}

int dot11_tkip_enmic(struct dot11_cipher *c, struct packet *frame)
{
    if (!c->installed)
        return fail(ENOKEY);
    size_t hdrlen = header_in_first(frame);
    if (!hdrlen)
        return fail(EINVAL);
    if (!room_for(frame, 0, DOT11_TKIP_MIC_LEN))
        return fail(ENOBUFS);
    uint8_t mic[DOT11_TKIP_MIC_LEN];
    // The MIC is computed into a local buffer before the append, so that the walk over the body
    // does not include it.
    michael_over(c, frame, hdrlen, mic);
    memcpy(packet_append(frame, DOT11_TKIP_MIC_LEN), mic, DOT11_TKIP_MIC_LEN);
    return 0;
}

int dot11_tkip_demic(struct dot11_cipher *c, struct packet *frame)
{
    if (!c->installed)
        return fail(ENOKEY);
    size_t hdrlen = header_in_first(frame);
    // A frame too short for a MIC, or with the MIC split over fragments, is counted as a MIC
    // failure.
    if (!hdrlen || frame->length < hdrlen + DOT11_TKIP_MIC_LEN ||
        packet_tailsize(frame) < DOT11_TKIP_MIC_LEN) {
        c->stats.dot11RSNAStatsTKIPLocalMICFailures++;
        return fail(EINVAL);
    }
    uint8_t received[DOT11_TKIP_MIC_LEN], mic[DOT11_TKIP_MIC_LEN];
    memcpy(received, tail_bytes(frame, DOT11_TKIP_MIC_LEN), DOT11_TKIP_MIC_LEN);
    packet_trim(frame, DOT11_TKIP_MIC_LEN);
    michael_over(c, frame, hdrlen, mic);
    if (ct_compare(mic, received, DOT11_TKIP_MIC_LEN)) {
        const uint8_t *hdr = frame->data;
        DOT11_CIPHER_LOG_ALWAYS(MAC_FMT ": TKIP MIC failure from STA " MAC_FMT,
                                MAC_ARG(DOT11_ADDR1(hdr)), MAC_ARG(DOT11_ADDR2(hdr)));
        c->stats.dot11RSNAStatsTKIPLocalMICFailures++;
        return fail(EBADMSG);
    }
    // Only a matching MIC moves the replay counter, so a forged frame with a high TSC cannot shut
    // out the genuine ones that follow.
    c->rx_pn[dot11_cipher_tid(frame->data)] = c->state.tkip.rx_tsc;
    return 0;
}
