/*
 * auth.cpp -- the archive signature check, VFileAuthenticateArchive.
 *
 * The digest is MD5 over three pieces of the archive's file, read through
 * read-only views of the file: the bytes from the header up to the
 * signature file, as many zeros as the signature file is long, and the
 * bytes from the end of the signature file up to the archive's recorded
 * end.  The views are mapped one window at a time, so that the check of a
 * large archive keeps a bounded part of it in memory and in the address
 * space (a 32-bit process has no room for a view of a 2 GiB file).  The
 * RSA check is the platform's CryptoAPI from "advapi32.dll", loaded by
 * name on every call and released before returning.  The context is a
 * verification context, which keeps no key container: the check only
 * imports a public key, and a named container shared by every check would
 * let two checks running at once create and delete it under each other,
 * failing a good archive.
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

/*
 * What one check has obtained and found, each released by ReleaseCheck
 * when it was obtained.  The positions are file positions.
 */
typedef struct AUTHCHECK {
    const ARCHIVEREC *archive;
    const BLOCKENTRY *signature;   /* the signature file's block entry */
    HMODULE library;
    CRYPTFUNCTIONS *crypt;
    HCRYPTPROV provider;
    HANDLE mapping;                /* of the archive's whole file */
    const BYTE *view;              /* the signature file's view, to unmap */
    const BYTE *signatureBytes;    /* the signature file within that view */
    HCRYPTKEY key;
    HCRYPTHASH hash;
    unsigned long long archiveStart, archiveEnd;
    unsigned long long signatureStart, signatureEnd;
} AUTHCHECK;

/* Loads advapi32.dll and its entry points and acquires a verification
 * context.  FALSE when any is missing. */
static BOOL AcquireCryptService(AUTHCHECK *check)
{
    check->library = VOsLoadLibrary(VOS_CRYPT_LIBRARY);
    if (check->library)
        check->crypt = LoadCryptFunctions(check->library);
    const CRYPTFUNCTIONS *crypt = check->crypt;
    if (crypt && !crypt->acquireContext(&check->provider, NULL, AUTH_PROVIDER, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
        check->provider = 0;
    return check->provider != 0;
}

/* A read-only mapping of the archive's whole file, through which every
 * further read goes. */
static BOOL MapArchiveFile(AUTHCHECK *check)
{
    check->mapping = VOsCreateFileMapping(check->archive->file, SEC_COMMIT | PAGE_READONLY, 0, 0, NULL);
    return check->mapping != NULL;
}

/*
 * The signature file must be stored as it is (neither compressed nor
 * enciphered), longer than its 8-byte header and at a position, and it
 * and the archive's recorded end must lie within the file: else *code
 * becomes VFILE_AUTH_BAD_SIGNATURE.  Maps the signature file's view.
 */
static BOOL CheckSignatureFile(AUTHCHECK *check, DWORD *code)
{
    const ARCHIVEREC *archive = check->archive;
    const BLOCKENTRY *signature = check->signature;
    DWORD sizeHigh = 0;
    DWORD sizeLow = VOsGetFileSize(archive->file, &sizeHigh);
    unsigned long long fileLength = ((unsigned long long)sizeHigh << 32) | sizeLow;
    check->archiveStart = archive->archiveOffset;
    check->archiveEnd = check->archiveStart + VFileGet32(archive->header + VFILE_HDR_ARCHIVE_SIZE);
    check->signatureStart = signature->position;
    check->signatureEnd = check->signatureStart + signature->fileSize;

    if ((signature->flags & (VFILE_FLAG_COMPRESSION | VFILE_FLAG_ENCIPHERED))
        || signature->fileSize <= VFILE_SIGNATURE_HEADER_SIZE || signature->position == 0) {
        *code = VFILE_AUTH_BAD_SIGNATURE;
        return FALSE;
    }
    if (sizeLow == 0xFFFFFFFFu && VErrGetLastError() != NO_ERROR)
        return FALSE;
    if (check->signatureStart < check->archiveStart || check->signatureEnd > fileLength
        || check->archiveEnd > fileLength) {
        *code = VFILE_AUTH_BAD_SIGNATURE;
        return FALSE;
    }
    check->signatureBytes = MapRange(check->mapping, check->signatureStart, signature->fileSize, &check->view);
    return check->signatureBytes != NULL;
}

/* The key table's row for the signature's key number, or NULL with
 * *code VFILE_AUTH_UNKNOWN_KEY. */
static const VFILEAUTHKEY *FindKeyRow(const AUTHCHECK *check, const VFILEAUTHKEY *keys, DWORD keyCount,
                                      DWORD *code)
{
    DWORD keyNumber = VFileGet32(check->signatureBytes);
    if (keyNumber >= keyCount) {
        *code = VFILE_AUTH_UNKNOWN_KEY;
        return NULL;
    }
    return &keys[keyNumber];
}

/* Imports the row's public key: its own blob, else its resource of the
 * running program. */
static BOOL ImportKey(AUTHCHECK *check, const VFILEAUTHKEY *row)
{
    const void *keyBytes = row->blob;
    DWORD keySize = row->blobSize;
    if (!keyBytes)
        keyBytes = VOsFindResource(VOsGetModuleHandle(), VFILE_KEY_RESOURCE_TYPE, row->resourceName, &keySize);
    if (!keyBytes || !check->crypt->importKey(check->provider, (const BYTE *)keyBytes, keySize, 0, 0, &check->key))
        check->key = 0;
    return check->key != 0;
}

/* The MD5 digest of the archive with the signature file's bytes counted as
 * zeros: the bytes before it, its length in zeros, the bytes after it up
 * to the archive's end. */
static BOOL HashArchive(AUTHCHECK *check)
{
    const CRYPTFUNCTIONS *crypt = check->crypt;
    if (!crypt->createHash(check->provider, CALG_MD5, 0, 0, &check->hash)) {
        check->hash = 0;
        return FALSE;
    }
    if (!HashFileRange(crypt, check->hash, check->mapping, check->archiveStart,
                       check->signatureStart - check->archiveStart)
        || !HashZeros(crypt, check->hash, check->signature->fileSize))
        return FALSE;
    return check->signatureEnd >= check->archiveEnd
           || HashFileRange(crypt, check->hash, check->mapping, check->signatureEnd,
                            check->archiveEnd - check->signatureEnd);
}

/* Checks the signature behind the file's header against the digest:
 * *code becomes the row's result, or VFILE_AUTH_BAD_SIGNATURE. */
static BOOL VerifySignature(const AUTHCHECK *check, const VFILEAUTHKEY *row, DWORD *code)
{
    DWORD length = check->signature->fileSize - VFILE_SIGNATURE_HEADER_SIZE;
    if (!check->crypt->verifySignature(check->hash, check->signatureBytes + VFILE_SIGNATURE_HEADER_SIZE, length,
                                       check->key, NULL, 0)) {
        *code = VFILE_AUTH_BAD_SIGNATURE;
        return FALSE;
    }
    *code = row->result;
    return TRUE;
}

/* Releases what the check obtained. */
static void ReleaseCheck(AUTHCHECK *check)
{
    const CRYPTFUNCTIONS *crypt = check->crypt;
    if (check->hash)
        crypt->destroyHash(check->hash);
    if (check->key)
        crypt->destroyKey(check->key);
    if (check->view)
        VOsUnmapViewOfFile(check->view);
    if (check->mapping)
        VOsCloseHandle(check->mapping);
    if (check->provider)
        crypt->releaseContext(check->provider, 0);
    if (check->crypt)
        VMemFree(check->crypt, VFILE_TAG, __LINE__, 0);
    if (check->library)
        VOsFreeLibrary(check->library);
}

BOOL VFileAuthenticateArchiveWithKeys(HVARCHIVE handle, const VFILEAUTHKEY *keys,
                                      DWORD keyCount, DWORD *result)
{
    if (result)
        *result = VFILE_AUTH_UNCHECKED;
    AUTHCHECK check;
    VMemZero(&check, sizeof check);
    check.archive = handle;

    /* An unsigned archive is told before any platform service is touched. */
    check.signature = FindSignatureEntry(check.archive);
    if (!check.signature) {
        if (result)
            *result = VFILE_AUTH_NO_SIGNATURE;
        VErrSetLastError(ERROR_NOT_AUTHENTICATED);
        return FALSE;
    }

    /* Each step goes on only when the one before succeeded; a step that
     * ends the check for a reason of its own sets the code. */
    DWORD code = VFILE_AUTH_UNCHECKED;
    const VFILEAUTHKEY *row = NULL;
    BOOL verified = AcquireCryptService(&check) && MapArchiveFile(&check)
                    && CheckSignatureFile(&check, &code)
                    && (row = FindKeyRow(&check, keys, keyCount, &code)) != NULL
                    && ImportKey(&check, row) && HashArchive(&check)
                    && VerifySignature(&check, row, &code);
    ReleaseCheck(&check);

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
