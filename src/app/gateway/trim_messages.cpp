#include <algorithm>
#include <cmath>
#include <deque>

#include "app/gateway/json_text.hpp"
#include "app/gateway/trim.hpp"

namespace tolvar::gateway {

using nlohmann::json;

int64_t contentBudget(int ctxSize) {
    return static_cast<int64_t>(std::trunc(static_cast<double>(ctxSize) * 4.0 * 0.8));
}

std::optional<double> fittingShare(int64_t promptTokens, int64_t contextTokens) {
    if (promptTokens <= 0 || contextTokens <= 0 || contextTokens >= promptTokens) return std::nullopt;
    return static_cast<double>(contextTokens) / static_cast<double>(promptTokens) * 0.8;
}

int64_t contentSize(const json& message) {
    if (!message.is_object()) return 0;
    auto it = message.find("content");
    if (it == message.end() || it->is_null()) return 4;
    if (it->is_string()) return static_cast<int64_t>(it->get_ref<const std::string&>().size());
    auto encoded = encodeJson(*it);
    return encoded ? static_cast<int64_t>(encoded->size()) : 0;
}

namespace {

bool isSystemMessage(const json& message) {
    if (!message.is_object()) return false;
    auto role = message.find("role");
    return role != message.end() && role->is_string() && role->get_ref<const std::string&>() == "system";
}

}  // namespace

std::pair<std::string, bool> trimMessages(std::string_view body, int64_t budget, double share) {
    auto decoded = decodeJson(body);
    if (!decoded || !decoded->is_object()) return {"", false};
    json& request = *decoded;
    auto messages = request.find("messages");
    if (messages == request.end() || !messages->is_array() || messages->empty()) return {"", false};

    // Elements are moved, never copied: copying a tree recurses through all of it.
    std::vector<json> system;
    std::deque<std::pair<json, int64_t>> conversation;
    int64_t total = 0;
    for (json& message : *messages) {
        int64_t size = contentSize(message);
        total += size;
        if (isSystemMessage(message)) {
            system.push_back(std::move(message));
        } else {
            conversation.emplace_back(std::move(message), size);
        }
    }
    if (share < 1.0) budget = std::min(budget, static_cast<int64_t>(std::trunc(static_cast<double>(total) * share)));
    if (total <= budget) return {std::string(body), true};

    std::size_t dropped = 0;
    while (total > budget && conversation.size() > 1) {
        total -= conversation.front().second;
        conversation.pop_front();
        ++dropped;
    }
    if (dropped == 0) return {std::string(body), true};

    json kept = json::array();
    for (json& message : system) kept.push_back(std::move(message));
    for (auto& entry : conversation) kept.push_back(std::move(entry.first));
    *messages = std::move(kept);

    auto encoded = encodeJson(request);
    if (!encoded) return {std::string(body), true};
    return {std::move(*encoded), true};
}

}  // namespace tolvar::gateway
