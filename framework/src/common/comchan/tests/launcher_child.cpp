// The client end of the launcher tests: runs the launcher channel on the
// descriptor named by NODE_CHANNEL_FD and answers each command with a
// notification, so that the launcher can check what arrived:
//   started                    once the channel is started
//   action {data}              an "action" command, with its data
//   value {code, value}        the value command
//   colorSpace {full}          the colour-space command
//   quit {}                    "quit"; the program then ends (exit 0)
//   sendFailed {type}          an answer that could not be sent (too long)
// The program also ends (exit 0) when the channel stops (launcher gone).
// Exit 3: no valid launcher descriptor. Usage: launcher_child [heartbeatMs]
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>

#include "comchan/com_chan_channel.h"
#include "comchan/launcher_descriptor.h"
#include "core/base_engine.h"

int main(int argc, char** argv) {
    const auto descriptor = QOZ::ReadLauncherDescriptor();
    if (!descriptor) {
        return 3;
    }
    const std::uint32_t heartbeatMs =
        argc > 1 ? static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10)) : ComChanChannel::kHeartbeatPeriodMs;

    std::mutex mutex;
    std::condition_variable wake;
    bool done = false;
    auto finish = [&] {
        std::lock_guard lock(mutex);
        done = true;
        wake.notify_all();
    };

    std::weak_ptr<ComChanChannel> weak;
    auto reply = [&weak](const std::string& type, const nlohmann::json& args) {
        if (auto channel = weak.lock()) {
            if (!channel->SendNotification(type, args)) {
                channel->SendNotification("sendFailed", {{"type", type}});
            }
        }
    };
    auto channel = std::make_shared<ComChanChannel>(
        *descriptor,
        [&](const Channel::State& state) {
            if (state == Channel::State::Running) {
                reply("started", nlohmann::json::object());
            } else if (state == Channel::State::Stopped) {
                finish();
            }
        },
        [&](const nlohmann::json& data) { reply("action", {{"data", data}}); }, heartbeatMs);
    weak = channel;
    channel->m_OnValue = [&](std::uint8_t code, int value) { reply("value", {{"code", code}, {"value", value}}); };
    channel->m_OnColorSpace = [&](bool full) { reply("colorSpace", {{"full", full}}); };
    channel->m_OnQuit = [&] {
        reply("quit", nlohmann::json::object());
        finish();
    };

    auto engine = std::make_shared<BaseEngine>("Com Chan");
    engine->start();
    engine->Add(channel);
    {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return done; });
    }
    engine->Remove(channel);
    engine->stop();
    return 0;
}
