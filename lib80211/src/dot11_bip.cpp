// BIP: AES-CMAC-128 over a management frame, carried in the Management MIC
// element at its end.
#include <cstring>

#include "dot11_cipher_impl.h"
#include "lib80211/dot11_util.h"
#include "libcommon/bytes.h"

using namespace dot11_cipher_impl;

namespace
{

bool is_mgmt(const uint8_t *hdr)
{
    return (load_le16(hdr) & IEEE80211_FCTL_TYPE) == IEEE80211_FTYPE_MGMT;
}

// Takes the six bytes from the highest index down, so p[0] ends up lowest: 01 02 00 00 00 00 reads
// as 0x201. dot11_bip_enmic writes the same order.
uint64_t read_ipn(const uint8_t *p)
{
    uint64_t ipn = 0;
    for (int i = 5; i >= 0; i--)
        ipn = ipn << 8 | p[i];
    return ipn;
}

} // namespace

void dot11_bip_init(struct dot11_cipher *c)
{
    strcpy(c->name, "BIP");
    // Nothing is inserted after the header and no trailer is added, since the body stays in clear;
    // the cost per frame is the element counted in mic_len.
    c->hdr_len = 0;
    c->tail_len = 0;
    c->mic_len = DOT11_MME_LEN;
    aes_set_key(&c->state.bip.aes, c->key);
}

// Covers the frame from byte 24 to its end, so the MME must already be in place with its eight MIC
// bytes zero. Both callers clear them first, and the first fragment must hold the 24 header bytes.
void dot11_bip_mic(const struct dot11_cipher *c, const struct packet *frame, uint8_t mic[8])
{
    const uint8_t *hdr = frame->data;
    uint8_t aad[20];
    store_le16(aad, load_le16(hdr) & 0xc7ff); // without Retry, Power Management, More Data
    // Frame Control (2) and three addresses (18) fill the 20 bytes. Duration at 2 and Sequence
    // Control at 22 are left out.
    memcpy(aad + 2, hdr + 4, 18);
    struct aes_cmac_ctx ctx;
    aes_cmac_init(&ctx);
    aes_cmac_update(&c->state.bip.aes, &ctx, aad, sizeof(aad));
    for_each_span(frame, 24, [&](const uint8_t *p, size_t n) {
        aes_cmac_update(&c->state.bip.aes, &ctx, p, n);
    });
    uint8_t mac[16];
    aes_cmac_final(&c->state.bip.aes, &ctx, mac);
    // The CMAC is 16 bytes long; the element carries the first eight.
    memcpy(mic, mac, 8);
    secure_zero(mac, sizeof(mac));
}

int dot11_bip_enmic(struct dot11_cipher *c, struct packet *frame)
{
    if (!c->installed)
        return fail(ENOKEY);
    if (packet_headsize(frame) < 24)
        return fail(EINVAL);
    const uint8_t *hdr = frame->data;
    if (!is_mgmt(hdr)) {
        DOT11_CIPHER_LOG_ALWAYS(MAC_FMT ": BIP signing of non-mgmt frame to STA " MAC_FMT,
                                MAC_ARG(DOT11_ADDR2(hdr)), MAC_ARG(DOT11_ADDR1(hdr)));
        return fail(EINVAL);
    }
    if (!room_for(frame, 0, DOT11_MME_LEN))
        return fail(ENOBUFS);
    // The element has six bytes for the number, so a counter past 48 bits is refused rather than
    // wrapped into values already used.
    if (c->tx_pn > DOT11_PN_MASK)
        return fail(EOVERFLOW);
    uint8_t *mme = packet_append(frame, DOT11_MME_LEN);
    mme[0] = WLAN_EID_MMIE;
    mme[1] = DOT11_MME_LEN - 2;
    mme[2] = c->key_index;
    mme[3] = 0;
    for (int i = 0; i < 6; i++)
        mme[4 + i] = uint8_t(c->tx_pn >> (8 * i));
    memset(mme + 10, 0, 8);
    dot11_bip_mic(c, frame, mme + 10);
    c->tx_pn++;
    return 0;
}

int dot11_bip_demic(struct dot11_cipher *c, struct packet *frame)
{
    if (!c->installed)
        return fail(ENOKEY);
    if (packet_headsize(frame) < 24) {
        c->stats.dot11RSNAStatsBIPMICErrors++;
        return fail(EINVAL);
    }
    const uint8_t *hdr = frame->data;
    if (!is_mgmt(hdr)) {
        DOT11_CIPHER_LOG_ALWAYS(MAC_FMT ": BIP authentication of non-mgmt frame from STA " MAC_FMT,
                                MAC_ARG(DOT11_ADDR1(hdr)), MAC_ARG(DOT11_ADDR2(hdr)));
        return fail(EINVAL);
    }
    uint8_t *mme = nullptr;
    // The element is read through one pointer, so it must lie whole in the last fragment, behind a
    // full 24-byte header.
    if (frame->length >= 24 + DOT11_MME_LEN && packet_tailsize(frame) >= DOT11_MME_LEN) {
        mme = tail_bytes(frame, DOT11_MME_LEN);
        if (mme[0] != WLAN_EID_MMIE || mme[1] != DOT11_MME_LEN - 2)
            mme = nullptr;
    }
    if (!mme) {
        DOT11_CIPHER_LOG_ALWAYS(MAC_FMT ": Missing MME for BIP cipher from STA " MAC_FMT,
                                MAC_ARG(DOT11_ADDR1(hdr)), MAC_ARG(DOT11_ADDR2(hdr)));
        c->stats.dot11RSNAStatsBIPMICErrors++;
        return fail(EINVAL);
    }
    uint64_t ipn = read_ipn(mme + 4);
    // An equal number counts as a replay too. With the counter at 0 after set-up, the lowest
    // number accepted is 1.
    if (ipn <= c->rx_pn[0]) {
        DOT11_CIPHER_LOG_ALWAYS(MAC_FMT ": BIP replay violation from STA " MAC_FMT
                                        " rsc %llu expect %llu",
                                MAC_ARG(DOT11_ADDR1(hdr)), MAC_ARG(DOT11_ADDR2(hdr)),
                                (unsigned long long)ipn, (unsigned long long)c->rx_pn[0]);
        c->stats.dot11RSNAStatsCMACReplays++;
        return fail(EALREADY);
    }
    uint8_t received[8], mic[8];
    // The received MIC is set aside, zeroed for the calculation and put back, so a frame that
    // fails the comparison still has its original bytes.
    memcpy(received, mme + 10, 8);
    memset(mme + 10, 0, 8);
    dot11_bip_mic(c, frame, mic);
    memcpy(mme + 10, received, 8);
    if (ct_compare(mic, received, 8)) {
        DOT11_CIPHER_LOG_LEVEL(MAC_FMT ": BIP MIC failure from STA " MAC_FMT,
                               MAC_ARG(DOT11_ADDR1(hdr)), MAC_ARG(DOT11_ADDR2(hdr)));
        c->stats.dot11RSNAStatsBIPMICErrors++;
        return fail(EBADMSG);
    }
    packet_trim(frame, DOT11_MME_LEN);
    // Moves only after the MIC matched; otherwise a bad frame with a high number would make later
    // good ones look like replays.
    c->rx_pn[0] = ipn;
    return 0;
}
