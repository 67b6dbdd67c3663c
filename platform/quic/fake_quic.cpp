/*
 * Stands in for the QUIC library: it installs an API table whose functions log each call by name,
 * return failures queued in advance, and hand out QuicHandle records instead of real objects.
 * Events reach the layer's callbacks on one worker thread, through runOnWorker and post. Some
 * events come by themselves: start, shutdown and, when switched on, send completions. The test
 * injects the rest through the FakeQuic methods and reads back what was recorded. Only one
 * FakeQuic may exist at a time; it must be constructed before any table function runs, and
 * destroying it stops the worker and puts the previous backend back.
 */
#include "platform/quic/fake_quic.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

// Every HQUIC the fake hands out points to one of these. State::handles owns them and only ever
// adds to that list, so a pointer stays valid until the FakeQuic is destroyed, even after the
// handle is closed.
struct QuicHandle {
    enum class Kind { kRegistration, kConfiguration, kConnection, kStream } kind;
    void* handler = nullptr;
    void* context = nullptr;
    QuicHandle* parent = nullptr;
    // Set by the Close functions; once set, dispatch delivers no more events to this handle.
    bool closed = false;
    // Set when SHUTDOWN_COMPLETE is dispatched, so endStream and endConnection skip a handle that
    // already completed.
    bool shutdownComplete = false;
    // Every StreamSend in call order; completeSend and the automatic completion find a send by its
    // position in this list.
    std::vector<Kestro::Platform::Quic::FakeQuic::Send> sends;
    std::vector<uint64_t> receiveCompletes;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> params;
    std::string serverName;
    uint16_t serverPort = 0;
    // Assigned by StreamStart or peerStream; it stays 0 until one of them runs.
    uint64_t streamId = 0;
};

namespace Kestro::Platform::Quic {

namespace {

// The table functions are plain function pointers with no object, so they reach the live
// FakeQuic's state through this pointer.
FakeQuic::State* g_State = nullptr;

}  // namespace

struct FakeQuic::State {
    // Guards every field here and the fields of every QuicHandle; it is mutable so that the const
    // query methods can lock it.
    mutable std::mutex mutex;
    std::vector<std::string> calls;
    // A FIFO of statuses for each operation name; each matching call uses up one entry and returns
    // it.
    std::map<std::string, std::deque<QUIC_STATUS>> failures;
    std::vector<std::unique_ptr<QuicHandle>> handles;
    QUIC_API_TABLE table{};
    int opens = 0;
    // opens counts successful Open calls; live is that count minus the Close calls.
    int live = 0;
    // With autoStart on, StreamStart queues START_COMPLETE. With autoShutdown on, the shutdown
    // calls queue completions. Sends stay open until completeSend unless autoCompleteSends is on.
    bool autoStart = true;
    bool autoShutdown = true;
    bool autoCompleteSends = false;
    uint32_t credentialFlags = 0;
    QUIC_SETTINGS settings{};
    std::string alpn;
    uint64_t nextStreamId = 0;
    // Receive buffers the layer kept (PENDING) stay valid until the end.
    std::vector<std::shared_ptr<std::vector<uint8_t>>> heldReceives;

    // The fake worker.
    std::thread worker;
    // Lets runOnWorker see that it is already on the worker and run the task inline instead of
    // waiting on itself.
    std::thread::id workerId;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<std::function<void()>> tasks;
    bool running = false;  // a task is executing
    // The worker keeps running queued tasks after stop is set and exits only once the queue is
    // empty.
    bool stop = false;

    // Under `mutex`: records the call and answers a scripted failure.
    QUIC_STATUS call(const std::string& name) {
        // The name is logged even when a failure is returned. For example, failNext("StreamSend",
        // X) twice makes the next two sends return X and the third return success.
        calls.push_back(name);
        auto it = failures.find(name);
        if (it != failures.end() && !it->second.empty()) {
            QUIC_STATUS status = it->second.front();
            it->second.pop_front();
            return status;
        }
        return QUIC_STATUS_SUCCESS;
    }

    // The caller must hold mutex. The new handle's kind and parent are its only settings; every
    // other field starts at its default.
    QuicHandle* make(QuicHandle::Kind kind, QuicHandle* parent) {
        handles.push_back(std::make_unique<QuicHandle>());
        QuicHandle* handle = handles.back().get();
        handle->kind = kind;
        handle->parent = parent;
        return handle;
    }

    // Blocks the caller until the task has run on the worker. The posted lambda captures done,
    // doneMutex and doneCv by reference; they stay alive because this frame waits until done is
    // set.
    void runOnWorker(const std::function<void()>& task) {
        if (std::this_thread::get_id() == workerId) {
            task();
            return;
        }
        std::mutex doneMutex;
        std::condition_variable doneCv;
        bool done = false;
        post([&] {
            task();
            std::lock_guard lock(doneMutex);
            done = true;
            doneCv.notify_all();
        });
        std::unique_lock lock(doneMutex);
        doneCv.wait(lock, [&] { return done; });
    }

    // Tasks run strictly in posting order on the single worker.
    void post(std::function<void()> task) {
        std::lock_guard lock(mutex);
        tasks.push_back(std::move(task));
        wake.notify_all();
    }

    // The mutex is released while a task runs, so the task and the table functions it calls can
    // lock it again.
    void loop() {
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return stop || !tasks.empty(); });
            if (tasks.empty()) {
                return;
            }
            auto task = std::move(tasks.front());
            tasks.pop_front();
            running = true;
            lock.unlock();
            task();
            lock.lock();
            running = false;
            if (tasks.empty()) {
                idle.notify_all();
            }
        }
    }

    // On the worker: calls the handler unless the handle was closed.
    QUIC_STATUS dispatch(QuicHandle* handle, QUIC_CONNECTION_EVENT& event) {
        void* handler;
        void* context;
        {
            std::lock_guard lock(mutex);
            if (handle->closed || handle->handler == nullptr) {
                return QUIC_STATUS_INVALID_STATE;
            }
            // The flag is set before the handler runs, so a completion triggered again from inside
            // the handler is skipped.
            if (event.Type == QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE) {
                handle->shutdownComplete = true;
            }
            handler = handle->handler;
            context = handle->context;
        }
        // The handler is stored as void* so that one field can hold either kind of callback; each
        // overload casts it back to the matching type.
        return reinterpret_cast<QUIC_CONNECTION_CALLBACK_HANDLER>(handler)(handle, context, &event);
    }

    QUIC_STATUS dispatch(QuicHandle* handle, QUIC_STREAM_EVENT& event) {
        void* handler;
        void* context;
        {
            std::lock_guard lock(mutex);
            if (handle->closed || handle->handler == nullptr) {
                return QUIC_STATUS_INVALID_STATE;
            }
            if (event.Type == QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE) {
                handle->shutdownComplete = true;
            }
            handler = handle->handler;
            context = handle->context;
        }
        return reinterpret_cast<QUIC_STREAM_CALLBACK_HANDLER>(handler)(handle, context, &event);
    }

    // On the worker: cancels the stream's open sends and completes it.
    void endStream(QuicHandle* stream, bool byConnection, bool remotely) {
        // Open sends are marked completed under the lock before any event goes out, so
        // completeSend or an automatic completion that comes later finds them done. Each one then
        // gets a canceled SEND_COMPLETE, and SHUTDOWN_COMPLETE comes last.
        std::vector<void*> open;
        {
            std::lock_guard lock(mutex);
            if (stream->shutdownComplete || stream->closed) {
                return;
            }
            for (auto& send : stream->sends) {
                if (!send.completed) {
                    send.completed = true;
                    open.push_back(send.context);
                }
            }
        }
        for (void* context : open) {
            QUIC_STREAM_EVENT event{};
            event.Type = QUIC_STREAM_EVENT_SEND_COMPLETE;
            event.SEND_COMPLETE.Canceled = true;
            event.SEND_COMPLETE.ClientContext = context;
            dispatch(stream, event);
        }
        QUIC_STREAM_EVENT event{};
        event.Type = QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE;
        event.SHUTDOWN_COMPLETE.ConnectionShutdown = byConnection;
        event.SHUTDOWN_COMPLETE.ConnectionClosedRemotely = remotely;
        dispatch(stream, event);
    }

    // Closed and completed streams are included too; endStream skips them.
    std::vector<QuicHandle*> streamsOf(QuicHandle* connection) {
        std::lock_guard lock(mutex);
        std::vector<QuicHandle*> out;
        for (auto& handle : handles) {
            if (handle->kind == QuicHandle::Kind::kStream && handle->parent == connection) {
                out.push_back(handle.get());
            }
        }
        return out;
    }

    // On the worker: every stream's completion, then the connection's.
    void endConnection(QuicHandle* connection, bool remotely) {
        {
            std::lock_guard lock(mutex);
            if (connection->shutdownComplete || connection->closed) {
                return;
            }
        }
        for (QuicHandle* stream : streamsOf(connection)) {
            endStream(stream, true, remotely);
        }
        QUIC_CONNECTION_EVENT event{};
        event.Type = QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE;
        {
            std::lock_guard lock(mutex);
            if (connection->shutdownComplete) {
                return;
            }
        }
        dispatch(connection, event);
    }
};

namespace {

// Throws std::logic_error when no FakeQuic is alive, rather than reaching into freed state.
FakeQuic::State& S() {
    if (g_State == nullptr) {
        throw std::logic_error("fake QUIC back end used without a FakeQuic");
    }
    return *g_State;
}

// Logged without consulting the failure script, since it has no status to return. It replaces any
// earlier handler, and this is how a peer stream gets one.
void SetCallbackHandler(HQUIC handle, void* handler, void* context) {
    std::lock_guard lock(S().mutex);
    S().calls.push_back("SetCallbackHandler");
    handle->handler = handler;
    handle->context = context;
}

// The bytes are copied, and only on success, so the caller's buffer may go away afterwards; every
// SetParam on a handle is kept in call order.
QUIC_STATUS SetParam(HQUIC handle, uint32_t param, uint32_t length, const void* buffer) {
    std::lock_guard lock(S().mutex);
    QUIC_STATUS status = S().call("SetParam");
    if (QuicSucceeded(status)) {
        const auto* bytes = static_cast<const uint8_t*>(buffer);
        handle->params.emplace_back(param, std::vector<uint8_t>(bytes, bytes + length));
    }
    return status;
}

QUIC_STATUS RegistrationOpen(const void*, HQUIC* registration) {
    std::lock_guard lock(S().mutex);
    QUIC_STATUS status = S().call("RegistrationOpen");
    if (QuicSucceeded(status)) {
        *registration = S().make(QuicHandle::Kind::kRegistration, nullptr);
    }
    return status;
}

void RegistrationClose(HQUIC registration) {
    std::lock_guard lock(S().mutex);
    S().calls.push_back("RegistrationClose");
    registration->closed = true;
}

// Finds the connections under the lock and queues endConnection for each one. This ignores
// autoShutdown and returns before the completions run. Connections that have already ended are
// skipped by endConnection.
void RegistrationShutdown(HQUIC registration, uint32_t, uint64_t) {
    std::vector<QuicHandle*> connections;
    {
        std::lock_guard lock(S().mutex);
        S().calls.push_back("RegistrationShutdown");
        for (auto& handle : S().handles) {
            if (handle->kind == QuicHandle::Kind::kConnection && handle->parent == registration) {
                connections.push_back(handle.get());
            }
        }
    }
    for (QuicHandle* connection : connections) {
        S().post([connection] { S().endConnection(connection, false); });
    }
}

// The ALPN entries are joined with no separator, so "ab" and "cd" are stored as "abcd". Settings
// are copied only when non-null; otherwise the previous value stays. Each successful open
// overwrites both.
QUIC_STATUS ConfigurationOpen(HQUIC registration, const QUIC_BUFFER* alpn, uint32_t alpnCount,
                              const QUIC_SETTINGS* settings, uint32_t, void*, HQUIC* configuration) {
    std::lock_guard lock(S().mutex);
    QUIC_STATUS status = S().call("ConfigurationOpen");
    if (QuicSucceeded(status)) {
        S().alpn.clear();
        for (uint32_t i = 0; i < alpnCount; ++i) {
            S().alpn.append(reinterpret_cast<const char*>(alpn[i].Buffer), alpn[i].Length);
        }
        if (settings != nullptr) {
            S().settings = *settings;
        }
        *configuration = S().make(QuicHandle::Kind::kConfiguration, registration);
    }
    return status;
}

void ConfigurationClose(HQUIC configuration) {
    std::lock_guard lock(S().mutex);
    S().calls.push_back("ConfigurationClose");
    configuration->closed = true;
}

QUIC_STATUS ConfigurationLoadCredential(HQUIC, const QUIC_CREDENTIAL_CONFIG* credential) {
    std::lock_guard lock(S().mutex);
    QUIC_STATUS status = S().call("ConfigurationLoadCredential");
    if (QuicSucceeded(status)) {
        S().credentialFlags = credential->Flags;
    }
    return status;
}

QUIC_STATUS ConnectionOpen(HQUIC registration, QUIC_CONNECTION_CALLBACK_HANDLER handler, void* context,
                           HQUIC* connection) {
    std::lock_guard lock(S().mutex);
    QUIC_STATUS status = S().call("ConnectionOpen");
    if (QuicSucceeded(status)) {
        QuicHandle* handle = S().make(QuicHandle::Kind::kConnection, registration);
        handle->handler = reinterpret_cast<void*>(handler);
        handle->context = context;
        *connection = handle;
    }
    return status;
}

// Closing runs on the worker, after any callback in progress: once it
// returns, no callback runs for the handle.
void CloseOnWorker(HQUIC handle, const char* call) {
    S().runOnWorker([handle, call] {
        std::lock_guard lock(S().mutex);
        S().calls.push_back(call);
        handle->closed = true;
    });
}

void ConnectionClose(HQUIC connection) { CloseOnWorker(connection, "ConnectionClose"); }

// Not scripted for failure. Completion is queued only when autoShutdown is on; otherwise the test
// ends the connection with transportShutdown or peerShutdown.
void ConnectionShutdown(HQUIC connection, uint32_t, uint64_t) {
    bool automatic;
    {
        std::lock_guard lock(S().mutex);
        S().calls.push_back("ConnectionShutdown");
        automatic = S().autoShutdown;
    }
    if (automatic) {
        S().post([connection] { S().endConnection(connection, false); });
    }
}

QUIC_STATUS ConnectionStart(HQUIC connection, HQUIC, uint16_t, const char* serverName, uint16_t port) {
    std::lock_guard lock(S().mutex);
    QUIC_STATUS status = S().call("ConnectionStart");
    if (QuicSucceeded(status)) {
        // A null server name is stored as an empty string.
        connection->serverName = serverName != nullptr ? serverName : "";
        connection->serverPort = port;
    }
    return status;
}

QUIC_STATUS ConnectionSetConfiguration(HQUIC, HQUIC) {
    std::lock_guard lock(S().mutex);
    return S().call("ConnectionSetConfiguration");
}

QUIC_STATUS StreamOpen(HQUIC connection, uint32_t, QUIC_STREAM_CALLBACK_HANDLER handler, void* context,
                       HQUIC* stream) {
    std::lock_guard lock(S().mutex);
    QUIC_STATUS status = S().call("StreamOpen");
    if (QuicSucceeded(status)) {
        QuicHandle* handle = S().make(QuicHandle::Kind::kStream, connection);
        handle->handler = reinterpret_cast<void*>(handler);
        handle->context = context;
        *stream = handle;
    }
    return status;
}

void StreamClose(HQUIC stream) { CloseOnWorker(stream, "StreamClose"); }

// The id is assigned even when autoStart is off, and local ids step by 4 (0, 4, 8, ...).
// START_COMPLETE is queued, so it arrives after this function returns.
QUIC_STATUS StreamStart(HQUIC stream, uint32_t) {
    bool automatic;
    {
        std::lock_guard lock(S().mutex);
        QUIC_STATUS status = S().call("StreamStart");
        if (QuicFailed(status)) {
            return status;
        }
        stream->streamId = S().nextStreamId;
        S().nextStreamId += 4;
        automatic = S().autoStart;
    }
    if (automatic) {
        S().post([stream] {
            QUIC_STREAM_EVENT event{};
            event.Type = QUIC_STREAM_EVENT_START_COMPLETE;
            event.START_COMPLETE.Status = QUIC_STATUS_SUCCESS;
            event.START_COMPLETE.ID = stream->streamId;
            S().dispatch(stream, event);
        });
    }
    return QUIC_STATUS_SUCCESS;
}

QUIC_STATUS StreamShutdown(HQUIC stream, uint32_t, uint64_t) {
    bool automatic;
    {
        std::lock_guard lock(S().mutex);
        QUIC_STATUS status = S().call("StreamShutdown");
        if (QuicFailed(status)) {
            return status;
        }
        automatic = S().autoShutdown;
    }
    if (automatic) {
        S().post([stream] { S().endStream(stream, false, false); });
    }
    return QUIC_STATUS_SUCCESS;
}

// The buffers are joined into one Send. The queued task finds the send by index and not by
// pointer, because later sends may reallocate the vector. The task returns early if endStream or
// completeSend completed that send first.
QUIC_STATUS StreamSend(HQUIC stream, const QUIC_BUFFER* buffers, uint32_t count, uint32_t, void* context) {
    bool automatic;
    size_t index;
    {
        std::lock_guard lock(S().mutex);
        QUIC_STATUS status = S().call("StreamSend");
        if (QuicFailed(status)) {
            return status;
        }
        FakeQuic::Send send;
        for (uint32_t i = 0; i < count; ++i) {
            send.bytes.insert(send.bytes.end(), buffers[i].Buffer, buffers[i].Buffer + buffers[i].Length);
        }
        send.context = context;
        stream->sends.push_back(std::move(send));
        index = stream->sends.size() - 1;
        automatic = S().autoCompleteSends;
    }
    if (automatic) {
        S().post([stream, index] {
            void* context;
            {
                std::lock_guard lock(S().mutex);
                if (stream->sends[index].completed) {
                    return;
                }
                stream->sends[index].completed = true;
                context = stream->sends[index].context;
            }
            QUIC_STREAM_EVENT event{};
            event.Type = QUIC_STREAM_EVENT_SEND_COMPLETE;
            event.SEND_COMPLETE.ClientContext = context;
            S().dispatch(stream, event);
        });
    }
    return QUIC_STATUS_SUCCESS;
}

void StreamReceiveComplete(HQUIC stream, uint64_t length) {
    std::lock_guard lock(S().mutex);
    S().calls.push_back("StreamReceiveComplete");
    // Each length is kept in call order for receiveCompletes.
    stream->receiveCompletes.push_back(length);
}

// A scripted failure is checked before the version. Only QUIC_API_VERSION_2 is accepted, and opens
// and live change only on success.
QUIC_STATUS FakeOpen(uint32_t version, const QUIC_API_TABLE** table) {
    std::lock_guard lock(S().mutex);
    QUIC_STATUS status = S().call("Open");
    if (QuicFailed(status)) {
        return status;
    }
    if (version != QUIC_API_VERSION_2) {
        return QUIC_STATUS_NOT_SUPPORTED;
    }
    ++S().opens;
    ++S().live;
    *table = &S().table;
    return QUIC_STATUS_SUCCESS;
}

void FakeClose(const QUIC_API_TABLE*) {
    std::lock_guard lock(S().mutex);
    S().calls.push_back("Close");
    --S().live;
}

const Backend kFakeBackend{&FakeOpen, &FakeClose};

}  // namespace

// m_State is created before the singleton check, so a throw frees it. g_State and the worker are
// set up before the backend is installed, and the previous backend returned by InstallBackend is
// kept so the destructor can restore it.
FakeQuic::FakeQuic() : m_State(std::make_unique<State>()) {
    if (g_State != nullptr) {
        throw std::logic_error("only one FakeQuic at a time");
    }
    QUIC_API_TABLE& t = m_State->table;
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
    g_State = m_State.get();
    m_State->worker = std::thread([state = m_State.get()] { state->loop(); });
    m_State->workerId = m_State->worker.get_id();
    m_Previous = &InstallBackend(kFakeBackend);
}

// Tasks still queued run before the worker exits. HQUICs from this fake are freed together with
// m_State once the destructor ends.
FakeQuic::~FakeQuic() {
    {
        std::lock_guard lock(m_State->mutex);
        m_State->stop = true;
        m_State->wake.notify_all();
    }
    m_State->worker.join();
    InstallBackend(*m_Previous);
    g_State = nullptr;
}

// Calls stack up: each queued status fails one later call of that operation.
void FakeQuic::failNext(const std::string& operation, QUIC_STATUS status) {
    std::lock_guard lock(m_State->mutex);
    m_State->failures[operation].push_back(status);
}

void FakeQuic::setAutoStart(bool on) {
    std::lock_guard lock(m_State->mutex);
    m_State->autoStart = on;
}

void FakeQuic::setAutoShutdown(bool on) {
    std::lock_guard lock(m_State->mutex);
    m_State->autoShutdown = on;
}

void FakeQuic::setAutoCompleteSends(bool on) {
    std::lock_guard lock(m_State->mutex);
    m_State->autoCompleteSends = on;
}

std::vector<std::string> FakeQuic::calls() const {
    std::lock_guard lock(m_State->mutex);
    return m_State->calls;
}

int FakeQuic::count(const std::string& operation) const {
    std::lock_guard lock(m_State->mutex);
    return static_cast<int>(std::count(m_State->calls.begin(), m_State->calls.end(), operation));
}

int FakeQuic::openCount() const {
    std::lock_guard lock(m_State->mutex);
    return m_State->opens;
}

int FakeQuic::liveTables() const {
    std::lock_guard lock(m_State->mutex);
    return m_State->live;
}

// Returns the most recently created connection, even if it is closed, or nullptr if there is none.
HQUIC FakeQuic::lastConnection() const {
    std::lock_guard lock(m_State->mutex);
    for (auto it = m_State->handles.rbegin(); it != m_State->handles.rend(); ++it) {
        if ((*it)->kind == QuicHandle::Kind::kConnection) {
            return it->get();
        }
    }
    return nullptr;
}

// streamsOf takes the lock itself.
std::vector<HQUIC> FakeQuic::streams(HQUIC connection) const { return m_State->streamsOf(connection); }

// Peer streams from peerStream count too, since they are created the same way.
HQUIC FakeQuic::lastStream() const {
    std::lock_guard lock(m_State->mutex);
    for (auto it = m_State->handles.rbegin(); it != m_State->handles.rend(); ++it) {
        if ((*it)->kind == QuicHandle::Kind::kStream) {
            return it->get();
        }
    }
    return nullptr;
}

bool FakeQuic::isClosed(HQUIC handle) const {
    std::lock_guard lock(m_State->mutex);
    return handle->closed;
}

std::vector<FakeQuic::Send> FakeQuic::sends(HQUIC stream) const {
    std::lock_guard lock(m_State->mutex);
    return stream->sends;
}

// Every send is joined in order, whether it has completed or not.
std::vector<uint8_t> FakeQuic::sentBytes(HQUIC stream) const {
    std::lock_guard lock(m_State->mutex);
    std::vector<uint8_t> out;
    for (const auto& send : stream->sends) {
        out.insert(out.end(), send.bytes.begin(), send.bytes.end());
    }
    return out;
}

std::vector<uint64_t> FakeQuic::receiveCompletes(HQUIC stream) const {
    std::lock_guard lock(m_State->mutex);
    return stream->receiveCompletes;
}

std::vector<std::pair<uint32_t, std::vector<uint8_t>>> FakeQuic::params(HQUIC handle) const {
    std::lock_guard lock(m_State->mutex);
    return handle->params;
}

std::string FakeQuic::serverName(HQUIC connection) const {
    std::lock_guard lock(m_State->mutex);
    return connection->serverName;
}

uint16_t FakeQuic::serverPort(HQUIC connection) const {
    std::lock_guard lock(m_State->mutex);
    return connection->serverPort;
}

uint32_t FakeQuic::credentialFlags() const {
    std::lock_guard lock(m_State->mutex);
    return m_State->credentialFlags;
}

QUIC_SETTINGS FakeQuic::lastSettings() const {
    std::lock_guard lock(m_State->mutex);
    return m_State->settings;
}

std::string FakeQuic::lastAlpn() const {
    std::lock_guard lock(m_State->mutex);
    return m_State->alpn;
}

void FakeQuic::runOnWorker(const std::function<void()>& task) { m_State->runOnWorker(task); }

void FakeQuic::drain() {
    // A task may post further tasks; an empty marker task run last proves all
    // earlier ones finished, so repeat until nothing new appeared.
    for (;;) {
        runOnWorker([] {});
        std::lock_guard lock(m_State->mutex);
        if (m_State->tasks.empty()) {
            return;
        }
    }
}

// The event is taken by value, so the lambda refers to this copy. The result is the handler's
// return value, or QUIC_STATUS_INVALID_STATE when the handle is closed or has no handler.
QUIC_STATUS FakeQuic::deliver(HQUIC connection, QUIC_CONNECTION_EVENT event) {
    QUIC_STATUS status = QUIC_STATUS_SUCCESS;
    runOnWorker([&] { status = m_State->dispatch(connection, event); });
    return status;
}

QUIC_STATUS FakeQuic::deliver(HQUIC stream, QUIC_STREAM_EVENT event) {
    QUIC_STATUS status = QUIC_STATUS_SUCCESS;
    runOnWorker([&] { status = m_State->dispatch(stream, event); });
    return status;
}

// The CONNECTED event always reports this fixed six-byte ALPN, whatever the configuration asked
// for.
QUIC_STATUS FakeQuic::connect(HQUIC connection) {
    static const uint8_t kAlpn[] = {'k', 'e', 's', 't', 'r', 'o'};
    QUIC_CONNECTION_EVENT event{};
    event.Type = QUIC_CONNECTION_EVENT_CONNECTED;
    event.CONNECTED.NegotiatedAlpnLength = sizeof(kAlpn);
    event.CONNECTED.NegotiatedAlpn = kAlpn;
    return deliver(connection, event);
}

// The new stream has no handler until the layer calls SetCallbackHandler from within the
// PEER_STREAM_STARTED callback; until then, events on it return QUIC_STATUS_INVALID_STATE. The
// status returned by deliver is not kept.
HQUIC FakeQuic::peerStream(HQUIC connection, uint32_t flags) {
    QuicHandle* stream;
    {
        std::lock_guard lock(m_State->mutex);
        stream = m_State->make(QuicHandle::Kind::kStream, connection);
        // The counter shared with StreamStart is used here by increments of 1. If the counter is
        // 0, the id becomes 1 and the counter becomes 1.
        stream->streamId = 1 + 4 * m_State->nextStreamId++;
    }
    QUIC_CONNECTION_EVENT event{};
    event.Type = QUIC_CONNECTION_EVENT_PEER_STREAM_STARTED;
    event.PEER_STREAM_STARTED.Stream = stream;
    event.PEER_STREAM_STARTED.Flags = flags;
    deliver(connection, event);
    return stream;
}

QUIC_STATUS FakeQuic::receive(HQUIC stream, const std::vector<uint8_t>& bytes, uint32_t pieces) {
    // The buffers must outlive a PENDING answer: the fake keeps them.
    auto copy = std::make_shared<std::vector<uint8_t>>(bytes);
    std::vector<QUIC_BUFFER> buffers;
    // step is the size divided by pieces, rounded up. For 10 bytes in 3 pieces, step is 4 and the
    // pieces are 4, 4 and 2. For 2 bytes in 4 pieces, they are 1, 1, 0 and 0. With 0 pieces no
    // buffers are built, but TotalBufferLength still reports the size.
    const size_t step = pieces == 0 ? 0 : (bytes.size() + pieces - 1) / std::max<uint32_t>(pieces, 1);
    size_t offset = 0;
    for (uint32_t i = 0; i < pieces; ++i) {
        const size_t length = std::min(step, bytes.size() - offset);
        buffers.push_back(QUIC_BUFFER{static_cast<uint32_t>(length), copy->data() + offset});
        offset += length;
    }
    QUIC_STREAM_EVENT event{};
    event.Type = QUIC_STREAM_EVENT_RECEIVE;
    event.RECEIVE.TotalBufferLength = bytes.size();
    event.RECEIVE.Buffers = buffers.data();
    event.RECEIVE.BufferCount = pieces;
    QUIC_STATUS status = deliver(stream, event);
    // Only the byte copy is kept, and it lasts until the FakeQuic is destroyed.
    if (status == QUIC_STATUS_PENDING) {
        std::lock_guard lock(m_State->mutex);
        m_State->heldReceives.push_back(copy);
    }
    return status;
}

// Returns QUIC_STATUS_INVALID_STATE for an index past the end or a send that is already completed.
// Marking the send first makes a later automatic completion or endStream skip it.
QUIC_STATUS FakeQuic::completeSend(HQUIC stream, size_t index, bool canceled) {
    void* context;
    {
        std::lock_guard lock(m_State->mutex);
        if (index >= stream->sends.size() || stream->sends[index].completed) {
            return QUIC_STATUS_INVALID_STATE;
        }
        stream->sends[index].completed = true;
        context = stream->sends[index].context;
    }
    QUIC_STREAM_EVENT event{};
    event.Type = QUIC_STREAM_EVENT_SEND_COMPLETE;
    event.SEND_COMPLETE.Canceled = canceled;
    event.SEND_COMPLETE.ClientContext = context;
    return deliver(stream, event);
}

// The initiated event is delivered first. The completions of the connection and its streams then
// run at once on the worker, with remotely false, whatever autoShutdown says.
void FakeQuic::transportShutdown(HQUIC connection, QUIC_STATUS status) {
    QUIC_CONNECTION_EVENT event{};
    event.Type = QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT;
    event.SHUTDOWN_INITIATED_BY_TRANSPORT.Status = status;
    deliver(connection, event);
    runOnWorker([&] { m_State->endConnection(connection, false); });
}

// Same sequence as transportShutdown, but the completions report that the connection was closed
// remotely.
void FakeQuic::peerShutdown(HQUIC connection, uint64_t errorCode) {
    QUIC_CONNECTION_EVENT event{};
    event.Type = QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_PEER;
    event.SHUTDOWN_INITIATED_BY_PEER.ErrorCode = errorCode;
    deliver(connection, event);
    runOnWorker([&] { m_State->endConnection(connection, true); });
}

}  // namespace Kestro::Platform::Quic
