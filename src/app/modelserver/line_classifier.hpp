#pragma once
// What one line of llama-server's output says about the server. Pure functions, thread-safe.
#include <string>
#include <string_view>

namespace tolvar::modelserver {

struct LineVerdict {
    bool contextExhausted = false;  // the context or KV cache ran out
    bool loadFailure = false;       // the model or a library failed to load
    bool listening = false;         // the server is ready for requests
};

// All three tests run on every line, case-insensitively; a line may pass several.
LineVerdict classifyServerLine(std::string_view line);

// The text with every byte that is not part of valid UTF-8 replaced by U+FFFD, so a line of
// binary output still travels as a text event.
std::string validUtf8(std::string_view text);

}  // namespace tolvar::modelserver
