/*
 * text.h -- small text helpers the tool's commands share: JSON strings,
 * paths in the library's spelling and the lines of a name list.
 */
#ifndef VELLUM_TOOLS_VLA_TEXT_H
#define VELLUM_TOOLS_VLA_TEXT_H

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace vla {

/* `text` as a JSON string literal; bytes outside printable ASCII become
 * \u escapes of their byte value. */
inline std::string JsonString(const std::string &text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c < 0x20 || c >= 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += (char)c;
        }
    }
    return out + "\"";
}

/* The absolute path of a file in the library's spelling (backslashes). */
inline std::string LibraryPath(const std::string &path)
{
    std::string full = std::filesystem::absolute(std::filesystem::path(path)).string();
#ifndef _WIN32
    std::replace(full.begin(), full.end(), '/', '\\');
#endif
    return full;
}

/* Appends the names of a name list (one a line, LF or CR LF, blank lines
 * skipped) to `names`. */
inline void AppendNameLines(const std::string &text, std::vector<std::string> *names)
{
    std::stringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            names->push_back(line);
    }
}

} // namespace vla

#endif /* VELLUM_TOOLS_VLA_TEXT_H */
