#pragma once
// Records of the leashed children a run has started, one small file each in a folder of the data
// directory, naming the child (pid, program, start time) and the run that started it. The leash
// ends a child when its app goes; should one survive all the same (its leash killed with the app,
// a crash of the leash), the next run ends it before it starts anything: a child is ended only
// when its recorded run is gone and the process is still the very one recorded -- the same pid,
// program and start time -- never on the pid alone, which another program may hold by then.
//
// Thread-safe: each record is a file of its own.
#include <sys/types.h>

#include <string>
#include <vector>

namespace tolvar {

// Records the running child `pid` as this process's, in `dir` (created when missing). Failures are
// ignored: the record only helps after a failure of the leash.
void recordChild(const std::string& dir, pid_t pid);

// Drops the record of `pid` (after it has been reaped).
void forgetChild(const std::string& dir, pid_t pid);

struct EndedChild {
    pid_t pid = 0;
    std::string program;
};

// Ends (SIGKILL) every recorded child whose run is gone and that still runs as recorded, waits a
// moment for each to go, and removes those records; records of runs still alive are kept. Returns
// the children it ended.
std::vector<EndedChild> endLeftoverChildren(const std::string& dir);

}  // namespace tolvar
