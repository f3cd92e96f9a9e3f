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
 * A joined path that does not fit is its command's invalid argument: cut,
 * it would name another file (a shorter name that happens to exist).
 *
 * Extract's temporary file has a short name of its own in the target's
 * directory ("~pp", the writer's process id and a sequence number in
 * hexadecimal, ".tmp"): it fits wherever a short target does, is created
 * only where no file is, so a user's file is never replaced, and tells
 * which process wrote it.  The first Extract of a run into a directory
 * removes the temporaries that runs killed there left, those whose
 * process has ended (or whose id a later process has taken); a run still
 * going keeps its own.
 *
 * A rehearsal (g_scriptRehearsal) runs the same lines with the same
 * checks and log texts but changes nothing: Delete looks for its file,
 * Extract loads its file from the archive and tries the target's
 * directory with a temporary file that it removes at once, and the
 * launch looks for each queued program.  What the rehearsed lines would
 * have extracted or deleted is remembered, so that later lines see the
 * installation as the real run would.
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
#include "vellum/os/process.h"
#include "vellum/os/spawn.h"
#include "vellum/str/str.h"

#define COMMAND_WORD_SIZE 128
#define LAUNCH_WAIT_MS 2000
/* Extract's temporary file: prefix, 8 hex digits of the process id, 4 of
 * the sequence number, suffix. */
#define EXTRACT_TEMP_PREFIX "~pp"
#define EXTRACT_TEMP_SUFFIX ".tmp"
#define EXTRACT_TEMP_NAME_LENGTH 19
/* Names tried before giving up on a directory full of others' files. */
#define EXTRACT_TEMP_TRIES 256
/* A process that started this long after a temporary file's last write
 * cannot have written it.  Generous: the file's time may come from
 * another machine's clock (an installation on a network share). */
#define ID_REUSE_MARGIN_SECONDS 3600
/* Directories whose stale temporaries this run has removed already; more
 * than fit only costs a second look. */
#define CLEANED_DIRECTORY_SLOTS 16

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

BOOL g_scriptRehearsal;
SCRIPTAUTHPROC g_scriptAuthenticate;

/* The rehearsal's changes: '+' (extracted) or '-' (deleted) and the path,
 * NUL-terminated, one after another; the last entry of a path counts. */
static GrowableArray<char> s_rehearsedChanges(COMMAND_QUEUE_GRANULARITY);

static void NoteRehearsedChange(char change, const char *path)
{
    s_rehearsedChanges.Add(change);
    s_rehearsedChanges.Append(path, (DWORD)VStrLen(path) + 1);
}

/* A path's attributes as the real run would find them at this line. */
static DWORD RehearsedAttributes(const char *path)
{
    char found = 0;
    for (DWORD i = 0; i < s_rehearsedChanges.count; i += (DWORD)VStrLen(s_rehearsedChanges.data + i + 1) + 2)
        if (VStrCmpI(s_rehearsedChanges.data + i + 1, path, PREPATCH_PATH_SIZE) == 0)
            found = s_rehearsedChanges.data[i];
    if (found == '+')
        return FILE_ATTRIBUTE_NORMAL;
    if (found == '-')
        return INVALID_FILE_ATTRIBUTES;
    return VOsGetFileAttributes(path);
}

static void FreeRehearsedChanges(void)
{
    if (s_rehearsedChanges.data != NULL)
        VMemFree(s_rehearsedChanges.data, VTypeTag<char>::Name(), VMEM_LINE_TYPE, 0);
    s_rehearsedChanges.data = NULL;
    s_rehearsedChanges.capacity = 0;
    s_rehearsedChanges.count = 0;
}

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
    if (result && g_commandQueue.count == 0 && !QueueCommand(UPDATER_PROGRAM)) {
        LogPrintf("ERROR: unable to execute command '%s'\n%s\n\n", UPDATER_PROGRAM, LastErrorText());
        result = FALSE;
    }
    if (result) {
        g_commandQueue.Add('\0');
        result = LaunchQueuedCommands();
    }

    g_installDirectory = NULL;
    FreeCommandQueue();
    FreeRehearsedChanges();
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
        if (g_scriptAuthenticate != NULL)
            g_scriptAuthenticate(g_currentArchive, &authResult);
        else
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
    ForgetCleanedDirectories();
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

BOOL JoinPath(char *path, const char *directory, const char *name)
{
    int directoryLength = VStrLen(directory);
    while (directoryLength > 0 && directory[directoryLength - 1] == '\\')
        --directoryLength;
    while (*name == '\\')
        ++name;
    if (directoryLength + 1 + VStrLen(name) >= PREPATCH_PATH_SIZE) {
        path[0] = '\0';
        VErrSetLastError(ERROR_FILENAME_EXCED_RANGE);
        return FALSE;
    }
    VStrCopy(path, directory, PREPATCH_PATH_SIZE);
    PathAppend(path, name, PREPATCH_PATH_SIZE);
    return TRUE;
}

BOOL JoinInstallPath(char *path, const char *name)
{
    return JoinPath(path, g_installDirectory, name);
}

BOOL CmdDelete(char *rest)
{
    char name[PREPATCH_PATH_SIZE];
    if (!NextNameArgument(&rest, name)) {
        LogAppend("ERROR: invalid argument to delete command\n\n");
        return FALSE;
    }
    char path[PREPATCH_PATH_SIZE];
    if (!JoinInstallPath(path, name)) {
        LogAppend("ERROR: invalid argument to delete command\n\n");
        return FALSE;
    }
    if (g_scriptRehearsal) {
        DWORD attributes = RehearsedAttributes(path);
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            VErrSetLastError(attributes == INVALID_FILE_ATTRIBUTES ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
            LogPrintf("WARNING: unable to delete file '%s'\n%s\n\n", path, LastErrorText());
        } else {
            NoteRehearsedChange('-', path);
        }
        return TRUE;
    }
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

/* The process id of a temporary file's name, FALSE for any other name. */
static BOOL ParseTempName(const char *name, DWORD *processId)
{
    const int prefixLength = (int)sizeof EXTRACT_TEMP_PREFIX - 1;
    if (VStrLen(name) != EXTRACT_TEMP_NAME_LENGTH || VStrCmpI(name, EXTRACT_TEMP_PREFIX, prefixLength) != 0
        || VStrCmpI(name + EXTRACT_TEMP_NAME_LENGTH - 4, EXTRACT_TEMP_SUFFIX, 4) != 0)
        return FALSE;
    DWORD id = 0;
    for (int i = prefixLength; i < EXTRACT_TEMP_NAME_LENGTH - 4; ++i) {
        char c = name[i];
        DWORD digit;
        if (c >= '0' && c <= '9')
            digit = (DWORD)(c - '0');
        else if (c >= 'A' && c <= 'F')
            digit = (DWORD)(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f')
            digit = (DWORD)(c - 'a' + 10);
        else
            return FALSE;
        if (i < prefixLength + 8)
            id = id << 4 | digit;
    }
    *processId = id;
    return TRUE;
}

/* TRUE when a temporary file of that name fits into the directory. */
static BOOL TempFits(const char *directory)
{
    return VStrLen(directory) + 1 + EXTRACT_TEMP_NAME_LENGTH < PREPATCH_PATH_SIZE;
}

static BOOL RemoveStaleTemp(const char *name, void *context)
{
    const char *directory = (const char *)context;
    DWORD owner = 0;
    if (!ParseTempName(name, &owner))
        return TRUE;
    char path[PREPATCH_PATH_SIZE];
    VStrCopy(path, directory, PREPATCH_PATH_SIZE);
    PathAppend(path, name, PREPATCH_PATH_SIZE);
    /* One of this process's own is stale too: its temporaries never
     * outlive the Extract that made them, and none runs now, so it is
     * left by an earlier process that had the same id.  So is one whose
     * id a process has taken that started well after the file was last
     * written: ids are reused, and that process cannot have written it. */
    if (owner != VOsGetCurrentProcessId() && VOsIsProcessRunning(owner)) {
        long long started = 0, written = 0;
        if (!VOsGetProcessStartSeconds(owner, &started) || !VOsGetFileWriteSeconds(path, &written)
            || started <= written + ID_REUSE_MARGIN_SECONDS)
            return TRUE;
    }
    VOsDeleteFile(path);
    return TRUE;
}

static char s_cleanedDirectories[CLEANED_DIRECTORY_SLOTS][PREPATCH_PATH_SIZE];
static int s_cleanedCount, s_cleanedNext;

void ForgetCleanedDirectories(void)
{
    s_cleanedCount = 0;
    s_cleanedNext = 0;
}

/* Removes the stale temporaries of a directory, once in a run. */
static void CleanDirectoryOnce(const char *directory)
{
    for (int i = 0; i < s_cleanedCount; ++i)
        if (VStrCmpI(s_cleanedDirectories[i], directory, PREPATCH_PATH_SIZE) == 0)
            return;
    VStrCopy(s_cleanedDirectories[s_cleanedNext], directory, PREPATCH_PATH_SIZE);
    s_cleanedNext = (s_cleanedNext + 1) % CLEANED_DIRECTORY_SLOTS;
    if (s_cleanedCount < CLEANED_DIRECTORY_SLOTS)
        ++s_cleanedCount;
    /* What cannot be listed or removed is only not cleaned: the Extract
     * itself does not depend on it. */
    DWORD error = VErrGetLastError();
    VOsListDirectory(directory, RemoveStaleTemp, (void *)directory);
    VErrSetLastError(error);
}

/*
 * Creates a temporary file for the target `path`: in the target's
 * directory, else (a deep directory with a short name) in the
 * installation directory, where the rename still stays on one volume.
 * Its path goes to `temp`.  When no temporary name fits anywhere, the
 * target itself is written, as a last resort: *inPlace is then TRUE.
 */
static HANDLE CreateTempIn(const char *directory, char *temp);

static HANDLE CreateExtractTemp(const char *path, char *temp, BOOL *inPlace)
{
    *inPlace = FALSE;
    char directory[PREPATCH_PATH_SIZE];
    VStrCopy(directory, path, PREPATCH_PATH_SIZE);
    PathStripFileName(directory);
    if (!TempFits(directory)) {
        VStrCopy(directory, g_installDirectory, PREPATCH_PATH_SIZE);
        int length = VStrLen(directory);
        while (length > 0 && directory[length - 1] == '\\')
            directory[--length] = '\0';
    }
    if (!TempFits(directory)) {
        *inPlace = TRUE;
        VStrCopy(temp, path, PREPATCH_PATH_SIZE);
        return VOsCreateFile(temp, GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
    }
    CleanDirectoryOnce(directory);
    return CreateTempIn(directory, temp);
}

/* A new temporary file in `directory` (its path to `temp`), never over a
 * file that is there. */
static HANDLE CreateTempIn(const char *directory, char *temp)
{
    static DWORD s_sequence;
    DWORD processId = VOsGetCurrentProcessId();
    for (int attempt = 0; attempt < EXTRACT_TEMP_TRIES; ++attempt) {
        char name[EXTRACT_TEMP_NAME_LENGTH + 1];
        VStrPrintf(name, sizeof name, EXTRACT_TEMP_PREFIX "%08X%04X" EXTRACT_TEMP_SUFFIX, (unsigned)processId,
                   (unsigned)(s_sequence++ & 0xFFFF));
        VStrCopy(temp, directory, PREPATCH_PATH_SIZE);
        PathAppend(temp, name, PREPATCH_PATH_SIZE);
        HANDLE file = VOsCreateFile(temp, GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
        if (file != INVALID_HANDLE_VALUE)
            return file;
        DWORD error = VErrGetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)
            return INVALID_HANDLE_VALUE;
    }
    return INVALID_HANDLE_VALUE;
}

/*
 * The rehearsal of writing the target `path`: the target's directory must
 * exist (Extract creates none), and a temporary file is created where the
 * real run would create its own, and removed again; no cleaning.
 */
static BOOL RehearseTargetWrite(const char *path)
{
    char directory[PREPATCH_PATH_SIZE];
    VStrCopy(directory, path, PREPATCH_PATH_SIZE);
    PathStripFileName(directory);
    DWORD attributes = RehearsedAttributes(directory);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        VErrSetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    if (!TempFits(directory)) {
        VStrCopy(directory, g_installDirectory, PREPATCH_PATH_SIZE);
        int length = VStrLen(directory);
        while (length > 0 && directory[length - 1] == '\\')
            directory[--length] = '\0';
    }
    if (!TempFits(directory))
        return TRUE; /* the real run writes the target in place: its check above stands */
    char temp[PREPATCH_PATH_SIZE];
    HANDLE file = CreateTempIn(directory, temp);
    if (file == INVALID_HANDLE_VALUE)
        return FALSE;
    VOsCloseHandle(file);
    VOsDeleteFile(temp);
    return TRUE;
}

/* A target that exists must be one this program may write: checked by
 * opening it for writing without changing it, as creating it would.  On
 * FALSE the last error is the open's. */
static BOOL TargetWritable(const char *path)
{
    if (VOsGetFileAttributes(path) == INVALID_FILE_ATTRIBUTES)
        return TRUE;
    HANDLE target = VOsCreateFile(path, GENERIC_WRITE, 0, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (target == INVALID_HANDLE_VALUE)
        return FALSE;
    VOsCloseHandle(target);
    return TRUE;
}

/* The rehearsal of an Extract: the target could be written, and later
 * lines see it as extracted. */
static BOOL RehearseExtract(const char *path)
{
    if (!RehearseTargetWrite(path)) {
        LogPrintf("ERROR: unable to create file '%s'\n%s\n\n", path, LastErrorText());
        return FALSE;
    }
    NoteRehearsedChange('+', path);
    return TRUE;
}

/* Writes the whole data in one write and closes the file, on every path. */
static BOOL WriteAndClose(HANDLE file, const BYTE *data, DWORD size, const char *path)
{
    DWORD written = 0;
    if (!VOsWriteFile(file, data, size, &written) || written != size) {
        LogPrintf("ERROR: unable to write file '%s'\n%s\n\n", path, LastErrorText());
        VOsCloseHandle(file);
        return FALSE;
    }
    if (!VOsCloseHandle(file)) {
        LogPrintf("ERROR: unable to output file '%s'\n%s\n\n", path, LastErrorText());
        return FALSE;
    }
    return TRUE;
}

/* Puts the completely written temporary file in the target's place. */
static BOOL PlaceTemp(const char *temp, const char *path)
{
    if (VOsMoveFileReplace(temp, path))
        return TRUE;
    LogPrintf("ERROR: unable to create file '%s'\n%s\n\n", path, LastErrorText());
    return FALSE;
}

/* Writes the target through a temporary file beside it, which is removed
 * again when anything fails. */
static BOOL WriteTarget(const char *path, const BYTE *data, DWORD size)
{
    char temp[PREPATCH_PATH_SIZE];
    BOOL inPlace = FALSE;
    HANDLE file = CreateExtractTemp(path, temp, &inPlace);
    if (file == INVALID_HANDLE_VALUE) {
        LogPrintf("ERROR: unable to create file '%s'\n%s\n\n", path, LastErrorText());
        return FALSE;
    }
    BOOL result = WriteAndClose(file, data, size, path) && (inPlace || PlaceTemp(temp, path));
    /* Written in place, a file not completely written stays as it is. */
    if (!result && !inPlace)
        VOsDeleteFile(temp);
    return result;
}

BOOL CmdExtract(char *rest)
{
    char name[PREPATCH_PATH_SIZE], path[PREPATCH_PATH_SIZE];
    if (!NextNameArgument(&rest, name) || !JoinInstallPath(path, name)) {
        LogAppend("ERROR: invalid argument to EXTRACT command\n\n");
        return FALSE;
    }
    DWORD size = 0;
    BOOL result;
    if (!LoadIntoExtractBlock(name, &size)) {
        LogPrintf("ERROR: unable to load file '%s' from patch archive\n%s\n\n", name, LastErrorText());
        result = FALSE;
    } else if (!TargetWritable(path)) {
        LogPrintf("ERROR: unable to create file '%s'\n%s\n\n", path, LastErrorText());
        result = FALSE;
    } else if (g_scriptRehearsal) {
        result = RehearseExtract(path);
    } else {
        result = WriteTarget(path, s_extractBlock.data, size);
    }
    if (!s_extractBlock.kept)
        ReleaseExtractBlock();
    return result;
}

BOOL CmdExecute(char *rest)
{
    char name[PREPATCH_PATH_SIZE];
    if (!NextNameArgument(&rest, name)) {
        LogAppend("ERROR: invalid argument to EXECUTE command\n\n");
        return FALSE;
    }
    if (!QueueCommand(name)) {
        LogAppend("ERROR: invalid argument to EXECUTE command\n\n");
        return FALSE;
    }
    return TRUE;
}

BOOL QueueCommand(const char *name)
{
    char path[PREPATCH_PATH_SIZE];
    if (!JoinInstallPath(path, name))
        return FALSE;
    g_commandQueue.Append(path, (DWORD)VStrLen(path) + 1);
    return TRUE;
}

BOOL LaunchQueuedCommands(void)
{
    if (g_commandQueue.count == 0 || g_commandQueue.data[0] == '\0')
        return TRUE;
    for (char *command = g_commandQueue.data; *command; command += VStrLen(command) + 1) {
        if (g_scriptRehearsal) {
            DWORD attributes = RehearsedAttributes(command);
            if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                VErrSetLastError(attributes == INVALID_FILE_ATTRIBUTES ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
                LogPrintf("ERROR: unable to execute command '%s'\n%s\n\n", command, LastErrorText());
                return FALSE;
            }
            continue;
        }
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
