// Any bytes a client may send through the gateway: the stream check and conversation trimming
// must neither crash nor loop, and trimming must settle after one step (the proxy's retry loop
// relies on it).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/gateway/classify.hpp"
#include "app/gateway/json_text.hpp"
#include "app/gateway/trim.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tolvar::gateway;
    std::string_view body(reinterpret_cast<const char*>(data), size);

    // The streaming reader agrees with the tree reader.
    bool stream = isStreamRequest(body);
    auto tree = decodeJson(body);
    bool expected = tree && tree->is_object() && tree->contains("stream") && (*tree)["stream"].is_boolean() &&
                    (*tree)["stream"].get<bool>();
    if (stream != expected) std::abort();

    // Small budgets, so that trimming happens often.
    const int64_t budget = size ? (data[size - 1] % 64) * 8 : 0;
    auto [out, ok] = trimMessages(body, budget);
    if (!ok && !out.empty()) std::abort();
    if (ok && out != body) {
        auto [again, stillOk] = trimMessages(out, budget);
        if (!stillOk || again != out) std::abort();
    }
    return 0;
}
