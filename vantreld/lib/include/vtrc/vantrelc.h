// Client of the data plane's control socket: one synchronous request and
// reply per call, notifications dispatched to a table of callbacks, packets
// injected one-way with their header written into the packet's headroom.
// A handle is used from one thread; nothing is locked.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "lib80211/dot11_mib.h"
#include "libcommon/array.h"
#include "libcommon/log.h"
#include "libcommon/mempool.h"
#include "libvantreld/vantreld_filter.h"
#include "libvantreld/vantreld_msg.h"
#include "libvantreld/vtrd_mib.h"

struct packet;
struct uclient;
struct userver;

// Notification callbacks; any slot may be null (the notification is then
// dropped).  Records and flow IDs point to aligned copies valid during the
// call; a packet carries one reference of the library, released after the
// call: a callback that keeps it takes its own.
struct vtrc_ops {
    void (*divert)(void *user, uint32_t device_id, uint8_t encap, struct packet *packet);
    void (*input)(void *user, uint32_t node_id, const struct vtrd_flow_id *flow_id, uint8_t port,
                  uint8_t encap, struct packet *packet);
    void (*output)(void *user, uint32_t node_id, const struct vtrd_flow_id *flow_id, uint8_t port,
                   uint8_t encap, struct packet *packet);
    void (*drop)(void *user, uint32_t node_id, const struct vtrd_flow_id *flow_id, uint8_t port,
                 uint8_t encap, struct packet *packet);
    void (*delete_device)(void *user, const struct vtrd_dev_mib *mib);
    void (*delete_node)(void *user, const struct vtrd_node_mib *mib);
    void (*delete_flow)(void *user, const struct vtrd_flow_mib *mib);
    void (*new_flow)(void *user, const struct vtrd_flow_mib *mib);
    void (*channel_switch)(void *user, uint32_t device_id);
    void (*associated)(void *user, uint32_t node_id, const struct vtrd_flow_id *flow_id);
    void (*disassociated)(void *user, uint32_t node_id, const struct vtrd_flow_id *flow_id,
                          uint16_t reason);
    void (*mic_failure)(void *user, uint32_t node_id, const struct vtrd_flow_id *flow_id);
    void (*quota_reached)(void *user, uint32_t node_id, const struct vtrd_flow_id *flow_id);
};

// What is left to read of the last accepted reply body.
struct vtrc_reply {
    uint8_t *data; // first unread byte's base: the body behind the 8-byte header
    uint32_t cursor;
    uint32_t length;
};

struct vtrc {
    struct vtrc_ops ops;
    struct uclient *client; // owned
    struct mempool *pool;   // notification packets come from here; not owned, may be null
    struct array request;   // the request being built (bytes)
    struct vtrc_reply reply;
    void *user; // first argument of every callback
    // The last reply, copied from the IPC client's buffer to an aligned one
    // so that the records a list call points to can be read in place.
    struct array _reply;
};

// ---- handle, notifications, transactions ----

// Connects to the daemon's control socket `path` (its socket base, a dot and
// its process ID).  `ops` (may be null) is copied; `pool` is needed only for
// packet notifications.  Returns the handle, or null with errno.
struct vtrc *vtrc_create(const char *path, const struct vtrc_ops *ops, struct mempool *pool,
                         void *user);
// Closes the connection and frees the handle; null is ignored.
void vtrc_delete(struct vtrc *handle);
// The descriptor on which notifications arrive: its read callback calls
// vtrc_process.
int vtrc_fd(const struct vtrc *handle);
// Reads and dispatches one notification.  Returns its length, also when it
// was discarded, or -1 with the IPC client's errno (EAGAIN: none queued).
ssize_t vtrc_process(struct vtrc *handle);
// Makes the handle's client an upstream of `server`: the checks and log
// requests the server receives then reach the data plane too.
void vtrc_link_userver(struct vtrc *handle, struct userver *server);

// Opens a transaction: returns what the IPC client's configure returns.  0
// means a commit is owed; -1 (a timeout) means the client has already undone
// a configure that may have arrived late, and no commit may follow.
int vtrc_configure(struct vtrc *handle);
// The same, but a refused configure (an unprivileged sender) is -1 with
// EPERM: for the command that only opens configure mode.
int vtrc_try_configure(struct vtrc *handle);
// Closes a transaction: 0, or -1 with errno.
int vtrc_commit(struct vtrc *handle);
// Scope-exit form of vtrc_commit for a variable that holds the handle only
// once vtrc_configure succeeded (null: nothing to commit).  errno survives:
//   struct vtrc *guard __attribute__((cleanup(vtrc_commit_guard))) = h;
void vtrc_commit_guard(struct vtrc **handle);
// 0 when the data plane is out of configure mode and its checks pass, else -1.
int vtrc_check(struct vtrc *handle);
// The daemon's log configuration: 0, or -1 with errno (EBADMSG: short reply).
int vtrc_get_log(struct vtrc *handle, struct log_config *config);
int vtrc_set_log(struct vtrc *handle, const struct log_config *config);

// ---- requests ----
//
// Each returns 0 (or a count, or a pointer) on success; -1 (null) with errno:
// the IPC client's error, the daemon's status for a refused command, EBADMSG
// for a reply that is short, of the wrong type or holds fewer records than it
// announces, ENOENT for a Get whose reply holds no record, EMSGSIZE for a
// request above one datagram.  Records are copied to and from caller storage
// byte for byte.  Pointers into a reply stay valid until the next request on
// the handle.

int vtrc_get_mempool(struct vtrc *handle, const char *name, struct mempool_info *info,
                     const struct mempool_site **sites);
int vtrc_dump_mempools(struct vtrc *handle, const struct mempool_info **pools);

// Add and Tune calls overwrite the record with the daemon's.
int vtrc_add_device(struct vtrc *handle, struct vtrd_dev_mib *mib);
int vtrc_get_device(struct vtrc *handle, uint32_t device_id, struct vtrd_dev_mib *mib);
int vtrc_remove_device(struct vtrc *handle, uint32_t device_id, struct vtrd_dev_mib *mib);
int vtrc_dump_devices(struct vtrc *handle, const struct vtrd_dev_mib **mibs);

// Socket addresses travel as 28 bytes (IPv4, IPv6, packet); null sends zeroes.
int vtrc_add_socket(struct vtrc *handle, struct vtrd_sock_mib *mib);
int vtrc_get_socket(struct vtrc *handle, const struct sockaddr *address, struct vtrd_sock_mib *mib);
int vtrc_remove_socket(struct vtrc *handle, const struct sockaddr *address,
                       struct vtrd_sock_mib *mib);
int vtrc_dump_sockets(struct vtrc *handle, const struct vtrd_sock_mib **mibs);

int vtrc_add_node(struct vtrc *handle, struct vtrd_node_mib *mib, const struct vantreld_link *links,
                  uint32_t num_links);
int vtrc_get_node(struct vtrc *handle, uint32_t node_id, struct vtrd_node_mib *mib);
int vtrc_remove_node(struct vtrc *handle, uint32_t node_id, struct vtrd_node_mib *mib);
int vtrc_dump_nodes(struct vtrc *handle, const struct vtrd_node_mib **mibs);
int vtrc_get_chain(struct vtrc *handle, uint32_t node_id, const struct vantreld_link **links);

int vtrc_add_flow(struct vtrc *handle, struct vtrd_flow_mib *mib);
int vtrc_tune_flow(struct vtrc *handle, struct vtrd_flow_mib *mib);
int vtrc_get_flow(struct vtrc *handle, const struct vtrd_flow_id *flow_id,
                  struct vtrd_flow_mib *mib);
int vtrc_remove_flow(struct vtrc *handle, const struct vtrd_flow_id *flow_id,
                     struct vtrd_flow_mib *mib);
int vtrc_dump_flows(struct vtrc *handle, const struct vtrd_flow_mib **mibs);

// A flow's multicast groups: `macs` points to n 6-byte addresses.  Tune
// operations: 0 replace, 1 add, 2 remove.
int vtrc_get_groups(struct vtrc *handle, const struct vtrd_flow_id *flow_id, const uint8_t **macs);
int vtrc_tune_groups(struct vtrc *handle, const struct vtrd_flow_id *flow_id, uint32_t operation,
                     const uint8_t *macs, uint32_t count);

// IP layer of a UDP/IP device: 8-byte configuration, 112-byte IPv4 and IPv6
// counter blocks; each destination may be null.
int vtrc_get_inet(struct vtrc *handle, uint32_t device_id, void *config, void *ipv4, void *ipv6);

// `id`: a node, or a device by interface index with bit 31 set; the _device_
// forms set that bit themselves.
int vtrc_get_phy(struct vtrc *handle, uint32_t id, struct dot11_phy_mib *phy);
int vtrc_get_device_phy(struct vtrc *handle, uint32_t device_id, struct dot11_phy_mib *phy);
int vtrc_tune_phy(struct vtrc *handle, uint32_t device_id, const struct dot11_phy_mib *phy);
int vtrc_get_lmac(struct vtrc *handle, uint32_t id, struct dot11_lmac_mib *lmac);
int vtrc_get_device_lmac(struct vtrc *handle, uint32_t device_id, struct dot11_lmac_mib *lmac);
int vtrc_tune_lmac(struct vtrc *handle, uint32_t node_id, const struct dot11_lmac_mib *lmac);
int vtrc_tune_template(struct vtrc *handle, uint32_t node_id, const void *bytes, uint32_t length);
int vtrc_get_hmac(struct vtrc *handle, uint32_t node_id, struct dot11_hmac_mib *hmac);
int vtrc_tune_hmac(struct vtrc *handle, uint32_t node_id, const struct dot11_hmac_mib *hmac);
// 128-byte TCP/IP counter record.
int vtrc_get_tcpip(struct vtrc *handle, uint32_t node_id, void *counters);

// Per-flow calls: a node ID and the flow's ID.
int vtrc_get_lsta(struct vtrc *handle, uint32_t node_id, const struct vtrd_flow_id *flow_id,
                  struct dot11_lsta_mib *lsta);
int vtrc_tune_lsta(struct vtrc *handle, uint32_t node_id, const struct vtrd_flow_id *flow_id,
                   const struct dot11_lsta_mib *lsta);
int vtrc_get_hsta(struct vtrc *handle, uint32_t node_id, const struct vtrd_flow_id *flow_id,
                  struct dot11_hsta_mib *hsta);
int vtrc_associate(struct vtrc *handle, uint32_t node_id, const struct vtrd_flow_id *flow_id,
                   const struct dot11_rsna_mib *rsna);
int vtrc_disassociate(struct vtrc *handle, uint32_t node_id, const struct vtrd_flow_id *flow_id,
                      uint16_t reason);
int vtrc_install_key(struct vtrc *handle, uint32_t node_id, const struct vtrd_flow_id *flow_id,
                     uint32_t cipher, uint8_t key_index, const uint8_t *key, uint8_t key_length);
int vtrc_activate_key(struct vtrc *handle, uint32_t node_id, const struct vtrd_flow_id *flow_id);
int vtrc_remove_key(struct vtrc *handle, uint32_t node_id, const struct vtrd_flow_id *flow_id,
                    uint8_t key_index);
int vtrc_get_key_tsc(struct vtrc *handle, uint32_t node_id, const struct vtrd_flow_id *flow_id,
                     uint8_t key_index, uint8_t tsc[8]);
// 24-byte quota record.
int vtrc_get_quota(struct vtrc *handle, uint32_t node_id, const struct vtrd_flow_id *flow_id,
                   void *quota);
int vtrc_install_quota(struct vtrc *handle, uint32_t node_id, const struct vtrd_flow_id *flow_id,
                       const void *quota);
int vtrc_get_rules(struct vtrc *handle, uint32_t node_id, const struct vtrd_flow_id *flow_id,
                   const struct ipfw_rule_spec **rules);
// Replaces the flow's rules inside one transaction, in as many messages as
// needed.  When a later message fails, the rules installed before are put
// back, so a failure never leaves part of the new set in place.  Nothing is
// sent when the configure request goes unanswered (the IPC client has then
// undone it); a refused configure leaves the refusal to the messages.
int vtrc_install_rules(struct vtrc *handle, uint32_t node_id, const struct vtrd_flow_id *flow_id,
                       const struct ipfw_rule_spec *rules, uint32_t count);
// The redirect URL, always terminated (an empty string when none), inside
// the reply; null with errno on failure.
const char *vtrc_get_url(struct vtrc *handle, uint32_t node_id, const struct vtrd_flow_id *flow_id);
// `url` null clears it.
int vtrc_install_url(struct vtrc *handle, uint32_t node_id, const struct vtrd_flow_id *flow_id,
                     const char *url);

// Rules per Install-Rules message: what one datagram holds.
constexpr uint32_t VTRC_RULES_PER_MESSAGE = 7;

// ---- subscriptions: 0 when the daemon accepted, else -1 with errno ----

int vtrc_subscribe_divert(struct vtrc *handle, uint32_t device_id);
int vtrc_unsubscribe_divert(struct vtrc *handle, uint32_t device_id);
int vtrc_subscribe_input(struct vtrc *handle, uint32_t node_id, uint8_t port);
int vtrc_subscribe_output(struct vtrc *handle, uint32_t node_id, uint8_t port);
int vtrc_unsubscribe_output(struct vtrc *handle, uint32_t node_id, uint8_t port);
int vtrc_subscribe_drop(struct vtrc *handle, uint32_t node_id, uint8_t port);
// `id`: 0 every object, a device with bit 31 set, else a node.
int vtrc_subscribe_delete(struct vtrc *handle, uint32_t id);
int vtrc_unsubscribe_delete(struct vtrc *handle, uint32_t id);
int vtrc_subscribe_private(struct vtrc *handle, uint32_t id);
int vtrc_unsubscribe_private(struct vtrc *handle, uint32_t id);

// ---- injection: one-way, no reply; the caller keeps its packet ----
//
// The header goes into the packet's headroom (14 bytes for a device, 27 for
// a flow) and the packet's own buffer is sent; a packet of several fragments
// is joined into the handle's request buffer first.  0, or -1 with errno:
// ENOBUFS (headroom too small, "Out of buffer space"), EMSGSIZE (header and
// packet above one datagram), or the IPC client's error.
int vtrc_receive(struct vtrc *handle, uint32_t device_id, uint8_t encap, struct packet *packet);
int vtrc_transmit(struct vtrc *handle, uint32_t device_id, uint8_t encap, struct packet *packet);
int vtrc_input(struct vtrc *handle, uint32_t node_id, const struct vtrd_flow_id *flow_id,
               uint8_t port, uint8_t encap, struct packet *packet);
int vtrc_output(struct vtrc *handle, uint32_t node_id, const struct vtrd_flow_id *flow_id,
                uint8_t port, uint8_t encap, struct packet *packet);
