/*
 * test_oscrypto.cpp -- the cryptographic service of the platform layer:
 * the CryptoAPI functions of "advapi32.dll" as the signature check calls
 * them, against the real CryptoAPI under Wine and the libcrypto stand-in
 * natively.  Signatures made by the openssl program at build time (MD5,
 * PKCS #1 v1.5, stored least significant byte first) verify with the
 * build's public-key blobs; changed data, signatures and blobs are refused
 * with CryptoAPI's codes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "testutil.h"
#include "vellum/os/crypto.h"
#include "vellum/os/error.h"
#include "vellum/os/library.h"
#include "vellum/os/module.h"

namespace {

typedef std::vector<uint8_t> Bytes;

class OsCrypto : public ::testing::Test {
protected:
    void SetUp() override
    {
        library_ = VOsLoadLibrary(VOS_CRYPT_LIBRARY);
        ASSERT_NE(library_, nullptr);
        acquire_ = (VOSCRYPTACQUIRECONTEXTPROC)VOsGetProcAddress(library_, "CryptAcquireContextA");
        release_ = (VOSCRYPTRELEASECONTEXTPROC)VOsGetProcAddress(library_, "CryptReleaseContext");
        import_ = (VOSCRYPTIMPORTKEYPROC)VOsGetProcAddress(library_, "CryptImportKey");
        destroyKey_ = (VOSCRYPTDESTROYKEYPROC)VOsGetProcAddress(library_, "CryptDestroyKey");
        createHash_ = (VOSCRYPTCREATEHASHPROC)VOsGetProcAddress(library_, "CryptCreateHash");
        hashData_ = (VOSCRYPTHASHDATAPROC)VOsGetProcAddress(library_, "CryptHashData");
        destroyHash_ = (VOSCRYPTDESTROYHASHPROC)VOsGetProcAddress(library_, "CryptDestroyHash");
        verify_ = (VOSCRYPTVERIFYSIGNATUREPROC)VOsGetProcAddress(library_, "CryptVerifySignatureA");
        ASSERT_TRUE(acquire_ && release_ && import_ && destroyKey_ && createHash_ && hashData_
                    && destroyHash_ && verify_);
        /* A context that keeps no container, so parallel tests never meet. */
        ASSERT_TRUE(acquire_(&provider_, NULL, MS_DEF_PROV_A, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
            << std::hex << VOsGetLastError();
    }
    void TearDown() override
    {
        if (provider_) {
            EXPECT_TRUE(release_(provider_, 0));
        }
        if (library_)
            VOsFreeLibrary(library_);
    }

    /* Verifies `signature` over `data` (in two calls) with `blob`; the
     * last error on failure, 0 on success, or 1 when the import fails
     * (with the import's code in *importError). */
    DWORD Verify(const Bytes &blob, const Bytes &data, const Bytes &signature, DWORD *importError = NULL)
    {
        HCRYPTKEY key = 0;
        if (!import_(provider_, blob.data(), (DWORD)blob.size(), 0, 0, &key)) {
            if (importError)
                *importError = VOsGetLastError();
            return 1;
        }
        HCRYPTHASH hash = 0;
        EXPECT_TRUE(createHash_(provider_, CALG_MD5, 0, 0, &hash));
        size_t half = data.size() / 2;
        EXPECT_TRUE(hashData_(hash, data.data(), (DWORD)half, 0));
        EXPECT_TRUE(hashData_(hash, data.data() + half, (DWORD)(data.size() - half), 0));
        DWORD code = 0;
        if (!verify_(hash, signature.data(), (DWORD)signature.size(), key, NULL, 0))
            code = VOsGetLastError();
        EXPECT_TRUE(destroyHash_(hash));
        EXPECT_TRUE(destroyKey_(key));
        return code;
    }

    HMODULE library_ = NULL;
    HCRYPTPROV provider_ = 0;
    VOSCRYPTACQUIRECONTEXTPROC acquire_ = NULL;
    VOSCRYPTRELEASECONTEXTPROC release_ = NULL;
    VOSCRYPTIMPORTKEYPROC import_ = NULL;
    VOSCRYPTDESTROYKEYPROC destroyKey_ = NULL;
    VOSCRYPTCREATEHASHPROC createHash_ = NULL;
    VOSCRYPTHASHDATAPROC hashData_ = NULL;
    VOSCRYPTDESTROYHASHPROC destroyHash_ = NULL;
    VOSCRYPTVERIFYSIGNATUREPROC verify_ = NULL;
};

TEST_F(OsCrypto, OpensslSignaturesVerify)
{
    Bytes data = ModuleResource("#271", "AUTHKATDATA");
    ASSERT_EQ(data.size(), 3000u);
    struct Key {
        const char *blob, *signature;
        size_t blobSize;
    } keys[] = {{"AUTHTEST512", "AUTHKAT512", 84}, {"AUTHTEST2048", "AUTHKAT2048", 276}};
    for (const Key &k : keys) {
        Bytes blob = ModuleResource("#256", k.blob), signature = ModuleResource("#271", k.signature);
        ASSERT_EQ(blob.size(), k.blobSize);
        ASSERT_EQ(signature.size(), k.blobSize - 20);
        EXPECT_EQ(Verify(blob, data, signature), 0u) << k.blob;

        Bytes changed = data;
        changed[1234] ^= 0x04;
        EXPECT_EQ(Verify(blob, changed, signature), (DWORD)NTE_BAD_SIGNATURE) << k.blob;
        Bytes reversed = signature;
        std::reverse(reversed.begin(), reversed.end());
        /* Read the wrong way round, the signature is a number that may lie
         * at or above the modulus (the keys are made by each build); the
         * system's provider then fails with NTE_FAIL instead. */
        DWORD wrongOrder = Verify(blob, data, reversed);
        EXPECT_TRUE(wrongOrder == (DWORD)NTE_BAD_SIGNATURE || wrongOrder == (DWORD)NTE_FAIL)
            << k.blob << " big-endian: " << std::hex << wrongOrder;
        Bytes shorter(signature.begin(), signature.end() - 1);
        EXPECT_EQ(Verify(blob, data, shorter), (DWORD)NTE_BAD_SIGNATURE) << k.blob << " short";
        Bytes longer = signature;
        longer.push_back(0);
        EXPECT_EQ(Verify(blob, data, longer), (DWORD)NTE_BAD_SIGNATURE) << k.blob << " long";
        Bytes exponent = blob;
        exponent[16] = 3;
        exponent[17] = exponent[18] = 0;
        EXPECT_EQ(Verify(exponent, data, signature), (DWORD)NTE_BAD_SIGNATURE) << k.blob << " e = 3";
    }
    /* The other key's signature. */
    EXPECT_EQ(Verify(ModuleResource("#256", "AUTHTEST2048"), data, ModuleResource("#271", "AUTHKAT512")),
              (DWORD)NTE_BAD_SIGNATURE);
}

TEST_F(OsCrypto, BlobsThatDoNotImport)
{
    Bytes good = ModuleResource("#256", "AUTHTEST512");
    ASSERT_EQ(good.size(), 84u);
    struct Case {
        const char *what;
        size_t at;
        uint8_t value;
        size_t size;
        DWORD error;
    } cases[] = {
        {"algorithm 0", 5, 0x00, 84, (DWORD)NTE_BAD_ALGID},
        {"private blob type", 0, 0x07, 84, (DWORD)NTE_BAD_DATA},
        {"version 1", 1, 0x01, 84, (DWORD)NTE_BAD_DATA},
        {"magic RSA2", 11, '2', 84, (DWORD)NTE_BAD_DATA},
        {"1024 bits with a 512-bit body", 13, 0x04, 84, (DWORD)NTE_BAD_DATA},
        {"511 bits", 12, 0xFF, 84, (DWORD)NTE_BAD_DATA},
        {"one byte short", 0, 0x06, 83, (DWORD)NTE_BAD_DATA},
    };
    for (const Case &c : cases) {
        Bytes blob = good;
        blob[c.at] = c.value;
        if (c.what[0] == '5') /* 511 = 0x1FF */
            blob[13] = 0x01;
        blob.resize(c.size);
        DWORD error = 0;
        EXPECT_EQ(Verify(blob, Bytes(10, 0), Bytes(64, 0), &error), 1u) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
    }
    /* The key-exchange algorithm imports as well (what OpenSSL writes). */
    Bytes exchange = good;
    exchange[5] = 0xA4;
    EXPECT_EQ(Verify(exchange, ModuleResource("#271", "AUTHKATDATA"), ModuleResource("#271", "AUTHKAT512")), 0u);
}

} // namespace
