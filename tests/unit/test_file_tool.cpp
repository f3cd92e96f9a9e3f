/*
 * test_file_tool.cpp -- the `vla` tool's commands, run in-process: exit
 * codes, create's per-file options and rules, list's JSON, extract's
 * refusal of names that leave its directory, attach.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <filesystem>
#include <string>
#include <vector>

#include "testutil.h"
#include "tools/vla/vla.h"
#include "tools/vla/text.h"
#include "tools/vla/writer.h"
#include "vellum/file/file.h"
#include "vellum/file/internal.h"
#include "vellum/file/format.h"

namespace {

namespace fs = std::filesystem;

// Fixture for the tool's tests: it feeds command lines to VlaMain inside the test process and
// works on files in a scratch directory. Because the commands share the process with the tests,
// the exit code and both output streams are caught in Run rather than read from a child process.
class VlaTool : public ::testing::Test {
protected:
    // The commands run in this process, so what they leave open in the file layer would last into
    // the next test; shutting it down here gives each test a fresh start.
    void TearDown() override { VFileShutdown(); }

    // Joins with a plain '/', so Sys("") is the scratch directory with a trailing separator; the
    // link test hands exactly that to `create -C`.
    std::string Sys(const std::string &name) const { return dir_.system() + "/" + name; }

    // Creates no directories itself: the tests make the parent directories first, then put files
    // in them.
    void Put(const std::string &name, const std::string &bytes) { WriteWholeFile(Sys(name), bytes); }

    /* Runs `vla ARGS...`; the standard output in *out when given. */
    int Run(std::vector<std::string> args, std::string *out = nullptr)
    {
        // The arguments came in by value, so adding the program name in front leaves the caller's
        // vector, often a row of a test table, unchanged.
        args.insert(args.begin(), "vla");
        // The pointers go into the strings of `args`, so `args` must not change or go away before
        // VlaMain returns. No null pointer is added at the end: the count alone bounds the array.
        // An empty argument still gives a valid pointer, to its terminator.
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(&a[0]);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        // Both captures must be running before this call and be fetched after it; gtest allows one
        // capture per stream at a time, so each Run has to end its own before the next begins.
        int code = VlaMain((int)argv.size(), argv.data());
        std::string text = ::testing::internal::GetCapturedStdout();
        std::string errors = ::testing::internal::GetCapturedStderr();
        if (out != nullptr)
            *out = text;
        // Overwritten by each Run, empty output included, so a test has to look at it before it
        // runs another command. A failure message that prints it is built after the Run in the
        // same assertion, so it shows that run's errors.
        last_errors_ = errors;
        return code;
    }

    /* A system path in the spelling of an archive name, without the
     * drive or leading separator. */
    static std::string ArchiveNameOf(const std::string &path)
    {
        // relative_path() drops both the root name and the root directory, and generic_string()
        // gives '/' on every platform, so one replace is enough: "/tmp/d/precious.txt" becomes
        // "tmp\d\precious.txt".
        std::string name = fs::path(path).relative_path().generic_string();
        std::replace(name.begin(), name.end(), '/', '\\');
        return name;
    }

    // Holds all the files of one test; gtest builds a new fixture per test, so no test sees
    // another's archives.
    ScratchDir dir_;
    std::string last_errors_;
};

// The codes split by kind: 2 when the command line itself is wrong (unknown option, bad value,
// missing operand), 1 when the line reads well but the work fails (missing input, refused name,
// not an archive), 0 for success and for help. A hash size of 1 is a readable number, so it fails
// with 1, while sector size 1000 is turned down as a value with 2.
TEST_F(VlaTool, ExitCodes)
{
    Put("a.txt", "hello");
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
        {{"create", Sys("x.vla"), Sys("a.txt")}, 1}, /* an absolute name extract would refuse */
        {{"create", Sys("x.vla"), "--as", "..\\a.txt", Sys("a.txt")}, 1},
        {{"create", Sys("x.vla"), "--as", "c:a.txt", Sys("a.txt")}, 1},
        {{"create", Sys("x.vla"), "--as", "a.txt", Sys("a.txt")}, 0},
        {{"list", Sys("a.txt")}, 1},
        {{"list"}, 2},
        {{"info", Sys("x.vla")}, 0},
        {{"attach", Sys("a.txt")}, 2},
    };
    // The rows run in order and share x.vla: the one create that succeeds makes the archive that
    // the later `info` row reads, so moving `info` above it would break that row.
    for (const auto &c : cases) {
        std::string joined;
        for (const std::string &a : c.args)
            joined += a + " ";
        EXPECT_EQ(Run(c.args), c.code) << joined << "\n" << last_errors_;
    }
}

// Follows one archive from create through list and info to extract, so that options given on the
// command line are seen again in the stored entries and in the files that come out.
TEST_F(VlaTool, CreateOptionsRulesAndJson)
{
    Put("a.txt", std::string(9000, 'a'));
    Put("b.bin", "binary");
    fs::create_directories(Sys("dir/sub"));
    Put("dir/sub/c.txt", "in a directory");
    // Options apply to the files that follow them until changed. b.bin gets -k; -K and -E then
    // switch its effects off, so what a.txt shows as enciphered comes from the rule alone. "*.TXT"
    // matches without regard to case and across directories, so it also reaches tree\sub\c.txt.
    // The two a.txt entries differ only in locale, and the second holds b.bin's bytes.
    ASSERT_EQ(Run({"create", "--hash-size", "64", "--rule", "*.TXT:method=implode,encipher", Sys("t.vla"), "-k",
                   "--as", "data\\b.bin", Sys("b.bin"), "-K", "-E", "-l", "0x407", "--as", "a.txt", Sys("a.txt"),
                   "-l", "0", "--as", "a.txt", Sys("b.bin"), "--as", "tree", Sys("dir")}),
              0)
        << last_errors_;
    std::string json;
    // Fatal on failure, because the searches below would only report noise on an empty listing.
    ASSERT_EQ(Run({"list", "--json", Sys("t.vla")}, &json), 0);
    // Cuts one entry out of the JSON by text search, without a parser. The name must be given as
    // JSON spells it, with a backslash doubled, and the locale is compared in decimal: 0x407 is
    // looked for as 1031.
    auto entryOf = [&](const std::string &name, int locale) {
        std::string key = "\"name\": \"" + name + "\"";
        // A name can occur more than once with different locales, so a hit with the wrong locale
        // moves the search on by one character instead of ending it.
        for (size_t at = json.find(key); at != std::string::npos; at = json.find(key, at + 1)) {
            // The text ends at the first '}' after the name, which is where the first nested
            // object closes, so only fields up to that point can be checked through this helper.
            size_t end = json.find('}', at);
            std::string entry = json.substr(at, end - at);
            if (entry.find("\"locale\": " + std::to_string(locale) + ",") != std::string::npos)
                return entry;
        }
        // An empty string makes each later find() return npos, so a missing entry fails the check
        // that uses it.
        return std::string();
    };
    std::string b = entryOf("data\\\\b.bin", 0);
    // -k alone gives both flags, and no rule covers "*.bin", so the method stays stored. The three
    // fields are matched as one string, which also fixes their order in the JSON.
    EXPECT_NE(b.find("\"method\": \"stored\", \"enciphered\": true, \"keyAdjusted\": true"), std::string::npos) << b;
    std::string german = entryOf("a.txt", 0x407);
    EXPECT_NE(german.find("\"method\": \"implode\", \"enciphered\": true, \"keyAdjusted\": false"),
              std::string::npos)
        << german;
    std::string neutral = entryOf("a.txt", 0);
    // Six bytes is the length of "binary": the neutral a.txt was made from b.bin, not from the
    // 9000-byte a.txt that went in under 0x407.
    EXPECT_NE(neutral.find("\"size\": 6,"), std::string::npos) << neutral;
    std::string tree = entryOf("tree\\\\sub\\\\c.txt", 0);
    EXPECT_NE(tree.find("\"method\": \"implode\""), std::string::npos) << json;

    std::string info;
    ASSERT_EQ(Run({"info", Sys("t.vla")}, &info), 0);
    EXPECT_NE(info.find("hash table       64 entries"), std::string::npos) << info;

    /* extract takes the neutral entries by default, a locale on request. */
    fs::create_directories(Sys("out"));
    // A directory of its own for the German copy: both entries are called a.txt and would land on
    // the same file.
    fs::create_directories(Sys("de"));
    ASSERT_EQ(Run({"extract", "-C", Sys("out"), Sys("t.vla")}), 0) << last_errors_;
    EXPECT_EQ(ReadWholeFile(Sys("out/a.txt")), "binary");
    EXPECT_EQ(ReadWholeFile(Sys("out/data/b.bin")), "binary");
    EXPECT_EQ(ReadWholeFile(Sys("out/tree/sub/c.txt")), "in a directory");
    ASSERT_EQ(Run({"extract", "-C", Sys("de"), "--locale", "0x407", Sys("t.vla"), "a.txt"}), 0) << last_errors_;
    EXPECT_EQ(ReadWholeFile(Sys("de/a.txt")), std::string(9000, 'a'));
    // A name that matches no entry is a failure, not an empty success.
    EXPECT_EQ(Run({"extract", "-C", Sys("de"), Sys("t.vla"), "nothing.txt"}), 1);
}

/* The spelling of a path that Snapshot uses. */
std::string SnapshotKey(const fs::path &path)
{
    // Snapshot keys come from the directory walk and are compared with paths built by Sys with
    // '/'. Normalising both and using the platform's separator makes the same file give the same
    // key.
    return fs::path(path).lexically_normal().make_preferred().string();
}

/* Every file below `root`: its size and CRC (links as "-> target"). */
std::map<std::string, std::string> Snapshot(const std::string &root)
{
    std::map<std::string, std::string> files;
    std::error_code error;
    // The error_code forms keep the walk from throwing: a root that cannot be opened gives an
    // empty map, and an error on the way ends the walk. Links to directories are listed but not
    // entered, which is the iterator's default.
    for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::end(it); it.increment(error)) {
        const fs::path &p = it->path();
        std::string &entry = files[SnapshotKey(p)];
        // Has to come before is_regular_file(), which follows links: a link to a file would
        // otherwise be recorded with its target's contents, and replacing the link by a copy would
        // go unseen.
        if (fs::is_symlink(it->symlink_status())) {
            entry = "-> " + fs::read_symlink(p, error).string();
        } else if (it->is_regular_file()) {
            std::string bytes = ReadWholeFile(p.string());
            entry = std::to_string(bytes.size()) + " bytes, crc " +
                    std::to_string(vla::Crc32((const uint8_t *)bytes.data(), bytes.size()));
        } else {
            // Directories are recorded too, so a stray empty directory made by a refused extract
            // still changes the snapshot.
            entry = "(directory)";
        }
    }
    return files;
}

// Builds the archive with the writer directly, not with `create`, which turns down names such as
// "..\a.txt". That is how the tests get archives holding names the command would not store.
std::string ArchiveOf(std::vector<vla::FileEntry> entries, vla::Options options = vla::Options())
{
    std::vector<uint8_t> archive;
    std::string error;
    // EXPECT_ and not ASSERT_, because a fatal assertion cannot be used in a function that returns
    // a value; the caller goes on with whatever was built.
    EXPECT_TRUE(vla::BuildArchive(entries, options, &archive, &error)) << error;
    return std::string(archive.begin(), archive.end());
}

// Fields not set here keep the defaults of FileEntry; the clock test fills in fileTime afterwards.
vla::FileEntry Named(const std::string &name, const std::string &data = "planted",
                     vla::Method method = vla::Method::Stored)
{
    vla::FileEntry entry;
    entry.name = name;
    entry.data.assign(data.begin(), data.end());
    entry.method = method;
    return entry;
}

/* Hostile archives against `extract -C out`: each row gives the exit code
 * and a part of the message, and nothing outside out/ may change (the
 * files beside it are the targets the names aim at). */
TEST_F(VlaTool, HostileNamesNeverWriteOutsideTheOutputDirectory)
{
    // Extraction goes two levels down, into out/deep, so a name that climbs one level
    // ("..\precious.txt" gives out/precious.txt) still lands inside the scratch directory, where
    // the snapshot sees it.
    Put("precious.txt", "precious");
    fs::create_directories(Sys("out/deep"));
    const std::string absolute = ArchiveNameOf(Sys("precious.txt"));
    const char *kRefused = "refused: the name would leave the output directory";
    struct Row {
        std::string name;
    } rows[] = {
        {"../precious.txt"},
        {"..\\precious.txt"},
        {"a/../../../../precious.txt"},
        {"a\\..\\..\\..\\..\\precious.txt"},
        {"x/../../../../../../../../.." + absolute},
        {"deep\\..\\..\\precious.txt"},
        {". .\\precious.txt"},
        {"/" + absolute},
        {"\\" + absolute},
        {"C:\\precious.txt"},
        {"c:precious.txt"},
        {"\\\\?\\C:\\precious.txt"},
        {"deep\\NUL"},
        {"COM\xB9"},
        {"lpt\xB3.txt"},
        {"CONIN$"},
        {"conout$.log"},
        {"deep\\\\double"},
        {"trailing\\"},
    };
    for (const Row &row : rows) {
        // The second entry shows that one refused name does not stop the others: fine.txt still
        // has to come out although the command ends with 1.
        Put("hostile.vla", ArchiveOf({Named(row.name), Named("fine.txt", "fine")}));
        // Taken after the archive is written and before the command runs, so the archive itself is
        // in both snapshots and cancels out.
        auto before = Snapshot(dir_.system());
        EXPECT_EQ(Run({"extract", "-C", Sys("out/deep"), Sys("hostile.vla")}), 1) << row.name;
        EXPECT_NE(last_errors_.find(kRefused), std::string::npos) << row.name << "\n" << last_errors_;
        auto after = Snapshot(dir_.system());
        /* Only the good file appeared, inside out/deep. */
        EXPECT_EQ(after.erase(SnapshotKey(Sys("out/deep/fine.txt"))), 1u) << row.name;
        // With fine.txt erased the rest must match exactly: files by size and CRC, directories by
        // presence.
        EXPECT_EQ(after, before) << row.name;
        // Clears the good file for the next row; left in place, it would be in that row's first
        // snapshot and, once erased from the second, the two would differ.
        fs::remove(Sys("out/deep/fine.txt"));
    }
}

#ifndef _WIN32
// Three links stand in the output directory beforehand: one to a directory and one to a file, both
// used as a directory of the path, and one to a file at the very place where a member goes. The
// first two have to be refused, the third replaced.
TEST_F(VlaTool, LinksInTheOutputDirectoryAreNeverFollowed)
{
    fs::create_directories(Sys("elsewhere"));
    Put("elsewhere/keep.txt", "keep");
    Put("outside.txt", "outside");
    fs::create_directories(Sys("out"));
    fs::create_directory_symlink(Sys("elsewhere"), Sys("out/link"));
    fs::create_symlink(Sys("outside.txt"), Sys("out/victim.txt"));
    fs::create_symlink(Sys("outside.txt"), Sys("out/file"));

    /* A link as a directory of the path: refused, nothing lands elsewhere. */
    Put("links.vla", ArchiveOf({Named("link\\planted.txt"), Named("file\\under.txt")}));
    // The snapshot records links by their target text, so it would also show a link that was
    // removed or swapped for a real directory.
    auto before = Snapshot(dir_.system());
    EXPECT_EQ(Run({"extract", "-C", Sys("out"), Sys("links.vla")}), 1);
    EXPECT_NE(last_errors_.find("'link\\planted.txt': cannot write it: a directory on its way is a link"),
              std::string::npos)
        << last_errors_;
    // Only the start of the message is matched: the reason given for a link to a file used as a
    // directory is left open.
    EXPECT_NE(last_errors_.find("'file\\under.txt': cannot write it"), std::string::npos) << last_errors_;
    EXPECT_EQ(Snapshot(dir_.system()), before);

    /* A link where the file goes: the link is replaced, its target kept. */
    Put("over.vla", ArchiveOf({Named("victim.txt", "new content")}));
    EXPECT_EQ(Run({"extract", "-C", Sys("out"), Sys("over.vla")}), 0) << last_errors_;
    // Writing through the link would have put "new content" here.
    EXPECT_EQ(ReadWholeFile(Sys("outside.txt")), "outside");
    EXPECT_FALSE(fs::is_symlink(Sys("out/victim.txt")));
    EXPECT_EQ(ReadWholeFile(Sys("out/victim.txt")), "new content");
    EXPECT_EQ(ReadWholeFile(Sys("elsewhere/keep.txt")), "keep");
    // The snapshot of this directory counts everything below it, so 1 means keep.txt is still
    // alone.
    EXPECT_EQ(Snapshot(Sys("elsewhere")).size(), 1u);
}

// Storing links: a link to a file is read through and stored as a plain file, while links to
// directories and dangling ones make create fail.
TEST_F(VlaTool, CreateStoresALinksBytesUnderItsOwnName)
{
    fs::create_directories(Sys("tree/sub"));
    fs::create_directories(Sys("elsewhere"));
    Put("elsewhere/target.txt", "the target's bytes");
    Put("tree/plain.txt", "plain");
    fs::create_symlink(Sys("elsewhere/target.txt"), Sys("tree/sub/link.txt"));
    // The names are taken relative to the directory given, so the member is "sub\link.txt" without
    // "tree\" in front; the leading space in the search below holds it to that.
    ASSERT_EQ(Run({"create", Sys("t.vla"), "-C", Sys(""), "tree"}), 0) << last_errors_;
    std::string listing;
    ASSERT_EQ(Run({"list", Sys("t.vla")}, &listing), 0);
    EXPECT_NE(listing.find(" sub\\link.txt\n"), std::string::npos) << listing;
    // Neither the link's target path nor its file name may reach the archive.
    EXPECT_EQ(listing.find("target"), std::string::npos) << listing;
    // Called directly and with an out/ that does not exist yet. This call has to make the
    // directory, whereas `extract -C` fails when its directory is missing.
    ASSERT_EQ(VlaExtractAll(Sys("t.vla").c_str(), Sys("out").c_str()), 0);
    EXPECT_EQ(ReadWholeFile(Sys("out/sub/link.txt")), "the target's bytes");

    /* A link to a directory, or to nothing, is refused and nothing written. */
    fs::create_directory_symlink(Sys("elsewhere"), Sys("tree/dirlink"));
    EXPECT_EQ(Run({"create", Sys("d.vla"), "-C", Sys(""), "tree"}), 1);
    EXPECT_NE(last_errors_.find("is a link to a directory"), std::string::npos) << last_errors_;
    // The first bad link has to go before the second is tried, or it could be the one reported
    // again.
    fs::remove(Sys("tree/dirlink"));
    fs::create_symlink(Sys("nowhere"), Sys("tree/dangling"));
    EXPECT_EQ(Run({"create", Sys("d.vla"), "-C", Sys(""), "tree"}), 1);
    EXPECT_NE(last_errors_.find("leads nowhere"), std::string::npos) << last_errors_;
    // Both failed runs named d.vla, so this one check at the end covers the two of them.
    EXPECT_FALSE(fs::exists(Sys("d.vla")));
}

#endif

/* Size claims that the archive cannot hold: refused, no file written, and
 * nothing is sized by the claim (the 1 GiB claim would show as a 1 GiB
 * file or an allocation the process cannot make). */
TEST_F(VlaTool, SizeBombsAreRefused)
{
    vla::Options options;
    // Leaves out "(attributes)", so the blocks are the member at index 0 and "(names)" at index 1;
    // the last part of the test relies on that index.
    options.attributes = false;
    struct Row {
        const char *what;
        vla::Method method;
        // Changes the finished image between BuildImage and SerializeImage, so the headers and
        // tables are well formed apart from the one claim being tested.
        std::function<void(vla::Image *)> damage;
        const char *message;
    } rows[] = {
        {"stored size far past the file", vla::Method::Stored,
         [](vla::Image *i) { i->blocks[0].fileSize = 0xF0000000u; }, "its data cannot lie in the archive"},
        {"sectors stored in no bytes", vla::Method::Implode,
         [](vla::Image *i) {
             // 2^30 / 4096 = 262144 sectors. The loop below runs to `<=` because a sector table
             // has one offset more than there are sectors, the last one marking the end.
             const uint32_t sectors = (1u << 30) / 4096;
             vla::Block &b = i->blocks[0];
             std::vector<uint8_t> table;
             for (uint32_t s = 0; s <= sectors; s++) {
                 uint8_t word[4];
                 // Every offset is the same, so each sector starts where it ends and takes no
                 // stored bytes at all.
                 VFilePut32(word, 8);
                 table.insert(table.end(), word, word + 4);
             }
             /* Only the first two offsets are in the file: 1 GiB from 8 bytes. */
             b.fileSize = 1u << 30;
             // Eight bytes is the whole table of the original member: 4096 bytes make one sector,
             // which needs two offsets. Copying more would run over what follows it in the image.
             std::copy(table.begin(), table.begin() + 8, i->bytes.begin() + b.position);
         },
         "its data cannot lie in the archive"},
    };
    for (const Row &row : rows) {
        vla::Image image;
        std::string error;
        ASSERT_TRUE(vla::BuildImage({Named("bomb.bin", std::string(4096, 'b'), row.method)}, options, &image, &error));
        row.damage(&image);
        std::vector<uint8_t> bytes = vla::SerializeImage(image);
        Put("bomb.vla", std::string(bytes.begin(), bytes.end()));
        // Starts each row with an empty out/, so a file from an earlier row cannot decide the
        // exists() check.
        fs::remove_all(Sys("out"));
        fs::create_directories(Sys("out"));
        EXPECT_EQ(Run({"extract", "-C", Sys("out"), Sys("bomb.vla")}), 1) << row.what;
        EXPECT_NE(last_errors_.find(row.message), std::string::npos) << row.what << "\n" << last_errors_;
        EXPECT_FALSE(fs::exists(Sys("out/bomb.bin"))) << row.what;
        std::string listing;
        // The false size concerns the member's data only, so listing the archive must still
        // succeed.
        EXPECT_EQ(Run({"list", Sys("bomb.vla")}, &listing), 0) << row.what;
    }

    /* A "(names)" that claims 256 MiB in a small archive lists nothing. */
    vla::Image image;
    std::string error;
    ASSERT_TRUE(vla::BuildImage({Named("a.txt", "a")}, options, &image, &error));
    // Block 1 is "(names)", the one after a.txt. With its size not believable the names cannot be
    // read, and the listing succeeds without showing a.txt.
    image.blocks[1].fileSize = 256u << 20;
    std::vector<uint8_t> bytes = vla::SerializeImage(image);
    Put("names.vla", std::string(bytes.begin(), bytes.end()));
    std::string listing;
    EXPECT_EQ(Run({"list", Sys("names.vla")}, &listing), 0);
    EXPECT_EQ(listing.find("a.txt"), std::string::npos) << listing;
}

// One archive with an empty, a good and a damaged member: the damage must cost only its own file,
// and an older file of that name must survive.
TEST_F(VlaTool, EmptyFilesExtractAndCorruptDataIsAnErrorLine)
{
    /* Without "(attributes)" a sector that expands short is the only sign. */
    vla::Options options;
    options.attributes = false;
    vla::Image image;
    std::string error;
    ASSERT_TRUE(vla::BuildImage({Named("empty.txt", ""), Named("good.txt", "good"),
                                 Named("bad.txt", std::string(8192, 'x'), vla::Method::Implode)},
                                options, &image, &error));
    /* Cut the second sector's stream to a few bytes: it expands short. */
    const vla::Block &bad = image.blocks[2];
    // Points into image.bytes at the member's sector table, so the write below changes the image
    // that is serialized next. Block 2 is the third entry given, which means the empty file has a
    // block as well.
    uint8_t *table = image.bytes.data() + bad.position;
    // 8192 bytes make two sectors and so three offsets, at table + 0, + 4 and + 8. The second
    // sector runs from the offset at + 4 to the one at + 8; setting its end to start + 2 leaves it
    // two bytes of stream.
    VFilePut32(table + 8, VFileGet32(table + 4) + 2);
    std::vector<uint8_t> bytes = vla::SerializeImage(image);
    Put("mixed.vla", std::string(bytes.begin(), bytes.end()));
    fs::create_directories(Sys("out"));
    Put("out/bad.txt", "the old bad.txt");
    EXPECT_EQ(Run({"extract", "-C", Sys("out"), Sys("mixed.vla")}), 1);
    EXPECT_NE(last_errors_.find("'bad.txt': the file data is corrupt"), std::string::npos) << last_errors_;
    // An empty member is still a file: it must be created with length 0, not skipped.
    EXPECT_TRUE(fs::exists(Sys("out/empty.txt")));
    EXPECT_EQ(fs::file_size(Sys("out/empty.txt")), 0u);
    EXPECT_EQ(ReadWholeFile(Sys("out/good.txt")), "good");
    // The old contents may only be replaced once the new data has expanded in full; writing
    // straight into the file would have lost them here.
    EXPECT_EQ(ReadWholeFile(Sys("out/bad.txt")), "the old bad.txt");
    // The failed member must leave no file with ".vla" in its name behind in out/.
    for (const auto &e : fs::directory_iterator(Sys("out")))
        EXPECT_EQ(e.path().filename().string().find(".vla"), std::string::npos) << e.path();
}

// Three names for three treatments: control bytes are escaped in both outputs, valid UTF-8 passes
// unchanged in both, and a lone high byte is escaped in the text but turned into a character in
// the JSON.
TEST_F(VlaTool, NamesAreEscapedForPeopleAndValidInJson)
{
    const std::string screen = "bell\a\x1b[2Jcr\rx.txt";
    const std::string accented = "caf\xC3\xA9.txt";   /* UTF-8 */
    const std::string latin = "na\xEFve.txt";        /* a code-page-1252 byte */
    Put("names.vla", ArchiveOf({Named(screen), Named(accented), Named(latin)}));
    std::string text;
    ASSERT_EQ(Run({"list", Sys("names.vla")}, &text), 0);
    // The raw bytes must be gone altogether: an escape sequence such as ESC [2J would clear the
    // terminal of whoever lists the archive.
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_EQ(text.find('\a'), std::string::npos);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_NE(text.find("bell\\x07\\x1B[2Jcr\\x0Dx.txt"), std::string::npos) << text;
    EXPECT_NE(text.find(accented), std::string::npos) << text;
    // EF would begin a three-byte UTF-8 sequence, but 'v' follows, so the byte is not valid UTF-8.
    // The text shows the byte itself, \xEF; the JSON reads it by code page 1252 and gives U+00EF.
    EXPECT_NE(text.find("na\\xEFve.txt"), std::string::npos) << text;
    std::string json;
    ASSERT_EQ(Run({"list", "--json", Sys("names.vla")}, &json), 0);
    EXPECT_NE(json.find("\"name\": \"" + accented + "\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"name\": \"na\\u00efve.txt\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"name\": \"bell\\u0007\\u001b[2Jcr\\u000dx.txt\""), std::string::npos) << json;
}

TEST_F(VlaTool, Attach)
{
    Put("payload.txt", "payload");
    ASSERT_EQ(Run({"create", Sys("a.vla"), "--as", "p.txt", Sys("payload.txt")}), 0);
    Put("program.exe", std::string(1234, 'P'));
    ASSERT_EQ(Run({"attach", Sys("program.exe"), Sys("a.vla"), Sys("out.exe")}), 0) << last_errors_;
    std::string out = ReadWholeFile(Sys("out.exe"));
    EXPECT_EQ(out.substr(0, 1234), std::string(1234, 'P'));
    // The archive starts at a multiple of 512: 1234 is rounded up to 3 * 512 = 1536, and the 302
    // bytes between are zero.
    EXPECT_EQ(out.substr(1234, 1536 - 1234), std::string(1536 - 1234, '\0'));
    // The archive is appended byte for byte; its position in the program is found when it is
    // opened, as the offset in the JSON shows.
    EXPECT_EQ(out.substr(1536), ReadWholeFile(Sys("a.vla")));
    std::string json;
    ASSERT_EQ(Run({"list", "--json", Sys("out.exe")}, &json), 0);
    EXPECT_NE(json.find("\"offset\": 1536"), std::string::npos) << json;

    /* A program that already carries an archive would hide the new one. */
    EXPECT_EQ(Run({"attach", Sys("out.exe"), Sys("a.vla"), Sys("twice.exe")}), 1);
    // Refusing has to happen before the output file is created.
    EXPECT_FALSE(fs::exists(Sys("twice.exe")));
    EXPECT_EQ(Run({"attach", "--force", Sys("out.exe"), Sys("a.vla"), Sys("twice.exe")}), 0);
    // payload.txt is no archive, so attaching it is a failure (1) and not a misuse of the command
    // line (2).
    EXPECT_EQ(Run({"attach", Sys("program.exe"), Sys("payload.txt"), Sys("bad.exe")}), 1);
}

/* The command line itself: each row a command, its exit code and a part
 * of what it prints (standard output, then standard error). */
TEST_F(VlaTool, CommandLinesReadOneWay)
{
    // Inputs for the rows: a file whose name looks like an option, for the "--" row, and two trees
    // for diff that share same.txt and differ by added.txt. That gives the expected count of 1
    // added and 1 unchanged.
    Put("a.txt", "hello");
    Put("-dash.txt", "dash");
    fs::create_directories(Sys("old"));
    fs::create_directories(Sys("new"));
    Put("old/same.txt", "same");
    Put("new/same.txt", "same");
    Put("new/added.txt", "added");
    fs::create_directories(Sys("inst"));
    // The rows depend on their order: x.vla, k.vla, d.vla and p.vla are made by early rows and
    // read by later ones. An empty `shown` matches any output. Short options may be bundled with a
    // value at the end, so "-ekmimplode" is -e, -k and -m implode, and "-ez" is reported as '-z',
    // the letter that is unknown.
    const struct {
        std::vector<std::string> args;
        int code;
        std::string shown;
    } rows[] = {
        {{"create", "--as=a.txt", "--method=implode", Sys("x.vla"), Sys("a.txt")}, 0, ""},
        {{"create", "-ekmimplode", "--as", "k.txt", Sys("k.vla"), Sys("a.txt")}, 0, ""},
        {{"create", "-C", dir_.system(), Sys("d.vla"), "--", "-dash.txt"}, 0, ""},
        {{"create", "-m", "zip", Sys("y.vla"), Sys("a.txt")}, 2,
         "vla create: invalid value 'zip' for -m/--method (choose from stored, implode, huffman, adpcm-mono, "
         "adpcm-stereo, mask:LIST)\n(see 'vla create --help')"},
        {{"create", "--implode-dict=999", Sys("y.vla"), Sys("a.txt")}, 2, "(choose from 1024, 2048, 4096)"},
        {{"create", "--sector-size", "lots", Sys("y.vla"), Sys("a.txt")}, 2,
         "invalid value 'lots' for --sector-size: not a number"},
        {{"create", Sys("y.vla"), Sys("a.txt"), "--as"}, 2, "vla create: option '--as' needs a value"},
        {{"create", "--text=yes", Sys("y.vla"), Sys("a.txt")}, 2, "option '--text' takes no value"},
        {{"create", "-ez", Sys("y.vla"), Sys("a.txt")}, 2, "vla create: unknown option '-z'"},
        {{"list", "--jsn", Sys("x.vla")}, 2, "vla list: unknown option '--jsn'\n(see 'vla list --help')"},
        {{"list", "-vq", Sys("x.vla")}, 2, "exclude each other"},
        {{"help", "extract"}, 0, "usage: vla extract [OPTIONS] ARCHIVE [NAME...]"},
        {{"extract", "-h"}, 0, "usage: vla extract [OPTIONS] ARCHIVE [NAME...]"},
        {{"help"}, 0, "Commands:"},
        {{"--version"}, 0, "vla "},
        {{"list", "-q", Sys("k.vla")}, 0, "k.txt\n(names)\n(attributes)\n"},
        {{"list", "-q", Sys("d.vla")}, 0, "-dash.txt\n"},
        {{"info", "--json", Sys("x.vla")}, 0, "{\"schemaVersion\": 1, \"command\": \"info\""},
        /* diff hands its method on to create whichever way it is spelled. */
        {{"diff", "--output=" + Sys("p.vla"), "-mstored", Sys("old"), Sys("new")}, 0,
         "added 1, changed 0, removed 0, unchanged 1"},
        {{"diff", "--dry-run", "--method", "implode", Sys("old"), Sys("new")}, 0, "Extract added.txt\t(5 bytes)"},
        {{"diff", "--dryrun", Sys("old"), Sys("new")}, 2,
         "vla diff: unknown option '--dryrun'\n(see 'vla diff --help')"},
        {{"diff", "-x", Sys("old"), Sys("new")}, 2, "vla diff: unknown option '-x'"},
        {{"diff", "--json=yes", "--dry-run", Sys("old"), Sys("new")}, 2, "option '--json' takes no value"},
        {{"diff", Sys("old"), Sys("new"), "-o"}, 2, "vla diff: option '-o' needs a value"},
        {{"diff", "--dry-run", Sys("old")}, 2, "vla diff: diff needs OLD and NEW\n(see 'vla diff --help')"},
        {{"help", "diff"}, 0, "usage: vla diff OLD NEW -o PATCH"},
        {{"diff", "-h"}, 0, "usage: vla diff OLD NEW -o PATCH"},
        /* check got past its options: it names the key it checks with. */
        {{"check", "--install=" + Sys("inst"), "--json", Sys("x.vla")}, 1, "{\"archive\": "},
        {{"check", "--", Sys("x.vla"), "--install", Sys("inst")}, 2,
         "vla check: check takes one PROGRAM|ARCHIVE\n(see 'vla check --help')"},
        {{"check", "--jsn", "--install", Sys("inst"), Sys("x.vla")}, 2,
         "vla check: unknown option '--jsn'\n(see 'vla check --help')"},
        {{"check", "-jq", "--install", Sys("inst"), Sys("x.vla")}, 2, "vla check: unknown option '-j'"},
        {{"check", "--json=1", "--install", Sys("inst"), Sys("x.vla")}, 2, "option '--json' takes no value"},
        {{"check", Sys("x.vla"), "--install"}, 2, "vla check: option '--install' needs a value"},
        {{"check", Sys("x.vla")}, 2, "check needs PROGRAM|ARCHIVE and --install DIR"},
        {{"help", "check"}, 0, "usage: vla check [--key KEY] [--json] PROGRAM|ARCHIVE --install DIR"},
    };
    for (const auto &row : rows) {
        std::string joined, out;
        for (const std::string &a : row.args)
            joined += a + " ";
        EXPECT_EQ(Run(row.args, &out), row.code) << joined << "\n" << last_errors_;
        // The two streams are joined so that a row need not say where its text goes: help goes
        // with exit 0, complaints with 2, and both are searched alike.
        EXPECT_NE((out + last_errors_).find(row.shown), std::string::npos) << joined << "\n" << out << last_errors_;
    }
    std::string json;
    // Proves that the bundled "-ekmimplode" had the effect of its three options and was not merely
    // accepted.
    ASSERT_EQ(Run({"list", "--json", Sys("k.vla"), "k.txt"}, &json), 0);
    EXPECT_NE(json.find("\"method\": \"implode\", \"enciphered\": true, \"keyAdjusted\": true"), std::string::npos)
        << json;
    // p.vla comes from the diff row with "-mstored"; the method must have reached the archive that
    // diff writes.
    ASSERT_EQ(Run({"list", "--json", Sys("p.vla"), "added.txt"}, &json), 0);
    EXPECT_NE(json.find("\"method\": \"stored\""), std::string::npos) << json;
}

/* list and extract pick members by name or pattern; extract writes to
 * standard output, keeps or replaces existing files and restores times. */
TEST_F(VlaTool, MembersByPatternTimesAndTotals)
{
    fs::create_directories(Sys("src/Data"));
    Put("src/Data/Tables.BIN", "tables");
    Put("src/Data/map1.txt", "map one");
    Put("src/readme.txt", "read me");
    // 400 days back, far from the time of the test run, so a restored time cannot be confused with
    // the time of writing.
    const auto old = fs::last_write_time(Sys("src/readme.txt")) - std::chrono::hours(24 * 400);
    for (const char *name : {"src/Data/Tables.BIN", "src/Data/map1.txt", "src/readme.txt"})
        fs::last_write_time(Sys(name), old);
    // With "." as the input the names start below src, as in "Data\map1.txt"; the filters in the
    // rows are matched against these.
    ASSERT_EQ(Run({"create", Sys("m.vla"), "-C", Sys("src"), "."}), 0) << last_errors_;

    const struct {
        std::vector<std::string> filter;
        int code;
        std::string names; /* list -q */
    } rows[] = {
        {{"*.txt"}, 0, "Data\\map1.txt\nreadme.txt\n"},
        {{"data\\tables.bin"}, 0, "Data\\Tables.BIN\n"},
        {{"data/map?.TXT", "README.TXT"}, 0, "Data\\map1.txt\nreadme.txt\n"},
        {{"*.txt", "nothing*"}, 1, ""},
    };
    // Patterns ignore case, take either slash, and let '*' cross directories, so "*.txt" finds
    // Data\map1.txt. The last row shows that one pattern without a match fails the whole command:
    // nothing is printed, although "*.txt" alone would match two.
    for (const auto &row : rows) {
        std::vector<std::string> args = {"list", "-q", Sys("m.vla")};
        args.insert(args.end(), row.filter.begin(), row.filter.end());
        std::string out;
        EXPECT_EQ(Run(args, &out), row.code) << row.filter[0] << last_errors_;
        EXPECT_EQ(out, row.names) << row.filter[0];
    }
    std::string out;
    ASSERT_EQ(Run({"list", Sys("m.vla"), "*.txt"}, &out), 0);
    // "map one" and "read me" have 7 bytes each, and stored without packing they take the same
    // room: 14 and 14. The totals cover the chosen members only.
    EXPECT_NE(out.find("        14         14  2 entries"), std::string::npos) << out;
    ASSERT_EQ(Run({"list", "--json", Sys("m.vla"), "readme.txt"}, &out), 0);
    EXPECT_NE(out.find("\"totals\": {\"entries\": 1, \"size\": 7, \"storedSize\": 7}"), std::string::npos) << out;
    EXPECT_NE(out.find("\"crc\": \"" + vla::CrcText(vla::Crc32((const uint8_t *)"read me", 7)) + "\""),
              std::string::npos)
        << out;
    size_t iso = out.find("\"time\": {\"iso\": \"");
    ASSERT_NE(iso, std::string::npos) << out;
    // The searched text is 17 characters long and a date such as 2017-07-14 takes 10, so the 'T'
    // of the ISO form stands at offset 27.
    EXPECT_EQ(out.substr(iso + 27, 1), "T") << out;

    /* -C must exist; -O takes one member. */
    EXPECT_EQ(Run({"extract", "-C", Sys("missing"), Sys("m.vla")}), 1);
    EXPECT_NE(last_errors_.find("is not a directory"), std::string::npos) << last_errors_;
    // A mistyped directory must not be created on the way to the error.
    EXPECT_FALSE(fs::exists(Sys("missing")));
    EXPECT_EQ(Run({"extract", "-O", Sys("m.vla"), "DATA\\TABLES.BIN"}, &out), 0) << last_errors_;
    // The member's bytes and nothing else: no name, no added newline.
    EXPECT_EQ(out, "tables");
    // Two matches for one output stream count as misuse (2), where a name without a match is a
    // failure (1).
    EXPECT_EQ(Run({"extract", "--stdout", Sys("m.vla"), "*.txt"}, &out), 2);
    EXPECT_NE(last_errors_.find("writes one file; 2 match"), std::string::npos) << last_errors_;

    /* Patterns choose; times come back; --keep leaves what is there. */
    fs::create_directories(Sys("out"));
    Put("out/readme.txt", "mine");
    // Skipping an existing file is still success; the skip is told on standard error.
    ASSERT_EQ(Run({"extract", "--keep", "-C", Sys("out"), Sys("m.vla"), "*.TXT"}), 0) << last_errors_;
    EXPECT_NE(last_errors_.find("'readme.txt' exists; kept (--keep)"), std::string::npos) << last_errors_;
    EXPECT_EQ(ReadWholeFile(Sys("out/readme.txt")), "mine");
    EXPECT_EQ(ReadWholeFile(Sys("out/Data/map1.txt")), "map one");
    EXPECT_FALSE(fs::exists(Sys("out/Data/Tables.BIN")));
    // The difference is taken from the old time set on the sources, and two seconds allow for file
    // systems that store times coarsely.
    auto drift = fs::last_write_time(Sys("out/Data/map1.txt")) - old;
    EXPECT_LT(std::chrono::abs(drift), std::chrono::seconds(2));
    ASSERT_EQ(Run({"extract", "-C", Sys("out"), Sys("m.vla"), "readme.txt"}), 0) << last_errors_;
    // The same command without --keep replaces "mine".
    EXPECT_EQ(ReadWholeFile(Sys("out/readme.txt")), "read me");
}

/* Times from "(attributes)" that the clocks cannot hold (before 1970, or
 * beyond what the system clock counts) leave the file with the time of
 * writing; a time in range comes back. */
TEST_F(VlaTool, ExtractKeepsTheTimeOfWritingForTimesTheClockCannotHold)
{
    // A FILETIME counts 100 ns steps from 1601, so 1970 lies 11644473600 s * 10^7 after its start.
    // Year 2000 adds 946684800 s in the same steps, giving 125911584000000000.
    const uint64_t unixEpoch = 116444736000000000ull; /* 1970 as a FILETIME */
    const uint64_t year2000 = unixEpoch + 946684800ull * 10000000ull;
    // The edges on both sides: one step (100 ns) before 1970, a date far past the year 30000, and
    // the largest 64-bit value. The last two would overflow a clock that counts nanoseconds in 64
    // signed bits, which ends in 2262.
    const struct {
        const char *name;
        uint64_t fileTime;
        bool kept; /* the time of writing, else year 2000 */
    } rows[] = {
        {"before1970.txt", unixEpoch - 1, true},
        {"in2000.txt", year2000, false},
        {"year30000.txt", 9000000000000000000ull, true},
        {"last.txt", ~0ull, true},
    };
    std::vector<vla::FileEntry> entries;
    for (const auto &row : rows) {
        entries.push_back(Named(row.name));
        entries.back().fileTime = row.fileTime;
    }
    Put("t.vla", ArchiveOf(entries));
    fs::create_directories(Sys("out"));
    Put("out/probe", "");
    // The reference time is read from a file just written, so it comes from the same clock as the
    // times compared with it.
    const auto before = fs::last_write_time(Sys("out/probe"));
    ASSERT_EQ(Run({"extract", "-C", Sys("out"), Sys("t.vla")}), 0) << last_errors_;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ReadWholeFile(Sys(std::string("out/") + row.name)), "planted");
        const auto written = fs::last_write_time(Sys(std::string("out/") + row.name));
        if (row.kept) {
            /* Generous: only a time of another year tells a wrong one. */
            EXPECT_LT(std::chrono::abs(written - before), std::chrono::hours(24));
        } else {
            // The year 2000 is well over a year from the day of the run, so this holds only if the
            // stored time was really set.
            EXPECT_GT(std::chrono::abs(written - before), std::chrono::hours(24 * 365));
        }
    }
}

/* create leaves out what --exclude names and the archive it writes. */
TEST_F(VlaTool, CreateExcludesAndNeverStoresItsOwnArchive)
{
    fs::create_directories(Sys("tree/cache"));
    Put("tree/keep.txt", "keep");
    Put("tree/skip.TMP", "tmp");
    Put("tree/cache/x.bin", "cached");
    // Puts an archive inside the tree first, so the next create finds its own output file among
    // the files it walks.
    ASSERT_EQ(Run({"create", Sys("tree/self.vla"), "--as", "a.txt", Sys("tree/keep.txt")}), 0);
    std::string out;
    // The patterns are matched against archive names, hence the backslash in "cache\*", and
    // without regard to case: "*.tmp" catches skip.TMP.
    ASSERT_EQ(Run({"create", "-x", "*.tmp", "--exclude=cache\\*", Sys("tree/self.vla"), Sys("tree")}), 0)
        << last_errors_;
    EXPECT_NE(last_errors_.find("is the archive being written; not stored"), std::string::npos) << last_errors_;
    ASSERT_EQ(Run({"list", "-q", Sys("tree/self.vla")}, &out), 0);
    EXPECT_EQ(out, "keep.txt\n(names)\n(attributes)\n");
    // With everything excluded there is nothing to store, which is a failure and not an empty
    // archive.
    EXPECT_EQ(Run({"create", "-x", "*", Sys("none.vla"), Sys("tree")}), 1);
}

/* The same files in two places, their times at or after SOURCE_DATE_EPOCH,
 * make the same bytes. */
TEST_F(VlaTool, SourceDateEpochMakesTheSameBytes)
{
    // The trees are equal in names and contents. Their own names do not matter, as members are
    // named from below the directory given.
    for (const char *tree : {"one", "two"}) {
        fs::create_directories(Sys(std::string(tree) + "/sub"));
        Put(std::string(tree) + "/a.txt", std::string(3000, 'a'));
        Put(std::string(tree) + "/sub/b.bin", "bytes of b");
    }
    const auto now = fs::last_write_time(Sys("one/a.txt"));
    // Shifting the second tree by 5 and 7 hours makes sure that the times differ, whatever the
    // resolution of the file system.
    fs::last_write_time(Sys("two/a.txt"), now + std::chrono::hours(5));
    fs::last_write_time(Sys("two/sub/b.bin"), now + std::chrono::hours(7));
    auto build = [&](const char *tree, const char *archive) {
        EXPECT_EQ(Run({"create", "-m", "implode", Sys(archive), Sys(tree)}), 0) << last_errors_;
        return ReadWholeFile(Sys(archive));
    };
    // The control: without the variable the different times must show in the bytes, or the
    // equality further down would prove nothing.
    EXPECT_NE(build("one", "1.vla"), build("two", "2.vla"));
    SetEnv("SOURCE_DATE_EPOCH", "1500000000");
    // Times later than the variable are brought down to it, so both trees end up with the same
    // times. The trees are made during the run, long after the 2017 value used here.
    std::string one = build("one", "1.vla"), two = build("two", "2.vla");
    SetEnv("SOURCE_DATE_EPOCH", "not a time");
    EXPECT_EQ(Run({"create", Sys("3.vla"), Sys("one")}), 2);
    // The environment belongs to the whole process, so the variable is put back before the fatal
    // assertion below can end the test; the tests after it would inherit it.
    SetEnv("SOURCE_DATE_EPOCH", NULL);
    EXPECT_EQ(one, two);
    std::string json;
    ASSERT_EQ(Run({"list", "--json", Sys("1.vla"), "a.txt"}, &json), 0);
    // The time is the variable's own: 116444736000000000 + 1500000000 * 10^7 = 131444736000000000,
    // which is 02:40 UTC on 14 July 2017.
    EXPECT_NE(json.find("{\"iso\": \"2017-07-14T02:40:00Z\", \"raw\": \"131444736000000000\"}"), std::string::npos)
        << json;
}

} // namespace

namespace {

#ifdef VLA_SIGNING
// First the rules for overwriting keys, then signing and verifying with what they left: after the
// forced run k.blob belongs to k2.pem, and k.pem serves as the wrong key.
TEST_F(VlaTool, KeygenKeepsKeysAndVerifyJudgesAdpcmAsTheReaderDoes)
{
    ASSERT_EQ(Run({"keygen", Sys("k.pem"), Sys("k.blob")}), 0) << last_errors_;
    const std::string pem = ReadWholeFile(Sys("k.pem")), blob = ReadWholeFile(Sys("k.blob"));
    /* Over an existing key: refused, both files untouched. */
    EXPECT_EQ(Run({"keygen", Sys("k.pem"), Sys("other.blob")}), 1);
    EXPECT_NE(last_errors_.find("exists; it is kept"), std::string::npos) << last_errors_;
    // Here the blob is the one that exists. Both paths have to be looked at before either is
    // written, or new.pem would be left without its partner.
    EXPECT_EQ(Run({"keygen", Sys("new.pem"), Sys("k.blob")}), 1);
    EXPECT_EQ(ReadWholeFile(Sys("k.pem")), pem);
    EXPECT_EQ(ReadWholeFile(Sys("k.blob")), blob);
    EXPECT_FALSE(fs::exists(Sys("other.blob")));
    EXPECT_FALSE(fs::exists(Sys("new.pem")));
    ASSERT_EQ(Run({"keygen", "--force", Sys("k2.pem"), Sys("k.blob")}), 0) << last_errors_;
    // --force must really write a new key, not just accept the existing file.
    EXPECT_NE(ReadWholeFile(Sys("k.blob")), blob);

    /* An intact archive with lossy sound verifies; the sound's CRC is
     * shown as not checked, as the reader does not check it. */
    std::vector<uint8_t> wave = WaveFile(20000, 1);
    Put("sound.wav", std::string(wave.begin(), wave.end()));
    Put("text.txt", std::string(5000, 't'));
    // The method changes between the two inputs, so one archive holds both a lossy and an exact
    // member for verify to report on.
    ASSERT_EQ(Run({"create", Sys("s.vla"), "-m", "adpcm-mono", "--as", "sound.wav", Sys("sound.wav"), "-m",
                   "implode", "--as", "text.txt", Sys("text.txt")}),
              0)
        << last_errors_;
    ASSERT_EQ(Run({"sign", Sys("s.vla"), "--key", Sys("k2.pem")}), 0) << last_errors_;
    std::string out;
    EXPECT_EQ(Run({"verify", "--key", Sys("k2.pem"), Sys("s.vla")}, &out), 0) << out << last_errors_;
    EXPECT_NE(out.find("lossy      sound.wav  (ADPCM: the reader does not check its CRC)"), std::string::npos)
        << out;
    EXPECT_NE(out.find("ok         text.txt"), std::string::npos) << out;
    // The key and where it came from are part of the report, so a reader can tell a bad archive
    // from a key that was chosen wrongly.
    EXPECT_NE(out.find("key: '" + Sys("k2.pem") + "' (--key)"), std::string::npos) << out;
    /* The wrong key fails, and says which key it tried. */
    EXPECT_EQ(Run({"verify", "--key", Sys("k.pem"), Sys("s.vla")}, &out), 1) << out;
    EXPECT_NE(out.find("FAILED"), std::string::npos) << out;
    /* A bare archive without --key: the tool's own key, named as such. */
    Run({"verify", Sys("s.vla")}, &out);
    // The exit code of this run is not checked, only which key it names.
    EXPECT_NE(out.find("key: the key built into this tool"), std::string::npos) << out;
}
#endif

} // namespace
