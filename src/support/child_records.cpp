#include "support/child_records.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "support/files.hpp"
#include "support/process_identity.hpp"

namespace tolvar {
namespace {

using json = nlohmann::json;

json toJson(pid_t pid, const ProcessIdentity& id) {
    return {{"pid", static_cast<long long>(pid)}, {"program", id.program}, {"start", id.startTime}};
}

struct Recorded {
    pid_t pid = 0;
    ProcessIdentity identity;
};

std::optional<Recorded> fromJson(const json& j) {
    if (!j.is_object() || !j.contains("pid") || !j.contains("program") || !j.contains("start")) return std::nullopt;
    const auto& pid = j["pid"];
    const auto& program = j["program"];
    const auto& start = j["start"];
    if (!pid.is_number_integer() || !program.is_string() || !start.is_number_unsigned()) return std::nullopt;
    return Recorded{static_cast<pid_t>(pid.get<long long>()), {program.get<std::string>(), start.get<uint64_t>()}};
}

bool stillRuns(const Recorded& r) {
    auto now = processIdentity(r.pid);
    return now && *now == r.identity;
}

std::string recordPath(const std::string& dir, pid_t child) {
    return joinPath(dir, std::to_string(::getpid()) + "-" + std::to_string(child) + ".json");
}

}  // namespace

void recordChild(const std::string& dir, pid_t pid) {
    static const std::optional<ProcessIdentity> self = processIdentity(::getpid());
    auto child = processIdentity(pid);
    if (!self || !child) return;
    makeDirectories(dir);
    const std::string text = json{{"run", toJson(::getpid(), *self)}, {"child", toJson(pid, *child)}}.dump() + "\n";
    const std::string path = recordPath(dir, pid);
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd) (void)writeAll(fd.get(), text.data(), text.size(), path);
}

void forgetChild(const std::string& dir, pid_t pid) { ::unlink(recordPath(dir, pid).c_str()); }

std::vector<EndedChild> endLeftoverChildren(const std::string& dir) {
    std::vector<EndedChild> ended;
    std::vector<std::string> names;
    if (!listDirSorted(dir, names)) return ended;
    for (const auto& name : names) {
        if (!endsWith(name, ".json")) continue;
        const std::string path = joinPath(dir, name);
        const json record = json::parse(readSmallFile(path, 64 * 1024).value_or(""), nullptr, false);
        std::optional<Recorded> run, child;
        if (record.is_object()) {
            if (record.contains("run")) run = fromJson(record["run"]);
            if (record.contains("child")) child = fromJson(record["child"]);
        }
        // A run that still goes (another window of the app) keeps its children.
        if (run && child && stillRuns(*run)) continue;
        if (run && child && stillRuns(*child)) {
            ::kill(child->pid, SIGKILL);
            // Until it is gone, so its port and its files are free for what starts next.
            for (int i = 0; i < 100 && stillRuns(*child); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ended.push_back({child->pid, child->identity.program});
        }
        ::unlink(path.c_str());
    }
    return ended;
}

}  // namespace tolvar
