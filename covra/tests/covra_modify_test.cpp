// The configuration editors: (record, setting) → (result, record) tables
// for each object, the derived authenticator fields, the time-unit
// conversions, the list operations and the passphrase's PSK against
// Python's PBKDF2.
#include "covra/covra_modify.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "lib80211/dot11_rate.h"
#include "lib80211/dot11_suite.h"
#include "testsupport/testsupport.h"

namespace
{

// The builders from here to mac() wrap a value in the tagged setting the editors take: type tells
// an editor which member of the union u to read. The value defaults to 0 so that unset edits, many
// of which need only the type, can leave it out.
struct covra_conf number(uint32_t type, int32_t value = 0)
{
    struct covra_conf c = {};
    c.type = type;
    c.u.number = value;
    return c;
}

// Copies the characters without a terminator and without checking the length, so the caller must
// keep the value within the text array of the setting.
struct covra_conf text(uint32_t type, const std::string &value)
{
    struct covra_conf c = {};
    c.type = type;
    memcpy(c.u.text, value.data(), value.size());
    return c;
}

// The bit count is passed apart from the bytes because the two need not agree: 68 bits come with 9
// bytes, and a refusal can be provoked by claiming 264 bits over a 32-byte vector.
struct covra_conf hex(uint32_t type, const std::vector<uint8_t> &bytes, uint32_t bits)
{
    struct covra_conf c = {};
    c.type = type;
    memcpy(c.u.hex.bytes, bytes.data(), bytes.size());
    c.u.hex.bits = bits;
    return c;
}

// Taking a reference to an array of exactly six bytes makes a shorter or longer address a compile
// error.
struct covra_conf mac(uint32_t type, const uint8_t (&m)[6])
{
    struct covra_conf c = {};
    c.type = type;
    memcpy(c.u.mac, m, 6);
    return c;
}

// Compares the whole object byte by byte, so key bytes beyond the key length and list slots beyond
// the count must match too. Only meant for plain C records without pointers to follow.
template <typename T> bool same(const T &a, const T &b)
{
    return memcmp(&a, &b, sizeof(T)) == 0;
}

// One edit: the setting, set or unset, the result and errno, and what the
// record must then be (filled from a copy of the record before the edit).
template <typename Rec> struct Edit {
    // Shown through SCOPED_TRACE when a row fails, since the failing line number is the same for
    // every row of a table.
    const char *what;
    bool set;
    struct covra_conf conf;
    // 1 means the record changed, 0 that it already was as asked, -1 that the edit was refused.
    int result;
    int err; // when result is -1
    // Applied to a copy of the record, so it states only the difference the edit makes. An empty
    // function means the record must stay exactly as it was, which is how both the 0 and the -1
    // results are written.
    std::function<void(Rec &)> expect;
};

// ---- log ----

TEST(Editors, Log)
{
    // Not all zero, so that the address being cleared by "trace off" shows in the comparison.
    const uint8_t sta[6] = {0x02, 0, 0, 0, 0, 7};
    struct log_config log = {1, LOG_OPT_PID, {}, LOG_MOD_COVRAD};
    // The rows form one sequence on a single record: each starts from what the row before left, so
    // inserting, removing or moving one changes what later rows must expect. Module and option
    // settings are masks that add or clear only their own bits.
    const std::vector<Edit<struct log_config>> edits = {
        {"level", true, number(COVRA_CONF_LOG_LEVEL, 3), 1, 0, [](auto &l) { l.level = 3; }},
        {"level again", true, number(COVRA_CONF_LOG_LEVEL, 3), 0, 0, nullptr},
        {"modules", true, number(COVRA_CONF_LOG_MODULE, LOG_MOD_DOT11 | LOG_MOD_COVRAD), 1, 0,
         [](auto &l) { l.modules |= LOG_MOD_DOT11; }},
        {"module off", false, number(COVRA_CONF_LOG_MODULE, LOG_MOD_COVRAD), 1, 0,
         [](auto &l) { l.modules = LOG_MOD_DOT11; }},
        {"module off again", false, number(COVRA_CONF_LOG_MODULE, LOG_MOD_COVRAD), 0, 0, nullptr},
        {"options", true, number(COVRA_CONF_LOG_OPTION, LOG_OPT_DATE | LOG_OPT_TIME), 1, 0,
         [](auto &l) { l.options = LOG_OPT_PID | LOG_OPT_DATE | LOG_OPT_TIME; }},
        {"option off", false, number(COVRA_CONF_LOG_OPTION, LOG_OPT_PID), 1, 0,
         [](auto &l) { l.options = LOG_OPT_DATE | LOG_OPT_TIME; }},
        {"trace", true, mac(COVRA_CONF_LOG_TRACE, sta), 1, 0,
         [&](auto &l) {
             // Tracing a station sets two fields at once: the address and level 5, whatever the
             // level was before (3 here).
             l.level = 5;
             memcpy(l.target, sta, 6);
         }},
        {"trace off", false, number(COVRA_CONF_LOG_TRACE), 1, 0,
         [](auto &l) {
             // Ending the trace leaves level 4, not the 3 that was set before it: the earlier
             // level is not remembered.
             l.level = 4;
             memset(l.target, 0, 6);
         }},
        {"level off", false, number(COVRA_CONF_LOG_LEVEL), 1, 0, [](auto &l) { l.level = 0; }},
    };
    // Runs each row on the same log record, with no reset between rows.
    for (const auto &e : edits) {
        SCOPED_TRACE(e.what);
        // The copy must be taken before the editor runs. It then gets the expected change, and the
        // two are compared after the call.
        struct log_config want = log;
        if (e.expect)
            e.expect(want);
        int rc = e.set ? covra_set_log(&log, &e.conf) : covra_unset_log(&log, &e.conf);
        EXPECT_EQ(rc, e.result);
        EXPECT_TRUE(same(log, want));
    }
}

// ---- control ----

TEST(Editors, ControlKey)
{
    // The two keys differ at every position they share, and neither contains a zero byte, so
    // leftovers of one under the other cannot go unseen.
    std::vector<uint8_t> k256(32), k64(8);
    for (size_t i = 0; i < 32; i++)
        k256[i] = uint8_t(0xa0 + i);
    for (size_t i = 0; i < 8; i++)
        k64[i] = uint8_t(0x10 + i);
    // The name is filled in so that the whole-record comparison also shows that key edits leave it
    // alone.
    struct covraControl control = {};
    memcpy(control.covraControlName, "ctl", 3);
    const std::vector<Edit<struct covraControl>> edits = {
        {"256 bits", true, hex(COVRA_CONF_KEY, k256, 256), 1, 0,
         [&](auto &c) {
             memcpy(c.covraControlKey, k256.data(), 32);
             // The length is kept in bits while the array is counted in bytes: 32 bytes make 256.
             c.covraControlKeyLength = 256;
         }},
        {"the same", true, hex(COVRA_CONF_KEY, k256, 256), 0, 0, nullptr},
        // A shorter key after a longer one: nothing of the old key stays.
        {"64 bits", true, hex(COVRA_CONF_KEY, k64, 64), 1, 0,
         [&](auto &c) {
             // The whole array is cleared before the 8 new bytes go in. Without that, bytes 8 to
             // 31 would still hold 0xa8 to 0xbf of the 256-bit key.
             memset(c.covraControlKey, 0, 32);
             memcpy(c.covraControlKey, k64.data(), 8);
             c.covraControlKeyLength = 64;
         }},
        // 68 bits take 9 bytes.
        {"68 bits", true, hex(COVRA_CONF_KEY, {1, 2, 3, 4, 5, 6, 7, 8, 0x90}, 68), 1, 0,
         [&](auto &c) {
             // 68 bits are 8 full bytes and 4 bits more, so the count rounds up to 9 bytes, and
             // only the upper half of the last one, 0x90, carries key bits.
             const uint8_t k[9] = {1, 2, 3, 4, 5, 6, 7, 8, 0x90};
             memset(c.covraControlKey, 0, 32);
             memcpy(c.covraControlKey, k, 9);
             c.covraControlKeyLength = 68;
         }},
        {"unset", false, number(COVRA_CONF_KEY), 1, 0,
         [](auto &c) {
             // Unsetting wipes the key bytes as well as the length, so no key material stays
             // behind in the record.
             memset(c.covraControlKey, 0, 32);
             c.covraControlKeyLength = 0;
         }},
        {"unset again", false, number(COVRA_CONF_KEY), 0, 0, nullptr},
        {"too long", true, hex(COVRA_CONF_KEY, k256, 264), -1, EINVAL, nullptr},
    };
    for (const auto &e : edits) {
        SCOPED_TRACE(e.what);
        struct covraControl want = control;
        if (e.expect)
            e.expect(want);
        // Cleared before each edit, so that an error left by an earlier row cannot pass for this
        // one's.
        errno = 0;
        int rc =
            e.set ? covra_set_control(&control, &e.conf) : covra_unset_control(&control, &e.conf);
        EXPECT_EQ(rc, e.result);
        // errno is compared only after a failure, as it carries no meaning for the results 0 and
        // 1.
        if (rc < 0) {
            EXPECT_EQ(errno, e.err);
        }
        // Checked for refused edits too: the 264-bit key must leave the record untouched, not half
        // written.
        EXPECT_TRUE(same(control, want));
    }
}

// ---- radio ----

TEST(Editors, Radio)
{
    // Starts from the default record, as the unset rows expect the defaults to come back, for
    // instance 32767 for the power limit and -1 for the band.
    struct covraRadio radio = covra_mib_default_radio;
    radio.covraRadioIfIndex = 3;
    // The rows build on each other. Lists grow and shrink by one value per edit, while the unset
    // of a single-valued field puts its default back. Setting a field to the default it already
    // holds counts as no change, hence the 0 for band -1 right after "band default".
    std::vector<Edit<struct covraRadio>> edits = {
        {"channel 6", true, number(COVRA_CONF_CHANNEL, 2437), 1, 0,
         [](auto &r) {
             // A channel is given and stored as its centre frequency in MHz: 2437 for channel 6.
             // The count grows with the list.
             r.covraTuneFrequencies[0] = 2437;
             r.covraTuneFrequencyCount = 1;
         }},
        {"channel 6 again", true, number(COVRA_CONF_CHANNEL, 2437), 0, 0, nullptr},
        {"channel 11 not listed", false, number(COVRA_CONF_CHANNEL, 2462), 0, 0, nullptr},
        {"channel 1", true, number(COVRA_CONF_CHANNEL, 2412), 1, 0,
         [](auto &r) {
             // New values go to the end, in the order they were set and not sorted: 2412 comes
             // after 2437.
             r.covraTuneFrequencies[1] = 2412;
             r.covraTuneFrequencyCount = 2;
         }},
        {"channel 36", true, number(COVRA_CONF_CHANNEL, 5180), 1, 0,
         [](auto &r) {
             r.covraTuneFrequencies[2] = 5180;
             r.covraTuneFrequencyCount = 3;
         }},
        // The first of three goes: the third takes its place.
        {"channel 6 off", false, number(COVRA_CONF_CHANNEL, 2437), 1, 0,
         [](auto &r) {
             // Removal does not keep the order: {2437, 2412, 5180} becomes {5180, 2412, 0}.
             r.covraTuneFrequencies[0] = 5180;
             // The slot given up by the moved value is zeroed. Were it left at 5180, the count
             // would be right but the byte comparison would fail.
             r.covraTuneFrequencies[2] = 0;
             r.covraTuneFrequencyCount = 2;
         }},
        {"vif", true, number(COVRA_CONF_VIF, 12), 1, 0,
         [](auto &r) {
             r.covraRadioBSSIfIndices[0] = 12;
             r.covraRadioBSSIfCount = 1;
         }},
        {"vif again", true, number(COVRA_CONF_VIF, 12), 0, 0, nullptr},
        {"vif off", false, number(COVRA_CONF_VIF, 12), 1, 0,
         [](auto &r) {
             // Removing the only entry moves nothing: its slot is zeroed and the count returns to
             // 0.
             r.covraRadioBSSIfIndices[0] = 0;
             r.covraRadioBSSIfCount = 0;
         }},
        {"band 5 GHz", true, number(COVRA_CONF_BAND, 4), 1, 0,
         [](auto &r) { r.covraPreferredBand = 4; }},
        {"band default", false, number(COVRA_CONF_BAND), 1, 0,
         [](auto &r) { r.covraPreferredBand = -1; }},
        {"band auto", true, number(COVRA_CONF_BAND, -1), 0, 0, nullptr},
        {"width", true, number(COVRA_CONF_WIDTH, 3), 1, 0,
         [](auto &r) { r.covraChannelWidth = 3; }},
        {"width default", false, number(COVRA_CONF_WIDTH), 1, 0,
         [](auto &r) { r.covraChannelWidth = 0; }},
        {"tuning", true, number(COVRA_CONF_TUNING, 1), 1, 0,
         [](auto &r) { r.covraChannelTuning = 1; }},
        {"tuning default", false, number(COVRA_CONF_TUNING), 1, 0,
         [](auto &r) { r.covraChannelTuning = 0; }},
        {"power limit", true, number(COVRA_CONF_POWER_LIMIT, -500), 1, 0,
         [](auto &r) { r.covraTxPowerLimit = -500; }},
        {"power limit default", false, number(COVRA_CONF_POWER_LIMIT), 1, 0,
         [](auto &r) { r.covraTxPowerLimit = 32767; }},
        {"power control", true, number(COVRA_CONF_POWER_CONTROL, 1), 1, 0,
         [](auto &r) { r.covraTxPowerControl = 1; }},
        {"power control default", false, number(COVRA_CONF_POWER_CONTROL), 1, 0,
         [](auto &r) { r.covraTxPowerControl = 0; }},
        // The default record enables all six PHYs.
        {"phy mode ht", true, number(COVRA_CONF_PHY_MODE, 4), 0, 0, nullptr},
        {"phy mode dsss off", false, number(COVRA_CONF_PHY_MODE, 0), 1, 0,
         [](auto &r) { r.covraEnabledPhySet = 0x3e; }},
        {"phy basic erp", true, number(COVRA_CONF_PHY_BASIC, 3), 1, 0,
         [](auto &r) { r.covraBasicPhySet = 0x08; }},
        {"phy basic erp off", false, number(COVRA_CONF_PHY_BASIC, 3), 1, 0,
         [](auto &r) { r.covraBasicPhySet = 0; }},
    };
    // PHY rows name a bit number, not a mask: turning off 0 takes 0x3f to 0x3e, and setting 3 in
    // the empty basic set gives 0x08.
    for (const auto &e : edits) {
        SCOPED_TRACE(e.what);
        struct covraRadio want = radio;
        if (e.expect)
            e.expect(want);
        int rc = e.set ? covra_set_radio(&radio, &e.conf) : covra_unset_radio(&radio, &e.conf);
        EXPECT_EQ(rc, e.result);
        EXPECT_TRUE(same(radio, want));
    }
}

// A full list refuses one more, and the record stays as it was.
TEST(Editors, RadioListsFull)
{
    struct covraRadio radio = covra_mib_default_radio;
    // Fills both lists to their 32 entries with distinct values: frequencies 5180 to 5335 in steps
    // of 5, and interfaces 100 to 131.
    for (int i = 0; i < 32; i++) {
        auto ch = number(COVRA_CONF_CHANNEL, 5000 + 5 * (36 + i));
        // An assertion that ends the test, since the checks below mean nothing unless both lists
        // are really full.
        ASSERT_EQ(covra_set_radio(&radio, &ch), 1);
        auto vif = number(COVRA_CONF_VIF, 100 + i);
        ASSERT_EQ(covra_set_radio(&radio, &vif), 1);
    }
    EXPECT_EQ(radio.covraTuneFrequencyCount, 32);
    EXPECT_EQ(radio.covraRadioBSSIfCount, 32);
    const struct covraRadio full = radio;
    // Neither 2437 nor 99 is in its list, so the refusal can only come from the lack of room.
    for (auto conf : {number(COVRA_CONF_CHANNEL, 2437), number(COVRA_CONF_VIF, 99)}) {
        errno = 0;
        EXPECT_EQ(covra_set_radio(&radio, &conf), -1);
        EXPECT_EQ(errno, E2BIG);
        EXPECT_TRUE(same(radio, full));
    }
    // A value already listed is no addition.
    auto listed = number(COVRA_CONF_CHANNEL, 5180);
    // 5180 went in as the first entry. The result 0 shows that the search for an equal value comes
    // before the check for room. In the opposite order this would fail with E2BIG.
    EXPECT_EQ(covra_set_radio(&radio, &listed), 0);
}

// ---- service ----

constexpr uint32_t METHOD_MASK = DOT11_AUTH_REKEY_METHOD_MASK;

// Takes the rekey method out of the option word, where it shares the bits with unrelated flags.
uint32_t method(const struct dot11_auth_config &a)
{
    return (a.authOptions & METHOD_MASK) >> DOT11_AUTH_REKEY_METHOD_SHIFT;
}

// Reads the flag the editors derive. No setting turns it on directly: it follows from the ciphers,
// the authentication suites and the PSK.
bool secure(const struct dot11_auth_config &a)
{
    return (a.authOptions & DOT11_AUTH_RSNA_ACTIVATED) != 0;
}

// Also a derived flag: it comes and goes with the FT authentication suite.
bool ft_on(const struct dot11_auth_config &a)
{
    return (a.authOptions & DOT11_AUTH_FT_ACTIVATED) != 0;
}

// The service editors take both records in one call, as some settings land in the service
// (interface, visibility) and the others in the authenticator configuration.
struct ServiceRecords {
    struct covraService service;
    struct dot11_auth_config auth;
};

// The records of "add service": a zeroed service, broadcast, with the
// library's default configuration.
ServiceRecords fresh_service()
{
    // Zeroed first, so that the unused list slots and the remaining fields have known bytes for
    // the comparison.
    ServiceRecords r = {};
    r.service.covraServiceIfIndices[0] = 5;
    r.service.covraServiceIfCount = 1;
    r.service.covraVisibility = 3;
    r.auth = dot11_default_auth_config;
    return r;
}

// One long sequence over the same pair of records. Its point is the derived fields: an edit to one
// setting may also have to change the security flag, the PSK, the FT fields or the rekey method,
// and each step lists all of these side effects.
TEST(Editors, Service)
{
    ServiceRecords r = fresh_service();
    std::vector<uint8_t> psk(32);
    // Counts from 1 so that no byte is zero and a cleared key differs from this one everywhere.
    for (size_t i = 0; i < 32; i++)
        psk[i] = uint8_t(i + 1);
    using Fill = std::function<void(ServiceRecords &)>;
    // The counterpart of Edit for two records: expect gets both, so a step can show that an edit
    // touched one and left the other alone.
    struct Step {
        const char *what;
        bool set;
        struct covra_conf conf;
        int result;
        int err;
        Fill expect;
    };
    // Order matters here. The first step fails with ENOKEY because the passphrase is turned into a
    // key with the SSID as salt, and none is set yet. Later the same error meets passphrases of 7
    // and of 64 characters, just outside the accepted 8 to 63. A timeout out of range gives ERANGE
    // instead.
    const std::vector<Step> steps = {
        {"passphrase before an SSID", true, text(COVRA_CONF_PASSPHRASE, "correct horse"), -1,
         ENOKEY, nullptr},
        {"vap", true, number(COVRA_CONF_VAP, 9), 1, 0,
         [](auto &x) { x.service.covraRadioBSSIfIndex = 9; }},
        {"vap off", false, number(COVRA_CONF_VAP), 1, 0,
         [](auto &x) { x.service.covraRadioBSSIfIndex = 0; }},
        {"visibility", true, number(COVRA_CONF_VISIBILITY, 1), 1, 0,
         [](auto &x) { x.service.covraVisibility = 1; }},
        {"visibility default", false, number(COVRA_CONF_VISIBILITY), 1, 0,
         [](auto &x) { x.service.covraVisibility = 3; }},
        {"timeout 60 s", true, number(COVRA_CONF_TIMEOUT, 60), 1, 0,
         [](auto &x) { x.auth.dot11BssMaxIdlePeriod = 58; }},
        {"timeout 67108 s", true, number(COVRA_CONF_TIMEOUT, 67108), 1, 0,
         [](auto &x) { x.auth.dot11BssMaxIdlePeriod = 65535; }},
        // Beyond 16 bits: refused, not wrapped (100000 s would be 32120).
        {"timeout 100000 s", true, number(COVRA_CONF_TIMEOUT, 100000), -1, ERANGE, nullptr},
        {"timeout 67109 s", true, number(COVRA_CONF_TIMEOUT, 67109), -1, ERANGE, nullptr},
        {"timeout default", false, number(COVRA_CONF_TIMEOUT), 1, 0,
         [](auto &x) { x.auth.dot11BssMaxIdlePeriod = 292; }},
        {"ssid", true, text(COVRA_CONF_SSID, "vevirare"), 1, 0,
         [](auto &x) {
             // The SSID is stored as bytes with its own length, so the 8 characters are copied
             // without a terminator.
             memcpy(x.auth.dot11DesiredSSID, "vevirare", 8);
             x.auth.ssidLength = 8;
         }},
        {"group cipher ccmp", true, number(COVRA_CONF_GROUP_CIPHER, COVRA_CIPHER_CCMP), 1, 0,
         [](auto &x) { x.auth.dot11RSNAConfigGroupCipher = DOT11_CIPHER_CCMP; }},
        {"rsn cipher ccmp", true, number(COVRA_CONF_RSN_CIPHER, COVRA_CIPHER_CCMP), 1, 0,
         [](auto &x) { x.auth.dot11RSNAConfigPairwiseCipher[0] = DOT11_CIPHER_CCMP; }},
        {"rsn auth psk", true, number(COVRA_CONF_RSN_AUTH, COVRA_AUTH_PSK), 1, 0,
         [](auto &x) { x.auth.dot11RSNAConfigAuthenticationSuite[0] = DOT11_AKM_PSK; }},
        // With a PSK the four make security.
        {"psk key", true, hex(COVRA_CONF_PSK, psk, 256), 1, 0,
         [&](auto &x) {
             memcpy(x.auth.dot11RSNAConfigPSKValue, psk.data(), 32);
             // The flag appears only with the last of the four parts. The group cipher, the
             // pairwise cipher and the authentication suite before it each expected no flag.
             x.auth.authOptions |= DOT11_AUTH_RSNA_ACTIVATED;
         }},
        {"rsn auth psk again", true, number(COVRA_CONF_RSN_AUTH, COVRA_AUTH_PSK), 0, 0, nullptr},
        {"group cipher off", false, number(COVRA_CONF_GROUP_CIPHER), 1, 0,
         [](auto &x) {
             // Taking away one of the four parts drops the flag, but the other three stay stored.
             x.auth.dot11RSNAConfigGroupCipher = 0;
             x.auth.authOptions &= ~DOT11_AUTH_RSNA_ACTIVATED;
         }},
        {"group cipher tkip", true, number(COVRA_CONF_GROUP_CIPHER, COVRA_CIPHER_TKIP), 1, 0,
         [](auto &x) {
             x.auth.dot11RSNAConfigGroupCipher = DOT11_CIPHER_TKIP;
             // As the PSK and the suites were kept, a new group cipher alone brings security back.
             x.auth.authOptions |= DOT11_AUTH_RSNA_ACTIVATED;
         }},
        // A new SSID voids the PSK: security goes off.
        {"new ssid", true, text(COVRA_CONF_SSID, "other"), 1, 0,
         [](auto &x) {
             // All 33 bytes are cleared before the copy because the new name is shorter: written
             // over "vevirare", "other" would leave "otherare" in the array.
             memset(x.auth.dot11DesiredSSID, 0, 33);
             memcpy(x.auth.dot11DesiredSSID, "other", 5);
             x.auth.ssidLength = 5;
             // The stored key goes even though it was given as raw bytes and not derived from the
             // old SSID. The ciphers and suites are kept.
             memset(x.auth.dot11RSNAConfigPSKValue, 0, 32);
             x.auth.authOptions &= ~DOT11_AUTH_RSNA_ACTIVATED;
         }},
        {"passphrase", true, text(COVRA_CONF_PASSPHRASE, "password"), 1, 0,
         [](auto &x) {
             // The ciphers and the suite are still there from before the SSID changed, so the new
             // key completes the set at once.
             x.auth.authOptions |= DOT11_AUTH_RSNA_ACTIVATED;
             // The derived key itself is checked against Python below.
             struct dot11_auth_config k = x.auth;
             // Derives the key on a copy that already holds the SSID "other". Should this
             // assertion fail, it leaves only the lambda: the key is then not copied, and the test
             // goes on to the comparison.
             ASSERT_EQ(dot11_auth_config_set_passphrase(&k, "password"), 0);
             memcpy(x.auth.dot11RSNAConfigPSKValue, k.dot11RSNAConfigPSKValue, 32);
         }},
        {"passphrase too short", true, text(COVRA_CONF_PASSPHRASE, "1234567"), -1, ENOKEY, nullptr},
        {"passphrase of 64", true, text(COVRA_CONF_PASSPHRASE, std::string(64, 'p')), -1, ENOKEY,
         nullptr},
        {"passphrase off", false, number(COVRA_CONF_PASSPHRASE), 1, 0,
         [](auto &x) {
             // A passphrase and a raw PSK end up in the same field, so unsetting either one clears
             // the same 32 bytes.
             memset(x.auth.dot11RSNAConfigPSKValue, 0, 32);
             x.auth.authOptions &= ~DOT11_AUTH_RSNA_ACTIVATED;
         }},
        {"psk key again", true, hex(COVRA_CONF_PSK, psk, 256), 1, 0,
         [&](auto &x) {
             memcpy(x.auth.dot11RSNAConfigPSKValue, psk.data(), 32);
             x.auth.authOptions |= DOT11_AUTH_RSNA_ACTIVATED;
         }},
        {"psk key off", false, number(COVRA_CONF_PSK), 1, 0,
         [](auto &x) {
             memset(x.auth.dot11RSNAConfigPSKValue, 0, 32);
             x.auth.authOptions &= ~DOT11_AUTH_RSNA_ACTIVATED;
         }},
        // Fast BSS transition follows the FT AKM, the R0 key holder the SSID.
        {"ft auth psk", true, number(COVRA_CONF_FT_AUTH, COVRA_AUTH_PSK), 1, 0,
         [](auto &x) {
             // Appended behind the plain PSK suite in slot 0. The one edit also has to turn on the
             // FT flag and copy the SSID as key holder ID, here "other" with length 5.
             x.auth.dot11RSNAConfigAuthenticationSuite[1] = DOT11_AKM_FT_PSK;
             x.auth.authOptions |= DOT11_AUTH_FT_ACTIVATED;
             memcpy(x.auth.dot11FTR0KeyHolderID, "other", 5);
             x.auth.r0khIdLength = 5;
         }},
        {"rsn auth psk off", false, number(COVRA_CONF_RSN_AUTH, COVRA_AUTH_PSK), 1, 0,
         [](auto &x) {
             // The FT suite moves from slot 1 to slot 0. Its flag and key holder ID must not
             // change, as they depend on the suite being listed, not on its position.
             x.auth.dot11RSNAConfigAuthenticationSuite[0] = DOT11_AKM_FT_PSK;
             x.auth.dot11RSNAConfigAuthenticationSuite[1] = 0;
         }},
        {"ft auth psk off", false, number(COVRA_CONF_FT_AUTH, COVRA_AUTH_PSK), 1, 0,
         [](auto &x) {
             // With the last FT suite gone, everything derived from it goes too: the flag, the
             // whole 49-byte ID and its length.
             x.auth.dot11RSNAConfigAuthenticationSuite[0] = 0;
             x.auth.authOptions &= ~DOT11_AUTH_FT_ACTIVATED;
             memset(x.auth.dot11FTR0KeyHolderID, 0, 49);
             x.auth.r0khIdLength = 0;
         }},
        {"rsn auth psk256", true, number(COVRA_CONF_RSN_AUTH, COVRA_AUTH_PSK256), 1, 0,
         [](auto &x) { x.auth.dot11RSNAConfigAuthenticationSuite[0] = DOT11_AKM_PSK_SHA256; }},
        {"wpa auth psk", true, number(COVRA_CONF_WPA_AUTH, COVRA_AUTH_PSK), 1, 0,
         [](auto &x) { x.auth.dot11RSNAConfigAuthenticationSuite[1] = DOT11_AKM_WPA_PSK; }},
        {"wpa cipher tkip", true, number(COVRA_CONF_WPA_CIPHER, COVRA_CIPHER_TKIP), 1, 0,
         [](auto &x) { x.auth.dot11RSNAConfigPairwiseCipher[1] = DOT11_CIPHER_WPA_TKIP; }},
        {"ft cipher ccmp is rsn ccmp", true, number(COVRA_CONF_FT_CIPHER, COVRA_CIPHER_CCMP), 0, 0,
         nullptr},
        {"rsn cipher ccmp off", false, number(COVRA_CONF_RSN_CIPHER, COVRA_CIPHER_CCMP), 1, 0,
         [](auto &x) {
             // The same move as for the authentication suites: TKIP takes the place of CCMP, and
             // its old slot is zeroed.
             x.auth.dot11RSNAConfigPairwiseCipher[0] = DOT11_CIPHER_WPA_TKIP;
             x.auth.dot11RSNAConfigPairwiseCipher[1] = 0;
         }},
        // Rekey method: 1 + time + 2 × packets.
        {"rekey time", true, number(COVRA_CONF_GROUP_REKEY_TIME, 3600), 1, 0,
         [](auto &x) { x.auth.dot11RSNAConfigGroupRekeyTime = 3600; }},
        {"rekey packets", true, number(COVRA_CONF_GROUP_REKEY_PACKETS, 10000), 1, 0,
         [&](auto &x) {
             x.auth.dot11RSNAConfigGroupRekeyPackets = 10000;
             // Time and packets are both set: 1 + 1 + 2 = 4. The old method is masked out first,
             // since merely adding bits to the 2 already there would give 6.
             x.auth.authOptions = (x.auth.authOptions & ~METHOD_MASK) | 4u << 4;
         }},
        {"rekey time off", false, number(COVRA_CONF_GROUP_REKEY_TIME), 1, 0,
         [&](auto &x) {
             x.auth.dot11RSNAConfigGroupRekeyTime = 0;
             // Only the packet limit is left: 1 + 0 + 2 = 3.
             x.auth.authOptions = (x.auth.authOptions & ~METHOD_MASK) | 3u << 4;
         }},
        {"rekey packets off", false, number(COVRA_CONF_GROUP_REKEY_PACKETS), 1, 0,
         [&](auto &x) {
             x.auth.dot11RSNAConfigGroupRekeyPackets = 0;
             // With neither limit set the method is 1, not 0.
             x.auth.authOptions = (x.auth.authOptions & ~METHOD_MASK) | 1u << 4;
         }},
        {"strict", true, number(COVRA_CONF_GROUP_REKEY_STRICT), 1, 0,
         [](auto &x) { x.auth.authOptions |= DOT11_AUTH_REKEY_STRICT; }},
        {"strict off", false, number(COVRA_CONF_GROUP_REKEY_STRICT), 1, 0,
         [](auto &x) { x.auth.authOptions &= ~DOT11_AUTH_REKEY_STRICT; }},
        {"over ds", true, number(COVRA_CONF_FT_OVER_DS), 1, 0,
         [](auto &x) { x.auth.authOptions |= DOT11_AUTH_FT_OVER_DS; }},
        {"over ds off", false, number(COVRA_CONF_FT_OVER_DS), 1, 0,
         [](auto &x) { x.auth.authOptions &= ~DOT11_AUTH_FT_OVER_DS; }},
        {"mobility domain", true, number(COVRA_CONF_FT_MDID, 0x1234), 1, 0,
         [](auto &x) { x.auth.dot11FTMobilityDomainID = 0x1234; }},
        {"mobility domain default", false, number(COVRA_CONF_FT_MDID), 1, 0,
         [](auto &x) { x.auth.dot11FTMobilityDomainID = 1; }},
        {"ft timeout", true, number(COVRA_CONF_FT_TIMEOUT, 1), 1, 0,
         [](auto &x) { x.auth.dot11FTReassociationDeadline = 977; }},
        {"ft timeout default", false, number(COVRA_CONF_FT_TIMEOUT), 1, 0,
         [](auto &x) { x.auth.dot11FTReassociationDeadline = 1000; }},
        {"ssid off", false, number(COVRA_CONF_SSID), 1, 0,
         [](auto &x) {
             // Only the SSID fields change here, because the PSK and the FT fields were already
             // cleared by earlier steps.
             memset(x.auth.dot11DesiredSSID, 0, 33);
             x.auth.ssidLength = 0;
         }},
    };
    // The first edit derives the rekey method of the default configuration
    // (a rekey time, no packet limit: time-based).
    ASSERT_EQ(method(r.auth), 2u);
    for (const auto &s : steps) {
        SCOPED_TRACE(s.what);
        // Copies both records before the edit, so a step that changes one also proves that the
        // other kept its value.
        ServiceRecords want = r;
        if (s.expect)
            s.expect(want);
        errno = 0;
        int rc = s.set ? covra_set_service(&r.service, &r.auth, &s.conf)
                       : covra_unset_service(&r.service, &r.auth, &s.conf);
        EXPECT_EQ(rc, s.result);
        if (rc < 0) {
            EXPECT_EQ(errno, s.err);
        }
        EXPECT_TRUE(same(r.service, want.service));
        EXPECT_TRUE(same(r.auth, want.auth));
    }
    // The sequence ends with neither derived flag set, although two authentication suites and both
    // kinds of cipher are still configured: without a PSK they do not make security.
    EXPECT_FALSE(secure(r.auth));
    EXPECT_FALSE(ft_on(r.auth));
}

// Suite lists hold 8 AKMs and 4 pairwise ciphers: one more fails with
// E2BIG and changes nothing.
TEST(Editors, SuiteListsFull)
{
    // The lists are filled directly, not through the editors. Types 10 to 17 and 10 to 13 differ
    // from the two suites tried below, so these cannot be taken for entries already listed.
    ServiceRecords r = fresh_service();
    for (int i = 0; i < 8; i++)
        r.auth.dot11RSNAConfigAuthenticationSuite[i] = DOT11_SUITE(0x00, 0x0f, 0xac, 10 + i);
    for (int i = 0; i < 4; i++)
        r.auth.dot11RSNAConfigPairwiseCipher[i] = DOT11_SUITE(0x00, 0x0f, 0xac, 10 + i);
    const ServiceRecords full = r;
    for (auto conf : {number(COVRA_CONF_RSN_AUTH, COVRA_AUTH_PSK),
                      number(COVRA_CONF_WPA_CIPHER, COVRA_CIPHER_CCMP)}) {
        // One setting for each list: the first aims at the authentication suites, the second at
        // the pairwise ciphers.
        errno = 0;
        EXPECT_EQ(covra_set_service(&r.service, &r.auth, &conf), -1);
        EXPECT_EQ(errno, E2BIG);
        EXPECT_TRUE(same(r.auth, full.auth));
    }
}

// The editors as the executor finds them: slot 5 + r sets, slot r unsets.
TEST(Editors, Table)
{
    struct covraFlow flow = covra_mib_default_flow;
    // Bit 0x80 stands for options this edit does not own: it must survive the way from 0x80 to
    // 0x81 and back.
    flow.covraOffloadEnable = 0x80;
    auto offload = number(COVRA_CONF_OFFLOAD);
    // Flow is record 4, so its set editor is in slot 9 and its unset editor in slot 4.
    covra_modify_fn set_flow = covra_modify_slot(&covra_modify, 5 + 4);
    covra_modify_fn unset_flow = covra_modify_slot(&covra_modify, 4);
    ASSERT_NE(set_flow, nullptr);
    // Table entries share one signature with a second record. Only the service editors are given
    // one here; flow and log get a null pointer.
    EXPECT_EQ(set_flow(&flow, nullptr, &offload), 1);
    EXPECT_EQ(flow.covraOffloadEnable, 0x81);
    EXPECT_EQ(set_flow(&flow, nullptr, &offload), 0);
    EXPECT_EQ(unset_flow(&flow, nullptr, &offload), 1);
    EXPECT_EQ(flow.covraOffloadEnable, 0x80);
    EXPECT_EQ(unset_flow(&flow, nullptr, &offload), 0);

    ServiceRecords r = fresh_service();
    auto vis = number(COVRA_CONF_VISIBILITY, 2);
    EXPECT_EQ(covra_modify_slot(&covra_modify, 5 + 3)(&r.service, &r.auth, &vis), 1);
    EXPECT_EQ(r.service.covraVisibility, 2u);
    struct log_config log = {};
    auto level = number(COVRA_CONF_LOG_LEVEL, 2);
    EXPECT_EQ(covra_modify_slot(&covra_modify, 5)(&log, nullptr, &level), 1);
    EXPECT_EQ(log.level, 2);
    // The five records use slots 0 to 9, so 10 is the first past the end and must give null, not a
    // read beyond the table.
    EXPECT_EQ(covra_modify_slot(&covra_modify, 10), nullptr);
}

// ---- conversions and lists ----

TEST(Conversions, TimeUnits)
{
    struct Case {
        uint64_t seconds;
        uint32_t tu;
        int idle; // -1: ERANGE
    };
    // A time unit is 1024 microseconds, and the idle period counts 1000 of them. For 60 s:
    // 60000000 / 1024 = 58593.75, rounded to 58594, and 58594 / 1000 cut to 58. Results below 1
    // are raised to 1, as for 0 and 1 s. 67108 s gives 65535, the last to fit 16 bits. For 2^40 s
    // the time units stop at the 32-bit maximum and do not wrap.
    const Case cases[] = {
        {0, 0, 1},
        {1, 977, 1},
        {2, 1953, 1},
        {3, 2930, 2},
        {60, 58594, 58},
        {300, 292969, 292},
        {67108, 65535156, 65535},
        {67109, 65536133, -1},
        {100000, 97656250, -1},
        {4397022, 4293966797u, -1},
        {4397023, 4294967295u, -1},
        {4397024, 4294967295u, -1},
        {uint64_t(1) << 40, 4294967295u, -1},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.seconds);
        EXPECT_EQ(covra_seconds_to_tu(k.seconds), k.tu);
        // A marker that no valid row yields, so that a failed call can be seen to leave the output
        // untouched.
        uint16_t idle = 0xbeef;
        errno = 0;
        int rc = covra_idle_period(k.seconds, &idle);
        if (k.idle < 0) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(errno, ERANGE);
            EXPECT_EQ(idle, 0xbeef);
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(idle, k.idle);
        }
    }
}

TEST(Conversions, Suites)
{
    struct Case {
        uint32_t type;
        int32_t code;
        // 0 means that the combination does not exist, such as PSK256 under WPA or FT, or the
        // unknown group cipher 7.
        uint32_t suite;
    };
    // The same code gives different suites by type: PSK is type 2 under both WPA and RSN but with
    // a different OUI, and type 4 under FT. CCMP for FT and for RSN is one and the same suite,
    // which is why setting both adds a single list entry.
    const Case cases[] = {
        {COVRA_CONF_WPA_AUTH, COVRA_AUTH_PSK, DOT11_SUITE(0x00, 0x50, 0xf2, 2)},
        {COVRA_CONF_WPA_AUTH, COVRA_AUTH_PSK256, 0},
        {COVRA_CONF_RSN_AUTH, COVRA_AUTH_PSK, DOT11_SUITE(0x00, 0x0f, 0xac, 2)},
        {COVRA_CONF_RSN_AUTH, COVRA_AUTH_PSK256, DOT11_SUITE(0x00, 0x0f, 0xac, 6)},
        {COVRA_CONF_FT_AUTH, COVRA_AUTH_PSK, DOT11_SUITE(0x00, 0x0f, 0xac, 4)},
        {COVRA_CONF_FT_AUTH, COVRA_AUTH_PSK256, 0},
        {COVRA_CONF_WPA_CIPHER, COVRA_CIPHER_TKIP, DOT11_SUITE(0x00, 0x50, 0xf2, 2)},
        {COVRA_CONF_WPA_CIPHER, COVRA_CIPHER_CCMP, DOT11_SUITE(0x00, 0x50, 0xf2, 4)},
        {COVRA_CONF_RSN_CIPHER, COVRA_CIPHER_TKIP, DOT11_SUITE(0x00, 0x0f, 0xac, 2)},
        {COVRA_CONF_RSN_CIPHER, COVRA_CIPHER_CCMP, DOT11_SUITE(0x00, 0x0f, 0xac, 4)},
        {COVRA_CONF_FT_CIPHER, COVRA_CIPHER_CCMP, DOT11_SUITE(0x00, 0x0f, 0xac, 4)},
        {COVRA_CONF_GROUP_CIPHER, COVRA_CIPHER_TKIP, DOT11_SUITE(0x00, 0x0f, 0xac, 2)},
        {COVRA_CONF_GROUP_CIPHER, COVRA_CIPHER_CCMP, DOT11_SUITE(0x00, 0x0f, 0xac, 4)},
        {COVRA_CONF_GROUP_CIPHER, 7, 0},
    };
    for (const auto &k : cases)
        EXPECT_EQ(covra_suite(k.type, k.code), k.suite) << k.type << " " << k.code;
    // Memory order is OUI, then type.
    uint32_t ccmp = covra_suite(COVRA_CONF_RSN_CIPHER, COVRA_CIPHER_CCMP);
    // Compared as bytes because the numeric value of the suite depends on the byte order of the
    // machine, while its layout in memory must not.
    const uint8_t bytes[4] = {0x00, 0x0f, 0xac, 0x04};
    EXPECT_EQ(memcmp(&ccmp, bytes, 4), 0);
}

TEST(Lists, AddRemoveCount)
{
    uint16_t list[4] = {};
    size_t n = 0;
    // The function returns the new count, not a status, so the result must be stored and passed to
    // the next call.
    for (uint16_t v : {10, 20, 30}) {
        n = covra_array_add(list, sizeof(list[0]), n, 4, &v);
        EXPECT_EQ(errno, 0);
    }
    EXPECT_EQ(n, 3u);
    uint16_t v = 20;
    // A value already listed leaves the count at 3. A full list leaves it unchanged as well, so
    // only errno tells the two apart: 0 here, E2BIG below.
    EXPECT_EQ(covra_array_add(list, sizeof(list[0]), n, 4, &v), 3u);
    EXPECT_EQ(errno, 0);
    v = 40;
    // The fourth value takes the last free slot, so the next addition meets a full list.
    n = covra_array_add(list, sizeof(list[0]), n, 4, &v);
    v = 50;
    errno = 0;
    EXPECT_EQ(covra_array_add(list, sizeof(list[0]), n, 4, &v), 4u);
    EXPECT_EQ(errno, E2BIG);
    // Removing the first moves the last into its place.
    v = 10;
    n = covra_array_remove(list, sizeof(list[0]), n, &v);
    EXPECT_EQ(n, 3u);
    // From {10, 20, 30, 40}: 40 moves to the front, and the slot it left is zeroed.
    const uint16_t after[4] = {40, 20, 30, 0};
    EXPECT_EQ(memcmp(list, after, sizeof(after)), 0);
    v = 99;
    // Removing a value that is not listed is no error: the count comes back as it was.
    EXPECT_EQ(covra_array_remove(list, sizeof(list[0]), n, &v), 3u);
    // The count is found from the contents, with zero marking a free slot, so zero itself cannot
    // be a list value.
    EXPECT_EQ(covra_array_count(list, sizeof(list[0]), 4), 3u);
    // Without a free slot the count must stop at the capacity given, as there is no zero to end
    // on.
    const uint32_t full[2] = {1, 2};
    EXPECT_EQ(covra_array_count(full, sizeof(full[0]), 2), 2u);
}

// ---- the passphrase's PSK against an independent PBKDF2 ----

TEST(Passphrase, PskMatchesPython)
{
    REQUIRE_PYTHON("hashlib");
    struct Case {
        std::string ssid, passphrase;
    };
    // Includes the limits: a 32-byte SSID with a passphrase of 63 characters, and a one-byte SSID
    // with the shortest passphrase of 8.
    const std::vector<Case> cases = {
        {"IEEE", "password"},
        {"ThisIsASSIDThisIsASSIDThisIsASS", "ThisIsAPassword"},
        {std::string(32, 'z'), std::string(63, '~')},
        {"my network", "with blanks and \"quotes\""},
        {"x", "12345678"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.ssid + " / " + k.passphrase);
        ServiceRecords r = fresh_service();
        auto ssid = text(COVRA_CONF_SSID, k.ssid);
        // The SSID has to come first: it is the salt, and a passphrase without one is refused.
        ASSERT_EQ(covra_set_service(&r.service, &r.auth, &ssid), 1);
        auto pass = text(COVRA_CONF_PASSPHRASE, k.passphrase);
        ASSERT_EQ(covra_set_service(&r.service, &r.auth, &pass), 1);
        // The passphrase and the SSID are passed as arguments of their own and not pasted into the
        // script, so the blanks and quotes in the cases need no escaping. The parameters are those
        // of WPA: HMAC-SHA1, 4096 rounds, 32 bytes.
        auto py =
            testsupport::run({"/usr/bin/python3", "-c",
                              "import hashlib,sys; p=sys.argv[1].encode(); s=sys.argv[2].encode();"
                              "print(hashlib.pbkdf2_hmac('sha1', p, s, 4096, 32).hex())",
                              k.passphrase, k.ssid});
        ASSERT_EQ(py.status, 0) << py.err;
        // Python's print ends its output with a newline, so one is added to the hex string. The
        // namespace is needed because the hex() above builds a setting.
        EXPECT_EQ(testsupport::hex(r.auth.dot11RSNAConfigPSKValue) + "\n", py.out);
    }
}

} // namespace
