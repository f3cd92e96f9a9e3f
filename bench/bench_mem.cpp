// Benchmarks of the memory manager beside glibc's malloc and free, in one
// run (native, release build without sanitizers):
//   - pairs of allocate and free of 8 to 256 random bytes under one cached tag,
//     apart and in short turns (the ratio of the fastest turns);
//   - a GrowableArray of characters grown to 16 MiB one character at a time,
//     beside the same growth rule on malloc / realloc, apart and in turns;
//   - four threads making pairs, each under a tag of its own and all under
//     one tag; one thread making pairs under two tags in turn, so that each
//     pair empties its heap; 64 live blocks replaced in random order: each
//     beside glibc in alternating turns, like the pairs;
//   - a churn of mixed sizes, reporting the bytes committed at the peak
//     against the bytes live then (and glibc's heap size for the same churn).
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "vellum/common/growablearray.h"
#include "vellum/mem/heap.h"
#include "vellum/mem/mem.h"

namespace {

std::vector<DWORD> RandomSizes(size_t n, DWORD low, DWORD high, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<DWORD> pick(low, high);
    std::vector<DWORD> sizes(n);
    for (DWORD &s : sizes)
        s = pick(rng);
    return sizes;
}

const char *const kTag = "bench_mem.cpp";

void BM_PairsVMem(benchmark::State &state) {
    std::vector<DWORD> sizes = RandomSizes(4096, 8, 256, 1);
    size_t i = 0;
    for (auto _ : state) {
        void *p = VMemAlloc(sizes[i], kTag, 42, 0);
        benchmark::DoNotOptimize(p);
        VMemFree(p, kTag, 42, 0);
        i = (i + 1) & 4095;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_PairsGlibc(benchmark::State &state) {
    std::vector<DWORD> sizes = RandomSizes(4096, 8, 256, 1);
    size_t i = 0;
    for (auto _ : state) {
        void *p = malloc(sizes[i]);
        benchmark::DoNotOptimize(p);
        free(p);
        i = (i + 1) & 4095;
    }
    state.SetItemsProcessed(state.iterations());
}

// The two loops above, taken in short turns in one benchmark: on a shared
// machine the speed of the processor changes from one benchmark to the
// next, so the time of each is the fastest of its turns, and their ratio
// (the figure that matters) is measured under the same conditions.
__attribute__((noinline)) void PairsVMem(const DWORD *sizes, int count) {
    for (int i = 0; i < count; i++) {
        void *p = VMemAlloc(sizes[i & 4095], kTag, 42, 0);
        benchmark::DoNotOptimize(p);
        VMemFree(p, kTag, 42, 0);
    }
}

__attribute__((noinline)) void PairsGlibc(const DWORD *sizes, int count) {
    for (int i = 0; i < count; i++) {
        void *p = malloc(sizes[i & 4095]);
        benchmark::DoNotOptimize(p);
        free(p);
    }
}

void BM_PairsInTurns(benchmark::State &state) {
    std::vector<DWORD> sizes = RandomSizes(4096, 8, 256, 1);
    const int kTurn = 20000;
    double fastestVMem = 1e30, fastestGlibc = 1e30;
    for (auto _ : state) {
        for (int turn = 0; turn < 2; turn++) {
            auto start = std::chrono::steady_clock::now();
            if (turn == 0)
                PairsVMem(sizes.data(), kTurn);
            else
                PairsGlibc(sizes.data(), kTurn);
            double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / kTurn;
            double &fastest = turn == 0 ? fastestVMem : fastestGlibc;
            if (ns < fastest)
                fastest = ns;
        }
    }
    state.counters["vmem_ns"] = fastestVMem;
    state.counters["glibc_ns"] = fastestGlibc;
    state.counters["ratio"] = fastestVMem / fastestGlibc;
}


// The fastest of `turns` alternating turns of two loops, each returning
// nanoseconds per step: the figures of both taken under the same conditions.
template <typename A, typename B> void InTurns(benchmark::State &state, A vmem, B glibc) {
    double fastestVMem = 1e30, fastestGlibc = 1e30;
    for (auto _ : state) {
        double a = vmem(), b = glibc();
        if (a < fastestVMem)
            fastestVMem = a;
        if (b < fastestGlibc)
            fastestGlibc = b;
    }
    state.counters["vmem_ns"] = fastestVMem;
    state.counters["glibc_ns"] = fastestGlibc;
    state.counters["ratio"] = fastestVMem / fastestGlibc;
}

template <typename F> double NsPerStep(int steps, F body) {
    auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / steps;
}

// Four threads each making `count` pairs at once, under its own tag (or
// all under one); the wall time per pair of one thread.
const int kThreads = 4;
const char *const kThreadTags[kThreads] = {"bench/thread0", "bench/thread1", "bench/thread2", "bench/thread3"};

template <bool kVMem> double ThreadPairs(const DWORD *sizes, int count, bool ownTags) {
    return NsPerStep(count, [&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++)
            threads.emplace_back([=] {
                const char *tag = ownTags ? kThreadTags[t] : kTag;
                for (int i = 0; i < count; i++) {
                    DWORD size = sizes[(i + t * 1024) & 4095];
                    void *p = kVMem ? VMemAlloc(size, tag, 44, 0) : malloc(size);
                    benchmark::DoNotOptimize(p);
                    if (kVMem)
                        VMemFree(p, tag, 44, 0);
                    else
                        free(p);
                }
            });
        for (std::thread &thread : threads)
            thread.join();
    });
}

void BM_ThreadsOwnTagsInTurns(benchmark::State &state) {
    std::vector<DWORD> sizes = RandomSizes(4096, 8, 256, 1);
    const int kTurn = 200000;
    InTurns(state, [&] { return ThreadPairs<true>(sizes.data(), kTurn, true); },
            [&] { return ThreadPairs<false>(sizes.data(), kTurn, true); });
}

void BM_ThreadsSharedTagInTurns(benchmark::State &state) {
    std::vector<DWORD> sizes = RandomSizes(4096, 8, 256, 1);
    const int kTurn = 200000;
    InTurns(state, [&] { return ThreadPairs<true>(sizes.data(), kTurn, false); },
            [&] { return ThreadPairs<false>(sizes.data(), kTurn, false); });
}

// One thread, pairs under two tags in turn: every free empties its heap and
// the next allocation is in the other one.
void BM_TwoTagsInTurns(benchmark::State &state) {
    std::vector<DWORD> sizes = RandomSizes(4096, 8, 256, 1);
    const int kTurn = 20000;
    const char *const tags[2] = {"bench/first", "bench/second"};
    InTurns(state,
            [&] {
                return NsPerStep(kTurn, [&] {
                    for (int i = 0; i < kTurn; i++) {
                        void *p = VMemAlloc(sizes[i & 4095], tags[i & 1], 45, 0);
                        benchmark::DoNotOptimize(p);
                        VMemFree(p, tags[i & 1], 45, 0);
                    }
                });
            },
            [&] {
                return NsPerStep(kTurn, [&] {
                    for (int i = 0; i < kTurn; i++) {
                        void *p = malloc(sizes[i & 4095]);
                        benchmark::DoNotOptimize(p);
                        free(p);
                    }
                });
            });
}

// The same with 64 blocks live at a time, freed in random order, so that
// the free lists (not only the top) serve the requests.
template <bool kVMem> void BM_Window(benchmark::State &state) {
    std::vector<DWORD> sizes = RandomSizes(4096, 8, 256, 2);
    std::vector<DWORD> slots = RandomSizes(4096, 0, 63, 3);
    void *live[64];
    for (int k = 0; k < 64; k++)
        live[k] = kVMem ? VMemAlloc(sizes[k], kTag, 43, 0) : malloc(sizes[k]);
    size_t i = 0;
    for (auto _ : state) {
        DWORD slot = slots[i];
        if (kVMem) {
            VMemFree(live[slot], kTag, 43, 0);
            live[slot] = VMemAlloc(sizes[i], kTag, 43, 0);
        } else {
            free(live[slot]);
            live[slot] = malloc(sizes[i]);
        }
        benchmark::DoNotOptimize(live[slot]);
        i = (i + 1) & 4095;
    }
    for (int k = 0; k < 64; k++) {
        if (kVMem)
            VMemFree(live[k], kTag, 43, 0);
        else
            free(live[k]);
    }
    state.SetItemsProcessed(state.iterations());
}

// The 64 live blocks in alternating turns.
template <bool kVMem> double WindowTurn(const DWORD *sizes, const DWORD *slots, int count) {
    void *live[64];
    for (int k = 0; k < 64; k++)
        live[k] = kVMem ? VMemAlloc(sizes[k], kTag, 43, 0) : malloc(sizes[k]);
    double ns = NsPerStep(count, [&] {
        for (int i = 0; i < count; i++) {
            DWORD slot = slots[i & 4095];
            if (kVMem) {
                VMemFree(live[slot], kTag, 43, 0);
                live[slot] = VMemAlloc(sizes[i & 4095], kTag, 43, 0);
            } else {
                free(live[slot]);
                live[slot] = malloc(sizes[i & 4095]);
            }
            benchmark::DoNotOptimize(live[slot]);
        }
    });
    for (int k = 0; k < 64; k++) {
        if (kVMem)
            VMemFree(live[k], kTag, 43, 0);
        else
            free(live[k]);
    }
    return ns;
}

void BM_Window64InTurns(benchmark::State &state) {
    std::vector<DWORD> sizes = RandomSizes(4096, 8, 256, 2);
    std::vector<DWORD> slots = RandomSizes(4096, 0, 63, 3);
    const int kTurn = 20000;
    InTurns(state, [&] { return WindowTurn<true>(sizes.data(), slots.data(), kTurn); },
            [&] { return WindowTurn<false>(sizes.data(), slots.data(), kTurn); });
}

const DWORD kArrayBytes = 16u << 20;

void GrowGrowableArray(DWORD granularity) {
    GrowableArray<char> array(granularity);
    for (DWORD n = 0; n < kArrayBytes; n++)
        array.Add((char)n);
    benchmark::DoNotOptimize(array.data);
}

// The growth rule of GrowableArray on realloc (which may extend or remap in
// place).
void GrowWithRealloc(DWORD granularity) {
    char *data = NULL;
    DWORD count = 0, capacity = 0;
    for (DWORD n = 0; n < kArrayBytes; n++) {
        if (count + 1 > capacity) {
            capacity = (count + 1 + granularity - 1) / granularity * granularity;
            data = (char *)realloc(data, capacity);
        }
        data[count++] = (char)n;
    }
    benchmark::DoNotOptimize(data);
    free(data);
}

void BM_GrowableArrayVMem(benchmark::State &state) {
    for (auto _ : state)
        GrowGrowableArray((DWORD)state.range(0));
    state.SetBytesProcessed(state.iterations() * (int64_t)kArrayBytes);
}

void BM_GrowableArrayGlibc(benchmark::State &state) {
    for (auto _ : state)
        GrowWithRealloc((DWORD)state.range(0));
    state.SetBytesProcessed(state.iterations() * (int64_t)kArrayBytes);
}

// The two growths in alternating turns: milliseconds to 16 MiB.
void BM_GrowableArrayInTurns(benchmark::State &state) {
    DWORD granularity = (DWORD)state.range(0);
    InTurns(state, [&] { return NsPerStep(1000000, [&] { GrowGrowableArray(granularity); }); },
            [&] { return NsPerStep(1000000, [&] { GrowWithRealloc(granularity); }); });
}

// Mixed sizes: mostly small, some medium, a few large; 4096 blocks live, a
// random one replaced at each step, under 8 tags.
DWORD ChurnSize(std::mt19937 &rng) {
    unsigned r = rng() % 1000;
    if (r < 700) return 8 + rng() % 249;
    if (r < 950) return 256 + rng() % 3840;
    if (r < 995) return 4096 + rng() % 61000;
    return 65536 + rng() % 500000;
}

template <bool kVMem> void BM_Churn(benchmark::State &state) {
    const char *tags[8] = {"churn/a", "churn/b", "churn/c", "churn/d",
                           "churn/e", "churn/f", "churn/g", "churn/h"};
    double peakCommitted = 0, liveAtPeak = 0, peakLive = 0;
    for (auto _ : state) {
        std::mt19937 rng(7);
        const int kLive = 4096;
        std::vector<void *> ptrs(kLive, nullptr);
        std::vector<DWORD> sizes(kLive, 0);
        std::vector<int> tagOf(kLive, 0);
        double live = 0;
        for (int step = 0; step < 200000; step++) {
            int slot = rng() % kLive;
            if (ptrs[slot]) {
                if (kVMem)
                    VMemFree(ptrs[slot], NULL, 0, 0);
                else
                    free(ptrs[slot]);
                live -= sizes[slot];
            }
            sizes[slot] = ChurnSize(rng);
            tagOf[slot] = rng() % 8;
            ptrs[slot] = kVMem ? VMemAlloc(sizes[slot], tags[tagOf[slot]], 1, 0) : malloc(sizes[slot]);
            memset(ptrs[slot], 1, sizes[slot] < 64 ? sizes[slot] : 64);
            live += sizes[slot];
            if (live > peakLive)
                peakLive = live;
            if (step % 64 == 0) {
                double committed;
                if (kVMem) {
                    VMEMSTATS stats;
                    VMemGetStats(&stats);
                    committed = stats.bytesCommitted;
                } else {
                    struct mallinfo2 info = mallinfo2();
                    committed = (double)info.arena + (double)info.hblkhd;
                }
                if (committed > peakCommitted) {
                    peakCommitted = committed;
                    liveAtPeak = live;
                }
            }
        }
        for (int k = 0; k < kLive; k++) {
            if (kVMem)
                VMemFree(ptrs[k], NULL, 0, 0);
            else
                free(ptrs[k]);
        }
    }
    state.counters["peak_committed_MiB"] = peakCommitted / 1048576.0;
    state.counters["live_at_peak_MiB"] = liveAtPeak / 1048576.0;
    state.counters["peak_live_MiB"] = peakLive / 1048576.0;
    state.counters["committed_per_live"] = liveAtPeak > 0 ? peakCommitted / liveAtPeak : 0;
}

}  // namespace

BENCHMARK(BM_PairsVMem);
BENCHMARK(BM_PairsGlibc);
BENCHMARK(BM_PairsInTurns)->Iterations(200);
BENCHMARK(BM_ThreadsOwnTagsInTurns)->Iterations(20)->UseRealTime();
BENCHMARK(BM_ThreadsSharedTagInTurns)->Iterations(10)->UseRealTime();
BENCHMARK(BM_TwoTagsInTurns)->Iterations(200);
BENCHMARK(BM_Window64InTurns)->Iterations(200);
BENCHMARK_TEMPLATE(BM_Window, true)->Name("BM_Window64VMem");
BENCHMARK_TEMPLATE(BM_Window, false)->Name("BM_Window64Glibc");
BENCHMARK(BM_GrowableArrayVMem)->Arg(2048)->Arg(65536)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_GrowableArrayGlibc)->Arg(2048)->Arg(65536)->Unit(benchmark::kMillisecond)->Iterations(1);
// vmem_ns and glibc_ns are milliseconds here.
BENCHMARK(BM_GrowableArrayInTurns)->Arg(2048)->Arg(65536)->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK_TEMPLATE(BM_Churn, true)->Name("BM_ChurnVMem")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_TEMPLATE(BM_Churn, false)->Name("BM_ChurnGlibc")->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
