#include "app/provisioning/sha256.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "support/unique_fd.hpp"

namespace tolvar {
namespace {

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

MdCtx newSha256() {
    MdCtx ctx(EVP_MD_CTX_new());
    if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) ctx.reset();
    return ctx;
}

std::string hexDigest(EVP_MD_CTX* ctx) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx, md, &len) != 1) return "";
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        out += kHex[md[i] >> 4];
        out += kHex[md[i] & 0xf];
    }
    return out;
}

}  // namespace

struct Sha256::Ctx {
    MdCtx md = newSha256();
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(const char* data, std::size_t n) {
    // A context that failed to start gives an empty digest, which matches no published one.
    if (ctx_->md && EVP_DigestUpdate(ctx_->md.get(), data, n) != 1) ctx_->md.reset();
}

std::string Sha256::finishHex() {
    std::string hex = ctx_->md ? hexDigest(ctx_->md.get()) : std::string();
    reset();
    return hex;
}

void Sha256::reset() { ctx_->md = newSha256(); }

std::string sha256Hex(std::string_view data) {
    MdCtx ctx = newSha256();
    if (!ctx || EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1) return "";
    return hexDigest(ctx.get());
}

Result<std::string> sha256File(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail("open " + path + ": " + std::strerror(errno));
    MdCtx ctx = newSha256();
    if (!ctx) return fail("sha256: cannot initialise digest");
    std::vector<char> buf(64 * 1024);
    for (;;) {
        ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("read " + path + ": " + std::strerror(errno));
        if (n == 0) break;
        if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n)) != 1) {
            return fail("sha256: digest update failed");
        }
    }
    std::string hex = hexDigest(ctx.get());
    if (hex.empty()) return fail("sha256: digest failed");
    return hex;
}

bool isSha256Hex(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

}  // namespace tolvar
