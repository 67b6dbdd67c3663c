/*
 * Forwards host USB devices into a VM through the VM proxy, and builds the forwarder the manager
 * uses. forwardDevice stores a RedirSession keyed by device id, asks the VM proxy to add a device,
 * and arms a time limit. The proxy's answer is posted to the engine as onAddUsbDevice, which opens
 * a usbredir channel to the returned port on m_Host and adds that channel to the engine.
 * Unforwarding takes the channel out of its session, erases the session, removes the channel from
 * the engine and then asks the VM proxy to drop the device through Detach or DetachAll.
 * m_RedirSessions is guarded by a shared mutex because isDeviceForwarded may run off the engine
 * thread. A session without a channel is an attach still waiting for its answer.
 */
#include "usb/usb_device_forwarder_vmproxy.h"

#include <algorithm>

#include "logger/logger.h"
#include "usb/ssl_usb_redir_device_channel.h"
#include "usb/usb_device_forwarder_spice.h"

namespace KestroUSB {
namespace {

// Ends the process through a fatal log when a posted callback outlives the forwarder it captured
// weakly; the line number passed is the caller's __LINE__.
void InvalidPointer(int line) {
    KLOG_FATAL("Invalid pointer use in {}:{}", "usb_device_forwarder_vmproxy.cpp", line);
}

}  // namespace

// Decides by bcdUSB first and looks at the speed only for 2.x devices. Traces: spec 0x0310 gives
// Xhci whatever the speed; spec 0x0110 gives Uhci; spec 0x0200 gives Ehci with speed 3, Xhci with
// speed 4 or 5, and falls through to Uhci with any other speed.
Kestro::UsbredirProtocol UsbredirProtocolForDevice(std::uint16_t spec, std::uint8_t speed) {
    if (spec >= 0x0300) {
        return Kestro::UsbredirProtocol::Xhci;
    }
    if (spec < 0x0200) {
        return Kestro::UsbredirProtocol::Uhci;
    }
    if (speed == 3) {
        return Kestro::UsbredirProtocol::Ehci;
    }
    if (speed == 4 || speed == 5) {
        return Kestro::UsbredirProtocol::Xhci;
    }
    return Kestro::UsbredirProtocol::Uhci;
}

UsbDeviceForwarder::UsbDeviceForwarder(std::weak_ptr<IUsbDeviceProvider> provider, std::weak_ptr<BaseEngine> engine,
                                       PostFunction post, std::weak_ptr<Kestro::VmProxyHttpChannel> vmProxy,
                                       std::string host, Kestro::SecretString tlsKey, ChannelFactory channels)
    : m_DeviceProvider(std::move(provider)),
      m_Engine(std::move(engine)),
      m_PostCall(std::move(post)),
      m_VmProxyChannel(std::move(vmProxy)),
      m_Host(std::move(host)),
      m_TlsKey(std::move(tlsKey)),
      m_Channels(std::move(channels)) {
    // With no factory given, each channel is an SslUsbRedirDeviceChannel built from the host,
    // port, revealed TLS key, bus and address. Tests can pass their own factory instead.
    if (!m_Channels) {
        m_Channels = [](const std::string& h, std::uint16_t port, const Kestro::SecretString& key, std::uint8_t bus,
                        std::uint8_t address, std::weak_ptr<IUsbRedirDeviceCallback> callback,
                        std::function<void(UsbRedirDeviceNotification)> notification) {
            return std::make_shared<SslUsbRedirDeviceChannel>(h, port, key.Reveal(), bus, address, std::move(callback),
                                                              std::move(notification), nullptr);
        };
    }
}

// Tracks whether the VM proxy can take attach and remove requests. Code 100 sets the flag, codes
// 103, 104, 109 and 110 clear it, and any other code leaves it as it was. While the flag is false,
// forwardDevice refuses, and Detach and DetachAll skip the proxy call.
void UsbDeviceForwarder::onVmpNotificationChanged(int code) {
    if (code == 100) {
        m_VmProxyAvailable.exchange(true);
    } else if (code == 103 || code == 104 || code == 109 || code == 110) {
        m_VmProxyAvailable.exchange(false);
    }
}

// Returns true both when it starts an attach and when one already exists for the id, so a caller
// cannot tell a repeat from a fresh start. False means that nothing was stored.
bool UsbDeviceForwarder::forwardDevice(int deviceId) {
    {
        // A session counts as in progress whether or not it has a channel, so a second request
        // never sends a second attach for the same id.
        std::shared_lock lock(m_RedirSessionsMutex);
        if (m_RedirSessions.contains(deviceId)) {
            KLOG_WARN("USB forwarding in progress for device {}", deviceId);
            return true;
        }
    }
    auto provider = m_DeviceProvider.lock();
    if (!provider) {
        KLOG_ERROR("Unable to forward USB device: no device for id {}", deviceId);
        return false;
    }
    auto session = std::make_shared<RedirSession>();
    session->deviceId = deviceId;
    // The device is copied into the session, so the spec, speed, bus and address used later for
    // the channel stay as they were at this request.
    session->device = std::make_shared<UsbDevice>(provider->getDevice(deviceId));
    session->protocol = UsbredirProtocolForDevice(session->device->spec, session->device->speed);
    // shared_from_this requires the forwarder to be owned by a shared_ptr. Every callback below
    // captures only this weak pointer, so a late answer does not keep the forwarder alive.
    std::weak_ptr<UsbDeviceForwarder> weak = shared_from_this();
    auto vmProxy = m_VmProxyChannel.lock();
    // This is checked before anything is stored, so a missing or unavailable VM proxy leaves no
    // session behind.
    if (!vmProxy || !m_VmProxyAvailable.load()) {
        KLOG_ERROR("Unable to forward USB device {}: no vmp channel", deviceId);
        return false;
    }
    {
        // Stored before the request, so that an answer on another thread
        // always finds it.
        std::unique_lock lock(m_RedirSessionsMutex);
        m_RedirSessions[deviceId] = session;
    }
    // The proxy's answer is reposted to the engine with no delay, so onAddUsbDevice runs on the
    // engine. The id is copied into a std::string because the string_view is not kept once the
    // answer returns.
    vmProxy->addUsbDevice(
        session->protocol,
        [weak, deviceId](int code, int port, std::string_view id) {
            auto self = weak.lock();
            if (!self) {
                InvalidPointer(__LINE__);
                return;
            }
            self->m_PostCall(
                "onAddUsbDevice",
                [weak, deviceId, code, port, id = std::string(id)] {
                    if (auto s = weak.lock()) {
                        s->onAddUsbDevice(deviceId, code, port, id);
                    } else {
                        InvalidPointer(__LINE__);
                    }
                },
                std::chrono::microseconds(0));
        },
        0, 2);
    // The VM proxy may never answer: the attempt ends after the limit.
    std::weak_ptr<RedirSession> weakSession = session;
    // The task gives up only if the very same session is still stored and still has no channel. A
    // session that was replaced by a later forward, erased, or already attached is left alone.
    // m_AttachLimit defaults to kAttachLimit.
    m_PostCall(
        "AttachTimeLimit",
        [weak, weakSession, deviceId] {
            auto self = weak.lock();
            auto s = weakSession.lock();
            if (!self || !s) {
                return;
            }
            {
                std::shared_lock lock(self->m_RedirSessionsMutex);
                auto it = self->m_RedirSessions.find(deviceId);
                if (it == self->m_RedirSessions.end() || it->second != s || s->channel) {
                    return;
                }
            }
            KLOG_ERROR("No answer to the attach of device {} in time", deviceId);
            // Erase is given the session, so only this attempt is dropped and the id is free
            // again. Callbacks then hear error -1 for the device.
            self->Erase(deviceId, s);
            self->Notify([deviceId](IUsbDeviceForwarderCallback& cb) { cb.onDeviceForwardError(deviceId, -1); });
        },
        m_AttachLimit);
    return true;
}

// Runs on the engine with the VM proxy's answer to an attach. If the session is gone or already
// has a channel, the attempt has ended (time limit, unforward, clear) or this is a repeated
// answer, and the answer is dropped.
void UsbDeviceForwarder::onAddUsbDevice(int deviceId, int code, int port, const std::string& vmProxyDeviceId) {
    std::shared_ptr<RedirSession> session;
    {
        std::shared_lock lock(m_RedirSessionsMutex);
        auto it = m_RedirSessions.find(deviceId);
        if (it != m_RedirSessions.end()) {
            session = it->second;
        }
    }
    if (!session || session->channel) {
        KLOG_ERROR("Unable to find redir session for device {}", deviceId);
        return;
    }
    KLOG_INFO("UsbredirAddDevice : code={}, id={}, port={} (protocol = {})", code, vmProxyDeviceId, port,
              Kestro::UsbredirProtocolWord(session->protocol));
    // A nonzero code, or a port outside 1..65535, ends the attempt and frees the id. For example,
    // port 0 or 70000 erases the session without opening a channel.
    if (code != 0) {
        KLOG_ERROR("Unable to open a new USB connection with the VM: error={}", code);
        Erase(deviceId, session);
        return;
    }
    if (port <= 0 || port > 65535) {
        KLOG_ERROR("Unable to open a new USB connection with the VM: error={}", port);
        Erase(deviceId, session);
        return;
    }
    std::weak_ptr<UsbDeviceForwarder> weak = shared_from_this();
    std::weak_ptr<RedirSession> weakSession = session;
    // The channel reports Stopped both when it fails by itself and when it is removed on purpose.
    // unforwarding is set before any deliberate removal, so only stops that nobody asked for lead
    // to an unforward here.
    auto notification = [weak, weakSession](UsbRedirDeviceNotification value) {
        auto self = weak.lock();
        if (!self) {
            InvalidPointer(__LINE__);
            return;
        }
        auto s = weakSession.lock();
        if (value == UsbRedirDeviceNotification::Stopped && s && !s->unforwarding) {
            // A channel that stopped by itself (peer gone, TLS or device
            // failure) is unforwarded on a later turn of the engine.
            const int id = s->deviceId;
            // The posted task calls the full unforwardDevice. That call erases the session,
            // removes the channel from the engine and asks the VM proxy to drop the device.
            self->m_PostCall(
                "unforwardStoppedDevice",
                [weak, id] {
                    if (auto f = weak.lock()) {
                        f->unforwardDevice(id, f->m_Engine, {});
                    }
                },
                std::chrono::microseconds(1000));
        }
    };
    const auto& device = *session->device;
    // The channel connects to m_Host on the port from the answer. The narrowing cast keeps the
    // value because the check above limited the port to 1..65535.
    auto channel = m_Channels(m_Host, static_cast<std::uint16_t>(port), m_TlsKey, device.bus, device.address,
                              std::weak_ptr<IUsbRedirDeviceCallback>(shared_from_this()), notification);
    auto engine = m_Engine.lock();
    if (!engine) {
        KLOG_ERROR("Unable to get the engine loop for device {}", deviceId);
        Erase(deviceId, session);
        return;
    }
    // The channel and the proxy id are stored before Add, so an unforward triggered from inside
    // Add finds both in the session.
    session->channel = channel;
    session->vmProxyDeviceId = vmProxyDeviceId;
    // Added without the lock held: a channel that fails at once reports its
    // stop from inside Add.
    if (!engine->Add(std::shared_ptr<Channel>(channel))) {
        KLOG_ERROR("Unable to start {} for device {}", "UsbRedirDeviceChannel", deviceId);
        Erase(deviceId, session);
    }
}

// Removes the session stored for deviceId. When only is given, the session is removed only if the
// stored pointer is that one, so a stale callback cannot erase a newer attempt for the same id.
// When only is null, any session for the id is removed.
void UsbDeviceForwarder::Erase(int deviceId, const std::shared_ptr<RedirSession>& only) {
    std::unique_lock lock(m_RedirSessionsMutex);
    auto it = m_RedirSessions.find(deviceId);
    if (it != m_RedirSessions.end() && (!only || it->second == only)) {
        m_RedirSessions.erase(it);
    }
}

// Overload without a completion; OnVmProxyClose uses it to unforward devices in bulk.
bool UsbDeviceForwarder::unforwardDevice(int deviceId, std::weak_ptr<BaseEngine> engine) {
    return unforwardDevice(deviceId, std::move(engine), {});
}

// Returns false and calls completion(false) at once when there is no session, the attach is still
// waiting for its answer, or an unforward is already running. Otherwise it marks the session,
// takes the channel off the engine, and leaves the final result to Detach, which calls completion
// once the VM proxy is done.
bool UsbDeviceForwarder::unforwardDevice(int deviceId, std::weak_ptr<BaseEngine> engineRef,
                                         std::function<void(bool)> completion) {
    std::shared_ptr<RedirSession> session;
    {
        std::shared_lock lock(m_RedirSessionsMutex);
        auto it = m_RedirSessions.find(deviceId);
        if (it != m_RedirSessions.end()) {
            session = it->second;
        }
    }
    if (!session) {
        KLOG_WARN("Unable to unforward USB device: no redir session for device {}", deviceId);
        if (completion) completion(false);
        return false;
    }
    if (!session->channel) {
        KLOG_WARN("Unable to unforward USB device: forwarding in progress for device {}", deviceId);
        if (completion) completion(false);
        return false;
    }
    if (session->unforwarding) {
        if (completion) completion(false);
        return false;
    }
    // Set before the channel is removed, so the Stopped notification caused by Remove does not
    // post a second unforward.
    session->unforwarding = true;
    KLOG_INFO("Unforward device {}", deviceId);
    // Built now and captured by value, because the removal-answer lambda in Detach holds no
    // session.
    const std::string description = UsbDeviceToText(*session->device);
    auto engine = engineRef.lock();
    // Without the engine, the channel is not removed from any engine. The session is still erased
    // and the VM proxy still asked to drop the device, with the result reported as failure.
    if (!engine) {
        KLOG_ERROR("Unable to get the engine loop for device {}", deviceId);
        Erase(deviceId, session);
        Detach(session, false, completion, description);
        return false;
    }
    // The channel is moved out and the session erased before Remove, so isDeviceForwarded already
    // reports false while the channel stops.
    auto channel = std::move(session->channel);
    session->channel.reset();
    Erase(deviceId, session);
    if (!engine->Remove(std::shared_ptr<Channel>(channel))) {
        KLOG_ERROR("Unable to stop {} for device {}", "UsbRedirDeviceChannel", deviceId);
        Detach(session, false, completion, description);
        return false;
    }
    Detach(session, true, completion, description);
    return true;
}

// Asks the VM proxy to drop the session's device and reports ok combined with the proxy's code.
// Examples: ok true with code 0 gives completion(true), and ok true with code 5 gives
// completion(false). While the proxy is marked unavailable, the request is skipped and ok is
// reported unchanged. A missing proxy channel reports false.
void UsbDeviceForwarder::Detach(const std::shared_ptr<RedirSession>& session, bool ok,
                                std::function<void(bool)> completion, const std::string& description) {
    if (!m_VmProxyAvailable.load()) {
        KLOG_INFO("VmProxy is not available: skip call to removeUsbDevice for device {}", session->deviceId);
        if (completion) completion(ok);
        return;
    }
    auto vmProxy = m_VmProxyChannel.lock();
    if (!vmProxy) {
        KLOG_ERROR("Unable to get the vmproxy for device {}", session->deviceId);
        if (completion) completion(false);
        return;
    }
    std::weak_ptr<UsbDeviceForwarder> weak = shared_from_this();
    // Without a completion the answer is only logged. With one, the completion is reposted to the
    // engine instead of running on the answering thread.
    vmProxy->removeUsbDevice(
        session->vmProxyDeviceId,
        [weak, completion, description, ok](int code, std::string_view id) {
            if (code != 0) {
                KLOG_ERROR("Failed to unforward device: {}", id);
            } else {
                KLOG_INFO("Successfully unforwarded {}", description);
            }
            if (!completion) {
                return;
            }
            auto self = weak.lock();
            if (!self) {
                InvalidPointer(__LINE__);
                return;
            }
            self->m_PostCall(
                "onRemoveUsbDevice", [completion, ok, code] { completion(ok && code == 0); },
                std::chrono::microseconds(0));
        },
        0, 2);
}

// Takes every session out at once and removes their channels from the engine, then sends a single
// removeAllUsbDevices request through DetachAll. Returns true when there was nothing to do.
// Returns false when the engine is gone or any channel was missing or failed to stop.
bool UsbDeviceForwarder::unforwardAllDevices(std::weak_ptr<BaseEngine> engineRef, std::function<void()> completion) {
    {
        std::shared_lock lock(m_RedirSessionsMutex);
        if (m_RedirSessions.empty()) {
            // Unlocked before the completion runs, because std::shared_mutex is not recursive and
            // the completion may re-enter this forwarder.
            lock.unlock();
            if (completion) completion();
            return true;
        }
    }
    auto engine = engineRef.lock();
    if (!engine) {
        KLOG_ERROR("Unable to get the engine loop for all USB devices");
        {
            std::unique_lock lock(m_RedirSessionsMutex);
            m_RedirSessions.clear();
        }
        DetachAll(completion);
        return false;
    }
    std::vector<std::pair<int, std::shared_ptr<UsbRedirDeviceChannel>>> channels;
    {
        std::unique_lock lock(m_RedirSessionsMutex);
        for (auto& [id, session] : m_RedirSessions) {
            // A session still waiting for its attach has no channel and counts as a failure below.
            // Clearing the map also ends pending attaches, since their later answer and their time
            // limit find no session. Marking unforwarding keeps each channel's Stopped
            // notification from posting another unforward.
            channels.emplace_back(id, std::move(session->channel));
            session->channel.reset();
            session->unforwarding = true;
        }
        m_RedirSessions.clear();
    }
    bool result = true;
    for (auto& [id, channel] : channels) {
        KLOG_INFO("Unforward device {}", id);
        if (!channel || !engine->Remove(std::shared_ptr<Channel>(channel))) {
            KLOG_ERROR("Unable to stop {} for device {}", "UsbRedirDeviceChannel", id);
            result = false;
        }
    }
    DetachAll(completion);
    return result;
}

// Works like Detach for all devices, but passes no result to completion: success and failure are
// only logged.
void UsbDeviceForwarder::DetachAll(std::function<void()> completion) {
    if (!m_VmProxyAvailable.load()) {
        KLOG_INFO("VmProxy is not available: skip call to removeAllUsbDevices");
        if (completion) completion();
        return;
    }
    auto vmProxy = m_VmProxyChannel.lock();
    if (!vmProxy) {
        KLOG_ERROR("Unable to get the vmproxy for all USB devices");
        if (completion) completion();
        return;
    }
    std::weak_ptr<UsbDeviceForwarder> weak = shared_from_this();
    vmProxy->removeAllUsbDevices(
        [weak, completion](int code) {
            if (code != 0) {
                KLOG_ERROR("Failed to unforward all USB devices");
            } else {
                KLOG_INFO("Successfully unforwarded all USB devices");
            }
            if (!completion) {
                return;
            }
            auto self = weak.lock();
            if (!self) {
                InvalidPointer(__LINE__);
                return;
            }
            self->m_PostCall("onRemoveAllUsbDevices", [completion] { completion(); }, std::chrono::microseconds(0));
        },
        0, 2);
}

// Callable from any thread. True only for a session whose channel exists and reports its host side
// open, so a pending attach, or a channel still opening, counts as not forwarded.
bool UsbDeviceForwarder::isDeviceForwarded(int deviceId) {
    std::shared_lock lock(m_RedirSessionsMutex);
    auto it = m_RedirSessions.find(deviceId);
    return it != m_RedirSessions.end() && it->second->channel && it->second->channel->IsHostOpen();
}

// Duplicates are not checked, so the same callback added twice is notified twice.
void UsbDeviceForwarder::addCallback(std::weak_ptr<IUsbDeviceForwarderCallback> callback) {
    m_Callbacks.push_back(std::move(callback));
}

// Drops every entry equal to the given callback, along with any expired entry. If the given
// callback has already expired, target is null and only expired entries are dropped.
void UsbDeviceForwarder::removeCallback(std::weak_ptr<IUsbDeviceForwarderCallback> callback) {
    auto target = callback.lock();
    std::erase_if(m_Callbacks, [&](const auto& w) { return w.expired() || w.lock() == target; });
}

// Calls each live callback in list order and erases expired entries during the walk.
template <typename F>
void UsbDeviceForwarder::Notify(F&& call) {
    for (auto it = m_Callbacks.begin(); it != m_Callbacks.end();) {
        if (auto cb = it->lock()) {
            call(*cb);
            ++it;
        } else {
            it = m_Callbacks.erase(it);
        }
    }
}

// Channel events are passed on unchanged to every live callback.
void UsbDeviceForwarder::onRedirDeviceForwarded(int deviceId) {
    Notify([deviceId](IUsbDeviceForwarderCallback& cb) { cb.onDeviceForwarded(deviceId); });
}

void UsbDeviceForwarder::onRedirDeviceError(int deviceId, int errorCode) {
    Notify([deviceId, errorCode](IUsbDeviceForwarderCallback& cb) { cb.onDeviceForwardError(deviceId, errorCode); });
}

void UsbDeviceForwarder::onRedirDeviceUnforwarded(int deviceId) {
    Notify([deviceId](IUsbDeviceForwarderCallback& cb) { cb.onDeviceUnforwarded(deviceId); });
}

// OpenStack VMs get a SPICE forwarder whose main channel reports its channel list through
// onChannelsListReceived. Every other provider gets the VM-proxy forwarder with the default
// channel factory. Null is returned only for OpenStack without a SPICE URL.
std::shared_ptr<IUsbDeviceForwarder> MakeDeviceForwarder(const ForwarderContext& context) {
    if (context.provider == Kestro::VmProvider::OpenStack) {
        if (context.spiceUrl.Reveal().empty()) {
            KLOG_ERROR("No SPICE address for the VM: no device forwarding");
            return nullptr;
        }
        // The URL is the credential; the ticket is empty.
        auto onList = context.onChannelsListReceived;
        // onList is copied out of the context, so the lambda keeps its own handler after the
        // caller's context is gone.
        auto main = std::make_shared<SpiceMainChannel>(
            context.spiceUrl, Kestro::SecretString(""),
            [onList](const std::shared_ptr<SpiceMainChannel>&) {
                if (onList) {
                    onList();
                }
            },
            context.onMainChannelStopped, SpiceTlsContext());
        return std::make_shared<SpiceUsbDeviceForwarder>(context.deviceProvider, context.engine, context.post, main);
    }
    return std::make_shared<UsbDeviceForwarder>(context.deviceProvider, context.engine, context.post, context.vmProxy,
                                                context.host, context.tlsKey);
}

}  // namespace KestroUSB
