/*
 * errlog.h -- error log files: one text file under "Errors\" beside the
 * executable for every critical error, with a header, the error's text,
 * two stack traces, the registers (when a thread context is given) and a
 * dump of the stack.
 *
 * Writing a log takes nothing from the memory manager: buffers on the
 * stack, platform calls and the bounded string helpers only.  None of these
 * calls reports through the last error unless it says so; the platform
 * calls they make may leave any value there.  A `file` argument is an open
 * handle the caller owns and closes; a write that fails is not reported.
 */
#ifndef VELLUM_REPORT_ERRLOG_H
#define VELLUM_REPORT_ERRLOG_H

#include "vellum/os/types.h"
#include "vellum/os/debug.h"
#include "vellum/os/debughelp.h"
#include "vellum/os/system.h"

/* The loaded debug-help library and its eleven functions, in the order
 * they are looked up.  The module is NULL while it is not loaded. */
typedef struct VERRDEBUGHELP {
    HMODULE module;
    VOSSTACKWALKPROC StackWalk;
    VOSSYMFUNCTIONTABLEACCESSPROC SymFunctionTableAccess;
    VOSSYMGETLINEFROMADDRPROC SymGetLineFromAddr;
    VOSSYMGETMODULEBASEPROC SymGetModuleBase;
    VOSSYMGETMODULEINFOPROC SymGetModuleInfo;
    VOSSYMGETOPTIONSPROC SymGetOptions;
    VOSSYMGETSYMFROMADDRPROC SymGetSymFromAddr;
    VOSSYMINITIALIZEPROC SymInitialize;
    VOSSYMSETOPTIONSPROC SymSetOptions;
    VOSSYMENUMERATEMODULESPROC SymEnumerateModules;
    VOSSYMENUMERATESYMBOLSPROC SymEnumerateSymbols;
} VERRDEBUGHELP;

/* The process's debug-help table (empty until VErrLoadDebugHelp). */
extern VERRDEBUGHELP g_verrDebugHelp;

/*
 * Writes one error log for `text` (the box text without its prompt) and
 * the thread context, or NULL: a new file "Errors\YYYY-MM-DD HH.MM.SS
 * Error.txt" ("... Crash.txt" with a context) beside the executable, or
 * beside it without "Errors\" when that folder cannot be made.  Both
 * arguments are only read.  A log that cannot be written is not written;
 * nothing is reported.
 */
void VErrWriteErrorLog(const char *text, const CONTEXT *context);

/* The line writer: formats one line (printf rules; NULL is an empty
 * line) cut to 1021 characters, adds CR LF and writes it to `file` in one
 * write. */
void VErrLogLine(HANDLE file, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

/* Writes CR LF and the text (NULL: none) with every bare LF made CR LF,
 * in one write, or in more for a text longer than about 2 KiB. */
void VErrLogText(HANDLE file, const char *text);

/* The line writer's type, as the header and body writers receive it. */
typedef void (*VERRLOGLINEPROC)(HANDLE file, const char *format, ...);

/* The header: program, local time (the caller's `time`, only read), user
 * and computer.  Writes nothing while another thread writes a log
 * section. */
void VErrLogHeader(VERRLOGLINEPROC logLine, HANDLE file, const SYSTEMTIME *time);

/*
 * The body: both stack traces, the registers and code (with a context
 * only) and the stack dump.  Without a context the traces start at the
 * caller of VErrShowError: this writer, VErrWriteErrorLog and
 * VErrShowError are skipped.  Writes nothing while another thread writes a
 * log section.
 */
void VErrLogDiagnostics(VERRLOGLINEPROC logLine, HANDLE file, const CONTEXT *context);

/* A hex dump of `count` bytes at `address` (count / 16 rows); with a
 * marker line pointing at the start byte, and then starting at the
 * 16-byte boundary below it.  Each row is checked for reading first; a
 * row that cannot be read is written as such. */
void VErrLogHexDump(VERRLOGLINEPROC logLine, HANDLE file, ULONG_PTR address, DWORD count,
                    BOOL marker);

/* Fills the debug-help table: TRUE when the library is (already) loaded
 * with all eleven functions; FALSE with the table empty otherwise, the
 * last error then the loader's code (from loading the library, or from
 * looking up the first function it lacks, the library freed again).  The
 * library stays loaded until VErrFreeDebugHelp or the end of the program. */
BOOL VErrLoadDebugHelp(void);

/* Frees the debug-help library, when loaded, and empties the table. */
void VErrFreeDebugHelp(void);

/*
 * Names the module of a code address and its place there: the module's
 * path (or "<unknown>") into the caller's buffer of pathSize bytes, the PE
 * section number (from 1; 0 when none holds it) and the offset in that
 * section.  Every read of the module's headers is checked first.  TRUE
 * when the module is known (a module of another format has no sections);
 * FALSE when the address lies in no allocation or its module has no name,
 * the path then "<unknown>" and section and offset 0.
 */
BOOL VErrGetLogicalAddress(const void *address, char *modulePath, DWORD pathSize,
                           DWORD *section, ULONG_PTR *offset);

#endif /* VELLUM_REPORT_ERRLOG_H */
