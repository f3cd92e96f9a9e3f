/*
 * crypto.h -- the cryptographic service that the archive signature check
 * uses: the CryptoAPI functions of "advapi32.dll", looked up by name at run
 * time through library.h, with their types, constants and signatures.
 *
 * The Windows face takes them from the system's advapi32.dll.  On POSIX
 * the built-in "advapi32.dll" of library.h serves the same entry points
 * with OpenSSL's libcrypto (posix/crypto.cpp): MD5 digests, and RSA
 * PKCS #1 v1.5 signature checks with CryptoAPI's conventions -- a public
 * key given as a PUBLICKEYBLOB (BLOBHEADER, RSAPUBKEY, modulus least
 * significant byte first) and a signature stored least significant byte
 * first.  The POSIX stand-in keeps no key containers: acquiring a context
 * always finds the named container, and deleting one always succeeds.
 */
#ifndef VELLUM_OS_CRYPTO_H
#define VELLUM_OS_CRYPTO_H

#include "vellum/os/library.h"
#include "vellum/os/types.h"

#ifdef _WIN32
#include <wincrypt.h>
#else
typedef ULONG_PTR HCRYPTPROV;
typedef ULONG_PTR HCRYPTKEY;
typedef ULONG_PTR HCRYPTHASH;
typedef unsigned int ALG_ID;

#define PROV_RSA_FULL 1
#define CRYPT_NEWKEYSET 0x00000008u
#define CRYPT_DELETEKEYSET 0x00000010u
#define CRYPT_VERIFYCONTEXT 0xF0000000u
#define CALG_MD5 0x00008003u
#define CALG_RSA_SIGN 0x00002400u
#define CALG_RSA_KEYX 0x0000A400u
#define PUBLICKEYBLOB 0x6
#define PRIVATEKEYBLOB 0x7
#define CUR_BLOB_VERSION 2
#define AT_KEYEXCHANGE 1
#define AT_SIGNATURE 2
#define MS_DEF_PROV_A "Microsoft Base Cryptographic Provider v1.0"

#define NTE_BAD_UID ((DWORD)0x80090001u)
#define NTE_BAD_HASH ((DWORD)0x80090002u)
#define NTE_BAD_KEY ((DWORD)0x80090003u)
#define NTE_BAD_DATA ((DWORD)0x80090005u)
#define NTE_BAD_SIGNATURE ((DWORD)0x80090006u)
#define NTE_FAIL ((DWORD)0x80090020u)
#define NTE_BAD_HASH_STATE ((DWORD)0x8009000Bu)
#define NTE_BAD_FLAGS ((DWORD)0x80090009u)
#define NTE_BAD_ALGID ((DWORD)0x80090008u)
#define NTE_NO_MEMORY ((DWORD)0x8009000Eu)
#define NTE_BAD_KEYSET ((DWORD)0x80090016u)
#define NTE_PROV_TYPE_NOT_DEF ((DWORD)0x80090017u)
#define NTE_KEYSET_NOT_DEF ((DWORD)0x80090019u)
#define NTE_BAD_PROV_TYPE ((DWORD)0x80090014u)
#endif /* _WIN32 */

/* The library that serves the functions below. */
#define VOS_CRYPT_LIBRARY "advapi32.dll"

/* The stored public-key blob: an 8-byte BLOBHEADER (type, version, a
 * reserved word, the algorithm), a 12-byte RSAPUBKEY ("RSA1", the modulus
 * bits, the public exponent) and the modulus, least significant byte
 * first, of bits / 8 bytes. */
#define VOS_CRYPT_BLOB_HEADER_SIZE 20
#define VOS_CRYPT_RSA1_MAGIC 0x31415352u /* "RSA1" */
#define VOS_CRYPT_RSA2_MAGIC 0x32415352u /* "RSA2", a private key */

/* The functions as the check calls them, in their Win32 shapes. */
typedef BOOL(VOS_WINAPI *VOSCRYPTACQUIRECONTEXTPROC)(HCRYPTPROV *provider, const char *container,
                                                     const char *providerName, DWORD type,
                                                     DWORD flags);
typedef BOOL(VOS_WINAPI *VOSCRYPTRELEASECONTEXTPROC)(HCRYPTPROV provider, DWORD flags);
typedef BOOL(VOS_WINAPI *VOSCRYPTIMPORTKEYPROC)(HCRYPTPROV provider, const BYTE *data,
                                                DWORD length, HCRYPTKEY wrappingKey, DWORD flags,
                                                HCRYPTKEY *key);
typedef BOOL(VOS_WINAPI *VOSCRYPTDESTROYKEYPROC)(HCRYPTKEY key);
typedef BOOL(VOS_WINAPI *VOSCRYPTCREATEHASHPROC)(HCRYPTPROV provider, ALG_ID algorithm,
                                                 HCRYPTKEY key, DWORD flags, HCRYPTHASH *hash);
typedef BOOL(VOS_WINAPI *VOSCRYPTHASHDATAPROC)(HCRYPTHASH hash, const BYTE *data, DWORD length,
                                               DWORD flags);
typedef BOOL(VOS_WINAPI *VOSCRYPTDESTROYHASHPROC)(HCRYPTHASH hash);
typedef BOOL(VOS_WINAPI *VOSCRYPTVERIFYSIGNATUREPROC)(HCRYPTHASH hash, const BYTE *signature,
                                                      DWORD length, HCRYPTKEY key,
                                                      const char *description, DWORD flags);

#endif /* VELLUM_OS_CRYPTO_H */
