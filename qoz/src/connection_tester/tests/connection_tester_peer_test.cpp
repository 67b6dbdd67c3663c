/*
 * Tests the connection tester against a Python peer started afresh for each case on a loopback
 * address. Peer launches the script with flags for family, HTTP status, body, hanging, a large
 * body or TLS, reads the port the script prints on its first line, and kills the script when
 * destroyed. Certificate makes a throwaway self-signed key pair with openssl, so TLS can be
 * checked with and without a trusted bundle. ClosedPort borrows a port from a short-lived peer to
 * get a refused connection. The cases cover family resolution, per-family results, how the HTTP
 * status maps to Success or Failure, transfer errors as messages, sub-second time-outs, body
 * capping, and which trust store decides verification.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connection_tester/connection_tester.h"
#include "testing/peer_process.h"
#include "testing/private_system_store.h"

// The child inherits this process's environment through this pointer, passed as posix_spawn's
// envp.
extern char** environ;

namespace {

using QOZ::ConnectionTester::IpFamilies;
using QOZ::ConnectionTester::ResolveIpFamilies;
using QOZ::ConnectionTester::TestConnection;
using QOZ::ConnectionTester::TestIpFamily;
using QOZ::ConnectionTester::TestOptions;
using QOZ::ConnectionTester::TestResult;
using Util::Network::IpFamily;
using Status = TestResult::Status;

// Starts argv[0] as an exact path, since posix_spawn does no PATH search, and passes the rest as
// arguments. When stdoutFd is not negative, the child's standard output is redirected to it.
// Returns the child's pid, or -1 when the spawn fails. argv is taken by value because posix_spawn
// wants mutable char pointers, which come from each string's data().
pid_t Spawn(std::vector<std::string> argv, int stdoutFd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdoutFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
    }
    std::vector<char*> raw;
    for (auto& arg : argv) {
        raw.push_back(arg.data());
    }
    // posix_spawn needs a null-terminated argument array.
    raw.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns an error number instead of setting errno, and any nonzero value means
    // there is no child, so pid is forced back to -1.
    if (posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Runs a command to completion and returns its exit code. Returns -1 when the command could not be
// spawned or waited for, or when it was ended by a signal.
int Run(const std::vector<std::string>& argv) {
    const pid_t pid = Spawn(argv, -1);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// tests/peers/connection_tester_peer.py on one loopback address; killed when
// destroyed.
class Peer {
  public:
    // The script's stdout goes into a pipe, and its first line is parsed as "PORT <n>". If the
    // pipe, the spawn or the parse fails, port() stays 0, and the tests reject that with
    // ASSERT_GT.
    explicit Peer(std::vector<std::string> args) {
        int out[2];
        if (pipe(out) != 0) {
            return;
        }
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         KestroTest::PeerScript("connection_tester_peer.py")};
        argv.insert(argv.end(), args.begin(), args.end());
        m_Pid = Spawn(argv, out[1]);
        // The parent closes its copy of the write end so that only the child holds it, and fgets
        // then sees end of file if the child exits before printing.
        close(out[1]);
        FILE* in = fdopen(out[0], "r");
        char line[64] = {};
        // Reads at most one line of up to 63 characters, blocking until the peer prints it.
        if (in != nullptr && std::fgets(line, sizeof(line), in) != nullptr) {
            std::sscanf(line, "PORT %d", &m_Port);
        }
        if (in != nullptr) {
            std::fclose(in);
        }
    }
    ~Peer() {
        if (m_Pid > 0) {
            // SIGKILL followed by waitpid reaps the child, so no zombie is left behind once the
            // Peer goes out of scope.
            kill(m_Pid, SIGKILL);
            waitpid(m_Pid, nullptr, 0);
        }
    }
    int port() const { return m_Port; }

  private:
    pid_t m_Pid = -1;
    int m_Port = 0;
};

// A self-signed certificate for 127.0.0.1 and ::1, made at run time. Its
// name is its own, so that two of them are never taken for each other.
class Certificate {
  public:
    Certificate() {
        // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must be a writable buffer.
        // The unique folder name it yields is reused in the certificate subject.
        std::string pattern = (std::filesystem::temp_directory_path() / "kestro-conntest-XXXXXX").string();
        m_Dir = mkdtemp(pattern.data());
        const std::string name = "/CN=kestro-test " + std::filesystem::path(m_Dir).filename().string();
        // m_Ok is true only when openssl exits with 0. The certificate lasts one day and carries
        // IP subject alternative names, so both loopback addresses match during verification.
        m_Ok = Run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key(), "-out", cert(), "-days", "1",
                    "-subj", name, "-addext", "subjectAltName=IP:127.0.0.1,IP:::1"}) == 0;
    }
    // Removes the folder together with both PEM files.
    ~Certificate() { std::filesystem::remove_all(m_Dir); }
    std::string cert() const { return m_Dir + "/cert.pem"; }
    std::string key() const { return m_Dir + "/key.pem"; }
    bool ok() const { return m_Ok; }

  private:
    std::string m_Dir;
    bool m_Ok = false;
};

// A port on 127.0.0.1 that nothing listens on.
int ClosedPort() {
    Peer peer({});
    return peer.port();  // the peer is killed on return and its port freed
}

TEST(ResolveIpFamiliesTest, ReportsTheFamiliesOfEachAddress) {
    struct Case {
        const char* host;
        bool ipv4;
        bool ipv6;
    };
    // An unresolvable .invalid name and an empty host must both report neither family.
    for (const Case& c : {Case{"127.0.0.1", true, false}, Case{"::1", false, true},
                          Case{"no-such-host.invalid", false, false}, Case{"", false, false}}) {
        const IpFamilies families = ResolveIpFamilies(c.host);
        EXPECT_EQ(families.ipv4, c.ipv4) << c.host;
        EXPECT_EQ(families.ipv6, c.ipv6) << c.host;
    }
    // This machine's resolver knows localhost as IPv4 (IPv6 may or may not
    // be listed elsewhere).
    EXPECT_TRUE(ResolveIpFamilies("localhost").ipv4);
}

TEST(TestConnectionTest, OneResultPerTestedFamily) {
    // One peer is bound on each family, so each family is tested against a server it can reach.
    Peer v4({"--family", "4", "--status", "204", "--body", ""});
    Peer v6({"--family", "6", "--status", "200", "--body", "six"});
    ASSERT_GT(v4.port(), 0);
    ASSERT_GT(v6.port(), 0);

    const auto onlyV4 = TestConnection("http://127.0.0.1", v4.port(), 2000, IpFamilies{true, false});
    ASSERT_TRUE(onlyV4.ipv4.has_value());
    EXPECT_EQ(onlyV4.ipv4->status, Status::Success);
    EXPECT_EQ(onlyV4.ipv4->message, "");
    EXPECT_FALSE(onlyV4.ipv6.has_value());

    const auto onlyV6 = TestConnection("http://[::1]", v6.port(), 2000, IpFamilies{false, true});
    EXPECT_FALSE(onlyV6.ipv4.has_value());
    ASSERT_TRUE(onlyV6.ipv6.has_value());
    EXPECT_EQ(onlyV6.ipv6->status, Status::Success);
    EXPECT_EQ(onlyV6.ipv6->message, "six");

    // An IPv4 address cannot be reached over IPv6: both tested, one fails.
    const auto both = TestConnection("http://127.0.0.1", v4.port(), 2000, IpFamilies{true, true});
    ASSERT_TRUE(both.ipv4.has_value());
    ASSERT_TRUE(both.ipv6.has_value());
    EXPECT_EQ(both.ipv4->status, Status::Success);
    EXPECT_EQ(both.ipv6->status, Status::Failure);
    EXPECT_FALSE(both.ipv6->message.empty());

    // When no family is requested, nothing is attempted and both results stay empty.
    const auto none = TestConnection("http://127.0.0.1", v4.port(), 2000, IpFamilies{false, false});
    EXPECT_FALSE(none.ipv4.has_value());
    EXPECT_FALSE(none.ipv6.has_value());
}

TEST(TestIpFamilyTest, HttpStatusDecidesTheOutcome) {
    struct Case {
        int status;
        const char* body;
        Status expected;
    };
    // Only 2xx statuses count as Success; redirects, client errors and server errors are Failure.
    // In every case the body becomes the message.
    for (const Case& c : {Case{200, "fine", Status::Success}, Case{204, "", Status::Success},
                          Case{301, "moved", Status::Failure}, Case{404, "missing", Status::Failure},
                          Case{503, "busy", Status::Failure}}) {
        Peer peer({"--status", std::to_string(c.status), "--body", c.body});
        ASSERT_GT(peer.port(), 0);
        const TestResult result = TestIpFamily("http://127.0.0.1", peer.port(), IpFamily::IPv4, 2000);
        EXPECT_EQ(result.status, c.expected) << c.status;
        EXPECT_EQ(result.message, c.body) << c.status;
    }
}

TEST(TestIpFamilyTest, RefusedConnectionFailsWithTheTransferError) {
    // ClosedPort's peer is already dead, so the connection attempt is refused.
    const int port = ClosedPort();
    ASSERT_GT(port, 0);
    const TestResult result = TestIpFamily("http://127.0.0.1", port, IpFamily::IPv4, 2000);
    EXPECT_EQ(result.status, Status::Failure);
    EXPECT_EQ(result.message, "Couldn't connect to server");
}

TEST(TestIpFamilyTest, TimeOutBelowOneSecondIsKept) {
    // A time-out under a second must stay a time-out, not become "no limit".
    Peer peer({"--hang"});
    ASSERT_GT(peer.port(), 0);
    const auto start = std::chrono::steady_clock::now();
    // The peer never answers. The 5 s bound on the elapsed time shows that the 300 ms limit was
    // applied rather than dropped.
    const TestResult result = TestIpFamily("http://127.0.0.1", peer.port(), IpFamily::IPv4, 300);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result.status, Status::Failure);
    EXPECT_EQ(result.message, "Timeout was reached");
    EXPECT_LT(elapsed, std::chrono::seconds(5));
}

TEST(TestIpFamilyTest, BodyIsCapped) {
    // The peer sends a million bytes. With maxBodyBytes at 1000, the message keeps exactly 1000
    // 'x' characters and the transfer still counts as Success.
    Peer peer({"--big", "1000000"});
    ASSERT_GT(peer.port(), 0);
    TestOptions options;
    options.maxBodyBytes = 1000;
    const TestResult result = TestIpFamily("http://127.0.0.1", peer.port(), IpFamily::IPv4, 2000, options);
    EXPECT_EQ(result.status, Status::Success);
    EXPECT_EQ(result.message, std::string(1000, 'x'));
}

TEST(TestIpFamilyTest, TlsIsVerifiedAndAnUntrustedServerStillCountsAsReachable) {
    Certificate certificate;
    ASSERT_TRUE(certificate.ok());
    // The same checks run once per family, each against its own peer bound on that family's
    // loopback address.
    for (const char* family : {"4", "6"}) {
        Peer peer(
            {"--family", family, "--cert", certificate.cert(), "--key", certificate.key(), "--body", "tls"});
        ASSERT_GT(peer.port(), 0);
        const std::string base = family == std::string("4") ? "https://127.0.0.1" : "https://[::1]";
        const IpFamily ipFamily = family == std::string("4") ? IpFamily::IPv4 : IpFamily::IPv6;

        TestOptions trusted;
        trusted.caBundle = certificate.cert();
        const TestResult verified = TestIpFamily(base, peer.port(), ipFamily, 2000, trusted);
        EXPECT_EQ(verified.status, Status::Success) << family;
        EXPECT_EQ(verified.message, "tls") << family;

        // Without a bundle, the self-signed certificate fails verification. The result is still
        // Success, with a note in place of the body.
        const TestResult untrusted = TestIpFamily(base, peer.port(), ipFamily, 2000);
        EXPECT_EQ(untrusted.status, Status::Success) << family;
        EXPECT_NE(untrusted.message.find("certificate not verified"), std::string::npos) << untrusted.message;
        EXPECT_EQ(untrusted.message.find("tls"), std::string::npos) << "no body without verification";
    }
}

// A configured bundle is the only trust: a server the system store vouches
// for is still unverified when the bundle does not.
TEST(TestIpFamilyTest, AConfiguredBundleReplacesTheSystemStore) {
    Certificate vouched;  // stands for a certificate of a public CA
    Certificate configured;
    ASSERT_TRUE(vouched.ok() && configured.ok());
    // A temporary folder whose only content is the vouched certificate under the bundle file name.
    // It is handed to RunWithSystemCaFolder as the system CA folder.
    char pattern[] = "/tmp/kestro-conntest-store-XXXXXX";
    const std::filesystem::path store = mkdtemp(pattern);
    // The unique_ptr serves only as a scope guard: its deleter removes the folder when the test
    // leaves, including after a failed ASSERT or a skip.
    const std::unique_ptr<const std::filesystem::path, void (*)(const std::filesystem::path*)> removeStore(
        &store, [](const std::filesystem::path* folder) { std::filesystem::remove_all(*folder); });
    std::filesystem::copy_file(vouched.cert(), store / "ca-certificates.crt");
    Peer peer({"--family", "4", "--cert", vouched.cert(), "--key", vouched.key(), "--body", "tls"});
    ASSERT_GT(peer.port(), 0);

    // 0: verified, 1: not verified, 2: anything else.
    const auto outcome = [&](const std::string& bundle) {
        return KestroTest::RunWithSystemCaFolder(store, [&] {
            TestOptions options;
            options.caBundle = bundle;
            const TestResult result = TestIpFamily("https://127.0.0.1", peer.port(), IpFamily::IPv4, 2000, options);
            if (result.status != Status::Success) return 2;
            return result.message == "tls" ? 0 : 1;
        });
    };
    // An empty bundle leaves the decision to the system store. The helper's kNoPrivateStore result
    // turns the test into a skip.
    const int withStore = outcome("");
    if (withStore == KestroTest::kNoPrivateStore) GTEST_SKIP() << "no private mount namespace here";
    ASSERT_EQ(withStore, 0) << "the system store should vouch for the server";
    // Same server, but the unrelated configured certificate is now the bundle, so the reply must
    // be Success without the body, which is outcome 1.
    EXPECT_EQ(outcome(configured.cert()), 1) << "the configured bundle must be the only trust";
}

TEST(TestResultTest, StatusNames) {
    EXPECT_STREQ(ToString(Status::Success), "Success");
    EXPECT_STREQ(ToString(Status::Failure), "Failure");
}

}  // namespace
