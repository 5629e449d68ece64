#include <gtest/gtest.h>
#include <png.h>

#include <string>
#include <vector>

#include "app/tunnel/connect_code.hpp"
#include "support/test_support.hpp"

using namespace tolvar;
using tolvar::testing::decodeBase64;

namespace {

const std::string kPrefix = "data:image/png;base64,";

struct Gray {
    int width = 0, height = 0;
    std::vector<unsigned char> px;
    unsigned char at(int x, int y) const { return px[static_cast<std::size_t>(y) * width + x]; }
};

Gray decodePng(const std::string& bytes) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    Gray g;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return g;
    image.format = PNG_FORMAT_GRAY;
    g.px.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, g.px.data(), 0, nullptr)) return g;
    g.width = static_cast<int>(image.width);
    g.height = static_cast<int>(image.height);
    return g;
}

int ceilDiv(int a, int b) { return (a + b - 1) / b; }

const std::string kKey = "Ab3-_x9ZkQ0mN7pR2sT5uV";

// Both codes: the deep link for the companion app and the chat page's address for a camera.
TEST(ConnectCode, DataUrlsScanBackAsTheDeepLinkAndTheChatPageWithTheKey) {
    struct Case {
        std::string url, link, page;
    } cases[] = {
        {"https://abc-123.trycloudflare.com",
         "quillmere://tolvar?link=https://abc-123.trycloudflare.com/" + kKey + "/v1/chat/completions",
         "https://abc-123.trycloudflare.com/" + kKey + "/"},
        // A trailing slash is dropped: the gateway refuses "//<key>".
        {"https://abc-123.trycloudflare.com/",
         "quillmere://tolvar?link=https://abc-123.trycloudflare.com/" + kKey + "/v1/chat/completions",
         "https://abc-123.trycloudflare.com/" + kKey + "/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tunnel::deepLink(c.url, kKey), c.link);
        EXPECT_EQ("quillmere://tolvar?link=" + tunnel::chatLink(c.url, kKey), c.link);
        EXPECT_EQ(tunnel::chatPageLink(c.url, kKey), c.page);
        for (const auto& [code, text] : {std::pair{generateQRCode(c.url, kKey), c.link},
                                         std::pair{generateChatPageQRCode(c.url, kKey), c.page}}) {
            ASSERT_TRUE(code) << code.error().text();
            ASSERT_EQ(code->rfind(kPrefix, 0), 0u);
            std::string b64 = code->substr(kPrefix.size());
            EXPECT_EQ(b64.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                      std::string::npos);
            EXPECT_EQ(b64.size() % 4, 0u);
            std::string png = decodeBase64(b64);
            Gray img = decodePng(png);
            ASSERT_EQ(img.width, 256);
            ASSERT_EQ(img.height, 256);
            for (unsigned char v : img.px) ASSERT_TRUE(v == 0 || v == 255) << "only black and white";
            EXPECT_EQ(tolvar::testing::scanQrPng(png), text);
        }
    }
}

// The symbol sits in a four-module quiet zone and is scaled by the floor rule: the top-left
// finder pattern's outer ring starts at module 4 and is 7 modules wide. Some version's width must
// explain both where the first black pixel lies and how long its run is.
TEST(ConnectCode, QuietZoneAndScalingFollowTheModuleGrid) {
    auto code = generateQRCode("https://abc-123.trycloudflare.com", kKey);
    ASSERT_TRUE(code);
    Gray img = decodePng(decodeBase64(code->substr(kPrefix.size())));
    ASSERT_EQ(img.width, 256);

    int first = -1;
    for (int y = 0; y < 256 && first < 0; ++y)
        for (int x = 0; x < 256; ++x)
            if (img.at(x, y) == 0) {
                first = y;
                break;
            }
    ASSERT_GT(first, 0);
    EXPECT_EQ(img.at(first, first), 0) << "the finder's corner is the first black pixel";
    int run = 0;
    while (first + run < 256 && img.at(first + run, first) == 0) ++run;

    int matches = 0;
    for (int version = 1; version <= 40; ++version) {
        int n = 17 + 4 * version + 8;
        if (ceilDiv(4 * 256, n) == first && ceilDiv(11 * 256, n) - first == run) ++matches;
    }
    EXPECT_EQ(matches, 1) << "first black row " << first << ", run " << run;
}

TEST(ConnectCode, TooLongForLevelMFailsWithTheEncodersError) {
    const std::string url = "https://" + std::string(3000, 'a') + ".trycloudflare.com";
    for (const auto& code : {generateQRCode(url, kKey), generateChatPageQRCode(url, kKey)}) {
        ASSERT_FALSE(code);
        EXPECT_NE(code.error().text().find("qrencode"), std::string::npos) << code.error().text();
    }
}

}  // namespace
