#pragma once
// The hub's answer to a model listing (`/api/models/REPO?blobs=true`), read into its files and
// their digests. Thread-safe (no state).
#include <string>
#include <vector>

#include "app/provisioning/provisioner.hpp"
#include "support/error.hpp"

namespace tolvar {

// The "siblings[].rfilename" part of the answer, with each file's digest (lower-case hex, or ""
// when the listing gives none that is well formed). A missing or null list is an empty one;
// members of the wrong type are errors.
Result<std::vector<Provisioner::HubFile>> parseHubListing(const std::string& body);

// The file name a listed repository path is stored under locally: its last element, refused when
// it cannot name a file of the models folder ("", ".", "..", a NUL).
Result<std::string> localModelName(const std::string& repoPath);

}  // namespace tolvar
