// Small value types of the VM proxy API: the kind of a client, the kind of VM
// behind the proxy, the USB controller a forwarded device is attached to, and
// the kind of a network error. Plain values: any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Kestro {

// Kind of a VM proxy client; All is only a filter of list requests.
enum class ClientKind : int32_t {
    Main = 0,
    Secondary = 1,
    Launcher = 2,
    Usb = 3,
    All = 4,
};

// Kind of VM behind the proxy.
enum class VmProvider : int32_t {
    Legacy = 0,
    OpenStack = 1,
    Unknown = 2,
};

// USB host controller emulated for a forwarded device.
enum class UsbredirProtocol : int32_t {
    Uhci = 0,
    Ehci = 1,
    Xhci = 2,
};

// Whether a VM proxy network error happened while connecting or while reading.
enum class NetworkErrorType : int32_t {
    Connect = 0,
    Read = 1,
};

// "main", "secondary", "launcher", "usb", "all"; "???" for other values.
std::string_view ClientKindWord(ClientKind kind);
// "Main" ... "All" for logs; other values in decimal.
std::string ClientKindLogName(ClientKind kind);
// "UHCI", "EHCI", "XHCI"; "???" for other values.
std::string_view UsbredirProtocolWord(UsbredirProtocol protocol);
// "Legacy", "OpenStack", "Unknown"; other values in decimal.
std::string VmProviderLogName(VmProvider provider);
// "Connect", "Read"; other values in decimal.
std::string NetworkErrorTypeLogName(NetworkErrorType type);

}  // namespace Kestro
