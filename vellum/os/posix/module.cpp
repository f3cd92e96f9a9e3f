/*
 * module.cpp -- the POSIX stand-ins for the program's module: a fixed
 * module handle, the executable's path from /proc/self/exe (with
 * backslashes, as the library speaks them) and the resources embedded by
 * the build (resources.h).
 */
#include <dlfcn.h>
#include <string.h>
#include <unistd.h>

#include "vellum/os/error.h"
#include "vellum/os/fault.h"
#include "vellum/os/module.h"
#include "vellum/os/posix/internal.h"
#include "vellum/os/posix/resources.h"

/* The program's module handle: any unique address does. */
static const char g_programModule = 0;

HMODULE VOsGetModuleHandle(void)
{
    return (HMODULE)(void *)&g_programModule;
}

// Returns the length without the NUL, size when the path was cut, or 0 on failure. A NULL module
// and the handle from VOsGetModuleHandle both mean the program.
DWORD VOsGetModuleFileName(HMODULE module, char *buffer, DWORD size)
{
    VOS_FAULT_POINT(VOS_FAULT_MODULE, 0);
    char path[4096];
    ssize_t n;
#ifdef VELLUM_FAULT_INJECTION
    if ((!module || module == VOsGetModuleHandle()) && VOsFaultProgramPath() != NULL) {
        n = (ssize_t)strlen(VOsFaultProgramPath());
        memcpy(path, VOsFaultProgramPath(), (size_t)n + 1);
    } else
#endif
    if (!module || module == VOsGetModuleHandle()) {
        n = readlink("/proc/self/exe", path, sizeof path - 1);
        if (n < 0) {
            VOsPosixFail(NULL);
            return 0;
        }
        path[n] = '\0';
    } else {
        /* Any other module is named by an address inside it. */
        Dl_info info;
        if (!dladdr((void *)module, &info) || !info.dli_fname) {
            VOsSetLastError(ERROR_MOD_NOT_FOUND);
            return 0;
        }
        n = (ssize_t)strlen(info.dli_fname);
        if ((size_t)n >= sizeof path)
            n = sizeof path - 1;
        memcpy(path, info.dli_fname, (size_t)n);
        path[n] = '\0';
    }
    VOsPosixToLibraryPath(path);
    if (!buffer || !size) {
        VOsSetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // With a 20-character path, size 21 takes it all and returns 20; size 20 stores 19 characters
    // and a NUL and returns 20. A result equal to size therefore means a cut.
    if ((DWORD)n >= size) {
        memcpy(buffer, path, size - 1);
        buffer[size - 1] = '\0';
        VOsSetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    memcpy(buffer, path, (size_t)n + 1);
    VOsSetLastError(ERROR_SUCCESS);
    return (DWORD)n;
}

/* Whether a resource id (number or string) names an entry's id. */
static BOOL IdMatches(const char *id, unsigned number, const char *name)
{
    // A numeric id is carried in the pointer value itself, so this test must come before id[0] is
    // read.
    if (IS_INTRESOURCE(id))
        return !name && number == (unsigned)(ULONG_PTR)id;
    // "#12" names the same entry as the number 12; parsing stops at the first character that is
    // not a digit.
    if (id[0] == '#') {
        unsigned value = 0;
        for (const char *p = id + 1; *p >= '0' && *p <= '9'; ++p)
            value = value * 10 + (unsigned)(*p - '0');
        return !name && number == value;
    }
    return name && strcasecmp(id, name) == 0;
}

// The result points at the table's own data rather than a copy, so the caller must not free it.
const void *VOsFindResource(HMODULE module, const char *type, const char *name,
                            DWORD *size)
{
    unsigned count = 0;
    const VOSRESOURCE *table = VOsEmbeddedResources ? VOsEmbeddedResources(&count) : NULL;
    if (module && module != VOsGetModuleHandle())
        table = NULL;
    if (!table || !count) {
        VOsSetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return NULL;
    }
    // Tells an unknown type from a known type that lacks the name, for the error code at the end.
    BOOL typeFound = FALSE;
    for (unsigned i = 0; i < count; ++i) {
        if (!IdMatches(type, table[i].typeId, table[i].typeName))
            continue;
        typeFound = TRUE;
        if (!IdMatches(name, table[i].nameId, table[i].nameName))
            continue;
        if (size)
            *size = table[i].size;
        return table[i].data;
    }
    VOsSetLastError(typeFound ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
    return NULL;
}

// Returns the number of characters stored, without the NUL. The text is cut silently to size - 1
// characters.
int VOsLoadString(HMODULE module, UINT id, char *buffer, int size)
{
    if (!buffer || size <= 0) {
        VOsSetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Every failure from here on leaves the caller an empty string.
    buffer[0] = '\0';
    /* Strings live in blocks of sixteen: block id / 16 + 1, each string a
     * 16-bit length followed by that many UTF-16 characters. */
    DWORD blockSize = 0;
    // Id 35 lies in block 35 / 16 + 1 = 3 at index 35 % 16 = 3, so the loop below steps over three
    // strings to reach it.
    const unsigned char *block = (const unsigned char *)VOsFindResource(
        module, RT_STRING, MAKEINTRESOURCEA(id / 16 + 1), &blockSize);
    if (!block)
        return 0;
    DWORD pos = 0;
    for (UINT i = 0; i < id % 16; ++i) {
        if (pos + 2 > blockSize)
            return 0;
        // The length is little-endian and counts 16-bit units: a 5-character string takes 2 + 10 =
        // 12 bytes, an unused slot just its 2 length bytes.
        pos += 2 + 2u * (DWORD)(block[pos] | (block[pos + 1] << 8));
    }
    if (pos + 2 > blockSize)
        return 0;
    DWORD length = (DWORD)(block[pos] | (block[pos + 1] << 8));
    pos += 2;
    // An unused slot has length 0 and is reported as a missing name. The other test keeps the text
    // inside the block.
    if (length == 0 || pos + 2 * length > blockSize) {
        VOsSetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return 0;
    }
    int n = 0;
    for (DWORD i = 0; i < length && n < size - 1; ++i) {
        // Units below 256 are kept as one byte and others become '?', so a surrogate pair yields
        // two question marks.
        unsigned ch = block[pos + 2 * i] | (block[pos + 2 * i + 1] << 8);
        buffer[n++] = ch < 256 ? (char)ch : '?';
    }
    buffer[n] = '\0';
    return n;
}
