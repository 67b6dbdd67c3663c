/*
 * Hands decoded pictures from the decoder thread to the painter thread through five buffer
 * indices, each in exactly one place: the free queue, the decoder's write slot, the ready queue or
 * the painter's read slot. The decoder takes a write index, fills it and publishes it with its
 * statistics record. The painter takes the newest ready index and gives its previous one back.
 * When free indices run out, older ready ones are dropped instead of making the decoder wait.
 */
#include "video/src/video_buffers_index.h"

#include <chrono>

VideoBuffersIndex::VideoBuffersIndex() {
    for (std::int32_t i = 0; i < kCount; ++i) {
        m_Free.push_back(i);
    }
}

VideoBuffersIndex::~VideoBuffersIndex() {
    for (auto& record : m_Stats) {
        VideoFrameStats::Release(std::move(record));
    }
}

// The caller holds m_Mutex. Keeps only the newest ready index. For example, ready {1,3,4} sends 1
// and 3 back to free, adds 2 to m_Dropped, and leaves 4.
void VideoBuffersIndex::Reclaim() {
    while (m_Ready.size() > 1) {
        const std::int32_t index = m_Ready.front();
        m_Ready.pop_front();
        m_Free.push_back(index);
        ++m_Dropped;
        VideoFrameStats::Release(std::move(m_Stats[static_cast<std::size_t>(index)]));
    }
}

std::int32_t VideoBuffersIndex::AcquireWriteIndex() {
    std::lock_guard lock(m_Mutex);
    if (m_WriteIndex >= 0) {
        // The previous write index was never published nor given back: reuse
        // it rather than lose it.
        return m_WriteIndex;
    }
    // With no write index held, free is empty only when ready holds four or five indices; Reclaim
    // leaves one, so front() has at least three to take from.
    if (m_Free.empty()) {
        Reclaim();
    }
    m_WriteIndex = m_Free.front();
    m_Free.pop_front();
    return m_WriteIndex;
}

void VideoBuffersIndex::Publish(std::unique_ptr<VideoFrameStats> record) {
    {
        std::lock_guard lock(m_Mutex);
        if (m_WriteIndex < 0) {
            VideoFrameStats::Release(std::move(record));
            return;
        }
        m_Ready.push_back(m_WriteIndex);
        auto& slot = m_Stats[static_cast<std::size_t>(m_WriteIndex)];
        VideoFrameStats::Release(std::move(slot));
        slot = std::move(record);
        m_WriteIndex = -1;
        m_NewPicture = true;
    }
    // Notifies after the lock is released, so the woken painter does not block straight away on
    // the mutex.
    m_ReadySignal.notify_one();
}

void VideoBuffersIndex::ReleaseWriteIndex() {
    std::lock_guard lock(m_Mutex);
    if (m_WriteIndex >= 0) {
        // Pushed to the front so the next AcquireWriteIndex reuses this same index.
        m_Free.push_front(m_WriteIndex);
        m_WriteIndex = -1;
    }
}

std::int32_t VideoBuffersIndex::AcquireReadIndex(std::int64_t timeoutMs, std::unique_ptr<VideoFrameStats>* record) {
    std::unique_lock lock(m_Mutex);
    bool ready = !m_Ready.empty();
    if (!ready) {
        // Clearing the flag means only a Publish after this point ends the wait; the predicate
        // also absorbs spurious wakeups.
        m_NewPicture = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        ready = m_ReadySignal.wait_until(lock, deadline, [this] { return m_NewPicture.load(); }) && !m_Ready.empty();
    }
    if (!ready) {
        if (record != nullptr) {
            VideoFrameStats::Release(std::move(*record));
        }
        return m_ReadIndex;
    }
    // The previous read index stays the painter's until a new picture replaces it, so it may be
    // read up to this call.
    if (m_ReadIndex != -1) {
        m_Free.push_back(m_ReadIndex);
    }
    // Runs after the old read index is freed, so only the newest ready picture is left to take.
    Reclaim();
    m_ReadIndex = m_Ready.front();
    m_Ready.pop_front();
    auto& slot = m_Stats[static_cast<std::size_t>(m_ReadIndex)];
    if (record != nullptr) {
        VideoFrameStats::Release(std::move(*record));
        *record = std::move(slot);
    } else {
        VideoFrameStats::Release(std::move(slot));
    }
    return m_ReadIndex;
}

std::uint64_t VideoBuffersIndex::GetDroppedCount() {
    std::lock_guard lock(m_Mutex);
    return m_Dropped;
}
