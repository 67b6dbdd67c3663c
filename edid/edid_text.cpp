// Text renderings of a parsed EDID: manufacturer code and name, PNP id, the
// timing listing and the hexadecimal dump. Diagnostic only; they write
// nothing themselves.
#include <cstdio>
#include <string>

#include "edid/edid_parser.h"
#include "edid/pnp_vendor_table.h"

namespace {

void AppendLine(std::string& out, int64_t width, int64_t height, const std::string& rate) {
    out += "\t" + std::to_string(width) + "x" + std::to_string(height) + "@" + rate + "\n";
}

}  // namespace

// Always three characters; a NUL in the stored code shows as '0'.
std::string EdidParser::GetManufacturerCode() const {
    std::string code;
    for (size_t i = 0; i < 3; ++i) {
        const char c = data_->vendorProduct.manufacturer[i];
        code += c == '\0' ? '0' : c;
    }
    return code;
}

// Appends the product code as four lowercase hex digits, so code ABC with product 0x0a1b gives
// ABC0a1b. A uint16_t needs at most 4 digits, which the 8-byte buffer holds with the NUL.
std::string EdidParser::GetPnpId() const {
    char product[8];
    std::snprintf(product, sizeof(product), "%04x", static_cast<unsigned>(data_->vendorProduct.productCode));
    return GetManufacturerCode() + product;
}

// Empty string when the code is not in PnpVendorTable.
std::string EdidParser::GetVendorName() const {
    auto it = PnpVendorTable.find(GetManufacturerCode());
    return it == PnpVendorTable.end() ? std::string() : it->second;
}

// Entries with zero width or height, such as unfilled slots, are skipped. CEA video formats are
// listed without that filter, and each extension heading repeats once per block.
std::string EdidParser::DumpTimings() const {
    const EdidData& e = *data_;
    std::string out = "Standard:\n";
    for (const auto& t : e.standardTimings) {
        if (t.width != 0 && t.height != 0) AppendLine(out, t.width, t.height, std::to_string(t.refreshRate));
    }
    out += "Established:\n";
    for (const auto& t : e.establishedTimings) {
        if (t.width != 0 && t.height != 0) AppendLine(out, t.width, t.height, std::to_string(t.refreshRate));
    }
    out += "Native:\n";
    for (const auto& t : e.nativeTimings) {
        if (t.hActive != 0 && t.vActive != 0)
            AppendLine(out, t.hActive, t.vActive, std::to_string(t.refreshRate));
    }
    out += "Extended:\n";
    for (const auto& t : e.extendedTimings) {
        if (t.hActive != 0 && t.vActive != 0)
            AppendLine(out, t.hActive, t.vActive, std::to_string(t.refreshRate));
    }
    for (const auto& block : e.extensions.ceaBlocks) {
        out += "Cea861 extension blocks:\n";
        for (const auto& f : block.videoFormats) {
            AppendLine(out, f.hActive, f.vActive, std::to_string(f.vFrequencyHz));
        }
    }
    for (const auto& block : e.extensions.displayIdBlocks) {
        out += "DisplayID v1.3 extension blocks:\n";
        for (const auto& [index, timings] : block.typeITimings) {
            for (const auto& t : timings) {
                if (t.hActive != 0 && t.vActive != 0) {
                    AppendLine(out, t.hActive, t.vActive, std::to_string(t.refreshRate));
                }
            }
        }
    }
    return out;
}

// Each byte becomes 0xNN, followed by a comma except after the last. A newline comes before every
// sixteenth byte including the first, so the text starts with a newline. The reserve allows five
// characters per byte plus the newlines.
std::string EdidParser::HexDump() const {
    static const char kDigits[] = "0123456789abcdef";
    const EdidBytes& bytes = data_->bytes;
    std::string out;
    out.reserve(bytes.size() * 5 + bytes.size() / 16 + 1);
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i % 16 == 0) out += '\n';
        out += "0x";
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0x0F];
        if (i + 1 < bytes.size()) out += ',';
    }
    return out;
}
