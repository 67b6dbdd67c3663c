// The viewer's platform on a Linux desktop: the option record, the power
// source, the pipelines this machine can build, the renderer capabilities,
// the window manager on SDL, the overlay, and the services that reach the
// system (write location, resources folder, opening a web address), and the
// video pipeline's factories: the FFmpeg decoder and the window painter.
//
// Threads: Init, CreateWindowManager, CreateOverlay and Release on the main
// thread; the getters from any thread once Init ran.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "edid/platform_interface.h"
#include "linux/event_dispatcher.h"
#include "options/options.h"
#include "overlay/overlay.h"
#include "video/pipeline_kinds.h"
#include "video/video_platform.h"
#include "window_manager/renderer_capabilities.h"
#include "window_manager/window_manager.h"

namespace QOZ {

using RendererTriple = std::tuple<RendererType, DecoderType, PainterType>;

class LinuxPlatform : public PlatformInterface, public VideoPlatform {
  public:
    // Where the machine's power supplies are listed (tests give a tree).
    explicit LinuxPlatform(std::string powerSupplyRoot = "/sys/class/power_supply");
    ~LinuxPlatform() override;

    // Keeps the options and reads the power source.
    void Init(std::shared_ptr<Options> options);
    // Called once after the main loop ended; nothing to give back here.
    void Release() {}

    // The (renderer, decoder, painter) triples, in order of preference.
    std::vector<RendererTriple> GetRendererTypes() const;
    RendererCapabilities GetRendererCapabilities() const;
    // The SDL window manager delivering window events to `dispatcher`; kept
    // by the platform as well. Null never; its Init says whether it works.
    std::shared_ptr<WindowManager> CreateWindowManager(std::shared_ptr<EventDispatcher> dispatcher,
                                                       std::shared_ptr<RendererCapabilities> capabilities);
    // No browser overlay exists on this desktop yet: the one that does nothing.
    std::shared_ptr<Overlay> CreateOverlay();

    bool GetWriteLocation(std::string& path) override;
    // "<executable folder>/../share/kestro".
    bool GetRessourcesPath(std::string& path) override;
    // http and https only; false when refused or the opener cannot start.
    bool OpenUrl(const std::string& url) override;
    // 0 internal battery, 1 another source, 2 none.
    int32_t GetPowerSource() override { return powerSource; }

    // The video pipeline's factories; the session client's thread. The
    // FFmpeg decoder (kind FFmpeg) and the painter that draws the decoded
    // pictures into a window (kind OpenGL); any other kind gives none.
    std::map<DecoderType, CapabilityCheck> GetDecoderChecks() const override;
    std::map<PainterType, CapabilityCheck> GetPainterChecks() const override;
    std::shared_ptr<VideoPainter> CreateVideoPainter(PainterType kind, const std::shared_ptr<VideoRenderer>& renderer,
                                                     std::unique_ptr<VideoPainterInterface> painterInterface,
                                                     const std::shared_ptr<VideoBuffersIndex>& index) override;
    std::shared_ptr<VideoDecoder> CreateVideoDecoder(DecoderType kind, const DecodingOptions& options,
                                                     const std::shared_ptr<VideoRenderer>& renderer,
                                                     const std::shared_ptr<VideoPainter>& painter,
                                                     const std::shared_ptr<VideoDecoderInterface>& listener,
                                                     const std::shared_ptr<VideoBuffersIndex>& index) override;

    // The renderer of a window, as the application finds it by window id. A
    // window's new renderer replaces the previous one (a window re-created
    // under the same id must not be handed its old, stopped renderer).
    void RegisterRenderer(int32_t windowId, std::shared_ptr<VideoRenderer> renderer);

    const std::shared_ptr<Options>& GetOptions() const { return options; }
    const std::shared_ptr<WindowManager>& GetWindowManager() const { return windowManager; }

  private:
    std::string powerSupplyRoot;
    std::shared_ptr<WindowManager> windowManager;
    std::shared_ptr<Options> options;
    int32_t powerSource = 0;
};

// This machine's identifier for crash reports: derived from the system's
// machine id (never the raw id). Without one, a random identifier (a new
// one on every call) is logged and given. 0, or -1902 when not even random
// bytes are available (`out` then unchanged).
int32_t GetUUID(std::array<uint8_t, 16>& out, const std::string& machineIdPath = "/etc/machine-id");

// The platform of the running viewer, not yet initialised.
std::unique_ptr<LinuxPlatform> CreatePlatform();

}  // namespace QOZ
