#include "recording_upstream.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "support/test_support.hpp"

namespace gateway_test {
namespace {

bool isToken(char c) {
    if (std::isalnum(static_cast<unsigned char>(c))) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

// One request at the start of `raw`: its length, or 0 while incomplete, or -1 when malformed.
long parseOne(std::string_view raw, Received& out) {
    auto end = raw.find("\r\n\r\n");
    if (end == std::string_view::npos) return 0;
    std::string_view head = raw.substr(0, end + 2);
    for (std::size_t i = 0; i < head.size(); ++i) {
        const char c = head[i];
        if (c == '\r' && (i + 1 >= head.size() || head[i + 1] != '\n')) return -1;
        if (c == '\n' && (i == 0 || head[i - 1] != '\r')) return -1;
        if (c == '\0') return -1;
    }
    auto lineEnd = head.find("\r\n");
    std::string_view line = head.substr(0, lineEnd);
    auto sp1 = line.find(' ');
    auto sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp1 == sp2) return -1;
    out.method = std::string(line.substr(0, sp1));
    out.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    if (line.substr(sp2 + 1) != "HTTP/1.1" || out.target.empty() || out.target.find(' ') != std::string::npos) return -1;
    std::optional<std::size_t> length;
    std::string_view rest = head.substr(lineEnd + 2);
    while (!rest.empty()) {
        auto e = rest.find("\r\n");
        std::string_view field = rest.substr(0, e);
        rest.remove_prefix(e + 2);
        auto colon = field.find(':');
        if (colon == std::string_view::npos || colon == 0) return -1;
        std::string_view name = field.substr(0, colon);
        for (char c : name) {
            if (!isToken(c)) return -1;
        }
        std::string_view value = field.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        out.headers.emplace_back(std::string(name), std::string(value));
        if (iequals(name, "transfer-encoding")) return -1;
        if (iequals(name, "content-length")) {
            if (length || value.empty() || value.size() > 12) return -1;
            std::size_t n = 0;
            for (char c : value) {
                if (c < '0' || c > '9') return -1;
                n = n * 10 + static_cast<std::size_t>(c - '0');
            }
            length = n;
        }
    }
    const std::size_t bodyStart = end + 4;
    const std::size_t size = length.value_or(0);
    if (raw.size() < bodyStart + size) return 0;
    out.body = std::string(raw.substr(bodyStart, size));
    return static_cast<long>(bodyStart + size);
}

}  // namespace

std::optional<std::vector<Received>> parseStrict(const std::string& raw) {
    std::vector<Received> all;
    std::string_view rest = raw;
    while (!rest.empty()) {
        Received one;
        long n = parseOne(rest, one);
        if (n <= 0) return std::nullopt;
        all.push_back(std::move(one));
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return all;
}

RecordingUpstream::RecordingUpstream(bool endlessReplies) : endless_(endlessReplies) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_.get(), 64);
    socklen_t len = sizeof addr;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { loop(); });
}

RecordingUpstream::~RecordingUpstream() {
    stop_ = true;
    thread_.join();
}

std::vector<std::string> RecordingUpstream::connections() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& c : conns_) out.push_back(c.raw);
    return out;
}

int RecordingUpstream::closed() const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& c : conns_) n += c.open ? 0 : 1;
    return n;
}

std::size_t RecordingUpstream::streamed() const {
    std::lock_guard lock(mu_);
    return streamed_;
}

void RecordingUpstream::answer(Conn& conn) {
    for (;;) {
        Received request;
        long n;
        {
            std::lock_guard lock(mu_);
            n = parseOne(std::string_view(conn.raw).substr(conn.used), request);
            if (n > 0) conn.used += static_cast<std::size_t>(n);
        }
        if (n == 0) return;
        if (n < 0) {  // llama-server answers what it cannot read with 400 and closes
            const std::string bad = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            tolvar::testing::sendNoSignal(conn.fd.get(), bad.data(), bad.size());
            ::shutdown(conn.fd.get(), SHUT_WR);
            return;
        }
        if (endless_) {
            const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
            tolvar::testing::sendNoSignal(conn.fd.get(), head.data(), head.size());
            std::lock_guard lock(mu_);
            conn.streaming = true;
            return;
        }
        const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok";
        tolvar::testing::sendNoSignal(conn.fd.get(), ok.data(), ok.size());
    }
}

void RecordingUpstream::loop() {
    const std::string piece = [] {
        std::string data = "data: " + std::string(4000, 'x') + "\n\n";
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", data.size());
        return size + data + "\r\n";
    }();
    while (!stop_) {
        std::vector<pollfd> fds{{listener_.get(), POLLIN, 0}};
        {
            std::lock_guard lock(mu_);
            for (auto& c : conns_) {
                short events = c.open ? POLLIN : 0;
                if (c.open && c.streaming) events |= POLLOUT;
                fds.push_back({c.open ? c.fd.get() : -1, events, 0});
            }
        }
        if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
        if (fds[0].revents & POLLIN) {
            int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                std::lock_guard lock(mu_);
                conns_.push_back(Conn{tolvar::UniqueFd(fd), {}});
            }
        }
        for (std::size_t i = 1; i < fds.size(); ++i) {
            Conn* conn;
            {
                std::lock_guard lock(mu_);
                conn = &conns_[i - 1];
            }
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                char buf[65536];
                ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
                if (n > 0) {
                    {
                        std::lock_guard lock(mu_);
                        conn->raw.append(buf, static_cast<std::size_t>(n));
                    }
                    answer(*conn);
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    std::lock_guard lock(mu_);
                    conn->open = false;
                    conn->fd.reset();
                    continue;
                }
            }
            if (fds[i].revents & POLLOUT) {
                ssize_t n = tolvar::testing::sendNoSignal(fds[i].fd, piece.data(), piece.size());
                std::lock_guard lock(mu_);
                if (n > 0) streamed_ += static_cast<std::size_t>(n);
                if (n < 0 && errno != EAGAIN && errno != EINTR) {
                    conn->open = false;
                    conn->fd.reset();
                }
            }
        }
    }
}

}  // namespace gateway_test
