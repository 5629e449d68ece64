#include "devtools.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <random>

#include "support/test_support.hpp"
#include "support/unique_fd.hpp"

namespace tolvar::shelltest {

using json = nlohmann::json;

namespace {

// A loopback connection whose reads give up after ten seconds.
UniqueFd connectWithReadLimit(int port) {
    UniqueFd fd = tolvar::testing::connectLoopback(port);
    if (!fd) return {};
    timeval limit{10, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

bool sendAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = tolvar::testing::sendNoSignal(fd, data.data() + done, data.size() - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool readExactly(int fd, std::size_t count, std::string& out) {
    out.clear();
    char buffer[4096];
    while (out.size() < count) {
        ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, count - out.size()), 0);
        if (n <= 0) return false;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

// Everything up to the end of the HTTP head (the head itself, without the blank line).
bool readHead(int fd, std::string& head) {
    head.clear();
    char c;
    while (head.size() < 65536) {
        if (::recv(fd, &c, 1, 0) != 1) return false;
        head += c;
        if (head.ends_with("\r\n\r\n")) return true;
    }
    return false;
}

std::optional<std::string> pageSocketPath(int port) {
    UniqueFd fd = connectWithReadLimit(port);
    if (!fd) return std::nullopt;
    if (!sendAll(fd.get(), "GET /json/list HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"))
        return std::nullopt;
    // The body as long as the head says: the server may keep the connection open regardless.
    std::string head;
    if (!readHead(fd.get(), head)) return std::nullopt;
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto length = lower.find("\r\ncontent-length:");
    std::string body;
    if (length != std::string::npos) {
        if (!readExactly(fd.get(), std::stoul(head.substr(length + 17)), body)) return std::nullopt;
    } else {
        char buffer[4096];
        for (ssize_t n; (n = ::recv(fd.get(), buffer, sizeof buffer, 0)) > 0;) body.append(buffer, n);
    }
    const json targets = json::parse(body, nullptr, false);
    if (!targets.is_array()) return std::nullopt;
    for (const json& target : targets) {
        if (target.value("type", "") != "page" || !target.value("url", "").starts_with("tolvar://")) continue;
        const std::string url = target.value("webSocketDebuggerUrl", "");
        const auto slash = url.find('/', std::string("ws://").size());
        if (slash != std::string::npos) return url.substr(slash);
    }
    return std::nullopt;
}

// One masked text frame, as a client must send it.
std::string textFrame(const std::string& payload) {
    std::string frame(1, static_cast<char>(0x81));
    const std::size_t size = payload.size();
    if (size < 126) {
        frame += static_cast<char>(0x80 | size);
    } else if (size < 65536) {
        frame += static_cast<char>(0x80 | 126);
        frame += static_cast<char>(size >> 8);
        frame += static_cast<char>(size & 0xff);
    } else {
        frame += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((size >> shift) & 0xff);
    }
    std::random_device random;
    char mask[4];
    for (char& m : mask) m = static_cast<char>(random());
    frame.append(mask, 4);
    for (std::size_t i = 0; i < size; ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
    return frame;
}

// The next frame's payload (the server does not mask); nullopt on close or error.
std::optional<std::string> readFrame(int fd) {
    std::string head;
    if (!readExactly(fd, 2, head)) return std::nullopt;
    const int opcode = head[0] & 0x0f;
    uint64_t size = static_cast<uint8_t>(head[1]) & 0x7f;
    if (size >= 126) {
        std::string extended;
        if (!readExactly(fd, size == 126 ? 2 : 8, extended)) return std::nullopt;
        size = 0;
        for (char byte : extended) size = (size << 8) | static_cast<uint8_t>(byte);
    }
    std::string payload;
    if (!readExactly(fd, size, payload) || opcode == 0x8) return std::nullopt;
    return payload;
}

}  // namespace

std::optional<json> evaluateInPage(int devtoolsPort, const std::string& expression) {
    const auto path = pageSocketPath(devtoolsPort);
    if (!path) return std::nullopt;
    UniqueFd fd = connectWithReadLimit(devtoolsPort);
    if (!fd) return std::nullopt;
    const std::string handshake = "GET " + *path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                                  "Connection: Upgrade\r\nSec-WebSocket-Key: dG9sdmFyLXRlc3Qta2V5IQ==\r\n"
                                  "Sec-WebSocket-Version: 13\r\n\r\n";
    std::string head;
    if (!sendAll(fd.get(), handshake) || !readHead(fd.get(), head) || head.find(" 101 ") == std::string::npos)
        return std::nullopt;
    const json call = {{"id", 1},
                       {"method", "Runtime.evaluate"},
                       {"params", {{"expression", expression}, {"returnByValue", true}}}};
    if (!sendAll(fd.get(), textFrame(call.dump()))) return std::nullopt;
    while (auto frame = readFrame(fd.get())) {
        json message = json::parse(*frame, nullptr, false);
        if (!message.is_object() || message.value("id", 0) != 1) continue;
        const json& result = message["result"];
        if (result.contains("exceptionDetails")) return std::nullopt;
        return result["result"].value("value", json());
    }
    return std::nullopt;
}

}  // namespace tolvar::shelltest
