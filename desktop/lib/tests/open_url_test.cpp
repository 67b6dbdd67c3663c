/*
 * Tests the URL filter and the launcher that hands an allowed address to an opener program.
 * IsOpenableUrl takes only http or https in any letter case, with something after the scheme, no
 * space or newline, and within kMaxUrlLength. OpenUrl returns false for a refused address or a
 * missing opener, and otherwise starts the opener with the address as its single argument and with
 * default signal state. The opener is a shell script written to a temporary directory that records
 * what it received. The tests poll for that record because the opener runs on its own.
 */
#include "linux/open_url.h"

#include <sys/stat.h>

#include <pthread.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <csignal>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/temp_dir.h"

namespace QOZ {
namespace {

TEST(OpenUrl, OnlyWebAddressesAreOpenable) {
    // Refused: a bare scheme, a non-web scheme, a leading dash, and an embedded space or newline.
    // HTTP in capitals is accepted.
    const std::pair<const char*, bool> cases[] = {
        {"https://kestro.example/help", true},
        {"HTTP://kestro.example", true},
        {"https://", false},
        {"file:///etc/passwd", false},
        {"-https://x", false},
        {"javascript:alert(1)", false},
        {"https://a b", false},
        {"https://a\nb", false},
        {"", false},
    };
    for (const auto& [url, ok] : cases) {
        EXPECT_EQ(IsOpenableUrl(url), ok) << url;
    }
    // kMaxUrlLength characters after the scheme push the address over the limit, so it is refused.
    EXPECT_FALSE(IsOpenableUrl("https://" + std::string(kMaxUrlLength, 'a')));
}

TEST(OpenUrl, TheOpenerGetsTheAddressAsOneArgument) {
    KestroTest::TempDir dir("kestro-open");
    const std::string record = dir.File("record");
    const std::string opener = dir.File("opener");
    {
        std::ofstream script(opener);
        // The script writes the argument count and each argument, each followed by '|', to a .tmp
        // file and then renames it. The record therefore appears only once complete, and the poll
        // below never reads half of it.
        script << "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > " << record << ".tmp && mv " << record << ".tmp "
               << record << "\n";
    }
    ::chmod(opener.c_str(), 0700);
    EXPECT_FALSE(OpenUrl("file:///etc/passwd", opener));
    // An allowed address still gives false when the opener path does not exist.
    EXPECT_FALSE(OpenUrl("http://x", dir.File("missing")));
    // The query holds & and $(id); the record "1|...|" shows they arrive as one argument,
    // unchanged, with no shell splitting or substitution.
    ASSERT_TRUE(OpenUrl("https://kestro.example/a?b=1&c=$(id)", opener));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(record) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(record);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "1|https://kestro.example/a?b=1&c=$(id)|");
}

// The viewer blocks SIGTERM/SIGINT in its threads and ignores SIGPIPE: the
// opener (and the browser it starts) gets neither.
TEST(OpenUrl, TheOpenerStartsWithDefaultSignals) {
    KestroTest::TempDir dir("kestro-open-signals");
    const std::string record = dir.File("record");
    const std::string opener = dir.File("opener");
    {
        std::ofstream script(opener);
        // exec without a fork: the status read is the one the opener started
        // with (a shell blocks signals around its own forks).
        script << "#!/bin/sh\nexec cat /proc/self/status > " << record << "\n";
    }
    ::chmod(opener.c_str(), 0700);
    sigset_t quit;
    sigemptyset(&quit);
    sigaddset(&quit, SIGTERM);
    sigaddset(&quit, SIGINT);
    sigset_t previous;
    // The mask and the SIGPIPE disposition are changed only around the OpenUrl call and restored
    // afterwards, so the rest of the runner keeps its own.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &quit, &previous), 0);
    const auto oldPipe = std::signal(SIGPIPE, SIG_IGN);
    const bool opened = OpenUrl("https://kestro.example/", opener);
    std::signal(SIGPIPE, oldPipe);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ASSERT_TRUE(opened);
    // The file exists before cat writes it: wait for its last line.
    std::string status;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (status.find("nonvoluntary_ctxt_switches") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream in(record);
        std::stringstream text;
        text << in.rdbuf();
        status = text.str();
    }
    std::string blocked;
    std::string ignored;
    std::istringstream lines(status);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("SigBlk:", 0) == 0) {
            blocked = line;
        }
        if (line.rfind("SigIgn:", 0) == 0) {
            ignored = line;
        }
    }
    // SigBlk must be all zeros, meaning the opener starts with no signal blocked. For SigIgn only
    // one bit is checked: bit SIGPIPE-1 of the hex mask after the 8-character "SigIgn:\t" prefix.
    // Other signals the runner ignores are therefore allowed.
    EXPECT_EQ(blocked, "SigBlk:\t0000000000000000");
    ASSERT_EQ(ignored.rfind("SigIgn:\t", 0), 0u) << ignored;
    const uint64_t mask = std::stoull(ignored.substr(8), nullptr, 16);
    EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << ignored;
}

}  // namespace
}  // namespace QOZ
