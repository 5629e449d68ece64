// The connect code: deep link -> QR symbol (libqrencode) -> 256x256 PNG (libpng) -> data URL.
#include "app/tunnel/connect_code.hpp"

#include <png.h>
#include <qrencode.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>


namespace tolvar::tunnel {
namespace {

struct QrDeleter {
    void operator()(QRcode* code) const { QRcode_free(code); }
};

void appendToString(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::string*>(png_get_io_ptr(png));
    out->append(reinterpret_cast<const char*>(data), length);
}

void flushNothing(png_structp) {}

// libpng reports errors by longjmp; no object with a destructor lives across the setjmp below.
Result<std::string> encodePng(const std::vector<png_byte>& gray, int size) {
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return fail("png: cannot create writer");
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return fail("png: cannot create info");
    }
    std::vector<png_const_bytep> rows(static_cast<std::size_t>(size));
    for (int y = 0; y < size; ++y) rows[static_cast<std::size_t>(y)] = gray.data() + static_cast<std::size_t>(y) * size;

    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return fail("png: encoding failed");
    }
    png_set_write_fn(png, &out, appendToString, flushNothing);
    png_set_IHDR(png, info, static_cast<png_uint_32>(size), static_cast<png_uint_32>(size), 8, PNG_COLOR_TYPE_GRAY,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_rows(png, const_cast<png_bytepp>(rows.data()), static_cast<png_uint_32>(size));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

}  // namespace

std::string chatPageLink(const std::string& url, const std::string& key) {
    std::string_view base(url);
    if (base.ends_with('/')) base.remove_suffix(1);
    std::string link(base);
    link += '/';
    link += key;
    link += '/';
    return link;
}

std::string chatLink(const std::string& url, const std::string& key) {
    std::string link = chatPageLink(url, key);
    link += std::string_view(kChatPath).substr(1);  // the page's address ends in the path's slash
    return link;
}

std::string deepLink(const std::string& url, const std::string& key) { return kDeepLinkPrefix + chatLink(url, key); }

Result<std::string> renderQrPng(const std::string& text) {
    if (text.find('\0') != std::string::npos) return fail("qrencode: text contains a NUL byte");
    errno = 0;
    std::unique_ptr<QRcode, QrDeleter> code(QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
    if (!code) {
        int err = errno;
        return fail(std::string("qrencode: ") + (err == ERANGE ? "input too large for a QR code at level M"
                                                               : std::strerror(err ? err : EINVAL)));
    }

    // The symbol plus its quiet zone, n modules wide, fills the image: pixel (x, y) takes module
    // (floor(y*n/size), floor(x*n/size)). Modules of the symbol are black when bit 0 is set.
    const int symbol = code->width;
    const int n = symbol + 2 * kQrQuietZone;
    const int size = kQrImageSize;
    std::vector<png_byte> gray(static_cast<std::size_t>(size) * size, 0xFF);
    for (int y = 0; y < size; ++y) {
        int row = y * n / size - kQrQuietZone;
        if (row < 0 || row >= symbol) continue;
        for (int x = 0; x < size; ++x) {
            int col = x * n / size - kQrQuietZone;
            if (col < 0 || col >= symbol) continue;
            if (code->data[row * symbol + col] & 1) gray[static_cast<std::size_t>(y) * size + x] = 0x00;
        }
    }
    return encodePng(gray, size);
}

std::string base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

}  // namespace tolvar::tunnel

namespace tolvar {

namespace {

Result<std::string> dataUrlOf(const std::string& text) {
    auto png = tunnel::renderQrPng(text);
    if (!png) return std::unexpected(png.error());
    return "data:image/png;base64," + tunnel::base64(*png);
}

}  // namespace

Result<std::string> generateQRCode(const std::string& url, const std::string& key) {
    return dataUrlOf(tunnel::deepLink(url, key));
}

Result<std::string> generateChatPageQRCode(const std::string& url, const std::string& key) {
    return dataUrlOf(tunnel::chatPageLink(url, key));
}

}  // namespace tolvar
