// The model warm-up: the server starts with its own warm-up off, so the first real request would
// pay for loading the weights. One single-token request, retried while the gateway reports the
// server as not yet up.
#include "app/orchestration/model_warmup.hpp"

#include "app/core/settings.hpp"
#include "app/core/status_board.hpp"
#include "app/orchestration/warmup_request.hpp"
#include "support/http_client.hpp"

namespace tolvar {

namespace {
constexpr int kWarmupAttempts = 5;

bool retryable(long status) { return status == 502 || status == 503 || status == 504; }
}  // namespace

void warmupModel(int64_t port, const Timings& timings, StatusBoard& board, const Cancellation& stop,
                 const std::string& key) {
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";

    long last = 0;
    for (int attempt = 1; attempt <= kWarmupAttempts; ++attempt) {
        if (attempt > 1) {
            if (!stop.sleepFor(timings.warmupPause)) return;
            board.addLog("Warmup retry...");
        }
        if (port < 0 || port > 65535) {
            board.addLog("Warmup request create failed: invalid port " + std::to_string(port) + " in " + url);
            return;
        }

        http::Request req;
        req.method = "POST";
        req.url = url;
        req.headers = {{"Content-Type", "application/json"}};
        if (!key.empty()) req.headers.emplace_back("Authorization", "Bearer " + key);
        req.body = kWarmupBody;
        req.timeout = timings.warmupExchangeLimit;
        req.cancel = stop.httpToken();

        auto resp = http::open(req);
        if (!resp) {
            board.addLog("Warmup request failed: " + resp.error().text());
            return;
        }
        {
            // Drain and discard; the status decides, whatever the body did.
            std::array<char, 4096> buf;
            for (;;) {
                auto n = resp->body->read(buf);
                if (!n || *n == 0) break;
            }
            resp->body.reset();
        }

        last = resp->status;
        if (last == 200) {
            board.addLog("Model warmup completed");
            return;
        }
        if (!retryable(last)) {
            board.addLog("Warmup returned status " + std::to_string(last));
            return;
        }
    }
    board.addLog("Warmup got " + std::to_string(last) + " (server may still be loading); continuing");
}

}  // namespace tolvar
