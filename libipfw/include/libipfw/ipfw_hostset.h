// Numbered host sets of a firewall instance and the parsers that pull names
// out of application payloads: the DNS question, the HTTP Host header and
// the TLS server name, plus the request-URL rebuilder of the HTTP redirect.
#pragma once

#include <cstddef>
#include <cstdint>

struct ipfw;
struct ipfw_rule_spec;

// Get-Hostset entry (wire record, host byte order).
struct ipfw_hostset_entry {
    char name[256]; // NUL-terminated, at most 253 characters
    uint32_t hits;
};
static_assert(sizeof(struct ipfw_hostset_entry) == 260);

constexpr size_t IPFW_HOSTNAME_MAX = 253;

// A set of lower-case names with hit counters.  Its address is stable for its
// whole life, so rules keep the pointer rather than the slot.
struct ipfw_hostset;

// One slot per set number in the instance's host-set array.
struct ipfw_hostset_slot {
    struct ipfw_hostset *set; // null: no such set
    uint32_t refs;            // rules naming it plus names in it
};

// The instance's host-set array: ipfw_create starts it, ipfw_delete frees it
// with every set still in it.
void ipfw_hostsets_init(struct ipfw *fw);
void ipfw_hostsets_free(struct ipfw *fw);

// Adds the lower-cased name to set `number` (created on first use); a name
// already there is accepted.  0, or -1 with errno (EINVAL: number above
// IPFW_HOSTSET_MAX; ENOMEM).
int ipfw_hostset_add(struct ipfw *fw, uint32_t number, const char *name);
// Removes the lower-cased name when present.
void ipfw_hostset_remove(struct ipfw *fw, uint32_t number, const char *name);
// Removes every name of the set.
void ipfw_hostset_clear(struct ipfw *fw, uint32_t number);
// Fills up to `max` entries in table order; returns the number of names in
// the set (0 when there is no such set), which may exceed `max`.
uint32_t ipfw_hostset_dump(struct ipfw *fw, uint32_t number, struct ipfw_hostset_entry *entries,
                           size_t max);

// A rule's reference on set `number`, creating it when absent; null with
// errno (EINVAL above IPFW_HOSTSET_MAX, ENOMEM).  Each acquire is paired
// with one release of the same number; the last reference deletes the set.
struct ipfw_hostset *ipfw_hostset_acquire(struct ipfw *fw, uint32_t number);
void ipfw_hostset_release(struct ipfw *fw, uint32_t number);

// Suffix lookup: the whole name, then from each following '.' (dot kept).
// 1 (the entry's hit counter counted) or 0.  `len` is capped at 253.
int ipfw_hostset_match(struct ipfw_hostset *set, const char *name, size_t len);

// The question of a DNS message (from its 12-byte header): the dotted name
// into buf (cut to size, terminated when size is not 0) and its type; returns
// the name's full length (0 with type 0 when there is no question), or -1
// for a malformed message or more than one question.
int ipfw_dns_question(const uint8_t *msg, size_t len, uint16_t *type, char *buf, size_t size);
// The rule's dnsqtype and dnsqnames conditions on a DNS message: 1, 0, or -1
// when the question cannot be read or its name is 255 characters or more.
int ipfw_match_dns(const struct ipfw_rule_spec *spec, struct ipfw_hostset *set, const uint8_t *msg,
                   size_t len);

// Offset of the value of header `name` in an HTTP request, or -1.
int ipfw_http_header(const uint8_t *payload, size_t len, const char *name);
// The length of `name` without a final ':' and up to five digits.
size_t ipfw_strip_port(const char *name, size_t len);

// The server name of a TLS ClientHello at the start of a TCP payload, copied
// into buf (cut to size, terminated when size is not 0): its full length, 0
// when there is none, -1 when the data is too short to tell.
int ipfw_tls_server_name(const uint8_t *payload, size_t len, char *buf, size_t size);

// Rewrites the NUL-terminated GET request in buf into the absolute URL it
// asks for ("http://" host path), using `default_host` for an HTTP/1.0
// request without Host.  Returns the HTTP minor version or -1.  buf is left
// unchanged when no URL applies, and emptied when the URL does not fit.
int http_request_url(char *buf, size_t size, const char *default_host);
