/*
 * writer.cpp -- lays out, compresses, enciphers and serialises VLA
 * archives (writer.h).
 */
#include "tools/vla/writer.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "vellum/comp/comp.h"
#include "vellum/comp/implode.h"
#include "vellum/file/file.h"
#include "vellum/file/format.h"

namespace vla {

// Turns a list of named files into one archive: a header, the files' data cut into sectors, a hash
// table that finds files by name, and a block table that says where each file's data lies.
// PlanEntries settles the entries and the table size, then WriteEntries claims a hash slot and
// appends the data for one entry after another, so an entry's number is also its block index.
// BuildImage does this in memory and leaves the tables as plain structures for SerializeImage,
// while StreamArchive writes straight to a sink. Both share the cipher, the table layout and the
// header layout, and both need block positions counted from the archive's first byte.
const char kNamesFile[] = "(names)";

// The table is filled on the first call and kept for the life of the program. Initialising a local
// static is thread-safe in C++, so first calls from several threads need no lock.
static const DWORD *CipherTable()
{
    static std::vector<DWORD> table = [] {
        std::vector<DWORD> t(VFILE_CIPHER_TABLE_SIZE);
        VFileFillCipherTable(t.data());
        return t;
    }();
    return table.data();
}

// Works in place on whole 32-bit words; one to three bytes left over at the end stay as they were.
// The running sum takes in each plain word, so what a word becomes depends on all the words before
// it, and a buffer must be enciphered in one call from its start.
void Encipher(void *buffer, uint32_t length, uint32_t key)
{
    // Skips four runs of 256 entries; the low byte of the key then picks from the run that starts
    // at entry 1024.
    const DWORD *sub = CipherTable() + 4 * 256;
    DWORD s = VFILE_HASH_INIT_G;
    BYTE *p = (BYTE *)buffer;
    for (DWORD words = length / 4; words != 0; words--, p += 4) {
        s += sub[key & 0xFF];
        // The plain word is kept because the buffer is overwritten next, while the sum still needs
        // the unenciphered value.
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

// The key depends on the name and is then passed through an adjustment that takes position, size
// and flags, so all three must be final before this is called.
uint32_t FileKey(const std::string &name, uint32_t relativePosition, uint32_t fileSize, uint32_t flags)
{
    DWORD key = VFileHashNameIn(CipherTable(), VFileKeyNamePart(name.c_str()), VFILE_HASH_KIND_KEY);
    return VFileAdjustKey(key, relativePosition, fileSize, flags);
}

uint32_t Crc32(const uint8_t *data, size_t length)
{
    DWORD crc = 0;
    VCrc32(NULL, 0, &crc, VCRC_START);
    // VCrc32 takes a 32-bit length, so larger buffers go in pieces of 1 GiB: 2.5 GiB becomes two
    // full pieces and one of half a GiB. The checksum state carries over in `crc` between the
    // calls.
    const size_t step = 1u << 30;
    for (size_t done = 0; done < length; done += step)
        VCrc32(data + done, (DWORD)(length - done < step ? length - done : step), &crc, VCRC_RUN);
    return VCrc32(NULL, 0, &crc, VCRC_FINISH);
}

static bool IsWave(const uint8_t *data, size_t size)
{
    // The size test comes first, since the second comparison reads bytes 8 to 11. Bytes 4 to 7 are
    // not looked at.
    return size >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WAVE", 4) == 0;
}

/*
 * One sector's stored form into `out`; false when compressing does not make
 * it smaller, and the sector is then stored as it is.
 */
static bool CompressSector(const FileEntry &file, const Options &options, const uint8_t *source, uint32_t length,
                           bool firstSectorOfWave, std::vector<uint8_t> *out)
{
    // The buffer is exactly as long as the input, which is also the capacity given to the
    // compressors at most. After a false return its contents mean nothing, and the caller fills it
    // again from the raw sector.
    out->assign(length, 0);
    if (file.method == Method::Implode) {
        // One work area per thread, reused for each sector, which saves an allocation per sector
        // and keeps threads out of each other's state.
        static thread_local std::vector<char> work(VIMPLODE_IMPLODE_WORK_SIZE);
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
    if (firstSectorOfWave)
        mask &= ~(uint32_t)(VCOMP_ADPCM_MONO | VCOMP_ADPCM_STEREO);
    // With no method left in the mask there is nothing to try, and a sector of one byte cannot get
    // smaller.
    if (mask == 0 || length < 2)
        return false;
    // The capacity is one byte below the input length, so that output which fits is smaller than
    // the raw sector: 4096 bytes must come down to 4095 or fewer.
    DWORD produced = length - 1;
    DWORD type = options.implodeAscii ? VCOMP_TYPE_ASCII : 0;
    if (!VCompCompress(out->data(), &produced, source, length, mask, type, options.adpcmLevel))
        return false;
    out->resize(produced);
    return true;
}

/* A file's bytes in order, from memory or from the disk. */
class FileSource {
public:
    // Only a reference is kept, so the entry must outlive this object.
    explicit FileSource(const FileEntry &file) : file_(file) {}
    bool Open(uint64_t *size, std::string *error)
    {
        // An empty path means that the bytes are in `data`; an entry with no path and no data is
        // thus a valid empty file.
        if (file_.path.empty()) {
            *size = file_.data.size();
            return true;
        }
        in_.open(std::filesystem::path(file_.path), std::ios::binary);
        std::error_code failure;
        *size = std::filesystem::file_size(std::filesystem::path(file_.path), failure);
        if (!in_ || failure) {
            *error = "cannot read '" + file_.path + "'";
            return false;
        }
        return true;
    }
    // Reads on from where the last call stopped. The memory branch does not check bounds, so the
    // calls together must not ask for more than the size Open gave.
    bool Read(uint8_t *data, size_t size, std::string *error)
    {
        if (file_.path.empty()) {
            std::memcpy(data, file_.data.data() + at_, size);
            at_ += size;
            return true;
        }
        // A file that shrank after Open ends up here, because a short read sets the stream's fail
        // state. Bytes added to it after Open are simply not read.
        if (!in_.read((char *)data, (std::streamsize)size)) {
            *error = "'" + file_.path + "' could not be read whole (did it change while it was read?)";
            return false;
        }
        return true;
    }

private:
    const FileEntry &file_;
    std::ifstream in_;
    size_t at_ = 0;
};

static bool Put(Sink *sink, const uint8_t *data, size_t size, std::string *error)
{
    if (sink->Write(data, size))
        return true;
    *error = "cannot write the archive";
    return false;
}

/* Appends a file's data at the sink's end, one sector at a time; its
 * block (position relative to the sink's start) and its CRC. */
static bool AppendFile(const FileEntry &file, const Options &options, Sink *sink, Block *block, uint32_t *crc,
                       std::string *error)
{
    const uint32_t sectorSize = 512u << options.sectorShift;
    FileSource source(file);
    uint64_t size64 = 0;
    if (!source.Open(&size64, error))
        return false;
    if (size64 > 0xFFFFFFF0u) {
        *error = "'" + file.name + "' is larger than an archive can hold";
        return false;
    }
    if (sink->Size() > 0xFFFFFFFFull) {
        *error = "the archive would pass 4 GiB";
        return false;
    }
    const uint32_t size = (uint32_t)size64;
    // Rounds up without adding to `size` first, which could overflow near 4 GiB. With 4096-byte
    // sectors, 10000 bytes give 2 + 1 = 3 sectors, and an empty file gives none.
    const uint32_t sectors = size / sectorSize + (size % sectorSize != 0);

    block->position = (uint32_t)sink->Size();
    block->fileSize = size;
    block->flags = VFILE_FLAG_EXISTS;
    if (file.method == Method::Implode)
        block->flags |= VFILE_FLAG_IMPLODED;
    else if (file.method == Method::Masked)
        block->flags |= VFILE_FLAG_COMPRESSED;
    if (file.encipher) {
        block->flags |= VFILE_FLAG_ENCIPHERED;
        if (file.keyAdjusted)
            block->flags |= VFILE_FLAG_KEY_ADJUSTED;
    }
    // Position, size and flags are all settled by now, as the key needs. The block must therefore
    // stay at this position in the finished archive.
    const uint32_t key = FileKey(file.name, block->position, size, block->flags);

    DWORD running = 0;
    VCrc32(NULL, 0, &running, VCRC_START);
    // A file shorter than a sector gets a buffer of its own size, and an empty one still gets one
    // byte.
    std::vector<uint8_t> raw(std::min(sectorSize, std::max<uint32_t>(size, 1)));
    std::vector<uint8_t> sector;
    std::vector<uint32_t> offsets;
    uint64_t tableAt = sink->Size();
    if (file.method != Method::Stored) {
        // A file that is not plainly stored begins with a table of sector offsets, counted from
        // the block's start, with one extra entry for the end of the last sector. Three sectors
        // need 4 entries, so the first sector starts at offset 16. Zeros hold the place until the
        // stored sizes are known.
        offsets.assign(sectors + 1, 0);
        offsets[0] = (sectors + 1) * 4;
        std::vector<uint8_t> zeros(offsets.size() * 4, 0);
        if (!Put(sink, zeros.data(), zeros.size(), error))
            return false;
    }
    bool wave = false;
    for (uint32_t i = 0; i < sectors; i++) {
        uint32_t length = size - i * sectorSize < sectorSize ? size - i * sectorSize : sectorSize;
        if (!source.Read(raw.data(), length, error))
            return false;
        // The checksum covers the plain bytes, so it must run before compressing and enciphering.
        VCrc32(raw.data(), length, &running, VCRC_RUN);
        if (i == 0)
            wave = IsWave(raw.data(), length);
        // A sector that did not shrink goes in raw even in a compressed file. Its stored length,
        // the difference of two offsets, then equals its plain length.
        if (file.method == Method::Stored || !CompressSector(file, options, raw.data(), length, i == 0 && wave, &sector))
            sector.assign(raw.begin(), raw.begin() + length);
        // Compressing comes first and enciphering last, with each sector under its own key, the
        // file key plus the sector number.
        if (file.encipher)
            Encipher(sector.data(), (uint32_t)sector.size(), key + i);
        if (!Put(sink, sector.data(), sector.size(), error))
            return false;
        if (file.method != Method::Stored)
            offsets[i + 1] = offsets[i] + (uint32_t)sector.size();
        if (options.progress)
            options.progress(file.name, length);
        // Checked after each sector, so that a file that crosses the limit stops here before its
        // sizes are cut to 32 bits.
        if (sink->Size() > 0xFFFFFFFFull) {
            *error = "the archive would pass 4 GiB";
            return false;
        }
    }
    if (file.method != Method::Stored) {
        std::vector<uint8_t> table(offsets.size() * 4);
        for (size_t i = 0; i < offsets.size(); i++)
            VFilePut32(table.data() + i * 4, offsets[i]);
        // The offset table uses the key just below that of sector 0; unsigned arithmetic wraps, so
        // a file key of 0 works too.
        if (file.encipher)
            Encipher(table.data(), (uint32_t)table.size(), key - 1);
        if (!sink->WriteAt(tableAt, table.data(), table.size())) {
            *error = "cannot write the archive";
            return false;
        }
    }
    // The stored size counts the offset table as well as the sectors.
    block->storedSize = (uint32_t)(sink->Size() - block->position);
    *crc = VCrc32(NULL, 0, &running, VCRC_FINISH);
    return true;
}

// Probes linearly from the slot the name hashes to and takes the first free one. The name itself
// is not stored, only two check hashes, so those together with locale and platform identify an
// entry. The same name may therefore stand several times with different locales.
static bool PlaceName(Image *image, const FileEntry &file, uint32_t blockIndex, std::string *error)
{
    const uint32_t count = (uint32_t)image->hash.size();
    const uint32_t a = HashName(file.name, VFILE_HASH_KIND_CHECK_A);
    const uint32_t b = HashName(file.name, VFILE_HASH_KIND_CHECK_B);
    // The mask replaces a modulo and is right only for a power-of-two table, which PlanEntries
    // ensures. With 16 slots, a walk from slot 15 goes on at slot 0, and the count of steps ends
    // it when the table is full.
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
        if (slot.checkA == a && slot.checkB == b && slot.locale == file.locale && slot.platform == file.platform) {
            *error = "the name '" + file.name + "' stands twice with the same locale and platform";
            return false;
        }
    }
    *error = "the hash table is full";
    return false;
}

// Gives the smallest power of two not below `n`: 17 gives 32, 16 stays 16, and 0 gives 1.
static uint32_t NextPowerOfTwo(uint64_t n)
{
    uint64_t p = 1;
    while (p < n)
        p <<= 1;
    return (uint32_t)p;
}

/* The files with "(names)" and "(attributes)" added as options ask, the
 * hash table's size and where "(attributes)" stands (or all.size()). */
static bool PlanEntries(const std::vector<FileEntry> &files, const Options &options, std::vector<FileEntry> *all,
                        uint32_t *hashCountOut, size_t *attributesIndex, std::string *error)
{
    if (options.sectorShift > VFILE_MAX_SECTOR_SHIFT) {
        *error = "the sector size must be a power of two from 512 to 16 MiB";
        return false;
    }
    *all = files;
    // The list holds each of the caller's names once, even when a name comes in several locales,
    // and does not mention the two added entries. A caller's own "(names)" entry with the same
    // locale and platform makes PlaceName fail later.
    if (options.names) {
        FileEntry names;
        names.name = kNamesFile;
        std::string text;
        std::set<std::string> seen;
        for (const FileEntry &file : files)
            if (seen.insert(file.name).second)
                text += file.name + "\r\n";
        names.data.assign(text.begin(), text.end());
        all->push_back(names);
    }
    *attributesIndex = all->size();
    // Added empty and last; WriteEntries fills it once the checksums of the others are known.
    if (options.attributes) {
        FileEntry attributes;
        attributes.name = VFILE_ATTRIBUTES_NAME;
        all->push_back(attributes);
    }
    uint32_t hashCount = options.hashCount;
    // Leaves about a quarter of the slots free so that probing stays short. 11 entries give 11 + 3
    // + 1 = 15 and so the minimum of 16; 12 give 12 + 4 + 1 = 17, which goes up to 32.
    if (hashCount == 0)
        hashCount = NextPowerOfTwo(all->size() + all->size() / 3 + 1 < 16 ? 16 : all->size() + all->size() / 3 + 1);
    if ((hashCount & (hashCount - 1)) != 0 || hashCount < all->size()) {
        *error = "the hash table size must be a power of two not below the number of entries (" +
                 std::to_string(all->size()) + ")";
        return false;
    }
    // Entries in memory are checked here, before anything is written. Files on disk are measured
    // only when AppendFile opens them.
    for (const FileEntry &file : *all)
        if (file.path.empty() && file.data.size() > 0xFFFFFFF0u) {
            *error = "'" + file.name + "' is larger than an archive can hold";
            return false;
        }
    *hashCountOut = hashCount;
    return true;
}

/* Places and writes every entry; "(attributes)" last, with the CRC of
 * every block before it. */
static bool WriteEntries(std::vector<FileEntry> &all, const Options &options, size_t attributesIndex, Sink *sink,
                         std::vector<HashSlot> *hash, std::vector<Block> *blocks, std::vector<std::string> *names,
                         std::string *error)
{
    std::vector<uint32_t> crcs;
    Image placing;
    // The table is moved out and back by swapping, without a copy. After a failure it is not given
    // back, and the caller's table is left empty.
    placing.hash.swap(*hash);
    for (size_t i = 0; i < all.size(); i++) {
        // Claiming the slot before writing makes a duplicate name fail before its data reaches the
        // sink.
        if (!PlaceName(&placing, all[i], (uint32_t)i, error))
            return false;
        names->push_back(all[i].name);
        if (i == attributesIndex) {
            const uint32_t count = (uint32_t)all.size();
            std::vector<uint8_t> &data = all[i].data;
            // After two leading words come all the checksums, 4 bytes each, then all the times, 8
            // bytes each with the low half first. With 3 entries the checksums start at byte 8 and
            // the times at byte 20.
            data.assign(VFILE_ATTR_HEADER_SIZE + 12 * (size_t)count, 0);
            VFilePut32(data.data(), 100);
            VFilePut32(data.data() + 4, VFILE_ATTR_HAS_CRC | VFILE_ATTR_HAS_TIME);
            for (uint32_t b = 0; b < count; b++) {
                // This entry's own checksum cannot be known while its data is being made, so it is
                // written as 0.
                VFilePut32(data.data() + 8 + 4 * b, b < attributesIndex ? crcs[b] : 0);
                uint64_t time = all[b].fileTime;
                VFilePut32(data.data() + 8 + 4 * count + 8 * b, (uint32_t)time);
                VFilePut32(data.data() + 8 + 4 * count + 8 * b + 4, (uint32_t)(time >> 32));
            }
        }
        Block block;
        uint32_t crc = 0;
        if (!AppendFile(all[i], options, sink, &block, &crc, error))
            return false;
        crcs.push_back(crc);
        blocks->push_back(block);
        // Holds back 16 bytes for each hash slot and each entry, and 512 more, so that the tables
        // still fit below 4 GiB after the data.
        if (sink->Size() > 0xFFFFFFFFull - 16ull * (placing.hash.size() + all.size()) - 512) {
            *error = "the archive would pass 4 GiB";
            return false;
        }
    }
    hash->swap(placing.hash);
    return true;
}

bool BuildImage(const std::vector<FileEntry> &files, const Options &options, Image *image, std::string *error)
{
    std::vector<FileEntry> all;
    uint32_t hashCount = 0;
    size_t attributesIndex = 0;
    if (!PlanEntries(files, options, &all, &hashCount, &attributesIndex, error))
        return false;
    image->sectorShift = (uint16_t)options.sectorShift;
    image->hash.assign(hashCount, HashSlot());
    image->blocks.clear();
    image->blockNames.clear();
    // The zeroed header takes up its space from the start, so block positions already count it.
    // SerializeImage fills it in.
    image->bytes.assign(VFILE_HEADER_SIZE, 0);
    image->tablesAt = 0;
    // Space for both tables is set aside before any data is written. The positions, and keys made
    // from them, then hold without moving the data later.
    if (options.tablesFirst) {
        image->tablesAt = VFILE_HEADER_SIZE;
        image->bytes.resize(VFILE_HEADER_SIZE + (size_t)VFILE_HASH_ENTRY_SIZE * hashCount +
                            (size_t)VFILE_BLOCK_ENTRY_SIZE * all.size());
    }
    MemorySink sink(&image->bytes);
    return WriteEntries(all, options, attributesIndex, &sink, &image->hash, &image->blocks, &image->blockNames, error);
}

/* The two tables enciphered, as they are stored. */
static void TableBytes(const std::vector<HashSlot> &hash, const std::vector<Block> &blocks,
                       std::vector<uint8_t> *hashBytes, std::vector<uint8_t> *blockBytes)
{
    // Fields are written one by one at their offsets, so the stored form does not depend on how
    // the compiler lays out the structures.
    hashBytes->assign(hash.size() * VFILE_HASH_ENTRY_SIZE, 0);
    for (size_t i = 0; i < hash.size(); i++) {
        uint8_t *p = hashBytes->data() + i * VFILE_HASH_ENTRY_SIZE;
        const HashSlot &s = hash[i];
        VFilePut32(p + VFILE_HASH_CHECK_A, s.checkA);
        VFilePut32(p + VFILE_HASH_CHECK_B, s.checkB);
        VFilePut16(p + VFILE_HASH_LOCALE, s.locale);
        p[VFILE_HASH_PLATFORM] = s.platform;
        p[VFILE_HASH_PLATFORM + 1] = s.reserved;
        VFilePut32(p + VFILE_HASH_BLOCK, s.block);
    }
    // Each table is enciphered as a whole, after its last entry is in, under a key hashed from a
    // fixed name.
    Encipher(hashBytes->data(), (uint32_t)hashBytes->size(), HashName(VFILE_HASH_TABLE_KEY_NAME, VFILE_HASH_KIND_KEY));
    blockBytes->assign(blocks.size() * VFILE_BLOCK_ENTRY_SIZE, 0);
    for (size_t i = 0; i < blocks.size(); i++) {
        uint8_t *p = blockBytes->data() + i * VFILE_BLOCK_ENTRY_SIZE;
        const Block &b = blocks[i];
        VFilePut32(p + VFILE_BLK_POSITION, b.position);
        VFilePut32(p + VFILE_BLK_STORED_SIZE, b.storedSize);
        VFilePut32(p + VFILE_BLK_FILE_SIZE, b.fileSize);
        VFilePut32(p + VFILE_BLK_FLAGS, b.flags);
    }
    Encipher(blockBytes->data(), (uint32_t)blockBytes->size(),
             HashName(VFILE_BLOCK_TABLE_KEY_NAME, VFILE_HASH_KIND_KEY));
}

static void HeaderBytes(uint8_t *h, uint32_t archiveSize, uint16_t sectorShift, uint32_t hashPos, uint32_t blockPos,
                        uint32_t hashCount, uint32_t blockCount)
{
    std::memset(h, 0, VFILE_HEADER_SIZE);
    VFilePut32(h + VFILE_HDR_MAGIC, VFILE_MAGIC);
    VFilePut32(h + VFILE_HDR_HEADER_SIZE, VFILE_HEADER_SIZE);
    VFilePut32(h + VFILE_HDR_ARCHIVE_SIZE, archiveSize);
    VFilePut16(h + VFILE_HDR_VERSION, 0);
    VFilePut16(h + VFILE_HDR_SECTOR_SHIFT, sectorShift);
    VFilePut32(h + VFILE_HDR_HASH_POS, hashPos);
    VFilePut32(h + VFILE_HDR_BLOCK_POS, blockPos);
    VFilePut32(h + VFILE_HDR_HASH_COUNT, hashCount);
    VFilePut32(h + VFILE_HDR_BLOCK_COUNT, blockCount);
}

bool StreamArchive(const std::vector<FileEntry> &files, const Options &options, Sink *sink, std::string *error)
{
    std::vector<FileEntry> all;
    uint32_t hashCount = 0;
    size_t attributesIndex = 0;
    if (!PlanEntries(files, options, &all, &hashCount, &attributesIndex, error))
        return false;
    // Block positions are taken from the sink's size, so they match archive offsets only if the
    // sink starts out empty.
    const uint64_t base = sink->Size();
    if (base != 0) {
        *error = "an archive is streamed into an empty sink";
        return false;
    }
    // A blank header goes out first and is overwritten at the very end, when the table positions
    // and the total size are known. A run that fails before then leaves it zeroed.
    uint8_t header[VFILE_HEADER_SIZE] = {0};
    if (!Put(sink, header, sizeof header, error))
        return false;
    std::vector<HashSlot> hash(hashCount);
    std::vector<Block> blocks;
    std::vector<std::string> names;
    if (!WriteEntries(all, options, attributesIndex, sink, &hash, &blocks, &names, error))
        return false;
    std::vector<uint8_t> hashBytes, blockBytes;
    TableBytes(hash, blocks, &hashBytes, &blockBytes);
    const uint32_t hashPos = (uint32_t)sink->Size();
    const uint32_t blockPos = hashPos + (uint32_t)hashBytes.size();
    if (!Put(sink, hashBytes.data(), hashBytes.size(), error) || !Put(sink, blockBytes.data(), blockBytes.size(), error))
        return false;
    HeaderBytes(header, (uint32_t)sink->Size(), (uint16_t)options.sectorShift, hashPos, blockPos, hashCount,
                (uint32_t)blocks.size());
    if (!sink->WriteAt(0, header, sizeof header)) {
        *error = "cannot write the archive";
        return false;
    }
    return true;
}

std::vector<uint8_t> SerializeImage(const Image &image)
{
    std::vector<uint8_t> out = image.bytes;
    if (out.size() < VFILE_HEADER_SIZE)
        out.resize(VFILE_HEADER_SIZE);
    const size_t tablesSize = VFILE_HASH_ENTRY_SIZE * image.hash.size() + VFILE_BLOCK_ENTRY_SIZE * image.blocks.size();
    std::vector<uint8_t> data;
    // With reserved space, the gap is cut out and the tables are put in its place at the same
    // length, so the file data keeps its positions. The table sizes must still be those BuildImage
    // reserved: larger ones would displace the first bytes of file data. Otherwise the tables go
    // at the end.
    if (image.tablesAt != 0 && image.tablesAt + tablesSize <= out.size()) {
        data.assign(out.begin() + image.tablesAt + tablesSize, out.end());
        out.resize(image.tablesAt);
    }
    std::vector<uint8_t> hashBytes, blockBytes;
    TableBytes(image.hash, image.blocks, &hashBytes, &blockBytes);
    const uint32_t hashPos = (uint32_t)out.size();
    out.insert(out.end(), hashBytes.begin(), hashBytes.end());
    const uint32_t blockPos = (uint32_t)out.size();
    out.insert(out.end(), blockBytes.begin(), blockBytes.end());
    out.insert(out.end(), data.begin(), data.end());
    // Comes last because it needs the final size and both table positions.
    HeaderBytes(out.data(), (uint32_t)out.size(), image.sectorShift, hashPos, blockPos, (uint32_t)image.hash.size(),
                (uint32_t)image.blocks.size());
    return out;
}

bool BuildArchive(const std::vector<FileEntry> &files, const Options &options, std::vector<uint8_t> *archive,
                  std::string *error)
{
    Image image;
    if (!BuildImage(files, options, &image, error))
        return false;
    *archive = SerializeImage(image);
    return true;
}

std::vector<uint8_t> Attach(const std::vector<uint8_t> &program, const std::vector<uint8_t> &archive)
{
    std::vector<uint8_t> out = program;
    // Pads with zeros up to the next multiple of the header alignment; a program that already ends
    // on one gets no padding. The archive is copied unchanged, since its positions count from its
    // own header.
    out.resize((program.size() + VFILE_HEADER_ALIGN - 1) / VFILE_HEADER_ALIGN * VFILE_HEADER_ALIGN, 0);
    out.insert(out.end(), archive.begin(), archive.end());
    return out;
}

} // namespace vla
