// test_comp_adpcm.cpp -- the ADPCM codec: the known blocks, levels, control
// codes, clamping, capacity results and the error on real waves.
#include "vellum/comp/comp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using Samples = std::vector<int16_t>;

const double kPi = 3.14159265358979323846;

Bytes ToBytes(const Samples &s)
{
    Bytes b(s.size() * 2);
    for (size_t i = 0; i < s.size(); ++i) {
        b[2 * i] = (unsigned char)(s[i] & 0xFF);
        b[2 * i + 1] = (unsigned char)((uint16_t)s[i] >> 8);
    }
    return b;
}

Samples ToSamples(const Bytes &b)
{
    Samples s(b.size() / 2);
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = (int16_t)(uint16_t)(b[2 * i] | (b[2 * i + 1] << 8));
    return s;
}

Bytes Encode(const Samples &s, DWORD channels, DWORD level, DWORD *type = nullptr, size_t capacity = 0)
{
    Bytes in = ToBytes(s);
    Bytes out(capacity ? capacity : in.size() * 2 + 16);
    DWORD length = (DWORD)out.size();
    DWORD t = 0;
    if (channels == 1)
        VCompAdpcmCompressMono(out.data(), &length, in.data(), (DWORD)in.size(), &t, level);
    else
        VCompAdpcmCompressStereo(out.data(), &length, in.data(), (DWORD)in.size(), &t, level);
    if (type)
        *type = t;
    out.resize(std::min<size_t>(length, out.size()));
    return out;
}

// Decodes from a heap block of the data's exact size.
Samples Decode(const Bytes &block, DWORD channels, DWORD capacity)
{
    std::unique_ptr<unsigned char[]> src(new unsigned char[block.size() + 1]);
    if (!block.empty())
        memcpy(src.get(), block.data(), block.size());
    Bytes out(capacity);
    DWORD length = capacity;
    if (channels == 1)
        VCompAdpcmDecompressMono(out.data(), &length, src.get(), (DWORD)block.size());
    else
        VCompAdpcmDecompressStereo(out.data(), &length, src.get(), (DWORD)block.size());
    EXPECT_LE(length, capacity);
    out.resize(length);
    return ToSamples(out);
}

// Speech-like test wave: two tones under an envelope, a chirp and noise.
Samples Wave(size_t frames, DWORD channels, unsigned seed)
{
    std::mt19937 g(seed);
    std::normal_distribution<double> noise(0, 300);
    Samples s;
    for (size_t i = 0; i < frames; ++i) {
        double t = i / 22050.0;
        for (DWORD c = 0; c < channels; ++c) {
            double v = 9000 * std::sin(2 * kPi * (220 + 110 * c) * t) * (0.6 + 0.4 * std::sin(2 * kPi * 3 * t)) +
                       4000 * std::sin(2 * kPi * (300 + 2000 * t) * t) + noise(g);
            s.push_back((int16_t)std::max(-32768.0, std::min(32767.0, v)));
        }
    }
    return s;
}

}  // namespace

TEST(Adpcm, KnownBlocks)
{
    DWORD type = 0;
    Bytes mono = Encode({0, 100}, 1, 0, &type);
    EXPECT_EQ(mono, (Bytes{0x00, 0x04, 0x00, 0x00, 0x08}));
    EXPECT_EQ(type, 7u);
    EXPECT_EQ(Decode(mono, 1, 100), (Samples{0, 91}));

    Bytes stereo = Encode({0, 0, 100, -100}, 2, 0, &type);
    EXPECT_EQ(stereo, (Bytes{0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x08, 0x48}));
    EXPECT_EQ(Decode(stereo, 2, 100), (Samples{0, 0, 91, -91}));
}

TEST(Adpcm, LevelChoosesShiftAndHuffmanType)
{
    const struct { DWORD level, shift, type; } cases[] = {
        {0, 5, 7}, {1, 4, 6}, {2, 4, 6}, {3, 6, 8}, {4, 5, 7}, {0xFFFFFFFF, 5, 7},
    };
    for (auto c : cases) {
        DWORD type = 99;
        EXPECT_EQ(VCompAdpcmLevel(c.level, &type), c.shift) << c.level;
        EXPECT_EQ(type, c.type) << c.level;
        Bytes block = Encode({1, 2, 3}, 1, c.level);
        ASSERT_GE(block.size(), 2u);
        EXPECT_EQ(block[1], c.shift - 1);
    }
}

TEST(Adpcm, RoundTripErrorIsBounded)
{
    // Worst-case sample error, relative to full scale, by level.
    const struct { DWORD level; double maxError; } levels[] = {{1, 0.12}, {2, 0.12}, {0, 0.08}, {4, 0.08}, {3, 0.06}};
    for (DWORD channels : {1u, 2u}) {
        Samples wave = Wave(8192, channels, channels);
        for (auto l : levels) {
            Bytes block = Encode(wave, channels, l.level);
            EXPECT_LT(block.size(), wave.size() * 2 * 6 / 10);
            Samples back = Decode(block, channels, (DWORD)wave.size() * 2);
            ASSERT_EQ(back.size(), wave.size());
            double worst = 0, squares = 0;
            for (size_t i = 0; i < wave.size(); ++i) {
                double e = std::abs((double)back[i] - wave[i]);
                worst = std::max(worst, e);
                squares += e * e;
            }
            EXPECT_LT(worst / 32768, l.maxError) << channels << " level " << l.level;
            EXPECT_LT(std::sqrt(squares / wave.size()), 600.0) << channels << " level " << l.level;
        }
    }
}

TEST(Adpcm, IndexAtTopTakesNoMoreEscapes)
{
    Samples square;
    for (int i = 0; i < 200; ++i)
        square.push_back(i % 2 ? 32767 : -32768);
    Bytes block = Encode(square, 1, 0);
    size_t escapes = 0;
    for (size_t i = 4; i < block.size(); ++i)
        escapes += block[i] == 0x81;
    EXPECT_EQ(escapes, 6u);   // 44 -> 52 -> ... -> 84 -> 88, then none
    // A sample of each side stays within range.
    for (int16_t v : Decode(block, 1, 400))
        EXPECT_TRUE(v >= -32768 && v <= 32767);
}

TEST(Adpcm, SamplesAreClampedToSixteenBits)
{
    // 32767 plus the largest difference, and -32768 minus it.
    EXPECT_EQ(Decode({0x00, 0x04, 0xFF, 0x7F, 0x3F}, 1, 10), (Samples{32767, 32767}));
    EXPECT_EQ(Decode({0x00, 0x04, 0x00, 0x80, 0x7F}, 1, 10), (Samples{-32768, -32768}));
    // The encoder reconstructs with the same clamp: held at either rail,
    // the decoded wave settles there instead of drifting.
    Samples edge(100, 0);
    edge.insert(edge.end(), 50, 32767);
    edge.insert(edge.end(), 50, -32768);
    for (DWORD level : {0u, 1u, 3u}) {
        Samples back = Decode(Encode(edge, 1, level), 1, 1000);
        ASSERT_EQ(back.size(), edge.size());
        EXPECT_GT(back[149], 32000) << level;
        EXPECT_LT(back[199], -32000) << level;
    }
}

TEST(Adpcm, StereoControlCodes)
{
    // 0x81 then a code: both for channel 0; 0x90 passes channel 1's turn;
    // 0x80 repeats channel 0; 0x82 lowers channel 1's index.
    Bytes block = {0x00, 0x04, 0x10, 0x00, 0x20, 0x00, 0x81, 0x01, 0x90, 0x80, 0x82, 0x01};
    Samples s = Decode(block, 2, 100);
    // Channel 0 at index 52 (step 1060): 1060 + 1060/16 = 1126 above 16.
    // Channel 1 at index 36 (step 230): 230 + 230/16 = 244 above 32.
    EXPECT_EQ(s, (Samples{16, 32, 16 + 1126, 16 + 1126, 32 + 244}));
}

TEST(Adpcm, CapacityLimits)
{
    // Decoder: a stereo block of more than four samples in 9 bytes gives 8.
    Bytes block = Encode(Wave(10, 2, 4), 2, 0);
    EXPECT_EQ(Decode(block, 2, 9).size(), 4u);
    // Encoder: results above the capacity when the block does not fit.
    Samples wave = Wave(100, 1, 5);
    Bytes in = ToBytes(wave);
    const struct { DWORD capacity; DWORD channels; DWORD result; } cases[] = {
        {0, 1, 2}, {1, 1, 2}, {3, 1, 4}, {5, 2, 6},
    };
    for (auto c : cases) {
        Bytes out(8, 0xEE);
        DWORD r = VCompAdpcmEncode(out.data(), c.capacity, in.data(), (DWORD)in.size(), c.channels, 5);
        EXPECT_EQ(r, c.result) << c.capacity;
        for (size_t i = c.capacity; i < out.size(); ++i)
            EXPECT_EQ(out[i], 0xEE);
    }
    for (DWORD capacity = 5; capacity < 60; ++capacity) {
        Bytes out(capacity + 8, 0xEE);
        DWORD r = VCompAdpcmEncode(out.data(), capacity, in.data(), (DWORD)in.size(), 1, 5);
        EXPECT_GT(r, capacity);
        for (size_t i = capacity; i < out.size(); ++i)
            ASSERT_EQ(out[i], 0xEE) << capacity;
        // What was written is the start of the whole block.
        Bytes whole = Encode(wave, 1, 0);
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + (r - 2), whole.begin())) << capacity;
    }
    // No whole sample: the header alone, which decodes to nothing.
    EXPECT_EQ(Encode({}, 1, 0), (Bytes{0x00, 0x04}));
    EXPECT_EQ(Encode({9}, 2, 3), (Bytes{0x00, 0x05}));
    EXPECT_TRUE(Decode({0x00, 0x04}, 1, 100).empty());
    // One sample per channel: the header and the first samples only.
    EXPECT_EQ(Encode({5, -5}, 2, 0), (Bytes{0x00, 0x04, 0x05, 0x00, 0xFB, 0xFF}));
    EXPECT_EQ(Encode({7}, 1, 0), (Bytes{0x00, 0x04, 0x07, 0x00}));
}

TEST(Adpcm, ShortBlocksAreReadWithinTheirEnd)
{
    Bytes block = Encode(Wave(6, 2, 6), 2, 0);
    for (size_t n = 0; n <= 6; ++n) {
        Samples s = Decode(Bytes(block.begin(), block.begin() + n), 2, 100);
        EXPECT_EQ(s.size(), n >= 6 ? 2u : n >= 4 ? 1u : 0u) << n;
    }
    // An odd trailing byte of the source is ignored by the encoder.
    Bytes odd = ToBytes({10, 20});
    odd.push_back(0x33);
    Bytes out(16);
    DWORD length = 16, type = 0;
    VCompAdpcmCompressMono(out.data(), &length, odd.data(), (DWORD)odd.size(), &type, 0);
    EXPECT_EQ(length, 5u);
    // Damaged rounding shift and every byte value as a code stay in bounds.
    std::mt19937 g(8);
    for (int i = 0; i < 500; ++i) {
        Bytes junk(g() % 40);
        for (auto &c : junk)
            c = (unsigned char)g();
        Decode(junk, 1 + i % 2, g() % 64);
    }
}
