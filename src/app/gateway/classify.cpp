#include "app/gateway/classify.hpp"

#include <cctype>
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "app/gateway/json_text.hpp"

namespace tolvar::gateway {
namespace {

using nlohmann::json;

// Watches the decoding for the top-level "stream" member without building a tree, so a large
// body costs one pass and no allocations beyond the reader's own.
class StreamMemberFinder final : public nlohmann::json_sax<json> {
public:
    bool streamTrue() const { return isObject_ && streamTrue_; }

    bool null() override { return value(false); }
    bool boolean(bool v) override { return value(v); }
    bool number_integer(number_integer_t) override { return value(false); }
    bool number_unsigned(number_unsigned_t) override { return value(false); }
    bool number_float(number_float_t, const string_t&) override { return value(false); }
    bool string(string_t&) override { return value(false); }
    bool binary(binary_t&) override { return value(false); }
    bool start_object(std::size_t) override { return open(true); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& name) override {
        awaitingStream_ = depth_ == 1 && name == "stream";
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        failed_ = true;
        return false;
    }
    bool failed() const { return failed_; }

private:
    bool value(bool isTrue) {
        if (depth_ == 1 && awaitingStream_) streamTrue_ = isTrue;
        awaitingStream_ = false;
        return true;
    }
    bool open(bool object) {
        if (depth_ == 0) isObject_ = object;
        value(false);
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }

    std::size_t depth_ = 0;
    bool isObject_ = false;
    bool awaitingStream_ = false;
    bool streamTrue_ = false;
    bool failed_ = false;
};

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

bool isStreamRequest(std::string_view body) {
    // A member named "stream" is written either as those letters or with an escape: a body with
    // neither (most requests of a chat that does not stream) needs no parse.
    if (body.find("stream") == std::string_view::npos && body.find('\\') == std::string_view::npos) return false;
    std::string storage;
    auto text = prepareJsonText(body, storage);
    if (!text) return false;
    StreamMemberFinder finder;
    try {
        bool ok = json::sax_parse(*text, &finder);
        return ok && !finder.failed() && finder.streamTrue();
    } catch (const std::exception&) {
        return false;
    }
}

bool isOverflowReply(unsigned status, std::string_view body) {
    if (status == 500) return true;
    if (status != 400 || body.empty()) return false;
    std::string text = lowered(body);
    return text.find("exceed_context_size_error") != std::string::npos ||
           text.find("exceeds the available context size") != std::string::npos;
}

std::optional<OverflowCounts> overflowCounts(std::string_view body) {
    auto decoded = decodeJson(body);
    if (!decoded || !decoded->is_object()) return std::nullopt;
    auto error = decoded->find("error");
    if (error == decoded->end() || !error->is_object()) return std::nullopt;
    auto prompt = error->find("n_prompt_tokens");
    auto context = error->find("n_ctx");
    if (prompt == error->end() || context == error->end() || !prompt->is_number_integer() ||
        !context->is_number_integer()) {
        return std::nullopt;
    }
    return OverflowCounts{prompt->get<int64_t>(), context->get<int64_t>()};
}

}  // namespace tolvar::gateway
