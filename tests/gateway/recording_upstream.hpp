#pragma once
// A stand-in for the inference server that keeps every byte it receives, per connection, for
// tests that must see exactly what the gateway sent. Like llama-server it reads requests framed
// by Content-Length on kept-alive connections and answers each in turn; it answers "ok", or,
// when told to, streams a reply that never ends (a generation that goes on), so a test can see
// when the gateway lets go of the connection.
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/unique_fd.hpp"

namespace gateway_test {

// One request as it arrived, strictly parsed.
struct Received {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

class RecordingUpstream {
public:
    explicit RecordingUpstream(bool endlessReplies = false);
    ~RecordingUpstream();
    int port() const { return port_; }

    // The bytes of each connection so far, in the order the connections came.
    std::vector<std::string> connections() const;
    // How many connections the gateway has closed.
    int closed() const;
    // How many bytes of endless replies went out.
    std::size_t streamed() const;

private:
    struct Conn {
        tolvar::UniqueFd fd;
        std::string raw;      // everything received
        std::size_t used = 0;  // bytes of `raw` answered
        bool streaming = false;
        bool open = true;
    };
    void loop();
    void answer(Conn& conn);

    bool endless_;
    tolvar::UniqueFd listener_;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;  // guards conns_ (their raw bytes and flags), streamed_
    std::deque<Conn> conns_;
    std::size_t streamed_ = 0;
    std::thread thread_;
};

// The requests in one connection's bytes, read by strict HTTP/1.1 rules (CRLF line ends, no
// bare CR or LF, token header names, no transfer coding, one decimal Content-Length); nothing
// when the bytes are not a sequence of whole, well-formed requests.
std::optional<std::vector<Received>> parseStrict(const std::string& raw);

}  // namespace gateway_test
