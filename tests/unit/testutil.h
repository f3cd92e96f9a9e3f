/*
 * testutil.h -- helpers shared by the unit tests: scratch directories,
 * paths in the library's backslash form, the environment that started
 * programs inherit, and names unique to the running test.
 */
#ifndef VELLUM_TESTS_TESTUTIL_H
#define VELLUM_TESTS_TESTUTIL_H

#include <stdint.h>

#include <string>
#include <vector>

/* A fresh, empty directory for one test, removed by the destructor. */
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    /* The directory as the system spells it, and as the library does. */
    const std::string &system() const { return system_; }
    std::string library() const { return ToLibraryPath(system_); }

    /* A path inside the directory, in the library's form. */
    std::string Path(const std::string &name) const;

    static std::string ToLibraryPath(const std::string &path);

private:
    std::string system_;
};

std::string ReadWholeFile(const std::string &systemPath);
void WriteWholeFile(const std::string &systemPath, const std::string &bytes);

/* `size` bytes of a fixed pseudo-random pattern, another for each seed:
 * incompressible data whose every byte a test can predict. */
std::vector<uint8_t> Pattern(size_t size, uint32_t seed);

/* Text-like bytes that the compressors shrink. */
std::vector<uint8_t> TextBytes(size_t size);

/* A minimal wave file of 16-bit PCM at 22050 Hz: `samples` frames of
 * `channels` channels of a square wave with a little ripple. */
std::vector<uint8_t> WaveFile(size_t samples, int channels);

/* A resource of this test program (empty when there is none). */
std::vector<uint8_t> ModuleResource(const char *type, const char *name);

/* Sets an environment variable for this process and the programs it
 * starts; NULL removes it. */
void SetEnv(const char *name, const char *value);

/* "Suite.Name" of the running test with '/' and '\\' made '_': a name no
 * other test uses, for registry keys and events that the tests share under
 * Wine's one registry. */
std::string CurrentTestName();

/*
 * For its lifetime, this process's HKEY_CURRENT_USER is a fresh key of its
 * own (below HKCU\Software\VellumTest, removed afterwards), so that the
 * library settings a test sets there are seen by this process alone: under
 * Wine every test process shares one registry, and another process that
 * read "Debug Memory" while a memory test had it on would show dialogs.
 * Programs started meanwhile still see the real hive.  On POSIX each test
 * process has a registry of its own already and this does nothing.
 */
class PrivateUserHive {
public:
    PrivateUserHive();
    ~PrivateUserHive();
    PrivateUserHive(const PrivateUserHive &) = delete;
    PrivateUserHive &operator=(const PrivateUserHive &) = delete;

    /* Whether the hive is in place. */
    bool Held() const { return held_; }

private:
    std::string path_;
    bool held_ = false;
};

/* The names of the Extract temporary files in a directory (given in the
 * library's form), as the pre-patch names them: "~pp", 12 hexadecimal
 * digits, ".tmp". */
std::vector<std::string> ExtractTemporaries(const std::string &libraryDirectory);

#endif /* VELLUM_TESTS_TESTUTIL_H */
