/*
 * test_errtext.cpp -- error texts from the program's message table and
 * from the system, the error lock, and the message sources' lifetime.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "vellum/err/err.h"
#include "vellum/os/error.h"

namespace {

std::string TextOf(DWORD code, BOOL *ok = nullptr, DWORD size = 256)
{
    std::vector<char> buffer(size + 1, '#');
    buffer[size] = '\0';
    BOOL result = VErrGetErrorText(code, buffer.data(), size);
    if (ok)
        *ok = result;
    return result ? std::string(buffer.data()) : std::string(buffer.data(), strnlen(buffer.data(), size));
}

struct TextCase {
    const char *label;
    DWORD code;
    const char *text;     /* with its CR LF */
};

class TableTexts : public ::testing::TestWithParam<TextCase> {};

TEST_P(TableTexts, ComeFromTheProgramsOwnTable)
{
    BOOL ok = FALSE;
    EXPECT_EQ(TextOf(GetParam().code, &ok), GetParam().text);
    EXPECT_TRUE(ok);
}

INSTANTIATE_TEST_SUITE_P(Err, TableTexts, ::testing::Values(
    TextCase{"notArchive", VELLUM_ERROR_NOT_ARCHIVE, "VELLUM_ERROR_NOT_ARCHIVE\r\n"},
    TextCase{"fileCorrupt", VELLUM_ERROR_FILE_CORRUPT, "The file data is corrupt.\r\n"},
    TextCase{"assertion", VELLUM_ERROR_ASSERTION, "ASSERTION!\r\n"},
    TextCase{"neverFreed", VELLUM_ERROR_BLOCK_NEVER_FREED, "A block of memory was allocated but never freed.\r\n"},
    TextCase{"codecSecondRow", 0x85100075, "VELLUM_ERROR_REQUIRES_CODEC\r\n"},
    TextCase{"gameTypeLastRow", 0x85100085, "The requested game type is temporarily unavailable.\r\n"},
    TextCase{"directDraw", 0x88760005, "DDERR_ALREADYINITIALIZED\r\n"},
    TextCase{"directDrawLast", 0x887602A8, "DDERR_NOTPAGELOCKED\r\n"},
    TextCase{"directSound", 0x887800AA, "DSERR_UNINITIALIZED\r\n"}),
    [](const ::testing::TestParamInfo<TextCase> &i) { return std::string(i.param.label); });

TEST(Err, LibraryCodeWithoutRowFailsAndSystemIsNotConsulted)
{
    BOOL ok = TRUE;
    EXPECT_EQ(TextOf(0x85100001, &ok), "");
    EXPECT_FALSE(ok);
    /* 0x85100082 lies between two rows; 0x850F0002 has another facility
     * and is a system lookup, which also has no text. */
    EXPECT_EQ(TextOf(0x85100082, &ok), "");
    EXPECT_FALSE(ok);
}

TEST(Err, SystemCodesHaveTheSystemsText)
{
    for (DWORD code : {2u, 5u, 87u, 183u, 234u, 1009u, 1011u, 1244u}) {
        char direct[256] = "";
        DWORD n = VOsFormatMessage(FORMAT_MESSAGE_FROM_SYSTEM, NULL, code, 0x0400, direct, sizeof direct);
        ASSERT_GT(n, 2u) << code;
        BOOL ok = FALSE;
        std::string text = TextOf(code, &ok);
        EXPECT_TRUE(ok) << code;
        EXPECT_EQ(text, direct) << code;
        EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << code;
    }
#ifndef _WIN32
    /* The POSIX stand-in speaks the words Windows uses. */
    EXPECT_EQ(TextOf(87), "The parameter is incorrect.\r\n");
    EXPECT_EQ(TextOf(2), "The system cannot find the file specified.\r\n");
    EXPECT_EQ(TextOf(1244), "The operation being requested was not performed because the user has not been authenticated.\r\n");
#endif
}

TEST(Err, TooSmallBufferFailsAndMissingBufferIs87)
{
    BOOL ok = TRUE;
    TextOf(VELLUM_ERROR_NOT_ARCHIVE, &ok, 10);
    EXPECT_FALSE(ok);
    EXPECT_EQ(VErrGetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);

    char buf[4] = "abc";
    VErrSetLastError(0);
    EXPECT_FALSE(VErrGetErrorText(87, nullptr, 256));
    EXPECT_EQ(VErrGetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    VErrSetLastError(0);
    EXPECT_FALSE(VErrGetErrorText(87, buf, 0));
    EXPECT_EQ(VErrGetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_STREQ(buf, "abc");
}

TEST(Err, SourcesAreRegisteredAgainAfterTheyAreFreed)
{
    EXPECT_EQ(TextOf(VELLUM_ERROR_NOT_ARCHIVE), "VELLUM_ERROR_NOT_ARCHIVE\r\n");
    VErrFreeMessageSources();
    VErrDeleteErrorLock();
    EXPECT_EQ(TextOf(VELLUM_ERROR_NOT_ARCHIVE), "VELLUM_ERROR_NOT_ARCHIVE\r\n");
    VErrFreeMessageSources();
    EXPECT_EQ(TextOf(0x88760005), "DDERR_ALREADYINITIALIZED\r\n");
}

TEST(Err, ErrorLockIsReentrantAndSharedByThreadsArrivingAtOnce)
{
    VErrDeleteErrorLock();
    VErrEnterErrorLock();
    VErrEnterErrorLock();     /* re-entrant for its owner */
    VErrLeaveErrorLock();
    VErrLeaveErrorLock();
    VErrDeleteErrorLock();

    /* Threads that arrive first together all find the lock made once, and
     * it keeps them out of each other's way. */
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&counter] {
            for (int i = 0; i < 2000; ++i) {
                VErrEnterErrorLock();
                long seen = counter;
                counter = seen + 1;
                VErrLeaveErrorLock();
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(counter, 8 * 2000);
}

TEST(Err, LastErrorIsPerThread)
{
    /* Each thread sets its value, then waits while the other sets its own;
     * no system call runs in between that could change it. */
    std::atomic<int> step{0};
    DWORD seenByOther = 0;
    std::thread other([&] {
        VErrSetLastError(42);
        step = 1;
        while (step != 2) {
        }
        seenByOther = VErrGetLastError();
    });
    while (step != 1) {
    }
    VErrSetLastError(1234);
    step = 2;
    DWORD seenHere = VErrGetLastError();
    other.join();
    EXPECT_EQ(seenByOther, 42u);
    EXPECT_EQ(seenHere, 1234u);
}

}  // namespace
