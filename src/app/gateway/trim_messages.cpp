#include <openssl/evp.h>

#include <algorithm>
#include <cmath>

#include "app/gateway/json_text.hpp"
#include "app/gateway/trim.hpp"

namespace tolvar::gateway {

using nlohmann::json;

int64_t contentBudget(int ctxSize) {
    return static_cast<int64_t>(std::trunc(static_cast<double>(ctxSize) * 4.0 * 0.8));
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

Digest sha256(std::string_view data) {
    Digest out{};
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha256(), nullptr);
    return out;
}

// A message's digest: of its compact encoding, or of nothing when it cannot be encoded (such a
// message then never matches a remembered one, which only costs a cut from memory).
Digest messageDigest(const json& message) {
    auto encoded = encodeJson(message);
    return encoded ? sha256(*encoded) : Digest{};
}

}  // namespace

std::optional<Conversation> Conversation::read(std::string_view body) {
    auto decoded = decodeJson(body);
    if (!decoded || !decoded->is_object()) return std::nullopt;
    auto messages = decoded->find("messages");
    if (messages == decoded->end() || !messages->is_array() || messages->empty()) return std::nullopt;

    Conversation conversation;
    ConversationFacts& facts = conversation.facts_;
    // The key: the system messages' digests, a separator, the first other message's digest.
    std::string keyText;
    for (const json& message : *messages) {
        const int64_t size = contentSize(message);
        if (isSystemMessage(message)) {
            facts.fixedBytes += size;
            const Digest d = messageDigest(message);
            keyText.append(reinterpret_cast<const char*>(d.data()), d.size());
            continue;
        }
        facts.sizes.push_back(size);
        facts.digests.push_back(messageDigest(message));
    }
    keyText.push_back('|');
    if (!facts.digests.empty()) {
        keyText.append(reinterpret_cast<const char*>(facts.digests.front().data()), facts.digests.front().size());
    }
    facts.key = sha256(keyText);
    conversation.request_ = std::move(*decoded);
    return conversation;
}

std::optional<std::string> Conversation::without(std::size_t dropped) {
    json& messages = request_["messages"];
    // Elements are moved, never copied: copying a tree recurses through all of it.
    json kept = json::array();
    std::size_t others = 0;
    for (json& message : messages) {
        if (!isSystemMessage(message) && others++ < dropped) continue;
        kept.push_back(std::move(message));
    }
    messages = std::move(kept);
    return encodeJson(request_);
}

std::pair<std::string, bool> trimMessages(std::string_view body, int64_t budget) {
    auto conversation = Conversation::read(body);
    if (!conversation) return {"", false};
    auto cut = cutAtMark(conversation->facts(), budget, 1.0, 0);
    if (!cut) return {std::string(body), true};
    auto encoded = conversation->without(*cut);
    if (!encoded) return {std::string(body), true};
    return {std::move(*encoded), true};
}

}  // namespace tolvar::gateway
