/*
 * Turns the VM proxy value types into text. The *Word functions return short fixed words as views
 * of string literals; the *LogName functions return owned strings for log lines and can spell out
 * unknown values as numbers.
 */
#include "vmproxy/vm_proxy_types.h"

namespace Kestro {

std::string_view ClientKindWord(ClientKind kind) {
    // No switch here has a default, so compiler warnings can flag a new enumerator without a case.
    // The return after each switch covers integers cast into the enum outside its enumerators.
    switch (kind) {
        case ClientKind::Main:
            return "main";
        case ClientKind::Secondary:
            return "secondary";
        case ClientKind::Launcher:
            return "launcher";
        case ClientKind::Usb:
            return "usb";
        case ClientKind::All:
            return "all";
    }
    // A string_view must refer to storage that outlives the call, so this falls back to a literal
    // instead of formatting the number.
    return "???";
}

std::string ClientKindLogName(ClientKind kind) {
    switch (kind) {
        case ClientKind::Main:
            return "Main";
        case ClientKind::Secondary:
            return "Secondary";
        case ClientKind::Launcher:
            return "Launcher";
        case ClientKind::Usb:
            return "Usb";
        case ClientKind::All:
            return "All";
    }
    // For example, a ClientKind holding 7 logs as "7".
    return std::to_string(static_cast<int32_t>(kind));
}

std::string_view UsbredirProtocolWord(UsbredirProtocol protocol) {
    switch (protocol) {
        case UsbredirProtocol::Uhci:
            return "UHCI";
        case UsbredirProtocol::Ehci:
            return "EHCI";
        case UsbredirProtocol::Xhci:
            return "XHCI";
    }
    return "???";
}

std::string VmProviderLogName(VmProvider provider) {
    switch (provider) {
        case VmProvider::Legacy:
            return "Legacy";
        case VmProvider::OpenStack:
            return "OpenStack";
        case VmProvider::Unknown:
            return "Unknown";
    }
    return std::to_string(static_cast<int32_t>(provider));
}

std::string NetworkErrorTypeLogName(NetworkErrorType type) {
    switch (type) {
        case NetworkErrorType::Connect:
            return "Connect";
        case NetworkErrorType::Read:
            return "Read";
    }
    return std::to_string(static_cast<int32_t>(type));
}

}  // namespace Kestro
