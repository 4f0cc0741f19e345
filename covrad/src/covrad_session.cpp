// The controller session: the requests the controller sends us and their
// answers, the answers to our own requests (acknowledgements, refusals and
// the Accept messages), requests that time out or are cancelled, and the
// NAT keepalive ping.  Every PDU in either direction is printed at debug
// level 4, never with a key in it.
#include <cstring>

#include "asn_application.h"
#include "covrad/covrad_ctl.h"
#include "covrad/covrad_flow.h"
#include "covrad/covrad_binding.h"
#include "covrad/covrad_radio.h"
#include "covrad/covrad_service.h"
#include "covrad/covrad_table.h"
#include "libcommon/log.h"
#include "libcommon/packet.h"
#include "libcommon/schedule.h"
#include "libcovra/covra_convert.h"

namespace
{

struct covrad_ctl *ctl_of(struct covra_session *session)
{
    return container_of(session, struct covrad_ctl, session);
}

// Cookies that are a held frame's packet, and the requests that hold one.
bool holds_frame(unsigned type)
{
    return type == COVRA_MSG_BINDING_REQUEST;
}

void drop_frame(unsigned type, void *cookie)
{
    if (holds_frame(type) && cookie)
        packet_release(static_cast<struct packet *>(cookie));
}

void discard_unhandled(const Covra_PDU_t *pdu)
{
    unsigned type = (unsigned)pdu->present;
    LOG_UNGATED(LOG_MOD_COVRAD, LOG_DEBUG1, "Discarding unhandled control message %s (%u)",
        covra_type_name(type), type);
}

int handle_binding_remove(struct covrad_ctl *ctl, const BindingRemove_t *msg)
{
    struct covrad_radio *radio = covrad_ctl_find_running_radio(ctl, &msg->radioId);
    if (!radio)
        return StatusCode_missing;
    covra_cancel(&ctl->session, &radio->requests[1]);
    if (msg->primary) {
        struct covraIndexEntry selector;
        covra_selector_get(&selector, msg->primary);
        covrad_radio_remove_binding(radio, &selector);
        // A service id reaches every group, the local services' own too.
        if (selector.covraIndexType == COVRA_INDEX_UUID)
            covrad_ctl_bind_local_services(ctl, radio);
        else
            covrad_radio_refresh(radio);
    } else {
        covrad_radio_clear_bindings(radio);
        covrad_ctl_bind_local_services(ctl, radio);
    }
    return StatusCode_success;
}

int handle_flow_remove(struct covrad_ctl *ctl, const FlowRemove_t *msg)
{
    struct covrad_flow *flow = nullptr;
    if (msg->bssId.size == 6 && msg->clientId.size == 6)
        flow = covrad_table_find_flow(ctl->table, msg->bssId.buf, msg->clientId.buf);
    if (flow && flow->session == (uint32_t)msg->sessionId) {
        covrad_ctl_remove_flow(ctl, flow);
        return StatusCode_success;
    }
    static const uint8_t none[6] = {};
    LOG(LOG_MOD_COVRAD, LOG_DEBUG1,
        "Discarding stale control message for flow with client " MAC_FMT " on BSSID " MAC_FMT,
        MAC_ARG(msg->clientId.size == 6 ? msg->clientId.buf : none),
        MAC_ARG(msg->bssId.size == 6 ? msg->bssId.buf : none));
    return StatusCode_missing;
}

void arm_seconds(struct covrad_ctl *ctl, struct timer *timer, uint32_t seconds, timer_cb cb)
{
    schedule_cancel_timer(ctl->sched, timer);
    if (seconds)
        schedule_add_timer(ctl->sched, timer, covrad_interval_ms(seconds), cb);
}

void handle_ack(struct covrad_ctl *ctl, unsigned type, void *cookie)
{
    switch (type) {
    case COVRA_MSG_STATUS:
        arm_seconds(ctl, &ctl->keepalive_timer, ctl->mib.covraNATKeepalive,
                    covrad_ctl_keepalive_cb);
        break;
    case COVRA_MSG_RADIO_INFORM: {
        ASSERT(cookie && "radio");
        auto radio = static_cast<struct covrad_radio *>(cookie);
        arm_seconds(ctl, &radio->timer, radio->mib.covraInformInterval,
                    covrad_ctl_radio_inform_cb);
        break;
    }
    case COVRA_MSG_SERVICE_INFORM: {
        ASSERT(cookie && "serv");
        auto service = static_cast<struct covrad_service *>(cookie);
        arm_seconds(ctl, &service->timer, service->mib.covraInformInterval,
                    covrad_ctl_service_inform_cb);
        break;
    }
    default:
        break;
    }
}

void handle_nak(struct covrad_ctl *ctl, unsigned type, long code, void *cookie)
{
    switch (type) {
    case COVRA_MSG_DEVICE_REGISTER:
        ctl->mib.covraDeviceStatus =
            code == StatusCode_expired ? COVRA_STATUS_EXPIRED : COVRA_STATUS_FAILURE;
        covrad_ctl_arm_tick(ctl, 4000);
        break;
    case COVRA_MSG_RADIO_REGISTER: {
        ASSERT(cookie && "handle");
        auto radio = static_cast<struct covrad_radio *>(cookie);
        if (code != StatusCode_busy)
            covrad_ctl_disable_radio(ctl, radio);
        covrad_ctl_requeue_radio(ctl, radio);
        break;
    }
    case COVRA_MSG_RADIO_INFORM:
        if (cookie)
            covrad_ctl_requeue_radio(ctl, static_cast<struct covrad_radio *>(cookie));
        break;
    case COVRA_MSG_SERVICE_REGISTER: {
        ASSERT(cookie && "handle");
        auto service = static_cast<struct covrad_service *>(cookie);
        if (code != StatusCode_busy)
            covrad_ctl_disable_service(ctl, service);
        covrad_ctl_requeue_service(ctl, service);
        break;
    }
    case COVRA_MSG_SERVICE_INFORM:
        if (cookie)
            covrad_ctl_requeue_service(ctl, static_cast<struct covrad_service *>(cookie));
        break;
    case COVRA_MSG_FLOW_RADIO_INFORM:
    case COVRA_MSG_FLOW_SERVICE_INFORM:
        if (cookie) {
            LOG(LOG_MOD_COVRAD, LOG_DEBUG1, "Removing flow due to controller NAK response");
            covrad_ctl_remove_flow(ctl, static_cast<struct covrad_flow *>(cookie));
        }
        break;
    default:
        break;
    }
}

void handle_flow_inform_accept(struct covrad_ctl *ctl, const FlowInformAccept_t *msg,
                               struct covrad_flow *flow)
{
    if (!flow)
        return;
    flow->mib.covraInformInterval = msg->informInterval ? (uint32_t)*msg->informInterval : 0;
    // A client that left meanwhile keeps the deadline its leaving set.
    if (!covrad_table_flow_associated(flow))
        return;
    schedule_cancel_timer(ctl->sched, &flow->timer);
    if (flow->mib.covraInformInterval)
        schedule_add_timer(ctl->sched, &flow->timer,
                           covrad_interval_ms(flow->mib.covraInformInterval),
                           covrad_flow_inform_update_cb);
}

} // namespace

uint32_t covrad_interval_ms(uint32_t seconds)
{
    return (seconds < 4294967u ? seconds : 4294967u) * 1000u;
}

void covrad_ctl_log_pdu(const Covra_PDU_t *pdu)
{
    if (!log_enabled__(LOG_MOD_COVRAD, LOG_DEBUG4) || !log_stream)
        return;
    // Printed from a shallow copy that leaves the keys out: the session key
    // of a FlowInstall shows as zeros, a login key not at all.
    Covra_PDU_t copy = *pdu;
    uint8_t zeros[COVRA_SESSION_KEY_LEN] = {};
    switch (pdu->present) {
    case Covra_PDU_PR_flowInstall:
    {
        OCTET_STRING_t *key = &copy.choice.flowInstall.sessionKey;
        key->buf = zeros;
        if (key->size < 0 || (size_t)key->size > sizeof(zeros))
            key->size = (int)sizeof(zeros);
        break;
    }
    case Covra_PDU_PR_deviceAccept:
        copy.choice.deviceAccept.loginKey = nullptr;
        break;
    case Covra_PDU_PR_deviceConfigure:
        copy.choice.deviceConfigure.loginKey = nullptr;
        break;
    default:
        break;
    }
    asn_fprint(log_stream, &asn_DEF_Covra_PDU, &copy);
    fflush(log_stream);
}

int covrad_ctl_request(struct covrad_ctl *ctl, const Covra_PDU_t *pdu, struct list *group,
                       void *cookie)
{
    covrad_ctl_log_pdu(pdu);
    return covra_request(&ctl->session, pdu, group, cookie);
}

void covrad_ctl_send_status(struct covrad_ctl *ctl, long code, uint32_t id)
{
    Covra_PDU_t pdu;
    memset(&pdu, 0, sizeof(pdu));
    pdu.present = Covra_PDU_PR_status;
    pdu.choice.status.statusCode = code;
    covrad_ctl_log_pdu(&pdu);
    covra_response(&ctl->session, &pdu, id);
}

void covrad_ctl_send_ping(struct covrad_ctl *ctl)
{
    Covra_PDU_t pdu;
    memset(&pdu, 0, sizeof(pdu));
    pdu.present = Covra_PDU_PR_status;
    pdu.choice.status.statusCode = StatusCode_echo;
    covrad_ctl_request(ctl, &pdu, nullptr, nullptr);
}

void covrad_ctl_keepalive_cb(struct timer *timer)
{
    covrad_ctl_send_ping(container_of(timer, struct covrad_ctl, keepalive_timer));
}

void covrad_ctl_covra_request_cb(struct covra_session *session, Covra_PDU_t *pdu, uint32_t id)
{
    struct covrad_ctl *ctl = ctl_of(session);
    covrad_ctl_log_pdu(pdu);
    int code;
    switch (pdu->present) {
    case Covra_PDU_PR_deviceConfigure:
        code = covrad_ctl_handle_device_configure(ctl, &pdu->choice.deviceConfigure);
        break;
    case Covra_PDU_PR_radioConfigure:
        code = covrad_ctl_handle_radio_configure(ctl, &pdu->choice.radioConfigure);
        break;
    case Covra_PDU_PR_serviceConfigure:
        code = covrad_ctl_handle_service_configure(ctl, &pdu->choice.serviceConfigure);
        break;
    case Covra_PDU_PR_bindingInstall:
        code = covrad_ctl_handle_binding_install(ctl, &pdu->choice.bindingInstall, nullptr);
        break;
    case Covra_PDU_PR_bindingRemove:
        code = handle_binding_remove(ctl, &pdu->choice.bindingRemove);
        break;
    case Covra_PDU_PR_flowInstall:
        code = covrad_ctl_flow_install(ctl, &pdu->choice.flowInstall, nullptr);
        break;
    case Covra_PDU_PR_flowRemove:
        code = handle_flow_remove(ctl, &pdu->choice.flowRemove);
        break;
    default:
        discard_unhandled(pdu);
        code = StatusCode_failure;
        break;
    }
    if (code >= 0)
        covrad_ctl_send_status(ctl, code, id);
}

void covrad_ctl_covra_response_cb(struct covra_session *session, Covra_PDU_t *pdu, unsigned type,
                                  void *cookie)
{
    struct covrad_ctl *ctl = ctl_of(session);
    covrad_ctl_log_pdu(pdu);
    switch (pdu->present) {
    case Covra_PDU_PR_status:
        if (pdu->choice.status.statusCode == StatusCode_success)
            handle_ack(ctl, type, cookie);
        else
            handle_nak(ctl, type, pdu->choice.status.statusCode, cookie);
        break;
    case Covra_PDU_PR_deviceAccept:
        covrad_ctl_handle_device_accept(ctl, &pdu->choice.deviceAccept);
        return;
    case Covra_PDU_PR_radioAccept:
        covrad_ctl_handle_radio_accept(ctl, &pdu->choice.radioAccept,
                                       static_cast<struct covrad_radio *>(cookie));
        return;
    case Covra_PDU_PR_serviceAccept:
        covrad_ctl_handle_service_accept(ctl, &pdu->choice.serviceAccept,
                                         static_cast<struct covrad_service *>(cookie));
        return;
    case Covra_PDU_PR_bindingInstall:
        covrad_ctl_handle_binding_install(
            ctl, &pdu->choice.bindingInstall,
            holds_frame(type) ? static_cast<struct packet *>(cookie) : nullptr);
        return;
    case Covra_PDU_PR_flowInstall:
        covrad_ctl_flow_install(ctl, &pdu->choice.flowInstall,
                                static_cast<struct covrad_flow *>(cookie));
        return;
    case Covra_PDU_PR_flowInformAccept:
        handle_flow_inform_accept(ctl, &pdu->choice.flowInformAccept,
                                  static_cast<struct covrad_flow *>(cookie));
        return;
    default:
        discard_unhandled(pdu);
        break;
    }
    // A held frame whose request was answered by anything but an install
    // (a refusal, an acknowledgement) goes back to the pool here.
    drop_frame(type, cookie);
}

// A request expired, or the connection closed with it outstanding.  The
// controller is gone for now, not the configuration: every radio and service
// is stopped and queued to register again, the device goes back to
// configure, and the main loop reconnects.
void covrad_ctl_covra_timeout_cb(struct covra_session *session, unsigned type, void *cookie)
{
    struct covrad_ctl *ctl = ctl_of(session);
    drop_frame(type, cookie);
    covrad_ctl_suspend(ctl);
    if (ctl->sched)
        schedule_stop(ctl->sched);
}

void covrad_ctl_covra_cleanup_cb(struct covra_session *, unsigned type, void *cookie)
{
    drop_frame(type, cookie);
}

void covrad_ctl_suspend(struct covrad_ctl *ctl)
{
    // Stopping moves an object to the configure list: each list is walked
    // from its head until it is empty, never along links that move.
    for (unsigned k = COVRAD_LIST_RUNNING; k >= COVRAD_LIST_WAITING; k--) {
        while (!list_isempty(&ctl->radios[k])) {
            auto radio = list_entry(ctl->radios[k]._next, struct covrad_radio, link);
            covrad_ctl_stop_radio(ctl, radio);
            covrad_ctl_requeue_radio(ctl, radio);
        }
        while (!list_isempty(&ctl->services[k])) {
            auto service = list_entry(ctl->services[k]._next, struct covrad_service, link);
            covrad_ctl_stop_service(ctl, service);
            covrad_ctl_requeue_service(ctl, service);
        }
    }
    // A requeued object (a refused inform, a device accepted again) waits on
    // the configure list with its registration still in force: it stops
    // too.  A stopped one goes to the tail with status configure, so the
    // walk meets it at most once more and passes it by.
    list_for_each_safe(pos, &ctl->radios[COVRAD_LIST_CONFIGURE]) {
        auto radio = list_entry(pos, struct covrad_radio, link);
        if (radio->mib.covraRadioStatus == COVRA_STATUS_WAITING ||
            radio->mib.covraRadioStatus == COVRA_STATUS_RUNNING)
            covrad_ctl_stop_radio(ctl, radio);
    }
    list_for_each_safe(pos, &ctl->services[COVRAD_LIST_CONFIGURE]) {
        auto service = list_entry(pos, struct covrad_service, link);
        if (service->mib.covraServiceStatus == COVRA_STATUS_WAITING ||
            service->mib.covraServiceStatus == COVRA_STATUS_RUNNING)
            covrad_ctl_stop_service(ctl, service);
    }
    if (ctl->sched)
        schedule_cancel_timer(ctl->sched, &ctl->keepalive_timer);
    if (ctl->mib.covraDeviceStatus != COVRA_STATUS_CONFIGURE)
        covrad_ctl_unregister_device(ctl);
}
