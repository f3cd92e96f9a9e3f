/*
 * verify.cpp -- `vla verify` and the keys it checks with: the key a
 * program carries (a Windows program's key resource, or the one key blob
 * of a native program) and the key files --key takes.  The check itself
 * goes through the library, so this file builds on both faces; only a PEM
 * key needs the native face's signing code (signing.cpp).
 */
#include "tools/vla/verify.h"
#include "tools/vla/args.h"
#include "tools/vla/progress.h"
#include "tools/vla/reader.h"
#include "tools/vla/text.h"
#include "tools/vla/writer.h"
#ifdef VLA_SIGNING
#include "tools/vla/signing.h"
#endif

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "vellum/file/auth.h"
#include "vellum/file/internal.h"

namespace fs = std::filesystem;

namespace vla {

namespace {

// Checks an archive in two independent ways, by its signature and by reading its files against
// their stored CRCs, and reports success when both hold. CmdVerify settles the key first: a key
// file if one is named, else the key found in the bytes in front of the archive, else an empty
// blob, which leaves the choice to the library. The key finders work on plain byte vectors and
// hand back a blob plus a phrase naming its source, or a reason for failing. The archive handle
// must stay open until the last file has been streamed; results are copied out and printed after
// it is closed.
enum { kOk = 0, kFailure = 1, kUsage = 2 };

#ifdef VLA_SIGNING
// Spliced into the middle of kVerifyHelp, so the text starts in mid line and ends without a
// newline, as the help goes on in the same line.
#define kKeyKinds "KEY is a PEM key or a public-key\n" \
    "blob."
#else
#define kKeyKinds "KEY is a public-key blob (the\n" \
    "\".blob\" file keygen writes; PEM keys need the native tool)."
#endif

bool ReadWholeFile(const std::string &path, std::vector<uint8_t> *bytes)
{
    // Binary mode keeps Windows from translating line ends, which would change the bytes of a key
    // blob.
    std::ifstream in(fs::path(path), std::ios::binary);
    if (!in)
        return false;
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

/* ---- The key a program carries ------------------------------------------ */

uint32_t Get32At(const std::vector<uint8_t> &b, size_t at)
{
    // A read past the end gives 0 instead of failing: with 10 bytes and `at` 8, 12 > 10 gives 0.
    // PeResource relies on this when it follows offsets taken from the file, since a 0 there ends
    // in a failed match or test.
    return at + 4 <= b.size() ? VFileGet32(&b[at]) : 0;
}

uint16_t Get16At(const std::vector<uint8_t> &b, size_t at)
{
    return at + 2 <= b.size() ? VFileGet16(&b[at]) : 0;
}

/* The resource of a 32-bit PE image: type `typeId`, name `name` (a string
 * name), its first language.  False when there is none. */
bool PeResource(const std::vector<uint8_t> &image, uint32_t typeId, const std::string &name,
                std::vector<uint8_t> *data)
{
    // 64 bytes is the whole DOS header; its last field, at 0x3C, holds the offset of the PE
    // signature read next.
    if (image.size() < 64 || image[0] != 'M' || image[1] != 'Z')
        return false;
    size_t pe = Get32At(image, 0x3C);
    if (Get32At(image, pe) != 0x00004550u)
        return false;
    // The COFF header follows the 4-byte signature and is 20 bytes long; the section count is at
    // +2 and the size of the optional header at +16.
    size_t fileHeader = pe + 4;
    uint16_t sections = Get16At(image, fileHeader + 2);
    uint16_t optionalSize = Get16At(image, fileHeader + 16);
    size_t optional = fileHeader + 20;
    uint16_t magic = Get16At(image, optional);
    // The data directories start at 112 in a PE32+ optional header (magic 0x20B) and at 96
    // otherwise. The resource table is entry 2 of 8 bytes, so in the 96 case its RVA is read at
    // optional + 112.
    size_t directories = optional + (magic == 0x20B ? 112 : 96);
    uint32_t resourceRva = Get32At(image, directories + 2 * 8);
    if (resourceRva == 0)
        return false;
    // The section table is found by the optional header's stated size, not a fixed one, because
    // that size varies with the image.
    size_t sectionTable = optional + optionalSize;
    /* An RVA to a file offset through the section table. */
    auto offsetOf = [&](uint32_t rva, size_t *offset) {
        for (uint16_t i = 0; i < sections; i++) {
            size_t s = sectionTable + 40u * i;
            uint32_t virtualSize = Get32At(image, s + 8), virtualAddress = Get32At(image, s + 12);
            uint32_t rawSize = Get32At(image, s + 16), rawPointer = Get32At(image, s + 20);
            uint32_t span = std::max(virtualSize, rawSize);
            // The RVA must also lie within the section's raw data, as anything beyond it exists in
            // memory but has no bytes in the file. For example, with virtualAddress 0x3000 and
            // rawPointer 0x1200, RVA 0x3010 becomes offset 0x1210.
            if (rva >= virtualAddress && rva - virtualAddress < span && rva - virtualAddress < rawSize) {
                *offset = (size_t)rawPointer + (rva - virtualAddress);
                return *offset < image.size();
            }
        }
        return false;
    };
    size_t root = 0;
    if (!offsetOf(resourceRva, &root))
        return false;
    /* One level of the directory: the entry that matches, its offset. */
    auto find = [&](size_t directory, bool byName, uint32_t id, uint32_t *target) {
        // A directory is a 16-byte header, whose last two fields count the named and the numbered
        // entries, followed by both kinds in one run of 8-byte entries.
        uint16_t named = Get16At(image, directory + 12), numbered = Get16At(image, directory + 14);
        for (uint32_t i = 0; i < (uint32_t)named + numbered; i++) {
            size_t e = directory + 16 + 8u * i;
            uint32_t key = Get32At(image, e), value = Get32At(image, e + 4);
            bool match;
            if (byName) {
                // The high bit of a key marks a string name; the other 31 bits are its offset from
                // the resource root, not from this directory. Numbered entries cannot match a
                // name.
                if (!(key & 0x80000000u))
                    continue;
                size_t at = root + (key & 0x7FFFFFFFu);
                uint16_t length = Get16At(image, at);
                std::string text;
                // The name is a 16-bit length followed by 16-bit characters. They are upper-cased
                // here while `name` is compared as passed, so callers must give it in upper case.
                for (uint16_t k = 0; k < length; k++)
                    text += (char)std::toupper(Get16At(image, at + 2 + 2u * k) & 0xFF);
                match = text == name;
            } else {
                // The id 0xFFFFFFFF stands for any number, which makes the language lookup take
                // the first numbered entry.
                match = !(key & 0x80000000u) && (key == id || id == 0xFFFFFFFFu);
            }
            if (match) {
                *target = value;
                return true;
            }
        }
        return false;
    };
    uint32_t next = 0;
    // The tree has three levels: type, name, language. A set high bit in the value means another
    // directory below, so it is required after the first two lookups and must be clear after the
    // third, where a data entry follows.
    if (!find(root, false, typeId, &next) || !(next & 0x80000000u))
        return false;
    size_t names = root + (next & 0x7FFFFFFFu);
    if (!find(names, true, 0, &next) || !(next & 0x80000000u))
        return false;
    size_t languages = root + (next & 0x7FFFFFFFu);
    if (!find(languages, false, 0xFFFFFFFFu, &next) || (next & 0x80000000u))
        return false;
    // The data entry itself is located from the root, but the address inside it is an RVA and has
    // to go through the section table again.
    size_t entry = root + next;
    uint32_t dataRva = Get32At(image, entry), dataSize = Get32At(image, entry + 4);
    size_t dataAt = 0;
    // The size comes from the file, so the end of the data is checked before the iterators for the
    // copy are formed.
    if (!offsetOf(dataRva, &dataAt) || dataAt + dataSize > image.size())
        return false;
    data->assign(image.begin() + (ptrdiff_t)dataAt, image.begin() + (ptrdiff_t)(dataAt + dataSize));
    return true;
}

/* The public-key blobs an image holds as they stand (BLOBHEADER of a
 * public key for signatures, "RSA1", a modulus of the size it gives). */
std::vector<std::vector<uint8_t>> EmbeddedKeyBlobs(const std::vector<uint8_t> &image)
{
    static const uint8_t kStart[] = {0x06, 0x02, 0x00, 0x00, 0x00, 0x24, 0x00, 0x00, 'R', 'S', 'A', '1'};
    std::vector<std::vector<uint8_t>> blobs;
    for (auto at = image.begin();
         (at = std::search(at, image.end(), std::begin(kStart), std::end(kStart))) != image.end(); ++at) {
        size_t offset = (size_t)(at - image.begin());
        uint32_t bits = Get32At(image, offset + 12);
        // The modulus takes one byte for 8 bits and follows 12 bytes of RSAPUBKEY: 512 bits give
        // 12 + 64 = 76 bytes after the header.
        size_t size = VFILE_SIGNATURE_HEADER_SIZE + 12 + bits / 8;
        // The start bytes alone do not make a key: a program that holds them as a search pattern,
        // as this one does, is passed over unless a plausible bit count and enough bytes follow.
        // The search then resumes one byte further on.
        if (bits < 512 || bits > 16384 || bits % 8 != 0 || offset + size > image.size())
            continue;
        std::vector<uint8_t> blob(at, at + (ptrdiff_t)size);
        // The same key stored twice counts once, so ProgramKey still sees a single key.
        if (std::find(blobs.begin(), blobs.end(), blob) == blobs.end())
            blobs.push_back(blob);
    }
    return blobs;
}

/*
 * The key the program in front of an archive checks it with: a Windows
 * program's key resource, or the one key blob a native program carries.
 * `program` is the file's bytes before the archive.  False with the reason
 * when there is no program or no single key in it.
 */
bool ProgramKey(const std::vector<uint8_t> &program, std::vector<uint8_t> *blob, std::string *source,
                std::string *error)
{
    // A Windows program is judged by its resource alone; without one the lookup fails and does not
    // go on to search for embedded blobs.
    if (program.size() >= 2 && program[0] == 'M' && program[1] == 'Z') {
        if (PeResource(program, 256, VFILE_KEY_RESOURCE_NAME, blob)) {
            *source = "the program's key resource " VFILE_KEY_RESOURCE_NAME;
            return true;
        }
        *error = "the Windows program has no key resource " VFILE_KEY_RESOURCE_NAME "; give --key";
        return false;
    }
    std::vector<std::vector<uint8_t>> blobs = EmbeddedKeyBlobs(program);
    // With several different keys there is no ground for choosing one, so exactly one is accepted
    // and the error gives the count otherwise.
    if (blobs.size() == 1) {
        *blob = blobs[0];
        *source = "the program's embedded key";
        return true;
    }
    *error = blobs.empty() ? "the program carries no public-key blob; give --key"
                           : "the program carries " + std::to_string(blobs.size()) +
                                 " public-key blobs; give --key to say which";
    return false;
}


} // namespace

// A file with a PEM marker anywhere in it is converted where signing is built in and refused
// elsewhere. Other content is handed on as a blob without a look at its form.
bool ReadKeyFile(const std::string &path, std::vector<uint8_t> *blob, std::string *error)
{
    std::vector<uint8_t> bytes;
    if (!ReadWholeFile(path, &bytes)) {
        *error = "cannot read '" + path + "'";
        return false;
    }
    std::string text(bytes.begin(), bytes.end());
    if (text.find("-----BEGIN") != std::string::npos) {
#ifdef VLA_SIGNING
        return PublicKeyBlob(text, blob, error);
#else
        *error = "'" + path + "' is a PEM key; this tool takes a public-key blob (the .blob file keygen writes)";
        return false;
#endif
    }
    *blob = bytes;
    return true;
}

// Gives code outside this file the same key lookup that CmdVerify uses.
bool KeyOfProgram(const std::vector<uint8_t> &program, std::vector<uint8_t> *blob, std::string *source,
                  std::string *error)
{
    return ProgramKey(program, blob, source, error);
}

namespace {

const char kVerifyHelp[] =
    "usage: vla verify [OPTIONS] ARCHIVE\n"
    "Checks an archive's signature as the program does, and the CRC of every\n"
    "file that \"(attributes)\" gives one for.  " kKeyKinds "  Without it, an archive behind a program is checked with the key that\n"
    "program carries (a Windows program's key resource, or the one key blob of a\n"
    "native program), and a bare archive with the key built into this tool; the\n"
    "output says which key was used.  Files whose CRC the reader does not check\n"
    "(ADPCM sectors, lossy) are shown as such and do not fail the check.  Exit\n"
    "code 0 when the signature verifies and every checked CRC matches.\n"
    "\n"
    "      --key KEY         the key to check with\n"
    "      --progress        show progress of the CRC checks even when standard\n"
    "                        error is no terminal\n"
    "      --no-progress     never show progress\n"
    "      --json            the result as JSON (docs/vla.md gives its schema)\n";


} // namespace

int CmdVerify(const std::vector<std::string> &args)
{
    enum { kJson = 1, kKey, kProgress, kNoProgress };
    static const OptionDef kOptions[] = {{kJson, 0, "json", false}, {kKey, 0, "key", true},
                                          {kProgress, 0, "progress", false}, {kNoProgress, 0, "no-progress", false}};
    bool json = false;
    // -1 means that neither progress option was given; otherwise 1 or 0, and the later option
    // wins.
    int progressMode = -1;
    std::string keyPath, archivePath;
    ArgReader reader(args, kOptions, sizeof kOptions / sizeof kOptions[0]);
    for (ArgToken t; reader.Next(&t);) {
        if (t.operand) {
            if (!archivePath.empty())
                throw UsageError{"verify takes one ARCHIVE"};
            archivePath = t.value;
        } else if (t.id == kHelpOption) {
            std::fputs(kVerifyHelp, stdout);
            return kOk;
        } else if (t.id == kJson) {
            json = true;
        } else if (t.id == kProgress || t.id == kNoProgress) {
            progressMode = t.id == kProgress;
        } else {
            // The key is the one option left at this point; a new entry in kOptions needs its own
            // branch above, or its value would be taken as the key path.
            keyPath = t.value;
        }
    }
    if (archivePath.empty())
        throw UsageError{"verify needs an ARCHIVE"};
    std::vector<uint8_t> blob;
    std::string error, keySource;
    if (!keyPath.empty()) {
        // The key file is read before the archive is opened, so this failure has no handle to
        // close.
        if (!ReadKeyFile(keyPath, &blob, &error)) {
            std::fprintf(stderr, "vla verify: %s\n", error.c_str());
            return kFailure;
        }
        keySource = "'" + keyPath + "' (--key)";
    }

    VFileSetReadErrorMode(VFILE_READ_ERROR_FAIL, NULL);
    HVARCHIVE archive = NULL;
    if (!VFileOpenArchive(LibraryPath(archivePath).c_str(), 0, 0, &archive)) {
        std::fprintf(stderr, "vla verify: '%s' is not an archive that can be read\n", Printable(archivePath).c_str());
        return kFailure;
    }
    // A nonzero offset means that other bytes stand in front of the archive. A key given with
    // --key takes precedence, and the program is then not read.
    if (keyPath.empty() && archive->archiveOffset != 0) {
        /* The program in front of the archive: its own key decides. */
        std::vector<uint8_t> program(archive->archiveOffset);
        // The stream takes the path as the user typed it, since LibraryPath's backslashes are not
        // separators outside Windows.
        std::ifstream in(fs::path(archivePath), std::ios::binary);
        if (!in.read((char *)program.data(), (std::streamsize)program.size())) {
            VFileCloseArchive(archive);
            std::fprintf(stderr, "vla verify: cannot read '%s'\n", Printable(archivePath).c_str());
            return kFailure;
        }
        // A program without a single usable key ends the command; falling back to the built-in key
        // would report on a key that the program does not use.
        if (!ProgramKey(program, &blob, &keySource, &error)) {
            VFileCloseArchive(archive);
            std::fprintf(stderr, "vla verify: %s: %s\n", Printable(archivePath).c_str(), error.c_str());
            return kFailure;
        }
    }
    if (keySource.empty())
        keySource = "the key built into this tool";
    // The library calls' return values are not looked at, so this starting value is what gets
    // reported if a call leaves `result` alone.
    DWORD result = VFILE_AUTH_UNCHECKED;
    if (blob.empty()) {
        VFileAuthenticateArchive(archive, &result);
    } else {
        // The row points into `blob`, which therefore must stay unchanged until the call returns.
        VFILEAUTHKEY row = {VFILE_KEY_RESOURCE_NAME, VFILE_AUTH_VERIFIED, blob.data(), (DWORD)blob.size()};
        VFileAuthenticateArchiveWithKeys(archive, &row, 1, &result);
    }
    // Indexed by the result code. Codes 3 and 4 share one word, and the number printed beside it
    // tells them apart.
    static const char *const kResults[] = {"unchecked", "no-signature", "bad-signature", "unknown-key",
                                           "unknown-key", "verified"};
    const char *verdict = result < 6 ? kResults[result] : "unchecked";

    /* The names the archive knows: its list of names and the fixed ones. */
    std::vector<std::string> names = {kNamesFile, VFILE_ATTRIBUTES_NAME};
    // One line of the report, kept until the archive is closed. `state` points at a string literal
    // and needs no freeing.
    struct Checked {
        std::string name;
        const char *state;
        uint32_t crc;
        uint64_t time;
    };
    std::vector<Checked> checked;
    BLOCKENTRY *list = VFileFindEntry(archive, kNamesFile, 0, NULL);
    std::string text;
    // The name list is held in memory whole, so one above 64 MiB is not read; then, as with no
    // list at all, just the two fixed names are checked.
    if (list && list->fileSize <= (64u << 20))
        StreamEntry(archive, list, kNamesFile, [&](const uint8_t *data, DWORD count) {
            text.append((const char *)data, count);
            return true;
        });
    AppendNameLines(text, &names);
    bool crcOk = true;
    uint64_t total = 0, done = 0;
    // A first pass adds up the sizes to give the progress display its total. It walks the same
    // names as the second pass, so `done` ends equal to `total` even if a name occurs twice.
    for (const std::string &name : names) {
        BLOCKENTRY *entry = VFileFindEntry(archive, name.c_str(), 0, NULL);
        total += entry ? entry->fileSize : 0;
    }
    Progress progress(total, progressMode);
    for (const std::string &name : names) {
        BLOCKENTRY *entry = VFileFindEntry(archive, name.c_str(), 0, NULL);
        // A listed name without an entry in the archive is passed over and does not fail the
        // check.
        if (!entry)
            continue;
        // Shown before the file's size is added, so the display counts files already read while
        // naming the one in hand.
        progress.Show(done, Printable(name));
        done += entry->fileSize;
        /* Read as the program reads it: the reader's own CRC verdict, and
         * no verdict where the reader gives none. */
        Streamed read = StreamEntry(archive, entry, name, [](const uint8_t *, DWORD) { return true; });
        // The order of the tests decides: damage outranks everything, and a stored CRC of 0 means
        // there is none to check, so a lossy file without a CRC shows as "none", not "lossy".
        const char *state;
        if (read.corrupt)
            state = "bad"; /* a CRC that does not match, or data that does not decode */
        else if (!read.ok)
            state = "unreadable";
        else if (entry->crc == 0)
            state = "none";
        else if (read.crcSkipped)
            state = "lossy";
        else
            state = "ok";
        // "bad" and "unreadable" are the states that fail the check. The text is compared because
        // equal literals need not share an address.
        if (std::strcmp(state, "ok") != 0 && std::strcmp(state, "none") != 0 && std::strcmp(state, "lossy") != 0)
            crcOk = false;
        // The two 32-bit halves join into one FILETIME: high 1 and low 2 give 0x100000002.
        checked.push_back({name, state, (uint32_t)entry->crc, ((uint64_t)entry->timeHigh << 32) | entry->timeLow});
    }
    // The progress line is completed and cleared before the report is printed, so the two do not
    // mix on a terminal.
    progress.Show(done, "");
    progress.Clear();
    VFileCloseArchive(archive);

    // An archive without a signature fails here even if all its CRCs match.
    bool ok = result == VFILE_AUTH_VERIFIED && crcOk;
    if (json) {
        std::printf("{\"schemaVersion\": 1, \"command\": \"verify\", \"archive\": %s, \"key\": %s, "
                    "\"signature\": \"%s\", \"result\": %u, \"files\": [",
                    JsonString(archivePath).c_str(), JsonString(keySource).c_str(), verdict, (unsigned)result);
        // The temporary strings behind these c_str() pointers live until the printf call ends, so
        // they can be passed directly. A CRC of 0 becomes null, matching the state "none".
        for (size_t i = 0; i < checked.size(); i++)
            std::printf("%s{\"name\": %s, \"check\": \"%s\", \"crc\": %s, \"time\": %s}", i ? ", " : "",
                        JsonString(checked[i].name).c_str(), checked[i].state,
                        checked[i].crc ? ("\"" + CrcText(checked[i].crc) + "\"").c_str() : "null",
                        JsonTime(checked[i].time).c_str());
        std::printf("], \"ok\": %s}\n", ok ? "true" : "false");
    } else {
        // Names and paths go through Printable here but JsonString above, as a terminal and a JSON
        // parser need different escapes.
        std::printf("key: %s\n", Printable(keySource).c_str());
        std::printf("signature: %s (%u)\n", verdict, (unsigned)result);
        for (const Checked &c : checked)
            std::printf("  %-10s %s%s\n", c.state, Printable(c.name).c_str(),
                        std::strcmp(c.state, "lossy") == 0 ? "  (ADPCM: the reader does not check its CRC)" : "");
        std::printf("%s\n", ok ? "OK" : "FAILED");
    }
    // The exit code follows the same `ok` that both output forms print.
    return ok ? kOk : kFailure;
}

} // namespace vla
