// tshark as the oracle of the element tests: frames go into a pcap file of
// raw 802.11 frames, and the named fields come back per frame.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/testsupport.h"

namespace dot11_tshark
{

using bytes = std::vector<uint8_t>;
using fields = std::map<std::string, std::string>;

inline void put32(std::string &s, uint32_t v)
{
    s.append(reinterpret_cast<const char *>(&v), 4);
}

// A pcap file of raw 802.11 frames (link type 105).
inline std::string pcap(const std::vector<bytes> &frames)
{
    std::string s;
    put32(s, 0xa1b2c3d4);
    put32(s, 2 | 4 << 16); // version 2.4
    put32(s, 0);
    put32(s, 0);
    put32(s, 65535);
    put32(s, 105);
    uint32_t t = 1700000000;
    for (const auto &f : frames) {
        put32(s, t++);
        put32(s, 0);
        put32(s, (uint32_t)f.size());
        put32(s, (uint32_t)f.size());
        s.append(reinterpret_cast<const char *>(f.data()), f.size());
    }
    return s;
}

// A beacon from 00:11:22:33:44:55 carrying `ies`.
inline bytes beacon(const bytes &ies, uint16_t capab = 0x0411)
{
    bytes f = {0x80,
               0,
               0,
               0,
               0xff,
               0xff,
               0xff,
               0xff,
               0xff,
               0xff,
               0x00,
               0x11,
               0x22,
               0x33,
               0x44,
               0x55,
               0x00,
               0x11,
               0x22,
               0x33,
               0x44,
               0x55,
               0,
               0,
               0,
               0,
               0,
               0,
               0,
               0,
               0,
               0,
               100,
               0,
               (uint8_t)capab,
               (uint8_t)(capab >> 8)};
    for (uint8_t b : ies)
        f.push_back(b);
    return f;
}

// Dissects the frames; for each frame, every field named (all occurrences
// joined with ','), plus "_malformed", "_expert" (the highest severity) and
// "_messages" (the expert texts).
// An empty result means tshark failed (reported through gtest).
inline std::vector<fields> dissect(const testsupport::TempDir &tmp,
                                   const std::vector<bytes> &frames,
                                   const std::vector<std::string> &names)
{
    std::string file = tmp.file("frames.pcap");
    FILE *out = fopen(file.c_str(), "w");
    if (out == nullptr) {
        ADD_FAILURE() << "cannot write " << file;
        return {};
    }
    std::string content = pcap(frames);
    fwrite(content.data(), 1, content.size(), out);
    fclose(out);

    std::vector<std::string> all = {"_ws.malformed", "_ws.expert.severity", "_ws.expert.message"};
    all.insert(all.end(), names.begin(), names.end());
    std::vector<std::string> argv = {"tshark", "-n",           "-r", file,
                                     "-T",     "fields",       "-E", "separator=\t",
                                     "-E",     "occurrence=a", "-E", "aggregator=,"};
    for (const auto &n : all) {
        argv.push_back("-e");
        argv.push_back(n);
    }
    auto r = testsupport::run(argv);
    if (r.status != 0) {
        ADD_FAILURE() << "tshark: " << r.err;
        return {};
    }
    std::vector<fields> result;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> cols;
        std::istringstream in(line);
        std::string col;
        while (std::getline(in, col, '\t'))
            cols.push_back(col);
        cols.resize(all.size());
        fields f;
        f["_malformed"] = cols[0];
        // The highest severity: PI_ERROR is 0x00800000 (8388608).
        std::string worst;
        std::istringstream sev(cols[1]);
        std::string s;
        long max = 0;
        while (std::getline(sev, s, ','))
            if (!s.empty() && std::stol(s) > max) {
                max = std::stol(s);
                worst = s;
            }
        f["_expert"] = worst;
        f["_messages"] = cols[2];
        for (size_t k = 0; k < names.size(); k++)
            f[names[k]] = cols[k + 3];
        result.push_back(f);
    }
    if (result.size() != frames.size())
        ADD_FAILURE() << "tshark gave " << result.size() << " frames for " << frames.size() << ":\n"
                      << r.out << r.err;
    return result;
}

// True when tshark flagged nothing as malformed and no expert item is an error.
inline bool clean(const fields &f)
{
    return f.at("_malformed").empty() && f.at("_expert") != "8388608";
}

} // namespace dot11_tshark
