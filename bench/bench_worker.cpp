// bench_worker.cpp -- the read worker against reads without it, in one run:
// a 64 MiB imploded file read in 1 MiB reads from an archive opened with
// VFILE_ARCHIVE_ASYNC (each read cut into 131072-byte pieces, performed on
// the worker while the caller waits) and from the same archive opened
// without the flag (the reads done on the calling thread).  The archive is
// written once, by the tool's writer, into a temporary directory.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/benchdata.h"
#include "tools/vla/writer.h"
#include "vellum/file/file.h"
#include "vellum/mem/mem.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr size_t kLarge = 64u << 20;
constexpr DWORD kRead = 1u << 20;

struct Fixture {
    fs::path dir;
    std::string archive; /* library path */
    Fixture()
    {
        dir = fs::temp_directory_path() / ("vellum-bench-worker-" + std::to_string(getpid()));
        fs::create_directories(dir);
        vla::FileEntry big;
        big.name = "big.bin";
        big.data = TextLike(kLarge);
        big.method = vla::Method::Implode;
        Bytes image;
        std::string error;
        if (!vla::BuildArchive({big}, vla::Options(), &image, &error))
            std::abort();
        fs::path path = dir / "imploded.vla";
        std::ofstream(path.string(), std::ios::binary).write((const char *)image.data(), image.size());
        archive = path.string();
        for (char &c : archive)
            if (c == '/')
                c = '\\';
    }
    ~Fixture()
    {
        std::error_code e;
        fs::remove_all(dir, e);
    }
};

Fixture &Data()
{
    static Fixture fixture;
    return fixture;
}

void ReadInMiB(benchmark::State &state, DWORD archiveFlags)
{
    VFileSetReadErrorMode(VFILE_READ_ERROR_FAIL, NULL);
    HVARCHIVE archive = NULL;
    if (!VFileOpenArchive(Data().archive.c_str(), 0, archiveFlags, &archive))
        std::abort();
    Bytes buffer(kRead);
    for (auto _ : state) {
        HVFILE file = NULL;
        if (!VFileOpenFile(archive, "big.bin", 0, &file)) {
            state.SkipWithError("open failed");
            break;
        }
        for (size_t done = 0; done < kLarge; done += kRead) {
            DWORD count = 0;
            if (!VFileReadFile(file, buffer.data(), kRead, &count, NULL) || count != kRead) {
                state.SkipWithError("short read");
                break;
            }
            benchmark::DoNotOptimize(buffer.data());
        }
        VFileCloseFile(file);
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)kLarge);
    VFileCloseArchive(archive);
    VFileShutdown();
}

void BM_Imploded64MiBThroughTheWorker(benchmark::State &state)
{
    ReadInMiB(state, VFILE_ARCHIVE_ASYNC);
}

void BM_Imploded64MiBWithoutTheWorker(benchmark::State &state)
{
    ReadInMiB(state, 0);
}

} // namespace

BENCHMARK(BM_Imploded64MiBWithoutTheWorker)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Imploded64MiBThroughTheWorker)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

BENCHMARK_MAIN();
