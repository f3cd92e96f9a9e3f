/*
 * diff.cpp -- `vla diff OLD NEW -o PATCH`: the patch that turns the
 * installation tree OLD into NEW.  Its prepatch.lst extracts every added
 * or changed file and then deletes every removed one; the archive is
 * written by `create` (same --rule syntax), then signed and attached when
 * asked.  Files are compared in bounded pieces and stored by the
 * streaming writer, so memory does not grow with the trees.
 *
 * The installation directory is case-insensitive on Windows, so names
 * are matched ignoring case: a file whose name changed only in case is
 * deleted under its old name just before it is extracted under the new
 * one (an Extract followed by a Delete would remove the new file there),
 * and a tree holding two names that differ only in case is refused.
 * The program's Extract creates no folder, so a file of NEW in a folder
 * that OLD lacks is refused too.
 */
#include "tools/vla/authoring.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tools/vla/text.h"
#include "tools/vla/vla.h"
#include "vellum/name/name.h"
#include "vellum/os/process.h"

namespace fs = std::filesystem;

namespace vla {
namespace {

enum { kOk = 0, kFailure = 1, kUsage = 2 };

/* The longest name a script line can carry: the program reads at most
 * 259 characters of a word. */
const size_t kMaxScriptName = 259;
const size_t kCompareChunk = 64 * 1024;
const char kScriptName[] = "prepatch.lst";

const char kDiffHelp[] =
    "usage: vla diff OLD NEW -o PATCH [OPTIONS]\n"
    "Writes the patch that turns the installation tree OLD into NEW: an archive\n"
    "of every added or changed file and a prepatch.lst that extracts them and\n"
    "then deletes the files NEW no longer has.  Names are matched ignoring case\n"
    "(the installation directory is case-insensitive on Windows); a file whose\n"
    "name changed only in case is deleted and extracted again.  Directories are\n"
    "neither created nor removed: a NEW file in a folder OLD lacks is refused.\n"
    "  -o, --output PATH     the archive (or, with --attach, the program)\n"
    "      --rule PAT:SET    as for create (e.g. '*.wav:method=adpcm-mono')\n"
    "  -m, --method M        the method of files no rule names (default implode)\n"
    "      --text            implode in text mode\n"
    "      --implode-dict N, --adpcm-level N, --sector-size N   as for create\n"
    "      --key KEY         sign the archive with the PEM private key KEY\n"
    "      --attach PROGRAM  append the archive behind PROGRAM; -o names the result\n"
    "      --dry-run         print the script and the sizes; write nothing\n"
    "      --json            the same as one JSON object\n"
    "Exit codes: 0 done, 1 failure (a name the program would refuse, a read\n"
    "error), 2 usage.\n";

struct Failed {
    std::string message;
};

struct TreeFile {
    std::string name; /* archive name, '\' separated, as found on the disk */
    fs::path path;
    uint64_t size = 0;
};

std::string Upper(std::string text)
{
    for (char &c : text)
        c = (char)std::toupper((unsigned char)c);
    return text;
}

/* Every regular file below `root` by its upper-cased name. */
std::map<std::string, TreeFile> ReadTree(const fs::path &root, const char *which,
                                         std::set<std::string> *directories = nullptr)
{
    std::error_code error;
    if (!fs::is_directory(root, error))
        throw Failed{std::string(which) + " '" + Printable(root.string()) + "' is not a directory"};
    std::map<std::string, TreeFile> files;
    for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::end(it); it.increment(error)) {
        std::error_code status;
        if (it->is_symlink(status) && (it->is_directory(status) || !it->exists(status)))
            throw Failed{"'" + Printable(it->path().string()) + "' is a link to a directory or to nothing"};
        if (directories != nullptr && it->is_directory(status)) {
            std::string name = it->path().lexically_relative(root).generic_string();
            std::replace(name.begin(), name.end(), '/', '\\');
            directories->insert(Upper(name));
        }
        if (!it->is_regular_file(status))
            continue;
        TreeFile file;
        file.path = it->path();
        file.name = it->path().lexically_relative(root).generic_string();
        std::replace(file.name.begin(), file.name.end(), '/', '\\');
        file.size = it->file_size(status);
        if (status)
            throw Failed{"cannot read '" + Printable(file.path.string()) + "'"};
        auto inserted = files.emplace(Upper(file.name), file);
        if (!inserted.second)
            throw Failed{std::string(which) + " holds both '" + Printable(inserted.first->second.name) + "' and '" +
                         Printable(file.name) +
                         "': the installation directory is case-insensitive on Windows and cannot hold both"};
    }
    if (error)
        throw Failed{"cannot read the directory '" + Printable(root.string()) + "'"};
    return files;
}

/* TRUE when the two files hold the same bytes; read in pieces. */
bool SameBytes(const TreeFile &a, const TreeFile &b)
{
    if (a.size != b.size)
        return false;
    std::ifstream left(a.path, std::ios::binary), right(b.path, std::ios::binary);
    if (!left || !right)
        throw Failed{"cannot read '" + Printable((!left ? a.path : b.path).string()) + "'"};
    std::vector<char> one(kCompareChunk), two(kCompareChunk);
    for (uint64_t done = 0; done < a.size;) {
        size_t step = (size_t)std::min<uint64_t>(kCompareChunk, a.size - done);
        if (!left.read(one.data(), (std::streamsize)step) || !right.read(two.data(), (std::streamsize)step))
            throw Failed{"cannot read '" + Printable(a.path.string()) + "' or '" + Printable(b.path.string()) + "'"};
        if (std::memcmp(one.data(), two.data(), step) != 0)
            return false;
        done += step;
    }
    return true;
}

/* Why the program would refuse or misread `name` on a script line, or "". */
std::string ScriptNameProblem(const std::string &name)
{
    if (!VNameIsConfined(name.c_str(), VNAME_WHOLE_COMPONENTS))
        return "it would leave the installation directory or name a device";
    for (unsigned char c : name)
        if (c == ' ' || c == '\t' || c == 0x1A || c < 0x20)
            return "a script line ends its name at a blank or a control character";
    if (name.size() > kMaxScriptName)
        return "it is longer than the " + std::to_string(kMaxScriptName) + " characters a script line carries";
    return "";
}

void CheckScriptName(const std::string &name, const char *which)
{
    std::string problem = ScriptNameProblem(name);
    if (!problem.empty())
        throw Failed{"refusing " + std::string(which) + " '" + Printable(name) + "': " + problem};
}

struct Line {
    bool extract;
    std::string name;
    uint64_t size; /* the bytes extracted; 0 for a delete */
};

struct Plan {
    std::vector<Line> lines;
    std::vector<const TreeFile *> stored;
    size_t added = 0, changed = 0, removed = 0, unchanged = 0;
    uint64_t bytes = 0;
};

/* The upper-cased names of the directories above `key`. */
std::vector<std::string> Ancestors(const std::string &key)
{
    std::vector<std::string> out;
    for (size_t at = key.find('\\'); at != std::string::npos; at = key.find('\\', at + 1))
        out.push_back(key.substr(0, at));
    return out;
}

Plan MakePlan(const std::map<std::string, TreeFile> &oldTree, const std::set<std::string> &oldDirectories,
              const std::map<std::string, TreeFile> &newTree)
{
    Plan plan;
    if (newTree.count(Upper(kScriptName)))
        throw Failed{"NEW holds a file 'prepatch.lst' at its top, the name of the patch's own script"};
    /* The program's Extract writes into folders that exist; it creates none. */
    for (const auto &entry : newTree)
        for (const std::string &directory : Ancestors(entry.first))
            if (!oldDirectories.count(directory))
                throw Failed{"refusing to extract '" + Printable(entry.second.name) + "': its folder '" +
                             Printable(entry.second.name.substr(0, directory.size())) +
                             "' is not in OLD, and the program's Extract creates no folder (add it to the "
                             "installation first)"};
    for (const auto &entry : newTree) {
        const TreeFile &file = entry.second;
        auto old = oldTree.find(entry.first);
        bool renamed = old != oldTree.end() && old->second.name != file.name;
        if (old != oldTree.end() && !renamed && SameBytes(old->second, file)) {
            plan.unchanged++;
            continue;
        }
        CheckScriptName(file.name, "to extract");
        if (renamed) {
            CheckScriptName(old->second.name, "to delete");
            plan.lines.push_back({false, old->second.name, 0});
        }
        plan.lines.push_back({true, file.name, file.size});
        plan.stored.push_back(&file);
        plan.bytes += file.size;
        (old == oldTree.end() ? plan.added : plan.changed)++;
    }
    for (const auto &entry : oldTree) {
        if (newTree.count(entry.first))
            continue;
        CheckScriptName(entry.second.name, "to delete");
        plan.lines.push_back({false, entry.second.name, 0});
        plan.removed++;
    }
    return plan;
}

std::string ScriptText(const Plan &plan)
{
    std::string text;
    for (const Line &line : plan.lines)
        text += std::string(line.extract ? "Extract " : "Delete ") + line.name + "\r\n";
    return text;
}

/* A directory of the run's own for the script and the bare archive. */
class ScratchDirectory {
public:
    ScratchDirectory()
    {
        static unsigned s_sequence;
        std::error_code error;
        fs::path base = fs::temp_directory_path(error);
        if (error)
            base = fs::current_path();
        for (int attempt = 0; attempt < 100; attempt++) {
            path_ = base / ("vla-diff-" + std::to_string((unsigned long)VOsGetCurrentProcessId()) + "-" +
                            std::to_string(s_sequence++));
            if (fs::create_directory(path_, error))
                return;
        }
        throw Failed{"cannot make a directory below '" + Printable(base.string()) + "'"};
    }
    ~ScratchDirectory()
    {
        std::error_code error;
        fs::remove_all(path_, error);
    }
    const fs::path &path() const { return path_; }

private:
    fs::path path_;
};

int RunTool(std::vector<std::string> words)
{
    words.insert(words.begin(), "vla");
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(&word[0]);
    return VlaMain((int)argv.size(), argv.data());
}

void PrintPlan(const Plan &plan, bool json, const std::string &output, uint64_t written, bool dryRun)
{
    if (json) {
        std::printf("{\"script\": [");
        for (size_t i = 0; i < plan.lines.size(); i++)
            std::printf("%s{\"command\": \"%s\", \"name\": %s, \"size\": %llu}", i ? ", " : "",
                        plan.lines[i].extract ? "Extract" : "Delete", JsonString(plan.lines[i].name).c_str(),
                        (unsigned long long)plan.lines[i].size);
        std::printf("], \"added\": %zu, \"changed\": %zu, \"removed\": %zu, \"unchanged\": %zu, \"bytes\": %llu",
                    plan.added, plan.changed, plan.removed, plan.unchanged, (unsigned long long)plan.bytes);
        if (!dryRun)
            std::printf(", \"output\": %s, \"output_size\": %llu", JsonString(output).c_str(),
                        (unsigned long long)written);
        std::printf("}\n");
        return;
    }
    if (dryRun) {
        for (const Line &line : plan.lines)
            if (line.extract)
                std::printf("Extract %s\t(%llu bytes)\n", Printable(line.name).c_str(),
                            (unsigned long long)line.size);
            else
                std::printf("Delete %s\n", Printable(line.name).c_str());
    }
    std::printf("added %zu, changed %zu, removed %zu, unchanged %zu; %llu bytes to extract\n", plan.added,
                plan.changed, plan.removed, plan.unchanged, (unsigned long long)plan.bytes);
    if (!dryRun)
        std::printf("wrote '%s' (%llu bytes)\n", Printable(output).c_str(), (unsigned long long)written);
}

int Diff(const std::vector<std::string> &args)
{
    std::vector<std::string> trees, createOptions;
    std::string output, key, program;
    bool dryRun = false, json = false, methodGiven = false;
    static const std::set<std::string> kValued = {"--rule", "-m", "--method", "--implode-dict", "--adpcm-level",
                                                  "--sector-size"};
    for (size_t i = 0; i < args.size(); i++) {
        const std::string &a = args[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size())
                throw std::string("option " + a + " needs a value");
            return args[++i];
        };
        if (a == "--help" || a == "-h") {
            std::fputs(kDiffHelp, stdout);
            return kOk;
        } else if (a == "-o" || a == "--output") {
            output = value();
        } else if (a == "--key") {
            key = value();
        } else if (a == "--attach") {
            program = value();
        } else if (a == "--dry-run") {
            dryRun = true;
        } else if (a == "--json") {
            json = true;
        } else if (a == "--text") {
            createOptions.push_back(a);
        } else if (kValued.count(a)) {
            methodGiven = methodGiven || a == "-m" || a == "--method";
            std::string v = value();
            createOptions.push_back(a);
            createOptions.push_back(v);
        } else if (a.size() > 1 && a[0] == '-') {
            throw std::string("unknown option '" + a + "'");
        } else {
            trees.push_back(a);
        }
    }
    if (trees.size() != 2)
        throw std::string("diff needs OLD and NEW");
    if (output.empty() && !dryRun)
        throw std::string("diff needs -o PATCH (or --dry-run)");

    Plan plan;
    std::set<std::string> oldDirectories;
    std::map<std::string, TreeFile> oldTree = ReadTree(trees[0], "OLD", &oldDirectories);
    std::map<std::string, TreeFile> newTree = ReadTree(trees[1], "NEW");
    plan = MakePlan(oldTree, oldDirectories, newTree);
    if (dryRun) {
        PrintPlan(plan, json, output, 0, true);
        return kOk;
    }

    ScratchDirectory scratch;
    fs::path script = scratch.path() / kScriptName;
    {
        std::string text = ScriptText(plan);
        std::ofstream out(script, std::ios::binary);
        if (!out.write(text.data(), (std::streamsize)text.size()) || !out.flush())
            throw Failed{"cannot write '" + Printable(script.string()) + "'"};
    }
    std::string archive = program.empty() ? output : (scratch.path() / "patch.vla").string();
    std::vector<std::string> create = {"create", archive, "-C", trees[1]};
    if (!methodGiven)
        create.insert(create.end(), {"-m", "implode"});
    create.insert(create.end(), createOptions.begin(), createOptions.end());
    create.insert(create.end(), {"--as", kScriptName, script.string()});
    for (const TreeFile *file : plan.stored)
        create.push_back("./" + file->path.lexically_relative(trees[1]).generic_string());
    if (RunTool(create) != kOk)
        throw Failed{"the archive was not written"};
    if (!key.empty() && RunTool({"sign", archive, "--key", key}) != kOk)
        throw Failed{"the archive was not signed"};
    if (!program.empty() && RunTool({"attach", program, archive, output}) != kOk)
        throw Failed{"the archive was not attached"};
    std::error_code error;
    uint64_t written = fs::file_size(output, error);
    PrintPlan(plan, json, output, error ? 0 : written, false);
    return kOk;
}

} // namespace

int CmdDiff(const std::vector<std::string> &args)
{
    try {
        return Diff(args);
    } catch (const std::string &usage) {
        std::fprintf(stderr, "vla diff: %s\n(see 'vla diff --help')\n", usage.c_str());
        return kUsage;
    } catch (const Failed &failed) {
        std::fprintf(stderr, "vla diff: %s\n", failed.message.c_str());
        return kFailure;
    }
}

} // namespace vla
