/*
 * Provides a node that joins two Ethernet ports directly: packets entering one leave by the other,
 * and an MTU reported on one side is passed to the other. Flows use the base record, so their
 * callbacks only allocate, purge and free. The creator fills in the mib and callbacks before
 * initialising the node, and inserts it into the table last.
 */
#include "vantreld/vtrd_null.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "libcommon/log.h"
#include "vantreld/vtrd_node.h"
#include "vantreld/vtrd_table.h"

namespace
{

// Every port except 0 maps to 0, so port 2 would also lead to port 0.
inline unsigned other_port(unsigned port)
{
    return port == 0 ? 1 : 0;
}

void null_destroy(struct vtrd_node *node)
{
    vtrd_node_purge(node);
    free(node);
}

struct vtrd_flow *null_new_flow(struct vtrd_node *node, const uint8_t *bssid, const uint8_t *client,
                                const struct vtrd_flow_id *id)
{
    return vtrd_flow_alloc(sizeof(struct vtrd_flow), node, bssid, client, id);
}

void null_release_flow(struct vtrd_flow *flow)
{
    vtrd_flow_purge(flow);
    free(flow);
}

int null_input(struct vtrd_flow *flow, unsigned port, struct packet *packet)
{
    return vtrd_flow_output(flow, other_port(port), packet);
}

int null_output_mtu(struct vtrd_flow *flow, unsigned port, int mtu)
{
    return vtrd_flow_output_mtu(flow, other_port(port), mtu);
}

} // namespace

struct vtrd_node *vtrd_null_create(struct vtrd_ctl *ctl)
{
    auto node = static_cast<struct vtrd_node *>(calloc(1, sizeof(struct vtrd_node)));
    if (!node) {
        // Saved because logging may change errno before the caller reads it.
        int err = errno;
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Failed to create null node: %s", strerror(err));
        errno = err;
        return nullptr;
    }
    node->mib.vtrNodeType = VTRD_NODE_NULL;
    node->mib.vtrNodePort[0].vtrPortFlags = VTRD_ENCAP_ETHER;
    node->mib.vtrNodePort[1].vtrPortFlags = VTRD_ENCAP_ETHER;
    node->_refcount = 1;
    node->ops.destroy = null_destroy;
    node->ops.new_flow = null_new_flow;
    node->ops.release_flow = null_release_flow;
    node->ops.input = null_input;
    node->ops.output_mtu = null_output_mtu;
    vtrd_node_init(node, ctl);
    vtrd_table_insert_node(ctl->table, node);
    return node;
}
