#pragma once
// Reads text lines from one or more pipes through a single loop. poll(2) watches every open
// stream, so a child that fills one pipe while another stays quiet never blocks the reader.
// Each stream's lines keep their order. A line ends at "\n"; one "\r" before it is dropped; a
// last line without a line end still counts.
//
// Not thread-safe: one reader per thread.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "support/error.hpp"
#include "support/unique_fd.hpp"

namespace tolvar {

class LineReader {
public:
    // maxLine counts a line together with its line end. Once `interruptFd` (when not -1) turns
    // readable, the reader ends as if every stream had: that is how an owner stops a reader whose
    // pipes some other process still holds open.
    explicit LineReader(std::vector<UniqueFd> fds, std::size_t maxLine = 65536, int interruptFd = -1);

    // The next line, std::nullopt once every stream has ended, or an error ("token too long"
    // for a line over the limit, or the read error). After an error the reader is finished.
    Result<std::optional<std::string>> next();

private:
    struct Stream {
        UniqueFd fd;
        std::string buffer;
        bool ended = false;
    };
    std::optional<std::string> takeLine(Stream& s, bool atEnd);

    std::vector<Stream> streams_;
    std::size_t maxLine_;
    std::size_t turn_ = 0;
    bool failed_ = false;
    int interruptFd_ = -1;
};

// A pipe that is never read: once fired, its read end stays readable, so every LineReader and
// drainPipes given fd() ends. How an owner stops readers whose pipes other processes may hold
// open. Thread-safe.
class InterruptPipe {
public:
    InterruptPipe();
    int fd() const { return read_.get(); }  // -1 when the pipe could not be made
    void fire();

private:
    UniqueFd read_;
    UniqueFd write_;
};

// Reads and discards whatever the pipes still bring until each has ended (or `interruptFd`
// turns readable), so a child whose output nobody follows any more never blocks on a full pipe.
void drainPipes(std::vector<UniqueFd> fds, int interruptFd = -1);

}  // namespace tolvar
