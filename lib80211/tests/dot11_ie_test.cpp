// Element list operations: well-formedness, search, order, insertion, joining.
#include "lib80211/dot11_ie.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace
{

using bytes = std::vector<uint8_t>;

// An element with `len` information bytes (the first ones given, then counting).
bytes ie(uint8_t id, size_t len, bytes info = {})
{
    // The length byte is a plain cast, so `len` must stay at or below 255 for the element to be
    // well formed. ie(1, 3, {0xa1}) gives 01 03 a1 81 82: filler bytes depend on their position,
    // which makes a shifted or swapped byte visible in a comparison.
    bytes e = {id, (uint8_t)len};
    for (size_t i = 0; i < len; i++)
        e.push_back(i < info.size() ? info[i] : (uint8_t)(0x80 + i));
    return e;
}

// Joins the pieces as they are, without checking them, so that a test can also place a stray byte
// or a cut-short element in a list.
bytes list(std::initializer_list<bytes> elems)
{
    bytes out;
    for (const auto &e : elems)
        out.insert(out.end(), e.begin(), e.end());
    return out;
}

// The element IDs in list order. A cut-short element still contributes its ID as long as its two
// header bytes are there; the step over its claimed length then ends the walk.
std::vector<unsigned> ids(const bytes &l)
{
    std::vector<unsigned> out;
    for (size_t pos = 0; pos + 2 <= l.size(); pos += l[pos + 1] + 2)
        out.push_back(l[pos]);
    return out;
}

TEST(Dot11IeValid, LengthBytesMustEndExactlyAtTheListEnd)
{
    // -1 is taken as the marker for "use the real size", which is why the negative length case
    // passes -5. Its bytes {0, 0} would be a valid empty element, so only the length can cause the
    // refusal.
    struct {
        const char *what;
        bytes l;
        int len; // -1: the list's size
        int expect;
    } cases[] = {
        {"empty", {}, -1, 1},
        {"negative length", {0, 0}, -5, 0},
        {"one element, exact", {7, 3, 1, 2, 3}, -1, 1},
        {"length byte one more", {7, 4, 1, 2, 3}, -1, 0},
        {"length byte one less", {7, 2, 1, 2, 3}, -1, 0},
        {"two elements", list({ie(0, 4), ie(1, 8)}), -1, 1},
        {"one trailing byte", list({ie(0, 4), {9}}), -1, 0},
        {"zero-length elements", {0, 0, 221, 0}, -1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ieee80211_valid_ies(c.l.data(), c.len == -1 ? (int)c.l.size() : c.len), c.expect);
    }
}

TEST(Dot11IeFind, VendorAndExtensionKeys)
{
    // Byte 4 of the information is the vendor type: 2 here and 1 in `wpa`, behind the same three
    // OUI bytes. The search has to compare all four to tell them apart.
    bytes wmm = ie(221, 7, {0x00, 0x50, 0xf2, 0x02, 0x01, 0x01});
    // Ends before the type byte. A search that read on regardless would take the ID of the next
    // element for the type.
    bytes short_vendor = ie(221, 3, {0x00, 0x50, 0xf2});
    bytes wpa = ie(221, 6, {0x00, 0x50, 0xf2, 0x01, 0x01, 0x00});
    // No room for an extension ID. Like `short_vendor`, it stands before the elements searched
    // for, so the search must pass over it and go on.
    bytes empty_ext = ie(255, 0);
    bytes he_oper = ie(255, 7, {36});
    bytes he_cap = ie(255, 22, {35});
    bytes l = list({ie(0, 4), wmm, short_vendor, empty_ext, he_oper, wpa, he_cap, ie(48, 20)});
    int len = (int)l.size();

    const uint8_t *found = ieee80211_find_ie(l.data(), len, 221, DOT11_VENDOR_WPA);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(bytes(found, found + wpa.size()), wpa);
    found = ieee80211_find_ie(l.data(), len, 221, DOT11_VENDOR_WMM);
    ASSERT_NE(found, nullptr);
    // Two header bytes and three OUI bytes come first, so offset 5 is the type.
    EXPECT_EQ(found[5], 0x02);
    found = ieee80211_find_ie(l.data(), len, 255, WLAN_EID_EXT_HE_CAPABILITY);
    ASSERT_NE(found, nullptr);
    // The length tells which of the three elements with ID 255 was found: 22 is `he_cap`, while
    // `he_oper` has 7 and `empty_ext` 0.
    EXPECT_EQ(found[1], 22);
    found = ieee80211_find_ie(l.data(), len, 48, 0x12345678); // key ignored
    ASSERT_NE(found, nullptr);
    // Elements with ID 221 are present, but none with this OUI and type, so a matching ID alone is
    // not enough.
    EXPECT_EQ(ieee80211_find_ie(l.data(), len, 221, DOT11_VENDOR_KEY(0, 0x10, 0x18, 2)), nullptr);
    EXPECT_EQ(ieee80211_find_ie(l.data(), len, 50, 0), nullptr);
    EXPECT_EQ(ieee80211_find_ie(nullptr, 0, 0, 0), nullptr);
}

TEST(Dot11IeFind, StopsAtACutShortElement)
{
    // The middle element claims 200 bytes and has 2. Where the next one starts is therefore
    // unknown, and ID 48 behind it must not be found, while ID 0 before it still is.
    bytes l = list({ie(0, 2), {1, 200, 1, 2}, ie(48, 2)});
    EXPECT_EQ(ieee80211_find_ie(l.data(), (int)l.size(), 0, 0), l.data());
    EXPECT_EQ(ieee80211_find_ie(l.data(), (int)l.size(), 48, 0), nullptr);
    // The list length limits the search, not the buffer.
    bytes two = list({ie(0, 2), ie(3, 1)});
    // The list takes 4 + 3 = 7 bytes. A length of 4 ends before the second element, 6 covers its
    // header but not its information byte, and only 7 holds it whole.
    EXPECT_EQ(ieee80211_find_ie(two.data(), 4, 3, 0), nullptr);
    EXPECT_EQ(ieee80211_find_ie(two.data(), 6, 3, 0), nullptr);
    EXPECT_NE(ieee80211_find_ie(two.data(), 7, 3, 0), nullptr);
}

TEST(Dot11IeEqualDup, CopyWithRoom)
{
    // `c` differs from `a` in the length and `d` in the ID.
    bytes a = ie(48, 20), b = ie(48, 20), c = ie(48, 19), d = ie(49, 20);
    EXPECT_EQ(dot11_ie_equal(a.data(), b.data()), 1);
    EXPECT_EQ(dot11_ie_equal(a.data(), c.data()), 0);
    EXPECT_EQ(dot11_ie_equal(a.data(), d.data()), 0);
    // Index 21 is the last byte of the 2 + 20, so the comparison has to run to the very end.
    b[21] ^= 1;
    EXPECT_EQ(dot11_ie_equal(a.data(), b.data()), 0);

    // The second argument is extra room behind the copy: 22 + 18 = 40 bytes, with the room zeroed.
    // The caller owns the block and releases it with free().
    uint8_t *copy = dot11_ie_dup(a.data(), 18);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(bytes(copy, copy + a.size()), a);
    for (size_t i = a.size(); i < a.size() + 18; i++)
        EXPECT_EQ(copy[i], 0);
    free(copy);
}

TEST(Dot11IeSort, StableByIdWithCutShortTailLeftAlone)
{
    // Equal IDs with different lengths and first bytes: the sort has to move elements of unequal
    // size, and a swap of the two would show at l[2].
    bytes first1 = ie(1, 3, {0xa1}), second1 = ie(1, 2, {0xb1});
    bytes l = list({ie(221, 5), first1, ie(50, 1), second1, ie(3, 1)});
    EXPECT_EQ(dot11_ie_sort(l.data(), (int)l.size()), 0);
    EXPECT_EQ(ids(l), (std::vector<unsigned>{1, 1, 3, 50, 221}));
    EXPECT_EQ(l[2], 0xa1); // the two ID 1 elements keep their order
    EXPECT_EQ(ieee80211_valid_ies(l.data(), (int)l.size()), 1);

    // A trailing byte is reported; a cut-short element stops the sort there.
    bytes odd = list({ie(9, 1), ie(2, 1), {7}});
    EXPECT_EQ(dot11_ie_sort(odd.data(), (int)odd.size()), 1);
    EXPECT_EQ(odd, list({ie(2, 1), ie(9, 1), {7}}));
    // The third element claims 50 bytes, more than the list has left. The two before it are
    // sorted, but ID 0 behind it stays put although it is the lowest, and the result is 0.
    bytes cut = list({ie(9, 1), ie(5, 1), {1, 50, 0}, ie(0, 1)});
    bytes expect = list({ie(5, 1), ie(9, 1), {1, 50, 0}, ie(0, 1)});
    EXPECT_EQ(dot11_ie_sort(cut.data(), (int)cut.size()), 0);
    EXPECT_EQ(cut, expect);
    bytes none;
    EXPECT_EQ(dot11_ie_sort(none.data(), 0), 0);
}

TEST(Dot11IeInsert, BeforeTheFirstGreaterIdOrAppended)
{
    // The elements take 6, 3 and 24 bytes, and the inserted one 5. The offset returned is the one
    // just past the new element: for ID 45 that is 6 + 3 + 5 = 14. An equal ID is not greater, so
    // a second 3 goes behind the first.
    bytes base = list({ie(1, 4), ie(3, 1), ie(61, 22)});
    struct {
        uint8_t id;
        std::vector<unsigned> order;
        size_t expect; // offset returned
    } cases[] = {
        {45, {1, 3, 45, 61}, 6 + 3 + 5},
        {221, {1, 3, 61, 221}, 6 + 3 + 24 + 5},
        {0, {0, 1, 3, 61}, 5},
        {3, {1, 3, 3, 61}, 6 + 3 + 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        bytes e = ie(c.id, 3);
        // The caller provides the room for the new element, while the length passed to the
        // insertion is that of the old list alone.
        bytes l(base.size() + e.size());
        std::copy(base.begin(), base.end(), l.begin());
        int at = dot11_ie_insert(l.data(), (int)base.size(), e.data());
        EXPECT_EQ((size_t)at, c.expect);
        EXPECT_EQ(ids(l), c.order);
        EXPECT_EQ(bytes(l.begin() + at - 5, l.begin() + at), e);
        EXPECT_EQ(ieee80211_valid_ies(l.data(), (int)l.size()), 1);
    }

    // A cut-short element ends the walk: the copy goes to the end.
    bytes cut = list({ie(1, 1), {61, 40, 0}});
    // The old length, 6, is kept because the resize below changes size(). The new element lands
    // behind the fragment even though 45 is less than 61, and the result is 6 + 3 = 9.
    size_t n = cut.size();
    bytes e = ie(45, 1);
    cut.resize(n + e.size());
    EXPECT_EQ(dot11_ie_insert(cut.data(), (int)n, e.data()), (int)(n + e.size()));
    EXPECT_EQ(bytes(cut.begin() + n, cut.end()), e);
}

TEST(Dot11IeConcat, CutToTheRoomButCountsEverything)
{
    bytes a = ie(0, 5), b = ie(1, 8), c = ie(50, 4);
    // The null entry is skipped and adds nothing to the total of 7 + 10 + 6 = 23.
    const uint8_t *elems[] = {a.data(), nullptr, b.data(), c.data()};
    const size_t total = a.size() + b.size() + c.size();
    // With no buffer and no room the call only measures, so a caller can learn the size first.
    EXPECT_EQ(dot11_ie_concat(nullptr, 0, elems, 4), (int)total);
    EXPECT_EQ(dot11_ie_concat(nullptr, 0, elems, 0), 0);

    bytes out(total + 4, 0xee);
    EXPECT_EQ(dot11_ie_concat(out.data(), total, elems, 4), (int)total);
    EXPECT_EQ(bytes(out.begin(), out.begin() + total), list({a, b, c}));

    bytes cut(20, 0xee);
    // The return value stays 23 although 12 bytes are written, so a result greater than the room
    // tells the caller that the output was cut.
    const size_t room = 12; // all of a (7), 5 bytes of b
    EXPECT_EQ(dot11_ie_concat(cut.data(), room, elems, 4), (int)total);
    EXPECT_EQ(bytes(cut.begin(), cut.begin() + 7), a);
    EXPECT_EQ(bytes(cut.begin() + 7, cut.begin() + 12), bytes(b.begin(), b.begin() + 5));
    // The fill value must survive from the 13th byte on; `c` gets no space at all.
    for (size_t i = room; i < cut.size(); i++)
        EXPECT_EQ(cut[i], 0xee) << i;
}

} // namespace
