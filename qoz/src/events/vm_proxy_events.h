// Groups 24 and 25: the VM proxy, and the front end's windows.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "events/event_common.h"
#include "network/http_message.h"
#include "values/network_error_type.h"
#include "values/secret.h"
#include "values/vm_proxy_client.h"

// Group 24: the VM-proxy manager and the VM-proxy state machine.

struct KestroVmProxyBsodEvent {
    int32_t clientId = -1;
    int64_t value = 0;
};

// The answer of the VM proxy client's creation; the token authenticates the
// control channel and is never printed.
struct KestroVmProxyClientCreatedEvent {
    int32_t clientId = -1;
    std::string id;  // the client's id on the VM proxy
    QOZ::SecretString token;
    int32_t ipFamily = 0;  // of the address the VM proxy sees us from (AF_INET, AF_INET6, 0)
    int32_t error = 0;
    uint64_t expiry = 0;       // of the token
    std::string endOfSession;  // as the VM proxy gave it
};

struct KestroVmProxyClientReceivedEvent {
    int32_t clientId = -1;
    std::string id;
    int32_t error = 0;
};

struct KestroVmProxyClientRemovedEvent {
    int32_t clientId = -1;
    std::string id;
    int32_t error = 0;
};

struct KestroVmProxyHelloEvent {
    int32_t clientId = -1;
    bool flag = false;
    std::string first;
    std::string second;
    uint64_t firstValue = 0;
    uint64_t secondValue = 0;
};

struct KestroVmProxyMetricCmdUnsupportedEvent {
    int32_t clientId = -1;
};

struct KestroVmProxyNetworkErrorEvent {
    int32_t clientId = -1;
    Kestro::NetworkErrorType type = Kestro::NetworkErrorType::Connect;
    Kestro::NetworkError error = Kestro::NetworkError::None;
};

struct KestroVmProxyNetworkErrorNeedsRestartEvent {
    int32_t clientId = -1;
    Kestro::NetworkErrorType type = Kestro::NetworkErrorType::Connect;
    Kestro::NetworkError error = Kestro::NetworkError::None;
};

struct KestroVmProxyNotifyEvent {
    int32_t clientId = -1;
    int32_t notification = 0;
    uint64_t timestamp = 0;
};

struct KestroVmProxyUpAndRunningEvent {
    int32_t clientId = -1;
    bool flag = false;  // handed to the client
};

struct KestroVmProxyVersionEvent {
    int32_t clientId = -1;
    int32_t result = 0;
    std::string version;
    uint64_t timestamp = 0;
};

struct KestroVmProxyVmStatusEvent {
    int32_t clientId = -1;
    bool reachable = false;
    bool streamerUp = false;
    int32_t vmStatus = 0;
    int32_t result = 0;  // of the status request
    uint64_t timestamp = 0;
};

struct KestroVmproxyDriveAccountConfiguredEvent {
    int32_t clientId = -1;
    bool configured = false;
};

struct KestroVmproxyIsVmReachableEvent {
    int32_t clientId = -1;
    bool reachable = false;
};

struct KestroVmproxyListClientsEvent {
    int32_t total = 0;
    int32_t count = 0;
    int32_t clientId = -1;
    int32_t error = 0;
};

struct KestroVmproxyListClientsFullEvent {
    std::vector<QOZ::VmProxyClient> clients;
    int32_t total = 0;
    int32_t count = 0;
    int32_t clientId = -1;
    int32_t error = 0;
};

struct KestroVmproxyStopEvent {
    int32_t reason = 0;
};

using KestroVmProxyEvents =
    std::variant<KestroVmProxyBsodEvent, KestroVmProxyClientCreatedEvent, KestroVmProxyClientReceivedEvent,
                 KestroVmProxyClientRemovedEvent, KestroVmProxyHelloEvent, KestroVmProxyMetricCmdUnsupportedEvent,
                 KestroVmProxyNetworkErrorEvent, KestroVmProxyNetworkErrorNeedsRestartEvent, KestroVmProxyNotifyEvent,
                 KestroVmProxyUpAndRunningEvent, KestroVmProxyVersionEvent, KestroVmProxyVmStatusEvent,
                 KestroVmproxyDriveAccountConfiguredEvent, KestroVmproxyIsVmReachableEvent,
                 KestroVmproxyListClientsEvent, KestroVmproxyListClientsFullEvent, KestroVmproxyStopEvent>;

// Group 25: the front end's windows.

// What happened to a window; 0 and 8 have no producer.
enum class WindowEventKind : uint16_t {
    None = 0,
    ViewAppeared = 1,
    ViewDisappeared = 2,
    Exposed = 3,
    Moved = 4,
    Custom = 5,  // sent through the interface with a window id and data
    ScreenChanged = 6,
    Minimized = 7,
    Unused8 = 8,
    EnteredFullscreen = 9,
    LeftFullscreen = 10,
    Restored = 11,
    MouseEntered = 12,
    MouseLeft = 13,
    BecameKey = 14,
    ResignedActive = 15,
    CloseRequested = 16,
    Closing = 17,
};

struct KestroWindowEvent {
    uint16_t kind = 0;  // a WindowEventKind value
    uint64_t data1 = 0;
    uint64_t data2 = 0;
    std::array<bool, 3> flags{};
    uint64_t value = 0;
    int32_t windowId = 0;
    uint64_t timestamp = 0;
};

struct KestroWindowDragNDropCancelledEvent {
    int32_t windowId = 0;
};

struct KestroWindowDragNDropCompletedEvent {
    int32_t windowId = 0;
    std::vector<std::string> paths;
    int32_t x = 0;  // mouse location
    int32_t y = 0;
};

struct KestroWindowDragNDropStartedEvent {
    int32_t windowId = 0;
};

struct KestroWindowWakeupEvent {};

// KestroWindowEvent opens the group: the position is part of the type.
using KestroWindowEvents =
    std::variant<KestroWindowEvent, KestroWindowDragNDropCancelledEvent, KestroWindowDragNDropCompletedEvent,
                 KestroWindowDragNDropStartedEvent, KestroWindowWakeupEvent>;
