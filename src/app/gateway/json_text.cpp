#include "app/gateway/json_text.hpp"

#include <exception>

namespace tolvar::gateway {
namespace {

constexpr std::string_view kReplacementEscape = "\\ufffd";
constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of a "\uXXXX" escape starting at `at`, or -1 when there is none.
long escapedUnit(std::string_view s, std::size_t at) {
    if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return -1;
    long unit = 0;
    for (std::size_t k = at + 2; k < at + 6; ++k) {
        int h = hexValue(s[k]);
        if (h < 0) return -1;
        unit = unit * 16 + h;
    }
    return unit;
}

// Length of the valid UTF-8 sequence starting at `at` (a byte >= 0x80), or 0 when it is invalid.
std::size_t utf8SequenceLength(std::string_view s, std::size_t at) {
    auto byte = [&](std::size_t k) -> unsigned { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
    auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
        unsigned b = byte(k);
        return b >= lo && b <= hi;
    };
    unsigned b0 = byte(at);
    if (b0 >= 0xC2 && b0 <= 0xDF) return cont(at + 1) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;
        unsigned hi = b0 == 0xED ? 0x9F : 0xBF;
        return cont(at + 1, lo, hi) && cont(at + 2) ? 3 : 0;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
        unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;
        return cont(at + 1, lo, hi) && cont(at + 2) && cont(at + 3) ? 4 : 0;
    }
    return 0;
}

// Copies `in` into `storage` lazily: nothing is copied until the first repair.
class RepairWriter {
public:
    RepairWriter(std::string_view in, std::string& storage) : in_(in), out_(storage) {}

    // Keeps in[at, at+n) as it is.
    void keep(std::size_t at, std::size_t n) {
        if (repairing_) out_.append(in_.substr(at, n));
    }
    // Writes `text` in place of in[at, at+n).
    void replace(std::size_t at, std::string_view text) {
        if (!repairing_) {
            out_.assign(in_.substr(0, at));
            repairing_ = true;
        }
        out_.append(text);
    }
    std::string_view result() const { return repairing_ ? std::string_view(out_) : in_; }

private:
    std::string_view in_;
    std::string& out_;
    bool repairing_ = false;
};

}  // namespace

std::optional<std::string_view> prepareJsonText(std::string_view in, std::string& storage) {
    RepairWriter out(in, storage);
    std::size_t depth = 0;
    bool inString = false;
    std::size_t i = 0;
    while (i < in.size()) {
        char c = in[i];
        if (!inString) {
            if (c == '[' || c == '{') {
                if (++depth > kMaxJsonDepth) return std::nullopt;
            } else if ((c == ']' || c == '}') && depth > 0) {
                --depth;
            } else if (c == '"') {
                inString = true;
            }
            out.keep(i, 1);
            ++i;
            continue;
        }
        if (c == '"') {
            inString = false;
            out.keep(i, 1);
            ++i;
        } else if (c == '\\') {
            long unit = escapedUnit(in, i);
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                long low = escapedUnit(in, i + 6);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    out.keep(i, 12);
                    i += 12;
                } else {
                    out.replace(i, kReplacementEscape);
                    i += 6;
                }
            } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                out.replace(i, kReplacementEscape);
                i += 6;
            } else {
                // Any other escape: the backslash and the byte it escapes (the reader judges it).
                std::size_t n = i + 1 < in.size() && static_cast<unsigned char>(in[i + 1]) < 0x80 ? 2 : 1;
                out.keep(i, n);
                i += n;
            }
        } else if (static_cast<unsigned char>(c) < 0x80) {
            out.keep(i, 1);
            ++i;
        } else if (std::size_t n = utf8SequenceLength(in, i)) {
            out.keep(i, n);
            i += n;
        } else {
            out.replace(i, kReplacementChar);
            ++i;
        }
    }
    return out.result();
}

std::optional<nlohmann::json> decodeJson(std::string_view body) {
    std::string storage;
    auto text = prepareJsonText(body, storage);
    if (!text) return std::nullopt;
    try {
        auto value = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
        if (value.is_discarded()) return std::nullopt;
        return value;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> encodeJson(const nlohmann::json& value) {
    try {
        return value.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace tolvar::gateway
