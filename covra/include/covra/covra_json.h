// JSON serializers of the control-plane daemon's management records: one
// per record, each writing exactly one object through the streaming writer
// (the caller has written the key it stands under, if any).  Keys are the
// records' field names; times are UNIX seconds (the cached clock's wall-clock
// offset must be current: time_update() before printing); absent values and
// markers for none are null; enumerations are written by name.
//
// Two things never leave these serializers: the device's login key (only
// whether one is set, as a boolean under covraLoginKey) and a service's
// pre-shared key (not part of these records at all).
#pragma once

#include <cstdint>

#include "libcommon/json_int.h"
#include "libcommon/log.h"
#include "libcovrad/covrad_mib.h"

void covra_json_logger(struct json *json, const struct log_config *log);
void covra_json_control(struct json *json, const struct covraControl *mib);
void covra_json_port(struct json *json, const struct covraPort *mib);
void covra_json_device(struct json *json, const struct covraDevice *mib);
void covra_json_radio(struct json *json, const struct covraRadio *mib);
void covra_json_radio_bss(struct json *json, const struct covraRadioBSS *mib);
void covra_json_service(struct json *json, const struct covraService *mib);
void covra_json_service_bss(struct json *json, const struct covraServiceBSS *mib);
void covra_json_flow(struct json *json, const struct covraFlow *mib);
void covra_json_client_survey(struct json *json, const struct covraClientSurvey *mib);
void covra_json_binding(struct json *json, const struct covraBinding *mib);

void covra_json_signal_stats(struct json *json, const struct covraSignalStats *mib);
void covra_json_rate_stats(struct json *json, const struct covraRateStats *mib);
void covra_json_mac_group(struct json *json, const struct vevirAREGroup *mib);
void covra_json_index_entry(struct json *json, const struct covraIndexEntry *mib);
void covra_json_client_policy(struct json *json, const struct covraClientPolicy *mib);

// The member covraEvent of an event line: "start", "update", "stop" or null.
void covra_json_event(struct json *json, uint32_t event);

// Name of an AKM suite selector ("psk", "eap-ft"...), or null.
const char *covra_akm_name(uint32_t suite);

// A record time as UNIX seconds: the monotonic seconds plus the wall-clock
// offset, in 64 bits.
long long covra_json_unix_time(uint32_t monotonic);
