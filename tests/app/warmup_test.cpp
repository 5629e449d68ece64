// Both warm-ups against a real loopback server: how many attempts, which log lines, what is sent.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/core/settings.hpp"
#include "app/core/status_board.hpp"
#include "app/orchestration/model_warmup.hpp"
#include "app/orchestration/tunnel_warmup.hpp"
#include "fakes/http_server/fake_http_server.hpp"
#include "support/test_support.hpp"

using namespace tolvar;
using namespace tolvar::testing;

namespace {

using Logs = std::vector<std::string>;
// Compared byte for byte with what the server received, so key order and spacing count: the keys
// stand in alphabetical order at both levels.
const std::string kBody = R"({"max_tokens":1,"messages":[{"content":"Hi","role":"user"}],"model":"gemma"})";
const std::string kKey = "Ab3-_x9ZkQ0mN7pR2sT5uV";
// The tunnel warm-up carries the key in the path, while the model warm-up posts to the plain path
// with the key as a bearer token.
const std::string kKeyedChat = "/" + kKey + "/v1/chat/completions";

// The two warm-ups with a board that records what they log, and short pauses and limits.
struct Warmups {
    StatusBoard board;
    Timings timings;
    Cancellation stop;
    Warmups() {
        // Five attempts have four pauses between them, so the longest case waits at least 80 ms;
        // the 800 ms limits bound the exchanges with a server that never answers.
        timings.warmupPause = std::chrono::milliseconds(20);
        timings.warmupExchangeLimit = std::chrono::milliseconds(800);
        timings.tunnelWarmupLimit = std::chrono::milliseconds(800);
    }
    void warmupModel(int64_t port) { tolvar::warmupModel(port, timings, board, stop, kKey); }
    void warmupTunnel(const std::string& url) { tolvar::warmupTunnel(url, kKey, timings, board, stop); }
};

// The board is given a pointer to the recorder, so `rec` is declared first: members are destroyed
// in reverse order, and the recorder outlives the board.
struct Harness {
    EventRecorder rec;
    Warmups app;
    Harness() { app.board.attach(&rec); }
};

// Answers with the given statuses in turn, the last one for every further request.
FakeHandler statuses(std::vector<int> seq) {
    // The count lives on the heap because the lambda's own captures are const, and so that copies
    // of the handler go on counting together.
    auto count = std::make_shared<std::size_t>(0);
    return [seq, count](const FakeRequest&) {
        // With {503, 502, 200} the first three requests get those statuses and a fourth would get
        // 200 again. `seq` must not be empty, or `size() - 1` wraps around and the index is out of
        // range.
        int s = seq[std::min(*count, seq.size() - 1)];
        ++*count;
        return FakeReply::text(s, R"({"ok":true})", "application/json");
    };
}

// The replies 502, 503 and 504 lead to another attempt, up to five in all; 200, 404 and 500 end
// the warm-up on the spot. A retry line is logged between attempts only, so five temporary replies
// give four of them and then the closing line.
TEST(ModelWarmup, AttemptsAndLogLinesFollowTheReplies) {
    struct Case {
        const char* name;
        std::vector<int> replies;
        std::size_t attempts;
        Logs logs;
    } cases[] = {
        {"ready at once", {200}, 1, {"Model warmup completed"}},
        {"not found is final", {404}, 1, {"Warmup returned status 404"}},
        {"server error is final", {500}, 1, {"Warmup returned status 500"}},
        {"loading, then ready", {503, 502, 200}, 3, {"Warmup retry...", "Warmup retry...", "Model warmup completed"}},
        {"still loading after five",
         {503, 504, 502, 503, 503},
         5,
         {"Warmup retry...", "Warmup retry...", "Warmup retry...", "Warmup retry...",
          "Warmup got 503 (server may still be loading); continuing"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        FakeHttpServer server(FakeHttpServer::Scheme::Http);
        server.route("/v1/chat/completions", statuses(c.replies));
        // Only a lower bound is checked, so a slow machine cannot fail it: three attempts need two
        // pauses, 40 ms, and a single attempt needs none.
        auto began = std::chrono::steady_clock::now();
        h.app.warmupModel(server.port());
        // Every retry is preceded by its pause.
        EXPECT_GE(std::chrono::steady_clock::now() - began, (c.attempts - 1) * h.app.timings.warmupPause);
        EXPECT_EQ(h.rec.logs(), c.logs);
        auto reqs = server.requests();
        // An exact count also catches an extra request that left no log line.
        ASSERT_EQ(reqs.size(), c.attempts);
        for (const auto& r : reqs) {
            EXPECT_EQ(r.method, "POST");
            EXPECT_EQ(r.header("Content-Type").value_or(""), "application/json");
            EXPECT_EQ(r.header("Authorization").value_or(""), "Bearer " + kKey);
            EXPECT_EQ(r.body, kBody);
        }
    }
}

// A transport failure ends the warm-up at once: no retry, whatever the cause.
TEST(ModelWarmup, TransportFailuresAreNotRetried) {
    {
        Harness h;
        h.app.warmupModel(freePort());  // refused
        auto logs = h.rec.logs();
        // Just the prefix is compared, as the rest of the line is the transport's own error text.
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_EQ(logs[0].rfind("Warmup request failed: ", 0), 0u) << logs[0];
    }
    {
        Harness h;
        FakeHttpServer server(FakeHttpServer::Scheme::Http);
        // The connection is accepted but no reply comes, so the exchange limit ends the call; the
        // request count of one then shows that a timeout is not tried again.
        server.route("/v1/chat/completions", [](const FakeRequest&) { return FakeReply::never(); });
        h.app.warmupModel(server.port());
        auto logs = h.rec.logs();
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_EQ(logs[0].rfind("Warmup request failed: ", 0), 0u) << logs[0];
        EXPECT_EQ(server.requestCount(), 1u);
    }
}

// Unlike the model warm-up, a 503 or 504 here is logged and left at that, with no second attempt.
TEST(TunnelWarmup, OneAttemptLoggedByStatus) {
    struct Case {
        const char* name;
        int reply;
        bool trailingSlash;
        std::string log;
    } cases[] = {
        {"done", 200, false, "Tunnel warmup done"},
        {"trailing slash removed", 200, true, "Tunnel warmup done"},
        {"temporary", 503, false, "Tunnel warmup got temporary error; continuing"},
        {"gateway timeout", 504, true, "Tunnel warmup got temporary error; continuing"},
        {"other", 404, false, "Tunnel warmup got 404"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        FakeHttpServer server(FakeHttpServer::Scheme::Http);
        server.route(kKeyedChat, statuses({c.reply}));
        // The keyed path begins with a slash itself, so a base URL ending in one would give a
        // double slash unless it is removed; the exact comparison of the target below would show
        // it.
        h.app.warmupTunnel(server.url() + (c.trailingSlash ? "/" : ""));
        EXPECT_EQ(h.rec.logs(), Logs{c.log});
        auto reqs = server.requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].method, "POST");
        EXPECT_EQ(reqs[0].target, kKeyedChat);
        EXPECT_EQ(reqs[0].header("Content-Type").value_or(""), "application/json");
        EXPECT_EQ(reqs[0].body, kBody);
    }
}

TEST(TunnelWarmup, FailuresAreOneLineWithoutDetail) {
    // One harness serves all three calls, so the log lines pile up in call order. The malformed
    // URL has its own line because it fails while the request is being built, before anything is
    // sent.
    Harness h;
    FakeHttpServer silent(FakeHttpServer::Scheme::Http);
    silent.route(kKeyedChat, [](const FakeRequest&) { return FakeReply::never(); });
    h.app.warmupTunnel(silent.url());                      // passes the time limit
    h.app.warmupTunnel("http://127.0.0.1:" + std::to_string(freePort()));  // refused
    h.app.warmupTunnel("not a url");
    EXPECT_EQ(h.rec.logs(), (Logs{"Tunnel warmup request failed", "Tunnel warmup request failed",
                                  "Tunnel warmup request create failed"}));
}

// The public side is HTTPS and its certificate is checked: a server the client cannot verify
// fails, the same server is fine once its CA is trusted.
TEST(TunnelWarmup, VerifiesTheCertificate) {
    FakeHttpServer server(FakeHttpServer::Scheme::Https);
    server.route(kKeyedChat, statuses({200}));
    // The refusal has to be checked before `trustTestCa()` runs, and is left out when the
    // environment already names a CA bundle; the trusted half runs either way.
    if (std::getenv("TOLVAR_CA_BUNDLE") == nullptr) {
        Harness h;
        h.app.warmupTunnel(server.url());
        EXPECT_EQ(h.rec.logs(), Logs{"Tunnel warmup request failed"});
    }
    trustTestCa();
    // A fresh recorder, so the failure logged above is not part of the comparison below.
    Harness h;
    // A TLS handshake under a sanitizer on a busy machine can take longer than the short limit.
    h.app.timings.tunnelWarmupLimit = std::chrono::seconds(20);
    h.app.warmupTunnel(server.localhostUrl());
    EXPECT_EQ(h.rec.logs(), Logs{"Tunnel warmup done"});
}

}  // namespace
