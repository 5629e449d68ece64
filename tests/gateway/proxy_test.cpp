// The real gateway on loopback between real clients and the stand-in inference server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/core/settings.hpp"
#include "app/core/status_board.hpp"
#include "app/gateway/gateway.hpp"
#include "app/modelserver/host_probe.hpp"
#include "app/gateway/proxy_server.hpp"
#include "app/gateway/trim.hpp"
#include "gateway_fixture.hpp"
#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using gateway_test::canConnect;
using gateway_test::chatBody;
using gateway_test::FakeLlama;
using gateway_test::RawConnection;
using gateway_test::request;
using nlohmann::json;
using tolvar::testing::eventually;

std::string text(std::size_t n, char c) { return std::string(n, c); }

// Builds one complete HTTP/1.1 request. `extra` is spliced in before Content-Length, so each
// header line in it must end with its own \r\n. Without "Connection: close" in it the connection
// stays open after the reply, and readUntilClosed() would then wait for the gateway's idle limit
// or its own timeout.
std::string post(const std::string& body, const std::string& extra = "") {
    return "POST /v1/chat/completions HTTP/1.1\r\nHost: gw.test\r\nContent-Type: application/json\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Two gateways are at hand: `server_`, a bare ProxyServer that asks for no key, started by
// startGateway() or startServer(), and `gateway_`, the app's own object, started by
// startAppGateway() and reached with the link's key. A test sends its requests to the port that
// the start method returned.
class GatewayTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Context 2048: a content budget of 6553 bytes.
        bin_.script("sysctl", "echo 4294967296");
        // Both commands are scripted, so the context size does not follow the machine the tests
        // run on: sysctl reports 4294967296 bytes, which is 4 GiB, and vm_stat fails.
        bin_.script("vm_stat", "exit 1");
    }
    // Runs after every test, whichever gateway it used: `server_` is null when only the app's
    // gateway was started, and stopProxy() is also called on one that never ran. Both stop here,
    // while the board and the host probe their hooks use still exist.
    void TearDown() override {
        gateway_.stopProxy();
        if (server_) server_->shutdown(0ms);
    }

    // The proxy with the app's limits and hooks, on a free port, in front of `fakePort`, but
    // without the link's key: these tests are about forwarding (the key's door has its own).
    int startGateway(int fakePort) {
        // A test that loops over cases calls this again; the server of the previous round is
        // stopped first, with no time given to its open connections. The empty limits passed on
        // are the defaults of ProxyLimits.
        if (server_) server_->shutdown(0ms);
        return startServer(fakePort, {});
    }

    // The gateway as the app starts it, key and all.
    int startAppGateway(int fakePort) {
        // The free port is only a wish: another process can take it before the gateway binds, and
        // the gateway then moves to a different one. That is why the port is read back from
        // `gateway_` after the start, not kept from here.
        gateway_.setPort(tolvar::testing::freePort());
        // Must be set before startProxy(): the gateway learns its upstream through a lambda that
        // reads this field, and the line it logs on starting names that port.
        upstream_ = fakePort;
        EXPECT_TRUE(gateway_.startProxy());
        int port = static_cast<int>(gateway_.port());
        EXPECT_TRUE(eventually([&] { return canConnect(port); }));
        return port;
    }
    // `target` under the app gateway's key.
    std::string keyed(const std::string& target) { return "/" + gateway_.linkKey().current().key + target; }

    // A server of its own with shortened limits.
    int startServer(int fakePort, tolvar::gateway::ProxyLimits limits,
                    std::optional<tolvar::gateway::GatewayHooks> withHooks = std::nullopt) {
        // Without `withHooks` the server gets the fixture's hooks(). The return value is the port
        // the system picked, or 0 when the server could not start.
        tolvar::gateway::ProxyConfig config;
        // A port the system picks as the server binds: one found free a moment before may be
        // another test's by then.
        config.listenPort = 0;
        config.configuredUpstreamPort = static_cast<uint16_t>(fakePort);
        config.limits = limits;
        server_ = std::make_unique<tolvar::gateway::ProxyServer>(withHooks ? *withHooks : hooks(), config);
        auto listening = server_->start();
        EXPECT_TRUE(listening) << listening.error().text();
        // EXPECT_TRUE records a failure but does not leave the function, so this return keeps the
        // lines below from reading a port out of a failed result.
        if (!listening) return 0;
        EXPECT_TRUE(eventually([&] { return canConnect(*listening); }));
        return *listening;
    }

    // rfind with position 0 can match only at the start of the line, so this counts lines that
    // begin with `prefix`; each comparison adds 0 or 1.
    int countLogs(const std::string& prefix) {
        int n = 0;
        for (auto& line : board_.logLines()) n += line.rfind(prefix, 0) == 0;
        return n;
    }

    // What the app gives its gateway: its log, and the context size from the host's memory.
    tolvar::gateway::GatewayHooks hooks() {
        // The last hook stays empty, and the server then uses the configured upstream port. A test
        // that needs another behaviour changes one field of the returned copy, such as contextSize
        // or liveUpstreamPort. The lambdas hold `this`, so no server may outlive the fixture.
        return {[this](const std::string& line) { board_.addLog(line); }, [this] { return host_.chooseCtxSize(); }, {}};
    }

    // The order of these members matters. `gateway_` is built from the settings, the board and
    // lambdas that read `host_` and `upstream_`, so it comes after them and is destroyed before
    // them; `server_`, whose hooks use the same objects, goes first of all.
    tolvar::testing::PathDir bin_;
    tolvar::Settings settings_ = tolvar::Settings::fromEnvironment();
    tolvar::StatusBoard board_;
    tolvar::HostProbe host_;
    int upstream_ = 0;
    tolvar::gateway::Gateway gateway_{settings_, board_, [this] { return host_.chooseCtxSize(); },
                                      [this] { return static_cast<int64_t>(upstream_); }};
    std::unique_ptr<tolvar::gateway::ProxyServer> server_;
};

// ---- the stream path ----------------------------------------------------------------------------

TEST_F(GatewayTest, StreamedReplyArrivesEventByEventAndTheBodyIsForwardedByteForByte) {
    // Five events with a delay of 400 ms take about two seconds, which leaves a wide gap between
    // the first event and [DONE] for the check below.
    FakeLlama fake({"FAKE_LLAMA_STREAM_EVENTS=5", "FAKE_LLAMA_STREAM_DELAY_MS=400"});
    int port = startGateway(fake.port());
    const std::string body =
        "{ \"stream\": true,\n \"model\":\"m\", \"messages\":[{\"role\":\"user\",\"content\":\"h\\u00e9\"}] }";

    RawConnection client(port);
    ASSERT_TRUE(client.send(post(body, "Connection: close\r\n")));
    std::string seen;
    // The headers may come in a read of their own, so reading goes on until an event shows up. An
    // empty piece means a close or a timeout, and the assertion then ends a loop that would
    // otherwise never finish.
    while (seen.find("data: ") == std::string::npos) {
        std::string piece = client.readSome(20s);
        ASSERT_FALSE(piece.empty()) << seen;
        seen += piece;
    }
    // The first event is here while the upstream is still producing the rest.
    EXPECT_EQ(seen.find("[DONE]"), std::string::npos) << seen;
    EXPECT_EQ(seen.rfind("HTTP/1.1 200", 0), 0u);
    seen += client.readUntilClosed();
    EXPECT_NE(seen.find("data: [DONE]"), std::string::npos) << seen;

    auto received = fake.requests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0]["body"], body);
    EXPECT_EQ(received[0]["headers"]["content-length"], std::to_string(body.size()));
    EXPECT_EQ(received[0]["headers"]["host"], "gw.test");
}

// Replies far larger than one read: a burst of events arriving many to a read, and a buffered
// body of many reads. Every byte arrives, once and in order.
TEST_F(GatewayTest, BurstsAndLargeRepliesArriveIntact) {
    const int events = 3000;
    const std::string longReply(120'000, 'x');
    FakeLlama fake({"FAKE_LLAMA_STREAM_EVENTS=" + std::to_string(events), "FAKE_LLAMA_REPLY=" + longReply});
    int port = startGateway(fake.port());

    auto streamed = request(port, "POST", "/v1/chat/completions", chatBody({{"user", "hi"}}, true));
    ASSERT_EQ(streamed.status, 200u) << streamed.error;
    // `at` stands at the start of an event in each round: six characters of "data: ", the JSON,
    // then two line breaks, which `end + 2` steps over. A lost, doubled or swapped event shows up
    // at its own number, since the texts count up: "token0", " token1", " token2".
    std::size_t at = 0;
    for (int i = 0; i < events; ++i) {
        ASSERT_EQ(streamed.body.compare(at, 6, "data: "), 0) << "event " << i;
        std::size_t end = streamed.body.find("\n\n", at);
        ASSERT_NE(end, std::string::npos) << "event " << i;
        auto event = nlohmann::json::parse(streamed.body.substr(at + 6, end - at - 6));
        std::string expected = (i == 0 ? "token" : " token") + std::to_string(i);
        ASSERT_EQ(event["choices"][0]["delta"]["content"], expected);
        at = end + 2;
    }
    // Comparing the whole rest, not searching in it, also proves that nothing follows the end
    // marker.
    EXPECT_EQ(streamed.body.substr(at), "data: [DONE]\n\n");

    auto buffered = request(port, "POST", "/v1/chat/completions", chatBody({{"user", "hi"}}, false));
    ASSERT_EQ(buffered.status, 200u) << buffered.error;
    EXPECT_EQ(buffered.headers["content-length"], std::to_string(buffered.body.size()));
    EXPECT_EQ(nlohmann::json::parse(buffered.body)["choices"][0]["message"]["content"], longReply);
}

// The stand-in counts a byte a token: over its context by a given ratio, a conversation comes
// back cut to half of what fits in one retry, far below the byte budget of the context size
// (6553), which alone would take a second retry here.
TEST_F(GatewayTest, AnOverflowReportedInTokensFitsAfterOneTrimmedRetryBufferedOrStreamed) {
    // With the system text of 100 bytes and the two long messages of 3000, the conversation holds
    // 7800 bytes. Of the 1200 allowed after the cut, the system text, `e` and `d` take 800; adding
    // `c` would make 1800, so the cut falls between `c` and `d`.
    const std::string c(1000, 'c'), d(500, 'd'), e(200, 'e');
    for (bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "streamed" : "buffered");
        FakeLlama fake({"FAKE_LLAMA_CONTEXT_BYTES=3000", "FAKE_LLAMA_STREAM_EVENTS=3", "FAKE_LLAMA_STREAM_DELAY_MS=300"});
        gateway_.stopProxy();
        int port = startGateway(fake.port());
        // Each its own conversation: the second would otherwise be cut where the first was.
        const std::string body = chatBody({{"system", text(100, stream ? 't' : 's')},
                                           {"user", text(3000, 'a')},
                                           {"assistant", text(3000, 'b')},
                                           {"user", c},
                                           {"assistant", d},
                                           {"user", e}},
                                          stream);

        RawConnection client(port);
        ASSERT_TRUE(client.send(post(body, "Connection: close\r\n")));
        std::string seen;
        if (stream) {
            // Events still arrive as they are produced: the first before the last is written.
            while (seen.find("data: ") == std::string::npos) {
                std::string piece = client.readSome(20s);
                ASSERT_FALSE(piece.empty()) << seen;
                seen += piece;
            }
            EXPECT_EQ(seen.find("[DONE]"), std::string::npos) << seen;
        }
        seen += client.readUntilClosed();
        // The bytes the client sees must begin with the 200 and contain no trace of the overflow
        // error: the first reply is held back until the gateway knows whether it will try again,
        // for a stream as well.
        EXPECT_EQ(seen.rfind("HTTP/1.1 200", 0), 0u) << seen.substr(0, 300);
        EXPECT_EQ(seen.find("exceed"), std::string::npos);

        auto received = fake.requests();
        ASSERT_EQ(received.size(), 2u);
        EXPECT_EQ(received[0]["body"], body);
        // The second request is the trimmed one. It has to keep the fields around the messages, or
        // a client that asked for a stream would get a buffered reply.
        auto kept = json::parse(received[1]["body"].get<std::string>());
        EXPECT_EQ(kept.value("stream", false), stream);
        std::vector<std::string> contents;
        for (auto& m : kept["messages"]) contents.push_back(m["content"]);
        // 3000 of 7800 bytes fit; at 1200 bytes, half of four fifths of that, only d and e stay.
        EXPECT_EQ(contents, (std::vector<std::string>{text(100, stream ? 't' : 's'), d, e}));
    }
}

// A long trim runs off the loop: a stream on the same loop goes on while it runs. The trim here
// waits (in its context-size call) until that stream has ended; run on the loop, it would hold
// the stream up until the wait gave up.
TEST_F(GatewayTest, ATrimDoesNotHoldUpAStreamOnTheSameLoop) {
    FakeLlama fake({"FAKE_LLAMA_CONTEXT_BYTES=3000", "FAKE_LLAMA_STREAM_EVENTS=4", "FAKE_LLAMA_STREAM_DELAY_MS=100"});
    std::mutex mu;
    std::condition_variable cv;
    bool streamEnded = false;
    std::atomic<bool> trimWaitedInVain{false};
    auto trimHooks = hooks();
    // The hooks refer to locals of this test, while the server lives until TearDown(). That holds
    // because the only request that needs trimming has ended by the join below; one sent later and
    // still running at the end of the test would touch dead objects.
    trimHooks.contextSize = [&] {
        std::unique_lock lock(mu);
        // The predicate is checked before waiting, so a stream that ended earlier lets the trim go
        // on at once. After ten seconds the wait gives up, which turns a blocked loop into a
        // failed check instead of a hung test.
        if (!cv.wait_for(lock, 10s, [&] { return streamEnded; })) trimWaitedInVain = true;
        return 2048;
    };
    tolvar::gateway::ProxyLimits oneLoop;
    // With a single thread both connections are bound to share one loop; with more, the stream
    // could run on another and the test would pass without proving anything.
    oneLoop.threads = 1;
    int port = startServer(fake.port(), oneLoop, trimHooks);

    RawConnection streaming(port);
    ASSERT_TRUE(streaming.send(post(chatBody({{"user", "hi"}}, true), "Connection: close\r\n")));
    // Waiting for the start of the reply makes sure the stream is under way before the overflowing
    // request is sent.
    std::string seen = streaming.readSome(20s);
    ASSERT_NE(seen.find("HTTP/1.1 200"), std::string::npos);

    std::thread overflowing([&] {
        request(port, "POST", "/v1/chat/completions", chatBody({{"user", text(4000, 'a')}, {"user", "b"}}, false));
    });
    seen += streaming.readUntilClosed();
    {
        std::lock_guard lock(mu);
        streamEnded = true;
    }
    cv.notify_all();
    // The join comes before the requests are counted, as the trimmed retry is sent only after the
    // notification above.
    overflowing.join();
    EXPECT_NE(seen.find("data: [DONE]"), std::string::npos);
    EXPECT_FALSE(trimWaitedInVain) << "the stream stood still while the trim ran";
    EXPECT_EQ(fake.requests().size(), 3u) << "the stream, the overflow, the trimmed retry";
}

// ---- the buffered path --------------------------------------------------------------------------

TEST_F(GatewayTest, BufferedOverflowIsSentAgainTrimmedAndOnlyTheSecondReplyArrives) {
    FakeLlama fake({"FAKE_LLAMA_CONTEXT_BYTES=8000", "FAKE_LLAMA_REPLY=fits now"});
    int port = startGateway(fake.port());
    const std::string body = chatBody(
        {{"system", text(100, 's')}, {"user", text(5000, 'a')}, {"assistant", text(5000, 'b')}, {"user", text(100, 'c')}},
        false);

    auto reply = request(port, "POST", "/v1/chat/completions", body);
    EXPECT_EQ(reply.status, 200u) << reply.error << reply.body;
    EXPECT_NE(reply.body.find("fits now"), std::string::npos) << reply.body;
    EXPECT_EQ(reply.body.find("exceed"), std::string::npos);

    auto received = fake.requests();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0]["body"], body);
    const std::string trimmed = received[1]["body"];
    // 8000 of 10200 bytes fit: cut to half of four fifths of that, only the newest stays.
    auto kept = json::parse(trimmed)["messages"];
    // Half of four fifths of 8000 is 3200 bytes. The system text and the newest message need 200;
    // the assistant's 5000 before it no longer fit, and what is older than a dropped message is
    // dropped as well.
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[1]["content"], text(100, 'c'));
    // The length has to be worked out anew for the shorter body. With the client's own number the
    // upstream would wait for bytes that never come.
    EXPECT_EQ(received[1]["headers"]["content-length"], std::to_string(trimmed.size()));
}

TEST_F(GatewayTest, ErrorRepliesAreRetriedOnlyWhileTrimmingChangesTheBody) {
    const std::string small = chatBody({{"user", "hello"}}, false);
    // The content is 10000 bytes, over the budget of 6553. One trim leaves only the newest
    // message, which is never dropped, so a second error finds nothing more to remove: two
    // requests in all. `small` is within the budget and is sent once.
    const std::string big = chatBody({{"user", text(5000, 'a')}, {"user", text(5000, 'b')}}, false);
    std::vector<std::pair<std::string, std::string>> hundred(100, {"user", text(100, 'x')});
    const std::string hundredMessages = chatBody(hundred, false);
    auto kOverflow = [](int prompt, int context) {
        return R"({"error":{"code":400,"type":"exceed_context_size_error","n_prompt_tokens":)" + std::to_string(prompt) +
               R"(,"n_ctx":)" + std::to_string(context) + "}}";
    };
    // `attempts` counts the first request too, so 4 means three retries. The status is text
    // because it goes into an environment variable as it is.
    struct Case {
        const char* name;
        const char* status;
        std::string replyBody;
        std::string body;
        std::size_t attempts;
    } cases[] = {
        {"500 within budget", "500", "boom", small, 1},
        {"500 over budget", "500", "boom", big, 2},
        {"400 naming the overflow in capitals", "400", "EXCEEDS THE AVAILABLE CONTEXT SIZE", big, 2},
        {"400 with an empty body", "400", "", big, 1},
        {"503 is no overflow", "503", "loading", big, 1},
        {"500 to a body that is not JSON", "500", "boom", "not json", 1},
        {"500 to a JSON array", "500", "boom", "[1,2]", 1},
        {"500 to messages given as a string", "500", "boom", R"({"messages":"hi"})", 1},
        {"500 to empty messages", "500", "boom", R"({"messages":[]})", 1},
        // Counts that make no sense leave the byte budget in charge.
        {"400 with a zero prompt count", "400", kOverflow(0, 2048), big, 2},
        {"400 with a context larger than the prompt", "400", kOverflow(10, 20), big, 2},
        {"400 with negative counts", "400", kOverflow(-5, -1), big, 2},
        // Each retry keeps less than half of what was sent; after three the last reply stands.
        {"at most three retries", "400", kOverflow(100, 99), hundredMessages, 4},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLlama fake({std::string("FAKE_LLAMA_FORCE_STATUS=") + c.status,
                        std::string("FAKE_LLAMA_FORCE_BODY=") + c.replyBody});
        // A server of its own each time: none remembers another case's conversation.
        int port = startServer(fake.port(), {});
        auto reply = request(port, "POST", "/v1/chat/completions", c.body);
        EXPECT_EQ(std::to_string(reply.status), c.status) << reply.error;
        EXPECT_EQ(reply.body, c.replyBody);
        EXPECT_EQ(fake.requests().size(), c.attempts);
    }
}

TEST_F(GatewayTest, GetPassesThroughWithPathQueryHeadersAndHost) {
    FakeLlama fake;
    int port = startGateway(fake.port());
    // Naming X-Hop in the Connection header makes it a header for this one hop, which a proxy must
    // not pass on; X-Custom is not named there and has to arrive.
    auto reply = request(port, "GET", "/health?probe=1", "",
                         {{"Host", "phone.example"}, {"X-Custom", "kept"}, {"Connection", "close, X-Hop"}, {"X-Hop", "1"}});
    EXPECT_EQ(reply.status, 200u) << reply.error;
    EXPECT_EQ(reply.body, R"({"status":"ok"})");
    EXPECT_EQ(reply.headers["x-fake-llama"], "llama-server-standin");
    EXPECT_EQ(reply.headers["x-fake-llama-host"], "phone.example");
    EXPECT_EQ(reply.headers["content-length"], std::to_string(reply.body.size()));

    auto received = fake.requests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0]["method"], "GET");
    EXPECT_EQ(received[0]["target"], "/health?probe=1");
    EXPECT_EQ(received[0]["headers"]["x-custom"], "kept");
    EXPECT_FALSE(received[0]["headers"].contains("x-hop"));
    // A GET without a body must not gain a length on the way.
    EXPECT_FALSE(received[0]["headers"].contains("content-length"));
    EXPECT_EQ(received[0]["headers"]["x-forwarded-for"], "127.0.0.1");
}

TEST_F(GatewayTest, UnreachableUpstreamAnswers502WithAnEmptyBody) {
    // Nothing listens on a port just found free, so the connection is refused.
    int port = startGateway(tolvar::testing::freePort());
    for (bool stream : {false, true}) {
        auto reply = request(port, "POST", "/v1/chat/completions", chatBody({{"user", "hi"}}, stream));
        EXPECT_EQ(reply.status, 502u) << reply.error;
        EXPECT_EQ(reply.body, "");
    }
}

// ---- the public routes ---------------------------------------------------------------------------

TEST_F(GatewayTest, OnlyTheChatApiIsForwardedEverythingElseIs404) {
    FakeLlama fake;
    int port = startGateway(fake.port());
    const std::string chat = chatBody({{"user", "hi"}}, false);
    // The refused cases include other spellings of allowed paths: with dot segments, a percent
    // escape, a doubled slash, a trailing slash or capitals. They get a 404 and are not tidied up
    // into a match. The method counts as well: GET on the chat path is refused, and so is DELETE
    // on the models.
    struct Case {
        const char* method;
        const char* target;
        bool forwarded;
    } cases[] = {
        {"POST", "/v1/chat/completions", true},
        {"POST", "/chat/completions", true},
        {"POST", "/v1/chat/completions?x=1", true},
        {"GET", "/v1/models", true},
        {"GET", "/models", true},
        {"GET", "/health", true},
        {"GET", "/v1/health", true},
        {"HEAD", "/health", true},
        {"POST", "http://gw.test/v1/chat/completions", true},
        {"GET", "/slots", false},
        {"GET", "/props", false},
        {"POST", "/props", false},
        {"GET", "/metrics", false},
        {"POST", "/tokenize", false},
        {"POST", "/detokenize", false},
        {"GET", "/lora-adapters", false},
        {"POST", "/infill", false},
        {"POST", "/completion", false},
        {"POST", "/v1/embeddings", false},
        {"GET", "/", false},
        {"GET", "/index.html", false},
        {"GET", "http://x/slots", false},
        {"GET", "/v1/chat/completions", false},
        {"OPTIONS", "/v1/chat/completions", false},
        {"DELETE", "/v1/models", false},
        {"POST", "/v1/chat/completions/../../slots", false},
        {"GET", "/v1/../slots", false},
        {"GET", "/v1/%6dodels", false},
        {"GET", "//v1/models", false},
        {"GET", "/V1/Models", false},
        {"GET", "/health/", false},
        {"GET", "*", false},
    };
    std::size_t expected = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        const bool post = std::string(c.method) == "POST";
        auto reply = request(port, c.method, c.target, post ? chat : "");
        expected += c.forwarded;
        EXPECT_EQ(fake.requests().size(), expected);
        if (c.forwarded) {
            EXPECT_EQ(reply.status, 200u) << reply.error;
            // A target given as a full URL has to be cut down to its path before it goes upstream.
            EXPECT_EQ(fake.requests().back()["target"].get<std::string>().front(), '/');
        } else {
            EXPECT_EQ(reply.status, 404u) << reply.error;
            if (std::string(c.method) != "HEAD") {
                EXPECT_NE(reply.body.find("not_found_error"), std::string::npos);
            }
        }
    }
}

// ---- starting and stopping ----------------------------------------------------------------------

TEST_F(GatewayTest, StartTwiceKeepsOneListenerAndStopThenStartOpensANewOne) {
    FakeLlama fake;
    int port = startAppGateway(fake.port());
    // Starting a running gateway reports success and does nothing more: no second listener, no
    // second log line.
    EXPECT_TRUE(gateway_.startProxy());
    EXPECT_TRUE(gateway_.running());
    EXPECT_EQ(countLogs("Proxy listening on "), 1);
    EXPECT_EQ(board_.latestLog(),
              "Proxy listening on " + std::to_string(port) + " -> llama-server on " + std::to_string(fake.port()));

    gateway_.stopProxy();
    EXPECT_FALSE(gateway_.running());
    EXPECT_FALSE(canConnect(port));

    // The port is kept across a stop, and so is the key: the same address works again for a client
    // that already had it.
    EXPECT_TRUE(gateway_.startProxy());
    EXPECT_TRUE(eventually([&] { return canConnect(port); }));
    EXPECT_EQ(request(port, "GET", keyed("/health")).status, 200u);
    EXPECT_EQ(countLogs("Proxy listening on "), 2);
    EXPECT_EQ(countLogs("Proxy server error"), 0);
}

// A listener of another program on every interface, as development servers have them.
tolvar::UniqueFd foreignListener(int port) {
    tolvar::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd.get(), 1), 0);
    return fd;
}

TEST_F(GatewayTest, APortTakenByAnotherProgramMovesTheGatewayToAFreeOne) {
    FakeLlama fake;
    int taken = tolvar::testing::freePort();
    // The returned descriptor is what keeps the port taken, so it has to be held to the end of the
    // test.
    auto other = foreignListener(taken);

    gateway_.setPort(taken);
    upstream_ = fake.port();
    ASSERT_TRUE(gateway_.startProxy());
    const int port = static_cast<int>(gateway_.port());
    EXPECT_NE(port, taken);
    EXPECT_EQ(countLogs("Port " + std::to_string(taken) + " is in use; the gateway listens on " + std::to_string(port)),
              1);
    EXPECT_EQ(countLogs("Proxy listening on " + std::to_string(port) + " -> llama-server on "), 1);
    EXPECT_EQ(request(port, "GET", keyed("/health")).status, 200u);
    // Nothing reached the other program.
    ::fcntl(other.get(), F_SETFL, O_NONBLOCK);
    // The listener was made non-blocking first: accept() then fails at once when no connection is
    // queued, where it would otherwise wait forever.
    EXPECT_LT(::accept(other.get(), nullptr, nullptr), 0);

    // Without the fallback the failure names the port.
    tolvar::gateway::ProxyConfig fixed;
    // Moving to a free port is done by Gateway. A ProxyServer given a fixed port tries only that
    // one and returns the error.
    fixed.listenPort = static_cast<uint16_t>(taken);
    tolvar::gateway::ProxyServer strict(hooks(), fixed);
    auto refused = strict.start();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "listen tcp 127.0.0.1:" + std::to_string(taken) + ": bind: Address already in use");
}

// Only a server the app started and that said it listens is asked; until then (or while it
// restarts elsewhere) the program on its old port hears nothing.
TEST_F(GatewayTest, NoServerOfOursListeningAnswers502WithoutDialling) {
    FakeLlama stranger;
    auto quiet = hooks();
    quiet.liveUpstreamPort = [] { return uint16_t{0}; };
    int port = startServer(stranger.port(), {}, quiet);
    for (bool stream : {false, true}) {
        EXPECT_EQ(request(port, "POST", "/v1/chat/completions", chatBody({{"user", "hi"}}, stream)).status, 502u);
    }
    EXPECT_EQ(request(port, "GET", "/v1/models").status, 502u);
    EXPECT_TRUE(stranger.requests().empty());
}

TEST_F(GatewayTest, NothingStartsOnceShutdownHasBegun) {
    gateway_.shutdown();
    gateway_.setPort(tolvar::testing::freePort());
    // After shutdown a start still returns true, so the result does not tell whether the gateway
    // runs; running() does.
    EXPECT_TRUE(gateway_.startProxy());
    EXPECT_FALSE(gateway_.running());
    EXPECT_EQ(countLogs("Proxy listening on "), 0);
}

TEST_F(GatewayTest, StopClosesIdleConnectionsAtOnceAndCutsActiveOnes) {
    // A thousand events at 50 ms make a stream of about 50 seconds, which cannot end by itself
    // before the stop cuts it.
    FakeLlama fake({"FAKE_LLAMA_STREAM_EVENTS=1000", "FAKE_LLAMA_STREAM_DELAY_MS=50"});
    int port = startAppGateway(fake.port());
    // The key can also be sent as a bearer token, which leaves the plain paths in the requests
    // below as they are.
    const std::string bearer = "Authorization: Bearer " + gateway_.linkKey().current().key + "\r\n";
    RawConnection idle(port);
    ASSERT_TRUE(idle.send("GET /health HTTP/1.1\r\nHost: x\r\n" + bearer + "\r\n"));
    // Reading the reply first matters: only a connection whose exchange is over counts as idle
    // when the stop begins.
    ASSERT_NE(idle.readSome().find("200"), std::string::npos);
    RawConnection streaming(port);
    ASSERT_TRUE(streaming.send(post(chatBody({{"user", "hi"}}, true), bearer)));
    ASSERT_NE(streaming.readSome().find("200"), std::string::npos);

    // stopProxy() returns only after the active connection has been dealt with, so it runs on a
    // thread of its own while the test watches both connections.
    std::thread stopper([&] { gateway_.stopProxy(); });
    // The idle one goes first, while the active one still gets its events until the deadline.
    EXPECT_TRUE(idle.closedByPeer(20s));
    EXPECT_FALSE(streaming.readSome(1s).empty());
    EXPECT_TRUE(streaming.closedByPeer(20s));
    stopper.join();
    EXPECT_FALSE(canConnect(port));
}

// ---- mended limits ------------------------------------------------------------------------------

TEST_F(GatewayTest, BodiesOverTheCapAreRefusedWithoutBeingRead) {
    FakeLlama fake;
    int port = startGateway(fake.port());
    // 67108865 is 64 MiB and one byte. In both cases the length alone must bring the refusal, as
    // the body is never sent in full.
    struct Case {
        const char* name;
        std::string head;
    } cases[] = {
        {"declared length", "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Length: 67108865\r\n\r\n"},
        {"waiting for 100 Continue",
         "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 67108865\r\n\r\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection client(port);
        ASSERT_TRUE(client.send(c.head));
        // The result is ignored on purpose: the gateway may have answered and closed before these
        // bytes go out.
        client.send(text(4096, '['));
        // The 413 must be the very first thing received, so for the second case an interim "100
        // Continue" before it would fail the check.
        std::string reply = client.readUntilClosed(20s);
        EXPECT_EQ(reply.rfind("HTTP/1.1 413", 0), 0u) << reply;
    }
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(GatewayTest, ChunkedBodiesOverTheCapAreCutOff) {
    FakeLlama fake;
    tolvar::gateway::ProxyLimits limits;
    limits.maxBodyBytes = 1000;
    int port = startServer(fake.port(), limits);
    RawConnection client(port);
    // Chunk sizes are written in hexadecimal: 258 is 600. Each chunk is below the limit of 1000
    // and only the sum of 1200 is over it, so the gateway has to count across chunks; no header
    // announces the total.
    std::string chunk = text(600, 'x');
    ASSERT_TRUE(client.send("POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                            "258\r\n" + chunk + "\r\n258\r\n" + chunk + "\r\n0\r\n\r\n"));
    std::string reply = client.readUntilClosed(20s);
    EXPECT_EQ(reply.rfind("HTTP/1.1 413", 0), 0u) << reply;
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(GatewayTest, IdleKeepAliveConnectionsAreClosedAfterTheIdleLimit) {
    FakeLlama fake;
    tolvar::gateway::ProxyLimits limits;
    limits.idleTimeout = 400ms;
    int port = startServer(fake.port(), limits);
    RawConnection client(port);
    // The second request on the same connection shows that a reply does not end it. Only the
    // silence that follows may close it.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(client.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
        std::string reply = client.readSome();
        EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
    }
    EXPECT_TRUE(client.closedByPeer(20s));
}

TEST_F(GatewayTest, SlowHeadersAreCutWithoutHoldingUpOthers) {
    FakeLlama fake;
    tolvar::gateway::ProxyLimits limits;
    limits.readHeaderTimeout = 500ms;
    int port = startServer(fake.port(), limits);

    RawConnection slow(port);
    ASSERT_TRUE(slow.send("GET /health HTTP/1.1\r\n"));
    EXPECT_EQ(request(port, "GET", "/health").status, 200u);
    // One header byte at a time never earns more time.
    bool cut = false;
    // A byte goes out about every 100 ms, well inside the limit of 500 ms. If each byte started
    // the limit afresh, the connection would stay open and the loop would run out its 20 seconds
    // with `cut` still false.
    for (auto until = std::chrono::steady_clock::now() + 20s; !cut && std::chrono::steady_clock::now() < until;) {
        cut = !slow.send("X") || slow.closedByPeer(100ms);
    }
    EXPECT_TRUE(cut);
}

// ---- faults -------------------------------------------------------------------------------------

TEST_F(GatewayTest, UpstreamDyingMidStreamEndsTheReplyAndServingGoesOn) {
    // The full stream would take some ten seconds and the process exits after three, so it dies in
    // the middle. It is held by pointer so that it can be destroyed before its successor starts.
    auto fake = std::make_unique<FakeLlama>(std::vector<std::string>{
        "FAKE_LLAMA_STREAM_EVENTS=200", "FAKE_LLAMA_STREAM_DELAY_MS=50", "FAKE_LLAMA_EXIT_AFTER_MS=3000"});
    int fakePort = fake->port();
    int port = startGateway(fakePort);

    RawConnection client(port);
    // The request does not ask for a close, so the end of the connection is the gateway's doing:
    // it is the only way to tell the client that the started reply is incomplete.
    ASSERT_TRUE(client.send(post(chatBody({{"user", "hi"}}, true))));
    std::string seen = client.readUntilClosed(20s);
    EXPECT_EQ(seen.rfind("HTTP/1.1 200", 0), 0u) << seen.substr(0, 200);
    EXPECT_EQ(seen.find("[DONE]"), std::string::npos);
    fake.reset();
    // The gateway's upstream port is fixed, so the new server has to take the same one, which is
    // possible only once the old one is gone.
    FakeLlama again({}, fakePort);
    EXPECT_EQ(request(port, "POST", "/v1/chat/completions", chatBody({{"user", "hi"}}, false)).status, 200u);
}

// An upstream that takes a request and then only waits: it notices when the gateway hangs up.
class SilentUpstream {
public:
    // The socket is bound to a port of the system's choice and listens before the thread starts,
    // so port() is valid and connections are accepted as soon as the object exists. The thread
    // serves a single connection and never writes a byte to it.
    SilentUpstream() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_.get(), 4);
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] {
            tolvar::UniqueFd conn(::accept(fd_.get(), nullptr, nullptr));
            // Bounds the wait: if the gateway never hangs up, recv() fails after 30 seconds
            // without a reset, `hungUp_` stays false and the thread still ends.
            timeval tv{30, 0};
            ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            char buf[4096];
            for (;;) {
                ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
                if (n > 0) {
                    gotRequest_ = true;
                    continue;
                }
                // Zero is an orderly close, ECONNRESET an abrupt one; either way the gateway has
                // let go of the exchange.
                hungUp_ = n == 0 || errno == ECONNRESET;
                return;
            }
        });
    }
    ~SilentUpstream() {
        ::shutdown(fd_.get(), SHUT_RDWR);
        // The thread uses the descriptor and the two flags, so it has to end before they are
        // destroyed.
        thread_.join();
    }
    int port() const { return port_; }
    std::atomic<bool> gotRequest_{false};
    std::atomic<bool> hungUp_{false};

private:
    tolvar::UniqueFd fd_;
    int port_ = 0;
    std::thread thread_;
};

TEST_F(GatewayTest, AClientThatGoesAwayCancelsItsUpstreamExchange) {
    for (bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "streamed" : "buffered");
        SilentUpstream upstream;
        gateway_.stopProxy();
        int port = startGateway(upstream.port());
        {
            RawConnection client(port);
            ASSERT_TRUE(client.send(post(chatBody({{"user", "hi"}}, stream))));
            // The client may leave only once the upstream has the request; earlier there might be
            // no exchange to cancel. Leaving the block closes its socket.
            ASSERT_TRUE(eventually([&] { return upstream.gotRequest_.load(); }));
        }
        // The upstream has sent nothing, so no failed write can tell the gateway that the client
        // is gone: it must be watching the client's side while it waits for a reply, buffered or
        // streamed.
        EXPECT_TRUE(eventually([&] { return upstream.hungUp_.load(); }));
    }
}

}  // namespace
