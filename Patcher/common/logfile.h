/*
 * logfile.h -- the pre-patch's run log, and the small helpers that every
 * part of the program uses to build file names and to turn error codes into
 * log text.
 *
 * The log is one process-wide buffer of text with CR LF line ends (no CR is
 * stored but the one put before each LF) and no terminating NUL.  Its clean
 * flag says whether anything has been appended since the header was
 * written; it decides between the two success lines of the result.
 */
#ifndef PATCHER_COMMON_LOGFILE_H
#define PATCHER_COMMON_LOGFILE_H

#include "vellum/common/growablearray.h"
#include "vellum/os/types.h"

/* The log grows in steps of this many bytes. */
#define LOG_GRANULARITY 2048
/* LogPrintf formats into a buffer of this size; longer text is cut. */
#define LOG_LINE_SIZE 1024
/* ErrorText's shared buffer. */
#define ERROR_TEXT_SIZE 256

/* The log's storage; read by the tests. */
extern GrowableArray<char> g_runLog;

/* Appends text, one character at a time, storing every LF as CR LF and
 * dropping every CR.  NULL: error 87, nothing else changes. */
void LogAppend(const char *text);

/* printf-style append, cut to its first 1023 characters. */
void LogPrintf(const char *format, ...) __attribute__((format(printf, 1, 2)));

BOOL LogIsClean(void);
/* The run's result line for the log as it stands: failed, successful, or
 * succeeded with warnings (the log is not clean). */
const char *RunResultLine(int failed);
void LogSetClean(void);

/* A NUL-terminated copy of the whole log from the memory manager, or NULL
 * when none can be made; release it with LogFreeText (NULL is ignored). */
char *LogCopyText(void);
void LogFreeText(char *text);

/* Writes the log to a new file at path, replacing an old one.  A file that
 * cannot be written completely, or whose close fails, is deleted.  NULL: 87,
 * FALSE. */
BOOL LogWriteFile(const char *path);

/* Releases the log's storage and makes it clean again. */
void LogFree(void);

/* The system's or the library's text for code, without its line end, in
 * one buffer shared by every call (each call overwrites the last text);
 * "error 0x%08x" when there is no text. */
const char *ErrorText(DWORD code);
/* ErrorText of the calling thread's last error. */
const char *LastErrorText(void);
/* Replaces the trailing CRs and LFs of text by NULs. */
void StripLineEnd(char *text);

/* The file-name part of path: behind its last '\' (and behind a drive's
 * ':'); a '/' is an ordinary character. */
const char *PathFileName(const char *path);
/* Cuts the file-name part and the separator before it off path in place.
 * NULL: 87. */
void PathStripFileName(char *path);
/* Joins name to directory (a buffer of size bytes) with exactly one '\'
 * between them; returns the length of the result, cut to size - 1. */
int PathAppend(char *directory, const char *name, int size);

#endif /* PATCHER_COMMON_LOGFILE_H */
