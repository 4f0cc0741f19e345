// Bindings from the controller into the radios' caches, and the
// BindingRequest with which a radio asks for the bindings of a client it
// cannot place.  A request may hold the frame that made it; the install
// that answers it runs the frame again.
#include <net/if.h>

#include <cstring>

#include "covrad/covrad_binding.h"
#include "covrad/covrad_cache.h"
#include "covrad/covrad_ctl.h"
#include "covrad/covrad_radio.h"
#include "covrad/covrad_service.h"
#include "lib80211/dot11_ie.h"
#include "libcommon/log.h"
#include "libcommon/netdev.h"
#include "libcommon/packet.h"
#include "libcovra/covra_convert.h"

#define UUID_FMT "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x"
// Expands its argument sixteen times, so pass a plain pointer or array without side effects.
#define UUID_ARG(u)                                                                                \
    (u)[0], (u)[1], (u)[2], (u)[3], (u)[4], (u)[5], (u)[6], (u)[7], (u)[8], (u)[9], (u)[10],       \
        (u)[11], (u)[12], (u)[13], (u)[14], (u)[15]

namespace
{

// The working records of one binding, with what its service says.
void prepare(struct covrad_ctl *ctl, struct covrad_radio *radio, const Binding_t *binding,
             struct covraBinding *record, struct covrad_ess_template *tpl)
{
    // Both outputs are cleared first, so a binding without a service leaves them all zero, and a
    // service id shorter than 16 octets ends in zeros.
    memset(record, 0, sizeof(*record));
    memset(tpl, 0, sizeof(*tpl));
    const Service_t *service = binding->service;
    if (!service)
        return;
    covra_binding_from_service(record, service);
    size_t id = service->serviceId.size < 16 ? (size_t)service->serviceId.size : 16;
    memcpy(tpl->service_id, service->serviceId.buf, id);
    record->covraInstallTimeout = (uint32_t)service->timeout;
    record->covraBSSIndexMask =
        covra_bss_mask_from_bits(&service->bssIndices, radio->mib.covraRadioBSSIfCount);
    // A negative size counts as empty, and a longer template is cut to what the record can hold.
    size_t n = service->essTemplate.size > 0 ? (size_t)service->essTemplate.size : 0;
    tpl->length = (uint32_t)(n < COVRAD_ESS_TEMPLATE_MAX ? n : COVRAD_ESS_TEMPLATE_MAX);
    memcpy(tpl->octets, service->essTemplate.buf, tpl->length);
    covra_client_policy_pack(&record->covraClientPolicy, &service->clientPolicy);
    // Has to come last: it looks up the service by the id in the record and narrows the BSS mask
    // set above.
    covrad_ctl_bind_local_bss(ctl, radio, record);
}

// Adds the entries of every binding in `table` that have a trigger, or
// those that have none.
void add_entries(struct covrad_ctl *ctl, struct covrad_radio *radio, const BindingTable_t *table,
                 bool triggered)
{
    struct covraBinding record;
    struct covrad_ess_template tpl;
    for (int b = 0; b < table->list.count; b++) {
        const Binding_t *binding = table->list.array[b];
        // The record is prepared once per binding and reused for its entries, so each entry must
        // set the lifetime and both selectors anew; otherwise the trigger of the entry before
        // would remain.
        prepare(ctl, radio, binding, &record, &tpl);
        const IndexTable_t *indexes = &binding->indexTable;
        for (int i = 0; i < indexes->list.count; i++) {
            const Index_t *index = indexes->list.array[i];
            if ((index->trigger != nullptr) != triggered)
                continue;
            record.covraBindingLifetime = (uint32_t)index->lifetime;
            covra_selector_get(&record.covraIndexTable, &index->primary);
            if (triggered)
                covra_selector_get(&record.covraTriggerTable, index->trigger);
            else
                memset(&record.covraTriggerTable, 0, sizeof(record.covraTriggerTable));
            // A template that does not parse spoils the rest of the binding.
            if (covrad_radio_add_binding(radio, &record, binding->service ? &tpl : nullptr) < 0 &&
                !triggered && errno == EINVAL && !ieee80211_valid_ies(tpl.octets, (int)tpl.length))
                break;
        }
    }
}

} // namespace

struct covrad_radio *covrad_ctl_find_running_radio(struct covrad_ctl *ctl,
                                                   const OCTET_STRING_t *radio_id)
{
    // Only an id of exactly six octets is looked up, since the lookup gets a bare pointer without
    // a length.
    struct covrad_radio *radio =
        radio_id->size == 6 ? covrad_ctl_find_radio(ctl, radio_id->buf) : nullptr;
    if (!radio || radio->mib.covraRadioStatus != COVRA_STATUS_RUNNING) {
        // Stands in for an id of the wrong size, so that the log line does not read six octets
        // from a shorter buffer.
        static const uint8_t none[6] = {};
        const uint8_t *id = radio_id->size == 6 ? radio_id->buf : none;
        LOG(LOG_MOD_COVRAD, LOG_DEBUG1, "Discarding stale control message for radio " MAC_FMT,
            MAC_ARG(id));
        return nullptr;
    }
    return radio;
}

// Replaces the groups of the message's primaries, then replays the held frame. The caller's
// reference on `frame` is consumed on both paths. Entries that could not be added do not change
// the status, which tells only whether the radio was found running.
int covrad_ctl_handle_binding_install(struct covrad_ctl *ctl, const BindingInstall_t *msg,
                                      struct packet *frame)
{
    struct covrad_radio *radio = covrad_ctl_find_running_radio(ctl, &msg->radioId);
    if (!radio) {
        packet_release(frame);
        return StatusCode_missing;
    }

    const BindingTable_t *table = &msg->bindingTable;
    // Old groups are removed for the whole table before anything is added. The cache appends to an
    // index that exists, so without this a repeated install would pile up bindings; removing while
    // adding would instead lose the first of two bindings that share a primary.
    for (int b = 0; b < table->list.count; b++) {
        const IndexTable_t *indexes = &table->list.array[b]->indexTable;
        for (int i = 0; i < indexes->list.count; i++) {
            const Index_t *index = indexes->list.array[i];
            if (index->trigger)
                continue;
            struct covraIndexEntry selector;
            covra_selector_get(&selector, &index->primary);
            // A service id is no primary (the cache refuses it below), and
            // removing by it would take every group with it.
            if (selector.covraIndexType == COVRA_INDEX_UUID)
                continue;
            covrad_radio_remove_binding(radio, &selector);
        }
    }

    // Primaries go in first, because the cache refuses a triggered entry with ENOENT when its
    // trigger is not there yet.
    add_entries(ctl, radio, table, false);
    add_entries(ctl, radio, table, true);

    // Must follow the additions, so that the frame now meets the bindings it was waiting for.
    if (frame) {
        covrad_radio_input_radiotap(radio, frame);
        packet_release(frame);
    }
    covrad_radio_refresh(radio);
    return StatusCode_success;
}

// Narrows the record's BSS mask to the radio interfaces on the same bridge as the service. The
// bridge is found from the service's first interface: its veth peer, then the peer's master. Where
// a step fails the mask stays as it was.
void covrad_ctl_bind_local_bss(struct covrad_ctl *ctl, struct covrad_radio *radio,
                               struct covraBinding *record)
{
    struct covrad_service *service = covrad_ctl_find_service(ctl, record->covraServiceId);
    if (!service || service->mib.covraServiceIfCount == 0 ||
        service->mib.covraServiceIfIndices[0] == service->mib.covraRadioBSSIfIndex)
        return;
    int peer = netdev_get_veth_peer(service->mib.covraServiceIfIndices[0]);
    int bridge = peer > 0 ? netdev_get_master((unsigned)peer) : -1;
    if (peer <= 0 || bridge <= 0)
        return;
    uint32_t mask = 0;
    unsigned count = radio->mib.covraRadioBSSIfCount;
    for (unsigned i = 0; i < count && i < COVRA_RADIO_BSS_MAX && i < 32; i++) {
        // Only interfaces the controller allowed are considered. If the mask allows 0, 1 and 2,
        // and only 0 and 2 are on the bridge, the result is 0x5.
        if (!(record->covraBSSIndexMask & 1u << i))
            continue;
        uint32_t ifindex = radio->mib.covraRadioBSSIfIndices[i];
        if (!ifindex || netdev_get_master(ifindex) != bridge)
            continue;
        mask |= 1u << i;
        char name[IF_NAMESIZE] = "";
        if (!if_indextoname(ifindex, name))
            name[0] = '\0';
        LOG(LOG_MOD_COVRAD, LOG_DEBUG3,
            "Using offloaded BSS interface %s for local service " UUID_FMT, name,
            UUID_ARG(record->covraServiceId));
    }
    // With no match the controller's mask is kept; a zero mask would leave the binding without an
    // interface.
    if (mask)
        record->covraBSSIndexMask = mask;
}

// Builds the request from buffers on this stack frame, so the PDU is valid only during the call
// and must not be freed as a decoded one would be.
int covrad_radio_request_binding(struct covrad_radio *radio, const uint8_t *client,
                                 const struct covraSSID *ssid, int8_t signal,
                                 struct packet *frame)
{
    struct covrad_ctl *ctl = radio->ctl;
    Covra_PDU_t pdu;
    memset(&pdu, 0, sizeof(pdu));
    pdu.present = Covra_PDU_PR_bindingRequest;
    BindingRequest_t *req = &pdu.choice.bindingRequest;
    uint8_t radio_id[6], client_id[6], name[COVRA_SSID_MAX];
    memcpy(radio_id, radio->mib.covraRadioId, 6);
    memcpy(client_id, client, 6);
    req->radioId.buf = radio_id;
    req->radioId.size = 6;
    req->sessionId = radio->session_id;
    req->clientId.buf = client_id;
    req->clientId.size = 6;
    req->signalLevel = signal;
    req->requestDelay = 0;
    // Declared outside the block below because the request points at it until the send is done.
    SSID_t service_name;
    memset(&service_name, 0, sizeof(service_name));
    // A null `ssid` leaves the optional service name out, while an SSID of length zero sends one
    // that is present but empty.
    if (ssid) {
        size_t n = ssid->covraSSIDLength < COVRA_SSID_MAX ? ssid->covraSSIDLength : COVRA_SSID_MAX;
        memcpy(name, ssid->covraSSIDValue, n);
        service_name.buf = name;
        service_name.size = (int)n;
        req->serviceName = &service_name;
    }
    // The request gets a reference of its own; the caller's is untouched whatever the result.
    if (frame)
        packet_hold(frame);
    int rc = covrad_ctl_request(ctl, &pdu, &radio->requests[1], frame);
    // A refused request never reaches the session's answer paths, which
    // would otherwise drop the frame.
    if (rc < 0 && frame)
        packet_release(frame);
    return rc;
}
