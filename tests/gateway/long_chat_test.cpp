// Long chats through the real gateway in front of the stand-in server, whose prompt cache works
// as llama-server's does: phones that send their whole history with every message, scripted
// turn by turn. Every request the server receives must be the phone's own conversation with
// only its oldest messages left out, in order, the newest included.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/gateway/cut_memory.hpp"
#include "app/gateway/proxy_server.hpp"
#include "gateway_fixture.hpp"
#include "support/test_support.hpp"

namespace {

using gateway_test::FakeLlama;
using gateway_test::request;
using nlohmann::json;
using tolvar::testing::eventually;

// The stand-in's context, in its tokens (a word, a punctuation mark, a turn marker each). A
// message of the phones below is 60 words: 64 tokens with its markers, some 300 bytes.
constexpr int kContextTokens = 1500;
// The turns after a cut evaluate only what they add: the reply before and the new message.
constexpr long kNewMessagesTokens = 100;
// Right after a cut the prompt holds about half of four fifths of the context.
constexpr long kHalfMarkLow = 480, kHalfMarkHigh = 660;

std::string words(int count, const std::string& word) {
    std::string out;
    for (int i = 0; i < count; ++i) out += word + " ";
    return out;
}

// One chat app: its system prompt and its history, sent whole with every message.
struct Phone {
    Phone(std::string n) : name(std::move(n)) {}  // NOLINT: phones are named in lists below

    std::string name;
    json system = {{"role", "system"}, {"content", "You are brief."}};
    std::vector<json> history;
    bool stream = false;
    int said = 0;

    // A new user message: plain text, or every third one as content parts.
    json next() {
        ++said;
        std::string text = words(60, name.substr(0, 3) + std::to_string(said));
        if (said % 3 == 0) return {{"role", "user"}, {"content", json::array({{{"type", "text"}, {"text", text}}})}};
        return {{"role", "user"}, {"content", text}};
    }
    // Turns the phone had before it met this gateway (or while the test was not watching).
    void grow(int turns) {
        for (int i = 0; i < turns; ++i) {
            history.push_back(next());
            history.push_back({{"role", "assistant"}, {"content", "Hello from the stand-in server."}});
        }
    }
    std::string body() const {
        json messages = json::array({system});
        for (auto& m : history) messages.push_back(m);
        json b = {{"model", "gemma"}, {"max_tokens", 64}, {"messages", messages}};
        if (stream) b["stream"] = true;
        return b.dump();
    }
};

struct Turn {
    unsigned status = 0;
    std::size_t upstream = 0;   // requests the server received for this turn
    std::size_t dropped = 0;    // history messages left out of the last of them
    long promptN = -1, cacheN = -1;
    std::string sentBody;       // what the phone sent
    std::string receivedBody;   // the last request the server received
};

class LongChatTest : public ::testing::Test {
public:  // the scripts below drive it
    void start(std::size_t remembered = tolvar::gateway::CutMemory::kDefaultCapacity) {
        fake_ = std::make_unique<FakeLlama>(std::vector<std::string>{
            "FAKE_LLAMA_CONTEXT_TOKENS=" + std::to_string(kContextTokens)});
        cuts_ = std::make_shared<tolvar::gateway::CutMemory>(remembered);
        tolvar::gateway::ProxyConfig config;
        config.listenPort = 0;  // the system's pick as it binds: no other test can have it
        config.configuredUpstreamPort = static_cast<uint16_t>(fake_->port());
        config.cuts = cuts_;
        // Context 2048: a byte budget of 6553, more than the stand-in's context holds.
        server_ = std::make_unique<tolvar::gateway::ProxyServer>(
            tolvar::gateway::GatewayHooks{nullptr, [] { return 2048; }, {}}, config);
        auto listening = server_->start();
        ASSERT_TRUE(listening) << listening.error().text();
        port_ = *listening;
        ASSERT_TRUE(eventually([&] { return gateway_test::canConnect(port_); }));
    }
    void TearDown() override {
        if (server_) server_->shutdown(std::chrono::milliseconds(0));
    }

    // The phone says something new and keeps the reply.
    Turn say(Phone& phone) {
        phone.history.push_back(phone.next());
        Turn turn = send(phone);
        if (turn.status == 200) phone.history.push_back({{"role", "assistant"}, {"content", replyText(phone, turn)}});
        return turn;
    }

    // Sends the phone's history as it is; checks what the server received against it.
    Turn send(const Phone& phone) {
        Turn turn;
        const std::size_t before = fake_->requests().size();
        turn.sentBody = phone.body();
        auto reply = request(port_, "POST", "/v1/chat/completions", turn.sentBody);
        turn.status = reply.status;
        auto received = fake_->requests();
        turn.upstream = received.size() - before;
        EXPECT_GE(turn.upstream, 1u);
        if (turn.upstream == 0) return turn;
        turn.receivedBody = received.back()["body"];
        auto sent = json::parse(turn.receivedBody);
        // The phone's own system message and a suffix of its own history, nothing else.
        auto& messages = sent["messages"];
        EXPECT_EQ(messages.at(0), phone.system);
        const std::size_t kept = messages.size() - 1;
        EXPECT_GE(kept, 1u);
        EXPECT_LE(kept, phone.history.size());
        turn.dropped = phone.history.size() - kept;
        for (std::size_t i = 0; i < kept; ++i) {
            EXPECT_EQ(messages[i + 1], phone.history[turn.dropped + i]) << phone.name << ": message " << i + 1;
        }
        EXPECT_EQ(sent.value("stream", false), phone.stream);
        lastReply_ = reply.body;
        json timings;
        if (phone.stream) {
            // The stand-in's timings come with the last event, as the server's do.
            for (std::size_t at = 0; (at = reply.body.find("data: {", at)) != std::string::npos; ++at) {
                auto event = json::parse(reply.body.substr(at + 6, reply.body.find("\n\n", at) - at - 6));
                if (event.contains("timings")) timings = event["timings"];
            }
        } else if (reply.status == 200) {
            timings = json::parse(reply.body)["timings"];
        }
        if (timings.is_object()) {
            turn.promptN = timings["prompt_n"];
            turn.cacheN = timings["cache_n"];
        }
        return turn;
    }

    std::string replyText(const Phone& phone, const Turn&) {
        if (!phone.stream) return json::parse(lastReply_)["choices"][0]["message"]["content"];
        return "token0 token1 token2";
    }

    // Says something until the gateway has to cut; returns that turn.
    Turn sayUntilCut(Phone& phone) {
        for (int i = 0; i < 60; ++i) {
            Turn turn = say(phone);
            if (turn.dropped > 0) return turn;
        }
        ADD_FAILURE() << phone.name << " was never cut";
        return {};
    }

    std::unique_ptr<FakeLlama> fake_;
    std::shared_ptr<tolvar::gateway::CutMemory> cuts_;
    std::unique_ptr<tolvar::gateway::ProxyServer> server_;
    int port_ = 0;
    std::string lastReply_;
};

void expectAtHalfMark(const Turn& turn) {
    const long prompt = turn.promptN + turn.cacheN;
    EXPECT_GE(prompt, kHalfMarkLow);
    EXPECT_LE(prompt, kHalfMarkHigh);
}

TEST_F(LongChatTest, ScriptedConversations) {
    struct Script {
        const char* name;
        std::size_t remembered;
        std::function<void(LongChatTest&)> run;
    };
    const std::vector<Script> scripts = {
        {"a long chat is cut at the half mark and then only appended to, until the next cut", 256,
         [](LongChatTest& t) {
             Phone phone{"alpha"};
             Turn first = t.sayUntilCut(phone);
             EXPECT_EQ(first.upstream, 2u) << "the overflow, then the cut conversation";
             expectAtHalfMark(first);
             std::size_t dropped = first.dropped;
             int cuts = 0;
             for (int i = 0; i < 24; ++i) {
                 SCOPED_TRACE("turn " + std::to_string(i) + " after the first cut");
                 Turn turn = t.say(phone);
                 EXPECT_EQ(turn.status, 200u);
                 EXPECT_EQ(turn.upstream, 1u) << "cut before it was sent";
                 if (turn.dropped == dropped) {
                     EXPECT_LE(turn.promptN, kNewMessagesTokens);
                     EXPECT_GT(turn.cacheN, 0);
                 } else {
                     EXPECT_GT(turn.dropped, dropped);
                     expectAtHalfMark(turn);
                     dropped = turn.dropped;
                     ++cuts;
                 }
             }
             EXPECT_GE(cuts, 2);
             EXPECT_LE(cuts, 4);
         }},
        {"a history edited just before the cut starts afresh", 256,
         [](LongChatTest& t) {
             Phone phone{"bravo"};
             Turn cut = t.sayUntilCut(phone);
             EXPECT_EQ(t.say(phone).upstream, 1u);
             phone.history[cut.dropped - 1]["content"] = "an edited message";
             Turn edited = t.say(phone);
             EXPECT_EQ(edited.upstream, 2u) << "sent whole, overflowed, cut again";
             expectAtHalfMark(edited);
             EXPECT_EQ(t.say(phone).upstream, 1u) << "and remembered again";
         }},
        {"an edit after the cut keeps it: only the edited part is evaluated again", 256,
         [](LongChatTest& t) {
             Phone phone{"charlie"};
             Turn cut = t.sayUntilCut(phone);
             phone.history[phone.history.size() - 2]["content"] = "an edited message";
             Turn turn = t.say(phone);
             EXPECT_EQ(turn.upstream, 1u);
             EXPECT_EQ(turn.dropped, cut.dropped);
             EXPECT_LE(turn.promptN, kNewMessagesTokens + 70);
         }},
        {"a new conversation and one that shrank are sent byte for byte", 256,
         [](LongChatTest& t) {
             Phone phone{"delta"};
             t.sayUntilCut(phone);
             Phone fresh{"echo"};
             fresh.grow(3);
             Turn turn = t.say(fresh);
             EXPECT_EQ(turn.upstream, 1u);
             EXPECT_EQ(turn.receivedBody, turn.sentBody);
             // The same phone starts over: the same system prompt and first message, little else.
             phone.history.resize(3);
             turn = t.say(phone);
             EXPECT_EQ(turn.upstream, 1u);
             EXPECT_EQ(turn.receivedBody, turn.sentBody);
         }},
        {"two phones with the same beginning never get each other's cut", 256,
         [](LongChatTest& t) {
             Phone one{"foxtrot"};
             t.sayUntilCut(one);
             Phone two{"golf"};
             two.history = {one.history[0], one.history[1]};  // the same first exchange
             two.grow(20);  // over the context by itself
             for (int i = 0; i < 3; ++i) {
                 Turn turn = t.say(two);
                 if (i == 0) {
                     EXPECT_EQ(turn.upstream, 2u) << "not cut where the other phone was";
                 }
                 turn = t.say(one);
                 if (i == 0) {
                     EXPECT_EQ(turn.upstream, 2u) << "the other phone's cut replaced its own";
                 }
             }
         }},
        {"the memory holds no more than its bound, and forgets the least recently used", 2,
         [](LongChatTest& t) {
             std::vector<Phone> phones{{"hotel"}, {"india"}, {"juliett"}};
             for (auto& phone : phones) {
                 phone.grow(12);
                 EXPECT_EQ(t.sayUntilCut(phone).upstream, 2u);
                 EXPECT_LE(t.cuts_->size(), 2u);
             }
             EXPECT_EQ(t.say(phones[2]).upstream, 1u) << "remembered";
             EXPECT_EQ(t.say(phones[0]).upstream, 2u) << "forgotten";
             EXPECT_EQ(t.cuts_->size(), 2u);
         }},
    };
    for (const auto& script : scripts) {
        SCOPED_TRACE(script.name);
        start(script.remembered);
        script.run(*this);
        server_->shutdown(std::chrono::milliseconds(0));
        server_.reset();
        fake_.reset();
    }
}

// A phone that streams gets the remembered cut too, before anything is sent: one request, and
// the server evaluates only the new messages while the events still arrive.
TEST_F(LongChatTest, StreamedTurnsTakeTheRememberedCut) {
    start();
    Phone phone{"kilo"};
    Turn cut = sayUntilCut(phone);
    phone.stream = true;
    for (int i = 0; i < 3; ++i) {
        Turn turn = say(phone);
        EXPECT_EQ(turn.status, 200u);
        EXPECT_EQ(turn.upstream, 1u);
        EXPECT_EQ(turn.dropped, cut.dropped);
        EXPECT_LE(turn.promptN, kNewMessagesTokens);
        EXPECT_NE(lastReply_.find("data: [DONE]"), std::string::npos);
    }
}

}  // namespace
