/*
 * Drives ParseOptions the way a program entry would, from an argv array. It reads back both the
 * returned QOZ::Options and the text written to the two streams passed in. A null result means the
 * command line was refused with a message on the error stream. A non-null one is the record the
 * viewer runs with, possibly with fallbacks reported on either stream. ScrubSecretArguments is
 * tested separately on writable argv storage.
 */
#include "renderer/options_parser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace KestroRenderer {
namespace {

// The arguments every usable command line needs.
const std::vector<std::string> kBase = {"KestroViewer", "10.0.0.1", "9000", "--max-width", "3840",
                                        "--max-height", "2160", "--max-framerate", "60", "--local-streamer",
                                        "--session-id", "s1"};

// One parse result: options is null when parsing refused the line, and out and err hold what
// ParseOptions wrote to its output and error streams.
struct Parsed {
    std::unique_ptr<QOZ::Options> options;
    std::string out;
    std::string err;
};

// With withBase, the caller's arguments follow kBase, so only they can make the parse fail;
// without it they follow just the program name. The argv pointers borrow from args, which stays
// alive for the whole ParseOptions call.
Parsed Parse(std::vector<std::string> args, bool withBase = true) {
    if (withBase) {
        args.insert(args.begin(), kBase.begin(), kBase.end());
    } else {
        args.insert(args.begin(), "KestroViewer");
    }
    std::vector<const char*> argv;
    for (const auto& a : args) {
        argv.push_back(a.c_str());
    }
    std::ostringstream out;
    std::ostringstream err;
    Parsed parsed;
    parsed.options = ParseOptions(static_cast<int>(argv.size()), argv.data(), out, err);
    parsed.out = out.str();
    parsed.err = err.str();
    return parsed;
}

struct FailureCase {
    std::vector<std::string> args;
    bool withBase;
    std::string error;
};

TEST(ParseOptions, EachFailingCheckPrintsItsMessage) {
    // Messages are matched as substrings of the error stream. Where withBase is true the base line
    // is already complete, so the listed options alone cause the refusal. The display and video
    // rows show that width needs height, height needs width, and both together still need a rate.
    const std::vector<FailureCase> cases = {
        {{"--port", "http"}, true, "error parsing options: "},
        {{"--ip", "a"}, false, "You need at least an ip and a port\n"},
        {{"a", "1"}, false, "max-width and max-height options are mandatory\n"},
        {{"a", "1", "--max-width", "1", "--max-height", "1", "--token", "x"}, false,
         "Token AND agent need to be specified, if connecting to a local streamer use --local-streamer\n"},
        {{"a", "1", "--max-width", "1", "--max-height", "1", "--secondary-token", "x"}, false,
         "You need to specify an agent\n"},
        {{"--role", "Mainscreen"}, true, "Unknown roleMainscreen\n"},
        {{"--secondary"}, true, "token permissions has not been set\n"},
        {{"--token-permissions", "video"}, true, "secondary has not been set\n"},
        {{"a", "1", "--max-width", "1", "--max-height", "1", "--local-streamer"}, false,
         "No max framerate set, please set one\n"},
        {{"--display-width", "100"}, true, "Invalid display size, --display-height needs to be set\n"},
        {{"--display-width", "100", "--display-height", "100"}, true,
         "Invalid display rate, --display-rate needs to be set\n"},
        {{"--display-height", "100"}, true, "Invalid display size, --display-width needs to be set\n"},
        {{"--video-height", "100"}, true, "Invalid video size, --video-width needs to be set\n"},
        {{"--video-height", "100", "--video-width", "10"}, true, "Invalid video rate, --video-rate needs to be set\n"},
        {{"--video-width", "100"}, true, "Invalid video size, --video-height needs to be set\n"},
        {{"--vm-provider", "aws"}, true, "Unknown VM Provider aws\n"},
        {{"--metrics-sender", "x"}, true, "Unknown Metric Sender Type x\n"},
        {{"--video-chroma", "444", "--disable-444"}, true,
         "Cannot set VC444 because disable-444 capability overrides over video chroma option\n"},
    };
    // Each case must both return null and name its own check; a refusal reported by a different
    // check fails the second expectation.
    for (const auto& c : cases) {
        const Parsed parsed = Parse(c.args, c.withBase);
        EXPECT_EQ(parsed.options, nullptr) << c.error;
        EXPECT_NE(parsed.err.find(c.error), std::string::npos) << "want: " << c.error << "got: " << parsed.err;
    }
}

TEST(ParseOptions, HelpAndClearConfigNeedNothingElse) {
    // Passes only the program name and --help. Help is answered before the mandatory-option checks
    // and returns a record with exit_requested set, not null.
    const Parsed help = Parse({"--help"}, false);
    ASSERT_NE(help.options, nullptr);
    EXPECT_TRUE(help.options->exit_requested);
    // rfind at position 0 tests that the output starts with the banner.
    EXPECT_EQ(help.out.rfind("This is the native renderer for the Kestro Client", 0), 0u);
    EXPECT_NE(help.out.find("\nUsage:\n  Rezovav Evovir [OPTION...] ip port\n\n"), std::string::npos);

    // --clear-config is likewise accepted without ip, port or sizes, and --branch fills vm_env.
    const Parsed clear = Parse({"--clear-config", "--branch", "b1"}, false);
    ASSERT_NE(clear.options, nullptr);
    EXPECT_TRUE(clear.options->clear_config);
    EXPECT_EQ(clear.options->vm_env, "b1");
    EXPECT_EQ(clear.err, "");
}

TEST(ParseOptions, UsableLineFillsTheRecordAndFallsBack) {
    // Every option here is either accepted or falls back with a message, so the parse still
    // succeeds; --unknown-option does not cause a refusal.
    const Parsed p = Parse({"--log-level", "WARN", "--video-codec", "hevc", "--video-painter", "metalsoft",
                            "--use-mic", "True", "--clipboard-sync", "on", "--video-chroma", "default",
                            "--display-width", "5000", "--display-height", "3000", "--display-rate", "60",
                            "--metrics-sender", "launcher", "--unknown-option", "--output-id", "2",
                            "--streaming-profile", "fast", "--with-elk", "--elk-log-level", "trace",
                            "--mouse-control", "SMART", "--hevc", "--fair-use-total", "-5"});
    ASSERT_NE(p.options, nullptr) << p.err;
    const QOZ::Options& o = *p.options;
    EXPECT_EQ(o.ip, "10.0.0.1");
    EXPECT_EQ(o.port, 9000);
    EXPECT_EQ(o.log_level, Kestro::LogLevel::Warning);
    // The name hevc given to --video-codec is reported as unknown on the output stream and
    // replaced by Default.
    EXPECT_EQ(o.video_codec, VideoCodecEnum::Default);
    EXPECT_EQ(o.painter_type, PainterType::MetalFFmpeg);
    EXPECT_FALSE(o.use_mic);
    EXPECT_TRUE(o.clipboard_sync);
    EXPECT_EQ(o.video_chroma, VideoChroma::Default);
    // Display 5000x3000 exceeds the base maximum of 3840x2160, so each side is set to its maximum
    // and reported on the error stream.
    EXPECT_EQ(o.display_width, 3840);
    EXPECT_EQ(o.display_height, 2160);
    EXPECT_EQ(o.metric_sender, QOZ::MetricSenderType::Launcher);
    EXPECT_EQ(o.OutputId(), 2);
    EXPECT_EQ(o.streaming_profile, QOZ::StreamingProfile::Speed);
    // The --elk-log-level value trace is not recognised here, so the field stays empty and the
    // fallback is reported on the output stream.
    EXPECT_FALSE(o.elk_log_level.has_value());
    EXPECT_EQ(o.mouse_control, MouseControl::Smart);
    EXPECT_EQ(o.fair_use_total, -5);
    EXPECT_EQ(o.bitrate, QOZ::Options::kDefaultBitrate);
    // With no --vm-provider the provider falls back to Legacy, and with no --role the permission
    // value stays at 511.
    EXPECT_EQ(o.vm_provider, QOZ::VmProvider::Legacy);
    EXPECT_EQ(o.role.GetPermissions(), 511);
    EXPECT_NE(p.err.find("Display width was automatically set to max_width (i.e 3840)\n"), std::string::npos);
    EXPECT_NE(p.err.find("Display height was automatically set to max_height (i.e 2160)\n"), std::string::npos);
    EXPECT_NE(p.err.find("Unknown streaming profile 'fast'. Falling back to default profile\n"), std::string::npos);
    EXPECT_NE(p.out.find("Unknown video codec hevc, falling back to default\n"), std::string::npos);
    EXPECT_NE(p.out.find("Unknown ELK maximum loglevel 'trace', falling back to default\n"), std::string::npos);
    EXPECT_NE(p.out.find("No VM Provider given, defaulting to Legacy\n"), std::string::npos);
}

TEST(ParseOptions, RolesAndGeneratedSession) {
    // Built without kBase and without --session-id or --local-streamer; token and agent together
    // satisfy the remote-connection check.
    Parsed p = Parse({"a", "1", "--max-width", "1", "--max-height", "1", "--max-framerate", "30", "--token", "tk",
                      "--agent", "ag", "--secondary", "--token-permissions", "video,input"},
                     false);
    ASSERT_NE(p.options, nullptr) << p.err;
    EXPECT_TRUE(p.options->role.IsSecondary());
    // The two named permissions give 133, the bitwise or of 1, 4 and 128.
    EXPECT_EQ(p.options->role.GetPermissions(), 1 | 4 | 128);
    EXPECT_EQ(p.options->token.Reveal(), "tk");
    // A missing session id is generated with the dev- prefix and announced on the output stream.
    EXPECT_EQ(p.options->session_id.rfind("dev-", 0), 0u);
    EXPECT_NE(p.out.find("Not session_id found. A dev one has been generated: dev-"), std::string::npos);

    // The deprecated --role option with extrascreen also yields a secondary role, with permission
    // value 135.
    p = Parse({"--role", "extrascreen"});
    ASSERT_NE(p.options, nullptr);
    EXPECT_TRUE(p.options->role.IsSecondary());
    EXPECT_EQ(p.options->role.GetPermissions(), 135);
}

TEST(ScrubSecretArguments, OverwritesEveryTokenFormInPlace) {
    // Covers each way a token can be passed: a separate value after --token, -t or
    // --secondary-token, a value joined to -t, and the --usb-token= form. The --agent value must
    // be left alone.
    std::vector<std::string> storage = {"KestroViewer", "--token", "secret1", "-t", "secret2", "-tsecret3",
                                        "--usb-token=secret4", "--secondary-token", "secret5", "--agent", "keep"};
    // argv points into the strings' own buffers, so the scrub writes into storage itself.
    std::vector<char*> argv;
    for (auto& s : storage) {
        argv.push_back(s.data());
    }
    ScrubSecretArguments(static_cast<int>(argv.size()), argv.data());
    for (const char* arg : argv) {
        EXPECT_EQ(std::strstr(arg, "secret"), nullptr) << arg;
    }
    EXPECT_STREQ(argv[10], "keep");
    // Each secret character becomes x in place, keeping the length: the seven characters of
    // secret4 become seven x after the equals sign, and the -t prefix of a joined value is kept.
    EXPECT_STREQ(argv[6], "--usb-token=xxxxxxx");
    EXPECT_STREQ(argv[5], "-txxxxxxx");
}

}  // namespace
}  // namespace KestroRenderer
