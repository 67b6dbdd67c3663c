#include "logger/auto_flush_rotating_file_sink.h"
#include "testing/await_limit.h"

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

namespace Kestro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class AutoFlushRotatingFileSinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "kestro_sink_XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        path = dir / "sink.log";
    }
    void TearDown() override { fs::remove_all(dir); }

    std::shared_ptr<spdlog::logger> MakeLogger(std::shared_ptr<AutoFlushRotatingFileSink> sink) {
        auto logger = std::make_shared<spdlog::logger>("test", sink);
        logger->set_pattern("%v");
        logger->flush_on(spdlog::level::off);
        return logger;
    }

    // Waits (bounded) until the file on disk holds `lines` lines.
    bool AwaitLines(std::size_t lines, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            std::error_code ec;
            if (fs::exists(path, ec) && fs::file_size(path, ec) >= lines * 2) {
                return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    fs::path dir;
    fs::path path;
};

TEST_F(AutoFlushRotatingFileSinkTest, TenthPendingMessageWakesTheFlushThread) {
    // A flush period far beyond the test: only the pending count can flush.
    auto sink =
        std::make_shared<AutoFlushRotatingFileSink>(path.string(), 1 << 20, 1, false, 10, 3600 * 1000);
    auto logger = MakeLogger(sink);
    for (int i = 0; i < 9; ++i) {
        logger->info("{}", i);
    }
    EXPECT_EQ(fs::file_size(path), 0u);
    logger->info("9");
    EXPECT_TRUE(AwaitLines(10, KestroTest::kAwaitLimit));
}

TEST_F(AutoFlushRotatingFileSinkTest, QuietPeriodFlushesFewerMessages) {
    auto sink = std::make_shared<AutoFlushRotatingFileSink>(path.string(), 1 << 20, 1, false, 10, 20);
    auto logger = MakeLogger(sink);
    for (int i = 0; i < 3; ++i) {
        logger->info("{}", i);
    }
    EXPECT_TRUE(AwaitLines(3, KestroTest::kAwaitLimit));
}

// Messages closer together than the period keep postponing the flush: it
// waits for a whole quiet period after the last one, not for a fixed tick.
TEST_F(AutoFlushRotatingFileSinkTest, EachMessageRestartsTheQuietPeriod) {
    constexpr auto kPeriod = 300ms;
    constexpr int kMessages = 8;  // below the pending limit of 10
    for (int attempt = 0; attempt < 3; ++attempt) {
        fs::remove(path);
        auto sink = std::make_shared<AutoFlushRotatingFileSink>(path.string(), 1 << 20, 1, false, 10,
                                                                kPeriod.count());
        auto logger = MakeLogger(sink);
        bool paced = true;  // every gap stayed well inside the period
        auto last = std::chrono::steady_clock::now();
        logger->info("0");
        for (int i = 1; i < kMessages; ++i) {
            std::this_thread::sleep_for(kPeriod / 3);  // the pace of the messages is the test
            const auto now = std::chrono::steady_clock::now();
            paced = paced && now - last < kPeriod * 2 / 3;
            last = now;
            logger->info("{}", i);
        }
        // kMessages / 3 periods have passed since the first message.
        const auto sizeAtLastMessage = fs::file_size(path);
        if (!paced) {
            continue;  // the machine stalled longer than a quiet period: try again
        }
        EXPECT_EQ(sizeAtLastMessage, 0u);
        EXPECT_TRUE(AwaitLines(kMessages, 10s));
        return;
    }
    GTEST_SKIP() << "could not pace the messages inside the period";
}

TEST_F(AutoFlushRotatingFileSinkTest, DestructionWritesWhatIsPending) {
    {
        auto sink =
            std::make_shared<AutoFlushRotatingFileSink>(path.string(), 1 << 20, 1, false, 10, 3600 * 1000);
        auto logger = MakeLogger(sink);
        for (int i = 0; i < 5; ++i) {
            logger->info("{}", i);
        }
    }
    EXPECT_EQ(fs::file_size(path), 10u);
}

TEST_F(AutoFlushRotatingFileSinkTest, ExplicitFlushWritesAtOnce) {
    auto sink =
        std::make_shared<AutoFlushRotatingFileSink>(path.string(), 1 << 20, 1, false, 10, 3600 * 1000);
    auto logger = MakeLogger(sink);
    logger->info("a");
    logger->flush();
    EXPECT_EQ(fs::file_size(path), 2u);
}

TEST_F(AutoFlushRotatingFileSinkTest, UnopenableFileThrows) {
    EXPECT_THROW(AutoFlushRotatingFileSink("/proc/kestro-no-such-dir/x.log", 1024, 1), spdlog::spdlog_ex);
}

}  // namespace
}  // namespace Kestro
