// The whole application under Xvfb: the real executable and page, with stand-ins for everything
// beyond this machine (inference server, tunnel client, version server).
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QRect>
#include <QScreen>
#include <gtest/gtest.h>

#include "app/core/settings.hpp"
#include "app/provisioning/release_assets.hpp"
#include "app/provisioning/sha256.hpp"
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

// The window titled "Tolvar" on a display, from `xwininfo -root -tree` (x, y, width, height);
// empty when there is none. (Qt also names a 1x1 helper window after the application: take the
// largest.)
std::optional<QRect> tolvarWindow(const std::vector<std::string>& displayArgs = {}) {
    std::vector<std::string> args = displayArgs;
    args.insert(args.end(), {"-root", "-tree"});
    auto tree = runCapture("xwininfo", args);
    if (!tree) return {};
    static const std::regex line(R"re("Tolvar":.*\s(\d+)x(\d+)[+-]-?\d+[+-]-?\d+\s+\+(-?\d+)\+(-?\d+))re");
    int w = 0, h = 0, x = 0, y = 0;
    for (auto it = std::sregex_iterator(tree->begin(), tree->end(), line); it != std::sregex_iterator(); ++it) {
        const int cw = std::stoi((*it)[1]), ch = std::stoi((*it)[2]);
        if (cw * ch > w * h) w = cw, h = ch, x = std::stoi((*it)[3]), y = std::stoi((*it)[4]);
    }
    if (w < 100 || h < 100) return {};
    return QRect(x, y, w, h);
}

// The window titled "Tolvar" as it is on screen now; a null image when there is none.
QImage grabTolvarWindow() {
    auto window = tolvarWindow();
    if (!window) return {};
    return QGuiApplication::primaryScreen()
        ->grabWindow(0, window->x(), window->y(), window->width(), window->height())
        .toImage();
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


// A second X server with a screen 720 high, as low as many laptops' free area. Xvfb writes its
// display number to -displayfd once it accepts clients.
class LowScreen {
public:
    LowScreen() {
        auto pipe = makePipe();
        if (!pipe) return;
        SpawnOptions options;
        options.program = "Xvfb";
        options.args = {"-displayfd", "1", "-screen", "0", "1280x720x24", "-nolisten", "tcp"};
        options.stdoutFd = std::move(pipe->write);
        auto child = ChildProcess::spawn(std::move(options));
        if (!child) return;
        server_ = *child;
        std::string number;
        pollfd ready{pipe->read.get(), POLLIN, 0};
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            if (::poll(&ready, 1, 1000) <= 0) continue;
            char buffer[16];
            const ssize_t n = ::read(pipe->read.get(), buffer, sizeof buffer);
            if (n <= 0) break;
            number.append(buffer, static_cast<std::size_t>(n));
        }
        if (auto end = number.find('\n'); end != std::string::npos) display_ = ":" + number.substr(0, end);
    }
    ~LowScreen() {
        if (!server_) return;
        server_->kill();
        (void)server_->wait();
    }
    LowScreen(const LowScreen&) = delete;
    LowScreen& operator=(const LowScreen&) = delete;

    const std::string& display() const { return display_; }  // empty when it did not start

private:
    std::shared_ptr<ChildProcess> server_;
    std::string display_;
};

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
                 {"TOLVAR_RELEASES_API_URL", closed},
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
    std::unique_ptr<LowScreen> lowScreen;  // declared before the app, so it outlives it
    std::shared_ptr<ChildProcess> app;
};

TEST_F(AppE2ETest, ReachesConnectedAndShowsBothLinksAsQrCodesAndWhereTheModelRuns) {
    launch();
    ASSERT_TRUE(eventually([&] { return page("!!document.querySelector('.qr-section')") == true; }, 90s))
        << "the page never drew its main screen\n" << log();
    EXPECT_TRUE(shoot("/tmp/tolvar-shot-start.png"));

    // The link carries the key as its first path segment: 22 characters of base64url.
    const std::string prefix = "quillmere://tolvar?link=" + kTunnelURL + "/", suffix = "/v1/chat/completions";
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
    ASSERT_EQ(seen.rfind(prefix, 0), 0u) << seen;
    ASSERT_TRUE(seen.ends_with(suffix)) << seen;
    const std::string key = seen.substr(prefix.size(), seen.size() - prefix.size() - suffix.size());
    EXPECT_EQ(key.size(), 22u) << seen;
    EXPECT_EQ(key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
    // It is shown only inside the code: never in the process's standard error or the page's text.
    EXPECT_EQ(log().find(key), std::string::npos);
    EXPECT_EQ(page("document.body.innerText").get<std::string>().find(key), std::string::npos);
    EXPECT_EQ(page("document.querySelector('.qr-hint').textContent"), "Scan to connect");
    EXPECT_TRUE(shoot("/tmp/tolvar-shot-connected.png"));
    EXPECT_TRUE(pathExists(llamaArgsFile)) << "the inference server stand-in never ran";
    // The stand-in server runs on the CPU here (whatever the line says of replies after that).
    const json where = page("document.querySelector('.runtime-line')?.textContent");
    EXPECT_TRUE(where.is_string() && where.get<std::string>().starts_with("CPU")) << where;

    // "Any phone": the chat page's address with the same key, for a phone's camera.
    ASSERT_EQ(page("document.querySelector('[data-action=\"show-page\"]').click(), true"), true);
    const std::string chatPage = kTunnelURL + "/" + key + "/";
    std::string pageCode;
    ASSERT_TRUE(eventually(
        [&] {
            if (!shoot(probe)) return false;
            pageCode = readQrCode(probe);
            return pageCode == chatPage;
        },
        30s))
        << "on screen: " << pageCode;
    EXPECT_EQ(page("document.querySelector('.qr-hint').textContent"), "Scan to connect");
    EXPECT_EQ(log().find(key), std::string::npos);
    EXPECT_TRUE(shoot("/tmp/tolvar-shot-any-phone.png"));
}

// A first start whose tunnel client cannot be had -- the release service has no such file (404),
// or serves one that is not the pinned archive -- says so in the window with the error's own text
// and "Try again"; once the service has it, "Try again" installs it and the app connects, without a
// restart and without a second server.
struct FailedDownload {
    const char* name;
    std::optional<std::string> served;  // what the release service serves at first; none: no route
    std::string error;                  // after "Failed to download cloudflared: "
    bool endsWithPin;                   // the error ends with the pinned digest
};

// Test listings show the case by name, not as raw bytes.
void PrintTo(const FailedDownload& c, std::ostream* os) { *os << c.name; }

class AppE2EFailedDownload : public AppE2ETest, public ::testing::WithParamInterface<FailedDownload> {};

const std::string kNotTheArchive = "not the pinned archive";
INSTANTIATE_TEST_SUITE_P(
    FirstStart, AppE2EFailedDownload,
    ::testing::Values(FailedDownload{"NoRoute", std::nullopt, "download failed with status: 404", false},
                      FailedDownload{"ADigestMismatch", kNotTheArchive,
                                     "archive failed verification: sha256 " + sha256Hex(kNotTheArchive) + ", expected ",
                                     true}),
    [](const ::testing::TestParamInfo<FailedDownload>& info) { return std::string(info.param.name); });

TEST_P(AppE2EFailedDownload, ShowsItsTextAndTryAgainConnectsOnceTheServiceIsFixed) {
    const FailedDownload& c = GetParam();
    std::filesystem::remove(bin.path() + "/cloudflared");
    const std::string client = readFile(FAKE_CLOUDFLARED);
    const std::string asset = cloudflaredAsset(hostPlatform().value_or(Platform::LinuxX64), Settings{}).url;
    ScopedEnv releases("TOLVAR_RELEASES_BASE_URL", versionServer.url());
    ScopedEnv digest("TOLVAR_CLOUDFLARED_ARCHIVE_SHA256", sha256Hex(client));
    ScopedEnv quickLoad("FAKE_LLAMA_LOAD_MS", "0");
    if (c.served) {
        versionServer.route(asset, [served = *c.served](const FakeRequest& req) { return FakeReply::file(req, served); });
    }
    launch();

    const std::string error = "Failed to download cloudflared: " + c.error + (c.endsWithPin ? sha256Hex(client) : "");
    ASSERT_TRUE(eventually([&] { return page("document.querySelector('.problem-text')?.textContent") == error; }, 120s))
        << "the window shows: " << page("document.body.innerText") << "\n" << log();
    EXPECT_EQ(page("document.querySelector('.problem-title').textContent"), "Something went wrong");
    EXPECT_EQ(page("document.querySelector('img.qr-code')"), nullptr);
    // "Try again" shows whole, where a click lands on it.
    EXPECT_EQ(page(R"js((() => {
        const b = document.querySelector('.try-again');
        const r = b.getBoundingClientRect();
        return b.textContent === 'Try again' && r.bottom <= innerHeight &&
               document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) === b;
    })())js"),
              true);
    // Painted, not only in the page's tree: the window shows more than its background.
    EXPECT_TRUE(eventually(
        [&] {
            const QImage shot = grabTolvarWindow();
            if (shot.isNull()) return false;
            const QRgb background = shot.pixel(2, shot.height() / 2);
            int differing = 0;
            for (int y = 0; y < shot.height(); y += 4)
                for (int x = 0; x < shot.width(); x += 4) differing += shot.pixel(x, y) != background;
            return differing > 500 && shot.save(QStringLiteral("/tmp/tolvar-shot-error.png"), "PNG");
        },
        30s));

    versionServer.route(asset, [client](const FakeRequest& req) { return FakeReply::file(req, client); });
    ASSERT_EQ(page("document.querySelector('.try-again').click(), true"), true);
    const std::string probe = home.path() + "/probe.png";
    std::string seen;
    ASSERT_TRUE(eventually(
        [&] {
            if (!shoot(probe)) return false;
            seen = readQrCode(probe);
            return !seen.empty();
        },
        120s))
        << "no code after Try again; the window shows: " << page("document.body.innerText") << "\n" << log();
    EXPECT_EQ(seen.rfind("quillmere://tolvar?link=" + kTunnelURL + "/", 0), 0u) << seen;
    EXPECT_EQ(page("document.querySelector('.problem')"), nullptr);
    const std::string text = log();
    auto count = [&](const std::string& line) {
        std::size_t n = 0;
        for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("Starting services..."), 2u) << text;
    EXPECT_EQ(count("llama-server started with PID"), 1u) << "no second server\n" << text;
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

// What the public port answers to `bytes`, sent on a new connection: the status, 0 for none.
unsigned askPublicPort(int port, const std::string& bytes) {
    UniqueFd conn = connectLoopback(port);
    if (!conn) return 0;
    for (std::size_t at = 0; at < bytes.size();) {
        const ssize_t n = ::send(conn.get(), bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;  // answered and closed before the end
        at += static_cast<std::size_t>(n);
    }
    std::string reply;
    pollfd ready{conn.get(), POLLIN, 0};
    while (reply.size() < 12 && ::poll(&ready, 1, 10'000) > 0) {
        char buffer[4096];
        const ssize_t n = ::recv(conn.get(), buffer, sizeof buffer, 0);
        if (n <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    return reply.size() >= 12 && reply.starts_with("HTTP/1.") ? static_cast<unsigned>(std::stoi(reply.substr(9, 3))) : 0;
}

// Anyone who knows the tunnel's host name can send the public port a header field longer than
// the HTTP parser can keep, without the key: the app answers it and goes on, serving chats with
// the same code.
TEST_F(AppE2ETest, AFieldTooLongToKeepAtThePublicPortLeavesTheAppServingWithTheSameCode) {
    const std::string edgeFile = home.path() + "/edge-port";
    ScopedEnv quickLoad("FAKE_LLAMA_LOAD_MS", "0"), edge("FAKE_CLOUDFLARED_EDGE_PORT_FILE", edgeFile);
    launch();
    const std::string probe = home.path() + "/probe.png";
    std::string code;
    ASSERT_TRUE(eventually(
        [&] {
            if (!shoot(probe)) return false;
            code = readQrCode(probe);
            return !code.empty();
        },
        120s))
        << log();
    const std::string prefix = "quillmere://tolvar?link=" + kTunnelURL;
    ASSERT_EQ(code.rfind(prefix, 0), 0u) << code;
    const std::string path = code.substr(prefix.size());  // /<key>/v1/chat/completions
    const int port = std::stoi(readFile(edgeFile));

    const std::string big(70'000, 'v');
    const std::string chat = R"({"messages":[{"role":"user","content":"hi"}]})";
    auto post = [&](const std::string& target, const std::string& extra, const std::string& body) {
        return "POST " + target + " HTTP/1.1\r\nHost: " + kTunnelLabel + ".localhost\r\n" + extra +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    EXPECT_EQ(askPublicPort(port, post("/v1/chat/completions", "X-Big: " + big + "\r\n", chat)), 431u);
    EXPECT_EQ(askPublicPort(port, post("/v1/chat/completions", big + ": v\r\n", chat)), 431u);
    EXPECT_EQ(askPublicPort(port, "POST " + path + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                      "5\r\nhello\r\n0\r\nX-Big: " + big + "\r\n\r\n"),
              431u);

    // A few seconds later: still running, still serving, still the same code.
    std::this_thread::sleep_for(3s);
    ASSERT_FALSE(processGone(app->pid())) << log();
    EXPECT_EQ(askPublicPort(port, post(path, "", chat)), 200u) << log();
    ASSERT_TRUE(shoot(probe));
    EXPECT_EQ(readQrCode(probe), code);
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

// On a screen 720 high the window takes the whole height instead of 870, and the page shows the
// code and the log strip whole: inside the window, and what the pointer would hit there.
TEST_F(AppE2ETest, OnALowScreenTheWindowFitsAndTheCodeAndTheLogStripShowWhole) {
    // The fixture's: the app must be gone (TearDown) before its display goes.
    lowScreen = std::make_unique<LowScreen>();
    const LowScreen& screen = *lowScreen;
    ASSERT_FALSE(screen.display().empty()) << "Xvfb did not start";
    ScopedEnv display("DISPLAY", screen.display());
    ScopedEnv quickLoad("FAKE_LLAMA_LOAD_MS", "0");
    launch();
    ASSERT_TRUE(eventually([&] { return page("!!document.querySelector('img.qr-code')?.complete") == true; }, 120s))
        << "no code on the page\n" << log();
    EXPECT_EQ(page("[window.innerWidth, window.innerHeight]"), json({420, 720}));

    const char* whole = R"js(
        ((selector) => {
            const el = document.querySelector(selector);
            if (!el) return 'missing';
            const r = el.getBoundingClientRect();
            if (r.top < 0 || r.left < 0 || r.bottom > innerHeight || r.right > innerWidth)
                return 'outside the window: ' + JSON.stringify(r);
            for (const [x, y] of [[r.left + 2, r.top + 2], [r.right - 2, r.top + 2], [r.left + 2, r.bottom - 2],
                                  [r.right - 2, r.bottom - 2], [(r.left + r.right) / 2, (r.top + r.bottom) / 2]]) {
                const hit = document.elementFromPoint(x, y);
                if (!hit || !(el.contains(hit) || hit.contains(el))) return 'hidden at ' + x + ',' + y;
            }
            return 'whole';
        }))js";
    for (const char* selector : {".qr-container", "img.qr-code", ".qr-hint", ".drop-info", ".log-strip"}) {
        SCOPED_TRACE(selector);
        EXPECT_EQ(page(std::string(whole) + "('" + selector + "')"), "whole");
    }
    // The window itself, as the X server has it.
    auto window = tolvarWindow({"-display", screen.display()});
    ASSERT_TRUE(window) << "no window titled Tolvar on " << screen.display();
    EXPECT_EQ(window->width(), 420);
    EXPECT_EQ(window->height(), 720);
    EXPECT_EQ(window->y(), 0);
}

}  // namespace
