/*
 * str.cpp -- bounded string and memory helpers, the library's string hash
 * and the program's module handle.
 */
#include "vellum/str/str.h"

#include <stdio.h>
#include <string.h>

#include "vellum/os/error.h"
#include "vellum/str/hashconst.h"
#include "vellum/os/module.h"

int VStrCopy(char *dest, const char *src, int size)
{
    if (!dest || !src) {
        VOsSetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (size <= 0)
        return 0;
    int n = 0;
    while (n < size - 1 && src[n]) {
        dest[n] = src[n];
        ++n;
    }
    dest[n] = '\0';
    return n;
}

int VStrAppend(char *dest, const char *src, int size)
{
    if (!dest || !src) {
        VOsSetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (size <= 0)
        return 0;
    int n;
    if (size == VSTR_UNBOUNDED) {
        n = (int)strlen(dest);
        size_t add = strlen(src);
        memcpy(dest + n, src, add + 1);
        return n + (int)add;
    }
    /* A destination that is already too long is cut to size - 1 first. */
    dest[size - 1] = '\0';
    n = (int)strlen(dest);
    while (n < size - 1 && *src)
        dest[n++] = *src++;
    dest[n] = '\0';
    return n;
}

int VStrLen(const char *s)
{
    if (!s) {
        VOsSetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return (int)strlen(s);
}

char *VStrChr(const char *s, char c)
{
    if (!s) {
        VOsSetLastError(ERROR_INVALID_PARAMETER);
        return NULL;
    }
    for (; *s; ++s)
        if (*s == c)
            return (char *)s;
    return NULL;
}

char *VStrChrR(const char *s, char c)
{
    if (!s) {
        VOsSetLastError(ERROR_INVALID_PARAMETER);
        return NULL;
    }
    const char *last = NULL;
    for (; *s; ++s)
        if (*s == c)
            last = s;
    return (char *)last;
}

// Folds ASCII letters only, so the result does not depend on the locale.
static inline unsigned char FoldLetter(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? (unsigned char)(c + ('a' - 'A')) : c;
}

int VStrCmpI(const char *a, const char *b, int maxLen)
{
    if (!a || !b) {
        VOsSetLastError(ERROR_INVALID_PARAMETER);
        if (!a && !b)
            return 0;
        return a ? 1 : -1;
    }
    for (int i = 0; i < maxLen; ++i) {
        unsigned char ca = FoldLetter((unsigned char)a[i]);
        unsigned char cb = FoldLetter((unsigned char)b[i]);
        if (ca != cb)
            return (int)ca - (int)cb;
        if (!ca)
            break;
    }
    return 0;
}

int VStrPrintfV(char *dest, int size, const char *format, va_list args)
{
    if (!dest || !format) {
        VOsSetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (size <= 0)
        return 0;
    int n = vsnprintf(dest, (size_t)size, format, args);
    dest[size - 1] = '\0';
    if (n < 0) {
        dest[0] = '\0';
        return 0;
    }
    return n >= size ? size - 1 : n;
}

int VStrPrintf(char *dest, int size, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int n = VStrPrintfV(dest, size, format, args);
    va_end(args);
    return n;
}

void VStrTokenize(const char **cursor, char *dest, int size,
                  const char *separators, BOOL *quoted)
{
    if (!cursor || !*cursor || !separators || (!dest && size != 0)) {
        VOsSetLastError(ERROR_INVALID_PARAMETER);
        return;
    }
    const BOOL quotes = strchr(separators, '"') != NULL;
    const char *p = *cursor;
    BOOL sawQuote = FALSE;
    BOOL open = FALSE;
    int stored = 0;
    int collected = 0;

    while (*p && strchr(separators, *p)) {
        if (quotes && *p == '"') {
            ++p;
            sawQuote = TRUE;
            open = TRUE;
            break;
        }
        ++p;
    }

    while (*p) {
        const char c = *p;
        if (quotes && c == '"') {
            if (collected > 0 && !open)
                break;          /* left for the next token to open */
            ++p;
            sawQuote = TRUE;
            open = !open;
            if (!open)
                break;
            continue;
        }
        if (!open && strchr(separators, c)) {
            ++p;
            break;
        }
        if (stored < size - 1)
            dest[stored++] = c;
        ++collected;
        ++p;
    }

    if (size > 0)
        dest[stored] = '\0';
    *cursor = p;
    if (quoted)
        *quoted = sawQuote;
}

/*
 * The sixteen values of T: the first 64 bytes of two SHA-256 digests
 * ("Vellum string hash table, part one" and "... part two"), read as
 * little-endian words.  They only decide which heap a tag's blocks go to.
 */
static const DWORD kHashTable[16] = {
    0x6352717Bu, 0x86F2A014u, 0x02D6DCADu, 0x883E1CB5u,
    0x9C2BCA34u, 0x1792FCEDu, 0x0F6BDB9Fu, 0xCFEB3ED3u,
    0xFC589AF4u, 0xDAFB3BD5u, 0x953841A9u, 0x677EAB53u,
    0x3FACDE18u, 0xBD72FACFu, 0x544A111Eu, 0x60C7826Bu,
};

DWORD VStrHash(const char *s, BYTE flags, DWORD seed)
{
    if (!s) {
        VOsSetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    DWORD h = seed ? seed : VFILE_HASH_INIT_H;
    DWORD g = VFILE_HASH_INIT_G;
    for (const unsigned char *p = (const unsigned char *)s; *p; ++p) {
        DWORD c = *p;
        if (!(flags & VSTR_HASH_EXACT)) {
            if (c >= 'a' && c <= 'z')
                c -= 'a' - 'A';
            else if (c == '/')
                c = '\\';
        }
        h = (h + g) ^ (kHashTable[c >> 4] - kHashTable[c & 15]);
        g = c + VFILE_HASH_F * g + h + VFILE_HASH_E;
    }
    return h ? h : 1;
}

// memmove allows the ranges to overlap; with a count of 0 the pointers are not used and may be
// NULL.
void VMemCopy(void *dest, const void *src, DWORD count)
{
    if (count)
        memmove(dest, src, count);
}

void VMemFill(void *dest, DWORD count, BYTE value)
{
    if (count)
        memset(dest, value, count);
}

void VMemZero(void *dest, DWORD count)
{
    if (count)
        memset(dest, 0, count);
}

HMODULE VGetInstance(void)
{
    return VOsGetModuleHandle();
}
