// test_comp_implode.cpp -- implode and explode: the known streams, the
// header and data results, every length and distance, round trips over both
// modes and all dictionary sizes, callbacks that pull and push in pieces.
#include "vellum/comp/implode.h"
#include "vellum/comp/implode_codes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// A source and a sink for the callbacks; `firstPiece`/`piece` cut the reads
// (0: as much as asked), `writePieces` counts the write calls.
struct Stream {
    // Borrowed, not owned: the buffer behind it must outlive the call that reads through this
    // Stream.
    const unsigned char *data = nullptr;
    size_t size = 0;
    size_t pos = 0;
    size_t firstPiece = 0;
    size_t piece = 0;
    Bytes out;
    int writes = 0;
};

// Hands out the next piece of the source and returns its length. Once pos reaches size, n is 0,
// and that zero is how the callee learns that the input has ended.
unsigned int StreamRead(char *buffer, unsigned int *size, void *param)
{
    Stream *s = static_cast<Stream *>(param);
    size_t n = std::min<size_t>(*size, s->size - s->pos);
    // The first read is recognised by pos being 0, so firstPiece applies until at least one byte
    // has been delivered and piece applies from then on.
    size_t cut = s->pos == 0 ? s->firstPiece : s->piece;
    if (cut != 0)
        n = std::min(n, cut);
    // An empty vector may give a null data pointer, which memcpy must not receive even for a
    // length of zero.
    if (n != 0)
        memcpy(buffer, s->data + s->pos, n);
    s->pos += n;
    return (unsigned int)n;
}

void StreamWrite(char *buffer, unsigned int *size, void *param)
{
    Stream *s = static_cast<Stream *>(param);
    s->out.insert(s->out.end(), buffer, buffer + *size);
    s->writes++;
}

// The result code together with everything that was written, so tests can check the partial output
// of a failed decode as well.
struct Exploded {
    unsigned result;
    Bytes out;
};

// Runs explode over a whole buffer with a work area of its own, so calls share no state. Callers
// that cut the input and expect success pass a firstPiece of 5, because a first read of only 4
// bytes is refused.
Exploded Explode(const Bytes &in, size_t firstPiece = 0, size_t piece = 0)
{
    std::vector<char> work(VIMPLODE_EXPLODE_WORK_SIZE);
    Stream s;
    s.data = in.data();
    s.size = in.size();
    s.firstPiece = firstPiece;
    s.piece = piece;
    unsigned r = explode(StreamRead, StreamWrite, work.data(), &s);
    return {r, s.out};
}

// Counterpart of Explode. A single piece size serves the first read too, since implode accepts a
// first read of even one byte. mode and dict are by-value parameters because implode takes their
// addresses.
Bytes Implode(const Bytes &in, unsigned mode, unsigned dict, size_t piece = 0, unsigned *result = nullptr)
{
    std::vector<char> work(VIMPLODE_IMPLODE_WORK_SIZE);
    Stream s;
    s.data = in.data();
    s.size = in.size();
    s.piece = piece;
    s.firstPiece = piece;
    unsigned r = implode(StreamRead, StreamWrite, work.data(), &s, &mode, &dict);
    if (result)
        *result = r;
    return s.out;
}

Bytes Text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// An LSB-first bit writer for hand-made streams.
struct BitWriter {
    Bytes bytes;
    unsigned count = 0;
    // Appends the low n bits of value, lowest bit first, and starts a new byte whenever count
    // reaches a multiple of 8. Put(1, 1) followed by Put(0, 7) fills one byte with 0x01. Unused
    // high bits of the last byte stay 0.
    void Put(unsigned value, unsigned n)
    {
        for (unsigned i = 0; i < n; ++i, ++count) {
            if (count % 8 == 0)
                bytes.push_back(0);
            bytes.back() |= ((value >> i) & 1) << (count % 8);
        }
    }
};

struct HandStream {
    unsigned k;
    BitWriter bits;
    explicit HandStream(unsigned mode, unsigned k_) : k(k_)
    {
        bits.bytes = {(unsigned char)mode, (unsigned char)k_};
        // Keeps count equal to the two header bytes already stored. The first Put then sees 16 % 8
        // == 0 and opens a third byte; any other start would make it write into the header.
        bits.count = 16;
    }
    // A 0 flag and eight raw bits, which is the literal form of mode 0 only. Mode 1 codes its
    // literals through kLiteralCode, so a HandStream with literals has to be built with mode 0.
    void Literal(unsigned char c)
    {
        bits.Put(0, 1);
        bits.Put(c, 8);
    }
    void Match(unsigned length, unsigned distance)
    {
        using namespace vimplode;
        unsigned sym = 0;
        // Finds the symbol whose range, base up to base + 2^extra, holds the length. Both ends are
        // tested, so the table need not be in ascending order. The search has no stop of its own:
        // a length outside every range would run past the table.
        while (!(length >= kLengthBase[sym] && length < kLengthBase[sym] + (1u << kLengthExtra[sym])))
            ++sym;
        bits.Put(1, 1);
        bits.Put(kLengthCode.value[sym], kLengthBits[sym]);
        bits.Put(length - kLengthBase[sym], kLengthExtra[sym]);
        // The distance minus 1 is split into a coded upper part of 0 to 63 and b raw low bits.
        // With k = 4, distance 300 gives 299 >> 4 = 18 and low bits 11, as 18 * 16 + 11 = 299.
        // Length 2 has just two low bits, so its distance ends at 64 * 4 = 256.
        unsigned b = length == 2 ? 2 : k;
        unsigned h = (distance - 1) >> b;
        bits.Put(kDistanceCode.value[h], kDistanceBits[h]);
        bits.Put((distance - 1) & ((1u << b) - 1), b);
    }
    // The end marker is a match flag, the seven-bit length code 0 and eight set extra bits. That
    // is the pattern length 519 would have, so 518 is the longest real match. Call it once and
    // last, as it appends to the stream.
    Bytes End()
    {
        bits.Put(1, 1);
        bits.Put(0, 7);
        bits.Put(0xFF, 8);
        return bits.bytes;
    }
};

// The standard fixes the output of mt19937, so a seed gives the same bytes with every library.
Bytes RandomBytes(size_t n, unsigned seed)
{
    std::mt19937 g(seed);
    Bytes b(n);
    for (auto &c : b)
        c = (unsigned char)g();
    return b;
}

Bytes RepetitiveText(size_t n)
{
    static const char *words[] = {"the ", "quick ", "brown ", "fox ", "jumps ", "over ", "lazy ",
                                  "dog. ", "Pack ", "my ", "box\r\n", "with ", "five ", "dozen\n"};
    std::mt19937 g(7);
    Bytes b;
    while (b.size() < n) {
        // The 14 has to follow the number of entries in words: a larger value would read past the
        // array, a smaller one would leave words out.
        const char *w = words[g() % 14];
        b.insert(b.end(), w, w + strlen(w));
    }
    // The loop stops only after a whole word, so the text may overshoot n; this cuts it back,
    // possibly inside a word.
    b.resize(n);
    return b;
}

}  // namespace

TEST(Implode, CodeTablesMatchTheFormat)
{
    // Writer values of the length code, and samples of the other two.
    const uint16_t lengthWriter[16] = {0x03, 0x05, 0x01, 0x06, 0x0A, 0x02, 0x0C, 0x14,
                                       0x04, 0x18, 0x08, 0x30, 0x10, 0x20, 0x40, 0x00};
    // The values are in the form BitWriter::Put takes, with the first bit sent as the lowest bit.
    for (unsigned i = 0; i < 16; ++i)
        EXPECT_EQ(vimplode::kLengthCode.value[i], lengthWriter[i]) << i;
    const struct { unsigned sym; uint16_t writer; } distance[] = {
        {0, 0x03}, {1, 0x0D}, {6, 0x01}, {7, 0x3E}, {21, 0x22}, {22, 0x42}, {47, 0x08}, {48, 0xF0}, {63, 0x00}};
    for (auto d : distance)
        EXPECT_EQ(vimplode::kDistanceCode.value[d.sym], d.writer) << d.sym;
    const struct { unsigned sym; uint16_t writer; } literal[] = {
        {0x00, 0x0490}, {0x01, 0x0FE0}, {0x0A, 0x0062}, {0x1A, 0x1240}, {0x20, 0x000F},
        {0x41, 0x0031}, {0x49, 0x0001}, {0x7C, 0x0010}, {0x80, 0x0240}, {0xE1, 0x0D40}, {0xFF, 0x0000}};
    for (auto l : literal)
        EXPECT_EQ(vimplode::kLiteralCode.value[l.sym], l.writer) << l.sym;
}

TEST(Explode, KnownStreams)
{
    // In the first case two literals, A and I, are followed by a match of length 11 at distance 2,
    // giving 13 characters. The last case is one x and a match of length 518 at distance 1, the
    // longest match, copying its own output as it goes.
    const struct {
        Bytes in;
        std::string out;
    } cases[] = {
        {{0x00, 0x04, 0x82, 0x24, 0x25, 0x8F, 0x80, 0x7F}, "AIAIAIAIAIAIA"},
        {{0x01, 0x04, 0x62, 0x41, 0xF2, 0x08, 0xF8, 0x07}, "AIAIAIAIAIAIA"},
        {{0x00, 0x05, 0x82, 0x08, 0x05, 0xFC, 0x03}, "AB"},
        {{0x01, 0x05, 0x62, 0xD4, 0x80, 0x7F}, "AB"},
        {{0x00, 0x06, 0xC2, 0x88, 0xED, 0x05, 0xFC, 0x03}, "abab"},
        {{0x01, 0x06, 0x0E, 0x73, 0x2F, 0xE0, 0x1F}, "abab"},
        {{0x00, 0x04, 0xF0, 0x02, 0xFC, 0x87, 0x80, 0x7F}, std::string(519, 'x')},
    };
    for (const auto &c : cases) {
        for (size_t piece : {0, 1, 3}) {
            Exploded e = Explode(c.in, piece ? 5 : 0, piece);
            EXPECT_EQ(e.result, VIMPLODE_RESULT_OK);
            EXPECT_EQ(std::string(e.out.begin(), e.out.end()), c.out) << "piece " << piece;
        }
    }
}

TEST(Implode, EncodesTheKnownStreams)
{
    EXPECT_EQ(Implode({}, 0, 1024), (Bytes{0x00, 0x04, 0x01, 0xFF}));
    EXPECT_EQ(Implode({}, 1, 4096), (Bytes{0x01, 0x06, 0x01, 0xFF}));
    EXPECT_EQ(Implode(Text("AIAIAIAIAIAIA"), 0, 1024), (Bytes{0x00, 0x04, 0x82, 0x24, 0x25, 0x8F, 0x80, 0x7F}));
    EXPECT_EQ(Implode(Text("AIAIAIAIAIAIA"), 1, 1024), (Bytes{0x01, 0x04, 0x62, 0x41, 0xF2, 0x08, 0xF8, 0x07}));
}

TEST(Implode, RefusesBadArgumentsWithoutTouchingTheCallbacks)
{
    std::vector<char> work(VIMPLODE_IMPLODE_WORK_SIZE);
    // The last row has both arguments wrong and pins the order of the checks: the mode is reported
    // before the dictionary.
    const struct { unsigned mode, dict, result; } cases[] = {
        {2, 1024, VIMPLODE_RESULT_BAD_MODE},
        {0, 512, VIMPLODE_RESULT_BAD_DICTIONARY},
        {1, 4095, VIMPLODE_RESULT_BAD_DICTIONARY},
        {7, 3, VIMPLODE_RESULT_BAD_MODE},
    };
    for (auto c : cases) {
        Bytes in = Text("data");
        Stream s;
        s.data = in.data();
        s.size = in.size();
        unsigned mode = c.mode, dict = c.dict;
        EXPECT_EQ(implode(StreamRead, StreamWrite, work.data(), &s, &mode, &dict), c.result);
        // The source holds four bytes, so a read that asked for data would have moved pos.
        EXPECT_EQ(s.pos, 0u);
        EXPECT_EQ(s.writes, 0);
    }
}

TEST(Explode, HeaderResults)
{
    const struct {
        Bytes in;
        unsigned result;
    } cases[] = {
        {{}, VIMPLODE_RESULT_BAD_DATA},
        {{0x00}, VIMPLODE_RESULT_BAD_DATA},
        {{0x00, 0x04, 0x01, 0xFF}, VIMPLODE_RESULT_BAD_DATA},   // the empty stream is only 4 bytes
        {{0x02, 0x04, 0x01, 0xFF, 0x00}, VIMPLODE_RESULT_BAD_MODE},
        {{0x02, 0x07, 0x01, 0xFF, 0x00}, VIMPLODE_RESULT_BAD_MODE},  // both wrong: the mode first
        {{0x00, 0x03, 0x01, 0xFF, 0x00}, VIMPLODE_RESULT_BAD_DICTIONARY},
        {{0x01, 0x07, 0x01, 0xFF, 0x00}, VIMPLODE_RESULT_BAD_DICTIONARY},
        {{0x00, 0x04, 0x01, 0xFF, 0x00}, VIMPLODE_RESULT_OK},   // the empty stream with a byte behind
    };
    for (const auto &c : cases) {
        Exploded e = Explode(c.in);
        EXPECT_EQ(e.result, c.result) << ::testing::PrintToString(c.in);
        EXPECT_TRUE(e.out.empty());
    }
    // A first read of 4 bytes fails even when more would follow.
    Bytes ab = {0x00, 0x05, 0x82, 0x08, 0x05, 0xFC, 0x03};
    // The same seven bytes decode to "AB" in KnownStreams, so only the short first read can cause
    // this failure.
    EXPECT_EQ(Explode(ab, 4, 0).result, VIMPLODE_RESULT_BAD_DATA);
}

TEST(Explode, DataErrorsKeepWhatWasDecoded)
{
    // Match before any output.
    HandStream first(0, 4);
    first.Match(3, 1);
    Exploded e = Explode(first.End());
    EXPECT_EQ(e.result, VIMPLODE_RESULT_ABORTED);
    EXPECT_TRUE(e.out.empty());

    // Distance equal to the output so far is fine, one more is not.
    for (unsigned extra : {0u, 1u}) {
        HandStream h(0, 4);
        h.Literal('a');
        h.Literal('b');
        h.Literal('c');
        h.Match(3, 3 + extra);
        e = Explode(h.End());
        if (extra == 0) {
            EXPECT_EQ(e.result, VIMPLODE_RESULT_OK);
            EXPECT_EQ(e.out, Text("abcabc"));
        } else {
            EXPECT_EQ(e.result, VIMPLODE_RESULT_ABORTED);
            // The refused match adds nothing at all, not even the bytes that lie within reach.
            EXPECT_EQ(e.out, Text("abc"));
        }
    }

    // A stream cut inside a match, or without its end marker, keeps every
    // token decoded in full before it.
    HandStream h(0, 5);
    for (char c : std::string("hello"))
        h.Literal((unsigned char)c);
    // Two header bytes and five literals of 9 bits make 61 bits, so the first cut below is at 8
    // bytes, the shortest prefix holding all of "hello".
    unsigned literalsEnd = h.bits.count;
    // The distance is smaller than the length, so the copy reads bytes it has just written: 300
    // bytes repeat "hello" 60 times, 305 in all.
    h.Match(300, 5);
    unsigned matchEnd = h.bits.count;
    Bytes whole = h.End();
    e = Explode(whole);
    ASSERT_EQ(e.result, VIMPLODE_RESULT_OK);
    Bytes full = e.out;
    ASSERT_EQ(full.size(), 305u);
    for (size_t cut = (literalsEnd + 7) / 8; cut < whole.size(); ++cut) {
        Bytes part(whole.begin(), whole.begin() + cut);
        e = Explode(part);
        EXPECT_EQ(e.result, VIMPLODE_RESULT_ABORTED) << cut;
        // The match ends at bit 84. Cuts of 8 to 10 bytes therefore keep only "hello", while 11
        // and 12 bytes hold the full match and lack just the complete end marker.
        EXPECT_EQ(e.out, cut * 8 >= matchEnd ? full : Text("hello")) << cut;
    }
}

TEST(Explode, EveryLengthAndDistance)
{
    for (unsigned k = 4; k <= 6; ++k) {
        const unsigned dict = 64u << k;
        // A full dictionary of literals comes first, so that even the largest distance is valid
        // from the first match on.
        Bytes prefix = RandomBytes(dict, k);
        HandStream h(0, k);
        for (unsigned char c : prefix)
            h.Literal(c);
        Bytes expect = prefix;
        // Writes the match to the stream and applies it to the expected output in step. Copying
        // byte by byte matters where the distance is below the length, since later bytes then come
        // from this same copy.
        auto copy = [&](unsigned length, unsigned distance) {
            h.Match(length, distance);
            for (unsigned i = 0; i < length; ++i)
                expect.push_back(expect[expect.size() - distance]);
        };
        // Length 2 cannot reach the full dictionary, so it uses its own limit of 256.
        for (unsigned length = 2; length <= 518; ++length)
            copy(length, length == 2 ? 256 : dict);
        for (unsigned distance = 1; distance <= dict; ++distance)
            copy(3, distance);
        for (unsigned distance = 1; distance <= 256; ++distance)
            copy(2, distance);
        Exploded e = Explode(h.End());
        EXPECT_EQ(e.result, VIMPLODE_RESULT_OK) << "k " << k;
        EXPECT_TRUE(e.out == expect) << "k " << k;
    }
}

TEST(Implode, RoundTripsEveryHeader)
{
    Bytes allValues(256);
    for (int i = 0; i < 256; ++i)
        allValues[i] = (unsigned char)i;
    // The run is longer than the 518 bytes one match can cover, so it has to be split, and the
    // closing y makes the run end before the input does.
    Bytes longRun(1500, 'z');
    longRun.push_back('y');
    Bytes mixed = RepetitiveText(9000);
    Bytes noise = RandomBytes(3000, 11);
    mixed.insert(mixed.begin() + 4000, noise.begin(), noise.end());
    // A pair repeated only at distance 257, and three bytes repeated only
    // one beyond each dictionary size: neither may become a match.
    Bytes far2 = {'q', 'j'};
    // Neighbouring filler bytes differ by 7 modulo 256, while j is 7 below q, so the pair "qj"
    // never appears inside the filler. Its second copy starts at 2 + 255 = 257.
    for (int i = 0; i < 255; ++i)
        far2.push_back((unsigned char)(i * 7 + 1));
    far2.push_back('q');
    far2.push_back('j');
    const struct {
        const char *name;
        Bytes data;
    } fixtures[] = {
        {"empty", {}},
        {"one byte", {0x42}},
        {"all values", allValues},
        {"run", longRun},
        {"text", RepetitiveText(5000)},
        {"random", RandomBytes(5000, 3)},
        {"sector", RepetitiveText(4096)},
        {"mixed windows", mixed},
        {"pair at 257", far2},
    };
    for (unsigned mode = 0; mode <= 1; ++mode) {
        for (unsigned dict : {1024u, 2048u, 4096u}) {
            std::vector<std::pair<const char *, Bytes>> all;
            for (const auto &f : fixtures)
                all.push_back({f.name, f.data});
            // For dictionary 1024 this makes 1028 bytes, and the first three return at offset
            // 1025. That distance would need an upper part of 1024 >> 4 = 64, one more than the
            // distance code can hold.
            Bytes beyond = RandomBytes(dict + 1 + 3, dict);
            std::copy(beyond.begin(), beyond.begin() + 3, beyond.end() - 3);
            all.push_back({"beyond dictionary", beyond});
            for (const auto &f : all) {
                // Starts at a value that is not OK, so the check below passes only if implode's
                // result was really stored.
                unsigned result = 99;
                Bytes packed = Implode(f.second, mode, dict, 0, &result);
                ASSERT_EQ(result, VIMPLODE_RESULT_OK);
                ASSERT_GE(packed.size(), 4u);
                EXPECT_EQ(packed[0], mode);
                // The second header byte is k, with dictionary size 64 << k.
                EXPECT_EQ(packed[1], dict == 1024 ? 4 : dict == 2048 ? 5 : 6);
                Exploded e = Explode(packed);
                // Streams of 4 bytes (empty input) are refused by explode's first-read rule.
                if (packed.size() <= 4) {
                    EXPECT_EQ(e.result, VIMPLODE_RESULT_BAD_DATA);
                    EXPECT_TRUE(f.second.empty());
                    continue;
                }
                EXPECT_EQ(e.result, VIMPLODE_RESULT_OK) << f.first << " mode " << mode << " dict " << dict;
                EXPECT_TRUE(e.out == f.second) << f.first << " mode " << mode << " dict " << dict;
            }
        }
    }
}

TEST(Implode, CallbacksInPiecesGiveTheSameStream)
{
    Bytes data = RepetitiveText(20000);
    Bytes whole = Implode(data, 1, 4096);
    // The encoder's choices must not depend on how the input arrives, so the packed bytes are
    // compared and not just the decoded data.
    EXPECT_EQ(Implode(data, 1, 4096, 1), whole);
    EXPECT_EQ(Implode(data, 1, 4096, 777), whole);
    for (size_t piece : {1, 13, 4096}) {
        Exploded e = Explode(whole, 5, piece);
        EXPECT_EQ(e.result, VIMPLODE_RESULT_OK);
        EXPECT_TRUE(e.out == data) << piece;
    }
    // Output goes out in several pieces, not all at the end.
    std::vector<char> work(VIMPLODE_EXPLODE_WORK_SIZE);
    // Explode() does not return the write count, so explode is called directly here.
    Stream s;
    s.data = whole.data();
    s.size = whole.size();
    EXPECT_EQ(explode(StreamRead, StreamWrite, work.data(), &s), VIMPLODE_RESULT_OK);
    EXPECT_GE(s.writes, 3);
    EXPECT_LT(whole.size(), data.size() / 3);
}

TEST(Explode, IgnoresBytesAfterTheEndMarker)
{
    Bytes packed = Implode(Text("after the end"), 0, 2048);
    Bytes padded = packed;
    padded.insert(padded.end(), {0xFF, 0x00, 0x12});
    Exploded e = Explode(padded);
    EXPECT_EQ(e.result, VIMPLODE_RESULT_OK);
    EXPECT_EQ(e.out, Text("after the end"));
}

TEST(Explode, AnyBytesEndWithinBounds)
{
    // Random and damaged streams, each in a buffer of its exact size (the
    // sanitizers catch any stray read or write); damage real streams too.
    std::mt19937 g(5);
    Bytes good = Implode(RepetitiveText(3000), 1, 1024);
    for (int i = 0; i < 3000; ++i) {
        Bytes in;
        if (i % 2) {
            in = good;
            // Flips single bits from offset 2 onwards. The header stays valid, so the damage
            // reaches the decoding of the data and is not turned away by the header checks.
            for (int j = 0; j < 3; ++j)
                in[2 + g() % (in.size() - 2)] ^= (unsigned char)(1u << (g() % 8));
            // The new size is at least 2 and at most one less than before, so a damaged stream is
            // also always cut short.
            in.resize(2 + g() % (in.size() - 2));
        } else {
            in = RandomBytes(g() % 200, g());
            if (in.size() > 2) {
                // A legal mode and a k of 4 to 6 let random input of five bytes or more get past
                // the header.
                in[0] = g() % 2;
                in[1] = 4 + g() % 3;
            }
        }
        Exploded e = Explode(in);
        // Damaged input may still decode, so no particular result is expected, only a value within
        // the range of result codes.
        EXPECT_LE(e.result, 4u);
    }
}
