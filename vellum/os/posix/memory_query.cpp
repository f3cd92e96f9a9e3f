/*
 * memory_query.cpp (posix) -- readable and writable memory from
 * /proc/self/maps, allocation bases and module files from dladdr.
 */
#include "vellum/os/memory_query.h"
#include "vellum/os/posix/internal.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* One line of /proc/self/maps. */
typedef struct MAPPING {
    ULONG_PTR start;
    // One past the last byte, so an address equal to end belongs to the next mapping.
    ULONG_PTR end;
    char perms[5];
    char path[MAX_PATH];
} MAPPING;

// For "00400000-0040b000 r-xp 00000000 08:01 1234 /bin/x" this gives start 0x400000, end 0x40b000,
// perms "r-xp" and path "/bin/x". Each pass of the field loop drops one word and the spaces after
// it; anonymous memory ends up with an empty path.
static BOOL ParseMapping(const char *line, MAPPING *mapping)
{
    char *p;
    mapping->start = (ULONG_PTR)strtoull(line, &p, 16);
    if (*p != '-')
        return FALSE;
    mapping->end = (ULONG_PTR)strtoull(p + 1, &p, 16);
    while (*p == ' ')
        ++p;
    for (int i = 0; i < 4; ++i)
        mapping->perms[i] = p[i] ? p[i] : '-';
    mapping->perms[4] = '\0';
    /* perms, offset, device, inode, then the path (if any). */
    for (int field = 0; field < 4 && *p; ++field) {
        while (*p && *p != ' ')
            ++p;
        while (*p == ' ')
            ++p;
    }
    size_t length = strcspn(p, "\n");
    if (length >= sizeof(mapping->path))
        length = sizeof(mapping->path) - 1;
    memcpy(mapping->path, p, length);
    mapping->path[length] = '\0';
    return TRUE;
}

/* Finds the mapping that holds `address`; FALSE when none does. */
static BOOL FindMapping(ULONG_PTR address, MAPPING *found)
{
    int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return FALSE;
    char buffer[8192];
    size_t used = 0;
    BOOL result = FALSE;
    for (;;) {
        // Appends after the partial line kept from the last pass; one byte is held back for the
        // NUL that strchr needs.
        ssize_t got = read(fd, buffer + used, sizeof(buffer) - 1 - used);
        if (got <= 0)
            break;
        used += (size_t)got;
        buffer[used] = '\0';
        char *line = buffer;
        char *newline;
        while ((newline = strchr(line, '\n')) != NULL) {
            *newline = '\0';
            MAPPING mapping;
            if (ParseMapping(line, &mapping) && mapping.start <= address &&
                address < mapping.end) {
                *found = mapping;
                result = TRUE;
                goto done;
            }
            line = newline + 1;
        }
        // The text after the last newline is an unfinished line. Moving it to the front lets the
        // next read complete it, so a line split between two reads is still parsed whole.
        used = strlen(line);
        memmove(buffer, line, used);
    }
done:
    close(fd);
    return result;
}

/* Whether every byte of the range lies in mappings with permission
 * `perm` ('r' or 'w'). */
static BOOL RangeHas(ULONG_PTR address, ULONG_PTR size, int permIndex, char perm)
{
    if (size == 0)
        return TRUE;
    ULONG_PTR end = address + size;
    // The sum wrapped past the top of the address space.
    if (end < address)
        return FALSE;
    while (address < end) {
        MAPPING mapping;
        if (!FindMapping(address, &mapping) || mapping.perms[permIndex] != perm)
            return FALSE;
        // Goes on with the first byte after this mapping; a gap makes the next lookup fail. A
        // range 0x1000 to 0x5000 over mappings ending at 0x3000 and 0x6000 takes two passes, each
        // reading the maps file anew.
        address = mapping.end;
    }
    return TRUE;
}

// An empty range is never bad, whatever the address; if the maps file cannot be opened, every
// other range is.
BOOL VOsIsBadReadPtr(const void *address, ULONG_PTR size)
{
    return !RangeHas((ULONG_PTR)address, size, 0, 'r');
}

BOOL VOsIsBadWritePtr(void *address, ULONG_PTR size)
{
    return !RangeHas((ULONG_PTR)address, size, 1, 'w');
}

// Returns TRUE even when nothing holds the address, so callers must look at *allocationBase for
// NULL.
BOOL VOsQueryAllocationBase(const void *address, void **allocationBase)
{
    Dl_info info;
    if (dladdr(address, &info) && info.dli_fbase) {
        *allocationBase = info.dli_fbase;
        return TRUE;
    }
    MAPPING mapping;
    *allocationBase = FindMapping((ULONG_PTR)address, &mapping) ? (void *)mapping.start : NULL;
    return TRUE;
}

/* Copies a POSIX path, cut to the buffer, as the library speaks it. */
static DWORD CopyPath(const char *path, char *buffer, DWORD size)
{
    if (size == 0)
        return 0;
    size_t length = strlen(path);
    // Size 5 and a 9-character path copy 4 characters and return 4. A path of exactly 4 returns
    // the same, so the count alone does not reveal a cut.
    if (length >= size)
        length = size - 1;
    memcpy(buffer, path, length);
    buffer[length] = '\0';
    VOsPosixToLibraryPath(buffer);
    return (DWORD)length;
}

// base must be the exact start of a module or mapping; an address further inside gives 0.
DWORD VOsGetModuleFileNameAt(const void *base, char *buffer, DWORD size)
{
    Dl_info info;
    if (dladdr(base, &info) && info.dli_fbase == base) {
        if (info.dli_fname && info.dli_fname[0] == '/')
            return CopyPath(info.dli_fname, buffer, size);
        /* The program itself is listed without its path. */
        char self[MAX_PATH];
        // readlink writes no terminator, hence the spare byte and the NUL added below.
        ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
        if (length > 0) {
            self[length] = '\0';
            return CopyPath(self, buffer, size);
        }
    }
    MAPPING mapping;
    if (FindMapping((ULONG_PTR)base, &mapping) && mapping.start == (ULONG_PTR)base &&
        mapping.path[0] == '/')
        return CopyPath(mapping.path, buffer, size);
    return 0;
}
