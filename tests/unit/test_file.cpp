/*
 * test_file.cpp -- the archive module: the format's hash, cipher and keys,
 * opening archives and looking names up, the file interface, the sector
 * reader and shutdown.  Archives are built at test time with the writer of
 * tools/vla (and with `vla create` itself for the methods).
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "testutil.h"
#include "tools/vla/vla.h"
#include "tools/vla/writer.h"
#include "vellum/comp/comp.h"
#include "vellum/comp/implode.h"
#include "vellum/err/err.h"
#include "vellum/file/file.h"
#include "vellum/file/internal.h"
#include "vellum/mem/mem.h"
#include "vellum/os/error.h"
#include "vellum/os/file.h"
#include "vellum/os/fullpath.h"
#include "vellum/os/module.h"

namespace {

// Builds archives in memory with the writer, saves them in a scratch directory, opens them through
// the library and compares results, error codes and handle fields with known values. Intact
// archives go through PutArchive, while damaged ones are edited as an Image or as raw bytes before
// Put saves them; Open and Load then take the path of an ordinary caller. The tests share the
// library's global lists, cipher table and read-error mode, so the fixture sets these up before
// each test and shuts the module down after it. Cases that must end the process run in a child
// through EXPECT_EXIT.
typedef std::vector<uint8_t> Bytes;

// The defaults describe a plain stored file that is neither compressed nor enciphered. The locale
// is not a parameter: a test that needs one sets it on the returned entry, as LocalesOfOneName
// does.
vla::FileEntry Entry(const std::string &name, const Bytes &data, vla::Method method = vla::Method::Stored,
                   uint32_t mask = 0, bool encipher = false, bool keyAdjusted = false)
{
    vla::FileEntry s;
    s.name = name;
    s.data = data;
    s.method = method;
    s.mask = mask;
    s.encipher = encipher;
    s.keyAdjusted = keyAdjusted;
    return s;
}

std::string AsString(const Bytes &b)
{
    return std::string(b.begin(), b.end());
}

class File : public ::testing::Test {
protected:
    // Mode FAIL makes a failed read return an error instead of ending the process through the
    // display. The cipher table has to be built here because several tests hash, decipher or index
    // the table before any archive is opened, and the shutdown after the previous test freed it.
    // The build runs under the module's lock.
    void SetUp() override
    {
        VFileSetReadErrorMode(VFILE_READ_ERROR_FAIL, NULL);
        VFileLock();
        VFileBuildCipherTable();
        VFileUnlock();
    }
    // The lists are checked before VFileShutdown, since the shutdown itself frees whatever is
    // still open and would hide a handle that a test forgot to close.
    void TearDown() override
    {
        /* Every test closes what it opens. */
        EXPECT_TRUE(VListIsEmpty(&g_vfileFiles));
        EXPECT_TRUE(VListIsEmpty(&g_vfileArchives));
        VFileShutdown();
    }

    /* Writes bytes to a file of the scratch directory; the library's path. */
    std::string Put(const std::string &name, const Bytes &bytes)
    {
        WriteWholeFile(dir_.system() + "/" + name, AsString(bytes));
        return dir_.Path(name);
    }

    // With the default options the writer also adds an "(attributes)" entry holding CRCs, so files
    // loaded from such an archive are CRC-checked. Tests that count blocks or damage data turn
    // this off through the options.
    std::string PutArchive(const std::string &name, const std::vector<vla::FileEntry> &files,
                           vla::Options options = vla::Options())
    {
        Bytes archive;
        std::string error;
        EXPECT_TRUE(vla::BuildArchive(files, options, &archive, &error)) << error;
        return Put(name, archive);
    }

    // A failed open is recorded but does not stop the test, and the caller then gets NULL. That is
    // why many tests assert on the handle before they look inside it.
    HVARCHIVE Open(const std::string &path, LONG priority = 0)
    {
        HVARCHIVE archive = NULL;
        EXPECT_TRUE(VFileOpenArchive(path.c_str(), priority, 0, &archive)) << VOsGetLastError();
        return archive;
    }

    // Without `ok` the load is expected to succeed and a failure is recorded here. With `ok` the
    // caller judges the result itself, as the tests of refused entries do. A NULL archive searches
    // all open archives by priority. A failed load gives back an empty vector.
    Bytes Load(HVARCHIVE archive, const char *name, BOOL *ok = NULL)
    {
        void *buffer = NULL;
        DWORD size = 0;
        BOOL result = VFileLoadFile(archive, name, &buffer, &size, 0, 0, NULL);
        if (ok != NULL)
            *ok = result;
        else
            EXPECT_TRUE(result) << name << " " << VOsGetLastError();
        Bytes b;
        if (result) {
            // The library's block belongs to the caller, so the bytes are copied out first and the
            // block is then given back through VMemFree.
            b.assign((uint8_t *)buffer, (uint8_t *)buffer + size);
            VMemFree(buffer, NULL, 0, 0);
        }
        return b;
    }

    ScratchDir dir_;
};

// ---------------------------------------------------------------------------
// Hash, cipher and keys

TEST_F(File, HashesAreTheFormatsValues)
{
    /* Pinned: every archive depends on these. */
    const DWORD expect[4] = {0x4E69DEF4u, 0xBD1CB55Bu, 0x3E227A4Fu, 0x1FAF583Cu};
    // The kind picks one of four independent hashes of the same name. Letters are folded to one
    // case, so both spellings agree, but a forward slash is not turned into a backslash and gives
    // another value. An empty or NULL name leaves the starting value untouched.
    for (DWORD kind = 0; kind < 4; kind++) {
        EXPECT_EQ(VFileHashName("Data\\File.txt", kind), expect[kind]) << kind;
        EXPECT_EQ(VFileHashName("DATA\\FILE.TXT", kind), expect[kind]) << kind;
        EXPECT_NE(VFileHashName("Data/File.txt", kind), expect[kind]) << kind;
        EXPECT_EQ(VFileHashName("", kind), VFILE_HASH_INIT_H);
        EXPECT_EQ(VFileHashName(NULL, kind), VFILE_HASH_INIT_H);
    }
    EXPECT_EQ(g_vfileCipherTable[0], 0x2F230B4Fu);
    EXPECT_EQ(g_vfileCipherTable[1], 0x0949AB0Cu);
    EXPECT_EQ(g_vfileCipherTable[1279], 0x37C9DD39u);
}

// Where char is signed, 0xE9 is the number -23, and using it as an index without a conversion to
// unsigned would read in front of the sub-table.
TEST_F(File, HighBytesStayInsideTheTable)
{
    /* Bytes 0x80..0xFF take the upper half of their own sub-table. */
    const char high[] = "\xE9t\xE9";
    // VFileHashNameIn takes the table as an argument while VFileHashName uses the global one;
    // given the same table they must agree for each kind.
    for (DWORD kind = 0; kind < 4; kind++)
        EXPECT_EQ(VFileHashName(high, kind), VFileHashNameIn(g_vfileCipherTable, high, kind));
    // If the top bit were masked away, 0xFF would become 0x7F and the two names would hash alike.
    EXPECT_NE(VFileHashName("\xFF", 0), VFileHashName("\x7F", 0));
}

// The combined lookup computes three hashes in one pass and must give what three separate
// VFileHashName calls give, since a name hashed one way has to be found when it is hashed the
// other way.
TEST_F(File, LookupHashesMatchEachKind)
{
    /* Every byte value next to the case fold's edges, and long names; the
     * vector form (where the processor has it) and the portable form. */
    std::vector<std::string> names = {"", "a", "Z", "`az{", "@AZ[", "\xE9t\xE9", "Data\\File.txt"};
    // Counting starts at 1 because a zero byte would end the C string early.
    for (int c = 1; c < 256; c++)
        names.push_back(std::string("x") + (char)c + "y");
    names.push_back(std::string(300, 'q'));
    // Puts byte value c at position c of the 300-character name, so values 1 to 255 stand at
    // positions 1 to 255, with 'q' at position 0 and from 256 on. This checks the fold at many
    // offsets of a long run, not just in short names.
    for (int c = 1; c < 256; c++)
        names.back()[(size_t)c] = (char)c;
    typedef void (*LOOKUPHASH)(const char *, DWORD *, DWORD *, DWORD *);
    // Both forms run on the same names, so the portable one is tested even on a processor where
    // the first takes the vector path.
    const LOOKUPHASH forms[] = {VFileHashNameLookup, VFileHashNameLookupPortable};
    for (LOOKUPHASH lookup : forms) {
        for (const std::string &n : names) {
            DWORD index = 0, checkA = 0, checkB = 0;
            lookup(n.c_str(), &index, &checkA, &checkB);
            EXPECT_EQ(index, VFileHashName(n.c_str(), VFILE_HASH_KIND_INDEX)) << n;
            EXPECT_EQ(checkA, VFileHashName(n.c_str(), VFILE_HASH_KIND_CHECK_A)) << n;
            EXPECT_EQ(checkB, VFileHashName(n.c_str(), VFILE_HASH_KIND_CHECK_B)) << n;
        }
        // A NULL name must still write all three results, each with the starting value; the zeros
        // set here would show an output that was left alone.
        DWORD index = 0, checkA = 0, checkB = 0;
        lookup(NULL, &index, &checkA, &checkB);
        EXPECT_EQ(index, VFILE_HASH_INIT_H);
        EXPECT_EQ(checkA, VFILE_HASH_INIT_H);
        EXPECT_EQ(checkB, VFILE_HASH_INIT_H);
    }
}

TEST_F(File, FileKeys)
{
    BLOCKENTRY entry = {};
    entry.position = 0x1000;
    entry.fileSize = 777;
    DWORD plain = VFileComputeKey("file.wav", &entry, 0);
    // The plain key is the kind 3 hash of the bare file name. Everything up to the last backslash
    // or the drive colon is dropped, so "c:\x\file.wav" and "file.wav" share a key.
    EXPECT_EQ(plain, VFileHashName("file.wav", 3));
    EXPECT_EQ(VFileComputeKey("a\\b\\file.wav", &entry, 0), plain);
    EXPECT_EQ(VFileComputeKey("c:file.wav", &entry, 0), plain);
    EXPECT_EQ(VFileComputeKey("c:\\x\\file.wav", &entry, 0), plain);

    entry.flags = VFILE_FLAG_KEY_ADJUSTED;
    DWORD adjusted = VFileComputeKey("file.wav", &entry, 0);
    // An adjusted key adds the position and then xors the file size, in 32-bit arithmetic that may
    // wrap. The order matters: adding after the xor would in general give another key.
    EXPECT_EQ(adjusted, (plain + 0x1000) ^ 777);
    /* The position counted is relative to the archive. */
    BLOCKENTRY moved = entry;
    // 0x1000 + 512 less the archive offset of 512 is 0x1000 again, so an archive appended to a
    // program keeps its keys. Passing offset 0 for the same entry counts 512 bytes too many and
    // gives a different key.
    moved.position = 0x1000 + 512;
    EXPECT_EQ(VFileComputeKey("file.wav", &moved, 512), adjusted);
    EXPECT_NE(VFileComputeKey("file.wav", &moved, 0), adjusted);
    BLOCKENTRY resized = entry;
    // One byte more in the size is enough to change an adjusted key.
    resized.fileSize = 778;
    EXPECT_NE(VFileComputeKey("file.wav", &resized, 0), adjusted);
}

TEST_F(File, DecipherWholeWordsOnly)
{
    // Pins four words of output for a fixed key and zero input. A change to the table, the key
    // step or the running value shows up here, even if the writer's encipher were changed to
    // match.
    uint8_t zero[16] = {};
    VFileDecipher(zero, 16, 0x12345678);
    const DWORD expect[4] = {0xB9F54402u, 0x966A7C51u, 0x691A35F8u, 0x4B923FE2u};
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(VFileGet32(zero + 4 * i), expect[i]) << i;

    // Seven bytes hold one whole word and three bytes over. The word changes and the tail 5, 6, 7
    // must stay as it is.
    uint8_t seven[7] = {1, 2, 3, 4, 5, 6, 7};
    VFileDecipher(seven, 7, 99);
    EXPECT_NE(std::memcmp(seven, "\x01\x02\x03\x04", 4), 0);
    EXPECT_EQ(std::memcmp(seven + 4, "\x05\x06\x07", 3), 0);

    // Three bytes hold no whole word, so nothing may be touched.
    uint8_t three[3] = {1, 2, 3};
    VFileDecipher(three, 3, 99);
    EXPECT_EQ(std::memcmp(three, "\x01\x02\x03", 3), 0);

    /* The running value and the key move on within a call. */
    Bytes one = Pattern(16, 5), two = one;
    VFileDecipher(one.data(), 16, 42);
    VFileDecipher(two.data(), 8, 42);
    VFileDecipher(two.data() + 8, 8, 42);
    EXPECT_EQ(std::memcmp(one.data(), two.data(), 8), 0);
    EXPECT_NE(std::memcmp(one.data() + 8, two.data() + 8, 8), 0);

    /* The writer's encipher is its inverse, at odd lengths too. */
    Bytes data = Pattern(1031, 9), copy = data;
    vla::Encipher(copy.data(), 1031, 0xCAFEF00D);
    EXPECT_NE(copy, data);
    VFileDecipher(copy.data(), 1031, 0xCAFEF00D);
    EXPECT_EQ(copy, data);
}

TEST_F(File, Crc32Steps)
{
    DWORD crc = 0;
    // The three steps can be called one by one with the state kept in `crc`, or joined in one
    // call, in which case the state pointer may be NULL. FINISH both returns the value and stores
    // it in the state.
    VCrc32(NULL, 0, &crc, VCRC_START);
    VCrc32("1234", 4, &crc, VCRC_RUN);
    VCrc32("56789", 5, &crc, VCRC_RUN);
    EXPECT_EQ(VCrc32(NULL, 0, &crc, VCRC_FINISH), 0xCBF43926u); /* the check value of CRC-32 */
    EXPECT_EQ(crc, 0xCBF43926u);
    EXPECT_EQ(VCrc32("123456789", 9, NULL, VCRC_START | VCRC_RUN | VCRC_FINISH), 0xCBF43926u);
    // With no data the starting value 0xFFFFFFFF is inverted straight away, which gives 0.
    EXPECT_EQ(VCrc32("x", 0, NULL, VCRC_START | VCRC_RUN | VCRC_FINISH), 0u);

    /* Eight bytes at a time, and 64 or 256 at a time by folding on
     * processors that can: the same value as bit by bit, at every alignment and for
     * lengths around the steps and the point where folding begins. */
    Bytes data = Pattern(4200, 13);
    // The offsets shift the start of the data within the buffer to vary its alignment. The largest
    // read ends at 7 + 4096 = 4103, inside the 4200 bytes.
    for (DWORD offset : {0u, 1u, 3u, 7u}) {
        for (DWORD length : {7u, 8u, 9u, 15u, 16u, 17u, 63u, 64u, 255u, 256u, 257u, 271u, 319u, 320u,
                             1000u, 1023u, 1024u, 1025u, 1039u, 1040u, 1279u, 1280u, 1295u, 2047u, 4095u,
                             4096u}) {
            // A plain reference computed one bit at a time with the reflected CRC-32 polynomial.
            // It shares no code with VCrc32, so an error in a fast path cannot cancel itself out.
            DWORD bitwise = 0xFFFFFFFFu;
            for (DWORD i = 0; i < length; i++) {
                bitwise ^= data[offset + i];
                for (int k = 0; k < 8; k++)
                    bitwise = (bitwise & 1) ? 0xEDB88320u ^ (bitwise >> 1) : bitwise >> 1;
            }
            EXPECT_EQ(VCrc32(data.data() + offset, length, NULL, VCRC_START | VCRC_RUN | VCRC_FINISH),
                      ~bitwise) << offset << " " << length;
        }
    }

    /* A long run fed in uneven pieces gives the value of one call. */
    Bytes big = Pattern(300007, 5);
    DWORD whole = VCrc32(big.data(), (DWORD)big.size(), NULL, VCRC_START | VCRC_RUN | VCRC_FINISH);
    DWORD pieces = 0;
    VCrc32(NULL, 0, &pieces, VCRC_START);
    // The pieces are 1, 4, 13, 40, 121 bytes and so on, starting at offsets 0, 1, 5, 18, 58.
    // `done` has to advance before `step` grows, or bytes would be skipped. std::min cuts the last
    // piece to what is left.
    for (size_t done = 0, step = 1; done < big.size(); done += step, step = step * 3 + 1)
        VCrc32(big.data() + done, (DWORD)std::min(step, big.size() - done), &pieces, VCRC_RUN);
    EXPECT_EQ(VCrc32(NULL, 0, &pieces, VCRC_FINISH), whole);
    DWORD bitwise = 0xFFFFFFFFu;
    for (BYTE byte : big) {
        bitwise ^= byte;
        for (int k = 0; k < 8; k++)
            bitwise = (bitwise & 1) ? 0xEDB88320u ^ (bitwise >> 1) : bitwise >> 1;
    }
    EXPECT_EQ(whole, ~bitwise);
}

// ---------------------------------------------------------------------------
// Opening

TEST_F(File, OpensAtZeroAndBehindAProgram)
{
    Bytes archive;
    std::string error;
    ASSERT_TRUE(vla::BuildArchive({Entry("a.txt", TextBytes(5000)), Entry("b.bin", Pattern(100, 1), vla::Method::Stored, 0,
                                                                   true, true)},
                                  vla::Options(), &archive, &error));
    std::string plain = Put("plain.vla", archive);
    // 3000 bytes are padded to the next multiple of 512, and 6 * 512 = 3072.
    Bytes program = Pattern(3000, 7); /* the header lands at 3072 */
    std::string behind = Put("program.exe", vla::Attach(program, archive));

    HVARCHIVE a = Open(plain);
    HVARCHIVE b = Open(behind);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->archiveOffset, 0u);
    EXPECT_EQ(b->archiveOffset, 3072u);
    ASSERT_EQ(a->blockCount, b->blockCount);
    // Positions in an opened archive's block table count from the start of the file on disk, not
    // from the archive's header, so the same block lies 3072 further on in the appended copy.
    for (DWORD i = 0; i < a->blockCount; i++)
        EXPECT_EQ(b->blockTable[i].position, a->blockTable[i].position + 3072) << i;
    EXPECT_EQ(Load(b, "a.txt"), TextBytes(5000));
    // This entry has an adjusted key, which was made from its position within the archive. It
    // deciphers correctly here only if the 3072 is taken off again before the key is computed.
    EXPECT_EQ(Load(b, "b.bin"), Pattern(100, 1));
    VFileCloseArchive(a);
    VFileCloseArchive(b);
}

TEST_F(File, HeaderSearch)
{
    Bytes archive;
    std::string error;
    ASSERT_TRUE(vla::BuildArchive({Entry("x", TextBytes(10))}, vla::Options(), &archive, &error));

    /* A magic with header size 31 at 0, a good header at 512. */
    Bytes bad(512, 0);
    VFilePut32(bad.data(), VFILE_MAGIC);
    VFilePut32(bad.data() + 4, 31);
    // The first header is exactly 512 bytes of filler, so the good one follows without padding. A
    // magic with an impossible header size must make the search go on, not fail.
    HVARCHIVE a = Open(Put("at512.vla", vla::Attach(bad, archive)));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->archiveOffset, 512u);
    VFileCloseArchive(a);

    // The first case holds a complete archive, but at 100, which is not a multiple of 512, so the
    // search steps past it. The second is one byte short of the 32-byte header.
    struct Case {
        const char *what;
        Bytes bytes;
    } cases[] = {
        {"header at 100 only", [&] { Bytes b(100, 0); b.insert(b.end(), archive.begin(), archive.end()); return b; }()},
        {"shorter than a header", Bytes(archive.begin(), archive.begin() + 31)},
        {"empty file", Bytes()},
        {"no magic", Pattern(5000, 3)},
    };
    for (const Case &c : cases) {
        // The handle starts as a non-null dummy, so the last check shows that a failed open really
        // clears it. The last error is reset too, so that the code seen comes from this call.
        HVARCHIVE h = (HVARCHIVE)1;
        VOsSetLastError(0);
        EXPECT_FALSE(VFileOpenArchive(Put("case.vla", c.bytes).c_str(), 0, 0, &h)) << c.what;
        EXPECT_EQ(VOsGetLastError(), VELLUM_ERROR_NOT_ARCHIVE) << c.what;
        EXPECT_EQ(h, nullptr) << c.what;
    }
}

TEST_F(File, OpenArguments)
{
    HVARCHIVE h = NULL;
    EXPECT_FALSE(VFileOpenArchive("", 0, 0, &h));
    EXPECT_EQ(VOsGetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    // A NULL place for the handle is refused as a bad parameter, not reported as a missing file,
    // although "x.vla" need not exist.
    EXPECT_FALSE(VFileOpenArchive("x.vla", 0, 0, NULL));
    EXPECT_EQ(VOsGetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(VFileOpenArchive(dir_.Path("missing.vla").c_str(), 0, 0, &h));
    EXPECT_EQ(VOsGetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
}

/* Damaged headers are refused before anything is allocated from them. */
TEST_F(File, RefusesTablesOutsideTheFile)
{
    Bytes good;
    std::string error;
    ASSERT_TRUE(vla::BuildArchive({Entry("x", TextBytes(10))}, vla::Options(), &good, &error));
    // `half` marks a 16-bit header field, so the write does not spill into its neighbour. A block
    // count of 0 is a placeholder for the real count plus one, which is known only once the
    // archive is built.
    struct Case {
        const char *what;
        size_t field;
        DWORD value;
        bool half;
    } cases[] = {
        {"hash count beyond the file", VFILE_HDR_HASH_COUNT, 0x10000000u, false},
        {"block count beyond the file", VFILE_HDR_BLOCK_COUNT, 0x7FFFFFFFu, false},
        {"hash table past the end", VFILE_HDR_HASH_POS, 0xFFFFFF00u, false},
        {"block table one entry past the end", VFILE_HDR_BLOCK_COUNT, 0, false},
        {"sector shift too large", VFILE_HDR_SECTOR_SHIFT, 40, true},
    };
    for (const Case &c : cases) {
        Bytes bad = good;
        DWORD value = c.value;
        // One entry too many is the tightest case: an archive of n blocks claims n + 1, and the
        // table then ends past the end of the file.
        if (c.field == VFILE_HDR_BLOCK_COUNT && value == 0)
            value = VFileGet32(bad.data() + VFILE_HDR_BLOCK_COUNT) + 1;
        if (c.half)
            VFilePut16(bad.data() + c.field, (WORD)value);
        else
            VFilePut32(bad.data() + c.field, value);
        HVARCHIVE h = NULL;
        EXPECT_FALSE(VFileOpenArchive(Put("bad.vla", bad).c_str(), 0, 0, &h)) << c.what;
        EXPECT_EQ(VOsGetLastError(), VELLUM_ERROR_NOT_ARCHIVE) << c.what;
    }
}

// The start slot of a lookup is the hash masked with the slot count less one, and with no slots
// that mask would have all bits set. The archive must still open, and a lookup must report "not
// found" without touching a slot.
TEST_F(File, HashCountZeroFindsNothing)
{
    vla::Image image;
    std::string error;
    ASSERT_TRUE(vla::BuildImage({Entry("x", TextBytes(10))}, vla::Options(), &image, &error));
    image.hash.clear();
    HVARCHIVE a = Open(Put("zero.vla", vla::SerializeImage(image)));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(VFileFindEntry(a, "x", 0, NULL), nullptr);
    EXPECT_EQ(VOsGetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    VFileCloseArchive(a);
}

TEST_F(File, RelativePathsAndTheModuleDirectory)
{
    /* A relative name that is not in the working directory is taken from
     * the program's directory. */
    char module[MAX_PATH];
    DWORD length = VOsGetModuleFileName(NULL, module, sizeof(module));
    std::string moduleDir(module, length);
    // Keeps the trailing backslash, so a file name can be appended directly.
    moduleDir.erase(moduleDir.rfind('\\') + 1);
    EXPECT_STREQ(VFileModuleDirectory(), moduleDir.c_str());

    Bytes archive;
    std::string error;
    ASSERT_TRUE(vla::BuildArchive({Entry("here.txt", TextBytes(10))}, vla::Options(), &archive, &error));
    // This file goes into the program's directory, which is not private to the test as the scratch
    // directory is. Part of the fixture's address is worked into the name to make a clash
    // unlikely.
    const std::string name = "file-test-" + std::to_string((unsigned long)(uintptr_t)this % 100000) + ".vla";
    std::string systemModuleDir = moduleDir;
#ifndef _WIN32
    // Library paths use backslashes on every platform, but the system's own file calls need
    // forward slashes outside Windows.
    for (char &c : systemModuleDir)
        if (c == '\\')
            c = '/';
#endif
    WriteWholeFile(systemModuleDir + name, AsString(archive));
    // The working directory belongs to the whole process and has to be put back. Up to that point
    // the test uses EXPECT, not ASSERT, so a failed check still reaches the restore and the
    // removal of the file.
    const std::filesystem::path saved = std::filesystem::current_path();
    std::filesystem::current_path(dir_.system());
    HVARCHIVE a = NULL;
    EXPECT_TRUE(VFileOpenArchive(name.c_str(), 0, 0, &a));
    if (a != NULL) {
        // The stored name is the full path in the program's directory, which shows where the
        // archive was found.
        EXPECT_EQ(std::string(a->fileName), moduleDir + name);
        VFileCloseArchive(a);
    }
    /* One that is in the working directory is taken as given. */
    WriteWholeFile(dir_.system() + "/" + name, AsString(archive));
    // The file now exists in both places. The stored name stays as given, so the working directory
    // is tried before the program's directory.
    EXPECT_TRUE(VFileOpenArchive(name.c_str(), 0, 0, &a));
    if (a != NULL) {
        EXPECT_EQ(std::string(a->fileName), name);
        VFileCloseArchive(a);
    }
    std::filesystem::current_path(saved);
    std::remove((systemModuleDir + name).c_str());

    /* Full paths resolve "." and ".." by the text. */
    char full[MAX_PATH];
    const std::string cwd = ScratchDir::ToLibraryPath(saved.string());
    // "b" is cancelled by the ".." behind it and "." is dropped, which leaves a\c.txt under the
    // working directory. None of these directories has to exist.
    ASSERT_GT(VOsGetFullPathName("a\\.\\b\\..\\c.txt", sizeof(full), full), 0u);
    EXPECT_EQ(std::string(full), cwd + "\\a\\c.txt");
    // A buffer of 2 is too small, so the call returns the size it needs: the working directory, a
    // backslash, the "x" and the terminating zero, hence plus 3.
    EXPECT_EQ(VOsGetFullPathName("x", 2, full), (DWORD)(cwd.size() + 3));
}

// ---------------------------------------------------------------------------
// Lookup

TEST_F(File, PrioritiesAndTies)
{
    // Both archives hold "same.txt", with 10 bytes in one and 20 in the other, so the size of what
    // is loaded tells which archive answered.
    std::string low = PutArchive("low.vla", {Entry("same.txt", TextBytes(10)), Entry("low.txt", TextBytes(3))});
    std::string high = PutArchive("high.vla", {Entry("same.txt", TextBytes(20))});
    // Opens the two in both orders, since the priority must decide and not the order of opening.
    for (int order = 0; order < 2; order++) {
        HVARCHIVE l = NULL, h = NULL;
        if (order == 0) {
            l = Open(low, 0);
            h = Open(high, 5);
        } else {
            h = Open(high, 5);
            l = Open(low, 0);
        }
        HVARCHIVE found = NULL;
        EXPECT_NE(VFileFindEntry(NULL, "same.txt", 0, &found), nullptr);
        EXPECT_EQ(found, h) << order;
        EXPECT_EQ(Load(NULL, "same.txt").size(), 20u);
        // A name missing from the higher archive is looked up in the next one. Naming an archive,
        // as the line after does, keeps the search inside it even when another has a higher
        // priority.
        EXPECT_EQ(Load(NULL, "low.txt").size(), 3u);
        EXPECT_EQ(Load(l, "same.txt").size(), 10u);
        VFileCloseArchive(l);
        VFileCloseArchive(h);
    }
    /* Equal priorities: the archive opened last comes first. */
    HVARCHIVE first = Open(low, 1);
    HVARCHIVE second = Open(high, 1);
    EXPECT_EQ(Load(NULL, "same.txt").size(), 20u);
    VFileCloseArchive(second);
    // With the later archive closed, the name that it covered becomes visible again in the earlier
    // one.
    EXPECT_EQ(Load(NULL, "same.txt").size(), 10u);
    VFileCloseArchive(first);
    EXPECT_EQ(VFileFindEntry(NULL, "same.txt", 0, NULL), nullptr);
    EXPECT_EQ(VOsGetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
}

/* Shapes the hash table by hand around one name's probe sequence. */
TEST_F(File, ProbeSequence)
{
    vla::Options options;
    // Eight slots and no extra entries leave just block 0, "target", and block 1, "other", so the
    // table can be laid out by hand.
    options.hashCount = 8;
    options.attributes = false;
    options.names = false;
    vla::Image image;
    std::string error;
    ASSERT_TRUE(vla::BuildImage({Entry("target", TextBytes(10)), Entry("other", TextBytes(4))}, options, &image, &error));
    // The slot count is a power of two, so masking with 7 gives the start slot.
    const uint32_t start = vla::HashName("target", 0) & 7;
    // Finds the slot that points to a block. 99 lies outside the table and means that there is
    // none.
    auto slotOf = [&](uint32_t block) {
        for (uint32_t i = 0; i < 8; i++)
            if (image.hash[i].block == block)
                return i;
        return 99u;
    };
    // "target" is added first, into an empty table, so it must sit in its start slot. The cases
    // below count their steps from there.
    ASSERT_EQ(slotOf(0), start);
    const vla::HashSlot target = image.hash[start];
    const vla::HashSlot other = image.hash[slotOf(1)];

    struct Case {
        const char *what;
        std::function<void(vla::Image &)> shape;
        bool found;
    };
    // Steps along the probe sequence with wrapping: for a start of 5, at(2) is 7 and at(3) is 0.
    auto at = [&](uint32_t steps) { return (start + steps) & 7; };
    // The rules pinned here: an empty slot ends the search, a deleted one does not, the search
    // wraps at the end of the table, and a full table without the name must end after one round
    // instead of circling for ever.
    std::vector<Case> cases = {
        {"empty at the start index, entry behind it",
         [&](vla::Image &im) {
             im.hash.assign(8, vla::HashSlot());
             im.hash[at(1)] = target;
         },
         false},
        {"deleted entries before the entry",
         [&](vla::Image &im) {
             im.hash.assign(8, vla::HashSlot());
             im.hash[at(0)].block = VFILE_BLOCK_INDEX_DELETED;
             im.hash[at(1)].block = VFILE_BLOCK_INDEX_DELETED;
             im.hash[at(2)] = target;
         },
         true},
        {"entry after a wrap to slot 0",
         [&](vla::Image &im) {
             // Seven slots hold another name, and the target sits in the last one probed, at(7),
             // which is the slot before the start. For a start of 5 that is slot 4, reached by way
             // of 7 and 0.
             im.hash.assign(8, other);
             im.hash[at(7)] = target;
         },
         true},
        {"full table without the name",
         [&](vla::Image &im) { im.hash.assign(8, other); },
         false},
        {"only under locale 0x409",
         [&](vla::Image &im) {
             im.hash.assign(8, vla::HashSlot());
             im.hash[at(0)] = target;
             // Both check hashes still match, so the locale alone makes this slot unusable. The
             // platform case below works the same way.
             im.hash[at(0)].locale = 0x409;
         },
         false},
        {"under platform 3 only",
         [&](vla::Image &im) {
             im.hash.assign(8, vla::HashSlot());
             im.hash[at(0)] = target;
             im.hash[at(0)].platform = 3;
         },
         false},
        {"block index beyond the block table",
         [&](vla::Image &im) {
             im.hash.assign(8, vla::HashSlot());
             im.hash[at(0)] = target;
             // The table has blocks 0 and 1, so index 2 is the first one outside. The name must
             // count as not found, or the returned pointer would lie past the block table.
             im.hash[at(0)].block = 2;
         },
         false},
    };
    for (const Case &c : cases) {
        vla::Image shaped = image;
        c.shape(shaped);
        HVARCHIVE a = Open(Put("probe.vla", vla::SerializeImage(shaped)));
        ASSERT_NE(a, nullptr) << c.what;
        BLOCKENTRY *entry = VFileFindEntry(a, "target", 0, NULL);
        EXPECT_EQ(entry != nullptr, c.found) << c.what;
        // The result points into the archive's own block table and is not a copy, so it must not
        // be used after the archive is closed.
        if (entry != nullptr)
            EXPECT_EQ(entry, &a->blockTable[0]) << c.what;
        else
            EXPECT_EQ(VOsGetLastError(), (DWORD)ERROR_FILE_NOT_FOUND) << c.what;
        VFileCloseArchive(a);
    }
}

// The German entry is added before the neutral one, so taking the first slot with the right name
// would give 22 bytes. The lookup has to prefer the neutral locale wherever it sits in the probe
// sequence.
TEST_F(File, LocalesOfOneName)
{
    vla::FileEntry neutral = Entry("speech.txt", TextBytes(11));
    vla::FileEntry german = Entry("speech.txt", TextBytes(22));
    german.locale = 0x407;
    vla::FileEntry french = Entry("speech.txt", TextBytes(33));
    french.locale = 0x40C;
    HVARCHIVE a = Open(PutArchive("locales.vla", {german, neutral, french}));
    EXPECT_EQ(Load(a, "speech.txt"), TextBytes(11));
    VFileCloseArchive(a);
}

TEST_F(File, EntriesThatCannotBeOpened)
{
    vla::Image image;
    std::string error;
    ASSERT_TRUE(vla::BuildImage({Entry("gone", TextBytes(10)), Entry("packed", TextBytes(10), vla::Method::Implode),
                                 Entry("secret", TextBytes(10), vla::Method::Stored, 0, true)},
                                vla::Options(), &image, &error));
    // The hash slot stays, so the name is still found, but its block no longer counts as a file.
    // That is why the error is "file invalid" and not "file not found".
    image.blocks[0].flags &= ~VFILE_FLAG_EXISTS;
    HVARCHIVE a = Open(Put("flags.vla", vla::SerializeImage(image)));
    HVFILE f = NULL;
    EXPECT_FALSE(VFileOpenFile(a, "gone", 0, &f));
    EXPECT_EQ(VOsGetLastError(), (DWORD)ERROR_FILE_INVALID);
    // A raw handle reads the archive's bytes directly, with no chance to expand or decipher them.
    // Compressed and enciphered entries are therefore refused in this mode.
    EXPECT_FALSE(VFileOpenFile(a, "packed", VFILE_OPEN_RAW, &f));
    EXPECT_EQ(VOsGetLastError(), (DWORD)ERROR_FILE_INVALID);
    EXPECT_FALSE(VFileOpenFile(a, "secret", VFILE_OPEN_RAW, &f));
    EXPECT_EQ(VOsGetLastError(), (DWORD)ERROR_FILE_INVALID);
    EXPECT_FALSE(VFileOpenFile(a, "missing", 0, &f));
    EXPECT_EQ(VOsGetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(VFileOpenFile(a, "", 0, &f));
    EXPECT_EQ(VOsGetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(VFileOpenFile(a, "x", 0, NULL));
    EXPECT_EQ(VOsGetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    VFileCloseArchive(a);
}

// ---------------------------------------------------------------------------
// Closing

TEST_F(File, ClosingOrders)
{
    std::string path = PutArchive("close.vla", {Entry("one", TextBytes(5000)), Entry("two", TextBytes(300))});

    /* A file closed while another stays open leaves the archive usable. */
    HVARCHIVE a = Open(path);
    HVFILE one = NULL, two = NULL;
    ASSERT_TRUE(VFileOpenFile(a, "one", 0, &one));
    ASSERT_TRUE(VFileOpenFile(a, "two", 0, &two));
    // One reference for the open archive itself and one for each of the two files.
    EXPECT_EQ(a->refCount, 3);
    VFileCloseFile(one);
    // Load opens "one" a second time and closes it again, while "two" keeps its own reference.
    EXPECT_EQ(Load(a, "one"), TextBytes(5000));
    VFileCloseFile(two);
    EXPECT_EQ(a->refCount, 1);
    VFileCloseArchive(a);

    /* The archive closed first: its file still reads, its names are gone
     * from lookups, and the file's close frees the archive. */
    a = Open(path);
    ASSERT_TRUE(VFileOpenFile(a, "one", 0, &one));
    // This drops the archive's own reference and takes it off the list, but the open file still
    // holds one. From here on the archive lives as long as the file, and `a` must not be closed
    // again.
    VFileCloseArchive(a);
    EXPECT_TRUE(VListIsEmpty(&g_vfileArchives));
    EXPECT_EQ(VFileFindEntry(NULL, "one", 0, NULL), nullptr);
    Bytes got(5000);
    DWORD count = 0;
    EXPECT_TRUE(VFileReadFile(one, got.data(), 5000, &count, NULL));
    EXPECT_EQ(got, TextBytes(5000));
    VFileCloseFile(one);
    // Closing NULL counts as success for files and archives alike, so cleanup code need not test
    // its handles.
    EXPECT_TRUE(VFileCloseFile(NULL));
    EXPECT_TRUE(VFileCloseArchive(NULL));
}

TEST_F(File, ShutdownFreesWhatWasLeftOpen)
{
    std::string path = PutArchive("left.vla", {Entry("one", TextBytes(100))});
    // `a` and `f` are left open on purpose, as is `g` further down. After the shutdown these
    // handles are dead and must not be closed.
    HVARCHIVE a = Open(path);
    HVFILE f = NULL;
    ASSERT_TRUE(VFileOpenFile(a, "one", 0, &f));
    HVARCHIVE b = Open(path);
    HVFILE g = NULL;
    ASSERT_TRUE(VFileOpenFile(b, "one", 0, &g));
    VFileCloseArchive(b); /* g alone holds b now */
    // Has to free two situations: an archive that is still on the list together with its file, and
    // an archive that has left the list and is held by a file alone.
    EXPECT_TRUE(VFileShutdown());
    EXPECT_TRUE(VListIsEmpty(&g_vfileFiles));
    EXPECT_TRUE(VListIsEmpty(&g_vfileArchives));
    EXPECT_EQ(g_vfileCipherTable, nullptr);
    /* The module works again afterwards. */
    a = Open(path);
    EXPECT_EQ(Load(a, "one"), TextBytes(100));
    VFileCloseArchive(a);
}

// ---------------------------------------------------------------------------
// Reading

TEST_F(File, SizesAndShortReads)
{
    HVARCHIVE a = Open(PutArchive("short.vla", {Entry("empty", Bytes()), Entry("ten", TextBytes(10))}));
    void *buffer = NULL;
    DWORD size = 99;
    // The 1 asks for one extra byte behind the data, which is set to zero and not counted in the
    // size. An empty file thus still gives a usable block, holding an empty string.
    ASSERT_TRUE(VFileLoadFile(a, "empty", &buffer, &size, 1, 0, NULL));
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(((char *)buffer)[0], 0);
    VMemFree(buffer, NULL, 0, 0);

    ASSERT_TRUE(VFileLoadFile(a, "ten", &buffer, &size, 1, 0, NULL));
    EXPECT_EQ(size, 10u);
    // Building the string from a bare pointer relies on that extra zero byte.
    EXPECT_EQ(std::string((char *)buffer), AsString(TextBytes(10)));
    VMemFree(buffer, NULL, 0, 0);

    HVFILE f = NULL;
    ASSERT_TRUE(VFileOpenFile(a, "empty", 0, &f));
    char c;
    // The count starts at 7 to show that a read at the end of the file sets it to 0 and does not
    // leave it alone.
    DWORD count = 7;
    EXPECT_FALSE(VFileReadFile(f, &c, 1, &count, NULL));
    EXPECT_EQ(VOsGetLastError(), (DWORD)ERROR_HANDLE_EOF);
    EXPECT_EQ(count, 0u);
    VFileCloseFile(f);

    ASSERT_TRUE(VFileOpenFile(a, "ten", 0, &f));
    DWORD high = 5;
    EXPECT_EQ(VFileGetFileSize(f, &high), 10u);
    EXPECT_EQ(high, 0u);
    char four[4];
    EXPECT_TRUE(VFileReadFile(f, four, 4, &count, NULL));
    char more[16] = {};
    // Four of the ten bytes are gone, so a request for 16 delivers 6. A short read returns FALSE
    // with the end-of-file error, yet its bytes and its count are valid.
    EXPECT_FALSE(VFileReadFile(f, more, 16, &count, NULL));
    EXPECT_EQ(VOsGetLastError(), (DWORD)ERROR_HANDLE_EOF);
    EXPECT_EQ(count, 6u);
    EXPECT_EQ(std::memcmp(more, TextBytes(10).data() + 4, 6), 0);
    EXPECT_FALSE(VFileReadFile(f, NULL, 1, &count, NULL));
    EXPECT_EQ(VOsGetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    VFileCloseFile(f);
    VFileCloseArchive(a);
}

// Reads of one byte are the worst case for the read-ahead: 3000 bytes in 512-byte sectors are five
// full sectors and one of 440 bytes, and each border is crossed in the middle of the run.
TEST_F(File, ByteByByteThroughTheReadAhead)
{
    vla::Options options;
    options.sectorShift = 0; /* 512-byte sectors */
    const Bytes text = TextBytes(3000);
    HVARCHIVE a = Open(PutArchive("ahead.vla", {Entry("plain", text), Entry("packed", text, vla::Method::Implode, 0,
                                                                          true, true)},
                                  options));
    for (const char *name : {"plain", "packed"}) {
        HVFILE f = NULL;
        ASSERT_TRUE(VFileOpenFile(a, name, 0, &f));
        EXPECT_TRUE(f->crcCheck);
        Bytes got;
        uint8_t c;
        DWORD count = 0;
        // The loop ends on the read that finds no more data. The error check behind it makes sure
        // that this was the end of the file and not a failure.
        while (VFileReadFile(f, &c, 1, &count, NULL))
            got.push_back(c);
        EXPECT_EQ(VOsGetLastError(), (DWORD)ERROR_HANDLE_EOF);
        EXPECT_EQ(got, text) << name;
        // Reading from 0 to the end without a gap lets the running CRC cover the whole file, so it
        // completes and can be compared with the stored one.
        EXPECT_EQ(f->crcState, (DWORD)VFILE_CRC_COMPLETE) << name;
        EXPECT_EQ(f->crc, f->entry->crc) << name;
        VFileCloseFile(f);
    }
    VFileCloseArchive(a);
}

TEST_F(File, OverlappedOffsetDoesNotMoveThePosition)
{
    HVARCHIVE a = Open(PutArchive("ov.vla", {Entry("f", TextBytes(9000))}));
    HVFILE f = NULL;
    ASSERT_TRUE(VFileOpenFile(a, "f", 0, &f));
    OVERLAPPED ov = {};
    ov.Offset = 0;
    char first[100], second[100];
    EXPECT_TRUE(VFileReadFile(f, first, 100, NULL, &ov));
    // The first read gave its own offset, so the file position is still 0 and this one returns the
    // same bytes 0 to 99.
    EXPECT_TRUE(VFileReadFile(f, second, 100, NULL, NULL));
    EXPECT_EQ(std::memcmp(first, TextBytes(100).data(), 100), 0);
    EXPECT_EQ(std::memcmp(second, TextBytes(100).data(), 100), 0);
    // 50 bytes lie behind offset 8950, so a request for 100 ends short. Even that leaves the
    // position at 100, where the one read without an offset put it.
    ov.Offset = 8950;
    EXPECT_FALSE(VFileReadFile(f, first, 100, NULL, &ov));
    EXPECT_EQ(VOsGetLastError(), (DWORD)ERROR_HANDLE_EOF);
    EXPECT_EQ(f->position, 100u);
    VFileCloseFile(f);
    VFileCloseArchive(a);
}

TEST_F(File, SectorCacheServesReadsInsideASector)
{
    HVARCHIVE a = Open(PutArchive("cache.vla", {Entry("three", Pattern(3 * 4096, 4))}));
    HVFILE f = NULL;
    ASSERT_TRUE(VFileOpenFile(a, "three", 0, &f));
    const Bytes expect = Pattern(3 * 4096, 4);
    uint8_t got[100];
    // Loads sector 0 as a whole into the archive's cache, although just 100 bytes are wanted.
    EXPECT_EQ(VFileReadRange(f, 100, got, 100), 100u);
    EXPECT_EQ(std::memcmp(got, expect.data() + 100, 100), 0);
    /* A read that reached the disk would seek and move the cached position. */
    a->positionCache = 0xDEADBEEF;
    EXPECT_EQ(VFileReadRange(f, 200, got, 100), 100u);
    EXPECT_EQ(std::memcmp(got, expect.data() + 200, 100), 0);
    EXPECT_EQ(a->positionCache, 0xDEADBEEFu);
    VFileCloseFile(f);
    // The cache belongs to the archive but names the file whose sector it holds. Closing that file
    // must clear the owner, or the archive would keep a pointer to freed memory.
    EXPECT_EQ(a->cacheOwner, nullptr);
    VFileCloseArchive(a);
}

TEST_F(File, HeadBodyTailOfACompressedFile)
{
    // Three full sectors of 4096 bytes and a short one of 1000.
    const Bytes text = TextBytes(3 * 4096 + 1000);
    HVARCHIVE a = Open(PutArchive("hbt.vla", {Entry("t", text, vla::Method::Masked, VCOMP_HUFFMAN)}));
    HVFILE f = NULL;
    ASSERT_TRUE(VFileOpenFile(a, "t", 0, &f));
    Bytes got(2 * 4096);
    // Covers bytes 2048 to 10239: the second half of sector 0, all of sector 1 and the first half
    // of sector 2. The parts at the two ends need a whole sector expanded first, and the last one
    // stays in the cache.
    EXPECT_EQ(VFileReadRange(f, 2048, got.data(), 2 * 4096), 2u * 4096);
    EXPECT_EQ(got, Bytes(text.begin() + 2048, text.begin() + 2048 + 2 * 4096));
    EXPECT_EQ(a->cacheOwner, f);
    EXPECT_EQ(a->cachePosition, 2u * 4096); /* the tail's sector */
    /* The last, short sector from the cache, then past the end. */
    Bytes end(2000);
    // Starts at 12788 in a file of 13288 bytes, so 500 of the 2000 bytes asked for are delivered.
    EXPECT_EQ(VFileReadRange(f, 3 * 4096 + 500, end.data(), 2000), 500u);
    EXPECT_EQ(std::memcmp(end.data(), text.data() + 3 * 4096 + 500, 500), 0);
    EXPECT_EQ(VFileReadRange(f, (DWORD)text.size(), end.data(), 10), 0u);
    // Whole-sector reads must start on a sector border. 100 is not a multiple of 4096, so nothing
    // is read and the call reports a bad parameter.
    EXPECT_EQ(VFileReadSectors(f, 100, end.data(), 4096), 0u);
    EXPECT_EQ(VOsGetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    VFileCloseFile(f);
    VFileCloseArchive(a);
}

// The running CRC is of use only while the reads follow each other from the first byte on; the
// state shows when that holds.
TEST_F(File, CrcStateFollowsTheReads)
{
    const Bytes text = TextBytes(10000);
    HVARCHIVE a = Open(PutArchive("crc.vla", {Entry("t", text, vla::Method::Implode)}));
    HVFILE f = NULL;
    ASSERT_TRUE(VFileOpenFile(a, "t", 0, &f));
    Bytes got(10000);
    // Starts at 100, so the first bytes are missing and no CRC can be kept.
    EXPECT_EQ(VFileReadRange(f, 100, got.data(), 100), 100u);
    EXPECT_EQ(f->crcState, (DWORD)VFILE_CRC_OFF);
    // A read from 0 starts the sum afresh, even after it was turned off.
    EXPECT_EQ(VFileReadRange(f, 0, got.data(), 3000), 3000u);
    EXPECT_EQ(f->crcState, (DWORD)VFILE_CRC_ACCUMULATING);
    EXPECT_EQ(VFileReadRange(f, 3000, got.data() + 3000, 5000), 5000u);
    EXPECT_EQ(f->crcPosition, 8000u);
    // The sum stood at 8000 and this read starts at 9000. The gap of 1000 bytes makes the sum
    // useless, so it is turned off.
    EXPECT_EQ(VFileReadRange(f, 9000, got.data(), 10), 10u);
    EXPECT_EQ(f->crcState, (DWORD)VFILE_CRC_OFF);
    VFileCloseFile(f);
    VFileCloseArchive(a);
}

TEST_F(File, EncipheredSizeSPlusFive)
{
    // The second sector holds 5 bytes, which is one whole cipher word and one byte over.
    const Bytes data = Pattern(4096 + 5, 8);
    Bytes archive;
    std::string error;
    ASSERT_TRUE(vla::BuildArchive({Entry("odd", data, vla::Method::Stored, 0, true)}, vla::Options(), &archive,
                                  &error));
    /* The fifth byte of sector 1 is not enciphered: it stands in the clear. */
    EXPECT_EQ(archive[VFILE_HEADER_SIZE + 4096 + 4], data[4096 + 4]);
    EXPECT_NE(std::memcmp(archive.data() + VFILE_HEADER_SIZE + 4096, data.data() + 4096, 4), 0);
    HVARCHIVE a = Open(Put("odd.vla", archive));
    EXPECT_EQ(Load(a, "odd"), data);
    VFileCloseArchive(a);
}

TEST_F(File, SectorsAtTheEdges)
{
    /* Sizes 0, S and S + 1; and a compressed file whose last sector does
     * not shrink and is stored at full length. */
    vla::Image image;
    std::string error;
    // 4096 bytes of text, which shrink, followed by 700 noise bytes, which do not. One file thus
    // has a compressed and an uncompressed sector.
    Bytes tail = TextBytes(4096);
    const Bytes noise = Pattern(700, 2);
    tail.insert(tail.end(), noise.begin(), noise.end());
    ASSERT_TRUE(vla::BuildImage({Entry("zero", Bytes(), vla::Method::Implode), Entry("s", TextBytes(4096), vla::Method::Implode),
                                 Entry("s1", TextBytes(4097), vla::Method::Implode),
                                 Entry("tail", tail, vla::Method::Masked, VCOMP_HUFFMAN)},
                                vla::Options(), &image, &error));
    EXPECT_EQ(image.blocks[0].storedSize, 4u); /* a table of one value */
    HVARCHIVE a = Open(Put("edges.vla", vla::SerializeImage(image)));
    EXPECT_EQ(Load(a, "zero"), Bytes());
    EXPECT_EQ(Load(a, "s"), TextBytes(4096));
    EXPECT_EQ(Load(a, "s1"), TextBytes(4097));
    EXPECT_EQ(Load(a, "tail"), tail);
    HVFILE f = NULL;
    ASSERT_TRUE(VFileOpenFile(a, "s1", 0, &f));
    // 4097 bytes need a second sector for a single byte.
    EXPECT_EQ(f->sectorCount, 2u);
    VFileCloseFile(f);
    ASSERT_TRUE(VFileOpenFile(a, "tail", 0, &f));
    uint8_t buf[4];
    ASSERT_TRUE(VFileReadFile(f, buf, 1, NULL, NULL));
    // Neighbouring offsets in the sector table give a sector's stored length. Here it equals the
    // 700 bytes of the expanded sector, which marks it as stored without compression.
    EXPECT_EQ(f->sectorTable[2] - f->sectorTable[1], 700u); /* random bytes: stored */
    VFileCloseFile(f);
    VFileCloseArchive(a);
}

TEST_F(File, StoredLengthEqualToTheSectorIsTakenAsStored)
{
    /* A sector stored at full length is copied whatever its first byte
     * says, even a mask the dispatcher would refuse. */
    Bytes data = Pattern(4096, 6);
    // The first byte of a compressed sector of this method is its mask, so a reader that looked at
    // it before comparing lengths would fail on this data.
    data[0] = 0x7F;
    vla::Image image;
    std::string error;
    ASSERT_TRUE(vla::BuildImage({Entry("raw", data, vla::Method::Masked, VCOMP_HUFFMAN)}, vla::Options(), &image,
                                &error));
    // One sector needs a table of two offsets, 8 bytes, and the 4096 bytes follow at full length.
    EXPECT_EQ(image.blocks[0].storedSize, 8u + 4096);
    HVARCHIVE a = Open(Put("raw.vla", vla::SerializeImage(image)));
    EXPECT_EQ(Load(a, "raw"), data);
    VFileCloseArchive(a);
}

TEST_F(File, DecreasingSectorOffsetsAreRefusedAtOpen)
{
    vla::Options options;
    options.attributes = false;
    vla::Image image;
    std::string error;
    ASSERT_TRUE(vla::BuildImage({Entry("t", TextBytes(9000), vla::Method::Implode)}, options, &image, &error));
    /* Swap the first two sector offsets (the file is not enciphered). */
    uint8_t *table = image.bytes.data() + image.blocks[0].position;
    // Sector i lies between offsets i and i + 1. After the swap sector 0 would end before it
    // starts, and an unsigned subtraction would turn its length into a huge number.
    DWORD v0 = VFileGet32(table), v1 = VFileGet32(table + 4);
    VFilePut32(table, v1);
    VFilePut32(table + 4, v0);
    HVARCHIVE a = Open(Put("dec.vla", vla::SerializeImage(image)));
    HVFILE f = (HVFILE)1;
    EXPECT_FALSE(VFileOpenFile(a, "t", 0, &f));
    EXPECT_EQ(VOsGetLastError(), (DWORD)VELLUM_ERROR_NOT_ARCHIVE);
    EXPECT_EQ(f, nullptr);
    VFileCloseArchive(a);
}

TEST_F(File, EntriesPastTheFilesEndAreRefusedAndAShortReadGivesWhatArrived)
{
    /* Tables first, so that cutting the file cuts only data. */
    vla::Options options;
    options.attributes = false;
    options.names = false;
    options.tablesFirst = true;
    const Bytes stored = Pattern(20000, 3), packed = TextBytes(20000);
    vla::Image image;
    std::string error;
    ASSERT_TRUE(vla::BuildImage({Entry("stored", stored), Entry("packed", packed, vla::Method::Implode)}, options, &image,
                                &error));
    Bytes archive = vla::SerializeImage(image);
    // Cuts 15000 bytes into the data of "stored", which has 20000. "packed" lies wholly behind the
    // cut, and the tables in front of it stay intact, so the archive itself still opens.
    Bytes cut(archive.begin(), archive.begin() + image.blocks[0].position + 15000);
    HVARCHIVE a = Open(Put("cut.vla", cut));
    ASSERT_NE(a, nullptr);
    for (const char *name : {"stored", "packed"}) {
        HVFILE f = (HVFILE)1;
        EXPECT_FALSE(VFileOpenFile(a, name, 0, &f)) << name;
        EXPECT_EQ(VOsGetLastError(), (DWORD)VELLUM_ERROR_NOT_ARCHIVE) << name;
        EXPECT_EQ(f, nullptr);
        BOOL ok = TRUE;
        Load(a, name, &ok);
        EXPECT_FALSE(ok) << name;
    }
    VFileCloseArchive(a);

    /* A file that ends early after the entry was opened: the reader never
     * reads past the size it took at open, so a smaller one stands in. */
    a = Open(Put("whole.vla", archive));
    HVFILE f = NULL;
    ASSERT_TRUE(VFileOpenFile(a, "stored", 0, &f));
    // Lowers the size that the open archive believes in, after the entry passed its check at open.
    // The read then stops at byte 15000, inside the fourth sector, and must deliver exactly the
    // bytes up to there.
    a->fileSize = image.blocks[0].position + 15000;
    Bytes got(20000);
    DWORD count = 0;
    EXPECT_FALSE(VFileReadFile(f, got.data(), 20000, &count, NULL));
    EXPECT_EQ(VOsGetLastError(), (DWORD)ERROR_HANDLE_EOF);
    EXPECT_EQ(count, 15000u);
    EXPECT_EQ(std::memcmp(got.data(), stored.data(), 15000), 0);
    VFileCloseFile(f);
    VFileCloseArchive(a);
}

TEST_F(File, AttributesOfTheWrongSizeAreIgnored)
{
    vla::Options options;
    options.attributes = false;
    vla::Image image;
    std::string error;
    /* Flags announce both arrays, the size holds only the CRCs (of 2 blocks). */
    Bytes attributes(8 + 4 * 3, 0);
    VFilePut32(attributes.data() + 4, VFILE_ATTR_HAS_CRC | VFILE_ATTR_HAS_TIME);
    VFilePut32(attributes.data() + 8, 0x1234);
    ASSERT_TRUE(vla::BuildImage({Entry("f", TextBytes(10)), Entry(VFILE_ATTRIBUTES_NAME, attributes)}, options, &image,
                                &error));
    HVARCHIVE a = Open(Put("attr.vla", vla::SerializeImage(image)));
    // The CRC 0x1234 would fit, but an entry whose size does not match its flags is dropped as a
    // whole, so no block gets a CRC.
    for (DWORD i = 0; i < a->blockCount; i++)
        EXPECT_EQ(a->blockTable[i].crc, 0u);
    VFileCloseArchive(a);

    /* The right size: CRCs and times are taken. */
    attributes.assign(8 + 12 * 3, 0);
    VFilePut32(attributes.data() + 4, VFILE_ATTR_HAS_CRC | VFILE_ATTR_HAS_TIME);
    // This has to be the true CRC, because loading "f" below checks it and a wrong one would end
    // the process.
    VFilePut32(attributes.data() + 8, vla::Crc32(TextBytes(10).data(), 10));
    // The times start at 20, behind three CRCs; block 0 has its low half at 20 and its high half
    // at 24.
    VFilePut32(attributes.data() + 8 + 12, 0xAABBCCDD);
    VFilePut32(attributes.data() + 8 + 16, 0x01020304);
    ASSERT_TRUE(vla::BuildImage({Entry("f", TextBytes(10)), Entry(VFILE_ATTRIBUTES_NAME, attributes)}, options, &image,
                                &error));
    a = Open(Put("attr2.vla", vla::SerializeImage(image)));
    EXPECT_EQ(a->blockTable[0].crc, vla::Crc32(TextBytes(10).data(), 10));
    EXPECT_EQ(a->blockTable[0].timeLow, 0xAABBCCDDu);
    EXPECT_EQ(a->blockTable[0].timeHigh, 0x01020304u);
    EXPECT_EQ(Load(a, "f"), TextBytes(10));
    VFileCloseArchive(a);
}

TEST_F(File, AdpcmSectorsTurnTheCrcOff)
{
    const Bytes wave = WaveFile(20000, 1);
    HVARCHIVE a = Open(PutArchive("adpcm.vla", {Entry("w.wav", wave, vla::Method::Masked, VCOMP_ADPCM_MONO |
                                                                                         VCOMP_HUFFMAN)}));
    HVFILE f = NULL;
    ASSERT_TRUE(VFileOpenFile(a, "w.wav", 0, &f));
    ASSERT_TRUE(f->crcCheck);
    Bytes got(wave.size());
    // ADPCM is lossy, so the expanded bytes cannot match a CRC taken from the original. Meeting
    // such a sector must turn the check off, or the read would report sound data as corrupt.
    ASSERT_TRUE(VFileReadFile(f, got.data(), (DWORD)got.size(), NULL, NULL));
    EXPECT_EQ(f->crcState, (DWORD)VFILE_CRC_OFF);
    /* Lossy, but the header is exact and the samples are near. */
    EXPECT_EQ(std::memcmp(got.data(), wave.data(), 44), 0);
    EXPECT_NE(got, wave);
    VFileCloseFile(f);
    VFileCloseArchive(a);
}

TEST_F(File, DiskFilesAndRawHandles)
{
    const Bytes text = TextBytes(2000);
    std::string path = PutArchive("disk.vla", {Entry("note.txt", text), Entry("packed", text, vla::Method::Implode)});
    std::string diskFile = Put("note.txt", Pattern(77, 1));
    HVARCHIVE a = Open(path);

    /* 0x1 with an anchored name: the disk file, named as given. */
    HVFILE f = NULL;
    ASSERT_TRUE(VFileOpenFile(a, diskFile.c_str(), VFILE_OPEN_DISK, &f));
    // A file on disk has no archive behind it, and the null pointer tells the two kinds of handle
    // apart.
    EXPECT_EQ(f->archive, nullptr);
    EXPECT_STREQ(f->name, diskFile.c_str());
    DWORD high = 9;
    EXPECT_EQ(VFileGetFileSize(f, &high), 77u);
    EXPECT_EQ(high, 0u);
    Bytes got(77);
    DWORD count = 0;
    // A read that ends exactly at the end of the file succeeds; the read after it, with nothing
    // left, fails with the end-of-file error.
    EXPECT_TRUE(VFileReadFile(f, got.data(), 77, &count, NULL));
    EXPECT_EQ(got, Pattern(77, 1));
    EXPECT_FALSE(VFileReadFile(f, got.data(), 1, &count, NULL));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(VOsGetLastError(), (DWORD)ERROR_HANDLE_EOF);
    VFileCloseFile(f);

    /* Without a disk flag the archive's file. */
    EXPECT_EQ(Load(a, "note.txt"), text);

    /* A raw handle stands at the stored file's first byte. */
    HANDLE raw = INVALID_HANDLE_VALUE;
    // In raw mode the call stores an operating system handle where a file handle would go, hence
    // the cast. Such a handle is closed with VOsCloseHandle and not with VFileCloseFile.
    ASSERT_TRUE(VFileOpenFile(a, "note.txt", VFILE_OPEN_RAW, (HVFILE *)&raw));
    char first[16];
    DWORD done = 0;
    ASSERT_TRUE(VOsReadFile(raw, first, 16, &done));
    EXPECT_EQ(std::memcmp(first, text.data(), 16), 0);
    VOsCloseHandle(raw);
    VFileCloseArchive(a);
}

TEST_F(File, ADiskFileOf4GiBOrMoreIsNotLoadedAsItsLowPart)
{
    /* A sparse file: its size passes 4 GiB by 10 bytes, and only those
     * 10 bytes (and the first) are written. */
    std::string path = dir_.Path("huge.bin");
    HANDLE h = VOsCreateFile(path.c_str(), GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    EXPECT_TRUE(VOsWriteFile(h, "x", 1, &written));
    // The high half 1 with a low half of 0 is position 4 GiB. The ten bytes written there make the
    // size 1 in the high half and 10 in the low half.
    LONG high = 1;
    EXPECT_EQ(VOsSetFilePointer(h, 0, &high, FILE_BEGIN), 0u);
    EXPECT_TRUE(VOsWriteFile(h, "0123456789", 10, &written));
    VOsCloseHandle(h);

    HVFILE f = NULL;
    ASSERT_TRUE(VFileOpenFile(NULL, path.c_str(), VFILE_OPEN_DISK, &f));
    DWORD sizeHigh = 0;
    EXPECT_EQ(VFileGetFileSize(f, &sizeHigh), 10u);
    EXPECT_EQ(sizeHigh, 1u);
    VFileCloseFile(f);

    // The size does not fit in 32 bits, so the load must fail. Looking at the low half alone would
    // allocate 10 bytes and report success. Buffer and size start with dummy values to show that
    // both are cleared.
    for (DWORD extra : {0u, 1u}) {
        SCOPED_TRACE(extra);
        void *buffer = (void *)&written;
        DWORD size = 7;
        EXPECT_FALSE(VFileLoadFile(NULL, path.c_str(), &buffer, &size, extra, VFILE_OPEN_DISK, NULL));
        EXPECT_EQ(VOsGetLastError(), (DWORD)ERROR_NOT_ENOUGH_MEMORY);
        EXPECT_EQ(buffer, nullptr);
        EXPECT_EQ(size, 0u);
        if (buffer != NULL)
            VMemFree(buffer, NULL, 0, 0);
    }
}

TEST_F(File, MethodsGiveTheSameBytes)
{
    /* Made by `vla create` itself, one archive for every method. */
    const Bytes text = TextBytes(50000);
    WriteWholeFile(dir_.system() + "/content.txt", AsString(text));
    const Bytes wave = WaveFile(30000, 2);
    WriteWholeFile(dir_.system() + "/sound.wav", AsString(wave));
    std::string archivePath = dir_.system() + "/methods.vla";
    std::string content = dir_.system() + "/content.txt";
    std::string sound = dir_.system() + "/sound.wav";
    // Each "--as" gives the name under which the next file is stored, so the same content goes in
    // six times with different options, followed by one sound file.
    std::vector<std::string> argv = {"vla", "create", "--sector-size", "4096", archivePath,
                                     "--as", "stored", content,
                                     "-e", "--as", "enciphered", content,
                                     "-k", "--as", "adjusted", content,
                                     "-E", "-m", "implode", "--as", "imploded", content,
                                     "-m", "huffman", "--as", "huffman", content,
                                     "-k", "-m", "mask:huffman+implode", "--as", "chain", content,
                                     "-E", "-m", "adpcm-stereo", "--as", "sound.wav", sound};
    // VlaMain takes writable char pointers like a real main. They point into the strings of
    // `argv`, which must not change while they are in use.
    std::vector<char *> args;
    for (std::string &s : argv)
        args.push_back(&s[0]);
    ASSERT_EQ(VlaMain((int)args.size(), args.data()), 0);

    HVARCHIVE a = Open(dir_.Path("methods.vla"));
    for (const char *name : {"stored", "enciphered", "adjusted", "imploded", "huffman", "chain"}) {
        HVARCHIVE in = NULL;
        BLOCKENTRY *e = VFileFindEntry(a, name, 0, &in);
        ASSERT_NE(e, nullptr) << name;
        EXPECT_NE(e->crc, 0u) << name;
        // Loading also checks the CRC, which the line above has shown to be present.
        EXPECT_EQ(Load(a, name), text) << name;
    }
    EXPECT_LT(VFileFindEntry(a, "imploded", 0, NULL)->storedSize, 50000u / 2);
    // The low 8 bits, which hold the compression method, are masked away. "-k" alone sets both the
    // enciphered and the adjusted flag.
    EXPECT_EQ(VFileFindEntry(a, "chain", 0, NULL)->flags & 0xFFFFFF00u,
              VFILE_FLAG_EXISTS | VFILE_FLAG_KEY_ADJUSTED | VFILE_FLAG_ENCIPHERED | VFILE_FLAG_COMPRESSED);
    // The sound is packed with a lossy method, so just its length and its 44-byte header can be
    // compared.
    Bytes sound_ = Load(a, "sound.wav");
    ASSERT_EQ(sound_.size(), wave.size());
    EXPECT_EQ(std::memcmp(sound_.data(), wave.data(), 44), 0);
    VFileCloseArchive(a);
}

/* A read that fails: under mode 0 at once, under mode 1 as often as the
 * callback asks, under mode 2 through the critical-error display. */
DWORD g_attempts[8];
// Counts the callback's calls and is the next free index in g_attempts. It has to be set to 0
// before each use.
DWORD g_attemptCount;

// Returning TRUE asks for another try. Attempts are numbered from 0, so this answers yes to 0 and
// 1 and no to 2, which makes three calls in all.
BOOL RetryTwice(const char *fileName, DWORD errorCode, DWORD attempt)
{
    EXPECT_STREQ(fileName, "named.vla");
    EXPECT_EQ(errorCode, (DWORD)ERROR_INVALID_HANDLE);
    if (g_attemptCount < 8)
        g_attempts[g_attemptCount++] = attempt;
    return attempt < 2;
}

TEST_F(File, ReadErrorModes)
{
    char buffer[16];
    DWORD cache = 0, done = 99;
    // An invalid handle makes the read fail on any machine without a damaged disk. `done` starts
    // at 99 to show that a failure sets it to 0.
    EXPECT_FALSE(VFileReadAt(0, &cache, INVALID_HANDLE_VALUE, buffer, 16, &done, "named.vla"));
    EXPECT_EQ(VOsGetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    EXPECT_EQ(done, 0u);

    g_attemptCount = 0;
    VFileSetReadErrorMode(VFILE_READ_ERROR_CALLBACK, RetryTwice);
    EXPECT_FALSE(VFileReadAt(0, &cache, INVALID_HANDLE_VALUE, buffer, 16, &done, "named.vla"));
    EXPECT_EQ(VOsGetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    ASSERT_EQ(g_attemptCount, 3u);
    EXPECT_EQ(g_attempts[0], 0u);
    EXPECT_EQ(g_attempts[2], 2u);
    // Callback mode without a callback must not call through the null pointer; the read fails as
    // it does in mode FAIL.
    VFileSetReadErrorMode(VFILE_READ_ERROR_CALLBACK, NULL);
    EXPECT_FALSE(VFileReadAt(0, &cache, INVALID_HANDLE_VALUE, buffer, 16, &done, "named.vla"));
    VFileSetReadErrorMode(VFILE_READ_ERROR_FAIL, NULL);

    std::string record = dir_.system() + "/readbox.txt";
    if (const char *inherited = std::getenv("VELLUM_MESSAGE_BOX_RECORD"))
        record = inherited;
    SetEnv("VELLUM_MESSAGE_BOX", "ok");
    SetEnv("VELLUM_MESSAGE_BOX_RECORD", record.c_str());
    // The child is expected to leave with code 1 from inside the failing read. The exit with code
    // 0 is reached only when the read returns, and then the test fails.
    EXPECT_EXIT(
        {
            VFileSetReadErrorMode(VFILE_READ_ERROR_DISPLAY, NULL);
            VFileReadAt(0, &cache, INVALID_HANDLE_VALUE, buffer, 16, &done, "named.vla");
            std::exit(0);
        },
        ::testing::ExitedWithCode(1), "");
    SetEnv("VELLUM_MESSAGE_BOX", NULL);
    SetEnv("VELLUM_MESSAGE_BOX_RECORD", NULL);
    // The child's message box text can reach the parent only through this file, as the two
    // processes share no memory.
    const std::string box = ReadWholeFile(record);
    EXPECT_NE(box.find("named.vla"), std::string::npos) << box;
}

/* A wrong CRC in "(attributes)" ends the process (in a child). */
TEST_F(File, WrongCrcEndsTheProcess)
{
    vla::Image image;
    std::string error;
    ASSERT_TRUE(vla::BuildImage({Entry("bad.txt", TextBytes(1000))}, vla::Options(), &image, &error));
    Bytes archive = vla::SerializeImage(image);
    /* "(attributes)" is the last block, stored in the clear: flip the CRC of
     * block 0. */
    const vla::Block &attributes = image.blocks.back();
    // The CRCs start 8 bytes into the entry, so this changes the lowest byte of block 0's CRC. The
    // file's own data stays intact; only the value it is compared with is wrong.
    archive[attributes.position + 8] ^= 0x55;
    std::string path = Put("badcrc.vla", archive);
    /* A child that runs the test afresh (the Windows face) keeps the
     * parent's record file. */
    std::string record = dir_.system() + "/box.txt";
    if (const char *inherited = std::getenv("VELLUM_MESSAGE_BOX_RECORD"))
        record = inherited;
    SetEnv("VELLUM_MESSAGE_BOX", "ok");
    SetEnv("VELLUM_MESSAGE_BOX_RECORD", record.c_str());
    EXPECT_EXIT(
        {
            HVARCHIVE a = NULL;
            VFileSetReadErrorMode(VFILE_READ_ERROR_FAIL, NULL);
            VFileOpenArchive(path.c_str(), 0, 0, &a);
            void *buffer = NULL;
            VFileLoadFile(a, "bad.txt", &buffer, NULL, 0, 0, NULL);
            std::exit(0);
        },
        ::testing::ExitedWithCode(1), "");
    SetEnv("VELLUM_MESSAGE_BOX", NULL);
    SetEnv("VELLUM_MESSAGE_BOX_RECORD", NULL);
    /* The box the child answered names the error and the file. */
    const std::string box = ReadWholeFile(record);
    EXPECT_NE(box.find("The file data is corrupt."), std::string::npos) << box;
    EXPECT_NE(box.find("bad.txt"), std::string::npos) << box;
}

} // namespace

namespace {

/* One-entry archives whose block entry or sector table claims more than
 * the file can hold. */
TEST_F(File, EntriesThatCannotLieInTheFileAreRefusedAtOpen)
{
    // Leaving out the extra entries makes "big" the sole block, so the damage cannot fall on
    // anything else.
    vla::Options options;
    options.attributes = false;
    options.names = false;
    // Each `damage` edits the image after it was built and before it is saved, so the header and
    // tables are consistent apart from that one change.
    struct Case {
        const char *what;
        vla::Method method;
        std::function<void(vla::Image *)> damage;
    } cases[] = {
        {"stored size with a flipped high bit", vla::Method::Stored,
         [](vla::Image *i) { i->blocks[0].fileSize ^= 0x80000000u; }},
        {"stored data moved past the end", vla::Method::Stored,
         [](vla::Image *i) { i->blocks[0].position += 0x10000; }},
        {"compressed size whose sector table cannot fit", vla::Method::Implode,
         [](vla::Image *i) { i->blocks[0].fileSize = 0xFFFFFFF0u; }},
        {"last sector offset past the end", vla::Method::Implode,
         [](vla::Image *i) {
             // Three sectors have four offsets, 0 to 3, and number 3 is the end of the last
             // sector.
             uint8_t *table = i->bytes.data() + i->blocks[0].position;
             VFilePut32(table + 4 * 3, 0x7FFFFFF0u);
         }},
        {"sectors stored in no bytes", vla::Method::Implode,
         [](vla::Image *i) {
             /* 1 GiB of 4096-byte sectors, every offset the table's end. */
             const uint32_t sectors = (1u << 30) / 4096;
             vla::Block &b = i->blocks[0];
             b.fileSize = 1u << 30;
             i->bytes.resize(b.position);
             for (uint32_t s = 0; s <= sectors; s++) {
                 uint8_t word[4];
                 VFilePut32(word, (sectors + 1) * 4);
                 i->bytes.insert(i->bytes.end(), word, word + 4);
             }
             b.storedSize = (sectors + 1) * 4;
         }},
    };
    for (const Case &c : cases) {
        vla::Image image;
        std::string error;
        ASSERT_TRUE(vla::BuildImage({Entry("big", TextBytes(3 * 4096), c.method)}, options, &image, &error));
        c.damage(&image);
        // The damage sits in an entry and not in the header, so the archive opens and the refusal
        // must come when the file is opened.
        HVARCHIVE a = Open(Put("damaged.vla", vla::SerializeImage(image)));
        ASSERT_NE(a, nullptr) << c.what;
        HVFILE f = (HVFILE)1;
        EXPECT_FALSE(VFileOpenFile(a, "big", 0, &f)) << c.what;
        EXPECT_EQ(VOsGetLastError(), (DWORD)VELLUM_ERROR_NOT_ARCHIVE) << c.what;
        EXPECT_EQ(f, nullptr) << c.what;
        /* The whole-file load would otherwise size its block by the claim. */
        BOOL ok = TRUE;
        // Reports the same error as the plain open, and not a lack of memory, which shows that the
        // refusal comes before the block is allocated.
        EXPECT_TRUE(Load(a, "big", &ok).empty()) << c.what;
        EXPECT_FALSE(ok) << c.what;
        EXPECT_EQ(VOsGetLastError(), (DWORD)VELLUM_ERROR_NOT_ARCHIVE) << c.what;
        VFileCloseArchive(a);
    }
}

/* A one-sector imploded file whose stream holds only `produced` of its
 * 4096 bytes (an archive without "(attributes)", so no CRC tells). */
Bytes ShortSectorArchive(uint32_t produced)
{
    Bytes text = TextBytes(4096);
    Bytes stream(4096);
    std::vector<char> work(VIMPLODE_IMPLODE_WORK_SIZE);
    // The cursor hands implode its output buffer and its input. The input length is `produced`, so
    // the compressor sees the end of the data there and closes the stream properly.
    CURSORREC cursor = {stream.data(), 0, (DWORD)stream.size(), text.data(), 0, produced};
    unsigned int mode = VIMPLODE_MODE_BINARY, dictionary = 4096;
    implode(VCompReadInput, VCompWriteOutput, work.data(), &cursor, &mode, &dictionary);
    // The cursor's output position is the number of compressed bytes written.
    stream.resize(cursor.outputPos);

    vla::Options options;
    options.attributes = false;
    options.names = false;
    vla::Image image;
    std::string error;
    EXPECT_TRUE(vla::BuildImage({Entry("short", text, vla::Method::Implode)}, options, &image, &error));
    // Shift 0 means 512 bytes, so shift 3 gives 4096 and the file is a single sector.
    image.sectorShift = 3;
    vla::Block &b = image.blocks[0];
    image.bytes.resize(b.position);
    uint8_t table[8];
    // One sector has two offsets: it starts at 8, right behind this table, and ends after the
    // stream.
    VFilePut32(table, 8);
    VFilePut32(table + 4, 8 + (uint32_t)stream.size());
    image.bytes.insert(image.bytes.end(), table, table + 8);
    image.bytes.insert(image.bytes.end(), stream.begin(), stream.end());
    b.storedSize = 8 + (uint32_t)stream.size();
    return vla::SerializeImage(image);
}

TEST_F(File, ASectorThatExpandsShortIsCorruptData)
{
    std::string path = Put("short.vla", ShortSectorArchive(1000));
    /* Quietly opened, as the archive tool opens it: the read fails. */
    HVARCHIVE a = Open(path);
    ASSERT_NE(a, nullptr);
    // These two are the module's inner calls and are made here with the lock held, because the
    // public open gives no chance to set the flag below before data is read.
    VFileLock();
    HVFILE f = VFileOpenEntry(a, VFileFindInArchive(a, "short"), "short");
    VFileUnlock();
    ASSERT_NE(f, nullptr);
    // Must be set before the first read. With it a corrupt sector gives an error code; without it
    // the process ends, as the last part of this test shows.
    f->quietCorrupt = 1;
    Bytes got(4096);
    DWORD count = 0;
    EXPECT_FALSE(VFileReadFile(f, got.data(), 4096, &count, NULL));
    EXPECT_EQ(VOsGetLastError(), (DWORD)VELLUM_ERROR_FILE_CORRUPT);
    VFileCloseFile(f);
    /* A whole stream still reads. */
    std::string whole = Put("whole.vla", ShortSectorArchive(4096));
    HVARCHIVE b = Open(whole);
    // Both archives hold a file named "short", so the load names the archive it means.
    EXPECT_EQ(Load(b, "short"), TextBytes(4096));
    VFileCloseArchive(b);
    VFileCloseArchive(a);

    /* Otherwise the critical-error display ends the process, as for a CRC
     * mismatch. */
    std::string record = dir_.system() + "/shortbox.txt";
    if (const char *inherited = std::getenv("VELLUM_MESSAGE_BOX_RECORD"))
        record = inherited;
    SetEnv("VELLUM_MESSAGE_BOX", "ok");
    SetEnv("VELLUM_MESSAGE_BOX_RECORD", record.c_str());
    // Here the file is loaded through the public call, with the flag unset, so the child has to
    // end with code 1 before it reaches its own exit.
    EXPECT_EXIT(
        {
            HVARCHIVE child = NULL;
            VFileSetReadErrorMode(VFILE_READ_ERROR_FAIL, NULL);
            VFileOpenArchive(path.c_str(), 0, 0, &child);
            void *buffer = NULL;
            VFileLoadFile(child, "short", &buffer, NULL, 0, 0, NULL);
            std::exit(0);
        },
        ::testing::ExitedWithCode(1), "");
    SetEnv("VELLUM_MESSAGE_BOX", NULL);
    SetEnv("VELLUM_MESSAGE_BOX_RECORD", NULL);
    EXPECT_NE(ReadWholeFile(record).find("The file data is corrupt."), std::string::npos);
}

} // namespace
