/*
 * Checks the circular intrusive list: placing and removing nodes, moving a chain to another head,
 * the head's self-check and the sort. Each item embeds its link, so the list owns no memory and
 * items must stay put while linked. Order is checked by one walk that also compares the back
 * links, so a wrong _prev fails even when the keys come out right.
 */
#include "libcommon/list.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace {
struct item {
    int key;
    int id;
    struct list link;
};

int cmp_item(const void *a, const void *b)
{
    int x = static_cast<const item *>(a)->key, y = static_cast<const item *>(b)->key;
    // A plain x - y could overflow; this gives -1, 0 or 1.
    return (x > y) - (x < y);
}

// Keys in list order, checking the links both ways.
std::vector<int> keys(struct list *head)
{
    std::vector<int> out;
    for (struct list *n = head->_next; n != head; n = n->_next) {
        // At the last node _next is the head, so this covers the head's _prev as well.
        EXPECT_EQ(n->_next->_prev, n);
        out.push_back(list_entry(n, item, link)->key);
    }
    EXPECT_EQ(head->_prev->_next, head);
    return out;
}

} // namespace

TEST(List, InsertUnlinkPop)
{
    struct list head = {};
    EXPECT_TRUE(list_isnull(&head));
    list_init(&head);
    EXPECT_FALSE(list_isnull(&head));
    EXPECT_TRUE(list_isempty(&head));
    EXPECT_EQ(list_pop_head(&head), nullptr);

    item a{1, 0, {}}, b{2, 0, {}}, c{3, 0, {}}, d{4, 0, {}};
    list_append(&head, &b.link);
    list_insert_before(&b.link, &a.link);
    list_append(&head, &d.link);
    list_insert_after(&b.link, &c.link);
    EXPECT_EQ(keys(&head), (std::vector<int>{1, 2, 3, 4}));

    list_remove(&c.link);
    // A removed node is an empty list of its own, so a second removal leaves its former neighbours
    // alone.
    EXPECT_TRUE(list_isempty(&c.link));
    list_remove(&c.link); // harmless the second time
    EXPECT_EQ(keys(&head), (std::vector<int>{1, 2, 4}));

    EXPECT_EQ(list_pop_head(&head), &a.link);
    EXPECT_EQ(keys(&head), (std::vector<int>{2, 4}));

    int seen = 0;
    list_for_each_safe(pos, &head)
    {
        list_unlink(pos);
        seen++;
    }
    EXPECT_EQ(seen, 2);
    EXPECT_TRUE(list_isempty(&head));
}

TEST(List, DetachMovesEveryNode)
{
    struct list from, to;
    list_init(&from);
    item items[3] = {{1, 0, {}}, {2, 0, {}}, {3, 0, {}}};
    for (auto &it : items)
        list_append(&from, &it.link);
    list_detach(&from, &to);
    EXPECT_TRUE(list_isempty(&from));
    EXPECT_EQ(keys(&to), (std::vector<int>{1, 2, 3}));

    // The destination still holds three nodes; detaching an empty list replaces them instead of
    // keeping them.
    list_detach(&from, &to);
    EXPECT_TRUE(list_isempty(&to));
}

TEST(ListDeathTest, CorruptHeadAsserts)
{
    struct list head, node;
    list_init(&head);
    head._next = &node;
    EXPECT_DEATH(list_isempty(&head), "list->_next == list");
}

TEST(List, SortSmallCases)
{
    struct {
        std::vector<int> in, out;
    } cases[] = {
        {{}, {}},
        {{7}, {7}},
        {{5, 1, 4, 2, 3}, {1, 2, 3, 4, 5}},
        {{2, 1}, {1, 2}},
        {{3, 3, 1, 3}, {1, 3, 3, 3}},
    };
    for (auto &c : cases) {
        // Sized before linking, since growth would move the items and leave dangling links.
        std::vector<item> items(c.in.size());
        struct list head;
        list_init(&head);
        for (size_t i = 0; i < c.in.size(); i++) {
            items[i].key = c.in[i];
            list_append(&head, &items[i].link);
        }
        list_sort_entries(&head, cmp_item, item, link);
        EXPECT_EQ(keys(&head), c.out);
    }
}

// Random lengths around the power-of-two run boundaries, many equal keys.
TEST(List, SortMatchesStdSort)
{
    std::mt19937 rng(2024);
    for (int round = 0; round < 300; round++) {
        // Rounds 0 to 69 use each length from 0 to 69 once, passing 2, 4, 8, 16, 32 and 64.
        size_t n = round < 70 ? round : rng() % 2000;
        std::vector<item> items(n);
        struct list head;
        list_init(&head);
        std::vector<int> ref;
        for (size_t i = 0; i < n; i++) {
            items[i].key = (int)(rng() % (round % 2 ? 10 : 100000));
            items[i].id = (int)i;
            list_append(&head, &items[i].link);
            ref.push_back(items[i].key);
        }
        std::sort(ref.begin(), ref.end());
        // The list holds links but cmp_item wants items: the negative offset leads from a link
        // back to its item.
        list_sort(&head, cmp_item, -(ptrdiff_t)offsetof(item, link));
        ASSERT_EQ(keys(&head), ref) << "n " << n;
        // Every element is still on the list exactly once.
        std::vector<int> ids;
        list_for_each(pos, &head)
            ids.push_back(list_entry(pos, item, link)->id);
        // Equal keys could hide one item lost and another linked twice; the ids cannot.
        std::sort(ids.begin(), ids.end());
        for (size_t i = 0; i < n; i++)
            ASSERT_EQ(ids[i], (int)i);
    }
}
