#pragma once

// Test helpers for channels that talk to a real peer process on loopback: the
// peer itself (argv, no shell; its standard input and output are pipes) and a
// recorder of the events a channel reports on its engine thread.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

extern char** environ;

namespace PeerTest {

inline constexpr std::chrono::seconds kPeerLimit{10};

inline std::string SourceDir() {
    const char* dir = std::getenv("KESTRO_SOURCE_DIR");
    return dir != nullptr ? dir : KESTRO_SOURCE_DIR;
}

inline std::string PeerScript(const std::string& name) {
    return SourceDir() + "/tests/peers/" + name;
}

// A child process with piped standard input and output (standard error goes
// to the test's own). Terminated and reaped on destruction.
class PeerProcess {
  public:
    explicit PeerProcess(const std::vector<std::string>& argv) {
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<char*> args;
        for (const auto& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        if (posix_spawn(&m_Pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
            m_Pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        m_Stdin = in[1];
        m_Stdout = out[0];
    }
    ~PeerProcess() {
        CloseStdin();
        if (m_Pid > 0) {
            kill(m_Pid, SIGTERM);
            int status = 0;
            waitpid(m_Pid, &status, 0);
        }
        if (m_Stdout >= 0) {
            close(m_Stdout);
        }
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    bool running() const { return m_Pid > 0; }

    void Write(const std::string& text) {
        if (m_Stdin >= 0) {
            (void)!write(m_Stdin, text.data(), text.size());
        }
    }
    void CloseStdin() {
        if (m_Stdin >= 0) {
            close(m_Stdin);
            m_Stdin = -1;
        }
    }

    // Waits for an output line starting with `prefix`; returns the rest of it
    // (empty string when it never came, see `found`).
    std::string WaitForLine(const std::string& prefix, bool* found = nullptr) {
        const auto deadline = std::chrono::steady_clock::now() + kPeerLimit;
        for (;;) {
            std::size_t start = 0;
            for (std::size_t end; (end = m_Output.find('\n', start)) != std::string::npos; start = end + 1) {
                if (m_Output.compare(start, prefix.size(), prefix) == 0) {
                    if (found) {
                        *found = true;
                    }
                    const std::size_t from = std::min(start + prefix.size(), end);
                    return m_Output.substr(from, end - from);
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !ReadSome(static_cast<int>(left.count()))) {
                if (found) {
                    *found = false;
                }
                return {};
            }
        }
    }
    const std::string& Output() const { return m_Output; }

  private:
    bool ReadSome(int timeoutMs) {
        pollfd fd{m_Stdout, POLLIN, 0};
        if (poll(&fd, 1, timeoutMs) <= 0) {
            return false;
        }
        char buffer[4096];
        const ssize_t count = read(m_Stdout, buffer, sizeof(buffer));
        if (count <= 0) {
            return false;
        }
        m_Output.append(buffer, static_cast<std::size_t>(count));
        return true;
    }

    pid_t m_Pid = -1;
    int m_Stdin = -1;
    int m_Stdout = -1;
    std::string m_Output;
};

// Events a channel reports from its engine thread, awaited by the test.
class EventLog {
  public:
    void Add(std::string event) {
        std::lock_guard lock(m_Mutex);
        m_Events.push_back(std::move(event));
        m_Changed.notify_all();
    }
    bool WaitFor(const std::string& event) {
        std::unique_lock lock(m_Mutex);
        return m_Changed.wait_for(lock, kPeerLimit, [&] {
            for (const auto& e : m_Events) {
                if (e == event) {
                    return true;
                }
            }
            return false;
        });
    }
    // Waits until `done` holds over the events.
    bool WaitUntil(const std::function<bool(const std::vector<std::string>&)>& done) {
        std::unique_lock lock(m_Mutex);
        return m_Changed.wait_for(lock, kPeerLimit, [&] { return done(m_Events); });
    }
    void Clear() {
        std::lock_guard lock(m_Mutex);
        m_Events.clear();
    }
    std::vector<std::string> Events() {
        std::lock_guard lock(m_Mutex);
        return m_Events;
    }
    bool Has(const std::string& event) {
        std::lock_guard lock(m_Mutex);
        for (const auto& e : m_Events) {
            if (e == event) {
                return true;
            }
        }
        return false;
    }

  private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::vector<std::string> m_Events;
};

// A fresh folder under the system temporary folder, removed on destruction.
class ScratchDir {
  public:
    ScratchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kestro-tls-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) {
            m_Path = pattern;
        }
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(m_Path, ec);
    }
    std::string File(const std::string& name) const { return (m_Path / name).string(); }

  private:
    std::filesystem::path m_Path;
};

// The test CA of tests/peers/tls_test_ca.py, made in `dir`. Returns the
// fingerprint of the self-signed certificate (empty on failure).
inline std::string MakeTestCa(const ScratchDir& dir) {
    PeerProcess maker({"/usr/bin/python3", PeerScript("tls_test_ca.py"), dir.File("")});
    bool found = false;
    std::string line = maker.WaitForLine("", &found);
    return found ? line : std::string{};
}

}  // namespace PeerTest
