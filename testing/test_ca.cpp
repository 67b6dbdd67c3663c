/*
 * Runs the CA script under Python, takes the fingerprint from its output, and returns the fixed
 * file names it writes in the folder.
 */
#include "testing/test_ca.h"

#include <stdexcept>

#include "testing/peer_process.h"

namespace KestroTest {

TestCa MakeTestCa(const std::filesystem::path& dir) {
    PeerProcess maker({kPython3, PeerScript("tls_test_ca.py"), dir.string() + "/"});
    TestCa ca;
    // The script's first output line is taken as the fingerprint.
    ca.selfSignedSha256 = maker.ReadLine();
    if (maker.Wait() != 0 || ca.selfSignedSha256.empty()) {
        throw std::runtime_error("tls_test_ca.py failed");
    }
    ca.caCert = dir / "ca.pem";
    ca.serverCert = dir / "server.pem";
    ca.serverKey = dir / "server.key";
    ca.selfSignedCert = dir / "self_signed.pem";
    ca.selfSignedKey = dir / "self_signed.key";
    return ca;
}

std::string MakeTestCa(const TempDir& dir) {
    try {
        return MakeTestCa(dir.path()).selfSignedSha256;
    } catch (const std::runtime_error&) {
        return {};
    }
}

}  // namespace KestroTest
