/*
 * Links the renderer application to the viewer over one socket. SocketFrame writes outgoing
 * process messages as encoded frames. RunRendererSession reads the socket, decodes frames and
 * passes each process message to the application. The loop ends on end of stream, a read error or
 * a framing error, and the descriptor is closed in every case.
 */
#include "helper/app/renderer_session.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <span>

#include <unistd.h>

#include "helper/binding/cef_kestro_app_renderer.h"
#include "platform/browser/ipc_wire.h"

namespace KestroHelper {

namespace {

// Writes the page's commands to the viewer as whole frames.
class SocketFrame final : public KestroPlatform::CefFrame {
  public:
    explicit SocketFrame(int fd) : fd(fd) {}
    bool SendProcessMessage(
        KestroPlatform::CefProcessId target,
        const KestroPlatform::CefRefPtr<KestroPlatform::CefProcessMessage>& message) override {
        // Only messages addressed to the browser side go out; any other target, or a null message,
        // is refused.
        if (target != KestroPlatform::PID_BROWSER || !message) {
            return false;
        }
        const auto bytes = KestroPlatform::EncodeMessageFrame(*message);
        std::size_t done = 0;
        // A partial write continues from where it stopped and EINTR retries; an empty encoding
        // sends nothing and reports false.
        while (!bytes.empty() && done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        return !bytes.empty();
    }

  private:
    int fd;
};

}  // namespace

int RunRendererSession(int fd) {
    auto frame = std::make_shared<SocketFrame>(fd);
    // No page context exists until a page is shown, so no binding either:
    // the viewer's messages are dropped and counted until then.
    CefKestroAppRenderer app(std::string(), frame, [](std::string_view line) {
        std::fprintf(stderr, "kestro helper: %.*s\n", static_cast<int>(line.size()), line.data());
    });
    KestroPlatform::FrameDecoder decoder;
    uint8_t buffer[64 * 1024];
    int status = 0;
    for (;;) {
        // One 64 KiB read may hold part of a frame or several frames; the decoder keeps the rest
        // for the next read.
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            status = 1;
            break;
        }
        if (n == 0) {
            break;
        }
        bool intact = decoder.Feed(std::span<const uint8_t>(buffer, static_cast<std::size_t>(n)));
        // After a refused Feed no frames are taken. Otherwise every complete frame is drained,
        // frames of other kinds are skipped and undecodable payloads are dropped.
        while (auto next = intact ? decoder.Next() : std::nullopt) {
            if (next->kind != KestroPlatform::FrameKind::ProcessMessage) {
                continue;
            }
            const auto decoded = KestroPlatform::DecodeMessagePayload(next->payload);
            if (decoded.message) {
                app.OnProcessMessageReceived(*decoded.message);
            }
        }
        if (!intact || decoder.Error() != KestroPlatform::WireError::None) {
            std::fputs("kestro helper: viewer stream refused\n", stderr);
            status = 1;
            break;
        }
    }
    ::close(fd);
    return status;
}

}  // namespace KestroHelper
