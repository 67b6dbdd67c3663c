/*
 * Implements the TCP and UDP audio-in channels by stamping one shared set of lifecycle methods
 * from a macro and adding each transport's own pieces. start runs a per-class admission check,
 * then starts the transport and then AudioInChannel, and runs an optional step once both are up.
 * stop stops the transport and then AudioInChannel, and each class keeps its own state beside
 * theirs. TCP sends the format when its connect succeeds and UDP sends it right after start. UDP
 * seals payloads with a cipher from the factory when one was given.
 */
#include "audio/src/audio_in_transport_channels.h"

#include <sys/socket.h>

#include "logger/logger.h"

namespace {
constexpr const char* kChannelName = "AudioIn";
}  // namespace

// Allowed is evaluated inside start, so it may call members; AfterStart runs only when every start
// succeeded, before the class turns Running. AllocReadBuffer ignores the suggested size and hands
// libuv the same fixed member buffer for every read.
#define KESTRO_AUDIO_IN_COMMON(Class, Transport, Name, Allowed, AfterStart)                                    \
    bool Class::start(uv_loop_s* loop) {                                                                       \
        setState(m_OwnState, State::Starting);                                                                 \
        if (!(Allowed) || !Transport::start(loop) || !AudioInChannel::start(loop)) {                          \
            stop();                                                                                            \
            return false;                                                                                      \
        }                                                                                                      \
        AfterStart;                                                                                            \
        setState(m_OwnState, State::Running);                                                                  \
        return true;                                                                                           \
    }                                                                                                          \
    bool Class::stop() {                                                                                       \
        const State state = m_OwnState.load();                                                                 \
        if (state == State::Stopping) {                                                                        \
            KLOG_INFO(Name " already stopping");                                                               \
            return true;                                                                                       \
        }                                                                                                      \
        if (state == State::Stopped) {                                                                         \
            KLOG_INFO(Name " already stopped");                                                                \
            return true;                                                                                       \
        }                                                                                                      \
        setState(m_OwnState, State::Stopping);                                                                 \
        const bool transport = Transport::stop();                                                              \
        const bool audio = AudioInChannel::stop();                                                             \
        if (!transport || !audio) {                                                                            \
            return false;                                                                                      \
        }                                                                                                      \
        setState(m_OwnState, State::Stopped);                                                                  \
        return true;                                                                                           \
    }                                                                                                          \
    bool Class::isRunning() { return Transport::isRunning() || AudioInChannel::isRunning(); }                  \
    Channel::State Class::getChannelState() {                                                                  \
        return m_OwnState.load() | Transport::getChannelState() | AudioInChannel::getChannelState();           \
    }                                                                                                          \
    void Class::onChannelStateChanged(State oldState, State newState) {                                        \
        AudioInChannel::onChannelStateChanged(oldState, newState);                                             \
    }                                                                                                          \
    void Class::AllocReadBuffer(uv_buf_t* buffer, std::size_t /*suggestedSize*/) {                             \
        *buffer = uv_buf_init(reinterpret_cast<char*>(m_ReadBuffer.data()),                                   \
                              static_cast<unsigned>(m_ReadBuffer.size()));                                     \
    }

// TCP admits every start.
#define KESTRO_NO_CHECK true
// Short-circuits: if no cipher is wanted, or a cipher is present, the start is admitted; otherwise
// RefuseWithoutCipher logs and yields false, so start calls stop and fails.
#define KESTRO_CIPHER_CHECK (!m_WantsCipher || m_Cipher != nullptr || RefuseWithoutCipher())
// UDP has no connect step, so onConnected runs right after a successful start and sends the format
// if one with a header is already set.
KESTRO_AUDIO_IN_COMMON(AudioInTcpChannel, TcpIOChannel, "AudioInTcpChannel", KESTRO_NO_CHECK, (void)0)
KESTRO_AUDIO_IN_COMMON(AudioInUdpChannel, UdpIOChannel, "AudioInUdpChannel", KESTRO_CIPHER_CHECK, onConnected())
#undef KESTRO_NO_CHECK
#undef KESTRO_CIPHER_CHECK

#undef KESTRO_AUDIO_IN_COMMON

AudioInTcpChannel::AudioInTcpChannel(std::string host, std::uint16_t port, std::uint8_t version,
                                     NotifyCallback notify)
    : TcpIOChannel(kChannelName, std::move(host), port, {AF_INET, AF_INET6}),
      AudioInChannel(version, 0, std::move(notify)) {}

// Only reports and logs; the channel is not stopped here.
void AudioInTcpChannel::OnConnectFailure(std::int32_t status) {
    Notify(kAudioInChannelConnectFailed);
    KLOG_ERROR("audio: got connection failure error: {} -> {}:{}", status, status < 0 ? uv_err_name(status) : "",
               status < 0 ? uv_strerror(status) : "");
}

// Notifies first, then sends any known format over the new connection.
void AudioInTcpChannel::OnConnectSuccess() {
    Notify(kAudioInChannelConnected);
    onConnected();
}

// The encrypted byte of v2 format messages is 1 whenever a factory is given, even if NewCipher
// returns null; start refuses that case.
AudioInUdpChannel::AudioInUdpChannel(std::string host, std::uint16_t port, std::uint8_t version,
                                     const std::shared_ptr<CryptoFactory>& cipherFactory, NotifyCallback notify,
                                     std::set<std::int32_t> families)
    : UdpIOChannel(kChannelName, std::move(host), port, std::move(families)),
      AudioInChannel(version, cipherFactory ? 1 : 0, std::move(notify)),
      m_WantsCipher(cipherFactory != nullptr),
      m_Cipher(cipherFactory ? cipherFactory->NewCipher(kChannelName) : nullptr) {}

// Always returns false, so it can sit at the end of the admission expression.
bool AudioInUdpChannel::RefuseWithoutCipher() {
    KLOG_ERROR("audio-in: the session is encrypted but no {} cipher is available, not starting", kChannelName);
    return false;
}

// The header arguments are unused; only the payload is sealed.
std::size_t AudioInUdpChannel::Encrypt(const std::uint8_t* /*header*/, std::size_t /*headerLength*/,
                                       std::uint8_t* payload, std::size_t length, std::size_t capacity) {
    // Unencrypted sessions pass the payload through unchanged.
    if (!m_WantsCipher) {
        return length;
    }
    if (!m_Cipher) {
        // Never in the clear: start refuses such a channel, and nothing of
        // the payload goes out.
        return 0;
    }
    // The cipher seals in place within capacity bytes; its result, 0 on failure, becomes the
    // payload length, so a failed seal sends no payload bytes.
    const std::uint32_t sealed =
        m_Cipher->Encrypt(payload, static_cast<std::uint32_t>(length), static_cast<std::uint32_t>(capacity));
    if (sealed == 0) {
        KLOG_ERROR("Encrypt failed");
    }
    return sealed;
}
