#pragma once

// A throw-away test CA with server certificates, made at run time by
// tests/peers/tls_test_ca.py in a temporary folder (see that script for every
// file it writes). Test thread only.

#include <filesystem>
#include <string>

#include "testing/temp_dir.h"

namespace KestroTest {

// The files of the test CA in its folder.
struct TestCa {
    std::filesystem::path caCert;
    // Signed by the CA for localhost, 127.0.0.1 and ::1.
    std::filesystem::path serverCert;
    std::filesystem::path serverKey;
    // A server certificate that no CA vouches for.
    std::filesystem::path selfSignedCert;
    std::filesystem::path selfSignedKey;
    // SHA-256 of the self-signed certificate's DER form, hexadecimal.
    std::string selfSignedSha256;
};

// Makes the CA in `dir`; throws std::runtime_error when the script failed.
TestCa MakeTestCa(const std::filesystem::path& dir);

// Makes the CA in `dir`; returns the self-signed certificate's fingerprint,
// empty on failure.
std::string MakeTestCa(const TempDir& dir);

}  // namespace KestroTest
