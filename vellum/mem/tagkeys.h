/*
 * tagkeys.h -- the keys of tags: the per-thread cache of the last keys
 * computed and its hit, inline in the allocation path.  The hash behind a
 * miss (VMemKeyOfTag, declared in heap.h) is in tagkeys.cpp.
 */
#ifndef VELLUM_MEM_TAGKEYS_H
#define VELLUM_MEM_TAGKEYS_H

#include "vellum/mem/heap.h"
#include "vellum/mem/lock.h"

/*
 * The key cache: the last computed keys and the tags they were computed
 * for, a few per thread, so that threads using tags of their own, and a
 * thread using a few tags in turn, all find their keys without hashing and
 * write no line that another thread reads.  An entry is chosen by the tag's
 * text pointer and line.  Switching the cache off (a text pointer found
 * holding another text) holds for every thread, for the rest of the
 * process.
 */
typedef struct VMEMKEYENTRY {
    const char *text;
    int line;
    DWORD chars; /* the text's first four characters, up to its NUL */
    DWORD mask;  /* 0xFF for each of them and for the NUL among them */
    DWORD key;
} VMEMKEYENTRY;

#define VMEM_KEY_ENTRIES 8 /* a power of two */
extern __thread VMEMKEYENTRY t_vmemKeyCache[VMEM_KEY_ENTRIES];
extern int g_vmemKeyCacheValid;

static inline VMEMKEYENTRY *KeyEntryOf(const char *tag, int line) {
    DWORD mix = ((DWORD)(uintptr_t)tag + (DWORD)line) * 0x9E3779B1u;
    return &t_vmemKeyCache[mix >> (32 - 3)];
}
static_assert(VMEM_KEY_ENTRIES == 1 << 3, "key cache index width");

static inline DWORD FirstChars(const char *text) {
    DWORD chars = 0;
    for (int i = 0; i < 4 && text[i] != '\0'; i++)
        chars |= (DWORD)(BYTE)text[i] << (8 * i);
    return chars;
}

static inline DWORD MaskOfFirstChars(const char *text) {
    DWORD mask = 0;
    for (int i = 0; i < 4; i++) {
        mask |= 0xFFu << (8 * i);
        if (text[i] == '\0')
            break;
    }
    return mask;
}

/*
 * Whether a text's first four characters, up to its NUL, are the ones
 * packed in `chars` (which are zero behind a NUL): compared one by one so
 * that nothing past the NUL is read.
 */
static inline BOOL SameFirstCharsByBytes(const char *text, DWORD chars) {
    BYTE c0 = (BYTE)text[0];
    if (c0 != (BYTE)chars)
        return FALSE;
    if (c0 == 0)
        return TRUE;
    BYTE c1 = (BYTE)text[1];
    if (c1 != (BYTE)(chars >> 8))
        return FALSE;
    if (c1 == 0)
        return TRUE;
    BYTE c2 = (BYTE)text[2];
    if (c2 != (BYTE)(chars >> 16))
        return FALSE;
    return c2 == 0 || (BYTE)text[3] == (BYTE)(chars >> 24);
}

/*
 * The same in one load where the four bytes lie in one page, so that the
 * read cannot fault, with `mask` keeping the bytes up to the cached text's
 * NUL: what follows a NUL does not count.  The sanitizers, which watch every
 * byte, get the comparison one by one.
 */
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VMEM_CHARS_BY_WORD 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define VMEM_CHARS_BY_WORD 0
#endif
#endif
#ifndef VMEM_CHARS_BY_WORD
#define VMEM_CHARS_BY_WORD 1
#endif
#define VMEM_SMALLEST_PAGE 4096u

static inline BOOL SameFirstChars(const char *text, DWORD chars, DWORD mask) {
#if VMEM_CHARS_BY_WORD
    if (__builtin_expect(((uintptr_t)text & (VMEM_SMALLEST_PAGE - 1)) <= VMEM_SMALLEST_PAGE - 4, 1)) {
        DWORD word;
        __builtin_memcpy(&word, text, sizeof word);
        return (word & mask) == chars;
    }
#endif
    (void)mask;
    return SameFirstCharsByBytes(text, chars);
}

/* Whether the key cache holds the key of a tag (a text that is not NULL),
 * then in *key: its hit, inline in the allocation path. */
static inline BOOL CachedKeyOfTag(const char *tag, int line, DWORD *key) {
    const VMEMKEYENTRY *entry = KeyEntryOf(tag, line);
    if (tag != NULL && entry->text == tag && entry->line == line && LOAD(g_vmemKeyCacheValid) &&
        SameFirstChars(tag, entry->chars, entry->mask)) {
        *key = entry->key;
        return TRUE;
    }
    return FALSE;
}

/* The key of a tag: the cache's hit, else VMemKeyOfTag. */
static inline DWORD KeyOfTag(const char *tag, int line) {
    DWORD key;
    if (CachedKeyOfTag(tag, line, &key))
        return key;
    return VMemKeyOfTag(tag, line);
}

#endif /* VELLUM_MEM_TAGKEYS_H */
