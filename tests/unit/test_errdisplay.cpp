/*
 * test_errdisplay.cpp -- the critical-error display: the box text, the
 * debugger line, the answers of each row and button, handlers, nested and
 * suppressed calls, the handle-leak report and the shutdown.
 *
 * Every call of VErrShowError runs in a child process (err_child.h): the
 * box is answered by VELLUM_MESSAGE_BOX and recorded, a termination ends
 * only the child.
 */
#include <gtest/gtest.h>

#include <string>

#ifndef _WIN32
/* A real tracer for the rows with a debugger: the display asks the system
 * whether one is attached, so the test attaches one. */
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "err_child.h"
#include "vellum/report/display.h"
#include "vellum/err/err.h"
#include "vellum/err/errcodes.h"
#include "vellum/os/file.h"
#include "vellum/os/sync.h"
#include "vellum/reg/reg.h"

using namespace errtest;

namespace {

const char kChildTest[] = "ErrDisplayChild.DISABLED_Run";

const char kHeadline[] = "This application has encountered a critical error:\n\n";
const char kPromptTerminate[] = "Press OK to terminate the application.";
const char kPromptKeepRunning[] =
    "Do you wish to keep running anyway?\n\tOK:\tKeep running\n\tCancel:\tTerminate application";

const char kCorruptText[] = "The file data is corrupt.\r\n";

/* One case of the box text: the arguments and what the box and the
 * debugger line show for them. */
struct TextCase {
    const char *label;
    DWORD code;
    const char *name;
    int line;
    const char *text;
    const char *errorText; /* the first line's error text */
    const char *location;  /* the location line, "" for none */
    const char *textPart;  /* the piece for the text argument */
    const char *debugLine;
};

const TextCase kTextCases[] = {
    {"null_name", VELLUM_ERROR_FILE_CORRUPT, nullptr, 0, "more", kCorruptText, "", "\nmore\n\n",
     " : error 131: The file data is corrupt.\r\n"},
    {"line_zero", VELLUM_ERROR_FILE_CORRUPT, "reader.cpp", 0, nullptr, kCorruptText,
     "File:\treader.cpp\nLine:\t0\n", "\n\n\n", "reader.cpp : error 131: The file data is corrupt.\r\n"},
    {"positive_line", VELLUM_ERROR_FILE_CORRUPT, "reader.cpp", 123, "detail", kCorruptText,
     "File:\treader.cpp\nLine:\t123\n", "\ndetail\n\n",
     "reader.cpp(123) : error 131: The file data is corrupt.\r\n"},
    {"below_kinds", VELLUM_ERROR_FILE_CORRUPT, "reader.cpp", -7, nullptr, kCorruptText,
     "File:\treader.cpp\nLine:\t-7\n", "\n\n\n", "reader.cpp : error 131: The file data is corrupt.\r\n"},
    {"function", VELLUM_ERROR_FILE_CORRUPT, "VMemAlloc()", VERR_LINE_FUNCTION, nullptr,
     kCorruptText, "Function:\tVMemAlloc()\n", "\n\n\n",
     "VMemAlloc() : error 131: The file data is corrupt.\r\n"},
    {"object_tag", VELLUM_ERROR_FILE_CORRUPT, ".?AUARCHIVEREC@@", VERR_LINE_OBJECT, nullptr,
     kCorruptText, "Object:\tARCHIVEREC (.?AUARCHIVEREC@@)\n", "\n\n\n",
     "ARCHIVEREC (.?AUARCHIVEREC@@) : error 131: The file data is corrupt.\r\n"},
    {"object_trailing_underscores", VELLUM_ERROR_FILE_CORRUPT, ".?AUNODE__@@", VERR_LINE_OBJECT,
     nullptr, kCorruptText, "Object:\tNODE (.?AUNODE__@@)\n", "\n\n\n",
     "NODE (.?AUNODE__@@) : error 131: The file data is corrupt.\r\n"},
    {"object_class_unchanged", VELLUM_ERROR_FILE_CORRUPT, ".?AVCLASS@@", VERR_LINE_OBJECT, nullptr,
     kCorruptText, "Object:\t.?AVCLASS@@\n", "\n\n\n",
     ".?AVCLASS@@ : error 131: The file data is corrupt.\r\n"},
    {"handle_unchanged", VELLUM_ERROR_FILE_CORRUPT, "HVFILE (name)", VERR_LINE_HANDLE, nullptr,
     kCorruptText, "Handle:\tHVFILE (name)\n", "\n\n\n",
     "HVFILE (name) : error 131: The file data is corrupt.\r\n"},
    {"handle_tag", VELLUM_ERROR_FILE_CORRUPT, ".?AUFILEREC@@", VERR_LINE_HANDLE, nullptr,
     kCorruptText, "Handle:\tFILEREC (.?AUFILEREC@@)\n", "\n\n\n",
     "FILEREC (.?AUFILEREC@@) : error 131: The file data is corrupt.\r\n"},
    {"tag_rule_only_for_objects", VELLUM_ERROR_FILE_CORRUPT, ".?AUARCHIVEREC@@", VERR_LINE_FUNCTION,
     nullptr, kCorruptText, "Function:\t.?AUARCHIVEREC@@\n", "\n\n\n",
     ".?AUARCHIVEREC@@ : error 131: The file data is corrupt.\r\n"},
    {"file", VELLUM_ERROR_FILE_CORRUPT, "data.bin", VERR_LINE_FILE, nullptr, kCorruptText,
     "File:\tdata.bin\n", "\n\n\n", "data.bin : error 131: The file data is corrupt.\r\n"},
    {"exception", VELLUM_ERROR_FILE_CORRUPT, "ACCESS_VIOLATION", VERR_LINE_EXCEPTION, nullptr,
     kCorruptText,
     /* This program replaces display string 14 by a string resource. */
     "Exception:\tACCESS_VIOLATION (display string 14 from the string table)\n", "\n\n\n",
     "ACCESS_VIOLATION : error 131: The file data is corrupt.\r\n"},
    {"empty_name", VELLUM_ERROR_FILE_CORRUPT, "", 12, nullptr, kCorruptText, "", "\n\n\n",
     "(12) : error 131: The file data is corrupt.\r\n"},
    {"assertion", VELLUM_ERROR_ASSERTION, "archive.cpp", 88, "count != 0", "ASSERTION!\r\n",
     "File:\tarchive.cpp\nLine:\t88\n", "Expr:\tcount != 0\n\n",
     "archive.cpp(88) : error 0: ASSERTION!\r\n"},
    {"code_without_text", 0x85100001, "x.cpp", 1, nullptr, "ERROR #1 (0x85100001)",
     "File:\tx.cpp\nLine:\t1\n", "\n\n\n", "x.cpp(1) : error 1: ERROR #1 (0x85100001)"},
};

/* One case of the answers without a debugger. */
struct AnswerCase {
    const char *label;
    BOOL recoverable;
    const char *answer; /* VELLUM_MESSAGE_BOX */
    unsigned style;
    const char *prompt;
    int exitCode;       /* kReturnedTrue, or the exit code of a termination */
};

const int kTerminateCode = 7;

const AnswerCase kAnswerCases[] = {
    /* Not recoverable: OK (stop icon) terminates. */
    {"fatal_ok_terminates", FALSE, "ok", 0x52010, kPromptTerminate, kTerminateCode},
    /* A box that fails answers 0: the break answer of this row, whose
     * breakpoint is swallowed without a debugger. */
    {"fatal_box_failure_returns", FALSE, "fail", 0x52010, kPromptTerminate, kReturnedTrue},
    /* Recoverable: OK keeps running, Cancel (the default) terminates. */
    {"recoverable_ok_keeps_running", TRUE, "ok", 0x52131, kPromptKeepRunning, kReturnedTrue},
    {"recoverable_cancel_terminates", TRUE, "cancel", 0x52131, kPromptKeepRunning, kTerminateCode},
    {"recoverable_default_is_cancel", TRUE, "yes", 0x52131, kPromptKeepRunning, kTerminateCode},
    {"recoverable_box_failure_returns", TRUE, "fail", 0x52131, kPromptKeepRunning, kReturnedTrue},
};

const char kPromptBreak[] =
    "Do you wish to break to the debugger?\n\tYes:\tBreak to debugger\n\tNo:\tTerminate application";
const char kPromptBreakOrRun[] =
    "Do you wish to break to the debugger?\n\tYes:\tBreak to debugger\n\tNo:\tTerminate application"
    "\n\tCancel:\tKeep running";

/* The answers with a debugger attached; `breaks` says whether the
 * breakpoint was raised (and taken by the debugger). */
struct DebuggerCase {
    const char *label;
    BOOL recoverable;
    const char *answer;
    unsigned style;
    const char *prompt;
    int exitCode;
    bool breaks;
};

const DebuggerCase kDebuggerCases[] = {
    /* Recoverable: Yes breaks and goes on, No terminates, Cancel keeps
     * running; No is the default; a failed box (0) terminates. */
    {"recoverable_yes_breaks", TRUE, "yes", 0x52133, kPromptBreakOrRun, kReturnedTrue, true},
    {"recoverable_no_terminates", TRUE, "no", 0x52133, kPromptBreakOrRun, kTerminateCode, false},
    {"recoverable_cancel_keeps_running", TRUE, "cancel", 0x52133, kPromptBreakOrRun, kReturnedTrue,
     false},
    {"recoverable_default_is_no", TRUE, "ok", 0x52133, kPromptBreakOrRun, kTerminateCode, false},
    {"recoverable_box_failure_terminates", TRUE, "fail", 0x52133, kPromptBreakOrRun,
     kTerminateCode, false},
    /* Not recoverable: Yes breaks, No terminates (the default); a failed
     * box (0) keeps running. */
    {"fatal_yes_breaks", FALSE, "yes", 0x52114, kPromptBreak, kReturnedTrue, true},
    {"fatal_no_terminates", FALSE, "no", 0x52114, kPromptBreak, kTerminateCode, false},
    {"fatal_default_is_no", FALSE, "cancel", 0x52114, kPromptBreak, kTerminateCode, false},
    {"fatal_box_failure_keeps_running", FALSE, "fail", 0x52114, kPromptBreak, kReturnedTrue, false},
};

std::string ExpectedBox(const Child &child, const TextCase &c)
{
    return std::string(kHeadline) + c.errorText + "\nProgram:\t" + child.modulePath + "\n" +
           c.location + c.textPart;
}

/* What a handler of the child saw. */
bool g_handlerArgumentsRight;
BOOL g_nestedResult = TRUE;

BOOL ConsumingHandler(DWORD code, const char *errorText, const char *name, int line,
                      const char *text)
{
    g_handlerArgumentsRight = code == VELLUM_ERROR_FILE_CORRUPT &&
                              std::string(errorText) == kCorruptText &&
                              std::string(name) == "ARCHIVEREC (.?AUARCHIVEREC@@)" &&
                              line == VERR_LINE_OBJECT && text && text[0] == '\0';
    return FALSE;
}

BOOL PassingHandler(DWORD, const char *, const char *, int, const char *)
{
    return TRUE;
}

BOOL NestingHandler(DWORD, const char *, const char *, int, const char *)
{
    g_nestedResult = VErrShowError(VELLUM_ERROR_FILE_CORRUPT, "nested.cpp", 2, nullptr, TRUE, 9);
    return TRUE;
}

int Result(BOOL result)
{
    return result ? kReturnedTrue : kReturnedFalse;
}

int RunScenario(const std::string &scenario, int index)
{
    if (scenario == "text") {
        const TextCase &c = kTextCases[index];
        return Result(VErrShowError(c.code, c.name, c.line, c.text, TRUE, kTerminateCode));
    }
    if (scenario == "long_text") {
        std::string text(2000, 'x');
        return Result(VErrShowError(VELLUM_ERROR_FILE_CORRUPT, "long.cpp", 5, text.c_str(), TRUE,
                                    kTerminateCode));
    }
    if (scenario == "answer") {
        const AnswerCase &c = kAnswerCases[index];
        return Result(VErrShowError(VELLUM_ERROR_FILE_CORRUPT, "answer.cpp", 10, "why",
                                    c.recoverable, kTerminateCode));
    }
    if (scenario == "debugger") {
        const DebuggerCase &c = kDebuggerCases[index];
        return Result(VErrShowError(VELLUM_ERROR_FILE_CORRUPT, "debugger.cpp", 10, "why",
                                    c.recoverable, kTerminateCode));
    }
    if (scenario == "consumed") {
        /* Case 0: recoverable (consumed answer OK keeps running); case 1:
         * not recoverable (consumed answer OK terminates). */
        VErrAddHandler(PassingHandler);
        VErrAddHandler(ConsumingHandler);
        BOOL result = VErrShowError(VELLUM_ERROR_FILE_CORRUPT, ".?AUARCHIVEREC@@", VERR_LINE_OBJECT,
                                    nullptr, index == 0, kTerminateCode);
        if (!g_handlerArgumentsRight)
            return kScenarioFailed;
        VErrShutdown();
        return Result(result);
    }
    if (scenario == "nested") {
        VErrAddHandler(NestingHandler);
        BOOL result = VErrShowError(VELLUM_ERROR_FILE_CORRUPT, "outer.cpp", 1, nullptr, TRUE,
                                    kTerminateCode);
        VErrShutdown();
        return result && !g_nestedResult ? kReturnedTrue : kScenarioFailed;
    }
    if (scenario == "refused_terminate") {
        /* The terminate decision stands although the process goes on:
         * this and every later call return FALSE, the later ones at once. */
        BOOL first = VErrShowError(VELLUM_ERROR_FILE_CORRUPT, "a.cpp", 1, nullptr, FALSE, 3);
        BOOL second = VErrShowError(VELLUM_ERROR_FILE_CORRUPT, "b.cpp", 2, nullptr, TRUE, 3);
        BOOL third = VErrShowError(VELLUM_ERROR_ASSERTION, "c.cpp", 3, "x", TRUE, 3);
        return !first && !second && !third ? kReturnedFalse : kScenarioFailed;
    }
    if (scenario == "leak") {
        /* Case 0: setting missing; 1: setting 0; 2: setting 1, then 0
         * (read once, so the later reports show as well). */
        {
            /* Under Wine all test processes share one registry: the
             * setting is made in a hive of this process's own. */
            PrivateUserHive hive;
            if (!hive.Held())
                return kScenarioFailed;
            if (index >= 1)
                VRegSaveDword("Internal", "Debug Memory", 0, index == 2 ? 1 : 0);
            VErrReportHandleLeak("HVFILE", "a.dat");
            if (index == 2)
                VRegSaveDword("Internal", "Debug Memory", 0, 0);
        }
        VErrReportHandleLeak("AUDIOSTREAM", nullptr);
        VErrReportHandleLeak("HVARCHIVE", "");
        return kReturnedTrue;
    }
    if (scenario == "shutdown") {
        /* Shutdown frees the handlers: a later display shows its box. */
        VErrAddHandler(ConsumingHandler);
        VErrShowError(VELLUM_ERROR_FILE_CORRUPT, ".?AUARCHIVEREC@@", VERR_LINE_OBJECT, nullptr,
                      TRUE, kTerminateCode);
        if (!VErrShutdown())
            return kScenarioFailed;
        return Result(VErrShowError(VELLUM_ERROR_FILE_CORRUPT, "after.cpp", 4, nullptr, TRUE,
                                    kTerminateCode));
    }
    return kScenarioFailed;
}

} // namespace

/* The child's side: runs the scenario it was started for. */
TEST(ErrDisplayChild, DISABLED_Run)
{
    const char *scenario = ChildScenario();
    ASSERT_NE(scenario, nullptr);
    std::exit(RunScenario(scenario, ChildCase()));
}

class ErrDisplayText : public ::testing::TestWithParam<int> {};

TEST_P(ErrDisplayText, BoxDebuggerLineAndLog)
{
    const TextCase &c = kTextCases[GetParam()];
    Child child = PrepareChild(std::string("text_") + c.label);
    RunChild(child, kChildTest, "text", GetParam());
    ASSERT_EQ(child.exitCode, kReturnedTrue) << child.Output();

    auto boxes = child.Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    std::string withoutPrompt = ExpectedBox(child, c);
    EXPECT_EQ(boxes[0].text, withoutPrompt + kPromptKeepRunning);
    EXPECT_EQ(boxes[0].caption, child.programName);
    EXPECT_EQ(boxes[0].style, 0x52131u);
    EXPECT_EQ(child.DebugOutput(), c.debugLine);

    /* The log holds the box text without its prompt, after an empty line. */
    auto logs = child.Logs();
    ASSERT_EQ(logs.size(), 1u);
    std::string log = ReadFile(logs[0]);
    std::string rule(78, '-');
    EXPECT_NE(log.find(rule + "\r\n\r\n" + WithCrLf(withoutPrompt) + rule + "\r\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Do you wish"), std::string::npos);
    EXPECT_EQ(log.find("Keep running"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, ErrDisplayText,
                         ::testing::Range(0, (int)(sizeof(kTextCases) / sizeof(kTextCases[0]))),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::string(kTextCases[info.param].label);
                         });

TEST(ErrDisplay, BoxTextIsCutAt1024Characters)
{
    Child child = PrepareChild("long_text");
    RunChild(child, kChildTest, "long_text", 0);
    ASSERT_EQ(child.exitCode, kReturnedTrue) << child.Output();
    auto boxes = child.Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    /* Cut at 1023 characters and its NUL: no room is left for the prompt. */
    EXPECT_EQ(boxes[0].text.size(), 1023u);
    EXPECT_EQ(boxes[0].text.find("Do you wish"), std::string::npos);
    EXPECT_EQ(boxes[0].text.substr(1000), std::string(23, 'x'));
    auto logs = child.Logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_NE(ReadFile(logs[0]).find(WithCrLf(boxes[0].text)), std::string::npos);
}

class ErrDisplayAnswer : public ::testing::TestWithParam<int> {};

TEST_P(ErrDisplayAnswer, RowAndButton)
{
    const AnswerCase &c = kAnswerCases[GetParam()];
    Child child = PrepareChild(std::string("answer_") + c.label);
    RunChild(child, kChildTest, "answer", GetParam(), {{"VELLUM_MESSAGE_BOX", c.answer}});
    EXPECT_EQ(child.exitCode, c.exitCode) << child.Output();

    auto boxes = child.Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].style, c.style);
    std::string prompt = c.prompt;
    ASSERT_GE(boxes[0].text.size(), prompt.size());
    EXPECT_EQ(boxes[0].text.substr(boxes[0].text.size() - prompt.size()), prompt);
    /* Whatever the answer, the log was written, without the prompt. */
    auto logs = child.Logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(ReadFile(logs[0]).find(WithCrLf(prompt)), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(NoDebugger, ErrDisplayAnswer,
                         ::testing::Range(0, (int)(sizeof(kAnswerCases) / sizeof(kAnswerCases[0]))),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::string(kAnswerCases[info.param].label);
                         });

TEST(ErrDisplay, HandlerThatDealsWithTheErrorReplacesTheBox)
{
    /* Recoverable: the handler's answer is OK, which keeps running;
     * not recoverable: OK terminates.  The log is written either way. */
    const int expected[] = {kReturnedTrue, kTerminateCode};
    for (int i = 0; i < 2; ++i) {
        Child child = PrepareChild("consumed_" + std::to_string(i));
        RunChild(child, kChildTest, "consumed", i);
        EXPECT_EQ(child.exitCode, expected[i]) << child.Output();
        EXPECT_TRUE(child.Boxes().empty());
        EXPECT_EQ(child.Logs().size(), 1u);
    }
}

TEST(ErrDisplay, NestedCallReturnsFalseAndShowsNothing)
{
    Child child = PrepareChild("nested");
    RunChild(child, kChildTest, "nested", 0);
    EXPECT_EQ(child.exitCode, kReturnedTrue) << child.Output();
    auto boxes = child.Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].text.find("outer.cpp"), std::string::npos);
    EXPECT_EQ(child.Logs().size(), 1u);
    EXPECT_EQ(child.DebugOutput().find("nested.cpp"), std::string::npos);
}

TEST(ErrDisplay, EveryCallFailsAfterATerminationThatDidNotHappen)
{
    Child child = PrepareChild("refused_terminate");
    RunChild(child, kChildTest, "refused_terminate", 0, {{"VELLUM_TERMINATE_REFUSED", "1"}});
    EXPECT_EQ(child.exitCode, kReturnedFalse) << child.Output();
    /* Only the first call showed a box and wrote a log. */
    EXPECT_EQ(child.Boxes().size(), 1u);
    EXPECT_EQ(child.Logs().size(), 1u);
    EXPECT_EQ(child.DebugOutput(), "a.cpp(1) : error 131: The file data is corrupt.\r\n");
}

TEST(ErrDisplay, HandleLeakReportFollowsDebugMemoryReadOnce)
{
    for (int i = 0; i < 2; ++i) {
        Child child = PrepareChild("leak_off_" + std::to_string(i));
        RunChild(child, kChildTest, "leak", i);
        EXPECT_EQ(child.exitCode, kReturnedTrue) << child.Output();
        EXPECT_TRUE(child.Boxes().empty());
        EXPECT_TRUE(child.Logs().empty());
        EXPECT_EQ(child.DebugOutput(), "");
    }

    Child child = PrepareChild("leak_on");
    RunChild(child, kChildTest, "leak", 2);
    EXPECT_EQ(child.exitCode, kReturnedTrue) << child.Output();
    auto boxes = child.Boxes();
    ASSERT_EQ(boxes.size(), 3u);
    std::string head = std::string(kHeadline) +
                       "A resource handle was obtained but never released.\r\n\nProgram:\t" +
                       child.modulePath + "\n";
    EXPECT_EQ(boxes[0].text, head + "Handle:\tHVFILE (a.dat)\n\n\n\n" + kPromptKeepRunning);
    EXPECT_EQ(boxes[1].text, head + "Handle:\tAUDIOSTREAM\n\n\n\n" + kPromptKeepRunning);
    EXPECT_EQ(boxes[2].text, head + "Handle:\tHVARCHIVE\n\n\n\n" + kPromptKeepRunning);
    EXPECT_EQ(boxes[0].style, 0x52131u);
    EXPECT_EQ(child.DebugOutput().find("HVFILE (a.dat) : error 127: "), 0u);
}

TEST(ErrDisplay, ShutdownFreesHandlers)
{
    Child child = PrepareChild("shutdown");
    RunChild(child, kChildTest, "shutdown", 0);
    EXPECT_EQ(child.exitCode, kReturnedTrue) << child.Output();
    auto boxes = child.Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].text.find("after.cpp"), std::string::npos);
}

TEST(ErrDisplay, AddHandlerNeedsACallback)
{
    VErrSetLastError(0);
    EXPECT_FALSE(VErrAddHandler(nullptr));
    EXPECT_EQ(VErrGetLastError(), 87u);
}

#ifdef _WIN32
/*
 * Runs the child under the minimal debugger of tests/gui (errdebug_driver,
 * built beside this program in gui/), which lets every exception go on to
 * the program's own handlers.  Sets the exit code and returns the number
 * of breakpoints the child raised.
 */
int RunTracedChild(Child &child, const std::string &scenario, int testCase,
                   const std::map<std::string, std::string> &env)
{
    ChildEnv childEnv(child, scenario, testCase, env);
    fs::path driver = ToFsPath(ModulePath()).parent_path() / "gui" / "errdebug_driver.exe";
    fs::path breaks = child.dir / "breaks.txt";
    std::string command = driver.string() + " " + breaks.string() + " " + child.program.string() +
                          " --gtest_also_run_disabled_tests --gtest_filter=" + kChildTest + " > " +
                          (child.dir / "out.txt").string() + " 2>&1";
    child.exitCode = std::system(command.c_str());
    std::string count = ReadFile(breaks);
    return count.empty() ? -1 : std::stoi(count);
}
#else
/*
 * Runs the child under a tracer: it stops at its start and at every
 * breakpoint it raises, and the tracer lets it go on each time (a
 * breakpoint taken by a debugger that continues).  Sets the exit code and
 * returns the number of breakpoints the child raised after its start.
 */
int RunTracedChild(Child &child, const std::string &scenario, int testCase,
                   const std::map<std::string, std::string> &env)
{
    /* The leak checker does not work under a tracer. */
    std::map<std::string, std::string> all = env;
    all["ASAN_OPTIONS"] = "detect_leaks=0";
    ChildEnv childEnv(child, scenario, testCase, all);
    std::string program = child.program.string();
    std::string filter = std::string("--gtest_filter=") + kChildTest;
    std::string output = (child.dir / "out.txt").string();
    pid_t pid = fork();
    if (pid == 0) {
        FILE *out = freopen(output.c_str(), "w", stdout);
        (void)out;
        dup2(fileno(stdout), 2);
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        execl(program.c_str(), program.c_str(), "--gtest_also_run_disabled_tests", filter.c_str(),
              (char *)nullptr);
        _exit(kScenarioFailed);
    }
    int traps = -1; /* the stop at exec is not counted */
    for (;;) {
        int status = 0;
        if (waitpid(pid, &status, 0) < 0)
            break;
        if (WIFEXITED(status)) {
            child.exitCode = WEXITSTATUS(status);
            break;
        }
        if (WIFSIGNALED(status)) {
            child.exitCode = 128 + WTERMSIG(status);
            break;
        }
        int signal = WSTOPSIG(status);
        if (signal == SIGTRAP) {
            ++traps;
            signal = 0;
        }
        ptrace(PTRACE_CONT, pid, nullptr, (void *)(intptr_t)signal);
    }
    return traps;
}
#endif

class ErrDisplayDebugger : public ::testing::TestWithParam<int> {};

TEST_P(ErrDisplayDebugger, RowAndButton)
{
    const DebuggerCase &c = kDebuggerCases[GetParam()];
    Child child = PrepareChild(std::string("debugger_") + c.label);
    int breaks = RunTracedChild(child, "debugger", GetParam(), {{"VELLUM_MESSAGE_BOX", c.answer}});
    EXPECT_EQ(child.exitCode, c.exitCode) << child.Output();
    EXPECT_EQ(breaks, c.breaks ? 1 : 0);
    auto boxes = child.Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].style, c.style);
    std::string prompt = c.prompt;
    ASSERT_GE(boxes[0].text.size(), prompt.size());
    EXPECT_EQ(boxes[0].text.substr(boxes[0].text.size() - prompt.size()), prompt);
    EXPECT_EQ(child.Logs().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Attached, ErrDisplayDebugger,
                         ::testing::Range(0, (int)(sizeof(kDebuggerCases) / sizeof(kDebuggerCases[0]))),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::string(kDebuggerCases[info.param].label);
                         });
