/* Declarations shared between the library's source files (not exported). */
#ifndef NALSCAN_INTERNAL_H
#define NALSCAN_INTERNAL_H

#include "bits.h"

/* Returns -1 from the enclosing reader when cond holds. */
#define NS_CHECK(cond)      \
    do {                    \
        if (cond) return -1; \
    } while (0)

/* H.264 record readers working on a given record (no stream state). */
int h264_parse_sps(h264_sps_t* sps, bitbuf_t* b) NS_HIDDEN;
int h264_parse_vui(h264_sps_t* sps, bitbuf_t* b) NS_HIDDEN;
int h264_parse_hrd(h264_hrd_t* hrd, bitbuf_t* b) NS_HIDDEN;
void h264_fill_default_list(uint8_t* list, int size, int index) NS_HIDDEN;

/* A table entry that was never read is all zero; a read SPS has a non-zero
 * profile or (for profiles without the chroma syntax) chroma_format_idc 1,
 * and a read PPS carries non-zero scaling factors copied from its SPS. */
static inline int h264_sps_was_read(const h264_sps_t* sps) {
    return sps->profile_idc != 0 || sps->chroma_format_idc != 0;
}
static inline int h264_pps_was_read(const h264_pps_t* pps) { return pps->ScalingList4x4[0][0] != 0; }

/* Bookkeeping behind hevc_stream_t's reserved pointer. */
typedef struct {
    uint8_t vps_read[16];
    uint8_t sps_read[16];
    uint8_t pps_read[64];
    /* Per SPS and short-term set: NumDeltaPocs and the pictures used by the
     * current picture; both are needed to parse later sets and slices. */
    uint8_t num_delta_pocs[16][64];
    uint8_t num_used_curr[16][64];
} hevc_private_t;

int hevc_read_video_parameter_set_rbsp(hevc_stream_t* h, bitbuf_t* b) NS_HIDDEN;
int hevc_read_seq_parameter_set_rbsp(hevc_stream_t* h, bitbuf_t* b) NS_HIDDEN;
int hevc_read_pic_parameter_set_rbsp(hevc_stream_t* h, bitbuf_t* b) NS_HIDDEN;
/* st_ref_pic_set(idx). num_delta_pocs/num_used_curr hold the values of the
 * sets before idx (NULL: taken from the record as last read) and receive the
 * values of set idx. */
int hevc_read_st_ref_pic_set(hevc_st_rps_t* rps, bitbuf_t* b, int idx, int num_sets, uint8_t* num_delta_pocs,
                             uint8_t* num_used_curr) NS_HIDDEN;
void hevc_fill_default_scaling_list(hevc_scaling_t* sl) NS_HIDDEN;

#endif /* NALSCAN_INTERNAL_H */
