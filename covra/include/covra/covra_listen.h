// covra's listen mode: subscribe to the daemon's notifications of the
// categories of a listen command and print each as it arrives, until a
// signal, the daemon's exit or the watchdog ends it.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "covra/covra_cmd.h"
#include "covra/covra_printers.h"
#include "covrac/covrac.h"

// The event printers of the text and abbreviated modes (the JSON ones are
// covra_json_events).
extern const struct covrac_ops covra_text_events;
extern const struct covrac_ops covra_abbrev_events;

// Listens on the daemon socket `path` for the categories of `cmd` (a listen
// command), printing in `output` mode (enum covra_output).  `pid` is the daemon's process,
// watched for its exit; `watchdog` seconds without an answered consistency
// check end the listen (0: never).  Returns 0 when ended by SIGINT or
// SIGTERM, else -1 with errno: ESRCH (the daemon went away), ETIMEDOUT (the
// watchdog), EPIPE (standard output was closed), or the error of the
// connection or of a subscription.  Signals are blocked, but for the wait,
// until it returns; the previous mask and handlers are then restored.
int covra_listen(const char *path, const struct covra_cmd *cmd, int output,
                 pid_t pid, int watchdog);

// The same with the category mask and the printer table given; `opened`
// (may be null) is called with the client once it has subscribed.
int covra_listen__(const char *path, uint32_t mask, const struct covrac_ops *ops, pid_t pid,
                   int watchdog, void (*opened)(struct covrac *client));
