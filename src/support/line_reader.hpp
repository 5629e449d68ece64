#pragma once
// Reads text lines from one or more pipes through a single loop. poll(2) watches every open
// stream, so a child that fills one pipe while another stays quiet never blocks the reader.
// Each stream's lines keep their order. A line ends at "\n"; one "\r" before it is dropped; a
// last line without a line end still counts.
//
// A line longer than the limit either ends the reading (next(): "token too long") or, read
// through nextLine(), comes out cut: its first bytes up to the limit and its whole length, the
// rest read and dropped, and reading goes on with the next line. Either way no buffer grows past
// the limit.
//
// Not thread-safe: one reader per thread.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "support/error.hpp"
#include "support/unique_fd.hpp"

namespace tolvar {

// A line as nextLine() hands it out.
struct TextLine {
    std::string text;        // the line, or its first bytes up to the reader's limit
    std::size_t length = 0;  // the whole line's bytes (without its end)
    bool cut = false;        // it reached the limit: `text` is its beginning only
};

class LineReader {
public:
    // maxLine counts a line together with its line end. Once `interruptFd` (when not -1) turns
    // readable, the reader ends as if every stream had: that is how an owner stops a reader whose
    // pipes some other process still holds open.
    explicit LineReader(std::vector<UniqueFd> fds, std::size_t maxLine = 65536, int interruptFd = -1);

    // The next line, std::nullopt once every stream has ended, or an error ("token too long"
    // for a line over the limit, or the read error). After an error the reader is finished.
    Result<std::optional<std::string>> next();
    // The same, except that a line over the limit is cut instead of ending the reading. Use one
    // of the two for a reader's whole life.
    Result<std::optional<TextLine>> nextLine();

private:
    struct Stream {
        UniqueFd fd;
        std::string buffer;
        bool ended = false;
        // Cutting: the first bytes of the over-long line being dropped, and its length so far.
        std::optional<TextLine> cutting;
        std::optional<TextLine> cutDone;  // a cut line complete, before the buffer's lines
    };
    Result<std::optional<TextLine>> read(bool cut);
    std::optional<TextLine> takeLine(Stream& s);
    // Appends what a read brought, dropping the rest of a line being cut.
    void take(Stream& s, std::string_view data);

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
