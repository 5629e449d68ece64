#pragma once
// The test certificate authority and the server certificate it signs (127.0.0.1, ::1, localhost),
// generated once per process.
#include <string>

namespace tolvar::testing {

struct TestPki {
    std::string caCertPem;
    std::string serverCertPem;
    std::string serverKeyPem;
    std::string caFile;  // caCertPem written to a temporary file
};

const TestPki& testPki();

}  // namespace tolvar::testing
