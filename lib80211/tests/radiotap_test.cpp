// The radiotap iterator: edge cases, tshark's dissection of scapy-built
// headers as the oracle, and every truncation.
#include "lib80211/radiotap.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/testsupport.h"

namespace
{

using bytes = std::vector<uint8_t>;

// Compares the places the radiotap iterator reports with hand-computed ones and with those tshark
// finds. walk() runs the iterator over a private copy and collects index, offset and size per
// field, plus the error that ended the walk: ENOENT after a complete walk, EINVAL for a bad or cut
// header, EOPNOTSUPP for something it cannot size. header() builds the small hand-made inputs,
// while oracle_cases() runs a Python script and parses its output into headers with their expected
// fields.
struct Field {
    int index; // -1: tshark has no name for it
    size_t offset, size;
    bool operator==(const Field &o) const
    {
        // A negative index on either side matches any index, but offset and size must still agree.
        return (index == o.index || index < 0 || o.index < 0) && offset == o.offset &&
               size == o.size;
    }
};

std::ostream &operator<<(std::ostream &os, const Field &f)
{
    // gtest prints fields through this in failure messages: index 3 at offset 10 with 4 bytes
    // reads "3@10+4".
    return os << f.index << "@" << f.offset << "+" << f.size;
}

struct Walk {
    std::vector<Field> fields;
    int error = 0;
};

// Walks `header` as a heap copy of exactly `length` bytes.
Walk walk(const bytes &header, size_t length)
{
    // The exact size puts any read past `length` outside the allocation, where a memory checker
    // can see it. `length` must not exceed header.size().
    std::unique_ptr<uint8_t[]> copy(new uint8_t[length]);
    memcpy(copy.get(), header.data(), length);
    Walk w;
    radiotap_iter it;
    int r = radiotap_iter_init(&it, copy.get(), length);
    // A successful init already stands on the first field, so each field is recorded before next
    // is called. A header without fields ends in init itself.
    while (r == 0) {
        EXPECT_EQ(it.field, copy.get() + it.offset);
        // Only offsets are kept, since the copy the field pointer refers to is freed on return.
        w.fields.push_back({int(it.index), it.offset, it.size});
        r = radiotap_iter_next(&it);
    }
    w.error = it.error;
    EXPECT_EQ(it.field, nullptr);
    EXPECT_EQ(radiotap_iter_next(&it), -1); // stays ended
    return w;
}

Walk walk(const bytes &header)
{
    return walk(header, header.size());
}

// Builds version 0, the presence words in little-endian order and `data` zero bytes. Fields start
// at 4 + 4 * words, so one word puts the first at 8.
bytes header(std::initializer_list<uint32_t> words, size_t data)
{
    bytes h(4);
    for (uint32_t w : words)
        for (int i = 0; i < 4; i++)
            h.push_back(uint8_t(w >> (8 * i)));
    h.resize(h.size() + data);
    // The length is filled in last, when the total is known: one word and 6 data bytes give 4 + 4
    // + 6 = 14.
    h[2] = uint8_t(h.size());
    h[3] = uint8_t(h.size() >> 8);
    return h;
}

TEST(Radiotap, EdgeCases)
{
    Walk w = walk(header({0}, 0));
    EXPECT_TRUE(w.fields.empty());
    EXPECT_EQ(w.error, ENOENT);

    // Flags then Channel: the channel is aligned to 2 after the flags byte.
    w = walk(header({1u << 1 | 1u << 3}, 6));
    ASSERT_EQ(w.fields.size(), 2u);
    EXPECT_EQ(w.fields[0], (Field{1, 8, 1}));
    // Flags takes byte 8, 9 is padding, and the channel's 4 bytes end at 14, exactly the header's
    // length.
    EXPECT_EQ(w.fields[1], (Field{3, 10, 4}));
    EXPECT_EQ(w.error, ENOENT);

    // TSFT behind an extended presence word: 12 rounded up to 16.
    w = walk(header({1u | 1u << 29 | 1u << 31, 0}, 12));
    ASSERT_EQ(w.fields.size(), 1u);
    EXPECT_EQ(w.fields[0], (Field{0, 16, 8}));

    // Field 18 has no size here: the walk stops there, after the fields before it.
    w = walk(header({1u << 2 | 1u << 18 | 1u << 19}, 16));
    ASSERT_EQ(w.fields.size(), 1u);
    EXPECT_EQ(w.error, EOPNOTSUPP);

    // A vendor namespace is not walked.
    w = walk(header({1u << 5 | 1u << 30 | 1u << 31, 0}, 8));
    ASSERT_EQ(w.fields.size(), 1u);
    EXPECT_EQ(w.error, EOPNOTSUPP);

    // Without the namespace bit the next word continues at field 32: nothing known.
    w = walk(header({1u << 5 | 1u << 31, 1u}, 16));
    ASSERT_EQ(w.fields.size(), 1u);
    EXPECT_EQ(w.error, EOPNOTSUPP);
    // Field 5 sits at 16, after three presence words. The second word holds only its namespace and
    // extension bits, so it adds no field, and flags follows at 17.
    w = walk(header({1u << 5 | 1u << 31, 1u << 29 | 1u << 31, 1u << 1}, 4));
    ASSERT_EQ(w.fields.size(), 2u);
    EXPECT_EQ(w.fields[1], (Field{1, 17, 1})); // the third word starts again at 0

    // A channel that would end past the header's length.
    w = walk(header({1u << 1 | 1u << 3}, 5));
    // The length is 13 but the channel would end at 14; the flags field before it is still
    // returned.
    EXPECT_EQ(w.fields.size(), 1u);
    EXPECT_EQ(w.error, EINVAL);
}

TEST(Radiotap, BadHeadersAreRefused)
{
    bytes good = header({1u << 1}, 1);
    EXPECT_EQ(walk(good).error, ENOENT);
    // The header keeps claiming 9 bytes, so each shorter buffer, the empty one included,
    // contradicts it.
    for (size_t len = 0; len < good.size(); len++)
        EXPECT_EQ(walk(good, len).error, EINVAL) << "buffer of " << len;
    bytes v1 = good;
    v1[0] = 1;
    EXPECT_EQ(walk(v1).error, EINVAL);
    bytes short_len = good;
    // One less than the smallest header: 4 fixed bytes and one presence word.
    short_len[2] = 7;
    EXPECT_EQ(walk(short_len).error, EINVAL);
    // Presence words that run past the header's length.
    bytes runaway = header({1u << 31, 1u << 31}, 0);
    EXPECT_EQ(walk(runaway).error, EINVAL);

    // The frame behind the header is never returned as a field.
    bytes with_frame = header({1u << 1 | 1u << 3}, 1);
    // Only the buffer grows; the length field still says 9. The channel would fit in the buffer
    // but not in the header.
    with_frame.resize(with_frame.size() + 24, 0xee);
    Walk w = walk(with_frame);
    EXPECT_EQ(w.fields.size(), 1u);
    EXPECT_EQ(w.error, EINVAL);
}

// Random scapy-built headers (1-3 presence words, random subsets of the
// defined fields), each dissected by tshark: "hex idx:pos:size,..." lines.
const char *oracle_script = R"PY(
import random, struct, subprocess, sys, tempfile, os
import xml.etree.ElementTree as ET
from scapy.all import RadioTap, RadioTapExtendedPresenceMask, Dot11, wrpcap, raw

DEFINED = [b for b in range(23) if b != 18]
NAMES = {'mactime': 0, 'flags': 1, 'datarate': 2, 'channel.freq': 3, 'fhss.hopset': 4,
         'dbm_antsignal': 5, 'dbm_antnoise': 6, 'quality': 7, 'txattenuation': 8,
         'db_txattenuation': 9, 'txpower': 10, 'antenna': 11, 'db_antsignal': 12,
         'db_antnoise': 13, 'rxflags': 14, 'txflags': 15, 'data_retries': 17, 'mcs': 19,
         'ampdu': 20, 'vht': 21, 'timestamp': 22}
PARTS = {'channel.flags', 'fhss.pattern'}
HEADER = {'version', 'pad', 'length', 'present'}

rng = random.Random(int(sys.argv[1]))
headers = []
for n in range(int(sys.argv[2])):
    words = []
    count = rng.randint(1, 3)
    for k in range(count):
        w = sum(1 << b for b in DEFINED if rng.random() < 0.3)
        if k < count - 1:
            w |= 1 << 31 | 1 << 29
        words.append(w)
    p = RadioTap(present=words[0],
                 Ext=[RadioTapExtendedPresenceMask(present=w) for w in words[1:]])
    h = raw(p)
    # Room for every field whatever scapy filled in; the fields' bytes are
    # random, only their places count.
    h += bytes(rng.randrange(256) for _ in range(sum(bin(w & 0x1fffffff).count('1') * 16 for w in words)))
    h = h[:2] + struct.pack('<H', len(h)) + h[4:]
    headers.append(h)

with tempfile.TemporaryDirectory() as tmp:
    path = os.path.join(tmp, 'rt.pcap')
    wrpcap(path, [RadioTap(h) / Dot11() for h in headers])
    pdml = subprocess.run(['tshark', '-r', path, '-T', 'pdml'], check=True,
                          capture_output=True).stdout
root = ET.fromstring(pdml)
for h, packet in zip(headers, root.findall('packet')):
    proto = [p for p in packet.findall('proto') if p.get('name') == 'radiotap'][0]
    out = []
    for f in proto.findall('field'):
        name = f.get('name').removeprefix('radiotap.')
        if name in HEADER:
            continue
        pos, size = int(f.get('pos')), int(f.get('size'))
        if name in PARTS:
            out[-1][2] += size
            continue
        if out and pos < out[-1][1] + out[-1][2]:
            continue  # a value tshark derives from the field before (the MCS rate)
        out.append([NAMES.get(name, -1), pos, size])
    print(h.hex(), ','.join('%d:%d:%d' % tuple(x) for x in out) or '-')
)PY";

struct Case {
    bytes header;
    std::vector<Field> expected;
};

std::vector<Case> oracle_cases(unsigned seed, unsigned count)
{
    testsupport::RunResult r = testsupport::run(
        {"/usr/bin/python3", "-c", oracle_script, std::to_string(seed), std::to_string(count)});
    // Not fatal, as gtest's ASSERT macros need a function returning void. The caller stops on the
    // number of cases instead.
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<Case> cases;
    std::istringstream lines(r.out);
    std::string hex, list;
    // Reads two tokens per header. The script prints "-" for an empty list, as otherwise the next
    // line's hex would be taken for it.
    while (lines >> hex >> list) {
        Case c;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            c.header.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
        std::istringstream items(list == "-" ? "" : list);
        std::string item;
        while (std::getline(items, item, ',')) {
            int idx;
            size_t pos, size;
            // Each item is index:offset:size, such as "3:10:4", with -1 as the index of a name the
            // script does not know.
            sscanf(item.c_str(), "%d:%zu:%zu", &idx, &pos, &size);
            c.expected.push_back({idx, pos, size});
        }
        cases.push_back(c);
    }
    return cases;
}

TEST(Radiotap, FieldsAsTsharkDissectsThem)
{
    REQUIRE_PROGRAM("tshark");
    REQUIRE_PYTHON("scapy.all");
    // The fixed seed keeps the random headers repeatable between runs.
    std::vector<Case> cases = oracle_cases(107, 200);
    ASSERT_EQ(cases.size(), 200u);
    size_t multi_word = 0;
    for (size_t n = 0; n < cases.size(); n++) {
        const Case &c = cases[n];
        // Byte 7 is the top byte of the first presence word, so 0x80 is bit 31: another word
        // follows.
        multi_word += c.header[7] & 0x80 ? 1 : 0;
        Walk w = walk(c.header);
        EXPECT_EQ(w.error, ENOENT) << "header " << n;
        EXPECT_EQ(w.fields, c.expected) << "header " << n;

        // With the frame behind it, the walk is the same.
        bytes framed = c.header;
        framed.resize(framed.size() + 24, 0x88);
        EXPECT_EQ(walk(framed).fields, c.expected) << "header " << n;

        // Every shorter buffer is refused, and every shorter header length
        // gives the fields that fit and then EINVAL.
        for (size_t len = 0; len < c.header.size(); len++) {
            EXPECT_EQ(walk(c.header, len).error, EINVAL) << "header " << n << " cut to " << len;
            bytes cut = c.header;
            // Here the buffer stays whole and only the length field shrinks, so the walk has to
            // obey the field and not the buffer size.
            cut[2] = uint8_t(len);
            cut[3] = uint8_t(len >> 8);
            Walk wc = walk(cut);
            // Counts the leading fields that end within len. With fields at 8+1 and 10+4, a length
            // of 13 gives 1.
            size_t fit = 0;
            while (fit < c.expected.size() &&
                   c.expected[fit].offset + c.expected[fit].size <= len)
                fit++;
            // Counts the presence words: word k, from 1, has its top byte at 4k + 3, and the last
            // has bit 31 clear.
            size_t words = 1;
            while (c.header[4 * words + 3] & 0x80)
                words++;
            // A shorter length can still end in ENOENT, because the script leaves spare bytes
            // behind the last field. It must cover all presence words, 12 bytes for two, and every
            // expected field.
            bool whole = len >= 8 && len >= 4 + 4 * words && fit == c.expected.size();
            ASSERT_EQ(wc.error, whole ? ENOENT : EINVAL) << "header " << n << " length " << len;
            EXPECT_EQ(wc.fields,
                      std::vector<Field>(c.expected.begin(), c.expected.begin() + fit))
                << "header " << n << " length " << len;
        }
    }
    // One to three words are equally likely, so about 133 of the 200 headers should have several;
    // this guards against an oracle that hardly tests extended words.
    EXPECT_GT(multi_word, 60u);
}

} // namespace
