#include "support/line_reader.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/child_process.hpp"

namespace tolvar {

LineReader::LineReader(std::vector<UniqueFd> fds, std::size_t maxLine, int interruptFd)
    : maxLine_(maxLine), interruptFd_(interruptFd) {
    for (auto& fd : fds) {
        if (fd) streams_.push_back(Stream{std::move(fd), {}, false});
    }
}

std::optional<std::string> LineReader::takeLine(Stream& s, bool atEnd) {
    auto nl = s.buffer.find('\n');
    if (nl == std::string::npos) {
        if (!atEnd || s.buffer.empty()) return std::nullopt;
        std::string line = std::move(s.buffer);
        s.buffer.clear();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    }
    std::string line = s.buffer.substr(0, nl);
    s.buffer.erase(0, nl + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

Result<std::optional<std::string>> LineReader::next() {
    if (failed_) return std::optional<std::string>{};
    for (;;) {
        // Hand out complete lines first, taking the streams in turn.
        for (std::size_t i = 0; i < streams_.size(); ++i) {
            Stream& s = streams_[(turn_ + i) % streams_.size()];
            if (auto line = takeLine(s, s.ended)) {
                turn_ = (turn_ + i + 1) % streams_.size();
                return line;
            }
            if (!s.ended && s.buffer.size() >= maxLine_) {
                failed_ = true;
                return fail("token too long");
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
        if (fds.empty()) return std::optional<std::string>{};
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
            }
            return std::optional<std::string>{};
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
            } else {
                s.buffer.append(buf, static_cast<std::size_t>(n));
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
