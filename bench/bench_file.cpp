// bench_file.cpp -- the archive reader side by side with its references in
// one run:
//   - VFileFindEntry over N names (1k to 1M) in an archive of 2N hash
//     entries, and over 100 000 names in 131 072 entries, against
//     std::unordered_map<std::string, ...> lookups of the same names with
//     as many buckets, the names asked in the order they were added (which
//     walks the map's nodes in the order they were allocated) and in one
//     fixed shuffled order (the order of a script is no one's insertion
//     order);
//   - VFileLoadFile of a 64 MiB stored file (with and without its CRC from
//     "(attributes)"), against a plain read(2) of the same file into a fresh
//     buffer;
//   - VFileLoadFile of a 64 MiB imploded file, against explode alone on the
//     same sectors in memory.
// The archives are written once, by the tool's writer, into a temporary
// directory.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <random>
#include <unordered_map>
#include <vector>

#include "bench/benchdata.h"
#include "tools/vla/writer.h"
#include "vellum/comp/comp.h"
#include "vellum/comp/implode.h"
#include "vellum/file/file.h"
#include "vellum/file/internal.h"
#include "vellum/mem/mem.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr size_t kLarge = 64u << 20;

// Spreads the names over 37 directories: 40 gives data\set03\item000040.bin. The number i is part
// of the name, so no two names are equal.
std::string Name(size_t i)
{
    char name[64];
    std::snprintf(name, sizeof(name), "data\\set%02zu\\item%06zu.bin", i % 37, i);
    return name;
}

struct Fixture {
    fs::path dir;
    std::string systemStored, stored, storedCrc, imploded;
    std::vector<Bytes> implodedSectors; /* the imploded file's stored sectors */

    Fixture()
    {
        dir = fs::temp_directory_path() / ("vellum-bench-file-" + std::to_string(getpid()));
        fs::create_directories(dir);
        vla::FileEntry big;
        big.name = "big.bin";
        big.data = TextLike(kLarge);
        vla::Options plain;
        plain.attributes = false;
        stored = Write("stored.vla", {big}, plain);
        systemStored = (dir / "big.bin").string();
        std::ofstream(systemStored, std::ios::binary).write((const char *)big.data.data(), kLarge);
        storedCrc = Write("stored-crc.vla", {big}, vla::Options());

        big.method = vla::Method::Implode;
        vla::Image image;
        std::string error;
        if (!vla::BuildImage({big}, plain, &image, &error))
            std::abort();
        Bytes archive = vla::SerializeImage(image);
        imploded = Put("imploded.vla", archive);
        const uint8_t *table = archive.data() + image.blocks[0].position;
        const uint32_t sectors = (uint32_t)(kLarge / 4096);
        for (uint32_t i = 0; i < sectors; i++) {
            uint32_t from = VFileGet32(table + 4 * i), to = VFileGet32(table + 4 * i + 4);
            implodedSectors.emplace_back(table + from, table + to);
        }
    }
    ~Fixture()
    {
        std::error_code e;
        fs::remove_all(dir, e);
    }

    std::string Put(const std::string &file, const Bytes &bytes)
    {
        std::ofstream((dir / file).string(), std::ios::binary).write((const char *)bytes.data(), bytes.size());
        std::string library = (dir / file).string();
        // Changes only the returned string; the file has already been written under its host path.
        for (char &c : library)
            if (c == '/')
                c = '\\';
        return library;
    }

    std::string Write(const std::string &file, const std::vector<vla::FileEntry> &files, const vla::Options &options)
    {
        Bytes archive;
        std::string error;
        if (!vla::BuildArchive(files, options, &archive, &error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            std::abort();
        }
        return Put(file, archive);
    }
};

Fixture &Data()
{
    // The first benchmark to ask pays for writing the archives, before its timed loop. The later
    // ones use the same files.
    static Fixture fixture;
    return fixture;
}

HVARCHIVE OpenOrDie(const std::string &path)
{
    HVARCHIVE archive = NULL;
    VFileSetReadErrorMode(VFILE_READ_ERROR_FAIL, NULL);
    if (!VFileOpenArchive(path.c_str(), 0, 0, &archive))
        std::abort();
    return archive;
}

/* An archive of `count` one-byte files and `slots` hash entries, written
 * once per size (the writer is linear in the names: 1M take about 1.5 s). */
struct NamesArchive {
    std::string path;
    std::vector<std::string> names;
    std::vector<std::string> shuffled;  /* the same names, in a fixed random order */
};

const NamesArchive &Names(size_t count, size_t slots)
{
    static std::unordered_map<size_t, NamesArchive> made;
    auto it = made.find(count);
    if (it != made.end())
        return it->second;
    NamesArchive &a = made[count];
    std::vector<vla::FileEntry> many;
    for (size_t i = 0; i < count; i++) {
        a.names.push_back(Name(i));
        vla::FileEntry s;
        s.name = a.names.back();
        s.data = {1};
        many.push_back(s);
    }
    vla::Options options;
    options.hashCount = (uint32_t)slots;
    a.path = Data().Write("names" + std::to_string(count) + ".vla", many, options);
    a.shuffled = a.names;
    std::shuffle(a.shuffled.begin(), a.shuffled.end(), std::mt19937(7));
    return a;
}

void BM_FindEntry(benchmark::State &state)
{
    const NamesArchive &a = Names((size_t)state.range(0), (size_t)state.range(1));
    const std::vector<std::string> &asked = state.range(2) ? a.shuffled : a.names;
    HVARCHIVE archive = OpenOrDie(a.path);
    size_t found = 0;
    for (auto _ : state)
        for (const std::string &n : asked)
            found += VFileFindEntry(archive, n.c_str(), 0, NULL) != NULL;
    if (found != a.names.size() * state.iterations())
        state.SkipWithError("a name was not found");
    state.SetItemsProcessed(state.iterations() * a.names.size());
    VFileCloseArchive(archive);
}

void BM_UnorderedMapReference(benchmark::State &state)
{
    const NamesArchive &a = Names((size_t)state.range(0), (size_t)state.range(1));
    std::unordered_map<std::string, BLOCKENTRY> map;
    map.reserve((size_t)state.range(1));
    for (size_t i = 0; i < a.names.size(); i++)
        map[a.names[i]] = BLOCKENTRY{(DWORD)i, 1, 1, VFILE_FLAG_EXISTS, 0, 0, 0};
    const std::vector<std::string> &asked = state.range(2) ? a.shuffled : a.names;
    size_t found = 0;
    for (auto _ : state)
        for (const std::string &n : asked)
            found += map.find(n) != map.end();
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(state.iterations() * a.names.size());
}

void LoadWhole(benchmark::State &state, const std::string &path, const char *name)
{
    HVARCHIVE archive = OpenOrDie(path);
    for (auto _ : state) {
        void *buffer = NULL;
        DWORD size = 0;
        // The size is checked too, so that a short load is not counted at the full 64 MiB rate.
        if (!VFileLoadFile(archive, name, &buffer, &size, 0, 0, NULL) || size != kLarge) {
            state.SkipWithError("load failed");
            break;
        }
        benchmark::DoNotOptimize(buffer);
        // The buffer belongs to the caller after a successful load. Freeing it in each pass keeps
        // memory use level and puts its cost into the measured time.
        VMemFree(buffer, NULL, 0, 0);
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)kLarge);
    VFileCloseArchive(archive);
}

void BM_LoadStored64MiB(benchmark::State &state)
{
    LoadWhole(state, Data().stored, "big.bin");
}

void BM_LoadStored64MiBWithCrc(benchmark::State &state)
{
    LoadWhole(state, Data().storedCrc, "big.bin");
}

void BM_PlainReadReference(benchmark::State &state)
{
    const std::string &path = Data().systemStored;
    for (auto _ : state) {
        int fd = open(path.c_str(), O_RDONLY);
        // A new buffer per pass charges the reference for allocation and for first touching the
        // pages, as it would be for a load that returns a buffer of its own.
        char *buffer = (char *)std::malloc(kLarge);
        size_t done = 0;
        // read may deliver less than was asked for, so the loop continues from done. End of file
        // or an error leaves done short, which is reported after the close.
        while (done < kLarge) {
            ssize_t got = read(fd, buffer + done, kLarge - done);
            if (got <= 0)
                break;
            done += (size_t)got;
        }
        close(fd);
        if (done != kLarge)
            state.SkipWithError("short read");
        benchmark::DoNotOptimize(buffer);
        std::free(buffer);
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)kLarge);
}

void BM_LoadImploded64MiB(benchmark::State &state)
{
    LoadWhole(state, Data().imploded, "big.bin");
}

void BM_ExplodeAloneReference(benchmark::State &state)
{
    Fixture &d = Data();
    std::vector<char> work(VIMPLODE_EXPLODE_WORK_SIZE);
    Bytes out(4096);
    for (auto _ : state) {
        for (const Bytes &sector : d.implodedSectors) {
            // A sector that did not get smaller is stored as it is, at 4096 bytes. It is copied,
            // because explode would take its bytes for packed data.
            if (sector.size() >= 4096) {
                std::memcpy(out.data(), sector.data(), 4096);
                continue;
            }
            // Each sector unpacks over the same 4096 bytes, so the reference measures decoding
            // without filling a 64 MiB result.
            CURSORREC cursor = {out.data(), 0, 4096, sector.data(), 0, (DWORD)sector.size()};
            explode(VCompReadInput, VCompWriteOutput, work.data(), &cursor);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)kLarge);
}

} // namespace

/* Side by side at each size, ours right before the reference, so that both
 * run under the same load of a shared machine. */
const int kFindRegistered = [] {
    const long sizes[][2] = {{1L << 10, 2L << 10}, {1L << 13, 2L << 13}, {1L << 16, 2L << 16},
                             {1L << 17, 2L << 17}, {1L << 18, 2L << 18}, {1L << 20, 2L << 20},
                             {100000, 131072}};
    for (long shuffled : {0L, 1L}) {
        for (const auto &size : sizes) {
            benchmark::RegisterBenchmark("BM_FindEntry", BM_FindEntry)
                ->Args({size[0], size[1], shuffled})
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark("BM_UnorderedMapReference", BM_UnorderedMapReference)
                ->Args({size[0], size[1], shuffled})
                ->Unit(benchmark::kMicrosecond);
        }
    }
    return 0;
}();
BENCHMARK(BM_LoadStored64MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadStored64MiBWithCrc)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainReadReference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadImploded64MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExplodeAloneReference)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
