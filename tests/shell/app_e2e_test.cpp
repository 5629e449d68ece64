// The whole application under Xvfb: the real executable and page, with stand-ins for everything
// beyond this machine (inference server, tunnel client, version server).
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <regex>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <gtest/gtest.h>

#include "app_runner.hpp"
#include "devtools.hpp"
#include "fakes/http_server/fake_http_server.hpp"
#include "support/child_process.hpp"
#include "support/process_identity.hpp"
#include "support/test_support.hpp"

using namespace tolvar;
using namespace tolvar::testing;
using namespace tolvar::shelltest;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

// A Qt client of the same X display, to photograph the app's window.
class QtGuiEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "test_app_e2e";
        static char* argv[] = {name, nullptr};
        new QGuiApplication(argc, argv);
    }
};
[[maybe_unused]] const auto* const kQtGui = ::testing::AddGlobalTestEnvironment(new QtGuiEnvironment);

constexpr char kTunnelLabel[] = "shell-e2e-check";
// The stand-in tunnel client announces https://<label>.<TOLVAR_TUNNEL_DOMAIN>; under "localhost"
// the tunnel warm-up is refused at once on loopback instead of waiting on name resolution.
const std::string kTunnelURL = std::string("https://") + kTunnelLabel + ".localhost";

// The window titled "Tolvar" as it is on screen now; a null image when there is none. (Qt also
// names a 1x1 helper window after the application: take the largest.)
QImage grabTolvarWindow() {
    auto tree = runCapture("xwininfo", {"-root", "-tree"});
    if (!tree) return {};
    static const std::regex line(R"re("Tolvar":.*\s(\d+)x(\d+)[+-]-?\d+[+-]-?\d+\s+\+(-?\d+)\+(-?\d+))re");
    int w = 0, h = 0, x = 0, y = 0;
    for (auto it = std::sregex_iterator(tree->begin(), tree->end(), line); it != std::sregex_iterator(); ++it) {
        const int cw = std::stoi((*it)[1]), ch = std::stoi((*it)[2]);
        if (cw * ch > w * h) w = cw, h = ch, x = std::stoi((*it)[3]), y = std::stoi((*it)[4]);
    }
    if (w < 100 || h < 100) return {};
    return QGuiApplication::primaryScreen()->grabWindow(0, x, y, w, h).toImage();
}

// The text of the QR code in a PNG, or empty when zbarimg finds none.
std::string readQrCode(const std::string& png) {
    auto out = runCapture("zbarimg", {"--raw", "-q", png});
    if (!out) return {};
    std::string text = *out;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// True when the process is gone (or only a zombie waiting to be reaped).
bool processGone(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
#ifdef __linux__
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
#else
    auto state = runCapture("ps", {"-o", "stat=", "-p", std::to_string(pid)});
    return state && state->find('Z') != std::string::npos;
#endif
}

class AppE2ETest : public ::testing::Test {
protected:
    void SetUp() override {
#ifdef TOLVAR_STAND_IN_PAGE
        GTEST_FAIL() << "the app was built with the stand-in page; build the page first "
                        "(scripts/test does, or `npm run build` in frontend/) and build again";
#endif
        std::filesystem::create_directories(home.dataDir() + "/models");
        writeFile(home.dataDir() + "/models/gemma-3n-E4B-it-Q4_K_M.gguf", "GGUF stand-in model");
        bin.link("llama-server", FAKE_LLAMA_SERVER);
        bin.link("cloudflared", FAKE_CLOUDFLARED);
        trustTestCa();
        versionServer.route("/tolvar.txt", [this](const FakeRequest&) { return FakeReply::text(200, minVersion); });
        const std::string closed = "http://127.0.0.1:" + std::to_string(freePort());
        devtoolsPort = freePort();
        llamaArgsFile = home.path() + "/llama-args.json";
        logPath = home.path() + "/stderr.log";
        for (auto [name, value] : std::initializer_list<std::pair<const char*, std::string>>{
                 {"TOLVAR_VERSION_BASE_URL", versionServer.url()},
                 {"TOLVAR_HUB_BASE_URL", closed},
                 {"TOLVAR_RELEASES_BASE_URL", closed},
                 {"TOLVAR_TUNNEL_DOMAIN", "localhost"},
                 {"FAKE_CLOUDFLARED_LABEL", kTunnelLabel},
                 {"FAKE_LLAMA_ARGS_FILE", llamaArgsFile},
                 // A server that loads for a while keeps the page on its warm-up screen at first.
                 {"FAKE_LLAMA_LOAD_MS", "15000"},
                 {"QTWEBENGINE_REMOTE_DEBUGGING", "127.0.0.1:" + std::to_string(devtoolsPort)},
             })
            env.push_back(std::make_unique<ScopedEnv>(name, value));
    }

    void TearDown() override {
        if (!app) return;
        ::kill(app->pid(), SIGTERM);
        Status ended = endsWithin(app, 60s);
        EXPECT_TRUE(ended.has_value()) << ended.error().text() << "\n" << log();
        // The shutdown hook killed the inference server the app had started.
        if (pathExists(llamaArgsFile)) {
            const pid_t llama = json::parse(readFile(llamaArgsFile)).value("pid", 0);
            ASSERT_GT(llama, 0);
            EXPECT_TRUE(eventually([&] { return processGone(llama); }, 10s)) << "llama-server survived the app";
            if (!processGone(llama)) ::kill(llama, SIGKILL);
        }
    }

    void launch() {
        auto child = startTolvar(logPath);
        ASSERT_TRUE(child) << child.error().text();
        app = *child;
    }
    std::string log() const { return pathExists(logPath) ? readFile(logPath) : ""; }
    json page(const std::string& expression) {
        return evaluateInPage(devtoolsPort, expression).value_or(json());
    }
    // Saves the window as a PNG; false when it could not be photographed.
    bool shoot(const std::string& path) {
        QImage shot = grabTolvarWindow();
        return !shot.isNull() && shot.save(QString::fromStdString(path), "PNG");
    }

    TempHome home;
    PathDir bin;
    FakeHttpServer versionServer{FakeHttpServer::Scheme::Https};
    std::string minVersion = "1";
    std::vector<std::unique_ptr<ScopedEnv>> env;
    int devtoolsPort = 0;
    std::string llamaArgsFile;
    std::string logPath;
    std::shared_ptr<ChildProcess> app;
};

TEST_F(AppE2ETest, ReachesConnectedAndShowsTheDeepLinkAsAQrCode) {
    launch();
    ASSERT_TRUE(eventually([&] { return page("!!document.querySelector('.qr-section')") == true; }, 90s))
        << "the page never drew its main screen\n" << log();
    EXPECT_TRUE(shoot("/tmp/tolvar-shot-start.png"));

    const std::string expected = "quillmere://tolvar?link=" + kTunnelURL + "/v1/chat/completions";
    const std::string probe = home.path() + "/probe.png";
    std::string seen;
    const bool scanned = eventually(
        [&] {
            if (!shoot(probe)) return false;
            seen = readQrCode(probe);
            return !seen.empty();
        },
        120s);
    ASSERT_TRUE(scanned) << "no QR code on screen; page status: " << page("document.querySelector('.qr-hint') && "
                                                                         "document.querySelector('.qr-hint').textContent")
                         << "\n" << log();
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(page("document.querySelector('.qr-hint').textContent"), "Scan to connect");
    EXPECT_TRUE(shoot("/tmp/tolvar-shot-connected.png"));
    EXPECT_TRUE(pathExists(llamaArgsFile)) << "the inference server stand-in never ran";
}

// However the app ends -- here SIGKILL during "connected", as a crash or Force Quit would -- the
// server and the tunnel client end with it: nothing keeps the port, the memory or the public URL.
TEST_F(AppE2ETest, KilledWhileConnectedItLeavesNoChildRunning) {
    const std::string clientRecord = home.path() + "/cloudflared-record";
    ScopedEnv quickLoad("FAKE_LLAMA_LOAD_MS", "0"), record("FAKE_CLOUDFLARED_RECORD", clientRecord);
    launch();
    ASSERT_TRUE(eventually(
        [&] {
            return page("document.querySelector('.qr-hint') && document.querySelector('.qr-hint').textContent") ==
                   "Scan to connect";
        },
        120s))
        << log();
    const pid_t server = json::parse(readFile(llamaArgsFile)).value("pid", 0);
    pid_t client = 0;
    std::sscanf(readFile(clientRecord).c_str(), "pid %d", &client);
    ASSERT_GT(server, 0);
    ASSERT_GT(client, 0);
    const auto serverWas = processIdentity(server), clientWas = processIdentity(client);
    ASSERT_TRUE(serverWas && clientWas) << "both children run while connected";

    ASSERT_EQ(::kill(app->pid(), SIGKILL), 0);
    EXPECT_EQ(app->wait().error().text(), "signal: killed");
    app.reset();  // nothing left for TearDown to quit
    auto gone = [](pid_t pid, const ProcessIdentity& was) { return processIdentity(pid) != was; };
    EXPECT_TRUE(eventually([&] { return gone(server, *serverWas) && gone(client, *clientWas); }, 5s))
        << "still running five seconds after the app was killed: " << (gone(server, *serverWas) ? "" : "the server ")
        << (gone(client, *clientWas) ? "" : "the tunnel client");
    for (auto [pid, was] : {std::pair{server, *serverWas}, std::pair{client, *clientWas}})
        if (!gone(pid, was)) ::kill(pid, SIGKILL);
}

TEST_F(AppE2ETest, AnOutdatedAppShowsTheUpdateScreenAndStartsNothing) {
    minVersion = "2";
    launch();
    ASSERT_TRUE(eventually(
        [&] {
            return page("document.querySelector('.update-required-title') && "
                        "document.querySelector('.update-required-title').textContent") == "Update required";
        },
        90s))
        << log();
    EXPECT_NE(log().find("Update required: min=2 app=1"), std::string::npos) << log();
    EXPECT_EQ(page("document.querySelector('.qr-section')"), nullptr);
    // The gate returned before the pipeline: no server was started and nothing listens on 8080.
    EXPECT_FALSE(pathExists(llamaArgsFile));
    EXPECT_EQ(log().find("Starting services..."), std::string::npos);
    EXPECT_TRUE(shoot("/tmp/tolvar-shot-update.png"));
}

}  // namespace
