#include "private_bus.hpp"

#include <poll.h>
#include <unistd.h>

#include <chrono>

#include "support/test_support.hpp"

namespace tolvar::shelltest {

using tolvar::testing::makeTempDir;
using tolvar::testing::removeTree;
using tolvar::testing::writeFile;

PrivateBus::PrivateBus() : dir_(makeTempDir()) {
    writeFile(dir_ + "/bus.conf", R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:path=)" + dir_ + R"(/socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)");
    auto out = makePipe();
    if (!out) return;
    SpawnOptions options;
    options.program = "dbus-daemon";
    options.args = {"--config-file=" + dir_ + "/bus.conf", "--nofork", "--nopidfile", "--nosyslog", "--print-address=1"};
    options.stdoutFd = std::move(out->write);
    options.inheritStderr = true;
    options.leashed = true;
    auto child = ChildProcess::spawn(std::move(options));
    if (!child) return;
    daemon_ = *child;
    // The daemon prints its address once it listens.
    std::string printed;
    pollfd ready{out->read.get(), POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (printed.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        if (::poll(&ready, 1, 1000) <= 0) continue;
        char buffer[256];
        const ssize_t n = ::read(out->read.get(), buffer, sizeof buffer);
        if (n <= 0) break;
        printed.append(buffer, static_cast<std::size_t>(n));
    }
    if (auto end = printed.find('\n'); end != std::string::npos) address_ = printed.substr(0, end);
}

PrivateBus::~PrivateBus() {
    if (daemon_) {
        daemon_->kill();
        (void)daemon_->wait();
    }
    removeTree(dir_);
}

}  // namespace tolvar::shelltest
