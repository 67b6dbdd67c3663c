/*
 * Drives the benchmark runner end to end against the fixture's fakes. Each test builds a fresh
 * World, scripts files with AddFile, writes an input list, runs the runner and then reads the JSON
 * it left at ResultPath. World records every fake call as a string in calls, so tests check counts
 * with Count and order with std::find. Events are injected through onTurn, which the fake loop
 * calls on each turn with its time, and they reach the runner only as that loop delivers them. The
 * expected frame counts in every test are the scripted frames less ten.
 */
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "kestro_bench_fixture.h"
#include "testing/log_capture.h"

// Scripted files name only the fields that matter to a case (designated
// initializers); every other field keeps its default on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using BenchTest::FakeFile;
using BenchTest::RunBench;
using BenchTest::World;

// Reads the whole result file into a string and parses it; an empty or malformed text makes parse
// throw, which fails the test.
nlohmann::json ReadResult(const World& world) {
    std::ifstream in(world.ResultPath());
    std::ostringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str());
}

// Builds the list in the given order. An entry wants the overlay only where cef holds true at its
// index, so a short or empty cef means false for the rest. The bitrate is the index plus one,
// which lets a record be matched to its place in the list: the third entry gives bitrate 3.
std::string Inputs(const std::vector<std::string>& paths, const std::vector<bool>& cef = {}) {
    nlohmann::json list = nlohmann::json::array();
    for (std::size_t i = 0; i < paths.size(); ++i) {
        list.push_back({{"file", paths[i]}, {"useCef", i < cef.size() && cef[i]}, {"bitrate", i + 1}});
    }
    return nlohmann::json{{"inputs", list}}.dump();
}

// Paths that end the run before the main loop: the exit code, no loop and no
// result file.
TEST(KestroBench, ExitCodesBeforeTheLoop) {
    // Each case prepares the world and returns the inputs path; the empty string means the runner
    // is called with no file argument at all.
    struct Case {
        const char* name;
        std::function<std::string(World&)> setup;  // returns the inputs file, "" for none
        int exitCode;
    };
    const FakeFile good{.frames = 20};
    const std::vector<Case> cases = {
        {"no file argument", [](World&) { return std::string(); }, 2},
        {"not json", [](World& w) { return w.WriteInputs("{ inputs: "); }, 2},
        {"missing list file", [](World& w) { return w.dir.File("absent.json"); }, 2},
        {"root not object", [](World& w) { return w.WriteInputs("[1, 2]"); }, 2},
        {"inputs not array", [](World& w) { return w.WriteInputs(R"({"inputs": {"file": "x"}})"); }, 2},
        {"every entry bad",
         [](World& w) {
             // Each entry is unusable in its own way: not an object, a non-string file, no file,
             // or a path that does not exist. With all of them skipped the list is empty, and the
             // exit code is the same 2 as for a bad document.
             return w.WriteInputs(R"({"inputs": [1, {"file": 3}, {"useCef": true}, {"file": "/no/such/file"}]})");
         },
         2},
        {"no pipeline",
         [&](World& w) {
             w.hasPipeline = false;
             return w.WriteInputs(Inputs({w.AddFile("a.mp4", good)}));
         },
         1},
        {"no window",
         [&](World& w) {
             w.windowId = -1;
             return w.WriteInputs(Inputs({w.AddFile("a.mp4", good)}));
         },
         3},
        {"renderer",
         [&](World& w) {
             w.rendererResult = -1;
             return w.WriteInputs(Inputs({w.AddFile("a.mp4", good)}));
         },
         4},
        {"decoder",
         [&](World& w) {
             w.decoderResult = -3;
             return w.WriteInputs(Inputs({w.AddFile("a.mp4", good)}));
         },
         5},
        {"painter",
         [&](World& w) {
             w.painterOk = false;
             return w.WriteInputs(Inputs({w.AddFile("a.mp4", good)}));
         },
         6},
        {"every reader fails",
         [&](World& w) {
             // One file fails at Init and the other at Start; with no input left to play, the
             // runner exits with 2 rather than a code of its own.
             return w.WriteInputs(Inputs({w.AddFile("a.mp4", FakeFile{.initFails = true}),
                                          w.AddFile("b.mp4", FakeFile{.startFails = true})}));
         },
         2},
        {"overlay init",
         [&](World& w) {
             // The overlay failures give 8 here because the only input wants the overlay, so it is
             // started before the loop; OverlayFailingLaterEndsTheRunWithTheResult covers a later
             // start.
             w.overlayInit = -1;
             return w.WriteInputs(Inputs({w.AddFile("a.mp4", good)}, {true}));
         },
         8},
        {"overlay start",
         [&](World& w) {
             w.overlayStart = -1;
             return w.WriteInputs(Inputs({w.AddFile("a.mp4", good)}, {true}));
         },
         8},
        {"overlay without write location",
         [&](World& w) {
             w.hasWriteLocation = false;
             return w.WriteInputs(Inputs({w.AddFile("a.mp4", good)}, {true}));
         },
         8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World world;
        const std::string inputs = c.setup(world);
        // A vector holding only the program name stands for a run with no arguments.
        const int code = inputs.empty() ? RunBench(world, std::vector<std::string>{"KestroViewer"})
                                        : RunBench(world, inputs);
        EXPECT_EQ(code, c.exitCode);
        // No case may reach the main loop or write a result file, whatever its exit code.
        EXPECT_EQ(world.Count("loop.run"), 0);
        EXPECT_FALSE(std::filesystem::exists(world.ResultPath()));
    }
}

TEST(KestroBench, ParseJsonDefaultsAndOrder) {
    World world;
    const auto a = world.AddFile("a.mp4", {});
    const auto b = world.AddFile("b.mp4", {});
    const auto c = world.AddFile("c.mp4", {});
    const auto d = world.AddFile("d.mp4", {});
    KestroBench bench(BenchTest::MakeHost(world));
    // The unknown key other is ignored. Entries not wanting the overlay come first and each group
    // keeps list order, giving b, d, a, c; a non-boolean useCef counts as false.
    const auto document = nlohmann::json::parse(R"({"other": 1, "inputs": [
        {"file": ")" + a + R"(", "useCef": true, "bitrate": -5},
        {"file": ")" + b + R"(", "useCef": "yes", "bitrate": 2.5},
        {"file": ")" + c + R"(", "useCef": true, "bitrate": 7},
        {"file": ")" + d + R"(", "bitrate": 9}]})");
    ASSERT_EQ(bench.ParseJson(document), 0);
    const auto& inputs = bench.GetInputs();
    ASSERT_EQ(inputs.size(), 4u);
    const std::vector<std::string> order{b, d, a, c};
    for (std::size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(inputs[i].file, order[i]);
    }
    // inputs[0] is b, whose "yes" gives false and whose 2.5 gives bitrate 0; inputs[2] is a, whose
    // -5 also gives 0.
    EXPECT_FALSE(inputs[0].useCef);
    EXPECT_EQ(inputs[0].bitrate, 0u);
    EXPECT_EQ(inputs[2].bitrate, 0u);
    EXPECT_EQ(inputs[3].bitrate, 7u);
    EXPECT_EQ(inputs[1].bitrate, 9u);
}

TEST(KestroBench, EveryInputLeavesItsRecordInPlayOrder) {
    World world;
    const auto a = world.AddFile("a.mp4", FakeFile{.frames = 71});
    // Frames held back by the decoder come back only when it is drained.
    const auto b = world.AddFile("b.mp4", FakeFile{.frames = 41, .codec = 3, .width = 320, .height = 240,
                                                   .heldBack = 4});
    const auto c = world.AddFile("c.mp4", FakeFile{.frames = 10});
    const auto skipped = world.AddFile("s.mp4", FakeFile{.initFails = true});
    // The file that fails at Init is skipped without a record, so three outputs remain in list
    // order a, b, c, while the bitrates keep list positions 1, 3 and 4.
    ASSERT_EQ(RunBench(world, world.WriteInputs(Inputs({a, skipped, b, c}))), 0);
    EXPECT_EQ(world.Count("window.hide"), 1);
    EXPECT_EQ(world.Count("rendering.stop"), 1);

    const auto result = ReadResult(world);
    EXPECT_EQ(result["cpuInfos"]["description"], "Fake CPU");
    EXPECT_FALSE(result.contains("gpuInfos"));
    const auto& outputs = result["outputs"];
    ASSERT_EQ(outputs.size(), 3u);
    EXPECT_EQ(outputs[0]["codec"], "H264");
    EXPECT_EQ(outputs[0]["width"], 640);
    EXPECT_EQ(outputs[0]["height"], 360);
    // 71 scripted frames give 61. At 2000 µs per frame the rate is 1,000,000 / 2000 = 500 fps and
    // the minimum is 2000; every frame taking the same time makes the deviation 0.
    EXPECT_EQ(outputs[0]["nbFrames"], 61);
    EXPECT_EQ(outputs[0]["bitrate"], 1);
    EXPECT_EQ(outputs[0]["decodingFps"], 500);
    EXPECT_EQ(outputs[0]["minDecodingTime"], 2000);
    EXPECT_EQ(outputs[0]["standardDeviation"], 0);
    EXPECT_FALSE(outputs[0].contains("error"));
    EXPECT_EQ(outputs[1]["codec"], "H265");
    // 41 frames give 31, a count that includes the four held-back frames: they arrive only because
    // the decoder is drained at the end of the input.
    EXPECT_EQ(outputs[1]["nbFrames"], 31);
    EXPECT_EQ(outputs[1]["bitrate"], 3);
    // Ten frames leave nothing to count, so the record carries an error instead of frame stats.
    EXPECT_EQ(outputs[2]["error"], "No data to make stats");
    EXPECT_FALSE(outputs[2].contains("nbFrames"));
    // One drain per input that was played; the skipped file has none.
    EXPECT_EQ(world.Count("decoding.drain"), 3);
}

TEST(KestroBench, DecoderErrorsAndTimeoutEndOnlyTheirInput) {
    struct Case {
        const char* failure;
        const char* error;
    };
    for (const Case& c : {Case{"corrupt", "Corrupted stream"}, Case{"fatal", "Fatal error"},
                          Case{"codec", "Codec not supported : H265"},
                          Case{"resolution", "Resolution not supported : 8192x4320"},
                          Case{"hang", "Bench timeouted"}}) {
        SCOPED_TRACE(c.failure);
        World world;
        // One-second steps let the hang case reach the per-input time-out in few turns.
        world.stepMs = 1000;
        const auto bad = world.AddFile("bad.mp4", FakeFile{.frames = 30, .failure = c.failure});
        const auto good = world.AddFile("good.mp4", FakeFile{.frames = 15});
        ASSERT_EQ(RunBench(world, world.WriteInputs(Inputs({bad, good}))), 0);
        const auto outputs = ReadResult(world)["outputs"];
        ASSERT_EQ(outputs.size(), 2u);
        // The failing input keeps stream fields such as codec but has no frame stats, and the next
        // input still runs in full: 15 frames give 5.
        EXPECT_EQ(outputs[0]["error"], c.error);
        EXPECT_EQ(outputs[0]["codec"], "H264");
        EXPECT_FALSE(outputs[0].contains("nbFrames"));
        EXPECT_EQ(outputs[1]["nbFrames"], 5);
        EXPECT_FALSE(outputs[1].contains("error"));
    }
}

// An input ending just before its time-out: the time-out must not fire in the
// gap before the next input and end that one too.
TEST(KestroBench, TimeoutDisarmedWhenTheInputEnds) {
    World world;
    world.stepMs = 50;
    const auto slow = world.AddFile("slow.mp4", FakeFile{.failure = "hang"});
    const auto next = world.AddFile("next.mp4", FakeFile{.failure = "hang"});
    const auto last = world.AddFile("last.mp4", FakeFile{.frames = 12});
    bool posted = false;
    world.onTurn = [&](std::int64_t now) {
        // Fires once, on the first turn at or past 50 ms before the time-out, and runs the event
        // at once so the input ends on that turn.
        if (!posted && now >= KestroBench::kInputTimeoutMs - 50) {
            posted = true;
            world.loop.PostEvent(MakeKestroEvent(KestroVideoDecoderFatalErrorEvent{}));
            world.loop.RunPending();  // ends the input 50 ms before its time-out
        }
    };
    ASSERT_EQ(RunBench(world, world.WriteInputs(Inputs({slow, next, last}))), 0);
    const auto outputs = ReadResult(world)["outputs"];
    ASSERT_EQ(outputs.size(), 3u);
    EXPECT_EQ(outputs[0]["error"], "Fatal error");
    // next hangs too, so its record must come from its own full time-out and not from one left
    // over from slow; last then plays normally, with 12 frames giving 2.
    EXPECT_EQ(outputs[1]["error"], "Bench timeouted");
    EXPECT_EQ(outputs[2]["nbFrames"], 2);
}

TEST(KestroBench, LateEventsAreIgnored) {
    World world;
    const auto a = world.AddFile("a.mp4", FakeFile{.frames = 12});
    const auto b = world.AddFile("b.mp4", FakeFile{.frames = 13});
    int turns = 0;
    world.onTurn = [&](std::int64_t) {
        // Every one of these, the bench-over event included, arrives between inputs and must
        // change nothing: both records keep their full counts, 12 giving 2 and 13 giving 3.
        if (++turns == 1) {  // first input over, next not yet started
            world.loop.PostEvent(MakeKestroEvent(KestroVideoDecoderRequiresIFrameEvent{}));
            world.loop.PostEvent(MakeKestroEvent(KestroVideoDecoderFatalErrorEvent{}));
            world.loop.PostEvent(MakeKestroEvent(KestroVideoFileReaderEofEvent{3}));
            world.loop.PostEvent(MakeKestroEvent(KestroBenchBenchOverEvent{}));
        }
    };
    ASSERT_EQ(RunBench(world, world.WriteInputs(Inputs({a, b}))), 0);
    const auto outputs = ReadResult(world)["outputs"];
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(outputs[0]["nbFrames"], 2);
    EXPECT_EQ(outputs[1]["nbFrames"], 3);
}

TEST(KestroBench, OverlayStartsOnceBeforeTheFirstInputThatWantsIt) {
    World world;
    const auto a = world.AddFile("a.mp4", FakeFile{.frames = 11});
    const auto b = world.AddFile("b.mp4", FakeFile{.frames = 12});
    const auto c = world.AddFile("c.mp4", FakeFile{.frames = 13});
    // Inputs not wanting the overlay run first, so the play order is b, a, c, and the records
    // follow it.
    ASSERT_EQ(RunBench(world, world.WriteInputs(Inputs({a, b, c}, {true, false, true}))), 0);
    EXPECT_EQ(world.Count("overlay.create"), 1);
    EXPECT_EQ(world.Count("overlay.start"), 1);
    // The overlay must start after the input that needs none has begun and before the first one
    // that wants it, and only once, although c wants it too.
    const auto first = std::find(world.calls.begin(), world.calls.end(), "reader.init " + b);
    const auto overlay = std::find(world.calls.begin(), world.calls.end(), "overlay.start");
    const auto second = std::find(world.calls.begin(), world.calls.end(), "reader.init " + a);
    EXPECT_LT(first, overlay);
    EXPECT_LT(overlay, second);
    const auto outputs = ReadResult(world)["outputs"];
    ASSERT_EQ(outputs.size(), 3u);
    EXPECT_EQ(outputs[0]["useCef"], false);
    EXPECT_EQ(outputs[0]["nbFrames"], 2);
    // The second record is a, whose 11 frames give 1.
    EXPECT_EQ(outputs[1]["nbFrames"], 1);
    EXPECT_EQ(outputs[2]["nbFrames"], 3);
}

TEST(KestroBench, OverlayFailingLaterEndsTheRunWithTheResult) {
    World world;
    world.overlayStart = -1;
    const auto a = world.AddFile("a.mp4", FakeFile{.frames = 11});
    const auto b = world.AddFile("b.mp4", FakeFile{.frames = 12});
    // a plays without the overlay. When b needs it and the start fails, the run still exits 0 and
    // saves what it has, which is a's record alone.
    ASSERT_EQ(RunBench(world, world.WriteInputs(Inputs({a, b}, {false, true}))), 0);
    EXPECT_EQ(ReadResult(world)["outputs"].size(), 1u);
}

// A record starts fresh: an input that failed to start leaves nothing in the
// next one's (here a codec the next file has no description for).
TEST(KestroBench, NoStaleKeysFromAFailedInput) {
    World world;
    // a fails at Start after its codec is known and leaves no record. b has no stream description,
    // so any codec key in b's record could only have come from a.
    const auto a = world.AddFile("a.mp4", FakeFile{.codec = 4, .startFails = true});
    const auto b = world.AddFile("b.mp4", FakeFile{.frames = 11, .codec = 0});
    ASSERT_EQ(RunBench(world, world.WriteInputs(Inputs({a, b}))), 0);
    const auto outputs = ReadResult(world)["outputs"];
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_FALSE(outputs[0].contains("codec"));
    // Bitrate 2 shows the record is b's, the second in the list.
    EXPECT_EQ(outputs[0]["bitrate"], 2);
}

TEST(KestroBench, Keys) {
    World world;
    const auto a = world.AddFile("a.mp4", FakeFile{.failure = "hang"});
    const auto b = world.AddFile("b.mp4", FakeFile{.frames = 20});
    int turns = 0;
    bool wasFullscreen = false;
    world.onTurn = [&](std::int64_t) {
        switch (++turns) {
            case 1:
                // Records the fullscreen state the run started in, which must be true.
                wasFullscreen = world.fullscreen;
                // Two spaces pause and then resume the reader, the lower-case f is ignored, and F
                // leaves fullscreen.
                world.Key(' ');
                world.Key(' ');
                world.Key('f');  // lower case: nothing
                world.Key('F');
                break;
            case 2: {
                // A keyboard event with only the code point set, posted before a real R press; the
                // init count of two below shows that only one of the two R events restarts the
                // input.
                KestroKeyboardEvent release;
                release.codePoint = 'R';
                world.loop.PostEvent(MakeKestroEvent(release));
                world.Key('R');
                break;
            }
            case 3:
                // Q quits while a is still playing, since a never sends a frame.
                world.Key('Q');
                break;
            default:
                break;
        }
    };
    ASSERT_EQ(RunBench(world, world.WriteInputs(Inputs({a, b}))), 0);
    EXPECT_TRUE(wasFullscreen);
    EXPECT_FALSE(world.fullscreen);
    EXPECT_EQ(world.Count("reader.pause"), 1);
    EXPECT_EQ(world.Count("reader.play"), 1);
    EXPECT_EQ(world.Count("reader.init " + a), 2);  // restarted once
    EXPECT_EQ(world.Count("reader.init " + b), 0);
    // Quit mid-input: no record for the input that was playing.
    const auto result = ReadResult(world);
    // Quitting saves a result with no outputs key and skips hiding the window, unlike a run that
    // finishes its list.
    EXPECT_FALSE(result.contains("outputs"));
    EXPECT_EQ(world.Count("window.hide"), 0);
}

TEST(KestroBench, WindowSizeReachesThePipeline) {
    World world;
    const auto a = world.AddFile("a.mp4", FakeFile{.frames = 11});
    int turns = 0;
    world.onTurn = [&](std::int64_t) {
        if (++turns == 1) {
            KestroWindowEvent other;
            // Only the kind 5 event with its data pair must reach the pipeline as a size; the kind
            // 3 event must add no size call.
            other.kind = 3;
            KestroWindowEvent resized;
            resized.kind = 5;
            resized.data1 = 800;
            resized.data2 = 600;
            world.loop.PostEvent(MakeKestroEvent(other));
            world.loop.PostEvent(MakeKestroEvent(resized));
        }
    };
    ASSERT_EQ(RunBench(world, world.WriteInputs(Inputs({a}))), 0);
    EXPECT_EQ(world.Count("size 800x600"), 1);
}

TEST(KestroBench, ResultFileInTheWayKeepsTheExitCode) {
    World world;
    const auto a = world.AddFile("a.mp4", FakeFile{.frames = 11});
    // A directory in the place of the result file makes saving fail.
    std::filesystem::create_directory(world.ResultPath());
    // The failure is only logged: the exit code stays 0 and the directory is left as it was.
    const std::string log = KestroTest::CaptureLog([&] { EXPECT_EQ(RunBench(world, world.WriteInputs(Inputs({a}))), 0); });
    EXPECT_NE(log.find("Failed to save result to"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_directory(world.ResultPath()));
}

}  // namespace
