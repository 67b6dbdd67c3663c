/*
 * Exercises FileReader and FileWriter on a real libuv loop inside a fresh temporary folder. Reads
 * deliver the file in chunks no larger than the given size, followed by one end callback. Writes
 * are queued and flushed in slices of the buffer size, and each writer finishes with a single
 * completion carrying success and the byte total. Once a writer has ended, start, write, close and
 * cancel are refused. Existing files are never overwritten, and cancel or a write error removes
 * the partial file. A reservation preallocates space and is cut back to the data, writes may come
 * from another thread, and pending bytes are measured against a high-water mark.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "utils/src/filesystem/file_reader.h"
#include "utils/src/filesystem/file_writer.h"

namespace KestroUtils {
namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Deterministic content that changes from byte to byte, so misordered or misplaced data changes
// the result. seed + i * 7 wraps modulo 256 on the cast.
std::vector<uint8_t> Bytes(size_t size, uint8_t seed) {
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i) {
        data[i] = static_cast<uint8_t>(seed + i * 7);
    }
    return data;
}

class FileReaderWriterTest : public testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "kestro-rw-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so pattern then holds the created folder's path.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder = pattern;
        ASSERT_EQ(uv_loop_init(&loop), 0);
    }
    void TearDown() override {
        // One non-blocking pass runs the close callbacks that writers queued; without it
        // uv_loop_close would not return 0.
        uv_run(&loop, UV_RUN_NOWAIT);  // lets writers close their wake-up handles
        EXPECT_EQ(uv_loop_close(&loop), 0);
        std::filesystem::remove_all(folder);
    }
    // Runs until the loop has no active handles or requests, which is how the tests wait for every
    // read, write and callback.
    void Run() { uv_run(&loop, UV_RUN_DEFAULT); }

    struct Completion {
        int calls = 0;
        bool success = false;
        uint64_t total = 0;
    };
    // completion is captured by reference, so it must outlive every callback this writer makes.
    std::shared_ptr<FileWriter> MakeWriter(const std::string& name, Completion& completion,
                                           size_t bufferSize = 65536) {
        return std::make_shared<FileWriter>(
            &loop, folder + "/" + name, 0600,
            [&completion](bool success, uint64_t total) {
                ++completion.calls;
                completion.success = success;
                completion.total = total;
            },
            bufferSize);
    }

    std::string folder;
    uv_loop_t loop{};
};

TEST_F(FileReaderWriterTest, ReaderDeliversChunksInOrder) {
    struct Case {
        size_t fileSize;
        std::vector<uint64_t> chunks;
    };
    // With a 65536 buffer: an empty file gives no chunk but still one successful end. 65537 bytes
    // give a full chunk plus a 1-byte tail. Exactly 65536 bytes give one chunk and no empty
    // trailer.
    const Case cases[] = {{0, {}}, {65537, {65536, 1}}, {65536, {65536}}, {10, {10}}};
    for (const auto& c : cases) {
        const std::string path = folder + "/in";
        const auto content = Bytes(c.fileSize, 3);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(content.data()), content.size());
        std::vector<uint64_t> sizes;
        std::vector<uint8_t> received;
        int ends = 0;
        bool success = false;
        auto reader = std::make_shared<FileReader>(
            &loop, path,
            [&](const uint8_t* data, uint64_t size) {
                sizes.push_back(size);
                received.insert(received.end(), data, data + size);
                return true;
            },
            [&](bool ok) {
                ++ends;
                success = ok;
            },
            65536);
        ASSERT_TRUE(reader->start());
        EXPECT_FALSE(reader->start());  // already being read
        Run();
        EXPECT_EQ(sizes, c.chunks) << c.fileSize;
        EXPECT_EQ(received, content);
        EXPECT_EQ(ends, 1);
        EXPECT_TRUE(success);
    }
}

// Returning false from the chunk callback and closing the reader inside it both stop after the
// first 100-byte chunk of the 300. Either way the end callback runs once with false.
TEST_F(FileReaderWriterTest, ReaderStopsWhenAskedOrClosed) {
    const std::string path = folder + "/in";
    const auto content = Bytes(300, 1);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), content.size());

    for (bool closeInstead : {false, true}) {
        int chunks = 0;
        std::vector<bool> ends;
        std::shared_ptr<FileReader> reader;
        reader = std::make_shared<FileReader>(
            &loop, path,
            [&](const uint8_t*, uint64_t) {
                ++chunks;
                if (closeInstead) {
                    reader->close();
                    return true;
                }
                return false;
            },
            [&](bool ok) { ends.push_back(ok); }, 100);
        ASSERT_TRUE(reader->start());
        Run();
        EXPECT_EQ(chunks, 1);
        EXPECT_EQ(ends, std::vector<bool>{false});
    }

    // A missing file fails start at once, and no end callback is ever made.
    int ends = 0;
    auto missing = std::make_shared<FileReader>(
        &loop, folder + "/missing", [](const uint8_t*, uint64_t) { return true; }, [&](bool) { ++ends; },
        100);
    EXPECT_FALSE(missing->start());
    Run();
    EXPECT_EQ(ends, 0);
}

// 100000 + 10 + 70000 = 170010 bytes pass through a 65536 buffer and must land in write order. An
// empty write is refused, and after close a second close or any write fails.
TEST_F(FileReaderWriterTest, WritesLandInOrderAcrossBufferSlices) {
    Completion completion;
    auto writer = MakeWriter("out", completion);
    auto a = Bytes(100000, 1), b = Bytes(10, 2), c = Bytes(70000, 3);
    std::vector<uint8_t> expected;
    for (auto* part : {&a, &b, &c}) {
        expected.insert(expected.end(), part->begin(), part->end());
    }
    EXPECT_TRUE(writer->write(a));
    EXPECT_TRUE(writer->write(b));
    EXPECT_TRUE(writer->write(c));
    EXPECT_FALSE(writer->write({}));
    EXPECT_TRUE(writer->close());
    EXPECT_FALSE(writer->close());
    EXPECT_FALSE(writer->write(Bytes(1, 0)));
    Run();
    EXPECT_EQ(completion.calls, 1);
    EXPECT_TRUE(completion.success);
    EXPECT_EQ(completion.total, 170010u);
    const std::string written = ReadFile(folder + "/out");
    EXPECT_EQ(std::vector<uint8_t>(written.begin(), written.end()), expected);
    // After completion, cancel and close are both refused, and running the loop again must not
    // repeat the completion.
    EXPECT_FALSE(writer->cancel());
    EXPECT_FALSE(writer->close());
    Run();
    EXPECT_EQ(completion.calls, 1);
    struct stat info {};
    ASSERT_EQ(::stat((folder + "/out").c_str(), &info), 0);
    // Masking with 0777 compares only the permission bits against the requested 0600.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// A writer whose path already exists refuses write and reserveSpace and leaves the file's content
// alone. cancel still ends it once with failure. close on such a writer fails and reports
// completion at once, before any Run.
TEST_F(FileReaderWriterTest, ExistingFilesAreNeverTouched) {
    const std::string path = folder + "/exists";
    std::ofstream(path) << "keep me";
    Completion completion;
    auto writer = MakeWriter("exists", completion);
    EXPECT_FALSE(writer->write(Bytes(10, 0)));
    EXPECT_FALSE(writer->reserveSpace(100));
    EXPECT_TRUE(writer->cancel());
    Run();
    EXPECT_EQ(ReadFile(path), "keep me");
    EXPECT_EQ(completion.calls, 1);
    EXPECT_FALSE(completion.success);

    Completion closing;
    auto other = MakeWriter("exists", closing);
    EXPECT_FALSE(other->close());
    EXPECT_EQ(closing.calls, 1);
    EXPECT_FALSE(closing.success);
    EXPECT_EQ(ReadFile(path), "keep me");
}

// reserveSpace(1000) grows the file to 1000 bytes immediately, and it is accepted only once and
// only before writing starts. On close the file is cut to the bytes written, so 10 bytes of data
// leave a 10-byte file and no data leaves an empty one.
TEST_F(FileReaderWriterTest, ReservationClaimsTheSizeAndIsCutToTheData) {
    struct Case {
        const char* name;
        size_t dataSize;  // 0: close without writing
    };
    const Case cases[] = {{"no data", 0}, {"less data", 10}, {"exact data", 1000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Completion completion;
        auto writer = MakeWriter(std::string("reserved-") + c.name, completion);
        const std::string path = writer->getPath();
        ASSERT_TRUE(writer->reserveSpace(1000));
        EXPECT_EQ(std::filesystem::file_size(path), 1000u);
        EXPECT_FALSE(writer->reserveSpace(1000));  // twice
        if (c.dataSize > 0) {
            EXPECT_TRUE(writer->write(Bytes(c.dataSize, 5)));
            EXPECT_FALSE(writer->reserveSpace(2000));  // writing started
        }
        EXPECT_TRUE(writer->close());
        Run();
        EXPECT_EQ(completion.calls, 1);
        EXPECT_TRUE(completion.success);
        EXPECT_EQ(completion.total, c.dataSize);
        EXPECT_EQ(std::filesystem::file_size(path), c.dataSize);
    }
    Completion zero;
    auto writer = MakeWriter("zero", zero);
    // A zero reservation is refused. Closing a writer that never wrote still creates an empty file
    // and completes without a Run.
    EXPECT_FALSE(writer->reserveSpace(0));
    EXPECT_TRUE(writer->close());  // an empty file
    EXPECT_EQ(zero.calls, 1);
    EXPECT_TRUE(zero.success);
    EXPECT_EQ(std::filesystem::file_size(folder + "/zero"), 0u);
}

// cancel must succeed from every unfinished state: fresh, idle after flushing, with a write in
// flight, or closed with data still queued. Afterwards every call is refused, completion fails
// once, and the file is gone once the loop has run.
TEST_F(FileReaderWriterTest, CancelRemovesThePartialFile) {
    struct Case {
        const char* name;
        bool writeFirst;
        bool runBeforeCancel;
        bool closeBeforeCancel;
    };
    const Case cases[] = {
        {"fresh", false, false, false},
        {"idle after writing", true, true, false},
        {"write in flight", true, false, false},
        {"closing with data queued", true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Completion completion;
        // A 4096-byte buffer splits the 20000 written bytes into several slices, so without a Run
        // data is still in flight or queued when cancel comes.
        auto writer = MakeWriter(std::string("cancel-") + c.name, completion, 4096);
        const std::string path = writer->getPath();
        if (c.writeFirst) {
            ASSERT_TRUE(writer->write(Bytes(10000, 1)));
            ASSERT_TRUE(writer->write(Bytes(10000, 2)));
        }
        if (c.runBeforeCancel) {
            Run();
        }
        if (c.closeBeforeCancel) {
            ASSERT_TRUE(writer->close());
        }
        EXPECT_TRUE(writer->cancel());
        EXPECT_FALSE(writer->cancel());
        EXPECT_FALSE(writer->close());
        EXPECT_FALSE(writer->write(Bytes(10, 0)));
        Run();
        EXPECT_EQ(completion.calls, 1);
        EXPECT_FALSE(completion.success);
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

// Here 100 bytes fit in one 65536-byte slice, so after close cancel is refused and the file
// completes with all 100 bytes. Contrast the 4096-byte close case above, where cancel still
// succeeds.
TEST_F(FileReaderWriterTest, CancelAfterEverythingWasHandedOverIsRefused) {
    Completion completion;
    auto writer = MakeWriter("handed-over", completion);
    ASSERT_TRUE(writer->write(Bytes(100, 1)));
    ASSERT_TRUE(writer->close());
    EXPECT_FALSE(writer->cancel());
    Run();
    EXPECT_EQ(completion.calls, 1);
    EXPECT_TRUE(completion.success);
    EXPECT_EQ(std::filesystem::file_size(writer->getPath()), 100u);
}

TEST_F(FileReaderWriterTest, WriteErrorEndsTheWriterLikeACancel) {
    // Files may not grow past 1000 bytes for a moment: the second slice fails.
    struct rlimit previous {};
    // SIGXFSZ is ignored so that exceeding the limit makes the write return an error instead of
    // ending the process. The old limit and handler are restored right after Run, before any
    // expectation can stop the test.
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = previous;
    limited.rlim_cur = 1000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);

    Completion completion;
    auto writer = MakeWriter("too-big", completion, 512);
    ASSERT_TRUE(writer->write(Bytes(5000, 1)));
    Run();
    ::setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, oldHandler);

    // The completion reports the 1000 bytes that reached the file, yet the file is removed and
    // every later call is refused, as after a cancel.
    EXPECT_EQ(completion.calls, 1);
    EXPECT_FALSE(completion.success);
    EXPECT_EQ(completion.total, 1000u);
    EXPECT_FALSE(std::filesystem::exists(writer->getPath()));
    EXPECT_FALSE(writer->write(Bytes(10, 0)));
    EXPECT_FALSE(writer->close());
    EXPECT_FALSE(writer->cancel());
    Run();
    EXPECT_EQ(completion.calls, 1);
    EXPECT_FALSE(std::filesystem::exists(writer->getPath()));
}

// The producer thread writes 200 × 777 = 155400 bytes through 1000-byte slices while the main
// thread runs the loop. keepAlive holds the loop open until the completion calls uv_async_send.
// The async callback then closes the handle, and Run can return.
TEST_F(FileReaderWriterTest, WritesFromAnotherThreadReachTheLoop) {
    // Keeps the loop running until the writer completes; the completion may
    // come on the producer's thread, so it only signals the loop.
    uv_async_t keepAlive;
    ASSERT_EQ(
        uv_async_init(&loop, &keepAlive,
                      [](uv_async_t* handle) { uv_close(reinterpret_cast<uv_handle_t*>(handle), nullptr); }),
        0);
    Completion completion;
    auto writer = std::make_shared<FileWriter>(
        &loop, folder + "/threaded", 0600,
        [&](bool success, uint64_t total) {
            ++completion.calls;
            completion.success = success;
            completion.total = total;
            uv_async_send(&keepAlive);
        },
        1000);
    std::vector<uint8_t> expected;
    for (int i = 0; i < 200; ++i) {
        auto part = Bytes(777, static_cast<uint8_t>(i));
        expected.insert(expected.end(), part.begin(), part.end());
    }
    std::thread producer([&] {
        for (int i = 0; i < 200; ++i) {
            ASSERT_TRUE(writer->write(Bytes(777, static_cast<uint8_t>(i))));
        }
        ASSERT_TRUE(writer->close());
    });
    Run();
    producer.join();
    EXPECT_EQ(completion.calls, 1);
    EXPECT_TRUE(completion.success);
    EXPECT_EQ(completion.total, expected.size());
    const std::string written = ReadFile(writer->getPath());
    EXPECT_EQ(std::vector<uint8_t>(written.begin(), written.end()), expected);
}

// With a mark of 4096, 2000 pending bytes are below it and 5000 are above. Draining through
// 1024-byte slices calls the drained callback once and leaves 0 pending. After that, close
// completes without another Run.
TEST_F(FileReaderWriterTest, HighWaterMarkIsObservable) {
    Completion completion;
    auto writer = MakeWriter("bounded", completion, 1024);
    int drained = 0;
    writer->setHighWaterMark(4096, [&] { ++drained; });
    ASSERT_TRUE(writer->write(Bytes(2000, 1)));
    EXPECT_FALSE(writer->isAboveHighWaterMark());
    ASSERT_TRUE(writer->write(Bytes(3000, 2)));
    EXPECT_TRUE(writer->isAboveHighWaterMark());
    EXPECT_EQ(writer->getPendingBytes(), 5000u);
    Run();
    EXPECT_EQ(drained, 1);
    EXPECT_FALSE(writer->isAboveHighWaterMark());
    EXPECT_EQ(writer->getPendingBytes(), 0u);
    ASSERT_TRUE(writer->close());
    EXPECT_EQ(completion.calls, 1);
    EXPECT_EQ(completion.total, 5000u);
}

}  // namespace
}  // namespace KestroUtils
