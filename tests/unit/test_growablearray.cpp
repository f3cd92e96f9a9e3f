// Unit tests of GrowableArray: the growth rule, in-place resizing first and
// the move when the manager refuses it, and the tag of its storage.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "vellum/common/growablearray.h"
#include "vellum/mem/heap.h"

namespace {

struct ITEM {
    DWORD a, b;
};

}  // namespace

VMEM_TYPE_TAG(ITEM);

TEST(GrowableArray, GrowthRule) {
    struct {
        DWORD granularity;
        std::vector<DWORD> appends;  // elements appended, one call each
        std::vector<DWORD> capacities;  // capacity after each call
        DWORD finalGranularity;
    } cases[] = {
        // Granularity 0: the largest power of two not above the need.
        {0, {1, 1, 1, 2, 3}, {1, 2, 4, 8, 8}, 0},
        {0, {5}, {8}, 0},
        {0, {255}, {256}, 0},
        // A need of 256 or more switches to steps of 256 for good.
        {0, {256, 1}, {256, 512}, 256},
        {0, {100, 300, 1}, {128, 512, 512}, 256},
        {0, {1000}, {1024}, 256},
        // A fixed granularity.
        {2048, {1, 2047, 1}, {2048, 2048, 4096}, 2048},
        {1024, {3000}, {3072}, 1024},
        {3, {1, 3}, {3, 6}, 3},
    };
    for (auto &c : cases) {
        GrowableArray<char> array(c.granularity);
        std::vector<char> model;
        for (size_t i = 0; i < c.appends.size(); i++) {
            std::vector<char> items(c.appends[i]);
            for (size_t k = 0; k < items.size(); k++)
                items[k] = (char)(model.size() + k);
            array.Append(items.data(), (DWORD)items.size());
            model.insert(model.end(), items.begin(), items.end());
            EXPECT_EQ(array.capacity, c.capacities[i]) << "granularity " << c.granularity << " step " << i;
            ASSERT_EQ(array.count, model.size());
            ASSERT_EQ(memcmp(array.data, model.data(), model.size()), 0);
        }
        EXPECT_EQ(array.granularity, c.finalGranularity);
    }
}

TEST(GrowableArray, MovesWhenTheBlockCannotGrowInPlace) {
    GrowableArray<ITEM> array;
    for (DWORD i = 0; i < 4; i++)
        array.Add(ITEM{i, ~i});
    ITEM *first = array.data;
    HEAPREC *heap = VMemHeapOf(first);
    EXPECT_STREQ(heap->tagText, ".?AUITEM@@");
    EXPECT_EQ(heap->line, -2);

    // A block of the same tag right behind it: the storage has to move.
    void *neighbour = VMemAlloc(16, ".?AUITEM@@", -2, 0);
    for (DWORD i = 4; i < 40; i++)
        array.Add(ITEM{i, ~i});
    EXPECT_NE(array.data, first);
    for (DWORD i = 0; i < 40; i++) {
        ASSERT_EQ(array[i].a, i);
        ASSERT_EQ(array[i].b, ~i);
    }
    EXPECT_EQ(heap->blockCount, 2u);  // the old storage was freed
    VMemFree(neighbour, NULL, 0, 0);

    // At the heap's top it grows in place.
    ITEM *before = array.data;
    array.Grow(30);
    EXPECT_EQ(array.data, before);
    EXPECT_EQ(array.capacity, 128u);
    for (DWORD i = 0; i < 40; i++)
        ASSERT_EQ(array[i].a, i);
}

TEST(GrowableArray, FreesItsStorage) {
    HEAPREC *heap;
    {
        GrowableArray<char> array(2048);
        array.Grow(70000);  // large: pages of its own
        memset(array.data, 'x', 70000);
        heap = VMemHeapOf(array.data);
        EXPECT_EQ(heap->blockCount, 1u);
        EXPECT_STREQ(heap->tagText, "char");
    }
    EXPECT_EQ(heap->blockCount, 0u);
}

// A large block grows in place within its reservation, so that an array
// grown in small steps moves only a few times on its way to megabytes (and
// not at every step).
TEST(GrowableArray, LargeStorageGrowsMostlyInPlace) {
    GrowableArray<char> array(2048);
    int moves = 0;
    char *data = NULL;
    const DWORD total = 4u << 20;
    for (DWORD n = 0; n < total; n += 1024) {
        char *at = array.Grow(1024);
        memset(at, (char)(n / 1024), 1024);
        if (array.data != data) {
            moves++;
            data = array.data;
        }
    }
    // The first allocation, the step from a small to a large block, then one
    // move each time the storage passes a power of two: 64 KiB to 4 MiB.
    EXPECT_LE(moves, 10);
    for (DWORD n = 0; n < total; n += 1024)
        ASSERT_EQ(array.data[n], (char)(n / 1024)) << n;
}
