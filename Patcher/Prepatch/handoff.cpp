/*
 * handoff.cpp -- what the pre-patch leaves in the registry for the updater,
 * the game's install path, and the registry wrappers that log every
 * failure to the run log.
 *
 * An install path must be absolute: an empty one would put the script's
 * files at the root of the current drive, a relative one (a number read
 * as text, say) below the current directory.  Either is refused as the
 * registry error of its value, with ERROR_BAD_PATHNAME.
 */
#include "Patcher/Prepatch/prepatch.h"

#include "vellum/err/err.h"
#include "vellum/os/fullpath.h"
#include "vellum/reg/reg.h"
#include "vellum/str/str.h"

#define HANDOFF_KEY "Patch"
#define HANDOFF_TEXT_SIZE 1300

// Each record turns its file list into full paths below the directory read from its own install
// path value, and the result is saved under its third field. The last record, whose third field is
// NULL, stops the loop in WriteHandoffValues. It fills the fourth and last slot of the array, so
// another record needs a larger array in PRODUCTINFO.
const PRODUCTINFO g_product = {
    "Ironvale II FCE",
    "InstallPath",
    {
        {"InstallPath", "Irv2Dat.vla", "SrcData"},
        {"InstallPath", "Irv2Patch.vla", "DstData"},
        {"InstallPath", "Ironvale II FCE.exe", "Launcher"},
        {"", "", NULL},
    },
};

BOOL LoadInstallPath(char *buffer, int size)
{
    if (buffer != NULL && size > 0)
        buffer[0] = '\0';
    if (buffer == NULL || size == 0) {
        VErrSetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return LoadInstallDirectory(g_product.installPathValue, buffer, size);
}

BOOL LoadInstallDirectory(const char *value, char *buffer, int size)
{
    if (!LoadRegString(g_product.productKey, value, 0, buffer, size, TRUE))
        return FALSE;
    if (VOsIsAbsolutePath(buffer))
        return TRUE;
    // The refused path is wiped so that a caller cannot go on with it. The error code must be set
    // before the report, which takes its text from the last error.
    buffer[0] = '\0';
    VErrSetLastError(ERROR_BAD_PATHNAME);
    ReportRegError(g_product.productKey, value, FALSE);
    return FALSE;
}

// Takes the next name from a ';' list and moves the cursor past it. With "a;b" the calls give "a",
// then "b", then FALSE. Leading or doubled separators are skipped, and a list of separators alone
// gives FALSE with an empty buffer.
BOOL NextListItem(const char **cursor, char *buffer, int size)
{
    const char *p = *cursor;
    if (*p == '\0')
        return FALSE;
    while (*p == ';')
        ++p;
    const char *end = VStrChr(p, ';');
    if (end != NULL) {
        int length = (int)(end - p);
        // A name too long for the buffer is cut, but the cursor still moves past its whole text
        // and separator.
        if (length > size - 1)
            length = size - 1;
        VMemCopy(buffer, p, (DWORD)length);
        buffer[length] = '\0';
        *cursor = end + 1;
        return TRUE;
    }
    int copied = VStrCopy(buffer, p, size);
    *cursor = p + copied;
    return buffer[0] != '\0';
}

BOOL WriteHandoffValues(const char *archiveList)
{
    // The list must hold one path followed by two NULs, so the buffer must be readable one byte
    // past the first NUL. The save below counts both: a path of 8 characters is stored as 10
    // bytes.
    if (archiveList == NULL || archiveList[VStrLen(archiveList) + 1] != '\0') {
        VErrSetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!SaveRegData(HANDOFF_KEY, "Patches", VREG_FLAG_FARCALL | VREG_FLAG_MULTI_SZ, archiveList,
                     VStrLen(archiveList) + 2))
        return FALSE;
    // A failure here is logged but does not end the hand-off, unlike one of the other values.
    SaveRegDword(HANDOFF_KEY, "KeepFiles", VREG_FLAG_FARCALL, 1);

    for (const HANDOFFRECORD *record = g_product.records; record->handoffValue; ++record) {
        char installPath[PREPATCH_PATH_SIZE];
        if (!LoadInstallDirectory(record->installPathValue, installPath, PREPATCH_PATH_SIZE))
            return FALSE;
        char text[HANDOFF_TEXT_SIZE];
        text[0] = '\0';
        const char *cursor = record->fileList;
        char item[PREPATCH_PATH_SIZE];
        BOOL first = TRUE;
        while (NextListItem(&cursor, item, PREPATCH_PATH_SIZE)) {
            char path[PREPATCH_PATH_SIZE];
            // A path that does not fit ends the hand-off before this value is saved; values
            // written earlier stay in the registry.
            if (!JoinPath(path, installPath, item)) {
                ReportRegError(HANDOFF_KEY, record->handoffValue, TRUE);
                return FALSE;
            }
            // The separator goes only between paths: "a;b" below C:\Game becomes
            // "C:\Game\a;C:\Game\b".
            if (!first)
                VStrAppend(text, ";", HANDOFF_TEXT_SIZE);
            VStrAppend(text, path, HANDOFF_TEXT_SIZE);
            first = FALSE;
        }
        if (!SaveRegString(HANDOFF_KEY, record->handoffValue, VREG_FLAG_FARCALL, text))
            return FALSE;
    }
    return TRUE;
}

BOOL LoadRegString(const char *key, const char *value, DWORD flags, char *buffer, int size,
                   BOOL reportMissing)
{
    if (VRegLoadString(key, value, flags, buffer, (DWORD)size))
        return TRUE;
    if (buffer != NULL && size != 0)
        buffer[0] = '\0';
    // With reportMissing FALSE an absent value is not logged, so the caller can treat it as
    // optional; other failures still are.
    if (!reportMissing && VErrGetLastError() == ERROR_FILE_NOT_FOUND)
        return FALSE;
    ReportRegError(key, value, FALSE);
    return FALSE;
}

BOOL SaveRegData(const char *key, const char *value, DWORD flags, const void *data, int size)
{
    if (VRegSaveData(key, value, flags, data, (DWORD)size))
        return TRUE;
    ReportRegError(key, value, TRUE);
    return FALSE;
}

BOOL SaveRegString(const char *key, const char *value, DWORD flags, const char *text)
{
    if (VRegSaveString(key, value, flags, text))
        return TRUE;
    ReportRegError(key, value, TRUE);
    return FALSE;
}

BOOL SaveRegDword(const char *key, const char *value, DWORD flags, DWORD number)
{
    if (VRegSaveDword(key, value, flags, number))
        return TRUE;
    ReportRegError(key, value, TRUE);
    return FALSE;
}

void ReportRegError(const char *key, const char *value, BOOL saving)
{
    if (key == NULL || value == NULL) {
        VErrSetLastError(ERROR_INVALID_PARAMETER);
        return;
    }
    // Read before anything else can change it, so callers must report straight after the failing
    // call.
    DWORD code = VErrGetLastError();
    char text[ERROR_TEXT_SIZE];
    text[0] = '\0';
    if (code != 0) {
        // A code without a message text is shown as a number: 161 gives "error 0x000000a1".
        if (!VErrGetErrorText(code, text, ERROR_TEXT_SIZE) || text[0] == '\0')
            VStrPrintf(text, ERROR_TEXT_SIZE, "error 0x%08x", (unsigned)code);
    }
    LogPrintf("Registry error %s key '%s\\%s'\n%s\n\n", saving ? "saving" : "loading", key, value,
              text);
}
