// The control server's request callback and its command handler tables.
#pragma once

#include <cstddef>
#include <cstdint>

struct vtrd_ctl;

// A command handler: negative with errno on failure, 0 for a bare Status
// reply, or the length of the reply written over the request in `msg`.  A
// reply that does not fit `capacity` is announced by returning its length
// without writing anything.
typedef int (*vtrd_ctl_cmd)(struct vtrd_ctl *ctl, void *msg, size_t capacity);

// The request callback of the control server: checks, dispatches by type and
// privilege and returns the length of the reply in `msg` (more than
// `capacity` when the server must call again with a larger buffer).
int vtrd_ctl_handle_request(void *ctl, void *msg, size_t length, size_t capacity, int privileged);

// Handlers of the read-only queries of pools and resources.
int vtrd_ctl_cmd_get_mempool(struct vtrd_ctl *ctl, void *msg, size_t capacity);
int vtrd_ctl_cmd_dump_mempools(struct vtrd_ctl *ctl, void *msg, size_t capacity);
int vtrd_ctl_cmd_get_fabric(struct vtrd_ctl *ctl, void *msg, size_t capacity);
int vtrd_ctl_cmd_get_xsk(struct vtrd_ctl *ctl, void *msg, size_t capacity);
// Dumps of the table.
int vtrd_ctl_cmd_dump_devices(struct vtrd_ctl *ctl, void *msg, size_t capacity);
int vtrd_ctl_cmd_dump_sockets(struct vtrd_ctl *ctl, void *msg, size_t capacity);
int vtrd_ctl_cmd_dump_nodes(struct vtrd_ctl *ctl, void *msg, size_t capacity);
int vtrd_ctl_cmd_dump_flows(struct vtrd_ctl *ctl, void *msg, size_t capacity);
