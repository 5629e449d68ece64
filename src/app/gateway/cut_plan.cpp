#include "app/gateway/cut_plan.hpp"

#include <algorithm>
#include <cmath>

#include "app/gateway/trim.hpp"

namespace tolvar::gateway {

int64_t keptBytes(const ConversationFacts& facts, std::size_t dropped) {
    int64_t total = facts.fixedBytes;
    for (std::size_t i = dropped; i < facts.sizes.size(); ++i) total += facts.sizes[i];
    return total;
}

std::optional<double> tokensPerByte(int64_t promptTokens, int64_t contextTokens, int64_t bytesSent) {
    if (promptTokens <= 0 || contextTokens <= 0 || bytesSent <= 0 || contextTokens >= promptTokens) return std::nullopt;
    return static_cast<double>(promptTokens) / static_cast<double>(bytesSent);
}

int64_t cutBudget(int launchedContext, double tokensPerByte, int64_t contextTokens) {
    const int64_t bytes = contentBudget(launchedContext);
    if (tokensPerByte <= 0 || contextTokens <= 0) return bytes;
    const double fitting = std::trunc(static_cast<double>(contextTokens) * 0.8 / tokensPerByte);
    return std::min(bytes, static_cast<int64_t>(std::min(fitting, 9.0e18)));
}

std::optional<std::size_t> cutAtMark(const ConversationFacts& facts, int64_t budget, double mark,
                                     std::size_t dropped) {
    if (facts.sizes.empty()) return std::nullopt;
    const auto target = static_cast<int64_t>(std::trunc(static_cast<double>(budget) * mark));
    const std::size_t newest = facts.sizes.size() - 1;
    std::size_t cut = 0;
    int64_t total = keptBytes(facts, 0);
    while (cut < newest && (total > target || cut < dropped)) total -= facts.sizes[cut++];
    if (cut <= dropped) return std::nullopt;
    return cut;
}

std::optional<std::size_t> cutFromMemory(const ConversationFacts& facts, const RememberedCut& remembered,
                                         int64_t budget, double mark) {
    const std::size_t cut = remembered.dropped;
    if (cut == 0 || cut >= facts.sizes.size() || facts.digests[cut - 1] != remembered.lastDropped) return std::nullopt;
    if (keptBytes(facts, cut) <= budget) return cut;
    return cutAtMark(facts, budget, mark, cut).value_or(cut);
}

}  // namespace tolvar::gateway
