// The program-side operator new and delete (vellum_newdelete): a program
// linked with them allocates every object through the memory manager, the
// first allocation (made by the run-time before main) setting the manager up
// and reading its options from the registry without coming back into itself.
//   newdelete_check --save-debug-memory   stores "Debug Memory" = 1
//   newdelete_check [--expect-check=0|1]  checks the blocks; exit code 0 when
//                                         all is well
#include <stdio.h>
#include <string.h>

#include <new>
#include <string>
#include <vector>

#include "vellum/mem/heap.h"
#include "vellum/mem/mem.h"
#include "vellum/reg/reg.h"

static int s_failures;

#define CHECK(condition)                                              \
    do {                                                              \
        if (!(condition)) {                                           \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #condition); \
            s_failures++;                                             \
        }                                                             \
    } while (0)

// Made before main: the manager is already running when main starts.
static std::string s_early(100, 'e');

static bool IsManagerBlock(const void *p) {
    return VMemCheckBlock((void *)p) != FALSE;
}

int main(int argc, char **argv) {
    if (argc > 1 && strcmp(argv[1], "--save-debug-memory") == 0)
        return VRegSaveDword("Internal", "Debug Memory", 0, 1) ? 0 : 1;
    int expectCheck = -1;
    if (argc > 1 && strncmp(argv[1], "--expect-check=", 15) == 0)
        expectCheck = argv[1][15] - '0';

    CHECK(IsManagerBlock(s_early.data()));

    int *numbers = new int[1000];
    CHECK(IsManagerBlock(numbers));
    HEAPREC *heap = VMemHeapOf(numbers);
    CHECK(strcmp(heap->tagText, "operator new") == 0);
    CHECK(heap->line == -1);
    if (expectCheck >= 0)
        CHECK(((VMemHeaderOf(numbers)->flags & VMEM_BLOCK_CHECKED) != 0) == (expectCheck == 1));
    DWORD before = heap->blockCount;
    delete[] numbers;
    CHECK(heap->blockCount == before - 1);

    char *nothrow = new (std::nothrow) char[70000];  // a large block
    CHECK(nothrow != NULL && IsManagerBlock(nothrow));
    memset(nothrow, 1, 70000);
    delete[] nothrow;

    std::vector<std::string> words;
    for (int i = 0; i < 2000; i++)
        words.push_back(std::string(40, (char)('a' + i % 26)));
    CHECK(IsManagerBlock(words.data()));
    CHECK(words[1999][39] == 'a' + 1999 % 26);
    words.clear();
    words.shrink_to_fit();

    delete (int *)NULL;  // deleting NULL does nothing

    if (s_failures == 0)
        printf("operator new and delete go through the memory manager\n");
    return s_failures == 0 ? 0 : 1;
}
