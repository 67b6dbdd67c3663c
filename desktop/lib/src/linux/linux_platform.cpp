/*
 * Implements the Linux desktop platform. Init stores the options and reads the power source once,
 * from the power-supply tree given at construction. CreateWindowManager keeps the window manager
 * it makes, so GetWindowManager can return it. The video side offers a single pipeline, FFmpeg
 * decoding painted with OpenGL, and its factories return null for any other kind. System services
 * hand off to the write-location and URL-opening helpers. GetUUID falls back to OpenSSL random
 * bytes when no identifier can be derived from the machine id.
 */
#include "linux/linux_platform.h"

#include <openssl/rand.h>

#include "errors/kestro_error_codes.h"
#include "linux/linux_window_manager.h"
#include "linux/open_url.h"
#include "linux/write_location.h"
#include "logger/logger.h"
#include "platform/system/machine_uuid.h"
#include "platform/system/power_source.h"
#include "utils/src/filesystem/file_system.h"
#include "video/src/ffmpeg/ffmpeg_video_decoder.h"
#include "video/src/linux/linux_video_painter.h"

namespace QOZ {

LinuxPlatform::LinuxPlatform(std::string root) : powerSupplyRoot(std::move(root)) {}

LinuxPlatform::~LinuxPlatform() {
    options.reset();
    windowManager.reset();
    renderers.clear();
}

void LinuxPlatform::Init(std::shared_ptr<Options> opts) {
    options = std::move(opts);
    // The desktop has no microphone permission to ask for: capture devices
    // are open to the user's programs.
    KLOG_INFO("micro: mic is granted");
    // Read only here, so GetPowerSource keeps returning this value even if the machine is later
    // plugged in or unplugged.
    powerSource = KestroPlatform::ReadPowerSourceType(powerSupplyRoot);
}

std::vector<RendererTriple> LinuxPlatform::GetRendererTypes() const {
    // A single triple, so callers have no other pipeline to fall back to after this one.
    return {RendererTriple{RendererType::OpenGL, DecoderType::FFmpeg, PainterType::OpenGL}};
}

RendererCapabilities LinuxPlatform::GetRendererCapabilities() const {
    RendererCapabilities caps;
    // Keyboards here have no power key reaching the window; a desktop whose
    // last screen goes away keeps the session (the screen usually returns).
    caps.powerKeyQuits = false;
    caps.keepRunningWithoutScreen = true;
    return caps;
}

std::shared_ptr<WindowManager> LinuxPlatform::CreateWindowManager(std::shared_ptr<EventDispatcher> dispatcher,
                                                                  std::shared_ptr<RendererCapabilities>) {
    // Each call replaces the kept manager, and the capabilities argument is ignored. The platform
    // and the caller share ownership, so the manager lives while either holds it.
    windowManager = std::make_shared<LinuxWindowManager>(std::move(dispatcher));
    return windowManager;
}

std::map<DecoderType, VideoPlatform::CapabilityCheck> LinuxPlatform::GetDecoderChecks() const {
    return {{DecoderType::FFmpeg, [](DecodingOptions* request) { return FFMPEGVideoDecoder::CheckCapabilities(request); }}};
}

// The check answers 0 for any request, and -1 only when it is given a null pointer.
std::map<PainterType, VideoPlatform::CapabilityCheck> LinuxPlatform::GetPainterChecks() const {
    // The window painter takes every picture the decoder gives (4:2:0 as
    // YUV textures, 4:4:4 converted): nothing to refuse.
    return {{PainterType::OpenGL, [](DecodingOptions* request) { return request != nullptr ? 0 : -1; }}};
}

std::shared_ptr<VideoPainter> LinuxPlatform::CreateVideoPainter(PainterType kind,
                                                                const std::shared_ptr<VideoRenderer>&,
                                                                std::unique_ptr<VideoPainterInterface> painterInterface,
                                                                const std::shared_ptr<VideoBuffersIndex>& index) {
    if (kind != PainterType::OpenGL) {
        KLOG_ERROR("No painter of kind {} on this desktop", static_cast<int>(kind));
        return nullptr;
    }
    return std::make_shared<LinuxVideoPainter>(std::move(painterInterface), index);
}

std::shared_ptr<VideoDecoder> LinuxPlatform::CreateVideoDecoder(DecoderType kind, const DecodingOptions& options,
                                                                const std::shared_ptr<VideoRenderer>&,
                                                                const std::shared_ptr<VideoPainter>& painter,
                                                                const std::shared_ptr<VideoDecoderInterface>& listener,
                                                                const std::shared_ptr<VideoBuffersIndex>& index) {
    if (kind != DecoderType::FFmpeg) {
        KLOG_ERROR("No decoder of kind {} on this desktop", static_cast<int>(kind));
        return nullptr;
    }
    // The decoder hands its pictures to the painter when the painter takes
    // software pictures; otherwise only through the buffers index.
    auto handler = std::dynamic_pointer_cast<SoftVideoBufferHandler>(painter);
    // handler is null when the painter is not a SoftVideoBufferHandler. The decoding mode is
    // passed through unchanged from the caller's options.
    return std::make_shared<FFMPEGVideoDecoder>(std::move(handler), index, listener, options.mode, true);
}

void LinuxPlatform::RegisterRenderer(int32_t windowId, std::shared_ptr<VideoRenderer> renderer) {
    // operator[] inserts on the first registration of an id and overwrites on later ones, so each
    // window id holds at most one renderer.
    renderers[windowId] = std::move(renderer);
}

std::shared_ptr<Overlay> LinuxPlatform::CreateOverlay() { return std::make_shared<DummyOverlay>(); }

bool LinuxPlatform::GetWriteLocation(std::string& path) { return QOZ::GetWriteLocation(path); }

bool LinuxPlatform::GetRessourcesPath(std::string& path) {
    std::string folder;
    if (!KestroUtils::GetExecutableDirectory(folder)) {
        KLOG_ERROR("Failed to get exe path");
        return false;
    }
    // The path is not normalised. For an executable in /opt/app/bin this gives
    // /opt/app/bin/../share/kestro.
    path = folder + "/../share/kestro";
    return true;
}

bool LinuxPlatform::OpenUrl(const std::string& url) { return QOZ::OpenUrl(url); }

// Tries the derived identifier first and returns 0 with it. Only when derivation fails does it log
// and fall back to random bytes.
int32_t GetUUID(std::array<uint8_t, 16>& out, const std::string& machineIdPath) {
    if (KestroPlatform::DeriveMachineUuid(out, machineIdPath)) {
        return 0;
    }
    KLOG_ERROR("Failed to get UUID, generating a random one!");
    std::array<uint8_t, 16> random{};
    // RAND_bytes reports success only with 1. The bytes go into a separate buffer first, so out is
    // untouched whenever this fails.
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
        return PLATFORM_UUID_FAILED;
    }
    out = random;
    return 0;
}

// Built with the default power-supply root; Init must still be called before the getters mean
// anything.
std::unique_ptr<LinuxPlatform> CreatePlatform() { return std::make_unique<LinuxPlatform>(); }

}  // namespace QOZ
