// The drawing surface of one window: textures of decoded pictures (planar
// and semi-planar YUV 4:2:0, 32-bit ARGB), drawn into rectangles with an
// angle and shown by one present. There is no 10-bit or 4:4:4 texture:
// callers convert those pictures to ARGB first.
//
// Backends: SdlGpuRenderer (SDL2's 2D renderer: OpenGL or software) and
// HashingGpuRenderer (headless, records what each present would show, for
// tests). A renderer and its textures belong to the main thread: created,
// used and destroyed there, before the window they draw into.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace KestroPlatform {

enum class TextureFormat : int32_t {
    Iyuv,      // Y, U, V planes; chroma (w+1)/2 x (h+1)/2
    Nv12,      // Y plane, interleaved UV plane; chroma (w+1)/2 x (h+1)/2
    Argb8888,  // one plane, 4 bytes per pixel (B, G, R, A in memory order)
};

// How a YUV texture's samples become RGB: the matrix and the range.
enum class YuvMatrix : int32_t {
    Bt601,      // limited range (also what untagged pictures get)
    Bt709,      // limited range
    Bt601Full,  // full range (JPEG)
};

struct GpuRect {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    bool operator==(const GpuRect&) const = default;
};

// 0 is never a texture.
using TextureId = uint32_t;

class GpuRenderer {
  public:
    virtual ~GpuRenderer() = default;

    // 0 when the texture cannot be made (size past GetMaxTextureSize, no
    // memory, device lost).
    virtual TextureId CreateTexture(TextureFormat format, int32_t width, int32_t height) = 0;
    virtual void DestroyTexture(TextureId texture) = 0;

    // The whole texture from plane pointers and their pitches (bytes per
    // row). False when the texture is unknown, of another format, or the
    // upload failed; the texture then keeps no guaranteed content.
    virtual bool UpdateYuvTexture(TextureId texture, const uint8_t* y, int32_t yPitch, const uint8_t* u,
                                  int32_t uPitch, const uint8_t* v, int32_t vPitch) = 0;
    virtual bool UpdateNvTexture(TextureId texture, const uint8_t* y, int32_t yPitch, const uint8_t* uv,
                                 int32_t uvPitch) = 0;
    virtual bool UpdateArgbTexture(TextureId texture, const uint8_t* pixels, int32_t pitch) = 0;
    // The conversion of a YUV texture; Bt601 until set. False for an
    // unknown texture.
    virtual bool SetYuvMatrix(TextureId texture, YuvMatrix matrix) = 0;
    // Alpha blending for ARGB textures (the cursor); off by default.
    virtual bool SetBlend(TextureId texture, bool blend) = 0;

    // Starts a frame: the whole output black.
    virtual bool Clear() = 0;
    // Draws the texture into `target` (output pixels), turned clockwise by
    // `angleDegrees` about the rectangle's centre. Later draws cover earlier.
    virtual bool Draw(TextureId texture, const GpuRect& target, double angleDegrees) = 0;
    virtual bool Present() = 0;

    // The output in pixels; (0, 0) when unknown.
    virtual std::pair<int32_t, int32_t> GetOutputSize() = 0;
    // The largest texture side the device takes.
    virtual int32_t GetMaxTextureSize() = 0;
    virtual std::string GetName() const = 0;
};

// Makes the renderer of one window from the window system's native handle
// (SDL_Window* for SDL). Main thread; empty on failure (logged by the
// caller).
class GpuFactory {
  public:
    virtual ~GpuFactory() = default;
    virtual std::unique_ptr<GpuRenderer> CreateRenderer(void* nativeWindow) = 0;
};

// Bytes of the visible planes of a texture of this format and size, pitch
// removed (what the hashing backend hashes).
int64_t VisibleBytes(TextureFormat format, int32_t width, int32_t height);

}  // namespace KestroPlatform
