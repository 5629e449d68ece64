// llama-server's output, line by line, through the one reader of what it means, and each line
// made into text for the log.
// Invariant: the text is valid UTF-8, equal to the line when the line already was, and unchanged
// by a second pass. The reader: a line that starts with "got exception: " (a client's text quoted
// by the server) means nothing, in either phase, and neither does any line quoted that way; the
// listening line comes at most once, and after it only timing lines mean anything; a speed line
// comes only after a timing line, says "Reply speed: " with a finite speed; layer counts and free
// memory stay within their bounds; a colour sequence before a line changes nothing.
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/modelserver/server_output.hpp"
#include "support/text.hpp"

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
    using tolvar::validUtf8;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string text = validUtf8(input);
    if (!isValidUtf8(text)) std::abort();
    if (isValidUtf8(input) && text != input) std::abort();
    if (validUtf8(text) != text) std::abort();

    ServerOutput reader;
    ServerOutput coloured;  // the same lines, each after a colour sequence
    ServerOutput quoting;   // each line as the server quotes a client's text
    quoting.read("main: server is listening on http://127.0.0.1:8081");
    bool listened = false;
    bool timingSeen = false;
    std::size_t start = 0;
    while (start <= input.size()) {
        std::size_t nl = input.find('\n', start);
        std::string_view line = input.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        start = nl == std::string_view::npos ? input.size() + 1 : nl + 1;

        const bool wasServing = reader.phase() == ServerOutput::Phase::Serving;
        const ServerLine got = reader.read(line);
        if (coloured.read("\x1b[0m" + std::string(line)).meaning != got.meaning) std::abort();
        if (line.starts_with("got exception: ") && got.meaning != LineMeaning::Plain) std::abort();
        if (quoting.read("got exception: " + std::string(line)).meaning != LineMeaning::Plain) std::abort();
        switch (got.meaning) {
            case LineMeaning::Listening:
                if (listened || wasServing) std::abort();
                listened = true;
                break;
            case LineMeaning::Timing:
                timingSeen = true;
                break;
            case LineMeaning::ReplySpeed:
                if (!timingSeen || !got.speed.starts_with("Reply speed: ") || !std::isfinite(got.tokensPerSecond) ||
                    got.tokensPerSecond < 0)
                    std::abort();
                break;
            case LineMeaning::Plain:
                break;
            default:
                // Everything else is a loading line.
                if (wasServing) std::abort();
                break;
        }
        if (got.logged() != (got.meaning != LineMeaning::Timing && got.meaning != LineMeaning::ReplySpeed)) std::abort();
        if (got.offloaded.layers < 0 || got.offloaded.total < 0 || got.offloaded.layers > 1'000'000 ||
            got.offloaded.total > 1'000'000 || got.freeBytes > (uint64_t{1} << 60))
            std::abort();
    }
    return 0;
}
