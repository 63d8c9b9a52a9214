/*
 * Writes doubles in their shortest exact form and builds the whole statistics text in memory, one
 * line per tap.
 */
#include "statistics/stats_csv.hpp"

#include <charconv>

#include "runtime/error.hpp"

namespace tapsift::statistics {

std::string shortest(double v) {
  // The longest shortest form of a double has 24 characters, so 32 suffice. to_chars writes no
  // terminating zero; result.ptr marks the end.
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, v);
  return std::string(text, result.ptr);
}

std::string stats_csv(std::span<const double> taps, std::span<const TapSummary> summaries,
                      std::uint64_t first_sample, std::uint64_t step) {
  if (taps.size() != summaries.size()) {
    rt::raise("Internal error: " + std::to_string(taps.size()) + " tap numbers for " +
              std::to_string(summaries.size()) + " rows of statistics.");
  }
  std::string out = kStatsHeader;
  out.reserve(out.size() + summaries.size() * 120);
  for (std::size_t i = 0; i < summaries.size(); ++i) {
    const TapSummary& s = summaries[i];
    out += shortest(taps[i]);
    out += ',' + std::to_string(s.samples) + ',';
    if (s.samples > 0) {
      for (double v : {s.mean, s.std, s.rms, s.min, s.max}) out += shortest(v) + ',';
      // With first_sample 101 and step 10, column 3 is sample 131.
      out += std::to_string(first_sample + s.min_column * step) + ',';
      out += std::to_string(first_sample + s.max_column * step) + ',';
    } else {
      // Seven commas for the seven empty columns, mean to max_sample, keep at_limits and nan in
      // place.
      out += ",,,,,,,";
    }
    out += std::to_string(s.at_limits) + ',' + std::to_string(s.nan) + '\n';
  }
  return out;
}

}  // namespace tapsift::statistics
