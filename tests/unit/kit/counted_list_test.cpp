// Counted lists: tail appends, unlinks with the count, and the two searches.
#include "kernel/kit/counted_list.h"

#include <gtest/gtest.h>

namespace {

// Two list forms are exercised: one that links plain objects through separate nodes holding their
// address, and one whose elements are nodes themselves. Both append at the tail and report a
// failed search by returning end(), which is also the node that closes the chain. The tests remove
// an element and then check count, order and search results together.
TEST(CountedListTest, LinkListKeepsOrderAndCountAndFindsByElement) {
    int a = 0, b = 0, c = 0;
    LinkList list;
    ASSERT_TRUE(list.add(&a));
    ASSERT_TRUE(list.add(&b));
    ASSERT_TRUE(list.add(&c));
    EXPECT_EQ(list.count(), 3u);

    // The search takes the address of the value to match, so the pointer to b is itself stored in
    // a variable.
    void* key = &b;
    ListNode* found = listFindValueAt8(list.first(), list.end(), &key);
    ASSERT_NE(found, list.end());
    EXPECT_EQ(static_cast<ListLink*>(found)->element, &b);
    EXPECT_EQ(found->previous, list.first());

    EXPECT_TRUE(list.remove(&b));
    EXPECT_FALSE(list.remove(&b));
    EXPECT_EQ(list.count(), 2u);
    EXPECT_EQ(listFindValueAt8(list.first(), list.end(), &key), list.end());
    EXPECT_EQ(static_cast<ListLink*>(list.first())->element, &a);
    EXPECT_EQ(static_cast<ListLink*>(list.first()->next)->element, &c);
    // With b gone, a and c must be joined in both directions: forward from a through c to end(),
    // and backward from end() through c to a.
    EXPECT_EQ(list.first()->next->next, list.end());
    EXPECT_EQ(list.end()->previous->previous, list.first());
}

struct Entry : ListNode {
    u32 key = 0;
};

TEST(CountedListTest, ElementListFindsTheFirstMatchingField) {
    Entry e[4];
    // The key 9 occurs twice, so the search must stop at e[1]; once that is unlinked, the same
    // search reaches e[2].
    const u32 keys[] = {5, 9, 9, 2};
    CountedList list;
    for (u32 i = 0; i < 4; ++i) {
        e[i].key = keys[i];
        list.append(&e[i]);
    }
    const u32 nine = 9, seven = 7;
    EXPECT_EQ(listFindValue(list.first(), list.end(), &Entry::key, &nine), &e[1]);
    EXPECT_EQ(listFindValue(list.first(), list.end(), &Entry::key, &seven), list.end());
    list.unlink(&e[1]);
    EXPECT_EQ(listFindValue(list.first(), list.end(), &Entry::key, &nine), &e[2]);
    EXPECT_EQ(list.count(), 3u);
}

}  // namespace
