// The daemon's index of its devices, sockets, nodes, flows and multicast
// group memberships.  Every index is intrusive: the objects embed the links.
// The table holds one reference to every device, socket and node and owns
// every flow.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libcommon/array.h"
#include "libcommon/hashtable.h"
#include "libcommon/multitable.h"

struct vantreld_link;
struct vtrd_ctl;
struct vtrd_dev;
struct vtrd_flow;
struct vtrd_flow_id;
struct vtrd_group;
struct vtrd_node;
struct vtrd_node_mib;
struct vtrd_sock;
struct vtrd_sockaddr;

struct vtrd_table {
    struct vtrd_ctl *ctl;
    struct hashtable *flows_by_id;
    struct hashtable *flows_by_inet;
    struct hashtable *flows_by_inet6;
    struct multitable *flows_by_bssid;
    struct multitable *flows_by_client;
    struct multitable *classes[16]; // broadcast 0-7, multicast 8-15: 4 * group flag + class
    struct multitable *group_flows; // group-client flows by node ID
    struct hashtable *nodes_by_id;
    struct hashtable *nodes_by_identity;
    struct multitable *nodes_by_peer;
    struct hashtable *sockets_by_addr;
    struct multitable *sockets_by_dev;
    struct multitable *sockets_by_inet;
    struct multitable *sockets_by_inet6;
    struct hashtable *devices;
    struct multitable *groups_by_addr;
    struct multitable *groups_by_suffix; // counted
    struct array links;                  // struct vantreld_link scratch for identities
    uint32_t last_node_id;
};

// Null after logging why.
struct vtrd_table *vtrd_table_create(struct vtrd_ctl *ctl);
// Releases every flow, node, socket, device and group; null is ignored.
void vtrd_table_destroy(struct vtrd_table *table);

struct vtrd_dev *vtrd_table_find_device(struct vtrd_table *table, uint32_t id);
// Only when not yet linked; the table's reference is the caller's.
void vtrd_table_insert_device(struct vtrd_table *table, struct vtrd_dev *dev);
// When linked: unlinks and sends Delete-Device.  The reference stays the caller's.
void vtrd_table_remove_device(struct vtrd_table *table, struct vtrd_dev *dev);
size_t vtrd_table_count_devices(const struct vtrd_table *table);

struct vtrd_sock *vtrd_table_find_socket(struct vtrd_table *table,
                                         const struct vtrd_sockaddr *addr);
// The device's socket inserted last; the others follow on its device link.
struct vtrd_sock *vtrd_table_find_device_socket(struct vtrd_table *table, uint32_t dev_id);
struct vtrd_sock *vtrd_table_find_socket4(struct vtrd_table *table, const void *addr4,
                                          unsigned proto);
struct vtrd_sock *vtrd_table_find_socket6(struct vtrd_table *table, const void *addr6,
                                          unsigned proto);
void vtrd_table_insert_socket(struct vtrd_table *table, struct vtrd_sock *sock);
void vtrd_table_remove_socket(struct vtrd_table *table, struct vtrd_sock *sock);
size_t vtrd_table_count_sockets(const struct vtrd_table *table);

struct vtrd_node *vtrd_table_find_node(struct vtrd_table *table, uint32_t id);
// The node equal in identity to a requested record and its chain links, or null.
struct vtrd_node *vtrd_table_find_node_by_identity(struct vtrd_table *table,
                                                   const struct vtrd_node_mib *mib,
                                                   const struct vantreld_link *links, size_t count);
// The first node whose peer has that family and IP address (port ignored).
struct vtrd_node *vtrd_table_find_node_by_peer(struct vtrd_table *table,
                                               const struct vtrd_sockaddr *addr);
// Only when not yet linked: gives the next node ID, indexes by ID and peer.
void vtrd_table_insert_node(struct vtrd_table *table, struct vtrd_node *node);
// Computes and stores the node's identity and indexes it: 0, or -1 when the
// link scratch cannot grow.
int vtrd_table_index_node(struct vtrd_table *table, struct vtrd_node *node);
// When linked: unlinks from the node indexes and sends Delete-Node.
void vtrd_table_remove_node(struct vtrd_table *table, struct vtrd_node *node);
size_t vtrd_table_count_nodes(const struct vtrd_table *table);
// The MD5 identity of a node record and its chain links (sorted in place).
void vtrd_node_identity(const struct vtrd_node_mib *mib, struct vantreld_link *links, size_t count,
                        uint8_t identity[16]);

// Either orientation of the ID.
struct vtrd_flow *vtrd_table_find_flow(struct vtrd_table *table, const struct vtrd_flow_id *id);
struct vtrd_flow *vtrd_table_find_flow_by_bssid(struct vtrd_table *table, const uint8_t *bssid,
                                                const uint8_t *client);
// The client's most recently touched flow.
struct vtrd_flow *vtrd_table_find_flow_by_client(struct vtrd_table *table, const uint8_t *client);
struct vtrd_flow *vtrd_table_find_flow_by_inet(struct vtrd_table *table, uint32_t dev_id,
                                               uint16_t vlan, uint32_t addr4);
struct vtrd_flow *vtrd_table_find_flow_by_inet6(struct vtrd_table *table, uint32_t dev_id,
                                                uint16_t vlan, const void *addr6);
struct vtrd_flow *vtrd_table_find_flow_bcast(struct vtrd_table *table, uint32_t dev_id,
                                             unsigned group, unsigned cls);
struct vtrd_flow *vtrd_table_find_flow_mcast(struct vtrd_table *table, uint32_t dev_id,
                                             unsigned group, unsigned cls);
struct vtrd_flow *vtrd_table_find_group_flow(struct vtrd_table *table, uint32_t node_id);
// Indexes a flow; nothing when its ID (either orientation) is present.
void vtrd_table_insert_flow(struct vtrd_table *table, struct vtrd_flow *flow);
// When linked by ID: unlinks from every index and sends Delete-Flow.
void vtrd_table_remove_flow(struct vtrd_table *table, struct vtrd_flow *flow);
// The same without the notification: true when the flow was linked.
bool vtrd_table_unlink_flow(struct vtrd_table *table, struct vtrd_flow *flow);
// Makes the flow its client's head (the one lookups by client return).
void vtrd_table_touch_flow(struct vtrd_table *table, struct vtrd_flow *flow);
size_t vtrd_table_count_flows(const struct vtrd_table *table);

void vtrd_table_insert_group(struct vtrd_table *table, struct vtrd_group *group);
void vtrd_table_remove_group(struct vtrd_table *table, struct vtrd_group *group);
struct vtrd_group *vtrd_table_find_group(struct vtrd_table *table, uint32_t dev_id, uint16_t vlan,
                                         const uint8_t *mac);
// Groups on the device whose MACs share the last four bytes with `mac`.
unsigned vtrd_table_count_groups(struct vtrd_table *table, uint32_t dev_id, const uint8_t *mac);
