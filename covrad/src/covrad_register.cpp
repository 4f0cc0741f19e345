// Registration of the device, its radios and its services with the
// controller (Register, Inform, Accept, Configure, Unregister), the device
// configuration with its regulatory and environment restarts, and the local
// side: finding radios and services, creating a radio from its record, and
// moving radios and services between the three registration lists when
// they stop, fail or go.
#include <cerrno>
#include <cstring>
#include <vector>

#include "covrad/covrad.h"
#include "covrad/covrad_ctl.h"
#include "covrad/covrad_flow.h"
#include "covrad/covrad_binding.h"
#include "covrad/covrad_radio.h"
#include "covrad/covrad_server.h"
#include "covrad/covrad_service.h"
#include "covrad/covrad_table.h"
#include "libcommon/clock.h"
#include "libcommon/log.h"
#include "libcommon/schedule.h"
#include "libcommon/strings.h"
#include "libcovra/covra_convert.h"
#include "libdriver/nl80211.h"
#include "vtrc/vantrelc.h"

// Prints 16 bytes as lowercase hex in the 8-4-4-4-12 grouping of a UUID, to be paired with
// UUID_ARG for the arguments.
#define UUID_FMT "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x"
// The argument is evaluated sixteen times, so pass a plain pointer or array and no expression with
// side effects. It must have at least 16 readable bytes.
#define UUID_ARG(u)                                                                                \
    (u)[0], (u)[1], (u)[2], (u)[3], (u)[4], (u)[5], (u)[6], (u)[7], (u)[8], (u)[9], (u)[10],       \
        (u)[11], (u)[12], (u)[13], (u)[14], (u)[15]

namespace
{

// Walks the lists in index order and returns the first object the predicate accepts, or nullptr. T
// must embed its list node as a member called link, because list_entry works back from the node to
// the object. The predicate must not move or delete objects, since the walk still stands on the
// current node.
template <typename T, typename Pred> T *find_in_lists(struct list *lists, Pred pred)
{
    for (unsigned k = 0; k < COVRAD_NUM_LISTS; k++)
        list_for_each(pos, &lists[k])
        {
            T *object = list_entry(pos, T, link);
            if (pred(object))
                return object;
        }
    return nullptr;
}

// The object's radio device in the data plane, for the subscriptions.
constexpr uint32_t device_object(uint32_t ifindex)
{
    return ifindex | VANTRELD_OBJECT_DEVICE;
}

// Undoes what covrad_ctl_create_radio set up in the data plane: both subscriptions first, then the
// device itself. The results are not looked at, so it also serves a creation that stopped halfway.
// Without a data plane connection there is nothing to undo.
void forget_radio_device(struct covrad_ctl *ctl, uint32_t ifindex)
{
    if (!ctl->vantrel)
        return;
    vtrc_unsubscribe_divert(ctl->vantrel, ifindex);
    vtrc_unsubscribe_private(ctl->vantrel, device_object(ifindex));
    vtrc_remove_device(ctl->vantrel, ifindex, nullptr);
}

// Every flow of a radio or service interface goes.
void remove_flows(struct covrad_ctl *ctl,
                  struct covrad_flow *(*first)(struct covrad_table *, uint32_t), uint32_t ifindex)
{
    // Index 0 stands for "no interface", which is also what service_ifindex returns for a service
    // without one.
    if (!ifindex)
        return;
    // Asks for the first flow again after each removal instead of stepping to a next one, because
    // the flow just handled is gone. The loop therefore relies on covrad_ctl_remove_flow taking
    // the flow out of the table.
    while (struct covrad_flow *flow = first(ctl->table, ifindex))
        covrad_ctl_remove_flow(ctl, flow);
}

// The first interface of the service, or 0 when it has none. Callers test for 0 before using the
// result as an interface.
uint32_t service_ifindex(const struct covrad_service *service)
{
    return service->mib.covraServiceIfCount ? service->mib.covraServiceIfIndices[0] : 0;
}

} // namespace

// The object goes to the tail of the target list, so objects keep the order in which they arrived.
// Moving to the list it is already on is allowed and just puts it last. Neither the object's
// status nor the counters change here; callers set the status themselves.
void covrad_ctl_move(struct list *link, struct list *to)
{
    list_unlink(link);
    list_append(to, link);
}

// Compares 6 bytes, so a caller with an id from a message must check its length first, as
// covrad_ctl_handle_radio_configure does. The search covers the three lists, so a radio is found
// whatever its registration state.
struct covrad_radio *covrad_ctl_find_radio(struct covrad_ctl *ctl, const uint8_t *radio_id)
{
    return find_in_lists<struct covrad_radio>(ctl->radios, [&](const struct covrad_radio *r) {
        return memcmp(r->mib.covraRadioId, radio_id, 6) == 0;
    });
}

struct covrad_radio *covrad_ctl_find_radio_by_ifindex(struct covrad_ctl *ctl, uint32_t ifindex)
{
    // A lookup for 0 would otherwise match a radio whose record carries no interface index.
    if (!ifindex)
        return nullptr;
    return find_in_lists<struct covrad_radio>(ctl->radios, [&](const struct covrad_radio *r) {
        return r->mib.covraRadioIfIndex == ifindex;
    });
}

// Looks at the first interface of a service and skips services that have none, whose index slot
// holds no meaningful value.
struct covrad_service *covrad_ctl_find_service_by_ifindex(struct covrad_ctl *ctl, uint32_t ifindex)
{
    return find_in_lists<struct covrad_service>(ctl->services, [&](const struct covrad_service *s) {
        return s->mib.covraServiceIfCount && s->mib.covraServiceIfIndices[0] == ifindex;
    });
}

// Reads 16 bytes from service_id, so the caller must have checked that the id is at least that
// long.
struct covrad_service *covrad_ctl_find_service(struct covrad_ctl *ctl, const uint8_t *service_id)
{
    return find_in_lists<struct covrad_service>(ctl->services, [&](const struct covrad_service *s) {
        return memcmp(s->mib.covraServiceId, service_id, 16) == 0;
    });
}

// ---- radios ----

struct covrad_radio *covrad_ctl_create_radio(struct covrad_ctl *ctl,
                                             const struct covraRadio *record)
{
    // Failure is reported as nullptr with errno set, which restart_radios prints. The two missing
    // prerequisites get their own codes: EOPNOTSUPP without nl80211 and ENOTCONN without the data
    // plane.
    if (!ctl->nl80211) {
        errno = EOPNOTSUPP;
        return nullptr;
    }
    struct vtrc *vtrc = ctl->vantrel;
    if (!vtrc) {
        errno = ENOTCONN;
        return nullptr;
    }
    uint32_t ifindex = record->covraRadioIfIndex;
    struct vtrd_dev_mib dev = {};
    dev.vtrDevId = ifindex;
    dev.vtrDevPort.vtrPortFlags = VTRD_ENCAP_RADIOTAP;
    // If the device cannot be added, nothing has been set up yet and a plain return is enough.
    // From here on a failure has to go through forget_radio_device.
    if (vtrc_add_device(vtrc, &dev) < 0)
        return nullptr;

    struct dot11_phy_mib phy;
    struct dot11_lmac_mib lmac;
    struct covrad_radio *radio = nullptr;
    // The steps form a chain in which any failure leaves radio null and falls through to the
    // common cleanup below. The PHY attributes are read first because they are changed and written
    // back, and the radio object comes last, once its attributes and subscriptions are in place.
    if (vtrc_get_device_phy(vtrc, ifindex, &phy) == 0) {
        // The third character of the country string is the environment.
        static const char env_char[] = {0, ' ', 'I', 'O'};
        // The range check guards the table index. An environment outside it leaves the third
        // character as the device reported it. The value comes from the device configuration, so
        // covrad_ctl_configure_device must store a new environment before it rebuilds the radios.
        if (ctl->mib.covraEnvironment >= COVRA_ENVIRONMENT_ANY &&
            ctl->mib.covraEnvironment <= COVRA_ENVIRONMENT_OUTDOOR)
            phy.dot11CountryString[2] = env_char[ctl->mib.covraEnvironment];
        // The LMAC attributes are read after the PHY has been tuned, so the radio is created from
        // the values that hold under the new setting.
        if (vtrc_tune_phy(vtrc, ifindex, &phy) == 0 &&
            vtrc_get_device_lmac(vtrc, ifindex, &lmac) == 0 &&
            vtrc_subscribe_divert(vtrc, ifindex) == 0 &&
            vtrc_subscribe_private(vtrc, device_object(ifindex)) == 0)
            radio = covrad_radio_create(ctl, record, &phy, &lmac);
    }
    if (!radio) {
        // The cleanup calls may overwrite errno, so the cause of the failure is kept across them
        // for the caller.
        int err = errno;
        forget_radio_device(ctl, ifindex);
        errno = err;
        return nullptr;
    }
    // A new radio starts on the configure list, not yet registered. The count raised here is
    // lowered again in covrad_ctl_delete_radio. The tick is not armed here; callers such as
    // covrad_ctl_retry_restarts do that.
    list_append(&ctl->radios[COVRAD_LIST_CONFIGURE], &radio->link);
    ctl->num_radios++;
    return radio;
}

// Takes a radio out of service and tells the controller, but keeps the object so it can register
// again. Flows go first, while the radio is still bound. The radio ends on the configure list;
// covrad_ctl_requeue_radio or covrad_ctl_delete_radio decides what happens next.
void covrad_ctl_stop_radio(struct covrad_ctl *ctl, struct covrad_radio *radio)
{
    remove_flows(ctl, covrad_table_first_radio_flow, radio->mib.covraRadioIfIndex);
    covrad_radio_release_all(radio);
    covrad_radio_clear_bindings(radio);
    covrad_ctl_bind_local_services(ctl, radio);
    covrad_ctl_notify_radio(ctl, radio, COVRAD_EVENT_DELETE_RADIO);
    // Outstanding requests and the inform timer are cancelled before the Unregister goes out, so
    // that neither a late reply nor a periodic Inform acts on a radio that has left.
    covra_cancel(&ctl->session, &radio->requests[0]);
    covra_cancel(&ctl->session, &radio->requests[1]);
    if (ctl->sched)
        schedule_cancel_timer(ctl->sched, &radio->timer);
    covrad_ctl_move(&radio->link, &ctl->radios[COVRAD_LIST_CONFIGURE]);
    radio->mib.covraRadioStatus = COVRA_STATUS_CONFIGURE;
    Covra_PDU_t pdu;
    memset(&pdu, 0, sizeof(pdu));
    pdu.present = Covra_PDU_PR_radioUnregister;
    pdu.choice.radioUnregister.radioId.buf = radio->mib.covraRadioId;
    pdu.choice.radioUnregister.radioId.size = 6;
    // The session id is the one from the last successful covrad_ctl_register_radio, which ties the
    // Unregister to that registration. The request is sent without a request slot or context, so
    // no reply is tracked and a failure to send is ignored.
    pdu.choice.radioUnregister.sessionId = radio->session_id;
    covrad_ctl_request(ctl, &pdu, nullptr, nullptr);
}

// The local counterpart of covrad_ctl_stop_radio: it drops flows and bindings and moves the radio
// to the configure list, but sends no Unregister, raises no delete event and leaves pending
// requests and the timer alone.
void covrad_ctl_disable_radio(struct covrad_ctl *ctl, struct covrad_radio *radio)
{
    remove_flows(ctl, covrad_table_first_radio_flow, radio->mib.covraRadioIfIndex);
    covrad_radio_release_all(radio);
    covrad_radio_clear_bindings(radio);
    covrad_ctl_bind_local_services(ctl, radio);
    covrad_ctl_move(&radio->link, &ctl->radios[COVRAD_LIST_CONFIGURE]);
    // The old status decides the new one. A radio still waiting for its Accept ends in failure,
    // while one that was running goes back to configure.
    radio->mib.covraRadioStatus = radio->mib.covraRadioStatus == COVRA_STATUS_WAITING
                                      ? COVRA_STATUS_FAILURE
                                      : COVRA_STATUS_CONFIGURE;
}

// Frees the radio, so the pointer is invalid afterwards. Requests, subscriptions and the timer
// refer to the object or its interface and are withdrawn first. It sends no Unregister: for a
// registered radio, call covrad_ctl_stop_radio before this, as restart_radios does.
void covrad_ctl_delete_radio(struct covrad_ctl *ctl, struct covrad_radio *radio)
{
    covra_cancel(&ctl->session, &radio->requests[0]);
    covra_cancel(&ctl->session, &radio->requests[1]);
    forget_radio_device(ctl, radio->mib.covraRadioIfIndex);
    if (ctl->sched)
        schedule_cancel_timer(ctl->sched, &radio->timer);
    list_remove(&radio->link);
    covrad_radio_delete(radio);
    ctl->num_radios--;
}

// Puts the radio back in line for registration and asks for a tick after a delay of 4000, not at
// once. The status is left as it is.
void covrad_ctl_requeue_radio(struct covrad_ctl *ctl, struct covrad_radio *radio)
{
    covrad_ctl_move(&radio->link, &ctl->radios[COVRAD_LIST_CONFIGURE]);
    covrad_ctl_arm_tick(ctl, 4000);
}

// ---- services ----

void covrad_ctl_stop_service(struct covrad_ctl *ctl, struct covrad_service *service)
{
    // Flows are looked up by the service's first interface. A service without one has index 0, and
    // remove_flows returns at once.
    remove_flows(ctl, covrad_table_first_service_flow, service_ifindex(service));
    covrad_ctl_notify_service(ctl, service, COVRAD_EVENT_DELETE_SERVICE);
    covra_cancel(&ctl->session, &service->requests);
    if (ctl->sched)
        schedule_cancel_timer(ctl->sched, &service->timer);
    covrad_ctl_move(&service->link, &ctl->services[COVRAD_LIST_CONFIGURE]);
    service->mib.covraServiceStatus = COVRA_STATUS_CONFIGURE;
    Covra_PDU_t pdu;
    memset(&pdu, 0, sizeof(pdu));
    pdu.present = Covra_PDU_PR_serviceUnregister;
    pdu.choice.serviceUnregister.serviceId.buf = service->mib.covraServiceId;
    pdu.choice.serviceUnregister.serviceId.size = 16;
    // As with radios, the id of the last successful registration is sent, and no reply is tracked.
    pdu.choice.serviceUnregister.sessionId = service->session_id;
    covrad_ctl_request(ctl, &pdu, nullptr, nullptr);
}

// Ends the service locally without an Unregister or a delete event, in contrast to
// covrad_ctl_stop_service. Pending requests and the timer stay as they are.
void covrad_ctl_disable_service(struct covrad_ctl *ctl, struct covrad_service *service)
{
    remove_flows(ctl, covrad_table_first_service_flow, service_ifindex(service));
    covrad_ctl_move(&service->link, &ctl->services[COVRAD_LIST_CONFIGURE]);
    // The same rule as for radios: waiting becomes failure, any other status becomes configure.
    service->mib.covraServiceStatus = service->mib.covraServiceStatus == COVRA_STATUS_WAITING
                                          ? COVRA_STATUS_FAILURE
                                          : COVRA_STATUS_CONFIGURE;
}

void covrad_ctl_delete_service(struct covrad_ctl *ctl, struct covrad_service *service)
{
    // Cancelled before the object is freed, since the request was made with the service as its
    // context.
    covra_cancel(&ctl->session, &service->requests);
    // The service's Ethernet device, unless its interface is a radio's BSS.
    uint32_t ifindex = service_ifindex(service);
    if (ctl->vantrel && ifindex && ifindex != service->mib.covraRadioBSSIfIndex)
        vtrc_remove_device(ctl->vantrel, ifindex, nullptr);
    if (ctl->sched)
        schedule_cancel_timer(ctl->sched, &service->timer);
    list_remove(&service->link);
    covrad_service_delete(service);
    ctl->num_services--;
}

// Same delayed retry as covrad_ctl_requeue_radio, with the status left untouched.
void covrad_ctl_requeue_service(struct covrad_ctl *ctl, struct covrad_service *service)
{
    covrad_ctl_move(&service->link, &ctl->services[COVRAD_LIST_CONFIGURE]);
    covrad_ctl_arm_tick(ctl, 4000);
}


// ---- messages ----

namespace
{

uint32_t now_seconds()
{
    // time_now is a cached clock. Both fields at zero mean it has not been filled yet, so it is
    // refreshed once here; otherwise the cached value is good enough for a start time.
    if (time_now.tv_sec == 0 && time_now.tv_usec == 0)
        time_update();
    return (uint32_t)time_now.tv_sec;
}

// Borrows the memory instead of copying it. The data must stay in place until the message has been
// sent, and the octet string must not be released with a function that frees its buffer. The const
// is cast away only to fit the field type.
void set_octets(OCTET_STRING_t *out, const void *data, size_t size)
{
    out->buf = static_cast<uint8_t *>(const_cast<void *>(data));
    out->size = (int)size;
}

// The length is bounded by the field size, so a field filled to its last byte without a terminator
// is still read within its limits.
void set_text(OCTET_STRING_t *out, const char *text, size_t capacity)
{
    set_octets(out, text, strnlen(text, capacity));
}

// A controller's text into a record field of `capacity` bytes: cut where a
// character ends, always terminated; empty when absent.
void copy_text(char *out, size_t capacity, const OCTET_STRING_t *in)
{
    size_t n = 0;
    // An absent, null or empty string skips the copy, and the memset below then clears the whole
    // field.
    if (in && in->buf && in->size > 0) {
        n = (size_t)in->size;
        if (n > capacity - 1) {
            // One byte is kept back for the terminator. Example: with a capacity of 8 and 10 bytes
            // of text, n starts at 7. If bytes 6 and 7 form one character, byte 7 is a
            // continuation byte, n drops to 6, and bytes 0 to 5 are copied.
            n = capacity - 1;
            // Back over the continuation bytes of a character the cut split,
            // and over its lead byte.
            while (n > 0 && (in->buf[n] & 0xc0) == 0x80)
                n--;
        }
        memcpy(out, in->buf, n);
    }
    // Clears the entire rest of the field, not just one byte. covrad_ctl_configure_device compares
    // country codes with memcmp, so leftover bytes behind a short code would look like a change
    // and restart the radios.
    memset(out + n, 0, capacity - n);
}

bool capitals(const char *code)
{
    // An empty string fails on its first character, so the second is read only when the first is a
    // capital. Lower case and digits do not count.
    return code[0] >= 'A' && code[0] <= 'Z' && code[1] >= 'A' && code[1] <= 'Z';
}

// The two characters of a country code for the log: "00" unless both are
// capitals.
const char *country_text(const char *code, char out[3])
{
    out[0] = capitals(code) ? code[0] : '0';
    out[1] = capitals(code) ? code[1] : '0';
    out[2] = '\0';
    return out;
}

// The parts of a device record an Accept or a Configure carries.
template <typename M> void device_record(struct covrad_ctl *ctl, const M *msg, struct covraDevice *rec)
{
    // An absent keepalive becomes 0, which covrad_ctl_configure_device takes as "send no pings".
    rec->covraNATKeepalive = msg->keepalive ? (uint32_t)*msg->keepalive : 0;
    // Automatic falls back to ctl->environment, the same value covrad_ctl_register_device reports
    // to the controller.
    rec->covraEnvironment = msg->environment == Environment_auto ? ctl->environment
                                                                 : (uint8_t)msg->environment;
    copy_text(rec->covraCountryCode, sizeof(rec->covraCountryCode), msg->countryId);
    copy_text(rec->covraRequestId, sizeof(rec->covraRequestId), msg->firmwareId);
    copy_text(rec->covraFirmwareUrl, sizeof(rec->covraFirmwareUrl), msg->firmwareUrl);
    copy_text(rec->covraLoginKey, sizeof(rec->covraLoginKey), msg->loginKey);
}

// A radio configuration from an Accept or a Configure; `no_limit` is the
// flow maximum when the message gives none.
template <typename M>
void radio_record(const struct covrad_radio *radio, const M *msg, uint16_t no_limit,
                  struct covraRadio *rec)
{
    *rec = radio->mib;
    // The record starts as a copy of the current one, so whatever the message does not cover keeps
    // its value. An absent interval is not such a case: it is set to 0.
    rec->covraInformInterval = msg->informInterval ? (uint32_t)*msg->informInterval : 0;
    rec->covraRadioMaxFlows = msg->flowLimit ? (uint16_t)*msg->flowLimit : no_limit;
    // With a band in the message, both the preference and the band in use are set. Without one,
    // the preference becomes -1 and covraFrequencyBand keeps the value copied from the radio.
    if (msg->frequencyBand) {
        rec->covraPreferredBand = (int8_t)*msg->frequencyBand;
        rec->covraFrequencyBand = (uint8_t)*msg->frequencyBand;
    } else {
        rec->covraPreferredBand = -1;
    }
    covra_power_policy_get(&rec->covraTxPowerControl, &rec->covraTxPowerLimit, &msg->powerPolicy);
    covra_channel_policy_get(&rec->covraChannelWidth, &rec->covraChannelTuning,
                             rec->covraTuneFrequencies, &rec->covraTuneFrequencyCount,
                             COVRA_TUNE_FREQUENCIES_MAX, &msg->channelPolicy);
    rec->covraEnabledPhySet = (uint8_t)covra_phy_modes_from_bits(&msg->enabledModes);
    rec->covraBasicPhySet = (uint8_t)covra_phy_modes_from_bits(&msg->requiredModes);
}

// Applies the epoch rule of configure messages: 1 apply, 0 answered with
// success and ignored.
bool epoch_current(uint32_t epoch, uint32_t stored)
{
    // An equal epoch is applied again, and just a lower one is ignored. With 5 stored, 5 and 6 are
    // applied and 4 is not.
    return epoch >= stored;
}

// Rebuilds every radio under new regulatory settings.  The radios are taken
// from a snapshot: re-created ones land on the configure list, which must
// not be walked again.  One that cannot be re-created is kept for the tick.
void restart_radios(struct covrad_ctl *ctl)
{
    std::vector<struct covrad_radio *> radios;
    for (unsigned k = 0; k < COVRAD_NUM_LISTS; k++)
        list_for_each(pos, &ctl->radios[k])
            radios.push_back(list_entry(pos, struct covrad_radio, link));
    for (struct covrad_radio *radio : radios) {
        // The record is copied because covrad_ctl_delete_radio frees the radio it comes from, and
        // the new radio is built from this copy. Its status is reset so that the new radio begins
        // unregistered.
        struct covraRadio record = radio->mib;
        record.covraRadioStatus = COVRA_STATUS_CONFIGURE;
        // A waiting or running radio has sent a Register, so it is stopped first, which sends the
        // Unregister. Radios in other states are simply deleted.
        if (radio->mib.covraRadioStatus == COVRA_STATUS_WAITING ||
            radio->mib.covraRadioStatus == COVRA_STATUS_RUNNING)
            covrad_ctl_stop_radio(ctl, radio);
        covrad_ctl_delete_radio(ctl, radio);
        if (!covrad_ctl_create_radio(ctl, &record)) {
            LOG(LOG_MOD_COVRAD, LOG_DEBUG1, "Failed to restart radio " MAC_FMT ": %s",
                MAC_ARG(record.covraRadioId), strerror(errno));
            // The saved record is all that remains of the radio at this point.
            // covrad_ctl_retry_restarts tries it again until it succeeds or
            // covrad_ctl_forget_restart drops it.
            if (!array_append(&ctl->restarts, &record))
                LOG(LOG_MOD_COVRAD, LOG_ERROR, "Memory allocation failed");
        }
    }
    // The new radios sit on the configure list, and a tick without delay gets them going.
    covrad_ctl_rearm_tick(ctl, 0);
}

void radio_inform_flows(struct covrad_ctl *ctl, struct covrad_flow *flow,
                        struct covrad_flow *(*next)(struct covrad_flow *))
{
    // Reports just the flows that are associated and have a route node id, and skips the rest.
    // Used when a radio or service is accepted, so that the controller hears of flows that already
    // exist.
    for (; flow; flow = next(flow))
        if (covrad_table_flow_associated(flow) && flow->mib.covraVtrRouteNodeId)
            covrad_ctl_inform_flow(flow, FlowEvent_update, FlowReason_none);
    (void)ctl;
}

} // namespace

// Tries to create each radio that restart_radios could not bring back. Failed records stay in the
// array for the next round.
void covrad_ctl_retry_restarts(struct covrad_ctl *ctl)
{
    struct array *pending = &ctl->restarts;
    for (size_t i = 0; i < pending->count;) {
        // Taken by value because the memmove below overwrites this slot.
        struct covraRadio record = *array_at<struct covraRadio>(pending, i);
        if (!covrad_ctl_create_radio(ctl, &record)) {
            i++;
            continue;
        }
        LOG(LOG_MOD_COVRAD, LOG_DEBUG1, "Restarted radio " MAC_FMT, MAC_ARG(record.covraRadioId));
        // Closes the gap and leaves i where it is, since the next record has moved into this slot.
        // Example: with 3 records and i at 1, one record moves from slot 2 to slot 1 and the count
        // becomes 2.
        memmove(array_elem(pending, i), array_elem(pending, i + 1),
                (pending->count - i - 1) * sizeof(record));
        pending->count--;
        covrad_ctl_arm_tick(ctl, 0);
    }
    // Nothing else may arm the tick for a long time: a radio still missing
    // is tried again, like a refused registration, until it comes back.
    if (pending->count)
        covrad_ctl_arm_tick(ctl, 4000);
}

// Drops the saved records for an interface, so covrad_ctl_retry_restarts no longer brings that
// radio back. Returns whether there was one. It goes through the whole array, so duplicates for
// the same interface go too.
bool covrad_ctl_forget_restart(struct covrad_ctl *ctl, uint32_t ifindex)
{
    struct array *pending = &ctl->restarts;
    bool found = false;
    for (size_t i = 0; i < pending->count;) {
        if (array_at<struct covraRadio>(pending, i)->covraRadioIfIndex != ifindex) {
            i++;
            continue;
        }
        memmove(array_elem(pending, i), array_elem(pending, i + 1),
                (pending->count - i - 1) * sizeof(struct covraRadio));
        pending->count--;
        found = true;
    }
    return found;
}

// Sends the Register and moves the device to waiting; covrad_ctl_handle_device_accept completes
// the step. If the request cannot be sent it returns -1 and changes no state, so the caller may
// simply try again.
int covrad_ctl_register_device(struct covrad_ctl *ctl)
{
    struct covraDevice *mib = &ctl->mib;
    Covra_PDU_t pdu;
    memset(&pdu, 0, sizeof(pdu));
    pdu.present = Covra_PDU_PR_deviceRegister;
    DeviceRegister_t *msg = &pdu.choice.deviceRegister;
    set_octets(&msg->deviceId, mib->covraDeviceId, 6);
    // Device, radios and services draw their session ids from one counter, which advances after a
    // request went out. With the counter at 7 the message carries 8; on success the counter
    // becomes 8, on failure it stays at 7 and 8 is used next time.
    uint32_t session = ctl->session_seq + 1;
    msg->sessionId = session;
    set_text(&msg->firmwareId, mib->covraFirmwareId, sizeof(mib->covraFirmwareId));
    set_text(&msg->modelName, mib->covraModelName, sizeof(mib->covraModelName));
    msg->resetCount = mib->covraResetCount;
    msg->environment = ctl->environment;
    if (covrad_ctl_request(ctl, &pdu, &ctl->device_requests, nullptr) < 0)
        return -1;
    ctl->session_seq = session;
    ctl->device_session = session;
    mib->covraStartTime = now_seconds();
    mib->covraDeviceStatus = COVRA_STATUS_WAITING;
    return 0;
}

// Raises the delete event, cancels the pending device request so that no late Accept is handled,
// and then sends the Unregister with the current device session. No reply is tracked.
void covrad_ctl_unregister_device(struct covrad_ctl *ctl)
{
    covrad_ctl_notify_device(ctl, COVRAD_EVENT_DELETE_DEVICE);
    covra_cancel(&ctl->session, &ctl->device_requests);
    ctl->mib.covraDeviceStatus = COVRA_STATUS_CONFIGURE;
    Covra_PDU_t pdu;
    memset(&pdu, 0, sizeof(pdu));
    pdu.present = Covra_PDU_PR_deviceUnregister;
    set_octets(&pdu.choice.deviceUnregister.deviceId, ctl->mib.covraDeviceId, 6);
    pdu.choice.deviceUnregister.sessionId = ctl->device_session;
    covrad_ctl_request(ctl, &pdu, nullptr, nullptr);
}

void covrad_ctl_handle_device_accept(struct covrad_ctl *ctl, const DeviceAccept_t *msg)
{
    LOG(LOG_MOD_COVRAD, LOG_DEBUG1, "Device " MAC_FMT " enabled", MAC_ARG(ctl->mib.covraDeviceId));
    for (unsigned k = COVRAD_LIST_WAITING; k <= COVRAD_LIST_RUNNING; k++) {
        // A new device registration means radios and services have to register again. Each pass
        // takes the head and moves it to the configure list, so the loop ends when this list is
        // empty. It must not step through the list, as the node it stands on changes lists.
        while (!list_isempty(&ctl->radios[k]))
            covrad_ctl_requeue_radio(ctl,
                                     list_entry(ctl->radios[k]._next, struct covrad_radio, link));
        while (!list_isempty(&ctl->services[k]))
            covrad_ctl_requeue_service(
                ctl, list_entry(ctl->services[k]._next, struct covrad_service, link));
    }
    ctl->mib.covraDeviceStatus = COVRA_STATUS_RUNNING;
    // The requeues above ask for a delayed tick; this one asks for none, so registration can begin
    // right away.
    covrad_ctl_rearm_tick(ctl, 0);
    ctl->device_epoch = (uint32_t)msg->epochId;
    // Starting from the current configuration keeps the fields the Accept does not carry. The
    // control port is filled in here and not in device_record because a Configure has none and
    // keeps the stored one.
    struct covraDevice record = ctl->mib;
    covra_port_address_to_sockaddr(&record.covraControlPort, &msg->controlPort);
    device_record(ctl, msg, &record);
    covrad_ctl_configure_device(ctl, &record);
}

// Returns the status code to answer with, or -1 when the message is dropped because the device is
// not running. The checks go from identity to state to epoch, and nothing is changed until they
// have passed.
int covrad_ctl_handle_device_configure(struct covrad_ctl *ctl, const DeviceConfigure_t *msg)
{
    const uint8_t *id = ctl->mib.covraDeviceId;
    // The length is tested first, so memcmp does not read past a short id. An id of the wrong
    // length is logged as zeros.
    if (msg->deviceId.size != 6 || memcmp(msg->deviceId.buf, id, 6) != 0) {
        static const uint8_t none[6] = {};
        LOG(LOG_MOD_COVRAD, LOG_DEBUG1, "Discarding stale control message for device " MAC_FMT,
            MAC_ARG(msg->deviceId.size == 6 ? msg->deviceId.buf : none));
        return StatusCode_missing;
    }
    if (ctl->mib.covraDeviceStatus != COVRA_STATUS_RUNNING) {
        LOG(LOG_MOD_COVRAD, LOG_DEBUG1, "Dropping control message for device " MAC_FMT " not running",
            MAC_ARG(id));
        return -1;
    }
    if (!epoch_current((uint32_t)msg->epochId, ctl->device_epoch)) {
        LOG(LOG_MOD_COVRAD, LOG_DEBUG1, "Swallowing expired control message for device " MAC_FMT,
            MAC_ARG(id));
        return StatusCode_success;
    }
    LOG(LOG_MOD_COVRAD, LOG_DEBUG1, "Device " MAC_FMT " reconfigured", MAC_ARG(id));
    struct covraDevice record = ctl->mib;
    device_record(ctl, msg, &record);
    // A configuration that cannot be applied (the regulatory domain was
    // refused) is answered as such and leaves everything, epoch included,
    // as it was.
    if (covrad_ctl_configure_device(ctl, &record) < 0)
        return StatusCode_failure;
    ctl->device_epoch = (uint32_t)msg->epochId;
    return StatusCode_success;
}

// Applies a complete record: first country and environment, which may rebuild the radios, then the
// keepalive timer, then the remaining fields. It returns -1 only when the regulatory domain cannot
// be set, and that happens before any field of the stored configuration is touched.
int covrad_ctl_configure_device(struct covrad_ctl *ctl, const struct covraDevice *record)
{
    struct covraDevice *mib = &ctl->mib;
    bool restart = false;
    char country[3];
    // Holds the country code to be stored at the end of the checks. It begins as the current one,
    // so writing it back without a change has no effect.
    memcpy(country, mib->covraCountryCode, 3);
    if (memcmp(mib->covraCountryCode, record->covraCountryCode, 3) != 0) {
        char from[3], to[3];
        LOG(LOG_MOD_COVRAD, LOG_DEBUG1,
            "Restarting all radios due to regulatory domain change from %s to %s",
            country_text(mib->covraCountryCode, from), country_text(record->covraCountryCode, to));
        // Only a code of two capitals is handed to the kernel. Any other value, such as an empty
        // one, sets no domain but is still stored and still restarts the radios.
        if (capitals(record->covraCountryCode)) {
            char code[3] = {record->covraCountryCode[0], record->covraCountryCode[1], '\0'};
            LOG(LOG_MOD_COVRAD, LOG_DEBUG1, "Setting regulatory domain %s", code);
            if (!ctl->nl80211 || nl80211_set_reg(ctl->nl80211, code) < 0) {
                if (!ctl->nl80211)
                    errno = EOPNOTSUPP;
                LOG(LOG_MOD_COVRAD, LOG_DEBUG1, "Failed to set regulatory domain %s: %s", code,
                    strerror(errno));
                return -1;
            }
        }
        memcpy(country, record->covraCountryCode, 3);
        restart = true;
    }
    if (mib->covraEnvironment != record->covraEnvironment) {
        const char *from = covra_mib_sym(covra_mib_sym_covraEnvironmentType, mib->covraEnvironment);
        const char *to = covra_mib_sym(covra_mib_sym_covraEnvironmentType, record->covraEnvironment);
        LOG(LOG_MOD_COVRAD, LOG_DEBUG1,
            "Restarting all radios due to regulatory environment change from %s to %s",
            from ? from : "?", to ? to : "?");
        // Stored before the restart because covrad_ctl_create_radio reads it from ctl->mib to
        // build the country string.
        mib->covraEnvironment = record->covraEnvironment;
        restart = true;
    }
    memcpy(mib->covraCountryCode, country, 3);
    // Runs once even if both country and environment changed, and after both are stored, so the
    // radios come back under the new settings.
    if (restart)
        restart_radios(ctl);

    char text[64];
    const struct sockaddr *port = reinterpret_cast<const struct sockaddr *>(&record->covraControlPort);
    LOG(LOG_MOD_COVRAD, LOG_DEBUG1, "Public control port is %s",
        sockaddr_ntop(port, 0, text, sizeof(text)));
    // The local socket of the same address family as the public port is shown, so that the two log
    // lines can be compared.
    const struct sockaddr *local =
        port->sa_family == AF_INET6 ? reinterpret_cast<const struct sockaddr *>(&ctl->sock6)
                                    : reinterpret_cast<const struct sockaddr *>(&ctl->sock4);
    LOG(LOG_MOD_COVRAD, LOG_DEBUG1, "Local control port is %s",
        sockaddr_ntop(local, SOCKADDR_ADDRONLY, text, sizeof(text)));

    // The old timer goes in every case. If keepalives are now off, or no NAT is seen any more,
    // nothing replaces it; otherwise it starts anew with the new interval.
    if (ctl->sched)
        schedule_cancel_timer(ctl->sched, &ctl->keepalive_timer);
    const auto *public4 = reinterpret_cast<const struct sockaddr_in *>(&record->covraControlPort);
    // A NAT is assumed when the address or the port the controller reports differs from the local
    // IPv4 socket; a changed port alone is enough. Both sides are in network byte order, so they
    // can be compared directly. An IPv6 control port does not start keepalives.
    if (record->covraNATKeepalive && port->sa_family == AF_INET &&
        (public4->sin_addr.s_addr != ctl->sock4.sin_addr.s_addr ||
         public4->sin_port != ctl->sock4.sin_port)) {
        LOG(LOG_MOD_COVRAD, LOG_DEBUG1,
            "NATed control plane detected - scheduling keepalive pings at %us",
            record->covraNATKeepalive);
        if (ctl->sched)
            schedule_add_timer(ctl->sched, &ctl->keepalive_timer,
                               covrad_interval_ms(record->covraNATKeepalive),
                               covrad_ctl_keepalive_cb);
    }
    // The rest is copied field by field, so other members of the record do not reach the stored
    // configuration. The event follows last and thus reports the finished state.
    mib->covraControlPort = record->covraControlPort;
    mib->covraNATKeepalive = record->covraNATKeepalive;
    memcpy(mib->covraRequestId, record->covraRequestId, sizeof(mib->covraRequestId));
    memcpy(mib->covraFirmwareUrl, record->covraFirmwareUrl, sizeof(mib->covraFirmwareUrl));
    memcpy(mib->covraLoginKey, record->covraLoginKey, sizeof(mib->covraLoginKey));
    covrad_ctl_notify_device(ctl, COVRAD_EVENT_NEW_DEVICE);
    return 0;
}

// Sends the Register and moves the radio to the waiting list. If the request fails, the radio
// keeps its list, status and session id, and the session number is not used up.
int covrad_ctl_register_radio(struct covrad_ctl *ctl, struct covrad_radio *radio)
{
    struct covraRadio *mib = &radio->mib;
    Covra_PDU_t pdu;
    memset(&pdu, 0, sizeof(pdu));
    pdu.present = Covra_PDU_PR_radioRegister;
    RadioRegister_t *msg = &pdu.choice.radioRegister;
    set_octets(&msg->radioId, mib->covraRadioId, 6);
    uint32_t session = ctl->session_seq + 1;
    msg->sessionId = session;
    set_octets(&msg->deviceId, ctl->mib.covraDeviceId, 6);
    set_text(&msg->versionId, COVRAD_VERSION, sizeof(COVRAD_VERSION));
    set_text(&msg->driverName, mib->covraDriverName, sizeof(mib->covraDriverName));
    // The mode bits, the band arrays and the borrowed id fields are referenced by the message, not
    // copied into it. The local ones live until this function returns, which covers the call to
    // covrad_ctl_request.
    uint8_t modes[8];
    covra_phy_modes_to_bits(&msg->supportedModes, modes, mib->covraSupportedPhySet);
    FrequencyBand_t bands[6];
    FrequencyBand_t *band_ptrs[6];
    int nbands = 0;
    // Turns the bit set into a list of band numbers. A set of 0x05 gives bands 0 and 2 with nbands
    // at 2. Six bits are examined, matching the size of both arrays, so they cannot overflow.
    for (unsigned b = 0; b < 6; b++)
        if (mib->covraSupportedBandSet & (1u << b)) {
            bands[nbands] = (FrequencyBand_t)b;
            band_ptrs[nbands] = &bands[nbands];
            nbands++;
        }
    msg->supportedBands.list.array = band_ptrs;
    msg->supportedBands.list.count = nbands;
    msg->supportedBands.list.size = nbands;
    msg->frequencyBand = mib->covraFrequencyBand;
    msg->bssCount = mib->covraRadioBSSIfCount;
    // The stored length is capped at the template's maximum, so a larger value does not make the
    // message read beyond the field.
    set_octets(&msg->phyTemplate, mib->covraPHYTemplate,
               mib->covraPHYTemplateLength < COVRA_PHY_TEMPLATE_MAX ? mib->covraPHYTemplateLength
                                                                    : COVRA_PHY_TEMPLATE_MAX);
    if (covrad_ctl_request(ctl, &pdu, &radio->requests[0], radio) < 0)
        return -1;
    ctl->session_seq = session;
    radio->session_id = session;
    // List and status change together, after the request has been sent.
    // covrad_ctl_handle_device_accept goes by the list, while restart_radios and the Configure
    // handler go by the status.
    covrad_ctl_move(&radio->link, &ctl->radios[COVRAD_LIST_WAITING]);
    mib->covraStartTime = now_seconds();
    mib->covraRadioStatus = COVRA_STATUS_WAITING;
    return 0;
}

// Reports the current channel, power and load under the session of the registration. It uses the
// same request slot as the Register, and the result of sending is not checked.
void covrad_ctl_inform_radio(struct covrad_ctl *ctl, struct covrad_radio *radio)
{
    struct covraRadio *mib = &radio->mib;
    Covra_PDU_t pdu;
    memset(&pdu, 0, sizeof(pdu));
    pdu.present = Covra_PDU_PR_radioInform;
    RadioInform_t *msg = &pdu.choice.radioInform;
    set_octets(&msg->radioId, mib->covraRadioId, 6);
    msg->sessionId = radio->session_id;
    msg->cpuLoad = ctl->cpu_load;
    // Declared outside the branch because the message keeps a pointer to it until the request is
    // made. The country is optional and is left out unless both characters are capitals.
    Alpha2_t country;
    memset(&country, 0, sizeof(country));
    if (capitals(mib->covraCountryCode)) {
        set_octets(&country, mib->covraCountryCode, 2);
        msg->countryId = &country;
    }
    msg->frequency = mib->covraCurrentFrequency;
    msg->channelWidth = mib->covraCurrentWidth;
    msg->powerLevel = mib->covraTxPowerLevel;
    covrad_ctl_request(ctl, &pdu, &radio->requests[0], radio);
}

void covrad_ctl_radio_inform_cb(struct timer *timer)
{
    // The timer is embedded in the radio, so the radio is found from the timer's address. This is
    // why the timer must be cancelled before the radio is freed.
    struct covrad_radio *radio = container_of(timer, struct covrad_radio, timer);
    covrad_ctl_inform_radio(radio->ctl, radio);
}

void covrad_ctl_handle_radio_accept(struct covrad_ctl *ctl, const RadioAccept_t *msg,
                                    struct covrad_radio *radio)
{
    // Without a radio as context there is nothing the Accept could apply to.
    if (!radio)
        return;
    // Bindings are dropped and the local services bound again, so the accepted radio starts from a
    // fresh set with nothing left over from an earlier registration.
    covrad_radio_clear_bindings(radio);
    covrad_ctl_bind_local_services(ctl, radio);
    LOG(LOG_MOD_COVRAD, LOG_DEBUG1, "Radio " MAC_FMT " enabled", MAC_ARG(radio->mib.covraRadioId));
    radio_inform_flows(ctl, covrad_table_first_radio_flow(ctl->table, radio->mib.covraRadioIfIndex),
                       covrad_table_next_radio_flow);
    covrad_ctl_move(&radio->link, &ctl->radios[COVRAD_LIST_RUNNING]);
    radio->mib.covraRadioStatus = COVRA_STATUS_RUNNING;
    // Refreshed before radio_record copies the radio's data, so that the new configuration is
    // built on up-to-date values.
    covrad_radio_refresh(radio);
    radio->epoch = (uint32_t)msg->epochId;
    // Without a flow limit the radio keeps the one it has: a limit of 0
    // would refuse every client.
    struct covraRadio record;
    radio_record(radio, msg, radio->mib.covraRadioMaxFlows ? radio->mib.covraRadioMaxFlows : 65535,
                 &record);
    covrad_ctl_configure_radio(ctl, radio, &record);
}

int covrad_ctl_handle_radio_configure(struct covrad_ctl *ctl, const RadioConfigure_t *msg)
{
    static const uint8_t none[6] = {};
    // An id that is not exactly 6 bytes long matches no radio and is logged as zeros, which keeps
    // both the lookup and the log from reading past it.
    const uint8_t *id = msg->radioId.size == 6 ? msg->radioId.buf : none;
    struct covrad_radio *radio = msg->radioId.size == 6 ? covrad_ctl_find_radio(ctl, id) : nullptr;
    if (!radio) {
        LOG(LOG_MOD_COVRAD, LOG_DEBUG1, "Discarding stale control message for radio " MAC_FMT,
            MAC_ARG(id));
        return StatusCode_missing;
    }
    if (radio->mib.covraRadioStatus != COVRA_STATUS_RUNNING) {
        LOG(LOG_MOD_COVRAD, LOG_DEBUG1, "Dropping control message for radio " MAC_FMT " not running",
            MAC_ARG(id));
        // A radio that is known but not running yields -1 in place of a status code, unlike an
        // unknown one, which is answered as missing.
        return -1;
    }
    if (!epoch_current((uint32_t)msg->epochId, radio->epoch)) {
        LOG(LOG_MOD_COVRAD, LOG_DEBUG1, "Swallowing expired control message for radio " MAC_FMT,
            MAC_ARG(id));
        return StatusCode_success;
    }
    LOG(LOG_MOD_COVRAD, LOG_DEBUG1, "Radio " MAC_FMT " reconfigured", MAC_ARG(id));
    radio->epoch = (uint32_t)msg->epochId;
    struct covraRadio record;
    // Without a flow limit a Configure sets the maximum to 65535, the largest value the field
    // holds, whereas an Accept keeps a nonzero limit the radio already has.
    radio_record(radio, msg, 65535, &record);
    return covrad_ctl_configure_radio(ctl, radio, &record) < 0 ? StatusCode_failure
                                                               : StatusCode_success;
}

int covrad_ctl_configure_radio(struct covrad_ctl *ctl, struct covrad_radio *radio,
                               const struct covraRadio *record)
{
    // The result selects the follow-up. 0 means the settings are in force, so the event and an
    // Inform go out. 1 means the radio has to register again: it is stopped, which sends an
    // Unregister, and queued for a later tick, and this still counts as success. Anything else is
    // a failure.
    switch (covrad_radio_configure(radio, record)) {
    case 0:
        covrad_ctl_notify_radio(ctl, radio, COVRAD_EVENT_NEW_RADIO);
        covrad_ctl_inform_radio(ctl, radio);
        return 0;
    case 1:
        covrad_ctl_stop_radio(ctl, radio);
        covrad_ctl_requeue_radio(ctl, radio);
        return 0;
    default:
        return -1;
    }
}

// Follows the same pattern as covrad_ctl_register_radio: the session number, list and status
// change only after the request has been sent, so a failed attempt leaves the service as it was.
int covrad_ctl_register_service(struct covrad_ctl *ctl, struct covrad_service *service)
{
    struct covraService *mib = &service->mib;
    Covra_PDU_t pdu;
    memset(&pdu, 0, sizeof(pdu));
    pdu.present = Covra_PDU_PR_serviceRegister;
    ServiceRegister_t *msg = &pdu.choice.serviceRegister;
    set_octets(&msg->serviceId, mib->covraServiceId, 16);
    uint32_t session = ctl->session_seq + 1;
    msg->sessionId = session;
    set_octets(&msg->deviceId, ctl->mib.covraDeviceId, 6);
    set_text(&msg->versionId, COVRAD_VERSION, sizeof(COVRAD_VERSION));
    set_octets(&msg->essTemplate, mib->covraESSTemplate,
               mib->covraESSTemplateLength < COVRA_ESS_TEMPLATE_MAX ? mib->covraESSTemplateLength
                                                                    : COVRA_ESS_TEMPLATE_MAX);
    if (covrad_ctl_request(ctl, &pdu, &service->requests, service) < 0)
        return -1;
    ctl->session_seq = session;
    service->session_id = session;
    covrad_ctl_move(&service->link, &ctl->services[COVRAD_LIST_WAITING]);
    mib->covraStartTime = now_seconds();
    mib->covraServiceStatus = COVRA_STATUS_WAITING;
    return 0;
}

// Tells the controller under which addresses the service can be reached, along with the CPU load.
void covrad_ctl_inform_service(struct covrad_ctl *ctl, struct covrad_service *service)
{
    Covra_PDU_t pdu;
    memset(&pdu, 0, sizeof(pdu));
    pdu.present = Covra_PDU_PR_serviceInform;
    ServiceInform_t *msg = &pdu.choice.serviceInform;
    set_octets(&msg->serviceId, service->mib.covraServiceId, 16);
    msg->sessionId = service->session_id;
    // Room for the IPv4 socket, the IPv6 socket and the public IPv4 address. The helper below does
    // not check the bound; it relies on being called at most three times.
    Port_t ports[3];
    Port_t *port_ptrs[3];
    int n = 0;
    memset(ports, 0, sizeof(ports));
    auto add = [&](const void *sa) {
        covra_port_address_from_sockaddr(&ports[n].address,
                                         static_cast<const struct sockaddr *>(sa));
        ports[n].load = ctl->cpu_load;
        port_ptrs[n] = &ports[n];
        n++;
    };
    if (ctl->sock4.sin_family == AF_INET)
        add(&ctl->sock4);
    if (ctl->sock6.sin6_family == AF_INET6)
        add(&ctl->sock6);
    // Behind a NAT the controller also learns the public address it sees.
    // Without an IPv4 socket there is nothing the public address maps to.
    const auto *public4 = reinterpret_cast<const struct sockaddr_in *>(&ctl->mib.covraControlPort);
    // The public address is added just when it differs from the local one, so the table does not
    // list the same port twice. Example: with both sockets open and a NAT in between, n ends at 3;
    // without the NAT it ends at 2.
    if (ctl->sock4.sin_family == AF_INET && public4->sin_family == AF_INET &&
        (public4->sin_addr.s_addr != ctl->sock4.sin_addr.s_addr ||
         public4->sin_port != ctl->sock4.sin_port))
        add(public4);
    msg->portTable.list.array = port_ptrs;
    msg->portTable.list.count = n;
    msg->portTable.list.size = n;
    covrad_ctl_request(ctl, &pdu, &service->requests, service);
}

void covrad_ctl_service_inform_cb(struct timer *timer)
{
    // Found from the embedded timer in the same way as the radio, so a service's timer must be
    // gone before the service is freed.
    struct covrad_service *service = container_of(timer, struct covrad_service, timer);
    covrad_ctl_inform_service(service->ctl, service);
}

void covrad_ctl_handle_service_accept(struct covrad_ctl *ctl, const ServiceAccept_t *msg,
                                      struct covrad_service *service)
{
    if (!service)
        return;
    const uint8_t *id = service->mib.covraServiceId;
    LOG(LOG_MOD_COVRAD, LOG_DEBUG1, "Service " UUID_FMT " enabled", UUID_ARG(id));
    // Flows already present on the service's interface are reported again. Without an interface
    // there can be none to look up.
    if (uint32_t ifindex = service_ifindex(service))
        radio_inform_flows(ctl, covrad_table_first_service_flow(ctl->table, ifindex),
                           covrad_table_next_service_flow);
    covrad_ctl_move(&service->link, &ctl->services[COVRAD_LIST_RUNNING]);
    service->mib.covraServiceStatus = COVRA_STATUS_RUNNING;
    service->epoch = (uint32_t)msg->epochId;
    // An absent interval is stored as 0 rather than keeping the previous one. It is set before the
    // event and the Inform, so both see the new value.
    service->mib.covraInformInterval = msg->informInterval ? (uint32_t)*msg->informInterval : 0;
    covrad_ctl_notify_service(ctl, service, COVRAD_EVENT_NEW_SERVICE);
    covrad_ctl_inform_service(ctl, service);
}

// Goes through the same checks as the radio handler: unknown gives missing, not running gives -1,
// and an older epoch gives success without a change. A current one replaces the inform interval
// and is followed by an event and an Inform.
int covrad_ctl_handle_service_configure(struct covrad_ctl *ctl, const ServiceConfigure_t *msg)
{
    static const uint8_t none[16] = {};
    // The lookup and the log both read 16 bytes, so a shorter id is replaced by zeros for the log
    // and matches no service.
    const uint8_t *id = msg->serviceId.size >= 16 ? msg->serviceId.buf : none;
    struct covrad_service *service =
        msg->serviceId.size >= 16 ? covrad_ctl_find_service(ctl, id) : nullptr;
    if (!service) {
        LOG(LOG_MOD_COVRAD, LOG_DEBUG1, "Discarding stale control message for service " UUID_FMT,
            UUID_ARG(id));
        return StatusCode_missing;
    }
    if (service->mib.covraServiceStatus != COVRA_STATUS_RUNNING) {
        LOG(LOG_MOD_COVRAD, LOG_DEBUG1, "Dropping control message for service " UUID_FMT " not running",
            UUID_ARG(id));
        return -1;
    }
    if (!epoch_current((uint32_t)msg->epochId, service->epoch)) {
        LOG(LOG_MOD_COVRAD, LOG_DEBUG1, "Swallowing expired control message for service " UUID_FMT,
            UUID_ARG(id));
        return StatusCode_success;
    }
    LOG(LOG_MOD_COVRAD, LOG_DEBUG1, "Service " UUID_FMT " reconfigured", UUID_ARG(id));
    service->epoch = (uint32_t)msg->epochId;
    service->mib.covraInformInterval = msg->informInterval ? (uint32_t)*msg->informInterval : 0;
    covrad_ctl_notify_service(ctl, service, COVRAD_EVENT_NEW_SERVICE);
    covrad_ctl_inform_service(ctl, service);
    return StatusCode_success;
}
