#pragma once
// One log line per reply from llama-server's own timings. After each request the server prints,
// per slot and task (tools/server/server-context.cpp, server_slot::print_timings: one SLT_INF
// each, whose prefix is "slot %12.*s: id %2d | task %d | "):
//   slot print_timing: id  0 | task 7 | prompt eval time =  80.00 ms /  40 tokens (  2.00 ms per token, 500.00 tokens per second)
//   slot print_timing: id  0 | task 7 |        eval time = 250.00 ms /  10 tokens ( 25.00 ms per token,  40.00 tokens per second)
//   slot print_timing: id  0 | task 7 |       total time = 330.00 ms /  50 tokens
// Buffered and streamed replies alike. Requests on several slots may interleave their lines, so
// the prompt figures wait for the eval line of the same slot and task. The three lines become the
// reply's one speed line in the log (the page shows the log; three lines of figures a reply would
// crowd out everything else), so the caller logs a line only when it is not consumed.
//
// Every shape here is anchored at the start of the server's own text (server_output.hpp: the
// line without llama.cpp's log prefix): a line that only contains such text, as one that quotes
// a client's request does, is not a timing and never takes a pending slot.
//
// Not thread-safe: one per output watcher, fed from its one loop.
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace tolvar::modelserver {

class ReplySpeed {
public:
    struct Timing {
        bool consumed = false;  // a reply's timing line, told by its speed line
        // "Reply speed: 10 tokens at 40.0 tokens/s; prompt 40 tokens at 500.0 tokens/s" once a
        // reply's eval line follows its prompt line.
        std::optional<std::string> speed;
        double tokensPerSecond = 0;  // with `speed`: the generation's (the eval line's) figure
    };
    // An eval line without its prompt line, and every other line, is not consumed.
    Timing feed(std::string_view line);

private:
    struct Pending {
        std::string task;  // "id  0 | task 7": the slot and the task
        long tokens;
        double perSecond;
    };
    std::deque<Pending> pending_;  // at most a few: one per slot that has not finished its line pair
};

// The layer counts of llama-server's "load_tensors: offloaded 36/36 layers to GPU"
// (src/llama-model.cpp, load_tensors), the whole of the server's own text.
struct OffloadedLayers {
    int layers = 0;
    int total = 0;
};
std::optional<OffloadedLayers> offloadedLayers(std::string_view line);
// "llama-server put 36 of 36 layers on the GPU (planned: 36)": the server's count beside the plan's.
std::string describeLoaded(const OffloadedLayers& loaded, int plannedLayers);

}  // namespace tolvar::modelserver
