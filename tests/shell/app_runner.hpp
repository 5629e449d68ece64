#pragma once
// Running the tolvar executable from a test: environment overrides, start, bounded wait.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "support/child_process.hpp"
#include "support/test_support.hpp"

namespace tolvar::shelltest {

using tolvar::testing::ScopedEnv;

// Starts the tolvar executable with its standard error written to `stderrPath`.
Result<std::shared_ptr<ChildProcess>> startTolvar(const std::string& stderrPath);

// The child's outcome once it ends; an error "still running" when it outlives the limit, in which
// case it is killed so that nothing is left behind.
Status endsWithin(const std::shared_ptr<ChildProcess>& child, std::chrono::seconds limit);

}  // namespace tolvar::shelltest
