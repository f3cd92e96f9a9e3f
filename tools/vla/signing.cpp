/*
 * signing.cpp -- keys, signing and checking of archives for the `vla`
 * tool: `vla keygen` and `vla sign` (verify.cpp checks).
 *
 * The signature is what the program checks (vellum/file/auth.cpp): an RSA
 * PKCS #1 v1.5 signature of the MD5 digest of the archive from its header
 * to its recorded end, the signature file's own bytes counted as zeros,
 * stored least significant byte first behind a key number (0) and four
 * unread bytes.  Signing works on the file's bytes in memory; checking goes
 * through the library, so the tool judges an archive as the program does.
 */
#include "tools/vla/signing.h"
#include "tools/vla/args.h"
#include "tools/vla/progress.h"
#include "tools/vla/reader.h"
#include "tools/vla/text.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "tools/vla/writer.h"
#include "vellum/file/auth.h"
#include "vellum/file/internal.h"
#include "vellum/os/confined.h"

namespace fs = std::filesystem;

namespace vla {

namespace {

// The commands return kOk or kFailure; a mistake in the arguments leaves them as a thrown
// UsageError instead.
enum { kOk = 0, kFailure = 1, kUsage = 2 };

const uint32_t kRsaSignAlgorithm = 0x2400; /* CALG_RSA_SIGN */

// Lets Pkey release its key on every return path, so the functions below can bail out early
// without freeing it by hand.
struct PkeyFree {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Accepts either half of an RSA key: tries the text as a private key first, then as a public one,
// and tells the caller through *isPrivate which it was. PublicKeyBlob takes both kinds, while
// SignThrough refuses a key that is not private. Returns an empty Pkey when the text is neither,
// or when the key is of another type.
Pkey ReadPem(const std::string &pem, bool *isPrivate)
{
    BIO *bio = BIO_new_mem_buf(pem.data(), (int)pem.size());
    EVP_PKEY *key = PEM_read_bio_PrivateKey(bio, NULL, NULL, NULL);
    *isPrivate = key != NULL;
    if (!key) {
        // The first attempt has consumed the memory BIO, so the second needs a fresh one over the
        // same text. The BIO only refers to the string's bytes, which must outlive it.
        BIO_free(bio);
        bio = BIO_new_mem_buf(pem.data(), (int)pem.size());
        key = PEM_read_bio_PUBKEY(bio, NULL, NULL, NULL);
    }
    BIO_free(bio);
    // PEM can hold other kinds of key, such as elliptic curve ones. They are turned away here
    // because the signature and the blob both have an RSA layout.
    if (key && EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        EVP_PKEY_free(key);
        key = NULL;
    }
    return Pkey(key);
}

bool ReadBytes(const std::string &path, std::vector<uint8_t> *bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

/* Writes a temporary beside the target (a fresh name that clobbers
 * nothing) and renames it over the target, so a failed write leaves the
 * old file.  A secret is readable by its owner only from its first byte. */
bool WriteBytes(const std::string &path, const void *data, size_t size, bool secret)
{
    fs::path full = fs::absolute(fs::path(path));
    std::string directory = LibraryPath(full.parent_path().string());
    VOSCONFINEDFILE out;
    if (!VOsConfinedCreate(directory.c_str(), full.filename().string().c_str(), &out))
        return false;
    std::error_code ignored;
    if (secret)
        fs::permissions(full.parent_path() / out.temporary, fs::perms::owner_read | fs::perms::owner_write,
                        ignored);
    const uint8_t *p = (const uint8_t *)data;
    for (size_t done = 0; done < size;) {
        // The size handed to the write call is a DWORD, so a size_t length is cut into steps of at
        // most 1 MiB; 2.5 MiB goes out as 1, 1 and 0.5 MiB.
        DWORD step = (DWORD)std::min<size_t>(size - done, 1u << 20);
        if (!VOsConfinedWrite(&out, p + done, step)) {
            VOsConfinedAbandon(&out);
            return false;
        }
        done += step;
    }
    return VOsConfinedCommit(&out) != FALSE;
}

/* ---- The archive in a file's bytes --------------------------------------- */

struct Parsed {
    // The tables' positions and those in the blocks count from here, not from the start of the
    // file. With a header at 1536, a block position of 100 means file offset 1636.
    uint64_t header = 0;        /* file position of the header */
    uint32_t archiveSize = 0;
    uint32_t hashPos = 0, blockPos = 0;
    std::vector<HashSlot> hash;
    // Indexed by HashSlot::block, so entries may be appended but not removed or reordered without
    // rewriting the slots.
    std::vector<Block> blocks;  /* positions relative to the header */
};

/* The bytes of the file being signed: in memory, or read where needed. */
class ByteSource {
public:
    virtual ~ByteSource() {}
    virtual uint64_t Size() const = 0;
    // All or nothing: true means that every one of `size` bytes was delivered, and a range running
    // past Size() is refused. Callers do not look for short reads.
    virtual bool ReadAt(uint64_t position, uint8_t *data, size_t size) = 0;
};

class VectorSource : public ByteSource {
public:
    explicit VectorSource(const std::vector<uint8_t> &bytes) : bytes_(bytes) {}
    uint64_t Size() const override { return bytes_.size(); }
    bool ReadAt(uint64_t position, uint8_t *data, size_t size) override
    {
        if (position + size > bytes_.size())
            return false;
        std::memcpy(data, bytes_.data() + position, size);
        return true;
    }

private:
    // A reference, not a copy: the vector must outlive the source and must not be resized while a
    // plan runs over it.
    const std::vector<uint8_t> &bytes_;
};

// Reads the archive on demand through one stream, so signing a large archive does not need it all
// in memory. The size is taken once, at Open, and later range checks rely on it.
class DiskSource : public ByteSource {
public:
    bool Open(const std::string &path)
    {
        in_.open(fs::path(path), std::ios::binary);
        std::error_code error;
        size_ = fs::file_size(fs::path(path), error);
        return in_ && !error;
    }
    uint64_t Size() const override { return size_; }
    bool ReadAt(uint64_t position, uint8_t *data, size_t size) override
    {
        if (position + size > size_)
            return false;
        // An earlier failed or short read leaves the stream's error bits set, and the seek would
        // then fail too; clearing them makes each call independent of the last.
        in_.clear();
        in_.seekg((std::streamoff)position);
        return (bool)in_.read((char *)data, (std::streamsize)size);
    }

private:
    std::ifstream in_;
    uint64_t size_ = 0;
};

std::vector<uint32_t> CipherTable()
{
    std::vector<uint32_t> table(VFILE_CIPHER_TABLE_SIZE);
    VFileFillCipherTable(table.data());
    return table;
}

// Finds the archive, checks that its tables can be reached, then reads and deciphers both into
// *archive. Entry positions and sizes are not checked here, so PlanSigning tests each one before
// it uses it.
bool Parse(ByteSource *file, Parsed *archive, std::string *error)
{
    uint8_t h[VFILE_HEADER_SIZE];
    uint64_t at = 0;
    bool found = false;
    // The archive may sit behind a program, so the header is looked for at each aligned offset and
    // the first one bearing the magic wins. The bound on `at` stops the search after the first 4
    // GiB of the file.
    for (; at + VFILE_HEADER_SIZE <= file->Size() && at <= 0xFFFFFFFFull; at += VFILE_HEADER_ALIGN)
        if (file->ReadAt(at, h, sizeof h) && VFileGet32(h) == VFILE_MAGIC) {
            found = true;
            break;
        }
    if (!found) {
        *error = "no archive header at a multiple of 512";
        return false;
    }
    archive->header = at;
    archive->archiveSize = VFileGet32(h + VFILE_HDR_ARCHIVE_SIZE);
    archive->hashPos = VFileGet32(h + VFILE_HDR_HASH_POS);
    archive->blockPos = VFileGet32(h + VFILE_HDR_BLOCK_POS);
    // Held in 64 bits so that the sums below cannot wrap: a count of 0x10000000 times 16 is
    // exactly 4 GiB, which would become 0 in 32 bits and pass the test.
    uint64_t hashCount = VFileGet32(h + VFILE_HDR_HASH_COUNT);
    uint64_t blockCount = VFileGet32(h + VFILE_HDR_BLOCK_COUNT);
    uint64_t room = file->Size() - at;
    // Everything is measured against the bytes from the header to the end of the file. The hash
    // count must also be a nonzero power of two, because FindSlot wraps its index by masking with
    // count - 1: 16 slots give the mask 15, whereas 0 or 12 would give a mask that skips slots or
    // leaves the table.
    if (archive->archiveSize > room || archive->hashPos + hashCount * 16 > room
        || archive->blockPos + blockCount * 16 > room || hashCount == 0
        || (hashCount & (hashCount - 1)) != 0) {
        *error = "the archive's header or tables do not lie inside the file";
        return false;
    }
    std::vector<uint32_t> cipher = CipherTable();
    std::vector<uint8_t> table(hashCount * 16);
    if (!file->ReadAt(at + archive->hashPos, table.data(), table.size())) {
        *error = "cannot read the hash table";
        return false;
    }
    // Each table is enciphered as a whole under a key hashed from its own fixed name, so it has to
    // be deciphered in one go before any field is picked out.
    VFileDecipherIn(cipher.data(), table.data(), (DWORD)table.size(),
                    VFileHashNameIn(cipher.data(), VFILE_HASH_TABLE_KEY_NAME, VFILE_HASH_KIND_KEY));
    archive->hash.resize(hashCount);
    for (size_t i = 0; i < hashCount; i++) {
        const uint8_t *p = &table[i * 16];
        HashSlot &s = archive->hash[i];
        s.checkA = VFileGet32(p + VFILE_HASH_CHECK_A);
        s.checkB = VFileGet32(p + VFILE_HASH_CHECK_B);
        s.locale = VFileGet16(p + VFILE_HASH_LOCALE);
        s.platform = p[VFILE_HASH_PLATFORM];
        s.reserved = p[VFILE_HASH_PLATFORM + 1];
        s.block = VFileGet32(p + VFILE_HASH_BLOCK);
    }
    // The buffer is reused for the second table. A block count of 0 is accepted and leaves the
    // list empty.
    table.assign(blockCount * 16, 0);
    if (!file->ReadAt(at + archive->blockPos, table.data(), table.size())) {
        *error = "cannot read the block table";
        return false;
    }
    VFileDecipherIn(cipher.data(), table.data(), (DWORD)table.size(),
                    VFileHashNameIn(cipher.data(), VFILE_BLOCK_TABLE_KEY_NAME, VFILE_HASH_KIND_KEY));
    archive->blocks.resize(blockCount);
    for (size_t i = 0; i < blockCount; i++) {
        const uint8_t *p = &table[i * 16];
        Block &b = archive->blocks[i];
        b.position = VFileGet32(p + VFILE_BLK_POSITION);
        b.storedSize = VFileGet32(p + VFILE_BLK_STORED_SIZE);
        b.fileSize = VFileGet32(p + VFILE_BLK_FILE_SIZE);
        b.flags = VFileGet32(p + VFILE_BLK_FLAGS);
    }
    return true;
}

/* The slot of `name` under locale 0 and platform 0, or -1; *free gets the
 * first empty or deleted slot of its probe run (or -1). */
long FindSlot(const Parsed &archive, const std::string &name, long *free)
{
    // Parse has made sure that the count is a power of two and not 0, which the masking here and
    // in the loop needs.
    uint32_t count = (uint32_t)archive.hash.size();
    uint32_t start = HashName(name, VFILE_HASH_KIND_INDEX) & (count - 1);
    uint32_t checkA = HashName(name, VFILE_HASH_KIND_CHECK_A);
    uint32_t checkB = HashName(name, VFILE_HASH_KIND_CHECK_B);
    *free = -1;
    uint32_t i = start;
    do {
        const HashSlot &s = archive.hash[i];
        // A deleted slot can be reused but does not end the search, since the name may have been
        // placed beyond it. An empty slot ends it: with slots 5 deleted, 6 in use by another name
        // and 7 empty, a search starting at 5 returns -1 with *free set to 5.
        if (s.block == VFILE_BLOCK_INDEX_EMPTY || s.block == VFILE_BLOCK_INDEX_DELETED) {
            if (*free < 0)
                *free = (long)i;
            if (s.block == VFILE_BLOCK_INDEX_EMPTY)
                break;
        } else if (s.block < archive.blocks.size() && s.checkA == checkA && s.checkB == checkB
                   && s.locale == 0 && s.platform == 0) {
            return (long)i;
        }
        // Wraps from the last slot to the first. The loop ends once it is back at its start, so a
        // table with no empty slot still terminates.
        i = (i + 1) & (count - 1);
    } while (i != start);
    return -1;
}

// True when the stored bytes are the file's own bytes. Only then can PlanSigning read an entry
// straight from its position or overwrite it where it lies.
bool Plain(const Block &b)
{
    return !(b.flags & (VFILE_FLAG_COMPRESSION | VFILE_FLAG_ENCIPHERED)) && b.storedSize == b.fileSize;
}

/* The size "(attributes)" must have for `blocks` entries, by its flags. */
uint64_t AttributesSize(uint32_t flags, uint64_t blocks)
{
    // One array per flag follows the header, first 4 bytes per entry, then 8. With both flags and
    // 5 blocks that is the header plus 20 plus 40 bytes.
    return VFILE_ATTR_HEADER_SIZE + ((flags & VFILE_ATTR_HAS_CRC) ? 4 * blocks : 0)
           + ((flags & VFILE_ATTR_HAS_TIME) ? 8 * blocks : 0);
}

/* "(attributes)" with one more entry (CRC 0, time 0) at the end. */
std::vector<uint8_t> GrowAttributes(const uint8_t *old, uint32_t oldBlocks)
{
    // The caller must have checked the old size against AttributesSize, because the copies below
    // trust oldBlocks. Growing at the end is not enough: the new CRC goes between the two arrays,
    // which moves the times up by 4 bytes.
    uint32_t flags = VFileGet32(old + 4);
    std::vector<uint8_t> out(old, old + VFILE_ATTR_HEADER_SIZE);
    const uint8_t *p = old + VFILE_ATTR_HEADER_SIZE;
    if (flags & VFILE_ATTR_HAS_CRC) {
        out.insert(out.end(), p, p + 4 * oldBlocks);
        out.insert(out.end(), 4, 0);
        p += 4 * oldBlocks;
    }
    if (flags & VFILE_ATTR_HAS_TIME) {
        out.insert(out.end(), p, p + 8 * oldBlocks);
        out.insert(out.end(), 8, 0);
    }
    return out;
}

/* The signature of an MD5 digest, least significant byte first. */
bool SignDigest(EVP_PKEY *key, const unsigned char *digest, unsigned int digestLength,
                std::vector<uint8_t> *signature, std::string *error)
{
    // The signature is as long as the key's modulus, for example 64 bytes for 512 bits. The length
    // is passed in as the room available and comes back as the bytes written.
    size_t length = (size_t)EVP_PKEY_get_size(key);
    signature->assign(length, 0);
    // Naming MD5 as the signature's digest makes OpenSSL wrap the bytes with that algorithm's
    // identifier before padding; without it the bare digest would be padded and the result would
    // be a different signature. The digest itself is already taken, so nothing is hashed here.
    EVP_PKEY_CTX *context = EVP_PKEY_CTX_new(key, NULL);
    bool ok = context && EVP_PKEY_sign_init(context) > 0
              && EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) > 0
              && EVP_PKEY_CTX_set_signature_md(context, EVP_md5()) > 0
              && EVP_PKEY_sign(context, signature->data(), &length, digest, digestLength) > 0;
    EVP_PKEY_CTX_free(context);
    if (!ok) {
        *error = "OpenSSL could not sign the digest";
        return false;
    }
    signature->resize(length);
    // OpenSSL gives the most significant byte first, while the archive stores the number the other
    // way round.
    std::reverse(signature->begin(), signature->end());
    return true;
}

/*
 * The signed file as pieces: ranges of the old file and new bytes, in
 * order, with a few bytes laid over what they give.  Executing it writes
 * the file once, front to back; the digest is taken on the way.
 */
struct Piece {
    // The size is set for both kinds of piece; `from` has a meaning only when `bytes` is empty.
    uint64_t from = 0, size = 0; /* a range of the old file, when `bytes` is empty */
    std::vector<uint8_t> bytes;
};

// Replaces bytes without changing any length, so positions in the plan stay valid. RunPlan applies
// it before digesting, which means the signature covers the replaced bytes.
struct Overlay {
    uint64_t at;                 /* position in the new file */
    std::vector<uint8_t> bytes;
};

struct SignPlan {
    std::vector<Piece> pieces;
    std::vector<Overlay> overlays;
    // Offsets in the new file, the end being one past the last byte. Bytes outside, such as a
    // program in front, are copied but not signed.
    uint64_t archiveStart = 0, archiveEnd = 0;  /* what the digest covers */
    uint64_t signatureAt = 0, signatureSize = 0; /* counted as zeros */
};

// Pieces are laid end to end in the order they are added, so where one lands in the new file
// follows from the sizes before it. PlanSigning keeps its own running `size` in step with these
// calls.
void AddRange(SignPlan *plan, uint64_t from, uint64_t size)
{
    Piece piece;
    piece.from = from;
    piece.size = size;
    plan->pieces.push_back(piece);
}

void AddBytes(SignPlan *plan, std::vector<uint8_t> bytes)
{
    Piece piece;
    piece.size = bytes.size();
    piece.bytes = std::move(bytes);
    plan->pieces.push_back(std::move(piece));
}

/* Plans the signing of the archive in `file` (see SignArchive). */
bool PlanSigning(ByteSource *file, uint32_t sigSize, SignPlan *plan, std::string *error)
{
    // Works on a decoded copy of the tables and writes nothing. There are two outcomes: a plain
    // signature file of the right size is reused where it lies, and otherwise a new one is placed
    // and both tables are written again behind it.
    Parsed archive;
    if (!Parse(file, &archive, error))
        return false;
    long freeSlot = -1, unused = -1;
    long sigSlot = FindSlot(archive, VFILE_SIGNATURE_NAME, &freeSlot);
    long attrSlot = FindSlot(archive, VFILE_ATTRIBUTES_NAME, &unused);
    const uint32_t oldBlockCount = (uint32_t)archive.blocks.size();

    /* "(attributes)", when it is stored plainly and has the expected size,
     * is kept in step: its entry for the signature file gets CRC 0. */
    long attrBlock = -1;
    uint32_t attrFlags = 0;
    std::vector<uint8_t> attributes;
    if (attrSlot >= 0) {
        // The index needs no check here, as FindSlot returns only slots whose block lies within
        // the table.
        const Block &a = archive.blocks[archive.hash[attrSlot].block];
        // Position 0 would be the archive's own header, so it cannot be a real entry. The sum is
        // made in 64 bits so that a large position cannot wrap past the check.
        if (Plain(a) && a.position != 0 && a.fileSize >= VFILE_ATTR_HEADER_SIZE
            && (uint64_t)a.position + a.fileSize <= archive.archiveSize) {
            attributes.resize(a.fileSize);
            if (!file->ReadAt(archive.header + a.position, attributes.data(), attributes.size())) {
                *error = "cannot read \"(attributes)\"";
                return false;
            }
            // attrBlock is set only if the size matches the flags and the block count exactly.
            // From here on, attrBlock >= 0 means that the arrays can be indexed by block number.
            attrFlags = VFileGet32(attributes.data() + 4);
            if (AttributesSize(attrFlags, oldBlockCount) == a.fileSize)
                attrBlock = archive.hash[attrSlot].block;
        }
    }

    Block sig;
    uint32_t sigBlock;
    bool inPlace = false;
    if (sigSlot >= 0) {
        sigBlock = archive.hash[sigSlot].block;
        const Block &old = archive.blocks[sigBlock];
        // Reuse requires the same size, so signing again with a key of the same length keeps the
        // layout, while going from 512 to 2048 bits takes the other path.
        inPlace = Plain(old) && old.fileSize == sigSize && old.position != 0
                  && (uint64_t)old.position + old.fileSize <= archive.archiveSize;
        sig = old;
    } else {
        if (freeSlot < 0) {
            *error = "the archive's hash table has no free slot for \"(signature)\"";
            return false;
        }
        // This matters only when an entry is added: the arrays in "(attributes)" have one element
        // per block, so a longer block table would no longer agree with them. Replacing an
        // existing signature leaves the count alone and passes.
        if (attrSlot >= 0 && attrBlock < 0) {
            *error = "\"(attributes)\" is not stored plainly, so it cannot take the new entry; "
                     "create the archive with a \"(signature)\" file to sign it";
            return false;
        }
        // The new entry goes at the end of the block table, which leaves the block numbers in all
        // existing hash slots valid.
        sigBlock = oldBlockCount;
    }

    uint64_t attrAt = 0; /* where "(attributes)" ends up in the new file */
    uint64_t newArchiveSize = archive.archiveSize;
    if (inPlace) {
        // The whole file is copied, old signature included. RunPlan counts those bytes as zeros,
        // and SignThrough overwrites them afterwards.
        AddRange(plan, 0, file->Size());
        if (attrBlock >= 0)
            attrAt = archive.header + archive.blocks[attrBlock].position;
    } else {
        /* Behind the data: where the tables began when they close the
         * archive (as `vla create` writes it), else behind the archive. */
        uint64_t hashEnd = archive.hashPos + 16ull * archive.hash.size();
        uint64_t blockEnd = archive.blockPos + 16ull * archive.blocks.size();
        uint32_t tail = archive.archiveSize;
        // The tables close the archive when they touch each other, in either order, and the second
        // ends at the archive's end. Say 16 slots at 1000 and 3 blocks at 1256, ending at 1304:
        // the tail is 1000, so the old tables are dropped and the signature takes their place. In
        // any other layout the old tables stay behind as unreferenced bytes.
        if ((hashEnd == archive.blockPos && blockEnd == archive.archiveSize)
            || (blockEnd == archive.hashPos && hashEnd == archive.archiveSize))
            tail = std::min(archive.hashPos, archive.blockPos);
        uint64_t size = archive.header + tail;
        AddRange(plan, 0, size);
        sig.position = tail;
        sig.storedSize = sig.fileSize = sigSize;
        sig.flags = VFILE_FLAG_EXISTS;
        // Holds the signature's place; the real bytes can be made only after the digest of
        // everything around them is known.
        AddBytes(plan, std::vector<uint8_t>(sigSize, 0));
        size += sigSize;
        if (sigSlot < 0) {
            HashSlot slot;
            slot.checkA = HashName(VFILE_SIGNATURE_NAME, VFILE_HASH_KIND_CHECK_A);
            slot.checkB = HashName(VFILE_SIGNATURE_NAME, VFILE_HASH_KIND_CHECK_B);
            slot.block = sigBlock;
            archive.hash[freeSlot] = slot;
            archive.blocks.push_back(sig);
            if (attrBlock >= 0) {
                // The grown copy no longer fits its old place, so it moves behind the signature
                // and its block is pointed there. The old copy's bytes remain in the file, with no
                // block referring to them.
                Block &a = archive.blocks[attrBlock];
                std::vector<uint8_t> grown = GrowAttributes(attributes.data(), oldBlockCount);
                a.position = (uint32_t)(size - archive.header);
                a.storedSize = a.fileSize = (uint32_t)grown.size();
                attrAt = size;
                size += grown.size();
                AddBytes(plan, std::move(grown));
            }
        } else {
            archive.blocks[sigBlock] = sig;
            if (attrBlock >= 0)
                attrAt = archive.header + archive.blocks[attrBlock].position;
        }
        uint64_t tables = 16ull * (archive.hash.size() + archive.blocks.size());
        // Positions in the archive are 32 bits wide. The test comes after some narrowing casts,
        // but those values are all below this sum, so a plan that passes has lost nothing.
        if (size - archive.header + tables > 0xFFFFFFFFull) {
            *error = "the signed archive would pass 4 GiB";
            return false;
        }
        /* The tables follow the data, written by the archive writer; its
         * header goes over the old one. */
        Image image;
        uint8_t oldHeader[VFILE_HEADER_SIZE];
        if (!file->ReadAt(archive.header, oldHeader, sizeof oldHeader)) {
            *error = "cannot read the header";
            return false;
        }
        // The existing entries are copied as they are, so the new header must keep the sector size
        // that they were stored with.
        image.sectorShift = VFileGet16(oldHeader + VFILE_HDR_SECTOR_SHIFT);
        image.hash = archive.hash;
        image.blocks = archive.blocks;
        image.bytes.assign(VFILE_HEADER_SIZE, 0);
        std::vector<uint8_t> serialized = SerializeImage(image);
        /* Serialized: a header, then the tables (the image holds no data);
         * the positions it wrote count from the image's own small size. */
        const uint32_t hashPos = (uint32_t)(size - archive.header);
        const uint32_t blockPos = hashPos + 16u * (uint32_t)archive.hash.size();
        newArchiveSize = (uint32_t)(size - archive.header + tables);
        std::vector<uint8_t> header(serialized.begin(), serialized.begin() + VFILE_HEADER_SIZE);
        VFilePut32(header.data() + VFILE_HDR_ARCHIVE_SIZE, (uint32_t)newArchiveSize);
        VFilePut32(header.data() + VFILE_HDR_HASH_POS, hashPos);
        VFilePut32(header.data() + VFILE_HDR_BLOCK_POS, blockPos);
        AddBytes(plan, std::vector<uint8_t>(serialized.begin() + VFILE_HEADER_SIZE, serialized.end()));
        // The first range has already copied the old header into the new file; this lays the new
        // one over it at the same place.
        plan->overlays.push_back({archive.header, header});
        /* Whatever followed the archive in its file stays behind it. */
        uint64_t oldEnd = archive.header + archive.archiveSize;
        // Resumes after the whole old archive, so tables that were cut off at the tail do not come
        // back here.
        if (oldEnd < file->Size())
            AddRange(plan, oldEnd, file->Size() - oldEnd);
    }
    // The CRC array comes first after the header, so the signature's element is 4 bytes times its
    // block number: block 3 is at 12. The stored CRC is cleared because the signature's bytes
    // change with each signing.
    if (attrBlock >= 0 && (attrFlags & VFILE_ATTR_HAS_CRC))
        plan->overlays.push_back({attrAt + VFILE_ATTR_HEADER_SIZE + 4ull * sigBlock, std::vector<uint8_t>(4, 0)});
    plan->archiveStart = archive.header;
    plan->archiveEnd = archive.header + newArchiveSize;
    // In place this is the old entry's position, otherwise the tail. RunPlan and the final write
    // must use the same range, or the digest would not match what a checker computes.
    plan->signatureAt = archive.header + sig.position;
    plan->signatureSize = sig.fileSize;
    return true;
}

/*
 * Writes the plan's bytes to `write` front to back in pieces of at most
 * 1 MiB, feeding the digest with the archive's part of them (the
 * signature file's bytes counted as zeros).
 */
bool RunPlan(ByteSource *file, const SignPlan &plan, EVP_MD_CTX *md,
             const std::function<bool(const uint8_t *, size_t)> &write, std::string *error)
{
    std::vector<uint8_t> buffer;
    uint64_t at = 0;
    for (const Piece &piece : plan.pieces) {
        for (uint64_t done = 0; done < piece.size;) {
            // Steps do not cross from one piece into the next, so a small piece makes a small
            // step. The 1 MiB limit also lets callers pass the size on as a DWORD.
            size_t step = (size_t)std::min<uint64_t>(piece.size - done, 1u << 20);
            if (piece.bytes.empty()) {
                buffer.resize(step);
                if (!file->ReadAt(piece.from + done, buffer.data(), step)) {
                    *error = "cannot read the archive";
                    return false;
                }
            } else {
                buffer.assign(piece.bytes.begin() + (ptrdiff_t)done, piece.bytes.begin() + (ptrdiff_t)(done + step));
            }
            // Tested byte by byte because an overlay may straddle two steps: four bytes at offset
            // 1048574 land two in the first full step and two in the next.
            for (const Overlay &o : plan.overlays)
                for (size_t k = 0; k < o.bytes.size(); k++)
                    if (o.at + k >= at && o.at + k < at + step)
                        buffer[(size_t)(o.at + k - at)] = o.bytes[k];
            /* The digest's part: the archive, with the signature as zeros. */
            uint64_t from = std::max(at, plan.archiveStart), to = std::min(at + step, plan.archiveEnd);
            // Splits the step where the signature begins and ends. With the signature at 1000 to
            // 1072 in an archive of 1392 bytes, it digests 0 to 1000 from the buffer, then 72
            // zeros, then 1072 to 1392 from the buffer. A step wholly outside the archive has from
            // >= to and adds nothing.
            for (uint64_t p = from; p < to;) {
                bool inSignature = p >= plan.signatureAt && p < plan.signatureAt + plan.signatureSize;
                uint64_t end = inSignature ? std::min(to, plan.signatureAt + plan.signatureSize)
                                           : (p < plan.signatureAt ? std::min(to, plan.signatureAt) : to);
                if (inSignature) {
                    static const uint8_t zeros[4096] = {0};
                    for (uint64_t z = p; z < end; z += std::min<uint64_t>(end - z, sizeof zeros))
                        EVP_DigestUpdate(md, zeros, (size_t)std::min<uint64_t>(end - z, sizeof zeros));
                } else {
                    EVP_DigestUpdate(md, buffer.data() + (p - at), (size_t)(end - p));
                }
                p = end;
            }
            if (!write(buffer.data(), step)) {
                *error = "cannot write the signed file";
                return false;
            }
            at += step;
            done += step;
        }
    }
    return true;
}

/* Plans, writes and signs; `writeAt` puts the signature file's bytes. */
bool SignThrough(ByteSource *file, const std::string &pem,
                 const std::function<bool(const uint8_t *, size_t)> &write,
                 const std::function<bool(uint64_t, const uint8_t *, size_t)> &writeAt, std::string *error)
{
    // Runs the steps in their only workable order: plan, write and digest everything, sign the
    // digest, then go back and fill in the signature. *error must be empty on entry, since an
    // empty text after a failure is taken to mean that OpenSSL failed.
    bool isPrivate = false;
    Pkey key = ReadPem(pem, &isPrivate);
    if (!key || !isPrivate) {
        *error = "the key is not an RSA private key in PEM form";
        return false;
    }
    // The size must be known before planning, because it decides the layout. A 512-bit key gives
    // 64 bytes plus the 8 in front, 72 in all.
    const uint32_t sigSize = VFILE_SIGNATURE_HEADER_SIZE + (uint32_t)EVP_PKEY_get_size(key.get());
    SignPlan plan;
    if (!PlanSigning(file, sigSize, &plan, error))
        return false;
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    bool ok = md && EVP_DigestInit_ex(md, EVP_md5(), NULL) > 0 && RunPlan(file, plan, md, write, error);
    ok = ok && EVP_DigestFinal_ex(md, digest, &digestLength) > 0;
    EVP_MD_CTX_free(md);
    if (!ok) {
        if (error->empty())
            *error = "OpenSSL could not take the digest";
        return false;
    }
    std::vector<uint8_t> signature;
    if (!SignDigest(key.get(), digest, digestLength, &signature, error))
        return false;
    /* Key number 0, then the unread word, then the signature. */
    std::vector<uint8_t> bytes(VFILE_SIGNATURE_HEADER_SIZE, 0);
    bytes.insert(bytes.end(), signature.begin(), signature.end());
    bytes.resize((size_t)plan.signatureSize, 0);
    // Writing these bytes after the digest was taken does not spoil it, as their range was counted
    // as zeros.
    if (!writeAt(plan.signatureAt, bytes.data(), bytes.size())) {
        *error = "cannot write the signature";
        return false;
    }
    return true;
}

} // namespace
/* ---- Keys -------------------------------------------------------------- */

bool GenerateKey(unsigned bits, std::string *pem, std::string *error)
{
    // The function takes variable arguments and reads the size as a size_t, so the cast is
    // required where unsigned is narrower.
    Pkey key(EVP_PKEY_Q_keygen(NULL, NULL, "RSA", (size_t)bits));
    if (!key) {
        *error = "OpenSSL could not make a " + std::to_string(bits) + "-bit RSA key";
        return false;
    }
    BIO *bio = BIO_new(BIO_s_mem());
    // No cipher and no passphrase are given, so the key is written unencrypted; keeping it private
    // is left to the file's permissions, which CmdKeygen asks for through WriteBytes.
    bool ok = PEM_write_bio_PrivateKey(bio, key.get(), NULL, NULL, 0, NULL, NULL) > 0;
    char *data = NULL;
    long length = BIO_get_mem_data(bio, &data);
    // The data pointer belongs to the BIO, so the text has to be copied out before the BIO is
    // freed.
    if (ok)
        pem->assign(data, (size_t)length);
    BIO_free(bio);
    if (!ok)
        *error = "OpenSSL could not write the key";
    return ok;
}

bool PublicKeyBlob(const std::string &pem, std::vector<uint8_t> *blob, std::string *error)
{
    bool isPrivate = false;
    Pkey key = ReadPem(pem, &isPrivate);
    if (!key) {
        *error = "not an RSA key in PEM form";
        return false;
    }
    BIGNUM *n = NULL, *e = NULL;
    int bits = EVP_PKEY_get_bits(key.get());
    // Reads the modulus and exponent, which a private key also contains, so either kind of PEM
    // will do. The exponent has to fit its 4-byte field; the common 65537 needs 3 bytes.
    bool ok = EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n) > 0
              && EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e) > 0
              && bits > 0 && bits % 8 == 0 && BN_num_bytes(e) <= 4;
    if (ok) {
        // Eight bytes of header, twelve for the magic, bit length and exponent, then the modulus:
        // 84 bytes for a 512-bit key.
        blob->assign(VFILE_SIGNATURE_HEADER_SIZE + 12 + (size_t)bits / 8, 0);
        uint8_t *p = blob->data();
        p[0] = 0x06; /* PUBLICKEYBLOB */
        p[1] = 0x02; /* version */
        VFilePut32(p + 4, kRsaSignAlgorithm);
        VFilePut32(p + 8, 0x31415352u); /* "RSA1" */
        VFilePut32(p + 12, (uint32_t)bits);
        VFilePut32(p + 16, (uint32_t)BN_get_word(e));
        // The modulus is stored least significant byte first and padded to its full width. The
        // call returns that width on success, so the comparison also catches a number that does
        // not fit.
        ok = BN_bn2lebinpad(n, p + 20, bits / 8) == bits / 8;
    }
    BN_free(n);
    BN_free(e);
    if (!ok)
        *error = "the key's modulus must be a whole number of bytes and its exponent 32-bit";
    return ok;
}

/* ---- Signing ----------------------------------------------------------- */

bool SignArchive(std::vector<uint8_t> *file, const std::string &pem, std::string *error)
{
    // The source refers to *file while the result is built in a second vector. They are swapped
    // only after success, so a failure leaves the caller's archive as it was.
    VectorSource source(*file);
    std::vector<uint8_t> out;
    MemorySink sink(&out);
    if (!SignThrough(
            &source, pem, [&](const uint8_t *data, size_t size) { return sink.Write(data, size); },
            [&](uint64_t at, const uint8_t *data, size_t size) { return sink.WriteAt(at, data, size); }, error))
        return false;
    file->swap(out);
    return true;
}

/* ---- Commands ---------------------------------------------------------- */

const char kKeygenHelp[] =
    "usage: vla keygen [--bits N] [--force] PRIVATE.pem PUBLIC.blob\n"
    "Makes an RSA key pair: the private key in PEM form (readable by its owner\n"
    "only; keep it out of the source tree) and the public-key blob that becomes\n"
    "the program's key resource KORVANEKEY (84 bytes for 512 bits).  N defaults\n"
    "to 512, the size the 72-byte signature file is made for; 2048 works too.\n"
    "Existing key files are never replaced unless --force is given.\n";

int CmdKeygen(const std::vector<std::string> &args)
{
    enum { kBits = 1, kForce };
    static const OptionDef kOptions[] = {{kBits, 0, "bits", true}, {kForce, 0, "force", false}};
    unsigned bits = 512;
    bool force = false;
    std::vector<std::string> paths;
    ArgReader reader(args, kOptions, sizeof kOptions / sizeof kOptions[0]);
    for (ArgToken t; reader.Next(&t);) {
        if (t.operand) {
            paths.push_back(t.value);
        } else if (t.id == kHelpOption) {
            std::fputs(kKeygenHelp, stdout);
            return kOk;
        } else if (t.id == kBits) {
            uint64_t value = ParseNumber(t.value, t.spelled);
            // Multiples of 8 are required because PublicKeyBlob can only describe a modulus of
            // whole bytes.
            if (value < 512 || value > 16384 || value % 8)
                throw UsageError{"invalid value '" + t.value + "' for " + t.spelled +
                                 ": a multiple of 8 from 512 to 16384"};
            bits = (unsigned)value;
        } else {
            force = true;
        }
    }
    if (paths.size() != 2)
        throw UsageError{"keygen needs PRIVATE.pem and PUBLIC.blob"};
    for (const std::string &path : paths) {
        std::error_code ignored;
        // symlink_status looks at the link itself, so a dangling link also counts as existing.
        // Both paths are checked before a key is made, and one that is taken stops the command
        // with nothing written.
        if (!force && fs::exists(fs::symlink_status(path, ignored))) {
            std::fprintf(stderr, "vla keygen: '%s' exists; it is kept (give --force to replace it)\n",
                         Printable(path).c_str());
            return kFailure;
        }
    }
    std::string pem, error;
    std::vector<uint8_t> blob;
    if (!GenerateKey(bits, &pem, &error) || !PublicKeyBlob(pem, &blob, &error)) {
        std::fprintf(stderr, "vla keygen: %s\n", error.c_str());
        return kFailure;
    }
    if (!WriteBytes(paths[0], pem.data(), pem.size(), true)
        || !WriteBytes(paths[1], blob.data(), blob.size(), false)) {
        std::fprintf(stderr, "vla keygen: cannot write the key files\n");
        return kFailure;
    }
    return kOk;
}

const char kSignHelp[] =
    "usage: vla sign [--progress | --no-progress] ARCHIVE --key PRIVATE.pem\n"
    "Signs an archive (bare, or behind a program) with the RSA key: writes its\n"
    "\"(signature)\" file, adding it or replacing the one there.  The program\n"
    "accepts the archive when its key resource is the key's public blob.\n"
    "\n"
    "      --key PRIVATE.pem the key to sign with\n"
    "      --progress        show progress even when standard error is no terminal\n"
    "      --no-progress     never show progress\n";

int CmdSign(const std::vector<std::string> &args)
{
    enum { kKey = 1, kProgress, kNoProgress };
    static const OptionDef kOptions[] = {
        {kKey, 0, "key", true}, {kProgress, 0, "progress", false}, {kNoProgress, 0, "no-progress", false}};
    std::string keyPath, archivePath;
    // -1 leaves the choice to whether standard error is a terminal. Either option sets 0 or 1, and
    // the last one given wins.
    int progressMode = -1;
    ArgReader reader(args, kOptions, sizeof kOptions / sizeof kOptions[0]);
    for (ArgToken t; reader.Next(&t);) {
        if (t.operand) {
            if (!archivePath.empty())
                throw UsageError{"sign takes one ARCHIVE"};
            archivePath = t.value;
        } else if (t.id == kHelpOption) {
            std::fputs(kSignHelp, stdout);
            return kOk;
        } else if (t.id == kProgress || t.id == kNoProgress) {
            progressMode = t.id == kProgress;
        } else {
            keyPath = t.value;
        }
    }
    if (keyPath.empty() || archivePath.empty())
        throw UsageError{"sign needs ARCHIVE and --key PRIVATE.pem"};
    std::vector<uint8_t> key;
    // Stays open and is read from throughout the signing, while the output goes to the temporary;
    // the original must not be touched until the commit.
    DiskSource file;
    if (!ReadBytes(keyPath, &key) || !file.Open(archivePath)) {
        std::fprintf(stderr, "vla sign: cannot read '%s'\n",
                     Printable(key.empty() ? keyPath : archivePath).c_str());
        return kFailure;
    }
    std::error_code ignored;
    // Remembered now because the new file replaces the archive and would otherwise keep the
    // permissions that the temporary was created with.
    fs::perms mode = fs::status(archivePath, ignored).permissions();
    /* The signed file goes to a temporary beside the archive and takes its
     * place only when complete. */
    fs::path full = fs::absolute(fs::path(archivePath));
    std::string directory = LibraryPath(full.parent_path().string());
    VOSCONFINEDFILE out;
    if (!VOsConfinedCreate(directory.c_str(), full.filename().string().c_str(), &out)) {
        std::fprintf(stderr, "vla sign: cannot write '%s': error %lu\n", Printable(archivePath).c_str(),
                     (unsigned long)VOsGetLastError());
        return kFailure;
    }
    VOsConfinedSweep(directory.c_str(), "");
    std::string error;
    DWORD writeError = 0;
    /* The bytes written are about the archive's size: a signature more or
     * less. */
    uint64_t total = fs::file_size(fs::path(archivePath), ignored), written = 0;
    Progress progress(ignored ? 0 : total, progressMode);
    const std::string shownName = Printable(archivePath);
    bool ok = SignThrough(
        &file, std::string(key.begin(), key.end()),
        [&](const uint8_t *data, size_t size) {
            written += size;
            // The output can be slightly longer than the old archive, so the count is capped to
            // keep the line from passing 100%.
            progress.Show(std::min(written, total), shownName);
            // The error code is taken at once, before another call can change it. A writeError of
            // 0 later on therefore means that the failure was not in a write, and no system error
            // is added to the message.
            return VOsConfinedWrite(&out, data, (DWORD)size) || ((writeError = VOsGetLastError()), false);
        },
        [&](uint64_t at, const uint8_t *data, size_t size) {
            return VOsConfinedWriteAt(&out, at, data, (DWORD)size) || ((writeError = VOsGetLastError()), false);
        },
        &error);
    // The progress line has to go before any message is printed, or the two would share a line on
    // the terminal.
    progress.Clear();
    if (!ok) {
        VOsConfinedAbandon(&out);
        if (writeError != 0)
            error += writeError == ERROR_DISK_FULL ? ": the disk is full" : ": error " + std::to_string(writeError);
        std::fprintf(stderr, "vla sign: %s: %s\n", Printable(archivePath).c_str(), error.c_str());
        return kFailure;
    }
    if (!VOsConfinedCommit(&out)) {
        std::fprintf(stderr, "vla sign: cannot write '%s': error %lu\n", Printable(archivePath).c_str(),
                     (unsigned long)VOsGetLastError());
        return kFailure;
    }
    fs::permissions(archivePath, mode, ignored);
    return kOk;
}

} // namespace vla
