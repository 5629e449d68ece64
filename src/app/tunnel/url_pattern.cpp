#include "app/tunnel/url_pattern.hpp"

#include <cctype>
#include <exception>

namespace tolvar::tunnel {
namespace {

// Every character that is not a letter or digit is escaped, so the domain matches literally.
std::string literal(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (!std::isalnum(c)) out += '\\';
        out += static_cast<char>(c);
    }
    return out;
}

bool isServiceHost(std::string_view label) {
    return label.size() == 3 && std::tolower(static_cast<unsigned char>(label[0])) == 'a' &&
           std::tolower(static_cast<unsigned char>(label[1])) == 'p' &&
           std::tolower(static_cast<unsigned char>(label[2])) == 'i';
}

}  // namespace

// Explicit class members rather than ranges, so no locale can widen what a label may hold.
Result<UrlPattern> UrlPattern::compile(const std::string& domain) {
    try {
        return UrlPattern(boost::regex(
            "https://([abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-]+)\\." + literal(domain),
            boost::regex::perl));
    } catch (const std::exception& e) {
        return fail(std::string("bad URL expression: ") + e.what());
    }
}

std::optional<std::string> UrlPattern::find(std::string_view line) const {
    try {
        auto begin = line.begin();
        boost::match_results<std::string_view::const_iterator> m;
        while (boost::regex_search(begin, line.end(), m, expr_)) {
            std::string_view label(&*m[1].first, static_cast<std::size_t>(m[1].length()));
            if (!isServiceHost(label)) return m.str(0);
            begin = m[0].second;
        }
    } catch (const std::exception&) {
        // The matcher gave up on a pathological line: treat it as a line without a URL.
    }
    return std::nullopt;
}

}  // namespace tolvar::tunnel
