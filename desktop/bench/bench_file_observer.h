// Tells the benchmark runner that the file reader has read the whole file:
// posts KestroVideoFileReaderEofEvent with the number of frames read. Called
// on the file reader's thread; it only posts.
#pragma once

#include <cstdint>
#include <memory>

#include "events/event_loop_abstract.h"
#include "video/src/video_file_reader_engine.h"

class BenchFileObserver : public VideoFileReaderEngine::EofListener {
  public:
    explicit BenchFileObserver(std::shared_ptr<EventLoopAbstract> loop);

    void OnEndOfFile(std::uint64_t frames) override;

  private:
    std::shared_ptr<EventLoopAbstract> m_Loop;
};
