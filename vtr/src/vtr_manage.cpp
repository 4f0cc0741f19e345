// The manage command: an 802.11 authenticator for one service node, run by
// the tool on the data plane's behalf.  The node's management and EAPOL frames
// arrive as Output notifications; what the authenticator asks for (frames,
// association, keys) goes back as data-plane requests.  Everything runs on
// one scheduler until a signal, the daemon's exit or the node's deletion.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib80211/dot11_auth.h"
#include "lib80211/dot11_mib.h"
#include "lib80211/dot11_rate.h"
#include "lib80211/dot11_suite.h"
#include "libcommon/clock.h"
#include "libcommon/common.h"
#include "libcommon/hashtable.h"
#include "libcommon/mempool.h"
#include "libcommon/packet.h"
#include "libcommon/schedule.h"
#include "libcommon/strings.h"
#include "libcommon/system.h"
#include "vtr/vtr.h"
#include "vtrc/vantrelc.h"

struct vtr_manager {
    struct hashtable *stations; // of vtr_station, by MAC
    struct vtrc *handle;
    struct dot11_auth auth;
    struct vtrd_flow_id group_flow; // all zero: none
    uint32_t node_id;               // 0 once the node is deleted
};

struct vtr_station {
    struct vtr_manager *manager;
    struct hashlink link;
    struct timer timer; // releases the station from the loop
    struct dot11_rsna rsna;
    struct vtrd_flow_id flow_id;
};

struct vtr_station *vtr_station_create(struct vtr_manager *manager,
                                       const struct vtrd_flow_id *flow_id, const uint8_t *mac);
void vtr_station_release(struct vtr_station *station);
void output_packet_cb(void *user, uint32_t node_id, const struct vtrd_flow_id *flow_id,
                      uint8_t port, uint8_t encap, struct packet *packet);

namespace
{

// Process-wide: the signal handler and the daemon poll reach them.
struct schedule *manage_sched;
pid_t manage_daemon;
// The run's own stop flag: the scheduler clears its flag when a run starts,
// and a signal may come before that.
volatile sig_atomic_t manage_stopped;
struct timer poll_timer;

constexpr uint8_t PORT_MLME = 2;
constexpr uint8_t PORT_EAPOL = 3;
constexpr uint32_t POLL_MS = 1000;
constexpr size_t MANAGE_HEADROOM = 48;

void manage_stop()
{
    manage_stopped = 1;
    if (manage_sched)
        schedule_stop(manage_sched);
}

// Armed before each run, it fires inside the run after the scheduler cleared
// its flag, so that a signal taken just before the run still ends it.
struct timer stop_check;

void stop_check_fired(struct timer *)
{
    if (manage_stopped)
        schedule_stop(manage_sched);
}

struct vtr_station *station_of(struct dot11_rsna *rsna)
{
    return container_of(rsna, struct vtr_station, rsna);
}

struct vtr_manager *manager_of(struct dot11_auth *auth)
{
    return container_of(auth, struct vtr_manager, auth);
}

void vtr_manage_error(const char *what, const struct vtrd_flow_id *flow_id, uint32_t node_id)
{
    int err = errno;
    fprintf(stderr, "%s flow " VANTRELD_FLOW_ID_FMT " on node%zu: %s\n", what,
            VANTRELD_FLOW_ID_ARG(flow_id), size_t(node_id), strerror(err));
}

// The flow a key operation addresses: the station's, or for a group key the
// BSS's group flow.
const struct vtrd_flow_id *key_flow(struct vtr_manager *m, struct dot11_rsna *rsna)
{
    return rsna ? &station_of(rsna)->flow_id : &m->group_flow;
}

// After the node's deletion there is nobody left to tell (the stations are
// still disconnected at the end).
bool node_gone(const struct vtr_manager *m)
{
    if (m->node_id != 0)
        return false;
    errno = ENOENT;
    return true;
}

void vtr_manage_send_eapol(struct dot11_rsna *rsna, struct packet *packet)
{
    struct vtr_station *st = station_of(rsna);
    struct vtr_manager *m = st->manager;
    if (node_gone(m))
        return;
    if (vtrc_input(m->handle, m->node_id, &st->flow_id, PORT_EAPOL, VTRD_ENCAP_ETHER, packet) < 0)
        vtr_manage_error("Failed to inject Ethernet frame on", &st->flow_id, m->node_id);
}

void vtr_manage_send_mlme(struct dot11_rsna *rsna, struct packet *packet)
{
    struct vtr_station *st = station_of(rsna);
    struct vtr_manager *m = st->manager;
    if (node_gone(m))
        return;
    if (vtrc_input(m->handle, m->node_id, &st->flow_id, PORT_MLME, VTRD_ENCAP_DOT11, packet) < 0)
        vtr_manage_error("Failed to inject 802.11 frame on", &st->flow_id, m->node_id);
}

void station_timer_fired(struct timer *timer)
{
    vtr_station_release(container_of(timer, struct vtr_station, timer));
}

// Never freed inside the authenticator's call: the loop releases it next.
void vtr_manage_deauthenticated(struct dot11_rsna *rsna)
{
    struct timer *t = &station_of(rsna)->timer;
    schedule_cancel_timer(manage_sched, t);
    schedule_add_timer(manage_sched, t, 0, station_timer_fired);
}

void vtr_manage_associate(struct dot11_rsna *rsna)
{
    struct vtr_station *st = station_of(rsna);
    struct vtr_manager *m = st->manager;
    if (node_gone(m))
        return;
    if (vtrc_associate(m->handle, m->node_id, &st->flow_id, &rsna->mib) < 0)
        vtr_manage_error("Failed to associate station on", &st->flow_id, m->node_id);
}

void vtr_manage_disassociate(struct dot11_rsna *rsna)
{
    struct vtr_station *st = station_of(rsna);
    struct vtr_manager *m = st->manager;
    if (node_gone(m))
        return;
    // The authenticator keeps the reason it disconnected with in the
    // deauthentication field; the disassociation one it never sets.
    if (vtrc_disassociate(m->handle, m->node_id, &st->flow_id,
                          rsna->mib.dot11DeauthenticateReason) < 0)
        vtr_manage_error("Failed to disassociate station on", &st->flow_id, m->node_id);
}

int vtr_manage_install_key(struct dot11_auth *auth, struct dot11_rsna *rsna, uint32_t suite,
                           unsigned index, const uint8_t *key, size_t length)
{
    struct vtr_manager *m = manager_of(auth);
    const struct vtrd_flow_id *flow = key_flow(m, rsna);
    if (node_gone(m))
        return -1;
    if (length > UINT8_MAX) {
        errno = EINVAL;
    } else if (vtrc_install_key(m->handle, m->node_id, flow, suite, uint8_t(index), key,
                                uint8_t(length)) == 0) {
        return 0;
    }
    vtr_manage_error("Failed to install key on", flow, m->node_id);
    return -1;
}

int vtr_manage_activate_key(struct dot11_rsna *rsna)
{
    struct vtr_station *st = station_of(rsna);
    struct vtr_manager *m = st->manager;
    if (node_gone(m))
        return -1;
    if (vtrc_activate_key(m->handle, m->node_id, &st->flow_id) == 0)
        return 0;
    vtr_manage_error("Failed to activate key on", &st->flow_id, m->node_id);
    return -1;
}

void vtr_manage_remove_key(struct dot11_auth *auth, struct dot11_rsna *rsna, unsigned index)
{
    struct vtr_manager *m = manager_of(auth);
    const struct vtrd_flow_id *flow = key_flow(m, rsna);
    if (node_gone(m))
        return;
    if (vtrc_remove_key(m->handle, m->node_id, flow, uint8_t(index)) < 0)
        vtr_manage_error("Failed to remove key on", flow, m->node_id);
}

int vtr_manage_get_key_tsc(struct dot11_auth *auth, struct dot11_rsna *rsna, unsigned index,
                           uint64_t *tsc)
{
    struct vtr_manager *m = manager_of(auth);
    const struct vtrd_flow_id *flow = key_flow(m, rsna);
    if (node_gone(m))
        return -1;
    uint8_t bytes[8];
    if (vtrc_get_key_tsc(m->handle, m->node_id, flow, uint8_t(index), bytes) < 0) {
        vtr_manage_error("Failed to get key TSC for", flow, m->node_id);
        return -1;
    }
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = v << 8 | bytes[i];
    *tsc = v;
    return 0;
}

// Seconds since the node last heard the station: its data and null frames
// count, which never reach the authenticator.  -1 (the authenticator then
// goes by the station's last frame to it) when the record cannot be read.
int vtr_manage_get_inactivity(struct dot11_rsna *rsna, uint32_t *seconds)
{
    struct vtr_station *st = station_of(rsna);
    struct vtr_manager *m = st->manager;
    if (node_gone(m))
        return -1;
    struct dot11_hsta_mib hsta;
    if (vtrc_get_hsta(m->handle, m->node_id, &st->flow_id, &hsta) < 0) {
        vtr_manage_error("Failed to get station record for", &st->flow_id, m->node_id);
        return -1;
    }
    if (hsta.dot11ReceiveTimeStamp == 0)
        return -1;
    // Both clocks are the system's monotonic one; the node may have stamped
    // a second this round has not reached yet.
    int32_t idle = int32_t(uint32_t(time_now.tv_sec) - hsta.dot11ReceiveTimeStamp);
    *seconds = idle > 0 ? uint32_t(idle) : 0;
    return 0;
}

void vtr_manage_timer_start(struct dot11_auth *, struct timer *timer, uint32_t ms, timer_cb cb)
{
    schedule_add_timer(manage_sched, timer, ms, cb);
}

void vtr_manage_timer_stop(struct dot11_auth *, struct timer *timer)
{
    schedule_cancel_timer(manage_sched, timer);
}

constexpr struct dot11_auth_ops vtr_manage_auth_ops = {
    vtr_manage_send_eapol,
    vtr_manage_send_mlme,
    nullptr,
    vtr_manage_deauthenticated,
    vtr_manage_associate,
    vtr_manage_disassociate,
    nullptr,
    nullptr,
    vtr_manage_install_key,
    vtr_manage_activate_key,
    vtr_manage_remove_key,
    vtr_manage_get_key_tsc,
    vtr_manage_get_inactivity,
    vtr_manage_timer_start,
    vtr_manage_timer_stop,
};

void vtr_manage_delete_node(void *user, const struct vtrd_node_mib *mib)
{
    auto *m = static_cast<struct vtr_manager *>(user);
    if (mib->vtrNodeId != m->node_id)
        return;
    // The daemon dropped the subscriptions with the node.
    m->node_id = 0;
    manage_stop();
}

void vtr_manage_mic_failure(void *user, uint32_t node_id, const struct vtrd_flow_id *)
{
    auto *m = static_cast<struct vtr_manager *>(user);
    if (node_id == m->node_id)
        dot11_auth_mic_failure(&m->auth);
}

constexpr struct vtrc_ops vtr_manage_ops = {
    nullptr, nullptr, output_packet_cb, nullptr, nullptr, vtr_manage_delete_node, nullptr,
    nullptr, nullptr, nullptr,          nullptr, vtr_manage_mic_failure,        nullptr,
};

void vtr_manage_signal(int)
{
    manage_stop();
}

// Its errors are messages it discarded: the socket pair never reports the
// daemon's end (the exit watch or the poll does), so they end nothing.
void vtr_manage_notified(void *arg, int)
{
    vtrc_process(static_cast<struct vtr_manager *>(arg)->handle);
}

void vtr_manage_daemon_exit(void *, int)
{
    manage_stop();
}

void vtr_manage_poll_daemon(struct timer *timer)
{
    if (kill(manage_daemon, 0) < 0 && errno == ESRCH)
        manage_stop();
    else
        schedule_add_timer(manage_sched, timer, POLL_MS, vtr_manage_poll_daemon);
}

void station_table_release(void *element)
{
    vtr_station_release(static_cast<struct vtr_station *>(element));
}

bool is_group(const uint8_t *mac)
{
    return mac[0] & 1;
}

// Behind a route the dump lists only the route's flow; the managed node's
// own flow of that chain answers for its station record.
bool chain_holds_node(struct vtr_manager *m, const struct vtrd_flow_mib *mib)
{
    if (mib->vtrFlowNode == m->node_id)
        return true;
    struct dot11_hsta_mib hsta;
    return vtrc_get_hsta(m->handle, m->node_id, &mib->vtrFlowId, &hsta) == 0;
}

// The group flow: the managed node's flow for a group address (its own or
// its member of a route's chain), the last in the dump winning.  Another
// node's group flow would put the group key on that node.  None found
// leaves it zero (no group key then).
void find_group_flow(struct vtr_manager *m)
{
    const struct vtrd_flow_mib *mibs = nullptr;
    int n = vtrc_dump_flows(m->handle, &mibs);
    std::vector<struct vtrd_flow_mib> groups;
    for (int i = 0; i < n; i++)
        if (is_group(mibs[i].vtrClientMAC))
            groups.push_back(mibs[i]);
    for (auto it = groups.rbegin(); it != groups.rend(); ++it) {
        if (chain_holds_node(m, &*it)) {
            m->group_flow = it->vtrFlowId;
            return;
        }
    }
}

// The PSK: 64 hexadecimal digits are the key itself, as a PSK is written
// wherever WPA is configured; any other text is a passphrase.
int set_key(struct dot11_auth_config *c, const char *key)
{
    constexpr size_t HEX_PSK = 2 * sizeof c->dot11RSNAConfigPSKValue;
    size_t len = strnlen(key, HEX_PSK + 1);
    if (len == HEX_PSK && strspn(key, "0123456789abcdefABCDEF") == HEX_PSK) {
        hex2bin(key, "", c->dot11RSNAConfigPSKValue, sizeof c->dot11RSNAConfigPSKValue);
        return 0;
    }
    return dot11_auth_config_set_passphrase(c, key);
}

// The authenticator's configuration from the request.  -1 with errno when the
// SSID or the passphrase cannot be used: never run on the default key.
int build_config(const struct vtr_request *req, const uint8_t *bssid,
                 struct dot11_auth_config *c)
{
    *c = dot11_default_auth_config;
    memcpy(c->dot11StationID, bssid, 6);
    size_t ssid_len = strnlen(req->u.manage.ssid, sizeof req->u.manage.ssid);
    if (ssid_len == 0 || ssid_len > 32) {
        errno = EINVAL;
        return -1;
    }
    if (req->u.manage.idle_period)
        c->dot11BssMaxIdlePeriod = req->u.manage.idle_period;
    memset(c->dot11DesiredSSID, 0, sizeof c->dot11DesiredSSID);
    memcpy(c->dot11DesiredSSID, req->u.manage.ssid, ssid_len);
    c->ssidLength = uint8_t(ssid_len);
    uint32_t proto = req->u.manage.protocols;
    uint32_t ciph = req->u.manage.ciphers;
    bool secure = proto & (VTR_PROTO_WPA | VTR_PROTO_RSN | VTR_PROTO_RSN256 | VTR_PROTO_FT);
    if (secure && set_key(c, req->u.manage.key) < 0)
        return -1;

    memset(c->dot11RSNAConfigAuthenticationSuite, 0, sizeof c->dot11RSNAConfigAuthenticationSuite);
    size_t n = 0;
    uint32_t *akm = c->dot11RSNAConfigAuthenticationSuite;
    if (proto & VTR_PROTO_WPA)
        akm[n++] = DOT11_AKM_WPA_PSK;
    if (proto & VTR_PROTO_RSN)
        akm[n++] = DOT11_AKM_PSK;
    if (proto & VTR_PROTO_RSN256)
        akm[n++] = DOT11_AKM_PSK_SHA256;
    if (proto & VTR_PROTO_FT) {
        akm[n++] = DOT11_AKM_FT_PSK;
        c->dot11FTMobilityDomainID = 1;
        memset(c->dot11FTR0KeyHolderID, 0, sizeof c->dot11FTR0KeyHolderID);
        memcpy(c->dot11FTR0KeyHolderID, "vtr", 3);
        c->r0khIdLength = 3;
        c->authOptions |= DOT11_AUTH_FT_ACTIVATED;
    }
    if (secure)
        c->authOptions |= DOT11_AUTH_RSNA_ACTIVATED;
    else
        c->authOptions &= ~DOT11_AUTH_RSNA_ACTIVATED;

    memset(c->dot11RSNAConfigPairwiseCipher, 0, sizeof c->dot11RSNAConfigPairwiseCipher);
    n = 0;
    uint32_t *pw = c->dot11RSNAConfigPairwiseCipher;
    if (ciph & VTR_CIPHER_CCMP) {
        c->dot11RSNAConfigGroupCipher = DOT11_CIPHER_CCMP;
        pw[n++] = DOT11_CIPHER_CCMP;
        if (proto & VTR_PROTO_WPA)
            pw[n++] = DOT11_CIPHER_WPA_CCMP;
    }
    if (ciph & VTR_CIPHER_TKIP) {
        c->dot11RSNAConfigGroupCipher = DOT11_CIPHER_TKIP;
        pw[n++] = DOT11_CIPHER_TKIP;
        if (proto & VTR_PROTO_WPA)
            pw[n++] = DOT11_CIPHER_WPA_TKIP;
    }
    return 0;
}

// What start made, for the end and for a start failure.
struct manage_run {
    struct vtr_manager m = {};
    struct mempool *pool = nullptr;
    bool auth_ready = false;
    int watch = -1;
    bool handlers = false;
    struct sigaction saved[2] = {};

    ~manage_run()
    {
        if (handlers) {
            sigaction(SIGINT, &saved[0], nullptr);
            sigaction(SIGTERM, &saved[1], nullptr);
        }
        // Every station is disconnected while the handle can still speak.
        hashtable_delete(m.stations);
        if (auth_ready)
            dot11_auth_cleanup(&m.auth);
        vtrc_delete(m.handle);
        if (watch >= 0)
            close(watch);
        if (manage_sched)
            schedule_destroy(manage_sched);
        manage_sched = nullptr;
        if (pool)
            mempool_put(pool);
    }
};

int start_failed()
{
    fprintf(stderr, "Failed to manage service: %s\n", strerror(errno));
    return -1;
}

} // namespace

struct vtr_station *vtr_station_create(struct vtr_manager *m, const struct vtrd_flow_id *flow_id,
                                       const uint8_t *mac)
{
    auto *st = static_cast<struct vtr_station *>(calloc(1, sizeof(struct vtr_station)));
    if (!st)
        return nullptr;
    st->manager = m;
    st->flow_id = *flow_id;
    timer_init(&st->timer);
    hashlink_init(&st->link);
    dot11_auth_init_sta(&m->auth, &st->rsna, mac);
    memcpy(st->rsna.mib.dot11StationID, mac, 6);
    struct hashlink *twin = hashtable_insert(m->stations, &st->link);
    if (!twin && hashlink_used(&st->link))
        return st;
    // Refused (the table is clearing) or displaced a twin: neither happens
    // from the notification path, but the twin keeps its place and nothing
    // freed stays linked.
    if (twin)
        hashtable_insert(m->stations, twin);
    dot11_auth_release_sta(&st->rsna);
    free(st);
    return nullptr;
}

void vtr_station_release(struct vtr_station *st)
{
    struct vtr_manager *m = st->manager;
    dot11_auth_disconnect(&st->rsna, 1);
    dot11_auth_release_sta(&st->rsna);
    schedule_cancel_timer(manage_sched, &st->timer);
    // While the table clears it has unlinked the station already.
    if (hashlink_used(&st->link))
        hashtable_remove(m->stations, &st->link);
    free(st);
}

void output_packet_cb(void *user, uint32_t node_id, const struct vtrd_flow_id *flow_id,
                      uint8_t, uint8_t encap, struct packet *packet)
{
    auto *m = static_cast<struct vtr_manager *>(user);
    if (node_id != m->node_id || !packet)
        return;
    const uint8_t *mac;
    if (encap == VTRD_ENCAP_DOT11 && packet->_fragsize >= 24)
        mac = packet->data + 10;
    else if (encap == VTRD_ENCAP_ETHER && packet->_fragsize >= 14)
        mac = packet->data + 6;
    else
        return;
    if (is_group(mac))
        return;
    struct vtr_station *st = nullptr;
    if (struct hashlink *l = hashtable_find(m->stations, mac))
        st = static_cast<struct vtr_station *>(hashtable_element(m->stations, l));
    else
        st = vtr_station_create(m, flow_id, mac);
    if (!st)
        return;
    if (encap == VTRD_ENCAP_DOT11)
        dot11_auth_recv_mlme(&st->rsna, packet);
    else
        dot11_auth_recv_tods(&st->rsna, packet);
}

int vtr_manage(const char *path, const struct vtr_request *req, pid_t pid)
{
    manage_run run;
    struct vtr_manager *m = &run.m;
    m->node_id = req->u.manage.node_id;
    manage_daemon = pid;
    manage_stopped = 0;
    time_update();

    manage_sched = schedule_create();
    struct hashtable_options o = hashtable_fixed_options;
    o.release = station_table_release;
    constexpr int link_off = int(offsetof(vtr_station, link));
    constexpr int key_off = int(offsetof(vtr_station, rsna) + offsetof(dot11_rsna, mib) +
                                offsetof(dot11_rsna_mib, dot11StationID)) -
                            link_off;
    m->stations = hashtable_create(6, 0, key_off, link_off, false, false, &o);
    struct packet_config pc = packet_config_default;
    pc.headroom = MANAGE_HEADROOM;
    run.pool = packet_pool_create(&pc);
    if (!manage_sched || !m->stations || !run.pool) {
        if (errno == 0)
            errno = ENOMEM;
        return start_failed();
    }

    m->handle = vtrc_create(path, &vtr_manage_ops, run.pool, m);
    if (!m->handle)
        return start_failed();
    struct dot11_hmac_mib hmac;
    if (vtrc_get_hmac(m->handle, m->node_id, &hmac) < 0)
        return start_failed();
    find_group_flow(m);

    struct dot11_auth_config config;
    if (build_config(req, hmac.dot11StationID, &config) < 0)
        return start_failed();
    dot11_lib_init();
    if (dot11_auth_init(&m->auth, &config, &vtr_manage_auth_ops, nullptr, run.pool) < 0) {
        if (errno == 0)
            errno = EINVAL;
        return start_failed();
    }
    run.auth_ready = true;

    // Written back only when the flag changes: Tune-HMAC restarts the BSS,
    // which the node refuses while it has flows (its group flow, say).
    uint32_t options = hmac.hmacOptions;
    if (config.authOptions & DOT11_AUTH_RSNA_ACTIVATED)
        hmac.hmacOptions |= DOT11_HMAC_RSNA;
    else
        hmac.hmacOptions &= ~DOT11_HMAC_RSNA;
    if (hmac.hmacOptions != options && vtrc_tune_hmac(m->handle, m->node_id, &hmac) < 0)
        return start_failed();

    if (vtrc_subscribe_output(m->handle, m->node_id, PORT_MLME) < 0 ||
        vtrc_subscribe_output(m->handle, m->node_id, PORT_EAPOL) < 0 ||
        vtrc_subscribe_delete(m->handle, m->node_id) < 0 ||
        vtrc_subscribe_private(m->handle, m->node_id) < 0)
        return start_failed();
    if (schedule_add_reader(manage_sched, vtrc_fd(m->handle), vtr_manage_notified, m) < 0)
        return start_failed();

    run.watch = proc_watch_exit(pid);
    if (run.watch >= 0) {
        if (schedule_add_reader(manage_sched, run.watch, vtr_manage_daemon_exit, nullptr) < 0)
            return start_failed();
        // The watch hears only of exits after it was set up.
        if (kill(pid, 0) < 0 && errno == ESRCH)
            manage_stop();
    } else {
        timer_init(&poll_timer);
        schedule_add_timer(manage_sched, &poll_timer, 0, vtr_manage_poll_daemon);
    }

    struct sigaction sa = {};
    sa.sa_handler = vtr_manage_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &run.saved[0]);
    sigaction(SIGTERM, &sa, &run.saved[1]);
    run.handlers = true;

    // A run ends at a stop (0) or at a signal taken in its wait (EINTR).
    timer_init(&stop_check);
    do {
        schedule_cancel_timer(manage_sched, &stop_check);
        schedule_add_timer(manage_sched, &stop_check, 0, stop_check_fired);
    } while (!manage_stopped && schedule_run(manage_sched, 0) < 0 && errno == EINTR);

    if (m->node_id != 0) {
        vtrc_unsubscribe_output(m->handle, m->node_id, PORT_MLME);
        vtrc_unsubscribe_output(m->handle, m->node_id, PORT_EAPOL);
        vtrc_unsubscribe_delete(m->handle, m->node_id);
        vtrc_unsubscribe_private(m->handle, m->node_id);
    }
    return 0;
}
