// The command lexer and the parser's state, shared with the generated parser.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libipfw/ipfw_rule.h"
#include "vtr/vtr_request.h"

enum vtr_lex_mode : int {
    VTR_LEX_NORMAL = 0,
    VTR_LEX_STRING = 1,   // the next token is the rest of a word
    VTR_LEX_MODULE = 260, // after "module": signs and module names
};

// Words after the program name; a word is consumed from `cur` on.
struct vtr_scanner {
    char *const *words;
    int count;
    int index;       // of the word `cur` points into
    const char *cur; // rest of the current word
    int mode;        // enum vtr_lex_mode
    // A RULE token's record: too large to travel on the parser's stack.
    struct ipfw_rule_spec rule;
};

// What the lexer returns for text it refuses whole (a name or text too long,
// a number that does not fit): a code no rule expects, so the command fails.
constexpr int VTR_LEX_REFUSED = 1;

struct vtr_keyword {
    const char *name;
    int token;
};

void vtr_lex_init(int count, char *const *words, struct vtr_scanner *scanner);
// The keyword spelled exactly as the `len` bytes at `text`, or null.
const struct vtr_keyword *vtr_keyword_lookup(const char *text, size_t len);
