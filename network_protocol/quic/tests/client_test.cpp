// The QUIC API, client and log sink on the fake back end.
#include <gtest/gtest.h>

#include <thread>

#include "platform/quic/fake_quic.h"
#include "network_protocol/quic/mq_client.h"
#include "network_protocol/quic/quic_status.h"
#include "quic_test_support.h"

namespace Kestro::NetworkProtocol {
namespace {

using Platform::Quic::FakeQuic;
using Testing::ClientObserver;
using Testing::ConnectionRecorder;
using Testing::LogCapture;

// Builds the shared configuration: ALPN "kestro", a 120000 ms idle timeout, a 30000 ms keep-alive,
// and an empty CA file and pin, so the client uses the system store; the settings test compares
// against these numbers.
ClientConfig Config() { return ClientConfig{"kestro", 120000, 30000, "", ""}; }

// One row of the status-name table: a code and the exact text QuicStatusToString must return for
// it.
struct StatusCase {
    QUIC_STATUS status;
    const char* name;
};

// Covers each kind of code the formatter meets: plain statuses, -1 cast to a status (expected to
// name CONTINUE), statuses built by QuicStatusTlsAlert, and unknown codes, which print as
// upper-case hex without padding, so 3 gives "0x3" and 255 gives "0xFF".
TEST(QuicStatusToStringTest, NamesEveryKindOfCode) {
    const StatusCase cases[] = {
        {QUIC_STATUS_SUCCESS, "QUIC_STATUS_SUCCESS"},
        {static_cast<QUIC_STATUS>(-1), "QUIC_STATUS_CONTINUE"},
        {QUIC_STATUS_PENDING, "QUIC_STATUS_PENDING"},
        {QUIC_STATUS_CONNECTION_REFUSED, "QUIC_STATUS_CONNECTION_REFUSED"},
        {QUIC_STATUS_USER_CANCELED, "QUIC_STATUS_USER_CANCELED"},
        {QuicStatusTlsAlert(90), "QUIC_STATUS_USER_CANCELED"},
        {QuicStatusTlsAlert(47), "QUIC_STATUS_ILLEAGAL_PARAMETER"},
        {QuicStatusTlsAlert(48), "QUIC_STATUS_UNKNOW_CA"},
        {QuicStatusTlsAlert(120), "QUIC_STATUS_NO_APPLICATION_PROTOCOL"},
        {QUIC_STATUS_CERT_UNTRUSTED_ROOT, "QUIC_STATUS_CERT_UNTRUSTED_ROOT"},
        {3, "Unknown QUIC_STATUS : 0x3"},
        {255, "Unknown QUIC_STATUS : 0xFF"},
    };
    for (const auto& c : cases) {
        // Streaming the status into the failure message identifies the failing row, since every
        // row fails at the same source line.
        EXPECT_EQ(QuicStatusToString(c.status), c.name) << c.status;
    }
}

// QuicFailed must treat PENDING and CONTINUE like SUCCESS, so results that are still in progress
// do not become errors; a real error such as ABORTED does count as a failure.
TEST(QuicStatusTest, PendingAndContinueAreNoFailures) {
    EXPECT_FALSE(QuicFailed(QUIC_STATUS_PENDING));
    EXPECT_FALSE(QuicFailed(QUIC_STATUS_CONTINUE));
    EXPECT_FALSE(QuicFailed(QUIC_STATUS_SUCCESS));
    EXPECT_TRUE(QuicFailed(QUIC_STATUS_ABORTED));
}

// Each level index is cast to LogLevel: 0 to 2 go to stdout with a "Debug:", "Info:" or "Warning:"
// prefix and a newline, 3 goes to stderr as "Error:", and 4 prints nothing on either stream.
TEST(QuicLogSinkTest, LevelsGoToTheirStreamAsOneLine) {
    struct Case {
        int level;
        const char* out;
        const char* err;
    } cases[] = {
        {0, "Debug: m\n", ""}, {1, "Info: m\n", ""}, {2, "Warning: m\n", ""}, {3, "", "Error: m\n"}, {4, "", ""},
    };
    for (const auto& c : cases) {
        // Both streams are captured on every pass, so a line that lands on the wrong stream shows
        // up as a mismatch on the other one.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        log(static_cast<LogLevel>(c.level), "m");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << c.level;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.level;
    }
}

// While a LogCapture lives, log lines go to it; after its scope ends, passing nullptr to
// setLogFunction must bring back the console sink, which is checked by capturing stdout.
TEST(QuicLogSinkTest, EmptyFunctionRestoresTheConsole) {
    {
        LogCapture capture;
        log(LogLevel::Info, "captured");
        EXPECT_TRUE(capture.has("captured"));
    }
    setLogFunction(nullptr);
    testing::internal::CaptureStdout();
    log(LogLevel::Info, "console");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Info: console\n");
}

// Members are built in declaration order and destroyed in reverse, so the fake back end exists
// before the log capture and observer and outlives every client a test creates.
class QuicClientTest : public testing::Test {
  protected:
    FakeQuic fake;
    LogCapture logs;
    ClientObserver observer;
};

// Expects the seven IsSet flags, the idle and keep-alive values from Config(), a peer
// bidirectional count of kPeerStreamLimit, send buffering off and multi-receive on; the credential
// flags must equal the client flag alone, with nothing else set.
TEST_F(QuicClientTest, ConfiguresSevenSettingsAlpnAndValidation) {
    MQClient client(Config(), &observer, "c");
    const QUIC_SETTINGS s = fake.lastSettings();
    EXPECT_TRUE(s.IsSet.IdleTimeoutMs && s.IsSet.KeepAliveIntervalMs && s.IsSet.PeerBidiStreamCount &&
                s.IsSet.PeerUnidiStreamCount && s.IsSet.StreamRecvWindowDefault && s.IsSet.SendBufferingEnabled &&
                s.IsSet.StreamMultiReceiveEnabled);
    EXPECT_EQ(s.IdleTimeoutMs, 120000u);
    EXPECT_EQ(s.KeepAliveIntervalMs, 30000u);
    EXPECT_EQ(s.PeerBidiStreamCount, kPeerStreamLimit);
    EXPECT_EQ(s.StreamRecvWindowDefault, 8388608u);
    EXPECT_FALSE(s.SendBufferingEnabled);
    EXPECT_TRUE(s.StreamMultiReceiveEnabled);
    EXPECT_EQ(fake.lastAlpn(), "kestro");
    // The server is always validated.
    EXPECT_EQ(fake.credentialFlags(), static_cast<uint32_t>(QUIC_CREDENTIAL_FLAG_CLIENT));
    EXPECT_TRUE(logs.has("c Init Client without certificate"));
}

// The hash constructor takes 40 hex digits in either case: 39 digits or an empty string fail with
// the size error, a non-hex character fails with the character error, and 41 digits pass because
// the odd last digit is ignored.
TEST_F(QuicClientTest, CertificateHashDecoding) {
    struct Case {
        std::string hash;
        const char* error;  // null: accepted
    } cases[] = {
        {"0123456789abcdefABCDEF0123456789abcdefAB", nullptr},
        {"0123456789abcdefABCDEF0123456789abcdefA", "h Invalid certificate hash size"},
        {"0123456789abcdefABCDEF0123456789abcdefAB1", nullptr},  // trailing odd digit ignored
        {"", "h Invalid certificate hash size"},
        {"g123456789abcdefABCDEF0123456789abcdefAB", "h Invalid certificate hash character"},
    };
    for (const auto& c : cases) {
        // A null expected text marks a hash that must construct without throwing; any other row
        // must throw a runtime_error whose text starts with the client name "h".
        if (c.error == nullptr) {
            EXPECT_NO_THROW(MQClient(c.hash, Config(), &observer, "h")) << c.hash;
        } else {
            try {
                MQClient client(c.hash, Config(), &observer, "h");
                // Reached only when construction did not throw, which fails the row.
                ADD_FAILURE() << c.hash;
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), c.error) << c.hash;
            }
        }
    }
    EXPECT_TRUE(logs.has("h Init MsQuicApi with certificate hash"));
}

// A pin must be exactly 64 hex digits: "abcd" throws invalid_argument, and 64 'a' characters are
// accepted.
TEST_F(QuicClientTest, PinnedFingerprintMustBe64HexDigits) {
    ClientConfig config = Config();
    config.pinnedSha256 = "abcd";
    EXPECT_THROW(MQClient(config, &observer, "p"), std::invalid_argument);
    config.pinnedSha256 = std::string(64, 'a');
    EXPECT_NO_THROW(MQClient(config, &observer, "p"));
}

// failNext makes the named back-end operation return the given status once; each row checks the
// thrown text, that no API table stays live, and that the registration and configuration were
// closed exactly when they had been opened.
TEST_F(QuicClientTest, EachFailingOpenStepThrowsAndReleasesEverything) {
    struct Case {
        const char* operation;
        QUIC_STATUS status;
        const char* text;
    } cases[] = {
        {"Open", QUIC_STATUS_OUT_OF_MEMORY, "x Failed to load MsQuic API : QUIC_STATUS_OUT_OF_MEMORY"},
        {"RegistrationOpen", QUIC_STATUS_INTERNAL_ERROR,
         "x Failed to create MsQuic registration : QUIC_STATUS_INTERNAL_ERROR"},
        {"ConfigurationOpen", QUIC_STATUS_INVALID_PARAMETER,
         "x Failed to create MsQuic configuration : QUIC_STATUS_INVALID_PARAMETER"},
        {"ConfigurationLoadCredential", QUIC_STATUS_TLS_ERROR,
         "x Failed to create MsQuic configuration : QUIC_STATUS_TLS_ERROR"},
        {"SetParam", QUIC_STATUS_INVALID_STATE,
         "x Failed to set MsQuic configuration settings : QUIC_STATUS_INVALID_STATE"},
    };
    for (const auto& c : cases) {
        fake.failNext(c.operation, c.status);
        // Closes add up over the loop, so counts are taken before each try and only the difference
        // belongs to the current row.
        const int registrationsClosed = fake.count("RegistrationClose");
        const int configurationsClosed = fake.count("ConfigurationClose");
        try {
            MQClient client(Config(), &observer, "x");
            ADD_FAILURE() << c.operation;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
        const std::string op = c.operation;
        // Open and RegistrationOpen fail before any registration exists, and ConfigurationOpen
        // fails before the configuration exists; for SetParam both flags are true, so one close of
        // each is expected.
        const bool registrationOpened = op != "Open" && op != "RegistrationOpen";
        const bool configurationOpened = registrationOpened && op != "ConfigurationOpen";
        EXPECT_EQ(fake.liveTables(), 0) << op;
        EXPECT_EQ(fake.count("RegistrationClose") - registrationsClosed, registrationOpened ? 1 : 0) << op;
        EXPECT_EQ(fake.count("ConfigurationClose") - configurationsClosed, configurationOpened ? 1 : 0) << op;
    }
    // The configuration is closed before the registration.
    const auto calls = fake.calls();
    // Reverse search finds the last close of each kind, from the SetParam row; a smaller reverse
    // distance for the registration means it was closed after the configuration.
    auto config = std::find(calls.rbegin(), calls.rend(), "ConfigurationClose");
    auto registration = std::find(calls.rbegin(), calls.rend(), "RegistrationClose");
    EXPECT_LT(std::distance(calls.rbegin(), registration), std::distance(calls.rbegin(), config));
    // A client afterwards works normally.
    EXPECT_NO_THROW(MQClient(Config(), &observer, "x"));
}

// The observer check comes after the registration and configuration are open, so the failure must
// still close each of them once and leave no live table.
TEST_F(QuicClientTest, EmptyObserverFailsAfterOpeningAndReleases) {
    try {
        MQClient client(Config(), static_cast<IClient::IObserver*>(nullptr), "e");
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "e Observer cannot be nullptr");
    }
    EXPECT_EQ(fake.liveTables(), 0);
    EXPECT_EQ(fake.count("RegistrationClose"), 1);
    EXPECT_EQ(fake.count("ConfigurationClose"), 1);
}

// A second client created while the first lives reuses the API table, so openCount stays 1; once
// both clients are gone the table is released, and a third client opens it again, making openCount
// 2.
TEST_F(QuicClientTest, SharesTheApiWhileAClientLives) {
    {
        MQClient first(Config(), &observer, "a");
        MQClient second(Config(), &observer, "b");
        EXPECT_EQ(fake.openCount(), 1);
        EXPECT_TRUE(logs.has("b Reusing existing MsQuic API instance"));
    }
    EXPECT_EQ(fake.liveTables(), 0);
    MQClient third(Config(), &observer, "c");
    EXPECT_EQ(fake.openCount(), 2);
    EXPECT_TRUE(logs.has("c Creating new MsQuic API instance"));
}

// Log lines are the client name, a blank, then the text, so an empty name leaves each line
// starting with a blank.
TEST_F(QuicClientTest, EmptyNameLeavesTheLeadingBlank) {
    MQClient client(Config(), &observer, "");
    EXPECT_TRUE(logs.has(" Init Client without certificate"));
}

// createConnection must refuse a null observer before any ConnectionOpen, and the error text
// carries the client's name "c", not the connection's "n".
TEST_F(QuicClientTest, CreateConnectionRefusesAnEmptyObserverBeforeOpening) {
    MQClient client(Config(), &observer, "c");
    try {
        client.createConnection(ServerAddress{}, static_cast<IConnection::IObserver*>(nullptr), "n");
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "c Observer cannot be nullptr");
    }
    EXPECT_EQ(fake.count("ConnectionOpen"), 0);
}

// The server name and port given to the back end come straight from ServerAddress.
TEST_F(QuicClientTest, CreateConnectionStartsOnHostAndPort) {
    MQClient client(Config(), &observer, "c");
    ConnectionRecorder recorder;
    auto connection = client.createConnection(ServerAddress{"streamer.example", 7050}, &recorder, "n");
    HQUIC handle = fake.lastConnection();
    EXPECT_EQ(fake.serverName(handle), "streamer.example");
    EXPECT_EQ(fake.serverPort(handle), 7050);
    EXPECT_TRUE(logs.has("c MQClient::createConnection"));
}

// A default holder is empty; a plain-pointer holder locks to the same address; a weak holder locks
// to the shared object until that is reset, then reports empty and locks to null.
TEST(ObserverPtrTest, EmptinessAndLocking) {
    using Holder = Utils::ObserverPtr<ClientObserver>;
    EXPECT_TRUE(Holder().empty());
    ClientObserver plain;
    Holder byPointer(&plain);
    EXPECT_FALSE(byPointer.empty());
    EXPECT_EQ(byPointer.lock().get(), &plain);
    auto shared = std::make_shared<ClientObserver>();
    Holder byWeak(std::weak_ptr<ClientObserver>{shared});
    EXPECT_EQ(byWeak.lock().get(), shared.get());
    shared.reset();
    EXPECT_TRUE(byWeak.empty());
    EXPECT_EQ(byWeak.lock(), nullptr);
}

// Two threads assign the holders to each other 20000 times each; the lock-then-try_lock retry in
// assignment must let this finish, and afterwards both holders point at the same observer.
TEST(ObserverPtrTest, CrosswiseAssignmentFromTwoThreadsDoesNotDeadlock) {
    ClientObserver a, b;
    Utils::ObserverPtr<ClientObserver> first(&a), second(&b);
    std::thread one([&] {
        for (int i = 0; i < 20000; ++i) {
            first = second;
        }
    });
    std::thread two([&] {
        for (int i = 0; i < 20000; ++i) {
            second = first;
        }
    });
    one.join();
    two.join();
    EXPECT_EQ(first.lock().get(), second.lock().get());
}

}  // namespace
}  // namespace Kestro::NetworkProtocol
