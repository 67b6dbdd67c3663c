#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "input/src/input_model.h"

// The binary input records, one version-0 class per kind; the version-1 and
// version-2 classes of a kind derive from it through InputV1Record and
// InputV2Record below. Built on any thread, written on the input channel's
// engine thread.
//
// Every writer honours the BaseMessage contract: when fewer bytes than the
// record's size remain in the buffer, it writes nothing and returns 0.

// Mouse button numbers of the mouse-button record.
enum MouseButton : std::uint32_t {
    kMouseButtonLeft = 1,
    kMouseButtonRight = 2,
    kMouseButtonMiddle = 3,
    kMouseButtonX1 = 4,
    kMouseButtonX2 = 5,
};

// A version-0 record: clears bytes 0-17, writes the kind and its body.
class InputV0Record : public InputModel {
  public:
    using InputModel::InputModel;

    std::int64_t write(std::uint8_t* buffer, std::size_t capacity, std::size_t offset) override;
    std::size_t GetSize() const override { return HasBody() ? kV0Size : 0; }

    // The stream index that versions 1 and 2 write at byte 18, or -1 for the
    // kinds that leave that byte alone.
    virtual int GetStreamIndex() const { return -1; }

  protected:
    // False for a record that writes nothing (an empty wheel).
    virtual bool HasBody() const { return true; }
    // Writes bytes 1-17 into `record` (already cleared).
    virtual void WriteBody(std::uint8_t* record) const = 0;

    // Writes the Windows MOUSEINPUT body of kind 0.
    static void WriteMouseBody(std::uint8_t* record, std::int32_t dx, std::int32_t dy, std::uint32_t mouseData,
                               std::uint32_t flags);
};

class ConnectInputV0Model : public InputV0Record {
  public:
    // Connect and ping records carry time 0.
    ConnectInputV0Model() : InputV0Record(0) {}

  protected:
    void WriteBody(std::uint8_t* record) const override;
};

class PingInputV0Model : public InputV0Record {
  public:
    PingInputV0Model() : InputV0Record(0) {}

  protected:
    void WriteBody(std::uint8_t* record) const override;
};

class VirtualKeyInputV0Model : public InputV0Record {
  public:
    VirtualKeyInputV0Model(std::uint64_t time, std::uint8_t keyCode, bool down)
        : InputV0Record(time), m_KeyCode(keyCode), m_Down(down) {}
    bool IsDiscreteEvent() const override { return true; }

  protected:
    void WriteBody(std::uint8_t* record) const override;

  private:
    std::uint8_t m_KeyCode;
    bool m_Down;
};

class ScancodeInputV0Model : public InputV0Record {
  public:
    // `code` is the caller's scan code; codes above 255 are extended keys.
    ScancodeInputV0Model(std::uint64_t time, std::uint32_t code, bool down)
        : InputV0Record(time), m_Code(static_cast<std::uint8_t>(code & 0xFF)), m_Extended(code > 0xFF), m_Down(down) {}
    bool IsDiscreteEvent() const override { return true; }

  protected:
    void WriteBody(std::uint8_t* record) const override;

  private:
    std::uint8_t m_Code;
    bool m_Extended;
    bool m_Down;
};

class UnicodeInputV0Model : public InputV0Record {
  public:
    UnicodeInputV0Model(std::uint64_t time, std::uint32_t code, bool down)
        : InputV0Record(time), m_Code(code), m_Down(down) {}
    bool IsDiscreteEvent() const override { return true; }

  protected:
    void WriteBody(std::uint8_t* record) const override;

  private:
    std::uint32_t m_Code;
    bool m_Down;
};

class AbsoluteMouseInputV0Model : public InputV0Record {
  public:
    AbsoluteMouseInputV0Model(std::uint64_t time, std::uint16_t x, std::uint16_t y, std::uint8_t streamIndex = 0)
        : InputV0Record(time), m_X(x), m_Y(y), m_StreamIndex(streamIndex) {}
    int GetStreamIndex() const override { return m_StreamIndex; }

  protected:
    void WriteBody(std::uint8_t* record) const override;

  private:
    std::uint16_t m_X;
    std::uint16_t m_Y;
    std::uint8_t m_StreamIndex;
};

class FingerMoveInputV0Model : public AbsoluteMouseInputV0Model {
  public:
    using AbsoluteMouseInputV0Model::AbsoluteMouseInputV0Model;
};

class MouseButtonInputV0Model : public InputV0Record {
  public:
    MouseButtonInputV0Model(std::uint64_t time, std::uint32_t button, std::int32_t x, std::int32_t y, bool down,
                            std::uint8_t streamIndex = 0)
        : InputV0Record(time), m_Button(button), m_X(x), m_Y(y), m_Down(down), m_StreamIndex(streamIndex) {}
    bool IsDiscreteEvent() const override { return true; }
    int GetStreamIndex() const override { return m_StreamIndex; }

    // dwFlags of a button event without the absolute flag; 0 for buttons
    // outside 1-5.
    static std::uint32_t ButtonFlags(std::uint32_t button, bool down);

  protected:
    void WriteBody(std::uint8_t* record) const override;

  private:
    std::uint32_t m_Button;
    std::int32_t m_X;
    std::int32_t m_Y;
    bool m_Down;
    std::uint8_t m_StreamIndex;
};

// A touch: a left button at a position, without a stream index.
class FingerTouchInputV0Model : public MouseButtonInputV0Model {
  public:
    FingerTouchInputV0Model(std::uint64_t time, std::int32_t x, std::int32_t y, bool down)
        : MouseButtonInputV0Model(time, kMouseButtonLeft, x, y, down) {}
    int GetStreamIndex() const override { return -1; }
};

class ScrollWheelInputV0Record : public InputV0Record {
  public:
    ScrollWheelInputV0Record(std::uint64_t time, double amount) : InputV0Record(time), m_Amount(amount) {}
    bool IsDiscreteEvent() const override { return true; }

    // The amount truncated toward zero, clamped to the 32-bit range (NaN: 0).
    static std::int32_t WheelData(double amount);

  protected:
    bool HasBody() const override { return m_Amount != 0.0; }
    void WriteWheel(std::uint8_t* record, std::uint32_t flags) const;

    double m_Amount;
};

class HorScrollWheelInputV0Model : public ScrollWheelInputV0Record {
  public:
    using ScrollWheelInputV0Record::ScrollWheelInputV0Record;

  protected:
    void WriteBody(std::uint8_t* record) const override;
};

class VertScrollWheelInputV0Model : public ScrollWheelInputV0Record {
  public:
    using ScrollWheelInputV0Record::ScrollWheelInputV0Record;

  protected:
    void WriteBody(std::uint8_t* record) const override;
};

// The pending form of relative moves kept by the input channel: the sum of
// the moves collected in one period and the time of the first of them (its
// low 32 bits). Writes nothing itself.
class RelativeMouseInputBaseModel : public InputModel {
  public:
    RelativeMouseInputBaseModel(std::uint64_t time, std::int32_t dx, std::int32_t dy)
        : InputModel(time & 0xFFFFFFFFu), m_Dx(dx), m_Dy(dy) {}

    std::int64_t write(std::uint8_t* /*buffer*/, std::size_t /*capacity*/, std::size_t /*offset*/) override {
        return 0;
    }
    std::size_t GetSize() const override { return 0; }

    // Adds a move, saturating at the 32-bit range.
    void Add(std::int32_t dx, std::int32_t dy);
    std::int32_t GetDx() const { return m_Dx; }
    std::int32_t GetDy() const { return m_Dy; }

  protected:
    std::int32_t m_Dx;
    std::int32_t m_Dy;
};

class RelativeMouseInputV0Model : public InputV0Record {
  public:
    RelativeMouseInputV0Model(std::uint64_t time, std::int32_t dx, std::int32_t dy)
        : InputV0Record(time), m_Dx(dx), m_Dy(dy) {}
    explicit RelativeMouseInputV0Model(const RelativeMouseInputBaseModel& pending)
        : RelativeMouseInputV0Model(pending.GetTime(), pending.GetDx(), pending.GetDy()) {}

  protected:
    void WriteBody(std::uint8_t* record) const override;

  private:
    std::int32_t m_Dx;
    std::int32_t m_Dy;
};

// Version 1 of a kind: the version-0 record plus the stream index (pointer
// records) at byte 18 and the sequence at byte 19.
template <class V0>
class InputV1Record : public V0, public InputV1Model {
  public:
    template <class... Args>
    explicit InputV1Record(std::uint8_t sequence, Args&&... args)
        : V0(std::forward<Args>(args)...), InputV1Model(sequence) {}

    std::int64_t write(std::uint8_t* buffer, std::size_t capacity, std::size_t offset) override {
        return WriteV1(buffer, capacity, offset, InputModel::kV1Size);
    }
    std::size_t GetSize() const override { return V0::GetSize() == 0 ? 0 : InputModel::kV1Size; }

  protected:
    // Writes the version-1 record when `size` bytes fit; a version-2 record
    // passes its own size so that it never writes a part of itself.
    std::int64_t WriteV1(std::uint8_t* buffer, std::size_t capacity, std::size_t offset, std::size_t size);
};

// Version 2 of a kind: version 1 plus the low 32 bits of the time value at
// bytes 20-23.
template <class V0>
class InputV2Record : public InputV1Record<V0>, public InputV2Model {
  public:
    template <class... Args>
    explicit InputV2Record(std::uint8_t sequence, Args&&... args)
        : InputV1Record<V0>(sequence, std::forward<Args>(args)...), InputV2Model(this->GetTime()) {}

    std::int64_t write(std::uint8_t* buffer, std::size_t capacity, std::size_t offset) override;
    std::size_t GetSize() const override { return V0::GetSize() == 0 ? 0 : InputModel::kV2Size; }
};

// Logs the failure of a lower layer to write (an empty wheel).
void LogInputV0WriteFailure(std::int64_t result);

template <class V0>
std::int64_t InputV1Record<V0>::WriteV1(std::uint8_t* buffer, std::size_t capacity, std::size_t offset,
                                        std::size_t size) {
    if (V0::GetSize() != 0 && (offset > capacity || capacity - offset < size)) {
        return 0;
    }
    const std::int64_t written = V0::write(buffer, capacity, offset);
    if (written <= 0) {
        LogInputV0WriteFailure(written);
        return 0;
    }
    std::uint8_t* record = buffer + offset;
    record[0] = 1;
    const int streamIndex = V0::GetStreamIndex();
    if (streamIndex >= 0) {
        record[18] = static_cast<std::uint8_t>(streamIndex);
    }
    record[19] = m_Sequence;
    return static_cast<std::int64_t>(InputModel::kV1Size);
}

template <class V0>
std::int64_t InputV2Record<V0>::write(std::uint8_t* buffer, std::size_t capacity, std::size_t offset) {
    if (V0::GetSize() != 0 && (offset > capacity || capacity - offset < InputModel::kV2Size)) {
        return 0;
    }
    const std::int64_t written = this->WriteV1(buffer, capacity, offset, InputModel::kV2Size);
    if (written <= 0) {
        LogInputV0WriteFailure(written);
        return 0;
    }
    std::uint8_t* record = buffer + offset;
    record[0] = 2;
    const auto time = static_cast<std::uint32_t>(m_TimeV2 & 0xFFFFFFFFu);
    for (int i = 0; i < 4; ++i) {
        record[20 + i] = static_cast<std::uint8_t>(time >> (8 * i));
    }
    return static_cast<std::int64_t>(InputModel::kV2Size);
}

using ConnectInputV1Model = InputV1Record<ConnectInputV0Model>;
using ConnectInputV2Model = InputV2Record<ConnectInputV0Model>;
using PingInputV1Model = InputV1Record<PingInputV0Model>;
using PingInputV2Model = InputV2Record<PingInputV0Model>;
using VirtualKeyInputV1Model = InputV1Record<VirtualKeyInputV0Model>;
using VirtualKeyInputV2Model = InputV2Record<VirtualKeyInputV0Model>;
using ScancodeInputV1Model = InputV1Record<ScancodeInputV0Model>;
using ScancodeInputV2Model = InputV2Record<ScancodeInputV0Model>;
using UnicodeInputV1Model = InputV1Record<UnicodeInputV0Model>;
using UnicodeInputV2Model = InputV2Record<UnicodeInputV0Model>;
using AbsoluteMouseInputV1Model = InputV1Record<AbsoluteMouseInputV0Model>;
using AbsoluteMouseInputV2Model = InputV2Record<AbsoluteMouseInputV0Model>;
using FingerMoveInputV1Model = InputV1Record<FingerMoveInputV0Model>;
using FingerMoveInputV2Model = InputV2Record<FingerMoveInputV0Model>;
using MouseButtonInputV1Model = InputV1Record<MouseButtonInputV0Model>;
using MouseButtonInputV2Model = InputV2Record<MouseButtonInputV0Model>;
using FingerTouchInputV1Model = InputV1Record<FingerTouchInputV0Model>;
using FingerTouchInputV2Model = InputV2Record<FingerTouchInputV0Model>;
using HorScrollWheelInputV1Model = InputV1Record<HorScrollWheelInputV0Model>;
using HorScrollWheelInputV2Model = InputV2Record<HorScrollWheelInputV0Model>;
using VertScrollWheelInputV1Model = InputV1Record<VertScrollWheelInputV0Model>;
using VertScrollWheelInputV2Model = InputV2Record<VertScrollWheelInputV0Model>;
using RelativeMouseInputV1Model = InputV1Record<RelativeMouseInputV0Model>;
using RelativeMouseInputV2Model = InputV2Record<RelativeMouseInputV0Model>;
