// A file server's answer to a range request for the rest of a partial download: its status,
// Content-Range, ETag, Last-Modified and length, against the record kept of the file.
// Invariant: the partial file is continued only on a 206 whose range starts exactly where the
// file stops, runs to the file's last byte of the recorded length, with a declared length (if
// any) of exactly the rest, and a validator that has not changed; a parsed range always has
// first <= last < total.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "app/provisioning/resumable_download.hpp"
#include "support/http_client.hpp"
#include "fuzz_check.hpp"

namespace {

// The input's pieces, split at NUL bytes.
std::vector<std::string> pieces(std::string_view in, std::size_t n) {
    std::vector<std::string> out;
    while (out.size() + 1 < n) {
        auto nul = in.find('\0');
        out.emplace_back(in.substr(0, nul));
        in = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
    }
    out.emplace_back(in);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 17) return 0;
    int64_t offset, length;
    std::memcpy(&offset, data, 8);
    std::memcpy(&length, data + 8, 8);
    const uint8_t knobs = data[16];
    auto p = pieces(std::string_view(reinterpret_cast<const char*>(data + 17), size - 17), 5);

    if (auto range = tolvar::parseContentRange(p[0])) {
        FUZZ_CHECK(range->first >= 0 && range->first <= range->last && range->last < range->total);
    }

    // The record as the engine keeps it: an address, a length, a validator; and an offset inside.
    if (length <= 0) return 0;
    offset = offset < 0 ? 0 : offset % length;
    tolvar::DownloadRecord record{.url = "https://hub.test/m.gguf", .finalUrl = "", .length = length,
                                  .etag = (knobs & 1) ? p[1] : "", .lastModified = p[2]};
    if (record.validator().empty()) return 0;

    tolvar::http::Response res;
    static const long statuses[] = {206, 200, 416, 206};
    res.status = statuses[(knobs >> 1) & 3];
    res.headers = {{"Content-Range", p[0]}, {"ETag", p[3]}, {"Last-Modified", p[4]}};
    if (knobs & 8) res.contentLength = length - offset + ((knobs & 16) && offset > 0 ? 1 : 0);

    if (!tolvar::continuationProblem(res, offset, record).empty()) return 0;
    FUZZ_CHECK(res.status == 206);
    auto range = tolvar::parseContentRange(p[0]);
    FUZZ_CHECK(range && range->first == offset && range->last == length - 1 && range->total == length);
    FUZZ_CHECK(res.contentLength < 0 || res.contentLength == length - offset);
    if (!record.etag.empty()) FUZZ_CHECK(p[3].empty() || p[3] == record.etag);
    else FUZZ_CHECK(p[4].empty() || p[4] == record.lastModified);
    return 0;
}
