// What the world can reach through the tunnel: the whole start-up with the stand-in server and
// client, when other programs already hold the ports the app prefers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/http_client.hpp"
#include "support/process_log.hpp"
#include "app_harness.hpp"

using namespace tolvar;
using namespace tolvar::testing;

namespace {

// True when someone connected to the listener (a connection waits in its backlog).
bool anyoneKnocked(int listener) {
    ::fcntl(listener, F_SETFL, O_NONBLOCK);
    int conn = ::accept(listener, nullptr, nullptr);
    if (conn < 0) return false;
    ::close(conn);
    return true;
}

int portWithout500() {
    int port;
    do port = freePort();
    while (std::to_string(port).find("500") != std::string::npos);
    return port;
}

TEST(PublicDoor, WithBothPortsTakenTheAppComesUpElsewhereAndPublishesOnlyItself) {
    const int gatewayPort = freePort(), serverPort = portWithout500();
    const int foreignGateway = listenWithoutAccepting(gatewayPort);
    const int foreignServer = listenWithoutAccepting(serverPort);
    ASSERT_GE(foreignGateway, 0);
    ASSERT_GE(foreignServer, 0);

    AppHarness h([&](Settings& s) {
        s.gatewayPort = gatewayPort;
        s.llamaPort = serverPort;
    });
    h.llamaServer();
    h.client();
    const std::string model = h.model("gemma.gguf");
    h.app->server.setModelPath(model);
    h.app->startServices();
    ASSERT_TRUE(h.waitStatus("connected"));

    const int64_t gateway = h.app->gateway.port(), server = h.app->server.port();
    EXPECT_NE(gateway, gatewayPort);
    EXPECT_NE(server, serverPort);
    auto logs = h.rec->logs();
    EXPECT_TRUE(logsInOrder(logs, {"Port " + std::to_string(serverPort) + " is in use; llama-server listens on " +
                                       std::to_string(server),
                                   "Port " + std::to_string(gatewayPort) + " is in use; the gateway listens on " +
                                       std::to_string(gateway),
                                   "Proxy listening on " + std::to_string(gateway) + " -> llama-server on " +
                                       std::to_string(server),
                                   "Model warmup completed"}))
        << nlohmann::json(logs).dump(1);
    // The client publishes the gateway's real port, by address.
    EXPECT_NE(readFile(h.recordFile()).find("\n--url\nhttp://127.0.0.1:" + std::to_string(gateway) + "\n"),
              std::string::npos);

    // What the phone may read names the model by its file, never by where it lies.
    for (const char* path : {"/v1/models", "/health"}) {
        SCOPED_TRACE(path);
        auto reply = http::fetch({.url = "http://127.0.0.1:" + std::to_string(gateway) + path,
                                  .headers = {{"Authorization", "Bearer " + h.app->gateway.linkKey().current().key}},
                                  .timeout = std::chrono::seconds(10)});
        ASSERT_TRUE(reply) << reply.error().text();
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->body.find(dirName(model)), std::string::npos) << reply->body;
        EXPECT_EQ(reply->body.find(std::getenv("HOME")), std::string::npos) << reply->body;
        if (std::string(path) == "/v1/models") {
            EXPECT_NE(reply->body.find("\"gemma.gguf\""), std::string::npos);
        }
    }

    EXPECT_FALSE(anyoneKnocked(foreignGateway)) << "the program on the gateway's port was reached";
    EXPECT_FALSE(anyoneKnocked(foreignServer)) << "the program on the server's port was reached";
    ::close(foreignGateway);
    ::close(foreignServer);
}

// Everything the process writes to standard error while it lives, in a file.
class StandardErrorCapture {
public:
    explicit StandardErrorCapture(const std::string& file)
        : saved_(::dup(STDERR_FILENO)), file_(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {
        ::dup2(file_, STDERR_FILENO);
    }
    ~StandardErrorCapture() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        ::close(file_);
    }

private:
    int saved_, file_;
};

// POST of a one-message chat to the stand-in client's edge port, as the tunnel service would
// hand it on; the status.
long chatThroughTheTunnel(int edgePort, const std::string& path) {
    auto reply = http::fetch({.method = "POST",
                              .url = "http://127.0.0.1:" + std::to_string(edgePort) + path,
                              .headers = {{"Content-Type", "application/json"}},
                              .body = R"({"messages":[{"role":"user","content":"hi"}]})",
                              .timeout = std::chrono::seconds(20)});
    return reply ? reply->status : 0;
}

// The key in the code's link: "quillmere://tolvar?link=<tunnel URL>/<key>/v1/chat/completions".
std::string keyOfLink(const std::string& link) {
    const std::string prefix = "quillmere://tolvar?link=" + kFakeTunnelURL + "/";
    const std::string suffix = "/v1/chat/completions";
    if (link.rfind(prefix, 0) != 0 || !link.ends_with(suffix)) return "";
    return link.substr(prefix.size(), link.size() - prefix.size() - suffix.size());
}

TEST(PublicDoor, OnlyTheLinkInTheCodeReachesTheModelAndANewLinkRetiresTheOldOne) {
    const std::string work = makeTempDir();
    StandardErrorCapture standardError(work + "/stderr");
    auto logFile = RotatingLog::open(work, "Tolvar", {});
    ASSERT_TRUE(logFile);
    attachLogFile(keepAlive(logFile->release()));

    AppHarness h;
    h.llamaServer();
    h.client({{"EDGE_PORT_FILE", h.path("edge")}});
    h.app->server.setModelPath(h.model("gemma.gguf"));
    h.app->startServices();
    ASSERT_TRUE(h.waitStatus("connected"));
    const int edge = std::stoi(readFile(h.path("edge")));

    // The phone's view: the code holds the link, the link holds a 22-character key.
    const std::string link = scanConnectCode(h.app->GetQRCode());
    const std::string key = keyOfLink(link);
    ASSERT_EQ(key.size(), 22u) << link;
    EXPECT_TRUE(std::all_of(key.begin(), key.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }));
    EXPECT_EQ("quillmere://tolvar?link=" + h.app->chatLink(), link) << "\"Copy link\" copies the code's link";
    EXPECT_EQ(chatThroughTheTunnel(edge, "/" + key + "/v1/chat/completions"), 200);
    EXPECT_EQ(chatThroughTheTunnel(edge, "/v1/chat/completions"), 404);

    // "New link": the old link is dead at once, the new code is announced and works; nothing
    // was restarted.
    const auto events = h.statusEvents().size();
    const int serverPid = h.app->server.llamaCmd()->pid();
    h.app->NewLink();
    auto after = h.statusEvents();
    ASSERT_EQ(after.size(), events + 1);
    EXPECT_EQ(after.back()["status"], "connected");
    EXPECT_EQ(after.back()["data"], h.app->GetQRCode());
    const std::string fresh = keyOfLink(scanConnectCode(h.app->GetQRCode()));
    ASSERT_EQ(fresh.size(), 22u);
    EXPECT_NE(fresh, key);
    EXPECT_EQ(chatThroughTheTunnel(edge, "/" + key + "/v1/chat/completions"), 404);
    EXPECT_EQ(chatThroughTheTunnel(edge, "/" + fresh + "/v1/chat/completions"), 200);
    EXPECT_EQ(h.app->server.llamaCmd()->pid(), serverPid);
    EXPECT_EQ(readFile(h.path("edge")), std::to_string(edge) + "\n") << "the tunnel client was not restarted";

    // Neither key ever left in clear: not in the page's log, its events' text, standard error
    // or the log file.
    const std::string page = nlohmann::json(h.rec->logs()).dump();
    const std::string stderrText = readFile(work + "/stderr");
    const std::string logText = readFile(work + "/Tolvar.log");
    EXPECT_NE(logText.find("Proxy listening on"), std::string::npos) << "the log file was written";
    for (const auto& k : {key, fresh}) {
        EXPECT_EQ(page.find(k), std::string::npos);
        EXPECT_EQ(stderrText.find(k), std::string::npos);
        EXPECT_EQ(logText.find(k), std::string::npos);
        for (const auto& e : h.statusEvents()) EXPECT_EQ(e["url"].get<std::string>().find(k), std::string::npos);
    }
    removeTree(work);
}

}  // namespace
