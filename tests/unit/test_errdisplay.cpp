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

#include "err_child.h"
#include "vellum/err/display.h"
#include "vellum/err/err.h"
#include "vellum/err/errcodes.h"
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
     kCorruptText, "Exception:\tACCESS_VIOLATION\n", "\n\n\n",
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
        if (index >= 1)
            VRegSaveDword("Internal", "Debug Memory", 0, index == 2 ? 1 : 0);
        VErrReportHandleLeak("HVFILE", "a.dat");
        if (index == 2)
            VRegSaveDword("Internal", "Debug Memory", 0, 0);
        VErrReportHandleLeak("AUDIOSTREAM", nullptr);
        VErrReportHandleLeak("HVARCHIVE", "");
        if (index == 2)
            VRegSaveDword("Internal", "Debug Memory", 0, 0);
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
