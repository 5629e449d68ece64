// Conversation trimming and the two decisions of the gateway, with the context size fixed by a
// stand-in `sysctl` on PATH.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/status_board.hpp"
#include "app/modelserver/host_probe.hpp"
#include "app/gateway/classify.hpp"
#include "app/gateway/cut_memory.hpp"
#include "app/gateway/cut_plan.hpp"
#include "app/gateway/trim.hpp"
#include "support/test_support.hpp"

namespace {

using nlohmann::json;
using tolvar::gateway::contentBudget;
using tolvar::gateway::isOverflowReply;
using tolvar::gateway::isStreamRequest;
using tolvar::gateway::trimMessages;

constexpr const char* k4GiB = "4294967296";   // context 2048, budget 6553
constexpr const char* k8GiB = "8589934592";   // context 4096, budget 13107

json msg(const std::string& role, json content) { return {{"role", role}, {"content", std::move(content)}}; }
std::string text(std::size_t n, char c = 'x') { return std::string(n, c); }

std::string chat(json messages) {
    return json{{"model", "gemma"}, {"max_tokens", 64}, {"messages", std::move(messages)}}.dump();
}

// The "content" of each message of a body, in order; roles stand in for missing contents.
std::vector<std::string> contents(const std::string& body) {
    std::vector<std::string> out;
    const json parsed = json::parse(body);
    for (auto& m : parsed.at("messages")) {
        if (!m.is_object()) {
            out.push_back(m.dump());
        } else if (!m.contains("content")) {
            out.push_back("<" + m.value("role", std::string()) + ">");
        } else {
            out.push_back(m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump());
        }
    }
    return out;
}

class TrimTest : public ::testing::Test {
protected:
    // Trims as the gateway does, with the context size the host probe gives for the stand-in
    // tools' memory.
    std::pair<std::string, bool> trimWithMemory(const std::string& body, const char* memsize) {
        tolvar::testing::PathDir bin;
        bin.script("sysctl", std::string("echo ") + memsize);
        bin.script("vm_stat", "exit 1");
        return tolvar::gateway::trimMessages(body, tolvar::gateway::contentBudget(host_.chooseCtxSize()));
    }
    tolvar::StatusBoard board_;
    tolvar::HostProbe host_;
};

struct TrimCase {
    const char* name;
    const char* memsize;
    std::string body;
    bool unchanged;                      // the input comes back byte for byte
    std::vector<std::string> contents;   // otherwise: the contents that remain, in order
};

TEST_F(TrimTest, DropsOldestConversationMessagesUntilTheContentFits) {
    std::string euro3000;
    for (int i = 0; i < 1000; ++i) euro3000 += "\xE2\x82\xAC";
    const std::string odd = "{ \"messages\" : [ {\"role\":\"user\",\"content\":\"hi\"} ], \"z\":1, \"a\":2 }";
    const json parts = json::array({{{"type", "text"}, {"text", text(3000)}}});
    std::vector<TrimCase> cases = {
        {"2048 example", k4GiB,
         chat({msg("system", text(100, 's')), msg("user", text(5000, 'a')), msg("assistant", text(5000, 'b')),
               msg("user", text(100, 'c'))}),
         false, {text(100, 's'), text(5000, 'b'), text(100, 'c')}},
        {"system messages keep their place", k4GiB,
         chat({msg("user", text(4000, 'a')), msg("system", text(10, 's')), msg("user", text(4000, 'b'))}), false,
         {text(10, 's'), text(4000, 'b')}},
        {"within budget comes back untouched, order included", k4GiB,
         chat({msg("user", text(1000, 'a')), msg("system", text(10, 's')), msg("user", text(1000, 'b'))}), true, {}},
        {"foreign formatting within budget is kept", k4GiB, odd, true, {}},
        {"role differing in case is conversation", k4GiB,
         chat({msg("System", text(4000, 'a')), msg("user", text(4000, 'b'))}), false, {text(4000, 'b')}},
        {"array content counts its JSON text", k4GiB,
         chat({msg("user", parts), msg("user", text(3540, 'b'))}), false, {text(3540, 'b')}},
        {"missing content counts 4", k4GiB,
         chat({{{"role", "user"}}, msg("user", text(6550, 'b'))}), false, {text(6550, 'b')}},
        {"missing content at the budget counts 4", k4GiB,
         chat({{{"role", "user"}}, msg("user", text(6549, 'b'))}), true, {}},
        {"total equal to the budget is not trimmed", k4GiB,
         chat({msg("user", text(3000, 'a')), msg("user", text(3553, 'b'))}), true, {}},
        {"one byte over the budget is trimmed", k4GiB,
         chat({msg("user", text(3000, 'a')), msg("user", text(3554, 'b'))}), false, {text(3554, 'b')}},
        {"multi-byte characters count their UTF-8 bytes", k4GiB,
         chat({msg("user", euro3000), msg("user", text(4000, 'b'))}), false, {text(4000, 'b')}},
        {"non-objects count nothing and go first", k4GiB,
         chat({json(42), msg("user", text(7000, 'a')), msg("user", text(10, 'b'))}), false, {text(10, 'b')}},
        // A request without its question would be answered with something nobody asked.
        {"the newest message stays even when it does not fit", k4GiB,
         chat({msg("system", text(7000, 's')), msg("user", text(10, 'a')), msg("user", text(10, 'b'))}), false,
         {text(7000, 's'), text(10, 'b')}},
        {"with nothing left to drop the input comes back", k4GiB,
         chat({msg("system", text(7000, 's')), msg("user", text(10, 'b'))}), true, {}},
        {"a larger machine has a larger budget", k8GiB,
         chat({msg("system", text(100, 's')), msg("user", text(5000, 'a')), msg("assistant", text(5000, 'b')),
               msg("user", text(100, 'c'))}),
         true, {}},
        {"a larger machine still trims past its budget", k8GiB,
         chat({msg("user", text(7000, 'a')), msg("user", text(7000, 'b'))}), false, {text(7000, 'b')}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [out, ok] = trimWithMemory(c.body, c.memsize);
        ASSERT_TRUE(ok);
        if (c.unchanged) {
            EXPECT_EQ(out, c.body);
            continue;
        }
        EXPECT_EQ(contents(out), c.contents) << out.substr(0, 300);
        // Everything but the messages is carried over.
        auto in = json::parse(c.body), trimmed = json::parse(out);
        in.erase("messages");
        trimmed.erase("messages");
        EXPECT_EQ(trimmed, in);
        // Trimming its own output changes nothing: the proxy's retry loop ends on this.
        auto again = trimMessages(out, contentBudget(c.memsize == k4GiB ? 2048 : 4096));
        EXPECT_TRUE(again.second);
        EXPECT_EQ(again.first, out);
    }
}

TEST(TrimEncoding, CompactSortedAndEveryNumberKept) {
    // Over budget so the body is re-encoded.
    std::string body = std::string("{\"z\":{\"b\":1,\"a\":[1.5,-0.25,1e300,12345678901234567890,-9223372036854775808]},") +
                       "\"\xC3\xA9\":true,\"B\":null,\"a\":\"\xE2\x82\xAC\\u0041\\n\"," +
                       "\"messages\":[{\"role\":\"user\",\"content\":\"" + text(20) + "\"},{\"content\":\"ok\",\"role\":\"user\"}]}";
    auto [out, ok] = trimMessages(body, 10);
    ASSERT_TRUE(ok);
    EXPECT_EQ(out, std::string("{\"B\":null,\"a\":\"\xE2\x82\xAC") + "A\\n\",\"messages\":[{\"content\":\"ok\",\"role\":\"user\"}]," +
                       "\"z\":{\"a\":[1.5,-0.25,1e+300,12345678901234567890,-9223372036854775808],\"b\":1},\"\xC3\xA9\":true}");
    auto parsed = json::parse(out);
    EXPECT_EQ(parsed["z"]["a"][3].get<double>(), 12345678901234567890.0);
    EXPECT_EQ(trimMessages(out, 10).first, out);
}

TEST(TrimEncoding, RepairsWhatChatClientsLetThroughAndLastDuplicateWins) {
    // An invalid byte and an unpaired surrogate read as U+FFFD (3 bytes each); a repeated
    // member keeps its last value.
    std::string body = "{\"model\":\"a\",\"model\":\"b\",\"messages\":[{\"role\":\"user\",\"content\":\"x\xFFy\\ud800z\"},"
                       "{\"role\":\"user\",\"content\":\"" + text(10) + "\"}]}";
    EXPECT_EQ(tolvar::gateway::contentSize(json{{"content", "x\xEF\xBF\xBDy\xEF\xBF\xBDz"}}), 9);
    auto [out, ok] = trimMessages(body, 10);
    ASSERT_TRUE(ok);
    EXPECT_EQ(out, "{\"messages\":[{\"content\":\"" + text(10) + "\",\"role\":\"user\"}],\"model\":\"b\"}");
    // 9 + 10 bytes fit 19: nothing to do, the input comes back as it was.
    EXPECT_EQ(trimMessages(body, 19).first, body);
}

TEST(TrimEncoding, NestingUpToTheLimitIsMeasuredAndTrimmed) {
    // Object, "messages", the message object and 997 arrays: 1000 levels, the deepest allowed.
    std::string body = "{\"messages\":[{\"role\":\"user\",\"content\":" + std::string(997, '[') +
                       std::string(997, ']') + "},{\"role\":\"user\",\"content\":\"ok\"}]}";
    auto [out, ok] = trimMessages(body, 10);
    ASSERT_TRUE(ok);
    EXPECT_EQ(out, "{\"messages\":[{\"content\":\"ok\",\"role\":\"user\"}]}");
}

TEST(TrimRefusal, BodiesThatCannotBeTrimmed) {
    const std::string deep(std::size_t{64} << 20, '[');
    std::string nested1001 = "{\"messages\":[" + std::string(999, '[') + std::string(999, ']') + "]}";
    struct Case {
        const char* name;
        std::string body;
    } cases[] = {
        {"empty", ""},
        {"not JSON", "hello"},
        {"a JSON array", "[{\"role\":\"user\",\"content\":\"x\"}]"},
        {"no messages", "{\"model\":\"m\"}"},
        {"messages a string", "{\"messages\":\"hello\"}"},
        {"messages empty", "{\"messages\":[]}"},
        {"messages an object", "{\"messages\":{\"role\":\"user\"}}"},
        {"a number beyond double", "{\"messages\":[{\"role\":\"user\",\"content\":\"x\"}],\"t\":1e400}"},
        {"trailing garbage", "{\"messages\":[{\"role\":\"user\",\"content\":\"x\"}]} x"},
        {"64 MiB of nested arrays", deep},
        {"nesting deeper than the reader allows", nested1001},
        {"invalid UTF-8 outside strings", "{\"messages\":[\xFF]}"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [out, ok] = trimMessages(c.body, 1);
        EXPECT_FALSE(ok);
        EXPECT_EQ(out, "");
    }
}

TEST(TrimContent, SizesOfEveryKindOfContent) {
    struct Case {
        json message;
        int64_t size;
    } cases[] = {
        {msg("user", "h\xC3\xA9llo"), 6},
        {msg("user", ""), 0},
        {msg("user", nullptr), 4},
        {{{"role", "user"}}, 4},
        {msg("user", 12.5), 4},
        {msg("user", true), 4},
        {msg("user", json::array({1, 2})), 5},
        {msg("user", json{{"b", 1}, {"a", "\xE2\x82\xAC"}}), 17},
        {json("just a string"), 0},
        {json::array(), 0},
    };
    for (auto& c : cases) EXPECT_EQ(tolvar::gateway::contentSize(c.message), c.size) << c.message.dump();
    EXPECT_EQ(contentBudget(2048), 6553);
    EXPECT_EQ(contentBudget(4096), 13107);
    EXPECT_EQ(contentBudget(8192), 26214);
    EXPECT_EQ(contentBudget(16384), 52428);
    EXPECT_EQ(contentBudget(32768), 104857);
}

// ---- where to cut, and what is remembered ---------------------------------------------------

using tolvar::gateway::Conversation;
using tolvar::gateway::ConversationFacts;
using tolvar::gateway::CutMemory;
using tolvar::gateway::Digest;
using tolvar::gateway::RememberedCut;

Digest digestOf(int n) {
    Digest d{};
    d[0] = static_cast<unsigned char>(n);
    d[9] = static_cast<unsigned char>(n >> 8);
    return d;
}

// A conversation of other messages of these sizes, digested 1, 2, 3 ..., after 100 bytes of
// system messages.
ConversationFacts facts(std::vector<int64_t> sizes) {
    ConversationFacts f;
    f.fixedBytes = 100;
    for (std::size_t i = 0; i < sizes.size(); ++i) f.digests.push_back(digestOf(static_cast<int>(i) + 1));
    f.sizes = std::move(sizes);
    return f;
}

TEST(CutPlan, AfterAnOverflowCutsToTheMarkKeepingTheNewest) {
    using tolvar::gateway::cutAtMark;
    struct Case {
        const char* name;
        std::vector<int64_t> sizes;
        int64_t budget;
        double mark;
        std::size_t dropped;                // already left out of what overflowed
        std::optional<std::size_t> cut;
    } cases[] = {
        {"to half the budget", {400, 400, 400, 400, 400}, 2000, 0.5, 0, 3},      // 100 + 400 + 400 = 900 <= 1000
        {"exactly at the mark", {400, 400, 400, 500}, 2000, 0.5, 0, 2},          // 100 + 400 + 500 = 1000
        {"just enough with a mark of 1", {400, 400, 400, 400, 400}, 2000, 1.0, 0, 1},
        {"the newest stays though it alone is over", {400, 3000}, 2000, 0.5, 0, 1},
        {"a single message cannot be cut", {3000}, 2000, 0.5, 0, std::nullopt},
        {"further than what was sent", {100, 100, 100, 100, 100, 100}, 500, 0.5, 2, 5},
        {"no further possible", {100, 100, 100}, 10, 0.5, 2, std::nullopt},
        // What was sent should have fitted: the server's error is not one cutting mends.
        {"what was sent is within the mark", {100, 100, 100, 100}, 2000, 0.5, 1, std::nullopt},
        {"nothing to cut", {}, 2000, 0.5, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cutAtMark(facts(c.sizes), c.budget, c.mark, c.dropped), c.cut) << c.name;
    }
}

TEST(CutPlan, ARememberedCutHoldsOnlyWhileTheMessageBeforeItMatches) {
    using tolvar::gateway::cutFromMemory;
    const RememberedCut atTwo{2, digestOf(2), 0.25, 2048};
    struct Case {
        const char* name;
        ConversationFacts conversation;
        RememberedCut remembered;
        std::optional<std::size_t> cut;
    } cases[] = {
        {"grown, still fits: the same place", facts({400, 400, 400, 400}), atTwo, 2},
        {"grown past the budget: forward to the mark", facts({400, 400, 400, 400, 400, 400, 400}), atTwo, 6},
        {"shrunk to the cut: afresh", facts({400, 400}), atTwo, std::nullopt},
        {"shrunk below it: afresh", facts({400}), atTwo, std::nullopt},
        {"edited before the cut: afresh", [] {
             auto f = facts({400, 400, 400});
             f.digests[1] = digestOf(99);
             return f;
         }(), atTwo, std::nullopt},
        {"edited after the cut: the same place", [] {
             auto f = facts({400, 400, 400});
             f.digests[2] = digestOf(99);
             return f;
         }(), atTwo, 2},
        {"nothing remembered to cut", facts({400, 400}), RememberedCut{}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(cutFromMemory(c.conversation, c.remembered, 1300, 0.5), c.cut) << c.name;
}

TEST(CutPlan, BudgetFromTheServersCountsOrTheBytesAlone) {
    using tolvar::gateway::cutBudget;
    using tolvar::gateway::tokensPerByte;
    EXPECT_EQ(tokensPerByte(3000, 2048, 10000), 0.3);
    // Counts that say nothing: no overflow, nothing counted, nothing sent.
    EXPECT_EQ(tokensPerByte(2000, 2048, 10000), std::nullopt);
    EXPECT_EQ(tokensPerByte(0, 2048, 10000), std::nullopt);
    EXPECT_EQ(tokensPerByte(3000, 0, 10000), std::nullopt);
    EXPECT_EQ(tokensPerByte(3000, 2048, 0), std::nullopt);
    // An overflow reply without counts leaves the launched context's byte budget.
    EXPECT_EQ(cutBudget(2048, 0, 0), contentBudget(2048));
    // With counts: four fifths of the context at the conversation's cost, or the byte budget.
    EXPECT_EQ(cutBudget(2048, 0.5, 2048), 3276);
    EXPECT_EQ(cutBudget(2048, 0.1, 2048), contentBudget(2048));
    EXPECT_EQ(cutBudget(2048, 1e-30, 2048), contentBudget(2048));
}

TEST(CutPlan, ConversationsAreKnownByTheirMessagesNotByTheirSpelling) {
    auto read = [](const std::string& body) { return Conversation::read(body).value().facts(); };
    const auto plain = read(R"({"messages":[{"role":"system","content":"S"},{"role":"user","content":"hi"},)"
                            R"({"role":"assistant","content":null},{"role":"user","content":[{"type":"text","text":"x"}]}]})");
    // The same messages with other spacing, member order and escapes.
    const auto spelled = read(R"({ "messages" : [ {"content":"S","role":"system"}, {"content":"hi","role":"user"},)"
                              R"( {"content":null,"role":"assistant"}, {"content":[{"text":"x","type":"text"}],"role":"user"} ] })");
    EXPECT_EQ(plain.key, spelled.key);
    EXPECT_EQ(plain.digests, spelled.digests);
    EXPECT_EQ(plain.sizes, (std::vector<int64_t>{2, 4, 28}));
    EXPECT_EQ(plain.fixedBytes, 1);
    // Another system prompt or another first message is another conversation; later messages
    // are not part of the key.
    EXPECT_NE(read(R"({"messages":[{"role":"system","content":"T"},{"role":"user","content":"hi"}]})").key, plain.key);
    EXPECT_NE(read(R"({"messages":[{"role":"system","content":"S"},{"role":"user","content":"ho"}]})").key, plain.key);
    EXPECT_EQ(read(R"({"messages":[{"role":"system","content":"S"},{"role":"user","content":"hi"}]})").key, plain.key);

    // Cutting leaves out the oldest other messages only, everything else in its place.
    auto conversation = Conversation::read(R"({"model":"m","messages":[{"role":"user","content":"a"},)"
                                           R"({"role":"system","content":"S"},{"role":"user","content":"b"},)"
                                           R"({"role":"system","content":"T"},{"role":"user","content":"c"}]})");
    ASSERT_TRUE(conversation);
    EXPECT_EQ(conversation->without(2), R"({"messages":[{"content":"S","role":"system"},)"
                                        R"({"content":"T","role":"system"},{"content":"c","role":"user"}],"model":"m"})");
}

TEST(CutMemoryTest, BoundedAndLeastRecentlyUsedForgottenFirst) {
    CutMemory memory(3);
    for (int i = 1; i <= 3; ++i) memory.remember(digestOf(i), RememberedCut{static_cast<std::size_t>(i), digestOf(i), 0, 0});
    ASSERT_TRUE(memory.find(digestOf(1)));  // now the most recently used
    memory.remember(digestOf(4), RememberedCut{4, digestOf(4), 0, 0});
    EXPECT_EQ(memory.size(), 3u);
    EXPECT_FALSE(memory.find(digestOf(2)));
    EXPECT_EQ(memory.find(digestOf(1))->dropped, 1u);
    // Remembering again replaces.
    memory.remember(digestOf(1), RememberedCut{7, digestOf(7), 0.5, 99});
    EXPECT_EQ(memory.find(digestOf(1))->dropped, 7u);
    EXPECT_EQ(memory.size(), 3u);

    // Thousands of conversations, from several threads at once: never more than the bound.
    CutMemory shared(CutMemory::kDefaultCapacity);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&shared, t] {
            for (int i = 0; i < 2500; ++i) {
                Digest key = digestOf(i);
                key[20] = static_cast<unsigned char>(t);
                shared.remember(key, RememberedCut{1, key, 0, 0});
                (void)shared.find(digestOf(i / 2));
                EXPECT_LE(shared.size(), CutMemory::kDefaultCapacity);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(shared.size(), CutMemory::kDefaultCapacity);
}

TEST(Classify, StreamRequestOnlyForBooleanTrue) {
    struct Case {
        std::string body;
        bool stream;
    } cases[] = {
        {R"({"stream":true})", true},
        {R"({"model":"m","messages":[],"stream":true,"n":1e10})", true},
        {R"({"stream":false,"stream":true})", true},
        {R"({"\u0073tream":true})", true},  // the key written with an escape
        {R"({"model":"m","messages":[{"role":"user","content":"hi"}]})", false},
        {R"({"stream":true,"stream":false})", false},
        {"{\"stream\":true,\"x\":\"\xFF\"}", true},
        {R"({"stream":"true"})", false},
        {R"({"stream":1})", false},
        {R"({"stream":null})", false},
        {R"({"stream":[true]})", false},
        {R"({"x":{"stream":true}})", false},
        {R"([{"stream":true}])", false},
        {R"({"stream":true} trailing)", false},
        {R"({"stream":true,"n":1e400})", false},
        {R"({"stream":true)", false},
        {"", false},
        {"{\"stream\":true,\"x\":" + std::string(1001, '[') + std::string(1001, ']') + "}", false},
        {std::string(std::size_t{64} << 20, '['), false},
    };
    for (auto& c : cases) EXPECT_EQ(isStreamRequest(c.body), c.stream) << c.body.substr(0, 80);
}

TEST(Classify, OverflowRepliesByStatus) {
    struct Case {
        unsigned status;
        const char* body;
        bool overflow;
    } cases[] = {
        {200, "exceed_context_size_error", false},
        {500, "", true},
        {500, "anything", true},
        {400, R"({"error":{"type":"exceed_context_size_error"}})", true},
        {400, "THE REQUEST EXCEEDS THE AVAILABLE CONTEXT SIZE", true},
        {400, "", false},
        {400, "invalid_request_error", false},
        {413, "exceed_context_size_error", false},
        {502, "", false},
    };
    for (auto& c : cases) EXPECT_EQ(isOverflowReply(c.status, c.body), c.overflow) << c.status << " " << c.body;
}

}  // namespace
