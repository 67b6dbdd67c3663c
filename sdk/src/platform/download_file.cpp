/*
 * Downloads an https URL into a private temporary file beside the destination, through libcurl.
 * OnBody streams each chunk into a Sink, enforcing the byte cap and recording write errors.
 * DownloadFile then closes the file and reports the first failure in a fixed order. It renames the
 * temporary file over the destination only on a clean 200 answer and unlinks it in every other
 * case.
 */
#include "platform/download_file.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "logger/logger.h"

namespace KestroUSB::Platform {

namespace {

// State shared between DownloadFile and OnBody through CURLOPT_WRITEDATA.
struct Sink {
    int fd = -1;
    std::size_t written = 0;
    std::size_t maxBytes = 0;
    bool tooBig = false;
    bool writeFailed = false;
};

// Returning less than the chunk length makes libcurl abort the transfer.
std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t length = size * count;
    // The cap is checked before writing: with 100 bytes left under maxBytes, a 200-byte chunk
    // writes nothing and sets tooBig.
    if (sink->written + length > sink->maxBytes) {
        sink->tooBig = true;
        return 0;
    }
    std::size_t done = 0;
    while (done < length) {
        // Loops over short writes; a zero result counts as failure so the loop cannot spin.
        const ssize_t result = write(sink->fd, data + done, length - done);
        if (result <= 0) {
            sink->writeFailed = true;
            return 0;
        }
        done += static_cast<std::size_t>(result);
    }
    sink->written += length;
    return length;
}

}  // namespace

bool DownloadFile(const std::string& url, const std::string& destination, const DownloadLimits& limits) {
    // An exact, case-sensitive prefix check, made before any file is created.
    if (url.rfind("https://", 0) != 0) {
        KLOG_ERROR("Failed to download {} : only https URLs are downloaded", url);
        return false;
    }
    std::string temporary = destination + ".part-XXXXXX";
    Sink sink;
    sink.maxBytes = limits.maxBytes;
    // mkostemp rewrites the XXXXXX suffix inside temporary, which is the name later renamed or
    // unlinked.
    sink.fd = mkostemp(temporary.data(), O_CLOEXEC);  // 0600, created new: never follows a link
    if (sink.fd < 0) {
        KLOG_ERROR("Failed to download {} : cannot create a file beside {}", url, destination);
        return false;
    }
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    CURLcode code = CURLE_FAILED_INIT;
    long status = 0;
    if (curl) {
        curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
        // Redirects are held to https as well, and at most five are followed.
        curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 5L);
        curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(curl.get(), CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        if (!limits.caFile.empty()) {
            curl_easy_setopt(curl.get(), CURLOPT_CAINFO, limits.caFile.c_str());
        }
        curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(limits.timeout.count()));
        curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
        // Lets libcurl refuse the body early when the server announces a larger size.
        curl_easy_setopt(curl.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxBytes));
        curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &OnBody);
        curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
        code = curl_easy_perform(curl.get());
        curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    }
    // Closed before the checks, so a close failure counts as a write failure and the file is
    // complete before rename.
    const bool closed = close(sink.fd) == 0;
    bool success = false;
    if (code == CURLE_OPERATION_TIMEDOUT) {
        KLOG_ERROR("Timeout while downloading {}", url);
    } else if (sink.tooBig || code == CURLE_FILESIZE_EXCEEDED) {
        KLOG_ERROR("Failed to download {} : larger than {} bytes", url, limits.maxBytes);
    } else if (code != CURLE_OK) {
        KLOG_ERROR("Failed to download {} : {}", url, curl_easy_strerror(code));
    } else if (status != 200) {
        KLOG_ERROR("Failed to download {} : HTTP status {}", url, status);
    } else if (sink.writeFailed || !closed) {
        KLOG_ERROR("Failed to download {} : cannot write {}", url, temporary);
    } else if (std::rename(temporary.c_str(), destination.c_str()) != 0) {
        KLOG_ERROR("Failed to move {} to {} : rename failed", temporary, destination);
    } else {
        KLOG_INFO("Downloaded {}", url);
        success = true;
    }
    if (!success) {
        // The temporary file is removed on every failure, including a failed rename.
        unlink(temporary.c_str());
    }
    return success;
}

}  // namespace KestroUSB::Platform
