/*
 * Tests DesktopUsbDeviceProvider and the UsbUtils helpers that build UsbDevice records from
 * FakeUsbBackend devices. ToUsbDevice reads descriptors into bus, address, port chain and
 * interface classes. OpenDeviceToCompleteUsbDeviceInfos opens the device to read its strings and
 * falls back to strings the database saved for the same model. The provider keeps a device list
 * and a filtered-out set, filled by refreshDevices and by hot-plug events that the tests drive by
 * calling the channel's callbacks directly. Tests also check that no handle or backend reference
 * is left behind.
 */
#include "usb/usb_device_provider.h"

#include <gtest/gtest.h>

#include "fake_usb_backend_fixture.h"
#include "testing/temp_dir.h"
#include "usb/usb_utils.h"

namespace KestroUSB {
namespace {

using KestroUSBTest::FakeUsbBackend;
using KestroUSBTest::FakeUsbDevice;
using KestroUSBTest::MakeFakeDevice;

// A hot-plug channel that only dispatches (no libusb, no loop).
class DirectHotplugChannel : public UsbHotplugChannel {
  public:
    // Ignores the loop and reports success, so the provider sees a channel that is running.
    bool start(uv_loop_s*) override { return true; }
    bool stop() override { return true; }
    bool isRunning() override { return true; }
    State getChannelState() override { return State::Running; }
    void onChannelStateChanged(State, State) override {}
};

struct RecordingObserver : IUsbDeviceProviderObserver {
    std::vector<std::string> events;
    void onDeviceAdded(const UsbDevice& d) override { events.push_back("added " + std::to_string(d.address)); }
    void onDeviceRemoved(const UsbDevice& d) override { events.push_back("removed " + std::to_string(d.address)); }
    bool ForwardDevice(int) override { return true; }
    void onPermissionDenied(int) override {}
};

// Each test gets a database rooted in its own temp dir, with the clock fixed at 0, and a provider
// built over the backend and the channel.
struct ProviderFixture : ::testing::Test {
    KestroTest::TempDir tmp{"kestro-usb"};
    std::shared_ptr<FakeUsbBackend> backend = std::make_shared<FakeUsbBackend>();
    std::unique_ptr<Database> database;
    std::shared_ptr<DirectHotplugChannel> channel = std::make_shared<DirectHotplugChannel>();
    std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
    std::shared_ptr<DesktopUsbDeviceProvider> provider;

    void SetUp() override {
        DatabaseEnvironment env;
        const std::string dir = tmp.path().string();
        env.getTempPath = [dir](std::string& o) { o = dir; return true; };
        env.getResourcePath = [dir](std::string& o) { o = dir; return true; };
        env.getWriteLocation = [dir](std::string& o) { o = dir; return true; };
        env.now = [] { return std::time_t(0); };
        database = std::make_unique<Database>(env);
        // The provider receives a raw database pointer. It is declared after database, so it is
        // destroyed first.
        provider = std::make_shared<DesktopUsbDeviceProvider>(channel, backend, database.get());
    }
};

TEST_F(ProviderFixture, RecordFromDescriptors) {
    // Three interfaces, plus a second configuration that cannot be read.
    FakeUsbDevice composite = MakeFakeDevice(2, 5, 0x1234, 0x5678, {{3, 1, 1}, {8, 6, 80}, {8, 6, 80}});
    composite.ports = {1, 4};
    composite.descriptor.numConfigurations = 2;
    composite.configs.push_back(std::nullopt);
    FakeUsbDevice hub = MakeFakeDevice(1, 2, 0x1d6b, 2, {});
    hub.descriptor.deviceClass = 9;
    hub.descriptor.deviceProtocol = 1;
    FakeUsbDevice unreadable = MakeFakeDevice(1, 3, 0x1d6b, 3, {});
    unreadable.descriptor.deviceClass = 9;
    unreadable.configs = {std::nullopt};
    FakeUsbDevice noDescriptor = MakeFakeDevice(1, 4, 0x1111, 1, {{8, 6, 80}});
    noDescriptor.descriptorFails = true;

    auto rec = UsbUtils::ToUsbDevice(*backend, *database, &composite, 0);
    EXPECT_EQ(rec.bus, 2);
    EXPECT_EQ(rec.address, 5);
    // Ports are packed one byte each, the first in the low byte, so {1, 4} gives 0x0401.
    EXPECT_EQ(rec.portChain, 0x0401u);
    // Classes come from the first configuration with duplicates kept; the unreadable second
    // configuration adds nothing.
    EXPECT_EQ(rec.classList, (std::vector<UsbInterfaceClass>{{3, 1, 1}, {8, 6, 80}, {8, 6, 80}}));
    // A non-zero id replaces bus and address. 517 is 2*256+5, so 517+256 = 773 = 3*256+5 gives bus
    // 3, address 5.
    auto over = UsbUtils::ToUsbDevice(*backend, *database, &composite, 517 + 256);
    EXPECT_EQ(over.bus, 3);
    EXPECT_EQ(over.address, 5);
    // With no interfaces, the device descriptor's class, subclass and protocol form the single
    // entry {9, 0, 1}.
    EXPECT_EQ(UsbUtils::ToUsbDevice(*backend, *database, &hub, 0).classList,
              (std::vector<UsbInterfaceClass>{{9, 0, 1}}));
    EXPECT_TRUE(UsbUtils::ToUsbDevice(*backend, *database, &unreadable, 0).classList.empty());
    // A failed descriptor read leaves the vendor at 0 and no classes.
    auto none = UsbUtils::ToUsbDevice(*backend, *database, &noDescriptor, 0);
    EXPECT_EQ(none.vendorId, 0);
    EXPECT_TRUE(none.classList.empty());
}

TEST_F(ProviderFixture, StringsAreTheDevicesOwnAndSavedOnlyAsFallback) {
    FakeUsbDevice first = MakeFakeDevice(1, 5, 0x0781, 0x5567, {{8, 6, 80}});
    first.descriptor.iProduct = 2;
    first.descriptor.iSerialNumber = 3;
    first.descriptor.iManufacturer = 1;  // unreadable
    first.strings = {{2, "Cruzer"}, {3, "AAA"}};
    FakeUsbDevice second = first;
    second.address = 6;
    second.strings[3] = "BBB";
    FakeUsbDevice closed = first;
    closed.address = 7;
    closed.openFails = true;

    UsbDevice r1 = UsbUtils::ToUsbDevice(*backend, *database, &first, 0);
    ASSERT_TRUE(UsbUtils::OpenDeviceToCompleteUsbDeviceInfos(*backend, *database, &first, r1));
    EXPECT_EQ(r1.deviceName, "Cruzer");
    // A string index with no readable string leaves the field empty.
    EXPECT_EQ(r1.manufacturer, "");
    EXPECT_EQ(r1.serial, "AAA");
    UsbDevice r2 = UsbUtils::ToUsbDevice(*backend, *database, &second, 0);
    ASSERT_TRUE(UsbUtils::OpenDeviceToCompleteUsbDeviceInfos(*backend, *database, &second, r2));
    // The second device's serial is its own, even though the database already holds the first
    // device's serial for the same model.
    EXPECT_EQ(r2.serial, "BBB");  // not the first one's
    UsbDevice r3 = UsbUtils::ToUsbDevice(*backend, *database, &closed, 0);
    // Opening fails, yet the call returns true. The serial comes from the strings saved for the
    // model, the last saved being "BBB".
    ASSERT_TRUE(UsbUtils::OpenDeviceToCompleteUsbDeviceInfos(*backend, *database, &closed, r3));
    EXPECT_EQ(r3.serial, "BBB");  // the model's saved strings
    EXPECT_EQ(backend->openHandles, 0);
}

// Filtered devices stay in the list; they are only marked.
TEST_F(ProviderFixture, RefreshFilterAndHotplug) {
    backend->Plug(MakeFakeDevice(1, 2, 0x0781, 0x5567, {{8, 6, 80}}));
    backend->Plug(MakeFakeDevice(1, 3, 0x1d6b, 0x0002, {{9, 0, 0}}));  // a hub: filtered
    ASSERT_TRUE(provider->init(true));
    provider->addObserver(observer);
    provider->refreshDevices();
    EXPECT_EQ(provider->getDevices().size(), 2u);
    // 259 is bus 1, address 3, the hub.
    EXPECT_TRUE(provider->findDevice(259));
    EXPECT_TRUE(provider->isDeviceFilteredOut(259));
    EXPECT_FALSE(provider->isDeviceFilteredOut(258));
    EXPECT_THROW(provider->getDevice(999), std::out_of_range);
    // Refreshing fills the list without any observer event.
    EXPECT_TRUE(observer->events.empty());

    backend->Plug(MakeFakeDevice(1, 4, 0x046d, 0xc52b, {{3, 1, 2}}));
    backend->Plug(MakeFakeDevice(1, 5, 0x1d6b, 0x0003, {{9, 0, 0}}));
    channel->OnHotplugDeviceArrived(1, 4);
    channel->OnHotplugDeviceArrived(1, 5);
    // Address 9 was never plugged into the backend, so no event follows. The hub at address 5 is
    // filtered and is silent too.
    channel->OnHotplugDeviceArrived(1, 9);  // not listed
    EXPECT_EQ(observer->events, (std::vector<std::string>{"added 4"}));
    // Refreshing keeps the hub marked; 261 is bus 1, address 5.
    provider->refreshDevices();  // the filtered-out set stays
    EXPECT_TRUE(provider->isDeviceFilteredOut(261));
    backend->Unplug(1, 5);
    channel->OnHotplugDeviceLeft(1, 5);
    EXPECT_FALSE(provider->findDevice(261));
    // A departure drops the device and its filtered mark together.
    EXPECT_FALSE(provider->isDeviceFilteredOut(261));
    channel->OnHotplugDeviceLeft(1, 4);
    // An unknown address is ignored.
    channel->OnHotplugDeviceLeft(1, 77);
    EXPECT_EQ(observer->events, (std::vector<std::string>{"added 4", "removed 4"}));
    backend->listFails = true;
    provider->refreshDevices();
    // A failed listing keeps the previous list, here the devices at addresses 2 and 3.
    EXPECT_EQ(provider->getDevices().size(), 2u);  // unchanged
    provider->removeObserver(observer);
    EXPECT_EQ(backend->refs, 0);
}

// With the filter off, even a hub reaches observers.
TEST_F(ProviderFixture, WithoutFilterEveryDeviceIsOffered) {
    ASSERT_TRUE(provider->init(false));
    provider->addObserver(observer);
    backend->Plug(MakeFakeDevice(1, 3, 0x1d6b, 0x0002, {{9, 0, 0}}));
    channel->OnHotplugDeviceArrived(1, 3);
    EXPECT_EQ(observer->events, (std::vector<std::string>{"added 3"}));
    channel.reset();
    // A provider whose channel pointer is empty refuses to init.
    auto orphan = std::make_shared<DesktopUsbDeviceProvider>(std::weak_ptr<UsbHotplugChannel>(), backend,
                                                             database.get());
    EXPECT_FALSE(orphan->init(false));
}

}  // namespace
}  // namespace KestroUSB
