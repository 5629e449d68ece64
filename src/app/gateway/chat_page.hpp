#pragma once
// The phone's chat page: the front end's chat build (frontend/dist-chat), embedded in the
// executable when it is built, served by the gateway to whoever holds the link, at "/<key>/" and
// its hashed files at "/<key>/assets/<name>". The page talks to "/<key>/v1/chat/completions" on
// the same origin and to nothing else, and its headers hold it to that: a policy that allows only
// its own origin, no referrer (the key is in the address), nothing cached or sniffed.
//
// Thread safety: read-only data and free functions.
#include <span>
#include <string>
#include <string_view>

#include "app/gateway/own_answer.hpp"

namespace tolvar::gateway {

struct EmbeddedFile {
    std::string_view path;   // relative to the build's folder: "index.html", "assets/chat-1a2b3c.js"
    std::string_view bytes;
};

// Every file of the build, or a one-file stand-in page when the build was missing. Generated at
// build time (cmake/embed_files.cmake).
std::span<const EmbeddedFile> chatPageFiles();

// The file that `target` asks for ("/" the page itself, "/assets/<name>"; a query is left off),
// or nullptr.
const EmbeddedFile* findChatPageFile(std::string_view target);

// The answer that serves `file`: 200, its type, the page's headers and its bytes.
OwnAnswer chatPageAnswer(const EmbeddedFile& file);

}  // namespace tolvar::gateway
