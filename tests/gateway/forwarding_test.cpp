// What the gateway writes on its way through, byte for byte: the request the inference server
// gets and the head of a buffered reply.
#include <gtest/gtest.h>

#include <string>

#include "app/gateway/forwarding.hpp"

namespace tolvar {
namespace {

namespace http = gateway::http;

http::request_header<> parsedHeader(const std::string& raw) {
    http::request_parser<http::empty_body> parser;
    boost::beast::error_code ec;
    parser.put(boost::asio::buffer(raw), ec);
    EXPECT_FALSE(ec) << ec.message();
    return parser.release().base();
}

std::string bytes(const gateway::UpstreamRequest& request) {
    std::string out;
    for (const auto& piece : request.buffers()) out.append(static_cast<const char*>(piece.data()), piece.size());
    return out;
}

TEST(Forwarding, TheUpstreamGetsTheRequestMinusThisHop) {
    struct Case {
        const char* name;
        std::string in;
        std::string body;
        std::string client;
        std::string out;
    } cases[] = {
        {"post: own length, host kept, forwarded-for added last",
         "POST /v1/chat/completions HTTP/1.1\r\nHost: phone\r\ncontent-type: application/json\r\nContent-Length: 2\r\n"
         "Expect: 100-continue\r\n\r\n",
         "{}", "10.0.0.7",
         "POST /v1/chat/completions HTTP/1.1\r\nHost: phone\r\ncontent-type: application/json\r\n"
         "X-Forwarded-For: 10.0.0.7\r\nContent-Length: 2\r\n\r\n{}"},
        {"get without a body has no length; no host gets the upstream's",
         "GET /health HTTP/1.0\r\nX-A: 1\r\n\r\n", "", "",
         "GET /health HTTP/1.1\r\nX-A: 1\r\nHost: 127.0.0.1:8081\r\n\r\n"},
        {"hop-by-hop and the fields Connection names go; TE trailers stays",
         "GET /v1/models HTTP/1.1\r\nConnection: keep-alive, X-Hop\r\nX-Hop: 1\r\nKeep-Alive: 5\r\nTE: gzip, trailers\r\n"
         "Upgrade: h2c\r\nX-B: 2\r\nHost: h\r\n\r\n",
         "", "",
         "GET /v1/models HTTP/1.1\r\nX-B: 2\r\nHost: h\r\nTE: trailers\r\n\r\n"},
        {"earlier forwarded-for values are joined, in order",
         "POST /chat/completions HTTP/1.1\r\nX-Forwarded-For: 1.1.1.1\r\nHost: h\r\nx-forwarded-for: 2.2.2.2\r\n\r\n",
         "", "127.0.0.1",
         "POST /chat/completions HTTP/1.1\r\nHost: h\r\nX-Forwarded-For: 1.1.1.1, 2.2.2.2, 127.0.0.1\r\n"
         "Content-Length: 0\r\n\r\n"},
        {"a Host that Connection names is replaced",
         "GET /health HTTP/1.1\r\nConnection: host\r\nHost: h\r\n\r\n", "", "",
         "GET /health HTTP/1.1\r\nHost: 127.0.0.1:8081\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto header = parsedHeader(c.in);
        gateway::UpstreamRequest request(header, header.target(), c.client, 8081);
        request.setBody(c.body);
        EXPECT_EQ(bytes(request), c.out);
    }
}

TEST(Forwarding, ARetryReplacesTheBodyAndItsLength) {
    auto header = parsedHeader("POST /v1/chat/completions HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n\r\n");
    gateway::UpstreamRequest request(header, "/v1/chat/completions", "", 8081);
    request.setBody("long body");
    request.setBody("short");
    EXPECT_EQ(bytes(request), "POST /v1/chat/completions HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nshort");
}

TEST(Forwarding, ABufferedReplyHead) {
    struct Case {
        const char* name;
        unsigned status;
        std::string body;
        unsigned version;
        http::verb method;
        bool keepAlive;
        std::string head;
        std::string bodyAfter;
    } cases[] = {
        {"names made canonical, the length ours", 200, "hello", 11, http::verb::post, true,
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Custom-Thing: 1\r\nContent-Length: 5\r\n\r\n", "hello"},
        {"closing an HTTP/1.1 connection says so", 502, "", 11, http::verb::get, false,
         "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nX-Custom-Thing: 1\r\nContent-Length: 0\r\n"
         "Connection: close\r\n\r\n",
         ""},
        {"keeping an HTTP/1.0 connection says so", 404, "{}", 10, http::verb::get, true,
         "HTTP/1.0 404 Not Found\r\nContent-Type: text/plain\r\nX-Custom-Thing: 1\r\nContent-Length: 2\r\n"
         "Connection: keep-alive\r\n\r\n",
         "{}"},
        {"a HEAD reply keeps the upstream's length", 200, "", 11, http::verb::head, true,
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 42\r\nX-Custom-Thing: 1\r\n\r\n", ""},
        {"a body-less status carries no length and no body", 204, "stray", 11, http::verb::post, true,
         "HTTP/1.1 204 No Content\r\nContent-Type: text/plain\r\nX-Custom-Thing: 1\r\n\r\n", ""},
        {"an unknown status", 299, "x", 11, http::verb::post, true,
         "HTTP/1.1 299 <unknown-status>\r\nContent-Type: text/plain\r\nX-Custom-Thing: 1\r\nContent-Length: 1\r\n\r\n",
         "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gateway::BufferedReply recorded;
        recorded.writeHeader(c.status);
        recorded.header.insert("content-type", "text/plain");
        recorded.header.insert("Content-Length", "42");
        recorded.header.insert("x-CUSTOM-thing", "1");
        recorded.body = c.body;
        EXPECT_EQ(gateway::bufferedReplyHead(recorded, c.version, c.method, c.keepAlive), c.head);
        EXPECT_EQ(recorded.body, c.bodyAfter);
    }
}

}  // namespace
}  // namespace tolvar
