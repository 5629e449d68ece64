#pragma once
// The status board: what the page can see (the overall and the model-server status words with
// their messages, the log's newest 100 lines, download progress and name, the public URL and the
// two connect codes, where the model runs, the version-gate verdict) and the only sender of
// events to the page.
//
// Every transition is one method. It sets its fields under the board's lock, releases it, then
// sends the event. An owner whose transition must be atomic with its own state calls the
// `...Notice` form while holding its own lock (lock order: the owner's, then the board's; the
// board never calls out while holding its own) and sends the returned notice with publish()
// after releasing it.
//
// After close() no status event reaches the shell any more, whoever calls, and close() returns
// only once the status events already under way have been delivered. Log lines still go out.
//
// Thread safety: every method may be called from any thread.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/shell_context.hpp"

namespace tolvar {

// The version-gate verdict as the page receives it: {"needUpdate": bool, "message": string}.
struct UpdateCheckResult {
    bool NeedUpdate = false;
    std::string Message;
};

// Status words of `status`.
namespace status {
inline constexpr const char* Initializing = "initializing";
inline constexpr const char* Downloading = "downloading";
inline constexpr const char* Starting = "starting";
inline constexpr const char* WarmingUp = "warming_up";
inline constexpr const char* Connected = "connected";
inline constexpr const char* Disconnected = "disconnected";
inline constexpr const char* Error = "error";
inline constexpr const char* Stopped = "stopped";
}  // namespace status

// Status words of `llamaStatus`.
namespace llama {
inline constexpr const char* Stopped = "stopped";
inline constexpr const char* Starting = "starting";
inline constexpr const char* Running = "running";
inline constexpr const char* Error = "error";
inline constexpr const char* NoModel = "no_model";
}  // namespace llama

inline constexpr std::size_t kMaxLogEntries = 100;

// Where the model runs and how fast it answered last: the page's quiet line ("app:runtime",
// payload {"gpu", "gpuLayers", "totalLayers", "tokensPerSecond", "note"}).
struct RuntimeInfo {
    std::string gpu;             // the GPU's name; empty: the CPU
    int gpuLayers = 0;           // layers on the GPU: the server's own count once it reported it
    int totalLayers = 0;         // 0: not known
    double tokensPerSecond = 0;  // the last reply's generation speed; 0 before the first reply
    std::string note;            // a decision kept for later starts, which the page says too
};

// "app:runtime"'s payload, and what the page's query answers.
nlohmann::json runtimeJson(const RuntimeInfo& info);

// The model server's status word and the message that came with it ("llama:status").
struct LlamaReport {
    std::string status;
    std::string message;
};

// An event that a transition produced and that is yet to be sent (or nothing).
struct Notice {
    std::string event;
    nlohmann::json payload;
    bool empty() const { return event.empty(); }
};

class StatusBoard {
public:
    // The shell's handle; set once, before any task that could send an event exists.
    void attach(ShellContext* ctx);
    // From now on no status event is sent; returns once the sends already under way have ended.
    void close();

    // ---- the log ----------------------------------------------------------------------------
    void addLog(const std::string& message);

    // ---- overall status ---------------------------------------------------------------------
    void setError(const std::string& message);
    void setDownloading(const std::string& what);
    void setProgress(double percent);  // "tunnel:download"
    void downloadFinished();           // progress and name reset, no event
    void setStarting() { publish(startingNotice()); }
    [[nodiscard]] Notice startingNotice();
    [[nodiscard]] Notice warmingUpNotice(const std::string& url);  // stores the URL too
    // With the stored URL; the codes are stored too (a code that could not be made: "" is sent and
    // the stored one stays). "connected" carries the companion app's code in `data`, as every
    // other status, and the chat page's code in `pageData`.
    [[nodiscard]] Notice connectedNotice(const std::optional<std::string>& code,
                                         const std::optional<std::string>& pageCode = std::nullopt);
    [[nodiscard]] Notice disconnectedNotice();
    void setWarmingUpForSwap();  // a dropped model is being loaded: the URL stays
    void markStopped();          // the tunnel was stopped: "stopped", no event
    [[nodiscard]] Notice reconnectedNotice(bool tunnelAlive);  // after a swap: the stored codes again
    // A new link's codes replace the stored ones; "connected" with them while connected.
    [[nodiscard]] Notice newCodeNotice(const std::string& code, const std::string& pageCode);

    // ---- model server -----------------------------------------------------------------------
    [[nodiscard]] Notice llamaNotice(const char* word, const std::string& message);
    void setLlamaStatus(const char* word, const std::string& message) { publish(llamaNotice(word, message)); }
    void markLlamaStopped();  // a stop asked for it: no event
    // "llama:status" with the status word as it is and this message: what the page is told of a
    // dropped model that was refused or did not load, while the server's status stays its own.
    void sayAboutLlama(const std::string& message);
    std::string llamaStatus() const;
    LlamaReport llamaReport() const;  // the word and its message, read together

    // ---- where the model runs ("app:runtime") -----------------------------------------------
    void setRuntimePlace(const std::string& gpu, int gpuLayers, int totalLayers);
    void setReplySpeed(double tokensPerSecond);
    void setRuntimeNote(const std::string& note);
    RuntimeInfo runtime() const;

    // ---- dropped models and the version gate ------------------------------------------------
    void modelLoading(const std::string& name);
    void modelLoaded(const std::string& name);
    void setUpdateRequired(const std::string& message);

    // Sends a notice unless the board is closed.
    void publish(Notice notice);

    // ---- the page's queries --------------------------------------------------------------------
    UpdateCheckResult updateRequired() const;
    std::string status() const;
    // The failure's message while the status is "error" (a page that loads later shows it);
    // empty otherwise.
    std::string error() const;
    std::string qrCode() const;
    std::string chatPageCode() const;
    double downloadProgress() const;
    std::string downloadingWhat() const;
    std::string latestLog() const;
    std::vector<std::string> logLines() const;
    std::string publicURL() const;

private:
    Notice statusNotice(const char* word, const std::string& url, const std::string& data);
    Notice runtimeNotice();  // under mu_

    ShellContext* ctx_ = nullptr;  // set once by attach(), before any sender exists

    mutable std::mutex mu_;  // guards every field below
    std::condition_variable sendsDone_;
    bool closed_ = false;
    int sending_ = 0;  // sends under way outside the lock
    std::string status_ = status::Initializing;
    std::string error_;  // the message of "error" while it is the status
    std::string llamaStatus_ = llama::Stopped;
    std::string llamaMessage_;
    std::deque<std::string> logs_;
    double downloadProgress_ = 0;
    std::string downloadingWhat_;
    std::string tunnelURL_;
    std::string qrCodeData_;
    std::string chatPageCode_;
    bool updateRequired_ = false;
    std::string updateRequiredMsg_;
    RuntimeInfo runtime_;
};

}  // namespace tolvar
