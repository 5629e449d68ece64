// The stand-in server's own promises that other suites lean on: it stops cleanly with
// connections in every state, and it records what it was asked.
#include <gtest/gtest.h>

#include <thread>

#include "fakes/http_server/fake_http_server.hpp"
#include "support/http_client.hpp"
#include "support/test_support.hpp"

namespace tolvar {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::FakeReply;
using testing::FakeRequest;

TEST(FakeHttpServer, StopsWithStalledEndlessAndUnansweredConnections) {
    testing::trustTestCa();
    auto server = std::make_unique<FakeHttpServer>();
    server->route("/stall", [](const FakeRequest&) { return FakeReply::stalled("a", 10); });
    server->route("/endless", [](const FakeRequest&) { return FakeReply::endlessBody(); });
    server->route("/never", [](const FakeRequest&) { return FakeReply::never(); });

    std::vector<std::thread> clients;
    std::atomic<int> finished{0};
    for (std::string path : {"/stall", "/endless", "/never"}) {
        clients.emplace_back([&, url = server->url() + path] {
            auto res = http::open({.url = url, .timeout = 60s});
            if (res) {
                char buf[65536];
                while (true) {
                    auto n = res->body->read(buf);
                    if (!n || *n == 0) break;
                }
            }
            ++finished;
        });
    }
    ASSERT_TRUE(testing::eventually([&] { return server->requestCount() == 3; }));
    server.reset();  // must not hang; the clients see their connections end
    for (auto& c : clients) c.join();
    EXPECT_EQ(finished.load(), 3);
}

TEST(FakeHttpServer, RangedFileAnswers) {
    testing::trustTestCa();
    FakeHttpServer server;
    server.route("/f", [](const FakeRequest& r) { return FakeReply::file(r, "0123456789"); });
    struct Case {
        std::string range;
        long status;
        std::string body;
        std::string contentRange;
    } cases[] = {
        {"bytes=0-0", 206, "0", "bytes 0-0/10"},
        {"bytes=3-", 206, "3456789", "bytes 3-9/10"},
        {"bytes=8-20", 206, "89", "bytes 8-9/10"},
        {"bytes=20-30", 416, "", "bytes */10"},
        {"", 200, "0123456789", ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.range);
        http::Headers headers;
        if (!c.range.empty()) headers.emplace_back("Range", c.range);
        auto res = http::fetch({.url = server.url() + "/f?x=1", .headers = headers});
        ASSERT_TRUE(res) << res.error().text();
        EXPECT_EQ(res->status, c.status);
        EXPECT_EQ(res->body, c.body);
        EXPECT_EQ(res->header("content-range").value_or(""), c.contentRange);
    }
    EXPECT_EQ(server.requestCount("/f"), 5u);
    EXPECT_EQ(server.requests().front().query, "x=1");
}

}  // namespace
}  // namespace tolvar
