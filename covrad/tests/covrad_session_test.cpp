// The controller session, registration and the state tick on a daemon object
// of the test's own, talking through our DTLS engine to the test controller
// on a virtual network and clock: what the daemon answers to each request,
// what it does with each answer to its own requests, and what is left of
// its configuration when the controller goes silent or the channel closes.
#include <sys/sysinfo.h>
#include <gtest/gtest.h>

#include "covrad_session_fixture.h"
#include "covrad/covrad_server.h"

using namespace covradtest;

namespace
{

TEST_F(Session, RegistersDeviceRadioAndServiceAndSkipsALocalOne)
{
    struct covrad_radio *radio = add_radio(7, 1, 0x14);
    struct covrad_service *remote = add_service(20, 0, "lab");
    // Served on the radio's own BSS interface: bound locally only.
    struct covrad_service *local = add_service(107, 107, "home");
    connect();
    ASSERT_TRUE(run_until([&] {
        return radio->mib.covraRadioStatus == COVRA_STATUS_RUNNING &&
               remote->mib.covraServiceStatus == COVRA_STATUS_RUNNING &&
               count(COVRA_MSG_SERVICE_INFORM) == 1;
    }));
    EXPECT_EQ(ctl->mib.covraDeviceStatus, unsigned(COVRA_STATUS_RUNNING));
    EXPECT_EQ(ctl->device_epoch, 5u);
    EXPECT_TRUE(in_list(&ctl->radios[COVRAD_LIST_RUNNING], &radio->link));
    EXPECT_TRUE(in_list(&ctl->services[COVRAD_LIST_RUNNING], &remote->link));
    EXPECT_TRUE(in_list(&ctl->services[COVRAD_LIST_CONFIGURE], &local->link));
    EXPECT_EQ(supported_bands, (std::vector<long>{2, 4}));
    EXPECT_EQ(count(COVRA_MSG_DEVICE_REGISTER), 1u);
    EXPECT_EQ(count(COVRA_MSG_RADIO_REGISTER), 1u);
    EXPECT_EQ(count(COVRA_MSG_SERVICE_REGISTER), 1u);
    EXPECT_EQ(count(COVRA_MSG_SERVICE_INFORM), 1u);
    // Without NAT: the IPv4 socket alone, and no keepalive.
    EXPECT_EQ(service_ports, 1u);
    EXPECT_FALSE(timer_ispending(&ctl->keepalive_timer));
    // Three sessions handed out, each from the sequence.
    EXPECT_EQ(ctl->session_seq, 3u);
}

// What the daemon answers to each request the controller may send.
TEST_F(Session, RequestReplyTable)
{
    struct covrad_radio *radio;
    struct covrad_service *service;
    register_all(&radio, &service);
    struct covrad_radio *waiting = add_radio(8, 2, 0x04);
    covrad_ctl_move(&waiting->link, &ctl->radios[COVRAD_LIST_WAITING]);
    waiting->mib.covraRadioStatus = COVRA_STATUS_WAITING;
    const uint8_t unknown[16] = {0x02, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};

    struct row {
        const char *name;
        std::function<Covra_PDU_t()> pdu;
        long code; // -1: no answer
    };
    std::vector<row> rows = {
        {"deviceAction", [&] {
             Covra_PDU_t p = pdu_of(Covra_PDU_PR_deviceAction);
             set_octets(&p.choice.deviceAction.deviceId, DEVICE, 6);
             return p;
         }, StatusCode_failure},
        {"deviceConfigure other device", [&] {
             Covra_PDU_t p = pdu_of(Covra_PDU_PR_deviceConfigure);
             set_octets(&p.choice.deviceConfigure.deviceId, unknown, 6);
             return p;
         }, StatusCode_missing},
        {"radioConfigure unknown radio", [&] {
             Covra_PDU_t p = pdu_of(Covra_PDU_PR_radioConfigure);
             set_octets(&p.choice.radioConfigure.radioId, unknown, 6);
             covra_phy_modes_to_bits(&p.choice.radioConfigure.enabledModes, modes, 1);
             covra_phy_modes_to_bits(&p.choice.radioConfigure.requiredModes, modes, 1);
             return p;
         }, StatusCode_missing},
        {"serviceConfigure unknown service", [&] {
             Covra_PDU_t p = pdu_of(Covra_PDU_PR_serviceConfigure);
             set_octets(&p.choice.serviceConfigure.serviceId, unknown, 16);
             return p;
         }, StatusCode_missing},
        {"bindingRemove unknown radio", [&] {
             Covra_PDU_t p = pdu_of(Covra_PDU_PR_bindingRemove);
             set_octets(&p.choice.bindingRemove.radioId, unknown, 6);
             return p;
         }, StatusCode_missing},
        {"bindingRemove radio not running", [&] {
             Covra_PDU_t p = pdu_of(Covra_PDU_PR_bindingRemove);
             set_octets(&p.choice.bindingRemove.radioId, waiting->mib.covraRadioId, 6);
             return p;
         }, StatusCode_missing},
        {"bindingRemove running radio, all", [&] {
             Covra_PDU_t p = pdu_of(Covra_PDU_PR_bindingRemove);
             set_octets(&p.choice.bindingRemove.radioId, radio->mib.covraRadioId, 6);
             return p;
         }, StatusCode_success},
        {"flowRemove unknown flow", [&] {
             Covra_PDU_t p = pdu_of(Covra_PDU_PR_flowRemove);
             set_octets(&p.choice.flowRemove.bssId, unknown, 6);
             set_octets(&p.choice.flowRemove.clientId, unknown, 6);
             return p;
         }, StatusCode_missing},
        {"bindingNotify is not ours", [&] {
             Covra_PDU_t p = pdu_of(Covra_PDU_PR_bindingNotify);
             set_octets(&p.choice.bindingNotify.serviceId, unknown, 16);
             set_octets(&p.choice.bindingNotify.clientId, unknown, 6);
             return p;
         }, StatusCode_failure},
        // Last: the controller's request stays unanswered, and its expiry
        // would fail the controller's own session for the rows after it.
        {"radioConfigure radio not running", [&] {
             Covra_PDU_t p = pdu_of(Covra_PDU_PR_radioConfigure);
             set_octets(&p.choice.radioConfigure.radioId, waiting->mib.covraRadioId, 6);
             covra_phy_modes_to_bits(&p.choice.radioConfigure.enabledModes, modes, 1);
             covra_phy_modes_to_bits(&p.choice.radioConfigure.requiredModes, modes, 1);
             return p;
         }, -1},
    };
    for (const row &r : rows)
        EXPECT_EQ(ask(r.pdu(), r.code < 0 ? 3000 : 60000), r.code) << r.name;
}

TEST_F(Session, FlowRemoveMatchesTheSession)
{
    struct covrad_radio *radio;
    struct covrad_service *service;
    register_all(&radio, &service);
    const uint8_t bssid[6] = {0x02, 0xbb, 0, 0, 0, 1};
    const uint8_t client[6] = {0x02, 0xcc, 0, 0, 0, 1};
    struct covrad_flow *flow =
        covrad_flow_create(ctl, bssid, client, radio->mib.covraRadioId, service->mib.covraServiceId, 2);
    flow->session = 77;
    memcpy(flow->mib.covraVtrFlowId.first, bssid, 6);
    memcpy(flow->mib.covraVtrFlowId.second, client, 6);
    covrad_table_insert_flow(ctl->table, flow);

    Covra_PDU_t p = pdu_of(Covra_PDU_PR_flowRemove);
    set_octets(&p.choice.flowRemove.bssId, bssid, 6);
    set_octets(&p.choice.flowRemove.clientId, client, 6);
    p.choice.flowRemove.sessionId = 76;
    EXPECT_EQ(ask(p), StatusCode_missing);
    EXPECT_EQ(covrad_table_find_flow(ctl->table, bssid, client), flow);
    p.choice.flowRemove.sessionId = 77;
    EXPECT_EQ(ask(p), StatusCode_success);
    EXPECT_EQ(covrad_table_find_flow(ctl->table, bssid, client), nullptr);
}

// Configure messages of every object kind against the stored epoch: below
// is acknowledged and ignored, equal and above are applied.
TEST_F(Session, EpochTable)
{
    struct covrad_radio *radio;
    struct covrad_service *service;
    register_all(&radio, &service);
    radio->mib.covraSupportedBandSet = 0; // nothing to tune without a data plane
    unsigned long interval = 0;

    struct kind {
        const char *name;
        uint32_t *stored;
        std::function<Covra_PDU_t(uint32_t epoch)> pdu;
        std::function<uint32_t()> applied; // the inform interval now in force
    };
    std::vector<kind> kinds = {
        {"device", &ctl->device_epoch, [&](uint32_t epoch) {
             Covra_PDU_t p = pdu_of(Covra_PDU_PR_deviceConfigure);
             set_octets(&p.choice.deviceConfigure.deviceId, DEVICE, 6);
             p.choice.deviceConfigure.epochId = epoch;
             p.choice.deviceConfigure.environment = Environment_auto;
             p.choice.deviceConfigure.keepalive = &interval;
             return p;
         }, [&] { return ctl->mib.covraNATKeepalive; }},
        {"radio", &radio->epoch, [&](uint32_t epoch) {
             Covra_PDU_t p = pdu_of(Covra_PDU_PR_radioConfigure);
             set_octets(&p.choice.radioConfigure.radioId, radio->mib.covraRadioId, 6);
             p.choice.radioConfigure.epochId = epoch;
             p.choice.radioConfigure.informInterval = &interval;
             p.choice.radioConfigure.powerPolicy.powerControl = PowerControl_auto;
             covra_phy_modes_to_bits(&p.choice.radioConfigure.enabledModes, modes, 0x3f);
             covra_phy_modes_to_bits(&p.choice.radioConfigure.requiredModes, modes, 0x3f);
             return p;
         }, [&] { return radio->mib.covraInformInterval; }},
        {"service", &service->epoch, [&](uint32_t epoch) {
             Covra_PDU_t p = pdu_of(Covra_PDU_PR_serviceConfigure);
             set_octets(&p.choice.serviceConfigure.serviceId, service->mib.covraServiceId, 16);
             p.choice.serviceConfigure.epochId = epoch;
             p.choice.serviceConfigure.informInterval = &interval;
             return p;
         }, [&] { return service->mib.covraInformInterval; }},
    };
    for (const kind &k : kinds) {
        *k.stored = 10;
        interval = 100;
        EXPECT_EQ(ask(k.pdu(9)), StatusCode_success) << k.name;
        EXPECT_NE(k.applied(), 100u) << k.name << ": below";
        EXPECT_EQ(*k.stored, 10u) << k.name;
        EXPECT_EQ(ask(k.pdu(10)), StatusCode_success) << k.name;
        EXPECT_EQ(k.applied(), 100u) << k.name << ": equal";
        interval = 200;
        EXPECT_EQ(ask(k.pdu(11)), StatusCode_success) << k.name;
        EXPECT_EQ(k.applied(), 200u) << k.name << ": above";
        EXPECT_EQ(*k.stored, 11u) << k.name;
    }
}

// Refusals of our registrations, by code.
TEST_F(Session, RefusedRegistrations)
{
    struct row {
        long code;
        uint32_t device_status;
        uint32_t radio_status; // after a refused RadioRegister
    };
    for (const row &r : std::vector<row>{
             {StatusCode_expired, COVRA_STATUS_EXPIRED, COVRA_STATUS_FAILURE},
             {StatusCode_failure, COVRA_STATUS_FAILURE, COVRA_STATUS_FAILURE},
             {StatusCode_busy, COVRA_STATUS_FAILURE, COVRA_STATUS_WAITING},
         }) {
        auto nak = [code = r.code](struct covra_session *s, const Covra_PDU_t *, uint32_t id) {
            Covra_PDU_t reply = pdu_of(Covra_PDU_PR_status);
            reply.choice.status.statusCode = code;
            covra_response(s, &reply, id);
        };
        ctl->mib.covraDeviceStatus = COVRA_STATUS_CONFIGURE;
        script.clear();
        script[COVRA_MSG_DEVICE_REGISTER] = nak;
        received.clear();
        if (!sock)
            connect();
        else
            covrad_ctl_register_device(ctl);
        ASSERT_TRUE(run_until([&] { return count(COVRA_MSG_DEVICE_REGISTER) == 1; }));
        run_until([] { return false; }, 100);
        EXPECT_EQ(ctl->mib.covraDeviceStatus, r.device_status) << r.code;
        // The tick tries again 4 s later.
        EXPECT_TRUE(timer_ispending(&ctl->tick_timer));
        ASSERT_TRUE(run_until([&] { return count(COVRA_MSG_DEVICE_REGISTER) == 2; }, 6000));

        script.clear();
        script[COVRA_MSG_RADIO_REGISTER] = nak;
        ctl->mib.covraDeviceStatus = COVRA_STATUS_RUNNING;
        struct covrad_radio *radio = add_radio(30, 30, 0x04);
        ASSERT_EQ(covrad_ctl_register_radio(ctl, radio), 0);
        ASSERT_TRUE(run_until([&] { return count(COVRA_MSG_RADIO_REGISTER) == 1; }));
        run_until([] { return false; }, 100);
        // Busy keeps the status; anything else disables first.
        EXPECT_EQ(radio->mib.covraRadioStatus, r.radio_status) << r.code;
        EXPECT_TRUE(in_list(&ctl->radios[COVRAD_LIST_CONFIGURE], &radio->link));
        covrad_ctl_delete_radio(ctl, radio);
    }
}

// The controller stops answering: the RadioInform times out.  The radio and
// the service are stopped and queued, never deleted; after the reconnection
// all three register again with no local command.
TEST_F(Session, SilentControllerKeepsTheConfiguration)
{
    struct covrad_radio *radio;
    struct covrad_service *service;
    register_all(&radio, &service);
    uint32_t radios = ctl->num_radios, services = ctl->num_services;
    received.clear();
    silent = true;
    // On a channel, so that the inform passes the message's constraints.
    radio->mib.covraCurrentFrequency = 2412;
    radio->mib.covraCurrentWidth = 1;
    covrad_ctl_inform_radio(ctl, radio);
    ASSERT_TRUE(run_until([&] { return ctl->mib.covraDeviceStatus == COVRA_STATUS_CONFIGURE; },
                          60000));
    EXPECT_GE(count(COVRA_MSG_RADIO_INFORM), 1u); // it went out, unanswered
    EXPECT_TRUE(ctl->sched->_stop); // the main loop's pass ends
    ctl->sched->_stop = 0;
    EXPECT_EQ(ctl->num_radios, radios);
    EXPECT_EQ(ctl->num_services, services);
    EXPECT_TRUE(in_list(&ctl->radios[COVRAD_LIST_CONFIGURE], &radio->link));
    EXPECT_TRUE(in_list(&ctl->services[COVRAD_LIST_CONFIGURE], &service->link));
    EXPECT_EQ(radio->mib.covraRadioStatus, unsigned(COVRA_STATUS_CONFIGURE));
    EXPECT_EQ(service->mib.covraServiceStatus, unsigned(COVRA_STATUS_CONFIGURE));

    // The main loop's reconnection.
    silent = false;
    received.clear();
    dtls_sock_release(sock);
    sock = nullptr;
    ctl->dtls_sock = nullptr;
    covra_close(&ctl->session);
    struct covraControl rec = ctl->session.mib;
    covra_session_clear(&ctl->session);
    covra_session_init(&ctl->endpoint, &ctl->session, &rec);
    ap.connected.clear();
    controller.accepted.clear();
    connect();
    ASSERT_TRUE(run_until([&] {
        return radio->mib.covraRadioStatus == COVRA_STATUS_RUNNING &&
               service->mib.covraServiceStatus == COVRA_STATUS_RUNNING;
    }, 10000));
    EXPECT_EQ(count(COVRA_MSG_DEVICE_REGISTER), 1u);
    EXPECT_EQ(count(COVRA_MSG_RADIO_REGISTER), 1u);
    EXPECT_EQ(count(COVRA_MSG_SERVICE_REGISTER), 1u);
}

// A refused inform requeues with the registration still in force; the
// controller going away right then stops those objects as well.
TEST_F(Session, SuspendStopsRequeuedObjects)
{
    struct covrad_radio *radio;
    struct covrad_service *service;
    register_all(&radio, &service);
    auto nak = [](struct covra_session *s, const Covra_PDU_t *, uint32_t id) {
        Covra_PDU_t reply = pdu_of(Covra_PDU_PR_status);
        reply.choice.status.statusCode = StatusCode_failure;
        covra_response(s, &reply, id);
    };
    script[COVRA_MSG_RADIO_INFORM] = nak;
    script[COVRA_MSG_SERVICE_INFORM] = nak;
    // A radio on a channel: its inform goes out.
    radio->mib.covraCurrentFrequency = 2412;
    radio->mib.covraCurrentWidth = 1;
    covrad_ctl_inform_radio(ctl, radio);
    covrad_ctl_inform_service(ctl, service);
    ASSERT_TRUE(run_until([&] {
        return in_list(&ctl->radios[COVRAD_LIST_CONFIGURE], &radio->link) &&
               in_list(&ctl->services[COVRAD_LIST_CONFIGURE], &service->link);
    }, 2000));
    ASSERT_EQ(radio->mib.covraRadioStatus, unsigned(COVRA_STATUS_RUNNING));
    covrad_ctl_suspend(ctl);
    EXPECT_EQ(radio->mib.covraRadioStatus, unsigned(COVRA_STATUS_CONFIGURE));
    EXPECT_EQ(service->mib.covraServiceStatus, unsigned(COVRA_STATUS_CONFIGURE));
    EXPECT_EQ(ctl->num_radios, 1u);
    EXPECT_EQ(ctl->num_services, 1u);
    EXPECT_EQ(ctl->mib.covraDeviceStatus, unsigned(COVRA_STATUS_CONFIGURE));
}

// Every kind of request outstanding when the channel closes: each fails
// once, what it held goes back, and the objects stay.
TEST_F(Session, CloseWithEveryRequestKindOutstanding)
{
    struct covrad_radio *radio;
    struct covrad_service *service;
    register_all(&radio, &service);
    ASSERT_TRUE(run_until([&] { return list_isempty(&ctl->session.outstanding); }));
    silent = true;
    uint32_t baseline = ctl->packet_pool->info.memUsedObjects;

    radio->mib.covraCurrentFrequency = 2412; // so that its inform goes out
    radio->mib.covraCurrentWidth = 1;
    covrad_ctl_inform_radio(ctl, radio);
    covrad_ctl_inform_service(ctl, service);
    covrad_ctl_send_ping(ctl);
    struct covrad_radio *other = add_radio(9, 9, 0x04);
    ASSERT_EQ(covrad_ctl_register_radio(ctl, other), 0);
    for (int i = 0; i < 3; i++) {
        struct packet *frame = packet_alloc(ctl->packet_pool, 64);
        Covra_PDU_t p = pdu_of(Covra_PDU_PR_bindingRequest);
        set_octets(&p.choice.bindingRequest.radioId, radio->mib.covraRadioId, 6);
        set_octets(&p.choice.bindingRequest.clientId, DEVICE, 6);
        packet_hold(frame);
        ASSERT_EQ(covrad_ctl_request(ctl, &p, &radio->requests[1], frame), 0);
        packet_release(frame);
    }
    ctl->mib.covraDeviceStatus = COVRA_STATUS_WAITING;
    ASSERT_EQ(covrad_ctl_register_device(ctl), 0);
    ASSERT_FALSE(list_isempty(&ctl->session.outstanding));
    ASSERT_TRUE(run_until([&] { return count(COVRA_MSG_RADIO_INFORM) >= 1; }));

    dtls_sock_release(controller.accepted.at(0)); // the controller closes
    ASSERT_TRUE(run_until([&] { return ctl->dtls_sock == nullptr; }));
    EXPECT_TRUE(list_isempty(&ctl->session.outstanding));
    EXPECT_EQ(ctl->num_radios, 2u);
    EXPECT_EQ(ctl->num_services, 1u);
    EXPECT_EQ(ctl->mib.covraDeviceStatus, unsigned(COVRA_STATUS_CONFIGURE));
    EXPECT_EQ(ctl->packet_pool->info.memUsedObjects, baseline);
}

// A refused BindingRequest gives its held frame back: a thousand of them
// leave the pool where it was.
TEST_F(Session, RefusedBindingRequestsFreeTheirFrames)
{
    struct covrad_radio *radio;
    struct covrad_service *service;
    register_all(&radio, &service);
    script[COVRA_MSG_BINDING_REQUEST] = [](struct covra_session *s, const Covra_PDU_t *,
                                           uint32_t id) {
        Covra_PDU_t reply = pdu_of(Covra_PDU_PR_status);
        reply.choice.status.statusCode = StatusCode_failure;
        covra_response(s, &reply, id);
    };
    run_until([] { return false; }, 200);
    uint32_t baseline = ctl->packet_pool->info.memUsedObjects;
    size_t before = count(COVRA_MSG_BINDING_REQUEST); // the radio's own
    for (int i = 0; i < 1000; i++) {
        struct packet *frame = packet_alloc(ctl->packet_pool, 64);
        ASSERT_TRUE(frame);
        Covra_PDU_t p = pdu_of(Covra_PDU_PR_bindingRequest);
        set_octets(&p.choice.bindingRequest.radioId, radio->mib.covraRadioId, 6);
        set_octets(&p.choice.bindingRequest.clientId, DEVICE, 6);
        packet_hold(frame); // the request's reference
        ASSERT_EQ(covrad_ctl_request(ctl, &p, &radio->requests[1], frame), 0);
        packet_release(frame);
        if (i % 50 == 49) {
            ASSERT_TRUE(run_until([&] { return list_isempty(&ctl->session.outstanding); }));
        }
    }
    ASSERT_TRUE(run_until([&] { return list_isempty(&ctl->session.outstanding); }));
    EXPECT_EQ(count(COVRA_MSG_BINDING_REQUEST) - before, 1000u);
    EXPECT_EQ(ctl->packet_pool->info.memUsedObjects, baseline);
}

// Behind a NAT the device pings at the controller's interval and tells its
// services' public address; a refused ping stops the pings.
TEST_F(Session, NatKeepalive)
{
    script[COVRA_MSG_DEVICE_REGISTER] = [this](struct covra_session *s, const Covra_PDU_t *,
                                               uint32_t id) {
        Covra_PDU_t reply = device_accept(nullptr, 25);
        set_octets(&reply.choice.deviceAccept.controlPort.inet.choice.ip, public4, 4);
        reply.choice.deviceAccept.controlPort.port = 40000;
        covra_response(s, &reply, id);
    };
    add_service(20, 0, "lab");
    connect();
    ASSERT_TRUE(run_until([&] { return count(COVRA_MSG_SERVICE_INFORM) == 1; }));
    EXPECT_EQ(service_ports, 2u); // the socket, then the public address
    ASSERT_TRUE(timer_ispending(&ctl->keepalive_timer));
    EXPECT_EQ(ctl->mib.covraNATKeepalive, 25u);
    // The pings are answered by the controller's endpoint itself.
    uint64_t start = net.now_ms;
    uint32_t pings = ctl->session.mib.covraRequestsSent;
    ASSERT_TRUE(run_until([&] { return ctl->session.mib.covraRequestsSent >= pings + 2; }, 60000));
    EXPECT_GE(net.now_ms - start, 49000u);
    // Each answered ping arms the next.
    EXPECT_TRUE(run_until([&] { return timer_ispending(&ctl->keepalive_timer); }));
}

TEST_F(Session, NoKeepaliveWithoutNat)
{
    script[COVRA_MSG_DEVICE_REGISTER] = [this](struct covra_session *s, const Covra_PDU_t *,
                                               uint32_t id) {
        Covra_PDU_t reply = device_accept(nullptr, 25);
        covra_response(s, &reply, id);
    };
    connect();
    ASSERT_TRUE(run_until([&] { return ctl->mib.covraDeviceStatus == COVRA_STATUS_RUNNING; }));
    EXPECT_FALSE(timer_ispending(&ctl->keepalive_timer));
}

TEST_F(Session, RadioAcceptWithoutFlowLimitKeepsTheLimit)
{
    script[COVRA_MSG_RADIO_REGISTER] = [this](struct covra_session *s, const Covra_PDU_t *,
                                              uint32_t id) {
        Covra_PDU_t reply = radio_accept(false);
        covra_response(s, &reply, id);
    };
    struct covrad_radio *radio = add_radio(7, 1, 0x04);
    radio->mib.covraRadioMaxFlows = 40;
    // Tuning a band needs a data plane: once registered, the radio has none
    // to tune, so that the accepted configuration is applied.
    script[COVRA_MSG_RADIO_REGISTER] = [this, radio](struct covra_session *s, const Covra_PDU_t *,
                                                     uint32_t id) {
        radio->mib.covraSupportedBandSet = 0;
        Covra_PDU_t reply = radio_accept(false);
        covra_response(s, &reply, id);
    };
    connect();
    ASSERT_TRUE(run_until([&] { return radio->mib.covraRadioStatus == COVRA_STATUS_RUNNING; }));
    EXPECT_EQ(radio->mib.covraRadioMaxFlows, 40u);
}

// A regulatory domain that cannot be set fails the configuration, which
// then changes nothing.
TEST_F(Session, RefusedRegulatoryDomain)
{
    struct covrad_radio *radio;
    struct covrad_service *service;
    register_all(&radio, &service);
    memcpy(ctl->mib.covraCountryCode, "US", 3);
    ctl->device_epoch = 5;
    Alpha2_t de;
    memset(&de, 0, sizeof(de));
    set_octets(&de, "DE", 2);
    Covra_PDU_t p = pdu_of(Covra_PDU_PR_deviceConfigure);
    set_octets(&p.choice.deviceConfigure.deviceId, DEVICE, 6);
    p.choice.deviceConfigure.epochId = 6;
    p.choice.deviceConfigure.environment = Environment_auto;
    p.choice.deviceConfigure.countryId = &de;
    // This object has no nl80211 handle: setting any domain fails.
    EXPECT_EQ(ask(p), StatusCode_failure);
    EXPECT_STREQ(ctl->mib.covraCountryCode, "US");
    EXPECT_EQ(ctl->device_epoch, 5u);
    EXPECT_EQ(radio->mib.covraRadioStatus, unsigned(COVRA_STATUS_RUNNING));
}

// A restart walks a snapshot of the radios; one that cannot be re-created
// is kept for the tick to try again.
TEST_F(Session, EnvironmentRestartKeepsRadiosItCannotRecreate)
{
    struct covrad_radio *radio;
    struct covrad_service *service;
    register_all(&radio, &service);
    add_radio(8, 2, 0x04);
    ctl->device_epoch = 5;
    Covra_PDU_t p = pdu_of(Covra_PDU_PR_deviceConfigure);
    set_octets(&p.choice.deviceConfigure.deviceId, DEVICE, 6);
    p.choice.deviceConfigure.epochId = 6;
    p.choice.deviceConfigure.environment = Environment_indoor;
    EXPECT_EQ(ask(p), StatusCode_success);
    EXPECT_EQ(ctl->mib.covraEnvironment, COVRA_ENVIRONMENT_INDOOR);
    // Without a data plane no radio can be re-created: both wait.
    EXPECT_EQ(ctl->num_radios, 0u);
    ASSERT_EQ(ctl->restarts.count, 2u);
    // List by list: the configure list first.
    EXPECT_EQ(array_at<struct covraRadio>(&ctl->restarts, 0)->covraRadioIfIndex, 8u);
    EXPECT_EQ(array_at<struct covraRadio>(&ctl->restarts, 1)->covraRadioIfIndex, 7u);
    covrad_ctl_tick(&ctl->tick_timer);
    EXPECT_EQ(ctl->restarts.count, 2u);
    // Nothing else happens here: the tick keeps trying on its own.
    run_until([] { return false; }, 10000);
    EXPECT_EQ(ctl->restarts.count, 2u);
    EXPECT_TRUE(timer_ispending(&ctl->tick_timer));
}

// A radio the restart could not re-create is the user's to remove: Remove-
// Radio succeeds and the tick no longer tries to bring it back.
TEST_F(Session, RemovingARadioWaitingForItsRestartForgetsIt)
{
    struct covrad_radio *radio;
    struct covrad_service *service;
    register_all(&radio, &service);
    add_radio(8, 2, 0x04);
    Covra_PDU_t p = pdu_of(Covra_PDU_PR_deviceConfigure);
    set_octets(&p.choice.deviceConfigure.deviceId, DEVICE, 6);
    p.choice.deviceConfigure.epochId = 6;
    p.choice.deviceConfigure.environment = Environment_indoor;
    EXPECT_EQ(ask(p), StatusCode_success);
    ASSERT_EQ(ctl->restarts.count, 2u);

    std::vector<uint8_t> buf(1 << 16);
    struct covrad_msg *m = covrad_msg_init(buf.data(), COVRAD_MSG_REMOVE_RADIO);
    m->u.ifindex = 8;
    EXPECT_EQ(covrad_ctl_cmd_remove_radio(ctl, m, buf.size(), 1), 0);
    ASSERT_EQ(ctl->restarts.count, 1u);
    EXPECT_EQ(array_at<struct covraRadio>(&ctl->restarts, 0)->covraRadioIfIndex, 7u);
    // Unknown everywhere: not found.
    m = covrad_msg_init(buf.data(), COVRAD_MSG_REMOVE_RADIO);
    m->u.ifindex = 8;
    EXPECT_EQ(covrad_ctl_cmd_remove_radio(ctl, m, buf.size(), 1), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(ctl->restarts.count, 1u);
}

// A changed pin of the controller entry in use ends the connection at the
// next tick; the configuration stays, queued for the next controller.
TEST_F(Session, ChangedPinEndsTheConnectionAtTheTick)
{
    struct covrad_radio *radio;
    struct covrad_service *service;
    register_all(&radio, &service);
    covrad_ctl_tick(&ctl->tick_timer);
    EXPECT_EQ(ctl->dtls_sock, sock); // nothing changed: the connection stays
    auto control = list_entry(ctl->controls._next, struct covrad_control, link);
    control->mib.covraControlKey[0] ^= 1;
    control->mib.covraControlKeyLength = 64;
    covrad_ctl_tick(&ctl->tick_timer);
    EXPECT_EQ(ctl->dtls_sock, nullptr);
    EXPECT_TRUE(ctl->sched->_stop);
    ctl->sched->_stop = 0;
    EXPECT_EQ(ctl->num_radios, 1u);
    EXPECT_EQ(ctl->num_services, 1u);
    EXPECT_EQ(radio->mib.covraRadioStatus, unsigned(COVRA_STATUS_CONFIGURE));
    EXPECT_EQ(ctl->mib.covraDeviceStatus, unsigned(COVRA_STATUS_CONFIGURE));
}

// Texts from the controller cut to their field stay whole characters.
TEST_F(Session, CutTextsStayValidUtf8)
{
    std::string url(250, 'a');
    url += "\xe2\x82\xac\xe2\x82\xac"; // two 3-byte characters across the cut at 255
    UTF8String_t u;
    memset(&u, 0, sizeof(u));
    set_octets(&u, url.data(), url.size());
    script[COVRA_MSG_DEVICE_REGISTER] = [&](struct covra_session *s, const Covra_PDU_t *,
                                            uint32_t id) {
        Covra_PDU_t reply = device_accept(nullptr, 0);
        reply.choice.deviceAccept.firmwareUrl = &u;
        covra_response(s, &reply, id);
    };
    connect();
    ASSERT_TRUE(run_until([&] { return ctl->mib.covraDeviceStatus == COVRA_STATUS_RUNNING; }));
    std::string got(ctl->mib.covraFirmwareUrl);
    EXPECT_EQ(got, url.substr(0, 253));
}

// At debug level 4 every PDU is printed, but never a key.
TEST_F(Session, LogsHoldNoKeys)
{
    testsupport::TempDir dir;
    std::string path = dir.file("log");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    struct log_config saved = log_config;
    log_sink_fn saved_sink = log_sink;
    FILE *saved_stream = log_stream;
    ASSERT_EQ(log_open_fd(fd, LOG_DEBUG4, LOG_MOD_COVRAD, 0), 0);
    const char *login_key = "s3cr3t-l0gin-k3y";
    script[COVRA_MSG_DEVICE_REGISTER] = [&](struct covra_session *s, const Covra_PDU_t *,
                                            uint32_t id) {
        Covra_PDU_t reply = device_accept(login_key, 0);
        covra_response(s, &reply, id);
    };
    connect();
    ASSERT_TRUE(run_until([&] { return ctl->mib.covraDeviceStatus == COVRA_STATUS_RUNNING; }));
    uint8_t key[32];
    for (int i = 0; i < 32; i++)
        key[i] = uint8_t(0xa0 + i);
    Covra_PDU_t p = pdu_of(Covra_PDU_PR_flowInstall);
    FlowInstall_t *fi = &p.choice.flowInstall;
    set_octets(&fi->radioId, DEVICE, 6);
    set_octets(&fi->bssId, DEVICE, 6);
    set_octets(&fi->clientId, DEVICE, 6);
    set_octets(&fi->serviceId, key, 16);
    set_octets(&fi->sessionKey, key, 32);
    fi->dataPort.inet.present = PortAddress__inet_PR_ip;
    set_octets(&fi->dataPort.inet.choice.ip, ipv4, 4);
    fi->dataPort.port = 1;
    fi->timeout = 1;
    fi->keepalive = 1;
    EXPECT_GE(ask(p), 0);
    log_close();
    log_config = saved;
    log_sink = saved_sink;
    log_stream = saved_stream;
    std::string log = testsupport::read_file(path);
    EXPECT_NE(log.find("FlowInstall"), std::string::npos) << log.substr(0, 2000);
    EXPECT_NE(log.find("DeviceAccept"), std::string::npos);
    EXPECT_EQ(log.find(login_key), std::string::npos);
    // The session key's tail (the head is also the service id here) in any
    // spacing or case of hex.
    std::string tail = hex(key + 16, 16);
    std::string spaced, upper;
    for (int i = 16; i < 32; i++) {
        char b[8];
        snprintf(b, sizeof(b), "%02x ", key[i]);
        spaced += b;
        snprintf(b, sizeof(b), "%02X ", key[i]);
        upper += b;
    }
    for (const std::string &needle : {tail, spaced.substr(0, 20), upper.substr(0, 20)})
        EXPECT_EQ(log.find(needle), std::string::npos) << needle;
}

// ---- band selection and CPU load: pure tables ----

TEST(SelectBands, Table)
{
    struct row {
        const char *name;
        std::vector<uint8_t> supported;
        uint8_t used;
        std::vector<uint8_t> want;
    };
    std::vector<row> rows = {
        {"two dual-band radios", {0x14, 0x14}, 0, {4, 2}},
        {"5 GHz only, then dual", {0x10, 0x14}, 0, {4, 2}},
        {"two 2.4 GHz only", {0x04, 0x04}, 0, {2, 2}},
        {"5 GHz in use", {0x14}, 0x10, {2}},
        {"none", {}, 0, {}},
    };
    for (const row &r : rows) {
        std::vector<uint8_t> out(r.supported.size(), 0xff);
        covrad_ctl_select_bands(out.data(), r.supported.data(), r.supported.size(), r.used);
        EXPECT_EQ(out, r.want) << r.name;
    }
    // More radios than bands: every one still gets a band it supports.
    for (size_t n : {9u, 12u}) {
        std::vector<uint8_t> supported(n), out(n, 0xff);
        for (size_t i = 0; i < n; i++)
            supported[i] = i % 3 == 0 ? 0x14 : i % 3 == 1 ? 0x10 : 0x3c;
        covrad_ctl_select_bands(out.data(), supported.data(), n, 0);
        for (size_t i = 0; i < n; i++) {
            ASSERT_LT(out[i], 8u) << n << " radios, radio " << i;
            EXPECT_TRUE(supported[i] & (1u << out[i])) << n << " radios, radio " << i;
        }
    }
}

// The sampling on its timer (the network's virtual clock): the first
// sample only records, a second one in the same microsecond reads nothing,
// the next comes 10 s later with the load of what was busy in between, and
// a busy time that went down gives 0, not a wrapped value.
TEST_F(Session, CpuLoadIsSampledEveryTenSeconds)
{
    auto real_us = [] {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    };
    int64_t start = real_us();
    ctl->cpu_busy = ctl->cpu_time = 0;
    ctl->cpu_load = 0;
    covrad_ctl_cpu_load_cb(&ctl->cpu_timer);
    const uint32_t first = ctl->cpu_time;
    EXPECT_EQ(first, uint32_t(time_now.tv_sec * 1000000 + time_now.tv_usec));
    EXPECT_EQ(ctl->cpu_load, 0u);
    EXPECT_TRUE(timer_ispending(&ctl->cpu_timer));
    ctl->cpu_load = 1234;
    const uint32_t busy = ctl->cpu_busy;
    covrad_ctl_cpu_load_cb(&ctl->cpu_timer);
    EXPECT_EQ(ctl->cpu_load, 1234u);
    EXPECT_EQ(ctl->cpu_busy, busy);

    net.advance(9999);
    EXPECT_EQ(ctl->cpu_time, first);
    ctl->cpu_busy -= 5000000; // half of the next 10 s busy
    net.advance(1);
    // The machine's own busy time (uptime less the idle time summed over
    // every CPU) moved meanwhile by at most the real time on each CPU, either
    // way, and the file's 10 ms resolution.
    int64_t slack =
        (real_us() - start + 10000) * get_nprocs_conf() * 65536 / 10000000 + 1;
    EXPECT_EQ(ctl->cpu_time, first + 10000000u);
    EXPECT_GE(int64_t(ctl->cpu_load), 32768 - slack);
    EXPECT_LE(int64_t(ctl->cpu_load), 32768 + slack);

    ctl->cpu_busy += 2000000000u; // ahead of the next reading
    net.advance(10000);
    EXPECT_EQ(ctl->cpu_time, first + 20000000u);
    EXPECT_EQ(ctl->cpu_load, 0u);
}

TEST(CpuLoad, Table)
{
    struct row {
        const char *name;
        uint32_t busy, prev_busy, now, prev_time;
        uint16_t want;
    };
    std::vector<row> rows = {
        {"5 %", 1500000, 1000000, 20000000, 10000000, 3277},
        {"idle", 1000000, 1000000, 20000000, 10000000, 0},
        {"busy counter wraps", 500000, 0xfff85ee0, 20000000, 10000000, 6554},
        {"clock wraps", 1500000, 1000000, 0x0098967f, 0xffffffff, 3277},
        {"busy goes down", 1000000, 1500000, 20000000, 10000000, 0},
        {"busy beyond the clock", 12000000, 1000000, 20000000, 10000000, 65535},
    };
    for (const row &r : rows)
        EXPECT_EQ(covrad_cpu_load(r.busy, r.prev_busy, r.now, r.prev_time), r.want) << r.name;
}

} // namespace
