// Hostile datagrams: mutations of every message type's encoding must decode
// cleanly or fail cleanly, never read or write out of bounds (run under
// ASan+UBSan); what decodes and passes the constraint check encodes again.
#include <random>

#include "covra_fixture.h"

using namespace covra_test;

namespace {

TEST(CovraHostile, MutatedDatagramsDecodeOrFailCleanly)
{
    REQUIRE_ENV(testsupport::have_program("/usr/bin/python3"), "/usr/bin/python3");
    Endpoint endpoint;
    auto lines = python_lines("samples");
    ASSERT_GE(lines.size(), 28u);
    std::mt19937 rng(42);
    unsigned decoded = 0, valid = 0;
    for (const auto &line : lines) {
        SCOPED_TRACE(line[0]);
        const auto sample = unhex(line[1]);
        for (int round = 0; round < 2000; round++) {
            auto data = sample;
            switch (rng() % 4) {
            case 0: // a few flipped bits
                for (unsigned n = 1 + rng() % 4; n-- > 0;)
                    data[rng() % data.size()] ^= (uint8_t)(1u << (rng() % 8));
                break;
            case 1: // a few random octets
                for (unsigned n = 1 + rng() % 3; n-- > 0;)
                    data[rng() % data.size()] = (uint8_t)rng();
                break;
            case 2: // cut short
                data.resize(rng() % data.size());
                break;
            default: // random tail after the header
                for (size_t i = std::min<size_t>(8, data.size()); i < data.size(); i++)
                    data[i] = (uint8_t)rng();
                data.resize(data.size() + rng() % 64, (uint8_t)rng());
                break;
            }
            // Exactly the received length, so that a read past it is caught.
            std::unique_ptr<uint8_t[]> copy(new uint8_t[data.size()]);
            memcpy(copy.get(), data.data(), data.size());
            Covra_Message_t *m = covra_decode(endpoint.ep.get(), copy.get(), data.size());
            if (!m)
                continue;
            decoded++;
            if (covra_check_constraints(m) < 0)
                continue;
            valid++;
            struct packet *p = covra_encode(endpoint.ep.get(), m);
            if (p)
                packet_release(p);
        }
    }
    EXPECT_GT(decoded, 0u);
    EXPECT_GT(valid, 0u);
}

} // namespace
