// Bindings between the test controller and a radio, over DTLS: what an
// install puts in the cache and in which order, what a BindingRequest
// carries and what becomes of the frame it holds, and what frames of new
// stations may cost the radio.
#include <net/if.h>

#include <chrono>
#include <deque>
#include <sstream>
#include <random>

#include "covrad/covrad_binding.h"
#include "covrad/covrad_cache.h"
#include "covrad_session_fixture.h"

namespace
{

using namespace covradtest;

const uint8_t SERVICE_A[16] = {0x5a, 1};
const uint8_t SERVICE_OLD[16] = {0x5a, 9};
const uint8_t STATION[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

using testsupport::append;

// Owns the pieces of one BindingInstall.
struct Install {
    uint8_t radio[6];
    std::deque<Index_t> indexes;
    std::deque<Selector_t> selectors;
    std::deque<Binding_t> bindings;
    std::deque<Service_t> services;
    std::deque<std::vector<Index_t *>> index_lists;
    std::vector<Binding_t *> binding_list;
    std::deque<std::vector<uint8_t>> bytes;

    explicit Install(const uint8_t *radio_id) { memcpy(radio, radio_id, 6); }

    OCTET_STRING_t octets(std::vector<uint8_t> v)
    {
        bytes.push_back(std::move(v));
        OCTET_STRING_t o{};
        o.buf = bytes.back().data();
        o.size = (int)bytes.back().size();
        return o;
    }
    Selector_t *mac(const uint8_t *base, uint8_t mask = 0xff)
    {
        selectors.emplace_back();
        Selector_t *s = &selectors.back();
        memset(s, 0, sizeof(*s));
        s->present = Selector_PR_clientGroup;
        s->choice.clientGroup.base = octets(std::vector<uint8_t>(base, base + 6));
        s->choice.clientGroup.mask = octets(std::vector<uint8_t>(6, mask));
        return s;
    }
    Selector_t *ssid(const char *name)
    {
        selectors.emplace_back();
        Selector_t *s = &selectors.back();
        memset(s, 0, sizeof(*s));
        s->present = Selector_PR_serviceName;
        s->choice.serviceName = octets(std::vector<uint8_t>(name, name + strlen(name)));
        return s;
    }
    Selector_t *service_id(const uint8_t *id)
    {
        selectors.emplace_back();
        Selector_t *s = &selectors.back();
        memset(s, 0, sizeof(*s));
        s->present = Selector_PR_serviceId;
        s->choice.serviceId = octets(std::vector<uint8_t>(id, id + 16));
        return s;
    }
    // A binding; `tpl` empty and `service` null for none.
    Binding_t *binding(const uint8_t *service, std::vector<uint8_t> tpl = {},
                       std::vector<uint8_t> bss_bits = {0x80}, long visibility = 3)
    {
        bindings.emplace_back();
        Binding_t *b = &bindings.back();
        memset(b, 0, sizeof(*b));
        index_lists.emplace_back();
        if (service) {
            services.emplace_back();
            Service_t *s = &services.back();
            memset(s, 0, sizeof(*s));
            s->serviceId = octets(std::vector<uint8_t>(service, service + 16));
            s->visibility = visibility;
            s->timeout = 30;
            s->essTemplate = octets(std::move(tpl));
            OCTET_STRING_t bits = octets(std::move(bss_bits));
            s->bssIndices.buf = bits.buf;
            s->bssIndices.size = bits.size;
            b->service = s;
        }
        binding_list.push_back(b);
        return b;
    }
    void index(Binding_t *b, Selector_t *primary, unsigned long lifetime,
               Selector_t *trigger = nullptr)
    {
        indexes.emplace_back();
        Index_t *i = &indexes.back();
        memset(i, 0, sizeof(*i));
        i->primary = *primary;
        i->trigger = trigger;
        i->lifetime = lifetime;
        size_t k = (size_t)(std::find(binding_list.begin(), binding_list.end(), b) -
                            binding_list.begin());
        index_lists[k].push_back(i);
    }
    Covra_PDU_t pdu()
    {
        Covra_PDU_t p = pdu_of(Covra_PDU_PR_bindingInstall);
        BindingInstall_t *m = &p.choice.bindingInstall;
        set_octets(&m->radioId, radio, 6);
        for (size_t k = 0; k < binding_list.size(); k++) {
            Binding_t *b = binding_list[k];
            b->indexTable.list.array = index_lists[k].data();
            b->indexTable.list.count = b->indexTable.list.size = (int)index_lists[k].size();
        }
        m->bindingTable.list.array = binding_list.data();
        m->bindingTable.list.count = m->bindingTable.list.size = (int)binding_list.size();
        return p;
    }
};

// An element list with the SSID `ssid` first, `total` octets long.
std::vector<uint8_t> template_of(const char *ssid, size_t total)
{
    std::vector<uint8_t> t = {0, (uint8_t)strlen(ssid)};
    append(t, ssid, strlen(ssid));
    while (t.size() < total) {
        size_t n = std::min<size_t>(total - t.size() - 2, 255);
        t.push_back(221);
        t.push_back((uint8_t)n);
        t.resize(t.size() + n, 0x42);
    }
    return t;
}

std::vector<struct covraBinding> records(struct covrad_radio *radio)
{
    std::vector<struct covraBinding> out(covrad_radio_count_bindings(radio));
    out.resize(covrad_radio_export_bindings(radio, out.data(), (uint32_t)out.size()));
    return out;
}

size_t count_selector(const std::vector<struct covraBinding> &recs, const uint8_t *mac)
{
    size_t n = 0;
    for (const auto &r : recs)
        n += r.covraIndexTable.covraIndexType == COVRA_INDEX_MAC &&
             memcmp(r.covraIndexTable.vevirAREIndex.vevirAREAddress, mac, 6) == 0;
    return n;
}

// A Radiotap header with the antenna signal, then an 802.11 frame.
std::vector<uint8_t> radiotap(const std::vector<uint8_t> &frame, int8_t signal = -40)
{
    std::vector<uint8_t> p = {0, 0, 9, 0, 0x20, 0, 0, 0, (uint8_t)signal};
    append(p, frame);
    return p;
}

std::vector<uint8_t> probe(const uint8_t *sta, const char *ssid)
{
    std::vector<uint8_t> f(24, 0);
    f[0] = 0x40;
    memset(&f[4], 0xff, 6);
    memcpy(&f[10], sta, 6);
    memset(&f[16], 0xff, 6);
    f.push_back(0);
    f.push_back((uint8_t)strlen(ssid));
    append(f, ssid, strlen(ssid));
    append(f, {1, 1, 0x82});
    return f;
}

struct packet *packet_of(struct covrad_ctl *ctl, const std::vector<uint8_t> &bytes)
{
    struct packet *p = packet_alloc(ctl->packet_pool, bytes.size());
    if (p)
        memcpy(p->data, bytes.data(), bytes.size());
    return p;
}

class Bindings : public Session
{
  protected:
    struct covrad_radio *radio = nullptr;
    struct covrad_service *service = nullptr;
    // What the BindingRequests carried.
    std::vector<std::vector<uint8_t>> request_clients;
    std::vector<int> request_ssid_lengths;
    std::function<void(struct covra_session *, uint32_t)> on_request;

    void SetUp() override
    {
        Session::SetUp();
        script[COVRA_MSG_BINDING_REQUEST] = [this](struct covra_session *s, const Covra_PDU_t *p,
                                                   uint32_t id) {
            const BindingRequest_t *r = &p->choice.bindingRequest;
            request_clients.emplace_back(r->clientId.buf, r->clientId.buf + r->clientId.size);
            request_ssid_lengths.push_back(r->serviceName ? r->serviceName->size : -1);
            if (on_request) {
                on_request(s, id);
                return;
            }
            Covra_PDU_t none = pdu_of(Covra_PDU_PR_bindingInstall);
            set_octets(&none.choice.bindingInstall.radioId, radio->mib.covraRadioId, 6);
            covra_response(s, &none, id);
        };
        register_all(&radio, &service);
        radio->mib.covraRadioBSSIfCount = 3;
        radio->mib.covraRadioBSSIfIndices[1] = 108;
        radio->mib.covraRadioBSSIfIndices[2] = 109;
        // Requests the radio made while registering are answered.
        ASSERT_TRUE(run_until([&] { return list_isempty(&radio->requests[1]); })) << [&] {
            std::string t;
            for (unsigned r : received)
                t += std::to_string(r) + " ";
            return t + "/ " + std::to_string(outstanding());
        }();
    }

    // The install as the answer to a BindingRequest of the radio.
    void deliver(Covra_PDU_t install)
    {
        bool answered = false;
        on_request = [&](struct covra_session *s, uint32_t id) {
            covra_response(s, &install, id);
            answered = true;
        };
        ASSERT_EQ(covrad_radio_request_binding(radio, STATION, nullptr, 0, nullptr), 0);
        ASSERT_TRUE(run_until([&] { return answered && outstanding() == 0; }));
        on_request = nullptr;
    }

    size_t outstanding()
    {
        size_t n = 0;
        list_for_each(pos, &radio->requests[1]) n++;
        return n;
    }
};

// Old primaries go first, untriggered indexes before triggered ones (C,
// triggered by A, finds A installed by the same message), a binding without
// a service leaves bare indexes, a long template is cut to 128 octets and
// BSS bits past the radio's BSS count, or past 32, name nothing.
TEST_F(Bindings, InstallOrderAndContent)
{
    const uint8_t a[6] = {0x02, 0xaa, 0, 0, 0, 1}, c[6] = {0x02, 0xcc, 0, 0, 0, 3},
                  d[6] = {0x02, 0xdd, 0, 0, 0, 4};
    struct covraBinding old = {};
    old.covraIndexTable.covraIndexType = COVRA_INDEX_MAC;
    memcpy(old.covraIndexTable.vevirAREIndex.vevirAREAddress, a, 6);
    memset(old.covraIndexTable.vevirAREIndex.vevirAREMask, 0xff, 6);
    old.covraVisibility = COVRA_VISIBILITY_BROADCAST;
    memcpy(old.covraServiceId, SERVICE_OLD, 16);
    old.covraBindingLifetime = 1000;
    struct covrad_ess_template old_tpl = {};
    memcpy(old_tpl.service_id, SERVICE_OLD, 16);
    ASSERT_EQ(covrad_radio_add_binding(radio, &old, &old_tpl), 0);

    Install m(radio->mib.covraRadioId);
    // Bits 1, 2, 5 and 33 (ASN.1 bit 0 is the first octet's top bit).
    // 200 octets whose first 128 are an element list of their own.
    std::vector<uint8_t> long_tpl = template_of("lab", 128);
    append(long_tpl, {221, 70});
    long_tpl.resize(long_tpl.size() + 70, 0x43);
    ASSERT_EQ(long_tpl.size(), 200u);
    Binding_t *b1 = m.binding(SERVICE_A, long_tpl, {0x64, 0, 0, 0, 0x40});
    // C first in the message: order in the message does not matter.
    m.index(b1, m.mac(c), 100, m.mac(a));
    m.index(b1, m.mac(a), 100);
    m.index(b1, m.ssid("lab"), 50);
    Binding_t *b2 = m.binding(nullptr);
    m.index(b2, m.mac(d), 100);
    // As a request of the controller's (whose own library takes no Status
    // for an answer to it: the cache shows the install).
    Covra_PDU_t request = m.pdu();
    ASSERT_EQ(controller.covra.request(controller.accepted.at(0), &request), 0);
    ASSERT_TRUE(run_until([&] { return count_selector(records(radio), d) == 1; }));

    auto recs = records(radio);
    EXPECT_EQ(count_selector(recs, a), 1u);
    EXPECT_EQ(count_selector(recs, c), 1u) << "the triggered index missed its trigger";
    EXPECT_EQ(count_selector(recs, d), 1u);
    size_t with_a = 0, ssid = 0;
    for (const auto &r : recs) {
        EXPECT_NE(memcmp(r.covraServiceId, SERVICE_OLD, 16), 0) << "old primary kept";
        if (memcmp(r.covraServiceId, SERVICE_A, 16) == 0) {
            with_a++;
            EXPECT_EQ(r.covraBSSIndexMask, 0x6u);
            EXPECT_EQ(r.covraInstallTimeout, 30u);
        }
        if (r.covraIndexTable.covraIndexType == COVRA_INDEX_MAC &&
            memcmp(r.covraIndexTable.vevirAREIndex.vevirAREAddress, d, 6) == 0) {
            EXPECT_EQ(r.covraVisibility, COVRA_VISIBILITY_NONE);
        }
        ssid += r.covraIndexTable.covraIndexType == COVRA_INDEX_SSID;
    }
    EXPECT_EQ(with_a, 3u);
    EXPECT_EQ(ssid, 1u);
    struct covraBinding key = {};
    memcpy(key.covraServiceId, SERVICE_A, 16);
    struct covrad_ess_template tpl;
    ASSERT_EQ(covrad_cache_get_template(radio->cache, &key, &tpl), 0);
    EXPECT_EQ(tpl.length, 128u);
    EXPECT_EQ(memcmp(tpl.octets, long_tpl.data(), 128), 0);
}

// A radio that is not running answers missing and installs nothing; a
// template that is no element list spoils its own binding only.
TEST_F(Bindings, InstallRefusals)
{
    const uint8_t a[6] = {0x02, 0xaa, 0, 0, 0, 1}, b[6] = {0x02, 0xbb, 0, 0, 0, 2},
                  e[6] = {0x02, 0xee, 0, 0, 0, 5};
    struct covrad_radio *waiting = add_radio(8, 2, 0x04);
    covrad_ctl_move(&waiting->link, &ctl->radios[COVRAD_LIST_WAITING]);
    waiting->mib.covraRadioStatus = COVRA_STATUS_WAITING;
    const uint8_t unknown[6] = {0x02, 0x77, 0, 0, 0, 7};
    for (const uint8_t *id : {(const uint8_t *)waiting->mib.covraRadioId, unknown}) {
        Install m(id);
        m.index(m.binding(SERVICE_A, template_of("lab", 10)), m.mac(a), 100);
        EXPECT_EQ(ask(m.pdu()), StatusCode_missing);
    }
    EXPECT_EQ(covrad_radio_count_bindings(waiting), 0u);

    uint32_t before = covrad_radio_count_bindings(radio);
    Install m(radio->mib.covraRadioId);
    Binding_t *bad = m.binding(SERVICE_A, {0, 5, 'l', 'a'});
    m.index(bad, m.mac(a), 100);
    m.index(bad, m.mac(b), 100);
    m.index(m.binding(SERVICE_OLD, template_of("ok", 10)), m.mac(e), 100);
    deliver(m.pdu());
    auto recs = records(radio);
    EXPECT_EQ(count_selector(recs, a), 0u);
    EXPECT_EQ(count_selector(recs, b), 0u);
    EXPECT_EQ(count_selector(recs, e), 1u);
    EXPECT_EQ(recs.size(), before + 1);

    // A service id is no primary: refused, and it takes nobody's bindings
    // with it.
    Install u(radio->mib.covraRadioId);
    u.index(u.binding(SERVICE_A, template_of("lab", 10)), u.service_id(SERVICE_A), 100);
    deliver(u.pdu());
    recs = records(radio);
    EXPECT_EQ(count_selector(recs, e), 1u);
    EXPECT_EQ(recs.size(), before + 1);
}

// What a BindingRequest carries, and the one reference it holds on a frame:
// dropped once whether the answer is an install (which runs the frame
// again), a stale install, a refusal, or the request is refused at once.
TEST_F(Bindings, RequestsAndTheirFrames)
{
    ASSERT_EQ(covrad_radio_request_binding(radio, STATION, nullptr, -40, nullptr), 0);
    struct covraSSID lab = {};
    memcpy(lab.covraSSIDValue, "lab", 3);
    lab.covraSSIDLength = 3;
    ASSERT_EQ(covrad_radio_request_binding(radio, STATION, &lab, -40, nullptr), 0);
    std::vector<int> lengths;
    ASSERT_TRUE(run_until([&] {
        lengths.clear();
        for (size_t i = 0; i < request_clients.size(); i++)
            if (request_clients[i] == std::vector<uint8_t>(STATION, STATION + 6))
                lengths.push_back(request_ssid_lengths[i]);
        return lengths.size() >= 2;
    }));
    EXPECT_EQ(lengths, (std::vector<int>{-1, 3}));

    struct Case {
        const char *name;
        bool install;
        bool stale;
        bool reruns;
    } cases[] = {
        {"answered by an install", true, false, true},
        {"answered by an install for a radio gone stale", true, true, false},
        {"refused", false, false, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        covrad_radio_clear_bindings(radio);
        radio->mib.covraRadioStatus = COVRA_STATUS_RUNNING;
        Install m(radio->mib.covraRadioId);
        m.index(m.binding(SERVICE_A, template_of("lab", 20)), m.mac(STATION), 100);
        on_request = [&](struct covra_session *s, uint32_t id) {
            if (k.stale)
                radio->mib.covraRadioStatus = COVRA_STATUS_WAITING;
            Covra_PDU_t answer = k.install ? m.pdu() : pdu_of(Covra_PDU_PR_status);
            if (!k.install)
                answer.choice.status.statusCode = StatusCode_failure;
            covra_response(s, &answer, id);
        };
        uint32_t failures = radio->mib.covraRadioFlowAllocationFailures;
        struct packet *frame = packet_of(ctl, radiotap(probe(STATION, "lab")));
        ASSERT_NE(frame, nullptr);
        ASSERT_EQ(covrad_radio_request_binding(radio, STATION, &lab, -40, frame), 0);
        EXPECT_EQ(frame->_refcount, 2);
        ASSERT_TRUE(run_until([&] { return outstanding() == 0; }));
        EXPECT_EQ(frame->_refcount, 1);
        // Run again, the probe matches the installed binding and wants a
        // flow: with no data plane here there is no BSS for it.
        EXPECT_EQ(radio->mib.covraRadioFlowAllocationFailures - failures, k.reruns ? 1u : 0u);
        packet_release(frame);
    }
    radio->mib.covraRadioStatus = COVRA_STATUS_RUNNING;
    on_request = nullptr;

    // A session that refuses the request leaves the frame's reference.
    ctl->session.mib.covraControlStatus = COVRA_STATUS_WAITING;
    struct packet *frame = packet_of(ctl, radiotap(probe(STATION, "lab")));
    EXPECT_EQ(covrad_radio_request_binding(radio, STATION, nullptr, -40, frame), -1);
    EXPECT_EQ(frame->_refcount, 1);
    packet_release(frame);
    ctl->session.mib.covraControlStatus = COVRA_STATUS_RUNNING;
}

// A BindingRemove by service id reaches every group: the device's own
// services are bound again afterwards.
TEST_F(Bindings, RemoveByServiceIdKeepsLocalServices)
{
    struct covrad_service *local = add_service(21, radio->mib.covraRadioBSSIfIndices[0], "home");
    ASSERT_NE(local, nullptr);
    local->mib.covraVisibility = COVRA_VISIBILITY_BROADCAST;
    covrad_ctl_bind_local_services(ctl, radio);
    auto local_records = [&] {
        size_t n = 0;
        for (const auto &r : records(radio))
            n += memcmp(r.covraServiceId, local->mib.covraServiceId, 16) == 0;
        return n;
    };
    ASSERT_EQ(local_records(), 1u);
    const uint8_t a[6] = {0x02, 0xaa, 0, 0, 0, 1};
    Install m(radio->mib.covraRadioId);
    m.index(m.binding(SERVICE_A, template_of("lab", 10)), m.mac(a), 100);
    deliver(m.pdu());
    ASSERT_EQ(count_selector(records(radio), a), 1u);

    Covra_PDU_t p = pdu_of(Covra_PDU_PR_bindingRemove);
    set_octets(&p.choice.bindingRemove.radioId, radio->mib.covraRadioId, 6);
    p.choice.bindingRemove.primary = m.service_id(SERVICE_A);
    EXPECT_EQ(ask(p), StatusCode_success);
    EXPECT_EQ(count_selector(records(radio), a), 0u);
    EXPECT_EQ(local_records(), 1u);
}

// Frames that are too short for their type, whose Radiotap header does not
// fit, or whose transmitter is a group or the placeholder: nothing is asked,
// cached or surveyed, and the packet is as it came.  A good probe asks once
// for its station, not again while the placeholder lives.
TEST_F(Bindings, FrameInputDropsMalformedFrames)
{
    std::vector<uint8_t> good = radiotap(probe(STATION, "lab"));
    std::vector<uint8_t> group_ta = good;
    group_ta[9 + 10] = 0x01;
    std::vector<uint8_t> placeholder_ta = good;
    memcpy(&placeholder_ta[9 + 10], COVRAD_PLACEHOLDER_CLIENT, 6);
    std::vector<uint8_t> ack = {0, 0, 8, 0, 0, 0, 0, 0, 0xd4, 0, 0, 0};
    append(ack, STATION, 6);
    std::vector<uint8_t> short_mgmt(good.begin(), good.begin() + 9 + 23);
    std::vector<uint8_t> rt0 = good, rt7 = good, rt_long = good, chain = good;
    rt0[2] = 0;
    rt7[2] = 7;
    rt_long[2] = (uint8_t)(good.size() + 1);
    // Another presence word announced, none there: the header's 9 octets end
    // in the middle of it.
    chain[7] = 0x80;
    struct {
        const char *name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"radiotap length 0", rt0},
        {"radiotap length 7", rt7},
        {"radiotap length beyond the packet", rt_long},
        {"presence chain past the header", chain},
        {"10-byte ACK", ack},
        {"23-byte management frame", short_mgmt},
        {"group transmitter", group_ta},
        {"placeholder transmitter", placeholder_ta},
        {"4 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 4)},
    };
    uint32_t bindings = covrad_radio_count_bindings(radio);
    size_t requests = request_clients.size();
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        struct packet *p = packet_of(ctl, k.bytes);
        ASSERT_NE(p, nullptr);
        uint8_t *data = p->data;
        covrad_radio_input_radiotap(radio, p);
        EXPECT_EQ(p->data, data);
        EXPECT_EQ(p->length, k.bytes.size());
        EXPECT_EQ(memcmp(p->data, k.bytes.data(), k.bytes.size()), 0);
        EXPECT_EQ(p->_refcount, 1);
        packet_release(p);
        EXPECT_EQ(covrad_radio_count_bindings(radio), bindings);
        EXPECT_EQ(covrad_table_count_surveys(ctl->table), 0u);
        EXPECT_EQ(outstanding(), 0u);
    }
    run_until([] { return false; }, 50);
    EXPECT_EQ(request_clients.size(), requests);

    on_request = [](struct covra_session *, uint32_t) {}; // no answer
    for (int i = 0; i < 2; i++) {
        struct packet *p = packet_of(ctl, good);
        covrad_radio_input_radiotap(radio, p);
        EXPECT_EQ(memcmp(p->data, good.data(), good.size()), 0);
        packet_release(p);
    }
    EXPECT_EQ(outstanding(), 1u);
    ASSERT_TRUE(run_until([&] { return request_clients.size() > requests; }));
    EXPECT_EQ(request_clients.back(), std::vector<uint8_t>(STATION, STATION + 6));
    EXPECT_EQ(request_ssid_lengths.back(), 3);

    // A well-formed header whose only field the walk does not know (HE
    // information) is no fault: the frame is examined, with no signal.
    const uint8_t other[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x66};
    std::vector<uint8_t> he(20, 0);
    he[2] = 20;
    he[6] = 0x80;
    append(he, probe(other, "lab"));
    struct packet *p = packet_of(ctl, he);
    covrad_radio_input_radiotap(radio, p);
    EXPECT_EQ(memcmp(p->data, he.data(), he.size()), 0);
    packet_release(p);
    ASSERT_TRUE(run_until([&] {
        return request_clients.back() == std::vector<uint8_t>(other, other + 6);
    }));
}

// Probes from ever new addresses against a silent controller: the requests
// and held frames outstanding, the placeholders and the pool stay bounded,
// the excess is counted, and a real binding is never pushed out.  A new
// station that authenticates still finds room.
TEST_F(Bindings, ProbeFloodIsBounded)
{
    const uint8_t real[6] = {0x00, 0x99, 0, 0, 0, 1};
    // A small budget (a lower one empties the cache first): the
    // placeholders the flood may cause would not fit beside the binding.
    covrad_cache_set_limit(radio->cache, 2048);
    Install m(radio->mib.covraRadioId);
    m.index(m.binding(SERVICE_A, template_of("lab", 20)), m.mac(real), 100000);
    deliver(m.pdu());
    ASSERT_EQ(count_selector(records(radio), real), 1u);
    silent = true;
    size_t baseline = ctl->packet_pool->info.memUsedObjects;
    std::mt19937 rng(57);
    for (int i = 0; i < 5000; i++) {
        uint8_t sta[6] = {0x00, 0x16, 0x3e};
        for (int b = 3; b < 6; b++)
            sta[b] = (uint8_t)rng();
        struct packet *p = packet_of(ctl, radiotap(probe(sta, i % 2 ? "lab" : "")));
        covrad_radio_input_radiotap(radio, p);
        packet_release(p);
        ASSERT_LE(outstanding(), COVRAD_BINDING_REQUESTS_MAX);
        ASSERT_LE(radio->cache->memory, radio->cache->limit);
    }
    size_t held = 0;
    list_for_each(pos, &radio->requests[1]) held +=
        reinterpret_cast<struct covra_request_ctl *>(pos)->cookie != nullptr;
    EXPECT_LE(held, COVRAD_HELD_FRAMES_MAX);
    EXPECT_GT(radio->new_station_drops, 4000u);
    // Each outstanding request: its own packet, and a frame when it holds one.
    EXPECT_LE(ctl->packet_pool->info.memUsedObjects - baseline,
              COVRAD_BINDING_REQUESTS_MAX + COVRAD_HELD_FRAMES_MAX);
    EXPECT_EQ(count_selector(records(radio), real), 1u);

    const uint8_t joining[6] = {0x00, 0x99, 0, 0, 0, 2}, bss[6] = {0x02, 0xb5, 0, 0, 0, 1};
    std::vector<uint8_t> auth(24, 0);
    auth[0] = 0xb0;
    memcpy(&auth[4], bss, 6);
    memcpy(&auth[10], joining, 6);
    memcpy(&auth[16], bss, 6);
    append(auth, {0, 0, 1, 0, 0, 0});
    size_t before = outstanding();
    uint32_t drops = radio->new_station_drops;
    struct packet *p = packet_of(ctl, radiotap(auth));
    covrad_radio_input_radiotap(radio, p);
    packet_release(p);
    EXPECT_EQ(outstanding(), before + 1);
    EXPECT_EQ(radio->new_station_drops, drops);
    EXPECT_LE(outstanding(), COVRAD_BINDING_REQUESTS_MAX);
}

} // namespace

namespace
{

// A service served here over a veth whose peer sits on a bridge: a binding
// for it keeps only the radio's BSSes on that bridge, or all it named when
// none is.
TEST(LocalBss, NarrowsToTheBridgedBss)
{
    WITH_NETNS(ns);
    for (const char *cmd : {"ip link add lbsvc type veth peer name lbsvcp",
                            "ip link add lbbr type bridge", "ip link add lbbss0 type veth peer name lbbss0p",
                            "ip link add lbbss1 type veth peer name lbbss1p",
                            "ip link add lbbss2 type veth peer name lbbss2p",
                            "ip link set lbsvcp master lbbr", "ip link set lbbss2 master lbbr"}) {
        std::vector<std::string> argv;
        std::istringstream words(cmd);
        for (std::string w; words >> w;)
            argv.push_back(w);
        auto r = testsupport::run(argv);
        ASSERT_EQ(r.status, 0) << cmd << ": " << r.err;
    }
    Harness h;
    ASSERT_TRUE(h.ok()) << h.error;
    struct covraRadio rec = covra_mib_default_radio;
    rec.covraRadioIfIndex = 7;
    rec.covraRadioId[5] = 7;
    struct covrad_radio *radio =
        covrad_radio_create(h.ctl, &rec, &dot11_default_phy_mib, &dot11_default_lmac_mib);
    ASSERT_NE(radio, nullptr);
    radio->mib.covraRadioBSSIfCount = 3;
    radio->mib.covraRadioBSSIfIndices[0] = if_nametoindex("lbbss0");
    radio->mib.covraRadioBSSIfIndices[1] = if_nametoindex("lbbss1");
    radio->mib.covraRadioBSSIfIndices[2] = if_nametoindex("lbbss2");
    struct covraService srec = {};
    srec.covraServiceIfCount = 1;
    srec.covraServiceIfIndices[0] = if_nametoindex("lbsvc");
    struct dot11_auth_config config = dot11_default_auth_config;
    config.ssidLength = 3;
    memcpy(config.dot11DesiredSSID, "lab", 3);
    struct covrad_service *service = covrad_service_create(h.ctl, &srec, &config);
    ASSERT_NE(service, nullptr);
    list_append(&h.ctl->services[COVRAD_LIST_CONFIGURE], &service->link);
    h.ctl->num_services++;

    struct covraBinding b = {};
    memcpy(b.covraServiceId, service->mib.covraServiceId, 16);
    b.covraBSSIndexMask = 0x6;
    covrad_ctl_bind_local_bss(h.ctl, radio, &b);
    EXPECT_EQ(b.covraBSSIndexMask, 0x4u);
    // Not on the bridge: the set stays as the controller sent it.
    b.covraBSSIndexMask = 0x3;
    covrad_ctl_bind_local_bss(h.ctl, radio, &b);
    EXPECT_EQ(b.covraBSSIndexMask, 0x3u);
    // Another service: nothing changes.
    b.covraServiceId[0] ^= 1;
    b.covraBSSIndexMask = 0x6;
    covrad_ctl_bind_local_bss(h.ctl, radio, &b);
    EXPECT_EQ(b.covraBSSIndexMask, 0x6u);
    covrad_radio_delete(radio);
}

} // namespace

namespace
{

// A flow of the radio as frame input leaves it before installation.
struct covrad_flow *radio_flow(struct covrad_ctl *ctl, struct covrad_radio *radio,
                               const uint8_t *client)
{
    const uint8_t bssid[6] = {0x02, 0xbb, 0, 0, 0, 1};
    struct covrad_flow *flow =
        covrad_flow_create(ctl, bssid, client, radio->mib.covraRadioId, SERVICE_A, 2);
    if (!flow)
        return nullptr;
    flow->radio = radio;
    flow->mib.covraRadioIfIndex = radio->mib.covraRadioIfIndex;
    flow->mib.covraServiceSSID.covraSSIDLength = 3;
    memcpy(flow->mib.covraServiceSSID.covraSSIDValue, "lab", 3);
    memcpy(flow->mib.covraVtrFlowId.first, bssid, 6);
    memcpy(flow->mib.covraVtrFlowId.second, client, 6);
    radio->mib.covraRadioActiveFlows++;
    covrad_table_insert_flow(ctl->table, flow);
    return flow;
}

// A flow admitted by a global binding (a local service's) keeps it when the
// bindings change: the refresh finds it under the global index.
TEST_F(Bindings, RefreshKeepsAFlowOfAGlobalBinding)
{
    struct covraBinding global = {};
    global.covraVisibility = COVRA_VISIBILITY_BROADCAST;
    memcpy(global.covraServiceId, SERVICE_A, 16);
    global.covraBindingLifetime = 4294967295u;
    struct covrad_ess_template tpl = {};
    memcpy(tpl.service_id, SERVICE_A, 16);
    std::vector<uint8_t> octets = template_of("lab", 10);
    memcpy(tpl.octets, octets.data(), octets.size());
    tpl.length = (uint32_t)octets.size();
    ASSERT_EQ(covrad_radio_add_binding(radio, &global, &tpl), 0);
    const uint8_t client[6] = {0x00, 0x42, 0, 0, 0, 2};
    struct covrad_flow *flow = radio_flow(ctl, radio, client);
    ASSERT_NE(flow, nullptr);
    uint8_t bssid[6];
    memcpy(bssid, flow->mib.covraBSSID, 6);
    covrad_radio_refresh(radio);
    run_until([] { return false; }, 100);
    flow = covrad_table_find_flow(ctl->table, bssid, client);
    EXPECT_NE(flow, nullptr) << "removed as if it had no binding";
    if (flow)
        covrad_ctl_remove_flow(ctl, flow);
}

// A flow's binding is refreshed 4 s before it ends, however far that is
// (the end is counted past 32 bits and the delay clamped); without a
// binding an idle flow goes at once, an associated one asks once and goes
// when no answer comes in 4 s, stays when the install comes.
TEST_F(Bindings, FlowBindingSchedule)
{
    const uint8_t client[6] = {0x00, 0x42, 0, 0, 0, 1};
    struct covrad_flow *flow = radio_flow(ctl, radio, client);
    ASSERT_NE(flow, nullptr);
    time_update();
    struct covraBinding b = {};
    memcpy(b.covraServiceId, SERVICE_A, 16);
    b.covraVisibility = COVRA_VISIBILITY_BROADCAST;
    b.covraBindingCreateTime = (uint32_t)time_now.tv_sec;
    b.covraBindingLifetime = 100;
    covrad_radio_schedule_binding(flow, &b);
    ASSERT_TRUE(timer_ispending(&flow->expire));
    uint32_t near = flow->expire._expires;
    b.covraBindingLifetime = 0xffffffff;
    covrad_radio_schedule_binding(flow, &b);
    // Far ahead (the scheduler's own horizon is 2^31 ms), not wrapped round.
    EXPECT_GT(int32_t(flow->expire._expires - near), 2000000000);
    // Ended long ago: refreshed at once (4 s before its end is past).
    b.covraBindingCreateTime = 1;
    b.covraBindingLifetime = 1;
    covrad_radio_schedule_binding(flow, &b);
    EXPECT_EQ(flow->expire._expires - near, uint32_t(-96000));

    // Associated, its binding gone: one request for the client and its
    // SSID, the install in time keeps the flow.
    covrad_table_associate_flow(ctl->table, flow);
    Install m(radio->mib.covraRadioId);
    m.index(m.binding(SERVICE_A, template_of("lab", 10)), m.mac(client), 1000);
    size_t requests = request_clients.size();
    on_request = [&](struct covra_session *s, uint32_t id) {
        Covra_PDU_t answer = m.pdu();
        covra_response(s, &answer, id);
    };
    covrad_radio_schedule_binding(flow, nullptr);
    covrad_radio_schedule_binding(flow, nullptr); // asks once only
    ASSERT_TRUE(run_until([&] { return request_clients.size() > requests && outstanding() == 0; }));
    EXPECT_EQ(request_clients.back(), std::vector<uint8_t>(client, client + 6));
    EXPECT_EQ(request_ssid_lengths.back(), 3);
    run_until([] { return false; }, 6000);
    EXPECT_EQ(covrad_table_find_flow(ctl->table, flow->mib.covraBSSID, client), flow);
    EXPECT_EQ(request_clients.size(), requests + 1);

    // No answer: the flow goes 4 s after its refresh.
    on_request = [](struct covra_session *, uint32_t) {};
    covrad_radio_binding_refresh_cb(&flow->expire);
    ASSERT_TRUE(run_until([&] { return covrad_table_count_flows(ctl->table) == 0; }, 10000));

    // Not associated and no binding: removed at once.
    flow = radio_flow(ctl, radio, client);
    ASSERT_NE(flow, nullptr);
    covrad_radio_schedule_binding(flow, nullptr);
    ASSERT_TRUE(run_until([&] { return covrad_table_count_flows(ctl->table) == 0; }, 100));
    EXPECT_EQ(radio->mib.covraRadioActiveFlows, 0u);
}

} // namespace

namespace
{

// The session and a real data plane on the simulated radio: a station's
// probe goes to the controller as a BindingRequest, and what the answer
// does to the probe and to the packet pool.
class BindingsOnRadio : public RadioSession
{
  protected:
    enum class Answer { install, nak, silent };
    Answer mode = Answer::install;
    struct covrad_radio *air = nullptr;
    size_t station_requests = 0;

    // The radio registered (with a flow limit in its Accept or without) and
    // running, the requests it made on the way answered.
    void start(bool flow_limit)
    {
        script[COVRA_MSG_RADIO_REGISTER] = [this, flow_limit](struct covra_session *s,
                                                              const Covra_PDU_t *, uint32_t id) {
            Covra_PDU_t reply = radio_accept(flow_limit);
            covra_response(s, &reply, id);
        };
        script[COVRA_MSG_BINDING_REQUEST] = [this](struct covra_session *s, const Covra_PDU_t *p,
                                                   uint32_t id) {
            const BindingRequest_t *r = &p->choice.bindingRequest;
            bool station = r->clientId.size == 6 &&
                           memcmp(r->clientId.buf, COVRAD_PLACEHOLDER_CLIENT, 6) != 0;
            station_requests += station;
            Install m(air->mib.covraRadioId);
            if (station && mode == Answer::install)
                m.index(m.binding(SERVICE_A, template_of("lab", 20)), m.mac(r->clientId.buf), 100);
            if (station && mode == Answer::silent)
                return;
            Covra_PDU_t answer = m.pdu();
            if (station && mode == Answer::nak) {
                answer = pdu_of(Covra_PDU_PR_status);
                answer.choice.status.statusCode = StatusCode_failure;
            }
            covra_response(s, &answer, id);
        };
        air = create_radio();
        ASSERT_TRUE(air) << strerror(errno);
        connect();
        ASSERT_TRUE(run_until([&] {
            return air->mib.covraRadioStatus == COVRA_STATUS_RUNNING &&
                   list_isempty(&air->requests[1]);
        }));
        // The last packets of the registration delivered and freed.
        net.advance(1000);
    }

    // The flows' timers run on the network's clock: the flows go before
    // the clock is handed back.
    void TearDown() override
    {
        while (struct covrad_flow *f = covrad_table_first_flow(ctl->table))
            covrad_ctl_remove_flow(ctl, f);
        RadioSession::TearDown();
    }

    bool settled()
    {
        return list_isempty(&air->requests[1]);
    }

    size_t pool_used() const { return ctl->packet_pool->info.memUsedObjects; }

    void input(const std::vector<uint8_t> &frame)
    {
        struct packet *p = packet_of(ctl, radiotap(frame));
        ASSERT_NE(p, nullptr);
        covrad_radio_input_radiotap(air, p);
        packet_release(p);
    }

    // Probe Responses to `sta` on the air within `ms` after the first, or
    // none within `ms` (the data plane answers by itself: the daemon's
    // loop, on the network's clock, does not run meanwhile).
    size_t probe_responses(const uint8_t *sta, int ms)
    {
        size_t n = 0;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            auto f = radio->transmitted(10);
            if (!f)
                continue;
            simradio::Bytes b = simradio::strip_radiotap(*f);
            if (b.size() >= 24 && b[0] == 0x50 && memcmp(&b[4], sta, 6) == 0 && n++ == 0)
                end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        }
        return n;
    }
};

// The probe's BindingRequest answered by an install, a NAK, or not at all:
// the probe is answered once when the install admits the station (its flow
// installed on the data plane), never otherwise, and the pool is back at
// its baseline once the request is done.
TEST_F(BindingsOnRadio, ProbeThroughTheController)
{
    start(true);
    struct Case {
        const char *name;
        Answer answer;
        size_t answered;
    } cases[] = {
        {"installed", Answer::install, 1},
        {"refused", Answer::nak, 0},
        {"timed out", Answer::silent, 0},
    };
    uint8_t sta[6] = {0x00, 0x16, 0x3e, 0, 0, 0};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        mode = k.answer;
        sta[5]++;
        size_t requests = station_requests;
        size_t baseline = pool_used();
        input(probe(sta, "lab"));
        ASSERT_TRUE(run_until([&] { return settled(); }, 120000));
        // Retried while unanswered.
        EXPECT_GE(station_requests - requests, 1u);
        EXPECT_EQ(probe_responses(sta, 1000), k.answered);
        struct covrad_flow *flow = covrad_table_find_client_flow(ctl->table, SERVICE_A,
                                                                 air->mib.covraRadioId, sta);
        EXPECT_EQ(flow != nullptr, k.answered > 0);
        if (flow) {
            EXPECT_NE(flow->mib.covraVtrRadioNodeId, 0u);
        }
        EXPECT_EQ(pool_used(), baseline);
    }
}

// A thousand probes of new stations, each BindingRequest NAKed: the pool is
// back at its baseline.
TEST_F(BindingsOnRadio, NakedRequestsKeepThePool)
{
    start(true);
    mode = Answer::nak;
    size_t baseline = pool_used();
    for (unsigned i = 0; i < 1000; i++) {
        const uint8_t sta[6] = {0x00, 0x16, 0x3e, 1, (uint8_t)(i >> 8), (uint8_t)i};
        input(probe(sta, "lab"));
        ASSERT_TRUE(run_until([&] { return settled(); }));
        // Past the radio's per-second budget of new stations that probe.
        net.advance(1000 / COVRAD_PROBE_STATIONS_PER_SECOND + 1);
    }
    EXPECT_EQ(station_requests, 1000u);
    EXPECT_EQ(pool_used(), baseline);
}

// A RadioAccept without a flow limit keeps the radio's own: a station is
// still admitted and its flow installed.
TEST_F(BindingsOnRadio, AcceptWithoutFlowLimitAdmits)
{
    start(false);
    EXPECT_NE(air->mib.covraRadioMaxFlows, 0u);
    const uint8_t sta[6] = {0x00, 0x16, 0x3e, 0, 0, 7};
    input(probe(sta, "lab"));
    ASSERT_TRUE(run_until([&] { return settled(); }));
    EXPECT_EQ(probe_responses(sta, 1000), 1u);
    struct covrad_flow *flow =
        covrad_table_find_client_flow(ctl->table, SERVICE_A, air->mib.covraRadioId, sta);
    ASSERT_NE(flow, nullptr);
    EXPECT_NE(flow->mib.covraVtrRadioNodeId, 0u);
}

} // namespace
