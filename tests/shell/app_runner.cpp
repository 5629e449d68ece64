#include "app_runner.hpp"

#include <fcntl.h>

#include <cstdlib>
#include <future>

namespace tolvar::shelltest {

Result<std::shared_ptr<ChildProcess>> startTolvar(const std::string& stderrPath) {
    SpawnOptions options;
    options.program = TOLVAR_EXE;
    options.stderrFd = UniqueFd(open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!options.stderrFd) return fail("cannot open " + stderrPath);
    return ChildProcess::spawn(std::move(options));
}

Status endsWithin(const std::shared_ptr<ChildProcess>& child, std::chrono::seconds limit) {
    auto outcome = std::async(std::launch::async, [child] { return child->wait(); });
    if (outcome.wait_for(limit) == std::future_status::timeout) {
        child->kill();
        outcome.wait();
        return fail("still running");
    }
    return outcome.get();
}

}  // namespace tolvar::shelltest
