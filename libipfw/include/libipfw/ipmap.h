// NAT tables of one firewall instance: translated-address choice and the
// source-NAT port allocator.  A translated port is shared by every
// connection of one untranslated endpoint (address, port, protocol, tag) and
// released with the last of them.
#pragma once

#include <cstddef>
#include <cstdint>

struct ipfw_port_range;
struct mempool;
struct hashtable;

constexpr unsigned PORTMAP_BLOCKS = 64;
constexpr unsigned PORTMAP_BLOCK_BITS = 1024;

// Ports in use on one translated address for one protocol.  Blocks of 1024
// bits exist only while one of their ports is in use.
struct portmap {
    uint32_t *blocks[PORTMAP_BLOCKS];
    uint16_t counts[PORTMAP_BLOCKS];
    uint16_t total; // port 0 is never handed out, so at most 65535
};

struct ipmap_half {
    struct mempool *blocks; // "portmap", shared by both halves
    struct mempool *protomaps;
    struct mempool *mappings;
    struct hashtable *protomap_table;
    struct hashtable *mapping_table;
};

struct ipmap {
    struct ipmap_half half[2]; // IPFW_IP4, IPFW_IP6
};

struct ipmap *ipmap_create();
void ipmap_delete(struct ipmap *map);

uint32_t ipmap_count_ips(const struct ipmap *map);
uint32_t ipmap_count_ips6(const struct ipmap *map);
uint32_t ipmap_count_ports(const struct ipmap *map);
uint32_t ipmap_count_ports6(const struct ipmap *map);

// CRC-32 of IEEE 802.3, reflected, continued from `crc` (0 to start), no
// final inversion.
uint32_t ipmap_crc32(uint32_t crc, const void *data, size_t len);

// Address choice; addresses are network-order bytes.  Prefix lengths at or
// above the address width keep the target.
void ipmap_snat_addr4(const uint8_t *target, unsigned prefix, const uint8_t *untranslated,
                      uint8_t *result);
void ipmap_dnat_addr4(const uint8_t *target, unsigned prefix, uint8_t *result);
void ipmap_snat_addr6(const uint8_t *target, unsigned prefix, const uint8_t *untranslated,
                      uint8_t *result);
void ipmap_dnat_addr6(const uint8_t *target, unsigned prefix, uint8_t *result);

// Translated port in host order, or 0 (pool exhausted, no free port in the
// ranges, a range with low above high, or 65535 connections already share
// the endpoint's port).
uint16_t ipmap_alloc_port4(struct ipmap *map, const uint8_t *untranslated, const uint8_t *translated,
                           const struct ipfw_port_range *ranges, size_t nranges, uint32_t proto,
                           uint16_t uport, uint32_t tag);
uint16_t ipmap_alloc_port6(struct ipmap *map, const uint8_t *untranslated, const uint8_t *translated,
                           const struct ipfw_port_range *ranges, size_t nranges, uint32_t proto,
                           uint16_t uport, uint32_t tag);
// Drops one reference taken by the allocation with the same arguments.
void ipmap_release_port4(struct ipmap *map, const uint8_t *untranslated, const uint8_t *translated,
                         uint32_t proto, uint16_t uport, uint32_t tag);
void ipmap_release_port6(struct ipmap *map, const uint8_t *untranslated, const uint8_t *translated,
                         uint32_t proto, uint16_t uport, uint32_t tag);

// A uniform port of the union of the ranges; 0 when there is none.
uint16_t portmap_random_port(const struct ipfw_port_range *ranges, size_t nranges);
