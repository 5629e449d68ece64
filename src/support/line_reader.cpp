#include "support/line_reader.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "support/child_process.hpp"

namespace tolvar {

LineReader::LineReader(std::vector<UniqueFd> fds, std::size_t maxLine, int interruptFd)
    : maxLine_(maxLine), interruptFd_(interruptFd) {
    for (auto& fd : fds) {
        if (fd) streams_.push_back(Stream{std::move(fd), {}, false, std::nullopt, std::nullopt});
    }
}

std::optional<TextLine> LineReader::takeLine(Stream& s) {
    if (s.cutDone) {
        TextLine line = std::move(*s.cutDone);
        s.cutDone.reset();
        return line;
    }
    std::string line;
    auto nl = s.buffer.find('\n');
    if (nl == std::string::npos) {
        if (!s.ended || s.buffer.empty()) return std::nullopt;
        line = std::move(s.buffer);
        s.buffer.clear();
    } else {
        line = s.buffer.substr(0, nl);
        s.buffer.erase(0, nl + 1);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t length = line.size();
    return TextLine{std::move(line), length, false};
}

void LineReader::take(Stream& s, std::string_view data) {
    if (s.cutting) {
        auto nl = data.find('\n');
        if (nl == std::string_view::npos) {
            s.cutting->length += data.size();
            return;
        }
        s.cutting->length += nl;
        s.cutDone = std::move(s.cutting);
        s.cutting.reset();
        data.remove_prefix(nl + 1);
    }
    s.buffer.append(data);
}

Result<std::optional<std::string>> LineReader::next() {
    auto line = read(false);
    if (!line) return std::unexpected(line.error());
    if (!*line) return std::optional<std::string>{};
    return std::optional<std::string>(std::move((*line)->text));
}

Result<std::optional<TextLine>> LineReader::nextLine() { return read(true); }

Result<std::optional<TextLine>> LineReader::read(bool cut) {
    if (failed_) return std::optional<TextLine>{};
    for (;;) {
        // Hand out complete lines first, taking the streams in turn.
        for (std::size_t i = 0; i < streams_.size(); ++i) {
            Stream& s = streams_[(turn_ + i) % streams_.size()];
            if (auto line = takeLine(s)) {
                turn_ = (turn_ + i + 1) % streams_.size();
                return line;
            }
            if (!s.ended && !s.cutting && s.buffer.size() >= maxLine_) {
                if (!cut) {
                    failed_ = true;
                    return fail("token too long");
                }
                // Its first bytes stay for the caller; the rest is counted and dropped.
                const std::size_t length = s.buffer.size();
                s.cutting = TextLine{std::move(s.buffer), length, true};
                s.buffer.clear();
            }
        }

        std::vector<pollfd> fds;
        std::vector<Stream*> owners;
        for (auto& s : streams_) {
            if (!s.ended) {
                fds.push_back(pollfd{s.fd.get(), POLLIN, 0});
                owners.push_back(&s);
            }
        }
        if (fds.empty()) return std::optional<TextLine>{};
        const std::size_t streamCount = fds.size();
        if (interruptFd_ >= 0) fds.push_back(pollfd{interruptFd_, POLLIN, 0});

        int rc = ::poll(fds.data(), fds.size(), -1);
        if (rc < 0) {
            if (errno == EINTR) continue;
            failed_ = true;
            return fail(std::string("poll: ") + std::strerror(errno));
        }
        if (interruptFd_ >= 0 && fds.back().revents != 0) {
            for (auto& s : streams_) {
                s.ended = true;
                s.fd.reset();
                s.buffer.clear();
                s.cutting.reset();
                s.cutDone.reset();
            }
            return std::optional<TextLine>{};
        }
        for (std::size_t i = 0; i < streamCount; ++i) {
            if (fds[i].revents == 0) continue;
            Stream& s = *owners[i];
            // Read no further than the limit allows, so an endless line never grows the buffer.
            std::size_t room = maxLine_ - std::min(maxLine_, s.buffer.size());
            char buf[16384];
            std::size_t want = std::min(room, sizeof buf);
            if (want == 0) continue;
            ssize_t n = ::read(s.fd.get(), buf, want);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                failed_ = true;
                return fail(std::string("read: ") + std::strerror(errno));
            }
            if (n == 0) {
                s.ended = true;
                s.fd.reset();
                if (s.cutting) {
                    s.cutDone = std::move(s.cutting);
                    s.cutting.reset();
                }
            } else {
                take(s, std::string_view(buf, static_cast<std::size_t>(n)));
            }
        }
    }
}

InterruptPipe::InterruptPipe() {
    // Through makePipe: close-on-exec before any child can be spawned with it.
    if (auto p = makePipe()) {
        read_ = std::move(p->read);
        write_ = std::move(p->write);
    }
}

void InterruptPipe::fire() {
    if (!write_) return;
    char byte = 1;
    (void)!::write(write_.get(), &byte, 1);
}

void drainPipes(std::vector<UniqueFd> fds, int interruptFd) {
    std::vector<pollfd> polls;
    for (auto& fd : fds) {
        if (fd) polls.push_back(pollfd{fd.get(), POLLIN, 0});
    }
    const std::size_t streams = polls.size();
    std::size_t open = streams;
    if (interruptFd >= 0) polls.push_back(pollfd{interruptFd, POLLIN, 0});
    char buf[16384];
    while (open > 0) {
        int rc = ::poll(polls.data(), polls.size(), -1);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (interruptFd >= 0 && polls.back().revents != 0) return;
        for (std::size_t i = 0; i < streams; ++i) {
            auto& p = polls[i];
            if (p.fd < 0 || p.revents == 0) continue;
            ssize_t n = ::read(p.fd, buf, sizeof buf);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) {
                p.fd = -1;  // poll ignores negative descriptors
                --open;
            }
        }
    }
}

}  // namespace tolvar
