/*
 * Serves a local JSON control protocol for one device manager that it holds only weakly. The
 * Server base accepts clients and calls the OnClientTransport hooks. Incoming bytes become whole
 * JSON requests, either one per WebSocket frame or cut out of the TCP stream by a per-client
 * splitter. HandleMessage checks each request and ParseCommand routes it by its "cmd" string to a
 * handler that calls the manager and replies to the sender alone. Manager events arrive through
 * the IUsbManagerCallback overrides and are broadcast to every open client. start registers this
 * object with the manager, and stop, which also runs when starting or listening fails, unregisters
 * it.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/usb_control_protocol.h"
#include "client/usb_device_manager_interface.h"
#include "logger/logger.h"
#include "logger/secret.h"
#include "platform/crash_reporting.h"
#include "platform/event_sender.h"
#include "settings/settings.h"
#include "transport/framework/server.h"

namespace KestroUSB {

// The daemon's local control server: listens on 127.0.0.1 (the base port, or
// the first of the nine after it that can be bound), reads the launcher's JSON
// commands, carries them out on the device manager and answers; registered
// with the manager, it pushes connection and device events to every client.
//
// WebSocket clients are greeted once their upgrade is answered; plain-TCP
// clients are opened at accept, without a greeting, and their byte stream is
// cut into JSON objects (anything else closes the connection).
//
// Engine thread only.
template <typename Transport>
class KestroUsbChannel : public Server<Transport>, public SimpleUsbManagerCallback {
  public:
    using Client = typename Server<Transport>::Client;
    static constexpr std::uint16_t kBasePort = 60000;
    // Nine retries after the base make ten ports in all; with the default base that is 60000
    // through 60009.
    static constexpr std::uint16_t kMaxPortRetries = 9;
    static constexpr const char* kHost = "127.0.0.1";

    // Only a weak reference to the manager is kept, so every use locks it first, and a handler
    // whose manager is gone reports success false.
    explicit KestroUsbChannel(const std::shared_ptr<IUsbDeviceManager>& manager, std::uint16_t basePort = kBasePort)
        : Server<Transport>(kHost, basePort, nullptr), m_Manager(manager), m_BasePort(basePort) {
        // The retry hook gives the next address to try, or nullopt to give up. The n-th call
        // returns base+n, so with base 60000 the third call yields 60003. m_PortRetries is never
        // reset, so once it reaches nine a later start gets nullopt at once and only the base port
        // is tried, which the ports test expects.
        this->SetRetry([this](typename Server<Transport>::StartStatus) -> std::optional<std::pair<std::string, std::uint16_t>> {
            if (m_PortRetries >= kMaxPortRetries) {
                return std::nullopt;
            }
            ++m_PortRetries;
            return std::make_pair(std::string(kHost), static_cast<std::uint16_t>(m_BasePort + m_PortRetries));
        });
        // The allowed origins are read once, here, when the channel is built.
        this->SetAllowedOrigins(ReadAllowedOrigins());
    }

    // Called when a client opens, to refresh the device database; must not
    // block (the engine serves every client).
    void SetDatabaseRefresh(std::function<void()> refresh) { m_RefreshDatabase = std::move(refresh); }

    // The manager callback is registered before listening. If the base start fails, stop removes
    // the registration again, and the ports test checks that the manager is left with no
    // callbacks.
    bool start(uv_loop_s* loop) override {
        if (auto manager = m_Manager.lock()) {
            manager->AddCallback(SelfCallback());
        }
        if (!Server<Transport>::start(loop)) {
            stop();
            return false;
        }
        KLOG_INFO("Channel started with address: {}:{}", kHost, this->GetListeningPort());
        return true;
    }

    bool stop() override {
        if (auto manager = m_Manager.lock()) {
            manager->RemoveCallback(SelfCallback());
        }
        return Server<Transport>::stop();
    }

    void onChannelStateChanged(Channel::State oldState, Channel::State newState) override {
        KLOG_INFO("State changed from {} to {}", static_cast<int>(oldState), static_cast<int>(newState));
    }

    // IServer

    void OnClientTransportOpen(Client client) override {
        // Only WebSocket clients get the greeting; plain-TCP clients see nothing until their first
        // reply or push.
        if constexpr (Server<Transport>::kWebSocket) {
            if (!client->SendMessage(Protocol::Serialize(Protocol::Greeting()))) {
                KLOG_ERROR("client: failed to send hello payload... :(");
                // When the greeting cannot be sent, the database refresh and the device-list sync
                // are both skipped for this client.
                return;
            }
        }
        // The database is refreshed before the manager is asked to sync its device list, and both
        // happen for every client that opens, not just the first.
        if (m_RefreshDatabase) {
            m_RefreshDatabase();
        }
        if (auto manager = m_Manager.lock()) {
            manager->SyncDeviceList();
        }
    }

    void OnClientTransportClose(Client client) override {
        KLOG_INFO("client: transport #{} closed!", std::hash<const void*>{}(client.get()));
        // The splitter goes first, so no partial object survives into a later client that might
        // reuse the same pointer value.
        m_Splitters.erase(client.get());
        // wasOpen must be read before RemoveClient drops the client from OpenClients. Only a
        // client that was open can be the last one, so a refused or over-cap connection never
        // disconnects the manager.
        const bool wasOpen = this->OpenClients().count(client) > 0;
        this->RemoveClient(client);
        if (wasOpen && this->OpenClients().empty()) {
            if (auto manager = m_Manager.lock()) {
                manager->Disconnect();
            }
        }
    }

    void OnClientTransportError(Client client, const std::string& context, std::int32_t code) override {
        KLOG_ERROR("client: error: {} ({})", context, code);
        // The error is handled as a close, so the last-client disconnect rule applies here too,
        // and only then is the event sent.
        OnClientTransportClose(client);
        EventSender("CLIENT_TRANSPORT_ERROR", {{"err", context}, {"status", code}});
    }

    void OnClientTransportTextReceived(Client client, const std::string& text) override {
        OnClientTransportDataReceived(client, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    }

    void OnClientTransportDataReceived(Client client, const std::uint8_t* data, std::size_t length) override {
        if constexpr (Server<Transport>::kWebSocket) {
            // One frame is one message.
            HandleMessage(client, std::string(reinterpret_cast<const char*>(data), length));
        } else {
            std::vector<std::string> objects;
            // operator[] creates a splitter on a client's first bytes, and it keeps an unfinished
            // object across calls. Writing {"cmd": and then "list"} yields one object, while two
            // objects in one write yield two, answered in order.
            const auto result = m_Splitters[client.get()].Feed(data, length, objects);
            for (const std::string& object : objects) {
                // Handling stops as soon as a message closed the client, so nothing is sent to or
                // parsed for a closed connection.
                if (!HandleMessage(client, object) || this->OpenClients().count(client) == 0) {
                    return;
                }
            }
            // Objects before the bad byte have already been answered; only then is the client
            // closed. For example, an HTTP request line fails at its first byte and closes without
            // any reply.
            if (result != Protocol::JsonObjectSplitter::Result::Ok) {
                KLOG_ERROR("client: {} on the stream, closing", result == Protocol::JsonObjectSplitter::Result::TooLong
                                                                     ? "request too long"
                                                                     : "a byte that is no JSON object");
                OnClientTransportClose(client);
            }
        }
    }

    void OnListenError(std::int32_t status) override {
        KLOG_ERROR("server listen error {}", status);
        EventSender("SERVER_LISTEN_ERROR", {{"status", status}});
        // A listen failure stops the whole channel, which also unregisters it from the manager.
        stop();
    }

    // IUsbManagerCallback

    void OnConnected() override {
        KLOG_INFO("server connected");
        Broadcast(Protocol::Serialize({{"cmd", "connected"}}));
    }
    void OnDisconnected(DisconnectReason reason) override {
        const std::string name = Protocol::DisconnectReasonName(reason);
        KLOG_INFO("server disconnected with reason: {}", name);
        Broadcast(Protocol::Serialize({{"cmd", "disconnected"}, {"err", name}}));
    }
    void OnDeviceArrived(const UsbDevice& device) override { SendDeviceEvent("device-arrived", device); }
    void OnDeviceLeft(const UsbDevice& device) override { SendDeviceEvent("device-left", device); }
    void OnDeviceForwarded(const UsbDevice& device) override { SendDeviceEvent("device-forwarded", device); }
    void OnDeviceUnforwarded(const UsbDevice& device) override { SendDeviceEvent("device-unforwarded", device); }

    // Every push carries the manager's full list, not only the changed device. When the list is
    // empty or unreadable, "list" and "device" are both omitted, giving just
    // {"cmd":"device-left","success":true}. When GetDevices fails or the manager is gone, success
    // is false.
    void SendDeviceEvent(const std::string& name, const UsbDevice& device) {
        std::vector<DeviceEntry> devices;
        const auto manager = m_Manager.lock();
        const bool success = manager && manager->GetDevices(devices);
        nlohmann::json message = {{"cmd", name}, {"success", success}};
        // Device pushes carry no "allowed_forced" field; only the list reply adds it.
        if (!devices.empty()) {
            nlohmann::json list = nlohmann::json::array();
            for (const DeviceEntry& entry : devices) {
                list.push_back({{"dev", Protocol::UsbDeviceToJson(entry.device)}, {"is_fwd", entry.forwarded}});
            }
            message["list"] = std::move(list);
            message["device"] = Protocol::UsbDeviceToJson(device);
        }
        Broadcast(Protocol::Serialize(message));
    }

    std::uint16_t GetPortRetries() const { return m_PortRetries; }

  private:
    // shared_from_this needs this object to be owned by a shared_ptr, so start and stop may only
    // run on a channel created that way. The manager gets a weak pointer, so it never keeps the
    // channel alive.
    std::weak_ptr<IUsbManagerCallback> SelfCallback() {
        return std::static_pointer_cast<IUsbManagerCallback>(
            std::dynamic_pointer_cast<KestroUsbChannel>(Channel::shared_from_this()));
    }

    static std::vector<std::string> ReadAllowedOrigins() {
        // When settings cannot be read, the origin list falls back to this single entry.
        std::vector<std::string> origins = {"file://"};
        try {
            const Settings settings;
            origins = settings.getValue<std::vector<std::string>>(
                nlohmann::json::json_pointer("/control/allowed_origins"), origins);
        } catch (const std::exception& error) {
            KLOG_ERROR("Can't read the allowed origins: {}", error.what());
        }
        return origins;
    }

    void Broadcast(const std::string& text) {
        // Send failures are ignored here; each client's transport handles its own failures.
        for (const Client& client : this->OpenClientList()) {
            client->SendMessage(text);
        }
    }

    // The failure text is logged as a format string with no arguments. The return value lets
    // callers know the reply was lost, but every caller here ignores it.
    bool Reply(const Client& client, const nlohmann::json& reply, const char* failure) {
        if (!client->SendMessage(Protocol::Serialize(reply))) {
            KLOG_ERROR(fmt::runtime(failure));
            return false;
        }
        return true;
    }

    // One message of a client; false when the client was closed for it.
    bool HandleMessage(const Client& client, const std::string& text) {
        // Returns false only when a plain-TCP client fails to parse; every other outcome keeps the
        // client.
        nlohmann::json request;
        try {
            request = nlohmann::json::parse(text);
        } catch (const nlohmann::json::parse_error& error) {
            // Kind and position only: the text may hold a token.
            KLOG_ERROR("client: failed to parse json: error {} at byte {}", error.id, error.byte);
            // On a plain stream the splitter has already matched an object's braces, so a parse
            // failure means the byte stream can no longer be trusted and the client is closed. A
            // WebSocket client only loses that one frame.
            if constexpr (!Server<Transport>::kWebSocket) {
                OnClientTransportClose(client);
                return false;
            }
            return true;
        }
        // Non-objects and requests without a string "cmd" are dropped with no reply, since there
        // is no command name to answer under.
        if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
            KLOG_ERROR("client: invalid command");
            return true;
        }
        const std::string name = request["cmd"].get<std::string>();
        try {
            ParseCommand(client, name, request);
        } catch (const nlohmann::json::exception& error) {
            KLOG_ERROR("client: error parsing json... ({})", error.what());
            Reply(client, {{"cmd", name}, {"success", false}, {"err", error.what()}}, "client: could not send return code");
        }
        return true;
    }

    void ParseCommand(const Client& client, const std::string& name, const nlohmann::json& request) {
        KLOG_INFO("Received command {}", name);
        if (name == "list") {
            OnListDevices(client);
        } else if (name == "connect") {
            OnConnect(client, request);
        } else if (name == "forward") {
            OnForwardDevice(client, request, true);
        } else if (name == "unforward") {
            OnForwardDevice(client, request, false);
        } else if (name == "disconnect") {
            OnDisconnect(client);
        } else if (name == "clear-saved-devices") {
            OnClearSavedDevices(client);
        } else {
            // Unknown commands get no reply at all.
            KLOG_ERROR("client: unknown command: {}", name);
        }
    }

    void OnListDevices(const Client& client) {
        KLOG_INFO("client: received list devices");
        std::vector<DeviceEntry> devices;
        const auto manager = m_Manager.lock();
        // The list reply is built like a device push, but each entry also asks the manager whether
        // the device may be forced.
        const bool success = manager && manager->GetDevices(devices);
        nlohmann::json reply = {{"cmd", "list"}, {"success", success}};
        // With no devices the reply is only {"cmd":"list","success":true}, which is what the
        // split-request test expects.
        if (!devices.empty()) {
            nlohmann::json list = nlohmann::json::array();
            for (const DeviceEntry& entry : devices) {
                list.push_back({{"dev", Protocol::UsbDeviceToJson(entry.device)},
                                {"is_fwd", entry.forwarded},
                                {"allowed_forced", manager->IsAllowedForcedDevice(entry.device)}});
            }
            reply["list"] = std::move(list);
        }
        KLOG_INFO("client: send {}", Protocol::Serialize(reply));
        Reply(client, reply, "client: could not send return code");
    }

    void OnConnect(const Client& client, const nlohmann::json& request) {
        std::string ip;
        std::uint16_t port = 0;
        // When the request is rejected, for example with port 65536 or with no ip at all, ip and
        // port hold whatever the reader left in them; they are only logged.
        auto connect = Protocol::ReadConnectRequest(request, ip, port);
        if (!connect) {
            KLOG_ERROR("Invalid ip {} or port {}", ip, port);
            Reply(client, {{"cmd", "connect"}, {"success", false}, {"err", "invalid ip/port"}},
                  "failed to send return code");
            return;
        }
        // The token moves into a SecretString at once and is revealed only for the Connect call,
        // so neither the log line nor the reply carries it.
        const Kestro::SecretString token(std::move(connect->token));
        KLOG_INFO("client: received connect {}:{}", connect->ip, connect->port);
        // The crash reporter's user is set even when the manager is gone or the connect fails.
        SentryCrashHandler::SetUser(connect->userUuid);
        bool success = false;
        if (auto manager = m_Manager.lock()) {
            success = manager->Connect(connect->vmProvider, connect->address, connect->messagingUrl, token.Reveal());
        }
        Reply(client, {{"cmd", "connect"}, {"success", success}, {"ip", connect->ip}, {"port", connect->port}},
              "client: could not send connect return code");
    }

    void OnDisconnect(const Client& client) {
        KLOG_INFO("client: received disconnect");
        bool success = false;
        if (auto manager = m_Manager.lock()) {
            success = manager->Disconnect();
        }
        Reply(client, {{"cmd", "disconnect"}, {"success", success}}, "client: could not send disconnect return code");
    }

    void OnForwardDevice(const Client& client, const nlohmann::json& request, bool forward) {
        const char* name = forward ? "forward" : "unforward";
        // at throws when "usb" is missing, and HandleMessage turns that into an error reply; a
        // "usb" that is not an object leaves both values empty instead.
        const nlohmann::json& usb = request.at("usb");
        std::optional<std::uint32_t> bus;
        std::optional<std::uint32_t> address;
        if (usb.is_object()) {
            if (usb.contains("bus")) {
                // Per the command table test, 255 and 300 give no value, and a string such as "4"
                // throws a json type error.
                bus = Protocol::ToUnsigned(usb.at("bus"), 254);
            }
            if (usb.contains("address")) {
                address = Protocol::ToUnsigned(usb.at("address"), 254);
            }
        }
        // A missing key and an out-of-range value get the same reply.
        if (!bus || !address) {
            KLOG_ERROR("client: connect - Bus or Addres invalid... {}", Protocol::Serialize(request));
            Reply(client, {{"cmd", name}, {"success", false}, {"err", "bus or addres invalid"}},
                  "client: could not send return code");
            return;
        }
        KLOG_INFO(fmt::runtime(forward ? "client: received forward: {}:{}" : "client: received unforward: {}:{}"),
                  *bus, *address);
        bool success = false;
        if (auto manager = m_Manager.lock()) {
            // The test expects bus 1 address 4 to become id 260 and bus 2 address 5 to become 517,
            // as bus*256+address.
            const int id = MakeUsbDeviceId(static_cast<int>(*bus), static_cast<int>(*address));
            // Forwarding is asked for with a zero delay.
            success = forward ? manager->ForwardDevice(id, std::chrono::microseconds(0)) : manager->UnforwardDevice(id);
        }
        Reply(client, {{"cmd", name}, {"success", success}, {"bus", *bus}, {"addr", *address}},
              "client: could not send return code");
    }

    void OnClearSavedDevices(const Client& client) {
        KLOG_INFO("client: received clear saved devices");
        {
            // The inner scope ends the Settings object's life before the reply goes out.
            Settings settings;
            settings.setUsbDevices({});
        }
        Reply(client, {{"cmd", "clear-saved-devices"}, {"success", true}},
              "client: could not send clear saved devices return code");
    }

    // Weak, so the channel never extends the manager's lifetime.
    std::weak_ptr<IUsbDeviceManager> m_Manager;
    std::uint16_t m_BasePort;
    // Counts the retries used so far, up to kMaxPortRetries, across every start call.
    std::uint16_t m_PortRetries = 0;
    std::function<void()> m_RefreshDatabase;
    // Keyed by the client's raw pointer, holding one splitter per plain-TCP client that has sent
    // bytes; entries are erased on close.
    std::unordered_map<const void*, Protocol::JsonObjectSplitter> m_Splitters;
};

}  // namespace KestroUSB
