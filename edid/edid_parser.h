// EdidParser: decodes an EDID (base block, CEA-861 and DisplayID v1.3
// extension blocks) once, at construction. No logging, no threads; the only
// I/O is the whole-file read of FromFile. A constructed parser is never
// written again, so any thread may read it concurrently.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "edid/display_mode.h"
#include "edid/edid_data.h"

class EdidParser {
  public:
    // Parses the bytes unless the vector is empty.
    static EdidParser FromBytes(const EdidBytes& bytes);
    // Reads the whole file and always parses; an unreadable file counts as empty.
    static EdidParser FromFile(const std::filesystem::path& path);

    EdidParser(const EdidParser&) = delete;
    EdidParser& operator=(const EdidParser&) = delete;
    EdidParser(EdidParser&&) = delete;
    EdidParser& operator=(EdidParser&&) = delete;
    ~EdidParser();

    // Both false until the base block passed size, header and checksum checks.
    bool IsValid() const;
    bool IsChecksumValid() const;

    EdidVendorProduct GetVendorProduct() const;
    std::pair<int32_t, int32_t> GetVersion() const;
    EdidBasicDisplayParameters GetDisplayParameters() const;
    EdidChromaticity GetChromaticity() const;
    std::vector<EdidTimingMode> GetEstablishedTimings() const;  // always 24 entries
    std::vector<EdidTimingMode> GetStandardTimings() const;     // always 8 entries
    // (base-block timings, extension-block timings)
    std::pair<std::vector<EdidDetailedTiming>, std::vector<EdidDetailedTiming>> GetDetailedTimings() const;
    EdidDisplayDescriptors GetDisplayDescriptors() const;
    std::string GetProductName() const;

    EdidExtensions GetExtensions() const;
    uint8_t GetUndeclaredExtensionCount() const;
    bool HasExtensions() const;
    std::vector<CeaVideoFormat> GetCeaVideoFormats(unsigned blockIndex) const;
    std::vector<uint32_t> GetCeaAudioDescriptors(unsigned blockIndex) const;
    bool HasDetailedTimings() const;
    std::vector<DisplayMode> GetDisplayIdModes() const;
    // Replaces mode.frequency by the rate of the first timing of the same size
    // whose rate differs by strictly less than the tolerance.
    bool MatchRefreshRate(DisplayMode& mode, double tolerance) const;

    std::string GetManufacturerCode() const;
    std::string GetPnpId() const;
    std::string GetVendorName() const;
    std::string DumpTimings() const;
    std::string HexDump() const;

  private:
    EdidParser(EdidBytes bytes, bool parseWhenEmpty);
    void ParseEdid();
    void ParseBaseBlock();
    void ParseExtensions();

    std::unique_ptr<EdidData> data_;
};

// Decodes one 18-byte detailed timing descriptor (base block and CEA-861 blocks).
EdidDetailedTiming DecodeDetailedTiming(const uint8_t* descriptor);
