/*
 * Tests the USB filter and text helpers on hand-built UsbDevice records. Dev sets only vendor,
 * product and interface classes, leaving every other field at its default. The checks pin down the
 * forced vendor and product pairs, a decision table over vendor, product and class lists, the boot
 * keyboard and mouse test, and the text form of a device.
 */
#include "usb/usb_filter.h"

#include <gtest/gtest.h>

namespace {

UsbDevice Dev(std::uint16_t vid, std::uint16_t pid, std::vector<UsbInterfaceClass> classes) {
    UsbDevice d;
    d.vendorId = vid;
    d.productId = pid;
    d.classList = std::move(classes);
    return d;
}

// Each listed pair passes with an empty class list, which the decision table shows is otherwise
// refused. The same vendor with an unlisted product is not forced.
TEST(UsbFilter, EveryForcedEntryIsAllowedWhateverItsClasses) {
    const std::pair<std::uint16_t, std::uint16_t> forced[] = {
        {0x28DE, 0x1102}, {0x05AC, 0x8511}, {0x06A3, 0x075C}, {0x056A, 0x1234}, {0x131D, 0x0159}, {0x1050, 0x0407},
        {0x256C, 0x0001}, {0x1532, 0x0244}, {0x1532, 0x0208}, {0x1532, 0x022B}, {0x1532, 0x0201}, {0x27C6, 0x5395},
        {0x103A, 0x0001}, {0x0CA0, 0x0002}, {0x346E, 0x0002}, {0x346E, 0x0001}, {0x04D8, 0xEE96}, {0x04D8, 0xE6D6},
        {0x04D8, 0xE4E7}, {0x346E, 0x0004}, {0x1209, 0x413C}, {0x1209, 0x4F54}, {0x04D8, 0x5710},
    };
    for (auto [vid, pid] : forced) {
        UsbDevice d = Dev(vid, pid, {});
        EXPECT_TRUE(IsAllowedForcedDevice(d)) << std::hex << vid << ":" << pid;
        EXPECT_TRUE(IsAllowedDevice(d)) << std::hex << vid << ":" << pid;
    }
    EXPECT_FALSE(IsAllowedForcedDevice(Dev(0x1532, 0x0001, {})));
    EXPECT_FALSE(IsAllowedForcedDevice(Dev(0x04D8, 0x0001, {})));
}

TEST(UsbFilter, DecisionTable) {
    struct Case {
        const char* name;
        UsbDevice device;
        bool allowed;
    };
    // A zero vendor or product, some exact pairs and an empty class list are refused. A leading
    // 0xFF interface leaves the decision to the next class, and an all-0xFF device passes. Hub,
    // wireless, application-specific, comms and generic classes are refused, as is a comms
    // interface that comes first. A forced vendor with an unlisted product is refused despite a
    // storage class.
    const Case cases[] = {
        {"apple other product", Dev(0x05AC, 0x1234, {{8, 6, 80}}), false},
        {"vendor 0", Dev(0, 0x1234, {{8, 6, 80}}), false},
        {"product 0", Dev(0x1234, 0, {{8, 6, 80}}), false},
        {"forbidden pair", Dev(0x06CB, 0x00BD, {{3, 0, 0}}), false},
        {"forbidden pair 2", Dev(0x1038, 0x1384, {{3, 0, 0}}), false},
        {"no class", Dev(0x1234, 0x5678, {}), false},
        {"boot keyboard", Dev(0x1234, 0x5678, {{3, 1, 1}}), true},
        {"cdc first", Dev(0x1234, 0x5678, {{2, 2, 1}, {10, 0, 0}}), false},
        {"vendor then storage", Dev(0x1234, 0x5678, {{0xFF, 0, 0}, {8, 6, 80}}), true},
        {"all vendor", Dev(0x1234, 0x5678, {{0xFF, 0, 0}, {0xFF, 1, 1}}), true},
        {"vendor then hub", Dev(0x1234, 0x5678, {{0xFF, 0, 0}, {9, 0, 0}}), false},
        {"misc", Dev(0x1234, 0x5678, {{0xEF, 2, 1}}), true},
        {"hub", Dev(0x1234, 0x5678, {{9, 0, 0}}), false},
        {"wireless", Dev(0x1234, 0x5678, {{0xE0, 1, 1}}), false},
        {"app specific", Dev(0x1234, 0x5678, {{0xFE, 1, 1}}), false},
        {"audio", Dev(0x1234, 0x5678, {{1, 1, 0}}), true},
        {"imaging", Dev(0x1234, 0x5678, {{6, 1, 1}}), true},
        {"printer", Dev(0x1234, 0x5678, {{7, 1, 2}}), true},
        {"smart card", Dev(0x1234, 0x5678, {{11, 0, 0}}), true},
        {"video", Dev(0x1234, 0x5678, {{14, 1, 0}}), true},
        {"comms", Dev(0x1234, 0x5678, {{2, 0, 0}}), false},
        {"generic", Dev(0x1234, 0x5678, {{0, 0, 0}}), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsAllowedDevice(c.device), c.allowed) << c.name;
    }
}

TEST(UsbFilter, BootKeyboardAndMouse) {
    // Class 3, subclass 1 with protocol 1 or 2 counts as a boot keyboard or mouse; protocol 0 or
    // subclass 0 does not.
    EXPECT_FALSE(IsNotBootKeyboardOrMouse({3, 1, 1}));
    EXPECT_FALSE(IsNotBootKeyboardOrMouse({3, 1, 2}));
    EXPECT_TRUE(IsNotBootKeyboardOrMouse({3, 0, 0}));
    EXPECT_TRUE(IsNotBootKeyboardOrMouse({3, 1, 0}));
    EXPECT_TRUE(IsNotBootKeyboardOrMouse({8, 6, 80}));
}

TEST(UsbDeviceText, FormsAndNames) {
    UsbDevice d = Dev(0x046D, 0xC52B, {{1, 0, 0}, {3, 1, 2}, {99, 0, 0}});
    d.vendorName = "Logitech";
    d.bus = 20;
    d.address = 3;
    d.portChain = 0x0201;
    d.speed = 2;
    d.spec = 0x0200;
    d.deviceName = "Receiver";
    d.serial = "S1";
    EXPECT_EQ(UsbDeviceToText(d),
              "vid: 0x046D (Logitech) pid: 0xC52B () (bus: 0x0014|addr: 0x0003|chain: 201) speed: Full | spec: "
              "0x0200 class[3](Audio)(Human Interface Device,Boot)(?\?\?)]  dev: Receiver s/n: S1 ");
    // Ids are bus*256+address: 1*256+1 = 257.
    EXPECT_EQ(MakeUsbDeviceId(1, 1), 257);
    EXPECT_STREQ(UsbSpeedName(9), "Unknown");
    EXPECT_STREQ(UsbSubClassName(8, 4), "Floppy ");
    // An unnamed subclass gives an empty string, and a known name may end in a space.
    EXPECT_STREQ(UsbSubClassName(3, 2), "");
}

}  // namespace
