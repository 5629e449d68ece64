// A line of llama-server's output, classified and made into text for the log.
// Invariant: the text is valid UTF-8, equal to the line when the line already was, and unchanged
// by a second pass; the verdict does not depend on ASCII letter case. Fed line by line to the
// reply-speed reader, the input gives a speed line only for an eval line after a prompt line,
// and a layer count only of bounded numbers.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/modelserver/line_classifier.hpp"
#include "app/modelserver/reply_speed.hpp"

namespace {

// Strict UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool isValidUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t n;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + n >= s.size()) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            const unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tolvar::modelserver;
    std::string_view line(reinterpret_cast<const char*>(data), size);
    const std::string text = validUtf8(line);
    if (!isValidUtf8(text)) std::abort();
    if (isValidUtf8(line) && text != line) std::abort();
    if (validUtf8(text) != text) std::abort();

    auto verdict = classifyServerLine(line);
    std::string upper(line);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto shouted = classifyServerLine(upper);
    if (verdict.contextExhausted != shouted.contextExhausted || verdict.loadFailure != shouted.loadFailure ||
        verdict.listening != shouted.listening)
        std::abort();

    ReplySpeed speed;
    bool promptSeen = false;
    std::size_t start = 0;
    while (start <= line.size()) {
        std::size_t nl = line.find('\n', start);
        std::string_view one = line.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        start = nl == std::string_view::npos ? line.size() + 1 : nl + 1;
        promptSeen = promptSeen || one.find("prompt eval time") != std::string_view::npos;
        auto timing = speed.feed(one);
        if (timing.speed && (!promptSeen || !timing.consumed || !timing.speed->starts_with("Reply speed: ")))
            std::abort();
        if (auto layers = offloadedLayers(one)) {
            if (layers->layers < 0 || layers->total < 0 || layers->layers > 1'000'000 || layers->total > 1'000'000)
                std::abort();
        }
    }
    return 0;
}
