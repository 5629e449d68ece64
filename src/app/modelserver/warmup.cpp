// The model warm-up: the server starts with its own warm-up off, so the first real request would
// pay for loading the weights. One single-token request, retried while the gateway reports the
// server as not yet up.
#include <thread>

#include "app/app.hpp"
#include "app/tunnel/warmup_request.hpp"
#include "support/http_client.hpp"

namespace tolvar {

namespace {
constexpr int kWarmupAttempts = 5;

bool retryable(long status) { return status == 502 || status == 503 || status == 504; }
}  // namespace

void App::warmupModel(int64_t port) {
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";

    long last = 0;
    for (int attempt = 1; attempt <= kWarmupAttempts; ++attempt) {
        if (attempt > 1) {
            std::this_thread::sleep_for(timings.warmupPause);
            addLog("Warmup retry...");
        }
        if (port < 0 || port > 65535) {
            addLog("Warmup request create failed: invalid port " + std::to_string(port) + " in " + url);
            return;
        }

        http::Request req;
        req.method = "POST";
        req.url = url;
        req.headers = {{"Content-Type", "application/json"}};
        req.body = kWarmupBody;
        req.timeout = timings.warmupExchangeLimit;

        auto resp = http::open(req);
        if (!resp) {
            addLog("Warmup request failed: " + resp.error().text());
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
            addLog("Model warmup completed");
            return;
        }
        if (!retryable(last)) {
            addLog("Warmup returned status " + std::to_string(last));
            return;
        }
    }
    addLog("Warmup got " + std::to_string(last) + " (server may still be loading); continuing");
}

}  // namespace tolvar
