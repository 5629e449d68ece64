#pragma once
// The children that did not end when they were killed. A process stuck in the kernel
// (uninterruptible sleep in a driver) takes its SIGKILL only when the kernel lets it, perhaps
// never; whoever killed it has waited out the kill's patience, logged it and left it here, so
// that start-up and quit go on. The reaper reaps each one whenever it does end, so none stays a
// zombie for the rest of the app's life, and nothing ever waits for the reaper.
//
// Why one process-wide thread that looks instead of one that waits: a thread blocked in
// waitpid() for a child that never ends could never be joined, so it could not be owned. This
// thread never blocks in a wait: every quarter of a second it asks each child, without waiting,
// whether it has ended (ChildProcess::waitFor with no time), and reaps those that have. It
// belongs to a static object, started with the first child left to it and joined when that
// object is destroyed as the process ends, which takes at most one look; children still stuck
// then are left to the system, like every child of an ending process. Quit itself never waits
// for it.
//
// Thread-safe.
#include <cstddef>
#include <memory>

namespace tolvar {

class ChildProcess;

// Takes over a killed child that has not ended.
void leaveToReaper(std::shared_ptr<ChildProcess> child);
// How many children the reaper holds now.
std::size_t childrenWithReaper();

}  // namespace tolvar
