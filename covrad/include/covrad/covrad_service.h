// Services (networks served at this access point's LAN side, each an SSID
// with its security configuration) and their BSSes (VAPs), each with an
// authenticator.
#pragma once

#include "lib80211/dot11_auth.h"
#include "lib80211/dot11_mib.h"
#include "libcommon/cmultitable.h"
#include "libcommon/hashtable.h"
#include "libcommon/list.h"
#include "libcommon/timer.h"
#include "libcovrad/covrad_mib.h"
#include "libvantreld/vtrd_mib.h"

struct covrad_ctl;

struct covrad_service {
    struct covraService mib;
    struct dot11_auth_config config; // its two counters sum up the VAPs'
    struct covrad_ctl *ctl;
    struct timer timer;   // ServiceInform
    struct list link;     // in one of covrad_ctl::services
    struct list requests; // cancel group of its controller requests
    char ifname[16];
    uint32_t session_id;
    uint32_t epoch;
};

struct covrad_vap {
    struct covraServiceBSS mib; // BSSID and interface together: the index key
    struct vtrd_port udpip;     // last IP-side reading of its broadcast flow
    struct vtrd_port ether;     // last Ethernet-side reading
    struct dot11_auth auth;     // its head is the VAP's copy of the configuration
    struct covrad_ctl *ctl;
    struct hashlink by_key;
    struct cmultitable_link by_ifindex;
    uint32_t last_handshake_failures;
    uint32_t last_countermeasures;
};

// A service from a record naming exactly one interface; null with errno.
struct covrad_service *covrad_service_create(struct covrad_ctl *ctl,
                                             const struct covraService *record,
                                             const struct dot11_auth_config *config);
// 0, or -1 with the service as before.
int covrad_service_configure(struct covrad_service *service, const struct covraService *record,
                             const struct dot11_auth_config *config);
void covrad_service_delete(struct covrad_service *service);

// The service whose first interface is `ifindex` (three lists in order).
struct covrad_service *covrad_ctl_find_service_by_ifindex(struct covrad_ctl *ctl, uint32_t ifindex);
struct covrad_service *covrad_ctl_find_service(struct covrad_ctl *ctl, const uint8_t *service_id);

// Registration-side life of a service.
void covrad_ctl_stop_service(struct covrad_ctl *ctl, struct covrad_service *service);
void covrad_ctl_disable_service(struct covrad_ctl *ctl, struct covrad_service *service);
void covrad_ctl_delete_service(struct covrad_ctl *ctl, struct covrad_service *service);
void covrad_ctl_requeue_service(struct covrad_ctl *ctl, struct covrad_service *service);
