#pragma once
// The process logger: one line on standard error, prefixed "YYYY/MM/DD HH:MM:SS ".
// Thread-safe: each line is written with a single write(2), so lines from many threads never mix.
#include <string>
#include <string_view>

namespace tolvar {

std::string logTimestamp();              // local time, "2025/01/31 14:05:09"
void processLog(std::string_view line);  // writes "<timestamp> <line>\n" to standard error

}  // namespace tolvar
