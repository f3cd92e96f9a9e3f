/*
 * bench_auth.cpp -- the archive signature check on a 256 MiB archive
 * against OpenSSL's MD5 of the same bytes, in one run.  The check's cost is
 * the digest over a view of the whole file plus one RSA check, so its
 * throughput should come close to the plain digest's (bar: 0.8 times).
 *
 *   cmake --preset linux-release && cmake --build build/linux-release --target bench_auth
 *   build/linux-release/bench/bench_auth
 */
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "tools/vla/signing.h"
#include "tools/vla/writer.h"
#include "vellum/file/auth.h"
#include "vellum/file/file.h"

namespace {

const size_t kDataSize = 256u << 20;

struct Archive {
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> blob;
    std::string path;
    HVARCHIVE handle = NULL;
};

Archive &TheArchive()
{
    static Archive a;
    if (a.handle)
        return a;
    std::vector<vla::FileEntry> files(2);
    files[0].name = "payload.bin";
    files[0].data.resize(kDataSize);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i < kDataSize; i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::memcpy(&files[0].data[i], &x, 8);
    }
    files[1].name = VFILE_SIGNATURE_NAME;
    files[1].data.assign(72, 0);
    vla::Options options;
    options.attributes = false; /* no CRC pass over 256 MiB at build time */
    std::string error, pem;
    if (!vla::BuildArchive(files, options, &a.bytes, &error) || !vla::GenerateKey(512, &pem, &error)
        || !vla::PublicKeyBlob(pem, &a.blob, &error) || !vla::SignArchive(&a.bytes, pem, &error)) {
        std::fprintf(stderr, "bench_auth: %s\n", error.c_str());
        std::exit(1);
    }
    a.path = (std::filesystem::temp_directory_path() / "bench_auth.vla").string();
    std::ofstream(a.path, std::ios::binary).write((const char *)a.bytes.data(), (std::streamsize)a.bytes.size());
    std::string library = a.path;
    for (char &c : library)
        if (c == '/')
            c = '\\';
    if (!VFileOpenArchive(library.c_str(), 0, 0, &a.handle)) {
        std::fprintf(stderr, "bench_auth: cannot open %s\n", a.path.c_str());
        std::exit(1);
    }
    return a;
}

void BM_AuthenticateArchive(benchmark::State &state)
{
    Archive &a = TheArchive();
    VFILEAUTHKEY row = {VFILE_KEY_RESOURCE_NAME, VFILE_AUTH_VERIFIED, a.blob.data(), (DWORD)a.blob.size()};
    for (auto _ : state) {
        DWORD result = 0;
        if (!VFileAuthenticateArchiveWithKeys(a.handle, &row, 1, &result) || result != VFILE_AUTH_VERIFIED)
            state.SkipWithError("the archive does not verify");
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)a.bytes.size());
}

void BM_OpensslMd5(benchmark::State &state)
{
    Archive &a = TheArchive();
    for (auto _ : state) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_Digest(a.bytes.data(), a.bytes.size(), digest, &length, EVP_md5(), NULL);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)a.bytes.size());
}

BENCHMARK(BM_AuthenticateArchive)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_OpensslMd5)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
