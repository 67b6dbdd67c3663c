/*
 * Produces readable run-time type names for log lines by demangling the std::type_info name
 * through the C++ ABI.
 */
#include "network/io_channel.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

std::string ChannelTypeName(const Channel& channel) {
    return DemangledTypeName(typeid(channel));
}

std::string DemangledTypeName(const std::type_info& type) {
    const char* mangled = type.name();
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
    // Falls back to the mangled name when demangling fails. std::free releases the buffer the ABI
    // allocated.
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}
