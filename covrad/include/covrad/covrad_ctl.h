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

// ---- registration with the controller ----
void covrad_ctl_unregister_device(struct covrad_ctl *ctl);

// The load between two samples of the system's busy time (microseconds) at
// two times of the daemon's clock, as a fraction of 65536 (at most 65535).
uint16_t covrad_cpu_load(uint32_t busy, uint32_t prev_busy, uint32_t now, uint32_t prev_time);
