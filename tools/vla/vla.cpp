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

#ifdef _WIN32
#include <io.h>
#define VLA_ISATTY(fd) _isatty(fd)
#else
#include <unistd.h>
#define VLA_ISATTY(fd) isatty(fd)
#endif

#include "tools/vla/reader.h"
#include "tools/vla/writer.h"
#include "tools/vla/text.h"
#ifdef VLA_SIGNING
#include "tools/vla/signing.h"
#endif
#include "vellum/comp/comp.h"
#include "vellum/err/display.h"
#include "vellum/err/err.h"
#include "vellum/file/file.h"
#include "vellum/file/internal.h"
#include "vellum/mem/mem.h"
#include "vellum/name/name.h"
#include "vellum/os/confined.h"
#include "vellum/os/error.h"
#include "vellum/version.h"
#include "vellum/str/str.h"

namespace fs = std::filesystem;
using vla::JsonString;
using vla::LibraryPath;
using vla::Printable;

namespace {

enum { kOk = 0, kFailure = 1, kUsage = 2 };

/* Raised by the argument readers; caught by VlaMain as a usage error. */
struct UsageError {
    std::string message;
};

struct Failure {
    std::string message;
};

/* ---- Argument helpers -------------------------------------------------- */

class Args {
public:
    Args(int argc, char **argv, int first) : argv_(argv + first, argv + argc) {}
    bool Done() const { return next_ >= argv_.size(); }
    const std::string &Peek() const { return argv_[next_]; }
    std::string Take() { return argv_[next_++]; }
    std::string Value(const std::string &option)
    {
        if (Done())
            throw UsageError{"option " + option + " needs a value"};
        return Take();
    }

private:
    std::vector<std::string> argv_;
    size_t next_ = 0;
};

uint64_t ParseNumber(const std::string &text, const std::string &what)
{
    try {
        size_t used = 0;
        unsigned long long value = std::stoull(text, &used, 0);
        if (used == text.size())
            return value;
    } catch (...) {
    }
    throw UsageError{what + ": '" + text + "' is not a number"};
}

/* '*' and '?' against a name, letters of either case alike. */
bool MatchPattern(const char *pattern, const char *name)
{
    for (;; pattern++, name++) {
        if (*pattern == '*') {
            for (const char *rest = name;; rest++) {
                if (MatchPattern(pattern + 1, rest))
                    return true;
                if (*rest == 0)
                    return false;
            }
        }
        if (*pattern == 0 || *name == 0)
            return *pattern == *name;
        if (*pattern != '?' && std::toupper((unsigned char)*pattern) != std::toupper((unsigned char)*name))
            return false;
    }
}

std::string ArchiveName(std::string path)
{
    std::replace(path.begin(), path.end(), '/', '\\');
    while (path.rfind(".\\", 0) == 0)
        path.erase(0, 2);
    return path;
}


std::vector<uint8_t> ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw Failure{"cannot read '" + path + "'"};
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string &path, const std::vector<uint8_t> &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out || !out.write((const char *)bytes.data(), (std::streamsize)bytes.size()) || !out.flush())
        throw Failure{"cannot write '" + path + "'"};
}

uint64_t FileTimeOf(const fs::path &path)
{
    std::error_code error;
    auto written = fs::last_write_time(path, error);
    if (error)
        return 0;
    auto system = std::chrono::system_clock::now() +
                  std::chrono::duration_cast<std::chrono::system_clock::duration>(
                      written - fs::file_time_type::clock::now());
    long long unixTicks = std::chrono::duration_cast<std::chrono::microseconds>(system.time_since_epoch()).count() * 10;
    return (uint64_t)(unixTicks + 116444736000000000LL);
}

/* A progress line on standard error, only when it is a terminal. */
class Progress {
public:
    explicit Progress(size_t total) : total_(total), shown_(VLA_ISATTY(2) != 0) {}
    ~Progress()
    {
        if (shown_ && used_)
            std::fprintf(stderr, "\r%*s\r", (int)width_, "");
    }
    void Step(size_t done, const std::string &name)
    {
        if (!shown_)
            return;
        std::string line = "vla: " + std::to_string(done) + "/" + std::to_string(total_) + " " + name;
        if (line.size() > 78)
            line = line.substr(0, 75) + "...";
        std::fprintf(stderr, "\r%-*s", (int)std::max(width_, line.size()), line.c_str());
        width_ = std::max(width_, line.size());
        used_ = true;
    }

private:
    size_t total_;
    bool shown_;
    bool used_ = false;
    size_t width_ = 0;
};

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
    explicit OutputFile(const std::string &path) : path_(path)
    {
        fs::path full = fs::absolute(fs::path(path));
        std::string directory = LibraryPath(full.parent_path().string());
        std::string name = full.filename().string();
        if (name.empty() || !VOsConfinedCreate(directory.c_str(), name.c_str(), &file_))
            throw Failure{"cannot write '" + Printable(path) + "': error " + std::to_string(VOsGetLastError())};
        open_ = true;
        g_pendingOutput = &file_;
        VOsConfinedSweep(directory.c_str(), "");
    }
    ~OutputFile() { Abandon(); }
    bool Write(const uint8_t *data, size_t size) override
    {
        for (size_t done = 0; done < size;) {
            DWORD step = (DWORD)std::min<size_t>(size - done, 1u << 20);
            if (!VOsConfinedWrite(&file_, data + done, step))
                return Fail();
            done += step;
        }
        size_ += size;
        return true;
    }
    bool WriteAt(uint64_t position, const uint8_t *data, size_t size) override
    {
        return VOsConfinedWriteAt(&file_, position, data, (DWORD)size) || Fail();
    }
    uint64_t Size() const override { return size_; }
    /* Puts the file in place; throws when that fails (the old one stays). */
    void Commit()
    {
        open_ = false;
        g_pendingOutput = NULL;
        if (!VOsConfinedCommit(&file_))
            throw Failure{"cannot write '" + Printable(path_) + "': " + Reason(VOsGetLastError())};
    }
    void Abandon()
    {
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
        if (error_ == 0)
            error_ = VOsGetLastError();
        return false;
    }
    static std::string Reason(DWORD error)
    {
        return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL ? "the disk is full"
                                                                            : "error " + std::to_string(error);
    }
    std::string path_;
    VOSCONFINEDFILE file_;
    bool open_ = false;
    uint64_t size_ = 0;
    DWORD error_ = 0;
};

/* ---- create ----------------------------------------------------------- */

const char kCreateHelp[] =
    "usage: vla create [OPTIONS] ARCHIVE INPUT...\n"
    "Writes a new archive holding the INPUT files (a directory adds its files,\n"
    "named relative to it).\n"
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

struct FileSettings {
    vla::Method method = vla::Method::Stored;
    uint32_t mask = 0;
    bool encipher = false;
    bool keyAdjusted = false;
    uint16_t locale = 0;
    uint8_t platform = 0;
};

void ParseMethod(const std::string &text, FileSettings *settings)
{
    static const std::map<std::string, uint32_t> kMaskWords = {
        {"huffman", VCOMP_HUFFMAN},
        {"implode", VCOMP_IMPLODE},
        {"adpcm-mono", VCOMP_ADPCM_MONO},
        {"adpcm-stereo", VCOMP_ADPCM_STEREO},
    };
    settings->mask = 0;
    if (text == "stored") {
        settings->method = vla::Method::Stored;
        return;
    }
    if (text == "implode") {
        settings->method = vla::Method::Implode;
        return;
    }
    settings->method = vla::Method::Masked;
    if (text == "huffman") {
        settings->mask = VCOMP_HUFFMAN;
        return;
    }
    if (text == "adpcm-mono" || text == "adpcm-stereo") {
        settings->mask = kMaskWords.at(text) | VCOMP_HUFFMAN;
        return;
    }
    if (text.rfind("mask:", 0) != 0)
        throw UsageError{"unknown method '" + text + "'"};
    std::string list = text.substr(5);
    if (!list.empty() && std::isdigit((unsigned char)list[0])) {
        settings->mask = (uint32_t)ParseNumber(list, "mask");
    } else {
        std::stringstream words(list);
        std::string word;
        while (std::getline(words, word, '+')) {
            auto found = kMaskWords.find(word);
            if (found == kMaskWords.end())
                throw UsageError{"unknown method '" + word + "' in '" + text + "'"};
            settings->mask |= found->second;
        }
    }
    if (settings->mask == 0 || (settings->mask & ~(uint32_t)VCOMP_METHODS) != 0)
        throw UsageError{"'" + text + "' is not a method mask"};
}

struct Rule {
    std::string pattern;
    std::string settings;
};

void ApplySettings(const std::string &list, FileSettings *settings)
{
    std::stringstream items(list);
    std::string item;
    while (std::getline(items, item, ',')) {
        if (item == "encipher") {
            settings->encipher = true;
        } else if (item == "key-adjusted") {
            settings->encipher = settings->keyAdjusted = true;
        } else if (item == "plain") {
            settings->encipher = settings->keyAdjusted = false;
        } else if (item == "stored") {
            ParseMethod("stored", settings);
        } else if (item.rfind("method=", 0) == 0) {
            ParseMethod(item.substr(7), settings);
        } else if (item.rfind("locale=", 0) == 0) {
            settings->locale = (uint16_t)ParseNumber(item.substr(7), "locale");
        } else if (item.rfind("platform=", 0) == 0) {
            settings->platform = (uint8_t)ParseNumber(item.substr(9), "platform");
        } else {
            throw UsageError{"unknown rule setting '" + item + "'"};
        }
    }
}

struct Input {
    fs::path path;    /* where to read it */
    std::string name; /* its archive name */
    FileSettings settings;
};

void AddInput(const fs::path &base, const std::string &argument, const std::string &as,
              const FileSettings &settings, std::vector<Input> *inputs)
{
    fs::path path = base.empty() ? fs::path(argument) : base / argument;
    std::error_code error;
    if (fs::is_directory(path, error)) {
        /* A link inside the directory stores its target's bytes under the
         * link's own name; a link to a directory is refused, as is one that
         * leads nowhere. */
        std::vector<fs::path> found;
        for (auto it = fs::recursive_directory_iterator(path, error); !error && it != fs::end(it);
             it.increment(error)) {
            std::error_code status;
            bool link = it->is_symlink(status);
            if (link && it->is_directory(status))
                throw Failure{"'" + Printable(it->path().string()) + "' is a link to a directory; " +
                              "links to directories are not followed (give the directory itself)"};
            if (link && !it->exists(status))
                throw Failure{"'" + Printable(it->path().string()) + "' is a link that leads nowhere"};
            if (it->is_regular_file(status))
                found.push_back(it->path());
        }
        if (error)
            throw Failure{"cannot read the directory '" + Printable(path.string()) + "'"};
        std::sort(found.begin(), found.end());
        for (const fs::path &file : found) {
            std::string relative = ArchiveName(file.lexically_relative(path).generic_string());
            inputs->push_back({file, as.empty() ? relative : ArchiveName(as) + "\\" + relative, settings});
        }
        return;
    }
    if (!fs::is_regular_file(path, error))
        throw Failure{"no such file: '" + path.string() + "'"};
    inputs->push_back({path, ArchiveName(as.empty() ? argument : as), settings});
}

int CmdCreate(Args &args)
{
    vla::Options options;
    FileSettings current;
    std::vector<Rule> rules;
    std::vector<Input> inputs;
    fs::path base;
    std::string archivePath;
    std::string as;

    while (!args.Done()) {
        std::string a = args.Take();
        if (a == "--help" || a == "-h") {
            std::fputs(kCreateHelp, stdout);
            return kOk;
        } else if (a == "--sector-size") {
            uint64_t size = ParseNumber(args.Value(a), a);
            uint32_t shift = 0;
            while ((512ull << shift) < size)
                shift++;
            if ((512ull << shift) != size || shift > VFILE_MAX_SECTOR_SHIFT)
                throw UsageError{"--sector-size must be a power of two from 512 to 16777216"};
            options.sectorShift = shift;
        } else if (a == "--hash-size") {
            uint64_t count = ParseNumber(args.Value(a), a);
            if (count == 0 || count > 0x10000000 || (count & (count - 1)) != 0)
                throw UsageError{"--hash-size must be a power of two"};
            options.hashCount = (uint32_t)count;
        } else if (a == "--no-attributes") {
            options.attributes = false;
        } else if (a == "--no-names") {
            options.names = false;
        } else if (a == "--implode-dict") {
            uint64_t size = ParseNumber(args.Value(a), a);
            if (size != 1024 && size != 2048 && size != 4096)
                throw UsageError{"--implode-dict must be 1024, 2048 or 4096"};
            options.implodeDictionary = (uint32_t)size;
        } else if (a == "--text") {
            options.implodeAscii = true;
        } else if (a == "--adpcm-level") {
            uint64_t level = ParseNumber(args.Value(a), a);
            if (level > 3)
                throw UsageError{"--adpcm-level must be 0 to 3"};
            options.adpcmLevel = (uint32_t)level;
        } else if (a == "-C" || a == "--directory") {
            base = args.Value(a);
        } else if (a == "-m" || a == "--method") {
            ParseMethod(args.Value(a), &current);
        } else if (a == "-e" || a == "--encipher") {
            current.encipher = true;
        } else if (a == "-E" || a == "--no-encipher") {
            current.encipher = current.keyAdjusted = false;
        } else if (a == "-k" || a == "--key-adjusted") {
            current.encipher = current.keyAdjusted = true;
        } else if (a == "-K" || a == "--no-key-adjusted") {
            current.keyAdjusted = false;
        } else if (a == "-l" || a == "--locale") {
            uint64_t locale = ParseNumber(args.Value(a), a);
            if (locale > 0xFFFF)
                throw UsageError{"--locale must be below 65536"};
            current.locale = (uint16_t)locale;
        } else if (a == "--platform") {
            uint64_t platform = ParseNumber(args.Value(a), a);
            if (platform > 0xFF)
                throw UsageError{"--platform must be below 256"};
            current.platform = (uint8_t)platform;
        } else if (a == "--as") {
            as = args.Value(a);
        } else if (a == "--rule") {
            std::string rule = args.Value(a);
            size_t colon = rule.rfind(':');
            if (colon == std::string::npos || colon == 0)
                throw UsageError{"--rule needs PATTERN:SETTINGS"};
            FileSettings probe;
            ApplySettings(rule.substr(colon + 1), &probe); /* fail early on a bad rule */
            rules.push_back({ArchiveName(rule.substr(0, colon)), rule.substr(colon + 1)});
        } else if (a.size() > 1 && a[0] == '-') {
            throw UsageError{"unknown option '" + a + "'"};
        } else if (archivePath.empty()) {
            archivePath = a;
        } else {
            AddInput(base, a, as, current, &inputs);
            as.clear();
        }
    }
    if (archivePath.empty() || inputs.empty())
        throw UsageError{"create needs an ARCHIVE and at least one INPUT"};

    std::vector<vla::FileEntry> files;
    for (size_t i = 0; i < inputs.size(); i++) {
        Input &input = inputs[i];
        /* A name that extract or the program would refuse is not stored. */
        if (!VNameIsConfined(input.name.c_str(), VNAME_WHOLE_COMPONENTS))
            throw Failure{"refusing to store '" + Printable(input.name) +
                          "': the name would leave the directory it is extracted to or name a device"};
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
        files.push_back(std::move(entry));
    }
    OutputFile out(archivePath);
    std::string error;
    if (!vla::StreamArchive(files, options, &out, &error)) {
        std::string reason = out.FailureReason();
        out.Abandon();
        throw Failure{error == "cannot write the archive" ? "cannot write '" + Printable(archivePath) + "': " + reason
                                                          : error};
    }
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
        VFileSetReadErrorMode(VFILE_READ_ERROR_FAIL, NULL);
        if (!VFileOpenArchive(LibraryPath(path).c_str(), 0, 0, &handle_))
            throw Failure{"'" + Printable(path) + "' is not an archive that can be read"};
    }
    ~OpenArchive() { VFileCloseArchive(handle_); }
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
    std::vector<std::string> names = {vla::kNamesFile, VFILE_ATTRIBUTES_NAME, "(signature)"};
    BLOCKENTRY *list = VFileFindEntry(archive.handle(), vla::kNamesFile, 0, NULL);
    std::vector<uint8_t> bytes;
    if (list != NULL && archive.Load(list, vla::kNamesFile, &bytes, kNamesLimit))
        vla::AppendNameLines(std::string(bytes.begin(), bytes.end()), &names);
    if (!namesFile.empty()) {
        std::vector<uint8_t> given = ReadFile(namesFile);
        vla::AppendNameLines(std::string(given.begin(), given.end()), &names);
    }
    std::map<std::pair<uint32_t, uint32_t>, std::string> known;
    for (const std::string &name : names)
        known[{VFileHashName(name.c_str(), VFILE_HASH_KIND_CHECK_A),
               VFileHashName(name.c_str(), VFILE_HASH_KIND_CHECK_B)}] = name;
    return known;
}

struct Listed {
    std::string name; /* empty when unknown */
    const HASHENTRY *slot;
    BLOCKENTRY *entry;
    uint32_t blockIndex;
};

std::vector<Listed> ListEntries(const OpenArchive &archive, const std::string &namesFile)
{
    auto known = KnownNames(archive, namesFile);
    std::vector<Listed> listed;
    for (DWORD i = 0; i < archive->hashCount; i++) {
        const HASHENTRY *slot = &archive->hashTable[i];
        if (slot->block == VFILE_BLOCK_INDEX_EMPTY || slot->block == VFILE_BLOCK_INDEX_DELETED ||
            slot->block >= archive->blockCount)
            continue;
        auto found = known.find({slot->checkA, slot->checkB});
        listed.push_back({found != known.end() ? found->second : std::string(), slot,
                          &archive->blockTable[slot->block], slot->block});
    }
    std::sort(listed.begin(), listed.end(),
              [](const Listed &a, const Listed &b) { return a.blockIndex < b.blockIndex; });
    return listed;
}

const char *MethodName(DWORD flags)
{
    switch (VFILE_COMPRESSION_BYTE(flags)) {
    case 0: return "stored";
    case 1: return "implode";
    case 2: return "masked";
    default: return "unknown";
    }
}


const char kListHelp[] =
    "usage: vla list [--json] [--names FILE] ARCHIVE\n"
    "Lists the entries of an archive (in a program's file too).  Names come from\n"
    "the archive's \"(names)\" and from FILE (one name a line); entries of unknown\n"
    "name are shown by their block number.\n";

int CmdList(Args &args)
{
    bool json = false;
    std::string namesFile, path;
    while (!args.Done()) {
        std::string a = args.Take();
        if (a == "--help" || a == "-h") {
            std::fputs(kListHelp, stdout);
            return kOk;
        } else if (a == "--json") {
            json = true;
        } else if (a == "--names") {
            namesFile = args.Value(a);
        } else if (a.size() > 1 && a[0] == '-') {
            throw UsageError{"unknown option '" + a + "'"};
        } else if (path.empty()) {
            path = a;
        } else {
            throw UsageError{"list takes one ARCHIVE"};
        }
    }
    if (path.empty())
        throw UsageError{"list needs an ARCHIVE"};
    OpenArchive archive(path);
    std::vector<Listed> listed = ListEntries(archive, namesFile);
    if (json) {
        std::printf("{\"archive\": %s, \"offset\": %u, \"sectorSize\": %u, \"entries\": [", JsonString(path).c_str(),
                    (unsigned)archive->archiveOffset, (unsigned)archive->sectorSize);
        for (size_t i = 0; i < listed.size(); i++) {
            const Listed &l = listed[i];
            const BLOCKENTRY *e = l.entry;
            std::printf("%s\n  {\"name\": %s, \"block\": %u, \"locale\": %u, \"platform\": %u, \"size\": %u, "
                        "\"storedSize\": %u, \"position\": %u, \"method\": \"%s\", \"enciphered\": %s, "
                        "\"keyAdjusted\": %s, \"exists\": %s, \"crc\": %u, \"time\": %llu}",
                        i ? "," : "", l.name.empty() ? "null" : JsonString(l.name).c_str(), (unsigned)l.blockIndex,
                        (unsigned)l.slot->locale, (unsigned)l.slot->platform, (unsigned)e->fileSize,
                        (unsigned)e->storedSize, (unsigned)(e->position ? e->position - archive->archiveOffset : 0),
                        MethodName(e->flags), (e->flags & VFILE_FLAG_ENCIPHERED) ? "true" : "false",
                        (e->flags & VFILE_FLAG_KEY_ADJUSTED) ? "true" : "false",
                        (e->flags & VFILE_FLAG_EXISTS) ? "true" : "false", (unsigned)e->crc,
                        ((unsigned long long)e->timeHigh << 32) | e->timeLow);
        }
        std::printf("\n]}\n");
        return kOk;
    }
    std::printf("%10s %10s %-8s %-3s %6s %8s  %s\n", "size", "stored", "method", "ek", "locale", "crc", "name");
    for (const Listed &l : listed) {
        const BLOCKENTRY *e = l.entry;
        std::string name = l.name.empty() ? "#" + std::to_string(l.blockIndex) : Printable(l.name);
        std::printf("%10u %10u %-8s %c%c  %6u %08x  %s\n", (unsigned)e->fileSize, (unsigned)e->storedSize,
                    MethodName(e->flags), (e->flags & VFILE_FLAG_ENCIPHERED) ? 'e' : '-',
                    (e->flags & VFILE_FLAG_KEY_ADJUSTED) ? 'k' : '-', (unsigned)l.slot->locale, (unsigned)e->crc,
                    name.c_str());
    }
    return kOk;
}

/* ---- extract ---------------------------------------------------------- */

const char kExtractHelp[] =
    "usage: vla extract [-C DIR] [--names FILE] [--locale N] ARCHIVE [NAME...]\n"
    "Writes the named files (all files of known name without NAMEs) under DIR\n"
    "(the current directory), '\\' in names becoming directories.  --locale picks\n"
    "the entries of that locale (0, neutral, by default).  Names that would leave\n"
    "DIR or name a device are refused, links below DIR are never followed, and\n"
    "each file replaces an old one only once it is complete.  A file that cannot\n"
    "be read or written is reported and the others are still written; the exit\n"
    "code is then 1.\n";


/* Why a write below the output directory failed, for people. */
std::string WriteReason(DWORD error)
{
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
                       std::set<std::string> *swept)
{
    if (!VNameIsConfined(l.name.c_str(), VNAME_WHOLE_COMPONENTS))
        return "refused: the name would leave the output directory or name a device";
    if (!(l.entry->flags & VFILE_FLAG_EXISTS))
        return "the entry is marked as not existing";
    VOSCONFINEDFILE out;
    if (!VOsConfinedCreate(root.c_str(), l.name.c_str(), &out))
        return "cannot write it: " + WriteReason(VOsGetLastError());
    std::string directory = DirectoryOf(l.name);
    if (swept->insert(directory).second)
        VOsConfinedSweep(root.c_str(), directory.c_str());
    g_pendingOutput = &out;
    Streamed streamed = archive.Stream(l.entry, l.name, [&](const uint8_t *data, DWORD count) {
        return VOsConfinedWrite(&out, data, count) != FALSE;
    });
    std::string failure;
    if (!streamed.ok) {
        VOsConfinedAbandon(&out);
        failure = streamed.sinkFailed ? "cannot write it: " + WriteReason(streamed.error) : ReadReason(streamed);
    } else if (!VOsConfinedCommit(&out)) {
        failure = "cannot write it: " + WriteReason(VOsGetLastError());
    }
    g_pendingOutput = NULL;
    return failure;
}

int CmdExtract(Args &args)
{
    std::string namesFile, path;
    fs::path directory = ".";
    uint16_t locale = 0;
    std::vector<std::string> wanted;
    while (!args.Done()) {
        std::string a = args.Take();
        if (a == "--help" || a == "-h") {
            std::fputs(kExtractHelp, stdout);
            return kOk;
        } else if (a == "-C" || a == "--directory") {
            directory = args.Value(a);
        } else if (a == "--names") {
            namesFile = args.Value(a);
        } else if (a == "-l" || a == "--locale") {
            locale = (uint16_t)ParseNumber(args.Value(a), a);
        } else if (a.size() > 1 && a[0] == '-') {
            throw UsageError{"unknown option '" + a + "'"};
        } else if (path.empty()) {
            path = a;
        } else {
            wanted.push_back(ArchiveName(a));
        }
    }
    if (path.empty())
        throw UsageError{"extract needs an ARCHIVE"};
    OpenArchive archive(path);
    std::vector<Listed> listed = ListEntries(archive, namesFile);
    std::vector<Listed> chosen;
    for (const Listed &l : listed) {
        if (l.name.empty() || l.slot->locale != locale)
            continue;
        bool take = wanted.empty() ? l.name[0] != '(' : false;
        for (const std::string &w : wanted)
            take = take || VStrCmpI(w.c_str(), l.name.c_str(), 0x7FFFFFFF) == 0;
        if (take)
            chosen.push_back(l);
    }
    for (const std::string &w : wanted) {
        bool found = false;
        for (const Listed &l : chosen)
            found = found || VStrCmpI(w.c_str(), l.name.c_str(), 0x7FFFFFFF) == 0;
        if (!found)
            throw Failure{"'" + Printable(w) + "' is not in the archive" + (locale ? " under that locale" : "")};
    }
    /* The output directory itself is the caller's: made when missing, and
     * a link there is followed. */
    std::error_code error;
    fs::create_directories(directory, error);
    const std::string root = LibraryPath(directory.string());
    Progress progress(chosen.size());
    std::set<std::string> swept;
    int done = 0, failed = 0;
    for (const Listed &l : chosen) {
        progress.Step(++done, Printable(l.name));
        std::string failure = ExtractOne(archive, l, root, &swept);
        if (!failure.empty()) {
            std::fprintf(stderr, "vla extract: '%s': %s\n", Printable(l.name).c_str(), failure.c_str());
            failed++;
        }
    }
    if (failed)
        throw Failure{std::to_string(failed) + " of " + std::to_string(chosen.size()) + " files not written"};
    return kOk;
}

/* ---- info ------------------------------------------------------------- */

const char kInfoHelp[] =
    "usage: vla info ARCHIVE\n"
    "Shows an archive's header and how full its tables are.\n";

int CmdInfo(Args &args)
{
    std::string path;
    while (!args.Done()) {
        std::string a = args.Take();
        if (a == "--help" || a == "-h") {
            std::fputs(kInfoHelp, stdout);
            return kOk;
        } else if (a.size() > 1 && a[0] == '-') {
            throw UsageError{"unknown option '" + a + "'"};
        } else if (path.empty()) {
            path = a;
        } else {
            throw UsageError{"info takes one ARCHIVE"};
        }
    }
    if (path.empty())
        throw UsageError{"info needs an ARCHIVE"};
    OpenArchive archive(path);
    const BYTE *h = archive->header;
    DWORD used = 0, deleted = 0;
    for (DWORD i = 0; i < archive->hashCount; i++) {
        DWORD b = archive->hashTable[i].block;
        used += b != VFILE_BLOCK_INDEX_EMPTY && b != VFILE_BLOCK_INDEX_DELETED;
        deleted += b == VFILE_BLOCK_INDEX_DELETED;
    }
    unsigned long long stored = 0, expanded = 0;
    for (DWORD i = 0; i < archive->blockCount; i++) {
        stored += archive->blockTable[i].storedSize;
        expanded += archive->blockTable[i].fileSize;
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
    std::printf("attributes       %s\n",
                VFileFindEntry(archive.handle(), VFILE_ATTRIBUTES_NAME, 0, NULL) ? "yes" : "no");
    std::printf("names            %s\n", VFileFindEntry(archive.handle(), vla::kNamesFile, 0, NULL) ? "yes" : "no");
    std::printf("signature        %s\n", VFileFindEntry(archive.handle(), "(signature)", 0, NULL) ? "yes" : "no");
    return kOk;
}

/* ---- attach ----------------------------------------------------------- */

const char kAttachHelp[] =
    "usage: vla attach [--force] PROGRAM ARCHIVE OUT\n"
    "Writes OUT: PROGRAM, zero bytes up to a multiple of 512, then ARCHIVE.  A\n"
    "PROGRAM that already holds an archive header at a multiple of 512 would\n"
    "hide the new archive and is refused unless --force is given.\n";

int CmdAttach(Args &args)
{
    bool force = false;
    std::vector<std::string> paths;
    while (!args.Done()) {
        std::string a = args.Take();
        if (a == "--help" || a == "-h") {
            std::fputs(kAttachHelp, stdout);
            return kOk;
        } else if (a == "--force") {
            force = true;
        } else if (a.size() > 1 && a[0] == '-') {
            throw UsageError{"unknown option '" + a + "'"};
        } else {
            paths.push_back(a);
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
    if (!archive.read((char *)header, sizeof header) || VFileGet32(header) != VFILE_MAGIC)
        throw Failure{"'" + Printable(paths[1]) + "' does not begin with an archive header"};
    archive.seekg(0);

    OutputFile out(paths[2]);
    auto put = [&](const uint8_t *data, size_t size) {
        if (!out.Write(data, size))
            throw Failure{"cannot write '" + Printable(paths[2]) + "': " + out.FailureReason()};
    };
    /* The program in blocks of the header alignment, each looked at for a
     * header that would hide the new archive. */
    std::vector<uint8_t> block(1u << 20);
    uint64_t copied = 0;
    for (;;) {
        program.read((char *)block.data(), (std::streamsize)block.size());
        size_t got = (size_t)program.gcount();
        for (size_t at = 0; !force && at + VFILE_HEADER_SIZE <= got; at += VFILE_HEADER_ALIGN)
            if (VFileGet32(block.data() + at) == VFILE_MAGIC &&
                VFileGet32(block.data() + at + VFILE_HDR_HEADER_SIZE) >= VFILE_HEADER_SIZE)
                throw Failure{"'" + Printable(paths[0]) + "' already holds an archive header at " +
                              std::to_string(copied + at)};
        put(block.data(), got);
        copied += got;
        if (got < block.size())
            break;
    }
    if (program.bad())
        throw Failure{"cannot read '" + Printable(paths[0]) + "'"};
    std::vector<uint8_t> zeros((VFILE_HEADER_ALIGN - copied % VFILE_HEADER_ALIGN) % VFILE_HEADER_ALIGN, 0);
    put(zeros.data(), zeros.size());
    for (;;) {
        archive.read((char *)block.data(), (std::streamsize)block.size());
        size_t got = (size_t)archive.gcount();
        put(block.data(), got);
        if (got < block.size())
            break;
    }
    if (archive.bad())
        throw Failure{"cannot read '" + Printable(paths[1]) + "'"};
    out.Commit();
    std::error_code error;
    fs::permissions(paths[2], fs::status(paths[0], error).permissions(), error);
    return kOk;
}

/* ---- dispatch --------------------------------------------------------- */

struct COMMAND {
    const char *name;
    int (*run)(Args &args);
    const char *summary;
};

const COMMAND kCommands[] = {
    {"create", CmdCreate, "write a new archive from files"},
    {"list", CmdList, "list an archive's entries (--json for a machine)"},
    {"extract", CmdExtract, "write an archive's files to the disk"},
    {"info", CmdInfo, "show an archive's header and tables"},
    {"attach", CmdAttach, "append an archive behind a program at a multiple of 512"},
#ifdef VLA_SIGNING
    {"keygen", [](Args &a) { std::vector<std::string> w; while (!a.Done()) w.push_back(a.Take()); return vla::CmdKeygen(w); }, "make a key pair and its public-key blob"},
    {"sign", [](Args &a) { std::vector<std::string> w; while (!a.Done()) w.push_back(a.Take()); return vla::CmdSign(w); }, "add or replace an archive's \"(signature)\""},
    {"verify", [](Args &a) { std::vector<std::string> w; while (!a.Done()) w.push_back(a.Take()); return vla::CmdVerify(w); }, "check the signature and CRCs (--json for a machine)"},
#endif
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
    if (!g_commandRunning)
        return TRUE;
    if (g_pendingOutput != NULL)
        VOsConfinedAbandon(g_pendingOutput);
    std::fflush(stdout);
    std::fprintf(stderr, "vla: %s (0x%08lx)%s%s%s%s\n", errorText ? errorText : "critical error",
                 (unsigned long)code, name && name[0] ? ": " : "", name ? Printable(name).c_str() : "",
                 text && text[0] ? ": " : "", text ? Printable(text).c_str() : "");
    std::fflush(stderr);
    std::_Exit(kFailure);
}

/* Marks a command running for its lifetime. */
struct CommandRun {
    CommandRun()
    {
        static bool installed = false;
        if (!installed)
            installed = VErrAddHandler(ToolCriticalError) != FALSE;
        g_commandRunning = 1;
    }
    ~CommandRun() { g_commandRunning = 0; }
};

void PrintUsage(FILE *out)
{
    std::fputs("usage: vla COMMAND [OPTIONS] ...\n\nCommands:\n", out);
    for (const COMMAND &c : kCommands)
        std::fprintf(out, "  %-9s %s\n", c.name, c.summary);
    std::fputs("\n'vla COMMAND --help' tells more; 'vla --version' prints the version.\n"
               "Exit codes: 0 done, 1 failure, 2 usage.\n", out);
}

} // namespace

int VlaMain(int argc, char **argv)
{
    if (argc < 2) {
        PrintUsage(stderr);
        return kUsage;
    }
    std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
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
        Args args(argc, argv, 2);
        CommandRun running;
        try {
            return c.run(args);
        } catch (const UsageError &e) {
            std::fprintf(stderr, "vla %s: %s\n(see 'vla %s --help')\n", c.name, e.message.c_str(), c.name);
            return kUsage;
        } catch (const Failure &e) {
            std::fprintf(stderr, "vla %s: %s\n", c.name, e.message.c_str());
            return kFailure;
        } catch (const std::exception &e) {
            std::fprintf(stderr, "vla %s: %s\n", c.name, e.what());
            return kFailure;
        }
    }
    std::fprintf(stderr, "vla: unknown command '%s'\n", command.c_str());
    PrintUsage(stderr);
    return kUsage;
}

int VlaExtractAll(const char *archive, const char *directory)
{
    std::string words[] = {"vla", "extract", "-C", directory, archive};
    char *argv[] = {&words[0][0], &words[1][0], &words[2][0], &words[3][0], &words[4][0]};
    return VlaMain(5, argv);
}
