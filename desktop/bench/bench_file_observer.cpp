/*
 * Logs the frame count at end of file and, when a loop was given, posts
 * KestroVideoFileReaderEofEvent carrying that count.
 */
#include "bench/bench_file_observer.h"

#include <utility>

#include "logger/logger.h"

BenchFileObserver::BenchFileObserver(std::shared_ptr<EventLoopAbstract> loop) : m_Loop(std::move(loop)) {}

void BenchFileObserver::OnEndOfFile(std::uint64_t frames) {
    KLOG_INFO("End of file reached with {} frames", frames);
    if (m_Loop) {
        m_Loop->PostEvent(MakeKestroEvent(KestroVideoFileReaderEofEvent{frames}));
    }
}
