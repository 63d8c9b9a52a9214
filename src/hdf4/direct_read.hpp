#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "files/input_file.hpp"
#include "files/system_calls.hpp"
#include "hdf4/direct_layout.hpp"
#include "processes/threads.hpp"
#include "runtime/element_source.hpp"

namespace tapsift::platform {

// The read of a data set straight from its file's bytes: planned where the gateway says the
// bytes lie (HdfGateway::storage), checked against the file, and made with pread through a
// SystemCalls seam, never through a map of the file (a file truncated under a map would end the
// process with a signal, not with a message).

// A planned read: the block of rows start[0] .. start[0] + edges[0] - 1 and columns start[1] ..
// start[1] + edges[1] - 1 of a data set stored as `layout`.
struct DirectPlan {
  DirectLayout layout;
  std::uint64_t start[2] = {0, 0}, edges[2] = {0, 0};
};

// The layout of a rows-by-cols value of class `cls` stored plainly in one unit, row by row as
// array elements, at `offset` of its file (a value decoded into a file of its own).
DirectLayout plain_array_layout(rt::ClassId cls, std::uint64_t rows, std::uint64_t cols,
                                std::uint64_t offset);

// Whether `layout` is consistent (one offset per unit, and per unit one length when deflated and
// none otherwise; no size 0, no product that overflows) and every unit lies inside a file of
// `file_bytes` bytes.
bool layout_fits(const DirectLayout& layout, std::uint64_t file_bytes);
// Whether layout_fits(plan.layout, file_bytes) and the block lies inside the data set with no
// edge 0.
bool plan_fits(const DirectPlan& plan, std::uint64_t file_bytes);

// The plan of the block `start` + `edges` of a data set stored as `layout` in the open regular
// file `fd` (its size through sys.fstat); nullopt when the plan does not fit that file, so that
// the data set is read another way.
std::optional<DirectPlan> plan_direct_read(SystemCalls& sys, int fd, const DirectLayout& layout,
                                           const std::uint64_t start[2],
                                           const std::uint64_t edges[2]);

// Reads the block of rows [row, row + rows) and columns [col, col + cols) of a data set stored as
// `layout` (checked with layout_fits; the block inside the data set, no edge 0) from the open
// file `fd` into `dst`, as array elements: row by row (each row's `cols` elements consecutive)
// when `row_major`, else in column order. On the calling thread; each read spans at least a
// unit's row of the block where the block allows; a deflated unit is decoded whole. Returns 0, or
// the error of the read that failed (ENODATA when the file ended first: never taken for data;
// EBADMSG when a deflated unit does not decode to exactly its bytes).
int read_block(SystemCalls& sys, int fd, const DirectLayout& layout, std::uint64_t row,
               std::uint64_t rows, std::uint64_t col, std::uint64_t cols, void* dst,
               bool row_major);

// The file as its user named it and the data set, for the messages of a read.
struct DirectNames {
  std::string file;
  std::string data_set;
};

// Reads the whole block of `plan` (checked with plan_fits) into `dst` in column order, in pieces
// of a few MB (of a deflated layout, a unit's part of the block) on a few threads, each piece
// reordered straight into `dst`; every thread is joined before the call returns or raises. The
// threads are as many as platform::thread_count gives, started through `starter`; when fewer
// start, those that did (the calling thread among them) read every piece. A failed read raises
// an Error whose message is `fail` followed by the reason; a deflated unit that does not decode
// to exactly its bytes raises damaged_file_message(names.file, ...) naming the chunk and
// names.data_set.
void read_direct(SystemCalls& sys, int fd, const DirectPlan& plan, void* dst,
                 const std::string& fail, const DirectNames& names,
                 ThreadStarter& starter = system_threads());

// "<file> changed while it was being read; run again."
std::string changed_message(const std::string& file);

// Raises changed_message(file) unless the open file `fd` and the name `file` are both, through
// `sys`, the file in the state `first` (same_version).
void check_same_version(SystemCalls& sys, int fd, const std::string& file, const FileStatus& first);

// The elements of the block of `plan` as a source of an array value of class plan.layout.cls,
// edges[0] by edges[1], read from the file `file` as it was when `first` was taken. Opens the file
// itself (without blocking) and raises changed_message(file) when it is no longer that file in
// that state or does not hold the plan. Reads go through `sys`, which must outlive the source; a
// read that fails raises "Could not read data set <data_set>: <reason>", one that finds the file
// shorter than planned changed_message(file), a deflated unit that does not decode to exactly its
// bytes damaged_file_message(file, ...) naming the chunk. The units of a deflated layout are
// decoded once for all the reads of the source while they are kept (about a row of units, at
// least 8 MB, the least recently used given up first); a unit a read covers whole is decoded for
// that read alone. The units of a row of units a read needs and no thread has are decoded at once
// on a few threads, joined before the read returns; where two rows of units fit in 32 MB, a read
// also starts the decode of the next row of units (in its columns) on a few threads of the
// source's own, which end once it is decoded and are joined by a later read or when the source
// is given up; a read that needs units being decoded so helps decode them rather than wait. A
// unit decoded ahead that does not decode is refused by the reads that need it, as if they had
// decoded it, and by no other. check_unchanged compares the open file and the name with `first`.
std::shared_ptr<const rt::ElementSource> open_direct_source(SystemCalls& sys,
                                                            const std::string& file,
                                                            const FileStatus& first,
                                                            const DirectPlan& plan,
                                                            const std::string& data_set);

// The elements of a rows-by-cols value of class `cls` stored plainly, row by row as array
// elements, at `offset` of the open file `fd` (a time history decoded into a file of its own by
// the load), as a source; `keep` keeps `fd` open for as long as the source lives. The elements
// are the file's own, not another file's: check_unchanged finds nothing to compare.
std::shared_ptr<const rt::ElementSource> open_decoded_file(SystemCalls& sys, int fd,
                                                           std::uint64_t offset, rt::ClassId cls,
                                                           std::uint64_t rows, std::uint64_t cols,
                                                           std::shared_ptr<const void> keep);

}  // namespace tapsift::platform
