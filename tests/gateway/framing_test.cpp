// Hostile clients against the real gateway, with a stand-in upstream that keeps every byte it
// receives: a request's framing decides where it ends, and the gateway and the server must never
// disagree about it; a client that stalls or never reads holds nothing for long.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/gateway/link_key.hpp"
#include "app/gateway/proxy_server.hpp"
#include "gateway_fixture.hpp"
#include "keyed_requests.hpp"
#include "recording_upstream.hpp"
#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using gateway_test::kKey;
using gateway_test::kPost;
using gateway_test::linkKey;
using gateway_test::RawConnection;
using gateway_test::RecordingUpstream;
using tolvar::testing::eventually;


// The statuses of the replies in `bytes`, in order (interim 100s included).
std::vector<unsigned> statuses(std::string_view bytes) {
    std::vector<unsigned> out;
    while (bytes.size() >= 12 && bytes.substr(0, 5) == "HTTP/") {
        out.push_back(static_cast<unsigned>(std::stoi(std::string(bytes.substr(9, 3)))));
        auto end = bytes.find("\r\n\r\n");
        if (end == std::string_view::npos) break;
        std::string_view head = bytes.substr(0, end);
        std::size_t length = 0;
        for (std::string_view key : {"Content-Length: ", "content-length: "}) {
            if (auto at = head.find(key); at != std::string_view::npos) {
                length = std::stoul(std::string(head.substr(at + key.size(), head.find("\r\n", at) - at - key.size())));
            }
        }
        bytes.remove_prefix(std::min(bytes.size(), end + 4 + length));
    }
    return out;
}

class HostileClientTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (server_) server_->shutdown(0ms);
    }

    int start(int fakePort, tolvar::gateway::ProxyLimits limits = {}) {
        tolvar::gateway::ProxyConfig config;
        config.listenPort = 0;
        config.anyPortWhenTaken = true;
        config.configuredUpstreamPort = static_cast<uint16_t>(fakePort);
        limits.threads = 2;
        // These clients end their sending side once the request is out (so that a request with
        // no end of its own ends there), which the gateway takes for a hang-up once an exchange
        // has lasted past the watch's delay -- as it may on a loaded machine. None of them is
        // about hanging up.
        limits.clientWatchDelay = 10s;
        config.limits = limits;
        tolvar::gateway::GatewayHooks hooks;
        hooks.linkKey = &linkKey();
        server_ = std::make_unique<tolvar::gateway::ProxyServer>(hooks, config);
        auto port = server_->start();
        EXPECT_TRUE(port) << port.error().text();
        return port ? *port : 0;
    }

    // Sends `bytes` on one connection, ends the sending side and reads every reply.
    static std::string exchange(int port, const std::string& bytes) {
        RawConnection conn(port);
        EXPECT_TRUE(conn.send(bytes));
        conn.finishSending();
        return conn.readUntilClosed(10s);
    }

    std::unique_ptr<tolvar::gateway::ProxyServer> server_;
};

struct FramingCase {
    const char* name;
    std::string bytes;
    // The bodies the upstream must receive, one request each; none: the client gets 400 first.
    std::vector<std::string> forwarded;
    // The client's replies, in order.
    std::vector<unsigned> replies;
};

std::string chunked(const std::string& chunks, const std::string& extra = "") {
    return kPost + extra + "Transfer-Encoding: chunked\r\n\r\n" + chunks;
}

const std::string kInner = "GET /slots HTTP/1.1\r\nHost: gw.test\r\n\r\n";

std::string withLength(const std::string& body) {
    return kPost + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::vector<FramingCase>& framingCases() {
    static const std::vector<FramingCase> cases = {
        {"length and chunking", kPost + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         {}, {400}},
        {"chunking and length", kPost + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         {}, {400}},
        {"two differing lengths", kPost + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", {}, {400}},
        {"a length listed twice alike", kPost + "Content-Length: 5, 5\r\n\r\nhello", {"hello"}, {200}},
        {"a length that overflows", kPost + "Content-Length: 99999999999999999999999\r\n\r\nhello", {}, {400}},
        {"a negative length", kPost + "Content-Length: -5\r\n\r\nhello", {}, {400}},
        {"chunked then identity", kPost + "Transfer-Encoding: chunked, identity\r\n\r\n5\r\nhello\r\n0\r\n\r\n", {}, {400}},
        {"gzip then chunked", kPost + "Transfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", {}, {400}},
        {"a coding other than chunked", kPost + "Transfer-Encoding: identity\r\n\r\nhello", {}, {400}},
        {"chunking named twice", kPost + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", {}, {400}},
        {"chunking in capitals", kPost + "Transfer-Encoding: CHUNKED\r\n\r\n5\r\nhello\r\n0\r\n\r\n", {"hello"}, {200}},
        // A folded line is one line: the parser joins it, and the upstream gets it unfolded.
        {"chunking on a folded line", kPost + "Transfer-Encoding:\r\n chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", {"hello"},
         {200}},
        {"a folded header", kPost + "X-Folded: a\r\n b\r\nContent-Length: 5\r\n\r\nhello", {"hello"}, {200}},
        {"a space before the colon", kPost + "Transfer-Encoding : chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", {}, {400}},
        {"chunk extensions", chunked("2;name=value\r\nhe\r\n3;q=\"a;b\"\r\nllo\r\n0;last\r\n\r\n"), {"hello"}, {200}},
        {"leading zeros", chunked("0005\r\nhello\r\n000\r\n\r\n"), {"hello"}, {200}},
        {"a chunk size that overflows", chunked("10000000000000000000000001\r\nhello\r\n0\r\n\r\n"), {}, {400}},
        {"a negative chunk size", chunked("-5\r\nhello\r\n0\r\n\r\n"), {}, {400}},
        {"a missing chunk size", chunked("\r\nhello\r\n0\r\n\r\n"), {}, {400}},
        // The quote may yet end: the client's end comes first, and nobody is left to answer.
        {"an unterminated quoted extension", chunked("5;a=\"hello\r\nhello\r\n0\r\n\r\n"), {}, {}},
        {"a quoted extension broken by a line end", chunked("5;a=\"he\r\nllo\"\r\nhello\r\n0\r\n\r\n"), {}, {400}},
        {"a chunk longer than its size", chunked("3\r\nhello\r\n0\r\n\r\n"), {}, {400}},
        {"a trailer", chunked("5\r\nhello\r\n0\r\nX-After: 1\r\n\r\n"), {"hello"}, {200}},
        // The parser files a trailer beside a header field of its name, not after the header.
        {"a trailer named like a header field",
         kPost + "X-Note: header\r\nTransfer-Encoding: chunked\r\nX-Last: header\r\n\r\n5\r\nhello\r\n0\r\n"
                 "X-Note: X-After\r\n\r\n",
         {"hello"}, {200}},
        {"a bare LF in the head", "POST /v1/chat/completions HTTP/1.1\nHost: gw.test\nContent-Length: 5\n\nhello", {}, {400}},
        {"a bare LF after a chunk size", chunked("5\nhello\r\n0\r\n\r\n"), {}, {400}},
        {"a NUL in a header", kPost + "X-Odd: a\0b\r\nContent-Length: 5\r\n\r\nhello"s, {}, {400}},
        {"a lone CR in a header", kPost + "X-Odd: a\rb\r\nContent-Length: 5\r\n\r\nhello", {}, {400}},
        {"a request line with two spaces", "POST  /v1/chat/completions HTTP/1.1\r\nHost: gw.test\r\nContent-Length: 5\r\n\r\nhello",
         {}, {400}},
        {"HTTP/1.0 with chunking",
         "POST /v1/chat/completions HTTP/1.0\r\nHost: gw.test\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         {}, {400}},
        {"a request behind a body",
         kPost + "Content-Length: 5\r\n\r\nhello" + "GET " + kKey + "/health HTTP/1.1\r\nHost: gw.test\r\n\r\n", {"hello", ""},
         {200, 200}},
        {"a request without the key behind a body",
         kPost + "Content-Length: 5\r\n\r\nhello" + "GET /health HTTP/1.1\r\nHost: gw.test\r\n\r\n", {"hello"}, {200, 404}},
        {"a private route behind a chunked body",
         chunked("5\r\nhello\r\n0\r\n\r\n") + "GET /slots HTTP/1.1\r\nHost: gw.test\r\n\r\n", {"hello"}, {200, 404}},
        {"a request inside a body", withLength(kInner), {kInner}, {200}},
        {"a body without a length", kPost + "\r\nGET /slots HTTP/1.1\r\nHost: gw.test\r\n\r\n", {""}, {200, 404}},
        {"garbage behind a body", kPost + "Content-Length: 5\r\n\r\nhelloXYZ\r\n\r\n", {"hello"}, {200, 400}},
        {"expecting 100-continue", kPost + "Expect: 100-continue\r\nContent-Length: 5\r\n\r\nhello", {"hello"}, {100, 200}},
        {"an upgrade", "GET " + kKey + "/health HTTP/1.1\r\nHost: gw.test\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
         {""}, {200}},
        {"a key in a trailer", "POST /v1/chat/completions HTTP/1.1\r\nHost: gw.test\r\nTransfer-Encoding: chunked\r\n\r\n"
                                "5\r\nhello\r\n0\r\nAuthorization: Bearer " + linkKey().current().key + "\r\n\r\n", {}, {404}},
    };
    return cases;
}

// One request in, at most one request out: each case is refused, or the upstream receives
// exactly the requests the client meant, each well formed, with exactly the client's body.
TEST_F(HostileClientTest, FramingIsDecidedOnceAndNeverForwardedTwoWays) {
    for (const auto& c : framingCases()) {
        SCOPED_TRACE(c.name);
        RecordingUpstream upstream;
        const int port = start(upstream.port());
        const std::string replies = exchange(port, c.bytes);
        EXPECT_EQ(statuses(replies), c.replies) << replies;

        std::vector<gateway_test::Received> got;
        for (const auto& raw : upstream.connections()) {
            auto requests = gateway_test::parseStrict(raw);
            ASSERT_TRUE(requests) << "not well-formed upstream: " << raw;
            got.insert(got.end(), requests->begin(), requests->end());
        }
        ASSERT_EQ(got.size(), c.forwarded.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].body, c.forwarded[i]);
            for (const auto& [name, value] : got[i].headers) {
                EXPECT_NE(name, "Upgrade");
                EXPECT_NE(name, "Expect");
                EXPECT_NE(name, "X-After");  // a trailer says nothing about the request
                EXPECT_NE(value, "X-After");
            }
        }
        server_->shutdown(0ms);
        server_.reset();
    }
}

// A client that goes away before its body is complete has nobody to answer: nothing goes out.
TEST_F(HostileClientTest, ABodyThatBreaksOffIsNotForwarded) {
    const std::vector<std::string> partial = {
        kPost + "Content-Length: 100\r\n\r\nhello",
        chunked("5\r\nhello\r\n"),
        chunked("10\r\nhel"),
    };
    RecordingUpstream upstream;
    const int port = start(upstream.port());
    for (const auto& bytes : partial) {
        EXPECT_EQ(exchange(port, bytes), "");
    }
    // And a whole one still goes through on the same server.
    EXPECT_EQ(statuses(exchange(port, kPost + "Content-Length: 5\r\n\r\nhello")), std::vector<unsigned>{200});
    auto connections = upstream.connections();
    ASSERT_EQ(connections.size(), 1u);
    auto requests = gateway_test::parseStrict(connections[0]);
    ASSERT_TRUE(requests);
    ASSERT_EQ(requests->size(), 1u);
    EXPECT_EQ((*requests)[0].body, "hello");
}

// The header's count and size are capped, and so is a chunked body, which declares no length.
TEST_F(HostileClientTest, LimitsOnHeadersAndBodies) {
    RecordingUpstream upstream;
    tolvar::gateway::ProxyLimits limits;
    limits.maxHeaderBytes = 8 * 1024;
    limits.maxBodyBytes = 64 * 1024;
    const int port = start(upstream.port(), limits);

    std::string manyFields;
    for (int i = 0; i < 2000; ++i) manyFields += "X-F" + std::to_string(i) + ": v\r\n";
    EXPECT_EQ(statuses(exchange(port, kPost + manyFields + "Content-Length: 0\r\n\r\n")), std::vector<unsigned>{431});
    EXPECT_EQ(statuses(exchange(port, kPost + "X-Big: " + std::string(9000, 'a') + "\r\nContent-Length: 0\r\n\r\n")),
              std::vector<unsigned>{431});
    EXPECT_EQ(statuses(exchange(port, kPost + "Content-Length: 70000\r\n\r\n")), std::vector<unsigned>{413});

    // Chunked, the cap is met partway through: refused there, the rest not read.
    std::string body;
    for (int i = 0; i < 100; ++i) body += "400\r\n" + std::string(1024, 'x') + "\r\n";
    EXPECT_EQ(statuses(exchange(port, chunked(body + "0\r\n\r\n"))), std::vector<unsigned>{413});
    // Just under the cap passes, whole.
    std::string fits;
    for (int i = 0; i < 63; ++i) fits += "400\r\n" + std::string(1024, 'y') + "\r\n";
    EXPECT_EQ(statuses(exchange(port, chunked(fits + "0\r\n\r\n"))), std::vector<unsigned>{200});

    // A chunk's size line is held to a bound too: one that never ends (an extension, a quoted
    // string that never closes) is refused once it outgrows the header's limit and the read
    // under way, instead of growing in memory for as long as the client sends.
    for (const std::string& line : {"5;" + std::string(200 * 1024, 'a'), "5;a=\"" + std::string(200 * 1024, 'a')}) {
        EXPECT_EQ(statuses(exchange(port, chunked(line))), std::vector<unsigned>{400});
    }

    std::vector<gateway_test::Received> got;
    for (const auto& raw : upstream.connections()) {
        auto requests = gateway_test::parseStrict(raw);
        ASSERT_TRUE(requests);
        got.insert(got.end(), requests->begin(), requests->end());
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].body, std::string(63 * 1024, 'y'));
}

// Many connections that dribble one byte now and then: each is dropped once its header (or its
// body) stops coming, nothing is forwarded for them, and a real client is served meanwhile.
TEST_F(HostileClientTest, SlowClientsAreDroppedAndOthersServed) {
    RecordingUpstream upstream;
    tolvar::gateway::ProxyLimits limits;
    limits.readHeaderTimeout = 400ms;
    limits.bodyIdleTimeout = 400ms;
    const int port = start(upstream.port(), limits);

    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < 40; ++i) {
        slow.push_back(std::make_unique<RawConnection>(port));
        // Half stall in the header, half in the body.
        ASSERT_TRUE(slow.back()->send(i % 2 ? std::string("P") : kPost + "Content-Length: 10\r\n\r\nh"));
    }
    EXPECT_EQ(statuses(exchange(port, kPost + "Content-Length: 5\r\n\r\nhello")), std::vector<unsigned>{200});
    for (auto& conn : slow) {
        EXPECT_TRUE(conn->closedByPeer(5s));
    }
    std::size_t forwarded = 0;
    for (const auto& raw : upstream.connections()) forwarded += gateway_test::parseStrict(raw).value().size();
    EXPECT_EQ(forwarded, 1u);
}

// A client that asks for a long stream and never reads it: the gateway holds at most a piece of
// the reply for it, gives it up after the write limit and lets go of the upstream connection, so
// the server's slot is free again.
TEST_F(HostileClientTest, AClientThatNeverReadsIsGivenUp) {
    RecordingUpstream upstream(/*endlessReplies=*/true);
    tolvar::gateway::ProxyLimits limits;
    limits.writeTimeout = 500ms;
    const int port = start(upstream.port(), limits);

    RawConnection conn(port);
    const std::string body = R"({"stream":true,"messages":[]})";
    ASSERT_TRUE(conn.send(kPost + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    // The upstream exchange ends: the gateway closed its side.
    ASSERT_TRUE(eventually([&] { return upstream.closed() == 1; }, 10s));
    // What the upstream managed to send is what the sockets' buffers hold (the kernel's, bounded
    // by its own limits) and one piece in the gateway, not the stream.
    const std::size_t sent = upstream.streamed();
    EXPECT_LT(sent, std::size_t{32} << 20);
    // The client, reading at last, gets what was under way, then the end.
    EXPECT_TRUE(conn.closedByPeer(10s));
}

}  // namespace
