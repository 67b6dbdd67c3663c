// Scripted QUIC back end for tests: no socket, every call recorded, any call
// can be made to fail, and events are delivered by the test on one fake worker
// thread (one event at a time, as a real back end does).
//
// Constructing a FakeQuic installs it as the back end; destroying it restores
// the previous one. One FakeQuic at a time per process.
//
// Thread: the test thread calls everything here; the fake worker runs the
// layer's callbacks. Handles stay valid (flagged closed) until the FakeQuic is
// destroyed, so a test may look at them after the layer closed them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/quic/quic_api.h"

namespace Kestro::Platform::Quic {

class FakeQuic {
  public:
    struct Send {
        std::vector<uint8_t> bytes;
        void* context = nullptr;
        bool completed = false;
    };

    FakeQuic();
    ~FakeQuic();
    FakeQuic(const FakeQuic&) = delete;
    FakeQuic& operator=(const FakeQuic&) = delete;

    // --- scripting -------------------------------------------------------
    // The next call of `operation` (for example "ConnectionStart") fails with
    // `status`, without side effects and without running any callback.
    void failNext(const std::string& operation, QUIC_STATUS status);
    // StreamStart posts START_COMPLETE (SUCCESS) on the worker.
    void setAutoStart(bool on);
    // StreamShutdown and ConnectionShutdown post the completions they cause.
    void setAutoShutdown(bool on);
    // Every accepted StreamSend posts its SEND_COMPLETE on the worker.
    void setAutoCompleteSends(bool on);

    // --- observation -----------------------------------------------------
    // Every operation called, in order ("RegistrationOpen", "StreamSend", ...).
    std::vector<std::string> calls() const;
    int count(const std::string& operation) const;
    int openCount() const;  // successful QuicOpenVersion calls so far
    int liveTables() const;  // opened and not closed
    HQUIC lastConnection() const;
    std::vector<HQUIC> streams(HQUIC connection) const;  // in open order, peer streams included
    HQUIC lastStream() const;
    bool isClosed(HQUIC handle) const;
    std::vector<Send> sends(HQUIC stream) const;
    std::vector<uint8_t> sentBytes(HQUIC stream) const;  // every send's bytes, concatenated
    std::vector<uint64_t> receiveCompletes(HQUIC stream) const;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> params(HQUIC handle) const;
    std::string serverName(HQUIC connection) const;
    uint16_t serverPort(HQUIC connection) const;
    uint32_t credentialFlags() const;
    QUIC_SETTINGS lastSettings() const;
    std::string lastAlpn() const;

    // --- events (run on the fake worker; each waits for the callback) ------
    QUIC_STATUS deliver(HQUIC connection, QUIC_CONNECTION_EVENT event);
    QUIC_STATUS deliver(HQUIC stream, QUIC_STREAM_EVENT event);
    QUIC_STATUS connect(HQUIC connection);  // CONNECTED with ALPN "kestro"
    // The peer opens a stream: PEER_STREAM_STARTED with a new handle.
    HQUIC peerStream(HQUIC connection, uint32_t flags);
    // Bytes from the peer, split into `pieces` buffers of one RECEIVE event.
    QUIC_STATUS receive(HQUIC stream, const std::vector<uint8_t>& bytes, uint32_t pieces = 1);
    // SEND_COMPLETE for send number `index` of the stream.
    QUIC_STATUS completeSend(HQUIC stream, size_t index, bool canceled = false);
    // Ends the connection as the transport would: SHUTDOWN_INITIATED_BY_TRANSPORT
    // (status), then every stream's completion, then the connection's.
    void transportShutdown(HQUIC connection, QUIC_STATUS status);
    // The peer closed the connection at application level.
    void peerShutdown(HQUIC connection, uint64_t errorCode);
    // Runs `task` on the fake worker and waits; inline when already there.
    void runOnWorker(const std::function<void()>& task);
    // Waits until every posted event has run.
    void drain();

    // Back-end entry points (used through the installed Backend).
    struct State;

  private:
    std::unique_ptr<State> m_State;
    const Backend* m_Previous = nullptr;
};

}  // namespace Kestro::Platform::Quic
