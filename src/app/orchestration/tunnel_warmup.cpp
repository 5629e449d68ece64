// The tunnel warm-up: one chat request through the public URL before the code is shown, so the
// first request from the phone does not pay for the tunnel's cold path.

#include "app/orchestration/tunnel_warmup.hpp"

#include "app/core/settings.hpp"
#include "app/core/status_board.hpp"
#include "app/tunnel/connect_code.hpp"
#include "app/orchestration/warmup_request.hpp"
#include "support/http_client.hpp"

namespace tolvar {
namespace {

bool plausibleHttpUrl(const std::string& url) {
    for (const char* scheme : {"https://", "http://"}) {
        std::string_view s(scheme);
        if (url.size() > s.size() && url.compare(0, s.size(), s) == 0 && url[s.size()] != '/') return true;
    }
    return false;
}

}  // namespace

void warmupTunnel(const std::string& url, const std::string& key, const Timings& timings, StatusBoard& board,
                  const Cancellation& stop) {
    std::string base = url;
    if (!base.empty() && base.back() == '/') base.pop_back();
    if (!plausibleHttpUrl(base)) {
        board.addLog("Tunnel warmup request create failed");
        return;
    }

    http::Request req;
    req.method = "POST";
    req.url = tunnel::chatLink(base, key);
    req.headers = {{"Content-Type", "application/json"}};
    req.body = kWarmupBody;
    req.timeout = timings.tunnelWarmupLimit;
    req.cancel = stop.httpToken();

    auto resp = http::open(req);
    if (!resp) {
        board.addLog("Tunnel warmup request failed");
        return;
    }
    drainAndClose(*resp);
    if (resp->status == 200) {
        board.addLog("Tunnel warmup done");
    } else if (resp->status == 502 || resp->status == 503 || resp->status == 504) {
        board.addLog("Tunnel warmup got temporary error; continuing");
    } else {
        board.addLog("Tunnel warmup got " + std::to_string(resp->status));
    }
}

}  // namespace tolvar
