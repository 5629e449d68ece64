#pragma once
// Ports for the servers we start on the loopback address but that bind their socket themselves.
//
// Thread safety: a free function without shared state.
#include <cstdint>

#include "support/error.hpp"

namespace tolvar {

// `preferred` when a server could bind 127.0.0.1 on it now, otherwise a port the system picks
// (free at the moment of asking). The server binds it a moment later, so another program may
// still win it in between: callers must not trust whatever then listens there until their own
// server says it listens. An error when no port could be bound at all.
Result<uint16_t> loopbackPortFor(uint16_t preferred);

}  // namespace tolvar
