// The station's side of the controller road, shared by the road tests: the
// tests' Python WPA2 station on the simulated radio's air, the frames it
// seals and opens, and captures of that air for tshark.  A test including
// it defines TEST_SOURCE_ROOT.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim_radio.h"
#include "testsupport/testsupport.h"

namespace roadstation
{

inline const char *const SSID = "vevirare";
inline const char *const PASSPHRASE = "correct horse battery";

inline const std::string BSSID = "02:00:00:00:00:10"; // the radio's BSS interface rtbss0
inline const std::string STA = "02:00:00:00:0a:01";
inline const std::string HOST_MAC = "02:00:00:00:0b:01";
inline const std::string HOST_IP = "10.0.60.1", STA_IP = "10.0.60.5";
inline const std::string STATION_PY =
    std::string(TEST_SOURCE_ROOT) + "/lib80211/tests/dot11_auth_station.py";
inline const std::string CCMP_PY = std::string(TEST_SOURCE_ROOT) + "/vtr/tests/ccmp_ping.py";

inline simradio::Mac mac_of(const std::string &text)
{
    simradio::Mac m{};
    std::string bare;
    for (char c : text)
        if (c != ':')
            bare += c;
    simradio::Bytes b = testsupport::unhex(bare);
    std::copy(b.begin(), b.end(), m.begin());
    return m;
}

// `frames` as a capture file of link type `linktype`; its path.
inline std::string write_pcap(const std::string &path, const std::vector<simradio::Bytes> &frames,
                              uint32_t linktype)
{
    FILE *f = fopen(path.c_str(), "we");
    if (!f)
        return "";
    const uint32_t head[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, linktype};
    fwrite(head, sizeof head, 1, f);
    for (const simradio::Bytes &b : frames) {
        const uint32_t rec[4] = {0, 0, uint32_t(b.size()), uint32_t(b.size())};
        fwrite(rec, sizeof rec, 1, f);
        fwrite(b.data(), 1, b.size(), f);
    }
    fclose(f);
    return path;
}

// The air of the simulated radio: what the test puts on it and what the
// access point sends, in order, radiotap headers included.
struct Air {
    simradio::Radio &radio;
    std::vector<simradio::Bytes> frames;

    void put(const simradio::Bytes &dot11)
    {
        simradio::Bytes f = simradio::radiotap(dot11);
        frames.push_back(f);
        EXPECT_TRUE(radio.inject(f));
    }
    // The access point's next frame (bare 802.11), or none after `ms`.
    std::optional<simradio::Bytes> get(int ms)
    {
        auto f = radio.transmitted(ms);
        if (!f)
            return std::nullopt;
        frames.push_back(*f);
        return simradio::strip_radiotap(*f);
    }
    // The next frame of subtype `fc` to `to` within `ms`.
    std::optional<simradio::Bytes> wait(uint16_t fc, const std::string &to, int ms)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (auto now = std::chrono::steady_clock::now(); now < until;
             now = std::chrono::steady_clock::now()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
            auto f = get(int(std::min<long>(200, left.count() + 1)));
            if (f && f->size() >= 24 && (f->at(0) | f->at(1) << 8) == fc &&
                testsupport::mac_text(std::span<const uint8_t>(f->data() + 4, 6)) == to)
                return f;
        }
        return std::nullopt;
    }
};

inline std::unique_ptr<testsupport::LineChild> station(const std::string &sta = STA)
{
    return std::make_unique<testsupport::LineChild>(testsupport::LineChild::with_script(
        STATION_PY, {"--sta", sta, "--bssid", BSSID, "--ssid", SSID, "--passphrase", PASSPHRASE,
                     "--akm", "psk", "--cipher", "ccmp"}));
}

// A broadcast Probe Request of the station for the road's SSID.
inline void probe(Air &air, const std::string &sta = STA)
{
    static const simradio::Bytes body = {0,   8,   'v', 'e', 'v',  'i',  'r',  'a',
                                         'r', 'e', 1,   4,   0x82, 0x84, 0x8b, 0x96};
    air.put(simradio::dot11(simradio::FC_PROBE_REQ, simradio::broadcast, mac_of(sta),
                            simradio::broadcast, body));
}

// The station probes again until a Probe Response comes (a first probe
// only asks the controller which service the station may see): the
// response, or none after `tries` probes `interval_ms` apart.
inline std::optional<simradio::Bytes> probe_until_answered(Air &air, const std::string &sta = STA,
                                                           int interval_ms = 3000, int tries = 5)
{
    std::optional<simradio::Bytes> response;
    for (int i = 0; i < tries && !response; i++) {
        probe(air, sta);
        response = air.wait(0x0050, sta, interval_ms);
    }
    return response;
}

// The station's events through authentication, association and the
// handshakes, carried over the air; after the last event, what else the
// access point sends within `linger_ms` too.
inline std::string associate(testsupport::LineChild &sta, Air &air, int linger_ms = 700)
{
    uint16_t seq = 0;
    bool ended = false;
    std::string all;
    for (const auto &e : simradio::exchange(
             sta, sta.cmd("start"), mac_of(BSSID), seq,
             [&](const simradio::Bytes &f) { air.put(f); },
             [&]() { return air.get(ended ? linger_ms : 15000); },
             [&](const std::string &e) {
                 for (const char *last : {"event gtk", "event deauth", "error"})
                     if (e.rfind(last, 0) == 0)
                         ended = true;
             }))
        all += e + "\n";
    return all;
}

// The station's pairwise temporal key, or its group key, as hex.
inline std::string station_key(testsupport::LineChild &sta, bool group = false)
{
    for (const auto &l : sta.cmd("keys"))
        if (l.compare(0, 5, "keys ") == 0 && l.size() > 5 + 64)
            return group ? l.substr(l.rfind(' ') + 1) : l.substr(5 + 64, 32);
    return "";
}

// A frame of the station made by the sealing script.
inline simradio::Bytes sealed(std::vector<std::string> args)
{
    args.insert(args.begin(), {"/usr/bin/python3", CCMP_PY});
    auto r = testsupport::run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return testsupport::unhex(r.out.substr(0, r.out.find('\n')));
}

// The next protected data frame to `to`, opened with `tk` ("<ethertype>
// <payload>"), or empty when none comes.
inline std::string to_station(Air &air, const std::string &tk, const std::string &to,
                              int ms = 10000)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        auto f = air.get(200);
        if (!f || f->size() < 24 || (f->at(0) & 0x0c) != 0x08 || !(f->at(1) & 0x40) ||
            testsupport::mac_text(std::span<const uint8_t>(f->data() + 4, 6)) != to)
            continue;
        auto opened =
            testsupport::run({"/usr/bin/python3", CCMP_PY, "open", tk, testsupport::hex(*f)});
        EXPECT_EQ(opened.status, 0) << opened.err;
        return opened.out;
    }
    return "";
}

} // namespace roadstation
