#pragma once
// Conversation trimming: when a conversation overflows the inference server's context, leave out
// its oldest messages that are not system messages.
//
// Thread safety: free functions and values without shared state; any number of requests may
// trim at once.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/gateway/cut_plan.hpp"

namespace tolvar::gateway {

// Bytes of message content a context of `ctxSize` tokens holds: trunc(ctx × 4.0 × 0.8).
int64_t contentBudget(int ctxSize);

// Bytes a "messages" element counts for: the UTF-8 length of string content, the compact JSON
// length of any other content, 4 for missing or null content, 0 for an element that is no object.
int64_t contentSize(const nlohmann::json& message);

// A chat request decoded once: what deciding where to cut needs, and the cut itself.
class Conversation {
public:
    // Nothing when the body is no JSON object, or its "messages" is missing, not an array or
    // empty. Each message is digested in its compact encoding (members in ascending order), so
    // the same message written differently is still the same message.
    static std::optional<Conversation> read(std::string_view body);

    const ConversationFacts& facts() const { return facts_; }

    // The request with the first `dropped` messages other than system messages left out, every
    // other message and member as it was, in its order; compact, members in ascending byte order
    // (so cutting the same conversation at the same place always gives the same bytes). Nothing
    // when encoding fails. Once only: the messages move into the result.
    std::optional<std::string> without(std::size_t dropped);

private:
    nlohmann::json request_;
    ConversationFacts facts_;
};

// The body with the oldest messages other than system messages left out until its content fits
// `budget` bytes (the newest stays even when it does not fit): the conversation cut just enough.
// Returns:
//   "" and false        when the body is no JSON object, or its "messages" is missing, not an
//                       array or empty;
//   the input and true  when it already fits, nothing can be dropped, or re-encoding failed;
//   a new body and true otherwise, as Conversation::without gives it.
std::pair<std::string, bool> trimMessages(std::string_view body, int64_t budget);

}  // namespace tolvar::gateway
