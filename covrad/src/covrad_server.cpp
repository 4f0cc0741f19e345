// The local control server's side of the daemon: the request dispatcher,
// subscriptions and the notifiers.
#include "covrad/covrad_server.h"

#include <array>
#include <cerrno>
#include <cstring>

#include "covrad/covrad_control.h"
#include "covrad/covrad_ctl.h"
#include "covrad/covrad_flow.h"
#include "covrad/covrad_radio.h"
#include "covrad/covrad_service.h"
#include "covrad/covrad_table.h"
#include "libcommon/clock.h"
#include "libcommon/log.h"
#include "libcommon/schedule.h"
#include "libusock/userver.h"
#include "vtrc/vantrelc.h"

// Hooks the control server up to this daemon: requests go to the dispatcher and subscriptions to
// the group lists that the notifiers walk. The message and check hooks are left null.
const struct userver_ops covrad_ctl_userver_ops = {
    .request = covrad_ctl_handle_command,
    .message = nullptr,
    .subscribe = covrad_ctl_handle_subscribe,
    .check = nullptr,
};

namespace
{

// One pairing of message type and handler. The rows are only the readable source: handler_table
// turns them into arrays indexed by type, so the dispatcher finds a handler with one lookup
// instead of a search.
struct handler_row {
    uint32_t type;
    covrad_cmd_fn handler;
};

// Builds the lookup array from the rows. Each row's type is used directly as an index and
// operator[] does not check it, so N must be larger than the highest type listed. If a type were
// listed twice, the later row would win.
template <size_t N, size_t M>
constexpr std::array<covrad_cmd_fn, N> handler_table(const handler_row (&rows)[M])
{
    // Value-initialised, so a type without a row reads as a null handler, which the dispatcher
    // takes as a refusal.
    std::array<covrad_cmd_fn, N> table{};
    for (const auto &row : rows)
        table[row.type] = row.handler;
    return table;
}

// Commands that need a privileged caller. Being in this list has a second effect: after such a
// command the dispatcher arms the state tick at once, whether the command succeeded or failed.
constexpr handler_row privileged_rows[] = {
    {COVRAD_MSG_ADD_CONTROL, covrad_ctl_cmd_add_control},
    {COVRAD_MSG_REMOVE_CONTROL, covrad_ctl_cmd_remove_control},
    {COVRAD_MSG_MODIFY_CONTROL, covrad_ctl_cmd_modify_control},
    {COVRAD_MSG_ADD_RADIO, covrad_ctl_cmd_add_radio},
    {COVRAD_MSG_REMOVE_RADIO, covrad_ctl_cmd_remove_radio},
    {COVRAD_MSG_MODIFY_RADIO, covrad_ctl_cmd_modify_radio},
    {COVRAD_MSG_ADD_SERVICE, covrad_ctl_cmd_add_service},
    {COVRAD_MSG_REMOVE_SERVICE, covrad_ctl_cmd_remove_service},
    {COVRAD_MSG_MODIFY_SERVICE, covrad_ctl_cmd_modify_service},
    {COVRAD_MSG_MODIFY_FLOW, covrad_ctl_cmd_modify_flow},
};

// Commands open to every caller. A row placed here is reachable without privilege and does not arm
// the state tick, so a command that changes state belongs in the list above.
constexpr handler_row public_rows[] = {
    {COVRAD_MSG_GET_MEMPOOL, covrad_ctl_cmd_get_mempool},
    {COVRAD_MSG_DUMP_MEMPOOLS, covrad_ctl_cmd_dump_mempools},
    {COVRAD_MSG_GET_CONTROL, covrad_ctl_cmd_get_control},
    {COVRAD_MSG_DUMP_CONTROLS, covrad_ctl_cmd_dump_controls},
    {COVRAD_MSG_GET_PORT, covrad_ctl_cmd_get_port},
    {COVRAD_MSG_GET_DEVICE, covrad_ctl_cmd_get_device},
    {COVRAD_MSG_GET_RADIO, covrad_ctl_cmd_get_radio},
    {COVRAD_MSG_DUMP_RADIOS, covrad_ctl_cmd_dump_radios},
    {COVRAD_MSG_GET_SERVICE, covrad_ctl_cmd_get_service},
    {COVRAD_MSG_DUMP_SERVICES, covrad_ctl_cmd_dump_services},
    {COVRAD_MSG_DUMP_BINDINGS, covrad_ctl_cmd_dump_bindings},
    {COVRAD_MSG_GET_VIF, covrad_ctl_cmd_get_vif},
    {COVRAD_MSG_DUMP_VIFS, covrad_ctl_cmd_dump_vifs},
    {COVRAD_MSG_GET_VAP, covrad_ctl_cmd_get_vap},
    {COVRAD_MSG_DUMP_VAPS, covrad_ctl_cmd_dump_vaps},
    {COVRAD_MSG_GET_FLOW, covrad_ctl_cmd_get_flow},
    {COVRAD_MSG_DUMP_FLOWS, covrad_ctl_cmd_dump_flows},
    {COVRAD_MSG_GET_SURVEY, covrad_ctl_cmd_get_survey},
    {COVRAD_MSG_DUMP_SURVEYS, covrad_ctl_cmd_dump_surveys},
};

} // namespace

const std::array<covrad_cmd_fn, COVRAD_NUM_PRIVILEGED_HANDLERS> covrad_ctl_privileged_handlers =
    handler_table<COVRAD_NUM_PRIVILEGED_HANDLERS>(privileged_rows);
const std::array<covrad_cmd_fn, COVRAD_NUM_PUBLIC_HANDLERS> covrad_ctl_public_handlers =
    handler_table<COVRAD_NUM_PUBLIC_HANDLERS>(public_rows);

namespace
{

// Least age in milliseconds that the counters must exceed before a command makes them be read
// again.
constexpr uint32_t STATS_REFRESH_MS = 1000;

// Turns the message buffer into a status reply and returns the reply's size. It writes over the
// request in place, so anything still needed from the request must be read before the call. An
// error of 0 reports success.
int answer_status(struct covrad_msg *msg, size_t capacity, int error)
{
    covrad_msg_init(msg, COVRAD_MSG_STATUS);
    msg->status = (uint32_t)error;
    return (int)covrad_msg_size(msg, capacity);
}

// Sends a message built by a notifier to every subscriber of the group.
void notify(struct covrad_ctl *ctl, enum covrad_event_group group, const struct covrad_msg *msg,
            size_t size)
{
    // The size passed by the notifier must agree with the size that the message type implies; a
    // notifier whose buffer does not fit its type stops here.
    ASSERT(covrad_msg_size(msg, size) == size);
    if (!ctl->userver)
        return;
    // The safe form of the walk is used so that a subscriber may leave the list while it is being
    // notified.
    list_for_each_safe(pos, &ctl->subscribers[group]) userver_notify(ctl->userver, pos, msg, size);
}

} // namespace

// Brings the counters of running radios' VIFs, running services' VAPs and all flows up to date, at
// most about once a second however many commands arrive. Between refreshes, commands see the
// values of the last one.
void covrad_ctl_refresh_stats(struct covrad_ctl *ctl)
{
    uint32_t now = time_now_ms();
    // The unsigned subtraction keeps working when the millisecond clock wraps: with stats_time
    // 0xFFFFFF00 and now 1000 the difference is 1256, so a refresh is due. A difference of exactly
    // 1000 is still too recent.
    if ((uint32_t)(now - ctl->stats_time) <= STATS_REFRESH_MS)
        return;
    list_for_each(pos, &ctl->radios[COVRAD_LIST_RUNNING])
    {
        auto radio = list_entry(pos, struct covrad_radio, link);
        for (struct covrad_vif *vif = covrad_table_first_vif(ctl->table, radio->mib.covraRadioId);
             vif; vif = covrad_table_next_vif(vif))
            covrad_ctl_update_vif(radio, vif, nullptr);
    }
    list_for_each(pos, &ctl->services[COVRAD_LIST_RUNNING])
    {
        auto service = list_entry(pos, struct covrad_service, link);
        // Without an interface the first index has no meaning, and it is the key for the VAP
        // lookup below.
        if (!service->mib.covraServiceIfCount)
            continue;
        for (struct covrad_vap *vap =
                 covrad_table_first_vap(ctl->table, service->mib.covraServiceIfIndices[0]);
             vap; vap = covrad_table_next_vap(vap))
            covrad_ctl_update_vap(service, vap);
    }
    {
        // The flow walk runs under the table's lock; the inner block ends the guard as soon as the
        // walk is done.
        hashtable_lock_guard guard(ctl->table->flows_by_id);
        for (struct covrad_flow *flow = covrad_table_first_flow(ctl->table); flow;
             flow = covrad_table_next_flow(ctl->table, flow))
            covrad_ctl_update_flow(flow);
    }
    // Stores the time taken at the start, so the time spent refreshing counts towards the next
    // interval.
    ctl->stats_time = now;
}

// Checks one request, refreshes the state it may report, picks a handler and returns the length of
// the reply, which is built in the request's own buffer. A handler returns a positive length for a
// reply it wrote itself, 0 for plain success or a negative value with errno set; the last two
// become status replies here.
int covrad_ctl_handle_command(void *arg, void *buffer, size_t length, size_t capacity,
                              int privileged)
{
    auto ctl = static_cast<struct covrad_ctl *>(arg);
    auto msg = static_cast<struct covrad_msg *>(buffer);

    // Shorter than a header is always short: the need is 8 at least.
    size_t need = length >= COVRAD_MSG_HDRLEN ? covrad_msg_size(msg, length) : COVRAD_MSG_HDRLEN;
    // A size of 0 means the type has no known layout. This has to be tested before the length
    // comparison, which a need of 0 would always pass.
    if (need == 0) {
        LOG(LOG_MOD_COVRAD, LOG_DEBUG1, "Discarding unknown control command %zu bytes", length);
        return answer_status(msg, capacity, EBADMSG);
    }
    if (length < need) {
        LOG(LOG_MOD_COVRAD, LOG_DEBUG1, "Discarding short control command %zu bytes", length);
        return answer_status(msg, capacity, EBADMSG);
    }

    // Done before the handler runs, so that get and dump commands answer with current values.
    covrad_ctl_update_control(ctl);
    covrad_ctl_refresh_stats(ctl);

    // Copied out because the handler may write its reply over the request, while the name derived
    // from it is still logged afterwards.
    const uint32_t type = msg->type;
    const char *name = covrad_msg_name(type);
    covrad_cmd_fn handler = nullptr;
    bool privileged_handler = false;
    if (type < COVRAD_NUM_PUBLIC_HANDLERS)
        handler = covrad_ctl_public_handlers[type];
    // Only the exact value 1 counts as privileged; any other value is treated as an ordinary
    // caller. For a privileged caller a handler in this table takes precedence over a public one
    // of the same type.
    if (privileged == 1 && type < COVRAD_NUM_PRIVILEGED_HANDLERS &&
        covrad_ctl_privileged_handlers[type]) {
        handler = covrad_ctl_privileged_handlers[type];
        privileged_handler = true;
    }
    // Reached both for a privileged command from an ordinary caller and for a type that has no
    // handler at all; both get EPERM.
    if (!handler) {
        LOG(LOG_MOD_COVRAD, LOG_DEBUG1, "Permission denied for control command %s", name);
        return answer_status(msg, capacity, EPERM);
    }

    LOG(LOG_MOD_COVRAD, LOG_DEBUG2, "Executing control command %s", name);
    // Cleared so that a handler failing without setting errno is reported as EINVAL and not with
    // an error left over from earlier work.
    errno = 0;
    int result = handler(ctl, msg, capacity, privileged == 1);
    if (result < 0) {
        // Saved before logging, which could change errno.
        int err = errno ? errno : EINVAL;
        LOG(LOG_MOD_COVRAD, LOG_DEBUG1, "Control command %s failed: %s", name, strerror(err));
        result = answer_status(msg, capacity, err);
    } else if (result == 0) {
        result = answer_status(msg, capacity, 0);
    }
    // Whatever a modifying command did, the state tick reconciles it now.
    if (privileged_handler)
        covrad_ctl_arm_tick(ctl, 0);
    return result;
}

// Puts a subscriber on the list of the event group named by the first four bytes of the data;
// further bytes are ignored. On -1 the subscriber has been linked to no list.
int covrad_ctl_handle_subscribe(void *arg, struct list *subscriber, const void *data, size_t length,
                                int)
{
    auto ctl = static_cast<struct covrad_ctl *>(arg);
    if (length < 4) {
        LOG(LOG_MOD_COVRAD, LOG_DEBUG1, "Discarding short control command %zu bytes", length);
        return -1;
    }
    uint32_t type;
    // Copied bytewise because the data carries no promise of alignment for a 32-bit read.
    memcpy(&type, data, sizeof(type));
    int group = covrad_event_group_of(type);
    if (group < 0) {
        LOG(LOG_MOD_COVRAD, LOG_DEBUG1, "Invalid event group %u", type);
        return -1;
    }
    list_append(&ctl->subscribers[group], subscriber);
    LOG(LOG_MOD_COVRAD, LOG_DEBUG2, "Subscribe %s", covrad_msg_name(type));
    return 0;
}

// ---- notifiers ----

void covrad_ctl_notify_port(struct covrad_ctl *ctl, enum covrad_event_group group)
{
    alignas(8) uint8_t buf[COVRAD_MSG_HDRLEN + sizeof(struct covraPort)];
    auto msg = covrad_msg_init(buf, COVRAD_MSG_NEW_PORT + (group - COVRAD_EVENT_NEW_PORT));
    msg->u.port = ctl->port;
    notify(ctl, group, msg, sizeof(buf));
}

// Only two events exist here: any group other than the new-control one is sent as a deletion.
void covrad_ctl_notify_control(struct covrad_ctl *ctl, const struct covrad_control *control,
                               enum covrad_event_group group)
{
    alignas(8) uint8_t buf[COVRAD_MSG_HDRLEN + sizeof(struct covraControl)];
    auto msg = covrad_msg_init(buf, group == COVRAD_EVENT_NEW_CONTROL ? COVRAD_MSG_NEW_CONTROL
                                                                      : COVRAD_MSG_DELETE_CONTROL);
    msg->u.control = control->mib;
    notify(ctl, group, msg, sizeof(buf));
}

void covrad_ctl_notify_device(struct covrad_ctl *ctl, enum covrad_event_group group)
{
    alignas(8) uint8_t buf[COVRAD_MSG_HDRLEN + sizeof(struct covraDevice)];
    auto msg = covrad_msg_init(buf, COVRAD_MSG_NEW_DEVICE + (group - COVRAD_EVENT_NEW_DEVICE));
    msg->u.device = ctl->mib;
    // The login key is wiped from the outgoing copy only; ctl->mib keeps it.
    memset(msg->u.device.covraLoginKey, 0, sizeof(msg->u.device.covraLoginKey));
    notify(ctl, group, msg, sizeof(buf));
}

void covrad_ctl_notify_radio(struct covrad_ctl *ctl, const struct covrad_radio *radio,
                             enum covrad_event_group group)
{
    alignas(8) uint8_t buf[COVRAD_MSG_HDRLEN + sizeof(struct covrad_msg_radio)];
    auto msg = covrad_msg_init(buf, group == COVRAD_EVENT_NEW_RADIO ? COVRAD_MSG_NEW_RADIO
                                                                    : COVRAD_MSG_DELETE_RADIO);
    msg->u.new_radio.radio = radio->mib;
    // The PHY details come from the data plane and are asked for only while there is a handle to
    // it.
    if (ctl->vantrel)
        vtrc_get_device_phy(ctl->vantrel, radio->mib.covraRadioIfIndex, &msg->u.new_radio.phy);
    notify(ctl, group, msg, sizeof(buf));
}

void covrad_ctl_notify_service(struct covrad_ctl *ctl, const struct covrad_service *service,
                               enum covrad_event_group group)
{
    alignas(8) uint8_t buf[COVRAD_MSG_HDRLEN + sizeof(struct covrad_msg_service)];
    auto msg = covrad_msg_init(buf, group == COVRAD_EVENT_NEW_SERVICE ? COVRAD_MSG_NEW_SERVICE
                                                                      : COVRAD_MSG_DELETE_SERVICE);
    msg->u.service.service = service->mib;
    msg->u.service.auth = service->config;
    // The copied configuration includes the PSK, which must be cleared before the message reaches
    // subscribers. The service's own configuration is untouched.
    dot11_auth_config_clear_psk(&msg->u.service.auth);
    notify(ctl, group, msg, sizeof(buf));
}

void covrad_ctl_notify_vif(struct covrad_ctl *ctl, const struct covrad_vif *vif,
                           enum covrad_event_group group)
{
    alignas(8) uint8_t buf[COVRAD_MSG_HDRLEN + sizeof(struct covrad_msg_vif)];
    auto msg = covrad_msg_init(buf, COVRAD_MSG_NEW_VIF + (group - COVRAD_EVENT_NEW_VIF));
    msg->u.vif.vif = vif->mib;
    if (ctl->vantrel) {
        vtrc_get_phy(ctl->vantrel, vif->mib.covraVtrNodeId, &msg->u.vif.phy);
        vtrc_get_lmac(ctl->vantrel, vif->mib.covraVtrNodeId, &msg->u.vif.lmac);
    }
    notify(ctl, group, msg, sizeof(buf));
}

void covrad_ctl_notify_vap(struct covrad_ctl *ctl, const struct covrad_vap *vap,
                           enum covrad_event_group group)
{
    alignas(8) uint8_t buf[COVRAD_MSG_HDRLEN + sizeof(struct covrad_msg_vap)];
    auto msg = covrad_msg_init(buf, COVRAD_MSG_NEW_VAP + (group - COVRAD_EVENT_NEW_VAP));
    msg->u.vap.vap = vap->mib;
    msg->u.vap.auth = vap->auth.config;
    // Same precaution as for services: the authenticator's configuration carries the PSK, and only
    // this copy loses it.
    dot11_auth_config_clear_psk(&msg->u.vap.auth);
    if (ctl->vantrel)
        vtrc_get_hmac(ctl->vantrel, vap->mib.covraVtrNodeId, &msg->u.vap.hmac);
    notify(ctl, group, msg, sizeof(buf));
}

void covrad_ctl_notify_flow(struct covrad_ctl *ctl, struct covrad_flow *flow,
                            enum covrad_event_group group)
{
    // Refreshes the flow's record first, so that the event, a deletion included, carries its
    // latest values.
    covrad_ctl_update_flow(flow);
    // The message ends right after the station's RSNA record, so the buffer is measured up to that
    // member plus its size and not with sizeof of the whole body.
    alignas(8) uint8_t buf[COVRAD_MSG_HDRLEN + offsetof(struct covrad_msg_flow, rsna) +
                           sizeof(struct dot11_rsna_mib)];
    auto msg = covrad_msg_init(buf, COVRAD_MSG_NEW_FLOW + (group - COVRAD_EVENT_NEW_FLOW));
    struct covrad_msg_flow *body = &msg->u.new_flow;
    body->flow = flow->mib;
    const struct covraFlow *f = &flow->mib;
    // A node id of 0 means the flow has no node on that side, so there is no station entry to
    // fetch. The radio and service sides are tested separately because a flow may have just one of
    // them.
    if (ctl->vantrel && f->covraVtrRadioNodeId)
        vtrc_get_lsta(ctl->vantrel, f->covraVtrRadioNodeId, &f->covraVtrFlowId, &body->lsta);
    if (ctl->vantrel && f->covraVtrServiceNodeId)
        vtrc_get_hsta(ctl->vantrel, f->covraVtrServiceNodeId, &f->covraVtrFlowId, &body->hsta);
    body->rsna = flow->sta.mib;
    notify(ctl, group, msg, sizeof(buf));
}
