// The test controller as a process of its own: our DTLS engine in the server
// role on a real UDP socket with the real clock, the controller side of the
// controller protocol on top, answers scripted per message kind, and every
// event and PDU written to a record file that tests read.
//
//   covrad_testctl --listen 192.0.2.2:6727 --record FILE
//                  [--rsa FILE] [--psk IDENTITY:HEXKEY]
//                  [--answer KIND=accept|nak:CODE|silent]...
//
// FILE of --rsa holds the hex of a DER PKCS#1 private key.  KIND is a
// message name as the protocol library prints it (DeviceRegister, ...).
// Requests are answered "accept" by default: DeviceRegister with a
// DeviceAccept, every other kind with a success Status.
//
// Commands on standard input, one a line (each answered in the record with
// "ok ..." or "error ..."):
//   answer KIND=...            changes a scripted answer
// The record file gets one line per event (see covrad_testctl.h).  The
// program ends on SIGTERM, SIGINT or the end of standard input.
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
#include <sstream>
#include <string>

#include "dtls_testctl.h"
#include "libcommon/clock.h"
#include "libcommon/packet.h"
#include "libcovra/covra.h"
#include "libcrypto/rsa.h"
#include "libdtls/dtls.h"

namespace
{

volatile sig_atomic_t stopping = 0;

void on_signal(int)
{
    stopping = 1;
}

struct Answer {
    enum { ACCEPT, NAK, SILENT } how = ACCEPT;
    long code = 0;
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

unsigned kind_of(const std::string &name)
{
    for (unsigned t = 1; t <= COVRA_MSG_CANNED_RESPONSE; t++)
        if (name == covra_type_name(t))
            return t;
    return 0;
}

bool parse_answer(const std::string &spec, std::map<unsigned, Answer> &answers)
{
    size_t eq = spec.find('=');
    if (eq == std::string::npos)
        return false;
    unsigned kind = kind_of(spec.substr(0, eq));
    std::string how = spec.substr(eq + 1);
    Answer a;
    if (how == "accept")
        a.how = Answer::ACCEPT;
    else if (how == "silent")
        a.how = Answer::SILENT;
    else if (how.rfind("nak:", 0) == 0) {
        a.how = Answer::NAK;
        a.code = strtol(how.c_str() + 4, nullptr, 10);
    } else
        return false;
    if (!kind)
        return false;
    answers[kind] = a;
    return true;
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

void set_octets(OCTET_STRING_t *s, const void *data, size_t len)
{
    s->buf = static_cast<uint8_t *>(const_cast<void *>(data));
    s->size = len;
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
            if (!parse_answer(next(), answers)) {
                fprintf(stderr, "bad answer %s\n", argv[i]);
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
        note(words("pdu", kind, covra_type_name(kind), peer_text(current), pdu_text(pdu)));
        Answer a = answers.count(kind) ? answers[kind] : Answer{};
        Covra_PDU_t reply;
        memset(&reply, 0, sizeof(reply));
        if (a.how == Answer::SILENT)
            return;
        if (a.how == Answer::NAK) {
            reply.present = Covra_PDU_PR_status;
            reply.choice.status.statusCode = a.code;
        } else if (kind == COVRA_MSG_DEVICE_REGISTER) {
            reply.present = Covra_PDU_PR_deviceAccept;
            DeviceAccept_t *acc = &reply.choice.deviceAccept;
            const struct sockaddr *peer = current ? dtls_sock_peer(current) : nullptr;
            static uint8_t addr[16];
            if (peer && peer->sa_family == AF_INET6) {
                auto s6 = reinterpret_cast<const struct sockaddr_in6 *>(peer);
                memcpy(addr, &s6->sin6_addr, 16);
                acc->controlPort.inet.present = PortAddress__inet_PR_ipv6;
                set_octets(&acc->controlPort.inet.choice.ipv6, addr, 16);
                acc->controlPort.port = ntohs(s6->sin6_port);
            } else {
                auto s4 = reinterpret_cast<const struct sockaddr_in *>(peer);
                if (s4)
                    memcpy(addr, &s4->sin_addr, 4);
                acc->controlPort.inet.present = PortAddress__inet_PR_ip;
                set_octets(&acc->controlPort.inet.choice.ip, addr, 4);
                acc->controlPort.port = s4 ? ntohs(s4->sin_port) : 0;
            }
            acc->epochId = 1;
            acc->environment = pdu->choice.deviceRegister.environment;
        } else {
            reply.present = Covra_PDU_PR_status;
            reply.choice.status.statusCode = StatusCode_success;
        }
        int rc = covra_response(s, &reply, id);
        std::string line = words("answer", covra_type_name(kind),
                                 covra_type_name(unsigned(reply.present)));
        if (reply.present == Covra_PDU_PR_status)
            line = words(line, reply.choice.status.statusCode);
        if (rc != 0)
            line = words(line, "refused");
        note(line);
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
            std::string cmd, arg;
            fields >> cmd >> arg;
            if (cmd == "answer")
                note(words(parse_answer(arg, answers) ? "ok answer" : "error answer", arg));
            else if (!cmd.empty()) {
                note(words("error unknown command", cmd));
            }
        }
    };
    while (!stopping && !eof)
        host.run_until([&] { return stopping || eof; }, 200, read_commands);
    note("end");
    fclose(record);
    return 0;
}
