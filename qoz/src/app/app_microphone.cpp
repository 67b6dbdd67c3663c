// The microphone: the page's requests, the audio-in manager's changes and
// the system's devices.
#include "app/app.h"
#include "errors/kestro_error_codes.h"
#include "logger/logger.h"

namespace QOZ {

namespace {

// Whether the primary client may change the microphone; logs why not.
bool MayRecord(const std::shared_ptr<ClientPort>& client, std::string_view missingClientLog,
               std::string_view missingPermissionLog) {
    // A missing client is logged as an error, but a client whose role lacks the audio-in
    // permission is logged only at info level. Both cases refuse, and the caller completes the
    // event with MICROPHONE_DISABLED.
    if (!client) {
        KLOG_ERROR("{}", missingClientLog);
        return false;
    }
    if (!client->GetRole().HasPermissions(Permission::kAudioIn)) {
        KLOG_INFO("{}", missingPermissionLog);
        return false;
    }
    return true;
}

}  // namespace

void App::HandleEvent(const KestroAudioDevicesEnableRecordingEvent& event) {
    // The use_mic option is tested first, so with the microphone off MayRecord is never called and
    // nothing is logged. Every refusal completes with MICROPHONE_DISABLED and success completes
    // with 0.
    if (!options->use_mic ||
        !MayRecord(m_PrimaryClient, "No primary client to handle audio recording enable/disable",
                   "Primary client does not have permission to change audio recording state")) {
        event.completion.Complete(MICROPHONE_DISABLED);
        return;
    }
    KLOG_INFO("microphone: requester=overlay, action={}", event.enable ? "enable" : "disable");
    m_PrimaryClient->EnableRecordingDevice(event.enable);
    event.completion.Complete(0);
}

void App::HandleEvent(const KestroAudioDevicesSelectRecordingDeviceEvent& event) {
    if (!options->use_mic) {
        event.completion.Complete(MICROPHONE_DISABLED);
        return;
    }
    // Here the request is logged before the client and permission check, unlike the enable
    // handler. A refused selection therefore still leaves an info line.
    KLOG_INFO("microphone: requester=overlay, action=select microphone {}{}", event.selector,
              event.byKind ? " (by kind)" : "");
    if (!MayRecord(m_PrimaryClient, "No primary client to handle audio recording device selection",
                   "Primary client does not have permission to change audio recording device")) {
        event.completion.Complete(MICROPHONE_DISABLED);
        return;
    }
    // The selector and the byKind flag go to the client together, as received.
    m_PrimaryClient->SelectRecordingDevice(event.selector, event.byKind);
    event.completion.Complete(0);
}

void App::HandleEvent(const KestroAudioDevicesFollowDefaultRecordingEvent& event) {
    if (!options->use_mic) {
        event.completion.Complete(MICROPHONE_DISABLED);
        return;
    }
    KLOG_INFO("microphone: requester={}, action=follow default microphone", event.requester);
    if (!MayRecord(m_PrimaryClient, "No primary client to handle audio recording device selection",
                   "Primary client does not have permission to change audio recording device")) {
        event.completion.Complete(MICROPHONE_DISABLED);
        return;
    }
    m_PrimaryClient->FollowDefaultRecordingDevice();
    event.completion.Complete(0);
}

// A change that comes from the renderer is only relayed to observers. The primary client is not
// consulted, so this succeeds even when there is no client, as long as use_mic is on.
void App::HandleEvent(const KestroAudioDevicesEnableRecordingChangedEvent& event) {
    if (!options->use_mic) {
        event.completion.Complete(MICROPHONE_DISABLED);
        return;
    }
    KLOG_INFO("microphone: requester=renderer, action=notify microphone is {}",
              event.enabled ? "enabled" : "disabled");
    NotifyAudioEnableRecordingChanged(event.enabled);
    event.completion.Complete(0);
}

void App::HandleEvent(const KestroAudioDevicesFollowDefaultRecordingChangedEvent& event) {
    // There is no use_mic check here: a follow-default change always reaches observers and
    // completes with 0.
    KLOG_INFO("microphone: requester=renderer, action=notify microphone follow default");
    NotifyAudioFollowDefaultRecordingChanged();
    event.completion.Complete(0);
}

void App::HandleEvent(const KestroAudioDeviceAddedEvent& event) {
    // Observers hear of every added device whatever use_mic says. The client hears only when the
    // microphone is on and a client exists. This handler completes with 0 in every case.
    NotifyAudioDeviceAdded(event.deviceId, event.deviceName);
    if (options->use_mic && m_PrimaryClient) {
        m_PrimaryClient->OnAudioDeviceAdded(event.deviceId, event.deviceName);
    }
    event.completion.Complete(0);
}

void App::HandleEvent(const KestroAudioDeviceRemovedEvent& event) {
    // Observers are notified before any check, so they learn of the removal even when the
    // completion below reports MICROPHONE_DISABLED.
    NotifyAudioDeviceRemoved(event.deviceId, event.deviceName);
    if (!options->use_mic) {
        event.completion.Complete(0);
        return;
    }
    if (!m_PrimaryClient) {
        KLOG_ERROR("No primary client to handle audio recording device removal");
        event.completion.Complete(MICROPHONE_DISABLED);
        return;
    }
    KLOG_INFO("microphone: requester=system, action=microphone {}-{} removed", event.deviceId, event.deviceName);
    m_PrimaryClient->OnAudioDeviceRemoved(event.deviceId, event.deviceName);
    event.completion.Complete(0);
}

void App::HandleEvent(const KestroAudioDeviceDefaultChangedEvent& event) {
    // With the microphone off, system device changes complete with 0. Page requests in the same
    // state complete with MICROPHONE_DISABLED instead.
    if (!options->use_mic) {
        event.completion.Complete(0);
        return;
    }
    if (!m_PrimaryClient) {
        KLOG_ERROR("No primary client to handle audio recording default device change");
        event.completion.Complete(MICROPHONE_DISABLED);
        return;
    }
    KLOG_INFO("microphone: requester=system, action=microphone {}-{} default changed", event.deviceId,
              event.deviceName);
    m_PrimaryClient->OnAudioDeviceDefaultChanged(event.deviceId, event.deviceName);
    event.completion.Complete(0);
}

void App::HandleEvent(const KestroAudioDeviceStateUpdatedEvent& event) {
    if (!options->use_mic) {
        event.completion.Complete(0);
        return;
    }
    if (!m_PrimaryClient) {
        KLOG_ERROR("No primary client to handle audio recording device state update");
        event.completion.Complete(MICROPHONE_DISABLED);
        return;
    }
    // Unlike the added and removed handlers, a state update reaches no observer and writes no log
    // line.
    m_PrimaryClient->OnAudioDeviceStateUpdated(event.deviceId, event.deviceName);
    event.completion.Complete(0);
}

}  // namespace QOZ
