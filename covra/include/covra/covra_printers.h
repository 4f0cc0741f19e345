// The display printers of covra: one table of 22 slots per output mode.  A
// list printer gets the first record (NULL when there is none) and the
// count; an empty slot prints nothing and the command still succeeds.
#pragma once

#include <cstddef>

#include "lib80211/dot11_mib.h"
#include "libcommon/log.h"
#include "libcommon/mempool.h"
#include "libcovra/covra_mib.h"
#include "libcovrad/covrad_mib.h"

// Separates what a command shows from how it is shown. A mode number stands for one way of
// printing, and a table of function pointers holds that way's printer for each kind of result. The
// caller fetches the records first and then calls one slot. The printers take const pointers and
// return nothing, so they can neither change a record nor report a failure to the caller.
enum covra_output : int {
    COVRA_OUTPUT_TEXT = 0,
    COVRA_OUTPUT_ABBREV = 1, // -s
    COVRA_OUTPUT_JSON = 2,   // -j
};

// The member order is part of the contract, because covra_abbrev_printers fills the table by
// position. A new member goes in at the same place in such initializers. One added at the end and
// forgotten there is left null, which counts as an empty slot.
struct covra_printers {
    void (*list_modules)(void);                                                        // 0
    void (*show_log)(const struct log_config *log);                                    // 1
    void (*list_controls)(const struct covraControl *controls, size_t count);          // 2
    void (*show_control)(const struct covraControl *control);                          // 3
    void (*show_port)(const struct covraPort *port);                                   // 4
    void (*show_device)(const struct covraDevice *device);                             // 5
    void (*list_radios)(const struct covraRadio *radios, size_t count);                // 6
    // The PHY and lower MAC records travel with the radio so that a detailed printer needs no
    // request of its own; the abbreviated one ignores both.
    void (*show_radio)(const struct covraRadio *radio, const struct dot11_phy_mib *phy,
                       const struct dot11_lmac_mib *lmac);                             // 7
    void (*list_services)(const struct covraService *services, size_t count);          // 8
    void (*show_service)(const struct covraService *service,
                         const struct dot11_auth_config *auth);                        // 9
    void (*list_bindings)(const struct covraBinding *bindings, size_t count);          // 10
    void (*list_vifs)(const struct covraRadioBSS *vifs, size_t count);                 // 11
    void (*show_vif)(const struct covraRadioBSS *vif, const struct dot11_phy_mib *phy,
                     const struct dot11_lmac_mib *lmac);                               // 12
    void (*list_vaps)(const struct covraServiceBSS *vaps, size_t count);               // 13
    void (*show_vap)(const struct covraServiceBSS *vap, const struct dot11_auth_config *auth,
                     const struct dot11_hmac_mib *hmac);                               // 14
    void (*list_flows)(const struct covraFlow *flows, size_t count);                   // 15
    // Records the flow has no interface for are NULL.
    void (*show_flow)(const struct covraFlow *flow, const struct dot11_phy_mib *phy,
                      const struct dot11_lmac_mib *lmac, const struct dot11_hmac_mib *hmac,
                      const struct dot11_auth_config *auth, const struct dot11_lsta_mib *lsta,
                      const struct dot11_hsta_mib *hsta, const struct dot11_rsna_mib *rsna); // 16
    void (*list_surveys)(const struct covraClientSurvey *surveys, size_t count);       // 17
    void (*show_survey)(const struct covraClientSurvey *survey);                       // 18
    void (*list_memory)(const struct mempool_info *pools, size_t count);               // 19
    void (*show_memory)(const struct mempool_info *pool);                              // 20
    // The sites carry counts of allocations and releases, and the object size stands in the pool
    // record. That is why both are passed: bytes in use need the two together. The abbreviated
    // printer accepts a null pool.
    void (*list_allocations)(const struct mempool_info *pool, const struct mempool_site *sites,
                             size_t count);                                            // 21
};
