/*
 * test_os.cpp -- the platform layer's files, module, resources, locks and
 * message formatting, checked against what a Windows program sees.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#ifndef _WIN32
#include <sys/stat.h>
#endif
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "testutil.h"
#include "vellum/os/fullpath.h"
#include "vellum/os/os.h"
#include "vellum/os/process.h"
#include "vellum/os/spawn.h"

namespace {

// Checks the platform layer's calls by their results and the last error they leave, using real
// files, the running program, threads and child processes. CreateCase is one row for the
// parameterised CreateDispositions test; the other tests stand alone and share no state. File
// tests each make their own ScratchDir, using dir.system() for the helper and C library calls and
// dir.Path() or dir.library() for the VOs functions. The last error has to be read before another
// VOs call can replace it.
struct CreateCase {
    const char *label;
    bool exists;
    DWORD creation;
    bool ok;
    DWORD error;          /* last error after the call */
};

class CreateDispositions : public ::testing::TestWithParam<CreateCase> {};

TEST_P(CreateDispositions, OpenOrCreateAsWindowsDoes)
{
    const CreateCase &c = GetParam();
    ScratchDir dir;
    std::string path = dir.Path("f.txt");
    // Only rows that want an existing file get one; the others start from an empty directory.
    if (c.exists)
        WriteWholeFile(dir.system() + "/f.txt", "old");
    // Plants a value no row expects, so the ERROR_SUCCESS rows prove that a successful call resets
    // the last error itself.
    VOsSetLastError(12345);
    HANDLE h = VOsCreateFile(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, c.creation,
                             FILE_ATTRIBUTE_NORMAL);
    // Taken before the checks and the close below, which could change it.
    DWORD error = VOsGetLastError();
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.ok);
    EXPECT_EQ(error, c.error);
    if (h != INVALID_HANDLE_VALUE) {
        EXPECT_TRUE(VOsCloseHandle(h));
    }
}

// CREATE_ALWAYS and OPEN_ALWAYS over an existing file succeed and still leave
// ERROR_ALREADY_EXISTS, so callers must judge success by the handle, not by the last error. The
// labels become part of the test names and must therefore be unique and purely alphanumeric.
INSTANTIATE_TEST_SUITE_P(Os, CreateDispositions, ::testing::Values(
    CreateCase{"openMissing", false, OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND},
    CreateCase{"openExisting", true, OPEN_EXISTING, true, ERROR_SUCCESS},
    CreateCase{"newOverExisting", true, CREATE_NEW, false, ERROR_FILE_EXISTS},
    CreateCase{"newMissing", false, CREATE_NEW, true, ERROR_SUCCESS},
    CreateCase{"alwaysOverExisting", true, CREATE_ALWAYS, true, ERROR_ALREADY_EXISTS},
    CreateCase{"alwaysMissing", false, CREATE_ALWAYS, true, ERROR_SUCCESS},
    CreateCase{"openAlwaysExisting", true, OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS}),
    [](const ::testing::TestParamInfo<CreateCase> &i) { return std::string(i.param.label); });

TEST(Os, FileReadWriteSeekAndSize)
{
    ScratchDir dir;
    std::string path = dir.Path("data.bin");
    HANDLE h = VOsCreateFile(path.c_str(), GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD done = 0;
    EXPECT_TRUE(VOsWriteFile(h, "0123456789", 10, &done));
    EXPECT_EQ(done, 10u);
    EXPECT_TRUE(VOsFlushFile(h));
    EXPECT_TRUE(VOsCloseHandle(h));

    h = VOsCreateFile(path.c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Starts nonzero so that the check for 0 shows the call really stores the high half.
    DWORD high = 99;
    EXPECT_EQ(VOsGetFileSize(h, &high), 10u);
    EXPECT_EQ(high, 0u);
    // Six bytes into a ten-byte file leaves "6789", which is why the 16-byte read below returns 4.
    EXPECT_EQ(VOsSetFilePointer(h, 6, nullptr, FILE_BEGIN), 6u);
    // Zero-filled because the read adds no terminator and EXPECT_STREQ needs one.
    char buf[16] = {0};
    EXPECT_TRUE(VOsReadFile(h, buf, sizeof buf, &done));
    EXPECT_EQ(done, 4u);                      /* a short read at the end is no error */
    EXPECT_STREQ(buf, "6789");
    // A read that starts at the end also succeeds; only the count of 0 tells the caller that the
    // file is finished.
    EXPECT_TRUE(VOsReadFile(h, buf, sizeof buf, &done));
    EXPECT_EQ(done, 0u);
    // Ten bytes less 3 gives position 7; the next seek would land at 7 - 20 = -13 and is refused.
    EXPECT_EQ(VOsSetFilePointer(h, -3, nullptr, FILE_END), 7u);
    EXPECT_EQ(VOsSetFilePointer(h, -20, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(VOsGetLastError(), (DWORD)ERROR_NEGATIVE_SEEK);
    EXPECT_TRUE(VOsCloseHandle(h));

    /* Reading from a handle opened for writing only fails. */
    h = VOsCreateFile(path.c_str(), GENERIC_WRITE, 0, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(VOsReadFile(h, buf, 4, &done));
    EXPECT_TRUE(VOsCloseHandle(h));
}

TEST(Os, PathErrorsAndDirectories)
{
    ScratchDir dir;
    std::string sub = dir.Path("sub");
    // The parent directory is missing here, which gives ERROR_PATH_NOT_FOUND; a missing last
    // component gives ERROR_FILE_NOT_FOUND, as the lookups of "none" below show.
    HANDLE h = VOsCreateFile(dir.Path("nodir\\f.txt").c_str(), GENERIC_WRITE, 0, CREATE_ALWAYS, 0x80);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(VOsGetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);

    EXPECT_TRUE(VOsCreateDirectory(sub.c_str()));
    EXPECT_FALSE(VOsCreateDirectory(sub.c_str()));
    EXPECT_EQ(VOsGetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
    EXPECT_EQ(VOsGetFileAttributes(sub.c_str()) & FILE_ATTRIBUTE_DIRECTORY, (DWORD)FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(VOsGetFileAttributes(dir.Path("none").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(VOsGetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);

    /* A directory is not opened as a file. */
    h = VOsCreateFile(sub.c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0x80);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(VOsGetLastError(), (DWORD)ERROR_ACCESS_DENIED);

    EXPECT_FALSE(VOsDeleteFile(dir.Path("none").c_str()));
    EXPECT_EQ(VOsGetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
}

TEST(Os, DeleteMoveAndStoredName)
{
    ScratchDir dir;
    WriteWholeFile(dir.system() + "/Old.Name", "one");
    WriteWholeFile(dir.system() + "/target", "two");
    // The target already exists, so the move has to replace it: "one" must be read back from it,
    // and the old name must be gone, which the failing lookup further down confirms.
    EXPECT_TRUE(VOsMoveFileReplace(dir.Path("Old.Name").c_str(), dir.Path("target").c_str()));
    EXPECT_EQ(ReadWholeFile(dir.system() + "/target"), "one");
    char name[64];
    EXPECT_TRUE(VOsGetStoredFileName(dir.Path("target").c_str(), name, sizeof name));
    EXPECT_STREQ(name, "target");
    // A buffer of 4 takes three characters and the terminator. The cut is not reported: the call
    // still returns TRUE.
    EXPECT_TRUE(VOsGetStoredFileName(dir.Path("target").c_str(), name, 4));
    EXPECT_STREQ(name, "tar");
    EXPECT_FALSE(VOsGetStoredFileName(dir.Path("Old.Name").c_str(), name, sizeof name));
    EXPECT_TRUE(VOsDeleteFile(dir.Path("target").c_str()));
    EXPECT_FALSE(VOsDeleteFile(dir.Path("target").c_str()));

    /* A read-only file and a directory are refused alike, and stay. */
    WriteWholeFile(dir.system() + "/fixed", "kept");
    std::string fixed = dir.Path("fixed");
#ifdef _WIN32
    ASSERT_TRUE(SetFileAttributesA(fixed.c_str(), FILE_ATTRIBUTE_READONLY));
#else
    // POSIX lets a file be unlinked whatever its own mode, so the refusal expected below has to
    // come from the platform layer, not from the system.
    ASSERT_EQ(chmod((dir.system() + "/fixed").c_str(), 0444), 0);
#endif
    EXPECT_EQ(VOsGetFileAttributes(fixed.c_str()) & FILE_ATTRIBUTE_READONLY, (DWORD)FILE_ATTRIBUTE_READONLY);
    // Cleared first so that ERROR_ACCESS_DENIED cannot be left over from an earlier call.
    VOsSetLastError(0);
    EXPECT_FALSE(VOsDeleteFile(fixed.c_str()));
    EXPECT_EQ(VOsGetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    EXPECT_EQ(ReadWholeFile(dir.system() + "/fixed"), "kept");
#ifdef _WIN32
    SetFileAttributesA(fixed.c_str(), FILE_ATTRIBUTE_NORMAL);
#endif
    ASSERT_TRUE(VOsCreateDirectory(dir.Path("sub").c_str()));
    VOsSetLastError(0);
    EXPECT_FALSE(VOsDeleteFile(dir.Path("sub").c_str()));
    EXPECT_EQ(VOsGetLastError(), (DWORD)ERROR_ACCESS_DENIED);
}

// Visitor for VOsListDirectory; the context is the vector that collects the names. Each name is
// copied into a string, so the list does not depend on the caller's buffer. The name is stored
// before the return value is decided, so "stop" itself is still recorded.
static BOOL CollectName(const char *name, void *context)
{
    auto *names = static_cast<std::vector<std::string> *>(context);
    names->push_back(name);
    /* Stops after "stop", as a visitor may. */
    return strcmp(name, "stop") != 0;
}

TEST(Os, DirectoryListingNamesEveryEntryOnce)
{
    ScratchDir dir;
    for (const char *name : {"a.txt", "B.DAT", "~pp0.tmp"})
        WriteWholeFile(dir.system() + "/" + name, "x");
    ASSERT_TRUE(VOsCreateDirectory(dir.Path("sub").c_str()));
    WriteWholeFile(dir.system() + "/sub/inner", "x");
    std::vector<std::string> names;
    // The directory is given with a trailing backslash here and without one below; both forms must
    // work.
    EXPECT_TRUE(VOsListDirectory((dir.library() + "\\").c_str(), CollectName, &names));
    // The listing promises no order, so the names are sorted by byte value: capitals, then small
    // letters, then "~".
    std::sort(names.begin(), names.end());
    // "inner" is absent because the listing does not descend, and "." and ".." are not reported
    // either.
    EXPECT_EQ(names, (std::vector<std::string>{"B.DAT", "a.txt", "sub", "~pp0.tmp"}));

    names.clear();
    WriteWholeFile(dir.system() + "/sub/stop", "x");
    // "sub" holds "inner" and "stop" in unknown order, so one or two names may arrive, but "stop"
    // must be the last. A visitor that ends the listing early does not make the call fail.
    EXPECT_TRUE(VOsListDirectory(dir.Path("sub").c_str(), CollectName, &names));
    EXPECT_EQ(names.back(), "stop") << "nothing after the visitor said stop";

    names.clear();
    EXPECT_FALSE(VOsListDirectory(dir.Path("none").c_str(), CollectName, &names));
    DWORD error = VOsGetLastError();
    EXPECT_TRUE(error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) << error;
    EXPECT_TRUE(names.empty());
    EXPECT_FALSE(VOsListDirectory(nullptr, CollectName, &names));
    EXPECT_EQ(VOsGetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

TEST(Os, AbsolutePathsOfTheFace)
{
    // What counts as absolute depends on the platform. On Windows a drive needs a separator after
    // it, so "C:Games" and "\Games" both still depend on the current drive or directory. Elsewhere
    // a leading slash of either kind is enough and a drive letter means nothing.
    struct Case {
        const char *path;
        bool absolute;
    } cases[] = {
        {"", false}, {"1", false}, {"Games\\X", false}, {"..\\X", false}, {".", false},
#ifdef _WIN32
        {"C:\\Games", true}, {"z:/games", true}, {"C:\\", true}, {"\\\\server\\share", true},
        {"C:Games", false}, {"C:", false}, {"\\Games", false}, {"/games", false}, {"\\\\", false},
#else
        {"\\Games\\X", true}, {"/games", true}, {"\\", true}, {"C:\\Games", false}, {"C:", false},
#endif
    };
    for (const Case &c : cases)
        EXPECT_EQ(VOsIsAbsolutePath(c.path) != FALSE, c.absolute) << c.path;
    EXPECT_FALSE(VOsIsAbsolutePath(nullptr));
}

TEST(Os, ProcessIdsOfRunningProcessesAndTheirStartTimes)
{
    EXPECT_TRUE(VOsIsProcessRunning(VOsGetCurrentProcessId()));
    EXPECT_FALSE(VOsIsProcessRunning(0));

    /* Both clocks are the wall clock in seconds since 1970: this process
     * started before a file it writes now, and not long before. */
    ScratchDir dir;
    WriteWholeFile(dir.system() + "/now", "x");
    long long started = 0, written = 0;
    ASSERT_TRUE(VOsGetProcessStartSeconds(VOsGetCurrentProcessId(), &started));
    ASSERT_TRUE(VOsGetFileWriteSeconds(dir.Path("now").c_str(), &written));
    const long long now = (long long)time(nullptr);
    // Two seconds of slack absorb the rounding of times kept in whole seconds.
    EXPECT_LE(started, written + 2);
    // A start time counted from boot, or from another epoch, would fall outside this one-day
    // window.
    EXPECT_GT(started, now - 24 * 3600);
    EXPECT_LE(written, now + 2);
    EXPECT_GE(written, now - 60);
    EXPECT_FALSE(VOsGetProcessStartSeconds(0, &started));
    EXPECT_FALSE(VOsGetFileWriteSeconds(dir.Path("none").c_str(), &written));
}

TEST(Os, ClosingABadHandleFails)
{
    EXPECT_FALSE(VOsCloseHandle(NULL));
    EXPECT_EQ(VOsGetLastError(), (DWORD)ERROR_INVALID_HANDLE);
}

TEST(Os, ModuleFileNameIsTheRunningProgram)
{
    char path[MAX_PATH];
    DWORD n = VOsGetModuleFileName(NULL, path, sizeof path);
    ASSERT_GT(n, 0u);
    // The returned length leaves out the terminator when the path fits.
    EXPECT_EQ(n, strlen(path));
    EXPECT_NE(strstr(path, "vellum_tests"), nullptr) << path;
    EXPECT_NE(strchr(path, '\\'), nullptr) << "library paths use backslashes: " << path;
    EXPECT_EQ(strchr(path, '/'), nullptr) << path;
    // The path must be usable as it stands in the layer's other calls.
    EXPECT_NE(VOsGetFileAttributes(path), INVALID_FILE_ATTRIBUTES);

    char small[5];
    // When the path does not fit, the return value is the buffer size itself: 5 here, for four
    // characters and a terminator. A result equal to the size therefore means the path was cut.
    EXPECT_EQ(VOsGetModuleFileName(NULL, small, sizeof small), (DWORD)sizeof small);
    EXPECT_EQ(strlen(small), 4u);
    EXPECT_EQ(VOsGetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
}

TEST(Os, ResourcesOfTheRunningProgram)
{
    HMODULE self = VOsGetModuleHandle();
    DWORD size = 0;
    // The type comes before the name, the reverse of the Win32 FindResource: 256 is the type and
    // "TESTBLOB" the name.
    const char *blob = (const char *)VOsFindResource(self, MAKEINTRESOURCEA(256), "TESTBLOB", &size);
    ASSERT_NE(blob, nullptr);
    EXPECT_EQ(std::string(blob, size), "Vellum test resource\n");
    // "#256" is the string form of the number 256, and names match without regard to case.
    EXPECT_NE(VOsFindResource(self, "#256", "testblob", &size), nullptr);
    EXPECT_NE(VOsFindResource(NULL, RT_MESSAGETABLE, MAKEINTRESOURCEA(1), &size), nullptr);

    // A known type with an unknown name gives the name error; the unknown type 257 below gives the
    // type error.
    EXPECT_EQ(VOsFindResource(self, MAKEINTRESOURCEA(256), "NOSUCH", &size), nullptr);
    EXPECT_EQ(VOsGetLastError(), (DWORD)ERROR_RESOURCE_NAME_NOT_FOUND);
    EXPECT_EQ(VOsFindResource(self, MAKEINTRESOURCEA(257), "TESTBLOB", &size), nullptr);
    EXPECT_EQ(VOsGetLastError(), (DWORD)ERROR_RESOURCE_TYPE_NOT_FOUND);

    char text[64];
    EXPECT_EQ(VOsLoadString(self, 100, text, sizeof text), 23);
    EXPECT_STREQ(text, "Test string one hundred");
    // Five bytes hold "Test" and its terminator; the result counts the characters copied, not the
    // full 23.
    EXPECT_EQ(VOsLoadString(self, 100, text, 5), 4);
    EXPECT_STREQ(text, "Test");
    EXPECT_EQ(VOsLoadString(self, 0x5101, text, sizeof text), 0);
}

TEST(Os, FormatMessageFromTheTableAsTheSystemDoes)
{
    HMODULE self = VOsGetModuleHandle();
    char buf[256];
    // The text has 24 characters and a CR LF pair, hence 26; the terminator is not counted.
    EXPECT_EQ(VOsFormatMessage(FORMAT_MESSAGE_FROM_HMODULE, self, 0x8510006C, 0x0409, buf, sizeof buf), 26u);
    EXPECT_STREQ(buf, "VELLUM_ERROR_NOT_ARCHIVE\r\n");
    EXPECT_EQ(VOsFormatMessage(FORMAT_MESSAGE_FROM_HMODULE, self, 0x8510006C, 0, buf, sizeof buf), 26u);
    // The message exists but not in this language, which is reported apart from a message id that
    // is missing altogether.
    EXPECT_EQ(VOsFormatMessage(FORMAT_MESSAGE_FROM_HMODULE, self, 0x8510006C, 0x0407, buf, sizeof buf), 0u);
    EXPECT_EQ(VOsGetLastError(), (DWORD)ERROR_RESOURCE_LANG_NOT_FOUND);
    // The last id differs from the one found above only in its top bit, so the whole 32-bit value
    // has to match.
    for (DWORD missing : {0x85100001u, 0x85100082u, 0x85100086u, 0x0510006Cu}) {
        EXPECT_EQ(VOsFormatMessage(FORMAT_MESSAGE_FROM_HMODULE, self, missing, 0x0400, buf, sizeof buf), 0u);
        EXPECT_EQ(VOsGetLastError(), (DWORD)ERROR_MR_MID_NOT_FOUND) << std::hex << missing;
    }
    // Too small a buffer yields nothing at all, unlike VOsLoadString, which cuts the text to fit.
    EXPECT_EQ(VOsFormatMessage(FORMAT_MESSAGE_FROM_HMODULE, self, 0x8510006C, 0x0400, buf, 10), 0u);
    EXPECT_EQ(VOsGetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    /* A system text with an insert cannot be formatted without arguments. */
    EXPECT_EQ(VOsFormatMessage(FORMAT_MESSAGE_FROM_SYSTEM, NULL, 193, 0x0400, buf, sizeof buf), 0u);
    EXPECT_EQ(VOsGetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

TEST(Os, LocksExcludeAndAtomicsCount)
{
    VOSLOCK lock;
    VOsLockInit(&lock);
    volatile LONG atomic = 0;
    long guarded = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                VOsAtomicIncrement(&atomic);
                VOsLockEnter(&lock);
                // Entered a second time by the same thread: the lock must be recursive, or the
                // thread would block on itself here. Each enter needs its own leave.
                VOsLockEnter(&lock);
                // A plain, non-atomic update, so only the lock keeps it exact. Without exclusion
                // some of the 4 * 5000 = 20000 additions could be lost.
                guarded = guarded + 1;
                VOsLockLeave(&lock);
                VOsLockLeave(&lock);
            }
        });
    for (auto &t : threads)
        t.join();
    // Deleted only after every thread has been joined, when nobody can still hold or enter it.
    VOsLockDelete(&lock);
    EXPECT_EQ(atomic, 20000);
    EXPECT_EQ(guarded, 20000);
    volatile LONG v = 5;
    // The last argument is the expected value: v is 5, not 4, so nothing is stored. The old value
    // is returned either way, and a result equal to the expected value means the exchange took
    // place.
    EXPECT_EQ(VOsAtomicCompareExchange(&v, 9, 4), 5);
    EXPECT_EQ(v, 5);
    EXPECT_EQ(VOsAtomicCompareExchange(&v, 9, 5), 5);
    EXPECT_EQ(v, 9);
    EXPECT_EQ(VOsAtomicExchange(&v, 1), 9);
    // Decrement returns the new value, 0, whereas the exchange above returned the old one.
    EXPECT_EQ(VOsAtomicDecrement(&v), 0);
}

// Two threads hand a counter back and forth, each sleeping on the word
// until it is its turn: a lost wake would leave them both asleep.
TEST(Os, WaitOnAddressSleepsUntilTheValueChanges)
{
    volatile LONG turn = 0;
    // The word holds 0, so waiting on 1 must not sleep; no other thread exists yet that could wake
    // this one.
    VOsWaitOnAddress(&turn, 1);  // another value already: returns at once
    const LONG kRounds = 2000;
    // Each player takes every second number, 0, 2, 4 or 1, 3, 5, and moves only when the word
    // equals its own.
    auto play = [&](LONG mine) {
        for (LONG n = mine; n < kRounds; n += 2) {
            LONG seen;
            // The wait gets the value just read, so a change between the load and the wait makes
            // it return instead of sleeping through the wake. The loop reads again after each
            // return, so an early wake does no harm.
            while ((seen = __atomic_load_n(&turn, __ATOMIC_ACQUIRE)) != n)
                VOsWaitOnAddress(&turn, seen);
            // The new value must be stored before the wake, or the woken thread could see the old
            // one and go back to sleep with no wake to follow.
            __atomic_store_n(&turn, n + 1, __ATOMIC_RELEASE);
            VOsWakeAddress(&turn);
        }
    };
    std::thread other(play, 1);
    play(0);
    other.join();
    // The odd player makes the last move, at 1999, and stores 2000.
    EXPECT_EQ(turn, kRounds);
}

/* The tick count is held against the standard steady clock read around
 * it: milliseconds, neither behind the sleep nor ahead of what the clock
 * saw, however long the machine kept this thread waiting.  The slack is
 * the tick's granularity: Windows (and Wine) advance it in steps of about
 * 16 ms. */
TEST(Os, TickCountAdvancesWithSleep)
{
#ifdef _WIN32
    const DWORD granularity = 16;
#else
    const DWORD granularity = 1;
#endif
    // Read before the first tick and again after the last, so this span encloses the tick interval
    // and can serve as its upper bound.
    auto outerStart = std::chrono::steady_clock::now();
    DWORD start = VOsGetTickCount();
    VOsSleep(30);
    // Unsigned subtraction stays right even if the tick count wraps between the two readings.
    DWORD elapsed = VOsGetTickCount() - start;
    auto outer = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - outerStart);
    // The lower bound is 14 ms with the Windows granularity and 29 ms elsewhere.
    EXPECT_GE(elapsed, 30u - granularity);
    EXPECT_LE(elapsed, (DWORD)outer.count() + granularity);
}

#ifndef _WIN32
TEST(Os, ProcessWaitEndsWithTheChildOrItsTime)
{
    // A child that sleeps a second: a short wait runs out first, a long one
    // sees the end; a second wait on the ended child returns at once.
    ScratchDir dir;
    const std::string script = dir.system() + "/sleeper.sh";
    WriteWholeFile(script, "#!/bin/sh\nsleep 1\n");
    // Without the execute bits the system would refuse to run the script.
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    std::string path = dir.Path("sleeper.sh");
    PROCESS_INFORMATION info = {};
    ASSERT_TRUE(VOsCreateProcess(path.c_str(), &path[0], NORMAL_PRIORITY_CLASS, NULL, &info));
    EXPECT_EQ(VOsWaitForSingleObject(info.hProcess, 30), (DWORD)WAIT_TIMEOUT);
    // The generous limit makes a child that never ends fail the test instead of hanging it.
    EXPECT_EQ(VOsWaitForSingleObject(info.hProcess, 60000), (DWORD)WAIT_OBJECT_0);
    EXPECT_EQ(VOsWaitForSingleObject(info.hProcess, 0), (DWORD)WAIT_OBJECT_0);
    // The caller owns both the process and the thread handle and closes each; only then is info
    // filled again below.
    EXPECT_TRUE(VOsCloseHandle(info.hProcess));
    EXPECT_TRUE(VOsCloseHandle(info.hThread));

    // One that ends at once, waited for without a limit.
    WriteWholeFile(script, "#!/bin/sh\nexit 0\n");
    ASSERT_TRUE(VOsCreateProcess(path.c_str(), &path[0], NORMAL_PRIORITY_CLASS, NULL, &info));
    EXPECT_EQ(VOsWaitForSingleObject(info.hProcess, INFINITE), (DWORD)WAIT_OBJECT_0);
    EXPECT_TRUE(VOsCloseHandle(info.hProcess));
    EXPECT_TRUE(VOsCloseHandle(info.hThread));
}
#endif

TEST(Os, ProcessHeapIsZeroFilled)
{
    // The block must come back zeroed without the caller clearing it.
    unsigned char *p = (unsigned char *)VOsHeapAlloc(100);
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(p[i], 0);
    EXPECT_TRUE(VOsHeapFree(p));
    // Freeing a null pointer counts as success, so callers need no check of their own.
    EXPECT_TRUE(VOsHeapFree(nullptr));
}

}  // namespace
