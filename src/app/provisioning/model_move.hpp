#pragma once
// Linux: earlier versions kept their data under ~/Library/Application Support/Tolvar there too.
// A model left in that folder's models/ moves once into the models folder of the data
// directory, so nobody downloads gigabytes twice: renamed where both lie on one file system,
// otherwise copied, flushed, checked byte for byte (SHA-256 of both) and only then removed from
// the old place. Without room for the copy the old file stays and the log says why.
//
// Not thread-safe: runs once, at start-up, before anything else uses the models folder.
#include <functional>
#include <string>

#include "app/provisioning/resumable_download.hpp"

namespace tolvar {

class StatusBoard;

struct ModelMoveHooks {
    // rename(2); tests make it fail with EXDEV to stand in for another file system.
    std::function<int(const char* from, const char* to)> rename;
    FreeSpaceQuery freeSpace;
};

// HOME/Library/Application Support/Tolvar/models.
std::string oldLinuxModelsDir();

// Moves the old folder's ".gguf" files when the models folder holds none yet; then removes the
// old folders that are left empty. Logs each move and each failure; never fails outward.
void moveModelsFromOldLocation(StatusBoard& board, ModelMoveHooks hooks = {});

}  // namespace tolvar
