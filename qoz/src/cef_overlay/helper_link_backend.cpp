/*
 * Runs the overlay browser in a separate helper process and drives it over one BrowserIpcChannel.
 * Initialize spawns the helper, or InitializeWithLink takes a descriptor that is already
 * connected; both go through StartLink, which creates the message pump and the channel and then
 * blocks until the helper sends "hello". From then on the pump calls DoMessageLoopWork, which
 * drains incoming frames in bounded passes, sends control records to HandleControl and page
 * messages to the dispatcher, and paces the "beginFrame" requests. When the link ends,
 * HandleLinkEnd records how the helper ended and reports it, and the next CreateBrowser starts a
 * fresh helper.
 */
#include "cef_overlay/helper_link_backend.h"

#include <sys/wait.h>

#include "cef_overlay/cef_command_dispatcher.h"
#include "cef_overlay/cef_kestro_message_pump.h"
#include "logger/logger.h"
#include "platform/browser/cef_frame.h"

namespace QOZ {

using KestroPlatform::BrowserIpcChannel;
using KestroPlatform::CefProcessMessage;
using KestroPlatform::CefRefPtr;
using KestroPlatform::FrameKind;

// The limit counts input bytes, so the output can reach four times the limit plus three. Example
// with limit 4 and the input "ab\ncd" (five bytes): a, b, the newline as \x0a, then c, followed by
// "..." because the input is longer than the limit.
std::string EscapeConsoleLine(const std::string& text, std::size_t limit) {
    std::string out;
    for (std::size_t i = 0; i < text.size() && i < limit; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\x";
            // The high nibble comes first, then the low one: a newline (0x0a) gives '0', then 'a'.
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    if (text.size() > limit) {
        out += "...";
    }
    return out;
}

// Nothing starts here. Only a reference to the loop is kept, so the loop must outlive the backend.
HelperLinkBackend::HelperLinkBackend(KestroPlatform::MainLoop& loop, std::weak_ptr<AppInterface> app,
                                     HelperLinkSettings settings)
    : loop(loop), app(std::move(app)), settings(std::move(settings)) {}

HelperLinkBackend::~HelperLinkBackend() { Shutdown(); }

// Only checks that both programs exist and can be run; nothing is spawned. The log line names just
// the missing ones and leaves the others' slots empty.
bool HelperLinkBackend::InitPlatform() {
    const bool browserOk = KestroPlatform::IsExecutableFile(settings.browserPath);
    const bool helperOk = KestroPlatform::IsExecutableFile(settings.helperPath);
    if (!browserOk || !helperOk) {
        KLOG_ERROR("Overlay browser unavailable: {} {}", browserOk ? "" : "no browser program",
                   helperOk ? "" : "no helper program");
    }
    return browserOk && helperOk;
}

bool HelperLinkBackend::Initialize(const CefOverlayConfig& overlayConfig) {
    int fd = -1;
    // On success, Spawn fills fd with this side's end of the link to the helper.
    if (!process.Spawn(settings.helperPath, settings.helperArguments, fd)) {
        KLOG_ERROR("Overlay helper could not be started");
        return false;
    }
    return StartLink(fd, overlayConfig);
}

bool HelperLinkBackend::InitializeWithLink(int viewerFd, const CefOverlayConfig& overlayConfig) {
    return StartLink(viewerFd, overlayConfig);
}

bool HelperLinkBackend::StartLink(int viewerFd, const CefOverlayConfig& overlayConfig) {
    config = overlayConfig;
    // The callbacks capture weak pointers, so a pump firing after the backend is gone does
    // nothing. weak_from_this needs the backend to be owned by a shared_ptr; otherwise the lock
    // always fails and DoMessageLoopWork never runs.
    std::weak_ptr<HelperLinkBackend> weak = weak_from_this();
    pump = std::make_shared<CefKestroMessagePump>(loop, [weak] {
        if (const auto self = weak.lock()) {
            self->DoMessageLoopWork();
        }
    });
    std::weak_ptr<CefKestroMessagePump> weakPump = pump;
    // This callback runs on the channel's reader thread. It captures the shared WakeState rather
    // than this, so it stays valid after the backend is gone. It raises the wake count under the
    // lock, wakes the hello wait below, and asks the pump for a pass right away.
    channel = std::make_shared<BrowserIpcChannel>(viewerFd, [state = wake, weakPump] {
        {
            std::lock_guard guard(state->lock);
            ++state->wakes;
        }
        state->woken.notify_all();
        if (const auto p = weakPump.lock()) {
            p->OnScheduleMessagePumpWork(0);
        }
    });
    if (!channel->Start()) {
        // Dropping the failed channel means later calls see no channel and send nothing.
        channel.reset();
        return false;
    }
    // The helper answers "hello" once its browser runs.
    const auto deadline = std::chrono::steady_clock::now() + settings.helloWait;
    while (!helloSeen) {
        // The wake count is read before draining. A wake that lands during Drain changes the
        // count, so the wait below returns at once instead of sleeping through records that have
        // already arrived.
        uint64_t seen = 0;
        {
            std::lock_guard guard(wake->lock);
            seen = wake->wakes;
        }
        for (auto& incoming : channel->Drain(kMaxMessagesPerPass)) {
            // Anything that comes before hello, page messages included, is counted as bad and
            // thrown away.
            if (incoming.kind == FrameKind::Control && incoming.message->GetName() == "hello") {
                helloSeen = true;
            } else {
                ++counters.badRecords;
            }
        }
        if (helloSeen) {
            break;
        }
        if (channel->GetState() != BrowserIpcChannel::State::Open) {
            KLOG_ERROR("Overlay helper ended before it was ready");
            return false;
        }
        std::unique_lock guard(wake->lock);
        // The deadline is fixed once before the loop, so helloWait bounds the whole handshake and
        // not each wait. wait_until returns false only when the deadline passes with the count
        // unchanged.
        if (!wake->woken.wait_until(guard, deadline, [&] { return wake->wakes != seen; })) {
            KLOG_ERROR("Overlay helper did not answer within {} ms", settings.helloWait.count());
            return false;
        }
    }
    // One pass is asked for now, so records that arrived together with hello, or just after it,
    // get handled without waiting for another wake.
    pump->OnScheduleMessagePumpWork(0);
    return true;
}

std::shared_ptr<CefKestroPainter> HelperLinkBackend::CreatePainter(const std::shared_ptr<VideoRenderer>& renderer,
                                                                   const std::string& resourcesPath, bool hardware) {
    // Gives null when no factory is set.
    return settings.painterFactory ? settings.painterFactory(renderer, resourcesPath, hardware) : nullptr;
}

void HelperLinkBackend::SendControl(const CefRefPtr<CefProcessMessage>& record) {
    // With no channel, the record is silently dropped.
    if (channel) {
        channel->Send(*record, FrameKind::Control);
    }
}

bool HelperLinkBackend::CreateBrowser(const CefOverlayConfig& overlayConfig, bool hardware, float scaleFactor,
                                      std::weak_ptr<CefBrowserEvents> sink) {
    // A restart happens only when there is a helper path to spawn. A link handed in through
    // InitializeWithLink is not restarted, and the state check below then fails.
    if (linkEnded && !settings.helperPath.empty()) {
        // The helper of the last browser is gone: a new one serves this one.
        KLOG_INFO("Overlay helper restarting");
        Shutdown();
        linkEnded = false;
        helloSeen = false;
        // A failed restart leaves everything shut down with linkEnded set, so the next
        // CreateBrowser tries again.
        if (!Initialize(overlayConfig)) {
            Shutdown();
            linkEnded = true;
            return false;
        }
    }
    if (!channel || channel->GetState() != BrowserIpcChannel::State::Open) {
        return false;
    }
    config = overlayConfig;
    scale = scaleFactor;
    events = std::move(sink);
    auto record = CefProcessMessage::Create("createBrowser");
    auto list = record->GetArgumentList();
    list->SetString(0, config.url);
    list->SetString(1, config.origin);
    list->SetBool(2, hardware);
    list->SetDouble(3, scale);
    SendControl(record);
    // browser is set before "afterCreated" arrives; the dispatcher is only created when that
    // record comes.
    browser = true;
    closeConfirmed = false;
    // Clearing this lets the next pass send a frame request at the normal 33 ms spacing.
    frameOutstanding = false;
    return true;
}

void HelperLinkBackend::CloseBrowser() {
    if (!browser) {
        return;
    }
    // The dispatcher goes first, so page messages still queued for the old browser are counted as
    // arriving without a browser instead of being handled.
    dispatcher.reset();
    browser = false;
    if (channel && channel->GetState() == BrowserIpcChannel::State::Open) {
        SendControl(CefProcessMessage::Create("closeBrowser"));
    } else {
        // With no open link, nothing will confirm the close, so it counts as confirmed at once.
        closeConfirmed = true;
    }
}

void HelperLinkBackend::WasResized() {
    const auto sink = events.lock();
    if (!sink || !browser) {
        return;
    }
    // The size comes from the sink's current view, and the scale is the one stored by
    // CreateBrowser.
    const CefRect rect = sink->GetViewRect();
    auto record = CefProcessMessage::Create("viewRect");
    auto list = record->GetArgumentList();
    list->SetInt(0, rect.width);
    list->SetInt(1, rect.height);
    list->SetDouble(2, scale);
    SendControl(record);
}

void HelperLinkBackend::DoMessageLoopWork() {
    if (!channel) {
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    std::size_t handled = 0;
    // One frame is taken at a time, so both bounds hold: at most 64 records or about 4 ms per
    // pass, whichever comes first.
    while (handled < kMaxMessagesPerPass && std::chrono::steady_clock::now() - start < kMaxPassTime) {
        auto batch = channel->Drain(1);
        if (batch.empty()) {
            break;
        }
        ++handled;
        auto& incoming = batch.front();
        if (incoming.kind == FrameKind::Control) {
            HandleControl(*incoming.message);
        } else if (dispatcher) {
            dispatcher->OnProcessMessageReceived(incoming.message);
        } else {
            ++counters.pageMessagesWithoutBrowser;
        }
    }
    // Hitting the count cap means more may be waiting, so another pass is scheduled right away
    // instead of waiting for the reader thread to wake the pump.
    if (handled == kMaxMessagesPerPass && pump) {
        pump->OnScheduleMessagePumpWork(0);
    }
    // The link's end is checked only after draining, so records sent just before the close are
    // still handled.
    if (channel->GetState() != BrowserIpcChannel::State::Open) {
        HandleLinkEnd();
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    // While a request is outstanding, the next one goes out only after 1000 ms without a paint, as
    // a retry; otherwise requests go out 33 ms apart. Example: a request at time t is answered at
    // t+10 ms, and the next request goes out at t+33 ms.
    const bool due = frameOutstanding ? now - lastFrameRequest >= kFrameRequestTimeout
                                      : now - lastFrameRequest >= kFrameInterval;
    if (browser && due) {
        SendControl(CefProcessMessage::Create("beginFrame"));
        frameOutstanding = true;
        lastFrameRequest = now;
        ++counters.framesRequested;
    }
}

void HelperLinkBackend::HandleControl(const CefProcessMessage& record) {
    const std::string& name = record.GetName();
    const auto& list = *record.GetArgumentList();
    if (name == "afterCreated" && browser) {
        // The dispatcher sends page messages back over the same channel and is bound to the origin
        // from config. An "afterCreated" that arrives after CloseBrowser is ignored.
        dispatcher = std::make_unique<CefCommandDispatcher>(std::make_shared<KestroPlatform::ChannelFrame>(channel),
                                                            app, config.origin);
        WasResized();
    } else if (name == "browserClosed") {
        closeConfirmed = true;
    } else if (name == "paint" && list.GetSize() == 3 && list.GetType(0) == KestroPlatform::VTYPE_INT &&
               list.GetType(1) == KestroPlatform::VTYPE_INT && list.GetType(2) == KestroPlatform::VTYPE_BINARY) {
        const int32_t width = list.GetInt(0);
        const int32_t height = list.GetInt(1);
        const auto* pixels = std::get_if<KestroPlatform::CefBinary>(&list.GetValue(2)->data);
        // Four bytes per pixel: a 1920 by 1080 frame must be exactly 8294400 bytes. The 16384 cap
        // on each side keeps the product well within size_t.
        const bool sane = width > 0 && height > 0 && width <= kMaxFrameSide && height <= kMaxFrameSide &&
                          pixels->size() == static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
        // Any paint answers the outstanding request, even one that is rejected, so the frame clock
        // goes back to the normal interval instead of the 1000 ms retry.
        frameOutstanding = false;
        if (!sane) {
            ++counters.badRecords;
            return;
        }
        // A frame that arrives after the close, or after the sink is gone, is dropped and not
        // counted.
        if (const auto sink = events.lock(); sink && browser) {
            ++counters.framesPainted;
            sink->OnPaint(pixels->data(), width, height);
        }
    } else if (name == "acceleratedPaint") {
        frameOutstanding = false;
        if (const auto sink = events.lock(); sink && browser) {
            sink->OnAcceleratedPaint();
        }
    } else if (name == "console" && list.GetSize() == 2 && list.GetType(1) == KestroPlatform::VTYPE_STRING) {
        // Only console records with two arguments and text at position 1 reach the log; any other
        // console record falls through to the bad count.
        LogConsole(list.GetInt(0), list.GetString(1));
    } else if (name != "hello" && name != "afterCreated") {
        // A late "hello", and an "afterCreated" with no browser, are ignored without being
        // counted; any other unknown or malformed record counts as bad.
        ++counters.badRecords;
    }
}

void HelperLinkBackend::LogConsole(int32_t level, const std::string& text) {
    const auto now = std::chrono::steady_clock::now();
    // The counting windows are one second long, and each starts at the first line after the
    // previous window ran out. With a limit of 10, the 11th line inside a window is dropped and
    // counted.
    if (now - consoleWindow >= std::chrono::seconds(1)) {
        consoleWindow = now;
        consoleLines = 0;
    }
    if (++consoleLines > kMaxConsoleLinesPerSecond) {
        ++counters.consoleDropped;
        return;
    }
    KLOG_DEBUG("Overlay page console ({}): {}", level, EscapeConsoleLine(text, kMaxConsoleLine));
}

void HelperLinkBackend::HandleLinkEnd() {
    // Runs once per link; only a restart in CreateBrowser clears linkEnded.
    if (linkEnded) {
        return;
    }
    linkEnded = true;
    const bool untrusted = channel->GetState() == BrowserIpcChannel::State::Untrusted;
    std::string why = untrusted ? std::string("helper link broken (") +
                                      std::string(KestroPlatform::WireErrorName(channel->LastError())) + ")"
                                : "helper link closed";
    if (process.Pid() > 0) {
        // When the channel reports itself untrusted, the helper is killed at once, without waiting
        // for its exit.
        if (untrusted) {
            process.Kill();
            why += ", helper stopped";
        } else {
            int status = 0;
            // The link ends as the helper exits: a short wait gets its status.
            if (process.WaitExit(kExitWaitMs, status)) {
                // The reason then ends in either ", exit status 1" or ", signal 9", depending on
                // how the helper ended.
                why += WIFEXITED(status) ? ", exit status " + std::to_string(WEXITSTATUS(status))
                                         : ", signal " + std::to_string(WTERMSIG(status));
            } else {
                process.Kill();
                why += ", helper stopped";
            }
        }
    }
    dispatcher.reset();
    const bool hadBrowser = browser;
    browser = false;
    // Nothing will confirm the close any more, so it is marked confirmed for whoever waits on
    // IsCloseConfirmed.
    closeConfirmed = true;
    // Only a sink that had a browser hears about the loss; in every other case the reason goes to
    // the log.
    if (const auto sink = events.lock(); sink && hadBrowser) {
        sink->OnBrowserLost(why);
    } else {
        KLOG_ERROR("Overlay {}", why);
    }
}

void HelperLinkBackend::Shutdown() {
    // Also runs from the destructor and before a restart, on state that may be only partly set up;
    // each reset does nothing on an empty pointer. The dispatcher and the pump go before the
    // channel.
    dispatcher.reset();
    pump.reset();
    // The helper sees its link end and leaves; Stop makes sure it did.
    channel.reset();
    process.Stop();
}

}  // namespace QOZ
