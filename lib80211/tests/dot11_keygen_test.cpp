// The key hierarchy: the PRF vectors of IEEE 802.11, every derivation against
// an independent computation in Python (hmac, hashlib), the nonce counter,
// the AKM table and the PSK security association.
#include "lib80211/dot11_keygen.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "dot11_crypto_testutil.h"
#include "libcommon/hmac.h"
#include "libcommon/log.h"

using namespace dot11test;

namespace
{

// PRF and KDF and the derivations built on them, from their definitions.
const char oracle[] = R"(
import sys, hmac, hashlib
def prf(k, label, data, n):
    out = b''
    i = 0
    while len(out) < n:
        out += hmac.new(k, label + b'\0' + data + bytes([i]), hashlib.sha1).digest()
        i += 1
    return out[:n]
def kdf(k, label, ctx, n):
    out = b''
    i = 1
    while len(out) < n:
        out += hmac.new(k, i.to_bytes(2, 'little') + label + ctx + (8 * n).to_bytes(2, 'little'), hashlib.sha256).digest()
        i += 1
    return out[:n]
def ptk_data(aa, spa, an, sn):
    return min(aa, spa) + max(aa, spa) + min(an, sn) + max(an, sn)
for line in open(sys.argv[1]):
    f = line.split()
    b = [bytes.fromhex(x) if x != '-' else b'' for x in f[1:]]
    op = f[0]
    if op == 'prf':
        out = prf(b[0], b[1], b[2], int(f[4]))
    elif op == 'kdf':
        out = kdf(b[0], b[1], b[2], int(f[4]))
    elif op == 'ptk':
        out = prf(b[0], b'Pairwise key expansion', ptk_data(*b[1:5]), 64)
    elif op == 'ptk256':
        out = kdf(b[0], b'Pairwise key expansion', ptk_data(*b[1:5]), int(f[6]))
    elif op == 'gtk':
        out = prf(b[0], b'Group key expansion', b[1] + b[2], 32)
    elif op == 'pmkid':
        out = hmac.new(b[0], b'PMK Name' + b[1] + b[2], hashlib.sha1).digest()[:16]
    elif op == 'pmkid256':
        out = hmac.new(b[0], b'PMK Name' + b[1] + b[2], hashlib.sha256).digest()[:16]
    elif op == 'r0':  # xxkey ssid mdid(le) r0kh s0kh
        ctx = bytes([len(b[1])]) + b[1] + b[2] + bytes([len(b[3])]) + b[3] + b[4]
        d = kdf(b[0], b'FT-R0', ctx, 48)
        out = d[:32] + hashlib.sha256(b'FT-R0N' + d[32:48]).digest()[:16]
    elif op == 'r1':
        out = kdf(b[0], b'FT-R1', b[1] + b[2], 32)
    elif op == 'r1name':
        out = hashlib.sha256(b'FT-R1N' + b[0] + b[1] + b[2]).digest()[:16]
    elif op == 'ftptk':  # pmkr1 bssid sta anonce snonce n
        out = kdf(b[0], b'FT-PTK', b[4] + b[3] + b[1] + b[2], int(f[6]))
    print(out.hex())
)";

// Labels go to the script in hex because it splits each line at white space, and "Pairwise key
// expansion" contains spaces. strlen leaves out the terminating NUL; the script's prf adds that
// byte itself, and its kdf uses none.
std::string text_hex(const char *s)
{
    return hex(reinterpret_cast<const uint8_t *>(s), strlen(s));
}

// The PRF test vectors of IEEE 802.11 (Annex J).
TEST(KeyGen, PrfAnnexVectors)
{
    struct {
        bytes key;
        const char *label;
        std::string data;
        const char *out;
    } vectors[] = {
        {bytes(20, 0x0b), "prefix", "Hi There",
         "bcd4c650b30b9684951829e0d75f9d54b862175ed9f00606e17d8da35402ffee"
         "75df78c3d31e0f889f012120c0862beb67753e7439ae242edb8373698356cf5a"},
        {bytes{'J', 'e', 'f', 'e'}, "prefix", "what do ya want for nothing?",
         "51f4de5b33f249adf81aeb713a3c20f4fe631446fabdfa58244759ae58ef9009"
         "a99abf4eac2ca5fa87e692c440eb40023e7babb206d61de7b92f41529092b8fc"},
        {bytes(20, 0xaa), "prefix", std::string(50, '\xdd'),
         "e1ac546ec4cb636f9976487be5c86be17a0252ca5d8d8df12cfb0473525249ce"
         "9dd8d177ead710bc9b590547239107aef7b4abd43d87f0a68f1cbd9e2b6f7607"},
    };
    for (const auto &v : vectors) {
        SCOPED_TRACE(v.data.substr(0, 8));
        // SHA-1 gives 20 bytes a block, so 64 bytes take four blocks and 48 take three, with the
        // last one cut in both cases.
        uint8_t out[64], out48[48];
        const auto *data = reinterpret_cast<const uint8_t *>(v.data.data());
        ASSERT_EQ(dot11_prf(out, 64, v.key.data(), v.key.size(), v.label, data, v.data.size()), 0);
        EXPECT_EQ(hex(out, 64), v.out);
        // The length is not mixed in: PRF-384 is the first 48 bytes of PRF-512.
        ASSERT_EQ(dot11_prf(out48, 48, v.key.data(), v.key.size(), v.label, data, v.data.size()),
                  0);
        EXPECT_EQ(memcmp(out, out48, 48), 0);
    }
}

// A PMK from the passphrase-to-PSK vector of IEEE 802.11 ("ThisIsAPassword",
// "ThisIsASSID") and the addresses and nonces of the standard's examples.
TEST(KeyGen, DerivationsAgreeWithTheirDefinitions)
{
    REQUIRE_PYTHON("hmac");
    uint8_t pmk[32];
    // The script has no PBKDF2 operation, so this result is checked against the fixed value below
    // before the other derivations build on it. 11 is the length of the SSID and 4096 the
    // iteration count.
    pbkdf2_sha1(pmk, 32, "ThisIsAPassword", reinterpret_cast<const uint8_t *>("ThisIsASSID"), 11,
                4096);
    ASSERT_EQ(hex(pmk, 32), "0dc0d6eb90555ed6419756b9a15ec3e3209b63df707dd508d14581f8982721af");
    const bytes aa = unhex("a0a1a2a3a4a5"), spa = unhex("b0b1b2b3b4b5");
    // The ANonce starts at 0xe0 and the SNonce at 0xc0, so the SNonce is the smaller one, whereas
    // AA is smaller than SPA. The address order and the nonce order are thus opposite.
    bytes snonce(32), anonce(32);
    for (int i = 0; i < 32; i++) {
        snonce[i] = uint8_t(0xc0 + i);
        anonce[i] = uint8_t(0xe0 + i);
    }
    rng r(0x4e7u);
    const bytes pmk_b(pmk, pmk + 32), gmk = r(32), gnonce = r(32), r1kh = r(6);
    // `mdid` is 0x1234 in little-endian order, the form the script puts into its context; the
    // function under test takes it as a number.
    const bytes ssid32 = r(32), r0kh48 = r(48), mdid = {0x34, 0x12};

    struct result {
        std::string line;
        std::string ours;
    };
    std::vector<result> cases;
    // Turns the bytes into hex at once, so `out` can be reused by the next derivation.
    auto add = [&](std::string line, const uint8_t *p, size_t n) {
        cases.push_back({std::move(line), hex(p, n)});
    };
    uint8_t out[64];

    // The lengths sit around the block sizes, 20 bytes for the PRF and 32 for the KDF. 16 is part
    // of one block, 20 exactly one PRF block, 33 takes a single byte from the second KDF block,
    // and 64 is exactly two KDF blocks.
    for (size_t n : {16, 20, 33, 48, 64}) {
        dot11_prf(out, n, pmk, 32, "Pairwise key expansion", snonce.data(), 32);
        add("prf " + hex(pmk_b) + " " + text_hex("Pairwise key expansion") + " " + hex(snonce) +
                " " + std::to_string(n),
            out, n);
        ASSERT_EQ(dot11_kdf(out, n, pmk, 32, "FT-R1", anonce.data(), 32), 0);
        add("kdf " + hex(pmk_b) + " " + text_hex("FT-R1") + " " + hex(anonce) + " " +
                std::to_string(n),
            out, n);
    }
    // Both address and nonce orders, so that Min and Max really sort.
    for (bool swap : {false, true}) {
        // Without the swap AA is the smaller address and the ANonce the larger nonce; with it both
        // are reversed. The sorted derivations must give the same key both times. The FT one takes
        // the values by role, so there the swap changes the input.
        const bytes &a = swap ? spa : aa, &s = swap ? aa : spa;
        const bytes &an = swap ? snonce : anonce, &sn = swap ? anonce : snonce;
        std::string args = hex(pmk_b) + " " + hex(a) + " " + hex(s) + " " + hex(an) + " " + hex(sn);
        dot11_derive_ptk(out, pmk, a.data(), s.data(), an.data(), sn.data());
        add("ptk " + args, out, 64);
        dot11_derive_ptk_sha256(out, 48, pmk, a.data(), s.data(), an.data(), sn.data());
        add("ptk256 " + args + " 48", out, 48);
        // Asked for at 48 and at 64 bytes because the KDF mixes the length into each block: the
        // shorter key is not a prefix of the longer one.
        dot11_derive_ft_ptk(out, 48, pmk, a.data(), s.data(), an.data(), sn.data());
        add("ftptk " + args + " 48", out, 48);
        dot11_derive_ft_ptk(out, 64, pmk, a.data(), s.data(), an.data(), sn.data());
        add("ftptk " + args + " 64", out, 64);
    }
    dot11_derive_gtk(out, gmk.data(), aa.data(), gnonce.data());
    add("gtk " + hex(gmk) + " " + hex(aa) + " " + hex(gnonce), out, 32);
    dot11_derive_pmkid(out, pmk, aa.data(), spa.data());
    add("pmkid " + hex(pmk_b) + " " + hex(aa) + " " + hex(spa), out, 16);
    dot11_derive_pmkid_sha256(out, pmk, aa.data(), spa.data());
    add("pmkid256 " + hex(pmk_b) + " " + hex(aa) + " " + hex(spa), out, 16);
    // The largest context: a 32-byte SSID and a 48-byte R0KH-ID, 90 bytes.
    uint8_t r0[32], r0name[16];
    ASSERT_EQ(dot11_derive_pmkr0(r0, r0name, ssid32.data(), 32, 0x1234, r0kh48.data(), 48, pmk,
                                 spa.data()),
              0);
    // The script prints key and name as one string, 32 + 16 bytes, so the two outputs are joined
    // in that order.
    cases.push_back({"r0 " + hex(pmk_b) + " " + hex(ssid32) + " " + hex(mdid) + " " +
                         hex(r0kh48) + " " + hex(spa),
                     hex(r0, 32) + hex(r0name, 16)});
    // The next two steps continue from `r0` and `r0name`, so the R0 derivation has to come before
    // them.
    dot11_derive_pmkr1(out, r0, r1kh.data(), spa.data());
    add("r1 " + hex(r0, 32) + " " + hex(r1kh) + " " + hex(spa), out, 32);
    dot11_derive_pmkr1_name(out, r0name, r1kh.data(), spa.data());
    add("r1name " + hex(r0name, 16) + " " + hex(r1kh) + " " + hex(spa), out, 16);

    std::string input;
    for (const auto &c : cases)
        input += c.line + "\n";
    auto got = ask_python(oracle, input);
    // An assertion rather than an expectation: with fewer answers than cases, the loop below would
    // index past the end of `got`.
    ASSERT_EQ(got.size(), cases.size());
    // On a mismatch only the operation name is printed, that is, the request line up to its first
    // space.
    for (size_t i = 0; i < cases.size(); i++)
        EXPECT_EQ(cases[i].ours, got[i]) << cases[i].line.substr(0, cases[i].line.find(' '));
}

TEST(KeyGen, PtkDataPutsTheSmallerValueFirst)
{
    const bytes aa = unhex("020000000009"), spa = unhex("020000000001");
    bytes an(32, 0x11), sn(32, 0x22);
    // Two addresses of 6 bytes and two nonces of 32 make 76. The smaller nonce therefore starts at
    // 12 and the larger at 44.
    uint8_t data[76];
    dot11_ptk_data(data, aa.data(), spa.data(), an.data(), sn.data());
    EXPECT_EQ(hex(data, 12), hex(cat({spa, aa}))) << "AA greater than SPA: SPA first";
    EXPECT_EQ(data[12], 0x11);
    EXPECT_EQ(data[44], 0x22);
    // Equal values: AA and ANonce first, which is the same bytes.
    dot11_ptk_data(data, aa.data(), aa.data(), an.data(), an.data());
    EXPECT_EQ(hex(data, 12), hex(cat({aa, aa})));
}

TEST(KeyGen, KdfLengthBytesAndLimit)
{
    // n = 48 takes two blocks with L = 384, the length bytes 0x80 0x01.
    const bytes key(32, 7);
    uint8_t out[48], expect[32];
    ASSERT_EQ(dot11_kdf(out, 48, key.data(), 32, "X", nullptr, 0), 0);
    // Rebuilds each block by hand: the block number in two little-endian bytes starting at 1, the
    // label without a NUL, no context, then the length in bits.
    for (uint8_t i : {1, 2}) {
        const uint8_t msg[] = {i, 0, 'X', 0x80, 0x01};
        hmac_sha256_ctx ctx;
        hmac_sha256_init(&ctx, key.data(), 32);
        hmac_sha256_update(&ctx, msg, sizeof(msg));
        hmac_sha256_final(&ctx, expect);
        // Block 1 fills bytes 0 to 31. Of block 2 only the first 16 bytes are used, since 48 - 32
        // = 16.
        EXPECT_EQ(memcmp(out + 32 * (i - 1), expect, i == 1 ? 32 : 16), 0) << "block " << int(i);
    }
    static uint8_t big[8192];
    // 8191 bytes are 65528 bits, which still fits in 16 bits; 8192 bytes are 65536, which does
    // not.
    EXPECT_EQ(dot11_kdf(big, 8191, key.data(), 32, "X", nullptr, 0), 0);
    EXPECT_EQ(dot11_kdf(big, 8192, key.data(), 32, "X", nullptr, 0), -1) << "L has 16 bits";
    // 5101 bytes, one more than 255 blocks of 20 can supply.
    EXPECT_EQ(dot11_prf(big, 255 * 20 + 1, key.data(), 32, "X", nullptr, 0), -1)
        << "the PRF's block counter has 8 bits";
}

TEST(KeyGen, NonceCounter)
{
    uint8_t counter[32], other[32];
    const uint8_t bssid[6] = {2, 0, 0, 0, 0, 1};
    // Both counters get the same address, so a difference between them can only come from the
    // random part.
    ASSERT_EQ(dot11_init_counter(counter, bssid), 0);
    ASSERT_EQ(dot11_init_counter(other, bssid), 0);
    EXPECT_NE(memcmp(counter, other, 32), 0) << "each counter starts from fresh random bytes";

    // A known value replaces the random one. The counter is big-endian, with its lowest byte at
    // index 31, and 0xff there forces a carry.
    memset(counter, 0, 32);
    counter[30] = 0x12;
    counter[31] = 0xff;
    uint8_t iv[16], nonce[32];
    dot11_counter_next(iv, 16, counter);
    // A 16-byte request gets the low end of the counter, bytes 16 to 31, so iv[14] is counter[30].
    // Taking the high end would repeat the same IV for a very long time.
    EXPECT_EQ(iv[14], 0x12);
    EXPECT_EQ(iv[15], 0xff) << "the value before the increment";
    EXPECT_EQ(counter[30], 0x13) << "the carry moves into the byte before";
    EXPECT_EQ(counter[31], 0x00);
    dot11_counter_next(nonce, 32, counter);
    // The second call hands out the value that the first one left behind, so successive calls do
    // not repeat a value.
    EXPECT_EQ(nonce[30], 0x13);
    memset(counter, 0xff, 32);
    dot11_counter_next(nonce, 32, counter);
    EXPECT_TRUE(all_zero(counter)) << "256-bit wrap";

    uint8_t gmk[32] = {}, gmk2[32] = {};
    ASSERT_EQ(dot11_init_gmk(gmk), 0);
    ASSERT_EQ(dot11_init_gmk(gmk2), 0);
    EXPECT_NE(memcmp(gmk, gmk2, 32), 0);
}

TEST(KeyGen, PtkByAkm)
{
    rng r(0x7ab1u);
    bytes pmk = r(32), aa = r(6), spa = r(6), an = r(32), sn = r(32);
    uint8_t ptk[64], expect[64];
    // `len` is the return value, the number of key bytes derived. The PRF suites give 64 whatever
    // the temporal key length is. The FT and SHA-256 suites give 32 + tk_len, so 16 makes 48 and
    // 32 makes 64.
    struct {
        uint32_t akm;
        size_t tk_len;
        int len;
        int kind; // 0 PRF, 1 FT, 2 KDF
    } cases[] = {
        {DOT11_AKM_8021X, 16, 64, 0},       {DOT11_AKM_PSK, 32, 64, 0},
        {DOT11_AKM_WPA_8021X, 32, 64, 0},   {DOT11_AKM_WPA_PSK, 32, 64, 0},
        {DOT11_AKM_FT_8021X, 16, 48, 1},    {DOT11_AKM_FT_PSK, 16, 48, 1},
        {DOT11_AKM_8021X_SHA256, 16, 48, 2}, {DOT11_AKM_PSK_SHA256, 32, 64, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.akm);
        ASSERT_EQ(dot11_derive_ptk_for_akm(ptk, c.akm, c.tk_len, pmk.data(), aa.data(), spa.data(),
                                           an.data(), sn.data()),
                  c.len);
        // The expected key comes from the direct derivation for that family, so this test checks
        // the choice of function and length; the derivations themselves are compared with Python
        // above.
        if (c.kind == 0)
            dot11_derive_ptk(expect, pmk.data(), aa.data(), spa.data(), an.data(), sn.data());
        else if (c.kind == 1)
            dot11_derive_ft_ptk(expect, c.len, pmk.data(), aa.data(), spa.data(), an.data(),
                                sn.data());
        else
            dot11_derive_ptk_sha256(expect, c.len, pmk.data(), aa.data(), spa.data(), an.data(),
                                    sn.data());
        EXPECT_EQ(memcmp(ptk, expect, c.len), 0);
    }
    // A known fill lets the last check of this test see a write by any of the refused calls.
    memset(ptk, 0x5a, sizeof(ptk));
    for (uint32_t akm : {0u, uint32_t(DOT11_SUITE(0x00, 0x0f, 0xac, 8)), 0x02000000u})
        EXPECT_EQ(dot11_derive_ptk_for_akm(ptk, akm, 16, pmk.data(), aa.data(), spa.data(),
                                           an.data(), sn.data()),
                  -1);
    // A known AKM with a temporal key of 33 bytes would need 65 bytes of output, one more than
    // `ptk` holds.
    EXPECT_EQ(dot11_derive_ptk_for_akm(ptk, DOT11_AKM_PSK_SHA256, 33, pmk.data(), aa.data(),
                                       spa.data(), an.data(), sn.data()),
              -1);
    EXPECT_EQ(ptk[0], 0x5a) << "a refused AKM writes nothing";
}

TEST(KeyGen, PmkR0RefusesContextsLongerThanItsBuffer)
{
    uint8_t r0[32], name[16], key[32] = {};
    // One zeroed array serves as both SSID and R0KH-ID. Its 49 bytes cover the longest length
    // passed below.
    const uint8_t long_id[49] = {}, sta[6] = {};
    memset(r0, 0x5a, sizeof(r0));
    // An SSID may have 0 to 32 bytes, an R0KH-ID 1 to 48. The refused cases must come first: the
    // first accepted one overwrites `r0`, and the check for the 0x5a fill would fail in a refused
    // case after it.
    struct {
        size_t ssid_len, r0kh_len;
        int rc;
    } cases[] = {{33, 8, -1}, {0, 0, -1}, {0, 49, -1}, {32, 48, 0}, {0, 1, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.ssid_len << "/" << c.r0kh_len);
        EXPECT_EQ(dot11_derive_pmkr0(r0, name, long_id, c.ssid_len, 1, long_id, c.r0kh_len, key,
                                     sta),
                  c.rc);
        if (c.rc < 0) {
            EXPECT_EQ(r0[0], 0x5a);
        }
    }
}

// ---- the PSK security association ----

std::vector<std::string> lines;

// Takes the place of the log sink and keeps only the formatted text; the three arguments before
// the format are dropped. Text beyond 511 characters is cut by vsnprintf.
void capture(int, const char *, unsigned, const char *fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    lines.push_back(buf);
}

// What the authenticator's station record offers the derivation.
struct fake_auth {
    dot11_auth_config config;
};
// Stands in for the station's security record. dot11_derive_psk_pmksa reaches the fields by name:
// it reads `mib` and the configuration behind `auth`, and fills in the PMK, the key names, the
// PMKID and `pmksa`. Renaming a field here breaks the call.
struct fake_rsna {
    dot11_rsna_mib mib;
    uint8_t pmk[32], pmkid[16], pmkr1_name[16];
    dot11_pmksa pmksa;
    fake_auth *auth;
    uint8_t pmkr0_name[16];
};

// Gives each test a fresh configuration and station record, and redirects the global log to
// `lines` while the test runs. A test picks the AKM, calls the derivation and compares the record
// with keys derived step by step.
class PskSa : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The defaults come first and the lines below override parts of them. The lifetimes and
        // the mobility domain ID are left at their defaults, and the tests rely on that.
        auth.config = dot11_default_auth_config;
        const uint8_t bssid[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
        const uint8_t sta[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
        memcpy(auth.config.dot11StationID, bssid, 6);
        // The copies of this name and of the R0KH-ID include the terminating NUL, but the length
        // fields do not count it: 9 bytes copied with length 8, and 13 with length 12.
        memcpy(auth.config.dot11DesiredSSID, "vevirare", 9);
        auth.config.ssidLength = 8;
        memcpy(auth.config.dot11FTR0KeyHolderID, "r0kh.example", 13);
        auth.config.r0khIdLength = 12;
        for (int i = 0; i < 32; i++)
            auth.config.dot11RSNAConfigPSKValue[i] = uint8_t(i + 1);
        // The fill makes untouched fields recognisable, so a field expected to be zero must really
        // have been written. It also overwrites the `auth` pointer and the station address, which
        // therefore have to be set after it.
        memset(&rsna, 0x5a, sizeof(rsna));
        rsna.auth = &auth;
        memcpy(rsna.mib.dot11StationID, sta, 6);
        rsna.mib.dot11RSNAPairwiseCipherSelected = DOT11_CIPHER_CCMP;
        // The sink and the log settings are globals. They are saved before being replaced so that
        // TearDown can put them back; otherwise later tests in the same program would still log
        // into `lines`.
        saved_sink_ = log_sink;
        saved_config_ = log_config;
        log_sink = capture;
        log_config.level = 1;
        log_config.modules = LOG_MOD_DOT11;
        // `lines` lives at namespace scope and outlasts the fixture, so text from an earlier test
        // has to be dropped here.
        lines.clear();
    }
    void TearDown() override
    {
        log_sink = saved_sink_;
        log_config = saved_config_;
    }
    const uint8_t *psk() const { return auth.config.dot11RSNAConfigPSKValue; }
    const uint8_t *bssid() const { return auth.config.dot11StationID; }
    const uint8_t *sta() const { return rsna.mib.dot11StationID; }
    fake_auth auth{};
    fake_rsna rsna{};

  private:
    log_sink_fn saved_sink_;
    struct log_config saved_config_;
};

TEST_F(PskSa, PskAndPskSha256)
{
    for (uint32_t akm : {uint32_t(DOT11_AKM_PSK), uint32_t(DOT11_AKM_PSK_SHA256)}) {
        SCOPED_TRACE(akm);
        // Both rounds share one record and one log, and the check for exactly one line needs an
        // empty start.
        lines.clear();
        rsna.mib.dot11RSNAAuthenticationSuiteSelected = akm;
        ASSERT_EQ(dot11_derive_psk_pmksa(&rsna), 0);
        uint8_t pmkid[16];
        // The two suites differ in the hash behind the PMKID: SHA-1 for PSK, SHA-256 for
        // PSK-SHA256.
        if (akm == DOT11_AKM_PSK)
            dot11_derive_pmkid(pmkid, psk(), bssid(), sta());
        else
            dot11_derive_pmkid_sha256(pmkid, psk(), bssid(), sta());
        // Without FT the PSK itself is the PMK, and the R1 name field carries the PMKID as well.
        EXPECT_EQ(memcmp(rsna.pmk, psk(), 32), 0);
        EXPECT_EQ(hex(rsna.pmkid, 16), hex(pmkid, 16));
        EXPECT_EQ(hex(rsna.pmkr1_name, 16), hex(pmkid, 16));
        EXPECT_EQ(rsna.pmksa.akm, akm);
        EXPECT_EQ(rsna.pmksa.cipher, uint32_t(DOT11_CIPHER_CCMP));
        // The fixture sets no lifetime, so this is the default from the configuration.
        EXPECT_EQ(rsna.pmksa.lifetime, 43200u);
        EXPECT_EQ(rsna.pmksa.flags, DOT11_PMKSA_VALID | DOT11_PMKSA_LIFETIME);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], "02:00:00:00:00:01: PSK R0KH derived PMK with PMKID " +
                                hex(pmkid, 16) + " for STA 02:00:00:00:00:02");
    }
}

TEST_F(PskSa, WpaPskHasNoPmkidAndZeroLifetimeMeansForever)
{
    // Zero is not stored as it stands, which would read as a key that has already expired; it
    // becomes the largest signed 32-bit value, as checked below.
    auth.config.dot11RSNAConfigPMKLifetime = 0;
    rsna.mib.dot11RSNAAuthenticationSuiteSelected = DOT11_AKM_WPA_PSK;
    ASSERT_EQ(dot11_derive_psk_pmksa(&rsna), 0);
    // The record was filled with 0x5a, so zeros here show that the derivation cleared both fields.
    EXPECT_TRUE(all_zero(rsna.pmkr1_name));
    EXPECT_TRUE(all_zero(rsna.pmkid));
    EXPECT_EQ(rsna.pmksa.lifetime, 0x7fffffffu);
}

TEST_F(PskSa, FtPskDerivesTheR0AndR1Keys)
{
    rsna.mib.dot11RSNAAuthenticationSuiteSelected = DOT11_AKM_FT_PSK;
    ASSERT_EQ(dot11_derive_psk_pmksa(&rsna), 0);
    uint8_t r0[32], r0name[16], r1[32], r1name[16], pmkid[16];
    // Repeats the chain with the same inputs: PSK to R0 key and name, then R1 key and name from
    // those. The explicit lengths 8 and 12 leave out the NUL that SetUp copied.
    ASSERT_EQ(dot11_derive_pmkr0(r0, r0name, reinterpret_cast<const uint8_t *>("vevirare"), 8,
                                 auth.config.dot11FTMobilityDomainID,
                                 reinterpret_cast<const uint8_t *>("r0kh.example"), 12, psk(),
                                 sta()),
              0);
    // The authenticator's own address serves as the R1 key holder ID.
    dot11_derive_pmkr1(r1, r0, bssid(), sta());
    dot11_derive_pmkr1_name(r1name, r0name, bssid(), sta());
    dot11_derive_pmkid(pmkid, psk(), bssid(), sta());
    // With FT the record's PMK is the R1 key and not the PSK, while the PMKID is still computed
    // from the PSK.
    EXPECT_EQ(hex(rsna.pmk, 32), hex(r1, 32));
    EXPECT_EQ(hex(rsna.pmkr0_name, 16), hex(r0name, 16));
    EXPECT_EQ(hex(rsna.pmkr1_name, 16), hex(r1name, 16));
    EXPECT_EQ(hex(rsna.pmkid, 16), hex(pmkid, 16));
    EXPECT_EQ(rsna.pmksa.lifetime, 1209600u) << "the R0 key lifetime";
    // One line for each level of the hierarchy, R0 before R1.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "02:00:00:00:00:01: PSK R0KH derived PMK-R0 with PMKR0Name " +
                            hex(r0name, 16) + " for STA 02:00:00:00:00:02");
    EXPECT_EQ(lines[1], "02:00:00:00:00:01: PSK R0KH derived PMK-R1 with PMKR1Name " +
                            hex(r1name, 16) + " for STA 02:00:00:00:00:02");
}

TEST_F(PskSa, RefusesWhatItCannotDerive)
{
    // The first four cases keep valid lengths and change only the AKM. The last three use FT-PSK
    // and put one length out of range: an SSID above 32, or an R0KH-ID outside 1 to 48.
    struct {
        const char *what;
        uint32_t akm;
        uint8_t ssid_len, r0kh_len;
    } cases[] = {
        {"802.1X", DOT11_AKM_8021X, 8, 12},
        {"FT 802.1X", DOT11_AKM_FT_8021X, 8, 12},
        {"SAE", DOT11_SUITE(0x00, 0x0f, 0xac, 8), 8, 12},
        {"none", 0, 8, 12},
        {"SSID of 33 bytes", DOT11_AKM_FT_PSK, 33, 12},
        {"no R0KH-ID", DOT11_AKM_FT_PSK, 8, 0},
        {"R0KH-ID of 49 bytes", DOT11_AKM_FT_PSK, 8, 49},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Filled again in each round, so that a write in one case is not reported once more by the
        // next.
        memset(rsna.pmk, 0x5a, sizeof(rsna.pmk));
        memset(&rsna.pmksa, 0x5a, sizeof(rsna.pmksa));
        auth.config.ssidLength = c.ssid_len;
        auth.config.r0khIdLength = c.r0kh_len;
        rsna.mib.dot11RSNAAuthenticationSuiteSelected = c.akm;
        lines.clear();
        EXPECT_EQ(dot11_derive_psk_pmksa(&rsna), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(rsna.pmk[0], 0x5a) << "nothing written";
        EXPECT_EQ(rsna.pmksa.flags, 0x5a);
        // A refusal must also stay silent, since a log line would announce a key that does not
        // exist.
        EXPECT_TRUE(lines.empty());
    }
}

} // namespace
