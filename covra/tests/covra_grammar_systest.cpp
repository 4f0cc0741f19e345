// The command grammar: every phrase into its command (compared whole, so
// that nothing but the operands is set), the lexer's modes, and the
// refusals with their errno.  Interface names are those of dummy links in a
// network namespace of the test's own, some of them named like a number or
// a keyword.
#include "covra/covra_cmd.h"

#include <net/if.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "libcommon/log.h"
#include "testsupport/testsupport.h"

namespace
{

using Words = std::vector<std::string>;

// Splits at runs of whitespace, so no empty word comes out and a text without words gives an empty
// vector. An operand with a blank inside it cannot be written this way: "my network" would become
// two words, which is why such cases spell out their word list in braces.
Words split(const std::string &text)
{
    Words w;
    std::istringstream in(text);
    std::string word;
    while (in >> word)
        w.push_back(word);
    return w;
}

// Parses with errno set to a value no outcome has, so that a stale errno shows.
int parse(const Words &words, struct covra_cmd *cmd, int *err)
{
    // The parser takes argv as writable char pointers, so it gets a copy. The case's own words
    // stay as written for the failure messages, which join them again afterwards.
    std::vector<std::string> copy = words;
    // argv[0] is the program name, as in main, and argc counts it: "show log" is passed with an
    // argc of 3.
    std::vector<char *> argv{const_cast<char *>("covra")};
    // The reference matters: argv keeps pointers into the strings of the copy, which live until
    // this function returns. A loop variable taken by value would leave the pointers dangling.
    for (auto &w : copy)
        argv.push_back(w.data());
    errno = EXDEV;
    // errno is read straight after this call, before any library call made for a message or a
    // comparison can change it.
    int rc = covra_parse(int(argv.size()), argv.data(), cmd);
    *err = errno;
    return rc;
}

// Used for failure messages alone. An operand that holds a blank looks like two words there, so
// compare with the case's braces when reading a failure.
std::string join(const Words &w)
{
    std::string s;
    for (const auto &x : w)
        s += (s.empty() ? "" : " ") + x;
    return s;
}

// Builds operands of an exact length, to stand on a limit or one past it, such as an ssid of 32
// and of 33 characters. With n of 0 the result is empty.
std::string repeat(const std::string &unit, size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; i++)
        s += unit;
    return s;
}

// Both addresses are unicast and locally administered: in the first byte, 0x02, the group bit 0x01
// is clear. An address with the group bit set is refused, as the cases in Refusals show, so these
// must keep it clear.
const uint8_t BSSID[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
const uint8_t CLIENT[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
// The two texts use different separators, colons here and dashes for the client, so the accepted
// phrases cover both spellings. They must name the same bytes as the arrays above.
constexpr const char *BSSID_TEXT = "02:00:00:00:00:01";
constexpr const char *CLIENT_TEXT = "02-00-00-00-00-02";

using Fill = std::function<void(struct covra_cmd &)>;

// One phrase that must parse. The expectation is a function and not a finished command because the
// command is a union whose used member depends on the phrase. The function writes just the fields
// that matter and leaves the rest zero.
struct Accept {
    Words words;
    Fill expect; // fills a zeroed command with what the parse must give
};

// One phrase that must fail. What the parser leaves in the command after a refusal is not part of
// the expectation.
struct Refuse {
    Words words;
    int err; // errno after the refusal; 0 for a syntax error
};

// Gives the tests their interfaces and the two table runners, accept and refuse. The tables are
// built inside the test bodies, after SetUp, so the interface indexes they copy are already known.
class GrammarTest : public ::testing::Test
{
  protected:
    // The order counts: the privilege check precedes the making of the namespace, the links are
    // added next, and the indexes are read last. A failed ASSERT here returns from SetUp, and
    // gtest then skips the test body.
    void SetUp() override
    {
        REQUIRE_ROOT();
        // The lookups below, and those for names in the phrases, run in this process and find the
        // links just because it is inside the namespace. The object is therefore kept in a member
        // for as long as the fixture lives.
        ns_ = std::make_unique<testsupport::NetNs>();
        ASSERT_TRUE(ns_->ok()) << ns_->error();
        // Names a lexer might take for something else: a number, keywords.
        for (const char *pair : {"wl0 type veth peer name wl1", "1234 type veth peer name radio",
                                 "vap type veth peer name vap1"}) {
            // Each command makes a veth pair, hence two links: the first one gives wl0 and wl1.
            // The three commands make six links, of which vap1 is there merely as the other end of
            // vap.
            auto r = ns_->sh(std::string("ip link add name ") + pair);
            ASSERT_EQ(r.status, 0) << r.err;
        }
        // if_nametoindex gives 0 for a name it does not find, and no real interface has that
        // index.
        wl0 = if_nametoindex("wl0");
        wl1 = if_nametoindex("wl1");
        n1234 = if_nametoindex("1234");
        radio = if_nametoindex("radio");
        vap = if_nametoindex("vap");
        // One check for five lookups: the product is 0 as soon as one index is 0, while indexes
        // such as 2, 3, 4, 5 and 7 give 840. A zero index would let a lookup that failed in the
        // parser pass for a right answer.
        ASSERT_NE(wl0 * wl1 * n1234 * radio * vap, 0u);
    }

    // Runs phrases that must parse and compares the full command with the expected one. The ASSERT
    // leaves this function at the first refused phrase, so later cases of the table do not run
    // then; a mere mismatch is noted and the loop goes on.
    void accept(const std::vector<Accept> &cases)
    {
        for (const auto &c : cases) {
            struct covra_cmd got, want;
            // The parser gets a command full of junk, while the expected one starts from zeros. A
            // byte that the parser neither sets nor clears stays 0xa5 and fails the comparison, so
            // the case also proves that the parser clears the command.
            memset(&got, 0xa5, sizeof(got));
            memset(&want, 0, sizeof(want));
            c.expect(want);
            int err;
            // Fatal, unlike the checks below, because the command of a refused phrase has nothing
            // worth comparing.
            ASSERT_EQ(parse(c.words, &got, &err), 0) << join(c.words) << ": " << strerror(err);
            // The kind is part of the memcmp below as well, but this check prints both numbers,
            // while the memcmp can tell only that some byte differs.
            EXPECT_EQ(got.kind, want.kind) << join(c.words);
            // Covers the whole struct, with the unused part of the union and any padding. It
            // therefore catches an operand stored in the wrong field as well as one that is
            // missing. It sees bytes and not members, so an expectation may be written through any
            // union member that puts the same bytes in the same place.
            EXPECT_EQ(memcmp(&got, &want, sizeof(got)), 0) << join(c.words);
        }
    }

    // Runs phrases that must fail. Both checks are non-fatal, so one wrong case does not hide the
    // others. The command starts uninitialised and is not looked at afterwards.
    void refuse(const std::vector<Refuse> &cases)
    {
        for (const auto &c : cases) {
            struct covra_cmd got;
            int err;
            EXPECT_EQ(parse(c.words, &got, &err), -1) << join(c.words);
            // Where 0 is expected, the parser must have cleared errno itself, since parse set it
            // to EXDEV before the call.
            EXPECT_EQ(err, c.err) << join(c.words) << ": " << strerror(err);
        }
    }

    // A pointer, so that the namespace is made in SetUp, after the privilege check, and not when
    // the fixture is constructed.
    std::unique_ptr<testsupport::NetNs> ns_;
    uint32_t wl0 = 0, wl1 = 0, n1234 = 0, radio = 0, vap = 0;
};

// For phrases without operands: with just the kind set, the comparison demands that all the rest
// is zero.
Fill kind(uint32_t k)
{
    return [k](struct covra_cmd &c) { c.kind = k; };
}

// For phrases that name one interface or two. With the default for ifindex2 the case also checks
// that no second index was stored; "show radio wl0 vif wl1" is one that fills both.
Fill obj(uint32_t k, uint32_t ifindex, uint32_t ifindex2 = 0)
{
    return [=](struct covra_cmd &c) {
        c.kind = k;
        c.u.obj.ifindex = ifindex;
        c.u.obj.ifindex2 = ifindex2;
    };
}

// Copies the name without a terminator; the zeros already in the expected command end it. The
// length is not checked, so the name must fit the field, and the longest one used here has 255
// characters. The lambda captures by value because the argument may be a temporary that is gone
// when accept calls it.
Fill named(uint32_t k, const std::string &name)
{
    return [=](struct covra_cmd &c) {
        c.kind = k;
        memcpy(c.u.name.name, name.c_str(), name.size());
    };
}

// For log settings held as a number: a level or a mask. The default of 0 fits the unset phrases
// that carry no value, where the kind and the type are all that is stored.
Fill log_conf(uint32_t k, uint32_t type, int32_t number = 0)
{
    return [=](struct covra_cmd &c) {
        c.kind = k;
        c.u.conf.type = type;
        c.u.conf.u.number = number;
    };
}

// Serves radio and service settings alike, since both use objconf; the kind tells them apart. The
// number is signed, as "band auto" is stored as -1, and interface indexes are cast to fit it.
Fill obj_conf(uint32_t k, uint32_t ifindex, uint32_t type, int32_t number = 0)
{
    return [=](struct covra_cmd &c) {
        c.kind = k;
        c.u.objconf.ifindex = ifindex;
        c.u.objconf.conf.type = type;
        c.u.objconf.conf.u.number = number;
    };
}

// As obj_conf, for settings whose value is text. The text is copied without a terminator and
// relies on the zeros around it, and its length is not checked against the field.
Fill obj_text(uint32_t k, uint32_t ifindex, uint32_t type, const std::string &text)
{
    return [=](struct covra_cmd &c) {
        c.kind = k;
        c.u.objconf.ifindex = ifindex;
        c.u.objconf.conf.type = type;
        memcpy(c.u.objconf.conf.u.text, text.c_str(), text.size());
    };
}

// The mask has one bit for each kind of object listened to, whatever the order of the words.
Fill listen(uint32_t mask)
{
    return [=](struct covra_cmd &c) {
        c.kind = COVRA_CMD_LISTEN;
        c.u.mask = mask;
    };
}

// Takes the digits in pairs, so "0123" gives 0x01 and 0x23. A last digit without a partner is
// dropped, which is why a key with an odd number of digits must be padded with a 0 by the caller.
// A pair that does not start with a hex digit makes stoi throw.
std::vector<uint8_t> bytes_of_hex(const std::string &hex)
{
    std::vector<uint8_t> b;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        b.push_back((uint8_t)std::stoi(hex.substr(i, 2), nullptr, 16));
    return b;
}

// Each digit is 4 bits: 16 digits make 64 bits here, and four times that makes the 256 bits of the
// next key.
const std::string KEY64 = "0123456789abcdef";
const std::string KEY256 = repeat("0123456789abcdef", 4);

TEST_F(GrammarTest, SimplePhrases)
{
    // The masks are written as numbers to pin the bit values. "ports ports" must give 1, which
    // shows that bits are or-ed and not added, as a sum would give 2. The phrase with all eight
    // words gives 255. "list flows" without a filter leaves the operands zero.
    accept({
        {split("configure"), kind(COVRA_CMD_CONFIGURE)},
        {split("commit"), kind(COVRA_CMD_COMMIT)},
        {split("check"), kind(COVRA_CMD_CHECK)},
        {split("list modules"), kind(COVRA_CMD_LIST_MODULES)},
        {split("list controls"), kind(COVRA_CMD_LIST_CONTROLS)},
        {split("list radios"), kind(COVRA_CMD_LIST_RADIOS)},
        {split("list services"), kind(COVRA_CMD_LIST_SERVICES)},
        {split("list surveys"), kind(COVRA_CMD_LIST_SURVEYS)},
        {split("list memory"), kind(COVRA_CMD_LIST_MEMORY)},
        {split("list flows"), kind(COVRA_CMD_LIST_FLOWS)},
        {split("show log"), kind(COVRA_CMD_SHOW_LOG)},
        {split("show port"), kind(COVRA_CMD_SHOW_PORT)},
        {split("show device"), kind(COVRA_CMD_SHOW_DEVICE)},
        {split("show control"), kind(COVRA_CMD_SHOW_CONTROL)},
        {split("listen ports ports"), listen(1)},
        {split("listen flows vaps vifs services radios devices controls ports"), listen(255)},
        {split("listen controls radios"), listen(2 | 8)},
    });
}

TEST_F(GrammarTest, ObjectsByInterface)
{
    // The name contains a blank, so the phrases that use it are brace lists; split would hand the
    // parser two words.
    const std::string pool = "struct covrad_flow";
    // "list radio wl0 flows" and "list service wl1 flows" give the same kind and differ in the
    // index alone, so the command does not record which keyword was used. For "remove", an unknown
    // name gives index 0 and no error, whereas "show" and "add" refuse it with ENODEV.
    accept({
        {split("list radio wl0 bindings"), obj(COVRA_CMD_LIST_BINDINGS, wl0)},
        {split("list radio wl0 vifs"), obj(COVRA_CMD_LIST_VIFS, wl0)},
        {split("list service wl1 vaps"), obj(COVRA_CMD_LIST_VAPS, wl1)},
        {split("list radio wl0 flows"), obj(COVRA_CMD_LIST_FLOWS, wl0)},
        {split("list service wl1 flows"), obj(COVRA_CMD_LIST_FLOWS, wl1)},
        {split("show radio wl0"), obj(COVRA_CMD_SHOW_RADIO, wl0)},
        {split("show radio wl0 vif wl1"), obj(COVRA_CMD_SHOW_VIF, wl0, wl1)},
        {split("show service wl1"), obj(COVRA_CMD_SHOW_SERVICE, wl1)},
        {split("add radio wl0"), obj(COVRA_CMD_ADD_RADIO, wl0)},
        {split("add service wl1"), obj(COVRA_CMD_ADD_SERVICE, wl1)},
        {split("remove radio wl0"), obj(COVRA_CMD_REMOVE_RADIO, wl0)},
        {split("remove service wl1"), obj(COVRA_CMD_REMOVE_SERVICE, wl1)},
        // A radio that is gone can still be removed: index 0.
        {split("remove radio wl9"), obj(COVRA_CMD_REMOVE_RADIO, 0)},
        {split("remove service wl9"), obj(COVRA_CMD_REMOVE_SERVICE, 0)},
        // Words after radio, service and vif are names, whatever they look like.
        {split("show radio radio"), obj(COVRA_CMD_SHOW_RADIO, radio)},
        {split("show service 1234"), obj(COVRA_CMD_SHOW_SERVICE, n1234)},
        {split("show radio 1234 vif vap"), obj(COVRA_CMD_SHOW_VIF, n1234, vap)},
        {split(std::string("list bssid ") + BSSID_TEXT + " flows"),
         [](auto &c) {
             // Same kind as the flow lists by interface, but the filter is the address: ifindex
             // and mac must stay zero.
             c.kind = COVRA_CMD_LIST_FLOWS;
             memcpy(c.u.filter.bssid, BSSID, 6);
         }},
        {split(std::string("list client ") + CLIENT_TEXT + " flows"),
         [](auto &c) {
             // The client's address belongs in mac and not in bssid, and the dashed text must give
             // the same bytes as a colon one would.
             c.kind = COVRA_CMD_LIST_FLOWS;
             memcpy(c.u.filter.mac, CLIENT, 6);
         }},
        {split(std::string("show service wl1 vap ") + BSSID_TEXT),
         [&](auto &c) {
             // Both parts are needed here: the index of the service's interface and the address of
             // the vap. The lambda reads wl1 through the fixture, which outlives the call.
             c.kind = COVRA_CMD_SHOW_VAP;
             c.u.filter.ifindex = wl1;
             memcpy(c.u.filter.bssid, BSSID, 6);
         }},
        {split(std::string("show bssid ") + BSSID_TEXT + " client " + CLIENT_TEXT + " flow"),
         [](auto &c) {
             // A flow is named by a pair of addresses, and the two differ in their last byte, so a
             // swap of bssid and mac would show.
             c.kind = COVRA_CMD_SHOW_FLOW;
             memcpy(c.u.flow.bssid, BSSID, 6);
             memcpy(c.u.flow.mac, CLIENT, 6);
         }},
        {split(std::string("show client ") + CLIENT_TEXT + " survey"),
         [](auto &c) {
             // A survey is named by one address. It is expected in bssid although the phrase says
             // "client", and mac stays zero, unlike in the flow phrases.
             c.kind = COVRA_CMD_SHOW_SURVEY;
             memcpy(c.u.flow.bssid, CLIENT, 6);
         }},
        // Host and pool names are literal words.
        {split("show control 1234"), named(COVRA_CMD_SHOW_CONTROL, "1234")},
        {split("show control radio"), named(COVRA_CMD_SHOW_CONTROL, "radio")},
        {split("add control ctl.example.net"), named(COVRA_CMD_ADD_CONTROL, "ctl.example.net")},
        {split("remove control 02:00:00:00:00:01"),
         named(COVRA_CMD_REMOVE_CONTROL, "02:00:00:00:00:01")},
        {{"show", "memory", pool}, named(COVRA_CMD_SHOW_MEMORY, pool)},
        {{"list", "memory", pool, "allocations"}, named(COVRA_CMD_LIST_ALLOCATIONS, pool)},
        {{"add", "control", repeat("h", 255)}, named(COVRA_CMD_ADD_CONTROL, repeat("h", 255))},
        {split(std::string("set bssid ") + BSSID_TEXT + " client " + CLIENT_TEXT + " offload"),
         [](auto &c) {
             // The setting is a plain switch: the type alone says what is set, and no value goes
             // with it.
             c.kind = COVRA_CMD_SET_FLOW;
             memcpy(c.u.flow.bssid, BSSID, 6);
             memcpy(c.u.flow.mac, CLIENT, 6);
             c.u.flow.conf.type = COVRA_CONF_OFFLOAD;
         }},
        {split(std::string("disable bssid ") + BSSID_TEXT + " client " + CLIENT_TEXT + " offload"),
         [](auto &c) {
             // "disable" is another word for "unset" and gives the same kind; just the kind
             // separates this command from the one above.
             c.kind = COVRA_CMD_UNSET_FLOW;
             memcpy(c.u.flow.bssid, BSSID, 6);
             memcpy(c.u.flow.mac, CLIENT, 6);
             c.u.flow.conf.type = COVRA_CONF_OFFLOAD;
         }},
    });
}

TEST_F(GrammarTest, LogAndControlSettings)
{
    // The module bits are asked for at run time, so the expected masks follow the log library's
    // own table and not numbers copied into the test.
    const uint32_t covrad = log_module_bit("covrad"), dot11 = log_module_bit("dot11");
    // With a zero bit, the case for "covrad dot11" would expect a mask that lacks one of its
    // modules.
    ASSERT_NE(covrad * dot11, 0u);
    // Expects a key for the host "ctl". The hex text must have an even number of digits, because
    // bytes_of_hex drops a single last one; the number of bits is therefore passed separately.
    auto key = [](const std::string &hex, uint32_t bits) {
        return [=](struct covra_cmd &c) {
            c.kind = COVRA_CMD_SET_CONTROL;
            memcpy(c.u.name.name, "ctl", 3);
            c.u.name.conf.type = COVRA_CONF_KEY;
            auto b = bytes_of_hex(hex);
            memcpy(c.u.name.conf.u.hex.bytes, b.data(), b.size());
            c.u.name.conf.u.hex.bits = bits;
        };
    };
    // Option words are or-ed: "pid date" is 1 | 2 = 3. "0x4" and "4" must give the same level. The
    // key with 17 digits has 68 bits, and its last digit fills the high half of a ninth byte,
    // 0x10; hence the expected text ends in "10" while the count stays 68.
    accept({
        {split("set log level 0"), log_conf(COVRA_CMD_SET_LOG, COVRA_CONF_LOG_LEVEL, 0)},
        {split("set log level 4"), log_conf(COVRA_CMD_SET_LOG, COVRA_CONF_LOG_LEVEL, 4)},
        {split("set log level 0x4"), log_conf(COVRA_CMD_SET_LOG, COVRA_CONF_LOG_LEVEL, 4)},
        {split("enable log option pid date"),
         log_conf(COVRA_CMD_SET_LOG, COVRA_CONF_LOG_OPTION, 3)},
        {split("set log option time file line keys"),
         log_conf(COVRA_CMD_SET_LOG, COVRA_CONF_LOG_OPTION, 4 | 8 | 16 | 32)},
        {split("set log module covrad dot11"),
         log_conf(COVRA_CMD_SET_LOG, COVRA_CONF_LOG_MODULE, int32_t(covrad | dot11))},
        {split("unset log module covrad"),
         log_conf(COVRA_CMD_UNSET_LOG, COVRA_CONF_LOG_MODULE, int32_t(covrad))},
        {split("disable log option keys"),
         log_conf(COVRA_CMD_UNSET_LOG, COVRA_CONF_LOG_OPTION, 32)},
        {split("unset log level"), log_conf(COVRA_CMD_UNSET_LOG, COVRA_CONF_LOG_LEVEL)},
        {split("unset log trace"), log_conf(COVRA_CMD_UNSET_LOG, COVRA_CONF_LOG_TRACE)},
        {split(std::string("set log trace ") + CLIENT_TEXT),
         [](auto &c) {
             // The address to trace shares the union with the number and the text of other
             // settings, so log_conf cannot express it.
             c.kind = COVRA_CMD_SET_LOG;
             c.u.conf.type = COVRA_CONF_LOG_TRACE;
             memcpy(c.u.conf.u.mac, CLIENT, 6);
         }},
        {split("set control ctl key " + KEY64), key(KEY64, 64)},
        {split("set control ctl key " + KEY256), key(KEY256, 256)},
        // Blanks between bytes of a key.
        {{"set", "control", "ctl", "key", "01 23 45 67 89 ab cd ef"}, key(KEY64, 64)},
        // An odd digit counts 4 bits.
        {split("set control ctl key " + KEY64 + "1"), key(KEY64 + "10", 68)},
        {split("unset control ctl key"),
         [](auto &c) {
             // An unset key carries its type but neither bytes nor a bit count, so those must stay
             // zero.
             c.kind = COVRA_CMD_UNSET_CONTROL;
             memcpy(c.u.name.name, "ctl", 3);
             c.u.name.conf.type = COVRA_CONF_KEY;
         }},
        // The host is a word even when it spells a keyword; the key is hex.
        {split("unset control key key"),
         [](auto &c) {
             c.kind = COVRA_CMD_UNSET_CONTROL;
             memcpy(c.u.name.name, "key", 3);
             c.u.name.conf.type = COVRA_CONF_KEY;
         }},
    });
}

TEST_F(GrammarTest, RadioSettings)
{
    // The set and unset kinds for the table below, where "enable" maps to the first and "disable"
    // to the second.
    const uint32_t S = COVRA_CMD_SET_RADIO, U = COVRA_CMD_UNSET_RADIO;
    // A channel is stored as its centre frequency in MHz. Channel 6 gives 2407 + 5 * 6 = 2437 and
    // channel 36 gives 5000 + 5 * 36 = 5180, while channel 14 is off that pattern at 2484.
    // Unsetting a vif, channel or phy setting names the value to drop; band, width, tuning and
    // power are unset without one, so their number is 0. The power limits are the two ends of a
    // signed 16-bit range.
    accept({
        {split("set radio wl0 vif wl1"), obj_conf(S, wl0, COVRA_CONF_VIF, int32_t(wl1))},
        {split("set radio wl0 vif radio"), obj_conf(S, wl0, COVRA_CONF_VIF, int32_t(radio))},
        {split("set radio wl0 band auto"), obj_conf(S, wl0, COVRA_CONF_BAND, -1)},
        {split("set radio wl0 band 2ghz"), obj_conf(S, wl0, COVRA_CONF_BAND, 2)},
        {split("enable radio wl0 band 5ghz"), obj_conf(S, wl0, COVRA_CONF_BAND, 4)},
        {split("set radio wl0 width auto"), obj_conf(S, wl0, COVRA_CONF_WIDTH, 0)},
        {split("set radio wl0 width 20mhz"), obj_conf(S, wl0, COVRA_CONF_WIDTH, 1)},
        {split("set radio wl0 width 160mhz"), obj_conf(S, wl0, COVRA_CONF_WIDTH, 4)},
        {split("set radio wl0 channel 1"), obj_conf(S, wl0, COVRA_CONF_CHANNEL, 2412)},
        {split("set radio wl0 channel 6"), obj_conf(S, wl0, COVRA_CONF_CHANNEL, 2437)},
        {split("set radio wl0 channel 14"), obj_conf(S, wl0, COVRA_CONF_CHANNEL, 2484)},
        {split("set radio wl0 channel 36"), obj_conf(S, wl0, COVRA_CONF_CHANNEL, 5180)},
        {split("set radio wl0 channel 173"), obj_conf(S, wl0, COVRA_CONF_CHANNEL, 5865)},
        {split("set radio wl0 tuning adaptive"), obj_conf(S, wl0, COVRA_CONF_TUNING, 1)},
        {split("set radio wl0 power limit -32768"),
         obj_conf(S, wl0, COVRA_CONF_POWER_LIMIT, -32768)},
        {split("set radio wl0 power limit 32767"), obj_conf(S, wl0, COVRA_CONF_POWER_LIMIT, 32767)},
        // "control" after "power" is no host name.
        {split("set radio wl0 power control adaptive"),
         obj_conf(S, wl0, COVRA_CONF_POWER_CONTROL, 1)},
        {split("set radio wl0 phy mode dsss"), obj_conf(S, wl0, COVRA_CONF_PHY_MODE, 0)},
        {split("set radio wl0 phy mode vht"), obj_conf(S, wl0, COVRA_CONF_PHY_MODE, 5)},
        {split("set radio wl0 phy basic erp"), obj_conf(S, wl0, COVRA_CONF_PHY_BASIC, 3)},
        {split("set radio wl0 phy basic hr"), obj_conf(S, wl0, COVRA_CONF_PHY_BASIC, 2)},
        {split("unset radio wl0 vif wl1"), obj_conf(U, wl0, COVRA_CONF_VIF, int32_t(wl1))},
        {split("unset radio wl0 channel 11"), obj_conf(U, wl0, COVRA_CONF_CHANNEL, 2462)},
        {split("unset radio wl0 phy mode ofdm"), obj_conf(U, wl0, COVRA_CONF_PHY_MODE, 1)},
        {split("disable radio wl0 phy basic ht"), obj_conf(U, wl0, COVRA_CONF_PHY_BASIC, 4)},
        {split("unset radio wl0 band"), obj_conf(U, wl0, COVRA_CONF_BAND)},
        {split("unset radio wl0 width"), obj_conf(U, wl0, COVRA_CONF_WIDTH)},
        {split("unset radio wl0 tuning"), obj_conf(U, wl0, COVRA_CONF_TUNING)},
        {split("unset radio wl0 power limit"), obj_conf(U, wl0, COVRA_CONF_POWER_LIMIT)},
        {split("unset radio wl0 power control"), obj_conf(U, wl0, COVRA_CONF_POWER_CONTROL)},
    });
}

TEST_F(GrammarTest, ServiceSettings)
{
    const uint32_t S = COVRA_CMD_SET_SERVICE, U = COVRA_CMD_UNSET_SERVICE;
    // Expects a 256-bit key on the service wl1. The bits are passed apart from the digits, as for
    // the control key, and the bytes must fill the field from its start.
    auto psk = [&](uint32_t k, const std::string &hex, uint32_t bits) {
        // this is captured so that wl1 can be read when accept calls the function; the hex text is
        // copied, since the argument may be a temporary.
        return [=, this](struct covra_cmd &c) {
            c.kind = k;
            c.u.objconf.ifindex = wl1;
            c.u.objconf.conf.type = COVRA_CONF_PSK;
            auto b = bytes_of_hex(hex);
            memcpy(c.u.objconf.conf.u.hex.bytes, b.data(), b.size());
            c.u.objconf.conf.u.hex.bits = bits;
        };
    };
    // The longest texts that are accepted; Refusals has the same two with one character more.
    const std::string ssid32 = repeat("s", 32), pass63 = repeat("p", 63);
    // An ssid that looks like a number, a keyword or an address must stay text. "auth psk" is
    // stored as 0, and switches such as "ft over-ds" have no value, so in those cases the type
    // carries the meaning. Unsetting an rsn or wpa auth or cipher names the value, but unsetting
    // the group cipher does not. The largest timeout is INT32_MAX because the number is signed.
    accept({
        {split("set service wl1 vap wl0"), obj_conf(S, wl1, COVRA_CONF_VAP, int32_t(wl0))},
        // After "set service NAME vap" a word, however it looks.
        {split("set service wl1 vap vap"), obj_conf(S, wl1, COVRA_CONF_VAP, int32_t(vap))},
        {split("set service wl1 vap 1234"), obj_conf(S, wl1, COVRA_CONF_VAP, int32_t(n1234))},
        {split("set service wl1 visibility broadcast"), obj_conf(S, wl1, COVRA_CONF_VISIBILITY, 3)},
        {split("set service wl1 visibility unicast"), obj_conf(S, wl1, COVRA_CONF_VISIBILITY, 2)},
        {split("set service wl1 visibility hidden"), obj_conf(S, wl1, COVRA_CONF_VISIBILITY, 1)},
        {split("set service wl1 ssid 1234"), obj_text(S, wl1, COVRA_CONF_SSID, "1234")},
        {split("set service wl1 ssid ssid"), obj_text(S, wl1, COVRA_CONF_SSID, "ssid")},
        {split(std::string("set service wl1 ssid ") + BSSID_TEXT),
         obj_text(S, wl1, COVRA_CONF_SSID, BSSID_TEXT)},
        {{"set", "service", "wl1", "ssid", "my network"},
         obj_text(S, wl1, COVRA_CONF_SSID, "my network")},
        {split("set service wl1 ssid " + ssid32), obj_text(S, wl1, COVRA_CONF_SSID, ssid32)},
        {split("set service wl1 timeout 1"), obj_conf(S, wl1, COVRA_CONF_TIMEOUT, 1)},
        {split("set service wl1 timeout 2147483647"),
         obj_conf(S, wl1, COVRA_CONF_TIMEOUT, INT32_MAX)},
        {split("set service wl1 wpa auth psk"), obj_conf(S, wl1, COVRA_CONF_WPA_AUTH, 0)},
        {split("set service wl1 rsn auth psk"), obj_conf(S, wl1, COVRA_CONF_RSN_AUTH, 0)},
        {split("set service wl1 rsn auth psk256"), obj_conf(S, wl1, COVRA_CONF_RSN_AUTH, 1)},
        {split("set service wl1 ft auth psk"), obj_conf(S, wl1, COVRA_CONF_FT_AUTH, 0)},
        {split("set service wl1 wpa cipher tkip"), obj_conf(S, wl1, COVRA_CONF_WPA_CIPHER, 2)},
        {split("set service wl1 rsn cipher ccmp"), obj_conf(S, wl1, COVRA_CONF_RSN_CIPHER, 3)},
        {split("set service wl1 ft cipher ccmp"), obj_conf(S, wl1, COVRA_CONF_FT_CIPHER, 3)},
        {split("set service wl1 group cipher tkip"), obj_conf(S, wl1, COVRA_CONF_GROUP_CIPHER, 2)},
        {split("set service wl1 group rekey time 60"),
         obj_conf(S, wl1, COVRA_CONF_GROUP_REKEY_TIME, 60)},
        {split("set service wl1 group rekey packets 1000"),
         obj_conf(S, wl1, COVRA_CONF_GROUP_REKEY_PACKETS, 1000)},
        {split("set service wl1 group rekey strict"),
         obj_conf(S, wl1, COVRA_CONF_GROUP_REKEY_STRICT)},
        {split("set service wl1 psk passphrase 12345678"),
         obj_text(S, wl1, COVRA_CONF_PASSPHRASE, "12345678")},
        {split("set service wl1 psk passphrase " + pass63),
         obj_text(S, wl1, COVRA_CONF_PASSPHRASE, pass63)},
        {{"set", "service", "wl1", "psk", "passphrase", "with blanks in"},
         obj_text(S, wl1, COVRA_CONF_PASSPHRASE, "with blanks in")},
        {split("set service wl1 psk key " + KEY256), psk(S, KEY256, 256)},
        {split("set service wl1 ft mobility-domain 1"), obj_conf(S, wl1, COVRA_CONF_FT_MDID, 1)},
        {split("set service wl1 ft mobility-domain 65535"),
         obj_conf(S, wl1, COVRA_CONF_FT_MDID, 65535)},
        {split("set service wl1 ft over-ds"), obj_conf(S, wl1, COVRA_CONF_FT_OVER_DS)},
        {split("set service wl1 ft timeout 1"), obj_conf(S, wl1, COVRA_CONF_FT_TIMEOUT, 1)},
        {split("unset service wl1 vap"), obj_conf(U, wl1, COVRA_CONF_VAP)},
        {split("unset service wl1 visibility"), obj_conf(U, wl1, COVRA_CONF_VISIBILITY)},
        {split("unset service wl1 ssid"), obj_conf(U, wl1, COVRA_CONF_SSID)},
        {split("unset service wl1 timeout"), obj_conf(U, wl1, COVRA_CONF_TIMEOUT)},
        {split("unset service wl1 rsn auth psk256"), obj_conf(U, wl1, COVRA_CONF_RSN_AUTH, 1)},
        {split("unset service wl1 wpa cipher ccmp"), obj_conf(U, wl1, COVRA_CONF_WPA_CIPHER, 3)},
        {split("unset service wl1 group cipher"), obj_conf(U, wl1, COVRA_CONF_GROUP_CIPHER)},
        {split("unset service wl1 group rekey time"),
         obj_conf(U, wl1, COVRA_CONF_GROUP_REKEY_TIME)},
        {split("unset service wl1 group rekey packets"),
         obj_conf(U, wl1, COVRA_CONF_GROUP_REKEY_PACKETS)},
        {split("unset service wl1 group rekey strict"),
         obj_conf(U, wl1, COVRA_CONF_GROUP_REKEY_STRICT)},
        {split("unset service wl1 psk passphrase"), obj_conf(U, wl1, COVRA_CONF_PASSPHRASE)},
        {split("unset service wl1 psk key"), obj_conf(U, wl1, COVRA_CONF_PSK)},
        {split("unset service wl1 ft mobility-domain"), obj_conf(U, wl1, COVRA_CONF_FT_MDID)},
        {split("unset service wl1 ft over-ds"), obj_conf(U, wl1, COVRA_CONF_FT_OVER_DS)},
        {split("disable service wl1 ft timeout"), obj_conf(U, wl1, COVRA_CONF_FT_TIMEOUT)},
    });
}

TEST_F(GrammarTest, Refusals)
{
    // A word of the wrong sort is a syntax error with errno 0, as in "power control 1"; a word of
    // the right sort with a bad value gives EINVAL. Numbers just past 2^32 catch a cut to 32 bits:
    // 4294967302 would pass for channel 6 and 4294967356 for a rekey time of 60. 3000000000 fits
    // an unsigned 32-bit number but not a signed one. Addresses that are all zero or have the
    // group bit set are refused. An overlong interface name is ENODEV, not ENAMETOOLONG.
    refuse({
        // Syntax: errno is cleared, not left as it was.
        {split("bogus"), 0},
        {split("show"), 0},
        {split("listen"), 0},
        {split("list flows flows"), 0},
        {split("show radio wl0 vif"), 0},
        {split("set radio wl0"), 0},
        {split("set log option"), 0},
        {split("set radio wl0 power control 1"), 0},
        // "zz" is not hex: it ends the input where the key was due.
        {split("set control ctl key zz"), 0},
        // Nothing may follow an unset key, hex or not.
        {split("unset control ctl key junk"), 0},
        {split("unset control ctl key " + KEY64), 0},
        // Values outside their fields.
        {split("set log level 5"), EINVAL},
        {split("set log level -1"), EINVAL},
        {split("set log level 4294967296"), EINVAL},
        {split("set log module nosuchmodule"), EINVAL},
        {split("set log module covrad nosuchmodule"), EINVAL},
        {split("set radio wl0 channel 15"), EINVAL},
        {split("set radio wl0 channel 0"), EINVAL},
        {split("set radio wl0 channel -6"), EINVAL},
        {split("set radio wl0 channel 4294967302"), EINVAL}, // 2^32 + 6
        {split("unset radio wl0 channel 200"), EINVAL},
        {split("set radio wl0 power limit 32768"), EINVAL},
        {split("set radio wl0 power limit -32769"), EINVAL},
        {split("set service wl1 timeout 0"), EINVAL},
        {split("set service wl1 timeout 3000000000"), EINVAL},
        {split("set service wl1 timeout 4294967296"), EINVAL},
        {split("set service wl1 group rekey time 59"), EINVAL},
        {split("set service wl1 group rekey time 4294967356"), EINVAL}, // 2^32 + 60
        {split("set service wl1 group rekey packets 999"), EINVAL},
        {split("set service wl1 group rekey packets 3000000000"), EINVAL},
        {split("set service wl1 ft mobility-domain 0"), EINVAL},
        {split("set service wl1 ft mobility-domain 65536"), EINVAL},
        {split("set service wl1 ft timeout 0"), EINVAL},
        {split("set service wl1 ft timeout 2147483648"), EINVAL},
        {split("set service wl1 wpa auth psk256"), EINVAL},
        {split("set service wl1 ft auth psk256"), EINVAL},
        {split("unset service wl1 wpa auth psk256"), EINVAL},
        {split("set service wl1 ssid " + repeat("s", 33)), EINVAL},
        {split("set service wl1 psk passphrase 1234567"), EINVAL},
        {split("set service wl1 psk passphrase " + repeat("p", 64)), EINVAL},
        {split("set service wl1 psk key " + KEY256.substr(1)), EINVAL}, // 252 bits
        {split("set service wl1 psk key " + KEY256 + "0"), EINVAL},     // 260 bits
        {split("set control ctl key 00112233445566"), EINVAL},          // 56 bits
        {split("set control ctl key " + KEY256 + "0"), EINVAL},
        {split("list bssid 01:00:5e:00:00:01 flows"), EINVAL},
        {split("list client 00:00:00:00:00:00 flows"), EINVAL},
        {split("show bssid 02:00:00:00:00:01 client 03:00:00:00:00:02 flow"), EINVAL},
        {split("show client ff:ff:ff:ff:ff:ff survey"), EINVAL},
        {split("show service wl1 vap 00:00:00:00:00:00"), EINVAL},
        {split("set bssid 00:00:00:00:00:00 client 02:00:00:00:00:02 offload"), EINVAL},
        // Interfaces that do not exist, whatever the word looks like.
        {split("show radio wl9"), ENODEV},
        {split("show radio 00:11:22:33:44:55"), ENODEV},
        {split("add radio wl9"), ENODEV},
        {split("set service wl1 vap wl9"), ENODEV},
        {split("set radio wl0 vif " + repeat("w", 200)), ENODEV},
        // Names too long for their field are refused, not cut.
        {{"add", "control", repeat("h", 256)}, ENAMETOOLONG},
        {{"show", "memory", repeat("m", 300)}, ENAMETOOLONG},
    });
}

// A list deeper than the parser's stack fails like a syntax error; one well
// within it parses.
TEST_F(GrammarTest, ListDepth)
{
    struct covra_cmd cmd;
    int err;
    Words deep{"listen"};
    // The same word again and again deepens the list without changing the mask, so depth is the
    // one thing tested.
    for (int i = 0; i < 5000; i++)
        deep.push_back("flows");
    // Fatal, because the mask checked next has a value only if the parse succeeded.
    ASSERT_EQ(parse(deep, &cmd, &err), 0);
    EXPECT_EQ(cmd.u.mask, uint32_t(COVRA_LISTEN_FLOWS));
    // These are added to the 5000 words already there, so the list now has 15000. The words are
    // valid ones, which leaves the depth as the reason for the refusal.
    for (int i = 0; i < 10000; i++)
        deep.push_back("ports");
    // Just the return value is checked here; errno is fetched but not compared.
    EXPECT_EQ(parse(deep, &cmd, &err), -1);
}

} // namespace
