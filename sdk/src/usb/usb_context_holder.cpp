/*
 * Creates the process's single libusb context on first use. The log level is chosen from
 * KESTRO_DBG_LIBUSB, and libusb's messages are sent to the daemon logger. A failed step throws
 * std::runtime_error after releasing what was already set up. The context is released when the
 * static instance is destroyed at exit.
 */
#include "usb/usb_context_holder.h"

#include <libusb-1.0/libusb.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "logger/logger.h"

namespace KestroUSB {
namespace {

// Read once during static initialisation, so setting the variable later has no effect.
const bool kDebugLibusb = std::getenv("KESTRO_DBG_LIBUSB") != nullptr;

// One trailing newline is trimmed before the line goes to the logger; levels other than error,
// warning and info are not passed on.
void LogCallback(libusb_context*, enum libusb_log_level level, const char* text) {
    std::string line = text ? text : "";
    if (!line.empty() && line.back() == '\n') {
        line.pop_back();
    }
    switch (level) {
        case LIBUSB_LOG_LEVEL_ERROR: KLOG_ERROR("{}", line); break;
        case LIBUSB_LOG_LEVEL_WARNING: KLOG_WARN("{}", line); break;
        case LIBUSB_LOG_LEVEL_INFO: KLOG_INFO("{}", line); break;
        default: break;
    }
}

}  // namespace

UsbContextHolder::UsbContextHolder() {
    libusb_context* context = nullptr;
    int rc = libusb_init(&context);
    if (rc != 0) {
        KLOG_ERROR("libusb_init error: {}: {}", libusb_error_name(rc), libusb_strerror(rc));
        throw std::runtime_error("could not load libusb");
    }
    if (const libusb_version* v = libusb_get_version()) {
        KLOG_INFO("LibUSB version {}.{}.{}", v->major, v->minor, v->micro);
    }
    rc = libusb_set_option(context, LIBUSB_OPTION_LOG_LEVEL,
                           kDebugLibusb ? LIBUSB_LOG_LEVEL_DEBUG : LIBUSB_LOG_LEVEL_WARNING);
    if (rc != 0) {
        KLOG_ERROR("Could not set log level");
        // The destructor does not run when a constructor throws, so the context is freed here.
        libusb_exit(context);
        throw std::runtime_error("could not load libusb");
    }
    libusb_set_log_cb(context, LogCallback, LIBUSB_LOG_CB_GLOBAL);
    // Stored only after every step succeeded, so m_Context is either a fully set up context or
    // null.
    m_Context = context;
}

UsbContextHolder::~UsbContextHolder() {
    if (m_Context) {
        libusb_exit(m_Context);
        m_Context = nullptr;
    }
}

UsbContextHolder& UsbContextHolder::Instance() {
    // Built on the first call; if construction throws, the next call tries again.
    static UsbContextHolder instance;
    return instance;
}

}  // namespace KestroUSB
