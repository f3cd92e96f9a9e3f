/*
 * auth.cpp -- the archive signature check, VFileAuthenticateArchive.
 *
 * The digest is MD5 over three pieces of the archive's file, read through
 * read-only views of the file: the bytes from the header up to the
 * signature file, as many zeros as the signature file is long, and the
 * bytes from the end of the signature file up to the archive's recorded
 * end.  The views are mapped one window at a time, so that the check of a
 * large archive keeps a bounded part of it in memory and in the address
 * space (a 32-bit process has no room for a view of a 2 GiB file).  The RSA check is the platform's CryptoAPI from "advapi32.dll",
 * loaded by name on every call and released before returning, with the
 * key container "Korvane_Vellum" deleted again at the end.
 *
 * Nothing is read outside the file: a signature file or a recorded archive
 * end that lies past the end of the file, or a signature file that begins
 * before the header, makes the signature unusable (result 2).
 */
#include "vellum/file/auth.h"

#include <stddef.h>

#include "vellum/err/err.h"
#include "vellum/file/internal.h"
#include "vellum/mem/mem.h"
#include "vellum/os/crypto.h"
#include "vellum/os/file.h"
#include "vellum/os/mapping.h"
#include "vellum/os/module.h"
#include "vellum/str/str.h"

#define AUTH_CONTAINER "Korvane_Vellum"
#define AUTH_PROVIDER "Microsoft Base Cryptographic Provider v1.0"

/* The key table: row n serves key number n. */
static const VFILEAUTHKEY s_keyTable[] = {
    {VFILE_KEY_RESOURCE_NAME, VFILE_AUTH_VERIFIED, NULL, 0},
};

/* The CryptoAPI entry points the check looks up. */
typedef struct CRYPTFUNCTIONS {
    VOSCRYPTACQUIRECONTEXTPROC acquireContext;
    VOSCRYPTRELEASECONTEXTPROC releaseContext;
    VOSCRYPTIMPORTKEYPROC importKey;
    VOSCRYPTDESTROYKEYPROC destroyKey;
    VOSCRYPTCREATEHASHPROC createHash;
    VOSCRYPTHASHDATAPROC hashData;
    VOSCRYPTDESTROYHASHPROC destroyHash;
    VOSCRYPTVERIFYSIGNATUREPROC verifySignature;
} CRYPTFUNCTIONS;

static const struct {
    const char *name;
    size_t offset;
} s_cryptNames[] = {
    {"CryptAcquireContextA", offsetof(CRYPTFUNCTIONS, acquireContext)},
    {"CryptReleaseContext", offsetof(CRYPTFUNCTIONS, releaseContext)},
    {"CryptImportKey", offsetof(CRYPTFUNCTIONS, importKey)},
    {"CryptDestroyKey", offsetof(CRYPTFUNCTIONS, destroyKey)},
    {"CryptCreateHash", offsetof(CRYPTFUNCTIONS, createHash)},
    {"CryptHashData", offsetof(CRYPTFUNCTIONS, hashData)},
    {"CryptDestroyHash", offsetof(CRYPTFUNCTIONS, destroyHash)},
    {"CryptVerifySignatureA", offsetof(CRYPTFUNCTIONS, verifySignature)},
};

/* The signature file's block entry: only an entry of locale 0 and
 * platform 0 counts, found with the name hashes and linear probing. */
static const BLOCKENTRY *FindSignatureEntry(const ARCHIVEREC *archive)
{
    DWORD count = archive->hashCount;
    if (count == 0 || !archive->hashTable)
        return NULL;
    DWORD start = VFileHashName(VFILE_SIGNATURE_NAME, VFILE_HASH_KIND_INDEX) & (count - 1);
    DWORD checkA = VFileHashName(VFILE_SIGNATURE_NAME, VFILE_HASH_KIND_CHECK_A);
    DWORD checkB = VFileHashName(VFILE_SIGNATURE_NAME, VFILE_HASH_KIND_CHECK_B);
    DWORD index = start;
    do {
        const HASHENTRY *slot = &archive->hashTable[index];
        if (slot->block == VFILE_BLOCK_INDEX_EMPTY)
            break;
        /* Deleted slots (and any other index past the block table) are passed over. */
        if (slot->block < archive->blockCount && slot->checkA == checkA && slot->checkB == checkB
            && slot->locale == 0 && slot->platform == 0)
            return &archive->blockTable[slot->block];
        index = (index + 1 == count) ? 0 : index + 1;
    } while (index != start);
    return NULL;
}

/* Loads advapi32.dll's entry points into a table from the memory manager;
 * NULL when the library or an entry point is missing. */
static CRYPTFUNCTIONS *LoadCryptFunctions(HMODULE library)
{
    CRYPTFUNCTIONS *functions =
        (CRYPTFUNCTIONS *)VMemAlloc(sizeof(CRYPTFUNCTIONS), VFILE_TAG, __LINE__, VMEM_ZERO);
    for (size_t i = 0; i < sizeof(s_cryptNames) / sizeof(s_cryptNames[0]); ++i) {
        VOSPROC proc = VOsGetProcAddress(library, s_cryptNames[i].name);
        if (!proc) {
            VMemFree(functions, VFILE_TAG, __LINE__, 0);
            return NULL;
        }
        VMemCopy((BYTE *)functions + s_cryptNames[i].offset, &proc, sizeof proc);
    }
    return functions;
}

/* Adds `length` bytes to the digest, in pieces a DWORD can count. */
/* Views start on this boundary: the Windows face's allocation granularity,
 * a multiple of every POSIX page size in use. */
#define AUTH_VIEW_ALIGNMENT 0x10000u

DWORD g_vfileAuthWindow = 16u << 20;

/* A view of `length` bytes of the file from `start`, mapped from the
 * boundary below it; *base receives the view to unmap. */
static const BYTE *MapRange(HANDLE mapping, unsigned long long start, size_t length,
                            const BYTE **base)
{
    unsigned long long viewStart = start & ~(unsigned long long)(AUTH_VIEW_ALIGNMENT - 1);
    size_t skip = (size_t)(start - viewStart);
    *base = (const BYTE *)VOsMapViewOfFile(mapping, FILE_MAP_READ, (DWORD)(viewStart >> 32),
                                           (DWORD)viewStart, skip + length);
    return *base != NULL ? *base + skip : NULL;
}

/* Hashes `length` bytes of the file from `start`, a window at a time. */
static BOOL HashFileRange(const CRYPTFUNCTIONS *crypt, HCRYPTHASH hash, HANDLE mapping,
                          unsigned long long start, unsigned long long length)
{
    while (length > 0) {
        size_t skip = (size_t)(start % AUTH_VIEW_ALIGNMENT);
        size_t piece = g_vfileAuthWindow - skip;
        if (piece > length)
            piece = (size_t)length;
        const BYTE *base = NULL;
        const BYTE *bytes = MapRange(mapping, start, piece, &base);
        if (bytes == NULL)
            return FALSE;
        BOOL hashed = crypt->hashData(hash, bytes, (DWORD)piece, 0);
        VOsUnmapViewOfFile(base);
        if (!hashed)
            return FALSE;
        start += piece;
        length -= piece;
    }
    return TRUE;
}

/* Hashes `length` zeros. */
static BOOL HashZeros(const CRYPTFUNCTIONS *crypt, HCRYPTHASH hash, unsigned long long length)
{
    static const BYTE zeros[4096] = {0};
    while (length > 0) {
        DWORD piece = length > sizeof zeros ? (DWORD)sizeof zeros : (DWORD)length;
        if (!crypt->hashData(hash, zeros, piece, 0))
            return FALSE;
        length -= piece;
    }
    return TRUE;
}

BOOL VFileAuthenticateArchiveWithKeys(HVARCHIVE handle, const VFILEAUTHKEY *keys,
                                      DWORD keyCount, DWORD *result)
{
    if (result)
        *result = VFILE_AUTH_UNCHECKED;
    const ARCHIVEREC *archive = handle;
    DWORD code = VFILE_AUTH_UNCHECKED;
    BOOL verified = FALSE;

    const BLOCKENTRY *signature = FindSignatureEntry(archive);
    if (!signature) {
        if (result)
            *result = VFILE_AUTH_NO_SIGNATURE;
        VErrSetLastError(ERROR_NOT_AUTHENTICATED);
        return FALSE;
    }

    CRYPTFUNCTIONS *crypt = NULL;
    HCRYPTPROV provider = 0;
    HCRYPTKEY key = 0;
    HCRYPTHASH hash = 0;
    HANDLE mapping = NULL;
    const BYTE *view = NULL; /* the signature file's view */
    HMODULE library = VOsLoadLibrary(VOS_CRYPT_LIBRARY);
    if (library)
        crypt = LoadCryptFunctions(library);
    if (crypt && !crypt->acquireContext(&provider, AUTH_CONTAINER, AUTH_PROVIDER, PROV_RSA_FULL, 0)
        && !crypt->acquireContext(&provider, AUTH_CONTAINER, AUTH_PROVIDER, PROV_RSA_FULL,
                                  CRYPT_NEWKEYSET))
        provider = 0;
    if (!provider)
        goto cleanup;

    mapping = VOsCreateFileMapping(archive->file, SEC_COMMIT | PAGE_READONLY, 0, 0, NULL);
    if (!mapping)
        goto cleanup;

    {
        DWORD sizeHigh = 0;
        DWORD sizeLow = VOsGetFileSize(archive->file, &sizeHigh);
        unsigned long long fileLength = ((unsigned long long)sizeHigh << 32) | sizeLow;
        unsigned long long archiveStart = archive->archiveOffset;
        unsigned long long archiveEnd =
            archiveStart + VFileGet32(archive->header + VFILE_HDR_ARCHIVE_SIZE);
        unsigned long long signatureStart = signature->position;
        unsigned long long signatureEnd = signatureStart + signature->fileSize;

        if ((signature->flags & (VFILE_FLAG_COMPRESSION | VFILE_FLAG_ENCIPHERED))
            || signature->fileSize <= VFILE_SIGNATURE_HEADER_SIZE || signature->position == 0) {
            code = VFILE_AUTH_BAD_SIGNATURE;
            goto cleanup;
        }
        if (sizeLow == 0xFFFFFFFFu && VErrGetLastError() != NO_ERROR)
            goto cleanup;
        if (signatureStart < archiveStart || signatureEnd > fileLength || archiveEnd > fileLength) {
            code = VFILE_AUTH_BAD_SIGNATURE;
            goto cleanup;
        }

        const BYTE *signatureBytes = MapRange(mapping, signatureStart, signature->fileSize, &view);
        if (!signatureBytes)
            goto cleanup;
        DWORD keyNumber = VFileGet32(signatureBytes);
        if (keyNumber >= keyCount) {
            code = VFILE_AUTH_UNKNOWN_KEY;
            goto cleanup;
        }

        const VFILEAUTHKEY *row = &keys[keyNumber];
        const void *keyBytes = row->blob;
        DWORD keySize = row->blobSize;
        if (!keyBytes)
            keyBytes = VOsFindResource(VOsGetModuleHandle(), VFILE_KEY_RESOURCE_TYPE,
                                       row->resourceName, &keySize);
        if (!keyBytes || !crypt->importKey(provider, (const BYTE *)keyBytes, keySize, 0, 0, &key))
            key = 0;
        if (!key)
            goto cleanup;

        if (!crypt->createHash(provider, CALG_MD5, 0, 0, &hash)) {
            hash = 0;
            goto cleanup;
        }
        if (!HashFileRange(crypt, hash, mapping, archiveStart, signatureStart - archiveStart)
            || !HashZeros(crypt, hash, signature->fileSize))
            goto cleanup;
        if (signatureEnd < archiveEnd
            && !HashFileRange(crypt, hash, mapping, signatureEnd, archiveEnd - signatureEnd))
            goto cleanup;

        if (crypt->verifySignature(hash, signatureBytes + VFILE_SIGNATURE_HEADER_SIZE,
                                   signature->fileSize - VFILE_SIGNATURE_HEADER_SIZE, key, NULL,
                                   0)) {
            verified = TRUE;
            code = row->result;
        } else {
            code = VFILE_AUTH_BAD_SIGNATURE;
        }
    }

cleanup:
    if (hash)
        crypt->destroyHash(hash);
    if (key)
        crypt->destroyKey(key);
    if (view)
        VOsUnmapViewOfFile(view);
    if (mapping)
        VOsCloseHandle(mapping);
    if (provider) {
        crypt->releaseContext(provider, 0);
        HCRYPTPROV deleted = 0;
        crypt->acquireContext(&deleted, AUTH_CONTAINER, AUTH_PROVIDER, PROV_RSA_FULL,
                              CRYPT_DELETEKEYSET);
    }
    if (crypt)
        VMemFree(crypt, VFILE_TAG, __LINE__, 0);
    if (library)
        VOsFreeLibrary(library);
    if (result)
        *result = code;
    if (!verified)
        VErrSetLastError(ERROR_NOT_AUTHENTICATED);
    return verified;
}

BOOL VFileAuthenticateArchive(HVARCHIVE archive, DWORD *result)
{
    return VFileAuthenticateArchiveWithKeys(archive, s_keyTable,
                                            sizeof(s_keyTable) / sizeof(s_keyTable[0]), result);
}
