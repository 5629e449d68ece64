#pragma once
// What llama-server's output means: the one reader of its lines. The supervisor logs every line
// and asks this reader what it says; nothing else looks into the server's output.
//
// Two phases. Loading lasts from the start until the server first says it listens, which it
// does once its model has loaded; serving lasts from then on. While loading, the reader knows
// the server's own lines by their shape, anchored where the server writes them: at the start of
// the line, after the prefix llama.cpp's log may put there (a colour, a timestamp, a level
// letter). Those lines are the listening line, the lines of a load that failed, the lines about
// the GPU (no usable device, a backend that did not start, memory it could not allocate, the
// free memory it found, the layers it took). While serving, only a reply's timing lines
// (reply_speed.hpp), anchored the same way, mean anything.
//
// Why anchored and why phases: a serving server writes what clients sent into its log. It logs
// a rejected request as "got exception: {...}" with the client's text inside (JSON, so on the
// same line, after that prefix), and verbose request logs carry bodies too. Whatever a client
// writes, it is never at the start of a line, and from the listening line on only timing lines
// count, so no client's text changes the status, the llama.cpp build, the GPU record, whether
// the server listens, or the reply speed. Such lines are still logged like any other.
//
// A loading server also prints the model's chat template and a sample conversation it renders,
// text of the model file's that may span lines and say anything: from that line on, only the
// listening line counts.
//
// A line that the line reader had to cut (longer than it keeps) is never given to the reader:
// no line of the server's own is that long.
//
// Not thread-safe: one per run, fed from its output watcher's one loop.
#include <cstdint>
#include <string>
#include <string_view>

#include "app/modelserver/reply_speed.hpp"

namespace tolvar::modelserver {

enum class LineMeaning {
    Plain,                // means nothing: logged, and that is all
    Listening,            // the server has loaded its model and listens: serving from now on
    LoadFailed,           // the model (or a library the server needs) did not load
    ContextMemoryFailed,  // the KV cache for the context could not be allocated: no load
    NoUsableGpu,          // a GPU build that found no device it can use (it runs on the CPU)
    PortTaken,            // another program bound the port first: the server ends at once
    GpuBackendFailed,     // the GPU's backend did not start: no load
    GpuMemoryFailed,      // an allocation on the GPU failed while loading
    GpuFreeMemory,        // the free memory of the GPU the model loads on
    Offloaded,            // how many of the model's layers the server put on the GPU
    Timing,               // one of a reply's timing lines: the speed line stands for it
    ReplySpeed,           // a reply's timings complete: its speed line stands for this line
};

struct ServerLine {
    LineMeaning meaning = LineMeaning::Plain;
    OffloadedLayers offloaded;   // Offloaded
    uint64_t freeBytes = 0;      // GpuFreeMemory
    std::string speed;           // ReplySpeed: "Reply speed: 10 tokens at 40.0 tokens/s; ..."
    double tokensPerSecond = 0;  // ReplySpeed: the reply's generation speed
    // A reply's timing lines are told by its one speed line; every other line is logged.
    bool logged() const { return meaning != LineMeaning::Timing && meaning != LineMeaning::ReplySpeed; }
};

class ServerOutput {
public:
    enum class Phase { Loading, Serving };

    // What the line means in the phase the server is in; the listening line moves it on.
    ServerLine read(std::string_view line);
    Phase phase() const { return phase_; }

private:
    ServerLine whileLoading(std::string_view own);

    Phase phase_ = Phase::Loading;
    bool templateShown_ = false;  // the model's chat template is being printed: only listening counts
    ReplySpeed speed_;
};

// The server's own text of a line: without ANSI colour sequences (anywhere), and without the
// timestamp ("0.00.123.456 ") and level letter ("I ") that llama.cpp's log puts first when its
// log prefix and timestamps are on.
std::string ownText(std::string_view line);

}  // namespace tolvar::modelserver
