#pragma once
// What the gateway tests share: the stand-in inference server as a child process, a blocking
// HTTP client with time limits, and raw connections for clients that misbehave.
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.hpp"
#include "support/unique_fd.hpp"

namespace gateway_test {

// The stand-in llama-server on 127.0.0.1, with its knobs given as environment variables.
class FakeLlama {
public:
    explicit FakeLlama(std::vector<std::string> env = {}, int port = 0);
    ~FakeLlama();
    int port() const { return port_; }
    // The requests it received, oldest first: {"method","target","headers","body"}.
    std::vector<nlohmann::json> requests() const;
    void kill();

private:
    std::string dir_;
    int port_;
    std::shared_ptr<tolvar::ChildProcess> child_;
};

struct Reply {
    unsigned status = 0;                        // 0 when no reply arrived
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    std::string error;                          // why no complete reply arrived
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request on a fresh connection ("Connection: close"), read to the end with a time limit.
Reply request(int port, const std::string& method, const std::string& target, const std::string& body = "",
              const Headers& headers = {});

// A raw client connection with a receive time limit.
class RawConnection {
public:
    explicit RawConnection(int port);
    bool connected() const { return static_cast<bool>(fd_); }
    bool send(const std::string& bytes);
    // Bytes until the peer closes or `timeout` passes without any byte.
    std::string readUntilClosed(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Some bytes (blocking up to `timeout`); empty on close or timeout.
    std::string readSome(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // True when the peer closed the connection within `timeout` (bytes before the end are read).
    bool closedByPeer(std::chrono::milliseconds timeout);
    void close() { fd_.reset(); }
    // Ends the sending side: the peer reads the end after the bytes sent.
    void finishSending();
    int fd() const { return fd_.get(); }

private:
    tolvar::UniqueFd fd_;
};

// True when a TCP connection to 127.0.0.1:port is accepted.
bool canConnect(int port);

std::string chatBody(const std::vector<std::pair<std::string, std::string>>& messages, bool stream);

}  // namespace gateway_test
