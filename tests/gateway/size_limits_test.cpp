// Sizes against the real gateway: fields at and past what the parser can store, headers and
// trailers at their limits, replies from the inference server that pass them, bodies of requests
// that will be refused, and the memory all bodies in flight may take together. After every case
// the gateway must still serve a chat on a new connection.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/gateway/guarded_parser.hpp"
#include "app/gateway/link_key.hpp"
#include "app/gateway/proxy_server.hpp"
#include "gateway_fixture.hpp"
#include "keyed_requests.hpp"
#include "recording_upstream.hpp"
#include "support/test_support.hpp"
#include "support/unique_fd.hpp"

namespace {

using namespace std::chrono_literals;
using gateway_test::kKey;
using gateway_test::kPost;
using gateway_test::linkKey;
using gateway_test::RawConnection;
using gateway_test::RecordingUpstream;
using tolvar::gateway::kMaxFieldBytes;
using tolvar::gateway::kMaxFields;
using tolvar::testing::eventually;

constexpr std::size_t kHeaderLimit = tolvar::gateway::ProxyLimits{}.maxHeaderBytes;

unsigned statusOf(const std::string& reply) {
    if (reply.size() < 12 || reply.compare(0, 5, "HTTP/") != 0) return 0;
    return static_cast<unsigned>(std::stoi(reply.substr(9, 3)));
}

std::string withLength(const std::string& head, const std::string& body) {
    return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string field(std::size_t nameBytes, std::size_t valueBytes) {
    return std::string(nameBytes, 'N') + ": " + std::string(valueBytes, 'v') + "\r\n";
}

// A request whose header, from the request line to the blank line that ends it, takes exactly
// `bytes`.
std::string headerOf(std::size_t bytes) {
    const std::string tail = "Content-Length: 5\r\n\r\n";
    const std::size_t fixed = kPost.size() + tail.size() + std::string("X-Pad: \r\n").size();
    return kPost + "X-Pad: " + std::string(bytes - fixed, 'p') + "\r\n" + tail + "hello";
}

// `count` fields in all, Host and Content-Length among them.
std::string fieldsInAll(std::size_t count) {
    std::string extra;
    for (std::size_t i = 2; i < count; ++i) extra += "X-F" + std::to_string(i) + ": v\r\n";
    return withLength(kPost + extra, "hello");
}

std::string withTrailer(const std::string& trailer) {
    return kPost + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n" + trailer + "\r\n";
}

class SizeLimitsTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (server_) server_->shutdown(0ms);
    }

    int start(int fakePort, tolvar::gateway::ProxyLimits limits = {}, tolvar::gateway::GatewayHooks hooks = {}) {
        tolvar::gateway::ProxyConfig config;
        config.listenPort = 0;
        config.anyPortWhenTaken = true;
        config.configuredUpstreamPort = static_cast<uint16_t>(fakePort);
        limits.threads = 2;
        config.limits = limits;
        hooks.linkKey = &linkKey();
        hooks.log = [this](const std::string& line) {
            std::lock_guard lock(mu_);
            log_.push_back(line);
        };
        server_ = std::make_unique<tolvar::gateway::ProxyServer>(hooks, config);
        auto port = server_->start();
        EXPECT_TRUE(port) << port.error().text();
        return port ? *port : 0;
    }

    // Sends `bytes` on one connection, `piece` bytes at a time, and reads the start of the
    // reply. The sending side stays open: a client that closes it has hung up, as far as an
    // exchange still under way is concerned.
    static std::string exchange(int port, const std::string& bytes, std::size_t piece = 0) {
        RawConnection conn(port);
        if (piece == 0) {
            conn.send(bytes);  // fails when refused before the end
        } else {
            for (std::size_t at = 0; at < bytes.size(); at += piece) {
                if (!conn.send(bytes.substr(at, piece))) break;
            }
        }
        std::string reply;
        while (reply.size() < 12) {
            std::string got = conn.readSome(10s);
            if (got.empty()) break;
            reply += got;
        }
        return reply;
    }

    // A chat with the key on a new connection.
    static unsigned chat(int port) { return statusOf(exchange(port, withLength(kPost, R"({"messages":[]})"))); }

    std::vector<std::string> log() const {
        std::lock_guard lock(mu_);
        return log_;
    }

    std::unique_ptr<tolvar::gateway::ProxyServer> server_;
    mutable std::mutex mu_;
    std::vector<std::string> log_;
};

// Every row through the real gateway into the stand-in: its status, whether the server was
// asked, and a chat answered on a new connection afterwards.
TEST_F(SizeLimitsTest, FieldsHeadersAndTrailersAtAndPastEveryLimit) {
    RecordingUpstream upstream;
    const int port = start(upstream.port());
    struct Row {
        std::string name;
        std::string bytes;
        unsigned status;
        std::size_t piece = 0;  // 0: all at once
    };
    const std::size_t k64 = 64 * 1024;
    const std::vector<Row> rows = {
        {"a 60,000-byte value", withLength(kPost + field(5, 60'000), "hello"), 200},
        {"a header at the limit", headerOf(kHeaderLimit), 200},
        {"a header at the limit, a byte at a time", headerOf(kHeaderLimit), 200, 1},
        {"a header one byte past the limit", headerOf(kHeaderLimit + 1), 431},
        {"a header one byte past the limit, a byte at a time", headerOf(kHeaderLimit + 1), 431, 1},
        {"a value of 64 KiB - 1", withLength(kPost + field(5, k64 - 1), "hello"), 431},
        {"a value of 64 KiB", withLength(kPost + field(5, k64), "hello"), 431},
        {"a value of 64 KiB + 1", withLength(kPost + field(5, k64 + 1), "hello"), 431},
        {"a value of 64 KiB + 1, a byte at a time", withLength(kPost + field(5, k64 + 1), "hello"), 431, 1},
        {"a name of 64 KiB - 1", withLength(kPost + field(k64 - 1, 1), "hello"), 400},
        {"a name of 64 KiB + 1", withLength(kPost + field(k64 + 1, 1), "hello"), 400},
        {"a value of a megabyte", withLength(kPost + field(5, 1 << 20), "hello"), 431},
        {"as many fields as are kept", fieldsInAll(kMaxFields), 200},
        {"one field more", fieldsInAll(kMaxFields + 1), 431},
        // Trailers are parsed past the header's limit, bounded by what a connection may hold
        // unparsed; every field of them is checked as the header's are.
        {"a trailer value as long as is kept", withTrailer(field(5, kMaxFieldBytes)), 200},
        {"a trailer value one byte longer", withTrailer(field(5, kMaxFieldBytes + 1)), 431},
        {"a trailer value of 64 KiB + 1", withTrailer(field(5, k64 + 1)), 431},
        {"a trailer name as long as is kept", withTrailer(field(kMaxFieldBytes, 1)), 200},
        {"a trailer name one byte longer", withTrailer(field(kMaxFieldBytes + 1, 1)), 400},
        {"a trailer name of 64 KiB", withTrailer(field(k64, 1)), 400},
        {"a long trailer field, a byte at a time", withTrailer(field(5, k64 + 1)), 431, 1},
        {"trailers past what a connection holds", withTrailer(field(5, 60'000) + field(6, 60'000) + field(7, 60'000)),
         400},
        {"trailer fields past the count", withTrailer([] {
             std::string many;
             for (std::size_t i = 0; i < kMaxFields; ++i) many += "T" + std::to_string(i) + ": v\r\n";
             return many;
         }()),
         431},
    };
    std::size_t asked = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(statusOf(exchange(port, row.bytes, row.piece)), row.status);
        std::size_t now = 0;
        for (const auto& raw : upstream.connections()) {
            auto requests = gateway_test::parseStrict(raw);
            ASSERT_TRUE(requests);
            now += requests->size();
        }
        // A refused row asks nothing; an answered one asks once, and so does the chat after it.
        EXPECT_EQ(now - asked, row.status == 200 ? 1u : 0u);
        EXPECT_EQ(chat(port), 200u);
        asked = now + 1;
    }
}

// A stand-in for an inference server gone wrong: whatever it is asked, it answers with `reply`
// and closes. (The real server's replies carry a handful of short fields; these do not.)
class CannedUpstream {
public:
    explicit CannedUpstream(std::string reply) : reply_(std::move(reply)) {
        fd_ = tolvar::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_.get(), 16);
        socklen_t len = sizeof addr;
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~CannedUpstream() {
        ::shutdown(fd_.get(), SHUT_RDWR);
        thread_.join();
    }
    int port() const { return port_; }

private:
    void serve() {
        for (;;) {
            tolvar::UniqueFd conn(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!conn) return;
            std::string got;
            char buf[4096];
            while (got.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
                if (n <= 0) break;
                got.append(buf, static_cast<std::size_t>(n));
            }
            for (std::size_t at = 0; at < reply_.size();) {
                ssize_t n = ::send(conn.get(), reply_.data() + at, reply_.size() - at, MSG_NOSIGNAL);
                if (n <= 0) break;
                at += static_cast<std::size_t>(n);
            }
        }
    }
    std::string reply_;
    tolvar::UniqueFd fd_;
    int port_ = 0;
    std::thread thread_;
};

// The server's reply is outside input too: a field it cannot keep is a bad gateway, not a
// crash, whether in the header or in a chunked body's trailers.
TEST_F(SizeLimitsTest, RepliesWithFieldsTooLongToKeepAreABadGateway) {
    const std::string chunkedHead = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string body = "2\r\n{}\r\n0\r\n";
    struct Row {
        std::string name;
        std::string reply;
        unsigned status;
    };
    const std::vector<Row> rows = {
        {"a header field of 70,000 bytes", "HTTP/1.1 200 OK\r\n" + field(5, 70'000) + "Content-Length: 2\r\n\r\n{}", 502},
        {"a trailer value as long as is kept", chunkedHead + body + field(5, kMaxFieldBytes) + "\r\n", 200},
        {"a trailer value one byte longer", chunkedHead + body + field(5, kMaxFieldBytes + 1) + "\r\n", 502},
        {"a trailer name one byte longer", chunkedHead + body + field(kMaxFieldBytes + 1, 1) + "\r\n", 502},
        {"trailers without end", chunkedHead + body + std::string(1 << 20, 't'), 502},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        CannedUpstream upstream(row.reply);
        const int port = start(upstream.port());
        EXPECT_EQ(chat(port), row.status);
        server_->shutdown(0ms);
    }
}

// A request that will be refused is answered from its header alone: nothing of its body is read,
// by the bytes the gateway took in, however many such clients come at once; a chat with the key
// is answered meanwhile.
TEST_F(SizeLimitsTest, RefusedRequestsHaveNoneOfTheirBodyRead) {
    RecordingUpstream upstream;
    const int port = start(upstream.port());
    const std::string head = "POST /v1/chat/completions HTTP/1.1\r\nHost: gw.test\r\nContent-Length: 60000000\r\n\r\n";

    // The header alone: the answer comes without the body, and the connection ends.
    {
        RawConnection conn(port);
        ASSERT_TRUE(conn.send(head));
        const std::string reply = conn.readUntilClosed(10s);
        EXPECT_EQ(statusOf(reply), 404u);
    }
    ASSERT_TRUE(eventually([&] { return server_->bytesReadFromClients() == head.size(); }))
        << server_->bytesReadFromClients();

    // Twenty at once, each sending the header and as much of its body as the connection takes
    // before the answer: each read is at most the header's room, never the 60 MB.
    const uint64_t before = server_->bytesReadFromClients();
    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    for (int i = 0; i < 20; ++i) {
        clients.emplace_back([&] {
            RawConnection conn(port);
            conn.send(head + std::string(1 << 20, 'b'));  // fails once the gateway has closed
            if (statusOf(conn.readUntilClosed(10s)) == 404) ++answered;
        });
    }
    for (auto& client : clients) client.join();
    EXPECT_EQ(answered.load(), 20);
    // The header's room: the first read's and the header's own.
    const std::size_t room = 4096 + 64 * 1024;
    ASSERT_TRUE(eventually([&] { return server_->bytesReadFromClients() - before >= 20 * head.size(); }));
    EXPECT_LE(server_->bytesReadFromClients() - before, 20 * room);
    EXPECT_EQ(chat(port), 200u);
    EXPECT_EQ(upstream.connections().size(), 1u);  // the chat's
}

// All bodies in flight together stay within their budget: past it a new request is refused
// with 503 before its body is read, and served once the others are done; a chunked body, which
// declares no length, is refused when it outgrows the room left.
TEST_F(SizeLimitsTest, BodiesInFlightTogetherStayWithinTheirBudget) {
    RecordingUpstream upstream;
    tolvar::gateway::ProxyLimits limits;
    limits.maxBodyBytes = 1 << 20;
    limits.maxBodiesBytes = 1 << 20;
    const int port = start(upstream.port(), limits);
    const std::string body(700 * 1024, 'a');
    const std::string head = kPost + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";

    RawConnection slow(port);
    ASSERT_TRUE(slow.send(head + body.substr(0, 1000)));
    ASSERT_TRUE(eventually([&] { return server_->bodies().inUse() == body.size(); }));

    EXPECT_EQ(statusOf(exchange(port, head + body)), 503u);
    std::string chunks;
    for (int i = 0; i < 8; ++i) chunks += "20000\r\n" + std::string(0x20000, 'c') + "\r\n";
    EXPECT_EQ(statusOf(exchange(port, kPost + "Transfer-Encoding: chunked\r\n\r\n" + chunks + "0\r\n\r\n")), 503u);
    // Small requests still fit beside it.
    EXPECT_EQ(chat(port), 200u);

    ASSERT_TRUE(slow.send(body.substr(1000)));
    EXPECT_EQ(statusOf(slow.readSome(10s)), 200u);
    slow.close();
    ASSERT_TRUE(eventually([&] { return server_->bodies().inUse() == 0; }));
    EXPECT_EQ(statusOf(exchange(port, head + body)), 200u);
}

// Whatever the gateway answers itself on a public route, a browser on another page can read:
// the refusals of bodies too large or with no room, of broken framing and of headers too large,
// the preflight of a request turned away unread, the 502 of a server that cannot be reached.
// On a route it refuses, none carries the header: a refusal says nothing more to a page.
TEST_F(SizeLimitsTest, EveryAnswerOfTheGatewaysOwnCarriesCorsWhereTheRouteAllowsIt) {
    RecordingUpstream upstream;
    tolvar::gateway::ProxyLimits limits;
    limits.maxBodyBytes = 1 << 20;
    limits.maxBodiesBytes = 1 << 19;  // a body between the two is refused for want of room
    tolvar::gateway::GatewayHooks hooks;
    std::atomic<bool> listening{true};
    const auto fakePort = static_cast<uint16_t>(upstream.port());
    hooks.liveUpstreamPort = [&]() -> uint16_t { return listening ? fakePort : 0; };
    const int port = start(upstream.port(), limits, hooks);
    const std::string slots = "POST " + kKey + "/slots HTTP/1.1\r\nHost: gw.test\r\n";
    const std::string wrongKey = "POST /" + std::string(22, 'A') + "/v1/chat/completions HTTP/1.1\r\nHost: gw.test\r\n";
    const std::string preflight = "OPTIONS " + kKey + "/v1/chat/completions HTTP/1.1\r\nHost: gw.test\r\n";
    std::string chunks;
    for (int i = 0; i < 10; ++i) chunks += "20000\r\n" + std::string(0x20000, 'c') + "\r\n";
    struct Case {
        std::string name;
        std::string bytes;
        bool listening;
        unsigned status;
        bool cors;
    } cases[] = {
        {"a declared length over the cap", kPost + "Content-Length: 2000000\r\n\r\n", true, 413, true},
        {"a chunked body outgrowing the room", kPost + "Transfer-Encoding: chunked\r\n\r\n" + chunks, true, 503, true},
        {"no room beside the other bodies", kPost + "Content-Length: 600000\r\n\r\n", true, 503, true},
        {"a chunk size that is no number", kPost + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", true, 400, true},
        {"a transfer coding not forwarded", kPost + "Transfer-Encoding: gzip, chunked\r\n\r\n", true, 400, true},
        {"a header over the limit", headerOf(kHeaderLimit + 1), true, 431, true},
        {"a preflight with a body", preflight + "Content-Length: 5\r\n\r\nhello", true, 204, true},
        {"no server listening", withLength(kPost, R"({"messages":[]})"), false, 502, true},
        {"a private route over the cap", slots + "Content-Length: 2000000\r\n\r\n", true, 413, false},
        {"a private route with a body", withLength(slots, "hello"), true, 404, false},
        {"a wrong key with a body", withLength(wrongKey, "hello"), true, 404, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        listening = c.listening;
        const std::string reply = exchange(port, c.bytes);
        EXPECT_EQ(statusOf(reply), c.status) << reply.substr(0, 300);
        const bool cors = reply.find("\r\nAccess-Control-Allow-Origin: *\r\n") != std::string::npos;
        EXPECT_EQ(cors, c.cors) << reply.substr(0, 300);
    }
    listening = true;
    EXPECT_EQ(chat(port), 200u);
    EXPECT_EQ(upstream.connections().size(), 1u);  // the chat's
}

// An exception inside a connection's work (here from a hook, as a library call on bad input
// would throw) ends that connection alone, with one line in the log; the loop serves on.
TEST_F(SizeLimitsTest, AFaultInOneConnectionEndsThatConnectionAlone) {
    RecordingUpstream upstream;
    std::atomic<int> calls{0};
    tolvar::gateway::GatewayHooks hooks;
    const auto fakePort = static_cast<uint16_t>(upstream.port());
    hooks.liveUpstreamPort = [&calls, fakePort]() -> uint16_t {
        switch (calls++) {
        case 0: throw std::length_error("field value too large");
        case 1: throw std::bad_alloc();
        default: return fakePort;
        }
    };
    const int port = start(upstream.port(), {}, hooks);
    EXPECT_EQ(chat(port), 0u);  // closed without an answer
    EXPECT_EQ(chat(port), 0u);
    EXPECT_EQ(chat(port), 200u);
    // The line comes as the connection's coroutine ends, which may be after its client has seen
    // the connection close.
    ASSERT_TRUE(eventually([&] { return log().size() >= 2; }));
    auto lines = log();
    std::sort(lines.begin(), lines.end());  // the two connections ran on two loops
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Proxy server error: a connection ended on a fault: field value too large");
    EXPECT_EQ(lines[1], "Proxy server error: a connection ended on a fault: std::bad_alloc");
}

}  // namespace
