#pragma once
// An App wired to an event recorder, a temporary home, and a stand-in cloudflared on PATH whose
// behaviour each test picks. The App goes first when the harness does: it joins its threads.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/orchestration/app.hpp"
#include "support/test_support.hpp"

namespace tolvar::testing {

using Knobs = std::vector<std::pair<std::string, std::string>>;

// The URL the stand-in prints by default.
inline const std::string kFakeTunnelURL = "https://seasonal-deck-organisms-sf.trycloudflare.com";

class AppHarness {
public:
    // Free ports, short pauses and limits, and no restarts unless `tweak` asks for them.
    explicit AppHarness(const std::function<void(Settings&)>& tweak = {});
    ~AppHarness();

    // (Re)writes the `cloudflared` on PATH: the stand-in with these FAKE_CLOUDFLARED_* knobs
    // (names without the prefix), recording its arguments to recordFile().
    void client(const Knobs& knobs = {});
    // The same, but each launch prints a URL of its own: https://runN.<domain> for the N-th.
    void clientWithAFreshURLEachRun(const Knobs& knobs = {});
    static std::string runURL(int n) { return "https://run" + std::to_string(n) + ".trycloudflare.com"; }

    // Puts a `llama-server` on PATH that appends "PID ARGS..." to starts.log and runs the
    // stand-in server with these FAKE_LLAMA_* knobs (names without the prefix); also stand-ins
    // for the host probes it needs (16 GiB of memory).
    void llamaServer(const Knobs& knobs = {});
    // The servers launched so far: pid and argument line, in order.
    std::vector<std::pair<int, std::string>> llamaStarts() const;
    // A small model file in the work directory (a GGUF header of the Gemma 3n architecture and
    // nothing else); its path.
    std::string model(const std::string& name) const;

    std::string recordFile() const { return work_ + "/record"; }
    // A file that a stand-in told EXIT_ON_FILE waits for.
    std::string exitFile() const { return work_ + "/exit"; }
    void triggerExit() const;
    std::string path(const std::string& name) const { return work_ + "/" + name; }

    // "tunnel:status" payloads and their status words, in order.
    std::vector<nlohmann::json> statusEvents() const;
    std::vector<std::string> words() const;
    bool waitStatus(const std::string& word, const std::string& url = "",
                    std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    // Waits until the current client has been reaped and its exit watcher has had time to
    // speak, so a test can assert that nothing more was said.
    void settle() const;
    // The same for one particular client.
    void settle(const std::shared_ptr<ChildProcess>& client) const;
    // The pid the stand-in recorded, 0 while it has not.
    int recordedPid() const;

    EventRecorder* rec;
    App* app;

private:
    TempHome home_;
    PathDir bin_;
    std::string work_;
    std::unique_ptr<EventRecorder> rec_;
    std::unique_ptr<App> app_;
};

// A TCP listener on 127.0.0.1 that never accepts: connections complete and then hang. Returns
// the listening descriptor (closed at exit of the test program).
int listenWithoutAccepting(int port);

// Whether `needles` occur in `logs` in this order, each as a prefix of some entry.
bool logsInOrder(const std::vector<std::string>& logs, const std::vector<std::string>& needles);

}  // namespace tolvar::testing
