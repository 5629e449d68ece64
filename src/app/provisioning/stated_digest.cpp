#include "app/provisioning/stated_digest.hpp"

#include <charconv>
#include <cstdint>
#include <ctime>
#include <exception>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/core/settings.hpp"
#include "app/provisioning/download_retry.hpp"
#include "app/provisioning/release_assets.hpp"
#include "app/provisioning/sha256.hpp"
#include "support/cancellation.hpp"
#include "support/files.hpp"
#include "support/http_client.hpp"
#include "support/text.hpp"

namespace tolvar {
namespace {

constexpr std::string_view kSha256Prefix = "sha256:";
// nlohmann's parse errors quote what they read last; that is the server's text, kept short.
constexpr std::size_t kMaxParseErrorLength = 160;

std::optional<int64_t> parseInteger(std::string_view text) {
    text = trimSpace(text);
    int64_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

// "it resets at 2026/01/31 14:05:09 (in 12 minutes)", from X-RateLimit-Reset (epoch seconds).
std::string whenItResets(const std::optional<std::string>& reset) {
    const std::optional<int64_t> at = reset ? parseInteger(*reset) : std::nullopt;
    std::tm local{};
    const std::time_t t = at ? static_cast<std::time_t>(*at) : 0;
    char buf[64];
    if (!at || *at <= 0 || localtime_r(&t, &local) == nullptr ||
        std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &local) == 0) {
        return "GitHub does not say when it resets";
    }
    std::string text = std::string("it resets at ") + buf;
    const int64_t seconds = *at - static_cast<int64_t>(std::time(nullptr));
    if (seconds > 0) {
        const int64_t minutes = seconds / 60 + (seconds % 60 != 0 ? 1 : 0);
        text += " (in " + std::to_string(minutes) + (minutes == 1 ? " minute)" : " minutes)");
    }
    return text;
}

// GitHub takes no more requests from this address until the limit resets: asking again sooner
// only costs time.
bool rateLimitUsedUp(const http::Response& response) {
    return (response.status == 403 || response.status == 429) &&
           trimSpace(response.header("X-RateLimit-Remaining").value_or("")) == "0";
}

// Why an answer other than 200 gives no digest.
std::string refusedAnswer(const http::Response& response) {
    const long status = response.status;
    if (rateLimitUsedUp(response)) {
        return "GitHub's API takes no more requests from this address for now (rate limit); " +
               whenItResets(response.header("X-RateLimit-Reset"));
    }
    if (status >= 300 && status < 400) {
        return "GitHub's release API answered with a redirect (HTTP " + std::to_string(status) +
               "), which is not followed: the digest must come from the API itself";
    }
    return "GitHub's release API answered HTTP " + std::to_string(status);
}

// The body, unless it is longer than kMaxReleaseDocument: then an error, with no more of it read.
// `cutShort` tells an answer that stopped arriving from one that is too long.
Result<std::string> readBounded(http::Response& response, bool& cutShort) {
    const std::string tooLong = "GitHub's answer is longer than " + std::to_string(kMaxReleaseDocument / (1024 * 1024)) +
                                " MiB, more than a release takes";
    if (response.contentLength > static_cast<int64_t>(kMaxReleaseDocument)) return fail(tooLong);
    std::string body;
    if (!response.body) return body;
    std::string chunk(64 * 1024, '\0');
    for (;;) {
        auto n = response.body->read(chunk);
        if (!n) {
            cutShort = true;
            return fail("GitHub's answer did not arrive whole (" + n.error().text() + ")");
        }
        if (*n == 0) return body;
        if (body.size() + *n > kMaxReleaseDocument) return fail(tooLong);
        body.append(chunk.data(), *n);
    }
}

}  // namespace

Result<std::string> statedDigestIn(std::string_view document, std::string_view assetName) {
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(document);
    } catch (const std::exception& e) {  // a parse error, or no memory for what was sent
        std::string what = e.what();
        if (what.size() > kMaxParseErrorLength) what = what.substr(0, kMaxParseErrorLength) + "...";
        return fail("GitHub's answer is unreadable (" + what + ")");
    }
    auto assets = doc.is_object() ? doc.find("assets") : doc.end();
    if (!doc.is_object() || assets == doc.end() || !assets->is_array()) {
        return fail("GitHub's answer is not a release with a list of files");
    }
    for (const auto& asset : *assets) {
        if (!asset.is_object()) continue;
        auto name = asset.find("name");
        if (name == asset.end() || !name->is_string() || name->get_ref<const std::string&>() != assetName) continue;
        auto digest = asset.find("digest");
        if (digest == asset.end() || digest->is_null()) return fail("GitHub states no digest for it");
        const std::string* text = digest->is_string() ? &digest->get_ref<const std::string&>() : nullptr;
        if (!text || !text->starts_with(kSha256Prefix) || !isSha256Hex(std::string_view(*text).substr(kSha256Prefix.size()))) {
            return fail("the digest GitHub states for it is not \"sha256:\" and 64 hex characters");
        }
        return toLower(text->substr(kSha256Prefix.size()));
    }
    return fail("GitHub's release has no file of that name");
}

Result<std::string> fetchStatedDigest(const ReleaseAsset& asset, const Settings& settings, const Cancellation& stop,
                                      StatusBoard& board) {
    const std::string refusal =
        "cannot verify " + asset.assetName + " (" + asset.repo + " " + asset.tag + "): this build pins no SHA-256 for it, and ";
    http::Request request;
    request.url = settings.releasesApiURL + "/repos/" + asset.repo + "/releases/tags/" + asset.tag;
    // The media type GitHub asks its callers to name; the client sends a User-Agent of its own,
    // without which GitHub refuses every request.
    request.headers = {{"Accept", "application/vnd.github+json"}, {"X-GitHub-Api-Version", "2022-11-28"}};
    request.stallLimit = settings.timings.downloadStallLimit;
    request.maxRequests = 0;
    request.cancel = stop.httpToken();

    std::string digest;
    auto attempt = [&]() -> TryOutcome {
        auto passingUnlessStopped = [&](std::string why) {
            Error error(std::move(why));
            if (stop.cancelled()) return TryOutcome::failed(std::move(error));
            return TryOutcome::passing(std::move(error), false);
        };
        auto response = http::open(request);
        if (!response) {
            return passingUnlessStopped("GitHub's release API could not be asked (" + response.error().text() + ")");
        }
        if (response->status != 200) {
            std::string why = refusedAnswer(*response);
            // A used-up rate limit lasts until it resets, up to an hour: the message says when.
            if (!isPassingStatus(response->status) || rateLimitUsedUp(*response)) return TryOutcome::failed(Error(why));
            return passingUnlessStopped(std::move(why));
        }
        bool cutShort = false;
        auto body = readBounded(*response, cutShort);
        if (!body) return cutShort ? passingUnlessStopped(body.error().text()) : TryOutcome::failed(body.error());
        auto stated = statedDigestIn(*body, asset.assetName);
        if (!stated) return TryOutcome::failed(stated.error());
        digest = std::move(*stated);
        return TryOutcome::done();
    };
    if (auto asked = retryPassingFailures("Asking GitHub for the SHA-256 of " + asset.assetName, settings.timings, stop,
                                          board, attempt);
        !asked) {
        // A quit during a pause ends the question as one during the request does.
        if (stop.cancelled()) return fail(refusal + "GitHub's release API could not be asked (request cancelled)");
        return fail(refusal + asked.error().text());
    }
    return digest;
}

}  // namespace tolvar
