// archive_file.h -- for the archive fuzz targets: the input's bytes written
// to a file of the process's own and that file's name in the library's
// form (backslashes).
#ifndef VELLUM_FUZZ_ARCHIVE_FILE_H
#define VELLUM_FUZZ_ARCHIVE_FILE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

static inline const char *WriteArchiveFile(const uint8_t *data, size_t size)
{
    static std::string systemPath;
    static std::string libraryPath;
    if (systemPath.empty()) {
        systemPath = "/tmp/vellum-fuzz-archive-" + std::to_string((long)getpid()) + ".vla";
        libraryPath = systemPath;
        for (char &c : libraryPath)
            if (c == '/')
                c = '\\';
    }
    FILE *file = fopen(systemPath.c_str(), "wb");
    if (file == NULL)
        abort();
    if (size != 0 && fwrite(data, 1, size, file) != size)
        abort();
    fclose(file);
    return libraryPath.c_str();
}

#endif
