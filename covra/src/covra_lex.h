// The command lexer's state and keyword table, shared with the generated
// parser.
#pragma once

#include <cstddef>
#include <cstdint>

#include "covra/covra_cmd.h"

enum covra_lex_mode : int {
    COVRA_LEX_NORMAL = 0,
    COVRA_LEX_WORD = 1, // the rest of the next word, taken literally
    COVRA_LEX_HEX = 2,  // the rest of the next word, as hex digits
};

constexpr int COVRA_LEX_HISTORY = 8;

// The words of one command; a word is consumed from `cur` on.
struct covra_scanner {
    char *const *words;
    int count;
    int index;                   // of the word `cur` points into
    int last[COVRA_LEX_HISTORY]; // codes of the last tokens, newest first
    int mode;                    // enum covra_lex_mode of the next token
    const char *cur;             // rest of the current word
};

struct covra_keyword {
    char name[16];
    int token;
};

constexpr size_t COVRA_KEYWORDS = 94;
extern const struct covra_keyword covra_keywords[COVRA_KEYWORDS];

void covra_lex_init(int count, char *const *words, struct covra_scanner *scanner);
// True when text is left that no token took (a word the hex mode refused).
bool covra_lex_rest(struct covra_scanner *scanner);
