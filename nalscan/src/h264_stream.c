/* H.264 stream record and NAL unit reading. */
#include <stdio.h>
#include <stdlib.h>

#include "internal.h"

h264_stream_t* h264_new(void) {
    /* The stream record is zeroed, so its sub-record pointers start out zero before they are
       allocated, and h264_free can run on a partly built record. */
    h264_stream_t* h = calloc(1, sizeof(h264_stream_t));
    if (h == NULL) return NULL;
    /* The NAL record's 10 MiB buffer need not be cleared. */
    h->nal = malloc(sizeof(h264_nal_t));
    h->aud = calloc(1, sizeof(h264_aud_t));
    h->slice_header = calloc(1, sizeof(h264_slice_header_t));
    h->slice_data = calloc(1, sizeof(h264_slice_data_t));
    /* On any failed allocation, h264_free releases whichever records were allocated, and
       free(NULL) does nothing for the rest. */
    if (h->nal == NULL || h->aud == NULL || h->slice_header == NULL || h->slice_data == NULL) {
        h264_free(h);
        return NULL;
    }
    /* The NAL record came from malloc, so its header and parse-result fields are set here by hand;
       its RBSP byte buffer is left as it is. */
    h->nal->forbidden_zero_bit = 0;
    h->nal->nal_ref_idc = 0;
    h->nal->nal_unit_type = 0;
    h->nal->parsed_record = NULL;
    h->nal->parsed_size = 0;
    h->nal->rbsp_length = 0;
    return h;
}

void h264_free(h264_stream_t* h) {
    if (h == NULL) return;
    free(h->slice_data);
    free(h->slice_header);
    free(h->aud);
    free(h->nal);
    free(h);
}

/* Decodes the header byte, unescapes the payload into the NAL record's RBSP buffer, and dispatches
   on nal_unit_type. It returns size on success and -1 on failure. Example: a header of 0x65 gives
   forbidden_zero_bit 0, nal_ref_idc 3 and nal_unit_type 5. */
int h264_read_nal_unit(h264_stream_t* h, uint8_t* buf, int size) {
    if (h == NULL || h->nal == NULL) return -1;
    h264_nal_t* nal = h->nal;
    if (size > 0) {
        nal->forbidden_zero_bit = buf[0] >> 7;
        nal->nal_ref_idc = (buf[0] >> 5) & 3;
        nal->nal_unit_type = buf[0] & 31;
    } else {
        nal->forbidden_zero_bit = 0;
        nal->nal_ref_idc = 0;
        nal->nal_unit_type = 0;
    }
    /* The result pointer is cleared before parsing, so a failed NAL never leaves the previous
       record published. */
    nal->parsed_record = NULL;
    nal->parsed_size = 0;
    /* The unsigned cast also rejects a negative size, because it becomes a huge value. A size of 0
       goes on with header fields of 0 and falls to the default case. */
    if ((unsigned)size > NALSCAN_MAX_RBSP_SIZE) {
        printf("parser: rbsp buffer is too small ...");
        return -1;
    }
    nal_to_rbsp(buf, (uint64_t)size, 1, nal->rbsp_bytes, &nal->rbsp_length);

    bitbuf_t cursor;
    bitbuf_t* b = &cursor;
    bs_init(b, nal->rbsp_bytes, (size_t)nal->rbsp_length);

    int rc = 0;
    void* record = NULL;
    int record_size = 0;
    switch (nal->nal_unit_type) {
        case 1: case 2: case 3: case 4: case 5: case 19:
            rc = h264_read_slice_layer_rbsp(h, b);
            record = h->slice_header;
            record_size = (int)sizeof(h264_slice_header_t);
            break;
        case 7:
            rc = h264_read_seq_parameter_set_rbsp(h, b);
            record = h->active_sps;
            record_size = (int)sizeof(h264_sps_t);
            break;
        case 8:
            rc = h264_read_pic_parameter_set_rbsp(h, b);
            record = h->active_pps;
            record_size = (int)sizeof(h264_pps_t);
            break;
        case 9:
            rc = h264_read_access_unit_delimiter_rbsp(h, b);
            record = h->aud;
            record_size = (int)sizeof(h264_aud_t);
            break;
        default:
            /* SEI, end of sequence/stream, filler and extensions are accepted unread. */
            break;
    }
    if (bs_overrun(b)) {
        printf("overrun detected: nal type: %d\n", nal->nal_unit_type);
        return -1;
    }
    if (rc < 0) return -1;
    nal->parsed_record = record;
    nal->parsed_size = record ? record_size : 0;
    return size;
}
