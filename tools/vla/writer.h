/*
 * writer.h -- builds VLA archives in memory: the writer side of the format
 * that the library only reads.
 *
 * An archive is built in two steps so that tests can shape odd archives:
 * BuildImage lays the files out and fills the hash and block tables in the
 * clear; the caller may then change the tables (mark slots deleted, move
 * entries, break flags); SerializeImage enciphers the tables and writes the
 * bytes.  docs/vla-format.md describes the format.
 */
#ifndef VELLUM_TOOLS_VLA_WRITER_H
#define VELLUM_TOOLS_VLA_WRITER_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vla {

/* How one file's data is stored. */
enum class Method {
    Stored,  /* compression byte 0 */
    Implode, /* compression byte 0x01: each sector one implode stream */
    Masked,  /* compression byte 0x02: each sector a method mask and its methods */
};

struct FileEntry {
    std::string name;           /* the name in the archive, with backslashes */
    std::vector<uint8_t> data;  /* the file's bytes, when `path` is empty */
    std::string path;           /* else the file they are read from, sector by sector */
    Method method = Method::Stored;
    uint32_t mask = 0;          /* Masked: the methods (VCOMP_* bits) */
    bool encipher = false;
    bool keyAdjusted = false;
    uint16_t locale = 0;
    uint8_t platform = 0;
    uint64_t fileTime = 0;      /* FILETIME for "(attributes)"; 0: none */
};

struct Options {
    uint32_t sectorShift = 3;   /* sector size 512 << shift */
    uint32_t hashCount = 0;     /* a power of two; 0: chosen from the file count */
    bool attributes = true;     /* write "(attributes)" with CRCs and times */
    bool names = true;          /* write "(names)", the list of the archive's names */
    uint32_t implodeDictionary = 4096;
    bool implodeAscii = false;
    uint32_t adpcmLevel = 2;    /* 0..3 */
    bool tablesFirst = false;   /* tables right behind the header, data after them */
    /* Called by StreamArchive after each sector is written: the file's
     * archive name and the input bytes that sector held. */
    std::function<void(const std::string &name, uint64_t bytes)> progress;
};

struct HashSlot {
    uint32_t checkA = 0, checkB = 0;
    uint16_t locale = 0;
    uint8_t platform = 0;
    uint8_t reserved = 0;
    uint32_t block = 0xFFFFFFFFu;
};

struct Block {
    uint32_t position = 0;      /* relative to the header */
    uint32_t storedSize = 0;
    uint32_t fileSize = 0;
    uint32_t flags = 0;
};

/* An archive in the clear: header fields, tables and the bytes from the
 * header's first byte up to the hash table (header included). */
struct Image {
    uint16_t sectorShift = 3;
    std::vector<HashSlot> hash;
    std::vector<Block> blocks;
    std::vector<uint8_t> bytes;
    std::vector<std::string> blockNames; /* the name of every block, in table order */
    uint32_t tablesAt = 0;      /* where the tables go in bytes; 0: behind the data */
};

/* Where a streamed archive goes: bytes appended in order, and a few
 * written back over (the header, a sector table, a signature). */
class Sink {
public:
    virtual ~Sink() {}
    virtual bool Write(const uint8_t *data, size_t size) = 0;
    virtual bool WriteAt(uint64_t position, const uint8_t *data, size_t size) = 0;
    virtual uint64_t Size() const = 0;
};

/* A sink into memory. */
class MemorySink : public Sink {
public:
    explicit MemorySink(std::vector<uint8_t> *bytes) : bytes_(bytes) {}
    bool Write(const uint8_t *data, size_t size) override
    {
        bytes_->insert(bytes_->end(), data, data + size);
        return true;
    }
    bool WriteAt(uint64_t position, const uint8_t *data, size_t size) override
    {
        if (position + size > bytes_->size())
            return false;
        std::copy(data, data + size, bytes_->begin() + (ptrdiff_t)position);
        return true;
    }
    uint64_t Size() const override { return bytes_->size(); }

private:
    std::vector<uint8_t> *bytes_;
};

/*
 * Writes a whole archive to `sink` with memory that does not grow with the
 * files' sizes: each file is read, compressed, enciphered and written one
 * sector at a time; only the tables are kept.  Files with a `path` are
 * read from the disk.  The header comes last, written over its place, so a
 * sink cut short never holds a header that claims more than it has.
 */
bool StreamArchive(const std::vector<FileEntry> &files, const Options &options, Sink *sink, std::string *error);

/* The name of the list of names that `vla` writes. */
extern const char kNamesFile[];

bool BuildImage(const std::vector<FileEntry> &files, const Options &options, Image *image, std::string *error);

/* The archive's bytes: header, data, hash table, block table (or header,
 * tables, data with tablesFirst). */
std::vector<uint8_t> SerializeImage(const Image &image);

/* Convenience: both steps. */
bool BuildArchive(const std::vector<FileEntry> &files, const Options &options, std::vector<uint8_t> *archive,
                  std::string *error);

/* The inverse of the decipher operation, for the writer. */
void Encipher(void *buffer, uint32_t length, uint32_t key);

/* The format's name hash (kinds 0..3) and file key. */
uint32_t HashName(const std::string &name, uint32_t kind);
uint32_t FileKey(const std::string &name, uint32_t relativePosition, uint32_t fileSize, uint32_t flags);

/* `program` followed by zero bytes up to a multiple of 512, then `archive`. */
std::vector<uint8_t> Attach(const std::vector<uint8_t> &program, const std::vector<uint8_t> &archive);

uint32_t Crc32(const uint8_t *data, size_t length);

} // namespace vla

#endif
