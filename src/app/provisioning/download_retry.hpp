#pragma once
// Trying a download again after a failure that passes by itself (a dropped line, a reset
// connection, a stall, a busy or failing server), so that a flaky network costs time rather
// than the whole pipeline. Shared by the model download, the two release archives and the
// question to GitHub's release API that comes before an archive without a pin.
#include <functional>
#include <string>

#include "support/error.hpp"

namespace tolvar {

class Cancellation;
class StatusBoard;
struct Timings;

// How one try of a download ended.
struct TryOutcome {
    enum class Kind { Done, Failed, Passing };
    Kind kind = Kind::Done;
    Error error;              // for Failed and Passing
    bool progressed = false;  // data arrived before it ended

    static TryOutcome done() { return {}; }
    static TryOutcome failed(Error error) { return {Kind::Failed, std::move(error), false}; }
    static TryOutcome passing(Error error, bool progressed) { return {Kind::Passing, std::move(error), progressed}; }
};

// 408, 429 and the 5xx statuses: the server may well answer otherwise a moment later.
bool isPassingStatus(long status);

// Calls `attempt` until it is done or fails for good, and returns that. Each passing failure is
// logged with its reason ("WHAT failed (REASON); trying again in N s", WHAT being "Download of
// llama.cpp" or the like) and followed by a pause on `stop`: the first pause of the timings,
// doubling up to the longest. A try that received data starts the pauses and the count afresh;
// once passing failures have gone on for the retry limit in a row, the last one's error is
// returned. Stopped before or during a pause: "download cancelled". Runs on the caller's thread;
// takes no lock.
Status retryPassingFailures(const std::string& what, const Timings& timings, const Cancellation& stop,
                            StatusBoard& board, const std::function<TryOutcome()>& attempt);

}  // namespace tolvar
