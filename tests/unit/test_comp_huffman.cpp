// test_comp_huffman.cpp -- the adaptive Huffman codec: the initial tree and
// the known streams, round trips for every type, capacity limits, escapes,
// and damaged streams.
#include "vellum/comp/huffman.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// The code of a symbol as a string of stream bits, root level first.
std::string CodeOf(const HUFFTREE &tree, unsigned symbol)
{
    std::string code;
    for (unsigned n = tree.symbols[symbol]; tree.parent[n] != VCOMP_HUFFMAN_NONE; n = tree.parent[n])
        code.insert(code.begin(), tree.child[tree.parent[n]] == n ? '0' : '1');
    return code;
}

Bytes Encode(const Bytes &in, DWORD type, size_t capacity = 0)
{
    Bytes out(capacity ? capacity : in.size() * 3 + 64);
    DWORD n = VCompHuffmanEncode(out.data(), (DWORD)out.size(), in.data(), (DWORD)in.size(), type);
    EXPECT_LE(n, out.size());
    out.resize(n);
    return out;
}

// Decodes from a heap buffer of the stream's exact size.
Bytes Decode(const Bytes &in, size_t capacity)
{
    std::unique_ptr<unsigned char[]> src(new unsigned char[in.size() ? in.size() : 1]);
    if (!in.empty())
        memcpy(src.get(), in.data(), in.size());
    Bytes out(capacity);
    DWORD n = VCompHuffmanDecode(out.data(), (DWORD)capacity, src.get(), (DWORD)in.size());
    EXPECT_LE(n, capacity);
    out.resize(n);
    return out;
}

Bytes Text(const std::string &s) { return Bytes(s.begin(), s.end()); }

std::vector<std::pair<std::string, Bytes>> Fixtures()
{
    std::mt19937 g(9);
    Bytes all(256), random(3000), runs, text, sector(4096), small(2000);
    for (int i = 0; i < 256; ++i)
        all[i] = (unsigned char)i;
    for (auto &c : random)
        c = (unsigned char)g();
    for (int r = 0; r < 40; ++r)
        runs.insert(runs.end(), 1 + g() % 90, (unsigned char)(g() % 5 * 50));
    const std::string prose = "It was the best of times, it was the worst of times,\r\n\tit was the age of wisdom.\n";
    for (int i = 0; i < 30; ++i)
        text.insert(text.end(), prose.begin(), prose.end());
    for (size_t i = 0; i < sector.size(); ++i)
        sector[i] = (unsigned char)(i % 7 == 0 ? g() : i / 64);
    for (auto &c : small)
        c = (unsigned char)(g() % 16);
    return {{"empty", {}}, {"one byte", {0x7F}}, {"all values", all}, {"random", random},
            {"runs", runs}, {"text", text}, {"sector", sector}, {"4-bit", small}};
}


// The straightforward tree the codec's must match: linked nodes, a linear
// search for the last node lighter than the raised weight, then a trade of
// list places and parents.
struct RefNode {
    RefNode *prev = nullptr, *next = nullptr;  // lighter / heavier neighbour
    DWORD value = 0, weight = 0;
    RefNode *parent = nullptr, *child = nullptr;  // child: the first (code bit 0)
};

struct RefTree {
    RefNode *head = nullptr, *tail = nullptr;
    RefNode *symbols[VCOMP_HUFFMAN_SYMBOLS] = {};
    DWORD used = 0;
    RefNode pool[VCOMP_HUFFMAN_POOL];
};

void RefTrade(RefTree *t, RefNode *a, RefNode *b)
{
    // a stands before b; swap their list places, neighbours first.
    RefNode *ap = a->prev, *an = a->next, *bp = b->prev, *bn = b->next;
    if (an == b) {
        a->prev = b, a->next = bn, b->prev = ap, b->next = a;
    } else {
        a->prev = bp, a->next = bn, b->prev = ap, b->next = an;
        an->prev = b;
        bp->next = a;
    }
    (ap ? ap->next : t->head) = b;
    (bn ? bn->prev : t->tail) = a;
    RefNode *pa = a->parent, *pb = b->parent;
    bool aFirst = pa && pa->child == a, bFirst = pb && pb->child == b;
    a->parent = pb;
    b->parent = pa;
    if (aFirst)
        pa->child = b;
    if (bFirst)
        pb->child = a;
}

void RefIncrement(RefTree *t, RefNode *node)
{
    for (; node; node = node->parent) {
        DWORD weight = ++node->weight;
        RefNode *last = nullptr;
        for (RefNode *x = node->next; x && x->weight < weight; x = x->next)
            last = x;
        if (last)
            RefTrade(t, node, last);
    }
}

RefNode *RefPushHead(RefTree *t, DWORD value, DWORD weight, RefNode *parent)
{
    RefNode *n = &t->pool[t->used++];
    n->value = value;
    n->weight = weight;
    n->parent = parent;
    n->next = t->head;
    t->head->prev = n;
    t->head = n;
    return n;
}

void RefAddSymbol(RefTree *t, DWORD b)
{
    RefNode *head = t->head;
    t->symbols[head->value] = RefPushHead(t, head->value, head->weight, head);
    RefNode *added = RefPushHead(t, b, 0, head);
    t->symbols[b] = added;
    head->child = added;
    RefIncrement(t, added);
}

// The initial tree built by walking the list for every placing: a node at
// least as heavy as any so far goes last, any other in front of the first
// node (from `start` on) at least as heavy.
void RefPlace(RefTree *t, RefNode *node, RefNode *start, DWORD *greatest)
{
    node->prev = t->tail;
    node->next = nullptr;
    (t->tail ? t->tail->next : t->head) = node;
    t->tail = node;
    if (node->weight >= *greatest) {
        *greatest = node->weight;
        return;
    }
    for (RefNode *x = start; x && x != node; x = x->next) {
        if (x->weight >= node->weight) {
            t->tail = node->prev;
            t->tail->next = nullptr;
            node->next = x;
            node->prev = x->prev;
            (x->prev ? x->prev->next : t->head) = node;
            x->prev = node;
            return;
        }
    }
}

void RefBuildTree(RefTree *t, DWORD type)
{
    const BYTE *w = VCompHuffmanWeights + type * VCOMP_HUFFMAN_WEIGHT_STRIDE;
    auto fresh = [&](DWORD value, DWORD weight) {
        RefNode *n = &t->pool[t->used++];
        n->value = value;
        n->weight = weight;
        return n;
    };
    DWORD greatest = 0;
    for (DWORD b = 0; b < 256; ++b)
        if (w[b] != 0)
            RefPlace(t, t->symbols[b] = fresh(b, w[b]), t->head, &greatest);
    for (DWORD s : {VCOMP_HUFFMAN_END, VCOMP_HUFFMAN_ESCAPE}) {
        RefNode *n = t->symbols[s] = fresh(s, 1);
        n->next = t->head;
        t->head->prev = n;
        t->head = n;
    }
    for (RefNode *a = t->head; a->next;) {
        RefNode *b = a->next;
        RefNode *parent = fresh(0, a->weight + b->weight);
        parent->child = a;
        a->parent = b->parent = parent;
        RefPlace(t, parent, b->next, &greatest);
        a = b->next;
    }
}

// The same shape: the codec's places, root first, hold the reference's list
// from its tail to its head, node by node: the same weight, the same parent
// and first child (the second one place before it, the first's list
// neighbour), the same symbol at every leaf; each symbol's leaf where the
// reference has it.
::testing::AssertionResult SameTree(const HUFFTREE &a, const RefTree &b)
{
    std::vector<long> place(VCOMP_HUFFMAN_POOL, -1);
    DWORD n = 0;
    for (const RefNode *x = b.tail; x; x = x->prev) {
        if (n == VCOMP_HUFFMAN_POOL)
            return ::testing::AssertionFailure() << "reference list runs on";
        place[x - b.pool] = n++;
    }
    if (a.used != b.used || n != b.used)
        return ::testing::AssertionFailure() << "places in use differ: " << a.used << " vs " << b.used;
    auto at = [&](const RefNode *x) { return x ? place[x - b.pool] : (long)VCOMP_HUFFMAN_NONE; };
    DWORD i = 0;
    for (const RefNode *x = b.tail; x; x = x->prev, ++i) {
        long child = x->child ? at(x->child) : (long)(VCOMP_HUFFMAN_LEAF | x->value);
        if (a.weight[i] != x->weight || a.parent[i] != at(x->parent) || a.child[i] != child)
            return ::testing::AssertionFailure() << "place " << i << " differs";
        if (x->child && at(x->child->next) != at(x->child) - 1)
            return ::testing::AssertionFailure() << "reference children of place " << i << " apart";
    }
    for (unsigned s = 0; s < VCOMP_HUFFMAN_SYMBOLS; ++s)
        if (a.symbols[s] != at(b.symbols[s]))
            return ::testing::AssertionFailure() << "leaf of " << s << " differs";
    return ::testing::AssertionSuccess();
}
}  // namespace

TEST(Huffman, QuickBuildAndBlockLedUpdateMatchTheLinearSearch)
{
    // Every type's initial tree, then skewed, uniform and run-heavy symbol
    // streams; the trees are compared after every symbol.
    std::mt19937 g(31);
    for (DWORD type = 0; type < VCOMP_HUFFMAN_TYPES; ++type) {
        for (int stream = 0; stream < 4; ++stream) {
            std::unique_ptr<HUFFTREE> fast(new HUFFTREE);
            std::unique_ptr<RefTree> ref(new RefTree);
            VCompHuffmanBuildTree(fast.get(), type);
            RefBuildTree(ref.get(), type);
            ASSERT_TRUE(SameTree(*fast, *ref)) << type;
            unsigned symbol = 0;
            for (int i = 0; i < 2000; ++i) {
                if (stream == 0)
                    symbol = g() % 256;
                else if (stream == 1)
                    symbol = std::min(g() % 256, std::min(g() % 256, g() % 256));
                else if (stream == 2)
                    symbol = g() % 8 == 0 ? g() % 256 : symbol;
                else
                    symbol = "etaoin shrdlu\r\n"[g() % 15];
                if (fast->symbols[symbol] == VCOMP_HUFFMAN_NONE) {
                    ASSERT_TRUE(VCompHuffmanAddSymbol(fast.get(), symbol));
                    RefAddSymbol(ref.get(), symbol);
                    if (!fast->adaptive) {
                        VCompHuffmanIncrement(fast.get(), fast->symbols[symbol]);
                        RefIncrement(ref.get(), ref->symbols[symbol]);
                    }
                }
                if (fast->adaptive || i % 50 == 0) {
                    VCompHuffmanIncrement(fast.get(), fast->symbols[symbol]);
                    RefIncrement(ref.get(), ref->symbols[symbol]);
                }
                ASSERT_TRUE(SameTree(*fast, *ref)) << "type " << type << " stream " << stream << " at " << i;
            }
        }
    }
}

TEST(Huffman, TypeZeroStartsWithFourLeaves)
{
    HUFFTREE tree;
    VCompHuffmanBuildTree(&tree, 0);
    EXPECT_EQ(CodeOf(tree, 0), "1");
    EXPECT_EQ(CodeOf(tree, 255), "01");
    EXPECT_EQ(CodeOf(tree, VCOMP_HUFFMAN_END), "001");
    EXPECT_EQ(CodeOf(tree, VCOMP_HUFFMAN_ESCAPE), "000");
    EXPECT_EQ(tree.used, 7u);
    EXPECT_TRUE(tree.adaptive);
    EXPECT_EQ(tree.parent[0], VCOMP_HUFFMAN_NONE);
}

TEST(Huffman, KnownStreams)
{
    EXPECT_EQ(Encode({}, 0), (Bytes{0x00, 0x04}));
    EXPECT_EQ(Encode(Text("abc"), 0), (Bytes{0x00, 0x08, 0x73, 0x31, 0x1A, 0x73}));
    EXPECT_EQ(Decode({0x00, 0x08, 0x73, 0x31, 0x1A, 0x73}, 100), Text("abc"));
    EXPECT_EQ(Decode({0x00, 0x04}, 100), Bytes{});
}

TEST(Huffman, WeightTablesHaveTheirShapes)
{
    const struct { unsigned count, greatest, first, last; } shape[VCOMP_HUFFMAN_TYPES] = {
        {2, 10, 0, 255}, {256, 84, 0, 255}, {98, 255, 9, 126}, {256, 255, 0, 255}, {16, 255, 0, 15},
        {64, 255, 0, 63}, {18, 255, 0, 129}, {34, 255, 0, 129}, {66, 255, 0, 129},
    };
    for (unsigned t = 0; t < VCOMP_HUFFMAN_TYPES; ++t) {
        const BYTE *w = VCompHuffmanWeights + t * VCOMP_HUFFMAN_WEIGHT_STRIDE;
        unsigned count = 0, greatest = 0, first = 256, last = 0;
        for (unsigned b = 0; b < 256; ++b) {
            if (!w[b])
                continue;
            ++count;
            greatest = std::max<unsigned>(greatest, w[b]);
            first = std::min(first, b);
            last = b;
        }
        EXPECT_EQ(count, shape[t].count) << t;
        EXPECT_EQ(greatest, shape[t].greatest) << t;
        EXPECT_EQ(first, shape[t].first) << t;
        EXPECT_EQ(last, shape[t].last) << t;
        EXPECT_EQ(w[256], 0) << t;
        EXPECT_EQ(w[257], 0) << t;
    }
    // ADPCM tables: the codes of their shift and the two control codes.
    for (unsigned t = 6; t <= 8; ++t) {
        const BYTE *w = VCompHuffmanWeights + t * VCOMP_HUFFMAN_WEIGHT_STRIDE;
        unsigned half = 8u << (t - 6);  // 8, 16, 32 codes per sign
        for (unsigned b = 0; b < 256; ++b) {
            bool expected = b < half || (b >= 64 && b < 64 + half) || b == 0x80 || b == 0x81;
            EXPECT_EQ(w[b] != 0, expected) << t << " " << b;
        }
    }
    const BYTE *six = VCompHuffmanWeights + 6 * VCOMP_HUFFMAN_WEIGHT_STRIDE;
    const unsigned char expected6[][2] = {{0, 195}, {1, 203}, {2, 245}, {3, 65}, {4, 255}, {5, 123},
                                          {6, 247}, {7, 33}, {64, 191}, {65, 204}, {66, 242}, {67, 64},
                                          {68, 253}, {69, 124}, {70, 247}, {71, 34}, {128, 122}, {129, 70}};
    for (auto e : expected6)
        EXPECT_EQ(six[e[0]], e[1]);
    // Text table: only tab, LF, CR and the printable characters.
    const BYTE *two = VCompHuffmanWeights + 2 * VCOMP_HUFFMAN_WEIGHT_STRIDE;
    for (unsigned b = 0; b < 256; ++b)
        EXPECT_EQ(two[b] != 0, b == 9 || b == 10 || b == 13 || (b >= 32 && b <= 126)) << b;
}

TEST(Huffman, RoundTripsEveryType)
{
    for (const auto &f : Fixtures()) {
        for (DWORD type = 0; type < VCOMP_HUFFMAN_TYPES; ++type) {
            Bytes packed = Encode(f.second, type);
            ASSERT_GE(packed.size(), 2u);
            EXPECT_EQ(packed[0], type);
            EXPECT_TRUE(Decode(packed, f.second.size() + 10) == f.second) << f.first << " type " << type;
        }
    }
    // The type's low byte picks the table.
    EXPECT_EQ(Encode(Text("abc"), 0x302), Encode(Text("abc"), 2));
}

TEST(Huffman, CapacityLimits)
{
    Bytes text = Fixtures()[5].second;
    Bytes packed = Encode(text, 2);
    // Capacity 0 reads nothing.
    EXPECT_EQ(VCompHuffmanDecode(nullptr, 0, nullptr, 0), 0u);
    for (size_t cap : {1, 2, 77, 1000}) {
        Bytes got = Decode(packed, cap);
        EXPECT_TRUE(got == Bytes(text.begin(), text.begin() + cap)) << cap;
    }
    // The encoder drops what does not fit and says how much it wrote.
    Bytes cut = Encode(text, 2, 50);
    EXPECT_EQ(cut.size(), 50u);
    EXPECT_TRUE(Bytes(packed.begin(), packed.begin() + 50) == cut);
    Bytes dest(100);
    DWORD length = 10;
    DWORD type = 0x102;
    VCompHuffmanCompress(dest.data(), &length, text.data(), (DWORD)text.size(), &type, 0);
    EXPECT_EQ(length, 10u);
    EXPECT_EQ(type, 0x102u);
}

TEST(Huffman, EscapedValueIsCodedNormallyAfterwards)
{
    // 0x90 is not in these tables: its first occurrence costs the escape
    // and 8 raw bits, every later one only its code (the tree of types 1 to
    // 8 does not change after the escape).
    for (DWORD type : {2u, 4u, 6u}) {
        HUFFTREE tree;
        VCompHuffmanBuildTree(&tree, type);
        size_t escape = CodeOf(tree, VCOMP_HUFFMAN_ESCAPE).size();
        ASSERT_TRUE(VCompHuffmanAddSymbol(&tree, 0x90));
        VCompHuffmanIncrement(&tree, tree.symbols[0x90]);
        size_t code = CodeOf(tree, 0x90).size();
        size_t end = CodeOf(tree, VCOMP_HUFFMAN_END).size();
        Bytes many = Encode(Bytes(400, 0x90), type);
        EXPECT_EQ(many.size(), (8 + escape + 8 + 399 * code + end + 7) / 8) << type;
        EXPECT_TRUE(Decode(many, 400) == Bytes(400, 0x90));
        EXPECT_FALSE(VCompHuffmanAddSymbol(&tree, 0x90));
    }
}

TEST(Huffman, TypesAboveEightYieldNothing)
{
    for (unsigned char t : {9, 10, 0xFF}) {
        EXPECT_TRUE(Decode({t, 0x00, 0x55, 0xAA}, 100).empty());
        EXPECT_TRUE(Encode(Text("x"), t).empty());
    }
}

TEST(Huffman, DamagedStreamsEndWithinBounds)
{
    // An escape of a byte value that has a leaf (every value has one in
    // type 3): decoding stops there.
    HUFFTREE tree;
    VCompHuffmanBuildTree(&tree, 3);
    std::string escape = CodeOf(tree, VCOMP_HUFFMAN_ESCAPE);
    std::string bits = "11000000";  // type 3, LSB first
    bits += escape + "10000000" + std::string(40, '0');
    Bytes stream((bits.size() + 7) / 8);
    for (size_t i = 0; i < bits.size(); ++i)
        stream[i / 8] |= (bits[i] == '1') << (i % 8);
    EXPECT_TRUE(Decode(stream, 100).empty());

    // A stream cut short yields a prefix of its data and stops.
    Bytes text = Fixtures()[5].second;
    Bytes packed = Encode(text, 0);
    for (size_t cut : {1, 2, 10, 100, 200}) {
        Bytes got = Decode(Bytes(packed.begin(), packed.begin() + cut), text.size());
        EXPECT_LT(got.size(), text.size());
        EXPECT_TRUE(got == Bytes(text.begin(), text.begin() + got.size())) << cut;
    }

    // Random bytes under every type: bounded output, sanitizer-clean reads.
    std::mt19937 g(17);
    for (int i = 0; i < 2000; ++i) {
        Bytes in(g() % 64);
        for (auto &c : in)
            c = (unsigned char)g();
        if (!in.empty())
            in[0] = (unsigned char)(g() % 9);
        Decode(in, g() % 3000);
    }
}
