// Hex text to bytes and back, for test vectors written as they are published.
#pragma once

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Spaces and newlines between digits are ignored.
inline std::vector<uint8_t> unhex(std::string_view s)
{
    std::vector<uint8_t> out;
    // The high digit waiting for its partner, or -1 if there is none. A single digit left at the
    // end is dropped.
    int hi = -1;
    for (char c : s) {
        if (isspace(static_cast<unsigned char>(c)))
            continue;
        // Expects hex digits in either case; other characters are not rejected. 'B' gives 11.
        int v = isdigit(static_cast<unsigned char>(c)) ? c - '0' : (tolower(c) - 'a' + 10);
        if (hi < 0) {
            hi = v;
        } else {
            // "4f" gives 4 << 4 | 15, which is 0x4f.
            out.push_back(uint8_t(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

inline std::string hex(const uint8_t *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

inline std::string hex(const std::vector<uint8_t> &v)
{
    return hex(v.data(), v.size());
}

// Lower-cases as well, so published text can be compared with the output of hex.
inline std::string nospace(std::string_view s)
{
    std::string out;
    for (char c : s)
        if (!isspace(static_cast<unsigned char>(c)))
            out += char(tolower(c));
    return out;
}

// Looks at each byte of the object, padding included, so zeroing the members one by one may not be
// enough.
template <typename T> bool all_zero(const T &obj)
{
    auto p = reinterpret_cast<const uint8_t *>(&obj);
    for (size_t i = 0; i < sizeof(obj); i++)
        if (p[i])
            return false;
    return true;
}
