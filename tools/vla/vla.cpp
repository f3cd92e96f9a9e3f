/*
 * vla.cpp -- the commands of the `vla` tool: create, list, extract, info
 * and attach.  Writing goes through writer.h; reading goes through the
 * library's own archive reader, so the tool sees an archive exactly as the
 * program will.
 */
#include "tools/vla/vla.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tools/vla/args.h"
#include "tools/vla/progress.h"
#include "tools/vla/authoring.h"
#include "tools/vla/reader.h"
#include "tools/vla/writer.h"
#include "tools/vla/text.h"
#ifdef VLA_SIGNING
#include "tools/vla/signing.h"
#endif
#include "tools/vla/verify.h"
#include "vellum/comp/comp.h"
#include "vellum/report/display.h"
#include "vellum/err/err.h"
#include "vellum/file/file.h"
#include "vellum/file/internal.h"
#include "vellum/mem/mem.h"
#include "vellum/name/name.h"
#include "vellum/os/confined.h"
#include "vellum/os/console.h"
#include "vellum/os/error.h"
#include "vellum/version.h"
#include "vellum/str/str.h"

namespace fs = std::filesystem;
using vla::JsonString;
using vla::LibraryPath;
using vla::Printable;
using vla::Progress;

namespace {

// A command function returns one of these or throws; VlaMain turns UsageError into kUsage, and
// Failure or a standard exception into kFailure. The value goes back to VlaMain's caller, and
// ToolCriticalError ends the process with kFailure directly.
enum { kOk = 0, kFailure = 1, kUsage = 2 };

using vla::ArgReader;
using vla::ArgToken;
using vla::BadChoice;
using vla::Failure;
using vla::kHelpOption;
using vla::OptionDef;
using vla::ParseNumber;
using vla::UsageError;
using Words = std::vector<std::string>;

// Expands to two arguments, the table and its element count. The argument must be a real array:
// with a pointer, sizeof would measure the pointer and the count would be wrong.
#define VLA_OPTIONS(table) (table), sizeof(table) / sizeof((table)[0])

/* '*' and '?' against a name, letters of either case alike. */
bool MatchPattern(const char *pattern, const char *name)
{
    // Pattern and name advance together, one letter each round, until a '*' hands the rest to a
    // recursive call. Once a '*' is met the loop returns from inside that branch, so the code
    // below it sees only plain letters, '?' and the two ends.
    for (;; pattern++, name++) {
        if (*pattern == '*') {
            // Tries the pattern after the '*' against each suffix of the name. For "*.tmp" and
            // "a.tmp", ".tmp" fails against "a.tmp", then matches the suffix ".tmp".
            for (const char *rest = name;; rest++) {
                // The match is tried before the end-of-name test, so the empty suffix gets its
                // turn too. That is what lets "a*" match "a".
                if (MatchPattern(pattern + 1, rest))
                    return true;
                if (*rest == 0)
                    return false;
            }
        }
        // Both strings must end together. A '?' therefore needs a letter to stand for: "a?" does
        // not match "a", because '?' is compared with the terminator here.
        if (*pattern == 0 || *name == 0)
            return *pattern == *name;
        // The casts matter: toupper is undefined for negative values, which a plain char above 127
        // can be.
        if (*pattern != '?' && std::toupper((unsigned char)*pattern) != std::toupper((unsigned char)*name))
            return false;
    }
}

// Turns a path or pattern from the command line into the spelling used inside archives:
// "./ui/a.txt" becomes "ui\a.txt". Patterns go through it as well as names, so that both sides of
// MatchPattern use the same separator.
std::string ArchiveName(std::string path)
{
    // The separators are changed first, so the prefix test below has only one spelling to look
    // for.
    std::replace(path.begin(), path.end(), '/', '\\');
    // Repeats because several prefixes can stand in a row: ".\.\a" loses both and becomes "a".
    while (path.rfind(".\\", 0) == 0)
        path.erase(0, 2);
    return path;
}


// Reads in binary mode, so no line endings are translated. A file that cannot be opened ends the
// command with a Failure; an empty file gives an empty vector.
std::vector<uint8_t> ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw Failure{"cannot read '" + path + "'"};
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Gives a file's last write time as a FILETIME, counted in 100-nanosecond ticks. Returns 0 when
// the time cannot be read, which later stands for an entry without a time rather than ending the
// command.
uint64_t FileTimeOf(const fs::path &path)
{
    std::error_code error;
    auto written = fs::last_write_time(path, error);
    if (error)
        return 0;
    // The file clock may count from another epoch than the system clock, so its value cannot be
    // used directly. The age of the file is measured on its own clock and then applied to the
    // system clock's present time.
    auto system = std::chrono::system_clock::now() +
                  std::chrono::duration_cast<std::chrono::system_clock::duration>(
                      written - fs::file_time_type::clock::now());
    // Microseconds times 10 are 100-nanosecond ticks since 1970.
    long long unixTicks = std::chrono::duration_cast<std::chrono::microseconds>(system.time_since_epoch()).count() * 10;
    // The constant is the number of ticks from 1601, where FILETIME starts, to 1970. A file
    // written one second after the start of 1970 gives 10000000 + 116444736000000000 =
    // 116444736010000000.
    return (uint64_t)(unixTicks + 116444736000000000LL);
}

/* ---- Writing a whole file ------------------------------------------ */

/* The file being written, so that the critical-error handler can remove
 * its temporary before the process ends. */
VOSCONFINEDFILE *g_pendingOutput = NULL;

/*
 * A file the tool writes whole (an archive, a program with its archive): a
 * temporary beside it that takes its place only when complete, so a kill
 * or a full disk leaves the old file as it was.  Temporaries that a killed
 * run left in that directory are removed.
 */
class OutputFile : public vla::Sink {
public:
    // Creates the temporary at once and throws when that fails, so a constructed OutputFile can be
    // written to. The file at `path` itself is not replaced before Commit.
    explicit OutputFile(const std::string &path) : path_(path)
    {
        // Made absolute so that a bare name such as "out.vla" still has a parent directory to hand
        // to the confined calls.
        fs::path full = fs::absolute(fs::path(path));
        std::string directory = LibraryPath(full.parent_path().string());
        std::string name = full.filename().string();
        // The name is empty when the path ends in a separator, as "out/" does; there is then no
        // file to create.
        if (name.empty() || !VOsConfinedCreate(directory.c_str(), name.c_str(), &file_))
            throw Failure{"cannot write '" + Printable(path) + "': error " + std::to_string(VOsGetLastError())};
        open_ = true;
        // Set only after the creation succeeded, so the critical-error handler never abandons a
        // file that was not opened.
        g_pendingOutput = &file_;
        VOsConfinedSweep(directory.c_str(), "");
    }
    // Removes the temporary when an exception leaves the scope before Commit. After Commit or an
    // earlier Abandon, open_ is false and the file is left alone.
    ~OutputFile() { Abandon(); }
    bool Write(const uint8_t *data, size_t size) override
    {
        // The confined write takes a 32-bit count, so the data goes out in steps of at most 1 MiB.
        // A block of 2.5 MiB becomes writes of 1, 1 and 0.5 MiB; a size of 0 writes nothing and
        // succeeds.
        for (size_t done = 0; done < size;) {
            DWORD step = (DWORD)std::min<size_t>(size - done, 1u << 20);
            if (!VOsConfinedWrite(&file_, data + done, step))
                return Fail();
            done += step;
        }
        // Counted only once the whole block is written, so Size() does not include a block that
        // failed halfway.
        size_ += size;
        return true;
    }
    bool WriteAt(uint64_t position, const uint8_t *data, size_t size) override
    {
        // Does not change size_, so it suits bytes that Write has already counted, such as a
        // header filled in late. The size is narrowed to a DWORD, so one call must stay below 4
        // GiB. Fail() returns false, which makes it the result of the whole expression when the
        // write fails.
        return VOsConfinedWriteAt(&file_, position, data, (DWORD)size) || Fail();
    }
    uint64_t Size() const override { return size_; }
    /* Puts the file in place; throws when that fails (the old one stays). */
    void Commit()
    {
        // The object lets go of the file before the commit is tried. Whatever the commit returns,
        // neither the destructor nor the critical-error handler touches file_ afterwards.
        open_ = false;
        g_pendingOutput = NULL;
        if (!VOsConfinedCommit(&file_))
            throw Failure{"cannot write '" + Printable(path_) + "': " + Reason(VOsGetLastError())};
    }
    void Abandon()
    {
        // The test makes repeated calls harmless: CmdCreate abandons explicitly after a failed
        // write, and the destructor then calls this again.
        if (open_)
            VOsConfinedAbandon(&file_);
        open_ = false;
        g_pendingOutput = NULL;
    }
    /* The reason of the first failed write, for the message. */
    std::string FailureReason() const { return Reason(error_); }

private:
    bool Fail()
    {
        // Keeps the first error only. Writes that fail after it would otherwise hide the cause,
        // for example a full disk, behind a later code.
        if (error_ == 0)
            error_ = VOsGetLastError();
        return false;
    }
    static std::string Reason(DWORD error)
    {
        // Windows has two codes for a full disk; both give the same words, and other codes are
        // shown by number.
        return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL ? "the disk is full"
                                                                            : "error " + std::to_string(error);
    }
    // The path as the user gave it, kept for the messages; the file itself is reached through
    // file_.
    std::string path_;
    // g_pendingOutput points at this member while the file is open. An open OutputFile must
    // therefore stay where it is and must not be copied, or two objects would abandon the same
    // temporary.
    VOSCONFINEDFILE file_;
    // True from the successful creation until Commit or Abandon, that is, while this object owns
    // the temporary.
    bool open_ = false;
    uint64_t size_ = 0;
    // The system code of the first failed write; 0 while no write has failed.
    DWORD error_ = 0;
};

/* ---- create ----------------------------------------------------------- */

const char kCreateHelp[] =
    "usage: vla create [OPTIONS] ARCHIVE INPUT...\n"
    "Writes a new archive holding the INPUT files.  A directory adds its files\n"
    "named relative to it, as the program looks them up (--as DIR gives them a\n"
    "prefix).  The archive being written is never stored.  With\n"
    "SOURCE_DATE_EPOCH set, file times at or after it are stored as it.\n"
    "\n"
    "Archive options:\n"
    "  --sector-size N       sector size, a power of two from 512 to 16777216 (4096)\n"
    "  --hash-size N         hash table entries, a power of two (from the file count)\n"
    "  --no-attributes       write no \"(attributes)\" (CRCs and file times)\n"
    "  --no-names            write no \"(names)\" (the list of names)\n"
    "  --implode-dict N      implode dictionary size: 1024, 2048 or 4096 (4096)\n"
    "  --text                implode and Huffman in their text modes\n"
    "  --adpcm-level N       ADPCM quality level 0 to 3 (2)\n"
    "  -C, --directory DIR   read the INPUTs relative to DIR\n"
    "  -x, --exclude PAT     leave out files whose archive name, or its last part,\n"
    "                        matches PAT (* ?, any case); may be repeated\n"
    "      --progress        show progress even when standard error is no terminal\n"
    "      --no-progress     never show progress\n"
    "\n"
    "File options, for the INPUTs after them:\n"
    "  -m, --method M        stored, implode, huffman, adpcm-mono, adpcm-stereo,\n"
    "                        or mask:LIST with LIST huffman, implode, adpcm-mono and\n"
    "                        adpcm-stereo joined by '+' (or a number)\n"
    "  -e, --encipher        encipher the data    (-E, --no-encipher)\n"
    "  -k, --key-adjusted    encipher with the key adjusted by position and size\n"
    "                        (-K, --no-key-adjusted)\n"
    "  -l, --locale N        the locale of the entries (0: neutral)\n"
    "      --platform N      the platform of the entries (0: neutral)\n"
    "      --as NAME         the archive name of the next INPUT (a prefix for a\n"
    "                        directory)\n"
    "      --rule PAT:SET    for every file whose archive name matches PAT (* ?, any\n"
    "                        case): SET is a comma list of method=M, stored,\n"
    "                        encipher, key-adjusted, plain, locale=N, platform=N;\n"
    "                        later rules win, and rules win over file options\n";

// The storage choices of one input. Two rules hold wherever they are changed: keyAdjusted is set
// only together with encipher, and mask is nonzero only when the method is Masked.
struct FileSettings {
    vla::Method method = vla::Method::Stored;
    uint32_t mask = 0;
    bool encipher = false;
    bool keyAdjusted = false;
    uint16_t locale = 0;
    uint8_t platform = 0;
};

// Sets method and mask together from a -m value or a rule's method=. The plain word "adpcm-mono"
// also adds Huffman, while "mask:adpcm-mono" gives exactly the one method named.
void ParseMethod(const std::string &text, FileSettings *settings)
{
    static const std::map<std::string, uint32_t> kMaskWords = {
        {"huffman", VCOMP_HUFFMAN},
        {"implode", VCOMP_IMPLODE},
        {"adpcm-mono", VCOMP_ADPCM_MONO},
        {"adpcm-stereo", VCOMP_ADPCM_STEREO},
    };
    // Cleared first because the settings may carry a mask from an earlier option, and the list
    // below adds its bits with |=.
    settings->mask = 0;
    if (text == "stored") {
        settings->method = vla::Method::Stored;
        return;
    }
    if (text == "implode") {
        settings->method = vla::Method::Implode;
        return;
    }
    // The remaining spellings all describe a mask, so the method is set once here and only the
    // mask is still to be found.
    settings->method = vla::Method::Masked;
    if (text == "huffman") {
        settings->mask = VCOMP_HUFFMAN;
        return;
    }
    if (text == "adpcm-mono" || text == "adpcm-stereo") {
        // The ADPCM words mean ADPCM followed by Huffman, hence the added bit; at() cannot fail,
        // since the test above allows only two words that are in the map.
        settings->mask = kMaskWords.at(text) | VCOMP_HUFFMAN;
        return;
    }
    if (text.rfind("mask:", 0) != 0)
        throw BadChoice(text, "-m/--method", {"stored", "implode", "huffman", "adpcm-mono", "adpcm-stereo", "mask:LIST"});
    std::string list = text.substr(5);
    // A list that starts with a digit is read as one number, otherwise as words joined by '+'.
    // "huffman+implode" gives VCOMP_HUFFMAN | VCOMP_IMPLODE, and naming a word twice changes
    // nothing.
    if (!list.empty() && std::isdigit((unsigned char)list[0])) {
        settings->mask = (uint32_t)ParseNumber(list, "mask");
    } else {
        std::stringstream words(list);
        std::string word;
        while (std::getline(words, word, '+')) {
            auto found = kMaskWords.find(word);
            if (found == kMaskWords.end())
                throw BadChoice(word, "a mask:LIST", {"huffman", "implode", "adpcm-mono", "adpcm-stereo"});
            settings->mask |= found->second;
        }
    }
    // Catches what the two branches let through: an empty list, as in "mask:", leaves 0, and a
    // number may hold bits outside VCOMP_METHODS.
    if (settings->mask == 0 || (settings->mask & ~(uint32_t)VCOMP_METHODS) != 0)
        throw UsageError{"'" + text + "' is not a method mask"};
}

// One --rule of the command line. The settings stay as text because they are applied to each
// matching file on top of that file's own settings, which are not known when the rule is read.
struct Rule {
    // Already in archive spelling, so it can be compared with Input::name directly.
    std::string pattern;
    std::string settings;
};

// Applies a rule's comma list to the given settings from left to right, so "encipher,plain" ends
// as plain. Settings the list does not mention keep their value, and an empty list changes
// nothing.
void ApplySettings(const std::string &list, FileSettings *settings)
{
    std::stringstream items(list);
    std::string item;
    while (std::getline(items, item, ',')) {
        if (item == "encipher") {
            settings->encipher = true;
        } else if (item == "key-adjusted") {
            // Key adjustment has no meaning without enciphering, so both are switched on; "plain"
            // below likewise switches both off.
            settings->encipher = settings->keyAdjusted = true;
        } else if (item == "plain") {
            settings->encipher = settings->keyAdjusted = false;
        } else if (item == "stored") {
            // Goes through ParseMethod rather than setting the method alone, so that a mask left
            // from the file options is cleared too.
            ParseMethod("stored", settings);
        } else if (item.rfind("method=", 0) == 0) {
            ParseMethod(item.substr(7), settings);
        } else if (item.rfind("locale=", 0) == 0) {
            settings->locale = (uint16_t)ParseNumber(item.substr(7), "locale");
        } else if (item.rfind("platform=", 0) == 0) {
            settings->platform = (uint8_t)ParseNumber(item.substr(9), "platform");
        } else {
            throw BadChoice(item, "a --rule setting",
                            {"method=M", "stored", "encipher", "key-adjusted", "plain", "locale=N", "platform=N"});
        }
    }
}

// One file to store. The settings are a copy of the file options as they stood when its operand
// was read, which is why those options affect only the INPUTs after them.
struct Input {
    fs::path path;    /* where to read it */
    std::string name; /* its archive name */
    FileSettings settings;
};

// Adds one INPUT operand to the list: a file becomes one entry, a directory one entry for each
// regular file below it. Throws when the path is neither, or when the directory cannot be walked
// to its end.
void AddInput(const fs::path &base, const std::string &argument, const std::string &as,
              const FileSettings &settings, std::vector<Input> *inputs)
{
    // An absolute argument replaces the base when the two are joined, so -C affects relative
    // INPUTs only.
    fs::path path = base.empty() ? fs::path(argument) : base / argument;
    std::error_code error;
    if (fs::is_directory(path, error)) {
        /* A link inside the directory stores its target's bytes under the
         * link's own name; a link to a directory is refused, as is one that
         * leads nowhere. */
        std::vector<fs::path> found;
        // The loop ends both at the last entry and at the first error; the test of `error` after
        // it tells the two apart, so that a half-read directory is not stored as if it were whole.
        for (auto it = fs::recursive_directory_iterator(path, error); !error && it != fs::end(it);
             it.increment(error)) {
            // A separate code for the questions about one entry, so that a failed query does not
            // end the walk by way of `error`.
            std::error_code status;
            bool link = it->is_symlink(status);
            if (link && it->is_directory(status))
                throw Failure{"'" + Printable(it->path().string()) + "' is a link to a directory; " +
                              "links to directories are not followed (give the directory itself)"};
            if (link && !it->exists(status))
                throw Failure{"'" + Printable(it->path().string()) + "' is a link that leads nowhere"};
            // This test follows links, so a link to a file is taken as well. Directories, devices
            // and sockets are passed over without a message.
            if (it->is_regular_file(status))
                found.push_back(it->path());
        }
        if (error)
            throw Failure{"cannot read the directory '" + Printable(path.string()) + "'"};
        // Directory order differs between file systems; sorting gives the same order of entries,
        // and so the same archive layout, for the same tree.
        std::sort(found.begin(), found.end());
        for (const fs::path &file : found) {
            std::string relative = ArchiveName(file.lexically_relative(path).generic_string());
            inputs->push_back({file, as.empty() ? relative : ArchiveName(as) + "\\" + relative, settings});
        }
        return;
    }
    if (!fs::is_regular_file(path, error))
        throw Failure{"no such file: '" + path.string() + "'"};
    // The name comes from the argument, not from the joined path: with -C src, "a/b.txt" is read
    // from src/a/b.txt and stored as "a\b.txt".
    inputs->push_back({path, ArchiveName(as.empty() ? argument : as), settings});
}

// One set of ids for the option tables of all the commands in this file, so options they share,
// such as kProgress or kNames, have the same id in each switch.
enum {
    kSectorSize = 1, kHashSize, kNoAttributes, kNoNames, kImplodeDict, kText, kAdpcmLevel, kDirectory, kMethod,
    kEncipher, kNoEncipher, kKeyAdjusted, kNoKeyAdjusted, kLocale, kPlatform, kAs, kRule, kExclude, kProgress,
    kNoProgress, kJson, kNames, kVerbose, kQuiet, kStdout, kKeep, kOverwrite, kForce, kNoTimes,
};

// Each row gives the id, the one-letter form (0 for none), the long name and whether a value
// follows. A new row also needs a case in CmdCreate and a line in kCreateHelp.
const OptionDef kCreateOptions[] = {
    {kSectorSize, 0, "sector-size", true}, {kHashSize, 0, "hash-size", true},
    {kNoAttributes, 0, "no-attributes", false}, {kNoNames, 0, "no-names", false},
    {kImplodeDict, 0, "implode-dict", true}, {kText, 0, "text", false},
    {kAdpcmLevel, 0, "adpcm-level", true}, {kDirectory, 'C', "directory", true},
    {kMethod, 'm', "method", true}, {kEncipher, 'e', "encipher", false},
    {kNoEncipher, 'E', "no-encipher", false}, {kKeyAdjusted, 'k', "key-adjusted", false},
    {kNoKeyAdjusted, 'K', "no-key-adjusted", false}, {kLocale, 'l', "locale", true},
    {kPlatform, 0, "platform", true}, {kAs, 0, "as", true}, {kRule, 0, "rule", true},
    {kExclude, 'x', "exclude", true}, {kProgress, 0, "progress", false}, {kNoProgress, 0, "no-progress", false},
};

/* SOURCE_DATE_EPOCH as a FILETIME (0 when unset): file times at or after
 * it are stored as it, so the same inputs give the same bytes. */
uint64_t SourceDateEpoch()
{
    // An empty variable counts as unset. A value of "0" does not: it gives 116444736000000000,
    // which the caller can tell from the 0 that means no limit.
    const char *text = std::getenv("SOURCE_DATE_EPOCH");
    if (text == NULL || text[0] == 0)
        return 0;
    uint64_t seconds = ParseNumber(text, "SOURCE_DATE_EPOCH");
    // Keeps the arithmetic below within 64 bits: 900000000000 seconds are 9000000000000000000
    // ticks, and adding the 1601 offset still gives less than 2^63.
    if (seconds > 900000000000ull)
        throw UsageError{"invalid value '" + std::string(text) + "' for SOURCE_DATE_EPOCH: out of range"};
    return seconds * 10000000ull + 116444736000000000ull;
}

/* An --exclude pattern against an archive name: the whole name or its
 * last part, so "*.tmp" and "cache" work at any depth. */
bool Excluded(const std::vector<std::string> &excludes, const std::string &name)
{
    // For "ui\cache" the last part is "cache", so the pattern "cache" matches through it. A file
    // "cache\a.txt" has the last part "a.txt" and needs the pattern "cache\*" instead; '*' also
    // crosses separators, so that covers deeper files too.
    size_t slash = name.find_last_of('\\');
    std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
    for (const std::string &pattern : excludes)
        if (MatchPattern(pattern.c_str(), name.c_str()) || MatchPattern(pattern.c_str(), last.c_str()))
            return true;
    return false;
}

// Works in three stages: read all the words, turn the inputs into a list of entries, then stream
// them to a temporary that replaces the archive. Bad options and refused names are found in the
// first two stages, before any output is created.
int CmdCreate(const Words &words)
{
    vla::Options options;
    FileSettings current;
    std::vector<Rule> rules;
    std::vector<Input> inputs;
    std::vector<std::string> excludes;
    // Each -C replaces the one before it and counts for the INPUTs that follow. The archive path
    // is not affected by it.
    fs::path base;
    std::string archivePath;
    std::string as;
    // -1 means that neither progress option was given; 1 forces progress on and 0 forces it off.
    // The last option given wins.
    int progressMode = -1;

    ArgReader args(words, VLA_OPTIONS(kCreateOptions));
    for (ArgToken t; args.Next(&t);) {
        const std::string &o = t.spelled;
        if (t.operand) {
            // The first operand is the archive to write and each later one is an INPUT, whatever
            // options stand between them.
            if (archivePath.empty()) {
                archivePath = t.value;
            } else {
                AddInput(base, t.value, as, current, &inputs);
                // --as names a single INPUT, so it is used up here. Without this, two files would
                // be given the same archive name.
                as.clear();
            }
            continue;
        }
        switch (t.id) {
        case kHelpOption: std::fputs(kCreateHelp, stdout); return kOk;
        case kSectorSize: {
            uint64_t size = ParseNumber(t.value, o);
            uint32_t shift = 0;
            // Finds the shift that turns 512 into the size: 4096 is 512 << 3, so the shift is 3.
            // The limit of 63 keeps the shift defined for values too large to be reached.
            while ((512ull << shift) < size && shift < 63)
                shift++;
            // Refuses sizes that are no power of two: 5000 stops at shift 4, where 8192 differs
            // from 5000. It also catches 0, since the loop then ends at 512, and powers beyond the
            // largest sector.
            if ((512ull << shift) != size || shift > VFILE_MAX_SECTOR_SHIFT)
                throw UsageError{"invalid value '" + t.value + "' for " + o +
                                 ": a power of two from 512 to 16777216"};
            options.sectorShift = shift;
            break;
        }
        case kHashSize: {
            uint64_t count = ParseNumber(t.value, o);
            // A power of two has a single bit, which count - 1 clears: 16 & 15 is 0, but 12 & 11
            // is 8. Zero would pass that test too, so it is refused by itself.
            if (count == 0 || count > 0x10000000 || (count & (count - 1)) != 0)
                throw UsageError{"invalid value '" + t.value + "' for " + o + ": a power of two"};
            options.hashCount = (uint32_t)count;
            break;
        }
        case kNoAttributes: options.attributes = false; break;
        case kNoNames: options.names = false; break;
        case kImplodeDict: {
            uint64_t size = ParseNumber(t.value, o);
            if (size != 1024 && size != 2048 && size != 4096)
                throw BadChoice(t.value, o, {"1024", "2048", "4096"});
            options.implodeDictionary = (uint32_t)size;
            break;
        }
        case kText: options.implodeAscii = true; break;
        case kAdpcmLevel: {
            uint64_t level = ParseNumber(t.value, o);
            if (level > 3)
                throw BadChoice(t.value, o, {"0", "1", "2", "3"});
            options.adpcmLevel = (uint32_t)level;
            break;
        }
        case kDirectory: base = t.value; break;
        case kMethod: ParseMethod(t.value, &current); break;
        case kEncipher: current.encipher = true; break;
        // Switches key adjustment off as well, so that it is never left on without enciphering.
        // --no-key-adjusted, in contrast, leaves the enciphering on.
        case kNoEncipher: current.encipher = current.keyAdjusted = false; break;
        case kKeyAdjusted: current.encipher = current.keyAdjusted = true; break;
        case kNoKeyAdjusted: current.keyAdjusted = false; break;
        case kLocale: {
            uint64_t locale = ParseNumber(t.value, o);
            if (locale > 0xFFFF)
                throw UsageError{"invalid value '" + t.value + "' for " + o + ": must be below 65536"};
            current.locale = (uint16_t)locale;
            break;
        }
        case kPlatform: {
            uint64_t platform = ParseNumber(t.value, o);
            if (platform > 0xFF)
                throw UsageError{"invalid value '" + t.value + "' for " + o + ": must be below 256"};
            current.platform = (uint8_t)platform;
            break;
        }
        case kAs: as = t.value; break;
        case kRule: {
            size_t colon = t.value.rfind(':');
            if (colon == std::string::npos || colon == 0)
                throw UsageError{"invalid value '" + t.value + "' for " + o + ": needs PATTERN:SETTINGS"};
            FileSettings probe;
            ApplySettings(t.value.substr(colon + 1), &probe); /* fail early on a bad rule */
            rules.push_back({ArchiveName(t.value.substr(0, colon)), t.value.substr(colon + 1)});
            break;
        }
        // Collected for the whole command line: unlike file options, --exclude and --rule also act
        // on INPUTs given before them, because they are applied only after all the words are read.
        case kExclude: excludes.push_back(ArchiveName(t.value)); break;
        case kProgress: progressMode = 1; break;
        case kNoProgress: progressMode = 0; break;
        }
    }
    if (archivePath.empty() || inputs.empty())
        throw UsageError{"create needs an ARCHIVE and at least one INPUT"};

    const uint64_t epoch = SourceDateEpoch();
    // Receives the error that fs::equivalent reports, for instance when the archive does not exist
    // yet. The comparison is then false and the input is kept.
    std::error_code same;
    std::vector<vla::FileEntry> files;
    for (size_t i = 0; i < inputs.size(); i++) {
        Input &input = inputs[i];
        if (Excluded(excludes, input.name))
            continue;
        /* An old archive at the output path is never stored in the new one. */
        if (fs::equivalent(input.path, fs::path(archivePath), same)) {
            std::fprintf(stderr, "vla create: '%s' is the archive being written; not stored\n",
                         Printable(input.path.string()).c_str());
            continue;
        }
        /* A name that extract or the program would refuse is not stored. */
        if (!VNameIsConfined(input.name.c_str(), VNAME_WHOLE_COMPONENTS))
            throw Failure{"refusing to store '" + Printable(input.name) +
                          "': the name would leave the directory it is extracted to or name a device"};
        // Starts from the file options of this input and applies each matching rule in
        // command-line order, so a later rule overwrites only what it mentions.
        for (const Rule &rule : rules)
            if (MatchPattern(rule.pattern.c_str(), input.name.c_str()))
                ApplySettings(rule.settings, &input.settings);
        vla::FileEntry entry;
        entry.name = input.name;
        entry.path = input.path.string();
        entry.method = input.settings.method;
        entry.mask = input.settings.mask;
        entry.encipher = input.settings.encipher;
        entry.keyAdjusted = input.settings.keyAdjusted;
        entry.locale = input.settings.locale;
        entry.platform = input.settings.platform;
        entry.fileTime = FileTimeOf(input.path);
        // Only times at or after the limit are changed. Older times stay as they are, and so does
        // the 0 of a file whose time could not be read.
        if (epoch != 0 && entry.fileTime >= epoch)
            entry.fileTime = epoch;
        files.push_back(std::move(entry));
    }
    // Comes before the output is opened, so an existing archive stays in place when there is
    // nothing to write.
    if (files.empty())
        throw Failure{"nothing to store: every INPUT was excluded"};
    // The total is only for the progress display: a file whose size cannot be read counts as 0
    // here and is left for StreamArchive to deal with.
    uint64_t totalBytes = 0;
    for (const vla::FileEntry &file : files) {
        std::error_code sized;
        uint64_t size = fs::file_size(fs::path(file.path), sized);
        totalBytes += sized ? 0 : size;
    }
    Progress progress(totalBytes, progressMode);
    uint64_t doneBytes = 0;
    // The callback receives the bytes added since the last call and sums them itself. It holds
    // references to doneBytes and progress, which must therefore live until StreamArchive returns.
    options.progress = [&](const std::string &name, uint64_t bytes) {
        doneBytes += bytes;
        progress.Show(doneBytes, Printable(name));
    };
    // Opened as late as possible, when all names and settings are accepted. From here on, leaving
    // the function without Commit removes the temporary.
    OutputFile out(archivePath);
    std::string error;
    if (!vla::StreamArchive(files, options, &out, &error)) {
        std::string reason = out.FailureReason();
        out.Abandon();
        // When StreamArchive reports exactly this text, the sink failed, and the more useful
        // reason is the one OutputFile kept. The comparison depends on the wording, so a change to
        // the text in StreamArchive must be made here as well.
        throw Failure{error == "cannot write the archive" ? "cannot write '" + Printable(archivePath) + "': " + reason
                                                          : error};
    }
    // The progress line is cleared first, so that a message from a failed commit starts on a clean
    // line.
    progress.Clear();
    out.Commit();
    return kOk;
}

/* ---- Reading through the library -------------------------------------- */

using vla::Streamed;

/* An archive opened with the library's reader; closed on scope exit. */
class OpenArchive {
public:
    explicit OpenArchive(const std::string &path)
    {
        // Set before the archive is opened, so that read errors come back as failed calls. The
        // commands can then report them for each entry instead of ending in ToolCriticalError.
        VFileSetReadErrorMode(VFILE_READ_ERROR_FAIL, NULL);
        if (!VFileOpenArchive(LibraryPath(path).c_str(), 0, 0, &handle_))
            throw Failure{"'" + Printable(path) + "' is not an archive that can be read"};
    }
    // The object owns the handle, so it must not be copied, or the archive would be closed twice.
    // The functions here take it by reference for that reason.
    ~OpenArchive() { VFileCloseArchive(handle_); }
    // Gives direct access to the reader's record, from which the commands take the tables, the
    // offset and the header.
    ARCHIVEREC *operator->() const { return handle_; }
    HVARCHIVE handle() const { return handle_; }

    Streamed Stream(BLOCKENTRY *entry, const std::string &name,
                    const std::function<bool(const uint8_t *, DWORD)> &sink) const
    {
        return vla::StreamEntry(handle_, entry, name, sink);
    }

    /* A small entry's bytes (a list of names); false past `limit` bytes. */
    bool Load(BLOCKENTRY *entry, const std::string &name, std::vector<uint8_t> *bytes, DWORD limit) const
    {
        // The size in the block table is checked before any data is read, so an oversized entry
        // costs no memory. When reading fails midway the result is false, but `bytes` may hold the
        // part already read.
        bytes->clear();
        if (entry->fileSize > limit)
            return false;
        return Stream(entry, name, [&](const uint8_t *data, DWORD count) {
                   bytes->insert(bytes->end(), data, data + count);
                   return true;
               }).ok;
    }

private:
    HVARCHIVE handle_ = NULL;
};

/* A list of names larger than this is not read. */
const DWORD kNamesLimit = 64u << 20;

/* The names an archive is known to hold: its own list plus the fixed ones
 * and any the caller gives. */
std::map<std::pair<uint32_t, uint32_t>, std::string> KnownNames(const OpenArchive &archive,
                                                               const std::string &namesFile)
{
    // The archive holds only hashes of names, so a name can be shown only if it is tried. These
    // fixed names are tried in any case, because a list need not mention them.
    std::vector<std::string> names = {vla::kNamesFile, VFILE_ATTRIBUTES_NAME, "(signature)"};
    BLOCKENTRY *list = VFileFindEntry(archive.handle(), vla::kNamesFile, 0, NULL);
    std::vector<uint8_t> bytes;
    // A list that is missing, too large or unreadable is not an error; its entries are then shown
    // without names. A FILE given with --names, in contrast, must be readable, or ReadFile throws.
    if (list != NULL && archive.Load(list, vla::kNamesFile, &bytes, kNamesLimit))
        vla::AppendNameLines(std::string(bytes.begin(), bytes.end()), &names);
    if (!namesFile.empty()) {
        std::vector<uint8_t> given = ReadFile(namesFile);
        vla::AppendNameLines(std::string(given.begin(), given.end()), &names);
    }
    std::map<std::pair<uint32_t, uint32_t>, std::string> known;
    // The key is the pair of check hashes that a hash table slot stores. When two names give the
    // same pair the later one stays, so the spelling in the user's FILE wins over the archive's
    // own list.
    for (const std::string &name : names)
        known[{VFileHashName(name.c_str(), VFILE_HASH_KIND_CHECK_A),
               VFileHashName(name.c_str(), VFILE_HASH_KIND_CHECK_B)}] = name;
    return known;
}

// One occupied slot of the hash table, with its block and, if known, its name. The two pointers
// lead into the open archive's tables, so a Listed must not outlive its OpenArchive.
struct Listed {
    std::string name; /* empty when unknown */
    const HASHENTRY *slot;
    BLOCKENTRY *entry;
    // The index of `entry` in the block table; it sorts the listing and stands in for a missing
    // name as "#5".
    uint32_t blockIndex;
};

// Goes through the hash table rather than the block table, because the slot holds the name hashes,
// the locale and the platform. A block that two slots refer to is therefore listed twice, and one
// without a slot not at all.
std::vector<Listed> ListEntries(const OpenArchive &archive, const std::string &namesFile)
{
    auto known = KnownNames(archive, namesFile);
    std::vector<Listed> listed;
    for (DWORD i = 0; i < archive->hashCount; i++) {
        const HASHENTRY *slot = &archive->hashTable[i];
        // Besides empty and deleted slots, this drops an index beyond the block table, which would
        // make the pointer taken below lead outside it.
        if (slot->block == VFILE_BLOCK_INDEX_EMPTY || slot->block == VFILE_BLOCK_INDEX_DELETED ||
            slot->block >= archive->blockCount)
            continue;
        auto found = known.find({slot->checkA, slot->checkB});
        listed.push_back({found != known.end() ? found->second : std::string(), slot,
                          &archive->blockTable[slot->block], slot->block});
    }
    // Slot order follows the name hashes and looks random; block order is the order of the
    // archive's table.
    std::sort(listed.begin(), listed.end(),
              [](const Listed &a, const Listed &b) { return a.blockIndex < b.blockIndex; });
    return listed;
}

const char *MethodName(DWORD flags)
{
    // Only the method stored in the flags is told apart here; which compressions a masked entry
    // uses is not shown.
    switch (VFILE_COMPRESSION_BYTE(flags)) {
    case 0: return "stored";
    case 1: return "implode";
    case 2: return "masked";
    default: return "unknown";
    }
}


const char kListHelp[] =
    "usage: vla list [OPTIONS] ARCHIVE [NAME...]\n"
    "Lists the entries of an archive (in a program's file too), or only those\n"
    "whose names match a NAME (* and ? as wildcards, letters of either case\n"
    "alike; a NAME matching nothing is an error).  Names come from the archive's\n"
    "\"(names)\" and from FILE (one name a line); entries of unknown name are\n"
    "shown by their block number.  Times are UTC, from \"(attributes)\".\n"
    "\n"
    "  -v, --verbose         also the block, platform and position of each entry\n"
    "  -q, --quiet           only the names, one a line, and no totals\n"
    "      --json            the listing as JSON (docs/vla.md gives its schema)\n"
    "      --names FILE      more names to look for\n";

// -v and -q are accepted together at this level; CmdList refuses the pair after all the words are
// read, so their order does not matter.
const OptionDef kListOptions[] = {
    {kVerbose, 'v', "verbose", false},
    {kQuiet, 'q', "quiet", false},
    {kJson, 0, "json", false},
    {kNames, 0, "names", true},
};

/* The version of the JSON that list, verify and info print. */
const int kJsonSchemaVersion = 1;

uint64_t EntryTime(const BLOCKENTRY *e)
{
    // The cast comes before the shift, because shifting a 32-bit value by 32 bits is undefined.
    return ((uint64_t)e->timeHigh << 32) | e->timeLow;
}

/* Which `patterns` (archive-name spelling) name an entry of `name`; every
 * pattern that matches is marked in `used`. */
bool Wanted(const std::vector<std::string> &patterns, const std::string &name, std::vector<bool> *used)
{
    // The loop does not stop at the first match: with the patterns "*.txt" and "a*", the name
    // "a.txt" must mark both, or ThrowUnmatched would report the second as missing. An entry
    // without a name is never taken, not even by "*".
    bool take = false;
    for (size_t i = 0; i < patterns.size(); i++)
        if (!name.empty() && MatchPattern(patterns[i].c_str(), name.c_str()))
            take = (*used)[i] = true;
    return take;
}

// Must run after all entries have been shown to Wanted, since a mark may come from the last one.
// It reports the first unmatched pattern in command-line order; `where` is added to the end of the
// message.
void ThrowUnmatched(const std::vector<std::string> &patterns, const std::vector<bool> &used, const char *where)
{
    for (size_t i = 0; i < patterns.size(); i++)
        if (!used[i])
            throw Failure{"'" + Printable(patterns[i]) + "' is not in the archive" + where};
}

// Builds one list of entries and prints it in one of three forms. JSON is tested first, so --json
// wins over -q and -v.
int CmdList(const Words &words)
{
    bool json = false, verbose = false, quiet = false;
    std::string namesFile, path;
    std::vector<std::string> patterns;
    ArgReader args(words, VLA_OPTIONS(kListOptions));
    for (ArgToken t; args.Next(&t);) {
        if (t.operand) {
            if (path.empty())
                path = t.value;
            else
                patterns.push_back(ArchiveName(t.value));
            continue;
        }
        switch (t.id) {
        case kHelpOption: std::fputs(kListHelp, stdout); return kOk;
        case kJson: json = true; break;
        case kVerbose: verbose = true; break;
        case kQuiet: quiet = true; break;
        case kNames: namesFile = t.value; break;
        }
    }
    if (path.empty())
        throw UsageError{"list needs an ARCHIVE"};
    if (verbose && quiet)
        throw UsageError{"-v/--verbose and -q/--quiet exclude each other"};
    OpenArchive archive(path);
    std::vector<Listed> listed = ListEntries(archive, namesFile);
    if (!patterns.empty()) {
        // One mark for each pattern; Wanted indexes it in step with `patterns`, so the sizes must
        // agree.
        std::vector<bool> used(patterns.size());
        std::vector<Listed> kept;
        for (const Listed &l : listed)
            if (Wanted(patterns, l.name, &used))
                kept.push_back(l);
        ThrowUnmatched(patterns, used, "");
        listed.swap(kept);
    }
    // Summed in 64 bits, because the 32-bit sizes of several entries can exceed 4 GiB together.
    // The sums cover the entries left after filtering, not the whole archive.
    unsigned long long totalSize = 0, totalStored = 0;
    for (const Listed &l : listed) {
        totalSize += l.entry->fileSize;
        totalStored += l.entry->storedSize;
    }
    if (json) {
        std::printf("{\"schemaVersion\": %d, \"command\": \"list\", \"archive\": %s, \"offset\": %u, "
                    "\"sectorSize\": %u, \"entries\": [",
                    kJsonSchemaVersion, JsonString(path).c_str(), (unsigned)archive->archiveOffset,
                    (unsigned)archive->sectorSize);
        for (size_t i = 0; i < listed.size(); i++) {
            const Listed &l = listed[i];
            const BLOCKENTRY *e = l.entry;
            // Positions are printed relative to the start of the archive: 70144 in a file whose
            // archive begins at 69632 gives 512. A position of 0 stays 0, since the subtraction
            // would wrap around. The temporary strings behind the c_str() calls live until the
            // statement ends.
            std::printf("%s\n  {\"name\": %s, \"block\": %u, \"locale\": %u, \"platform\": %u, \"size\": %u, "
                        "\"storedSize\": %u, \"position\": %u, \"method\": \"%s\", \"enciphered\": %s, "
                        "\"keyAdjusted\": %s, \"exists\": %s, \"crc\": %s, \"time\": %s}",
                        i ? "," : "", l.name.empty() ? "null" : JsonString(l.name).c_str(), (unsigned)l.blockIndex,
                        (unsigned)l.slot->locale, (unsigned)l.slot->platform, (unsigned)e->fileSize,
                        (unsigned)e->storedSize, (unsigned)(e->position ? e->position - archive->archiveOffset : 0),
                        MethodName(e->flags), (e->flags & VFILE_FLAG_ENCIPHERED) ? "true" : "false",
                        (e->flags & VFILE_FLAG_KEY_ADJUSTED) ? "true" : "false",
                        (e->flags & VFILE_FLAG_EXISTS) ? "true" : "false",
                        e->crc ? ("\"" + vla::CrcText(e->crc) + "\"").c_str() : "null",
                        vla::JsonTime(EntryTime(e)).c_str());
        }
        std::printf("\n], \"totals\": {\"entries\": %u, \"size\": %llu, \"storedSize\": %llu}}\n",
                    (unsigned)listed.size(), totalSize, totalStored);
        return kOk;
    }
    if (quiet) {
        // An entry of unknown name gets "#" and its block number here, while the JSON form gives
        // null for the name and the block in a field of its own.
        for (const Listed &l : listed)
            std::printf("%s\n", l.name.empty() ? ("#" + std::to_string(l.blockIndex)).c_str()
                                               : Printable(l.name).c_str());
        return kOk;
    }
    if (verbose)
        std::printf("%6s %4s %10s ", "block", "plat", "position");
    std::printf("%10s %10s %-8s %-3s %6s %8s  %-20s  %s\n", "size", "stored", "method", "ek", "locale", "crc",
                "time (UTC)", "name");
    for (const Listed &l : listed) {
        const BLOCKENTRY *e = l.entry;
        std::string name = l.name.empty() ? "#" + std::to_string(l.blockIndex) : Printable(l.name);
        std::string time = vla::IsoTime(EntryTime(e));
        if (verbose)
            std::printf("%6u %4u %10u ", (unsigned)l.blockIndex, (unsigned)l.slot->platform,
                        (unsigned)(e->position ? e->position - archive->archiveOffset : 0));
        std::printf("%10u %10u %-8s %c%c  %6u %08x  %-20s  %s\n", (unsigned)e->fileSize, (unsigned)e->storedSize,
                    MethodName(e->flags), (e->flags & VFILE_FLAG_ENCIPHERED) ? 'e' : '-',
                    (e->flags & VFILE_FLAG_KEY_ADJUSTED) ? 'k' : '-', (unsigned)l.slot->locale, (unsigned)e->crc,
                    time.empty() ? "-" : time.c_str(), name.c_str());
    }
    // Moves the totals under their columns: the verbose columns take 6 + 4 + 10 characters and
    // three spaces, which makes 23.
    if (verbose)
        std::printf("%23s", "");
    std::printf("%10llu %10llu  %u %s\n", totalSize, totalStored, (unsigned)listed.size(),
                listed.size() == 1 ? "entry" : "entries");
    return kOk;
}

/* ---- extract ---------------------------------------------------------- */

const char kExtractHelp[] =
    "usage: vla extract [OPTIONS] ARCHIVE [NAME...]\n"
    "Writes the files whose names match a NAME (* and ? as wildcards, letters of\n"
    "either case alike; all files of known name without NAMEs) under DIR (the\n"
    "current directory), '\\' in names becoming directories, each with its time\n"
    "from \"(attributes)\".  A NAME matching nothing is an error.  Names that\n"
    "would leave DIR or name a device are refused, links below DIR are never\n"
    "followed, and each file replaces an old one only once it is complete.  A\n"
    "file that cannot be read or written is reported and the others are still\n"
    "written; the exit code is then 1.\n"
    "\n"
    "  -C, --directory DIR   write below DIR, which must exist\n"
    "  -O, --stdout          write the one matching file to standard output\n"
    "      --overwrite       replace files that exist (the default)\n"
    "      --keep            never replace a file that exists; it is left as it\n"
    "                        is and named on standard error\n"
    "      --no-times        leave the written files with the time of writing\n"
    "  -l, --locale N        the entries of locale N (0, neutral, by default)\n"
    "      --names FILE      more names to look for\n"
    "      --progress        show progress even when standard error is no terminal\n"
    "      --no-progress     never show progress\n";

const OptionDef kExtractOptions[] = {
    {kDirectory, 'C', "directory", true}, {kStdout, 'O', "stdout", false},
    {kOverwrite, 0, "overwrite", false},  {kKeep, 0, "keep", false},
    {kNoTimes, 0, "no-times", false},     {kLocale, 'l', "locale", true},
    {kNames, 0, "names", true},           {kProgress, 0, "progress", false},
    {kNoProgress, 0, "no-progress", false},
};

/* A FILETIME as the file system's clock (0: none).  A time before 1970, or
 * past what the system clock can count (about the year 2262), is not set:
 * the file keeps the time of writing. */
bool SetFileTime(const fs::path &path, uint64_t fileTime)
{
    // Also catches 0, the value of an entry without a time, and keeps the subtractions below from
    // wrapping around.
    if (fileTime < 116444736000000000ull)
        return false;
    // The system clock's largest value, in microseconds. Comparing in this coarser unit finds a
    // time out of range before the conversion to the clock's own unit could overflow.
    const uint64_t latest = (uint64_t)std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::system_clock::duration::max())
                                .count();
    if ((fileTime - 116444736000000000ull) / 10 > latest)
        return false;
    // The reverse of FileTimeOf: 116444736010000000 less the offset is 10000000 ticks, and a tenth
    // of that is 1000000 microseconds, one second after the start of 1970.
    auto sinceUnix = std::chrono::microseconds((long long)((fileTime - 116444736000000000ull) / 10));
    auto system = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(sinceUnix));
    // Moves the time from the system clock to the file clock by its distance from the present, as
    // the two clocks may count from different epochs.
    auto written = fs::file_time_type::clock::now() +
                   std::chrono::duration_cast<fs::file_time_type::duration>(system - std::chrono::system_clock::now());
    std::error_code error;
    fs::last_write_time(path, written, error);
    return !error;
}

/* An archive name as a path below `directory`. */
fs::path PathBelow(const fs::path &directory, const std::string &name)
{
    // Changes only the separators: "ui\a.txt" below "out" gives out/ui/a.txt. Whether the name is
    // acceptable is decided in ExtractOne.
    std::string relative = name;
    std::replace(relative.begin(), relative.end(), '\\', '/');
    return directory / fs::path(relative);
}

/* Why a write below the output directory failed, for people. */
std::string WriteReason(DWORD error)
{
    // Gives the causes a user can act on in words and the others by number. The code must be
    // fetched right after the failed call, before another system call replaces it.
    switch (error) {
    case VOS_ERROR_LINK_IN_PATH: return "a directory on its way is a link (links are not followed)";
    case ERROR_PATH_NOT_FOUND: return "a file stands where a directory of its path should be";
    case ERROR_ACCESS_DENIED: return "access denied, or a directory stands in its place";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return "the disk is full";
    case ERROR_FILENAME_EXCED_RANGE: return "the name is too long";
    default: return "system error " + std::to_string(error);
    }
}

/* Why an entry could not be read, for people. */
std::string ReadReason(const Streamed &streamed)
{
    // Covers failures on the reading side only, so callers look at sinkFailed first. Corrupt data
    // is tested before the codes, because it has its own flag.
    if (streamed.corrupt)
        return "the file data is corrupt";
    if (streamed.error == VELLUM_ERROR_NOT_ARCHIVE)
        return "its data cannot lie in the archive";
    if (streamed.error == ERROR_HANDLE_EOF)
        return "the archive ends before its data does";
    return "read error " + std::to_string(streamed.error);
}

/* The directory part of an archive name ("" for none). */
std::string DirectoryOf(const std::string &name)
{
    // Accepts either separator, so "ui\a.txt" and "ui/a.txt" both give "ui".
    size_t slash = name.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : name.substr(0, slash);
}

/*
 * Writes one entry below `root` (a library path): refused unless its name
 * passes the confinement rule; written to a temporary beside its target
 * and renamed over it only when complete.  Empty on success, else the
 * reason.
 */
std::string ExtractOne(const OpenArchive &archive, const Listed &l, const std::string &root,
                       std::set<std::string> *swept, const std::function<void(uint64_t)> &advanced)
{
    // The name and the entry's flags are checked before anything is created, so a refused entry
    // leaves no trace on the disk.
    if (!VNameIsConfined(l.name.c_str(), VNAME_WHOLE_COMPONENTS))
        return "refused: the name would leave the output directory or name a device";
    if (!(l.entry->flags & VFILE_FLAG_EXISTS))
        return "the entry is marked as not existing";
    VOSCONFINEDFILE out;
    if (!VOsConfinedCreate(root.c_str(), l.name.c_str(), &out))
        return "cannot write it: " + WriteReason(VOsGetLastError());
    std::string directory = DirectoryOf(l.name);
    // insert() reports true only the first time a directory is seen, so each one is swept once in
    // a run, however many files go into it.
    if (swept->insert(directory).second)
        VOsConfinedSweep(root.c_str(), directory.c_str());
    // Set only now, because the returns above leave without a file; from here until the end the
    // critical-error handler can remove the temporary.
    g_pendingOutput = &out;
    uint64_t written = 0;
    // Each piece goes straight to the temporary, so the entry is never held in memory as a whole.
    // Returning false tells StreamEntry that the writing side failed, which sinkFailed then shows.
    Streamed streamed = archive.Stream(l.entry, l.name, [&](const uint8_t *data, DWORD count) {
        if (!VOsConfinedWrite(&out, data, count))
            return false;
        written += count;
        // Passes the bytes of this file so far, not the last piece; CmdExtract adds them to what
        // the earlier files came to.
        advanced(written);
        return true;
    });
    std::string failure;
    // The three outcomes: streaming failed and the temporary is abandoned, the commit failed, or
    // both succeeded and `failure` stays empty.
    if (!streamed.ok) {
        VOsConfinedAbandon(&out);
        // When the sink failed, the error comes from the disk being written to; otherwise it comes
        // from the archive being read.
        failure = streamed.sinkFailed ? "cannot write it: " + WriteReason(streamed.error) : ReadReason(streamed);
    } else if (!VOsConfinedCommit(&out)) {
        failure = "cannot write it: " + WriteReason(VOsGetLastError());
    }
    // Cleared on every path that got this far, because `out` is a local and the pointer would
    // outlive it.
    g_pendingOutput = NULL;
    return failure;
}

// Chooses the entries first and writes afterwards, so a NAME that matches nothing stops the
// command before any file is touched. After that, a failing file is counted and the rest are still
// written.
int CmdExtract(const Words &words)
{
    std::string namesFile, path;
    fs::path directory = ".";
    uint16_t locale = 0;
    bool toStdout = false, keep = false, times = true;
    int progressMode = -1;
    std::vector<std::string> wanted;
    ArgReader args(words, VLA_OPTIONS(kExtractOptions));
    for (ArgToken t; args.Next(&t);) {
        if (t.operand) {
            if (path.empty())
                path = t.value;
            else
                wanted.push_back(ArchiveName(t.value));
            continue;
        }
        switch (t.id) {
        case kHelpOption: std::fputs(kExtractHelp, stdout); return kOk;
        case kDirectory: directory = t.value; break;
        case kStdout: toStdout = true; break;
        // --overwrite exists to undo an earlier --keep; the last of the two wins.
        case kOverwrite: keep = false; break;
        case kKeep: keep = true; break;
        case kNoTimes: times = false; break;
        case kNames: namesFile = t.value; break;
        case kLocale: {
            uint64_t value = ParseNumber(t.value, t.spelled);
            if (value > 0xFFFF)
                throw UsageError{"invalid value '" + t.value + "' for " + t.spelled + ": must be below 65536"};
            locale = (uint16_t)value;
            break;
        }
        case kProgress: progressMode = 1; break;
        case kNoProgress: progressMode = 0; break;
        }
    }
    if (path.empty())
        throw UsageError{"extract needs an ARCHIVE"};
    std::error_code error;
    // Not checked with --stdout, which writes nothing below the directory.
    if (!toStdout && !fs::is_directory(directory, error))
        throw Failure{"'" + Printable(directory.string()) + "' is not a directory (give an existing DIR to -C)"};
    OpenArchive archive(path);
    std::vector<Listed> listed = ListEntries(archive, namesFile);
    std::vector<Listed> chosen;
    std::vector<bool> used(wanted.size());
    for (const Listed &l : listed) {
        // An entry of unknown name has no path to be written to. The locale must match exactly: an
        // entry that exists only as neutral is not used in place of a missing one under -l.
        if (l.name.empty() || l.slot->locale != locale)
            continue;
        // Without NAMEs, names that start with '(' are left out, which covers the archive's own
        // entries such as "(names)" and "(attributes)". Asked for by name or by a pattern like
        // "*", they are extracted like others.
        if (wanted.empty() ? l.name[0] != '(' : Wanted(wanted, l.name, &used))
            chosen.push_back(l);
    }
    ThrowUnmatched(wanted, used, locale ? " under that locale" : "");
    if (toStdout) {
        if (chosen.size() != 1)
            throw UsageError{"-O/--stdout writes one file; " + std::to_string(chosen.size()) + " match"};
        // Without binary mode, Windows would turn each line feed into two bytes and spoil the
        // data.
        VOsSetStandardOutputBinary();
        std::fflush(stdout);
        Streamed streamed = archive.Stream(chosen[0].entry, chosen[0].name, [&](const uint8_t *data, DWORD count) {
            return std::fwrite(data, 1, count, stdout) == count;
        });
        // fwrite may leave bytes in the buffer, so a full disk or a closed pipe can show up only
        // at this flush. It is tested before read errors, so that a failed output is not blamed on
        // the archive.
        if (std::fflush(stdout) != 0 || (!streamed.ok && streamed.sinkFailed))
            throw Failure{"cannot write to standard output"};
        if (!streamed.ok)
            throw Failure{"'" + Printable(chosen[0].name) + "': " + ReadReason(streamed)};
        return kOk;
    }
    const std::string root = LibraryPath(directory.string());
    uint64_t totalBytes = 0;
    for (const Listed &l : chosen)
        totalBytes += l.entry->fileSize;
    Progress progress(totalBytes, progressMode);
    std::set<std::string> swept;
    int failed = 0;
    // Grows by the full size of each chosen entry, whether written, kept or failed, so the display
    // reaches its total at the end.
    uint64_t doneBytes = 0;
    for (const Listed &l : chosen) {
        progress.Show(doneBytes, Printable(l.name));
        if (keep) {
            std::error_code missing;
            // symlink_status does not follow a link, so a link that leads nowhere also counts as
            // existing and is kept. Any result other than "not found" counts, even an unclear one.
            if (fs::symlink_status(PathBelow(directory, l.name), missing).type() != fs::file_type::not_found) {
                progress.Clear();
                std::fprintf(stderr, "vla extract: '%s' exists; kept (--keep)\n", Printable(l.name).c_str());
                doneBytes += l.entry->fileSize;
                continue;
            }
        }
        // The callback adds this file's progress to a doneBytes that stays fixed until the file is
        // finished, so the shown value never counts a byte twice.
        std::string failure = ExtractOne(archive, l, root, &swept, [&](uint64_t bytes) {
            progress.Show(doneBytes + bytes, Printable(l.name));
        });
        doneBytes += l.entry->fileSize;
        if (!failure.empty()) {
            progress.Clear();
            std::fprintf(stderr, "vla extract: '%s': %s\n", Printable(l.name).c_str(), failure.c_str());
            failed++;
        } else if (times) {
            // Comes after ExtractOne, because the file has its final name only once it is
            // committed. The result is ignored: a file whose time cannot be set keeps the time of
            // writing and is not a failure.
            SetFileTime(PathBelow(directory, l.name), EntryTime(l.entry));
        }
    }
    progress.Show(doneBytes, "");
    progress.Clear();
    // Each file was already reported with its reason; this adds the count and makes the exit code
    // 1.
    if (failed)
        throw Failure{std::to_string(failed) + " of " + std::to_string(chosen.size()) + " files not written"};
    return kOk;
}

/* ---- info ------------------------------------------------------------- */

const char kInfoHelp[] =
    "usage: vla info [--json] ARCHIVE\n"
    "Shows an archive's header and how full its tables are.\n"
    "\n"
    "      --json            the same as JSON (docs/vla.md gives its schema)\n";

// With --json the only option besides help, CmdInfo treats any other id as --json. A second option
// added here needs its own test there.
const OptionDef kInfoOptions[] = {{kJson, 0, "json", false}};

// Takes the numbers partly from the raw header bytes and partly from the tables as the library
// loaded them, then prints them as JSON or as text.
int CmdInfo(const Words &words)
{
    std::string path;
    bool json = false;
    ArgReader args(words, VLA_OPTIONS(kInfoOptions));
    for (ArgToken t; args.Next(&t);) {
        if (t.operand) {
            if (!path.empty())
                throw UsageError{"info takes one ARCHIVE"};
            path = t.value;
        } else if (t.id == kHelpOption) {
            std::fputs(kInfoHelp, stdout);
            return kOk;
        } else {
            json = true;
        }
    }
    if (path.empty())
        throw UsageError{"info needs an ARCHIVE"};
    OpenArchive archive(path);
    const BYTE *h = archive->header;
    DWORD used = 0, deleted = 0;
    // The comparisons add 0 or 1. Slots with an index beyond the block table count as used here,
    // although ListEntries leaves them out, so the number can be higher than the entries of `vla
    // list`.
    for (DWORD i = 0; i < archive->hashCount; i++) {
        DWORD b = archive->hashTable[i].block;
        used += b != VFILE_BLOCK_INDEX_EMPTY && b != VFILE_BLOCK_INDEX_DELETED;
        deleted += b == VFILE_BLOCK_INDEX_DELETED;
    }
    unsigned long long stored = 0, expanded = 0;
    // Goes over the whole block table, including blocks that no slot refers to, so these sums can
    // differ from the totals of `vla list`.
    for (DWORD i = 0; i < archive->blockCount; i++) {
        stored += archive->blockTable[i].storedSize;
        expanded += archive->blockTable[i].fileSize;
    }
    bool hasAttributes = VFileFindEntry(archive.handle(), VFILE_ATTRIBUTES_NAME, 0, NULL) != NULL;
    bool hasNames = VFileFindEntry(archive.handle(), vla::kNamesFile, 0, NULL) != NULL;
    bool hasSignature = VFileFindEntry(archive.handle(), "(signature)", 0, NULL) != NULL;
    if (json) {
        // The empty slots are not counted but follow from the rest: 16 entries with 5 used and 1
        // deleted leave 10.
        std::printf("{\"schemaVersion\": %d, \"command\": \"info\", \"archive\": %s, \"offset\": %u, "
                    "\"archiveSize\": %u, \"headerSize\": %u, \"formatVersion\": %u, \"sectorSize\": %u, "
                    "\"hashTable\": {\"entries\": %u, \"position\": %u, \"used\": %u, \"deleted\": %u, "
                    "\"empty\": %u}, \"blockTable\": {\"entries\": %u, \"position\": %u}, "
                    "\"storedSize\": %llu, \"size\": %llu, \"attributes\": %s, \"names\": %s, "
                    "\"signature\": %s}\n",
                    kJsonSchemaVersion, JsonString(path).c_str(), (unsigned)archive->archiveOffset,
                    (unsigned)VFileGet32(h + VFILE_HDR_ARCHIVE_SIZE), (unsigned)VFileGet32(h + VFILE_HDR_HEADER_SIZE),
                    (unsigned)VFileGet16(h + VFILE_HDR_VERSION), (unsigned)archive->sectorSize,
                    (unsigned)archive->hashCount, (unsigned)VFileGet32(h + VFILE_HDR_HASH_POS), (unsigned)used,
                    (unsigned)deleted, (unsigned)(archive->hashCount - used - deleted), (unsigned)archive->blockCount,
                    (unsigned)VFileGet32(h + VFILE_HDR_BLOCK_POS), stored, expanded, hasAttributes ? "true" : "false",
                    hasNames ? "true" : "false", hasSignature ? "true" : "false");
        return kOk;
    }
    std::printf("archive offset   %u\n", (unsigned)archive->archiveOffset);
    std::printf("archive size     %u\n", (unsigned)VFileGet32(h + VFILE_HDR_ARCHIVE_SIZE));
    std::printf("header size      %u\n", (unsigned)VFileGet32(h + VFILE_HDR_HEADER_SIZE));
    std::printf("format version   %u\n", (unsigned)VFileGet16(h + VFILE_HDR_VERSION));
    std::printf("sector size      %u\n", (unsigned)archive->sectorSize);
    std::printf("hash table       %u entries at %u: %u used, %u deleted, %u empty\n", (unsigned)archive->hashCount,
                (unsigned)VFileGet32(h + VFILE_HDR_HASH_POS), (unsigned)used, (unsigned)deleted,
                (unsigned)(archive->hashCount - used - deleted));
    std::printf("block table      %u entries at %u\n", (unsigned)archive->blockCount,
                (unsigned)VFileGet32(h + VFILE_HDR_BLOCK_POS));
    std::printf("data             %llu bytes stored, %llu expanded\n", stored, expanded);
    std::printf("attributes       %s\n", hasAttributes ? "yes" : "no");
    std::printf("names            %s\n", hasNames ? "yes" : "no");
    std::printf("signature        %s\n", hasSignature ? "yes" : "no");
    return kOk;
}

/* ---- attach ----------------------------------------------------------- */

const char kAttachHelp[] =
    "usage: vla attach [OPTIONS] PROGRAM ARCHIVE OUT\n"
    "Writes OUT: PROGRAM, zero bytes up to a multiple of 512, then ARCHIVE.  A\n"
    "PROGRAM that already holds an archive header at a multiple of 512 would\n"
    "hide the new archive and is refused unless --force is given.\n"
    "\n"
    "      --force           attach even behind a header in PROGRAM\n"
    "      --progress        show progress even when standard error is no terminal\n"
    "      --no-progress     never show progress\n";

const OptionDef kAttachOptions[] = {
    {kForce, 0, "force", false},
    {kProgress, 0, "progress", false},
    {kNoProgress, 0, "no-progress", false},
};

// Copies the program, the padding and the archive through one buffer into a temporary, and puts it
// in place only when all three are complete. A throw on the way removes the temporary through
// OutputFile's destructor.
int CmdAttach(const Words &words)
{
    bool force = false;
    int progressMode = -1;
    std::vector<std::string> paths;
    ArgReader args(words, VLA_OPTIONS(kAttachOptions));
    for (ArgToken t; args.Next(&t);) {
        if (t.operand) {
            paths.push_back(t.value);
            continue;
        }
        switch (t.id) {
        case kHelpOption: std::fputs(kAttachHelp, stdout); return kOk;
        case kForce: force = true; break;
        case kProgress: progressMode = 1; break;
        case kNoProgress: progressMode = 0; break;
        }
    }
    if (paths.size() != 3)
        throw UsageError{"attach needs PROGRAM ARCHIVE OUT"};
    std::ifstream program(fs::path(paths[0]), std::ios::binary);
    std::ifstream archive(fs::path(paths[1]), std::ios::binary);
    if (!program)
        throw Failure{"cannot read '" + Printable(paths[0]) + "'"};
    if (!archive)
        throw Failure{"cannot read '" + Printable(paths[1]) + "'"};
    uint8_t header[VFILE_HEADER_SIZE];
    // A file shorter than a header fails the read and gets the same message as one with the wrong
    // first bytes.
    if (!archive.read((char *)header, sizeof header) || VFileGet32(header) != VFILE_MAGIC)
        throw Failure{"'" + Printable(paths[1]) + "' does not begin with an archive header"};
    // The header was read only for the check; the copy below must begin with it again.
    archive.seekg(0);

    std::error_code sized;
    uint64_t programSize = fs::file_size(fs::path(paths[0]), sized);
    uint64_t archiveSize = fs::file_size(fs::path(paths[1]), sized);
    Progress progress(sized ? 0 : programSize + archiveSize, progressMode);
    // `put` holds a reference to this, so assigning the archive's name later changes what the
    // progress line shows.
    std::string current = Printable(paths[0]);
    uint64_t done = 0;
    OutputFile out(paths[2]);
    auto put = [&](const uint8_t *data, size_t size) {
        if (!out.Write(data, size))
            throw Failure{"cannot write '" + Printable(paths[2]) + "': " + out.FailureReason()};
        done += size;
        progress.Show(done, current);
    };
    /* The program in blocks of the header alignment, each looked at for a
     * header that would hide the new archive. */
    std::vector<uint8_t> block(1u << 20);
    // The bytes of the program copied so far. It gives the file position of a header found in the
    // current block and, after the loop, the length to be padded.
    uint64_t copied = 0;
    for (;;) {
        program.read((char *)block.data(), (std::streamsize)block.size());
        size_t got = (size_t)program.gcount();
        // The buffer of 1 MiB is 2048 times 512, so multiples of 512 in it are also multiples of
        // 512 in the file. The bound on `got` keeps the test away from bytes left over from the
        // block before. A match needs a plausible header size too, so the magic alone does not
        // refuse a program.
        for (size_t at = 0; !force && at + VFILE_HEADER_SIZE <= got; at += VFILE_HEADER_ALIGN)
            if (VFileGet32(block.data() + at) == VFILE_MAGIC &&
                VFileGet32(block.data() + at + VFILE_HDR_HEADER_SIZE) >= VFILE_HEADER_SIZE)
                throw Failure{"'" + Printable(paths[0]) + "' already holds an archive header at " +
                              std::to_string(copied + at)};
        put(block.data(), got);
        copied += got;
        // A short read means the end of the file or an error. A program of exactly 1 MiB takes a
        // second round that reads 0 bytes, which `put` accepts.
        if (got < block.size())
            break;
    }
    // Tells a read error from the normal end, so that a program cut short is not put in place.
    if (program.bad())
        throw Failure{"cannot read '" + Printable(paths[0]) + "'"};
    // For 1000 bytes, 1000 % 512 is 488, which leaves 24 zeros up to 1024. For 1024 bytes the
    // inner difference is 512, and the outer remainder turns it into 0 instead of a needless full
    // block.
    std::vector<uint8_t> zeros((VFILE_HEADER_ALIGN - copied % VFILE_HEADER_ALIGN) % VFILE_HEADER_ALIGN, 0);
    put(zeros.data(), zeros.size());
    current = Printable(paths[1]);
    for (;;) {
        archive.read((char *)block.data(), (std::streamsize)block.size());
        size_t got = (size_t)archive.gcount();
        put(block.data(), got);
        if (got < block.size())
            break;
    }
    if (archive.bad())
        throw Failure{"cannot read '" + Printable(paths[1]) + "'"};
    progress.Clear();
    out.Commit();
    std::error_code error;
    // Gives OUT the permissions of PROGRAM, so that it can still be run where a file needs a
    // permission for that. It is done after Commit, when the file has its final name, and a
    // failure is ignored.
    fs::permissions(paths[2], fs::status(paths[0], error).permissions(), error);
    return kOk;
}

/* ---- dispatch --------------------------------------------------------- */

struct COMMAND {
    // The word on the command line; also printed in front of the command's error messages.
    const char *name;
    // Gets the words after the command's name. It returns an exit code or throws UsageError or
    // Failure, which VlaMain catches.
    int (*run)(const Words &args);
    const char *summary;
};

// Both the dispatch in VlaMain and the command list in PrintUsage go through this table, so a
// command added here is found and listed without further change. The order is the order of the
// list.
const COMMAND kCommands[] = {
    {"create", CmdCreate, "write a new archive from files"},
    {"list", CmdList, "list an archive's entries (--json for a machine)"},
    {"extract", CmdExtract, "write an archive's files to the disk"},
    {"info", CmdInfo, "show an archive's header and tables (--json for a machine)"},
    {"attach", CmdAttach, "append an archive behind a program at a multiple of 512"},
    {"diff", vla::CmdDiff, "make a patch from the difference of two trees"},
    {"check", vla::CmdCheck, "rehearse a patch against an installation"},
#ifdef VLA_SIGNING
    {"keygen", vla::CmdKeygen, "make a key pair and its public-key blob"},
    {"sign", vla::CmdSign, "add or replace an archive's \"(signature)\""},
#endif
    {"verify", vla::CmdVerify, "check the signature and CRCs (--json for a machine)"},
};

/* Nonzero while a command runs: the tool's critical-error handling holds. */
volatile int g_commandRunning = 0;

/*
 * The library's critical errors while a command runs: an error line, the
 * pending temporary removed, exit code 1.  No box, no prompt, no error log
 * beside the tool: a command never waits for an answer.  (Files are read
 * quietly, so corrupt data does not come here; this is for the rest.)
 */
BOOL ToolCriticalError(DWORD code, const char *errorText, const char *name, int line, const char *text)
{
    (void)line;
    // The handler stays installed after the first command, so this test makes it do nothing while
    // no command runs.
    if (!g_commandRunning)
        return TRUE;
    // _Exit below runs no destructors, so OutputFile cannot clean up; the temporary has to be
    // removed here.
    if (g_pendingOutput != NULL)
        VOsConfinedAbandon(g_pendingOutput);
    // Also because of _Exit, which need not flush the streams: output printed so far would be lost
    // without this.
    std::fflush(stdout);
    // Name and text may be null or empty; each is then left out together with its separator.
    std::fprintf(stderr, "vla: %s (0x%08lx)%s%s%s%s\n", errorText ? errorText : "critical error",
                 (unsigned long)code, name && name[0] ? ": " : "", name ? Printable(name).c_str() : "",
                 text && text[0] ? ": " : "", text ? Printable(text).c_str() : "");
    std::fflush(stderr);
    // Ends the process without destructors or exit handlers, which would otherwise run in the
    // middle of the failed operation.
    std::_Exit(kFailure);
}

/* Marks a command running for its lifetime. */
struct CommandRun {
    CommandRun()
    {
        // Static, so that several commands in one process install the handler once. If adding it
        // fails, the flag stays false and the next command tries again.
        static bool installed = false;
        if (!installed)
            installed = VErrAddHandler(ToolCriticalError) != FALSE;
        g_commandRunning = 1;
    }
    // Runs when the command returns and when an exception was caught, so the mark cannot stay set
    // after VlaMain is done.
    ~CommandRun() { g_commandRunning = 0; }
};

// The stream is the caller's choice: help that was asked for goes to standard output, help after a
// mistake to standard error.
void PrintUsage(FILE *out)
{
    std::fputs("usage: vla COMMAND [OPTIONS] ...\n\nCommands:\n", out);
    for (const COMMAND &c : kCommands)
        std::fprintf(out, "  %-9s %s\n", c.name, c.summary);
    std::fputs("\n'vla COMMAND --help' tells more; 'vla --version' prints the version.\n"
               "Exit codes: 0 done, 1 failure, 2 usage.\n", out);
}

} // namespace

// Finds the command in kCommands, runs it and turns its exceptions into a message and an exit
// code. It returns instead of ending the process, so VlaExtractAll can call it too.
int VlaMain(int argc, char **argv)
{
    if (argc < 2) {
        PrintUsage(stderr);
        return kUsage;
    }
    std::string command = argv[1];
    // At least two arguments are certain here, so the range is valid and is empty when the command
    // stands alone.
    Words words(argv + 2, argv + argc);
    if (command == "help" && argc > 2) {
        /* `vla help CMD` is `vla CMD --help`. */
        command = argv[2];
        // Replaces the words that followed, so the command sees only the request for help, which
        // it answers before it checks its operands.
        words = {"--help"};
    } else if (command == "--help" || command == "-h" || command == "help") {
        PrintUsage(stdout);
        return kOk;
    }
    if (command == "--version") {
        std::printf("vla %s\n", VELLUM_VERSION_STRING);
        return kOk;
    }
    for (const COMMAND &c : kCommands) {
        if (command != c.name)
            continue;
        // Declared outside the try block, so the command still counts as running while its error
        // message is printed.
        CommandRun running;
        try {
            return c.run(words);
        } catch (const UsageError &e) {
            // A usage mistake adds a pointer to the command's help; a Failure below does not,
            // because the command line was understood.
            std::fprintf(stderr, "vla %s: %s\n(see 'vla %s --help')\n", c.name, e.message.c_str(), c.name);
            return kUsage;
        } catch (const Failure &e) {
            std::fprintf(stderr, "vla %s: %s\n", c.name, e.message.c_str());
            return kFailure;
        } catch (const std::exception &e) {
            // Catches what the commands do not turn into a Failure themselves, such as running out
            // of memory or an error thrown by a filesystem call.
            std::fprintf(stderr, "vla %s: %s\n", c.name, e.what());
            return kFailure;
        }
    }
    std::fprintf(stderr, "vla: unknown command '%s'\n", Printable(command).c_str());
    PrintUsage(stderr);
    return kUsage;
}

// Goes through the command line of `vla extract`, so it has the same name checks, the same
// messages and the same exit codes. It extracts the neutral locale and replaces existing files, as
// the defaults say.
int VlaExtractAll(const char *archive, const char *directory)
{
    std::error_code error;
    // extract accepts only a directory that exists, so it is made first. The error is not looked
    // at, because extract reports a missing directory itself.
    fs::create_directories(fs::path(directory), error);
    std::string words[] = {"vla", "extract", "-C", directory, archive};
    // argv holds pointers to writable text, so they are taken from strings this function owns;
    // `words` must live until VlaMain returns. The count passed below must equal the number of
    // elements here.
    char *argv[] = {&words[0][0], &words[1][0], &words[2][0], &words[3][0], &words[4][0]};
    return VlaMain(5, argv);
}
