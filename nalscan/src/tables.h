/* Constant tables shared by the readers and writers (not exported). */
#ifndef NALSCAN_TABLES_H
#define NALSCAN_TABLES_H

#include <stdint.h>

#include "bits.h"

extern const int32_t kDefault4x4Intra[16] NS_HIDDEN;
extern const int32_t kDefault4x4Inter[16] NS_HIDDEN;
extern const int32_t kDefault8x8Intra[64] NS_HIDDEN;
extern const int32_t kDefault8x8Inter[64] NS_HIDDEN;
extern const uint8_t default_scaling_list_intra[64] NS_HIDDEN;
extern const uint8_t default_scaling_list_inter[64] NS_HIDDEN;

#endif /* NALSCAN_TABLES_H */
