#pragma once

// Uploads stored reports, one at a time, on a thread of its own.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace Kestro::Crash {

struct UploadConfig {
    std::string pendingDir;
    std::string endpoint;
    std::string credential;
    std::string caBundlePath;
    std::chrono::milliseconds timeout{10000};
};

class ReportUploader {
  public:
    ReportUploader() = default;
    ~ReportUploader() { Stop(); }
    ReportUploader(const ReportUploader&) = delete;
    ReportUploader& operator=(const ReportUploader&) = delete;

    // Starts the thread; the reports named in `queued` go first.
    void Start(UploadConfig config, std::deque<std::string> queued);
    // Any thread: queues one stored report.
    void Enqueue(const std::string& reportId);
    // Any thread: true once the queue is empty and no upload runs.
    bool Flush(std::chrono::milliseconds timeout);
    // Cuts the upload under way, ends the thread. Reports not uploaded stay
    // stored.
    void Stop();

    // Posts one report; true when the endpoint accepted it (2xx). Runs on
    // the calling thread.
    static bool Upload(const UploadConfig& config, const std::string& reportId,
                       const std::atomic<bool>* stop = nullptr);

  private:
    void Run();

    UploadConfig m_Config;
    std::mutex m_Mutex;
    std::condition_variable m_Cv;
    std::deque<std::string> m_Queue;
    bool m_Busy = false;
    bool m_Stop = false;
    // m_Stop for libcurl's progress callback, read without the mutex.
    std::atomic<bool> m_StopFlag{false};
    std::thread m_Thread;
};

}  // namespace Kestro::Crash
