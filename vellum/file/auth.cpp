/*
 * auth.cpp -- the archive signature check, VFileAuthenticateArchive.
 *
 * The digest is MD5 over three pieces of the archive's file, read through
 * a read-only view of the whole file: the bytes from the header up to the
 * signature file, as many zeros as the signature file is long, and the
 * bytes from the end of the signature file up to the archive's recorded
 * end.  The RSA check is the platform's CryptoAPI from "advapi32.dll",
 * loaded by name on every call and released before returning, with the
 * key container "Korvane_Vellum" deleted again at the end.
 *
 * Nothing is read outside the view: a signature file or a recorded archive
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
static BOOL HashBytes(const CRYPTFUNCTIONS *crypt, HCRYPTHASH hash, const BYTE *data,
                      unsigned long long length)
{
    while (length > 0) {
        DWORD piece = length > 0x40000000u ? 0x40000000u : (DWORD)length;
        if (!crypt->hashData(hash, data, piece, 0))
            return FALSE;
        data += piece;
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
    const BYTE *view = NULL;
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
    if (mapping)
        view = (const BYTE *)VOsMapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    if (!view)
        goto cleanup;

    {
        DWORD sizeHigh = 0;
        DWORD sizeLow = VOsGetFileSize(archive->file, &sizeHigh);
        unsigned long long viewSize = ((unsigned long long)sizeHigh << 32) | sizeLow;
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
        if (signatureStart < archiveStart || signatureEnd > viewSize || archiveEnd > viewSize) {
            code = VFILE_AUTH_BAD_SIGNATURE;
            goto cleanup;
        }

        DWORD keyNumber = VFileGet32(view + signatureStart);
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
        if (!HashBytes(crypt, hash, view + archiveStart, signatureStart - archiveStart))
            goto cleanup;
        BYTE *zeros = (BYTE *)VMemAlloc(signature->fileSize, VFILE_TAG, __LINE__, VMEM_ZERO);
        BOOL hashed = HashBytes(crypt, hash, zeros, signature->fileSize);
        VMemFree(zeros, VFILE_TAG, __LINE__, 0);
        if (!hashed)
            goto cleanup;
        if (signatureEnd < archiveEnd
            && !HashBytes(crypt, hash, view + signatureEnd, archiveEnd - signatureEnd))
            goto cleanup;

        if (crypt->verifySignature(hash, view + signatureStart + VFILE_SIGNATURE_HEADER_SIZE,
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
