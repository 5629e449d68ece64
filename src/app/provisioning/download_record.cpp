#include "app/provisioning/download_record.hpp"

#include <unistd.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "support/files.hpp"

namespace tolvar {
namespace {

constexpr const char* kSuffix = ".json";
// Raised whenever a field changes meaning: a record of another version is not trusted.
constexpr int kFormat = 1;
constexpr std::size_t kMaxRecordBytes = 64 * 1024;

}  // namespace

std::string downloadRecordPath(const std::string& partPath) { return partPath + kSuffix; }

bool isDownloadRecordName(const std::string& name) { return endsWith(toLower(name), std::string(".part") + kSuffix); }

std::optional<DownloadRecord> readDownloadRecord(const std::string& partPath) {
    auto read = readSmallFile(downloadRecordPath(partPath), kMaxRecordBytes + 1);
    if (!read) return std::nullopt;
    const std::string& text = *read;
    if (text.size() > kMaxRecordBytes) return std::nullopt;

    auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object()) return std::nullopt;
    auto textOf = [&](const char* key) -> std::optional<std::string> {
        auto it = doc.find(key);
        if (it == doc.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto format = doc.find("format");
    auto length = doc.find("length");
    if (format == doc.end() || !format->is_number_integer() || format->get<int64_t>() != kFormat) return std::nullopt;
    if (length == doc.end() || !length->is_number_integer()) return std::nullopt;

    DownloadRecord record;
    auto url = textOf("url");
    auto finalUrl = textOf("finalUrl");
    auto etag = textOf("etag");
    auto lastModified = textOf("lastModified");
    if (!url || !finalUrl || !etag || !lastModified) return std::nullopt;
    record.url = *url;
    record.finalUrl = *finalUrl;
    record.length = length->get<int64_t>();
    record.etag = *etag;
    record.lastModified = *lastModified;
    if (record.url.empty() || record.length <= 0 || record.validator().empty()) return std::nullopt;
    return record;
}

Status writeDownloadRecord(const std::string& partPath, const DownloadRecord& record) {
    nlohmann::json doc = {
        {"format", kFormat},          {"url", record.url},   {"finalUrl", record.finalUrl},
        {"length", record.length},    {"etag", record.etag}, {"lastModified", record.lastModified},
    };
    std::string text = doc.dump() + "\n";
    auto file = ReplacementFile::create(downloadRecordPath(partPath));
    if (!file) return std::unexpected(file.error());
    if (auto written = writeAll(file->fd(), text.data(), text.size(), downloadRecordPath(partPath)); !written) {
        return written;
    }
    return file->commit(0644);
}

void removeDownloadRecord(const std::string& partPath) { ::unlink(downloadRecordPath(partPath).c_str()); }

}  // namespace tolvar
