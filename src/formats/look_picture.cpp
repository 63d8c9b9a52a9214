/*
 * Draws the statistics of a set of taps as a PNG: above, a plot with one column per tap; below, a
 * colour map of the range in each cell, taps downwards and samples across. write_look calls
 * look_png, which checks that the inputs agree in size, lets draw_top and draw_bottom paint on one
 * Cairo surface, repacks its pixels as RGB bytes and hands them to encode. The libpng callbacks
 * collect the encoded bytes in a PngState, so the file is written only once the picture is
 * complete. A Cairo context keeps its first error and ignores later drawing, so look_png checks
 * its status once, at the end.
 */
#include "formats/look_picture.hpp"

#include <cairo.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <limits>
#include <memory>

#include "formats/look_libraries.hpp"
#include "formats/whole_file.hpp"
#include "runtime/error.hpp"
#include "statistics/stats_csv.hpp"

namespace tapsift::platform {

namespace {

using statistics::TapSummary;

struct SurfaceDeleter {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextDeleter {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;
using Context = std::unique_ptr<cairo_t, ContextDeleter>;

// Cairo reports failure through the status of the surface it returns, not through a null pointer.
// Each RGB24 pixel is a 32-bit word with red in bits 16 to 23, green in 8 to 15 and blue in 0 to
// 7.
Surface new_surface(int width, int height) {
  Surface s(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height));
  if (cairo_surface_status(s.get()) != CAIRO_STATUS_SUCCESS) {
    rt::raise(std::string("Could not draw the quick look: ") +
              cairo_status_to_string(cairo_surface_status(s.get())));
  }
  return s;
}

void set_colour(cairo_t* cr, Rgb c) {
  cairo_set_source_rgb(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0);
}

void text_at(cairo_t* cr, double x, double y, const std::string& text, double align = 0.0) {
  cairo_text_extents_t extents;
  cairo_text_extents(cr, text.c_str(), &extents);
  cairo_move_to(cr, x - align * extents.x_advance, y);
  cairo_show_text(cr, text.c_str());
}

// The finite range of the scaled extremes; a single value widened to show.
void value_range(std::span<const TapSummary> summaries, double& low, double& high) {
  // The inverted start lets the first finite value set both ends.
  low = std::numeric_limits<double>::infinity(), high = -low;
  for (const TapSummary& s : summaries) {
    if (s.samples == 0) continue;
    // The mean and std band can reach past the extremes: nine samples of 1 and one of 0 have mean
    // 0.9 and std of about 0.3, so the band ends near 1.2.
    for (double v : {s.min, s.max, s.mean - s.std, s.mean + s.std}) {
      if (!std::isfinite(v)) continue;
      low = std::min(low, v), high = std::max(high, v);
    }
  }
  // Still inverted when no finite value was found; -1 to 1 then gives the axis something to show.
  if (!(low <= high)) low = -1, high = 1;
  if (low == high) low -= 1, high += 1;
  // A margin of 4% at each end: a single value of 5 is widened to 4..6 and then to 3.92..6.08.
  const double pad = (high - low) * 0.04;
  low -= pad, high += pad;
}

void draw_top(cairo_t* cr, const LookInput& in) {
  const LookBox b = kLookTop;
  const std::size_t n = in.summaries.size();
  double low = 0, high = 0;
  value_range(in.summaries, low, high);
  // y grows downwards in Cairo, so `low` maps to the bottom edge of the box and `high` to its top.
  const auto y_of = [&](double v) {
    v = std::clamp(v, low, high);
    return b.top + b.height - (v - low) / (high - low) * b.height;
  };
  // The max avoids a division by zero when there are no taps.
  const double w = static_cast<double>(b.width) / std::max<std::size_t>(n, 1);
  const auto x_of = [&](std::size_t i) { return b.left + (i + 0.5) * w; };
  const auto column = [&](std::size_t i, double from, double to) {
    const double y0 = y_of(to), y1 = y_of(from);
    // At least one pixel high, so that a tap with a constant value still shows.
    cairo_rectangle(cr, b.left + i * w, y0, w, std::max(y1 - y0, 1.0));
  };
  // Painted from back to front: the grey extremes, the blue band of mean and std, then the line of
  // means. Another order would hide the narrower shapes.
  cairo_set_source_rgb(cr, 0.82, 0.82, 0.82);
  for (std::size_t i = 0; i < n; ++i) {
    if (in.summaries[i].samples > 0) column(i, in.summaries[i].min, in.summaries[i].max);
  }
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0.62, 0.76, 0.95);
  for (std::size_t i = 0; i < n; ++i) {
    const TapSummary& s = in.summaries[i];
    if (s.samples > 0) column(i, s.mean - s.std, s.mean + s.std);
  }
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0.05, 0.15, 0.55);
  cairo_set_line_width(cr, 1.2);
  // False after a tap without samples or with a mean that is not finite: the line breaks there,
  // and the next usable tap starts a new piece.
  bool drawing = false;
  for (std::size_t i = 0; i < n; ++i) {
    const TapSummary& s = in.summaries[i];
    if (s.samples == 0 || !std::isfinite(s.mean)) {
      drawing = false;
      continue;
    }
    // One point makes no visible line, so a lone tap gets a dash half as wide as its column.
    if (n == 1) {
      cairo_move_to(cr, x_of(i) - w / 4, y_of(s.mean));
      cairo_line_to(cr, x_of(i) + w / 4, y_of(s.mean));
    } else if (drawing) {
      cairo_line_to(cr, x_of(i), y_of(s.mean));
    } else {
      cairo_move_to(cr, x_of(i), y_of(s.mean));
    }
    drawing = true;
  }
  cairo_stroke(cr);

  // The marks of dead, saturated and NaN taps, each kind in its strip, drawn without blending.
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  // The index is the kind throughout: 0 dead, 1 saturated, 2 NaN. The tests for `marked` and the
  // legend names below follow the same order.
  const Rgb colours[3] = {kDeadColour, kSaturatedColour, kNaNColour};
  for (int kind = 0; kind < 3; ++kind) {
    set_colour(cr, colours[kind]);
    const double y = b.top + b.height + kind * kMarkerStrip + 1;
    for (std::size_t i = 0; i < n; ++i) {
      const TapSummary& s = in.summaries[i];
      // A tap is dead when it has samples and their std is exactly 0; a single sample at the
      // limits or a single NaN is enough for the other two. The tests are independent, so one tap
      // can be marked in several strips.
      const bool marked = kind == 0   ? s.samples > 0 && s.std == 0
                          : kind == 1 ? s.at_limits > 0
                                      : s.nan > 0;
      if (!marked) continue;
      // The apex sits on a pixel centre, so that without blending the triangles come out alike
      // wherever their columns fall.
      const double x = std::floor(x_of(i)) + 0.5;
      cairo_move_to(cr, x, y);
      cairo_line_to(cr, x + 4, y + kMarkerStrip - 2);
      cairo_line_to(cr, x - 4, y + kMarkerStrip - 2);
      cairo_close_path(cr);
    }
    cairo_fill(cr);
  }
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);

  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_set_line_width(cr, 1);
  // A stroke one pixel wide and centred half a pixel outside the box covers whole pixels, so the
  // frame is sharp and hides none of the plot.
  cairo_rectangle(cr, b.left - 0.5, b.top - 0.5, b.width + 1, b.height + 1);
  cairo_stroke(cr);
  cairo_set_font_size(cr, 12);
  for (int k = 0; k <= 4; ++k) {
    // Five labels at the quarters of the axis, rounded to four decimals: 0.123456 is shown as
    // 0.1235.
    const double v = low + (high - low) * k / 4;
    text_at(cr, b.left - 6, y_of(v) + 4, statistics::shortest(std::round(v * 1e4) / 1e4), 1.0);
  }
  const std::size_t labels = std::min<std::size_t>(n, 12);
  const double label_y = b.top + b.height + 3 * kMarkerStrip + 14;
  for (std::size_t k = 0; k < labels; ++k) {
    // Spreads the labels evenly, the first and last tap included: 100 taps get labels at 0, 9, 18
    // and so on to 99. A single label is handled apart, as labels - 1 would divide by zero.
    const std::size_t i = labels == 1 ? 0 : k * (n - 1) / (labels - 1);
    text_at(cr, x_of(i), label_y, statistics::shortest(in.taps[i]), 0.5);
  }
  text_at(cr, b.left - 6, label_y, "tap", 1.0);
  text_at(cr, b.left + b.width + 8, b.top + 12, "min/max");
  text_at(cr, b.left + b.width + 8, b.top + 28, "mean \xc2\xb1 std");
  const char* names[3] = {"dead", "saturated", "NaN"};
  for (int kind = 0; kind < 3; ++kind) {
    set_colour(cr, colours[kind]);
    const double x = b.left + b.width + 12, y = b.top + 50 + kind * 16;
    cairo_move_to(cr, x, y - 9);
    cairo_line_to(cr, x + 4, y - 1);
    cairo_line_to(cr, x - 4, y - 1);
    cairo_close_path(cr);
    cairo_fill(cr);
    text_at(cr, x + 9, y, names[kind]);
  }
}

void draw_bottom(cairo_t* cr, const LookInput& in) {
  const LookBox b = kLookBottom;
  const statistics::TimeHistoryStatistics& st = *in.stats;
  const std::size_t rows = st.rows(), cells = st.cells();
  // The absolute value, since a negative multiplier would turn the ranges negative.
  const double scale = std::fabs(in.multiplier);
  // Each pixel row's ranges, one per cell: the smallest of the taps it merges; NaN for none.
  std::vector<double> ranges(static_cast<std::size_t>(b.height) * cells,
                             std::numeric_limits<double>::quiet_NaN());
  for (int y = 0; y < b.height && rows > 0 && cells > 0; ++y) {
    // Shares the taps among the pixel rows. With a height of 400 and 1000 taps, y = 1 merges taps
    // 2, 3 and 4; with 100 taps, y = 0 to 3 all show tap 0, and the max below keeps at least one
    // tap in each share.
    std::size_t first = static_cast<std::size_t>(y) * rows / b.height;
    std::size_t last = std::max(first + 1, static_cast<std::size_t>(y + 1) * rows / b.height);
    for (std::size_t r = first; r < last; ++r) {
      for (std::size_t c = 0; c < cells; ++c) {
        const float lo = st.cell_min(r, c), hi = st.cell_max(r, c);
        if (std::isnan(lo)) continue;
        // Subtracted in double, because the difference of two large floats can overflow a float.
        double range = (static_cast<double>(hi) - lo) * scale;
        // NaN is reserved in `ranges` for a cell without numbers, so a range that is infinite or
        // undefined is stored as the largest double.
        if (!std::isfinite(range)) range = std::numeric_limits<double>::max();
        double& at = ranges[static_cast<std::size_t>(y) * cells + c];
        // The smallest range wins, so a dead tap stays visible when it shares a pixel row with
        // noisy ones.
        if (std::isnan(at) || range < at) at = range;
      }
    }
  }
  // The scale's top: the 99th percentile of the ranges, so that a spike (above it, at the top
  // colour) does not press the ordinary noise down to the colour of a dead tap; the largest
  // range when that percentile is 0.
  std::vector<double> finite;
  finite.reserve(ranges.size());
  for (double v : ranges) {
    // The largest double stands for a range that is not finite and would distort the scale.
    if (!std::isnan(v) && v < std::numeric_limits<double>::max()) finite.push_back(v);
  }
  double top = 0;
  bool clipped = false;
  if (!finite.empty()) {
    // With 200 ranges the index is 199 * 99 / 100 = 197, so two values rank above it. nth_element
    // puts the right value there without sorting the rest, and the vector's order does not matter
    // afterwards.
    const auto at = finite.begin() + static_cast<std::ptrdiff_t>((finite.size() - 1) * 99 / 100);
    std::nth_element(finite.begin(), at, finite.end());
    top = *at;
    const double largest = *std::max_element(finite.begin(), finite.end());
    if (top == 0) top = largest;
    // Tested after top may have become the largest range, so it is true only when some finite
    // range lies above the scale; the label of the scale's top then gets a sign in front.
    clipped = largest > top;
  }
  // No finite range, or all of them 0: any positive top avoids dividing by zero below.
  if (top == 0) top = 1;
  Surface image = new_surface(b.width, b.height);
  // Cairo needs a flush before its pixels are touched directly, and cairo_surface_mark_dirty once
  // they have been changed.
  cairo_surface_flush(image.get());
  unsigned char* data = cairo_image_surface_get_data(image.get());
  // In bytes, and possibly more than width * 4, so each line is found through it.
  const int stride = cairo_image_surface_get_stride(image.get());
  // The scale in 1024 steps, made once.
  constexpr int kSteps = 1024;
  // One entry more than the steps, so that a ratio of exactly 1 has its own: a ratio of 0.5 takes
  // entry 512 and 1 takes entry 1024.
  std::uint32_t scale_pixels[kSteps + 1];
  for (int i = 0; i <= kSteps; ++i) {
    const Rgb c = look_colour(static_cast<double>(i) / kSteps);
    scale_pixels[i] = (std::uint32_t{c.r} << 16) | (std::uint32_t{c.g} << 8) | c.b;
  }
  const auto packed = [](Rgb c) {
    return (std::uint32_t{c.r} << 16) | (std::uint32_t{c.g} << 8) | c.b;
  };
  const std::uint32_t no_number = packed(kNoNumberColour), over = packed(kOverColour);
  for (int y = 0; y < b.height; ++y) {
    auto* line = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    for (int x = 0; x < b.width; ++x) {
      std::uint32_t pixel = no_number;
      // Without cells `ranges` is empty and must not be indexed.
      if (cells > 0) {
        const std::size_t cell = static_cast<std::size_t>(x) * cells / b.width;
        const double v = ranges[static_cast<std::size_t>(y) * cells + cell];
        // Comparisons with NaN are false, so an empty cell passes both tests and keeps the colour
        // for no number. A range above top but within the limit is cut to the last step of the
        // scale.
        if (v > kLookOverScale * top) {
          pixel = over;
        } else if (!std::isnan(v)) {
          pixel = scale_pixels[std::lround(std::min(v / top, 1.0) * kSteps)];
        }
      }
      line[x] = pixel;
    }
  }
  cairo_surface_mark_dirty(image.get());
  cairo_set_source_surface(cr, image.get(), b.left, b.top);
  cairo_paint(cr);

  // The colour scale.
  const int bar_left = b.left + b.width + 20;
  for (int y = 0; y < b.height; ++y) {
    // Divided by height - 1 so that the first line shows exactly 1 and the last exactly 0.
    set_colour(cr, look_colour(1.0 - static_cast<double>(y) / (b.height - 1)));
    cairo_rectangle(cr, bar_left, b.top + y, 20, 1);
    cairo_fill(cr);
  }
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_set_font_size(cr, 12);
  text_at(cr, bar_left + 24, b.top + 10,
          (clipped ? "\xe2\x89\xa5 " : "") + statistics::shortest(top));
  text_at(cr, bar_left + 24, b.top + b.height, "0");
  text_at(cr, bar_left - 2, b.top - 8, "range");
  set_colour(cr, kOverColour);
  cairo_rectangle(cr, bar_left, b.top + b.height + 6, 20, 10);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0, 0, 0);
  text_at(cr, bar_left + 24, b.top + b.height + 16,
          "> " + statistics::shortest(kLookOverScale * top));
  cairo_set_line_width(cr, 1);
  cairo_rectangle(cr, b.left - 0.5, b.top - 0.5, b.width + 1, b.height + 1);
  cairo_stroke(cr);
  const std::size_t cols = st.cols();
  if (cols > 0) {
    text_at(cr, b.left, b.top + b.height + 16, "sample " + std::to_string(in.first_sample));
    // The number of the last column's sample: starting at 1 with a step of 10, 50 columns end at 1
    // + 49 * 10 = 491.
    text_at(cr, b.left + b.width, b.top + b.height + 16,
            std::to_string(in.first_sample + (cols - 1) * in.step), 1.0);
  }
  if (rows > 0) {
    // look_png has checked that there are as many taps as rows, so both indices are valid.
    text_at(cr, b.left - 6, b.top + 12, statistics::shortest(in.taps[0]), 1.0);
    text_at(cr, b.left - 6, b.top + b.height, statistics::shortest(in.taps[rows - 1]), 1.0);
  }
}

// libpng's errors: the message kept, then back to the setjmp of encode().
struct PngState {
  std::vector<unsigned char> bytes;
  std::string error;
};

// libpng does not expect its error handler to return. The message is copied first, because the
// jump leaves the libpng call that supplied it.
void on_png_error(png_structp png, png_const_charp message) {
  static_cast<PngState*>(png_get_error_ptr(png))->error = message;
  png_longjmp(png, 1);
}
// Empty on purpose: without a handler libpng prints its warnings to stderr.
void on_png_warning(png_structp, png_const_charp) {}
void on_png_write(png_structp png, png_bytep data, png_size_t length) {
  auto* state = static_cast<PngState*>(png_get_io_ptr(png));
  state->bytes.insert(state->bytes.end(), data, data + length);
}
// Has to be given although there is nothing to flush: in place of a null function libpng uses its
// own, which takes the io pointer for a FILE*.
void on_png_flush(png_structp) {}

// The RGB rows at `rgb` (height rows of width * 3 bytes) as a PNG, zlib level 1, unfiltered:
// fast, and for a picture of plots and noise no larger than filtered rows. Returns false with
// state.error set when libpng fails. No object with a destructor lives across the setjmp.
bool encode(const unsigned char* rgb, int width, int height, PngState& state) {
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, on_png_error, on_png_warning);
  if (png == nullptr) {
    state.error = "out of memory";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  // setjmp returns 0 at first; when on_png_error jumps back it returns non-zero and this branch
  // cleans up, with the message already in state.error. That text is empty only when the info
  // structure could not be created.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    if (state.error.empty()) state.error = "out of memory";
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &state, on_png_write, on_png_flush);
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  // libpng needs the header set before png_write_info, then exactly `height` rows from the top
  // down, then png_write_end.
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
               PNG_FILTER_TYPE_BASE);
  png_write_info(png, info);
  for (int y = 0; y < height; ++y) {
    png_write_row(png, rgb + static_cast<std::size_t>(y) * width * 3);
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

Rgb look_colour(double t) {
  // Viridis at nine points, linearly between them.
  static constexpr Rgb kRamp[] = {{68, 1, 84},    {71, 44, 122},  {59, 81, 139},
                                  {44, 113, 142}, {33, 144, 141}, {39, 173, 129},
                                  {92, 200, 99},  {170, 220, 50}, {253, 231, 37}};
  constexpr int kLast = sizeof kRamp / sizeof kRamp[0] - 1;
  // Written as a negation so that NaN, like zero and negative values, takes the first colour.
  if (!(t > 0)) return kRamp[0];
  // Returned here so that k + 1 below never runs past the table.
  if (t >= 1) return kRamp[kLast];
  // For t = 0.3, at is 0.3 * 8 = 2.4, so the colour lies 0.4 of the way from entry 2 to entry 3:
  // red 59 - 6 = 53, green 81 + 12.8 rounded to 94, blue 139 + 1.2 rounded to 140.
  const double at = t * kLast;
  const int k = static_cast<int>(at);
  const double f = at - k;
  const auto mix = [f](std::uint8_t a, std::uint8_t b) {
    return static_cast<std::uint8_t>(std::lround(a + (b - a) * f));
  };
  return {mix(kRamp[k].r, kRamp[k + 1].r), mix(kRamp[k].g, kRamp[k + 1].g),
          mix(kRamp[k].b, kRamp[k + 1].b)};
}

std::vector<unsigned char> look_png(const LookInput& input) {
  // The drawing functions index taps, summaries and rows by the same number without further
  // checks.
  if (input.stats == nullptr || input.taps.size() != input.summaries.size() ||
      input.summaries.size() != input.stats->rows()) {
    rt::raise("Internal error: the quick look was given statistics of another size.");
  }
  Surface surface = new_surface(kLookWidth, kLookHeight);
  {
    // The context lives only in this block, so it is released before the surface's pixels are
    // read.
    Context cr(cairo_create(surface.get()));
    cairo_set_source_rgb(cr.get(), 1, 1, 1);
    cairo_paint(cr.get());
    cairo_select_font_face(cr.get(), "sans-serif", CAIRO_FONT_SLANT_NORMAL,
                           CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_source_rgb(cr.get(), 0, 0, 0);
    cairo_set_font_size(cr.get(), 18);
    text_at(cr.get(), kLookWidth / 2.0, kLookTitleBaseline, input.title, 0.5);
    draw_top(cr.get(), input);
    draw_bottom(cr.get(), input);
    if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) {
      rt::raise(std::string("Could not draw the quick look: ") +
                cairo_status_to_string(cairo_status(cr.get())));
    }
  }
  cairo_surface_flush(surface.get());
  const unsigned char* data = cairo_image_surface_get_data(surface.get());
  const int stride = cairo_image_surface_get_stride(surface.get());
  std::vector<unsigned char> rgb(static_cast<std::size_t>(kLookWidth) * kLookHeight * 3);
  for (int y = 0; y < kLookHeight; ++y) {
    const auto* line =
        reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    unsigned char* out = rgb.data() + static_cast<std::size_t>(y) * kLookWidth * 3;
    for (int x = 0; x < kLookWidth; ++x) {
      // Shifting the whole word gives the same channels on either byte order, and the unused upper
      // byte is dropped.
      out[3 * x] = static_cast<unsigned char>(line[x] >> 16);
      out[3 * x + 1] = static_cast<unsigned char>(line[x] >> 8);
      out[3 * x + 2] = static_cast<unsigned char>(line[x]);
    }
  }
  PngState state;
  state.bytes.reserve(std::size_t{1} << 20);
  if (!encode(rgb.data(), kLookWidth, kLookHeight, state)) {
    rt::raise("Could not encode the quick look as PNG: " + state.error);
  }
  // A member is not moved implicitly on return, so without std::move the whole PNG would be
  // copied.
  return std::move(state.bytes);
}

void write_look(const LookInput& input, const std::string& file_name, SystemCalls& sys) {
  // Drawn and encoded in full first, so an error in either leaves the file at file_name untouched.
  const std::vector<unsigned char> png = look_png(input);
  write_whole_file(file_name, png.data(), png.size(), sys);
}

}  // namespace tapsift::platform
