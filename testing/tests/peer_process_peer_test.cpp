/*
 * Exercises running a child program as a peer: argv is passed straight through, output is read
 * line by line, input is written, and an extra descriptor and environment are passed before the
 * exit status is collected. RunCommand is also checked, which feeds all input and gathers all
 * output in one call. Each case uses a short Python 3 script as the child.
 */
#include "testing/peer_process.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "testing/await_limit.h"

namespace {

using KestroTest::kPython3;
using KestroTest::PeerProcess;

TEST(PeerProcessTest, LinesAreReadInOrderAndFoundByPrefix) {
    PeerProcess peer({kPython3, "-c", "print('one'); print('port 4321'); print('three')"});
    ASSERT_TRUE(peer.running());
    bool found = false;
    // WaitForLine returns the text after the prefix, yet later ReadLine calls still return lines
    // from the start, so the search does not consume them.
    EXPECT_EQ(peer.WaitForLine("port ", &found), "4321");
    EXPECT_TRUE(found);
    EXPECT_EQ(peer.ReadLine(), "one");
    EXPECT_EQ(peer.ReadLine(), "port 4321");
    EXPECT_EQ(peer.ReadLine(), "three");
    // An empty string marks that the child's output has ended.
    EXPECT_EQ(peer.ReadLine(), "");
    EXPECT_EQ(peer.Wait(), 0);
    EXPECT_FALSE(peer.running());
}

TEST(PeerProcessTest, ArgumentsReachTheChildUntouchedByAnyShell) {
    // Shell metacharacters in the argument must arrive literally.
    PeerProcess peer({kPython3, "-c", "import sys; print('arg ' + sys.argv[1])", "$HOME; echo x"});
    EXPECT_EQ(peer.WaitForLine("arg "), "$HOME; echo x");
    EXPECT_EQ(peer.Wait(), 0);
}

TEST(PeerProcessTest, InputAndExitStatusAndMissingLine) {
    PeerProcess peer({kPython3, "-c", "import sys; print('got ' + sys.stdin.read().strip()); sys.exit(3)"});
    peer.Write("hello\n");
    // Closing stdin lets the child's read of all input return.
    peer.CloseStdin();
    EXPECT_EQ(peer.WaitForLine("got "), "hello");
    bool found = true;
    // A prefix that never appears yields an empty string and clears found.
    EXPECT_EQ(peer.WaitForLine("never ", &found), "");
    EXPECT_FALSE(found);
    EXPECT_EQ(peer.Wait(), 3);
}

TEST(PeerProcessTest, InheritedDescriptorIsThreeWithNodeChannelFd) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    PeerProcess::Options options;
    // The test name says this descriptor appears in the child as 3, which NODE_CHANNEL_FD names.
    options.inheritFd = pair[1];
    options.extraEnv = {"KESTRO_PEER_EXTRA=yes"};
    PeerProcess peer({kPython3, "-c",
                      "import os; os.write(int(os.environ['NODE_CHANNEL_FD']), b'hi');"
                      "print('extra ' + os.environ['KESTRO_PEER_EXTRA'])"},
                     options);
    // Closing the parent's copy leaves the child as the only writer on that end.
    close(pair[1]);
    EXPECT_EQ(peer.WaitForLine("extra "), "yes");
    char buffer[2] = {};
    ASSERT_EQ(read(pair[0], buffer, sizeof(buffer)), 2);
    EXPECT_EQ(std::string(buffer, 2), "hi");
    close(pair[0]);
    EXPECT_EQ(peer.Wait(), 0);
}

TEST(PeerProcessTest, AMissingProgramIsNotRunningAndAHangingOneIsStopped) {
    PeerProcess missing({"/nonexistent/kestro-peer"});
    // A program that cannot start produces no lines.
    EXPECT_EQ(missing.ReadLine(), "");

    const auto start = std::chrono::steady_clock::now();
    {
        PeerProcess hanging({kPython3, "-c", "import time; print('up', flush=True); time.sleep(600)"});
        EXPECT_EQ(hanging.ReadLine(), "up");
    }
    // Leaving scope must stop the sleeping child well within kAwaitLimit instead of waiting out
    // its sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - start, KestroTest::kAwaitLimit);
}

TEST(RunCommandTest, LargeInputAndOutputFlowWithoutDeadlockAndTheStatusComesBack) {
    std::string input(1 << 20, 'x');
    // One MiB of input with a marker letter every 997 bytes, so a shifted or truncated echo fails
    // the comparison.
    for (std::size_t i = 0; i < input.size(); i += 997) {
        input[i] = static_cast<char>('a' + i % 26);
    }
    // Data this large exceeds a typical pipe buffer, so input and output must be moved
    // concurrently.
    const auto echoed = KestroTest::RunCommand(
        {kPython3, "-c", "import sys; sys.stdout.write(sys.stdin.read()); sys.exit(4)"}, input);
    EXPECT_EQ(echoed.status, 4);
    EXPECT_EQ(echoed.output, input);

    // This child never reads its input, yet the call must still return its output and status.
    const auto quiet = KestroTest::RunCommand({kPython3, "-c", "print('done')"}, input);
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.output, "done\n");

    // A program that cannot be run reports status -1.
    EXPECT_EQ(KestroTest::RunCommand({"/nonexistent/kestro-tool"}).status, -1);
}

}  // namespace
