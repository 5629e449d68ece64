#pragma once
// The model warm-up: one single-token chat request through the gateway, retried while the
// gateway reports the server as not yet up. Reports through the log only.
#include <cstdint>
#include <string>

#include "support/cancellation.hpp"

namespace tolvar {

struct Timings;
class StatusBoard;

// Blocks for up to five attempts; returns early once `stop` is cancelled. `key`, when given, goes
// as a bearer token: the gateway forwards nothing without the link's key. Thread-safe.
void warmupModel(int64_t port, const Timings& timings, StatusBoard& board, const Cancellation& stop,
                 const std::string& key = {});

}  // namespace tolvar
