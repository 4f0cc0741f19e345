// The control-plane daemon object: one per process, owning the device
// record, the WAN port, the controller entries and session, the radios,
// services, VAPs and flows with their tables, the local control server and
// the data-plane client.  Every module of the daemon works on it.
#pragma once

#include <netdb.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "libcommon/array.h"
#include "libcommon/list.h"
#include "libcommon/timer.h"
#include "libcommon/worker.h"
#include "libcovra/covra.h"
#include "libcovrad/covrad_mib.h"
#include "libcovrad/covrad_msg.h"

struct dtls;
struct dtls_sock;
struct genl_handle;
struct mempool;
struct schedule;
struct userver;
struct vtrc;
struct covrad_table;
struct covrad_radio;
struct covrad_service;
struct covrad_vif;
struct covrad_vap;
struct vtrd_flow_mib;

// Registration lists of radios and services, indexed like covraStatus
// would be: not registered, Register outstanding, accepted.
enum covrad_reg_list : unsigned {
    COVRAD_LIST_CONFIGURE = 0,
    COVRAD_LIST_WAITING = 1,
    COVRAD_LIST_RUNNING = 2,
};
#define COVRAD_NUM_LISTS 3

constexpr unsigned COVRAD_DEFAULT_PORT = 6727;

struct covrad_ctl {
    struct covraDevice mib; // first: the device record heads the object
    struct covraPort port;
    uint32_t port_notified;    // ifindex New-Port was sent for; 0 = none
    struct sockaddr_in sock4;  // data plane's IPv4 socket on the WAN port; family 0 = none
    struct sockaddr_in6 sock6; // the same for IPv6
    struct covrad_table *table;
    struct schedule *sched;
    struct mempool *vap_pool;
    struct mempool *flow_pool;
    struct mempool *packet_pool;
    struct covra_endpoint endpoint;
    struct covra_session session; // its head is the record of the controller in use
    struct dtls *dtls;
    struct dtls_sock *dtls_sock; // the current controller connection, or null
    struct vtrc *vantrel;        // null until attached
    struct genl_handle *nl80211;
    struct userver *userver;
    struct worker resolver; // eventfd -1 while idle
    struct array events;    // scratch, element size 1
    struct timer keepalive_timer;
    struct timer tick_timer;
    struct timer cpu_timer;
    struct timer stats_timer;
    struct list controls;                             // struct covrad_control, round-robin order
    struct list subscribers[COVRAD_EVENT_NUM_GROUPS]; // userver subscriber group links
    struct list radios[COVRAD_NUM_LISTS];
    struct list services[COVRAD_NUM_LISTS];
    struct list device_requests; // cancel group of the device's requests
    struct addrinfo *resolve_result;
    char resolve_name[256];
    uint8_t resequence;
    uint8_t environment; // configured: 1 any, 2 indoor, 3 outdoor
    uint16_t cpu_load;   // fraction of 65536
    uint32_t cpu_busy, cpu_time;
    uint32_t stats_time; // ms of the last statistics refresh for a local command
    uint32_t session_seq;
    uint32_t device_session;
    uint32_t device_epoch;
    uint32_t num_controls, num_radios, num_services;
    uint32_t client_limit;           // 0 = none given
    uint32_t cache_limit;            // 0 = none given
    uint32_t wan_ifindex;            // 0 = follow the default route
    uint16_t sock4_port, sock6_port; // network order
    int netlink_fd;                  // -1 when none
    uint32_t vantrel_pid;
    struct array restarts; // covraRadio records a regulatory restart could not re-create
};

// The daemon object of this process, for the signal handler; null outside
// covrad_main's running stages.
extern struct covrad_ctl *covrad_ctl_current;

// Process-wide set-up, before anything else.
void covrad_init();

// The lists, array and descriptors of a zeroed object (its first creation
// step; tests use it for an object that opens nothing).
void covrad_ctl_prepare(struct covrad_ctl *ctl);

// Builds the daemon object; null after logging why, nothing left behind.
// `device_id` may be null; `model_id` null takes the system description.
struct covrad_ctl *covrad_create(const char *sock_path, const char *model_id,
                                 const char *firmware_id, const uint8_t *device_id,
                                 uint32_t cache_limit, uint32_t client_limit, uint32_t wan_ifindex,
                                 int configure, int indoor, int outdoor, uint32_t reset_count,
                                 int resequence);
// Connects the data-plane client to the child's socket `path`: 0, or -1
// (the handle is dropped).
int covrad_attach(struct covrad_ctl *ctl, uint32_t pid, const char *path);
// One pass of the main loop; the scheduler's result.
int covrad_run(struct covrad_ctl *ctl, uint16_t port);
// Ends configure mode and stops the scheduler; safe in a signal handler.
void covrad_stop(struct covrad_ctl *ctl);
void covrad_delete(struct covrad_ctl *ctl);
void covrad_free(struct covrad_ctl *ctl);

// Arms the state tick at `delay` ms unless it is pending already.
void covrad_ctl_arm_tick(struct covrad_ctl *ctl, uint32_t delay);
// Cancels and re-arms it (a change that must be looked at now).
void covrad_ctl_rearm_tick(struct covrad_ctl *ctl, uint32_t delay);

// A pool of the daemon's objects named exactly by their type ("struct
// covrad_flow"), as the tools show it; null with errno.
struct mempool *covrad_pool_create(size_t size, const char *type);
#define COVRAD_POOL(type) covrad_pool_create(sizeof(type), #type)

// Moves a radio or service link to the tail of list `to`.
void covrad_ctl_move(struct list *link, struct list *to);

// ---- WAN port and network events ----
// Read callback of the rtnetlink monitor.
void covrad_ctl_netlink_cb(void *ctl, int fd);
// Opens the port on `ifindex`: 0 or -1.
int covrad_ctl_open_port(struct covrad_ctl *ctl, uint32_t ifindex);
// Closes the open port (nothing when none is open).
void covrad_ctl_close_port(struct covrad_ctl *ctl);
// Reads the port's addresses again and re-binds its sockets to them.
void covrad_ctl_modify_port(struct covrad_ctl *ctl);
// The radio whose BSS interfaces hold `ifindex` (its slot in *position when
// asked), or null.
struct covrad_radio *covrad_ctl_find_radio_by_vif(struct covrad_ctl *ctl, uint32_t ifindex,
                                                  unsigned *position);
// Address classes of the WAN port: 0 loopback, 1 link-local, 2 private,
// 3 any other; a higher class is a better address.
unsigned covrad_inet_class(const struct in_addr *addr);
unsigned covrad_inet6_class(const struct in6_addr *addr);

// ---- controller transport and session ----
extern const struct dtls_ops covrad_ctl_dtls_ops;
extern const struct covra_ops covrad_ctl_covra_ops;
extern const struct vtrc_ops covrad_ctl_vtrc_ops;

// ---- state tick, statistics and CPU load ----
void covrad_ctl_tick(struct timer *timer);
void covrad_ctl_stats_cb(struct timer *timer);
void covrad_ctl_cpu_load_cb(struct timer *timer);
// Broadcast counters of a VIF (with the final record of a broadcast flow the
// data plane removed, or null) and of a VAP: 0 or -1.
int covrad_ctl_update_vif(struct covrad_radio *radio, struct covrad_vif *vif,
                          const struct vtrd_flow_mib *final);
int covrad_ctl_update_vap(struct covrad_service *service, struct covrad_vap *vap);

// ---- controller session ----
// The protocol endpoint's event slots.
void covrad_ctl_covra_request_cb(struct covra_session *session, Covra_PDU_t *pdu, uint32_t id);
void covrad_ctl_covra_response_cb(struct covra_session *session, Covra_PDU_t *pdu, unsigned type,
                                  void *cookie);
void covrad_ctl_covra_timeout_cb(struct covra_session *session, unsigned type, void *cookie);
void covrad_ctl_covra_cleanup_cb(struct covra_session *session, unsigned type, void *cookie);
// A request on the session, printed first at debug level 4: 0 or -1.
int covrad_ctl_request(struct covrad_ctl *ctl, const Covra_PDU_t *pdu, struct list *group,
                       void *cookie);
void covrad_ctl_send_status(struct covrad_ctl *ctl, long code, uint32_t id);
void covrad_ctl_send_ping(struct covrad_ctl *ctl);
void covrad_ctl_keepalive_cb(struct timer *timer);
// Prints a PDU to the log stream at debug level 4, its keys left out.
void covrad_ctl_log_pdu(const Covra_PDU_t *pdu);
// Seconds of the controller as timer milliseconds (clamped below 2^32).
uint32_t covrad_interval_ms(uint32_t seconds);
// The controller went away: every registered radio and service is stopped
// and queued to register again, the device is unregistered.  Nothing
// configured locally is deleted.
void covrad_ctl_suspend(struct covrad_ctl *ctl);

// ---- registration with the controller ----
int covrad_ctl_register_device(struct covrad_ctl *ctl);
void covrad_ctl_unregister_device(struct covrad_ctl *ctl);
int covrad_ctl_register_radio(struct covrad_ctl *ctl, struct covrad_radio *radio);
void covrad_ctl_inform_radio(struct covrad_ctl *ctl, struct covrad_radio *radio);
void covrad_ctl_radio_inform_cb(struct timer *timer);
int covrad_ctl_register_service(struct covrad_ctl *ctl, struct covrad_service *service);
void covrad_ctl_inform_service(struct covrad_ctl *ctl, struct covrad_service *service);
void covrad_ctl_service_inform_cb(struct timer *timer);
void covrad_ctl_handle_device_accept(struct covrad_ctl *ctl, const DeviceAccept_t *msg);
int covrad_ctl_handle_device_configure(struct covrad_ctl *ctl, const DeviceConfigure_t *msg);
void covrad_ctl_handle_radio_accept(struct covrad_ctl *ctl, const RadioAccept_t *msg,
                                    struct covrad_radio *radio);
int covrad_ctl_handle_radio_configure(struct covrad_ctl *ctl, const RadioConfigure_t *msg);
void covrad_ctl_handle_service_accept(struct covrad_ctl *ctl, const ServiceAccept_t *msg,
                                      struct covrad_service *service);
int covrad_ctl_handle_service_configure(struct covrad_ctl *ctl, const ServiceConfigure_t *msg);
// Applies a device record (regulatory domain, environment, control port,
// keepalive): 0, or -1 with nothing changed.
int covrad_ctl_configure_device(struct covrad_ctl *ctl, const struct covraDevice *record);
int covrad_ctl_configure_radio(struct covrad_ctl *ctl, struct covrad_radio *radio,
                               const struct covraRadio *record);
// Radios a regulatory restart could not re-create, tried again by the tick.
void covrad_ctl_retry_restarts(struct covrad_ctl *ctl);
// Drops the radio of `ifindex` from those a restart could not re-create,
// so that a radio the user removed (or whose interface went) does not come
// back; true when there was one.
bool covrad_ctl_forget_restart(struct covrad_ctl *ctl, uint32_t ifindex);

// ---- band assignment ----
void covrad_ctl_assign_radios(struct covrad_ctl *ctl);
// Chooses bands (bit numbers) for n radios with the supported masks, given
// the bands already used.
void covrad_ctl_select_bands(uint8_t *out, const uint8_t *supported, size_t n, uint8_t used);
// Re-installs the bindings of local services in one radio, or in all (null).
void covrad_ctl_bind_local_services(struct covrad_ctl *ctl, struct covrad_radio *radio);

// The load between two samples of the system's busy time (microseconds) at
// two times of the daemon's clock, as a fraction of 65536 (at most 65535).
uint16_t covrad_cpu_load(uint32_t busy, uint32_t prev_busy, uint32_t now, uint32_t prev_time);
