/*
 * check.cpp -- `vla check PROGRAM|ARCHIVE --install DIR`: the program's
 * own script interpreter run as a rehearsal against an installation.  The
 * signature is checked with the key the program carries; every line goes
 * through the interpreter's own parsing, name rules and checks, and
 * nothing is written, deleted or started.  Prints the log lines the real
 * run would write and its result line.
 */
#include "tools/vla/authoring.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Patcher/Prepatch/prepatch.h"
#include "tools/vla/text.h"
#ifdef VLA_SIGNING
#include "tools/vla/signing.h"
#endif
#include "vellum/file/auth.h"
#include "vellum/file/file.h"
#include "vellum/file/internal.h"

namespace fs = std::filesystem;

namespace vla {
namespace {

enum { kOk = 0, kFailure = 1, kUsage = 2, kWarnings = 3 };

const char kCheckHelp[] =
    "usage: vla check [--key KEY] [--json] PROGRAM|ARCHIVE --install DIR\n"
    "Rehearses the patch against the installation directory DIR as the program\n"
    "would run it, changing nothing: the signature, every script line's name,\n"
    "every Extract's file in the archive and its target writable, every\n"
    "Delete's file present, every program to start present.  Prints the log\n"
    "lines the run would write and its result line.  A program with its archive\n"
    "is checked with the key it carries; a bare archive with KEY (a PEM key or a\n"
    "public-key blob), else with the key built into this tool.\n"
    "Exit codes: 0 the run would succeed, 1 it would fail, 2 usage, 3 it would\n"
    "succeed with warnings.\n";

/* The key the rehearsal checks signatures with; empty: the library's own. */
std::vector<uint8_t> g_checkKey;

BOOL AuthenticateWithCheckKey(ARCHIVEREC *archive, DWORD *result)
{
    if (g_checkKey.empty())
        return VFileAuthenticateArchive(archive, result);
    VFILEAUTHKEY row = {VFILE_KEY_RESOURCE_NAME, VFILE_AUTH_VERIFIED, g_checkKey.data(), (DWORD)g_checkKey.size()};
    return VFileAuthenticateArchiveWithKeys(archive, &row, 1, result);
}

std::string WithoutCarriageReturns(const std::string &text)
{
    std::string out;
    for (char c : text)
        if (c != '\r')
            out += c;
    return out;
}

/* Where the key comes from; fills g_checkKey.  False with a message. */
bool ChooseKey(const std::string &archivePath, const std::string &keyPath, std::string *source, std::string *error)
{
    g_checkKey.clear();
#ifdef VLA_SIGNING
    if (!keyPath.empty()) {
        *source = "'" + keyPath + "' (--key)";
        return ReadKeyFile(keyPath, &g_checkKey, error);
    }
    HVARCHIVE archive = NULL;
    if (!VFileOpenArchive(LibraryPath(archivePath).c_str(), 0, 0, &archive)) {
        *source = "none (the archive cannot be opened)";
        return true; /* the rehearsal logs the open failure as the run would */
    }
    DWORD offset = archive->archiveOffset;
    VFileCloseArchive(archive);
    if (offset == 0) {
        *source = "the key built into this tool";
        return true;
    }
    std::vector<uint8_t> program(offset);
    std::ifstream in(fs::path(archivePath), std::ios::binary);
    if (!in.read((char *)program.data(), (std::streamsize)program.size())) {
        *error = "cannot read '" + Printable(archivePath) + "'";
        return false;
    }
    return KeyOfProgram(program, &g_checkKey, source, error);
#else
    if (!keyPath.empty()) {
        *error = "--key needs the signing support of the native tool";
        return false;
    }
    (void)archivePath;
    *source = "the library's own key";
    return true;
#endif
}

} // namespace

int CmdCheck(const std::vector<std::string> &args)
{
    std::string archivePath, installPath, keyPath;
    bool json = false;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string &a = args[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kCheckHelp, stdout);
            return kOk;
        } else if (a == "--json") {
            json = true;
        } else if ((a == "--install" || a == "--key") && i + 1 < args.size()) {
            (a == "--install" ? installPath : keyPath) = args[++i];
        } else if ((!a.empty() && a[0] == '-') || !archivePath.empty()) {
            std::fprintf(stderr, "vla check: unexpected '%s'\n(see 'vla check --help')\n", Printable(a).c_str());
            return kUsage;
        } else {
            archivePath = a;
        }
    }
    if (archivePath.empty() || installPath.empty()) {
        std::fprintf(stderr, "vla check: needs PROGRAM|ARCHIVE and --install DIR\n(see 'vla check --help')\n");
        return kUsage;
    }
    std::error_code error;
    if (!fs::is_directory(installPath, error)) {
        std::fprintf(stderr, "vla check: '%s' is not a directory\n", Printable(installPath).c_str());
        return kFailure;
    }
    std::string keySource, keyError;
    if (!ChooseKey(archivePath, keyPath, &keySource, &keyError)) {
        std::fprintf(stderr, "vla check: %s\n", keyError.c_str());
        return kFailure;
    }

    /* The run's list holds the one archive; the directory as the program
     * gets it from the registry, without a trailing separator. */
    std::string list = LibraryPath(archivePath) + std::string(1, '\0');
    std::string install = LibraryPath(fs::absolute(fs::path(installPath)).lexically_normal().string());
    while (install.size() > 1 && install.back() == '\\')
        install.pop_back();

    VFileSetReadErrorMode(VFILE_READ_ERROR_FAIL, NULL);
    LogFree();
    g_scriptRehearsal = TRUE;
    g_scriptAuthenticate = AuthenticateWithCheckKey;
    BOOL succeeded = ProcessPatchArchives(list.c_str(), install.c_str());
    g_scriptRehearsal = FALSE;
    g_scriptAuthenticate = NULL;
    int failed = succeeded ? 0 : 1;
    bool warnings = !failed && !LogIsClean();
    LogAppend(RunResultLine(failed));
    char *text = LogCopyText();
    std::string log = WithoutCarriageReturns(text ? text : "");
    LogFreeText(text);
    LogFree();
    g_checkKey.clear();

    int code = failed ? kFailure : warnings ? kWarnings : kOk;
    std::string result = log.substr(log.rfind("RESULT: ") == std::string::npos ? 0 : log.rfind("RESULT: "));
    while (!result.empty() && result.back() == '\n')
        result.pop_back();
    if (json) {
        std::printf("{\"archive\": %s, \"install\": %s, \"key\": %s, \"log\": %s, \"result\": %s, \"exit\": %d}\n",
                    JsonString(archivePath).c_str(), JsonString(installPath).c_str(), JsonString(keySource).c_str(),
                    JsonString(log).c_str(), JsonString(result).c_str(), code);
    } else {
        std::printf("key: %s\n%s", Printable(keySource).c_str(), log.c_str());
    }
    return code;
}

} // namespace vla
