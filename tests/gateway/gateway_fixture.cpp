#include "gateway_fixture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <algorithm>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include "support/test_support.hpp"

namespace gateway_test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

FakeLlama::FakeLlama(std::vector<std::string> env, int port) : dir_(tolvar::testing::makeTempDir()), port_(port) {
    env.push_back("FAKE_LLAMA_REQUEST_LOG=" + dir_ + "/requests.jsonl");
    // env(1) takes the leading NAME=value words as additions to the environment and the first
    // other word as the program to run, so the assignments must stay ahead of the server's path.
    std::vector<std::string> args = env;
    // Without a port of the test's own, the stand-in binds one the system picks and names it: a
    // port found free a moment before may be another test's by the time it binds.
    args.insert(args.end(), {FAKE_LLAMA_SERVER_PATH, "--host", "127.0.0.1", "--port", std::to_string(port_)});
    tolvar::SpawnOptions options;
    options.program = "/usr/bin/env";
    options.args = args;
    options.stderrFd = tolvar::UniqueFd(::open((dir_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    auto child = tolvar::ChildProcess::spawn(std::move(options));
    if (!child) throw std::runtime_error("cannot start the stand-in: " + child.error().text());
    child_ = *child;
    static const std::string kListening = "server is listening on http://127.0.0.1:";
    std::string said;
    // Waits for the line's end as well as its text: the file may be read in the middle of a write,
    // and without the newline a port of 8081 could be taken for 80.
    if (!tolvar::testing::eventually([&] {
            said = tolvar::testing::readFile(dir_ + "/stderr");
            return said.find(kListening) != std::string::npos && said.find('\n', said.find(kListening)) != std::string::npos;
        })) {
        throw std::runtime_error("the stand-in never listened: " + said);
    }
    // stoi stops at the first character that is not a digit. From here on port_ is the port really
    // bound, also when the system picked it.
    port_ = std::stoi(said.substr(said.find(kListening) + kListening.size()));
}

FakeLlama::~FakeLlama() {
    // The child goes first, because it keeps its log and stderr in the directory removed next.
    kill();
    tolvar::testing::removeTree(dir_);
}

// Stops the child and waits for it, so that it is reaped. The reset makes a second call do
// nothing, which lets a test kill the server early and the destructor call this again.
void FakeLlama::kill() {
    if (child_) {
        child_->kill();
        (void)child_->wait();
        child_.reset();
    }
}

// Reads the log afresh on each call, one JSON value per line. It still works after kill(), as the
// directory lasts until the destructor; a line that is not valid JSON makes parse() throw.
std::vector<nlohmann::json> FakeLlama::requests() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(tolvar::testing::readFile(dir_ + "/requests.jsonl"));
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
}

namespace {

void setTimeouts(int fd, std::chrono::milliseconds timeout) {
    timeval tv{};
    // 1500 ms becomes 1 s and 500000 us; tv_usec has to stay below a million.
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

bool canConnect(int port) { return static_cast<bool>(tolvar::testing::connectLoopback(port)); }

// On failure the reply's error names the step (connect, write or read), and status, headers and
// body are left as they were constructed.
Reply request(int port, const std::string& method, const std::string& target, const std::string& body,
              const Headers& headers) {
    Reply reply;
    net::io_context ioc;
    tcp::socket socket(ioc);
    beast::error_code ec;
    socket.connect(tcp::endpoint(net::ip::address_v4::loopback(), static_cast<unsigned short>(port)), ec);
    if (ec) {
        reply.error = "connect: " + ec.message();
        return reply;
    }
    setTimeouts(socket.native_handle(), std::chrono::seconds(30));
    http::request<http::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    // set() replaces, so a caller can override Host, and a name given twice keeps its last value.
    // Connection and the payload's length are settled after this loop.
    for (auto& [name, value] : headers) req.set(name, value);
    req.keep_alive(false);
    // An empty POST goes through here too, so that it declares Content-Length: 0; other methods
    // without a body send no length.
    if (!body.empty() || method == "POST") {
        req.body() = body;
        req.prepare_payload();
    }
    // Children of other parts end at any time; their signals may interrupt a blocking call.
    do {
        http::write(socket, req, ec);
    } while (ec == net::error::interrupted);
    if (ec) {
        reply.error = "write: " + ec.message();
        return reply;
    }
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Lifts Beast's default cap on a reply's body, which would otherwise fail the read of a large
    // one.
    parser.body_limit(boost::none);
    // A HEAD reply may declare a length with no body behind it; without this the parser would wait
    // for those bytes. It has to be set before the read begins.
    if (method == "HEAD") parser.skip(true);
    do {
        // The buffer and parser live outside the loop, so a retry carries on from what has already
        // been read.
        http::read(socket, buffer, parser, ec);
    } while (ec == net::error::interrupted);
    if (ec) {
        reply.error = "read: " + ec.message();
        return reply;
    }
    reply.status = parser.get().result_int();
    for (auto& field : parser.get()) {
        std::string name(field.name_string());
        // Lower case gives tests one spelling to look up. Of fields that share a name, the last
        // one stays in the map.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        reply.headers[name] = std::string(field.value());
    }
    reply.body = parser.get().body();
    return reply;
}

RawConnection::RawConnection(int port) : fd_(tolvar::testing::connectLoopback(port)) {}

// Loops because the socket may take fewer bytes than offered. False means that the connection
// failed, possibly after part of the bytes went out.
bool RawConnection::send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = tolvar::testing::sendNoSignal(fd_.get(), bytes.data() + sent, bytes.size() - sent);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Ends the sending direction alone: the peer sees the end of the stream, and replies can still be
// read.
void RawConnection::finishSending() { ::shutdown(fd_.get(), SHUT_WR); }

// Returns the first piece that arrives. An empty string may mean a timeout, the peer's close or an
// error; closedByPeer() tells a close from a timeout.
std::string RawConnection::readSome(std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{fd_.get(), POLLIN, 0};
        // poll() takes a negative timeout as no limit, so a deadline already past is raised to 0,
        // which still picks up bytes that are waiting.
        int ready = ::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return {};
        char buf[65536];
        ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }
}

// The timeout applies to each piece, not to the whole: with 10 s, a peer that sends something
// every 9 s keeps this reading.
std::string RawConnection::readUntilClosed(std::chrono::milliseconds timeout) {
    std::string out;
    for (;;) {
        std::string piece = readSome(timeout);
        if (piece.empty()) return out;
        out += piece;
    }
}

// Reads and discards until the peer closes or resets the connection. One deadline covers the whole
// call and is checked before each wait, so a peer that keeps sending can't extend it.
bool RawConnection::closedByPeer(std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_.get(), POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char buf[65536];
        ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return true;
        if (n < 0) return errno == ECONNRESET;
    }
}

std::string chatBody(const std::vector<std::pair<std::string, std::string>>& messages, bool stream) {
    nlohmann::json m = nlohmann::json::array();
    for (auto& [role, content] : messages) m.push_back({{"role", role}, {"content", content}});
    nlohmann::json body = {{"model", "gemma"}, {"messages", m}};
    // The field is left out when not streaming, rather than sent as false.
    if (stream) body["stream"] = true;
    return body.dump();
}

}  // namespace gateway_test
