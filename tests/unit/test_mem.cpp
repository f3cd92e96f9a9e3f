// Unit tests of the memory manager: block sizes and headers, tags and
// heaps, bad pointers, free lists and reuse, heap growth and release,
// resizing in place, large blocks with the protect and debug options, the
// leak report, fatal errors (in child processes), a randomized run against a
// simple model, several threads at once, and the list locks with their
// bias and the process barrier under them.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <set>
#include <vector>

#include "testutil.h"
#include "vellum/err/err.h"
#include "vellum/mem/heap.h"
#include "vellum/mem/largecache.h"
#include "vellum/mem/mem.h"
#include "vellum/os/barrier.h"
#include "vellum/os/file.h"
#include "vellum/os/memory.h"
#include "vellum/os/memory_query.h"
#include "vellum/os/sync.h"
#include "vellum/reg/reg.h"

namespace {

// The options live in the registry, which on the Windows face all test
// processes of the run share (on POSIX each has a private one).  So a test
// sets them in a user hive private to its process, for as long as the
// manager takes to read them.
void SaveOptions(DWORD debugMemory, DWORD protectMemory, DWORD debugErrorOutput) {
    ASSERT_TRUE(VRegSaveDword("Internal", "Debug Memory", 0, debugMemory));
    ASSERT_TRUE(VRegSaveDword("Internal", "Protect Memory", 0, protectMemory));
    ASSERT_TRUE(VRegSaveDword("Internal", "Debug Error Output", 0, debugErrorOutput));
}

// Starts the manager afresh with the three options set as given.
void UseOptions(DWORD debugMemory, DWORD protectMemory, DWORD debugErrorOutput) {
    VMemDestroy();
    {
        PrivateUserHive hive;
        ASSERT_TRUE(hive.Held());
        SaveOptions(debugMemory, protectMemory, debugErrorOutput);
        ASSERT_TRUE(VMemInitialize());
        if (debugMemory || protectMemory || debugErrorOutput)
            SaveOptions(0, 0, 0);
    }
    ASSERT_EQ(g_vmemDebugMemory, debugMemory);
    ASSERT_EQ(g_vmemProtectMemory, protectMemory);
    ASSERT_EQ(g_vmemDebugErrorOutput, debugErrorOutput);
}

class Mem : public ::testing::Test {
protected:
    void SetUp() override { UseOptions(0, 0, 0); }
    void TearDown() override { UseOptions(0, 0, 0); }
};

BLOCKHEADER *Header(void *p) { return VMemHeaderOf(p); }
HEAPREC *HeapOf(void *p) { return VMemHeapOf(p); }
DWORD Offset(HEAPREC *heap, VMEMADDR a) { return a - VMemAddr(heap); }
VMEMADDR AddrOfHeader(void *p) { return VMemAddr(Header(p)); }

// The blocks of a heap, walked from its first block to its top.
std::vector<BLOCKHEADER *> Blocks(HEAPREC *heap) {
    std::vector<BLOCKHEADER *> blocks;
    for (VMEMADDR at = heap->firstBlock; at != heap->top; at += VMemBlockAt(at)->size) {
        blocks.push_back(VMemBlockAt(at));
        if (VMemBlockAt(at)->size == 0)
            break;
    }
    return blocks;
}

std::vector<HEAPREC *> AllHeaps() {
    std::vector<HEAPREC *> heaps;
    for (DWORD i = 0; i < VMEM_LIST_COUNT; i++)
        for (HEAPREC *h = VMemListHead(i); h; h = VMemHeapAt(h->next))
            heaps.push_back(h);
    return heaps;
}

VMEMSTATS Stats() {
    VMEMSTATS s;
    VMemGetStats(&s);
    return s;
}

// Makes a tag's allocations go to a heap beyond a first heap's size, whose
// freed small blocks go to the class lists at once rather than to the bins
// (which only a first heap has): for the cases of the class lists.
HEAPREC *UseClassListHeap(const char *tag) {
    DWORD key = VMemKeyOfTag(tag, 1);
    VMemEnterList(key & 0xFF);
    HEAPREC *heap = VMemCreateHeap(tag, 1, key, key & 0xFF, 16384, 16384, 2 * VMEM_BINNED_MAX_RESERVE);
    VMemLeaveList(key & 0xFF);
    return heap;
}

}  // namespace

// ---------------------------------------------------------------------------
// Block sizes and headers

struct SizeCase {
    DWORD request;
    DWORD debugMemory;
    WORD size;
    BYTE padding;
    bool large;
};

class MemBlockSize : public ::testing::TestWithParam<SizeCase> {
protected:
    void TearDown() override { UseOptions(0, 0, 0); }
};

TEST_P(MemBlockSize, HeaderOfRequest) {
    const SizeCase &c = GetParam();
    UseOptions(c.debugMemory, 0, 0);
    BYTE *p = (BYTE *)VMemAlloc(c.request, "sizes", 1, VMEM_ZERO);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(((WORD *)p)[-1], VMEM_SIGNATURE_MAGIC);
    HEAPREC *heap = HeapOf(p);
    if (!c.large) {
        BLOCKHEADER *h = (BLOCKHEADER *)p - 1;
        EXPECT_EQ(h->size, c.size);
        EXPECT_EQ(h->padding, c.padding);
        EXPECT_EQ(h->flags, c.debugMemory ? VMEM_BLOCK_CHECKED : 0);
        EXPECT_EQ(h->signature, heap->signature);
        if (c.debugMemory) {  // the check word sits right behind the caller's bytes
            EXPECT_EQ(p[c.request], VMEM_CHECK_WORD & 0xFF);
            EXPECT_EQ(p[c.request + 1], VMEM_CHECK_WORD >> 8);
        }
    } else {
        LARGEHEADER l = VMemLoadLargeHeader(p);
        EXPECT_EQ(l.requestedSize, c.request);
        EXPECT_EQ(l.units, (c.request + 0xFFFF) >> 16);
        EXPECT_EQ(l.padding, 0);
        EXPECT_EQ(l.flags, VMEM_BLOCK_LARGE | VMEM_BLOCK_INDIRECT);
        EXPECT_EQ(l.signature, heap->signature);
        BLOCKHEADER *placeholder = VMemBlockAt(l.placeholder);
        EXPECT_EQ(placeholder, Header(p));
        EXPECT_EQ(placeholder->size, 16);
        EXPECT_EQ(placeholder->flags, VMEM_BLOCK_LARGE);
        EXPECT_EQ(*(DWORD *)(placeholder + 1), VMemAddr(p));
        EXPECT_EQ(Stats().regionsReserved, 2);  // the heap and the block's pages
    }
    for (DWORD i = 0; i < c.request; i++)
        ASSERT_EQ(p[i], 0) << i;
    memset(p, 0xA5, c.request);
    EXPECT_EQ(heap->blockCount, 1u);
    EXPECT_TRUE(VMemFree(p, "sizes", 1, 0));
    EXPECT_EQ(heap->blockCount, 0u);
    // The empty heap waits for its release; a large block's region is kept
    // by the large cache, except under the debug option's exact placement.
    LONG keptLarge = c.large && !c.debugMemory ? 1 : 0;
    EXPECT_EQ(Stats().largeRegionsCached, keptLarge);
    EXPECT_EQ(Stats().regionsReserved, 1 + keptLarge);
}

INSTANTIATE_TEST_SUITE_P(Table, MemBlockSize,
                         ::testing::Values(SizeCase{1, 0, 16, 7, false},
                                           SizeCase{24, 0, 32, 0, false},
                                           SizeCase{22, 1, 32, 0, false},
                                           SizeCase{23, 1, 40, 7, false},
                                           SizeCase{0, 0, 8, 0, false},
                                           SizeCase{65159, 0, 65168, 1, false},
                                           SizeCase{65159, 1, 65176, 7, false},
                                           SizeCase{65160, 0, 0, 0, true},
                                           SizeCase{65160, 1, 0, 0, true},
                                           SizeCase{300000, 0, 0, 0, true}));

// ---------------------------------------------------------------------------
// Tags, keys and heaps

TEST_F(Mem, TagsChooseHeaps) {
    void *a = VMemAlloc(10, "tags.cpp", 10, 0);
    std::string copy = "tags.cpp";  // same text at another address
    void *b = VMemAlloc(10, copy.c_str(), 10, 0);
    void *c = VMemAlloc(10, "tags.cpp", 11, 0);
    void *n = VMemAlloc(10, NULL, 0, 0);
    EXPECT_EQ(HeapOf(a), HeapOf(b));
    EXPECT_NE(HeapOf(a)->key, HeapOf(c)->key);
    EXPECT_STREQ(HeapOf(a)->tagText, "tags.cpp");
    EXPECT_EQ(HeapOf(a)->line, 10);
    EXPECT_EQ(HeapOf(n)->key, 1u);  // a NULL text has key 1
    EXPECT_STREQ(HeapOf(n)->tagText, "");
    for (HEAPREC *h : {HeapOf(a), HeapOf(c), HeapOf(n)}) {
        EXPECT_EQ(h->listIndex, h->key & 0xFF);
        EXPECT_EQ(h->key & 0x80000000u, 0u);
        EXPECT_EQ(VMemAddr(h) % 65536, 0u);
        EXPECT_EQ(h->signature, (VMEM_SIGNATURE_MAGIC << 16) | (VMemAddr(h) >> 16));
        // The record, the tag's text, then the bins.
        DWORD first = 99 + (DWORD)strlen(h->tagText) + 1 + (DWORD)sizeof(VMEMBINS);
        EXPECT_GE(Offset(h, h->firstBlock), first);
        EXPECT_LT(Offset(h, h->firstBlock), first + 8);
        EXPECT_EQ(h->reservedSize, 65536u);
        EXPECT_EQ(h->commitStep, 4096u);
    }
    for (void *p : {a, b, c, n})
        EXPECT_TRUE(VMemFree(p, NULL, 0, 0));
}

TEST_F(Mem, CachedKeyFollowsChangedText) {
    // The cache is keyed by the text pointer; a text rewritten in place must
    // still get its own key.
    char tag[16] = "abcd.cpp";
    void *a = VMemAlloc(8, tag, 5, 0);
    strcpy(tag, "wxyz.cpp");
    void *b = VMemAlloc(8, tag, 5, 0);
    void *c = VMemAlloc(8, "wxyz.cpp", 5, 0);
    EXPECT_NE(HeapOf(a), HeapOf(b));
    EXPECT_EQ(HeapOf(b), HeapOf(c));
    for (void *p : {a, b, c})
        VMemFree(p, NULL, 0, 0);
}

// The first heap of a key, found by walking its list as the manager
// would without any memory of earlier lookups.
HEAPREC *WalkToFirstHeap(DWORD key) {
    for (HEAPREC *h = VMemListHead(key & 0xFF); h; h = VMemHeapAt(h->next))
        if (h->key == key)
            return h;
    return nullptr;
}

TEST_F(Mem, TagsSharingAListGetTheHeapTheWalkFinds) {
    // Two tags (A, B) of one list, taken in turns while the list changes under
    // them: a heap of the other tag created before, one released, one
    // linked in before a full one.
    const char *text = "samelist";
    const int lineA = 1;
    DWORD keyA = VMemKeyOfTag(text, lineA), keyB = 0;
    int lineB = 0;
    for (int n = 2; n < 100000 && lineB == 0; n++) {
        DWORD k = VMemKeyOfTag(text, n);
        if ((k & 0xFF) == (keyA & 0xFF) && k != keyA) {
            lineB = n;
            keyB = k;
        }
    }
    ASSERT_NE(lineB, 0);
    auto alloc = [&](int line, DWORD size) {
        void *p = VMemAlloc(size, text, line, 0);
        DWORD key = line == lineA ? keyA : keyB;
        EXPECT_EQ(HeapOf(p)->key, key);
        EXPECT_EQ(HeapOf(p), WalkToFirstHeap(key));
        return p;
    };
    std::vector<void *> ofB;
    for (int turn = 0; turn < 8; turn++) {
        void *p = alloc(lineA, 16 + turn);
        ofB.push_back(alloc(lineB, 24));
        EXPECT_TRUE(VMemFree(p, NULL, 0, 0));
    }
    // A's heaps, empty, the newer one (the one its list remembers) larger
    // than a first heap, are released by a tag of another list: the newer
    // one is unlinked, and A's older heap is the one found from then on.
    void *filling = alloc(lineA, 60000);
    void *behind = alloc(lineA, 60000);
    HEAPREC *older = HeapOf(filling);
    EXPECT_NE(older, HeapOf(behind));
    EXPECT_TRUE(VMemFree(filling, NULL, 0, 0));
    EXPECT_TRUE(VMemFree(behind, NULL, 0, 0));
    void *other = VMemAlloc(8, "samelist/other", 1, 0);
    ASSERT_NE(HeapOf(other)->listIndex, keyA & 0xFF);
    EXPECT_EQ(WalkToFirstHeap(keyA), older);
    void *p = alloc(lineA, 40);
    // B's heap fills: the next is linked in before it and used from then on.
    HEAPREC *firstB = WalkToFirstHeap(keyB);
    while (WalkToFirstHeap(keyB) == firstB) {
        ofB.push_back(VMemAlloc(60000, text, lineB, 0));
        EXPECT_EQ(HeapOf(ofB.back()), WalkToFirstHeap(keyB));
    }
    ofB.push_back(alloc(lineB, 8));
    EXPECT_NE(HeapOf(ofB.back()), firstB);
    for (void *q : ofB)
        EXPECT_TRUE(VMemFree(q, NULL, 0, 0));
    EXPECT_TRUE(VMemFree(p, NULL, 0, 0));
    EXPECT_TRUE(VMemFree(other, NULL, 0, 0));
}

TEST_F(Mem, LongTagTextIsCutInTheRecord) {
    std::string tag(5000, 'x');
    void *p = VMemAlloc(100, tag.c_str(), 1, 0);
    EXPECT_EQ(strlen(HeapOf(p)->tagText), VMEM_MAX_TAG_TEXT);
    EXPECT_LE(Offset(HeapOf(p), HeapOf(p)->firstBlock), 4096u - 8);
    EXPECT_TRUE(VMemFree(p, NULL, 0, 0));
}

// ---------------------------------------------------------------------------
// Bad pointers

TEST_F(Mem, BadPointersAreRefused) {
    // A header inside one of the heap's blocks, on a block boundary, that
    // says "free".
    BYTE *host = (BYTE *)VMemAlloc(64, "bad", 1, 0);
    void *twice = VMemAlloc(24, "bad", 1, 0);
    void *keep = VMemAlloc(24, "bad", 1, 0);  // keeps the first one off the top
    ASSERT_TRUE(VMemFree(twice, NULL, 0, 0));
    void *atTop = VMemAlloc(40, "bad", 1, 0);
    ASSERT_TRUE(VMemFree(atTop, NULL, 0, 0));

    alignas(8) BYTE foreign[32] = {};
    BYTE *fakeFree = host + 8;
    BLOCKHEADER *fake = (BLOCKHEADER *)fakeFree;
    fake->size = 16;
    fake->padding = 0;
    fake->flags = VMEM_BLOCK_FREE;
    fake->signature = HeapOf(keep)->signature;
    // A header outside the manager that names no heap.
    alignas(8) BYTE noHeap[32] = {};
    ((BLOCKHEADER *)noHeap)->signature = VMEM_SIGNATURE_MAGIC << 16;

    struct {
        const char *what;
        void *ptr;
        DWORD code;
    } cases[] = {
        {"NULL", NULL, VELLUM_ERROR_FREE_NULL},
        {"foreign", foreign + 8, VELLUM_ERROR_INVALID_BLOCK},
        {"freed, in a list", twice, VELLUM_ERROR_INVALID_BLOCK},
        {"freed, at the top", atTop, VELLUM_ERROR_INVALID_BLOCK},
        {"free flag", fakeFree + 8, VELLUM_ERROR_BLOCK_NOT_ALLOCATED},
        {"no heap", noHeap + 8, VELLUM_ERROR_INVALID_BLOCK},
    };
    for (auto &c : cases) {
        VErrSetLastError(0);
        EXPECT_FALSE(VMemFree(c.ptr, NULL, 0, 0)) << c.what;
        EXPECT_EQ(VErrGetLastError(), c.code) << c.what;
    }
    EXPECT_EQ(fake->flags, VMEM_BLOCK_FREE);
    EXPECT_EQ(HeapOf(keep)->blockCount, 2u);

    // VMemReAlloc of a bad pointer allocates afresh and keeps the reason.
    for (auto &c : cases) {
        VErrSetLastError(0);
        BYTE *fresh = (BYTE *)VMemReAlloc(c.ptr, 50, "bad-realloc", 2, VMEM_ZERO);
        ASSERT_NE(fresh, nullptr) << c.what;
        EXPECT_EQ(VErrGetLastError(), c.code) << c.what;
        EXPECT_STREQ(HeapOf(fresh)->tagText, "bad-realloc");
        EXPECT_EQ(fresh[49], 0);
        EXPECT_TRUE(VMemFree(fresh, NULL, 0, 0));
    }
    EXPECT_TRUE(VMemFree(host, NULL, 0, 0));
    EXPECT_TRUE(VMemFree(keep, NULL, 0, 0));
}

// Pointers into memory the manager does not hold (any more) are refused
// without reading the bytes in front of them, which may not be readable.
TEST_F(Mem, PointersIntoMemoryNotHeldAreRefusedUnread) {
    DWORD page = VMemPageSize();
    // A live heap and a live large block, whose signatures foreign headers
    // copy.
    void *live = VMemAlloc(40, "not held", 1, 0);
    void *liveLarge = VMemAlloc(70000, "not held", 1, 0);
    // A large block freed: its pages are gone.
    void *large = VMemAlloc(100000, "not held", 1, 0);
    ASSERT_TRUE(VMemFree(large, NULL, 0, 0));
    // A block of a heap that emptied and was released by another tag's
    // allocation: a second heap of its tag, which no list keeps once empty
    // (its region goes to the cache, still readable).
    void *filling = VMemAlloc(60000, "not held, released", 1, 0);
    void *gone = VMemAlloc(40000, "not held, released", 1, 0);
    VMEMADDR goneHeap = VMemAddr(HeapOf(gone));
    ASSERT_NE(HeapOf(filling), HeapOf(gone));
    ASSERT_TRUE(VMemFree(gone, NULL, 0, 0));
    ASSERT_TRUE(VMemFree(filling, NULL, 0, 0));
    void *other = VMemAlloc(40, "not held", 1, 0);
    for (HEAPREC *heap : AllHeaps())
        ASSERT_NE(VMemAddr(heap), goneHeap);
    ASSERT_GT(Stats().regionsCached, 0);

    // Two pages: the first inaccessible, the second readable; its first
    // bytes hold foreign headers.
    BYTE *region = (BYTE *)VOsVirtualAlloc(NULL, 2 * page, MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_NE(region, nullptr);
    ASSERT_NE(VOsVirtualAlloc(region + page, page, MEM_COMMIT, PAGE_READWRITE), nullptr);
    BYTE *readable = region + page;
    auto foreignHeader = [&](DWORD at, DWORD signature) {
        BLOCKHEADER header = {16, 0, 0, signature};
        memcpy(readable + at, &header, sizeof header);
        return readable + at + sizeof header;
    };
    DWORD magic = VMEM_SIGNATURE_MAGIC << 16;
    struct {
        const char *what;
        void *ptr;
    } cases[] = {
        {"large block freed twice", large},
        {"block of a released heap", gone},
        {"first byte after an inaccessible page", readable},
        {"signature of a released heap", foreignHeader(0, magic | goneHeap >> 16)},
        {"signature of a live heap", foreignHeader(16, HeapOf(live)->signature)},
        {"signature naming a large block's pages", foreignHeader(32, magic | VMemAddr(liveLarge) >> 16)},
        {"signature naming the region itself", foreignHeader(48, magic | VMemAddr(region) >> 16)},
    };
    DWORD inUse = HeapOf(live)->blockCount;
    for (auto &c : cases) {
        VErrSetLastError(0);
        EXPECT_FALSE(VMemFree(c.ptr, NULL, 0, 0)) << c.what;
        EXPECT_EQ(VErrGetLastError(), VELLUM_ERROR_INVALID_BLOCK) << c.what;
        VErrSetLastError(0);
        void *fresh = VMemReAlloc(c.ptr, 24, "not held", 1, 0);
        EXPECT_EQ(VErrGetLastError(), VELLUM_ERROR_INVALID_BLOCK) << c.what;
        EXPECT_NE(fresh, c.ptr) << c.what;
        EXPECT_TRUE(VMemFree(fresh, NULL, 0, 0)) << c.what;
    }
    EXPECT_EQ(HeapOf(live)->blockCount, inUse);

    // A pointer inside a live block, off the blocks' 8-byte steps, and one
    // beyond the heap's top.
    BYTE *inside = (BYTE *)VMemAlloc(64, "not held", 1, 0);
    BYTE *top = (BYTE *)VMemAt(HeapOf(inside)->top) + 8;
    for (BYTE *p : {inside + 4, inside + 12, top}) {
        VErrSetLastError(0);
        EXPECT_FALSE(VMemFree(p, NULL, 0, 0));
        EXPECT_EQ(VErrGetLastError(), VELLUM_ERROR_INVALID_BLOCK);
    }
    EXPECT_TRUE(VMemFree(inside, NULL, 0, 0));
    EXPECT_TRUE(VOsVirtualFree(region, 0, MEM_RELEASE));
    EXPECT_TRUE(VMemFree(liveLarge, NULL, 0, 0));
    EXPECT_TRUE(VMemFree(live, NULL, 0, 0));
    EXPECT_TRUE(VMemFree(other, NULL, 0, 0));
}

TEST_F(Mem, CorruptCheckWordIsReportedAndFreed) {
    UseOptions(1, 0, 0);
    BYTE *p = (BYTE *)VMemAlloc(22, "overrun", 1, 0);
    HEAPREC *heap = HeapOf(p);
    ASSERT_EQ(Header(p)->flags & VMEM_BLOCK_CHECKED, VMEM_BLOCK_CHECKED);
    p[22] ^= 0xFF;  // one byte past the block
    VErrSetLastError(0);
    EXPECT_TRUE(VMemFree(p, NULL, 0, 0));
    EXPECT_EQ(VErrGetLastError(), VELLUM_ERROR_BLOCK_CORRUPT);
    EXPECT_EQ(heap->blockCount, 0u);

    // An intact one frees without a code.
    p = (BYTE *)VMemAlloc(22, "overrun", 1, 0);
    p[21] = 7;
    VErrSetLastError(0);
    EXPECT_TRUE(VMemFree(p, NULL, 0, 0));
    EXPECT_EQ(VErrGetLastError(), 0u);
}

// ---------------------------------------------------------------------------
// Free lists, splitting, the top

TEST_F(Mem, FreeBlockReuse) {
    UseClassListHeap("reuse");
    struct {
        DWORD freedRequest;  // makes a free block of this request's size
        WORD freedSize;
        WORD takenSize;      // what a 24-byte request then occupies
        BYTE takenPadding;
        WORD restSize;       // the free block left behind it (0: none)
    } cases[] = {
        {32, 40, 40, 8, 0},   // the 8-byte rest is too small to stand alone
        {56, 64, 32, 0, 32},  // a 32-byte block stays free, in class 1
    };
    for (auto &c : cases) {
        void *freed = VMemAlloc(c.freedRequest, "reuse", 1, 0);
        void *guard = VMemAlloc(1, "reuse", 1, 0);
        HEAPREC *heap = HeapOf(freed);
        ASSERT_EQ(Header(freed)->size, c.freedSize);
        ASSERT_TRUE(VMemFree(freed, NULL, 0, 0));
        EXPECT_EQ(heap->freeLists[VMemSizeClass(c.freedSize)], AddrOfHeader(freed));
        EXPECT_TRUE(Header(guard)->flags & VMEM_BLOCK_PREV_FREE);

        void *taken = VMemAlloc(24, "reuse", 1, 0);
        EXPECT_EQ(taken, freed);
        EXPECT_EQ(Header(taken)->size, c.takenSize);
        EXPECT_EQ(Header(taken)->padding, c.takenPadding);
        if (c.restSize) {
            BLOCKHEADER *rest = VMemBlockAt(AddrOfHeader(taken) + c.takenSize);
            EXPECT_EQ(rest->size, c.restSize);
            EXPECT_EQ(rest->flags, VMEM_BLOCK_FREE);
            EXPECT_EQ(heap->freeLists[1], VMemAddr(rest));
            EXPECT_TRUE(Header(guard)->flags & VMEM_BLOCK_PREV_FREE);
        } else {
            EXPECT_FALSE(Header(guard)->flags & VMEM_BLOCK_PREV_FREE);
        }
        EXPECT_EQ(heap->freeLists[VMemSizeClass(c.freedSize)] == AddrOfHeader(freed), false);
        VMemFree(taken, NULL, 0, 0);
        VMemFree(guard, NULL, 0, 0);
        EXPECT_EQ(heap->blockCount, 0u);
    }
}

// In a first heap a block freed amid the heap goes to the bin of its size,
// up to VMEM_BIN_DEPTH of them; a request of that block size takes the
// newest whole.  A binned block is refused as a pointer like any free block,
// stays out of the neighbours' bits and the fragment count, is swallowed by
// a growth in place, and is folded into the class lists by merging.
TEST_F(Mem, FreedSmallBlocksGoToTheBinOfTheirSize) {
    std::vector<void *> blocks, guards;
    for (DWORD i = 0; i < VMEM_BIN_DEPTH + 1; i++) {
        blocks.push_back(VMemAlloc(24, "bins", 1, 0));  // 32-byte blocks
        guards.push_back(VMemAlloc(1, "bins", 1, 0));
    }
    HEAPREC *heap = HeapOf(blocks[0]);
    VMEMBINS *bins = VMemBinsOf(heap);
    for (void *b : blocks)
        ASSERT_TRUE(VMemFree(b, NULL, 0, 0));
    for (DWORD i = 0; i < VMEM_BIN_DEPTH; i++) {
        EXPECT_EQ(Header(blocks[i])->flags, VMEM_BLOCK_FREE | VMEM_BLOCK_BINNED) << i;
        EXPECT_FALSE(Header(guards[i])->flags & VMEM_BLOCK_PREV_FREE) << i;
    }
    EXPECT_EQ(heap->binMask, 1u << 4);
    EXPECT_EQ(bins->counts[4], VMEM_BIN_DEPTH);
    EXPECT_EQ(bins->heads[4], AddrOfHeader(blocks[VMEM_BIN_DEPTH - 1]));
    // The bin being full, the last one went to its class list.
    EXPECT_EQ(heap->freeLists[1], AddrOfHeader(blocks[VMEM_BIN_DEPTH]));
    EXPECT_TRUE(Header(guards[VMEM_BIN_DEPTH])->flags & VMEM_BLOCK_PREV_FREE);
    EXPECT_EQ(heap->fragmentCount, 0u);

    // Freed again: refused as any freed block in a list (its link stands
    // where its signature was), the bin as it was.
    VErrSetLastError(0);
    EXPECT_FALSE(VMemFree(blocks[0], NULL, 0, 0));
    EXPECT_EQ(VErrGetLastError(), VELLUM_ERROR_INVALID_BLOCK);
    EXPECT_EQ(bins->counts[4], VMEM_BIN_DEPTH);

    // The newest binned block serves its size whole; another size does not
    // take a binned block.
    void *again = VMemAlloc(20, "bins", 1, 0);
    EXPECT_EQ(again, blocks[VMEM_BIN_DEPTH - 1]);
    EXPECT_EQ(Header(again)->size, 32);
    EXPECT_EQ(Header(again)->padding, 4);
    EXPECT_EQ(Header(again)->flags, 0);
    EXPECT_EQ(bins->counts[4], VMEM_BIN_DEPTH - 1);
    void *other = VMemAlloc(40, "bins", 1, 0);
    for (void *b : blocks)
        EXPECT_NE(other, b);

    // A growth in place swallows a binned neighbour: the guard before
    // blocks[1] grows over it (and the bins are emptied into the lists).
    ASSERT_EQ(AddrOfHeader(guards[0]) + Header(guards[0])->size, AddrOfHeader(blocks[1]));
    EXPECT_EQ(VMemReAlloc(guards[0], 30, "bins", 1, VMEM_NO_MOVE), guards[0]);
    EXPECT_EQ(heap->binMask, 0u);
    EXPECT_EQ(Header(blocks[2])->flags & VMEM_BLOCK_BINNED, 0);

    // Freeing the rest empties the heap, bins and all.
    for (void *p : {again, other})
        ASSERT_TRUE(VMemFree(p, NULL, 0, 0));
    for (void *g : guards)
        ASSERT_TRUE(VMemFree(g, NULL, 0, 0));
    EXPECT_EQ(heap->blockCount, 0u);
    EXPECT_EQ(heap->binMask, 0u);
    EXPECT_EQ(heap->top, heap->firstBlock);
}

TEST_F(Mem, MergingFoldsTheBinsIntoTheClassLists) {
    // Two neighbours binned, with blocks in use around them.
    void *before = VMemAlloc(8, "bins merge", 1, 0);
    void *a = VMemAlloc(24, "bins merge", 1, 0);
    void *b = VMemAlloc(40, "bins merge", 1, 0);
    void *after = VMemAlloc(8, "bins merge", 1, 0);
    HEAPREC *heap = HeapOf(a);
    ASSERT_TRUE(VMemFree(a, NULL, 0, 0));
    ASSERT_TRUE(VMemFree(b, NULL, 0, 0));
    ASSERT_EQ(heap->binMask, (1u << 4) | (1u << 6));
    VMemEnterList(heap->listIndex);
    VMemCoalesce(heap);
    VMemLeaveList(heap->listIndex);
    EXPECT_EQ(heap->binMask, 0u);
    EXPECT_EQ(Header(a)->size, 32 + 48);
    EXPECT_EQ(Header(a)->flags, VMEM_BLOCK_FREE);
    EXPECT_EQ(heap->freeLists[VMemSizeClass(80)], AddrOfHeader(a));
    EXPECT_TRUE(Header(after)->flags & VMEM_BLOCK_PREV_FREE);
    // And the merged block serves a request of its size.
    EXPECT_EQ(VMemAlloc(64, "bins merge", 1, 0), a);
    for (void *p : {a, before, after})
        ASSERT_TRUE(VMemFree(p, NULL, 0, 0));
    EXPECT_EQ(heap->blockCount, 0u);
}

TEST_F(Mem, BestFitWithinOneList) {
    // Free blocks in class 8, listed newest first; a request for a 264-byte
    // block.  The search keeps the best block so far and stops at a
    // difference below 16, the bar rising by 4 after each better block.
    struct {
        std::vector<DWORD> freedSizes;  // in the order freed
        size_t taken;                   // index of the block that serves it
    } cases[] = {
        {{264, 328}, 0},       // 64 over first, then the exact one
        {{264, 272, 280}, 1},  // 16 over (bar now 20), then 8 over: stops there
        {{256, 272}, 1},       // the smaller one is too small
    };
    for (auto &c : cases) {
        std::vector<void *> blocks, guards;
        for (DWORD size : c.freedSizes) {
            blocks.push_back(VMemAlloc(size - 8, "fit", 1, 0));
            guards.push_back(VMemAlloc(1, "fit", 1, 0));
        }
        for (void *b : blocks)
            VMemFree(b, NULL, 0, 0);
        void *p = VMemAlloc(256, "fit", 1, 0);
        HEAPREC *heap = HeapOf(p);
        EXPECT_EQ(p, blocks[c.taken]);
        VMemFree(p, NULL, 0, 0);
        for (void *g : guards)
            VMemFree(g, NULL, 0, 0);
        EXPECT_EQ(heap->blockCount, 0u);
    }
}

TEST_F(Mem, TopLowersAndEmptyHeapResets) {
    UseClassListHeap("top");
    void *a = VMemAlloc(100, "top", 1, 0);
    void *b = VMemAlloc(100, "top", 1, 0);
    HEAPREC *heap = HeapOf(a);
    VMEMADDR bAt = AddrOfHeader(b);
    ASSERT_TRUE(VMemFree(b, NULL, 0, 0));
    EXPECT_EQ(heap->top, bAt);  // back to the unused end, no list entry
    for (int c = 0; c < VMEM_SIZE_CLASSES; c++)
        EXPECT_EQ(heap->freeLists[c], 0u);
    void *mid = VMemAlloc(100, "top", 1, 0);
    void *c = VMemAlloc(100, "top", 1, 0);
    ASSERT_TRUE(VMemFree(mid, NULL, 0, 0));
    EXPECT_NE(heap->freeLists[VMemSizeClass(Header(a)->size)], 0u);
    ASSERT_TRUE(VMemFree(a, NULL, 0, 0));
    ASSERT_TRUE(VMemFree(c, NULL, 0, 0));
    EXPECT_EQ(heap->blockCount, 0u);
    EXPECT_EQ(heap->top, heap->firstBlock);
    EXPECT_EQ(heap->fragmentCount, 0u);
    for (int k = 0; k < VMEM_SIZE_CLASSES; k++)
        EXPECT_EQ(heap->freeLists[k], 0u);
}

TEST_F(Mem, FourFragmentsMergeBeforeARequestNoListServes) {
    UseClassListHeap("merge");
    // Four freed pairs of 32-byte blocks: four fragments, only list 1 filled.
    std::vector<void *> x;
    for (int i = 0; i < 12; i++)
        x.push_back(VMemAlloc(24, "merge", 1, 0));
    HEAPREC *heap = HeapOf(x[0]);
    for (int i : {0, 1, 3, 4, 6, 7, 9, 10})
        ASSERT_TRUE(VMemFree(x[i], NULL, 0, 0));
    ASSERT_EQ(heap->fragmentCount, 4u);
    ASSERT_EQ(heap->listMask, 1u << 1);
    // A 64-byte block: its lists are empty, so the lists are merged first and
    // the first merged pair serves it instead of the top.
    void *p = VMemAlloc(50, "merge", 1, 0);
    EXPECT_EQ(p, x[0]);
    EXPECT_EQ(heap->fragmentCount, 0u);
    VMemFree(p, NULL, 0, 0);
    for (int i : {2, 5, 8, 11})
        VMemFree(x[i], NULL, 0, 0);
    EXPECT_EQ(heap->blockCount, 0u);
}

TEST_F(Mem, RequestTooBigForItsListTakesALargerFreeBlockNotTheTop) {
    UseClassListHeap("nofit");
    // Free 32- and 208-byte blocks between blocks in use; a 48-byte block's
    // own list holds only the 32-byte one.
    void *small = VMemAlloc(24, "nofit", 1, 0);
    void *guard1 = VMemAlloc(8, "nofit", 1, 0);
    void *big = VMemAlloc(200, "nofit", 1, 0);
    void *guard2 = VMemAlloc(8, "nofit", 1, 0);
    HEAPREC *heap = HeapOf(small);
    ASSERT_TRUE(VMemFree(small, NULL, 0, 0));
    ASSERT_TRUE(VMemFree(big, NULL, 0, 0));
    VMEMADDR top = heap->top;
    void *p = VMemAlloc(40, "nofit", 1, 0);
    EXPECT_EQ(p, big);
    EXPECT_EQ(heap->top, top);
    EXPECT_EQ(Header(p)->size, 48);
    // The rest of the 208 bytes is a free block of its own class.
    BLOCKHEADER *rest = VMemBlockAt(AddrOfHeader(p) + 48);
    EXPECT_EQ(rest->size, 160);
    EXPECT_TRUE(rest->flags & VMEM_BLOCK_FREE);
    EXPECT_EQ(heap->freeLists[VMemSizeClass(160)], VMemAddr(rest));
    for (void *q : {p, guard1, guard2})
        EXPECT_TRUE(VMemFree(q, NULL, 0, 0));
    EXPECT_EQ(heap->blockCount, 0u);
}

TEST_F(Mem, EmptyHeapKeepsItsFirstCommitStepAndStaysForItsTag) {
    void *a = VMemAlloc(100, "delayed", 1, 0);
    HEAPREC *heap = HeapOf(a);
    VMEMSTATS before = Stats();
    ASSERT_TRUE(VMemFree(a, NULL, 0, 0));
    // Reused by its own tag; another tag's allocation leaves it linked, as
    // it keeps no more than its first commit step.
    void *again = VMemAlloc(10, "delayed", 1, 0);
    EXPECT_EQ(HeapOf(again), heap);
    ASSERT_TRUE(VMemFree(again, NULL, 0, 0));
    void *other = VMemAlloc(10, "other", 1, 0);
    EXPECT_EQ(VMemFindHeap("delayed", 1), heap);
    EXPECT_EQ(Stats().regionsReserved, before.regionsReserved + 1);
    EXPECT_EQ(Stats().bytesCommitted, before.bytesCommitted + 4096);

    // Grown past its first step and emptied, it gives the rest back at the
    // next allocation in another heap, not before.
    std::vector<void *> big;
    for (int i = 0; i < 3; i++)
        big.push_back(VMemAlloc(8000, "delayed", 1, 0));
    EXPECT_EQ(HeapOf(big[0]), heap);
    EXPECT_GT(heap->committedSize, 4096u);
    for (void *p : big)
        ASSERT_TRUE(VMemFree(p, NULL, 0, 0));
    LONG grown = Stats().bytesCommitted;
    EXPECT_EQ(grown, before.bytesCommitted + (LONG)heap->committedSize);  // with the other tag's 4096
    void *more = VMemAlloc(10, "other", 1, 0);
    EXPECT_EQ(heap->committedSize, 4096u);
    EXPECT_EQ(Stats().bytesCommitted, before.bytesCommitted + 4096);
    EXPECT_EQ(VMemFindHeap("delayed", 1), heap);
    void *last = VMemAlloc(9000, "delayed", 1, 0);  // commits afresh
    memset(last, 7, 9000);
    EXPECT_EQ(HeapOf(last), heap);
    EXPECT_TRUE(VMemFree(last, NULL, 0, 0));
    EXPECT_TRUE(VMemFree(more, NULL, 0, 0));
    EXPECT_TRUE(VMemFree(other, NULL, 0, 0));
}

// Heaps of 128 KiB: each tag fills its first heap with one 60000-byte block
// and gets a second heap for the next.
std::vector<void *> FillTwoHeaps(const char *tag) {
    std::vector<void *> blocks;
    for (int i = 0; i < 3; i++) {
        blocks.push_back(VMemAlloc(60000, tag, 1, 0));
        memset(blocks.back(), i, 60000);
    }
    return blocks;
}

TEST_F(Mem, ReleasedHeapsGoToABoundedCache) {
    const int kTags = 11;
    std::vector<std::string> tags;
    for (int t = 0; t < kTags; t++)
        tags.push_back("cached/" + std::to_string(t));
    std::vector<std::vector<void *>> blocks;
    for (const std::string &tag : tags)
        blocks.push_back(FillTwoHeaps(tag.c_str()));
    for (const std::string &tag : tags)
        ASSERT_EQ(VMemFindHeap(tag.c_str(), 1)->reservedSize, 131072u);
    VMEMSTATS full = Stats();
    EXPECT_EQ(full.regionsCached, 0);
    for (auto &list : blocks)
        for (void *p : list)
            ASSERT_TRUE(VMemFree(p, NULL, 0, 0));

    // Another tag's allocation releases them: a list keeps one empty first
    // heap linked with its first commit step, the others are unlinked, and
    // the cache keeps its bound of their regions with at most an eighth of
    // each committed; the rest goes back to the system.
    void *other = VMemAlloc(10, "cached/other", 1, 0);
    auto accounted = [](const VMEMSTATS &stats) {
        LONG heaps = 0, committed = 0;
        for (HEAPREC *heap : AllHeaps()) {
            heaps++;
            committed += (LONG)heap->committedSize;
            if (heap->blockCount == 0) {
                EXPECT_EQ(heap->reservedSize, 65536u);
                EXPECT_EQ(heap->committedSize, 4096u);
            }
        }
        std::set<DWORD> listsWithEmptyHeap;
        for (HEAPREC *heap : AllHeaps()) {
            if (heap->blockCount == 0) {
                EXPECT_TRUE(listsWithEmptyHeap.insert(heap->listIndex).second) << "one empty heap per list";
            }
        }
        EXPECT_EQ(stats.regionsReserved, heaps + stats.regionsCached);
        EXPECT_EQ(stats.bytesCommitted, committed + stats.bytesCached);
    };
    VMEMSTATS released = Stats();
    EXPECT_EQ(released.regionsCached, 8);
    EXPECT_LE(released.bytesCached, 8 * 16384);
    EXPECT_LT(released.regionsReserved, full.regionsReserved);
    accounted(released);

    // New heaps are made in cached regions before the system is asked.
    std::vector<void *> again = FillTwoHeaps(tags[0].c_str());
    VMEMSTATS refilled = Stats();
    EXPECT_LT(refilled.regionsCached, released.regionsCached);
    accounted(refilled);
    for (void *p : again)
        ASSERT_TRUE(VMemFree(p, NULL, 0, 0));
    ASSERT_TRUE(VMemFree(other, NULL, 0, 0));

    // Shutdown gives the cache back too.
    VMemDestroy();
    EXPECT_EQ(Stats().regionsCached, 0);
    EXPECT_EQ(Stats().bytesCached, 0);
    EXPECT_EQ(Stats().regionsReserved, 0);
    EXPECT_EQ(Stats().bytesCommitted, 0);
}

TEST_F(Mem, FullHeapDoubles) {
    // 60000-byte requests make 60016-byte blocks: one fits a 65536-byte heap,
    // two a 131072-byte one, four a 262144-byte one.
    struct {
        DWORD reserved, step;
        int blocks;
    } expect[] = {{65536, 4096, 1}, {131072, 16384, 2}, {262144, 32768, 4}};
    std::vector<void *> all;
    HEAPREC *previous = NULL;
    for (auto &e : expect) {
        HEAPREC *heap = NULL;
        for (int i = 0; i < e.blocks; i++) {
            void *p = VMemAlloc(60000, "double", 1, 0);
            memset(p, i, 60000);
            all.push_back(p);
            if (i == 0) {
                heap = HeapOf(p);
                EXPECT_NE(heap, previous);
            }
            EXPECT_EQ(HeapOf(p), heap);
        }
        EXPECT_EQ(heap->reservedSize, e.reserved);
        EXPECT_EQ(heap->commitStep, e.step);
        EXPECT_EQ(heap->committedSize % e.step, 0u);
        EXPECT_GE(heap->committedSize, Offset(heap, heap->top));
        EXPECT_LT(heap->committedSize, Offset(heap, heap->top) + e.step);
        EXPECT_EQ(VMemFindHeap("double", 1), heap);  // the newest is found first
        if (previous) {
            EXPECT_EQ(VMemHeapAt(heap->next), previous);
        }
        previous = heap;
    }
    for (void *p : all)
        EXPECT_TRUE(VMemFree(p, NULL, 0, 0));
}

// ---------------------------------------------------------------------------
// Resizing

TEST_F(Mem, ResizeInPlace) {
    UseClassListHeap("resize");
    // Growth over two free neighbours swallows them and rebuilds the lists.
    BYTE *a = (BYTE *)VMemAlloc(24, "resize", 1, 0);
    void *b = VMemAlloc(24, "resize", 1, 0);
    void *c = VMemAlloc(24, "resize", 1, 0);
    void *d = VMemAlloc(24, "resize", 1, 0);
    HEAPREC *heap = HeapOf(a);
    memset(a, 0x5A, 24);
    VMemFree(b, NULL, 0, 0);
    VMemFree(c, NULL, 0, 0);
    EXPECT_EQ(heap->fragmentCount, 1u);
    BYTE *grown = (BYTE *)VMemReAlloc(a, 80, "resize", 1, VMEM_NO_MOVE | VMEM_ZERO);
    ASSERT_EQ(grown, a);
    EXPECT_EQ(Header(a)->size, 96);  // 88 needed, the 8-byte rest goes with it
    EXPECT_EQ(Header(a)->padding, 8);
    for (int k = 0; k < VMEM_SIZE_CLASSES; k++)
        EXPECT_EQ(heap->freeLists[k], 0u);
    EXPECT_EQ(heap->fragmentCount, 0u);
    EXPECT_FALSE(Header(d)->flags & VMEM_BLOCK_PREV_FREE);
    for (int i = 0; i < 80; i++)
        ASSERT_EQ(a[i], i < 24 ? 0x5A : 0) << i;

    // Shrinking leaves a free block behind.
    BYTE *shrunk = (BYTE *)VMemReAlloc(a, 20, "resize", 1, VMEM_NO_MOVE);
    ASSERT_EQ(shrunk, a);
    EXPECT_EQ(Header(a)->size, 32);
    BLOCKHEADER *rest = VMemBlockAt(AddrOfHeader(a) + 32);
    EXPECT_EQ(rest->size, 64);
    EXPECT_EQ(rest->flags & VMEM_BLOCK_FREE, VMEM_BLOCK_FREE);
    EXPECT_EQ(heap->freeLists[2], VMemAddr(rest));

    // The block at the top grows into the unused end.
    BYTE *last = (BYTE *)VMemAlloc(10, "resize at top", 1, 0);
    HEAPREC *topHeap = HeapOf(last);
    memcpy(last, "0123456789", 10);
    BYTE *longer = (BYTE *)VMemReAlloc(last, 5000, "resize", 1, VMEM_NO_MOVE);
    ASSERT_EQ(longer, last);
    EXPECT_EQ(HeapOf(last)->top, AddrOfHeader(last) + Header(last)->size);
    EXPECT_EQ(memcmp(longer, "0123456789", 10), 0);

    for (void *p : {(void *)a, d, (void *)longer})
        EXPECT_TRUE(VMemFree(p, NULL, 0, 0));
    EXPECT_EQ(heap->blockCount, 0u);
    EXPECT_EQ(topHeap->blockCount, 0u);
}

TEST_F(Mem, ResizeThatMustMove) {
    BYTE *a = (BYTE *)VMemAlloc(40, "move", 1, 0);
    void *guard = VMemAlloc(40, "move", 1, 0);
    for (int i = 0; i < 40; i++)
        a[i] = (BYTE)i;
    BLOCKHEADER before = *Header(a);

    VErrSetLastError(0);
    EXPECT_EQ(VMemReAlloc(a, 200, "move", 1, VMEM_NO_MOVE), nullptr);
    EXPECT_EQ(memcmp(Header(a), &before, sizeof before), 0);
    for (int i = 0; i < 40; i++)
        ASSERT_EQ(a[i], i);

    // Without VMEM_NO_MOVE it moves within the block's heap, whatever the tag.
    BYTE *moved = (BYTE *)VMemReAlloc(a, 200, "another tag", 9, VMEM_ZERO);
    ASSERT_NE(moved, a);
    EXPECT_EQ(HeapOf(moved), HeapOf(guard));
    for (int i = 0; i < 200; i++)
        ASSERT_EQ(moved[i], i < 40 ? i : 0) << i;
    VErrSetLastError(0);
    EXPECT_FALSE(VMemFree(a, NULL, 0, 0));  // the old block is gone

    // A large block grown beyond its reservation moves; its contents go
    // along.
    BYTE *large = (BYTE *)VMemReAlloc(moved, 100000, "move", 1, 0);
    EXPECT_EQ(VMemReAlloc(large, 600000, "move", 1, VMEM_NO_MOVE), nullptr);
    BYTE *larger = (BYTE *)VMemReAlloc(large, 600000, "move", 1, 0);
    for (int i = 0; i < 40; i++)
        ASSERT_EQ(larger[i], i);
    BYTE *small = (BYTE *)VMemReAlloc(larger, 30, "move", 1, 0);
    for (int i = 0; i < 30; i++)
        ASSERT_EQ(small[i], i);
    // The two large blocks' regions wait in the large cache.
    EXPECT_EQ(Stats().largeRegionsCached, 2);
    EXPECT_EQ(Stats().regionsReserved, 1 + 2);
    EXPECT_TRUE(VMemFree(small, NULL, 0, 0));
    EXPECT_TRUE(VMemFree(guard, NULL, 0, 0));
}

// ---------------------------------------------------------------------------
// Large blocks growing in place

namespace {

DWORD RoundToPage(DWORD n) {
    DWORD page = VMemPageSize();
    return (n + page - 1) / page * page;
}

// The reservation of a large block of n bytes without the options: four
// times the next power of two of its pages up to 64 MiB, the next power of
// two above.
DWORD LargeReservation(DWORD n) {
    DWORD pages = RoundToPage(n + 16), reserved = 1;
    while (reserved < pages)
        reserved <<= 1;
    return reserved <= (16u << 20) ? reserved * 4 : reserved;
}

}  // namespace

TEST_F(Mem, LargeBlockGrowsInPlaceWithinItsReservation) {
    const DWORD first = 65536;  // one unit of 64 KiB
    const DWORD room = LargeReservation(first) - 16;
    void *small = VMemAlloc(8, "large growth", 1, 0);  // the tag's heap
    VMEMSTATS before = Stats();
    BYTE *p = (BYTE *)VMemAlloc(first, "large growth", 1, 0);
    for (DWORD i = 0; i < first; i++)
        p[i] = (BYTE)(i * 7);
    LONG committed = Stats().bytesCommitted;
    EXPECT_EQ(committed - before.bytesCommitted, (LONG)RoundToPage(first + 16))
        << "only the block's own pages are committed";

    DWORD size = first;
    for (DWORD next : {first + 1, first + 2048, (DWORD)100000, room - 1, room}) {
        BYTE *q = (BYTE *)VMemReAlloc(p, next, "large growth", 1, VMEM_NO_MOVE | VMEM_ZERO);
        ASSERT_EQ(q, p) << next;
        LARGEHEADER large = VMemLoadLargeHeader(p);
        EXPECT_EQ(large.requestedSize, next);
        EXPECT_EQ(large.units, (next + 0xFFFF) >> 16);
        EXPECT_EQ(large.flags, VMEM_BLOCK_LARGE | VMEM_BLOCK_INDIRECT);
        EXPECT_EQ(Stats().bytesCommitted - committed, (LONG)(RoundToPage(next + 16) - RoundToPage(size + 16)));
        committed = Stats().bytesCommitted;
        EXPECT_FALSE(VOsIsBadWritePtr(p, next));
        size = next;
    }
    for (DWORD i = 0; i < size; i++)
        ASSERT_EQ(p[i], i < first ? (BYTE)(i * 7) : 0) << i;

    // One byte beyond the reservation: refused in place, the block as it was.
    LARGEHEADER was = VMemLoadLargeHeader(p);
    EXPECT_EQ(VMemReAlloc(p, room + 1, "large growth", 1, VMEM_NO_MOVE), nullptr);
    LARGEHEADER is = VMemLoadLargeHeader(p);
    EXPECT_EQ(memcmp(&was, &is, sizeof was), 0);
    EXPECT_EQ(Stats().bytesCommitted, committed);

    // Moving, it takes its contents along into a larger reservation, where
    // it grows in place again.
    BYTE *moved = (BYTE *)VMemReAlloc(p, room + 1, "large growth", 1, 0);
    ASSERT_NE(moved, p);
    for (DWORD i = 0; i < size; i++)
        ASSERT_EQ(moved[i], i < first ? (BYTE)(i * 7) : 0) << i;
    EXPECT_EQ(VMemReAlloc(moved, LargeReservation(room + 1) - 16, "large growth", 1, VMEM_NO_MOVE), moved);
    // The first region waits in the large cache with its pages.
    EXPECT_EQ(Stats().largeRegionsCached, 1);
    EXPECT_EQ(Stats().largeBytesCached, (LONG)RoundToPage(room + 16));
    EXPECT_EQ(Stats().regionsReserved, before.regionsReserved + 2);

    // Shrinking a large block still moves it.
    EXPECT_EQ(VMemReAlloc(moved, room, "large growth", 1, VMEM_NO_MOVE), nullptr);

    // Freed, its reservation goes to the large cache too, which keeps at
    // most its bound committed; emptied, nothing of either is left.
    EXPECT_TRUE(VMemFree(moved, NULL, 0, 0));
    VMEMSTATS freed = Stats();
    EXPECT_EQ(freed.largeRegionsCached, 2);
    EXPECT_EQ(freed.largeBytesCached,
              (LONG)RoundToPage(room + 16) + (LONG)std::min<DWORD>(LargeReservation(room + 1), VMEM_LARGE_KEEP_MAX));
    EXPECT_EQ(freed.regionsReserved, before.regionsReserved + 2);
    EXPECT_EQ(freed.bytesCommitted, before.bytesCommitted + freed.largeBytesCached);
    VMemEmptyLargeCache();
    EXPECT_EQ(Stats().regionsReserved, before.regionsReserved);
    EXPECT_EQ(Stats().bytesCommitted, before.bytesCommitted);
    EXPECT_TRUE(VMemFree(small, NULL, 0, 0));
}

// Freed large blocks' regions are kept committed, at most VMEM_LARGE_KEPT of
// them and VMEM_LARGE_KEEP_MAX bytes each; a request placed in one gets
// zeroed bytes when it asks, and keeps no more than VMEM_LARGE_LOAN_FACTOR
// times its own pages.
TEST_F(Mem, FreedLargeRegionsAreKeptWithinTheirBound) {
    static_assert(VMEM_LARGE_KEPT == 3, "the case below fills the cache and one more");
    void *small = VMemAlloc(8, "large cache", 1, 0);
    VMEMSTATS before = Stats();
    const DWORD sizes[] = {100000, 300000, 20u << 20, 1u << 20};
    std::vector<BYTE *> blocks;
    for (DWORD n : sizes) {
        BYTE *p = (BYTE *)VMemAlloc(n, "large cache", 1, 0);
        memset(p, 0xA5, n);
        blocks.push_back(p);
    }
    for (BYTE *p : blocks)
        ASSERT_TRUE(VMemFree(p, NULL, 0, 0));
    // The last one took the place of the one with the fewest pages; the
    // biggest keeps only the bound.
    LONG kept = (LONG)(RoundToPage(300000 + 16) + VMEM_LARGE_KEEP_MAX + RoundToPage((1u << 20) + 16));
    VMEMSTATS freed = Stats();
    EXPECT_EQ(freed.largeRegionsCached, 3);
    EXPECT_EQ(freed.largeRegionsLoaned, 0);
    EXPECT_EQ(freed.largeBytesCached, kept);
    EXPECT_EQ(freed.regionsReserved, before.regionsReserved + 3);
    EXPECT_EQ(freed.bytesCommitted, before.bytesCommitted + kept);

    // The region with the fewest pages that hold the request, zeroed when
    // asked, with no new memory.
    BYTE *q = (BYTE *)VMemAlloc(200000, "large cache", 1, VMEM_ZERO);
    for (DWORD i = 0; i < 200000; i++)
        ASSERT_EQ(q[i], 0) << i;
    EXPECT_EQ(Stats().largeRegionsCached, 2);
    EXPECT_EQ(Stats().largeRegionsLoaned, 1);
    EXPECT_EQ(Stats().regionsReserved, freed.regionsReserved);
    EXPECT_EQ(Stats().bytesCommitted, freed.bytesCommitted);

    // A small large request in the 1 MiB region keeps a few times its own
    // pages and gives the rest back; it grows into them without committing.
    const DWORD pages = RoundToPage(65536 + 16);
    BYTE *r = (BYTE *)VMemAlloc(65536, "large cache", 1, 0);
    LONG trimmed = (LONG)(RoundToPage((1u << 20) + 16) - VMEM_LARGE_LOAN_FACTOR * pages);
    EXPECT_EQ(Stats().bytesCommitted, freed.bytesCommitted - trimmed);
    EXPECT_EQ(VMemReAlloc(r, VMEM_LARGE_LOAN_FACTOR * pages - 16, "large cache", 1, VMEM_NO_MOVE), r);
    EXPECT_EQ(Stats().bytesCommitted, freed.bytesCommitted - trimmed);
    EXPECT_EQ(VMemReAlloc(r, VMEM_LARGE_LOAN_FACTOR * pages + 1, "large cache", 1, VMEM_NO_MOVE), r);
    EXPECT_EQ(Stats().bytesCommitted, freed.bytesCommitted - trimmed + (LONG)VMemPageSize());
    memset(r, 0x5A, VMEM_LARGE_LOAN_FACTOR * pages + 1);

    // Back in the cache with the pages they have now; VMemDestroy gives
    // every one back.
    ASSERT_TRUE(VMemFree(q, NULL, 0, 0));
    ASSERT_TRUE(VMemFree(r, NULL, 0, 0));
    VMEMSTATS again = Stats();
    EXPECT_EQ(again.largeRegionsCached, 3);
    EXPECT_EQ(again.largeRegionsLoaned, 0);
    EXPECT_EQ(again.largeBytesCached, kept - trimmed + (LONG)VMemPageSize());
    EXPECT_EQ(again.bytesCommitted, before.bytesCommitted + again.largeBytesCached);
    ASSERT_TRUE(VMemFree(small, NULL, 0, 0));
    EXPECT_TRUE(VMemDestroy());
    EXPECT_EQ(Stats().regionsReserved, 0);
    EXPECT_EQ(Stats().bytesCommitted, 0);
    EXPECT_EQ(Stats().largeRegionsCached, 0);
}

// Threads making, growing and freeing large blocks at once share the cache:
// every block's bytes are its own, and the bound holds afterwards.
TEST_F(Mem, ThreadsShareTheLargeCache) {
    void *small = VMemAlloc(8, "large threads", 1, 0);
    VMEMSTATS before = Stats();
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([t, &wrong] {
            std::mt19937 rng(100 + t);
            for (int round = 0; round < 40; round++) {
                DWORD n = 70000 + rng() % 300000;
                BYTE *p = (BYTE *)VMemAlloc(n, "large threads", 1, VMEM_ZERO);
                for (DWORD i = 0; i < n; i += 509)
                    if (p[i] != 0)
                        wrong++;
                memset(p, t + 1, n);
                BYTE *q = (BYTE *)VMemReAlloc(p, n + 100000, "large threads", 1, 0);
                for (DWORD i = 0; i < n; i += 509)
                    if (q[i] != t + 1)
                        wrong++;
                if (!VMemFree(q, NULL, 0, 0))
                    wrong++;
            }
        });
    }
    for (std::thread &th : threads)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
    VMEMSTATS after = Stats();
    EXPECT_LE(after.largeRegionsCached, VMEM_LARGE_KEPT);
    EXPECT_EQ(after.largeRegionsLoaned, 0);
    EXPECT_LE(after.largeBytesCached, (LONG)(VMEM_LARGE_KEPT * VMEM_LARGE_KEEP_MAX));
    EXPECT_EQ(after.regionsReserved, before.regionsReserved + after.largeRegionsCached);
    EXPECT_EQ(after.bytesCommitted, before.bytesCommitted + after.largeBytesCached);
    EXPECT_TRUE(VMemFree(small, NULL, 0, 0));
}

TEST_F(Mem, LargeBlockUnderTheOptionsMovesToGrow) {
    DWORD page = VMemPageSize();
    struct {
        DWORD debug, protect;
        DWORD slackBelow;  // bytes between the block's end and the next page end, at most
    } cases[] = {{0, 1, 0}, {1, 0, 3}, {1, 1, 0}};
    for (auto &c : cases) {
        UseOptions(c.debug, c.protect, 0);
        BYTE *p = (BYTE *)VMemAlloc(70000, "options growth", 1, 0);
        memset(p, 0x3C, 70000);
        EXPECT_EQ(VMemReAlloc(p, 70001, "options growth", 1, VMEM_NO_MOVE), nullptr);
        BYTE *q = (BYTE *)VMemReAlloc(p, 70100, "options growth", 1, 0);
        ASSERT_NE(q, p);
        for (DWORD i = 0; i < 70000; i++)
            ASSERT_EQ(q[i], 0x3C) << i;
        uintptr_t end = (uintptr_t)(q + 70100);
        EXPECT_LE((DWORD)((page - end % page) % page), c.slackBelow);
        if (c.protect) {
            EXPECT_FALSE(VOsIsBadWritePtr(q, 70100));
            EXPECT_TRUE(VOsIsBadWritePtr(q + 70100, 1));
        }
        EXPECT_TRUE(VMemFree(q, NULL, 0, 0));
    }
}

// ---------------------------------------------------------------------------
// Large blocks with the options

TEST_F(Mem, LargeBlockPlacement) {
    DWORD page = VMemPageSize();
    struct {
        DWORD debug, protect;
        DWORD request;
        DWORD slackBelow;  // bytes between the block's end and the next page end, at most
    } cases[] = {
        {0, 1, 13, 0}, {0, 1, 70000, 0}, {1, 1, 1, 0}, {1, 0, 70000, 3}, {1, 0, 65161, 3},
    };
    for (auto &c : cases) {
        UseOptions(c.debug, c.protect, 0);
        BYTE *p = (BYTE *)VMemAlloc(c.request, "placement", 1, 0);
        uintptr_t end = (uintptr_t)(p + c.request);
        DWORD slack = (DWORD)((page - end % page) % page);
        EXPECT_LE(slack, c.slackBelow) << c.request;
        EXPECT_TRUE(Header(p)->flags & VMEM_BLOCK_LARGE);
        memset(p, 1, c.request);
        EXPECT_TRUE(VMemFree(p, NULL, 0, 0));
    }
}

TEST_F(Mem, ProtectMemoryFaultsPastTheBlock) {
    UseOptions(0, 1, 0);
    // A block as allocated, and one that grew (and so moved).
    struct {
        DWORD request, grownTo;
    } cases[] = {{13, 13}, {70000, 80000}};
    for (auto &c : cases) {
        BYTE *p = (BYTE *)VMemAlloc(c.request, "protect", 1, 0);
        if (c.grownTo != c.request)
            p = (BYTE *)VMemReAlloc(p, c.grownTo, "protect", 1, 0);
        DWORD n = c.grownTo;
        memset(p, 1, n);  // every requested byte is usable
        EXPECT_FALSE(VOsIsBadWritePtr(p, n));
        EXPECT_TRUE(VOsIsBadWritePtr(p + n, 1));
#ifndef _WIN32
        // Under Wine an access fault in the child process brings up the crash
        // dialog instead of ending it; the check above shows the same page there.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        EXPECT_DEATH(
            {
                volatile BYTE *q = p;
                q[n] = 1;
            },
            "");
#endif
        EXPECT_TRUE(VMemFree(p, NULL, 0, 0));
    }
}

// ---------------------------------------------------------------------------
// Shutdown and its report

TEST_F(Mem, DestroyReportsBlocksNeverFreed) {
    // A directory of its own: another build's run may be at this test too.
    ScratchDir dir;
    std::string file = dir.system() + "/debug_output.txt";
    SetEnv("VELLUM_DEBUG_OUTPUT", file.c_str());

    // Without the option only the last error tells.
    VMemAlloc(10, "quiet.cpp", 7, 0);
    VErrSetLastError(0);
    EXPECT_TRUE(VMemDestroy());
    EXPECT_EQ(VErrGetLastError(), VELLUM_ERROR_BLOCK_NEVER_FREED);
    EXPECT_EQ(Stats().regionsReserved, 0);

    UseOptions(0, 0, 1);
    VMemAlloc(10, "leak.cpp", 123, 0);
    VMemAlloc(100000, "leak.cpp", 123, 0);
    void *freed = VMemAlloc(10, "freed.cpp", 5, 0);
    VMemFree(freed, NULL, 0, 0);
    // Nor is a freed large block's region that the large cache keeps.
    VMemFree(VMemAlloc(200000, "freed.cpp", 5, 0), NULL, 0, 0);
    ASSERT_EQ(Stats().largeRegionsCached, 1);
    // Empty heaps kept linked or in the cache are not reported.
    std::vector<void *> released = FillTwoHeaps("released.cpp");
    for (void *p : released)
        VMemFree(p, NULL, 0, 0);
    // Nor a block waiting in its heap's bin.
    void *binned = VMemAlloc(30, "leak.cpp", 123, 0);
    VMemAlloc(10, "leak.cpp", 123, 0);
    VMemFree(binned, NULL, 0, 0);
    ASSERT_TRUE(Header(binned)->flags & VMEM_BLOCK_BINNED);
    ASSERT_GT(Stats().regionsCached, 0);
    EXPECT_TRUE(VMemDestroy());
    EXPECT_TRUE(VMemDestroy());  // once more: nothing to do
    SetEnv("VELLUM_DEBUG_OUTPUT", NULL);
    EXPECT_EQ(Stats().regionsReserved, 0);
    EXPECT_EQ(Stats().bytesCommitted, 0);

    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string expect = "Vellum Error : memory never released -- leak.cpp, 123\n";
    EXPECT_EQ(text.str(), expect + expect + expect);
}

// ---------------------------------------------------------------------------
// Fatal errors end the process (child processes)

// On the Windows face the critical-error display shows a real message box,
// which would wait for a click under Wine; the fatal path is tested natively.
#ifndef _WIN32
TEST_F(Mem, TooLargeRequestIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SetEnv("VELLUM_MESSAGE_BOX", "ok");
    EXPECT_EXIT(VMemAlloc(0x80000000u, "huge.cpp", 42, 0), ::testing::ExitedWithCode(1),
                "huge.cpp\\(42\\) : error 8: ");
    void *p = VMemAlloc(8, "huge.cpp", 42, 0);
    EXPECT_EXIT(VMemReAlloc(p, 0xFFFFFFFFu, "huge.cpp", 42, 0), ::testing::ExitedWithCode(1),
                "huge.cpp\\(42\\) : error 8: ");
    VMemFree(p, NULL, 0, 0);
    // Blocks of 2 GiB each: the address space runs out by the third.
    EXPECT_EXIT(
        {
            for (int i = 0; i < 3; i++)
                VMemAlloc(0x7FFFFFF0u, "big.cpp", 9, 0);
        },
        ::testing::ExitedWithCode(1), "big.cpp\\(9\\) : error 8: ");
}
#endif

// ---------------------------------------------------------------------------
// Randomized run against a model

namespace {

struct Live {
    BYTE *ptr;
    DWORD size;
    BYTE seed;
};

BYTE PatternByte(BYTE seed, DWORD i) { return (BYTE)(seed + i * 7); }

void Fill(const Live &b) {
    for (DWORD i = 0; i < b.size; i++)
        b.ptr[i] = PatternByte(b.seed, i);
}

bool Intact(const Live &b, DWORD upTo) {
    for (DWORD i = 0; i < upTo; i++)
        if (b.ptr[i] != PatternByte(b.seed, i))
            return false;
    return true;
}

DWORD RandomSize(std::mt19937 &rng) {
    switch (rng() % 10) {
    case 0: return rng() % 65536 + 1000;           // around the large boundary
    case 1: return 65150 + rng() % 20;
    case 2: return 65536 + rng() % 200000;         // large
    case 3: case 4: return rng() % 2048;
    default: return rng() % 300;
    }
}

// Every live block is found through its own header in a heap of the
// manager's lists, and each heap's block count matches the model.
void CheckHeaps(const std::vector<Live> &live) {
    std::vector<HEAPREC *> heaps = AllHeaps();
    std::map<HEAPREC *, DWORD> counted;
    for (HEAPREC *h : heaps)
        counted[h] = 0;
    for (const Live &b : live) {
        ASSERT_TRUE(VMemCheckBlock(b.ptr));
        HEAPREC *h = HeapOf(b.ptr);
        ASSERT_TRUE(counted.count(h)) << "block in an unknown heap";
        counted[h]++;
        std::vector<BLOCKHEADER *> blocks = Blocks(h);
        ASSERT_TRUE(std::find(blocks.begin(), blocks.end(), Header(b.ptr)) != blocks.end());
    }
    for (HEAPREC *h : heaps) {
        DWORD inUse = 0;
        DWORD span = 0;
        for (BLOCKHEADER *b : Blocks(h)) {
            ASSERT_EQ(b->size % 8, 0u);
            ASSERT_GE(b->size, 8u);
            span += b->size;
            if (!(b->flags & VMEM_BLOCK_FREE))
                inUse++;
        }
        ASSERT_EQ(span, h->top - h->firstBlock);
        for (DWORD c = 0; c < VMEM_SIZE_CLASSES; c++)
            ASSERT_EQ((h->listMask >> c) & 1, h->freeLists[c] != 0 ? 1u : 0u) << c;
        ASSERT_EQ(inUse, h->blockCount);
        ASSERT_EQ(h->blockCount, counted[h]);
        ASSERT_LE(Offset(h, h->top), h->committedSize);
        ASSERT_LE(h->committedSize, h->reservedSize);
    }
}

}  // namespace

class MemStress : public ::testing::TestWithParam<std::pair<DWORD, DWORD>> {
protected:
    void TearDown() override { UseOptions(0, 0, 0); }
};

TEST_P(MemStress, AgainstModel) {
    UseOptions(GetParam().first, GetParam().second, 0);
    const char *tags[] = {"stress/a.cpp", "stress/b.cpp", "stress/c.cpp", "Stress"};
    std::mt19937 rng(1234 + GetParam().first * 2 + GetParam().second);
    std::vector<Live> live;
    const int operations = GetParam().second ? 4000 : 20000;
    for (int op = 0; op < operations; op++) {
        unsigned what = rng() % 100;
        if (live.empty() || what < 45) {
            Live b;
            b.size = RandomSize(rng);
            b.seed = (BYTE)rng();
            b.ptr = (BYTE *)VMemAlloc(b.size, tags[rng() % 4], (int)(rng() % 3), 0);
            ASSERT_NE(b.ptr, nullptr);
            Fill(b);
            live.push_back(b);
        } else if (what < 80) {
            size_t i = rng() % live.size();
            ASSERT_TRUE(Intact(live[i], live[i].size)) << "op " << op;
            VErrSetLastError(0);
            ASSERT_TRUE(VMemFree(live[i].ptr, NULL, 0, 0));
            ASSERT_EQ(VErrGetLastError(), 0u);
            live[i] = live.back();
            live.pop_back();
        } else {
            size_t i = rng() % live.size();
            Live &b = live[i];
            DWORD newSize = RandomSize(rng);
            DWORD flags = (rng() % 2 ? VMEM_NO_MOVE : 0) | (rng() % 2 ? VMEM_ZERO : 0);
            BYTE *p = (BYTE *)VMemReAlloc(b.ptr, newSize, tags[rng() % 4], 1, flags);
            if (p == NULL) {
                ASSERT_TRUE(flags & VMEM_NO_MOVE);
                ASSERT_TRUE(Intact(b, b.size));
                continue;
            }
            DWORD kept = std::min(b.size, newSize);
            Live moved = {p, kept, b.seed};
            ASSERT_TRUE(Intact(moved, kept)) << "op " << op;
            if ((flags & VMEM_ZERO) && newSize > b.size) {
                for (DWORD k = b.size; k < newSize; k++)
                    ASSERT_EQ(p[k], 0);
            }
            b.ptr = p;
            b.size = newSize;
            Fill(b);
        }
        if (op % 500 == 0)
            CheckHeaps(live);
    }
    CheckHeaps(live);
    // Half freed by hand, the rest left to the shutdown.
    for (size_t i = 0; i < live.size(); i += 2)
        ASSERT_TRUE(VMemFree(live[i].ptr, NULL, 0, 0));
    EXPECT_TRUE(VMemDestroy());
    EXPECT_EQ(Stats().regionsReserved, 0);
    EXPECT_EQ(Stats().bytesCommitted, 0);
}

INSTANTIATE_TEST_SUITE_P(Options, MemStress,
                         ::testing::Values(std::make_pair(0u, 0u), std::make_pair(1u, 0u),
                                           std::make_pair(0u, 1u), std::make_pair(1u, 1u)));

// ---------------------------------------------------------------------------
// Threads

// The end of a stress test: every thread done without a failure, and no
// block left in use.
static void JoinAndCheck(std::vector<std::thread> &pool, const std::vector<int> &failures) {
    for (auto &th : pool)
        th.join();
    for (size_t t = 0; t < failures.size(); t++)
        EXPECT_EQ(failures[t], 0) << "thread " << t;
    for (HEAPREC *h : AllHeaps())
        EXPECT_EQ(h->blockCount, 0u) << h->tagText;
}

TEST_F(Mem, ThreadsWithOwnAndSharedTags) {
    VMemFree(VMemAlloc(1, "init", 1, 0), NULL, 0, 0);  // the first call comes first
    const int threads = 8;
    std::vector<std::thread> pool;
    std::vector<int> failures(threads, 0);
    for (int t = 0; t < threads; t++) {
        pool.emplace_back([t, &failures] {
            std::mt19937 rng(t);
            std::string own = "thread" + std::to_string(t);
            std::vector<Live> live;
            for (int op = 0; op < 20000; op++) {
                const char *tag = rng() % 2 ? own.c_str() : "shared";
                if (live.size() < 64 && (live.empty() || rng() % 2)) {
                    Live b;
                    b.size = rng() % 8 == 0 ? 70000 : rng() % 600;
                    b.seed = (BYTE)rng();
                    b.ptr = (BYTE *)VMemAlloc(b.size, tag, 1, 0);
                    Fill(b);
                    live.push_back(b);
                } else {
                    size_t i = rng() % live.size();
                    if (rng() % 4 == 0) {
                        DWORD newSize = rng() % 1000;
                        BYTE *p = (BYTE *)VMemReAlloc(live[i].ptr, newSize, tag, 1, 0);
                        Live kept = {p, std::min(newSize, live[i].size), live[i].seed};
                        if (!Intact(kept, kept.size))
                            failures[t]++;
                        live[i] = {p, newSize, live[i].seed};
                        Fill(live[i]);
                        continue;
                    }
                    if (!Intact(live[i], live[i].size) || !VMemFree(live[i].ptr, NULL, 0, 0))
                        failures[t]++;
                    live[i] = live.back();
                    live.pop_back();
                }
            }
            for (Live &b : live)
                if (!Intact(b, b.size) || !VMemFree(b.ptr, NULL, 0, 0))
                    failures[t]++;
        });
    }
    JoinAndCheck(pool, failures);
    EXPECT_TRUE(VMemDestroy());
    EXPECT_EQ(Stats().regionsReserved, 0);
}

// Threads whose heaps keep emptying and filling under tags in turn, some
// heaps outgrowing a first heap: releases, linked empty heaps and the
// region cache used from all threads at once.
TEST_F(Mem, ThreadsEmptyingHeapsShareTheRegionCache) {
    VMemFree(VMemAlloc(1, "init", 1, 0), NULL, 0, 0);  // the first call comes first
    const int threads = 6;
    std::vector<std::thread> pool;
    std::vector<int> failures(threads, 0);
    for (int t = 0; t < threads; t++) {
        pool.emplace_back([t, &failures] {
            std::mt19937 rng(100 + t);
            std::string tags[3] = {"turns" + std::to_string(t) + "a", "turns" + std::to_string(t) + "b",
                                   "turns/shared"};
            for (int round = 0; round < 300; round++) {
                const char *tag = tags[rng() % 3].c_str();
                std::vector<Live> live;
                int count = rng() % 4 == 0 ? 3 : 1 + rng() % 2;
                for (int k = 0; k < count; k++) {
                    Live b;
                    b.size = rng() % 3 == 0 ? 60000 : 1 + rng() % 300;
                    b.seed = (BYTE)rng();
                    b.ptr = (BYTE *)VMemAlloc(b.size, tag, 1, 0);
                    Fill(b);
                    live.push_back(b);
                }
                for (Live &b : live)
                    if (!Intact(b, b.size) || !VMemFree(b.ptr, NULL, 0, 0))
                        failures[t]++;
            }
        });
    }
    JoinAndCheck(pool, failures);
    VMEMSTATS stats = Stats();
    EXPECT_LE(stats.regionsCached, 8);
    EXPECT_LE(stats.bytesCached, 8 * 131072);
    EXPECT_TRUE(VMemDestroy());
    EXPECT_EQ(Stats().regionsReserved, 0);
    EXPECT_EQ(Stats().regionsCached, 0);
}

// ---------------------------------------------------------------------------
// List locks: biased to their first taker, revoked by the first other thread

namespace {

// Whether the list locks of this build may be biased: never under
// ThreadSanitizer, nor on the Windows face, whose barrier is not trusted.
bool BiasExpected() {
#if defined(__SANITIZE_THREAD__)
    return false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    return false;
#endif
#endif
#ifdef _WIN32
    EXPECT_FALSE(VOsProcessBarrierAvailable());
    return false;
#else
    return VOsProcessBarrierAvailable() != FALSE;
#endif
}

// A read, a pause and a write back: two threads inside at once lose counts.
void SlowIncrement(volatile long *counter, int pause) {
    long value = *counter;
    for (volatile int i = 0; i < pause; i++) {
    }
    *counter = value + 1;
}

}  // namespace

TEST_F(Mem, ListLockHandshakeLosesNoIncrement) {
    const bool biased = BiasExpected();
    // The owner's long stays inside outlast the revoker's barrier, so that a
    // revocation nearly always finds the owner in.
    const int rounds = 24, ownerSteps = 2000, otherSteps = 1000, others = 3;
    const int ownerPause = 4000, otherPause = 100;
    for (int round = 0; round < rounds; round++) {
        DWORD list = 17 + round * 7; // untouched since the manager started
        ASSERT_EQ(VMemListLockState(list), biased ? VMEM_LOCK_UNOWNED : VMEM_LOCK_PLAIN);
        volatile long counter = 0;
        std::atomic<int> ownerDone{0};
        DWORD stateAfterFirst = 99;
        std::thread owner([&] {
            for (int i = 0; i < ownerSteps; i++) {
                VMemEnterList(list);
                SlowIncrement(&counter, ownerPause);
                VMemLeaveList(list);
                if (i == 0)
                    stateAfterFirst = VMemListLockState(list);
                ownerDone.store(i + 1, std::memory_order_relaxed);
            }
        });
        // The others come in mid-run, at a point that moves from round to
        // round, so that the revocation meets the owner inside and outside.
        const int startAt = 1 + (round * 97) % (ownerSteps / 2);
        std::vector<std::thread> pool;
        for (int t = 0; t < others; t++) {
            pool.emplace_back([&] {
                while (ownerDone.load(std::memory_order_relaxed) < startAt)
                    std::this_thread::yield();
                for (int i = 0; i < otherSteps; i++) {
                    VMemEnterList(list);
                    SlowIncrement(&counter, otherPause);
                    VMemLeaveList(list);
                }
            });
        }
        owner.join();
        for (auto &th : pool)
            th.join();
        EXPECT_EQ(stateAfterFirst, biased ? VMEM_LOCK_BIASED : VMEM_LOCK_PLAIN) << "round " << round;
        EXPECT_EQ(VMemListLockState(list), VMEM_LOCK_PLAIN) << "round " << round;
        ASSERT_EQ(counter, (long)ownerSteps + (long)others * otherSteps) << "round " << round;
    }
}

// The barrier's promise, as the owner's side of a lock leans on it: a thread
// that stores and then loads with no fence between them, against one that
// stores, runs the barrier and then loads; at least one of the two sees the
// other's store.  Without the barrier both loads come back 0 now and then.
// Every round needs all three threads on a processor at once, which on a
// loaded machine can take milliseconds: past a few seconds no new round
// starts, and the rounds run so far are the ones checked.
TEST(ProcessBarrier, OrdersAStoreAndALoadOfAnotherThread) {
    if (!VOsProcessBarrierAvailable())
        GTEST_SKIP() << "no process barrier on this face";
    const int rounds = 20000;
    std::atomic<int> go{0}, doneFast{0}, doneBarrier{0}, limit{rounds};
    volatile LONG x = 0, y = 0;
    std::vector<LONG> seenByFast(rounds), seenByBarrier(rounds);
    auto waitFor = [](std::atomic<int> &value, int target) {
        for (unsigned spins = 0; value.load(std::memory_order_acquire) < target; spins++)
            if (spins > 1000)
                std::this_thread::yield();
    };
    std::thread fast([&] {
        for (int k = 0; k < rounds; k++) {
            waitFor(go, k + 1);
            if (k >= limit.load(std::memory_order_acquire))
                break;
            __atomic_store_n(&x, 1, __ATOMIC_RELAXED);
            __atomic_signal_fence(__ATOMIC_SEQ_CST);
            seenByFast[k] = __atomic_load_n(&y, __ATOMIC_RELAXED);
            doneFast.store(k + 1, std::memory_order_release);
        }
    });
    std::thread slow([&] {
        for (int k = 0; k < rounds; k++) {
            waitFor(go, k + 1);
            if (k >= limit.load(std::memory_order_acquire))
                break;
            __atomic_store_n(&y, 1, __ATOMIC_RELAXED);
            VOsProcessBarrier();
            seenByBarrier[k] = __atomic_load_n(&x, __ATOMIC_RELAXED);
            doneBarrier.store(k + 1, std::memory_order_release);
        }
    });
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (int k = 0; k < rounds; k++) {
        if (k % 256 == 0 && std::chrono::steady_clock::now() > end) {
            limit.store(k, std::memory_order_release);
            go.store(k + 1, std::memory_order_release);
            break;
        }
        __atomic_store_n(&x, 0, __ATOMIC_RELAXED);
        __atomic_store_n(&y, 0, __ATOMIC_RELAXED);
        go.store(k + 1, std::memory_order_release);
        waitFor(doneFast, k + 1);
        waitFor(doneBarrier, k + 1);
    }
    fast.join();
    slow.join();
    int bothMissed = 0;
    for (int k = 0; k < limit.load(); k++)
        bothMissed += seenByFast[k] == 0 && seenByBarrier[k] == 0;
    EXPECT_EQ(bothMissed, 0);
}

TEST(ProcessBarrier, ThreadTokensDifferBetweenLiveThreads) {
    DWORD_PTR mine = VOsCurrentThreadToken();
    EXPECT_NE(mine, 0u);
    EXPECT_EQ(VOsCurrentThreadToken(), mine);
    std::vector<DWORD_PTR> tokens(4);
    std::atomic<int> arrived{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < 4; t++) {
        pool.emplace_back([&, t] {
            tokens[t] = VOsCurrentThreadToken();
            arrived.fetch_add(1);
            while (arrived.load() < 4) // all alive at once
                std::this_thread::yield();
        });
    }
    for (auto &th : pool)
        th.join();
    tokens.push_back(mine);
    std::sort(tokens.begin(), tokens.end());
    EXPECT_EQ(std::unique(tokens.begin(), tokens.end()), tokens.end());
    EXPECT_EQ(std::count(tokens.begin(), tokens.end(), (DWORD_PTR)0), 0);
}
