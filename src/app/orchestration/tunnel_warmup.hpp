#pragma once
// The tunnel warm-up: one chat request through the public URL before the code is shown, so the
// first request from the phone does not pay for the tunnel's cold path. Reports through the log.
#include <string>

#include "support/cancellation.hpp"

namespace tolvar {

struct Timings;
class StatusBoard;

// One attempt at the chat link of the public `url` with the link's `key`, through the door the
// phone uses; blocks up to the tunnel warm-up limit or until `stop` is cancelled. Its log lines
// never name the address, which holds the key. Thread-safe.
void warmupTunnel(const std::string& url, const std::string& key, const Timings& timings, StatusBoard& board,
                  const Cancellation& stop);

}  // namespace tolvar
