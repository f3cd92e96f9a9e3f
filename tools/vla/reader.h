/*
 * reader.h -- reading an archived file through the library's reader the
 * way the tool's commands do: in pieces of a fixed size, opened quietly so
 * that corrupt data fails the read instead of ending the process.
 */
#ifndef VELLUM_TOOLS_VLA_READER_H
#define VELLUM_TOOLS_VLA_READER_H

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vellum/file/internal.h"
#include "vellum/os/error.h"

namespace vla {

/* What reading one entry came to. */
struct Streamed {
    bool ok = false;         /* every byte arrived and went to the sink */
    bool corrupt = false;    /* a sector did not decode, or the CRC did not match */
    bool sinkFailed = false;
    bool crcChecked = false; /* the reader compared the CRC and it matched */
    bool crcSkipped = false; /* the reader does not check this entry's CRC (ADPCM) */
    DWORD error = 0;
};

/* Entries are read in pieces of this size: memory does not grow with the
 * size an entry claims. */
const DWORD kPieceSize = 1u << 16;

/* Hands the bytes of `entry` (opened under `name`, which gives its key)
 * to `sink` piece by piece. */
inline Streamed StreamEntry(HVARCHIVE archive, BLOCKENTRY *entry, const std::string &name,
                            const std::function<bool(const uint8_t *, DWORD)> &sink)
{
    Streamed result;
    VFileLock();
    HVFILE file = VFileOpenEntry(archive, entry, name.c_str());
    if (file != NULL)
        file->quietCorrupt = 1;
    VFileUnlock();
    if (file == NULL) {
        result.error = VOsGetLastError();
        return result;
    }
    std::vector<uint8_t> piece(std::min<DWORD>(kPieceSize, std::max<DWORD>(entry->fileSize, 1)));
    DWORD left = entry->fileSize;
    result.ok = true;
    while (left > 0) {
        DWORD ask = std::min<DWORD>(left, (DWORD)piece.size());
        DWORD got = 0;
        if (!VFileReadFile(file, piece.data(), ask, &got, NULL) || got != ask) {
            result.ok = false;
            result.error = VOsGetLastError();
            break;
        }
        if (!sink(piece.data(), got)) {
            result.ok = false;
            result.sinkFailed = true;
            result.error = VOsGetLastError();
            break;
        }
        left -= got;
    }
    VFileLock();
    result.corrupt = file->corrupt != 0;
    result.crcChecked = result.ok && file->crcCheck && file->crcState == VFILE_CRC_COMPLETE;
    result.crcSkipped = result.ok && file->crcCheck && file->crcState == VFILE_CRC_OFF;
    VFileUnlock();
    if (result.corrupt)
        result.ok = false;
    VFileCloseFile(file);
    return result;
}

} // namespace vla

#endif /* VELLUM_TOOLS_VLA_READER_H */
