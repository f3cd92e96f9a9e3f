// bench_comp.cpp -- throughput of the compression methods, side by side
// with zlib's inflate and deflate (level 6) on the same data in one run.
//
// Corpus: the license texts every Debian system has (common-licenses), a few
// program binaries, and generated 16-bit PCM waves for ADPCM.  Each input is
// measured whole (one stream) and cut into 4096-byte sectors as the archive
// stores them.  Rates are of uncompressed bytes (output for decoders, input
// for encoders); "ratio" is compressed / uncompressed.
#include "vellum/comp/comp.h"
#include "vellum/comp/implode.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
// The sector loops advance by this size and stop when less than a whole sector is left, so a
// shorter tail is neither packed nor counted: 10000 bytes give two sectors, 8192 bytes.
constexpr size_t kSector = 4096;

// A file that cannot be opened gives an empty vector, so a missing input simply adds nothing to
// the corpus.
Bytes ReadFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

Bytes Licenses()
{
    Bytes all;
    const std::string dir = "/usr/share/common-licenses/";
    DIR *d = opendir(dir.c_str());
    std::vector<std::string> names;
    // A directory that cannot be opened leaves d NULL, which ends the loop at once and yields an
    // empty corpus.
    for (dirent *e; d && (e = readdir(d));) {
        struct stat st;
        std::string p = dir + e->d_name;
        // lstat does not follow links, so a license that is present under a second name as a
        // symbolic link is not read twice.
        if (lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            names.push_back(p);
    }
    if (d)
        closedir(d);
    // readdir promises no order; sorting gives the same byte sequence, and so the same ratios, on
    // each run over the same files.
    std::sort(names.begin(), names.end());
    for (const auto &n : names) {
        Bytes b = ReadFile(n);
        all.insert(all.end(), b.begin(), b.end());
    }
    return all;
}

Bytes Binaries()
{
    Bytes all;
    for (const char *p : {"/bin/ls", "/bin/tar", "/bin/bash"}) {
        Bytes b = ReadFile(p);
        all.insert(all.end(), b.begin(), b.end());
    }
    return all;
}

// Builds interleaved 16-bit samples, low byte first. The generator has a fixed seed, so repeated
// runs of one build measure the same noise.
Bytes Wave(size_t frames, int channels)
{
    std::mt19937 g(1);
    std::normal_distribution<double> noise(0, 200);
    Bytes b;
    for (size_t i = 0; i < frames; ++i) {
        double t = i / 22050.0;
        for (int c = 0; c < channels; ++c) {
            // Channel 0 carries a 196 Hz tone and channel 1 one of 293 Hz, so the stereo sides
            // differ. The envelope swings between 0.4 and 1.0 twice a second, and both share a
            // 1250 Hz tone.
            double v = 8000 * std::sin(2 * M_PI * (196 + 97 * c) * t) * (0.7 + 0.3 * std::sin(2 * M_PI * 2 * t)) +
                       3000 * std::sin(2 * M_PI * 1250 * t) + noise(g);
            // The tones peak at about 8000 + 3000 = 11000, well inside the range; the clamp keeps
            // a rare noise value from overflowing the cast.
            int16_t s = (int16_t)std::max(-32768.0, std::min(32767.0, v));
            b.push_back((unsigned char)(s & 0xFF));
            b.push_back((unsigned char)((uint16_t)s >> 8));
        }
    }
    return b;
}

// Both waves take 800000 bytes: 400000 frames of one sample or 200000 frames of two, at two bytes
// each. That makes 195 whole sectors.
struct Corpus {
    Bytes text = Licenses();
    Bytes binary = Binaries();
    Bytes mono = Wave(400000, 1);
    Bytes stereo = Wave(200000, 2);
};

// The corpus is built at the first call and then kept. The benchmarks fetch their input before the
// timing loop, so that cost stays out of the rates.
const Corpus &Data()
{
    static Corpus c;
    return c;
}

// Any value but 0 selects the binaries; the number is the first argument of the registrations at
// the end.
const Bytes &Pick(int which)
{
    return which == 0 ? Data().text : Data().binary;
}

const char *Name(int which) { return which == 0 ? "text" : "binary"; }

// ---- whole streams ---------------------------------------------------

Bytes ImplodeAll(const Bytes &in, unsigned mode, unsigned dict)
{
    // The static work area keeps the large buffer off the stack, but all calls share it, so two
    // threads must not run this at once.
    static char work[VIMPLODE_IMPLODE_WORK_SIZE];
    // Room for twice the input and 64 bytes more, so that data which grows under compression still
    // fits.
    Bytes out(in.size() * 2 + 64);
    CURSORREC c = {out.data(), 0, (DWORD)out.size(), in.data(), 0, (DWORD)in.size()};
    implode(VCompReadInput, VCompWriteOutput, work, &c, &mode, &dict);
    // The write callback moves outputPos along, so after the call it is the packed length.
    out.resize(c.outputPos);
    return out;
}

// Window bits of -15 select a raw deflate stream without zlib's header and checksum, so the ratio
// counts compressed data only. deflateBound gives enough room for a single Z_FINISH call to
// complete the stream.
Bytes DeflateAll(const Bytes &in, int level)
{
    z_stream z = {};
    deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    Bytes out(deflateBound(&z, in.size()));
    z.next_in = (Bytes::value_type *)in.data();
    z.avail_in = (uInt)in.size();
    z.next_out = out.data();
    z.avail_out = (uInt)out.size();
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// The caller must have set z up with inflateInit2 and the same -15 window bits. Resetting instead
// of initialising again lets one state serve many streams without paying for its allocation each
// time.
void InflateInto(z_stream *z, const Bytes &in, unsigned char *out, size_t size)
{
    inflateReset(z);
    z->next_in = (Bytes::value_type *)in.data();
    z->avail_in = (uInt)in.size();
    z->next_out = out;
    z->avail_out = (uInt)size;
    inflate(z, Z_FINISH);
}

// The first argument picks the input, the second the implode mode. Packing happens before the
// loop, so only explode is timed.
void BM_Explode(benchmark::State &state)
{
    const Bytes &in = Pick((int)state.range(0));
    unsigned mode = (unsigned)state.range(1);
    Bytes packed = ImplodeAll(in, mode, 4096);
    Bytes out(in.size());
    static char work[VIMPLODE_EXPLODE_WORK_SIZE];
    for (auto _ : state) {
        // The cursor holds the read and write positions, so each turn needs a fresh one that
        // starts at 0 on both sides.
        CURSORREC c = {out.data(), 0, (DWORD)out.size(), packed.data(), 0, (DWORD)packed.size()};
        explode(VCompReadInput, VCompWriteOutput, work, &c);
        benchmark::DoNotOptimize(out.data());
    }
    // Checked once after the loop, outside the timing; out then holds what the last turn wrote.
    if (out != in)
        state.SkipWithError("explode gave other bytes");
    state.SetBytesProcessed((int64_t)state.iterations() * in.size());
    state.counters["ratio"] = (double)packed.size() / in.size();
    state.SetLabel(std::string(Name((int)state.range(0))) + (mode ? " ascii" : " binary"));
}

void BM_Inflate(benchmark::State &state)
{
    const Bytes &in = Pick((int)state.range(0));
    Bytes packed = DeflateAll(in, 6);
    Bytes out(in.size());
    z_stream z = {};
    inflateInit2(&z, -15);
    for (auto _ : state) {
        InflateInto(&z, packed, out.data(), out.size());
        benchmark::DoNotOptimize(out.data());
    }
    inflateEnd(&z);
    if (out != in)
        state.SkipWithError("inflate gave other bytes");
    state.SetBytesProcessed((int64_t)state.iterations() * in.size());
    state.counters["ratio"] = (double)packed.size() / in.size();
    state.SetLabel(Name((int)state.range(0)));
}

void BM_Implode(benchmark::State &state)
{
    const Bytes &in = Pick((int)state.range(0));
    unsigned mode = (unsigned)state.range(1);
    size_t size = 0;
    // The time includes the output buffer that ImplodeAll allocates on each turn; BM_Deflate6
    // likewise pays for its buffer and for setting up the zlib state.
    for (auto _ : state)
        size = ImplodeAll(in, mode, 4096).size();
    state.SetBytesProcessed((int64_t)state.iterations() * in.size());
    state.counters["ratio"] = (double)size / in.size();
    state.counters["bytes"] = (double)size;
    state.SetLabel(std::string(Name((int)state.range(0))) + (mode ? " ascii" : " binary"));
}

void BM_Deflate6(benchmark::State &state)
{
    const Bytes &in = Pick((int)state.range(0));
    size_t size = 0;
    for (auto _ : state)
        size = DeflateAll(in, 6).size();
    state.SetBytesProcessed((int64_t)state.iterations() * in.size());
    state.counters["ratio"] = (double)size / in.size();
    state.counters["bytes"] = (double)size;
    state.SetLabel(Name((int)state.range(0)));
}

// ---- 4096-byte sectors -------------------------------------------------

struct Sectors {
    std::vector<Bytes> packed;
    // Both totals cover just the sectors kept in packed, so rate and ratio speak of the same data.
    size_t total = 0;
    size_t packedTotal = 0;
};

// Sectors as VCompCompress builds them (a sector that does not get smaller
// would be stored; none of these do).
Sectors MakeSectors(const Bytes &in, DWORD mask, DWORD type, DWORD level)
{
    Sectors s;
    for (size_t pos = 0; pos + kSector <= in.size(); pos += kSector) {
        Bytes out(kSector * 8 + 64);
        // The length goes in as the room in out and comes back as the packed size, so it has to be
        // set anew for each sector.
        DWORD length = (DWORD)out.size();
        // A sector that fails to compress is left out of both totals as well as the list.
        if (!VCompCompress(out.data(), &length, in.data() + pos, kSector, mask, type, level))
            continue;
        out.resize(length);
        s.total += kSector;
        s.packedTotal += length;
        s.packed.push_back(std::move(out));
    }
    return s;
}

// One turn decodes the whole list into the same buffer, so the bytes of a turn are s.total, not
// one sector.
void RunSectors(benchmark::State &state, const Sectors &s)
{
    Bytes out(kSector);
    for (auto _ : state) {
        for (const Bytes &p : s.packed) {
            DWORD length = kSector;
            VCompDecompress(out.data(), &length, p.data(), (DWORD)p.size());
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed((int64_t)state.iterations() * s.total);
    state.counters["ratio"] = (double)s.packedTotal / s.total;
}

void BM_SectorExplode(benchmark::State &state)
{
    int which = (int)state.range(0);
    // Text is packed with the ASCII type and binaries with type 0, matching the two modes of
    // BM_Explode.
    Sectors s = MakeSectors(Pick(which), VCOMP_IMPLODE, which == 0 ? VCOMP_TYPE_ASCII : 0, 0);
    RunSectors(state, s);
    state.SetLabel(Name(which));
}

void BM_SectorInflate(benchmark::State &state)
{
    const Bytes &in = Pick((int)state.range(0));
    std::vector<Bytes> packed;
    size_t total = 0, packedTotal = 0;
    for (size_t pos = 0; pos + kSector <= in.size(); pos += kSector) {
        // Each sector becomes a raw stream of its own, with no history from the one before, as in
        // the archive. The copies and the packing are done before the timing starts.
        packed.push_back(DeflateAll(Bytes(in.begin() + pos, in.begin() + pos + kSector), 6));
        total += kSector;
        packedTotal += packed.back().size();
    }
    Bytes out(kSector);
    z_stream z = {};
    inflateInit2(&z, -15);
    for (auto _ : state) {
        for (const Bytes &p : packed) {
            InflateInto(&z, p, out.data(), out.size());
            benchmark::DoNotOptimize(out.data());
        }
    }
    inflateEnd(&z);
    state.SetBytesProcessed((int64_t)state.iterations() * total);
    state.counters["ratio"] = (double)packedTotal / total;
    state.SetLabel(Name((int)state.range(0)));
}

// The code bytes of the mono wave's ADPCM sectors: what the Huffman types
// 4 to 8 are shaped for (text does not get smaller under them).
const Bytes &AdpcmCodes()
{
    static Bytes codes;
    // Filled on the first call and kept for later ones.
    if (codes.empty()) {
        const Bytes &wave = Data().mono;
        for (size_t pos = 0; pos + kSector <= wave.size(); pos += kSector) {
            Bytes out(kSector * 2);
            DWORD length = VCompAdpcmEncode(out.data(), (DWORD)out.size(), wave.data() + pos, kSector, 1, 5);
            // Only the length the encoder returned is taken. The codes are joined end to end, so
            // the sectors later cut from them do not line up with the wave's sectors.
            codes.insert(codes.end(), out.begin(), out.begin() + length);
        }
    }
    return codes;
}

// Adds input 2, the ADPCM codes, to the two inputs that Pick knows.
const Bytes &HuffmanInput(int which) { return which == 2 ? AdpcmCodes() : Pick(which); }
std::string HuffmanInputName(int which) { return which == 2 ? "adpcm codes" : Name(which); }

void BM_SectorHuffman(benchmark::State &state)
{
    int which = (int)state.range(0);
    DWORD type = (DWORD)state.range(1);
    Sectors s = MakeSectors(HuffmanInput(which), VCOMP_HUFFMAN, type, 0);
    RunSectors(state, s);
    state.SetLabel(HuffmanInputName(which) + " type " + std::to_string(type));
}

// Compresses every whole sector of `in` with VCompCompress on each turn
// (bytes of input per second).
void EncodeSectors(benchmark::State &state, const Bytes &in, DWORD mask, DWORD type)
{
    // One buffer serves every sector, so its allocation is not part of the measured time.
    Bytes out(kSector * 8 + 64);
    size_t total = 0;
    for (auto _ : state) {
        // Starts again each turn, so that after the loop it holds the bytes of one turn, which are
        // then multiplied by the number of turns.
        total = 0;
        for (size_t pos = 0; pos + kSector <= in.size(); pos += kSector) {
            DWORD length = (DWORD)out.size();
            VCompCompress(out.data(), &length, in.data() + pos, kSector, mask, type, 0);
            benchmark::DoNotOptimize(out.data());
            total += kSector;
        }
    }
    state.SetBytesProcessed((int64_t)state.iterations() * total);
}

// Encoding the same sectors with VCompCompress (bytes of input per second).
void BM_SectorHuffmanEncode(benchmark::State &state)
{
    int which = (int)state.range(0);
    DWORD type = (DWORD)state.range(1);
    EncodeSectors(state, HuffmanInput(which), VCOMP_HUFFMAN, type);
    state.SetLabel(HuffmanInputName(which) + " type " + std::to_string(type));
}

void BM_SectorAdpcmEncode(benchmark::State &state)
{
    bool stereo = state.range(0) != 0;
    const Bytes &in = stereo ? Data().stereo : Data().mono;
    DWORD mask = stereo ? VCOMP_ADPCM_STEREO : VCOMP_ADPCM_MONO;
    EncodeSectors(state, in, mask, 0);
    state.SetLabel(stereo ? "stereo" : "mono");
}

void BM_SectorAdpcm(benchmark::State &state)
{
    bool stereo = state.range(0) != 0;
    // A nonzero second argument adds the Huffman bit, so a single call takes the sector through
    // both methods.
    DWORD mask = (stereo ? VCOMP_ADPCM_STEREO : VCOMP_ADPCM_MONO) | (state.range(1) ? VCOMP_HUFFMAN : 0);
    // ADPCM is lossy, so the decoded samples are not expected to equal the wave and are not
    // compared with it.
    Sectors s = MakeSectors(stereo ? Data().stereo : Data().mono, mask, 0, 0);
    RunSectors(state, s);
    state.SetLabel(std::string(stereo ? "stereo" : "mono") + (state.range(1) ? " + Huffman" : ""));
}

}  // namespace

// The pairs are input and mode: text in both modes, binaries in binary mode only.
BENCHMARK(BM_Explode)->Args({0, 0})->Args({0, 1})->Args({1, 0})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Inflate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Implode)->Args({0, 0})->Args({0, 1})->Args({1, 0})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Deflate6)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SectorExplode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SectorInflate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
// Registers 19 runs: types 0 to 8 on the text, the same nine on the ADPCM codes, and type 0 alone
// on the binaries.
void HuffmanArgs(benchmark::internal::Benchmark *b)
{
    for (long type = 0; type < 9; type++)
        b->Args({0, type});
    for (long type = 0; type < 9; type++)
        b->Args({2, type});
    b->Args({1, 0});
}
BENCHMARK(BM_SectorHuffman)->Apply(HuffmanArgs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SectorHuffmanEncode)->Apply(HuffmanArgs)->Unit(benchmark::kMillisecond);
// The pairs are stereo and Huffman: mono and stereo alone first, then each with Huffman added.
BENCHMARK(BM_SectorAdpcm)->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SectorAdpcmEncode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
