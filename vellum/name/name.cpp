/*
 * name.cpp -- the confinement rule for names joined below a directory
 * (name.h).
 */
#include "vellum/name/name.h"

static char UpperAscii(char c)
{
    return (c >= 'a' && c <= 'z') ? (char)(c - 32) : c;
}

// `upper` needs no terminator, but `word` must already be upper case. The final test makes the
// match whole: "CON" with length 3 does not match "CONIN$".
static BOOL SameUpper(const char *upper, const char *word, int length)
{
    for (int i = 0; i < length; ++i)
        if (word[i] == 0 || upper[i] != word[i])
            return FALSE;
    return word[length] == 0;
}

BOOL VNameIsReservedDevice(const char *component, int length)
{
    /* The device is the part before the first dot, without trailing dots
     * and spaces: "nul", "NUL.txt", "con .log" and "aux." all name one. */
    int base = 0;
    while (base < length && component[base] != '.')
        ++base;
    // "con .log" stops at the dot with base 4, and dropping the space leaves 3, "con".
    while (base > 0 && (component[base - 1] == ' ' || component[base - 1] == '.'))
        --base;
    // Three is the length of "CON" and seven that of "CONOUT$"; the upper bound also keeps the
    // copy below inside name[8].
    if (base < 3 || base > 7)
        return FALSE;
    char name[8];
    for (int i = 0; i < base; ++i)
        name[i] = UpperAscii(component[i]);
    static const char *const kDevices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char *device : kDevices)
        if (SameUpper(name, device, base))
            return TRUE;
    // Only a base of exactly four gets past here, so "COM10" is not reserved.
    if (base != 4 || !(SameUpper(name, "COM", 3) || SameUpper(name, "LPT", 3)))
        return FALSE;
    // Unsigned, since where char is signed the bytes 0xB9, 0xB2 and 0xB3 would be negative and
    // match none of the constants.
    unsigned char digit = (unsigned char)name[3];
    return (digit >= '1' && digit <= '9') || digit == 0xB9 || digit == 0xB2 || digit == 0xB3;
}

BOOL VNameIsParentComponent(const char *component, int length)
{
    int dots = 0;
    for (int i = 0; i < length; ++i) {
        if (component[i] == '.')
            ++dots;
        else if (component[i] != ' ')
            return FALSE;
    }
    // A single dot or an empty component is no parent; ". ." counts two dots and is.
    return dots >= 2;
}

BOOL VNameIsConfined(const char *name, DWORD flags)
{
    if (name == 0)
        return FALSE;
    const BOOL whole = (flags & VNAME_WHOLE_COMPONENTS) != 0;
    if (whole && name[0] == 0)
        return FALSE;
    const char *p = name;
    for (;;) {
        const char *start = p;
        while (*p && *p != '\\' && *p != '/') {
            // Without the cast, bytes from 0x80 up would count as control characters where char is
            // signed.
            if (*p == ':' || (whole && (unsigned char)*p < 0x20))
                return FALSE;
            ++p;
        }
        int length = (int)(p - start);
        if (VNameIsParentComponent(start, length) || VNameIsReservedDevice(start, length))
            return FALSE;
        if (whole && (length == 0 || (length == 1 && start[0] == '.')))
            return FALSE;
        // Tested only after the component's checks, so the last one is checked too: "a/.." is
        // refused on the second pass.
        if (*p == '\0')
            return TRUE;
        ++p;
    }
}
