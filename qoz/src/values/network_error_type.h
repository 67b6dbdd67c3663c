// Kind of a VM proxy network error; its cause is Kestro::NetworkError of the
// HTTP channel (network/http_message.h). Plain value: any thread.
#pragma once

#include <cstdint>
#include <string>

namespace Kestro {

enum class NetworkErrorType : int32_t {
    Connect = 0,
    Read = 1,
};

// "Connect", "Read"; other values in decimal.
inline std::string NetworkErrorTypeLogName(NetworkErrorType type) {
    switch (type) {
        case NetworkErrorType::Connect:
            return "Connect";
        case NetworkErrorType::Read:
            return "Read";
    }
    return std::to_string(static_cast<int32_t>(type));
}

}  // namespace Kestro
