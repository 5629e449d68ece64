#pragma once
// Small text helpers shared by the subsystems. Pure; thread-safe.
#include <string>
#include <string_view>

namespace tolvar {

// Without leading and trailing white space (blank, tab, line feed, carriage return, vertical
// tab, form feed: the C locale's set).
inline std::string_view trimSpace(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// The text with every byte that is not part of valid UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF) replaced by U+FFFD, so a line of a program's binary output still
// travels as a text event.
std::string validUtf8(std::string_view text);

}  // namespace tolvar
