// Runs Debian's edid-decode on an EDID image and collects what it reports,
// so tests can hold the parser against an independent reader.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "edid_fixture_builder.h"

namespace edid_fixture {

struct DecodedTiming {
    int width = 0;
    int height = 0;
    bool interlaced = false;
    double rate = 0;
    std::string label;  // "DMT 0x04", "VIC  16", "DTD 1", ...
    std::string rest;   // text after "Hz"
};

struct DecodedAudio {
    std::string format;
    int maxChannels = 0;
    std::string sampleRates;
};

struct DecodedCea {
    std::vector<DecodedTiming> vics;
    std::vector<DecodedAudio> audio;
    std::vector<std::string> vendorOuis;  // "00-0C-03"
    std::vector<std::string> speakers;
    bool basicAudio = false;
};

struct DecodedDisplayId {
    std::vector<DecodedTiming> timings;
    std::vector<std::string> vendorOuis;
    std::vector<DecodedAudio> audio;
};

struct DecodedEdid {
    int exitStatus = -1;
    std::string text;  // stdout and stderr
    std::string manufacturer;
    std::optional<long> model, serial;
    std::optional<int> week, year, modelYear;
    std::optional<std::pair<int, int>> sizeCm;
    std::vector<DecodedTiming> established, standard, detailed;  // detailed: base then CTA blocks
    std::optional<std::vector<int>> rangeLimits;                 // minV, maxV, minH, maxH, clock MHz
    std::optional<std::string> productName, serialText;
    std::vector<std::string> alphanumeric;
    std::vector<DecodedCea> cea;
    std::vector<DecodedDisplayId> displayId;
    std::vector<std::string> checksumErrors;  // "Checksum: 0x.. (should be 0x..)"
};

bool EdidDecodeAvailable();
// Writes the bytes to a temporary file and decodes it.
DecodedEdid RunEdidDecode(const Bytes& edid, const std::vector<std::string>& extraArgs = {});
// Decodes a text file (edid-decode also reads hex dumps).
DecodedEdid RunEdidDecodeOnText(const std::string& text);

}  // namespace edid_fixture
