#pragma once
// The data directory: where everything the app installs lives, and how programs are found.
// macOS: ~/Library/Application Support/Tolvar; Linux: $XDG_DATA_HOME/Tolvar (by default
// ~/.local/share/Tolvar). Each reads HOME, XDG_DATA_HOME and PATH when called; none takes a lock.
#include <optional>
#include <string>

#include "app/provisioning/release_assets.hpp"

namespace tolvar {

class StatusBoard;

std::string getAppDataDir();  // created when missing
std::string getModelsDir();   // created when missing
// Where the running children are recorded (support/child_records.hpp); made on first record.
std::string getChildRecordsDir();
// A finished install of the pinned release in the data directory (release_install.hpp) first;
// for llama-server, of the build asked for. Then, except for llama-server on macOS, PATH (on
// macOS then /opt/homebrew/bin and /usr/local/bin, which an app started from Finder does not
// have on PATH); for llama-server then an install of the other build (the pipeline replaces it
// with the build asked for when it can). "" when none has one.
std::string getLlamaServerPath(LlamaBuild build = LlamaBuild::Standard);
std::string getCloudflaredPath();
// Which build of the pinned release `program` is when it is the llama-server installed in the
// data directory; nullopt for any other program (one the user put on PATH).
std::optional<LlamaBuild> installedLlamaBuild(const std::string& program);
// The first ".gguf" of the models folder in byte order; "" when there is none.
std::string findExistingModel();
// Removes the models folder's ".part" files and their records, except a partial model download
// with a usable record beside it (it is continued), unless a model is already in place.
void cleanupPartialDownloads();
// Removes the quarantine mark (only that attribute) from dir and everything in it; logs the outcome.
void clearQuarantine(const std::string& dir, StatusBoard& board);

}  // namespace tolvar
