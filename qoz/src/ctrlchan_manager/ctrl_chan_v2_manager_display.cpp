// Display configuration, the resolution report and the video rate updates.
#include <algorithm>
#include <cmath>
#include <tuple>
#include <utility>

#include "ctrlchan_manager/ctrl_chan_v2_manager.h"
#include "ctrlchanv2/control_requests.h"
#include "errors/kestro_error_codes.h"
#include "events/kestro_event.h"
#include "logger/logger.h"
#include "utils/base64.h"

namespace QOZ {

namespace {

// Two entries with the same width and height whose rates differ by at most this much count as one
// mode in SortAndFilter. For example, 60.0 and 59.94 differ by 0.06 and collapse into one, while
// 60 and 50 stay apart.
constexpr float kSameRateTolerance = 0.1f;

// These constants follow the EDID base-block layout. The block is 128 bytes, and a four-byte
// serial number sits at bytes 12 to 15. There are four 18-byte descriptors starting at 54, 72, 90
// and 108. A descriptor tagged 0xFF holds the serial number as text.
constexpr std::size_t kEdidBlockSize = 128;
constexpr std::size_t kEdidSerialOffset = 12;
constexpr std::size_t kEdidSerialSize = 4;
constexpr std::size_t kEdidDescriptorOffsets[] = {54, 72, 90, 108};
constexpr std::size_t kEdidDescriptorSize = 18;
constexpr std::uint8_t kEdidSerialDescriptorTag = 0xFF;

}  // namespace

// Takes the EDID by value and returns the edited copy, so the caller's vector is left as it was.
// Input shorter than 128 bytes, or without the fixed eight-byte header, comes back unchanged. Only
// the first 128-byte block is edited, and any extension blocks pass through.
std::vector<std::uint8_t> BlankEdidSerial(std::vector<std::uint8_t> edid) {
    static constexpr std::uint8_t kHeader[] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    // The size check runs first, so the header comparison and every later write up to byte 127
    // stay inside the vector.
    if (edid.size() < kEdidBlockSize || !std::equal(std::begin(kHeader), std::end(kHeader), edid.begin())) {
        return edid;
    }
    std::fill_n(edid.begin() + kEdidSerialOffset, kEdidSerialSize, 0);
    for (std::size_t offset : kEdidDescriptorOffsets) {
        auto* descriptor = edid.data() + offset;
        // Display descriptors start with three zero bytes, and byte 3 carries the tag. Only
        // descriptors tagged 0xFF are blanked.
        if (descriptor[0] == 0 && descriptor[1] == 0 && descriptor[2] == 0 &&
            descriptor[3] == kEdidSerialDescriptorTag) {
            // Bytes 5 to 17 (13 bytes of text) become spaces, and the descriptor's five header
            // bytes are kept. For the descriptor at 108, that covers bytes 113 to 125.
            std::fill(descriptor + 5, descriptor + kEdidDescriptorSize, ' ');
        }
    }
    return edid;
}

// Modes are filtered, sorted and then de-duplicated. Unusable rates are dropped, the list is
// sorted largest first, and near-equal rates of one size collapse. Each entry is compared with the
// last kept entry, not with its neighbour. For example, 1920x1080 at 60, 59.95 and 59.88 keeps 60.
// It drops 59.95 (a gap of 0.05) and keeps 59.88 (a gap of 0.12).
void CtrlChanV2Manager::SortAndFilter(std::vector<Settings::ScreenConfiguration>& list) {
    // A rate that is not a number would break the ordering the sort relies on.
    list.erase(std::remove_if(list.begin(), list.end(),
                              [](const Settings::ScreenConfiguration& c) {
                                  // Infinite, NaN and negative rates are all removed, and each
                                  // removal is logged.
                                  if (!std::isfinite(c.rate) || c.rate < 0.0f) {
                                      KLOG_WARN("Remove configuration {}: refresh rate {} is not usable",
                                                c.toString(), c.rate);
                                      return true;
                                  }
                                  return false;
                              }),
               list.end());
    // The tuple comparison with > orders by width, then height, then rate, all descending. Equal
    // sizes therefore sit together with the highest rate first.
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
        return std::tie(a.width, a.height, a.rate) > std::tie(b.width, b.height, b.rate);
    });
    // Stops here when every entry was removed, because front() below needs at least one element.
    if (list.empty()) {
        return;
    }
    std::vector<Settings::ScreenConfiguration> kept;
    kept.reserve(list.size());
    kept.push_back(list.front());
    for (std::size_t i = 1; i < list.size(); ++i) {
        const auto& reference = kept.back();
        const auto& entry = list[i];
        if (entry.width == reference.width && entry.height == reference.height &&
            std::fabs(entry.rate - reference.rate) <= kSameRateTolerance) {
            KLOG_WARN("Remove configuration {}", entry.toString());
            continue;
        }
        kept.push_back(entry);
    }
    // The de-duplicated list replaces the caller's list in place.
    list = std::move(kept);
}

// Locks the weak metric sink. If the sink has expired, the metric is dropped after a fatal log.
// The sent document is {"values": ..., "metadata": ...}, and it goes out through the sink's
// throttled path.
void CtrlChanV2Manager::SendMetric(const std::string& name, nlohmann::json values) {
    std::shared_ptr<CtrlChanV2MetricSink> sink = m_EventSenderProxy.lock();
    if (!sink) {
        KLOG_FATAL("Invalid pointer use in {}:{}", __FILE__, __LINE__);
        return;
    }
    nlohmann::json document;
    document["values"] = std::move(values);
    nlohmann::json metadata = sink->Metadata();
    // The metadata key is added only when the sink returns a non-empty object. Null, non-object
    // and empty values are left out.
    if (metadata.is_object() && !metadata.empty()) {
        document["metadata"] = std::move(metadata);
    }
    sink->SendThrottled(name, std::move(document));
}

void CtrlChanV2Manager::SendInvalidResolutionEvent(const Settings::ScreenConfiguration& configuration) {
    SendMetric("invalid_vm_resolution", {{"type", "debug_event"},
                                         {"event", "invalid_vm_resolution"},
                                         {"width", configuration.width},
                                         {"height", configuration.height},
                                         {"rate", configuration.rate}});
}

// An invalid active configuration only adds the debug metric, and both events are still posted.
// The list event goes out before the active-resolution event. The second event takes height before
// width.
void CtrlChanV2Manager::NotifyResolutionsChanged(const Settings::ScreenConfiguration& active,
                                                 const std::vector<Settings::ScreenConfiguration>& list,
                                                 std::uint8_t output) {
    if (!active.isValid()) {
        SendInvalidResolutionEvent(active);
    }
    Post(MakeKestroEvent(KestroDisplayListResolutionChangedEvent{m_ClientId, output, list}));
    Post(MakeKestroEvent(KestroDisplayResolutionChangedEvent{active.height, active.width, active.rate, active.scaling,
                                                             active.rotation, output, m_ClientId, active.posX,
                                                             active.posY}));
}

// Each mode is logged with the given prefix, and then the listeners are notified through
// NotifyResolutionsChanged.
void CtrlChanV2Manager::ResolutionReport(std::uint8_t output, const Settings::ScreenConfiguration& active,
                                         const std::vector<Settings::ScreenConfiguration>& list, const char* prefix) {
    KLOG_INFO("Output {} active resolution: {} (pos: {}-{}, scaling: {:.2f})", output, active.toString(),
              active.posX, active.posY, active.scaling);
    KLOG_INFO("available resolutions:");
    for (const auto& entry : list) {
        KLOG_INFO("{}{}", prefix, entry.toString());
    }
    NotifyResolutionsChanged(active, list, output);
}

// A non-zero code from CheckChannelStarted is passed through unchanged. A request that
// FillDisplayConfig rejects gives APP_INVALID_ARGUMENTS with nothing sent. Otherwise the result of
// Send is returned, and the reply is handled later in OnDisplayConfigReply.
std::int32_t CtrlChanV2Manager::SetDisplayConfig(std::uint8_t output, const std::vector<std::uint8_t>& edid,
                                                 const Settings::ScreenConfiguration& configuration) {
    if (const std::int32_t check = CheckChannelStarted(); check != 0) {
        return check;
    }
    auto message = Channel()->CreateMessage();
    if (!FillDisplayConfig(*message->mutable_request(), output, edid, configuration)) {
        return APP_INVALID_ARGUMENTS;
    }
    // The callback holds only a weak pointer, so a reply that arrives after the manager is gone is
    // ignored. The EDID and configuration are captured by value for later use.
    std::weak_ptr<CtrlChanV2Manager> weak = weak_from_this();
    return Send(std::make_unique<DisplayConfigControlTask>(
        std::move(message),
        [weak, output, edid, configuration](const DisplayConfigResult& result) {
            if (auto self = weak.lock()) {
                self->OnDisplayConfigReply(output, edid, configuration, result);
            }
        },
        FailureEvent(ControlRequestKind::DisplayConfig)));
}

// Only width, height and rate are copied from the streamer's modes, so the other fields keep their
// defaults. The applied configuration is reported and the DisplayConfigSet event is posted
// whatever the status.
void CtrlChanV2Manager::OnDisplayConfigReply(std::uint8_t output, const std::vector<std::uint8_t>& edid,
                                             const Settings::ScreenConfiguration& requested,
                                             const DisplayConfigResult& result) {
    std::vector<Settings::ScreenConfiguration> list;
    list.reserve(result.available.size());
    for (const DisplayResolution& mode : result.available) {
        Settings::ScreenConfiguration entry;
        entry.width = mode.width;
        entry.height = mode.height;
        entry.rate = mode.rate;
        list.push_back(entry);
    }
    SortAndFilter(list);
    if (result.status != DisplayConfigStatus::Ok) {
        KLOG_WARN("Output {} setup display config: not accepted", output);
        // When the reply is not Ok, there are three outcomes. If the applied mode matches the
        // request, only a warning is logged. With no EDID, the case is logged as safe mode.
        // Otherwise a metric carries the request and the Base64 EDID with its serial blanked.
        if (requested == result.applied) {
            KLOG_WARN("Streamer did apply the resolution");
        } else if (edid.empty()) {
            KLOG_INFO("Display safe mode");
        } else {
            // The metric's copy leaves out the monitor's serial number.
            SendMetric("resolution_not_accepted", {{"type", "debug_event"},
                                                   {"event", "resolution_not_accepted"},
                                                   {"width", requested.width},
                                                   {"height", requested.height},
                                                   {"rate", requested.rate},
                                                   {"edid", KestroUtils::Base64Encode(BlankEdidSerial(edid))}});
        }
    } else {
        KLOG_INFO("Output {} setup display config: accepted", output);
    }
    // The two tabs indent each mode under the "available resolutions" log line.
    ResolutionReport(output, result.applied, list, "\t\t");
    Post(MakeKestroEvent(KestroCtrlChanV2DisplayConfigSetEvent{m_ClientId, result.status, result.applied, output}));
}

std::int32_t CtrlChanV2Manager::SetVideoBitrate(std::uint32_t bitrate, std::uint8_t output,
                                                const BitrateHandler& handler) {
    // The caller awaits the result through its handler.
    if (const std::int32_t check = CheckReady(); check != 0) {
        // A CheckReady result of 1 is turned into CTRLCHAN_AUTH_FAILED, and any other non-zero
        // code is passed through.
        return check == 1 ? CTRLCHAN_AUTH_FAILED : check;
    }
    std::optional<std::uint32_t> sessionId;
    {
        std::lock_guard lock(m_Mutex);
        // The session id is copied under m_Mutex, and the message is built and sent after the lock
        // is released.
        const auto videos = m_StreamingSessions.find(StreamType::VIDEO);
        if (videos == m_StreamingSessions.end()) {
            KLOG_ERROR("There are no {} streaming session available", "VIDEO");
            return CTRLCHAN_SESSION_NOT_STARTED;
        }
        const auto found = videos->second.find(output);
        if (found == videos->second.end()) {
            // An output with no video session returns 0 without sending anything, and the handler
            // is never called.
            return 0;
        }
        if (!found->second->sessionId) {
            KLOG_ERROR("Streaming session {}-{} is not registered yet", "VIDEO", output);
            return CTRLCHAN_SESSION_NOT_STARTED;
        }
        sessionId = found->second->sessionId;
    }
    auto message = Channel()->CreateMessage();
    FillVideoBitrateUpdate(*message->mutable_request(), *sessionId, bitrate);
    KLOG_INFO("Requesting to update {}-{} streaming session bitrate to {:.1f} Mbps", "VIDEO", output,
              static_cast<double>(bitrate) / 1000000.0);
    return Send(std::make_unique<UpdateSessionControlTask>(
        std::move(message),
        [bitrate, output, handler](const ControlSession& reply) {
            KLOG_INFO("Bitrate update: {:.1f}", static_cast<double>(reply.video.maxBitrate) / 1000000.0);
            if (handler) {
                handler(bitrate, output, 0);
            }
        },
        [bitrate, output, handler](std::int32_t code) {
            if (handler) {
                handler(bitrate, output, code);
            }
        }));
}

// Unlike SetVideoBitrate, a CheckReady result of 1 returns 0, so the call does nothing without
// reporting an error. One framerate update is sent for each video output that has a session id.
std::int32_t CtrlChanV2Manager::SetVideoFramerate(float frameRate) {
    if (const std::int32_t check = CheckReady(); check != 0) {
        return check == 1 ? 0 : check;
    }
    std::vector<std::pair<std::uint8_t, std::optional<std::uint32_t>>> videos;
    {
        std::lock_guard lock(m_Mutex);
        const auto found = m_StreamingSessions.find(StreamType::VIDEO);
        if (found == m_StreamingSessions.end()) {
            KLOG_ERROR("There are no {} streaming session available", "VIDEO");
            return CTRLCHAN_SESSION_NOT_STARTED;
        }
        // Output and id pairs are copied out so that Send runs without holding m_Mutex.
        for (const auto& [output, session] : found->second) {
            videos.emplace_back(output, session->sessionId);
        }
    }
    for (const auto& [output, sessionId] : videos) {
        if (!sessionId) {
            KLOG_ERROR("Streaming session {}-{} is not registered yet", "VIDEO", output);
            continue;
        }
        auto message = Channel()->CreateMessage();
        FillVideoFramerateUpdate(*message->mutable_request(), *sessionId, frameRate);
        const std::int32_t sent = Send(std::make_unique<UpdateSessionControlTask>(
            std::move(message),
            [](const ControlSession& reply) { KLOG_INFO("Framerate update: {:.1f}", reply.video.frameRate); },
            FailureEvent(ControlRequestKind::UpdateSession)));
        // The first failed Send stops the loop and returns its code. Updates already sent to
        // earlier outputs are not undone.
        if (sent != 0) {
            return sent;
        }
    }
    return 0;
}

}  // namespace QOZ
