#pragma once
// Conversation trimming: when the inference server reports that a conversation overflows its
// context, drop the oldest messages that are not system messages until the content fits.
//
// Thread safety: free functions without shared state; any number of requests may trim at once.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace tolvar::gateway {

// Bytes of message content a context of `ctxSize` tokens holds: trunc(ctx × 4.0 × 0.8).
int64_t contentBudget(int ctxSize);

// The share of a conversation's content that fits when the server counted `promptTokens` for it
// against a context of `contextTokens`, leaving the same fifth for the reply and the template as
// the byte budget does; nothing when the counts make no sense (not positive, or no overflow).
std::optional<double> fittingShare(int64_t promptTokens, int64_t contextTokens);

// Bytes a "messages" element counts for: the UTF-8 length of string content, the compact JSON
// length of any other content, 4 for missing or null content, 0 for an element that is no object.
int64_t contentSize(const nlohmann::json& message);

// The body with the oldest conversation messages dropped until the content fits the budget,
// system messages moved to the front. The budget is `budget` bytes, or `share` of the
// conversation's content when that is less. System messages and the newest other message are
// never dropped: a request without the question it asks is no answer to give. Returns:
//   "" and false        when the body is no JSON object, or its "messages" is missing, not an
//                       array or empty;
//   the input and true  when it already fits, nothing can be dropped, or re-encoding failed;
//   a new body and true otherwise, compact with members in ascending byte order.
std::pair<std::string, bool> trimMessages(std::string_view body, int64_t budget, double share = 1.0);

}  // namespace tolvar::gateway
