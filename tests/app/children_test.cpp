// What the app's children get from it: only the standard streams, even while the gateway serves
// clients when a server is started (a held client connection would stay open after the gateway
// closed it, and a held listening socket would keep the port after the app).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/unique_fd.hpp"
#include "app_harness.hpp"

using namespace tolvar;
using namespace tolvar::testing;

namespace {

std::set<int> descriptorsIn(const std::string& file) {
    std::set<int> fds;
    std::istringstream in(readFile(file));
    for (int fd; in >> fd;) fds.insert(fd);
    return fds;
}

// A client connection to the gateway that has sent `request` and read the start of the answer,
// and stays open.
UniqueFd clientWith(int port, const std::string& request) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
    if (::write(fd.get(), request.data(), request.size()) != static_cast<ssize_t>(request.size())) return {};
    char buf[512];
    if (::read(fd.get(), buf, sizeof buf) <= 0) return {};
    return fd;
}

TEST(ChildDescriptors, ServerAndTunnelClientGetOnlyTheStandardStreamsWhileTheGatewayServes) {
    AppHarness h;
    const std::string serverFds = h.path("server-fds"), clientFds = h.path("client-fds");
    // A slow stream keeps one exchange in flight through the swap.
    h.llamaServer({{"FDS_FILE", serverFds}, {"STREAM_EVENTS", "100"}, {"STREAM_DELAY_MS", "200"}});
    h.client({{"FDS_FILE", clientFds}});
    h.app->server.setModelPath(h.model("first.gguf"));
    h.app->server.startLlamaServer();
    ASSERT_TRUE(h.rec->waitFor([](const RecordedEvent& e) {
        return e.name == "llama:status" && e.payload.value("status", "") == "running";
    }));
    ASSERT_TRUE(h.app->gateway.startProxy());
    const int port = h.app->gateway.port();

    std::vector<UniqueFd> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(clientWith(port, "GET /health HTTP/1.1\r\nHost: a\r\n\r\n"));
    const std::string body = R"({"stream":true,"messages":[{"role":"user","content":"hi"}]})";
    clients.push_back(clientWith(port, "POST /v1/chat/completions HTTP/1.1\r\nHost: a\r\nContent-Type: "
                                       "application/json\r\nContent-Length: " +
                                           std::to_string(body.size()) + "\r\n\r\n" + body));
    for (const auto& c : clients) ASSERT_TRUE(c) << "a client connection to the gateway";

    // The swap starts a server while those connections are open.
    ::unlink(serverFds.c_str());
    h.app->handleFileDrop(0, 0, {h.model("second.gguf")});
    ASSERT_TRUE(h.rec->waitForLog("Dropped model loaded: second.gguf", std::chrono::seconds(60)));
    // The swap's warm-up may give up on a server still starting (a slow machine, a sanitizer):
    // its list may come a little later.
    ASSERT_TRUE(eventually([&] { return pathExists(serverFds); }, std::chrono::seconds(60)));
    EXPECT_EQ(descriptorsIn(serverFds), (std::set<int>{0, 1, 2}));

    h.app->tunnel.startTunnel();
    ASSERT_TRUE(h.waitStatus("connected"));
    ASSERT_TRUE(pathExists(clientFds));
    EXPECT_EQ(descriptorsIn(clientFds), (std::set<int>{0, 1, 2}));
}

}  // namespace
