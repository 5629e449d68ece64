// The chat page at the gateway's door: the app's gateway on loopback in front of the stand-in
// inference server. The page and its files come only with the key, only by GET or HEAD, with
// headers that keep the page to its own origin; and a connection that never showed the key is
// closed after its 404, so nobody without the link can hold connections open.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/core/settings.hpp"
#include "app/core/status_board.hpp"
#include "app/gateway/chat_page.hpp"
#include "app/gateway/gateway.hpp"
#include "gateway_fixture.hpp"
#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using gateway_test::FakeLlama;
using gateway_test::RawConnection;
using tolvar::gateway::chatPageFiles;
using tolvar::testing::eventually;

struct Raw {
    unsigned status = 0;
    std::string head;  // the status line and the fields, each line ending in CRLF
    std::string body;
    bool has(const std::string& line) const { return head.find("\r\n" + line + "\r\n") != std::string::npos; }
    bool named(const std::string& name) const { return head.find("\r\n" + name + ":") != std::string::npos; }
};

// One reply from a connection that may stay open: the head, then Content-Length bytes (none for
// a HEAD).
Raw readOne(RawConnection& conn, bool head = false) {
    std::string bytes;
    Raw raw;
    while (bytes.find("\r\n\r\n") == std::string::npos) {
        std::string piece = conn.readSome(10s);
        if (piece.empty()) return raw;
        bytes += piece;
    }
    const auto end = bytes.find("\r\n\r\n");
    raw.head = bytes.substr(0, end + 2);
    raw.body = bytes.substr(end + 4);
    raw.status = static_cast<unsigned>(std::stoul(raw.head.substr(9, 3)));
    std::size_t length = 0;
    if (auto at = raw.head.find("\r\nContent-Length: "); at != std::string::npos && !head) {
        length = std::stoul(raw.head.substr(at + 18));
    }
    while (raw.body.size() < length) {
        std::string piece = conn.readSome(10s);
        if (piece.empty()) break;
        raw.body += piece;
    }
    return raw;
}

std::string get(const std::string& method, const std::string& target, const std::string& extra = "") {
    return method + " " + target + " HTTP/1.1\r\nHost: gw.test\r\n" + extra + "\r\n";
}

class ChatPage : public ::testing::Test {
protected:
    void SetUp() override {
        gateway_.setPort(tolvar::testing::freePort());
        ASSERT_TRUE(gateway_.startProxy());
        port_ = static_cast<int>(gateway_.port());
        ASSERT_TRUE(eventually([&] { return gateway_test::canConnect(port_); }));
        key_ = gateway_.linkKey().current().key;
    }
    void TearDown() override { gateway_.shutdown(); }

    Raw once(const std::string& request, bool head = false) {
        RawConnection conn(port_);
        EXPECT_TRUE(conn.send(request));
        return readOne(conn, head);
    }

    FakeLlama fake_;
    tolvar::Settings settings_ = tolvar::Settings::fromEnvironment();
    tolvar::StatusBoard board_;
    tolvar::gateway::Gateway gateway_{settings_, board_, [] { return 4096; },
                                      [this] { return static_cast<int64_t>(fake_.port()); }};
    int port_ = 0;
    std::string key_;
};

std::string typeFor(std::string_view path) {
    if (path.ends_with(".html")) return "text/html; charset=utf-8";
    if (path.ends_with(".js")) return "text/javascript; charset=utf-8";
    if (path.ends_with(".css")) return "text/css; charset=utf-8";
    return "";
}

// Every file of the build, on one kept connection as a browser fetches them: the page at the
// key's folder, its files under assets/, each whole and with the page's headers; HEAD the same
// without the body. The inference server is never asked.
TEST_F(ChatPage, TheKeyServesThePageAndEachOfItsFilesWithHeadersThatKeepItToItsOrigin) {
    ASSERT_FALSE(chatPageFiles().empty());
    RawConnection conn(port_);
    for (const auto& file : chatPageFiles()) {
        const std::string path(file.path);
        for (const std::string& target : {"/" + key_ + "/" + (path == "index.html" ? "" : path),
                                         "/" + key_ + "/" + (path == "index.html" ? "?from=qr" : path + "?v=2")}) {
            for (const std::string_view verb : {"GET", "HEAD"}) {
                const std::string method(verb);
                SCOPED_TRACE(method + " " + target);
                ASSERT_TRUE(conn.send(get(method, target)));
                const Raw reply = readOne(conn, method == "HEAD");
                ASSERT_EQ(reply.status, 200u) << reply.head;
                const std::string type = typeFor(path);
                if (!type.empty()) {
                    EXPECT_TRUE(reply.has("Content-Type: " + type)) << reply.head;
                }
                EXPECT_TRUE(reply.has("Content-Length: " + std::to_string(file.bytes.size()))) << reply.head;
                EXPECT_TRUE(reply.has("Content-Security-Policy: default-src 'none'; script-src 'self'; style-src "
                                      "'self'; img-src 'self'; connect-src 'self'; base-uri 'none'; form-action "
                                      "'none'; frame-ancestors 'none'"))
                    << reply.head;
                EXPECT_TRUE(reply.has("Referrer-Policy: no-referrer"));
                EXPECT_TRUE(reply.has("Cache-Control: no-store"));
                EXPECT_TRUE(reply.has("X-Content-Type-Options: nosniff"));
                EXPECT_FALSE(reply.named("Access-Control-Allow-Origin")) << "the page is for its own origin";
                EXPECT_FALSE(reply.named("Connection")) << "kept alive";
                EXPECT_EQ(reply.body, method == "HEAD" ? "" : std::string(file.bytes));
            }
        }
    }
    EXPECT_TRUE(fake_.requests().empty());
}

// Only GET and HEAD of the page and its files, only under the key: everything else gets the
// 404 an unknown path gets, and nothing reaches the inference server.
TEST_F(ChatPage, EveryOtherWayToAskIsRefusedAlike) {
    const std::string k = "/" + key_;
    std::string wrong = key_;
    wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
    std::string asset;
    for (const auto& file : chatPageFiles()) {
        if (file.path.starts_with("assets/")) asset = std::string(file.path);
    }
    if (asset.empty()) asset = "assets/chat.js";  // the stand-in page has none: any name does
    struct Case {
        std::string name, method, target, headers;
    } cases[] = {
        {"the page without the key", "GET", "/", ""},
        {"an asset without the key", "GET", "/" + asset, ""},
        {"the page under a wrong key", "GET", "/" + wrong + "/", ""},
        {"an asset under a wrong key", "GET", "/" + wrong + "/" + asset, ""},
        {"the key without its slash", "GET", k, ""},
        {"the page with a bearer token instead", "GET", "/", "Authorization: Bearer " + key_ + "\r\n"},
        {"POST to the page", "POST", k + "/", "Content-Length: 0\r\n"},
        {"PUT to the page", "PUT", k + "/", "Content-Length: 0\r\n"},
        {"DELETE an asset", "DELETE", k + "/" + asset, ""},
        {"OPTIONS of the page", "OPTIONS", k + "/", ""},
        {"the page by its file name", "GET", k + "/index.html", ""},
        {"the assets folder", "GET", k + "/assets/", ""},
        {"an asset that is not there", "GET", k + "/assets/missing-0000.js", ""},
        {"a hidden name", "GET", k + "/assets/.env", ""},
        {"climbing out", "GET", k + "/assets/../index.html", ""},
        {"climbing out, encoded", "GET", k + "/assets/%2e%2e/index.html", ""},
        {"a folder below assets", "GET", k + "/assets/a/b.js", ""},
        {"another folder", "GET", k + "/src/main.js", ""},
        {"a doubled slash", "GET", k + "//", ""},
    };
    const Raw unknown = once(get("GET", "/nothing-here", "Connection: close\r\n"));
    ASSERT_EQ(unknown.status, 404u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Raw reply = once(get(c.method, c.target, c.headers + "Connection: close\r\n"));
        EXPECT_EQ(reply.status, 404u) << reply.head;
        EXPECT_EQ(reply.head + reply.body, unknown.head + unknown.body);
    }
    EXPECT_TRUE(fake_.requests().empty());
}

// A connection is kept after a 404 only once some request on it carried the key; a stranger's
// is closed right after its answer, however many it opens.
TEST_F(ChatPage, AConnectionThatNeverShowedTheKeyIsClosedAfterIts404) {
    struct Case {
        std::string name;
        std::vector<std::string> requests;  // on one connection; the last one is the 404 watched
        bool kept;
    } cases[] = {
        {"a stranger", {get("GET", "/")}, false},
        {"a stranger asking the chat API", {get("GET", "/v1/models")}, false},
        {"a wrong key", {get("GET", "/" + std::string(22, 'A') + "/")}, false},
        {"HTTP/1.0 asking to be kept", {"GET / HTTP/1.0\r\nHost: gw.test\r\nConnection: keep-alive\r\n\r\n"}, false},
        {"the key's holder on a private route", {get("GET", "/" + key_ + "/slots")}, true},
        {"the key's holder, then a path without it", {get("GET", "/" + key_ + "/health"), get("GET", "/nothing")}, true},
        {"the page, then a missing file", {get("GET", "/" + key_ + "/"), get("GET", "/" + key_ + "/assets/x.js")}, true},
        {"a bearer, then a path without it",
         {get("GET", "/v1/models", "Authorization: Bearer " + key_ + "\r\n"), get("GET", "/nothing")}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection conn(port_);
        Raw reply;
        for (const auto& request : c.requests) {
            ASSERT_TRUE(conn.send(request));
            reply = readOne(conn);
        }
        EXPECT_EQ(reply.status, 404u) << reply.head;
        if (c.kept) {
            EXPECT_FALSE(reply.named("Connection")) << reply.head;
            ASSERT_TRUE(conn.send(get("GET", "/" + key_ + "/health")));
            EXPECT_EQ(readOne(conn).status, 200u) << "the connection still serves";
        } else {
            EXPECT_FALSE(reply.has("Connection: keep-alive")) << reply.head;
            if (reply.head.starts_with("HTTP/1.1")) {
                EXPECT_TRUE(reply.has("Connection: close")) << reply.head;
            }
            EXPECT_TRUE(conn.closedByPeer(10s));
        }
    }

    // Hundreds of strangers at once: each connection is closed once answered.
    std::vector<RawConnection> strangers;
    for (int i = 0; i < 300; ++i) {
        strangers.emplace_back(port_);
        ASSERT_TRUE(strangers.back().send(get("GET", "/")));
    }
    for (auto& conn : strangers) {
        EXPECT_EQ(readOne(conn).status, 404u);
        ASSERT_TRUE(conn.closedByPeer(10s));
    }
}

// A HEAD the gateway refuses gets the head of the 404 a GET gets, length and all, and no body:
// a body after it would be read as the next reply, and the kept connection would serve no more.
TEST_F(ChatPage, ARefusedHeadGetsTheHeadOfThe404AloneAndTheConnectionServesOn) {
    RawConnection conn(port_);
    ASSERT_TRUE(conn.send(get("GET", "/" + key_ + "/slots")));
    const Raw refused = readOne(conn);
    ASSERT_EQ(refused.status, 404u) << refused.head;
    ASSERT_FALSE(refused.body.empty());
    for (const std::string& target : {"/" + key_ + "/slots", "/" + key_ + "/assets/missing-0000.js"}) {
        SCOPED_TRACE(target);
        ASSERT_TRUE(conn.send(get("HEAD", target)));
        const Raw reply = readOne(conn, true);
        EXPECT_EQ(reply.head, refused.head);
        EXPECT_TRUE(reply.has("Content-Length: " + std::to_string(refused.body.size()))) << reply.head;
        EXPECT_EQ(reply.body, "");
        ASSERT_TRUE(conn.send(get("GET", "/" + key_ + "/health")));
        EXPECT_EQ(readOne(conn).status, 200u) << "the connection still serves";
    }
}

// A reply the inference server breaks off reaches the client as far as it came, and then ends
// without its end, so the client can tell.
TEST_F(ChatPage, AReplyBrokenOffReachesTheClientAsFarAsItCame) {
    const std::string body = gateway_test::chatBody({{"user", "/cut aaaaaaaaaaaaaaa1bbbbbbbbbbbbbbb2ccccccccccccccc3ddddddddddddddd4"}}, true);
    RawConnection conn(port_);
    ASSERT_TRUE(conn.send("POST /" + key_ + "/v1/chat/completions HTTP/1.1\r\nHost: gw.test\r\nContent-Type: "
                          "application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    const std::string reply = conn.readUntilClosed(10s);
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    // Pieces of 16 bytes: the first two came, the last two never did.
    EXPECT_NE(reply.find(R"("content":")" + std::string(15, 'a') + "1\""), std::string::npos) << reply;
    EXPECT_NE(reply.find(R"("content":")" + std::string(15, 'b') + "2\""), std::string::npos) << reply;
    EXPECT_EQ(reply.find("ccc"), std::string::npos) << reply;
    EXPECT_FALSE(reply.ends_with("0\r\n\r\n")) << "the reply must not look complete";
}

}  // namespace
