/*
 * script.cpp -- the patch script interpreter: each archive of the list is
 * opened, refused unless its signature verifies, and its prepatch.lst run
 * line by line against the installation directory; then the queued
 * programs are started (the updater when the script queued none).
 *
 * Two rules go beyond what a script could otherwise do:
 *   - a name with a ':' anywhere (drives, streams, "\??\" prefixes), a ".."
 *     component or a reserved device name as a component is refused as its
 *     command's invalid argument, so no line reaches outside the
 *     installation directory or a device;
 *   - Extract writes a temporary file beside the target and puts it in the
 *     target's place only once it is completely written and closed, so a
 *     failed or interrupted Extract leaves the old file as it was.
 *
 * The Extracts of one script load their files into one block that is kept
 * from line to line (and grown when a file needs more): taking a fresh
 * block for every file would have the memory manager commit and the
 * system zero its pages anew each time, which costs more than reading the
 * file into it.
 */
#include "Patcher/Prepatch/prepatch.h"

#include "vellum/err/err.h"
#include "vellum/file/auth.h"
#include "vellum/file/file.h"
#include "vellum/mem/mem.h"
#include "vellum/name/name.h"
#include "vellum/os/file.h"
#include "vellum/os/spawn.h"
#include "vellum/str/str.h"

#define COMMAND_WORD_SIZE 128
#define LAUNCH_WAIT_MS 2000
/* Extract's temporary file is the target's path with this behind it. */
#define EXTRACT_TEMP_SUFFIX ".pp~"

static const char kWordSeparators[] = " \t\r\n\x1A";
static const char kLineSeparators[] = "\r\n\x1A";

const char *g_installDirectory;
ARCHIVEREC *g_currentArchive;
GrowableArray<char> g_commandQueue(COMMAND_QUEUE_GRANULARITY);

/* The block the Extracts load their files into; kept across the lines of
 * a script while RunArchiveScript runs one, else released by each Extract. */
typedef struct EXTRACTBLOCK {
    BYTE *data;
    DWORD capacity;
    BOOL kept;
} EXTRACTBLOCK;

static EXTRACTBLOCK s_extractBlock;

typedef BOOL (*COMMANDPROC)(char *rest);

typedef struct COMMAND {
    const char *name;
    COMMANDPROC handler;
} COMMAND;

static const COMMAND kCommands[] = {
    {"Delete", CmdDelete},
    {"Extract", CmdExtract},
    {"Execute", CmdExecute},
};

static void FreeCommandQueue(void)
{
    if (g_commandQueue.data != NULL)
        VMemFree(g_commandQueue.data, VTypeTag<char>::Name(), VMEM_LINE_TYPE, 0);
    g_commandQueue.data = NULL;
    g_commandQueue.capacity = 0;
    g_commandQueue.count = 0;
}

BOOL ProcessPatchArchives(const char *archiveList, const char *installDirectory)
{
    if (archiveList == NULL || installDirectory == NULL) {
        VErrSetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    g_installDirectory = installDirectory;
    g_commandQueue.granularity = COMMAND_QUEUE_GRANULARITY;

    BOOL result = TRUE;
    for (const char *path = archiveList; *path; path += VStrLen(path) + 1) {
        if (!ProcessPatchArchive(path)) {
            result = FALSE;
            break;
        }
    }
    if (result) {
        if (g_commandQueue.count == 0)
            QueueCommand(UPDATER_PROGRAM);
        g_commandQueue.Add('\0');
        result = LaunchQueuedCommands();
    }

    g_installDirectory = NULL;
    FreeCommandQueue();
    return result;
}

BOOL ProcessPatchArchive(const char *archivePath)
{
    BOOL result = FALSE;
    if (!VFileOpenArchive(archivePath, 0, 0, &g_currentArchive)) {
        LogPrintf("ERROR: unable to open patch archive '%s'\n%s\n\n", archivePath, LastErrorText());
    } else {
        /* The result alone decides; the call's own return value adds nothing. */
        DWORD authResult = VFILE_AUTH_UNCHECKED;
        VFileAuthenticateArchive(g_currentArchive, &authResult);
        if (authResult != VFILE_AUTH_VERIFIED)
            LogAppend("ERROR: unable to authenticate archive\n\n");
        else
            result = RunArchiveScript();
    }
    if (g_currentArchive != NULL) {
        VFileCloseArchive(g_currentArchive);
        g_currentArchive = NULL;
    }
    return result;
}

static void ReleaseExtractBlock(void)
{
    if (s_extractBlock.data != NULL)
        VMemFree(s_extractBlock.data, __FILE__, __LINE__, 0);
    s_extractBlock.data = NULL;
    s_extractBlock.capacity = 0;
}

BOOL RunArchiveScript(void)
{
    void *script = NULL;
    if (!VFileLoadFile(g_currentArchive, SCRIPT_NAME, &script, NULL, 1, 0, NULL))
        return FALSE;
    BOOL result = TRUE;
    char *cursor = (char *)script;
    s_extractBlock.kept = TRUE;
    while (cursor != NULL) {
        if (!RunScriptLine(&cursor)) {
            result = FALSE;
            break;
        }
    }
    s_extractBlock.kept = FALSE;
    ReleaseExtractBlock();
    VMemFree(script, __FILE__, __LINE__, 0);
    return result;
}

BOOL RunScriptLine(char **cursor)
{
    char *line = *cursor;
    char *end = line;
    while (*end && !VStrChr(kLineSeparators, *end))
        ++end;
    if (*end) {
        *end++ = '\0';
        while (*end && VStrChr(kLineSeparators, *end))
            ++end;
        *cursor = end;
    } else {
        *cursor = NULL;
    }

    char word[COMMAND_WORD_SIZE];
    const char *rest = line;
    VStrTokenize(&rest, word, COMMAND_WORD_SIZE, kWordSeparators, NULL);
    if (word[0] == '\0')
        return TRUE;
    for (const COMMAND &command : kCommands) {
        if (VStrCmpI(word, command.name, 0x7FFFFFFF) == 0)
            return command.handler((char *)rest);
    }
    LogPrintf("ERROR: unknown command '%s' in prepatch script\n\n", word);
    return FALSE;
}

BOOL NextArgument(char **cursor, char *buffer, int size)
{
    const char *rest = *cursor;
    VStrTokenize(&rest, buffer, size, kWordSeparators, NULL);
    *cursor = (char *)rest;
    return buffer[0] != '\0';
}

/* The shared confinement rule of names joined below a directory. */
BOOL IsSafeScriptName(const char *name)
{
    return VNameIsConfined(name, 0);
}

/* The argument of a command that names a file: present and safe. */
static BOOL NextNameArgument(char **cursor, char *name)
{
    return NextArgument(cursor, name, PREPATCH_PATH_SIZE) && IsSafeScriptName(name);
}

static void InstallPath(char *path, const char *name)
{
    VStrCopy(path, g_installDirectory, PREPATCH_PATH_SIZE);
    PathAppend(path, name, PREPATCH_PATH_SIZE);
}

BOOL CmdDelete(char *rest)
{
    char name[PREPATCH_PATH_SIZE];
    if (!NextNameArgument(&rest, name)) {
        LogAppend("ERROR: invalid argument to delete command\n\n");
        return FALSE;
    }
    char path[PREPATCH_PATH_SIZE];
    InstallPath(path, name);
    if (!VOsDeleteFile(path))
        LogPrintf("WARNING: unable to delete file '%s'\n%s\n\n", path, LastErrorText());
    return TRUE;
}

/*
 * Loads the current archive's file `name` whole into the Extract block, as
 * VFileLoadFile would into a block of its own: the same open, the same one
 * read of the whole file (with its CRC verdict) and the same failures,
 * with the reason of a failed read kept as the last error.
 */
static BOOL LoadIntoExtractBlock(const char *name, DWORD *size)
{
    *size = 0;
    HVFILE file = NULL;
    if (!VFileOpenFile(g_currentArchive, name, 0, &file))
        return FALSE;
    DWORD fileSize = VFileGetFileSize(file, NULL);
    if (s_extractBlock.data == NULL || fileSize > s_extractBlock.capacity) {
        ReleaseExtractBlock();
        DWORD capacity = fileSize != 0 ? fileSize : 1;
        s_extractBlock.data = (BYTE *)VMemAlloc(capacity, __FILE__, __LINE__, 0);
        s_extractBlock.capacity = capacity;
    }
    BOOL loaded = VFileReadFile(file, s_extractBlock.data, fileSize, NULL, NULL);
    DWORD error = VErrGetLastError();
    VFileCloseFile(file);
    if (!loaded) {
        VErrSetLastError(error);
        return FALSE;
    }
    *size = fileSize;
    return TRUE;
}

BOOL CmdExtract(char *rest)
{
    char name[PREPATCH_PATH_SIZE];
    if (!NextNameArgument(&rest, name)) {
        LogAppend("ERROR: invalid argument to EXTRACT command\n\n");
        return FALSE;
    }
    DWORD size = 0;
    if (!LoadIntoExtractBlock(name, &size)) {
        LogPrintf("ERROR: unable to load file '%s' from patch archive\n%s\n\n", name, LastErrorText());
        if (!s_extractBlock.kept)
            ReleaseExtractBlock();
        return FALSE;
    }
    const BYTE *data = s_extractBlock.data;

    BOOL result = FALSE;
    char path[PREPATCH_PATH_SIZE], temp[PREPATCH_PATH_SIZE];
    InstallPath(path, name);
    HANDLE file = INVALID_HANDLE_VALUE;
    BOOL tempCreated = FALSE;

    /* A target that exists must be one this program may write: checked by
     * opening it for writing without changing it, as creating it would. */
    HANDLE target = INVALID_HANDLE_VALUE;
    if (VOsGetFileAttributes(path) != INVALID_FILE_ATTRIBUTES) {
        target = VOsCreateFile(path, GENERIC_WRITE, 0, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
        if (target == INVALID_HANDLE_VALUE) {
            LogPrintf("ERROR: unable to create file '%s'\n%s\n\n", path, LastErrorText());
            goto done;
        }
        VOsCloseHandle(target);
    }
    if (VStrCopy(temp, path, PREPATCH_PATH_SIZE) + VStrLen(EXTRACT_TEMP_SUFFIX)
        >= PREPATCH_PATH_SIZE) {
        VErrSetLastError(ERROR_FILENAME_EXCED_RANGE);
        LogPrintf("ERROR: unable to create file '%s'\n%s\n\n", path, LastErrorText());
        goto done;
    }
    VStrAppend(temp, EXTRACT_TEMP_SUFFIX, PREPATCH_PATH_SIZE);

    file = VOsCreateFile(temp, GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
    if (file == INVALID_HANDLE_VALUE) {
        LogPrintf("ERROR: unable to create file '%s'\n%s\n\n", path, LastErrorText());
        goto done;
    }
    tempCreated = TRUE;
    {
        DWORD written = 0;
        if (!VOsWriteFile(file, data, size, &written) || written != size) {
            LogPrintf("ERROR: unable to write file '%s'\n%s\n\n", path, LastErrorText());
            goto done;
        }
    }
    {
        HANDLE closing = file;
        file = INVALID_HANDLE_VALUE;
        if (!VOsCloseHandle(closing)) {
            LogPrintf("ERROR: unable to output file '%s'\n%s\n\n", path, LastErrorText());
            goto done;
        }
    }
    if (!VOsMoveFileReplace(temp, path)) {
        LogPrintf("ERROR: unable to create file '%s'\n%s\n\n", path, LastErrorText());
        goto done;
    }
    tempCreated = FALSE;
    result = TRUE;

done:
    if (!s_extractBlock.kept)
        ReleaseExtractBlock();
    if (file != INVALID_HANDLE_VALUE)
        VOsCloseHandle(file);
    if (tempCreated)
        VOsDeleteFile(temp);
    return result;
}

BOOL CmdExecute(char *rest)
{
    char name[PREPATCH_PATH_SIZE];
    if (!NextNameArgument(&rest, name)) {
        LogAppend("ERROR: invalid argument to EXECUTE command\n\n");
        return FALSE;
    }
    QueueCommand(name);
    return TRUE;
}

void QueueCommand(const char *name)
{
    char path[PREPATCH_PATH_SIZE];
    InstallPath(path, name);
    g_commandQueue.Append(path, (DWORD)VStrLen(path) + 1);
}

BOOL LaunchQueuedCommands(void)
{
    if (g_commandQueue.count == 0 || g_commandQueue.data[0] == '\0')
        return TRUE;
    for (char *command = g_commandQueue.data; *command; command += VStrLen(command) + 1) {
        PROCESS_INFORMATION info;
        VMemZero(&info, sizeof info);
        if (!VOsCreateProcess(command, command, NORMAL_PRIORITY_CLASS, g_installDirectory, &info)) {
            LogPrintf("ERROR: unable to execute command '%s'\n%s\n\n", command, LastErrorText());
            return FALSE;
        }
        VOsWaitForSingleObject(info.hProcess, LAUNCH_WAIT_MS);
        VOsCloseHandle(info.hThread);
        VOsCloseHandle(info.hProcess);
    }
    return TRUE;
}
