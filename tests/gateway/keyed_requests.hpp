#pragma once
// The link's key the hostile-client suites give their gateways, and the start of a chat request
// that carries it as the first path segment.
#include <string>

#include "app/gateway/link_key.hpp"

namespace gateway_test {

inline tolvar::gateway::LinkKey& linkKey() {
    static tolvar::gateway::LinkKey key;
    return key;
}
inline const std::string kKey = "/" + linkKey().current().key;
inline const std::string kPost = "POST " + kKey + "/v1/chat/completions HTTP/1.1\r\nHost: gw.test\r\n";

}  // namespace gateway_test
