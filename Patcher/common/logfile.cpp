/*
 * logfile.cpp -- the run log, its file, and the path and error-text
 * helpers.
 */
#include "Patcher/common/logfile.h"

#include <stdarg.h>

#include "vellum/err/err.h"
#include "vellum/mem/mem.h"
#include "vellum/os/file.h"
#include "vellum/str/str.h"

// Collects the run's messages in one in-memory buffer and hands them out as a string copy or a
// file; beside that it turns error codes into text and takes backslash paths apart and together.
// Text passes through LogAppend to LogStore one character at a time, and each append clears the
// flag that RunResultLine reads through LogIsClean. The buffer, the flag and the error text are
// shared by the whole process.
GrowableArray<char> g_runLog;
static BOOL g_logClean = TRUE;
static char g_errorText[ERROR_TEXT_SIZE];

static void LogStore(char c)
{
    g_runLog.Reserve(1);
    g_runLog.data[g_runLog.count++] = c;
}

// An empty string also marks the log as no longer clean, though it stores nothing.
void LogAppend(const char *text)
{
    if (text == NULL) {
        VErrSetLastError(ERROR_INVALID_PARAMETER);
        return;
    }
    g_logClean = FALSE;
    g_runLog.granularity = LOG_GRANULARITY;
    for (; *text; ++text) {
        // Dropping CR here and adding one before each LF gives the same result for both line-end
        // styles: "a\r\n" and "a\n" are both stored as "a\r\n", never "a\r\r\n".
        if (*text == '\r')
            continue;
        if (*text == '\n')
            LogStore('\r');
        LogStore(*text);
    }
}

void LogPrintf(const char *format, ...)
{
    char line[LOG_LINE_SIZE];
    va_list args;
    va_start(args, format);
    VStrPrintfV(line, LOG_LINE_SIZE, format, args);
    va_end(args);
    line[LOG_LINE_SIZE - 1] = '\0';
    LogAppend(line);
}

BOOL LogIsClean(void)
{
    return g_logClean;
}

// The answer must be fetched before the line itself is appended, since that append clears the
// flag.
const char *RunResultLine(int failed)
{
    if (failed)
        return "RESULT: Prepatch failed\n\n";
    if (LogIsClean())
        return "RESULT: Prepatch successful\n\n";
    return "RESULT: Prepatch succeeded with warnings noted above\n\n";
}

void LogSetClean(void)
{
    g_logClean = TRUE;
}

char *LogCopyText(void)
{
    char *text = (char *)VMemAlloc(g_runLog.count + 1, __FILE__, __LINE__, 0);
    if (text == NULL)
        return NULL;
    // An empty log may have no storage yet, so the copy is skipped and the caller gets "", not
    // NULL.
    if (g_runLog.count)
        VMemCopy(text, g_runLog.data, g_runLog.count);
    text[g_runLog.count] = '\0';
    return text;
}

void LogFreeText(char *text)
{
    if (text != NULL)
        VMemFree(text, __FILE__, __LINE__, 0);
}

BOOL LogWriteFile(const char *path)
{
    if (path == NULL) {
        VErrSetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    HANDLE file = VOsCreateFile(path, GENERIC_WRITE, 0, CREATE_ALWAYS, 0);
    if (file == INVALID_HANDLE_VALUE)
        return FALSE;
    DWORD written = 0;
    BOOL ok = VOsWriteFile(file, g_runLog.data, g_runLog.count, &written)
              && written == g_runLog.count;
    /* A close that fails may have lost what the write left to the system:
     * the file is then not known to be whole, like one written short. */
    if (!VOsCloseHandle(file))
        ok = FALSE;
    // The delete comes after the close because the file was opened without sharing, which on
    // Windows would block it.
    if (!ok) {
        VOsDeleteFile(path);
        return FALSE;
    }
    return TRUE;
}

void LogFree(void)
{
    if (g_runLog.data != NULL)
        VMemFree(g_runLog.data, VTypeTag<char>::Name(), VMEM_LINE_TYPE, 0);
    g_runLog.data = NULL;
    g_runLog.capacity = 0;
    g_runLog.count = 0;
    g_logClean = TRUE;
}

void StripLineEnd(char *text)
{
    if (text == NULL || text[0] == '\0')
        return;
    for (char *p = text + VStrLen(text) - 1; (*p == '\r' || *p == '\n'); --p) {
        *p = '\0';
        // Text made only of line ends stops here, before p could step in front of the buffer.
        if (p == text)
            break;
    }
}

const char *ErrorText(DWORD code)
{
    g_errorText[0] = '\0';
    if (VErrGetErrorText(code, g_errorText, ERROR_TEXT_SIZE) && g_errorText[0] != '\0') {
        StripLineEnd(g_errorText);
        return g_errorText;
    }
    VStrPrintf(g_errorText, ERROR_TEXT_SIZE, "error 0x%08x", (unsigned)code);
    return g_errorText;
}

const char *LastErrorText(void)
{
    return ErrorText(VErrGetLastError());
}

const char *PathFileName(const char *path)
{
    const char *colon = VStrChrR(path, ':');
    const char *rest = colon ? colon + 1 : path;
    const char *slash = VStrChrR(rest, '\\');
    return slash ? slash + 1 : rest;
}

void PathStripFileName(char *path)
{
    if (path == NULL) {
        VErrSetLastError(ERROR_INVALID_PARAMETER);
        return;
    }
    // The name points into path itself, so name[-1] is its separator: "C:\dir\a.txt" becomes
    // "C:\dir", and a bare "a.txt" becomes empty.
    char *name = (char *)PathFileName(path);
    if (name != path)
        name[-1] = '\0';
    else
        path[0] = '\0';
}

int PathAppend(char *directory, const char *name, int size)
{
    int length = VStrLen(directory);
    while (length > 0 && directory[length - 1] == '\\')
        directory[--length] = '\0';
    VStrAppend(directory, "\\", size);
    while (*name == '\\')
        ++name;
    return VStrAppend(directory, name, size);
}
