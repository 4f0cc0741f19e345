// vtr, the command-line tool of the data-plane daemon: one command per run
// (or a batch file inside one transaction), carried out against the daemon
// found in the run directory; long-running tap, divert and listen modes.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "lib80211/dot11_mib.h"
#include "vtr/vtr_request.h"

struct vtrc;

// Process entry: options, daemon discovery, single command or batch.
// Returns the exit status, 0 or 1.
int vtr_main(int argc, char **argv);

// Carries out a request of kinds 0 to 44 (not 3) against the daemon at the
// control socket `path`, printing on standard output.  0, or -1 with errno
// (EOPNOTSUPP for a kind it does not execute).  Each call makes and drops its
// own connection.
int vtr_execute(const char *path, const struct vtr_request *request);
// The same on a connection the caller holds: a batch keeps one from its
// configure to its commit, so that the daemon sees one client hold the
// transaction throughout.
int vtr_execute_with(struct vtrc *handle, const struct vtr_request *request);

// The info command: the radio's PHY and LMAC records from its WLAN driver,
// without any daemon.  0, or -1 with errno (ENODEV: no such interface).
int vtr_info(const struct vtr_request *request);

// Tries the WLAN driver constructors in turn (nl80211, Realtek, Broadcom; a
// band of all ones: any) and copies out the PHY and LMAC records of the
// first that recognises the radio.  -1 with the errno of the last one tried.
int vtr_probe_driver(uint32_t ifindex, uint32_t band, struct dot11_phy_mib *phy,
                     struct dot11_lmac_mib *lmac);

// Tap (45), divert (46) and listen (47): runs until SIGINT or SIGTERM (0),
// the daemon's exit (-1, ESRCH) or a refused check (-1 with its errno).
int vtr_listen(const char *path, const struct vtr_request *request, pid_t pid);

// Makes the TAP (or, for IP, TUN) interface for a node's port or, with bit
// 31 of `object` set, a device; named after it unless `ifname` is not empty.
// Returns the interface's descriptor (write only), or -1 after printing why
// on standard error.
int vtr_open_tap(struct vtrc *handle, uint32_t object, unsigned port, const char *ifname);

// The manage command (48): runs a PSK authenticator for a service node
// until SIGINT or SIGTERM, the daemon's exit or the node's deletion (0); -1
// with errno when it cannot start ("Failed to manage service" printed).
int vtr_manage(const char *path, const struct vtr_request *request, pid_t pid);
