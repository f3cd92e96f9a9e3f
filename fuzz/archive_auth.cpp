// archive_auth.cpp -- fuzz target: the signature check on any file that
// opens as an archive, against the build's development key, from a seed
// set of signed archives.  The result must be one of the check's codes, and
// TRUE exactly when it says verified.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <vector>

#include "vellum/file/auth.h"
#include "vellum/file/file.h"
#include "fuzz/archive_file.h"

static std::vector<unsigned char> ReadKeyBlob()
{
    std::vector<unsigned char> blob;
    FILE *file = fopen(VELLUM_FUZZ_KEY_BLOB, "rb");
    if (file == NULL)
        abort();
    int c;
    while ((c = fgetc(file)) != EOF)
        blob.push_back((unsigned char)c);
    fclose(file);
    if (blob.empty())
        abort();
    return blob;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::vector<unsigned char> blob = ReadKeyBlob();
    const VFILEAUTHKEY keys[] = {{NULL, VFILE_AUTH_VERIFIED, blob.data(), (DWORD)blob.size()}};
    const char *path = WriteArchiveFile(data, size);
    HVARCHIVE archive = NULL;
    if (VFileOpenArchive(path, 0, 0, &archive)) {
        DWORD result = 99;
        BOOL verified = VFileAuthenticateArchiveWithKeys(archive, keys, 1, &result);
        if (result != VFILE_AUTH_UNCHECKED && result != VFILE_AUTH_NO_SIGNATURE &&
            result != VFILE_AUTH_BAD_SIGNATURE && result != VFILE_AUTH_UNKNOWN_KEY &&
            result != VFILE_AUTH_VERIFIED)
            abort();
        if ((verified != FALSE) != (result == VFILE_AUTH_VERIFIED))
            abort();
        VFileCloseArchive(archive);
    }
    VFileShutdown();
    return 0;
}
