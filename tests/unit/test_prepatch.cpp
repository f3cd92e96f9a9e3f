/*
 * test_prepatch.cpp -- the pre-patch program below its entry: the hand-off
 * values in the registry, list items, the instance check with named events
 * (and the stand-in updater), script lines and their commands, the name
 * checks that keep a script inside the installation directory, Extract's
 * replace-when-complete, the archive refused without a verified signature,
 * and the launch of queued programs.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "testutil.h"
#include "Patcher/Prepatch/prepatch.h"
#include "tools/vla/writer.h"
#include "vellum/err/err.h"
#include "vellum/file/file.h"
#include "vellum/os/event.h"
#include "vellum/os/file.h"
#include "vellum/os/module.h"
#include "vellum/os/process.h"
#include "vellum/os/registry.h"
#include "vellum/os/spawn.h"
#include "vellum/reg/reg.h"

namespace {

// The length comes from count, so no closing NUL is needed; data is NULL while nothing has been
// logged, and that gives an empty string.
std::string LogText()
{
    return std::string(g_runLog.data ? g_runLog.data : "", g_runLog.count);
}

// Keeps the line end that the system puts after its message. Asking for the text at run time keeps
// the tests independent of the system's wording.
std::string SystemText(DWORD code)
{
    char raw[256] = "";
    VErrGetErrorText(code, raw, sizeof raw);
    return raw;
}

// The registry error lines keep the message's own line end, the ERROR and WARNING lines do not.
// Expected logs therefore use SystemText for the former and this for the latter.
std::string Stripped(DWORD code)
{
    std::string text = SystemText(code);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
        text.pop_back();
    return text;
}

bool Exists(const std::string &libraryPath)
{
    return VOsGetFileAttributes(libraryPath.c_str()) != INVALID_FILE_ATTRIBUTES;
}

#ifdef _WIN32
const char kDriveRoot[] = "C:\\";
#else
const char kDriveRoot[] = "\\";
#endif

/* Each script command with the log its invalid argument leaves. */
struct CommandError {
    const char *command;
    const char *log;
};
const CommandError kInvalidArgument[] = {
    {"Delete", "ERROR: invalid argument to delete command\r\n\r\n"},
    {"Extract", "ERROR: invalid argument to EXTRACT command\r\n\r\n"},
    {"Execute", "ERROR: invalid argument to EXECUTE command\r\n\r\n"},
};

/* A name unique to this test, for events and keys shared under Wine. */
std::string TestName()
{
    return "VellumTest " + CurrentTestName();
}

/* The build directory's FCUPDATE.EXE, found from this binary's own path
 * (tests/vellum_tests beside Patcher/). */
std::string StandInUpdater()
{
    char path[MAX_PATH];
    VOsGetModuleFileName(NULL, path, sizeof path);
    // The first call takes off the program's name, the second the directory it lies in, which
    // leaves the build directory.
    PathStripFileName(path);
    PathStripFileName(path);
    PathAppend(path, "Patcher\\FCUPDATE.EXE", sizeof path);
    return path;
}

/* The build directory's pre-patch program. */
std::string PrepatchProgram()
{
    char path[MAX_PATH];
    VOsGetModuleFileName(NULL, path, sizeof path);
    PathStripFileName(path);
    PathStripFileName(path);
#ifdef _WIN32
    PathAppend(path, "Patcher\\prepatch.exe", sizeof path);
#else
    PathAppend(path, "Patcher\\prepatch", sizeof path);
#endif
    return path;
}

// Declared early because RunProgram needs it before its definition further down.
std::string SystemPath(std::string path);

/* Runs a program in its own directory and returns its exit code (-1 when
 * it could not be run or did not end within a minute). */
int RunProgram(const std::string &libraryPath, std::string *errors = nullptr)
{
#ifdef _WIN32
    // Quoted so that blanks in the path do not split it. CreateProcessA may write to the command
    // line, hence a string of its own and not the caller's.
    std::string commandLine = "\"" + libraryPath + "\"";
    std::string directory = libraryPath.substr(0, libraryPath.rfind('\\'));
    STARTUPINFOA startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info;
    if (!CreateProcessA(libraryPath.c_str(), &commandLine[0], NULL, NULL, FALSE, 0, NULL,
                        directory.c_str(), &startup, &info))
        return -1;
    // Keeps this value when the wait runs out, which is how a program that hangs shows up as -1.
    // On this platform errors is left as the caller set it.
    DWORD code = (DWORD)-1;
    if (WaitForSingleObject(info.hProcess, 60000) == WAIT_OBJECT_0)
        GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return (int)code;
#else
    std::string program = SystemPath(libraryPath);
    // Lies beside the program, so the program has to be in a directory the test may write to.
    // Tests therefore run a copy in a scratch directory.
    std::string errorFile = program + ".stderr";
    // Input comes from /dev/null, so a program that asks for something gets an end of file instead
    // of waiting.
    std::string command = "cd \"" + program.substr(0, program.rfind('/')) + "\" && \"" + program
                          + "\" </dev/null 2>\"" + errorFile + "\"";
    int status = std::system(command.c_str());
    if (errors)
        *errors = ReadWholeFile(errorFile);
    // std::system returns a wait status, not an exit code; a program ended by a signal would yield
    // no valid code and counts as -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
}

// Copies in blocks of 64 KB until a read returns no bytes. A failed ASSERT here marks the test as
// failed but leaves only this function, so the caller goes on.
void CopyFile(const std::string &from, const std::string &to)
{
    HANDLE in = VOsCreateFile(from.c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
    ASSERT_NE(in, INVALID_HANDLE_VALUE) << from;
    HANDLE out = VOsCreateFile(to.c_str(), GENERIC_WRITE, 0, CREATE_ALWAYS, 0);
    ASSERT_NE(out, INVALID_HANDLE_VALUE) << to;
    char buf[65536];
    DWORD got = 0, put = 0;
    while (VOsReadFile(in, buf, sizeof buf, &got) && got > 0)
        VOsWriteFile(out, buf, got, &put);
    VOsCloseHandle(in);
    VOsCloseHandle(out);
#ifndef _WIN32
    std::string sys = to;
    for (char &c : sys)
        if (c == '\\')
            c = '/';
    // The copies are made to be started, and a newly written file need not have the execute
    // permission.
    chmod(sys.c_str(), 0755);
#endif
}

// Turns the backslashes of a library path into slashes for calls that go straight to the system;
// on Windows the path is returned unchanged.
std::string SystemPath(std::string path)
{
#ifndef _WIN32
    for (char &c : path)
        if (c == '\\')
            c = '/';
#endif
    return path;
}

/* Sets a file's last write back by that many seconds. */
void BackDate(const std::string &libraryPath, int seconds)
{
#ifdef _WIN32
    HANDLE file = CreateFileA(libraryPath.c_str(), FILE_WRITE_ATTRIBUTES, 0, NULL, OPEN_EXISTING, 0, NULL);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    FILETIME time;
    GetFileTime(file, NULL, NULL, &time);
    ULARGE_INTEGER t;
    t.LowPart = time.dwLowDateTime;
    t.HighPart = time.dwHighDateTime;
    t.QuadPart -= (ULONGLONG)seconds * 10000000ULL;
    time.dwLowDateTime = t.LowPart;
    time.dwHighDateTime = t.HighPart;
    EXPECT_TRUE(SetFileTime(file, NULL, NULL, &time));
    CloseHandle(file);
#else
    struct stat st;
    std::string path = SystemPath(libraryPath);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    struct timeval times[2] = {{st.st_atime, 0}, {st.st_mtime - seconds, 0}};
    EXPECT_EQ(utimes(path.c_str(), times), 0);
#endif
}

/* Waits up to ms for a file to exist and hold text. */
std::string WaitForFile(const std::string &libraryPath, int ms)
{
    // The steady clock is used so that a change of the system time neither cuts the wait short nor
    // draws it out.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::string text;
    while (std::chrono::steady_clock::now() < end) {
        text = ReadWholeFile(SystemPath(libraryPath));
        // That the file exists is not enough, as another process may still be writing it. At the
        // deadline the text read last is returned as it is, so the caller's check fails and can
        // print it.
        if (text.find("Launcher") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return text;
}

/* Whether a stand-in updater given this event name still runs: it holds
 * the event for its whole life.  Asked only once its record is written,
 * so that the probe never makes the event first. */
bool StandInRunning(const std::string &event)
{
    HANDLE probe = VOsCreateEvent(FALSE, FALSE, event.c_str());
    bool exists = VErrGetLastError() == ERROR_ALREADY_EXISTS;
    if (probe != NULL)
        VOsCloseHandle(probe);
    return exists;
}

/* Waits up to a minute for a stand-in to end; whether it did. */
bool StandInEnded(const std::string &event)
{
    for (int i = 0; i < 3000 && StandInRunning(event); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return !StandInRunning(event);
}

class Prepatch : public ::testing::Test {
protected:
    void SetUp() override { LogFree(); }
    /* Nothing allocated is kept from one test to the next: a later test
     * may start the memory manager afresh. */
    void TearDown() override
    {
        LogFree();
        g_commandQueue.Release();
        g_installDirectory = nullptr;
    }
};

/* --- Hand-off ------------------------------------------------------------- */

TEST(NextListItem, NonEmptyItemsOfASemicolonList)
{
    // size is the room offered for an item with its NUL. In the last case 4 bytes hold "abc"; the
    // rest of that item is skipped up to the semicolon, so the next item is "xy" and not "def".
    struct Case {
        const char *list;
        int size;
        std::vector<std::string> items;
    } cases[] = {
        {"a.vla", 260, {"a.vla"}},
        {"a;b;c", 260, {"a", "b", "c"}},
        {";;a;;b;", 260, {"a", "b"}},
        {"", 260, {}},
        {";;;", 260, {}},
        {"abcdef;xy", 4, {"abc", "xy"}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> got;
        const char *cursor = c.list;
        char buf[260];
        // The call moves the cursor past what it has taken, so the loop needs no step of its own.
        // It ends when only empty items are left, which is why ";;;" gives nothing.
        while (NextListItem(&cursor, buf, c.size))
            got.push_back(buf);
        EXPECT_EQ(got, c.items) << c.list;
    }
}

/* The hand-off keys are fixed names that tests running in parallel under
 * Wine would share, so every hand-off case runs in this one test. */
TEST_F(Prepatch, HandoffValuesUnderTheFarcallPatchKey)
{
    const char *productKey = "Software\\Korvane Entertainment\\Ironvale II FCE";
    const char *patchKey = "Software\\Farcall\\Patch";
    auto clean = [&] {
        VOsRegDeleteTree(HKEY_CURRENT_USER, productKey);
        VOsRegDeleteTree(HKEY_CURRENT_USER, patchKey);
    };
    auto value = [&](const char *name) {
        char buf[1400] = "";
        if (!VRegLoadString("Patch", name, VREG_FLAG_FARCALL | VREG_FLAG_USER_ONLY, buf, sizeof buf))
            return std::string("<missing>");
        return std::string(buf);
    };
    const char list[] = "C:\\Patch\\prepatch.exe\0";
    clean();

    /* No install path: the registry error line with the system's own text
     * and its line end, and a failure. */
    char install[260] = "x";
    EXPECT_FALSE(LoadInstallPath(install, sizeof install));
    EXPECT_STREQ(install, "");
    EXPECT_EQ(LogText(), "Registry error loading key 'Ironvale II FCE\\InstallPath'\r\n"
                             + SystemText(ERROR_FILE_NOT_FOUND) + "\r\n\r\n");
    EXPECT_FALSE(WriteHandoffValues(list)) << "a record's install path is needed";
    EXPECT_EQ(value("Patches"), "C:\\Patch\\prepatch.exe") << "written before the records";

    /* An absolute path of the face: a drive's on Windows, the root's on POSIX. */
    const std::string games = kDriveRoot + std::string("Games\\X");
    for (const std::string &installPath : {games, games + "\\"}) {
        clean();
        LogFree();
        ASSERT_TRUE(VRegSaveString("Ironvale II FCE", "InstallPath", 0, installPath.c_str()));
        EXPECT_TRUE(LoadInstallPath(install, sizeof install));
        EXPECT_EQ(install, installPath);
        EXPECT_TRUE(WriteHandoffValues(list)) << LogText();
        EXPECT_TRUE(LogIsClean()) << LogText();
        EXPECT_EQ(value("SrcData"), games + "\\Irv2Dat.vla");
        EXPECT_EQ(value("DstData"), games + "\\Irv2Patch.vla");
        EXPECT_EQ(value("Launcher"), games + "\\Ironvale II FCE.exe");
        DWORD keep = 0;
        EXPECT_TRUE(VRegLoadDword("Patch", "KeepFiles", VREG_FLAG_FARCALL, &keep));
        EXPECT_EQ(keep, 1u);
        HKEY key;
        ASSERT_EQ(VOsRegOpenKey(HKEY_CURRENT_USER, patchKey, KEY_READ, &key), ERROR_SUCCESS);
        char data[64];
        DWORD type = 0, size = sizeof data;
        EXPECT_EQ(VOsRegQueryValue(key, "Patches", &type, data, &size), ERROR_SUCCESS);
        VOsRegCloseKey(key);
        EXPECT_EQ(type, (DWORD)REG_MULTI_SZ);
        EXPECT_EQ(std::string(data, size), std::string(list, sizeof list));
    }

    /* An install path that names no one place (empty, relative, a number
     * read as text) is the registry error of its value, and no record is
     * handed off with it. */
    std::vector<std::string> relative = {"", "1", "Games\\X", "..\\X", ".\\"};
#ifdef _WIN32
    for (const char *more : {"\\Games\\X", "C:Games", "\\\\"})
#else
    for (const char *more : {"C:\\Games\\X"})
#endif
        relative.push_back(more);
    for (const std::string &installPath : relative) {
        clean();
        LogFree();
        ASSERT_TRUE(VRegSaveString("Ironvale II FCE", "InstallPath", 0, installPath.c_str()));
        strcpy(install, "x");
        EXPECT_FALSE(LoadInstallPath(install, sizeof install)) << installPath;
        EXPECT_STREQ(install, "") << installPath;
        EXPECT_EQ(LogText(), "Registry error loading key 'Ironvale II FCE\\InstallPath'\r\n"
                                 + SystemText(ERROR_BAD_PATHNAME) + "\r\n\r\n")
            << installPath;
        EXPECT_FALSE(WriteHandoffValues(list)) << installPath;
        EXPECT_EQ(value("SrcData"), "<missing>") << installPath;
    }
    clean();
    LogFree();
    ASSERT_TRUE(VRegSaveDword("Ironvale II FCE", "InstallPath", 0, 1));
    EXPECT_FALSE(LoadInstallPath(install, sizeof install));
    EXPECT_STREQ(install, "");
    EXPECT_EQ(LogText().rfind("Registry error loading key 'Ironvale II FCE\\InstallPath'\r\n", 0), 0u)
        << LogText();

    /* A record's path that does not fit is the error of saving its value:
     * the updater is never handed a path cut to another file's name.  With
     * 245 characters the data names fit and the launcher's does not. */
    clean();
    LogFree();
    std::string deep = kDriveRoot + std::string("Games\\");
    deep += std::string(245 - deep.size(), 'd');
    ASSERT_TRUE(VRegSaveString("Ironvale II FCE", "InstallPath", 0, deep.c_str()));
    EXPECT_FALSE(WriteHandoffValues(list));
    EXPECT_EQ(value("SrcData"), deep + "\\Irv2Dat.vla");
    EXPECT_EQ(value("Launcher"), "<missing>");
    EXPECT_EQ(LogText(), "Registry error saving key 'Patch\\Launcher'\r\n" + SystemText(ERROR_FILENAME_EXCED_RANGE)
                             + "\r\n\r\n");

    /* Two archives: 87 and nothing written. */
    clean();
    VErrSetLastError(0);
    const char two[] = "C:\\a.exe\0C:\\b.exe\0";
    EXPECT_FALSE(WriteHandoffValues(two));
    EXPECT_EQ(VErrGetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_EQ(value("Patches"), "<missing>");
    VErrSetLastError(0);
    EXPECT_FALSE(WriteHandoffValues(nullptr));
    EXPECT_EQ(VErrGetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    clean();
}

#ifndef _WIN32
/* A registry that cannot be written: the saving line for Patches with the
 * system's text, and the run stops there. */
TEST_F(Prepatch, UnwritableRegistryIsLoggedAsSavingPatches)
{
    ScratchDir dir;
    WriteWholeFile(dir.system() + "/file", "x");
    std::string saved = getenv("VELLUM_REGISTRY_DIR");
    setenv("VELLUM_REGISTRY_DIR", (dir.system() + "/file/registry").c_str(), 1);
    const char list[] = "C:\\p.exe\0";
    BOOL ok = WriteHandoffValues(list);
    DWORD code = VErrGetLastError();
    setenv("VELLUM_REGISTRY_DIR", saved.c_str(), 1);
    EXPECT_FALSE(ok);
    EXPECT_EQ(LogText(), "Registry error saving key 'Patch\\Patches'\r\n" + SystemText(code) + "\r\n\r\n");
}
#endif

/* --- Instance check ---------------------------------------------------- */

TEST(Instance, EventHeldElsewhereMakesTheCheckGiveWayAfterTheSearch)
{
    std::string name = TestName();
    HANDLE first = nullptr;
    VErrSetLastError(0);
    EXPECT_FALSE(CheckOtherInstance("VellumNoSuchClass", nullptr, &first));
    EXPECT_EQ(VErrGetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_EQ(first, nullptr);

    EXPECT_FALSE(CheckOtherInstance("VellumNoSuchClass", name.c_str(), &first));
    ASSERT_NE(first, nullptr);

    auto start = std::chrono::steady_clock::now();
    HANDLE second = nullptr;
    EXPECT_TRUE(CheckOtherInstance("VellumNoSuchClass", name.c_str(), &second));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    /* Eight pauses of 250 ms; the upper bound leaves room for a loaded
     * machine and still tells a search that does not give up. */
    EXPECT_GE(seconds, 1.9);
    EXPECT_LT(seconds, 15.0);
    EXPECT_NE(second, nullptr);
    VOsCloseHandle(second);

    /* Once every handle is closed the event is gone. */
    VOsCloseHandle(first);
    HANDLE third = nullptr;
    EXPECT_FALSE(CheckOtherInstance("VellumNoSuchClass", name.c_str(), &third));
    VOsCloseHandle(third);
}

/* The pre-patch's own marker, and the stand-in updater holding the
 * updater's event from another process: the
 * check gives way to it (on Windows it finds the updater's window at once;
 * POSIX has no windows and searches for the 2 seconds). */
TEST_F(Prepatch, RunningUpdaterIsFound)
{
    /* Nothing running: the pre-patch's own event is made and kept, the
     * updater's is made and closed again at once. */
    EXPECT_FALSE(OtherInstanceRunning());
    HANDLE probe = VOsCreateEvent(FALSE, FALSE, UpdaterEventName());
    EXPECT_EQ(VErrGetLastError(), (DWORD)ERROR_SUCCESS) << "no handle to the updater's event is left";
    VOsCloseHandle(probe);
    auto again = std::chrono::steady_clock::now();
    EXPECT_TRUE(OtherInstanceRunning()) << "this process is now the running pre-patch";
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - again).count(), 1.9);

    /* The program itself, started meanwhile, gives way: exit code 0 after
     * the search, no log. */
    {
        ScratchDir bin;
        std::string copy = bin.Path(PathFileName(PrepatchProgram().c_str()));
        CopyFile(PrepatchProgram(), copy);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(RunProgram(copy), 0);
        EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.9);
        EXPECT_FALSE(Exists(bin.Path("prepatch.log")));
    }

    ScratchDir dir;
    std::string updater = dir.Path("FCUPDATE.EXE");
    CopyFile(StandInUpdater(), updater);
    std::string directory = dir.library();
    g_installDirectory = directory.c_str();
    SetEnv("FCUPDATE_LIFETIME_MS", "6000");
    g_commandQueue.Clear();
    QueueCommand("FCUPDATE.EXE");
    g_commandQueue.Add('\0');
    ASSERT_TRUE(LaunchQueuedCommands()) << LogText();
    g_commandQueue.Clear();
    SetEnv("FCUPDATE_LIFETIME_MS", nullptr);
    std::string record = WaitForFile(dir.Path("FCUPDATE.LOG"), 30000);
    ASSERT_NE(record.find("Event=held\r\n"), std::string::npos) << record;

#ifdef _WIN32
    /* The window comes after the record.  Once it is there, a window of
     * this process is put in front: the check has found the updater's
     * window when that is in front afterwards.  (Another test's stand-in
     * may have a window of the same class: the class is what counts.) */
    for (int i = 0; i < 1500 && FindWindowA(UpdaterWindowClass(), NULL) == NULL; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_NE(FindWindowA(UpdaterWindowClass(), NULL), nullptr);
    HWND own = CreateWindowA("STATIC", "VellumTest front", WS_POPUP | WS_VISIBLE, 0, 0, 40, 40, NULL, NULL,
                             NULL, NULL);
    ASSERT_NE(own, nullptr);
    /* A window another test's program makes meanwhile may come forward. */
    for (int i = 0; i < 250 && GetForegroundWindow() != own; i++) {
        SetForegroundWindow(own);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(GetForegroundWindow(), own);
#endif
    auto start = std::chrono::steady_clock::now();
    HANDLE event = nullptr;
    EXPECT_TRUE(CheckOtherInstance(UpdaterWindowClass(), UpdaterEventName(), &event));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (event)
        VOsCloseHandle(event);
#ifdef _WIN32
    (void)seconds;
    char frontClass[64] = "";
    GetClassNameA(GetForegroundWindow(), frontClass, sizeof frontClass);
    EXPECT_STREQ(frontClass, UpdaterWindowClass()) << "the updater's window was found and brought forward";
    DestroyWindow(own);
#else
    EXPECT_GE(seconds, 1.9);
#endif
    /* The stand-in holds the updater's real event: no later test may meet it. */
    EXPECT_TRUE(StandInEnded(UpdaterEventName()));
}

/* --- Script lines -------------------------------------------------------- */

class Script : public Prepatch {
protected:
    void SetUp() override
    {
        Prepatch::SetUp();
        install_ = dir_.library();
        g_installDirectory = install_.c_str();
        g_commandQueue.Clear();
        ForgetCleanedDirectories();
    }
    void TearDown() override
    {
        g_commandQueue.Clear();
        Prepatch::TearDown();
    }
    /* Runs a script held in memory as RunArchiveScript runs one. */
    BOOL Run(const std::string &script)
    {
        std::vector<char> text(script.begin(), script.end());
        text.push_back('\0');
        char *cursor = text.data();
        while (cursor)
            if (!RunScriptLine(&cursor))
                return FALSE;
        return TRUE;
    }
    std::vector<std::string> Queued()
    {
        std::vector<std::string> out;
        for (DWORD i = 0; i < g_commandQueue.count; i += (DWORD)strlen(g_commandQueue.data + i) + 1)
            out.push_back(g_commandQueue.data + i);
        return out;
    }
    void Touch(const std::string &name, const std::string &bytes = "old")
    {
        WriteWholeFile(dir_.system() + "/" + name, bytes);
    }
    ScratchDir dir_;
    std::string install_;
};

TEST_F(Script, LinesWordsAndCommandCase)
{
    Touch("a.txt");
    Touch("b.txt");
    // Lines end at CR LF, at LF or at the byte 1A, the last one without any mark. Words are parted
    // by blanks or tabs, and those after the first argument are ignored. The literal is broken
    // after \x1A because the D and the e that follow would be read as hex digits.
    EXPECT_TRUE(Run("delete a.txt\r\n\r\n   \t \n\x1A"
                    "DELETE\tb.txt\x1A"
                    "eXeCuTe prog.exe second-word ignored\n"
                    "Execute sub\\two.exe"));
    EXPECT_FALSE(Exists(dir_.Path("a.txt")));
    EXPECT_FALSE(Exists(dir_.Path("b.txt")));
    // The queue holds full paths in script order. Nothing is started here, so neither program has
    // to exist.
    EXPECT_EQ(Queued(), (std::vector<std::string>{install_ + "\\prog.exe", install_ + "\\sub\\two.exe"}));
    EXPECT_TRUE(LogIsClean()) << LogText();
}

TEST_F(Script, ErrorsEndTheScriptWithTheirMessages)
{
    struct Case {
        const char *script;
        const char *log;
    } cases[] = {
        {"# a comment\n", "ERROR: unknown command '#' in prepatch script\r\n\r\n"},
        {"Remove x\n", "ERROR: unknown command 'Remove' in prepatch script\r\n\r\n"},
        {"Delete\n", "ERROR: invalid argument to delete command\r\n\r\n"},
        {"extract   \n", "ERROR: invalid argument to EXTRACT command\r\n\r\n"},
        {"Execute \t\n", "ERROR: invalid argument to EXECUTE command\r\n\r\n"},
    };
    for (const Case &c : cases) {
        // Messages add up in the log, so each case begins with an empty one to be compared in
        // full.
        LogFree();
        Touch("keep.txt");
        EXPECT_FALSE(Run(std::string(c.script) + "Delete keep.txt\n")) << c.script;
        EXPECT_EQ(LogText(), c.log) << c.script;
        EXPECT_TRUE(Exists(dir_.Path("keep.txt"))) << "nothing after the error runs";
    }
    /* A command word longer than 127 characters is cut, and then unknown. */
    LogFree();
    EXPECT_FALSE(Run(std::string(200, 'w')));
    EXPECT_EQ(LogText(), "ERROR: unknown command '" + std::string(127, 'w') + "' in prepatch script\r\n\r\n");
}

/* A file that cannot be deleted, missing or read-only, is only a warning,
 * with the same code on both faces. */
TEST_F(Script, DeleteThatFailsOnlyWarns)
{
    EXPECT_TRUE(Run("Delete gone.txt\nExecute x.exe\n"));
    std::string path = install_ + "\\gone.txt";
    EXPECT_EQ(LogText(), "WARNING: unable to delete file '" + path + "'\r\n" + Stripped(ERROR_FILE_NOT_FOUND)
                             + "\r\n\r\n");
    EXPECT_EQ(Queued().size(), 1u) << "the script went on";

    LogFree();
    Touch("fixed.txt", "read-only");
    std::string fixed = install_ + "\\fixed.txt";
#ifdef _WIN32
    ASSERT_TRUE(SetFileAttributesA(fixed.c_str(), FILE_ATTRIBUTE_READONLY));
#else
    ASSERT_EQ(chmod(SystemPath(fixed).c_str(), 0444), 0);
#endif
    EXPECT_TRUE(Run("Delete fixed.txt\n"));
    EXPECT_EQ(LogText(), "WARNING: unable to delete file '" + fixed + "'\r\n" + Stripped(ERROR_ACCESS_DENIED)
                             + "\r\n\r\n");
    EXPECT_EQ(ReadWholeFile(dir_.system() + "/fixed.txt"), "read-only");
#ifdef _WIN32
    SetFileAttributesA(fixed.c_str(), FILE_ATTRIBUTE_NORMAL);
#endif
}

TEST(ScriptNames, OnlyNamesInsideTheInstallationDirectory)
{
    struct Case {
        const char *name;
        bool safe;
    } cases[] = {
        {"a.txt", true}, {"sub\\b.dat", true}, {"\\lead.txt", true}, {"...x", true},
        {"x..y", true}, {"CONFIG.SYS", true}, {"null.txt", true}, {"com10", true},
        {"LPT0", true}, {"con2.txt", true}, {".\\a.txt", true}, {"dir\\nulx\\a", true},
        {"..\\x", false}, {"sub\\..\\..\\x", false}, {"sub/../x", false}, {"..", false},
        {".. ", false}, {"x\\...\\y", false}, {". .\\y", false},
        {"C:\\x", false}, {"a:b", false}, {"file.txt:stream", false}, {"\\??\\C:\\x", false},
        {"NUL", false}, {"nul.txt", false}, {"Con", false}, {"AUX.", false}, {"prn .log", false},
        {"COM1", false}, {"com9.dat", false}, {"LPT1", false}, {"lpt9.x.y", false},
        {"sub\\CON\\x", false}, {"sub\\aux", false}, {"NUL  ", false},
        {"COM\xB9", false}, {"lpt\xB2.txt", false}, {"sub\\COM\xB3", false}, {"CONIN$", false},
        {"conout$.log", false}, {"COM\xB4", true}, {"CONIN", true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(IsSafeScriptName(c.name) != FALSE, c.safe) << c.name;
}

TEST_F(Script, UnsafeNamesAreEachCommandsInvalidArgument)
{
    /* A file beside the installation directory that "..\" would reach. */
    ScratchDir outside;
    std::string victim = "..\\" + std::string(PathFileName(outside.library().c_str())) + "\\victim.txt";
    WriteWholeFile(outside.system() + "/victim.txt", "precious");
    for (const CommandError &c : kInvalidArgument) {
        for (std::string name : {victim, std::string("C:\\x"), std::string("a:b"), std::string("NUL")}) {
            LogFree();
            EXPECT_FALSE(Run(std::string(c.command) + " " + name)) << c.command << " " << name;
            EXPECT_EQ(LogText(), c.log) << c.command << " " << name;
        }
    }
    EXPECT_EQ(ReadWholeFile(outside.system() + "/victim.txt"), "precious");
    EXPECT_TRUE(Queued().empty());
}

/* --- Archives -------------------------------------------------------------- */

class Archive : public Script {
protected:
    /* Writes an archive of the files and opens it as the current archive. */
    void Open(const std::vector<std::pair<std::string, std::string>> &files, bool compress = false)
    {
        if (g_currentArchive)
            VFileCloseArchive(g_currentArchive);
        g_currentArchive = nullptr;
        std::vector<vla::FileEntry> entries;
        for (const auto &f : files) {
            vla::FileEntry entry;
            entry.name = f.first;
            entry.data.assign(f.second.begin(), f.second.end());
            if (compress)
                entry.method = vla::Method::Implode;
            entries.push_back(entry);
        }
        std::vector<uint8_t> bytes;
        std::string error;
        ASSERT_TRUE(vla::BuildArchive(entries, vla::Options(), &bytes, &error)) << error;
        archivePath_ = archiveDir_.Path("patch.vla");
        WriteWholeFile(archiveDir_.system() + "/patch.vla", std::string(bytes.begin(), bytes.end()));
        ASSERT_TRUE(VFileOpenArchive(archivePath_.c_str(), 0, 0, &g_currentArchive));
    }
    void TearDown() override
    {
        if (g_currentArchive)
            VFileCloseArchive(g_currentArchive);
        g_currentArchive = nullptr;
        VFileShutdown();  /* its tables too: memory of this manager's life */
        Script::TearDown();
    }
    std::vector<std::string> Leftovers()
    {
        std::vector<std::string> out = ExtractTemporaries(install_);
        for (const std::string &name : ExtractTemporaries(dir_.Path("sub")))
            out.push_back("sub\\" + name);
        return out;
    }
    ScratchDir archiveDir_;
    std::string archivePath_;
};

TEST_F(Archive, ScriptExtractsReplacesAndWritesIntoSubdirectories)
{
    std::string binary;
    for (int i = 0; i < 70000; ++i)
        binary += (char)(i * 7 + (i >> 8));
    /* The files are loaded one after another into one block, large to
     * small to empty: each is written at its own size. */
    Open({{"prepatch.lst", "Extract new.bin\r\nextract old.txt\r\nEXTRACT sub\\in.txt\r\nExtract empty.dat\r\n"
                           "Delete gone.dat\r\n"},
          {"new.bin", binary},
          {"old.txt", "fresh text\r\n"},
          {"sub\\in.txt", "in a subdirectory"},
          {"empty.dat", ""}},
         true);
    Touch("old.txt", "stale");
    Touch("gone.dat");
    ASSERT_TRUE(VOsCreateDirectory(dir_.Path("sub").c_str()));
    EXPECT_TRUE(RunArchiveScript()) << LogText();
    EXPECT_EQ(ReadWholeFile(dir_.system() + "/new.bin"), binary);
    EXPECT_EQ(ReadWholeFile(dir_.system() + "/old.txt"), "fresh text\r\n");
    EXPECT_EQ(ReadWholeFile(dir_.system() + "/sub/in.txt"), "in a subdirectory");
    EXPECT_TRUE(Exists(dir_.Path("empty.dat")));
    EXPECT_EQ(ReadWholeFile(dir_.system() + "/empty.dat"), "");
    EXPECT_FALSE(Exists(dir_.Path("gone.dat")));
    EXPECT_TRUE(LogIsClean()) << LogText();
    EXPECT_TRUE(Leftovers().empty());
}

TEST_F(Archive, FailedExtractLeavesTheOldFileAndNoTemporaryFile)
{
    Open({{"prepatch.lst", "Extract old.txt\n"}, {"old.txt", "new"}, {"sub\\in.txt", "x"}});
    Touch("old.txt", "the old bytes");

    /* A file that the archive lacks. */
    EXPECT_FALSE(Run("Extract missing.txt\n"));
    EXPECT_EQ(LogText(), "ERROR: unable to load file 'missing.txt' from patch archive\r\n"
                             + Stripped(ERROR_FILE_NOT_FOUND) + "\r\n\r\n");

    /* A subdirectory that does not exist. */
    LogFree();
    EXPECT_FALSE(Run("Extract sub\\in.txt\n"));
    std::string target = install_ + "\\sub\\in.txt";
    EXPECT_EQ(LogText().rfind("ERROR: unable to create file '" + target + "'\r\n", 0), 0u) << LogText();
    EXPECT_FALSE(Exists(dir_.Path("sub")));

    /* A target that cannot be written: a directory in the way. */
    LogFree();
    ASSERT_TRUE(VOsCreateDirectory(dir_.Path("new.bin").c_str()));
    Open({{"prepatch.lst", ""}, {"new.bin", "data"}});
    EXPECT_FALSE(Run("Extract new.bin\n"));
    EXPECT_EQ(LogText(), "ERROR: unable to create file '" + install_ + "\\new.bin'\r\n"
                             + Stripped(ERROR_ACCESS_DENIED) + "\r\n\r\n");
    EXPECT_EQ(VOsGetFileAttributes(dir_.Path("new.bin").c_str()), (DWORD)FILE_ATTRIBUTE_DIRECTORY);

    EXPECT_EQ(ReadWholeFile(dir_.system() + "/old.txt"), "the old bytes");
    EXPECT_TRUE(Leftovers().empty());
}

#ifndef _WIN32
/* A write that fails part-way (a child under a small file-size limit):
 * the old file is intact, the temporary file removed, the write message
 * logged. */
TEST_F(Archive, WriteFailingPartWayKeepsTheOldFile)
{
    Open({{"prepatch.lst", ""}, {"old.txt", std::string(100000, 'n')}});
    Touch("old.txt", "the old bytes");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        LogFree();
        BOOL ok = Run("Extract old.txt\n");
        std::string expected = "ERROR: unable to write file '" + install_ + "\\old.txt'\r\n";
        _exit(!ok && LogText().rfind(expected, 0) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the write message was logged";
    EXPECT_EQ(ReadWholeFile(dir_.system() + "/old.txt"), "the old bytes");
    EXPECT_TRUE(Leftovers().empty());
}
/* A run killed while an Extract writes: the old file is intact; the
 * temporary file it leaves goes with the next successful run.  The kill
 * comes from the file-size limit (its signal left at its default), so it
 * lands part-way through the write whatever the machine's load. */
TEST_F(Archive, RunKilledDuringExtractKeepsTheOldFile)
{
    std::string big(4 << 20, 'k');
    Open({{"prepatch.lst", ""}, {"old.txt", big}});
    Touch("old.txt", "the old bytes");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_DFL);
        struct rlimit noCore = {0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        struct rlimit limit = {1 << 20, 1 << 20};
        setrlimit(RLIMIT_FSIZE, &limit);
        Run("Extract old.txt\n");
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "status " << status;
    EXPECT_EQ(ReadWholeFile(dir_.system() + "/old.txt"), "the old bytes");
    EXPECT_EQ(Leftovers().size(), 1u) << "the killed run left its temporary file";

    EXPECT_TRUE(Run("Extract old.txt\n")) << LogText();
    EXPECT_EQ(ReadWholeFile(dir_.system() + "/old.txt"), big);
    EXPECT_TRUE(Leftovers().empty());
}
#endif

/* Temporary files left by runs that have ended go with the first Extract
 * into their directory; a live run's and every other file stay. */
TEST_F(Archive, ExtractRemovesOnlyTemporariesOfEndedRuns)
{
    Open({{"prepatch.lst", ""}, {"new.bin", "new bytes"}});
    /* A live process that is not this one: the stand-in updater, kept
     * running until it is ended below. */
    ScratchDir elsewhere;
    CopyFile(StandInUpdater(), elsewhere.Path("FCUPDATE.EXE"));
    SetEnv("FCUPDATE_LIFETIME_MS", "120000");
    SetEnv("FCUPDATE_EVENT_NAME", TestName().c_str());
    std::string command = elsewhere.Path("FCUPDATE.EXE");
    PROCESS_INFORMATION live;
    memset(&live, 0, sizeof live);
    ASSERT_TRUE(VOsCreateProcess(command.c_str(), &command[0], NORMAL_PRIORITY_CLASS,
                                 elsewhere.library().c_str(), &live));
    SetEnv("FCUPDATE_LIFETIME_MS", nullptr);
    SetEnv("FCUPDATE_EVENT_NAME", nullptr);
    auto tempOf = [](DWORD processId, unsigned sequence) {
        char name[32];
        snprintf(name, sizeof name, "~pp%08X%04X.tmp", (unsigned)processId, sequence);
        return std::string(name);
    };
    const std::string liveTemp = tempOf(live.dwProcessId, 7);
    /* The same id on a file last written a day before that process
     * started: left by an ended process whose id was taken since.  Half
     * an hour before, it could still be a clock apart: kept. */
    const std::string reusedTemp = tempOf(live.dwProcessId, 8), recentTemp = tempOf(live.dwProcessId, 9);
    Touch(reusedTemp, "left before the id was reused");
    BackDate(dir_.Path(reusedTemp), 24 * 3600);
    Touch(recentTemp, "being written");
    BackDate(dir_.Path(recentTemp), 1800);
    const std::vector<std::string> stale = {tempOf(0, 1), tempOf(VOsGetCurrentProcessId(), 0x00FF),
                                            "~PP00000000abcd.TMP"};
    const std::vector<std::string> others = {"new.bin.pp~", "~ppnotmine.tmp", "~pp0000000000001.tmp",
                                             "~pp000000000001.tmp.bak"};
    for (const std::string &name : stale)
        Touch(name, "left by a killed run");
    for (const std::string &name : others)
        Touch(name, "somebody's own");
    Touch(liveTemp, "being written");

    EXPECT_TRUE(Run("Extract new.bin\n")) << LogText();
    EXPECT_EQ(ReadWholeFile(dir_.system() + "/new.bin"), "new bytes");
    for (const std::string &name : stale)
        EXPECT_FALSE(Exists(dir_.Path(name))) << name;
    EXPECT_FALSE(Exists(dir_.Path(reusedTemp)));
    EXPECT_EQ(ReadWholeFile(dir_.system() + "/" + liveTemp), "being written");
    EXPECT_EQ(ReadWholeFile(dir_.system() + "/" + recentTemp), "being written");
    for (const std::string &name : others)
        EXPECT_EQ(ReadWholeFile(dir_.system() + "/" + name), "somebody's own") << name;

    /* Once that process has ended, the next run removes its file too. */
#ifdef _WIN32
    TerminateProcess(live.hProcess, 1);
#else
    kill((pid_t)live.dwProcessId, SIGKILL);
#endif
    EXPECT_EQ(VOsWaitForSingleObject(live.hProcess, 30000), (DWORD)WAIT_OBJECT_0);
    VOsCloseHandle(live.hThread);
    VOsCloseHandle(live.hProcess);
    ForgetCleanedDirectories();
    EXPECT_TRUE(Run("Extract new.bin\n")) << LogText();
    EXPECT_FALSE(Exists(dir_.Path(liveTemp)));
    EXPECT_FALSE(Exists(dir_.Path(recentTemp)));
    for (const std::string &name : others)
        EXPECT_EQ(ReadWholeFile(dir_.system() + "/" + name), "somebody's own") << name;
    EXPECT_TRUE(Leftovers().empty());
}

/*
 * Paths near the limit of 259 characters: a target that fits is written
 * however little room its directory leaves for a temporary name; a name
 * whose joined path does not fit is refused by every command, and the
 * file that the cut path would name is left alone.
 */
TEST_F(Archive, PathsAtTheLimitFitOrAreRefusedNeverCut)
{
    /* The installation 200 characters long; one subdirectory of it 243,
     * about the most a directory may have. */
    std::string deep = install_ + "\\" + std::string(199 - install_.size(), 'd');
    ASSERT_EQ(deep.size(), 200u);
    ASSERT_TRUE(VOsCreateDirectory(deep.c_str()));
    const std::string subName(42, 's');
    ASSERT_TRUE(VOsCreateDirectory((deep + "\\" + subName).c_str()));
    const std::string longName = std::string(54, 'n') + ".bin"; /* 200 + 1 + 58 = 259 */
    const std::string shortInSub = subName + "\\a.txt";          /* 249, the directory's room 16 */
    Open({{"prepatch.lst", ""}, {longName, "at the limit"}, {shortInSub, "deep and short"},
          {"b.txt", "in place"}});
    g_installDirectory = deep.c_str();
    EXPECT_TRUE(Run("Extract " + longName + "\nExtract " + shortInSub + "\n")) << LogText();
    EXPECT_EQ(ReadWholeFile(SystemPath(deep + "\\" + longName)), "at the limit");
    EXPECT_EQ(ReadWholeFile(SystemPath(deep + "\\" + shortInSub)), "deep and short");
    EXPECT_TRUE(ExtractTemporaries(deep).empty());
    EXPECT_TRUE(ExtractTemporaries(deep + "\\" + subName).empty());

    /* An installation with no room for a temporary name at all: the
     * target itself is written. */
    std::string deeper = deep + "\\" + subName;
    g_installDirectory = deeper.c_str();
    EXPECT_TRUE(Run("Extract b.txt\n")) << LogText();
    EXPECT_EQ(ReadWholeFile(SystemPath(deeper + "\\b.txt")), "in place");
    EXPECT_TRUE(ExtractTemporaries(deeper).empty());
    EXPECT_TRUE(LogIsClean()) << LogText();

    /* One character more than fits: the cut path would be this file's. */
    g_installDirectory = deep.c_str();
    const std::string tooLong = longName + "x";
    for (const CommandError &c : kInvalidArgument) {
        LogFree();
        EXPECT_FALSE(Run(std::string(c.command) + " " + tooLong + "\n")) << c.command;
        EXPECT_EQ(LogText(), c.log) << c.command;
        EXPECT_EQ(ReadWholeFile(SystemPath(deep + "\\" + longName)), "at the limit") << c.command;
    }
    EXPECT_TRUE(Queued().empty());

    /* The updater's path, joined when the script queued nothing, is
     * refused the same way: nothing is started. */
    g_commandQueue.Clear();
    LogFree();
    std::string full = deep + "\\" + std::string(258 - deep.size() - 12, 'f');
    g_installDirectory = full.c_str();
    EXPECT_FALSE(QueueCommand(UPDATER_PROGRAM));
    EXPECT_EQ(VErrGetLastError(), (DWORD)ERROR_FILENAME_EXCED_RANGE);
    EXPECT_TRUE(Queued().empty());
}

TEST_F(Archive, ArchiveWithoutAVerifiedSignatureRunsNothing)
{
    Open({{"prepatch.lst", "Delete keep.txt\n"}});
    // ProcessPatchArchive opens the file by its path, so the handle from Open is closed first. The
    // NULL keeps TearDown from closing it again and gives the check for "closed again" a known
    // start.
    VFileCloseArchive(g_currentArchive);
    g_currentArchive = nullptr;
    Touch("keep.txt");

    EXPECT_FALSE(ProcessPatchArchive(archivePath_.c_str()));
    EXPECT_EQ(LogText(), "ERROR: unable to authenticate archive\r\n\r\n");
    EXPECT_EQ(g_currentArchive, nullptr) << "closed again";
    // The script would have deleted this file, so its survival shows that the signature is tested
    // before any line runs.
    EXPECT_TRUE(Exists(dir_.Path("keep.txt")));

    LogFree();
    std::string missing = archiveDir_.Path("none.vla");
    EXPECT_FALSE(ProcessPatchArchive(missing.c_str()));
    EXPECT_EQ(LogText(), "ERROR: unable to open patch archive '" + missing + "'\r\n"
                             + Stripped(ERROR_FILE_NOT_FOUND) + "\r\n\r\n");

    /* The whole list: nothing queued is started, the queue is released. */
    LogFree();
    // Adds one NUL; c_str() supplies the second, which ends the list after a single path.
    std::string list = archivePath_ + std::string(1, '\0');
    EXPECT_FALSE(ProcessPatchArchives(list.c_str(), install_.c_str()));
    // The queue and the directory are let go on failure too. The directory was set by SetUp, so
    // NULL here is the work of the call.
    EXPECT_EQ(g_commandQueue.data, nullptr);
    EXPECT_EQ(g_installDirectory, nullptr);
    VErrSetLastError(0);
    EXPECT_FALSE(ProcessPatchArchives(nullptr, install_.c_str()));
    EXPECT_EQ(VErrGetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

TEST_F(Archive, ScriptMissingFromTheArchiveFailsSilently)
{
    // An archive without prepatch.lst gives FALSE and writes no message of its own.
    Open({{"other.txt", "x"}});
    EXPECT_FALSE(RunArchiveScript());
    EXPECT_TRUE(LogIsClean());
}

/* --- Launch --------------------------------------------------------------- */

TEST_F(Script, LaunchStartsQueuedProgramsInTheInstallDirectory)
{
    CopyFile(StandInUpdater(), dir_.Path("FCUPDATE.EXE"));
    std::string brief = TestName(), lasting = TestName() + " lasting";
    SetEnv("FCUPDATE_LIFETIME_MS", "100");
    SetEnv("FCUPDATE_EVENT_NAME", brief.c_str());
    QueueCommand("FCUPDATE.EXE");
    g_commandQueue.Add('\0');
    EXPECT_TRUE(LaunchQueuedCommands()) << LogText();
    std::string record = WaitForFile(dir_.Path("FCUPDATE.LOG"), 30000);
    EXPECT_NE(record.find("CommandLine=" + install_ + "\\FCUPDATE.EXE"), std::string::npos) << record;
    EXPECT_NE(record.find("Event=held\r\n"), std::string::npos) << record;
    ASSERT_TRUE(StandInEnded(brief));

    /* A program that outlives the wait is waited for up to the limit and
     * left running: its lifetime counts from after its record. */
    ASSERT_TRUE(VOsDeleteFile(dir_.Path("FCUPDATE.LOG").c_str()));
    SetEnv("FCUPDATE_LIFETIME_MS", "6000");
    SetEnv("FCUPDATE_EVENT_NAME", lasting.c_str());
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(LaunchQueuedCommands()) << LogText();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    SetEnv("FCUPDATE_LIFETIME_MS", nullptr);
    SetEnv("FCUPDATE_EVENT_NAME", nullptr);
    EXPECT_GE(seconds, 1.9) << "the launch waited for the program";
    record = WaitForFile(dir_.Path("FCUPDATE.LOG"), 30000);
    EXPECT_NE(record.find("Event=held\r\n"), std::string::npos) << record;
    EXPECT_TRUE(StandInRunning(lasting)) << "the launch went on while the program ran";
    EXPECT_TRUE(StandInEnded(lasting)); /* so that its directory can go */

    /* A program that cannot be started fails the launch; the ones after it
     * are not started. */
    g_commandQueue.Clear();
    LogFree();
    QueueCommand("nothere.exe");
    QueueCommand("FCUPDATE.EXE");
    g_commandQueue.Add('\0');
    VOsDeleteFile(dir_.Path("FCUPDATE.LOG").c_str());
    EXPECT_FALSE(LaunchQueuedCommands());
    EXPECT_EQ(LogText(), "ERROR: unable to execute command '" + install_ + "\\nothere.exe'\r\n"
                             + Stripped(ERROR_FILE_NOT_FOUND) + "\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(Exists(dir_.Path("FCUPDATE.LOG")));

    /* An empty queue starts nothing. */
    g_commandQueue.Clear();
    g_commandQueue.Add('\0');
    EXPECT_TRUE(LaunchQueuedCommands());
}

#ifndef _WIN32
/* A run without an install path in the registry: exit code 1, the log
 * beside the program with the registry error and the failed result, the
 * error dialog (as text on this face) holding the whole log, and nothing
 * written for the updater. */
TEST_F(Prepatch, ProgramWithoutInstallPathFails)
{
    ScratchDir bin, registry, runtime;
    std::string saved = getenv("VELLUM_REGISTRY_DIR");
    setenv("VELLUM_REGISTRY_DIR", registry.system().c_str(), 1);
    std::string copy = bin.Path("prepatch");
    CopyFile(PrepatchProgram(), copy);
    /* Instance markers of its own: another test may hold the pre-patch's. */
    const char *savedRuntime = getenv("XDG_RUNTIME_DIR");
    std::string runtimeBefore = savedRuntime ? savedRuntime : "";
    setenv("XDG_RUNTIME_DIR", runtime.system().c_str(), 1);
    std::string errors;
    int code = RunProgram(copy, &errors);
    if (savedRuntime)
        setenv("XDG_RUNTIME_DIR", runtimeBefore.c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
    char patches[64];
    BOOL handedOff = VRegLoadString("Patch", "Patches", VREG_FLAG_FARCALL, patches, sizeof patches);
    setenv("VELLUM_REGISTRY_DIR", saved.c_str(), 1);
    EXPECT_EQ(code, 1);
    std::string log = ReadWholeFile(bin.system() + "/prepatch.log");
    std::string tail = "Registry error loading key 'Ironvale II FCE\\InstallPath'\r\n"
                       + SystemText(ERROR_FILE_NOT_FOUND) + "\r\n\r\nRESULT: Prepatch failed\r\n\r\n";
    EXPECT_EQ(log.rfind("Korvane PrePatch v2.23 compiled on May 25 2001\r\n", 0), 0u) << log;
    ASSERT_GE(log.size(), tail.size());
    EXPECT_EQ(log.substr(log.size() - tail.size()), tail);
    EXPECT_NE(errors.find("An error has occurred preparing the patch."), std::string::npos) << errors;
    EXPECT_NE(errors.find("RESULT: Prepatch failed"), std::string::npos) << errors;
    EXPECT_FALSE(handedOff);
}
#endif

} // namespace
