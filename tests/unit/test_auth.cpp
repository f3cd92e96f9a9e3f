/*
 * test_auth.cpp -- the archive signature check: archives signed with the
 * test keys (512 and 2048 bits) verify; changed bytes, unusable signature
 * files, unknown keys, a missing key resource or cryptographic library and
 * signature files or archive ends past the end of the file are refused with
 * their result codes and error 1244.
 *
 * Fixtures are signed at test time: on the native face with the signing
 * code of `vla sign`, on the Windows face through CryptoAPI with the same
 * private keys (the cross build has no OpenSSL).  The keys come from the
 * test binary's resources (cmake/VellumKeys.cmake).
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"
#include "tools/vla/writer.h"
#include "vellum/file/auth.h"
#include "vellum/file/internal.h"
#include "vellum/mem/mem.h"
#include "vellum/os/crypto.h"
#include "vellum/os/error.h"
#include "vellum/os/file.h"
#include "vellum/os/library.h"
#include "vellum/os/module.h"
#include "vellum/os/sync.h"
#ifdef VLA_SIGNING
#include "tools/vla/signing.h"
#include "tools/vla/vla.h"
#endif

namespace {

typedef std::vector<uint8_t> Bytes;

struct TestKey {
    unsigned bits;
    const char *publicName; /* type 256 */
    const char *pemName;    /* type 270 */
    const char *blobName;   /* type 270: the private-key blob */
};

const TestKey kKey512 = {512, "AUTHTEST512", "AUTHTEST512PEM", "AUTHTEST512PRIV"};
const TestKey kKey2048 = {2048, "AUTHTEST2048", "AUTHTEST2048PEM", "AUTHTEST2048PRIV"};

#ifdef _WIN32
typedef BOOL(VOS_WINAPI *CRYPTSIGNHASHPROC)(HCRYPTHASH hash, DWORD keySpec, const char *description,
                                             DWORD flags, BYTE *signature, DWORD *length);

/*
 * Signs through CryptoAPI: the digest of the three pieces and the private
 * key's blob imported into a context of its own.  The signature comes out
 * least significant byte first, as it is stored.
 */
Bytes CryptoApiSign(const Bytes &file, size_t header, uint32_t sigPos, uint32_t sigSize,
                    uint32_t archiveSize, const Bytes &privateBlob)
{
    HMODULE advapi = VOsLoadLibrary(VOS_CRYPT_LIBRARY);
    auto acquire = (VOSCRYPTACQUIRECONTEXTPROC)VOsGetProcAddress(advapi, "CryptAcquireContextA");
    auto release = (VOSCRYPTRELEASECONTEXTPROC)VOsGetProcAddress(advapi, "CryptReleaseContext");
    auto import = (VOSCRYPTIMPORTKEYPROC)VOsGetProcAddress(advapi, "CryptImportKey");
    auto destroyKey = (VOSCRYPTDESTROYKEYPROC)VOsGetProcAddress(advapi, "CryptDestroyKey");
    auto create = (VOSCRYPTCREATEHASHPROC)VOsGetProcAddress(advapi, "CryptCreateHash");
    auto hashData = (VOSCRYPTHASHDATAPROC)VOsGetProcAddress(advapi, "CryptHashData");
    auto destroyHash = (VOSCRYPTDESTROYHASHPROC)VOsGetProcAddress(advapi, "CryptDestroyHash");
    auto sign = (CRYPTSIGNHASHPROC)VOsGetProcAddress(advapi, "CryptSignHashA");
    Bytes signature;
    HCRYPTPROV provider = 0;
    HCRYPTKEY key = 0;
    HCRYPTHASH hash = 0;
    if (acquire(&provider, NULL, MS_DEF_PROV_A, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)
        && import(provider, privateBlob.data(), (DWORD)privateBlob.size(), 0, 0, &key)
        && create(provider, CALG_MD5, 0, 0, &hash)) {
        Bytes zeros(sigSize, 0);
        const BYTE *base = file.data() + header;
        DWORD length = 0;
        bool ok = hashData(hash, base, sigPos, 0) && hashData(hash, zeros.data(), sigSize, 0)
                  && (sigPos + sigSize >= archiveSize
                      || hashData(hash, base + sigPos + sigSize, archiveSize - sigPos - sigSize, 0))
                  && sign(hash, AT_SIGNATURE, NULL, 0, NULL, &length);
        signature.assign(length, 0);
        if (!ok || !sign(hash, AT_SIGNATURE, NULL, 0, signature.data(), &length))
            signature.clear();
    }
    EXPECT_FALSE(signature.empty()) << "CryptoAPI signing failed: " << std::hex << VOsGetLastError();
    if (hash)
        destroyHash(hash);
    if (key)
        destroyKey(key);
    if (provider)
        release(provider, 0);
    VOsFreeLibrary(advapi);
    return signature;
}
#endif

/*
 * Signs the placeholder "(signature)" of an archive in `file` (header at
 * `header`; its signature file at relative position sigPos).
 */
void SignInPlace(Bytes *file, size_t header, uint32_t sigPos, const TestKey &key)
{
    uint32_t sigSize = VFILE_SIGNATURE_HEADER_SIZE + key.bits / 8;
#ifdef VLA_SIGNING
    (void)sigPos;
    (void)sigSize;
    Bytes pem = ModuleResource("#270", key.pemName);
    ASSERT_FALSE(pem.empty());
    size_t before = file->size();
    std::string error;
    ASSERT_TRUE(vla::SignArchive(file, std::string(pem.begin(), pem.end()), &error)) << error;
    ASSERT_EQ(file->size(), before) << "the placeholder was not signed in place";
#else
    uint32_t archiveSize = VFileGet32(file->data() + header + VFILE_HDR_ARCHIVE_SIZE);
    Bytes signature = CryptoApiSign(*file, header, sigPos, sigSize, archiveSize,
                                    ModuleResource("#270", key.blobName));
    ASSERT_EQ(signature.size(), sigSize - VFILE_SIGNATURE_HEADER_SIZE);
    std::copy(signature.begin(), signature.end(),
              file->begin() + (long)(header + sigPos + VFILE_SIGNATURE_HEADER_SIZE));
#endif
}

struct Outcome {
    BOOL ok;
    DWORD result;
    DWORD error;
};

std::ostream &operator<<(std::ostream &out, const Outcome &o)
{
    return out << "{ok " << o.ok << ", result " << o.result << ", error " << o.error << "}";
}

bool operator==(const Outcome &a, const Outcome &b)
{
    return a.ok == b.ok && a.result == b.result && a.error == b.error;
}

const Outcome kVerified = {TRUE, VFILE_AUTH_VERIFIED, 0};
const Outcome kBad = {FALSE, VFILE_AUTH_BAD_SIGNATURE, ERROR_NOT_AUTHENTICATED};
const Outcome kUnsigned = {FALSE, VFILE_AUTH_NO_SIGNATURE, ERROR_NOT_AUTHENTICATED};
const Outcome kUnknownKey = {FALSE, VFILE_AUTH_UNKNOWN_KEY, ERROR_NOT_AUTHENTICATED};
const Outcome kUnchecked = {FALSE, VFILE_AUTH_UNCHECKED, ERROR_NOT_AUTHENTICATED};

/* A fixture archive: the file's bytes and where its parts lie. */
struct Fixture {
    Bytes file;
    size_t header = 0;
    uint32_t sigPos = 0;  /* relative to the header */
    uint32_t sigSize = 0;
};

vla::FileEntry Entry(const std::string &name, Bytes data, uint16_t locale = 0)
{
    vla::FileEntry s;
    s.name = name;
    s.data = std::move(data);
    s.locale = locale;
    return s;
}

class Auth : public ::testing::Test {
protected:
    void SetUp() override
    {
        VFileSetReadErrorMode(VFILE_READ_ERROR_FAIL, NULL);
        VFileLock();
        VFileBuildCipherTable();
        VFileUnlock();
    }
    void TearDown() override
    {
        EXPECT_TRUE(VListIsEmpty(&g_vfileArchives));
        VFileShutdown();
    }

    /*
     * An archive of a few files and a "(signature)" of `sigData` (zeros of
     * the key's size when empty), behind a small program when `program`
     * is set.  `shape` may change the tables before they are written.
     */
    Fixture Make(const TestKey &key, bool program = false, Bytes sigData = Bytes(),
                 void (*shape)(vla::Image *, size_t sigBlock) = NULL, vla::Options options = vla::Options())
    {
        if (sigData.empty())
            sigData.assign(VFILE_SIGNATURE_HEADER_SIZE + key.bits / 8, 0);
        std::vector<vla::FileEntry> files = {Entry("readme.txt", Bytes(300, 'r')),
                                            Entry("data\\blob.bin", Pattern(blobSize_, 7)),
                                            Entry(VFILE_SIGNATURE_NAME, sigData)};
        vla::Image image;
        std::string error;
        Fixture f;
        EXPECT_TRUE(vla::BuildImage(files, options, &image, &error)) << error;
        if (shape)
            shape(&image, 2);
        f.sigPos = image.blocks[2].position;
        f.sigSize = (uint32_t)sigData.size();
        Bytes archive = vla::SerializeImage(image);
        if (program) {
            Bytes exe = Pattern(3000, 99);
            f.file = vla::Attach(exe, archive);
            f.header = f.file.size() - archive.size();
        } else {
            f.file = archive;
        }
        return f;
    }

    Fixture MakeSigned(const TestKey &key, bool program = false)
    {
        Fixture f = Make(key, program);
        SignInPlace(&f.file, f.header, f.sigPos, key);
        return f;
    }

    std::string Put(const Bytes &bytes)
    {
        std::string name = "a" + std::to_string(count_++) + ".vla";
        WriteWholeFile(dir_.system() + "/" + name, std::string(bytes.begin(), bytes.end()));
        return dir_.Path(name);
    }

    /* Opens the bytes as an archive and checks it against `keys` (NULL:
     * the program's own key table). */
    Outcome Check(const Bytes &bytes, const VFILEAUTHKEY *keys = NULL, DWORD keyCount = 0)
    {
        HVARCHIVE archive = NULL;
        Outcome o = {FALSE, 99, 0};
        if (!VFileOpenArchive(Put(bytes).c_str(), 0, 0, &archive)) {
            ADD_FAILURE() << "the fixture does not open: " << VOsGetLastError();
            return o;
        }
        VOsSetLastError(0);
        o.ok = keys ? VFileAuthenticateArchiveWithKeys(archive, keys, keyCount, &o.result)
                    : VFileAuthenticateArchive(archive, &o.result);
        o.error = o.ok ? 0 : VOsGetLastError();
        VFileCloseArchive(archive);
        return o;
    }

    /* The table whose key 0 is the test key's public resource. */
    Outcome CheckWith(const Bytes &bytes, const TestKey &key)
    {
        VFILEAUTHKEY row = {key.publicName, VFILE_AUTH_VERIFIED, NULL, 0};
        return Check(bytes, &row, 1);
    }

    ScratchDir dir_;
    int count_ = 0;
    size_t blobSize_ = 20000;
};

// ---------------------------------------------------------------------------

TEST_F(Auth, SignedArchivesVerifyWithBothKeySizes)
{
    for (const TestKey *key : {&kKey512, &kKey2048}) {
        for (bool program : {false, true}) {
            Fixture f = MakeSigned(*key, program);
            EXPECT_EQ(CheckWith(f.file, *key), kVerified) << key->bits << " bits, program " << program;
            /* The key given as a blob serves as well as the resource. */
            Bytes blob = ModuleResource("#256", key->publicName);
            VFILEAUTHKEY row = {"UNUSED", 7, blob.data(), (DWORD)blob.size()};
            EXPECT_EQ(Check(f.file, &row, 1), (Outcome{TRUE, 7, 0})) << key->bits;
        }
    }
    /* A signature made with one key does not pass under the other. */
    EXPECT_EQ(CheckWith(MakeSigned(kKey512).file, kKey2048), kBad);
}

/* Archives that the build made and signed with `vla sign` (a native
 * program on both faces): under Wine their signatures meet CryptoAPI. */
TEST_F(Auth, ArchivesSignedByTheTool)
{
    for (const TestKey *key : {&kKey512, &kKey2048}) {
        Bytes archive = ModuleResource("#271", key->bits == 512 ? "AUTHSIGNED512" : "AUTHSIGNED2048");
        ASSERT_FALSE(archive.empty());
        EXPECT_EQ(CheckWith(archive, *key), kVerified) << key->bits;
        Bytes changed = archive;
        changed[VFILE_HEADER_SIZE + 10] ^= 0x08;
        EXPECT_EQ(CheckWith(changed, *key), kBad) << key->bits;
    }
}

TEST_F(Auth, TheProgramsKeyResourceIsKeyZero)
{
    /* KORVANEKEY of the test binary is the 512-bit test key. */
    EXPECT_EQ(ModuleResource("#256", VFILE_KEY_RESOURCE_NAME).size(), 84u);
    EXPECT_EQ(Check(MakeSigned(kKey512, true).file), kVerified);
    EXPECT_EQ(Check(MakeSigned(kKey2048).file), kBad);
}

/* Changes one byte of a table of the archive in `file` as it is stored
 * deciphered, and enciphers the table again. */
void ChangeTableByte(Bytes *file, size_t header, bool hashTable, size_t at)
{
    uint8_t *h = file->data() + header;
    uint32_t pos = VFileGet32(h + (hashTable ? VFILE_HDR_HASH_POS : VFILE_HDR_BLOCK_POS));
    uint32_t count = VFileGet32(h + (hashTable ? VFILE_HDR_HASH_COUNT : VFILE_HDR_BLOCK_COUNT));
    DWORD key = VFileHashName(hashTable ? VFILE_HASH_TABLE_KEY_NAME : VFILE_BLOCK_TABLE_KEY_NAME,
                              VFILE_HASH_KIND_KEY);
    VFileDecipher(h + pos, count * 16, key);
    h[pos + at] ^= 0x01;
    vla::Encipher(h + pos, count * 16, key);
}

TEST_F(Auth, EveryCoveredByteCounts)
{
    for (const TestKey *key : {&kKey512, &kKey2048}) {
        Fixture f = MakeSigned(*key, true);
        uint32_t archiveSize = VFileGet32(f.file.data() + f.header + VFILE_HDR_ARCHIVE_SIZE);
        ASSERT_EQ(f.header + archiveSize, f.file.size());
        struct Case {
            const char *what;
            size_t at; /* file position */
            Outcome expected;
        } cases[] = {
            {"the header's version field", f.header + VFILE_HDR_VERSION + 1, kBad},
            {"a file's data", f.header + 40, kBad},
            {"the byte before the signature file", f.header + f.sigPos - 1, kBad},
            {"the first signature byte", f.header + f.sigPos + 8, kBad},
            {"the last signature byte", f.header + f.sigPos + f.sigSize - 1, kBad},
            {"the byte after the signature file", f.header + f.sigPos + f.sigSize, kBad},
            {"the unread word of the signature file", f.header + f.sigPos + 4, kVerified},
            {"the unread word's last byte", f.header + f.sigPos + 7, kVerified},
            {"the program before the archive", 100, kVerified},
        };
        for (const Case &c : cases) {
            Bytes changed = f.file;
            changed[c.at] ^= 0x20;
            EXPECT_EQ(CheckWith(changed, *key), c.expected) << key->bits << ": " << c.what;
        }
        /* The tables: a hash slot's reserved byte and an unused flag bit of
         * the first block, both ignored by the reader. */
        Bytes changed = f.file;
        ChangeTableByte(&changed, f.header, true, 11);
        EXPECT_EQ(CheckWith(changed, *key), kBad) << key->bits << ": hash table";
        changed = f.file;
        ChangeTableByte(&changed, f.header, false, VFILE_BLK_FLAGS);
        EXPECT_EQ(CheckWith(changed, *key), kBad) << key->bits << ": block table";
        /* Bytes behind the archive's recorded end are not covered. */
        Bytes longer = f.file;
        longer.insert(longer.end(), 700, 0x5A);
        EXPECT_EQ(CheckWith(longer, *key), kVerified) << key->bits;
    }
}

TEST_F(Auth, ArchivesLargerThanOneWindowAreHashedWhole)
{
    /* Windows of 64 KiB over an archive of about 300 KiB behind a program:
     * the covered bytes span several views, and the signature file does
     * not start on a window's boundary. */
    const DWORD saved = g_vfileAuthWindow;
    g_vfileAuthWindow = 0x10000;
    blobSize_ = 300000;
    Fixture f = MakeSigned(kKey512, true);
    ASSERT_GT(f.header + f.sigPos, 2u * 0x10000);
    EXPECT_EQ(CheckWith(f.file, kKey512), kVerified);
    const size_t changedAt[] = {
        0x10000 - 1, 0x10000, 2 * 0x10000 + 17, f.header + f.sigPos - 1, f.file.size() - 1,
    };
    for (size_t at : changedAt) {
        Bytes changed = f.file;
        changed[at] ^= 0x20;
        EXPECT_EQ(CheckWith(changed, kKey512), at < f.header ? kVerified : kBad) << at;
    }
    g_vfileAuthWindow = saved;
}

TEST_F(Auth, UnsignedArchives)
{
    std::vector<vla::FileEntry> files = {Entry("readme.txt", Bytes(30, 'r'))};
    Bytes plain, elsewhere;
    std::string error;
    ASSERT_TRUE(vla::BuildArchive(files, vla::Options(), &plain, &error)) << error;
    /* A signature file under another locale does not count. */
    files.push_back(Entry(VFILE_SIGNATURE_NAME, Bytes(72, 0), 0x409));
    ASSERT_TRUE(vla::BuildArchive(files, vla::Options(), &elsewhere, &error)) << error;
    for (const Bytes *b : {&plain, &elsewhere}) {
        EXPECT_EQ(Check(*b), kUnsigned);
#ifndef _WIN32
        /* Refused before the cryptographic library is touched (the
         * Windows process has advapi32.dll loaded anyway). */
        EXPECT_FALSE(VOsIsLibraryLoaded(VOS_CRYPT_LIBRARY));
#endif
    }
    /* A null result pointer is allowed. */
    HVARCHIVE archive = NULL;
    ASSERT_TRUE(VFileOpenArchive(Put(plain).c_str(), 0, 0, &archive));
    EXPECT_FALSE(VFileAuthenticateArchive(archive, NULL));
    EXPECT_EQ(VOsGetLastError(), (DWORD)ERROR_NOT_AUTHENTICATED);
    VFileCloseArchive(archive);
}

TEST_F(Auth, UnusableSignatureFiles)
{
    struct Case {
        const char *what;
        Bytes sigData;
        void (*shape)(vla::Image *, size_t);
    } cases[] = {
        {"8 bytes", Bytes(8, 0), NULL},
        {"compressed", Bytes(), [](vla::Image *i, size_t s) { i->blocks[s].flags |= VFILE_FLAG_IMPLODED; }},
        {"method mask", Bytes(), [](vla::Image *i, size_t s) { i->blocks[s].flags |= VFILE_FLAG_COMPRESSED; }},
        {"enciphered", Bytes(), [](vla::Image *i, size_t s) { i->blocks[s].flags |= VFILE_FLAG_ENCIPHERED; }},
        {"at position 0", Bytes(), [](vla::Image *i, size_t s) { i->blocks[s].position = 0; }},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Check(Make(kKey512, false, c.sigData, c.shape).file), kBad) << c.what;
}

TEST_F(Auth, KeyNumbers)
{
    Fixture f = MakeSigned(kKey512);
    for (DWORD number : {1u, 2u, 0x80000000u}) {
        Bytes changed = f.file;
        VFilePut32(changed.data() + f.header + f.sigPos, number);
        EXPECT_EQ(Check(changed), kUnknownKey) << number;
    }
    /* A two-row table serves key number 1 with its own result. */
    Bytes changed = f.file;
    VFilePut32(changed.data() + f.header + f.sigPos, 1);
    VFILEAUTHKEY rows[] = {{"NOSUCHKEY", 5, NULL, 0}, {kKey512.publicName, 6, NULL, 0}};
    EXPECT_EQ(Check(changed, rows, 2), (Outcome{TRUE, 6, 0}));
}

TEST_F(Auth, MissingOrBadKeys)
{
    Fixture f = MakeSigned(kKey512);
    VFILEAUTHKEY missing = {"NOSUCHKEY", VFILE_AUTH_VERIFIED, NULL, 0};
    EXPECT_EQ(Check(f.file, &missing, 1), kUnchecked);
    /* A blob CryptoAPI refuses: the algorithm 0. */
    Bytes blob = ModuleResource("#256", kKey512.publicName);
    VFilePut32(blob.data() + 4, 0);
    VFILEAUTHKEY bad = {"UNUSED", VFILE_AUTH_VERIFIED, blob.data(), (DWORD)blob.size()};
    EXPECT_EQ(Check(f.file, &bad, 1), kUnchecked);
}

#ifndef _WIN32
/* The library's test facility makes "advapi32.dll" missing (POSIX only:
 * on Windows it is part of every process). */
TEST_F(Auth, MissingCryptographicLibrary)
{
    Fixture f = MakeSigned(kKey512);
    Fixture eightBytes = Make(kKey512, false, Bytes(8, 0));
    setenv("VELLUM_MISSING_LIBRARIES", VOS_CRYPT_LIBRARY, 1);
    Outcome signedArchive = Check(f.file);
    /* The service is set up before the signature file is looked at. */
    Outcome shortFile = Check(eightBytes.file);
    unsetenv("VELLUM_MISSING_LIBRARIES");
    EXPECT_EQ(signedArchive, kUnchecked);
    EXPECT_EQ(shortFile, kUnchecked);
    EXPECT_EQ(Check(eightBytes.file), kBad);
}
#endif

TEST_F(Auth, NothingIsReadPastTheEndOfTheFile)
{
    /* A signature file that runs past the end of the file, or begins far
     * beyond it (reading its key number there would fault). */
    Fixture longSig = Make(kKey512, false, Bytes(), [](vla::Image *i, size_t s) {
        i->blocks[s].fileSize = i->blocks[s].storedSize = 0x00800000u;
    });
    EXPECT_EQ(Check(longSig.file), kBad);
    Fixture farSig = Make(kKey512, false, Bytes(), [](vla::Image *i, size_t s) {
        i->blocks[s].position = 0xC0000000u;
    });
    EXPECT_EQ(Check(farSig.file), kBad);

    /* The archive's recorded end one byte past the file, and gigabytes past
     * it (hashing up to there would fault). */
    Fixture f = MakeSigned(kKey512, true);
    uint32_t size = VFileGet32(f.file.data() + f.header + VFILE_HDR_ARCHIVE_SIZE);
    for (uint32_t end : {size + 1, 0xF0000000u}) {
        Bytes changed = f.file;
        VFilePut32(changed.data() + f.header + VFILE_HDR_ARCHIVE_SIZE, end);
        EXPECT_EQ(Check(changed), kBad) << end;
    }
}

TEST_F(Auth, SignatureFileAtTheArchivesEnd)
{
    /* Without the names and attributes files the signature file is the
     * last data; the archive's recorded end is put right behind it, so only
     * two pieces go into the digest. */
    vla::Options options;
    options.names = false;
    options.attributes = false;
    Fixture f = Make(kKey512, false, Bytes(), NULL, options);
    VFilePut32(f.file.data() + VFILE_HDR_ARCHIVE_SIZE, f.sigPos + f.sigSize);
    SignInPlace(&f.file, f.header, f.sigPos, kKey512);
    EXPECT_EQ(Check(f.file), kVerified);
    Bytes changed = f.file;
    changed[f.sigPos - 1] ^= 1;
    EXPECT_EQ(Check(changed), kBad);
}

#ifdef _WIN32
/* Nothing of a check survives it: no key container is left in the prefix
 * (the name older checks used and deleted again is unknown afterwards). */
TEST_F(Auth, TheCheckLeavesNoKeyContainer)
{
    Fixture f = MakeSigned(kKey512);
    HVARCHIVE archive = NULL;
    ASSERT_TRUE(VFileOpenArchive(Put(f.file).c_str(), 0, 0, &archive));
    DWORD result = 0;
    EXPECT_TRUE(VFileAuthenticateArchive(archive, &result));
    EXPECT_EQ(result, (DWORD)VFILE_AUTH_VERIFIED);
    VFileCloseArchive(archive);
    HMODULE advapi = VOsLoadLibrary(VOS_CRYPT_LIBRARY);
    auto acquire = (VOSCRYPTACQUIRECONTEXTPROC)VOsGetProcAddress(advapi, "CryptAcquireContextA");
    HCRYPTPROV provider = 0;
    EXPECT_FALSE(acquire(&provider, "Korvane_Vellum", MS_DEF_PROV_A, PROV_RSA_FULL, 0));
    EXPECT_EQ(VOsGetLastError(), (DWORD)NTE_BAD_KEYSET);
    VOsFreeLibrary(advapi);
}
#endif

/* Checks running at once, each on its own archive and none holding the
 * tests' lock, all verify: one check's key context is not another's to
 * create or delete under it. */
TEST_F(Auth, ChecksAtOnceAllVerify)
{
    Fixture f = MakeSigned(kKey512, true);
    const int kThreads = 4, kRounds = 12;
    std::vector<std::string> paths;
    for (int t = 0; t < kThreads; ++t)
        paths.push_back(Put(f.file));
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                HVARCHIVE archive = NULL;
                DWORD result = 0;
                if (!VFileOpenArchive(paths[t].c_str(), 0, 0, &archive)) {
                    failures[t]++;
                    continue;
                }
                if (!VFileAuthenticateArchive(archive, &result) || result != VFILE_AUTH_VERIFIED)
                    failures[t]++;
                VFileCloseArchive(archive);
            }
        });
    }
    for (std::thread &th : threads)
        th.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(failures[t], 0) << "thread " << t;
}

#ifdef VLA_SIGNING
/* `vla sign` adds a signature file to an archive that has none, moves it
 * when the key size changes, and keeps "(attributes)" in step. */
TEST_F(Auth, SigningAddsAndReplaces)
{
    std::vector<vla::FileEntry> files = {Entry("readme.txt", Bytes(300, 'r')), Entry("b.bin", Pattern(5000, 3))};
    Bytes program = Pattern(1000, 5), archive;
    std::string error;
    ASSERT_TRUE(vla::BuildArchive(files, vla::Options(), &archive, &error)) << error;
    Bytes file = vla::Attach(program, archive);
    Bytes pem512 = ModuleResource("#270", kKey512.pemName), pem2048 = ModuleResource("#270", kKey2048.pemName);
    ASSERT_TRUE(vla::SignArchive(&file, std::string(pem512.begin(), pem512.end()), &error)) << error;
    EXPECT_EQ(CheckWith(file, kKey512), kVerified);
    ASSERT_TRUE(vla::SignArchive(&file, std::string(pem2048.begin(), pem2048.end()), &error)) << error;
    EXPECT_EQ(CheckWith(file, kKey2048), kVerified);
    EXPECT_EQ(CheckWith(file, kKey512), kBad);
    ASSERT_TRUE(vla::SignArchive(&file, std::string(pem512.begin(), pem512.end()), &error)) << error;
    EXPECT_EQ(CheckWith(file, kKey512), kVerified);

    /* The files still read back with their CRCs, and the signature file's
     * entry in "(attributes)" is 0 (it is never checked). */
    HVARCHIVE h = NULL;
    ASSERT_TRUE(VFileOpenArchive(Put(file).c_str(), 0, 0, &h));
    BLOCKENTRY *entry = VFileFindEntry(h, "b.bin", 0, NULL);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->crc, vla::Crc32(files[1].data.data(), files[1].data.size()));
    BLOCKENTRY *sig = VFileFindEntry(h, VFILE_SIGNATURE_NAME, 0, NULL);
    ASSERT_NE(sig, nullptr);
    EXPECT_EQ(sig->fileSize, 72u);
    EXPECT_EQ(sig->crc, 0u);
    void *buffer = NULL;
    DWORD size = 0;
    ASSERT_TRUE(VFileLoadFile(h, "b.bin", &buffer, &size, 0, 0, NULL));
    EXPECT_EQ(Bytes((BYTE *)buffer, (BYTE *)buffer + size), files[1].data);
    VMemFree(buffer, NULL, 0, 0);
    VFileCloseArchive(h);

    /* The blob `vla keygen` writes is the one the build writes. */
    Bytes blob;
    ASSERT_TRUE(vla::PublicKeyBlob(std::string(pem2048.begin(), pem2048.end()), &blob, &error)) << error;
    EXPECT_EQ(blob, ModuleResource("#256", kKey2048.publicName));
    EXPECT_EQ(blob.size(), 276u);
}

/* The commands: keygen writes a key pair, sign signs with it, verify
 * passes with the blob and fails on a changed byte or under another key. */
TEST_F(Auth, SignAndVerifyCommands)
{
    auto vla = [](std::vector<std::string> words) {
        std::vector<char *> argv = {(char *)"vla"};
        for (std::string &w : words)
            argv.push_back(&w[0]);
        return VlaMain((int)argv.size(), argv.data());
    };
    std::string d = dir_.system() + "/";
    std::vector<vla::FileEntry> files = {Entry("readme.txt", Bytes(300, 'r'))};
    Bytes archive;
    std::string error;
    ASSERT_TRUE(vla::BuildArchive(files, vla::Options(), &archive, &error)) << error;
    WriteWholeFile(d + "t.vla", std::string(archive.begin(), archive.end()));
    ASSERT_EQ(vla({"keygen", "--bits", "1024", d + "k.pem", d + "k.blob"}), 0);
    EXPECT_EQ(ReadWholeFile(d + "k.blob").size(), 20u + 128u);
    EXPECT_EQ(vla({"verify", "--key", d + "k.blob", d + "t.vla"}), 1); /* unsigned */
    ASSERT_EQ(vla({"sign", d + "t.vla", "--key", d + "k.pem"}), 0);
    EXPECT_EQ(vla({"verify", "--json", "--key", d + "k.blob", d + "t.vla"}), 0);
    EXPECT_EQ(vla({"verify", "--key", d + "k.pem", d + "t.vla"}), 0);
    std::string pem = ReadWholeFile(d + "k.pem");
    EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
    Bytes other = ModuleResource("#256", kKey512.publicName);
    WriteWholeFile(d + "other.blob", std::string(other.begin(), other.end()));
    EXPECT_EQ(vla({"verify", "--key", d + "other.blob", d + "t.vla"}), 1);
    std::string changed = ReadWholeFile(d + "t.vla");
    changed[40] ^= 1;
    WriteWholeFile(d + "t.vla", changed);
    EXPECT_EQ(vla({"verify", "--key", d + "k.blob", d + "t.vla"}), 1);
    EXPECT_EQ(vla({"sign", d + "t.vla"}), 2);
    EXPECT_EQ(vla({"sign", d + "t.vla", "--key", d + "missing.pem"}), 1);
}
#endif

} // namespace
