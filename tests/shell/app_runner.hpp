#pragma once
// Running the tolvar executable from a test: environment overrides, start, bounded wait.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "support/child_process.hpp"

namespace tolvar::shelltest {

// Sets (or, with nullptr, removes) an environment variable for the object's lifetime. The
// executable inherits this process's environment.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    ScopedEnv(const char* name, const std::string& value) : ScopedEnv(name, value.c_str()) {}
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Starts the tolvar executable with its standard error written to `stderrPath`.
Result<std::shared_ptr<ChildProcess>> startTolvar(const std::string& stderrPath);

// The child's outcome once it ends; an error "still running" when it outlives the limit, in which
// case it is killed so that nothing is left behind.
Status endsWithin(const std::shared_ptr<ChildProcess>& child, std::chrono::seconds limit);

}  // namespace tolvar::shelltest
