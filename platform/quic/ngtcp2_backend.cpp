// The QUIC back end on ngtcp2 + GnuTLS.
//
// One worker thread per registration runs a libuv loop: each connection's
// connected UDP socket (so ICMP errors come back as socket errors) and its
// ngtcp2 expiry timer. Every operation a caller makes is queued to that
// worker and returns without waiting for it (only RegistrationClose waits, for
// the thread to end), so a caller holding its own locks never waits for a
// worker that may be waiting for them.
//
// ngtcp2's callbacks never call the layer: they queue events, which the worker
// delivers after ngtcp2 returned, one at a time, in order. A handle that was
// closed receives nothing more; closing waits for a callback of that very
// handle that is running at that moment (unless called from inside it).
#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <uv.h>

#include "platform/quic/ngtcp2_backend.h"
#include "platform/quic/quic_api.h"

namespace Kestro::Platform::Quic {

namespace {

// Atomic because SetHandshakeTimeoutMs may run on any thread while workers read it.
// Connection::start reads it once, so a change affects only connections whose start task runs
// afterwards.
std::atomic<uint64_t> g_HandshakeTimeoutMs{kDefaultHandshakeTimeoutMs};

// Largest UDP datagram read; QUIC packets are far smaller.
constexpr size_t kReceiveBufferSize = 65536;
// Packets written per write pass before the loop gets a turn.
constexpr int kMaxPacketsPerWrite = 256;
// Stream chunks gathered into one write call.
constexpr size_t kMaxWriteVectors = 16;
// TLS priorities for QUIC: TLS 1.3 only, without the middlebox compat mode.
constexpr const char* kTlsPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

// uv_hrtime is a monotonic clock in nanoseconds, which is also the unit of ngtcp2_tstamp, so it
// goes to ngtcp2 unconverted. NGTCP2_MILLISECONDS is the factor used below to turn milliseconds
// into this unit.
ngtcp2_tstamp Now() { return uv_hrtime(); }

struct Worker;
struct Connection;
struct Stream;

// HQUIC is opaque, so this tag is the only way stop, RegistrationShutdown and SetParam tell handle
// types apart.
enum class Kind { kRegistration, kConfiguration, kConnection, kStream };

// Common base of every HQUIC this back end hands out: an HQUIC is a Handle pointer cast with
// reinterpret_cast. handler and context are what dispatch passes to the callback, and closed and
// busy let markClosed and dispatch agree on when callbacks stop.
struct Handle {
    explicit Handle(Kind k) : kind(k) {}
    virtual ~Handle() = default;
    const Kind kind;
    // A callback function pointer stored untyped; dispatch casts it back to the connection or
    // stream handler type. While it is null, dispatch drops the handle's events.
    void* handler = nullptr;
    void* context = nullptr;
    // Guarded by Worker::dispatchMutex.
    bool closed = false;
    // True only while dispatch is running this handle's callback; markClosed on another thread
    // waits for it to become false.
    bool busy = false;
};

// No kind check is made: the caller must pass a handle that really is a T.
template <typename T>
T* As(HQUIC handle) {
    return static_cast<T*>(reinterpret_cast<Handle*>(handle));
}

HQUIC ToHquic(Handle* handle) { return reinterpret_cast<HQUIC>(handle); }

// Shared by a Configuration and every Connection started with it, so the GnuTLS credentials live
// until the last of them is gone, even if the Configuration is closed first.
struct Credentials {
    gnutls_certificate_credentials_t gnutls = nullptr;
    // A copy of the caller's trust settings with CaCertificateFile set to null; the path itself is
    // kept in caFile, so nothing points into caller memory.
    QUIC_SERVER_TRUST trust{};
    std::string caFile;
    ~Credentials() {
        if (gnutls != nullptr) {
            gnutls_certificate_free_credentials(gnutls);
        }
    }
};

// ConnectionStart copies alpn and settings and shares credentials into the connection, so later
// changes here do not reach connections already started.
struct Configuration : Handle {
    Configuration() : Handle(Kind::kConfiguration) {}
    std::string alpn;
    QUIC_SETTINGS settings{};
    std::shared_ptr<Credentials> credentials;
};

// Owns the worker; destroying the worker joins its thread.
struct Registration : Handle {
    Registration() : Handle(Kind::kRegistration) {}
    std::unique_ptr<Worker> worker;
};

struct Stream : Handle, std::enable_shared_from_this<Stream> {
    Stream() : Handle(Kind::kStream) {}
    // One StreamSend call. buffers copies the caller's descriptors, not the bytes, so write reads
    // the caller's memory until the send is acknowledged or the stream ends.
    struct Send {
        std::vector<QUIC_BUFFER> buffers;
        uint64_t length = 0;
        uint64_t endOffset = 0;  // stream offset just after this send
        void* context = nullptr;
    };
    // Weak so a stream never keeps its connection alive; Connection::release resets it, and stream
    // operations then find no connection.
    std::weak_ptr<Connection> connection;
    Worker* worker = nullptr;
    // -1 until ngtcp2 opens the stream (peer streams get their id at once); extendWindow,
    // StreamClose and StreamShutdown skip ngtcp2 calls while it is negative.
    int64_t id = -1;
    bool peer = false;
    // Set by StreamStart; openPendingStreams opens only streams with this set and started still
    // false.
    bool startRequested = false;
    bool started = false;
    bool ended = false;  // SHUTDOWN_COMPLETE queued
    // Sends not yet acknowledged, oldest first; AckedStreamDataOffset pops from the front,
    // finishStream cancels what is left.
    std::deque<Send> sends;
    // Offsets into the stream: queuedOffset is the total length of accepted sends, writtenOffset
    // what ngtcp2 has taken, ackedOffset the highest acknowledged end seen. Sends of 10 and 5
    // bytes give queuedOffset 15 and endOffsets 10 and 15.
    uint64_t queuedOffset = 0;
    uint64_t writtenOffset = 0;
    uint64_t ackedOffset = 0;
    // One entry per RECEIVE the callback answered with QUIC_STATUS_PENDING; StreamReceiveComplete
    // pops the oldest.
    std::deque<uint64_t> heldReceives;  // lengths awaiting StreamReceiveComplete
};

// One thread running one libuv loop. tasks arrive from any thread under mutex; events are queued
// and run only on this thread, so they need no lock.
struct Worker {
    Worker();
    ~Worker();

    void post(std::function<void()> task);
    // id is set in the constructor before any task can run, so this is correct from the first task
    // on.
    bool onWorker() const { return std::this_thread::get_id() == id; }
    // Only called on the worker thread, since events has no lock.
    void queueEvent(std::function<void()> event) { events.push_back(std::move(event)); }
    void drain();
    void stop();
    // Sends queued by a batch of tasks go out together, in as few packets as
    // they fit.
    void markDirty(const std::shared_ptr<Connection>& connection);
    // Writes every connection marked during the batch, then delivers the events those writes
    // queued.
    void flushDirty();

    // Calls the handle's callback unless it was closed; closers wait for it.
    template <typename Event, typename Handler>
    QUIC_STATUS dispatch(const std::shared_ptr<Handle>& handle, Event& event) {
        // handler and context are copied under the lock and the callback runs outside it, so the
        // callback may itself call API functions, including markClosed, that take dispatchMutex. A
        // closed handle, or one without a handler, gets QUIC_STATUS_INVALID_STATE; for a RECEIVE,
        // queueStreamEvent treats that as consumed and reopens the window.
        void* handler;
        void* context;
        {
            std::lock_guard lock(dispatchMutex);
            if (handle->closed || handle->handler == nullptr) {
                return QUIC_STATUS_INVALID_STATE;
            }
            // Set before the lock is dropped, so a markClosed on another thread that sees closed
            // already false still waits until the callback returns.
            handle->busy = true;
            handler = handle->handler;
            context = handle->context;
        }
        QUIC_STATUS status = reinterpret_cast<Handler>(handler)(ToHquic(handle.get()), context, &event);
        {
            std::lock_guard lock(dispatchMutex);
            handle->busy = false;
        }
        // Wakes any closer blocked in markClosed now that busy is false.
        dispatchCv.notify_all();
        return status;
    }

    // Marks the handle closed; waits for its running callback unless that is
    // this thread's.
    void markClosed(Handle* handle) {
        // After closed is set, every later dispatch for this handle returns at once. On the worker
        // the wait is skipped: the caller may be inside this handle's own callback, and busy only
        // drops after that callback returns.
        std::unique_lock lock(dispatchMutex);
        handle->closed = true;
        if (!onWorker()) {
            dispatchCv.wait(lock, [&] { return !handle->busy; });
        }
    }

    // The loop, the async wake-up handle and the thread are all owned here; the loop lives until
    // the destructor closes it after the join.
    uv_loop_t loop{};
    uv_async_t async{};
    std::thread thread;
    std::thread::id id;
    // Guards only tasks; everything else is touched on the worker thread alone, except closed and
    // busy, which dispatchMutex guards.
    std::mutex mutex;
    std::deque<std::function<void()>> tasks;
    std::deque<std::function<void()>> events;
    // True while drain's loop runs, so nested drains return and the outer loop keeps events in
    // order.
    bool draining = false;
    std::mutex dispatchMutex;
    std::condition_variable dispatchCv;
    // Connections with sends queued in the current batch; markDirty keeps each at most once
    // through Connection::dirty.
    std::vector<std::shared_ptr<Connection>> dirty;
    // Every live connection and stream, owned here until closed.
    std::unordered_map<Handle*, std::shared_ptr<Handle>> owned;
};

// Created by ConnectionOpen; the worker's owned map holds the strong reference until close or
// stop, and queued events hold more until they run. The destructor calls release, so whichever
// reference goes last frees the ngtcp2 and GnuTLS state.
struct Connection : Handle, std::enable_shared_from_this<Connection> {
    Connection() : Handle(Kind::kConnection) {}
    ~Connection() override { release(); }

    Worker* worker = nullptr;
    // Null until start succeeds and again after release; onRead, onTimer, write and extendWindow
    // all test it.
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t session = nullptr;
    // The GnuTLS session's user pointer points here; GetConn and VerifyServer use user_data to get
    // back to this Connection.
    ngtcp2_crypto_conn_ref ref{};
    // Heap allocated because uv_close finishes later, in a callback; CloseUv deletes them there.
    uv_udp_t* udp = nullptr;
    uv_timer_t* timer = nullptr;
    ngtcp2_path_storage path{};
    sockaddr_storage localAddress{};
    sockaddr_storage remoteAddress{};
    socklen_t remoteLength = 0;
    std::string host;
    std::string alpn;
    std::shared_ptr<Credentials> credentials;
    QUIC_SETTINGS settings{};
    std::vector<std::shared_ptr<Stream>> streams;
    // One buffer reused for every datagram: libuv's alloc callback hands it out before each read,
    // and onRead passes it to ngtcp2 before the next read can overwrite it.
    std::vector<uint8_t> receiveBuffer = std::vector<uint8_t>(kReceiveBufferSize);
    bool handshakeCompleted = false;
    // Set by finish or ConnectionClose; afterwards onRead, onTimer, write, armTimer and
    // extendWindow do nothing, while events already queued are still delivered.
    bool ended = false;
    // Asks the next openPendingStreams pass to try opening streams; set by StreamStart,
    // HandshakeCompleted and ExtendMaxLocalStreams.
    bool pendingStarts = false;
    bool dirty = false;
    // Set by VerifyServer when it rejects the server, so onRead can report that reason instead of
    // a bare TLS alert.
    QUIC_STATUS verifyStatus = QUIC_STATUS_SUCCESS;

    void release();
    QUIC_STATUS start();
    void afterIo();
    void write();
    void armTimer();
    void sendPacket(const uint8_t* data, size_t length);
    void onRead(ssize_t nread);
    void onTimer();
    void failLocally(QUIC_STATUS status, int liberr);
    void endByTransport(QUIC_STATUS status, uint64_t errorCode);
    void endByPeer(uint64_t errorCode);
    void finish(bool remotely);
    void finishStream(const std::shared_ptr<Stream>& stream, bool byConnection, bool remotely);
    void closeWithPacket(uint64_t applicationError);
    void openPendingStreams();
    std::shared_ptr<Stream> streamById(int64_t id);
    void queueConnectionEvent(QUIC_CONNECTION_EVENT event, std::shared_ptr<std::vector<uint8_t>> storage = {});
    void queueStreamEvent(const std::shared_ptr<Stream>& stream, QUIC_STREAM_EVENT event,
                          std::shared_ptr<std::vector<uint8_t>> storage = {});
    void extendWindow(const std::shared_ptr<Stream>& stream, uint64_t length);
};

// --- worker -----------------------------------------------------------------

void OnAsync(uv_async_t* async) {
    // One wake-up may stand for several posts, so every queued task is swapped out under the lock
    // and run without it; tasks posted meanwhile wait for the next wake-up. drain after each task
    // delivers that task's events before the next task runs, keeping events in call order, and
    // flushDirty comes last so all sends of the batch go out together.
    auto* worker = static_cast<Worker*>(async->data);
    std::deque<std::function<void()>> tasks;
    {
        std::lock_guard lock(worker->mutex);
        tasks.swap(worker->tasks);
    }
    for (auto& task : tasks) {
        task();
        worker->drain();
    }
    worker->flushDirty();
}

// Loop and async handle are set up before the thread starts uv_run. The lock is held while id is
// written; OnAsync takes the same lock before running any task, so no task can run on the new
// thread before onWorker can recognise it.
Worker::Worker() {
    uv_loop_init(&loop);
    uv_async_init(&loop, &async, &OnAsync);
    async.data = this;
    std::lock_guard lock(mutex);
    thread = std::thread([this] { uv_run(&loop, UV_RUN_DEFAULT); });
    id = thread.get_id();
}

// join returns once uv_run has no active handles left, which needs stop's task to have closed the
// async handle and released every connection's UDP socket and timer; only then may the loop be
// closed.
Worker::~Worker() {
    if (thread.joinable()) {
        thread.join();
    }
    uv_loop_close(&loop);
}

// Callable from any thread: uv_async_send is the only libuv call here that is meant for other
// threads, and it wakes OnAsync.
void Worker::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex);
        tasks.push_back(std::move(task));
    }
    uv_async_send(&async);
}

// Each event is popped before it runs, so events it queues are appended and delivered by this same
// loop.
void Worker::drain() {
    if (draining) {
        return;  // the outer drain delivers it
    }
    draining = true;
    while (!events.empty()) {
        auto event = std::move(events.front());
        events.pop_front();
        event();
    }
    draining = false;
}

// Runs as the last task on the worker. Handles are copied out first, then each is marked closed
// (no wait, since this is the worker) and connections release their socket and timer so the loop
// can end. Queued events are dropped undelivered, and closing the async handle removes the loop's
// last handle so uv_run returns.
void Worker::stop() {
    post([this] {
        std::vector<std::shared_ptr<Handle>> handles;
        for (auto& [raw, handle] : owned) {
            handles.push_back(handle);
        }
        for (auto& handle : handles) {
            markClosed(handle.get());
            if (handle->kind == Kind::kConnection) {
                static_cast<Connection*>(handle.get())->release();
            }
        }
        owned.clear();
        events.clear();
        uv_close(reinterpret_cast<uv_handle_t*>(&async), nullptr);
    });
}

// Several StreamSend tasks for one connection in one batch add it once, so it is written once.
void Worker::markDirty(const std::shared_ptr<Connection>& connection) {
    if (!connection->dirty) {
        connection->dirty = true;
        dirty.push_back(connection);
    }
}

// The list is swapped out first and each flag cleared before writing, so a connection marked again
// later starts a fresh entry.
void Worker::flushDirty() {
    std::vector<std::shared_ptr<Connection>> connections;
    connections.swap(dirty);
    for (auto& connection : connections) {
        connection->dirty = false;
        connection->write();
    }
    drain();
}

// --- ngtcp2 callbacks ---------------------------------------------------------

Connection* Self(void* userData) { return static_cast<Connection*>(userData); }

// ngtcp2 draws its randomness from the GnuTLS generator; the callback has no way to report
// failure.
void Rand(uint8_t* dest, size_t length, const ngtcp2_rand_ctx*) { gnutls_rnd(GNUTLS_RND_RANDOM, dest, length); }

// Both the connection ID and its stateless reset token must be filled; a generator failure becomes
// NGTCP2_ERR_CALLBACK_FAILURE, which makes the ngtcp2 call in progress fail.
int GetNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void*) {
    if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen) != 0 ||
        gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0) {
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    cid->datalen = cidlen;
    return 0;
}

// Runs inside ngtcp2_conn_read_pkt, so it only records state and queues CONNECTED. Setting
// pendingStarts lets the afterIo that follows the read open streams whose start was requested
// before the handshake ended.
int HandshakeCompleted(ngtcp2_conn*, void* userData) {
    Connection* self = Self(userData);
    self->handshakeCompleted = true;
    self->pendingStarts = true;
    gnutls_datum_t selected{};
    // Captured by the queued event, so NegotiatedAlpn stays valid until delivery; it stays empty,
    // giving length 0, when no protocol was selected.
    auto storage = std::make_shared<std::vector<uint8_t>>();
    if (gnutls_alpn_get_selected_protocol(self->session, &selected) == 0) {
        storage->assign(selected.data, selected.data + selected.size);
    }
    QUIC_CONNECTION_EVENT event{};
    event.Type = QUIC_CONNECTION_EVENT_CONNECTED;
    // The event field holds one byte, so the length is capped at 255.
    event.CONNECTED.NegotiatedAlpnLength = static_cast<uint8_t>(std::min<size_t>(storage->size(), 255));
    event.CONNECTED.NegotiatedAlpn = storage->data();
    self->queueConnectionEvent(event, storage);
    return 0;
}

// The stream's user data is null once StreamClose or finishStream detached it. Bytes are copied
// because ngtcp2's buffer is only valid during this call; flow-control credit is returned only
// when the layer has consumed them. A zero-length chunk carrying FIN queues only
// PEER_SEND_SHUTDOWN.
int RecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t streamId, uint64_t, const uint8_t* data, size_t length,
                   void* userData, void* streamUserData) {
    Connection* self = Self(userData);
    auto stream = streamUserData != nullptr ? self->streamById(streamId) : nullptr;
    if (!stream || stream->ended) {
        // Nobody reads it any more: consume it so the window stays open.
        ngtcp2_conn_extend_max_stream_offset(self->conn, streamId, length);
        ngtcp2_conn_extend_max_offset(self->conn, length);
        return 0;
    }
    if (length > 0) {
        auto storage = std::make_shared<std::vector<uint8_t>>(data, data + length);
        QUIC_STREAM_EVENT event{};
        event.Type = QUIC_STREAM_EVENT_RECEIVE;
        event.RECEIVE.TotalBufferLength = length;
        event.RECEIVE.BufferCount = 1;
        self->queueStreamEvent(stream, event, storage);
    }
    if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) {
        QUIC_STREAM_EVENT event{};
        event.Type = QUIC_STREAM_EVENT_PEER_SEND_SHUTDOWN;
        self->queueStreamEvent(stream, event);
    }
    return 0;
}

// A send completes once the acknowledged end reaches its endOffset. With sends ending at 10 and
// 15, an ACK of [0,12) makes ackedOffset 12 and completes only the first; one reaching 15
// completes the second. Completions are queued oldest first.
int AckedStreamDataOffset(ngtcp2_conn*, int64_t streamId, uint64_t offset, uint64_t length, void* userData,
                          void* streamUserData) {
    Connection* self = Self(userData);
    if (streamUserData == nullptr) {
        return 0;
    }
    auto stream = self->streamById(streamId);
    if (!stream) {
        return 0;
    }
    stream->ackedOffset = std::max(stream->ackedOffset, offset + length);
    while (!stream->sends.empty() && stream->sends.front().endOffset <= stream->ackedOffset) {
        QUIC_STREAM_EVENT event{};
        event.Type = QUIC_STREAM_EVENT_SEND_COMPLETE;
        event.SEND_COMPLETE.ClientContext = stream->sends.front().context;
        stream->sends.pop_front();
        self->queueStreamEvent(stream, event);
    }
    return 0;
}

// Client streams have even IDs (QUIC's low bit marks the initiator), so they are skipped. A peer
// stream starts as started with no handler; until the layer sets one with SetCallbackHandler,
// dispatch drops its events. The worker owns it until StreamClose or stop.
int StreamOpened(ngtcp2_conn* conn, int64_t streamId, void* userData) {
    Connection* self = Self(userData);
    // Only the server's streams arrive here; ours are opened by us.
    if ((streamId & 0x1) == 0) {
        return 0;
    }
    auto stream = std::make_shared<Stream>();
    stream->worker = self->worker;
    stream->connection = self->weak_from_this();
    stream->id = streamId;
    stream->peer = true;
    stream->started = true;
    ngtcp2_conn_set_stream_user_data(conn, streamId, stream.get());
    self->streams.push_back(stream);
    self->worker->owned[stream.get()] = stream;
    QUIC_CONNECTION_EVENT event{};
    event.Type = QUIC_CONNECTION_EVENT_PEER_STREAM_STARTED;
    event.PEER_STREAM_STARTED.Stream = ToHquic(stream.get());
    // Bit 0x2 of a QUIC stream ID marks a unidirectional stream.
    event.PEER_STREAM_STARTED.Flags = (streamId & 0x2) != 0 ? static_cast<uint32_t>(QUIC_STREAM_OPEN_FLAG_UNIDIRECTIONAL) : 0u;
    self->queueConnectionEvent(event);
    return 0;
}

// ngtcp2 dropped the stream: it finishes as a stream-level end reported as remote, queueing
// cancelled sends and SHUTDOWN_COMPLETE.
int StreamClosed(ngtcp2_conn*, uint32_t, int64_t streamId, uint64_t, void* userData, void* streamUserData) {
    Connection* self = Self(userData);
    if (streamUserData != nullptr) {
        if (auto stream = self->streamById(streamId)) {
            self->finishStream(stream, false, true);
        }
    }
    return 0;
}

// The peer reset its sending side; the stream stays until ngtcp2 closes it.
int StreamReset(ngtcp2_conn*, int64_t streamId, uint64_t, uint64_t errorCode, void* userData, void* streamUserData) {
    Connection* self = Self(userData);
    if (streamUserData != nullptr) {
        if (auto stream = self->streamById(streamId)) {
            QUIC_STREAM_EVENT event{};
            event.Type = QUIC_STREAM_EVENT_PEER_SEND_ABORTED;
            event.PEER_SEND_ABORTED.ErrorCode = errorCode;
            self->queueStreamEvent(stream, event);
        }
    }
    return 0;
}

// The peer sent STOP_SENDING for our side.
int StreamStopSending(ngtcp2_conn*, int64_t streamId, uint64_t errorCode, void* userData, void* streamUserData) {
    Connection* self = Self(userData);
    if (streamUserData != nullptr) {
        if (auto stream = self->streamById(streamId)) {
            QUIC_STREAM_EVENT event{};
            event.Type = QUIC_STREAM_EVENT_PEER_RECEIVE_ABORTED;
            event.PEER_RECEIVE_ABORTED.ErrorCode = errorCode;
            self->queueStreamEvent(stream, event);
        }
    }
    return 0;
}

// The peer raised our bidirectional stream limit; the flag makes the next afterIo retry starts
// that stopped at NGTCP2_ERR_STREAM_ID_BLOCKED.
int ExtendMaxLocalStreams(ngtcp2_conn*, uint64_t, void* userData) {
    Self(userData)->pendingStarts = true;
    return 0;
}

// ngtcp2's GnuTLS glue uses this to find the ngtcp2_conn from a session's conn_ref.
ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) { return static_cast<Connection*>(ref->user_data)->conn; }

// Server certificate check: the pinned leaf, or the chain against the trust
// store plus the host name or IP address.
int VerifyServer(gnutls_session_t session) {
    // start sets the session's user pointer to the Connection's ref, which is how this free
    // function reaches its connection. Returning -1 aborts the handshake; onRead then sees
    // NGTCP2_ERR_CRYPTO and reports verifyStatus.
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto* self = static_cast<Connection*>(ref->user_data);
    const QUIC_SERVER_TRUST& trust = self->credentials->trust;
    // With a pin, only the leaf's SHA-256 is compared with the 32-byte pin; the chain and the host
    // name are not checked.
    if (trust.PinnedSha256Set) {
        unsigned int count = 0;
        const gnutls_datum_t* chain = gnutls_certificate_get_peers(session, &count);
        uint8_t digest[32];
        if (chain == nullptr || count == 0 ||
            gnutls_hash_fast(GNUTLS_DIG_SHA256, chain[0].data, chain[0].size, digest) != 0 ||
            std::memcmp(digest, trust.PinnedSha256, sizeof(digest)) != 0) {
            self->verifyStatus = QUIC_STATUS_BAD_CERTIFICATE;
            return -1;
        }
        return 0;
    }
    unsigned int status = 0;
    // Checks the chain against the trust list loaded in ConfigurationLoadCredential and the
    // certificate against host. A negative return means no verification was possible at all, such
    // as no certificate sent.
    if (gnutls_certificate_verify_peers3(session, self->host.c_str(), &status) < 0) {
        self->verifyStatus = QUIC_STATUS_CERT_NO_CERT;
        return -1;
    }
    if (status == 0) {
        return 0;
    }
    // The bits are tested in this order, so a certificate both expired and of unknown signer
    // reports QUIC_STATUS_CERT_EXPIRED.
    if ((status & GNUTLS_CERT_EXPIRED) != 0 || (status & GNUTLS_CERT_NOT_ACTIVATED) != 0) {
        self->verifyStatus = QUIC_STATUS_CERT_EXPIRED;
    } else if ((status & (GNUTLS_CERT_SIGNER_NOT_FOUND | GNUTLS_CERT_SIGNER_NOT_CA)) != 0) {
        self->verifyStatus = QUIC_STATUS_CERT_UNTRUSTED_ROOT;
    } else {
        self->verifyStatus = QUIC_STATUS_BAD_CERTIFICATE;
    }
    return -1;
}

// --- connection -------------------------------------------------------------

void Connection::queueConnectionEvent(QUIC_CONNECTION_EVENT event, std::shared_ptr<std::vector<uint8_t>> storage) {
    // The lambda holds a strong reference, so the connection outlives a ConnectionClose until the
    // event has run; dispatch then drops it because the handle is closed. storage is captured only
    // to keep the event's bytes alive.
    std::shared_ptr<Handle> self = shared_from_this();
    Worker* w = worker;
    worker->queueEvent([w, self, event, storage]() mutable {
        w->dispatch<QUIC_CONNECTION_EVENT, QUIC_CONNECTION_CALLBACK_HANDLER>(self, event);
    });
}

// The stream is held strongly and the connection weakly, so pending events never keep a connection
// alive. For a RECEIVE the QUIC_BUFFER is built at delivery, pointing into storage, which the
// lambda keeps alive.
void Connection::queueStreamEvent(const std::shared_ptr<Stream>& stream, QUIC_STREAM_EVENT event,
                                  std::shared_ptr<std::vector<uint8_t>> storage) {
    Worker* w = worker;
    std::weak_ptr<Connection> weakSelf = weak_from_this();
    worker->queueEvent([w, stream, event, storage, weakSelf]() mutable {
        QUIC_BUFFER buffer{};
        if (event.Type == QUIC_STREAM_EVENT_RECEIVE) {
            buffer.Buffer = storage->data();
            buffer.Length = static_cast<uint32_t>(storage->size());
            event.RECEIVE.Buffers = &buffer;
        }
        std::shared_ptr<Handle> handle = stream;
        QUIC_STATUS status = w->dispatch<QUIC_STREAM_EVENT, QUIC_STREAM_CALLBACK_HANDLER>(handle, event);
        if (event.Type == QUIC_STREAM_EVENT_RECEIVE) {
            auto self = weakSelf.lock();
            // A PENDING answer keeps the window closed until StreamReceiveComplete; any other
            // answer, including INVALID_STATE for a closed handle, reopens it at once, e.g. a
            // 500-byte receive raises both limits by 500.
            if (status == QUIC_STATUS_PENDING) {
                stream->heldReceives.push_back(storage->size());
            } else if (self) {
                // Consumed (or nobody there): the window reopens by as much.
                self->extendWindow(stream, storage->size());
            }
        }
    });
}

// Raises the stream limit (only once the stream has an ID) and the connection limit by length,
// then writes so the new MAX_STREAM_DATA and MAX_DATA reach the peer. After the end there is
// nothing left to widen.
void Connection::extendWindow(const std::shared_ptr<Stream>& stream, uint64_t length) {
    if (conn == nullptr || ended) {
        return;
    }
    if (stream->id >= 0) {
        ngtcp2_conn_extend_max_stream_offset(conn, stream->id, length);
    }
    ngtcp2_conn_extend_max_offset(conn, length);
    write();
}

// Linear search; yields null for streams StreamClose already removed.
std::shared_ptr<Stream> Connection::streamById(int64_t streamId) {
    for (auto& stream : streams) {
        if (stream->id == streamId) {
            return stream;
        }
    }
    return nullptr;
}

// A libuv handle must stay allocated until its close callback, which deletes it by type; only UDP
// and timer handles come here.
void CloseUv(uv_handle_t* handle) {
    uv_close(handle, [](uv_handle_t* h) {
        if (h->type == UV_UDP) {
            delete reinterpret_cast<uv_udp_t*>(h);
        } else {
            delete reinterpret_cast<uv_timer_t*>(h);
        }
    });
}

// Callbacks already pending find data null and skip the Connection. Each step tests its pointer
// first, so repeated calls from ConnectionClose, stop and the destructor do nothing more. Streams
// lose their connection link so later stream operations find none.
void Connection::release() {
    if (udp != nullptr) {
        uv_udp_recv_stop(udp);
        udp->data = nullptr;
        CloseUv(reinterpret_cast<uv_handle_t*>(udp));
        udp = nullptr;
    }
    if (timer != nullptr) {
        uv_timer_stop(timer);
        timer->data = nullptr;
        CloseUv(reinterpret_cast<uv_handle_t*>(timer));
        timer = nullptr;
    }
    for (auto& stream : streams) {
        stream->connection.reset();
    }
    streams.clear();
    if (conn != nullptr) {
        ngtcp2_conn_del(conn);
        conn = nullptr;
    }
    if (session != nullptr) {
        gnutls_deinit(session);
        session = nullptr;
    }
}

// Runs on the worker. A failure status goes back to ConnectionStart's task, which ends the
// connection by transport; whatever was created so far is freed by release.
QUIC_STATUS Connection::start() {
    udp = new uv_udp_t;
    if (uv_udp_init(&worker->loop, udp) != 0) {
        delete udp;
        udp = nullptr;
        return QUIC_STATUS_INTERNAL_ERROR;
    }
    udp->data = this;
    timer = new uv_timer_t;
    uv_timer_init(&worker->loop, timer);
    timer->data = this;
    // Connecting the UDP socket makes the kernel pick the local address and port and deliver ICMP
    // errors as socket errors.
    if (uv_udp_connect(udp, reinterpret_cast<const sockaddr*>(&remoteAddress)) != 0) {
        return QUIC_STATUS_UNREACHABLE;
    }
    int localLength = sizeof(localAddress);
    // The local address is only known after the connect; ngtcp2's path needs both ends.
    uv_udp_getsockname(udp, reinterpret_cast<sockaddr*>(&localAddress), &localLength);
    ngtcp2_path_storage_init(&path, reinterpret_cast<const sockaddr*>(&localAddress), localLength,
                             reinterpret_cast<const sockaddr*>(&remoteAddress), remoteLength, nullptr);

    // TLS: ALPN, SNI for names, and the server check.
    if (gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA) != 0 ||
        gnutls_priority_set_direct(session, kTlsPriority, nullptr) != 0 ||
        ngtcp2_crypto_gnutls_configure_client_session(session) != 0 ||
        gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials->gnutls) != 0) {
        return QUIC_STATUS_TLS_ERROR;
    }
    ref.get_conn = &GetConn;
    ref.user_data = this;
    gnutls_session_set_ptr(session, &ref);
    gnutls_session_set_verify_function(session, &VerifyServer);
    gnutls_datum_t alpnDatum{reinterpret_cast<unsigned char*>(alpn.data()), static_cast<unsigned int>(alpn.size())};
    gnutls_alpn_set_protocols(session, &alpnDatum, 1, GNUTLS_ALPN_MANDATORY);
    // inet_pton only tests whether host is a literal address; SNI carries DNS names only, so it is
    // sent just for names. An in6_addr has room for either family's result.
    in6_addr probe{};
    const bool isAddress = inet_pton(AF_INET, host.c_str(), &probe) == 1 || inet_pton(AF_INET6, host.c_str(), &probe) == 1;
    if (!isAddress) {
        gnutls_server_name_set(session, GNUTLS_NAME_DNS, host.data(), host.size());
    }

    ngtcp2_callbacks callbacks{};
    callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
    callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
    callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
    callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
    callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
    callbacks.update_key = ngtcp2_crypto_update_key_cb;
    callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    callbacks.rand = &Rand;
    callbacks.get_new_connection_id = &GetNewConnectionId;
    callbacks.handshake_completed = &HandshakeCompleted;
    callbacks.recv_stream_data = &RecvStreamData;
    callbacks.acked_stream_data_offset = &AckedStreamDataOffset;
    callbacks.stream_open = &StreamOpened;
    callbacks.stream_close = &StreamClosed;
    callbacks.stream_reset = &StreamReset;
    callbacks.stream_stop_sending = &StreamStopSending;
    callbacks.extend_max_local_streams_bidi = &ExtendMaxLocalStreams;

    ngtcp2_settings ngSettings;
    ngtcp2_settings_default(&ngSettings);
    // initial_ts is the baseline for ngtcp2's timers; the handshake timeout converts milliseconds
    // into ngtcp2's nanosecond unit.
    ngSettings.initial_ts = Now();
    ngSettings.handshake_timeout = g_HandshakeTimeoutMs.load() * NGTCP2_MILLISECONDS;

    // The stream receive window falls back to 1024 * 1024 bytes and applies to all three
    // stream-data limits. The peer may open no streams of a kind unless settings allow it.
    const uint64_t window = settings.IsSet.StreamRecvWindowDefault ? settings.StreamRecvWindowDefault : 1024 * 1024;
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = window;
    params.initial_max_stream_data_bidi_remote = window;
    params.initial_max_stream_data_uni = window;
    params.initial_max_data = kConnectionReceiveWindow;
    params.initial_max_streams_bidi = settings.IsSet.PeerBidiStreamCount ? settings.PeerBidiStreamCount : 0;
    params.initial_max_streams_uni = settings.IsSet.PeerUnidiStreamCount ? settings.PeerUnidiStreamCount : 0;
    if (settings.IsSet.IdleTimeoutMs) {
        params.max_idle_timeout = settings.IdleTimeoutMs * NGTCP2_MILLISECONDS;
    }

    ngtcp2_cid dcid;
    ngtcp2_cid scid;
    dcid.datalen = 18;
    scid.datalen = 17;
    gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen);
    gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
    // this is the user data every ngtcp2 callback above receives.
    if (ngtcp2_conn_client_new(&conn, &dcid, &scid, &path.path, NGTCP2_PROTO_VER_V1, &callbacks, &ngSettings, &params,
                               nullptr, this) != 0) {
        conn = nullptr;
        return QUIC_STATUS_INTERNAL_ERROR;
    }
    ngtcp2_conn_set_tls_native_handle(conn, session);
    if (settings.IsSet.KeepAliveIntervalMs && settings.KeepAliveIntervalMs > 0) {
        ngtcp2_conn_set_keep_alive_timeout(conn, settings.KeepAliveIntervalMs * NGTCP2_MILLISECONDS);
    }

    // libuv asks for a buffer before each read; handing out the same one works because onRead
    // finishes with it before returning.
    auto alloc = [](uv_handle_t* h, size_t, uv_buf_t* buf) {
        auto* self = static_cast<Connection*>(h->data);
        buf->base = reinterpret_cast<char*>(self->receiveBuffer.data());
        buf->len = self->receiveBuffer.size();
    };
    // A null data means release already detached the handle. keep holds the Connection through
    // onRead and the drain that delivers its events at once, instead of waiting for the next task.
    auto recv = [](uv_udp_t* h, ssize_t nread, const uv_buf_t*, const sockaddr*, unsigned) {
        auto* self = static_cast<Connection*>(h->data);
        if (self != nullptr) {
            auto keep = self->shared_from_this();
            self->onRead(nread);
            self->worker->drain();
        }
    };
    uv_udp_recv_start(udp, alloc, recv);
    // The first write sends the client's Initial packet, which starts the handshake.
    write();
    return QUIC_STATUS_SUCCESS;
}

void Connection::onRead(ssize_t nread) {
    if (ended || conn == nullptr) {
        return;
    }
    // libuv reports 0 when there is nothing more to read; it is not a datagram.
    if (nread == 0) {
        return;
    }
    if (nread < 0) {
        // A connected socket hears ICMP errors: nobody listens there, or no
        // route leads there.
        endByTransport(nread == UV_ECONNREFUSED ? QUIC_STATUS_CONNECTION_REFUSED : QUIC_STATUS_UNREACHABLE, 0);
        return;
    }
    ngtcp2_pkt_info info{};
    const int rv = ngtcp2_conn_read_pkt(conn, &path.path, &info, receiveBuffer.data(), static_cast<size_t>(nread), Now());
    // The peer sent CONNECTION_CLOSE. Application codes end by peer; otherwise idle close, a TLS
    // alert, code 0 or anything else map to transport statuses. QUIC carries a TLS alert as 0x100
    // plus the alert, so for example 0x12a masks to 0x100 and passes 0x2a.
    if (rv == NGTCP2_ERR_DRAINING) {
        ngtcp2_connection_close_error error;
        ngtcp2_conn_get_connection_close_error(conn, &error);
        if (error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
            endByPeer(error.error_code);
        } else if (error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE) {
            endByTransport(QUIC_STATUS_CONNECTION_IDLE, error.error_code);
        } else if ((error.error_code & ~0xFFull) == NGTCP2_CRYPTO_ERROR) {
            endByTransport(QuicStatusTlsAlert(static_cast<uint8_t>(error.error_code & 0xFF)), error.error_code);
        } else if (error.error_code == 0) {
            endByTransport(QUIC_STATUS_ABORTED, 0);
        } else {
            endByTransport(QUIC_STATUS_PROTOCOL_ERROR, error.error_code);
        }
        return;
    }
    if (rv == NGTCP2_ERR_CRYPTO) {
        // VerifyServer's own reason comes first, then the TLS alert, then a plain TLS error.
        QUIC_STATUS status = verifyStatus;
        const uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
        if (status == QUIC_STATUS_SUCCESS) {
            status = alert != 0 ? QuicStatusTlsAlert(alert) : QUIC_STATUS_TLS_ERROR;
        }
        failLocally(status, rv);
        return;
    }
    if (rv != 0) {
        failLocally(QUIC_STATUS_PROTOCOL_ERROR, rv);
        return;
    }
    afterIo();
}

void Connection::onTimer() {
    if (ended || conn == nullptr) {
        return;
    }
    // Runs loss detection, idle and handshake timers. Idle close and handshake timeout end the
    // connection without a close packet; write then sends any retransmissions and re-arms the
    // timer.
    const int rv = ngtcp2_conn_handle_expiry(conn, Now());
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
        endByTransport(QUIC_STATUS_CONNECTION_IDLE, 0);
        return;
    }
    if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        endByTransport(QUIC_STATUS_CONNECTION_TIMEOUT, 0);
        return;
    }
    if (rv != 0) {
        failLocally(QUIC_STATUS_INTERNAL_ERROR, rv);
        return;
    }
    write();
}

void Connection::afterIo() {
    openPendingStreams();
    write();
}

void Connection::openPendingStreams() {
    // Streams can only open once the handshake is complete. The flag is cleared before the loop; a
    // NGTCP2_ERR_STREAM_ID_BLOCKED return leaves the remaining streams waiting, in list order, for
    // ExtendMaxLocalStreams to set it again.
    if (!pendingStarts || !handshakeCompleted || ended) {
        return;
    }
    pendingStarts = false;
    for (auto& stream : streams) {
        if (!stream->startRequested || stream->started || stream->ended) {
            continue;
        }
        int64_t streamId = -1;
        const int rv = ngtcp2_conn_open_bidi_stream(conn, &streamId, stream.get());
        if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) {
            return;  // ExtendMaxLocalStreams sets pendingStarts again
        }
        QUIC_STREAM_EVENT event{};
        event.Type = QUIC_STREAM_EVENT_START_COMPLETE;
        // Clearing startRequested keeps a failed stream from being retried.
        if (rv != 0) {
            event.START_COMPLETE.Status = QUIC_STATUS_INTERNAL_ERROR;
            stream->startRequested = false;
            queueStreamEvent(stream, event);
            continue;
        }
        stream->id = streamId;
        stream->started = true;
        event.START_COMPLETE.Status = QUIC_STATUS_SUCCESS;
        event.START_COMPLETE.ID = static_cast<uint64_t>(streamId);
        event.START_COMPLETE.PeerAccepted = true;
        queueStreamEvent(stream, event);
    }
}

// uv_udp_try_send sends at once or not at all, so the stack buffer the packet sits in can be
// reused; no address is needed on a connected socket.
void Connection::sendPacket(const uint8_t* data, size_t length) {
    if (udp == nullptr) {
        return;
    }
    uv_buf_t buf = uv_buf_init(reinterpret_cast<char*>(const_cast<uint8_t*>(data)), static_cast<unsigned>(length));
    const int rv = uv_udp_try_send(udp, &buf, 1, nullptr);
    if (rv == UV_ECONNREFUSED) {
        endByTransport(QUIC_STATUS_CONNECTION_REFUSED, 0);
    }
    // Other failures (a full socket buffer) lose the packet: QUIC resends.
}

// Each pass picks the first started stream with unwritten bytes and hands ngtcp2 up to
// kMaxWriteVectors pieces starting at writtenOffset, with NGTCP2_WRITE_STREAM_FLAG_MORE so it can
// pack more data into the same packet. It stops after kMaxPacketsPerWrite packets or when ngtcp2
// has nothing to send.
void Connection::write() {
    if (ended || conn == nullptr) {
        return;
    }
    uint8_t packet[1500];
    // A stream closed by its owner may already have freed the bytes it had
    // queued: its data is never read again.
    std::vector<Stream*> blocked;
    {
        std::lock_guard lock(worker->dispatchMutex);
        for (auto& stream : streams) {
            if (stream->closed) {
                blocked.push_back(stream.get());
            }
        }
    }
    for (int packets = 0; packets < kMaxPacketsPerWrite && !ended;) {
        Stream* candidate = nullptr;
        for (auto& stream : streams) {
            if (stream->started && !stream->ended && stream->writtenOffset < stream->queuedOffset &&
                std::find(blocked.begin(), blocked.end(), stream.get()) == blocked.end()) {
                candidate = stream.get();
                break;
            }
        }
        ngtcp2_vec vectors[kMaxWriteVectors];
        size_t vectorCount = 0;
        if (candidate != nullptr) {
            for (const auto& send : candidate->sends) {
                const uint64_t sendBegin = send.endOffset - send.length;
                uint64_t position = sendBegin;
                for (const auto& buffer : send.buffers) {
                    const uint64_t bufferEnd = position + buffer.Length;
                    // Buffers wholly before writtenOffset are skipped and the first one is cut.
                    // With sends of 10 and 6 bytes and writtenOffset 12, the first ends at 10 and
                    // is skipped; the second spans 10 to 16, so skip is 2 and the vector is its
                    // last 4 bytes.
                    if (bufferEnd > candidate->writtenOffset && vectorCount < kMaxWriteVectors && buffer.Length > 0) {
                        const uint64_t skip = candidate->writtenOffset > position ? candidate->writtenOffset - position : 0;
                        vectors[vectorCount].base = buffer.Buffer + skip;
                        vectors[vectorCount].len = buffer.Length - skip;
                        ++vectorCount;
                    }
                    position = bufferEnd;
                }
            }
        }
        // accepted stays -1 when ngtcp2 took no stream bytes.
        ngtcp2_ssize accepted = -1;
        ngtcp2_pkt_info info{};
        const uint32_t flags = candidate != nullptr ? NGTCP2_WRITE_STREAM_FLAG_MORE : 0;
        const ngtcp2_ssize n =
            ngtcp2_conn_writev_stream(conn, &path.path, &info, packet, sizeof(packet), &accepted, flags,
                                      candidate != nullptr ? candidate->id : -1, vectors, vectorCount, Now());
        if (accepted > 0 && candidate != nullptr) {
            candidate->writtenOffset += static_cast<uint64_t>(accepted);
        }
        // The packet still has room: another pass adds more stream data before it is sent, and it
        // does not count toward the packet limit.
        if (n == NGTCP2_ERR_WRITE_MORE) {
            continue;
        }
        // That stream cannot take more now, so it is left out for the rest of this call and the
        // loop continues without it.
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
            blocked.push_back(candidate);
            continue;
        }
        if (n < 0) {
            if (n != NGTCP2_ERR_CLOSING && n != NGTCP2_ERR_DRAINING) {
                failLocally(QUIC_STATUS_INTERNAL_ERROR, static_cast<int>(n));
            }
            return;
        }
        // ngtcp2 has nothing more to send.
        if (n == 0) {
            break;
        }
        sendPacket(packet, static_cast<size_t>(n));
        ++packets;
    }
    // Writing changes ngtcp2's next expiry, so the timer is reset after every write.
    armTimer();
}

void Connection::armTimer() {
    if (timer == nullptr || conn == nullptr || ended) {
        return;
    }
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
    const ngtcp2_tstamp now = Now();
    // Rounded up to whole milliseconds, the timer's unit: an expiry 1.2 ms away gives 2, one
    // already past gives 0, which fires on the next loop turn. Starting an active uv timer
    // replaces its timeout.
    const uint64_t delayMs = expiry > now ? (expiry - now + NGTCP2_MILLISECONDS - 1) / NGTCP2_MILLISECONDS : 0;
    uv_timer_start(
        timer,
        [](uv_timer_t* t) {
            // data is null once release detached the timer. keep holds the Connection through
            // onTimer and the drain that delivers its events.
            auto* self = static_cast<Connection*>(t->data);
            if (self != nullptr) {
                auto keep = self->shared_from_this();
                self->onTimer();
                self->worker->drain();
            }
        },
        delayMs, 0);
}

void Connection::closeWithPacket(uint64_t applicationError) {
    // Nothing is sent when the connection is already closing or draining. The close packet goes
    // out once and is not repeated; callers end the connection right after.
    if (conn == nullptr || ngtcp2_conn_is_in_draining_period(conn) || ngtcp2_conn_is_in_closing_period(conn)) {
        return;
    }
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_set_application_error(&error, applicationError, nullptr, 0);
    uint8_t packet[1500];
    ngtcp2_pkt_info info{};
    const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn, &path.path, &info, packet, sizeof(packet), &error, Now());
    if (n > 0) {
        sendPacket(packet, static_cast<size_t>(n));
    }
}

// Tells the peer why: the TLS alert when a crypto failure produced one, otherwise the transport
// error ngtcp2 infers from liberr; then ends with that inferred code.
void Connection::failLocally(QUIC_STATUS status, int liberr) {
    if (ended) {
        return;
    }
    if (conn != nullptr && !ngtcp2_conn_is_in_draining_period(conn) && !ngtcp2_conn_is_in_closing_period(conn)) {
        ngtcp2_connection_close_error error;
        const uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
        if (liberr == NGTCP2_ERR_CRYPTO && alert != 0) {
            ngtcp2_connection_close_error_set_transport_error_tls_alert(&error, alert, nullptr, 0);
        } else {
            ngtcp2_connection_close_error_set_transport_error_liberr(&error, liberr, nullptr, 0);
        }
        uint8_t packet[1500];
        ngtcp2_pkt_info info{};
        const ngtcp2_ssize n =
            ngtcp2_conn_write_connection_close(conn, &path.path, &info, packet, sizeof(packet), &error, Now());
        if (n > 0) {
            sendPacket(packet, static_cast<size_t>(n));
        }
    }
    endByTransport(status, ngtcp2_err_infer_quic_transport_error_code(liberr));
}

void Connection::endByTransport(QUIC_STATUS status, uint64_t errorCode) {
    // The ended test makes sure only one shutdown sequence is ever queued.
    if (ended) {
        return;
    }
    QUIC_CONNECTION_EVENT event{};
    event.Type = QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT;
    event.SHUTDOWN_INITIATED_BY_TRANSPORT.Status = status;
    event.SHUTDOWN_INITIATED_BY_TRANSPORT.ErrorCode = errorCode;
    // Queued before finish, so the layer sees the initiation before any stream's or the
    // connection's SHUTDOWN_COMPLETE.
    queueConnectionEvent(event);
    finish(false);
}

void Connection::endByPeer(uint64_t errorCode) {
    if (ended) {
        return;
    }
    QUIC_CONNECTION_EVENT event{};
    event.Type = QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_PEER;
    event.SHUTDOWN_INITIATED_BY_PEER.ErrorCode = errorCode;
    queueConnectionEvent(event);
    finish(true);
}

// Queues, in order: START_COMPLETE with QUIC_STATUS_ABORTED if a start is still waiting, a
// cancelled SEND_COMPLETE for every unacknowledged send oldest first, then SHUTDOWN_COMPLETE.
// Detaching the user data makes ngtcp2's later callbacks for this ID ignore the stream. ended
// makes a second call do nothing.
void Connection::finishStream(const std::shared_ptr<Stream>& stream, bool byConnection, bool remotely) {
    if (stream->ended) {
        return;
    }
    stream->ended = true;
    if (stream->startRequested && !stream->started) {
        QUIC_STREAM_EVENT event{};
        event.Type = QUIC_STREAM_EVENT_START_COMPLETE;
        event.START_COMPLETE.Status = QUIC_STATUS_ABORTED;
        queueStreamEvent(stream, event);
    }
    while (!stream->sends.empty()) {
        QUIC_STREAM_EVENT event{};
        event.Type = QUIC_STREAM_EVENT_SEND_COMPLETE;
        event.SEND_COMPLETE.Canceled = true;
        event.SEND_COMPLETE.ClientContext = stream->sends.front().context;
        stream->sends.pop_front();
        queueStreamEvent(stream, event);
    }
    if (conn != nullptr && stream->id >= 0) {
        ngtcp2_conn_set_stream_user_data(conn, stream->id, nullptr);
    }
    QUIC_STREAM_EVENT event{};
    event.Type = QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE;
    event.SHUTDOWN_COMPLETE.ConnectionShutdown = byConnection;
    event.SHUTDOWN_COMPLETE.ConnectionClosedRemotely = remotely;
    queueStreamEvent(stream, event);
}

// ended is set first so write, onRead, onTimer and extendWindow stop. The timer and reading stop,
// but the socket and ngtcp2 state remain until ConnectionClose or stop releases them; streams stay
// in the list.
void Connection::finish(bool remotely) {
    ended = true;
    if (timer != nullptr) {
        uv_timer_stop(timer);
    }
    if (udp != nullptr) {
        uv_udp_recv_stop(udp);
    }
    for (auto& stream : streams) {
        finishStream(stream, true, remotely);
    }
    QUIC_CONNECTION_EVENT event{};
    event.Type = QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE;
    event.SHUTDOWN_COMPLETE.HandshakeCompleted = handshakeCompleted;
    queueConnectionEvent(event);
}

// --- API table ------------------------------------------------------------------

void SetCallbackHandler(HQUIC handle, void* handler, void* context) {
    // Written directly on the calling thread; dispatch reads both fields under its lock before
    // each callback.
    Handle* h = As<Handle>(handle);
    h->handler = handler;
    h->context = context;
}

// Settings are replaced as a whole, and only when length matches QUIC_SETTINGS exactly. Stream
// priority is accepted and ignored.
QUIC_STATUS SetParam(HQUIC handle, uint32_t param, uint32_t length, const void* buffer) {
    Handle* h = As<Handle>(handle);
    if (param == QUIC_PARAM_CONFIGURATION_SETTINGS && h->kind == Kind::kConfiguration &&
        length == sizeof(QUIC_SETTINGS)) {
        static_cast<Configuration*>(h)->settings = *static_cast<const QUIC_SETTINGS*>(buffer);
        return QUIC_STATUS_SUCCESS;
    }
    if (param == QUIC_PARAM_STREAM_PRIORITY && h->kind == Kind::kStream) {
        return QUIC_STATUS_SUCCESS;  // one stream per channel: nothing to order
    }
    return QUIC_STATUS_NOT_SUPPORTED;
}

// Each registration gets its own worker thread; the arguments are not used.
QUIC_STATUS RegistrationOpen(const void*, HQUIC* out) {
    auto* registration = new Registration;
    registration->worker = std::make_unique<Worker>();
    *out = ToHquic(registration);
    return QUIC_STATUS_SUCCESS;
}

// Runs on the worker: every connection not yet ended sends an application close with errorCode
// unless the silent flag is set, then finishes, which queues its streams' and its own
// SHUTDOWN_COMPLETE. The handles stay open.
void RegistrationShutdown(HQUIC handle, uint32_t flags, uint64_t errorCode) {
    Worker* worker = As<Registration>(handle)->worker.get();
    worker->post([worker, flags, errorCode] {
        std::vector<std::shared_ptr<Connection>> connections;
        for (auto& [raw, owned] : worker->owned) {
            if (owned->kind == Kind::kConnection) {
                connections.push_back(std::static_pointer_cast<Connection>(owned));
            }
        }
        for (auto& connection : connections) {
            if (connection->ended) {
                continue;
            }
            if ((flags & QUIC_CONNECTION_SHUTDOWN_FLAG_SILENT) == 0) {
                connection->closeWithPacket(errorCode);
            }
            connection->finish(false);
        }
    });
}

// stop posts the teardown task, and destroying the worker joins the thread after that task ran, so
// this must be called outside the worker thread. The Registration is deleted only after the join.
void RegistrationClose(HQUIC handle) {
    auto* registration = As<Registration>(handle);
    registration->worker->stop();
    registration->worker.reset();  // joins the thread
    delete registration;
}

// Exactly one ALPN of 1 to 255 bytes is accepted, since a TLS protocol name carries a one-byte
// length. Settings are copied.
QUIC_STATUS ConfigurationOpen(HQUIC, const QUIC_BUFFER* alpn, uint32_t alpnCount, const QUIC_SETTINGS* settings,
                              uint32_t, void*, HQUIC* out) {
    if (alpnCount != 1 || alpn == nullptr || alpn[0].Length == 0 || alpn[0].Length > 255) {
        return QUIC_STATUS_INVALID_PARAMETER;
    }
    auto* configuration = new Configuration;
    configuration->alpn.assign(reinterpret_cast<const char*>(alpn[0].Buffer), alpn[0].Length);
    if (settings != nullptr) {
        configuration->settings = *settings;
    }
    *out = ToHquic(configuration);
    return QUIC_STATUS_SUCCESS;
}

// Connections already started keep their copies and shared credentials.
void ConfigurationClose(HQUIC handle) { delete As<Configuration>(handle); }

// Only client credentials with validation on are accepted. Without a pin the system trust store or
// the CA file is loaded; GnuTLS returns the number of certificates loaded, so 0 counts as failure.
// The configuration's credentials change only once every step succeeded.
QUIC_STATUS ConfigurationLoadCredential(HQUIC handle, const QUIC_CREDENTIAL_CONFIG* credential) {
    auto* configuration = As<Configuration>(handle);
    if ((credential->Flags & QUIC_CREDENTIAL_FLAG_NO_CERTIFICATE_VALIDATION) != 0 ||
        (credential->Flags & QUIC_CREDENTIAL_FLAG_CLIENT) == 0 ||
        credential->Type == QUIC_CREDENTIAL_TYPE_CERTIFICATE_HASH) {
        return QUIC_STATUS_NOT_SUPPORTED;
    }
    auto credentials = std::make_shared<Credentials>();
    if (gnutls_certificate_allocate_credentials(&credentials->gnutls) != 0) {
        return QUIC_STATUS_OUT_OF_MEMORY;
    }
    if (credential->ServerTrust != nullptr) {
        credentials->trust = *credential->ServerTrust;
        if (credential->ServerTrust->CaCertificateFile != nullptr) {
            credentials->caFile = credential->ServerTrust->CaCertificateFile;
        }
        credentials->trust.CaCertificateFile = nullptr;
    }
    if (!credentials->trust.PinnedSha256Set) {
        const int loaded = credentials->caFile.empty()
                               ? gnutls_certificate_set_x509_system_trust(credentials->gnutls)
                               : gnutls_certificate_set_x509_trust_file(credentials->gnutls, credentials->caFile.c_str(),
                                                                        GNUTLS_X509_FMT_PEM);
        if (loaded <= 0) {
            return QUIC_STATUS_TLS_ERROR;
        }
    }
    if (credential->Type == QUIC_CREDENTIAL_TYPE_CERTIFICATE_FILE) {
        const QUIC_CERTIFICATE_FILE* file = credential->CertificateFile;
        if (file == nullptr || gnutls_certificate_set_x509_key_file(credentials->gnutls, file->CertificateFile,
                                                                    file->PrivateKeyFile, GNUTLS_X509_FMT_PEM) != 0) {
            return QUIC_STATUS_TLS_ERROR;
        }
    }
    configuration->credentials = std::move(credentials);
    return QUIC_STATUS_SUCCESS;
}

// The handle is returned at once and registered in owned by a posted task; tasks run in order, so
// later Start, Stream and Close tasks for it find it there.
QUIC_STATUS ConnectionOpen(HQUIC registration, QUIC_CONNECTION_CALLBACK_HANDLER handler, void* context, HQUIC* out) {
    Worker* worker = As<Registration>(registration)->worker.get();
    auto connection = std::make_shared<Connection>();
    connection->worker = worker;
    connection->handler = reinterpret_cast<void*>(handler);
    connection->context = context;
    worker->post([worker, connection] { worker->owned[connection.get()] = connection; });
    *out = ToHquic(connection.get());
    return QUIC_STATUS_SUCCESS;
}

// markClosed runs before the task, so no callback for this connection starts after this returns,
// unless called from inside one. The task sends an application close 0 if the connection is still
// live, marks streams ended so their later sends are cancelled, and releases ngtcp2; no
// SHUTDOWN_COMPLETE reaches the closed handle. Events already queued keep the object alive until
// they run.
void ConnectionClose(HQUIC handle) {
    auto* connection = As<Connection>(handle);
    Worker* worker = connection->worker;
    worker->markClosed(connection);
    worker->post([worker, connection] {
        auto it = worker->owned.find(connection);
        if (it == worker->owned.end()) {
            return;
        }
        auto keep = it->second;
        if (!connection->ended) {
            connection->closeWithPacket(0);
            connection->ended = true;
        }
        for (auto& stream : connection->streams) {
            stream->ended = true;
        }
        connection->release();
        worker->owned.erase(it);
    });
}

// Asynchronous: finish(false) queues SHUTDOWN_COMPLETE for each stream and then for the
// connection; nothing happens for a closed or already ended connection.
void ConnectionShutdown(HQUIC handle, uint32_t flags, uint64_t errorCode) {
    auto* connection = As<Connection>(handle);
    Worker* worker = connection->worker;
    worker->post([worker, connection, flags, errorCode] {
        if (worker->owned.count(connection) == 0 || connection->ended) {
            return;
        }
        if ((flags & QUIC_CONNECTION_SHUTDOWN_FLAG_SILENT) == 0) {
            connection->closeWithPacket(errorCode);
        }
        connection->finish(false);
    });
}

// getaddrinfo runs on the calling thread and only its first address is used. Settings and
// credentials are copied now, so the configuration may be closed afterwards. A failure inside
// start is reported later as a transport shutdown, while this still returns success.
QUIC_STATUS ConnectionStart(HQUIC handle, HQUIC configurationHandle, uint16_t family, const char* serverName,
                            uint16_t port) {
    auto* connection = As<Connection>(handle);
    auto* configuration = As<Configuration>(configurationHandle);
    if (serverName == nullptr || configuration->credentials == nullptr) {
        return QUIC_STATUS_INVALID_PARAMETER;
    }
    addrinfo hints{};
    hints.ai_family = family == QUIC_ADDRESS_FAMILY_UNSPEC ? AF_UNSPEC : family;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* result = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(serverName, service.c_str(), &hints, &result) != 0 || result == nullptr) {
        return QUIC_STATUS_INVALID_ADDRESS;
    }
    std::memcpy(&connection->remoteAddress, result->ai_addr, result->ai_addrlen);
    connection->remoteLength = result->ai_addrlen;
    freeaddrinfo(result);
    connection->host = serverName;
    connection->alpn = configuration->alpn;
    connection->settings = configuration->settings;
    connection->credentials = configuration->credentials;
    Worker* worker = connection->worker;
    worker->post([worker, connection] {
        if (worker->owned.count(connection) == 0) {
            return;
        }
        const QUIC_STATUS status = connection->start();
        if (QuicFailed(status)) {
            connection->endByTransport(status, 0);
        }
    });
    return QUIC_STATUS_SUCCESS;
}

QUIC_STATUS ConnectionSetConfiguration(HQUIC, HQUIC) { return QUIC_STATUS_NOT_SUPPORTED; }

// Bidirectional streams only. The stream is always put in owned, so StreamClose finds it; without
// a live connection it is only marked ended and its sends are cancelled. A stream opened on an
// ended connection at once queues its SHUTDOWN_COMPLETE. Nothing reaches ngtcp2 until StreamStart.
QUIC_STATUS StreamOpen(HQUIC connectionHandle, uint32_t flags, QUIC_STREAM_CALLBACK_HANDLER handler, void* context,
                       HQUIC* out) {
    if ((flags & QUIC_STREAM_OPEN_FLAG_UNIDIRECTIONAL) != 0) {
        return QUIC_STATUS_NOT_SUPPORTED;
    }
    auto* connection = As<Connection>(connectionHandle);
    Worker* worker = connection->worker;
    auto stream = std::make_shared<Stream>();
    stream->worker = worker;
    stream->handler = reinterpret_cast<void*>(handler);
    stream->context = context;
    worker->post([worker, connection, stream] {
        worker->owned[stream.get()] = stream;
        if (worker->owned.count(connection) == 0) {
            stream->ended = true;
            return;
        }
        stream->connection = connection->weak_from_this();
        connection->streams.push_back(stream);
        if (connection->ended) {
            connection->finishStream(stream, true, false);
        }
    });
    *out = ToHquic(stream.get());
    return QUIC_STATUS_SUCCESS;
}

// markClosed runs first, so no callback for the stream starts after this returns. The task aborts
// a live stream with code 0, detaches it from ngtcp2, drops it from the connection's list and
// writes so the abort frames go out. No SHUTDOWN_COMPLETE reaches the closed handle.
void StreamClose(HQUIC handle) {
    auto* stream = As<Stream>(handle);
    Worker* worker = stream->worker;
    if (worker == nullptr) {
        return;
    }
    worker->markClosed(stream);
    worker->post([worker, stream] {
        auto it = worker->owned.find(stream);
        if (it == worker->owned.end()) {
            return;
        }
        auto keep = std::static_pointer_cast<Stream>(it->second);
        if (auto connection = stream->connection.lock()) {
            if (!stream->ended && connection->conn != nullptr && stream->id >= 0) {
                ngtcp2_conn_shutdown_stream(connection->conn, stream->id, 0);
            }
            if (connection->conn != nullptr && stream->id >= 0) {
                ngtcp2_conn_set_stream_user_data(connection->conn, stream->id, nullptr);
            }
            auto& list = connection->streams;
            list.erase(std::remove(list.begin(), list.end(), keep), list.end());
            connection->write();
        }
        stream->ended = true;
        worker->owned.erase(it);
    });
}

// The stream opens only after the handshake; afterIo opens it at once if the connection is already
// connected, and START_COMPLETE arrives as an event either way.
QUIC_STATUS StreamStart(HQUIC handle, uint32_t) {
    auto* stream = As<Stream>(handle);
    Worker* worker = stream->worker;
    worker->post([worker, stream] {
        if (worker->owned.count(stream) == 0 || stream->ended) {
            return;
        }
        stream->startRequested = true;
        if (auto connection = stream->connection.lock()) {
            connection->pendingStarts = true;
            connection->afterIo();
        }
    });
    return QUIC_STATUS_SUCCESS;
}

// Only aborts are accepted. ngtcp2 shuts both directions with errorCode, and finishStream queues
// cancelled sends and SHUTDOWN_COMPLETE at once, without waiting for the peer; write sends the
// abort frames.
QUIC_STATUS StreamShutdown(HQUIC handle, uint32_t flags, uint64_t errorCode) {
    auto* stream = As<Stream>(handle);
    Worker* worker = stream->worker;
    if (worker == nullptr) {
        return QUIC_STATUS_INVALID_STATE;
    }
    if ((flags & QUIC_STREAM_SHUTDOWN_FLAG_ABORT) != QUIC_STREAM_SHUTDOWN_FLAG_ABORT) {
        return QUIC_STATUS_NOT_SUPPORTED;  // streams here have no graceful end
    }
    worker->post([worker, stream, errorCode] {
        auto it = worker->owned.find(stream);
        if (it == worker->owned.end() || stream->ended) {
            return;
        }
        auto keep = std::static_pointer_cast<Stream>(it->second);
        auto connection = stream->connection.lock();
        if (!connection) {
            return;
        }
        if (connection->conn != nullptr && stream->id >= 0 && !connection->ended) {
            ngtcp2_conn_shutdown_stream(connection->conn, stream->id, errorCode);
        }
        connection->finishStream(keep, false, false);
        connection->write();
    });
    return QUIC_STATUS_SUCCESS;
}

// The total length is summed on the calling thread; the bytes themselves are read later, from the
// caller's memory. On the worker a closed stream drops the send with no callback, an ended or
// orphaned one gets a cancelled SEND_COMPLETE, and otherwise the send is appended and written when
// the batch ends. With queuedOffset 100, a 20-byte send gets endOffset 120.
QUIC_STATUS StreamSend(HQUIC handle, const QUIC_BUFFER* buffers, uint32_t count, uint32_t, void* context) {
    auto* stream = As<Stream>(handle);
    Worker* worker = stream->worker;
    if (worker == nullptr) {
        return QUIC_STATUS_INVALID_STATE;
    }
    Stream::Send send;
    send.buffers.assign(buffers, buffers + count);
    for (const auto& buffer : send.buffers) {
        send.length += buffer.Length;
    }
    send.context = context;
    worker->post([worker, stream, send = std::move(send)]() mutable {
        auto it = worker->owned.find(stream);
        if (it == worker->owned.end()) {
            return;  // closed: no callback any more
        }
        auto keep = std::static_pointer_cast<Stream>(it->second);
        auto connection = stream->connection.lock();
        if (stream->ended || !connection) {
            QUIC_STREAM_EVENT event{};
            event.Type = QUIC_STREAM_EVENT_SEND_COMPLETE;
            event.SEND_COMPLETE.Canceled = true;
            event.SEND_COMPLETE.ClientContext = send.context;
            std::shared_ptr<Handle> h = keep;
            worker->queueEvent([worker, h, event]() mutable {
                worker->dispatch<QUIC_STREAM_EVENT, QUIC_STREAM_CALLBACK_HANDLER>(h, event);
            });
            return;
        }
        stream->queuedOffset += send.length;
        send.endOffset = stream->queuedOffset;
        stream->sends.push_back(std::move(send));
        worker->markDirty(connection);
    });
    return QUIC_STATUS_SUCCESS;
}

// Pops the oldest held receive but widens the window by the length the caller passes, not the one
// recorded: completing a held 300-byte receive with 300 raises both limits by 300.
void StreamReceiveComplete(HQUIC handle, uint64_t length) {
    auto* stream = As<Stream>(handle);
    Worker* worker = stream->worker;
    if (worker == nullptr) {
        return;
    }
    worker->post([worker, stream, length] {
        auto it = worker->owned.find(stream);
        if (it == worker->owned.end()) {
            return;
        }
        auto keep = std::static_pointer_cast<Stream>(it->second);
        if (!stream->heldReceives.empty()) {
            stream->heldReceives.pop_front();
        }
        if (auto connection = stream->connection.lock()) {
            connection->extendWindow(keep, length);
        }
    });
}

// Entries not set here stay null.
QUIC_API_TABLE MakeTable() {
    QUIC_API_TABLE t{};
    t.SetCallbackHandler = &SetCallbackHandler;
    t.SetParam = &SetParam;
    t.RegistrationOpen = &RegistrationOpen;
    t.RegistrationClose = &RegistrationClose;
    t.RegistrationShutdown = &RegistrationShutdown;
    t.ConfigurationOpen = &ConfigurationOpen;
    t.ConfigurationClose = &ConfigurationClose;
    t.ConfigurationLoadCredential = &ConfigurationLoadCredential;
    t.ConnectionOpen = &ConnectionOpen;
    t.ConnectionClose = &ConnectionClose;
    t.ConnectionShutdown = &ConnectionShutdown;
    t.ConnectionStart = &ConnectionStart;
    t.ConnectionSetConfiguration = &ConnectionSetConfiguration;
    t.StreamOpen = &StreamOpen;
    t.StreamClose = &StreamClose;
    t.StreamStart = &StreamStart;
    t.StreamShutdown = &StreamShutdown;
    t.StreamSend = &StreamSend;
    t.StreamReceiveComplete = &StreamReceiveComplete;
    return t;
}

// Built once, at static initialization; Open hands out this one table every time.
const QUIC_API_TABLE kTable = MakeTable();

// Only API version 2 is served; Close has nothing to free since Open allocates nothing.
QUIC_STATUS Open(uint32_t version, const QUIC_API_TABLE** table) {
    if (version != QUIC_API_VERSION_2) {
        return QUIC_STATUS_NOT_SUPPORTED;
    }
    *table = &kTable;
    return QUIC_STATUS_SUCCESS;
}

void Close(const QUIC_API_TABLE*) {}

const Backend kBackend{&Open, &Close};

}  // namespace

// Affects only connections whose start task runs after this call.
void SetHandshakeTimeoutMs(uint64_t milliseconds) { g_HandshakeTimeoutMs = milliseconds; }

const Backend& Ngtcp2Backend() { return kBackend; }

}  // namespace Kestro::Platform::Quic
