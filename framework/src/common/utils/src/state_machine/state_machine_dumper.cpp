/*
 * Records a state machine's transitions as a Graphviz digraph file when the
 * DUMP_STATE_MACHINE_FOLDER environment variable is set. The constructor opens
 * "<folder>/<machine>.dot" and writes the header. StateMachine::executeTransition calls
 * recordTransition, which adds each state node once and a numbered, time-stamped edge. done,
 * called from the machine's destructor, closes the graph and logs the encoded file after the
 * visualizer address. Without the variable, or when the file fails to open, each call does
 * nothing.
 */
#include "utils/src/state_machine/state_machine_dumper.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <sstream>

#include "logger/logger.h"
#include "utils/src/state_machine/state_machine.h"

namespace KestroUtils {

namespace {

// A function-local static, so SetOnlineVisualizerAddress replaces the address for every dumper in
// the process.
std::string& OnlineVisualizerAddress() {
    static std::string address = "https://dreampuf.github.io/GraphvizOnline/";
    return address;
}

// Local time "YYYY-MM-DD HH:MM:SS:mmm" followed by the UTC offset as +hh:mm or
// -hh:mm (daylight saving time included).
std::string TimeStamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // Keeps only the sub-second part: an epoch time ending in 1005 ms gives 5, printed as "005".
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char date[32] = {};
    std::strftime(date, sizeof(date), "%F %T", &local);
    // tm_gmtoff is seconds east of UTC: -16200 gives -270 minutes, printed as "-04:30".
    const long offsetMinutes = local.tm_gmtoff / 60;
    const long absolute = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    return fmt::format("{}:{:03d} {}{:02d}:{:02d}", date, static_cast<int>(millis),
                       offsetMinutes < 0 ? '-' : '+', absolute / 60, absolute % 60);
}

}  // namespace

void StateMachineDumper::SetOnlineVisualizerAddress(std::string address) {
    OnlineVisualizerAddress() = std::move(address);
}

StateMachineDumper::StateMachineDumper(const std::string& machineName) {
    const char* folder = std::getenv("DUMP_STATE_MACHINE_FOLDER");
    if (folder == nullptr) {
        return;
    }
    path = std::string(folder) + "/" + machineName + ".dot";
    out.open(path, std::ios::out | std::ios::trunc);
    if (!out.is_open()) {
        KLOG_ERROR("Failed to open file {}", path);
        return;
    }
    out << "digraph " << machineName << " {\n";
    out.flush();
}

void StateMachineDumper::writeNode(const std::string& name) {
    // insert reports true only for a new name, so each node line is written once.
    if (writtenNodes.insert(name).second) {
        out << "    " << name << ";\n";
        out.flush();
    }
}

void StateMachineDumper::recordTransition(const std::string& signalName, const std::shared_ptr<State>& from,
                                          const std::shared_ptr<State>& to) {
    if (!out.is_open() || !to) {
        return;
    }
    writeNode(to->getName());
    // The first transition, from Start, has no previous state: only the initial node is written,
    // and the counter is not advanced.
    if (!from) {
        return;
    }
    ++transitionCount;
    out << "    " << from->getName() << " -> " << to->getName() << " [label=\"" << transitionCount << ". "
        << signalName << " (" << TimeStamp() << ")\"]\n";
    out.flush();
}

void StateMachineDumper::done() {
    if (!out.is_open()) {
        return;
    }
    out << "}\n";
    out.close();
    KLOG_INFO("Dumped state machine to file to {}", path);

    // The whole file is read back and percent-encoded so it can follow '#'. The result is released
    // with curl_free.
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    const std::string text = content.str();
    char* encoded = curl_easy_escape(nullptr, text.c_str(), static_cast<int>(text.size()));
    if (encoded != nullptr) {
        KLOG_INFO("Online visualizer: {}#{}", OnlineVisualizerAddress(), encoded);
        curl_free(encoded);
    }
}

}  // namespace KestroUtils
