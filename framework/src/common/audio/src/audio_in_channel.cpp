/*
 * Implements the audio-in protocol shared by every transport. On the capture thread,
 * onEncodedFrames cuts each encoded frame into chunks, writes the versioned data header, queues
 * the messages in a four-slot ring under m_Mutex and signals a libuv async handle; OnWake then
 * runs flushPending on the loop thread, which sends them with TrySend. The format message goes out
 * from setFormat once connected, or from onConnected once a format with a header is known, and it
 * stamps m_FormatTimeUs, which v0 data headers carry. start creates the async handle after the
 * three base channels start; stop takes the handle out under the mutex and closes it before
 * stopping them.
 */
#include "audio/src/audio_in_channel.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "logger/logger.h"

namespace {

// Little-endian: 0x01020304 is written as the bytes 04 03 02 01.
void WriteU32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

// uv_close finishes asynchronously, so the handle made in start is freed here, in the close
// callback, and not right after uv_close returns.
void DeleteOnClose(uv_handle_t* handle) { delete reinterpret_cast<uv_async_t*>(handle); }

}  // namespace

AudioInChannel::AudioInChannel(std::uint8_t version, std::uint8_t encrypted, NotifyCallback notify)
    : PingableChannel(kPingPeriodMs), m_Version(version), m_Encrypted(encrypted), m_Notify(std::move(notify)) {}

AudioInChannel::~AudioInChannel() = default;

void AudioInChannel::Notify(AudioInChannelNotification notification) {
    if (m_Notify) {
        m_Notify(notification);
    }
}

// Steady clock, so the value only orders and spaces events; it is not wall-clock time.
std::int64_t AudioInChannel::NowUs() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Opus and the default codec map to 1 and PCM to 0; undefined, FLAC and any unknown value also
// give 0, the first two with a warning.
std::uint8_t AudioInChannel::GetCodecType(std::int32_t codec) {
    switch (codec) {
        case kAudioCodecDefault:
        case kAudioCodecOpus:
            return 1;
        case kAudioCodecPcm:
            return 0;
        case kAudioCodecUndefined:
            KLOG_WARN("Unsupported codec type {}", "undefined");
            return 0;
        case kAudioCodecFlac:
            KLOG_WARN("Unsupported codec type {}", "flac");
            return 0;
        default:
            return 0;
    }
}

bool AudioInChannel::start(uv_loop_s* loop) {
    setState(m_State, State::Starting);
    // If any base fails, stop is called to unwind the ones that did start; it runs because the
    // state is Starting, not Stopping or Stopped.
    if (!PingableChannel::start(loop) || !CancelableChannel::start(loop) || !CallableChannel::start(loop)) {
        stop();
        return false;
    }
    // A failed uv_async_init leaves the handle unregistered with the loop, so it is deleted
    // directly rather than closed.
    auto* wake = new uv_async_t{};
    if (const int r = uv_async_init(loop, wake, &AudioInChannel::OnWake); r != 0) {
        KLOG_ERROR("message: uv_async_init(m_UvCancelUvAsync) error: {} ({})", r, uv_strerror(r));
        delete wake;
        stop();
        return false;
    }
    wake->data = this;
    {
        // The capture thread reads m_Wake under the same mutex, so it sees either null or the
        // fully initialised handle.
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Wake = wake;
    }
    setState(m_State, State::Running);
    return true;
}

bool AudioInChannel::stop() {
    // A second stop, or a stop on a channel never started, returns true without touching the
    // bases.
    const State state = m_State.load();
    if (state == State::Stopping) {
        KLOG_INFO("AudioInChannel already stopping");
        return true;
    }
    if (state == State::Stopped) {
        KLOG_INFO("AudioInChannel already stopped");
        return true;
    }
    setState(m_State, State::Stopping);
    uv_async_t* wake = nullptr;
    {
        // The capture thread signals only under the mutex: once the handle
        // is taken out here it is never signalled again.
        std::lock_guard<std::mutex> lock(m_Mutex);
        std::swap(wake, m_Wake);
    }
    if (wake != nullptr && !uv_is_closing(reinterpret_cast<uv_handle_t*>(wake))) {
        uv_close(reinterpret_cast<uv_handle_t*>(wake), DeleteOnClose);
    }
    // Each base is stopped before any result is checked, so one failure does not leave the others
    // running; on failure the own state stays Stopping.
    const bool ping = PingableChannel::stop();
    const bool cancel = CancelableChannel::stop();
    const bool callable = CallableChannel::stop();
    if (!ping || !cancel || !callable) {
        return false;
    }
    setState(m_State, State::Stopped);
    return true;
}

bool AudioInChannel::isRunning() {
    return PingableChannel::isRunning() || CancelableChannel::isRunning() || CallableChannel::isRunning();
}

// The own state is combined with all three bases' states through State's operator|.
Channel::State AudioInChannel::getChannelState() {
    return m_State.load() | PingableChannel::getChannelState() | CancelableChannel::getChannelState() |
           CallableChannel::getChannelState();
}

void AudioInChannel::onChannelStateChanged(State oldState, State newState) {
    if (newState == State::Running) {
        Notify(kAudioInChannelStarted);
    } else if (newState == State::Stopped) {
        Notify(kAudioInChannelStopped);
    }
    KLOG_INFO("State changed from {} to {}", static_cast<int>(oldState), static_cast<int>(newState));
}

void AudioInChannel::OnDataReceived(std::uint8_t* data, std::size_t length) {
    // Only the type byte matters; messages 3 and 4 are known and change
    // nothing we send. Anything shorter than a type is ignored.
    (void)data;
    (void)length;
}

void AudioInChannel::OnReceiveError(std::int32_t status) {
    KLOG_ERROR("audio-in: received error ({}) -> {}:{}", status, status < 0 ? uv_err_name(status) : "",
               status < 0 ? uv_strerror(status) : "");
    Notify(kAudioInChannelReceiveError);
}

void AudioInChannel::onEncodedFrames(const std::uint8_t* data, std::size_t length) {
    if (data == nullptr || length == 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Example: 3000 bytes give chunks of 1364, 1364 and 272 bytes, each in its own slot with its
    // own sequence byte and counter.
    std::size_t offset = 0;
    bool queued = false;
    while (offset < length) {
        // One slot always stays empty so a full ring differs from an empty one (m_Read ==
        // m_Write); when full, the rest of this frame is dropped and counted as one message.
        if ((m_Write + 1) % kPendingSlots == m_Read) {
            KLOG_WARN("audio-in: pending buffer ring full, dropping {} byte(s)", length - offset);
            m_DroppedMessages.fetch_add(1);
            break;
        }
        Slot& slot = m_Slots[m_Write];
        std::uint8_t* p = slot.bytes.data();
        std::size_t headerLength = kDataHeaderV01;
        p[0] = m_Version;
        p[1] = 0;
        // The sequence byte wraps from 255 to 0.
        p[2] = m_Sequence++;
        if (m_Version == 0) {
            // v0 carries the low 32 bits of the microsecond time of the last format message
            // instead of a counter.
            WriteU32(p + 3, static_cast<std::uint32_t>(m_FormatTimeUs.load()));
        } else {
            WriteU32(p + 3, m_PacketCounter++);
            if (m_Version == 2) {
                p[7] = 1;
                headerLength = kDataHeaderV2;
            }
        }
        // A slot holds the v2 header, kMaxChunk and kMaxCipherOverhead, so the capacity passed to
        // Encrypt leaves room for cipher growth.
        std::size_t payload = std::min(length - offset, kMaxChunk);
        std::memcpy(p + headerLength, data + offset, payload);
        offset += payload;
        if (m_Version == 2) {
            // Encrypt works in place inside the slot, and its result replaces the payload length.
            payload = Encrypt(p, headerLength, p + headerLength, payload, kSlotCapacity - headerLength);
        }
        slot.length = headerLength + payload;
        m_Write = (m_Write + 1) % kPendingSlots;
        queued = true;
    }
    // Signalled under the mutex so stop cannot close the handle between the check and the send;
    // several sends may merge into one OnWake, which still drains every queued slot.
    if (queued && m_Wake != nullptr) {
        if (const int r = uv_async_send(m_Wake); r != 0) {
            KLOG_ERROR("message: unable to notify, got error: {} - {} - {}", r, uv_err_name(r), uv_strerror(r));
        }
    }
}

void AudioInChannel::OnWake(uv_async_t* handle) {
    auto* self = static_cast<AudioInChannel*>(handle->data);
    if (self != nullptr) {
        self->flushPending();
    }
}

void AudioInChannel::flushPending() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Drains everything queued so far; meanwhile the capture thread waits on the mutex, including
    // during each TrySend.
    while (m_Read != m_Write) {
        Slot& slot = m_Slots[m_Read];
        if (slot.length != 0) {
            TrySend(slot.bytes.data(), slot.length);
            slot.length = 0;
        }
        m_Read = (m_Read + 1) % kPendingSlots;
    }
}

void AudioInChannel::setFormat(const RecorderAudioFormat& format) {
    m_Format = format;
    // Before a connection the format is only stored; onConnected sends it.
    if (m_Connected) {
        sendFormat();
    }
}

bool AudioInChannel::onConnected() {
    m_Connected = true;
    // A format with an empty header is not sent on connect.
    if (!m_Format.header.empty()) {
        sendFormat();
    }
    return true;
}

void AudioInChannel::sendFormat() {
    std::vector<std::uint8_t> message;
    if (m_Version == 0) {
        // Version 0 sends a fixed seven-byte format message with no codec and no header.
        message = {0, 2, 0, 0, 0, 0, 0};
    } else {
        const std::size_t headerLength = m_Version == 2 ? kDataHeaderV2 : kDataHeaderV01;
        // Example: v1 gives 7 + 1350 = 1357 bytes; v2 allocates 8 + 1350 + 64 so the cipher has
        // room, then trims to the sealed length.
        message.assign(headerLength + kHeaderBytes + (m_Version == 2 ? kMaxCipherOverhead : 0), 0);
        message[0] = m_Version;
        message[1] = 2;
        message[3] = GetCodecType(m_Format.codec);
        if (m_Version == 2) {
            message[7] = m_Encrypted;
        }
        // A header shorter than kHeaderBytes leaves zero padding; a longer one is cut to 1350
        // bytes.
        std::memcpy(message.data() + headerLength, m_Format.header.data(),
                    std::min(m_Format.header.size(), kHeaderBytes));
        std::size_t payload = kHeaderBytes;
        if (m_Version == 2) {
            payload = Encrypt(message.data(), headerLength, message.data() + headerLength, payload,
                              message.size() - headerLength);
        }
        message.resize(headerLength + payload);
    }
    TrySend(message.data(), message.size());
    // Stamped after the send; the v0 data headers that follow carry this time.
    m_FormatTimeUs.store(NowUs());
}

void AudioInChannel::SendPing() {
    // Version 2 sends no pings.
    if (m_Version == 2) {
        return;
    }
    const std::uint8_t ping[7] = {m_Version, 1, 0, 0, 0, 0, 0};
    TrySend(ping, sizeof(ping));
}
