// The version file's first line: what counts as the minimum version and what is an error.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/core/version_gate.hpp"

using namespace tolvar;

namespace {

// One row of the table: `body` goes to `parseMinVersion`, and whether `value` is set decides which
// of the other fields the test checks.
struct ParseCase {
    const char* name;
    // Rows build this from a plain literal, which ends at the first NUL, so a body with an
    // embedded NUL needs an explicit length.
    std::string body;
    std::optional<int64_t> value;  // nullopt: an error is expected
    // Read only when `value` is nullopt, and matched as a substring, so the rest of the error text
    // can change freely.
    const char* errorContains = "";
};

// Test listings show the case by name, not as raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseMinVersion : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseMinVersion, ReadsTheFirstLine) {
    const ParseCase& c = GetParam();
    auto got = parseMinVersion(c.body);
    // Tests whether a number is expected, not the number itself: the "Zero" row holds 0 and still
    // takes this branch.
    if (c.value) {
        // ASSERT rather than EXPECT, because it leaves the test before `*got` is read from a
        // failed result.
        ASSERT_TRUE(got.has_value()) << got.error().text();
        EXPECT_EQ(*got, *c.value);
    } else {
        // The message is evaluated only when the assertion fails, which is when `got` holds a
        // value, so `*got` is valid there.
        ASSERT_FALSE(got.has_value()) << "parsed as " << *got;
        EXPECT_NE(got.error().text().find(c.errorContains), std::string::npos) << got.error().text();
    }
}

// The last argument turns each row's name into the test's suffix, as in
// `Bodies/ParseMinVersion.ReadsTheFirstLine/HugeNumber`, so names must be unique and use only
// letters, digits or underscores. The limits are tested at the edge: -9223372036854775808 parses,
// while one lower is "out of range".
INSTANTIATE_TEST_SUITE_P(
    Bodies, ParseMinVersion,
    ::testing::Values(
        ParseCase{"Plain", "2", 2},
        ParseCase{"TrailingNewline", "2\n", 2},
        ParseCase{"CrLfAndBlanks", " 1 \r\n", 1},
        ParseCase{"TabsAround", "\t 7\t\r", 7},
        ParseCase{"PlusSign", "+2", 2},
        ParseCase{"Negative", "-5", -5},
        ParseCase{"Zero", "0", 0},
        ParseCase{"LeadingZeros", "007\n", 7},
        ParseCase{"LaterLinesIgnored", "3\nanything at all\n\x01\xff<html>", 3},
        ParseCase{"LargestValue", "9223372036854775807", INT64_MAX},
        ParseCase{"SmallestValue", "-9223372036854775808", INT64_MIN},
        ParseCase{"EmptyBody", "", std::nullopt, "empty body"},
        ParseCase{"OnlyBlanks", " \t\r\n", std::nullopt, "empty body"},
        ParseCase{"EmptyFirstLineThenNumber", "\n9\n", std::nullopt, "empty body"},
        ParseCase{"HugeNumber", "99999999999999999999999", std::nullopt, "out of range"},
        ParseCase{"HugeNegative", "-9223372036854775809", std::nullopt, "out of range"},
        ParseCase{"NotANumber", "two", std::nullopt, "invalid syntax"},
        ParseCase{"NumberWithText", "2 beta", std::nullopt, "invalid syntax"},
        ParseCase{"Decimal", "2.0", std::nullopt, "invalid syntax"},
        ParseCase{"Hex", "0x2", std::nullopt, "invalid syntax"},
        ParseCase{"SignOnly", "+", std::nullopt, "invalid syntax"},
        ParseCase{"MinusOnly", "-", std::nullopt, "invalid syntax"},
        ParseCase{"TwoSigns", "+-5", std::nullopt, "invalid syntax"},
        ParseCase{"DoublePlus", "++2", std::nullopt, "invalid syntax"},
        ParseCase{"SpaceAfterSign", "+ 2", std::nullopt, "invalid syntax"},
        ParseCase{"NumberOnSecondLineOnly", "v\n2", std::nullopt, "invalid syntax"}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

}  // namespace
