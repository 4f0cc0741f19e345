// Small things every module needs: assertions, container access, bit helpers.
#pragma once

#include <cstddef>
#include <cstdint>

#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)

#ifndef ARRAY_SIZE
#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
#endif

// Prints "<file>:<line>: <function>: Assertion `<expr>' failed." on standard
// error (and on the log when a sink is active), then aborts.
[[noreturn]] void assert_fail(const char *expr, const char *file, unsigned line, const char *func);

// Guards invariants; never used to refuse input.  Always compiled in.
#define ASSERT(expr)                                                                               \
    (likely(expr) ? (void)0 : assert_fail(#expr, __FILE__, __LINE__, __func__))

// The element that embeds `ptr` as its member `member`.  offsetof keeps this
// to standard-layout types (-Winvalid-offsetof is an error).
#define container_of(ptr, type, member)                                                            \
    (reinterpret_cast<type *>(reinterpret_cast<char *>(ptr) - offsetof(type, member)))
#define container_of_const(ptr, type, member)                                                      \
    (reinterpret_cast<const type *>(reinterpret_cast<const char *>(ptr) - offsetof(type, member)))

// 6-byte MAC address helpers used by logging and many modules.
#define MAC_FMT "%02x:%02x:%02x:%02x:%02x:%02x"
#define MAC_ARG(m) (m)[0], (m)[1], (m)[2], (m)[3], (m)[4], (m)[5]
