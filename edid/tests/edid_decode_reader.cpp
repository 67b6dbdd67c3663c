/*
 * Writes an EDID image or a text dump to a temporary file, runs the edid-decode binary on it at a
 * fixed path, and turns the captured output into a DecodedEdid. Run forks and execs the program
 * with both output streams sent into one pipe, and TempFile supplies the uniquely named input
 * file. Parse reads the text line by line and tracks two pieces of state: the current block, set
 * by "Block N, ...:" headers, and the current section, set by lines indented exactly two spaces.
 * Each CTA-861 or DisplayID header appends a new entry, and later timing, audio, OUI and speaker
 * lines are added to the last entry.
 */
#include "edid_decode_reader.h"

// GCC 12 reports a false -Wmaybe-uninitialized inside std::regex's own
// std::function members at -O1; nothing of ours is involved.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace edid_fixture {

namespace {

// EdidDecodeAvailable tests this path for execute permission, and Run passes it to execv as
// argv[0]; execv does not search PATH, so the full path is required.
constexpr const char* kEdidDecode = "/usr/bin/edid-decode";

// Runs the program with an argument vector (no shell) and returns its
// combined output and exit status.
std::pair<int, std::string> Run(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    // In the child, stdout and stderr both go to the pipe's write end. The original descriptors
    // are then closed, so the pipe's only writers are the two redirected streams.
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only if execv fails. _exit ends the child without running the parent's atexit
        // handlers or flushing stdio buffers it inherited.
        _exit(127);
    }
    // The parent must close its own copy of the write end; otherwise read would never see end of
    // file and the loop below would block after the child exits.
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child that ends by a signal gives status -1 instead of an exit code.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// mkstemp needs a name that ends in XXXXXX, so the suffix is added afterwards by renaming the file
// it created. The descriptor is closed because callers reopen the file by path.
std::filesystem::path TempFile(const std::string& suffix) {
    std::string pattern = (std::filesystem::temp_directory_path() / "edid_fixture_XXXXXX").string();
    const int fd = mkstemp(pattern.data());
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    close(fd);
    std::filesystem::path path(pattern + suffix);
    std::filesystem::rename(pattern, path);
    return path;
}

DecodedEdid Parse(int status, const std::string& text) {
    DecodedEdid d;
    d.exitStatus = status;
    d.text = text;
    // The patterns are static, so each is compiled once across all calls. For a line such as "
    // VIC  16:  1920x1080    60.000000 Hz (native)", timingRe captures the label "VIC  16" (the
    // lazy group leaves the spaces to \s*), then 1920, 1080, an empty interlace mark, 60.000000,
    // and " (native)" as the rest.
    static const std::regex timingRe(R"(^\s+(.*?)\s*:\s+(\d+)x(\d+)(i?)\s+([0-9.]+) Hz(.*)$)");
    static const std::regex blockRe(R"(^Block\s+\d+, (.*):$)");
    static const std::regex ouiRe(R"(OUI ([0-9A-Fa-f]{2}-[0-9A-Fa-f]{2}-[0-9A-Fa-f]{2}))");
    static const std::regex rangeRe(R"((\d+)-(\d+) Hz V, (\d+)-(\d+) kHz H, max dotclock (\d+) MHz)");
    static const std::regex quotedRe(R"('(.*)'$)");
    std::string block, section, audioFormat;
    std::istringstream in(text);
    std::string line;
    std::smatch m;
    // Returns the audio list of the most recent CTA-861 or DisplayID block, or null outside such
    // blocks. Throughout this function, rfind(x, 0) == 0 is a starts-with test.
    auto audioList = [&]() -> std::vector<DecodedAudio>* {
        if (block.rfind("CTA-861", 0) == 0 && !d.cea.empty()) return &d.cea.back().audio;
        if (block.rfind("DisplayID", 0) == 0 && !d.displayId.empty()) return &d.displayId.back().audio;
        return nullptr;
    };
    while (std::getline(in, line)) {
        if (std::regex_match(line, m, blockRe)) {
            block = m[1];
            // Clearing the section keeps the previous block's section from routing this block's
            // lines.
            section.clear();
            if (block.rfind("CTA-861", 0) == 0) d.cea.emplace_back();
            if (block.rfind("DisplayID", 0) == 0) d.displayId.emplace_back();
            continue;
        }
        // Checksum lines are accepted at column 0 or indented two spaces, and only those
        // containing "should be" are recorded. There is no continue, so an indented one also
        // becomes the section below.
        if (line.rfind("Checksum:", 0) == 0 || line.find("  Checksum:") == 0) {
            if (line.find("should be") != std::string::npos) d.checksumErrors.push_back(line);
        }
        // Exactly two leading spaces marks a section heading. It is stored without the indent, and
        // the basic-audio flag and any OUI on the heading are taken from it.
        if (line.size() > 2 && line[0] == ' ' && line[1] == ' ' && line[2] != ' ') {
            section = line.substr(2);
            if (block.rfind("CTA-861", 0) == 0 && line == "  Basic audio support")
                d.cea.back().basicAudio = true;
            if (std::regex_search(line, m, ouiRe)) {
                if (block.rfind("CTA-861", 0) == 0) d.cea.back().vendorOuis.push_back(m[1]);
                if (block.rfind("DisplayID", 0) == 0) d.displayId.back().vendorOuis.push_back(m[1]);
            }
            continue;
        }
        if (std::regex_match(line, m, timingRe)) {
            DecodedTiming t{std::stoi(m[2]), std::stoi(m[3]), m[4] == "i", std::stod(m[5]), m[1], m[6]};
            // A timing line whose section matches none of these prefixes is dropped.
            if (section.rfind("Established Timings", 0) == 0)
                d.established.push_back(t);
            else if (section.rfind("Standard Timings", 0) == 0)
                d.standard.push_back(t);
            else if (section.rfind("Detailed Timing Descriptors", 0) == 0)
                d.detailed.push_back(t);
            else if (section.rfind("Video Data Block", 0) == 0 && !d.cea.empty())
                d.cea.back().vics.push_back(t);
            else if (section.rfind("Video Timing Modes Type 1", 0) == 0 && !d.displayId.empty())
                d.displayId.back().timings.push_back(t);
            continue;
        }
        // On an all-space line find_first_not_of returns npos; taking the min with size makes
        // trimmed empty instead of letting substr throw.
        const std::string trimmed = line.substr(std::min(line.find_first_not_of(' '), line.size()));
        if (auto* list = audioList(); list && section.rfind("Audio Data Block", 0) == 0) {
            // A line indented exactly four spaces and ending in a colon opens a new audio entry
            // named by the text before the colon. Channel and rate lines fill the last entry, but
            // only when one exists. The offsets 14 and 30 are the lengths of their prefixes.
            if (line.rfind("    ", 0) == 0 && line[4] != ' ' && !trimmed.empty() && trimmed.back() == ':') {
                list->push_back({trimmed.substr(0, trimmed.size() - 1), 0, ""});
            } else if (!list->empty() && trimmed.rfind("Max channels: ", 0) == 0) {
                list->back().maxChannels = std::stoi(trimmed.substr(14));
            } else if (!list->empty() && trimmed.rfind("Supported sample rates (kHz): ", 0) == 0) {
                list->back().sampleRates = trimmed.substr(30);
            }
            // Every other line in an audio section is consumed here so it cannot reach the field
            // matchers below.
            continue;
        }
        if (section.rfind("Speaker Allocation Data Block", 0) == 0 && !d.cea.empty()) {
            // Each remaining line of a speaker section counts as one speaker, and the comparison
            // test checks only how many there are.
            d.cea.back().speakers.push_back(trimmed);
            continue;
        }
        // Each substr offset equals its prefix length. stoi and stol throw on text that does not
        // start with a number, which ends the calling test.
        if (trimmed.rfind("Manufacturer: ", 0) == 0)
            d.manufacturer = trimmed.substr(14);
        else if (trimmed.rfind("Model: ", 0) == 0)
            d.model = std::stol(trimmed.substr(7));
        else if (trimmed.rfind("Serial Number: ", 0) == 0)
            d.serial = std::stol(trimmed.substr(15));
        else if (trimmed.rfind("Model year: ", 0) == 0)
            d.modelYear = std::stoi(trimmed.substr(12));
        else if (trimmed.rfind("Made in: week ", 0) == 0) {
            std::sscanf(trimmed.c_str(), "Made in: week %d", &d.week.emplace());
            d.year = std::stoi(trimmed.substr(trimmed.rfind(' ') + 1));
        } else if (trimmed.rfind("Made in: ", 0) == 0) {
            d.year = std::stoi(trimmed.substr(9));
        } else if (trimmed.rfind("Maximum image size: ", 0) == 0) {
            int w = 0, h = 0;
            // If the text does not match the format, sscanf leaves 0 in w and h, and sizeCm is
            // still set.
            std::sscanf(trimmed.c_str(), "Maximum image size: %d cm x %d cm", &w, &h);
            d.sizeCm = {w, h};
        } else if (std::regex_search(trimmed, m, rangeRe)) {
            d.rangeLimits = std::vector<int>{std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]),
                                             std::stoi(m[4]), std::stoi(m[5])};
        } else if (trimmed.rfind("Display Product Name: ", 0) == 0 &&
                   std::regex_search(trimmed, m, quotedRe)) {
            d.productName = m[1];
        } else if (trimmed.rfind("Display Product Serial Number: ", 0) == 0 &&
                   std::regex_search(trimmed, m, quotedRe)) {
            d.serialText = m[1];
        } else if (trimmed.rfind("Alphanumeric Data String: ", 0) == 0 &&
                   std::regex_search(trimmed, m, quotedRe)) {
            d.alphanumeric.push_back(m[1]);
        }
    }
    return d;
}

}  // namespace

bool EdidDecodeAvailable() {
    return access(kEdidDecode, X_OK) == 0;
}

DecodedEdid RunEdidDecode(const Bytes& edid, const std::vector<std::string>& extraArgs) {
    const auto path = TempFile(".bin");
    {
        // The stream is scoped so the bytes are flushed and the file closed before edid-decode
        // opens it.
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(edid.data()), static_cast<std::streamsize>(edid.size()));
    }
    std::vector<std::string> args{kEdidDecode, "--skip-hex-dump"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    args.push_back(path.string());
    auto [status, text] = Run(args);
    // The file is removed before parsing because only the captured text is needed.
    std::filesystem::remove(path);
    return Parse(status, text);
}

DecodedEdid RunEdidDecodeOnText(const std::string& text) {
    const auto path = TempFile(".txt");
    {
        std::ofstream out(path);
        out << text;
    }
    auto [status, output] = Run({kEdidDecode, "--skip-hex-dump", path.string()});
    std::filesystem::remove(path);
    return Parse(status, output);
}

}  // namespace edid_fixture
