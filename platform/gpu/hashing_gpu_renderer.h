// A headless GpuRenderer for tests: keeps no pixels, only the MD5 of each
// texture's visible planes (pitch removed) at its last upload, and records
// per present the list of draws with that hash. The shared GpuScript
// scripts failures and the output, and holds the records; tests read it
// after the presents they awaited. Main thread like every renderer; the
// script's lock lets a test thread read it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/gpu/gpu_renderer.h"

namespace KestroPlatform {

struct DrawRecord {
    TextureId texture = 0;
    TextureFormat format = TextureFormat::Argb8888;
    int32_t width = 0;  // texture size
    int32_t height = 0;
    GpuRect target;
    double angle = 0.0;
    std::string md5;  // of the texture's content when drawn; empty if never uploaded
    YuvMatrix matrix = YuvMatrix::Bt601;
};

struct PresentRecord {
    std::vector<DrawRecord> draws;
    int32_t outputWidth = 0;
    int32_t outputHeight = 0;
};

class GpuScript {
  public:
    // Presents kept, at most (the oldest are dropped past it).
    static constexpr std::size_t kMaxPresentRecords = 4096;

    void SetOutputSize(int32_t width, int32_t height);
    void SetMaxTextureSize(int32_t size);
    // The next CreateRenderer gives nothing.
    void FailNextCreate();
    // The next texture upload / present reports failure.
    void FailNextUpload();
    void FailNextPresent();

    std::vector<PresentRecord> Presents() const;
    std::size_t PresentCount() const;
    std::size_t RenderersCreated() const;
    std::size_t LiveRenderers() const;
    std::size_t LiveTextures() const;

  private:
    friend class HashingGpuRenderer;
    friend class HashingGpuFactory;

    mutable std::mutex mutex;
    int32_t outputWidth = 1280;
    int32_t outputHeight = 720;
    int32_t maxTextureSize = 16384;
    bool failCreate = false;
    bool failUpload = false;
    bool failPresent = false;
    std::vector<PresentRecord> presents;
    std::size_t presentCount = 0;
    std::size_t created = 0;
    std::size_t live = 0;
    std::size_t liveTextures = 0;
};

class HashingGpuRenderer : public GpuRenderer {
  public:
    explicit HashingGpuRenderer(std::shared_ptr<GpuScript> script);
    ~HashingGpuRenderer() override;
    HashingGpuRenderer(const HashingGpuRenderer&) = delete;
    HashingGpuRenderer& operator=(const HashingGpuRenderer&) = delete;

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
    std::string GetName() const override { return "hashing"; }

  private:
    struct Texture {
        TextureFormat format = TextureFormat::Argb8888;
        int32_t width = 0;
        int32_t height = 0;
        std::string md5;
        YuvMatrix matrix = YuvMatrix::Bt601;
    };
    struct Plane {
        const uint8_t* data;
        int32_t pitch;
        int32_t rowBytes;
        int32_t rows;
    };
    bool Upload(TextureId texture, TextureFormat format, const std::vector<Plane>& planes);
    bool TakeUploadFailure();

    std::shared_ptr<GpuScript> script;
    std::map<TextureId, Texture> textures;
    TextureId nextId = 1;
    PresentRecord frame;
};

class HashingGpuFactory : public GpuFactory {
  public:
    explicit HashingGpuFactory(std::shared_ptr<GpuScript> script) : script(std::move(script)) {}
    // Any non-null handle is a window.
    std::unique_ptr<GpuRenderer> CreateRenderer(void* nativeWindow) override;

  private:
    std::shared_ptr<GpuScript> script;
};

// MD5 of bytes, lower-case hex.
std::string Md5Hex(const uint8_t* data, std::size_t size);

}  // namespace KestroPlatform
