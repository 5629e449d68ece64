#pragma once
// Installing a pinned release so that it is whole or absent: the verified download is unpacked
// into a staging folder of the data directory, checked (the program is there and is one for
// this machine, every link resolves inside the folder, every library the program links is
// present), moved into place in one rename, and only then given the marker that names its
// release. An install folder without the marker of the pinned release counts as no install.
//
// Thread-safe: no shared state; the caller runs one install at a time.
#include <functional>
#include <string>

#include "app/provisioning/release_assets.hpp"
#include "support/error.hpp"

namespace tolvar {

class StatusBoard;

// Told of each step of an install as it is reached ("entry NAME" after each file is written,
// "unpacked", "moved aside", "renamed"); tests stop the process there.
using InstallObserver = std::function<void(const std::string& step)>;

// Unpacks the verified download `file` into the folder `dir` (new and empty) as `asset` says,
// and checks that the result is whole. Errors: the archive's own, "PROGRAM not found in
// archive", "file not found in archive" (an asset holding only its program), "the archive's
// link NAME points outside the install folder (TARGET)", "the archive's link NAME points at a
// missing file (TARGET)", "the archive's links loop at NAME", "PROGRAM needs LIB, found neither
// in the release nor on this system", "PATH is not a program for this machine (...)".
Status unpackRelease(const ReleaseAsset& asset, const std::string& file, const std::string& dir, StatusBoard& board,
                     const InstallObserver& observer = {});

// Gives each versioned library of `dir` (libfoo.1.2.dylib) its shorter names as links
// (libfoo.1.dylib, libfoo.dylib), the first in byte order winning; names already taken stay.
void createLibrarySymlinks(const std::string& dir, StatusBoard& board);

// The program of a finished install of `asset` in `dataDir` (its marker names asset.release and
// the program is a regular file), "" when there is none.
std::string installedProgram(const std::string& dataDir, const ReleaseAsset& asset);

// Removes what an install cut short leaves in `dataDir`: staging folders, folders moved aside,
// temporary downloads.
void removeInstallLeftovers(const std::string& dataDir);

}  // namespace tolvar
