// The VM proxy's reports, handed to the primary client, and the session's
// end-of-session warnings.
#include <chrono>

#include "app/app.h"
#include "engine_utils/engine_utils.h"
#include "errors/kestro_error_codes.h"
#include "logger/logger.h"

namespace QOZ {

namespace {

// Offsets before the session end at which the two warnings fire; kSessionDateFormat (strftime
// date, 'T', time) parses the proxy's end date.
constexpr auto kFirstWarning = std::chrono::minutes(15);
constexpr auto kLastWarning = std::chrono::minutes(5);
constexpr const char* kSessionDateFormat = "%FT%T";

// Splits seconds since the epoch into a calendar day and a time of day; floor keeps times before
// the epoch on the right day. 86400 + 3661 s gives 1970-01-02T01:01:01Z.
std::string FormatUtc(std::chrono::sys_seconds time) {
    const auto days = std::chrono::floor<std::chrono::days>(time);
    const std::chrono::year_month_day ymd(days);
    const std::chrono::hh_mm_ss hms(time - days);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                       hms.minutes().count(), hms.seconds().count());
}

}  // namespace

// Version reports reach the primary client with no client-id check; a failure is only logged.
void App::HandleEvent(const KestroVmProxyVersionEvent& event) {
    if (!m_PrimaryClient) {
        return;
    }
    if (const int32_t result = m_PrimaryClient->Forward(event); result < 0) {
        KLOG_WARN("OnVmProxyVersion failed with ret {}({})", result, KestroErrorToStr(result));
    }
}

// Warning timers are rescheduled on every client-created event, but the start date is set only the
// first time, from clock() read as seconds since the epoch. An end date that does not parse is
// passed to observers raw.
void App::HandleEvent(const KestroVmProxyClientCreatedEvent& event) {
    if (!m_PrimaryClient || m_PrimaryClient->GetId() != event.clientId) {
        KLOG_ERROR("Client {} not found to handle 'client created'", event.clientId);
        return;
    }
    m_PrimaryClient->Forward(event);
    OnNewEndOfSession(event.rawEndDate);
    if (sessionStartDate.empty()) {
        sessionStartDate = FormatUtc(std::chrono::sys_seconds(std::chrono::seconds(clock())));
    }
    const auto end = ParseSessionDate(event.rawEndDate, kSessionDateFormat);
    sessionEndDate = end ? FormatUtc(*end) : event.rawEndDate;
    KLOG_INFO("Session dates updated: start='{}' end='{}' (raw end='{}')", sessionStartDate, sessionEndDate,
              event.rawEndDate);
    NotifySessionDatesUpdated(sessionStartDate, sessionEndDate);
}

// Pending timers are killed first (-1 marks none) and reset to -1, so a new end date replaces the
// old schedule and an unparsable one leaves no warnings. With 40 min remaining, warnings arm in 25
// and 35 min; with 10 min, only the 5-minute one, in 5 min; with 3 min, the 5-minute warning is
// sent at once with 180 s; 0 or less sends nothing. Exactly 15 min arms no 15-minute warning.
void App::OnNewEndOfSession(std::string_view endDate) {
    for (int64_t* timer : {&endOfSessionTimer15, &endOfSessionTimer5}) {
        if (*timer != -1) {
            windowManager->KillTimer(std::exchange(*timer, -1));
        }
    }
    const auto end = ParseSessionDate(endDate, kSessionDateFormat);
    if (!end) {
        KLOG_ERROR("failed to parse date : {}", endDate);
        return;
    }
    const auto remaining = *end - std::chrono::sys_seconds(std::chrono::seconds(clock()));
    const std::weak_ptr<EventLoopAbstract> loop = windowManager;
    // arm captures by reference but runs only within this call; the timer callback copies what it
    // needs and holds the loop weakly. 900 and 300 are the warnings' remaining seconds, and
    // returning Stop makes each timer fire once.
    const auto arm = [&](std::chrono::seconds delay, int32_t seconds, SessionNotificationType type) {
        KLOG_INFO("Session '{}' warning scheduled in {} minutes", static_cast<int32_t>(type),
                  std::chrono::duration_cast<std::chrono::minutes>(delay).count());
        return windowManager->SetTimer(
            [loop, seconds, type] {
                KLOG_INFO("End of session warning triggered");
                if (const auto target = loop.lock()) {
                    target->PostEvent(MakeKestroEvent(KestroAppEndOfSessionEvent{seconds, type}));
                }
                return TimerRet::Stop;
            },
            std::chrono::duration_cast<std::chrono::milliseconds>(delay).count(), false);
    };
    if (remaining > kFirstWarning) {
        endOfSessionTimer15 = arm(remaining - kFirstWarning, 900, SessionNotificationType::EndInFifteenMinutes);
    }
    if (remaining > kLastWarning) {
        endOfSessionTimer5 = arm(remaining - kLastWarning, 300, SessionNotificationType::EndInFiveMinutes);
    } else if (remaining > std::chrono::seconds(0)) {
        KLOG_INFO("Connected within the {}-minute close window; notifying now", 5);
        windowManager->PostEvent(MakeKestroEvent(KestroAppEndOfSessionEvent{
            static_cast<int32_t>(remaining.count()), SessionNotificationType::EndInFiveMinutes}));
    }
}

// Removals, like the other client reports below, are forwarded only when the event names the
// primary client.
void App::HandleEvent(const KestroVmProxyClientRemovedEvent& event) {
    if (!m_PrimaryClient || m_PrimaryClient->GetId() != event.clientId) {
        KLOG_ERROR("Client {} not found to handle 'client removed'", event.clientId);
        return;
    }
    m_PrimaryClient->Forward(event);
}

void App::HandleEvent(const KestroVmProxyClientReceivedEvent& event) {
    KLOG_INFO("VMProxy client received with id {} (Unhandled)", event.id);
}

void App::HandleEvent(const KestroVmproxyListClientsFullEvent& event) {
    if (!m_PrimaryClient || m_PrimaryClient->GetId() != event.clientId) {
        KLOG_ERROR("Client {} not found to handle 'list clients'", event.clientId);
        return;
    }
    m_PrimaryClient->Forward(event);
}

// Observers hear of notification code 100 only after the client accepted the forward.
void App::HandleEvent(const KestroVmProxyNotifyEvent& event) {
    if (!m_PrimaryClient || m_PrimaryClient->GetId() != event.clientId) {
        return;
    }
    if (const int32_t result = m_PrimaryClient->Forward(event); result < 0) {
        KLOG_WARN("OnVmProxyNotification failed with ret {}({})", result, KestroErrorToStr(result));
        return;
    }
    if (event.notification == 100) {
        const int32_t clientId = event.clientId;
        NotifyObservers([clientId](Observer& observer) { observer.OnVmProxyStateNotified(clientId); });
    }
}

void App::HandleEvent(const KestroVmProxyNetworkErrorEvent& event) {
    if (!m_PrimaryClient || m_PrimaryClient->GetId() != event.clientId) {
        return;
    }
    if (const int32_t result = m_PrimaryClient->Forward(event); result < 0) {
        KLOG_WARN("OnVmProxyNetworkError failed with ret {}({})", result, KestroErrorToStr(result));
    }
}

// Needs-restart errors are not forwarded to the client; observers are told instead.
void App::HandleEvent(const KestroVmProxyNetworkErrorNeedsRestartEvent& event) {
    if (m_PrimaryClient && m_PrimaryClient->GetId() == event.clientId) {
        NotifyVmProxyNetworkError(event.clientId, event.type, event.error);
    }
}

void App::HandleEvent(const KestroVmProxyVmStatusEvent& event) {
    if (!m_PrimaryClient || m_PrimaryClient->GetId() != event.clientId) {
        return;
    }
    if (const int32_t result = m_PrimaryClient->Forward(event); result < 0) {
        KLOG_WARN("OnVmProxyNotification failed with ret {}({})", result, KestroErrorToStr(result));
    }
}

// There is no client check here; the proxy's reason is passed to Stop as the stop code.
void App::HandleEvent(const KestroVmproxyStopEvent& event) {
    KLOG_INFO("VM Proxy stopped ({})", event.reason);
    if (m_PrimaryClient && m_PrimaryClient->Stop(event.reason) != 0) {
        KLOG_WARN("Could not call stop on primary client with reason {}", event.reason);
    }
}

void App::HandleEvent(const KestroVmProxyUpAndRunningEvent& event) {
    if (!m_PrimaryClient) {
        KLOG_ERROR("No primary client to handle VmProxyUpAndRunning event");
        return;
    }
    m_PrimaryClient->Forward(event);
}

// Any BSOD report stops the primary client, with no client-id check; the bsod channel error is
// raised only when this client is the main screen.
void App::HandleEvent(const KestroVmProxyBsodEvent& event) {
    if (!m_PrimaryClient) {
        return;
    }
    KLOG_WARN("Got BSOD from client {}", event.clientId);
    if (m_PrimaryClient->GetRole().IsMainScreen()) {
        NotifyChannelError("comchan", "bsod", event.value, QuitReason::Bsod);
    }
    FlushKeyboard();
    if (const int32_t result = m_PrimaryClient->Stop(VMPROXY_VM_BSOD); result < 0) {
        KLOG_WARN("Client Stop() failed: {}({})", result, KestroErrorToStr(result));
    }
}

void App::HandleEvent(const KestroVmProxyMetricCmdUnsupportedEvent& event) {
    if (!m_PrimaryClient) {
        return;
    }
    if (const int32_t result = m_PrimaryClient->Forward(event); result < 0) {
        KLOG_WARN("OnVmProxyMetricCmdUnsupported failed with ret {}", result);
    }
}

void App::HandleEvent(const KestroStatusShutdownEvent& event) {
    KLOG_INFO("VM shutdown result : {}", event.result);
}

}  // namespace QOZ
