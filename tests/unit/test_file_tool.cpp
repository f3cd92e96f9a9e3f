/*
 * test_file_tool.cpp -- the `vla` tool's commands, run in-process: exit
 * codes, create's per-file options and rules, list's JSON, extract's
 * refusal of names that leave its directory, attach.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "testutil.h"
#include "tools/vla/vla.h"
#include "tools/vla/writer.h"
#include "vellum/file/file.h"
#include "vellum/file/internal.h"

namespace {

namespace fs = std::filesystem;

// Runs the tool's VlaMain inside the test process and judges it by exit code, captured output and
// the files it leaves. Put writes inputs into a scratch directory, Run passes a command line and
// captures both output streams, and the tests then read JSON text or extracted files back. Within
// a test the runs build on each other, since an archive made by one is listed, extracted or
// attached by the next. GoogleTest builds a new fixture for each test, so the scratch directory
// and last_errors_ do not carry over.
class VlaTool : public ::testing::Test {
protected:
    // The tool's runs do not end the process, so the file library is shut down here, while dir_
    // still exists.
    void TearDown() override { VFileShutdown(); }

    std::string Sys(const std::string &name) const { return dir_.system() + "/" + name; }

    void Put(const std::string &name, const std::string &bytes) { WriteWholeFile(Sys(name), bytes); }

    /* Runs `vla ARGS...`; the standard output in *out when given. */
    int Run(std::vector<std::string> args, std::string *out = nullptr)
    {
        // args is taken by value, so the program name can go in front, where main's argv[0]
        // stands, without touching the caller's list.
        args.insert(args.begin(), "vla");
        // argv points into the strings of args, so args must not change from here until VlaMain
        // returns.
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(&a[0]);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        int code = VlaMain((int)argv.size(), argv.data());
        // Both captures end before Run returns. GoogleTest allows one capture per stream at a
        // time, and the next Run starts new ones.
        std::string text = ::testing::internal::GetCapturedStdout();
        std::string errors = ::testing::internal::GetCapturedStderr();
        if (out != nullptr)
            *out = text;
        last_errors_ = errors;
        return code;
    }

    ScratchDir dir_;
    // Standard error of the latest Run, streamed into failure messages. The next Run overwrites
    // it.
    std::string last_errors_;
};

TEST_F(VlaTool, ExitCodes)
{
    Put("a.txt", "hello");
    // Code 2 stands for a command line that is refused, 1 for a command that was understood but
    // failed. A sector size of 1000 gives 2, while a hash size of 1 gives 1. The order of rows
    // matters: info reads the x.vla that the one successful create row has written.
    const struct {
        std::vector<std::string> args;
        int code;
    } cases[] = {
        {{}, 2},
        {{"--help"}, 0},
        {{"frobnicate"}, 2},
        {{"create", "--help"}, 0},
        {{"create", Sys("x.vla")}, 2},
        {{"create", "--bogus", Sys("x.vla"), Sys("a.txt")}, 2},
        {{"create", "--sector-size", "1000", Sys("x.vla"), Sys("a.txt")}, 2},
        {{"create", "-m", "squash", Sys("x.vla"), Sys("a.txt")}, 2},
        {{"create", "--hash-size", "1", Sys("x.vla"), Sys("a.txt")}, 1},
        {{"create", Sys("x.vla"), Sys("missing.txt")}, 1},
        {{"create", Sys("x.vla"), Sys("a.txt")}, 0},
        {{"list", Sys("a.txt")}, 1},
        {{"list"}, 2},
        {{"info", Sys("x.vla")}, 0},
        {{"attach", Sys("a.txt")}, 2},
    };
    for (const auto &c : cases) {
        std::string joined;
        for (const std::string &a : c.args)
            joined += a + " ";
        EXPECT_EQ(Run(c.args), c.code) << joined << "\n" << last_errors_;
    }
}

TEST_F(VlaTool, CreateOptionsRulesAndJson)
{
    // The two sources differ in length, 9000 bytes against 6, so that two entries of the same name
    // can be told apart later.
    Put("a.txt", std::string(9000, 'a'));
    Put("b.bin", "binary");
    fs::create_directories(Sys("dir/sub"));
    Put("dir/sub/c.txt", "in a directory");
    // Options act on the files after them. With -k in force b.bin is enciphered and key-adjusted;
    // -K and -E come before a.txt, which therefore has no adjusted key but is still enciphered,
    // because the rule *.TXT matches it regardless of case. The name a.txt is stored twice, first
    // with locale 0x407 from a.txt, then with locale 0 from b.bin.
    ASSERT_EQ(Run({"create", "--hash-size", "64", "--rule", "*.TXT:method=implode,encipher", Sys("t.vla"), "-k",
                   "--as", "data\\b.bin", Sys("b.bin"), "-K", "-E", "-l", "0x407", "--as", "a.txt", Sys("a.txt"),
                   "-l", "0", "--as", "a.txt", Sys("b.bin"), "--as", "tree", Sys("dir")}),
              0)
        << last_errors_;
    std::string json;
    ASSERT_EQ(Run({"list", "--json", Sys("t.vla")}, &json), 0);
    // Cuts out the JSON text from the matching name up to the next closing brace and accepts it
    // only if the locale fits too, since a name may occur more than once. An entry not found gives
    // an empty string, which makes the caller's search for a field fail.
    auto entryOf = [&](const std::string &name, int locale) {
        std::string key = "\"name\": \"" + name + "\"";
        for (size_t at = json.find(key); at != std::string::npos; at = json.find(key, at + 1)) {
            size_t end = json.find('}', at);
            std::string entry = json.substr(at, end - at);
            if (entry.find("\"locale\": " + std::to_string(locale) + ",") != std::string::npos)
                return entry;
        }
        return std::string();
    };
    // The name is searched as JSON writes it: the stored data\b.bin has its backslash doubled
    // there, and C++ doubles both again.
    std::string b = entryOf("data\\\\b.bin", 0);
    EXPECT_NE(b.find("\"method\": \"stored\", \"enciphered\": true, \"keyAdjusted\": true"), std::string::npos) << b;
    std::string german = entryOf("a.txt", 0x407);
    EXPECT_NE(german.find("\"method\": \"implode\", \"enciphered\": true, \"keyAdjusted\": false"),
              std::string::npos)
        << german;
    // Size 6 is the length of "binary", which proves that the neutral a.txt came from b.bin.
    std::string neutral = entryOf("a.txt", 0);
    EXPECT_NE(neutral.find("\"size\": 6,"), std::string::npos) << neutral;
    std::string tree = entryOf("tree\\\\sub\\\\c.txt", 0);
    EXPECT_NE(tree.find("\"method\": \"implode\""), std::string::npos) << json;

    std::string info;
    ASSERT_EQ(Run({"info", Sys("t.vla")}, &info), 0);
    EXPECT_NE(info.find("hash table       64 entries"), std::string::npos) << info;

    /* extract takes the neutral entries by default, a locale on request. */
    ASSERT_EQ(Run({"extract", "-C", Sys("out"), Sys("t.vla")}), 0) << last_errors_;
    EXPECT_EQ(ReadWholeFile(Sys("out/a.txt")), "binary");
    // Backslashes in stored names become directories on disk.
    EXPECT_EQ(ReadWholeFile(Sys("out/data/b.bin")), "binary");
    EXPECT_EQ(ReadWholeFile(Sys("out/tree/sub/c.txt")), "in a directory");
    ASSERT_EQ(Run({"extract", "-C", Sys("de"), "--locale", "0x407", Sys("t.vla"), "a.txt"}), 0) << last_errors_;
    EXPECT_EQ(ReadWholeFile(Sys("de/a.txt")), std::string(9000, 'a'));
    // Asking for a name the archive does not hold is a failure, not an empty success.
    EXPECT_EQ(Run({"extract", "-C", Sys("de"), Sys("t.vla"), "nothing.txt"}), 1);
}

TEST_F(VlaTool, ExtractRefusesNamesOutsideItsDirectory)
{
    // One step up, a drive prefix, a rooted path, and a path that enters a directory but climbs
    // out by two steps. The last shows that looking at the start of the name is not enough.
    for (const char *name : {"..\\evil.txt", "c:evil.txt", "\\evil.txt", "a\\..\\..\\evil.txt"}) {
        vla::FileEntry entry;
        entry.name = name;
        entry.data = {'x'};
        std::vector<uint8_t> archive;
        std::string error;
        ASSERT_TRUE(vla::BuildArchive({entry}, vla::Options(), &archive, &error));
        Put("evil.vla", std::string(archive.begin(), archive.end()));
        // The target lies two levels down, so a name that climbed one level would land in out,
        // still inside the scratch directory, where the checks below look for it.
        fs::create_directories(Sys("out/deep"));
        EXPECT_EQ(Run({"extract", "-C", Sys("out/deep"), Sys("evil.vla")}), 1) << name;
        EXPECT_FALSE(fs::exists(Sys("out/evil.txt"))) << name;
        EXPECT_FALSE(fs::exists(Sys("evil.txt"))) << name;
    }
}

TEST_F(VlaTool, Attach)
{
    Put("payload.txt", "payload");
    ASSERT_EQ(Run({"create", Sys("a.vla"), "--as", "p.txt", Sys("payload.txt")}), 0);
    Put("program.exe", std::string(1234, 'P'));
    ASSERT_EQ(Run({"attach", Sys("program.exe"), Sys("a.vla"), Sys("out.exe")}), 0) << last_errors_;
    std::string out = ReadWholeFile(Sys("out.exe"));
    EXPECT_EQ(out.substr(0, 1234), std::string(1234, 'P'));
    // The archive starts at the next multiple of 512: 1234 rounds up to 3 * 512 = 1536, and the
    // 302 bytes between are zero.
    EXPECT_EQ(out.substr(1234, 1536 - 1234), std::string(1536 - 1234, '\0'));
    EXPECT_EQ(out.substr(1536), ReadWholeFile(Sys("a.vla")));
    std::string json;
    ASSERT_EQ(Run({"list", "--json", Sys("out.exe")}, &json), 0);
    EXPECT_NE(json.find("\"offset\": 1536"), std::string::npos) << json;

    /* A program that already carries an archive would hide the new one. */
    EXPECT_EQ(Run({"attach", Sys("out.exe"), Sys("a.vla"), Sys("twice.exe")}), 1);
    EXPECT_FALSE(fs::exists(Sys("twice.exe")));
    EXPECT_EQ(Run({"attach", "--force", Sys("out.exe"), Sys("a.vla"), Sys("twice.exe")}), 0);
    // The second argument must be an archive; plain text is refused.
    EXPECT_EQ(Run({"attach", Sys("program.exe"), Sys("payload.txt"), Sys("bad.exe")}), 1);
}

} // namespace
