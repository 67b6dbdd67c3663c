/*
 * Converts engine error codes to exit codes through a table of runs, where each run maps
 * consecutive error codes low..high onto consecutive exit codes starting at its exit. It also
 * folds exit codes into an 8-bit process status. ErrorCodeToExitCode scans the table in order,
 * then two separate runs, and returns 4 when nothing matches; both functions are lookups over
 * constant tables.
 */
#include "app/exit_codes.h"

#include <array>
#include <utility>

namespace QOZ {

namespace {

// A run of consecutive error codes low..high mapped, in the same order, to
// consecutive exit codes starting at `exit`.
struct Run {
    // Bounds are inclusive and low is never above high in any row, so a single-code run has low
    // equal to high.
    int32_t low;
    int32_t high;
    int32_t exit;
};

// The first matching run wins. Example: -1972 lies in {-1973, -1971, 115} and gives 115 + 1 = 116,
// and -1870 in {-1881, -1857, 600} gives 611. Several rows share an exit, e.g. -998 and -993 both
// give 300.
constexpr std::array<Run, 36> kRuns = {{
    {-2000, -2000, 0},   // APP_ASKED_TO_QUIT
    {-1892, -1892, 0},   // WINDOW_CLOSED
    {-1998, -1998, 2},   // APP_INVALID_ARGUMENTS
    {-1987, -1987, 3},   // CLIENT_INIT_FAILED
    {-1986, -1986, 5},   // CLIENT_REGISTER_SESSIONS_FAILED
    {-1997, -1997, 10},  // COMCHAN_FAILED_TO_INITIALIZE
    {-1981, -1981, 100},
    {-1979, -1979, 101},
    {-1983, -1982, 103},
    {-1976, -1974, 105},
    {-1970, -1970, 108},
    {-1966, -1965, 109},
    {-1964, -1962, 112},
    {-1973, -1971, 115},
    {-1969, -1967, 118},
    {-1961, -1957, 121},
    {-1980, -1980, 126},
    {-1955, -1955, 200},  // CTRLCHAN_VERSION_TOO_OLD
    {-1956, -1956, 205},  // CTRLCHAN_AUTH_FAILED
    {-1952, -1950, 206},
    {-1948, -1939, 500},
    {-1949, -1949, 510},
    {-998, -998, 300},
    {-993, -993, 300},
    {-987, -987, 300},
    {-985, -985, 300},
    {-997, -997, 301},
    {-996, -996, 301},
    {-1896, -1896, 302},  // VIDEO_CONFIGURATION_NOT_SUPPORTED
    {-1890, -1890, 303},  // WINDOW_CREATION_FAILED
    {-1894, -1894, 304},  // VIDEO_RENDERER_CREATION_FAILED
    {-1881, -1857, 600},  // the start-up time-out family
    {-1854, -1851, 625},
    {-1842, -1838, 629},
    {-1856, -1855, 634},
    {-1850, -1843, 636},
}};

// Checked only after kRuns: -1836 gives 701 and -1984 gives 800.
constexpr Run kUnreachable = {-1837, -1835, 700};
constexpr Run kChannelManager = {-1984, -1984, 800};
constexpr int32_t kUnlisted = 4;

constexpr bool InRun(const Run& run, int32_t code) {
    return code >= run.low && code <= run.high;
}

}  // namespace

int32_t ErrorCodeToExitCode(int32_t errorCode) {
    for (const Run& run : kRuns) {
        if (InRun(run, errorCode)) {
            // The offset from low keeps the order of the run, so a single-code run always gives
            // exactly its exit.
            return run.exit + (errorCode - run.low);
        }
    }
    for (const Run& run : {kUnreachable, kChannelManager}) {
        if (InRun(run, errorCode)) {
            return run.exit + (errorCode - run.low);
        }
    }
    return kUnlisted;
}

int32_t ExitCodeToProcessStatus(int32_t exitCode) {
    static constexpr std::array<std::pair<std::pair<int32_t, int32_t>, int32_t>, 5> kFamilies = {{
        {{300, 304}, 30},
        {{500, 510}, 50},
        {{600, 643}, 60},
        {{700, 702}, 70},
        {{800, 800}, 80},
    }};
    // Codes 0 to 255 pass unchanged, which covers every table exit from 0 to 208. Above that the
    // families fold, e.g. 617 gives 60; a negative code or one outside every family, e.g. 900,
    // gives 4.
    if (exitCode >= 0 && exitCode <= 255) {
        return exitCode;
    }
    for (const auto& [range, status] : kFamilies) {
        if (exitCode >= range.first && exitCode <= range.second) {
            return status;
        }
    }
    return kUnlisted;
}

}  // namespace QOZ
