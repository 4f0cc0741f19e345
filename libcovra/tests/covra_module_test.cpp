// The message module on the wire: the fixed bit vectors, the constraint
// table, extension additions that must be skipped, and values that must not
// decode.
#include "covra_fixture.h"
#include "libcovra/covra_convert.h"

using namespace covra_test;

namespace {

// The builders below store the addresses of these arrays in the messages, so the arrays have to
// outlive each message.
uint8_t mac1[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
uint8_t uuid1[16] = {0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78,
                     0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};
uint8_t ip4[4] = {192, 0, 2, 1};

// Borrows the storage: s points at data and nothing is copied. The data must outlive the message,
// later changes to it show through, and ASN_STRUCT_FREE must not be run on a message built this
// way.
void set_octets(OCTET_STRING_t *s, const void *data, size_t len)
{
    s->buf = static_cast<uint8_t *>(const_cast<void *>(data));
    s->size = (int)len;
}

Covra_Message_t message(Covra_PDU_PR type, bool request = true, bool response = false)
{
    Covra_Message_t m;
    // Zero fill leaves the optional members, which are pointers, null and so absent; a builder
    // sets just the ones its case needs. Numbers a builder does not mention are sent as 0.
    memset(&m, 0, sizeof(m));
    m.request = request;
    m.response = response;
    m.identity = 0x12345678;
    m.pdu.present = type;
    return m;
}

// Shared storage for the values the cases point at.
struct Values {
    long keepalive = 30;
    Unsigned32_t interval = 10;
    // Seven entries, one more than the constraint allows, so that the table can test both six and
    // seven bands.
    FrequencyBand_t bands[7] = {0, 1, 2, 3, 4, 5, 2};
    FrequencyBand_t *band_ptrs[7];
    // Two characters without a terminator; the length is given to set_octets.
    char country[2] = {'U', 'S'};
    char model[8] = "model";
    // One octet longer than the longest SSID that passes the check.
    uint8_t ssid[33] = {};
    uint8_t phy_buf[8];
    Index_t index;
    Index_t *index_ptr = &index;
    Binding_t binding;
    Binding_t *binding_ptr = &binding;
    Service_t service;
    uint8_t ess[2] = {0, 0};
    uint8_t bss[1] = {0x80};
    Alpha2_t alpha2;

    // band_ptrs, alpha2, index_ptr and binding_ptr point into this same object. A copied Values
    // would still refer to the original, so pass it by reference and keep it alive as long as the
    // messages made from it.
    Values()
    {
        for (int i = 0; i < 7; i++)
            band_ptrs[i] = &bands[i];
        set_octets(&alpha2, country, 2);
    }
};

Covra_Message_t device_accept(Values &v)
{
    Covra_Message_t m = message(Covra_PDU_PR_deviceAccept, false, true);
    DeviceAccept_t &a = m.pdu.choice.deviceAccept;
    a.controlPort.inet.present = PortAddress__inet_PR_ip;
    set_octets(&a.controlPort.inet.choice.ip, ip4, 4);
    a.controlPort.port = 4000;
    // The message holds a pointer to v.keepalive, so a case can change the value before or after
    // the message is built.
    a.keepalive = reinterpret_cast<Unsigned32_t *>(&v.keepalive);
    a.countryId = &v.alpha2;
    return m;
}

Covra_Message_t device_configure(Values &v)
{
    Covra_Message_t m = message(Covra_PDU_PR_deviceConfigure);
    DeviceConfigure_t &c = m.pdu.choice.deviceConfigure;
    set_octets(&c.deviceId, mac1, 6);
    c.keepalive = reinterpret_cast<Unsigned32_t *>(&v.keepalive);
    return m;
}

Covra_Message_t device_register(Values &v)
{
    Covra_Message_t m = message(Covra_PDU_PR_deviceRegister);
    DeviceRegister_t &r = m.pdu.choice.deviceRegister;
    set_octets(&r.deviceId, mac1, 6);
    set_octets(&r.firmwareId, "1.0", 3);
    set_octets(&r.modelName, v.model, strlen(v.model));
    return m;
}

// nbands sets how many of the seven pointers in v.band_ptrs count as list elements, so it must lie
// between 0 and 7.
Covra_Message_t radio_register(Values &v, int nbands)
{
    Covra_Message_t m = message(Covra_PDU_PR_radioRegister);
    RadioRegister_t &r = m.pdu.choice.radioRegister;
    set_octets(&r.radioId, mac1, 6);
    set_octets(&r.deviceId, mac1, 6);
    set_octets(&r.versionId, "", 0); // empty, but a value
    set_octets(&r.driverName, "", 0);
    set_octets(&r.phyTemplate, "", 0);
    // The bits are written to v.phy_buf and supportedModes refers to them there, which ties this
    // field to the lifetime of v as well.
    covra_phy_modes_to_bits(&r.supportedModes, v.phy_buf, 0x3f);
    r.supportedBands.list.array = v.band_ptrs;
    r.supportedBands.list.count = nbands;
    r.supportedBands.list.size = 7;
    r.bssCount = 1;
    return m;
}

Covra_Message_t radio_inform(Values &v)
{
    Covra_Message_t m = message(Covra_PDU_PR_radioInform);
    RadioInform_t &r = m.pdu.choice.radioInform;
    set_octets(&r.radioId, mac1, 6);
    r.countryId = &v.alpha2;
    r.frequency = 2412;
    r.channelWidth = ChannelWidth_bw_20_mhz;
    return m;
}

Covra_Message_t service_accept(Values &v)
{
    Covra_Message_t m = message(Covra_PDU_PR_serviceAccept, false, true);
    ServiceAccept_t &a = m.pdu.choice.serviceAccept;
    a.controlPort.inet.present = PortAddress__inet_PR_ip;
    set_octets(&a.controlPort.inet.choice.ip, ip4, 4);
    a.controlPort.port = 1;
    a.informInterval = &v.interval;
    return m;
}

Covra_Message_t service_configure(Values &v)
{
    Covra_Message_t m = message(Covra_PDU_PR_serviceConfigure);
    set_octets(&m.pdu.choice.serviceConfigure.serviceId, uuid1, 16);
    m.pdu.choice.serviceConfigure.informInterval = &v.interval;
    return m;
}

Covra_Message_t flow_radio_inform()
{
    Covra_Message_t m = message(Covra_PDU_PR_flowRadioInform);
    FlowRadioInform_t &f = m.pdu.choice.flowRadioInform;
    set_octets(&f.radioId, mac1, 6);
    set_octets(&f.bssId, mac1, 6);
    set_octets(&f.clientId, mac1, 6);
    set_octets(&f.serviceId, uuid1, 16);
    f.linkId = 1;
    return m;
}

Covra_Message_t binding_request(Values &v, size_t ssid_len)
{
    Covra_Message_t m = message(Covra_PDU_PR_bindingRequest);
    BindingRequest_t &b = m.pdu.choice.bindingRequest;
    set_octets(&b.radioId, mac1, 6);
    set_octets(&b.clientId, mac1, 6);
    // Static, because the message keeps its address after the return. A second call rewrites it,
    // so an earlier message then shows the new SSID; encode one before building the next.
    static SSID_t name;
    set_octets(&name, v.ssid, ssid_len);
    b.serviceName = &name;
    return m;
}

// Builds a table of one binding with one index, linked through v.binding_ptr and v.index_ptr to
// v.binding and v.index. The parts in v are cleared and filled again on each call, so one Values
// can serve several calls, but a message must be encoded before the next call changes what it
// points at.
Covra_Message_t binding_install(Values &v, long visibility)
{
    Covra_Message_t m = message(Covra_PDU_PR_bindingInstall, false, true);
    BindingInstall_t &b = m.pdu.choice.bindingInstall;
    set_octets(&b.radioId, mac1, 6);
    memset(&v.index, 0, sizeof(v.index));
    v.index.primary.present = Selector_PR_serviceId;
    set_octets(&v.index.primary.choice.serviceId, uuid1, 16);
    memset(&v.service, 0, sizeof(v.service));
    set_octets(&v.service.serviceId, uuid1, 16);
    v.service.visibility = visibility;
    v.service.timeout = 300;
    set_octets(&v.service.essTemplate, v.ess, 2);
    v.service.bssIndices.buf = v.bss;
    v.service.bssIndices.size = 1;
    // Seven unused bits in one octet leave a string of a single bit, the top bit of 0x80, which is
    // 1.
    v.service.bssIndices.bits_unused = 7;
    memset(&v.binding, 0, sizeof(v.binding));
    v.binding.indexTable.list.array = &v.index_ptr;
    v.binding.indexTable.list.count = 1;
    v.binding.service = &v.service;
    b.bindingTable.list.array = &v.binding_ptr;
    b.bindingTable.list.count = 1;
    return m;
}

// An empty result means that covra_encode returned no packet; the constraint table relies on this
// to tell a refusal from a sent message. The octets are copied out before the packet is released.
std::vector<uint8_t> encode(Endpoint &e, const Covra_Message_t &m)
{
    struct packet *p = covra_encode(e.ep.get(), &m);
    if (!p)
        return {};
    auto out = bytes(p);
    packet_release(p);
    return out;
}

TEST(CovraModule, EchoRequestAndReplyOctets)
{
    Endpoint e;
    Covra_Message_t m = message(Covra_PDU_PR_status);
    m.pdu.choice.status.statusCode = StatusCode_echo;
    auto request = encode(e, m);
    // The identity 0x12345678 starts at bit 19, after the extension bit, 16 bits of version and
    // the two flags, which is why its digits appear shifted as 2468acf0.
    EXPECT_EQ(hex(request.data(), request.size()), "008042468acf0008");
    // version 0 is a length octet and a value octet: the fixed header is 57 bits.
    EXPECT_EQ(bits(request, 1, 16), "0000000100000000");
    // 51 is 1 + 8 + 8 + 1 + 1 + 32. The six bits are the choice's extension bit and its 5-bit
    // index, which is 0 for status, the first alternative.
    EXPECT_EQ(bits(request, 51, 6), "000000");

    m = message(Covra_PDU_PR_status, false, true);
    m.pdu.choice.status.statusCode = StatusCode_success;
    auto reply = encode(e, m);
    // Request and response are bits 17 and 18, so the third octet changes from 0x42 to 0x22. The
    // last octet drops from 08 to 00 with the status code.
    EXPECT_EQ(hex(reply.data(), reply.size()), "008022468acf0000");
}

TEST(CovraModule, FieldBitPatterns)
{
    Endpoint e;
    Values v;
    // radioInform: the 57-bit header with the choice index, its extension
    // and presence bits, radioId, sessionId and cpuLoad come first.
    auto inform = encode(e, radio_inform(v));
    ASSERT_FALSE(inform.empty());
    // countryId "US" takes five bits a letter, counted from A: U is 20, 10100, and S is 18, 10010.
    EXPECT_EQ(bits(inform, 57 + 2 + 48 + 32 + 16, 10), "1010010010");

    // bindingRequest: an SSID of 32 octets has the 6-bit length 100000.
    auto request = encode(e, binding_request(v, 32));
    ASSERT_FALSE(request.empty());
    // The length is sent as the distance from a lower bound of 0, so 32 needs the sixth bit.
    EXPECT_EQ(bits(request, 57 + 3 + 48 + 32 + 48 + 8, 6), "100000");

    // radioRegister: all six PHY modes are the 6-bit string 111111.
    auto reg = encode(e, radio_register(v, 1));
    ASSERT_FALSE(reg.empty());
    // The first eight bits are the length, 6, counted in bits and not in octets; the six mode bits
    // follow directly.
    EXPECT_EQ(bits(reg, 57 + 1 + 48 + 32 + 48 + 8 + 8, 14), "00000110111111");
}

TEST(CovraModule, ConstraintTable)
{
    struct Case {
        const char *name;
        // A plain function pointer, so the lambdas in the table cannot capture; what they need to
        // keep alive goes into the Values they are given.
        Covra_Message_t (*make)(Values &);
        bool valid;
    };
    static const Case cases[] = {
        {"valid deviceAccept", [](Values &v) { return device_accept(v); }, true},
        {"port 0",
         [](Values &v) {
             auto m = device_accept(v);
             // Ports start at 1, which is also why the hand-written encodings below send the port
             // minus 1.
             m.pdu.choice.deviceAccept.controlPort.port = 0;
             return m;
         },
         false},
        {"keepalive 0 in deviceAccept",
         [](Values &v) {
             v.keepalive = 0;
             return device_accept(v);
         },
         false},
        {"keepalive 0 in deviceConfigure",
         [](Values &v) {
             // The same value that deviceAccept refuses is valid here: the lower limit belongs to
             // the message's field and not to the number type.
             v.keepalive = 0;
             return device_configure(v);
         },
         true},
        {"lower-case countryId",
         [](Values &v) {
             v.country[1] = 's';
             return device_accept(v);
         },
         false},
        {"linkId 0",
         [](Values &) {
             auto m = flow_radio_inform();
             m.pdu.choice.flowRadioInform.linkId = 0;
             return m;
         },
         false},
        {"valid flowRadioInform", [](Values &) { return flow_radio_inform(); }, true},
        {"bssCount 0",
         [](Values &v) {
             auto m = radio_register(v, 1);
             m.pdu.choice.radioRegister.bssCount = 0;
             return m;
         },
         false},
        {"no bands", [](Values &v) { return radio_register(v, 0); }, false},
        {"one band", [](Values &v) { return radio_register(v, 1); }, true},
        {"six bands", [](Values &v) { return radio_register(v, 6); }, true},
        {"seven bands", [](Values &v) { return radio_register(v, 7); }, false},
        {"service timeout 0",
         [](Values &v) {
             auto m = binding_install(v, Visibility_hidden);
             // Has to come after binding_install, which sets the timeout to 300 itself. The
             // message points at v.service, so the late change still reaches it.
             v.service.timeout = 0;
             return m;
         },
         false},
        {"valid bindingInstall", [](Values &v) { return binding_install(v, Visibility_hidden); },
         true},
        {"informInterval 0 in serviceAccept",
         [](Values &v) {
             v.interval = 0;
             return service_accept(v);
         },
         true},
        {"informInterval 0 in serviceConfigure",
         [](Values &v) {
             v.interval = 0;
             return service_configure(v);
         },
         true},
        {"truncated UTF-8",
         [](Values &v) {
             // E2 9C are the first two octets of a three-octet character; the next case adds the
             // closing 93. The copy must precede device_register, which takes the length with
             // strlen. Five octets and the terminator fit in model[8].
             strcpy(v.model, "ab\xe2\x9c");
             return device_register(v);
         },
         false},
        {"whole UTF-8",
         [](Values &v) {
             strcpy(v.model, "ab\xe2\x9c\x93");
             return device_register(v);
         },
         true},
        {"SSID of 33 octets", [](Values &v) { return binding_request(v, 33); }, false},
        {"SSID of 32 octets", [](Values &v) { return binding_request(v, 32); }, true},
        {"radioInform width auto",
         [](Values &v) {
             auto m = radio_inform(v);
             // auto is a value of the enumeration, but radioInform has a constraint of its own
             // that excludes it.
             m.pdu.choice.radioInform.channelWidth = ChannelWidth_auto;
             return m;
         },
         false},
    };
    Endpoint e;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh for each case, since the lambdas change it and a leftover value would spoil the
        // cases after it.
        Values v;
        Covra_Message_t m = c.make(v);
        char text[128] = "";
        EXPECT_EQ(covra_check_constraints(&m, text, sizeof(text)), c.valid ? 0 : -1) << text;
        // What fails the check is never sent.
        EXPECT_EQ(encode(e, m).empty(), !c.valid);
    }
    Values v;
    Covra_Message_t m = radio_inform(v);
    m.pdu.choice.radioInform.channelWidth = ChannelWidth_auto;
    char text[128];
    ASSERT_EQ(covra_check_constraints(&m, text, sizeof(text)), -1);
    EXPECT_STREQ(text, "radioInform: constraint failed");
}

TEST(CovraModule, VisibilityIndexThreeDoesNotDecode)
{
    Endpoint e;
    Values v;
    auto hidden = encode(e, binding_install(v, Visibility_hidden));
    auto unicast = encode(e, binding_install(v, Visibility_unicast));
    auto broadcast = encode(e, binding_install(v, Visibility_broadcast));
    // The search below compares the two encodings bit by bit, which makes sense just when the
    // lengths agree.
    ASSERT_EQ(hidden.size(), unicast.size());
    size_t at = 0; // the last bit of the 2-bit index: 0 for hidden, 1 for unicast
    // Visibility is the one difference between the two messages, so the last differing bit is the
    // low bit of its index. Finding it this way avoids a fixed offset that would move with the
    // fields in front.
    for (size_t i = 0; i < hidden.size() * 8; i++)
        if (bits(hidden, i, 1) != bits(unicast, i, 1))
            at = i;
    ASSERT_GT(at, 0u);
    EXPECT_EQ(bits(hidden, at - 1, 2), "00");
    EXPECT_EQ(bits(broadcast, at - 1, 2), "10");
    // The unchanged message must decode, so that the failure below can come from nothing but the
    // one bit set in between.
    ASSERT_NE(covra_decode(e.ep.get(), broadcast.data(), broadcast.size()), nullptr);
    auto three = broadcast;
    // Three values need two bits, which leaves index 3 without a meaning. Setting the low bit
    // turns broadcast's 10 into 11.
    three[at / 8] |= (uint8_t)(0x80 >> (at % 8));
    EXPECT_EQ(bits(three, at - 1, 2), "11");
    EXPECT_EQ(covra_decode(e.ep.get(), three.data(), three.size()), nullptr);
}

// A serviceInform whose first Port carries extension additions of the given
// sizes; the second Port and the end of the message must still be found.
std::vector<uint8_t> service_inform_with_additions(const std::vector<size_t> &sizes)
{
    BitWriter w;
    w.put(0, 1).put(1, 8).put(0, 8).put(1, 1).put(0, 1).put(0x12345678, 32); // header
    // The _PR_ constants start at 1 for the first alternative, while the index on the wire starts
    // at 0.
    w.put(0, 1).put(Covra_PDU_PR_serviceInform - 1, 5);
    // serviceId has a fixed size of 16 octets, so no length goes in front of it.
    w.put(0, 1).octets(std::vector<uint8_t>(uuid1, uuid1 + 16)).put(7, 32);
    w.put(2, 8); // two ports
    // Port 1 with its extension bit set: address, load, then the additions.
    w.put(1, 1).put(0, 1).put(0xc0000201, 32).put(4000 - 1, 16).put(11, 16);
    // A 0 bit and then the count minus 1 in six bits, so sizes must hold 1 to 64 entries. For {2,
    // 1} this gives 0 000001, the two presence bits 11, and then the octets 02 a5 a6 01 a7.
    w.put(0, 1).put(sizes.size() - 1, 6); // normally small length of the bitmap
    for (size_t i = 0; i < sizes.size(); i++)
        w.put(1, 1);
    uint8_t fill = 0xa5;
    for (size_t n : sizes) {
        // Each addition is an open type that starts with its length in octets. This is what lets a
        // decoder step over content it does not know; the one-octet form holds for lengths below
        // 128.
        w.put(n, 8);
        for (size_t i = 0; i < n; i++)
            w.put(fill++, 8);
    }
    // Port 2, plain.
    w.put(0, 1).put(1, 1).octets(std::vector<uint8_t>(16, 0x20)).put(65535 - 1, 16).put(22, 16);
    return w.data;
}

TEST(CovraModule, UnknownExtensionAdditionsAreSkipped)
{
    Endpoint e;
    const std::vector<std::vector<size_t>> cases = {{1}, {2}, {3}, {4}, {5}, {2, 1}, {1, 4, 5}};
    for (const auto &sizes : cases) {
        SCOPED_TRACE(testing::PrintToString(sizes));
        auto data = service_inform_with_additions(sizes);
        Covra_Message_t *m = covra_decode(e.ep.get(), data.data(), data.size());
        ASSERT_NE(m, nullptr);
        ASSERT_EQ(m->pdu.present, Covra_PDU_PR_serviceInform);
        const PortTable_t &ports = m->pdu.choice.serviceInform.portTable;
        // ASSERT, because the lines below index both elements.
        ASSERT_EQ(ports.list.count, 2);
        EXPECT_EQ(ports.list.array[0]->load, 11);
        EXPECT_EQ(ports.list.array[0]->address.port, 4000);
        EXPECT_EQ(ports.list.array[1]->address.inet.present, PortAddress__inet_PR_ipv6);
        EXPECT_EQ(ports.list.array[1]->address.port, 65535);
        EXPECT_EQ(ports.list.array[1]->load, 22);
    }
}

TEST(CovraModule, ChoiceAlternativeBeyondTheRootDoesNotDecode)
{
    Endpoint e;
    BitWriter w;
    w.put(0, 1).put(1, 8).put(0, 8).put(1, 1).put(0, 1).put(1, 32);
    // The set extension bit announces an alternative from outside the root, and its number follows
    // in the short form: a 0 bit and six bits of value.
    w.put(1, 1).put(0, 1).put(0, 6); // extension bit, normally small index 0
    w.put(1, 8).put(0, 8);           // an open type of one octet
    // The open type is well formed and could be stepped over, but the message would then have no
    // known content, so the whole decode must return null. Unknown additions inside a Port, in
    // contrast, are skipped.
    EXPECT_EQ(covra_decode(e.ep.get(), w.data.data(), w.data.size()), nullptr);
}

TEST(CovraModule, TypeNames)
{
    EXPECT_STREQ(covra_type_name(1), "Status");
    EXPECT_STREQ(covra_type_name(26), "FlowInformAccept");
    for (unsigned blank : {0u, 4u, 6u, 9u, 14u})
        EXPECT_STREQ(covra_type_name(blank), "");
    EXPECT_STREQ(covra_type_name(27), "??");
    EXPECT_STREQ(covra_type_name(0xffffffffu), "??");
    EXPECT_EQ(covra_expected_reply(COVRA_MSG_DEVICE_REGISTER), COVRA_MSG_DEVICE_ACCEPT);
    EXPECT_EQ(covra_expected_reply(COVRA_MSG_FLOW_SERVICE_INFORM), COVRA_MSG_FLOW_INFORM_ACCEPT);
    EXPECT_EQ(covra_expected_reply(COVRA_MSG_FLOW_INSTALL), COVRA_MSG_STATUS);
    // 0 stands for no expected reply. binding_install above builds this type as a response itself.
    EXPECT_EQ(covra_expected_reply(COVRA_MSG_BINDING_INSTALL), 0u);
}

} // namespace
