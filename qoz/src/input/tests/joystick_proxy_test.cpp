// The joystick proxy with a fake backend: ids handed out smallest first and
// taken back, the limit of four pads, translation both ways and forwarding.
#include <gtest/gtest.h>

#include "errors/kestro_error_codes.h"
#include "input/joystick_proxy.h"
#include "testing/log_capture.h"

namespace {

// Records each vibration and haptic call, so tests can check which local index the proxy targeted.
// ListControllers returns the pads given to Add.
class FakeBackend : public QOZ::JoystickInterface {
  public:
    void SetVibration(std::uint8_t index, std::uint8_t a, std::uint8_t b) override {
        vibrations.push_back({index, a, b});
    }
    void SetHaptic(std::uint8_t index, std::int64_t, const std::array<std::int64_t, 3>&) override {
        haptics.push_back(index);
    }
    std::vector<QOZ::GamepadData> ListControllers() override { return pads; }
    void Add(std::uint8_t index) {
        QOZ::GamepadData d;
        d.localIndex = index;
        d.name = "pad " + std::to_string(index);
        pads.push_back(d);
    }
    std::vector<QOZ::GamepadData> pads;
    std::vector<std::array<std::uint8_t, 3>> vibrations;
    std::vector<std::uint8_t> haptics;
};

// Joins an interface number and a backend's local pad index into the proxy's 16-bit key.
std::uint16_t Key(std::uint8_t itf, std::uint8_t index) { return QOZ::PackGamepadId({itf, index}); }

class JoystickProxyTest : public ::testing::Test {
  protected:
    // Adds six pads with local indices 0, 3, 7, 9, 11 and 12, two more than the proxy's four ids.
    // The backend is registered after they exist and gets interface 1.
    void SetUp() override {
        for (std::uint8_t i : {0, 3, 7, 9, 11, 12}) {
            backend->Add(i);
        }
        proxy->AddJoystickInterface(backend);
    }
    std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
    std::vector<std::pair<int32_t, std::uint8_t>> errors;
    std::shared_ptr<QOZ::JoystickProxy> proxy = QOZ::CreateJoystickProxy(
        [this](int32_t error, std::uint8_t pad) { errors.push_back({error, pad}); });
};

// Ids start at 1 and each plug takes the smallest free one: pad 3 gets 2, and once it is removed,
// pad 9 takes 2 again. The plugged data also gets the backend's name.
TEST_F(JoystickProxyTest, IdsSmallestFirstAndReused) {
    EXPECT_EQ(backend->GetInterfaceNumber(), 1);
    QOZ::GamepadData d;
    ASSERT_EQ(proxy->OnGamepadPlugged(Key(1, 0), d), 0);
    EXPECT_EQ(d.localIndex, 1);
    ASSERT_EQ(proxy->OnGamepadPlugged(Key(1, 3), d), 0);
    EXPECT_EQ(d.localIndex, 2);
    EXPECT_EQ(d.name, "pad 3");
    ASSERT_EQ(proxy->OnGamepadPlugged(Key(1, 7), d), 0);
    std::uint8_t id = 0;
    ASSERT_EQ(proxy->RemoveGamepad(Key(1, 3), id), 0);
    EXPECT_EQ(id, 2);
    ASSERT_EQ(proxy->OnGamepadPlugged(Key(1, 9), d), 0);
    EXPECT_EQ(d.localIndex, 2);
    EXPECT_EQ(proxy->GetGamepadId(Key(1, 9), id), 0);
    EXPECT_EQ(id, 2);
    id = 77;
    // Removing an unknown key returns OBJECT_NOT_FOUND and leaves the out id untouched.
    EXPECT_EQ(proxy->RemoveGamepad(Key(1, 3), id), OBJECT_NOT_FOUND);
    EXPECT_EQ(id, 77);
}

TEST_F(JoystickProxyTest, RefusalsAndTheFifthPad) {
    QOZ::GamepadData d;
    ASSERT_EQ(proxy->OnGamepadPlugged(Key(1, 0), d), 0);
    EXPECT_EQ(proxy->OnGamepadPlugged(Key(1, 0), d), GAMEPAD_ALREADY_PLUGGED);
    // The refusals in order: the same pad twice, an interface never added, and an index the
    // backend does not list. The fifth valid pad finds no free id and is also reported through the
    // error callback.
    EXPECT_EQ(proxy->OnGamepadPlugged(Key(2, 0), d), CALL_REJECTED);
    EXPECT_EQ(proxy->OnGamepadPlugged(Key(1, 42), d), OBJECT_NOT_FOUND);
    for (std::uint8_t i : {3, 7, 9}) {
        ASSERT_EQ(proxy->OnGamepadPlugged(Key(1, i), d), 0);
    }
    const std::string log =
        KestroTest::CaptureLog([&] { EXPECT_EQ(proxy->OnGamepadPlugged(Key(1, 11), d), GAMEPAD_NO_SLOT_AVAILABLE); });
    EXPECT_NE(log.find("Fail to register gamepad 1 - 11"), std::string::npos) << log;
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], (std::pair<int32_t, std::uint8_t>{19, 255}));
}

TEST_F(JoystickProxyTest, ForwardingAndChannelStart) {
    QOZ::GamepadData d;
    ASSERT_EQ(proxy->OnGamepadPlugged(Key(1, 3), d), 0);  // id 1
    // Proxy id 1 is translated back to the backend's local index 3. Id 3 is unassigned, so that
    // call is dropped.
    proxy->SetVibration(1, 10, 200);
    proxy->SetVibration(3, 1, 1);  // nobody
    proxy->SetHaptic(1, 5, {});
    ASSERT_EQ(backend->vibrations.size(), 1u);
    EXPECT_EQ(backend->vibrations[0], (std::array<std::uint8_t, 3>{3, 10, 200}));
    EXPECT_EQ(backend->haptics, std::vector<std::uint8_t>{3});

    std::vector<QOZ::GamepadData> list;
    // Hands the free ids to the backend's other pads in list order, and pad 3 keeps id 1.
    proxy->OnGamepadChannelStarted(list);
    ASSERT_EQ(list.size(), 4u) << "four ids, six pads";
    for (std::size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i].localIndex, static_cast<int32_t>(i + 1));
    }
    EXPECT_EQ(list[0].name, "pad 3");
    EXPECT_EQ(errors.size(), 2u) << "every pad left without an id reports it";
}

}  // namespace
