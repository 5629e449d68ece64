// Stand-in for `cloudflared tunnel --url http://localhost:PORT`.
//
// It writes to standard error what the real client writes when it opens a quick tunnel:
// timestamped "INF" lines and a box whose middle line holds https://<label>.<domain>. Like the
// real client it forwards what the edge hands it to its --url origin unchanged, but only when
// asked to play the edge too (the edge is a loopback port here; no TLS, no host name). Knobs
// (environment variables):
//
//   TOLVAR_TUNNEL_DOMAIN              the quick-tunnel domain (default trycloudflare.com)
//   FAKE_CLOUDFLARED_MODE             url (default): print the URL box once
//                                     twice: print it, then after FAKE_CLOUDFLARED_SECOND_DELAY_MS
//                                            (default 0) print it again
//                                     silent: print the banner only, never a URL
//                                     mute: print nothing at all (a client still starting up,
//                                           as the real one is before its first line) until killed
//                                     fail: print the quick-tunnel service failure line, exit 1
//   FAKE_CLOUDFLARED_LABEL            the URL's label (default seasonal-deck-organisms-sf)
//   FAKE_CLOUDFLARED_LABEL2           the label of the second URL in mode twice (default: same)
//   FAKE_CLOUDFLARED_PREFIX_FILE      bytes copied to standard error before anything else
//   FAKE_CLOUDFLARED_EXIT_AFTER_MS    exit after this many milliseconds (after the output) ...
//   FAKE_CLOUDFLARED_EXIT_STATUS      ... with this status (default 0); without EXIT_AFTER_MS the
//                                     client runs until killed
//   FAKE_CLOUDFLARED_EXIT_ON_FILE     exit (with EXIT_STATUS) once this file exists
//   FAKE_CLOUDFLARED_RECORD           file that receives "pid N" and then one line per argument
//   FAKE_CLOUDFLARED_DONE_FILE        file created once all output has been written
//   FAKE_CLOUDFLARED_FDS_FILE         file that receives the descriptors it was started with
//   FAKE_CLOUDFLARED_EDGE_PORT_FILE   listen on a loopback port (written to this file before the
//                                     URL is printed) and relay every connection, byte for byte,
//                                     to the origin named by --url http://127.0.0.1:PORT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "../open_descriptors.hpp"

namespace {

std::string env(const char* name, const std::string& fallback = "") {
    const char* v = std::getenv(name);
    return (v && *v) ? std::string(v) : fallback;
}

long envNumber(const char* name, long fallback) {
    std::string v = env(name);
    return v.empty() ? fallback : std::strtol(v.c_str(), nullptr, 10);
}

void writeAll(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void line(const char* level, const std::string& text) {
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    writeAll(std::string(stamp) + " " + level + " " + text + "\n");
}

void urlBox(const std::string& url) {
    const std::string title = "Your quick Tunnel has been created! Visit it at (it may take some time to be reachable):";
    const std::size_t width = title.size() + 4;
    std::string rule = "+" + std::string(width, '-') + "+";
    line("INF", rule);
    line("INF", "|  " + title + "  |");
    line("INF", "|  " + url + std::string(width > url.size() + 2 ? width - url.size() - 2 : 1, ' ') + "|");
    line("INF", rule);
}

// Copies both ways until either side closes.
void pump(int a, int b) {
    char buf[16 * 1024];
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) break;
        bool done = false;
        for (int i = 0; i < 2 && !done; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                done = true;
                break;
            }
            for (ssize_t off = 0; off < n;) {
                ssize_t w = ::send(fds[1 - i].fd, buf + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
                if (w <= 0) {
                    done = true;
                    break;
                }
                off += w;
            }
        }
        if (done) break;
    }
    ::close(a);
    ::close(b);
}

// The edge's side of the tunnel: connections on a loopback port, each relayed to the origin.
void relayFromEdge(const std::string& portFile, const std::string& origin) {
    const std::string prefix = "http://127.0.0.1:";
    if (origin.rfind(prefix, 0) != 0) return;
    const int originPort = std::atoi(origin.c_str() + prefix.size());
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener, 64) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return;
    }
    std::ofstream(portFile) << ntohs(addr.sin_port) << "\n";
    std::thread([listener, originPort] {
        for (;;) {
            int client = ::accept(listener, nullptr, nullptr);
            if (client < 0) continue;
            int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            to.sin_port = htons(static_cast<uint16_t>(originPort));
            if (::connect(upstream, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
                ::close(upstream);
                ::close(client);
                continue;
            }
            std::thread(pump, client, upstream).detach();
        }
    }).detach();
}

void sleepMs(long ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

int main(int argc, char** argv) {
    fakes::listOpenDescriptors("FAKE_CLOUDFLARED_FDS_FILE");
    if (std::string record = env("FAKE_CLOUDFLARED_RECORD"); !record.empty()) {
        std::ofstream out(record, std::ios::trunc);
        out << "pid " << ::getpid() << "\n";
        for (int i = 1; i < argc; ++i) out << argv[i] << "\n";
    }
    if (std::string prefix = env("FAKE_CLOUDFLARED_PREFIX_FILE"); !prefix.empty()) {
        std::ifstream in(prefix, std::ios::binary);
        writeAll(std::string(std::istreambuf_iterator<char>(in), {}));
    }

    const std::string domain = env("TOLVAR_TUNNEL_DOMAIN", "trycloudflare.com");
    const std::string mode = env("FAKE_CLOUDFLARED_MODE", "url");
    if (mode == "mute") {
        for (;;) ::pause();
    }
    const std::string label = env("FAKE_CLOUDFLARED_LABEL", "seasonal-deck-organisms-sf");
    const std::string target = argc > 3 ? argv[3] : "";

    line("INF", "Thank you for trying Cloudflare Tunnel. Doing so, without a Cloudflare account, is a quick way to "
                "experiment and try it out. However, be aware that these account-less Tunnels have no uptime "
                "guarantee. See https://developers.cloudflare.com/cloudflare-one/connections/connect-apps");
    line("INF", "Requesting new quick Tunnel on " + domain + "...");

    if (mode == "fail") {
        line("ERR", "Error requesting quick Tunnel");
        writeAll("failed to request quick Tunnel: Post \"https://api." + domain +
                 "/tunnel\": dial tcp: lookup api." + domain + ": no such host\n");
        return 1;
    }
    if (std::string edge = env("FAKE_CLOUDFLARED_EDGE_PORT_FILE"); !edge.empty()) relayFromEdge(edge, target);
    if (mode != "silent") {
        urlBox("https://" + label + "." + domain);
        line("INF", "Version 2025.11.1 (Checksum 0000000000000000000000000000000000000000000000000000000000000000)");
        line("INF", "Settings: map[ha-connections:1 protocol:quic url:" + target + "]");
        line("INF", "Registered tunnel connection connIndex=0 connection=00000000-0000-0000-0000-000000000000 "
                    "event=0 ip=198.41.192.7 location=ams01 protocol=quic");
    }
    if (mode == "twice") {
        sleepMs(envNumber("FAKE_CLOUDFLARED_SECOND_DELAY_MS", 0));
        urlBox("https://" + env("FAKE_CLOUDFLARED_LABEL2", label) + "." + domain);
    }

    if (std::string done = env("FAKE_CLOUDFLARED_DONE_FILE"); !done.empty()) std::ofstream(done) << "done\n";

    const int exitStatus = static_cast<int>(envNumber("FAKE_CLOUDFLARED_EXIT_STATUS", 0));
    long exitAfter = envNumber("FAKE_CLOUDFLARED_EXIT_AFTER_MS", -1);
    if (exitAfter >= 0) {
        sleepMs(exitAfter);
        return exitStatus;
    }
    if (std::string file = env("FAKE_CLOUDFLARED_EXIT_ON_FILE"); !file.empty()) {
        while (::access(file.c_str(), F_OK) != 0) sleepMs(10);
        return exitStatus;
    }
    for (;;) ::pause();
}
