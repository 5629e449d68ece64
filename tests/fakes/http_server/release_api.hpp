#pragma once
// A stand-in for GitHub's release API on a FakeHttpServer: GET /repos/OWNER/REPO/releases/tags/TAG
// answers the release as GitHub's REST API does in what the app relies on: a JSON object whose
// "assets" list gives each file's "name" and "digest" ("sha256:<hex>", set by GitHub when the
// file was uploaded; null for files uploaded before GitHub computed digests), among the other
// members GitHub sends; the rate-limit headers; 403 for a request without a User-Agent, as GitHub
// refuses those; 404 for a tag it does not know (the server's default).
#include <optional>
#include <string>
#include <vector>

#include "fake_http_server.hpp"

namespace tolvar::testing {

struct ApiAsset {
    std::string name;
    std::optional<std::string> digest;  // as GitHub writes it; nullopt: null
};

// The path of a release by tag, as the app asks for it.
std::string releaseApiPath(const std::string& repo, const std::string& tag);

// The release document GitHub sends for `repo` and `tag` with these files.
std::string releaseDocument(const std::string& repo, const std::string& tag, const std::vector<ApiAsset>& assets);

// 200 with `document` and GitHub's headers, or GitHub's 403 when the request names no User-Agent.
FakeReply releaseApiReply(const FakeRequest& request, std::string document);

// Routes the release's path on `server` to releaseApiReply with its document.
void serveRelease(FakeHttpServer& server, const std::string& repo, const std::string& tag,
                  const std::vector<ApiAsset>& assets);

// "sha256:" and the SHA-256 of `bytes`: the digest GitHub states for a file of these bytes.
std::string githubDigest(const std::string& bytes);

}  // namespace tolvar::testing
