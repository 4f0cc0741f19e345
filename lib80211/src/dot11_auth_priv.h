// What the authenticator's modules share: logging, flags, timers, clock and
// the checks that keep a released station out of reach.
#pragma once

#include <cstring>
#include <initializer_list>

#include "lib80211/dot11_auth.h"
#include "lib80211/dot11_suite.h"
#include "libcommon/aes.h"
#include "libcommon/clock.h"
#include "libcommon/log.h"
#include "libcommon/packet.h"

#define AUTH_LOG(auth, level, fmt, ...)                                                            \
    LOG(LOG_MOD_DOT11, level, MAC_FMT ": " fmt, MAC_ARG((auth)->config.dot11StationID),           \
        ##__VA_ARGS__)
#define STA_ARG(rsna) MAC_ARG((rsna)->mib.dot11StationID)

namespace dot11_auth_priv
{

// Longest timer in seconds whose milliseconds fit 32 bits.
constexpr uint32_t MAX_TIMER_SECONDS = 4294967;
constexpr uint32_t EAPOL_TIMEOUT_MS = 1000;
constexpr uint32_t DEFAULT_SA_TIMEOUT = 60; // seconds, when the configuration says 0
constexpr uint32_t OPEN_SA_TIMEOUT_MS = 30000;
constexpr uint64_t TSC_UNKNOWN = 0x0000FFFFFFFFFFFFull;

inline bool security_on(const struct dot11_auth *auth)
{
    return (auth->config.authOptions & DOT11_AUTH_RSNA_ACTIVATED) != 0;
}

inline bool ft_activated(const struct dot11_auth *auth)
{
    return (auth->config.authOptions & DOT11_AUTH_FT_ACTIVATED) != 0;
}

inline bool has(const struct dot11_rsna *rsna, uint32_t f)
{
    return (rsna->flags & f) != 0;
}
inline void set(struct dot11_rsna *rsna, uint32_t f)
{
    rsna->flags |= f;
}
inline void clear(struct dot11_rsna *rsna, uint32_t f)
{
    rsna->flags &= ~f;
}

inline bool is_tkip(uint32_t suite)
{
    return suite == DOT11_CIPHER_TKIP || suite == DOT11_CIPHER_WPA_TKIP;
}
inline bool is_ccmp(uint32_t suite)
{
    return suite == DOT11_CIPHER_CCMP || suite == DOT11_CIPHER_WPA_CCMP;
}
inline bool is_ft_akm(uint32_t akm)
{
    return akm == DOT11_AKM_FT_8021X || akm == DOT11_AKM_FT_PSK;
}

// Monotonic seconds of the cached clock, refreshed when it still reads zero.
inline uint32_t now_seconds()
{
    if (time_now.tv_sec == 0 && time_now.tv_usec == 0)
        time_update();
    return (uint32_t)time_now.tv_sec;
}

inline uint32_t seconds_to_ms(uint64_t seconds)
{
    return (uint32_t)(seconds < MAX_TIMER_SECONDS ? seconds : MAX_TIMER_SECONDS) * 1000u;
}

inline void timer_stop(struct dot11_auth *auth, struct timer *timer)
{
    if (auth->ops.timer_stop)
        auth->ops.timer_stop(auth, timer);
}

inline void timer_restart(struct dot11_auth *auth, struct timer *timer, uint32_t ms, timer_cb cb)
{
    timer_stop(auth, timer);
    if (auth->ops.timer_start)
        auth->ops.timer_start(auth, timer, ms, cb);
}

// Saturating: a count of 255 must still be passed.
inline void count_up(uint8_t &ctr)
{
    if (ctr < 255)
        ctr++;
}
// True once a retry counter has gone past `limit` retransmissions; a limit
// of 255 is taken as 254 so that the saturated counter still passes it.
inline bool retries_exhausted(uint8_t ctr, uint8_t limit)
{
    return ctr > (limit < 255 ? limit : 254);
}

// True when the station the driver is stepping was released from inside a
// callback: nothing may touch the record any more.
inline bool gone(const struct dot11_auth *auth, const struct dot11_rsna *rsna)
{
    return auth->_impl.current == rsna && auth->_impl.current_gone;
}

// A one-fragment copy of a packet from the pool, or null.
struct packet *copy_packet(struct mempool *pool, const struct packet *p);
// A packet of `length` zeroed bytes, or null after "Out of buffer space".
struct packet *alloc_frame(struct dot11_auth *auth, size_t length);
void out_of_buffers(struct dot11_auth *auth);

void release_pair(struct packet *pair[2]);

// Pairwise machine pieces used by the other modules.
void disconnected_action(struct dot11_rsna *rsna);
// Takes the group-key machine of a station back to IDLE when a handshake runs.
void gtk_abort(struct dot11_rsna *rsna);
int start_inactivity_check(struct dot11_rsna *rsna, uint32_t inactivity);

// The suites a station's element asks for, checked but not yet committed.
struct suite_choice {
    struct dot11_rsna_mib mib; // requested suites, SPP bits
    uint8_t desc_type;
    uint8_t key_version;
    uint8_t pairwise_key_length;
};
int check_suites(struct dot11_rsna *rsna, const uint8_t *ie, bool ft_only,
                 struct suite_choice *choice);
int commit_suites(struct dot11_rsna *rsna, const uint8_t *ie, const struct suite_choice *choice);

// Timer callbacks of the object module.
extern timer_cb rekey_timer_cb;
extern timer_cb countermeasures_timer_cb;
extern timer_cb eapol_timer_cb;
extern timer_cb pmk_timer_cb;

// The transmit sequence counter of GTK[GN]: 0 while SETKEYS has made a new
// GTK that is not installed yet (the host knows only the old one), else
// the host's; -1 when the host cannot tell.
int gtk_tsc(struct dot11_auth *auth, uint64_t *tsc);

// FT authentication request check: 0 with the suites it asks for, or a status.
int check_ftaa(struct dot11_rsna *rsna, const uint8_t *rsn, const uint8_t *mde,
               const uint8_t *fte, struct suite_choice *choice);

// Pairwise machine pieces shared with the FT module.
void start_sa_timer(struct dot11_rsna *rsna);
void schedule_pmk_rekey(struct dot11_rsna *rsna);
// Hands the station's pairwise key to the host: 0, or -1 (logged). The host may
// release the station meanwhile: callers check gone() before anything else.
int install_ptk(struct dot11_rsna *rsna);
// The station's sa_timer went off: logs "<which> timer expired", raises `event`
// and runs the machine unless it is already running.
void sa_timer_fired(struct timer *t, const char *which, uint32_t event);

// An FT Action frame decapsulated from an RRB frame.
void dot11_auth_recv_rrb(struct dot11_rsna *rsna, struct packet *packet);

// FT states and checks.
int act_ft_auth(struct dot11_rsna *rsna);
int act_ft_pmk_r1_sa_recd(struct dot11_rsna *rsna);
int act_ft_handshake_done(struct dot11_rsna *rsna);
// The reassociation after an FT authentication: 0 or a status.
int check_ft_reassoc(struct dot11_rsna *rsna, unsigned subtype, const uint8_t *rsn,
                     const uint8_t *fte, const struct suite_choice *choice, const char *name);
// Whether the FT MIC (sequence 5) of a reassociation request verifies.
bool ft_reassoc_mic_ok(struct dot11_rsna *rsna, const uint8_t *rsn, const uint8_t *fte);
// The FT element of an FT initial association response, into `ftie`: its size or -1.
int ft_assoc_ies(struct dot11_rsna *rsna);
// The Timeout Interval elements of an FT message 3/4.
size_t ft_msg3_ies(struct dot11_rsna *rsna, uint8_t ties[2][7]);

} // namespace dot11_auth_priv
