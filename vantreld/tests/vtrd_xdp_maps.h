// The daemon's pinned XDP maps read back with bpftool, an oracle of its own
// for what the daemon installed.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "testsupport/testsupport.h"
#include "vantreld/vtrd_xdp.h"

namespace vtrd_test
{

// Every entry of the pinned map `name` as its key bytes followed by its
// value bytes.
inline std::vector<std::vector<uint8_t>> xdp_map_entries(const char *name)
{
    auto r = testsupport::run(
        {"bpftool", "-j", "map", "dump", "pinned", std::string(VTRD_XDP_PIN_DIR "/") + name});
    EXPECT_EQ(r.status, 0) << r.err;
    // The hex bytes of the array after `field` from `at`; `at` moves past it.
    auto array = [&](const char *field, size_t &at, std::vector<uint8_t> &b) {
        at = r.out.find(field, at);
        if (at == std::string::npos)
            return false;
        size_t end = r.out.find(']', at);
        for (size_t x = r.out.find("0x", at); x < end; x = r.out.find("0x", x + 2))
            b.push_back(uint8_t(std::stoul(r.out.substr(x + 2, 2), nullptr, 16)));
        at = end;
        return true;
    };
    std::vector<std::vector<uint8_t>> entries;
    size_t at = 0;
    for (;;) {
        std::vector<uint8_t> b;
        if (!array("\"key\"", at, b) || !array("\"value\"", at, b))
            break;
        entries.push_back(b);
    }
    return entries;
}

} // namespace vtrd_test
