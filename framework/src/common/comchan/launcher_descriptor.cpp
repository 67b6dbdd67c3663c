/*
 * Turns the launcher's NODE_CHANNEL_FD variable into a usable descriptor. It parses the decimal
 * text, then confirms with fstat and getsockopt that the descriptor is an open Unix-domain socket,
 * logging the first check that fails.
 */
#include "comchan/launcher_descriptor.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

#include "logger/logger.h"

namespace QOZ {

bool IsLauncherDescriptor(int descriptor) {
    if (descriptor < 0) {
        KLOG_ERROR("Launcher link: descriptor {} is not valid, no launcher link", descriptor);
        return false;
    }
    struct stat info {};
    // fstat fails on a descriptor that is not open, which separates a closed number from a wrong
    // kind of file.
    if (fstat(descriptor, &info) != 0) {
        KLOG_ERROR("Launcher link: descriptor {} is not open ({}), no launcher link", descriptor,
                   std::strerror(errno));
        return false;
    }
    if (!S_ISSOCK(info.st_mode)) {
        KLOG_ERROR("Launcher link: descriptor {} is not a socket, no launcher link", descriptor);
        return false;
    }
    int domain = 0;
    socklen_t length = sizeof(domain);
    // A failing getsockopt is treated the same as a non-Unix domain. SO_DOMAIN is a Linux socket
    // option.
    if (getsockopt(descriptor, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 || domain != AF_UNIX) {
        KLOG_ERROR("Launcher link: descriptor {} is not a Unix socket, no launcher link", descriptor);
        return false;
    }
    return true;
}

std::optional<int> ParseLauncherDescriptor(std::string_view text) {
    int descriptor = -1;
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    const auto [last, error] = std::from_chars(begin, end, descriptor);
    // from_chars would accept a leading minus, so signs are rejected explicitly. A non-empty `last
    // != end` rejects trailing text such as "3x", and overflow comes back as an error.
    if (text.empty() || text.front() == '-' || text.front() == '+' || error != std::errc() || last != end) {
        KLOG_ERROR("Launcher link: NODE_CHANNEL_FD \"{}\" is not a descriptor number, no launcher link",
                   std::string(text.substr(0, 32)));
        return std::nullopt;
    }
    if (!IsLauncherDescriptor(descriptor)) {
        return std::nullopt;
    }
    return descriptor;
}

std::optional<int> ReadLauncherDescriptor() {
    const char* value = std::getenv("NODE_CHANNEL_FD");
    if (value == nullptr) {
        KLOG_INFO("Launcher link: NODE_CHANNEL_FD is not set, no launcher link");
        return std::nullopt;
    }
    return ParseLauncherDescriptor(value);
}

}  // namespace QOZ
