// Dumps of the table: every device, socket, node or flow record, in the
// order of the table's index.
#include <cstring>

#include "libcommon/hashtable.h"
#include "libvantreld/vantreld_msg.h"
#include "vantreld/vtrd_control.h"
#include "vantreld/vtrd_ctl.h"
#include "vantreld/vtrd_device.h"
#include "vantreld/vtrd_node.h"
#include "vantreld/vtrd_table.h"

namespace
{

// Builds the reply {count, reserved, records} of `type` from the objects of
// `index`; `record` copies one object's record out of its index link.
template <typename Mib, typename Fn>
int dump_reply(void *buf, size_t capacity, uint32_t type, struct hashtable *index, Fn record)
{
    size_t count = hashtable_count(index);
    size_t needed = VANTRELD_MSG_HDRLEN + 8 + count * sizeof(Mib);
    if (needed > capacity)
        return (int)needed;
    auto msg = vantreld_msg_init(buf, type);
    auto out = reinterpret_cast<uint8_t *>(&msg->u) + 8;
    size_t i = 0;
    for (struct hashlink *l = hashtable_first(index); l && i < count; l = hashtable_next(index, l))
        record(out + sizeof(Mib) * i++, l);
    uint32_t n = (uint32_t)i;
    memcpy(&msg->u, &n, sizeof(n));
    return (int)vantreld_msg_size(msg, capacity);
}

} // namespace

int vtrd_ctl_cmd_dump_devices(struct vtrd_ctl *ctl, void *buf, size_t capacity)
{
    return dump_reply<struct vtrd_dev_mib>(
        buf, capacity, VANTRELD_MSG_DEVICES, ctl->table->devices, [](uint8_t *out, hashlink *l) {
            memcpy(out, &container_of(l, struct vtrd_dev, _table_link)->mib,
                   sizeof(struct vtrd_dev_mib));
        });
}

int vtrd_ctl_cmd_dump_sockets(struct vtrd_ctl *ctl, void *buf, size_t capacity)
{
    return dump_reply<struct vtrd_sock_mib>(
        buf, capacity, VANTRELD_MSG_SOCKETS, ctl->table->sockets_by_addr,
        [](uint8_t *out, hashlink *l) {
            memcpy(out, &container_of(l, struct vtrd_sock, _addr_link)->mib,
                   sizeof(struct vtrd_sock_mib));
        });
}

int vtrd_ctl_cmd_dump_nodes(struct vtrd_ctl *ctl, void *buf, size_t capacity)
{
    return dump_reply<struct vtrd_node_mib>(
        buf, capacity, VANTRELD_MSG_NODES, ctl->table->nodes_by_id, [](uint8_t *out, hashlink *l) {
            memcpy(out, &container_of(l, struct vtrd_node, _id_link)->mib,
                   sizeof(struct vtrd_node_mib));
        });
}

// Reading a flow resets its New-Flow reference: listeners hear of later changes only.
int vtrd_ctl_cmd_dump_flows(struct vtrd_ctl *ctl, void *buf, size_t capacity)
{
    return dump_reply<struct vtrd_flow_mib>(
        buf, capacity, VANTRELD_MSG_FLOWS, ctl->table->flows_by_id, [](uint8_t *out, hashlink *l) {
            auto flow = container_of(l, struct vtrd_flow, _id_link);
            memcpy(out, &flow->mib, sizeof(struct vtrd_flow_mib));
            vtrd_flow_snapshot(flow);
        });
}
