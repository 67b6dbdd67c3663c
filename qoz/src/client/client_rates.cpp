// The total video bitrate shared among the outputs by ratios, each output's
// share requested from the streamer, and the frame rate.
#include <cmath>

#include "client/client.h"
#include "errors/kestro_error_codes.h"
#include "logger/logger.h"

namespace QOZ {

// Collects the output ids of the streaming video managers. The main output (m_Config.outputId)
// goes to index 0 and the others follow in ascending id order, with repeats among them dropped by
// the set. Example: managers on outputs 3, 0 and 2 with main output 2 give {2, 0, 3}. The list is
// empty when no video manager exists.
std::vector<std::uint8_t> Client::VideoOutputs() const {
    // The main output first, then the others by id: the first one takes the
    // global ratio.
    std::vector<std::uint8_t> outputs;
    std::set<std::uint8_t> others;
    for (const auto& entry : m_Managers) {
        if (entry.category == ManagerCategory::Streaming && entry.type == StreamType::VIDEO) {
            if (entry.outputId == m_Config.outputId) {
                outputs.insert(outputs.begin(), entry.outputId);
            } else {
                others.insert(entry.outputId);
            }
        }
    }
    outputs.insert(outputs.end(), others.begin(), others.end());
    return outputs;
}

// Only the total changes here; each output's share comes from the ratios already stored in
// m_DedicatedRatios, which are not recomputed.
std::int32_t Client::ApplyBitrate(std::uint32_t total, const BitrateCompletion& completion) {
    KLOG_INFO("Client {} : set bitrate (total) to {}", m_Id, total);
    m_TotalBitrate = total;
    return UpdateBitrate(completion);
}

std::int32_t Client::ApplyGlobalBitrateRatio(float ratio, const BitrateCompletion& completion) {
    // A ratio outside [0, 1] would make a share larger than the total or
    // negative, and NaN has no share at all.
    if (std::isnan(ratio)) {
        KLOG_WARN("Client {} : global bitrate ratio refused (not a number)", m_Id);
        return CALL_REJECTED;
    }
    // Out-of-range values are pulled to the nearest bound: 1.5 is stored as 1 and -0.2 as 0.
    ratio = std::clamp(ratio, 0.0f, 1.0f);
    KLOG_INFO("Client {} : set global bitrate ratio to {}", m_Id, ratio);
    m_GlobalBitrateRatio = ratio;
    UpdateDedicatedBitrateRatio();
    return UpdateBitrate(completion);
}

// The main output gets the global ratio, or all of it when it is alone, and the other outputs
// split the remainder equally. Example: global 0.6 with three outputs gives 0.6, 0.2, 0.2. Every
// path returns 0. While stopping, or with no video, the map is left empty, so UpdateBitrate reads
// a ratio of 0 for every output.
std::int32_t Client::UpdateDedicatedBitrateRatio() {
    m_DedicatedRatios.clear();
    if (m_State == State::StoppingStreaming || m_State == State::Stopping) {
        KLOG_INFO("Client {} : skipping bitrate ratio update while stopping", m_Id);
        return 0;
    }
    const auto outputs = VideoOutputs();
    if (outputs.empty()) {
        KLOG_WARN("Client {} : no videos to update bitrate ratio", m_Id);
        return 0;
    }
    const auto n = outputs.size();
    m_DedicatedRatios[outputs[0]] = n == 1 ? 1.0f : m_GlobalBitrateRatio;
    for (std::size_t i = 1; i < n; ++i) {
        m_DedicatedRatios[outputs[i]] = (1.0f - m_GlobalBitrateRatio) / static_cast<float>(n - 1);
    }
    return 0;
}

// Only changed shares are sent. m_OutputBitrates is updated even when the control channel is
// absent or unauthenticated. The value then counts as applied, and a later call that yields the
// same numbers sends nothing.
std::int32_t Client::UpdateBitrate(const BitrateCompletion& completion) {
    const auto outputs = VideoOutputs();
    const std::size_t n = outputs.size();
    std::size_t k = 0;
    for (const auto output : outputs) {
        const float ratio = m_DedicatedRatios[output];
        // The product is truncated toward zero: total 5000 with ratio 0.2 gives 1000.
        const auto effective = static_cast<std::uint32_t>(static_cast<float>(m_TotalBitrate) * ratio);
        const auto found = m_OutputBitrates.find(output);
        const std::uint32_t current = found == m_OutputBitrates.end() ? 0 : found->second;
        // k counts every output visited so far, unchanged ones included. Only the callback of the
        // request made when k equals n forwards to completion.
        ++k;
        if (effective == current) {
            KLOG_INFO("Client {} / Output {} : bitrate unchanged, nothing to do", m_Id, output);
            continue;
        }
        KLOG_INFO("Client {} / Output {} : computed effective bitrate {} vs current {}", m_Id, output, effective,
                  current);
        m_OutputBitrates[output] = effective;
        auto ctrl = m_CtrlChan.lock();
        if (ctrl && ctrl->HasAuthenticationResult()) {
            KLOG_INFO("Client {} / Output {} : set effective bitrate {}", m_Id, output, effective);
            ctrl->SetVideoBitrate(effective, output,
                                  [n, k, completion](std::uint32_t bitrate, std::uint8_t out, int result) {
                                      if (k == n && completion) {
                                          completion(bitrate, out, result);
                                      }
                                  });
        } else {
            KLOG_INFO("Client {} / Output {} : bitrate configuration updated to {}", m_Id, output, effective);
        }
    }
    return 0;
}

// Unlike the bitrate, the frame rate is not cached. Without a control channel, or before
// authentication, the call returns an error code and nothing is kept.
std::int32_t Client::SetFramerate(float fps) {
    auto ctrl = m_CtrlChan.lock();
    if (!ctrl) {
        return CTRLCHAN_SESSION_NOT_STARTED;
    }
    if (!ctrl->HasAuthenticationResult()) {
        return NETWORK_STATE_INVALID;
    }
    KLOG_INFO("Client {} : set framerate to {}", m_Id, fps);
    return ctrl->SetVideoFramerate(fps);
}

}  // namespace QOZ
