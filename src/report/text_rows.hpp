#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "processes/threads.hpp"
#include "report/value_texts.hpp"
#include "runtime/array.hpp"
#include "runtime/element_source.hpp"

namespace tapsift {

// How the rows are cut for the threads; the defaults suit large exports, tests use small ones.
struct TextRowSizes {
  // A piece, the unit a thread formats and writes, holds at least this many values (whole rows:
  // at least one, at most 4096); the default makes every write at least 1 MB, large enough to
  // go to the file without a copy.
  std::size_t piece_values = std::size_t{1} << 18;
  // A group of pieces is gathered from the column-order array row after row at once, so that
  // each cache line of the array is read once or a few times: at most this many bytes of
  // samples, this many pieces, and the rows one cache line of a column holds.
  std::size_t group_bytes = std::size_t{6} << 20;
  std::size_t pieces_per_group = 16;
  // Threads, each holding the piece it made until its turn to write it; 0 means as many as
  // about 8 MB of pieces allow, at least 2, at most the pieces, 8 and what
  // platform::thread_count allows. They are started through `starter` (one that cannot be
  // started is done without).
  unsigned threads = 0;
  platform::ThreadStarter* starter = &platform::system_threads();
  // 8- and 16-bit integer values are written as copies of their texts, made once (the same
  // bytes as the engine's), and so are the ASCII rows of wider classes whose values all fit 16
  // bits, with the int16 texts: kAuto when the array has at least as many values as there are
  // texts.
  enum class ValueTextTable { kAuto, kAlways, kNever } table = ValueTextTable::kAuto;
};

// The pieces of a streamed export hold about this many values: 2 MB of hex text, 4 MB of ASCII,
// so that the writes are large and the threads hand the turn over seldom, while a piece of hex
// text is still in the cache of the thread that made it when it writes it. The pieces in flight
// stay within the streamed export's bound all the same, with fewer threads holding them.
inline constexpr std::size_t kStreamedPieceValues = std::size_t{1} << 19;

// Writes the rows of `ts` (rows() by cols(), column order) in `form`, one line per row, handing
// the text to `write` in order, one piece of whole rows at a time (possibly from another thread);
// `progress(done, total)`, when set, after each piece. A row with no columns is a line end alone;
// no rows, no text. The first exception of `write` is passed on, after which nothing more is
// written.
void write_text_rows(const rt::Array& ts, TextForm form, double multiplier,
                     const TextRowSizes& sizes, const std::function<void(std::string_view)>& write,
                     const std::function<void(std::size_t done, std::size_t total)>& progress = {});

// write_text_rows of the rows-by-cols value of class `cls` whose elements come from `source`
// (rows and cols more than 0), the same bytes: no array of the value is made. Each thread reads
// the rows of its piece, or a part of one long row (more than sizes.piece_values values, cut into
// parts of about one length at whole storage units of the source), as a row-major block and makes
// their text, then writes it when its turn comes. The texts of all threads' pieces and their
// samples stay within a few tens of MB whatever the value's size. Errors of the source's reads are
// passed on as those of write. With `misfits`, each piece's values that 16 bits do not hold exactly
// (fits_16_bit) are counted into it as the piece is made.
void write_source_rows(
    const rt::ElementSource& source, rt::ClassId cls, std::size_t rows, std::size_t cols,
    TextForm form, double multiplier, const TextRowSizes& sizes,
    const std::function<void(std::string_view)>& write,
    const std::function<void(std::size_t done, std::size_t total)>& progress = {},
    std::atomic<std::uint64_t>* misfits = nullptr);

}  // namespace tapsift
