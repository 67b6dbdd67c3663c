/*
 * Turns libusb speed codes and USB class and subclass codes into display names. It also builds the
 * one-line text of a UsbDevice from those names, which the stream operator writes unchanged.
 */
#include "usb/usb_device.h"

#include <fmt/format.h>

// Follows the UsbSpeed values 1 to 5; 0 and anything above 5 give Unknown.
const char* UsbSpeedName(std::uint8_t speed) {
    switch (speed) {
        case 1: return "Low";
        case 2: return "Full";
        case 3: return "High";
        case 4: return "Super";
        case 5: return "SuperPlus";
        default: return "Unknown";
    }
}

const char* UsbClassName(std::uint8_t classCode) {
    switch (classCode) {
        case 0: return "Generic";
        case 1: return "Audio";
        case 2: return "Communications";
        case 3: return "Human Interface Device";
        case 5: return "Physical Interface Device";
        case 6: return "Imaging";
        case 7: return "Printer";
        case 8: return "Mass Storage";
        case 9: return "Hub";
        case 10: return "CDC Data";
        case 11: return "Chip/SmartCard";
        case 13: return "Content Security";
        case 14: return "Video";
        case 88: return "Xbox";
        case 220: return "Diagnostic";
        case 224: return "Wireless";
        case 239: return "Miscellaneous Device";
        case 254: return "Application Specific Interface";
        case 255: return "Vendor Specific Class";
        default: return "???";
    }
}

// Searches the pairs in order and returns the first match. An unlisted pair, for example class 3
// subclass 2, gives an empty string, so the caller prints nothing after its comma.
const char* UsbSubClassName(std::uint8_t classCode, std::uint8_t subClass) {
    struct Entry {
        std::uint8_t cls;
        std::uint8_t sub;
        const char* name;
    };
    static constexpr Entry kNames[] = {
        {1, 1, "Control Device"}, {1, 2, "Streaming"}, {1, 3, "MIDI Streaming"},
        {2, 1, "Direct Line"}, {2, 2, "Abstract(modem)"}, {2, 3, "Telephone"}, {2, 4, "Multi - Channel"},
        {2, 5, "CAPI Control"}, {2, 6, "Ethernet Networking"}, {2, 7, "ATM Networking"},
        {2, 8, "Wireless Handset Control"}, {2, 9, "Device Management"}, {2, 10, "Mobile Direct Line"},
        {2, 11, "OBEX"}, {2, 12, "Ethernet Emulation"},
        {3, 1, "Boot"}, {6, 1, "Still Image Capture"}, {7, 1, "Printer"},
        {8, 1, "RBC"}, {8, 2, "SFF-8020i, MMC-2 (ATAPI)"}, {8, 3, "QIC-157"}, {8, 4, "Floppy "},
        {8, 5, "SFF-8070i"}, {8, 6, "SCSI"},
        {14, 1, "Video Control"}, {14, 2, "Video Streaming"}, {14, 3, "Video Interface Collection"},
        {88, 1, "Controller"}, {220, 1, "Reprogrammable Diagnostics"},
        {224, 1, "Radio Frequency"}, {224, 2, "Wireless USB Wire Adapter"},
        {254, 1, "Device Firmware Update"}, {254, 2, "IRDA Bridge"}, {254, 3, "Test and Measurement"},
        {255, 255, "Vendor Specific Subclass"},
    };
    for (const Entry& e : kNames) {
        if (e.cls == classCode && e.sub == subClass) {
            return e.name;
        }
    }
    return "";
}

// For vendor 0x0781, product 0x5567, bus 1, address 5 and one interface (8, 6, 80), the text
// begins "vid: 0x0781 (...) pid: 0x5567 (...) (bus: 0x0001|addr: 0x0005|chain: ...) " and its
// class part reads "class[1](Mass Storage,SCSI)] ".
std::string UsbDeviceToText(const UsbDevice& d) {
    std::string out = fmt::format("vid: 0x{:04X} ({}) pid: 0x{:04X} ({}) ", d.vendorId, d.vendorName, d.productId,
                                  d.productName);
    // The chain prints as bare hex. Ports 1 then 3 from the root, stored as 0x0301, show as 301,
    // so read it two digits at a time from the right.
    out += fmt::format("(bus: 0x{:04X}|addr: 0x{:04X}|chain: {:X}) ", d.bus, d.address, d.portChain);
    out += fmt::format("speed: {} | spec: 0x{:04X} ", UsbSpeedName(d.speed), d.spec);
    out += fmt::format("class[{}]", d.classList.size());
    for (const UsbInterfaceClass& c : d.classList) {
        out += "(";
        out += UsbClassName(c.classCode);
        // A subclass of 0 shows the class name alone; the protocol byte is never printed.
        if (c.subClass != 0) {
            out += ",";
            out += UsbSubClassName(c.classCode, c.subClass);
        }
        out += ")";
    }
    out += "] ";
    // Empty strings are left out together with their labels.
    if (!d.deviceName.empty()) {
        out += " dev: " + d.deviceName + " ";
    }
    if (!d.manufacturer.empty()) {
        out += "man: " + d.manufacturer + " ";
    }
    if (!d.serial.empty()) {
        out += "s/n: " + d.serial + " ";
    }
    return out;
}

// Writes exactly the text UsbDeviceToText builds.
std::ostream& operator<<(std::ostream& out, const UsbDevice& device) {
    return out << UsbDeviceToText(device);
}
