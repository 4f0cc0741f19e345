// The handshake state machine: flights, retransmission and immediate
// resends, linger, the stateless cookie exchange, alerts and the handshake
// object's reference counts.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "libcommon/aes.h"
#include "libcommon/clock.h"
#include "libcommon/hmac.h"
#include "libcrypto/rsa.h"
#include "libdtls/dtls_int.h"

namespace
{

// Runs a DTLS handshake for either role as a table of states. Records, alerts, the timer and
// renegotiation calls set event bits on the handshake object, and dtls_hsm_step then repeats
// transition, enter and maybe_send until no state follows. The state handlers take the peer's
// messages from recv_flight and queue their own unencrypted in send_queue, from which send_flight
// protects a fresh copy for each sending. Code that may run a step holds a reference meanwhile,
// because the last dtls_hsm_put frees the object and either moves the pending keys to the socket
// or discards them. A ClientHello from an unknown peer goes through dtls_recv_anon, which creates
// a socket only once a valid cookie has come back.
const char *const state_names[DTLS_STATE_COUNT] = {
    "",
    "MAKE_HELLO_REQUEST",
    "MAKE_CLIENT_HELLO",
    "WAIT_CLIENT_HELLO",
    "MAKE_SERVER_HELLO",
    "WAIT_SERVER_HELLO",
    "WAIT_CLIENT_KEY_EXCHANGE",
    "CLIENT_KEY_EXCHANGE",
    "WAIT_CHANGE_CIPHER_SPEC",
    "CHANGE_CIPHER_SPEC",
    "MAKE_CLIENT_FINISHED",
    "WAIT_CLIENT_FINISHED",
    "MAKE_SERVER_FINISHED",
    "WAIT_SERVER_FINISHED",
    "CONNECTED",
    "DONE",
    "TIMEOUT",
    "DISCONNECT",
};


const char *level_name(unsigned level)
{
    return level == DTLS_ALERT_WARNING ? "warning" : "fatal";
}

struct dtls *engine(const struct dtls_hsm *hsm)
{
    return hsm->sock->dtls;
}

bool is_client(const struct dtls_hsm *hsm)
{
    return hsm->sock->context.entity == DTLS_CLIENT;
}

// A new handshake may start from DONE: renegotiation is allowed and this
// object has not switched an epoch (that of the handshake just completed
// is still to be applied).
bool may_start(const struct dtls_hsm *hsm)
{
    return dtls_may_renegotiate(hsm->sock) &&
           !(hsm->sock->flags & (DTLS_SOCK_RECV_SPEC | DTLS_SOCK_SEND_SPEC));
}

void flight_reset(struct dtls_hsm *hsm)
{
    // With the count at 0, maybe_send sends whatever is queued next at once, without waiting for
    // the timer. Handlers therefore call this before they queue a new flight, not after.
    packet_queue_purge(&hsm->send_queue);
    hsm->transmissions = 0;
}

// The head of the received flight when it is of `type` (taken off the queue).
struct packet *take(struct dtls_hsm *hsm, uint8_t type)
{
    struct packet *head = packet_queue_head(&hsm->recv_flight);
    // A head of another type stays queued and the caller gets null, so messages can only be taken
    // in the order in which they were received. The caller must release the packet it gets.
    if (!head || dtls_tag(head)->hs_type != type)
        return nullptr;
    return packet_queue_pop(&hsm->recv_flight);
}

int fail(struct dtls_hsm *hsm, uint8_t alert)
{
    // The alert goes out directly and is not part of the flight, so it is not retransmitted. The
    // -1 travels back through the handler to enter, which turns it into DTLS_EV_FAILED.
    dtls_alert_send(hsm->sock, alert, DTLS_ALERT_FATAL);
    return -1;
}

// Builds a message of `len` body bytes from `body` and adds it to the flight.
int send_message(struct dtls_hsm *hsm, uint8_t type, const uint8_t *body, size_t len,
                 bool pending)
{
    struct packet *m = dtls_make_hs_message(hsm->sock, engine(hsm)->pool, len);
    if (!m)
        return -1;
    // Messages without a body pass a null pointer here, which memcpy must not be given even for a
    // length of 0.
    if (len)
        memcpy(m->data, body, len);
    int rc = dtls_hs_send(hsm, m, type, pending);
    // dtls_hs_send leaves the caller's reference alone, so it is dropped here on success and on
    // failure alike.
    packet_release(m);
    return rc;
}

int send_change_cipher_spec(struct dtls_hsm *hsm)
{
    // ChangeCipherSpec is a record type of its own and not a handshake message, so it bypasses
    // dtls_hs_send and is put on the queue directly.
    struct packet *ccs = packet_alloc(engine(hsm)->pool, 1);
    if (!ccs)
        return -1;
    ccs->data[0] = 1;
    dtls_tag(ccs)->type = DTLS_CT_CHANGE_CIPHER_SPEC;
    dtls_tag(ccs)->pending = 0;
    // The queue takes over the reference, hence no release here, unlike in send_message.
    packet_queue_append(&hsm->send_queue, ccs);
    return 0;
}

// ChangeCipherSpec in the current epoch, then Finished in the new one.
int send_finished(struct dtls_hsm *hsm)
{
    if (send_change_cipher_spec(hsm) < 0)
        return -1;
    dtls_change_cipher(hsm->sock, DTLS_WRITE);
    // The verify data covers the messages before this Finished, so it has to be computed before
    // Finished itself is built and queued. The last argument of send_message marks it for the
    // pending context, while the ChangeCipherSpec ahead of it still goes out under the old one.
    dtls_verify_data(hsm, false, hsm->own_verify);
    return send_message(hsm, DTLS_HT_FINISHED, hsm->own_verify, sizeof(hsm->own_verify), true);
}

// The peer's Finished against the expected verify data, in constant time.
int check_finished(struct dtls_hsm *hsm)
{
    struct dtls_sock *sock = hsm->sock;
    // The value to compare with was stored by change_cipher_spec, so that state must have run
    // first. The client gets here from connected, the server from make_server_finished.
    struct packet *fin = take(hsm, DTLS_HT_FINISHED);
    if (!fin)
        return fail(hsm, DTLS_ALERT_UNEXPECTED_MESSAGE);
    int rc = 0;
    // The length is tested first so that the comparison cannot read past a short message. Both
    // failures end in the same alert.
    if (fin->length != 12) {
        DTLS_LOG(LOG_DEBUG1, "%sMalformed Finished message %u bytes", dtls_loghdr(sock),
                 unsigned(fin->length));
        rc = -1;
    } else if (ct_compare(fin->data, hsm->expected_verify, 12) != 0) {
        DTLS_LOG(LOG_DEBUG1, "%sDTLS handshake integrity check failed", dtls_loghdr(sock));
        rc = -1;
    }
    packet_release(fin);
    return rc < 0 ? fail(hsm, DTLS_ALERT_DECRYPT_ERROR) : 0;
}

// ---- state handlers ----

int make_hello_request(struct dtls_hsm *hsm)
{
    flight_reset(hsm);
    if (send_message(hsm, DTLS_HT_HELLO_REQUEST, nullptr, 0, false) < 0)
        return fail(hsm, DTLS_ALERT_INTERNAL_ERROR);
    return 0;
}

int make_client_hello(struct dtls_hsm *hsm)
{
    // This state is entered both to start a handshake and to answer a HelloVerifyRequest. In the
    // second case client_random stays as it is, because the repeated ClientHello must match the
    // first one except for its cookie.
    if (hsm->events & DTLS_EV_HELLO_VERIFY) {
        struct packet *hvr = take(hsm, DTLS_HT_HELLO_VERIFY_REQUEST);
        if (!hvr)
            return fail(hsm, DTLS_ALERT_UNEXPECTED_MESSAGE);
        int rc = dtls_parse_hello_verify(hsm, hvr->data, hvr->length);
        packet_release(hvr);
        if (rc < 0)
            return fail(hsm, DTLS_ALERT_ILLEGAL_PARAMETER);
        hsm->hello_verifies++; // those beyond the cap never get here
    } else {
        // A renegotiation offers the cookie of the last HelloVerifyRequest
        // again: a server that asks for one in every handshake (openssl does)
        // then needs no new exchange, one that does not ignores it.
        struct dtls_sock *sock = hsm->sock;
        hsm->cookie_len = (sock->flags & DTLS_SOCK_CONNECTED) ? sock->cookie_len : 0;
        memcpy(hsm->cookie, sock->cookie, hsm->cookie_len);
        hsm->hello_verifies = 0;
        if (dtls_hello_random(hsm->client_random) < 0)
            return fail(hsm, DTLS_ALERT_INTERNAL_ERROR);
    }
    // Only the last ClientHello and what follows it are hashed.
    sha256_init(&hsm->transcript);
    flight_reset(hsm);
    uint8_t body[DTLS_MAX_CLIENT_HELLO_SIZE];
    size_t len = dtls_make_client_hello(hsm, body, sizeof(body));
    // The server's answer carries the ClientHello's number, or goes on
    // from its own last message: after a HelloRequest numbered 0 the
    // ServerHello is 1 (RFC 6347 4.2.2).
    hsm->hs.recv_seq = hsm->hs.send_seq > hsm->hs.peer_next ? hsm->hs.send_seq
                                                             : hsm->hs.peer_next;
    // For example, send_seq 0 and peer_next 1 give 1, and send_seq 1 and peer_next 0 give 1 as
    // well. This has to be settled before send_message below, since it relies on send_seq still
    // being the number of the ClientHello about to be sent.
    hsm->hs.recv_seq_set = true;
    dtls_hs_reset(&hsm->hs);
    // A length of 0 means that the body could not be built.
    if (len == 0 || send_message(hsm, DTLS_HT_CLIENT_HELLO, body, len, false) < 0)
        return fail(hsm, DTLS_ALERT_INTERNAL_ERROR);
    return 0;
}

int wait_flight(struct dtls_hsm *hsm)
{
    // Drops what the previous handlers left, so that the next take starts at the first message of
    // the new flight. The send queue is not touched: it holds the flight to repeat while waiting.
    packet_queue_purge(&hsm->recv_flight);
    return 0;
}

int wait_client_hello(struct dtls_hsm *hsm)
{
    packet_queue_purge(&hsm->recv_flight);
    // The hash starts over here, so a HelloRequest sent just before is not part of the handshake's
    // transcript.
    sha256_init(&hsm->transcript);
    return 0;
}

int make_server_hello(struct dtls_hsm *hsm)
{
    struct dtls_sock *sock = hsm->sock;
    struct dtls *dtls = engine(hsm);
    struct packet *chp = take(hsm, DTLS_HT_CLIENT_HELLO);
    if (!chp)
        return fail(hsm, DTLS_ALERT_UNEXPECTED_MESSAGE);
    struct dtls_client_hello ch;
    int alert = 0;
    // From here on failures are collected in `alert` instead of returned, so that the single
    // release of chp below serves all paths.
    if (dtls_parse_client_hello(sock, chp->data, chp->length, &ch) < 0) {
        alert = DTLS_ALERT_ILLEGAL_PARAMETER;
    } else {
        memcpy(hsm->client_random, ch.random, 32);
        memcpy(hsm->client_version, ch.version, 2);
        // One bit per key exchange that both sides can use: RSA needs a client that accepts raw
        // public keys and a key on this side, PSK needs the host's callback. An empty mask leaves
        // dtls_select_cipher no key exchange to choose from.
        unsigned kx = 0;
        if (ch.raw_public_key && dtls->rsa)
            kx |= 1u << DTLS_KX_RSA;
        if (dtls->ops.get_psk)
            kx |= 1u << DTLS_KX_PSK;
        if (dtls_check_client_reneg(hsm, &ch) < 0)
            alert = DTLS_ALERT_HANDSHAKE_FAILURE;
        else if (dtls_select_version(hsm, ch.version) < 0)
            alert = DTLS_ALERT_PROTOCOL_VERSION;
        else if (dtls_select_cipher(hsm, ch.suites, ch.suites_len, kx) < 0)
            alert = DTLS_ALERT_HANDSHAKE_FAILURE;
    }
    // `ch` points into this packet, for instance at the list of suites, so those pointers must not
    // be used after the release. The random and version were copied out for that reason.
    packet_release(chp);
    if (alert)
        return fail(hsm, uint8_t(alert));
    if (dtls_hello_random(hsm->server_random) < 0)
        return fail(hsm, DTLS_ALERT_INTERNAL_ERROR);
    // Whatever flight was still being repeated, such as a HelloRequest, ends here. From now on a
    // timeout repeats the ServerHello flight.
    flight_reset(hsm);
    uint8_t body[DTLS_MAX_SERVER_HELLO_SIZE];
    size_t len = dtls_make_server_hello(hsm, body);
    if (send_message(hsm, DTLS_HT_SERVER_HELLO, body, len, false) < 0)
        return fail(hsm, DTLS_ALERT_INTERNAL_ERROR);
    // A PSK suite sends no certificate: its flight is just ServerHello and ServerHelloDone.
    if (hsm->suite->kx == DTLS_KX_RSA) {
        struct packet *cert;
        if (dtls_server_certificate(hsm, &cert) != 0)
            return fail(hsm, DTLS_ALERT_INTERNAL_ERROR);
        int rc = dtls_hs_send(hsm, cert, DTLS_HT_CERTIFICATE, false);
        packet_release(cert);
        if (rc < 0)
            return fail(hsm, DTLS_ALERT_INTERNAL_ERROR);
    }
    if (send_message(hsm, DTLS_HT_SERVER_HELLO_DONE, nullptr, 0, false) < 0)
        return fail(hsm, DTLS_ALERT_INTERNAL_ERROR);
    return 0;
}

int client_key_exchange(struct dtls_hsm *hsm)
{
    struct packet *cke = take(hsm, DTLS_HT_CLIENT_KEY_EXCHANGE);
    if (!cke)
        return fail(hsm, DTLS_ALERT_UNEXPECTED_MESSAGE);
    // The result is an alert number, or 0 for success, unlike the -1 of most functions here. It
    // must therefore go through fail and not be returned as it is.
    int alert = dtls_server_key_exchange(hsm, cke->data, cke->length);
    packet_release(cke);
    return alert ? fail(hsm, uint8_t(alert)) : 0;
}

int change_cipher_spec(struct dtls_hsm *hsm)
{
    // Reading switches to the new keys first, because the peer's Finished arrives under them. The
    // expected verify data is fixed now, before that Finished is waited for, since it covers only
    // the messages that precede it.
    dtls_change_cipher(hsm->sock, DTLS_READ);
    dtls_verify_data(hsm, true, hsm->expected_verify);
    return 0;
}

int make_client_finished(struct dtls_hsm *hsm)
{
    struct dtls_sock *sock = hsm->sock;
    struct packet *sh = take(hsm, DTLS_HT_SERVER_HELLO);
    if (!sh)
        return fail(hsm, DTLS_ALERT_UNEXPECTED_MESSAGE);
    uint16_t suite = 0;
    bool rpk = false;
    int alert = dtls_parse_server_hello(hsm, sh->data, sh->length, &suite, &rpk);
    // The body of a ServerHello starts with the 2-byte version, followed by the 32-byte random
    // that is copied from offset 2 below.
    if (!alert && dtls_select_version(hsm, sh->data) < 0)
        alert = DTLS_ALERT_PROTOCOL_VERSION;
    if (!alert) {
        memcpy(hsm->server_random, sh->data + 2, 32);
        unsigned kx = 0;
        if ((sock->flags & DTLS_SOCK_HAS_RSA) && rpk)
            kx |= 1u << DTLS_KX_RSA;
        if (sock->flags & DTLS_SOCK_HAS_PSK)
            kx |= 1u << DTLS_KX_PSK;
        // The server's choice is passed to dtls_select_cipher as a list with one entry. The client
        // thus applies the same selection as a server does, and a suite it cannot use with its
        // credentials fails the handshake.
        uint8_t offered[2];
        dtls_put16(offered, suite);
        if (dtls_select_cipher(hsm, offered, 2, kx) < 0)
            alert = DTLS_ALERT_HANDSHAKE_FAILURE;
    }
    packet_release(sh);
    if (alert)
        return fail(hsm, uint8_t(alert));
    struct packet *cke;
    // A Certificate lies between ServerHello and ServerHelloDone when the suite uses RSA. As take
    // looks only at the head of the queue, this call has to consume it, or the next take will
    // fail. On a non-zero result there is no cke to release.
    alert = dtls_client_key_exchange(hsm, &cke);
    if (alert)
        return fail(hsm, uint8_t(alert));
    struct packet *shd = take(hsm, DTLS_HT_SERVER_HELLO_DONE);
    if (!shd) {
        packet_release(cke);
        return fail(hsm, DTLS_ALERT_UNEXPECTED_MESSAGE);
    }
    packet_release(shd);
    // The ClientHello flight is given up only now that the server's flight has proved complete.
    // ClientKeyExchange, ChangeCipherSpec and Finished then form one new flight and are repeated
    // together.
    flight_reset(hsm);
    int rc = dtls_hs_send(hsm, cke, DTLS_HT_CLIENT_KEY_EXCHANGE, false);
    packet_release(cke);
    if (rc < 0 || send_finished(hsm) < 0)
        return fail(hsm, DTLS_ALERT_INTERNAL_ERROR);
    return 0;
}

int make_server_finished(struct dtls_hsm *hsm)
{
    // The client proves the keys before the server sends anything under them.
    if (check_finished(hsm) < 0)
        return -1;
    // The client's Finished shows that the ServerHello flight arrived, so it needs no more
    // repeating.
    flight_reset(hsm);
    if (send_finished(hsm) < 0)
        return fail(hsm, DTLS_ALERT_INTERNAL_ERROR);
    return 0;
}

int connected(struct dtls_hsm *hsm)
{
    struct dtls_sock *sock = hsm->sock;
    struct dtls *dtls = engine(hsm);
    bool client = is_client(hsm);
    if (client) {
        // For the client the server's Finished is the last message, and this is where it is
        // checked. The server did its check in make_server_finished, before sending its own.
        if (check_finished(hsm) < 0)
            return -1;
    } else {
        // The server's last flight may be lost and nothing would acknowledge it, so the object and
        // its send queue stay for a while to answer a client that repeats its Finished. This
        // replaces the retransmission timer; a linger_time of 3 gives 3000 ms.
        dtls_hsm_timer_start(hsm, dtls->config.linger_time * 1000u);
    }
    DTLS_LOG(LOG_DEBUG1, "%sConnected to %s using cipher suite %s", dtls_loghdr(sock),
             client ? "server" : "client", hsm->suite->name);
    // The next renegotiation must prove it follows this handshake.
    memcpy(sock->verify_data + (client ? 0 : 12), hsm->own_verify, 12);
    // The client's 12 bytes come first and the server's second, whichever side this is. A server
    // therefore writes its own at offset 12 and the expected ones at 0, and both ends hold the
    // same 24 bytes.
    memcpy(sock->verify_data + (client ? 12 : 0), hsm->expected_verify, 12);
    sock->cookie_len = hsm->cookie_len;
    memcpy(sock->cookie, hsm->cookie, hsm->cookie_len);
    // A renegotiation: the host knows the socket already.
    if (sock->flags & DTLS_SOCK_CONNECTED)
        return 0;
    if (hsm->peer_secure_reneg)
        sock->flags |= DTLS_SOCK_SECURE_RENEG;
    dtls_sock_establish(sock);
    // A socket without DTLS_SOCK_HELD is one the host has not seen yet, so it is announced by
    // on_accept. One the host already holds was waiting for the connection: its queued data goes
    // out, then on_connect is called.
    if (!(sock->flags & DTLS_SOCK_HELD)) {
        sock->flags |= DTLS_SOCK_HELD;
        if (dtls->ops.on_accept)
            dtls->ops.on_accept(dtls->user, sock);
    } else {
        while (struct packet *p = packet_queue_pop(&hsm->data_queue)) {
            DTLS_LOG(LOG_DEBUG3, "%sFlushing queued data packet %u bytes", dtls_loghdr(sock),
                     unsigned(p->length));
            // The flag is read again for each packet. Once the socket is closed the remaining
            // packets are just released, and on_connect is not called.
            if (!(sock->flags & DTLS_SOCK_CLOSED))
                dtls_send(sock, p);
            packet_release(p);
        }
        if (dtls->ops.on_connect && !(sock->flags & DTLS_SOCK_CLOSED))
            dtls->ops.on_connect(dtls->user, sock);
    }
    return 0;
}

int done(struct dtls_hsm *hsm)
{
    flight_reset(hsm);
    // This gives up the timer's reference, which may leave only the one held by dtls_hsm_step or
    // dtls_hsm_end_linger. A handler must not be run without such a reference.
    dtls_hsm_timer_stop(hsm);
    return 0;
}

int timeout(struct dtls_hsm *hsm)
{
    DTLS_LOG(LOG_DEBUG1, "%sDTLS handshake timed out", dtls_loghdr(hsm->sock));
    // Zeroing the count also lets transition get past its limit test, which would otherwise choose
    // TIMEOUT again without end. The -1 then leads to DISCONNECT.
    flight_reset(hsm); // a count of 0 must not send it once more
    return -1;
}

void close_cb(struct timer *timer)
{
    // Runs from the timer and not from a step. The socket may have been closed since the timer was
    // set, hence the test; the put matches the reference taken in disconnect.
    struct dtls_hsm *hsm = container_of(timer, struct dtls_hsm, timer);
    struct dtls_sock *sock = hsm->sock;
    if (!(sock->flags & DTLS_SOCK_CLOSED))
        dtls_sock_close(sock);
    dtls_hsm_put(hsm);
}

int disconnect(struct dtls_hsm *hsm)
{
    flight_reset(hsm);
    dtls_hsm_timer_stop(hsm);
    // Closing is left to a timer with no delay, because this handler runs inside a step whose
    // callers still use the socket. dtls_hsm_timer_start cannot be used, as it installs
    // hsm_timer_cb, so the timer's reference is taken by hand, after the stop above has dropped
    // the old one.
    hsm->refcount++;
    engine(hsm)->ops.timer_start(engine(hsm)->user, &hsm->timer, 0, close_cb);
    return 0;
}

using handler_fn = int (*)(struct dtls_hsm *);
// Indexed by state, in the same order as state_names, so a new state needs an entry at the same
// place in both. The first state has nothing to do on entry, and enter skips its null pointer.
const handler_fn handlers[DTLS_STATE_COUNT] = {
    nullptr,
    make_hello_request,
    make_client_hello,
    wait_client_hello,
    make_server_hello,
    wait_flight,
    wait_flight,
    client_key_exchange,
    wait_flight,
    change_cipher_spec,
    make_client_finished,
    wait_flight,
    make_server_finished,
    wait_flight,
    connected,
    done,
    timeout,
    disconnect,
};

void enter(struct dtls_hsm *hsm, uint8_t state)
{
    DTLS_LOG(LOG_DEBUG2, "%sDTLS handshake entering state %s", dtls_loghdr(hsm->sock),
             state_names[state]);
    // The state is set before its handler runs. A failure is recorded as an event, and the next
    // pass of dtls_hsm_step acts on it.
    hsm->state = state;
    if (handlers[state] && handlers[state](hsm) < 0)
        hsm->events |= DTLS_EV_FAILED;
}

// The next state, or -1 when none.
int transition(struct dtls_hsm *hsm)
{
    uint16_t ev = hsm->events;
    uint8_t s = hsm->state;
    // This state is final. DTLS_EV_FAILED is not cleared by dtls_hsm_step, so without this test
    // the state would be entered over and over.
    if (s == DTLS_STATE_DISCONNECT)
        return -1;
    // The count includes the first sending. With max_retransmits 4, one sending and four retries
    // bring it to 5, and the next step goes to TIMEOUT.
    if (hsm->transmissions > engine(hsm)->config.max_retransmits)
        return DTLS_STATE_TIMEOUT;
    if (ev & DTLS_EV_FAILED)
        return DTLS_STATE_DISCONNECT;
    if (is_client(hsm)) {
        switch (s) {
        case DTLS_STATE_NONE: return DTLS_STATE_MAKE_CLIENT_HELLO;
        case DTLS_STATE_MAKE_CLIENT_HELLO: return DTLS_STATE_WAIT_SERVER_HELLO;
        case DTLS_STATE_WAIT_SERVER_HELLO:
            // ServerHello and Certificate raise no event of their own. They wait in recv_flight
            // until ServerHelloDone shows that the flight is complete.
            if (ev & DTLS_EV_SERVER_HELLO_DONE)
                return DTLS_STATE_MAKE_CLIENT_FINISHED;
            if (ev & DTLS_EV_HELLO_VERIFY)
                return DTLS_STATE_MAKE_CLIENT_HELLO;
            // The server refused our renegotiation: the old keys stay.
            if ((ev & DTLS_EV_NO_RENEGOTIATION) && (hsm->sock->flags & DTLS_SOCK_CONNECTED))
                return DTLS_STATE_DONE;
            return -1;
        case DTLS_STATE_MAKE_CLIENT_FINISHED: return DTLS_STATE_WAIT_CHANGE_CIPHER_SPEC;
        case DTLS_STATE_WAIT_CHANGE_CIPHER_SPEC:
            return ev & DTLS_EV_CHANGE_CIPHER_SPEC ? DTLS_STATE_CHANGE_CIPHER_SPEC : -1;
        case DTLS_STATE_CHANGE_CIPHER_SPEC: return DTLS_STATE_WAIT_SERVER_FINISHED;
        case DTLS_STATE_WAIT_SERVER_FINISHED:
            return ev & DTLS_EV_FINISHED ? DTLS_STATE_CONNECTED : -1;
        // The client does not linger: it has received the last flight, so the server needs nothing
        // more from it.
        case DTLS_STATE_CONNECTED: return DTLS_STATE_DONE;
        case DTLS_STATE_DONE:
            // A renegotiation starts either from the server's HelloRequest or from
            // dtls_renegotiate on this side.
            return (ev & (DTLS_EV_HELLO_REQUEST | DTLS_EV_RENEGOTIATE)) && may_start(hsm)
                       ? DTLS_STATE_MAKE_CLIENT_HELLO
                       : -1;
        case DTLS_STATE_TIMEOUT: return DTLS_STATE_DISCONNECT;
        }
    } else {
        switch (s) {
        case DTLS_STATE_NONE:
            return ev & DTLS_EV_CLIENT_HELLO ? DTLS_STATE_MAKE_SERVER_HELLO : -1;
        case DTLS_STATE_MAKE_HELLO_REQUEST: return DTLS_STATE_WAIT_CLIENT_HELLO;
        case DTLS_STATE_WAIT_CLIENT_HELLO:
            if (ev & DTLS_EV_CLIENT_HELLO)
                return DTLS_STATE_MAKE_SERVER_HELLO;
            // The client refused our HelloRequest: the old keys stay.
            return ev & DTLS_EV_NO_RENEGOTIATION ? DTLS_STATE_DONE : -1;
        case DTLS_STATE_MAKE_SERVER_HELLO: return DTLS_STATE_WAIT_CLIENT_KEY_EXCHANGE;
        case DTLS_STATE_WAIT_CLIENT_KEY_EXCHANGE:
            return ev & DTLS_EV_CLIENT_KEY_EXCHANGE ? DTLS_STATE_CLIENT_KEY_EXCHANGE : -1;
        case DTLS_STATE_CLIENT_KEY_EXCHANGE: return DTLS_STATE_WAIT_CHANGE_CIPHER_SPEC;
        case DTLS_STATE_WAIT_CHANGE_CIPHER_SPEC:
            return ev & DTLS_EV_CHANGE_CIPHER_SPEC ? DTLS_STATE_CHANGE_CIPHER_SPEC : -1;
        case DTLS_STATE_CHANGE_CIPHER_SPEC: return DTLS_STATE_WAIT_CLIENT_FINISHED;
        case DTLS_STATE_WAIT_CLIENT_FINISHED:
            return ev & DTLS_EV_FINISHED ? DTLS_STATE_MAKE_SERVER_FINISHED : -1;
        case DTLS_STATE_MAKE_SERVER_FINISHED: return DTLS_STATE_CONNECTED;
        // The server stays here until the linger timer fires, unless dtls_hsm_end_linger cuts the
        // wait short.
        case DTLS_STATE_CONNECTED: return ev & DTLS_EV_TIMER ? DTLS_STATE_DONE : -1;
        // The ClientHello that starts a renegotiation is the step's trigger:
        // it goes straight to the ServerHello, no wait would keep it.
        case DTLS_STATE_DONE:
            if (!may_start(hsm))
                return -1;
            if (ev & DTLS_EV_CLIENT_HELLO)
                return DTLS_STATE_MAKE_SERVER_HELLO;
            return ev & DTLS_EV_RENEGOTIATE ? DTLS_STATE_MAKE_HELLO_REQUEST : -1;
        case DTLS_STATE_TIMEOUT: return DTLS_STATE_DISCONNECT;
        }
    }
    ASSERT(!"state outside the role's table");
    return -1;
}

// Protects a copy of each packet of the flight and sends them aggregated.
void send_flight(struct dtls_hsm *hsm)
{
    struct dtls_sock *sock = hsm->sock;
    struct dtls *dtls = engine(hsm);
    struct packet_queue out;
    packet_queue_init(&out);
    char buf[8];
    // The queue is walked without removing anything, since the same unencrypted flight may have to
    // be sent again.
    for (struct list *n = hsm->send_queue.head._next; n != &hsm->send_queue.head; n = n->_next) {
        struct packet *p = container_of(n, struct packet, queue);
        const struct dtls_tag *tag = dtls_tag(p);
        const char *name = tag->type == DTLS_CT_CHANGE_CIPHER_SPEC
                               ? "ChangeCipherSpec"
                               : dtls_hs_name(p->data[0], buf);
        if (hsm->transmissions == 0)
            DTLS_LOG(LOG_DEBUG3, "%sSending %s %u bytes", dtls_loghdr(sock), name,
                     unsigned(p->length));
        else
            DTLS_LOG(LOG_DEBUG3, "%sSending %s %u bytes [retry %u]", dtls_loghdr(sock), name,
                     unsigned(p->length), unsigned(hsm->transmissions));
        // Protection is applied to a copy, so the original can be protected again as a new record
        // on the next sending. A packet that cannot be copied or protected is skipped; to the peer
        // it is like a lost datagram, and a retransmission can make up for it.
        struct packet *copy = packet_copy_single(p);
        if (!copy)
            continue;
        // One flight can span two epochs: ClientKeyExchange and ChangeCipherSpec use the socket's
        // context, the Finished after them the pending one.
        struct dtls_context *ctx = tag->pending ? &hsm->pending : &sock->context;
        if (dtls_rec_send(ctx, sock, copy, tag->type) < 0) {
            packet_release(copy);
            continue;
        }
        packet_queue_append(&out, copy);
    }
    // Several records are packed into one datagram as far as payload_limit allows. The send
    // callback does not take over the datagram, so it is released here.
    while (struct packet *d = dtls_gen_enagg(sock, &out, sock->payload_limit, "record")) {
        dtls->ops.send(dtls->user, d, &sock->peer.sa);
        packet_release(d);
    }
    packet_queue_purge(&out);
}

void maybe_send(struct dtls_hsm *hsm)
{
    if (packet_queue_empty(&hsm->send_queue) || (hsm->sock->flags & DTLS_SOCK_CLOSED))
        return;
    struct dtls *dtls = engine(hsm);
    // A count of 0 means a new flight. A timer that is no longer pending means that it ran out
    // without the state moving on. Both count as a transmission and start the timer anew, always
    // with the same interval: a retransmit_interval of 2 gives 2000 ms.
    if (hsm->transmissions == 0 || !timer_ispending(&hsm->timer)) {
        send_flight(hsm);
        hsm->transmissions++;
        dtls_hsm_timer_start(hsm, dtls->config.retransmit_interval * 1000u);
        return;
    }
    if (!(hsm->events & DTLS_EV_RESEND))
        return;
    // The peer resent its flight, so ours was lost: answer at once, but
    // neither count it (stale or spoofed datagrams must not use up the
    // limit) nor answer more than a few times a retransmission interval.
    uint32_t now = time_now_ms();
    // A quarter of the retransmission interval, in milliseconds: 2 seconds give 500.
    uint32_t gap = dtls->config.retransmit_interval * 250u;
    // The unsigned difference stays right when the millisecond clock wraps: from 0xfffffff0 to
    // 0x10 is 32. The flag `resent` is needed because last_resend_ms starts at 0, which is not the
    // time of an earlier resend.
    if (hsm->resent && uint32_t(now - hsm->last_resend_ms) < gap)
        return;
    hsm->resent = true;
    hsm->last_resend_ms = now;
    send_flight(hsm);
}

void hsm_timer_cb(struct timer *timer)
{
    struct dtls_hsm *hsm = container_of(timer, struct dtls_hsm, timer);
    // On a server in CONNECTED this event ends the linger. In a waiting state it causes no
    // transition, and maybe_send repeats the flight because the timer is no longer pending.
    hsm->events |= DTLS_EV_TIMER;
    dtls_hsm_step(hsm);
    dtls_hsm_put(hsm); // the armed timer's reference
}

size_t queue_length(const struct packet_queue *q, size_t max)
{
    // Counting stops at max, so a result equal to max means that many or more, and a long queue
    // costs no extra time.
    size_t n = 0;
    for (const struct list *l = q->head._next; l != &q->head && n < max; l = l->_next)
        n++;
    return n;
}

uint16_t event_of(uint8_t type)
{
    switch (type) {
    case DTLS_HT_HELLO_REQUEST: return DTLS_EV_HELLO_REQUEST;
    case DTLS_HT_CLIENT_HELLO: return DTLS_EV_CLIENT_HELLO;
    case DTLS_HT_HELLO_VERIFY_REQUEST: return DTLS_EV_HELLO_VERIFY;
    case DTLS_HT_SERVER_HELLO_DONE: return DTLS_EV_SERVER_HELLO_DONE;
    case DTLS_HT_CLIENT_KEY_EXCHANGE: return DTLS_EV_CLIENT_KEY_EXCHANGE;
    case DTLS_HT_FINISHED: return DTLS_EV_FINISHED;
    }
    // Messages such as ServerHello and Certificate raise no event: they are only queued until a
    // later message of the flight triggers the transition.
    return 0;
}

} // namespace

const char *dtls_alert_name(unsigned desc)
{
    switch (desc) {
    case 0: return "Close Notify";
    case 10: return "Unexpected Message";
    case 20: return "Bad Record MAC";
    case 22: return "Record Overflow";
    case 30: return "Decompression Failure";
    case 40: return "Handshake Failure";
    case 42: return "Bad Certificate";
    case 43: return "Unsupported Certificate";
    case 44: return "Certificate Revoked";
    case 45: return "Certificate Expired";
    case 46: return "Certificate Unknown";
    case 47: return "Illegal Parameter";
    case 48: return "Unknown CA";
    case 49: return "Access Denied";
    case 50: return "Decode Error";
    case 51: return "Decrypt Error";
    case 70: return "Protocol Version";
    case 71: return "Insufficient Security";
    case 80: return "Internal Error";
    case 90: return "User Cancelled";
    case 100: return "No Renegotiation";
    case 110: return "Unsupported Extension";
    }
    // An unlisted number gives an empty string and not null, so the result can go straight into a
    // %s.
    return "";
}

struct dtls_hsm *dtls_hsm_hold(struct dtls_sock *sock)
{
    // Returns the socket's handshake object and creates it on first use. Each successful call adds
    // a reference that the caller must give back with dtls_hsm_put.
    struct dtls_hsm *hsm = sock->handshake;
    if (!hsm) {
        DTLS_LOG(LOG_DEBUG4, "%sAllocating DTLS handshake stack %zu bytes", dtls_loghdr(sock),
                 sizeof(*hsm));
        hsm = static_cast<struct dtls_hsm *>(calloc(1, sizeof(*hsm)));
        if (!hsm) {
            DTLS_LOG(LOG_ERROR, "%sMemory allocation failed", dtls_loghdr(sock));
            dtls_alert_send(sock, DTLS_ALERT_HANDSHAKE_FAILURE, DTLS_ALERT_FATAL);
            return nullptr;
        }
        hsm->sock = sock;
        // Continues where the previous object of this socket stopped. After a completed handshake
        // that is DONE, from which only a renegotiation can start.
        hsm->state = sock->last_state;
        packet_queue_init(&hsm->hs.frags);
        packet_queue_init(&hsm->data_queue);
        packet_queue_init(&hsm->send_queue);
        packet_queue_init(&hsm->recv_flight);
        timer_init(&hsm->timer);
        sha256_init(&hsm->transcript);
        // The new keys belong to the next epoch: during a first handshake in epoch 0 the pending
        // context has epoch 1. The version starts as that of the current context.
        dtls_context_init(&hsm->pending, sock->context.entity, uint16_t(sock->context.epoch + 1),
                          sock->payload_limit);
        memcpy(hsm->pending.version, sock->context.version, 2);
        dtls_hs_update_max(hsm, &sock->context);
        sock->handshake = hsm;
    }
    hsm->refcount++;
    return hsm;
}

void dtls_release_handshake(struct dtls_hsm *hsm)
{
    struct dtls_sock *sock = hsm->sock;
    DTLS_LOG(LOG_DEBUG4, "%sReleasing DTLS handshake stack %zu bytes", dtls_loghdr(sock),
             sizeof(*hsm));
    // The timer is stopped directly, because dtls_hsm_timer_stop would put a reference and so come
    // back into this function.
    if (timer_ispending(&hsm->timer))
        sock->dtls->ops.timer_stop(sock->dtls->user, &hsm->timer);
    if (sock->flags & (DTLS_SOCK_RECV_SPEC | DTLS_SOCK_SEND_SPEC)) {
        dtls_context_clear(&sock->context);
        // The new epoch becomes the socket's own here, not when the handshake finishes. The
        // structure is copied whole and what it holds now belongs to the socket, so `pending` must
        // not be cleared in this branch. Without a switch of keys the other branch discards it.
        sock->context = hsm->pending;
        // The parameters outlive the handshake only in the suite table.
        sock->context.params = &hsm->suite->params;
        sock->flags &= uint8_t(~(DTLS_SOCK_RECV_SPEC | DTLS_SOCK_SEND_SPEC));
    } else {
        dtls_context_clear(&hsm->pending);
    }
    rsa_release(hsm->peer_key);
    packet_queue_purge(&hsm->data_queue);
    packet_queue_purge(&hsm->send_queue);
    packet_queue_purge(&hsm->recv_flight);
    packet_queue_purge(&hsm->hs.frags);
    // Kept on the socket so that dtls_hsm_hold can resume from this state.
    sock->last_state = hsm->state;
    sock->handshake = nullptr;
    // After the copy above, this memory still contains the new context, so it is wiped before it
    // is freed.
    secure_zero(hsm, sizeof(*hsm));
    free(hsm);
}

void dtls_hsm_put(struct dtls_hsm *hsm)
{
    ASSERT(hsm->refcount > 0);
    // The object may be gone after this, and the socket's context may have changed, so the caller
    // must not use the pointer again unless another reference is held.
    if (--hsm->refcount == 0)
        dtls_release_handshake(hsm);
}

void dtls_hsm_timer_start(struct dtls_hsm *hsm, uint32_t delay_ms)
{
    struct dtls *dtls = engine(hsm);
    // An armed timer owns exactly one reference. Setting it again keeps that one, and only arming
    // an idle timer takes a new one, which hsm_timer_cb or dtls_hsm_timer_stop gives back.
    if (timer_ispending(&hsm->timer))
        dtls->ops.timer_stop(dtls->user, &hsm->timer);
    else
        hsm->refcount++;
    dtls->ops.timer_start(dtls->user, &hsm->timer, delay_ms, hsm_timer_cb);
}

void dtls_hsm_timer_stop(struct dtls_hsm *hsm)
{
    if (!timer_ispending(&hsm->timer))
        return;
    struct dtls *dtls = engine(hsm);
    dtls->ops.timer_stop(dtls->user, &hsm->timer);
    // This may be the last reference, so a caller that goes on using the object must hold one of
    // its own.
    dtls_hsm_put(hsm);
}

void dtls_hsm_end_linger(struct dtls_hsm *hsm)
{
    // Entering DONE stops the timer and drops its reference, so another is needed until enter
    // returns. If nobody else holds the object, the final put frees it and moves the new keys to
    // the socket.
    hsm->refcount++;
    enter(hsm, DTLS_STATE_DONE); // stops the timer
    dtls_hsm_put(hsm);
}

bool dtls_may_renegotiate(const struct dtls_sock *sock)
{
    // Both the configuration and the peer must agree: the flag is set in connected, when the first
    // handshake showed that the peer supports secure renegotiation.
    return sock->dtls->config.renegotiation && (sock->flags & DTLS_SOCK_SECURE_RENEG);
}

int dtls_renegotiate(struct dtls_sock *sock)
{
    if (!dtls_sock_connected(sock) || (sock->flags & DTLS_SOCK_CLOSED)) {
        errno = ENOTCONN;
        return -1;
    }
    if (!dtls_may_renegotiate(sock)) {
        errno = EPERM;
        return -1;
    }
    if (struct dtls_hsm *old = sock->handshake) {
        // A lingering server has finished its handshake, so the linger is cut short and the new
        // handshake starts under the keys just negotiated.
        if (old->state == DTLS_STATE_CONNECTED && !is_client(old))
            dtls_hsm_end_linger(old);
        // Read again from the socket, since the call above may have freed `old`. An object still
        // there is in use, and a second handshake cannot run beside it.
        if (sock->handshake) {
            errno = EBUSY;
            return -1;
        }
    }
    struct dtls_hsm *hsm = dtls_hsm_hold(sock);
    if (!hsm) {
        errno = ENOMEM;
        return -1;
    }
    DTLS_LOG(LOG_DEBUG1, "%sRenegotiating DTLS session", dtls_loghdr(sock));
    hsm->events |= DTLS_EV_RENEGOTIATE;
    dtls_hsm_step(hsm);
    // Once a flight is out, the armed timer holds its own reference and keeps the object alive. A
    // return of 0 means that the renegotiation was started, not that it has succeeded.
    dtls_hsm_put(hsm);
    return 0;
}

void dtls_hsm_step(struct dtls_hsm *hsm)
{
    // Handlers may stop the timer and so drop its reference. This one keeps the object valid until
    // the loop ends.
    hsm->refcount++;
    for (;;) {
        int next = transition(hsm);
        if (next >= 0)
            enter(hsm, uint8_t(next));
        // Called even when no state followed, because that is how a timeout or a resend by the
        // peer gets the flight repeated.
        maybe_send(hsm);
        // An event serves one pass only. A ClientKeyExchange takes the server from
        // WAIT_CLIENT_KEY_EXCHANGE to CLIENT_KEY_EXCHANGE; the event is then cleared, the next
        // pass goes on to WAIT_CHANGE_CIPHER_SPEC, and the one after that stops there. A failure
        // is kept until it has led to DISCONNECT.
        hsm->events &= DTLS_EV_FAILED;
        if (next < 0)
            break;
    }
    dtls_hsm_put(hsm);
}

void dtls_hsm_recv(struct dtls_sock *sock, struct packet *record)
{
    struct dtls_hsm *hsm = dtls_hsm_hold(sock);
    if (!hsm)
        return;
    struct packet_queue frags;
    packet_queue_init(&frags);
    // One record may carry several handshake messages or fragments, which are handled one at a
    // time below, in order.
    dtls_gen_deagg(sock, record, &frags, dtls_fragment_length, DTLS_HS_HEADER_SIZE,
                   "handshake message");
    char buf[8];
    while (struct packet *f = packet_queue_pop(&frags)) {
        // An earlier message in the same record may have closed the socket or failed the
        // handshake. The rest is then only released.
        if ((sock->flags & DTLS_SOCK_CLOSED) || (hsm->events & DTLS_EV_FAILED)) {
            packet_release(f);
            continue;
        }
        // Messages stay in recv_flight until their flight is handled, so this limit bounds the
        // memory a peer can make this side hold.
        if (queue_length(&hsm->recv_flight, DTLS_MAX_FLIGHT_MESSAGES) >=
            DTLS_MAX_FLIGHT_MESSAGES) {
            DTLS_LOG(LOG_DEBUG1, "%sDropping DTLS handshake message beyond %u held",
                     dtls_loghdr(sock), unsigned(DTLS_MAX_FLIGHT_MESSAGES));
            packet_release(f);
            continue;
        }
        struct packet *m;
        int rc = dtls_hs_recv(hsm, f, &m);
        packet_release(f);
        // This result means that the peer repeated something already received, so the step may
        // resend our flight. With the other negative results there is nothing to process yet, and
        // `m` is set only when the result is not negative.
        if (rc == -3) {
            hsm->events |= DTLS_EV_RESEND;
            dtls_hsm_step(hsm);
            continue;
        }
        if (rc < 0)
            continue;
        uint8_t type = dtls_tag(m)->hs_type;
        DTLS_LOG(LOG_DEBUG3, "%sReceived DTLS %s message %u bytes", dtls_loghdr(sock),
                 dtls_hs_name(type, buf), unsigned(m->length));
        // Anyone can send a HelloVerifyRequest: the cap bounds the
        // ClientHellos a handshake sends, it must not let one spoofed
        // datagram of several end the handshake.
        if (type == DTLS_HT_HELLO_VERIFY_REQUEST &&
            hsm->hello_verifies >= DTLS_MAX_HELLO_VERIFY) {
            DTLS_LOG(LOG_DEBUG1, "%sIgnoring DTLS HelloVerifyRequest beyond %u",
                     dtls_loghdr(sock), unsigned(DTLS_MAX_HELLO_VERIFY));
            packet_release(m);
            continue;
        }
        // A client that is negotiating ignores a HelloRequest (RFC 5246
        // 7.4.1.1).  Under an association's keys it is the server asking at
        // the same time as this side: its ServerHello is numbered after it.
        if (type == DTLS_HT_HELLO_REQUEST && is_client(hsm) && hsm->state != DTLS_STATE_DONE) {
            if ((sock->flags & DTLS_SOCK_CONNECTED) &&
                hsm->state == DTLS_STATE_WAIT_SERVER_HELLO)
                hsm->hs.recv_seq = hsm->hs.peer_next;
            packet_release(m);
            continue;
        }
        hsm->events |= event_of(type);
        // The queue takes over `m`. Event and message must both be in place before the step,
        // because a handler started by the event looks for the message in the queue.
        packet_queue_append(&hsm->recv_flight, m);
        // A new handshake this side will not take up is refused politely.
        if (hsm->state == DTLS_STATE_DONE && (sock->flags & DTLS_SOCK_CONNECTED) &&
            type == (is_client(hsm) ? DTLS_HT_HELLO_REQUEST : DTLS_HT_CLIENT_HELLO) &&
            !dtls_may_renegotiate(sock))
            dtls_alert_send(sock, DTLS_ALERT_NO_RENEGOTIATION, DTLS_ALERT_WARNING);
        dtls_hsm_step(hsm);
    }
    // If the loop brought a client to DONE, its timer is stopped and this can be the last
    // reference: the put then moves the new keys to the socket.
    dtls_hsm_put(hsm);
}

void dtls_alert_send(struct dtls_sock *sock, uint8_t desc, uint8_t level)
{
    struct dtls *dtls = sock->dtls;
    struct packet *p = packet_alloc(dtls->pool, 2);
    // The alert is given up without a report when no packet can be had. It is sent at most once
    // and is in no flight, so callers must not depend on its arrival.
    if (!p)
        return;
    p->data[0] = level;
    p->data[1] = desc;
    DTLS_LOG(LOG_DEBUG2, "%sSending DTLS %s alert %s", dtls_loghdr(sock), level_name(level),
             dtls_alert_name(desc));
    if (dtls_rec_send(dtls_write_context(sock), sock, p, DTLS_CT_ALERT) == 0)
        dtls->ops.send(dtls->user, p, &sock->peer.sa);
    packet_release(p);
}

void dtls_alert_recv(struct dtls_sock *sock, struct packet *record)
{
    struct dtls *dtls = sock->dtls;
    // A connected socket may have no handshake object at this point. One is then created just to
    // carry the event through a step, and the put at the end frees it.
    struct dtls_hsm *hsm = dtls_hsm_hold(sock);
    if (!hsm)
        return;
    const char *pfx = dtls_loghdr(sock);
    if (record->length < 2) {
        DTLS_LOG(LOG_DEBUG1, "%sDropping short DTLS alert message %u bytes", pfx,
                 unsigned(record->length));
    } else if (record->data[0] != DTLS_ALERT_WARNING && record->data[0] != DTLS_ALERT_FATAL) {
        DTLS_LOG(LOG_DEBUG1, "%sDropping bad DTLS alert message %u bytes level %u", pfx,
                 unsigned(record->length), unsigned(record->data[0]));
    } else {
        unsigned level = record->data[0], desc = record->data[1];
        if (desc == DTLS_ALERT_CLOSE_NOTIFY)
            DTLS_LOG(LOG_DEBUG2, "%sReceived DTLS alert %s", pfx, dtls_alert_name(desc));
        else if (desc <= 110)
            DTLS_LOG(LOG_DEBUG1, "%sReceived DTLS %s alert %s", pfx, level_name(level),
                     dtls_alert_name(desc));
        else
            DTLS_LOG(LOG_DEBUG1, "%sReceived unknown DTLS %s alert %u", pfx, level_name(level),
                     desc);
        if (desc == DTLS_ALERT_CLOSE_NOTIFY) {
            // The peer has closed, whatever level it chose (peers send it
            // as a warning): the association is over now.
            hsm->events |= DTLS_EV_FAILED;
            dtls_sock_close(sock);
        } else if (level == DTLS_ALERT_FATAL) {
            hsm->events |= DTLS_EV_FAILED;
            if (sock->flags & DTLS_SOCK_HELD) {
                // Cleared before the callback, so a second fatal alert does not call on_close
                // again from here. The socket itself is closed later, through the DISCONNECT state
                // that the failure leads to.
                sock->flags &= uint8_t(~DTLS_SOCK_HELD);
                dtls->ops.on_close(dtls->user, sock, int(desc));
            }
        } else {
            // The event makes a waiting side give up its renegotiation and return to DONE with the
            // old keys. In other states it has no effect.
            if (desc == DTLS_ALERT_NO_RENEGOTIATION)
                hsm->events |= DTLS_EV_NO_RENEGOTIATION;
            if (dtls->ops.on_alert && (sock->flags & DTLS_SOCK_HELD))
                dtls->ops.on_alert(dtls->user, sock, int(desc));
        }
        if (!(sock->flags & DTLS_SOCK_CLOSED))
            dtls_hsm_step(hsm);
    }
    dtls_hsm_put(hsm);
}

void dtls_cookie(const struct dtls *dtls, const struct sockaddr *peer,
                 const struct dtls_client_hello *ch, const uint8_t *body, size_t len, unsigned s,
                 uint8_t out[1 + DTLS_COOKIE_SIZE])
{
    struct hmac_sha1_ctx ctx;
    // The cookie is a keyed hash of the peer's address and port, the ClientHello and the current
    // time slot. It can be computed again when it comes back, so nothing has to be stored for the
    // peer.
    hmac_sha1_init(&ctx, dtls->cookie_secret, sizeof(dtls->cookie_secret));
    if (peer->sa_family == AF_INET) {
        auto *in = reinterpret_cast<const struct sockaddr_in *>(peer);
        hmac_sha1_update(&ctx, &in->sin_addr, 4);
        hmac_sha1_update(&ctx, &in->sin_port, 2);
    } else {
        auto *in6 = reinterpret_cast<const struct sockaddr_in6 *>(peer);
        hmac_sha1_update(&ctx, &in6->sin6_addr, 16);
        hmac_sha1_update(&ctx, &in6->sin6_port, 2);
    }
    // The cookie field, including its length byte, is left out, as it is the one part that differs
    // between the two ClientHellos. With the field at offset 35, a 60-byte body with an empty
    // cookie hashes 35 + 24 bytes, and the 80-byte repeat with a 20-byte cookie hashes the same
    // 59.
    size_t before = size_t(ch->cookie - body);
    size_t after = before + ch->cookie_len;
    hmac_sha1_update(&ctx, body, before);
    hmac_sha1_update(&ctx, body + after, len - after);
    if (time_now.tv_sec == 0 && time_now.tv_usec == 0)
        time_update();
    // Time is counted in slots of cookie_lifetime seconds, and `s` goes back that many slots. With
    // a lifetime of 60, second 125 lies in slot 2, and s = 1 gives slot 1.
    uint32_t t = uint32_t(uint64_t(time_now.tv_sec) & 0xffffffffu) / dtls->config.cookie_lifetime - s;
    uint8_t tb[4] = {uint8_t(t), uint8_t(t >> 8), uint8_t(t >> 16), uint8_t(t >> 24)};
    hmac_sha1_update(&ctx, tb, 4);
    // The output starts with its length byte, as in the ClientHello, so the whole field can be
    // compared or copied at once.
    out[0] = DTLS_COOKIE_SIZE;
    hmac_sha1_final(&ctx, out + 1);
}

struct dtls_sock *dtls_recv_anon(struct dtls *dtls, const struct sockaddr *peer,
                                 struct packet *packet, struct dtls_sock *stale)
{
    struct dtls_context scratch;
    // There is no socket yet, so a temporary context for epoch 0 serves to check the record and to
    // send the answer.
    dtls_context_init(&scratch, DTLS_SERVER, 0, 0);
    if (dtls_rec_check(&scratch, nullptr, packet) < 0 || packet->data[0] != DTLS_CT_HANDSHAKE)
        return nullptr;
    const uint8_t *msg = packet->data + DTLS_RECORD_SIZE;
    // Offset 11 of the record header is the 2-byte payload length, after the type, version, epoch
    // and 48-bit sequence number.
    size_t msg_len = dtls_get16(packet->data + 11);
    uint8_t type;
    uint16_t seq;
    if (dtls_hs_peek(nullptr, msg, msg_len, &type, &seq) < 0)
        return nullptr;
    if (!dtls->rsa && !dtls->ops.get_psk) {
        DTLS_LOG(LOG_DEBUG1, "%sDropping unsolicited DTLS handshake message - no credentials set",
                 "");
        return nullptr;
    }
    if (type != DTLS_HT_CLIENT_HELLO)
        return nullptr;
    const uint8_t *body = msg + DTLS_HS_HEADER_SIZE;
    size_t len = msg_len - DTLS_HS_HEADER_SIZE;
    struct dtls_client_hello ch;
    if (dtls_parse_client_hello(nullptr, body, len, &ch) < 0) {
        DTLS_LOG(LOG_DEBUG1, "%sMalformed cookie in DTLS ClientHello", "");
        return nullptr;
    }
    uint8_t cookie[1 + DTLS_COOKIE_SIZE];
    dtls_cookie(dtls, peer, &ch, body, len, 0, cookie);
    // cookie_len includes the length byte, so 1 stands for an empty cookie: the client's first
    // attempt, answered with a HelloVerifyRequest and no other effect.
    if (ch.cookie_len == 1) {
        struct packet *p = packet_alloc(dtls->pool, DTLS_HS_HEADER_SIZE + 2 + sizeof(cookie));
        if (!p)
            return nullptr;
        uint8_t *h = p->data;
        // The handshake header is written by hand: type, length, the client's own message number,
        // fragment offset 0 and a fragment length equal to the whole length. With a 20-byte cookie
        // the length is 2 + 21 = 23.
        h[0] = DTLS_HT_HELLO_VERIFY_REQUEST;
        dtls_put24(h + 1, 2 + sizeof(cookie));
        dtls_put16(h + 4, seq);
        dtls_put24(h + 6, 0);
        dtls_put24(h + 9, 2 + sizeof(cookie));
        // The bytes 254 and 253 are the version number of DTLS 1.2 on the wire.
        h[12] = 254;
        h[13] = 253;
        memcpy(h + 14, cookie, sizeof(cookie));
        // RFC 6347 4.2.1: the record number of the ClientHello it answers.
        scratch.write_seq = dtls_get48(packet->data + 5);
        if (dtls_rec_send(&scratch, nullptr, p, DTLS_CT_HANDSHAKE) == 0) {
            DTLS_LOG(LOG_DEBUG3, "%sSending HelloVerifyRequest", "");
            dtls->ops.send(dtls->user, p, peer);
        }
        packet_release(p);
        return nullptr;
    }
    bool valid = ch.cookie_len == sizeof(cookie) &&
                 ct_compare(ch.cookie, cookie, sizeof(cookie)) == 0;
    // A cookie issued shortly before a slot boundary belongs to the previous slot, so that slot is
    // tried as well. A cookie is thus accepted for between one and two lifetimes.
    if (!valid && ch.cookie_len == sizeof(cookie)) {
        dtls_cookie(dtls, peer, &ch, body, len, 1, cookie);
        valid = ct_compare(ch.cookie, cookie, sizeof(cookie)) == 0;
    }
    if (!valid) {
        DTLS_LOG(LOG_DEBUG1, "%sInvalid cookie in DTLS ClientHello", "");
        return nullptr;
    }
    if (stale && !(stale->flags & DTLS_SOCK_CONNECTED)) {
        // The same random, after the old socket has already switched its read keys, means a repeat
        // of the ClientHello that started it. Closing the socket for that would abort a handshake
        // that is nearly done.
        if (stale->handshake && dtls_read_context(stale)->epoch > 0 &&
            memcmp(stale->handshake->client_random, ch.random, 32) == 0) {
            DTLS_LOG(LOG_DEBUG2, "%sIgnoring replayed DTLS ClientHello", dtls_loghdr(stale));
            return nullptr;
        }
        DTLS_LOG(LOG_DEBUG2, "%sClosing stale handshaking DTLS socket", dtls_loghdr(stale));
        // The old, unfinished handshake is closed before a new socket is created for the same
        // peer. A connected `stale` is left alone here.
        dtls_sock_close(stale);
    }
    // Only the socket is created. The ClientHello in `packet` has not been fed to its handshake at
    // this point.
    struct dtls_sock *sock = dtls_sock_create(dtls, peer, DTLS_SERVER, nullptr, nullptr);
    if (sock)
        DTLS_LOG(LOG_DEBUG2, "%sClientHello cookie verified - creating socket",
                 dtls_loghdr(sock));
    return sock;
}
