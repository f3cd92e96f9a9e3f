// test_comp_adpcm.cpp -- the ADPCM codec: the known blocks, levels, control
// codes, clamping, capacity results and the error on real waves.
#include "vellum/comp/comp.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// The decoder written out plainly, sample by sample, bit by bit: the table
// decoder of the codec must give exactly its output.
Bytes ReferenceDecode(const Bytes &in, size_t capacity, int channels)
{
    static const int steps[89] = {
        7, 8, 9, 10, 11, 12, 13, 14, 16, 17, 19, 21, 23, 25, 28, 31, 34, 37, 41, 45,
        50, 55, 60, 66, 73, 80, 88, 97, 107, 118, 130, 143, 157, 173, 190, 209, 230,
        253, 279, 307, 337, 371, 408, 449, 494, 544, 598, 658, 724, 796, 876, 963,
        1060, 1166, 1282, 1411, 1552, 1707, 1878, 2066, 2272, 2499, 2749, 3024, 3327,
        3660, 4026, 4428, 4871, 5358, 5894, 6484, 7132, 7845, 8630, 9493, 10442,
        11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
    static const int adjust[32] = {-1, 0, -1, 4, -1, 2, -1, 6, -1, 1, -1, 5, -1, 3, -1, 7,
                                   -1, 1, -1, 5, -1, 3, -1, 7, -1, 2, -1, 4, -1, 6, -1, 8};
    Samples out;
    if (in.size() < 2)
        return {};
    const unsigned rounding = in[1];
    int index[2] = {44, 44}, previous[2] = {0, 0};
    size_t pos = 2;
    for (int c = 0; c < channels && pos + 2 <= in.size() && out.size() < capacity / 2; ++c, pos += 2) {
        previous[c] = (int16_t)(in[pos] | in[pos + 1] << 8);
        out.push_back((int16_t)previous[c]);
    }
    if ((int)out.size() < channels)
        return ToBytes(out);
    int channel = channels - 1;
    for (; pos < in.size(); ++pos) {
        if (channels == 2)
            channel ^= 1;
        const unsigned code = in[pos];
        if (code == 0x80) {
            index[channel] = std::max(index[channel] - 1, 0);
            if (out.size() >= capacity / 2)
                break;
            out.push_back((int16_t)previous[channel]);
        } else if (code == 0x81 || code == 0x82) {
            index[channel] = std::min(std::max(index[channel] + (code == 0x81 ? 8 : -8), 0), 88);
            if (channels == 2)
                channel ^= 1;
        } else if (code < 0x80) {
            const int step = steps[index[channel]];
            int difference = rounding < 32 ? step >> rounding : 0;
            for (unsigned bit = 0; bit < 6; ++bit)
                if (code & (1u << bit))
                    difference += step >> bit;
            int sample = code & 0x40 ? previous[channel] - difference : previous[channel] + difference;
            sample = std::min(std::max(sample, -32768), 32767);
            if (out.size() >= capacity / 2)
                break;
            previous[channel] = sample;
            out.push_back((int16_t)sample);
            index[channel] = std::min(std::max(index[channel] + adjust[code & 0x1F], 0), 88);
        }
    }
    return ToBytes(out);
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

TEST(Adpcm, TableDecoderMatchesThePlainOne)
{
    // Random code bytes (control codes among them), every rounding byte,
    // first samples at the clipping edges, odd lengths and short capacities.
    std::mt19937 g(77);
    for (int channels = 1; channels <= 2; ++channels) {
        for (int round = 0; round < 256; ++round) {
            Bytes in(2 + g() % 700);
            for (auto &b : in)
                b = (unsigned char)g();
            in[0] = 0;
            in[1] = (unsigned char)round;
            if (in.size() >= 6) {
                const int edges[] = {-32768, 32767, 0, -1};
                int first = edges[round % 4];
                in[2] = (unsigned char)first, in[3] = (unsigned char)(first >> 8);
                in[4] = (unsigned char)~first, in[5] = (unsigned char)(~first >> 8);
            }
            // Runs of large same-sign codes drive the samples into the clamp.
            if (round % 3 == 0)
                for (size_t k = 6; k < in.size(); ++k)
                    in[k] = (unsigned char)(k % 9 == 0 ? 0x81 : (round & 4 ? 0x40 : 0) | 0x3F);
            for (size_t capacity : {(size_t)0, (size_t)1, (size_t)3, in.size() / 2 + 1, in.size() * 2 + 8}) {
                Bytes got(capacity + 1, 0xEE);
                DWORD n = VCompAdpcmDecode(got.data(), (DWORD)capacity, in.data(), (DWORD)in.size(), channels);
                ASSERT_EQ(got[capacity], 0xEE);
                got.resize(n);
                ASSERT_EQ(got, ReferenceDecode(in, capacity, channels))
                    << "channels " << channels << " rounding " << round << " capacity " << capacity;
            }
        }
    }
}
