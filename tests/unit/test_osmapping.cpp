/*
 * test_osmapping.cpp -- files mapped read-only: the view holds the file's
 * bytes from the offset asked for, an empty file cannot be mapped, and
 * views and mappings are released in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "testutil.h"
#include "vellum/os/error.h"
#include "vellum/os/file.h"
#include "vellum/os/mapping.h"

namespace {

TEST(OsMapping, ViewsHoldTheFilesBytes)
{
    ScratchDir dir;
    std::string bytes(200000, '\0');
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = (char)(i * 7 + i / 251);
    WriteWholeFile(dir.system() + "/m.bin", bytes);
    HANDLE file = VOsCreateFile(dir.Path("m.bin").c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    HANDLE mapping = VOsCreateFileMapping(file, SEC_COMMIT | PAGE_READONLY, 0, 0, NULL);
    ASSERT_NE(mapping, nullptr) << VOsGetLastError();
    const char *whole = (const char *)VOsMapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    ASSERT_NE(whole, nullptr) << VOsGetLastError();
    /* A second view from 64 KiB on (the allocation granularity). */
    const char *part = (const char *)VOsMapViewOfFile(mapping, FILE_MAP_READ, 0, 65536, 1000);
    ASSERT_NE(part, nullptr) << VOsGetLastError();
    /* The file may close first: the mapping keeps what it needs. */
    EXPECT_TRUE(VOsCloseHandle(file));
    EXPECT_EQ(std::string(whole, bytes.size()), bytes);
    EXPECT_EQ(std::string(part, 1000), bytes.substr(65536, 1000));
    EXPECT_TRUE(VOsUnmapViewOfFile(whole));
    EXPECT_TRUE(VOsCloseHandle(mapping));
    EXPECT_EQ(std::string(part, 1000), bytes.substr(65536, 1000));
    EXPECT_TRUE(VOsUnmapViewOfFile(part));
    EXPECT_FALSE(VOsUnmapViewOfFile(part));
}

TEST(OsMapping, AnEmptyFileCannotBeMapped)
{
    ScratchDir dir;
    WriteWholeFile(dir.system() + "/empty", "");
    HANDLE file = VOsCreateFile(dir.Path("empty").c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_EQ(VOsCreateFileMapping(file, SEC_COMMIT | PAGE_READONLY, 0, 0, NULL), nullptr);
    EXPECT_EQ(VOsGetLastError(), (DWORD)ERROR_FILE_INVALID);
    EXPECT_TRUE(VOsCloseHandle(file));
}

} // namespace
