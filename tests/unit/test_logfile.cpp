/*
 * test_logfile.cpp -- the pre-patch's run log: CR LF storage, the line cut,
 * growth, the clean flag and the result lines, the header's clock, the log
 * file, and the path and error-text helpers.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testutil.h"
#include "Patcher/Prepatch/prepatch.h"
#include "vellum/err/err.h"
#include "vellum/os/file.h"
#include "vellum/os/module.h"
#include "vellum/os/system.h"

namespace {

// Checks the run log through its global buffer g_runLog, which LogText copies into a string by
// count, taking null data as empty. The Log fixture frees that buffer before and after each test,
// because it is shared by the whole process. Tests append text or a header, then compare stored
// bytes, capacity and the clean flag; FinishRun turns flag and failure count into a result line,
// writes the file and releases the log. The error-text and path helpers are tested without the
// fixture.
std::string LogText()
{
    return std::string(g_runLog.data ? g_runLog.data : "", g_runLog.count);
}

class Log : public ::testing::Test {
protected:
    void SetUp() override { LogFree(); }
    void TearDown() override { LogFree(); }
};

TEST_F(Log, EveryLineFeedIsStoredAsCrLfAndNoOtherCr)
{
    // The rule behind the table: each CR is dropped and each LF is stored as CR LF. So
    // "mixed\r\n\n\r\r\nend" has three line feeds and keeps exactly three line ends, whatever CRs
    // stood around them.
    struct Case {
        const char *text;
        const char *stored;
    } cases[] = {
        {"a\r\nb", "a\r\nb"},
        {"lone\n", "lone\r\n"},
        {"lf\n\rcr", "lf\r\ncr"},
        {"x\ry\r", "xy"},
        {"\r\r\r", ""},
        {"mixed\r\n\n\r\r\nend", "mixed\r\n\r\n\r\nend"},
    };
    for (const Case &c : cases) {
        // Appends accumulate and clear the clean flag, so each case has to start from a freed log.
        LogFree();
        LogAppend(c.text);
        EXPECT_EQ(LogText(), c.stored) << c.text;
        EXPECT_FALSE(LogIsClean()) << "any append clears the clean flag";
    }
}

TEST_F(Log, NullTextChangesNothing)
{
    // Zeroing the last error first ensures that the code checked below was set by this call.
    VErrSetLastError(0);
    LogAppend(nullptr);
    EXPECT_EQ(VErrGetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(LogIsClean());
    EXPECT_EQ(g_runLog.count, 0u);
}

TEST_F(Log, FormattedLineIsCutTo1023Characters)
{
    std::string longText(2000, 'q');
    LogPrintf("%s", longText.c_str());
    // The cut adds neither a line end nor a mark; the other 977 characters are lost.
    EXPECT_EQ(LogText(), std::string(1023, 'q'));
}

TEST_F(Log, GrowsInStepsOf2048Bytes)
{
    LogAppend("a");
    EXPECT_EQ(g_runLog.capacity, 2048u);
    // 1 + 2047 bytes fill the first step exactly, without reserving room for a terminator. Only
    // byte 2049 brings the second step.
    LogAppend(std::string(2047, 'b').c_str());
    EXPECT_EQ(g_runLog.capacity, 2048u);
    LogAppend("c");
    EXPECT_EQ(g_runLog.count, 2049u);
    EXPECT_EQ(g_runLog.capacity, 4096u);

    /* LogFree keeps the step but releases the storage. */
    LogFree();
    EXPECT_EQ(g_runLog.data, nullptr);
    EXPECT_EQ(g_runLog.capacity, 0u);
    EXPECT_EQ(g_runLog.granularity, 2048u);
    EXPECT_TRUE(LogIsClean());
}

TEST_F(Log, CopyTextIsTerminatedAndFreeIgnoresNull)
{
    LogAppend("one\ntwo");
    // The stored log carries no promise of a terminator, so text wanted as a C string is taken as
    // a copy, which goes back through LogFreeText.
    char *text = LogCopyText();
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "one\r\ntwo");
    LogFreeText(text);
    LogFreeText(nullptr);
}

TEST_F(Log, HeaderUsesA12HourClockAndKeepsTheLogClean)
{
    // Hours 0 and 12 both print as 12, with am and pm telling them apart; 13 becomes 1 pm.
    // One-digit hours are padded with a space, minutes with a zero. The date is month first: month
    // 3, day 4.
    struct Case {
        WORD hour, minute;
        const char *stamp;
    } cases[] = {
        {0, 7, "Log created at 12:07 am on 03/04/2027"},
        {9, 5, "Log created at  9:05 am on 03/04/2027"},
        {11, 59, "Log created at 11:59 am on 03/04/2027"},
        {12, 0, "Log created at 12:00 pm on 03/04/2027"},
        {13, 30, "Log created at  1:30 pm on 03/04/2027"},
        {23, 59, "Log created at 11:59 pm on 03/04/2027"},
    };
    for (const Case &c : cases) {
        LogFree();
        SYSTEMTIME t;
        memset(&t, 0, sizeof t);
        t.wYear = 2027;
        t.wMonth = 3;
        t.wDay = 4;
        t.wHour = c.hour;
        t.wMinute = c.minute;
        WriteLogHeaderAt(&t);
        EXPECT_EQ(LogText(), std::string("Korvane PrePatch v2.23 compiled on May 25 2001\r\n"
                                         "This program patches Ironvale 2\r\n\r\n")
                                 + c.stamp + "\r\n\r\n");
        EXPECT_TRUE(LogIsClean()) << "the header does not count";
    }
    /* A log that was not clean stays so. */
    LogFree();
    // Even an empty append clears the flag. The header must leave the flag as it found it, not set
    // it to clean.
    LogAppend("");
    WriteLogHeader();
    EXPECT_FALSE(LogIsClean());
}

/* The three results, each written to prepatch.log beside the program and
 * ending with the log released.  One test, since every case writes the
 * same file. */
TEST_F(Log, ResultLineAndLogFileBesideTheProgram)
{
    char exe[MAX_PATH];
    ASSERT_GT(VOsGetModuleFileName(NULL, exe, sizeof exe), 0u);
    PathStripFileName(exe);
    PathAppend(exe, "prepatch.log", sizeof exe);
    std::string systemPath = exe;
#ifndef _WIN32
    // Outside Windows the host's file functions need forward slashes. exe keeps its backslashes
    // for VOsDeleteFile below.
    for (char &c : systemPath)
        if (c == '\\')
            c = '/';
#endif
    const std::string header = "Korvane PrePatch v2.23 compiled on May 25 2001\r\n";

    // A nonzero failed decides first. Otherwise a clean log means success and any append, even of
    // "", means warnings; the wording of the appended text plays no part.
    struct Case {
        const char *appended; /* nullptr: nothing */
        int failed;
        const char *result;
    } cases[] = {
        {nullptr, 0, "RESULT: Prepatch successful\r\n\r\n"},
        {"", 0, "RESULT: Prepatch succeeded with warnings noted above\r\n\r\n"},
        {"WARNING: w\n\n", 0, "RESULT: Prepatch succeeded with warnings noted above\r\n\r\n"},
        {"ERROR: e\n\n", 1, "RESULT: Prepatch failed\r\n\r\n"},
    };
    for (const Case &c : cases) {
        LogFree();
        WriteLogHeader();
        // The header holds the current time, so the expected text is taken from the log itself.
        // This must happen before FinishRun, which releases it.
        std::string expected = LogText();
        if (c.appended) {
            LogAppend(c.appended);
            expected = LogText();
        }
        ASSERT_EQ(expected.compare(0, header.size(), header), 0);
        FinishRun(c.failed);
        // Comparing the whole file also shows that each run replaces the previous log instead of
        // adding to it.
        EXPECT_EQ(ReadWholeFile(systemPath), expected + c.result) << c.result;
        EXPECT_EQ(g_runLog.count, 0u);
        EXPECT_TRUE(LogIsClean());
    }
    VOsDeleteFile(exe);
}

TEST_F(Log, WriteFileStoresRawTextAndLeavesNothingOnFailure)
{
    ScratchDir dir;
    LogAppend("a\nb\n");
    EXPECT_TRUE(LogWriteFile(dir.Path("run.log").c_str()));
    EXPECT_EQ(ReadWholeFile(dir.system() + "/run.log"), "a\r\nb\r\n");

    /* Replaced by the next write. */
    LogFree();
    LogAppend("c");
    EXPECT_TRUE(LogWriteFile(dir.Path("run.log").c_str()));
    EXPECT_EQ(ReadWholeFile(dir.system() + "/run.log"), "c");

    // A missing directory is not created for the log.
    EXPECT_FALSE(LogWriteFile(dir.Path("missing\\run.log").c_str()));
    ASSERT_TRUE(VOsCreateDirectory(dir.Path("adir").c_str()));
    EXPECT_FALSE(LogWriteFile(dir.Path("adir").c_str()));
    // The failed write must not remove or replace a directory that has the log's name.
    EXPECT_EQ(VOsGetFileAttributes(dir.Path("adir").c_str()), (DWORD)FILE_ATTRIBUTE_DIRECTORY);

    VErrSetLastError(0);
    EXPECT_FALSE(LogWriteFile(nullptr));
    EXPECT_EQ(VErrGetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

TEST(ErrorText, SystemAndLibraryTextsWithoutLineEnds)
{
    // The raw texts end in CR LF, and ErrorText must return the same text without those two
    // characters.
    for (DWORD code : {(DWORD)ERROR_FILE_NOT_FOUND, (DWORD)ERROR_ACCESS_DENIED,
                       (DWORD)VELLUM_ERROR_NOT_ARCHIVE}) {
        char raw[256] = "";
        ASSERT_TRUE(VErrGetErrorText(code, raw, sizeof raw)) << code;
        std::string expected = raw;
        ASSERT_GE(expected.size(), 2u);
        ASSERT_EQ(expected.substr(expected.size() - 2), "\r\n");
        expected.resize(expected.size() - 2);
        EXPECT_EQ(ErrorText(code), expected) << code;
    }
    // A code without a text falls back to its number, in lower-case hex.
    EXPECT_STREQ(ErrorText(0x8510FFFEu), "error 0x8510fffe");

    /* One shared buffer: the second text overwrites the first. */
    const char *first = ErrorText(ERROR_FILE_NOT_FOUND);
    const char *second = ErrorText(0x8510FFFEu);
    // This compares addresses, not characters. A caller that needs two error texts at once has to
    // copy the first.
    EXPECT_EQ(first, second);
    EXPECT_STREQ(first, "error 0x8510fffe");

    VErrSetLastError(0x8510FFFDu);
    EXPECT_STREQ(LastErrorText(), "error 0x8510fffd");
}

TEST(ErrorText, StripLineEnd)
{
    // All CR and LF characters at the end go, in any order and number; those inside the text stay.
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"text\r\n", "text"}, {"text\n\r\n", "text"}, {"\r\n", ""}, {"", ""},
        {"a\r\nb", "a\r\nb"}, {"plain", "plain"},
    };
    for (const Case &c : cases) {
        char buf[32];
        strcpy(buf, c.in);
        StripLineEnd(buf);
        EXPECT_STREQ(buf, c.out) << c.in;
    }
}

TEST(Path, FileNameAndStrip)
{
    // The name starts after the last backslash or colon; a forward slash does not separate.
    // Stripping cuts at that separator and removes it too, so "C:\prog.exe" leaves "C:" and a bare
    // name leaves nothing.
    struct Case {
        const char *path, *name, *stripped;
    } cases[] = {
        {"C:\\dir\\prog.exe", "prog.exe", "C:\\dir"},
        {"C:\\prog.exe", "prog.exe", "C:"},
        {"prog.exe", "prog.exe", ""},
        {"C:prog.exe", "prog.exe", "C"},
        {"dir/sub\\a/b.txt", "a/b.txt", "dir/sub"},
        {"\\\\server\\share\\x", "x", "\\\\server\\share"},
        {"dir\\", "", "dir"},
    };
    for (const Case &c : cases) {
        EXPECT_STREQ(PathFileName(c.path), c.name) << c.path;
        char buf[64];
        // PathStripFileName edits its argument in place, so it works on a copy.
        strcpy(buf, c.path);
        PathStripFileName(buf);
        EXPECT_STREQ(buf, c.stripped) << c.path;
    }
    VErrSetLastError(0);
    PathStripFileName(nullptr);
    EXPECT_EQ(VErrGetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

TEST(Path, AppendJoinsWithExactlyOneBackslash)
{
    // Backslashes at the seam are reduced to one, and one is added even when either side is empty.
    // size counts the terminator: with 10, "C:\dir\" takes 7 characters, "ab" makes 9, and the
    // rest of the name is cut.
    struct Case {
        const char *dir, *name;
        int size;
        const char *out;
    } cases[] = {
        {"C:\\Games\\X", "a.txt", 260, "C:\\Games\\X\\a.txt"},
        {"C:\\Games\\X\\\\\\", "\\\\a.txt", 260, "C:\\Games\\X\\a.txt"},
        {"", "a.txt", 260, "\\a.txt"},
        {"C:\\dir", "sub\\b.dat", 260, "C:\\dir\\sub\\b.dat"},
        {"C:\\dir", "abcdef", 10, "C:\\dir\\ab"},
        {"C:\\dir", "", 260, "C:\\dir\\"},
    };
    for (const Case &c : cases) {
        char buf[260];
        strcpy(buf, c.dir);
        // The return value is the length of the joined path as stored, after any cut.
        EXPECT_EQ(PathAppend(buf, c.name, c.size), (int)strlen(c.out)) << c.dir << " + " << c.name;
        EXPECT_STREQ(buf, c.out) << c.dir << " + " << c.name;
    }
}

} // namespace
