/*
 * Implements the headless test renderer. Each texture keeps its size, format, YUV matrix and the
 * MD5 of the visible bytes of its last upload. Present appends a record of the frame's draws to a
 * GpuScript shared with the test. The script has its own mutex and holds settings (output size,
 * maximum texture size), one-shot failure switches and counters of renderers and textures. The
 * renderer's texture map and current frame are used without locking. Clear starts a frame, Draw
 * adds to it, and Present moves it into the script's bounded history.
 */
#include "platform/gpu/hashing_gpu_renderer.h"

#include <openssl/evp.h>

#include <cstdio>

namespace KestroPlatform {

namespace {

// Two lower-case hex characters per byte, so byte 0x0a becomes "0a"; the three-byte pair leaves
// room for snprintf's NUL.
std::string Hex(const unsigned char* digest, unsigned int length) {
    std::string out;
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        out += pair;
    }
    return out;
}

}  // namespace

// An MD5 digest is 16 bytes, giving 32 hex characters; failure gives an empty string.
std::string Md5Hex(const uint8_t* data, std::size_t size) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data, size, digest, &length, EVP_md5(), nullptr) != 1) {
        return {};
    }
    return Hex(digest, length);
}

void GpuScript::SetOutputSize(int32_t width, int32_t height) {
    std::lock_guard lock(mutex);
    outputWidth = width;
    outputHeight = height;
}

void GpuScript::SetMaxTextureSize(int32_t size) {
    std::lock_guard lock(mutex);
    maxTextureSize = size;
}

// Each failure switch is one-shot: the call that consumes it also clears it.
void GpuScript::FailNextCreate() {
    std::lock_guard lock(mutex);
    failCreate = true;
}

void GpuScript::FailNextUpload() {
    std::lock_guard lock(mutex);
    failUpload = true;
}

void GpuScript::FailNextPresent() {
    std::lock_guard lock(mutex);
    failPresent = true;
}

// Returns a copy, so the test can inspect it without holding the lock.
std::vector<PresentRecord> GpuScript::Presents() const {
    std::lock_guard lock(mutex);
    return presents;
}

std::size_t GpuScript::PresentCount() const {
    std::lock_guard lock(mutex);
    return presentCount;
}

std::size_t GpuScript::RenderersCreated() const {
    std::lock_guard lock(mutex);
    return created;
}

std::size_t GpuScript::LiveRenderers() const {
    std::lock_guard lock(mutex);
    return live;
}

std::size_t GpuScript::LiveTextures() const {
    std::lock_guard lock(mutex);
    return liveTextures;
}

// created counts every renderer ever made, and live only those not yet destroyed.
HashingGpuRenderer::HashingGpuRenderer(std::shared_ptr<GpuScript> script) : script(std::move(script)) {
    std::lock_guard lock(this->script->mutex);
    ++this->script->created;
    ++this->script->live;
}

HashingGpuRenderer::~HashingGpuRenderer() {
    std::lock_guard lock(script->mutex);
    --script->live;
    // Textures not destroyed before their renderer are taken off the live count here.
    script->liveTextures -= textures.size();
}

TextureId HashingGpuRenderer::CreateTexture(TextureFormat format, int32_t width, int32_t height) {
    const int32_t limit = GetMaxTextureSize();
    // Sizes of zero, negative sizes, and sides past the script's limit give 0; with a limit of
    // 4096, a width of 4097 fails.
    if (width <= 0 || height <= 0 || width > limit || height > limit) {
        return 0;
    }
    const TextureId id = nextId++;
    // The hash stays empty until the first successful upload.
    textures[id] = Texture{format, width, height, {}, YuvMatrix::Bt601};
    std::lock_guard lock(script->mutex);
    ++script->liveTextures;
    return id;
}

void HashingGpuRenderer::DestroyTexture(TextureId texture) {
    // erase reports whether the id existed, so an unknown or repeated id leaves the count alone.
    if (textures.erase(texture) != 0) {
        std::lock_guard lock(script->mutex);
        --script->liveTextures;
    }
}

bool HashingGpuRenderer::TakeUploadFailure() {
    std::lock_guard lock(script->mutex);
    // Reading and clearing happen under one lock, so each FailNextUpload fails exactly one upload.
    const bool fail = script->failUpload;
    script->failUpload = false;
    return fail;
}

bool HashingGpuRenderer::Upload(TextureId texture, TextureFormat format, const std::vector<Plane>& planes) {
    auto it = textures.find(texture);
    // This check runs before the failure switch, so an upload to an unknown texture or one of the
    // wrong format does not use it up.
    if (it == textures.end() || it->second.format != format) {
        return false;
    }
    if (TakeUploadFailure()) {
        // A scripted failure empties the hash, so later draw records show the texture as having no
        // known content.
        it->second.md5.clear();
        return false;
    }
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (context == nullptr || EVP_DigestInit_ex(context, EVP_md5(), nullptr) != 1) {
        EVP_MD_CTX_free(context);
        return false;
    }
    for (const Plane& plane : planes) {
        // A null plane or a pitch shorter than the row is rejected before the hash changes, so the
        // earlier hash stays.
        if (plane.data == nullptr || plane.pitch < plane.rowBytes) {
            EVP_MD_CTX_free(context);
            return false;
        }
        // Only rowBytes of each row are hashed, never the pitch padding: a 3-pixel Y row with
        // pitch 8 adds 3 bytes, so equal pictures with different pitches hash the same.
        for (int32_t row = 0; row < plane.rows; ++row) {
            EVP_DigestUpdate(context, plane.data + static_cast<std::ptrdiff_t>(row) * plane.pitch,
                             static_cast<std::size_t>(plane.rowBytes));
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    EVP_MD_CTX_free(context);
    it->second.md5 = Hex(digest, length);
    return true;
}

bool HashingGpuRenderer::UpdateYuvTexture(TextureId texture, const uint8_t* y, int32_t yPitch,
                                          const uint8_t* u, int32_t uPitch, const uint8_t* v,
                                          int32_t vPitch) {
    auto it = textures.find(texture);
    if (it == textures.end()) {
        return false;
    }
    const int32_t w = it->second.width;
    const int32_t h = it->second.height;
    // Chroma rounds up: a 5x3 picture has 3x2 U and V planes.
    const int32_t cw = (w + 1) / 2;
    const int32_t ch = (h + 1) / 2;
    return Upload(texture, TextureFormat::Iyuv,
                  {{y, yPitch, w, h}, {u, uPitch, cw, ch}, {v, vPitch, cw, ch}});
}

bool HashingGpuRenderer::UpdateNvTexture(TextureId texture, const uint8_t* y, int32_t yPitch,
                                         const uint8_t* uv, int32_t uvPitch) {
    auto it = textures.find(texture);
    if (it == textures.end()) {
        return false;
    }
    const int32_t w = it->second.width;
    const int32_t h = it->second.height;
    // Each interleaved UV row has two bytes per chroma sample, so width 5 gives 6 bytes per row,
    // and height 3 gives 2 rows.
    return Upload(texture, TextureFormat::Nv12,
                  {{y, yPitch, w, h}, {uv, uvPitch, ((w + 1) / 2) * 2, (h + 1) / 2}});
}

bool HashingGpuRenderer::UpdateArgbTexture(TextureId texture, const uint8_t* pixels, int32_t pitch) {
    auto it = textures.find(texture);
    if (it == textures.end()) {
        return false;
    }
    return Upload(texture, TextureFormat::Argb8888,
                  {{pixels, pitch, it->second.width * 4, it->second.height}});
}

bool HashingGpuRenderer::SetYuvMatrix(TextureId texture, YuvMatrix matrix) {
    auto it = textures.find(texture);
    if (it == textures.end()) {
        return false;
    }
    it->second.matrix = matrix;
    return true;
}

bool HashingGpuRenderer::SetBlend(TextureId texture, bool blend) {
    (void)blend;
    return textures.count(texture) != 0;
}

bool HashingGpuRenderer::Clear() {
    // Draws not yet presented are discarded.
    frame = PresentRecord{};
    return true;
}

bool HashingGpuRenderer::Draw(TextureId texture, const GpuRect& target, double angleDegrees) {
    auto it = textures.find(texture);
    if (it == textures.end()) {
        return false;
    }
    // The hash and matrix are copied at draw time, so a later upload does not change this frame's
    // record.
    frame.draws.push_back(DrawRecord{texture, it->second.format, it->second.width, it->second.height, target,
                                     angleDegrees, it->second.md5, it->second.matrix});
    return true;
}

bool HashingGpuRenderer::Present() {
    std::lock_guard lock(script->mutex);
    // A scripted failure keeps the frame, so its draws carry into the next Present unless Clear
    // runs first.
    if (script->failPresent) {
        script->failPresent = false;
        return false;
    }
    frame.outputWidth = script->outputWidth;
    frame.outputHeight = script->outputHeight;
    // The history keeps at most kMaxPresentRecords and drops the oldest, while presentCount counts
    // every present, so it can exceed Presents().size().
    if (script->presents.size() >= GpuScript::kMaxPresentRecords) {
        script->presents.erase(script->presents.begin());
    }
    script->presents.push_back(std::move(frame));
    ++script->presentCount;
    frame = PresentRecord{};
    return true;
}

std::pair<int32_t, int32_t> HashingGpuRenderer::GetOutputSize() {
    std::lock_guard lock(script->mutex);
    return {script->outputWidth, script->outputHeight};
}

int32_t HashingGpuRenderer::GetMaxTextureSize() {
    std::lock_guard lock(script->mutex);
    return script->maxTextureSize;
}

std::unique_ptr<GpuRenderer> HashingGpuFactory::CreateRenderer(void* nativeWindow) {
    {
        std::lock_guard lock(script->mutex);
        // A null window also clears the failure switch. The renderer is built after the lock is
        // released, because its constructor locks the same non-recursive mutex.
        if (script->failCreate || nativeWindow == nullptr) {
            script->failCreate = false;
            return nullptr;
        }
    }
    return std::make_unique<HashingGpuRenderer>(script);
}

}  // namespace KestroPlatform
