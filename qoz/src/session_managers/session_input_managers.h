// The input, cursor and clipboard managers of a session as the session
// client reaches them: each serves the client's requests of its kind
// through its control interface. Made by SessionManagerFactory; main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "client/media_controls.h"
#include "input/input_manager.h"
#include "video/clipboard_manager.h"
#include "video/cursor_manager.h"

namespace QOZ {

class SessionInputManager : public InputManager, public InputControl {
  public:
    using InputManager::InputManager;

    std::int32_t SendScanCode(std::uint16_t scanCode, bool pressed, std::uint64_t timestamp) override;
    std::int32_t SendUnicode(std::uint32_t character, bool pressed, std::uint64_t timestamp) override;
    std::int32_t SendMouseButton(std::uint8_t outputId, std::uint8_t button, std::int32_t x, std::int32_t y,
                                 bool pressed, bool positioned, std::uint64_t timestamp) override;
    std::int32_t SendMouseWheel(std::uint64_t timestamp, std::int32_t delta, bool vertical) override;
    // Touch and pen batches travel only on the message channels this
    // manager does not run: -1937.
    std::int32_t SendTouch(const KestroTouchEvent& event) override;
    std::int32_t SendPen(const KestroPenEvent& event) override;
    std::int32_t SendMouseRelative(std::int32_t dx, std::int32_t dy, std::uint64_t timestamp) override;
    // Positions outside the records' 16-bit range are brought to its edge.
    std::int32_t SendMouseAbsolute(std::uint8_t outputId, std::int32_t x, std::int32_t y,
                                   std::uint64_t timestamp) override;
};

class SessionCursorManager : public CursorManager, public CursorControl {
  public:
    using CursorManager::CursorManager;
    void AskForNewCursor() override { CursorManager::AskForNewCursor(); }
};

class SessionClipboardManager : public ClipboardManager, public ClipboardControl {
  public:
    using ClipboardManager::ClipboardManager;
    std::int32_t Request(std::uint16_t format) override { return ClipboardRequest(format); }
    std::int32_t Flush() override { return ClipboardFlush(); }
    std::int32_t Update(std::uint16_t format) override { return ClipboardUpdate(format); }
    std::int32_t SendText(const std::string& text) override { return ClipboardSendText(text); }
};

}  // namespace QOZ
