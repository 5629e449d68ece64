#pragma once
// Getting request bodies ready for the JSON reader, and reading them without surprises.
//
// Clients send what they like. The reader must never recurse without bound, never throw, and
// accept what the chat clients' own encoders accept: text with stray invalid UTF-8 bytes or
// unpaired surrogate escapes decodes, each bad byte or escape reading as U+FFFD.
//
// Thread safety: free functions without shared state.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tolvar::gateway {

// Deepest nesting of arrays and objects a body may have. Deeper bodies do not decode. Encoding a
// tree recurses once per level, so this bounds the stack a decoded body can ever need.
inline constexpr std::size_t kMaxJsonDepth = 1000;

// The text to hand to the JSON reader: `in` itself, or a repaired copy kept in `storage` (every
// invalid UTF-8 byte and unpaired \u surrogate escape inside a string replaced by U+FFFD).
// nullopt when the nesting is deeper than kMaxJsonDepth.
std::optional<std::string_view> prepareJsonText(std::string_view in, std::string& storage);

// Decodes a body into a tree; nullopt when it is not JSON (or nested too deep). Never throws.
std::optional<nlohmann::json> decodeJson(std::string_view body);

// Compact encoding: members in ascending byte order of their names at every level, non-ASCII
// text written as UTF-8, numbers in their shortest exact form. nullopt when encoding fails.
std::optional<std::string> encodeJson(const nlohmann::json& value);

}  // namespace tolvar::gateway
