/*
 * Table tests of the two exit-code mappings: an error code to the program's exit code, then an
 * exit code to the status the process returns. Both use 4 for anything unlisted.
 */
#include "app/exit_codes.h"

#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using QOZ::ErrorCodeToExitCode;
using QOZ::ExitCodeToProcessStatus;

// Several error codes share an exit code (300, 301). The ends of the int32 range and 0 and 1 must
// also fall to 4.
TEST(ExitCodesTest, EveryRowOfTheTable) {
    // {error code, exit code}: each row's ends, and the unlisted neighbours.
    const std::vector<std::pair<int32_t, int32_t>> rows = {
        {-2000, 0},   {-1892, 0},   {-1998, 2},   {-1987, 3},   {-1986, 5},   {-1997, 10},  {-1981, 100},
        {-1979, 101}, {-1983, 103}, {-1982, 104}, {-1976, 105}, {-1975, 106}, {-1974, 107}, {-1970, 108},
        {-1966, 109}, {-1965, 110}, {-1964, 112}, {-1963, 113}, {-1962, 114}, {-1973, 115}, {-1972, 116},
        {-1971, 117}, {-1969, 118}, {-1968, 119}, {-1967, 120}, {-1961, 121}, {-1960, 122}, {-1957, 125},
        {-1980, 126}, {-1955, 200}, {-1956, 205}, {-1952, 206}, {-1951, 207}, {-1950, 208}, {-1948, 500},
        {-1947, 501}, {-1939, 509}, {-1949, 510}, {-998, 300},  {-993, 300},  {-987, 300},  {-985, 300},
        {-997, 301},  {-996, 301},  {-1896, 302}, {-1890, 303}, {-1894, 304}, {-1881, 600}, {-1864, 617},
        {-1857, 624}, {-1854, 625}, {-1851, 628}, {-1842, 629}, {-1838, 633}, {-1856, 634}, {-1855, 635},
        {-1850, 636}, {-1843, 643}, {-1837, 700}, {-1836, 701}, {-1835, 702}, {-1984, 800},
        // No row: 4.
        {-1900, 4},   {-1999, 4},   {-1978, 4},   {-1977, 4},   {-1954, 4},   {-1953, 4},   {-1938, 4},
        {-1834, 4}, {-1882, 4},   {-986, 4},    {-999, 4},    {0, 4},       {1, 4},
        {2147483647, 4}, {-2147483647 - 1, 4},
    };
    for (const auto& [code, exit] : rows) {
        EXPECT_EQ(ErrorCodeToExitCode(code), exit) << code;
    }
}

TEST(ExitCodesTest, ProcessStatusFoldsLargeCodesByFamily) {
    const std::vector<std::pair<int32_t, int32_t>> rows = {
        {0, 0},    {2, 2},    {10, 10},  {126, 126}, {208, 208}, {255, 255}, {300, 30}, {304, 30},
        {500, 50}, {510, 50}, {600, 60}, {617, 60},  {643, 60},  {700, 70},  {702, 70}, {800, 80},
        // Outside every family: the unlisted code.
        {256, 4},  {305, 4},  {644, 4},  {801, 4},   {-1, 4},    {-1881, 4},
    };
    for (const auto& [exit, status] : rows) {
        EXPECT_EQ(ExitCodeToProcessStatus(exit), status) << exit;
    }
    // The faults the folding prevents: a wrapped 617 would read as 105 (a
    // blue screen), a wrapped 800 as 32.
    EXPECT_NE(ExitCodeToProcessStatus(ErrorCodeToExitCode(-1864)), ErrorCodeToExitCode(-1976));
    EXPECT_EQ(ExitCodeToProcessStatus(ErrorCodeToExitCode(-1984)), 80);
}

}  // namespace
