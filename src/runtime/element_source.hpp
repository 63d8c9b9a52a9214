#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace tapsift::rt {

// Where the elements of an array value come from when they are not held in memory: a two-
// dimensional value (rows() by cols()) whose elements are read from their file when they are
// needed, for instance by an export that writes them as it reads them. A source is immutable and
// may be read from several threads at once; it lives as long as the last value that holds it.
class ElementSource {
 public:
  virtual ~ElementSource() = default;

  // The block of rows [row, row + rows) and columns [col, col + cols) of the value, inside it, as
  // array elements of the value's class into `dst`: row by row (each row's `cols` elements
  // consecutive) when `row_major`, else column by column (the value's own element order). Raises
  // an Error when the elements cannot be read whole (a short read is never taken for data).
  virtual void read(std::uint64_t row, std::uint64_t rows, std::uint64_t col, std::uint64_t cols,
                    void* dst, bool row_major) const = 0;

  // The storage unit the elements are read in (the whole value, or a chunk): reads of whole
  // units, or of whole rows of a unit, are the cheapest.
  virtual std::uint64_t unit_rows() const = 0;
  virtual std::uint64_t unit_cols() const = 0;
  // Whether a read decodes each unit it touches whole (compressed units, kept a while for the
  // reads that come next): a reader that reads narrower parts of units than their columns
  // should read them a column of units at a time, or each unit is decoded again for each part.
  virtual bool decodes_units() const { return false; }
  // Whether the elements are decoded from one stream in row order: reads of bands of rows in
  // increasing order decode it once, while a read of rows before those read last decodes it
  // again from its start (a reader of every row for each band of columns decodes it per band).
  virtual bool streams_rows() const { return false; }

  // For a reader of bands of columns across all rows (a sample of every tap at a time): a
  // source whose storage such bands would decode again for each band, or hold decoded whole
  // (one stream, or units that span every column read), writes its elements, decoded once, to
  // the file `open_file()` gives (a descriptor open for reading and writing, of an empty file,
  // kept open by the caller for as long as the copy is read; called only when a copy is made)
  // and gives a source of the same value that reads them from there as plainly stored
  // elements; this source outlives the copy, whose check_unchanged compares the original's
  // file. nullptr when bands of columns cost no more than reading each element once. Raises an
  // Error when the elements cannot be read or written.
  virtual std::shared_ptr<const ElementSource> decoded_copy(
      const std::function<int()>& open_file) const {
    (void)open_file;
    return nullptr;
  }

  // Raises an Error when the file the elements come from is no longer the file, in the state,
  // the value was planned on (changed, truncated, replaced or gone). A reader calls it before its
  // first read and after its last.
  virtual void check_unchanged() const = 0;
};

}  // namespace tapsift::rt
