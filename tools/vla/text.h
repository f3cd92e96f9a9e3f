/*
 * text.h -- small text helpers the tool's commands share: JSON strings,
 * names made safe for a terminal, paths in the library's spelling and the
 * lines of a name list.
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

/* The length of the valid UTF-8 sequence at `p` (of `n` bytes), or 0:
 * no overlong forms, no surrogates, nothing above U+10FFFF. */
inline size_t Utf8Length(const unsigned char *p, size_t n)
{
    unsigned char c = p[0];
    size_t length = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3
                                 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    if (length == 0 || length > n)
        return 0;
    for (size_t i = 1; i < length; i++)
        if ((p[i] & 0xC0) != 0x80)
            return 0;
    if ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] >= 0xA0) || (c == 0xF0 && p[1] < 0x90) ||
        (c == 0xF4 && p[1] >= 0x90))
        return 0;
    return length;
}

/* The Unicode character of a code-page-1252 byte (names the program wrote
 * in its own code page). */
inline unsigned Cp1252(unsigned char c)
{
    static const unsigned short kHigh[32] = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
    return c >= 0x80 && c < 0xA0 ? kHigh[c - 0x80] : c;
}

/*
 * `text` as a JSON string literal.  Valid UTF-8 goes through as it is;
 * '"', '\\' and control characters are escaped as JSON requires; a byte
 * that is not part of valid UTF-8 is read as code page 1252 and written as
 * its \u escape (0x80 becomes \u20ac, 0xE9 \u00e9).
 */
inline std::string JsonString(const std::string &text)
{
    std::string out = "\"";
    const unsigned char *p = (const unsigned char *)text.data();
    size_t n = text.size();
    for (size_t i = 0; i < n;) {
        unsigned char c = p[i];
        size_t length = Utf8Length(p + i, n - i);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
            i++;
        } else if (length == 1 && c >= 0x20 && c != 0x7F) {
            out += (char)c;
            i++;
        } else if (length > 1) {
            out.append((const char *)p + i, length);
            i += length;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", length == 1 ? c : Cp1252(c));
            out += escaped;
            i++;
        }
    }
    return out + "\"";
}

/*
 * `text` for a person's terminal: valid UTF-8 and printable ASCII as they
 * are; control characters (C0, DEL and C1), and bytes that are not valid
 * UTF-8, as \xHH, so that no name can move the cursor or recolour the
 * screen.
 */
inline std::string Printable(const std::string &text)
{
    std::string out;
    const unsigned char *p = (const unsigned char *)text.data();
    size_t n = text.size();
    for (size_t i = 0; i < n;) {
        size_t length = Utf8Length(p + i, n - i);
        bool c1 = length == 2 && p[i] == 0xC2 && p[i + 1] < 0xA0;
        if (length == 1 && p[i] >= 0x20 && p[i] != 0x7F) {
            out += (char)p[i];
            i++;
        } else if (length > 1 && !c1) {
            out.append((const char *)p + i, length);
            i += length;
        } else {
            size_t bytes = c1 ? 2 : 1;
            for (size_t k = 0; k < bytes; k++) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\x%02X", p[i + k]);
                out += escaped;
            }
            i += bytes;
        }
    }
    return out;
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

/* A FILETIME (100 ns ticks since 1601) as ISO 8601 in UTC, to the
 * second ("2026-03-01T12:00:00Z"); "" for 0 (no time). */
inline std::string IsoTime(uint64_t fileTime)
{
    if (fileTime == 0)
        return std::string();
    long long seconds = (long long)(fileTime / 10000000ull) - 11644473600LL;
    long long days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    long long rest = seconds - days * 86400;
    /* Days since 1970 to a civil date (proleptic Gregorian). */
    long long z = days + 719468;
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    long long doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long y = yoe + era * 400;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    long long d = doy - (153 * mp + 2) / 5 + 1;
    long long m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
    char text[48];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", y, m, d, rest / 3600,
                  rest / 60 % 60, rest % 60);
    return text;
}

/* The one JSON form of a time across commands: null, or the ISO 8601 text
 * and the raw FILETIME as a string (it is above 2^53). */
inline std::string JsonTime(uint64_t fileTime)
{
    if (fileTime == 0)
        return "null";
    return "{\"iso\": \"" + IsoTime(fileTime) + "\", \"raw\": \"" + std::to_string(fileTime) + "\"}";
}

/* The one form of a CRC across commands: eight hex digits. */
inline std::string CrcText(uint32_t crc)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08x", (unsigned)crc);
    return text;
}

} // namespace vla

#endif /* VELLUM_TOOLS_VLA_TEXT_H */
