/*
 * Turns a video decoder's reports into Kestro events tagged with the client id, plus the output id
 * where the event has a field for it, and posts each one to the event loop. With no loop, every
 * event is silently dropped. Each method builds and posts its event at once; no state is kept
 * between calls.
 */
#include "video/decoder_interface.h"

#include "events/kestro_event.h"

namespace QOZ {

DecoderInterface::DecoderInterface(std::shared_ptr<EventLoopAbstract> loop, std::int32_t clientId,
                                   std::uint8_t outputId)
    : m_Loop(std::move(loop)), m_ClientId(clientId), m_OutputId(outputId) {}


// The average decode time goes in value and the frame rate in count, with a negative rate clamped
// to 0.
void DecoderInterface::ReportMetrics(std::uint64_t averageMs, std::int64_t framesPerSecond) {
    KestroVideoDecoderStatsEvent event;
    event.clientId = m_ClientId;
    event.value = averageMs;
    event.count = static_cast<std::uint32_t>(framesPerSecond < 0 ? 0 : framesPerSecond);
    if (m_Loop) {
        m_Loop->PostEvent(MakeKestroEvent(std::move(event)));
    }
}

// The output id travels in the event's flag field.
void DecoderInterface::OnFirstFrameDecoded() {
    KestroVideoRenderingStartEvent event;
    event.clientId = m_ClientId;
    event.flag = m_OutputId;
    if (m_Loop) {
        m_Loop->PostEvent(MakeKestroEvent(std::move(event)));
    }
}

// Codec rejections carry the codec and leave width and height unset.
void DecoderInterface::OnCodecNotSupported(std::int32_t codec) {
    KestroVideoConfigurationNotSupportedEvent event;
    event.clientId = m_ClientId;
    event.source = KestroVideoConfigurationNotSupportedEvent::kSourceDecoder;
    event.codec = codec;
    event.outputId = m_OutputId;
    if (m_Loop) {
        m_Loop->PostEvent(MakeKestroEvent(std::move(event)));
    }
}

// Resolution rejections set codec to 0 and carry the rejected size, so both cases share one event
// type with the decoder as source.
void DecoderInterface::OnResolutionNotSupported(std::uint64_t width, std::uint64_t height) {
    KestroVideoConfigurationNotSupportedEvent event;
    event.clientId = m_ClientId;
    event.source = KestroVideoConfigurationNotSupportedEvent::kSourceDecoder;
    event.codec = 0;
    event.width = width;
    event.height = height;
    event.outputId = m_OutputId;
    if (m_Loop) {
        m_Loop->PostEvent(MakeKestroEvent(std::move(event)));
    }
}

void DecoderInterface::OnRequireIFrame() {
    KestroVideoDecoderRequiresIFrameEvent event;
    event.clientId = m_ClientId;
    event.outputId = m_OutputId;
    if (m_Loop) {
        m_Loop->PostEvent(MakeKestroEvent(std::move(event)));
    }
}

// Fatal-error and init-failure events carry only the client id, not the output.
void DecoderInterface::OnFatalError() {
    KestroVideoDecoderFatalErrorEvent event;
    event.clientId = m_ClientId;
    if (m_Loop) {
        m_Loop->PostEvent(MakeKestroEvent(std::move(event)));
    }
}

void DecoderInterface::OnInitFailed() {
    KestroVideoDecoderInitFailedEvent event;
    event.clientId = m_ClientId;
    if (m_Loop) {
        m_Loop->PostEvent(MakeKestroEvent(std::move(event)));
    }
}

// The vector is copied, so the event shares the same header extension objects through their shared
// pointers.
void DecoderInterface::OnExtensionsReceived(std::uint64_t timestamp,
                                            const std::vector<std::shared_ptr<VideoHeaderExtension>>& extensions) {
    KestroVideoDecoderExtensionsReceivedEvent event;
    event.clientId = m_ClientId;
    event.outputId = m_OutputId;
    event.extensions = extensions;
    event.timestamp = timestamp;
    if (m_Loop) {
        m_Loop->PostEvent(MakeKestroEvent(std::move(event)));
    }
}

}  // namespace QOZ
