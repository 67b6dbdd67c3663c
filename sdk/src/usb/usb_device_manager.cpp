/*
 * Runs a VM's USB session: connects to the VM proxy, creates a client, builds a device forwarder,
 * forwards saved devices, and reconnects with growing delays after a loss. Public entry points
 * post their work through Post, which holds the manager weakly, so state changes, forwarder calls
 * and callbacks run in engine order. The state moves Uninitialized, Disconnected, Connecting,
 * Connected, Disconnecting, then back to Disconnected, or to Stopped once a stop is requested, and
 * ChangeState tells registered callbacks of each step. Device events from the provider and forward
 * results from the forwarder are reposted before listeners hear them. Forwarded devices are saved
 * in Settings for the next connection.
 */
#include "usb/usb_device_manager.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "logger/logger.h"
#include "settings/settings.h"
#include "usb/usb_device_forwarder_vmproxy.h"
#include "usb/usb_filter.h"
#include "utils/network_utils.h"

namespace KestroUSB {
namespace {

using Kestro::VmProxyNotification;

// Two weak pointers match when they lock to the same object; two expired ones both lock to null
// and so also match.
bool SameCallback(const std::weak_ptr<IUsbManagerCallback>& a, const std::weak_ptr<IUsbManagerCallback>& b) {
    return a.lock() == b.lock();
}

// Only the input is lowercased: each input character is lowered and compared with the lowercase
// word, so "OpenStack" and "OPENSTACK" both give OpenStack. Any name other than the two words
// gives Legacy.
Kestro::VmProvider ParseVmProvider(std::string_view name) {
    auto equals = [&](std::string_view word) {
        return name.size() == word.size() &&
               std::equal(name.begin(), name.end(), word.begin(),
                          [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == y; });
    };
    if (equals("openstack")) {
        return Kestro::VmProvider::OpenStack;
    }
    if (equals("unknown")) {
        return Kestro::VmProvider::Unknown;
    }
    return Kestro::VmProvider::Legacy;
}

// Scheme and host only: the rest of a URL may carry a credential.
std::string UrlForLog(const std::string& url) {
    // The logged text is only the scheme and host fields of SplitUrl joined with "://". A URL with
    // no scheme is replaced by a fixed placeholder.
    const auto parts = KestroUtils::SplitUrl(url);
    if (parts.scheme.empty()) {
        return "(invalid URL)";
    }
    return parts.scheme + "://" + parts.host;
}

std::string NotificationText(VmProxyNotification n) {
    return Kestro::VmProxyNotificationName(n);
}

}  // namespace

UsbDeviceManager::UsbDeviceManager(std::weak_ptr<IUsbDeviceProvider> provider, std::weak_ptr<BaseEngine> engine,
                                   PostFunction post, PurgeFunction purge, ForwarderFactory forwarderFactory)
    : m_DeviceProvider(std::move(provider)),
      m_Engine(std::move(engine)),
      m_PostCall(std::move(post)),
      m_PurgeCalls(std::move(purge)),
      m_ForwarderFactory(std::move(forwarderFactory)) {}

UsbDeviceManager::~UsbDeviceManager() = default;

// Wraps the task so it runs with the manager locked from a weak pointer, and returns what
// m_PostCall returns; Stop uses that value to learn whether the queue runs. shared_from_this
// throws when no shared_ptr owns the manager, and that ends in a fatal log.
bool UsbDeviceManager::Post(const char* name, std::function<void(UsbDeviceManager&)> task,
                            std::chrono::microseconds delay) {
    std::weak_ptr<UsbDeviceManager> weak;
    try {
        weak = shared_from_this();
    } catch (const std::exception& e) {
        KLOG_FATAL("Failed to convert to weak_ptr {}", e.what());
    }
    return m_PostCall(
        name,
        [weak, task = std::move(task)] {
            auto self = weak.lock();
            if (!self) {
                KLOG_FATAL("Invalid pointer use in {}:{}", "usb_device_manager.cpp", __LINE__);
                return;
            }
            task(*self);
        },
        delay);
}

// Returns at once when the state is unchanged, so callbacks never hear the same state twice in a
// row. The new state is stored before any callback runs, so a callback reading it sees the new
// value. The first step from Uninitialized to Disconnected, taken by Init, is stored but not
// announced.
void UsbDeviceManager::ChangeState(State next, DisconnectReason reason) {
    const State old = m_State.load();
    KLOG_INFO("State change from {} to {}", static_cast<int>(old), static_cast<int>(next));
    if (old == next) {
        KLOG_WARN("Ignoring state change to the same state: {}", static_cast<int>(next));
        return;
    }
    m_State.exchange(next);
    if (m_Callbacks.empty()) {
        KLOG_WARN("No callback to notify for state change");
        return;
    }
    if (old == State::Uninitialized && next == State::Disconnected) {
        return;
    }
    const auto callbacks = m_Callbacks;  // a callback may register or unregister
    for (const auto& weak : callbacks) {
        auto cb = weak.lock();
        if (!cb) {
            continue;
        }
        switch (next) {
            case State::Disconnected: cb->OnDisconnected(reason); break;
            case State::Connecting: cb->OnConnecting(); break;
            case State::Connected: cb->OnConnected(); break;
            case State::Disconnecting: cb->OnDisconnecting(); break;
            case State::Stopped: cb->OnStopped(); break;
            case State::Uninitialized: break;
        }
    }
}

// Expired callbacks are pruned first, and then a copy is walked so a callback may add or remove
// entries. ForwardError reaches no callback.
void UsbDeviceManager::NotifyCallbacks(DeviceEvent kind, const UsbDevice& device) {
    std::erase_if(m_Callbacks, [](const auto& w) { return w.expired(); });
    const auto callbacks = m_Callbacks;
    for (const auto& weak : callbacks) {
        auto cb = weak.lock();
        if (!cb) {
            continue;
        }
        switch (kind) {
            case DeviceEvent::Arrived: cb->OnDeviceArrived(device); break;
            case DeviceEvent::Left: cb->OnDeviceLeft(device); break;
            case DeviceEvent::Forwarded: cb->OnDeviceForwarded(device); break;
            case DeviceEvent::Unforwarded: cb->OnDeviceUnforwarded(device); break;
            case DeviceEvent::ForwardError: break;
        }
    }
}

// Valid only once, from Uninitialized. Registers as the provider's observer when the provider is
// still alive, then moves to Disconnected, the only state Connect accepts.
void UsbDeviceManager::Init() {
    if (m_State.load() != State::Uninitialized) {
        KLOG_ERROR("UsbDeviceManager is already initialized");
        return;
    }
    if (auto provider = m_DeviceProvider.lock()) {
        provider->addObserver(std::static_pointer_cast<IUsbDeviceProviderObserver>(shared_from_this()));
    }
    ChangeState(State::Disconnected, DisconnectReason::UserInitiated);
}

void UsbDeviceManager::Stop() {
    if (m_State.load() == State::Stopped) {
        KLOG_ERROR("UsbDeviceManager is already stopped");
        return;
    }
    // Both flags are set before posting, so the close path schedules no reconnect and, by
    // consuming m_StopRequested, moves to Stopped.
    m_AutoReconnect = false;
    m_StopRequested = true;
    // The callbacks and the connection belong to the engine thread; when its
    // queue does not run, nothing runs there and the stop is done here.
    if (!Post("Stop", [](UsbDeviceManager& self) { self.StopOnEngine(); })) {
        StopOnEngine();
    }
}

// From Connected or Connecting, a disconnect is posted; from Disconnecting, the running disconnect
// is left to finish. In both cases OnVmProxyClose later sets Stopped. From any other state,
// Stopped is set here. The provider observer is removed in all three cases, so no further device
// events arrive.
void UsbDeviceManager::StopOnEngine() {
    const State state = m_State.load();
    if (state == State::Stopped) {
        return;
    }
    if (state == State::Connected || state == State::Connecting) {
        AsyncVmpDisconnect(DisconnectReason::UserInitiated);
    } else if (state == State::Disconnecting) {
        KLOG_WARN("Stop called while disconnecting, waiting for completion");
    } else {
        m_StopRequested = false;
        ChangeState(State::Stopped, DisconnectReason::UserInitiated);
    }
    if (auto provider = m_DeviceProvider.lock()) {
        provider->removeObserver(std::static_pointer_cast<IUsbDeviceProviderObserver>(shared_from_this()));
    }
}

// Accepted only from Disconnected with no stop pending. It returns true once the attempt is
// scheduled, not when it succeeds. The arguments are kept in members so the restart path can
// reconnect with the same values.
bool UsbDeviceManager::Connect(std::string_view vmProvider, std::string_view vmProxyUrl,
                               std::string_view messagingUrl, std::string_view token) {
    const State state = m_State.load();
    if (state == State::Connected || state == State::Connecting) {
        KLOG_WARN("Already connected or connecting");
        return false;
    }
    if (state != State::Disconnected || m_StopRequested.load()) {
        KLOG_WARN("Cannot connect while not in Disconnected state, current state: {}", static_cast<int>(state));
        return false;
    }
    KLOG_INFO("Start {} VmProxy connection {}", vmProvider, UrlForLog(std::string(vmProxyUrl)));
    m_VmProviderName = vmProvider;
    m_VmProxyUrl = vmProxyUrl;
    m_MessagingUrl = messagingUrl;
    m_Token = Kestro::SecretString(std::string(token));
    m_AutoReconnect = true;
    AsyncVmpConnect(std::chrono::microseconds(0));
    return true;
}

// m_PurgeCalls, when set, runs before the post. The connection values are captured by value now,
// so a later change to the members does not alter an attempt already queued.
void UsbDeviceManager::AsyncVmpConnect(std::chrono::microseconds delay) {
    if (m_PurgeCalls) {
        m_PurgeCalls();
    }
    Post(
        "VmpConnect",
        [provider = m_VmProviderName, url = m_VmProxyUrl, messaging = m_MessagingUrl,
         token = m_Token](UsbDeviceManager& self) { self.VmpConnect(provider, url, messaging, token); },
        delay);
}

// Runs on the engine. Creates the VM proxy channel with handlers for notifications, BSOD and
// network errors, and adds it to the engine. The client is created later, when the channel reports
// that it has started.
bool UsbDeviceManager::VmpConnect(const std::string& vmProvider, const std::string& vmProxyUrl,
                                  const std::string& messagingUrl, const Kestro::SecretString& token) {
    if (m_State.load() != State::Disconnected) {
        KLOG_WARN("Cannot connect while not in Disconnected state, current state: {}",
                  static_cast<int>(m_State.load()));
        return false;
    }
    ChangeState(State::Connecting, DisconnectReason::Unknown);
    if (m_VmProxyChannel) {
        KLOG_WARN("Previous instance of VmProxyChannel must be released before creating a new one");
        return false;
    }
    m_VmProviderName = vmProvider;
    m_VmProxyUrl = vmProxyUrl;
    m_MessagingUrl = messagingUrl;
    m_Token = token;
    m_VmProvider = ParseVmProvider(vmProvider);
    std::weak_ptr<UsbDeviceManager> weak = shared_from_this();
    // Notifications are reposted so onVmpNotificationChanged runs on the engine. A BSOD turns
    // reconnection off before disconnecting. A network error leaves m_AutoReconnect as it is, so
    // the close path may retry.
    auto onNotification = [weak](VmProxyNotification n) {
        if (auto self = weak.lock()) {
            KLOG_INFO("VmProxy notif of state changed: {}", NotificationText(n));
            self->Post("onVmpNotificationChanged", [n](UsbDeviceManager& s) { s.onVmpNotificationChanged(n); });
        }
    };
    auto onBsod = [weak](int code) {
        if (auto self = weak.lock()) {
            KLOG_ERROR("VMProxy notified of BSOD : {}", code);
            self->m_AutoReconnect = false;
            self->AsyncVmpDisconnect(DisconnectReason::BSOD);
        }
    };
    auto onNetworkError = [weak](Kestro::NetworkErrorType type, Kestro::NetworkError error) {
        if (auto self = weak.lock()) {
            KLOG_INFO("VMProxy notifed of network error : {} {}", Kestro::NetworkErrorTypeLogName(type),
                      Kestro::NetworkErrorName(error));
            self->AsyncVmpDisconnect(DisconnectReason::NetworkError);
        }
    };
    m_VmProxyChannel = std::make_shared<Kestro::VmProxyHttpChannel>("<empty>", vmProxyUrl, onNotification,
                                                                     token.Reveal(), onBsod, onNetworkError, "",
                                                                     messagingUrl);
    // Trust in the VM proxy: the configured bundle, else the system store.
    if (const char* ca = std::getenv("KESTRO_VMPROXY_CA_FILE"); ca && *ca) {
        m_VmProxyChannel->setCaBundle(ca);
    }
    auto engine = m_Engine.lock();
    if (!engine) {
        KLOG_ERROR("No event loop to add vm proxy channel");
        m_VmProxyChannel.reset();
        return false;
    }
    engine->Add(m_VmProxyChannel);
    return true;
}

// The notification is stored before acting on it, so RemoveClientAndDestroyVmProxy can see whether
// the proxy sent GetOut or an SSL error. For the Legacy provider, a VM-proxy forwarder also
// receives the raw value, which sets or clears its proxy availability.
void UsbDeviceManager::onVmpNotificationChanged(VmProxyNotification notification) {
    KLOG_INFO("VmProxy state changed: {} -> {}", NotificationText(m_LastNotification),
              NotificationText(notification));
    m_LastNotification = notification;
    switch (notification) {
        case VmProxyNotification::kVmProxyStarted: OnVmProxyOpen(); break;
        case VmProxyNotification::kVmProxyGetOut: VmpDisconnect(DisconnectReason::VmProxyGetOut); break;
        case VmProxyNotification::kVmProxySslError: VmpDisconnect(DisconnectReason::VmProxySslError); break;
        case VmProxyNotification::kVmProxyStopped: OnVmProxyClose(); break;
        case VmProxyNotification::kVmProxySSEConnectionFailed:
            VmpDisconnect(DisconnectReason::VmProxySSEConnectionFailed);
            break;
        default: KLOG_WARN("VMProxy notif not handled : {}", NotificationText(notification)); break;
    }
    if (m_VmProvider == Kestro::VmProvider::Legacy) {
        if (auto forwarder = std::dynamic_pointer_cast<UsbDeviceForwarder>(m_Forwarder)) {
            forwarder->onVmpNotificationChanged(static_cast<int>(notification));
        }
    }
}

// Asks the VM proxy for a USB client for this provider. The answer, with its TLS key and SPICE URL
// wrapped as secrets, is reposted to the engine as OnVmProxyClientCreated.
void UsbDeviceManager::OnVmProxyOpen() {
    if (!m_VmProxyChannel) {
        KLOG_WARN("Previous instance of VmProxyChannel must be released before using a new one");
        return;
    }
    KLOG_INFO("Vmproxy is now started!");
    std::weak_ptr<UsbDeviceManager> weak = shared_from_this();
    m_VmProxyChannel->createClient(
        Kestro::ClientKind::Usb, "", m_VmProvider,
        [weak](int code, std::string_view id, std::string_view token, int32_t, uint64_t, std::string_view spiceUrl,
               std::string_view) {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            self->Post("OnVmProxyClientCreated",
                       [code, id = std::string(id), key = Kestro::SecretString(std::string(token)),
                        url = Kestro::SecretString(std::string(spiceUrl))](UsbDeviceManager& s) {
                           s.OnVmProxyClientCreated(code, id, key, url);
                       });
        },
        0, 2);
}

// Ignored unless the state is still Connecting. A refusal moves back to Disconnected and destroys
// the channel. Codes 403 and 404 also turn reconnection off; other codes keep it on, so
// OnVmProxyClose schedules the next try.
void UsbDeviceManager::OnVmProxyClientCreated(int code, const std::string& clientId,
                                              const Kestro::SecretString& key, const Kestro::SecretString& spiceUrl) {
    if (m_State.load() != State::Connecting) {
        // A disconnection started while the VM proxy was answering.
        return;
    }
    if (code != 0 || !m_VmProxyChannel) {
        KLOG_ERROR("Unable to create vmproxy client: code={}, vmproxy is {}", code, m_VmProxyChannel ? "up" : "down");
        if (code == 403) {
            m_AutoReconnect = false;
            ChangeState(State::Disconnected, DisconnectReason::VmProxyTokenExpiration);
        } else if (code == 404) {
            m_AutoReconnect = false;
            ChangeState(State::Disconnected, DisconnectReason::VmProxyServerDown);
        } else {
            // Any other refusal ends the attempt; the restart schedule retries.
            ChangeState(State::Disconnected, DisconnectReason::NetworkError);
        }
        DestroyVmProxy();
        return;
    }
    KLOG_INFO("Client {} created", clientId);
    // On success the event stream opens and the restart count returns to 0, so the next loss waits
    // the shortest delay. The client id is kept so the client can be removed on disconnect.
    m_VmProxyChannel->connectStream();
    m_RestartCount = 0;
    m_ClientId = clientId;

    std::weak_ptr<UsbDeviceManager> weak = shared_from_this();
    ForwarderContext context;
    context.provider = m_VmProvider;
    context.deviceProvider = m_DeviceProvider;
    context.engine = m_Engine;
    context.post = m_PostCall;
    context.vmProxy = m_VmProxyChannel;
    // The usbredir channels connect to the VM proxy's own host, taken from its URL.
    context.host = KestroUtils::SplitUrl(m_VmProxyUrl).host;
    context.tlsKey = key;
    context.spiceUrl = spiceUrl;
    // With SPICE forwarding, Connected is reached only when the main channel lists its channels.
    // The state check skips this when a disconnection began in the meantime.
    context.onChannelsListReceived = [weak] {
        if (auto self = weak.lock()) {
            self->Post("GetAndForwardSavedUsbDevices", [](UsbDeviceManager& s) {
                if (s.m_State.load() != State::Connecting && s.m_State.load() != State::Connected) {
                    return;
                }
                s.ChangeState(State::Connected, DisconnectReason::Unknown);
                s.GetAndForwardSavedUsbDevices();
            });
        }
    };
    context.onMainChannelStopped = [weak] {
        if (auto self = weak.lock()) {
            self->AsyncVmpDisconnect(DisconnectReason::SpiceMainChannelError);
        }
    };
    // With no factory, or a null forwarder such as OpenStack without a SPICE URL, the manager
    // still becomes Connected but cannot forward.
    std::shared_ptr<IUsbDeviceForwarder> forwarder = m_ForwarderFactory ? m_ForwarderFactory(context) : nullptr;
    if (!forwarder) {
        KLOG_ERROR("No device forwarder for VM provider {}; connected without forwarding",
                   Kestro::VmProviderLogName(m_VmProvider));
        ChangeState(State::Connected, DisconnectReason::Unknown);
        return;
    }
    forwarder->addCallback(std::static_pointer_cast<IUsbDeviceForwarderCallback>(shared_from_this()));
    // A new VM-proxy forwarder starts with the proxy marked unavailable. The started notification
    // arrived before the forwarder existed, so it is replayed here.
    if (auto vmProxyForwarder = std::dynamic_pointer_cast<UsbDeviceForwarder>(forwarder)) {
        vmProxyForwarder->onVmpNotificationChanged(static_cast<int>(VmProxyNotification::kVmProxyStarted));
    }
    m_Forwarder = forwarder;
    forwarder->start();
    if (m_VmProvider == Kestro::VmProvider::OpenStack) {
        return;  // Connected when the SPICE main channel lists its channels
    }
    // Other providers are Connected at this point, and saved devices are forwarded right away.
    ChangeState(State::Connected, DisconnectReason::Unknown);
    GetAndForwardSavedUsbDevices();
}

// Accepted only from Connected or Connecting. Reconnection is turned off so the close that follows
// starts no new attempt.
bool UsbDeviceManager::Disconnect() {
    const State state = m_State.load();
    if (state != State::Connected && state != State::Connecting) {
        KLOG_WARN("Cannot disconnect while not connected or connecting");
        return false;
    }
    KLOG_INFO("Stop VmProxy connection");
    m_AutoReconnect = false;
    AsyncVmpDisconnect(DisconnectReason::UserInitiated);
    return true;
}

void UsbDeviceManager::AsyncVmpDisconnect(DisconnectReason reason) {
    Post("VmpDisconnect", [reason](UsbDeviceManager& self) { self.VmpDisconnect(reason); });
}

// Moves to Disconnecting and unforwards all devices. Once that completes, it removes the client
// and destroys the channel on the engine. Without a channel the second step runs at once.
bool UsbDeviceManager::VmpDisconnect(DisconnectReason reason) {
    const State state = m_State.load();
    if (state != State::Connected && state != State::Connecting) {
        KLOG_WARN("Cannot disconnect while not connected or connecting, current state: {}", static_cast<int>(state));
        return false;
    }
    ChangeState(State::Disconnecting, DisconnectReason::Unknown);
    if (!m_VmProxyChannel) {
        RemoveClientAndDestroyVmProxy(reason);
        return true;
    }
    std::weak_ptr<UsbDeviceManager> weak = shared_from_this();
    auto completion = [weak, reason] {
        if (auto self = weak.lock()) {
            self->Post("RemoveClientAndDestroyVmProxy",
                       [reason](UsbDeviceManager& s) { s.RemoveClientAndDestroyVmProxy(reason); });
        }
    };
    if (m_Forwarder) {
        m_Forwarder->unforwardAllDevices(m_Engine, completion);
    } else {
        completion();
    }
    return true;
}

void UsbDeviceManager::RemoveClientAndDestroyVmProxy(DisconnectReason reason) {
    // Returns unless the state is still Disconnecting, so a late completion after the state has
    // moved on does nothing.
    if (m_State.load() != State::Disconnecting) {
        return;
    }
    if (m_Forwarder) {
        KLOG_INFO("Stop forwarder and unsubscribe from it");
        m_Forwarder->removeCallback(std::static_pointer_cast<IUsbDeviceForwarderCallback>(shared_from_this()));
        m_Forwarder->stop();
    }
    // After GetOut or an SSL error, or with no client id, no removeClient request is sent and the
    // disconnect finishes at once below.
    const bool gone = m_LastNotification == VmProxyNotification::kVmProxyGetOut ||
                      m_LastNotification == VmProxyNotification::kVmProxySslError;
    if (m_VmProxyChannel && !gone && !m_ClientId.empty()) {
        KLOG_INFO("Remove client {} from vmproxy", m_ClientId);
        // Each removal gets a new number, carried by both the answer and the time limit.
        // OnRemoveVmProxyClient acts only on the current number while a removal is pending, so
        // whichever arrives first finishes the disconnect and the other is ignored.
        const std::uint64_t removal = ++m_Removal;
        m_RemovalPending = true;
        std::weak_ptr<UsbDeviceManager> weak = shared_from_this();
        m_VmProxyChannel->removeClient(
            m_ClientId,
            [weak, reason, removal](int code, std::string_view message) {
                if (code != 0) {
                    KLOG_ERROR("Failed to remove client from vmproxy: {} ({})", code, message);
                }
                if (auto self = weak.lock()) {
                    self->Post("OnRemoveVmProxyClient",
                               [reason, removal](UsbDeviceManager& s) { s.OnRemoveVmProxyClient(reason, removal); });
                }
            },
            0, 2);
        // The VM proxy may never answer (a transport failure drops the
        // answer): the disconnection completes after the limit all the same.
        Post(
            "RemoveClientTimeLimit",
            [reason, removal](UsbDeviceManager& s) {
                if (s.m_RemovalPending && s.m_Removal == removal) {
                    KLOG_ERROR("Failed to remove client from vmproxy: no answer within {} s",
                               kRemoveClientLimit.count());
                    s.OnRemoveVmProxyClient(reason, removal);
                }
            },
            kRemoveClientLimit);
        return;
    }
    if (m_VmProxyChannel) {
        m_VmProxyChannel->disconnectStream();
    }
    ChangeState(State::Disconnected, reason);
    DestroyVmProxy();
}

void UsbDeviceManager::OnRemoveVmProxyClient(DisconnectReason reason, std::uint64_t removal) {
    if (!m_RemovalPending || removal != m_Removal) {
        return;
    }
    m_RemovalPending = false;
    m_ClientId.clear();
    if (m_VmProxyChannel) {
        m_VmProxyChannel->disconnectStream();
    }
    ChangeState(State::Disconnected, reason);
    DestroyVmProxy();
}

void UsbDeviceManager::DestroyVmProxy() {
    KLOG_INFO("Destroying vmproxy channel");
    auto engine = m_Engine.lock();
    if (engine && m_VmProxyChannel) {
        auto channel = std::move(m_VmProxyChannel);
        m_VmProxyChannel.reset();
        // Its stop reports kVmProxyStopped, which leads to OnVmProxyClose.
        engine->Remove(channel);
        return;
    }
    // With no engine or no channel there is no stop notification to wait for, so OnVmProxyClose is
    // called directly.
    m_VmProxyChannel.reset();
    OnVmProxyClose();
}

// Grows with the square of the failure count, in milliseconds. Failures 0 give 1 ms, 1 gives 1001
// ms and 3 gives 9001 ms, capped at kMaxRestartDelay. Clamping to 0..1000 keeps n*n*1000 within
// int64 and makes negative counts act like 0.
std::chrono::milliseconds UsbRestartDelay(int failures) {
    const std::int64_t n = std::clamp(failures, 0, 1000);
    const std::chrono::milliseconds delay(n * n * 1000 + 1);
    return std::min<std::chrono::milliseconds>(delay, UsbDeviceManager::kMaxRestartDelay);
}

std::chrono::milliseconds UsbDeviceManager::RestartDelay() const {
    return UsbRestartDelay(m_RestartCount);
}

// Unforwards, one by one and without completions, each device still forwarded. With reconnection
// off, it moves to Stopped only when a stop was requested. With reconnection on, and only from
// Disconnected, it schedules a reconnect after RestartDelay and then raises the count, so each
// retry uses the count from before this loss.
void UsbDeviceManager::OnVmProxyClose() {
    KLOG_INFO("Vmproxy is now closed!");
    auto provider = m_DeviceProvider.lock();
    if (provider && m_Forwarder) {
        for (const auto& [id, device] : provider->getDevices()) {
            if (m_Forwarder->isDeviceForwarded(id)) {
                m_Forwarder->unforwardDevice(id, m_Engine);
            }
        }
    }
    if (!m_AutoReconnect.load()) {
        if (m_StopRequested.exchange(false)) {
            ChangeState(State::Stopped, DisconnectReason::UserInitiated);
        }
        return;
    }
    if (m_State.load() != State::Disconnected) {
        return;
    }
    const auto delay = RestartDelay();
    // The delay is logged in whole seconds, so 1001 ms logs as 1.
    KLOG_INFO("Restart {} VmProxy connection {} in {} second(s)", m_VmProviderName, UrlForLog(m_VmProxyUrl),
              delay.count() / 1000);
    AsyncVmpConnect(std::chrono::duration_cast<std::chrono::microseconds>(delay));
    ++m_RestartCount;
}

// The forward and the save to the auto-forward list are posted together, so the device is saved
// even when the forward is refused. It always returns true because the work runs later.
bool UsbDeviceManager::ForwardDevice(int deviceId, const std::chrono::microseconds& delay) {
    Post(
        "ForwardDevice",
        [deviceId](UsbDeviceManager& self) {
            self._ForwardDevice(deviceId);
            self.AddDeviceToAutoForwardedList(deviceId);
        },
        delay);
    return true;
}

// The device is removed from the auto-forward list whatever the unforward returns. It always
// returns true.
bool UsbDeviceManager::UnforwardDevice(int deviceId) {
    Post("UnforwardDevice", [deviceId](UsbDeviceManager& self) {
        self._UnforwardDevice(deviceId);
        self.RemoveDeviceFromAutoForwardedList(deviceId);
    });
    return true;
}

// Forwards only while Connected, with a live provider and forwarder, and never a device the filter
// hides. getDevice is called first for the log line, and an out_of_range from it is reported as an
// unknown device.
bool UsbDeviceManager::_ForwardDevice(int deviceId) {
    if (m_State.load() != State::Connected) {
        KLOG_WARN("Cannot forward device, not connected");
        return false;
    }
    auto provider = m_DeviceProvider.lock();
    if (!provider || !m_Forwarder) {
        return false;
    }
    // A device the filter hides is never forwarded, whoever asks.
    if (provider->isDeviceFilteredOut(deviceId)) {
        KLOG_WARN("Refusing to forward filtered-out device {}", deviceId);
        return false;
    }
    try {
        const UsbDevice device = provider->getDevice(deviceId);
        KLOG_INFO("Starting to forward {}", UsbDeviceToText(device));
        return m_Forwarder->forwardDevice(deviceId);
    } catch (const std::out_of_range&) {
        KLOG_ERROR("Could not find device to forward... {}", deviceId);
    } catch (const std::exception& e) {
        KLOG_ERROR("Exception while forwarding device {}: {}", deviceId, e.what());
    }
    return false;
}

// A device that is not forwarded counts as success. isDeviceForwarded sees only sessions with an
// open channel, so a pending attach is treated as not forwarded and is left running.
bool UsbDeviceManager::_UnforwardDevice(int deviceId) {
    if (m_State.load() != State::Connected) {
        KLOG_WARN("Cannot unforward device, not connected");
        return false;
    }
    auto provider = m_DeviceProvider.lock();
    if (!provider || !m_Forwarder) {
        return false;
    }
    try {
        const UsbDevice device = provider->getDevice(deviceId);
        if (!m_Forwarder->isDeviceForwarded(deviceId)) {
            KLOG_INFO("Device is not forwarded: {}", UsbDeviceToText(device));
            return true;
        }
        KLOG_INFO("Starting to unforward device {}", UsbDeviceToText(device));
        return m_Forwarder->unforwardDevice(deviceId, m_Engine, {});
    } catch (const std::out_of_range&) {
        KLOG_ERROR("Could not find device to unforward... {}", deviceId);
    } catch (const std::exception& e) {
        KLOG_ERROR("Exception while unforwarding device {}: {}", deviceId, e.what());
    }
    return false;
}

// Appends to devices without clearing the vector first. Filtered-out devices are skipped, and
// forwarded is false for every device when there is no forwarder.
bool UsbDeviceManager::GetDevices(std::vector<DeviceEntry>& devices) {
    auto provider = m_DeviceProvider.lock();
    if (!provider) {
        return false;
    }
    for (const auto& [id, device] : provider->getDevices()) {
        if (provider->isDeviceFilteredOut(id)) {
            continue;
        }
        devices.push_back({id, device, m_Forwarder ? m_Forwarder->isDeviceForwarded(id) : false});
    }
    return true;
}

bool UsbDeviceManager::SyncDeviceList() {
    // Refused before Init; the refresh itself runs on the engine.
    if (m_State.load() == State::Uninitialized) {
        KLOG_ERROR("UsbDeviceManager is not initialized, cannot sync device list");
        return false;
    }
    Post("SyncDeviceList", [](UsbDeviceManager& self) {
        if (auto provider = self.m_DeviceProvider.lock()) {
            provider->refreshDevices();
        }
    });
    return true;
}

// A callback that locks to an object already registered is refused with an error.
void UsbDeviceManager::AddCallback(std::weak_ptr<IUsbManagerCallback> callback) {
    for (const auto& c : m_Callbacks) {
        if (SameCallback(c, callback)) {
            KLOG_ERROR("Callback was already registered");
            return;
        }
    }
    m_Callbacks.push_back(std::move(callback));
}

// Removes only the first match.
void UsbDeviceManager::RemoveCallback(std::weak_ptr<IUsbManagerCallback> callback) {
    for (auto it = m_Callbacks.begin(); it != m_Callbacks.end(); ++it) {
        if (SameCallback(*it, callback)) {
            m_Callbacks.erase(it);
            return;
        }
    }
    KLOG_ERROR("Callback was not found, could not be removed");
}

bool UsbDeviceManager::IsAllowedForcedDevice(const UsbDevice& device) {
    return ::IsAllowedForcedDevice(device);
}

// Reposted so callbacks and the forwarder are touched on the engine only.
void UsbDeviceManager::onDeviceAdded(const UsbDevice& device) {
    Post("onDeviceAdded", [device](UsbDeviceManager& self) { self.NotifyCallbacks(DeviceEvent::Arrived, device); });
}

void UsbDeviceManager::onDeviceRemoved(const UsbDevice& device) {
    Post("onDeviceRemoved", [device](UsbDeviceManager& self) { self._onDeviceRemoved(device); });
}

bool UsbDeviceManager::ForwardDevice(int deviceId) {
    return ForwardDevice(deviceId, std::chrono::microseconds(0));
}

void UsbDeviceManager::onPermissionDenied(int deviceId) {
    KLOG_INFO("Permission denied for device {}", deviceId);
}

// The id is rebuilt from bus and address. A forwarded device is unforwarded first, and listeners
// hear that it left once the unforward completes, or at once if it could not start. The Left event
// is sent whatever the outcome.
void UsbDeviceManager::_onDeviceRemoved(const UsbDevice& device) {
    const int id = MakeUsbDeviceId(device.bus, device.address);
    KLOG_INFO("Device {} unplugged : {}", id, UsbDeviceToText(device));
    if (m_Forwarder && m_Forwarder->isDeviceForwarded(id)) {
        std::weak_ptr<UsbDeviceManager> weak = shared_from_this();
        auto completion = [weak, device](bool ok) {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            self->Post("onDeviceLeft", [device, ok](UsbDeviceManager& s) {
                if (!ok) {
                    KLOG_ERROR(
                        "Server encounter some error during unforward of the USB Device {}. Removing it from "
                        "device list.",
                        UsbDeviceToText(device));
                }
                s.NotifyCallbacks(DeviceEvent::Left, device);
            });
        };
        if (!m_Forwarder->unforwardDevice(id, m_Engine, completion)) {
            KLOG_ERROR(
                "Server encounter some error during unforward of the USB Device {}. Removing it from device list.",
                UsbDeviceToText(device));
            NotifyCallbacks(DeviceEvent::Left, device);
        }
        return;
    }
    NotifyCallbacks(DeviceEvent::Left, device);
}

// getDevice is still called for ForwardError, so an unknown id gets logged, but the event itself
// is not passed on.
void UsbDeviceManager::NotifyForwardResult(int deviceId, DeviceEvent kind) {
    auto provider = m_DeviceProvider.lock();
    if (!provider) {
        return;
    }
    try {
        const UsbDevice device = provider->getDevice(deviceId);
        if (kind == DeviceEvent::ForwardError) {
            return;
        }
        NotifyCallbacks(kind, device);
    } catch (const std::out_of_range&) {
        KLOG_ERROR("Device {} not found", deviceId);
    } catch (const std::exception& e) {
        const char* what = kind == DeviceEvent::Forwarded     ? "forward"
                           : kind == DeviceEvent::Unforwarded ? "unforwarding"
                                                              : "forwarding error";
        KLOG_ERROR("Exception while notifying {} for device {}: {}", what, deviceId, e.what());
    }
}

void UsbDeviceManager::onDeviceForwarded(int deviceId) {
    Post("onDeviceForwarded",
         [deviceId](UsbDeviceManager& self) { self.NotifyForwardResult(deviceId, DeviceEvent::Forwarded); });
}

void UsbDeviceManager::onDeviceUnforwarded(int deviceId) {
    Post("onDeviceUnforwarded",
         [deviceId](UsbDeviceManager& self) { self.NotifyForwardResult(deviceId, DeviceEvent::Unforwarded); });
}

void UsbDeviceManager::onDeviceForwardError(int deviceId, int) {
    Post("onDeviceForwardError", [deviceId](UsbDeviceManager& self) {
        KLOG_ERROR("Device forward error {}", deviceId);
        self.NotifyForwardResult(deviceId, DeviceEvent::ForwardError);
    });
}

// Saved devices.

void UsbDeviceManager::AddDeviceToAutoForwardedList(int deviceId) {
    // The list is read before the checks and written back unchanged when the device is filtered
    // out, unknown, or already saved. Matching is by vendor and product id only. Only a boot
    // keyboard or mouse returns without writing.
    std::vector<SavedUsbDevice> list = Settings().getUsbDevices();
    auto provider = m_DeviceProvider.lock();
    if (!provider) {
        return;
    }
    if (!provider->isDeviceFilteredOut(deviceId) && provider->findDevice(deviceId)) {
        const UsbDevice device = provider->getDevice(deviceId);
        const bool saved = std::any_of(list.begin(), list.end(), [&](const SavedUsbDevice& s) {
            return s.vid == device.vendorId && s.pid == device.productId;
        });
        if (!saved) {
            // An empty class list is read as "not a boot keyboard or mouse".
            if (device.classList.empty() || IsNotBootKeyboardOrMouse(device.classList.front())) {
                KLOG_INFO("Saving forwarded device {}, vid={:#x}, pid={:#x}, addr={}", device.deviceName,
                          device.vendorId, device.productId, device.address);
                list.push_back({device.deviceName, device.vendorId, device.productId});
            } else {
                KLOG_INFO("Do not save HID device {}, vid={:#x}, pid={:#x} for autoforward", device.deviceName,
                          device.vendorId, device.productId);
                return;
            }
        }
    }
    Settings().setUsbDevices(list);
}

// Removes every entry with the device's vendor and product ids, whatever its name, and reports
// whether any entry was removed.
bool UsbDeviceManager::_RemoveDeviceFromAutoForwardedList(const UsbDevice& device,
                                                          std::vector<SavedUsbDevice>& list) {
    const auto before = list.size();
    std::erase_if(list, [&](const SavedUsbDevice& s) {
        return s.vid == device.vendorId && s.pid == device.productId;
    });
    return list.size() != before;
}

void UsbDeviceManager::RemoveDeviceFromAutoForwardedList(int deviceId) {
    auto provider = m_DeviceProvider.lock();
    if (!provider) {
        return;
    }
    std::vector<SavedUsbDevice> list = Settings().getUsbDevices();
    if (!provider->findDevice(deviceId)) {
        return;
    }
    const UsbDevice device = provider->getDevice(deviceId);
    if (!_RemoveDeviceFromAutoForwardedList(device, list)) {
        KLOG_WARN("Unable to remove device {} from autoforwarded list", deviceId);
        return;
    }
    Settings().setUsbDevices(list);
}

// Forwards each saved device found among the visible devices by name, vendor and product id, and
// skips any already forwarded. For Legacy, each later forward waits one more kAutoForwardStep, so
// the third device waits two steps. Other providers post all forwards with no delay.
void UsbDeviceManager::GetAndForwardSavedUsbDevices() {
    std::vector<DeviceEntry> devices;
    if (!GetDevices(devices)) {
        return;
    }
    KLOG_INFO("List devices that needs to be autoforwarded");
    const std::vector<SavedUsbDevice> saved = Settings().getUsbDevices();
    std::chrono::microseconds delay(0);
    if (saved.empty() || devices.empty()) {
        return;
    }
    for (const SavedUsbDevice& entry : saved) {
        auto it = std::find_if(devices.begin(), devices.end(), [&](const DeviceEntry& d) {
            return d.device.deviceName == entry.name && d.device.vendorId == entry.vid &&
                   d.device.productId == entry.pid;
        });
        if (it == devices.end() || it->forwarded) {
            continue;
        }
        KLOG_INFO("Automatically forwarding device : {} {} {} {}", entry.name, entry.vid, entry.pid,
                  it->device.address);
        ForwardDevice(it->id, delay);
        if (m_VmProvider == Kestro::VmProvider::Legacy) {
            delay += kAutoForwardStep;
        }
    }
}

}  // namespace KestroUSB
