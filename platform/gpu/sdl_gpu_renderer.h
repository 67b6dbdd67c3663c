// GpuRenderer on SDL2's 2D renderer. Vsync is off: the caller paces the
// presents. Main thread only.
#pragma once

#include <SDL2/SDL.h>

#include <map>
#include <string>

#include "platform/gpu/gpu_renderer.h"

namespace KestroPlatform {

class SdlGpuRenderer : public GpuRenderer {
  public:
    // The limit used when the driver reports none.
    static constexpr int32_t kMaxUnreportedTextureSize = 16384;

    // Takes ownership of `renderer`.
    explicit SdlGpuRenderer(SDL_Renderer* renderer);
    ~SdlGpuRenderer() override;
    SdlGpuRenderer(const SdlGpuRenderer&) = delete;
    SdlGpuRenderer& operator=(const SdlGpuRenderer&) = delete;

    TextureId CreateTexture(TextureFormat format, int32_t width, int32_t height) override;
    void DestroyTexture(TextureId texture) override;
    bool UpdateYuvTexture(TextureId texture, const uint8_t* y, int32_t yPitch, const uint8_t* u,
                          int32_t uPitch, const uint8_t* v, int32_t vPitch) override;
    bool UpdateNvTexture(TextureId texture, const uint8_t* y, int32_t yPitch, const uint8_t* uv,
                         int32_t uvPitch) override;
    bool UpdateArgbTexture(TextureId texture, const uint8_t* pixels, int32_t pitch) override;
    bool SetYuvMatrix(TextureId texture, YuvMatrix matrix) override;
    bool SetBlend(TextureId texture, bool blend) override;
    bool Clear() override;
    bool Draw(TextureId texture, const GpuRect& target, double angleDegrees) override;
    bool Present() override;
    std::pair<int32_t, int32_t> GetOutputSize() override;
    int32_t GetMaxTextureSize() override;
    std::string GetName() const override;

  private:
    struct Texture {
        SDL_Texture* handle = nullptr;
        TextureFormat format = TextureFormat::Argb8888;
        YuvMatrix matrix = YuvMatrix::Bt601;
    };
    // SDL reads its conversion mode from one global at upload and at draw
    // time: set it for the texture at hand (main thread only).
    static void UseMatrix(const Texture& texture);
    Texture* Find(TextureId texture, TextureFormat format);

    SDL_Renderer* renderer;
    std::map<TextureId, Texture> textures;
    TextureId nextId = 1;
};

// Makes SdlGpuRenderers with one named SDL render driver ("opengl",
// "software", ...; empty: SDL's first choice). Needs SDL's video subsystem
// (the window layer initialises it).
class SdlGpuFactory : public GpuFactory {
  public:
    explicit SdlGpuFactory(std::string driver = {}) : driver(std::move(driver)) {}
    std::unique_ptr<GpuRenderer> CreateRenderer(void* nativeWindow) override;

  private:
    std::string driver;
};

// True for SDL's events telling that the render device or its targets were
// lost: every renderer must then be made again.
bool IsRenderResetEvent(const SDL_Event& event);

}  // namespace KestroPlatform
