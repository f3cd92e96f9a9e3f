/*
 * test_osregistry.cpp -- the platform layer's registry calls: keys, values
 * of every type, the error codes a Windows program sees, and on POSIX the
 * hive files themselves (their text form, version 5 exports, damaged files,
 * several processes writing at once).
 *
 * Every test works below HKEY_CURRENT_USER\Software\VellumTest\<test>; on
 * Windows the key is deleted afterwards, on POSIX each test has a registry
 * directory of its own.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#endif

#include "testutil.h"
#include "vellum/os/registry.h"

namespace {

/* The bytes of a literal with its NUL (Z) or without it (R). */
template <size_t N> std::string Z(const char (&s)[N]) { return std::string(s, N); }
// The length comes from the array type, not from strlen, so NULs inside the literal survive:
// R("a\0b") is 3 bytes, and Z of the same literal is 4.
template <size_t N> std::string R(const char (&s)[N]) { return std::string(s, N - 1); }

/* A scratch key for one test: HKCU\Software\VellumTest\<test name>. */
class OsRegistry : public ::testing::Test {
protected:
    // Points the registry at an empty scratch directory before the first registry call, then
    // clears the test's key. The result of the delete is ignored because the key is normally
    // absent, which gives ERROR_FILE_NOT_FOUND; on Windows the delete matters when an aborted run
    // left the key behind.
    void SetUp() override
    {
#ifndef _WIN32
        // Copied into a string because a later setenv may invalidate the pointer from getenv. An
        // unset variable and an empty one both become "", and TearDown unsets the variable in both
        // cases.
        saved_ = getenv("VELLUM_REGISTRY_DIR") ? getenv("VELLUM_REGISTRY_DIR") : "";
        dir_ = new ScratchDir();
        setenv("VELLUM_REGISTRY_DIR", dir_->system().c_str(), 1);
#endif
        base_ = "Software\\VellumTest\\" + CurrentTestName();
        VOsRegDeleteTree(HKEY_CURRENT_USER, base_.c_str());
    }

    // The order matters: the key must go while the variable still names the scratch directory, or
    // the delete would reach the registry of whoever runs the tests. Its result is ignored because
    // a damaged-hive test ends with a file on which the delete returns ERROR_BADDB.
    void TearDown() override
    {
        VOsRegDeleteTree(HKEY_CURRENT_USER, base_.c_str());
#ifndef _WIN32
        delete dir_;
        if (saved_.empty())
            unsetenv("VELLUM_REGISTRY_DIR");
        else
            setenv("VELLUM_REGISTRY_DIR", saved_.c_str(), 1);
#endif
    }

    // The result is relative to HKEY_CURRENT_USER. The name may itself be a path of several
    // levels, such as "A\\B\\C".
    std::string Sub(const std::string &name) const { return base_ + "\\" + name; }

    // A failure is recorded with EXPECT and does not stop the test, so the caller then goes on
    // with the handle as the failed call left it. The caller closes the returned key.
    HKEY Create(const std::string &path, DWORD access = KEY_READ | KEY_WRITE)
    {
        HKEY key = NULL;
        EXPECT_EQ(VOsRegCreateKey(HKEY_CURRENT_USER, path.c_str(), access, &key),
                  ERROR_SUCCESS) << path;
        return key;
    }

    /* The value's type and bytes, or the error code of the query. */
    LONG Query(HKEY key, const char *name, DWORD *type, std::string *data)
    {
        // Two calls are needed: the first passes no buffer and only learns the size, the second
        // fetches the bytes. The key therefore needs KEY_READ, and on an error neither the
        // caller's type nor its data is assigned here from a partial result.
        DWORD size = 0;
        LONG rc = VOsRegQueryValue(key, name, NULL, NULL, &size);
        if (rc != ERROR_SUCCESS)
            return rc;
        // The extra byte keeps buffer.data() from being NULL for an empty value; a NULL buffer
        // would turn the second call into another size query. The size passed on is still the real
        // one.
        std::vector<char> buffer(size + 1);
        rc = VOsRegQueryValue(key, name, type, buffer.data(), &size);
        if (rc == ERROR_SUCCESS)
            data->assign(buffer.data(), size);
        return rc;
    }

#ifndef _WIN32
    // Each root key has a file of its own in the registry directory, named after the root. Tests
    // read and write this file directly to check or prepare what the registry calls see.
    std::string HivePath() const { return dir_->system() + "/HKEY_CURRENT_USER.reg"; }
    // Owned by the fixture from SetUp to TearDown. Tests that redirect VELLUM_REGISTRY_DIR set it
    // back to this directory before they end, because TearDown still makes a registry call.
    ScratchDir *dir_ = nullptr;
    std::string saved_;
#endif
    std::string base_;
};

/* ---- values of every type, round trip ---------------------------------- */

struct ValueCase {
    // Becomes the last part of the test's name, so it has to be unique and made of letters, digits
    // or underscores, as GoogleTest requires.
    const char *label;
    // An empty name stands for the key's default value.
    const char *name;
    DWORD type;
    // The exact bytes to store and to get back, including a string's final NUL. A std::string
    // holds them because its length does not depend on NULs.
    std::string data;
};

class OsRegistryValues : public OsRegistry,
                         public ::testing::WithParamInterface<ValueCase> {};

// Byte i is (i * 7 + 3) modulo 256: 3, 10, 17 and so on, with i = 36 giving 255 and i = 37
// wrapping to 6. As 7 is odd, the first 256 bytes take every value once, NUL, quote and line
// breaks included. At 300 bytes the value also needs several continuation lines in a hive file.
std::string LongBinary()
{
    std::string s;
    for (int i = 0; i < 300; i++)
        s += (char)(i * 7 + 3);
    return s;
}

// Writes through one handle and reads through another, so the value has to come from what was
// stored and not from state of the first handle. The same value is then deleted, which checks that
// the delete finds each kind of name, such as the empty one and the one with a quote.
TEST_P(OsRegistryValues, SetThenQueryInAnotherOpen)
{
    const ValueCase &c = GetParam();
    // KEY_WRITE alone must be enough to set a value; reading back happens through the second open.
    HKEY key = Create(Sub("Values"), KEY_WRITE);
    ASSERT_EQ(VOsRegSetValue(key, c.name, c.type, c.data.data(), (DWORD)c.data.size()),
              ERROR_SUCCESS);
    ASSERT_EQ(VOsRegCloseKey(key), ERROR_SUCCESS);

    ASSERT_EQ(VOsRegOpenKey(HKEY_CURRENT_USER, Sub("Values").c_str(), KEY_READ, &key),
              ERROR_SUCCESS);
    DWORD type = 0;
    std::string data;
    ASSERT_EQ(Query(key, c.name, &type, &data), ERROR_SUCCESS);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(data, c.data);

    EXPECT_EQ(VOsRegDeleteValue(key, c.name), ERROR_ACCESS_DENIED);  /* read-only key */
    EXPECT_EQ(VOsRegCloseKey(key), ERROR_SUCCESS);
    // Both rights are needed here: write for the delete, and read for the query that proves the
    // value is gone. With KEY_WRITE alone that query would give ERROR_ACCESS_DENIED instead.
    key = Create(Sub("Values"), KEY_WRITE | KEY_READ);
    EXPECT_EQ(VOsRegDeleteValue(key, c.name), ERROR_SUCCESS);
    EXPECT_EQ(Query(key, c.name, &type, &data), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(VOsRegCloseKey(key), ERROR_SUCCESS);
}

// Three strings, "a.dat", "b dir\\c.dat" and "last". The octal escape \0 stops before the b, which
// belongs to the text. The written \0 at the end plus the literal's own NUL form the double NUL
// that closes a REG_MULTI_SZ, 24 bytes in all.
const char kMulti[] = "a.dat\0b dir\\c.dat\0last\0";
const char kEmbeddedNul[] = "a\0b";
// The number 0xDEADBEEF in little-endian order, the byte order of REG_DWORD data.
const BYTE kDword[] = {0xEF, 0xBE, 0xAD, 0xDE};
// The number 0x1122334455667788, lowest byte first. Eight different bytes make a swapped order
// visible.
const BYTE kQword[] = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};

// The rows cover data that does not fit the usual form of its type: a REG_DWORD of two bytes, a
// REG_SZ with a NUL inside, a type number outside the predefined ones and a value of no bytes.
// Note that Z("") is one NUL byte while std::string() is nothing at all; both lengths must survive
// the round trip.
INSTANTIATE_TEST_SUITE_P(OsRegistry, OsRegistryValues, ::testing::Values(
    ValueCase{"plainString", "Name", REG_SZ, Z("C:\\Games\\Ironvale 2")},
    ValueCase{"quotesAndBackslashes", "Quote", REG_SZ,
              Z("He said \"hi\" \\ ok\\")},
    ValueCase{"lineBreaks", "Lines", REG_SZ, Z("one\r\ntwo\nthree\r")},
    ValueCase{"cp1252", "Caf\xe9", REG_SZ, Z("Caf\xe9 \x80 \x9c\xff")},
    ValueCase{"emptyString", "Empty", REG_SZ, Z("")},
    ValueCase{"stringWithNul", "Nul", REG_SZ, Z(kEmbeddedNul)},
    ValueCase{"defaultValue", "", REG_SZ, Z("Default text")},
    ValueCase{"quotedName", "Na\"me\\x", REG_SZ, Z("v")},
    ValueCase{"expandString", "Path", REG_EXPAND_SZ, Z("%SystemRoot%\\x")},
    ValueCase{"multiString", "Files", REG_MULTI_SZ, Z(kMulti)},
    ValueCase{"emptyMultiString", "NoFiles", REG_MULTI_SZ, Z("")},
    ValueCase{"dword", "Version", REG_DWORD, std::string((const char *)kDword, 4)},
    ValueCase{"shortDword", "Odd", REG_DWORD, R("\x01\x02")},
    ValueCase{"qword", "Q", REG_QWORD, std::string((const char *)kQword, 8)},
    ValueCase{"longBinary", "Blob", REG_BINARY, LongBinary()},
    ValueCase{"emptyBinary", "Nothing", REG_BINARY, std::string()},
    ValueCase{"none", "None", REG_NONE, R("\x00\x01")},
    ValueCase{"bigEndian", "Big", REG_DWORD_BIG_ENDIAN, R("\x00\x00\x01\x02")},
    ValueCase{"ownType", "Own", 0x12345, R("\xff\xfe")}),
    [](const ::testing::TestParamInfo<ValueCase> &i) { return std::string(i.param.label); });

/* ---- keys and error codes ----------------------------------------------- */

TEST_F(OsRegistry, MissingKeysAndValuesGiveFileNotFound)
{
    HKEY key = (HKEY)1;
    EXPECT_EQ(VOsRegOpenKey(HKEY_CURRENT_USER, Sub("Missing").c_str(), KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(VOsRegDeleteTree(HKEY_CURRENT_USER, Sub("Missing").c_str()),
              ERROR_FILE_NOT_FOUND);
    key = Create(Sub("Here"));
    DWORD type, size = 4;
    char buffer[4];
    EXPECT_EQ(VOsRegQueryValue(key, "Absent", &type, buffer, &size), ERROR_FILE_NOT_FOUND);
    // A NULL name asks for the default value, which a new key does not have.
    EXPECT_EQ(VOsRegQueryValue(key, NULL, &type, buffer, &size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(VOsRegDeleteValue(key, "Absent"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(VOsRegCloseKey(key), ERROR_SUCCESS);
}

TEST_F(OsRegistry, SmallBufferGivesMoreDataAndTheSize)
{
    HKEY key = Create(Sub("Buffer"));
    // Eleven bytes are ten digits and the NUL; the sizes expected below count that NUL.
    ASSERT_EQ(VOsRegSetValue(key, "Text", REG_SZ, "0123456789", 11), ERROR_SUCCESS);
    char buffer[16] = "untouched";
    // The size is read as the buffer's capacity and written as the size needed: 4 goes in, 11
    // comes out. The type is reported even though the data did not fit.
    DWORD type = 0, size = 4;
    EXPECT_EQ(VOsRegQueryValue(key, "Text", &type, buffer, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 11u);
    EXPECT_EQ(type, (DWORD)REG_SZ);
    // Without a buffer the incoming size is no capacity, so 0 gives success and the needed size
    // rather than ERROR_MORE_DATA.
    size = 0;
    EXPECT_EQ(VOsRegQueryValue(key, "Text", NULL, NULL, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 11u);
    // A buffer of exactly the stored size is enough; no spare byte is asked for.
    size = 11;
    EXPECT_EQ(VOsRegQueryValue(key, "Text", NULL, buffer, &size), ERROR_SUCCESS);
    EXPECT_STREQ(buffer, "0123456789");
    // With neither buffer nor size the call still succeeds, so a caller can ask just for the type
    // or for the value's existence.
    EXPECT_EQ(VOsRegQueryValue(key, "Text", &type, NULL, NULL), ERROR_SUCCESS);
    EXPECT_EQ(VOsRegCloseKey(key), ERROR_SUCCESS);
}

TEST_F(OsRegistry, NamesCompareWithoutCase)
{
    HKEY key = Create(Sub("MixedCase\\Caf\xe9"));
    ASSERT_EQ(VOsRegSetValue(key, "ValueName", REG_SZ, "one", 4), ERROR_SUCCESS);
    // Differs from the first name only in case, so it replaces the data of that value instead of
    // adding a second one. The query below must give "two".
    ASSERT_EQ(VOsRegSetValue(key, "VALUENAME", REG_SZ, "two", 4), ERROR_SUCCESS);
    ASSERT_EQ(VOsRegSetValue(key, "\xe9t\xe9", REG_SZ, "three", 6), ERROR_SUCCESS);
    EXPECT_EQ(VOsRegCloseKey(key), ERROR_SUCCESS);

    // 0xE9 and 0xC9 are the small and the capital e with acute accent in code page 1252. Folding
    // only A to Z would miss this key and the value name further down.
    ASSERT_EQ(VOsRegOpenKey(HKEY_CURRENT_USER, Sub("mixedcase\\CAF\xc9").c_str(), KEY_READ,
                            &key), ERROR_SUCCESS);
    DWORD type;
    std::string data;
    EXPECT_EQ(Query(key, "valuename", &type, &data), ERROR_SUCCESS);
    EXPECT_EQ(data, Z("two"));
    EXPECT_EQ(Query(key, "\xc9T\xc9", &type, &data), ERROR_SUCCESS);
    EXPECT_EQ(data, Z("three"));
    EXPECT_EQ(VOsRegCloseKey(key), ERROR_SUCCESS);
#ifndef _WIN32
    /* The first spelling of each name stays. */
    std::string text = ReadWholeFile(HivePath());
    EXPECT_NE(text.find("\\MixedCase\\Caf\xe9]"), std::string::npos);
    EXPECT_NE(text.find("\"ValueName\"=\"two\""), std::string::npos);
    // Were the second spelling stored, by renaming the value or by adding one, it would show up
    // here.
    EXPECT_EQ(text.find("VALUENAME"), std::string::npos);
#endif
}

TEST_F(OsRegistry, CreateMakesParentsAndOpensExisting)
{
    HKEY key = Create(Sub("A\\B\\C"));
    ASSERT_EQ(VOsRegSetValue(key, "Deep", REG_DWORD, kDword, 4), ERROR_SUCCESS);
    EXPECT_EQ(VOsRegCloseKey(key), ERROR_SUCCESS);
    // Only the deepest key was created by name, so the shorter paths show that the parents became
    // real keys. The last path shows that one trailing backslash is ignored.
    for (const char *path : {"A", "A\\B", "A\\B\\C", "A\\B\\C\\"}) {
        EXPECT_EQ(VOsRegOpenKey(HKEY_CURRENT_USER, Sub(path).c_str(), KEY_READ, &key),
                  ERROR_SUCCESS) << path;
        EXPECT_EQ(VOsRegCloseKey(key), ERROR_SUCCESS);
    }
    /* Opening below an opened key, and creating what exists, keep values. */
    HKEY parent;
    ASSERT_EQ(VOsRegOpenKey(HKEY_CURRENT_USER, Sub("A").c_str(), KEY_READ, &parent),
              ERROR_SUCCESS);
    // The parent was opened with KEY_READ only. That suffices because B\C already exists and
    // nothing has to be written.
    ASSERT_EQ(VOsRegCreateKey(parent, "B\\C", KEY_READ, &key), ERROR_SUCCESS);
    DWORD type;
    std::string data;
    EXPECT_EQ(Query(key, "Deep", &type, &data), ERROR_SUCCESS);
    EXPECT_EQ(type, (DWORD)REG_DWORD);
    EXPECT_EQ(VOsRegCloseKey(key), ERROR_SUCCESS);
    // Open does not create: a missing last part under an existing parent gives an error, unlike
    // the create call above.
    EXPECT_EQ(VOsRegOpenKey(parent, "B\\Missing", KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(VOsRegCloseKey(parent), ERROR_SUCCESS);
}

TEST_F(OsRegistry, PathFormsAndBadHandles)
{
    HKEY key;
    // A leading backslash is refused by both create and open, although extra backslashes in the
    // middle or at the end are accepted.
    EXPECT_EQ(VOsRegCreateKey(HKEY_CURRENT_USER, ("\\" + base_).c_str(), KEY_WRITE, &key),
              ERROR_BAD_PATHNAME);
    EXPECT_EQ(VOsRegOpenKey(HKEY_CURRENT_USER, ("\\" + base_).c_str(), KEY_READ, &key),
              ERROR_BAD_PATHNAME);
    /* Runs of backslashes count as one, trailing ones as none. */
    key = Create(Sub("x\\\\y\\\\"));
    EXPECT_EQ(VOsRegCloseKey(key), ERROR_SUCCESS);
    EXPECT_EQ(VOsRegOpenKey(HKEY_CURRENT_USER, Sub("x\\y").c_str(), KEY_READ, &key),
              ERROR_SUCCESS);
    HKEY same;
    // An empty path opens the same key again under a handle of its own, so both handles are
    // closed.
    EXPECT_EQ(VOsRegOpenKey(key, "", KEY_READ, &same), ERROR_SUCCESS);
    EXPECT_EQ(VOsRegCloseKey(same), ERROR_SUCCESS);
    EXPECT_EQ(VOsRegCloseKey(key), ERROR_SUCCESS);
    /* Brackets and blanks are ordinary characters of a name. */
    key = Create(Sub("a]b [c] "));
    // The value makes the later query meaningful: it can succeed only if the name with the inner
    // bracket and the trailing blank led back to this very key.
    ASSERT_EQ(VOsRegSetValue(key, "v", REG_SZ, "x", 2), ERROR_SUCCESS);
    EXPECT_EQ(VOsRegCloseKey(key), ERROR_SUCCESS);
    ASSERT_EQ(VOsRegOpenKey(HKEY_CURRENT_USER, Sub("A]B [C] ").c_str(), KEY_READ, &key),
              ERROR_SUCCESS);
    DWORD size = 0;
    EXPECT_EQ(VOsRegQueryValue(key, "v", NULL, NULL, &size), ERROR_SUCCESS);
    EXPECT_EQ(VOsRegCloseKey(key), ERROR_SUCCESS);
#ifndef _WIN32
    /* A key line cannot hold a line break: such names are refused here. */
    EXPECT_EQ(VOsRegCreateKey(HKEY_CURRENT_USER, Sub("line\nbreak").c_str(), KEY_WRITE, &key),
              ERROR_INVALID_PARAMETER);
#endif
    EXPECT_EQ(VOsRegCloseKey(NULL), ERROR_INVALID_HANDLE);
    // Closing a predefined root is accepted although no call opened it, whereas NULL is an invalid
    // handle.
    EXPECT_EQ(VOsRegCloseKey(HKEY_CURRENT_USER), ERROR_SUCCESS);
}

TEST_F(OsRegistry, StringsWithoutNulGetOne)
{
    // The string types gain one NUL when the last byte is not one. A NUL in the middle does not
    // count: a, NUL, b grows from 3 to 4 bytes. A multi-string also gets a single NUL and not the
    // closing pair, and empty data stays at zero bytes.
    struct { DWORD type; std::string given, stored; } rows[] = {
        {REG_SZ, R("abc"), Z("abc")},
        {REG_SZ, R("a\0b"), Z("a\0b")},
        {REG_EXPAND_SZ, R("ab"), Z("ab")},
        {REG_MULTI_SZ, R("a\0b"), Z("a\0b")},
        {REG_SZ, std::string(), std::string()},
        {REG_BINARY, R("ab"), R("ab")},
    };
    HKEY key = Create(Sub("Nul"));
    // All rows write the same value, so each one also replaces the type and length the previous
    // row left.
    for (const auto &row : rows) {
        ASSERT_EQ(VOsRegSetValue(key, "v", row.type, row.given.data(), (DWORD)row.given.size()),
                  ERROR_SUCCESS);
        DWORD type = 0;
        std::string data;
        EXPECT_EQ(Query(key, "v", &type, &data), ERROR_SUCCESS);
        EXPECT_EQ(type, row.type);
        EXPECT_EQ(data, row.stored) << row.type << " " << row.given;
    }
    // No data pointer but a size of 4 is an error, reported as ERROR_NOACCESS.
    EXPECT_EQ(VOsRegSetValue(key, "v", REG_BINARY, NULL, 4), ERROR_NOACCESS);
    EXPECT_EQ(VOsRegCloseKey(key), ERROR_SUCCESS);
}

TEST_F(OsRegistry, DeleteTreeTakesSubkeysAndSparesSiblings)
{
    HKEY key = Create(Sub("Tree\\Inner\\Leaf"));
    ASSERT_EQ(VOsRegSetValue(key, "v", REG_SZ, "x", 2), ERROR_SUCCESS);
    EXPECT_EQ(VOsRegCloseKey(key), ERROR_SUCCESS);
    // The name begins with "Tree" on purpose. A delete that compared plain prefixes, without
    // looking for the backslash after the name, would take this key along.
    key = Create(Sub("TreeSibling"));
    ASSERT_EQ(VOsRegSetValue(key, "kept", REG_SZ, "y", 2), ERROR_SUCCESS);
    EXPECT_EQ(VOsRegCloseKey(key), ERROR_SUCCESS);

    // Kept open across the delete and placed below the deleted key, so the delete reaches it only
    // as part of the tree.
    ASSERT_EQ(VOsRegOpenKey(HKEY_CURRENT_USER, Sub("Tree\\Inner").c_str(), KEY_READ, &key),
              ERROR_SUCCESS);
    // The path is in lower case, so the delete too has to match names without case.
    EXPECT_EQ(VOsRegDeleteTree(HKEY_CURRENT_USER, Sub("tree").c_str()), ERROR_SUCCESS);
    /* A key opened before the delete now reports the key as deleted. */
    DWORD size = 0;
    EXPECT_EQ(VOsRegQueryValue(key, "v", NULL, NULL, &size), ERROR_KEY_DELETED);
    EXPECT_EQ(VOsRegCloseKey(key), ERROR_SUCCESS);

    for (const char *path : {"Tree", "Tree\\Inner", "Tree\\Inner\\Leaf"}) {
        EXPECT_EQ(VOsRegOpenKey(HKEY_CURRENT_USER, Sub(path).c_str(), KEY_READ, &key),
                  ERROR_FILE_NOT_FOUND) << path;
    }
    ASSERT_EQ(VOsRegOpenKey(HKEY_CURRENT_USER, Sub("TreeSibling").c_str(), KEY_READ, &key),
              ERROR_SUCCESS);
    DWORD type;
    std::string data;
    EXPECT_EQ(Query(key, "kept", &type, &data), ERROR_SUCCESS);
    EXPECT_EQ(VOsRegCloseKey(key), ERROR_SUCCESS);
}

TEST_F(OsRegistry, DeleteTreeOfAnOpenedKeyEmptiesIt)
{
    // Leaves Emptied with two levels of subkeys and no handle open on them, so the delete below
    // has to remove more than direct children.
    HKEY key = Create(Sub("Emptied\\A\\B"));
    EXPECT_EQ(VOsRegCloseKey(key), ERROR_SUCCESS);
    key = Create(Sub("Emptied"));
    ASSERT_EQ(VOsRegSetValue(key, "one", REG_SZ, "1", 2), ERROR_SUCCESS);
    ASSERT_EQ(VOsRegSetValue(key, "two", REG_SZ, "2", 2), ERROR_SUCCESS);
    /* No path: the values and subkeys go, the key stays. */
    EXPECT_EQ(VOsRegDeleteTree(key, NULL), ERROR_SUCCESS);
    DWORD size = 0;
    EXPECT_EQ(VOsRegQueryValue(key, "one", NULL, NULL, &size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(VOsRegQueryValue(key, "two", NULL, NULL, &size), ERROR_FILE_NOT_FOUND);
    HKEY child;
    EXPECT_EQ(VOsRegOpenKey(key, "A", KEY_READ, &child), ERROR_FILE_NOT_FOUND);
    // The handle stays usable after the delete. Had the key itself been removed, the result would
    // be ERROR_KEY_DELETED.
    EXPECT_EQ(VOsRegSetValue(key, "three", REG_SZ, "3", 2), ERROR_SUCCESS);
    EXPECT_EQ(VOsRegCloseKey(key), ERROR_SUCCESS);
}

TEST_F(OsRegistry, RightsOfTheOpenedKey)
{
    // The rights belong to the handle and not to the key: this one may write but not read, and the
    // handle opened further down is the reverse, on the same key and value.
    HKEY key = Create(Sub("Rights"), KEY_WRITE);
    EXPECT_EQ(VOsRegSetValue(key, "v", REG_DWORD, kDword, 4), ERROR_SUCCESS);
    DWORD size = 0;
    EXPECT_EQ(VOsRegQueryValue(key, "v", NULL, NULL, &size), ERROR_ACCESS_DENIED);
    // Flushing works on a handle that has no read right.
    EXPECT_EQ(VOsRegFlushKey(key), ERROR_SUCCESS);
    EXPECT_EQ(VOsRegCloseKey(key), ERROR_SUCCESS);
    ASSERT_EQ(VOsRegOpenKey(HKEY_CURRENT_USER, Sub("Rights").c_str(), KEY_READ, &key),
              ERROR_SUCCESS);
    EXPECT_EQ(VOsRegSetValue(key, "v", REG_DWORD, kDword, 4), ERROR_ACCESS_DENIED);
    EXPECT_EQ(VOsRegQueryValue(key, "v", NULL, NULL, &size), ERROR_SUCCESS);
    EXPECT_EQ(VOsRegCloseKey(key), ERROR_SUCCESS);
}

TEST_F(OsRegistry, HivesAreSeparate)
{
    /* Only the reading side is tried on the machine hive: under Wine a
     * test may not be allowed to write there. */
    HKEY key = Create(Sub("UserOnly"));
    EXPECT_EQ(VOsRegCloseKey(key), ERROR_SUCCESS);
    EXPECT_EQ(VOsRegOpenKey(HKEY_LOCAL_MACHINE, Sub("UserOnly").c_str(), KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
}

#ifndef _WIN32

/* ---- the hive files (POSIX) --------------------------------------------- */

TEST_F(OsRegistry, WritesRegedit4AsWineReadsIt)
{
    HKEY key = Create(Sub("Form"));
    std::string blob;
    // Counting up to 0x2F makes the line breaks in the expected text easy to check. The 48 bytes
    // split into 22, 25 and 1: the two full lines are each 78 characters with the backslash, and
    // the first is shorter in bytes because the name takes room.
    for (int i = 0; i < 48; i++)
        blob += (char)i;
    ASSERT_EQ(VOsRegSetValue(key, NULL, REG_SZ, "Default", 8), ERROR_SUCCESS);
    ASSERT_EQ(VOsRegSetValue(key, "Dir", REG_SZ, "C:\\A \"B\"\r\n\xe9", 12), ERROR_SUCCESS);
    ASSERT_EQ(VOsRegSetValue(key, "Version", REG_DWORD, "\x0a\0\0\0", 4), ERROR_SUCCESS);
    ASSERT_EQ(VOsRegSetValue(key, "Files", REG_MULTI_SZ, "a\0\xe9\0", 5), ERROR_SUCCESS);
    ASSERT_EQ(VOsRegSetValue(key, "Blob", REG_BINARY, blob.data(), 48), ERROR_SUCCESS);
    // Three bytes without a final NUL: one is added, giving 61,00,62,00. The quoted form does not
    // serve for a NUL inside the string, so the value appears as hex(1).
    ASSERT_EQ(VOsRegSetValue(key, "Raw", REG_SZ, "a\0b", 3), ERROR_SUCCESS);
    ASSERT_EQ(VOsRegSetValue(key, "Q", REG_QWORD, kQword, 8), ERROR_SUCCESS);
    // A type without a keyword of its own is written as hex with the type number in hexadecimal,
    // and no data leaves the list after the colon empty.
    ASSERT_EQ(VOsRegSetValue(key, "Own", 0x12345, "", 0), ERROR_SUCCESS);
    EXPECT_EQ(VOsRegCloseKey(key), ERROR_SUCCESS);

    const std::string k = "[HKEY_CURRENT_USER\\" + base_;
    // Keys come from the root downwards, and each parent has its own line even without values.
    // Values keep the order in which they were set, not the alphabet: Version stands before Files.
    std::string expected =
        std::string("REGEDIT4\r\n\r\n") +
        "[HKEY_CURRENT_USER\\Software]\r\n\r\n"
        "[HKEY_CURRENT_USER\\Software\\VellumTest]\r\n\r\n" +
        k + "]\r\n\r\n" + k + "\\Form]\r\n"
        "@=\"Default\"\r\n"
        "\"Dir\"=\"C:\\\\A \\\"B\\\"\\r\\n\xe9\"\r\n"
        "\"Version\"=dword:0000000a\r\n"
        "\"Files\"=hex(7):61,00,e9,00,00\r\n"
        "\"Blob\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,\\\r\n"
        "  16,17,18,19,1a,1b,1c,1d,1e,1f,20,21,22,23,24,25,26,27,28,29,2a,2b,2c,2d,2e,\\\r\n"
        "  2f\r\n"
        "\"Raw\"=hex(1):61,00,62,00\r\n"
        "\"Q\"=hex(b):88,77,66,55,44,33,22,11\r\n"
        "\"Own\"=hex(12345):\r\n"
        "\r\n";
    EXPECT_EQ(ReadWholeFile(HivePath()), expected);
}

std::string Utf16(const std::string &ascii)
{
    // The byte order mark FF FE announces little-endian units. Each character then becomes its
    // byte and a zero byte, so the 10 characters of "REGEDIT4\r\n" give 22 bytes. Callers that
    // want no mark cut off the first two.
    std::string out = "\xff\xfe";
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

TEST_F(OsRegistry, ReadsVersion5Exports)
{
    /* As regedit /E writes it: UTF-16LE with a BOM, CR LF, hex(2) and
     * hex(7) bytes in UTF-16LE. */
    std::string text = Utf16(
        "Windows Registry Editor Version 5.00\r\n\r\n"
        "[HKEY_CURRENT_USER\\" + base_ + "\\Export]\r\n"
        "@=\"Default text\"\r\n"
        "\"Dir\"=\"C:\\\\Games \\\"x\\\"\"\r\n"
        "\"Version\"=dword:0000000a\r\n"
        "\"Files\"=hex(7):61,00,2e,00,64,00,00,00,ac,20,00,00,00,00\r\n"
        "\"Path\"=hex(2):25,00,78,00,25,00,00,00\r\n"
        "\"Blob\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,\\\r\n"
        "  16,17\r\n"
        "\r\n"
        "[HKEY_CURRENT_USER\\" + base_ + "\\Export\\Sub Key]\r\n"
        "\"Inner\"=dword:00000001\r\n\r\n");
    /* One non-ASCII character in the text: U+00E9 as a UTF-16 unit. */
    std::string marker = Utf16("\"Dir\"=\"").substr(2);
    // The search works on the converted bytes, so the position found is a byte offset just behind
    // the opening quote. It is even, which keeps all later two-byte units aligned after the
    // insert.
    size_t at = text.find(marker) + marker.size();
    // The explicit length is needed because the second byte of the unit is a NUL.
    text.insert(at, std::string("\xe9\0", 2));
    WriteWholeFile(HivePath(), text);

    HKEY key;
    ASSERT_EQ(VOsRegOpenKey(HKEY_CURRENT_USER, Sub("Export").c_str(), KEY_READ, &key),
              ERROR_SUCCESS);
    // Strings are expected in code page 1252. In Files the 14 bytes are 7 units, and AC 20 is
    // U+20AC, the euro sign, which becomes the single byte 0x80; 7 bytes remain. Blob has type
    // REG_BINARY and comes through unconverted. The literal for Dir is split so that the C is not
    // read as part of the hex escape.
    struct { const char *name; DWORD type; std::string data; } rows[] = {
        {"", REG_SZ, Z("Default text")},
        {"Dir", REG_SZ, Z("\xe9" "C:\\Games \"x\"")},
        {"Version", REG_DWORD, R("\x0a\0\0\0")},
        {"Files", REG_MULTI_SZ, Z("a.d\0\x80\0")},
        {"Path", REG_EXPAND_SZ, Z("%x%")},
        {"Blob", REG_BINARY, R("\0\1\2\3\4\5\6\7\10\11\12\13\14\15\16\17"
                                   "\20\21\22\23\24\25\26\27")},
    };
    for (const auto &row : rows) {
        DWORD type = 0;
        std::string data;
        EXPECT_EQ(Query(key, row.name, &type, &data), ERROR_SUCCESS) << row.name;
        EXPECT_EQ(type, row.type) << row.name;
        EXPECT_EQ(data, row.data) << row.name;
    }
    EXPECT_EQ(VOsRegCloseKey(key), ERROR_SUCCESS);
    EXPECT_EQ(VOsRegOpenKey(HKEY_CURRENT_USER, Sub("export\\sub key").c_str(), KEY_READ, &key),
              ERROR_SUCCESS);
    EXPECT_EQ(VOsRegCloseKey(key), ERROR_SUCCESS);
}

TEST_F(OsRegistry, ToleratesWhatCarriesNoData)
{
    /* LF and CR line ends, comments, unknown lines, blanks around '=' and
     * in hex lists, short dwords, continuations, deletions. */
    WriteWholeFile(HivePath(),
        "REGEDIT4  \n"
        "; a comment\r"
        "# another\n"
        "\n"
        "garbage that is no value\n"
        "[HKEY_CURRENT_USER\\Gone]\n"
        "\"x\"=\"y\"\n"
        "[hkey_current_user\\Hand]   \n"
        "  \"Spaced\" = dword: a  \n"
        "\"List\"=hex:1, 2 ,AB,\\\n"
        "\t0c,\n"
        "\"Dropped\"=\"soon\"\n"
        "\"Dropped\"=-\n"
        "[-HKEY_CURRENT_USER\\Gone]\n");
    HKEY key;
    // The key line spells the root in lower case and has blanks after the bracket, yet the key is
    // found.
    ASSERT_EQ(VOsRegOpenKey(HKEY_CURRENT_USER, "Hand", KEY_READ, &key), ERROR_SUCCESS);
    DWORD type;
    std::string data;
    EXPECT_EQ(Query(key, "Spaced", &type, &data), ERROR_SUCCESS);
    // The single digit a is the number 10, stored as four little-endian bytes.
    EXPECT_EQ(data, R("\x0a\0\0\0"));
    EXPECT_EQ(Query(key, "List", &type, &data), ERROR_SUCCESS);
    EXPECT_EQ(type, (DWORD)REG_BINARY);
    // One-digit bytes, upper-case digits, a tab at the start of the continued line and a trailing
    // comma are all accepted, and the last comma adds no byte.
    EXPECT_EQ(data, R("\x01\x02\xab\x0c"));
    // Lines take effect in order: the value is set and then removed by the line with "=-". The key
    // Gone goes the same way through its "[-" line.
    EXPECT_EQ(Query(key, "Dropped", &type, &data), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(VOsRegCloseKey(key), ERROR_SUCCESS);
    EXPECT_EQ(VOsRegOpenKey(HKEY_CURRENT_USER, "Gone", KEY_READ, &key), ERROR_FILE_NOT_FOUND);
}

struct DamageCase {
    const char *label;
    // A std::string and not a C string, since some rows contain NUL bytes that have to reach the
    // file.
    std::string text;
};

class OsRegistryDamaged : public OsRegistry,
                          public ::testing::WithParamInterface<DamageCase> {};

// A file that cannot be read in full is refused as a whole, even where its beginning is good.
// Writing back only the part that was understood would lose the rest, so the file must stay byte
// for byte the same after each of the calls.
TEST_P(OsRegistryDamaged, EveryCallFailsAndTheFileStays)
{
    const std::string &text = GetParam().text;
    WriteWholeFile(HivePath(), text);
    HKEY key = (HKEY)1;
    EXPECT_EQ(VOsRegOpenKey(HKEY_CURRENT_USER, "Software", KEY_READ, &key), ERROR_BADDB);
    EXPECT_EQ(VOsRegCreateKey(HKEY_CURRENT_USER, "Software\\New", KEY_WRITE, &key),
              ERROR_BADDB);
    // The value calls work on the predefined root because no key below it can be opened in this
    // state.
    EXPECT_EQ(VOsRegSetValue(HKEY_CURRENT_USER, "v", REG_SZ, "x", 2), ERROR_BADDB);
    DWORD size = 0;
    EXPECT_EQ(VOsRegQueryValue(HKEY_CURRENT_USER, "v", NULL, NULL, &size), ERROR_BADDB);
    EXPECT_EQ(VOsRegDeleteValue(HKEY_CURRENT_USER, "v"), ERROR_BADDB);
    EXPECT_EQ(VOsRegDeleteTree(HKEY_CURRENT_USER, "Software"), ERROR_BADDB);
    EXPECT_EQ(VOsRegFlushKey(HKEY_CURRENT_USER), ERROR_BADDB);
    EXPECT_EQ(ReadWholeFile(HivePath()), text);
    /* The other hive is not affected. */
    EXPECT_EQ(VOsRegSetValue(HKEY_LOCAL_MACHINE, "v", REG_SZ, "x", 2), ERROR_SUCCESS);
}

// A valid header and an open key, so that in the rows using it the line added after it is what
// makes the file damaged.
const std::string kGoodStart = "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software]\r\n";

// The rows mark where tolerance ends. Blanks around a comma are fine, but 01 02 without one is
// not; up to eight dword digits are read, nine are refused; an empty part in a key line is damage,
// although the calls skip double backslashes in a path. The 10 in the last row counts the NUL,
// which would otherwise end the text early.
INSTANTIATE_TEST_SUITE_P(OsRegistry, OsRegistryDamaged, ::testing::Values(
    DamageCase{"noHeader", "[HKEY_CURRENT_USER\\Software]\r\n\"a\"=\"b\"\r\n"},
    DamageCase{"lowerCaseHeader", "regedit4\r\n\r\n[HKEY_CURRENT_USER\\Software]\r\n"},
    DamageCase{"blankBeforeHeader", "\r\nREGEDIT4\r\n"},
    DamageCase{"utf8Bom", "\xef\xbb\xbfREGEDIT4\r\n"},
    DamageCase{"utf16WithoutBom", Utf16("REGEDIT4\r\n").substr(2)},
    DamageCase{"utf16OddLength", Utf16("REGEDIT4\r\n") + "x"},
    DamageCase{"truncatedUnterminatedKey", kGoodStart + "[HKEY_CURRENT_USER\\Softw"},
    DamageCase{"otherHiveInFile", kGoodStart + "[HKEY_LOCAL_MACHINE\\Software]\r\n"},
    DamageCase{"emptyKeyName", kGoodStart + "[HKEY_CURRENT_USER\\A\\\\B]\r\n"},
    DamageCase{"valueBeforeKey", "REGEDIT4\r\n\"a\"=\"b\"\r\n"},
    DamageCase{"unterminatedString", kGoodStart + "\"a\"=\"b\r\n"},
    DamageCase{"unknownEscape", kGoodStart + "\"a\"=\"b\\tc\"\r\n"},
    DamageCase{"junkAfterString", kGoodStart + "\"a\"=\"b\" c\r\n"},
    DamageCase{"missingEquals", kGoodStart + "\"a\" \"b\"\r\n"},
    DamageCase{"upperCaseDword", kGoodStart + "\"a\"=DWORD:00000001\r\n"},
    DamageCase{"longDword", kGoodStart + "\"a\"=dword:123456789\r\n"},
    DamageCase{"badHexByte", kGoodStart + "\"a\"=hex:01,0g\r\n"},
    DamageCase{"hexWithoutComma", kGoodStart + "\"a\"=hex:01 02\r\n"},
    DamageCase{"continuationWithoutComma", kGoodStart + "\"a\"=hex:01,02\\\r\n  03\r\n"},
    DamageCase{"continuationAtEnd", kGoodStart + "\"a\"=hex:01,02,\\\r\n"},
    DamageCase{"unknownDataType", kGoodStart + "\"a\"=qword:1\r\n"},
    DamageCase{"nulByte", kGoodStart + std::string("\"a\"=\"b\0\"\r\n", 10)}),
    [](const ::testing::TestParamInfo<DamageCase> &i) { return std::string(i.param.label); });

TEST_F(OsRegistry, ConcurrentWritersLoseNothing)
{
    // Four processes with 25 rounds each make 100 values of different names, plus the shared one.
    const int kChildren = 4, kRounds = 25;
    // Made before the fork so that the key and its hive file exist when the children start.
    HKEY key = Create(Sub("Race"));
    EXPECT_EQ(VOsRegCloseKey(key), ERROR_SUCCESS);
    std::vector<pid_t> children;
    for (int child = 0; child < kChildren; child++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // A failed EXPECT in a child would not reach the parent's test result, so the child
            // counts its failures and reports them through its exit status.
            int failures = 0;
            for (int round = 0; round < kRounds; round++) {
                HKEY k;
                std::string name = "c" + std::to_string(child) + "_" + std::to_string(round);
                // Different for each child and round: child 2 in round 7 writes 2007. A value that
                // ended up under the wrong name would be noticed.
                DWORD number = (DWORD)(child * 1000 + round);
                if (VOsRegCreateKey(HKEY_CURRENT_USER, Sub("Race").c_str(), KEY_WRITE, &k) !=
                    ERROR_SUCCESS) {
                    failures++;
                    continue;
                }
                failures += VOsRegSetValue(k, name.c_str(), REG_DWORD, &number, 4) != 0;
                /* Overwrite one shared value too, so writers collide. */
                failures += VOsRegSetValue(k, "last", REG_DWORD, &number, 4) != 0;
                failures += VOsRegCloseKey(k) != 0;
            }
            // Leaves at once, without returning into the test framework. Otherwise the child would
            // run TearDown and delete the key while the others still write.
            _exit(failures ? 1 : 0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        // All children have to be finished before the values are read, or a missing value could
        // simply be one not yet written.
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    ASSERT_EQ(VOsRegOpenKey(HKEY_CURRENT_USER, Sub("Race").c_str(), KEY_READ, &key),
              ERROR_SUCCESS);
    // A change replaces the whole hive file, so a writer that started from an old copy would drop
    // values others had added. Each name must therefore be there with its own number. The shared
    // value is left out because which child writes last is not fixed.
    for (int child = 0; child < kChildren; child++) {
        for (int round = 0; round < kRounds; round++) {
            std::string name = "c" + std::to_string(child) + "_" + std::to_string(round);
            DWORD number = 0, type = 0, size = 4;
            EXPECT_EQ(VOsRegQueryValue(key, name.c_str(), &type, &number, &size), ERROR_SUCCESS)
                << name;
            EXPECT_EQ(number, (DWORD)(child * 1000 + round)) << name;
        }
    }
    EXPECT_EQ(VOsRegCloseKey(key), ERROR_SUCCESS);
    /* No temporary file is left beside the hive. */
    int files = 0;
    // Counts names that begin with "HKEY_", so the hive is the one match allowed; a file with
    // another prefix in this directory does not disturb the count.
    for (const auto &entry : std::filesystem::directory_iterator(dir_->system()))
        files += entry.path().filename().string().rfind("HKEY_", 0) == 0;
    EXPECT_EQ(files, 1);
}

#ifndef _WIN32
/* Setting a value to what it holds leaves the hive file alone (the same
 * file, not a rewritten one); any difference of type, size or bytes writes
 * it, and every call's value is what a reader then sees. */
TEST_F(OsRegistry, SettingTheSameValueRewritesNothing)
{
    HKEY key = Create(Sub("Same"));
    // Serves as the identity of the hive file. A save puts a new file in the old one's place, and
    // as the old one exists until then, the two numbers differ.
    auto inode = [&] {
        struct stat st = {};
        EXPECT_EQ(stat(HivePath().c_str(), &st), 0);
        return st.st_ino;
    };
    struct Step {
        const char *name;
        DWORD type;
        std::string data;
        // Holds relative to what the earlier steps left, so rows cannot be reordered or removed on
        // their own.
        bool rewrites;
    };
    // An empty value is not the same as a missing one: the first step for "empty" has to write
    // although it has no bytes. The last step changes only the type, with zero bytes before and
    // after.
    const Step steps[] = {
        {"v", REG_SZ, Z("abc"), true},
        {"v", REG_SZ, Z("abc"), false},
        {"V", REG_SZ, Z("abc"), false},          /* names compare without case */
        {"v", REG_BINARY, Z("abc"), true},       /* same bytes, another type */
        {"v", REG_BINARY, R("abc"), true},       /* shorter */
        {"v", REG_BINARY, R("abd"), true},       /* last byte differs */
        {"v", REG_BINARY, R("abd"), false},
        {"empty", REG_BINARY, "", true},
        {"empty", REG_BINARY, "", false},
        {"empty", REG_SZ, "", true},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(std::string(step.name) + " " + std::to_string(step.type) + " " + std::to_string(step.data.size()));
        ino_t before = inode();
        EXPECT_EQ(VOsRegSetValue(key, step.name, step.type, step.data.data(), (DWORD)step.data.size()),
                  ERROR_SUCCESS);
        EXPECT_EQ(inode() != before, step.rewrites);
        DWORD type = 0;
        std::string data;
        // Also checked after the steps that wrote nothing, so a skipped write cannot hide a wrong
        // result.
        ASSERT_EQ(Query(key, step.name, &type, &data), ERROR_SUCCESS);
        EXPECT_EQ(type, step.type);
        EXPECT_EQ(data, step.data);
    }
    EXPECT_EQ(VOsRegCloseKey(key), ERROR_SUCCESS);
}
#endif

TEST_F(OsRegistry, StaleTemporariesOfTheHiveGoAtTheNextWrite)
{
    HKEY key = Create(Sub("Stale"));
    EXPECT_EQ(VOsRegCloseKey(key), ERROR_SUCCESS);
    std::string dir = dir_->system() + "/";
    /* What a writer killed in the middle of a save leaves: its temporary
     * file, last changed before this writer's lock. */
    auto touch = [&](const std::string &name, time_t age) {
        WriteWholeFile(dir + name, "left behind");
        // The age is in seconds before now, and a negative one lies in the future. The times are
        // set by hand because writing the file has just given it the current time.
        struct timespec times[2] = {{time(NULL) - age, 0}, {time(NULL) - age, 0}};
        EXPECT_EQ(utimensat(AT_FDCWD, (dir + name).c_str(), times, 0), 0) << name;
    };
    // The pattern is the hive's file name, a dot and exactly six letters or digits.
    const char *stale[] = {"HKEY_CURRENT_USER.reg.Ab3xYz", "HKEY_CURRENT_USER.reg.000000"};
    for (const char *name : stale)
        touch(name, 60);
    /* Not of this hive's pattern, or not a plain file of before the lock. */
    const char *kept[] = {
        "HKEY_CURRENT_USER.reg.Ab3xY",   "HKEY_CURRENT_USER.reg.Ab3xYz1", "HKEY_CURRENT_USER.reg.Ab-xYz",
        "HKEY_CURRENT_USER.regAb3xYzz",  "HKEY_LOCAL_MACHINE.reg.Ab3xYz", "notes.reg.Ab3xYz",
        "HKEY_CURRENT_USER.reg.newer1",
    };
    for (const char *name : kept)
        touch(name, 60);
    touch("HKEY_CURRENT_USER.reg.newer1", -3600);  /* changed after the lock was taken */
    // The names of this directory and of the link below both fit the pattern with six characters,
    // so only their file type can save them.
    ASSERT_EQ(mkdir((dir + "HKEY_CURRENT_USER.reg.Dir123").c_str(), 0700), 0);
    // The link points to a file that has to survive as well; its contents are checked at the end.
    ASSERT_EQ(symlink((dir + "notes.reg.Ab3xYz").c_str(), (dir + "HKEY_CURRENT_USER.reg.Link12").c_str()), 0);

    /* A read removes nothing; a write that changes nothing writes no file. */
    key = Create(Sub("Stale"));
    DWORD type;
    std::string data;
    EXPECT_EQ(Query(key, "v", &type, &data), ERROR_FILE_NOT_FOUND);
    for (const char *name : stale)
        EXPECT_TRUE(std::filesystem::exists(dir + name)) << name;
    // A new value, and so a real save; this is the call that clears the stale files.
    EXPECT_EQ(VOsRegSetValue(key, "v", REG_SZ, "x", 2), ERROR_SUCCESS);
    EXPECT_EQ(VOsRegCloseKey(key), ERROR_SUCCESS);

    for (const char *name : stale)
        EXPECT_FALSE(std::filesystem::exists(dir + name)) << name;
    for (const char *name : kept)
        EXPECT_EQ(ReadWholeFile(dir + name), "left behind") << name;
    EXPECT_TRUE(std::filesystem::is_directory(dir + "HKEY_CURRENT_USER.reg.Dir123"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir + "HKEY_CURRENT_USER.reg.Link12"));
}

TEST_F(OsRegistry, UnwritablePlacesGiveTheMappedError)
{
    /* A directory where the hive file belongs: no write and no read. */
    ASSERT_EQ(mkdir(HivePath().c_str(), 0700), 0);
    HKEY key;
    EXPECT_EQ(VOsRegCreateKey(HKEY_CURRENT_USER, "Software", KEY_WRITE, &key),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(VOsRegOpenKey(HKEY_CURRENT_USER, "Software", KEY_READ, &key),
              ERROR_ACCESS_DENIED);
    // Frees the path again, since the part below needs a real hive file there.
    rmdir(HivePath().c_str());

    /* A file where the registry directory belongs. */
    std::string blocker = dir_->system() + "/blocker";
    WriteWholeFile(blocker, "x");
    // The path leads through a regular file, so the directory cannot be made. This is reported as
    // a missing path and not as denied access.
    setenv("VELLUM_REGISTRY_DIR", (blocker + "/registry").c_str(), 1);
    EXPECT_EQ(VOsRegCreateKey(HKEY_CURRENT_USER, "Software", KEY_WRITE, &key),
              ERROR_PATH_NOT_FOUND);
    setenv("VELLUM_REGISTRY_DIR", dir_->system().c_str(), 1);

    if (geteuid() != 0) {  /* permission bits do not stop root */
        key = Create(Sub("ReadOnly"));
        EXPECT_EQ(VOsRegCloseKey(key), ERROR_SUCCESS);
        std::string before = ReadWholeFile(HivePath());
        // Replacing a file by rename asks only for rights on its directory, so the refusal below
        // shows that the mode of the hive file itself counts too.
        chmod(HivePath().c_str(), 0400);
        EXPECT_EQ(VOsRegSetValue(HKEY_CURRENT_USER, "v", REG_SZ, "x", 2), ERROR_ACCESS_DENIED);
        key = Create(Sub("ReadOnly"));  /* opening what exists needs no write */
        EXPECT_EQ(VOsRegCloseKey(key), ERROR_SUCCESS);
        chmod(HivePath().c_str(), 0600);
        // The hive file has just been made writable again, so now the directory alone, in which no
        // new file can be made, causes the error.
        chmod(dir_->system().c_str(), 0500);
        EXPECT_EQ(VOsRegSetValue(HKEY_CURRENT_USER, "v", REG_SZ, "x", 2), ERROR_ACCESS_DENIED);
        // Has to be undone before the test ends, or nothing in the scratch directory could be
        // removed.
        chmod(dir_->system().c_str(), 0700);
        EXPECT_EQ(ReadWholeFile(HivePath()), before);
    }
}

TEST_F(OsRegistry, DirectoryFromTheEnvironment)
{
    /* Without VELLUM_REGISTRY_DIR: $XDG_CONFIG_HOME/vellum/registry, else
     * $HOME/.config/vellum/registry, made on the first change. */
    std::string savedXdg = getenv("XDG_CONFIG_HOME") ? getenv("XDG_CONFIG_HOME") : "";
    std::string savedHome = getenv("HOME") ? getenv("HOME") : "";
    unsetenv("VELLUM_REGISTRY_DIR");
    setenv("XDG_CONFIG_HOME", (dir_->system() + "/xdg").c_str(), 1);
    // The same call is made twice under different variables and must create a hive in each place,
    // so the directory has to be worked out at the time of the call and not once per process.
    HKEY key = Create("Software");
    EXPECT_EQ(VOsRegCloseKey(key), ERROR_SUCCESS);
    unsetenv("XDG_CONFIG_HOME");
    setenv("HOME", (dir_->system() + "/home").c_str(), 1);
    key = Create("Software");
    EXPECT_EQ(VOsRegCloseKey(key), ERROR_SUCCESS);

    if (savedXdg.empty())
        unsetenv("XDG_CONFIG_HOME");
    else
        setenv("XDG_CONFIG_HOME", savedXdg.c_str(), 1);
    setenv("HOME", savedHome.c_str(), 1);
    // Set back before TearDown, whose delete would otherwise go to the registry under the real
    // home directory.
    setenv("VELLUM_REGISTRY_DIR", dir_->system().c_str(), 1);
    struct stat st;
    // Neither xdg nor home existed in the scratch directory, so finding both files also proves
    // that the whole chain of directories was made.
    EXPECT_EQ(stat((dir_->system() + "/xdg/vellum/registry/HKEY_CURRENT_USER.reg").c_str(), &st), 0);
    EXPECT_EQ(stat((dir_->system() + "/home/.config/vellum/registry/HKEY_CURRENT_USER.reg").c_str(),
                   &st), 0);
}

#endif /* !_WIN32 */

}  // namespace
