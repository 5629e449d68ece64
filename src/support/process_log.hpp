#pragma once
// The process logger: one line on standard error, prefixed "YYYY/MM/DD HH:MM:SS ", and the same
// line in a log file once one is attached (macOS: ~/Library/Logs/Tolvar/Tolvar.log, because an
// app started from Finder has its standard error on the null device; Linux: the XDG state folder,
// for an app started from the desktop's menu).
// Thread-safe: each line is written with a single write(2), so lines from many threads never mix.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace tolvar {

std::string logTimestamp();              // local time, "2025/01/31 14:05:09"
void processLog(std::string_view line);  // writes "<timestamp> <line>\n" to standard error

// Text exactly as given (no timestamp) to standard error and to the attached log file.
void writeStandardError(std::string_view text);

// A log file that appends whole lines and, once it passes `maxBytes`, is renamed to NAME.1.log
// (older ones move up to NAME.KEEP.log, the oldest is dropped) while writing goes on in a fresh
// NAME.log. Thread-safe without a lock: the descriptor number never changes; a rotation points it
// at the new file with dup2, so a line goes whole into one file or the other.
class RotatingLog {
public:
    struct Limits {
        std::uint64_t maxBytes = 4u << 20;
        int keep = 3;
    };
    // Creates `dir` (and its parents) and opens DIR/NAME.log for appending.
    static Result<std::unique_ptr<RotatingLog>> open(const std::string& dir, const std::string& name, Limits limits);

    void append(std::string_view line);
    std::string path() const;

    ~RotatingLog();
    RotatingLog(const RotatingLog&) = delete;
    RotatingLog& operator=(const RotatingLog&) = delete;

private:
    RotatingLog(std::string dir, std::string name, Limits limits, int fd, std::uint64_t size);
    std::string numbered(int n) const;
    void rotate();

    const std::string dir_;
    const std::string name_;
    const Limits limits_;
    const int fd_;
    std::atomic<std::uint64_t> size_;
    std::atomic<bool> rotating_{false};
};

// Every later processLog and writeStandardError line also goes to `log`, which must live until the
// process ends. Call before other threads log.
void attachLogFile(RotatingLog* log);

// Where this platform keeps the app's log file: ~/Library/Logs/Tolvar on macOS ("" without a
// HOME); elsewhere $XDG_STATE_HOME/Tolvar, by default ~/.local/state/Tolvar.
std::string platformLogDir();

}  // namespace tolvar
