// The App record: log, status setters, emitters and the page's queries.
#include <gtest/gtest.h>

#include <thread>

#include "app/app.hpp"
#include "support/test_support.hpp"

using namespace tolvar;
using tolvar::testing::EventRecorder;

namespace {

// Records events and whether the record's lock was free when each was sent.
class LockProbe : public EventRecorder {
public:
    explicit LockProbe(App& app) : app_(app) {}
    void emit(std::string_view event, nlohmann::json payload) override {
        if (app_.mu.try_lock()) {
            app_.mu.unlock();
        } else {
            sentUnderLock = true;
        }
        EventRecorder::emit(event, std::move(payload));
    }
    std::atomic<bool> sentUnderLock{false};

private:
    App& app_;
};

}  // namespace

TEST(Record, InitialQueriesAnswerTheStartingState) {
    App app;
    EXPECT_EQ(app.GetStatus(), "initializing");
    EXPECT_EQ(app.GetQRCode(), "");
    EXPECT_EQ(app.GetLatestLog(), "");
    EXPECT_EQ(app.GetDownloadProgress(), 0);
    EXPECT_EQ(app.GetDownloadingWhat(), "");
    auto update = app.GetUpdateRequired();
    EXPECT_FALSE(update.NeedUpdate);
    EXPECT_EQ(update.Message, "");
    EXPECT_EQ(app.targetPort, 8080);
    EXPECT_EQ(app.llamaPort, 8081);
    EXPECT_EQ(app.llamaStatus, "stopped");
}

TEST(Record, LogKeepsTheNewestHundredOldestFirst) {
    App app;
    for (int i = 1; i <= 150; ++i) app.addLog("message " + std::to_string(i));
    ASSERT_EQ(app.logs.size(), 100u);
    EXPECT_EQ(app.logs.front(), "message 51");
    EXPECT_EQ(app.logs.back(), "message 150");
    EXPECT_EQ(app.GetLatestLog(), "message 150");
}

TEST(Record, NothingIsSentBeforeTheContextIsSetButTheLogAndProgressStillChange) {
    App app;
    EventRecorder rec;
    app.addLog("early");
    app.emitDownloadProgress(42.5);
    app.setError("boom");
    EXPECT_EQ(app.GetLatestLog(), "early");
    EXPECT_EQ(app.GetDownloadProgress(), 42.5);
    EXPECT_EQ(app.GetStatus(), "error");

    app.ctx = &rec;
    app.addLog("late");
    ASSERT_EQ(rec.events().size(), 1u);
    EXPECT_EQ(rec.events()[0].name, "app:log");
    EXPECT_EQ(rec.events()[0].payload, "late");
}

TEST(Record, StatusSettersSendTheirExactPayloads) {
    App app;
    EventRecorder rec;
    app.ctx = &rec;
    app.emitDownloadProgress(17);
    app.setDownloading("llama.cpp");
    EXPECT_EQ(app.GetDownloadProgress(), 0) << "a new download starts from zero";
    EXPECT_EQ(app.GetDownloadingWhat(), "llama.cpp");
    app.setError("Failed to download llama.cpp: nope");
    app.emitLlamaStatus("running", "");
    app.emitDownloadProgress(12.25);

    auto events = rec.events();
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[1].name, "tunnel:status");
    EXPECT_EQ(events[1].payload, (nlohmann::json{{"status", "downloading"}, {"url", "llama.cpp"}, {"data", ""}}));
    EXPECT_EQ(events[2].payload,
              (nlohmann::json{{"status", "error"}, {"url", ""}, {"data", "Failed to download llama.cpp: nope"}}));
    EXPECT_EQ(events[3].name, "llama:status");
    EXPECT_EQ(events[3].payload, (nlohmann::json{{"status", "running"}, {"message", ""}}));
    EXPECT_EQ(events[4].name, "tunnel:download");
    EXPECT_EQ(events[4].payload, 12.25);
    EXPECT_EQ(app.GetStatus(), "error");
    EXPECT_EQ(app.llamaStatus, "stopped") << "setError leaves the model-server status alone";
    EXPECT_TRUE(rec.named("app:log").empty()) << "setError writes no log entry";
}

TEST(Record, EventsAreNeverSentWhileTheLockIsHeld) {
    App app;
    LockProbe probe(app);
    app.ctx = &probe;
    app.addLog("a");
    app.setDownloading("x");
    app.emitDownloadProgress(3);
    app.setError("e");
    app.emitStatus("starting", "", "");
    app.emitLlamaStatus("starting", "");
    EXPECT_EQ(probe.events().size(), 6u);
    EXPECT_FALSE(probe.sentUnderLock);
}

TEST(Record, ConcurrentWritersKeepTheLogBoundedAndLoseNoEvent) {
    App app;
    EventRecorder rec;
    app.ctx = &rec;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&app, t] {
            for (int i = 0; i < 200; ++i) {
                app.addLog("t" + std::to_string(t));
                app.setDownloading("x");
                app.emitDownloadProgress(i);
                (void)app.GetStatus();
                (void)app.GetLatestLog();
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(app.logs.size(), 100u);
    EXPECT_EQ(rec.events().size(), 4u * 200u * 3u);
}
