/* main.cpp -- a host program of the installed library: opens the archive
 * named on its command line and prints one file of it with its CRC. */
#include <stdio.h>

#include "vellum/file/file.h"
#include "vellum/mem/mem.h"
#include "vellum/version.h"

int main(int argc, char **argv)
{
    HVARCHIVE archive;
    void *data;
    DWORD size;
    if (argc != 3 || !VFileOpenArchive(argv[1], 0, 0, &archive))
        return fprintf(stderr, "usage: consumer ARCHIVE NAME (archive not opened)\n"), 1;
    if (!VFileLoadFile(archive, argv[2], &data, &size, 0, 0, NULL))
        return fprintf(stderr, "consumer: %s not loaded\n", argv[2]), 1;
    printf("vellum %s: %s, %u bytes, crc %08x\n", VELLUM_VERSION_STRING, argv[2], (unsigned)size,
           (unsigned)VCrc32(data, size, NULL, VCRC_START | VCRC_RUN | VCRC_FINISH));
    VMemFree(data, NULL, 0, 0);
    VFileCloseArchive(archive);
    return 0;
}
