/*
 * err_child.h -- runs a scenario of the error-module tests in a child
 * process: a link (or copy) of this test program in a directory of its
 * own, so that the scenario may end the process, and its error logs,
 * answered boxes and debugger output land in files of that directory.
 *
 * The child is this program started with --gtest_filter on a disabled
 * test that reads VELLUM_TEST_SCENARIO and VELLUM_TEST_CASE and ends the
 * process with the scenario's result.
 */
#ifndef TESTS_UNIT_ERR_CHILD_H
#define TESTS_UNIT_ERR_CHILD_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"
#include "vellum/os/module.h"

namespace errtest {

namespace fs = std::filesystem;

/* Exit codes of a scenario for the results of VErrShowError. */
constexpr int kReturnedTrue = 100;
constexpr int kReturnedFalse = 101;
constexpr int kScenarioFailed = 102;

/* This program's path as the library reports it (backslashes). */
inline std::string ModulePath()
{
    char path[260];
    DWORD length = VOsGetModuleFileName(NULL, path, sizeof(path));
    return std::string(path, length);
}

inline fs::path ToFsPath(std::string path)
{
#ifndef _WIN32
    for (char &c : path)
        if (c == '\\')
            c = '/';
#endif
    return fs::path(path);
}

inline std::string ReadFile(const fs::path &path)
{
    return ReadWholeFile(path.string());
}

/* One box answered by VELLUM_MESSAGE_BOX, as the record file holds it. */
struct BoxRecord {
    std::string caption;
    unsigned style = 0;
    int answer = -1;
    std::string text;
};

inline std::vector<BoxRecord> ReadBoxRecords(const fs::path &path)
{
    std::vector<BoxRecord> records;
    std::string all = ReadFile(path);
    size_t start = 0;
    for (size_t end; (end = all.find("\n\f\n", start)) != std::string::npos; start = end + 3) {
        std::string record = all.substr(start, end - start);
        BoxRecord box;
        size_t textAt = record.find("Text:\n");
        if (textAt == std::string::npos)
            continue;
        box.text = record.substr(textAt + 6);
        std::istringstream head(record.substr(0, textAt));
        std::string line;
        while (std::getline(head, line)) {
            if (line.rfind("Caption: ", 0) == 0)
                box.caption = line.substr(9);
            else if (line.rfind("Style: ", 0) == 0)
                box.style = (unsigned)std::stoul(line.substr(7), nullptr, 16);
            else if (line.rfind("Answer: ", 0) == 0)
                box.answer = std::stoi(line.substr(8));
        }
        records.push_back(box);
    }
    return records;
}

/* A child run's directory and what it left there. */
struct Child {
    fs::path dir;
    fs::path program;
    std::string modulePath;  /* the child program's path, as it sees it */
    std::string programName; /* its file name without extension */
    int exitCode = -1;

    std::vector<BoxRecord> Boxes() const { return ReadBoxRecords(dir / "box.txt"); }
    std::string DebugOutput() const { return ReadFile(dir / "debug.txt"); }
    std::string Output() const { return ReadFile(dir / "out.txt"); }

    /* The error logs written, sorted by name; from Errors/ or, with
     * `beside`, from the program's own directory. */
    std::vector<fs::path> Logs(bool beside = false) const
    {
        std::vector<fs::path> logs;
        std::error_code error;
        for (auto &entry : fs::directory_iterator(beside ? dir : dir / "Errors", error)) {
            std::string file = entry.path().filename().string();
            auto endsWith = [&](const char *tail) {
                std::string t(tail);
                return file.size() >= t.size() && file.compare(file.size() - t.size(), t.size(), t) == 0;
            };
            if (endsWith(" Error.txt") || endsWith(" Crash.txt"))
                logs.push_back(entry.path());
        }
        std::sort(logs.begin(), logs.end());
        return logs;
    }
};

/*
 * Prepares the child's directory (emptied) under errtest/<name> beside
 * this program, with the program linked or copied into it, under its own
 * file name or under `fileName`.
 */
inline Child PrepareChild(const std::string &name, const std::string &fileName = "")
{
    Child child;
    std::string self = ModulePath();
    fs::path selfPath = ToFsPath(self);
    child.dir = selfPath.parent_path() / "errtest" / name;
    std::error_code error;
    fs::remove_all(child.dir, error);
    fs::create_directories(child.dir);
    fs::path program = child.dir / (fileName.empty() ? selfPath.filename() : fs::path(fileName));
    child.program = program;
#ifdef _WIN32
    /* Wine keeps every link of a running program's file from being
     * deleted, so the Windows face copies. */
    fs::copy_file(selfPath, program, fs::copy_options::overwrite_existing);
#else
    fs::create_hard_link(selfPath, program, error);
    if (error)
        fs::copy_file(selfPath, program, fs::copy_options::overwrite_existing);
#endif
    size_t slash = self.find_last_of('\\');
    child.modulePath = self.substr(0, slash) + "\\errtest\\" + name + "\\" +
                       program.filename().string();
    child.programName = program.stem().string();
    return child;
}

/*
 * The environment of a child run, set for the lifetime of this object:
 * the scenario and case, the box answered "ok" and recorded, debugger
 * output and the registry in the child's directory, then `env` (an empty
 * value removes a variable).  The old values come back at the end.
 */
class ChildEnv {
public:
    ChildEnv(const Child &child, const std::string &scenario, int testCase,
             const std::map<std::string, std::string> &env)
    {
        std::map<std::string, std::string> all = {
            {"VELLUM_TEST_SCENARIO", scenario},
            {"VELLUM_TEST_CASE", std::to_string(testCase)},
            {"VELLUM_MESSAGE_BOX", "ok"},
            {"VELLUM_MESSAGE_BOX_RECORD", (child.dir / "box.txt").string()},
            {"VELLUM_DEBUG_OUTPUT", (child.dir / "debug.txt").string()},
            {"VELLUM_REGISTRY_DIR", (child.dir / "registry").string()},
        };
        for (auto &item : env)
            all[item.first] = item.second;
        for (auto &item : all) {
            const char *old = std::getenv(item.first.c_str());
            saved_[item.first] = {old != nullptr, old ? old : ""};
            SetEnv(item.first.c_str(), item.second.empty() ? nullptr : item.second.c_str());
        }
    }
    ~ChildEnv()
    {
        for (auto &item : saved_)
            SetEnv(item.first.c_str(), item.second.first ? item.second.second.c_str() : nullptr);
    }
    ChildEnv(const ChildEnv &) = delete;
    ChildEnv &operator=(const ChildEnv &) = delete;

private:
    std::map<std::string, std::pair<bool, std::string>> saved_;
};

/* Runs scenario `scenario` (case `testCase`) in the prepared child with
 * the environment of ChildEnv and waits for it. */
inline void RunChild(Child &child, const char *childTest, const std::string &scenario,
                     int testCase, const std::map<std::string, std::string> &env = {})
{
    ChildEnv childEnv(child, scenario, testCase, env);
    const fs::path &program = child.program;
#ifdef _WIN32
    std::string command = program.string() + " --gtest_also_run_disabled_tests --gtest_filter=" +
                          childTest + " > " + (child.dir / "out.txt").string() + " 2>&1";
    child.exitCode = std::system(command.c_str());
#else
    std::string command = "'" + program.string() + "' --gtest_also_run_disabled_tests --gtest_filter=" +
                          childTest + " > '" + (child.dir / "out.txt").string() + "' 2>&1";
    child.exitCode = (std::system(command.c_str()) >> 8) & 0xFF;
#endif
}

/* The scenario and case the child was started for; NULL in the parent. */
inline const char *ChildScenario()
{
    const char *scenario = std::getenv("VELLUM_TEST_SCENARIO");
    return scenario && scenario[0] ? scenario : nullptr;
}

inline int ChildCase()
{
    const char *value = std::getenv("VELLUM_TEST_CASE");
    return value ? std::atoi(value) : 0;
}

/* Text with every bare LF made CR LF, as the error log writes it. */
inline std::string WithCrLf(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
            out += '\r';
        out += text[i];
    }
    return out;
}

} // namespace errtest

#endif /* TESTS_UNIT_ERR_CHILD_H */
