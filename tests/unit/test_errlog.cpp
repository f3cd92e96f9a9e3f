/*
 * test_errlog.cpp -- error log files: the line writers, the header's
 * clock, the hex dump and its marker line, the debug-help library loaded
 * around a trace, logical addresses, and (in child processes) the file's
 * name and place, the traces naming the caller of VErrShowError, the
 * missing-library path and the registers of a crash.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "err_child.h"
#include "vellum/report/display.h"
#include "vellum/err/errcodes.h"
#include "vellum/report/errlog.h"
#include "vellum/os/file.h"
#include "vellum/os/library.h"
#include "vellum/os/memory_query.h"
#include "vellum/os/registry.h"

using namespace errtest;

namespace {

const char kChildTest[] = "ErrLogChild.DISABLED_Run";

} // namespace

/* Outside the unnamed namespace, so that the symbol tables name it: the
 * traces of its error log must start with it. */
__attribute__((noinline)) BOOL CallerOfShowError(void)
{
    BOOL result = VErrShowError(VELLUM_ERROR_FILE_CORRUPT, "caller.cpp", 42, nullptr, TRUE, 7);
    /* Keeps the call from being a tail call. */
    __asm__ volatile("" ::: "memory");
    return result;
}

/* A chain of frames of this file below a direct call of the body writer,
 * each with its frame pointer, so that traces have frames left after the
 * three they skip. */
#define FRAMED __attribute__((noinline, optimize("no-omit-frame-pointer")))
#define KEEP_FRAME() __asm__ volatile("" ::: "memory")
FRAMED void DiagnosticsLevel1(VERRLOGLINEPROC logLine)
{
    VErrLogDiagnostics(logLine, NULL, NULL);
    KEEP_FRAME();
}
FRAMED void DiagnosticsLevel2(VERRLOGLINEPROC logLine)
{
    DiagnosticsLevel1(logLine);
    KEEP_FRAME();
}
FRAMED void DiagnosticsLevel3(VERRLOGLINEPROC logLine)
{
    DiagnosticsLevel2(logLine);
    KEEP_FRAME();
}
FRAMED void DiagnosticsThroughFrames(VERRLOGLINEPROC logLine)
{
    DiagnosticsLevel3(logLine);
    KEEP_FRAME();
}

namespace {

/* Lines written through the line-writer interface, with whether the
 * debug-help library was loaded at each. */
struct RecordedLine {
    std::string text;
    bool debugHelpLoaded;
};
std::vector<RecordedLine> g_lines;

void RecordLine(HANDLE, const char *format, ...)
{
    char line[2048] = "";
    if (format) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(line, sizeof(line), format, args);
        va_end(args);
    }
    g_lines.push_back({line, VOsIsLibraryLoaded("dbghelp.dll") != FALSE});
}

/* Index of the first recorded line equal to `text`, or -1. */
int FindLine(const std::string &text, int from = 0)
{
    for (size_t i = from; i < g_lines.size(); ++i)
        if (g_lines[i].text == text)
            return (int)i;
    return -1;
}

/* A file in this test's own directory, written by `write` and read back. */
template <typename Write> std::string WriteAndRead(Write write)
{
    ScratchDir scratch;
    std::string path = scratch.Path("out.bin");
    HANDLE file = VOsCreateFile(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL);
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    if (file == INVALID_HANDLE_VALUE)
        return "";
    write(file);
    VOsCloseHandle(file);
    return ReadWholeFile(scratch.system() + "/out.bin");
}

std::string AddressText(const void *address)
{
    char text[32];
    std::snprintf(text, sizeof(text), sizeof(void *) == 8 ? "%016lX" : "%08lX",
                  (unsigned long)(uintptr_t)address);
    return text;
}

__attribute__((noinline)) int CodeAddressTarget(int x)
{
    __asm__ volatile("" ::: "memory");
    return x * 3 + 1;
}

int RunScenario(const std::string &scenario)
{
    if (scenario == "caller")
        return CallerOfShowError() ? kReturnedTrue : kReturnedFalse;
    if (scenario == "crash") {
        /* A saved context: real code and stack addresses, the general
         * registers with telling values, no frame to walk. */
        static BYTE stack[1024 + 64];
        for (size_t i = 0; i < sizeof(stack); ++i)
            stack[i] = (BYTE)i;
        static CONTEXT context;
        std::memset(&context, 0, sizeof(context));
        context.Eip = (decltype(context.Eip))(uintptr_t)&CodeAddressTarget;
        context.Esp = (decltype(context.Esp))(uintptr_t)(stack + 8);
        context.Ebp = 0;
        context.Eax = 0x11111111;
        context.Ebx = 0x22222222;
        context.Ecx = 0x33333333;
        context.Edx = 0x44444444;
        context.Esi = 0x55555555;
        context.Edi = 0x66666666;
        context.EFlags = 0x246;
        context.SegCs = 0x23;
        context.SegDs = 0x2B;
        context.SegEs = 0x2B;
        context.SegSs = 0x2B;
        context.SegFs = 0x53;
        context.SegGs = 0x2B;
        VErrSetPendingContext(&context);
        return VErrShowError(VELLUM_ERROR_FILE_CORRUPT, "crash.cpp", 1, nullptr, TRUE, 7)
                   ? kReturnedTrue
                   : kReturnedFalse;
    }
    return kScenarioFailed;
}

/* Formats a local time as the log's file name does. */
std::string NameAt(std::time_t when)
{
    std::tm local = *std::localtime(&when);
    char name[64];
    std::strftime(name, sizeof(name), "%Y-%m-%d %H.%M.%S Error.txt", &local);
    return name;
}

std::vector<std::string> SplitLines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(text.substr(start, end - start));
    if (start < text.size())
        lines.push_back(text.substr(start));
    return lines;
}

/* The lines of a log section: after its title block, up to the next
 * section title or rule. */
std::vector<std::string> Section(const std::vector<std::string> &lines, const std::string &title)
{
    std::vector<std::string> section;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] != "    " + title)
            continue;
        for (size_t j = i + 3; j < lines.size(); ++j) {
            if (lines[j] == std::string(40, '-') || lines[j] == std::string(78, '-'))
                break;
            section.push_back(lines[j]);
        }
        while (!section.empty() && section.back().empty())
            section.pop_back();
        break;
    }
    return section;
}

} // namespace

TEST(ErrLogChild, DISABLED_Run)
{
    const char *scenario = ChildScenario();
    ASSERT_NE(scenario, nullptr);
    std::exit(RunScenario(scenario));
}

TEST(ErrLog, LogLineIsCutAt1021CharactersBeforeItsLineEnd)
{
    std::string longText(1500, 'x');
    std::string written = WriteAndRead([&](HANDLE file) {
        VErrLogLine(file, "%s", longText.c_str());
        VErrLogLine(file, "n=%d", 5);
        ((VERRLOGLINEPROC)VErrLogLine)(file, NULL);
    });
    EXPECT_EQ(written, std::string(1021, 'x') + "\r\nn=5\r\n\r\n");
}

TEST(ErrLog, LogTextMakesBareLineFeedsCrLf)
{
    const struct {
        const char *text;
        const char *written;
    } cases[] = {
        {"", "\r\n"},
        {"one\ntwo\n\n", "\r\none\r\ntwo\r\n\r\n"},
        {"kept\r\nas is\r\n", "\r\nkept\r\nas is\r\n"},
        {"\nlead", "\r\n\r\nlead"},
        {"mixed\r\nand\nbare", "\r\nmixed\r\nand\r\nbare"},
    };
    for (auto &c : cases) {
        std::string written =
            WriteAndRead([&](HANDLE file) { VErrLogText(file, c.text); });
        EXPECT_EQ(written, c.written) << c.text;
    }
    /* A text longer than one write's buffer loses nothing. */
    std::string many;
    for (int i = 0; i < 1500; ++i)
        many += "a\n";
    std::string written = WriteAndRead([&](HANDLE file) { VErrLogText(file, many.c_str()); });
    EXPECT_EQ(written, "\r\n" + WithCrLf(many));
}

TEST(ErrLog, HeaderShowsTwelveHourClock)
{
    const struct {
        WORD hour, minute;
        const char *expected;
    } cases[] = {
        {0, 5, "Time:     May 25, 2001 12:05:39.123 AM"},
        {11, 59, "Time:     May 25, 2001 11:59:39.123 AM"},
        {12, 0, "Time:     May 25, 2001 12:00:39.123 PM"},
        {13, 7, "Time:     May 25, 2001  1:07:39.123 PM"},
        {18, 49, "Time:     May 25, 2001  6:49:39.123 PM"},
        {23, 1, "Time:     May 25, 2001 11:01:39.123 PM"},
    };
    for (auto &c : cases) {
        SYSTEMTIME time = {};
        time.wYear = 2001;
        time.wMonth = 5;
        time.wDay = 25;
        time.wHour = c.hour;
        time.wMinute = c.minute;
        time.wSecond = 39;
        time.wMilliseconds = 123;
        g_lines.clear();
        VErrLogHeader(RecordLine, NULL, &time);
        ASSERT_EQ(g_lines.size(), 6u);
        EXPECT_EQ(g_lines[0].text, std::string(78, '='));
        EXPECT_EQ(g_lines[1].text, "Exe:      " + ModulePath());
        EXPECT_EQ(g_lines[2].text, c.expected);
        EXPECT_EQ(g_lines[3].text.rfind("User:     ", 0), 0u);
        EXPECT_EQ(g_lines[4].text.rfind("Computer: ", 0), 0u);
        EXPECT_EQ(g_lines[5].text, std::string(78, '-'));
    }
}

TEST(ErrLog, HexDumpMarksTheStartByte)
{
    const int width = (int)sizeof(void *) * 2; /* address digits */
    alignas(16) static BYTE bytes[64];
    for (int i = 0; i < 64; ++i)
        bytes[i] = (BYTE)(i < 32 ? 'A' + i % 26 : i);

    for (int m : {0, 5, 15}) {
        g_lines.clear();
        VErrLogHexDump(RecordLine, NULL, (ULONG_PTR)(bytes + m), 32, TRUE);
        /* The marker line, then one row more than count / 16 when the start
         * is not on a 16-byte boundary, the first at that boundary. */
        ASSERT_EQ(g_lines.size(), 1u + 2u + (m ? 1u : 0u)) << m;
        const std::string &marker = g_lines[0].text;
        ASSERT_EQ(marker.size(), (size_t)(width + 2 + 52 + 16));
        EXPECT_EQ(marker.substr(0, 8), "* = addr");
        int hexColumn = width + 2 + 3 * m + m / 4;
        int charColumn = width + 2 + 52 + m;
        std::string expected(marker.size(), ' ');
        expected.replace(0, 8, "* = addr");
        expected[hexColumn] = expected[hexColumn + 1] = '*';
        expected[charColumn] = '*';
        EXPECT_EQ(marker, expected) << m;

        const std::string &row = g_lines[1].text;
        EXPECT_EQ(row.size(), marker.size());
        EXPECT_EQ(row.substr(0, width + 2), AddressText(bytes) + ": ");
        /* The marked columns are the start byte's hex digits and character. */
        char hex[3];
        std::snprintf(hex, sizeof(hex), "%02X", bytes[m]);
        EXPECT_EQ(row.substr(hexColumn, 2), hex) << m;
        EXPECT_EQ(row[charColumn], (char)bytes[m]) << m;
    }

    /* A full row, and unprintable bytes as dots. */
    g_lines.clear();
    VErrLogHexDump(RecordLine, NULL, (ULONG_PTR)(bytes + 32), 16, FALSE);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0].text, AddressText(bytes + 32) +
                                   ": 20 21 22 23  24 25 26 27  28 29 2A 2B  2C 2D 2E 2F   !\"#$%&'()*+,-./");

    /* An unreadable row says so. */
    g_lines.clear();
    VErrLogHexDump(RecordLine, NULL, (ULONG_PTR)16, 32, FALSE);
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_EQ(g_lines[0].text, AddressText((void *)16) + ": <can't read from this address>");
}

TEST(ErrLog, DebugHelpIsLoadedForTheTraceAndReleasedAfter)
{
    ASSERT_FALSE(VOsIsLibraryLoaded("dbghelp.dll"));
    for (int round = 0; round < 2; ++round) {
        g_lines.clear();
        DiagnosticsThroughFrames(RecordLine);
        int title = FindLine("    Stack Trace (Using DBGHELP.DLL)");
        int manual = FindLine("    Stack Trace (Manual)");
        ASSERT_GE(title, 0);
        ASSERT_GT(manual, title);
        /* At least one frame line, written while the library was loaded. */
        int frames = 0;
        for (int i = title + 3; i < manual - 2; ++i) {
            if (!g_lines[i].text.empty()) {
                ++frames;
                EXPECT_TRUE(g_lines[i].debugHelpLoaded) << g_lines[i].text;
                EXPECT_EQ(g_lines[i].text.find("Couldn't"), std::string::npos);
            }
        }
        EXPECT_GT(frames, 1) << "round " << round;
        /* The three frames of the writer and its two callers are skipped. */
        EXPECT_NE(g_lines[title + 3].text.find("DiagnosticsLevel3"), std::string::npos)
            << g_lines[title + 3].text;
        EXPECT_FALSE(VOsIsLibraryLoaded("dbghelp.dll")) << "round " << round;
        EXPECT_EQ(g_verrDebugHelp.module, nullptr);
    }

    /* Loaded before the trace: it stays loaded after it. */
    ASSERT_TRUE(VErrLoadDebugHelp());
    g_lines.clear();
    DiagnosticsThroughFrames(RecordLine);
    EXPECT_TRUE(VOsIsLibraryLoaded("dbghelp.dll"));
    EXPECT_NE(g_verrDebugHelp.module, nullptr);
    VErrFreeDebugHelp();
    EXPECT_FALSE(VOsIsLibraryLoaded("dbghelp.dll"));
}

TEST(ErrLog, LoadDebugHelpFillsAllElevenEntries)
{
    ASSERT_TRUE(VErrLoadDebugHelp());
    const VERRDEBUGHELP &help = g_verrDebugHelp;
    EXPECT_NE(help.module, nullptr);
    const void *entries[] = {
        (void *)help.StackWalk,         (void *)help.SymFunctionTableAccess,
        (void *)help.SymGetLineFromAddr, (void *)help.SymGetModuleBase,
        (void *)help.SymGetModuleInfo,  (void *)help.SymGetOptions,
        (void *)help.SymGetSymFromAddr, (void *)help.SymInitialize,
        (void *)help.SymSetOptions,     (void *)help.SymEnumerateModules,
        (void *)help.SymEnumerateSymbols,
    };
    for (const void *entry : entries)
        EXPECT_NE(entry, nullptr);
    HMODULE module = help.module;
    EXPECT_TRUE(VErrLoadDebugHelp());
    EXPECT_EQ(help.module, module);
    VErrFreeDebugHelp();
    EXPECT_EQ(help.module, nullptr);
    EXPECT_EQ(help.StackWalk, nullptr);
}

TEST(ErrLog, LogicalAddressNamesTheModule)
{
    char path[260];
    DWORD section = 99;
    ULONG_PTR offset = 99;
    ASSERT_TRUE(VErrGetLogicalAddress((const void *)&CodeAddressTarget, path, sizeof(path),
                                      &section, &offset));
    EXPECT_EQ(std::string(path), ModulePath());
#ifdef _WIN32
    /* The code section of the program's image. */
    EXPECT_GE(section, 1u);
    EXPECT_GT(offset, 0u);
#else
    /* Not a PE image: no sections. */
    EXPECT_EQ(section, 0u);
    EXPECT_EQ(offset, 0u);
#endif

    /* Heap memory belongs to no module file. */
    std::vector<char> heap(100000);
    section = offset = 99;
    VErrGetLogicalAddress(heap.data() + 500, path, sizeof(path), &section, &offset);
    EXPECT_STREQ(path, "<unknown>");
    EXPECT_EQ(section, 0u);
    EXPECT_EQ(offset, 0u);

    /* The path is bounded by its buffer. */
    char small[6];
    VErrGetLogicalAddress((const void *)&CodeAddressTarget, small, sizeof(small), &section,
                          &offset);
    EXPECT_EQ(std::string(small), ModulePath().substr(0, 5));
}

TEST(ErrLog, MemoryQueriesTellReadableFromWritable)
{
    static const char constant[64] = "read-only data";
    char local[64] = "stack";
    std::vector<char> heap(1 << 20);
    const struct {
        const char *label;
        const void *address;
        ULONG_PTR size;
        bool readable, writable;
    } cases[] = {
        {"read-only data", constant, sizeof(constant), true, false},
        {"code", (const void *)&CodeAddressTarget, 16, true, false},
        {"stack", local, sizeof(local), true, true},
        {"heap, a range over many pages", heap.data(), heap.size(), true, true},
        {"the null page", (const void *)16, 16, false, false},
        {"nothing at all", (const void *)16, 0, true, true},
    };
    for (auto &c : cases) {
        EXPECT_EQ(!VOsIsBadReadPtr(c.address, c.size), c.readable) << c.label;
        EXPECT_EQ(!VOsIsBadWritePtr((void *)c.address, c.size), c.writable) << c.label;
    }
}

TEST(ErrLog, FileUnderErrorsNamedByLocalTime)
{
    Child child = PrepareChild("log_place");
    std::time_t before = std::time(nullptr);
    RunChild(child, kChildTest, "caller", 0);
    std::time_t after = std::time(nullptr);
    ASSERT_EQ(child.exitCode, kReturnedTrue) << child.Output();
    auto logs = child.Logs();
    ASSERT_EQ(logs.size(), 1u);
    std::string name = logs[0].filename().string();
    EXPECT_GE(name, NameAt(before));
    EXPECT_LE(name, NameAt(after));

    std::vector<std::string> lines = SplitLines(ReadFile(logs[0]));
    ASSERT_GT(lines.size(), 10u);
    EXPECT_EQ(lines[0], std::string(78, '='));
    EXPECT_EQ(lines[1], "Exe:      " + child.modulePath);
    EXPECT_EQ(lines[2].rfind("Time:     ", 0), 0u);
    EXPECT_EQ(lines[5], std::string(78, '-'));
    /* The text section begins with an empty line. */
    EXPECT_EQ(lines[6], "");
    EXPECT_EQ(lines[7], "This application has encountered a critical error:");
    /* Sections in their order, without a context no registers. */
    std::string log = ReadFile(logs[0]);
    size_t helpTrace = log.find("    Stack Trace (Using DBGHELP.DLL)\r\n");
    size_t manualTrace = log.find("    Stack Trace (Manual)\r\n");
    size_t dump = log.find("    Memory Dump\r\n");
    EXPECT_LT(helpTrace, manualTrace);
    EXPECT_LT(manualTrace, dump);
    EXPECT_NE(dump, std::string::npos);
    EXPECT_EQ(log.find("x86 Registers"), std::string::npos);
    EXPECT_EQ(log.find("Code: "), std::string::npos);
    EXPECT_NE(log.find("Stack: 1024 bytes starting at (ESP = "), std::string::npos);
    EXPECT_EQ(log.substr(log.size() - 84), "\r\n\r\n" + std::string(78, '-') + "\r\n");
}

TEST(ErrLog, FileBesideTheProgramWhenErrorsCannotBeADirectory)
{
    Child child = PrepareChild("log_fallback");
    {
        std::ofstream blocker(child.dir / "Errors");
        blocker << "a file where the directory would be";
    }
    RunChild(child, kChildTest, "caller", 0);
    ASSERT_EQ(child.exitCode, kReturnedTrue) << child.Output();
    EXPECT_EQ(child.Logs(true).size(), 1u);
}

TEST(ErrLog, TracesStartWithTheCallerOfShowError)
{
    Child child = PrepareChild("log_caller");
    RunChild(child, kChildTest, "caller", 0);
    ASSERT_EQ(child.exitCode, kReturnedTrue) << child.Output();
    auto logs = child.Logs();
    ASSERT_EQ(logs.size(), 1u);
    std::vector<std::string> lines = SplitLines(ReadFile(logs[0]));

    std::vector<std::string> helpTrace = Section(lines, "Stack Trace (Using DBGHELP.DLL)");
    ASSERT_FALSE(helpTrace.empty());
    EXPECT_NE(helpTrace[0].find("CallerOfShowError"), std::string::npos) << helpTrace[0];

    std::vector<std::string> manualTrace = Section(lines, "Stack Trace (Manual)");
    ASSERT_GE(manualTrace.size(), 3u);
    EXPECT_EQ(manualTrace[0], "Address  Frame    Logical addr  Module");
    EXPECT_EQ(manualTrace[1], "");
    /* The same first frame in both traces, in the program's own module. */
    const size_t width = sizeof(void *) * 2;
    EXPECT_EQ(manualTrace[2].substr(0, width), helpTrace[0].substr(0, width));
    EXPECT_EQ(manualTrace[2].substr(manualTrace[2].size() - child.modulePath.size()),
              child.modulePath);
}

TEST(ErrLog, MissingDebugHelpLibraryIsReported)
{
#ifdef _WIN32
    /* Under Wine a program's DLL overrides come from the registry, per
     * program file name (the environment of a Windows parent does not reach
     * Wine's loader): this child, under a name of its own, has no
     * dbghelp.dll. */
    const char program[] = "vellum_nodbghelp.exe";
    HKEY key;
    ASSERT_EQ(VOsRegCreateKey(HKEY_CURRENT_USER,
                              "Software\\Wine\\AppDefaults\\vellum_nodbghelp.exe\\DllOverrides",
                              KEY_WRITE, &key),
              ERROR_SUCCESS);
    ASSERT_EQ(VOsRegSetValue(key, "dbghelp", REG_SZ, "", 1), ERROR_SUCCESS);
    VOsRegCloseKey(key);
    Child child = PrepareChild("log_no_dbghelp", program);
    RunChild(child, kChildTest, "caller", 0);
#else
    Child child = PrepareChild("log_no_dbghelp");
    RunChild(child, kChildTest, "caller", 0, {{"VELLUM_MISSING_LIBRARIES", "dbghelp.dll"}});
#endif
    ASSERT_EQ(child.exitCode, kReturnedTrue) << child.Output();
    auto logs = child.Logs();
    ASSERT_EQ(logs.size(), 1u);
    std::vector<std::string> lines = SplitLines(ReadFile(logs[0]));
    std::vector<std::string> helpTrace = Section(lines, "Stack Trace (Using DBGHELP.DLL)");
    ASSERT_EQ(helpTrace.size(), 1u);
    EXPECT_EQ(helpTrace[0], "****  Couldn't load DBGHELP.DLL, error: 126");
    /* The frame-pointer trace and the dump follow as usual. */
    std::vector<std::string> manualTrace = Section(lines, "Stack Trace (Manual)");
    EXPECT_GE(manualTrace.size(), 3u);
    EXPECT_FALSE(Section(lines, "Memory Dump").empty());
}

TEST(ErrLog, CrashLogHoldsRegistersAndCode)
{
    Child child = PrepareChild("log_crash");
    RunChild(child, kChildTest, "crash", 0);
    ASSERT_EQ(child.exitCode, kReturnedTrue) << child.Output();
    std::vector<fs::path> logs;
    std::error_code error;
    for (auto &entry : fs::directory_iterator(child.dir / "Errors", error))
        logs.push_back(entry.path());
    ASSERT_EQ(logs.size(), 1u);
    std::string name = logs[0].filename().string();
    EXPECT_EQ(name.substr(name.size() - 10), " Crash.txt");

    std::vector<std::string> lines = SplitLines(ReadFile(logs[0]));
    std::vector<std::string> registers = Section(lines, "x86 Registers");
    ASSERT_EQ(registers.size(), 3u);
    auto reg = [](unsigned long value) {
        char text[32];
        std::snprintf(text, sizeof(text), sizeof(void *) == 8 ? "%016lX" : "%08lX", value);
        return std::string(text);
    };
    EXPECT_EQ(registers[0], "EAX=" + reg(0x11111111) + "  EBX=" + reg(0x22222222) +
                                "  ECX=" + reg(0x33333333) + "  EDX=" + reg(0x44444444) +
                                "  ESI=" + reg(0x55555555));
    EXPECT_EQ(registers[2],
              "CS =0023      DS =002B      ES =002B      SS =002B      FS =0053      GS =002B");
    EXPECT_NE(registers[1].find("  FLG=00000246"), std::string::npos);

    std::vector<std::string> dump = Section(lines, "Memory Dump");
    ASSERT_GT(dump.size(), 6u);
    EXPECT_EQ(dump[0].rfind("Code: 16 bytes starting at (EIP = ", 0), 0u);
    EXPECT_EQ(dump[1], "");
    /* 16 code bytes without a marker: one row at the instruction pointer. */
    EXPECT_EQ(dump[2].find(": "), sizeof(void *) * 2);
    EXPECT_EQ(dump[3], "");
    EXPECT_EQ(dump[4], "");
    EXPECT_EQ(dump[5].rfind("Stack: 1024 bytes starting at (ESP = ", 0), 0u);

    /* No frame is skipped: the manual trace starts at the saved EIP. */
    std::vector<std::string> manualTrace = Section(lines, "Stack Trace (Manual)");
    ASSERT_GE(manualTrace.size(), 3u);
    size_t eipAt = registers[1].find("EIP=");
    ASSERT_NE(eipAt, std::string::npos);
    EXPECT_EQ(manualTrace[2].substr(0, sizeof(void *) * 2),
              registers[1].substr(eipAt + 4, sizeof(void *) * 2));
}
