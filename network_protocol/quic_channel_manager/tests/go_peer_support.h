// The Go QUIC peer (tests/peers/quic_peer.go) for the peer tests: built once
// per build tree from Debian's Go and quic-go packages, offline, in GOPATH
// mode; started per test on loopback.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "network/tests/peer_process.h"

namespace Kestro::ChannelManager::Testing {

inline std::string BinaryDir() {
    const char* dir = std::getenv("KESTRO_BINARY_DIR");
    return dir != nullptr ? dir : KESTRO_BINARY_DIR;
}

inline int RunAndWait(const std::vector<std::string>& argv, char** env) {
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), env) != 0) {
        return -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Path of the built peer (empty when it cannot be built). Test processes may
// run in parallel: the build is serialised by a lock file and published by
// rename.
inline std::string GoPeer() {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(BinaryDir()) / "tests" / "peers";
    std::error_code ec;
    fs::create_directories(dir, ec);
    const fs::path binary = dir / "quic_peer";
    const fs::path source = PeerTest::PeerScript("quic_peer.go");
    const int lock = open((dir / "quic_peer.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (lock < 0) {
        return {};
    }
    flock(lock, LOCK_EX);
    if (!fs::exists(binary) || fs::last_write_time(binary) < fs::last_write_time(source)) {
        const fs::path gopath = dir / "gopath";
        fs::create_directories(gopath, ec);
        std::vector<std::string> env{"GO111MODULE=off", "GOPROXY=off", "GOFLAGS=",
                                     "GOPATH=" + gopath.string() + ":/usr/share/gocode",
                                     "GOCACHE=" + (dir / "gocache").string(), "HOME=" + dir.string(),
                                     "PATH=/usr/bin:/bin"};
        std::vector<char*> envp;
        for (auto& e : env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        const fs::path partial = dir / ("quic_peer.partial." + std::to_string(getpid()));
        if (RunAndWait({"/usr/bin/go", "build", "-o", partial.string(), source.string()}, envp.data()) == 0) {
            fs::rename(partial, binary, ec);
        }
    }
    flock(lock, LOCK_UN);
    close(lock);
    return fs::exists(binary) ? binary.string() : std::string{};
}

// SHA-256 of a PEM certificate's DER form, as 64 hexadecimal digits.
inline std::string Fingerprint(const std::string& pem) {
    PeerTest::PeerProcess openssl({"/usr/bin/openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", pem});
    bool found = false;
    std::string line = openssl.WaitForLine("", &found);
    const auto equals = line.find('=');
    std::string hex;
    for (size_t i = equals == std::string::npos ? 0 : equals + 1; i < line.size(); ++i) {
        if (line[i] != ':') {
            hex.push_back(line[i]);
        }
    }
    return hex;
}

// The bytes a stream carried, from the peer's DATA lines.
inline std::map<uint64_t, std::vector<uint8_t>> StreamData(const std::string& output) {
    std::map<uint64_t, std::vector<uint8_t>> streams;
    size_t start = 0;
    for (size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = output.substr(start, end - start);
        if (line.rfind("DATA ", 0) != 0) {
            continue;
        }
        const auto space = line.find(' ', 5);
        const uint64_t id = std::stoull(line.substr(5, space - 5));
        const std::string hex = line.substr(space + 1);
        auto& bytes = streams[id];
        for (size_t i = 0; i + 1 < hex.size(); i += 2) {
            bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        }
    }
    return streams;
}

}  // namespace Kestro::ChannelManager::Testing
