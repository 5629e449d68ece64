// The libcurl client against the loopback stand-in: real TLS with the test CA, real redirects,
// real cut-short and stalled bodies.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "fakes/http_server/fake_http_server.hpp"
#include "support/http_client.hpp"

namespace tolvar {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::FakeReply;
using testing::FakeRequest;

std::string readAll(http::Body& body, std::string* error = nullptr) {
    std::string out;
    char buf[4096];
    while (true) {
        auto n = body.read(buf);
        if (!n) {
            if (error) *error = n.error().text();
            return out;
        }
        if (*n == 0) return out;
        out.append(buf, *n);
    }
}

class HttpClient : public ::testing::Test {
protected:
    void SetUp() override { testing::trustTestCa(); }
    FakeHttpServer server;
};

TEST_F(HttpClient, GetAndHeadOverVerifiedTls) {
    std::string content(300'000, 'a');
    content[123'456] = 'z';
    server.route("/file", [&](const FakeRequest& r) {
        auto reply = FakeReply::file(r, content);
        reply.headers.emplace_back("X-Echo", r.header("x-probe").value_or(""));
        return reply;
    });

    auto get = http::open({.url = server.url() + "/file", .headers = {{"X-Probe", "one"}}});
    ASSERT_TRUE(get) << get.error().text();
    EXPECT_EQ(get->status, 200);
    EXPECT_EQ(get->contentLength, 300'000);
    EXPECT_EQ(get->header("x-echo"), "one");
    std::string error;
    EXPECT_EQ(readAll(*get->body, &error), content);
    EXPECT_EQ(error, "");

    auto head = http::open({.method = "HEAD", .url = server.localhostUrl() + "/file"});
    ASSERT_TRUE(head) << head.error().text();
    EXPECT_EQ(head->contentLength, 300'000);
    EXPECT_EQ(readAll(*head->body), "");
    EXPECT_EQ(server.requests().back().method, "HEAD");
}

TEST_F(HttpClient, UntrustedCertificateIsRefused) {
    ::unsetenv("TOLVAR_CA_BUNDLE");
    server.route("/", [](const FakeRequest&) { return FakeReply::text(200, "secret"); });
    auto res = http::open({.url = server.url() + "/"});
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().text().find("certificate"), std::string::npos) << res.error().text();
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(HttpClient, PostSendsBodyAndHeaders) {
    server.route("/echo", [](const FakeRequest& r) {
        return FakeReply::text(201, r.method + " " + r.header("content-type").value_or("-") + " " + r.body);
    });
    auto res = http::fetch({.method = "POST",
                            .url = server.url() + "/echo",
                            .headers = {{"Content-Type", "application/json"}},
                            .body = R"({"a":1})"});
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->status, 201);
    EXPECT_EQ(res->body, R"(POST application/json {"a":1})");
}

TEST_F(HttpClient, RedirectChainIsLimitedToTenRequests) {
    // /hop/N redirects to /hop/N-1 (relative location); /hop/0 answers.
    server.routePrefix("/hop/", [](const FakeRequest& r) {
        int n = std::stoi(r.path.substr(5));
        if (n == 0) return FakeReply::text(200, "landed");
        return FakeReply::redirect("/hop/" + std::to_string(n - 1), n % 2 ? 302 : 307);
    });

    auto nine = http::fetch({.url = server.url() + "/hop/9", .headers = {{"Range", "bytes=0-0"}}});
    ASSERT_TRUE(nine) << nine.error().text();
    EXPECT_EQ(nine->status, 200);
    EXPECT_EQ(nine->body, "landed");
    EXPECT_EQ(server.requestCount(), 10u);
    EXPECT_EQ(server.requests().back().header("range"), "bytes=0-0");  // headers follow redirects

    server.clearRequests();
    auto ten = http::open({.url = server.url() + "/hop/10"});
    ASSERT_FALSE(ten);
    EXPECT_NE(ten.error().text().find("too many redirects"), std::string::npos) << ten.error().text();
    EXPECT_EQ(server.requestCount(), 10u);

    auto unfollowed = http::open({.url = server.url() + "/hop/3", .maxRequests = 0});
    ASSERT_TRUE(unfollowed) << unfollowed.error().text();
    EXPECT_EQ(unfollowed->status, 302);
    EXPECT_EQ(unfollowed->header("location"), "/hop/2");
}

TEST_F(HttpClient, BodyFramings) {
    struct Case {
        const char* name;
        FakeReply reply;
        int64_t length;
        std::string body;
        bool readFails;
    };
    // No two pieces alike, so bytes delivered out of order or twice show.
    std::string big;
    for (int i = 0; big.size() < 200'000; ++i) big += std::to_string(i) + ",";
    Case cases[] = {
        {"chunked", FakeReply::chunked(big, 7000), -1, big, false},
        {"close-delimited", [&] { auto r = FakeReply::text(200, "until close"); r.framing = FakeReply::Framing::Close; return r; }(), -1, "until close", false},
        {"cut short", FakeReply::cutShort("only this", 1000), 1000, "only this", true},
        {"slow pieces", [&] { auto r = FakeReply::text(200, "abcdef"); r.pieceSize = 2; r.pieceDelay = 20ms; return r; }(), 6, "abcdef", false},
        {"empty", FakeReply::text(204, ""), 0, "", false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.route("/b", [&](const FakeRequest&) { return c.reply; });
        auto res = http::open({.url = server.url() + "/b", .timeout = 20s});
        ASSERT_TRUE(res) << res.error().text();
        EXPECT_EQ(res->contentLength, c.length);
        std::string error;
        EXPECT_EQ(readAll(*res->body, &error), c.body);
        EXPECT_EQ(!error.empty(), c.readFails) << error;
    }
}

TEST_F(HttpClient, CancelWakesAPendingReadAndAPendingOpen) {
    server.route("/stall", [](const FakeRequest&) { return FakeReply::stalled("first bytes", 1'000'000); });
    server.route("/never", [](const FakeRequest&) { return FakeReply::never(); });

    auto token = std::make_shared<http::CancelToken>();
    auto res = http::open({.url = server.url() + "/stall", .cancel = token});
    ASSERT_TRUE(res) << res.error().text();
    char buf[64];
    auto first = res->body->read(buf);
    ASSERT_TRUE(first);
    EXPECT_EQ(std::string(buf, *first), "first bytes");

    std::thread canceller([token] {
        std::this_thread::sleep_for(100ms);
        token->cancel();
    });
    auto start = std::chrono::steady_clock::now();
    auto pending = res->body->read(buf);
    canceller.join();
    EXPECT_FALSE(pending);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_FALSE(res->body->read(buf));  // and every later read

    auto token2 = std::make_shared<http::CancelToken>();
    std::thread canceller2([token2] {
        std::this_thread::sleep_for(100ms);
        token2->cancel();
    });
    auto opened = http::open({.url = server.url() + "/never", .cancel = token2});
    canceller2.join();
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().text().find("cancelled"), std::string::npos);
}

TEST_F(HttpClient, TimeLimitsCoverHeadersAndBody) {
    server.route("/never", [](const FakeRequest&) { return FakeReply::never(); });
    server.route("/stall", [](const FakeRequest&) { return FakeReply::stalled("x", std::nullopt); });

    // Whichever stage the limit lands in (a slow machine may still be shaking hands), the
    // exchange ends with an error instead of waiting for ever.
    auto exchange = [](const http::Request& request, std::string* error) -> std::string {
        auto res = http::open(request);
        if (!res) {
            *error = res.error().text();
            return "";
        }
        return readAll(*res->body, error);
    };
    struct Case {
        const char* name;
        http::Request request;
        std::string errorPart;
    } cases[] = {
        {"never answers", {.url = server.url() + "/never", .timeout = 500ms}, "imed out"},
        {"stalls in the body", {.url = server.url() + "/stall", .timeout = 1500ms}, "imed out"},
        {"stall limit", {.url = server.url() + "/stall", .stallLimit = 1500ms}, "no data received"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        std::string body = exchange(c.request, &error);
        EXPECT_TRUE(body == "" || body == "x") << body;
        EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
    }
}

TEST_F(HttpClient, FetchLimitsBodySize) {
    server.route("/endless", [](const FakeRequest&) { return FakeReply::endlessBody(); });
    auto res = http::fetch({.url = server.url() + "/endless", .timeout = 20s, .maxBodyBytes = 1 << 20});
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().text().find("too large"), std::string::npos) << res.error().text();
}

TEST_F(HttpClient, LoopbackIsNeverProxied) {
    FakeHttpServer plain(FakeHttpServer::Scheme::Http);
    plain.route("/", [](const FakeRequest&) { return FakeReply::text(200, "direct"); });
    std::string bogus = "http://127.0.0.1:" + std::to_string(plain.port() == 1 ? 2 : 1);
    ::setenv("http_proxy", bogus.c_str(), 1);
    ::setenv("https_proxy", bogus.c_str(), 1);
    auto viaHttp = http::fetch({.url = plain.url() + "/"});
    auto viaHttps = http::fetch({.url = server.localhostUrl() + "/missing"});
    ::unsetenv("http_proxy");
    ::unsetenv("https_proxy");
    ASSERT_TRUE(viaHttp) << viaHttp.error().text();
    EXPECT_EQ(viaHttp->body, "direct");
    ASSERT_TRUE(viaHttps) << viaHttps.error().text();
    EXPECT_EQ(viaHttps->status, 404);
}

TEST_F(HttpClient, ConnectionRefusedSaysSo) {
    FakeHttpServer* gone = new FakeHttpServer(FakeHttpServer::Scheme::Http);
    std::string url = gone->url() + "/";
    delete gone;
    auto res = http::open({.url = url});
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().text().find("onnect"), std::string::npos) << res.error().text();
}

}  // namespace
}  // namespace tolvar
