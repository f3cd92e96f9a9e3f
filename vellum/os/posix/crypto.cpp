/*
 * crypto.cpp (posix) -- the CryptoAPI functions of the built-in
 * "advapi32.dll" on OpenSSL's libcrypto: contexts, public-key import from
 * a PUBLICKEYBLOB, MD5 hashes and RSA PKCS #1 v1.5 signature checks with
 * the signature least significant byte first.
 *
 * Handles are the addresses of records that carry a magic word, so a stale
 * or foreign handle is refused rather than followed.  No key container is
 * kept: the check only ever imports a public key into its context.
 */
#include "vellum/os/posix/crypto_posix.h"

#include <stdlib.h>
#include <string.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include "vellum/os/error.h"

// Checks RSA signatures over MD5 digests behind CryptoAPI-shaped calls. A caller acquires a
// context, imports a public key and creates a hash under it, feeds the hash, then verifies a
// signature against hash and key together. Each handle is cast back to its record through a lookup
// that compares the magic word, and refusals go through Fail, which leaves the reason as the last
// error. Keys and hashes keep no link to the context they were made under, so each record is freed
// by its own call and releasing a context frees neither.
#define CRYPT_PROV_MAGIC 0x56435056u /* "VPCV" */
#define CRYPT_KEY_MAGIC 0x5643594Bu  /* "KYCV" */
#define CRYPT_HASH_MAGIC 0x56434853u /* "SHCV" */

/* The largest modulus a blob may give, in bits. */
#define CRYPT_MAX_KEY_BITS 16384

typedef struct CRYPTPROV {
    DWORD magic;
} CRYPTPROV;

// Owns pkey, which is released with the record. modulusBytes is the exact signature length this
// key accepts, at most 16384 / 8 = 2048.
typedef struct CRYPTKEY {
    DWORD magic;
    EVP_PKEY *pkey;
    DWORD modulusBytes;
} CRYPTKEY;

// Goes one way from collecting data to finished; digest and digestLength hold a result only once
// finished is TRUE.
typedef struct CRYPTHASH {
    DWORD magic;
    EVP_MD_CTX *context;
    BOOL finished;          /* the digest is taken; no more data */
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength;
} CRYPTHASH;

static BOOL Fail(DWORD code)
{
    VOsSetLastError(code);
    return FALSE;
}

// NULL is ruled out before the magic word is read. KeyOf and HashOf work alike with their own
// words, so a key handle passed where a hash is expected yields NULL.
static CRYPTPROV *ProviderOf(HCRYPTPROV handle)
{
    CRYPTPROV *p = (CRYPTPROV *)handle;
    return p && p->magic == CRYPT_PROV_MAGIC ? p : NULL;
}

static CRYPTKEY *KeyOf(HCRYPTKEY handle)
{
    CRYPTKEY *k = (CRYPTKEY *)handle;
    return k && k->magic == CRYPT_KEY_MAGIC ? k : NULL;
}

static CRYPTHASH *HashOf(HCRYPTHASH handle)
{
    CRYPTHASH *h = (CRYPTHASH *)handle;
    return h && h->magic == CRYPT_HASH_MAGIC ? h : NULL;
}

// Reads a little-endian word byte by byte, so neither alignment nor host byte order matters: 01 00
// 01 00 gives 65537. The casts come before the shifts because a byte promoted to int could
// overflow when shifted by 24.
static DWORD Get32(const BYTE *p)
{
    return (DWORD)p[0] | ((DWORD)p[1] << 8) | ((DWORD)p[2] << 16) | ((DWORD)p[3] << 24);
}

BOOL VOsPosixCryptAcquireContextA(HCRYPTPROV *provider, const char *container,
                                  const char *providerName, DWORD type, DWORD flags)
{
    if (!provider)
        return Fail(ERROR_INVALID_PARAMETER);
    *provider = 0;
    // A NULL provider name is accepted and stands for the default; the container name is never
    // looked at.
    if (providerName && strcmp(providerName, MS_DEF_PROV_A) != 0)
        return Fail(NTE_KEYSET_NOT_DEF);
    if (type != PROV_RSA_FULL)
        return Fail(NTE_PROV_TYPE_NOT_DEF);
    DWORD known = CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET | CRYPT_VERIFYCONTEXT;
    if (flags & ~known)
        return Fail(NTE_BAD_FLAGS);
    // Succeeds with *provider left at 0, so there is no context to release afterwards.
    if (flags & CRYPT_DELETEKEYSET)
        return TRUE; /* nothing is kept, so there is nothing to delete */
    CRYPTPROV *p = (CRYPTPROV *)calloc(1, sizeof *p);
    if (!p)
        return Fail(NTE_NO_MEMORY);
    p->magic = CRYPT_PROV_MAGIC;
    *provider = (HCRYPTPROV)p;
    return TRUE;
}

BOOL VOsPosixCryptReleaseContext(HCRYPTPROV provider, DWORD flags)
{
    CRYPTPROV *p = ProviderOf(provider);
    if (!p)
        return Fail(NTE_BAD_UID);
    if (flags)
        return Fail(NTE_BAD_FLAGS);
    p->magic = 0;
    free(p);
    return TRUE;
}

/* An RSA public key of n and e given big-endian. */
static EVP_PKEY *MakePublicKey(const unsigned char *modulus, size_t modulusLength, DWORD exponent)
{
    // Each step runs only if the ones before it succeeded, and pkey stays NULL unless the last one
    // does. The builder refers to n and e until OSSL_PARAM_BLD_to_param has run, so they are freed
    // only at the end. The free calls accept NULL, which lets one cleanup path serve every
    // failure.
    EVP_PKEY *pkey = NULL;
    BIGNUM *n = BN_bin2bn(modulus, (int)modulusLength, NULL);
    BIGNUM *e = BN_new();
    OSSL_PARAM_BLD *build = OSSL_PARAM_BLD_new();
    OSSL_PARAM *params = NULL;
    EVP_PKEY_CTX *context = EVP_PKEY_CTX_new_from_name(NULL, "RSA", NULL);
    if (n && e && build && context && BN_set_word(e, exponent)
        && OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n)
        && OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e)
        && (params = OSSL_PARAM_BLD_to_param(build)) != NULL
        && EVP_PKEY_fromdata_init(context) > 0) {
        if (EVP_PKEY_fromdata(context, &pkey, EVP_PKEY_PUBLIC_KEY, params) <= 0)
            pkey = NULL;
    }
    EVP_PKEY_CTX_free(context);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    BN_free(e);
    BN_free(n);
    return pkey;
}

BOOL VOsPosixCryptImportKey(HCRYPTPROV provider, const BYTE *data, DWORD length,
                            HCRYPTKEY wrappingKey, DWORD flags, HCRYPTKEY *key)
{
    if (!ProviderOf(provider))
        return Fail(NTE_BAD_UID);
    if (!data || !key)
        return Fail(ERROR_INVALID_PARAMETER);
    *key = 0;
    if (wrappingKey || flags)
        return Fail(NTE_BAD_FLAGS);
    /* BLOBHEADER: bType, bVersion, reserved, aiKeyAlg. */
    if (length < VOS_CRYPT_BLOB_HEADER_SIZE || data[0] != PUBLICKEYBLOB
        || data[1] != CUR_BLOB_VERSION)
        return Fail(NTE_BAD_DATA);
    DWORD algorithm = Get32(data + 4);
    if (algorithm != CALG_RSA_SIGN && algorithm != CALG_RSA_KEYX)
        return Fail(NTE_BAD_ALGID);
    /* RSAPUBKEY: magic, bitlen, pubexp; then the modulus. */
    DWORD bits = Get32(data + 12);
    DWORD exponent = Get32(data + 16);
    // Bounding bits here keeps the reversed modulus within its 2048-byte stack buffer, and whole
    // bytes are required because the length is bits / 8.
    if (Get32(data + 8) != VOS_CRYPT_RSA1_MAGIC || bits == 0 || bits % 8 != 0
        || bits > CRYPT_MAX_KEY_BITS || exponent == 0)
        return Fail(NTE_BAD_DATA);
    DWORD modulusBytes = bits / 8;
    // The subtraction cannot wrap, since length was already checked against the header size. Bytes
    // beyond the modulus are ignored.
    if (length - VOS_CRYPT_BLOB_HEADER_SIZE < modulusBytes)
        return Fail(NTE_BAD_DATA);

    // The blob stores the modulus least significant byte first, while BN_bin2bn wants the most
    // significant first. For 1024 bits, the byte at offset 127 of the modulus becomes
    // bigEndian[0].
    unsigned char bigEndian[CRYPT_MAX_KEY_BITS / 8];
    for (DWORD i = 0; i < modulusBytes; ++i)
        bigEndian[i] = data[VOS_CRYPT_BLOB_HEADER_SIZE + modulusBytes - 1 - i];
    CRYPTKEY *k = (CRYPTKEY *)calloc(1, sizeof *k);
    if (!k)
        return Fail(NTE_NO_MEMORY);
    k->pkey = MakePublicKey(bigEndian, modulusBytes, exponent);
    if (!k->pkey) {
        free(k);
        return Fail(NTE_BAD_DATA);
    }
    k->magic = CRYPT_KEY_MAGIC;
    k->modulusBytes = modulusBytes;
    *key = (HCRYPTKEY)k;
    return TRUE;
}

BOOL VOsPosixCryptDestroyKey(HCRYPTKEY key)
{
    CRYPTKEY *k = KeyOf(key);
    if (!k)
        return Fail(NTE_BAD_KEY);
    EVP_PKEY_free(k->pkey);
    k->magic = 0;
    free(k);
    return TRUE;
}

BOOL VOsPosixCryptCreateHash(HCRYPTPROV provider, ALG_ID algorithm, HCRYPTKEY key, DWORD flags,
                             HCRYPTHASH *hash)
{
    if (!ProviderOf(provider))
        return Fail(NTE_BAD_UID);
    if (!hash)
        return Fail(ERROR_INVALID_PARAMETER);
    *hash = 0;
    if (algorithm != CALG_MD5)
        return Fail(NTE_BAD_ALGID);
    if (key || flags)
        return Fail(NTE_BAD_FLAGS);
    CRYPTHASH *h = (CRYPTHASH *)calloc(1, sizeof *h);
    if (!h)
        return Fail(NTE_NO_MEMORY);
    h->context = EVP_MD_CTX_new();
    // A failed context allocation and a failed digest start share this path, as EVP_MD_CTX_free
    // accepts NULL.
    if (!h->context || EVP_DigestInit_ex(h->context, EVP_md5(), NULL) <= 0) {
        EVP_MD_CTX_free(h->context);
        free(h);
        return Fail(NTE_NO_MEMORY);
    }
    h->magic = CRYPT_HASH_MAGIC;
    *hash = (HCRYPTHASH)h;
    return TRUE;
}

BOOL VOsPosixCryptHashData(HCRYPTHASH hash, const BYTE *data, DWORD length, DWORD flags)
{
    CRYPTHASH *h = HashOf(hash);
    if (!h)
        return Fail(NTE_BAD_HASH);
    if (flags)
        return Fail(NTE_BAD_FLAGS);
    if (h->finished)
        return Fail(NTE_BAD_HASH_STATE);
    // NULL data is allowed with length 0, which adds nothing to the digest.
    if (length && !data)
        return Fail(ERROR_INVALID_PARAMETER);
    if (length && EVP_DigestUpdate(h->context, data, length) <= 0)
        return Fail(NTE_BAD_HASH);
    return TRUE;
}

BOOL VOsPosixCryptDestroyHash(HCRYPTHASH hash)
{
    CRYPTHASH *h = HashOf(hash);
    if (!h)
        return Fail(NTE_BAD_HASH);
    EVP_MD_CTX_free(h->context);
    h->magic = 0;
    free(h);
    return TRUE;
}

BOOL VOsPosixCryptVerifySignatureA(HCRYPTHASH hash, const BYTE *signature, DWORD length,
                                   HCRYPTKEY key, const char *description, DWORD flags)
{
    CRYPTHASH *h = HashOf(hash);
    if (!h)
        return Fail(NTE_BAD_HASH);
    CRYPTKEY *k = KeyOf(key);
    if (!k)
        return Fail(NTE_BAD_KEY);
    if (flags)
        return Fail(NTE_BAD_FLAGS);
    if (!signature)
        return Fail(ERROR_INVALID_PARAMETER);
    // The digest can be finalized only once, so it is kept in the record and later calls reuse it.
    // The hash can then be checked against further signatures or keys, but takes no more data.
    // This holds even when the present call goes on to fail.
    if (!h->finished) {
        if (EVP_DigestFinal_ex(h->context, h->digest, &h->digestLength) <= 0)
            return Fail(NTE_BAD_HASH);
        h->finished = TRUE;
    }
    /* A signature is exactly as long as the modulus. */
    if (length != k->modulusBytes)
        return Fail(NTE_BAD_SIGNATURE);

    // length equals modulusBytes by now, so it fits the buffer.
    unsigned char bigEndian[CRYPT_MAX_KEY_BITS / 8];
    for (DWORD i = 0; i < length; ++i)
        bigEndian[i] = signature[length - 1 - i];
    BOOL verified = FALSE;
    EVP_PKEY_CTX *context = EVP_PKEY_CTX_new(k->pkey, NULL);
    // Naming MD5 makes the PKCS #1 check cover the digest algorithm identifier as well as the
    // digest bytes.
    if (context && EVP_PKEY_verify_init(context) > 0
        && EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) > 0
        && EVP_PKEY_CTX_set_signature_md(context, EVP_md5()) > 0)
        verified = EVP_PKEY_verify(context, bigEndian, length, h->digest, h->digestLength) == 1;
    EVP_PKEY_CTX_free(context);
    if (!verified)
        return Fail(NTE_BAD_SIGNATURE);
    return TRUE;
}
