// One key of one 802.11 cipher suite with its packet numbers and error
// counters: CCMP (AES-CCM, 8-byte MIC) and TKIP (RC4 with ICV) per MPDU, the
// TKIP Michael MIC per MSDU, BIP (AES-CMAC-128 in a Management MIC element)
// per management frame.
//
// Every operation works in place on a packet whose data begins with the
// 802.11 header (which must lie in the first fragment) and which may be a
// chain of fragments; nothing is allocated.  The header length comes from
// ieee80211_hdrlen: QoS, four-address and +HTC data frames are handled, the
// HT Control field staying out of the CCMP AAD.
//
// Receive operations check every length they rely on and return -1 for a
// frame too short to hold what they read, counting it like a failed check
// (CCMP: decrypt errors, TKIP: ICV errors or local MIC failures, BIP: BIP MIC
// errors; errno EINVAL).  Integrity failures set errno EBADMSG, replays
// EALREADY, an object without a key ENOKEY (nothing counted then).
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib80211/dot11_rsna_stats.h"
#include "lib80211/dot11_suite.h"
#include "libcommon/aes.h"

struct packet;

enum dot11_cipher_kind : uint8_t {
    DOT11_CIPHER_KIND_TKIP = 0,
    DOT11_CIPHER_KIND_CCMP = 1,
    DOT11_CIPHER_KIND_BIP = 2,
};

#define DOT11_CIPHER_MAX_KEY 32
#define DOT11_CIPHER_TIDS 16
#define DOT11_CCMP_HDR_LEN 8
#define DOT11_CCMP_MIC_LEN 8
#define DOT11_TKIP_HDR_LEN 8
#define DOT11_TKIP_ICV_LEN 4
#define DOT11_TKIP_MIC_LEN 8
#define DOT11_MME_LEN 18 // Management MIC element: ID 76, length 16
#define WLAN_EID_MMIE 76
#define DOT11_PN_MASK 0xffffffffffffULL // packet numbers carry 48 bits on the air

struct dot11_ccmp_state {
    struct aes_key aes;
    uint16_t qos_mask; // QoS Control bits kept in the AAD: 0x008f with SPP A-MSDU, else 0x000f
};

struct dot11_bip_state {
    struct aes_key aes;
};

struct dot11_tkip_state {
    uint16_t tx_ttak[5];
    uint16_t rx_ttak[5];
    uint64_t tx_ttak_tsc; // TSC tx_ttak was mixed for; 0 = none
    uint64_t rx_ttak_tsc;
    uint64_t rx_tsc; // TSC of the MPDU being received, committed after its Michael MIC checks
};

struct dot11_cipher {
    // This key's share of the RSNA statistics (the remote MIC failure counter
    // is never changed here).
    struct dot11RSNAStats stats;
    // TKIP: bytes 0-15 temporal key, 16-23 Michael key of FromDS frames (our
    // transmit key), 24-31 Michael key of all other frames.
    uint8_t key[DOT11_CIPHER_MAX_KEY];
    uint64_t rx_pn[DOT11_CIPHER_TIDS]; // last accepted PN/TSC/IPN per TID; non-QoS and BIP use 0
    uint64_t tx_pn;                    // for the next protected frame; 1 after set-up
    char name[5];                      // "TKIP", "CCMP" or "BIP"
    uint8_t kind;                      // enum dot11_cipher_kind
    uint8_t installed;
    uint8_t key_index;
    uint8_t hdr_len;  // inserted after the 802.11 header per MPDU
    uint8_t tail_len; // appended per MPDU
    uint8_t mic_len;  // appended per MSDU or management frame before fragmentation
    uint8_t key_len;
    union {
        struct dot11_ccmp_state ccmp;
        struct dot11_bip_state bip;
        struct dot11_tkip_state tkip;
    } state;
};

// Sets up `c` for one key: 0, or -1 (EINVAL) for an unknown suite (logged) or
// a key length other than the suite's, `c` then left cleared.  `spp` (SPP
// A-MSDU in use with this station) only matters to CCMP.
int dot11_cipher_init(struct dot11_cipher *c, const uint8_t *key, size_t key_len,
                      unsigned key_index, uint32_t suite, bool spp);
// Wipes the key, its expansion and every counter.
void dot11_cipher_clear(struct dot11_cipher *c);

// Inserts the CCMP header, encrypts the body and appends the MIC: 0, or -1
// with the frame unchanged when there is no room (hdr_len of headroom,
// tail_len of tailroom in the last fragment: ENOBUFS), no key (ENOKEY), the
// packet numbers are used up (EOVERFLOW) or the CCM operation fails.
int dot11_ccmp_encrypt(struct dot11_cipher *c, struct packet *frame);
// Checks and removes the CCMP header and MIC and decrypts: 0, or -1 counted
// in `stats`.  After a failed replay or MIC check the frame may be changed.
int dot11_ccmp_decrypt(struct dot11_cipher *c, struct packet *frame);

// TKIP per MPDU, like the CCMP pair (the ICV replaces the MIC).  A decrypted
// frame's TSC is committed only by dot11_tkip_demic.
int dot11_tkip_encrypt(struct dot11_cipher *c, struct packet *frame);
int dot11_tkip_decrypt(struct dot11_cipher *c, struct packet *frame);
// Michael MIC over a whole MSDU (before fragmentation, after reassembly):
// enmic appends it (0, or -1 without 8 bytes of tailroom); demic checks and
// removes it (0, or -1 counted as a local MIC failure).
int dot11_tkip_enmic(struct dot11_cipher *c, struct packet *frame);
int dot11_tkip_demic(struct dot11_cipher *c, struct packet *frame);

// For a receiver that decrypts MPDUs before it reorders them (the sequence
// number is not protected, so only a frame that decrypted may move a reorder
// window): the two decrypt operations above, except that a packet number is
// refused only when it is not above the last one accepted on its TID, none is
// accepted here, and *pn gets the MPDU's.  dot11_cipher_accept_pn then takes
// the packet numbers in the final receive order.
int dot11_ccmp_decrypt_unordered(struct dot11_cipher *c, struct packet *frame, uint64_t *pn);
int dot11_tkip_decrypt_unordered(struct dot11_cipher *c, struct packet *frame, uint64_t *pn);
// The replay check of an MPDU decrypted unordered, whose 802.11 header is
// `hdr`: 0 with `pn` accepted on the header's TID (TKIP: once dot11_tkip_demic
// checks the MSDU's Michael MIC), or -1 counted as a replay when it is not
// above the last one accepted.  BIP checks its own numbers: always 0.
int dot11_cipher_accept_pn(struct dot11_cipher *c, const uint8_t *hdr, uint64_t pn);
// Counts and logs a replayed MPDU with header `hdr`: -1 with errno EALREADY.
int dot11_cipher_replayed(struct dot11_cipher *c, const uint8_t *hdr);

// Appends the Management MIC element: 0, or -1 for a frame that is not a
// management frame or without 18 bytes of tailroom.
int dot11_bip_enmic(struct dot11_cipher *c, struct packet *frame);
// Checks and removes the Management MIC element: 0, or -1 (counted unless
// the frame is not a management frame).
int dot11_bip_demic(struct dot11_cipher *c, struct packet *frame);

// ---- internal, shared by the cipher modules and their tests ----

// Per-kind set-up after the common part of dot11_cipher_init.
void dot11_ccmp_init(struct dot11_cipher *c, bool spp);
void dot11_tkip_init(struct dot11_cipher *c);
void dot11_bip_init(struct dot11_cipher *c);

// CCMP AAD (returns its length: 22 + 6 with Address 4 + 2 with QoS Control)
// and 13-byte nonce for the header `hdr` of `hdr_len` bytes and packet number `pn`.
size_t dot11_ccmp_aad_nonce(const uint8_t *hdr, size_t hdr_len, uint64_t pn, uint16_t qos_mask,
                            uint8_t aad[32], uint8_t nonce[13]);
// The 16-byte Michael header (DA, SA, priority, three zero bytes) of a frame
// and the 8-byte Michael key it is checked with.
const uint8_t *dot11_tkip_michael_hdr(const struct dot11_cipher *c, const uint8_t *hdr,
                                      uint8_t mhdr[16]);
// BIP MIC (first 8 bytes of the CMAC) over the masked header and every byte
// after the 24-byte header.
void dot11_bip_mic(const struct dot11_cipher *c, const struct packet *frame, uint8_t mic[8]);

// Lengths of a frame's 802.11 header and its TID (0 when not QoS data).
unsigned dot11_cipher_hdrlen(const uint8_t *hdr);
unsigned dot11_cipher_tid(const uint8_t *hdr);

// Receive-side failure lines are rate limited: at most this many a second
// over all ciphers, so that a stream of forged frames cannot flood the log.
#define DOT11_CIPHER_LOG_PER_SECOND 10
// true when one more failure line may be written in the current second.
bool dot11_cipher_log_quota();
