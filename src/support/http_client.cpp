// libcurl behind a pull-style interface: one easy handle driven by its own multi handle, so the
// caller's read decides when the transfer moves on and a cancel can wake a waiting poll.
#include "support/http_client.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "support/close_on_exec.hpp"
#include "support/files.hpp"

#include "support/text.hpp"

namespace tolvar::http {
namespace {

using Clock = std::chrono::steady_clock;

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::optional<std::string> findHeader(const Headers& headers, std::string_view name) {
    for (const auto& [k, v] : headers) {
        if (equalsNoCase(k, name)) return v;
    }
    return std::nullopt;
}

// The length the final response declared; -1 when it declared none (chunked or close-delimited).
int64_t declaredLength(const Headers& headers) {
    if (findHeader(headers, "transfer-encoding")) return -1;
    auto value = findHeader(headers, "content-length");
    if (!value) return -1;
    std::string_view v = trimSpace(*value);
    int64_t n = -1;
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || ptr != v.data() + v.size() || n < 0) return -1;
    return n;
}

// Adds the certificates of TOLVAR_CA_BUNDLE to the store curl built from the system's CAs.
CURLcode addExtraCa(CURL*, void* sslctx, void* pathPtr) {
    const auto* path = static_cast<const std::string*>(pathPtr);
    BIO* bio = BIO_new_file(path->c_str(), "r");
    if (!bio) return CURLE_SSL_CACERT_BADFILE;
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
    int added = 0;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        if (X509_STORE_add_cert(store, cert) == 1) ++added;
        X509_free(cert);
    }
    ERR_clear_error();  // the loop ends on a "no start line" error at the end of the file
    BIO_free(bio);
    return added > 0 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

std::string executablePath() {
#ifdef __APPLE__
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::vector<char> raw(size + 1, '\0');
    if (_NSGetExecutablePath(raw.data(), &size) != 0) return "";
    char* resolved = ::realpath(raw.data(), nullptr);  // the bundle, not a link to its executable
    std::string path = resolved ? resolved : raw.data();
    std::free(resolved);
    return path;
#else
    return "";  // never run from an app bundle
#endif
}

// Looked up once: the bundle does not move while the app runs.
const std::string& ownBundleCaFile() {
    static const std::string file = bundledCaFile(executablePath());
    return file;
}

std::string envOr(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

}  // namespace

// ---- CancelToken ---------------------------------------------------------------------------

void CancelToken::cancel() {
    cancelled_.store(true);
    std::lock_guard lock(mu_);
    for (auto& [id, wake] : wakers_) wake();
}

uint64_t CancelToken::addWaker(std::function<void()> wake) {
    std::lock_guard lock(mu_);
    uint64_t id = nextId_++;
    wakers_.emplace_back(id, std::move(wake));
    return id;
}

void CancelToken::removeWaker(uint64_t id) {
    std::lock_guard lock(mu_);
    std::erase_if(wakers_, [id](const auto& w) { return w.first == id; });
}

// ---- the transfer --------------------------------------------------------------------------

struct Body::Impl {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    curl_slist* headerList = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};
    std::string caBundle;   // outlives the transfer: the TLS callback reads it
    std::string postBody;   // curl reads it during the transfer

    std::shared_ptr<CancelToken> cancel;
    uint64_t wakerId = 0;
    std::optional<Clock::time_point> deadline;
    std::chrono::milliseconds timeout{0};
    std::chrono::milliseconds stallLimit{0};
    Clock::time_point lastData = Clock::now();
    bool followRedirects = false;

    // Headers of the response being received; moved to `final*` once it is the final one.
    Headers current;
    bool sawLocation = false;
    bool headersFinal = false;
    long finalStatus = 0;
    Headers finalHeaders;

    // While a read waits with nothing buffered, curl's pieces go straight into the reader's
    // buffer; only what does not fit is kept in `buf`. Large downloads are copied once less.
    std::span<char> direct;
    std::size_t directFilled = 0;
    std::string buf;  // body bytes received and not yet read
    std::size_t off = 0;
    bool done = false;
    CURLcode result = CURLE_OK;

    ~Impl() {
        if (cancel && wakerId) cancel->removeWaker(wakerId);
        if (multi && easy) curl_multi_remove_handle(multi, easy);
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
        if (headerList) curl_slist_free_all(headerList);
    }

    std::size_t buffered() const { return buf.size() - off; }

    void finishHeaders() {
        if (headersFinal) return;
        headersFinal = true;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &finalStatus);
        finalHeaders = current;
    }

    // libcurl calls these from C: an exception must not pass through it. One that would (the
    // memory for what the server sent) ends the transfer as a write error instead.
    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) noexcept {
        try {
            return takeHeader(data, size, count, user);
        } catch (...) {
            return 0;
        }
    }

    static std::size_t onData(char* data, std::size_t size, std::size_t count, void* user) noexcept {
        try {
            return takeData(data, size, count, user);
        } catch (...) {
            return 0;
        }
    }

    static std::size_t takeHeader(char* data, std::size_t size, std::size_t count, void* user) {
        auto* self = static_cast<Impl*>(user);
        std::size_t n = size * count;
        std::string_view line(data, n);
        if (self->headersFinal) return n;  // trailers
        if (line.starts_with("HTTP/")) {
            self->current.clear();
            self->sawLocation = false;
            return n;
        }
        std::string_view t = trimSpace(line);
        if (t.empty()) {
            long code = 0;
            curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &code);
            if (code >= 100 && code < 200) return n;  // an interim response; the real one follows
            if (code >= 300 && code < 400 && self->sawLocation && self->followRedirects) return n;
            self->finishHeaders();
            return n;
        }
        auto colon = t.find(':');
        if (colon == std::string_view::npos) return n;
        std::string name(trimSpace(t.substr(0, colon)));
        std::string value(trimSpace(t.substr(colon + 1)));
        if (equalsNoCase(name, "location")) self->sawLocation = true;
        self->current.emplace_back(std::move(name), std::move(value));
        return n;
    }

    static std::size_t takeData(char* data, std::size_t size, std::size_t count, void* user) {
        auto* self = static_cast<Impl*>(user);
        std::size_t n = size * count;
        self->finishHeaders();
        self->lastData = Clock::now();
        if (self->directFilled < self->direct.size()) {
            std::size_t now = std::min(n, self->direct.size() - self->directFilled);
            std::memcpy(self->direct.data() + self->directFilled, data, now);
            self->directFilled += now;
            self->buf.append(data + now, n - now);
            return n;
        }
        if (self->off > 0 && self->off == self->buf.size()) {
            self->buf.clear();
            self->off = 0;
        }
        self->buf.append(data, n);
        return n;
    }

    std::string errorText(CURLcode code) const {
        std::string detail = errbuf[0] ? std::string(trimSpace(errbuf)) : std::string(curl_easy_strerror(code));
        if (code == CURLE_TOO_MANY_REDIRECTS) return "too many redirects (" + detail + ")";
        return detail;
    }

    // Moves the transfer on until `ready()` holds or the transfer has ended.
    template <class Ready>
    Status pumpUntil(Ready ready) {
        auto waitStart = Clock::now();
        while (true) {
            if (cancel && cancel->cancelled()) return fail("request cancelled");
            int running = 0;
            CURLMcode mc = curl_multi_perform(multi, &running);
            if (mc != CURLM_OK) return fail(std::string("transfer failed: ") + curl_multi_strerror(mc));
            int queued = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
                if (msg->msg == CURLMSG_DONE) {
                    done = true;
                    result = msg->data.result;
                }
            }
            if (ready() || done) return {};

            auto now = Clock::now();
            if (deadline && now >= *deadline)
                return fail("request timed out after " + std::to_string(timeout.count()) + " ms");
            auto quietSince = std::max(lastData, waitStart);
            if (stallLimit.count() > 0 && now - quietSince >= stallLimit)
                return fail("no data received for " + std::to_string(stallLimit.count()) + " ms");

            auto wait = std::chrono::milliseconds(1000);
            if (deadline)
                wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*deadline - now));
            if (stallLimit.count() > 0)
                wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(quietSince + stallLimit - now));
            wait = std::max(wait, std::chrono::milliseconds(1));
            mc = curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
            if (mc != CURLM_OK) return fail(std::string("transfer failed: ") + curl_multi_strerror(mc));
        }
    }
};

Body::Body(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Body::~Body() = default;

Result<std::size_t> Body::read(std::span<char> out) {
    Impl& t = *impl_;
    if (t.cancel && t.cancel->cancelled()) return fail("request cancelled");
    if (out.empty()) return std::size_t{0};
    if (t.buffered() == 0 && !t.done) {
        t.buf.clear();
        t.off = 0;
        t.direct = out;
        t.directFilled = 0;
        auto st = t.pumpUntil([&] { return t.directFilled > 0 || t.buffered() > 0; });
        t.direct = {};
        if (!st) return std::unexpected(st.error());
        if (t.directFilled > 0) return t.directFilled;
    }
    if (t.buffered() > 0) {
        std::size_t n = std::min(out.size(), t.buffered());
        std::memcpy(out.data(), t.buf.data() + t.off, n);
        t.off += n;
        return n;
    }
    if (t.result != CURLE_OK) return fail(t.errorText(t.result));
    return std::size_t{0};
}

// ---- Response ------------------------------------------------------------------------------

Response::Response() = default;
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

std::optional<std::string> Response::header(std::string_view name) const { return findHeader(headers, name); }
std::optional<std::string> FullResponse::header(std::string_view name) const { return findHeader(headers, name); }

// ---- open / fetch --------------------------------------------------------------------------

namespace {
int markSocket(void*, curl_socket_t fd, curlsocktype) {
    setCloseOnExec(fd);
    return CURL_SOCKOPT_OK;
}
}  // namespace

Result<Response> open(const Request& request) {
    globalInit();
    auto impl = std::make_unique<Body::Impl>();
    Body::Impl& t = *impl;
    t.easy = curl_easy_init();
    t.multi = curl_multi_init();
    if (!t.easy || !t.multi) return fail("cannot create a transfer");
    CURL* e = t.easy;

    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // curl opens its sockets without close-on-exec.
    curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &markSocket);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_USERAGENT, "Tolvar/1");
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 30'000L);
    // Larger receive pieces: fewer wake-ups and fewer, larger reads for multi-gigabyte files.
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Body::Impl::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Body::Impl::onData);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);

    // Certificates are always checked.
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (const std::string& bundled = ownBundleCaFile(); !bundled.empty()) {
        curl_easy_setopt(e, CURLOPT_CAINFO, bundled.c_str());
    }
    t.caBundle = envOr("TOLVAR_CA_BUNDLE");
    if (!t.caBundle.empty()) {
        curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &t.caBundle);
        if (curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &addExtraCa) != CURLE_OK)
            return fail("this libcurl cannot add the CA bundle " + t.caBundle);
    }

    // Proxies as the environment says, but never for loopback.
    std::string noProxy = envOr("no_proxy");
    if (noProxy.empty()) noProxy = envOr("NO_PROXY");
    if (noProxy != "*") {
        if (!noProxy.empty()) noProxy += ",";
        noProxy += "localhost,127.0.0.0/8,::1";
        curl_easy_setopt(e, CURLOPT_NOPROXY, noProxy.c_str());
    }

    t.followRedirects = request.maxRequests > 0;
    if (t.followRedirects) {
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(request.maxRequests - 1));
    }

    if (request.timeout.count() > 0) {
        t.timeout = request.timeout;
        t.deadline = Clock::now() + request.timeout;
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    }
    t.stallLimit = request.stallLimit;

    if (request.method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (request.method == "POST" || !request.body.empty()) {
        t.postBody = request.body;
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.postBody.data());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.postBody.size()));
        if (request.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method != "GET") {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    bool hasExpect = false;
    for (const auto& [name, value] : request.headers) {
        if (equalsNoCase(name, "expect")) hasExpect = true;
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        t.headerList = curl_slist_append(t.headerList, line.c_str());
    }
    if (!hasExpect) t.headerList = curl_slist_append(t.headerList, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headerList);

    if (curl_multi_add_handle(t.multi, e) != CURLM_OK) return fail("cannot start the transfer");
    if (request.cancel) {
        t.cancel = request.cancel;
        CURLM* multi = t.multi;
        t.wakerId = t.cancel->addWaker([multi] { curl_multi_wakeup(multi); });
    }

    if (auto st = t.pumpUntil([&] { return t.headersFinal; }); !st) return std::unexpected(st.error());
    if (!t.headersFinal) {
        if (t.result != CURLE_OK) return fail(t.errorText(t.result));
        t.finishHeaders();  // ended without a blank line after the headers
    }

    Response res;
    res.status = t.finalStatus;
    res.headers = t.finalHeaders;
    res.contentLength = declaredLength(res.headers);
    char* effective = nullptr;
    if (curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) res.finalUrl = effective;
    res.body = std::make_unique<Body>(std::move(impl));
    return res;
}

Result<FullResponse> fetch(const Request& request) {
    auto res = open(request);
    if (!res) return std::unexpected(res.error());
    FullResponse out;
    out.status = res->status;
    out.headers = std::move(res->headers);
    out.contentLength = res->contentLength;
    std::vector<char> chunk(64 * 1024);
    while (true) {
        auto n = res->body->read(chunk);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        if (request.maxBodyBytes > 0 && out.body.size() + *n > request.maxBodyBytes)
            return fail("response body too large (over " + std::to_string(request.maxBodyBytes) + " bytes)");
        out.body.append(chunk.data(), *n);
    }
    return out;
}

std::string bundledCaFile(const std::string& executablePath) {
    const std::string macosDir = dirName(executablePath);
    if (baseName(macosDir) != "MacOS") return "";
    const std::string contents = dirName(macosDir);
    if (baseName(contents) != "Contents") return "";
    std::string file = joinPath(joinPath(contents, "Resources"), "cacert.pem");
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
    return file;
}

}  // namespace tolvar::http
