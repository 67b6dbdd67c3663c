/*
 * Implements GpuRenderer on an SDL2 renderer that each SdlGpuRenderer owns, keeping a map from
 * small integer ids to streaming SDL textures, each with its pixel format and YUV matrix. Texture
 * updates look up the id and require the format it was created with. Draws apply the texture's
 * matrix to SDL's global YUV conversion mode just before copying. SdlGpuFactory picks a render
 * driver by name from SDL's list and wraps the created renderer. The renderer's textures are
 * destroyed with it, before the SDL renderer itself.
 */
#include "platform/gpu/sdl_gpu_renderer.h"

#include <algorithm>

namespace KestroPlatform {

// Bytes of a packed picture with no row padding: full-size luma plus two chroma planes of half
// size rounded up, or four bytes per pixel for ARGB. Example: Iyuv 1921 x 1081 gives 2,076,601 + 2
// * 961 * 541 = 3,116,403; ARGB 2 x 2 gives 16. Sizes of zero or less give 0.
int64_t VisibleBytes(TextureFormat format, int32_t width, int32_t height) {
    if (width <= 0 || height <= 0) {
        return 0;
    }
    // Widened to 64 bits so the product of two int32 sizes, times 4, cannot overflow.
    const int64_t w = width;
    const int64_t h = height;
    const int64_t chroma = ((w + 1) / 2) * ((h + 1) / 2);
    switch (format) {
        case TextureFormat::Iyuv:
        case TextureFormat::Nv12:
            return w * h + 2 * chroma;
        case TextureFormat::Argb8888:
            return w * h * 4;
    }
    // Reached only for a value outside the enum's named members.
    return 0;
}

namespace {

Uint32 SdlFormat(TextureFormat format) {
    switch (format) {
        case TextureFormat::Iyuv:
            return SDL_PIXELFORMAT_IYUV;
        case TextureFormat::Nv12:
            return SDL_PIXELFORMAT_NV12;
        case TextureFormat::Argb8888:
            return SDL_PIXELFORMAT_ARGB8888;
    }
    // For a value outside the enum, SDL's unknown format is passed on to SDL_CreateTexture.
    return SDL_PIXELFORMAT_UNKNOWN;
}

}  // namespace

void SdlGpuRenderer::UseMatrix(const Texture& texture) {
    // ARGB needs no YUV conversion, so the global mode is left as it is.
    if (texture.format == TextureFormat::Argb8888) {
        return;
    }
    switch (texture.matrix) {
        case YuvMatrix::Bt601:
            SDL_SetYUVConversionMode(SDL_YUV_CONVERSION_BT601);
            break;
        case YuvMatrix::Bt709:
            SDL_SetYUVConversionMode(SDL_YUV_CONVERSION_BT709);
            break;
        case YuvMatrix::Bt601Full:
            // SDL's JPEG mode is full-range BT.601.
            SDL_SetYUVConversionMode(SDL_YUV_CONVERSION_JPEG);
            break;
    }
}

SdlGpuRenderer::SdlGpuRenderer(SDL_Renderer* renderer) : renderer(renderer) {}

SdlGpuRenderer::~SdlGpuRenderer() {
    // The texture handles were made from this renderer, so they are released before it.
    for (auto& [id, texture] : textures) {
        SDL_DestroyTexture(texture.handle);
    }
    SDL_DestroyRenderer(renderer);
}

SdlGpuRenderer::Texture* SdlGpuRenderer::Find(TextureId texture, TextureFormat format) {
    auto it = textures.find(texture);
    // A format mismatch counts as not found, so an NV12 texture refuses a planar YUV upload.
    if (it == textures.end() || it->second.format != format) {
        return nullptr;
    }
    return &it->second;
}

TextureId SdlGpuRenderer::CreateTexture(TextureFormat format, int32_t width, int32_t height) {
    const int32_t limit = GetMaxTextureSize();
    // A limit of 0 means the driver info could not be read, and then only the positive-size check
    // applies. Example: with a limit of 64, a width of 65 gives 0.
    if (width <= 0 || height <= 0 || (limit > 0 && (width > limit || height > limit))) {
        return 0;
    }
    SDL_Texture* handle =
        SDL_CreateTexture(renderer, SdlFormat(format), SDL_TEXTUREACCESS_STREAMING, width, height);
    if (handle == nullptr) {
        return 0;
    }
    // Textures start opaque and overwrite what lies under them; SetBlend turns on alpha blending.
    SDL_SetTextureBlendMode(handle, SDL_BLENDMODE_NONE);
    // Ids start at 1 and only increase, so 0 stays free to mean failure and a destroyed id is
    // never reused.
    const TextureId id = nextId++;
    textures[id] = Texture{handle, format};
    return id;
}

void SdlGpuRenderer::DestroyTexture(TextureId texture) {
    auto it = textures.find(texture);
    // An unknown or already destroyed id does nothing.
    if (it == textures.end()) {
        return;
    }
    SDL_DestroyTexture(it->second.handle);
    textures.erase(it);
}

bool SdlGpuRenderer::UpdateYuvTexture(TextureId texture, const uint8_t* y, int32_t yPitch, const uint8_t* u,
                                      int32_t uPitch, const uint8_t* v, int32_t vPitch) {
    Texture* found = Find(texture, TextureFormat::Iyuv);
    return found != nullptr &&
           SDL_UpdateYUVTexture(found->handle, nullptr, y, yPitch, u, uPitch, v, vPitch) == 0;
}

bool SdlGpuRenderer::UpdateNvTexture(TextureId texture, const uint8_t* y, int32_t yPitch, const uint8_t* uv,
                                     int32_t uvPitch) {
    Texture* found = Find(texture, TextureFormat::Nv12);
    if (found != nullptr) {
        // The conversion mode is set before the upload, as well as at draw time.
        UseMatrix(*found);
    }
    return found != nullptr && SDL_UpdateNVTexture(found->handle, nullptr, y, yPitch, uv, uvPitch) == 0;
}

bool SdlGpuRenderer::UpdateArgbTexture(TextureId texture, const uint8_t* pixels, int32_t pitch) {
    Texture* found = Find(texture, TextureFormat::Argb8888);
    return found != nullptr && SDL_UpdateTexture(found->handle, nullptr, pixels, pitch) == 0;
}

bool SdlGpuRenderer::SetYuvMatrix(TextureId texture, YuvMatrix matrix) {
    auto it = textures.find(texture);
    if (it == textures.end()) {
        return false;
    }
    // Only stored; it reaches SDL when UseMatrix runs for this texture.
    it->second.matrix = matrix;
    return true;
}

bool SdlGpuRenderer::SetBlend(TextureId texture, bool blend) {
    auto it = textures.find(texture);
    return it != textures.end() &&
           SDL_SetTextureBlendMode(it->second.handle, blend ? SDL_BLENDMODE_BLEND : SDL_BLENDMODE_NONE) == 0;
}

bool SdlGpuRenderer::Clear() {
    // The draw colour is renderer state, so it is set to opaque black before every clear.
    return SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255) == 0 && SDL_RenderClear(renderer) == 0;
}

bool SdlGpuRenderer::Draw(TextureId texture, const GpuRect& target, double angleDegrees) {
    auto it = textures.find(texture);
    if (it == textures.end()) {
        return false;
    }
    UseMatrix(it->second);
    // With a null centre, SDL turns the target clockwise about its own centre; for example {8, 12,
    // 16, 8} at 90 degrees covers x 12 to 20 and y 8 to 24.
    const SDL_Rect rect{target.x, target.y, target.width, target.height};
    return SDL_RenderCopyEx(renderer, it->second.handle, nullptr, &rect, angleDegrees, nullptr,
                            SDL_FLIP_NONE) == 0;
}

bool SdlGpuRenderer::Present() {
    // SDL2's present returns nothing, so this always reports success.
    SDL_RenderPresent(renderer);
    return true;
}

std::pair<int32_t, int32_t> SdlGpuRenderer::GetOutputSize() {
    int width = 0;
    int height = 0;
    if (SDL_GetRendererOutputSize(renderer, &width, &height) != 0) {
        // {0, 0} when SDL cannot report the size.
        return {0, 0};
    }
    return {width, height};
}

int32_t SdlGpuRenderer::GetMaxTextureSize() {
    SDL_RendererInfo info{};
    if (SDL_GetRendererInfo(renderer, &info) != 0) {
        return 0;
    }
    // The smaller side becomes one square limit; for example 16384 wide by 8192 high gives 8192.
    const int32_t reported = std::min(info.max_texture_width, info.max_texture_height);
    // The software driver reports no limit (0): its own bound is memory.
    return reported > 0 ? reported : kMaxUnreportedTextureSize;
}

std::string SdlGpuRenderer::GetName() const {
    SDL_RendererInfo info{};
    if (SDL_GetRendererInfo(renderer, &info) != 0 || info.name == nullptr) {
        // Empty when the info cannot be read or carries no name.
        return {};
    }
    return info.name;
}

std::unique_ptr<GpuRenderer> SdlGpuFactory::CreateRenderer(void* nativeWindow) {
    if (nativeWindow == nullptr) {
        return nullptr;
    }
    // -1 lets SDL pick its first suitable driver; a name needs an exact match.
    int index = -1;
    if (!driver.empty()) {
        const int count = SDL_GetNumRenderDrivers();
        for (int i = 0; i < count; ++i) {
            SDL_RendererInfo info{};
            if (SDL_GetRenderDriverInfo(i, &info) == 0 && info.name != nullptr && driver == info.name) {
                index = i;
                break;
            }
        }
        if (index < 0) {
            // A named driver that SDL does not list fails outright, with no fallback to another
            // driver.
            return nullptr;
        }
    }
    // No SDL_RENDERER_PRESENTVSYNC: the rendering thread paces the presents.
    SDL_Renderer* renderer = SDL_CreateRenderer(static_cast<SDL_Window*>(nativeWindow), index, 0);
    if (renderer == nullptr) {
        return nullptr;
    }
    return std::make_unique<SdlGpuRenderer>(renderer);
}

// Both the device reset and the targets reset are matched.
bool IsRenderResetEvent(const SDL_Event& event) {
    return event.type == SDL_RENDER_DEVICE_RESET || event.type == SDL_RENDER_TARGETS_RESET;
}

}  // namespace KestroPlatform
