#include <gtest/gtest.h>

#include <string>

#include "app/tunnel/url_pattern.hpp"

using tolvar::tunnel::UrlPattern;
using namespace std::string_literals;

namespace {

struct Case {
    const char* name;
    std::string domain;
    std::string line;
    std::string want;  // "" = no match
};

const std::string kBoxLine = "2025-01-01T10:00:00Z INF |  https://seasonal-deck-organisms-sf.trycloudflare.com       |";

TEST(UrlPattern, FindsTheLeftmostPublicUrlAndNothingElse) {
    const std::string d = "trycloudflare.com";
    const Case cases[] = {
        {"box line", d, kBoxLine, "https://seasonal-deck-organisms-sf.trycloudflare.com"},
        {"leftmost of two", d, "https://first.trycloudflare.com and https://second.trycloudflare.com",
         "https://first.trycloudflare.com"},
        {"path cut off", d, "see https://abc-123.trycloudflare.com/v1/chat?x=1", "https://abc-123.trycloudflare.com"},
        {"upper case label", d, "https://AbC-9.trycloudflare.com", "https://AbC-9.trycloudflare.com"},
        {"underscore", d, "https://a_b.trycloudflare.com", ""},
        {"two labels", d, "https://a.b.trycloudflare.com", ""},
        {"plain http", d, "http://abc.trycloudflare.com", ""},
        {"dots are literal", d, "https://abc.trycloudflareXcom", ""},
        {"no label", d, "https://.trycloudflare.com", ""},
        {"other domain", d, "https://developers.cloudflare.com/cloudflare-one", ""},
        // The client names the service's own host when it cannot reach it; that is no tunnel.
        {"service host", d,
         "failed to request quick Tunnel: Post \"https://api.trycloudflare.com/tunnel\": dial tcp: no such host", ""},
        {"service host in capitals", d, "Post \"https://API.trycloudflare.com/tunnel\"", ""},
        {"service host then tunnel", d, "https://api.trycloudflare.com/x https://apis.trycloudflare.com",
         "https://apis.trycloudflare.com"},
        {"domain setting", "tunnel.test", "|  https://quiet-owl.tunnel.test  |", "https://quiet-owl.tunnel.test"},
        {"default domain under another setting", "tunnel.test", kBoxLine, ""},
        {"garbage around a url", d, "\x00\xff\xfe"s + "https://ok-1.trycloudflare.com\x01\x80",
         "https://ok-1.trycloudflare.com"},
        {"binary garbage", d, "\x00https:/\xff\x7f/x.trycloudflare.com\x00"s, ""},
    };
    for (const auto& c : cases) {
        auto pattern = UrlPattern::compile(c.domain);
        ASSERT_TRUE(pattern) << c.name;
        auto got = pattern->find(c.line);
        EXPECT_EQ(got.value_or(""), c.want) << c.name;
    }
}

TEST(UrlPattern, SurvivesLinesAtTheReadersLimit) {
    auto pattern = UrlPattern::compile("trycloudflare.com");
    ASSERT_TRUE(pattern);
    std::string repeated;
    while (repeated.size() < 65535) repeated += "https://a-b.trycloudflare";
    std::string longLabel = "https://" + std::string(65000, 'a');
    std::string tailUrl = std::string(65000, '-') + "https://end.trycloudflare.com";
    EXPECT_FALSE(pattern->find(repeated));
    EXPECT_FALSE(pattern->find(longLabel));
    EXPECT_EQ(pattern->find(tailUrl).value_or(""), "https://end.trycloudflare.com");
}

}  // namespace
