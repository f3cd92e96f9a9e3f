/*
 * test_list.cpp -- the intrusive list.
 */
#include <gtest/gtest.h>

#include <vector>

#include "vellum/common/list.h"

namespace {

// The link is not the first member, so a record's address and its link's address differ and the
// list has to apply the offset it was given. Writing {n, {}} zeroes the link, which counts as not
// linked.
struct Item {
    int value;
    VLISTLINK link;
};

// Collects the values by walking forwards until the list returns null, so an empty list gives an
// empty vector. The backward links are not followed here.
std::vector<int> Values(const VLIST *list)
{
    std::vector<int> out;
    for (Item *i = (Item *)VListFirst(list); i; i = (Item *)VListNext(list, i))
        out.push_back(i->value);
    return out;
}

TEST(List, InsertAtBothEndsAndAroundARecord)
{
    VLIST list;
    VListInit(&list, offsetof(Item, link));
    Item a{1, {}}, b{2, {}}, c{3, {}}, d{4, {}}, e{5, {}};
    EXPECT_TRUE(VListIsEmpty(&list));
    EXPECT_EQ(VListFirst(&list), nullptr);
    VListInsertTail(&list, &b);
    VListInsertHead(&list, &a);
    VListInsertTail(&list, &d);
    // The record to insert comes before the neighbour it goes next to: 3 goes in front of 4, then
    // 5 behind it.
    VListInsertBefore(&list, &c, &d);
    VListInsertAfter(&list, &e, &d);
    EXPECT_EQ(Values(&list), (std::vector<int>{1, 2, 3, 4, 5}));
    VListClear(&list);
    EXPECT_TRUE(VListIsEmpty(&list));
    // Clearing must reset the records' own links too, not just empty the list's end.
    EXPECT_FALSE(VListIsLinked(&a.link));
}

TEST(List, UnlinkNeedsOnlyTheRecordsOwnLink)
{
    VLIST list = VLIST_INIT(list, Item, link);
    Item items[4] = {{0, {}}, {1, {}}, {2, {}}, {3, {}}};
    for (Item &i : items)
        VListInsertTail(&list, &i);
    VListUnlink(&items[0].link);   /* the head */
    VListUnlink(&items[3].link);   /* the tail */
    VListUnlink(&items[3].link);   /* already out: nothing happens */
    EXPECT_EQ(Values(&list), (std::vector<int>{1, 2}));
    VListUnlink(&items[1].link);
    VListUnlink(&items[2].link);
    EXPECT_TRUE(VListIsEmpty(&list));
    Item loose{9, {}};
    VListUnlink(&loose.link);      /* never in a list */
    EXPECT_FALSE(VListIsLinked(&loose.link));
}

TEST(List, MovingARecordTakesItOutOfItsOldPlace)
{
    VLIST one, two;
    VListInit(&one, offsetof(Item, link));
    VListInit(&two, offsetof(Item, link));
    Item a{1, {}}, b{2, {}};
    VListInsertTail(&one, &a);
    VListInsertTail(&one, &b);
    // No unlink comes first: the insert itself has to take b out of one, whose remaining record
    // must still form a whole list.
    VListInsertHead(&two, &b);
    VListInsertHead(&one, &b);     /* back, now at the head */
    EXPECT_EQ(Values(&one), (std::vector<int>{2, 1}));
    EXPECT_TRUE(VListIsEmpty(&two));
}

TEST(List, MovingARecordNextToItsOwnNeighbour)
{
    /* Each move names a neighbour of the record's own old place: the
     * neighbour's link changes as the record leaves. */
    struct Move {
        const char *what;
        bool before;
        // Both are indexes into items, whose values equal their indexes, so expected reads in the
        // same numbers.
        int record, other;
        std::vector<int> expected;
    } const moves[] = {
        {"before its successor", true, 1, 2, {0, 1, 2, 3}},
        {"after its predecessor", false, 2, 1, {0, 1, 2, 3}},
        {"before its predecessor", true, 2, 1, {0, 2, 1, 3}},
        {"after its successor", false, 1, 2, {0, 2, 1, 3}},
        {"the tail before the head", true, 3, 0, {3, 0, 1, 2}},
        {"the head after the tail", false, 0, 3, {1, 2, 3, 0}},
    };
    for (const Move &move : moves) {
        SCOPED_TRACE(move.what);
        VLIST list;
        VListInit(&list, offsetof(Item, link));
        Item items[4] = {{0, {}}, {1, {}}, {2, {}}, {3, {}}};
        for (Item &i : items)
            VListInsertTail(&list, &i);
        // Moving 1 before 2 shows the trap: once 1 leaves, the link before 2 is 0. An insert that
        // had read 2's old predecessor earlier would tie 1 to itself.
        if (move.before)
            VListInsertBefore(&list, &items[move.record], &items[move.other]);
        else
            VListInsertAfter(&list, &items[move.record], &items[move.other]);
        EXPECT_EQ(Values(&list), move.expected);
        /* The ring is whole backwards too: the tail's link leads to the
         * terminator. */
        Item *tail = (Item *)((char *)list.terminator.prev - offsetof(Item, link));
        EXPECT_EQ(tail->value, move.expected.back());
    }
}

}  // namespace
