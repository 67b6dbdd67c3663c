// The requests the client builds: field by field, and the cases where a
// request must not be sent at all.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <limits>

#include "ctrlchanv2/control_requests.h"

namespace {

// Each int is narrowed to char, so 0xFF becomes a byte with all bits set. The result compares
// directly with SerializeAsString output, which is a std::string of raw bytes.
std::string Bytes(std::initializer_list<int> values) {
    std::string bytes;
    for (int v : values) {
        bytes += static_cast<char>(v);
    }
    return bytes;
}

// One request object is reused, and each Fill call replaces the member set before it. A refused
// unregister later leaves REQUEST_NOT_SET, so the members form one protobuf oneof. An empty member
// still serializes as its tag plus a zero length, so an empty kind is distinguishable from nothing
// set. The version and statistics queries share the outer tag 0x1A and differ only in the inner
// tag, so both are choices inside one nested member.
TEST(ControlRequests, EmptyKindsSelectTheirMember) {
    ControlProto::Request request;
    FillPing(request);
    EXPECT_EQ(request.SerializeAsString(), Bytes({0x12, 0x00}));
    FillVersionQuery(request);
    EXPECT_EQ(request.SerializeAsString(), Bytes({0x1A, 0x02, 0x0A, 0x00}));
    FillStatisticsQuery(request);
    EXPECT_EQ(request.SerializeAsString(), Bytes({0x1A, 0x02, 0x12, 0x00}));
    FillRestart(request);
    EXPECT_EQ(request.SerializeAsString(), Bytes({0x2A, 0x00}));
    FillKeyboardFlush(request);
    EXPECT_EQ(request.SerializeAsString(), Bytes({0x3A, 0x00}));
}

// The token holds 0xFF to check that bytes above 0x7F pass through unchanged. spareflag is never
// set here and must stay false. The capabilities bytes are not taken from values, so
// FillAuthentication supplies them itself.
TEST(ControlRequests, AuthenticationCarriesIdentifiersAndCapabilities) {
    AuthenticationRequest values;
    values.permissions = 510;
    values.displayClient = true;
    values.token = {1, 2, 0xFF};
    values.sessionUniqueId = "s";
    values.connectionUniqueId = "c";
    values.clientId = "id";
    ControlProto::Request request;
    FillAuthentication(request, values);
    const auto& auth = request.authentication();
    EXPECT_FALSE(auth.spareflag());
    EXPECT_TRUE(auth.displayclient());
    EXPECT_EQ(auth.permissions(), 510u);
    EXPECT_EQ(auth.token(), Bytes({1, 2, 0xFF}));
    EXPECT_EQ(auth.sessionuniqueid(), "s");
    EXPECT_EQ(auth.connectionuniqueid(), "c");
    EXPECT_EQ(auth.client_id(), "id");
    EXPECT_EQ(auth.capabilities().SerializeAsString(), Bytes({0x0A, 0x04, 0x08, 0x01, 0x10, 0x01}));
    // Permissions 510 is the varint FE 03.
    EXPECT_NE(auth.SerializeAsString().find(Bytes({0x18, 0xFE, 0x03})), std::string::npos);

    using namespace ControlPermission;
    // 510 has bits 1 through 8 set and bit 0 clear. The value used above is therefore what the
    // eight named flags combine to.
    EXPECT_EQ(kVideo | kAudioIn | kAudioOut | kCursor | kInput | kGamepad | kClipboard | kFileTransfer, 510u);
}

// Each lock is a signed byte with three outcomes. Any negative value leaves the lock out of the
// message. Zero sends an empty entry, meaning off. Any positive value, 1 as well as 127, sends an
// entry holding 1.
TEST(ControlRequests, HidLocks) {
    struct Case {
        int8_t num, caps, scroll;
        std::string expected;
    };
    // Trace of the first case: num 1 gives 0A 02 08 01, caps 0 gives 12 00, and scroll -1 adds
    // nothing. In the third case, -128 drops num, while 5 and 127 both come out as 08 01.
    const Case cases[] = {
        {1, 0, -1, Bytes({0x0A, 0x02, 0x08, 0x01, 0x12, 0x00})},
        {-1, -1, -1, ""},
        {-128, 5, 127, Bytes({0x12, 0x02, 0x08, 0x01, 0x1A, 0x02, 0x08, 0x01})},
        {0, 0, 0, Bytes({0x0A, 0x00, 0x12, 0x00, 0x1A, 0x00})},
    };
    for (const auto& c : cases) {
        ControlProto::Request request;
        FillHid(request, c.num, c.caps, c.scroll);
        // The hid member is set even when all three locks are negative and its body serializes to
        // nothing.
        ASSERT_TRUE(request.has_hid());
        EXPECT_EQ(request.hid().SerializeAsString(), c.expected)
            << int(c.num) << int(c.caps) << int(c.scroll);
    }
}

// In every expected stream entry, video carries no type field, so video goes out as the default
// type value. Only video carries the index; audio with index 2 sends the type and session id
// alone. A session id of 0 is still accepted, but on the wire it is dropped as the default.
TEST(ControlRequests, UnregisterSession) {
    struct Case {
        StreamType type;
        std::optional<uint32_t> sessionId;
        uint8_t index;
        bool sent;
        std::string expected;  // the one UnregisterStream
    };
    const Case cases[] = {
        {StreamType::VIDEO, 7, 0, true, Bytes({0x10, 0x07, 0x18, 0x00})},
        {StreamType::VIDEO, 7, 2, true, Bytes({0x10, 0x07, 0x18, 0x02})},
        {StreamType::AUDIO, 7, 2, true, Bytes({0x08, 0x01, 0x10, 0x07})},
        {StreamType::FILETRANSFER, 0, 0, true, Bytes({0x08, 0x07})},
        // An unknown type would go out as video and end the wrong session.
        {StreamType::UNDEFINED, 7, 0, false, ""},
        {StreamType::MAX_VALUE, 7, 0, false, ""},
        {static_cast<StreamType>(3), 7, 0, false, ""},
        // Without an identifier there is no session to name.
        {StreamType::CURSOR, std::nullopt, 0, false, ""},
    };
    for (const auto& c : cases) {
        ControlProto::Request request;
        // The ping is set first so that a refused call can be seen to clear the request rather
        // than leave the old member in place.
        FillPing(request);
        EXPECT_EQ(FillUnregisterSession(request, c.type, c.sessionId, c.index), c.sent)
            << static_cast<int>(c.type);
        if (c.sent) {
            ASSERT_EQ(request.unregistersession().streams_size(), 1);
            EXPECT_EQ(request.unregistersession().streams(0).SerializeAsString(), c.expected);
        } else {
            EXPECT_EQ(request.request_case(), ControlProto::Request::REQUEST_NOT_SET);
        }
    }
}

// Every field is nonzero, so none is dropped as a default. posX is negative to exercise the
// encoding of a negative value.
Settings::ScreenConfiguration Screen() {
    Settings::ScreenConfiguration screen;
    screen.width = 1920;
    screen.height = 1080;
    screen.rate = 60.0f;
    screen.posX = -1920;
    screen.posY = 0;
    screen.scaling = 1.5f;
    screen.rotation = 1;
    screen.physicalSize = {3840, 2160};
    return screen;
}

// Resolution trace: width 1920 is the varint 80 0F, height 1080 is B8 08, and 60.0f is the
// little-endian float 00 00 70 42. In position, -1920 takes a ten-byte varint, as any negative int
// does in protobuf. posY 0 is dropped, scaling 1.5f is 00 00 C0 3F, and rotation 1 is 20 01. The
// resolutions list is left empty.
TEST(ControlRequests, DisplayConfigFields) {
    ControlProto::Request request;
    ASSERT_TRUE(FillDisplayConfig(request, 255, {0x00, 0xFF}, Screen()));
    const auto& display = request.displayconfig();
    EXPECT_EQ(display.screenindex(), 255u);
    EXPECT_EQ(display.edid().data(), Bytes({0x00, 0xFF}));
    EXPECT_EQ(display.resolution().SerializeAsString(),
              Bytes({0x08, 0x80, 0x0F, 0x10, 0xB8, 0x08, 0x1D, 0x00, 0x00, 0x70, 0x42}));
    EXPECT_EQ(display.position().SerializeAsString(),
              Bytes({0x08, 0x80, 0xF1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x1D, 0x00, 0x00, 0xC0,
                     0x3F, 0x20, 0x01}));
    EXPECT_EQ(display.physicalsize().width(), 3840u);
    EXPECT_EQ(display.physicalsize().height(), 2160u);
    EXPECT_EQ(display.resolutions_size(), 0);
}

// An empty EDID leaves the edid entry out. A zero in either physical dimension drops the whole
// physical size. Rotations 0 to 3 go out as given, while 4 and -1 both become 0. Resolution and
// position are always present.
TEST(ControlRequests, DisplayConfigOptionalPartsAndRotation) {
    struct Case {
        const char* what;
        std::vector<uint8_t> edid;
        uint64_t physicalWidth, physicalHeight;
        int32_t rotation;
        bool hasEdid, hasPhysical;
        int wireRotation;
    };
    const Case cases[] = {
        {"no edid", {}, 10, 10, 3, false, true, 3},
        {"no physical width", {1}, 0, 10, 2, true, false, 2},
        {"no physical height", {1}, 10, 0, 0, true, false, 0},
        {"rotation 4", {1}, 10, 10, 4, true, true, 0},
        {"rotation -1", {1}, 10, 10, -1, true, true, 0},
    };
    for (const auto& c : cases) {
        auto screen = Screen();
        screen.physicalSize = {c.physicalWidth, c.physicalHeight};
        screen.rotation = c.rotation;
        ControlProto::Request request;
        ASSERT_TRUE(FillDisplayConfig(request, 0, c.edid, screen)) << c.what;
        const auto& display = request.displayconfig();
        EXPECT_EQ(display.has_edid(), c.hasEdid) << c.what;
        EXPECT_EQ(display.has_physicalsize(), c.hasPhysical) << c.what;
        EXPECT_TRUE(display.has_resolution()) << c.what;
        EXPECT_TRUE(display.has_position()) << c.what;
        EXPECT_EQ(display.position().rotation(), c.wireRotation) << c.what;
    }
}

// Each of the four 64-bit size fields in turn is set one past the 32-bit maximum. The call must
// then fail and leave displayconfig unset, with no partial message. The maximum itself still
// passes and is written as is.
TEST(ControlRequests, DisplayConfigRefusesSizesBeyond32Bits) {
    const uint64_t tooBig = uint64_t{std::numeric_limits<uint32_t>::max()} + 1;
    for (int member = 0; member < 4; ++member) {
        auto screen = Screen();
        uint64_t* fields[] = {&screen.width, &screen.height, &screen.physicalSize.width,
                              &screen.physicalSize.height};
        *fields[member] = tooBig;
        ControlProto::Request request;
        EXPECT_FALSE(FillDisplayConfig(request, 0, {}, screen)) << member;
        EXPECT_FALSE(request.has_displayconfig());
    }
    auto screen = Screen();
    screen.width = std::numeric_limits<uint32_t>::max();
    ControlProto::Request request;
    EXPECT_TRUE(FillDisplayConfig(request, 0, {}, screen));
    EXPECT_EQ(request.displayconfig().resolution().width(), std::numeric_limits<uint32_t>::max());
}

// With the last argument false, the encryption message ends in a four-value packed list: tag 2A,
// length 04, then the values 0, 2, 4 and 1. Refilling the same request with true leaves the list
// empty, so a second fill replaces the first instead of adding to it.
TEST(ControlRequests, EncryptionNamesStreamsOnlyForAnOlderStreamer) {
    const std::vector<uint8_t> key(32, 0xAB);
    ControlProto::Request request;
    FillEncryption(request, 32, 12, 16, key, false);
    const auto& encryption = request.encryption();
    EXPECT_EQ(encryption.keylength(), 32u);
    EXPECT_EQ(encryption.noncelength(), 12u);
    EXPECT_EQ(encryption.taglength(), 16u);
    EXPECT_EQ(encryption.key(), std::string(32, '\xAB'));
    const std::string bytes = encryption.SerializeAsString();
    EXPECT_EQ(bytes.substr(bytes.size() - 6), Bytes({0x2A, 0x04, 0x00, 0x02, 0x04, 0x01}));

    FillEncryption(request, 32, 12, 16, key, true);
    EXPECT_EQ(request.encryption().streams_size(), 0);
}

// 8000000 is the varint 80 A4 E8 03. Each update leaves only the video entry set, with no input
// entry. A framerate of 0.0f is dropped as the proto3 default. -0.0f has a nonzero bit pattern, 00
// 00 00 80, so it is written out.
TEST(ControlRequests, SessionUpdatesChangeOneValue) {
    ControlProto::Request request;
    FillVideoBitrateUpdate(request, 3, 8000000);
    EXPECT_EQ(request.updatesession().SerializeAsString(),
              Bytes({0x0A, 0x07, 0x10, 0x03, 0x20, 0x80, 0xA4, 0xE8, 0x03}));
    FillVideoFramerateUpdate(request, 3, 60.0f);
    EXPECT_EQ(request.updatesession().video().SerializeAsString(),
              Bytes({0x10, 0x03, 0x1D, 0x00, 0x00, 0x70, 0x42}));
    EXPECT_FALSE(request.updatesession().has_input());
    FillVideoFramerateUpdate(request, 3, 0.0f);
    EXPECT_EQ(request.updatesession().video().SerializeAsString(), Bytes({0x10, 0x03}));
    FillVideoFramerateUpdate(request, 3, -0.0f);
    EXPECT_EQ(request.updatesession().video().SerializeAsString(),
              Bytes({0x10, 0x03, 0x1D, 0x00, 0x00, 0x00, 0x80}));
}

// Systems 2, 3 and 4 are written as 1, 2 and 3. Values 0, 1, 5 and -1 still set initvr, but its
// body is empty.
TEST(ControlRequests, InitVRHeadsetFromVRSystem) {
    const std::pair<int32_t, std::string> cases[] = {
        {0, ""}, {1, ""},  {2, Bytes({0x08, 0x01})}, {3, Bytes({0x08, 0x02})}, {4, Bytes({0x08, 0x03})},
        {5, ""}, {-1, ""},
    };
    for (const auto& [system, expected] : cases) {
        ControlProto::Request request;
        FillInitVR(request, system);
        ASSERT_TRUE(request.has_initvr());
        EXPECT_EQ(request.initvr().SerializeAsString(), expected) << system;
    }
}

}  // namespace
