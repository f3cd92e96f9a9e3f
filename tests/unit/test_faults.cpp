/*
 * test_faults.cpp -- fault injection through the platform layer: the
 * switch itself, and loops that fail the Nth platform call of an operation
 * for N = 1, 2, ... until the operation completes without an injected
 * failure, checking each time that it failed cleanly with the injected code
 * (or its documented consequence), released everything and lost no data.
 * Native test build only (VELLUM_FAULT_INJECTION); each loop prints how
 * many injection points it covered.
 */
#include "vellum/os/fault.h"

#ifdef VELLUM_FAULT_INJECTION

#include <gtest/gtest.h>

#include <cstdio>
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
#include "vellum/err/display.h"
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
    "mapping", "memory", "reg-open", "reg-query", "reg-set", "process"};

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
        setenv("VELLUM_REGISTRY_DIR", registry_.c_str(), 1);
        VOsFaultReset();
    }
    void TearDown() override
    {
        VOsFaultReset();
        if (saved_.empty())
            unsetenv("VELLUM_REGISTRY_DIR");
        else
            setenv("VELLUM_REGISTRY_DIR", saved_.c_str(), 1);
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

Bytes TextBytes(size_t size)
{
    static const char words[] = "the quick brown fox jumps over a lazy dog; ";
    Bytes b(size);
    for (size_t i = 0; i < size; i++)
        b[i] = (uint8_t)words[(i * 7 + i / 41) % (sizeof(words) - 1)];
    return b;
}

/* 16-bit PCM in a minimal wave file. */
Bytes WaveBytes(size_t samples)
{
    Bytes b(44 + samples * 2);
    std::memcpy(b.data(), "RIFF", 4);
    VFilePut32(b.data() + 4, (DWORD)b.size() - 8);
    std::memcpy(b.data() + 8, "WAVEfmt ", 8);
    VFilePut32(b.data() + 16, 16);
    VFilePut16(b.data() + 20, 1);
    VFilePut16(b.data() + 22, 1);
    VFilePut32(b.data() + 24, 22050);
    VFilePut32(b.data() + 28, 22050 * 2);
    VFilePut16(b.data() + 32, 2);
    VFilePut16(b.data() + 34, 16);
    std::memcpy(b.data() + 36, "data", 4);
    VFilePut32(b.data() + 40, (DWORD)(samples * 2));
    for (size_t i = 0; i < samples; i++)
        VFilePut16(b.data() + 44 + 2 * i, (WORD)(short)((i % 200 < 100 ? 8000 : -8000) + (int)(i % 37) * 50));
    return b;
}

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
    setenv("VELLUM_MESSAGE_BOX", "ok", 1);
    std::vector<vla::FileEntry> files = {
        Entry(kArchiveNames[0], TextBytes(5000), vla::Method::Stored, 0, false),
        Entry(kArchiveNames[1], TextBytes(3000), vla::Method::Stored, 0, true),
        Entry(kArchiveNames[2], TextBytes(9000), vla::Method::Implode, 0, true),
        Entry(kArchiveNames[3], TextBytes(4000), vla::Method::Masked, VCOMP_HUFFMAN, false),
        Entry(kArchiveNames[4], WaveBytes(3000), vla::Method::Masked, VCOMP_ADPCM_MONO, false),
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
// A pre-patch run: the installation path and the hand-off values in the
// registry, the patch archive, the script with Extract, Delete and Execute,
// and the start of the queued program.  (The run log stays in memory here:
// writing prepatch.log beside the test binary would race other tests.)

std::string SystemText(DWORD code)
{
    char raw[256] = "";
    VErrGetErrorText(code, raw, sizeof raw);
    std::string text = raw;
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
        text.pop_back();
    return text;
}

/* Releases the command queue as the end of ProcessPatchArchives does. */
void FreeQueue()
{
    if (g_commandQueue.data != NULL)
        VMemFree(g_commandQueue.data, NULL, 0, 0);
    g_commandQueue.data = NULL;
    g_commandQueue.capacity = 0;
    g_commandQueue.count = 0;
}

std::string RunLogText()
{
    return std::string(g_runLog.data ? g_runLog.data : "", g_runLog.count);
}

TEST_F(Faults, PrepatchRunFailsCleanlyAndLosesNothing)
{
    std::string binary;
    for (int i = 0; i < 40000; ++i)
        binary += (char)(i * 7 + (i >> 8));
    const char script[] = "Extract old.txt\r\nExtract new.bin\r\nDelete gone.dat\r\nExecute tool\r\n";
    std::vector<vla::FileEntry> files = {
        Entry("prepatch.lst", Bytes(script, script + sizeof script - 1), vla::Method::Stored, 0, true),
        Entry("old.txt", TextBytes(3000), vla::Method::Implode, 0, false),
        Entry("new.bin", Bytes(binary.begin(), binary.end()), vla::Method::Implode, 0, true),
    };
    Bytes image;
    std::string why;
    ASSERT_TRUE(vla::BuildArchive(files, vla::Options(), &image, &why)) << why;
    ScratchDir patchDir;
    WriteWholeFile(patchDir.system() + "/patch.vla", std::string(image.begin(), image.end()));
    std::string archivePath = patchDir.Path("patch.vla");
    std::string list = archivePath + std::string(1, '\0');
    VFileSetReadErrorMode(VFILE_READ_ERROR_FAIL, NULL);

    ScratchDir install;
    const std::string installDir = install.library();
    const std::string sys = install.system();
    const std::string oldText = "the old bytes";
    const std::string newText(files[1].data.begin(), files[1].data.end());
    auto prepare = [&] {
        fs::remove_all(sys);
        fs::create_directories(sys);
        WriteWholeFile(sys + "/old.txt", oldText);
        WriteWholeFile(sys + "/gone.dat", "to be deleted");
        fs::copy_file("/bin/true", sys + "/tool");
        fs::permissions(sys + "/tool", fs::perms::owner_all);
        VOsRegDeleteTree(HKEY_CURRENT_USER, "Software\\Korvane Entertainment\\Ironvale II FCE");
        VOsRegDeleteTree(HKEY_CURRENT_USER, "Software\\Farcall\\Patch");
        ASSERT_TRUE(VRegSaveString("Ironvale II FCE", "InstallPath", 0, installDir.c_str()));
    };
    auto patches = [] {
        char buf[1400] = "";
        if (!VRegLoadString("Patch", "Patches", VREG_FLAG_FARCALL | VREG_FLAG_USER_ONLY, buf, sizeof buf))
            return std::string("<missing>");
        return std::string(buf);
    };

    const DWORD kMask = VOS_FAULT_ALL_FILE | VOS_FAULT_ALL_REGISTRY | VOS_FAULT_MASK(VOS_FAULT_PROCESS);
    const DWORD kError = ERROR_ACCESS_DENIED;
    std::map<std::string, int> unseen; /* kinds whose failure left the run successful */
    DWORD points = FaultLoop(kMask, kError, 0, [&](DWORD n) {
        VOsFaultArm(0, 0, 0, 0);
        prepare();
        LogFree();
        FreeQueue();
        VMemFree(VMemAlloc(16, "warm", 1, 0), NULL, 0, 0);
        VOsFaultReset();
        VOsFaultArm(kMask, n, kError, 0);

        /* The run's steps, each stopping the run when it fails. */
        BOOL ok = FALSE;
        DWORD openError = 0;
        char installPath[260] = "";
        g_installDirectory = installDir.c_str();
        if (LoadInstallPath(installPath, sizeof installPath) && WriteHandoffValues(list.c_str())) {
            VErrSetLastError(0);
            if (VFileOpenArchive(archivePath.c_str(), 0, 0, &g_currentArchive)) {
                ok = RunArchiveScript() && LaunchQueuedCommands();
                VFileCloseArchive(g_currentArchive);
                g_currentArchive = nullptr;
            } else {
                openError = VErrGetLastError();
            }
        }
        bool injected = VOsFaultInjected() != 0;
        DWORD kind = VOsFaultLastKind();
        VOsFaultArm(0, 0, 0, 0);
        g_lastCounts = CallCounts();
        std::string log = RunLogText();
        std::string where = "n " + std::to_string(n) + ", failed " +
                            (injected ? kKindNames[kind] : "nothing") + "\n" + log;

        std::string oldNow = ReadWholeFile(sys + "/old.txt");
        bool extracted = fs::exists(sys + "/new.bin");
        /* No temporary file of an Extract is ever left. */
        EXPECT_FALSE(fs::exists(sys + "/old.txt.pp~")) << where;
        EXPECT_FALSE(fs::exists(sys + "/new.bin.pp~")) << where;
        /* Every file is whole: old or new, never anything between. */
        EXPECT_TRUE(oldNow == oldText || oldNow == newText) << where;
        if (extracted) {
            EXPECT_EQ(ReadWholeFile(sys + "/new.bin"), binary) << where;
        }
        if (!injected) {
            EXPECT_TRUE(ok) << where;
            EXPECT_TRUE(LogIsClean()) << where;
            EXPECT_EQ(oldNow, newText);
            EXPECT_TRUE(extracted);
            EXPECT_FALSE(fs::exists(sys + "/gone.dat"));
            EXPECT_EQ(patches(), archivePath);
        } else if (ok) {
            /* A failure the run may pass over: a Delete that only warns
             * (with the system's text), a close of a handle that was only
             * opened to check access, "(attributes)" read without CRCs. */
            if (fs::exists(sys + "/gone.dat")) {
                EXPECT_NE(log.find("WARNING: unable to delete file '" + installDir + "\\gone.dat'\r\n" +
                                   SystemText(kError)),
                          std::string::npos) << where;
            }
            EXPECT_EQ(oldNow, newText) << where;
            EXPECT_TRUE(extracted) << where;
            unseen[kKindNames[kind]]++;
        } else if (openError != 0) {
            EXPECT_TRUE(openError == kError || openError == VELLUM_ERROR_NOT_ARCHIVE) << where;
        } else if (kind == VOS_FAULT_FILE_READ || kind == VOS_FAULT_FILE_SEEK) {
            /* A read from the archive comes short: the script's load fails
             * the run without a line, by design; an Extract's load logs
             * its line with the text of 38. */
            bool silent = LogIsClean() && log.empty();
            bool shortLoad = log.rfind("ERROR: unable to load file '", 0) == 0 &&
                             log.find(SystemText(ERROR_HANDLE_EOF)) != std::string::npos;
            bool fellBack = log.rfind("Registry error loading key", 0) == 0 &&
                            log.find(SystemText(ERROR_FILE_NOT_FOUND)) != std::string::npos;
            EXPECT_TRUE(silent || shortLoad || fellBack || log.find(SystemText(kError)) != std::string::npos)
                << where;
        } else {
            /* The error line with the system's text of the injected code;
             * a failed read of the user's hive falls back to the machine's,
             * which holds no installation path (2). */
            bool fellBack = log.rfind("Registry error loading key", 0) == 0 &&
                            log.find(SystemText(ERROR_FILE_NOT_FOUND)) != std::string::npos;
            EXPECT_TRUE(fellBack || log.find(SystemText(kError)) != std::string::npos) << where;
            EXPECT_FALSE(LogIsClean()) << where;
        }

        LogFree();
        FreeQueue();
        g_installDirectory = nullptr;
        EXPECT_TRUE(VListIsEmpty(&g_vfileFiles)) << where;
        EXPECT_TRUE(VListIsEmpty(&g_vfileArchives)) << where;
        /* The program's shutdown order. */
        VFileShutdown();
        VErrShutdown();
        VErrSetLastError(0);
        VMemDestroy();
        EXPECT_NE(VErrGetLastError(), VELLUM_ERROR_BLOCK_NEVER_FREED) << where;
        return injected;
    });
    EXPECT_GT(points, 0u);
    Report("pre-patch run", points);
    for (const auto &u : unseen)
        printf("[ faults   ]   passed over without failing the run: %s x%d\n", u.first.c_str(), u.second);
}

}  // namespace

#endif /* VELLUM_FAULT_INJECTION */
