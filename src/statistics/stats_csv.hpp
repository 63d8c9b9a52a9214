#pragma once

// Pure computation: the text of a statistics file. No system call, no thread.

#include <cstdint>
#include <span>
#include <string>

#include "statistics/tap_statistics.hpp"

namespace tapsift::statistics {

// The shortest decimal text that reads back as `v` ("0.1", "1e+300", "-0", "inf", "nan").
std::string shortest(double v);

// The header line of a statistics file, with its line end.
inline constexpr const char* kStatsHeader =
    "tap,samples,mean,std,rms,min,max,min_sample,max_sample,at_limits,nan\n";

// The statistics file: the header, then one line per tap in order, `taps[i]` the number of the
// tap whose statistics are `summaries[i]`. The sample columns give the 1-based sample index in
// the file: first_sample + column * step. A tap with no number among its samples has its mean,
// std, rms, extremes and their samples empty.
std::string stats_csv(std::span<const double> taps, std::span<const TapSummary> summaries,
                      std::uint64_t first_sample, std::uint64_t step);

}  // namespace tapsift::statistics
