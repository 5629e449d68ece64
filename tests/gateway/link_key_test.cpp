// The link's key at the gateway's door: the app's gateway on loopback in front of the stand-in
// inference server, asked in every way a stranger or a careless client might.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "app/core/settings.hpp"
#include "app/core/status_board.hpp"
#include "app/gateway/gateway.hpp"
#include "app/gateway/link_key.hpp"
#include "gateway_fixture.hpp"
#include "support/test_support.hpp"

namespace {

using gateway_test::chatBody;
using gateway_test::FakeLlama;
using gateway_test::RawConnection;
using tolvar::gateway::kLinkKeyLength;
using tolvar::gateway::LinkKey;
using tolvar::testing::eventually;

// One request on its own connection; the reply's bytes as they came.
std::string exchange(int port, const std::string& method, const std::string& target, const std::string& headers) {
    // The request is put together by hand because these tests need bytes an HTTP client might tidy
    // up, such as a doubled slash, a dot-dot or two Authorization lines. `headers` must be whole
    // lines, each ending in CRLF, since they are pasted in as they are.
    const bool post = method == "POST";
    const std::string body = post ? chatBody({{"user", "hi"}}, false) : "";
    std::string raw = method + " " + target + " HTTP/1.1\r\nHost: gw.test\r\nConnection: close\r\n" + headers;
    if (post) raw += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    raw += "\r\n" + body;
    RawConnection client(port);
    EXPECT_TRUE(client.send(raw));
    // Reads to the end because the request asks for "Connection: close"; on a connection left open
    // this would sit out the full default timeout.
    return client.readUntilClosed();
}

// In "HTTP/1.1 200 OK" the prefix takes nine characters, so the code is at positions 9 to 11. An
// empty or foreign reply gives 0, which matches no expected status.
unsigned statusOf(const std::string& reply) {
    return reply.size() > 12 && reply.rfind("HTTP/1.1 ", 0) == 0 ? static_cast<unsigned>(std::stoul(reply.substr(9, 3)))
                                                                 : 0;
}

// Matches a whole "Name: value" line, with exact case and spacing, and never looks into the body.
// Cutting at the blank line takes the CRLF off the last header, so that one is matched by the end
// of the head instead.
bool hasHeader(const std::string& reply, const std::string& line) {
    auto head = reply.substr(0, reply.find("\r\n\r\n"));
    return head.find("\r\n" + line + "\r\n") != std::string::npos || head.ends_with("\r\n" + line);
}

class LinkKeyDoor : public ::testing::Test {
protected:
    // A failed ASSERT here makes the framework skip the test body, so no test runs against a
    // gateway that never came up. The wait only opens a connection and sends no request, so it
    // adds nothing to what the server is asked.
    void SetUp() override {
        gateway_.setPort(tolvar::testing::freePort());
        ASSERT_TRUE(gateway_.startProxy());
        port_ = static_cast<int>(gateway_.port());
        ASSERT_TRUE(eventually([&] { return gateway_test::canConnect(port_); }));
        key_ = gateway_.linkKey().current().key;
    }
    void TearDown() override { gateway_.shutdown(); }

    FakeLlama fake_;
    tolvar::Settings settings_ = tolvar::Settings::fromEnvironment();
    tolvar::StatusBoard board_;
    tolvar::gateway::Gateway gateway_{settings_, board_, [] { return 4096; },
                                      [this] { return static_cast<int64_t>(fake_.port()); }};
    int port_ = 0;
    std::string key_;
};

// Checks that a rotation raises the serial by exactly one and that both keys have the fixed length
// and only letters, digits, dash and underscore, so they fit in a URL path without escaping.
TEST(LinkKey, IsA128BitBase64UrlSecretMadeAfreshAtEveryStartAndRotation) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        LinkKey key;
        auto first = key.current();
        key.rotate();
        auto second = key.current();
        EXPECT_EQ(second.serial, first.serial + 1);
        for (const auto& k : {first.key, second.key}) {
            ASSERT_EQ(k.size(), kLinkKeyLength);
            EXPECT_TRUE(std::all_of(k.begin(), k.end(), [](char c) {
                return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
            })) << k;
            seen.insert(k);
        }
    }
    // Fifty rounds with two keys each: the set reaches 100 only if no key came up twice.
    EXPECT_EQ(seen.size(), 100u);
}

// Each row: what the client sends, what it gets, and what (if anything) the server was asked.
TEST_F(LinkKeyDoor, OnlyTheKeyOpensThePublicRoutesAndAStrangerCannotTellAMissingKeyFromAWrongOne) {
    const std::string k = key_;
    std::string wrong = k;
    // Changes just the first character, keeping the length, so the refusal can't be put down to a
    // key of the wrong size. The choice of two letters ensures that it really differs.
    wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
    std::string otherCase = k;
    // Swaps the case of each letter and leaves the rest alone: "aB3-" becomes "Ab3-". A key
    // without letters would come out unchanged, and its row would then expect a refusal for the
    // right key; the assertion below stops that.
    std::transform(otherCase.begin(), otherCase.end(), otherCase.begin(), [](char c) {
        return std::isupper(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c))
                                                           : static_cast<char>(std::toupper(c));
    });
    ASSERT_NE(otherCase, k) << "a key of digits and dashes only: no other case to try";
    char escaped[4];
    // Writes the first character as an escape, so 'A' becomes "%41"; the buffer holds those three
    // characters and the terminator. Decoded, the segment would be the real key, so its row shows
    // that the gateway does not accept an encoded form.
    std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(k[0]));
    const std::string percent = escaped + k.substr(1);
    // Ends in its own CRLF, so that bearer + bearer in the table makes two separate header lines.
    const std::string bearer = "Authorization: Bearer " + k + "\r\n";

    // In the rows that succeed, upstreamTarget is the target with the key segment or the host
    // taken off and everything else kept, the query included: "/chat/completions" does not gain a
    // "/v1". The 404 and 204 rows leave it empty because the gateway answers those itself.
    struct Case {
        std::string name, method, target, headers;
        unsigned status;
        std::string upstreamTarget;  // empty: the server must not be asked
    } cases[] = {
        {"chat under the key", "POST", "/" + k + "/v1/chat/completions", "", 200, "/v1/chat/completions"},
        {"chat without v1", "POST", "/" + k + "/chat/completions", "", 200, "/chat/completions"},
        {"models with a query", "GET", "/" + k + "/v1/models?x=1", "", 200, "/v1/models?x=1"},
        {"health", "GET", "/" + k + "/health", "", 200, "/health"},
        {"absolute form with the key", "GET", "http://gw.test/" + k + "/v1/models", "", 200, "/v1/models"},
        {"bearer", "POST", "/v1/chat/completions", bearer, 200, "/v1/chat/completions"},
        {"bearer, scheme in lower case", "GET", "/v1/models", "Authorization: bearer " + k + "\r\n", 200, "/v1/models"},
        {"bearer with the key in the path too", "GET", "/" + k + "/v1/models", bearer, 200, "/v1/models"},
        {"no key", "POST", "/v1/chat/completions", "", 404, ""},
        {"wrong key, same length", "POST", "/" + wrong + "/v1/chat/completions", "", 404, ""},
        {"key in other case", "GET", "/" + otherCase + "/v1/models", "", 404, ""},
        {"key percent-encoded", "GET", "/" + percent + "/v1/models", "", 404, ""},
        {"trailing slash before v1", "GET", "/" + k + "//v1/models", "", 404, ""},
        {"key doubled", "GET", "/" + k + "/" + k + "/v1/models", "", 404, ""},
        {"key as a query parameter", "GET", "/v1/models?key=" + k, "", 404, ""},
        {"key as a prefix of a longer segment", "GET", "/" + k + "x/v1/models", "", 404, ""},
        {"key then dot-dot", "GET", "/" + k + "/../slots", "", 404, ""},
        {"slots under the key", "GET", "/" + k + "/slots", "", 404, ""},
        {"props under the key", "GET", "/" + k + "/props", "", 404, ""},
        {"the key alone", "GET", "/" + k, "", 404, ""},
        {"empty first segment", "GET", "//" + k + "/v1/models", "", 404, ""},
        {"wrong bearer", "GET", "/v1/models", "Authorization: Bearer " + wrong + "\r\n", 404, ""},
        {"two Authorization headers", "GET", "/v1/models", bearer + bearer, 404, ""},
        {"empty Authorization", "GET", "/v1/models", "Authorization: \r\n", 404, ""},
        {"bearer without a space", "GET", "/v1/models", "Authorization: Bearer" + k + "\r\n", 404, ""},
        {"basic scheme", "GET", "/v1/models", "Authorization: Basic " + k + "\r\n", 404, ""},
        {"bearer on a route that is not public", "GET", "/slots", bearer, 404, ""},
        {"preflight under the key", "OPTIONS", "/" + k + "/v1/chat/completions", "", 204, ""},
        {"preflight of a bearer client", "OPTIONS", "/v1/chat/completions", "", 204, ""},
        {"preflight under a wrong key", "OPTIONS", "/" + wrong + "/v1/chat/completions", "", 404, ""},
        {"preflight of a route that is not public", "OPTIONS", "/" + k + "/slots", "", 404, ""},
    };

    // The reference for each refusal below. Comparing whole replies works only while a refusal
    // holds nothing that varies, such as a date or the path asked for.
    const std::string unknownPath = exchange(port_, "GET", "/nothing-here", "");
    ASSERT_EQ(statusOf(unknownPath), 404u);
    // How many requests the server should have logged so far. Starting from 0 after the request
    // above also proves that the unknown path was not passed on.
    std::size_t asked = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string reply = exchange(port_, c.method, c.target, c.headers);
        EXPECT_EQ(statusOf(reply), c.status) << reply.substr(0, 200);
        auto received = fake_.requests();
        if (c.upstreamTarget.empty()) {
            EXPECT_EQ(received.size(), asked) << "the server was asked";
        } else {
            // The log is never cleared, so the count runs on: the eight accepted rows at the top
            // bring it to 8, and the "no key" row must still find 8. This has to be an ASSERT,
            // since back() on an empty list is undefined.
            ASSERT_EQ(received.size(), ++asked);
            EXPECT_EQ(received.back()["target"], c.upstreamTarget);
            // The key is for the gateway alone.
            EXPECT_FALSE(received.back()["headers"].contains("authorization"));
            // A web page from another origin may read the reply only if the reply itself carries
            // this header; having it on the preflight is not enough.
            EXPECT_TRUE(hasHeader(reply, "Access-Control-Allow-Origin: *")) << reply.substr(0, 400);
        }
        // Refused is refused: byte for byte what an unknown path gets.
        if (c.status == 404) {
            EXPECT_EQ(reply, unknownPath);
        }
        // Browsers send no Authorization with a preflight, so a bearer client's preflight on a
        // public route has to pass without a key. The maximum age is in seconds: 86400 is one day.
        if (c.status == 204) {
            for (const char* line : {"Access-Control-Allow-Origin: *", "Access-Control-Allow-Methods: GET, POST, OPTIONS",
                                     "Access-Control-Allow-Headers: Authorization, Content-Type",
                                     "Access-Control-Max-Age: 86400"}) {
                EXPECT_TRUE(hasHeader(reply, line)) << line << "\n" << reply;
            }
        }
    }
    // The key's path never reaches the server; nothing names it in the log either.
    for (const auto& r : fake_.requests()) EXPECT_EQ(r.dump().find(k), std::string::npos);
    for (const auto& line : board_.logLines()) EXPECT_EQ(line.find(k), std::string::npos) << line;
}

// Separates two events that are easily confused: stopping and starting the proxy must leave links
// already handed out working, while a rotation must end the old key without any restart.
TEST_F(LinkKeyDoor, ANewKeyClosesTheOldLinkAtOnceAndARestartedProxyKeepsTheKey) {
    const std::string old = key_;
    ASSERT_EQ(statusOf(exchange(port_, "GET", "/" + old + "/v1/models", "")), 200u);

    gateway_.stopProxy();
    ASSERT_TRUE(gateway_.startProxy());
    // Read again after the restart instead of assuming that the port is still the same.
    port_ = static_cast<int>(gateway_.port());
    ASSERT_TRUE(eventually([&] { return gateway_test::canConnect(port_); }));
    EXPECT_EQ(statusOf(exchange(port_, "GET", "/" + old + "/v1/models", "")), 200u);

    // A client kept alive across the rotation is refused from its next request on.
    RawConnection kept(port_);
    ASSERT_TRUE(kept.send("GET /" + old + "/v1/models HTTP/1.1\r\nHost: gw.test\r\n\r\n"));
    // The request did not ask for a close, so the connection stays open and readUntilClosed would
    // wait out its timeout; the first piece is enough for the status.
    ASSERT_EQ(statusOf(kept.readSome()), 200u);
    gateway_.linkKey().rotate();
    const std::string fresh = gateway_.linkKey().current().key;
    ASSERT_NE(fresh, old);
    // Sent on the connection that was accepted a moment ago, so a key checked only when a client
    // connects would fail here. This time it asks for a close, which lets the next read run to the
    // end.
    ASSERT_TRUE(kept.send("GET /" + old + "/v1/models HTTP/1.1\r\nHost: gw.test\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(statusOf(kept.readUntilClosed()), 404u);
    // The header is tried as well as the path, because a rotation has to end the old key in both
    // places. The fresh key must then work on the proxy that is still running.
    EXPECT_EQ(statusOf(exchange(port_, "GET", "/v1/models", "Authorization: Bearer " + old + "\r\n")), 404u);
    EXPECT_EQ(statusOf(exchange(port_, "GET", "/" + fresh + "/v1/models", "")), 200u);
}

}  // namespace
