#include "network_protocol/quic/log_sink.h"

#include <iostream>

namespace Kestro::NetworkProtocol {

namespace {

LogFunction& Function() {
    // Built on first use, so a layer object constructed during another
    // translation unit's static initialisation still finds it.
    static LogFunction function = &defaultLogFunction;
    return function;
}

}  // namespace

void defaultLogFunction(LogLevel level, const std::string& message) {
    switch (level) {
        case LogLevel::Debug:
            std::cout << "Debug: " << message << std::endl;
            break;
        case LogLevel::Info:
            std::cout << "Info: " << message << std::endl;
            break;
        case LogLevel::Warning:
            std::cout << "Warning: " << message << std::endl;
            break;
        case LogLevel::Error:
            std::cerr << "Error: " << message << std::endl;
            break;
        default:
            break;
    }
}

void setLogFunction(LogFunction function) {
    LogFunction replacement = function ? std::move(function) : LogFunction(&defaultLogFunction);
    std::swap(Function(), replacement);
    // `replacement` now holds the old function and is destroyed here.
}

void log(LogLevel level, const std::string& message) { Function()(level, message); }

}  // namespace Kestro::NetworkProtocol
