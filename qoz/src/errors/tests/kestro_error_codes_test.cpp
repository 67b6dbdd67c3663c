/*
 * Tests for KestroErrorToStr and the error-code constants. An independent table of code families
 * is walked to check that each code maps to its expected name without logging. A few constants are
 * compared with literal numbers. Codes in the gaps and at the extremes must give "Error <n>" and
 * log exactly one line, and four threads look names up at once. The fixture turns the logger's
 * console fallback on around each test, and the tests read log lines from captured standard
 * output.
 */
#include "errors/kestro_error_codes.h"

#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logger/logger.h"

namespace {

// The names are shared with the launcher and the metrics back end. Each
// family is a run of consecutive codes starting at its first code; the table
// is written out independently of the header, so that a renumbered, renamed
// or dropped entry shows here.
struct Family {
    // Code of the first name; each following name is one greater.
    int32_t first;
    // Names in code order; a family never skips a code.
    std::vector<std::string> names;
};

const std::vector<Family>& Families() {
    // Built once on the first call, after which the same vector is returned. From -2000 up to
    // -1835 each family begins where the previous one ends. From -1000 on the codes leave gaps
    // (-1834 to -1001, -995, -994, -992 to -986), which the unknown-code test probes.
    static const std::vector<Family> families = {
        {-2000, {"APP_ASKED_TO_QUIT", "APP_INVALID_STATE", "APP_INVALID_ARGUMENTS"}},
        {-1997, {"COMCHAN_FAILED_TO_INITIALIZE"}},
        {-1996,
         {"CLIENT_UNKNOWN", "CLIENT_NOT_INITIALIZED", "CLIENT_NOT_STARTING", "CLIENT_NOT_RUNNING",
          "CLIENT_INVALID_STATE", "CLIENT_ALREADY_STOPPING", "CLIENT_CONFIGURATION_ALREADY_APPLIED",
          "CLIENT_SEND_FILES_FAILED", "CLIENT_CANCEL_SEND_FILES_FAILED", "CLIENT_INIT_FAILED",
          "CLIENT_REGISTER_SESSIONS_FAILED", "CLIENT_REGISTER_SESSION_ON_STOPPING",
          "CLIENT_CHANNEL_MANAGER_CONNECTION_FAILED"}},
        {-1983,
         {"VMPROXY_TOKEN_REJECTED",
          "VMPROXY_VM_REBOOTING",
          "VMPROXY_VM_SHUTDOWN",
          "VMPROXY_VM_SHUTDOWN_OR_REBOOT",
          "VMPROXY_GET_OUT",
          "VMPROXY_ASKED_TO_QUIT",
          "VMPROXY_NO_PORT_AVAILABLE",
          "VMPROXY_VM_BSOD",
          "VMPROXY_EXTRA_SCREEN_TOKEN_REJECTED",
          "VMPROXY_EXTRA_SCREEN_GET_OUT",
          "VMPROXY_TCP_HOST_UNREACHABLE",
          "VMPROXY_TCP_TIMEOUT",
          "VMPROXY_TCP_CONNECTION_RESET",
          "VMPROXY_TCP_CONNECTION_FAILED",
          "VMPROXY_SOCKET_READ_HOST_UNREACHABLE",
          "VMPROXY_SOCKET_READ_TIMEOUT",
          "VMPROXY_SOCKET_READ_CONNECTION_RESET",
          "VMPROXY_SOCKET_READ_ERROR",
          "VMPROXY_SSL_ERROR",
          "VMPROXY_VM_STATUS_UNAVAILABLE",
          "VMPROXY_VM_STOPPING_AT_STARTUP",
          "VMPROXY_VM_STOPPED_AT_STARTUP",
          "VMPROXY_HTTP_CLIENT_CREATION_FAILED",
          "VMPROXY_HTTP_LIST_CLIENTS_FAILED",
          "VMPROXY_HTTP_CLIENT_DELETION_FAILED",
          "VMPROXY_VM_NOT_REACHABLE",
          "VMPROXY_STREAMER_NOT_UP"}},
        {-1956,
         {"CTRLCHAN_AUTH_FAILED", "CTRLCHAN_VERSION_TOO_OLD", "CTRLCHAN_ENCRYPTION_NOT_SUPPORTED",
          "CTRLCHAN_SESSION_NOT_STARTED"}},
        {-1952,
         {"CTRLCHANV2_VIDEO_NOT_GRANTED", "CTRLCHANV2_STREAM_STOPPED", "CTRLCHANV2_VR_ABANDONED",
          "CTRLCHANV2_INIT_VR_STATUS_UNKNOW_ERROR", "CTRLCHANV2_INIT_VR_STATUS_STEAM_NOT_INSTALLED",
          "CTRLCHANV2_INIT_VR_STATUS_START_STEAM_FAILED", "CTRLCHANV2_INIT_VR_STATUS_STEAM_NO_AUTOLOGIN",
          "CTRLCHANV2_INIT_VR_STATUS_STEAM_NO_ACTIVE_USER", "CTRLCHANV2_INIT_VR_STATUS_STEAMVR_NOT_INSTALLED",
          "CTRLCHANV2_INIT_VR_STATUS_START_STEAMVR_FAILED",
          "CTRLCHANV2_INIT_VR_STATUS_REGISTER_DRIVER_FAILED",
          "CTRLCHANV2_INIT_VR_STATUS_UNREGISTER_DRIVER_FAILED",
          "CTRLCHANV2_INIT_VR_STATUS_VR_PROXY_LOAD_FAILED",
          "CTRLCHANV2_INIT_VR_STATUS_VR_PROXY_CONFIGURATION_FAILED"}},
        {-1938,
         {"WEAKPTR_LOCK_FAILED", "CHANNEL_INVALID", "CHANNEL_PAUSED", "NOT_IMPLEMENTED",
          "NETWORK_STATE_INVALID", "NETWORK_STATE_UNDEFINED", "SYSTEM_API_ERROR", "OBJECT_NOT_FOUND",
          "REGEX_DONT_MATCH", "CALL_REJECTED", "POINTER_NULL"}},
        {-1927,
         {"USB_V8_API_ADDRESS_NOT_FOUND", "USB_FORWARD_MANAGER_NOT_FOUND", "USB_FORWARD_CHANNEL_NOT_FOUND",
          "USB_DEVICES_NOT_FOUND", "USB_DRIVER_NOT_FOUND"}},
        {-1922, {"CEF_INIT_PAINTER_FAILED"}},
        {-1921, {"EDID_BUFFER_SIZE_TOO_SMALL", "EDID_LOAD_FAILED", "EDID_INVALID", "EDID_PATCH_ERROR"}},
        {-1917, {"AUDIO_DEVICE_STOP_RECORDING_FAILED"}},
        {-1916, {"TASK_ALREADY_ACTIVE", "TASK_ALREADY_INACTIVE"}},
        {-1914,
         {"BENCH_INVALID_ARGUMENTS", "BENCH_WINDOW_ERROR", "BENCH_VIDEO_RENDERER_ERROR",
          "BENCH_VIDEO_DECODER_ERROR", "BENCH_VIDEO_PAINTER_ERROR", "BENCH_VIDEO_FILE_READER_ERROR",
          "BENCH_MAIN_LOOP_ERROR", "BENCH_FILE_SYSTEM_ERROR", "BENCH_OVERLAY_ERROR", "BENCH_END_OF_BENCH"}},
        {-1904, {"OVERLAY_HARDWARE_ACCELERATION_NOT_SUPPORTED", "OVERLAY_FATAL_ERROR"}},
        {-1902, {"PLATFORM_UUID_FAILED"}},
        {-1901, {"ACTION_INVALID_FORMAT", "ACTION_UNSUPPORTED"}},
        {-1899, {"OPEN_URL_FAILED"}},
        {-1898, {"GAMEPAD_NO_SLOT_AVAILABLE", "GAMEPAD_ALREADY_PLUGGED"}},
        {-1896,
         {"VIDEO_CONFIGURATION_NOT_SUPPORTED", "VIDEO_PIPELINE_UPDATE_FAILED",
          "VIDEO_RENDERER_CREATION_FAILED"}},
        {-1893, {"METRICS_INVALID_JSON"}},
        {-1892, {"WINDOW_CLOSED", "WINDOW_NOT_FOUND", "WINDOW_CREATION_FAILED"}},
        {-1889, {"STREAM_NOT_FOUND"}},
        {-1888, {"MICROPHONE_DISABLED"}},
        {-1887, {"STATS_COLLECTOR_INIT_FAILED"}},
        {-1886,
         {"SHORTCUTMANAGER_INVALID_ID", "SHORTCUTMANAGER_NO_SHORTCUT_TRIGGERED",
          "SHORTCUTMANAGER_UNKNOWN_TYPE", "SHORTCUTMANAGER_ID_ALREADY_USED",
          "SHORTCUTMANAGER_SHORTCUT_ALREADY_EXISTS"}},
        {-1881, {"RENDERER_STATE_STARTUP_TIMEOUT_TOO_SHORT"}},
        {-1880,
         {"RENDERER_STATE_TIMEOUT_STARTING",
          "RENDERER_STATE_TIMEOUT_STARTING_VMP",
          "RENDERER_STATE_TIMEOUT_STARTED_VMP",
          "RENDERER_STATE_TIMEOUT_LISTING_VMP_CLIENTS",
          "RENDERER_STATE_TIMEOUT_LISTED_VMP_CLIENTS",
          "RENDERER_STATE_TIMEOUT_DELETING_VMP_CLIENTS",
          "RENDERER_STATE_TIMEOUT_DELETED_VMP_CLIENTS",
          "RENDERER_STATE_TIMEOUT_CREATING_VMP_CLIENT",
          "RENDERER_STATE_TIMEOUT_CREATED_VMP_CLIENT",
          "RENDERER_STATE_TIMEOUT_CONNECTING_VMP_SSE",
          "RENDERER_STATE_TIMEOUT_CONNECTED_VMP_SSE",
          "RENDERER_STATE_TIMEOUT_VM_PROXY_GETTING_VERSION",
          "RENDERER_STATE_TIMEOUT_VM_PROXY_GOT_VERSION",
          "RENDERER_STATE_TIMEOUT_VM_PROXY_GETTING_VM_STATUS",
          "RENDERER_STATE_TIMEOUT_VM_PROXY_GOT_VM_STATUS",
          "RENDERER_STATE_TIMEOUT_WAITING_VM_REACHABLE",
          "RENDERER_STATE_TIMEOUT_CONNECTING_CTRL_CHAN",
          "RENDERER_STATE_TIMEOUT_CTRL_CHAN_CONNECTED",
          "RENDERER_STATE_TIMEOUT_AUTHENTICATING",
          "RENDERER_STATE_TIMEOUT_AUTHENTICATED",
          "RENDERER_STATE_TIMEOUT_CHECKING_VERSION",
          "RENDERER_STATE_TIMEOUT_VERSION_CHECKED",
          "RENDERER_STATE_TIMEOUT_ASKING_FOR_ENCRYPTION",
          "RENDERER_STATE_TIMEOUT_ENCRYPTION_SETUP",
          "RENDERER_STATE_TIMEOUT_CONNECTING_QUIC_CLIENT",
          "RENDERER_STATE_TIMEOUT_QUIC_CLIENT_CONNECTED",
          "RENDERER_STATE_TIMEOUT_SETTING_DISPLAY_CONFIG",
          "RENDERER_STATE_TIMEOUT_DISPLAY_CONFIG_SET",
          "RENDERER_STATE_TIMEOUT_REGISTERING_SESSIONS",
          "RENDERER_STATE_TIMEOUT_SESSIONS_REGISTERED",
          "RENDERER_STATE_TIMEOUT_CONNECTING_VIDEO_CHANNEL",
          "RENDERER_STATE_TIMEOUT_CONNECTING_INPUT_CHANNEL",
          "RENDERER_STATE_TIMEOUT_CONNECTING_CURSOR_CHANNEL",
          "RENDERER_STATE_TIMEOUT_CONNECTING_AUDIO_OUT_CHANNEL",
          "RENDERER_STATE_TIMEOUT_CONNECTING_GAMEPAD_CHANNEL",
          "RENDERER_STATE_TIMEOUT_CONNECTING_AUDIO_IN_CHANNEL",
          "RENDERER_STATE_TIMEOUT_CONNECTING_CLIPBOARD_CHANNEL",
          "RENDERER_STATE_TIMEOUT_CONNECTING_FILETRANSFER_CHANNEL",
          "RENDERER_STATE_TIMEOUT_VM_PROXY_SENDING_HELLO",
          "RENDERER_STATE_TIMEOUT_CONNECTING_VM_PROXY",
          "RENDERER_STATE_TIMEOUT_VM_PROXY_CONNECTED",
          "RENDERER_STATE_TIMEOUT_VM_PROXY_RECEIVED_HELLO",
          "RENDERER_STATE_TIMEOUT_WAITING_FOR_VM_TO_START"}},
        {-1837,
         {"RENDERER_CANNOT_REACH_SERVERS", "RENDERER_CANNOT_REACH_SERVERS_IPV4",
          "RENDERER_CANNOT_REACH_SERVERS_IPV6"}},
        {-1000, {"MESSAGE_FAILED_TO_SEND", "ENGINE_ADD_FAILED"}},
        {-998,
         {"VIDEO_DECODER_INIT_FAILED", "VIDEO_DECODER_CODEC_NOT_SUPPORTED",
          "VIDEO_DECODER_RESOLUTION_NOT_SUPPORTED"}},
        {-993, {"VIDEO_DECODER_FATAL_ERROR"}},
        {-985, {"VIDEO_RENDERER_FATAL_ERROR"}},
    };
    return families;
}

class ErrorCodes : public testing::Test {
  protected:
    // Console fallback is on during each test and off again afterwards; the tests below expect
    // error log lines on captured standard output while it is on.
    void SetUp() override { Kestro::SpdlogLogger::Instance().SetConsoleFallbackEnabled(true); }
    void TearDown() override { Kestro::SpdlogLogger::Instance().SetConsoleFallbackEnabled(false); }
};

TEST_F(ErrorCodes, EveryCodeGivesItsNameWithoutLogging) {
    std::size_t count = 0;
    std::set<std::string> seen;
    // Standard output is captured across every lookup, so a log line from any named code would
    // show in the final check.
    testing::internal::CaptureStdout();
    for (const Family& family : Families()) {
        int32_t code = family.first;
        for (const std::string& name : family.names) {
            // code starts at the family's first value and rises by one per name, so the third name
            // of the -2000 family is looked up as -1998.
            EXPECT_EQ(KestroErrorToStr(code), name) << "code " << code;
            // Names must be unique across all families, which also catches one name entered under
            // two codes.
            EXPECT_TRUE(seen.insert(name).second) << "duplicate name " << name;
            ++code;
            ++count;
        }
    }
    const std::string out = testing::internal::GetCapturedStdout();
    // 173 is the sum of all family sizes (the renderer-timeout family alone has 43), so a name
    // dropped from this table fails here even when every lookup above passes.
    EXPECT_EQ(count, 173u);
    EXPECT_EQ(out, "") << "a named code must not log";
}

TEST_F(ErrorCodes, ConstantsCarryTheirCodes) {
    // These compile against the constants themselves rather than the lookup, and pick first,
    // second and last members of families. CALL_REJECTED is the tenth name of the family at -1938,
    // so -1938 + 9 = -1929; the last renderer timeout is -1880 + 42 = -1838.
    EXPECT_EQ(APP_ASKED_TO_QUIT, -2000);
    EXPECT_EQ(APP_INVALID_STATE, -1999);
    EXPECT_EQ(COMCHAN_FAILED_TO_INITIALIZE, -1997);
    EXPECT_EQ(CLIENT_NOT_INITIALIZED, -1995);
    EXPECT_EQ(VMPROXY_TOKEN_REJECTED, -1983);
    EXPECT_EQ(CTRLCHANV2_INIT_VR_STATUS_UNKNOW_ERROR, -1949);
    EXPECT_EQ(CALL_REJECTED, -1929);
    EXPECT_EQ(ACTION_INVALID_FORMAT, -1901);
    EXPECT_EQ(VIDEO_CONFIGURATION_NOT_SUPPORTED, -1896);
    EXPECT_EQ(RENDERER_STATE_STARTUP_TIMEOUT_TOO_SHORT, -1881);
    EXPECT_EQ(RENDERER_STATE_TIMEOUT_WAITING_FOR_VM_TO_START, -1838);
    EXPECT_EQ(RENDERER_CANNOT_REACH_SERVERS_IPV6, -1835);
    EXPECT_EQ(VIDEO_DECODER_FATAL_ERROR, -993);
    EXPECT_EQ(VIDEO_RENDERER_FATAL_ERROR, -985);
}

TEST_F(ErrorCodes, UnknownCodesGiveTheNumberAndLogOnce) {
    // The values sit in gaps or just outside named ranges: -995, -994, -992 and -986 between the
    // decoder and renderer codes, -1001 below -1000, -1834 after -1835, -2001 and -984 at the
    // ends. The list also includes 0, 7 and the int32 extremes, whose text must still be the plain
    // number.
    const std::vector<int32_t> unknown = {-995,
                                          -994,
                                          -992,
                                          -986,
                                          -1001,
                                          -1834,
                                          -2001,
                                          -984,
                                          0,
                                          7,
                                          std::numeric_limits<int32_t>::min(),
                                          std::numeric_limits<int32_t>::max()};
    for (const int32_t code : unknown) {
        // Capturing per code keeps each code's output separate, so the once-only check never sees
        // the previous code's line.
        testing::internal::CaptureStdout();
        const std::string text = KestroErrorToStr(code);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(text, "Error " + std::to_string(code));
        const std::string line = "Error " + std::to_string(code) + " is unknown";
        const auto at = out.find(line);
        ASSERT_NE(at, std::string::npos) << out;
        // Searching again from at + 1 finds a second copy of the line if the code logged twice.
        EXPECT_EQ(out.find(line, at + 1), std::string::npos) << "logged more than once: " << out;
        EXPECT_NE(out.find("[error]"), std::string::npos) << out;
    }
}

// Lookups run on every engine thread without a lock.
TEST_F(ErrorCodes, ConcurrentLookups) {
    // Turns the fallback off for this test, since each of the 8000 lookups of -5 logs an error
    // line.
    Kestro::SpdlogLogger::Instance().SetConsoleFallbackEnabled(false);
    std::vector<std::thread> threads;
    // One counter per thread, so each thread writes only its own element and needs no lock; the
    // lambda takes t by value.
    std::vector<int> mismatches(4, 0);
    for (std::size_t t = 0; t < mismatches.size(); ++t) {
        threads.emplace_back([&mismatches, t] {
            for (int i = 0; i < 2000; ++i) {
                // -1983 checks a named code and -5 the unknown path, which logs while the other
                // threads read the same table.
                if (KestroErrorToStr(-1983) != "VMPROXY_TOKEN_REJECTED" ||
                    KestroErrorToStr(-5) != "Error -5") {
                    ++mismatches[t];
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // All four counters must still be zero once every thread has joined.
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
