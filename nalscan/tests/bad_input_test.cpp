// Hand-made parameter sets and slices: stream values the records cannot hold,
// truncated units and slices without their parameter sets are refused with
// -1, and a refused parameter set leaves the one read before it intact.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

#include "nalscan/nalscan.h"
#include "nalscan_test_support.h"

using namespace nalscan_test;

namespace {

// ---------------------------------------------------------------- H.264 --

struct H264Sps {
    uint64_t id = 0;
    uint64_t poc_type = 0;
    uint64_t poc_cycle = 0;
    bool hrd = false;
    uint64_t cpb_cnt_minus1 = 0;
    uint64_t width_mbs_minus1 = 10;
};

Bytes H264SpsNal(const H264Sps& p) {
    BitWriter w;
    w.u(8, 66);  // baseline
    w.u(8, 0xC0);
    w.u(8, 30);
    w.ue(p.id);
    w.ue(0);  // log2_max_frame_num_minus4
    w.ue(p.poc_type);
    if (p.poc_type == 0) w.ue(0);
    if (p.poc_type == 1) {
        w.u(1, 0);
        w.se(0);
        w.se(0);
        w.ue(p.poc_cycle);
        for (uint64_t i = 0; i < p.poc_cycle; i++) w.se(1);
    }
    w.ue(1);  // max_num_ref_frames
    w.u(1, 0);
    w.ue(p.width_mbs_minus1);
    w.ue(8);
    w.u(1, 1);  // frame_mbs_only_flag
    w.u(1, 1);
    w.u(1, 0);  // no cropping
    w.u(1, p.hrd);
    if (p.hrd) {
        w.u(1, 0);  // aspect
        w.u(1, 0);  // overscan
        w.u(1, 0);  // signal type
        w.u(1, 0);  // chroma loc
        w.u(1, 0);  // timing
        w.u(1, 1);  // nal hrd
        w.ue(p.cpb_cnt_minus1);
        w.u(8, 0);
        for (uint64_t i = 0; i <= p.cpb_cnt_minus1 && i < 40; i++) {
            w.ue(100);
            w.ue(100);
            w.u(1, 0);
        }
        w.u(20, 0);
        w.u(1, 0);  // vcl hrd
        w.u(1, 0);  // low delay
        w.u(1, 0);  // pic struct
        w.u(1, 0);  // restriction
    }
    w.trailing();
    return MakeNal({0x67}, w.bytes());
}

struct H264Pps {
    uint64_t id = 0;
    uint64_t sps_id = 0;
    uint64_t groups_minus1 = 0;
    uint64_t map_units_minus1 = 0;  // slice group map type 6
};

Bytes H264PpsNal(const H264Pps& p) {
    BitWriter w;
    w.ue(p.id);
    w.ue(p.sps_id);
    w.u(1, 0);
    w.u(1, 0);
    w.ue(p.groups_minus1);
    if (p.groups_minus1 > 0) {
        w.ue(6);
        w.ue(p.map_units_minus1);
        for (uint64_t i = 0; i <= p.map_units_minus1 && i < 400; i++) w.u(4, 0);
    }
    w.ue(0);
    w.ue(0);
    w.u(1, 0);
    w.u(2, 0);
    w.se(0);
    w.se(0);
    w.se(0);
    w.u(1, 0);
    w.u(1, 0);
    w.u(1, 0);
    w.trailing();
    return MakeNal({0x68}, w.bytes());
}

struct H264Slice {
    uint64_t pps_id = 0;
    int reorder_entries = 0;  // P slice with this many reordering entries
    int mmco_entries = 0;     // adaptive marking with this many operations
};

Bytes H264SliceNal(const H264Slice& p) {
    BitWriter w;
    w.ue(0);  // first_mb_in_slice
    w.ue(5);  // P
    w.ue(p.pps_id);
    w.u(4, 1);  // frame_num
    w.u(4, 2);  // pic_order_cnt_lsb
    w.u(1, 0);  // no override
    w.u(1, p.reorder_entries > 0);
    for (int i = 0; i < p.reorder_entries; i++) {
        w.ue(0);
        w.ue(0);
    }
    if (p.reorder_entries > 0 && p.reorder_entries < 64) w.ue(3);
    w.u(1, p.mmco_entries > 0);  // adaptive_ref_pic_marking_mode_flag
    for (int i = 0; i < p.mmco_entries; i++) {
        w.ue(1);
        w.ue(0);
    }
    if (p.mmco_entries > 0 && p.mmco_entries < 64) w.ue(0);
    w.se(0);  // slice_qp_delta
    w.u(16, 0xFFFF);  // stand-in slice data
    w.trailing();
    return MakeNal({0x61}, w.bytes());
}

using H264Ptr = std::unique_ptr<h264_stream_t, void (*)(h264_stream_t*)>;

int Read(h264_stream_t* h, Bytes nal) { return h264_read_nal_unit(h, nal.data(), static_cast<int>(nal.size())); }

TEST(H264BadInput, GoodStreamReads) {
    H264Ptr h(h264_new(), h264_free);
    Bytes sps = H264SpsNal({});
    EXPECT_EQ(Read(h.get(), sps), static_cast<int>(sps.size()));
    EXPECT_GT(Read(h.get(), H264PpsNal({})), 0);
    EXPECT_GT(Read(h.get(), H264SliceNal({.reorder_entries = 3, .mmco_entries = 2})), 0);
    EXPECT_EQ(h->slice_header->reorder.reorder_l0.reordering_of_pic_nums_idc[3], 3);
    EXPECT_EQ(h->slice_header->marking.memory_management_control_operation[1], 1);
}

// Each case first reads a good SPS 0 and PPS 0, then the bad unit.
TEST(H264BadInput, RefusedAndPreviousSetsKept) {
    struct Case {
        const char* name;
        Bytes nal;
    };
    Bytes truncated_sps = H264SpsNal({.hrd = true});
    truncated_sps.resize(truncated_sps.size() - 3);
    const Case cases[] = {
        {"sps_id_32", H264SpsNal({.id = 32})},
        {"sps_id_huge", H264SpsNal({.id = 0xFFFFFFF0ull})},
        {"poc_cycle_256", H264SpsNal({.poc_type = 1, .poc_cycle = 256})},
        {"cpb_cnt_32", H264SpsNal({.hrd = true, .cpb_cnt_minus1 = 32})},
        {"width_beyond_any_level", H264SpsNal({.width_mbs_minus1 = 0x10000})},
        {"truncated_sps", truncated_sps},
        {"pps_id_256", H264PpsNal({.id = 256})},
        {"pps_names_unread_sps", H264PpsNal({.id = 1, .sps_id = 5})},
        {"slice_groups_8", H264PpsNal({.groups_minus1 = 8})},
        {"slice_group_ids_beyond_256", H264PpsNal({.groups_minus1 = 3, .map_units_minus1 = 300})},
        {"slice_names_unread_pps", H264SliceNal({.pps_id = 7})},
        {"slice_pps_id_256", H264SliceNal({.pps_id = 256})},
        {"reordering_65_entries", H264SliceNal({.reorder_entries = 65})},
        {"marking_65_operations", H264SliceNal({.mmco_entries = 65})},
        {"pps_without_payload", Bytes{0x68}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        H264Ptr h(h264_new(), h264_free);
        ASSERT_GT(Read(h.get(), H264SpsNal({.poc_type = 0, .hrd = true, .cpb_cnt_minus1 = 2})), 0);
        ASSERT_GT(Read(h.get(), H264PpsNal({})), 0);
        h264_sps_t sps_before = h->sps_table[0];
        h264_pps_t pps_before = h->pps_table[0];
        h264_sps_t* active_sps = h->active_sps;
        EXPECT_EQ(Read(h.get(), c.nal), -1);
        EXPECT_EQ(memcmp(&h->sps_table[0], &sps_before, sizeof(sps_before)), 0);
        EXPECT_EQ(memcmp(&h->pps_table[0], &pps_before, sizeof(pps_before)), 0);
        EXPECT_EQ(h->active_sps, active_sps);
        EXPECT_EQ(h->nal->parsed_record, nullptr);
    }
}

TEST(H264BadInput, SizesAndUnreadTypes) {
    H264Ptr h(h264_new(), h264_free);
    uint8_t one = 0x68;
    EXPECT_EQ(h264_read_nal_unit(h.get(), &one, 1), -1);
    EXPECT_EQ(h->nal->nal_ref_idc, 3);
    EXPECT_EQ(h->nal->nal_unit_type, 8);
    EXPECT_EQ(h264_read_nal_unit(h.get(), &one, 0), 0);
    EXPECT_EQ(h->nal->nal_unit_type, 0);
    EXPECT_EQ(h264_read_nal_unit(h.get(), &one, -4), -1);
    EXPECT_EQ(h264_read_nal_unit(nullptr, &one, 1), -1);

    Bytes big(NALSCAN_MAX_RBSP_SIZE + 1, 0xAB);
    big[0] = 0x06;  // SEI: accepted unread
    EXPECT_EQ(h264_read_nal_unit(h.get(), big.data(), NALSCAN_MAX_RBSP_SIZE), NALSCAN_MAX_RBSP_SIZE);
    EXPECT_EQ(h->nal->parsed_record, nullptr);
    EXPECT_EQ(h->nal->parsed_size, 0);
    EXPECT_EQ(h264_read_nal_unit(h.get(), big.data(), NALSCAN_MAX_RBSP_SIZE + 1), -1);
}

TEST(H264BadInput, PpsSelectsTheSpsItNames) {
    H264Ptr h(h264_new(), h264_free);
    ASSERT_GT(Read(h.get(), H264SpsNal({.id = 3})), 0);
    ASSERT_GT(Read(h.get(), H264SpsNal({.id = 4})), 0);
    ASSERT_GT(Read(h.get(), H264PpsNal({.id = 9, .sps_id = 3})), 0);
    EXPECT_EQ(h->active_sps, &h->sps_table[3]);
    EXPECT_EQ(h->active_pps, &h->pps_table[9]);
    EXPECT_EQ(h->nal->parsed_record, &h->pps_table[9]);
    EXPECT_EQ(h->nal->parsed_size, static_cast<int>(sizeof(h264_pps_t)));
}

TEST(H264BadInput, WritersRefuseRecordsTheSyntaxCannotHold) {
    H264Ptr h(h264_new(), h264_free);
    ASSERT_GT(Read(h.get(), H264SpsNal({})), 0);
    ASSERT_GT(Read(h.get(), H264PpsNal({})), 0);
    Bytes buf(256);
    h264_sps_t sps = *h->active_sps;
    h264_pps_t pps = *h->active_pps;
    EXPECT_GT(h264_write_sps_nal_unit(&sps, buf.data(), 256), 0);
    EXPECT_EQ(h264_write_sps_nal_unit(&sps, buf.data(), 0), -1);
    EXPECT_EQ(h264_write_sps_nal_unit(&sps, buf.data(), 8), -1);  // does not fit
    sps.pic_order_cnt_type = 1;
    sps.num_ref_frames_in_pic_order_cnt_cycle = 1000;
    EXPECT_EQ(h264_write_sps_nal_unit(&sps, buf.data(), 256), -1);
    pps.num_slice_groups_minus1 = 9;
    EXPECT_EQ(h264_write_pps_nal_unit(h->active_sps, &pps, buf.data(), 256), -1);
    // A NAL record of a type without RBSP writes only its header byte.
    h->nal->nal_unit_type = 6;
    h->nal->nal_ref_idc = 0;
    EXPECT_EQ(h264_write_nal_unit(h.get(), buf.data(), 256), 1);
    EXPECT_EQ(buf[0], 0x06);
}

// ----------------------------------------------------------------- HEVC --

struct HevcSps {
    uint64_t id = 0;
    uint64_t max_sub_layers_minus1 = 0;
    uint64_t num_negative = 1;  // one explicit short-term set
    uint64_t num_long_term = 0;
};

Bytes HevcSpsNal(const HevcSps& p) {
    BitWriter w;
    w.u(4, 0);
    w.u(3, p.max_sub_layers_minus1);
    w.u(1, 1);
    // profile_tier_level: Main, no sub-layer info.
    w.u(8, 1);
    w.u(32, 0x60000000);
    w.u(4, 0x9);
    w.u(43, 0);
    w.u(1, 0);
    w.u(8, 60);
    if (p.max_sub_layers_minus1 > 0 && p.max_sub_layers_minus1 < 8) {
        for (uint64_t i = 0; i < p.max_sub_layers_minus1; i++) w.u(2, 0);
        for (uint64_t i = p.max_sub_layers_minus1; i < 8; i++) w.u(2, 0);
    }
    w.ue(p.id);
    w.ue(1);    // 4:2:0
    w.ue(128);  // width
    w.ue(64);   // height
    w.u(1, 0);
    w.ue(0);
    w.ue(0);
    w.ue(4);  // log2_max_pic_order_cnt_lsb_minus4
    w.u(1, 1);
    for (uint64_t i = 0; i <= std::min<uint64_t>(p.max_sub_layers_minus1, 7); i++) {
        w.ue(4);
        w.ue(0);
        w.ue(0);
    }
    w.ue(0);  // min CB 8
    w.ue(3);  // CTB 64
    w.ue(0);
    w.ue(3);
    w.ue(1);
    w.ue(1);
    w.u(1, 0);  // scaling lists
    w.u(1, 0);  // amp
    w.u(1, 0);  // sao
    w.u(1, 0);  // pcm
    w.ue(1);    // one short-term set
    w.ue(p.num_negative);
    w.ue(0);
    for (uint64_t i = 0; i < p.num_negative && i < 40; i++) {
        w.ue(0);
        w.u(1, 1);
    }
    w.u(1, p.num_long_term > 0);
    if (p.num_long_term > 0) {
        w.ue(p.num_long_term);
        for (uint64_t i = 0; i < p.num_long_term && i < 40; i++) {
            w.u(8, i);
            w.u(1, 1);
        }
    }
    w.u(1, 0);  // tmvp
    w.u(1, 0);
    w.u(1, 0);  // vui
    w.u(1, 0);  // extension
    w.trailing();
    return MakeNal({0x42, 0x01}, w.bytes());
}

struct HevcPps {
    uint64_t id = 0;
    uint64_t sps_id = 0;
    bool wpp = true;
    bool tiles = false;
    uint64_t tile_cols_minus1 = 1;
};

Bytes HevcPpsNal(const HevcPps& p) {
    BitWriter w;
    w.ue(p.id);
    w.ue(p.sps_id);
    w.u(1, 0);
    w.u(1, 0);
    w.u(3, 0);
    w.u(1, 0);
    w.u(1, 0);
    w.ue(0);
    w.ue(0);
    w.se(0);
    w.u(1, 0);
    w.u(1, 0);
    w.u(1, 0);  // cu_qp_delta
    w.se(0);
    w.se(0);
    w.u(1, 0);
    w.u(1, 0);
    w.u(1, 0);
    w.u(1, 0);
    w.u(1, p.tiles);
    w.u(1, p.wpp);
    if (p.tiles) {
        w.ue(p.tile_cols_minus1);
        w.ue(0);
        w.u(1, 1);  // uniform
        w.u(1, 1);
    }
    w.u(1, 1);  // loop filter across slices
    w.u(1, 0);  // deblocking control
    w.u(1, 0);  // scaling
    w.u(1, 0);
    w.ue(0);
    w.u(1, 0);
    w.u(1, 0);
    w.trailing();
    return MakeNal({0x44, 0x01}, w.bytes());
}

// An IDR slice segment with the given entry points.
Bytes HevcIdrNal(uint64_t pps_id, uint64_t entry_points) {
    BitWriter w;
    w.u(1, 1);  // first_slice_segment_in_pic_flag
    w.u(1, 0);
    w.ue(pps_id);
    w.ue(2);    // I
    w.se(0);    // slice_qp_delta
    w.u(1, 1);  // slice_loop_filter_across_slices_enabled_flag
    w.ue(entry_points);
    if (entry_points > 0) {
        w.ue(7);
        for (uint64_t i = 0; i < entry_points && i < 3000; i++) w.u(8, 10);
    }
    w.trailing();  // byte_alignment()
    w.u(32, 0xFFFFFFFF);
    return MakeNal({0x26, 0x01}, w.bytes());
}

using HevcPtr = std::unique_ptr<hevc_stream_t, void (*)(hevc_stream_t*)>;

int Read(hevc_stream_t* h, Bytes nal) { return hevc_read_nal_unit(h, nal.data(), static_cast<int>(nal.size())); }

TEST(HevcBadInput, GoodStreamReads) {
    HevcPtr h(hevc_new(), hevc_free);
    ASSERT_GT(Read(h.get(), HevcSpsNal({})), 0);
    ASSERT_GT(Read(h.get(), HevcPpsNal({})), 0);
    Bytes idr = HevcIdrNal(0, 1);
    ASSERT_GT(Read(h.get(), idr), 0);
    EXPECT_EQ(h->slice_header->num_entry_point_offsets, 1);
    EXPECT_EQ(h->slice_header->entry_point_offset_minus1[0], 10);
    EXPECT_EQ(hevc_is_idr(h.get()), 1);
    EXPECT_EQ(hevc_is_irap(h.get()), 1);
}

TEST(HevcBadInput, RefusedAndPreviousSetsKept) {
    struct Case {
        const char* name;
        Bytes nal;
    };
    Bytes truncated = HevcSpsNal({.num_negative = 3});
    truncated.resize(truncated.size() - 4);
    const Case cases[] = {
        {"sps_id_16", HevcSpsNal({.id = 16})},
        {"sub_layers_8", HevcSpsNal({.max_sub_layers_minus1 = 7})},
        {"short_term_set_17_pictures", HevcSpsNal({.num_negative = 17})},
        {"long_term_33", HevcSpsNal({.num_long_term = 33})},
        {"truncated_sps", truncated},
        {"pps_id_64", HevcPpsNal({.id = 64})},
        {"pps_sps_id_16", HevcPpsNal({.sps_id = 16})},
        {"tile_columns_21", HevcPpsNal({.tiles = true, .tile_cols_minus1 = 20})},
        {"entry_points_2701", HevcIdrNal(0, 2701)},
        {"slice_names_unread_pps", HevcIdrNal(5, 0)},
        {"slice_pps_id_64", HevcIdrNal(64, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HevcPtr h(hevc_new(), hevc_free);
        ASSERT_GT(Read(h.get(), HevcSpsNal({.num_negative = 2})), 0);
        ASSERT_GT(Read(h.get(), HevcPpsNal({})), 0);
        std::vector<uint8_t> sps_before(sizeof(hevc_sps_t)), pps_before(sizeof(hevc_pps_t));
        memcpy(sps_before.data(), &h->sps_table[0], sizeof(hevc_sps_t));
        memcpy(pps_before.data(), &h->pps_table[0], sizeof(hevc_pps_t));
        EXPECT_EQ(Read(h.get(), c.nal), -1);
        EXPECT_EQ(memcmp(&h->sps_table[0], sps_before.data(), sizeof(hevc_sps_t)), 0);
        EXPECT_EQ(memcmp(&h->pps_table[0], pps_before.data(), sizeof(hevc_pps_t)), 0);
    }
}

TEST(HevcBadInput, HeaderOnlyAndOtherTypes) {
    HevcPtr h(hevc_new(), hevc_free);
    uint8_t sps_header[2] = {0x42, 0x01};
    Read(h.get(), Bytes(sps_header, sps_header + 2));
    EXPECT_EQ(h->nal->nal_unit_type, 33);
    EXPECT_EQ(h->nal->nuh_layer_id, 0);
    EXPECT_EQ(h->nal->nuh_temporal_id_plus1, 1);
    uint8_t one = 0x4E;
    hevc_read_nal_unit(h.get(), &one, 1);
    EXPECT_EQ(h->nal->nal_unit_type, 39);
    EXPECT_EQ(h->nal->nuh_temporal_id_plus1, 0);
    Bytes sei = {0x4E, 0x01, 0x05, 0x02, 0xAA, 0xBB, 0x80};
    EXPECT_EQ(Read(h.get(), sei), 7);
    for (int type : {16, 21, 23}) {
        h->nal->nal_unit_type = type;
        EXPECT_EQ(hevc_is_irap(h.get()), 1) << type;
    }
    for (int type : {15, 24, 19, 20}) {
        h->nal->nal_unit_type = type;
        EXPECT_EQ(hevc_is_idr(h.get()), type == 19 || type == 20) << type;
    }
    EXPECT_EQ(hevc_read_nal_unit(h.get(), &one, -1), -1);
    EXPECT_EQ(hevc_read_nal_unit(nullptr, &one, 1), -1);
}

}  // namespace
