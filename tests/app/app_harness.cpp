#include "app_harness.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "modelserver/gemma3n_gguf.hpp"
#include "support/child_process.hpp"

namespace tolvar::testing {
namespace {

std::string quoted(const std::string& value) {
    std::string out = "'";
    for (char c : value) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

AppHarness::AppHarness(const std::function<void(Settings&)>& tweak) : work_(makeTempDir()) {
    Settings settings = Settings::fromEnvironment();
    settings.gatewayPort = freePort();
    settings.llamaPort = freePort();
    settings.timings.warmupPause = std::chrono::milliseconds(50);
    settings.timings.warmupExchangeLimit = std::chrono::seconds(3);
    settings.timings.tunnelWarmupLimit = std::chrono::seconds(3);
    settings.timings.swapPause = std::chrono::milliseconds(100);
    settings.serverRestart.enabled = false;
    settings.tunnelRestart.enabled = false;
    if (tweak) tweak(settings);
    rec_ = std::make_unique<EventRecorder>();
    rec = rec_.get();
    app_ = std::make_unique<App>(settings);
    app = app_.get();
    app->board.attach(rec);
}

AppHarness::~AppHarness() {
    app_.reset();
    removeTree(work_);
}

void AppHarness::client(const Knobs& knobs) {
    std::string line = "exec env FAKE_CLOUDFLARED_RECORD=" + quoted(recordFile());
    for (const auto& [name, value] : knobs) line += " FAKE_CLOUDFLARED_" + name + "=" + quoted(value);
    line += " " + quoted(FAKE_CLOUDFLARED) + " \"$@\"";
    bin_.script("cloudflared", line);
}

void AppHarness::clientWithAFreshURLEachRun(const Knobs& knobs) {
    std::string counter = quoted(work_ + "/client-runs");
    std::string line = "n=$(( $(cat " + counter + " 2>/dev/null || echo 0) + 1 )); echo $n > " + counter +
                       "\nexec env FAKE_CLOUDFLARED_LABEL=run$n FAKE_CLOUDFLARED_RECORD=" + quoted(recordFile());
    for (const auto& [name, value] : knobs) line += " FAKE_CLOUDFLARED_" + name + "=" + quoted(value);
    line += " " + quoted(FAKE_CLOUDFLARED) + " \"$@\"";
    bin_.script("cloudflared", line);
}

void AppHarness::llamaServer(const Knobs& knobs) {
    std::string line = "echo \"$$ $*\" >> " + quoted(work_ + "/starts.log") + "\nexec env";
    for (const auto& [name, value] : knobs) line += " FAKE_LLAMA_" + name + "=" + quoted(value);
    line += " " + quoted(FAKE_LLAMA_SERVER) + " \"$@\"";
    bin_.script("llama-server", line);
    bin_.script("sysctl", "echo 17179869184");
    bin_.script("vm_stat", "echo 'Pages free: 1.'");
}

std::vector<std::pair<int, std::string>> AppHarness::llamaStarts() const {
    std::vector<std::pair<int, std::string>> out;
    std::string path = work_ + "/starts.log";
    if (!pathExists(path)) return out;
    std::string text = readFile(path);
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        std::size_t blank = line.find(' ');
        if (blank == std::string::npos) continue;
        out.emplace_back(std::atoi(line.c_str()), line.substr(blank + 1));
    }
    return out;
}

std::string AppHarness::model(const std::string& name) const {
    std::string path = work_ + "/" + name;
    // A GGUF header that names its architecture, as a dropped file must have, and no tensors.
    GgufWriter w;
    w.kvStr("general.architecture", "gemma3n");
    writeFile(path, w.header());
    return path;
}

void AppHarness::triggerExit() const { writeFile(exitFile(), "go"); }

std::vector<nlohmann::json> AppHarness::statusEvents() const {
    std::vector<nlohmann::json> out;
    for (const auto& e : rec->named("tunnel:status")) out.push_back(e.payload);
    return out;
}

std::vector<std::string> AppHarness::words() const { return rec->statuses(); }

bool AppHarness::waitStatus(const std::string& word, const std::string& url,
                               std::chrono::milliseconds timeout) const {
    return rec->waitFor(
        [&](const RecordedEvent& e) {
            return e.name == "tunnel:status" && e.payload.value("status", "") == word &&
                   (url.empty() || e.payload.value("url", "") == url);
        },
        timeout);
}

void AppHarness::settle() const {
    settle(app->tunnel.tunnelCmd());
}

void AppHarness::settle(const std::shared_ptr<ChildProcess>& client) const {
    if (client) eventually([&] { return client->exited(); });
    // The exit watcher decides right after the reap; give it a moment to send what it sends.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

int AppHarness::recordedPid() const {
    std::string text = pathExists(recordFile()) ? readFile(recordFile()) : "";
    if (text.rfind("pid ", 0) != 0) return 0;
    return std::atoi(text.c_str() + 4);
}

int listenWithoutAccepting(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool logsInOrder(const std::vector<std::string>& logs, const std::vector<std::string>& needles) {
    std::size_t i = 0;
    for (const auto& entry : logs) {
        if (i < needles.size() && entry.rfind(needles[i], 0) == 0) ++i;
    }
    return i == needles.size();
}

}  // namespace tolvar::testing
