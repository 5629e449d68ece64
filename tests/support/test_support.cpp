#include "support/test_support.hpp"

#include "app/core/pins.hpp"
#include "app/provisioning/release_assets.hpp"
#include "support/child_process.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <openssl/evp.h>


namespace tolvar::testing {

void EventRecorder::emit(std::string_view event, nlohmann::json payload) {
    {
        std::lock_guard lock(mu_);
        events_.push_back(RecordedEvent{std::string(event), std::move(payload)});
    }
    cv_.notify_all();
}

void EventRecorder::onFileDrop(FileDropHandler handler) {
    std::lock_guard lock(mu_);
    drop_ = std::move(handler);
}

FileDropHandler EventRecorder::dropHandler() const {
    std::lock_guard lock(mu_);
    return drop_;
}

std::vector<RecordedEvent> EventRecorder::events() const {
    std::lock_guard lock(mu_);
    return events_;
}

std::vector<RecordedEvent> EventRecorder::named(const std::string& name) const {
    std::vector<RecordedEvent> out;
    for (auto& e : events()) {
        if (e.name == name) out.push_back(e);
    }
    return out;
}

std::vector<std::string> EventRecorder::logs() const {
    std::vector<std::string> out;
    for (auto& e : named("app:log")) out.push_back(e.payload.get<std::string>());
    return out;
}

std::vector<std::string> EventRecorder::statuses() const {
    std::vector<std::string> out;
    for (auto& e : named("tunnel:status")) out.push_back(e.payload.at("status").get<std::string>());
    return out;
}

bool EventRecorder::waitFor(const std::function<bool(const RecordedEvent&)>& pred,
                            std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
        for (auto& e : events_) {
            if (pred(e)) return true;
        }
        return false;
    });
}

bool EventRecorder::waitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
    return waitFor([&](const RecordedEvent& e) { return e.name == "app:log" && e.payload == text; }, timeout);
}

void EventRecorder::clear() {
    std::lock_guard lock(mu_);
    events_.clear();
}

std::string makeTempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tolvar-test-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    if (!made) std::abort();
    return made;
}

void removeTree(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool pathExists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
        ::setenv(name, value, 1);
    } else {
        ::unsetenv(name);
    }
}

ScopedEnv::~ScopedEnv() {
    if (old_) {
        ::setenv(name_, old_->c_str(), 1);
    } else {
        ::unsetenv(name_);
    }
}

TempHome::TempHome() : path_(makeTempDir()) {
    if (const char* h = std::getenv("HOME")) {
        oldHome_ = h;
        hadHome_ = true;
    }
    ::setenv("HOME", path_.c_str(), 1);
    dataHome_.emplace("XDG_DATA_HOME", nullptr);
    stateHome_.emplace("XDG_STATE_HOME", nullptr);
}

TempHome::~TempHome() {
    if (hadHome_) {
        ::setenv("HOME", oldHome_.c_str(), 1);
    } else {
        ::unsetenv("HOME");
    }
    removeTree(path_);
}

std::string TempHome::dataDir() const {
#ifdef __APPLE__
    return path_ + "/Library/Application Support/Tolvar";
#else
    return path_ + "/.local/share/Tolvar";
#endif
}

std::string TempHome::plantLlamaServer(const std::string& content) const {
    std::string folder = dataDir() + "/llama.cpp";
    std::filesystem::create_directories(folder);
    writeFile(folder + "/llama-server", content);
    ::chmod((folder + "/llama-server").c_str(), 0755);
    writeFile(folder + "/" + kReleaseMarker, std::string(pins::kLlamaReleaseTag) + "\n");
    return folder + "/llama-server";
}

PathDir::PathDir() : path_(makeTempDir()) {
    const char* p = std::getenv("PATH");
    oldPath_ = p ? p : "";
    std::string next = path_ + ":" + oldPath_;
    ::setenv("PATH", next.c_str(), 1);
}

PathDir::~PathDir() {
    ::setenv("PATH", oldPath_.c_str(), 1);
    removeTree(path_);
}

void PathDir::script(const std::string& name, const std::string& body) const {
    std::string file = path_ + "/" + name;
    writeFile(file, "#!/bin/sh\n" + body + "\n");
    ::chmod(file.c_str(), 0755);
}

void PathDir::link(const std::string& name, const std::string& target) const {
    std::string file = path_ + "/" + name;
    ::unlink(file.c_str());
    if (::symlink(target.c_str(), file.c_str()) != 0) std::abort();
}

void keepReachable(void* object) {
    static auto* mu = new std::mutex;
    static auto* kept = new std::vector<void*>;
    std::lock_guard lock(*mu);
    kept->push_back(object);
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

UniqueFd connectLoopback(int port) {
    // SOCK_CLOEXEC is Linux's; close-on-exec is set right after.
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
    if (!fd) return {};
    ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
    return fd;
}

std::string decodeBase64(const std::string& text) {
    std::string out(text.size() / 4 * 3 + 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return "";
    // EVP_DecodeBlock keeps the bytes that padding stands for; drop them.
    std::size_t pad = 0;
    if (!text.empty() && text.back() == '=') ++pad;
    if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

std::string scanQrPng(const std::string& png) {
    std::string dir = makeTempDir();
    std::string file = dir + "/code.png";
    writeFile(file, png);
    auto out = runCapture("zbarimg", {"--raw", "-q", file});
    removeTree(dir);
    if (!out) return "zbarimg failed: " + out.error().text();
    std::string text = *out;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

std::string scanConnectCode(const std::string& dataUrl) {
    const std::string prefix = "data:image/png;base64,";
    if (dataUrl.rfind(prefix, 0) != 0) return "";
    return scanQrPng(decodeBase64(dataUrl.substr(prefix.size())));
}

long sendNoSignal(int fd, const void* data, std::size_t size) {
#ifdef MSG_NOSIGNAL
    return ::send(fd, data, size, MSG_NOSIGNAL);
#else
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
    return ::send(fd, data, size, 0);
#endif
}

bool setAttribute(const std::string& path, const std::string& name, const std::string& value) {
#ifdef __APPLE__
    return ::setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0, XATTR_NOFOLLOW) == 0;
#else
    return ::lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) == 0;
#endif
}

std::optional<std::string> attribute(const std::string& path, const std::string& name) {
    char buf[256];
#ifdef __APPLE__
    ssize_t n = ::getxattr(path.c_str(), name.c_str(), buf, sizeof buf, 0, XATTR_NOFOLLOW);
#else
    ssize_t n = ::lgetxattr(path.c_str(), name.c_str(), buf, sizeof buf);
#endif
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
}

void expectInOrder(const std::vector<std::string>& all, const std::vector<std::string>& wanted) {
    auto it = all.begin();
    for (const auto& w : wanted) {
        bool prefix = !w.empty() && w.back() == '*';
        std::string text = prefix ? w.substr(0, w.size() - 1) : w;
        it = std::find_if(it, all.end(), [&](const std::string& s) { return prefix ? s.rfind(text, 0) == 0 : s == text; });
        ASSERT_NE(it, all.end()) << "missing, or out of order: \"" << w << "\"";
        ++it;
    }
}

}  // namespace tolvar::testing
