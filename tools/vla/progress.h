/*
 * progress.h -- the progress line of the `vla` tool's long commands, on
 * standard error.
 */
#ifndef VELLUM_TOOLS_VLA_PROGRESS_H
#define VELLUM_TOOLS_VLA_PROGRESS_H

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "vellum/os/console.h"

#define VLA_STDERR_IS_TERMINAL() (VOsStandardStreamIsTerminal(VOS_STANDARD_ERROR) != FALSE)

namespace vla {

/* Bytes for people: "512 B", "3.2 MiB". */
inline std::string Bytes(double count)
{
    static const char *const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    while (count >= 1024 && unit < 4) {
        count /= 1024;
        unit++;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit ? "%.1f %s" : "%.0f %s", count, kUnits[unit]);
    return text;
}

/*
 * A progress line on standard error: bytes done of the total, the rate,
 * the time left and the current file.  Shown when standard error is a
 * terminal, or as `mode` forces (1 on, 0 off, -1 by the terminal); redrawn
 * at most ten times a second.
 */
class Progress {
public:
    Progress(uint64_t total, int mode)
        : total_(total), shown_(mode < 0 ? VLA_STDERR_IS_TERMINAL() : mode != 0),
          start_(std::chrono::steady_clock::now())
    {
    }
    ~Progress() { Clear(); }
    void Show(uint64_t done, const std::string &name)
    {
        if (!shown_)
            return;
        auto now = std::chrono::steady_clock::now();
        if (used_ && done < total_ && now - last_ < std::chrono::milliseconds(100))
            return;
        last_ = now;
        double seconds = std::chrono::duration<double>(now - start_).count();
        double rate = seconds > 0.05 ? (double)done / seconds : 0;
        std::string line = "vla: " + Bytes((double)done) + " of " + Bytes((double)total_);
        if (total_ > 0)
            line += " (" + std::to_string((unsigned)(done * 100 / total_)) + "%)";
        if (rate > 0) {
            line += ", " + Bytes(rate) + "/s";
            if (done < total_) {
                unsigned left = (unsigned)((double)(total_ - done) / rate + 0.5);
                char text[32];
                std::snprintf(text, sizeof text, ", %u:%02u left", left / 60, left % 60);
                line += text;
            }
        }
        if (!name.empty())
            line += "  " + name;
        if (line.size() > 79)
            line = line.substr(0, 76) + "...";
        std::fprintf(stderr, "\r%-*s", (int)std::max(width_, line.size()), line.c_str());
        std::fflush(stderr);
        width_ = std::max(width_, line.size());
        used_ = true;
    }
    /* Takes the line away (before a message, and at the end). */
    void Clear()
    {
        if (shown_ && used_)
            std::fprintf(stderr, "\r%*s\r", (int)width_, "");
        used_ = false;
        width_ = 0;
    }

private:
    uint64_t total_;
    bool shown_;
    std::chrono::steady_clock::time_point start_, last_;
    bool used_ = false;
    size_t width_ = 0;
};

} // namespace vla

#endif
