// The test controller's scripted installs as a peer decodes them: a client
// in the access point's namespace (our DTLS engine and protocol endpoint on
// a UDP socket) sends a BindingRequest and a FlowRequest, and the answers
// carry what the answer specs say, filled in from the requests.  Other tests
// build on these answers, so a fault here would mislead them.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "covrad_wan_rig.h"
#include "dtls_testctl.h"
#include "libcommon/clock.h"
#include "libcovra/covra.h"
#include "libcovra/covra_convert.h"

namespace
{

using Bytes = std::vector<uint8_t>;

// Copies the octets out, so the result stays valid after the decoded PDU is gone. An absent
// string, with a null buffer, gives an empty vector.
Bytes octets(const OCTET_STRING_t &s)
{
    return s.buf ? Bytes(s.buf, s.buf + s.size) : Bytes();
}

// Borrows the vector's storage instead of copying it: `b` must outlive every use of the PDU, and
// the PDU must not be handed to a routine that frees its members.
void set(OCTET_STRING_t *s, const Bytes &b)
{
    s->buf = const_cast<uint8_t *>(b.data());
    s->size = b.size();
}

// What a BindingInstall or FlowInstall answer carried.
struct Seen {
    // Zero means no answer yet; the waits below poll this field.
    unsigned type = 0;
    Bytes radio, client, ess, selector_base, selector_mask, bss, client_id, key, service;
    long visibility = 0, timeout = 0, lifetime = -1, session = -1, band = -1;
    unsigned bindings = 0;
    std::string port;
};

TEST(CovradTestController, AnswersRequestsWithScriptedInstalls)
{
    REQUIRE_ROOT();
    covradrig::WanRig net;
    ASSERT_TRUE(net.ok()) << net.error();
    auto &ctl = net.controller();
    covradrig::ControllerOptions options;
    options.rsa = false;
    options.psk = "ap:" + std::string(64, '4'); // 32 octets of 0x44
    const std::string key(64, 'a');
    options.answers = {"BindingRequest=install ssid=lab visibility=hidden bss=1 lifetime=60 "
                       "timeout=30",
                       "FlowRequest=install key=" + key + " timeout=20 band=4"};
    ASSERT_TRUE(ctl.start(options)) << ctl.text();

    dtls_init();
    time_update();
    // A socket stays in the network namespace it was created in, so only the construction has to
    // run inside the access point's; the test drives it from its own.
    auto host = testsupport::in_netns(
        net.ap(), [] { return std::make_unique<dtlstest::UdpHost>("192.0.2.1:40000"); });
    Seen seen;
    dtlstest::CovraLink link(*host);
    // The hook writes to `seen` by reference while the host runs, and copies whatever it keeps.
    link.on_response_hook = [&](const Covra_PDU_t *pdu, unsigned, void *) {
        // Set for every kind of answer, so one of the wrong kind ends the wait at once and fails
        // the type check instead of timing out.
        seen.type = unsigned(pdu->present);
        if (pdu->present == Covra_PDU_PR_bindingInstall) {
            const BindingInstall_t &b = pdu->choice.bindingInstall;
            seen.radio = octets(b.radioId);
            seen.bindings = unsigned(b.bindingTable.list.count);
            // With an empty table there is no first entry to read.
            if (!seen.bindings)
                return;
            const Binding_t *binding = b.bindingTable.list.array[0];
            // With any other number of indexes the lifetime stays -1 and the selector empty, which
            // the checks below reject.
            if (binding->indexTable.list.count == 1) {
                const Index_t *index = binding->indexTable.list.array[0];
                seen.lifetime = long(index->lifetime);
                if (index->primary.present == Selector_PR_clientGroup) {
                    seen.selector_base = octets(index->primary.choice.clientGroup.base);
                    seen.selector_mask = octets(index->primary.choice.clientGroup.mask);
                }
            }
            if (const Service_t *s = binding->service) {
                seen.ess = octets(s->essTemplate);
                seen.visibility = s->visibility;
                seen.timeout = long(s->timeout);
                // The index set becomes a bit mask cut to one octet: the scripted bss=1 sets bit
                // 1, giving 2. An index of 8 or more would be lost here.
                seen.bss = {uint8_t(covra_bss_mask_from_bits(&s->bssIndices, 32))};
                seen.service = octets(s->serviceId);
            }
        } else if (pdu->present == Covra_PDU_PR_flowInstall) {
            const FlowInstall_t &f = pdu->choice.flowInstall;
            seen.radio = octets(f.radioId);
            seen.client_id = octets(f.clientId);
            seen.service = octets(f.serviceId);
            seen.key = octets(f.sessionKey);
            seen.session = long(f.sessionId);
            seen.timeout = long(f.timeout);
            seen.band = f.frequencyBand;
            // An IPv6 socket address has room for an IPv4 one too, which is what this test gets
            // back.
            struct sockaddr_in6 sa;
            covra_port_address_to_sockaddr(&sa, &f.dataPort);
            seen.port = dtlstest::addr_text(reinterpret_cast<const sockaddr *>(&sa));
        }
    };
    struct dtls_psk psk = {};
    // Identity and key must match the controller's psk option: the name before its colon, and 64
    // hex digits of 4 that make 32 octets of 0x44.
    strcpy(psk.identity, "ap");
    memset(psk.key, 0x44, 32);
    psk.key_length = 32;
    dtls_sock *sock = host->connect(dtlstest::make_addr("192.0.2.2:6727"), nullptr, &psk);
    ASSERT_NE(sock, nullptr);
    // Requests go out only once the link has a session on this socket.
    ASSERT_TRUE(host->run_until([&] { return link.session(sock) != nullptr; }, 10000))
        << ctl.text();

    const Bytes radio = {2, 0, 0, 0, 1, 0}, client = {2, 0xcc, 0, 0, 0, 7};
    const Bytes bssid = {2, 0, 0, 0, 0, 0x10}, service(16, 0x5a);
    Covra_PDU_t pdu;
    memset(&pdu, 0, sizeof(pdu));
    pdu.present = Covra_PDU_PR_bindingRequest;
    set(&pdu.choice.bindingRequest.radioId, radio);
    set(&pdu.choice.bindingRequest.clientId, client);
    pdu.choice.bindingRequest.sessionId = 3;
    pdu.choice.bindingRequest.signalLevel = -50;
    ASSERT_EQ(link.request(sock, &pdu), 0);
    ASSERT_TRUE(host->run_until([&] { return seen.type != 0; }, 10000)) << ctl.text();
    EXPECT_EQ(seen.type, unsigned(Covra_PDU_PR_bindingInstall));
    EXPECT_EQ(seen.radio, radio);
    EXPECT_EQ(seen.bindings, 1u);
    EXPECT_EQ(seen.selector_base, client) << "the index is the requesting client";
    // All six mask octets are set, so the selector matches this one client address exactly.
    EXPECT_EQ(seen.selector_mask, Bytes(6, 0xff));
    EXPECT_EQ(seen.lifetime, 60);
    // The template is an SSID element: identifier 0, length 3, then the name.
    EXPECT_EQ(seen.ess, (Bytes{0, 3, 'l', 'a', 'b'}));
    EXPECT_EQ(seen.visibility, Visibility_hidden);
    EXPECT_EQ(seen.timeout, 30);
    EXPECT_EQ(seen.bss, Bytes{2});
    EXPECT_TRUE(ctl.wait_for("answer BindingRequest BindingInstall")) << ctl.text();

    // Without this reset the second wait would end immediately on the BindingInstall's type, and
    // its values could pass for the FlowInstall's.
    seen = Seen();
    // The request bodies share a union, so the binding's fields have to be wiped before the flow's
    // are filled in.
    memset(&pdu, 0, sizeof(pdu));
    pdu.present = Covra_PDU_PR_flowRequest;
    FlowRequest_t *f = &pdu.choice.flowRequest;
    set(&f->radioId, radio);
    set(&f->bssId, bssid);
    set(&f->clientId, client);
    set(&f->serviceId, service);
    f->sessionId = 9;
    struct sockaddr_storage self = dtlstest::make_addr("192.0.2.1:40000");
    PortAddress_t port;
    memset(&port, 0, sizeof(port));
    covra_port_address_from_sockaddr(&port, reinterpret_cast<const sockaddr *>(&self));
    // The list points at a local array rather than allocated memory; it and `port` must live until
    // the request is sent.
    PortAddress_t *ports[] = {&port};
    f->portTable.list.array = ports;
    f->portTable.list.count = 1;
    f->portTable.list.size = 1;
    ASSERT_EQ(link.request(sock, &pdu), 0);
    ASSERT_TRUE(host->run_until([&] { return seen.type != 0; }, 10000)) << ctl.text();
    EXPECT_EQ(seen.type, unsigned(Covra_PDU_PR_flowInstall));
    EXPECT_EQ(seen.radio, radio);
    EXPECT_EQ(seen.client_id, client);
    EXPECT_EQ(seen.service, service);
    // Differs from the 3 sent in the BindingRequest, so the value has to come from this request.
    EXPECT_EQ(seen.session, 9);
    EXPECT_EQ(seen.key, Bytes(32, 0xaa));
    EXPECT_EQ(seen.timeout, 20);
    EXPECT_EQ(seen.band, 4);
    EXPECT_EQ(seen.port, "192.0.2.1:40000") << "self: the request's first port";
    EXPECT_TRUE(ctl.wait_for("answer FlowRequest FlowInstall")) << ctl.text();
}

} // namespace
