// What the streamer sends on the control channel, after TLS: the stream goes
// through the channel's own frame rules and dispatcher, as the TLS part feeds
// them. One request of every kind waits for its reply; each parsed envelope is
// also dispatched once more with its id folded onto those requests, so that
// replies meet a waiting task whatever ids the input carries.
#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "ctrlchanv2/control_message.h"
#include "ctrlchanv2/ssl_ctrl_chan_v2.h"
#include "network/data_block_factory.h"

namespace {

constexpr std::uint64_t kTaskKinds = 14;

SslContext& Context() {
    static SslContext context(TLS_client_method());
    return context;
}

CtrlChanV2Callbacks Callbacks() {
    CtrlChanV2Callbacks callbacks;
    callbacks.onNotify = [](ControlNotification) {};
    callbacks.onNotifyResolution = [](unsigned, const Settings::ScreenConfiguration&,
                                      const std::vector<Settings::ScreenConfiguration>&) {};
    callbacks.onNotifyVideoCommand = [](unsigned, unsigned, float) {};
    callbacks.onNotifyVR = [](ControlNotificationVR) {};
    callbacks.onNotifyFileTransfer = [](const std::vector<std::string>&) {};
    callbacks.onNotifyChannelDown = [](const std::vector<std::tuple<StreamType, unsigned>>&) {};
    return callbacks;
}

std::unique_ptr<ControlProto::Message> Message() {
    return std::make_unique<ControlProto::Message>(MakeRequestEnvelope("1", "fuzz"));
}

// One waiting request of each class; returns the id of the first.
std::uint64_t StoreTasks(CtrlChanV2Dispatcher& dispatcher) {
    auto failed = [](std::int32_t) {};
    std::vector<std::unique_ptr<ControlTask>> tasks;
    tasks.push_back(std::make_unique<ControlTask>(Message()));
    tasks.push_back(std::make_unique<VersionControlTask>(Message(), [](const StreamerVersion&) {}, failed));
    tasks.push_back(std::make_unique<StatisticsControlTask>(Message(), [](const QuendorStats&) {}, failed));
    tasks.push_back(std::make_unique<AuthControlTask>(Message(), [](const AuthenticationResult&) {}, failed));
    tasks.push_back(std::make_unique<RestartControlTask>(Message(), [] {}, failed));
    tasks.push_back(std::make_unique<HidStatusControlTask>(Message(), [](const HidStatus&) {}, failed));
    tasks.push_back(std::make_unique<FlushControlTask>(Message(), [] {}, failed));
    tasks.push_back(std::make_unique<RegisterSessionControlTask>(Message(), [](const ControlSession&) {}, failed));
    tasks.push_back(std::make_unique<UnregisterSessionControlTask>(
        Message(), [](const std::vector<UnregisteredStream>&) {}, failed, 3, 1));
    tasks.push_back(std::make_unique<DisplayConfigControlTask>(Message(), [](const DisplayConfigResult&) {}, failed));
    tasks.push_back(std::make_unique<UpdateControlTask>(Message(), [](bool, bool) {}, failed));
    tasks.push_back(std::make_unique<EncryptionControlTask>(Message(), [](const ReceiveEncryption&) {}, failed));
    tasks.push_back(std::make_unique<UpdateSessionControlTask>(Message(), [](const ControlSession&) {}, failed));
    tasks.push_back(std::make_unique<InitVRControlTask>(Message(), [](InitVRStatusReturnCode) {}, failed));
    const std::uint64_t first = tasks.front()->id();
    for (auto& task : tasks) {
        dispatcher.Store(std::move(task));
    }
    return first;
}

// Forwards the frame rules to the channel and dispatches a second, re-aimed
// copy of every envelope.
class Observer : public DataBlockFactory::Observer {
  public:
    Observer(SslCtrlChanV2& channel, std::uint64_t firstTask) : m_Channel(channel), m_FirstTask(firstTask) {}
    std::int64_t GetHeaderSize(std::uint8_t firstByte) override { return m_Channel.GetHeaderSize(firstByte); }
    std::int64_t GetBodySize(const std::uint8_t* header, std::size_t size) override {
        return m_Channel.GetBodySize(header, size);
    }
    bool IsHeaderValid(const std::uint8_t* header, std::size_t size) override {
        return m_Channel.IsHeaderValid(header, size);
    }
    bool OnDataBlockCompleted(const std::uint8_t* block, std::size_t size) override {
        const bool result = m_Channel.OnDataBlockCompleted(block, size);
        if (size >= kControlFrameHeaderSize) {
            if (auto message = DecodeControlMessage(block + kControlFrameHeaderSize, size - kControlFrameHeaderSize)) {
                message->set_id(m_FirstTask + message->id() % kTaskKinds);
                m_Channel.Dispatcher().OnCtrlMessageReceived(*message);
            }
        }
        return result;
    }

  private:
    SslCtrlChanV2& m_Channel;
    std::uint64_t m_FirstTask;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto channel = std::make_shared<SslCtrlChanV2>(
        "localhost", 7011, std::shared_ptr<SslContext>(&Context(), [](SslContext*) {}), "1", "fuzz", Callbacks());
    Observer observer(*channel, StoreTasks(channel->Dispatcher()));
    DataBlockFactory factory(&observer, 1024);
    if (size > 0) {
        (void)factory.pushData(data, size);
    }
    channel->Dispatcher().ExpireOverdue(0);
    return 0;
}
