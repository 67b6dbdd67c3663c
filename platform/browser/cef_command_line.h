// A process's command line as the browser framework reads it: the program,
// "--name=value" / "--name" switches and the other arguments. Plain value.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace KestroPlatform {

// A `std::map` holds the switches, so GetSwitches lists them by name, not in command-line order.
class CefCommandLine {
  public:
    // Parses argv; "--" ends the switches.
    static CefCommandLine FromArgv(int argc, const char* const* argv) {
        CefCommandLine line;
        bool switches = true;
        for (int i = 0; i < argc; ++i) {
            // A null argv entry reads as an empty argument.
            const std::string arg = argv[i] ? argv[i] : "";
            // argv[0] is taken as the program even if it starts with "--".
            if (i == 0) {
                line.program = arg;
            } else if (switches && arg == "--") {
                // The "--" itself is dropped; everything after it is kept as an argument, even
                // when it looks like a switch.
                switches = false;
            } else if (switches && arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
                // The first '=' splits, so "--a=b=c" gives name "a" and value "b=c".
                const auto equals = arg.find('=');
                if (equals == std::string::npos) {
                    line.AppendSwitch(arg.substr(2));
                } else {
                    line.AppendSwitchWithValue(arg.substr(2, equals - 2), arg.substr(equals + 1));
                }
            } else {
                line.arguments.push_back(arg);
            }
        }
        return line;
    }

    bool HasSwitch(const std::string& name) const { return switches.count(name) != 0; }
    // Empty when absent or given without a value.
    std::string GetSwitchValue(const std::string& name) const {
        const auto found = switches.find(name);
        return found == switches.end() ? std::string() : found->second;
    }
    // Inserts an empty value only when the name is absent, so "--a=1 --a" keeps "1". With values,
    // the last one wins.
    void AppendSwitch(const std::string& name) { switches[name]; }
    void AppendSwitchWithValue(const std::string& name, const std::string& value) { switches[name] = value; }
    const std::map<std::string, std::string>& GetSwitches() const { return switches; }
    const std::vector<std::string>& GetArguments() const { return arguments; }
    const std::string& GetProgram() const { return program; }

  private:
    std::string program;
    std::map<std::string, std::string> switches;
    std::vector<std::string> arguments;
};

}  // namespace KestroPlatform
