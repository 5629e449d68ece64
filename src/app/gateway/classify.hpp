#pragma once
// The two decisions the gateway makes about a request and its reply.
//
// Thread safety: free functions without shared state.
#include <cstdint>
#include <optional>
#include <string_view>

namespace tolvar::gateway {

// True only when the body decodes as a JSON object whose member "stream" is the boolean true
// (the last one wins when the name repeats). The string "true", 1 or null do not count.
bool isStreamRequest(std::string_view body);

// Whether a buffered reply says the conversation overflowed the model's context: status 500
// always; status 400 when the body, lower-cased, names the overflow; nothing else.
bool isOverflowReply(unsigned status, std::string_view body);

// What an overflow reply says of its size: llama-server's error object carries the tokens the
// request took ("n_prompt_tokens") and the context it has ("n_ctx").
struct OverflowCounts {
    int64_t promptTokens = 0;
    int64_t contextTokens = 0;
};
// The two counts when the body is such an error object with both as integers; nothing otherwise.
std::optional<OverflowCounts> overflowCounts(std::string_view body);

}  // namespace tolvar::gateway
