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

// "slot print_timing: id  0 | task 7 | " at the start of the line: the slot and task it names
// ("id  0 | task 7"), and the text after it.
std::optional<std::pair<std::string_view, std::string_view>> slotTiming(std::string_view line) {
    static constexpr std::string_view kSlot = "slot print_timing: ";
    if (!line.starts_with(kSlot)) return std::nullopt;
    std::string_view s = line.substr(kSlot.size());
    const std::string_view from = s;
    if (!literal(s, "id") || !whole(s) || !literal(s, "|") || !literal(s, "task")) return std::nullopt;
    skipBlanks(s);
    if (s.starts_with("-")) s.remove_prefix(1);  // a slot without a task prints -1
    if (!whole(s)) return std::nullopt;
    const std::string_view task = from.substr(0, static_cast<std::size_t>(s.data() - from.data()));
    if (!literal(s, "|")) return std::nullopt;
    skipBlanks(s);
    return std::pair{task, s};
}

}  // namespace

ReplySpeed::Timing ReplySpeed::feed(std::string_view line) {
    auto slot = slotTiming(line);
    if (!slot) return {};
    auto [task, s] = *slot;
    long tokens = 0;
    double perSecond = 0;
    if (s.starts_with("prompt eval time")) {
        if (!figures(s.substr(16), tokens, perSecond)) return {};
        std::erase_if(pending_, [&](const Pending& p) { return p.task == task; });
        if (pending_.size() == kMaxPending) pending_.pop_front();
        pending_.push_back({std::string(task), tokens, perSecond});
        return {.consumed = true, .speed = std::nullopt};
    }
    if (s.starts_with("total time")) {
        s.remove_prefix(10);
        bool total = literal(s, "=") && real(s) && literal(s, "ms") && literal(s, "/") && whole(s) &&
                     literal(s, "tokens") && (skipBlanks(s), s.empty());
        return {.consumed = total, .speed = std::nullopt};
    }
    if (!s.starts_with("eval time") || !figures(s.substr(9), tokens, perSecond)) return {};
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (it->task != task) continue;
        std::string out = "Reply speed: " + std::to_string(tokens) + " tokens at " + rate(perSecond) +
                          " tokens/s; prompt " + std::to_string(it->tokens) + " tokens at " + rate(it->perSecond) +
                          " tokens/s";
        pending_.erase(it);
        return {.consumed = true, .speed = std::move(out), .tokensPerSecond = std::isfinite(perSecond) ? perSecond : 0};
    }
    return {};
}

std::optional<OffloadedLayers> offloadedLayers(std::string_view line) {
    static constexpr std::string_view kOffloaded = "load_tensors: offloaded ";
    if (!line.starts_with(kOffloaded)) return std::nullopt;
    std::string_view s = line.substr(kOffloaded.size());
    auto layers = whole(s);
    if (!layers || !literal(s, "/")) return std::nullopt;
    auto total = whole(s);
    if (!total || !literal(s, "layers to GPU") || (skipBlanks(s), !s.empty()) || *layers > 1'000'000 ||
        *total > 1'000'000)
        return std::nullopt;
    return OffloadedLayers{static_cast<int>(*layers), static_cast<int>(*total)};
}

std::string describeLoaded(const OffloadedLayers& loaded, int plannedLayers) {
    return "llama-server put " + std::to_string(loaded.layers) + " of " + std::to_string(loaded.total) +
           " layers on the GPU (planned: " +
           (plannedLayers == kAllLayers ? std::string("all") : std::to_string(plannedLayers)) + ")";
}

}  // namespace tolvar::modelserver
