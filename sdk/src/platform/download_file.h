#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace KestroUSB::Platform {

struct DownloadLimits {
    // The whole transfer, connection included.
    std::chrono::milliseconds timeout{20000};
    // Largest body accepted; a longer one fails the download.
    std::size_t maxBytes = 16 * 1024 * 1024;
    // PEM bundle the server is checked against; empty: the system's store.
    std::string caFile;
};

// Downloads an https URL to `destination` on the calling thread: the peer is
// verified, only a 200 answer within the limits counts, and the body is
// written to a new private file beside the destination and renamed over it,
// so the destination is either the complete new file or left untouched.
bool DownloadFile(const std::string& url, const std::string& destination, const DownloadLimits& limits = {});

}  // namespace KestroUSB::Platform
