/*
 * Renders a GitHub-style release as JSON text once, then replays that text for each request to the
 * release's path. serveRelease builds the document and registers a handler, which hands a copy to
 * releaseApiReply; that picks 200 or 403 from the request's headers alone. No state is kept
 * between requests, so the rate-limit numbers never count down.
 */
#include "release_api.hpp"

#include <ctime>

#include <nlohmann/json.hpp>

#include "app/provisioning/sha256.hpp"

namespace tolvar::testing {

// `repo` carries its own slash and nothing is escaped: "acme/app" with "v1.2" gives
// /repos/acme/app/releases/tags/v1.2.
std::string releaseApiPath(const std::string& repo, const std::string& tag) {
    return "/repos/" + repo + "/releases/tags/" + tag;
}

std::string releaseDocument(const std::string& repo, const std::string& tag, const std::vector<ApiAsset>& assets) {
    const std::string api = "https://api.github.com/repos/" + repo;
    nlohmann::json list = nlohmann::json::array();
    int id = 1000;
    for (const auto& a : assets) {
        // Braced lists evaluate left to right, so ++id in "url" runs before "id" reads it and both
        // agree: the first asset gets 1001, the second 1002. Keep "url" first.
        list.push_back({{"url", api + "/releases/assets/" + std::to_string(++id)},
                        {"id", id},
                        {"name", a.name},
                        {"label", ""},
                        {"uploader", {{"login", "github-actions[bot]"}, {"id", 41898282}, {"type", "Bot"}}},
                        {"content_type", "application/octet-stream"},
                        {"state", "uploaded"},
                        {"size", 1234},
                        {"digest", a.digest ? nlohmann::json(*a.digest) : nlohmann::json(nullptr)},
                        {"download_count", 7},
                        {"created_at", "2026-01-08T10:00:00Z"},
                        {"updated_at", "2026-01-08T10:00:01Z"},
                        {"browser_download_url", "https://github.com/" + repo + "/releases/download/" + tag + "/" + a.name}});
    }
    // The body holds quotes, a backslash and text shaped like a digest, so a client that searches
    // the raw reply instead of parsing "assets" can pick up the wrong value.
    nlohmann::json release = {{"url", api + "/releases/1"},
                              {"html_url", "https://github.com/" + repo + "/releases/tag/" + tag},
                              {"id", 1},
                              {"tag_name", tag},
                              {"name", tag},
                              {"draft", false},
                              {"prerelease", false},
                              {"created_at", "2026-01-08T09:00:00Z"},
                              {"published_at", "2026-01-08T10:00:02Z"},
                              {"assets", list},
                              {"body", "Release notes with \"quotes\", \\u escapes and a digest: sha256:" +
                                           std::string(64, '0')}};
    // dump() throws on strings that are not valid UTF-8, so names, tag and digests must be UTF-8.
    return release.dump();
}

FakeReply releaseApiReply(const FakeRequest& request, std::string document) {
    // Unix seconds, computed per request, so the reset is an hour ahead however long the server
    // has run.
    const std::string reset = std::to_string(std::time(nullptr) + 3600);
    if (!request.header("user-agent")) {
        return FakeReply::text(403,
                               "Request forbidden by administrative rules. Please make sure your request has a "
                               "User-Agent header (https://docs.github.com/en/rest/overview/"
                               "resources-in-the-rest-api#user-agent-required).");
    }
    FakeReply r = FakeReply::text(200, std::move(document), "application/json; charset=utf-8");
    r.headers.insert(r.headers.end(), {{"X-RateLimit-Limit", "60"},
                                       {"X-RateLimit-Remaining", "59"},
                                       {"X-RateLimit-Reset", reset},
                                       {"X-RateLimit-Used", "1"},
                                       {"X-GitHub-Media-Type", "github.v3; format=json"}});
    return r;
}

void serveRelease(FakeHttpServer& server, const std::string& repo, const std::string& tag,
                  const std::vector<ApiAsset>& assets) {
    std::string document = releaseDocument(repo, tag, assets);
    // Captured by value because the handler outlives this call; later changes to `assets` do not
    // reach it.
    server.route(releaseApiPath(repo, tag),
                 [document](const FakeRequest& request) { return releaseApiReply(request, document); });
}

// The prefix belongs here because releaseDocument writes ApiAsset::digest unchanged.
std::string githubDigest(const std::string& bytes) { return "sha256:" + sha256Hex(bytes); }

}  // namespace tolvar::testing
