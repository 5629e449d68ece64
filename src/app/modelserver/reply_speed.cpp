#include "app/modelserver/reply_speed.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "app/modelserver/gpu_fit.hpp"

namespace tolvar::modelserver {
namespace {

constexpr std::size_t kMaxPending = 16;

void skipBlanks(std::string_view& s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
}

bool literal(std::string_view& s, std::string_view word) {
    skipBlanks(s);
    if (!s.starts_with(word)) return false;
    s.remove_prefix(word.size());
    return true;
}

// A decimal number as the server prints it with %.2f (which may be "nan" or "inf" for a prompt
// of no tokens); strtod needs a terminated copy.
std::optional<double> real(std::string_view& s) {
    skipBlanks(s);
    std::size_t len = 0;
    while (len < s.size() && len < 40 && s[len] != ' ' && s[len] != ',' && s[len] != ')') ++len;
    if (len == 0) return std::nullopt;
    std::string text(s.substr(0, len));
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size()) return std::nullopt;
    s.remove_prefix(len);
    return v;
}

std::optional<long> whole(std::string_view& s) {
    skipBlanks(s);
    long v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || v < 0) return std::nullopt;
    s.remove_prefix(static_cast<std::size_t>(end - s.data()));
    return v;
}

// "= X ms / N tokens (Y ms per token, T tokens per second)" after a timing's name.
bool figures(std::string_view s, long& tokens, double& perSecond) {
    if (!literal(s, "=") || !real(s) || !literal(s, "ms") || !literal(s, "/")) return false;
    auto n = whole(s);
    if (!n || !literal(s, "tokens") || !literal(s, "(") || !real(s) || !literal(s, "ms per token,")) return false;
    auto tps = real(s);
    if (!tps || !literal(s, "tokens per second)")) return false;
    tokens = *n;
    perSecond = *tps;
    return true;
}

std::string rate(double perSecond) {
    if (!std::isfinite(perSecond)) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", perSecond);
    return text;
}

std::string_view trimEnd(std::string_view s) {
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

}  // namespace

ReplySpeed::Timing ReplySpeed::feed(std::string_view line) {
    static constexpr std::string_view kPrompt = "prompt eval time";
    static constexpr std::string_view kEval = "eval time";
    static constexpr std::string_view kTotal = "total time";
    long tokens = 0;
    double perSecond = 0;
    if (auto at = line.find(kPrompt); at != std::string_view::npos) {
        if (!figures(line.substr(at + kPrompt.size()), tokens, perSecond)) return {};
        std::string task(trimEnd(line.substr(0, at)));
        std::erase_if(pending_, [&](const Pending& p) { return p.task == task; });
        if (pending_.size() == kMaxPending) pending_.pop_front();
        pending_.push_back({std::move(task), tokens, perSecond});
        return {.consumed = true, .speed = std::nullopt};
    }
    if (auto at = line.find(kTotal); at != std::string_view::npos) {
        std::string_view s = line.substr(at + kTotal.size());
        bool total = literal(s, "=") && real(s) && literal(s, "ms") && literal(s, "/") && whole(s) &&
                     literal(s, "tokens") && (skipBlanks(s), s.empty());
        return {.consumed = total, .speed = std::nullopt};
    }
    auto at = line.find(kEval);
    if (at == std::string_view::npos || !figures(line.substr(at + kEval.size()), tokens, perSecond)) return {};
    std::string_view task = trimEnd(line.substr(0, at));
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (it->task != task) continue;
        std::string out = "Reply speed: " + std::to_string(tokens) + " tokens at " + rate(perSecond) +
                          " tokens/s; prompt " + std::to_string(it->tokens) + " tokens at " + rate(it->perSecond) +
                          " tokens/s";
        pending_.erase(it);
        return {.consumed = true, .speed = std::move(out)};
    }
    return {};
}

std::optional<OffloadedLayers> offloadedLayers(std::string_view line) {
    static constexpr std::string_view kOffloaded = "offloaded ";
    auto at = line.find(kOffloaded);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view s = line.substr(at + kOffloaded.size());
    auto layers = whole(s);
    if (!layers || !literal(s, "/")) return std::nullopt;
    auto total = whole(s);
    if (!total || !literal(s, "layers to GPU") || *layers > 1'000'000 || *total > 1'000'000) return std::nullopt;
    return OffloadedLayers{static_cast<int>(*layers), static_cast<int>(*total)};
}

std::string describeLoaded(const OffloadedLayers& loaded, int plannedLayers) {
    return "llama-server put " + std::to_string(loaded.layers) + " of " + std::to_string(loaded.total) +
           " layers on the GPU (planned: " +
           (plannedLayers == kAllLayers ? std::string("all") : std::to_string(plannedLayers)) + ")";
}

}  // namespace tolvar::modelserver
