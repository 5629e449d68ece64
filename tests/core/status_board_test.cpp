// The status board: log, status transitions, events and the page's queries; nothing after close.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/orchestration/app.hpp"
#include "support/test_support.hpp"

using namespace tolvar;
using tolvar::testing::EventRecorder;

namespace {

// Reads the board from inside every send: a send made while the board's lock is held would
// deadlock here instead of passing.
class ReentrantProbe : public EventRecorder {
public:
    explicit ReentrantProbe(StatusBoard& board) : board_(board) {}
    void emit(std::string_view event, nlohmann::json payload) override {
        (void)board_.status();
        (void)board_.latestLog();
        EventRecorder::emit(event, std::move(payload));
    }

private:
    StatusBoard& board_;
};

}  // namespace

TEST(StatusBoard, InitialQueriesAnswerTheStartingState) {
    App app;
    EXPECT_EQ(app.GetStatus(), "initializing");
    EXPECT_EQ(app.GetQRCode(), "");
    EXPECT_EQ(app.GetLatestLog(), "");
    EXPECT_EQ(app.GetDownloadProgress(), 0);
    EXPECT_EQ(app.GetDownloadingWhat(), "");
    auto update = app.GetUpdateRequired();
    EXPECT_FALSE(update.NeedUpdate);
    EXPECT_EQ(update.Message, "");
    EXPECT_EQ(app.settings.gatewayPort, 8080);
    EXPECT_EQ(app.settings.llamaPort, 8081);
    EXPECT_EQ(app.board.llamaStatus(), "stopped");
}

TEST(StatusBoard, LogKeepsTheNewestHundredOldestFirst) {
    StatusBoard board;
    for (int i = 1; i <= 150; ++i) board.addLog("message " + std::to_string(i));
    auto lines = board.logLines();
    ASSERT_EQ(lines.size(), 100u);
    EXPECT_EQ(lines.front(), "message 51");
    EXPECT_EQ(lines.back(), "message 150");
    EXPECT_EQ(board.latestLog(), "message 150");
}

TEST(StatusBoard, NothingIsSentBeforeTheContextIsSetButTheLogAndProgressStillChange) {
    StatusBoard board;
    EventRecorder rec;
    board.addLog("early");
    board.setProgress(42.5);
    board.setError("boom");
    EXPECT_EQ(board.latestLog(), "early");
    EXPECT_EQ(board.downloadProgress(), 42.5);
    EXPECT_EQ(board.status(), "error");

    board.attach(&rec);
    board.addLog("late");
    ASSERT_EQ(rec.events().size(), 1u);
    EXPECT_EQ(rec.events()[0].name, "app:log");
    EXPECT_EQ(rec.events()[0].payload, "late");
}

TEST(StatusBoard, TransitionsSendTheirExactPayloads) {
    StatusBoard board;
    EventRecorder rec;
    board.attach(&rec);
    board.setProgress(17);
    board.setDownloading("llama.cpp");
    EXPECT_EQ(board.downloadProgress(), 0) << "a new download starts from zero";
    EXPECT_EQ(board.downloadingWhat(), "llama.cpp");
    board.setError("Failed to download llama.cpp: nope");
    board.setLlamaStatus(llama::Running, "");
    board.setProgress(12.25);
    board.publish(board.warmingUpNotice("https://a.example"));
    board.publish(board.connectedNotice(std::string("data:code"), std::string("data:page")));

    auto events = rec.events();
    ASSERT_EQ(events.size(), 7u);
    EXPECT_EQ(events[1].name, "tunnel:status");
    EXPECT_EQ(events[1].payload, (nlohmann::json{{"status", "downloading"}, {"url", "llama.cpp"}, {"data", ""}}));
    EXPECT_EQ(events[2].payload,
              (nlohmann::json{{"status", "error"}, {"url", ""}, {"data", "Failed to download llama.cpp: nope"}}));
    EXPECT_EQ(events[3].name, "llama:status");
    EXPECT_EQ(events[3].payload, (nlohmann::json{{"status", "running"}, {"message", ""}}));
    EXPECT_EQ(events[4].name, "tunnel:download");
    EXPECT_EQ(events[4].payload, 12.25);
    EXPECT_EQ(events[5].payload, (nlohmann::json{{"status", "warming_up"}, {"url", "https://a.example"}, {"data", ""}}));
    // "data" keeps the companion app's code; the chat page's comes beside it.
    EXPECT_EQ(events[6].payload, (nlohmann::json{{"status", "connected"},
                                                 {"url", "https://a.example"},
                                                 {"data", "data:code"},
                                                 {"pageData", "data:page"}}));
    EXPECT_EQ(board.status(), "connected");
    EXPECT_EQ(board.qrCode(), "data:code");
    EXPECT_EQ(board.chatPageCode(), "data:page");
    EXPECT_EQ(board.llamaStatus(), "running");
    EXPECT_TRUE(rec.named("app:log").empty()) << "setError writes no log entry";
}

// What a page that loads late asks for: the failure's text while it is the status, the model
// server's word with its message, both codes (a code that could not be made keeps the last).
TEST(StatusBoard, KeepsWhatALatePageNeedsForAsLongAsItIsTrue) {
    StatusBoard board;
    EventRecorder rec;
    board.attach(&rec);
    EXPECT_EQ(board.error(), "");
    board.setError("Failed to download llama.cpp: download failed with status: 404");
    EXPECT_EQ(board.error(), "Failed to download llama.cpp: download failed with status: 404");
    board.setDownloading("llama.cpp");
    EXPECT_EQ(board.error(), "") << "the next status ends the failure";
    board.setError("Failed to download cloudflared: x");
    board.markStopped();
    EXPECT_EQ(board.error(), "");

    board.setLlamaStatus(llama::Error, "Failed to prepare model: no space");
    EXPECT_EQ(board.llamaReport().status, "error");
    EXPECT_EQ(board.llamaReport().message, "Failed to prepare model: no space");
    board.markLlamaStopped();
    EXPECT_EQ(board.llamaReport().status, "stopped");
    EXPECT_EQ(board.llamaReport().message, "") << "a stop without an event leaves no old message";

    board.publish(board.warmingUpNotice("https://a.example"));
    board.publish(board.connectedNotice(std::string("data:app1"), std::string("data:page1")));
    board.publish(board.connectedNotice(std::nullopt, std::nullopt));
    EXPECT_EQ(rec.named("tunnel:status").back().payload,
              (nlohmann::json{{"status", "connected"}, {"url", "https://a.example"}, {"data", ""}, {"pageData", ""}}));
    EXPECT_EQ(board.qrCode(), "data:app1");
    EXPECT_EQ(board.chatPageCode(), "data:page1");
    // A new link replaces both, and says so while connected; after a swap both come again.
    board.publish(board.newCodeNotice("data:app2", "data:page2"));
    board.publish(board.reconnectedNotice(true));
    auto status = rec.named("tunnel:status");
    for (std::size_t i : {status.size() - 2, status.size() - 1}) {
        EXPECT_EQ(status[i].payload, (nlohmann::json{{"status", "connected"},
                                                     {"url", "https://a.example"},
                                                     {"data", "data:app2"},
                                                     {"pageData", "data:page2"}}));
    }
}

TEST(StatusBoard, EventsAreNeverSentWhileTheLockIsHeld) {
    StatusBoard board;
    ReentrantProbe probe(board);
    board.attach(&probe);
    board.addLog("a");
    board.setDownloading("x");
    board.setProgress(3);
    board.setError("e");
    board.setStarting();
    board.setLlamaStatus(llama::Starting, "");
    board.modelLoading("m.gguf");
    board.setUpdateRequired("update");
    EXPECT_EQ(probe.events().size(), 8u);
}

TEST(StatusBoard, ConcurrentWritersKeepTheLogBoundedAndLoseNoEvent) {
    StatusBoard board;
    EventRecorder rec;
    board.attach(&rec);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&board, t] {
            for (int i = 0; i < 200; ++i) {
                board.addLog("t" + std::to_string(t));
                board.setDownloading("x");
                board.setProgress(i);
                (void)board.status();
                (void)board.latestLog();
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(board.logLines().size(), 100u);
    EXPECT_EQ(rec.events().size(), 4u * 200u * 3u);
}

// A send that is under way when close() is called finishes before close() returns, and no
// status event is sent afterwards (log lines still are).
TEST(StatusBoard, CloseWaitsForASendUnderWayAndSilencesEverythingAfter) {
    struct SlowShell : EventRecorder {
        std::promise<void> entered;
        std::shared_future<void> release;
        std::atomic<bool> finished{false};
        void emit(std::string_view event, nlohmann::json payload) override {
            if (event == "llama:status" && payload.at("message") == "slow") {
                entered.set_value();
                release.wait();
                finished = true;
            }
            EventRecorder::emit(event, std::move(payload));
        }
    } shell;
    std::promise<void> go;
    shell.release = go.get_future().share();
    StatusBoard board;
    board.attach(&shell);

    std::thread sender([&] { board.setLlamaStatus(llama::Starting, "slow"); });
    shell.entered.get_future().wait();
    auto closed = std::async(std::launch::async, [&] {
        board.close();
        return shell.finished.load();
    });
    EXPECT_EQ(closed.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
        << "close() returned while a send was still inside the shell";
    go.set_value();
    EXPECT_TRUE(closed.get());
    sender.join();

    board.setError("after");
    board.setLlamaStatus(llama::Running, "");
    board.setProgress(50);
    board.publish(board.warmingUpNotice("https://a.example"));
    board.addLog("after");
    auto events = shell.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "llama:status");
    EXPECT_EQ(events[1].name, "app:log") << "the log goes on";
    EXPECT_EQ(board.status(), "warming_up") << "the board itself still changes";
}
