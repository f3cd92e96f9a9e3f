// reg_parse.cpp -- fuzz target: the POSIX registry store's file reader on
// any bytes.  A file the reader takes must come back unchanged through the
// writer: written, read again and written again gives the same text.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "vellum/os/posix/registry_store.h"

static const char kRoot[] = "HKEY_CURRENT_USER";

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    REGSTORE store = {};
    LONG result = RegStoreParse(data, size, kRoot, &store);
    if (result != ERROR_SUCCESS) {
        if (store.count != 0 || (result != ERROR_BADDB && result != ERROR_NOT_ENOUGH_MEMORY))
            abort();
        RegStoreFree(&store);
        return 0;
    }
    BYTE *first = NULL, *second = NULL;
    size_t firstSize = 0, secondSize = 0;
    if (RegStoreFormat(&store, kRoot, &first, &firstSize) != ERROR_SUCCESS)
        abort();
    REGSTORE again = {};
    if (RegStoreParse(first, firstSize, kRoot, &again) != ERROR_SUCCESS)
        abort();
    if (RegStoreFormat(&again, kRoot, &second, &secondSize) != ERROR_SUCCESS)
        abort();
    if (firstSize != secondSize || memcmp(first, second, firstSize) != 0)
        abort();
    free(first);
    free(second);
    RegStoreFree(&again);
    RegStoreFree(&store);
    return 0;
}
