#pragma once

#include <uv.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

// Handles of the socket transports: allocated zero-filled on the heap, closed
// at most once and freed by their close callback.
namespace KestroUv {

template <typename Handle>
Handle* NewHandle() {
    return static_cast<Handle*>(std::calloc(1, sizeof(Handle)));
}

inline void FreeHandle(uv_handle_t* handle) {
    std::free(handle);
}

// Clears the handle's data and closes it unless it is already closing. For a
// handle that was initialised; a handle whose init failed is simply freed.
template <typename Handle>
void CloseHandle(Handle* handle) {
    if (handle == nullptr) {
        return;
    }
    auto* base = reinterpret_cast<uv_handle_t*>(handle);
    if (uv_is_closing(base)) {
        return;
    }
    base->data = nullptr;
    uv_close(base, &FreeHandle);
}

template <typename Handle>
bool IsActive(Handle* handle) {
    return handle != nullptr && uv_is_active(reinterpret_cast<const uv_handle_t*>(handle)) != 0;
}

template <typename Handle>
bool IsClosing(Handle* handle) {
    return handle != nullptr && uv_is_closing(reinterpret_cast<const uv_handle_t*>(handle)) != 0;
}

// A libuv buffer over bytes the caller keeps alive until the write is done.
inline uv_buf_t MakeBuffer(const std::uint8_t* data, std::size_t length) {
    return uv_buf_init(reinterpret_cast<char*>(const_cast<std::uint8_t*>(data)),
                       static_cast<unsigned>(length));
}

// One libuv buffer per vector; `total` receives the number of bytes.
inline std::vector<uv_buf_t> MakeBuffers(const std::vector<std::vector<std::uint8_t>>& vectors,
                                         std::size_t& total) {
    std::vector<uv_buf_t> buffers;
    buffers.reserve(vectors.size());
    total = 0;
    for (const auto& vector : vectors) {
        buffers.push_back(MakeBuffer(vector.data(), vector.size()));
        total += vector.size();
    }
    return buffers;
}

}  // namespace KestroUv
