// A daemon object of the test's own whose controller session runs through
// our DTLS engine to the test controller on a virtual network and clock:
// the controller answers every Register with an Accept unless a test
// scripts otherwise, and records what it received.
#pragma once

#include <fcntl.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "covrad/covrad_control.h"
#include "covrad/covrad_radio.h"
#include "covrad/covrad_service.h"
#include "covrad_harness.h"
#include "dtls_testctl.h"
#include "lib80211/dot11_mib.h"
#include "libcommon/clock.h"
#include "libcommon/log.h"
#include "libcommon/mempool.h"
#include "libcovra/covra_convert.h"
#include "libdtls/dtls.h"

namespace covradtest
{

using namespace dtlstest;

inline const uint8_t DEVICE[6] = {0x02, 0xde, 0, 0, 0, 1};
inline const char *CONTROLLER = "controller.test";

// A PDU of `present` whose members the caller fills.
inline Covra_PDU_t pdu_of(Covra_PDU_PR present)
{
    Covra_PDU_t pdu;
    memset(&pdu, 0, sizeof(pdu));
    pdu.present = present;
    return pdu;
}

inline void set_octets(OCTET_STRING_t *o, const void *data, size_t n)
{
    o->buf = static_cast<uint8_t *>(const_cast<void *>(data));
    o->size = (int)n;
}

class Session : public ::testing::Test
{
  protected:
    Session() = default;
    // With a data plane started with these arguments (and the control
    // socket the data-plane client reports to).
    explicit Session(const std::vector<std::string> &vantreld_args)
        : h(true, true, vantreld_args)
    {
    }

    Harness h;
    struct covrad_ctl *ctl = h.ctl;
    Network net;
    Controller controller{net, "198.51.100.1:6727"};
    VHost ap{net, "198.51.100.20:43000"};
    struct timetable *own_timetable = nullptr;
    dtls_sock *sock = nullptr;
    // What the controller received, by message type, with a copy of the
    // facts the tests look at.
    std::vector<unsigned> received;
    std::map<unsigned, std::function<void(struct covra_session *, const Covra_PDU_t *, uint32_t)>>
        script;
    bool silent = false;
    std::vector<long> supported_bands;
    size_t service_ports = 0;
    uint8_t ipv4[4] = {198, 51, 100, 20}; // the address the controller sees
    uint8_t public4[4] = {198, 51, 100, 7};

    void SetUp() override
    {
        ASSERT_TRUE(h.ok()) << h.error;
        dtls_init();
        // The daemon's timers run on the network's virtual clock (the CPU
        // sampling an attachment started is not needed here).
        schedule_cancel_timer(ctl->sched, &ctl->cpu_timer);
        own_timetable = ctl->sched->_timetable;
        ctl->sched->_timetable = ap.timers;
        ctl->endpoint.ops.transmit = [](struct covra_session *s, struct packet *p) {
            struct covrad_ctl *c = container_of(s, struct covrad_ctl, session);
            if (c->dtls_sock)
                dtls_send(c->dtls_sock, p);
        };
        struct covraControl rec = {};
        snprintf(rec.covraControlName, sizeof(rec.covraControlName), "%s", CONTROLLER);
        auto control = static_cast<struct covrad_control *>(calloc(1, sizeof(struct covrad_control)));
        control->mib = rec;
        list_append(&ctl->controls, &control->link);
        ctl->num_controls++;
        covra_session_clear(&ctl->session);
        covra_session_init(&ctl->endpoint, &ctl->session, &rec);

        // What the transport does on the daemon's side.
        ap.on_up_hook = [this](dtls_sock *s) {
            const dtls_fingerprint *fp = dtls_sock_fingerprint(s);
            covra_open(&ctl->session, fp ? fp->digest : nullptr);
            covrad_ctl_register_device(ctl);
        };
        ap.on_packet_hook = [this](dtls_sock *, struct packet *p) {
            covra_receive(&ctl->session, p);
        };
        ap.on_down_hook = [this](dtls_sock *) {
            ctl->dtls_sock = nullptr;
            covra_close(&ctl->session);
        };
        controller.covra.answer = [this](struct covra_session *s, const Covra_PDU_t *pdu,
                                         uint32_t id) { answer(s, pdu, id); };
        controller.serve_psk("ap", bytes(32, 0x42));
        // Nothing to restart on the first Accept: the domain and environment
        // it gives are those in force.
        ctl->environment = COVRA_ENVIRONMENT_ANY;
        ctl->mib.covraEnvironment = COVRA_ENVIRONMENT_ANY;
        memset(ctl->mib.covraCountryCode, 0, sizeof(ctl->mib.covraCountryCode));
        ctl->sock4.sin_family = AF_INET;
        memcpy(&ctl->sock4.sin_addr, "\xc6\x33\x64\x14", 4); // 198.51.100.20
        ctl->sock4.sin_port = htons(43000);
    }

    void TearDown() override
    {
        // Everything of the daemon's that runs on the network's clock stops
        // before the clock is handed back.
        ap.on_down_hook = nullptr;
        ap.on_up_hook = nullptr;
        ap.on_packet_hook = nullptr;
        ctl->dtls_sock = nullptr;
        for (unsigned k = 0; k < COVRAD_NUM_LISTS; k++) {
            list_for_each(pos, &ctl->radios[k])
                schedule_cancel_timer(ctl->sched,
                                      &list_entry(pos, struct covrad_radio, link)->timer);
            list_for_each(pos, &ctl->services[k])
                schedule_cancel_timer(ctl->sched,
                                      &list_entry(pos, struct covrad_service, link)->timer);
        }
        for (struct timer *t : {&ctl->tick_timer, &ctl->keepalive_timer, &ctl->stats_timer,
                                &ctl->cpu_timer, &ctl->session.timer})
            schedule_cancel_timer(ctl->sched, t);
        ctl->sched->_timetable = own_timetable;
        // Unregisters go nowhere from here on.
        ctl->session.mib.covraControlStatus = COVRA_STATUS_CONFIGURE;
    }

    void connect()
    {
        dtls_psk psk{};
        strcpy(psk.identity, "ap");
        memset(psk.key, 0x42, 32);
        psk.key_length = 32;
        sock = ap.connect(controller.addr, nullptr, &psk);
        ASSERT_TRUE(sock);
        ctl->dtls_sock = sock;
        ASSERT_TRUE(net.run_until([&] { return !controller.accepted.empty() && !ap.connected.empty(); },
                                  3000));
    }

    // The controller's default answers: Accept for every Register, success
    // for the rest; nothing at all while silent.
    void answer(struct covra_session *s, const Covra_PDU_t *pdu, uint32_t id)
    {
        unsigned type = unsigned(pdu->present);
        received.push_back(type);
        if (type == COVRA_MSG_RADIO_REGISTER) {
            supported_bands.clear();
            for (int i = 0; i < pdu->choice.radioRegister.supportedBands.list.count; i++)
                supported_bands.push_back(*pdu->choice.radioRegister.supportedBands.list.array[i]);
        }
        if (type == COVRA_MSG_SERVICE_INFORM)
            service_ports = (size_t)pdu->choice.serviceInform.portTable.list.count;
        if (silent)
            return;
        auto it = script.find(type);
        if (it != script.end()) {
            it->second(s, pdu, id);
            return;
        }
        Covra_PDU_t reply = pdu_of(Covra_PDU_PR_status);
        switch (type) {
        case COVRA_MSG_DEVICE_REGISTER:
            reply = device_accept(nullptr, 0);
            break;
        case COVRA_MSG_RADIO_REGISTER:
            reply = radio_accept(true);
            break;
        case COVRA_MSG_BINDING_REQUEST:
            // A controller that has nothing for the client: an empty table.
            reply = pdu_of(Covra_PDU_PR_bindingInstall);
            memcpy(binding_radio, pdu->choice.bindingRequest.radioId.buf, 6);
            set_octets(&reply.choice.bindingInstall.radioId, binding_radio, 6);
            break;
        case COVRA_MSG_SERVICE_REGISTER:
            reply = pdu_of(Covra_PDU_PR_serviceAccept);
            set_port(&reply.choice.serviceAccept.controlPort);
            reply.choice.serviceAccept.epochId = 1;
            break;
        default:
            break;
        }
        covra_response(s, &reply, id);
    }

    uint8_t binding_radio[6] = {};

    void set_port(PortAddress_t *port, uint16_t number = 43000)
    {
        port->inet.present = PortAddress__inet_PR_ip;
        set_octets(&port->inet.choice.ip, ipv4, 4);
        port->port = number;
    }

    unsigned long keepalive_value = 0;
    Covra_PDU_t device_accept(const char *login_key, unsigned long keepalive)
    {
        Covra_PDU_t reply = pdu_of(Covra_PDU_PR_deviceAccept);
        DeviceAccept_t *a = &reply.choice.deviceAccept;
        set_port(&a->controlPort);
        a->epochId = 5;
        a->environment = Environment_auto;
        if (keepalive) {
            keepalive_value = keepalive;
            a->keepalive = &keepalive_value;
        }
        if (login_key) {
            login.buf = (uint8_t *)login_key;
            login.size = (int)strlen(login_key);
            a->loginKey = &login;
        }
        return reply;
    }
    IA5String_t login{};

    long flow_limit = 0;
    uint8_t modes[8] = {};
    Covra_PDU_t radio_accept(bool with_limit)
    {
        Covra_PDU_t reply = pdu_of(Covra_PDU_PR_radioAccept);
        RadioAccept_t *a = &reply.choice.radioAccept;
        set_port(&a->controlPort);
        a->epochId = 3;
        if (with_limit) {
            flow_limit = 12;
            a->flowLimit = &flow_limit;
        }
        a->powerPolicy.powerControl = PowerControl_auto;
        covra_phy_modes_to_bits(&a->enabledModes, modes, 0x3f);
        covra_phy_modes_to_bits(&a->requiredModes, modes, 0x3f);
        return reply;
    }

    struct covrad_radio *add_radio(uint32_t ifindex, uint8_t id, uint8_t bands = 0)
    {
        struct covraRadio rec = covra_mib_default_radio;
        rec.covraRadioIfIndex = ifindex;
        rec.covraRadioId[0] = 0x02;
        rec.covraRadioId[5] = id;
        rec.covraSupportedBandSet = bands;
        rec.covraPreferredBand = -1;
        struct covrad_radio *radio =
            covrad_radio_create(ctl, &rec, &dot11_default_phy_mib, &dot11_default_lmac_mib);
        EXPECT_NE(radio, nullptr);
        if (radio) {
            // One BSS interface, as if its node had been probed: the
            // controller takes no radio without.
            memcpy(radio->mib.covraRadioId, rec.covraRadioId, 6);
            radio->mib.covraSupportedBandSet = bands;
            radio->mib.covraPreferredBand = -1;
            radio->mib.covraRadioBSSIfCount = 1;
            radio->mib.covraRadioBSSIfIndices[0] = ifindex + 100;
            list_append(&ctl->radios[COVRAD_LIST_CONFIGURE], &radio->link);
            ctl->num_radios++;
        }
        return radio;
    }

    struct covrad_service *add_service(uint32_t ifindex, uint32_t radio_bss, const char *ssid)
    {
        struct covraService rec = {};
        rec.covraServiceIfCount = 1;
        rec.covraServiceIfIndices[0] = ifindex;
        rec.covraRadioBSSIfIndex = radio_bss;
        struct dot11_auth_config config = dot11_default_auth_config;
        config.ssidLength = (uint8_t)strlen(ssid);
        memcpy(config.dot11DesiredSSID, ssid, strlen(ssid));
        struct covrad_service *service = covrad_service_create(ctl, &rec, &config);
        EXPECT_NE(service, nullptr);
        if (service) {
            list_append(&ctl->services[COVRAD_LIST_CONFIGURE], &service->link);
            ctl->num_services++;
        }
        return service;
    }

    size_t count(unsigned type) const
    {
        size_t n = 0;
        for (unsigned t : received)
            n += t == type;
        return n;
    }

    bool run_until(const std::function<bool()> &done, uint64_t ms = 5000)
    {
        return net.run_until(done, ms);
    }

    // A request from the controller and the code of its answer (-1: none
    // came within the request's lifetime).
    long ask(Covra_PDU_t pdu, uint64_t wait_ms = 60000)
    {
        size_t before = controller.covra.codes.size();
        size_t failed = controller.covra.failures.size();
        if (controller.covra.request(controller.accepted.at(0), &pdu) < 0)
            return -2;
        run_until([&] {
            return controller.covra.codes.size() > before ||
                   controller.covra.failures.size() > failed;
        }, wait_ms);
        return controller.covra.codes.size() > before ? controller.covra.codes.back() : -1;
    }

    bool in_list(struct list *head, struct list *link)
    {
        list_for_each(pos, head) if (pos == link) return true;
        return false;
    }

    // Device, one radio and one service registered and running.
    void register_all(struct covrad_radio **radio, struct covrad_service **service)
    {
        *radio = add_radio(7, 1, 0x04);
        *service = add_service(20, 0, "lab");
        connect();
        ASSERT_TRUE(run_until([&] {
            return (*radio)->mib.covraRadioStatus == COVRA_STATUS_RUNNING &&
                   (*service)->mib.covraServiceStatus == COVRA_STATUS_RUNNING;
        }));
    }
};


} // namespace covradtest
