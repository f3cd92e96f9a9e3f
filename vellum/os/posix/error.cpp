/*
 * error.cpp -- the POSIX stand-ins for the thread's last-error value and
 * for FormatMessageA: texts from a module's message-table resource or from
 * the system table, with FormatMessageA's escapes and its refusal of
 * insert sequences when no arguments are given.
 */
#include <string.h>

#include "vellum/os/error.h"
#include "vellum/os/module.h"
#include "vellum/os/posix/systemtext.h"

static thread_local DWORD t_lastError;

DWORD VOsGetLastError(void)
{
    return t_lastError;
}

void VOsSetLastError(DWORD code)
{
    t_lastError = code;
}

static DWORD ReadDword(const unsigned char *p)
{
    return (DWORD)p[0] | ((DWORD)p[1] << 8) | ((DWORD)p[2] << 16) | ((DWORD)p[3] << 24);
}

static WORD ReadWord(const unsigned char *p)
{
    return (WORD)(p[0] | (p[1] << 8));
}

/*
 * Finds message `id` in a message table of `size` bytes.  On success
 * *text and *length give the entry's text (ANSI, or UTF-16 when *wide).
 */
static BOOL FindMessage(const unsigned char *table, DWORD size, DWORD id,
                        const unsigned char **text, DWORD *length, BOOL *wide)
{
    if (size < 4)
        return FALSE;
    DWORD blocks = ReadDword(table);
    if (blocks > (size - 4) / 12)
        return FALSE;
    for (DWORD b = 0; b < blocks; ++b) {
        const unsigned char *block = table + 4 + 12 * b;
        DWORD low = ReadDword(block), high = ReadDword(block + 4);
        DWORD offset = ReadDword(block + 8);
        if (id < low || id > high)
            continue;
        for (DWORD i = low; ; ++i) {
            if (offset > size - 4)
                return FALSE;
            WORD entryLength = ReadWord(table + offset);
            WORD flags = ReadWord(table + offset + 2);
            if (entryLength < 4 || entryLength > size - offset)
                return FALSE;
            if (i == id) {
                *text = table + offset + 4;
                *length = entryLength - 4u;
                *wide = (flags & 1) != 0;
                return TRUE;
            }
            offset += entryLength;
        }
    }
    return FALSE;
}

/*
 * Copies a message into the caller's buffer, applying the escapes that
 * FormatMessageA applies.  Insert sequences (%1 to %99) need arguments,
 * which the library never passes: like FormatMessageA without
 * FORMAT_MESSAGE_IGNORE_INSERTS, such a message fails with 87.
 */
static DWORD Render(const char *text, size_t length, DWORD flags,
                    char *buffer, DWORD size)
{
    DWORD out = 0;
#define PUT(ch)                                                  \
    do {                                                         \
        if (out + 1 >= size) {                                   \
            buffer[0] = '\0';                                    \
            VOsSetLastError(ERROR_INSUFFICIENT_BUFFER);          \
            return 0;                                            \
        }                                                        \
        buffer[out++] = (ch);                                    \
    } while (0)

    for (size_t i = 0; i < length && text[i]; ++i) {
        char c = text[i];
        if (c != '%') {
            PUT(c);
            continue;
        }
        char e = (i + 1 < length) ? text[i + 1] : '\0';
        if (e >= '1' && e <= '9') {
            if (flags & FORMAT_MESSAGE_IGNORE_INSERTS) {
                PUT('%');
                continue;
            }
            buffer[0] = '\0';
            VOsSetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        ++i;
        switch (e) {
        case '0': buffer[out] = '\0'; return out;   /* ends the text, no line end */
        case 'n': PUT('\r'); PUT('\n'); break;
        case 'r': PUT('\r'); break;
        case 't': PUT('\t'); break;
        case '\0': --i; PUT('%'); break;
        default: PUT(e); break;                        /* %% %. %! and "% " */
        }
    }
    buffer[out] = '\0';
    return out;
#undef PUT
}

DWORD VOsFormatMessage(DWORD flags, HMODULE module, DWORD id, DWORD language,
                       char *buffer, DWORD size)
{
    if (!buffer || !size) {
        VOsSetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (flags & FORMAT_MESSAGE_FROM_HMODULE) {
        if (language != 0 && language != 0x0400 && language != 0x0409) {
            VOsSetLastError(ERROR_RESOURCE_LANG_NOT_FOUND);
            return 0;
        }
        DWORD tableSize = 0;
        const unsigned char *table = (const unsigned char *)VOsFindResource(
            module ? module : VOsGetModuleHandle(), RT_MESSAGETABLE, MAKEINTRESOURCEA(1), &tableSize);
        if (!table)
            return 0;           /* VOsFindResource set the reason */
        const unsigned char *text;
        DWORD length;
        BOOL wide;
        if (!FindMessage(table, tableSize, id, &text, &length, &wide)) {
            VOsSetLastError(ERROR_MR_MID_NOT_FOUND);
            return 0;
        }
        if (!wide)
            return Render((const char *)text, length, flags, buffer, size);
        char narrow[4096];
        DWORD n = 0;
        for (DWORD i = 0; i + 1 < length && n + 1 < sizeof narrow; i += 2) {
            WORD ch = ReadWord(text + i);
            if (!ch)
                break;
            narrow[n++] = ch < 256 ? (char)ch : '?';
        }
        return Render(narrow, n, flags, buffer, size);
    }
    if (flags & FORMAT_MESSAGE_FROM_SYSTEM) {
        const char *text = VOsPosixSystemText(id);
        if (!text) {
            VOsSetLastError(ERROR_MR_MID_NOT_FOUND);
            return 0;
        }
        char line[1024];
        size_t n = strlen(text);
        if (n + 3 > sizeof line)
            n = sizeof line - 3;
        memcpy(line, text, n);
        line[n] = '\r';
        line[n + 1] = '\n';
        return Render(line, n + 2, flags, buffer, size);
    }
    VOsSetLastError(ERROR_INVALID_PARAMETER);
    return 0;
}
