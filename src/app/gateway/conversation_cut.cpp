#include "app/gateway/conversation_cut.hpp"

#include <cstdint>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/gateway/classify.hpp"
#include "app/gateway/cut_plan.hpp"
#include "app/gateway/trim.hpp"

namespace tolvar::gateway {

namespace net = boost::asio;

ConversationCut::ConversationCut(CutMemory& memory, const std::function<int()>& contextSize, double mark,
                                 net::thread_pool& worker)
    : memory_(memory), contextSize_(contextSize), mark_(mark), worker_(worker) {}

template <class Decide>
net::awaitable<std::optional<ConversationCut::Shorter>> ConversationCut::cutOnWorker(const std::string& body,
                                                                                    Decide decide) {
    // Decoding and re-encoding a long conversation takes a while: not on the session's loop,
    // whose other connections would wait for it.
    co_return co_await net::co_spawn(
        worker_,
        [&]() -> net::awaitable<std::optional<Shorter>> {
            auto conversation = Conversation::read(body);
            if (!conversation) co_return std::nullopt;
            const ConversationFacts& facts = conversation->facts();
            const int launched = contextSize_ ? contextSize_() : 0;
            const std::optional<std::size_t> at = decide(facts, launched);
            if (!at) co_return std::nullopt;
            auto shorter = conversation->without(*at);
            if (!shorter) co_return std::nullopt;
            co_return Shorter{std::move(*shorter), *at};
        },
        net::use_awaitable);
}

net::awaitable<std::optional<std::string>> ConversationCut::remembered(const std::string& body) {
    if (memory_.empty() || body.empty()) co_return std::nullopt;
    auto shorter = co_await cutOnWorker(body, [this](const ConversationFacts& facts,
                                                     int launched) -> std::optional<std::size_t> {
        auto remembered = memory_.find(facts.key);
        if (!remembered) return std::nullopt;
        const int64_t budget = cutBudget(launched, remembered->tokensPerByte, remembered->contextTokens);
        auto at = cutFromMemory(facts, *remembered, budget, mark_);
        if (at && *at != remembered->dropped) {
            RememberedCut moved = *remembered;
            moved.dropped = *at;
            moved.lastDropped = facts.digests[*at - 1];
            memory_.remember(facts.key, moved);
        }
        return at;
    });
    if (!shorter) co_return std::nullopt;
    original_ = body;
    dropped_ = shorter->dropped;
    co_return std::move(shorter->body);
}

net::awaitable<std::optional<std::string>> ConversationCut::afterOverflow(const std::string& sent,
                                                                          const std::string& reply) {
    const auto counts = overflowCounts(reply);
    const std::size_t sentDropped = dropped_;
    // Always cut the client's own conversation, so the place is counted in its messages.
    const std::string& original = original_.empty() ? sent : original_;
    auto shorter = co_await cutOnWorker(original, [&](const ConversationFacts& facts,
                                                      int launched) -> std::optional<std::size_t> {
        // What a byte cost, from the server's counts for what was sent; without them the byte
        // budget of the launched context alone.
        double perByte = 0;
        int64_t contextTokens = 0;
        if (counts) {
            if (auto cost = tokensPerByte(counts->promptTokens, counts->contextTokens, keptBytes(facts, sentDropped))) {
                perByte = *cost;
                contextTokens = counts->contextTokens;
            }
        }
        auto at = cutAtMark(facts, cutBudget(launched, perByte, contextTokens), mark_, sentDropped);
        if (at) memory_.remember(facts.key, RememberedCut{*at, facts.digests[*at - 1], perByte, contextTokens});
        return at;
    });
    if (!shorter || shorter->body == sent) co_return std::nullopt;
    if (original_.empty()) original_ = sent;
    dropped_ = shorter->dropped;
    co_return std::move(shorter->body);
}

}  // namespace tolvar::gateway
