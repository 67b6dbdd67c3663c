/*
 * Test helpers that need no codec knowledge, except SplitAnnexB, which calls the library's
 * find_nal_unit. BitWriter stores one byte per bit while syntax is written and packs the bits MSB
 * first only in bytes(). MakeNal then adds emulation-prevention bytes to that RBSP. Run starts a
 * child with posix_spawnp, captures its stdout through a pipe and sends its stderr to /dev/null;
 * HaveTool, ProbeStream and the tests' ffmpeg calls all go through it. TempDir gives each test its
 * own folder and deletes it afterwards.
 */
#include "nalscan_test_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "nalscan/nalscan.h"

// Run passes environ to posix_spawnp, so each child inherits the parent's current environment,
// including an FFREPORT that TraceHeaders sets just before its call.
extern char** environ;

namespace nalscan_test {

void BitWriter::u(int n, uint64_t v) {
    for (int i = n - 1; i >= 0; i--) bits_.push_back((v >> i) & 1);
}

// len is floor(log2(v+1)). The code is len zeros followed by v+1 in len+1 bits. Example: v=3 gives
// x=4 and len=2, so the bits are 00 then 100.
void BitWriter::ue(uint64_t v) {
    uint64_t x = v + 1;
    int len = 0;
    while ((x >> len) > 1) len++;
    u(len, 0);
    u(len + 1, x);
}

// Positive v maps to 2v-1 and the rest to -2v, so 1→1, -1→2, 2→3 and -2→4, then each is written
// with ue.
void BitWriter::se(int64_t v) { ue(v > 0 ? 2 * static_cast<uint64_t>(v) - 1 : static_cast<uint64_t>(-v) * 2); }

// Even when the bits are already byte aligned, this appends a whole 0x80 byte, because the stop
// bit is always written.
void BitWriter::trailing() {
    bits_.push_back(1);
    while (bits_.size() % 8) bits_.push_back(0);
}

Bytes BitWriter::bytes() const {
    Bytes out((bits_.size() + 7) / 8, 0);
    // bits_ holds 0 or 1 per entry; bit i lands in byte i/8 at position 7 - i%8, which is the same
    // order BitAt reads.
    for (size_t i = 0; i < bits_.size(); i++) out[i / 8] |= bits_[i] << (7 - i % 8);
    return out;
}

// Once two zero bytes have been seen, any byte from 0 to 3 gets a 3 inserted before it, and the
// zero count restarts. Example: 00 00 01 becomes 00 00 03 01. The header bytes are copied without
// escaping.
Bytes MakeNal(std::initializer_list<uint8_t> header, const Bytes& rbsp) {
    Bytes out(header);
    int zeros = 0;
    for (uint8_t b : rbsp) {
        if (zeros == 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

// find_nal_unit takes a mutable pointer, so the loop scans a copy. start and end are relative to
// p, and each pass moves p past the unit it found. Scanning stops when fewer than 3 bytes remain
// or the finder returns 0 or less.
std::vector<Bytes> SplitAnnexB(const Bytes& stream) {
    std::vector<Bytes> nals;
    Bytes copy = stream;
    uint8_t* p = copy.data();
    int left = static_cast<int>(copy.size());
    int start = 0, end = 0, sc = 0;
    while (left >= 3 && find_nal_unit(p, left, &start, &end, &sc) > 0) {
        nals.emplace_back(p + start, p + end);
        p += end;
        left -= end;
    }
    return nals;
}

int Run(const std::vector<std::string>& argv, std::string* out) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int pipefd[2];
    if (pipe(pipefd) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, stdout goes to the pipe, stderr goes to /dev/null, and both pipe ends are
    // closed once they are duplicated.
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, pipefd[0]);
    posix_spawn_file_actions_addclose(&actions, pipefd[1]);
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must close its write end before reading. Otherwise read never sees end of file,
    // because a writer would still be open after the child exits.
    close(pipefd[1]);
    // A failed spawn returns -1 without waiting, because no child was created.
    if (rc != 0) {
        close(pipefd[0]);
        return -1;
    }
    std::string captured;
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof(buf))) > 0) captured.append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (out) *out = captured;
    // Pipe or spawn failure, or a child killed by a signal, gives -1. Otherwise the result is the
    // child's exit code.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A tool counts as present when it is found on PATH and exits with 0 on -version.
bool HaveTool(const std::string& name) { return Run({name, "-version"}) == 0; }

Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TempDir::TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "nalscan-XXXXXX").string();
    // If mkdtemp fails, path_ stays empty; the peer test asserts that it is not empty.
    if (mkdtemp(templ.data()) != nullptr) path_ = templ;
}

TempDir::~TempDir() {
    if (!path_.empty()) {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing when removal fails.
        std::filesystem::remove_all(path_, ec);
    }
}

std::map<std::string, std::string> ProbeStream(const std::string& file) {
    std::string out;
    Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_streams", "-of", "default=noprint_wrappers=1",
         file},
        &out);
    std::map<std::string, std::string> kv;
    std::istringstream lines(out);
    std::string line;
    // Each line is split at its first '=', so a value that contains '=' is kept whole. Lines
    // without '=' are skipped, and a repeated key keeps its last value.
    while (std::getline(lines, line)) {
        auto eq = line.find('=');
        if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return kv;
}

}  // namespace nalscan_test
