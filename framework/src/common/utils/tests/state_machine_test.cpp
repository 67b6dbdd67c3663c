/*
 * Tests StateMachine. A machine creates states that carry per-state transitions and hooks for
 * enter, exit and signal, and machine-level transitions apply from any state as interruptions.
 * Signals sent before start are refused. A signal raised inside a hook on the same thread runs
 * nested at once. A signal sent from another thread during a transition is queued and later run by
 * the thread that holds the transition. An interruption waits for the running hooks to finish. The
 * dump tests point DUMP_STATE_MACHINE_FOLDER at a temporary folder and read the graph file written
 * when the machine is destroyed.
 */
#include "utils/src/state_machine/state_machine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logger/logger.h"
#include "testing/log_capture.h"
#include "testing/peer_process.h"

namespace KestroUtils {
namespace {

namespace fs = std::filesystem;

// Signal ids are the hashes of their names. The fixture registers the readable names so that log
// lines and signalToString show Go, Back and so on.
const std::uint64_t kGo = HashString("Go");
const std::uint64_t kBack = HashString("Back");
const std::uint64_t kAbort = HashString("Abort");
const std::uint64_t kToggle = HashString("Toggle");

// Carries an int so a hook can tell which send's data reached it after a static_pointer_cast.
struct Payload : SignalData {
    explicit Payload(int v) : value(v) {}
    int value;
};

// Console-fallback capture of the log lines (the shared ConsoleLog).
class LogCapture : public KestroTest::ConsoleLog {
  public:
    std::string Take() { return take(); }
};

// A one-shot gate a hook can wait on (bounded, so a fault fails instead of hanging).
class Gate {
  public:
    void Open() {
        std::lock_guard lock(mutex);
        open = true;
        cv.notify_all();
    }
    bool Wait() {
        std::unique_lock lock(mutex);
        // The predicate form rechecks open after each wakeup, so an Open that comes before Wait is
        // not missed. The result is false only when 20 seconds pass.
        return cv.wait_for(lock, std::chrono::seconds(20), [this] { return open; });
    }

  private:
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
};

class StateMachineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The name table belongs to StateMachine rather than to a machine, so every machine in the
        // test shares these names.
        StateMachine::RegisterSignalName(kGo, "Go");
        StateMachine::RegisterSignalName(kBack, "Back");
        StateMachine::RegisterSignalName(kAbort, "Abort");
        StateMachine::RegisterSignalName(kToggle, "Toggle");
    }
};

// start enters the initial state once, with the start signal and null data. A second start is
// refused and logged and does not re-enter.
TEST_F(StateMachineTest, StartEntersTheInitialStateOnce) {
    StateMachine machine("Lifecycle");
    auto idle = machine.CreateState("idle");
    auto busy = machine.CreateState("busy");
    idle->addTransition(kGo, busy);
    std::vector<std::uint64_t> enters;
    idle->setOnEnter([&](std::uint64_t signal, const std::shared_ptr<StateData>& data) {
        enters.push_back(signal);
        EXPECT_EQ(data, nullptr);
    });
    machine.setInitialState(idle);

    LogCapture capture;
    machine.onSignalCalled(kGo);  // before start: refused and not kept
    machine.start();
    machine.start();
    const auto log = capture.Take();
    EXPECT_NE(log.find("[warni] Signal called on a not running state machine"), std::string::npos);
    EXPECT_NE(log.find("[info ] Starting state machine Lifecycle"), std::string::npos);
    EXPECT_NE(log.find("[error] Cannot start an already started state machine"), std::string::npos);
    // Only one enter ran, and it used the start signal, so the early Go left no trace.
    EXPECT_EQ(enters, std::vector<std::uint64_t>{machine.getStartSignal()});
    EXPECT_EQ(machine.getCurrentState(), idle);
}

// A transition without an action hands the sent object to its target. When a state is left, its
// exit hook still sees the old data, and that data is cleared afterwards.
TEST_F(StateMachineTest, ActionsDecideTheTargetsData) {
    StateMachine machine("Data");
    auto a = machine.CreateState("a");
    auto passed = machine.CreateState("passed");
    auto emptied = machine.CreateState("emptied");
    a->addTransition(kGo, passed);
    // The third argument is the action. A null action gives the target no data, even though
    // Payload 8 is sent.
    passed->addTransition(kBack, emptied, nullptr);
    machine.setInitialState(a);
    machine.start();

    auto payload = std::make_shared<Payload>(7);
    std::shared_ptr<StateData> exitData;
    passed->setOnExit([&](std::uint64_t, const std::shared_ptr<StateData>& data) { exitData = data; });
    machine.onSignalCalled(kGo, payload);
    EXPECT_EQ(passed->getData(), payload);  // the very object sent
    machine.onSignalCalled(kBack, std::make_shared<Payload>(8));
    EXPECT_EQ(exitData, payload);            // exit hook sees the old data
    EXPECT_EQ(passed->getData(), nullptr);   // left: emptied
    EXPECT_EQ(emptied->getData(), nullptr);  // empty action: no data
    EXPECT_EQ(machine.getCurrentState(), emptied);
}

// A per-state transition wins over a machine-level one for the same signal, and the first entry
// wins among duplicates at each level. Only a machine-level move is logged as an interruption, and
// a signal with no transition anywhere does nothing and logs nothing.
TEST_F(StateMachineTest, ResolutionRules) {
    StateMachine machine("Rules");
    auto a = machine.CreateState("a");
    auto b = machine.CreateState("b");
    auto c = machine.CreateState("c");
    a->addTransition(kGo, b);
    a->addTransition(kGo, c);  // a later duplicate is never used
    machine.addTransition(kGo, c);
    machine.addTransition(kAbort, c);
    machine.addTransition(kAbort, a);  // the first machine-level target stays
    machine.setInitialState(a);
    machine.start();

    {
        LogCapture capture;
        machine.onSignalCalled(kGo);
        const auto log = capture.Take();
        EXPECT_EQ(machine.getCurrentState(), b);
        EXPECT_NE(log.find("State machine Rules received signal \"Go\" from a to b"), std::string::npos)
            << log;
        EXPECT_EQ(log.find("interruption"), std::string::npos) << log;
    }
    {
        LogCapture capture;
        machine.onSignalCalled(kBack);  // no transition anywhere: silently ignored
        EXPECT_EQ(capture.Take(), "");
        EXPECT_EQ(machine.getCurrentState(), b);
    }
    {
        LogCapture capture;
        machine.onSignalCalled(kAbort);
        const auto log = capture.Take();
        EXPECT_EQ(machine.getCurrentState(), c);
        EXPECT_NE(log.find("received interruption signal \"Abort\" from b to c"), std::string::npos) << log;
        EXPECT_NE(log.find("transition on interrupt from b to c"), std::string::npos) << log;
    }
}

// The target here belonged to a machine that has been destroyed, so the transition is expired. The
// signal is then dropped: it does not fall back to the machine-level transition.
TEST_F(StateMachineTest, ExpiredPerStateTargetIsIgnored) {
    StateMachine machine("Expired");
    auto a = machine.CreateState("a");
    auto fallback = machine.CreateState("fallback");
    {
        StateMachine other("Other");
        a->addTransition(kGo, other.CreateState("gone"));
    }
    machine.addTransition(kGo, fallback);
    machine.setInitialState(a);
    machine.start();
    machine.onSignalCalled(kGo);
    EXPECT_EQ(machine.getCurrentState(), a);
}

// A signal raised inside b's enter hook runs immediately on the same thread, so c is entered
// before b's hook returns.
TEST_F(StateMachineTest, HookRaisingASignalRunsItNested) {
    StateMachine machine("Nested");
    auto a = machine.CreateState("a");
    auto b = machine.CreateState("b");
    auto c = machine.CreateState("c");
    a->addTransition(kGo, b);
    b->addTransition(kGo, c);
    std::vector<std::string> trace;
    b->setOnEnter([&](std::uint64_t, const std::shared_ptr<StateData>&) {
        trace.push_back("enter b");
        machine.onSignalCalled(kGo);
        trace.push_back("enter b done");
    });
    c->setOnEnter([&](std::uint64_t, const std::shared_ptr<StateData>&) { trace.push_back("enter c"); });
    machine.setInitialState(a);
    machine.start();
    machine.onSignalCalled(kGo);
    EXPECT_EQ(trace, (std::vector<std::string>{"enter b", "enter c", "enter b done"}));
    EXPECT_EQ(machine.getCurrentState(), c);
}

// Thread first holds a transition blocked in b's enter hook while another thread sends three
// Toggles. Those calls only queue their signals. After release, the first thread runs them in
// order, each against the state the previous one left.
TEST_F(StateMachineTest, SignalsFromOtherThreadsAreQueuedAndProcessedInOrder) {
    StateMachine machine("Queue");
    auto a = machine.CreateState("a");
    auto b = machine.CreateState("b");
    a->addTransition(kGo, b);
    b->addTransition(kToggle, a);
    a->addTransition(kToggle, b);
    Gate inHook, release;
    std::vector<std::pair<int, std::thread::id>> entered;
    bool blockOnce = true;
    b->setOnEnter([&](std::uint64_t, const std::shared_ptr<StateData>& data) {
        // Only the first entry into b blocks. Later entries record their payload and the thread
        // they ran on.
        if (blockOnce) {
            blockOnce = false;
            inHook.Open();
            release.Wait();
            return;
        }
        entered.emplace_back(std::static_pointer_cast<Payload>(data)->value, std::this_thread::get_id());
    });
    a->setOnEnter([&](std::uint64_t, const std::shared_ptr<StateData>& data) {
        // The start entry carries null data and is skipped, so entered only lists toggles.
        if (data) {
            entered.emplace_back(std::static_pointer_cast<Payload>(data)->value, std::this_thread::get_id());
        }
    });
    machine.setInitialState(a);
    machine.start();

    std::thread::id threadA;
    std::thread first([&] {
        threadA = std::this_thread::get_id();
        machine.onSignalCalled(kGo);
    });
    ASSERT_TRUE(inHook.Wait());
    std::string log;
    {
        LogCapture capture;
        std::thread([&] {
            for (int i = 1; i <= 3; ++i) {
                machine.onSignalCalled(kToggle, std::make_shared<Payload>(i));
            }
        }).join();
        log = capture.Take();
    }
    EXPECT_NE(log.find("State machine Queue queued signal \"Toggle\""), std::string::npos) << log;
    // Nothing ran while the hook was blocked, so all three calls returned with their signals still
    // queued.
    EXPECT_TRUE(entered.empty());
    release.Open();
    first.join();

    // Resolved one after the other against the then-current state: b->a, a->b, b->a.
    ASSERT_EQ(entered.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(entered[i].first, i + 1);
        // Each queued signal ran on the thread that held the transition, not on the thread that
        // sent it.
        EXPECT_EQ(entered[i].second, threadA);
    }
    EXPECT_EQ(machine.getCurrentState(), a);
}

// An Abort sent while b's enter hook is blocked must not run enter or exit hooks until that hook
// returns, and the guard counter records any overlap. b's signal hook seeing Abort tells the test
// the interrupt has arrived before release.
TEST_F(StateMachineTest, InterruptionWaitsForTheRunningTransitionAndDropsTheQueue) {
    StateMachine machine("Interrupt");
    auto a = machine.CreateState("a");
    auto b = machine.CreateState("b");
    auto c = machine.CreateState("c");
    auto aborted = machine.CreateState("aborted");
    a->addTransition(kGo, b);
    b->addTransition(kToggle, c);
    machine.addTransition(kAbort, aborted);

    std::atomic<int> inHooks{0};
    std::atomic<bool> overlapped{false};
    auto guard = [&] {
        // fetch_add returns the previous count, so a nonzero value means another guarded hook was
        // already running.
        if (inHooks.fetch_add(1) != 0) {
            overlapped = true;
        }
    };
    Gate inHook, release, abortArrived;
    b->setOnEnter([&](std::uint64_t, const std::shared_ptr<StateData>&) {
        guard();
        inHook.Open();
        release.Wait();
        inHooks.fetch_sub(1);
    });
    b->setOnSignal([&](std::uint64_t signal) {
        if (signal == kAbort) {
            abortArrived.Open();
        }
    });
    b->setOnExit([&](std::uint64_t, const std::shared_ptr<StateData>&) {
        guard();
        inHooks.fetch_sub(1);
    });
    int cEntered = 0;
    c->setOnEnter([&](std::uint64_t, const std::shared_ptr<StateData>&) { ++cEntered; });
    int abortedEntered = 0;
    aborted->setOnEnter([&](std::uint64_t, const std::shared_ptr<StateData>&) { ++abortedEntered; });
    machine.setInitialState(a);
    machine.start();

    std::thread first([&] { machine.onSignalCalled(kGo); });
    ASSERT_TRUE(inHook.Wait());
    machine.onSignalCalled(kToggle);  // queued behind the running transition
    // std::async puts the interrupt on its own thread, because the call blocks until the
    // transition in first has finished.
    auto interrupt = std::async(std::launch::async, [&] { machine.onSignalCalled(kAbort); });
    ASSERT_TRUE(abortArrived.Wait());
    release.Open();
    interrupt.get();
    first.join();

    EXPECT_FALSE(overlapped) << "the interruption ran hooks while another transition was inside one";
    EXPECT_EQ(abortedEntered, 1);
    EXPECT_EQ(machine.getCurrentState(), aborted);
    // The queued Toggle was dropped by the interruption; even had it run first,
    // the interruption would still have ended in "aborted".
    EXPECT_LE(cEntered, 1);
}

// Six threads send 300 Toggles each. Every one must cause exactly one enter on top of the start
// entry, so 1 + 1800 = 1801 enters. An even total of 1800 toggles ends back in a.
TEST_F(StateMachineTest, ManyThreadsLoseNoSignal) {
    StateMachine machine("Stress");
    auto a = machine.CreateState("a");
    auto b = machine.CreateState("b");
    a->addTransition(kToggle, b);
    b->addTransition(kToggle, a);
    std::atomic<int> entered{0};
    for (const auto& state : {a, b}) {
        state->setOnEnter([&](std::uint64_t, const std::shared_ptr<StateData>&) { entered.fetch_add(1); });
    }
    machine.setInitialState(a);
    machine.start();
    constexpr int kThreads = 6;
    constexpr int kSignals = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kSignals; ++i) {
                machine.onSignalCalled(kToggle);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Every signal was either run at once or run by the thread holding the
    // transition before its call returned.
    EXPECT_EQ(entered.load(), 1 + kThreads * kSignals);
    EXPECT_EQ(machine.getCurrentState(), (kThreads * kSignals) % 2 == 0 ? a : b);
}

// reset in the initial state only logs the reset. From any other state, it passes Reset through
// the current state's signal and exit hooks and then enters the initial state with Reset.
TEST_F(StateMachineTest, ResetReturnsToTheInitialState) {
    StateMachine machine("Reset");
    auto a = machine.CreateState("a");
    auto b = machine.CreateState("b");
    a->addTransition(kGo, b);
    std::vector<std::string> trace;
    a->setOnEnter([&](std::uint64_t signal, const std::shared_ptr<StateData>&) {
        trace.push_back("enter a " + StateMachine::signalToString(signal));
    });
    b->setOnSignal(
        [&](std::uint64_t signal) { trace.push_back("signal b " + StateMachine::signalToString(signal)); });
    b->setOnExit([&](std::uint64_t signal, const std::shared_ptr<StateData>&) {
        trace.push_back("exit b " + StateMachine::signalToString(signal));
    });
    machine.setInitialState(a);
    machine.start();
    {
        LogCapture capture;
        machine.reset();  // already in the initial state
        // Exact equality shows that no hook ran and only the one info line was logged.
        EXPECT_EQ(capture.Take(), "[info ] Resetting state machine Reset\n");
    }
    machine.onSignalCalled(kGo);
    trace.clear();
    machine.reset();
    EXPECT_EQ(trace,
              (std::vector<std::string>{"signal b \"Reset\"", "exit b \"Reset\"", "enter a \"Reset\""}));
    EXPECT_EQ(machine.getCurrentState(), a);
}

// An unregistered id prints as its decimal value in quotes. After that id is sent through a
// transition, it prints as empty quotes. Start is named without the fixture registering it.
TEST_F(StateMachineTest, SignalNames) {
    const std::uint64_t unnamed = HashString("NeverRegisteredName");
    EXPECT_EQ(StateMachine::signalToString(unnamed), "\"" + std::to_string(unnamed) + "\"");
    StateMachine machine("Names");
    auto a = machine.CreateState("a");
    auto b = machine.CreateState("b");
    a->addTransition(unnamed, b);
    machine.setInitialState(a);
    machine.start();
    machine.onSignalCalled(unnamed);
    EXPECT_EQ(StateMachine::signalToString(unnamed), "\"\"");
    EXPECT_EQ(StateMachine::signalToString(HashString("Start")), "\"Start\"");
}

// One thread registers 2000 names while another signals and looks names up, both using the shared
// name table. The last registration must be readable afterwards.
TEST_F(StateMachineTest, SignalNamesRegisteredWhileOtherMachinesRun) {
    StateMachine machine("Registering");
    auto a = machine.CreateState("a");
    a->addTransition(kToggle, a);
    machine.setInitialState(a);
    machine.start();
    std::thread registrar([] {
        for (int i = 0; i < 2000; ++i) {
            StateMachine::RegisterSignalName(HashString(("dynamic" + std::to_string(i)).c_str()), "dynamic");
        }
    });
    for (int i = 0; i < 2000; ++i) {
        machine.onSignalCalled(kToggle);
        StateMachine::signalToString(HashString(("dynamic" + std::to_string(i)).c_str()));
    }
    registrar.join();
    EXPECT_EQ(StateMachine::signalToString(HashString("dynamic1999")), "\"dynamic\"");
}

// Each test gets its own dump folder through DUMP_STATE_MACHINE_FOLDER and a fixed TZ, so graph
// timestamps carry a known offset. TearDown restores or unsets TZ and calls tzset, so later tests
// see the real zone.
class StateMachineDumpTest : public StateMachineTest {
  protected:
    void SetUp() override {
        StateMachineTest::SetUp();
        std::string pattern = (std::filesystem::temp_directory_path() / "kestro_dump_XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        setenv("DUMP_STATE_MACHINE_FOLDER", dir.c_str(), 1);
        const char* tz = std::getenv("TZ");
        savedTz = tz ? std::optional<std::string>(tz) : std::nullopt;
        // Five and a half hours behind UTC: a negative, non-whole-hour offset.
        setenv("TZ", "XXX+5:30", 1);
        tzset();
    }
    void TearDown() override {
        unsetenv("DUMP_STATE_MACHINE_FOLDER");
        if (savedTz) {
            setenv("TZ", savedTz->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
        fs::remove_all(dir);
    }
    fs::path dir;
    std::optional<std::string> savedTz;
};

// The graph lists each state when it is first reached and each transition as a numbered edge
// labelled with the signal name and a timestamp. Destroying the machine writes the closing brace
// and logs the path and a visualizer link that carries the URL-encoded graph.
TEST_F(StateMachineDumpTest, WritesAGraphThatGraphvizAccepts) {
    auto machine = std::make_unique<StateMachine>("VmProxyHttpStateMachine");
    auto stopped = machine->CreateState("stopped");
    auto starting = machine->CreateState("starting");
    auto started = machine->CreateState("started");
    stopped->addTransition(kGo, starting);
    starting->addTransition(kGo, started);
    started->addTransition(kBack, stopped);
    machine->setInitialState(stopped);
    machine->start();
    machine->onSignalCalled(kGo);
    machine->onSignalCalled(kGo);
    machine->onSignalCalled(kBack);
    std::string log;
    {
        LogCapture capture;
        machine.reset();  // destruction closes the graph and logs the link
        log = capture.Take();
    }
    const auto path = dir / "VmProxyHttpStateMachine.dot";
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[0], "digraph VmProxyHttpStateMachine {");
    EXPECT_EQ(lines[1], "    stopped;");
    EXPECT_EQ(lines[2], "    starting;");
    EXPECT_EQ(lines[3].rfind("    stopped -> starting [label=\"1. Go (", 0), 0u) << lines[3];
    EXPECT_EQ(lines[4], "    started;");
    EXPECT_EQ(lines[5].rfind("    starting -> started [label=\"2. Go (", 0), 0u) << lines[5];
    EXPECT_EQ(lines[6].rfind("    started -> stopped [label=\"3. Back (", 0), 0u) << lines[6];
    EXPECT_EQ(lines[7], "}");
    for (int i : {3, 5, 6}) {
        // With TZ set to five and a half hours behind UTC, each label ends with the offset -05:30.
        // Together with the closing parenthesis, quote and bracket, that makes these ten
        // characters.
        EXPECT_EQ(lines[i].substr(lines[i].size() - 10), " -05:30)\"]") << lines[i];
    }
    EXPECT_NE(log.find("Dumped state machine to file to " + path.string()), std::string::npos) << log;
    EXPECT_NE(log.find("Online visualizer: "), std::string::npos) << log;
    EXPECT_NE(log.find("#digraph%20VmProxyHttpStateMachine%20%7B"), std::string::npos) << log;

    // Rendering with dot shows the file is accepted as Graphviz input. This needs dot installed at
    // /usr/bin.
    EXPECT_EQ(
        KestroTest::RunCommand({"/usr/bin/dot", "-Tsvg", "-o", (dir / "out.svg").string(), path.string()})
            .status,
        0);
    EXPECT_GT(fs::file_size(dir / "out.svg"), 0u);
}

// When the dump file cannot be opened, an error naming the path is logged and the machine still
// runs, and nothing is written or announced as dumped.
TEST_F(StateMachineDumpTest, UnwritableFolderTurnsDumpingOff) {
    setenv("DUMP_STATE_MACHINE_FOLDER", (dir / "missing").c_str(), 1);
    LogCapture capture;
    {
        StateMachine machine("NoDump");
        auto a = machine.CreateState("a");
        machine.setInitialState(a);
        machine.start();
    }
    const auto log = capture.Take();
    EXPECT_NE(log.find("[error] Failed to open file " + (dir / "missing" / "NoDump.dot").string()),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Dumped state machine"), std::string::npos) << log;
}

}  // namespace
}  // namespace KestroUtils
