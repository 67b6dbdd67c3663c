/*
 * Carries USB devices to a VM over SPICE. forwardDevice takes a free usbredir slot on the main
 * channel, has the channel factory build a per-device channel there, and records the slot and
 * channel identity under the device key. A channel's Stopped notification and its forwarded, error
 * and unforwarded reports arrive from its own thread. They are posted to the engine through m_Post
 * before the table or callback list is touched. Unforwarding releases the slot through the main
 * channel, erases the entry at once and runs any completion before returning.
 */
#include "usb/usb_device_forwarder_spice.h"

#include <cstdlib>
#include <exception>
#include <mutex>

#include "logger/logger.h"
#include "usb/spice_usb_redir_channel_wrapper.h"

namespace KestroUSB {

// Contexts are keyed by the CA path read on each call. A changed KESTRO_SPICE_CA_FILE gets a new
// context, while earlier ones stay alive for channels that hold references. The mutex guards the
// map across threads.
SslContext& SpiceTlsContext() {
    // One context per CA file, kept for the process's life (channels refer to it).
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<SslContext>> contexts;
    const char* env = std::getenv("KESTRO_SPICE_CA_FILE");
    const std::string caFile = env ? env : "";
    std::lock_guard lock(mutex);
    // operator[] inserts an empty pointer for a new path, which the next lines fill.
    auto& context = contexts[caFile];
    if (!context) {
        context = std::make_unique<SslContext>(TLS_client_method(), TlsPeerVerification{caFile, {}});
    }
    return *context;
}

SpiceUsbDeviceForwarder::SpiceUsbDeviceForwarder(std::weak_ptr<IUsbDeviceProvider> provider,
                                                 std::weak_ptr<BaseEngine> engine, PostFunction post,
                                                 std::shared_ptr<SpiceMainChannel> mainChannel,
                                                 ChannelFactory channels)
    : m_DeviceProvider(std::move(provider)),
      m_Engine(std::move(engine)),
      m_Post(std::move(post)),
      m_MainChannel(std::move(mainChannel)),
      m_Channels(std::move(channels)) {
    // Without a factory from the caller, each device gets a SpiceUsbRedirChannelWrapper. It is
    // built from the main channel's URL, ticket and connection id, the slot, the device's bus and
    // address, and the shared TLS context.
    if (!m_Channels) {
        m_Channels =
            [](SpiceMainChannel& main, std::uint8_t channelId, const UsbDevice& device,
               std::weak_ptr<IUsbRedirDeviceCallback> callback,
               UsbRedirDeviceChannel::NotificationFunction notification) -> std::shared_ptr<Channel> {
            return std::make_shared<SpiceUsbRedirChannelWrapper>(
                main.url(), main.ticket(), main.connectionId(), channelId, device.bus, device.address,
                std::move(callback), std::move(notification), nullptr, SpiceTlsContext());
        };
    }
}

// Does nothing when the engine is gone or there is no main channel.
void SpiceUsbDeviceForwarder::start() {
    auto engine = m_Engine.lock();
    if (engine && m_MainChannel) {
        engine->Add(std::static_pointer_cast<Channel>(m_MainChannel));
    }
}

void SpiceUsbDeviceForwarder::stop() {
    auto engine = m_Engine.lock();
    if (!engine) {
        return;
    }
    // If the engine is already gone, the early return above leaves the main channel held.
    auto main = std::move(m_MainChannel);
    m_MainChannel.reset();
    if (main) {
        engine->Remove(std::static_pointer_cast<Channel>(main));
    }
}

// Refuses a device already in the table, then needs at least one free slot and a live provider; an
// exception from getDevice becomes false.
bool SpiceUsbDeviceForwarder::forwardDevice(int deviceId) {
    const auto mapped = m_DeviceChannels.find(deviceId);
    if (mapped != m_DeviceChannels.end()) {
        KLOG_WARN("Device {} is already forwarded using the spice usbredir channel {}", deviceId,
                  mapped->second.channelId);
        return false;
    }
    bool free = false;
    if (m_MainChannel) {
        // free ends true as soon as any slot is not taken.
        for (const auto& [id, taken] : m_MainChannel->slots()) {
            free = free || !taken;
        }
    }
    if (!free) {
        KLOG_ERROR("Unable to forward device {}: no more available slots", deviceId);
        return false;
    }
    auto provider = m_DeviceProvider.lock();
    if (!provider) {
        KLOG_ERROR("Unable to get device id {}", deviceId);
        return false;
    }
    std::shared_ptr<UsbDevice> device;
    try {
        device = std::make_shared<UsbDevice>(provider->getDevice(deviceId));
    } catch (const std::exception& error) {
        KLOG_ERROR("Unable to get device id {}: {}", deviceId, error.what());
        return false;
    }
    // Channels get a weak reference so they do not keep the forwarder alive; shared_from_this
    // requires the forwarder to be owned by a shared_ptr.
    std::weak_ptr<SpiceUsbDeviceForwarder> weak = shared_from_this();
    const Channel* made = nullptr;
    // made is read after this call returns, so the table records the channel only if this builder
    // ran within addUsbRedirChannel; that is also why the builder may capture by reference.
    const auto channelId = m_MainChannel->addUsbRedirChannel([&](std::uint8_t slot) {
        KLOG_INFO("Forward device {} on spice usbredir channel {}", deviceId, slot);
        // The closure learns its channel's identity once the channel exists.
        auto identity = std::make_shared<const Channel*>(nullptr);
        auto channel = m_Channels(*m_MainChannel, slot, *device, weak,
                                  [weak, slot, deviceId, identity](UsbRedirDeviceNotification notification) {
                                      // Only the Stopped notification matters; any other is
                                      // ignored.
                                      if (notification != UsbRedirDeviceNotification::Stopped) {
                                          return;
                                      }
                                      if (auto self = weak.lock()) {
                                          const Channel* channel = *identity;
                                          // Handling moves to the engine thread, and the channel
                                          // identity is copied now so it travels with the task.
                                          self->post("SpiceChannelStopped",
                                                     [deviceId, slot, channel](SpiceUsbDeviceForwarder& f) {
                                                         f.onChannelStopped(deviceId, slot, channel);
                                                     });
                                      }
                                  });
        *identity = channel.get();
        made = channel.get();
        return channel;
    });
    // An empty result means the main channel gave no slot.
    if (!channelId) {
        KLOG_ERROR("Unable to get next available usbredir channel");
        return false;
    }
    m_DeviceChannels[deviceId] = DeviceChannel{*channelId, made};
    return true;
}

// Frees the slot by slot number and identity. It then erases the table entry and reports
// kChannelEndedError only if the entry still names this channel. For example, device 261 on slot 2
// with channel A is unforwarded, then forwarded again on slot 3 with channel B. A's late stop
// finds B in the table and leaves both B and the callbacks alone.
void SpiceUsbDeviceForwarder::onChannelStopped(int deviceId, std::uint8_t channelId, const Channel* channel) {
    if (m_MainChannel) {
        m_MainChannel->releaseUsbRedirChannel(channelId, channel);
    }
    const auto found = m_DeviceChannels.find(deviceId);
    if (found == m_DeviceChannels.end() || found->second.channel != channel) {
        return;  // unforwarded already, or the device has another channel now
    }
    m_DeviceChannels.erase(found);
    Notify([deviceId](IUsbDeviceForwarderCallback& cb) {
        cb.onDeviceForwardError(deviceId, kChannelEndedError);
    });
}

// The engine is ignored; the completion runs before return, with false for a device not in the
// table.
bool SpiceUsbDeviceForwarder::unforwardDevice(int deviceId, std::weak_ptr<BaseEngine>,
                                              std::function<void(bool)> completion) {
    const auto found = m_DeviceChannels.find(deviceId);
    if (found == m_DeviceChannels.end()) {
        KLOG_WARN("There is no spice usbredir channel associated with the device {}", deviceId);
        if (completion) {
            completion(false);
        }
        return false;
    }
    KLOG_INFO("Unforward device {} from spice usbredir channel {}", deviceId, found->second.channelId);
    if (m_MainChannel) {
        m_MainChannel->releaseUsbRedirChannel(found->second.channelId, found->second.channel);
    }
    m_DeviceChannels.erase(found);
    if (completion) {
        completion(true);
    }
    return true;
}

// Releases every slot, empties the table and always returns true; no unforwarded callback is
// raised here.
bool SpiceUsbDeviceForwarder::unforwardAllDevices(std::weak_ptr<BaseEngine>,
                                                  std::function<void()> completion) {
    for (const auto& [deviceId, entry] : m_DeviceChannels) {
        KLOG_INFO("Unforward device {} from spice usbredir channel {}", deviceId, entry.channelId);
        if (m_MainChannel) {
            m_MainChannel->releaseUsbRedirChannel(entry.channelId, entry.channel);
        }
    }
    m_DeviceChannels.clear();
    if (completion) {
        completion();
    }
    return true;
}

bool SpiceUsbDeviceForwarder::unforwardDevice(int, std::weak_ptr<BaseEngine>) {
    return true;
}

// True only while the device has a table entry, that is, between forwardDevice and its unforward
// or channel stop.
bool SpiceUsbDeviceForwarder::isDeviceForwarded(int deviceId) {
    return m_DeviceChannels.count(deviceId) != 0;
}

void SpiceUsbDeviceForwarder::addCallback(std::weak_ptr<IUsbDeviceForwarderCallback> callback) {
    m_Callbacks.push_back(std::move(callback));
}

// Removes every entry that locks to the given callback, and any expired entry along the way.
void SpiceUsbDeviceForwarder::removeCallback(std::weak_ptr<IUsbDeviceForwarderCallback> callback) {
    auto target = callback.lock();
    std::erase_if(m_Callbacks, [&](const auto& w) { return w.expired() || w.lock() == target; });
}

// Without a post function the task is dropped. The task holds only a weak reference, so it is
// skipped if the forwarder is gone by the time it runs.
void SpiceUsbDeviceForwarder::post(const char* name, std::function<void(SpiceUsbDeviceForwarder&)> task) {
    std::weak_ptr<SpiceUsbDeviceForwarder> weak = shared_from_this();
    if (!m_Post) {
        return;
    }
    m_Post(
        name,
        [weak, task = std::move(task)] {
            if (auto self = weak.lock()) {
                task(*self);
            }
        },
        std::chrono::microseconds(0));
}

// Calls each live callback in order and erases expired ones during the walk; erase returns the
// next iterator, so only the live branch advances it.
template <typename F>
void SpiceUsbDeviceForwarder::Notify(F&& call) {
    for (auto it = m_Callbacks.begin(); it != m_Callbacks.end();) {
        if (auto cb = it->lock()) {
            call(*cb);
            ++it;
        } else {
            it = m_Callbacks.erase(it);
        }
    }
}

// Reports from a device channel are posted so that Notify and m_Callbacks are used only on the
// engine thread.
void SpiceUsbDeviceForwarder::onRedirDeviceForwarded(int deviceId) {
    post("SpiceDeviceForwarded", [deviceId](SpiceUsbDeviceForwarder& f) {
        f.Notify([deviceId](IUsbDeviceForwarderCallback& cb) { cb.onDeviceForwarded(deviceId); });
    });
}

void SpiceUsbDeviceForwarder::onRedirDeviceError(int deviceId, int errorCode) {
    post("SpiceDeviceError", [deviceId, errorCode](SpiceUsbDeviceForwarder& f) {
        f.Notify([deviceId, errorCode](IUsbDeviceForwarderCallback& cb) {
            cb.onDeviceForwardError(deviceId, errorCode);
        });
    });
}

void SpiceUsbDeviceForwarder::onRedirDeviceUnforwarded(int deviceId) {
    post("SpiceDeviceUnforwarded", [deviceId](SpiceUsbDeviceForwarder& f) {
        f.Notify([deviceId](IUsbDeviceForwarderCallback& cb) { cb.onDeviceUnforwarded(deviceId); });
    });
}

}  // namespace KestroUSB
