// The rule lexer and the parser's state, shared by the generated parser.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libipfw/ipfw_rule.h"

struct ipfw_keyword {
    const char *name;
    int token;
};

// What the grammar's actions write into besides the record: the address
// part that an address and its port list belong to, and the negation bit
// that a "!" before it sets.
struct ipfw_parse_state {
    struct ipfw_rule_spec *spec;
    struct ipfw_addr_spec *part;
    uint8_t negbit;
};

// The keyword spelled exactly as the `len` bytes at `text`, or null.
const struct ipfw_keyword *ipfw_keyword_lookup(const char *text, size_t len);
