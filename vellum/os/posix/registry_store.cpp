/*
 * registry_store.cpp (posix) -- the in-memory hive and its registry-export
 * text form: the reader of the REGEDIT4 and version 5 files and the
 * REGEDIT4 writer.  The rules of both are in registry_store.h.
 */
#include "vellum/os/posix/registry_store.h"

#include <stdlib.h>
#include <string.h>

/* ---- code page 1252 ---------------------------------------------------- */

/* Unicode of the bytes 0x80..0x9F; the five holes map to themselves, as the
 * system's conversion does. */
static const WORD kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Converts by looking the character up backwards in kCp1252High. 0x20AC sits at index 0 there, so
// it becomes byte 0x80.
static BYTE UnicodeToCp1252(DWORD ch)
{
    // ASCII and 0xA0..0xFF have the same numbers in Unicode and in code page 1252, so the table is
    // needed just for the 32 bytes between them.
    if (ch < 0x80 || (ch >= 0xA0 && ch <= 0xFF))
        return (BYTE)ch;
    for (int i = 0; i < 32; i++)
        if (kCp1252High[i] == ch)
            return (BYTE)(0x80 + i);
    // The conversion loses information here: different characters outside the code page become the
    // same '?', and names that differ in nothing else then compare equal.
    return '?';
}

/* Upper case of a code page 1252 byte, as the registry folds names. */
static BYTE FoldCp1252(BYTE c)
{
    if (c >= 'a' && c <= 'z')
        return (BYTE)(c - 0x20);
    // Lower-case letters in this range lie 0x20 above their capitals. 0xF7 is the division sign
    // and would otherwise fold to the multiplication sign at 0xD7.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7)
        return (BYTE)(c - 0x20);
    // These pairs are not 0x20 apart, so they are listed. 0xFF less 0x20 would give 0xDF, the
    // sharp s, which is a letter of its own and folds to itself.
    switch (c) {
    case 0x9A: return 0x8A; /* s caron */
    case 0x9C: return 0x8C; /* oe */
    case 0x9E: return 0x8E; /* z caron */
    case 0xFF: return 0x9F; /* y diaeresis */
    default: return c;
    }
}

// Orders two names by their folded bytes, ignoring case: -1, 0 or 1. A name that is a prefix of
// another comes first, because its NUL is less than any other folded byte.
int RegStoreCompareNames(const char *a, const char *b)
{
    // Compared as unsigned bytes, so that accented letters sort after ASCII even where plain char
    // is signed.
    const BYTE *p = (const BYTE *)a, *q = (const BYTE *)b;
    for (;; p++, q++) {
        BYTE x = FoldCp1252(*p), y = FoldCp1252(*q);
        if (x != y)
            return x < y ? -1 : 1;
        // Reached when both bytes are equal, so one test covers the end of both strings; if just
        // one string ends, the difference has already returned above.
        if (x == 0)
            return 0;
    }
}

/* Compares the first n bytes of a with b's first n, folded. */
static BOOL PrefixEqual(const char *a, const char *b, size_t n)
{
    // The loop does not stop at a NUL, so callers must first make sure that both strings hold at
    // least n bytes.
    for (size_t i = 0; i < n; i++)
        if (FoldCp1252((BYTE)a[i]) != FoldCp1252((BYTE)b[i]))
            return FALSE;
    return TRUE;
}

/* ---- the store ---------------------------------------------------------- */

static char *CopyString(const char *s, size_t n)
{
    // The source needs no NUL of its own, which lets callers copy part of a path or of a file
    // line. The caller frees the result.
    char *copy = (char *)malloc(n + 1);
    if (copy) {
        memcpy(copy, s, n);
        copy[n] = 0;
    }
    return copy;
}

// Frees what the record owns but not the record, which lies inside the store's array. The pointers
// in it are left dangling, so the caller must drop or overwrite the slot.
static void FreeKey(REGSTOREKEY *key)
{
    for (DWORD i = 0; i < key->count; i++) {
        free(key->values[i].name);
        free(key->values[i].data);
    }
    free(key->values);
    free(key->path);
}

// Leaves a valid empty store, so a second call does no harm. Callers depend on this: RegStoreParse
// frees the store when it fails, and they free it again afterwards.
void RegStoreFree(REGSTORE *store)
{
    for (DWORD i = 0; i < store->count; i++)
        FreeKey(&store->keys[i]);
    free(store->keys);
    store->keys = NULL;
    store->count = store->capacity = 0;
}

// A linear search that ignores case. The result points into the key array, so it holds only until
// a key is added, which may move the array, or a tree is deleted, which shifts the records.
REGSTOREKEY *RegStoreFindKey(const REGSTORE *store, const char *path)
{
    for (DWORD i = 0; i < store->count; i++)
        if (RegStoreCompareNames(store->keys[i].path, path) == 0)
            return &store->keys[i];
    return NULL;
}

/* The key with the first n bytes of path as its path, or NULL. */
static REGSTOREKEY *FindKeyPrefix(const REGSTORE *store, const char *path,
                                  size_t n)
{
    for (DWORD i = 0; i < store->count; i++) {
        const char *p = store->keys[i].path;
        // The lengths must match too; otherwise looking for the first 1 byte of "A\B" could find a
        // key "AB" instead of "A".
        if (strlen(p) == n && PrefixEqual(p, path, n))
            return &store->keys[i];
    }
    return NULL;
}

// Adds a record without looking for a duplicate; the caller has already checked with
// FindKeyPrefix. Growth may move the array and so invalidates earlier key pointers.
static LONG AppendKey(REGSTORE *store, const char *path, size_t n)
{
    if (store->count == store->capacity) {
        DWORD capacity = store->capacity ? store->capacity * 2 : 16;
        REGSTOREKEY *keys =
            (REGSTOREKEY *)realloc(store->keys, capacity * sizeof *keys);
        // A failed realloc leaves the old array in place, and the store still owns it.
        if (!keys)
            return ERROR_NOT_ENOUGH_MEMORY;
        store->keys = keys;
        store->capacity = capacity;
    }
    REGSTOREKEY *key = &store->keys[store->count];
    // Clears memory that realloc left undefined or that a deleted record used before. The zero
    // count and capacity make the first RegStoreSetValue allocate the value array.
    memset(key, 0, sizeof *key);
    key->path = CopyString(path, n);
    if (!key->path)
        return ERROR_NOT_ENOUGH_MEMORY;
    // Counted only once the path is there, so that searches and RegStoreFree do not meet a
    // half-made record.
    store->count++;
    return ERROR_SUCCESS;
}

// Adds a key with its missing parents, which keeps the rule that a key's parents are in the store.
// For "A\B" the loop stops at end 1 and adds "A", then at end 3 and adds "A\B". *key is looked up
// after the last append, since an append may move the array. On failure *key is NULL, and parents
// added so far stay in the store.
LONG RegStoreAddKey(REGSTORE *store, const char *path, REGSTOREKEY **key,
                    BOOL *created)
{
    *created = FALSE;
    *key = NULL;
    size_t length = strlen(path);
    /* Every prefix ending before a '\' is a parent, then the key itself;
     * the root record is added too when the path is "" but it holds
     * nothing of its own, so it does not count as created. */
    for (size_t end = 0; end <= length; end++) {
        if (end < length && path[end] != '\\')
            continue;
        // A non-empty path does not bring in a record for the root; the root gets one when it is
        // asked for by the path "".
        if (end == 0 && length != 0)
            continue;
        if (FindKeyPrefix(store, path, end))
            continue;
        LONG rc = AppendKey(store, path, end);
        if (rc != ERROR_SUCCESS)
            return rc;
        if (end != 0)
            *created = TRUE;
    }
    *key = FindKeyPrefix(store, path, length);
    return ERROR_SUCCESS;
}

// Removes a key and what lies below it, or with keepKey empties the key and removes just what lies
// below. Returns whether anything changed, which UpdateHive uses to decide on rewriting the file.
// Survivors are moved down in place, in their old order.
BOOL RegStoreDeleteTree(REGSTORE *store, const char *path, BOOL keepKey)
{
    size_t n = strlen(path);
    if (n == 0)
        keepKey = TRUE; /* the root always stays */
    BOOL removed = FALSE;
    DWORD kept = 0;
    for (DWORD i = 0; i < store->count; i++) {
        REGSTOREKEY *key = &store->keys[i];
        size_t length = strlen(key->path);
        BOOL self = length == n && PrefixEqual(key->path, path, n);
        // Below means that the path goes on with a backslash right after the first n bytes. For
        // "A", the key "A\B" is below but "AB" is not. With n 0, each key but the root itself is
        // below.
        BOOL below = length > n && (n == 0 || key->path[n] == '\\') &&
                     PrefixEqual(key->path, path, n);
        if (self && keepKey) {
            for (DWORD v = 0; v < key->count; v++) {
                free(key->values[v].name);
                free(key->values[v].data);
            }
            // Emptying a key that had no values is no change. Its value array stays allocated for
            // later values.
            removed |= key->count != 0;
            key->count = 0;
        }
        if (below || (self && !keepKey)) {
            FreeKey(key);
            removed = TRUE;
        } else {
            // The copy takes over the record's pointers. kept never exceeds i, so no unread record
            // is overwritten, and the stale slots past the new count must not be freed.
            store->keys[kept++] = *key;
        }
    }
    store->count = kept;
    return removed;
}

// Finds a value ignoring case; the name "" is the key's default value. The pointer holds until a
// value is added to or deleted from this key.
REGSTOREVALUE *RegStoreFindValue(const REGSTOREKEY *key, const char *name)
{
    for (DWORD i = 0; i < key->count; i++)
        if (RegStoreCompareNames(key->values[i].name, name) == 0)
            return &key->values[i];
    return NULL;
}

// Adds a value or replaces the one of the same name. Whatever can fail is done before the entry
// changes, so on failure an old value keeps its type and data. A replaced value keeps the spelling
// of its name.
LONG RegStoreSetValue(REGSTOREKEY *key, const char *name, DWORD type,
                      const void *data, DWORD size)
{
    // The new bytes are copied before the old ones are freed, so data may even point into the
    // value being replaced. A size of 0 stores NULL as the data, so readers must look at the size
    // first.
    BYTE *copy = NULL;
    if (size) {
        copy = (BYTE *)malloc(size);
        if (!copy)
            return ERROR_NOT_ENOUGH_MEMORY;
        memcpy(copy, data, size);
    }
    REGSTOREVALUE *value = RegStoreFindValue(key, name);
    if (!value) {
        if (key->count == key->capacity) {
            DWORD capacity = key->capacity ? key->capacity * 2 : 8;
            REGSTOREVALUE *values = (REGSTOREVALUE *)realloc(
                key->values, capacity * sizeof *values);
            if (!values) {
                free(copy);
                return ERROR_NOT_ENOUGH_MEMORY;
            }
            key->values = values;
            key->capacity = capacity;
        }
        char *storedName = CopyString(name, strlen(name));
        if (!storedName) {
            free(copy);
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        value = &key->values[key->count++];
        value->name = storedName;
        // A new slot holds undefined memory, and the free below must find NULL there.
        value->data = NULL;
    }
    free(value->data);
    value->type = type;
    value->data = copy;
    value->size = size;
    return ERROR_SUCCESS;
}

BOOL RegStoreDeleteValue(REGSTOREKEY *key, const char *name)
{
    REGSTOREVALUE *value = RegStoreFindValue(key, name);
    if (!value)
        return FALSE;
    free(value->name);
    free(value->data);
    DWORD index = (DWORD)(value - key->values);
    // Closes the gap and keeps the order in which the values are written to the file. With 5
    // values and index 1 removed, 3 entries move down; for the last entry none do.
    memmove(value, value + 1, (key->count - index - 1) * sizeof *value);
    key->count--;
    return TRUE;
}

/* ---- growable byte buffer ------------------------------------------------ */

struct REGSTOREBUF {
    // A buffer starts zeroed, and the function that declares it frees this pointer or hands it on,
    // also after a failure.
    BYTE *data;
    size_t size;
    size_t capacity;
    BOOL failed; /* an allocation failed; the contents are incomplete */
};

// Appends bytes, growing the buffer as needed. After one failed allocation later appends do
// nothing, so callers can write a whole text and test `failed` once at the end.
static void BufAppend(REGSTOREBUF *buf, const void *bytes, size_t n)
{
    if (buf->failed)
        return;
    if (buf->size + n > buf->capacity) {
        // Doubles from 256 until the bytes fit: 250 bytes held and 10 more need 260, which gives
        // 512.
        size_t capacity = buf->capacity ? buf->capacity : 256;
        while (capacity < buf->size + n)
            capacity *= 2;
        BYTE *data = (BYTE *)realloc(buf->data, capacity);
        if (!data) {
            buf->failed = TRUE;
            return;
        }
        buf->data = data;
        buf->capacity = capacity;
    }
    memcpy(buf->data + buf->size, bytes, n);
    buf->size += n;
}

static void BufByte(REGSTOREBUF *buf, BYTE c)
{
    BufAppend(buf, &c, 1);
}

static void BufText(REGSTOREBUF *buf, const char *s)
{
    BufAppend(buf, s, strlen(s));
}

/* ---- reader ---------------------------------------------------------------
 *
 * The file is first brought to code page 1252 bytes (a version 5 file is
 * converted from UTF-16LE), then read line by line.  A version 5 file's
 * hex(1), hex(2) and hex(7) bytes are UTF-16LE and are converted again when
 * the value is stored.
 */

static const char kHeader4[] = "REGEDIT4";
// This header is recognised but not written: RegStoreFormat uses kHeader4, so a version 5 file
// becomes a REGEDIT4 file with its first change.
static const char kHeader5[] = "Windows Registry Editor Version 5.00";

struct REGSTOREREADER {
    // Borrowed from RegStoreParse and not NUL-terminated, so every access has to be bounded by
    // size.
    const char *text;
    size_t size;
    size_t pos;       /* start of the next line */
    // Points into text rather than to a copy; it must not be used after the text is freed.
    const char *line; /* the current line, without its end */
    size_t length;
};

/* Moves to the next line; FALSE at the end of the text. */
static BOOL NextLine(REGSTOREREADER *reader)
{
    if (reader->pos >= reader->size)
        return FALSE;
    // CR LF, a lone LF and a lone CR each end one line, and the last line may have no end at all.
    size_t start = reader->pos, end = start;
    while (end < reader->size && reader->text[end] != '\r' &&
           reader->text[end] != '\n')
        end++;
    reader->line = reader->text + start;
    reader->length = end - start;
    if (end < reader->size && reader->text[end] == '\r')
        end++;
    else if (end < reader->size)
        end++; /* the LF of an LF-only end */
    // Takes the LF of a CR LF pair. In "a\r\nb" end goes from 1 to 2 past the CR and here to 3.
    // After a lone LF the test fails, so "\n\n" still gives a blank line.
    if (end < reader->size && reader->text[end - 1] == '\r' &&
        reader->text[end] == '\n')
        end++;
    reader->pos = end;
    return TRUE;
}

static BOOL IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

static int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* A cursor over the current line. */
struct REGSTORECURSOR {
    // Reading moves p towards end. The file's text goes on past end, so p must be compared with
    // end before it is read.
    const char *p;
    const char *end;
};

static void SkipBlanks(REGSTORECURSOR *c)
{
    while (c->p < c->end && IsBlank(*c->p))
        c->p++;
}

// Used after a complete item to refuse anything but blanks behind it. It moves the cursor past
// those blanks.
static BOOL AtEnd(REGSTORECURSOR *c)
{
    SkipBlanks(c);
    return c->p == c->end;
}

/* Reads a quoted string with its escapes into buf (NUL added).  FALSE on
 * a missing quote or an unknown escape. */
static BOOL ReadQuoted(REGSTORECURSOR *c, REGSTOREBUF *buf)
{
    if (c->p == c->end || *c->p != '"')
        return FALSE;
    for (c->p++; c->p < c->end; c->p++) {
        char ch = *c->p;
        if (ch == '"') {
            // Leaves the cursor behind the closing quote, so that the caller can check what
            // follows. The quote must be on the same line, as strings have no continuation.
            c->p++;
            BufByte(buf, 0);
            return TRUE;
        }
        if (ch == '\\') {
            if (++c->p == c->end)
                return FALSE;
            switch (*c->p) {
            case '\\': ch = '\\'; break;
            case '"': ch = '"'; break;
            case 'n': ch = '\n'; break;
            case 'r': ch = '\r'; break;
            default: return FALSE;
            }
        }
        BufByte(buf, (BYTE)ch);
    }
    return FALSE;
}

/* Reads a comma-separated byte list, following ",\" continuations onto
 * the reader's next lines. */
static BOOL ReadHexList(REGSTOREREADER *reader, REGSTORECURSOR *c,
                        REGSTOREBUF *buf)
{
    // Tells whether a byte or a continuation may come next. Starting as TRUE allows an empty list,
    // and a comma at the end of the list is accepted as well.
    BOOL afterComma = TRUE; /* the list start counts as one */
    for (;;) {
        SkipBlanks(c);
        if (c->p == c->end)
            return TRUE;
        if (*c->p == '\\') {
            c->p++;
            // The backslash must follow a comma or start the list, have just blanks behind it and
            // be followed by another line.
            if (!afterComma || !AtEnd(c) || !NextLine(reader))
                return FALSE;
            // The caller's cursor moves to the new line too, so its later checks apply to the line
            // where the list ends.
            c->p = reader->line;
            c->end = reader->line + reader->length;
            continue;
        }
        // Two bytes need a comma between them: "12 34" is refused, and so is "123", where the 3 is
        // left over after the byte 0x12.
        if (!afterComma)
            return FALSE;
        int hi = HexDigit(*c->p);
        if (hi < 0)
            return FALSE;
        c->p++;
        // One digit is enough for a byte: "5," gives 0x05.
        int lo = c->p < c->end ? HexDigit(*c->p) : -1;
        BYTE byte = (BYTE)hi;
        if (lo >= 0) {
            byte = (BYTE)(hi * 16 + lo);
            c->p++;
        }
        BufByte(buf, byte);
        SkipBlanks(c);
        afterComma = c->p < c->end && *c->p == ',';
        if (afterComma)
            c->p++;
    }
}

/* Converts UTF-16LE bytes to code page 1252 in place; FALSE for an odd
 * count. */
static BOOL Utf16ToCp1252(BYTE *data, DWORD *size)
{
    if (*size % 2)
        return FALSE;
    // Two bytes are read for each one written, so the output cannot overtake the input.
    DWORD out = 0;
    for (DWORD i = 0; i < *size; i += 2) {
        DWORD unit = data[i] | (data[i + 1] << 8);
        // A surrogate pair is skipped as a whole and gives one '?', since unit still holds its
        // first half. A lone surrogate also gives '?'.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < *size) {
            DWORD next = data[i + 2] | (data[i + 3] << 8);
            if (next >= 0xDC00 && next <= 0xDFFF)
                i += 2; /* one character, one '?' */
        }
        data[out++] = UnicodeToCp1252(unit);
    }
    *size = out;
    return TRUE;
}

/* Parses the data after '=' into type and bytes; *remove is set for '-'. */
static BOOL ReadData(REGSTOREREADER *reader, REGSTORECURSOR *c, int version,
                     DWORD *type, REGSTOREBUF *data, BOOL *remove)
{
    *remove = FALSE;
    // Checked before each comparison below, so that a short line is not read past its end.
    size_t left = (size_t)(c->end - c->p);
    if (left && *c->p == '"') {
        *type = REG_SZ;
        // The NUL that ReadQuoted adds is part of the stored data: "ab" gives 3 bytes.
        return ReadQuoted(c, data) && AtEnd(c);
    }
    if (left && *c->p == '-') {
        c->p++;
        *remove = TRUE;
        return AtEnd(c);
    }
    if (left >= 6 && memcmp(c->p, "dword:", 6) == 0) {
        c->p += 6;
        SkipBlanks(c);
        DWORD number = 0;
        int digits = 0;
        for (; c->p < c->end && HexDigit(*c->p) >= 0; c->p++, digits++)
            number = number * 16 + (DWORD)HexDigit(*c->p);
        // More than 8 digits would have overflowed number, so the count is what refuses them.
        if (digits < 1 || digits > 8 || !AtEnd(c))
            return FALSE;
        // Stored low byte first: "dword:1f" gives the bytes 1f 00 00 00.
        BYTE bytes[4] = {(BYTE)number, (BYTE)(number >> 8),
                         (BYTE)(number >> 16), (BYTE)(number >> 24)};
        *type = REG_DWORD;
        BufAppend(data, bytes, 4);
        return TRUE;
    }
    if (left >= 3 && memcmp(c->p, "hex", 3) == 0) {
        c->p += 3;
        *type = REG_BINARY;
        if (c->p < c->end && *c->p == '(') {
            DWORD number = 0;
            int digits = 0;
            // The type in parentheses is a hex number, so "hex(b):" means type 11. Plain "hex:"
            // keeps REG_BINARY.
            for (c->p++; c->p < c->end && HexDigit(*c->p) >= 0; c->p++, digits++)
                number = number * 16 + (DWORD)HexDigit(*c->p);
            if (digits < 1 || digits > 8 || c->p == c->end || *c->p != ')')
                return FALSE;
            c->p++;
            *type = number;
        }
        if (c->p == c->end || *c->p != ':')
            return FALSE;
        c->p++;
        if (!ReadHexList(reader, c, data))
            return FALSE;
        // The header's version decides this, not the encoding of the file. The bytes 41 00 42 00
        // 00 00 become "AB" and its NUL, 3 bytes. Incomplete data is left alone; ParseValueLine
        // reports the failed allocation.
        if (version == 5 && data->size && !data->failed &&
            (*type == REG_SZ || *type == REG_EXPAND_SZ || *type == REG_MULTI_SZ)) {
            DWORD size = (DWORD)data->size;
            if (!Utf16ToCp1252(data->data, &size))
                return FALSE;
            data->size = size;
        }
        return TRUE;
    }
    return FALSE;
}

/* A path of non-empty names separated by single backslashes. */
static BOOL IsValidPath(const char *path, size_t n)
{
    // This keeps out empty names, which RegStoreAddKey would otherwise take as keys of their own.
    if (n == 0 || path[0] == '\\' || path[n - 1] == '\\')
        return FALSE;
    for (size_t i = 1; i < n; i++)
        if (path[i] == '\\' && path[i - 1] == '\\')
            return FALSE;
    return TRUE;
}

/* The first line names the text's version: 4 or 5, 0 for none. */
static int ReadHeader(REGSTOREREADER *reader)
{
    if (!NextLine(reader))
        return 0;
    size_t headerLength = reader->length;
    // Blanks behind the header are allowed; blanks before it and a different case are not.
    while (headerLength && IsBlank(reader->line[headerLength - 1]))
        headerLength--;
    if (headerLength == strlen(kHeader4) &&
        memcmp(reader->line, kHeader4, headerLength) == 0)
        return 4;
    if (headerLength == strlen(kHeader5) &&
        memcmp(reader->line, kHeader5, headerLength) == 0)
        return 5;
    return 0;
}

/* A "[key]" or "[-key]" line below `root`: the key is added and becomes
 * *current, or its tree is deleted and *current is NULL. */
static LONG ParseKeyLine(REGSTORECURSOR *c, const char *root, REGSTORE *store,
                         REGSTOREKEY **current)
{
    const char *end = c->end;
    while (end > c->p && IsBlank(end[-1]))
        end--;
    // The last character has to be the closing bracket, so a ']' inside a key name is simply part
    // of the name.
    if (end - c->p < 2 || end[-1] != ']')
        return ERROR_BADDB;
    const char *name = c->p + 1;
    size_t n = (size_t)(end - 1 - name);
    BOOL remove = n && *name == '-';
    if (remove) {
        name++;
        n--;
    }
    size_t rootLength = strlen(root);
    // A key under another root makes the whole file invalid. For "[HKEY_CURRENT_USER\A]" n is 19
    // and the root takes 17, which leaves "\A".
    if (n < rootLength || !PrefixEqual(name, root, rootLength))
        return ERROR_BADDB;
    const char *path = name + rootLength;
    n -= rootLength;
    if (n) {
        // The root's name must be followed by a backslash or by nothing, so a longer name that
        // merely starts with it is refused.
        if (*path != '\\' || !IsValidPath(path + 1, n - 1))
            return ERROR_BADDB;
        path++;
        n--;
    }
    char *keyPath = CopyString(path, n);
    if (!keyPath)
        return ERROR_NOT_ENOUGH_MEMORY;
    *current = NULL;
    LONG rc = ERROR_SUCCESS;
    if (remove) {
        // Deleting a key that is not there is no error. The deletion may shift the array, one more
        // reason why *current is cleared first; a value line that follows gives ERROR_BADDB until
        // the next key line.
        RegStoreDeleteTree(store, keyPath, FALSE);
    } else {
        BOOL created;
        rc = RegStoreAddKey(store, keyPath, current, &created);
    }
    free(keyPath);
    return rc;
}

/* A '"name"=data' or '@=data' line: the value is set in `current`, or
 * deleted for the data '-'. */
static LONG ParseValueLine(REGSTOREREADER *reader, REGSTORECURSOR *c, int version,
                           REGSTOREKEY *current)
{
    // Both buffers are freed at the single exit below, whichever step fails, as RegStoreSetValue
    // makes its own copies.
    REGSTOREBUF name = {};
    REGSTOREBUF data = {};
    DWORD type = REG_NONE;
    BOOL remove = FALSE;
    BOOL ok;
    if (*c->p == '@') {
        c->p++;
        BufByte(&name, 0);
        ok = TRUE;
    } else {
        ok = ReadQuoted(c, &name);
    }
    if (ok) {
        SkipBlanks(c);
        ok = c->p < c->end && *c->p == '=';
    }
    if (ok) {
        c->p++;
        SkipBlanks(c);
        ok = ReadData(reader, c, version, &type, &data, &remove);
    }
    LONG rc = ok ? ERROR_SUCCESS : ERROR_BADDB;
    // Tested before the buffers are used, because after a failed allocation name.data may be NULL
    // or lack its NUL.
    if (ok && (name.failed || data.failed))
        rc = ERROR_NOT_ENOUGH_MEMORY;
    if (rc == ERROR_SUCCESS) {
        // Lines take effect in file order: a later line for the same name replaces the earlier
        // value, and deleting a missing value is no error.
        if (remove)
            RegStoreDeleteValue(current, (const char *)name.data);
        else
            rc = RegStoreSetValue(current, (const char *)name.data, type,
                                  data.data, (DWORD)data.size);
    }
    free(name.data);
    free(data.data);
    return rc;
}

static LONG ParseLines(REGSTOREREADER *reader, const char *root,
                       REGSTORE *store)
{
    int version = ReadHeader(reader);
    if (version == 0)
        return ERROR_BADDB;

    REGSTOREKEY *current = NULL;
    while (NextLine(reader)) {
        REGSTORECURSOR c = {reader->line, reader->line + reader->length};
        SkipBlanks(&c);
        if (c.p == c.end)
            continue;
        LONG rc;
        if (*c.p == '[') {
            rc = ParseKeyLine(&c, root, store, &current);
        } else if (*c.p != '"' && *c.p != '@') {
            // These lines are not kept in the store, so they are gone from the file after the next
            // change.
            continue; /* comments and lines that carry no data */
        } else if (!current) {
            return ERROR_BADDB;
        } else {
            rc = ParseValueLine(reader, &c, version, current);
        }
        if (rc != ERROR_SUCCESS)
            return rc;
    }
    return ERROR_SUCCESS;
}

// Reads a whole file into a store that the caller has zeroed. The result is either the full hive
// or, on failure, an empty store, so that part of a hive is not taken for the whole.
LONG RegStoreParse(const BYTE *text, size_t size, const char *root,
                   REGSTORE *store)
{
    // Accepted without a header, because UpdateHive makes an empty file for the writers of a new
    // hive to lock.
    if (size == 0)
        return ERROR_SUCCESS;
    char *converted = NULL;
    REGSTOREREADER reader = {};
    // The bytes FF FE are the UTF-16LE byte order mark. Without it the text is taken as code page
    // 1252, whatever its header says.
    if (size >= 2 && text[0] == 0xFF && text[1] == 0xFE) {
        size_t units = (size - 2) / 2;
        if ((size - 2) % 2)
            return ERROR_BADDB;
        // At most one byte comes out per unit, so this is enough. malloc(0) may return NULL, which
        // would look like a lack of memory.
        converted = (char *)malloc(units ? units : 1);
        if (!converted)
            return ERROR_NOT_ENOUGH_MEMORY;
        size_t out = 0;
        for (size_t i = 0; i < units; i++) {
            DWORD unit = text[2 + 2 * i] | (text[3 + 2 * i] << 8);
            // Names and paths are handled as NUL-terminated strings, so a NUL in the text would
            // cut them short. The 8-bit branch refuses it as well.
            if (unit == 0) {
                free(converted);
                return ERROR_BADDB;
            }
            if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units) {
                DWORD next = text[4 + 2 * i] | (text[5 + 2 * i] << 8);
                if (next >= 0xDC00 && next <= 0xDFFF)
                    i++;
            }
            converted[out++] = (char)UnicodeToCp1252(unit);
        }
        reader.text = converted;
        reader.size = out;
    } else {
        if (memchr(text, 0, size))
            return ERROR_BADDB;
        reader.text = (const char *)text;
        reader.size = size;
    }
    LONG rc = ParseLines(&reader, root, store);
    // Not before ParseLines is done, since the reader's lines point into this buffer. The store
    // holds copies.
    free(converted);
    if (rc != ERROR_SUCCESS)
        RegStoreFree(store);
    return rc;
}

/* ---- writer -------------------------------------------------------------- */

/* The longest line, not counting its continuation backslash, after which a
 * list of hex bytes goes on on the next line. */
static const size_t kHexLineBreak = 77;

// The counterpart of ReadQuoted, which reads back these four escapes. A raw CR or LF would end the
// line in NextLine and break the string.
static void WriteQuoted(REGSTOREBUF *buf, const char *s, size_t n)
{
    BufByte(buf, '"');
    for (size_t i = 0; i < n; i++) {
        switch (s[i]) {
        case '\\': BufText(buf, "\\\\"); break;
        case '"': BufText(buf, "\\\""); break;
        case '\n': BufText(buf, "\\n"); break;
        case '\r': BufText(buf, "\\r"); break;
        default: BufByte(buf, (BYTE)s[i]); break;
        }
    }
    BufByte(buf, '"');
}

/* A string value goes out as "text" only when it is exactly one text and
 * its NUL; anything else keeps its bytes as hex(1). */
static BOOL IsPlainString(const REGSTOREVALUE *value)
{
    // The size is tested before the last byte is read. "ab" with its NUL is plain; no bytes at
    // all, a missing NUL or a second NUL inside are not.
    return value->type == REG_SZ && value->size >= 1 &&
           value->data[value->size - 1] == 0 &&
           memchr(value->data, 0, value->size - 1) == NULL;
}

static void WriteValue(REGSTOREBUF *buf, const REGSTOREVALUE *value)
{
    static const char kDigits[] = "0123456789abcdef";
    // Where the current output line begins, so that its length includes the value's name.
    size_t lineStart = buf->size;
    if (value->name[0])
        WriteQuoted(buf, value->name, strlen(value->name));
    else
        BufByte(buf, '@');
    BufByte(buf, '=');
    if (IsPlainString(value)) {
        WriteQuoted(buf, (const char *)value->data, value->size - 1);
        BufText(buf, "\r\n");
        return;
    }
    char prefix[24];
    // A REG_DWORD of another size goes out as a hex list below, which keeps its exact bytes.
    if (value->type == REG_DWORD && value->size == 4) {
        DWORD number = value->data[0] | (value->data[1] << 8) |
                       (value->data[2] << 16) | ((DWORD)value->data[3] << 24);
        char text[16] = "dword:";
        for (int i = 0; i < 8; i++)
            text[6 + i] = kDigits[(number >> (28 - 4 * i)) & 15];
        text[14] = 0;
        BufText(buf, text);
        BufText(buf, "\r\n");
        return;
    }
    if (value->type == REG_BINARY) {
        BufText(buf, "hex:");
    } else {
        /* hex(t): with t in lower-case hex, no leading zeros. */
        int n = 0;
        char digits[8];
        DWORD type = value->type;
        // Digits come out lowest first and are reversed when copied to prefix. The body runs at
        // least once, so type 0 gives "hex(0):". A 32-bit type needs at most 8 digits.
        do {
            digits[n++] = kDigits[type & 15];
            type >>= 4;
        } while (type);
        size_t k = 0;
        memcpy(prefix, "hex(", 4);
        k = 4;
        while (n)
            prefix[k++] = digits[--n];
        prefix[k++] = ')';
        prefix[k++] = ':';
        prefix[k] = 0;
        BufText(buf, prefix);
    }
    for (DWORD i = 0; i < value->size; i++) {
        BYTE b = value->data[i];
        BufByte(buf, (BYTE)kDigits[b >> 4]);
        BufByte(buf, (BYTE)kDigits[b & 15]);
        if (i + 1 < value->size) {
            BufByte(buf, ',');
            // A line is broken just after a comma with more bytes to come, as ReadHexList
            // requires. After "@=hex:", 24 bytes of 3 characters reach 78 and the line is broken
            // there.
            if (buf->size - lineStart >= kHexLineBreak) {
                BufText(buf, "\\\r\n  ");
                // Counts the two blanks of the indent as part of the new line, so a full
                // continuation line holds 25 bytes: 2 + 75 = 77.
                lineStart = buf->size - 2;
            }
        }
    }
    BufText(buf, "\r\n");
}

// Writes the store in its own order, as text that RegStoreParse reads back. An empty store still
// gives the header, so the file does not become empty. On success the caller frees *text.
LONG RegStoreFormat(const REGSTORE *store, const char *root, BYTE **text,
                    size_t *size)
{
    REGSTOREBUF buf = {};
    BufText(&buf, kHeader4);
    BufText(&buf, "\r\n\r\n");
    for (DWORD i = 0; i < store->count; i++) {
        const REGSTOREKEY *key = &store->keys[i];
        // A root record without values says nothing, as the root exists anyway. An empty subkey is
        // written, or it would be lost.
        if (!key->path[0] && !key->count)
            continue;
        BufByte(&buf, '[');
        BufText(&buf, root);
        if (key->path[0]) {
            BufByte(&buf, '\\');
            BufText(&buf, key->path);
        }
        BufText(&buf, "]\r\n");
        for (DWORD v = 0; v < key->count; v++)
            WriteValue(&buf, &key->values[v]);
        BufText(&buf, "\r\n");
    }
    // The one check for all the appends above. Returning incomplete text would let ReplaceFile put
    // a truncated hive in place of the good one.
    if (buf.failed) {
        free(buf.data);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    *text = buf.data;
    *size = buf.size;
    return ERROR_SUCCESS;
}
