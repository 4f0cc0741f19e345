// The configuration editors: one set or unset setting applied to the
// record(s) read from the daemon.  Each editor copies what it edits and
// compares afterwards, so that a setting that changes nothing costs no
// Modify request.  They work on memory only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "covra/covra_cmd.h"
#include "lib80211/dot11_mib.h"
#include "libcommon/log.h"
#include "libcovrad/covrad_mib.h"

// Every editor returns 1 when the record(s) changed, 0 when not, -1 with
// errno (the records then as they were): E2BIG for a full radio or suite
// list, ENOKEY for a passphrase the 802.11 library refuses, ERANGE for an
// idle period beyond its 16 bits, EINVAL for a value its field cannot hold.
// A setting type the editor does not handle is a programming error.
int covra_set_log(struct log_config *log, const struct covra_conf *conf);
int covra_unset_log(struct log_config *log, const struct covra_conf *conf);
int covra_set_control(struct covraControl *control, const struct covra_conf *conf);
int covra_unset_control(struct covraControl *control, const struct covra_conf *conf);
int covra_set_radio(struct covraRadio *radio, const struct covra_conf *conf);
int covra_unset_radio(struct covraRadio *radio, const struct covra_conf *conf);
int covra_set_service(struct covraService *service, struct dot11_auth_config *auth,
                      const struct covra_conf *conf);
int covra_unset_service(struct covraService *service, struct dot11_auth_config *auth,
                        const struct covra_conf *conf);
int covra_set_flow(struct covraFlow *flow, const struct covra_conf *conf);
int covra_unset_flow(struct covraFlow *flow, const struct covra_conf *conf);

// The editors as the executor indexes them: a set command uses slot 5 + r,
// an unset command slot r (r: 0 log, 1 control, 2 radio, 3 service, 4 flow).
// `record` is the object's record, `auth` the service's authenticator
// configuration (null for the others).
typedef int (*covra_modify_fn)(void *record, void *auth, const struct covra_conf *conf);
struct covra_modify_ops {
    covra_modify_fn unset_log, unset_control, unset_radio, unset_service, unset_flow;
    covra_modify_fn set_log, set_control, set_radio, set_service, set_flow;
};
extern const struct covra_modify_ops covra_modify;
// Slot `index` (0 to 9) of the table.
covra_modify_fn covra_modify_slot(const struct covra_modify_ops *ops, unsigned index);

// ---- list operations on radio lists and suite lists ----

// Appends `value` unless present: the new count.  A full list stays as it
// was, with errno E2BIG; errno is cleared first so that the caller can test
// it afterwards.
size_t covra_array_add(void *list, size_t elsize, size_t count, size_t capacity, const void *value);
// Removes `value` when present, moving the last element into its place and
// zeroing the last place: the new count.
size_t covra_array_remove(void *list, size_t elsize, size_t count, const void *value);
// The index of the first all-zero element, or the capacity.
size_t covra_array_count(const void *list, size_t elsize, size_t capacity);

// ---- conversions ----

// Seconds to time units of 1024 µs, rounded; 4294967295 from 4397023 s on.
uint32_t covra_seconds_to_tu(uint64_t seconds);
// The BSS max idle period (units of 1000 TU) of a timeout in seconds: 1
// below 2000 TU.  -1 with ERANGE when it exceeds 16 bits.
int covra_idle_period(uint64_t seconds, uint16_t *period);
// The suite a setting names: AKM for the auth settings, pairwise for the
// cipher settings, the RSN suite for the group cipher; 0 for a code the
// setting has no suite for.
uint32_t covra_suite(uint32_t type, int32_t code);
