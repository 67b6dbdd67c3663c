/*
 * Joins a SPICE usbredir transport with the usbredir device base. Bytes received on the channel go
 * to OnDataReceived2, and bytes from the host leave through sendUsbRedirData via the wake set up
 * in start. The device is opened only in onChannelReady, after the link is up. The wrapper keeps
 * its own state beside the transport's, and m_Reported makes ReportStopped happen once, either
 * from stop or from a later transport state change.
 */
#include "usb/spice_usb_redir_channel_wrapper.h"

#include "logger/logger.h"

namespace KestroUSB {

SpiceUsbRedirChannelWrapper::SpiceUsbRedirChannelWrapper(
    const Kestro::SecretString& url, Kestro::SecretString ticket, std::uint32_t connectionId,
    std::uint8_t channelId, std::uint8_t bus, std::uint8_t address,
    std::weak_ptr<IUsbRedirDeviceCallback> callback, NotificationFunction notification,
    IUsbBackend::Handle deviceHandle, SslContext& context, std::shared_ptr<IUsbBackend> backend,
    std::shared_ptr<IUsbRedirHostFactory> hosts)
    : SpiceUsbRedirChannel(
          url, std::move(ticket), connectionId, channelId,
          [this](const std::uint8_t* data, std::size_t length) { OnDataReceived2(data, length); }, context),
      UsbRedirDeviceChannel(bus, address, std::move(callback), std::move(notification), std::move(backend),
                            std::move(hosts)),
      m_DeviceHandle(deviceHandle) {}

SpiceUsbRedirChannelWrapper::~SpiceUsbRedirChannelWrapper() = default;

Channel::State SpiceUsbRedirChannelWrapper::getChannelState() {
    // Combines the wrapper's own state with the transport's using State's operator|.
    return m_State.load() | SpiceUsbRedirChannel::getChannelState();
}

bool SpiceUsbRedirChannelWrapper::isRunning() {
    // Running requires both the combined state and the transport's own check to agree.
    return getChannelState() == State::Running && SpiceUsbRedirChannel::isRunning();
}

void SpiceUsbRedirChannelWrapper::onChannelStateChanged(State oldState, State newState) {
    KLOG_INFO("State changed from {} to {}", ToString(oldState), ToString(newState));
    // Reports only when the wrapper's own stop has already finished without reporting. During stop
    // m_State is Stopping, so a transport stop seen there does not report early.
    if (newState == State::Stopped && !m_Reported && m_State.load() == State::Stopped) {
        m_Reported = true;
        ReportStopped();
    }
}

bool SpiceUsbRedirChannelWrapper::start(uv_loop_s* loop) {
    KLOG_INFO("Starting device channel: {}@{}", m_Bus, m_Address);
    setState(m_State, State::Starting);
    // The wake exists before any host can signal it: the host starts only
    // once the link is ready.
    if (!InitNotify(loop, [this](const std::uint8_t* data, std::size_t length) {
            return sendUsbRedirData(data, length);
        })) {
        // stop undoes the partial start and also reports the stop.
        stop();
        return false;
    }
    if (!SpiceUsbRedirChannel::start(loop)) {
        stop();
        return false;
    }
    setState(m_State, State::Running);
    return true;
}

bool SpiceUsbRedirChannelWrapper::stop() {
    const State own = m_State.load();
    // A stop already in progress, for example one re-entered through StopChannel, returns at once.
    // A stop that has finished and been reported is a no-op.
    if (own == State::Stopping) {
        KLOG_INFO("SpiceUsbRedirChannelWrapper already stopping");
        return true;
    }
    if (own == State::Stopped && m_Reported) {
        KLOG_INFO("SpiceUsbRedirChannelWrapper already stopped");
        return true;
    }
    KLOG_INFO("Stopping device channel: {}@{}", m_Bus, m_Address);
    setState(m_State, State::Stopping);
    // The transport is closed first, and its result is what stop returns; the device steps below
    // run whatever that result is.
    const bool result = SpiceUsbRedirChannel::stop();
    KLOG_INFO("Socket is now closed... let's close usbredir device");
    // The host goes first: its event-thread hooks signal the wake.
    CloseHostThenNotify();
    ReportUnforwarded();
    setState(m_State, State::Stopped);
    if (!m_Reported) {
        m_Reported = true;
        ReportStopped();
    }
    return result;
}

void SpiceUsbRedirChannelWrapper::onChannelReady() {
    // Opening and forwarding the device waits for the SPICE link, and a failure stops the whole
    // channel.
    if (!OpenAndForwardDevice(m_DeviceHandle)) {
        stop();
    }
    m_DeviceHandle = nullptr;  // the host owns it now, or it is gone
}

}  // namespace KestroUSB
