/*
 * A KUFP UDP channel for tests that keeps a Report of everything the channel hands up: completed
 * and lost frames, reconstruction errors, pings and receive errors. Each callback appends to the
 * report under m_Mutex, and report() returns a copy under the same lock, so a test can read it
 * while callbacks keep arriving. Only frame and error events call onReport, and they call it after
 * the lock is released. GetPacketReceiver supplies the channel with a TestReceiver built from the
 * window size. Feed pushes one datagram in as if it came from the socket.
 */
#pragma once

// A complete KUFP channel for tests: records what the channel reports.

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kufp_test_support.h"
#include "protocols/src/kufp/kufp_udp_io_channel.h"

namespace KufpTest {

struct Report {
    std::vector<std::vector<std::uint8_t>> frames;  // payloads in delivery order
    // Frame numbers, parallel to frames: entry i belongs to payload i.
    std::vector<int> frameIds;
    std::vector<int> lostIds;
    // One entry per reconstruction error, with the numbers of the frames involved.
    std::vector<std::pair<int, std::vector<int>>> errors;  // code, frame ids
    int pings = 0;
    std::vector<std::int32_t> receiveErrors;
};

class TestKufpChannel : public KufpUdpIOChannel {
  public:
    TestKufpChannel(std::uint16_t port, std::shared_ptr<CryptoCipher> cipher,
                    std::vector<std::uint8_t> payload = {}, std::uint8_t window = 5,
                    ConnectConfig config = {0x41430001, 0x70, 1000})
        : KufpUdpIOChannel("kufp-test", "127.0.0.1", port, {AF_INET}, config, std::move(payload),
                           std::move(cipher)),
          m_Receiver(window) {}

    // Returns a copy, so the caller reads a stable snapshot while later callbacks append to
    // m_Report.
    Report report() {
        std::lock_guard lock(m_Mutex);
        return m_Report;
    }
    // Wakes whoever waits on the report.
    std::function<void()> onReport;

    void onChannelStateChanged(State, State) override {}
    // Recorded only; unlike frames and errors, it does not wake onReport.
    void OnReceiveError(std::int32_t status) override {
        std::lock_guard lock(m_Mutex);
        m_Report.receiveErrors.push_back(status);
    }

  protected:
    UdpPacketReceiver& GetPacketReceiver() override { return m_Receiver; }
    void OnPingReceived(std::chrono::steady_clock::time_point) override {
        std::lock_guard lock(m_Mutex);
        ++m_Report.pings;
    }
    // Frame numbers are gathered under the lock; Notify is called only after the lock is released.
    void OnErrorReconstructingFrame(int code, UdpFrameList& frames) override {
        {
            std::lock_guard lock(m_Mutex);
            std::vector<int> ids;
            for (const auto& frame : frames) {
                ids.push_back(frame->GetFrameNumber());
            }
            m_Report.errors.emplace_back(code, ids);
        }
        Notify();
    }
    void OnFrameReceived(UdpFrameList& completed, UdpFrameList& lost) override {
        {
            std::lock_guard lock(m_Mutex);
            for (const auto& frame : completed) {
                // The vector is sized to the payload and write copies the payload into it; an
                // empty payload skips the call and is recorded as an empty entry.
                std::vector<std::uint8_t> bytes(frame->GetPayloadSize());
                if (!bytes.empty()) {
                    frame->write(bytes.data(), bytes.size());
                }
                m_Report.frames.push_back(std::move(bytes));
                m_Report.frameIds.push_back(frame->GetFrameNumber());
            }
            for (const auto& frame : lost) {
                m_Report.lostIds.push_back(frame->GetFrameNumber());
            }
        }
        // Outside the lock: onReport calls report(), which takes m_Mutex again, and std::mutex is
        // not recursive.
        Notify();
    }

  private:
    void Notify() {
        if (onReport) {
            onReport();
        }
    }

    TestReceiver m_Receiver;
    std::mutex m_Mutex;
    Report m_Report;
};

// Feeds one datagram as the UDP transport does: in a new[] buffer.
inline void Feed(KufpUdpIOChannel& channel, const std::vector<std::uint8_t>& bytes) {
    // A zero-length datagram still gets a one-byte allocation, while size 0 is what gets passed
    // on.
    auto* buffer = new std::uint8_t[bytes.empty() ? 1 : bytes.size()];
    std::copy(bytes.begin(), bytes.end(), buffer);
    // The buffer is not deleted here; it goes to OnDataReceived just as a transport buffer would.
    channel.OnDataReceived(buffer, bytes.size());
}

}  // namespace KufpTest
