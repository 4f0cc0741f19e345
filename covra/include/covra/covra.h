// covra, the command-line tool of the control-plane daemon: one command per
// run, or a batch inside one configure ... commit transaction, a dump of the
// configuration as commands, and the listen mode.
#pragma once

#include <cstddef>

#include "covra/covra_cmd.h"
#include "covra/covra_printers.h"
#include "libcovrad/covrad_mib.h"

struct covrac;
struct covrac_ops;

// Process entry: options, instance choice, then one of usage, listing,
// dump, batch or single command.  The exit status, 0 or 1.
int covra_main(int argc, char **argv);
// The banner and the usage text on standard output.
void covra_usage(void);
// Runs the batch `file` ("-" standard input) against the daemon at `path`:
// 0, or -1 after printing its own message.  `echo` (the debug level) echoes
// each line.
int covra_run_file(const char *file, const char *path, int output, bool dry_run, bool force,
                   int echo);
// Carries out one command (any kind but listen) and prints its result with
// the printer table of `output`: 0, or -1 with errno.
int covra_exec(const char *path, const struct covra_cmd *cmd, int output, bool force);
// The same on a client the caller holds: a batch keeps one from its
// configure to its commit, since the daemon gives up the configure mode of
// a client that is gone.
int covra_exec_with(struct covrac *client, const struct covra_cmd *cmd, int output);
// The configuration as commands on standard output: 0, or -1 with errno.
int covra_dump(const char *path);
// Listen mode: prints the notifications of the command's categories.
int covra_listen(const char *path, const struct covra_cmd *cmd, int output, int pid,
                 int watchdog);

// The printer tables, indexed by enum covra_output.
extern const struct covra_printers covra_text_printers;
extern const struct covra_printers covra_abbrev_printers;
extern const struct covra_printers covra_json_printers;
const struct covra_printers *covra_printers_for(int output);

// ---- text display of one record (labelled lines) ----
void covra_print_logger(const struct log_config *log);
void covra_print_control(const struct covraControl *control);
void covra_print_port(const struct covraPort *port);
void covra_print_device(const struct covraDevice *device);
void covra_print_radio(const struct covraRadio *radio);
void covra_print_radio_bss(const struct covraRadioBSS *vif);
void covra_print_service(const struct covraService *service);
void covra_print_service_bss(const struct covraServiceBSS *vap);
void covra_print_flow(const struct covraFlow *flow);
void covra_print_client_survey(const struct covraClientSurvey *survey);

// ---- text list tables ----
void covra_print_radio_list(const struct covraRadio *radios, size_t count);
void covra_print_vif_list(const struct covraRadioBSS *vifs, size_t count);
void covra_print_binding_list(const struct covraBinding *bindings, size_t count);
void covra_print_service_list(const struct covraService *services, size_t count);
void covra_print_vap_list(const struct covraServiceBSS *vaps, size_t count);
void covra_print_flow_list(const struct covraFlow *flows, size_t count);
void covra_print_control_list(const struct covraControl *controls, size_t count);
void covra_print_survey_list(const struct covraClientSurvey *surveys, size_t count);
void covra_print_mempool_list(const struct mempool_info *pools, size_t count);
void covra_print_allocation_list(const struct mempool_info *pool,
                                 const struct mempool_site *sites, size_t count);

// ---- notification callbacks of the listen mode ----
extern const struct covrac_ops covra_text_events;
extern const struct covrac_ops covra_abbrev_events;

// ---- helpers shared by the printers ----
// The interface name of `ifindex` into `buf` (16 bytes), or `none` when the
// index is 0 or names no interface.
const char *covra_ifname(unsigned ifindex, char *buf, const char *none);
// A text field of `size` bytes (up to its first NUL) made safe for a
// terminal: control bytes, bytes >= 0x80 and the backslash as "\xNN".
char *covra_field_text(const char *field, size_t size, char *buf, size_t bufsize);
