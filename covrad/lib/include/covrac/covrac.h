// Client of the control-plane daemon's local socket: one function per
// request of the local protocol, the IPC layer's transaction and log
// requests, subscriptions by notification category and the decoding of
// notifications into callbacks.  One request and one reply at a time; a
// client is used from one thread and nothing is locked.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "lib80211/dot11_mib.h"
#include "libcommon/array.h"
#include "libcommon/log.h"
#include "libcommon/mempool.h"
#include "libcovrad/covrad_mib.h"

struct uclient;

// Notification callbacks, in the order of the daemon's notification groups.
// Each gets a private copy of the notification's management record, valid
// during the call; the 802.11 records behind it are not passed on.  A slot
// may be null: its notifications are dropped.
struct covrac_ops {
    void (*new_port)(void *user, const struct covraPort *port);
    void (*delete_port)(void *user, const struct covraPort *port);
    void (*new_control)(void *user, const struct covraControl *control);
    void (*delete_control)(void *user, const struct covraControl *control);
    void (*new_device)(void *user, const struct covraDevice *device);
    void (*delete_device)(void *user, const struct covraDevice *device);
    void (*new_radio)(void *user, const struct covraRadio *radio);
    void (*delete_radio)(void *user, const struct covraRadio *radio);
    void (*new_service)(void *user, const struct covraService *service);
    void (*delete_service)(void *user, const struct covraService *service);
    void (*new_vif)(void *user, const struct covraRadioBSS *vif);
    void (*delete_vif)(void *user, const struct covraRadioBSS *vif);
    void (*new_vap)(void *user, const struct covraServiceBSS *vap);
    void (*delete_vap)(void *user, const struct covraServiceBSS *vap);
    void (*new_flow)(void *user, const struct covraFlow *flow);
    void (*delete_flow)(void *user, const struct covraFlow *flow);
};

// Request flag: an Add answers an existing object with its record, a Remove
// a missing one with a bare success.
constexpr uint32_t COVRAC_FORCE = 1;

struct covrac {
    struct covrac_ops ops;
    struct uclient *uc; // owned
    struct array req;   // the request being built (bytes)
    // What is left of the last accepted reply's body; it lies in the IPC
    // client's buffer until the next request.
    const uint8_t *rsp;
    uint32_t rsp_off;
    uint32_t rsp_len;
    uint32_t flags;     // COVRAC_FORCE or 0, sent with every request
    uint32_t status_ok; // bit 0: a forced request may be answered by a bare success
    void *user;         // first argument of every callback
};

// Notification categories of covrac_subscribe: bit n of a listen mask.
enum covrac_category : uint32_t {
    COVRAC_PORT = 0,
    COVRAC_CONTROL = 1,
    COVRAC_DEVICE = 2,
    COVRAC_RADIO = 3,
    COVRAC_SERVICE = 4,
    COVRAC_VIF = 5,
    COVRAC_VAP = 6,
    COVRAC_FLOW = 7,
};
constexpr uint32_t COVRAC_CATEGORIES = 8;

// ---- connection, notifications, IPC-layer requests ----

// Connects to the daemon's socket `path`.  `ops` (may be null) is copied and
// `user` kept with it; `flags` (COVRAC_FORCE or 0) goes with every request.
// Returns the client, or null with errno (the IPC client's, or ENOMEM after
// logging).
struct covrac *covrac_open(const char *path, const struct covrac_ops *ops, void *user,
                           uint32_t flags);
// Closes the connection and frees the client; null is ignored.
void covrac_close(struct covrac *client);
// The descriptor on which notifications arrive.
int covrac_fd(const struct covrac *client);
// Reads one notification and calls its slot.  Returns its length, also when
// it was dropped (short, of another type, or no slot), or -1 with the IPC
// client's errno (EAGAIN: none queued).
ssize_t covrac_process(struct covrac *client);
// The New and Delete notification types of a category: 0, or -1 with EINVAL
// above 7.
int covrac_event_types(uint32_t category, uint32_t *new_type, uint32_t *delete_type);
// Subscribes to both types of a category inside a transaction: 0 or -1.
int covrac_subscribe(struct covrac *client, uint32_t category);
// What the IPC client's configure and commit return.
int covrac_configure(struct covrac *client);
int covrac_commit(struct covrac *client);
// 0 when the daemon acknowledges the check, else -1.
int covrac_check(struct covrac *client);
// The daemon's 12-byte log configuration: 0 or -1 with errno.
int covrac_get_log(struct covrac *client, struct log_config *config);
int covrac_set_log(struct covrac *client, const struct log_config *config);

// ---- requests ----
//
// Each returns 0, or the record count of a list, or -1 with errno: the IPC
// client's error, the daemon's error number from a Status reply, EBADMSG for
// a reply that is short, malformed or of the wrong type, ENAMETOOLONG for a
// host or pool name that does not fit its field (nothing is sent).  Records
// are copied out of the reply in order; a null out-pointer skips its record.
// A list goes into the caller's array (array_init'ed or wrapped): emptied,
// its element size set to the record's, filled; the caller frees it.  A
// failed call copies nothing into an array.

int covrac_get_mempool(struct covrac *client, const char *name, struct mempool_info *info,
                       struct array *sites);
int covrac_dump_mempools(struct covrac *client, struct array *pools);

// `host` empty or null: the controller in use.
int covrac_get_control(struct covrac *client, const char *host, struct covraControl *control);
// Add and Modify overwrite the record with the daemon's.
int covrac_add_control(struct covrac *client, struct covraControl *control);
int covrac_remove_control(struct covrac *client, const char *host, struct covraControl *control);
int covrac_modify_control(struct covrac *client, struct covraControl *control);
int covrac_dump_controls(struct covrac *client, struct array *controls);

int covrac_get_port(struct covrac *client, struct covraPort *port);
int covrac_get_device(struct covrac *client, struct covraDevice *device);

int covrac_get_radio(struct covrac *client, uint32_t ifindex, struct covraRadio *radio,
                     struct dot11_phy_mib *phy, struct dot11_lmac_mib *lmac);
int covrac_add_radio(struct covrac *client, struct covraRadio *radio, struct dot11_phy_mib *phy,
                     struct dot11_lmac_mib *lmac);
int covrac_remove_radio(struct covrac *client, uint32_t ifindex, struct covraRadio *radio,
                        struct dot11_phy_mib *phy, struct dot11_lmac_mib *lmac);
int covrac_modify_radio(struct covrac *client, struct covraRadio *radio, struct dot11_phy_mib *phy,
                        struct dot11_lmac_mib *lmac);
int covrac_dump_radios(struct covrac *client, struct array *radios);

int covrac_get_service(struct covrac *client, uint32_t ifindex, struct covraService *service,
                       struct dot11_auth_config *auth);
int covrac_add_service(struct covrac *client, struct covraService *service,
                       struct dot11_auth_config *auth);
int covrac_remove_service(struct covrac *client, uint32_t ifindex, struct covraService *service,
                          struct dot11_auth_config *auth);
int covrac_modify_service(struct covrac *client, struct covraService *service,
                          struct dot11_auth_config *auth);
int covrac_dump_services(struct covrac *client, struct array *services);

int covrac_dump_bindings(struct covrac *client, uint32_t ifindex, struct array *bindings);

int covrac_get_vif(struct covrac *client, uint32_t ifindex, const uint8_t bssid[6],
                   struct covraRadioBSS *vif, struct dot11_phy_mib *phy,
                   struct dot11_lmac_mib *lmac);
int covrac_dump_vifs(struct covrac *client, uint32_t ifindex, struct array *vifs);

int covrac_get_vap(struct covrac *client, uint32_t ifindex, const uint8_t bssid[6],
                   struct covraServiceBSS *vap, struct dot11_auth_config *auth,
                   struct dot11_hmac_mib *hmac);
int covrac_dump_vaps(struct covrac *client, uint32_t ifindex, struct array *vaps);

int covrac_get_flow(struct covrac *client, const uint8_t bssid[6], const uint8_t mac[6],
                    struct covraFlow *flow, struct dot11_lsta_mib *lsta,
                    struct dot11_hsta_mib *hsta, struct dot11_rsna_mib *rsna);
// Answered by a bare Status.
int covrac_modify_flow(struct covrac *client, const struct covraFlow *flow);
// Each filter 0 (or null) = none.
int covrac_dump_flows(struct covrac *client, uint32_t ifindex, const uint8_t bssid[6],
                      const uint8_t mac[6], struct array *flows);

int covrac_get_survey(struct covrac *client, const uint8_t mac[6],
                      struct covraClientSurvey *survey);
int covrac_dump_surveys(struct covrac *client, struct array *surveys);

// ---- the request functions' steps ----

// Starts a request of `type` with the client's flags: 0 or -1.
int covrac_begin(struct covrac *client, uint32_t type);
// Appends `size` bytes copied from `data`, or zeros: 0 or -1.
int covrac_put(struct covrac *client, const void *data, size_t size);
// Appends a name field of `size` bytes, zero-padded; -1 with ENAMETOOLONG
// (nothing appended) when the text does not fit with its terminator: a name
// cut short could name another object.
int covrac_put_string(struct covrac *client, const char *text, size_t size);
// Sends the request and accepts a reply of type `expected`: 0 or -1.
int covrac_response(struct covrac *client, uint32_t expected);
// Takes the next `size` bytes of the reply into `out` (null: skips them):
// 0, or -1 with EBADMSG when fewer are left.
int covrac_extract(struct covrac *client, void *out, size_t size);
// Takes the next n records of `size` bytes into `ary` (null: skips them):
// 0, or -1 with EBADMSG when fewer are left (the array is then untouched),
// or with array_grow's errno.
int covrac_export(struct covrac *client, struct array *ary, uint32_t n, size_t size);
