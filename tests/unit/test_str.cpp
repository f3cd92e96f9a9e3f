/*
 * test_str.cpp -- the bounded string helpers, the tokenizer and the hash.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "vellum/err/err.h"
#include "vellum/str/str.h"

namespace {

/* A buffer with guard bytes on both sides, so that any write outside the
 * given size shows. */
struct Guarded {
    char bytes[64];
    Guarded() { memset(bytes, '#', sizeof bytes); }
    // The tested area starts 16 bytes in, so the allowed size and the upper guard share the
    // remaining 48 bytes.
    char *at() { return bytes + 16; }
    // Takes the number of bytes the call was allowed to touch. With size 4, bytes 0 to 15 and 20
    // to 63 must still be '#', while bytes 16 to 19 are not looked at.
    bool GuardsIntact(int size) const
    {
        for (int i = 0; i < 16; ++i)
            if (bytes[i] != '#')
                return false;
        for (int i = 16 + size; i < (int)sizeof bytes; ++i)
            if (bytes[i] != '#')
                return false;
        return true;
    }
};

// One row serves both the copy and the append tests; the copy test ignores the initial text. In
// both tables the result is the length of the text left in dest, except that size 0 gives 0 even
// where dest already holds text.
struct CopyCase {
    const char *label;
    const char *initial;   /* dest contents before (for append) */
    const char *src;
    int size;
    const char *expected;
    int result;
};

class CopyCases : public ::testing::TestWithParam<CopyCase> {};

TEST_P(CopyCases, CopyStaysInBoundsAndTerminates)
{
    const CopyCase &c = GetParam();
    Guarded g;
    EXPECT_EQ(VStrCopy(g.at(), c.src, c.size), c.result);
    // With size 0 there is no room for a terminator, so dest still holds '#' without an end. A
    // string comparison would run past the buffer, hence the look at the first byte alone.
    if (c.size > 0)
        EXPECT_STREQ(g.at(), c.expected);
    else
        EXPECT_EQ(g.at()[0], '#');
    EXPECT_TRUE(g.GuardsIntact(c.size));
}

// The size counts the terminator: "exact" needs 4 bytes for three characters, and "cut" keeps 4 -
// 1 = 3 of seven. The result counts what was stored, not the length of the source. Labels become
// test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Str, CopyCases, ::testing::Values(
    CopyCase{"fits", "", "abc", 8, "abc", 3},
    CopyCase{"exact", "", "abc", 4, "abc", 3},
    CopyCase{"cut", "", "abcdefg", 4, "abc", 3},
    CopyCase{"size1", "", "abcdefg", 1, "", 0},
    CopyCase{"size0", "", "abcdefg", 0, "", 0},
    CopyCase{"empty", "", "", 4, "", 0}),
    [](const ::testing::TestParamInfo<CopyCase> &i) { return std::string(i.param.label); });

class AppendCases : public ::testing::TestWithParam<CopyCase> {};

TEST_P(AppendCases, AppendStaysInBoundsAndTerminates)
{
    const CopyCase &c = GetParam();
    Guarded g;
    // This write ignores the size of the case. In "tooLongAlready" it puts down 8 bytes although
    // the size is 4, which the guard check has to allow for.
    strcpy(g.at(), c.initial);
    EXPECT_EQ(VStrAppend(g.at(), c.src, c.size), c.result);
    EXPECT_STREQ(g.at(), c.expected);
    // The bound is the furthest byte that either the setup or the append may have written.
    // "tooLongAlready" gives 8 from the initial text, and "unbounded" gives 11 from the ten
    // expected characters and the terminator.
    int bound = (int)strlen(c.initial) + 1;
    if ((int)strlen(c.expected) + 1 > bound)
        bound = (int)strlen(c.expected) + 1;
    // VSTR_UNBOUNDED is a marker and not a byte count, so it must not widen the checked area.
    if (c.size != VSTR_UNBOUNDED && c.size > bound)
        bound = c.size;
    EXPECT_TRUE(g.GuardsIntact(bound));
}

// The size covers the whole of dest, with the text already there. In "cut", two characters and the
// terminator leave room for one more out of 4 bytes. Text already longer than the size is itself
// shortened, to "abc" for size 4.
INSTANTIATE_TEST_SUITE_P(Str, AppendCases, ::testing::Values(
    CopyCase{"fits", "ab", "cde", 8, "abcde", 5},
    CopyCase{"cut", "ab", "cde", 4, "abc", 3},
    CopyCase{"noRoom", "ab", "cde", 3, "ab", 2},
    CopyCase{"tooLongAlready", "abcdefg", "xyz", 4, "abc", 3},
    CopyCase{"size0", "ab", "cde", 0, "ab", 0},
    CopyCase{"unbounded", "ab", "cdefghij", VSTR_UNBOUNDED, "abcdefghij", 10}),
    [](const ::testing::TestParamInfo<CopyCase> &i) { return std::string(i.param.label); });

TEST(Str, PrintfCutsAtSizeAndTerminates)
{
    Guarded g;
    // The result is the number of characters stored, 5, where the standard snprintf would report
    // the 6 it wanted to write.
    EXPECT_EQ(VStrPrintf(g.at(), 6, "%s", "abcdef"), 5);  /* exactly size chars */
    EXPECT_STREQ(g.at(), "abcde");
    EXPECT_TRUE(g.GuardsIntact(6));
    EXPECT_EQ(VStrPrintf(g.at(), 6, "%d-%s", 42, "x"), 4);
    EXPECT_STREQ(g.at(), "42-x");
    Guarded z;
    EXPECT_EQ(VStrPrintf(z.at(), 0, "abc"), 0);
    EXPECT_EQ(z.at()[0], '#');
}

TEST(Str, ChrFindsFirstAndLastButNeverTheTerminator)
{
    // The text is five characters long, with backslashes at indexes 1 and 3.
    const char *s = "a\\b\\c";
    EXPECT_EQ(VStrChr(s, '\\'), s + 1);
    EXPECT_EQ(VStrChrR(s, '\\'), s + 3);
    EXPECT_EQ(VStrChr(s, 'z'), nullptr);
    // The standard strchr would return a pointer to the terminator here.
    EXPECT_EQ(VStrChr(s, '\0'), nullptr);
    EXPECT_EQ(VStrChrR(s, '\0'), nullptr);
    EXPECT_EQ(VStrChr("", 'a'), nullptr);
    EXPECT_EQ(VStrLen(s), 5);
}

TEST(Str, CmpIFoldsOnlyAsciiLettersAndHonoursTheBound)
{
    EXPECT_EQ(VStrCmpI("Extract", "eXTRACT", VSTR_UNBOUNDED), 0);
    // The first three characters are equal once folded. With a bound of 4 the last pair, x against
    // y, decides and makes the result negative.
    EXPECT_EQ(VStrCmpI("abcX", "ABCy", 3), 0);
    EXPECT_LT(VStrCmpI("abcX", "ABCy", 4), 0);
    EXPECT_EQ(VStrCmpI("x", "y", 0), 0);
    EXPECT_NE(VStrCmpI("ab", "abc", VSTR_UNBOUNDED), 0);
    /* Bytes above 0x7F compare by their unsigned value, unfolded. */
    EXPECT_NE(VStrCmpI("\xC9", "\xE9", VSTR_UNBOUNDED), 0);
    // Read as a signed char, 0xE9 would be negative and sort before 'a'.
    EXPECT_GT(VStrCmpI("\xE9", "a", VSTR_UNBOUNDED), 0);
    // The sign also fixes the direction of folding: in upper case 'a' would become 0x41 and sort
    // before '[' at 0x5B.
    EXPECT_LT(VStrCmpI("[", "a", VSTR_UNBOUNDED), 0);   /* '[' < 'a', not folded */
}

struct TokenCase {
    const char *label;
    const char *text;
    const char *separators;
    int size;
    // NULL ends the list, so a case holds at most three tokens. An empty string is a token that is
    // expected, not the end.
    const char *tokens[4];   /* expected successive tokens, then NULL */
    bool quoted[4];
    const char *rest;        /* where the cursor stands after the last */
};

class TokenCases : public ::testing::TestWithParam<TokenCase> {};

TEST_P(TokenCases, TokensQuotesAndCursor)
{
    const TokenCase &c = GetParam();
    const char *cursor = c.text;
    for (int i = 0; c.tokens[i]; ++i) {
        // The array is larger than the largest size in the table, 64, so the byte just past the
        // allowed area can be checked below.
        char token[80];
        memset(token, '#', sizeof token);
        // The odd start value counts as quoted, so an unquoted token passes only if the tokenizer
        // stores a zero.
        BOOL quoted = 7;
        VStrTokenize(&cursor, token, c.size, c.separators, &quoted);
        EXPECT_STREQ(token, c.tokens[i]) << "token " << i;
        EXPECT_EQ(quoted != 0, c.quoted[i]) << "token " << i;
        EXPECT_EQ(token[c.size], '#');
    }
    EXPECT_STREQ(cursor, c.rest);
}

// A separator that ends a plain token is consumed, and just that one: "plainWords" leaves one of
// its two spaces. After a closing quote the next space stays. An opening quote that ends a token
// is left for the next call, or "c d" would not come out as quoted. A token too long for the
// buffer is still consumed to its end.
INSTANTIATE_TEST_SUITE_P(Str, TokenCases, ::testing::Values(
    TokenCase{"plainWords", "  Extract\tdata\\a.bin  rest", " \t", 64,
              {"Extract", "data\\a.bin", nullptr}, {false, false}, " rest"},
    TokenCase{"quotesOrdinaryWithoutQuoteSeparator", "Extract \"my file\" x", " ", 64,
              {"Extract", "\"my", "file\"", nullptr}, {false, false, false}, "x"},
    TokenCase{"quotedNameWithSpace", "\"my file.txt\" more", " \"", 64,
              {"my file.txt", nullptr}, {true}, " more"},
    TokenCase{"quoteEndsCollectedToken", "ab\"c d\"", " \"", 64,
              {"ab", "c d", nullptr}, {false, true}, ""},
    TokenCase{"emptyQuotes", "\"\" x", " \"", 64,
              {"", nullptr}, {true}, " x"},
    TokenCase{"longTokenCutButConsumed", "abcdefghij k", " ", 4,
              {"abc", "k", nullptr}, {false, false}, ""},
    TokenCase{"onlySeparators", "   ", " ", 64,
              {"", nullptr}, {false}, ""}),
    [](const ::testing::TestParamInfo<TokenCase> &i) { return std::string(i.param.label); });

TEST(Str, HashFoldsCaseAndSlashesUnlessExact)
{
    DWORD a = VStrHash("data\\file.bin", 0, 0);
    EXPECT_EQ(a, VStrHash("DATA/FILE.BIN", 0, 0));
    EXPECT_NE(a, VStrHash("DATA/FILE.BIN", VSTR_HASH_EXACT, 0));
    EXPECT_NE(VStrHash("abc", 0, 0), VStrHash("abc", 0, 12345));
    EXPECT_NE(VStrHash("abc", 0, 0), VStrHash("abd", 0, 0));
    // Empty text has a hash other than 0, which a missing text gives.
    EXPECT_NE(VStrHash("", 0, 0), 0u);
}

TEST(Str, HashSpreadsSimilarTagsOverHeapLists)
{
    /* The memory manager picks one of 256 lists by the low byte of the
     * hash of a tag; similar tag texts should not crowd into a few lists.
     * (The line only seeds the hash: its high bits never reach the low
     * byte, so the texts have to do the spreading.) */
    int used[256] = {0};
    for (int i = 0; i < 2048; ++i) {
        char tag[64];
        VStrPrintf(tag, sizeof tag, "vellum\\file\\source%d.cpp", i);
        // The mask keeps the low byte, the same part that picks the heap list.
        used[VStrHash(tag, VSTR_HASH_EXACT, 100) & 0xFF]++;
    }
    int empty = 0, most = 0;
    for (int n : used) {
        empty += n == 0;
        most = n > most ? n : most;
    }
    EXPECT_LT(empty, 8);     /* 2048 draws leave about 0.1 of 256 lists empty */
    EXPECT_LT(most, 24);     /* the mean is 8 */
}

TEST(Str, MissingArgumentsSetInvalidParameterAndWriteNothing)
{
    char buf[8] = "keep";
    const char *cursor = nullptr;
    // The lambdas capture nothing, so they convert to plain function pointers and get the shared
    // buffer and cursor as arguments. Comparing two missing texts gives equality but must still
    // set the error.
    struct Call {
        const char *what;
        void (*run)(char *buf, const char **cursor);
    } calls[] = {
        {"copy dest", [](char *, const char **) { EXPECT_EQ(VStrCopy(nullptr, "x", 4), 0); }},
        {"copy src", [](char *b, const char **) { EXPECT_EQ(VStrCopy(b, nullptr, 4), 0); }},
        {"append src", [](char *b, const char **) { EXPECT_EQ(VStrAppend(b, nullptr, 8), 0); }},
        {"len", [](char *, const char **) { EXPECT_EQ(VStrLen(nullptr), 0); }},
        {"chr", [](char *, const char **) { EXPECT_EQ(VStrChr(nullptr, 'a'), nullptr); }},
        {"chrr", [](char *, const char **) { EXPECT_EQ(VStrChrR(nullptr, 'a'), nullptr); }},
        {"cmpi one", [](char *, const char **) { EXPECT_NE(VStrCmpI(nullptr, "a", 4), 0); }},
        {"cmpi both", [](char *, const char **) { EXPECT_EQ(VStrCmpI(nullptr, nullptr, 4), 0); }},
        {"printf format", [](char *b, const char **) { EXPECT_EQ(VStrPrintf(b, 8, nullptr), 0); }},
        {"hash", [](char *, const char **) { EXPECT_EQ(VStrHash(nullptr, 0, 0), 0u); }},
        {"tokenize cursor", [](char *b, const char **c) { VStrTokenize(c, b, 8, " ", nullptr); }},
        {"tokenize separators", [](char *b, const char **) {
             const char *t = "a b";
             VStrTokenize(&t, b, 8, nullptr, nullptr);
         }},
    };
    for (const Call &call : calls) {
        // Without the reset, the error left by the previous call would satisfy the check for this
        // one.
        VErrSetLastError(0);
        call.run(buf, &cursor);
        EXPECT_EQ(VErrGetLastError(), (DWORD)ERROR_INVALID_PARAMETER) << call.what;
        EXPECT_STREQ(buf, "keep") << call.what;
    }
}

TEST(Str, MemoryHelpers)
{
    unsigned char a[8] = {1, 2, 3, 4, 5, 6, 7, 8}, b[8] = {0};
    VMemCopy(b, a, 8);
    EXPECT_EQ(memcmp(a, b, 8), 0);
    // The size comes before the value, the reverse of memset. Bytes 0 to 3 become 0xAB and byte 4
    // keeps its 5.
    VMemFill(b, 4, 0xAB);
    EXPECT_EQ(b[3], 0xAB);
    EXPECT_EQ(b[4], 5);
    // Clears bytes 1 and 2; their neighbours 0 and 3 show that the range was kept.
    VMemZero(b + 1, 2);
    EXPECT_EQ(b[0], 0xAB);
    EXPECT_EQ(b[1], 0);
    EXPECT_EQ(b[3], 0xAB);
    EXPECT_NE(VGetInstance(), nullptr);
}

}  // namespace
