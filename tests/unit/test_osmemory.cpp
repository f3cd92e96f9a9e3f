// Unit tests of the platform layer's virtual memory: reserve, commit,
// decommit and release as VirtualAlloc and VirtualFree do them, the page
// size and allocation granularity, and the arena's 32-bit reach.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include "vellum/os/error.h"
#include "vellum/os/memory.h"
#include "vellum/os/memory_query.h"

TEST(OsMemory, SizesAndArena) {
    DWORD page = VOsGetPageSize();
    EXPECT_GE(page, 4096u);
    EXPECT_EQ(page & (page - 1), 0u);
    EXPECT_EQ(VOsGetAllocationGranularity(), 65536u);
    if (sizeof(void *) > 4)
        EXPECT_NE(VOsGetMemoryArenaBase(), nullptr);
    else
        EXPECT_EQ(VOsGetMemoryArenaBase(), nullptr);
}

TEST(OsMemory, ReserveCommitDecommitRelease) {
    DWORD page = VOsGetPageSize();
    BYTE *region = (BYTE *)VOsVirtualAlloc(NULL, 200000, MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_NE(region, nullptr);
    uintptr_t offset = (uintptr_t)region - (uintptr_t)VOsGetMemoryArenaBase();
    EXPECT_EQ(offset % 65536, 0u);
    EXPECT_LE(offset + 200000, (uint64_t)1 << 32);  // a 32-bit address from the base
    EXPECT_TRUE(VOsIsBadReadPtr(region, 1));        // reserved only

    // Committing part of a page commits the whole page.
    BYTE *committed = (BYTE *)VOsVirtualAlloc(region + page + 10, 20, MEM_COMMIT, PAGE_READWRITE);
    EXPECT_EQ(committed, region + page);
    memset(region + page, 0x77, page);
    EXPECT_FALSE(VOsIsBadWritePtr(region + page, page));
    EXPECT_TRUE(VOsIsBadWritePtr(region + 2 * page, 1));

    // Decommitted pages lose their contents; committed again they are zero.
    EXPECT_TRUE(VOsVirtualFree(region + page, page, MEM_DECOMMIT));
    EXPECT_TRUE(VOsIsBadReadPtr(region + page, 1));
    ASSERT_NE(VOsVirtualAlloc(region + page, page, MEM_COMMIT, PAGE_READWRITE), nullptr);
    EXPECT_EQ(region[page], 0);

    // Reserving and committing at once, anywhere.
    BYTE *both = (BYTE *)VOsVirtualAlloc(NULL, 5000, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    ASSERT_NE(both, nullptr);
    both[4999] = 1;

    // A release must name the start of a reservation.
    EXPECT_FALSE(VOsVirtualFree(region + 65536, 0, MEM_RELEASE));
    EXPECT_TRUE(VOsVirtualFree(region, 0, MEM_RELEASE));
    EXPECT_TRUE(VOsVirtualFree(both, 0, MEM_RELEASE));
    EXPECT_TRUE(VOsIsBadReadPtr(both, 1));

    // Its space is handed out again.
    BYTE *again = (BYTE *)VOsVirtualAlloc(NULL, 65536, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again[0], 0);
    EXPECT_TRUE(VOsVirtualFree(again, 0, MEM_RELEASE));
}

TEST(OsMemory, RefusedRequests) {
    VOsSetLastError(0);
    EXPECT_EQ(VOsVirtualAlloc(NULL, 0, MEM_RESERVE, PAGE_NOACCESS), nullptr);
    EXPECT_EQ(VOsGetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    // All of the address space at once cannot be had.
    EXPECT_EQ(VOsVirtualAlloc(NULL, 0xFFFFFFFFu, MEM_RESERVE, PAGE_NOACCESS), nullptr);
    EXPECT_NE(VOsGetLastError(), 0u);
}
