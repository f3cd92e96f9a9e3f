/*
 * reg.cpp -- registry values below the maker's base keys: the five calls,
 * the user-then-machine read and the conversions between text and numbers.
 */
#include "vellum/reg/reg.h"

#include "vellum/err/err.h"
#include "vellum/os/registry.h"
#include "vellum/str/str.h"

// Turns a key name and flags into a registry path, then reads or writes one value there, opening
// and closing the key within the same call. The public functions check their arguments first, then
// go through ReadValue or WriteValue, which set the last error on failure. The two loaders convert
// afterwards by the stored type, so a number saved as text can be loaded as a DWORD and the
// reverse.
#define KEY_PATH_SIZE 260
#define DWORD_TEXT_SIZE 256

static BOOL IsName(const char *s)
{
    return s && s[0];
}

/* The base key and the caller's key in one path.  A path that does not
 * fit is refused (87) rather than cut: two long keys cut to one would share
 * their values. */
static BOOL BuildKeyPath(char *path, const char *key, DWORD flags)
{
    const char *base = (flags & VREG_FLAG_ABSOLUTE) ? ""
                       : (flags & VREG_FLAG_FARCALL) ? VREG_FARCALL_BASE_KEY
                                                     : VREG_BASE_KEY;
    if ((size_t)VStrLen(base) + (size_t)VStrLen(key) >= KEY_PATH_SIZE) {
        VErrSetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    VStrCopy(path, base, KEY_PATH_SIZE);
    VStrAppend(path, key, KEY_PATH_SIZE);
    return TRUE;
}

static LONG QueryHive(HKEY root, const char *path, const char *value,
                      DWORD *type, void *buffer, DWORD *size)
{
    HKEY key;
    LONG rc = VOsRegOpenKey(root, path, KEY_READ, &key);
    if (rc != ERROR_SUCCESS)
        return rc;
    rc = VOsRegQueryValue(key, value, type, buffer, size);
    // The close result is dropped so that the query's own code reaches the caller.
    VOsRegCloseKey(key);
    return rc;
}

/* Reads a value: the user's hive first, then the machine's, as the flags
 * allow.  On success *size holds the byte count. */
static BOOL ReadValue(const char *key, const char *value, DWORD flags,
                      DWORD *type, void *buffer, DWORD *size)
{
    char path[KEY_PATH_SIZE];
    if (!BuildKeyPath(path, key, flags))
        return FALSE;

    LONG rc = ERROR_CANTOPEN;
    const DWORD capacity = *size;
    if (!(flags & VREG_FLAG_MACHINE)) {
        *size = capacity;
        rc = QueryHive(HKEY_CURRENT_USER, path, value, type, buffer, size);
        if (rc == ERROR_SUCCESS)
            return TRUE;
    }
    if (!(flags & VREG_FLAG_USER_ONLY)) {
        *size = capacity;
        rc = QueryHive(HKEY_LOCAL_MACHINE, path, value, type, buffer, size);
        if (rc == ERROR_SUCCESS)
            return TRUE;
    }
    VErrSetLastError((DWORD)rc);
    return FALSE;
}

BOOL VRegLoadString(const char *key, const char *value, DWORD flags,
                    char *buffer, DWORD size)
{
    if (!IsName(key) || !IsName(value) || !buffer || !size) {
        VErrSetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD type = REG_NONE;
    DWORD count = size;
    if (!ReadValue(key, value, flags, &type, buffer, &count))
        return FALSE;
    if (type == REG_DWORD && count >= sizeof(DWORD)) {
        DWORD number;
        VMemCopy(&number, buffer, sizeof number);
        VStrPrintf(buffer, (int)size, "%u", (unsigned)number);
    } else {
        /* Text, and every other type (binary data, a number stored short)
         * as its bytes: always terminated inside the buffer, since callers
         * read the result as a string. */
        buffer[count < size - 1 ? count : size - 1] = '\0';
    }
    return TRUE;
}

/* Unsigned conversion with automatic base: 0x/0X hexadecimal, a leading 0
 * octal, else decimal; stops at the first character that does not fit. */
static DWORD ParseNumber(const char *text)
{
    DWORD base = 10;
    const char *p = text;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    } else if (p[0] == '0') {
        // The leading 0 is not skipped; as an octal digit it adds nothing.
        base = 8;
    }
    DWORD result = 0;
    for (;; ++p) {
        DWORD digit;
        if (*p >= '0' && *p <= '9')
            digit = (DWORD)(*p - '0');
        else if (*p >= 'a' && *p <= 'f')
            digit = (DWORD)(*p - 'a' + 10);
        else if (*p >= 'A' && *p <= 'F')
            digit = (DWORD)(*p - 'A' + 10);
        else
            break;
        // Letters up to f were accepted above whatever the base, so this ends "12a" at 12 and "08"
        // at 0.
        if (digit >= base)
            break;
        // "0x1F" gives 1, then 1 * 16 + 15 = 31. Larger values wrap modulo 2^32.
        result = result * base + digit;
    }
    return result;
}

BOOL VRegLoadDword(const char *key, const char *value, DWORD flags,
                   DWORD *result)
{
    if (!IsName(key) || !IsName(value) || !result) {
        VErrSetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    char text[DWORD_TEXT_SIZE];
    text[0] = '\0';
    DWORD type = REG_NONE;
    DWORD count = sizeof text;
    if (!ReadValue(key, value, flags, &type, text, &count))
        return FALSE;
    if (type == REG_SZ) {
        text[count < sizeof text - 1 ? count : sizeof text - 1] = '\0';
        *result = ParseNumber(text);
    } else if (type == REG_DWORD) {
        /* A number stored with fewer than its four bytes is no number. */
        if (count < sizeof(DWORD)) {
            VErrSetLastError(ERROR_INVALID_DATA);
            return FALSE;
        }
        VMemCopy(result, text, sizeof(DWORD));
    }
    return TRUE;
}

static BOOL WriteValue(const char *key, const char *value, DWORD flags,
                       DWORD type, const void *data, DWORD size)
{
    char path[KEY_PATH_SIZE];
    if (!BuildKeyPath(path, key, flags))
        return FALSE;

    HKEY handle;
    HKEY root = (flags & VREG_FLAG_MACHINE) ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
    LONG rc = VOsRegCreateKey(root, path, KEY_WRITE, &handle);
    if (rc != ERROR_SUCCESS) {
        VErrSetLastError((DWORD)rc);
        return FALSE;
    }
    rc = VOsRegSetValue(handle, value, type, data, size);
    if (rc == ERROR_SUCCESS && (flags & VREG_FLAG_FLUSH))
        rc = VOsRegFlushKey(handle);
    if (rc != ERROR_SUCCESS) {
        VOsRegCloseKey(handle);
        VErrSetLastError((DWORD)rc);
        return FALSE;
    }
    rc = VOsRegCloseKey(handle);
    if (rc != ERROR_SUCCESS) {
        VErrSetLastError((DWORD)rc);
        return FALSE;
    }
    return TRUE;
}

BOOL VRegSaveData(const char *key, const char *value, DWORD flags,
                  const void *data, DWORD size)
{
    if (!IsName(key) || !IsName(value)) {
        VErrSetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD type = (flags & VREG_FLAG_MULTI_SZ) ? REG_MULTI_SZ : REG_BINARY;
    if (!data) {
        /* No data stands for an empty string: never more than its NUL. */
        data = "";
        if (size > 1)
            size = 1;
    }
    return WriteValue(key, value, flags, type, data, size);
}

BOOL VRegSaveString(const char *key, const char *value, DWORD flags,
                    const char *text)
{
    if (!IsName(key) || !IsName(value) || !text) {
        VErrSetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The extra byte stores the NUL with the text.
    return WriteValue(key, value, flags, REG_SZ, text, (DWORD)VStrLen(text) + 1);
}

BOOL VRegSaveDword(const char *key, const char *value, DWORD flags,
                   DWORD number)
{
    if (!IsName(key) || !IsName(value)) {
        VErrSetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return WriteValue(key, value, flags, REG_DWORD, &number, sizeof number);
}
