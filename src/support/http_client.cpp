// Placeholder until the libcurl client lands.
#include "support/http_client.hpp"

namespace tolvar::http {

Response::Response() = default;
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

std::optional<std::string> Response::header(std::string_view) const { return std::nullopt; }

struct Body::Impl {};
Body::Body(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Body::~Body() = default;
Result<std::size_t> Body::read(std::span<char>) { return std::size_t{0}; }

Result<Response> open(const Request&) { return fail("http client not built yet"); }
Result<FullResponse> fetch(const Request&) { return fail("http client not built yet"); }

}  // namespace tolvar::http
