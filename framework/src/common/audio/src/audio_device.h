#pragma once

#include <atomic>
#include <cstdint>
#include <string>

// One local recording device: id, display name, capture state and whether
// it is the user's default. State and default flag may be read and changed
// from any thread.
class AudioDevice {
  public:
    enum class State : std::uint32_t { Stopped = 0, Stopping = 1, Starting = 2, Started = 3 };
    // Kinds of a listener notification.
    enum class Event : std::uint8_t { StateUpdated = 0, Added = 1, Removed = 2, DefaultChanged = 3, ListChanged = 4 };

    AudioDevice(std::uint32_t id, std::string name) : m_Id(id), m_Name(std::move(name)) {}

    std::uint32_t GetId() const { return m_Id; }
    const std::string& GetName() const { return m_Name; }
    State GetState() const { return m_State.load(); }
    bool IsDefault() const { return m_Default.load(); }
    // The previous flag.
    bool SetDefault(bool isDefault) { return m_Default.exchange(isDefault); }
    // Logs and stores a new state; nothing when it is the current one.
    void updateState(State state);

    // "Stopped", "Stopping", "Starting", "Started", or the number.
    static std::string StateName(State state);

  private:
    const std::uint32_t m_Id;
    const std::string m_Name;
    std::atomic<State> m_State{State::Stopped};
    std::atomic<bool> m_Default{false};
};
