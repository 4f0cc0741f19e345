// One function per data-plane control message, subscriptions and packet
// injection, on the framing of vantrelc.cpp.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "libcommon/log.h"
#include "libcommon/packet.h"
#include "libcommon/strings.h"
#include "libusock/uclient.h"
#include "vtrc/vantrelc.h"
#include "vtrc/vantrelc_frame.h"

namespace
{

constexpr uint32_t RULES_FOLLOW_UP = 1; // Install-Rules: add to the rules sent before

// Ties the public constant to what fits into one datagram after the header and the fixed body. If
// a struct changes size, the constant has to follow, or full messages would fail in vtrc_append
// with EMSGSIZE.
static_assert(VTRC_RULES_PER_MESSAGE ==
              (USOCK_PIECE - VANTRELD_MSG_HDRLEN - sizeof(struct vantreld_install_rules)) /
                  sizeof(struct ipfw_rule_spec));

// Begin and append a body of up to three pieces: -1 when any step failed.
int request(struct vtrc *h, uint32_t type, const void *a = nullptr, size_t alen = 0,
            const void *b = nullptr, size_t blen = 0, const void *c = nullptr, size_t clen = 0,
            uint32_t status = 0)
{
    // Unused pieces are null with length 0 and add nothing, whereas null with a length adds that
    // many zero bytes, which some callers use as padding. The chain stops at the first failure
    // with its errno; the partial request is not sent and the next vtrc_begin discards it.
    if (vtrc_begin(h, type, status) < 0 || vtrc_append(h, a, alen) < 0 ||
        vtrc_append(h, b, blen) < 0 || vtrc_append(h, c, clen) < 0)
        return -1;
    return 0;
}

// The flow address that begins every per-flow body.
int flow_request(struct vtrc *h, uint32_t type, uint32_t node_id,
                 const struct vtrd_flow_id *flow_id)
{
    // The node id lands at offset 8 and the flow id at 12. Callers with more fields add them with
    // vtrc_append, in wire order.
    return request(h, type, &node_id, sizeof(node_id), flow_id, sizeof(*flow_id));
}

// A reply of `type` whose whole body is one record.
int read_record(struct vtrc *h, uint32_t type, void *out, size_t size)
{
    // `out` is written only after the reply passed its type and length checks, so on failure the
    // caller's record keeps its contents. Bytes behind the record are ignored.
    if (vtrc_response(h, type) < 0 || vtrc_read(h, out, size) < 0)
        return -1;
    return 0;
}

// Devices, Sockets, Nodes and Flows replies of a Get: exactly one record.
int read_one(struct vtrc *h, uint32_t type, void *out, size_t size)
{
    uint32_t n;
    if (vtrc_response(h, type) < 0 || vtrc_read(h, &n, sizeof(n)) < 0)
        return -1;
    if (n != 1) {
        // An empty list means that the object does not exist, hence ENOENT. Two or more records do
        // not answer a request for one object and count as a malformed reply.
        errno = n == 0 ? ENOENT : EBADMSG;
        return -1;
    }
    // These replies share the padded list layout of the dumps, so the 4 bytes after the count are
    // skipped before the record.
    if (vtrc_read(h, nullptr, 4) < 0 || vtrc_read(h, out, size) < 0)
        return -1;
    return 0;
}

// A count and that many records in place; `padded` lists have 4 bytes
// between them.  The count, or -1.
template <typename T> int read_list(struct vtrc *h, uint32_t type, const T **first, bool padded)
{
    // In a padded list the count sits at bytes 8 to 11 of the message and the records begin at 16,
    // an 8-byte boundary. Unpadded lists begin at 12.
    uint32_t n;
    if (vtrc_response(h, type) < 0 || vtrc_read(h, &n, sizeof(n)) < 0)
        return -1;
    if (padded && vtrc_read(h, nullptr, 4) < 0)
        return -1;
    const void *at = nullptr;
    // The int result must be able to carry the count.
    if (n > INT32_MAX) {
        errno = EBADMSG;
        return -1;
    }
    // The records are not copied: the caller's pointer leads into the handle's reply buffer and is
    // valid until the next reply arrives. An empty list may give a null pointer, so the result
    // must be checked before using it.
    if (vtrc_read_array(h, &at, n, sizeof(T)) < 0)
        return -1;
    if (first)
        *first = static_cast<const T *>(at);
    return (int)n;
}

// Ends requests that return no data. A nonzero status has already become -1 with errno in
// vtrc_response, so 0 means the daemon accepted the request.
int expect_status(struct vtrc *h)
{
    return vtrc_response(h, VANTRELD_MSG_STATUS);
}

// 28 zero bytes with the caller's address in front.
struct vtrd_sockaddr wire_address(const struct sockaddr *address)
{
    // A null address goes out as zero bytes. A 16-byte IPv4 address leaves the last 12 bytes zero,
    // so equal addresses give equal bytes; a longer address is cut at the size of the field.
    struct vtrd_sockaddr sa = {};
    if (address) {
        size_t len = sockaddr_len(address);
        memcpy(sa.bytes, address, len < sizeof(sa) ? len : sizeof(sa));
    }
    return sa;
}

int subscription(struct vtrc *h, bool subscribe, uint16_t event, uint32_t id, uint8_t port)
{
    // Subscriptions go through calls of the IPC client instead of a framed request, so the request
    // buffer and the reply view stay untouched.
    struct vantreld_subscription s = {event, id, port};
    return subscribe ? uclient_subscribe(h->client, &s, sizeof(s))
                     : uclient_unsubscribe(h->client, &s, sizeof(s));
}

// Sends `rules` as Install-Rules messages of at most 7 rules, the first
// replacing the flow's rules (at least one message, so that none clears
// them).  Returns 0, or -1 with `*sent` = the messages accepted before.
int send_rules(struct vtrc *h, uint32_t node_id, const struct vtrd_flow_id *flow_id,
               const struct ipfw_rule_spec *rules, uint32_t count, unsigned *sent)
{
    *sent = 0;
    // With 16 rules the loop sends 7, 7 and 2, and `*sent` ends at 3. With 0 rules it runs once
    // and sends an empty replacing message.
    uint32_t done = 0;
    do {
        uint32_t n = count - done < VTRC_RULES_PER_MESSAGE ? count - done : VTRC_RULES_PER_MESSAGE;
        // `*sent` is 0 for the first message, which therefore replaces the old rules; later ones
        // carry the follow-up flag and add to them. The rules are appended separately because
        // request takes three pieces at most.
        if (request(h, VANTRELD_MSG_INSTALL_RULES, &node_id, sizeof(node_id), flow_id,
                    sizeof(*flow_id), &n, sizeof(n), *sent ? RULES_FOLLOW_UP : 0) < 0 ||
            vtrc_append(h, rules + done, (size_t)n * sizeof(*rules)) < 0 || expect_status(h) < 0)
            return -1;
        done += n;
        // Counted only after the daemon's status came back, so the message that failed is not
        // included.
        ++*sent;
    } while (done < count);
    return 0;
}

// A copy the caller owns, or null with ENOMEM (after logging).
struct ipfw_rule_spec *copy_rules(const struct ipfw_rule_spec *rules, uint32_t count)
{
    // One byte is asked for when there are no rules, since malloc(0) may return null, which the
    // callers would take for a failure.
    auto *copy = static_cast<struct ipfw_rule_spec *>(malloc(count ? count * sizeof(*rules) : 1));
    if (!copy) {
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Memory allocation failed");
        errno = ENOMEM;
        return nullptr;
    }
    // For zero rules the source may be null, which memcpy does not allow even for a length of 0.
    if (count)
        memcpy(copy, rules, count * sizeof(*rules));
    return copy;
}

// Owns one malloc block and frees it on whichever return path is taken. Do not copy an object of
// this type: both copies would free the same block.
struct free_on_exit {
    void *p = nullptr;
    ~free_on_exit() { free(p); }
};

} // namespace

// ---- pools ----

int vtrc_get_mempool(struct vtrc *h, const char *name, struct mempool_info *info,
                     const struct mempool_site **sites)
{
    // The length counts the terminating NUL, and a null name is sent as length 0 with no bytes.
    // The check below comes before the cast to 32 bits, which could otherwise cut off a huge
    // length.
    size_t len = name ? strlen(name) + 1 : 0;
    if (len > USOCK_PIECE) {
        errno = EMSGSIZE;
        return -1;
    }
    uint32_t wire_len = (uint32_t)len;
    if (request(h, VANTRELD_MSG_GET_MEMPOOL, &wire_len, sizeof(wire_len), name, len) < 0 ||
        vtrc_response(h, VANTRELD_MSG_MEMPOOL) < 0 || vtrc_read(h, info, sizeof(*info)) < 0)
        return -1;
    uint32_t n;
    const void *at = nullptr;
    // The site list follows the pool record in the same body, so it is read by hand and not with
    // read_list. `info` is already filled when a bad list makes the call fail.
    if (vtrc_read(h, &n, sizeof(n)) < 0 || n > INT32_MAX ||
        vtrc_read_array(h, &at, n, sizeof(struct mempool_site)) < 0) {
        errno = EBADMSG;
        return -1;
    }
    if (sites)
        *sites = static_cast<const struct mempool_site *>(at);
    return (int)n;
}

int vtrc_dump_mempools(struct vtrc *h, const struct mempool_info **pools)
{
    // The request is a bare header. The pools are returned in place, so copy what has to outlive
    // the next request on this handle.
    if (request(h, VANTRELD_MSG_DUMP_MEMPOOLS) < 0)
        return -1;
    return read_list(h, VANTRELD_MSG_MEMPOOLS, pools, false);
}

// ---- devices ----

int vtrc_add_device(struct vtrc *h, struct vtrd_dev_mib *mib)
{
    // `mib` is both input and output: it is sent as the request and, on success, overwritten with
    // the record the daemon returns. On failure it keeps the caller's values.
    if (request(h, VANTRELD_MSG_ADD_DEVICE, mib, sizeof(*mib)) < 0)
        return -1;
    return read_record(h, VANTRELD_MSG_NEW_DEVICE, mib, sizeof(*mib));
}

// Asks for one device but gets the same list reply as vtrc_dump_devices, so an unknown id shows up
// as an empty list and becomes ENOENT.
int vtrc_get_device(struct vtrc *h, uint32_t device_id, struct vtrd_dev_mib *mib)
{
    if (request(h, VANTRELD_MSG_GET_DEVICE, &device_id, sizeof(device_id)) < 0)
        return -1;
    return read_one(h, VANTRELD_MSG_DEVICES, mib, sizeof(*mib));
}

// The reply to a removal carries the record of the removed device, which lets the caller see its
// last state. It has the type that vtrc_process also handles as a notification.
int vtrc_remove_device(struct vtrc *h, uint32_t device_id, struct vtrd_dev_mib *mib)
{
    if (request(h, VANTRELD_MSG_REMOVE_DEVICE, &device_id, sizeof(device_id)) < 0)
        return -1;
    return read_record(h, VANTRELD_MSG_DELETE_DEVICE, mib, sizeof(*mib));
}

int vtrc_dump_devices(struct vtrc *h, const struct vtrd_dev_mib **mibs)
{
    // Returns the number of devices, 0 included. Fetching a single device afterwards overwrites
    // the records handed out here, so finish with the list or copy it first.
    if (request(h, VANTRELD_MSG_DUMP_DEVICES) < 0)
        return -1;
    return read_list(h, VANTRELD_MSG_DEVICES, mibs, true);
}

// ---- sockets ----

int vtrc_add_socket(struct vtrc *h, struct vtrd_sock_mib *mib)
{
    // Same exchange as for devices: the record goes out, and the daemon's version of it comes back
    // into `mib`.
    if (request(h, VANTRELD_MSG_ADD_SOCKET, mib, sizeof(*mib)) < 0)
        return -1;
    return read_record(h, VANTRELD_MSG_NEW_SOCKET, mib, sizeof(*mib));
}

int vtrc_get_socket(struct vtrc *h, const struct sockaddr *address, struct vtrd_sock_mib *mib)
{
    // Sockets are looked up by address and not by id. The address is brought to the fixed wire
    // size first, so the request has the same length for each address family.
    struct vtrd_sockaddr sa = wire_address(address);
    if (request(h, VANTRELD_MSG_GET_SOCKET, &sa, sizeof(sa)) < 0)
        return -1;
    return read_one(h, VANTRELD_MSG_SOCKETS, mib, sizeof(*mib));
}

int vtrc_remove_socket(struct vtrc *h, const struct sockaddr *address, struct vtrd_sock_mib *mib)
{
    struct vtrd_sockaddr sa = wire_address(address);
    if (request(h, VANTRELD_MSG_REMOVE_SOCKET, &sa, sizeof(sa)) < 0)
        return -1;
    return read_record(h, VANTRELD_MSG_DELETE_SOCKET, mib, sizeof(*mib));
}

int vtrc_dump_sockets(struct vtrc *h, const struct vtrd_sock_mib **mibs)
{
    if (request(h, VANTRELD_MSG_DUMP_SOCKETS) < 0)
        return -1;
    return read_list(h, VANTRELD_MSG_SOCKETS, mibs, true);
}

// ---- nodes ----

int vtrc_add_node(struct vtrc *h, struct vtrd_node_mib *mib, const struct vantreld_link *links,
                  uint32_t num_links)
{
    // Refuses counts that could not fit into a datagram before the byte length is calculated, so
    // that the product below cannot wrap where size_t has 32 bits.
    if (num_links > USOCK_PIECE / sizeof(*links)) {
        errno = EMSGSIZE;
        return -1;
    }
    // The number of links goes between the record and the links, which lets the receiver find the
    // end of the list.
    if (request(h, VANTRELD_MSG_ADD_NODE, mib, sizeof(*mib), &num_links, sizeof(num_links), links,
                (size_t)num_links * sizeof(*links)) < 0)
        return -1;
    return read_record(h, VANTRELD_MSG_NEW_NODE, mib, sizeof(*mib));
}

int vtrc_get_node(struct vtrc *h, uint32_t node_id, struct vtrd_node_mib *mib)
{
    if (request(h, VANTRELD_MSG_GET_NODE, &node_id, sizeof(node_id)) < 0)
        return -1;
    return read_one(h, VANTRELD_MSG_NODES, mib, sizeof(*mib));
}

// The removed node's record comes back in `mib`; it is left unchanged when the request fails.
int vtrc_remove_node(struct vtrc *h, uint32_t node_id, struct vtrd_node_mib *mib)
{
    if (request(h, VANTRELD_MSG_REMOVE_NODE, &node_id, sizeof(node_id)) < 0)
        return -1;
    return read_record(h, VANTRELD_MSG_DELETE_NODE, mib, sizeof(*mib));
}

int vtrc_dump_nodes(struct vtrc *h, const struct vtrd_node_mib **mibs)
{
    if (request(h, VANTRELD_MSG_DUMP_NODES) < 0)
        return -1;
    return read_list(h, VANTRELD_MSG_NODES, mibs, true);
}

// The links follow the count without padding, unlike the node list, and are returned in place. The
// result is their number.
int vtrc_get_chain(struct vtrc *h, uint32_t node_id, const struct vantreld_link **links)
{
    if (request(h, VANTRELD_MSG_GET_CHAIN, &node_id, sizeof(node_id)) < 0)
        return -1;
    return read_list(h, VANTRELD_MSG_CHAIN, links, false);
}

// ---- flows and groups ----

int vtrc_add_flow(struct vtrc *h, struct vtrd_flow_mib *mib)
{
    if (request(h, VANTRELD_MSG_ADD_FLOW, mib, sizeof(*mib)) < 0)
        return -1;
    return read_record(h, VANTRELD_MSG_NEW_FLOW, mib, sizeof(*mib));
}

// Differs from vtrc_add_flow in the request type alone: the answer is a New-Flow record here too,
// and it overwrites `mib`.
int vtrc_tune_flow(struct vtrc *h, struct vtrd_flow_mib *mib)
{
    if (request(h, VANTRELD_MSG_TUNE_FLOW, mib, sizeof(*mib)) < 0)
        return -1;
    return read_record(h, VANTRELD_MSG_NEW_FLOW, mib, sizeof(*mib));
}

int vtrc_get_flow(struct vtrc *h, const struct vtrd_flow_id *flow_id, struct vtrd_flow_mib *mib)
{
    if (request(h, VANTRELD_MSG_GET_FLOW, flow_id, sizeof(*flow_id)) < 0)
        return -1;
    return read_one(h, VANTRELD_MSG_FLOWS, mib, sizeof(*mib));
}

// The flow id alone identifies the flow, without a node id, so flow_request is not used here.
int vtrc_remove_flow(struct vtrc *h, const struct vtrd_flow_id *flow_id, struct vtrd_flow_mib *mib)
{
    if (request(h, VANTRELD_MSG_REMOVE_FLOW, flow_id, sizeof(*flow_id)) < 0)
        return -1;
    return read_record(h, VANTRELD_MSG_DELETE_FLOW, mib, sizeof(*mib));
}

int vtrc_dump_flows(struct vtrc *h, const struct vtrd_flow_mib **mibs)
{
    if (request(h, VANTRELD_MSG_DUMP_FLOW) < 0)
        return -1;
    return read_list(h, VANTRELD_MSG_FLOWS, mibs, true);
}

int vtrc_get_groups(struct vtrc *h, const struct vtrd_flow_id *flow_id, const uint8_t **macs)
{
    // A byte-only struct has alignment 1 and size 6, so read_list can step through the packed
    // addresses. Address i starts at byte 6 * i of the result.
    struct mac {
        uint8_t bytes[6];
    };
    static_assert(sizeof(struct mac) == 6);
    const struct mac *first = nullptr;
    if (request(h, VANTRELD_MSG_GET_GROUPS, flow_id, sizeof(*flow_id)) < 0)
        return -1;
    int n = read_list(h, VANTRELD_MSG_GROUPS, &first, false);
    // An empty list may leave `first` null, and taking its member would then be invalid; the
    // caller gets null with a count of 0.
    if (n >= 0 && macs)
        *macs = first ? first->bytes : nullptr;
    return n;
}

int vtrc_tune_groups(struct vtrc *h, const struct vtrd_flow_id *flow_id, uint32_t operation,
                     const uint8_t *macs, uint32_t count)
{
    // Keeps the list within one datagram; count * 6 is formed only after this check.
    if (count > USOCK_PIECE / 6) {
        errno = EMSGSIZE;
        return -1;
    }
    // The operation travels in the status word of the header, not in the body, which holds the
    // flow id, the count and the addresses.
    if (request(h, VANTRELD_MSG_TUNE_GROUPS, flow_id, sizeof(*flow_id), &count, sizeof(count), macs,
                (size_t)count * 6, operation) < 0)
        return -1;
    return expect_status(h);
}

// ---- devices' IP layer and radio records ----

int vtrc_get_inet(struct vtrc *h, uint32_t device_id, void *config, void *ipv4, void *ipv6)
{
    // The three parts are read in wire order, and a null pointer skips its part while still moving
    // the cursor. The pointers are untyped, so the buffers must have the sizes of the
    // vantreld_inet members. A short reply can leave the earlier ones filled although the call
    // fails.
    if (request(h, VANTRELD_MSG_GET_INET, &device_id, sizeof(device_id)) < 0 ||
        vtrc_response(h, VANTRELD_MSG_INET) < 0 ||
        vtrc_read(h, config, sizeof(vantreld_inet::config)) < 0 ||
        vtrc_read(h, ipv4, sizeof(vantreld_inet::ipv4)) < 0 ||
        vtrc_read(h, ipv6, sizeof(vantreld_inet::ipv6)) < 0)
        return -1;
    return 0;
}

int vtrc_get_phy(struct vtrc *h, uint32_t id, struct dot11_phy_mib *phy)
{
    if (request(h, VANTRELD_MSG_GET_PHY, &id, sizeof(id)) < 0)
        return -1;
    return read_record(h, VANTRELD_MSG_PHY, phy, sizeof(*phy));
}

// The flag bit marks the id as a device's in the id space that vtrc_get_phy takes. The device id
// itself must not use that bit.
int vtrc_get_device_phy(struct vtrc *h, uint32_t device_id, struct dot11_phy_mib *phy)
{
    return vtrc_get_phy(h, device_id | VANTRELD_OBJECT_DEVICE, phy);
}

int vtrc_tune_phy(struct vtrc *h, uint32_t device_id, const struct dot11_phy_mib *phy)
{
    // The body is the device id directly followed by the record. The id is sent without the device
    // flag, since the request names its parameter as a device.
    if (request(h, VANTRELD_MSG_TUNE_PHY, &device_id, sizeof(device_id), phy, sizeof(*phy)) < 0)
        return -1;
    return expect_status(h);
}

int vtrc_get_lmac(struct vtrc *h, uint32_t id, struct dot11_lmac_mib *lmac)
{
    if (request(h, VANTRELD_MSG_GET_LMAC, &id, sizeof(id)) < 0)
        return -1;
    return read_record(h, VANTRELD_MSG_LMAC, lmac, sizeof(*lmac));
}

int vtrc_get_device_lmac(struct vtrc *h, uint32_t device_id, struct dot11_lmac_mib *lmac)
{
    // Marks the id as a device's in the same way as vtrc_get_device_phy; vtrc_get_lmac sends ids
    // unchanged.
    return vtrc_get_lmac(h, device_id | VANTRELD_OBJECT_DEVICE, lmac);
}

int vtrc_tune_lmac(struct vtrc *h, uint32_t node_id, const struct dot11_lmac_mib *lmac)
{
    // The null piece of length 4 becomes zero padding after the node id, so the record starts 8
    // bytes into the body.
    if (request(h, VANTRELD_MSG_TUNE_LMAC, &node_id, sizeof(node_id), nullptr, 4, lmac,
                sizeof(*lmac)) < 0)
        return -1;
    return expect_status(h);
}

int vtrc_tune_template(struct vtrc *h, uint32_t node_id, const void *bytes, uint32_t length)
{
    // The explicit length precedes the bytes. A template too long for one datagram is refused by
    // vtrc_append with EMSGSIZE before anything is sent.
    if (request(h, VANTRELD_MSG_TUNE_TEMPLATE, &node_id, sizeof(node_id), &length, sizeof(length),
                bytes, length) < 0)
        return -1;
    return expect_status(h);
}

int vtrc_get_hmac(struct vtrc *h, uint32_t node_id, struct dot11_hmac_mib *hmac)
{
    if (request(h, VANTRELD_MSG_GET_HMAC, &node_id, sizeof(node_id)) < 0)
        return -1;
    return read_record(h, VANTRELD_MSG_HMAC, hmac, sizeof(*hmac));
}

int vtrc_tune_hmac(struct vtrc *h, uint32_t node_id, const struct dot11_hmac_mib *hmac)
{
    // Uses the same 4 bytes of padding between node id and record as vtrc_tune_lmac.
    if (request(h, VANTRELD_MSG_TUNE_HMAC, &node_id, sizeof(node_id), nullptr, 4, hmac,
                sizeof(*hmac)) < 0)
        return -1;
    return expect_status(h);
}

int vtrc_get_tcpip(struct vtrc *h, uint32_t node_id, void *counters)
{
    if (request(h, VANTRELD_MSG_GET_TCPIP, &node_id, sizeof(node_id)) < 0)
        return -1;
    // `counters` has no type of its own, so the caller must provide room for a whole struct
    // vantreld_tcpip.
    return read_record(h, VANTRELD_MSG_TCPIP, counters, sizeof(struct vantreld_tcpip));
}

// ---- stations, keys, quotas ----

int vtrc_get_lsta(struct vtrc *h, uint32_t node_id, const struct vtrd_flow_id *flow_id,
                  struct dot11_lsta_mib *lsta)
{
    if (flow_request(h, VANTRELD_MSG_GET_LSTA, node_id, flow_id) < 0)
        return -1;
    return read_record(h, VANTRELD_MSG_LSTA, lsta, sizeof(*lsta));
}

int vtrc_tune_lsta(struct vtrc *h, uint32_t node_id, const struct vtrd_flow_id *flow_id,
                   const struct dot11_lsta_mib *lsta)
{
    // The record follows the flow id without padding, so it starts at offset 24 of the message.
    if (flow_request(h, VANTRELD_MSG_TUNE_LSTA, node_id, flow_id) < 0 ||
        vtrc_append(h, lsta, sizeof(*lsta)) < 0)
        return -1;
    return expect_status(h);
}

int vtrc_get_hsta(struct vtrc *h, uint32_t node_id, const struct vtrd_flow_id *flow_id,
                  struct dot11_hsta_mib *hsta)
{
    if (flow_request(h, VANTRELD_MSG_GET_HSTA, node_id, flow_id) < 0)
        return -1;
    return read_record(h, VANTRELD_MSG_HSTA, hsta, sizeof(*hsta));
}

int vtrc_associate(struct vtrc *h, uint32_t node_id, const struct vtrd_flow_id *flow_id,
                   const struct dot11_rsna_mib *rsna)
{
    // Success means that the daemon accepted the request. The Associated notification is separate
    // and arrives through vtrc_process.
    if (flow_request(h, VANTRELD_MSG_ASSOCIATE, node_id, flow_id) < 0 ||
        vtrc_append(h, rsna, sizeof(*rsna)) < 0)
        return -1;
    return expect_status(h);
}

int vtrc_disassociate(struct vtrc *h, uint32_t node_id, const struct vtrd_flow_id *flow_id,
                      uint16_t reason)
{
    if (flow_request(h, VANTRELD_MSG_DISASSOCIATE, node_id, flow_id) < 0 ||
        vtrc_append(h, &reason, sizeof(reason)) < 0)
        return -1;
    return expect_status(h);
}

int vtrc_install_key(struct vtrc *h, uint32_t node_id, const struct vtrd_flow_id *flow_id,
                     uint32_t cipher, uint8_t key_index, const uint8_t *key, uint8_t key_length)
{
    // The body holds the flow address, cipher, key index, key length and then the key. The
    // one-byte length limits a key to 255 bytes.
    if (flow_request(h, VANTRELD_MSG_INSTALL_KEY, node_id, flow_id) < 0 ||
        vtrc_append(h, &cipher, sizeof(cipher)) < 0 ||
        vtrc_append(h, &key_index, sizeof(key_index)) < 0 ||
        vtrc_append(h, &key_length, sizeof(key_length)) < 0 || vtrc_append(h, key, key_length) < 0)
        return -1;
    // The result is held back so that the wipe below runs for a refused key as well. request.count
    // still covers the whole message, because vtrc_response leaves the request as it is.
    int rc = expect_status(h);
    // The key stays in no buffer of ours once it went out.
    explicit_bzero(h->request._buffer, h->request.count);
    return rc;
}

int vtrc_activate_key(struct vtrc *h, uint32_t node_id, const struct vtrd_flow_id *flow_id)
{
    if (flow_request(h, VANTRELD_MSG_ACTIVATE_KEY, node_id, flow_id) < 0)
        return -1;
    return expect_status(h);
}

int vtrc_remove_key(struct vtrc *h, uint32_t node_id, const struct vtrd_flow_id *flow_id,
                    uint8_t key_index)
{
    // The index byte follows the flow address, at the same place where vtrc_get_key_tsc puts it.
    if (flow_request(h, VANTRELD_MSG_REMOVE_KEY, node_id, flow_id) < 0 ||
        vtrc_append(h, &key_index, sizeof(key_index)) < 0)
        return -1;
    return expect_status(h);
}

int vtrc_get_key_tsc(struct vtrc *h, uint32_t node_id, const struct vtrd_flow_id *flow_id,
                     uint8_t key_index, uint8_t tsc[8])
{
    if (flow_request(h, VANTRELD_MSG_GET_KEY_TSC, node_id, flow_id) < 0 ||
        vtrc_append(h, &key_index, sizeof(key_index)) < 0)
        return -1;
    return read_record(h, VANTRELD_MSG_KEY_TSC, tsc, sizeof(struct vantreld_key_tsc));
}

int vtrc_get_quota(struct vtrc *h, uint32_t node_id, const struct vtrd_flow_id *flow_id,
                   void *quota)
{
    // `quota` must have room for a struct vantreld_quota; vtrc_install_quota sends the same
    // struct, so a quota read here can be written back.
    if (flow_request(h, VANTRELD_MSG_GET_QUOTA, node_id, flow_id) < 0)
        return -1;
    return read_record(h, VANTRELD_MSG_QUOTA, quota, sizeof(struct vantreld_quota));
}

int vtrc_install_quota(struct vtrc *h, uint32_t node_id, const struct vtrd_flow_id *flow_id,
                       const void *quota)
{
    if (flow_request(h, VANTRELD_MSG_INSTALL_QUOTA, node_id, flow_id) < 0 ||
        vtrc_append(h, quota, sizeof(struct vantreld_quota)) < 0)
        return -1;
    return expect_status(h);
}

// ---- rules and redirect URL ----

int vtrc_get_rules(struct vtrc *h, uint32_t node_id, const struct vtrd_flow_id *flow_id,
                   const struct ipfw_rule_spec **rules)
{
    // The rules stay in the reply buffer, so the next reply overwrites them. vtrc_install_rules
    // detects such a pointer and copies the rules, so a caller may pass them straight back.
    if (flow_request(h, VANTRELD_MSG_GET_RULES, node_id, flow_id) < 0)
        return -1;
    return read_list(h, VANTRELD_MSG_RULES, rules, false);
}

int vtrc_install_rules(struct vtrc *h, uint32_t node_id, const struct vtrd_flow_id *flow_id,
                       const struct ipfw_rule_spec *rules, uint32_t count)
{
    // No rules at all is a valid call: with a count of 0 and a null pointer the flow's rules are
    // cleared.
    if (count && !rules) {
        errno = EINVAL;
        return -1;
    }
    // Rules read from this handle's last reply would be overwritten by the
    // first reply of the installation.
    free_on_exit own;
    const uint8_t *reply = static_cast<const uint8_t *>(h->_reply._buffer);
    const auto *from = reinterpret_cast<const uint8_t *>(rules);
    // Tests against the capacity and not the current count, because the next reply may use the
    // whole buffer. A pointer to any record inside it is caught, not just one to the first.
    if (reply && from >= reply && from < reply + h->_reply.capacity) {
        struct ipfw_rule_spec *copy = copy_rules(rules, count);
        if (!copy)
            return -1;
        own.p = copy;
        rules = copy;
    }

    // A configure that failed opened nothing: a commit now would close
    // another client's transaction.
    if (vtrc_configure(h) < 0)
        return -1;
    // From here each return commits the transaction, failures included. The commit does not undo
    // accepted messages, which is why the old rules are put back by hand below. The guard keeps
    // errno for the caller.
    struct vtrc *guard __attribute__((cleanup(vtrc_commit_guard))) = h;

    // A set that fits in one message is accepted or refused as a whole, so nothing has to be
    // saved. Seven rules still take this path; eight need two messages.
    if (count <= VTRC_RULES_PER_MESSAGE) {
        unsigned sent;
        return send_rules(h, node_id, flow_id, rules, count, &sent);
    }

    // Several messages: keep the installed rules to put them back should a
    // later message fail, so that no truncated set stays in place.
    const struct ipfw_rule_spec *installed = nullptr;
    int old_count = vtrc_get_rules(h, node_id, flow_id, &installed);
    if (old_count < 0)
        return -1;
    free_on_exit old;
    // The installed rules lie in the reply buffer, which the first status reply would overwrite.
    // If there were none, the copy is still non-null, and restoring it sends one empty message
    // that clears the new rules.
    old.p = copy_rules(installed, (uint32_t)old_count);
    if (!old.p)
        return -1;

    unsigned sent;
    if (send_rules(h, node_id, flow_id, rules, count, &sent) == 0)
        return 0;
    int err = errno;
    // If the first message failed, the old rules were not replaced. With 16 rules and the third
    // message refused, `sent` is 2 and 14 new rules are in place; the first restoring message
    // replaces them.
    if (sent > 0) {
        unsigned restored;
        if (send_rules(h, node_id, flow_id, static_cast<const struct ipfw_rule_spec *>(old.p),
                       (uint32_t)old_count, &restored) < 0)
            LOG(LOG_MOD_VANTRELD, LOG_ERROR,
                "Failed to restore rules of flow " VANTRELD_FLOW_ID_FMT " on node %u: %s",
                VANTRELD_FLOW_ID_ARG(flow_id), node_id, strerror(errno));
    }
    // Reports why the installation failed, not what the restoring messages or the logging left in
    // errno.
    errno = err;
    return -1;
}

// The text belongs to the handle: do not free it, and copy it before the next request. Null means
// failure with errno set, while a flow without a URL gives an empty string.
const char *vtrc_get_url(struct vtrc *h, uint32_t node_id, const struct vtrd_flow_id *flow_id)
{
    uint32_t len;
    if (flow_request(h, VANTRELD_MSG_GET_URL, node_id, flow_id) < 0 ||
        vtrc_response(h, VANTRELD_MSG_URL) < 0 || vtrc_read(h, &len, sizeof(len)) < 0)
        return nullptr;
    if (len == 0)
        return "";
    const void *text;
    if (vtrc_read_array(h, &text, len, 1) < 0)
        return nullptr;
    // Terminated whatever the daemon sent.
    char *s = static_cast<char *>(const_cast<void *>(text));
    // The last of the `len` bytes is overwritten, so text that came with its NUL is unchanged and
    // text without one loses its final character. Writing is possible because the bytes lie in the
    // handle's own copy of the reply.
    s[len - 1] = '\0';
    return s;
}

int vtrc_install_url(struct vtrc *h, uint32_t node_id, const struct vtrd_flow_id *flow_id,
                     const char *url)
{
    // The length includes the NUL, so a 20-character URL is sent as 21. A null url is sent as
    // length 0 with no text behind it.
    size_t len = url ? strlen(url) + 1 : 0;
    if (len > USOCK_PIECE) {
        errno = EMSGSIZE;
        return -1;
    }
    uint32_t wire_len = (uint32_t)len;
    if (flow_request(h, VANTRELD_MSG_INSTALL_URL, node_id, flow_id) < 0 ||
        vtrc_append(h, &wire_len, sizeof(wire_len)) < 0 || vtrc_append(h, url, len) < 0)
        return -1;
    return expect_status(h);
}

// ---- subscriptions ----

int vtrc_subscribe_divert(struct vtrc *h, uint32_t device_id)
{
    // The flag marks the id as a device's, and the port is 0 because a device has none. Packets
    // then arrive at the divert slot through vtrc_process, which discards them if the handle has
    // no pool.
    return subscription(h, true, VANTRELD_EVENT_DIVERT, device_id | VTRD_SUBSCRIBE_DEVICE, 0);
}

int vtrc_unsubscribe_divert(struct vtrc *h, uint32_t device_id)
{
    // Builds the same event, id and port as the subscription, so that the two records match.
    return subscription(h, false, VANTRELD_EVENT_DIVERT, device_id | VTRD_SUBSCRIBE_DEVICE, 0);
}

int vtrc_subscribe_input(struct vtrc *h, uint32_t node_id, uint8_t port)
{
    // The id is a node's and goes out without the device flag; the port is part of the record.
    // Matching packets reach the input slot.
    return subscription(h, true, VANTRELD_EVENT_INPUT, node_id, port);
}

int vtrc_subscribe_output(struct vtrc *h, uint32_t node_id, uint8_t port)
{
    return subscription(h, true, VANTRELD_EVENT_OUTPUT, node_id, port);
}

int vtrc_unsubscribe_output(struct vtrc *h, uint32_t node_id, uint8_t port)
{
    // Pass the node and port given to vtrc_subscribe_output, as both are part of the record that
    // is sent.
    return subscription(h, false, VANTRELD_EVENT_OUTPUT, node_id, port);
}

int vtrc_subscribe_drop(struct vtrc *h, uint32_t node_id, uint8_t port)
{
    return subscription(h, true, VANTRELD_EVENT_DROP, node_id, port);
}

int vtrc_subscribe_delete(struct vtrc *h, uint32_t id)
{
    // The id is passed on unchanged, unlike for divert, so a caller that means a device has to set
    // the device flag itself.
    return subscription(h, true, VANTRELD_EVENT_DELETE, id, 0);
}

int vtrc_unsubscribe_delete(struct vtrc *h, uint32_t id)
{
    return subscription(h, false, VANTRELD_EVENT_DELETE, id, 0);
}

int vtrc_subscribe_private(struct vtrc *h, uint32_t id)
{
    return subscription(h, true, VANTRELD_EVENT_PRIVATE, id, 0);
}

int vtrc_unsubscribe_private(struct vtrc *h, uint32_t id)
{
    return subscription(h, false, VANTRELD_EVENT_PRIVATE, id, 0);
}

// ---- injection ----

int vtrc_receive(struct vtrc *h, uint32_t device_id, uint8_t encap, struct packet *packet)
{
    // One-way: no reply is read, so 0 does not show that the daemon handled the packet. An
    // unfragmented packet needs 14 bytes of headroom, or the call fails with ENOBUFS.
    return vtrc_send_device_packet(h, device_id, encap, packet, VANTRELD_MSG_RECEIVE);
}

int vtrc_transmit(struct vtrc *h, uint32_t device_id, uint8_t encap, struct packet *packet)
{
    // Differs from vtrc_receive in the message type alone, so it has the same needs for headroom
    // and size.
    return vtrc_send_device_packet(h, device_id, encap, packet, VANTRELD_MSG_TRANSMIT);
}

int vtrc_input(struct vtrc *h, uint32_t node_id, const struct vtrd_flow_id *flow_id, uint8_t port,
               uint8_t encap, struct packet *packet)
{
    // The flow header needs 27 bytes of headroom in an unfragmented packet. The message type is
    // the one that vtrc_process receives for input notifications, with the same layout.
    return vtrc_send_flow_packet(h, node_id, flow_id, port, encap, packet, VANTRELD_MSG_INPUT);
}

int vtrc_output(struct vtrc *h, uint32_t node_id, const struct vtrd_flow_id *flow_id, uint8_t port,
                uint8_t encap, struct packet *packet)
{
    // Sends the same layout as vtrc_input under the Output type. The priority is not a parameter:
    // it is taken from the packet.
    return vtrc_send_flow_packet(h, node_id, flow_id, port, encap, packet, VANTRELD_MSG_OUTPUT);
}
