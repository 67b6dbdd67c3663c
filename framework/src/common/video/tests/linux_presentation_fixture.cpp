/*
 * Provides test helpers for the Linux painter. PlanePicture generates a patterned picture in NV12,
 * NV24 or three-plane layout, with optional row padding, and hands it out packed, by copy or by
 * direct pointers. HoldableLoop runs a task loop on its own thread and can hold posted tasks back;
 * it counts posted and finished tasks so tests can wait for either. PictureSource gives the same
 * kCount pictures to a LinuxVideoPainter and to itself, so a picture it publishes through the
 * shared index is the one the painter reads.
 */
#include "linux_presentation_fixture.h"

#include "testing/await_limit.h"

namespace KestroTest {

// Chroma sizes round up, so 5x3 gives 3x2 chroma. NV12 interleaves U and V in one plane of cw
// pixels with 2 components. Bytes past width·components in each row stay 0xA5, so copied padding
// shows. Pixels follow seed + 3x + 5row + 40·plane, wrapping modulo 256.
void PlanePicture::Fill(std::int32_t newFormat, std::int32_t width, std::int32_t height, std::uint8_t seed,
                        bool newDirect, std::int32_t padding) {
    format = newFormat;
    direct = newDirect;
    const std::int32_t cw = (width + 1) / 2;
    const std::int32_t ch = (height + 1) / 2;
    switch (format) {
        case kFormatNv12:
            infos = {{width, height, width + padding, 1}, {cw, ch, cw * 2 + padding, 2}};
            break;
        case kFormatNv24:
            infos = {{width, height, width + padding, 1}, {width, height, width * 2 + padding, 2}};
            break;
        default:
            infos = {
                {width, height, width + padding, 1}, {cw, ch, cw + padding, 1}, {cw, ch, cw + padding, 1}};
            break;
    }
    planes.clear();
    for (std::size_t p = 0; p < infos.size(); ++p) {
        const BufferInfo& info = infos[p];
        std::vector<std::uint8_t> plane(static_cast<std::size_t>(info.pitch * info.height), 0xA5);
        for (std::int32_t row = 0; row < info.height; ++row) {
            for (std::int32_t x = 0; x < info.width * info.components; ++x) {
                plane[static_cast<std::size_t>(row * info.pitch + x)] =
                    static_cast<std::uint8_t>(seed + x * 3 + row * 5 + static_cast<std::int32_t>(p) * 40);
            }
        }
        planes.push_back(std::move(plane));
    }
}

// Row padding is dropped and the planes are concatenated in order.
std::vector<std::uint8_t> PlanePicture::Packed() const {
    std::vector<std::uint8_t> out;
    for (std::size_t p = 0; p < infos.size(); ++p) {
        const BufferInfo& info = infos[p];
        for (std::int32_t row = 0; row < info.height; ++row) {
            const auto* begin = planes[p].data() + row * info.pitch;
            out.insert(out.end(), begin, begin + info.width * info.components);
        }
    }
    return out;
}

std::int32_t PlanePicture::CopyBuffers(std::uint8_t* const* destinations, std::size_t planeCount,
                                       const std::int32_t* pitches, std::size_t pitchCount) {
    // Fails with -1 on request through failCopy, or when the plane or pitch count differs from the
    // picture's plane count.
    if (failCopy || planeCount != infos.size() || pitchCount != infos.size()) {
        return -1;
    }
    for (std::size_t p = 0; p < infos.size(); ++p) {
        const BufferInfo& info = infos[p];
        for (std::int32_t row = 0; row < info.height; ++row) {
            std::memcpy(destinations[p] + row * pitches[p], planes[p].data() + row * info.pitch,
                        static_cast<std::size_t>(info.width * info.components));
        }
    }
    return 0;
}

std::vector<std::uint8_t*> PlanePicture::GetData() {
    // Returns no pointers unless the picture was filled as direct.
    if (!direct) {
        return {};
    }
    std::vector<std::uint8_t*> out;
    for (auto& plane : planes) {
        out.push_back(plane.data());
    }
    return out;
}

HoldableLoop::HoldableLoop() : thread([this] { loop.Run(); }) {}

HoldableLoop::~HoldableLoop() {
    // Held tasks are released first, so they are posted before the loop stops.
    Release();
    loop.Stop();
    thread.join();
}

bool HoldableLoop::PostTask(Task task) {
    std::lock_guard lock(mutex);
    // posted counts every call, including held ones. ran rises only after a task has run on the
    // loop thread.
    ++posted;
    changed.notify_all();
    if (held) {
        waiting.push_back(std::move(task));
        return true;
    }
    return loop.PostTask([this, task = std::move(task)] {
        task();
        std::lock_guard inner(mutex);
        ++ran;
        changed.notify_all();
    });
}

void HoldableLoop::Hold() {
    std::lock_guard lock(mutex);
    held = true;
}

void HoldableLoop::Release() {
    std::vector<Task> tasks;
    {
        std::lock_guard lock(mutex);
        held = false;
        tasks.swap(waiting);
        // The released tasks are taken off posted because PostTask counts them again. For example,
        // 3 held tasks with posted at 3 go to 0 here, then back to 3.
        posted -= tasks.size();
    }
    for (auto& task : tasks) {
        PostTask(std::move(task));
    }
}

bool HoldableLoop::AwaitPosts(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kAwaitLimit, [&] { return posted >= count; });
}

bool HoldableLoop::AwaitIdle() {
    std::unique_lock lock(mutex);
    // True once nothing is held and every posted task has run. False if kAwaitLimit passes first.
    return changed.wait_for(lock, kAwaitLimit,
                            [&] { return ran + waiting.size() >= posted && waiting.empty(); });
}

PictureSource::PictureSource() {
    std::vector<std::shared_ptr<SoftVideoBuffer>> buffers;
    // One picture per index slot, shared with the painter, so a slot's write is the painter's
    // read.
    for (std::int32_t i = 0; i < VideoBuffersIndex::kCount; ++i) {
        holders.push_back(std::make_shared<PlanePicture>());
        buffers.push_back(holders.back());
    }
    painter = std::make_shared<LinuxVideoPainter>(nullptr, index);
    painter->SetBuffers(buffers);
}

PlanePicture& PictureSource::Publish(std::int32_t format, std::int32_t width, std::int32_t height,
                                     std::uint8_t seed, bool direct, std::int32_t padding,
                                     std::unique_ptr<VideoFrameStats> record) {
    // Takes a write slot, fills that slot's picture, then publishes it with the optional stats
    // record. The picture is returned so a test can alter it afterward, for example by setting
    // failCopy.
    const std::int32_t slot = index->AcquireWriteIndex();
    PlanePicture& holder = *holders.at(static_cast<std::size_t>(slot));
    holder.Fill(format, width, height, seed, direct, padding);
    index->Publish(std::move(record));
    return holder;
}

}  // namespace KestroTest
