/*
 * writer.cpp -- lays out, compresses, enciphers and serialises VLA
 * archives (writer.h).
 */
#include "tools/vla/writer.h"

#include <cstring>

#include "vellum/comp/comp.h"
#include "vellum/comp/implode.h"
#include "vellum/file/file.h"
#include "vellum/file/format.h"

namespace vla {

// Name of the listing entry that BuildImage generates when options.names is set.
const char kNamesFile[] = "(names)";

// The table is filled on the first call and kept for the life of the process, so the returned
// pointer stays valid and later calls cost nothing.
static const DWORD *CipherTable()
{
    static std::vector<DWORD> table = [] {
        std::vector<DWORD> t(VFILE_CIPHER_TABLE_SIZE);
        VFileFillCipherTable(t.data());
        return t;
    }();
    return table.data();
}

// Works in place and on whole 32-bit words only: with a length of 10, the first 8 bytes are
// enciphered and the last 2 stay plain.
void Encipher(void *buffer, uint32_t length, uint32_t key)
{
    // The low byte of the key picks from the 256 entries that start at index 1024 of the table.
    const DWORD *sub = CipherTable() + 4 * 256;
    DWORD s = VFILE_HASH_INIT_G;
    BYTE *p = (BYTE *)buffer;
    for (DWORD words = length / 4; words != 0; words--, p += 4) {
        s += sub[key & 0xFF];
        // The plain word must be read before it is overwritten, because it feeds the running sum
        // s. Each word's cipher therefore depends on all the words before it in the buffer.
        DWORD plain = VFileGet32(p);
        VFilePut32(p, plain ^ (key + s));
        s = plain + s * VFILE_HASH_F + VFILE_HASH_E;
        key = VFileNextKey(key);
    }
}

uint32_t HashName(const std::string &name, uint32_t kind)
{
    return VFileHashNameIn(CipherTable(), name.c_str(), kind);
}

// The key starts from the part of the name that VFileKeyNamePart returns, then is adjusted with
// the position, size and flags. All three must be final before the call.
uint32_t FileKey(const std::string &name, uint32_t relativePosition, uint32_t fileSize, uint32_t flags)
{
    DWORD key = VFileHashNameIn(CipherTable(), VFileKeyNamePart(name.c_str()), VFILE_HASH_KIND_KEY);
    return VFileAdjustKey(key, relativePosition, fileSize, flags);
}

// VCrc32 keeps its state in crc between the start, run and finish calls. Empty data skips the loop
// and gets just start and finish, so data may then be null.
uint32_t Crc32(const uint8_t *data, size_t length)
{
    DWORD crc = 0;
    VCrc32(NULL, 0, &crc, VCRC_START);
    // VCrc32 takes a 32-bit length, so longer data goes in steps of 1 GiB; the last step carries
    // what remains.
    const size_t step = 1u << 30;
    for (size_t done = 0; done < length; done += step)
        VCrc32(data + done, (DWORD)(length - done < step ? length - done : step), &crc, VCRC_RUN);
    return VCrc32(NULL, 0, &crc, VCRC_FINISH);
}

// Twelve bytes are needed: the tag at 0 to 3, a size at 4 to 7 that is not checked, and the form
// type at 8 to 11.
static bool IsWave(const std::vector<uint8_t> &data)
{
    return data.size() >= 12 && std::memcmp(data.data(), "RIFF", 4) == 0 &&
           std::memcmp(data.data() + 8, "WAVE", 4) == 0;
}

/*
 * One sector's stored form into `out`; false when compressing does not make
 * it smaller, and the sector is then stored as it is.
 */
static bool CompressSector(const FileEntry &file, const Options &options, const uint8_t *source, uint32_t length,
                           bool firstSector, std::vector<uint8_t> *out)
{
    // The output buffer is as long as the source, which is also the capacity given to the cursor
    // below. After a false return its content is meaningless and the caller overwrites it.
    out->assign(length, 0);
    if (file.method == Method::Implode) {
        std::vector<char> work(VIMPLODE_IMPLODE_WORK_SIZE);
        CURSORREC cursor = {out->data(), 0, length, source, 0, length};
        unsigned int mode = options.implodeAscii ? VIMPLODE_MODE_ASCII : VIMPLODE_MODE_BINARY;
        unsigned int dictionary = options.implodeDictionary;
        if (implode(VCompReadInput, VCompWriteOutput, work.data(), &cursor, &mode, &dictionary) !=
            VIMPLODE_RESULT_OK)
            return false;
        /* The write callback drops what passes the capacity: a stream that
         * reached it did not get smaller. */
        if (cursor.outputPos >= length)
            return false;
        out->resize(cursor.outputPos);
        return true;
    }
    uint32_t mask = file.mask;
    /* Keep a wave file's header exact: its first sector gets no ADPCM. */
    if (firstSector && IsWave(file.data))
        mask &= ~(uint32_t)(VCOMP_ADPCM_MONO | VCOMP_ADPCM_STEREO);
    // A mask left empty, perhaps by the wave rule above, means there is nothing to apply. A sector
    // of one byte cannot shrink, and its capacity below would be 0.
    if (mask == 0 || length < 2)
        return false;
    // On entry this is the capacity, on return the size produced. Offering one byte less than the
    // source means a result that fits is smaller: a 4096-byte sector has to fit in 4095.
    DWORD produced = length - 1;
    DWORD type = options.implodeAscii ? VCOMP_TYPE_ASCII : 0;
    if (!VCompCompress(out->data(), &produced, source, length, mask, type, options.adpcmLevel))
        return false;
    out->resize(produced);
    return true;
}

/* Appends a file's data at the end of image->bytes and returns its block. */
static Block AppendFile(const FileEntry &file, const Options &options, Image *image)
{
    const uint32_t sectorSize = 512u << options.sectorShift;
    const uint32_t size = (uint32_t)file.data.size();
    // Rounds up without adding to size first, which could overflow near 4 GiB. With 4096-byte
    // sectors, 10000 bytes give 2 + 1 = 3 sectors, and an empty file gives 0.
    const uint32_t sectors = size / sectorSize + (size % sectorSize != 0);

    Block block;
    // Positions count from the start of the archive, since image->bytes already begins with the
    // header and any reserved table space.
    block.position = (uint32_t)image->bytes.size();
    block.fileSize = size;
    block.flags = VFILE_FLAG_EXISTS;
    if (file.method == Method::Implode)
        block.flags |= VFILE_FLAG_IMPLODED;
    else if (file.method == Method::Masked)
        block.flags |= VFILE_FLAG_COMPRESSED;
    if (file.encipher) {
        block.flags |= VFILE_FLAG_ENCIPHERED;
        if (file.keyAdjusted)
            block.flags |= VFILE_FLAG_KEY_ADJUSTED;
    }
    // Computed after all flags are set and with the final position, because both go into the key.
    // Data enciphered here cannot simply be moved to another position later.
    const uint32_t key = FileKey(file.name, block.position, size, block.flags);

    std::vector<uint8_t> data;
    if (file.method == Method::Stored) {
        data = file.data;
        if (file.encipher)
            for (uint32_t i = 0; i < sectors; i++) {
                uint32_t at = i * sectorSize;
                // The last sector may be short: 10000 bytes in 4096-byte sectors leave 1808 for
                // the third. Each sector is enciphered on its own with key + i, so it can be read
                // without the others.
                uint32_t length = size - at < sectorSize ? size - at : sectorSize;
                Encipher(data.data() + at, length, key + i);
            }
    } else {
        // One offset per sector plus a final one for the end, so the stored length of sector i is
        // offsets[i + 1] - offsets[i].
        std::vector<uint32_t> offsets(sectors + 1);
        std::vector<uint8_t> body;
        std::vector<uint8_t> sector;
        // Offsets count from the start of the file's stored data, which begins with this table.
        // Three sectors make four offsets, so the first sector starts at 16; an empty file stores
        // just the one offset, 4.
        offsets[0] = (sectors + 1) * 4;
        for (uint32_t i = 0; i < sectors; i++) {
            uint32_t at = i * sectorSize;
            uint32_t length = size - at < sectorSize ? size - at : sectorSize;
            const uint8_t *source = file.data.data() + at;
            if (!CompressSector(file, options, source, length, i == 0, &sector))
                sector.assign(source, source + length);
            // Enciphering comes after compression and covers the stored size, whether the sector
            // shrank or was kept raw.
            if (file.encipher)
                Encipher(sector.data(), (uint32_t)sector.size(), key + i);
            body.insert(body.end(), sector.begin(), sector.end());
            offsets[i + 1] = offsets[i] + (uint32_t)sector.size();
        }
        data.resize(offsets.size() * 4);
        for (size_t i = 0; i < offsets.size(); i++)
            VFilePut32(data.data() + i * 4, offsets[i]);
        // The offset table takes the key before that of sector 0, so it shares none with the
        // sectors. It is enciphered before the body is added, as the sectors are enciphered
        // already.
        if (file.encipher)
            Encipher(data.data(), (uint32_t)data.size(), key - 1);
        data.insert(data.end(), body.begin(), body.end());
    }
    // Includes the offset table, so for a file that does not compress it can exceed fileSize.
    block.storedSize = (uint32_t)data.size();
    image->bytes.insert(image->bytes.end(), data.begin(), data.end());
    return block;
}

// Finds a slot by linear probing from the name's index hash. The mask needs a power-of-two table,
// which BuildImage checks: with 16 slots a hash ending in hex F starts at slot 15 and goes on at
// slot 0. The block index is written before the block itself exists.
static bool PlaceName(Image *image, const FileEntry &file, uint32_t blockIndex, std::string *error)
{
    const uint32_t count = (uint32_t)image->hash.size();
    const uint32_t a = HashName(file.name, VFILE_HASH_KIND_CHECK_A);
    const uint32_t b = HashName(file.name, VFILE_HASH_KIND_CHECK_B);
    uint32_t index = HashName(file.name, VFILE_HASH_KIND_INDEX) & (count - 1);
    for (uint32_t walked = 0; walked < count; walked++, index = (index + 1) & (count - 1)) {
        HashSlot &slot = image->hash[index];
        if (slot.block == VFILE_BLOCK_INDEX_EMPTY || slot.block == VFILE_BLOCK_INDEX_DELETED) {
            slot.checkA = a;
            slot.checkB = b;
            slot.locale = file.locale;
            slot.platform = file.platform;
            slot.block = blockIndex;
            return true;
        }
        // Names are compared by their two check hashes, not by text. The same name with another
        // locale or platform is no duplicate and walks on to a slot of its own.
        if (slot.checkA == a && slot.checkB == b && slot.locale == file.locale && slot.platform == file.platform) {
            *error = "the name '" + file.name + "' stands twice with the same locale and platform";
            return false;
        }
    }
    *error = "the hash table is full";
    return false;
}

// Smallest power of two not below n: 16 stays 16, 17 becomes 32, and 0 gives 1.
static uint32_t NextPowerOfTwo(uint64_t n)
{
    uint64_t p = 1;
    while (p < n)
        p <<= 1;
    return (uint32_t)p;
}

// Checks the options, adds the generated entries after the caller's files, then gives each entry a
// hash slot and appends its data. An entry's index in `all` is its block index, so the order must
// not change once placing starts. On failure the image may be left half built.
bool BuildImage(const std::vector<FileEntry> &files, const Options &options, Image *image, std::string *error)
{
    if (options.sectorShift > VFILE_MAX_SECTOR_SHIFT) {
        *error = "the sector size must be a power of two from 512 to 16 MiB";
        return false;
    }
    std::vector<FileEntry> all = files;
    if (options.names) {
        FileEntry names;
        names.name = kNamesFile;
        std::string text;
        std::vector<std::string> seen;
        // A name present in several locales is listed once. The list is built from the caller's
        // files alone, so the generated entries do not appear in it.
        for (const FileEntry &file : files) {
            bool again = false;
            for (const std::string &s : seen)
                again = again || s == file.name;
            if (!again) {
                seen.push_back(file.name);
                text += file.name + "\r\n";
            }
        }
        names.data.assign(text.begin(), text.end());
        all.push_back(names);
    }
    // Taken before the push, so it is the index of the attributes entry. Without attributes it
    // equals all.size(), which the loop below never reaches.
    const size_t attributesIndex = all.size();
    if (options.attributes) {
        FileEntry attributes;
        attributes.name = VFILE_ATTRIBUTES_NAME;
        all.push_back(attributes);
    }

    uint32_t hashCount = options.hashCount;
    // Leaves about a quarter of the slots free and never goes below 16: 30 entries give 30 + 10 +
    // 1 = 41, rounded up to 64.
    if (hashCount == 0)
        hashCount = NextPowerOfTwo(all.size() + all.size() / 3 + 1 < 16 ? 16 : all.size() + all.size() / 3 + 1);
    if ((hashCount & (hashCount - 1)) != 0 || hashCount < all.size()) {
        *error = "the hash table size must be a power of two not below the number of entries (" +
                 std::to_string(all.size()) + ")";
        return false;
    }
    // Sizes are held in 32 bits, and AppendFile's cast of data.size() relies on this check.
    for (const FileEntry &file : all)
        if (file.data.size() > 0xFFFFFFF0u) {
            *error = "'" + file.name + "' is larger than an archive can hold";
            return false;
        }

    image->sectorShift = (uint16_t)options.sectorShift;
    image->hash.assign(hashCount, HashSlot());
    image->blocks.clear();
    image->blockNames.clear();
    image->bytes.assign(VFILE_HEADER_SIZE, 0);
    image->tablesAt = 0;
    // The tables' space is reserved up front because block positions, and the keys made from them,
    // are fixed as the data is appended. Its size counts on one block for each entry of `all`.
    if (options.tablesFirst) {
        image->tablesAt = VFILE_HEADER_SIZE;
        image->bytes.resize(VFILE_HEADER_SIZE + (size_t)VFILE_HASH_ENTRY_SIZE * hashCount +
                            (size_t)VFILE_BLOCK_ENTRY_SIZE * all.size());
    }

    for (size_t i = 0; i < all.size(); i++) {
        if (!PlaceName(image, all[i], (uint32_t)i, error))
            return false;
        image->blockNames.push_back(all[i].name);
        if (i == attributesIndex) {
            /* Last: it holds the CRC of every block before it. */
            const uint32_t count = (uint32_t)all.size();
            std::vector<uint8_t> &data = all[i].data;
            // After the header come 4 bytes of CRC for each block, then 8 bytes of time for each.
            // With 3 blocks the CRCs start at 8 and the times at 8 + 12 = 20.
            data.assign(VFILE_ATTR_HEADER_SIZE + 12 * (size_t)count, 0);
            VFilePut32(data.data(), 100);
            VFilePut32(data.data() + 4, VFILE_ATTR_HAS_CRC | VFILE_ATTR_HAS_TIME);
            for (uint32_t b = 0; b < count; b++) {
                // The CRC is taken over the plain file data, not its stored form. The attributes
                // entry's own CRC is 0, since it cannot contain a checksum of itself.
                uint32_t crc = b < attributesIndex ? Crc32(all[b].data.data(), all[b].data.size()) : 0;
                VFilePut32(data.data() + 8 + 4 * b, crc);
                uint64_t time = all[b].fileTime;
                VFilePut32(data.data() + 8 + 4 * count + 8 * b, (uint32_t)time);
                VFilePut32(data.data() + 8 + 4 * count + 8 * b + 4, (uint32_t)(time >> 32));
            }
        }
        // Must follow the filling of the attributes above, as this call copies the entry's data
        // into the image.
        image->blocks.push_back(AppendFile(all[i], options, image));
        // Leaves room for the tables that SerializeImage may still append: 64 slots and 30 blocks
        // hold back 16 * 94 + 512 = 2016 bytes. Testing after each file keeps the next 32-bit
        // position in range.
        if (image->bytes.size() > 0xFFFFFFFFull - 16ull * (hashCount + all.size()) - 512) {
            *error = "the archive would pass 4 GiB";
            return false;
        }
    }
    return true;
}

// Works on a copy, so the image is unchanged and can be serialised again. Tables go into the
// reserved gap if there is one, otherwise after the data.
std::vector<uint8_t> SerializeImage(const Image &image)
{
    std::vector<uint8_t> out = image.bytes;
    if (out.size() < VFILE_HEADER_SIZE)
        out.resize(VFILE_HEADER_SIZE);
    const size_t tablesSize = VFILE_HASH_ENTRY_SIZE * image.hash.size() + VFILE_BLOCK_ENTRY_SIZE * image.blocks.size();
    std::vector<uint8_t> data;
    // Sets aside the data behind the gap and cuts the output back to where the tables start. The
    // tables written next fill exactly tablesSize bytes, so the data returns to its old offsets
    // and block positions stay true.
    if (image.tablesAt != 0 && image.tablesAt + tablesSize <= out.size()) {
        data.assign(out.begin() + image.tablesAt + tablesSize, out.end());
        out.resize(image.tablesAt);
    }
    const uint32_t hashPos = (uint32_t)out.size();
    std::vector<uint8_t> table(image.hash.size() * VFILE_HASH_ENTRY_SIZE);
    for (size_t i = 0; i < image.hash.size(); i++) {
        uint8_t *p = table.data() + i * VFILE_HASH_ENTRY_SIZE;
        const HashSlot &s = image.hash[i];
        VFilePut32(p + VFILE_HASH_CHECK_A, s.checkA);
        VFilePut32(p + VFILE_HASH_CHECK_B, s.checkB);
        VFilePut16(p + VFILE_HASH_LOCALE, s.locale);
        p[VFILE_HASH_PLATFORM] = s.platform;
        p[VFILE_HASH_PLATFORM + 1] = s.reserved;
        VFilePut32(p + VFILE_HASH_BLOCK, s.block);
    }
    // The key comes from a fixed name alone, so it does not depend on where the table lies. The
    // block table below is treated the same way with its own name.
    Encipher(table.data(), (uint32_t)table.size(), HashName(VFILE_HASH_TABLE_KEY_NAME, VFILE_HASH_KIND_KEY));
    out.insert(out.end(), table.begin(), table.end());

    const uint32_t blockPos = (uint32_t)out.size();
    table.assign(image.blocks.size() * VFILE_BLOCK_ENTRY_SIZE, 0);
    for (size_t i = 0; i < image.blocks.size(); i++) {
        uint8_t *p = table.data() + i * VFILE_BLOCK_ENTRY_SIZE;
        const Block &b = image.blocks[i];
        VFilePut32(p + VFILE_BLK_POSITION, b.position);
        VFilePut32(p + VFILE_BLK_STORED_SIZE, b.storedSize);
        VFilePut32(p + VFILE_BLK_FILE_SIZE, b.fileSize);
        VFilePut32(p + VFILE_BLK_FLAGS, b.flags);
    }
    Encipher(table.data(), (uint32_t)table.size(), HashName(VFILE_BLOCK_TABLE_KEY_NAME, VFILE_HASH_KIND_KEY));
    out.insert(out.end(), table.begin(), table.end());
    out.insert(out.end(), data.begin(), data.end());

    // The header is written last: the inserts above may move the buffer, and the archive size is
    // known only now.
    uint8_t *h = out.data();
    VFilePut32(h + VFILE_HDR_MAGIC, VFILE_MAGIC);
    VFilePut32(h + VFILE_HDR_HEADER_SIZE, VFILE_HEADER_SIZE);
    VFilePut32(h + VFILE_HDR_ARCHIVE_SIZE, (uint32_t)out.size());
    VFilePut16(h + VFILE_HDR_VERSION, 0);
    VFilePut16(h + VFILE_HDR_SECTOR_SHIFT, image.sectorShift);
    VFilePut32(h + VFILE_HDR_HASH_POS, hashPos);
    VFilePut32(h + VFILE_HDR_BLOCK_POS, blockPos);
    VFilePut32(h + VFILE_HDR_HASH_COUNT, (uint32_t)image.hash.size());
    VFilePut32(h + VFILE_HDR_BLOCK_COUNT, (uint32_t)image.blocks.size());
    return out;
}

// On failure *archive is left untouched and *error holds the reason.
bool BuildArchive(const std::vector<FileEntry> &files, const Options &options, std::vector<uint8_t> *archive,
                  std::string *error)
{
    Image image;
    if (!BuildImage(files, options, &image, error))
        return false;
    *archive = SerializeImage(image);
    return true;
}

// Pads the program with zeros to the next multiple of VFILE_HEADER_ALIGN, adding none if it
// already ends on one. The archive's bytes need no change, as its positions count from its own
// start.
std::vector<uint8_t> Attach(const std::vector<uint8_t> &program, const std::vector<uint8_t> &archive)
{
    std::vector<uint8_t> out = program;
    out.resize((program.size() + VFILE_HEADER_ALIGN - 1) / VFILE_HEADER_ALIGN * VFILE_HEADER_ALIGN, 0);
    out.insert(out.end(), archive.begin(), archive.end());
    return out;
}

} // namespace vla
