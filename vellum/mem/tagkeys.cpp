/*
 * tagkeys.cpp -- a tag's key when the per-thread cache misses: the hash of
 * its text and line, remembered in the cache (tagkeys.h).
 */
#include "vellum/mem/tagkeys.h"

#include "vellum/str/str.h"

__thread VMEMKEYENTRY t_vmemKeyCache[VMEM_KEY_ENTRIES];
int g_vmemKeyCacheValid = TRUE;

DWORD VMemKeyOfTag(const char *tag, int line) {
    VMEMKEYENTRY *entry = KeyEntryOf(tag, line);
    if (LOAD(g_vmemKeyCacheValid) && tag != NULL && entry->text == tag && entry->line == line) {
        if (FirstChars(tag) == entry->chars)
            return entry->key;
        /* The same pointer now holds another text: the cache cannot be
         * trusted any more. */
        STORE(g_vmemKeyCacheValid, FALSE);
    }
    DWORD key = 0;
    if (tag != NULL)
        key = VStrHash(tag, VSTR_HASH_EXACT, (DWORD)line) & 0x7FFFFFFFu;
    if (key == 0)
        key = 1;
    entry->text = tag;
    entry->line = line;
    entry->chars = tag ? FirstChars(tag) : 0;
    entry->mask = tag ? MaskOfFirstChars(tag) : 0;
    entry->key = key;
    return key;
}
