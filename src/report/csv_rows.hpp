#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "processes/threads.hpp"
#include "runtime/array.hpp"

namespace tapsift {

// How the CSV rows are cut for the threads; the defaults suit large exports, tests use small ones.
struct CsvSizes {
  // Values of a piece (whole samples, at least one), a quarter of it for texts made value by value.
  std::size_t piece_values = std::size_t{1} << 18;
  // Bytes of a source's samples read at once: whole pieces (at least one), two such groups held.
  std::size_t group_bytes = std::size_t{4} << 20;
  // 0: as many as about 32 MB of pieces allow, at most 4 for texts from a table, else 8.
  unsigned threads = 0;
  platform::ThreadStarter* starter = &platform::system_threads();
};

// The CSV text of the time history `ts` (rows() taps by cols() samples, in memory or read from its
// source), handed to `write` in order: the line "sample,<tap>,<tap>,..." with `tap_texts` (the
// taps' numbers as texts), then one line per column: the sample's 1-based index in the input
// (`first_sample` for the first column, then every `sample_step`-th) and each tap's value as
// CsvValue writes it for `multiplier`. 8- and 16-bit values are copies of a table of their texts
// made once. Pieces of whole samples (a band of columns across all taps, at whole storage units of
// the source) are read a few consecutive pieces at a time, made on a few threads and written in
// order; the first exception of a read or of `write` is passed on, after which nothing more is
// written. `progress(done, total)`,
// when set, after each piece, in values.
void write_csv_rows(const rt::Array& ts, const std::vector<std::string>& tap_texts,
                    std::uint64_t first_sample, std::uint64_t sample_step, double multiplier,
                    const CsvSizes& sizes, const std::function<void(std::string_view)>& write,
                    const std::function<void(std::size_t, std::size_t)>& progress = {});

// The text of a tap number `value` of class `cls` as the CSV header writes it: integers as they
// are, floating-point numbers in their shortest decimal form.
std::string csv_tap_text(rt::ClassId cls, double value);

}  // namespace tapsift
