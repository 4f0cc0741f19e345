// The test controller as a process of its own: our DTLS engine in the server
// role on a real UDP socket with the real clock, the controller side of the
// controller protocol on top, answers scripted per message kind, requests of
// its own on command, and every event and PDU written to a record file that
// tests read.
//
//   covrad_testctl --listen 192.0.2.2:6727 --record FILE
//                  [--rsa FILE] [--psk IDENTITY:HEXKEY] [--answer SPEC]...
//
// FILE of --rsa holds the hex of a DER PKCS#1 private key.
//
// Answers.  SPEC is KIND=HOW, KIND a message name: the PDU's alternative
// with a capital (DeviceRegister, RadioRegister, ...), HOW one of
//   accept          DeviceRegister: a DeviceAccept; RadioRegister: a
//                   RadioAccept; ServiceRegister: a ServiceAccept;
//                   FlowRadioInform and FlowServiceInform: a
//                   FlowInformAccept; every other kind: a success Status
//                   (the default for all)
//   nak:CODE        a Status with that code (2 failure, 3 busy, 4 missing, 5
//                   expired)
//   silent          no answer
//   install FIELD=VALUE...   BindingRequest: a BindingInstall for the
//                   request's radio (binding fields below; the index
//                   defaults to the requesting client, mask all ones);
//                   FlowRequest: a FlowInstall with the request's radio,
//                   BSSID, client, service and session (flow fields below;
//                   the data port defaults to "self", the first address
//                   of the request's port table)
// Accept fields may follow "accept" too: keepalive=S and login=TEXT
// (DeviceAccept), control=ADDR:PORT (the public control port of the
// Accepts; default the address the datagrams came from), interval=S (the
// inform interval of RadioAccept, ServiceAccept and FlowInformAccept),
// flowlimit=N
// (RadioAccept; absent unless given).  An answer's fields are tried when it
// is given (install answers against the message's constraints too): a bad
// one is refused then.
//
// Requests.  "send KIND FIELD=VALUE..." on standard input sends a request
// of kind DeviceConfigure, BindingInstall, BindingRemove, FlowInstall or
// FlowRemove on the current connection.  Fields (VALUEs hold no blanks):
//   DeviceConfigure  device=MAC (default: of the last DeviceRegister)
//                    epoch=N (1) environment=auto|any|indoor|outdoor (auto)
//                    country=XX keepalive=S url=TEXT firmware=TEXT login=TEXT
//   BindingInstall   radio=MAC (default: of the last RadioRegister) and the
//                    binding fields; the index defaults to "service"
//   BindingRemove    radio=MAC, primary=SELECTOR (absent: every binding)
//   FlowInstall      radio=MAC bss=MAC (default: the radio) client=MAC
//                    service=UUID session=N (1) and the flow fields
//   FlowRemove       bss=MAC client=MAC session=N; each defaults to the
//                    last flow this controller installed
// Binding fields:
//   service=UUID|none   (default: of the last ServiceRegister); none: a
//                       binding without a service
//   ssid=TEXT           the ESS template is one SSID element (default "covra")
//   ess=HEX             the ESS template octets as given
//   visibility=hidden|unicast|broadcast (broadcast)   bss=I,I... (0)
//   timeout=S (60)      lifetime=S (300)
//   steering=none|priority|balance (none)   bands=B,B...   minsignal=DBM
//   index=SELECTOR      trigger=SELECTOR (none)
// SELECTOR: client (the requesting client), mac:MAC[/MASK], ssid:TEXT,
// service (the binding's service) or service:UUID.
// Flow fields: to=self|ADDR:PORT ("[2001:db8::2]:7000" for IPv6),
// key=HEX (32 octets; default 32 octets of 0x11), timeout=S (30),
// keepalive=S (10), band=N (2).
// MAC is aa:bb:cc:dd:ee:ff; UUID and HEX are hex digits, dashes allowed.
//
// Other commands: "answer SPEC" changes a scripted answer.
//
// The record file gets one line per event:
//   ready <address:port>                  listening
//   connect <peer> <suite>                a DTLS handshake completed
//   close <peer>                          the connection closed
//   pdu <type> <Name> <peer> <fields>     a request it received; <fields> is
//                                         the PDU as the ASN.1 printer writes
//                                         it, lines joined by " | ", then
//                                         " | id: <message id, 8 hex>" (a
//                                         retransmission repeats the id)
//   answer <Name> <ReplyName> [<code>]    what it answered ("refused" added
//                                         when the library refused it)
//   error answer <Name>: <why>            the answer could not be built
//   sent <n> <Kind>                       request n (counted from 1) left
//   response <n> <Kind> <ReplyName> [<code>]   its answer
//   failure <n> <Kind>                    no answer (timeout or close)
//   ok <command line> / error <command line>: <reason>
//   end                                   it stopped
// The program ends on SIGTERM, SIGINT or the end of standard input.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dtls_testctl.h"
#include "libcommon/clock.h"
#include "libcommon/packet.h"
#include "libcovra/covra.h"
#include "libcovra/covra_convert.h"
#include "libcrypto/rsa.h"
#include "libdtls/dtls.h"

namespace
{

volatile sig_atomic_t stopping = 0;

void on_signal(int)
{
    stopping = 1;
}

using Fields = std::map<std::string, std::string>;
using Bytes = std::vector<uint8_t>;

struct Answer {
    enum { ACCEPT, NAK, SILENT, INSTALL } how = ACCEPT;
    long code = 0;
    Fields fields;
};

FILE *record = nullptr;

void note(const std::string &line)
{
    fprintf(record, "%s\n", line.c_str());
    fflush(record);
}

// Words joined by blanks, built with a stream (GCC 12 at -O3 misjudges
// chains of string concatenations).
template <typename... T> std::string words(const T &...parts)
{
    std::ostringstream out;
    const char *sep = "";
    ((out << sep << parts, sep = " "), ...);
    return out.str();
}

// The name of message type `type`: its alternative's name with a capital
// (the library's log names leave some types unnamed).
std::string kind_name(unsigned type)
{
    if (type < 1 || type > unsigned(asn_DEF_Covra_PDU.elements_count))
        return "??";
    std::string name = asn_DEF_Covra_PDU.elements[type - 1].name;
    name[0] = char(toupper(name[0]));
    return name;
}

unsigned kind_of(const std::string &name)
{
    for (unsigned t = 1; t <= COVRA_MSG_CANNED_RESPONSE; t++)
        if (name == kind_name(t))
            return t;
    return 0;
}

// A bad field value: the message goes to the record as the command's error.
struct Bad {
    std::string why;
};

Bytes hex_bytes(const std::string &text, size_t want = 0)
{
    std::string digits;
    for (char c : text)
        if (c != '-' && c != ':')
            digits += c;
    if (digits.size() % 2 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        throw Bad{"not hex: " + text};
    Bytes out = dtlstest::unhex(digits);
    if (want && out.size() != want)
        throw Bad{"wrong length: " + text};
    return out;
}

unsigned long number(const std::string &text)
{
    char *end = nullptr;
    errno = 0;
    unsigned long v = strtoul(text.c_str(), &end, 0);
    if (text.empty() || *end || errno)
        throw Bad{"not a number: " + text};
    return v;
}

long enum_value(const std::string &text, const std::vector<std::pair<const char *, long>> &names)
{
    for (const auto &[name, value] : names)
        if (text == name)
            return value;
    throw Bad{"unknown value " + text};
}

std::vector<unsigned long> number_list(const std::string &text)
{
    std::vector<unsigned long> out;
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ','))
        out.push_back(number(item));
    return out;
}

// "KEY=VALUE" words; the first word without "=" is returned in `head`.
Fields parse_fields(std::istringstream &in)
{
    Fields f;
    std::string word;
    while (in >> word) {
        size_t eq = word.find('=');
        if (eq == std::string::npos || eq == 0)
            throw Bad{"not FIELD=VALUE: " + word};
        f[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return f;
}

// The PDU as one line: the library's printer with its lines joined by " | ".
std::string pdu_text(const Covra_PDU_t *pdu)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    asn_fprint(f, &asn_DEF_Covra_PDU, pdu);
    fclose(f);
    std::string text(buf, len);
    free(buf);
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += " | ";
        else if (c != '\r')
            out += c;
    }
    while (!out.empty() && (out.back() == ' ' || out.back() == '|'))
        out.pop_back();
    return out;
}

std::string peer_text(dtls_sock *sock)
{
    return sock ? dtlstest::addr_text(dtls_sock_peer(sock)) : "-";
}

Bytes octets_of(const OCTET_STRING_t &s)
{
    return s.buf ? Bytes(s.buf, s.buf + s.size) : Bytes();
}

// Storage of one PDU under construction: the generated types point at
// their octets and members, which must outlive the encoding.
class Arena
{
  public:
    template <typename T> T *make()
    {
        blocks_.emplace_back(new uint8_t[sizeof(T)]());
        return reinterpret_cast<T *>(blocks_.back().get());
    }
    void set(OCTET_STRING_t *s, const Bytes &b)
    {
        blocks_.emplace_back(new uint8_t[b.size() + 1]());
        if (!b.empty())
            memcpy(blocks_.back().get(), b.data(), b.size());
        s->buf = blocks_.back().get();
        s->size = int(b.size());
    }
    void set(OCTET_STRING_t *s, const std::string &t) { set(s, Bytes(t.begin(), t.end())); }
    OCTET_STRING_t *text(const std::string &t)
    {
        auto *s = make<OCTET_STRING_t>();
        set(s, t);
        return s;
    }
    // An optional member set to `v`.
    template <typename T> void opt(T **slot, long long v)
    {
        *slot = make<T>();
        **slot = T(v);
    }
    // A SEQUENCE OF with the given members.
    template <typename L, typename T> void list(L *l, const std::vector<T *> &members)
    {
        blocks_.emplace_back(new uint8_t[sizeof(T *) * (members.size() + 1)]());
        T **array = reinterpret_cast<T **>(blocks_.back().get());
        for (size_t i = 0; i < members.size(); i++)
            array[i] = members[i];
        l->list.array = array;
        l->list.count = int(members.size());
        l->list.size = int(members.size());
    }
    void port(PortAddress_t *out, const sockaddr_storage &ss)
    {
        auto *copy = make<sockaddr_storage>();
        *copy = ss;
        covra_port_address_from_sockaddr(out, reinterpret_cast<const sockaddr *>(copy));
    }

  private:
    std::vector<std::unique_ptr<uint8_t[]>> blocks_;
};

Bytes mac(const std::string &text)
{
    return hex_bytes(text, 6);
}

sockaddr_storage address(const std::string &text)
{
    bool v6 = !text.empty() && text[0] == '[';
    if ((v6 && text.find("]:") == std::string::npos) ||
        (!v6 && text.find(':') == std::string::npos))
        throw Bad{"not ADDR:PORT: " + text};
    sockaddr_storage ss = dtlstest::make_addr(text);
    return ss;
}

// What the controller has seen, for defaults.
struct Seen {
    Bytes device, radio, service;
    Bytes client;            // of the request being answered
    Bytes flow_bss, flow_client;
    unsigned long flow_session = 0;
};

// Takes the fields it knows from `f`; what is left over is an error.
struct Taker {
    Fields &f;
    bool has(const char *k) const { return f.count(k) > 0; }
    std::string take(const char *k, const std::string &dflt = "")
    {
        auto it = f.find(k);
        if (it == f.end())
            return dflt;
        std::string v = it->second;
        f.erase(it);
        return v;
    }
    void done() const
    {
        if (!f.empty())
            throw Bad{"unknown field " + f.begin()->first};
    }
};

void selector(Arena &a, Selector_t *out, const std::string &text, const Seen &seen,
              const Bytes &service)
{
    if (text == "client") {
        if (seen.client.size() != 6)
            throw Bad{"no client to select"};
        out->present = Selector_PR_clientGroup;
        a.set(&out->choice.clientGroup.base, seen.client);
        a.set(&out->choice.clientGroup.mask, Bytes(6, 0xff));
    } else if (text.rfind("mac:", 0) == 0) {
        std::string rest = text.substr(4);
        size_t slash = rest.find('/');
        out->present = Selector_PR_clientGroup;
        a.set(&out->choice.clientGroup.base, mac(rest.substr(0, slash)));
        a.set(&out->choice.clientGroup.mask,
              slash == std::string::npos ? Bytes(6, 0xff) : mac(rest.substr(slash + 1)));
    } else if (text.rfind("ssid:", 0) == 0) {
        out->present = Selector_PR_serviceName;
        a.set(&out->choice.serviceName, text.substr(5));
    } else if (text == "service") {
        out->present = Selector_PR_serviceId;
        a.set(&out->choice.serviceId, service.empty() ? Bytes(16, 0) : service);
    } else if (text.rfind("service:", 0) == 0) {
        out->present = Selector_PR_serviceId;
        a.set(&out->choice.serviceId, hex_bytes(text.substr(8), 16));
    } else
        throw Bad{"unknown selector " + text};
}

// One binding table of one binding from the binding fields.
void binding_table(Arena &a, BindingTable_t *table, Taker &t, const Seen &seen,
                   const std::string &default_index)
{
    auto *binding = a.make<Binding_t>();
    Bytes service_id;
    std::string sid = t.take("service");
    bool with_service = sid != "none";
    if (with_service)
        service_id = sid.empty() ? (seen.service.empty() ? Bytes(16, 0) : seen.service)
                                 : hex_bytes(sid, 16);
    auto *index = a.make<Index_t>();
    selector(a, &index->primary, t.take("index", default_index), seen, service_id);
    index->lifetime = number(t.take("lifetime", "300"));
    std::string trigger = t.take("trigger");
    if (!trigger.empty()) {
        index->trigger = a.make<Selector_t>();
        selector(a, index->trigger, trigger, seen, service_id);
    }
    a.list(&binding->indexTable, std::vector<Index_t *>{index});
    std::string ssid = t.take("ssid", "covra"), ess = t.take("ess");
    std::string visibility = t.take("visibility", "broadcast"), bss = t.take("bss", "0");
    std::string timeout = t.take("timeout", "60"), steering = t.take("steering", "none");
    std::string bands = t.take("bands"), minsignal = t.take("minsignal");
    if (with_service) {
        Service_t *s = binding->service = a.make<Service_t>();
        a.set(&s->serviceId, service_id);
        s->visibility = enum_value(visibility, {{"hidden", Visibility_hidden},
                                                {"unicast", Visibility_unicast},
                                                {"broadcast", Visibility_broadcast}});
        s->timeout = number(timeout);
        Bytes tmpl;
        if (!ess.empty())
            tmpl = hex_bytes(ess);
        else {
            if (ssid.size() > 32)
                throw Bad{"SSID longer than 32 octets"};
            tmpl = {0, uint8_t(ssid.size())};
            tmpl.insert(tmpl.end(), ssid.begin(), ssid.end());
        }
        a.set(&s->essTemplate, tmpl);
        uint64_t mask = 0;
        for (unsigned long i : number_list(bss)) {
            if (i > 63)
                throw Bad{"BSS index above 63"};
            mask |= 1ull << i;
        }
        covra_phy_modes_to_bits(&s->bssIndices, a.make<uint8_t[8]>()[0], mask);
        s->clientPolicy.bandSteering =
            enum_value(steering, {{"none", BandSteering_none},
                                  {"priority", BandSteering_priority_based},
                                  {"balance", BandSteering_load_balance}});
        if (!bands.empty()) {
            auto *preferred = s->clientPolicy.preferredBands = a.make<FrequencyBandTable_t>();
            std::vector<long *> members;
            for (unsigned long b : number_list(bands)) {
                long *v = nullptr;
                a.opt(&v, (long long)b);
                members.push_back(v);
            }
            a.list(preferred, members);
        }
        if (!minsignal.empty())
            a.opt(&s->clientPolicy.minSignalLevel, strtol(minsignal.c_str(), nullptr, 10));
    }
    a.list(table, std::vector<Binding_t *>{binding});
}

// The flow fields into a FlowInstall whose identity is already set.
void flow_fields(Arena &a, FlowInstall_t *fi, Taker &t, const sockaddr_storage *self)
{
    std::string to = t.take("to", "self");
    if (to == "self") {
        if (!self)
            throw Bad{"no address of the access point known; give to=ADDR:PORT"};
        a.port(&fi->dataPort, *self);
    } else
        a.port(&fi->dataPort, address(to));
    std::string key = t.take("key");
    a.set(&fi->sessionKey, key.empty() ? Bytes(32, 0x11) : hex_bytes(key, 32));
    fi->timeout = number(t.take("timeout", "30"));
    fi->keepalive = number(t.take("keepalive", "10"));
    fi->frequencyBand = long(number(t.take("band", "2")));
}

// A request of the controller's own from "send" fields.
void build_request(Arena &a, Covra_PDU_t *pdu, unsigned kind, Fields f, Seen &seen)
{
    Taker t{f};
    switch (kind) {
    case COVRA_MSG_DEVICE_CONFIGURE: {
        pdu->present = Covra_PDU_PR_deviceConfigure;
        DeviceConfigure_t *c = &pdu->choice.deviceConfigure;
        std::string device = t.take("device");
        a.set(&c->deviceId, device.empty() ? seen.device : mac(device));
        if (c->deviceId.size != 6)
            throw Bad{"no device known; give device=MAC"};
        c->epochId = number(t.take("epoch", "1"));
        c->environment = enum_value(t.take("environment", "auto"),
                                    {{"auto", Environment_auto},
                                     {"any", Environment_any},
                                     {"indoor", Environment_indoor},
                                     {"outdoor", Environment_outdoor}});
        if (t.has("country"))
            c->countryId = a.text(t.take("country"));
        if (t.has("keepalive"))
            a.opt(&c->keepalive, (long long)number(t.take("keepalive")));
        if (t.has("url"))
            c->firmwareUrl = a.text(t.take("url"));
        if (t.has("firmware"))
            c->firmwareId = a.text(t.take("firmware"));
        if (t.has("login"))
            c->loginKey = a.text(t.take("login"));
        break;
    }
    case COVRA_MSG_BINDING_INSTALL: {
        pdu->present = Covra_PDU_PR_bindingInstall;
        BindingInstall_t *b = &pdu->choice.bindingInstall;
        std::string radio = t.take("radio");
        a.set(&b->radioId, radio.empty() ? seen.radio : mac(radio));
        if (b->radioId.size != 6)
            throw Bad{"no radio known; give radio=MAC"};
        binding_table(a, &b->bindingTable, t, seen, "service");
        break;
    }
    case COVRA_MSG_BINDING_REMOVE: {
        pdu->present = Covra_PDU_PR_bindingRemove;
        BindingRemove_t *b = &pdu->choice.bindingRemove;
        std::string radio = t.take("radio");
        a.set(&b->radioId, radio.empty() ? seen.radio : mac(radio));
        if (b->radioId.size != 6)
            throw Bad{"no radio known; give radio=MAC"};
        if (t.has("primary")) {
            b->primary = a.make<Selector_t>();
            selector(a, b->primary, t.take("primary"), seen, seen.service);
        }
        break;
    }
    case COVRA_MSG_FLOW_INSTALL: {
        pdu->present = Covra_PDU_PR_flowInstall;
        FlowInstall_t *fi = &pdu->choice.flowInstall;
        std::string radio = t.take("radio");
        Bytes radio_id = radio.empty() ? seen.radio : mac(radio);
        if (radio_id.size() != 6)
            throw Bad{"no radio known; give radio=MAC"};
        std::string bss = t.take("bss"), client = t.take("client"), sid = t.take("service");
        if (client.empty())
            throw Bad{"client=MAC is needed"};
        a.set(&fi->radioId, radio_id);
        a.set(&fi->bssId, bss.empty() ? radio_id : mac(bss));
        a.set(&fi->clientId, mac(client));
        a.set(&fi->serviceId, sid.empty() ? (seen.service.empty() ? Bytes(16, 0) : seen.service)
                                          : hex_bytes(sid, 16));
        fi->sessionId = number(t.take("session", "1"));
        flow_fields(a, fi, t, nullptr);
        seen.flow_bss = octets_of(fi->bssId);
        seen.flow_client = octets_of(fi->clientId);
        seen.flow_session = fi->sessionId;
        break;
    }
    case COVRA_MSG_FLOW_REMOVE: {
        pdu->present = Covra_PDU_PR_flowRemove;
        FlowRemove_t *r = &pdu->choice.flowRemove;
        std::string bss = t.take("bss"), client = t.take("client"), session = t.take("session");
        a.set(&r->bssId, bss.empty() ? seen.flow_bss : mac(bss));
        a.set(&r->clientId, client.empty() ? seen.flow_client : mac(client));
        if (r->bssId.size != 6 || r->clientId.size != 6)
            throw Bad{"no flow known; give bss=MAC client=MAC"};
        r->sessionId = session.empty() ? seen.flow_session : number(session);
        break;
    }
    default:
        throw Bad{"cannot send this kind"};
    }
    t.done();
}

// What a request received tells the defaults.
void learn(const Covra_PDU_t *pdu, Seen &seen)
{
    switch (pdu->present) {
    case Covra_PDU_PR_deviceRegister:
        seen.device = octets_of(pdu->choice.deviceRegister.deviceId);
        break;
    case Covra_PDU_PR_radioRegister:
        seen.radio = octets_of(pdu->choice.radioRegister.radioId);
        break;
    case Covra_PDU_PR_serviceRegister:
        seen.service = octets_of(pdu->choice.serviceRegister.serviceId);
        break;
    default:
        break;
    }
}

void control_port(Arena &a, PortAddress_t *out, dtls_sock *current, Taker &t)
{
    std::string control = t.take("control");
    if (!control.empty())
        a.port(out, address(control));
    else if (current) {
        sockaddr_storage ss{};
        const sockaddr *peer = dtls_sock_peer(current);
        memcpy(&ss, peer, peer->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
        a.port(out, ss);
    }
}

// The scripted answer to a request; false when there is none to send.
bool build_answer(Arena &a, Covra_PDU_t *reply, const Covra_PDU_t *pdu, const Answer &ans,
                  dtls_sock *current, Seen &seen)
{
    unsigned kind = unsigned(pdu->present);
    Fields f = ans.fields;
    Taker t{f};
    if (ans.how == Answer::SILENT)
        return false;
    if (ans.how == Answer::NAK) {
        reply->present = Covra_PDU_PR_status;
        reply->choice.status.statusCode = ans.code;
    } else if (ans.how == Answer::INSTALL && kind == COVRA_MSG_BINDING_REQUEST) {
        const BindingRequest_t *req = &pdu->choice.bindingRequest;
        reply->present = Covra_PDU_PR_bindingInstall;
        BindingInstall_t *b = &reply->choice.bindingInstall;
        a.set(&b->radioId, octets_of(req->radioId));
        seen.client = octets_of(req->clientId);
        binding_table(a, &b->bindingTable, t, seen, "client");
    } else if (ans.how == Answer::INSTALL && kind == COVRA_MSG_FLOW_REQUEST) {
        const FlowRequest_t *req = &pdu->choice.flowRequest;
        reply->present = Covra_PDU_PR_flowInstall;
        FlowInstall_t *fi = &reply->choice.flowInstall;
        a.set(&fi->radioId, octets_of(req->radioId));
        a.set(&fi->bssId, octets_of(req->bssId));
        a.set(&fi->clientId, octets_of(req->clientId));
        a.set(&fi->serviceId, octets_of(req->serviceId));
        fi->sessionId = req->sessionId;
        sockaddr_storage self{};
        bool have_self = req->portTable.list.count > 0;
        if (have_self) {
            sockaddr_in6 sa;
            covra_port_address_to_sockaddr(&sa, req->portTable.list.array[0]);
            memcpy(&self, &sa, sizeof(sa));
        }
        flow_fields(a, fi, t, have_self ? &self : nullptr);
        seen.flow_bss = octets_of(fi->bssId);
        seen.flow_client = octets_of(fi->clientId);
        seen.flow_session = fi->sessionId;
    } else if (kind == COVRA_MSG_DEVICE_REGISTER) {
        reply->present = Covra_PDU_PR_deviceAccept;
        DeviceAccept_t *acc = &reply->choice.deviceAccept;
        control_port(a, &acc->controlPort, current, t);
        acc->epochId = 1;
        acc->environment = pdu->choice.deviceRegister.environment;
        if (t.has("keepalive"))
            a.opt(&acc->keepalive, (long long)number(t.take("keepalive")));
        if (t.has("login"))
            acc->loginKey = a.text(t.take("login"));
    } else if (kind == COVRA_MSG_RADIO_REGISTER) {
        reply->present = Covra_PDU_PR_radioAccept;
        RadioAccept_t *acc = &reply->choice.radioAccept;
        control_port(a, &acc->controlPort, current, t);
        acc->epochId = 1;
        if (t.has("interval"))
            a.opt(&acc->informInterval, (long long)number(t.take("interval")));
        if (t.has("flowlimit"))
            a.opt(&acc->flowLimit, (long long)number(t.take("flowlimit")));
        acc->channelPolicy.channelTuning = ChannelTuning_auto;
        acc->channelPolicy.channelWidth = ChannelWidth_auto;
        acc->powerPolicy.powerControl = PowerControl_auto;
        // Every mode the radio supports, none required.
        uint8_t *modes = a.make<uint8_t[8]>()[0];
        covra_phy_modes_to_bits(&acc->enabledModes, modes,
                                covra_phy_modes_from_bits(&pdu->choice.radioRegister.supportedModes));
        uint8_t *basic = a.make<uint8_t[8]>()[0];
        covra_phy_modes_to_bits(&acc->requiredModes, basic, 0);
    } else if (kind == COVRA_MSG_SERVICE_REGISTER) {
        reply->present = Covra_PDU_PR_serviceAccept;
        ServiceAccept_t *acc = &reply->choice.serviceAccept;
        control_port(a, &acc->controlPort, current, t);
        acc->epochId = 1;
        if (t.has("interval"))
            a.opt(&acc->informInterval, (long long)number(t.take("interval")));
    } else if (kind == COVRA_MSG_FLOW_RADIO_INFORM || kind == COVRA_MSG_FLOW_SERVICE_INFORM) {
        // An inform is answered by a FlowInformAccept, not a Status: the
        // access point would ignore a Status and send the inform again.
        reply->present = Covra_PDU_PR_flowInformAccept;
        if (t.has("interval"))
            a.opt(&reply->choice.flowInformAccept.informInterval,
                  (long long)number(t.take("interval")));
    } else {
        reply->present = Covra_PDU_PR_status;
        reply->choice.status.statusCode = StatusCode_success;
    }
    t.done();
    return true;
}

// An answer tried on a made-up request, so that a bad field shows when the
// answer is given rather than when a request comes.
void trial(unsigned kind, const Answer &ans)
{
    Arena a;
    Covra_PDU_t req, reply;
    memset(&req, 0, sizeof(req));
    memset(&reply, 0, sizeof(reply));
    req.present = Covra_PDU_PR(kind);
    const Bytes id(6, 2), uuid(16, 0);
    if (kind == COVRA_MSG_BINDING_REQUEST) {
        a.set(&req.choice.bindingRequest.radioId, id);
        a.set(&req.choice.bindingRequest.clientId, id);
    } else if (kind == COVRA_MSG_FLOW_REQUEST) {
        FlowRequest_t *f = &req.choice.flowRequest;
        a.set(&f->radioId, id);
        a.set(&f->bssId, id);
        a.set(&f->clientId, id);
        a.set(&f->serviceId, uuid);
        auto *port = a.make<PortAddress_t>();
        a.port(port, address("192.0.2.1:1"));
        a.list(&f->portTable, std::vector<PortAddress_t *>{port});
    }
    Seen seen;
    build_answer(a, &reply, &req, ans, nullptr, seen);
    if (ans.how != Answer::INSTALL && reply.present != Covra_PDU_PR_flowInformAccept)
        return;
    // The values the fields give must pass the message's constraints.
    Covra_Message_t m;
    memset(&m, 0, sizeof(m));
    m.response = 1;
    m.pdu = reply;
    char why[256] = "";
    if (covra_check_constraints(&m, why, sizeof(why)) < 0)
        throw Bad{why};
}

bool parse_answer(const std::string &spec, std::map<unsigned, Answer> &answers, std::string *why)
{
    size_t eq = spec.find('=');
    if (eq == std::string::npos) {
        *why = "not KIND=HOW";
        return false;
    }
    unsigned kind = kind_of(spec.substr(0, eq));
    if (!kind) {
        *why = "unknown kind";
        return false;
    }
    std::istringstream in(spec.substr(eq + 1));
    std::string how;
    in >> how;
    Answer a;
    try {
        a.fields = parse_fields(in);
        if (how == "accept")
            a.how = Answer::ACCEPT;
        else if (how == "silent")
            a.how = Answer::SILENT;
        else if (how.rfind("nak:", 0) == 0) {
            a.how = Answer::NAK;
            a.code = long(number(how.substr(4)));
        } else if (how == "install" &&
                   (kind == COVRA_MSG_BINDING_REQUEST || kind == COVRA_MSG_FLOW_REQUEST))
            a.how = Answer::INSTALL;
        else
            throw Bad{"unknown answer " + how};
        trial(kind, a);
    } catch (const Bad &b) {
        *why = b.why;
        return false;
    }
    answers[kind] = a;
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    std::string listen, record_path, rsa_path, psk;
    std::map<unsigned, Answer> answers;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                fprintf(stderr, "%s needs a value\n", a.c_str());
                exit(2);
            }
            return argv[++i];
        };
        if (a == "--listen")
            listen = next();
        else if (a == "--record")
            record_path = next();
        else if (a == "--rsa")
            rsa_path = next();
        else if (a == "--psk")
            psk = next();
        else if (a == "--answer") {
            std::string why;
            if (!parse_answer(next(), answers, &why)) {
                fprintf(stderr, "bad answer %s: %s\n", argv[i], why.c_str());
                return 2;
            }
        } else {
            fprintf(stderr, "unknown option %s\n", a.c_str());
            return 2;
        }
    }
    if (listen.empty() || record_path.empty() || (rsa_path.empty() && psk.empty())) {
        fprintf(stderr, "usage: covrad_testctl --listen ADDR:PORT --record FILE "
                        "[--rsa FILE] [--psk ID:HEXKEY] [--answer KIND=HOW]...\n");
        return 2;
    }
    record = fopen(record_path.c_str(), "a");
    if (!record) {
        perror(record_path.c_str());
        return 1;
    }
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    dtls_init();
    time_update();
    dtlstest::UdpHost host(listen);
    if (!rsa_path.empty()) {
        std::ifstream in(rsa_path);
        std::string hex;
        in >> hex;
        dtlstest::bytes der = dtlstest::unhex(hex);
        struct rsa_key *key = rsa_parse_private(der.data(), der.size());
        if (!key || host.serve_rsa(key) < 0) {
            fprintf(stderr, "cannot use the RSA key of %s\n", rsa_path.c_str());
            return 1;
        }
        rsa_release(key);
    }
    if (!psk.empty()) {
        size_t colon = psk.find(':');
        if (colon == std::string::npos) {
            fprintf(stderr, "bad --psk\n");
            return 2;
        }
        host.serve_psk(psk.substr(0, colon), dtlstest::unhex(psk.substr(colon + 1)));
    }
    dtlstest::CovraLink link(host);
    dtls_sock *current = nullptr;
    Seen seen;

    // Wrap the link's hooks: the record sees every connection first.
    auto up = host.on_up_hook;
    host.on_up_hook = [&](dtls_sock *sock) {
        current = sock;
        up(sock);
        note(words("connect", peer_text(sock), dtls_sock_suite(sock)));
    };
    auto down = host.on_down_hook;
    host.on_down_hook = [&](dtls_sock *sock) {
        note(words("close", peer_text(sock)));
        if (sock == current)
            current = nullptr;
        down(sock);
    };
    link.answer = [&](struct covra_session *s, const Covra_PDU_t *pdu, uint32_t id) {
        unsigned kind = unsigned(pdu->present);
        char id_text[16];
        snprintf(id_text, sizeof id_text, "%08x", id);
        note(words("pdu", kind, kind_name(kind), peer_text(current), pdu_text(pdu), "| id:",
                   id_text));
        learn(pdu, seen);
        Answer ans = answers.count(kind) ? answers[kind] : Answer{};
        Arena arena;
        Covra_PDU_t reply;
        memset(&reply, 0, sizeof(reply));
        try {
            if (!build_answer(arena, &reply, pdu, ans, current, seen))
                return;
        } catch (const Bad &b) {
            note(words("error answer", kind_name(kind) + std::string(":"), b.why));
            return;
        }
        int rc = covra_response(s, &reply, id);
        std::string line = words("answer", kind_name(kind),
                                 kind_name(unsigned(reply.present)));
        if (reply.present == Covra_PDU_PR_status)
            line = words(line, reply.choice.status.statusCode);
        if (rc != 0)
            line = words(line, "refused");
        note(line);
    };

    // Requests of our own: the cookie is the send's number.
    unsigned sends = 0;
    std::map<uintptr_t, unsigned> sent_kind;
    link.on_response_hook = [&](const Covra_PDU_t *pdu, unsigned, void *cookie) {
        uintptr_t n = reinterpret_cast<uintptr_t>(cookie);
        if (!n)
            return;
        std::string line = words("response", n, kind_name(sent_kind[n]),
                                 kind_name(unsigned(pdu->present)));
        if (pdu->present == Covra_PDU_PR_status)
            line = words(line, pdu->choice.status.statusCode);
        note(line);
    };
    link.on_failure_hook = [&](unsigned type, void *cookie) {
        uintptr_t n = reinterpret_cast<uintptr_t>(cookie);
        if (n)
            note(words("failure", n, kind_name(type)));
    };
    auto send = [&](std::istringstream &in, const std::string &line) {
        std::string name;
        in >> name;
        unsigned kind = kind_of(name);
        Arena arena;
        Covra_PDU_t pdu;
        memset(&pdu, 0, sizeof(pdu));
        unsigned n = ++sends;
        try {
            build_request(arena, &pdu, kind, parse_fields(in), seen);
        } catch (const Bad &b) {
            note(words("error", line + ":", b.why));
            return;
        }
        if (!current) {
            note(words("error", line + ":", "no connection"));
            return;
        }
        sent_kind[n] = kind;
        if (link.request(current, &pdu, reinterpret_cast<void *>(uintptr_t(n))) != 0) {
            note(words("error", line + ":", "refused by the protocol library"));
            return;
        }
        note(words("sent", n, name));
    };

    char where[64];
    snprintf(where, sizeof(where), "ready %s", dtlstest::addr_text(
                                                   reinterpret_cast<sockaddr *>(&host.addr))
                                                   .c_str());
    note(where);

    int flags = fcntl(0, F_GETFL);
    fcntl(0, F_SETFL, flags | O_NONBLOCK);
    std::string input;
    bool eof = false;
    auto read_commands = [&]() {
        char buf[512];
        for (;;) {
            ssize_t n = read(0, buf, sizeof(buf));
            if (n == 0) {
                eof = true;
                break;
            }
            if (n < 0)
                break;
            input.append(buf, size_t(n));
        }
        size_t nl;
        while ((nl = input.find('\n')) != std::string::npos) {
            std::string line = input.substr(0, nl);
            input.erase(0, nl + 1);
            std::istringstream fields(line);
            std::string cmd;
            fields >> cmd;
            if (cmd == "answer") {
                std::string spec, why;
                std::getline(fields >> std::ws, spec);
                if (parse_answer(spec, answers, &why))
                    note(words("ok", line));
                else
                    note(words("error", line + ":", why));
            } else if (cmd == "send")
                send(fields, line);
            else if (!cmd.empty())
                note(words("error", line + ":", "unknown command"));
        }
    };
    while (!stopping && !eof)
        host.run_until([&] { return stopping || eof; }, 200, read_commands);
    note("end");
    fclose(record);
    return 0;
}
