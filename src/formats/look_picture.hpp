#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "files/system_calls.hpp"
#include "statistics/tap_statistics.hpp"

namespace tapsift::platform {

// The quick look at a time history: a PNG picture of kLookWidth by kLookHeight pixels.
// - The title (kLookTitleBaseline): the test name and the file.
// - Top, in the box kLookTop: each tap's min/max envelope (light grey), its mean ± std band
//   (light blue) and its mean (dark blue), taps across in row order (tap i of n at x = left +
//   (i + 0.5) * width / n), the scaled value up; under the box a triangle for each dead tap
//   (std 0, kDeadColour), saturated tap (samples at the limits, kSaturatedColour) and tap with
//   NaNs (kNaNColour), each kind in its own strip of kMarkerStrip pixels; tap numbers below.
// - Bottom, in the box kLookBottom: the time history as an image, taps down (row order) and
//   samples across, each pixel coloured by the scaled range (max - min) of the samples it covers
//   on the colour scale look_colour (0 at the scale's bottom, the 99th percentile of the pixels'
//   ranges at its top, larger ones at the top colour, shown beside the image with its values),
//   a range above kLookOverScale times the scale's top (a spike, a step) in kOverColour;
//   kNoNumberColour where a pixel covers only NaNs. With more taps than the box has pixel rows, a
//   pixel row shows the smallest range of the taps it merges, so that a dead tap still shows.
struct LookBox {
  int left, top, width, height;
};
inline constexpr int kLookWidth = 1600, kLookHeight = 900;
inline constexpr int kLookTitleBaseline = 30;
inline constexpr LookBox kLookTop = {90, 50, 1400, 340};
inline constexpr LookBox kLookBottom = {90, 480, 1400, 380};
inline constexpr int kMarkerStrip = 9;  // the dead, saturated, NaN strips start at top + height
struct Rgb {
  std::uint8_t r, g, b;
};
inline constexpr Rgb kDeadColour = {220, 0, 0};
inline constexpr Rgb kSaturatedColour = {255, 140, 0};
inline constexpr Rgb kNaNColour = {200, 0, 200};
inline constexpr Rgb kNoNumberColour = {128, 128, 128};
inline constexpr Rgb kOverColour = {255, 0, 0};
inline constexpr double kLookOverScale = 4;

// The colour of the scale at t in [0, 1] (a viridis-like ramp: dark blue to yellow).
Rgb look_colour(double t);

// What the picture shows.
struct LookInput {
  std::string title;
  std::span<const double> taps;                       // the tap numbers, one per row
  std::span<const statistics::TapSummary> summaries;  // scaled, one per row
  const statistics::TimeHistoryStatistics* stats;     // the cells' ranges, unscaled
  double multiplier;                                  // the scale of the cells' ranges
  std::uint64_t first_sample = 1, step = 1;           // sample index of column c: first + c * step
};

// The picture as PNG bytes (libpng, a fast compression level).
std::vector<unsigned char> look_png(const LookInput& input);

// Writes look_png(input) as `file_name` through `sys`; it appears only when whole, replacing an
// earlier file. A failure raises an Error naming the file.
void write_look(const LookInput& input, const std::string& file_name, SystemCalls& sys);

// "Cairo <version> (run time)" and "libpng <version> (run time)", each with its line end, opening
// the libraries (which only a quick look opens otherwise); for one that cannot be opened,
// "<name> not loaded: <why>".
std::string look_library_versions();

}  // namespace tapsift::platform
