/*
 * Runs libusb event handling on its own thread. start spawns the thread once, and the thread then
 * waits up to kWaitSeconds per call until m_Running is cleared or an error other than an
 * interruption ends it. stop clears the flag, wakes the wait and joins the thread.
 */
#include "usb/libusb_poll_channel.h"

#include <pthread.h>

#include "logger/logger.h"

namespace KestroUSB {
namespace {
constexpr int kErrorInterrupted = -10;  // LIBUSB_ERROR_INTERRUPTED
}

LibusbPollChannel::LibusbPollChannel(std::shared_ptr<IUsbBackend> backend) : m_Backend(std::move(backend)) {}

LibusbPollChannel::~LibusbPollChannel() {
    if (m_Thread.joinable()) {
        stop();
    }
}

void LibusbPollChannel::onChannelStateChanged(State oldState, State newState) {
    KLOG_INFO("State changed from {} to {}", static_cast<int>(oldState), static_cast<int>(newState));
}

// The loop argument is unused. A second start while the thread runs spawns nothing but still
// reports Running.
bool LibusbPollChannel::start(uv_loop_s*) {
    setState(m_State, State::Starting);
    if (!m_Thread.joinable()) {
        m_Running = true;
        m_Thread = std::thread([this] { PollingThread(); });
    }
    setState(m_State, State::Running);
    return true;
}

void LibusbPollChannel::PollingThread() {
    pthread_setname_np(pthread_self(), "LibusbPollChan");
    while (m_Running.load()) {
        const int rc = m_Backend->HandleEvents(kWaitSeconds);
        if (rc == 0) {
            continue;
        }
        if (rc == kErrorInterrupted) {
            // A signal ends one wait, not event handling.
            KLOG_WARN("Interrupted, waiting for events again");
            continue;
        }
        KLOG_ERROR("Libusb error: {}: {}", m_Backend->ErrorName(rc), rc);
        setState(m_State, State::Stopped);
        break;
    }
    // Clearing the flag on exit means a later stop skips InterruptEvents and only joins.
    m_Running = false;
}

bool LibusbPollChannel::stop() {
    setState(m_State, State::Stopping);
    // The exchange lets only the caller that clears the flag interrupt the wait, which could
    // otherwise last up to 60 seconds before the loop rechecks m_Running.
    if (m_Running.exchange(false)) {
        m_Backend->InterruptEvents();
    }
    if (m_Thread.joinable()) {
        m_Thread.join();
    }
    setState(m_State, State::Stopped);
    return true;
}

}  // namespace KestroUSB
