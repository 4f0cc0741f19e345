// The walk over an IPv4 or TCP option area shared by the matchers and the
// rewriters.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

// Calls `visit(kind, offset, length)` for each option that ends inside the
// area, until it returns false.  Lengths below 2 count as 2, so the walk
// always moves.
template <class Visit>
inline void ipfw_option_walk(const uint8_t *opt, size_t len, Visit &&visit)
{
    size_t i = 0;
    while (i < len) {
        uint8_t kind = opt[i];
        if (kind == 0)
            break;
        if (kind == 1) {
            i++;
            continue;
        }
        if (i + 1 >= len)
            break;
        size_t olen = std::max<size_t>(opt[i + 1], 2);
        if (i + olen > len)
            break;
        if (!visit(kind, i, olen))
            break;
        i += olen;
    }
}
