// The endpoint on a virtual clock with a scripted random source: request
// numbering, retransmission and expiry, RTT, response matching, echo, cancel
// groups, closing, re-entrant callbacks, both roles and the arenas.
#include <functional>

#include "covra_asn_alloc.h"
#include "covra_fixture.h"
#include "libcommon/clock.h"

using namespace covra_test;

namespace {

// Value the library's random hook returns, read at each draw. A test sets it before sending, and
// SetUp returns it to 0 so that no test inherits another's jitter.
int scripted_random = 0;
int script_rand()
{
    return scripted_random;
}

// Splits milliseconds into whole seconds and microseconds of the global clock. 12800128 ms becomes
// 12800 s and 128000 us, so clock_ms() gives back exactly the value set here.
void set_clock(uint64_t ms)
{
    time_now.tv_sec = (int64_t)(ms / 1000);
    time_now.tv_usec = (int64_t)(ms % 1000) * 1000;
}

uint64_t clock_ms()
{
    return (uint64_t)time_now.tv_sec * 1000 + (uint64_t)time_now.tv_usec / 1000;
}

// The meaning of two fields depends on `what`. For a request, `type` is the PDU type received and
// `id` its identity; for the other three, `type` is that of our own request. A response keeps the
// type of the answering PDU in `id`, and failure and cancel leave it 0.
struct Event {
    std::string what; // "request", "response", "failure", "cancel"
    unsigned type;
    void *cookie;
    uint32_t id;
};

// One side of the protocol: an endpoint, one session, a virtual timer and a
// record of everything the callbacks saw.  `peer` receives what it transmits.
struct Side {
    Endpoint endpoint;
    covra_session session{};
    std::vector<std::vector<uint8_t>> sent;
    // Parallel to `sent` only until deliver() empties that one; this list keeps the times of the
    // whole test.
    std::vector<uint64_t> sent_at;
    std::vector<Event> events;
    // Absolute virtual time in milliseconds. It keeps its old value when the timer stops, so it
    // means something only while the timer is pending.
    uint64_t due = 0;
    Side *peer = nullptr;
    std::function<void(Side &, Covra_PDU_t *, uint32_t)> on_request;
    std::function<void(Side &, const Event &)> hook; // runs after an event is recorded
    std::function<void(Side &)> on_transmit;

    // The C callbacks carry no pointer to a Side, so they find it by comparing addresses with each
    // live one. The result is null for a foreign session, and the callbacks use it unchecked.
    static Side *of(covra_session *s)
    {
        for (Side *side : all())
            if (&side->session == s)
                return side;
        return nullptr;
    }
    static Side *of(covra_endpoint *ep);

    static const covra_ops ops;

    // Registers the object by address, so a Side has to stay where it was built. Registration
    // follows covra_session_init, so a callback raised during initialisation would find no side.
    Side() : endpoint(&ops)
    {
        covra_session_init(endpoint.ep.get(), &session, nullptr);
        all().push_back(this);
    }
    ~Side()
    {
        auto &v = all();
        v.erase(std::find(v.begin(), v.end(), this));
    }
    // A function-local static is built on first use, so it exists before the first Side registers,
    // whatever the order of static initialisation.
    static std::vector<Side *> &all()
    {
        static std::vector<Side *> sides;
        return sides;
    }

    // The event is stored before the hook runs, because hooks call back into the library and may
    // record further events from inside this call. `e` refers to the caller's temporary and not to
    // an element of `events`, so growth of the vector does not invalidate it.
    void record(const Event &e)
    {
        events.push_back(e);
        if (hook)
            hook(*this, e);
    }

    // Fires the retransmission timer once, at its due time.
    bool fire()
    {
        // Returning false with no timer pending is what ends the tests' `while (ap.fire())` loops.
        if (!timer_ispending(&session.timer))
            return false;
        // The clock jumps first, so that whatever the callback sends or reports is stamped with
        // the due time.
        set_clock(due);
        // Cleared before the callback, since the callback may arm the timer again; clearing
        // afterwards would wipe out the new pending flag.
        session.timer._flags = 0;
        covra_retransmit_cb(&session.timer);
        return true;
    }

    size_t outstanding()
    {
        size_t n = 0;
        list_for_each(node, &session.outstanding) n++;
        return n;
    }

    // The packet is released here whatever the result, so ownership stays with the caller of
    // covra_receive.
    int receive(const std::vector<uint8_t> &data)
    {
        struct packet *p = endpoint.packet(data);
        int rc = covra_receive(&session, p);
        packet_release(p);
        return rc;
    }

    // Hands everything sent so far to the peer.
    void deliver()
    {
        // Taking the list away first keeps the loop valid if handling a datagram makes this side
        // send again. Such a datagram, like the peer's answers in the peer's own `sent`, waits for
        // the next deliver().
        auto pending = std::move(sent);
        sent.clear();
        for (auto &d : pending)
            peer->receive(d);
    }
};

// The timer operations are given only the endpoint. The lookup is unambiguous because each Side
// owns one endpoint with one session.
Side *Side::of(covra_endpoint *ep)
{
    for (Side *s : all())
        if (s->endpoint.ep.get() == ep)
            return s;
    return nullptr;
}

// Entries are matched by position: request, response, failure, cancel, transmit, timer start,
// timer stop. Swapping the failure and cancel entries would still compile, as their signatures
// agree.
const covra_ops Side::ops = {
    [](covra_session *s, Covra_PDU_t *pdu, uint32_t id) {
        Side *side = of(s);
        // Recorded before on_request runs, so the request precedes in `events` anything its answer
        // sets off.
        side->record({"request", (unsigned)pdu->present, nullptr, id});
        if (side->on_request)
            side->on_request(*side, pdu, id);
    },
    [](covra_session *s, Covra_PDU_t *pdu, unsigned type, void *cookie) {
        of(s)->record({"response", type, cookie, (uint32_t)pdu->present});
    },
    [](covra_session *s, unsigned type, void *cookie) {
        of(s)->record({"failure", type, cookie, 0});
    },
    [](covra_session *s, unsigned type, void *cookie) {
        of(s)->record({"cancel", type, cookie, 0});
    },
    [](covra_session *s, struct packet *p) {
        Side *side = of(s);
        // The octets are copied out, so nothing here holds on to the packet. They are stored
        // before on_transmit runs, which lets a hook count the current datagram in sent.size().
        side->sent.push_back(bytes(p));
        side->sent_at.push_back(clock_ms());
        if (side->on_transmit)
            side->on_transmit(*side);
    },
    [](covra_endpoint *ep, struct timer *t, uint32_t ms, timer_cb) {
        // No event loop is involved: arming sets the pending flag and notes the due time, and
        // fire() does the rest. Arming again simply replaces the due time.
        t->_flags |= TIMER_PENDING;
        of(ep)->due = clock_ms() + ms;
    },
    [](covra_endpoint *, struct timer *t) { t->_flags = 0; },
};

// Builds a sample of the given type by zeroing everything and filling in a few fields. The strings
// point to static buffers shared by all samples, so the result can be copied and returned by
// value, but its buffers must not be freed or written through.
Covra_PDU_t pdu(Covra_PDU_PR type)
{
    static uint8_t mac[6] = {2, 0, 0, 0, 0, 1};
    static uint8_t ip[4] = {192, 0, 2, 1};
    Covra_PDU_t p;
    memset(&p, 0, sizeof(p));
    p.present = type;
    auto set = [](OCTET_STRING_t &s, uint8_t *b, int n) {
        s.buf = b;
        s.size = n;
    };
    // Gives zero-length strings a non-null buffer.
    static char empty[] = "";
    switch (type) {
    case Covra_PDU_PR_status:
        p.choice.status.statusCode = StatusCode_echo;
        break;
    case Covra_PDU_PR_deviceRegister:
        set(p.choice.deviceRegister.deviceId, mac, 6);
        set(p.choice.deviceRegister.firmwareId, reinterpret_cast<uint8_t *>(empty), 0);
        set(p.choice.deviceRegister.modelName, reinterpret_cast<uint8_t *>(empty), 0);
        break;
    case Covra_PDU_PR_deviceAccept:
        p.choice.deviceAccept.controlPort.inet.present = PortAddress__inet_PR_ip;
        set(p.choice.deviceAccept.controlPort.inet.choice.ip, ip, 4);
        p.choice.deviceAccept.controlPort.port = 5246;
        break;
    case Covra_PDU_PR_deviceConfigure:
        set(p.choice.deviceConfigure.deviceId, mac, 6);
        break;
    case Covra_PDU_PR_deviceUnregister:
        set(p.choice.deviceUnregister.deviceId, mac, 6);
        break;
    case Covra_PDU_PR_radioUnregister:
        set(p.choice.radioUnregister.radioId, mac, 6);
        break;
    case Covra_PDU_PR_bindingRequest:
        set(p.choice.bindingRequest.radioId, mac, 6);
        set(p.choice.bindingRequest.clientId, mac, 6);
        break;
    case Covra_PDU_PR_bindingInstall:
        set(p.choice.bindingInstall.radioId, mac, 6);
        break;
    case Covra_PDU_PR_flowRemove:
        set(p.choice.flowRemove.bssId, mac, 6);
        set(p.choice.flowRemove.clientId, mac, 6);
        break;
    case Covra_PDU_PR_cannedRequest:
        p.choice.cannedRequest.server.inet.present = PortAddress__inet_PR_ip;
        set(p.choice.cannedRequest.server.inet.choice.ip, ip, 4);
        p.choice.cannedRequest.server.port = 1;
        set(p.choice.cannedRequest.payload, ip, 0);
        break;
    default:
        // The failure is recorded, yet a zeroed PDU of the requested type is still returned, so
        // the calling test runs on.
        ADD_FAILURE() << "no sample PDU of type " << type;
    }
    return p;
}

Covra_PDU_t status(long code)
{
    Covra_PDU_t p = pdu(Covra_PDU_PR_status);
    p.choice.status.statusCode = code;
    return p;
}

// A datagram with both flags chosen freely.
std::vector<uint8_t> datagram(Side &side, const Covra_PDU_t &body, bool request, bool response,
                              uint32_t id)
{
    // Encodes without touching a session: no identity is consumed, no counter moves and nothing is
    // recorded as sent. `side` only lends its endpoint, which is why tests use a controller that
    // was never opened.
    Covra_Message_t m;
    memset(&m, 0, sizeof(m));
    m.request = request;
    m.response = response;
    m.identity = id;
    m.pdu = body;
    struct packet *p = covra_encode(side.endpoint.ep.get(), &m);
    EXPECT_NE(p, nullptr);
    // EXPECT_NE does not return, and ASSERT_NE cannot be used in a function that returns a value,
    // so the null case needs its own exit.
    if (!p)
        return {};
    auto out = bytes(p);
    packet_release(p);
    return out;
}

// Reads the identity back by decoding the recorded datagram, so it checks what was on the wire and
// not the session's own bookkeeping. An undecodable datagram yields 0.
uint32_t sent_id(Side &side, size_t i)
{
    Covra_Message_t *m = covra_decode(side.endpoint.ep.get(), side.sent[i].data(), side.sent[i].size());
    return m ? (uint32_t)m->identity : 0;
}

class CovraEndpoint : public ::testing::Test {
  protected:
    // Tick-aligned, so that tick numbers count from the first transmission.
    static constexpr uint64_t T0 = 128ull * 100000;

    // The clock and the random source are process-wide globals. They are saved or replaced here
    // and put back in TearDown, so other tests in the same program are unaffected.
    void SetUp() override
    {
        saved = time_now;
        set_clock(T0);
        covra_random = script_rand;
        scripted_random = 0;
    }
    void TearDown() override
    {
        time_now = saved;
        covra_random = rand;
        // The library must take its allocation hook out again after use; one left installed would
        // catch later allocations made outside it.
        EXPECT_EQ(asn_alloc_hook, nullptr);
    }
    time_val saved;
};

// With a random value of 0 the gaps are 15, 30, 60 and 120 ticks of 128 ms; with 255 they are 17,
// 35 and 73. Expiry comes at tick 235, about 30 s, in both cases, so the longer gaps leave room
// for one transmission fewer.
TEST_F(CovraEndpoint, RetransmissionAndExpiryAtBothExtremes)
{
    struct Case {
        int r;
        std::vector<uint64_t> ticks; // transmissions
    };
    for (const Case &c : {Case{0, {0, 15, 45, 105, 225}}, Case{255, {0, 17, 52, 125}}}) {
        SCOPED_TRACE(c.r);
        set_clock(T0);
        scripted_random = c.r;
        Side ap;
        covra_open(&ap.session, nullptr);
        list group;
        list_init(&group);
        // Only the address matters, as the callbacks must hand back the same pointer. The value is
        // never read.
        int cookie;
        Covra_PDU_t p = pdu(Covra_PDU_PR_deviceRegister);
        ASSERT_EQ(covra_request(&ap.session, &p, &group, &cookie), 0);
        // The timer is first due after one tick, although the first retransmission comes no
        // earlier than tick 15.
        EXPECT_EQ(ap.due, T0 + 128);
        uint64_t expired_at = 0;
        // fire() has already moved the clock to the due time when this runs, so the difference
        // from T0 gives the tick of expiry.
        ap.hook = [&](Side &, const Event &e) {
            if (e.what == "failure")
                expired_at = (clock_ms() - T0) / 128;
        };
        while (ap.fire()) {
        }
        std::vector<uint64_t> ticks;
        for (uint64_t at : ap.sent_at)
            ticks.push_back((at - T0) / 128);
        EXPECT_EQ(ticks, c.ticks);
        EXPECT_EQ(expired_at, 235u);
        ASSERT_EQ(ap.events.size(), 1u);
        EXPECT_EQ(ap.events[0].what, "failure");
        EXPECT_EQ(ap.events[0].type, COVRA_MSG_DEVICE_REGISTER);
        EXPECT_EQ(ap.events[0].cookie, &cookie);
        EXPECT_TRUE(list_isempty(&group));
        EXPECT_EQ(ap.outstanding(), 0u);
        EXPECT_EQ(ap.session.mib.covraControlStatus, COVRA_STATUS_FAILURE);
        // The first transmission is not a retransmission: five datagrams count as 4 and four as 3,
        // while covraRequestsSent stays at 1.
        EXPECT_EQ(ap.session.mib.covraRequestRetransmits, c.ticks.size() - 1);
        EXPECT_EQ(ap.session.mib.covraRequestTimeouts, 1u);
        EXPECT_EQ(ap.session.mib.covraRequestsSent, 1u);
        // Every copy on the wire is the same datagram.
        for (auto &d : ap.sent)
            EXPECT_EQ(d, ap.sent[0]);
        // A failed session refuses requests until it is initialised again.
        EXPECT_EQ(covra_request(&ap.session, &p, nullptr, nullptr), -1);
        covra_close(&ap.session);
        EXPECT_EQ(ap.session.mib.covraControlStatus, COVRA_STATUS_CONFIGURE);
        // Opening does not revive a session closed after a failure: the status stays at configure
        // until covra_session_init.
        covra_open(&ap.session, nullptr);
        EXPECT_EQ(ap.session.mib.covraControlStatus, COVRA_STATUS_CONFIGURE);
    }
}

// Two refusals, one for the session state and one for the PDU type, come before the two accepted
// requests. Had either used up an identity, the first datagram would not carry the preset one.
TEST_F(CovraEndpoint, IdsAreConsumedOnlyBySentRequestsAndWrap)
{
    Side ap;
    Covra_PDU_t p = pdu(Covra_PDU_PR_flowRemove);
    EXPECT_EQ(covra_request(&ap.session, &p, nullptr, nullptr), -1); // waiting
    EXPECT_EQ(ap.session.mib.covraRequestErrors, 1u);
    EXPECT_TRUE(ap.sent.empty());
    covra_open(&ap.session, nullptr);
    // The largest 32-bit identity, so the second request wraps: the two carry 0xffffffff and 0,
    // and next_id ends at 1.
    ap.session.next_id = 0xffffffff;
    Covra_PDU_t accept = pdu(Covra_PDU_PR_deviceAccept); // not a request type
    EXPECT_EQ(covra_request(&ap.session, &accept, nullptr, nullptr), -1);
    EXPECT_EQ(ap.session.mib.covraRequestErrors, 2u);
    ASSERT_EQ(covra_request(&ap.session, &p, nullptr, nullptr), 0);
    ASSERT_EQ(covra_request(&ap.session, &p, nullptr, nullptr), 0);
    ASSERT_EQ(ap.sent.size(), 2u);
    EXPECT_EQ(sent_id(ap, 0), 0xffffffffu);
    EXPECT_EQ(sent_id(ap, 1), 0u);
    EXPECT_EQ(ap.session.next_id, 1u);
    covra_close(&ap.session);
}

TEST_F(CovraEndpoint, RoundTripEstimates)
{
    Side ap, controller;
    covra_open(&ap.session, nullptr);
    covra_open(&controller.session, nullptr);
    Covra_PDU_t p = pdu(Covra_PDU_PR_deviceUnregister);
    Covra_PDU_t ok = status(StatusCode_success);
    auto exchange = [&](uint64_t rtt) {
        // Fixing the identity lets the hand-made answer below match. Reusing 7 is fine because
        // each exchange is answered before the next begins.
        ap.session.next_id = 7;
        ASSERT_EQ(covra_request(&ap.session, &p, nullptr, nullptr), 0);
        set_clock(clock_ms() + rtt);
        ASSERT_EQ(ap.receive(datagram(controller, ok, false, true, 7)), 0);
    };
    exchange(40);
    // The first sample sets the average to itself and the variation to half of it: 40 and 20.
    EXPECT_EQ(ap.session.mib.covraControlRttAvg, 40u);
    EXPECT_EQ(ap.session.mib.covraControlRttVar, 20u);
    exchange(80);
    // The deviation is taken from the old average: |80 - 40| = 40, so the variation is 20 + (40 -
    // 20) / 4 = 25 and the average 40 + (80 - 40) / 8 = 45. Updating the average first would give
    // a deviation of 35 and a smaller variation.
    EXPECT_EQ(ap.session.mib.covraControlRttVar, 25u);
    EXPECT_EQ(ap.session.mib.covraControlRttAvg, 45u);
    // An answer to a retransmitted request gives no sample.
    set_clock(T0 + 128 * 1000);
    ap.session.next_id = 7;
    ASSERT_EQ(covra_request(&ap.session, &p, nullptr, nullptr), 0);
    // Two datagrams remain from the exchanges above, so four means the new request and exactly one
    // retransmission of it.
    while (ap.sent.size() < 4 && ap.fire()) {
    }
    ASSERT_EQ(ap.sent.size(), 2u + 2u);
    // Far from the average of 45, so a sample wrongly taken from this answer would show in both
    // estimates.
    set_clock(clock_ms() + 500);
    ASSERT_EQ(ap.receive(datagram(controller, ok, false, true, 7)), 0);
    EXPECT_EQ(ap.session.mib.covraControlRttAvg, 45u);
    EXPECT_EQ(ap.session.mib.covraControlRttVar, 25u);
    // The ambiguous answer is still a valid response and is counted; only its timing is ignored.
    EXPECT_EQ(ap.session.mib.covraResponsesReceived, 3u);
}

TEST_F(CovraEndpoint, EchoAndStatusRequests)
{
    Side ap, controller;
    covra_open(&ap.session, nullptr);
    ASSERT_EQ(ap.receive(datagram(controller, status(StatusCode_echo), true, false, 0x12345678)), 0);
    ASSERT_EQ(ap.sent.size(), 1u);
    // The identity starts at bit 19, which is why 0x12345678 is not visible as whole octets. Bit
    // 17, the request flag, is clear and bit 18, the response flag, is set.
    EXPECT_EQ(hex(ap.sent[0].data(), ap.sent[0].size()), "008022468acf0000");
    EXPECT_TRUE(ap.events.empty()); // not passed to on_request
    EXPECT_EQ(ap.session.mib.covraRequestsReceived, 1u);
    EXPECT_EQ(ap.session.mib.covraResponsesSent, 1u);
    EXPECT_EQ(ap.receive(datagram(controller, status(StatusCode_success), true, false, 1)), -1);
    EXPECT_EQ(ap.session.mib.covraRequestErrors, 1u);
    // The refused request raised the error counter only; the received counter still shows just the
    // echo.
    EXPECT_EQ(ap.session.mib.covraRequestsReceived, 1u);
    // Answers go out only while running; the echo still counts as received.
    covra_close(&ap.session);
    ASSERT_EQ(ap.receive(datagram(controller, status(StatusCode_echo), true, false, 2)), 0);
    EXPECT_EQ(ap.sent.size(), 1u);
    EXPECT_EQ(ap.session.mib.covraRequestsReceived, 2u);
    // The answer that could not go out is counted as a response error, although covra_receive
    // itself returned 0.
    EXPECT_EQ(ap.session.mib.covraResponseErrors, 1u);
}

// An answer must match both the identity and the type of an outstanding request. The rows build on
// each other: the three rejected answers must leave both requests waiting, or the last two would
// have nothing to match.
TEST_F(CovraEndpoint, ResponseMatching)
{
    Side ap, controller;
    covra_open(&ap.session, nullptr);
    Covra_PDU_t reg = pdu(Covra_PDU_PR_deviceRegister);
    Covra_PDU_t accept = pdu(Covra_PDU_PR_deviceAccept);
    Covra_PDU_t unreg = pdu(Covra_PDU_PR_radioUnregister);
    ap.session.next_id = 100;
    ASSERT_EQ(covra_request(&ap.session, &reg, nullptr, nullptr), 0);   // 100
    ASSERT_EQ(covra_request(&ap.session, &unreg, nullptr, nullptr), 0); // 101

    struct Case {
        const char *name;
        Covra_PDU_t body;
        uint32_t id;
        int rc;
        size_t outstanding;
    };
    const Case cases[] = {
        {"no such id", status(StatusCode_failure), 55, -1, 2},
        {"deviceAccept for radioUnregister", accept, 101, -1, 2},
        {"success for deviceRegister", status(StatusCode_success), 100, -1, 2},
        {"busy answers deviceRegister", status(StatusCode_busy), 100, 0, 1},
        {"success answers radioUnregister", status(StatusCode_success), 101, 0, 0},
    };
    uint32_t errors = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ap.receive(datagram(controller, c.body, false, true, c.id)), c.rc);
        // Adds 1 for each rejected row, so the counter has to reach 3 and then hold while the last
        // two answers are accepted.
        errors += c.rc < 0;
        EXPECT_EQ(ap.session.mib.covraResponseErrors, errors);
        EXPECT_EQ(ap.outstanding(), c.outstanding);
    }
    ASSERT_EQ(ap.events.size(), 2u);
    // The callback reports the type of the request being answered, although both answers were
    // status PDUs.
    EXPECT_EQ(ap.events[0].type, COVRA_MSG_DEVICE_REGISTER);
    EXPECT_EQ(ap.events[1].type, COVRA_MSG_RADIO_UNREGISTER);
    // The last answer stopped the timer.
    EXPECT_FALSE(timer_ispending(&ap.session.timer));
}

TEST_F(CovraEndpoint, FlagsAndUnknownTypes)
{
    Side ap, controller;
    covra_open(&ap.session, nullptr);
    Covra_PDU_t request = pdu(Covra_PDU_PR_bindingRequest);
    ap.session.next_id = 9;
    ASSERT_EQ(covra_request(&ap.session, &request, nullptr, nullptr), 0);
    // Both flags, type 19: a request first, then the answer to request 9.
    ASSERT_EQ(ap.receive(datagram(controller, pdu(Covra_PDU_PR_bindingInstall), true, true, 9)), 0);
    ASSERT_EQ(ap.events.size(), 2u);
    EXPECT_EQ(ap.events[0].what, "request");
    EXPECT_EQ(ap.events[1].what, "response");
    // Type and cookie come from the outstanding request 9, not from the bindingInstall that
    // answered it.
    EXPECT_EQ(ap.events[1].type, COVRA_MSG_BINDING_REQUEST);
    // Neither flag: decoded and ignored.
    EXPECT_EQ(ap.receive(datagram(controller, pdu(Covra_PDU_PR_flowRemove), false, false, 1)), 0);
    EXPECT_EQ(ap.events.size(), 2u);
    // Both flags on a type that may not be a response.
    EXPECT_EQ(ap.receive(datagram(controller, pdu(Covra_PDU_PR_flowRemove), true, true, 1)), -1);
    // Counted once, as a response error. The request half is dropped as well: the request error
    // counter reads 1 only after the next datagram, and no event is added.
    EXPECT_EQ(ap.session.mib.covraResponseErrors, 1u);
    // A response type as a request.
    EXPECT_EQ(ap.receive(datagram(controller, pdu(Covra_PDU_PR_deviceAccept), true, false, 1)), -1);
    EXPECT_EQ(ap.session.mib.covraRequestErrors, 1u);
    // cannedRequest exists in the module but not in the protocol.
    EXPECT_EQ(ap.receive(datagram(controller, pdu(Covra_PDU_PR_cannedRequest), true, false, 1)), -1);
    // Types outside the protocol have a counter of their own, apart from the request errors.
    EXPECT_EQ(ap.session.mib.covraUnknownTypes, 1u);
    Covra_PDU_t canned = pdu(Covra_PDU_PR_cannedRequest);
    EXPECT_EQ(covra_request(&ap.session, &canned, nullptr, nullptr), -1);
    // Garbage does not decode.
    EXPECT_EQ(ap.receive({0xff, 0xff}), -1);
    // Still the two events from the first datagram, so none of those ignored or rejected since
    // reached a callback.
    EXPECT_EQ(ap.events.size(), 2u);
}

// Each sample is first received unchanged. That shows the later refusals come from the edited bits
// and not from the sample itself.
TEST_F(CovraEndpoint, ConstraintsAreCheckedOnArrival)
{
    Side ap;
    covra_open(&ap.session, nullptr);
    auto lines = python_lines("samples");
    std::vector<uint8_t> inform, reg;
    for (auto &l : lines) {
        if (l[0] == "radioInform")
            inform = unhex(l[1]);
        if (l[0] == "radioRegister")
            reg = unhex(l[1]);
    }
    ASSERT_FALSE(inform.empty());
    ASSERT_FALSE(reg.empty());
    ASSERT_EQ(ap.receive(inform), 0);
    // channelWidth (after the header, the presence bit, radioId, sessionId,
    // cpuLoad, countryId and frequency) set to auto.
    size_t at = 57 + 2 + 48 + 32 + 16 + 10 + 16;
    ASSERT_EQ(bits(inform, at, 3), "010");
    // `at` is 181, that is octet 22, bit 5. The mask 0x80 >> 6 clears the bit after it, the middle
    // one of the three, which turns 010 into 000.
    inform[at / 8] &= (uint8_t) ~(0x80 >> (at % 8 + 1));
    ASSERT_EQ(bits(inform, at, 3), "000");
    EXPECT_EQ(ap.receive(inform), -1);
    // countryId "US" with its second letter beyond "Z".
    inform[(at - 26) / 8] |= (uint8_t)(0x80 >> ((at - 26) % 8));
    EXPECT_EQ(ap.receive(inform), -1);
    // supportedBands: a 3-bit count of 8 decodes but breaks SIZE(1..6).
    ASSERT_EQ(ap.receive(reg), 0);
    size_t count_at = 57 + 1 + 48 + 32 + 48 + 8 + 16 + 8 + 72 + 8 + 6;
    // The count is stored less its minimum of 1, so 010 means three bands and the 7 written below
    // means eight.
    ASSERT_EQ(bits(reg, count_at, 3), "010");
    // Eight 3-bit entries take 15 bits more than three do, so all that follows shifts by a part of
    // an octet. The message is therefore rebuilt bit by bit instead of patched in place.
    BitWriter w;
    for (size_t i = 0; i < count_at; i++)
        w.put(bits(reg, i, 1) == "1", 1);
    w.put(7, 3);
    for (int i = 0; i < 8; i++)
        w.put(2, 3);
    // Resumes behind the old list: 3 bits of count and three entries of 3 bits.
    for (size_t i = count_at + 3 + 9; i < reg.size() * 8; i++)
        w.put(bits(reg, i, 1) == "1", 1);
    EXPECT_EQ(ap.receive(w.data), -1);
    // One event for each unchanged sample; the altered ones were refused before on_request.
    EXPECT_EQ(ap.events.size(), 2u);
}

TEST_F(CovraEndpoint, CloseAndCancel)
{
    Side ap;
    covra_close(&ap.session); // waiting: the handshake failed
    EXPECT_EQ(ap.session.mib.covraControlStatus, COVRA_STATUS_FAILURE);
    EXPECT_EQ(ap.session.mib.covraHandshakeFailures, 1u);
    // The counters passed in live inside the session being initialised, so covra_session_init must
    // preserve them while it resets the rest.
    covra_session_init(ap.endpoint.ep.get(), &ap.session, &ap.session.mib);
    EXPECT_EQ(ap.session.mib.covraHandshakeFailures, 1u); // carried over
    uint8_t fp[32];
    memset(fp, 0xab, sizeof(fp));
    covra_open(&ap.session, fp);
    // The last octet is checked because it shows that all 32 were copied.
    EXPECT_EQ(ap.session.mib.covraControlIdentity[31], 0xab);
    EXPECT_EQ(ap.session.mib.covraLinkCount, 1u);
    EXPECT_EQ(ap.session.mib.covraConnectTime, (uint32_t)(T0 / 1000));

    list group;
    list_init(&group);
    int a, b, c;
    Covra_PDU_t p = pdu(Covra_PDU_PR_flowRemove);
    ASSERT_EQ(covra_request(&ap.session, &p, &group, &a), 0);
    ASSERT_EQ(covra_request(&ap.session, &p, nullptr, &b), 0);
    ASSERT_EQ(covra_request(&ap.session, &p, &group, &c), 0);
    // Only the group's members go, in the order sent: a and c are cancelled, while b, sent without
    // a group, remains outstanding.
    covra_cancel(&ap.session, &group);
    ASSERT_EQ(ap.events.size(), 2u);
    EXPECT_EQ(ap.events[0].what, "cancel");
    EXPECT_EQ(ap.events[0].cookie, &a);
    EXPECT_EQ(ap.events[1].cookie, &c);
    EXPECT_EQ(ap.session.mib.covraRequestCancels, 2u);
    EXPECT_EQ(ap.outstanding(), 1u);
    EXPECT_TRUE(timer_ispending(&ap.session.timer)); // cancelling leaves the timer

    // Puts a grouped request behind b again, so that closing has to empty the group as well as the
    // session's own list.
    ASSERT_EQ(covra_request(&ap.session, &p, &group, &c), 0);
    covra_close(&ap.session);
    ASSERT_EQ(ap.events.size(), 4u);
    EXPECT_EQ(ap.events[2].what, "failure");
    EXPECT_EQ(ap.events[2].cookie, &b); // oldest first
    EXPECT_EQ(ap.events[3].cookie, &c);
    EXPECT_TRUE(list_isempty(&group));
    EXPECT_FALSE(timer_ispending(&ap.session.timer));
    // Closing a running session leads back to waiting, whereas closing one that was still waiting
    // marked it failed.
    EXPECT_EQ(ap.session.mib.covraControlStatus, COVRA_STATUS_WAITING);
    // Requests ended by closing are reported through the failure callback but do not count as
    // timeouts.
    EXPECT_EQ(ap.session.mib.covraRequestTimeouts, 0u);
}

// Callbacks that call back into the library must not make it release a
// request twice or walk freed memory (ASan watches).
TEST_F(CovraEndpoint, ReentrantCallbacks)
{
    Covra_PDU_t p = pdu(Covra_PDU_PR_flowRemove);
    // Every row expects four events because there are four requests: each must be reported exactly
    // once, as a failure or a cancel, whichever nested call gets to it first.
    struct Case {
        const char *name;
        void (*arm)(Side &, list *groups); // installs the hook
        bool expire;                       // drive to expiry, else cancel group 0
        size_t events;
    };
    static const Case cases[] = {
        {"on_failure cancels the group of the next expired request",
         [](Side &s, list *groups) {
             // The first failure belongs to group 0, and its hook cancels both requests of group 1
             // while expiry is under way. That gives two failures and two cancels.
             s.hook = [groups](Side &side, const Event &e) {
                 if (e.what == "failure")
                     covra_cancel(&side.session, &groups[1]);
             };
         },
         true, 4},
        {"on_failure closes",
         [](Side &s, list *) {
             s.hook = [](Side &side, const Event &e) {
                 if (e.what == "failure")
                     covra_close(&side.session);
             };
         },
         true, 4},
        {"on_cancel closes",
         [](Side &s, list *) {
             // The first cancel closes the session in the middle of covra_cancel, so the remaining
             // three requests, one of them in the group being cancelled, end as failures.
             s.hook = [](Side &side, const Event &e) {
                 if (e.what == "cancel")
                     covra_close(&side.session);
             };
         },
         false, 4},
        {"on_cancel cancels its own group and others",
         [](Side &s, list *groups) {
             // The nested call works on the very list the outer covra_cancel is walking, so the
             // outer loop must not rely on a saved next element.
             s.hook = [groups](Side &side, const Event &e) {
                 if (e.what == "cancel") {
                     covra_cancel(&side.session, &groups[0]);
                     covra_cancel(&side.session, &groups[1]);
                 }
             };
         },
         false, 4},
        {"transmit closes during retransmission",
         [](Side &s, list *) {
             s.on_transmit = [](Side &side) {
                 // The four requests account for four datagrams, so the fifth is the first
                 // retransmission. Closing then removes the request that is just being sent.
                 if (side.sent.size() == 5)
                     covra_close(&side.session);
             };
         },
         true, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        set_clock(T0);
        Side ap;
        covra_open(&ap.session, nullptr);
        list groups[2];
        list_init(&groups[0]);
        list_init(&groups[1]);
        // Alternates the groups: requests 0 and 2 join group 0, requests 1 and 3 join group 1, so
        // neighbours in the session's list belong to different groups.
        for (int i = 0; i < 4; i++)
            ASSERT_EQ(covra_request(&ap.session, &p, &groups[i % 2], nullptr), 0);
        c.arm(ap, groups);
        if (c.expire) {
            while (ap.fire()) {
            }
        } else {
            covra_cancel(&ap.session, &groups[0]);
        }
        EXPECT_EQ(ap.events.size(), c.events);
        EXPECT_EQ(ap.outstanding(), 0u);
        EXPECT_TRUE(list_isempty(&groups[0]));
        EXPECT_TRUE(list_isempty(&groups[1]));
        ap.hook = nullptr;
        ap.on_transmit = nullptr;
        // Every packet has gone back to the pool, including those of requests ended by a nested
        // call.
        EXPECT_EQ(ap.endpoint.pool->info.memUsedObjects, 0u);
    }
}

// A request that cannot be encoded must leave no trace but the error counter: no identity used, no
// timer armed, no packet kept.
TEST_F(CovraEndpoint, MessageTooLongForThePacket)
{
    Side ap;
    covra_open(&ap.session, nullptr);
    ap.session.next_id = 50;
    Covra_PDU_t p = pdu(Covra_PDU_PR_deviceRegister);
    // The PDU only points at this text, so the vector has to outlive the covra_request call.
    std::vector<uint8_t> text(5000, 'x');
    p.choice.deviceRegister.modelName.buf = text.data();
    p.choice.deviceRegister.modelName.size = (int)text.size();
    EXPECT_EQ(covra_request(&ap.session, &p, nullptr, nullptr), -1);
    EXPECT_EQ(ap.session.mib.covraRequestErrors, 1u);
    EXPECT_EQ(ap.session.next_id, 50u);
    EXPECT_TRUE(ap.sent.empty());
    EXPECT_FALSE(timer_ispending(&ap.session.timer));
    EXPECT_EQ(ap.endpoint.pool->info.memUsedObjects, 0u);
}

// The controller's side of the protocol is the same endpoint: each side
// sends requests and answers the other's.
TEST_F(CovraEndpoint, AccessPointAndController)
{
    Side ap, controller;
    ap.peer = &controller;
    controller.peer = &ap;
    covra_open(&ap.session, nullptr);
    covra_open(&controller.session, nullptr);
    controller.on_request = [](Side &side, Covra_PDU_t *body, uint32_t id) {
        if (body->present == Covra_PDU_PR_deviceRegister) {
            Covra_PDU_t accept = pdu(Covra_PDU_PR_deviceAccept);
            // The answer is sent from within the request callback and must repeat the identity it
            // was given, or the other side could not match it to its request.
            covra_response(&side.session, &accept, id);
        }
    };
    ap.on_request = [](Side &side, Covra_PDU_t *body, uint32_t id) {
        if (body->present == Covra_PDU_PR_deviceConfigure) {
            Covra_PDU_t ok = status(StatusCode_success);
            covra_response(&side.session, &ok, id);
        }
    };
    Covra_PDU_t reg = pdu(Covra_PDU_PR_deviceRegister);
    ASSERT_EQ(covra_request(&ap.session, &reg, nullptr, nullptr), 0);
    // The registration reaches the controller here, and its answer then waits in controller.sent
    // until the next line carries it back.
    ap.deliver();
    controller.deliver();
    ASSERT_EQ(ap.events.size(), 1u);
    EXPECT_EQ(ap.events[0].what, "response");
    EXPECT_EQ(ap.events[0].type, COVRA_MSG_DEVICE_REGISTER);
    EXPECT_EQ(ap.events[0].id, (uint32_t)Covra_PDU_PR_deviceAccept);

    Covra_PDU_t configure = pdu(Covra_PDU_PR_deviceConfigure);
    ASSERT_EQ(covra_request(&controller.session, &configure, nullptr, nullptr), 0);
    controller.deliver();
    ap.deliver();
    // The controller has two events by now: the registration it received and the answer to its own
    // request.
    ASSERT_EQ(controller.events.size(), 2u);
    EXPECT_EQ(controller.events[1].what, "response");
    EXPECT_EQ(controller.events[1].type, COVRA_MSG_DEVICE_CONFIGURE);
    EXPECT_EQ(ap.outstanding() + controller.outstanding(), 0u);
}

TEST_F(CovraEndpoint, LargestDatagramsDecodeWithinTheArena)
{
    REQUIRE_ENV(testsupport::have_program("/usr/bin/python3"), "/usr/bin/python3");
    // No callbacks are needed, since only encoding and decoding are exercised and no session is
    // created.
    Endpoint e(nullptr, 8, 8192); // packets that hold the largest datagram
    auto lines = python_lines("largest");
    ASSERT_GE(lines.size(), 8u);
    size_t worst = 0;
    for (const auto &l : lines) {
        SCOPED_TRACE(l[0]);
        auto data = unhex(l[1]);
        ASSERT_LE(data.size(), COVRA_MAX_DATAGRAM);
        Covra_Message_t *m = covra_decode(e.ep.get(), data.data(), data.size());
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(m) % 16, 0u);
        // Read before covra_encode runs, because the same function supplies the encoder's peak
        // further down.
        size_t decode_peak = covra_arena_peak();
        worst = std::max(worst, decode_peak);
        EXPECT_EQ(covra_check_constraints(m), 0);
        // Encoding it back needs only scratch memory.
        struct packet *encoded = covra_encode(e.ep.get(), m);
        size_t encode_peak = covra_arena_peak();
        ASSERT_NE(encoded, nullptr);
        // Comparing octet for octet shows that decoding lost nothing and that the decoded message
        // stayed intact while it was encoded.
        EXPECT_EQ(bytes(encoded), data);
        packet_release(encoded);
        printf("%s: %zu octets, decode arena %zu, encode arena %zu\n", l[0].c_str(), data.size(),
               decode_peak, encode_peak);
        EXPECT_LT(encode_peak, COVRA_ENCODE_ARENA_SIZE / 2);
    }
    RecordProperty("arena_worst_case", (int)worst);
    EXPECT_LT(worst, COVRA_DECODE_ARENA_SIZE);

    // Past the largest datagram the arena may run out: decoding then fails
    // cleanly, and the next message decodes as before.
    BitWriter w;
    // The common header written by hand: 1 + 8 + 8 + 1 + 1 + 32 = 51 bits, with both flags set and
    // identity 1.
    w.put(0, 1).put(1, 8).put(0, 8).put(1, 1).put(1, 1).put(1, 32);
    // The generated enum reserves 0 for "nothing", so the index on the wire is one less than the
    // constant. The 48 zero bits are the radioId.
    w.put(0, 1).put(Covra_PDU_PR_bindingInstall - 1, 5).put(0, 1).put(0, 48);
    // Lengths from 128 to 16383 take two octets with the top bits 10, so 9000 is written as 0x8000
    // | 9000.
    w.put(0x8000 | 9000, 16);
    for (int i = 0; i < 9000; i++)
        w.put(0, 10);
    EXPECT_EQ(covra_decode(e.ep.get(), w.data.data(), w.data.size()), nullptr);
    // The peak lies within 1024 octets of the limit, which shows that decoding stopped for lack of
    // arena memory and not because the bits were malformed.
    EXPECT_GT(covra_arena_peak(), COVRA_DECODE_ARENA_SIZE - 1024);
    auto data = unhex(lines[0][1]);
    EXPECT_NE(covra_decode(e.ep.get(), data.data(), data.size()), nullptr);
}

} // namespace

namespace {

uint8_t hook_block[64];
int hook_calls;

// Serves plain allocations only: a non-null block or a size above 64 gets null. The 0xaa fill
// makes memory that was not zeroed visible, and counting before the check registers refused calls
// too. Each success returns the same static block, so one allocation at a time can be in use.
void *dirty_hook(void *block, size_t size)
{
    hook_calls++;
    if (block || size > sizeof(hook_block))
        return nullptr;
    memset(hook_block, 0xaa, sizeof(hook_block));
    return hook_block;
}

TEST(CovraArena, CallocThroughTheHookZeroesAndChecksOverflow)
{
    asn_alloc_hook = dirty_hook;
    hook_calls = 0;
    auto *p = static_cast<uint8_t *>(covra_asn_calloc(3, 5));
    ASSERT_EQ(p, hook_block);
    for (int i = 0; i < 15; i++)
        EXPECT_EQ(p[i], 0);
    // Cleared first, so that the ENOMEM seen below must come from this call.
    errno = 0;
    // With 64-bit sizes the product would wrap to 2^63 - 3, which dirty_hook refuses as well. A
    // null result alone therefore proves little, and the call count below is what shows the
    // overflow was caught earlier.
    EXPECT_EQ(covra_asn_calloc(SIZE_MAX / 2, 3), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(hook_calls, 1); // the overflowing request never reached the hook
    // The hook is global and this test has no fixture to reset it. It also has to be gone before
    // covra_asn_free below, so that the block returns to the allocator it came from.
    asn_alloc_hook = nullptr;
    // Without a hook the C library serves the runtime.
    void *q = covra_asn_calloc(2, 8);
    ASSERT_NE(q, nullptr);
    covra_asn_free(q);
}

} // namespace
