#pragma once
// The connect codes, each drawn as a QR code and delivered as a PNG data URL: a deep link for the
// companion app, and the chat page's address for any phone's camera. Pure functions of their
// arguments; thread-safe.
#include <string>

#include "support/error.hpp"

namespace tolvar::tunnel {

inline constexpr const char* kDeepLinkPrefix = "quillmere://tolvar?link=";
inline constexpr const char* kChatPath = "/v1/chat/completions";
inline constexpr int kQrImageSize = 256;
inline constexpr int kQrQuietZone = 4;

// The chat endpoint behind the public `url` for whoever holds `key`:
// url + "/" + key + "/v1/chat/completions", one trailing slash of the URL dropped (the gateway
// refuses "//"). What "Copy link" puts on the clipboard.
std::string chatLink(const std::string& url, const std::string& key);

// "quillmere://tolvar?link=" + chatLink(url, key), nothing escaped.
std::string deepLink(const std::string& url, const std::string& key);

// The chat page behind the public `url` for whoever holds `key`: url + "/" + key + "/", one
// trailing slash of the URL dropped. A browser opens it; what "Copy link" puts on the clipboard
// while the page's code is shown.
std::string chatPageLink(const std::string& url, const std::string& key);

// The text encoded as a QR symbol at level M, drawn black on white with a four-module quiet
// zone and scaled to 256x256 pixels; the PNG's bytes. Fails with the encoder's error when the
// text does not fit.
Result<std::string> renderQrPng(const std::string& text);

// Standard base64 with padding, no line breaks.
std::string base64(const std::string& bytes);

}  // namespace tolvar::tunnel

namespace tolvar {

// The connect code for a public URL and the link's key: "data:image/png;base64," and the QR
// image of the deep link. Pure; thread-safe.
Result<std::string> generateQRCode(const std::string& url, const std::string& key);

// The same for the chat page: "data:image/png;base64," and the QR image of chatPageLink.
Result<std::string> generateChatPageQRCode(const std::string& url, const std::string& key);

}  // namespace tolvar
