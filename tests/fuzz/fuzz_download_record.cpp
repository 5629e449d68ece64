// A download record left on disk, whole or half-written, by this version, another or another
// program.
// Invariant: a record is accepted only with what a range request needs (an address, a length
// above zero, a validator), and a record written back reads back the same.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/provisioning/download_record.hpp"
#include "fuzz_check.hpp"

namespace {

struct Folder {
    std::string dir;
    ~Folder() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

const std::string& partPath() {
    static const Folder folder{[] {
        // A memory-backed folder where there is one: each record is synced as it is written.
        std::string pattern = std::string(::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/fuzz_download_record.XXXXXX";
        char* dir = ::mkdtemp(pattern.data());
        if (!dir) std::abort();
        return std::string(dir);
    }()};
    static const std::string path = folder.dir + "/model.gguf.part";
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& part = partPath();
    {
        std::ofstream out(tolvar::downloadRecordPath(part), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    auto record = tolvar::readDownloadRecord(part);
    if (record) {
        FUZZ_CHECK(!record->url.empty() && record->length > 0 && !record->validator().empty());
        FUZZ_CHECK(tolvar::writeDownloadRecord(part, *record).has_value());
        auto again = tolvar::readDownloadRecord(part);
        FUZZ_CHECK(again && again->url == record->url && again->finalUrl == record->finalUrl &&
              again->length == record->length && again->etag == record->etag &&
              again->lastModified == record->lastModified);
    }
    tolvar::removeDownloadRecord(part);
    return 0;
}
