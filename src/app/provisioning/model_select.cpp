// Model selection: list the hub repository's GGUF files, probe their sizes, pick the best
// quantisation that fits the machine's memory and download it unless it is already on disk.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/core/settings.hpp"
#include "app/core/status_board.hpp"
#include "app/provisioning/data_dir.hpp"
#include "app/provisioning/hub_listing.hpp"
#include "app/provisioning/provisioner.hpp"
#include "app/provisioning/sha256.hpp"
#include "app/provisioning/variant_choice.hpp"
#include "support/files.hpp"
#include "support/http_client.hpp"
#include "support/machine_memory.hpp"

namespace tolvar {
namespace {

constexpr const char* kGemmaRepoID = "unsloth/gemma-3n-E4B-it-GGUF";
constexpr double kGiB = 1073741824.0;
constexpr std::size_t kMaxApiBody = 64 * 1024 * 1024;


std::string format(const char* fmt, double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, value);
    return buf;
}

bool isUnreserved(unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Each path segment of a repository file name, percent-encoded where it holds characters outside
// the unreserved set; the slashes between segments stay.
std::string encodePath(const std::string& name) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : name) {
        if (c == '/' || isUnreserved(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string fileURL(const std::string& hub, const std::string& repo, const std::string& file) {
    return hub + "/" + repo + "/resolve/main/" + encodePath(file) + "?download=true";
}

// Go-style strconv.ParseInt on the trimmed text; sizes below zero are no sizes.
std::optional<int64_t> parseSize(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    int64_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || value < 0) return std::nullopt;
    return value;
}

// The LFS object id of a sibling listed with its metadata ("lfs": {"sha256": ...}): the SHA-256
// of the file's content. Anything else there is no digest, not an error.
std::string lfsDigest(const nlohmann::json& sibling) {
    auto lfs = sibling.find("lfs");
    if (lfs == sibling.end() || !lfs->is_object()) return "";
    auto sha = lfs->find("sha256");
    if (sha == lfs->end() || !sha->is_string() || !isSha256Hex(sha->get<std::string>())) return "";
    return toLower(sha->get<std::string>());
}

}  // namespace

Result<std::string> localModelName(const std::string& repoPath) {
    std::string last = repoPath.substr(repoPath.rfind('/') + 1);
    if (last.empty() || last == "." || last == ".." || repoPath.find('\0') != std::string::npos)
        return fail("refusing model file name from the hub: \"" + repoPath + "\"");
    return last;
}

Result<std::vector<Provisioner::HubFile>> parseHubListing(const std::string& body) {
    nlohmann::json doc;
    try {
        std::istringstream in(body);
        in >> doc;  // one JSON value; whatever follows it is not read
    } catch (const std::exception& e) {  // a parse error, or no memory for what was sent
        return fail(e.what());
    }
    std::vector<Provisioner::HubFile> files;
    if (doc.is_null()) return files;
    if (!doc.is_object()) return fail(std::string("expected an object, got ") + doc.type_name());
    auto it = doc.find("siblings");
    if (it == doc.end() || it->is_null()) return files;
    if (!it->is_array()) return fail(std::string("\"siblings\" is ") + it->type_name() + ", not an array");
    for (const auto& sibling : *it) {
        if (sibling.is_null()) {
            files.emplace_back();
            continue;
        }
        if (!sibling.is_object()) return fail(std::string("a sibling is ") + sibling.type_name() + ", not an object");
        auto name = sibling.find("rfilename");
        if (name == sibling.end() || name->is_null()) {
            files.emplace_back();
        } else if (name->is_string()) {
            files.push_back({name->get<std::string>(), lfsDigest(sibling)});
        } else {
            return fail(std::string("\"rfilename\" is ") + name->type_name() + ", not a string");
        }
    }
    return files;
}

Result<std::string> Provisioner::ensureGemma3nModel(const std::string& current) {
    struct stat st {};
    if (!current.empty() && ::stat(current.c_str(), &st) == 0) return current;

    MachineMemory ram = readMachineMemory();
    board_.addLog("System RAM detected: " + format("%.1f", static_cast<double>(ram.total) / kGiB) + " GB total, " +
           format("%.1f", static_cast<double>(ram.available) / kGiB) + " GB available");

    auto listed = listHubFiles(kGemmaRepoID);
    if (!listed) return std::unexpected(listed.error());
    std::vector<std::string> files;
    for (const auto& f : *listed) files.push_back(f.name);
    int64_t total = ram.total > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                        ? std::numeric_limits<int64_t>::max()
                        : static_cast<int64_t>(ram.total);
    auto chosen = chooseBestGemma3nVariant(total, files);
    if (!chosen) return std::unexpected(chosen.error());
    const auto& [name, size] = *chosen;

    auto local = localModelName(name);
    if (!local) return std::unexpected(local.error());
    std::string dest = joinPath(getModelsDir(), *local);
    if (::stat(dest.c_str(), &st) == 0) {
        board_.addLog("Model already downloaded: " + dest);
        return dest;
    }

    std::string url = fileURL(settings_.hubBaseURL, kGemmaRepoID, name);
    board_.addLog("Downloading model: " + name + " (" + format("%.2f", static_cast<double>(size) / kGiB) + " GB)");
    std::string digest;
    for (const auto& f : *listed) {
        if (f.name == name && !f.sha256.empty()) digest = f.sha256;
    }
    if (digest.empty()) board_.addLog("The hub publishes no SHA-256 for " + name + "; it will not be verified");
    board_.setDownloading(name);
    if (auto done = downloadFileWithProgress(url, dest, {.sha256 = digest, .size = size}); !done) {
        return std::unexpected(done.error());
    }
    board_.addLog("Model downloaded: " + dest);
    return dest;
}

Result<std::vector<Provisioner::HubFile>> Provisioner::listHubFiles(const std::string& repo) {
    // With the files' metadata ("blobs"), each large file carries its SHA-256: the digest to
    // check the download against, at no extra request.
    auto res = http::fetch({.url = settings_.hubBaseURL + "/api/models/" + repo + "?blobs=true",
                            .stallLimit = settings_.timings.downloadStallLimit,
                            .cancel = stop_.httpToken(),
                            .maxBodyBytes = kMaxApiBody});
    if (!res) return wrap("failed to query HF API", res.error());
    if (res->status != 200) return fail("HF API returned status: " + std::to_string(res->status));
    auto siblings = parseHubListing(res->body);
    if (!siblings) return wrap("failed to parse HF API response", siblings.error());
    std::vector<HubFile> ggufs;
    for (auto& file : *siblings) {
        if (endsWith(toLower(file.name), ".gguf")) ggufs.push_back(std::move(file));
    }
    return ggufs;
}

Result<std::vector<std::string>> Provisioner::listHFSiblings(const std::string& repo) {
    auto files = listHubFiles(repo);
    if (!files) return std::unexpected(files.error());
    std::vector<std::string> names;
    for (auto& f : *files) names.push_back(std::move(f.name));
    return names;
}

Result<std::pair<std::string, int64_t>> Provisioner::chooseBestGemma3nVariant(int64_t totalRAM,
                                                                      const std::vector<std::string>& files) {
    return chooseVariant(totalRAM, files, [&](const std::string& file) { return hfFileSizeBytes(kGemmaRepoID, file); });
}

Result<int64_t> Provisioner::hfFileSizeBytes(const std::string& repo, const std::string& file) {
    const std::string url = fileURL(settings_.hubBaseURL, repo, file);
    auto head = http::open({.method = "HEAD", .url = url, .timeout = settings_.timings.probeLimit,
                            .maxRequests = 10, .cancel = stop_.httpToken()});
    if (!head) return std::unexpected(head.error());
    if (head->status < 200 || head->status > 399) return fail("HEAD status " + std::to_string(head->status));
    if (head->contentLength > 0) return head->contentLength;
    head->body.reset();

    auto ranged = http::open({.url = url,
                              .headers = {{"Range", "bytes=0-0"}},
                              .timeout = settings_.timings.probeLimit,
                              .maxRequests = 10,
                              .cancel = stop_.httpToken()});
    if (!ranged) return std::unexpected(ranged.error());
    ranged->body.reset();  // the size is in the headers; the body is never read
    if (ranged->contentLength > 0) {
        std::string contentRange = ranged->header("Content-Range").value_or("");
        auto slash = contentRange.find('/');
        if (slash != std::string::npos && contentRange.find('/', slash + 1) == std::string::npos) {
            if (auto size = parseSize(std::string_view(contentRange).substr(slash + 1))) return *size;
        }
    }
    return fail("could not determine file size");
}

}  // namespace tolvar
