// The chat page's host for the browser test (frontend/scripts/chat-browser-test.mjs): the app's
// gateway on loopback, with a key of its own, in front of the stand-in inference server, so a
// real browser can load the embedded chat page and chat through the real door. A test program,
// not the app: it prints the key.
//
// Prints one JSON line: {"origin","key","url","streamLog"} (streamLog: where the stand-in notes
// how each canned reply ended, see tests/fakes/llama_server/main.cpp). Then answers commands
// from standard input, one a line, each with one JSON line:
//   rotate          a new key, as "New link" makes: {"key","url"}
//   upstream down   the stand-in stops; chats get the gateway's 502: {"ok":true}
//   upstream up     a new stand-in on the same port: {"ok":true}
// At the end of standard input it shuts the gateway down and exits.
#include <atomic>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/core/settings.hpp"
#include "app/core/status_board.hpp"
#include "app/gateway/gateway.hpp"
#include "gateway_fixture.hpp"
#include "support/test_support.hpp"

int main() {
    const std::string dir = tolvar::testing::makeTempDir();
    const std::string streamLog = dir + "/streams.jsonl";
    const std::vector<std::string> env = {"FAKE_LLAMA_STREAM_LOG=" + streamLog};
    auto fake = std::make_unique<gateway_test::FakeLlama>(env);
    const int fakePort = fake->port();
    std::atomic<uint16_t> live{static_cast<uint16_t>(fakePort)};

    tolvar::Settings settings = tolvar::Settings::fromEnvironment();
    settings.gatewayPort = tolvar::testing::freePort();
    tolvar::StatusBoard board;
    tolvar::gateway::Gateway gateway(
        settings, board, [] { return 8192; }, [&] { return static_cast<int64_t>(fakePort); },
        [&] { return live.load(); });
    if (!gateway.startProxy()) {
        std::fprintf(stderr, "the gateway did not start\n");
        return 1;
    }
    const std::string origin = "http://127.0.0.1:" + std::to_string(gateway.port());
    auto say = [](const nlohmann::json& line) { std::cout << line.dump() << std::endl; };
    auto keyed = [&] {
        const std::string key = gateway.linkKey().current().key;
        return nlohmann::json{{"key", key}, {"url", origin + "/" + key + "/"}};
    };
    nlohmann::json first = keyed();
    first["origin"] = origin;
    first["streamLog"] = streamLog;
    say(first);

    for (std::string command; std::getline(std::cin, command);) {
        if (command == "rotate") {
            gateway.linkKey().rotate();
            say(keyed());
        } else if (command == "upstream down") {
            live = 0;
            fake.reset();
            say({{"ok", true}});
        } else if (command == "upstream up") {
            fake = std::make_unique<gateway_test::FakeLlama>(env, fakePort);
            live = static_cast<uint16_t>(fakePort);
            say({{"ok", true}});
        } else {
            say({{"error", "unknown command"}});
        }
    }
    gateway.shutdown();
    fake.reset();
    tolvar::testing::removeTree(dir);
    return 0;
}
