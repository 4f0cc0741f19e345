// The data-plane client handle: request framing, reply checks, the bounded
// reply reader, notification dispatch, one-way packet messages and the calls
// that map onto IPC requests of their own.
#include "vtrc/vantrelc.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "libcommon/log.h"
#include "libcommon/packet.h"
#include "libusock/uclient.h"
#include "libusock/userver.h"
#include "vtrc/vantrelc_frame.h"

namespace
{

// Gives array storage as bytes so that callers can add byte offsets. Fetch it again after
// array_reserve or array_grow, since growing may move the storage.
inline uint8_t *bytes_of(const struct array *a)
{
    return static_cast<uint8_t *>(a->_buffer);
}

// Message fields are read through memcpy because a message pointer need not sit on a 4-byte
// boundary. The value is taken in host byte order, as store32 writes it.
inline uint32_t load32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

inline void store32(uint8_t *p, uint32_t v)
{
    memcpy(p, &v, sizeof(v));
}

// Largest value taken as an errno from a Status reply (the kernel's limit).
constexpr uint32_t VTRC_MAX_ERRNO = 4095;

// Byte offsets inside notifications (from the message start).
constexpr size_t EV_ID = 8;
// In the flow layout the node id takes bytes 8 to 11, the flow id 12 to 23, the port 24 and the
// encapsulation 25.
constexpr size_t EV_FLOW = 12;
constexpr size_t EV_PORT = 24;
constexpr size_t EV_ENCAP = 25;
// The device layout has no flow id, so its encapsulation byte sits at 12, where the flow layout
// starts the flow id. Pick the offset by message type.
constexpr size_t EV_DEVICE_ENCAP = 12;
// Disassociated carries a 16-bit reason right behind the flow id, at the offset where packet
// notifications hold the port.
constexpr size_t EV_REASON = 24;

constexpr size_t DEVICE_PACKET_HDR = VANTRELD_MSG_HDRLEN + sizeof(struct vantreld_device_event);
constexpr size_t FLOW_PACKET_HDR = VANTRELD_MSG_HDRLEN + sizeof(struct vantreld_flow_event);
// Pins the wire sizes: 8 + 6 = 14 for a device packet and 8 + 19 = 27 for a flow packet. The
// senders below put the priority in the last of these bytes, at 13 and 26.
static_assert(DEVICE_PACKET_HDR == 14 && FLOW_PACKET_HDR == 27);

// Takes n bytes off the reply view: a pointer to them (null for an empty
// view), or -1 with EBADMSG.  Compares against what is left, never a sum
// that could wrap.
int reply_take(struct vtrc *h, size_t n, const uint8_t **from)
{
    // The cursor does not pass the length, so this cannot wrap. With a 12-byte body and 4 bytes
    // read, 8 are left: taking 9 fails and leaves the view as it was.
    size_t left = (size_t)h->reply.length - h->reply.cursor;
    if (n > left) {
        errno = EBADMSG;
        return -1;
    }
    *from = h->reply.data ? h->reply.data + h->reply.cursor : nullptr;
    // Taking the last byte empties the view, so a further read of one byte or more fails with
    // EBADMSG. The bytes themselves stay in _reply, and pointers handed out earlier still work
    // until the next reply is copied there.
    if (n == left)
        h->reply = {};
    else
        h->reply.cursor += (uint32_t)n;
    return 0;
}

// Sends `hlen` header bytes and the packet as one datagram.  A single
// fragment gets the header in its headroom and goes out from its own
// buffer; a chain is joined behind the header in the request buffer, since
// its bytes do not follow each other in memory.
int send_packet(struct vtrc *h, const uint8_t *hdr, size_t hlen, struct packet *packet)
{
    if (!packet_is_chain(packet)) {
        if (packet_headroom(packet) < hlen) {
            LOG(LOG_MOD_VANTRELD, LOG_DEBUG1, "Out of buffer space");
            errno = ENOBUFS;
            return -1;
        }
        // The header is written just before the payload without moving packet->data or changing
        // its length. A 100-byte device packet goes out as 114 bytes from 14 bytes ahead of data.
        uint8_t *at = packet->data - hlen;
        memcpy(at, hdr, hlen);
        return uclient_send(h->client, at, hlen + packet->length);
    }
    size_t total = hlen + packet->length;
    if (total > USOCK_PIECE) {
        errno = EMSGSIZE;
        return -1;
    }
    // The chain path takes over the request buffer, so a request that was begun but not yet sent
    // is lost here.
    h->request.count = 0;
    if (array_reserve(&h->request, total) < 0)
        return -1;
    uint8_t *buf = bytes_of(&h->request);
    memcpy(buf, hdr, hlen);
    // A copy shorter than packet->length means the chain holds fewer bytes than it claims. Nothing
    // is sent then, as the tail of the datagram would be stale.
    if (packet_read(packet, 0, packet->length, buf + hlen) != packet->length) {
        errno = EBADMSG;
        return -1;
    }
    return uclient_send(h->client, buf, total);
}

void discard_short(size_t len)
{
    LOG(LOG_MOD_VANTRELD, LOG_DEBUG1, "Discarding unknown IPC notification %zu bytes", len);
}

// Calls the slot of a packet notification with the fields of its header.
void dispatch_flow_packet(const struct vtrc *h, const uint8_t *msg, struct packet *packet,
                          void (*slot)(void *, uint32_t, const struct vtrd_flow_id *, uint8_t,
                                       uint8_t, struct packet *))
{
    // Without a slot the notification is dropped here; vtrc_process still releases the packet.
    if (!slot)
        return;
    // The flow id is copied out to get an aligned object. The slot receives a pointer to this
    // local, so it must copy the id if it needs it after returning.
    struct vtrd_flow_id id;
    memcpy(&id, msg + EV_FLOW, sizeof(id));
    slot(h->user, load32(msg + EV_ID), &id, msg[EV_PORT], msg[EV_ENCAP], packet);
}

void dispatch_flow_event(const struct vtrc *h, const uint8_t *msg,
                         void (*slot)(void *, uint32_t, const struct vtrd_flow_id *))
{
    if (!slot)
        return;
    struct vtrd_flow_id id;
    memcpy(&id, msg + EV_FLOW, sizeof(id));
    slot(h->user, load32(msg + EV_ID), &id);
}

// Serves the notifications whose body is one whole record. The slot's parameter type selects Mib
// and so the number of bytes copied; the record lives only for the duration of the call.
template <typename Mib>
void dispatch_record(const struct vtrc *h, const uint8_t *msg, void (*slot)(void *, const Mib *))
{
    if (!slot)
        return;
    Mib mib;
    memcpy(&mib, msg + VANTRELD_MSG_HDRLEN, sizeof(mib));
    slot(h->user, &mib);
}

} // namespace

// ---- handle ----

struct vtrc *vtrc_create(const char *path, const struct vtrc_ops *ops, struct mempool *pool,
                         void *user)
{
    // Zeroed memory matters: without ops the slots stay null and the dispatchers skip them, and
    // the reply view starts out empty.
    auto *h = static_cast<struct vtrc *>(calloc(1, sizeof(struct vtrc)));
    if (!h) {
        LOG(LOG_MOD_VANTRELD, LOG_ERROR, "Memory allocation failed");
        errno = ENOMEM;
        return nullptr;
    }
    array_init(&h->request, 1);
    array_init(&h->_reply, 1);
    h->pool = pool;
    // The user pointer is stored only together with ops, since the slots are its sole readers
    // here.
    if (ops) {
        h->ops = *ops;
        h->user = user;
    }
    h->client = uclient_create(path);
    if (!h->client) {
        // Cleaning up may change errno, so the reason uclient_create failed is kept across it.
        int err = errno;
        vtrc_delete(h);
        errno = err;
        return nullptr;
    }
    return h;
}

// Also the cleanup path of vtrc_create, where client is still null. Record pointers and URLs taken
// from replies point into _reply and dangle after this call.
void vtrc_delete(struct vtrc *h)
{
    if (!h)
        return;
    uclient_destroy(h->client);
    array_purge(&h->request);
    array_purge(&h->_reply);
    free(h);
}

int vtrc_fd(const struct vtrc *h)
{
    return uclient_event_fd(h->client);
}

void vtrc_link_userver(struct vtrc *h, struct userver *server)
{
    userver_attach(server, h->client);
}

// ---- transactions and IPC-level requests ----

int vtrc_configure(struct vtrc *h)
{
    return uclient_configure(h->client);
}

int vtrc_try_configure(struct vtrc *h)
{
    return uclient_try_configure(h->client);
}

int vtrc_commit(struct vtrc *h)
{
    return uclient_commit(h->client);
}

// Cleanup handler for a local handle variable, which is why it takes a pointer to the pointer.
// Setting the variable to null cancels the commit. The commit's own result is dropped, and errno
// keeps what the caller's failed step left there.
void vtrc_commit_guard(struct vtrc **handle)
{
    if (!*handle)
        return;
    int err = errno;
    vtrc_commit(*handle);
    errno = err;
}

int vtrc_check(struct vtrc *h)
{
    return uclient_check(h->client) ? 0 : -1;
}

int vtrc_get_log(struct vtrc *h, struct log_config *config)
{
    return uclient_get_log(h->client, config);
}

int vtrc_set_log(struct vtrc *h, const struct log_config *config)
{
    return uclient_set_log(h->client, config);
}

// ---- framing ----

int vtrc_begin(struct vtrc *h, uint32_t type, uint32_t status)
{
    // Dropping the old count makes the new request start at offset 0. A request abandoned halfway
    // therefore needs no cleanup.
    h->request.count = 0;
    if (array_reserve(&h->request, VANTRELD_MSG_HDRLEN) < 0)
        return -1;
    uint8_t *p = bytes_of(&h->request);
    store32(p, type);
    // In requests the second word is not an error code: callers use it for flags or an operation,
    // such as the follow-up mark of Install-Rules.
    store32(p + 4, status);
    return 0;
}

int vtrc_append(struct vtrc *h, const void *source, size_t n)
{
    // The append offset is the current count, and nothing here advances it afterwards: the code
    // relies on array_reserve to set count to the size asked for.
    size_t at = h->request.count;
    // One datagram is all a request may take; refusing here also keeps an
    // untrusted length from sizing an allocation.
    if (at > USOCK_PIECE || n > USOCK_PIECE - at) {
        errno = EMSGSIZE;
        return -1;
    }
    if (array_reserve(&h->request, at + n) < 0)
        return -1;
    // A null source writes nothing here, so its zeroes must come from array_reserve. The buffer
    // may still hold bytes of an earlier, longer request.
    if (source && n)
        memcpy(bytes_of(&h->request) + at, source, n);
    return 0;
}

int vtrc_response(struct vtrc *h, uint32_t type)
{
    const uint8_t *msg = bytes_of(&h->request);
    size_t len = h->request.count;
    ASSERT((size_t)len == vantreld_msg_size(msg, len));
    // The view is emptied before sending, so after a failed request vtrc_read cannot return data
    // of the previous reply.
    h->reply = {};

    const void *data = nullptr;
    ssize_t got = uclient_request(h->client, msg, len, &data);
    if (got < 0)
        return -1;
    size_t n = (size_t)got;
    // The subtraction also guards against a reply shorter than the header: with 64-bit sizes, 5 -
    // 8 wraps to a huge value and is refused. It further ensures that the body length fits the
    // 32-bit view fields.
    if (n < vantreld_msg_size(data, n) || n - VANTRELD_MSG_HDRLEN > UINT32_MAX) {
        LOG(LOG_MOD_VANTRELD, LOG_DEBUG1, "Short IPC response %zu bytes", n);
        errno = EBADMSG;
        return -1;
    }
    const auto *reply = static_cast<const uint8_t *>(data);
    uint32_t rtype = load32(reply), status = load32(reply + 4);
    if (rtype == VANTRELD_MSG_STATUS && status != 0) {
        // A status of 2 becomes errno 2, while 5000 is beyond the errno range and becomes EBADMSG.
        // A Status reply of 0 goes on to the type check and succeeds only if the caller asked for
        // Status.
        errno = status <= VTRC_MAX_ERRNO ? (int)status : EBADMSG;
        return -1;
    }
    if (rtype != type) {
        LOG(LOG_MOD_VANTRELD, LOG_DEBUG1, "Unexpected IPC response %u", rtype);
        errno = EBADMSG;
        return -1;
    }
    // The IPC client's buffer puts the body 4 bytes off an 8-byte boundary;
    // an aligned copy lets list calls hand out record pointers.
    if (h->_reply.capacity < n && array_grow(&h->_reply, n) < 0)
        return -1;
    // From here on the previous reply is overwritten, and growing may already have moved the
    // buffer. Pointers from earlier list calls end their life at this point.
    h->_reply.count = n;
    memcpy(bytes_of(&h->_reply), reply, n);
    h->reply.data = bytes_of(&h->_reply) + VANTRELD_MSG_HDRLEN;
    h->reply.cursor = 0;
    h->reply.length = (uint32_t)(n - VANTRELD_MSG_HDRLEN);
    return 0;
}

int vtrc_read(struct vtrc *h, void *destination, size_t n)
{
    const uint8_t *from;
    if (reply_take(h, n, &from) < 0)
        return -1;
    // The destination may itself lie in the reply (a record handed out earlier).
    if (destination && n)
        memmove(destination, from, n);
    return 0;
}

int vtrc_read_array(struct vtrc *h, const void **first, uint32_t count, size_t size)
{
    // Dividing avoids overflow in count * size: with 20 bytes left and 8-byte records, 2 pass and
    // 3 fail. The product below is then at most `left`.
    size_t left = (size_t)h->reply.length - h->reply.cursor;
    if (size != 0 && count > left / size) {
        errno = EBADMSG;
        return -1;
    }
    const uint8_t *from;
    if (reply_take(h, (size_t)count * size, &from) < 0)
        return -1;
    // For zero records the pointer may be null, because a fully read view has no data.
    if (first)
        *first = from;
    return 0;
}

// ---- one-way packet messages ----

int vtrc_send_device_packet(struct vtrc *h, uint32_t device_id, uint8_t encap,
                            struct packet *packet, uint32_t type)
{
    uint8_t hdr[DEVICE_PACKET_HDR] = {};
    store32(hdr, type);
    store32(hdr + EV_ID, device_id);
    hdr[EV_DEVICE_ENCAP] = encap;
    // The priority byte follows the encapsulation and ends the header; vtrc_process reads it from
    // the same place in packet notifications.
    hdr[EV_DEVICE_ENCAP + 1] = (uint8_t)packet_priority(packet);
    return send_packet(h, hdr, sizeof(hdr), packet);
}

int vtrc_send_flow_packet(struct vtrc *h, uint32_t node_id, const struct vtrd_flow_id *flow_id,
                          uint8_t port, uint8_t encap, struct packet *packet, uint32_t type)
{
    uint8_t hdr[FLOW_PACKET_HDR] = {};
    store32(hdr, type);
    store32(hdr + EV_ID, node_id);
    memcpy(hdr + EV_FLOW, flow_id, sizeof(*flow_id));
    hdr[EV_PORT] = port;
    hdr[EV_ENCAP] = encap;
    hdr[EV_ENCAP + 1] = (uint8_t)packet_priority(packet);
    return send_packet(h, hdr, sizeof(hdr), packet);
}

// ---- notifications ----

ssize_t vtrc_process(struct vtrc *h)
{
    const void *data = nullptr;
    ssize_t got = uclient_receive(h->client, &data);
    // A negative result comes from the IPC client. Discarded notifications still return their
    // length, so a caller can tell a consumed message from a failed receive.
    if (got < 0)
        return got;
    size_t len = (size_t)got;
    const auto *msg = static_cast<const uint8_t *>(data);
    // Not even a header: nothing in it can be read.
    if (len < VANTRELD_MSG_HDRLEN) {
        discard_short(len);
        return got;
    }
    size_t size = vantreld_msg_size(msg, len);
    // After this check the whole message, as sized for its type, is present, so the cases below
    // read their fields without further length checks. Size 0 is discarded as unknown.
    if (len < size || size == 0) {
        discard_short(len);
        return got;
    }
    uint32_t type = load32(msg);

    struct packet *packet = nullptr;
    // The range test relies on the packet-carrying types being numbered without others between
    // them. A packet type added outside it would reach its slot with a null packet.
    if (type >= VANTRELD_MSG_INPUT && type <= VANTRELD_MSG_DIVERT) {
        if (!h->pool) {
            LOG(LOG_MOD_VANTRELD, LOG_DEBUG1, "Discarding %s notification without a packet pool",
                vantreld_msg_name(type));
            return got;
        }
        size_t fixed = vantreld_msg_fixed_size(type);
        // The payload starts behind the fixed part, so a 114-byte Divert message yields a 100-byte
        // packet.
        packet = packet_from_buffer(h->pool, msg + fixed, len - fixed);
        if (!packet) {
            LOG(LOG_MOD_VANTRELD, LOG_DEBUG1, "Out of buffer space");
            return got;
        }
        // The priority byte ends the fixed part of both layouts.
        packet_set_vlan(packet, 0, msg[fixed - 1] & 7);
    }

    const struct vtrc_ops &ops = h->ops;
    switch (type) {
    case VANTRELD_MSG_DIVERT:
        if (ops.divert)
            ops.divert(h->user, load32(msg + EV_ID), msg[EV_DEVICE_ENCAP], packet);
        break;
    case VANTRELD_MSG_INPUT:
        dispatch_flow_packet(h, msg, packet, ops.input);
        break;
    case VANTRELD_MSG_OUTPUT:
        dispatch_flow_packet(h, msg, packet, ops.output);
        break;
    case VANTRELD_MSG_DROP:
        dispatch_flow_packet(h, msg, packet, ops.drop);
        break;
    case VANTRELD_MSG_DELETE_DEVICE:
        dispatch_record(h, msg, ops.delete_device);
        break;
    case VANTRELD_MSG_DELETE_NODE:
        dispatch_record(h, msg, ops.delete_node);
        break;
    case VANTRELD_MSG_DELETE_FLOW:
        dispatch_record(h, msg, ops.delete_flow);
        break;
    case VANTRELD_MSG_NEW_FLOW:
        dispatch_record(h, msg, ops.new_flow);
        break;
    case VANTRELD_MSG_CHANNEL_SWITCH:
        if (ops.channel_switch)
            ops.channel_switch(h->user, load32(msg + EV_ID));
        break;
    case VANTRELD_MSG_ASSOCIATED:
        dispatch_flow_event(h, msg, ops.associated);
        break;
    case VANTRELD_MSG_DISASSOCIATED:
        if (ops.disassociated) {
            struct vtrd_flow_id id;
            memcpy(&id, msg + EV_FLOW, sizeof(id));
            uint16_t reason;
            memcpy(&reason, msg + EV_REASON, sizeof(reason));
            ops.disassociated(h->user, load32(msg + EV_ID), &id, reason);
        }
        break;
    case VANTRELD_MSG_MIC_FAILURE:
        dispatch_flow_event(h, msg, ops.mic_failure);
        break;
    case VANTRELD_MSG_QUOTA_REACHED:
        dispatch_flow_event(h, msg, ops.quota_reached);
        break;
    default:
        LOG(LOG_MOD_VANTRELD, LOG_DEBUG1, "Discarding unknown IPC notification %u", type);
        break;
    }
    // Runs after the slot has returned, and with a null packet for notifications that carry none.
    packet_release(packet);
    return got;
}
