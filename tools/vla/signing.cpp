/*
 * signing.cpp -- keys, signing and checking of archives for the `vla`
 * tool: `vla keygen`, `vla sign`, `vla verify`.
 *
 * The signature is what the program checks (vellum/file/auth.cpp): an RSA
 * PKCS #1 v1.5 signature of the MD5 digest of the archive from its header
 * to its recorded end, the signature file's own bytes counted as zeros,
 * stored least significant byte first behind a key number (0) and four
 * unread bytes.  Signing works on the file's bytes in memory; checking goes
 * through the library, so the tool judges an archive as the program does.
 */
#include "tools/vla/signing.h"
#include "tools/vla/text.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "tools/vla/writer.h"
#include "vellum/file/auth.h"
#include "vellum/file/internal.h"

namespace fs = std::filesystem;

namespace vla {

namespace {

// Makes RSA keys, writes an archive's signature file and checks archives, behind three command
// functions that parse arguments and return the exit codes below. Signing reads the whole file
// into memory, parses header and tables into a Parsed, makes room for the signature, and computes
// it last, because the digest covers the tables and the attributes too. The result replaces the
// caller's bytes after every step has succeeded, and is then written through a temporary file.
// Verifying takes another path: it opens the archive with the library and compares CRCs itself.
enum { kOk = 0, kFailure = 1, kUsage = 2 };

const uint32_t kRsaSignAlgorithm = 0x2400; /* CALG_RSA_SIGN */

// Lets unique_ptr release an OpenSSL key, so early returns in the callers need no cleanup of their
// own.
struct PkeyFree {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Tries the text as a private key first, then as a public one, and reports through isPrivate which
// it was. Returns an empty pointer when neither fits or the key is not RSA. The caller owns the
// result.
Pkey ReadPem(const std::string &pem, bool *isPrivate)
{
    // The BIO reads straight from pem's storage without copying it, so pem must outlive it.
    BIO *bio = BIO_new_mem_buf(pem.data(), (int)pem.size());
    EVP_PKEY *key = PEM_read_bio_PrivateKey(bio, NULL, NULL, NULL);
    *isPrivate = key != NULL;
    if (!key) {
        // The failed attempt has consumed the first BIO, so the second attempt needs a new one
        // that starts at the beginning.
        BIO_free(bio);
        bio = BIO_new_mem_buf(pem.data(), (int)pem.size());
        key = PEM_read_bio_PUBKEY(bio, NULL, NULL, NULL);
    }
    BIO_free(bio);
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

/* Writes beside the target and renames, so a failed write leaves the old file. */
bool WriteBytes(const std::string &path, const void *data, size_t size, bool secret)
{
    // In the same directory as the target, so the rename stays within one file system.
    std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out)
            return false;
        // The mode is narrowed while the file is still empty, so no byte of a private key is
        // written under the default mode. This overload throws on failure.
        if (secret)
            fs::permissions(temporary, fs::perms::owner_read | fs::perms::owner_write);
        // The flush brings out errors that buffering would otherwise hide until the stream closes.
        // The stream itself is closed at the end of this block, before the rename.
        if (!out.write((const char *)data, (std::streamsize)size) || !out.flush()) {
            out.close();
            std::remove(temporary.c_str());
            return false;
        }
    }
    std::error_code error;
    fs::rename(temporary, path, error);
    if (error) {
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

/* ---- The archive in a file's bytes --------------------------------------- */

struct Parsed {
    size_t header = 0;          /* file position of the header */
    uint32_t archiveSize = 0;
    // Counted from the header, like archiveSize; add `header` to get a file position.
    uint32_t hashPos = 0, blockPos = 0;
    std::vector<HashSlot> hash;
    std::vector<Block> blocks;  /* positions relative to the header */
};

// The table both deciphers the hash and block tables and hashes the names that their keys come
// from.
std::vector<uint32_t> CipherTable()
{
    std::vector<uint32_t> table(VFILE_CIPHER_TABLE_SIZE);
    VFileFillCipherTable(table.data());
    return table;
}

bool Parse(const std::vector<uint8_t> &file, Parsed *archive, std::string *error)
{
    size_t at = 0;
    // An archive may stand behind a program, so each multiple of 512 is tried. Behind a program of
    // 1300 bytes the first possible place is 1536. The bound keeps a whole header inside the file.
    for (; at + VFILE_HEADER_SIZE <= file.size(); at += VFILE_HEADER_ALIGN)
        if (VFileGet32(&file[at]) == VFILE_MAGIC)
            break;
    // True when the loop ran out without finding the magic number.
    if (at + VFILE_HEADER_SIZE > file.size()) {
        *error = "no archive header at a multiple of 512";
        return false;
    }
    const uint8_t *h = &file[at];
    archive->header = at;
    archive->archiveSize = VFileGet32(h + VFILE_HDR_ARCHIVE_SIZE);
    archive->hashPos = VFileGet32(h + VFILE_HDR_HASH_POS);
    archive->blockPos = VFileGet32(h + VFILE_HDR_BLOCK_POS);
    // Held in 64 bits so that the products below cannot wrap: 0x10000000 slots of 16 bytes are
    // 2^32, which would be 0 in 32 bits.
    uint64_t hashCount = VFileGet32(h + VFILE_HDR_HASH_COUNT);
    uint64_t blockCount = VFileGet32(h + VFILE_HDR_BLOCK_COUNT);
    uint64_t room = file.size() - at;
    // Everything after this check indexes the file without testing again. The slot count must also
    // be a power of two, because FindSlot masks with count - 1: 16 & 15 is 0 and passes, 12 & 11
    // is 8 and fails.
    if (archive->archiveSize > room || archive->hashPos + hashCount * 16 > room
        || archive->blockPos + blockCount * 16 > room || hashCount == 0
        || (hashCount & (hashCount - 1)) != 0) {
        *error = "the archive's header or tables do not lie inside the file";
        return false;
    }
    std::vector<uint32_t> cipher = CipherTable();
    // Deciphering works in place, so it is done on a copy and the caller's bytes stay as they
    // were.
    std::vector<uint8_t> table(&file[at + archive->hashPos], &file[at + archive->hashPos] + hashCount * 16);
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
    // The buffer is used again for the block table, which is enciphered under a key from its own
    // name.
    table.assign(&file[at + archive->blockPos], &file[at + archive->blockPos] + blockCount * 16);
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
    uint32_t count = (uint32_t)archive.hash.size();
    // With 16 slots, a hash ending in hex E starts at slot 14 and the probe goes on to 15, 0, 1
    // and so forth.
    uint32_t start = HashName(name, VFILE_HASH_KIND_INDEX) & (count - 1);
    uint32_t checkA = HashName(name, VFILE_HASH_KIND_CHECK_A);
    uint32_t checkB = HashName(name, VFILE_HASH_KIND_CHECK_B);
    *free = -1;
    uint32_t i = start;
    do {
        const HashSlot &s = archive.hash[i];
        if (s.block == VFILE_BLOCK_INDEX_EMPTY || s.block == VFILE_BLOCK_INDEX_DELETED) {
            if (*free < 0)
                *free = (long)i;
            // An empty slot ends the run, so the name is not in the table. A deleted slot does
            // not: the name may still lie behind it.
            if (s.block == VFILE_BLOCK_INDEX_EMPTY)
                break;
        } else if (s.block < archive.blocks.size() && s.checkA == checkA && s.checkB == checkB
                   && s.locale == 0 && s.platform == 0) {
            // The match also required a block index inside the block table, so callers can use it
            // to index archive.blocks directly.
            return (long)i;
        }
        // Wraps at the end of the table; a table without an empty slot ends the loop when it is
        // back at the start.
        i = (i + 1) & (count - 1);
    } while (i != start);
    return -1;
}

// True when the stored bytes are the file's own bytes, so that they can be read or overwritten
// directly in the archive.
bool Plain(const Block &b)
{
    return !(b.flags & (VFILE_FLAG_COMPRESSION | VFILE_FLAG_ENCIPHERED)) && b.storedSize == b.fileSize;
}

/* The size "(attributes)" must have for `blocks` entries, by its flags. */
uint64_t AttributesSize(uint32_t flags, uint64_t blocks)
{
    // With both flags and 10 blocks this is the header plus 40 bytes of CRCs and 80 bytes of
    // times.
    return VFILE_ATTR_HEADER_SIZE + ((flags & VFILE_ATTR_HAS_CRC) ? 4 * blocks : 0)
           + ((flags & VFILE_ATTR_HAS_TIME) ? 8 * blocks : 0);
}

/* "(attributes)" with one more entry (CRC 0, time 0) at the end. */
std::vector<uint8_t> GrowAttributes(const uint8_t *old, uint32_t oldBlocks)
{
    // The flags follow the first 32-bit word. They tell which arrays are present; the CRC array
    // comes before the times.
    uint32_t flags = VFileGet32(old + 4);
    std::vector<uint8_t> out(old, old + VFILE_ATTR_HEADER_SIZE);
    const uint8_t *p = old + VFILE_ATTR_HEADER_SIZE;
    if (flags & VFILE_ATTR_HAS_CRC) {
        out.insert(out.end(), p, p + 4 * oldBlocks);
        // Each array grows at its own end, because an entry's place in it is the block index and
        // the new block is appended last.
        out.insert(out.end(), 4, 0);
        p += 4 * oldBlocks;
    }
    if (flags & VFILE_ATTR_HAS_TIME) {
        out.insert(out.end(), p, p + 8 * oldBlocks);
        out.insert(out.end(), 8, 0);
    }
    return out;
}

/* The signature of the archive's digest, least significant byte first. */
bool Sign(EVP_PKEY *key, const std::vector<uint8_t> &file, const Parsed &archive, const Block &sig,
          std::vector<uint8_t> *signature, std::string *error)
{
    // Block positions and the archive size count from the header, so a program in front of the
    // archive is not part of the digest.
    const uint8_t *base = file.data() + archive.header;
    // Zeros stand in for the signature file, so the digest does not depend on the signature that
    // is about to be written or on an older one.
    std::vector<uint8_t> zeros(sig.fileSize, 0);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    // Three stretches are hashed in order. With the signature at 1000, 72 bytes long, in an
    // archive of 2000 bytes, they are bytes 0 to 999, then 72 zeros, then the 928 bytes from 1072.
    // The last is left out when the signature file ends the archive.
    bool ok = md && EVP_DigestInit_ex(md, EVP_md5(), NULL) > 0
              && EVP_DigestUpdate(md, base, sig.position) > 0
              && EVP_DigestUpdate(md, zeros.data(), zeros.size()) > 0
              && (sig.position + sig.fileSize >= archive.archiveSize
                  || EVP_DigestUpdate(md, base + sig.position + sig.fileSize,
                                      archive.archiveSize - sig.position - sig.fileSize) > 0)
              && EVP_DigestFinal_ex(md, digest, &digestLength) > 0;
    EVP_MD_CTX_free(md);
    size_t length = (size_t)EVP_PKEY_get_size(key);
    signature->assign(length, 0);
    // A failure while hashing leaves the context NULL, which makes the next chain fail too, so one
    // error message serves both.
    EVP_PKEY_CTX *context = ok ? EVP_PKEY_CTX_new(key, NULL) : NULL;
    // The input is a finished digest. Naming MD5 here makes OpenSSL put the matching algorithm
    // identifier into the PKCS #1 padding.
    ok = context && EVP_PKEY_sign_init(context) > 0
         && EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) > 0
         && EVP_PKEY_CTX_set_signature_md(context, EVP_md5()) > 0
         && EVP_PKEY_sign(context, signature->data(), &length, digest, digestLength) > 0;
    EVP_PKEY_CTX_free(context);
    if (!ok) {
        *error = "OpenSSL could not sign the digest";
        return false;
    }
    signature->resize(length);
    // OpenSSL gives the most significant byte first; the archive keeps the opposite order.
    std::reverse(signature->begin(), signature->end());
    return true;
}

/* Reads a key file given to --key: a PEM key, or a public-key blob. */
bool ReadKeyBlob(const std::string &path, std::vector<uint8_t> *blob, std::string *error)
{
    std::vector<uint8_t> bytes;
    if (!ReadBytes(path, &bytes)) {
        *error = "cannot read '" + path + "'";
        return false;
    }
    // The PEM marker decides the form. Bytes without it are passed on unchanged as a blob, and
    // their layout is not checked here.
    std::string text(bytes.begin(), bytes.end());
    if (text.find("-----BEGIN") != std::string::npos)
        return PublicKeyBlob(text, blob, error);
    *blob = bytes;
    return true;
}



} // namespace

/* ---- Keys -------------------------------------------------------------- */

bool GenerateKey(unsigned bits, std::string *pem, std::string *error)
{
    Pkey key(EVP_PKEY_Q_keygen(NULL, NULL, "RSA", (size_t)bits));
    if (!key) {
        *error = "OpenSSL could not make a " + std::to_string(bits) + "-bit RSA key";
        return false;
    }
    BIO *bio = BIO_new(BIO_s_mem());
    bool ok = PEM_write_bio_PrivateKey(bio, key.get(), NULL, NULL, 0, NULL, NULL) > 0;
    char *data = NULL;
    // The pointer leads into the BIO's own memory, so the text is copied out before the BIO is
    // freed.
    long length = BIO_get_mem_data(bio, &data);
    if (ok)
        pem->assign(data, (size_t)length);
    BIO_free(bio);
    if (!ok)
        *error = "OpenSSL could not write the key";
    return ok;
}

// Turns a private or public PEM key into the blob layout: an 8-byte header, then magic, bit count
// and exponent of 4 bytes each, then the modulus, least significant byte first.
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
    // The blob has a 32-bit field for the exponent and stores the modulus in bits / 8 bytes, so
    // keys that do not fit are refused.
    bool ok = EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n) > 0
              && EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e) > 0
              && bits > 0 && bits % 8 == 0 && BN_num_bytes(e) <= 4;
    if (ok) {
        // For 512 bits this is 8 + 12 + 64 = 84 bytes, for 2048 bits 276.
        blob->assign(VFILE_SIGNATURE_HEADER_SIZE + 12 + (size_t)bits / 8, 0);
        uint8_t *p = blob->data();
        p[0] = 0x06; /* PUBLICKEYBLOB */
        p[1] = 0x02; /* version */
        VFilePut32(p + 4, kRsaSignAlgorithm);
        VFilePut32(p + 8, 0x31415352u); /* "RSA1" */
        VFilePut32(p + 12, (uint32_t)bits);
        VFilePut32(p + 16, (uint32_t)BN_get_word(e));
        // Pads the modulus with zeros to its full width; the return value differs from that width
        // when it could not be written.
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
    // ReadPem accepts public keys too, but signing needs the private half, hence the extra test.
    bool isPrivate = false;
    Pkey key = ReadPem(pem, &isPrivate);
    if (!key || !isPrivate) {
        *error = "the key is not an RSA private key in PEM form";
        return false;
    }
    Parsed archive;
    if (!Parse(*file, &archive, error))
        return false;
    // A 512-bit key gives 8 + 64 = 72 bytes, a 2048-bit key 264.
    const uint32_t sigSize = VFILE_SIGNATURE_HEADER_SIZE + (uint32_t)EVP_PKEY_get_size(key.get());
    // The free slot matters for the signature's name alone; the one reported for the attributes is
    // thrown away.
    long freeSlot = -1, unused = -1;
    long sigSlot = FindSlot(archive, VFILE_SIGNATURE_NAME, &freeSlot);
    long attrSlot = FindSlot(archive, VFILE_ATTRIBUTES_NAME, &unused);
    // Taken before the new block is appended: it is the length of the existing attribute arrays
    // and also the index the new block will get.
    const uint32_t oldBlockCount = (uint32_t)archive.blocks.size();

    /* "(attributes)", when it is stored plainly and has the expected size,
     * is kept in step: its entry for the signature file gets CRC 0. */
    long attrBlock = -1;
    uint32_t attrFlags = 0;
    if (attrSlot >= 0) {
        const Block &a = archive.blocks[archive.hash[attrSlot].block];
        // The flags are read from the file's bytes next, so the block has to lie inside the
        // archive and hold at least the attribute header.
        if (Plain(a) && a.position != 0 && a.fileSize >= VFILE_ATTR_HEADER_SIZE
            && (uint64_t)a.position + a.fileSize <= archive.archiveSize) {
            attrFlags = VFileGet32(file->data() + archive.header + a.position + 4);
            // Any other size means a layout that this code cannot extend, and attrBlock stays -1.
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
        // An existing signature file is overwritten where it is if its size fits the key. Going
        // from a 512-bit to a 2048-bit key changes 72 bytes to 264, so the file is laid out anew
        // instead.
        inPlace = Plain(old) && old.fileSize == sigSize && old.position != 0
                  && (uint64_t)old.position + old.fileSize <= archive.archiveSize;
        sig = old;
    } else {
        if (freeSlot < 0) {
            *error = "the archive's hash table has no free slot for \"(signature)\"";
            return false;
        }
        // A new block needs a new entry in the attributes. Replacing an existing signature keeps
        // the block count, so this refusal concerns adding one.
        if (attrSlot >= 0 && attrBlock < 0) {
            *error = "\"(attributes)\" is not stored plainly, so it cannot take the new entry; "
                     "create the archive with a \"(signature)\" file to sign it";
            return false;
        }
        sigBlock = oldBlockCount;
    }

    std::vector<uint8_t> out;
    if (inPlace) {
        out = *file;
    } else {
        /* Behind the data: where the tables began when they close the
         * archive (as `vla create` writes it), else behind the archive. */
        uint64_t hashEnd = archive.hashPos + 16ull * archive.hash.size();
        uint64_t blockEnd = archive.blockPos + 16ull * archive.blocks.size();
        uint32_t tail = archive.archiveSize;
        // With 16 slots at 5000 and 4 blocks at 5256, the tables end at 5320. If that is the
        // archive size, tail becomes 5000 and the new data overwrites the old tables. In any other
        // layout nothing is cut off, and the old tables remain as unused bytes.
        if ((hashEnd == archive.blockPos && blockEnd == archive.archiveSize)
            || (blockEnd == archive.hashPos && hashEnd == archive.archiveSize))
            tail = std::min(archive.hashPos, archive.blockPos);
        out.assign(file->begin(), file->begin() + (long)(archive.header + tail));
        sig.position = tail;
        sig.storedSize = sig.fileSize = sigSize;
        sig.flags = VFILE_FLAG_EXISTS;
        // Reserves the space; the signature is filled in at the end, when everything around it is
        // final.
        out.insert(out.end(), sigSize, 0);
        if (sigSlot < 0) {
            HashSlot slot;
            slot.checkA = HashName(VFILE_SIGNATURE_NAME, VFILE_HASH_KIND_CHECK_A);
            slot.checkB = HashName(VFILE_SIGNATURE_NAME, VFILE_HASH_KIND_CHECK_B);
            slot.block = sigBlock;
            // Taking the first free slot of the probe run keeps the name reachable for lookups
            // that start at its hash.
            archive.hash[freeSlot] = slot;
            archive.blocks.push_back(sig);
            if (attrBlock >= 0) {
                // This reference must be taken after push_back, which may move the vector's
                // elements.
                Block &a = archive.blocks[attrBlock];
                // Read from the untouched input through the old position, so this has to happen
                // before a.position changes.
                std::vector<uint8_t> grown =
                    GrowAttributes(file->data() + archive.header + a.position, oldBlockCount);
                // The longer attributes no longer fit in their old place, so they move behind the
                // signature and their block follows them. The old bytes stay where they were,
                // without a block.
                a.position = (uint32_t)(out.size() - archive.header);
                a.storedSize = a.fileSize = (uint32_t)grown.size();
                out.insert(out.end(), grown.begin(), grown.end());
            }
        } else {
            archive.blocks[sigBlock] = sig;
        }
        uint64_t tables = 16ull * (archive.hash.size() + archive.blocks.size());
        // Positions and sizes are 32-bit fields. This check also covers the narrowing casts above,
        // whose results are dropped when it fails.
        if (out.size() - archive.header + tables > 0xFFFFFFFFull) {
            *error = "the signed archive would pass 4 GiB";
            return false;
        }
        /* The tables follow the data, written by the archive writer. */
        Image image;
        // Kept from the old header, because the files already in the archive were stored with that
        // sector size.
        image.sectorShift = VFileGet16(file->data() + archive.header + VFILE_HDR_SECTOR_SHIFT);
        image.hash = archive.hash;
        image.blocks = archive.blocks;
        // The image begins at the header, which keeps the block positions valid. Whatever stands
        // before the header stays in `out` and gets the serialized archive appended.
        image.bytes.assign(out.begin() + (long)archive.header, out.end());
        out.resize(archive.header);
        std::vector<uint8_t> serialized = SerializeImage(image);
        out.insert(out.end(), serialized.begin(), serialized.end());
        // Must be computed before archiveSize takes its new value, which Sign then uses as the end
        // of the digest.
        size_t oldEnd = archive.header + archive.archiveSize;
        archive.archiveSize = (uint32_t)serialized.size();
        /* Whatever followed the archive in its file stays behind it. */
        if (oldEnd < file->size())
            out.insert(out.end(), file->begin() + (long)oldEnd, file->end());
    }

    if (attrBlock >= 0 && (attrFlags & VFILE_ATTR_HAS_CRC)) {
        const Block &a = archive.blocks[attrBlock];
        // Block n has its CRC at 4 * n behind the attribute header. The write comes before Sign
        // because the digest covers these bytes.
        VFilePut32(out.data() + archive.header + a.position + VFILE_ATTR_HEADER_SIZE + 4 * sigBlock, 0);
    }

    std::vector<uint8_t> signature;
    if (!Sign(key.get(), out, archive, sig, &signature, error))
        return false;
    uint8_t *p = out.data() + archive.header + sig.position;
    std::memset(p, 0, VFILE_SIGNATURE_HEADER_SIZE); /* key number 0, then the unread word */
    std::memcpy(p + VFILE_SIGNATURE_HEADER_SIZE, signature.data(), signature.size());
    // Reached after every check has passed, so a failed call leaves the caller's bytes unchanged.
    file->swap(out);
    return true;
}

/* ---- Commands ---------------------------------------------------------- */

const char kKeygenHelp[] =
    "usage: vla keygen [--bits N] PRIVATE.pem PUBLIC.blob\n"
    "Makes an RSA key pair: the private key in PEM form (readable by its owner\n"
    "only; keep it out of the source tree) and the public-key blob that becomes\n"
    "the program's key resource KORVANEKEY (84 bytes for 512 bits).  N defaults\n"
    "to 512, the size the 72-byte signature file is made for; 2048 works too.\n";

int CmdKeygen(const std::vector<std::string> &args)
{
    unsigned bits = 512;
    std::vector<std::string> paths;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string &a = args[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kKeygenHelp, stdout);
            return kOk;
        } else if (a == "--bits" && i + 1 < args.size()) {
            char *end = NULL;
            unsigned long value = std::strtoul(args[++i].c_str(), &end, 10);
            // Rejects trailing characters as well as bad values: "512k" stops at the k, and 516
            // leaves 4 when divided by 8. PublicKeyBlob needs whole bytes.
            if (*end || value < 512 || value > 16384 || value % 8) {
                std::fprintf(stderr, "vla keygen: --bits must be a multiple of 8 from 512 to 16384\n");
                return kUsage;
            }
            bits = (unsigned)value;
        } else if (!a.empty() && a[0] == '-') {
            // A final --bits without a value also ends up here.
            std::fprintf(stderr, "vla keygen: unknown option '%s'\n(see 'vla keygen --help')\n", a.c_str());
            return kUsage;
        } else {
            paths.push_back(a);
        }
    }
    if (paths.size() != 2) {
        std::fprintf(stderr, "vla keygen: needs PRIVATE.pem and PUBLIC.blob\n(see 'vla keygen --help')\n");
        return kUsage;
    }
    std::string pem, error;
    std::vector<uint8_t> blob;
    // The blob is derived from the PEM text just made, through the same code that reads a user's
    // key file.
    if (!GenerateKey(bits, &pem, &error) || !PublicKeyBlob(pem, &blob, &error)) {
        std::fprintf(stderr, "vla keygen: %s\n", error.c_str());
        return kFailure;
    }
    // The `true` asks for owner-only access to the private key; the public blob gets the default
    // mode.
    if (!WriteBytes(paths[0], pem.data(), pem.size(), true)
        || !WriteBytes(paths[1], blob.data(), blob.size(), false)) {
        std::fprintf(stderr, "vla keygen: cannot write the key files\n");
        return kFailure;
    }
    return kOk;
}

const char kSignHelp[] =
    "usage: vla sign ARCHIVE --key PRIVATE.pem\n"
    "Signs an archive (bare, or behind a program) with the RSA key: writes its\n"
    "\"(signature)\" file, adding it or replacing the one there.  The program\n"
    "accepts the archive when its key resource is the key's public blob.\n";

int CmdSign(const std::vector<std::string> &args)
{
    std::string keyPath, archivePath;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string &a = args[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kSignHelp, stdout);
            return kOk;
        } else if (a == "--key" && i + 1 < args.size()) {
            keyPath = args[++i];
        } else if ((!a.empty() && a[0] == '-') || !archivePath.empty()) {
            // Reached by an unknown option, a second archive path, or a final --key without its
            // value.
            std::fprintf(stderr, "vla sign: unexpected '%s'\n(see 'vla sign --help')\n", a.c_str());
            return kUsage;
        } else {
            archivePath = a;
        }
    }
    if (keyPath.empty() || archivePath.empty()) {
        std::fprintf(stderr, "vla sign: needs ARCHIVE and --key PRIVATE.pem\n(see 'vla sign --help')\n");
        return kUsage;
    }
    std::vector<uint8_t> key, file;
    if (!ReadBytes(keyPath, &key) || !ReadBytes(archivePath, &file)) {
        std::fprintf(stderr, "vla sign: cannot read '%s'\n",
                     key.empty() ? keyPath.c_str() : archivePath.c_str());
        return kFailure;
    }
    std::string error;
    if (!SignArchive(&file, std::string(key.begin(), key.end()), &error)) {
        std::fprintf(stderr, "vla sign: %s: %s\n", archivePath.c_str(), error.c_str());
        return kFailure;
    }
    std::error_code ignored;
    // Read before writing, because the rename puts a new file with default permissions in place of
    // the old one. The mode is restored afterwards, which keeps a signed program executable.
    fs::perms mode = fs::status(archivePath, ignored).permissions();
    if (!WriteBytes(archivePath, file.data(), file.size(), false)) {
        std::fprintf(stderr, "vla sign: cannot write '%s'\n", archivePath.c_str());
        return kFailure;
    }
    fs::permissions(archivePath, mode, ignored);
    return kOk;
}

const char kVerifyHelp[] =
    "usage: vla verify [--json] [--key KEY] ARCHIVE\n"
    "Checks an archive's signature as the program does, and the CRC of every\n"
    "file that \"(attributes)\" gives one for.  KEY is a PEM key or a public-key\n"
    "blob; without it the key built into this tool (the build's signing key) is\n"
    "used.  Exit code 0 when the signature verifies and every CRC matches.\n";

int CmdVerify(const std::vector<std::string> &args)
{
    bool json = false;
    std::string keyPath, archivePath;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string &a = args[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kVerifyHelp, stdout);
            return kOk;
        } else if (a == "--json") {
            json = true;
        } else if (a == "--key" && i + 1 < args.size()) {
            keyPath = args[++i];
        } else if ((!a.empty() && a[0] == '-') || !archivePath.empty()) {
            std::fprintf(stderr, "vla verify: unexpected '%s'\n(see 'vla verify --help')\n", a.c_str());
            return kUsage;
        } else {
            archivePath = a;
        }
    }
    if (archivePath.empty()) {
        std::fprintf(stderr, "vla verify: needs an ARCHIVE\n(see 'vla verify --help')\n");
        return kUsage;
    }
    std::vector<uint8_t> blob;
    std::string error;
    if (!keyPath.empty() && !ReadKeyBlob(keyPath, &blob, &error)) {
        std::fprintf(stderr, "vla verify: %s\n", error.c_str());
        return kFailure;
    }

    // The checks below count on a failed read returning to them, so that it can be reported as
    // "unreadable".
    VFileSetReadErrorMode(VFILE_READ_ERROR_FAIL, NULL);
    HVARCHIVE archive = NULL;
    if (!VFileOpenArchive(LibraryPath(archivePath).c_str(), 0, 0, &archive)) {
        std::fprintf(stderr, "vla verify: '%s' is not an archive that can be read\n", archivePath.c_str());
        return kFailure;
    }
    DWORD result = VFILE_AUTH_UNCHECKED;
    if (blob.empty()) {
        VFileAuthenticateArchive(archive, &result);
    } else {
        // A table of one row: a signature that matches the given key yields the verified result.
        VFILEAUTHKEY row = {VFILE_KEY_RESOURCE_NAME, VFILE_AUTH_VERIFIED, blob.data(), (DWORD)blob.size()};
        VFileAuthenticateArchiveWithKeys(archive, &row, 1, &result);
    }
    static const char *const kResults[] = {"unchecked", "no-signature", "bad-signature", "unknown-key",
                                           "unknown-key", "verified"};
    // The bound keeps a result outside the table from indexing past its end.
    const char *verdict = result < 6 ? kResults[result] : "unchecked";

    /* The names the archive knows: its list of names and the fixed ones. */
    std::vector<std::string> names = {kNamesFile, VFILE_ATTRIBUTES_NAME};
    struct Checked {
        std::string name;
        const char *state;
    };
    std::vector<Checked> checked;
    auto load = [&](const std::string &name, BLOCKENTRY *entry, std::vector<uint8_t> *bytes, bool crc) {
        // The lock is held from opening the entry until its CRC check is switched off.
        VFileLock();
        HVFILE f = VFileOpenEntry(archive, entry, name.c_str());
        if (f && !crc)
            f->crcCheck = 0; /* judged here, not by the reader's fatal error */
        VFileUnlock();
        if (!f)
            return false;
        // Sized to the whole file in advance; a read that returns fewer bytes counts as a failure.
        bytes->assign(entry->fileSize, 0);
        DWORD got = 0;
        BOOL ok = VFileReadFile(f, bytes->data(), entry->fileSize, &got, NULL);
        VFileCloseFile(f);
        return ok && got == entry->fileSize;
    };
    // An archive without a list of names is no error: the two fixed names are still tried.
    BLOCKENTRY *list = VFileFindEntry(archive, kNamesFile, 0, NULL);
    std::vector<uint8_t> bytes;
    if (list && load(kNamesFile, list, &bytes, false))
        AppendNameLines(std::string(bytes.begin(), bytes.end()), &names);
    bool crcOk = true;
    for (const std::string &name : names) {
        BLOCKENTRY *entry = VFileFindEntry(archive, name.c_str(), 0, NULL);
        if (!entry)
            continue;
        const char *state = "none";
        // A CRC of 0 means that none is recorded, as SignArchive writes for the signature file.
        // Such a file is listed as "none" and does not spoil the result.
        if (entry->crc != 0) {
            if (!load(name, entry, &bytes, false))
                state = "unreadable";
            else
                state = Crc32(bytes.data(), bytes.size()) == entry->crc ? "ok" : "bad";
        }
        // Both "bad" and "unreadable" make the whole check fail, even when the signature verifies.
        if (std::strcmp(state, "ok") != 0 && std::strcmp(state, "none") != 0)
            crcOk = false;
        checked.push_back({name, state});
    }
    VFileCloseArchive(archive);

    // The exit code and both output forms share this one verdict.
    bool ok = result == VFILE_AUTH_VERIFIED && crcOk;
    if (json) {
        std::printf("{\"archive\": %s, \"signature\": \"%s\", \"result\": %u, \"files\": [",
                    JsonString(archivePath).c_str(), verdict, (unsigned)result);
        for (size_t i = 0; i < checked.size(); i++)
            std::printf("%s{\"name\": %s, \"crc\": \"%s\"}", i ? ", " : "", JsonString(checked[i].name).c_str(),
                        checked[i].state);
        std::printf("], \"ok\": %s}\n", ok ? "true" : "false");
    } else {
        std::printf("signature: %s (%u)\n", verdict, (unsigned)result);
        for (const Checked &c : checked)
            std::printf("  %-10s %s\n", c.state, c.name.c_str());
        std::printf("%s\n", ok ? "OK" : "FAILED");
    }
    return ok ? kOk : kFailure;
}

} // namespace vla
