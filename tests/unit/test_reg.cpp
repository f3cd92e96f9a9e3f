/*
 * test_reg.cpp -- the library's registry calls: base keys, the user hive
 * first with the machine's as fallback, the conversions and bad arguments.
 * They run against Wine's registry on the Windows face and the hive files
 * on POSIX.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "testutil.h"
#include "vellum/err/err.h"
#include "vellum/os/registry.h"
#include "vellum/reg/reg.h"

namespace {

/* Tests run in parallel processes that share one registry under Wine, so
 * every test works below a key of its own name. */
std::string g_key, g_fullKey, g_root;
// Both point into the strings above, so they hold good only until the next SetUp. They are globals
// because the capture-free lambdas of the bad-argument test can't reach fixture members. kKey is
// relative to a base key, for the VReg calls; kFullKey starts at the hive root, for the VOsReg
// calls.
const char *kKey;
const char *kFullKey;

class Reg : public ::testing::Test {
protected:
    void SetUp() override
    {
        // g_root comes first because the other paths and Clean are built from it, and the pointers
        // are taken only after their strings have their final text.
        g_root = "VellumTest\\" + CurrentTestName();
        g_key = g_root + "\\Reg";
        g_fullKey = "Software\\Korvane Entertainment\\" + g_key;
        kKey = g_key.c_str();
        kFullKey = g_fullKey.c_str();
        Clean();
    }
    void TearDown() override { Clean(); }
    // Works on g_root rather than g_key, so sibling keys such as Patch go too. Results are
    // ignored: on a first run there is nothing to delete. The machine's Farcall tree isn't
    // covered, so a test that saves there must extend this.
    static void Clean()
    {
        std::string korvane = "Software\\Korvane Entertainment\\" + g_root;
        std::string farcall = "Software\\Farcall\\" + g_root;
        VOsRegDeleteTree(HKEY_CURRENT_USER, korvane.c_str());
        VOsRegDeleteTree(HKEY_LOCAL_MACHINE, korvane.c_str());
        VOsRegDeleteTree(HKEY_CURRENT_USER, farcall.c_str());
    }
    /* Type and bytes of a value as the platform stores it. */
    static bool Raw(HKEY root, const char *path, const char *name, DWORD *type, std::string *bytes)
    {
        HKEY key;
        if (VOsRegOpenKey(root, path, KEY_READ, &key) != ERROR_SUCCESS)
            return false;
        char data[512];
        // Goes in as the room in data and comes back as the number of bytes stored.
        DWORD size = sizeof data;
        LONG rc = VOsRegQueryValue(key, name, type, data, &size);
        // Closed before rc is looked at, so a missing value doesn't leak the key.
        VOsRegCloseKey(key);
        if (rc != ERROR_SUCCESS)
            return false;
        // The explicit length keeps embedded and trailing NULs, which the callers compare.
        bytes->assign(data, size);
        return true;
    }
};

TEST_F(Reg, ReadsFallBackFromTheUserToTheMachine)
{
    ASSERT_TRUE(VRegSaveString(kKey, "OnlyMachine", VREG_FLAG_MACHINE, "machine"));
    char buf[32];
    EXPECT_TRUE(VRegLoadString(kKey, "OnlyMachine", 0, buf, sizeof buf));
    EXPECT_STREQ(buf, "machine");
    // The value is still in the machine's hive; USER_ONLY stops the search before it gets there,
    // so the user hive's "not found" is what the caller sees.
    EXPECT_FALSE(VRegLoadString(kKey, "OnlyMachine", VREG_FLAG_USER_ONLY, buf, sizeof buf));
    EXPECT_EQ(VErrGetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);

    /* The user's value wins over the machine's; MACHINE skips the user. */
    ASSERT_TRUE(VRegSaveString(kKey, "OnlyMachine", 0, "user"));
    EXPECT_TRUE(VRegLoadString(kKey, "OnlyMachine", 0, buf, sizeof buf));
    EXPECT_STREQ(buf, "user");
    EXPECT_TRUE(VRegLoadString(kKey, "OnlyMachine", VREG_FLAG_MACHINE, buf, sizeof buf));
    EXPECT_STREQ(buf, "machine");
}

TEST_F(Reg, BothHivesExcludedFailsWith1011)
{
    // Stored in the user's hive so that the failures below can't come from a missing value.
    ASSERT_TRUE(VRegSaveDword(kKey, "Number", 0, 7));
    DWORD n = 99;
    char buf[16] = "keep";
    // Each flag rules out the other's hive: MACHINE skips the user's, USER_ONLY the machine's.
    // Together they leave none to open.
    EXPECT_FALSE(VRegLoadDword(kKey, "Number", VREG_FLAG_USER_ONLY | VREG_FLAG_MACHINE, &n));
    EXPECT_EQ(VErrGetLastError(), (DWORD)ERROR_CANTOPEN);
    EXPECT_FALSE(VRegLoadString(kKey, "Number", VREG_FLAG_USER_ONLY | VREG_FLAG_MACHINE, buf, sizeof buf));
    EXPECT_EQ(VErrGetLastError(), (DWORD)ERROR_CANTOPEN);
    EXPECT_EQ(n, 99u);
    EXPECT_STREQ(buf, "keep");
#ifndef _WIN32
    /* Not even a damaged hive is looked at. */
    const char *dir = getenv("VELLUM_REGISTRY_DIR");
    // Must stop the test here, since building a std::string from a null pointer is undefined.
    ASSERT_NE(dir, nullptr);
    std::string user = std::string(dir) + "/HKEY_CURRENT_USER.reg";
    std::string saved = ReadWholeFile(user);
    WriteWholeFile(user, "not a registry file\r\n");
    EXPECT_FALSE(VRegLoadDword(kKey, "Number", VREG_FLAG_USER_ONLY | VREG_FLAG_MACHINE, &n));
    EXPECT_EQ(VErrGetLastError(), (DWORD)ERROR_CANTOPEN);
    // The counter-check: with one hive allowed, the same damaged file is read and reported, so the
    // 1011 above really came before any reading.
    EXPECT_FALSE(VRegLoadDword(kKey, "Number", VREG_FLAG_USER_ONLY, &n));
    EXPECT_EQ(VErrGetLastError(), (DWORD)ERROR_BADDB);
    // Put back before TearDown, whose Clean has to work on this hive.
    WriteWholeFile(user, saved);
#endif
}

struct NumberCase {
    // Becomes the suffix of the test's name, so it must be unique and made of letters and digits.
    const char *label;
    const char *text;
    DWORD value;
};

class NumberTexts : public Reg, public ::testing::WithParamInterface<NumberCase> {};

TEST_P(NumberTexts, StringsBecomeNumbersWithAutomaticBase)
{
    ASSERT_TRUE(VRegSaveString(kKey, "Text", 0, GetParam().text));
    // Differs from every expected value, so a load that left n alone would fail even the cases
    // that expect 0.
    DWORD n = 12345;
    EXPECT_TRUE(VRegLoadDword(kKey, "Text", 0, &n));
    EXPECT_EQ(n, GetParam().value);
}

// A leading 0x means base 16 and a leading 0 base 8, and reading ends at the first character that
// is no digit of that base: "0789" is octal, takes 7, stops at 8 and gives 7. Text without digits
// still loads, as 0.
INSTANTIATE_TEST_SUITE_P(Reg, NumberTexts, ::testing::Values(
    NumberCase{"hex", "0x10", 16},
    NumberCase{"hexUpper", "0XfF", 255},
    NumberCase{"octal", "010", 8},
    NumberCase{"octalStopsAt8", "0789", 7},
    NumberCase{"decimal", "10", 10},
    NumberCase{"trailingText", "12abc", 12},
    NumberCase{"noDigits", "abc", 0},
    NumberCase{"empty", "", 0},
    NumberCase{"largest", "4294967295", 4294967295u}),
    [](const ::testing::TestParamInfo<NumberCase> &i) { return std::string(i.param.label); });

TEST_F(Reg, NumbersAndTextsConvert)
{
    ASSERT_TRUE(VRegSaveDword(kKey, "One", 0, 1));
    char buf[16];
    EXPECT_TRUE(VRegLoadString(kKey, "One", 0, buf, sizeof buf));
    EXPECT_STREQ(buf, "1");
    // Above the signed range: formatted as signed it would begin "-29", not "400".
    ASSERT_TRUE(VRegSaveDword(kKey, "Big", 0, 4000000000u));
    DWORD n = 0;
    EXPECT_TRUE(VRegLoadDword(kKey, "Big", 0, &n));
    EXPECT_EQ(n, 4000000000u);
    // Room for three digits and the NUL. A number's text is cut with success, whereas a stored
    // string that doesn't fit fails.
    EXPECT_TRUE(VRegLoadString(kKey, "Big", 0, buf, 4));
    EXPECT_STREQ(buf, "400");     /* the text is cut to the buffer */

    /* A binary value is neither text nor number: the result is left. */
    ASSERT_TRUE(VRegSaveData(kKey, "Blob", 0, "\x01\x02\x03", 3));
    n = 77;
    EXPECT_TRUE(VRegLoadDword(kKey, "Blob", 0, &n));
    EXPECT_EQ(n, 77u);
}

TEST_F(Reg, SmallBufferGives234FromTheLastHiveTried)
{
    // Needs 11 bytes with its NUL, against a buffer of 4.
    ASSERT_TRUE(VRegSaveString(kKey, "Ten", 0, "0123456789"));
    char buf[4];
    EXPECT_FALSE(VRegLoadString(kKey, "Ten", VREG_FLAG_USER_ONLY, buf, sizeof buf));
    EXPECT_EQ(VErrGetLastError(), (DWORD)ERROR_MORE_DATA);
    /* Without USER_ONLY the machine hive is tried next: its error stands. */
    EXPECT_FALSE(VRegLoadString(kKey, "Ten", 0, buf, sizeof buf));
    EXPECT_EQ(VErrGetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);

    /* A string always ends inside the buffer, even one stored without NUL. */
    HKEY key;
    ASSERT_EQ(VOsRegCreateKey(HKEY_CURRENT_USER, kFullKey, KEY_WRITE, &key), ERROR_SUCCESS);
    // Written through the platform layer because VRegSaveString stores the NUL; the size 4 leaves
    // it out.
    ASSERT_EQ(VOsRegSetValue(key, "NoNul", REG_SZ, "abcd", 4), ERROR_SUCCESS);
    VOsRegCloseKey(key);
    char five[5];
    // The filler makes a missing terminator show, as the fifth byte would otherwise be '#'.
    memset(five, '#', sizeof five);
    EXPECT_TRUE(VRegLoadString(kKey, "NoNul", 0, five, sizeof five));
    EXPECT_STREQ(five, "abcd");
}

TEST_F(Reg, SavesPickBaseKeyHiveAndType)
{
    std::string patch = g_root + "\\Patch";
    std::string farcallPatch = "Software\\Farcall\\" + patch;
    ASSERT_TRUE(VRegSaveString(patch.c_str(), "Launcher", VREG_FLAG_FARCALL, "C:\\x.exe"));
    DWORD type = 0;
    std::string bytes;
    ASSERT_TRUE(Raw(HKEY_CURRENT_USER, farcallPatch.c_str(), "Launcher", &type, &bytes));
    EXPECT_EQ(type, (DWORD)REG_SZ);
    EXPECT_EQ(bytes, std::string("C:\\x.exe", 9));   /* with its NUL */

    // The written \0 and the literal's own make the two NULs that end a REG_MULTI_SZ list; sizeof
    // counts both, strlen would drop them.
    const char list[] = "C:\\Games\\prepatch.exe\0";
    ASSERT_TRUE(VRegSaveData(patch.c_str(), "Patches", VREG_FLAG_FARCALL | VREG_FLAG_MULTI_SZ,
                             list, sizeof list));
    ASSERT_TRUE(Raw(HKEY_CURRENT_USER, farcallPatch.c_str(), "Patches", &type, &bytes));
    EXPECT_EQ(type, (DWORD)REG_MULTI_SZ);
    EXPECT_EQ(bytes, std::string(list, sizeof list));

    ASSERT_TRUE(VRegSaveDword(kKey, "Flushed", VREG_FLAG_MACHINE | VREG_FLAG_FLUSH, 5));
    ASSERT_TRUE(Raw(HKEY_LOCAL_MACHINE, kFullKey, "Flushed", &type, &bytes));
    EXPECT_EQ(type, (DWORD)REG_DWORD);
    // The length is given because the literal would otherwise end at its first NUL. The number 5
    // is stored low byte first.
    EXPECT_EQ(bytes, std::string("\x05\0\0\0", 4));
    EXPECT_FALSE(Raw(HKEY_CURRENT_USER, kFullKey, "Flushed", &type, &bytes));

    // ABSOLUTE takes the path without putting a base key before it. With null data the size of 40
    // is not used.
    ASSERT_TRUE(VRegSaveData(kFullKey, "Absolute", VREG_FLAG_ABSOLUTE, NULL, 40));
    ASSERT_TRUE(Raw(HKEY_CURRENT_USER, kFullKey, "Absolute", &type, &bytes));
    EXPECT_EQ(type, (DWORD)REG_BINARY);
    EXPECT_EQ(bytes, std::string(1, '\0'));   /* no data: an empty string */
}

TEST_F(Reg, KeyPathLongerThan259CharactersIsRefused)
{
    /* Two keys alike in their first 259 characters stay apart: neither is
     * cut to the other, a path that does not fit is refused. */
    std::string base = "Software\\Korvane Entertainment\\";
    // The limit counts the base key as well: its 31 characters leave 228 for g_root, the backslash
    // and the filler.
    std::string fits = g_root + "\\" + std::string(259 - base.size() - g_root.size() - 1, 'k');
    ASSERT_EQ(base.size() + fits.size(), 259u);
    ASSERT_TRUE(VRegSaveDword(fits.c_str(), "V", 0, 3));
    DWORD type;
    std::string bytes;
    EXPECT_TRUE(Raw(HKEY_CURRENT_USER, (base + fits).c_str(), "V", &type, &bytes));

    // One character over, at 260 with the base. Cut to 259, both would name the key just saved,
    // and the first call below would replace its 3 with 4.
    std::string a = fits + "A", b = fits + "B";
    std::string absolute = base + a;
    struct Call {
        const char *what;
        std::function<BOOL()> run;
    } calls[] = {
        {"save dword", [&] { return VRegSaveDword(a.c_str(), "V", 0, 4); }},
        {"save string", [&] { return VRegSaveString(b.c_str(), "V", 0, "x"); }},
        {"save data", [&] { return VRegSaveData(a.c_str(), "V", 0, "x", 1); }},
        {"save farcall", [&] { return VRegSaveDword((std::string(300, 'f')).c_str(), "V", VREG_FLAG_FARCALL, 1); }},
        {"save absolute", [&] { return VRegSaveDword(absolute.c_str(), "V", VREG_FLAG_ABSOLUTE, 1); }},
        {"load dword", [&] { DWORD n; return VRegLoadDword(a.c_str(), "V", 0, &n); }},
        {"load string", [&] { char t[8]; return VRegLoadString(b.c_str(), "V", 0, t, sizeof t); }},
    };
    for (const Call &c : calls) {
        // Cleared each time, so an error left by the call before can't pass for this one's.
        VErrSetLastError(0);
        EXPECT_FALSE(c.run()) << c.what;
        EXPECT_EQ(VErrGetLastError(), (DWORD)ERROR_INVALID_PARAMETER) << c.what;
    }
    DWORD n = 0;
    EXPECT_TRUE(VRegLoadDword(fits.c_str(), "V", 0, &n));
    EXPECT_EQ(n, 3u);   /* the key that fits kept its value */
}

TEST_F(Reg, LoadsOfOtherTypesEndInsideTheBuffer)
{
    HKEY key;
    ASSERT_EQ(VOsRegCreateKey(HKEY_CURRENT_USER, kFullKey, KEY_WRITE, &key), ERROR_SUCCESS);
    ASSERT_EQ(VOsRegSetValue(key, "Blob", REG_BINARY, "ABCDEFGH", 8), ERROR_SUCCESS);
    // Two bytes under a four-byte type: too short to format as a number, so a string load yields
    // the bytes themselves, '1' and '2'.
    ASSERT_EQ(VOsRegSetValue(key, "Short", REG_DWORD, "\x31\x32", 2), ERROR_SUCCESS);
    VOsRegCloseKey(key);

    struct {
        const char *value;
        DWORD size;
        const char *text;
    } cases[] = {
        {"Blob", 8, "ABCDEFG"},   /* fills the buffer: its last byte ends it */
        {"Blob", 12, "ABCDEFGH"},
        {"Short", 2, "1"},
        {"Short", 8, "12"},
    };
    for (auto &c : cases) {
        // Larger than the biggest size in the table, 12, so buf[c.size] is a real byte that must
        // keep its filler.
        char buf[16];
        memset(buf, '#', sizeof buf);
        EXPECT_TRUE(VRegLoadString(kKey, c.value, 0, buf, c.size)) << c.value << c.size;
        EXPECT_STREQ(buf, c.text) << c.value << c.size;
        EXPECT_EQ(buf[c.size], '#') << "nothing written past the buffer";
    }

    /* A number stored in fewer than four bytes is not read as one. */
    DWORD n = 77;
    VErrSetLastError(0);
    // Unlike a binary value, whose load succeeds and leaves n, a REG_DWORD of the wrong length is
    // an error.
    EXPECT_FALSE(VRegLoadDword(kKey, "Short", 0, &n));
    EXPECT_EQ(VErrGetLastError(), (DWORD)ERROR_INVALID_DATA);
    EXPECT_EQ(n, 77u);
}

TEST_F(Reg, MissingNamesAndPointersGive87AndTouchNothing)
{
    // Static, so that the lambdas can use them without captures and still convert to plain
    // function pointers. They are set again below because statics outlive a single run.
    static char buf[8];
    static DWORD n;
    strcpy(buf, "keep");
    n = 5;
    struct Call {
        const char *what;
        BOOL (*run)();
    } calls[] = {
        {"load empty key", [] { return VRegLoadString("", "V", 0, buf, sizeof buf); }},
        {"load null value", [] { return VRegLoadString(kKey, nullptr, 0, buf, sizeof buf); }},
        {"load null buffer", [] { return VRegLoadString(kKey, "V", 0, nullptr, 8); }},
        {"load zero size", [] { return VRegLoadString(kKey, "V", 0, buf, 0); }},
        {"dword null result", [] { return VRegLoadDword(kKey, "V", 0, nullptr); }},
        {"dword empty value", [] { return VRegLoadDword(kKey, "", 0, &n); }},
        {"save empty value", [] { return VRegSaveString(kKey, "", 0, "x"); }},
        {"save null text", [] { return VRegSaveString(kKey, "V", 0, nullptr); }},
        {"save data null key", [] { return VRegSaveData(nullptr, "V", 0, "x", 1); }},
        {"save dword empty key", [] { return VRegSaveDword("", "V", 0, 1); }},
    };
    for (const Call &c : calls) {
        VErrSetLastError(0);
        EXPECT_FALSE(c.run()) << c.what;
        EXPECT_EQ(VErrGetLastError(), (DWORD)ERROR_INVALID_PARAMETER) << c.what;
    }
    EXPECT_STREQ(buf, "keep");
    EXPECT_EQ(n, 5u);
    HKEY key;
    // Some of the refused saves had a valid key and a bad value, so this shows that arguments are
    // checked before the key is created.
    EXPECT_EQ(VOsRegOpenKey(HKEY_CURRENT_USER, kFullKey, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
}

}  // namespace
