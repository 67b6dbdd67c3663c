#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "video/src/ffmpeg/ffmpeg_video_file_reader.h"
#include "video/src/video_channel.h"

// Plays a local video file into a frame queue in place of a network stream
// (the benchmark mode): the "VideoFileReader" thread pushes the file's
// frames, holding back while the queue is long, until the file ends.
// Operations on the caller's thread.
class VideoFileReaderEngine {
  public:
    enum State : std::int32_t { None = 0, Initialized = 1, Playing = 2, Paused = 3 };
    // Operation results.
    static constexpr std::int32_t kOk = 0;
    static constexpr std::int32_t kReaderFailed = 1;
    static constexpr std::int32_t kNotInitialized = 2;
    static constexpr std::int32_t kNotStarted = 3;
    static constexpr std::size_t kMaxQueued = 1024;

    class EofListener {
      public:
        virtual ~EofListener() = default;
        virtual void OnEndOfFile(std::uint64_t framesRead) = 0;
    };

    VideoFileReaderEngine(std::unique_ptr<VideoFileReader> reader, std::shared_ptr<VideoFrameQueue> queue,
                          std::shared_ptr<EofListener> listener);
    virtual ~VideoFileReaderEngine();

    virtual std::int32_t Init(const std::string& path, std::shared_ptr<VideoStatsBuilder> statsBuilder);
    virtual std::int32_t Destroy();
    virtual std::int32_t Start();
    virtual std::int32_t Stop();
    virtual std::int32_t Play();
    virtual std::int32_t Pause();
    virtual bool IsPlaying() const { return m_State == Playing; }
    virtual const VideoFileInfo* GetVideoInfo() const;

  private:
    void Run();

    std::unique_ptr<VideoFileReader> m_Reader;
    std::shared_ptr<VideoFrameQueue> m_Queue;
    std::shared_ptr<EofListener> m_Listener;
    std::string m_Path;
    std::atomic<std::int32_t> m_State{None};
    std::unique_ptr<std::thread> m_Thread;
    std::atomic<bool> m_Running{false};
    bool m_Paused = false;
    std::mutex m_Mutex;
    std::condition_variable m_Wake;
    std::uint64_t m_FramesRead = 0;
};
