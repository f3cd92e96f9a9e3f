// prepatch_script.cpp -- fuzz target: any text run as the pre-patch's
// script, line by line, against a small archive opened once and an
// installation directory of the target's own.  It enters below the
// signature check, where the program runs a verified archive's
// prepatch.lst; queued programs are dropped, never started.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Patcher/Prepatch/prepatch.h"
#include "Patcher/common/logfile.h"
#include "tools/vla/writer.h"
#include "vellum/file/file.h"
#include "vellum/mem/mem.h"

static std::string g_install;
static std::string g_root;

/* The archive's handle lives in memory the leak checker does not scan, so
 * the archive is closed before it looks. */
static void Teardown()
{
    if (g_currentArchive != NULL)
        VFileCloseArchive(g_currentArchive);
    g_currentArchive = NULL;
    if (!g_root.empty() && system(("rm -rf '" + g_root + "'").c_str()) != 0)
        return;
}

static bool Setup()
{
    std::string root = "/tmp/vellum-fuzz-script-" + std::to_string((long)getpid());
    std::string install = root + "/install";
    if (system(("mkdir -p '" + install + "/sub'").c_str()) != 0)
        return false;
    std::vector<vla::FileEntry> files(3);
    files[0].name = "a.txt";
    files[0].data.assign(300, 'a');
    files[1].name = "sub\\b.bin";
    files[1].data.assign(5000, 7);
    files[1].method = vla::Method::Implode;
    files[2].name = "c.dat";
    files[2].data.assign(70, 'c');
    files[2].encipher = true;
    std::vector<uint8_t> bytes;
    std::string error;
    if (!vla::BuildArchive(files, vla::Options(), &bytes, &error))
        return false;
    std::string archive = root + "/patch.vla";
    FILE *file = fopen(archive.c_str(), "wb");
    if (file == NULL || fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size())
        return false;
    fclose(file);
    for (char &c : archive)
        if (c == '/')
            c = '\\';
    for (char &c : install)
        if (c == '/')
            c = '\\';
    g_install = install;
    g_root = root;
    atexit(Teardown);
    return VFileOpenArchive(archive.c_str(), 0, 0, &g_currentArchive) != FALSE;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = Setup();
    if (!ready)
        abort();
    g_installDirectory = g_install.c_str();
    std::vector<char> script(data, data + size);
    script.push_back('\0');
    char *cursor = script.data();
    while (cursor != NULL) {
        if (!RunScriptLine(&cursor))
            break;
    }
    g_commandQueue.Clear();
    g_installDirectory = NULL;
    LogFree();
    return 0;
}
