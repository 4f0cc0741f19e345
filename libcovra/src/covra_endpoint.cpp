// Request/response machinery of the controller protocol over datagrams.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "covra_asn_alloc.h"
#include "libcommon/clock.h"
#include "libcommon/log.h"
#include "libcommon/system.h"
#include "libcovra/covra.h"
#include "per_decoder.h"
#include "per_encoder.h"

// Source of the timeout jitter, held in a pointer so that it can be replaced, for instance by a
// function with predictable results.
int (*covra_random)() = rand;

// ---- arenas ----
//
// Blocks are 16-byte aligned; each is preceded by an 8-byte word holding its
// capacity n (n >= the size asked, n + 8 a multiple of 16).  Memory comes back
// only when the arena is reset, except that freeing or resizing the last
// block works in place.

namespace {

// One arena state serves the whole process. ArenaScope points it at an endpoint's encode or decode
// buffer, so two scopes must never overlap.
uint8_t *arena_base;
size_t arena_used;  // offset of the next block's size word
size_t arena_limit;
size_t arena_peak;  // the most that was in use since the reset

constexpr size_t ARENA_WORD = 8;
constexpr size_t ARENA_ALIGN = 16;
// Starting at offset 8 puts the first size word at 8 and the first block at 16, so blocks are
// aligned as long as the buffer itself is.
constexpr size_t ARENA_START = ARENA_ALIGN - ARENA_WORD;

// Rounds up so that word and block together fill a multiple of 16: 0 to 8 bytes give 8, 9 bytes
// give 24, 100 bytes give 104.
size_t arena_capacity(size_t size)
{
    return ((size + ARENA_WORD + ARENA_ALIGN - 1) & ~(ARENA_ALIGN - 1)) - ARENA_WORD;
}

size_t &arena_word(uint8_t *block)
{
    return *reinterpret_cast<size_t *>(block - ARENA_WORD);
}

void *arena_alloc(size_t size)
{
    // The first test keeps the rounding in arena_capacity from overflowing on huge sizes. The
    // second relies on arena_used never passing arena_limit, which every path that moves it
    // preserves.
    if (size > arena_limit || arena_capacity(size) + ARENA_WORD > arena_limit - arena_used) {
        errno = ENOMEM;
        return nullptr;
    }
    size_t n = arena_capacity(size);
    uint8_t *block = arena_base + arena_used + ARENA_WORD;
    arena_word(block) = n;
    arena_used += ARENA_WORD + n;
    arena_peak = std::max(arena_peak, arena_used);
    return block;
}

// For the length of one encode or decode: the runtime allocates from `arena`.
class ArenaScope {
  public:
    // Entering a scope discards whatever the buffer held before. Leaving it just unhooks the
    // allocator, so the blocks stay readable until the next scope on the same buffer; covra_decode
    // returns its message that way.
    ArenaScope(uint8_t *mem, size_t limit)
    {
        arena_base = mem;
        arena_used = ARENA_START;
        arena_peak = ARENA_START;
        arena_limit = limit;
        asn_alloc_hook = covra_arena_realloc;
    }
    ~ArenaScope() { asn_alloc_hook = nullptr; }
    ArenaScope(const ArenaScope &) = delete;
    ArenaScope &operator=(const ArenaScope &) = delete;
};

} // namespace

// Serves as malloc, realloc and free for the ASN.1 runtime: a null `ptr` allocates, size 0 frees
// and returns null. On failure errno is set and the old block remains valid.
void *covra_arena_realloc(void *ptr, size_t size)
{
    if (!ptr)
        return size ? arena_alloc(size) : nullptr;
    auto *block = static_cast<uint8_t *>(ptr);
    // Memory from anywhere else is none of the arena's business.
    if (!arena_base || block < arena_base + ARENA_ALIGN || block >= arena_base + arena_used ||
        (size_t)(block - arena_base) % ARENA_ALIGN != 0) {
        errno = EINVAL;
        return nullptr;
    }
    size_t old = arena_word(block);
    size_t start = (size_t)(block - arena_base) - ARENA_WORD;
    // The block is the last one if it ends where the next size word would go. After the last block
    // is freed, its predecessor passes this test, so blocks freed in reverse order give back all
    // their space.
    bool last = start + ARENA_WORD + old == arena_used;
    if (size == 0) {
        if (last)
            arena_used = start;
        return nullptr;
    }
    if (last) {
        if (size > arena_limit || arena_capacity(size) + ARENA_WORD > arena_limit - start) {
            errno = ENOMEM;
            return nullptr;
        }
        arena_word(block) = arena_capacity(size);
        arena_used = start + ARENA_WORD + arena_word(block);
        arena_peak = std::max(arena_peak, arena_used);
        return block;
    }
    // A block in the middle always moves, even to shrink, and its old space is lost until the
    // reset. The copy is limited to the smaller of the two sizes.
    void *copy = arena_alloc(size);
    if (copy)
        memcpy(copy, block, old < size ? old : size);
    return copy;
}

// Concerns the latest scope, and counts the size words and the 8 bytes skipped at the start.
size_t covra_arena_peak()
{
    return arena_peak;
}

// ---- clock ----

namespace {

uint32_t now_ms()
{
    return time_now_ms();
}

uint32_t now_sec()
{
    // The cached time is used as it stands; it is refreshed here only if it was never set.
    if (time_now.tv_sec == 0 && time_now.tv_usec == 0)
        time_update();
    return (uint32_t)time_now.tv_sec;
}

// Ticks are 128 ms long and wrap after 256 of them, or 32.768 s. 40000 ms is tick 312, stored as
// 56. Differences must therefore be taken modulo 256.
uint8_t tick_of(uint32_t ms)
{
    return (uint8_t)(ms >> 7);
}

// The request's bookkeeping lives in the packet's own control bytes, so it needs no allocation and
// dies with the packet.
struct packet *request_packet(struct covra_request_ctl *ctl)
{
    return container_of(reinterpret_cast<uint8_t *>(ctl), struct packet, control);
}

struct packet *queued_packet(struct list *node)
{
    return container_of(node, struct packet, queue);
}

// type_count holds the message type in its upper five bits and the number of retransmissions in
// the lower three.
unsigned request_type(const struct covra_request_ctl *ctl)
{
    return ctl->type_count >> 3;
}

unsigned request_count(const struct covra_request_ctl *ctl)
{
    return ctl->type_count & 7;
}

unsigned jitter()
{
    return (unsigned)covra_random() & 0xff;
}

// The range test comes first because shifting a 32-bit value by 32 or more is undefined.
bool in_mask(uint32_t mask, unsigned type)
{
    return type < 32 && ((mask >> type) & 1) != 0;
}

} // namespace

// ---- endpoint and sessions ----

void covra_endpoint_init(struct covra_endpoint *endpoint, const struct covra_ops *ops,
                         struct mempool *pool)
{
    endpoint->ops = *ops;
    endpoint->pool = pool;
}

void covra_endpoint_clear(struct covra_endpoint *endpoint)
{
    memset(static_cast<void *>(endpoint), 0, sizeof(*endpoint));
}

// Starts a session in WAITING. The name, keys and running counters of `mib` carry over, while the
// status, times and round-trip estimates start afresh. A null `mib` gives an empty record.
void covra_session_init(struct covra_endpoint *endpoint, struct covra_session *session,
                        const struct covraControl *mib)
{
    // The record may be the session's own (an earlier association's).
    struct covraControl carried = {};
    if (mib)
        carried = *mib;
    memset(static_cast<void *>(session), 0, sizeof(*session));
    session->mib = carried;
    session->mib.covraControlStatus = COVRA_STATUS_WAITING;
    session->mib.covraConnectTime = 0;
    session->mib.covraCloseTime = 0;
    session->mib.covraControlRttAvg = 0;
    session->mib.covraControlRttVar = 0;
    session->endpoint = endpoint;
    list_init(&session->outstanding);
    timer_init(&session->timer);
    // Ids start at a random point; if the system gives no random bytes, rand() is enough to go on.
    if (random_bytes(&session->next_id, sizeof(session->next_id)) < 0)
        session->next_id = ((uint32_t)rand() << 16) ^ (uint32_t)rand();
}

// Wipes the memory without stopping the timer or releasing queued packets, so covra_close has to
// come first.
void covra_session_clear(struct covra_session *session)
{
    memset(static_cast<void *>(session), 0, sizeof(*session));
}

// Has an effect only in WAITING; a second call while running changes nothing. A null fingerprint
// clears the peer's identity.
void covra_open(struct covra_session *session, const uint8_t fingerprint[32])
{
    struct covraControl *mib = &session->mib;
    if (mib->covraControlStatus != COVRA_STATUS_WAITING)
        return;
    mib->covraControlStatus = COVRA_STATUS_RUNNING;
    if (fingerprint)
        memcpy(mib->covraControlIdentity, fingerprint, sizeof(mib->covraControlIdentity));
    else
        memset(mib->covraControlIdentity, 0, sizeof(mib->covraControlIdentity));
    mib->covraConnectTime = now_sec();
    mib->covraCloseTime = 0;
    mib->covraLinkCount++;
}

// Ends the session and fails each outstanding request. The next status depends on the current one:
// WAITING counts as a failed handshake and becomes FAILURE, RUNNING returns to WAITING, and
// anything else, such as FAILURE after a request timed out, becomes CONFIGURE.
void covra_close(struct covra_session *session)
{
    struct covraControl *mib = &session->mib;
    struct covra_endpoint *endpoint = session->endpoint;
    mib->covraCloseTime = now_sec();
    switch (mib->covraControlStatus) {
    case COVRA_STATUS_WAITING:
        mib->covraControlStatus = COVRA_STATUS_FAILURE;
        mib->covraHandshakeFailures++;
        break;
    case COVRA_STATUS_RUNNING:
        mib->covraControlStatus = COVRA_STATUS_WAITING;
        break;
    default:
        mib->covraControlStatus = COVRA_STATUS_CONFIGURE;
        break;
    }
    endpoint->ops.timer_stop(endpoint, &session->timer);
    // Taken off the session first: a failure callback may cancel or close.
    struct list failed;
    list_detach(&session->outstanding, &failed);
    while (struct list *node = list_pop_head(&failed)) {
        list_init(node);
        struct packet *packet = queued_packet(node);
        struct covra_request_ctl *ctl = covra_request_of(packet);
        // The request leaves its caller's group before the callback, so a covra_cancel from there
        // cannot find it again. The packet is released last because `ctl` lies inside it.
        list_remove(&ctl->group);
        endpoint->ops.on_failure(session, request_type(ctl), ctl->cookie);
        packet_release(packet);
    }
}

// ---- sending ----

struct packet *covra_encode(struct covra_endpoint *endpoint, const Covra_Message_t *message)
{
    // On success the caller owns the packet and must release it. Each failure path releases it
    // here and returns null.
    struct packet *packet = packet_alloc(endpoint->pool, 0);
    if (!packet)
        return nullptr;
    if (covra_check_constraints(message) < 0) {
        packet_release(packet);
        return nullptr;
    }
    asn_enc_rval_t er;
    {
        ArenaScope scope(endpoint->encode_arena, sizeof(endpoint->encode_arena));
        er = uper_encode_to_buffer(&asn_DEF_Covra_Message, const_cast<Covra_Message_t *>(message),
                                   packet->data, packet_tailroom(packet));
    }
    if (er.encoded < 0) {
        LOG_UNGATED(LOG_MOD_COVRA, LOG_DEBUG1, "ASN.1 unaligned PER encoding failed");
        packet_release(packet);
        return nullptr;
    }
    // The encoder reports bits, which are rounded up to whole bytes: 13 bits take 2.
    packet_append(packet, (size_t)(er.encoded + 7) / 8);
    return packet;
}

// Sends a request and keeps it queued until a reply, a cancel, a timeout or a close. Returns 0
// once it is queued; from then on its end is reported through the callbacks with `cookie`. On -1
// no callback follows. `group` may be null.
int covra_request(struct covra_session *session, const Covra_PDU_t *pdu, struct list *group,
                  void *cookie)
{
    struct covraControl *mib = &session->mib;
    struct covra_endpoint *endpoint = session->endpoint;
    if (mib->covraControlStatus != COVRA_STATUS_RUNNING) {
        mib->covraRequestErrors++;
        return -1;
    }
    Covra_Message_t message;
    memset(&message, 0, sizeof(message));
    message.version = 0;
    message.request = 1;
    message.response = 0;
    message.identity = session->next_id;
    // This is a shallow copy: what the PDU points to need only live until covra_encode returns.
    message.pdu = *pdu;
    struct packet *packet = covra_encode(endpoint, &message);
    if (!packet) {
        mib->covraRequestErrors++;
        return -1;
    }
    unsigned type = (unsigned)pdu->present;
    if (type >= COVRA_MSG_UNKNOWN || !in_mask(COVRA_REQUEST_MASK, type)) {
        LOG_UNGATED(LOG_MOD_COVRA, LOG_DEBUG1, "Invalid Covra request message type %s",
                    covra_type_name(type));
        packet_release(packet);
        mib->covraRequestErrors++;
        return -1;
    }

    struct covra_request_ctl *ctl = covra_request_of(packet);
    list_init(&ctl->group);
    ctl->cookie = cookie;
    // The id advances only here, so a request rejected above uses none up.
    ctl->id = session->next_id++;
    uint32_t now = now_ms();
    ctl->send_tick = tick_of(now);
    // Until the first retransmission this field holds the milliseconds within the send tick,
    // doubled, rather than an age. handle_response uses it to measure the round trip precisely.
    ctl->age = (uint8_t)((now & 0x7f) << 1);
    ctl->type_count = (uint8_t)(type << 3);
    uint32_t base = mib->covraControlRttAvg == 0
                        ? 2000
                        : mib->covraControlRttAvg + 4 * mib->covraControlRttVar;
    // Adds up to about 10 percent of jitter and converts to ticks. Without an estimate the base is
    // 2000 ms, which gives 15 to 17 ticks. The result is then held to 1..255 to fit its byte.
    uint64_t rto = ((uint64_t)base + (uint64_t)jitter() * base / 2560) / 128;
    ctl->rto = (uint8_t)(rto >= 256 ? 255 : rto == 0 ? 1 : rto);

    list_append(&session->outstanding, &packet->queue);
    if (group)
        list_append(group, &ctl->group);
    // Armed before transmitting: a transmit that closes the session stops it.
    if (!timer_ispending(&session->timer))
        endpoint->ops.timer_start(endpoint, &session->timer, 128, covra_retransmit_cb);
    LOG(LOG_MOD_COVRA, LOG_DEBUG3, "Transmitting Covra control message request type %s id %08x",
        covra_type_name(type), ctl->id);
    // The original stays queued for retransmission and a copy is sent. If copying fails the call
    // still succeeds, as the timer will try again. Transmitting may close the session and release
    // the original, so neither `packet` nor `ctl` is used afterwards.
    struct packet *copy = packet_copy(packet);
    if (copy) {
        mib->covraRequestsSent++;
        endpoint->ops.transmit(session, copy);
        packet_release(copy);
    }
    return 0;
}

// `id` must be the identity of the request being answered. A response is sent once and not queued,
// so no timer covers it.
int covra_response(struct covra_session *session, const Covra_PDU_t *pdu, uint32_t id)
{
    struct covraControl *mib = &session->mib;
    struct covra_endpoint *endpoint = session->endpoint;
    if (mib->covraControlStatus != COVRA_STATUS_RUNNING) {
        mib->covraResponseErrors++;
        return -1;
    }
    Covra_Message_t message;
    memset(&message, 0, sizeof(message));
    message.version = 0;
    message.request = 0;
    message.response = 1;
    message.identity = id;
    message.pdu = *pdu;
    struct packet *packet = covra_encode(endpoint, &message);
    if (!packet) {
        mib->covraResponseErrors++;
        return -1;
    }
    unsigned type = (unsigned)pdu->present;
    if (type >= COVRA_MSG_UNKNOWN || !in_mask(COVRA_RESPONSE_MASK, type)) {
        LOG_UNGATED(LOG_MOD_COVRA, LOG_DEBUG1, "Invalid Covra response message type %s",
                    covra_type_name(type));
        packet_release(packet);
        mib->covraResponseErrors++;
        return -1;
    }
    LOG(LOG_MOD_COVRA, LOG_DEBUG3, "Transmitting Covra control message response type %s id %08x",
        covra_type_name(type), id);
    mib->covraResponsesSent++;
    endpoint->ops.transmit(session, packet);
    packet_release(packet);
    return 0;
}

// Drops all requests of a group and reports each through on_cancel, if that is set. The timer is
// left running; if nothing is outstanding when it fires, it does not rearm itself.
void covra_cancel(struct covra_session *session, struct list *group)
{
    struct covra_endpoint *endpoint = session->endpoint;
    // Detached whole before any callback: on_cancel may cancel or close.
    struct list cancelled;
    list_detach(group, &cancelled);
    while (struct list *node = list_pop_head(&cancelled)) {
        list_init(node);
        struct covra_request_ctl *ctl = container_of(node, struct covra_request_ctl, group);
        struct packet *packet = request_packet(ctl);
        // Requests still waiting in `cancelled` remain on the session's queue. If on_cancel closes
        // the session, covra_close unlinks them from both lists, and this loop then ends.
        list_remove(&packet->queue);
        session->mib.covraRequestCancels++;
        if (endpoint->ops.on_cancel)
            endpoint->ops.on_cancel(session, request_type(ctl), ctl->cookie);
        packet_release(packet);
    }
}

// Checks each outstanding request, collecting what to resend and what has expired in local lists,
// and calls out only at the end. The callbacks must not free the session, because the loops keep
// using it.
void covra_retransmit_cb(struct timer *timer)
{
    struct covra_session *session = container_of(timer, struct covra_session, timer);
    struct covra_endpoint *endpoint = session->endpoint;
    struct covraControl *mib = &session->mib;
    uint8_t now = tick_of(now_ms());
    struct list expired;
    list_init(&expired);
    struct packet_queue resend;
    packet_queue_init(&resend);

    list_for_each_safe(node, &session->outstanding) {
        struct packet *packet = queued_packet(node);
        struct covra_request_ctl *ctl = covra_request_of(packet);
        unsigned type = request_type(ctl);
        unsigned count = request_count(ctl);
        unsigned elapsed = (uint8_t)(now - ctl->send_tick);
        // Before the first retransmission the age field holds milliseconds, so the age counts as
        // 0.
        unsigned age = count == 0 ? 0 : ctl->age;
        // A request expires after more than 234 ticks, about 30 s, which lies below the 32.768 s
        // at which ticks wrap. It also expires when its timeout has passed after five or more
        // retransmissions.
        bool expire = age + elapsed > 234 || (elapsed > ctl->rto && count >= 5);
        if (!expire && elapsed < ctl->rto)
            continue;
        if (expire) {
            LOG(LOG_MOD_COVRA, LOG_DEBUG1, "Covra control message type %s id %08x timed out",
                covra_type_name(type), ctl->id);
            list_remove(&packet->queue);
            list_append(&expired, &packet->queue);
            // Out of its group before any callback runs.
            list_remove(&ctl->group);
            // One expired request fails the whole session: covra_request and covra_response refuse
            // to send in this status.
            mib->covraControlStatus = COVRA_STATUS_FAILURE;
            mib->covraRequestTimeouts++;
            continue;
        }
        count = (count + 1) & 7;
        age += elapsed;
        // The timeout doubles, plus up to 10 percent: 15 ticks become 30 or 31. Beyond that it
        // levels off at 125 to 137 ticks, about 16 to 17.5 s, which fits the byte.
        unsigned rto = 2 * ctl->rto + jitter() * ctl->rto / 2560;
        if (rto >= 126)
            rto = 125 + jitter() * 125 / 2560;
        ctl->type_count = (uint8_t)((type << 3) | count);
        ctl->age = (uint8_t)age;
        ctl->rto = (uint8_t)rto;
        ctl->send_tick = now;
        // Age is counted in ticks: 20 ticks are 2560 ms and are logged as 2.56 sec.
        unsigned ms = age * 128;
        LOG(LOG_MOD_COVRA, LOG_DEBUG2,
            "Covra control message type %s id %08x retransmit #%u age %u.%02u sec",
            covra_type_name(type), ctl->id, count, ms / 1000, ms % 1000 / 10);
        if (struct packet *copy = packet_copy(packet)) {
            mib->covraRequestRetransmits++;
            packet_queue_append(&resend, copy);
        }
    }
    // Rearmed before the callbacks, so that a close made by one of them stops the timer for good.
    if (!list_isempty(&session->outstanding))
        endpoint->ops.timer_start(endpoint, &session->timer, 64, covra_retransmit_cb);
    // Callbacks last: a transmit or a failure callback may close the session.
    while (struct packet *copy = packet_queue_pop(&resend)) {
        endpoint->ops.transmit(session, copy);
        packet_release(copy);
    }
    while (struct list *node = list_pop_head(&expired)) {
        list_init(node);
        struct packet *packet = queued_packet(node);
        struct covra_request_ctl *ctl = covra_request_of(packet);
        endpoint->ops.on_failure(session, request_type(ctl), ctl->cookie);
        packet_release(packet);
    }
}

// ---- receiving ----

namespace {

// Answers an echo status itself; every other permitted request goes to on_request. The PDU lies in
// the decode arena, so a handler that needs it after the endpoint's next decode must copy it. -1
// makes the caller count an error.
int handle_request(struct covra_session *session, Covra_Message_t *message)
{
    Covra_PDU_t *pdu = &message->pdu;
    auto id = (uint32_t)message->identity;
    LOG(LOG_MOD_COVRA, LOG_DEBUG3, "Received Covra request type %s id %08lx",
        covra_type_name(pdu->present), (unsigned long)id);
    if (pdu->present == Covra_PDU_PR_status) {
        if (pdu->choice.status.statusCode != StatusCode_echo)
            return -1;
        session->mib.covraRequestsReceived++;
        Covra_PDU_t reply;
        memset(&reply, 0, sizeof(reply));
        reply.present = Covra_PDU_PR_status;
        reply.choice.status.statusCode = StatusCode_success;
        // The result can be ignored, as covra_response counts its own errors.
        covra_response(session, &reply, id);
        return 0;
    }
    session->mib.covraRequestsReceived++;
    session->endpoint->ops.on_request(session, pdu, id);
    return 0;
}

int handle_response(struct covra_session *session, Covra_Message_t *message)
{
    struct covraControl *mib = &session->mib;
    struct covra_endpoint *endpoint = session->endpoint;
    Covra_PDU_t *pdu = &message->pdu;
    auto type = (unsigned)pdu->present;
    auto id = (uint32_t)message->identity;
    struct packet *packet = nullptr;
    // Replies may come in any order, so the request is found by id. A late or repeated reply finds
    // nothing and is counted as an error.
    list_for_each(node, &session->outstanding) {
        if (covra_request_of(queued_packet(node))->id == id) {
            packet = queued_packet(node);
            break;
        }
    }
    if (!packet) {
        LOG(LOG_MOD_COVRA, LOG_DEBUG1, "Ignoring out-of-window Covra response id %08lx type %s",
            (unsigned long)id, covra_type_name(type));
        mib->covraResponseErrors++;
        return -1;
    }
    struct covra_request_ctl *ctl = covra_request_of(packet);
    unsigned request = request_type(ctl);
    // A status other than success is accepted in place of the expected reply to any request. Other
    // mismatches leave the request queued, and it goes on being retransmitted.
    bool refusal = type == COVRA_MSG_STATUS && pdu->choice.status.statusCode != StatusCode_success;
    if (type != covra_expected_reply(request) && !refusal) {
        LOG(LOG_MOD_COVRA, LOG_DEBUG1, "Ignoring unexpected Covra response message type %s",
            covra_type_name(type));
        mib->covraResponseErrors++;
        return -1;
    }
    LOG(LOG_MOD_COVRA, LOG_DEBUG3, "Received Covra response type %s to request type %s id %08lx",
        covra_type_name(type), covra_type_name(request), (unsigned long)id);
    // After a retransmission it is unclear which copy was answered, so only requests sent once are
    // measured.
    if (request_count(ctl) == 0) {
        // Rebuilds the send time modulo 32768 ms. Sent at 40000, the tick is 56 and the field 128,
        // giving 56 * 128 + 64 = 7232. At 40150 the difference masked with 0x7fff is 150.
        uint32_t sent = (uint32_t)ctl->send_tick * 128 + ctl->age / 2;
        uint32_t rtt = (now_ms() - sent) & 0x7fff;
        uint32_t avg = mib->covraControlRttAvg;
        if (avg == 0) {
            mib->covraControlRttAvg = rtt;
            mib->covraControlRttVar = rtt / 2;
        } else {
            uint32_t diff = avg > rtt ? avg - rtt : rtt - avg;
            // The deviation is taken from the old average. With average 100, deviation 50 and a
            // new value of 180, the deviation becomes (150 + 80) / 4 = 57 and the average (700 +
            // 180) / 8 = 110.
            mib->covraControlRttVar = (3 * mib->covraControlRttVar + diff) / 4;
            mib->covraControlRttAvg = (7 * avg + rtt) / 8;
        }
    }
    // Saved before the release, since `ctl` is part of the packet. The request is off all lists
    // before on_response runs, so that callback may send, cancel or close.
    void *cookie = ctl->cookie;
    list_remove(&ctl->group);
    list_remove(&packet->queue);
    packet_release(packet);
    if (list_isempty(&session->outstanding))
        endpoint->ops.timer_stop(endpoint, &session->timer);
    mib->covraResponsesReceived++;
    endpoint->ops.on_response(session, pdu, request, cookie);
    return 0;
}

} // namespace

// The message lives in the endpoint's decode arena: the caller does not free it, and the next
// decode overwrites it. Encoding uses a separate arena, so a reply can be built while the message
// is still being read.
Covra_Message_t *covra_decode(struct covra_endpoint *endpoint, const void *data, size_t len)
{
    Covra_Message_t *message = nullptr;
    asn_dec_rval_t rv;
    {
        ArenaScope scope(endpoint->decode_arena, sizeof(endpoint->decode_arena));
        rv = uper_decode_complete(nullptr, &asn_DEF_Covra_Message,
                                  reinterpret_cast<void **>(&message), data, len);
    }
    if (rv.code != RC_OK || !message) {
        LOG_UNGATED(LOG_MOD_COVRA, LOG_DEBUG1, "ASN.1 unaligned PER decoding failed");
        return nullptr;
    }
    return message;
}

// Returns 0 for a message that was handled or carries neither flag, and -1 for one that was
// rejected. Messages that fail to decode or break a constraint touch no counter.
int covra_receive(struct covra_session *session, const struct packet *packet)
{
    struct covraControl *mib = &session->mib;
    Covra_Message_t *message = covra_decode(session->endpoint, packet->data, packet->_fragsize);
    if (!message)
        return -1;
    if (covra_check_constraints(message) < 0)
        return -1;
    auto type = (unsigned)message->pdu.present;
    if (type >= COVRA_MSG_UNKNOWN) {
        LOG(LOG_MOD_COVRA, LOG_DEBUG1, "Ignoring unknown Covra message type %u", type);
        mib->covraUnknownTypes++;
        return -1;
    }
    if (message->request) {
        if (!in_mask(COVRA_REQUEST_MASK, type)) {
            LOG_UNGATED(LOG_MOD_COVRA, LOG_DEBUG1, "Ignoring invalid Covra request message type %s",
                        covra_type_name(type));
            mib->covraRequestErrors++;
            return -1;
        }
        // A message may be request and response at once. Both roles are checked before the request
        // is acted on, so an invalid combination has no effect beyond the error count.
        if (message->response && !in_mask(COVRA_RESPONSE_MASK, type)) {
            LOG_UNGATED(LOG_MOD_COVRA, LOG_DEBUG1,
                        "Ignoring invalid Covra response message type %s", covra_type_name(type));
            mib->covraResponseErrors++;
            return -1;
        }
        // The message is read again below if it is also a response, so on_request must not decode
        // another one on this endpoint.
        if (handle_request(session, message) < 0) {
            mib->covraRequestErrors++;
            return -1;
        }
        if (!message->response)
            return 0;
    } else {
        if (!message->response)
            return 0;
        if (!in_mask(COVRA_RESPONSE_MASK, type)) {
            LOG_UNGATED(LOG_MOD_COVRA, LOG_DEBUG1,
                        "Ignoring invalid Covra response message type %s", covra_type_name(type));
            mib->covraResponseErrors++;
            return -1;
        }
    }
    return handle_response(session, message);
}
