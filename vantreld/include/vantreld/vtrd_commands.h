// Command handlers of the control server for devices, sockets, pools, nodes,
// flows, groups and the node and flow control messages.  Every handler gets
// the daemon object, the request buffer and its capacity, and returns -1 with
// errno, 0 for a bare Status reply, or the length of the reply written over
// the request.  A reply longer than the capacity is announced by returning
// its length without touching the request, so that the server can call again
// with a larger buffer.
#pragma once

#include <cstddef>
#include <cstdint>

struct vantreld_link;
struct vtrd_ctl;
struct vtrd_dev;
struct vtrd_node;
struct vtrd_node_mib;

// Device constructors by encapsulation (2 Radiotap, 3 Ethernet, 4 UDP/IP):
// the new device indexed in the table with one reference, or null with errno.
// A null entry is a device kind not built into this daemon (EOPNOTSUPP).
typedef struct vtrd_dev *(*vtrd_dev_create_fn)(struct vtrd_ctl *ctl, unsigned ifindex);
#define VTRD_DEV_KINDS 5
extern vtrd_dev_create_fn vtrd_dev_constructors[VTRD_DEV_KINDS];

// Node constructors by node type, called with the Add-Node request's record
// and chain links; each passes on what its type's constructor takes.  The new
// node is in the table with one reference, or null with errno; a null entry
// is a node type not built into this daemon (EOPNOTSUPP).
typedef struct vtrd_node *(*vtrd_node_create_fn)(struct vtrd_ctl *ctl,
                                                 const struct vtrd_node_mib *mib,
                                                 const struct vantreld_link *links, size_t count);
#define VTRD_NODE_TYPES 14
extern vtrd_node_create_fn vtrd_node_constructors[VTRD_NODE_TYPES];

#define VTRD_CMD(name) int vtrd_ctl_cmd_##name(struct vtrd_ctl *ctl, void *msg, size_t capacity)

// Devices, sockets, IP layer and PHY; the pool, fabric and XSK queries and the
// dumps are declared in vtrd_control.h as well.
VTRD_CMD(add_device);
VTRD_CMD(remove_device);
VTRD_CMD(tune_device);
VTRD_CMD(get_device);
VTRD_CMD(dump_devices);
VTRD_CMD(add_socket);
VTRD_CMD(remove_socket);
VTRD_CMD(get_socket);
VTRD_CMD(dump_sockets);
VTRD_CMD(get_inet);
VTRD_CMD(tune_inet);
VTRD_CMD(tune_phy);
VTRD_CMD(get_mempool);
VTRD_CMD(dump_mempools);
VTRD_CMD(get_fabric);
VTRD_CMD(get_xsk);

// Nodes.
VTRD_CMD(add_node);
VTRD_CMD(remove_node);
VTRD_CMD(get_node);
VTRD_CMD(dump_nodes);
VTRD_CMD(get_chain);

// Flows and their multicast groups.
VTRD_CMD(add_flow);
VTRD_CMD(remove_flow);
VTRD_CMD(tune_flow);
VTRD_CMD(get_flow);
VTRD_CMD(dump_flows);
VTRD_CMD(get_groups);
VTRD_CMD(tune_groups);

// Node and flow control: one slot of the node type's control table each.
VTRD_CMD(get_phy);
VTRD_CMD(get_lmac);
VTRD_CMD(tune_lmac);
VTRD_CMD(get_template);
VTRD_CMD(tune_template);
VTRD_CMD(get_hmac);
VTRD_CMD(tune_hmac);
VTRD_CMD(get_lsta);
VTRD_CMD(tune_lsta);
VTRD_CMD(get_hsta);
VTRD_CMD(associate);
VTRD_CMD(disassociate);
VTRD_CMD(install_key);
VTRD_CMD(activate_key);
VTRD_CMD(remove_key);
VTRD_CMD(get_key_tsc);
VTRD_CMD(get_quota);
VTRD_CMD(install_quota);
VTRD_CMD(get_ipfw);
VTRD_CMD(tune_ipfw);
VTRD_CMD(get_macset);
VTRD_CMD(tune_macset);
VTRD_CMD(get_hostset);
VTRD_CMD(tune_hostset);
VTRD_CMD(get_tcpip);
VTRD_CMD(get_tracking);
VTRD_CMD(get_acl);
VTRD_CMD(install_acl);
VTRD_CMD(get_rules);
VTRD_CMD(install_rules);
VTRD_CMD(get_url);
VTRD_CMD(install_url);

#undef VTRD_CMD
