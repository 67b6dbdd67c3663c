/*
 * Runs the viewer's side of the helper link. A reader thread started by Start cuts received bytes
 * into frames with FrameDecoder, decodes each payload, queues accepted messages under lock and
 * calls wake; the owner takes them with Drain. Send writes whole frames from any thread. State
 * leaves Open only through SetState, and the first recorded WireError is kept for LastError.
 */
#include "platform/browser/ipc_channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace KestroPlatform {

BrowserIpcChannel::BrowserIpcChannel(int fd, std::function<void()> wake) : fd(fd), wake(std::move(wake)) {}

BrowserIpcChannel::~BrowserIpcChannel() {
    // stopping is set before the shutdown so the reader, when recv then returns, leaves without
    // reporting Closed; the descriptor is closed only after the join so the reader never uses a
    // closed or reused number.
    stopping.store(true, std::memory_order_release);
    if (fd >= 0) {
        // Wakes the reader out of poll/recv.
        ::shutdown(fd, SHUT_RDWR);
    }
    if (reader.joinable()) {
        reader.join();
    }
    if (fd >= 0) {
        ::close(fd);
    }
}

bool BrowserIpcChannel::Start() {
    if (reader.joinable() || fd < 0) {
        return false;
    }
    try {
        reader = std::thread([this] { ReadLoop(); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

WireError BrowserIpcChannel::LastError() const {
    std::lock_guard guard(lock);
    return error;
}

void BrowserIpcChannel::SetState(State next, WireError why) {
    {
        std::lock_guard guard(lock);
        if (error == WireError::None) {
            error = why;
        }
    }
    // The error is stored before the new state is published, so an owner that sees the change
    // finds its reason in LastError.
    state.store(next, std::memory_order_release);
    if (wake) {
        wake();
    }
}

void BrowserIpcChannel::ReadLoop() {
    FrameDecoder decoder;
    std::vector<uint8_t> chunk(64 * 1024);
    while (!stopping.load(std::memory_order_acquire)) {
        const ssize_t got = ::recv(fd, chunk.data(), chunk.size(), 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // Zero means the peer closed or the destructor shut the socket down; other recv failures
        // end reading the same way.
        if (got <= 0) {
            if (!stopping.load(std::memory_order_acquire)) {
                SetState(State::Closed, WireError::None);
            }
            return;
        }
        decoder.Feed(std::span<const uint8_t>(chunk.data(), static_cast<std::size_t>(got)));
        bool handled = false;
        while (auto frame = decoder.Next()) {
            handled = true;
            DecodedMessage decoded = DecodeMessagePayload(frame->payload);
            if (!decoded.message) {
                refused.fetch_add(1, std::memory_order_relaxed);
                std::lock_guard guard(lock);
                if (error == WireError::None) {
                    error = decoded.error;
                }
                continue;
            }
            std::lock_guard guard(lock);
            if (queue.size() >= kMaxQueuedMessages) {
                dropped.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            queue.push_back({frame->kind, std::move(decoded.message)});
        }
        // Frames queued earlier from this chunk stay queued; SetState wakes the owner so they can
        // still be drained.
        if (decoder.Error() != WireError::None) {
            refused.fetch_add(1, std::memory_order_relaxed);
            SetState(State::Untrusted, decoder.Error());
            return;
        }
        if (handled && wake) {
            wake();
        }
    }
}

bool BrowserIpcChannel::Send(const CefProcessMessage& message, FrameKind kind) {
    if (GetState() != State::Open || fd < 0) {
        return false;
    }
    const std::vector<uint8_t> frame = EncodeMessageFrame(message, kind);
    if (frame.empty()) {
        return false;
    }
    // Holding sendLock across the whole loop keeps frames from different threads from interleaving
    // on the stream; MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
    std::lock_guard guard(sendLock);
    std::size_t sent = 0;
    while (sent < frame.size()) {
        const ssize_t wrote = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (wrote > 0) {
            sent += static_cast<std::size_t>(wrote);
            continue;
        }
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd waiter{fd, POLLOUT, 0};
            // The limit applies to each wait for room, so a frame that goes out in several slow
            // steps can take longer than kSendTimeoutMs in total.
            const int ready = ::poll(&waiter, 1, kSendTimeoutMs);
            if (ready > 0 && (waiter.revents & POLLOUT) != 0) {
                continue;
            }
            if (ready < 0 && errno == EINTR) {
                continue;
            }
        }
        return false;
    }
    return true;
}

std::vector<BrowserIpcChannel::Incoming> BrowserIpcChannel::Drain(std::size_t max) {
    std::vector<Incoming> out;
    std::lock_guard guard(lock);
    while (!queue.empty() && out.size() < max) {
        out.push_back(std::move(queue.front()));
        queue.pop_front();
    }
    return out;
}

}  // namespace KestroPlatform
