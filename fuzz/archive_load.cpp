// archive_load.cpp -- fuzz target: any file opened as an archive and every
// file it names loaded whole through VFileLoadFile, with no size skip: a
// damaged size must end in a clean failure, not in an allocation beyond the
// run's memory limit.  The names are those of "(names)" and the files the
// library and the program look up themselves.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "vellum/file/auth.h"
#include "vellum/file/file.h"
#include "vellum/file/format.h"
#include "vellum/mem/mem.h"
#include "fuzz/archive_file.h"

/* Loads one file; the extra byte behind its data must be zero. */
static void Load(HVARCHIVE archive, const char *name)
{
    void *loaded = NULL;
    DWORD size = 0;
    if (!VFileLoadFile(archive, name, &loaded, &size, 1, 0, NULL)) {
        if (loaded != NULL)
            abort();
        return;
    }
    if (((const BYTE *)loaded)[size] != 0)
        abort();
    VMemFree(loaded, NULL, 0, 0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *path = WriteArchiveFile(data, size);
    VFileSetReadErrorMode(VFILE_READ_ERROR_FAIL, NULL);
    HVARCHIVE archive = NULL;
    if (VFileOpenArchive(path, 0, 0, &archive)) {
        std::vector<std::string> names = {VFILE_ATTRIBUTES_NAME, VFILE_SIGNATURE_NAME, "prepatch.lst"};
        void *list = NULL;
        DWORD listSize = 0;
        if (VFileLoadFile(archive, "(names)", &list, &listSize, 1, 0, NULL)) {
            const char *p = (const char *)list, *end = p + listSize;
            std::string name;
            for (; p <= end; p++) {
                if (p == end || *p == '\r' || *p == '\n' || *p == ';' || *p == '\0') {
                    if (!name.empty() && names.size() < 64)
                        names.push_back(name);
                    name.clear();
                } else {
                    name += *p;
                }
            }
            VMemFree(list, NULL, 0, 0);
        }
        for (const std::string &name : names)
            Load(archive, name.c_str());
        VFileCloseArchive(archive);
    }
    VFileShutdown();
    return 0;
}
