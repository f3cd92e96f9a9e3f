/*
 * errlog.cpp -- error log files: the file's name and place, the line
 * writers, the header, the stack traces through the debug-help library and
 * by frame pointers, the registers and the hex dumps.
 *
 * Addresses are printed at the width of a pointer: 8 hex digits on the
 * 32-bit Windows program, 16 on a 64-bit host.
 */
#include "vellum/report/errlog.h"

#include <stdarg.h>

#include "vellum/os/error.h"
#include "vellum/os/file.h"
#include "vellum/os/library.h"
#include "vellum/os/memory_query.h"
#include "vellum/os/module.h"
#include "vellum/os/process.h"
#include "vellum/os/sync.h"
#include "vellum/str/str.h"

// Writes an error log file: VErrWriteErrorLog picks the path, then sends the header, the message
// text and the diagnostics to one handle in that order. The section writers pass their lines
// through a VERRLOGLINEPROC, for which VErrLogLine is supplied here. Given a saved CONTEXT, the
// traces, registers and dumps start from it; without one they start at the current position and
// leave out the reporting frames. Two pieces of state are shared: the debug-help table and the
// writer guard. The header and the diagnostics each take the guard separately and are left out
// whole when it is held; the message text does not use it.
#define VERR_LINE_SIZE 1024      /* one line: at most 1021 characters and CR LF */
#define VERR_LINE_MAX 1021
#define VERR_RULE_WIDTH 78
#define VERR_TITLE_RULE_WIDTH 40
// Limits both traces, so that a damaged stack cannot keep them running. Skipped frames count as
// steps: with three left out, at most 97 are printed.
#define VERR_TRACE_STEPS 100
// Both dump sizes should stay multiples of 16, because VErrLogHexDump divides by 16 and drops the
// remainder.
#define VERR_STACK_DUMP_BYTES 1024
#define VERR_CODE_DUMP_BYTES 16
#define VERR_USER_NAME_SIZE 257
#define VERR_COMPUTER_NAME_SIZE 16
#define VERR_SYMBOL_NAME_SIZE 256

/* Frames left out of traces taken here: this module's body writer,
 * VErrWriteErrorLog and VErrShowError. */
#define VERR_OWN_FRAMES 3

#if defined(__x86_64__)
// The width in this format and VERR_ADDR_DIGITS must agree: the hex dump sizes its row buffer and
// places its marker columns by the digit count.
#define VERR_ADDR "%016lX"
#define VERR_ADDR_DIGITS 16
#define VERR_MACHINE IMAGE_FILE_MACHINE_AMD64
#else
#define VERR_ADDR "%08lX"
#define VERR_ADDR_DIGITS 8
#define VERR_MACHINE IMAGE_FILE_MACHINE_I386
#endif
/* An address for VERR_ADDR (unsigned long is pointer-sized on both). */
#define VERR_A(x) ((unsigned long)(ULONG_PTR)(x))

/* The dump and the frame walk read stack memory that belongs to other
 * frames (a sanitizer's guard zones among it), after checking that it can
 * be read: those reads are not instrumented. */
#define VERR_RAW_READS __attribute__((no_sanitize_address))

// A non-NULL module means that all the function pointers are set too, since VErrLoadDebugHelp
// stores the table only when complete. The other functions here test just that field.
VERRDEBUGHELP g_verrDebugHelp;

/* Keeps two threads from writing log sections at once. */
static volatile LONG s_writerGuard;

static const char *const s_monthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A NULL format gives an empty line, which the section writers use for spacing. A line that is too
// long is cut, but still gets its CR LF.
void VErrLogLine(HANDLE file, const char *format, ...)
{
    char line[VERR_LINE_SIZE];
    line[0] = '\0';
    if (format) {
        va_list args;
        va_start(args, format);
        // The limit of 1022 counts the NUL, so 1021 characters remain at most; CR LF and the NUL
        // then fill the 1024 bytes exactly.
        VStrPrintfV(line, VERR_LINE_MAX + 1, format, args);
        va_end(args);
    }
    VStrAppend(line, "\r\n", sizeof(line));
    DWORD written;
    VOsWriteFile(file, line, (DWORD)VStrLen(line), &written);
}

// Starts with a line end, which sets the text off from the header, and turns each bare LF into CR
// LF. An existing CR LF is kept as it is, and NULL counts as empty text. Unlike VErrLogLine it
// does not cut long text and adds no line end after it.
void VErrLogText(HANDLE file, const char *text)
{
    /* Room for a box text with every line end doubled; a longer text goes
     * out in more than one write. */
    char buffer[2 * VERR_LINE_SIZE + 8];
    DWORD used = 0;
    DWORD written;
    buffer[used++] = '\r';
    buffer[used++] = '\n';
    const char *p = text ? text : "";
    for (; *p; ++p) {
        // One character can take two bytes, CR and LF, so room for both is checked before either
        // is stored. A full buffer is written out and filled again from its start.
        if (used + 2 > sizeof(buffer)) {
            VOsWriteFile(file, buffer, used, &written);
            used = 0;
        }
        // The test for the first character comes first because p[-1] would otherwise read before
        // the text.
        if (*p == '\n' && (p == text || p[-1] != '\r'))
            buffer[used++] = '\r';
        buffer[used++] = *p;
    }
    VOsWriteFile(file, buffer, used, &written);
}

// The width must not exceed VERR_RULE_WIDTH, which sizes the buffer.
static void LogRule(VERRLOGLINEPROC logLine, HANDLE file, char c, int width)
{
    char rule[VERR_RULE_WIDTH + 1];
    VMemFill(rule, (DWORD)width, (BYTE)c);
    rule[width] = '\0';
    logLine(file, "%s", rule);
}

static void LogSectionTitle(VERRLOGLINEPROC logLine, HANDLE file, const char *title)
{
    logLine(file, NULL);
    LogRule(logLine, file, '-', VERR_TITLE_RULE_WIDTH);
    logLine(file, "    %s", title);
    LogRule(logLine, file, '-', VERR_TITLE_RULE_WIDTH);
    logLine(file, NULL);
}

/* Takes the writer guard: FALSE (and nothing held) when another thread is
 * writing a log section. */
static BOOL EnterWriterGuard(void)
{
    // Only the caller that raises the count from 0 to 1 gets the guard; any other takes its
    // increment back and gives up without waiting. The guard does not know its owner, so a logLine
    // callback that calls VErrLogHeader or VErrLogDiagnostics again on the same thread is refused
    // too.
    if (VOsAtomicIncrement(&s_writerGuard) == 1)
        return TRUE;
    VOsAtomicDecrement(&s_writerGuard);
    return FALSE;
}

static void LeaveWriterGuard(void)
{
    VOsAtomicDecrement(&s_writerGuard);
}

// Writes the program's path, the time, the user and the computer between two rules. The time is
// passed in, so that the header can show the same moment as the file's name. Nothing is written
// when the guard is taken.
void VErrLogHeader(VERRLOGLINEPROC logLine, HANDLE file, const SYSTEMTIME *time)
{
    if (!EnterWriterGuard())
        return;
    char path[MAX_PATH];
    path[0] = '\0';
    VOsGetModuleFileName(NULL, path, sizeof(path));

    LogRule(logLine, file, '=', VERR_RULE_WIDTH);
    logLine(file, "%-10s%s", "Exe:", path);
    // Converts to a 12-hour clock: hour 0 gives 12 with A, 12 gives 12 with P, and 15 gives 3 with
    // P.
    int hour = time->wHour % 12;
    if (hour == 0)
        hour = 12;
    const char *month =
        time->wMonth >= 1 && time->wMonth <= 12 ? s_monthNames[time->wMonth - 1] : "???";
    logLine(file, "%-10s%3s %2d, %4d %2d:%02d:%02d.%03d %cM", "Time:", month, time->wDay,
            time->wYear, hour, time->wMinute, time->wSecond, time->wMilliseconds,
            time->wHour < 12 ? 'A' : 'P');

    char name[VERR_USER_NAME_SIZE];
    DWORD size = sizeof(name);
    logLine(file, "%-10s%s", "User:", VOsGetUserName(name, &size) ? name : "<unknown>");
    char computer[VERR_COMPUTER_NAME_SIZE];
    // Set again because the user-name call was given the address of size and may have changed it.
    size = sizeof(computer);
    logLine(file, "%-10s%s", "Computer:",
            VOsGetComputerName(computer, &size) ? computer : "<unknown>");
    LogRule(logLine, file, '-', VERR_RULE_WIDTH);
    LeaveWriterGuard();
}

// Loads the library and looks up every function, all or nothing: one missing name releases the
// library and leaves g_verrDebugHelp as it was. A second call finds the module set and returns
// TRUE at once, without loading again, so calls are not counted and one VErrFreeDebugHelp undoes
// them.
BOOL VErrLoadDebugHelp(void)
{
    if (g_verrDebugHelp.module)
        return TRUE;
    HMODULE module = VOsLoadLibrary("dbghelp.dll");
    if (!module)
        return FALSE;

    // The order matters: the assignments below take each pointer by its index in this list, and
    // the casts would hide a mismatch from the compiler.
    static const char *const names[] = {
        "StackWalk",         "SymFunctionTableAccess", "SymGetLineFromAddr", "SymGetModuleBase",
        "SymGetModuleInfo",  "SymGetOptions",          "SymGetSymFromAddr",  "SymInitialize",
        "SymSetOptions",     "SymEnumerateModules",    "SymEnumerateSymbols",
    };
    VOSPROC procs[sizeof(names) / sizeof(names[0])];
    for (DWORD i = 0; i < sizeof(names) / sizeof(names[0]); ++i) {
        procs[i] = VOsGetProcAddress(module, names[i]);
        if (!procs[i]) {
            // Saved before the library is freed, which could replace it; LogDebugHelpTrace prints
            // this code as the reason.
            DWORD error = VOsGetLastError();
            VOsFreeLibrary(module);
            VOsSetLastError(error);
            return FALSE;
        }
    }
    VERRDEBUGHELP table;
    table.StackWalk = (VOSSTACKWALKPROC)procs[0];
    table.SymFunctionTableAccess = (VOSSYMFUNCTIONTABLEACCESSPROC)procs[1];
    table.SymGetLineFromAddr = (VOSSYMGETLINEFROMADDRPROC)procs[2];
    table.SymGetModuleBase = (VOSSYMGETMODULEBASEPROC)procs[3];
    table.SymGetModuleInfo = (VOSSYMGETMODULEINFOPROC)procs[4];
    table.SymGetOptions = (VOSSYMGETOPTIONSPROC)procs[5];
    table.SymGetSymFromAddr = (VOSSYMGETSYMFROMADDRPROC)procs[6];
    table.SymInitialize = (VOSSYMINITIALIZEPROC)procs[7];
    table.SymSetOptions = (VOSSYMSETOPTIONSPROC)procs[8];
    table.SymEnumerateModules = (VOSSYMENUMERATEMODULESPROC)procs[9];
    table.SymEnumerateSymbols = (VOSSYMENUMERATESYMBOLSPROC)procs[10];
    table.module = module;
    g_verrDebugHelp = table;
    return TRUE;
}

void VErrFreeDebugHelp(void)
{
    if (g_verrDebugHelp.module)
        VOsFreeLibrary(g_verrDebugHelp.module);
    // Clearing the table drops pointers into the released library and lets a later
    // VErrLoadDebugHelp load it afresh. It also makes a repeated call harmless, as the module is
    // then NULL.
    VMemZero(&g_verrDebugHelp, sizeof(g_verrDebugHelp));
}

/* At program exit the debug-help library is released if still loaded. */
static struct VErrDebugHelpLifetime {
    ~VErrDebugHelpLifetime() { VErrFreeDebugHelp(); }
} s_debugHelpLifetime;

/* The part of a path after its last backslash. */
static const char *PathFilePart(const char *path)
{
    const char *slash = VStrChrR(path, '\\');
    return slash ? slash + 1 : path;
}

// Prints one frame as address, module, symbol+displacement and, when known, source file and line.
// The debug-help table must be loaded and the symbol handler initialized first. Each failed lookup
// has its own replacement text, so the address is printed in any case.
static void LogFrameLine(VERRLOGLINEPROC logLine, HANDLE file, HANDLE process, ULONG_PTR pc)
{
    const VERRDEBUGHELP *help = &g_verrDebugHelp;

    char module[MAX_PATH];
    IMAGEHLP_MODULE moduleInfo;
    VMemZero(&moduleInfo, sizeof(moduleInfo));
    moduleInfo.SizeOfStruct = sizeof(moduleInfo);
    if (help->SymGetModuleInfo(process, (VOSDBGADDR)pc, &moduleInfo))
        VStrCopy(module, PathFilePart(moduleInfo.ImageName), sizeof(module));
    else
        VStrCopy(module, "<unknown module>", sizeof(module));

    // The symbol record ends in its name, which runs on past the structure; the extra bytes are
    // the room for it. The union also gives the byte array the alignment the record needs.
    union {
        IMAGEHLP_SYMBOL symbol;
        BYTE bytes[sizeof(IMAGEHLP_SYMBOL) + VERR_SYMBOL_NAME_SIZE];
    } symbolBuffer;
    VMemZero(&symbolBuffer, sizeof(symbolBuffer));
    IMAGEHLP_SYMBOL *symbol = &symbolBuffer.symbol;
    symbol->SizeOfStruct = sizeof(IMAGEHLP_SYMBOL);
    symbol->Address = (VOSDBGADDR)pc;
    symbol->MaxNameLength = VERR_SYMBOL_NAME_SIZE;
    VOSDBGADDR displacement = 0;
    char symbolName[VERR_SYMBOL_NAME_SIZE + 1];
    BOOL haveSymbol = help->SymGetSymFromAddr(process, (VOSDBGADDR)pc, &displacement, symbol);
    if (haveSymbol) {
        // Ends the name even if the library filled all the room without a NUL, so that the copy
        // below stops inside the buffer.
        symbolBuffer.bytes[sizeof(symbolBuffer.bytes) - 1] = 0;
        VStrCopy(symbolName, symbol->Name, sizeof(symbolName));
    } else {
        VStrCopy(symbolName, "<unknown symbol>", sizeof(symbolName));
        displacement = 0;
    }

    IMAGEHLP_LINE line;
    VMemZero(&line, sizeof(line));
    line.SizeOfStruct = sizeof(line);
    DWORD lineDisplacement = 0;
    char source[MAX_PATH];
    // The line is looked up only for a known symbol. The file name pointer is tested as well,
    // since PathFilePart needs a string.
    if (haveSymbol &&
        help->SymGetLineFromAddr(process, (VOSDBGADDR)pc, &lineDisplacement, &line) &&
        line.FileName) {
        VStrCopy(source, PathFilePart(line.FileName), MAX_PATH);
        logLine(file, VERR_ADDR " %-12s %s+%d (%s,%d)", VERR_A(pc), module, symbolName,
                (int)displacement, source, (int)line.LineNumber);
    } else {
        logLine(file, VERR_ADDR " %-12s %s+%d", VERR_A(pc), module, symbolName,
                (int)displacement);
    }
}

// Walks the stack with the library's StackWalk from the given position and prints the frames after
// the first skipFrames. A failure to load or initialize puts an error line in the log instead, and
// VErrLogDiagnostics goes on to the manual trace, which does not need the library.
static void LogDebugHelpTrace(VERRLOGLINEPROC logLine, HANDLE file, ULONG_PTR pc,
                              ULONG_PTR frame, ULONG_PTR stack, int skipFrames)
{
    LogSectionTitle(logLine, file, "Stack Trace (Using DBGHELP.DLL)");
    // Remembered so that only a library loaded here is released at the end; one that the caller
    // had loaded stays loaded.
    BOOL wasLoaded = g_verrDebugHelp.module != NULL;
    if (!wasLoaded && !VErrLoadDebugHelp()) {
        logLine(file, "****  Couldn't load DBGHELP.DLL, error: %d", (int)VOsGetLastError());
        logLine(file, NULL);
        return;
    }
    const VERRDEBUGHELP *help = &g_verrDebugHelp;
    HANDLE process = VOsGetCurrentProcess();
    // Adds to the options already set rather than replacing them. SYMOPT_LOAD_LINES is what makes
    // the source lines in LogFrameLine available.
    help->SymSetOptions(help->SymGetOptions() | SYMOPT_DEFERRED_LOADS | SYMOPT_LOAD_LINES);
    if (!help->SymInitialize(process, NULL, TRUE)) {
        logLine(file, "****  Couldn't initialize Debug Help library, error: %d",
                (int)VOsGetLastError());
    } else {
        STACKFRAME stackFrame;
        VMemZero(&stackFrame, sizeof(stackFrame));
        stackFrame.AddrPC.Offset = (VOSDBGADDR)pc;
        stackFrame.AddrPC.Mode = AddrModeFlat;
        stackFrame.AddrFrame.Offset = (VOSDBGADDR)frame;
        stackFrame.AddrFrame.Mode = AddrModeFlat;
        stackFrame.AddrStack.Offset = (VOSDBGADDR)stack;
        stackFrame.AddrStack.Mode = AddrModeFlat;
        HANDLE thread = VOsGetCurrentThread();
        for (int step = 0; step < VERR_TRACE_STEPS; ++step) {
            if (!help->StackWalk(VERR_MACHINE, process, thread, &stackFrame, NULL, NULL,
                                 help->SymFunctionTableAccess, help->SymGetModuleBase, NULL))
                break;
            // A frame without an address is not printed, yet still uses up a step.
            if (stackFrame.AddrPC.Offset == 0)
                continue;
            if (step >= skipFrames)
                LogFrameLine(logLine, file, process, (ULONG_PTR)stackFrame.AddrPC.Offset);
        }
    }
    /* A library loaded for this trace is released again; the symbol
     * handler is left as it is. */
    if (!wasLoaded)
        VErrFreeDebugHelp();
    logLine(file, NULL);
}

/* Reads one pointer-sized word at an address known to be readable. */
VERR_RAW_READS static ULONG_PTR ReadWord(ULONG_PTR address)
{
    return *(const volatile ULONG_PTR *)address;
}

// Follows the chain of saved frame pointers without the debug-help library. A frame holds the
// caller's frame pointer at its address and the return address one word above. With 4-byte words
// and a frame at 0x0012FF00, the return address is read at 0x0012FF04 and the next frame from
// 0x0012FF00. Code that does not keep frame pointers breaks the chain.
static void LogManualTrace(VERRLOGLINEPROC logLine, HANDLE file, ULONG_PTR pc, ULONG_PTR frame,
                           int skipFrames)
{
    LogSectionTitle(logLine, file, "Stack Trace (Manual)");
    logLine(file, "Address  Frame    Logical addr  Module");
    logLine(file, NULL);
    const ULONG_PTR word = sizeof(ULONG_PTR);
    for (int step = 0; step < VERR_TRACE_STEPS; ++step) {
        if (step >= skipFrames) {
            char modulePath[MAX_PATH];
            DWORD section = 0;
            ULONG_PTR offset = 0;
            // The result can be ignored: on failure the outputs hold "<unknown>", section 0 and
            // offset 0, which are printed as they are.
            VErrGetLogicalAddress((const void *)pc, modulePath, sizeof(modulePath), &section,
                                  &offset);
            logLine(file, VERR_ADDR " " VERR_ADDR " %04X:" VERR_ADDR " %s", VERR_A(pc),
                    VERR_A(frame), (unsigned)section, VERR_A(offset), modulePath);
        }
        // Both words must be accessible before ReadWord touches them. The test is for writing, as
        // stack memory is writable, which also turns away pointers into code or constants.
        if (VOsIsBadWritePtr((void *)frame, 2 * word))
            break;
        pc = ReadWord(frame + word);
        ULONG_PTR next = ReadWord(frame);
        // The stack grows downwards, so a caller's frame must lie higher. Requiring that also
        // rules out a loop in the chain: from 0x0012FF00, a next frame of 0x0012FF40 is followed,
        // while 0x0012FEF0 or a misaligned 0x0012FF42 ends the trace.
        if (next % word != 0 || next <= frame || VOsIsBadWritePtr((void *)next, 2 * word))
            break;
        frame = next;
    }
}

static void LogRegisters(VERRLOGLINEPROC logLine, HANDLE file, const CONTEXT *context)
{
    LogSectionTitle(logLine, file, "x86 Registers");
    logLine(file, "EAX=" VERR_ADDR "  EBX=" VERR_ADDR "  ECX=" VERR_ADDR "  EDX=" VERR_ADDR
                  "  ESI=" VERR_ADDR,
            VERR_A(context->Eax), VERR_A(context->Ebx), VERR_A(context->Ecx),
            VERR_A(context->Edx), VERR_A(context->Esi));
    logLine(file, "EDI=" VERR_ADDR "  EBP=" VERR_ADDR "  ESP=" VERR_ADDR "  EIP=" VERR_ADDR
                  "  FLG=%08X",
            VERR_A(context->Edi), VERR_A(context->Ebp), VERR_A(context->Esp),
            VERR_A(context->Eip), (unsigned)context->EFlags);
    // Selectors are 16 bits wide; the mask keeps other bits of the context fields out of the
    // four-digit columns.
    logLine(file, "CS =%04X      DS =%04X      ES =%04X      SS =%04X      FS =%04X      GS =%04X",
            (unsigned)(context->SegCs & 0xFFFF), (unsigned)(context->SegDs & 0xFFFF),
            (unsigned)(context->SegEs & 0xFFFF), (unsigned)(context->SegSs & 0xFFFF),
            (unsigned)(context->SegFs & 0xFFFF), (unsigned)(context->SegGs & 0xFFFF));
    logLine(file, NULL);
}

// Dumps whole rows of 16 bytes, so a remainder of count is not shown. With marker, a line of
// asterisks above the rows points at the column of `address`, and the rows are moved to a 16-byte
// boundary to match; without it they start exactly at `address`.
VERR_RAW_READS void VErrLogHexDump(VERRLOGLINEPROC logLine, HANDLE file, ULONG_PTR address,
                                   DWORD count, BOOL marker)
{
    /* A row: the address and ": ", four groups of four bytes ("XX XX XX XX  "),
     * then the sixteen bytes as characters. */
    const int hexStart = VERR_ADDR_DIGITS + 2;
    const int charStart = hexStart + 4 * 13;
    const int rowWidth = charStart + 16;
    char row[VERR_ADDR_DIGITS + 2 + 4 * 13 + 16 + 1];

    DWORD rows = count / 16;
    DWORD m = (DWORD)(address & 15);
    if (marker) {
        VMemFill(row, (DWORD)rowWidth, ' ');
        row[rowWidth] = '\0';
        VMemCopy(row, "* = addr", 8);
        // Each byte takes three columns and each full group of four adds one more space. For an
        // address ending in A, m is 10, which gives 30 + 2 = 32 columns after hexStart.
        int hexColumn = hexStart + 3 * (int)m + (int)m / 4;
        row[hexColumn] = '*';
        row[hexColumn + 1] = '*';
        row[charStart + m] = '*';
        logLine(file, "%s", row);
        // Starting m bytes early would lose m bytes at the end, so one row is added: 1024 bytes
        // take 64 rows from an aligned address and 65 from any other.
        if (m != 0) {
            address -= m;
            rows += 1;
        }
    }
    for (DWORD r = 0; r < rows; ++r, address += 16) {
        // Checked row by row, so an unreadable stretch costs only its own rows and the dump goes
        // on behind it.
        if (VOsIsBadReadPtr((const void *)address, 16)) {
            logLine(file, VERR_ADDR ": <can't read from this address>", VERR_A(address));
            continue;
        }
        // Copied once, so that the hex and character columns agree even if the memory changes
        // meanwhile, as live stack memory can.
        BYTE bytes[16];
        for (int i = 0; i < 16; ++i)
            bytes[i] = ((const volatile BYTE *)address)[i];
        VStrPrintf(row, sizeof(row), VERR_ADDR ": ", VERR_A(address));
        for (int group = 0; group < 4; ++group) {
            const BYTE *b = bytes + 4 * group;
            int length = VStrLen(row);
            VStrPrintf(row + length, (int)sizeof(row) - length, "%02X %02X %02X %02X  ", b[0],
                       b[1], b[2], b[3]);
        }
        int length = VStrLen(row);
        // Bytes outside printable ASCII become dots, which keeps control characters and line ends
        // from breaking up the row.
        for (int i = 0; i < 16; ++i)
            row[length + i] = bytes[i] >= 0x20 && bytes[i] <= 0x7E ? (char)bytes[i] : '.';
        row[length + 16] = '\0';
        logLine(file, "%s", row);
    }
}

static void LogMemoryDump(VERRLOGLINEPROC logLine, HANDLE file, const CONTEXT *context,
                          ULONG_PTR stack)
{
    LogSectionTitle(logLine, file, "Memory Dump");
    // The code bytes are dumped only for a saved context, where EIP tells which instruction was
    // being executed. The stack is dumped either way, with the marker showing where ESP falls in
    // the first row.
    if (context) {
        logLine(file, "Code: %d bytes starting at (EIP = " VERR_ADDR ")", VERR_CODE_DUMP_BYTES,
                VERR_A(context->Eip));
        logLine(file, NULL);
        VErrLogHexDump(logLine, file, (ULONG_PTR)context->Eip, VERR_CODE_DUMP_BYTES, FALSE);
        logLine(file, NULL);
        logLine(file, NULL);
    }
    logLine(file, "Stack: %d bytes starting at (ESP = " VERR_ADDR ")", VERR_STACK_DUMP_BYTES,
            VERR_A(stack));
    logLine(file, NULL);
    VErrLogHexDump(logLine, file, stack, VERR_STACK_DUMP_BYTES, TRUE);
    logLine(file, NULL);
    logLine(file, NULL);
}

/* Kept out of line with its own frame: the traces count it as the first
 * of the frames they leave out. */
__attribute__((noinline)) void VErrLogDiagnostics(VERRLOGLINEPROC logLine, HANDLE file,
                                                  const CONTEXT *context)
{
    if (!EnterWriterGuard())
        return;
    ULONG_PTR pc, frame, stack;
    int skipFrames;
    if (context) {
        pc = (ULONG_PTR)context->Eip;
        frame = (ULONG_PTR)context->Ebp;
        stack = (ULONG_PTR)context->Esp;
        // A saved context already starts at the place of interest, so no frame is left out.
        skipFrames = 0;
    } else {
        // Taken here and not in a helper: VERR_OWN_FRAMES counts this function as step 0,
        // VErrWriteErrorLog as 1 and VErrShowError as 2, so step 3 is the first one printed.
        // Another call layer in between would need a higher count.
        VOsGetCurrentPosition(&pc, &frame, &stack);
        skipFrames = VERR_OWN_FRAMES;
    }
    LogRule(logLine, file, '-', VERR_RULE_WIDTH);
    LogDebugHelpTrace(logLine, file, pc, frame, stack, skipFrames);
    LogManualTrace(logLine, file, pc, frame, skipFrames);
    if (context)
        LogRegisters(logLine, file, context);
    LogMemoryDump(logLine, file, context, stack);
    LogRule(logLine, file, '-', VERR_RULE_WIDTH);
    LeaveWriterGuard();
}

// Creates the log in an "Errors" directory beside the program, or directly beside the program if
// that directory cannot be had. It returns nothing, so a log that cannot be created goes
// unreported. The context may be NULL; it decides both the file's name and where the diagnostics
// start.
__attribute__((noinline)) void VErrWriteErrorLog(const char *text, const CONTEXT *context)
{
    SYSTEMTIME time;
    // Read once, so that the file's name and the header show the same time.
    VOsGetLocalTime(&time);

    char path[MAX_PATH];
    path[0] = '\0';
    VOsGetModuleFileName(NULL, path, sizeof(path));
    char *slash = VStrChrR(path, '\\');
    if (slash)
        slash[1] = '\0';
    // Marks where the program's directory ends, so that "Errors\" can be cut off again below.
    int directoryEnd = VStrLen(path);
    VStrAppend(path, "Errors\\", sizeof(path));
    if (!VOsCreateDirectory(path)) {
        // A failed create is normal from the second log on, when the directory exists. The error
        // is read before the attribute query can replace it, and the attributes then confirm that
        // the name is a directory and not a file.
        DWORD error = VOsGetLastError();
        DWORD attributes = VOsGetFileAttributes(path);
        BOOL isDirectory = (error == ERROR_ALREADY_EXISTS || error == ERROR_ACCESS_DENIED) &&
                           attributes != INVALID_FILE_ATTRIBUTES &&
                           (attributes & FILE_ATTRIBUTE_DIRECTORY);
        if (!isDirectory)
            path[directoryEnd] = '\0';
    }
    int length = VStrLen(path);
    // The time is written with dots, 14:07:09 as 14.07.09, because Windows file names cannot
    // contain colons.
    VStrPrintf(path + length, (int)sizeof(path) - length, "%04d-%02d-%02d %02d.%02d.%02d %s.txt",
               time.wYear, time.wMonth, time.wDay, time.wHour, time.wMinute, time.wSecond,
               context ? "Crash" : "Error");

    // The name is only exact to the second and CREATE_ALWAYS empties an existing file, so a second
    // log of the same kind within one second replaces the first. Sharing lets others open the log
    // while it is written.
    HANDLE file = VOsCreateFile(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
    if (file == INVALID_HANDLE_VALUE)
        return;
    VErrLogHeader(VErrLogLine, file, &time);
    VErrLogText(file, text);
    VErrLogDiagnostics(VErrLogLine, file, context);
    VOsCloseHandle(file);
}

// Turns an address into a module path, a section number counted from 1 and an offset in that
// section. For a module at 0x400000 whose first section starts at 0x1000, address 0x401234 gives
// section 1, offset 0x234. FALSE means that no module was found; TRUE with section 0 means that
// the module is known but no section matched. The outputs are set in every case, and none of the
// pointers may be NULL.
BOOL VErrGetLogicalAddress(const void *address, char *modulePath, DWORD pathSize,
                           DWORD *section, ULONG_PTR *offset)
{
    VStrCopy(modulePath, "<unknown>", (int)pathSize);
    *section = 0;
    *offset = 0;

    void *base = NULL;
    // For a loaded module the allocation base is also its module handle, which is why it can serve
    // for the name lookup and as the start of the PE headers.
    if (!VOsQueryAllocationBase(address, &base))
        return FALSE;
    if (!base)
        base = (void *)VOsGetModuleHandle();
    if (!VOsGetModuleFileNameAt(base, modulePath, pathSize)) {
        // Written again because the failed call may have left something else in the buffer.
        VStrCopy(modulePath, "<unknown>", (int)pathSize);
        return FALSE;
    }

    /* The PE headers: "MZ", the new header's offset at 0x3C, "PE\0\0",
     * the file header (section count at +2, optional header size at +16)
     * and the section headers of 40 bytes (virtual size at +8, virtual
     * address at +12, raw size at +16).  Every read is checked first: a
     * module of another format simply has no sections. */
    const BYTE *image = (const BYTE *)base;
    if (VOsIsBadReadPtr(image, 0x40) || image[0] != 'M' || image[1] != 'Z')
        return TRUE;
    DWORD newHeader;
    // The header fields are copied out rather than read through cast pointers, so their alignment
    // does not matter.
    VMemCopy(&newHeader, image + 0x3C, 4);
    // The 24 bytes checked are the 4-byte signature and the 20-byte file header, which covers all
    // the reads up to the section headers.
    if (newHeader == 0 || newHeader > 0x10000000u || VOsIsBadReadPtr(image + newHeader, 24))
        return TRUE;
    const BYTE *pe = image + newHeader;
    if (pe[0] != 'P' || pe[1] != 'E' || pe[2] != 0 || pe[3] != 0)
        return TRUE;
    WORD sectionCount, optionalSize;
    VMemCopy(&sectionCount, pe + 4 + 2, 2);
    VMemCopy(&optionalSize, pe + 4 + 16, 2);
    // The optional header's size varies, so the section headers are found through the size stored
    // in the file header.
    const BYTE *sections = pe + 4 + 20 + optionalSize;
    if (VOsIsBadReadPtr(sections, (ULONG_PTR)sectionCount * 40))
        return TRUE;
    ULONG_PTR rva = (ULONG_PTR)address - (ULONG_PTR)base;
    for (WORD i = 0; i < sectionCount; ++i) {
        DWORD virtualSize, virtualAddress, rawSize;
        VMemCopy(&virtualSize, sections + 40 * i + 8, 4);
        VMemCopy(&virtualAddress, sections + 40 * i + 12, 4);
        VMemCopy(&rawSize, sections + 40 * i + 16, 4);
        // The two sizes can differ: zero-filled data makes the virtual size larger, file alignment
        // the raw size. The larger one is used, and the first section that matches wins.
        DWORD size = rawSize > virtualSize ? rawSize : virtualSize;
        if (virtualAddress <= rva && rva <= (ULONG_PTR)virtualAddress + size) {
            *section = i + 1;
            *offset = rva - virtualAddress;
            break;
        }
    }
    return TRUE;
}
