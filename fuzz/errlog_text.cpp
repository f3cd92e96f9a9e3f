// errlog_text.cpp -- fuzz target: the error log's two writers of outside
// text (a box text may carry names from an archive or the command line).
// The text writer must give CR LF, then the text with every bare LF made
// CR LF; the line writer the text cut to 1021 characters, then CR LF.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "vellum/report/errlog.h"
#include "vellum/os/file.h"

static std::string g_systemPath, g_libraryPath;

static std::string WrittenBy(void (*write)(HANDLE file, const char *text), const char *text)
{
    HANDLE file = VOsCreateFile(g_libraryPath.c_str(), GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
    if (file == INVALID_HANDLE_VALUE)
        abort();
    write(file, text);
    VOsCloseHandle(file);
    std::string bytes;
    FILE *in = fopen(g_systemPath.c_str(), "rb");
    if (in == NULL)
        abort();
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof(buffer), in)) != 0)
        bytes.append(buffer, got);
    fclose(in);
    return bytes;
}

static void RemoveLog()
{
    remove(g_systemPath.c_str());
}

static void LineOf(HANDLE file, const char *text)
{
    VErrLogLine(file, "%s", text);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (g_systemPath.empty()) {
        g_systemPath = "/tmp/vellum-fuzz-errlog-" + std::to_string((long)getpid()) + ".txt";
        g_libraryPath = g_systemPath;
        for (char &c : g_libraryPath)
            if (c == '/')
                c = '\\';
        atexit(RemoveLog);
    }
    const std::string text((const char *)data, strnlen((const char *)data, size));

    std::string expected = "\r\n";
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
            expected += '\r';
        expected += text[i];
    }
    if (WrittenBy(VErrLogText, text.c_str()) != expected)
        abort();
    if (WrittenBy(LineOf, text.c_str()) != text.substr(0, 1021) + "\r\n")
        abort();
    return 0;
}
