#pragma once
// Helpers shared by every suite: a recording shell context, a temporary home, stand-in programs
// on PATH, and polling with a deadline.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/shell_context.hpp"
#include "support/unique_fd.hpp"

namespace tolvar::testing {

struct RecordedEvent {
    std::string name;
    nlohmann::json payload;
};

// Keeps every event in arrival order. Thread-safe.
class EventRecorder : public ShellContext {
public:
    void emit(std::string_view event, nlohmann::json payload) override;
    void onFileDrop(FileDropHandler handler) override;

    std::vector<RecordedEvent> events() const;
    std::vector<RecordedEvent> named(const std::string& name) const;
    // Payloads of "app:log" events, in order.
    std::vector<std::string> logs() const;
    // "tunnel:status" payloads' "status" words, in order.
    std::vector<std::string> statuses() const;
    // Blocks until an event satisfies pred or the timeout passes; true when one did.
    bool waitFor(const std::function<bool(const RecordedEvent&)>& pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    bool waitForLog(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    void clear();

    FileDropHandler dropHandler() const;

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<RecordedEvent> events_;
    FileDropHandler drop_;
};

// Sets (or, with nullptr, removes) an environment variable for the object's lifetime. An App
// reads its settings when it is made: make it after the variables are set.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    ScopedEnv(const char* name, const std::string& value) : ScopedEnv(name, value.c_str()) {}
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// A fresh temporary directory used as HOME for the lifetime of the object, with the XDG
// folder variables unset (the defaults under HOME apply).
class TempHome {
public:
    TempHome();
    ~TempHome();
    const std::string& path() const { return path_; }
    // The data directory under this home.
    std::string dataDir() const;
    // Puts `content` where a finished install of the pinned llama.cpp release has its
    // llama-server, with the release's marker; returns its path.
    std::string plantLlamaServer(const std::string& content) const;

private:
    std::string path_;
    std::string oldHome_;
    bool hadHome_ = false;
    std::optional<ScopedEnv> dataHome_;
    std::optional<ScopedEnv> stateHome_;
};

// A temporary directory put in front of PATH for the lifetime of the object.
class PathDir {
public:
    PathDir();
    ~PathDir();
    const std::string& path() const { return path_; }
    // Writes an executable /bin/sh script called `name` into the directory.
    void script(const std::string& name, const std::string& body) const;
    // Links `name` in the directory to an existing program.
    void link(const std::string& name, const std::string& target) const;

private:
    std::string path_;
    std::string oldPath_;
};

std::string makeTempDir();
void removeTree(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);
bool pathExists(const std::string& path);

// Marks a record that background threads may still use when a test ends: it is never
// destroyed, and it stays reachable from a global that is never destroyed either, so the leak
// checker does not count it. Thread-safe.
void keepReachable(void* object);
template <class T>
T* keepAlive(T* object) {
    keepReachable(object);
    return object;
}

// Polls pred every few milliseconds until it holds or the timeout passes.
// Standard base64 with padding, decoded; "" when it is not base64.
std::string decodeBase64(const std::string& text);
// The text of the QR code in a PNG, read back by zbarimg (as a phone's camera would).
std::string scanQrPng(const std::string& png);
// The same for a connect code: "data:image/png;base64,..."; "" when it is not one.
std::string scanConnectCode(const std::string& dataUrl);

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A TCP port on 127.0.0.1 that was free a moment ago.
int freePort();
// A TCP connection to 127.0.0.1:port; an empty handle when nothing accepts it.
UniqueFd connectLoopback(int port);

// send(2) that reports a peer that has gone as EPIPE instead of raising SIGPIPE: MSG_NOSIGNAL
// where it exists, the socket option SO_NOSIGPIPE on macOS.
long sendNoSignal(int fd, const void* data, std::size_t size);

// Extended attributes of the entry itself (a link's own, not its target's): set one, read one
// (std::nullopt when absent). Linux keeps only "user." names for ordinary users' files.
bool setAttribute(const std::string& path, const std::string& name, const std::string& value);
std::optional<std::string> attribute(const std::string& path, const std::string& name);

// Expects each wanted line after the previous one in `all`, other lines allowed between them; a
// wanted line ending in '*' matches by the prefix before it.
void expectInOrder(const std::vector<std::string>& all, const std::vector<std::string>& wanted);

}  // namespace tolvar::testing
