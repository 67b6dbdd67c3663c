// Local game pads: plugging them into the VM, their input (shortcuts and
// the gamepad-to-mouse emulation first), rumble, and the modes.
#include <algorithm>

#include "app/app.h"
#include "errors/kestro_error_codes.h"
#include "logger/logger.h"

namespace QOZ {

namespace {

// Every pad is asked of the VM as this controller type while the compatibility mode is on,
// whatever type the pad reports.
constexpr uint32_t kXbox360 = 0;
// Only pads of this type are unplugged and replugged when the compatibility mode changes.
constexpr uint32_t kDualshock4 = 2;
// Compared with a table entry's state as StoreGamepadState last copied it from the client's
// record; pads in any other state are left alone on a mode change.
constexpr int32_t kPlugged = 2;

// Lower-case hex with no padding, so an id of 255 gives "0xff".
std::string HexId(uint16_t id) {
    return fmt::format("0x{:x}", id);
}

}  // namespace

// Copies each table entry by value, so observers get a snapshot that later table changes do not
// touch.
std::vector<GamepadData> App::GamepadList() const {
    std::vector<GamepadData> list;
    for (const auto& [id, pad] : gamepadTable) {
        list.push_back(pad);
    }
    return list;
}

// The model name goes out only when asked for; the unplug path leaves it out because its pad data
// may be default-constructed when the table has no entry.
void App::SendControllerMetric(std::string_view event, const GamepadData& pad, bool withModel) {
    nlohmann::json values = {{"type", "controller"},
                             {"event", std::string(event)},
                             {"pid", HexId(pad.productId)},
                             {"vid", HexId(pad.vendorId)}};
    if (withModel) {
        values["model"] = pad.name;
    }
    SendRendererMetric("event", std::move(values));
}

// Records a pad the proxy just reported and asks the VM to plug it; a second pad with the same
// index is logged and the existing entry is kept.
void App::ConnectPluggedGamepad(const GamepadData& pad) {
    // The table is keyed by the low 8 bits of localIndex.
    const auto local = static_cast<uint8_t>(pad.localIndex);
    if (gamepadTable.count(local) != 0) {
        KLOG_ERROR("ask to add joystick with index {} but a joystick with same index is already in table {}",
                   pad.localIndex, gamepadTable.size());
    } else {
        GamepadData entry = pad;
        // Stays 0 until the client accepts the plug request, then becomes 1; the plug reply later
        // overwrites it through StoreGamepadState.
        entry.state = 0;
        gamepadTable[local] = entry;
        KLOG_INFO("gamepad {} - {} plugging", pad.localIndex, pad.name);
    }
    // With no client, the pad stays in the table at state 0 and no plug request is made.
    if (!m_PrimaryClient) {
        return;
    }
    const uint32_t requested = gamepadCompatibilityMode ? kXbox360 : pad.controllerType;
    KLOG_INFO("ask Quendor to plug gamepad {} {} as {}", pad.localIndex, pad.controllerType, requested);
    if (m_PrimaryClient->PlugGamepad(local, requested) < 0) {
        KLOG_WARN("failed to PlugGamepad {} for client {}", pad.localIndex, m_PrimaryClient->GetId());
        return;
    }
    gamepadTable[local].state = 1;  // plugging
}

// Returns CLIENT_UNKNOWN with no client, or the client's negative code if the unplug fails,
// leaving the table untouched; otherwise returns 0 after erasing the entry and sending the new
// list.
int32_t App::UnplugRemoteGamepad(uint8_t localId) {
    if (!m_PrimaryClient) {
        return CLIENT_UNKNOWN;
    }
    // An id missing from the table still sends the metric, with default pad data.
    GamepadData pad;
    if (const auto it = gamepadTable.find(localId); it != gamepadTable.end()) {
        pad = it->second;
    }
    SendControllerMetric("unplugged", pad, false);
    const int32_t result = m_PrimaryClient->UnplugGamepad(localId, false);
    if (result < 0) {
        KLOG_WARN("failed to UnplugGamepad {} for client {}", localId, m_PrimaryClient->GetId());
        return result;
    }
    gamepadTable.erase(localId);
    NotifyGamepadListChanged(GamepadList());
    return 0;
}

// Looks the pad up by local id, and by remote index only when the record's local id is 255 and no
// entry has that key; the first pad with a matching remote index wins.
void App::StoreGamepadState(const GamepadStateRecord& state) {
    auto it = gamepadTable.find(state.localId);
    if (it == gamepadTable.end() && state.localId == 255) {
        it = std::find_if(gamepadTable.begin(), gamepadTable.end(),
                          [&](const auto& entry) { return entry.second.remoteIndex == state.remoteId; });
    }
    if (it == gamepadTable.end()) {
        KLOG_ERROR("joystick with local_id {} or remote_id {} not found. tables contains {} joysticks", state.localId,
                   state.remoteId, gamepadTable.size());
        return;
    }
    // An undefined state means the pad is gone, so its entry is erased instead of updated.
    if (state.state == GamepadStateRecord::kUndefined) {
        KLOG_INFO("gamepad {} - {} - {} unplugged", it->second.localIndex, it->second.remoteIndex, it->second.name);
        gamepadTable.erase(it);
        return;
    }
    it->second.state = state.state;
    // The remote index is refreshed along with the state, so later lookups by remote id, as in
    // NotifyGamepadRemoved, find the VM's index.
    it->second.remoteIndex = state.remoteId;
}

void App::NotifyGamepadAdded(uint8_t localId) {
    const auto it = gamepadTable.find(localId);
    if (it == gamepadTable.end()) {
        KLOG_WARN("failed to get gamepad data for local_id {}", localId);
        return;
    }
    // Observers get a local copy, which stays valid even if an observer changes the table.
    const GamepadData pad = it->second;
    NotifyObservers([&pad](Observer& observer) { observer.OnGamepadAdded(pad); });
}

void App::NotifyGamepadRemoved(uint8_t remoteId) {
    const auto it = std::find_if(gamepadTable.begin(), gamepadTable.end(),
                                 [&](const auto& entry) { return entry.second.remoteIndex == remoteId; });
    if (it == gamepadTable.end()) {
        KLOG_WARN("failed to get gamepad data for remote_id {}", remoteId);
        return;
    }
    const GamepadData pad = it->second;
    NotifyObservers([&pad](Observer& observer) { observer.OnGamepadRemoved(pad); });
}

// Byte 0 of the pad id is the local index and byte 1 the remote one; the success path stores the
// client's state before telling observers, so the added pad already carries its remote index.
void App::HandleEvent(const KestroGamepadPlugReplyEvent& event) {
    if (!m_PrimaryClient) {
        return;
    }
    const uint8_t local = event.padIdBytes[0];
    const uint8_t remote = event.padIdBytes[1];
    GamepadStateRecord state;
    if (event.error == 0) {
        if (m_PrimaryClient->GamepadPlugReply(local, remote, state) < 0) {
            KLOG_WARN("failed to GamepadPlugReply {} {} for client {}", local, remote, m_PrimaryClient->GetId());
            return;
        }
        StoreGamepadState(state);
        NotifyGamepadListChanged(GamepadList());
        NotifyGamepadAdded(local);
        return;
    }
    KLOG_ERROR("Kestro Gamepad Plug Reply error {} {} {}", local, remote, event.error);
    NotifyGamepadError(event.error, remote);
    if (m_PrimaryClient->OnGamepadError(local, remote, state) < 0) {
        KLOG_WARN("fail on GamepadError {} {} for client {}", local, remote, m_PrimaryClient->GetId());
        return;
    }
    // This must come before StoreGamepadState, which erases the entry when the state is undefined;
    // after that, the lookup by remote index would find nothing.
    NotifyGamepadRemoved(remote);
    StoreGamepadState(state);
    NotifyGamepadListChanged(GamepadList());
}

void App::HandleEvent(const KestroGamepadReplyEvent& event) {
    if (!m_PrimaryClient) {
        return;
    }
    // Unplug replies are the only reply kind that changes the table here; replies of any other
    // kind are left to the client.
    constexpr int32_t kUnplugKind = 4;
    GamepadStateRecord state;
    if (event.error != 0) {
        KLOG_ERROR("Kestro Gamepad Reply error {} {} {}", event.padNumber, event.replyKind, event.error);
        NotifyGamepadError(event.error, event.padNumber);
        // Nothing more is done if the client's error handling fails, if the pad is still plugged,
        // or if the failed reply was itself an unplug; in any other case the pad is unplugged by
        // the local id in the client's record.
        if (m_PrimaryClient->OnGamepadError(255, event.padNumber, state) < 0 ||
            state.state == GamepadStateRecord::kPlugged || event.replyKind == kUnplugKind) {
            return;
        }
        KLOG_FATAL("An error happened when gamepad was in {} state, unplug it", state.state);
        UnplugRemoteGamepad(state.localId);
        return;
    }
    if (m_PrimaryClient->GamepadReply(event.padNumber, event.replyKind, state) < 0) {
        KLOG_WARN("fail on GamepadReply {} to {} for client {}", event.padNumber, event.replyKind,
                  m_PrimaryClient->GetId());
        return;
    }
    if (event.replyKind != kUnplugKind) {
        return;
    }
    // A replugging pad is plugged again, as the type the current mode asks for; if that request
    // fails, the state is not stored. If the local id has no entry, no request is made but the
    // state is still stored.
    if (state.state == GamepadStateRecord::kReplugging) {
        if (const auto it = gamepadTable.find(state.localId); it != gamepadTable.end()) {
            const uint32_t requested = gamepadCompatibilityMode ? kXbox360 : it->second.controllerType;
            KLOG_INFO("ask Quendor to plug gamepad {} {} {} as {}", state.localId, it->second.name,
                      it->second.controllerType, requested);
            if (m_PrimaryClient->PlugGamepad(state.localId, requested) < 0) {
                return;
            }
        }
    } else {
        // This comes before StoreGamepadState for the same reason as in the plug reply: an
        // undefined state erases the entry that the lookup by remote index needs.
        NotifyGamepadRemoved(event.padNumber);
    }
    StoreGamepadState(state);
    NotifyGamepadListChanged(GamepadList());
}

void App::HandleEvent(const KestroGamepadPlugEvent& event) {
    GamepadData pad;
    // The proxy fills in the pad data; with no proxy or a nonzero return, nothing is recorded or
    // sent.
    if (!joystickProxy || joystickProxy->OnGamepadPlugged(event.padId, pad) != 0) {
        KLOG_ERROR("no gamepad ids available");
        return;
    }
    SendControllerMetric("plugged", pad, true);
    ConnectPluggedGamepad(pad);
    // The list is sent after ConnectPluggedGamepad, so it already includes the new pad.
    NotifyGamepadListChanged(GamepadList());
}

void App::HandleEvent(const KestroGamepadUnplugEvent& event) {
    uint8_t localId = 0;
    // The proxy maps the event's pad to its local id; if it cannot, the VM is not asked to unplug
    // anything.
    if (!joystickProxy || joystickProxy->RemoveGamepad(event.padId, localId) != 0) {
        return;
    }
    UnplugRemoteGamepad(localId);
}

void App::HandleEvent(const KestroGamepadButtonEvent& event) {
    // A pad the proxy does not know has no id: its buttons go nowhere (they
    // must not count as the first pad's, shortcuts included).
    uint8_t padId = 0;
    if (!joystickProxy || joystickProxy->GetGamepadId(event.padId, padId) != 0) {
        KLOG_WARN("Button of unknown pad {} dropped", event.padId);
        return;
    }
    // Only the pad with id 1 can trigger shortcuts; a triggered shortcut reaches neither the
    // emulation nor the VM.
    if (padId == 1 && shortcutManager) {
        if (const int64_t id = shortcutManager->ProcessGamepad(event, padId);
            id != SHORTCUTMANAGER_NO_SHORTCUT_TRIGGERED) {
            NotifyShortcutTriggered(static_cast<uint64_t>(id));
            return;
        }
    }
    // Buttons the emulation produced itself are not fed back to it; a button it consumes is not
    // sent to the VM.
    if (!event.fromGamepadToMouse && gamepadToMouse && gamepadToMouse->OnButton(event)) {
        return;
    }
    if (m_PrimaryClient) {
        // The VM gets the proxy's id for the pad, not the event's padId.
        m_PrimaryClient->SendGamepadButton(padId, static_cast<uint64_t>(event.timestamp), event.button, event.pressed, event.secondFlag);
    }
}

void App::HandleEvent(const KestroGamepadAxisEvent& event) {
    // Unlike buttons, axes go to the emulation before the pad's id is checked; axes from unknown
    // pads are dropped without a log.
    if ((gamepadToMouse && gamepadToMouse->OnAxis(event)) || !m_PrimaryClient) {
        return;
    }
    uint8_t padId = 0;
    if (!joystickProxy || joystickProxy->GetGamepadId(event.padId, padId) != 0) {
        return;
    }
    m_PrimaryClient->SendGamepadAxis(padId, static_cast<uint64_t>(event.timestamp), event.axis, event.value);
}

void App::HandleEvent(const KestroGamepadHatEvent& event) {
    // Hats follow the axis path; the VM gets only x and y, with no timestamp.
    if ((gamepadToMouse && gamepadToMouse->OnHat(event)) || !m_PrimaryClient) {
        return;
    }
    uint8_t padId = 0;
    if (!joystickProxy || joystickProxy->GetGamepadId(event.padId, padId) != 0) {
        return;
    }
    m_PrimaryClient->SendGamepadHat(padId, event.x, event.y);
}

void App::HandleEvent(const KestroGamepadTrackingEvent& event) {
    uint8_t padId = 0;
    // Tracking and the VR reports below bypass shortcuts and the emulation, and are dropped
    // silently when the client, the proxy or the pad id is missing.
    if (m_PrimaryClient && joystickProxy && joystickProxy->GetGamepadId(event.padId, padId) == 0) {
        m_PrimaryClient->SendGamepadTracking(padId, static_cast<uint64_t>(event.timestamp), event.tracking);
    }
}

void App::HandleEvent(const KestroGamepadVrIpdEvent& event) {
    uint8_t padId = 0;
    if (m_PrimaryClient && joystickProxy && joystickProxy->GetGamepadId(event.padId, padId) == 0) {
        m_PrimaryClient->SendGamepadVrIpd(padId, static_cast<uint64_t>(event.timestamp), event.ipd);
    }
}

void App::HandleEvent(const KestroGamepadVrFovEvent& event) {
    uint8_t padId = 0;
    if (m_PrimaryClient && joystickProxy && joystickProxy->GetGamepadId(event.padId, padId) == 0) {
        m_PrimaryClient->SendGamepadVrFov(padId, static_cast<uint64_t>(event.timestamp), event.fov);
    }
}

void App::HandleEvent(const KestroGamepadVibrationEvent& event) {
    if (joystickProxy) {
        // Rumble goes back to the local pad through the proxy, with event.pad passed as it is and
        // no id translation.
        joystickProxy->SetVibration(event.pad, event.firstStrength, event.secondStrength);
    }
}

void App::HandleEvent(const KestroGamepadHapticEvent& event) {
    if (joystickProxy) {
        joystickProxy->SetHaptic(event.pad, event.value, event.pulse);
    }
}

void App::HandleEvent(const KestroGamepadErrorEvent& event) {
    NotifyGamepadError(event.error, event.padNumber);
}

void App::HandleEvent(const KestroGamepadListEvent& event) {
    NotifyGamepadListChanged(GamepadList());
    // Completes with 0 after sending the current list.
    event.completion.Complete(0);
}

void App::HandleEvent(const KestroGamepadAppErrorEvent& event) {
    // Completes with 0 and does nothing else.
    event.completion.Complete(0);
}

void App::HandleEvent(const KestroGamepadNotifyEvent& event) {
    // Only notifications for the primary client's id are passed on; all others are dropped.
    if (m_PrimaryClient && m_PrimaryClient->GetId() == event.clientId) {
        m_PrimaryClient->OnGamepadChannelNotification(event.notification);
    }
}

void App::HandleEvent(const KestroGamepadCompatibilityModeEvent& event) {
    KLOG_INFO("gamepad compatibility mode {}", event.enabled ? "enabled" : "disabled");
    // The flag and the page notice change even with no client, and the completion is 0 either way.
    gamepadCompatibilityMode = event.enabled;
    NotifyGamepadCompatibilityMode(event.enabled);
    if (!m_PrimaryClient) {
        KLOG_ERROR("failed to retrieve client for input tx");
        event.completion.Complete(0);
        return;
    }
    bool changed = false;
    for (auto& [localId, pad] : gamepadTable) {
        // Only DualShock pads in the plugged state are unplugged, with the second argument true; a
        // pad whose unplug fails keeps its state.
        if (pad.controllerType != kDualshock4 || pad.state != kPlugged) {
            continue;
        }
        if (m_PrimaryClient->UnplugGamepad(localId, true) < 0) {
            KLOG_WARN("failed to unplug gamepad for local_id {}", localId);
            continue;
        }
        // The pad stays marked this way until a later client record stores its state.
        pad.state = 4;  // replugging
        changed = true;
    }
    if (changed) {
        NotifyGamepadListChanged(GamepadList());
    }
    event.completion.Complete(0);
}

void App::HandleEvent(const KestroGamepadToMouseModeEvent& event) {
    // Toggle gives the new state; with no emulation the result is disabled.
    const bool enabled = gamepadToMouse && gamepadToMouse->Toggle();
    KLOG_INFO("Gamepad to mouse {} (requester={})", enabled ? "enabled" : "disabled", event.requester);
    // The silent requester changes the mode without telling the page.
    if (event.requester != KestroGamepadToMouseModeEvent::kSilentRequester) {
        NotifyGamepadToMouseMode(enabled);
    }
    if (enabled) {
        // Enabling locks the user's mouse; disabling lets UpdateMouseMode choose the mode again.
        OnKestroUserMouseMode(MouseUserState::Locked, false);
    } else {
        UpdateMouseMode();
    }
    event.completion.Complete(0);
}

}  // namespace QOZ
