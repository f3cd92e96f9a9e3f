// vla_tool.cpp -- fuzz target: `vla list` and `vla extract` on any file,
// extracting into a scratch directory.  Confinement is the assertion: while
// the tool runs, every file or directory it opens for writing or creates
// must lie inside the scratch directory, else the run stops before the
// write happens (the calls that create, rename or remove files are wrapped
// here).  Run with
// -close_fd_mask=3: the tool's own output is not the fuzzer's.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tools/vla/vla.h"

namespace fs = std::filesystem;

// Each input is written to an archive file, then the tool's entry point runs twice in this
// process, first listing and then extracting. The wrappers below take the names of libc calls, so
// the tool's calls arrive here first; those that would write have their path checked and are then
// forwarded to the real function found through dlsym. The checks act only while g_confined is set,
// which Vla does around the tool, and they compare against g_scratch, which must be filled in
// before that. Afterwards a walk over the directory tree looks for stray entries the wrappers did
// not stop.
static bool g_confined;
// The trailing '/' keeps the prefix test honest: without it, a sibling such as ".../er/outer/x"
// would match ".../er/out".
static std::string g_scratch;  /* absolute, lexically normal, with a trailing '/' */

// Never returns, so callers need no return after it. The abort comes before the real call is made,
// and the fuzzer reports it as a crash for the current input.
static void Refuse(const char *call, const char *path)
{
    fprintf(stderr, "vla_tool: %s writes outside the scratch directory: '%s'\n", call, path);
    abort();
}

/* The fuzzer's own files (a crash or memory-limit unit it dumps while the
 * tool runs): a prefix and the unit's 40-digit hash. */
static bool IsFuzzerArtifact(const std::string &normal)
{
    size_t slash = normal.rfind('/');
    std::string name = normal.substr(slash == std::string::npos ? 0 : slash + 1);
    for (const char *prefix : {"crash-", "oom-", "leak-", "timeout-", "slow-unit-"}) {
        size_t n = strlen(prefix);
        // The length must match exactly: "crash-" has 6 characters, so the name must have 46, and
        // the 40 after the prefix must be lowercase hex.
        if (name.compare(0, n, prefix) == 0 && name.size() == n + 40 &&
            name.find_first_not_of("0123456789abcdef", n) == std::string::npos)
            return true;
    }
    return false;
}

/* The path made absolute and normal by its spelling alone: the scratch
 * directory holds no links, so spelling decides where a write lands. */
static void CheckWrite(const char *call, const char *path)
{
    // The target's own setup and cleanup pass through the same wrappers, and they work outside the
    // scratch directory.
    if (!g_confined)
        return;
    // Must come before the fs::path below, which cannot be built from a null pointer.
    if (path == NULL)
        Refuse(call, "(null)");
    fs::path p(path);
    if (p.is_relative()) {
        char cwd[4096];
        if (getcwd(cwd, sizeof(cwd)) == NULL)
            Refuse(call, path);
        p = fs::path(cwd) / p;
    }
    // Normalising comes before the prefix test, since ".../er/out/../x" begins with the scratch
    // path but becomes ".../er/x", which is refused.
    std::string normal = p.lexically_normal().string();
    if (normal.compare(0, g_scratch.size(), g_scratch) != 0 && !IsFuzzerArtifact(normal))
        Refuse(call, path);
}

/* A path relative to a directory descriptor is taken from where the
 * descriptor points. */
static void CheckWriteAt(const char *call, int dir, const char *path)
{
    if (!g_confined)
        return;
    // An absolute path ignores the descriptor, and AT_FDCWD means the current directory, so
    // CheckWrite handles both; it also refuses a null path.
    if (dir == AT_FDCWD || path == NULL || path[0] == '/') {
        CheckWrite(call, path);
        return;
    }
    char link[64], where[4096];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", dir);
    ssize_t n = readlink(link, where, sizeof(where) - 1);
    // A descriptor that cannot be resolved is refused, as its target is unknown. readlink adds no
    // terminator, hence the byte kept free above.
    if (n <= 0)
        Refuse(call, path);
    where[n] = '\0';
    CheckWrite(call, (std::string(where) + "/" + path).c_str());
}

// RTLD_NEXT finds the next definition after this one; calling the function by name would re-enter
// the wrapper. Each wrapper keeps the result in a static, so the lookup happens on its first call
// only.
template <typename F> static F Real(const char *name)
{
    void *f = dlsym(RTLD_NEXT, name);
    if (f == NULL)
        abort();
    return (F)f;
}

// "r" and "rb" are reads; "r+" counts as a write because it can change an existing file.
static bool Writes(const char *mode)
{
    return mode != NULL && (strchr(mode, 'w') || strchr(mode, 'a') || strchr(mode, '+'));
}

// O_RDONLY is 0 and has no bit to test, so reading is the absence of these flags. O_CREAT and
// O_TRUNC count even without write access, since they create or empty a file.
static bool Writes(int flags)
{
    return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0;
}

extern "C" {
FILE *fopen(const char *path, const char *mode)
{
    // Reads go unchecked: the tool has to open the archive, which lies outside the scratch
    // directory.
    if (Writes(mode))
        CheckWrite("fopen", path);
    static auto real = Real<FILE *(*)(const char *, const char *)>("fopen");
    return real(path, mode);
}

FILE *fopen64(const char *path, const char *mode)
{
    if (Writes(mode))
        CheckWrite("fopen64", path);
    static auto real = Real<FILE *(*)(const char *, const char *)>("fopen64");
    return real(path, mode);
}

// The name serves as the function defined, the label in the message and the dlsym key, so it must
// be libc's exact spelling.
#define OPEN_WRAPPER(name)                                                         \
    int name(const char *path, int flags, ...)                                     \
    {                                                                              \
        mode_t mode = 0;                                                           \
        if (flags & (O_CREAT | O_TMPFILE)) {                                       \
            va_list args;                                                          \
            va_start(args, flags);                                                 \
            mode = (mode_t)va_arg(args, int);                                      \
            va_end(args);                                                          \
        }                                                                          \
        if (Writes(flags))                                                         \
            CheckWrite(#name, path);                                               \
        static auto real = Real<int (*)(const char *, int, ...)>(#name);          \
        return real(path, flags, mode);                                            \
    }
OPEN_WRAPPER(open)
OPEN_WRAPPER(open64)

#define OPENAT_WRAPPER(name)                                                       \
    int name(int dir, const char *path, int flags, ...)                            \
    {                                                                              \
        mode_t mode = 0;                                                           \
        if (flags & (O_CREAT | O_TMPFILE)) {                                       \
            va_list args;                                                          \
            va_start(args, flags);                                                 \
            mode = (mode_t)va_arg(args, int);                                      \
            va_end(args);                                                          \
        }                                                                          \
        if (Writes(flags))                                                         \
            CheckWriteAt(#name, dir, path);                                        \
        static auto real = Real<int (*)(int, const char *, int, ...)>(#name);     \
        return real(dir, path, flags, mode);                                       \
    }
OPENAT_WRAPPER(openat)
OPENAT_WRAPPER(openat64)

int creat(const char *path, mode_t mode)
{
    CheckWrite("creat", path);
    static auto real = Real<int (*)(const char *, mode_t)>("creat");
    return real(path, mode);
}

int mkdir(const char *path, mode_t mode)
{
    // Checked before the call, so even a directory that already exists is refused if it lies
    // outside.
    CheckWrite("mkdir", path);
    static auto real = Real<int (*)(const char *, mode_t)>("mkdir");
    return real(path, mode);
}

int mkdirat(int dir, const char *path, mode_t mode)
{
    CheckWriteAt("mkdirat", dir, path);
    static auto real = Real<int (*)(int, const char *, mode_t)>("mkdirat");
    return real(dir, path, mode);
}

int renameat(int fromDir, const char *from, int toDir, const char *to)
{
    // Both ends are checked, because a rename removes the old name as well as creating the new
    // one.
    CheckWriteAt("renameat", fromDir, from);
    CheckWriteAt("renameat", toDir, to);
    static auto real = Real<int (*)(int, const char *, int, const char *)>("renameat");
    return real(fromDir, from, toDir, to);
}

int unlinkat(int dir, const char *path, int flags)
{
    CheckWriteAt("unlinkat", dir, path);
    static auto real = Real<int (*)(int, const char *, int)>("unlinkat");
    return real(dir, path, flags);
}

int rename(const char *from, const char *to)
{
    CheckWrite("rename", from);
    CheckWrite("rename", to);
    static auto real = Real<int (*)(const char *, const char *)>("rename");
    return real(from, to);
}
}

// Empty until the first input, which is how the exit handler gets registered just once.
static std::string g_root;

static void RemoveScratch()
{
    // The error_code form keeps a failed removal from throwing during exit.
    std::error_code error;
    fs::remove_all(g_root, error);
}

static int Vla(std::vector<std::string> args)
{
    // Inserted before the pointers are taken, since it moves the strings; args must stay unchanged
    // until VlaMain returns.
    args.insert(args.begin(), "vla");
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    g_confined = true;
    int code = VlaMain((int)argv.size(), argv.data());
    g_confined = false;
    return code;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The process id keeps fuzzers running side by side out of each other's directories.
    static const std::string root = "/tmp/vellum-fuzz-vla-" + std::to_string((long)getpid());
    if (g_root.empty()) {
        g_root = root;
        atexit(RemoveScratch);
    }
    static const std::string archive = root + "/in.vla";
    // The nesting keeps short escapes inside root, where the final walk can see them: "../../x"
    // from here lands at root/deep/x.
    static const std::string scratch = root + "/deep/er/out";
    std::error_code error;
    // Leftovers of an earlier input go first, so each run starts from an empty tree.
    fs::remove_all(root, error);
    fs::create_directories(scratch, error);
    if (error)
        abort();
    g_scratch = fs::path(scratch).lexically_normal().string() + "/";
    FILE *file = fopen(archive.c_str(), "wb");
    // An empty input skips fwrite and still leaves an empty archive to read.
    if (file == NULL || (size != 0 && fwrite(data, 1, size, file) != size))
        abort();
    // Closing flushes the bytes before the tool opens the archive by name.
    fclose(file);

    int list = Vla({"list", archive});
    int extract = Vla({"extract", "-C", scratch, archive});
    // Damaged input may make the tool fail, but only with an exit code from 0 to 2.
    if (list < 0 || list > 2 || extract < 0 || extract > 2)
        abort();
    /* Besides the archive and the scratch directory's own chain, nothing. */
    for (const fs::directory_entry &e : fs::recursive_directory_iterator(root, error)) {
        std::string p = e.path().lexically_normal().string();
        if (p != archive && p != root + "/deep" && p != root + "/deep/er" && p != scratch &&
            p.compare(0, g_scratch.size(), g_scratch) != 0) {
            fprintf(stderr, "vla_tool: '%s' appeared outside the scratch directory\n", p.c_str());
            abort();
        }
    }
    fs::remove_all(root, error);
    return 0;
}
