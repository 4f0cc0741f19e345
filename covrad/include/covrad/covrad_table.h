// The daemon's object index: VIFs, VAPs and flows by their keys, the client
// survey, and the number of associated clients per band.  The indexed
// objects embed their links; only survey entries belong to the table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libcommon/hashtable.h"
#include "libcommon/list.h"
#include "libcommon/multitable.h"
#include "libcovrad/covrad_mib.h"
#include "libvantreld/vtrd_mib.h"

struct mempool;
struct covrad_vif;
struct covrad_vap;
struct covrad_flow;

// One client heard recently.
struct covrad_survey {
    struct hashlink link;
    struct list list; // most recently updated first
    uint8_t client[6];
    int8_t signal[COVRA_NUM_BANDS]; // dBm; -128 = none
    uint8_t stamp[COVRA_NUM_BANDS]; // low 8 bits of the second of each reading
    uint16_t last_update;           // low 16 bits of the second of the last update
    uint32_t discover_time;
};
constexpr int8_t COVRAD_SURVEY_NO_SIGNAL = -128;
// Entries and readings this old (seconds) count no more.
constexpr unsigned COVRAD_SURVEY_MAX_AGE = 30;

struct covrad_table {
    struct hashtable *vifs_by_bssid;
    struct multitable *vifs_by_radio;
    struct hashtable *vaps_by_key; // BSSID and interface
    struct multitable *vaps_by_ifindex;
    struct hashtable *flows_by_id;
    struct hashtable *flows_by_macs;    // BSSID and client
    struct hashtable *flows_by_triplet; // client, radio, service
    struct multitable *flows_by_mac;
    struct multitable *flows_by_bssid;
    struct multitable *flows_by_radio_ifindex;
    struct multitable *flows_by_service_ifindex;
    struct multitable *flows_by_broadcast;
    struct hashtable *assoc_flows; // by client, while associated
    struct hashtable *surveys;
    struct mempool *survey_pool;
    struct list survey_list;
    uint32_t assoc_by_band[COVRA_NUM_BANDS]; // associated flows with a local radio
};

struct covrad_table *covrad_table_create();
void covrad_table_delete(struct covrad_table *table);
void covrad_table_free(struct covrad_table *table);

// VIFs and VAPs; insert and remove return the radio's (interface's) count.
uint32_t covrad_table_insert_vif(struct covrad_table *table, struct covrad_vif *vif);
uint32_t covrad_table_remove_vif(struct covrad_table *table, struct covrad_vif *vif);
struct covrad_vif *covrad_table_find_vif(struct covrad_table *table, const uint8_t *bssid);
struct covrad_vif *covrad_table_first_vif(struct covrad_table *table, const uint8_t *radio_id);
struct covrad_vif *covrad_table_next_vif(struct covrad_vif *vif);
uint32_t covrad_table_count_vifs(struct covrad_table *table, const uint8_t *radio_id);

uint32_t covrad_table_insert_vap(struct covrad_table *table, struct covrad_vap *vap);
uint32_t covrad_table_remove_vap(struct covrad_table *table, struct covrad_vap *vap);
struct covrad_vap *covrad_table_find_vap(struct covrad_table *table, uint32_t ifindex,
                                         const uint8_t *bssid);
struct covrad_vap *covrad_table_first_vap(struct covrad_table *table, uint32_t ifindex);
struct covrad_vap *covrad_table_next_vap(struct covrad_vap *vap);
uint32_t covrad_table_count_vaps(struct covrad_table *table, uint32_t ifindex);

// Flows.  Insert only a flow none of whose unique keys is taken; a caller
// that changes an indexed field removes the flow first and inserts it again.
void covrad_table_insert_flow(struct covrad_table *table, struct covrad_flow *flow);
void covrad_table_remove_flow(struct covrad_table *table, struct covrad_flow *flow);
// Links the flow as its client's associated flow and counts it on its band;
// returns the client's flow it displaced (now unlinked, its count gone), or
// null.  Nothing changes when the flow is associated already.
struct covrad_flow *covrad_table_associate_flow(struct covrad_table *table,
                                                struct covrad_flow *flow);
void covrad_table_disassociate_flow(struct covrad_table *table, struct covrad_flow *flow);
bool covrad_table_flow_associated(const struct covrad_flow *flow);

struct covrad_flow *covrad_table_find_flow_by_id(struct covrad_table *table,
                                                 const struct vtrd_flow_id *id);
struct covrad_flow *covrad_table_find_flow(struct covrad_table *table, const uint8_t *bssid,
                                           const uint8_t *client);
struct covrad_flow *covrad_table_find_client_flow(struct covrad_table *table,
                                                  const uint8_t *service_id,
                                                  const uint8_t *radio_id, const uint8_t *client);
struct covrad_flow *covrad_table_find_assoc_flow(struct covrad_table *table, const uint8_t *client);

// Group heads; walk a group with the matching next function, which ends
// (null) back at the head.
struct covrad_flow *covrad_table_first_client_flow(struct covrad_table *table,
                                                   const uint8_t *client);
struct covrad_flow *covrad_table_next_client_flow(struct covrad_flow *flow);
struct covrad_flow *covrad_table_first_bssid_flow(struct covrad_table *table, const uint8_t *bssid);
struct covrad_flow *covrad_table_next_bssid_flow(struct covrad_flow *flow);
struct covrad_flow *covrad_table_first_radio_flow(struct covrad_table *table, uint32_t ifindex);
struct covrad_flow *covrad_table_next_radio_flow(struct covrad_flow *flow);
struct covrad_flow *covrad_table_first_service_flow(struct covrad_table *table, uint32_t ifindex);
struct covrad_flow *covrad_table_next_service_flow(struct covrad_flow *flow);
// The BSSID group's flows that are in the broadcast-id index.
struct covrad_flow *covrad_table_first_broadcast_flow(struct covrad_table *table,
                                                      const uint8_t *bssid);
struct covrad_flow *covrad_table_next_broadcast_flow(struct covrad_flow *flow);
// Every flow, in the order of the flow-id index.
struct covrad_flow *covrad_table_first_flow(struct covrad_table *table);
struct covrad_flow *covrad_table_next_flow(struct covrad_table *table, struct covrad_flow *flow);

uint32_t covrad_table_count_flows(struct covrad_table *table);
uint32_t covrad_table_count_client_flows(struct covrad_table *table, const uint8_t *client);
uint32_t covrad_table_count_bssid_flows(struct covrad_table *table, const uint8_t *bssid);
uint32_t covrad_table_count_radio_flows(struct covrad_table *table, uint32_t ifindex);
uint32_t covrad_table_count_service_flows(struct covrad_table *table, uint32_t ifindex);
uint32_t covrad_table_count_broadcast_flows(struct covrad_table *table,
                                            const struct vtrd_flow_id *id);
// The six counts, 24 bytes; `out` may be unaligned.
void covrad_table_assoc_by_band(const struct covrad_table *table, void *out);

// Survey.
struct covrad_survey *covrad_table_find_survey(struct covrad_table *table, const uint8_t *client);
uint32_t covrad_table_count_surveys(struct covrad_table *table);
// The most recently updated entry first.
struct covrad_survey *covrad_table_first_survey(struct covrad_table *table);
struct covrad_survey *covrad_table_next_survey(struct covrad_table *table,
                                               struct covrad_survey *entry);
// Keeps a client heard on `band` with `signal` dBm; its exported entry into
// `out` when given (all zero when the client gets no entry).
void covrad_table_update_survey(struct covrad_table *table, const uint8_t *client, int band,
                                int signal, struct covraClientSurvey *out);
void covrad_table_export_survey(const struct covrad_survey *entry, struct covraClientSurvey *out);
// A new entry at the head of the list (discovered now, no readings); null
// when the pool is exhausted.  The radio frame input keeps entries current.
struct covrad_survey *covrad_table_add_survey(struct covrad_table *table, const uint8_t *client);
