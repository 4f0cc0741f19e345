// The object index: fourteen hash tables and counted multitables over the
// links the VIFs, VAPs and flows embed, the survey entries it owns, and the
// association counts per band.
#include "covrad/covrad_table.h"

#include <cstdlib>
#include <cstring>

#include "covrad/covrad_ctl.h"
#include "covrad/covrad_flow.h"
#include "covrad/covrad_radio.h"
#include "covrad/covrad_service.h"
#include "libcommon/clock.h"
#include "libcommon/cmultitable.h"
#include "libcommon/log.h"
#include "libcommon/mempool.h"

namespace
{

// A table of elements of type T linked through `link_off`, keyed by `keylen`
// bytes at `key_off`; both offsets from the start of the element.
struct hashtable *make_hashtable(int keylen, size_t key_off, size_t link_off)
{
    // Starts from the library's fixed options and changes just the key length and hash function,
    // so a plain index gets no release function here and its elements stay with their owner.
    struct hashtable_options o = hashtable_fixed_options;
    o.keylen = keylen;
    o.hashfun = hash_golden;
    // The library wants the key offset relative to the link. Both offsets become int before the
    // subtraction because the key may come first: a key at 8 and a link at 200 give -192, which
    // size_t would wrap.
    return hashtable_create(keylen, 0, int(key_off) - int(link_off), int(link_off), false, false,
                            &o);
}

// The key offset of a multitable is relative to its struct multitable_link,
// the first member of a struct cmultitable_link.
struct multitable *make_multitable(int keylen, size_t key_off, size_t link_off)
{
    struct hashtable_options o = hashtable_fixed_options;
    o.keylen = keylen;
    o.hashfun = hash_golden;
    return multitable_create(keylen, int(key_off) - int(link_off), int(link_off), false, false, &o);
}

#define ELEM_OFF(type, member) offsetof(struct type, member)
#define MIB_OFF(type, field) (offsetof(struct type, mib) + offsetof(decltype(type::mib), field))

// Turns a lookup result into the element around the link. A miss passes through as null, so
// finders can return the result directly.
template <typename T> T *elem(struct hashtable *t, struct hashlink *l)
{
    return l ? static_cast<T *>(hashtable_element(t, l)) : nullptr;
}

// The element of a counted link found in multitable `mt`.
template <typename T> T *melem(struct multitable *mt, struct multitable_link *l)
{
    return l ? static_cast<T *>(multitable_element(mt, l)) : nullptr;
}

// The member count is kept in the group's head link, which is what the lookup yields, so counting
// costs one lookup and no walk. A key without a group counts as 0.
uint32_t group_count(struct multitable *mt, const void *key)
{
    struct multitable_link *head = multitable_find(mt, key);
    return head ? cmultitable_of(head)->_count : 0;
}

// The next member of a ring after `link`, null back at the group's head.
struct multitable_link *ring_next(struct multitable_link *link)
{
    // The group is a circular list, and arriving at the head again is the sole sign of the end. A
    // walk must therefore start at the head to see all members.
    struct multitable_link *next = list_entry(link->_group._next, struct multitable_link, _group);
    return multitable_is_head(next) ? nullptr : next;
}

// Takes the array by reference so that its length comes from the type; a plain pointer does not
// compile here.
template <typename T, size_t N> bool all_zero(const T (&bytes)[N])
{
    for (size_t i = 0; i < N; i++)
        if (bytes[i])
            return false;
    return true;
}

// An all-zero id stands for no id: covrad_table_insert_flow leaves such flows out of the broadcast
// groups.
bool flow_id_zero(const struct vtrd_flow_id *id)
{
    return all_zero(id->first) && all_zero(id->second);
}

// Uses the cached clock and updates it here only while it still holds zero. The result is cut to
// 32 bits, and survey entries keep even fewer bits of it.
uint32_t now_seconds()
{
    if (time_now.tv_sec == 0 && time_now.tv_usec == 0)
        time_update();
    return (uint32_t)time_now.tv_sec;
}

// Release callback of the survey table, the one index that owns its elements. Its context is the
// pool the entries were allocated from.
void release_survey(void *context, void *element)
{
    mempool_release(static_cast<struct mempool *>(context), element);
}

} // namespace

// Builds all indexes or none: a failure in any of them deletes what exists and returns null.
struct covrad_table *covrad_table_create()
{
    // Zeroed memory keeps members that are not yet created null, which is what the combined check
    // below looks for, and starts the band counts at 0.
    auto table = static_cast<struct covrad_table *>(calloc(1, sizeof(struct covrad_table)));
    if (!table) {
        LOG(LOG_MOD_COVRAD, LOG_ERROR, "Memory allocation failed");
        return nullptr;
    }
    list_init(&table->survey_list);
    table->vifs_by_bssid =
        make_hashtable(6, MIB_OFF(covrad_vif, covraRadioBSSID), ELEM_OFF(covrad_vif, by_bssid));
    table->vifs_by_radio =
        make_multitable(6, MIB_OFF(covrad_vif, covraRadioId), ELEM_OFF(covrad_vif, by_radio));
    // Ten key bytes cover the 6-byte BSSID and the 4-byte interface index behind it in the record.
    // The two fields must stay adjacent and in this order, because covrad_table_find_vap builds
    // the same bytes.
    table->vaps_by_key =
        make_hashtable(10, MIB_OFF(covrad_vap, covraServiceBSSID), ELEM_OFF(covrad_vap, by_key));
    table->vaps_by_ifindex = make_multitable(4, MIB_OFF(covrad_vap, covraServiceIfIndex),
                                             ELEM_OFF(covrad_vap, by_ifindex));
    table->flows_by_id =
        make_hashtable(12, MIB_OFF(covrad_flow, covraVtrFlowId), ELEM_OFF(covrad_flow, by_id));
    // The key starts at covraBSSID and runs 12 bytes, through the client MAC that follows it in
    // the record.
    table->flows_by_macs =
        make_hashtable(12, MIB_OFF(covrad_flow, covraBSSID), ELEM_OFF(covrad_flow, by_macs));
    // Client MAC, radio id and service id as one run of 6 + 6 + 16 = 28 bytes. It overlaps the
    // previous key in the record, so reordering these fields breaks both lookups.
    table->flows_by_triplet =
        make_hashtable(28, MIB_OFF(covrad_flow, covraClientMAC), ELEM_OFF(covrad_flow, by_triplet));
    table->flows_by_mac =
        make_multitable(6, MIB_OFF(covrad_flow, covraClientMAC), ELEM_OFF(covrad_flow, by_mac));
    table->flows_by_bssid =
        make_multitable(6, MIB_OFF(covrad_flow, covraBSSID), ELEM_OFF(covrad_flow, by_bssid));
    // A flow has two interface links: element 0 belongs to the radio index and element 1 to the
    // service index. Mixing them up would link a flow into the wrong ring.
    table->flows_by_radio_ifindex = make_multitable(4, MIB_OFF(covrad_flow, covraRadioIfIndex),
                                                    ELEM_OFF(covrad_flow, by_ifindex[0]));
    table->flows_by_service_ifindex = make_multitable(4, MIB_OFF(covrad_flow, covraServiceIfIndex),
                                                      ELEM_OFF(covrad_flow, by_ifindex[1]));
    table->flows_by_broadcast = make_multitable(12, MIB_OFF(covrad_flow, covraVtrBroadcastId),
                                                ELEM_OFF(covrad_flow, by_broadcast));
    // Keyed by client MAC alone and not a multitable, so a client has at most one associated flow,
    // while flows_by_mac can hold several flows for it.
    table->assoc_flows =
        make_hashtable(6, MIB_OFF(covrad_flow, covraClientMAC), ELEM_OFF(covrad_flow, by_assoc));
    table->survey_pool = COVRAD_POOL(struct covrad_survey);
    // Without a pool the survey table is not created and stays null, so the check below also
    // catches a failed pool.
    if (table->survey_pool) {
        struct hashtable_options o = hashtable_fixed_options;
        o.keylen = 6;
        o.hashfun = hash_golden;
        o.release_context = table->survey_pool;
        o.release_ctx = release_survey;
        table->surveys = hashtable_create(6, 0, int(ELEM_OFF(covrad_survey, client)),
                                          int(ELEM_OFF(covrad_survey, link)), false, false, &o);
    }
    if (!table->vifs_by_bssid || !table->vifs_by_radio || !table->vaps_by_key ||
        !table->vaps_by_ifindex || !table->flows_by_id || !table->flows_by_macs ||
        !table->flows_by_triplet || !table->flows_by_mac || !table->flows_by_bssid ||
        !table->flows_by_radio_ifindex || !table->flows_by_service_ifindex ||
        !table->flows_by_broadcast || !table->assoc_flows || !table->surveys) {
        // A partly built table takes the same way out as a complete one, so a new index needs to
        // be added to the check and to covrad_table_delete.
        covrad_table_delete(table);
        return nullptr;
    }
    return table;
}

// Needs a non-null table; covrad_table_free is the variant that accepts null. VIFs, VAPs and flows
// are merely linked here, so their memory remains the owner's business.
void covrad_table_delete(struct covrad_table *table)
{
    hashtable_delete(table->vifs_by_bssid);
    multitable_delete(table->vifs_by_radio);
    hashtable_delete(table->vaps_by_key);
    multitable_delete(table->vaps_by_ifindex);
    hashtable_delete(table->flows_by_id);
    hashtable_delete(table->flows_by_macs);
    hashtable_delete(table->flows_by_triplet);
    multitable_delete(table->flows_by_mac);
    multitable_delete(table->flows_by_bssid);
    multitable_delete(table->flows_by_radio_ifindex);
    multitable_delete(table->flows_by_service_ifindex);
    multitable_delete(table->flows_by_broadcast);
    hashtable_delete(table->assoc_flows);
    // The survey entries go back to their pool, which goes last.
    hashtable_delete(table->surveys);
    mempool_put(table->survey_pool);
    free(table);
}

void covrad_table_free(struct covrad_table *table)
{
    if (table)
        covrad_table_delete(table);
}

// ---- VIFs and VAPs ----

uint32_t covrad_table_insert_vif(struct covrad_table *table, struct covrad_vif *vif)
{
    // Keys are read in place from the object's record. A key field must not change while the
    // object is linked, or lookups and removal go by a different key: remove, change, then insert
    // again.
    hashtable_insert(table->vifs_by_bssid, &vif->by_bssid);
    return cmultitable_insert(table->vifs_by_radio, &vif->by_radio);
}

uint32_t covrad_table_remove_vif(struct covrad_table *table, struct covrad_vif *vif)
{
    // Both links must come out before the VIF is freed, since the tables point into the object
    // itself.
    hashtable_remove(table->vifs_by_bssid, &vif->by_bssid);
    return cmultitable_remove(table->vifs_by_radio, &vif->by_radio);
}

struct covrad_vif *covrad_table_find_vif(struct covrad_table *table, const uint8_t *bssid)
{
    return elem<struct covrad_vif>(table->vifs_by_bssid,
                                   hashtable_find(table->vifs_by_bssid, bssid));
}

struct covrad_vif *covrad_table_first_vif(struct covrad_table *table, const uint8_t *radio_id)
{
    return melem<struct covrad_vif>(table->vifs_by_radio,
                                    multitable_find(table->vifs_by_radio, radio_id));
}

// Steps from the embedded link without needing the table. Fetch the next VIF before removing the
// current one, as removal takes it out of the ring.
struct covrad_vif *covrad_table_next_vif(struct covrad_vif *vif)
{
    struct multitable_link *next = ring_next(&vif->by_radio._link);
    return next ? container_of(next, struct covrad_vif, by_radio._link) : nullptr;
}

uint32_t covrad_table_count_vifs(struct covrad_table *table, const uint8_t *radio_id)
{
    return group_count(table->vifs_by_radio, radio_id);
}

uint32_t covrad_table_insert_vap(struct covrad_table *table, struct covrad_vap *vap)
{
    hashtable_insert(table->vaps_by_key, &vap->by_key);
    return cmultitable_insert(table->vaps_by_ifindex, &vap->by_ifindex);
}

uint32_t covrad_table_remove_vap(struct covrad_table *table, struct covrad_vap *vap)
{
    hashtable_remove(table->vaps_by_key, &vap->by_key);
    return cmultitable_remove(table->vaps_by_ifindex, &vap->by_ifindex);
}

struct covrad_vap *covrad_table_find_vap(struct covrad_table *table, uint32_t ifindex,
                                         const uint8_t *bssid)
{
    // Same byte layout as in the record: BSSID in bytes 0 to 5, interface index in bytes 6 to 9 in
    // host byte order. The arguments come in the opposite order.
    uint8_t key[10];
    memcpy(key, bssid, 6);
    memcpy(key + 6, &ifindex, 4);
    return elem<struct covrad_vap>(table->vaps_by_key, hashtable_find(table->vaps_by_key, key));
}

struct covrad_vap *covrad_table_first_vap(struct covrad_table *table, uint32_t ifindex)
{
    return melem<struct covrad_vap>(table->vaps_by_ifindex,
                                    multitable_find(table->vaps_by_ifindex, &ifindex));
}

// Returns null after the last VAP of the interface, when the ring is back at its head.
struct covrad_vap *covrad_table_next_vap(struct covrad_vap *vap)
{
    struct multitable_link *next = ring_next(&vap->by_ifindex._link);
    return next ? container_of(next, struct covrad_vap, by_ifindex._link) : nullptr;
}

uint32_t covrad_table_count_vaps(struct covrad_table *table, uint32_t ifindex)
{
    return group_count(table->vaps_by_ifindex, &ifindex);
}

// ---- flows ----

void covrad_table_insert_flow(struct covrad_table *table, struct covrad_flow *flow)
{
    // These five indexes take every flow, so their key fields must be filled in before the call.
    // Association is separate and goes through covrad_table_associate_flow.
    hashtable_insert(table->flows_by_id, &flow->by_id);
    hashtable_insert(table->flows_by_macs, &flow->by_macs);
    hashtable_insert(table->flows_by_triplet, &flow->by_triplet);
    cmultitable_insert(table->flows_by_mac, &flow->by_mac);
    cmultitable_insert(table->flows_by_bssid, &flow->by_bssid);
    // Interface index 0 means none. Such flows stay unlinked, so they do not gather in one large
    // group and a count for index 0 gives 0.
    if (flow->mib.covraRadioIfIndex)
        cmultitable_insert(table->flows_by_radio_ifindex, &flow->by_ifindex[0]);
    if (flow->mib.covraServiceIfIndex)
        cmultitable_insert(table->flows_by_service_ifindex, &flow->by_ifindex[1]);
    // The same rule for the broadcast id: without one, the flow belongs to no broadcast group.
    if (!flow_id_zero(&flow->mib.covraVtrBroadcastId))
        cmultitable_insert(table->flows_by_broadcast, &flow->by_broadcast);
}

// The list test alone is not enough: the only member of a group has an empty ring yet is linked,
// and is recognised by being the head. Other members have ring neighbours.
static bool cmultilink_used(const struct cmultitable_link *link)
{
    return multitable_is_head(&link->_link) || !list_isempty(&link->_link._group);
}

// Takes the flow out of every index except assoc_flows. An associated flow has to go through
// covrad_table_disassociate_flow as well, or its link and its band count stay behind.
void covrad_table_remove_flow(struct covrad_table *table, struct covrad_flow *flow)
{
    // An interface index that was cleared while the flow was still linked under it would make
    // removal work with the wrong key; the two assertions catch that.
    ASSERT(flow->mib.covraRadioIfIndex || !cmultilink_used(&flow->by_ifindex[0]));
    ASSERT(flow->mib.covraServiceIfIndex || !cmultilink_used(&flow->by_ifindex[1]));
    hashtable_remove(table->flows_by_id, &flow->by_id);
    hashtable_remove(table->flows_by_macs, &flow->by_macs);
    hashtable_remove(table->flows_by_triplet, &flow->by_triplet);
    cmultitable_remove(table->flows_by_mac, &flow->by_mac);
    cmultitable_remove(table->flows_by_bssid, &flow->by_bssid);
    // For the optional indexes the state of the link decides, not the field, so exactly what was
    // inserted is removed.
    if (cmultilink_used(&flow->by_ifindex[0]))
        cmultitable_remove(table->flows_by_radio_ifindex, &flow->by_ifindex[0]);
    if (cmultilink_used(&flow->by_ifindex[1]))
        cmultitable_remove(table->flows_by_service_ifindex, &flow->by_ifindex[1]);
    if (cmultilink_used(&flow->by_broadcast))
        cmultitable_remove(table->flows_by_broadcast, &flow->by_broadcast);
}

// Membership in assoc_flows is itself the association state; there is no separate flag to keep in
// step.
bool covrad_table_flow_associated(const struct covrad_flow *flow)
{
    return hashlink_used(&flow->by_assoc);
}

// Only flows with a local radio and a real band count: the band field is
// signed and -1 means none.  The counted band is kept with the flow, so that
// a band that changes while associated takes off what was put on.
static void assoc_count(struct covrad_table *table, struct covrad_flow *flow)
{
    // Set first, so that a flow that fails the test below is later uncounted without touching any
    // counter.
    flow->assoc_band = -1;
    if (flow->mib.covraRadioIfIndex && covra_band_valid(flow->mib.covraFrequencyBand)) {
        flow->assoc_band = flow->mib.covraFrequencyBand;
        table->assoc_by_band[flow->assoc_band]++;
    }
}

static void assoc_uncount(struct covrad_table *table, struct covrad_flow *flow)
{
    // Works from the stored band. A flow counted on band 1 whose record now says band 3 still
    // lowers counter 1, and counter 3 keeps its value.
    if (covra_band_valid(flow->assoc_band)) {
        ASSERT(table->assoc_by_band[flow->assoc_band] > 0);
        table->assoc_by_band[flow->assoc_band]--;
    }
    flow->assoc_band = -1;
}

// Makes this the client's one associated flow and returns the flow it displaced. Null means either
// that nothing was displaced or that the flow was already associated, in which case nothing
// changes.
struct covrad_flow *covrad_table_associate_flow(struct covrad_table *table,
                                                struct covrad_flow *flow)
{
    if (hashlink_used(&flow->by_assoc))
        return nullptr;
    // Inserting under a key already present takes the older link out and hands it back. The caller
    // receives that flow to finish its own cleanup.
    struct covrad_flow *other = elem<struct covrad_flow>(
        table->assoc_flows, hashtable_insert(table->assoc_flows, &flow->by_assoc));
    // A client moving from a flow on band 0 to one on band 1 takes these two counters from 1,0
    // through 1,1 to 0,1.
    assoc_count(table, flow);
    if (other)
        assoc_uncount(table, other);
    return other;
}

// Does nothing for a flow that is not associated, so repeated calls cannot lower a counter twice.
void covrad_table_disassociate_flow(struct covrad_table *table, struct covrad_flow *flow)
{
    if (!hashlink_used(&flow->by_assoc))
        return;
    assoc_uncount(table, flow);
    // If the client is in the survey, its discovery time starts over at the moment it leaves.
    if (struct covrad_survey *entry = covrad_table_find_survey(table, flow->mib.covraClientMAC))
        entry->discover_time = now_seconds();
    hashtable_remove(table->assoc_flows, &flow->by_assoc);
}

struct covrad_flow *covrad_table_find_flow_by_id(struct covrad_table *table,
                                                 const struct vtrd_flow_id *id)
{
    return elem<struct covrad_flow>(table->flows_by_id, hashtable_find(table->flows_by_id, id));
}

struct covrad_flow *covrad_table_find_flow(struct covrad_table *table, const uint8_t *bssid,
                                           const uint8_t *client)
{
    // BSSID first, then client, as the fields lie in the record; swapping them would find nothing
    // or another pair.
    uint8_t key[12];
    memcpy(key, bssid, 6);
    memcpy(key + 6, client, 6);
    return elem<struct covrad_flow>(table->flows_by_macs,
                                    hashtable_find(table->flows_by_macs, key));
}

struct covrad_flow *covrad_table_find_client_flow(struct covrad_table *table,
                                                  const uint8_t *service_id,
                                                  const uint8_t *radio_id, const uint8_t *client)
{
    // The key order is client, radio, service, the reverse of the arguments. It has to follow the
    // record, not the parameter list.
    uint8_t key[28];
    memcpy(key, client, 6);
    memcpy(key + 6, radio_id, 6);
    memcpy(key + 12, service_id, 16);
    return elem<struct covrad_flow>(table->flows_by_triplet,
                                    hashtable_find(table->flows_by_triplet, key));
}

struct covrad_flow *covrad_table_find_assoc_flow(struct covrad_table *table, const uint8_t *client)
{
    return elem<struct covrad_flow>(table->assoc_flows, hashtable_find(table->assoc_flows, client));
}

// A flow group's head, and the next member of its ring.
#define FLOW_GROUP(name, index, member, key_type)                                                  \
    struct covrad_flow *covrad_table_first_##name##_flow(struct covrad_table *table, key_type key) \
    {                                                                                              \
        return melem<struct covrad_flow>(table->index, multitable_find(table->index, key));        \
    }                                                                                              \
    struct covrad_flow *covrad_table_next_##name##_flow(struct covrad_flow *flow)                  \
    {                                                                                              \
        struct multitable_link *next = ring_next(&flow->member._link);                             \
        return next ? container_of(next, struct covrad_flow, member._link) : nullptr;              \
    }

// These two lines define four functions, covrad_table_first_client_flow,
// covrad_table_next_client_flow and the bssid pair, which a text search for the full names will
// miss. The interface variants are written out because they need the address of an index passed by
// value.
FLOW_GROUP(client, flows_by_mac, by_mac, const uint8_t *)
FLOW_GROUP(bssid, flows_by_bssid, by_bssid, const uint8_t *)
#undef FLOW_GROUP

struct covrad_flow *covrad_table_first_radio_flow(struct covrad_table *table, uint32_t ifindex)
{
    return melem<struct covrad_flow>(table->flows_by_radio_ifindex,
                                     multitable_find(table->flows_by_radio_ifindex, &ifindex));
}
struct covrad_flow *covrad_table_next_radio_flow(struct covrad_flow *flow)
{
    struct multitable_link *next = ring_next(&flow->by_ifindex[0]._link);
    return next ? container_of(next, struct covrad_flow, by_ifindex[0]._link) : nullptr;
}
struct covrad_flow *covrad_table_first_service_flow(struct covrad_table *table, uint32_t ifindex)
{
    return melem<struct covrad_flow>(table->flows_by_service_ifindex,
                                     multitable_find(table->flows_by_service_ifindex, &ifindex));
}
struct covrad_flow *covrad_table_next_service_flow(struct covrad_flow *flow)
{
    struct multitable_link *next = ring_next(&flow->by_ifindex[1]._link);
    return next ? container_of(next, struct covrad_flow, by_ifindex[1]._link) : nullptr;
}

// Walks the BSSID's flows and yields those linked in some broadcast group. It does not use
// flows_by_broadcast, whose key is the broadcast id. With A unlinked and B linked, the first
// result is B.
struct covrad_flow *covrad_table_first_broadcast_flow(struct covrad_table *table,
                                                      const uint8_t *bssid)
{
    struct covrad_flow *flow = covrad_table_first_bssid_flow(table, bssid);
    if (flow && !cmultilink_used(&flow->by_broadcast))
        return covrad_table_next_broadcast_flow(flow);
    return flow;
}

struct covrad_flow *covrad_table_next_broadcast_flow(struct covrad_flow *flow)
{
    // Starts behind the flow passed in, so the caller never gets the same one back. The filter is
    // the link state, as in the first step.
    for (flow = covrad_table_next_bssid_flow(flow); flow; flow = covrad_table_next_bssid_flow(flow))
        if (cmultilink_used(&flow->by_broadcast))
            return flow;
    return nullptr;
}

// Walks all flows through the id index, in hash order, so callers cannot rely on any sequence.
struct covrad_flow *covrad_table_first_flow(struct covrad_table *table)
{
    return elem<struct covrad_flow>(table->flows_by_id, hashtable_first(table->flows_by_id));
}

// The step starts from the flow's own link in the id index, so the flow must still be linked. Get
// the next one before removing the current one.
struct covrad_flow *covrad_table_next_flow(struct covrad_table *table, struct covrad_flow *flow)
{
    return elem<struct covrad_flow>(table->flows_by_id,
                                    hashtable_next(table->flows_by_id, &flow->by_id));
}

// Every inserted flow enters the id index, so its size is the total.
uint32_t covrad_table_count_flows(struct covrad_table *table)
{
    return hashtable_count(table->flows_by_id);
}
uint32_t covrad_table_count_client_flows(struct covrad_table *table, const uint8_t *client)
{
    return group_count(table->flows_by_mac, client);
}
uint32_t covrad_table_count_bssid_flows(struct covrad_table *table, const uint8_t *bssid)
{
    return group_count(table->flows_by_bssid, bssid);
}
uint32_t covrad_table_count_radio_flows(struct covrad_table *table, uint32_t ifindex)
{
    return group_count(table->flows_by_radio_ifindex, &ifindex);
}
uint32_t covrad_table_count_service_flows(struct covrad_table *table, uint32_t ifindex)
{
    return group_count(table->flows_by_service_ifindex, &ifindex);
}
// Counts one broadcast id's group, whereas the broadcast walk above goes by BSSID, so the two need
// not agree.
uint32_t covrad_table_count_broadcast_flows(struct covrad_table *table,
                                            const struct vtrd_flow_id *id)
{
    return group_count(table->flows_by_broadcast, id);
}

// Copies the whole counter array; the buffer must have room for sizeof(assoc_by_band) bytes.
void covrad_table_assoc_by_band(const struct covrad_table *table, void *out)
{
    memcpy(out, table->assoc_by_band, sizeof(table->assoc_by_band));
}

// ---- survey ----

struct covrad_survey *covrad_table_find_survey(struct covrad_table *table, const uint8_t *client)
{
    return elem<struct covrad_survey>(table->surveys, hashtable_find(table->surveys, client));
}

uint32_t covrad_table_count_surveys(struct covrad_table *table)
{
    return hashtable_count(table->surveys);
}

// The list runs from the most recently updated entry to the oldest, so this is the client heard
// last.
struct covrad_survey *covrad_table_first_survey(struct covrad_table *table)
{
    if (list_isempty(&table->survey_list))
        return nullptr;
    return list_entry(table->survey_list._next, struct covrad_survey, list);
}

// The end of the circular list is the head embedded in the table, which is why the table is needed
// here.
struct covrad_survey *covrad_table_next_survey(struct covrad_table *table,
                                               struct covrad_survey *entry)
{
    if (entry->list._next == &table->survey_list)
        return nullptr;
    return list_entry(entry->list._next, struct covrad_survey, list);
}

// The returned entry belongs to the table and lives until it expires, is replaced or the table is
// deleted. Null means that the pool had no memory.
struct covrad_survey *covrad_table_add_survey(struct covrad_table *table, const uint8_t *client)
{
    auto entry = static_cast<struct covrad_survey *>(mempool_zalloc(table->survey_pool));
    if (!entry)
        return nullptr;
    hashlink_init(&entry->link);
    memcpy(entry->client, client, 6);
    memset(entry->signal, COVRAD_SURVEY_NO_SIGNAL, sizeof(entry->signal));
    uint32_t now = now_seconds();
    // Only the low 16 bits are stored; ages are therefore always computed as 16-bit differences.
    entry->last_update = (uint16_t)now;
    entry->discover_time = now;
    list_prepend(&table->survey_list, &entry->list);
    if (struct hashlink *old = hashtable_insert(table->surveys, &entry->link)) {
        // A caller that did not look first: the older entry goes.
        auto prev = elem<struct covrad_survey>(table->surveys, old);
        // The insert has already taken the old entry out of the hash table, but the list still
        // points to it, so it must be unlinked before its memory goes back.
        list_remove(&prev->list);
        mempool_release(table->survey_pool, prev);
    }
    return entry;
}

// Records one signal reading for a client and band, creating the entry if needed, then drops
// expired entries. The optional out record receives the client's current state.
void covrad_table_update_survey(struct covrad_table *table, const uint8_t *client, int band,
                                int signal, struct covraClientSurvey *out)
{
    uint32_t now = now_seconds();
    // Cleared before any early return, so a caller sees zeros rather than old contents when
    // nothing is recorded.
    if (out)
        memset(out, 0, sizeof(*out));
    if (band < 0 || band >= (int)COVRA_NUM_BANDS)
        return;
    struct covrad_survey *entry = covrad_table_find_survey(table, client);
    if (!entry) {
        // Locally administered addresses change at will: not worth an entry.
        if (client[0] & 2)
            return;
        entry = covrad_table_add_survey(table, client);
        if (!entry)
            return;
        // Zero marks the entry as new and forces the reset branch below, which then sets the real
        // discovery time.
        entry->discover_time = 0;
    }
    // The 16-bit subtraction stays right across a wrap: at 65540 the low bits are 4, and against a
    // stored 65530 the difference is 10. An entry that has been silent too long starts again as a
    // new discovery.
    if (entry->discover_time == 0 ||
        (uint16_t)((uint16_t)now - entry->last_update) >= COVRAD_SURVEY_MAX_AGE) {
        memset(entry->signal, COVRAD_SURVEY_NO_SIGNAL, sizeof(entry->signal));
        memset(entry->stamp, 0, sizeof(entry->stamp));
        entry->discover_time = now;
    } else {
        // In a live entry each band ages by itself. Old readings have to be cleared because the
        // stamps have 8 bits: one left for 260 seconds would look 4 seconds old.
        for (unsigned b = 0; b < COVRA_NUM_BANDS; b++)
            if (entry->signal[b] != 0 &&
                (uint8_t)((uint8_t)now - entry->stamp[b]) >= COVRAD_SURVEY_MAX_AGE) {
                entry->signal[b] = COVRAD_SURVEY_NO_SIGNAL;
                entry->stamp[b] = 0;
            }
    }
    // Moving the entry to the front keeps the list sorted by last update, which the expiry loop
    // below depends on.
    list_remove(&entry->list);
    list_prepend(&table->survey_list, &entry->list);
    entry->stamp[band] = (uint8_t)now;
    // Limits the reading to what fits in a signed byte, so 200 becomes 127 and -200 becomes -127
    // instead of wrapping.
    entry->signal[band] = (int8_t)(signal < -127 ? -127 : signal > 127 ? 127 : signal);
    entry->last_update = (uint16_t)now;
    if (out)
        covrad_table_export_survey(entry, out);
    // Expires from the tail, where the oldest entries are, and stops at the first recent one, so
    // the cost depends on the number expired and not on the table size.
    while (!list_isempty(&table->survey_list)) {
        auto last = list_entry(table->survey_list._prev, struct covrad_survey, list);
        if ((uint16_t)((uint16_t)now - last->last_update) < COVRAD_SURVEY_MAX_AGE)
            break;
        // Out of the list and the hash table first, then back to the pool: both links lie inside
        // the memory being released.
        list_remove(&last->list);
        hashtable_remove(table->surveys, &last->link);
        mempool_release(table->survey_pool, last);
    }
}

void covrad_table_export_survey(const struct covrad_survey *entry, struct covraClientSurvey *out)
{
    uint32_t now = now_seconds();
    memset(out, 0, sizeof(*out));
    memcpy(out->covraClientMAC, entry->client, 6);
    out->covraClientDiscoverTime = entry->discover_time;
    // An entry silent for too long exports just its address and discovery time; its band fields
    // stay zero.
    if ((uint16_t)(now - entry->last_update) >= COVRAD_SURVEY_MAX_AGE)
        return;
    for (unsigned band = 0; band < COVRA_NUM_BANDS; band++) {
        // The full time is rebuilt from the 8-bit stamp. At 1000 the low byte is 232; a stamp of
        // 222 gives an age of 10 and an activity time of 990.
        uint8_t age = (uint8_t)(now - entry->stamp[band]);
        if (entry->signal[band] == COVRAD_SURVEY_NO_SIGNAL || age >= COVRAD_SURVEY_MAX_AGE)
            continue;
        out->covraBandSignalLevel[band] = entry->signal[band];
        out->covraBandActivityTime[band] = now - age;
    }
}
