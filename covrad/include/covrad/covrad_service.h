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
struct covrad_flow;
struct packet;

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
    // Calls of and into its authenticator under way: while not 0 neither
    // the VAP nor a station of it may be freed.
    uint32_t depth;
};

// A service from a record naming exactly one interface; null with errno.
struct covrad_service *covrad_service_create(struct covrad_ctl *ctl,
                                             const struct covraService *record,
                                             const struct dot11_auth_config *config);
// 0, or -1 with the service as before.
int covrad_service_configure(struct covrad_service *service, const struct covraService *record,
                             const struct dot11_auth_config *config);
void covrad_service_delete(struct covrad_service *service);

// The service identity of an SSID on a device: MD5 of the 6-byte device id
// and the SSID octets, as a version-4 UUID.
void covrad_service_id(uint8_t id[16], const uint8_t *device_id, const uint8_t *ssid,
                       size_t ssid_length);

// ---- VAPs and the flows on them ----

// The authenticator callbacks every VAP runs with.
extern const struct dot11_auth_ops covrad_service_auth_ops;

// A new VAP of the service on `bssid` (none may exist yet for it): its
// authenticator, its Service node, in the indexes, New-VAP sent.  Null
// with nothing left and no count changed.
struct covrad_vap *covrad_service_get_vap(struct covrad_service *service, const uint8_t *bssid,
                                          int8_t band);
// Its node closed (Delete-VAP), its authenticator ended, back to the pool.
// Null ignored.
void covrad_service_release_vap(struct covrad_service *service, struct covrad_vap *vap);
// Attaches a flow that has no service: its VAP (found or made) takes a
// share and its authenticator the flow's station.  0, or -1 with no count
// changed.
int covrad_service_install_flow(struct covrad_service *service, struct covrad_flow *flow);
// Detaches a flow: its station ends, its VAP share is released.  Nothing
// for null or an unattached flow.
void covrad_service_release_flow(struct covrad_flow *flow);

// The flow's station fed to or thrown out of its authenticator.
void covrad_service_disconnect(struct covrad_flow *flow, uint16_t reason);
void covrad_service_recv_mlme(struct covrad_flow *flow, struct packet *packet);
void covrad_service_recv_eapol(struct covrad_flow *flow, struct packet *packet);
// For an attached flow only.
void covrad_service_mic_failure(struct covrad_flow *flow);

// Folds a fresh reading of a VAP into its and its service's counters: the
// authenticator's failure counters, and the download traffic of its
// broadcast flow from the IP-side port or else the Ethernet-side one (both
// may be null: no traffic then).  A reading behind the stored one (the
// data plane recreated the flow) becomes the new baseline and adds nothing.
void covrad_service_update_vap(struct covrad_service *service, struct covrad_vap *vap,
                               const struct vtrd_port *udpip, const struct vtrd_port *ether,
                               const struct dot11_hmac_mib *hmac);

// The service whose first interface is `ifindex` (three lists in order).
struct covrad_service *covrad_ctl_find_service_by_ifindex(struct covrad_ctl *ctl, uint32_t ifindex);
struct covrad_service *covrad_ctl_find_service(struct covrad_ctl *ctl, const uint8_t *service_id);

// Registration-side life of a service.
void covrad_ctl_stop_service(struct covrad_ctl *ctl, struct covrad_service *service);
void covrad_ctl_disable_service(struct covrad_ctl *ctl, struct covrad_service *service);
void covrad_ctl_delete_service(struct covrad_ctl *ctl, struct covrad_service *service);
void covrad_ctl_requeue_service(struct covrad_ctl *ctl, struct covrad_service *service);
