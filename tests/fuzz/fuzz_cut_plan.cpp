// A chat request as the gateway reads it to decide where to cut it, with the numbers that decide
// it taken from the input's first bytes (the launched context, the server's counts, a remembered
// cut) and the request body after them.
// Invariant: the facts agree with themselves; a cut never drops the newest message or a system
// message and never goes back before a cut already made; the request cut at a place reads back
// as exactly the messages after that place, with the same system messages.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "app/gateway/cut_plan.hpp"
#include "app/gateway/trim.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace tolvar::gateway;

struct Numbers {
    uint16_t launchedContext = 0;
    uint16_t promptTokens = 0;
    uint16_t contextTokens = 0;
    uint8_t remembered = 0;  // messages a remembered cut left out
    uint8_t flags = 0;       // bit 0: the remembered digest matches
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Numbers n;
    if (size < sizeof n) return 0;
    std::memcpy(&n, data, sizeof n);
    const std::string_view body(reinterpret_cast<const char*>(data) + sizeof n, size - sizeof n);

    auto conversation = Conversation::read(body);
    if (!conversation) return 0;
    const ConversationFacts facts = conversation->facts();
    FUZZ_CHECK(facts.sizes.size() == facts.digests.size());
    FUZZ_CHECK(facts.fixedBytes >= 0);
    int64_t previous = keptBytes(facts, 0);
    for (std::size_t dropped = 1; dropped <= facts.sizes.size(); ++dropped) {
        FUZZ_CHECK(facts.sizes[dropped - 1] >= 0);
        const int64_t kept = keptBytes(facts, dropped);
        FUZZ_CHECK(kept == previous - facts.sizes[dropped - 1]);
        previous = kept;
    }
    FUZZ_CHECK(previous == facts.fixedBytes);

    const auto perByte = tokensPerByte(n.promptTokens, n.contextTokens, keptBytes(facts, 0));
    const int64_t budget = cutBudget(n.launchedContext, perByte.value_or(0), n.contextTokens);
    FUZZ_CHECK(budget >= 0 && budget <= contentBudget(n.launchedContext));

    // Only system messages: nothing can be cut.
    if (facts.sizes.empty()) {
        FUZZ_CHECK(!cutAtMark(facts, budget, kCutMark, 0));
        return 0;
    }
    const std::size_t newest = facts.sizes.size() - 1;
    std::size_t cut = 0;
    if (auto atMark = cutAtMark(facts, budget, kCutMark, 0)) {
        FUZZ_CHECK(*atMark > 0 && *atMark <= newest);
        cut = *atMark;
    }
    RememberedCut remembered;
    remembered.dropped = n.remembered;
    if ((n.flags & 1) && n.remembered > 0 && n.remembered <= facts.digests.size()) {
        remembered.lastDropped = facts.digests[n.remembered - 1];
    }
    if (auto fromMemory = cutFromMemory(facts, remembered, budget, kCutMark)) {
        FUZZ_CHECK(*fromMemory >= remembered.dropped && *fromMemory > 0 && *fromMemory <= newest);
        cut = *fromMemory;
    }

    auto cutBody = conversation->without(cut);
    if (!cutBody) return 0;
    auto again = Conversation::read(*cutBody);
    FUZZ_CHECK(again.has_value());
    const ConversationFacts& after = again->facts();
    FUZZ_CHECK(after.fixedBytes == facts.fixedBytes);
    FUZZ_CHECK(std::vector<Digest>(facts.digests.begin() + static_cast<std::ptrdiff_t>(cut), facts.digests.end()) ==
          after.digests);
    FUZZ_CHECK(std::vector<int64_t>(facts.sizes.begin() + static_cast<std::ptrdiff_t>(cut), facts.sizes.end()) == after.sizes);
    return 0;
}
