/*
 * record.cpp -- the stand-in updater's record of its start and of the
 * hand-off values the pre-patch left under HKCU\Software\Farcall\Patch.
 */
#include "Patcher/Updater/updater.h"

#include <stdlib.h>

#include "vellum/err/err.h"
#include "vellum/os/event.h"
#include "vellum/os/file.h"
#include "vellum/os/registry.h"
#include "vellum/os/system.h"
#include "vellum/reg/reg.h"
#include "vellum/str/str.h"

// Records one updater run in a text file and tells whether the run holds the named event. Both
// main functions call UpdaterStart first, because its result goes into the record, then
// UpdaterRecord, and ask UpdaterLifetime when the event is theirs. UpdaterRecord opens the file
// once and passes the handle to Put and PutString, so the order of the calls is the order of the
// lines.
#define UPDATER_EVENT_NAME "FCUpdate Check For Other Instances"

BOOL UpdaterStart(HANDLE *event)
{
    /* Tests that start the stand-in only to see it start give it an event
     * of their own, so that it does not meet the updater of another test. */
    const char *name = getenv("FCUPDATE_EVENT_NAME");
    *event = VOsCreateEvent(FALSE, FALSE, name && name[0] ? name : UPDATER_EVENT_NAME);
    // An event that already exists still yields a handle, so FALSE can come with a non-NULL
    // *event, which the caller has to close.
    return *event != NULL && VErrGetLastError() != ERROR_ALREADY_EXISTS;
}

DWORD UpdaterLifetime(void)
{
    const char *text = getenv("FCUPDATE_LIFETIME_MS");
    // An empty variable counts as unset. Text that does not start with a number gives a lifetime
    // of 0.
    if (text != NULL && text[0] != '\0')
        return (DWORD)strtoul(text, NULL, 10);
    return UPDATER_LIFETIME_MS;
}

static void Put(HANDLE file, const char *text)
{
    DWORD written;
    VOsWriteFile(file, text, (DWORD)VStrLen(text), &written);
}

/* Appends "name=value" for a string value, or "name missing (code)". */
static void PutString(HANDLE file, const char *name)
{
    char value[1400], line[1500];
    if (VRegLoadString("Patch", name, VREG_FLAG_FARCALL, value, sizeof value))
        VStrPrintf(line, sizeof line, "%s=%s\r\n", name, value);
    else
        VStrPrintf(line, sizeof line, "%s missing (%u)\r\n", name, (unsigned)VErrGetLastError());
    Put(file, line);
}

void UpdaterRecord(const char *commandLine, BOOL holdsEvent)
{
    HANDLE file = VOsCreateFile(UPDATER_RECORD_FILE, GENERIC_WRITE, FILE_SHARE_READ, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL);
    if (file == INVALID_HANDLE_VALUE)
        return;
    // OPEN_ALWAYS keeps the text of an old file, and moving to the end puts this run behind it.
    VOsSetFilePointer(file, 0, NULL, FILE_END);

    SYSTEMTIME now;
    VOsGetLocalTime(&now);
    char line[1500];
    VStrPrintf(line, sizeof line, "Started %04u-%02u-%02u %02u:%02u:%02u.%03u\r\nCommandLine=%s\r\nEvent=%s\r\n",
               now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond,
               now.wMilliseconds, commandLine ? commandLine : "",
               holdsEvent ? "held" : "held by another updater");
    Put(file, line);

    /* Patches is a multi-string: its entries are written joined by '|'. */
    HKEY key;
    char data[1400];
    // Two bytes are held back for the NULs added below: a full read of 1398 bytes puts them at
    // 1398 and 1399.
    DWORD type = 0, size = sizeof data - 2;
    if (VOsRegOpenKey(HKEY_CURRENT_USER, "Software\\Farcall\\Patch", KEY_READ, &key) == ERROR_SUCCESS) {
        LONG rc = VOsRegQueryValue(key, "Patches", &type, data, &size);
        VOsRegCloseKey(key);
        if (rc == ERROR_SUCCESS && type == REG_MULTI_SZ) {
            // Registry data need not end in NULs; these two stop the walk even then.
            data[size] = data[size + 1] = '\0';
            char joined[1400];
            joined[0] = '\0';
            // The entries a and b lie as a NUL b NUL NUL and come out as a|b; an empty entry ends
            // the list.
            for (const char *p = data; *p; p += VStrLen(p) + 1) {
                if (joined[0])
                    VStrAppend(joined, "|", sizeof joined);
                VStrAppend(joined, p, sizeof joined);
            }
            VStrPrintf(line, sizeof line, "Patches=%s\r\n", joined);
        } else {
            // A value of another type also lands here, with rc 0.
            VStrPrintf(line, sizeof line, "Patches missing (%ld)\r\n", (long)rc);
        }
    } else {
        VStrPrintf(line, sizeof line, "Patches missing (key)\r\n");
    }
    Put(file, line);

    DWORD keep = 0;
    if (VRegLoadDword("Patch", "KeepFiles", VREG_FLAG_FARCALL, &keep))
        VStrPrintf(line, sizeof line, "KeepFiles=%u\r\n", (unsigned)keep);
    else
        VStrPrintf(line, sizeof line, "KeepFiles missing (%u)\r\n", (unsigned)VErrGetLastError());
    Put(file, line);
    PutString(file, "SrcData");
    PutString(file, "DstData");
    PutString(file, "Launcher");
    VOsCloseHandle(file);
}
