/*
 * Feeds a video file into a frame queue from its own thread, behind a state machine. Init opens
 * the file (None to Initialized), Start launches Run (Playing), Pause and Play toggle m_Paused,
 * Stop joins the thread and returns to Initialized, and Destroy goes back to None. Run reads
 * frames one by one, sleeps on the condition variable while paused, waits while the queue is full,
 * and reports the frame count to the listener at end of file. m_Running, and m_Paused under
 * m_Mutex, are the state shared between the caller's thread and the reader thread.
 */
#include "video/src/video_file_reader_engine.h"

#include <pthread.h>

#include <exception>

#include "logger/logger.h"

VideoFileReaderEngine::VideoFileReaderEngine(std::unique_ptr<VideoFileReader> reader,
                                             std::shared_ptr<VideoFrameQueue> queue,
                                             std::shared_ptr<EofListener> listener)
    : m_Reader(std::move(reader)), m_Queue(std::move(queue)), m_Listener(std::move(listener)) {}

// Destroy stops and joins the reader thread. Exceptions are caught because they must not escape a
// destructor.
VideoFileReaderEngine::~VideoFileReaderEngine() {
    try {
        Destroy();
    } catch (const std::exception& error) {
        KLOG_ERROR("file reader engine dtor: {}", error.what());
    }
}

std::int32_t VideoFileReaderEngine::Init(const std::string& path, std::shared_ptr<VideoStatsBuilder> statsBuilder) {
    // Calling Init again tears down the previous file first, including its running thread.
    if (m_State != None) {
        Destroy();
    }
    m_FramesRead = 0;
    m_Path = path;
    // On failure m_State is left as it was and the path stays recorded.
    if (m_Reader->Init(path, std::move(statsBuilder)) != 0) {
        KLOG_ERROR("VideoFileReader::Init failed : {}", path);
        return kReaderFailed;
    }
    m_State = Initialized;
    KLOG_INFO("Init succeeded : {}", path);
    return kOk;
}

std::int32_t VideoFileReaderEngine::Destroy() {
    // The thread is joined before the reader is destroyed, so Run never reads from a destroyed
    // reader.
    if (m_State == Playing || m_State == Paused) {
        Stop();
    }
    if (m_State == None) {
        return kOk;
    }
    // m_State goes to None only when the reader's Destroy succeeds, so a failed teardown can be
    // retried.
    if (m_Reader->Destroy() != 0) {
        KLOG_ERROR("VideoFileReader::Destroy failed : {}", m_Path);
        return kReaderFailed;
    }
    m_State = None;
    KLOG_INFO("Destroy succeeded : {}", m_Path);
    m_Path.clear();
    return kOk;
}

std::int32_t VideoFileReaderEngine::Start() {
    // Only the Initialized state falls through to create a thread; Paused resumes through Play,
    // and Playing is a no-op.
    switch (m_State) {
        case None:
            return kNotInitialized;
        case Paused:
            return Play();
        case Playing:
            return kOk;
        default:
            break;
    }
    // Assigning a new thread to m_Thread would destroy the old std::thread, and destroying a
    // joinable one terminates the process, so the old thread is joined first.
    if (m_Thread && m_Thread->joinable()) {
        m_Thread->join();
    }
    // m_Running is set before the thread exists so that Run's loop does not exit at once.
    m_Running = true;
    {
        std::lock_guard lock(m_Mutex);
        m_Paused = false;
    }
    m_Thread = std::make_unique<std::thread>(&VideoFileReaderEngine::Run, this);
    m_State = Playing;
    KLOG_INFO("Start succeeded : {}", m_Path);
    return kOk;
}

std::int32_t VideoFileReaderEngine::Stop() {
    if (m_State == None) {
        return kNotInitialized;
    }
    if (m_State == Initialized) {
        return kOk;
    }
    {
        std::lock_guard lock(m_Mutex);
        // m_Running is written under the mutex so a paused Run cannot check the wait predicate and
        // then sleep through the change; notify_all then wakes it.
        m_Running = false;
    }
    m_Wake.notify_all();
    if (m_Thread && m_Thread->joinable()) {
        // The join returns after the current GetNextFrame, or within one 10 ms sleep if Run is
        // waiting on a full queue.
        m_Thread->join();
    }
    // The reader's result is ignored here; the state goes back to Initialized either way.
    m_Reader->Destroy();
    m_State = Initialized;
    KLOG_INFO("Stop succeeded : {}", m_Path);
    return kOk;
}

std::int32_t VideoFileReaderEngine::Play() {
    switch (m_State) {
        case None:
            return kNotInitialized;
        case Initialized:
            return kNotStarted;
        case Playing:
            return kOk;
        default:
            break;
    }
    {
        std::lock_guard lock(m_Mutex);
        m_Paused = false;
    }
    // Wakes a Run that is blocked in the paused wait.
    m_Wake.notify_all();
    m_State = Playing;
    KLOG_INFO("Play succeeded : {}", m_Path);
    return kOk;
}

std::int32_t VideoFileReaderEngine::Pause() {
    switch (m_State) {
        case None:
            return kNotInitialized;
        case Initialized:
            return kNotStarted;
        case Paused:
            return kOk;
        default:
            break;
    }
    {
        std::lock_guard lock(m_Mutex);
        // The pause takes effect at the top of Run's next pass, so a frame already being read is
        // still pushed.
        m_Paused = true;
    }
    m_State = Paused;
    KLOG_INFO("Pause succeeded : {}", m_Path);
    return kOk;
}

const VideoFileInfo* VideoFileReaderEngine::GetVideoInfo() const {
    return m_State != None ? m_Reader->GetVideoInfo() : nullptr;
}

void VideoFileReaderEngine::Run() {
    pthread_setname_np(pthread_self(), "VideoFileReader");
    while (m_Running) {
        {
            std::unique_lock lock(m_Mutex);
            if (m_Paused) {
                // The predicate is also true after Stop; continue sends control back to the
                // m_Running check.
                m_Wake.wait(lock, [this] { return !m_Paused || !m_Running; });
                continue;
            }
        }
        auto frame = m_Reader->GetNextFrame();
        // A null frame ends the thread. The listener gets the count, but m_State stays Playing, so
        // a later Start returns kOk without starting a new thread.
        if (!frame) {
            if (m_Listener) {
                m_Listener->OnEndOfFile(m_FramesRead);
            }
            return;
        }
        // Frames are counted when read, before they are pushed, so a frame dropped by a stop
        // during the full-queue wait is still counted.
        ++m_FramesRead;
        // Back-pressure: while the queue holds 1024 or more frames, the thread polls every 10 ms
        // and gives up as soon as it is stopped.
        while (m_Queue->size() >= kMaxQueued && m_Running) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!m_Running) {
            return;
        }
        m_Queue->push(std::move(frame));
    }
}
