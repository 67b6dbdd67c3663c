// The browser as the helper's child: a fresh private profile folder (0700,
// also the child's HOME), the debugging protocol on a pipe pair that the
// child sees as descriptors 3 (commands in) and 4 (answers out), every other
// descriptor closed, and the child killed if the helper dies. Ending it: the
// caller asks it to close; after the grace time it is killed, reaped, and
// its profile removed. One thread (the helper's main thread).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace KestroPlatform {

struct ChromiumLaunch {
    std::string browser;
    // The folder under which the profile folder is made.
    std::string profileParent;
    // "--lang" and "--accept-lang" values; left out when empty.
    std::string lang;
    std::string acceptLanguages;
    // Further switches, already limited to the allowed ones.
    std::vector<std::string> switches;
};

// The child's argument vector (program first).
std::vector<std::string> ChromiumArguments(const ChromiumLaunch& launch, const std::string& profile);

class ChromiumChild {
  public:
    // Time the browser gets to close by itself before it is killed.
    static constexpr int kCloseGraceMs = 2000;

    ChromiumChild() = default;
    ChromiumChild(const ChromiumChild&) = delete;
    ChromiumChild& operator=(const ChromiumChild&) = delete;
    // Kills a child still running.
    ~ChromiumChild();

    // False with `error` set when the profile, the pipes or the child
    // could not be made (nothing is left behind then).
    bool Start(const ChromiumLaunch& launch, std::string* error);

    // Our ends: answers and events from the browser / commands to it.
    int ReadFd() const { return readFd; }
    int WriteFd() const { return writeFd; }
    pid_t Pid() const { return pid; }
    const std::string& Profile() const { return profile; }

    // The exit status once the child has ended (128 + signal when killed),
    // without waiting.
    std::optional<int> Poll();
    // Closes our ends, waits up to `graceMs` for the child, then kills it;
    // reaps it, removes the profile and gives the exit status.
    int Stop(int graceMs);

  private:
    void CloseFds();
    void RemoveProfile();

    pid_t pid = -1;
    int readFd = -1;
    int writeFd = -1;
    std::string profile;
    std::optional<int> status;
};

}  // namespace KestroPlatform
