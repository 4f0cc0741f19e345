// The data-plane daemon object: one per process, shared by the control
// server, the notifications and the packet injection.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libcommon/array.h"
#include "libcommon/list.h"

struct mempool;
struct schedule;
struct userver;
struct vtrd_table;

struct vtrd_ctl {
    struct vtrd_table *table;   // owns every device, socket, node, flow and group
    struct mempool *pool;       // packet pool
    struct mempool *group_pool; // struct vtrd_group records
    int cpu_affinity;           // always 0 here
    struct schedule *sched;
    uint32_t flags;       // fourth argument of vtrd_ctl_create; always 0
    struct array scratch; // element size 1: notifications of multi-fragment packets
    struct userver *server;
    // Global subscribers (struct userver_subscriber, through their group link).
    struct list update_subscribers;
    struct list delete_subscribers;
    struct list private_subscribers;
    struct list offload_flows; // struct vtrd_flow, through its offload link
    int netlink_fd;            // rtnetlink monitor, -1 when none
    uint32_t sync_ms;          // last offload synchronisation pass (time_now_ms)
};

// The daemon object of this process (null outside vantreld_main); the signal
// handler reaches the object through it.
extern struct vtrd_ctl *vtrd_ctl_current;

// Process entry: chooses the program by the invoked name or by a first
// argument "--<program>".  Returns the exit status.
int multicall_main(int argc, char **argv);
int vantreld_main(int argc, char **argv);
void vantreld_atexit();
void vantreld_signal_handler(int signum);

// Process-wide set-up before the daemon object exists; the two flags are
// accepted and ignored.
void vtrd_ctl_init(size_t xdp_flows, unsigned fragment_ifindex, int xsk, int fabric);
// The empty lists, scratch array and descriptors of a zeroed daemon object:
// the first step of vtrd_ctl_create, which opens nothing.
void vtrd_ctl_prepare(struct vtrd_ctl *ctl);
// Builds the daemon object; null after logging why (nothing left behind).
struct vtrd_ctl *vtrd_ctl_create(const char *sockpath, size_t bufsize, size_t memsize,
                                 uint32_t flags, int configure_depth);
// Serves until stopped; returns the scheduler's result.
int vtrd_ctl_run(struct vtrd_ctl *ctl);
// Ends configure mode and stops the scheduler; safe in a signal handler.
void vtrd_ctl_stop(struct vtrd_ctl *ctl);
// vtrd_ctl_destroy when ctl is not null.
void vtrd_ctl_free(struct vtrd_ctl *ctl);
void vtrd_ctl_destroy(struct vtrd_ctl *ctl);
// Read callback of the rtnetlink monitor: MTU changes of table devices.
void vtrd_ctl_link_event_cb(void *ctl, int fd);
