// A request's target and header as the link's key check judges them. The input is a target line
// and header lines ("Name: value"); "@K" in it stands for the current key and "@W" for a key one
// character off, so that the fuzzer reaches both without guessing 128 bits.
// Invariant: a forwarded request carried the key (as the target's first segment or as a bearer
// token); what goes upstream is a public route, the target without the key's segment; a file of
// the chat page is served only to a GET or HEAD whose first segment is the key, at the page or a
// plain name under assets/; a request said to carry the key did; the same request with every key
// (a placeholder or the key itself) replaced by a wrong one is never forwarded, served the page,
// nor said to carry the key.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include <boost/beast/http.hpp>

#include "app/gateway/link_key.hpp"
#include "app/gateway/routes.hpp"
#include "fuzz_check.hpp"

namespace {

namespace http = boost::beast::http;
using tolvar::gateway::LinkKey;
using tolvar::gateway::Verdict;

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

struct Request {
    http::verb method = http::verb::get;
    std::string target;
    http::fields headers;
};

// "METHOD-BYTE TARGET\nName: value\n..." with the placeholders filled in.
Request parse(std::string_view in, const std::string& key, const std::string& wrong) {
    static constexpr http::verb kMethods[] = {http::verb::get, http::verb::post, http::verb::options,
                                              http::verb::head, http::verb::put, http::verb::delete_};
    Request r;
    if (in.empty()) return r;
    r.method = kMethods[static_cast<unsigned char>(in.front()) % std::size(kMethods)];
    in.remove_prefix(1);
    const std::string text = replaceAll(replaceAll(std::string(in), "@K", key), "@W", wrong);
    std::string_view rest = text;
    const auto lineEnd = rest.find('\n');
    r.target = std::string(rest.substr(0, lineEnd));
    rest = lineEnd == std::string_view::npos ? std::string_view{} : rest.substr(lineEnd + 1);
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) continue;
        std::string_view value = line.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        try {
            r.headers.insert(line.substr(0, colon), value);
        } catch (const std::exception&) {
            // A name or value the header cannot hold never reaches the check.
        }
    }
    return r;
}

bool carriesKey(const Request& r, const std::string& key) {
    const std::string_view origin = tolvar::gateway::originForm(r.target);
    if (origin.starts_with("/" + key)) return true;
    for (const auto& field : r.headers) {
        if (field.name() == http::field::authorization && field.value().find(key) != std::string_view::npos) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const LinkKey linkKey;
    static const std::string key = linkKey.current().key;
    static const std::string wrong = (key[0] == 'A' ? "B" : "A") + key.substr(1);
    const std::string_view in(reinterpret_cast<const char*>(data), size);

    const Request right = parse(in, key, wrong);
    const Verdict verdict = linkKey.check(right.method, right.target, right.headers);
    if (verdict.kind == Verdict::Kind::forward) {
        FUZZ_CHECK(carriesKey(right, key));
        // The key's segment goes; the rest of the target is the client's own.
        const std::string_view origin = tolvar::gateway::originForm(right.target);
        FUZZ_CHECK(verdict.target == origin || (origin.starts_with("/" + key) && verdict.target == origin.substr(1 + key.size())));
        const auto again = tolvar::gateway::publicTarget(right.method, verdict.target);
        FUZZ_CHECK(again && *again == verdict.target);
    }
    if (verdict.kind == Verdict::Kind::page) {
        const std::string_view origin = tolvar::gateway::originForm(right.target);
        FUZZ_CHECK(right.method == http::verb::get || right.method == http::verb::head);
        FUZZ_CHECK(origin.starts_with("/" + key + "/") && verdict.target == origin.substr(1 + key.size()));
        const std::string_view path = verdict.target.substr(0, verdict.target.find('?'));
        FUZZ_CHECK(path == "/" || (path.starts_with("/assets/") && path.find('/', 8) == std::string_view::npos &&
                                   path.size() > 8 && path[8] != '.' && path.find('%') == std::string_view::npos));
    }
    if (verdict.keyed) FUZZ_CHECK(carriesKey(right, key));

    // The fuzzer learns the process's key from the comparisons it watches and writes it out
    // literally, so the key goes wherever it stands, not only at the placeholders. (Replacing
    // it cannot make a new one but by a key that overlaps itself: such a request is skipped.)
    const Request wrongKey = parse(replaceAll(std::string(in), key, wrong), wrong, wrong);
    if (carriesKey(wrongKey, key)) return 0;
    const Verdict refused = linkKey.check(wrongKey.method, wrongKey.target, wrongKey.headers);
    FUZZ_CHECK(refused.kind != Verdict::Kind::forward && refused.kind != Verdict::Kind::page && !refused.keyed);
    return 0;
}
