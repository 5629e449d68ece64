// Files dropped on the window that cannot serve, through the app with the stand-in llama-server as
// a real child and the real gateway in front of it: each is refused before the running server is
// touched, or, when only the server can tell (an architecture it has no code for), the model that
// ran before is started again. Either way a chat answers from that model afterwards, and quit
// still ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/capability.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include "modelserver/gemma3n_gguf.hpp"
#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/http_client.hpp"
#include "app_harness.hpp"

using namespace tolvar;
using namespace tolvar::testing;

namespace {

// A chat through the gateway with the link's key: the status and the model that answered.
std::pair<long, std::string> chat(const AppHarness& h) {
    auto reply = http::fetch({.method = "POST",
                              .url = "http://127.0.0.1:" + std::to_string(h.app->gateway.port()) + "/" +
                                     h.app->gateway.linkKey().current().key + "/v1/chat/completions",
                              .headers = {{"Content-Type", "application/json"}},
                              .body = R"({"messages":[{"role":"user","content":"hi"}]})",
                              .timeout = std::chrono::seconds(20)});
    if (!reply) return {0, reply.error().text()};
    auto body = nlohmann::json::parse(reply->body, nullptr, false);
    return {reply->status, body.is_object() ? body.value("model", "") : reply->body};
}

// The model that serves before the drops: `first` running, the gateway in front of it, a chat
// answered by it.
void serveFirst(AppHarness& h, const std::string& first) {
    h.app->server.setModelPath(first);
    h.app->server.startLlamaServer();
    ASSERT_TRUE(h.rec->waitFor([](const RecordedEvent& e) {
        return e.name == "llama:status" && e.payload.value("status", "") == "running";
    }));
    ASSERT_TRUE(h.app->gateway.startProxy());
    ASSERT_EQ(chat(h), std::make_pair(200L, std::string("first.gguf")));
}

// A projector file (mmproj): a GGUF header the app's check accepts, of an architecture the
// server has no code for, so only the server can tell that it is no model.
void writeProjector(const std::string& path) {
    GgufWriter projector;
    projector.kvStr("general.architecture", "clip");
    projector.kvU32("clip.vision.block_count", 2);
    projector.tensor("v.patch_embd.weight", {64, 64}, GgufWriter::F16);
    writeFile(path, projector.header() + std::string(projector.dataBytes(), '\0'));
}

// The stand-in's reason, in its own words, for a projector.
const std::string kNoClipCode =
    "llama_model_load: error loading model: error loading model architecture: unknown model architecture: 'clip'";

// Messages the page was told with "llama:status", and the status word each came with.
std::vector<std::pair<std::string, std::string>> llamaMessages(const AppHarness& h) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : h.rec->named("llama:status")) {
        if (!e.payload.value("message", "").empty()) out.emplace_back(e.payload["status"], e.payload["message"]);
    }
    return out;
}

#ifdef __linux__
// Root reads a file whatever its mode says. While one of these lives, this thread, and the
// threads it starts (the swap's, at the drop), go without the two capabilities that allow it,
// as a user's process does; the file's own mode then decides, as it would for the user.
class WithoutReadingAnyFile {
public:
    WithoutReadingAnyFile() {
        if (::syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        active_ = ::syscall(SYS_capset, &header_, reduced) == 0;
    }
    ~WithoutReadingAnyFile() {
        if (active_) ::syscall(SYS_capset, &header_, saved_);
    }
    bool active() const { return active_; }

private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool active_ = false;
};
#endif

TEST(ModelSwap, ADropThatCannotServeLeavesThePreviousModelAnswering) {
    AppHarness h;
    h.llamaServer();
    const std::string first = h.model("first.gguf");
    ASSERT_NO_FATAL_FAILURE(serveFirst(h, first));

    // The files, each refused for its own reason; the last one is a projector file, which the
    // server cannot load as a model, and only the server can tell.
    writeFile(h.path("notes.gguf"), "These are my notes, not a model.\n");
    writeFile(h.path("truncated.gguf"), gemma3nE4B({.vocabStrings = 262144}).header().substr(0, 65536));
    {
        std::string lying = "GGUF";
        const uint32_t version = 3;
        const uint64_t tensors = 1ULL << 40, keys = 0;
        lying.append(reinterpret_cast<const char*>(&version), 4);
        lying.append(reinterpret_cast<const char*>(&tensors), 8);
        lying.append(reinterpret_cast<const char*>(&keys), 8);
        writeFile(h.path("lying.gguf"), lying);
    }
    writeFile(h.path("empty.gguf"), "");
    ASSERT_EQ(::mkfifo(h.path("pipe.gguf").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(h.path("folder.gguf").c_str(), 0755), 0);
    const std::string locked = h.model("locked.gguf");
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    {
        // llama.cpp prints the name into its log as it is: its second line would be the GPU
        // build's own word that it found no GPU.
        GgufWriter spoofing;
        spoofing.kvStr("general.architecture", "gemma3n");
        spoofing.kvStr("general.name", "Gemma\nwarning: no usable GPU found");
        writeFile(h.path("spoofing.gguf"), spoofing.header());
    }
    writeProjector(h.path("mmproj-F16.gguf"));

    const std::string refused = "Dropped file is not a usable model: ";
    struct Row {
        std::string file;
        std::string told;  // the log line and the page's message
        bool withoutReadingAnyFile = false;
    };
    const std::vector<Row> rows = {
        {"notes.gguf", refused + "its GGUF header does not read: not a GGUF file"},
        {"truncated.gguf", refused + "its GGUF header does not read: the file ends at byte 65536 inside the header"},
        {"lying.gguf", refused + "its GGUF header does not read: 1099511627776 tensors are more than this reader takes"},
        {"empty.gguf", refused + "its GGUF header does not read: not a GGUF file"},
        {"pipe.gguf", refused + "it is a named pipe"},
        {"folder.gguf", refused + "it is a folder"},
        {"locked.gguf", refused + "cannot read it: Permission denied", true},
        {"spoofing.gguf",
         refused + "its metadata holds a line that the server's log would show as one of its own (general.name)"},
        {"mmproj-F16.gguf", "Dropped model failed to load: mmproj-F16.gguf: " + kNoClipCode + "; back to first.gguf"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        auto before = h.app->server.llamaCmd();
        ASSERT_TRUE(before);
        h.rec->clear();
        if (row.withoutReadingAnyFile && ::geteuid() == 0) {
#ifdef __linux__
            WithoutReadingAnyFile user;
            if (!user.active()) {
                ADD_FAILURE() << "cannot give up reading any file as root here; the row is not checked";
                continue;
            }
            h.app->handleFileDrop(0, 0, {h.path(row.file)});
#else
            GTEST_LOG_(INFO) << "as root, every file reads: the unreadable file's row is skipped";
            continue;
#endif
        } else {
            h.app->handleFileDrop(0, 0, {h.path(row.file)});
        }
        ASSERT_TRUE(h.rec->waitFor([&](const RecordedEvent& e) {
            return e.name == "llama:status" && e.payload.value("message", "") == row.told;
        })) << "last log: " << h.app->GetLatestLog();
        // The last word to the page is the drop's, with the server's status as it is.
        EXPECT_EQ(llamaMessages(h).back(), std::make_pair(std::string("running"), row.told));

        const bool refusedBeforeAnyChange = row.told.starts_with(refused);
        if (refusedBeforeAnyChange) {
            // Nothing was stopped, started or announced: the same server serves.
            EXPECT_EQ(llamaMessages(h).size(), 1u);
            EXPECT_TRUE(logsInOrder(h.rec->logs(), {"Loading dropped model: " + h.path(row.file), row.told}));
            EXPECT_EQ(h.app->server.llamaCmd(), before);
            EXPECT_FALSE(before->exited());
            EXPECT_TRUE(h.rec->named("tunnel:status").empty());
            EXPECT_TRUE(h.rec->named("app:modelLoading").empty());
        } else {
            // The server said why (its own lines are in the log, and its reason is the app's), and the
            // one before came back.
            EXPECT_TRUE(logsInOrder(h.rec->logs(),
                                    {"Loading dropped model: " + h.path(row.file), "startLlamaServer() called",
                                     "[llama] " + kNoClipCode, "Dropped model failed to load: mmproj-F16.gguf: " + kNoClipCode,
                                     "startLlamaServer() called", "Back to the previous model: first.gguf",
                                     "Model warmup completed"}));
            EXPECT_TRUE(before->exited());
            EXPECT_TRUE(h.rec->named("app:modelLoaded").empty());
        }
        EXPECT_EQ(h.app->server.modelPath(), first);
        EXPECT_EQ(chat(h), std::make_pair(200L, std::string("first.gguf")));
    }
    // The first model and the projector's failed server were all that ever ran: no drop but the
    // projector got as far as a server.
    auto starts = h.llamaStarts();
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_NE(starts[1].second.find("-m " + h.path("mmproj-F16.gguf") + " "), std::string::npos) << starts[1].second;
    EXPECT_NE(starts[2].second.find("-m " + first + " "), std::string::npos) << starts[2].second;

    // Quit ends whatever was dropped, the named pipe included (a generous bound, not a speed).
    auto quit = std::async(std::launch::async, [&] { h.app->shutdown(nullptr); });
    ASSERT_EQ(quit.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "shutdown hangs";
    EXPECT_TRUE(h.app->server.llamaCmd()->exited());
}

// Models that do not load, dropped in quick succession: the second drop is accepted while the
// first one's server still loads, so the model path names the first dropped file then. What comes
// back is the model that last served, not that file.
TEST(ModelSwap, QuickDropsThatDoNotLoadGiveBackTheModelThatLastServed) {
    AppHarness h;
    // Every server loads for a while: the second drop comes while the first dropped one loads.
    h.llamaServer({{"LOAD_MS", "1000"}});
    const std::string first = h.model("first.gguf");
    ASSERT_NO_FATAL_FAILURE(serveFirst(h, first));

    const std::string a = h.path("mmproj-a.gguf"), b = h.path("mmproj-b.gguf");
    writeProjector(a);
    writeProjector(b);
    h.rec->clear();
    h.app->handleFileDrop(0, 0, {a});
    ASSERT_TRUE(eventually([&] { return h.app->server.modelPath() == a; }));
    h.app->handleFileDrop(0, 0, {b});

    const std::string told = "Dropped model failed to load: mmproj-b.gguf: " + kNoClipCode + "; back to first.gguf";
    ASSERT_TRUE(h.rec->waitFor(
        [&](const RecordedEvent& e) {
            return e.name == "llama:status" && e.payload.value("message", "").starts_with("Dropped model failed to load: mmproj-b.gguf");
        },
        std::chrono::seconds(60)))
        << "last log: " << h.app->GetLatestLog();
    EXPECT_EQ(llamaMessages(h).back(), std::make_pair(std::string("running"), told));
    EXPECT_EQ(h.app->server.modelPath(), first);
    EXPECT_EQ(chat(h), std::make_pair(200L, std::string("first.gguf")));
    // Each dropped file was launched once, for its own drop, and never given back; the last server
    // launched is the first model's. (From the app's log: a server killed at once may not have
    // recorded its start.)
    std::vector<std::string> launched;
    for (const auto& l : h.rec->logs()) {
        if (l.starts_with("Starting: ")) launched.push_back(l);
    }
    auto launchesOf = [&](const std::string& model) {
        return std::count_if(launched.begin(), launched.end(),
                             [&](const std::string& l) { return l.find(" [-m " + model + " ") != std::string::npos; });
    };
    EXPECT_EQ(launchesOf(a), 1);
    EXPECT_EQ(launchesOf(b), 1);
    ASSERT_FALSE(launched.empty());
    EXPECT_NE(launched.back().find(" [-m " + first + " "), std::string::npos) << launched.back();
}

}  // namespace
