/*
 * crypto_posix.h -- the CryptoAPI stand-ins that the POSIX built-in
 * "advapi32.dll" exports (crypto.cpp, library.cpp).
 */
#ifndef VELLUM_OS_POSIX_CRYPTO_POSIX_H
#define VELLUM_OS_POSIX_CRYPTO_POSIX_H

#include "vellum/os/crypto.h"

/* A context from the first call is needed to import a public key and to create a hash; data is
   then added to the hash, and the verify call takes hash and key together. Failures return FALSE
   with the reason as the last error. Contexts, keys and hashes are each freed by their own release
   or destroy call. */
BOOL VOsPosixCryptAcquireContextA(HCRYPTPROV *provider, const char *container,
                                  const char *providerName, DWORD type, DWORD flags);
BOOL VOsPosixCryptReleaseContext(HCRYPTPROV provider, DWORD flags);
BOOL VOsPosixCryptImportKey(HCRYPTPROV provider, const BYTE *data, DWORD length,
                            HCRYPTKEY wrappingKey, DWORD flags, HCRYPTKEY *key);
BOOL VOsPosixCryptDestroyKey(HCRYPTKEY key);
BOOL VOsPosixCryptCreateHash(HCRYPTPROV provider, ALG_ID algorithm, HCRYPTKEY key, DWORD flags,
                             HCRYPTHASH *hash);
BOOL VOsPosixCryptHashData(HCRYPTHASH hash, const BYTE *data, DWORD length, DWORD flags);
BOOL VOsPosixCryptDestroyHash(HCRYPTHASH hash);
BOOL VOsPosixCryptVerifySignatureA(HCRYPTHASH hash, const BYTE *signature, DWORD length,
                                   HCRYPTKEY key, const char *description, DWORD flags);

#endif /* VELLUM_OS_POSIX_CRYPTO_POSIX_H */
