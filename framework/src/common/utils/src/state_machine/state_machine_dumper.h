#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <set>
#include <string>

namespace KestroUtils {

class State;

// Writes every transition of one state machine as a Graphviz digraph when the
// environment variable DUMP_STATE_MACHINE_FOLDER is set (the file is
// "<folder>/<machine name>.dot"). Used by StateMachine under its locks only.
class StateMachineDumper {
  public:
    explicit StateMachineDumper(const std::string& machineName);

    // The start transition has no `from`; it only writes the node.
    void recordTransition(const std::string& signalName, const std::shared_ptr<State>& from,
                          const std::shared_ptr<State>& to);
    // Closes the graph and logs a link that opens it in an online viewer.
    void done();

    const std::string& getPath() const { return path; }

    // Address of the online Graphviz viewer used in the "Online visualizer: "
    // line. Set once at start-up, before machines are built.
    static void SetOnlineVisualizerAddress(std::string address);

  private:
    void writeNode(const std::string& name);

    std::string path;
    std::ofstream out;
    std::set<std::string> writtenNodes;
    std::uint64_t transitionCount = 0;
};

}  // namespace KestroUtils
