#include "app/modelserver/dropped_model.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/modelserver/gguf_header.hpp"
#include "support/unique_fd.hpp"

namespace tolvar::modelserver {
namespace {

// Why a file of this kind is no model; empty for a regular file.
std::string notRegular(mode_t mode) {
    if (S_ISREG(mode)) return "";
    if (S_ISDIR(mode)) return "it is a folder";
    if (S_ISFIFO(mode)) return "it is a named pipe";
    if (S_ISSOCK(mode)) return "it is a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "it is a device";
    return "it is not a regular file";
}

}  // namespace

Result<DroppedModel> checkDroppedModel(const std::string& path) {
    // The kind first, so a device is not even opened (opening one can do something).
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(std::string("cannot look it up: ") + std::strerror(errno));
    if (auto why = notRegular(st.st_mode); !why.empty()) return fail(why);

    // The path may name something else by now: whatever it is, opening it does not wait, and the
    // descriptor says what was opened.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return fail(std::string("cannot read it: ") + std::strerror(errno));
    if (::fstat(fd.get(), &st) != 0) return fail(std::string("cannot look it up: ") + std::strerror(errno));
    if (auto why = notRegular(st.st_mode); !why.empty()) return fail(why);

    auto header = gguf::readHeader(fd.get(), static_cast<uint64_t>(st.st_size));
    if (!header) return fail("its GGUF header does not read: " + header.error().text());
    auto arch = header->strings.find("general.architecture");
    if (arch == header->strings.end() || arch->second.empty()) return fail("its GGUF header names no model architecture");
    return DroppedModel{static_cast<uint64_t>(st.st_size), arch->second};
}

}  // namespace tolvar::modelserver
