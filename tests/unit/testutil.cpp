/*
 * testutil.cpp -- scratch directories, whole-file helpers, and the test
 * binary's environment: on POSIX the registry and the runtime directory
 * (where named events and the instance markers live) are private to the
 * run, so tests never touch the user's own hives and test processes run in
 * parallel never see each other's markers.
 */
#include "testutil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "vellum/file/format.h"
#include "vellum/os/file.h"
#include "vellum/os/module.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace fs = std::filesystem;

/* Test processes run side by side: the process id keeps two of them that
 * read the same clock tick apart. */
static fs::path UniqueTempPath(const char *prefix)
{
    // The counter separates calls within one process that read the same clock value. The name is
    // prefix, process id, tick count and counter, as in "vellum-test-4211-987654-0". The function
    // only builds the path, and its callers create the directory.
    static std::atomic<unsigned> counter{0};
    auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
#ifdef _WIN32
    unsigned long process = GetCurrentProcessId();
#else
    unsigned long process = (unsigned long)getpid();
#endif
    std::ostringstream name;
    name << prefix << "-" << process << "-" << stamp << "-" << counter++;
    return fs::temp_directory_path() / name.str();
}

ScratchDir::ScratchDir()
{
    fs::path p = UniqueTempPath("vellum-test");
    fs::create_directories(p);
    system_ = p.string();
}

ScratchDir::~ScratchDir()
{
    // The error_code overload keeps remove_all from throwing out of a destructor. A directory that
    // can't be removed is left behind without failing the test.
    std::error_code ec;
    fs::remove_all(system_, ec);
}

std::string ScratchDir::ToLibraryPath(const std::string &path)
{
    std::string out = path;
    for (char &c : out)
        if (c == '/')
            c = '\\';
    return out;
}

std::string ScratchDir::Path(const std::string &name) const
{
    // Only the directory part is converted, so a '/' inside name stays as it is.
    return library() + "\\" + name;
}

std::string ReadWholeFile(const std::string &systemPath)
{
    std::ifstream in(systemPath, std::ios::binary);
    std::ostringstream s;
    // A file that can't be opened yields an empty string, so callers can't tell it from an empty
    // file.
    s << in.rdbuf();
    return s.str();
}

void WriteWholeFile(const std::string &systemPath, const std::string &bytes)
{
    std::ofstream out(systemPath, std::ios::binary | std::ios::trunc);
    out << bytes;
}

#ifndef _WIN32
namespace {
class PrivateState : public ::testing::Environment {
public:
    void SetUp() override
    {
        // Returning here leaves both paths empty, which is how TearDown knows to leave the
        // parent's directories alone.
        if (getenv("VELLUM_REGISTRY_DIR"))
            return;            /* a parent test process chose both */
        registry_ = UniqueTempPath("vellum-registry");
        runtime_ = UniqueTempPath("vellum-runtime");
        fs::create_directories(registry_);
        fs::create_directories(runtime_);
        // The XDG convention requires a runtime directory that only its owner can access, so the
        // umask's default mode is replaced.
        fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
        setenv("VELLUM_REGISTRY_DIR", registry_.string().c_str(), 1);
        setenv("XDG_RUNTIME_DIR", runtime_.string().c_str(), 1);
    }
    void TearDown() override
    {
        std::error_code ec;
        if (!registry_.empty())
            fs::remove_all(registry_, ec);
        if (!runtime_.empty())
            fs::remove_all(runtime_, ec);
    }

private:
    fs::path registry_, runtime_;
};
// Registration happens during static initialization, ahead of RUN_ALL_TESTS. googletest owns the
// object and deletes it, so nothing else may.
const auto *g_privateState = ::testing::AddGlobalTestEnvironment(new PrivateState);
}  // namespace
#endif

#ifdef _WIN32
PrivateUserHive::PrivateUserHive()
{
    path_ = "Software\\VellumTest\\hive " + std::to_string(GetCurrentProcessId());
    // Process ids are reused, so an earlier run may have left a key of this name. Failure because
    // there is none is ignored.
    RegDeleteTreeA(HKEY_CURRENT_USER, path_.c_str());
    HKEY key = NULL;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, path_.c_str(), 0, NULL, 0, KEY_ALL_ACCESS, NULL, &key, NULL)
        != ERROR_SUCCESS) {
        ADD_FAILURE() << "private hive not made";
        return;
    }
    /* The system keeps its own reference to the key. */
    held_ = RegOverridePredefKey(HKEY_CURRENT_USER, key) == ERROR_SUCCESS;
    RegCloseKey(key);
    if (!held_)
        ADD_FAILURE() << "private hive not put in place";
}

PrivateUserHive::~PrivateUserHive()
{
    // The override must end first: while it holds, path_ would be looked up inside the private key
    // and the deletions below would miss the real one.
    if (held_)
        RegOverridePredefKey(HKEY_CURRENT_USER, NULL);
    RegDeleteTreeA(HKEY_CURRENT_USER, path_.c_str());
    RegDeleteKeyA(HKEY_CURRENT_USER, path_.c_str());
}
#else
PrivateUserHive::PrivateUserHive() : held_(true) {}
PrivateUserHive::~PrivateUserHive() {}
#endif

void SetEnv(const char *name, const char *value)
{
#ifdef _WIN32
    // An empty value removes the variable here, whereas the POSIX branch keeps it set to an empty
    // string.
    _putenv_s(name, value ? value : "");
#else
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
#endif
}

std::string CurrentTestName()
{
    // current_test_info() is null outside a running test, so call this only from within one.
    // Parameterized names contain slashes: "Inst/Suite.Name/0" becomes "Inst_Suite.Name_0".
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char &c : name)
        if (c == '/' || c == '\\')
            c = '_';
    return name;
}

std::vector<uint8_t> Pattern(size_t size, uint32_t seed)
{
    std::vector<uint8_t> b(size);
    // Unsigned arithmetic wraps, so the sequence is the same on every platform. Seed 0 starts at x
    // = 1, giving 1103527590 and a first byte of 198. A shorter pattern is a prefix of a longer
    // one with the same seed.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; i++) {
        x = x * 1103515245u + 12345u;
        // The low bits of such a generator repeat after short cycles, so the byte comes from bits
        // 16 to 23.
        b[i] = (uint8_t)(x >> 16);
    }
    return b;
}

std::vector<uint8_t> TextBytes(size_t size)
{
    static const char words[] = "the quick brown fox jumps over a lazy dog; ";
    std::vector<uint8_t> b(size);
    // The phrase has 43 characters without its terminator. Stepping by 7 scrambles it, and i / 41
    // moves the position one further every 41 bytes, so the output doesn't just repeat every 43.
    // At i = 41 the index is (287 + 1) % 43 = 30.
    for (size_t i = 0; i < size; i++)
        b[i] = (uint8_t)words[(i * 7 + i / 41) % (sizeof(words) - 1)];
    return b;
}

std::vector<uint8_t> WaveFile(size_t samples, int channels)
{
    std::vector<uint8_t> b(44 + samples * 2 * channels);
    memcpy(b.data(), "RIFF", 4);
    // The RIFF size leaves out its own 8-byte preamble: 100 mono samples make 244 bytes in all,
    // 236 here and 200 in the data chunk.
    VFilePut32(b.data() + 4, (DWORD)b.size() - 8);
    memcpy(b.data() + 8, "WAVEfmt ", 8);
    VFilePut32(b.data() + 16, 16);
    VFilePut16(b.data() + 20, 1);
    VFilePut16(b.data() + 22, (WORD)channels);
    VFilePut32(b.data() + 24, 22050);
    // Bytes per second, 88200 for stereo; it must agree with the rate above and the frame size
    // below.
    VFilePut32(b.data() + 28, 22050 * 2 * channels);
    VFilePut16(b.data() + 32, (WORD)(2 * channels));
    VFilePut16(b.data() + 34, 16);
    memcpy(b.data() + 36, "data", 4);
    VFilePut32(b.data() + 40, (DWORD)(samples * 2 * channels));
    // i counts individual channel values and i / channels is the frame, so all channels change
    // sign together every 100 frames. The ripple adds 0 to 1800, keeping values within -8000 to
    // 9800, inside 16 bits. Mono i = 100 gives -8000 + 26 * 50 = -6700.
    for (size_t i = 0; i < samples * channels; i++) {
        int v = (int)(8000 * ((i / channels) % 200 < 100 ? 1 : -1)) + (int)(i % 37) * 50;
        VFilePut16(b.data() + 44 + 2 * i, (WORD)(short)v);
    }
    return b;
}

std::vector<uint8_t> ModuleResource(const char *type, const char *name)
{
    DWORD size = 0;
    const BYTE *data = (const BYTE *)VOsFindResource(VOsGetModuleHandle(), type, name, &size);
    return data ? std::vector<uint8_t>(data, data + size) : std::vector<uint8_t>();
}

static BOOL CollectExtractTemporary(const char *name, void *context)
{
    std::string n = name;
    // The length is 3 + 12 + 4. A first non-hexadecimal character at index 15, the dot, proves
    // that all 12 before it are digits. "~pp0012AB34CD56.tmp" matches, while lowercase digits
    // don't.
    if (n.size() == 19 && n.compare(0, 3, "~pp") == 0 && n.compare(15, 4, ".tmp") == 0
        && n.find_first_not_of("0123456789ABCDEF", 3) == 15)
        static_cast<std::vector<std::string> *>(context)->push_back(n);
    return TRUE;
}

std::vector<std::string> ExtractTemporaries(const std::string &libraryDirectory)
{
    std::vector<std::string> names;
    // The callback casts its context back to this vector type, so the two must change together.
    // The listing's result isn't checked, and names keep the order in which they are reported.
    VOsListDirectory(libraryDirectory.c_str(), CollectExtractTemporary, &names);
    return names;
}
