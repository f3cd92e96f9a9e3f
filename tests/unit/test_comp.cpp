// test_comp.cpp -- the compression dispatcher: argument checks, the stored
// case, the method mask, the order of undoing with its scratch buffer and
// overlap rule, the implode method's callbacks, and round trips of every
// method chain through VCompCompress.
#include "vellum/comp/comp.h"
#include "vellum/comp/huffman.h"
#include "vellum/err/err.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Planted as the last error before a call, so a test can tell a call that sets its own code from
// one that leaves the old value alone.
const DWORD kSentinel = 0x12345;

Bytes Text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Repeats a 63-byte line until at least n bytes are there, then cuts to exactly n: Prose(100) is
// one whole line and the first 37 bytes of a second. The result depends on n alone, so a shorter
// text is a prefix of a longer one.
Bytes Prose(size_t n)
{
    const std::string line = "All work and no play makes a dull archive; sectors and masks.\r\n";
    Bytes b;
    while (b.size() < n)
        b.insert(b.end(), line.begin(), line.end());
    b.resize(n);
    return b;
}

// Gives interleaved 16-bit samples, low byte first, so the size is frames * channels * 2. Callers
// divide the frame count by the channels to keep the block size the same.
Bytes Pcm(size_t frames, int channels)
{
    Bytes b;
    for (size_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c) {
            // The peaks add up to 15000 at most, so the cast to int16_t cannot overflow. The
            // second channel runs at 0.05 instead of 0.03 per frame, so swapped channels would
            // show in the output.
            int16_t v = (int16_t)(12000 * std::sin(i * (0.03 + 0.02 * c)) + 3000 * std::sin(i * 0.31));
            b.push_back((unsigned char)(v & 0xFF));
            // Going through uint16_t makes the shift work on a value that is not negative: -2 is
            // 0xFFFE and is stored as FE FF.
            b.push_back((unsigned char)((uint16_t)v >> 8));
        }
    return b;
}

Bytes Compress(const Bytes &in, DWORD mask, DWORD type = 0, DWORD level = 0)
{
    // Room for output larger than the input, as short or random data may give; one byte of input
    // gets 72 bytes.
    Bytes out(in.size() * 8 + 64);
    DWORD length = (DWORD)out.size();
    EXPECT_TRUE(VCompCompress(out.data(), &length, in.data(), (DWORD)in.size(), mask, type, level));
    out.resize(length);
    return out;
}

// Expands a sector held in a block of its exact size (plus the 4 bytes of
// slack the sector reader gives).
Bytes Decompress(const Bytes &sector, DWORD capacity, BOOL *ok = nullptr)
{
    std::vector<unsigned char> src(sector.begin(), sector.end());
    // The slack is zero filled and is not counted in the source length passed below.
    src.resize(sector.size() + 4);
    Bytes out(capacity);
    DWORD length = capacity;
    BOOL r = VCompDecompress(out.data(), &length, src.data(), (DWORD)sector.size());
    // A caller that passes ok judges failure itself; without it a failed call fails the test.
    if (ok)
        *ok = r;
    else
        EXPECT_TRUE(r);
    // A failed call yields an empty vector, whatever length holds by then.
    out.resize(r ? length : 0);
    return out;
}

}  // namespace

TEST(Comp, ArgumentChecks)
{
    // The source is a valid mask-0 sector, so each case below fails for its one bad argument
    // alone. The 0xEE fill shows any write to the destination.
    Bytes src = {0x00, 1, 2, 3}, dest(16, 0xEE);
    const struct {
        const char *what;
        void *dest;
        DWORD capacity;
        const void *src;
        DWORD srcLength;
    } cases[] = {
        {"zero source length", dest.data(), 16, src.data(), 0},
        {"null destination", nullptr, 16, src.data(), 4},
        {"null source", dest.data(), 16, nullptr, 4},
        {"capacity one below the source", dest.data(), 3, src.data(), 4},
    };
    for (const auto &c : cases) {
        VErrSetLastError(kSentinel);
        DWORD length = c.capacity;
        EXPECT_FALSE(VCompDecompress(c.dest, &length, c.src, c.srcLength)) << c.what;
        EXPECT_EQ(VErrGetLastError(), (DWORD)ERROR_INVALID_PARAMETER) << c.what;
        EXPECT_EQ(length, c.capacity) << c.what;
    }
    EXPECT_EQ(dest, Bytes(16, 0xEE));
    VErrSetLastError(kSentinel);
    // Kept out of the table, because the loop there always passes the address of a length and
    // reads it back.
    EXPECT_FALSE(VCompDecompress(dest.data(), nullptr, src.data(), 4));
    EXPECT_EQ(VErrGetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

TEST(Comp, StoredSectorIsCopiedWithItsFirstByte)
{
    // The first byte would be a method mask in a packed sector. Here the capacity equals the
    // source length, 5 and 5, which marks the sector as stored, so 0x08 has to come out as data.
    Bytes src = {0x08, 'a', 'b', 'c', 0xFF};
    Bytes dest(5, 0);
    DWORD length = 5;
    ASSERT_TRUE(VCompDecompress(dest.data(), &length, src.data(), 5));
    EXPECT_EQ(dest, src);
    EXPECT_EQ(length, 5u);
    // The same buffer as source and destination.
    ASSERT_TRUE(VCompDecompress(src.data(), &length, src.data(), 5));
    EXPECT_EQ(src, (Bytes{0x08, 'a', 'b', 'c', 0xFF}));
}

TEST(Comp, MaskZeroYieldsTheBytesBehindIt)
{
    // The capacity of 10 exceeds the 4 source bytes, so the first byte is taken as a mask and only
    // the 3 bytes behind it are output.
    Bytes out = Decompress({0x00, 'x', 'y', 'z'}, 10);
    EXPECT_EQ(out, Text("xyz"));
    // In place, the destination at the mask byte.
    Bytes buf = {0x00, 'x', 'y', 'z', 0, 0};
    DWORD length = 6;
    ASSERT_TRUE(VCompDecompress(buf.data(), &length, buf.data(), 4));
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 3), Text("xyz"));
}

TEST(Comp, UnlistedMaskBitsFailWithoutAnErrorCode)
{
    // 0x03, 0x0A and 0x42 join a bit that is accepted elsewhere (0x01, 0x08, 0x40) with 0x02: one
    // unlisted bit is enough to refuse the whole mask.
    for (unsigned mask : {0x02u, 0x04u, 0x10u, 0x20u, 0x03u, 0x0Au, 0x42u, 0xFFu}) {
        Bytes src = {(unsigned char)mask, 1, 2, 3, 4, 5};
        Bytes dest(32, 0xEE);
        DWORD length = 32;
        VErrSetLastError(kSentinel);
        EXPECT_FALSE(VCompDecompress(dest.data(), &length, src.data(), (DWORD)src.size())) << mask;
        // Unlike the argument checks, this failure leaves the last error as it was, so the
        // sentinel must survive.
        EXPECT_EQ(VErrGetLastError(), kSentinel) << mask;
        EXPECT_EQ(dest, Bytes(32, 0xEE)) << mask;
        EXPECT_EQ(length, 32u);
    }
}

TEST(Comp, AdpcmAfterHuffman)
{
    // 0x41 and 0x81: Huffman first, then ADPCM, into the destination.
    for (DWORD mask : {0x41u, 0x81u}) {
        int channels = mask == 0x41 ? 1 : 2;
        // 2048 samples in either case, so the block is 4096 bytes for both masks.
        Bytes pcm = Pcm(2048 / channels, channels);
        Bytes sector = Compress(pcm, mask, 0, 0);
        ASSERT_EQ(sector[0], mask);
        ASSERT_LT(sector.size(), pcm.size() / 2);
        // Undo by hand: the Huffman stream (type 7 from level 0), then ADPCM.
        EXPECT_EQ(sector[1], 7);
        Bytes adpcm(pcm.size() * 2);
        // Decoding starts behind the mask byte, and the count returned is the exact input length
        // for the ADPCM step.
        DWORD n = VCompHuffmanDecode(adpcm.data(), (DWORD)adpcm.size(), sector.data() + 1, (DWORD)sector.size() - 1);
        Bytes expect(pcm.size());
        DWORD m = VCompAdpcmDecode(expect.data(), (DWORD)expect.size(), adpcm.data(), n, channels);
        ASSERT_EQ(m, pcm.size());
        // Compared with the decode by hand and not with pcm, since ADPCM is lossy.
        EXPECT_TRUE(Decompress(sector, (DWORD)pcm.size()) == expect) << mask;
    }
}

TEST(Comp, ImplodeInPlace)
{
    Bytes data = Prose(4096);
    Bytes sector = Compress(data, VCOMP_IMPLODE);
    // A sector as large as the data would count as stored and never reach the implode code. Being
    // smaller, it also fits buf.
    ASSERT_LT(sector.size(), data.size());
    // The destination starts one byte past the sector, inside it.
    Bytes buf(data.size() + 1);
    std::copy(sector.begin(), sector.end(), buf.begin());
    DWORD length = (DWORD)data.size();
    ASSERT_TRUE(VCompDecompress(buf.data() + 1, &length, buf.data(), (DWORD)sector.size()));
    EXPECT_EQ(length, data.size());
    EXPECT_TRUE(Bytes(buf.begin() + 1, buf.end()) == data);
}

TEST(Comp, OverlapForcesTheOtherBufferInChains)
{
    // Three methods with the destination over the sector itself: every step
    // must avoid writing over its own input.
    Bytes pcm = Pcm(2000, 1);
    Bytes sector = Compress(pcm, VCOMP_ADPCM_MONO | VCOMP_HUFFMAN | VCOMP_IMPLODE, 0, 3);
    // The reference comes from separate buffers, so a difference below can only stem from the
    // overlap.
    Bytes expect = Decompress(sector, (DWORD)pcm.size());
    ASSERT_EQ(expect.size(), pcm.size());
    Bytes buf(pcm.size() + 8);
    std::copy(sector.begin(), sector.end(), buf.begin());
    DWORD length = (DWORD)pcm.size();
    ASSERT_TRUE(VCompDecompress(buf.data(), &length, buf.data(), (DWORD)sector.size()));
    EXPECT_EQ(length, pcm.size());
    EXPECT_TRUE(Bytes(buf.begin(), buf.begin() + length) == expect);
}

TEST(Comp, CapacityCutsTheOutput)
{
    Bytes data = Prose(3000);
    for (DWORD mask : {(DWORD)VCOMP_IMPLODE, (DWORD)VCOMP_HUFFMAN, (DWORD)(VCOMP_HUFFMAN | VCOMP_IMPLODE)}) {
        Bytes sector = Compress(data, mask, VCOMP_TYPE_ASCII);
        // The smallest capacity is one above the sector size, because an equal one would mean a
        // stored sector. The largest is one byte short of the 3000, so each of them cuts the text,
        // and the call must still succeed with the exact prefix.
        for (DWORD capacity : {(DWORD)sector.size() + 1, (DWORD)(sector.size() + data.size()) / 2, (DWORD)2999}) {
            Bytes out = Decompress(sector, capacity);
            EXPECT_TRUE(out == Bytes(data.begin(), data.begin() + capacity)) << mask << " " << capacity;
        }
    }
}

TEST(Comp, RoundTripsEveryChain)
{
    // The fixed seed gives the same bytes on every run.
    std::mt19937 g(21);
    Bytes random(4096), all(256);
    for (auto &c : random)
        c = (unsigned char)g();
    for (int i = 0; i < 256; ++i)
        all[i] = (unsigned char)i;
    const std::pair<const char *, Bytes> lossless[] = {
        {"one byte", {0x61}}, {"all values", all}, {"run", Bytes(4096, 0)},
        {"text", Prose(4096)}, {"random", random},
    };
    const DWORD chains[] = {0, VCOMP_HUFFMAN, VCOMP_IMPLODE, VCOMP_HUFFMAN | VCOMP_IMPLODE};
    for (const auto &f : lossless)
        for (DWORD mask : chains)
            for (DWORD type : {0u, 2u, 3u}) {
                Bytes sector(f.second.size() * 8 + 64);
                DWORD length = (DWORD)sector.size();
                if (!VCompCompress(sector.data(), &length, f.second.data(), (DWORD)f.second.size(), mask, type, 0)) {
                    // Only a chain whose Huffman stage outgrows the sector is refused.
                    EXPECT_EQ(mask, (DWORD)(VCOMP_HUFFMAN | VCOMP_IMPLODE)) << f.first << " type " << type;
                    EXPECT_EQ(VErrGetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
                    // Encodes again with Huffman alone to confirm the reason for the refusal: its
                    // output must be larger than the input. The sector buffer is free for this, as
                    // the loop moves on.
                    EXPECT_GT(VCompHuffmanEncode(sector.data(), (DWORD)sector.size(), f.second.data(),
                                                 (DWORD)f.second.size(), type),
                              f.second.size());
                    continue;
                }
                sector.resize(length);
                EXPECT_EQ(sector[0], mask);
                // A sector is stored as is when it does not get smaller.
                if (sector.size() >= f.second.size())
                    continue;
                // The capacity is the original size, which is larger than the sector here, so the
                // sector is unpacked and not copied.
                EXPECT_TRUE(Decompress(sector, (DWORD)f.second.size()) == f.second)
                    << f.first << " mask " << mask << " type " << type;
            }

    // ADPCM chains are lossy: each decodes to what its ADPCM block gives.
    for (int channels : {1, 2}) {
        // 2048 mono frames or 1024 stereo frames, 4096 bytes each.
        Bytes pcm = Pcm(4096 / (2 * channels), channels);
        DWORD adpcm = channels == 1 ? VCOMP_ADPCM_MONO : VCOMP_ADPCM_STEREO;
        for (DWORD level : {0u, 1u, 3u}) {
            Bytes alone = Compress(pcm, adpcm, 0, level);
            Bytes reference = Decompress(alone, (DWORD)pcm.size());
            ASSERT_EQ(reference.size(), pcm.size());
            for (DWORD more : {(DWORD)0, (DWORD)VCOMP_HUFFMAN, (DWORD)VCOMP_IMPLODE, (DWORD)(VCOMP_HUFFMAN | VCOMP_IMPLODE)}) {
                Bytes sector = Compress(pcm, adpcm | more, 0, level);
                // The added methods are lossless, so they must hand back the same ADPCM block and
                // thus the same samples as ADPCM alone.
                EXPECT_TRUE(Decompress(sector, (DWORD)pcm.size()) == reference)
                    << "channels " << channels << " level " << level << " more " << more;
            }
        }
    }
}

TEST(Comp, CompressChecksItsArguments)
{
    Bytes src = Prose(100), dest(300);
    DWORD length = 300;
    VErrSetLastError(kSentinel);
    EXPECT_FALSE(VCompCompress(dest.data(), &length, src.data(), 100, 0x02, 0, 0));
    EXPECT_EQ(VErrGetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(VCompCompress(dest.data(), &length, src.data(), 0, VCOMP_HUFFMAN, 0, 0));
    EXPECT_FALSE(VCompCompress(nullptr, &length, src.data(), 100, VCOMP_HUFFMAN, 0, 0));
    // Too small a destination: 122, nothing claimed.
    length = 10;
    VErrSetLastError(kSentinel);
    EXPECT_FALSE(VCompCompress(dest.data(), &length, src.data(), 100, VCOMP_HUFFMAN, 2, 0));
    EXPECT_EQ(VErrGetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    // The length keeps the capacity passed in, so a caller must look at the return value before
    // using it as a size.
    EXPECT_EQ(length, 10u);
}

TEST(Comp, ImplodeMethodChoosesModeAndDictionary)
{
    // The sizes sit on both sides of each step: below 1536 bytes the second output byte is 4, from
    // 1536 it is 5, and from 3072 it is 6. The first byte is 1 for type 2 and 0 for types 0 and 1.
    const struct { size_t size; DWORD type; unsigned char mode, k; } cases[] = {
        {100, 0, 0, 4}, {1535, 2, 1, 4}, {1536, 0, 0, 5}, {3071, 1, 0, 5}, {3072, 2, 1, 6}, {9000, 0, 0, 6},
    };
    for (auto c : cases) {
        Bytes data = Prose(c.size);
        Bytes out(c.size * 2);
        DWORD length = (DWORD)out.size();
        // A copy, because the call writes 0 back through the pointer; it is set again before the
        // second call.
        DWORD type = c.type;
        VCompImplodeCompress(out.data(), &length, data.data(), (DWORD)data.size(), &type, 0);
        EXPECT_EQ(type, 0u);
        ASSERT_GE(length, 4u);
        EXPECT_EQ(out[0], c.mode) << c.size;
        EXPECT_EQ(out[1], c.k) << c.size;
        // Output beyond the capacity is dropped by the write callback.
        DWORD small = 7;
        type = c.type;
        Bytes cut(small);
        VCompImplodeCompress(cut.data(), &small, data.data(), (DWORD)data.size(), &type, 0);
        // Seven bytes are kept and reported, and they match the start of the full output.
        EXPECT_EQ(small, 7u);
        EXPECT_TRUE(std::equal(cut.begin(), cut.end(), out.begin()));
    }
}

TEST(Comp, CursorCallbacks)
{
    Bytes src = Text("0123456789"), dst(4, 0);
    // Four bytes of output room and ten of input, each with its own position starting at 0.
    CURSORREC cursor = {dst.data(), 0, 4, src.data(), 0, 10};
    char buffer[16] = {};
    unsigned int want = 6;
    EXPECT_EQ(VCompReadInput(buffer, &want, &cursor), 6u);
    want = 6;
    // Only 4 of the 10 bytes are left after the first read, so the count returned is short; the
    // next read returns 0, which marks the end of the input.
    EXPECT_EQ(VCompReadInput(buffer + 6, &want, &cursor), 4u);
    want = 6;
    EXPECT_EQ(VCompReadInput(buffer, &want, &cursor), 0u);
    EXPECT_EQ(cursor.inputPos, 10u);
    unsigned int count = 3;
    VCompWriteOutput((char *)"abc", &count, &cursor);
    VCompWriteOutput((char *)"def", &count, &cursor);
    // "abc" fills three of the four places, so of "def" only the d is kept and the position stops
    // at the capacity.
    EXPECT_EQ(cursor.outputPos, 4u);
    EXPECT_EQ(dst, Text("abcd"));
}

TEST(Comp, DamagedSectorsStayWithinBounds)
{
    std::mt19937 g(33);
    Bytes good = Compress(Prose(2048), VCOMP_HUFFMAN | VCOMP_IMPLODE, 2);
    for (int i = 0; i < 1500; ++i) {
        Bytes sector;
        // Odd rounds flip a single bit in a good sector, which gets deep into the decoders; even
        // rounds use random bytes behind a listed mask.
        if (i % 2) {
            sector = good;
            // The index runs from 1 to size - 1, so the mask byte stays intact.
            sector[1 + g() % (sector.size() - 1)] ^= (unsigned char)(1u << (g() % 8));
        } else {
            sector.resize(1 + g() % 100);
            for (auto &c : sector)
                c = (unsigned char)g();
            const unsigned char masks[] = {0x01, 0x08, 0x09, 0x40, 0x41, 0x48, 0x80, 0x81, 0x89, 0xC9};
            sector[0] = masks[g() % 10];
        }
        // Never below the sector size, which would fail the argument check. When the random part
        // is 0 the sector counts as stored and is copied.
        DWORD capacity = (DWORD)sector.size() + g() % 3000;
        BOOL ok;
        Bytes out = Decompress(sector, capacity, &ok);
        // Damaged data is not reported as an error: the call succeeds, and only the bound on the
        // length is promised.
        EXPECT_TRUE(ok);
        EXPECT_LE(out.size(), capacity);
    }
}
