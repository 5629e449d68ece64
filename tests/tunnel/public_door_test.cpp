// What the world can reach through the tunnel: the whole start-up with the stand-in server and
// client, when other programs already hold the ports the app prefers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "support/files.hpp"
#include "support/http_client.hpp"
#include "tunnel_harness.hpp"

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

    TunnelHarness h([&](Settings& s) {
        s.targetPort = gatewayPort;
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

}  // namespace
