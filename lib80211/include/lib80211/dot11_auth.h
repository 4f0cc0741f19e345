// The RSNA authenticator of one BSS: it answers a station's Authentication,
// (Re)Association and Probe Requests, runs the 4-way and group-key
// handshakes, installs keys through its host and applies TKIP
// countermeasures.  Library code without I/O: the host hands it a
// configuration, 15 callbacks and a packet pool, feeds it frames and carries
// out what the callbacks ask.
//
// Calling order: dot11_auth_init; per station dot11_auth_init_sta, then any
// number of dot11_auth_recv_mlme, dot11_auth_recv_tods, dot11_auth_disconnect
// and timer expiries, and dot11_auth_release_sta at its end;
// dot11_auth_mic_failure at any time; dot11_auth_cleanup last.  Calls made
// from inside a callback only record their event for the running driver
// (a received frame is dropped then); a release tears the station down at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib80211/dot11_keygen.h"
#include "lib80211/dot11_mib.h"
#include "libcommon/list.h"
#include "libcommon/timer.h"

struct packet;
struct mempool;
struct dot11_auth;
struct dot11_rsna;
// A station's authorization record (heap, released with free()), and the
// R0KH/PMKSA cache and its requests: neither host of this system has one.
struct dot11_authz;
struct dot11_auth_request;

// Of the R0KH/PMKSA cache only the link to the other access points of the
// mobility domain is built: FT Action frames for them (RRB Ethernet frames)
// go to send_ds, which the cache carries over the distribution system.  It
// makes no PMKSA, so no station ever has a pending request.
struct dot11_auth_cache {
    void (*send_ds)(struct dot11_auth *auth, struct packet *packet);
};

#define DOT11_AUTH_MAX_FTIE_SIZE 195
#define DOT11_RSNIE_SPARE 18 // room to insert a PMKID into a station's element

// Host callbacks in slot order; any slot may be null.
struct dot11_auth_ops {
    // Send a frame to the station; the authenticator releases its own
    // reference afterwards.  EAPOL as an Ethernet frame, management frames
    // as 802.11 frames.
    void (*send_eapol)(struct dot11_rsna *rsna, struct packet *packet);
    void (*send_mlme)(struct dot11_rsna *rsna, struct packet *packet);
    void (*authenticated)(struct dot11_rsna *rsna);
    void (*deauthenticated)(struct dot11_rsna *rsna);
    void (*associate)(struct dot11_rsna *rsna);
    void (*disassociate)(struct dot11_rsna *rsna);
    void (*authorize)(struct dot11_rsna *rsna, struct dot11_authz *authz);
    void (*deauthorize)(struct dot11_rsna *rsna);
    // Pairwise key (rsna given, index 0) or group key (rsna null, index GN):
    // < 0 is a failure.
    int (*install_key)(struct dot11_auth *auth, struct dot11_rsna *rsna, uint32_t suite,
                       unsigned index, const uint8_t *key, size_t length);
    int (*activate_key)(struct dot11_rsna *rsna);
    void (*remove_key)(struct dot11_auth *auth, struct dot11_rsna *rsna, unsigned index);
    // The 48-bit transmit sequence counter of a key; < 0: not available.
    int (*get_key_tsc)(struct dot11_auth *auth, struct dot11_rsna *rsna, unsigned index,
                       uint64_t *tsc);
    // Seconds since the station was last active; < 0: use last_activity.
    int (*get_inactivity)(struct dot11_rsna *rsna, uint32_t *seconds);
    // One-shot timers; the authenticator always stops a timer before
    // starting it again, and stopping an idle one must be harmless.
    void (*timer_start)(struct dot11_auth *auth, struct timer *timer, uint32_t ms, timer_cb cb);
    void (*timer_stop)(struct dot11_auth *auth, struct timer *timer);
};

// State numbers: one numbering for all machines.
enum dot11_auth_state : uint8_t {
    // per station, pairwise
    DOT11_DISCONNECT = 1,
    DOT11_DISCONNECTED = 2,
    DOT11_R1_START = 3,
    DOT11_FT_INIT_AUTH = 4,
    DOT11_FT_INIT_ASSOC = 5,
    DOT11_FT_INIT_GET_R1_SA = 6,
    DOT11_FT_INIT_R1_SA = 7,
    DOT11_FT_PTK_START = 8,
    DOT11_FT_PTK_CALC_NEGOTIATING = 9,
    DOT11_FT_PTK_CALC_NEGOTIATING3 = 10,
    DOT11_FT_PTK_INIT_DONE = 11,
    DOT11_FT_AUTH = 12,
    DOT11_FT_GET_PMK_R1_SA = 13,
    DOT11_FT_PMK_R1_SA_RECD = 14,
    DOT11_FT_HANDSHAKE_DONE = 15,
    DOT11_OPEN_DONE = 16,
    // per station, group key
    DOT11_IDLE = 17,
    DOT11_KEYERROR = 18,
    DOT11_REKEYESTABLISHED = 19,
    DOT11_REKEYNEGOTIATING = 20,
    // per BSS, group key
    DOT11_GTK_INIT = 21,
    DOT11_SETKEYS = 22,
    DOT11_SETKEYSDONE = 23,
    // per BSS, countermeasures
    DOT11_COUNTERMEASURES_INIT = 24,
    DOT11_COUNTERMEASURES_UPDATE = 25,
    DOT11_COUNTERMEASURES_INVOKE = 26,
    DOT11_COUNTERMEASURES_WAIT = 27,
    DOT11_COUNTERMEASURES_RESUME = 28,
};

// The station flag word.
enum dot11_rsna_flag : uint32_t {
    DOT11_PMKRekey = 1u << 0,
    DOT11_DeauthenticationRequest = 1u << 1,
    DOT11_Disconnect = 1u << 2,
    DOT11_Init = 1u << 3,
    DOT11_EAPOLKeyReceived = 1u << 4,
    DOT11_AuthenticationRequest = 1u << 5,
    DOT11_AssociationRequest = 1u << 6,
    DOT11_ReassociationRequest = 1u << 7,
    DOT11_Pair = 1u << 8,
    DOT11_Request = 1u << 9,
    DOT11_PTKValid = 1u << 10,
    DOT11_IEMatch = 1u << 11,
    DOT11_MICVerified = 1u << 12,
    DOT11_GUpdateStationKeys = 1u << 13,
    DOT11_GTKNeeded = 1u << 14,
    DOT11_TimeoutEvt = 1u << 15,
    DOT11_PTKRekey = 1u << 16,
    DOT11_ReassocDeadline = 1u << 17,
    DOT11_SATimeout = 1u << 18,
    DOT11_Authenticated = 1u << 19,
    DOT11_Associated = 1u << 20,
    DOT11_Authorized = 1u << 21,
};
// What the driver clears after every station step: the one-shot events.
constexpr uint32_t DOT11_RSNA_ONESHOT_KEEP = 0xFFF97F05u;

// `countermeasures` bits.
#define DOT11_CM_ACTIVE 0x01
#define DOT11_CM_HOLD_EXPIRED 0x02
#define DOT11_CM_MIC_FAILURE 0x04

struct dot11_auth_impl {
    uint8_t ssid[34];
    uint8_t idle[5];
    uint8_t rsnie[64];
    uint8_t wpaie[34];
    uint8_t mdie[5];
    uint8_t countermeasures_state;
    uint8_t group_state;
    uint8_t key_length;
    uint8_t busy;
    uint8_t Counter[32];
    uint8_t GNonce[32];
    uint8_t GMK[32];
    uint8_t GTK[2][32]; // GTK[1] and GTK[2] of the standard, by GN - 1
    uint8_t GN;
    uint8_t GM;
    uint8_t GTKReKey;
    uint8_t GInit;
    uint16_t GNoStations;
    uint16_t GKeyDoneStations;
    uint8_t countermeasures;
    uint32_t mic_failure_time;
    uint8_t mic_failure_recorded; // mic_failure_time holds a failure
    // The running driver's place: the station it was called for, the one it
    // is stepping and the next one of the list walk, so that a station
    // released from inside a callback is never touched again.
    struct dot11_rsna *target;
    struct dot11_rsna *current;
    struct dot11_rsna *walk_next;
    uint8_t current_gone;
    uint8_t target_gone;
};

struct dot11_auth {
    struct dot11_auth_config config;
    struct dot11_auth_ops ops;
    struct dot11_auth_cache *cache;
    struct mempool *pool;
    struct timer rekey_timer;
    struct timer packet_timer;
    struct timer countermeasures_timer;
    struct list stations; // of dot11_rsna.link, (Re)Association Response sent
    struct dot11_auth_impl _impl;
};

struct dot11_rsna_impl {
    struct packet *cached_auth[2];  // last request, the successful response to it
    struct packet *cached_assoc[2];
    uint64_t request_replay; // replay counter of the last verified Request frame
    uint64_t msg3_replay;    // replay counter of the first 3/4 of this negotiation
    uint64_t group_replay;   // replay counter of the first Group 1/2 of this handshake
    uint64_t rx_replay;      // replay counter of the frame being looked at
    uint8_t request_seen;
    uint8_t rx_window_bit; // replay window position of the frame being looked at, 0xff none
    uint8_t keyerror;      // the group handshake ran out of retries since R1_START
    uint8_t gtk_held;      // a GTK was sent to the station since R1_START
};

struct dot11_rsna {
    struct dot11_rsna_mib mib;
    uint8_t pmk[32];
    uint8_t pmkid[16];
    uint8_t pmkr1_name[16];
    struct dot11_pmksa pmksa;
    struct dot11_authz *authz;
    struct dot11_auth_request *request;
    struct dot11_auth *auth;
    struct list link;
    struct timer eapol_timer;
    struct timer sa_timer;
    struct timer pmk_timer;
    struct timer spare_timer;
    struct packet *rx; // the frame of the current driver run, else null
    struct dot11_rsna_impl _impl;
    uint8_t ft_peer[6];
    uint8_t r1kh_state;
    uint8_t gtk_state;
    uint8_t desc_type; // 2 RSN, 254 WPA, 0 none yet
    uint8_t key_version;
    uint8_t pairwise_key_length;
    uint64_t replay_counter;
    uint32_t replay_window; // bit k: replay_counter - k answered
    uint8_t *rsnie;         // heap, DOT11_RSNIE_SPARE bytes of room behind it
    uint8_t ftie[DOT11_AUTH_MAX_FTIE_SIZE];
    uint32_t last_activity; // monotonic seconds
    uint8_t ptk[64];        // KCK, KEK, TK
    uint8_t pmkr0_name[16];
    uint8_t ANonce[32];
    uint8_t SNonce[32];
    uint32_t flags;
    uint16_t auth_alg; // 0 open, 2 FT over the air, 0x8002 FT over the DS
    uint32_t reassoc_deadline;
    uint8_t TimeoutCtr;
    uint8_t GTimeoutCtr;
    uint8_t replies;
    uint16_t reason; // for the next Deauthentication; 0 = choose one
};

// ---- object and station API ----

// Copies the configuration and callbacks and builds the BSS elements, the
// nonce counter and the GMK.  0, or -1 for a configuration it refuses
// (logged) or a failing element writer or random source.  Calls no callback.
int dot11_auth_init(struct dot11_auth *auth, const struct dot11_auth_config *config,
                    const struct dot11_auth_ops *ops, struct dot11_auth_cache *cache,
                    struct mempool *pool);
// Stops the three BSS timers; after every station was released.
void dot11_auth_cleanup(struct dot11_auth *auth);
// SSID, RSN, Mobility Domain and WPA elements of a configuration; the total
// size (above `room` when not everything fitted), or -1.
int dot11_auth_write_ies(const struct dot11_auth_config *config, uint8_t *buffer, size_t room);

// Zeroes and fills a station record.  -1 when the authenticator has a cache
// (the record is usable all the same), else 0.
int dot11_auth_init_sta(struct dot11_auth *auth, struct dot11_rsna *rsna, const uint8_t *sta);
// Takes the station down (deauthorized, disassociated, deauthenticated,
// unlinked), stops its timers and frees what it holds.  Afterwards nothing of
// the authenticator refers to the record; the host may free it.
void dot11_auth_release_sta(struct dot11_rsna *rsna);

// A management frame (802.11 header first) or an Ethernet frame from the
// station.  Neither takes the caller's reference; both may advance the
// packet's start past a header and trim it.
void dot11_auth_recv_mlme(struct dot11_rsna *rsna, struct packet *packet);
void dot11_auth_recv_tods(struct dot11_rsna *rsna, struct packet *packet);

// Throws the station out with `reason` (0: the authenticator chooses).
void dot11_auth_disconnect(struct dot11_rsna *rsna, uint16_t reason);
// A Michael MIC failure of a station of the BSS.
void dot11_auth_mic_failure(struct dot11_auth *auth);

// ---- suites and frames ----

// Checks the station's RSN or WPA element and selects its suites: 0, or the
// 802.11 status to refuse with (40, 41, 42, 43, 44, 46).
int dot11_auth_select_suites(struct dot11_rsna *rsna, const uint8_t *ie, bool ft_only);

void dot11_send_auth(struct dot11_rsna *rsna, uint16_t alg, uint16_t seq, uint16_t status,
                     const uint8_t *const *ies, size_t count);
void dot11_send_assoc_resp(struct dot11_rsna *rsna, unsigned subtype, uint16_t status,
                           const uint8_t *const *ies, size_t count);
void dot11_send_mlme(struct dot11_rsna *rsna, struct packet *packet);

// Station state operations; each acts (log, callback) only when the state
// changes.  Called by the machines, whose order keeps their preconditions.
void dot11_auth_authenticate(struct dot11_rsna *rsna);
void dot11_auth_deauthenticate(struct dot11_rsna *rsna);
void dot11_auth_associate(struct dot11_rsna *rsna);
void dot11_auth_disassociate(struct dot11_rsna *rsna);
void dot11_auth_authorize(struct dot11_rsna *rsna, struct dot11_authz *authz);
void dot11_auth_deauthorize(struct dot11_rsna *rsna);

// ---- fast BSS transition ----

// Builds an FT element into `out` (DOT11_AUTH_MAX_FTIE_SIZE bytes): the
// nonces (zero when null), R1KH-ID, with_gtk the GTK subelement of GTK[GN]
// with `rsc`, R0KH-ID; with_mic the FT MIC (sequence 6) over the `count`
// elements and the element.  Its size, or -1.
int dot11_generate_ftie(struct dot11_rsna *rsna, const uint8_t *anonce, const uint8_t *snonce,
                        bool with_mic, bool with_gtk, uint64_t rsc, const uint8_t *const *ies,
                        size_t count, uint8_t *out);
// Checks an FT authentication request (over the air or the DS) and selects
// the station's suites: 0, or the status to refuse with.
int dot11_auth_check_ftaa(struct dot11_rsna *rsna, const uint8_t *rsn, const uint8_t *mde,
                          const uint8_t *fte);
// An RRB Ethernet frame to another access point; nothing without a cache.
// The caller keeps its reference.
void dot11_send_ds(struct dot11_auth *auth, struct packet *packet);

// ---- EAPOL-Key ----

// An EAPOL-Key frame (802.1X header first) with the next replay counter,
// 16 bytes of tailroom kept for key wrap; null when the pool is empty.
struct packet *dot11_generate_eapol(struct dot11_rsna *rsna, bool secure, bool mic,
                                    bool install, bool pairwise, bool encrypt, uint64_t rsc,
                                    const uint8_t *nonce, const uint8_t *const *ies,
                                    size_t count, bool with_gtk, bool with_pmkid);
// Encrypts the key data when asked, fixes the lengths and writes the MIC.
// 0, or -1 when encryption fails.
int dot11_finalize_eapol(struct dot11_rsna *rsna, struct packet *packet, bool encrypt);
// Puts the Ethernet header in front and hands the frame to send_eapol; the
// caller keeps its reference.
void dot11_send_eapol(struct dot11_rsna *rsna, struct packet *packet);
// 0 when the frame's MIC is the one the KCK gives (compared in constant
// time), else -1 (logged).  The frame is not changed.
int dot11_verify_eapol_mic(struct dot11_rsna *rsna, const uint8_t *frame, size_t len);
// 0 when the frame's key data holds an element equal to `ie`, else -1 (logged).
int dot11_match_eapol_ie(struct dot11_rsna *rsna, const uint8_t *frame, size_t len,
                         const uint8_t *ie);

// ---- machines and driver (internal, shared by the modules and tests) ----

// Runs every machine until none changes state; `rsna` (or null) gets a step
// of its own.  -1 when that station was released during the run (its record
// must not be touched again), else 0.
int dot11_auth_run(struct dot11_auth *auth, struct dot11_rsna *rsna);
int dot11_r1kh_step(struct dot11_rsna *rsna);
int dot11_gtk_step(struct dot11_rsna *rsna);
int dot11_group_step(struct dot11_auth *auth);
int dot11_countermeasures_step(struct dot11_auth *auth);
void dot11_auth_schedule_gtk_rekey(struct dot11_auth *auth, uint32_t seconds);
void dot11_auth_arm_packet_check(struct dot11_auth *auth);
// The name of a state number ("DISCONNECT" ... "COUNTERMEASURES_RESUME").
const char *dot11_auth_state_name(unsigned state);
// The inactivity limit in seconds of a BSS Max Idle Period (units of 1000 TU).
uint32_t dot11_auth_idle_limit(uint16_t period);
