// The shared library exports exactly its C interface and nothing else.
#include <gtest/gtest.h>

#include "testing/peer_process.h"

#include <set>
#include <sstream>

#include "nalscan_test_support.h"

namespace {

// Lists every defined dynamic symbol of the built library with nm and requires that set to equal
// the C interface exactly, so a leaked internal symbol or a missing entry point both fail.
TEST(Exports, OnlyTheInterfaceIsVisible) {
    // Probing `nm --version` first lets a missing tool skip the test, while a failing listing of
    // the library still fails it.
    if (nalscan_test::Run({"nm", "--version"}) != 0) GTEST_SKIP() << "nm not installed";
    std::string out;
    std::string lib = KestroTest::BinaryDir() + "/nalscan/libnalscan.so";
    // -D reads the dynamic symbol table and --defined-only drops symbols the library imports, so
    // only what it provides itself is listed.
    ASSERT_EQ(nalscan_test::Run({"nm", "-D", "--defined-only", lib}, &out), 0);
    std::set<std::string> exported;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        // nm prints "address type name", so the name is the text after the last space:
        // "0000000000001234 T h264_new" yields "h264_new". A line without a space makes rfind
        // return npos, and npos + 1 wraps to 0, so the whole line is taken.
        std::string name = line.substr(line.rfind(' ') + 1);
        // Sanitizer builds add their own runtime hooks.
        if (name.rfind("__asan", 0) == 0 || name.rfind("__ubsan", 0) == 0 || name.rfind("__odr_asan", 0) == 0) continue;
        exported.insert(name);
    }
    // Kept in a set so that the comparison ignores the order in which nm lists the symbols.
    const std::set<std::string> expected = {
        "find_nal_unit", "nal_to_rbsp", "rbsp_to_nal", "h264_new", "h264_free", "h264_read_nal_unit",
        "h264_more_rbsp_data", "h264_read_seq_parameter_set_rbsp", "h264_read_scaling_list",
        "h264_read_vui_parameters", "h264_read_hrd_parameters", "h264_read_pic_parameter_set_rbsp",
        "h264_read_access_unit_delimiter_rbsp", "h264_read_slice_layer_rbsp", "h264_read_slice_header",
        "h264_read_ref_pic_list_reordering", "h264_read_pred_weight_table", "h264_read_dec_ref_pic_marking",
        "h264_read_filler_data_rbsp", "h264_read_end_of_seq_rbsp", "h264_read_end_of_stream_rbsp",
        "h264_read_rbsp_trailing_bits", "h264_read_rbsp_slice_trailing_bits", "h264_write_nal_unit",
        "h264_write_sps_nal_unit", "h264_write_pps_nal_unit", "h264_write_seq_parameter_set_rbsp",
        "h264_write_vui_parameters", "h264_write_hrd_parameters", "h264_write_pic_parameter_set_rbsp",
        "h264_write_access_unit_delimiter_rbsp", "h264_write_scaling_list", "h264_write_slice_layer_rbsp",
        "h264_write_slice_header", "h264_write_ref_pic_list_reordering", "h264_write_pred_weight_table",
        "h264_write_dec_ref_pic_marking", "h264_write_rbsp_slice_trailing_bits", "h264_write_rbsp_trailing_bits",
        "h264_write_filler_data_rbsp", "h264_write_end_of_seq_rbsp", "h264_write_end_of_stream_rbsp",
        "hevc_new", "hevc_free", "hevc_read_nal_unit", "hevc_is_irap", "hevc_is_idr",
    };
    EXPECT_EQ(exported, expected);
}

}  // namespace
