/*
 * Runs one window's frames. On the rendering thread, Render takes the painter list and layout
 * changes under m_Mutex and lets the painters prepare. Present then wraps the work in a PresentJob
 * posted to the main loop, where the shared Device makes its GPU renderer when first needed and
 * RunPresent uploads, draws and presents. The job's state, kept under its own mutex, decides
 * whether the main loop still runs it and whether the rendering thread uses its result. Painter
 * and layout calls from any thread set m_LayoutChanged and wake WaitForChange through m_Changed.
 */
#include "video/src/linux/linux_video_renderer.h"

#include <algorithm>
#include <thread>

#include "logger/logger.h"

namespace {

// Generations are unique in the process: a painter moved to another
// renderer never takes that renderer's device for the one it knew.
std::atomic<std::uint64_t> g_DeviceGenerations{0};

}  // namespace

// Shared with every posted task, so a queued task keeps the device alive after the renderer is
// gone; generation is 0 until a GPU renderer is made, and the first one made in the process gets
// 1.
struct LinuxVideoRenderer::Device {
    WindowHandle window;
    std::shared_ptr<KestroPlatform::GpuFactory> factory;
    // Main loop only.
    std::unique_ptr<KestroPlatform::GpuRenderer> gpu;
    std::uint64_t generation = 0;
};

// state and interrupted are guarded by mutex; result, deviceReady and presentedAt are written by
// RunPresent on the main loop and read by the rendering thread only once state is Done.
struct LinuxVideoRenderer::PresentJob {
    enum class State { Queued, Running, Done, Abandoned };

    std::mutex mutex;
    std::condition_variable done;
    State state = State::Queued;
    bool interrupted = false;
    std::int32_t result = 1;
    bool deviceReady = false;
    std::chrono::steady_clock::time_point presentedAt{};
    std::vector<std::shared_ptr<LinuxPainter>> painters;
    std::vector<std::shared_ptr<LinuxPainter>> removed;
};

LinuxVideoRenderer::LinuxVideoRenderer(std::uint8_t identifier, KestroPlatform::MainLoop& loop,
                                       WindowHandle window,
                                       std::shared_ptr<KestroPlatform::GpuFactory> factory,
                                       std::shared_ptr<VideoRendererInterface> listener)
    : VideoRenderer(identifier),
      m_Loop(loop),
      m_Listener(std::move(listener)),
      m_Device(std::make_shared<Device>()) {
    m_Device->window = std::move(window);
    m_Device->factory = std::move(factory);
}

// Interrupt first, so a Render blocked in Present returns, then the device's destruction goes to
// the main loop.
LinuxVideoRenderer::~LinuxVideoRenderer() {
    Interrupt();
    ReleaseDevice();
}

std::int32_t LinuxVideoRenderer::Init() {
    std::lock_guard lock(m_Mutex);
    m_Interrupted = false;
    m_LayoutChanged = true;
    return 0;
}

bool LinuxVideoRenderer::Stop() {
    Interrupt();
    ReleaseDevice();
    return true;
}

// Clearing m_DeviceReady makes the next Render present even with nothing new, which remakes the
// device; the posted task holds the Device through its own shared pointer.
void LinuxVideoRenderer::ReleaseDevice() {
    m_DeviceReady = false;
    auto device = m_Device;
    if (!m_Loop.PostTask([device] { device->gpu.reset(); })) {
        // The loop has stopped: its thread is the one tearing down.
        device->gpu.reset();
    }
}

void LinuxVideoRenderer::ReleaseDeviceNow() {
    m_DeviceReady = false;
    m_Device->gpu.reset();
}

// The flag is set under m_Mutex so that WaitForChange's predicate sees it. The active job is
// marked interrupted so that Present stops waiting, though the task itself may still run on the
// main loop.
void LinuxVideoRenderer::Interrupt() {
    std::shared_ptr<PresentJob> job;
    {
        std::lock_guard lock(m_Mutex);
        m_Interrupted = true;
        job = m_ActiveJob;
    }
    m_Changed.notify_all();
    if (job) {
        {
            std::lock_guard lock(job->mutex);
            job->interrupted = true;
        }
        job->done.notify_all();
    }
}

void LinuxVideoRenderer::OnRenderDeviceReset() {
    KLOG_WARN("renderer {}: render device reset", GetId());
    m_ResetPending = true;
    m_Changed.notify_all();
}

// Only LinuxPainters are kept and duplicates are ignored; a new painter is appended and so draws
// last until SortPainters.
void LinuxVideoRenderer::AddPainter(const std::shared_ptr<VideoPainter>& painter) {
    auto linuxPainter = std::dynamic_pointer_cast<LinuxPainter>(painter);
    {
        std::lock_guard lock(m_Mutex);
        if (!linuxPainter) {
            KLOG_WARN("AddPainter(): not a painter of this renderer. Ignore register");
            return;
        }
        if (std::find(m_Painters.begin(), m_Painters.end(), linuxPainter) != m_Painters.end()) {
            KLOG_WARN("AddPainter(): Painter already exists. Ignore register");
            return;
        }
        m_Painters.push_back(std::move(linuxPainter));
        m_LayoutChanged = true;
    }
    m_Changed.notify_all();
}

// Found by raw pointer; the painter moves to m_Removed so that the next present releases its
// textures on the main loop.
void LinuxVideoRenderer::RemovePainter(const std::shared_ptr<VideoPainter>& painter) {
    {
        std::lock_guard lock(m_Mutex);
        const auto it =
            std::find_if(m_Painters.begin(), m_Painters.end(),
                         [&](const std::shared_ptr<LinuxPainter>& p) { return p.get() == painter.get(); });
        if (it == m_Painters.end()) {
            return;
        }
        m_Removed.push_back(*it);
        m_Painters.erase(it);
        m_LayoutChanged = true;
    }
    m_Changed.notify_all();
}

void LinuxVideoRenderer::SortPainters() {
    {
        std::lock_guard lock(m_Mutex);
        // Stable: painters of equal z-order keep their registration order.
        std::stable_sort(m_Painters.begin(), m_Painters.end(),
                         [](const auto& a, const auto& b) { return a->GetZOrder() < b->GetZOrder(); });
        m_LayoutChanged = true;
    }
    m_Changed.notify_all();
}

// The window size is read under the lock and the transform applied outside it.
void LinuxVideoRenderer::SetPainterTransform(const std::shared_ptr<VideoPainter>& painter,
                                             const VideoPainter::Matrix& matrix) {
    if (!painter) {
        return;
    }
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    {
        std::lock_guard lock(m_Mutex);
        width = m_Width;
        height = m_Height;
    }
    painter->SetTransform(matrix, width, height);
    {
        std::lock_guard lock(m_Mutex);
        m_LayoutChanged = true;
    }
    m_Changed.notify_all();
}

void LinuxVideoRenderer::SetPainterViewport(const std::shared_ptr<VideoPainter>& painter, std::int32_t x,
                                            std::int32_t y, std::int32_t width, std::int32_t height,
                                            float scale) {
    if (!painter) {
        return;
    }
    painter->SetViewport(x, y, width, height, scale);
    {
        std::lock_guard lock(m_Mutex);
        m_LayoutChanged = true;
    }
    m_Changed.notify_all();
}

void LinuxVideoRenderer::SetWindowSize(std::uint64_t width, std::uint64_t height) {
    {
        std::lock_guard lock(m_Mutex);
        m_Width = width;
        m_Height = height;
        m_LayoutChanged = true;
    }
    m_Changed.notify_all();
}

std::vector<std::shared_ptr<VideoPainter>> LinuxVideoRenderer::GetPainters() const {
    std::lock_guard lock(m_Mutex);
    return {m_Painters.begin(), m_Painters.end()};
}

std::int32_t LinuxVideoRenderer::GetStats(std::uint64_t* out) {
    std::lock_guard lock(m_StatsMutex);
    return VideoRenderer::GetStats(out);
}

// Counts one presented frame and hands the latency on to the listener.
void LinuxVideoRenderer::OnFramePresented(std::uint64_t durationMs) {
    {
        std::lock_guard lock(m_StatsMutex);
        m_Stats.Record(m_PresentedFrames, 1);
    }
    if (m_Listener) {
        m_Listener->AddFrame(durationMs);
    }
}

// The predicate covers spurious wakeups; no flag is cleared here, so Render still sees the cause.
void LinuxVideoRenderer::WaitForChange(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(m_Mutex);
    m_Changed.wait_until(lock, deadline,
                         [this] { return m_Interrupted || m_LayoutChanged || m_ResetPending.load(); });
}

// There is work when the device is not ready, the layout changed or painters were removed. Only
// the first painter with a picture source gets a blocking wait, and only when there is no work
// yet; the others prepare with a wait of 0. With two video painters and no change, the first waits
// up to its maximum frame wait and the second only polls.
std::int32_t LinuxVideoRenderer::Render() {
    std::vector<std::shared_ptr<LinuxPainter>> painters;
    std::vector<std::shared_ptr<LinuxPainter>> removed;
    bool work = !m_DeviceReady.load();
    {
        std::lock_guard lock(m_Mutex);
        if (m_Interrupted) {
            // Stopping: give the engine's thread a moment to see its flag.
            std::this_thread::yield();
            return 1;
        }
        painters = m_Painters;
        removed.swap(m_Removed);
        work = std::exchange(m_LayoutChanged, false) || work || !removed.empty();
    }
    // A reset drops the device and returns kRecreate before any painter prepares.
    if (m_ResetPending.exchange(false)) {
        ReleaseDevice();
        return kRecreate;
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kDefaultMaxFrameWaitMs);
    bool waited = false;
    for (const auto& painter : painters) {
        std::int64_t wait = 0;
        if (!waited && !work && painter->HasPictureSource()) {
            wait = painter->GetMaxFrameWait();
            waited = true;
        }
        work = painter->Prepare(wait) || work;
    }
    // If a painter already waited, the time has been spent there, so Render returns without
    // waiting again.
    if (!work && !waited) {
        WaitForChange(deadline);
        return 1;
    }
    {
        // Layout changes made during the Prepare wait are shown on this turn.
        std::lock_guard lock(m_Mutex);
        work = std::exchange(m_LayoutChanged, false) || work;
    }
    if (!work) {
        return 1;
    }
    return Present(painters, std::move(removed));
}

std::int32_t LinuxVideoRenderer::Present(const std::vector<std::shared_ptr<LinuxPainter>>& painters,
                                         std::vector<std::shared_ptr<LinuxPainter>> removed) {
    auto job = std::make_shared<PresentJob>();
    job->painters = painters;
    job->removed = std::move(removed);
    {
        std::lock_guard lock(m_Mutex);
        // Checked under the same lock that Interrupt takes, so Interrupt either sees this job or
        // stops it from being posted.
        if (m_Interrupted) {
            return 1;
        }
        m_ActiveJob = job;
    }
    auto device = m_Device;
    const std::uint8_t id = GetId();
    const bool posted = m_Loop.PostTask([device, job, id] {
        {
            std::lock_guard lock(job->mutex);
            if (job->state == PresentJob::State::Abandoned) {
                return;
            }
            job->state = PresentJob::State::Running;
        }
        // The device is made on the main loop at the first present; a null window handle leaves it
        // unmade, and RunPresent then reports kFatal.
        if (!device->gpu) {
            void* handle = device->window ? device->window() : nullptr;
            if (handle != nullptr && device->factory) {
                device->gpu = device->factory->CreateRenderer(handle);
            }
            if (device->gpu) {
                device->generation = ++g_DeviceGenerations;
                KLOG_INFO("renderer {}: render device {} made", id, device->gpu->GetName());
            } else {
                KLOG_ERROR("renderer {}: the window's render device cannot be made", id);
            }
        }
        RunPresent(*device, *job);
        {
            std::lock_guard lock(job->mutex);
            job->state = PresentJob::State::Done;
        }
        job->done.notify_all();
    });
    std::int32_t result = 1;
    {
        std::unique_lock lock(job->mutex);
        if (posted) {
            const auto limit = std::chrono::steady_clock::now() + kPresentWaitLimit;
            job->done.wait_until(lock, limit,
                                 [&] { return job->state == PresentJob::State::Done || job->interrupted; });
            // A task already running is using our painters, so it is waited for without limit; a
            // task still queued is marked Abandoned under its mutex, and when it runs it returns
            // at once.
            if (job->state == PresentJob::State::Running) {
                // The main loop is drawing with our painters: let it finish.
                job->done.wait(lock, [&] { return job->state == PresentJob::State::Done; });
            }
        }
        if (job->state != PresentJob::State::Done) {
            job->state = PresentJob::State::Abandoned;
            if (posted && !job->interrupted) {
                KLOG_WARN("renderer {}: the main loop did not present within {} ms", id,
                          kPresentWaitLimit.count());
            }
        } else {
            result = job->result;
            // Device readiness is taken only from a job that finished.
            m_DeviceReady = job->deviceReady;
        }
    }
    {
        std::lock_guard lock(m_Mutex);
        m_ActiveJob.reset();
    }
    if (!posted) {
        // The loop has stopped: nothing can be shown any more.
        WaitForChange(std::chrono::steady_clock::now() + std::chrono::milliseconds(kDefaultMaxFrameWaitMs));
        return 1;
    }
    // Latency is reported only after a successful present, for each painter that showed a new
    // picture.
    if (result == 1) {
        for (const auto& painter : painters) {
            if (const auto duration = painter->OnPresented(job->presentedAt)) {
                OnFramePresented(static_cast<std::uint64_t>(duration->count()));
            }
        }
    }
    return result;
}

// Removed painters release their textures first. Upload is called before the && test, so every
// painter uploads even after one fails. Any failure skips the clear, the draw and the present, so
// the last whole frame stays on screen. Both Clear and Present must succeed for a result of 1.
void LinuxVideoRenderer::RunPresent(Device& device, PresentJob& job) {
    if (!device.gpu) {
        job.result = kFatal;
        job.deviceReady = false;
        return;
    }
    job.deviceReady = true;
    KestroPlatform::GpuRenderer& gpu = *device.gpu;
    for (const auto& painter : job.removed) {
        painter->ReleaseTextures(gpu, device.generation);
    }
    bool uploaded = true;
    for (const auto& painter : job.painters) {
        uploaded = painter->Upload(gpu, device.generation) && uploaded;
    }
    if (!uploaded) {
        // Keep the last whole frame on screen rather than show a half one.
        job.result = kRenderFailed;
        return;
    }
    const auto [width, height] = gpu.GetOutputSize();
    bool presented = gpu.Clear();
    for (const auto& painter : job.painters) {
        painter->Draw(gpu, width, height);
    }
    presented = gpu.Present() && presented;
    job.presentedAt = std::chrono::steady_clock::now();
    job.result = presented ? 1 : kRenderFailed;
}
