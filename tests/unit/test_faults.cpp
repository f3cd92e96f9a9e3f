/*
 * test_faults.cpp -- fault injection through the platform layer: the
 * switch itself, and loops that fail the Nth platform call of an operation
 * for N = 1, 2, ... until the operation completes without an injected
 * failure, checking each time that it failed cleanly with the injected code
 * (or its documented consequence), released everything and lost no data.
 * Native test build only (VELLUM_FAULT_INJECTION); each loop prints how
 * many injection points it covered.  On Windows, the one such failure that
 * the system itself can be made to give: a denied instance marker.
 */
#include "vellum/os/fault.h"

#ifdef VELLUM_FAULT_INJECTION

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "testutil.h"
#include "Patcher/Prepatch/prepatch.h"
#include "Patcher/common/logfile.h"
#include "tools/vla/writer.h"
#ifdef VLA_SIGNING
#include "tools/vla/signing.h"
#endif
#include "vellum/comp/comp.h"
#include "vellum/report/display.h"
#include "vellum/err/err.h"
#include "vellum/file/auth.h"
#include "vellum/file/file.h"
#include "vellum/file/internal.h"
#include "vellum/mem/mem.h"
#include "vellum/os/error.h"
#include "vellum/os/file.h"
#include "vellum/os/memory.h"
#include "vellum/os/module.h"
#include "vellum/os/registry.h"
#include "vellum/reg/reg.h"

namespace {

namespace fs = std::filesystem;
typedef std::vector<uint8_t> Bytes;

/* Loops stop here whatever happens: an operation that never completes
 * would otherwise spin for ever. */
const DWORD kMaxPoints = 5000;

const char *const kKindNames[VOS_FAULT_KINDS] = {
    "open", "create", "read", "write", "seek", "close", "delete", "rename",
    "mapping", "memory", "reg-open", "reg-query", "reg-set", "process", "module", "event"};

/* "open 3, read 7, ..." for the calls counted since the last reset. */
std::string CallCounts()
{
    std::string out;
    for (DWORD kind = 0; kind < VOS_FAULT_KINDS; kind++) {
        if (VOsFaultCalls(kind) == 0)
            continue;
        if (!out.empty())
            out += ", ";
        out += std::string(kKindNames[kind]) + " " + std::to_string(VOsFaultCalls(kind));
    }
    return out;
}

/* The calls of the last run of an operation, taken before its checks. */
std::string g_lastCounts;

void Report(const std::string &loop, DWORD points)
{
    printf("[ faults   ] %s: %u injection points (%s)\n", loop.c_str(), (unsigned)points,
           g_lastCounts.c_str());
    fflush(stdout);
}

/*
 * Runs `step(n)` with the switch armed to fail the nth call of `mask` with
 * `error` for n = 1, 2, ... until a run sees no injected failure; `step`
 * checks the outcome of its run (VOsFaultInjected tells whether the fault
 * fired).  Returns the number of injection points covered.
 */
template <typename Step>
DWORD FaultLoop(DWORD mask, DWORD error, DWORD flags, Step step)
{
    for (DWORD n = 1; n <= kMaxPoints; n++) {
        VOsFaultReset();
        VOsFaultArm(mask, n, error, flags);
        bool injected = step(n);
        VOsFaultArm(0, 0, 0, 0);
        if (!injected)
            return n - 1;
        if (::testing::Test::HasFatalFailure())
            return n;
    }
    ADD_FAILURE() << "the operation passed more than " << kMaxPoints << " injection points";
    return kMaxPoints;
}

class Faults : public ::testing::Test {
protected:
    void SetUp() override
    {
        registry_ = dir_.system() + "/registry";
        fs::create_directories(registry_);
        saved_ = getenv("VELLUM_REGISTRY_DIR") ? getenv("VELLUM_REGISTRY_DIR") : "";
        SetEnv("VELLUM_REGISTRY_DIR", registry_.c_str());
        VOsFaultReset();
    }
    void TearDown() override
    {
        VOsFaultReset();
        SetEnv("VELLUM_REGISTRY_DIR", saved_.empty() ? nullptr : saved_.c_str());
    }

    /* The names in the registry directory. */
    std::vector<std::string> RegistryFiles() const
    {
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(registry_))
            names.push_back(entry.path().filename().string());
        return names;
    }

    ScratchDir dir_;
    std::string registry_;
    std::string saved_;
};

// ---------------------------------------------------------------------------
// The switch

TEST_F(Faults, SwitchFailsTheNthCallOnceOrFromThenOn)
{
    std::string path = dir_.Path("switch.bin");
    WriteWholeFile(dir_.system() + "/switch.bin", "0123456789");
    HANDLE file = VOsCreateFile(path.c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_EQ(VOsFaultCalls(VOS_FAULT_FILE_OPEN), 1u);

    /* Once: the second read fails, the third works again. */
    char buffer[4];
    DWORD done = 99;
    VOsFaultArm(VOS_FAULT_MASK(VOS_FAULT_FILE_READ), 2, ERROR_READ_FAULT, 0);
    EXPECT_TRUE(VOsReadFile(file, buffer, 2, &done));
    EXPECT_FALSE(VOsReadFile(file, buffer, 2, &done));
    EXPECT_EQ(VOsGetLastError(), (DWORD)ERROR_READ_FAULT);
    EXPECT_EQ(done, 0u);
    EXPECT_TRUE(VOsReadFile(file, buffer, 2, &done));
    EXPECT_EQ(std::string(buffer, 2), "23"); /* the failed read moved nothing */
    EXPECT_EQ(VOsFaultInjected(), 1u);
    EXPECT_EQ(VOsFaultCalls(VOS_FAULT_FILE_READ), 3u);

    /* From then on: every seek from the first fails; other kinds go on. */
    VOsFaultArm(VOS_FAULT_MASK(VOS_FAULT_FILE_SEEK), 1, ERROR_SEEK, VOS_FAULT_PERSISTENT);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(VOsSetFilePointer(file, 0, NULL, FILE_BEGIN), INVALID_SET_FILE_POINTER);
        EXPECT_EQ(VOsGetLastError(), (DWORD)ERROR_SEEK);
    }
    EXPECT_TRUE(VOsReadFile(file, buffer, 2, &done));
    EXPECT_EQ(VOsFaultInjected(), 3u);

    /* A failed close still closes: the record is released (the leak
     * checker would see it) and the file can be deleted and made again. */
    VOsFaultArm(VOS_FAULT_MASK(VOS_FAULT_FILE_CLOSE), 1, ERROR_GEN_FAILURE, 0);
    EXPECT_FALSE(VOsCloseHandle(file));
    EXPECT_EQ(VOsGetLastError(), (DWORD)ERROR_GEN_FAILURE);

    /* Address space: a reservation fails with 8, the next one works. */
    VOsFaultArm(VOS_FAULT_MASK(VOS_FAULT_MEMORY), 1, ERROR_NOT_ENOUGH_MEMORY, 0);
    EXPECT_EQ(VOsVirtualAlloc(NULL, 65536, MEM_RESERVE, PAGE_NOACCESS), nullptr);
    EXPECT_EQ(VOsGetLastError(), (DWORD)ERROR_NOT_ENOUGH_MEMORY);
    void *region = VOsVirtualAlloc(NULL, 65536, MEM_RESERVE, PAGE_NOACCESS);
    EXPECT_NE(region, nullptr);
    EXPECT_TRUE(VOsVirtualFree(region, 0, MEM_RELEASE));

    /* Disarmed, nothing fails; the counts go on until a reset. */
    VOsFaultArm(0, 0, 0, 0);
    EXPECT_TRUE(VOsDeleteFile(path.c_str()));
    EXPECT_GE(VOsFaultCalls(VOS_FAULT_FILE_DELETE), 1u);
    VOsFaultReset();
    EXPECT_EQ(VOsFaultCalls(VOS_FAULT_FILE_DELETE), 0u);
    EXPECT_EQ(VOsFaultInjected(), 0u);
}

// ---------------------------------------------------------------------------
// The POSIX registry store: load and save

struct RegValues {
    std::string name;
    DWORD count;
    std::string extra; /* a value in a key that the save creates */
};

const char kRegKey[] = "FaultTest\\Settings";
const char kRegNewKey[] = "FaultTest\\Added";

/* What the user's hive holds now, read without faults. */
RegValues ReadBack()
{
    RegValues v = {"<missing>", 0xFFFFFFFFu, "<missing>"};
    char text[64];
    if (VRegLoadString(kRegKey, "Name", VREG_FLAG_USER_ONLY, text, sizeof text))
        v.name = text;
    VRegLoadDword(kRegKey, "Count", VREG_FLAG_USER_ONLY, &v.count);
    if (VRegLoadString(kRegNewKey, "Path", VREG_FLAG_USER_ONLY, text, sizeof text))
        v.extra = text;
    return v;
}

void Seed()
{
    VOsRegDeleteTree(HKEY_CURRENT_USER, "Software\\Korvane Entertainment\\FaultTest");
    ASSERT_TRUE(VRegSaveString(kRegKey, "Name", 0, "old name"));
    ASSERT_TRUE(VRegSaveDword(kRegKey, "Count", 0, 1));
}

TEST_F(Faults, RegistrySaveFailsCleanlyAndKeepsThePreviousValues)
{
    struct Case {
        DWORD error;
        DWORD flags;
        const char *label;
    };
    const Case cases[] = {
        {ERROR_ACCESS_DENIED, 0, "registry save, error 5 once"},
        {ERROR_DISK_FULL, 0, "registry save, error 112 once"},
        {ERROR_ACCESS_DENIED, VOS_FAULT_PERSISTENT, "registry save, error 5 from then on"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        DWORD points = FaultLoop(VOS_FAULT_ALL_FILE | VOS_FAULT_ALL_REGISTRY, c.error, c.flags,
                                 [&](DWORD n) {
            VOsFaultArm(0, 0, 0, 0);
            Seed();
            VOsFaultReset();
            VOsFaultArm(VOS_FAULT_ALL_FILE | VOS_FAULT_ALL_REGISTRY, n, c.error, c.flags);
            /* Three saves, stopping at the first that fails. */
            int saved = 0;
            VErrSetLastError(0);
            if (VRegSaveString(kRegKey, "Name", 0, "new name")) {
                saved++;
                if (VRegSaveDword(kRegKey, "Count", 0, 2)) {
                    saved++;
                    if (VRegSaveString(kRegNewKey, "Path", 0, "C:\\Games"))
                        saved++;
                }
            }
            DWORD error = VErrGetLastError();
            bool injected = VOsFaultInjected() != 0;
            VOsFaultArm(0, 0, 0, 0);
            g_lastCounts = CallCounts();
            if (!injected) {
                EXPECT_EQ(saved, 3) << "n " << n;
            } else {
                EXPECT_LT(saved, 3) << "an injected failure at call " << n << " went unnoticed";
                EXPECT_EQ(error, c.error) << "n " << n;
            }
            /* Each save either happened whole or not at all. */
            RegValues v = ReadBack();
            EXPECT_EQ(v.name, saved >= 1 ? "new name" : "old name") << "n " << n;
            EXPECT_EQ(v.count, saved >= 2 ? 2u : 1u) << "n " << n;
            EXPECT_EQ(v.extra, saved >= 3 ? "C:\\Games" : "<missing>") << "n " << n;
            /* No temporary file stays behind. */
            EXPECT_EQ(RegistryFiles(), std::vector<std::string>{"HKEY_CURRENT_USER.reg"}) << "n " << n;
            return injected;
        });
        EXPECT_GT(points, 0u);
        Report(c.label, points);
    }
}

TEST_F(Faults, RegistryLoadFailsWithTheInjectedCode)
{
    Seed();
    ASSERT_TRUE(VRegSaveString(kRegNewKey, "Path", 0, "C:\\Games"));
    DWORD points = FaultLoop(VOS_FAULT_ALL_FILE | VOS_FAULT_ALL_REGISTRY, ERROR_ACCESS_DENIED, 0,
                             [&](DWORD n) {
        char name[64] = "", path[64] = "";
        DWORD count = 0;
        int loaded = 0;
        VErrSetLastError(0);
        if (VRegLoadString(kRegKey, "Name", VREG_FLAG_USER_ONLY, name, sizeof name)) {
            loaded++;
            if (VRegLoadDword(kRegKey, "Count", VREG_FLAG_USER_ONLY, &count)) {
                loaded++;
                if (VRegLoadString(kRegNewKey, "Path", VREG_FLAG_USER_ONLY, path, sizeof path))
                    loaded++;
            }
        }
        DWORD error = VErrGetLastError();
        bool injected = VOsFaultInjected() != 0;
        VOsFaultArm(0, 0, 0, 0);
        g_lastCounts = CallCounts();
        if (!injected) {
            EXPECT_EQ(loaded, 3);
        } else {
            EXPECT_LT(loaded, 3) << "an injected failure at call " << n << " went unnoticed";
            EXPECT_EQ(error, (DWORD)ERROR_ACCESS_DENIED) << "n " << n;
        }
        if (loaded >= 1) {
            EXPECT_STREQ(name, "old name");
        }
        if (loaded >= 2) {
            EXPECT_EQ(count, 1u);
        }
        if (loaded >= 3) {
            EXPECT_STREQ(path, "C:\\Games");
        }
        return injected;
    });
    EXPECT_GT(points, 0u);
    Report("registry load", points);
    /* The loads changed nothing. */
    RegValues v = ReadBack();
    EXPECT_EQ(v.name, "old name");
    EXPECT_EQ(v.count, 1u);
}


// ---------------------------------------------------------------------------
// Opening an archive and loading every file of it

vla::FileEntry Entry(const char *name, const Bytes &data, vla::Method method, uint32_t mask, bool encipher)
{
    vla::FileEntry s;
    s.name = name;
    s.data = data;
    s.method = method;
    s.mask = mask;
    s.encipher = encipher;
    return s;
}

const char *const kArchiveNames[] = {"stored.txt", "enciphered.txt", "imploded.txt", "huffman.txt",
                                     "adpcm.wav"};

/* Whether any block entry holds a CRC from "(attributes)". */
bool AnyCrc(HVARCHIVE archive)
{
    for (const char *name : kArchiveNames) {
        BLOCKENTRY *entry = VFileFindEntry(archive, name, 0, NULL);
        if (entry != NULL && entry->crc != 0)
            return true;
    }
    return false;
}

TEST_F(Faults, ArchiveOpenAndLoadFailCleanly)
{
    SetEnv("VELLUM_MESSAGE_BOX", "ok");
    std::vector<vla::FileEntry> files = {
        Entry(kArchiveNames[0], TextBytes(5000), vla::Method::Stored, 0, false),
        Entry(kArchiveNames[1], TextBytes(3000), vla::Method::Stored, 0, true),
        Entry(kArchiveNames[2], TextBytes(9000), vla::Method::Implode, 0, true),
        Entry(kArchiveNames[3], TextBytes(4000), vla::Method::Masked, VCOMP_HUFFMAN, false),
        Entry(kArchiveNames[4], WaveFile(3000, 1), vla::Method::Masked, VCOMP_ADPCM_MONO, false),
    };
    Bytes image;
    std::string why;
    ASSERT_TRUE(vla::BuildArchive(files, vla::Options(), &image, &why)) << why;
    WriteWholeFile(dir_.system() + "/faults.vla", std::string(image.begin(), image.end()));
    std::string path = dir_.Path("faults.vla");
    VFileSetReadErrorMode(VFILE_READ_ERROR_FAIL, NULL);

    /* What a run without faults loads: the reference for every other run. */
    std::map<std::string, Bytes> expected;
    {
        HVARCHIVE archive = NULL;
        ASSERT_TRUE(VFileOpenArchive(path.c_str(), 0, 0, &archive));
        ASSERT_TRUE(AnyCrc(archive));
        for (const char *name : kArchiveNames) {
            void *buffer = NULL;
            DWORD size = 0;
            ASSERT_TRUE(VFileLoadFile(archive, name, &buffer, &size, 0, 0, NULL)) << name;
            expected[name] = Bytes((uint8_t *)buffer, (uint8_t *)buffer + size);
            VMemFree(buffer, NULL, 0, 0);
        }
        VFileCloseArchive(archive);
        VFileShutdown();
        VMemDestroy();
    }
    EXPECT_EQ(expected["huffman.txt"], files[3].data);

    const DWORD kError = ERROR_READ_FAULT;
    DWORD points = FaultLoop(VOS_FAULT_ALL_FILE, kError, 0, [&](DWORD n) {
        /* The memory manager reads its options from the registry when it
         * sets itself up; that happens before the switch is armed. */
        VOsFaultArm(0, 0, 0, 0);
        VMemFree(VMemAlloc(16, "warm", 1, 0), NULL, 0, 0);
        VOsFaultReset();
        VOsFaultArm(VOS_FAULT_ALL_FILE, n, kError, 0);

        HVARCHIVE archive = NULL;
        VErrSetLastError(0);
        BOOL opened = VFileOpenArchive(path.c_str(), 0, 0, &archive);
        DWORD openError = VErrGetLastError();
        bool openInjected = VOsFaultInjected() != 0;
        bool crcs = opened && AnyCrc(archive);
        size_t loaded = 0;
        DWORD loadError = 0;
        std::string wrong;
        if (opened) {
            for (const char *name : kArchiveNames) {
                void *buffer = NULL;
                DWORD size = 0;
                VErrSetLastError(0);
                if (!VFileLoadFile(archive, name, &buffer, &size, 0, 0, NULL)) {
                    loadError = VErrGetLastError();
                    EXPECT_EQ(buffer, nullptr);
                    break;
                }
                if (Bytes((uint8_t *)buffer, (uint8_t *)buffer + size) != expected[name])
                    wrong += std::string(name) + " ";
                VMemFree(buffer, NULL, 0, 0);
                loaded++;
            }
            VFileCloseArchive(archive);
        }
        bool injected = VOsFaultInjected() != 0;
        DWORD kind = VOsFaultLastKind();
        VOsFaultArm(0, 0, 0, 0);
        g_lastCounts = CallCounts();

        /* No file ever comes back with other bytes than its own. */
        EXPECT_EQ(wrong, "") << "n " << n << ", failed " << kKindNames[kind % VOS_FAULT_KINDS];
        if (!injected) {
            EXPECT_TRUE(opened);
            EXPECT_EQ(loaded, std::size(kArchiveNames));
        } else if (!opened) {
            /* The open itself: the system's code, or not an archive when a
             * read of the header or the tables failed. */
            EXPECT_EQ(openError, kind == VOS_FAULT_FILE_OPEN ? kError : VELLUM_ERROR_NOT_ARCHIVE)
                << "n " << n << ", failed " << kKindNames[kind];
        } else if (openInjected) {
            /* Only "(attributes)" may fail unseen: the open succeeds
             * without CRCs. */
            EXPECT_FALSE(crcs) << "n " << n << ", failed " << kKindNames[kind];
        } else if (kind == VOS_FAULT_FILE_CLOSE) {
            /* The archive's close is not reported (VFileCloseArchive is
             * always TRUE); the handle is gone all the same. */
            EXPECT_EQ(loaded, std::size(kArchiveNames));
        } else {
            /* A load: its read came short. */
            EXPECT_LT(loaded, std::size(kArchiveNames)) << "n " << n << ", failed " << kKindNames[kind];
            EXPECT_EQ(loadError, (DWORD)ERROR_HANDLE_EOF) << "n " << n;
        }

        /* Nothing left open, no block left behind. */
        EXPECT_TRUE(VListIsEmpty(&g_vfileFiles)) << "n " << n;
        EXPECT_TRUE(VListIsEmpty(&g_vfileArchives)) << "n " << n;
        /* The program's shutdown order. */
        VFileShutdown();
        VErrShutdown();
        VErrSetLastError(0);
        VMemDestroy();
        EXPECT_NE(VErrGetLastError(), VELLUM_ERROR_BLOCK_NEVER_FREED) << "n " << n;
        return injected;
    });
    EXPECT_GT(points, 0u);
    Report("archive open and load, read-error mode 0", points);
}

// ---------------------------------------------------------------------------
// The signature check

#ifdef VLA_SIGNING
TEST_F(Faults, SignatureCheckFailsUnchecked)
{
    DWORD pemSize = 0;
    const char *pem = (const char *)VOsFindResource(VOsGetModuleHandle(), "#270", "AUTHTEST512PEM", &pemSize);
    ASSERT_NE(pem, nullptr);
    std::vector<vla::FileEntry> files = {
        Entry("readme.txt", TextBytes(300), vla::Method::Stored, 0, false),
        Entry("data\\blob.bin", TextBytes(20000), vla::Method::Implode, 0, true),
        Entry(VFILE_SIGNATURE_NAME, Bytes(VFILE_SIGNATURE_HEADER_SIZE + 64, 0), vla::Method::Stored, 0, false),
    };
    Bytes image;
    std::string why;
    ASSERT_TRUE(vla::BuildArchive(files, vla::Options(), &image, &why)) << why;
    ASSERT_TRUE(vla::SignArchive(&image, std::string(pem, pemSize), &why)) << why;
    WriteWholeFile(dir_.system() + "/signed.vla", std::string(image.begin(), image.end()));
    std::string path = dir_.Path("signed.vla");
    VFileSetReadErrorMode(VFILE_READ_ERROR_FAIL, NULL);
    const VFILEAUTHKEY keys[] = {{"AUTHTEST512", VFILE_AUTH_VERIFIED, NULL, 0}};

    const DWORD kMask = VOS_FAULT_ALL_FILE | VOS_FAULT_MASK(VOS_FAULT_MAPPING);
    DWORD points = FaultLoop(kMask, ERROR_NOT_ENOUGH_MEMORY, 0, [&](DWORD n) {
        VOsFaultArm(0, 0, 0, 0);
        HVARCHIVE archive = NULL;
        EXPECT_TRUE(VFileOpenArchive(path.c_str(), 0, 0, &archive));
        if (archive == NULL)
            return false;
        VOsFaultReset();
        VOsFaultArm(kMask, n, ERROR_NOT_ENOUGH_MEMORY, 0);
        DWORD result = 99;
        VErrSetLastError(0);
        BOOL ok = VFileAuthenticateArchiveWithKeys(archive, keys, 1, &result);
        DWORD error = VErrGetLastError();
        bool injected = VOsFaultInjected() != 0;
        DWORD kind = VOsFaultLastKind();
        VOsFaultArm(0, 0, 0, 0);
        g_lastCounts = CallCounts();
        if (!injected) {
            EXPECT_TRUE(ok);
            EXPECT_EQ(result, (DWORD)VFILE_AUTH_VERIFIED);
        } else {
            /* The check could not be made: neither verified nor refused
             * as a bad signature. */
            EXPECT_FALSE(ok) << "n " << n << ", failed " << kKindNames[kind];
            EXPECT_EQ(result, (DWORD)VFILE_AUTH_UNCHECKED) << "n " << n;
            EXPECT_EQ(error, (DWORD)ERROR_NOT_AUTHENTICATED) << "n " << n;
        }
        VFileCloseArchive(archive);
        EXPECT_TRUE(VListIsEmpty(&g_vfileArchives)) << "n " << n;
        /* The program's shutdown order. */
        VFileShutdown();
        VErrShutdown();
        VErrSetLastError(0);
        VMemDestroy();
        EXPECT_NE(VErrGetLastError(), VELLUM_ERROR_BLOCK_NEVER_FREED) << "n " << n;
        return injected;
    });
    EXPECT_GT(points, 0u);
    Report("signature check", points);
}
#endif

// ---------------------------------------------------------------------------
// A pre-patch run through the program's own body (PrepatchMain, what WinMain
// calls): the instance check, the run (installation path, hand-off values,
// the signed archive behind the program, the script with Extract, Delete and
// Execute, the start of the queued program), FinishRun with prepatch.log
// beside the program and the error dialog, and the shutdown in its order.
// The program is a stub image with the archive attached in a scratch
// directory; the platform layer reports it as the running executable.

#ifdef VLA_SIGNING

std::string SystemText(DWORD code)
{
    char raw[256] = "";
    VErrGetErrorText(code, raw, sizeof raw);
    std::string text = raw;
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
        text.pop_back();
    return text;
}

std::string WithoutCr(const std::string &text)
{
    std::string out;
    for (char c : text)
        if (c != '\r')
            out += c;
    return out;
}

bool Contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

/* The critical errors a run raised (code and shown name).  The handler
 * takes them, so that no box waits; a recoverable one (a handle never
 * released) lets the run go on. */
std::vector<std::string> g_criticals;

BOOL RecordCritical(DWORD code, const char *, const char *name, int, const char *)
{
    g_criticals.push_back(std::to_string(code) + " " + (name ? name : ""));
    return FALSE;
}

/* Standard error into a file while the program runs: the error dialog is
 * text there on this face, and it holds the whole log. */
class StderrCapture {
public:
    explicit StderrCapture(const std::string &path) : path_(path)
    {
        fflush(stderr);
        saved_ = dup(2);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        close(fd);
    }
    std::string Stop()
    {
        if (saved_ >= 0) {
            fflush(stderr);
            dup2(saved_, 2);
            close(saved_);
            saved_ = -1;
        }
        return ReadWholeFile(path_);
    }
    ~StderrCapture() { Stop(); }

private:
    std::string path_;
    int saved_ = -1;
};

/* What one run of the program showed. */
struct RunOutcome {
    int code = -1;
    bool injected = false;
    DWORD kind = VOS_FAULT_KINDS;
    bool lastOfKind = false;      /* the injected call was the last of its kind */
    bool blocksLeft = false;      /* VMemDestroy found blocks never freed */
    std::vector<std::string> criticals;
    std::string dialog;           /* what the error dialog showed, "" when none */
    std::string counts;
};

const char kDialogText[] = "An error has occurred preparing the patch.";
const char kOldLog[] = "the previous run's log";
const char kScript[] = "Extract old.txt\r\nExtract new.bin\r\nDelete gone.dat\r\nExecute tool\r\n";
const char kOldText[] = "the old bytes";

/* Every kind the run passes but address space, whose failure ends the
 * process (its own loop, below). */
const DWORD kProgramMask = VOS_FAULT_ALL_FILE | VOS_FAULT_ALL_REGISTRY | VOS_FAULT_MASK(VOS_FAULT_MAPPING) |
                           VOS_FAULT_MASK(VOS_FAULT_PROCESS) | VOS_FAULT_MASK(VOS_FAULT_MODULE) |
                           VOS_FAULT_MASK(VOS_FAULT_EVENT);

/*
 * The program in a scratch directory: a stub image with the signed archive
 * attached (script, old.txt, new.bin), reported by the platform layer as
 * the running executable; an installation directory with old.txt, gone.dat
 * and the program `tool` that the script starts; the installation path in
 * the registry.
 */
class PrepatchFaults : public Faults {
protected:
    void SetUp() override
    {
        Faults::SetUp();
        /* Instance markers of its own: another test may hold the
         * pre-patch's while this one runs. */
        runtimeSaved_ = getenv("XDG_RUNTIME_DIR") ? getenv("XDG_RUNTIME_DIR") : "";
        SetEnv("XDG_RUNTIME_DIR", runtime_.system().c_str());
        SetEnv("VELLUM_MESSAGE_BOX", "ok");
        VFileSetReadErrorMode(VFILE_READ_ERROR_FAIL, NULL);

        DWORD pemSize = 0;
        const char *pem = (const char *)VOsFindResource(VOsGetModuleHandle(), "#270", "AUTHTEST512PEM", &pemSize);
        ASSERT_NE(pem, nullptr) << "the private half of the program's key resource";
        for (int i = 0; i < 40000; ++i)
            binary_ += (char)(i * 7 + (i >> 8));
        Bytes text = TextBytes(3000);
        newText_.assign(text.begin(), text.end());
        std::vector<vla::FileEntry> files = {
            Entry("prepatch.lst", Bytes(kScript, kScript + sizeof kScript - 1), vla::Method::Stored, 0, true),
            Entry("old.txt", text, vla::Method::Implode, 0, false),
            Entry("new.bin", Bytes(binary_.begin(), binary_.end()), vla::Method::Implode, 0, true),
            Entry(VFILE_SIGNATURE_NAME, Bytes(VFILE_SIGNATURE_HEADER_SIZE + 64, 0), vla::Method::Stored, 0, false),
        };
        Bytes archive;
        std::string why;
        ASSERT_TRUE(vla::BuildArchive(files, vla::Options(), &archive, &why)) << why;
        Bytes stub(1300, 0x90);
        stub[0] = 'M';
        stub[1] = 'Z';
        Bytes program = vla::Attach(stub, archive);
        ASSERT_TRUE(vla::SignArchive(&program, std::string(pem, pemSize), &why)) << why;
        binSys_ = bin_.system();
        WriteWholeFile(binSys_ + "/prepatch", std::string(program.begin(), program.end()));
        programPath_ = bin_.Path("prepatch");
        VOsFaultSetProgramPath((binSys_ + "/prepatch").c_str());
        installDir_ = install_.library();
        sys_ = install_.system();

        /* Handles never released are reported at VFileShutdown when "Debug
         * Memory" is on (read once per process): on here, and seen to
         * work. */
        ASSERT_TRUE(VRegSaveDword("Internal", "Debug Memory", 0, 1));
        g_criticals.clear();
        VErrAddHandler(RecordCritical);
        StderrCapture quiet(dir_.system() + "/stderr.txt"); /* the debugger line */
        VErrReportHandleLeak("HVFILE", "probe");
        quiet.Stop();
        ASSERT_EQ(g_criticals.size(), 1u) << "the handle-leak report is off in this process";
        VErrShutdown();
        VMemDestroy();
    }
    void TearDown() override
    {
        VOsFaultSetProgramPath(NULL);
        if (g_prepatchMarker != NULL)
            VOsCloseHandle(g_prepatchMarker);
        g_prepatchMarker = NULL;
        SetEnv("XDG_RUNTIME_DIR", runtimeSaved_.empty() ? nullptr : runtimeSaved_.c_str());
        Faults::TearDown();
    }

    /* The installation, the old log and the registry as before a run. */
    void Prepare()
    {
        VOsFaultArm(0, 0, 0, 0);
        fs::remove_all(sys_);
        fs::create_directories(sys_);
        WriteWholeFile(sys_ + "/old.txt", kOldText);
        WriteWholeFile(sys_ + "/gone.dat", "to be deleted");
        fs::copy_file("/bin/true", sys_ + "/tool");
        fs::permissions(sys_ + "/tool", fs::perms::owner_all);
        WriteWholeFile(binSys_ + "/prepatch.log", kOldLog);
        fs::remove_all(binSys_ + "/Errors");
        VOsRegDeleteTree(HKEY_CURRENT_USER, "Software\\Korvane Entertainment\\Ironvale II FCE");
        VOsRegDeleteTree(HKEY_CURRENT_USER, "Software\\Farcall\\Patch");
        ASSERT_TRUE(VRegSaveString("Ironvale II FCE", "InstallPath", 0, installDir_.c_str()));
    }

    /* The "Patches" hand-off value, or "<missing>". */
    static std::string Patches()
    {
        char buf[1400] = "";
        if (!VRegLoadString("Patch", "Patches", VREG_FLAG_FARCALL | VREG_FLAG_USER_ONLY, buf, sizeof buf))
            return "<missing>";
        return buf;
    }

    std::string LogFile() const { return ReadWholeFile(binSys_ + "/prepatch.log"); }

    /* Runs the program's body with the nth call of `mask` failing with
     * `error` (n 0: no fault). */
    RunOutcome Run(DWORD mask, DWORD n, DWORD error)
    {
        RunOutcome out;
        VOsFaultArm(0, 0, 0, 0);
        /* The memory manager reads its options when it sets itself up, and
         * the handler is a block of its own: both before the switch. */
        VMemFree(VMemAlloc(16, "warm", 1, 0), NULL, 0, 0);
        g_criticals.clear();
        VErrAddHandler(RecordCritical);
        VOsFaultReset();
        VOsFaultArm(n ? mask : 0, n, error, 0);
        StderrCapture capture(dir_.system() + "/stderr.txt");
        VErrSetLastError(0);
        out.code = PrepatchMain();
        out.blocksLeft = VErrGetLastError() == VELLUM_ERROR_BLOCK_NEVER_FREED;
        out.injected = VOsFaultInjected() != 0;
        out.kind = VOsFaultLastKind();
        out.lastOfKind = out.injected && VOsFaultLastCall() == VOsFaultCalls(out.kind);
        VOsFaultArm(0, 0, 0, 0);
        out.counts = CallCounts();
        std::string text = capture.Stop();
        out.dialog = Contains(text, kDialogText) ? text : "";
        out.criticals = g_criticals;
        /* The marker stays open for the life of a real process; here the
         * next run is the next process. */
        if (g_prepatchMarker != NULL)
            VOsCloseHandle(g_prepatchMarker);
        g_prepatchMarker = NULL;
        return out;
    }

    /* What a run left, as the checks below read it. */
    struct Seen {
        bool logThere, logWritten, extracted;
        std::string logFile, log, where, oldNow;
    };

    /*
     * What holds after every run, whatever failed: no critical error (a
     * handle never released among them), no block never freed, every file
     * whole, no temporary file of an Extract (unless `persistent` failures
     * kept it from being deleted), the dialog exactly with a failed run,
     * showing the log as it was written, and a log file whose result line
     * is the run's.
     */
    Seen CheckRun(const RunOutcome &run, DWORD n, bool persistent)
    {
        Seen seen;
        seen.logThere = fs::exists(binSys_ + "/prepatch.log");
        seen.logFile = LogFile();
        seen.logWritten = seen.logThere && seen.logFile != kOldLog;
        /* The run's log as the program held it: the file, else the copy
         * the dialog showed. */
        seen.log = seen.logWritten ? WithoutCr(seen.logFile) : run.dialog;
        seen.where = "n " + std::to_string(n) + ", failed " + (run.injected ? kKindNames[run.kind] : "nothing") +
                     ", exit " + std::to_string(run.code) + "\n" + seen.log;
        const std::string &where = seen.where;
        const std::string &logFile = seen.logFile;

        EXPECT_TRUE(run.criticals.empty()) << run.criticals[0] << "\n" << where;
        EXPECT_FALSE(run.blocksLeft) << where;
        EXPECT_FALSE(fs::exists(binSys_ + "/Errors")) << where;
        if (!persistent) {
            EXPECT_TRUE(ExtractTemporaries(installDir_).empty()) << where;
        }
        seen.oldNow = ReadWholeFile(sys_ + "/old.txt");
        seen.extracted = fs::exists(sys_ + "/new.bin");
        EXPECT_TRUE(seen.oldNow == kOldText || seen.oldNow == newText_) << where;
        if (seen.extracted) {
            EXPECT_EQ(ReadWholeFile(sys_ + "/new.bin"), binary_) << where;
        }
        EXPECT_TRUE(run.code == 0 || run.code == 1) << where;
        EXPECT_EQ(!run.dialog.empty(), run.code == 1) << where;
        if (seen.logWritten) {
            EXPECT_EQ(logFile.rfind("Korvane PrePatch v2.23 compiled on May 25 2001\r\n", 0), 0u) << where;
            if (run.code == 1) {
                EXPECT_TRUE(Contains(logFile, "\r\n\r\nRESULT: Prepatch failed\r\n\r\n")) << where;
                EXPECT_TRUE(Contains(run.dialog, WithoutCr(logFile))) << where << run.dialog;
            } else {
                EXPECT_TRUE(Contains(logFile, "\r\n\r\nRESULT: Prepatch successful\r\n\r\n") ||
                            Contains(logFile, "\r\n\r\nRESULT: Prepatch succeeded with warnings noted above\r\n\r\n"))
                    << where;
            }
        }
        return seen;
    }

    /* A run without faults on what the last one left: it succeeds and
     * leaves the patched installation. */
    void ExpectLaterRunSucceeds(const std::string &where)
    {
        RunOutcome again = Run(0, 0, 0);
        EXPECT_EQ(again.code, 0) << where << "\nthe run after it:\n" << LogFile() << again.dialog;
        EXPECT_TRUE(again.criticals.empty()) << where;
        EXPECT_FALSE(again.blocksLeft) << where;
        EXPECT_EQ(ReadWholeFile(sys_ + "/old.txt"), newText_) << where;
        EXPECT_EQ(ReadWholeFile(sys_ + "/new.bin"), binary_) << where;
        EXPECT_TRUE(ExtractTemporaries(installDir_).empty()) << where;
        EXPECT_EQ(Patches(), programPath_) << where;
    }

    ScratchDir runtime_, bin_, install_;
    std::string runtimeSaved_;
    std::string binSys_, programPath_, installDir_, sys_;
    std::string binary_, newText_;
};

TEST_F(PrepatchFaults, ProgramRunFailsCleanlyAndLosesNothing)
{
    /* Where the log goes without the program's path. */
    const std::string rootLog = "/prepatch.log";
    const bool rootLogOurs = !fs::exists(rootLog);

    /* A run without faults: the reference. */
    Prepare();
    RunOutcome clean = Run(0, 0, 0);
    ASSERT_EQ(clean.code, 0) << LogFile() << clean.dialog;
    EXPECT_TRUE(Contains(LogFile(), "\r\n\r\nRESULT: Prepatch successful\r\n\r\n")) << LogFile();
    EXPECT_EQ(ReadWholeFile(sys_ + "/old.txt"), newText_);
    EXPECT_EQ(Patches(), programPath_);

    /* Two codes, so that a text is known to be the injected one's. */
    struct Case {
        DWORD error;
        const char *label;
    };
    const Case cases[] = {
        {ERROR_ACCESS_DENIED, "pre-patch program run, error 5"},
        {ERROR_DISK_FULL, "pre-patch program run, error 112"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const DWORD kError = c.error;
        std::map<std::string, int> passedOver; /* kinds whose failure left the run successful */
        int logLost = 0, markers = 0;
        DWORD points = FaultLoop(kProgramMask, kError, 0, [&](DWORD n) {
            Prepare();
            RunOutcome run = Run(kProgramMask, n, kError);
            g_lastCounts = run.counts;
            const Seen seen = CheckRun(run, n, false);
            const bool logThere = seen.logThere, logWritten = seen.logWritten, extracted = seen.extracted;
            const std::string &logFile = seen.logFile, &log = seen.log, &where = seen.where, &oldNow = seen.oldNow;

            if (!run.injected) {
                EXPECT_EQ(run.code, 0) << where;
                EXPECT_TRUE(logWritten) << where;
                EXPECT_TRUE(Contains(log, "\n\nRESULT: Prepatch successful\n\n")) << where;
                EXPECT_EQ(oldNow, newText_) << where;
                EXPECT_TRUE(extracted) << where;
                EXPECT_FALSE(fs::exists(sys_ + "/gone.dat")) << where;
                EXPECT_EQ(Patches(), programPath_) << where;
            } else if (run.kind == VOS_FAULT_EVENT) {
                markers++;
                if (kError == ERROR_ACCESS_DENIED) {
                    /* A marker whose creation is denied exists: the program
                     * gives way, as to a running copy, with exit code 0, no
                     * log and nothing done. */
                    EXPECT_EQ(run.code, 0) << where;
                    EXPECT_EQ(logFile, kOldLog) << where;
                    EXPECT_EQ(oldNow, kOldText) << where;
                    EXPECT_TRUE(fs::exists(sys_ + "/gone.dat")) << where;
                    EXPECT_EQ(Patches(), "<missing>") << where;
                } else {
                    /* Not made for another reason: no copy is known to run,
                     * and the run goes ahead. */
                    EXPECT_EQ(run.code, 0) << where;
                    EXPECT_TRUE(Contains(log, "\n\nRESULT: Prepatch successful\n\n")) << where;
                    EXPECT_EQ(oldNow, newText_) << where;
                }
            } else if (run.lastOfKind && (run.kind == VOS_FAULT_FILE_CREATE || run.kind == VOS_FAULT_FILE_WRITE ||
                                          run.kind == VOS_FAULT_FILE_CLOSE)) {
                /* The log file's own create, write or close (the run's last
                 * of each).  One that could not be created leaves the old
                 * file; one that could not be written or closed is deleted,
                 * as not known to be whole.  The run's result stays. */
                logLost++;
                EXPECT_FALSE(logWritten) << where;
                if (run.kind == VOS_FAULT_FILE_CREATE) {
                    EXPECT_EQ(logFile, kOldLog) << where;
                } else {
                    EXPECT_FALSE(logThere) << where;
                }
                EXPECT_EQ(run.code, 0) << where;
                EXPECT_EQ(oldNow, newText_) << where;
                EXPECT_TRUE(extracted) << where;
            } else if (run.kind == VOS_FAULT_MODULE && run.lastOfKind) {
                /* The program's path in FinishRun: the log goes to the root
                 * of the drive (here "/"), with the failure after the result
                 * line; the old log stays. */
                logLost++;
                EXPECT_EQ(logFile, kOldLog) << where;
                if (rootLogOurs && fs::exists(rootLog)) {
                    std::string moved = ReadWholeFile(rootLog);
                    fs::remove(rootLog);
                    EXPECT_TRUE(Contains(moved, "\r\n\r\nRESULT: Prepatch successful\r\n\r\nERROR: Unable to get executable name\r\n" +
                                                    SystemText(kError)))
                        << where << moved;
                }
                EXPECT_EQ(run.code, 0) << where;
            } else if (!logWritten) {
                ADD_FAILURE() << "no log written\n" << where;
            } else if (run.code == 0) {
                /* A failure the run may pass over: a Delete that only warns, a
                 * failed "KeepFiles" (logged, with the system's text), a close
                 * of a handle only opened to look or of the archive, 
                 * "(attributes)" read without CRCs. */
                if (!Contains(log, "RESULT: Prepatch successful")) {
                    EXPECT_TRUE(Contains(log, SystemText(kError))) << where;
                }
                if (fs::exists(sys_ + "/gone.dat")) {
                    EXPECT_TRUE(Contains(log, "WARNING: unable to delete file '" + installDir_ + "\\gone.dat'\n" +
                                                  SystemText(kError)))
                        << where;
                }
                EXPECT_EQ(oldNow, newText_) << where;
                EXPECT_TRUE(extracted) << where;
                passedOver[kKindNames[run.kind]]++;
            } else {
                /* A clean failure, named in the log with the system's text of
                 * the injected code, save where the design logs another:
                 * a read of the archive that comes short (38, or the script's
                 * load failing without a line), a header or table that cannot
                 * be read (not an archive), a signature that could not be
                 * checked, a user hive that falls back to the machine's,
                 * which holds no installation path (2). */
                size_t headerEnd = log.find("\n\n", log.find("Log created at ")) + 2;
                bool silent = log.compare(headerEnd, 8, "RESULT: ") == 0;
                bool named = Contains(log, SystemText(kError));
                bool unchecked = Contains(log, "ERROR: unable to authenticate archive\n\n");
                bool notArchive = Contains(log, SystemText(VELLUM_ERROR_NOT_ARCHIVE));
                bool fellBack = Contains(log, "Registry error loading key") && Contains(log, SystemText(ERROR_FILE_NOT_FOUND));
                bool shortRead = Contains(log, "ERROR: unable to load file '") && Contains(log, SystemText(ERROR_HANDLE_EOF));
                EXPECT_TRUE(named || unchecked || notArchive || fellBack || shortRead || silent) << where;
                if (!named && !fellBack) {
                    EXPECT_TRUE(run.kind == VOS_FAULT_FILE_READ || run.kind == VOS_FAULT_FILE_SEEK ||
                                run.kind == VOS_FAULT_MAPPING || run.kind == VOS_FAULT_FILE_OPEN)
                        << where;
                }
            }

            if (run.injected)
                ExpectLaterRunSucceeds(where);
            return run.injected;
        });
        EXPECT_GT(points, 0u);
        Report(c.label, points);
        for (const auto &u : passedOver)
            printf("[ faults   ]   passed over without failing the run: %s x%d\n", u.first.c_str(), u.second);
        printf("[ faults   ]   log file not written: %d runs\n", logLost);
        fflush(stdout);
        EXPECT_EQ(markers, 2) << "both markers";
    }
}

/* Every call from the nth on failing: the clean-up paths under failures
 * of their own.  The same whatever-failed checks; a temporary file may
 * stay when its delete failed too, and goes with the next run. */
TEST_F(PrepatchFaults, ProgramRunUnderFailuresFromThenOn)
{
    const DWORD kError = ERROR_ACCESS_DENIED;
    int failed = 0;
    DWORD points = FaultLoop(kProgramMask, kError, VOS_FAULT_PERSISTENT, [&](DWORD n) {
        Prepare();
        RunOutcome run = Run(kProgramMask, n, kError);
        g_lastCounts = run.counts;
        Seen seen = CheckRun(run, n, true);
        if (run.code == 1) {
            failed++;
            EXPECT_TRUE(Contains(run.dialog, "\nRESULT: Prepatch failed\n")) << seen.where;
        }
        if (run.injected)
            ExpectLaterRunSucceeds(seen.where);
        return run.injected;
    });
    EXPECT_GT(points, 0u);
    EXPECT_GT(failed, 0);
    Report("pre-patch program run, failures from then on", points);
}

/* Address space that cannot be had: the memory manager cannot return the
 * failure and ends the process through the critical-error display (exit
 * code 1, an error log beside the program naming the code).  Each run is a
 * child process.  What was patched stays whole, and the next run completes
 * the patch (a temporary file that an Extract cut short leaves goes
 * with it). */
TEST_F(PrepatchFaults, ProgramOutOfAddressSpaceEndsThroughTheDisplay)
{
    const DWORD kMask = VOS_FAULT_MASK(VOS_FAULT_MEMORY);
    const DWORD kError = ERROR_NOT_ENOUGH_MEMORY;
    const int kCompleted = 100; /* the child's run saw no injected failure */
    int ended = 0;
    DWORD points = FaultLoop(kMask, kError, 0, [&](DWORD n) {
        Prepare();
        fflush(stdout);
        pid_t child = fork();
        if (child == 0) {
            RunOutcome run = Run(kMask, n, kError);
            _exit(run.injected ? 10 + run.code : kCompleted + run.code);
        }
        int status = 0;
        waitpid(child, &status, 0);
        int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::string where = "n " + std::to_string(n) + ", exit " + std::to_string(code);
        if (code == kCompleted) {
            g_lastCounts = "memory " + std::to_string(n - 1);
            EXPECT_TRUE(Contains(LogFile(), "\r\n\r\nRESULT: Prepatch successful\r\n\r\n")) << where << LogFile();
            return false;
        }
        ended++;
        EXPECT_EQ(code, 1) << where << "\n" << LogFile();
        std::string errorLog;
        if (fs::exists(binSys_ + "/Errors"))
            for (const auto &entry : fs::directory_iterator(binSys_ + "/Errors"))
                errorLog += ReadWholeFile(entry.path().string());
        EXPECT_TRUE(Contains(errorLog, SystemText(kError))) << where << "\n" << errorLog;
        std::string oldNow = ReadWholeFile(sys_ + "/old.txt");
        EXPECT_TRUE(oldNow == kOldText || oldNow == newText_) << where;
        if (fs::exists(sys_ + "/new.bin")) {
            EXPECT_EQ(ReadWholeFile(sys_ + "/new.bin"), binary_) << where;
        }
        ExpectLaterRunSucceeds(where);
        return true;
    });
    EXPECT_GT(points, 0u);
    EXPECT_EQ(ended, (int)points);
    Report("pre-patch program run out of address space", points);
}

#endif /* VLA_SIGNING */

}  // namespace

#endif /* VELLUM_FAULT_INJECTION */

#ifdef _WIN32
/* The real failure behind the injected denial above, on the face that has
 * access lists: a marker made by a program with rights this one lacks
 * cannot be created here (5), and the check takes it for a running copy. */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "Patcher/Prepatch/prepatch.h"

TEST(InstanceFaults, MarkerWhoseCreationIsDeniedMarksARunningCopy)
{
    /* An empty access list: nobody may open the event by its name. */
    SECURITY_DESCRIPTOR descriptor;
    ASSERT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
    ACL acl;
    ASSERT_TRUE(InitializeAcl(&acl, sizeof acl, ACL_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&descriptor, TRUE, &acl, FALSE));
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, &descriptor, FALSE};
    std::string name = "VellumTest denied marker " + std::to_string(GetCurrentProcessId());
    HANDLE held = CreateEventA(&attributes, FALSE, FALSE, name.c_str());
    ASSERT_NE(held, nullptr);
    HANDLE opened = CreateEventA(NULL, FALSE, FALSE, name.c_str());
    DWORD error = GetLastError();
    if (opened != NULL) {
        CloseHandle(opened);
        CloseHandle(held);
        GTEST_SKIP() << "this system lets the event be opened despite its access list (" << error << ")";
    }
    ASSERT_EQ(error, (DWORD)ERROR_ACCESS_DENIED);

    HANDLE out = INVALID_HANDLE_VALUE;
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(CheckOtherInstance("VellumTest no such window class", name.c_str(), &out));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(out, nullptr);
    EXPECT_GE(seconds, 1.8) << "the window search ran";
    CloseHandle(held);
}
#endif /* _WIN32 */
