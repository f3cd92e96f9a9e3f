// archive_file.h -- for the archive fuzz targets: the input's bytes written
// to a file of the process's own and that file's name in the library's
// form (backslashes).  The file goes when the run ends (a run cut short by
// the library's fatal exit leaves it behind).
#ifndef VELLUM_FUZZ_ARCHIVE_FILE_H
#define VELLUM_FUZZ_ARCHIVE_FILE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

static char g_archiveSystemPath[64];

static inline void RemoveArchiveFile(void)
{
    remove(g_archiveSystemPath);
}

static inline const char *WriteArchiveFile(const uint8_t *data, size_t size)
{
    static char libraryPath[64];
    if (libraryPath[0] == '\0') {
        snprintf(g_archiveSystemPath, sizeof(g_archiveSystemPath), "/tmp/vellum-fuzz-archive-%ld.vla",
                 (long)getpid());
        for (size_t i = 0; i < sizeof(libraryPath); i++)
            libraryPath[i] = g_archiveSystemPath[i] == '/' ? '\\' : g_archiveSystemPath[i];
        atexit(RemoveArchiveFile);
    }
    FILE *file = fopen(g_archiveSystemPath, "wb");
    if (file == NULL)
        abort();
    if (size != 0 && fwrite(data, 1, size, file) != size)
        abort();
    fclose(file);
    return libraryPath;
}

#endif
