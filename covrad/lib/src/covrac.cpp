// The control-plane client: request framing, reply checks, the bounded reply
// reader, notification dispatch and subscriptions.
#include "covrac/covrac.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "libcommon/aes.h"
#include "libcommon/log.h"
#include "libcovrad/covrad_msg.h"
#include "libusock/uclient.h"

namespace
{

// Each record offset in this file is counted from here: requests append after this many bytes, and
// replies and notifications are read from it on.
constexpr size_t HDRLEN = COVRAD_MSG_HDRLEN;
// Largest number taken as an errno from a Status reply (the kernel's limit).
constexpr uint32_t MAX_ERRNO = 4095;
// The sizeof operand is never evaluated, so the null pointer is only a way to name the wire field.
// Taking the size from the message struct keeps covrac_put_string in step with the layout that
// covrad_msg_size measures.
constexpr size_t POOL_NAME = sizeof(((struct covrad_msg_get_mempool *)nullptr)->name);
constexpr size_t HOST_NAME = sizeof(((struct covrad_msg_control_name *)nullptr)->name);

// Null until the first array_reserve, so callers reserve before they write through it.
inline uint8_t *bytes_of(const struct array *a)
{
    return static_cast<uint8_t *>(a->_buffer);
}

// Goes through memcpy because a message buffer promises no alignment. The value is taken in host
// byte order, with no swapping.
inline uint32_t load32(const void *p)
{
    uint32_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

inline void store32(uint8_t *p, uint32_t v)
{
    memcpy(p, &v, sizeof(v));
}

// The New and Delete type of each category, and the slot of each type.
struct category_types {
    uint32_t new_type, delete_type;
};
// Rows are found by position: row i must hold the pair for category number i, so a new category
// goes in at the place its number gives it.
constexpr category_types categories[COVRAC_CATEGORIES] = {
    {COVRAD_MSG_NEW_PORT, COVRAD_MSG_DELETE_PORT},
    {COVRAD_MSG_NEW_CONTROL, COVRAD_MSG_DELETE_CONTROL},
    {COVRAD_MSG_NEW_DEVICE, COVRAD_MSG_DELETE_DEVICE},
    {COVRAD_MSG_NEW_RADIO, COVRAD_MSG_DELETE_RADIO},
    {COVRAD_MSG_NEW_SERVICE, COVRAD_MSG_DELETE_SERVICE},
    {COVRAD_MSG_NEW_VIF, COVRAD_MSG_DELETE_VIF},
    {COVRAD_MSG_NEW_VAP, COVRAD_MSG_DELETE_VAP},
    {COVRAD_MSG_NEW_FLOW, COVRAD_MSG_DELETE_FLOW},
};

// Copies the record behind the header and calls the slot.
template <typename Mib>
void dispatch(const struct covrac *c, const uint8_t *msg, size_t len,
              void (*slot)(void *, const Mib *))
{
    // A null slot means the client ignores this kind of event. A client opened without ops has
    // only null slots, since covrac_open allocates zeroed memory.
    if (!slot)
        return;
    // covrac_process has already held the length against covrad_msg_size. This second test ties it
    // to the type really copied below, which is deduced from the slot. Bytes beyond the record are
    // ignored.
    if (len < HDRLEN + sizeof(Mib)) {
        LOG_UNGATED(LOG_MOD_COVRAD, LOG_DEBUG1, "Discarding unknown IPC notification %zu bytes",
                    len);
        return;
    }
    Mib mib;
    // The local copy gives the callback an aligned record, but one that lives only for the call: a
    // slot that wants to keep it must copy it.
    memcpy(&mib, msg + HDRLEN, sizeof(mib));
    slot(c->user, &mib);
}

// Clears bit 0 of status_ok for one Remove call that wants the removed
// record: a bare success would leave the caller's records unwritten.
struct record_wanted {
    // Null when no record is wanted, which turns both the constructor body and the destructor into
    // no-ops.
    struct covrac *c;
    record_wanted(struct covrac *client, bool wanted) : c(wanted ? client : nullptr)
    {
        if (c)
            c->status_ok &= ~1u;
    }
    // Runs on every return path of the Remove call, so a failed request cannot leave the bit
    // cleared for the next one. The guard must outlive both covrac_response and covrac_extract,
    // because each of them reads the bit.
    ~record_wanted()
    {
        if (c)
            c->status_ok |= 1u;
    }
};

// A count and its records, with `pad` bytes between them.
int read_list(struct covrac *c, uint32_t expected, struct array *ary, size_t size, size_t pad)
{
    // A forced request answered by a bare success holds no records.
    uint32_t n = 0;
    // The order follows the wire: count, padding, records. After an accepted bare success these
    // extracts succeed without writing, so n stays 0 and the export below empties the array.
    if (covrac_response(c, expected) < 0 || covrac_extract(c, &n, sizeof(n)) < 0 ||
        covrac_extract(c, nullptr, pad) < 0)
        return -1;
    // The result must be able to carry the count.
    if (n > INT32_MAX) {
        errno = EBADMSG;
        return -1;
    }
    if (covrac_export(c, ary, n, size) < 0)
        return -1;
    return (int)n;
}

// For requests that are a header alone. Those with a body, such as an ifindex, call covrac_begin
// and covrac_put themselves and then read_list.
int request_list(struct covrac *c, uint32_t type, uint32_t expected, struct array *ary, size_t size,
                 size_t pad)
{
    if (covrac_begin(c, type) < 0)
        return -1;
    return read_list(c, expected, ary, size, pad);
}

// Reads up to three consecutive records. A null pointer skips its record but still consumes its
// bytes, so the later ones stay aligned with the reply. The records are written one by one: if the
// second is cut short, the first has already been overwritten.
int extract3(struct covrac *c, void *a, size_t alen, void *b, size_t blen, void *d, size_t dlen)
{
    if (covrac_extract(c, a, alen) < 0 || covrac_extract(c, b, blen) < 0 ||
        covrac_extract(c, d, dlen) < 0)
        return -1;
    return 0;
}

// A service's request carries its PSK: no later, shorter request may leave
// it behind in the buffer, nor may the freed buffer.
void wipe_request(struct covrac *c)
{
    // Wipes the capacity, not the count, since a shorter request may have followed a longer one in
    // the same buffer. The element size is 1, so capacity is a number of bytes.
    if (c->req._buffer)
        secure_zero(c->req._buffer, c->req.capacity);
}

int put_mac(struct covrac *c, const uint8_t *mac)
{
    return covrac_put(c, mac, 6);
}

} // namespace

// ---- connection ----

struct covrac *covrac_open(const char *path, const struct covrac_ops *ops, void *user,
                           uint32_t flags)
{
    // Zeroed memory matters: the callbacks, the reply cursor and the connection pointer all start
    // null, so covrac_close can take the object apart even when half built.
    auto *c = static_cast<struct covrac *>(calloc(1, sizeof(struct covrac)));
    if (!c) {
        LOG(LOG_MOD_COVRAD, LOG_ERROR, "Memory allocation failed");
        errno = ENOMEM;
        return nullptr;
    }
    if (ops) {
        // The table is copied, so the caller's ops need not outlive this call. The user pointer is
        // kept only together with a table.
        c->ops = *ops;
        c->user = user;
    }
    c->flags = flags;
    // Bit 0 set is the normal state: with COVRAC_FORCE, a bare success may then stand in for a
    // record. Only record_wanted clears it, for one call.
    c->status_ok = 1;
    array_init(&c->req, 1);
    c->uc = uclient_create(path);
    if (!c->uc) {
        // Cleaning up may change errno, so the reason for the failed connection is saved across
        // it.
        int err = errno;
        covrac_close(c);
        errno = err;
        return nullptr;
    }
    return c;
}

void covrac_close(struct covrac *c)
{
    if (!c)
        return;
    // Must come before array_purge, after which the buffer can no longer be reached.
    wipe_request(c);
    array_purge(&c->req);
    uclient_destroy(c->uc);
    free(c);
}

int covrac_fd(const struct covrac *c)
{
    return uclient_event_fd(c->uc);
}

// Takes one notification and passes it to its slot. The return value is that of uclient_receive
// even when the message was discarded, so a positive result does not mean that a callback ran.
ssize_t covrac_process(struct covrac *c)
{
    const void *data = nullptr;
    ssize_t got = uclient_receive(c->uc, &data);
    if (got < 0)
        return got;
    size_t len = (size_t)got;
    const auto *msg = static_cast<const uint8_t *>(data);
    // The size is looked up only in a whole header.
    size_t size = len >= HDRLEN ? covrad_msg_size(msg, len) : 0;
    // Zero stands for a header that is cut short or a type without a known size. A message longer
    // than its size is accepted, a shorter one is not.
    if (size == 0 || size > len) {
        LOG_UNGATED(LOG_MOD_COVRAD, LOG_DEBUG1, "Discarding unknown IPC notification %zu bytes",
                    len);
        return got;
    }
    const struct covrac_ops &o = c->ops;
    uint32_t type = load32(msg);
    // Each case only picks a slot. The slot's parameter type selects the dispatch instance, and
    // with it the record length that is demanded.
    switch (type) {
    case COVRAD_MSG_NEW_PORT:
        dispatch(c, msg, len, o.new_port);
        break;
    case COVRAD_MSG_DELETE_PORT:
        dispatch(c, msg, len, o.delete_port);
        break;
    case COVRAD_MSG_NEW_CONTROL:
        dispatch(c, msg, len, o.new_control);
        break;
    case COVRAD_MSG_DELETE_CONTROL:
        dispatch(c, msg, len, o.delete_control);
        break;
    case COVRAD_MSG_NEW_DEVICE:
        dispatch(c, msg, len, o.new_device);
        break;
    case COVRAD_MSG_DELETE_DEVICE:
        dispatch(c, msg, len, o.delete_device);
        break;
    case COVRAD_MSG_NEW_RADIO:
        dispatch(c, msg, len, o.new_radio);
        break;
    case COVRAD_MSG_DELETE_RADIO:
        dispatch(c, msg, len, o.delete_radio);
        break;
    case COVRAD_MSG_NEW_SERVICE:
        dispatch(c, msg, len, o.new_service);
        break;
    case COVRAD_MSG_DELETE_SERVICE:
        dispatch(c, msg, len, o.delete_service);
        break;
    case COVRAD_MSG_NEW_VIF:
        dispatch(c, msg, len, o.new_vif);
        break;
    case COVRAD_MSG_DELETE_VIF:
        dispatch(c, msg, len, o.delete_vif);
        break;
    case COVRAD_MSG_NEW_VAP:
        dispatch(c, msg, len, o.new_vap);
        break;
    case COVRAD_MSG_DELETE_VAP:
        dispatch(c, msg, len, o.delete_vap);
        break;
    case COVRAD_MSG_NEW_FLOW:
        dispatch(c, msg, len, o.new_flow);
        break;
    case COVRAD_MSG_DELETE_FLOW:
        dispatch(c, msg, len, o.delete_flow);
        break;
    // Reached by a type that has a known size but is no notification, such as one used only in
    // replies.
    default:
        LOG_UNGATED(LOG_MOD_COVRAD, LOG_DEBUG1, "Discarding unknown IPC notification %u", type);
        break;
    }
    return got;
}

// On a category out of range both outputs are left untouched.
int covrac_event_types(uint32_t category, uint32_t *new_type, uint32_t *delete_type)
{
    if (category >= COVRAC_CATEGORIES) {
        errno = EINVAL;
        return -1;
    }
    *new_type = categories[category].new_type;
    *delete_type = categories[category].delete_type;
    return 0;
}

int covrac_subscribe(struct covrac *c, uint32_t category)
{
    uint32_t types[2];
    if (covrac_event_types(category, &types[0], &types[1]) < 0)
        return -1;
    if (uclient_configure(c->uc) < 0)
        return -1;
    int rc = 0;
    // The second type is tried even if the first was refused, and one refusal is enough to make
    // the result -1. A subscription that did succeed is not taken back here.
    for (uint32_t type : types)
        if (uclient_subscribe(c->uc, &type, sizeof(type)) < 0)
            rc = -1;
    // The commit runs after a failure too, so the configure above is always paired. errno is saved
    // around it because the commit could replace the subscription's error.
    int err = errno;
    uclient_commit(c->uc);
    errno = err;
    return rc;
}

int covrac_configure(struct covrac *c)
{
    return uclient_configure(c->uc);
}

int covrac_commit(struct covrac *c)
{
    return uclient_commit(c->uc);
}

// Turns the true or false of uclient_check into the 0 or -1 convention of the other calls.
int covrac_check(struct covrac *c)
{
    return uclient_check(c->uc) ? 0 : -1;
}

int covrac_get_log(struct covrac *c, struct log_config *config)
{
    return uclient_get_log(c->uc, config);
}

int covrac_set_log(struct covrac *c, const struct log_config *config)
{
    return uclient_set_log(c->uc, config);
}

// ---- framing ----

int covrac_begin(struct covrac *c, uint32_t type)
{
    wipe_request(c);
    // Restarting the count makes this request replace the last one in the same buffer.
    // array_reserve then sets count to the header length, which is where covrac_put appends.
    c->req.count = 0;
    if (array_reserve(&c->req, HDRLEN) < 0)
        return -1;
    store32(bytes_of(&c->req), type);
    // The second header word holds the client's flags in a request. In a Status reply the same
    // word holds the error number.
    store32(bytes_of(&c->req) + 4, c->flags);
    return 0;
}

// Appends without padding: an ifindex and a MAC make a body of 4 + 6 = 10 bytes. Null data only
// reserves the space, for the caller to fill. array_reserve moves count on, so nothing here
// updates it.
int covrac_put(struct covrac *c, const void *data, size_t size)
{
    size_t at = c->req.count;
    if (array_reserve(&c->req, at + size) < 0)
        return -1;
    if (data && size)
        memcpy(bytes_of(&c->req) + at, data, size);
    return 0;
}

int covrac_put_string(struct covrac *c, const char *text, size_t size)
{
    // strnlen stops at the field size, so text without a terminator is not read beyond it. A null
    // text counts as an empty name.
    size_t len = text ? strnlen(text, size) : 0;
    // One byte must remain for the terminator: a field of 8 takes 7 characters, and 8 give
    // ENAMETOOLONG. Testing before the reserve leaves the request as it was.
    if (len >= size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // The offset is taken before covrac_put moves count past the field.
    size_t at = c->req.count;
    if (covrac_put(c, nullptr, size) < 0)
        return -1;
    if (len)
        memcpy(bytes_of(&c->req) + at, text, len);
    return 0;
}

// Sends the request built so far and sets the cursor rsp, rsp_off and rsp_len on the reply's body.
// The body is not copied: rsp points into the buffer that uclient_request handed out.
int covrac_response(struct covrac *c, uint32_t expected)
{
    const uint8_t *req = bytes_of(&c->req);
    size_t req_len = c->req.count;
    // Catches a caller whose puts do not add up to the size the message type requires, before
    // anything is sent.
    ASSERT(req_len == covrad_msg_size(req, req_len));
    // The old cursor is dropped first, so neither a failed request nor a Status reply leaves
    // records of an earlier reply to be read.
    c->rsp = nullptr;
    c->rsp_off = c->rsp_len = 0;

    const void *data = nullptr;
    ssize_t got = uclient_request(c->uc, req, req_len, &data);
    if (got < 0)
        return -1;
    size_t len = (size_t)got;
    const auto *reply = static_cast<const uint8_t *>(data);
    // The size is looked up only in a whole header: an empty reply has no
    // bytes (nor a buffer) to read its type from.
    if (len < HDRLEN || len < covrad_msg_size(reply, len) || len - HDRLEN > UINT32_MAX) {
        LOG_UNGATED(LOG_MOD_COVRAD, LOG_DEBUG1, "Short IPC response %zu bytes", len);
        errno = EBADMSG;
        return -1;
    }
    uint32_t type = load32(reply), word = load32(reply + 4);
    if (type == COVRAD_MSG_STATUS) {
        if (word != 0) {
            // The daemon's refusal becomes errno: a word equal to EEXIST arrives as EEXIST, while
            // 5000 is above MAX_ERRNO and becomes EBADMSG. The bound also keeps a huge word from
            // turning into a negative int.
            errno = word <= MAX_ERRNO ? (int)word : EBADMSG;
            return -1;
        }
        // Both conditions are needed: the client was opened with COVRAC_FORCE, and no
        // record_wanted guard is active.
        bool bare_ok = (c->flags & COVRAC_FORCE) && (c->status_ok & 1);
        if (expected != COVRAD_MSG_STATUS && !bare_ok) {
            LOG_UNGATED(LOG_MOD_COVRAD, LOG_DEBUG1, "Unexpected IPC response %u", type);
            errno = EBADMSG;
            return -1;
        }
        // A Status carries no records, whatever follows its header.
        return 0;
    }
    if (type != expected) {
        LOG_UNGATED(LOG_MOD_COVRAD, LOG_DEBUG1, "Unexpected IPC response %u", type);
        errno = EBADMSG;
        return -1;
    }
    c->rsp = reply + HDRLEN;
    // The UINT32_MAX test above keeps this cast from losing bits.
    c->rsp_len = (uint32_t)(len - HDRLEN);
    return 0;
}

// Reads the next size bytes of the body and advances, so calls must follow the wire order. A null
// out skips the bytes.
int covrac_extract(struct covrac *c, void *out, size_t size)
{
    // A forced request answered by a bare success: the records stay as sent.
    if (c->rsp_len == 0 && (c->flags & COVRAC_FORCE) && (c->status_ok & 1))
        return 0;
    // rsp_off never exceeds rsp_len, so the subtraction cannot wrap. With 100 bytes of which 96
    // are read, a record of 8 is refused because only 4 are left. A size of 0 passes even at the
    // end, which extract3 and lists without padding rely on.
    if (size > c->rsp_len - c->rsp_off) {
        errno = EBADMSG;
        return -1;
    }
    const uint8_t *from = c->rsp + c->rsp_off;
    if (out && size)
        memcpy(out, from, size);
    // Once the last byte is taken the cursor goes back to its empty state. That is why
    // covrac_export must expect a null rsp after reading a count of 0.
    if (size == c->rsp_len - c->rsp_off) {
        c->rsp = nullptr;
        c->rsp_off = c->rsp_len = 0;
    } else {
        c->rsp_off += (uint32_t)size;
    }
    return 0;
}

int covrac_export(struct covrac *c, struct array *ary, uint32_t n, size_t size)
{
    // n comes from the daemon: compared with what is left, never multiplied
    // first, so that no product can wrap to a small length.
    size_t left = c->rsp_len - c->rsp_off;
    // Division rounds down: with 100 bytes left and records of 40, 100 / 40 = 2, so a count of 3
    // is refused. Past this test the product below is at most left.
    if (size != 0 && n > left / size) {
        errno = EBADMSG;
        return -1;
    }
    size_t total = (size_t)n * size;
    const uint8_t *from = c->rsp ? c->rsp + c->rsp_off : nullptr;
    if (ary) {
        // The array may come from a list of another record type, so its element size is replaced
        // before array_reserve uses it. The old values are kept to put back if the reserve fails.
        size_t count = ary->count, elsize = ary->elsize;
        ary->count = 0;
        ary->elsize = size;
        if (array_reserve(ary, n) < 0) {
            ary->count = count;
            ary->elsize = elsize;
            return -1;
        }
        // An empty list may have no buffer and no source pointer, so memcpy is left out.
        if (total)
            memcpy(ary->_buffer, from, total);
    }
    // Moves the cursor past the records, also when ary is null and they were only checked.
    return covrac_extract(c, nullptr, total);
}

// ---- requests ----

int covrac_get_mempool(struct covrac *c, const char *name, struct mempool_info *info,
                       struct array *sites)
{
    // Copied out only when the whole reply was read; a bare success to a
    // forced request leaves the caller's record as it was.
    struct mempool_info got = {};
    // Starting from the caller's values means that an accepted bare success, which writes nothing
    // to got, copies back the same record at the end.
    if (info)
        got = *info;
    uint32_t n = 0;
    if (covrac_begin(c, COVRAD_MSG_GET_MEMPOOL) < 0 || covrac_put_string(c, name, POOL_NAME) < 0 ||
        covrac_response(c, COVRAD_MSG_NEW_MEMPOOL) < 0 ||
        covrac_extract(c, &got, sizeof(got)) < 0 || covrac_extract(c, &n, sizeof(n)) < 0)
        return -1;
    if (n > INT32_MAX) {
        errno = EBADMSG;
        return -1;
    }
    // The sites follow the count directly. With null sites they are still checked against the
    // reply's length, and the count is still returned.
    if (covrac_export(c, sites, n, sizeof(struct mempool_site)) < 0)
        return -1;
    if (info)
        *info = got;
    return (int)n;
}

int covrac_dump_mempools(struct covrac *c, struct array *pools)
{
    return request_list(c, COVRAD_MSG_DUMP_MEMPOOLS, COVRAD_MSG_MEMPOOLS, pools,
                        sizeof(struct mempool_info), 0);
}

int covrac_get_control(struct covrac *c, const char *host, struct covraControl *control)
{
    if (covrac_begin(c, COVRAD_MSG_GET_CONTROL) < 0 || covrac_put_string(c, host, HOST_NAME) < 0 ||
        covrac_response(c, COVRAD_MSG_NEW_CONTROL) < 0)
        return -1;
    return covrac_extract(c, control, sizeof(*control));
}

// The record is both input and output: it is sent, then overwritten by the daemon's answer. On a
// forced Add of an existing name that is the existing entry, so sending a 256-bit key over a
// stored 128-bit one gives back the 128-bit key.
int covrac_add_control(struct covrac *c, struct covraControl *control)
{
    if (covrac_begin(c, COVRAD_MSG_ADD_CONTROL) < 0 ||
        covrac_put(c, control, sizeof(*control)) < 0 ||
        covrac_response(c, COVRAD_MSG_NEW_CONTROL) < 0)
        return -1;
    return covrac_extract(c, control, sizeof(*control));
}

int covrac_remove_control(struct covrac *c, const char *host, struct covraControl *control)
{
    // On a forced client, removing a missing name succeeds when control is null. With a record
    // wanted, the same bare success fails with EBADMSG and leaves the record untouched.
    record_wanted wanted(c, control != nullptr);
    if (covrac_begin(c, COVRAD_MSG_REMOVE_CONTROL) < 0 ||
        covrac_put_string(c, host, HOST_NAME) < 0 ||
        covrac_response(c, COVRAD_MSG_DELETE_CONTROL) < 0)
        return -1;
    return covrac_extract(c, control, sizeof(*control));
}

// Answered with the same New type as an Add, and the record is replaced by the daemon's version.
int covrac_modify_control(struct covrac *c, struct covraControl *control)
{
    if (covrac_begin(c, COVRAD_MSG_MODIFY_CONTROL) < 0 ||
        covrac_put(c, control, sizeof(*control)) < 0 ||
        covrac_response(c, COVRAD_MSG_NEW_CONTROL) < 0)
        return -1;
    return covrac_extract(c, control, sizeof(*control));
}

int covrac_dump_controls(struct covrac *c, struct array *controls)
{
    return request_list(c, COVRAD_MSG_DUMP_CONTROLS, COVRAD_MSG_CONTROLS, controls,
                        sizeof(struct covraControl), 0);
}

// The record is written only from a reply that holds it whole: if the daemon answers ENOENT, the
// caller's bytes stay as they were.
int covrac_get_port(struct covrac *c, struct covraPort *port)
{
    if (covrac_begin(c, COVRAD_MSG_GET_PORT) < 0 || covrac_response(c, COVRAD_MSG_NEW_PORT) < 0)
        return -1;
    return covrac_extract(c, port, sizeof(*port));
}

int covrac_get_device(struct covrac *c, struct covraDevice *device)
{
    if (covrac_begin(c, COVRAD_MSG_GET_DEVICE) < 0 || covrac_response(c, COVRAD_MSG_NEW_DEVICE) < 0)
        return -1;
    return covrac_extract(c, device, sizeof(*device));
}

// The radio, PHY and LMAC records follow each other in the reply. A caller may pass null for those
// it does not need, as sizeof does not evaluate the pointer.
int covrac_get_radio(struct covrac *c, uint32_t ifindex, struct covraRadio *radio,
                     struct dot11_phy_mib *phy, struct dot11_lmac_mib *lmac)
{
    if (covrac_begin(c, COVRAD_MSG_GET_RADIO) < 0 || covrac_put(c, &ifindex, 4) < 0 ||
        covrac_response(c, COVRAD_MSG_NEW_RADIO) < 0)
        return -1;
    return extract3(c, radio, sizeof(*radio), phy, sizeof(*phy), lmac, sizeof(*lmac));
}

int covrac_add_radio(struct covrac *c, struct covraRadio *radio, struct dot11_phy_mib *phy,
                     struct dot11_lmac_mib *lmac)
{
    if (covrac_begin(c, COVRAD_MSG_ADD_RADIO) < 0 || covrac_put(c, radio, sizeof(*radio)) < 0 ||
        covrac_response(c, COVRAD_MSG_NEW_RADIO) < 0)
        return -1;
    return extract3(c, radio, sizeof(*radio), phy, sizeof(*phy), lmac, sizeof(*lmac));
}

int covrac_remove_radio(struct covrac *c, uint32_t ifindex, struct covraRadio *radio,
                        struct dot11_phy_mib *phy, struct dot11_lmac_mib *lmac)
{
    // One wanted record of the three is enough to refuse a bare success.
    record_wanted wanted(c, radio || phy || lmac);
    if (covrac_begin(c, COVRAD_MSG_REMOVE_RADIO) < 0 || covrac_put(c, &ifindex, 4) < 0 ||
        covrac_response(c, COVRAD_MSG_DELETE_RADIO) < 0)
        return -1;
    return extract3(c, radio, sizeof(*radio), phy, sizeof(*phy), lmac, sizeof(*lmac));
}

int covrac_modify_radio(struct covrac *c, struct covraRadio *radio, struct dot11_phy_mib *phy,
                        struct dot11_lmac_mib *lmac)
{
    if (covrac_begin(c, COVRAD_MSG_MODIFY_RADIO) < 0 || covrac_put(c, radio, sizeof(*radio)) < 0 ||
        covrac_response(c, COVRAD_MSG_NEW_RADIO) < 0)
        return -1;
    return extract3(c, radio, sizeof(*radio), phy, sizeof(*phy), lmac, sizeof(*lmac));
}

int covrac_dump_radios(struct covrac *c, struct array *radios)
{
    // The last argument is the gap after the count: radio records start 4 + 4 = 8 bytes into the
    // body, whereas control records start at 4.
    return request_list(c, COVRAD_MSG_DUMP_RADIOS, COVRAD_MSG_RADIOS, radios,
                        sizeof(struct covraRadio), 4);
}

int covrac_get_service(struct covrac *c, uint32_t ifindex, struct covraService *service,
                       struct dot11_auth_config *auth)
{
    if (covrac_begin(c, COVRAD_MSG_GET_SERVICE) < 0 || covrac_put(c, &ifindex, 4) < 0 ||
        covrac_response(c, COVRAD_MSG_NEW_SERVICE) < 0)
        return -1;
    // Only two records here, so the third step is a read of zero bytes that succeeds even though
    // the reply is used up.
    return extract3(c, service, sizeof(*service), auth, sizeof(*auth), nullptr, 0);
}

int covrac_add_service(struct covrac *c, struct covraService *service,
                       struct dot11_auth_config *auth)
{
    // The authentication record stays in the request buffer after this call, until the next
    // covrac_begin or covrac_close wipes it.
    if (covrac_begin(c, COVRAD_MSG_ADD_SERVICE) < 0 ||
        covrac_put(c, service, sizeof(*service)) < 0 || covrac_put(c, auth, sizeof(*auth)) < 0 ||
        covrac_response(c, COVRAD_MSG_NEW_SERVICE) < 0)
        return -1;
    return extract3(c, service, sizeof(*service), auth, sizeof(*auth), nullptr, 0);
}

int covrac_remove_service(struct covrac *c, uint32_t ifindex, struct covraService *service,
                          struct dot11_auth_config *auth)
{
    // Either record being wanted rules out a bare success.
    record_wanted wanted(c, service || auth);
    if (covrac_begin(c, COVRAD_MSG_REMOVE_SERVICE) < 0 || covrac_put(c, &ifindex, 4) < 0 ||
        covrac_response(c, COVRAD_MSG_DELETE_SERVICE) < 0)
        return -1;
    return extract3(c, service, sizeof(*service), auth, sizeof(*auth), nullptr, 0);
}

int covrac_modify_service(struct covrac *c, struct covraService *service,
                          struct dot11_auth_config *auth)
{
    if (covrac_begin(c, COVRAD_MSG_MODIFY_SERVICE) < 0 ||
        covrac_put(c, service, sizeof(*service)) < 0 || covrac_put(c, auth, sizeof(*auth)) < 0 ||
        covrac_response(c, COVRAD_MSG_NEW_SERVICE) < 0)
        return -1;
    return extract3(c, service, sizeof(*service), auth, sizeof(*auth), nullptr, 0);
}

int covrac_dump_services(struct covrac *c, struct array *services)
{
    return request_list(c, COVRAD_MSG_DUMP_SERVICES, COVRAD_MSG_SERVICES, services,
                        sizeof(struct covraService), 4);
}

int covrac_dump_bindings(struct covrac *c, uint32_t ifindex, struct array *bindings)
{
    if (covrac_begin(c, COVRAD_MSG_DUMP_BINDINGS) < 0 || covrac_put(c, &ifindex, 4) < 0)
        return -1;
    // No gap after the count, unlike the other lists that are asked for by ifindex.
    return read_list(c, COVRAD_MSG_BINDINGS, bindings, sizeof(struct covraBinding), 0);
}

int covrac_get_vif(struct covrac *c, uint32_t ifindex, const uint8_t bssid[6],
                   struct covraRadioBSS *vif, struct dot11_phy_mib *phy,
                   struct dot11_lmac_mib *lmac)
{
    if (covrac_begin(c, COVRAD_MSG_GET_VIF) < 0 || covrac_put(c, &ifindex, 4) < 0 ||
        put_mac(c, bssid) < 0 || covrac_response(c, COVRAD_MSG_NEW_VIF) < 0)
        return -1;
    return extract3(c, vif, sizeof(*vif), phy, sizeof(*phy), lmac, sizeof(*lmac));
}

int covrac_dump_vifs(struct covrac *c, uint32_t ifindex, struct array *vifs)
{
    if (covrac_begin(c, COVRAD_MSG_DUMP_VIFS) < 0 || covrac_put(c, &ifindex, 4) < 0)
        return -1;
    return read_list(c, COVRAD_MSG_VIFS, vifs, sizeof(struct covraRadioBSS), 4);
}

int covrac_get_vap(struct covrac *c, uint32_t ifindex, const uint8_t bssid[6],
                   struct covraServiceBSS *vap, struct dot11_auth_config *auth,
                   struct dot11_hmac_mib *hmac)
{
    if (covrac_begin(c, COVRAD_MSG_GET_VAP) < 0 || covrac_put(c, &ifindex, 4) < 0 ||
        put_mac(c, bssid) < 0 || covrac_response(c, COVRAD_MSG_NEW_VAP) < 0)
        return -1;
    return extract3(c, vap, sizeof(*vap), auth, sizeof(*auth), hmac, sizeof(*hmac));
}

int covrac_dump_vaps(struct covrac *c, uint32_t ifindex, struct array *vaps)
{
    if (covrac_begin(c, COVRAD_MSG_DUMP_VAPS) < 0 || covrac_put(c, &ifindex, 4) < 0)
        return -1;
    return read_list(c, COVRAD_MSG_VAPS, vaps, sizeof(struct covraServiceBSS), 4);
}

int covrac_get_flow(struct covrac *c, const uint8_t bssid[6], const uint8_t mac[6],
                    struct covraFlow *flow, struct dot11_lsta_mib *lsta,
                    struct dot11_hsta_mib *hsta, struct dot11_rsna_mib *rsna)
{
    if (covrac_begin(c, COVRAD_MSG_GET_FLOW) < 0 || put_mac(c, bssid) < 0 || put_mac(c, mac) < 0 ||
        covrac_response(c, COVRAD_MSG_NEW_FLOW) < 0)
        return -1;
    // Four records come back, one more than extract3 handles, so the flow is read first. It stays
    // written even if a later record turns out to be cut short.
    if (covrac_extract(c, flow, sizeof(*flow)) < 0)
        return -1;
    return extract3(c, lsta, sizeof(*lsta), hsta, sizeof(*hsta), rsna, sizeof(*rsna));
}

// Expects a Status and no record, so the caller's flow is only read and success is the same with
// or without COVRAC_FORCE.
int covrac_modify_flow(struct covrac *c, const struct covraFlow *flow)
{
    if (covrac_begin(c, COVRAD_MSG_MODIFY_FLOW) < 0 || covrac_put(c, flow, sizeof(*flow)) < 0)
        return -1;
    return covrac_response(c, COVRAD_MSG_STATUS);
}

int covrac_dump_flows(struct covrac *c, uint32_t ifindex, const uint8_t bssid[6],
                      const uint8_t mac[6], struct array *flows)
{
    // The body is ifindex, BSSID and station MAC in that order, 4 + 6 + 6 = 16 bytes.
    // covrac_get_flow sends just the two addresses, 12 bytes.
    if (covrac_begin(c, COVRAD_MSG_DUMP_FLOWS) < 0 || covrac_put(c, &ifindex, 4) < 0 ||
        put_mac(c, bssid) < 0 || put_mac(c, mac) < 0)
        return -1;
    return read_list(c, COVRAD_MSG_FLOWS, flows, sizeof(struct covraFlow), 4);
}

int covrac_get_survey(struct covrac *c, const uint8_t mac[6], struct covraClientSurvey *survey)
{
    if (covrac_begin(c, COVRAD_MSG_GET_SURVEY) < 0 || put_mac(c, mac) < 0 ||
        covrac_response(c, COVRAD_MSG_NEW_SURVEY) < 0)
        return -1;
    return covrac_extract(c, survey, sizeof(*survey));
}

int covrac_dump_surveys(struct covrac *c, struct array *surveys)
{
    return request_list(c, COVRAD_MSG_DUMP_SURVEYS, COVRAD_MSG_SURVEYS, surveys,
                        sizeof(struct covraClientSurvey), 0);
}
