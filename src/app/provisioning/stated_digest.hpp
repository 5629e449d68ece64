#pragma once
// The SHA-256 that GitHub states for a release file: what a download is checked against when the
// build pins no digest for it. GitHub computes it when the file is uploaded and never changes it;
// its release API gives each file ("asset") of a release a "digest" of the form
// "sha256:<64 hex digits>". A pinned digest always comes first: the API is asked only without one.
//
// Thread-safe: no shared state.
#include <cstddef>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace tolvar {

class Cancellation;
class StatusBoard;
struct ReleaseAsset;
struct Settings;

// The most of GitHub's answer that is read; a longer one is refused (a release of llama.cpp with
// its few dozen files is far below this).
inline constexpr std::size_t kMaxReleaseDocument = 4 * 1024 * 1024;

// Reads GitHub's answer for one release (GET /repos/OWNER/REPO/releases/tags/TAG) and returns the
// SHA-256 it states for the file named exactly `assetName`, as 64 lower-case hex digits. Errors
// give the reason in a user's words: "GitHub's answer is unreadable (...)", "GitHub's answer is
// not a release with a list of files", "GitHub's release has no file of that name", "GitHub
// states no digest for it", "the digest GitHub states for it is not \"sha256:\" and 64 hex
// characters". Never throws.
Result<std::string> statedDigestIn(std::string_view document, std::string_view assetName);

// Asks GitHub's release API (settings.releasesApiURL) for the release of `asset` and returns the
// digest it states for asset.assetName. HTTPS verified, redirects not followed (the digest comes
// from the API itself or not at all), the answer read up to kMaxReleaseDocument, a transfer that
// stops moving ended after the download stall limit, and `stop` ends the request and the pauses.
// Failures that pass by themselves -- the request's own failure, an answer cut short, 408, 5xx,
// and 429 unless the rate limit is used up -- are asked again as downloads are tried again
// (download_retry.hpp), each logged on `board`; every other answer is final at once. Errors:
// "cannot verify NAME (REPO TAG): this build pins no SHA-256 for it, and REASON", the reason
// being statedDigestIn's, an error status (for a used-up rate limit, when it resets), a redirect,
// a document too long, or the request's own failure (a quit: "GitHub's release API could not be
// asked (request cancelled)"). Runs on the caller's thread.
Result<std::string> fetchStatedDigest(const ReleaseAsset& asset, const Settings& settings, const Cancellation& stop,
                                      StatusBoard& board);

}  // namespace tolvar
