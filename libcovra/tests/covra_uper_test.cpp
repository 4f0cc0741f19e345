// Every message type against an independent UPER writer: the writer's values
// (read through asn1c's XER decoder) encode to the writer's octets, and the
// writer's octets decode to the same values and encode back unchanged.
#include "covra_fixture.h"
#include "xer_decoder.h"
#include "xer_encoder.h"

using namespace covra_test;

namespace {

// Output callback for xer_encode, which delivers the text in pieces; key is the std::string to
// append to. Returning 0 lets the encoder go on, a negative value would stop it.
int collect(const void *buffer, size_t size, void *key)
{
    static_cast<std::string *>(key)->append(static_cast<const char *>(buffer), size);
    return 0;
}

std::string xer_text(const Covra_Message_t *message)
{
    // Canonical XER has one form for a given value, so two messages can be compared as strings.
    std::string out;
    asn_enc_rval_t er = xer_encode(&asn_DEF_Covra_Message, const_cast<Covra_Message_t *>(message),
                                   XER_F_CANONICAL, collect, &out);
    EXPECT_GE(er.encoded, 0);
    return out;
}

TEST(CovraUper, EveryMessageTypeMatchesTheIndependentWriter)
{
    REQUIRE_ENV(testsupport::have_program("/usr/bin/python3"), "/usr/bin/python3");
    Endpoint endpoint;
    auto lines = python_lines("samples");
    ASSERT_GE(lines.size(), 28u);
    std::set<int> types;
    for (const auto &line : lines) {
        SCOPED_TRACE(line[0]);
        ASSERT_EQ(line.size(), 3u);
        const std::string &want = line[1], &xml = line[2];

        // Null makes xer_decode allocate the structure, which is why ASN_STRUCT_FREE releases it
        // below.
        Covra_Message_t *native = nullptr;
        asn_dec_rval_t rv = xer_decode(nullptr, &asn_DEF_Covra_Message,
                                       reinterpret_cast<void **>(&native), xml.data(), xml.size());
        ASSERT_EQ(rv.code, RC_OK) << xml;
        // Must come before native is freed.
        types.insert(native->pdu.present);
        struct packet *p = covra_encode(endpoint.ep.get(), native);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(hex(p), want);
        packet_release(p);
        ASN_STRUCT_FREE(asn_DEF_Covra_Message, native);

        auto data = unhex(want);
        Covra_Message_t *decoded = covra_decode(endpoint.ep.get(), data.data(), data.size());
        ASSERT_NE(decoded, nullptr);
        // Checks the values themselves: a decoder and encoder that shared a mistake could still
        // reproduce the octets.
        EXPECT_EQ(xer_text(decoded), xml);
        p = covra_encode(endpoint.ep.get(), decoded);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(hex(p), want);
        packet_release(p);
    }
    // Counts distinct types, since the number of lines alone would not show a type that is missing
    // while another appears twice.
    EXPECT_EQ(types.size(), 28u);
}

} // namespace
