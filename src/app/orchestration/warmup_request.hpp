#pragma once
// What both warm-ups share (through the gateway and through the tunnel): the one-token chat
// request, compact JSON with its members in this order, and how a reply is thrown away.
#include <array>

#include "support/http_client.hpp"

namespace tolvar {

inline constexpr const char* kWarmupBody =
    R"({"max_tokens":1,"messages":[{"content":"Hi","role":"user"}],"model":"gemma"})";

// Reads the reply body to its end, discarding it, and closes it. A failing read ends the drain:
// the status already received stands.
inline void drainAndClose(http::Response& resp) {
    if (!resp.body) return;
    std::array<char, 4096> buf;
    for (;;) {
        auto n = resp.body->read(buf);
        if (!n || *n == 0) break;
    }
    resp.body.reset();
}

}  // namespace tolvar
