// The version server's answer: the minimum version, on its first line.
// Invariant: a version is read only when the first line, blanks around it aside, is a decimal
// number (one optional sign) that fits in 64 bits, and it is exactly that number; nothing after
// the first line changes the answer.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/core/version_gate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    auto version = tolvar::parseMinVersion(body);
    const std::string firstLine(body.substr(0, body.find('\n')));
    auto again = tolvar::parseMinVersion(firstLine + "\n1\n");
    if (version.has_value() != again.has_value() || (version && *version != *again)) std::abort();
    if (!version) return 0;
    std::string_view digits = firstLine;
    while (!digits.empty() && std::string_view(" \t\r\v\f").find(digits.front()) != std::string_view::npos)
        digits.remove_prefix(1);
    while (!digits.empty() && std::string_view(" \t\r\v\f").find(digits.back()) != std::string_view::npos)
        digits.remove_suffix(1);
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) std::abort();
    __int128 v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') std::abort();
        v = v * 10 + (c - '0');
        if (v > (static_cast<__int128>(1) << 64)) std::abort();
    }
    if ((negative ? -v : v) != *version) std::abort();
    return 0;
}
