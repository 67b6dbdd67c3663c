// The control server in process, on an engine, with a fake device manager:
// plain-TCP clients on raw sockets, WebSocket clients from python websockets.

#include "client/kestro_usb_channel.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "client/tests/fake_usb_device_manager.h"
#include "core/base_engine.h"
#include "transport/tests/transport_test_support.h"

namespace {

using KestroUSB::FakeUsbDeviceManager;
using KestroUSB::KestroUsbChannel;
using PeerTest::PeerProcess;
using SdkTransportTest::RawSocket;

std::uint16_t FreePort() {
    // Binding to port 0 lets the kernel pick a free loopback port, and getsockname reads back
    // which one it chose before the socket is closed.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

UsbDevice Device(std::uint8_t bus, std::uint8_t address, std::uint16_t vendor) {
    UsbDevice device;
    device.bus = bus;
    device.address = address;
    device.vendorId = vendor;
    device.productName = "Key";
    return device;
}

template <typename Transport>
class ControlServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The settings file is placed in a scratch directory, so allowed origins and saved devices
        // start from that file rather than the user's.
        Settings::SetDefaultFilePath(m_Dir.File("kestrousb.conf"));
        m_Manager = std::make_shared<FakeUsbDeviceManager>();
        m_Engine = std::make_shared<BaseEngine>("UsbCtl");
        m_Engine->start();
        m_Channel = std::make_shared<KestroUsbChannel<Transport>>(m_Manager, FreePort());
        m_Engine->Add(m_Channel);
        // The channel is meant for the engine thread only, so even its port is read there.
        ASSERT_TRUE(KestroTest::RunOnEngine(*m_Engine, [&] { m_Port = m_Channel->GetListeningPort(); }));
        ASSERT_NE(m_Port, 0);
    }
    void TearDown() override {
        m_Engine->Remove(m_Channel);
        // Draining after Remove lets the channel's close work run before the engine stops.
        KestroTest::DrainEngine(*m_Engine);
        m_Engine->stop();
    }
    std::size_t Count(const std::string& call) {
        std::size_t count = 0;
        for (const auto& c : m_Manager->Calls()) {
            count += c == call ? 1 : 0;
        }
        return count;
    }
    // Polls up to 1000 times, draining the engine between checks, until the fake has recorded the
    // call at least the given number of times.
    bool WaitForCall(const std::string& call, std::size_t times = 1) {
        for (int i = 0; i < 1000; ++i) {
            if (Count(call) >= times) {
                return true;
            }
            KestroTest::DrainEngine(*m_Engine);
        }
        return false;
    }

    PeerTest::ScratchDir m_Dir;
    std::shared_ptr<FakeUsbDeviceManager> m_Manager;
    std::shared_ptr<BaseEngine> m_Engine;
    std::shared_ptr<KestroUsbChannel<Transport>> m_Channel;
    std::uint16_t m_Port = 0;
};

using PlainControlTest = ControlServerTest<Tcp>;
using WebsocketControlTest = ControlServerTest<WebSocket<Tcp>>;

std::string ReadFor(RawSocket& socket, const std::string& expected) {
    // Reads until the expected text appears and returns everything read so far, so an equality
    // check also proves that nothing extra came before it.
    return socket.ReadUntil([&](const std::string& bytes) { return bytes.find(expected) != std::string::npos; });
}

TEST_F(PlainControlTest, SplitAndCoalescedRequestsAreAnsweredInOrder) {
    RawSocket socket(m_Port);
    // A recorded "sync" shows the client has been opened, since sync runs in
    // OnClientTransportOpen.
    ASSERT_TRUE(WaitForCall("sync"));
    socket.Write(R"({"cmd":)");
    socket.Write(R"("list"})");
    socket.Write(R"({"cmd":"disconnect"} {"cmd":"list"})");
    // Three replies in request order: the object split over two writes, then the two that shared
    // one write.
    const std::string expected = R"({"cmd":"list","success":true})"
                                 R"({"cmd":"disconnect","success":true})"
                                 R"({"cmd":"list","success":true})";
    EXPECT_EQ(ReadFor(socket, expected), expected);
}

TEST_F(PlainControlTest, CommandTable) {
    struct Case {
        std::string request;
        std::string reply;
    };
    // Serialized keys come out in sorted order, so the success reply reads addr, bus, cmd, success
    // rather than the order the handler built it.
    const Case cases[] = {
        {R"({"cmd":"forward","usb":{"bus":1,"address":300}})", R"({"cmd":"forward","err":"bus or addres invalid","success":false})"},
        {R"({"cmd":"forward","usb":{"bus":1}})", R"({"cmd":"forward","err":"bus or addres invalid","success":false})"},
        {R"({"cmd":"unforward","usb":{"bus":1,"address":255}})", R"({"cmd":"unforward","err":"bus or addres invalid","success":false})"},
        {R"({"cmd":"forward"})", R"({"cmd":"forward","err":"[json.exception.out_of_range.403] key 'usb' not found","success":false})"},
        {R"({"cmd":"forward","usb":{"bus":1,"address":"4"}})", R"({"cmd":"forward","err":"[json.exception.type_error.302] type must be number, but is string","success":false})"},
        {R"({"cmd":"forward","usb":{"bus":1,"address":4}})", R"({"addr":4,"bus":1,"cmd":"forward","success":true})"},
        {R"({"cmd":"unforward","usb":{"bus":2,"address":5}})", R"({"addr":5,"bus":2,"cmd":"unforward","success":true})"},
        {R"({"cmd":"connect","ip":"10.0.0.1","port":27000,"token":"t0ken-secret"})", R"({"cmd":"connect","ip":"10.0.0.1","port":27000,"success":true})"},
        {R"({"cmd":"connect","ip":"10.0.0.1","port":65536})", R"({"cmd":"connect","err":"invalid ip/port","success":false})"},
        {R"({"cmd":"connect","miraboleUrl":"http://10.0.0.1/27"})", R"({"cmd":"connect","err":"invalid ip/port","success":false})"},
        {R"({"cmd":"clear-saved-devices"})", R"({"cmd":"clear-saved-devices","success":true})"},
    };
    RawSocket socket(m_Port);
    std::string all;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        socket.Write(c.request);
        // Replies accumulate, so each round checks the whole stream so far and an unexpected extra
        // reply breaks the match.
        all += c.reply;
        EXPECT_EQ(ReadFor(socket, all), all);
    }
    // Bus 1 address 4 reaches the manager as id 260, and bus 2 address 5 as 517; the rejected
    // requests never reach it.
    EXPECT_EQ(Count("forward 260"), 1u);
    EXPECT_EQ(Count("unforward 517"), 1u);
    // This checks, through the fake's record of all four arguments, what the ip/port connect
    // passed to the manager, token included, and that it happened once.
    EXPECT_EQ(Count("connect legacy https://10.0.0.1/27  t0ken-secret"), 1u);
}

TEST_F(PlainControlTest, HttpRequestClosesWithoutTouchingSettings) {
    {
        Settings settings;
        // One saved device is stored so the test can show that clear-saved-devices never ran.
        settings.setUsbDevices({{"Key", 1, 2}});
    }
    RawSocket socket(m_Port);
    // The "P" of POST is not a JSON object, so the splitter fails on it and the embedded
    // clear-saved-devices body is never handled.
    socket.Write("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                 "Content-Length: 29\r\n\r\n{\"cmd\":\"clear-saved-devices\"}");
    bool closed = false;
    EXPECT_EQ(socket.ReadToClose(&closed), "");
    EXPECT_TRUE(closed);
    EXPECT_EQ(Settings().getUsbDevices().size(), 1u);
}

TEST_F(PlainControlTest, SeventeenthClientIsClosedAndLastClientDisconnects) {
    std::vector<std::unique_ptr<RawSocket>> sockets;
    // The test expects the server to take sixteen open clients and to close a seventeenth at once.
    for (int i = 0; i < 16; ++i) {
        sockets.push_back(std::make_unique<RawSocket>(m_Port));
    }
    ASSERT_TRUE(WaitForCall("sync", 16));
    RawSocket extra(m_Port);
    bool closed = false;
    extra.ReadToClose(&closed);
    EXPECT_TRUE(closed);
    // The first client is still served after the extra one was refused.
    sockets.front()->Write(R"({"cmd":"list"})");
    EXPECT_EQ(ReadFor(*sockets.front(), R"({"cmd":"list","success":true})"), R"({"cmd":"list","success":true})");
    // Closing every socket makes the last open client leave, which disconnects the manager.
    sockets.clear();
    EXPECT_TRUE(WaitForCall("disconnect"));
}

TEST_F(PlainControlTest, ListAndPushesCarryTheDevices) {
    // Ids 260 and 517 match bus*256+address. Only the first device has the vendor that the fake
    // allows to be forced.
    m_Manager->devices = {{260, Device(1, 4, 0x1234), true}, {517, Device(2, 5, 0x9999), false}};
    RawSocket first(m_Port);
    RawSocket second(m_Port);
    ASSERT_TRUE(WaitForCall("sync", 2));
    first.Write(R"({"cmd":"list"})");
    const std::string list = ReadFor(first, R"("success":true})");
    const auto reply = nlohmann::json::parse(list);
    ASSERT_EQ(reply["list"].size(), 2u);
    EXPECT_EQ(reply["list"][0]["allowed_forced"], true);
    EXPECT_EQ(reply["list"][1]["allowed_forced"], false);
    // The serialized device is expected to have thirteen fields.
    EXPECT_EQ(reply["list"][0]["dev"].size(), 13u);
    ASSERT_TRUE(KestroTest::RunOnEngine(*m_Engine, [&] {
        // Both events are pushed to both clients in this order, so the device push is found before
        // the disconnect.
        m_Channel->OnDeviceArrived(Device(2, 5, 0x9999));
        m_Channel->OnDisconnected(KestroUSB::DisconnectReason::BSOD);
    }));
    for (RawSocket* socket : {&first, &second}) {
        const std::string pushed = ReadFor(*socket, R"({"cmd":"disconnected","err":"BSOD"})");
        EXPECT_NE(pushed.find(R"("cmd":"device-arrived")"), std::string::npos);
        EXPECT_NE(pushed.find(R"("device":{"address":5,)"), std::string::npos);
    }
}

TEST_F(PlainControlTest, ClientThatStopsReadingIsClosedAtTheCap) {
    RawSocket lazy(m_Port);
    int size = 1 << 12;
    // A small receive buffer on a client that never reads lets its backlog build up quickly.
    setsockopt(lazy.fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    RawSocket reader(m_Port);
    ASSERT_TRUE(WaitForCall("sync", 2));
    UsbDevice big = Device(1, 1, 1);
    // The 60000-byte serial appears twice in each push, once in "list" and once in "device". Each
    // push is therefore over 120000 bytes, and after round r the reader has at least 120000*(r+1).
    big.serial = std::string(60000, 's');
    m_Manager->devices = {{257, big, false}};
    // Enough to fill both kernel buffers (several MiB on loopback) and then
    // the daemon's own queue.
    constexpr int kRounds = 200;
    for (int round = 0; round < kRounds; ++round) {
        ASSERT_TRUE(KestroTest::RunOnEngine(*m_Engine, [&] { m_Channel->OnDeviceArrived(big); }));
        reader.ReadUntil([&](const std::string& bytes) { return bytes.size() >= 120000u * (round + 1); });
    }
    std::size_t open = 0;
    ASSERT_TRUE(KestroTest::RunOnEngine(*m_Engine, [&] { open = m_Channel->GetOpenClientCount(); }));
    // Only the reader is left open, so the lazy client was closed when its backlog hit the
    // server's cap.
    EXPECT_EQ(open, 1u);
    reader.Write(R"({"cmd":"disconnect"})");
    EXPECT_NE(ReadFor(reader, R"({"cmd":"disconnect","success":true})").find(R"({"cmd":"disconnect","success":true})"),
              std::string::npos);
}

TEST_F(WebsocketControlTest, GreetingRepliesAndForeignOrigin) {
    PeerProcess client({"/usr/bin/python3", PeerTest::PeerScript("websocket_peer.py"), "client", "--port",
                        std::to_string(m_Port)});
    bool found = false;
    // The greeting arrives before any request has been sent.
    EXPECT_EQ(client.WaitForLine("text ", &found),
              R"({"available-cmd":["list","forward","unforward","connect","disconnect","clear-saved-devices"],"version":"4.6.2"})");
    client.Write("send {\"cmd\":\"list\"}\n");
    client.WaitForLine(R"(text {"cmd":"list","success":true})", &found);
    EXPECT_TRUE(found);
    PeerProcess evil({"/usr/bin/python3", PeerTest::PeerScript("websocket_peer.py"), "client", "--port",
                      std::to_string(m_Port), "--origin", "https://evil.example"});
    // An origin outside the allowed list is refused with status 403 during the upgrade, and a
    // refused client never counts as open.
    EXPECT_EQ(evil.WaitForLine("refused ", &found), "403");
    ASSERT_TRUE(KestroTest::RunOnEngine(*m_Engine, [&] { m_Channel->OnConnected(); }));
    client.WaitForLine(R"(text {"cmd":"connected"})", &found);
    EXPECT_TRUE(found);
    client.Write("close 1000\n");
    // The only open client closes normally, so the manager is disconnected.
    EXPECT_EQ(client.WaitForLine("closed ", &found), "1000");
    EXPECT_TRUE(WaitForCall("disconnect"));
}

TEST(ControlServerPortsTest, TenTakenPortsFailThenOneTryOfTheBase) {
    // Ten consecutive ports held by the test.
    std::vector<int> held;
    std::uint16_t base = 0;
    // Up to twenty tries to find ten consecutive bindable ports. The held sockets are released and
    // the search starts again whenever one port in the run is taken.
    for (int attempt = 0; attempt < 20 && held.size() < 10; ++attempt) {
        for (const int fd : held) {
            close(fd);
        }
        held.clear();
        base = FreePort();
        for (int i = 0; i < 10 && base + i < 65536; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<std::uint16_t>(base + i));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 1) != 0) {
                close(fd);
                break;
            }
            held.push_back(fd);
        }
    }
    ASSERT_EQ(held.size(), 10u);
    PeerTest::ScratchDir dir;
    Settings::SetDefaultFilePath(dir.File("kestrousb.conf"));
    auto manager = std::make_shared<FakeUsbDeviceManager>();
    auto engine = std::make_shared<BaseEngine>("UsbPorts");
    engine->start();
    auto channel = std::make_shared<KestroUsbChannel<Tcp>>(manager, base);
    // The probe channel gives CallCb a live channel to run the work under, so start and stop
    // execute on the engine loop.
    auto anchor = std::make_shared<KestroTest::ProbeChannel>();
    auto onLoop = [&](const std::function<void(uv_loop_s*)>& work) {
        std::promise<void> done;
        engine->CallCb(std::weak_ptr<Channel>(anchor), BaseEngine::LoopFunction([&](uv_loop_s* loop) {
                           work(loop);
                           done.set_value();
                       }));
        // The wait is bounded, so a stuck loop fails the test instead of hanging it.
        ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    };
    bool started = true;
    // The base and its nine retry ports are all held, so the start fails after nine retries and
    // stop removes the callback.
    onLoop([&](uv_loop_s* loop) { started = channel->start(loop); });
    EXPECT_FALSE(started);
    EXPECT_EQ(channel->GetPortRetries(), 9);
    EXPECT_TRUE(manager->callbacks.empty());
    // Only the base port is freed. The retry count is already nine, so the second start succeeds
    // only because it tries the base port again.
    close(held.front());
    onLoop([&](uv_loop_s* loop) { started = channel->start(loop); });
    EXPECT_TRUE(started);
    std::uint16_t port = 0;
    onLoop([&](uv_loop_s*) {
        port = channel->GetListeningPort();
        channel->stop();
    });
    EXPECT_EQ(port, base);
    for (std::size_t i = 1; i < held.size(); ++i) {
        close(held[i]);
    }
    engine->stop();
}

}  // namespace
