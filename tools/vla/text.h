/*
 * text.h -- small text helpers the tool's commands share: JSON strings
 * and paths in the library's spelling.
 */
#ifndef VELLUM_TOOLS_VLA_TEXT_H
#define VELLUM_TOOLS_VLA_TEXT_H

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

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

} // namespace vla

#endif /* VELLUM_TOOLS_VLA_TEXT_H */
