// The SPICE channels against a SPICE server over TLS WebSockets
// (tests/peers/spice_wss_peer.py): link with an encrypted ticket, the main
// channel's list and slots, a usbredir channel's data both ways.
#include "network/spice_channel.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "testing/awaiter.h"
#include "testing/engine_fixtures.h"
#include "testing/peer_process.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"

namespace {

using KestroTest::PeerProcess;

// StartPeer runs in a fixed order: build the test CA in the temp folder, make a client TLS context
// that trusts its CA certificate, launch the WebSocket peer with the server certificate, key and
// password, read its port from the "port " line, and only then start the engine.
class SpiceChannelPeerTest : public ::testing::Test {
  protected:
    void StartPeer(const std::string& password) {
        m_Ca = KestroTest::MakeTestCa(m_Dir.path());
        m_Context = std::make_unique<SslContext>(TLS_client_method(), m_Ca.caCert.string());
        m_Peer = std::make_unique<PeerProcess>(std::vector<std::string>{
            KestroTest::kPython3, KestroTest::PeerScript("spice_wss_peer.py"), "--cert",
            m_Ca.serverCert.string(), "--key", m_Ca.serverKey.string(), "--password", password});
        bool found = false;
        m_Port = m_Peer->WaitForLine("port ", &found);
        ASSERT_TRUE(found);
        m_Engine->start();
    }
    void TearDown() override {
        // A test that resets m_Main after removing it itself skips this; otherwise the channel is
        // removed before the drain and engine stop.
        if (m_Main) {
            m_Engine->Remove(std::static_pointer_cast<Channel>(m_Main));
        }
        KestroTest::DrainEngine(*m_Engine);
        m_Engine->stop();
    }
    Kestro::SecretString Url() const {
        return Kestro::SecretString("wss://localhost:" + m_Port + "/?token=t0k3n");
    }

    KestroTest::TempDir m_Dir{"kestro-spice"};
    KestroTest::TestCa m_Ca;
    std::unique_ptr<SslContext> m_Context;
    std::unique_ptr<PeerProcess> m_Peer;
    std::string m_Port;
    std::shared_ptr<BaseEngine> m_Engine = std::make_shared<BaseEngine>("SpiceTest");
    KestroTest::Awaiter m_Events;
    std::shared_ptr<SpiceMainChannel> m_Main;
};

TEST_F(SpiceChannelPeerTest, MainChannelListsSlotsAndUsbRedirCarriesData) {
    StartPeer("s3cret");
    std::mutex mutex;
    std::shared_ptr<SpiceUsbRedirChannel> redir;
    m_Main = std::make_shared<SpiceMainChannel>(
        Url(), Kestro::SecretString("s3cret"),
        [this](const std::shared_ptr<SpiceMainChannel>& main) {
            // Writes each slot as its id followed by "+" when taken and "-" when free, so "list
            // 1-3-" means slots 1 and 3 exist and are both free.
            std::string slots;
            for (const auto& [id, taken] : main->slots()) {
                slots += std::to_string(id) + (taken ? "+" : "-");
            }
            m_Events.Add("list " + slots);
        },
        [this] { m_Events.Add("main stopped"); }, *m_Context);
    m_Engine->Add(std::static_pointer_cast<Channel>(m_Main));
    ASSERT_TRUE(m_Events.WaitFor("list 1-3-"));
    EXPECT_EQ(m_Peer->WaitForLine("ticket-ok "), "1");

    ASSERT_TRUE(KestroTest::RunOnEngine(*m_Engine, [&] {
        // The peer's later "conn=4660" line is this same id in decimal.
        EXPECT_EQ(m_Main->connectionId(), 0x1234u);
        // The factory receives the slot the main channel picked and returns the channel for it;
        // the returned id and the slot map show that slot 1 is now taken.
        const auto id = m_Main->addUsbRedirChannel([&](std::uint8_t slot) {
            auto channel = std::make_shared<SpiceUsbRedirChannel>(
                m_Main->url(), m_Main->ticket(), m_Main->connectionId(), slot,
                [&](const std::uint8_t* data, std::size_t length) {
                    m_Events.Add("vm " + std::string(reinterpret_cast<const char*>(data), length));
                    // The lock orders this use of redir with the factory's assignment to it.
                    std::lock_guard lock(mutex);
                    const std::string answer = "hello-from-host";
                    EXPECT_TRUE(redir->sendUsbRedirData(reinterpret_cast<const std::uint8_t*>(answer.data()),
                                                        answer.size()));
                },
                *m_Context);
            // Takes the same lock as the data callback before storing the channel it reads.
            std::lock_guard lock(mutex);
            redir = channel;
            return channel;
        });
        ASSERT_TRUE(id);
        EXPECT_EQ(*id, 1);
        EXPECT_EQ(m_Main->slots(), (std::map<std::uint8_t, bool>{{1, true}, {3, false}}));
    }));
    ASSERT_TRUE(m_Events.WaitFor("vm hello-from-vm"));
    EXPECT_EQ(m_Peer->WaitForLine("pong usbredir:1 "), "conn=4660");
    EXPECT_EQ(m_Peer->WaitForLine("data 1 "), "hello-from-host");

    ASSERT_TRUE(KestroTest::RunOnEngine(*m_Engine, [&] {
        // Only the channel that holds the slot frees it.
        SpiceUsbRedirChannel other(m_Main->url(), m_Main->ticket(), 0, 1, nullptr, *m_Context);
        EXPECT_FALSE(m_Main->releaseUsbRedirChannel(1, &other));
        EXPECT_TRUE(m_Main->releaseUsbRedirChannel(1, redir.get()));
        EXPECT_FALSE(m_Main->releaseUsbRedirChannel(1, redir.get()));
        EXPECT_EQ(m_Main->slots(), (std::map<std::uint8_t, bool>{{1, false}, {3, false}}));
    }));
    EXPECT_EQ(m_Peer->WaitForLine("closed usbredir:1"), "");
    m_Engine->Remove(std::static_pointer_cast<Channel>(m_Main));
    ASSERT_TRUE(m_Events.WaitFor("main stopped"));
    // Reset after removing it here, so TearDown does not remove the channel again.
    m_Main.reset();
}

TEST_F(SpiceChannelPeerTest, WrongTicketStopsTheChannel) {
    StartPeer("s3cret");
    m_Main = std::make_shared<SpiceMainChannel>(
        Url(), Kestro::SecretString("wrong"),
        [this](const std::shared_ptr<SpiceMainChannel>&) { m_Events.Add("list"); },
        [this] { m_Events.Add("main stopped"); }, *m_Context);
    m_Engine->Add(std::static_pointer_cast<Channel>(m_Main));
    // The peer reports the bad ticket, the channel then stops, and the list callback never runs.
    EXPECT_EQ(m_Peer->WaitForLine("ticket-bad "), "1");
    ASSERT_TRUE(m_Events.WaitFor("main stopped"));
    EXPECT_FALSE(m_Events.Has("list"));
}

}  // namespace
