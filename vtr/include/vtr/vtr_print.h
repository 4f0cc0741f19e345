// The printers of vtr: the daemon's records as indented text on standard
// output.  Text that comes from outside (interface and driver names, pool
// and file names, URLs, rules) is printed within its field's bound with
// non-printable bytes escaped as "\xNN" (strescape), so that no name can
// send terminal control sequences.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libcommon/mempool.h"
#include "libinet/inet_stack.h"
#include "libvantreld/vantreld_msg.h"
#include "libvantreld/vtrd_mib.h"

void vtr_print_port(const struct vtrd_port *port, const char *indent);
void vtr_print_device(const struct vtrd_dev_mib *mib);
void vtr_print_socket(const struct vtrd_sock_mib *mib);
void vtr_print_node(const struct vtrd_node_mib *mib);
void vtr_print_flow(const struct vtrd_flow_mib *mib);
void vtr_print_flow_id(const struct vtrd_flow_id *id);
void vtr_print_mempool(const struct mempool_info *info);
void vtr_print_mempool_site(const struct mempool_site *site);
void vtr_print_quota(const struct vtrd_limit *limit, const char *label);
// One XDP flow entry with its 12-byte key; `value` is a struct vtrd_xdp_flow.
void vtr_print_xdp_flow(const uint8_t key[12], const void *value);
void vtr_print_ip_stats(const struct inet_stats *stats);
// The 128-byte TCP/IP counter record of an HTTP redirect.
void vtr_print_tcpip(const void *record);
void vtr_print_tcpip_ip(const void *block);
void vtr_print_tcpip_tcp(const void *block);
// Route links: those of the route node's own ports first.
void vtr_print_chain(const struct vantreld_link *links, size_t count);
