#include "hdf4/direct_read.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/error.hpp"
#include "support/error_of.hpp"
#include "support/faulty_system_calls.hpp"
#include "support/temp_dir.hpp"

namespace {

using tapsift::platform::DirectLayout;
using tapsift::platform::DirectPlan;
using tapsift::platform::FileStatus;
using tapsift::platform::system_calls;
using tapsift::testing::FaultySystemCalls;
using tapsift::testing::TempDir;
using Kind = FaultySystemCalls::Kind;

std::int16_t value_at(std::uint64_t r, std::uint64_t c) {
  return static_cast<std::int16_t>(r * 1000 + c);
}

// The layout of a rows-by-cols int16 data set, big-endian, in units of unit_rows by unit_cols.
DirectLayout int16_units(std::uint64_t rows, std::uint64_t cols, std::uint64_t unit_rows,
                         std::uint64_t unit_cols) {
  DirectLayout l;
  l.cls = tapsift::rt::ClassId::kInt16;
  l.rows = rows;
  l.cols = cols;
  l.unit_rows = unit_rows;
  l.unit_cols = unit_cols;
  l.elements = {2, 2, true};
  return l;
}

// The big-endian bytes of unit `u` of `l` (value_at of each element, edge units whole).
std::string unit_bytes(const DirectLayout& l, std::uint64_t u) {
  std::string bytes;
  const std::uint64_t r0 = u / l.grid_cols() * l.unit_rows, c0 = u % l.grid_cols() * l.unit_cols;
  for (std::uint64_t i = 0; i < l.unit_rows; ++i) {
    for (std::uint64_t j = 0; j < l.unit_cols; ++j) {
      const auto v = static_cast<std::uint16_t>(value_at(r0 + i, c0 + j));
      bytes.push_back(static_cast<char>(v >> 8));
      bytes.push_back(static_cast<char>(v & 0xFF));
    }
  }
  return bytes;
}

// A file holding a rows-by-cols int16 data set, big-endian, in units of unit_rows by unit_cols
// (edge units stored whole), the units in reverse order after a few bytes of something else; its
// layout.
DirectLayout write_units(const std::string& name, std::uint64_t rows, std::uint64_t cols,
                         std::uint64_t unit_rows, std::uint64_t unit_cols) {
  DirectLayout l = int16_units(rows, cols, unit_rows, unit_cols);
  const std::uint64_t units = l.grid_rows() * l.grid_cols();
  std::string bytes(7, '#');
  l.unit_offsets.resize(units);
  for (std::uint64_t u = units; u-- > 0;) {
    l.unit_offsets[u] = bytes.size();
    bytes += unit_bytes(l, u);
  }
  bytes += "tail";
  tapsift::testing::write_file(name, bytes);
  return l;
}

// The block's values as read_block gives them.
std::vector<std::int16_t> expected(std::uint64_t r0, std::uint64_t n, std::uint64_t c0,
                                   std::uint64_t m, bool row_major) {
  std::vector<std::int16_t> out(n * m);
  for (std::uint64_t i = 0; i < n; ++i) {
    for (std::uint64_t j = 0; j < m; ++j) {
      out[row_major ? i * m + j : i + j * n] = value_at(r0 + i, c0 + j);
    }
  }
  return out;
}

struct Block {
  const char* what;
  std::uint64_t r0, n, c0, m;
};

// Every block, in either order, of a data set stored whole and in chunks whose edges the
// blocks cross; the threaded read of a plan gives the same.
TEST(DirectRead, ReadsAnyBlockInEitherOrder) {
  const struct {
    const char* what;
    std::uint64_t unit_rows, unit_cols;
  } layouts[] = {{"one unit", 10, 11}, {"chunks of 3 by 4", 3, 4}, {"chunks of 1 by 11", 1, 11}};
  const Block blocks[] = {
      {"whole", 0, 10, 0, 11},         {"one element", 4, 1, 5, 1},
      {"one row", 7, 1, 0, 11},        {"odd offsets across chunk edges", 2, 5, 3, 6},
      {"the far corner", 9, 1, 10, 1}, {"last rows, last columns", 8, 2, 7, 4},
  };
  TempDir dir;
  for (const auto& layout : layouts) {
    const std::string name = dir.file(layout.what);
    const DirectLayout l = write_units(name, 10, 11, layout.unit_rows, layout.unit_cols);
    const int fd = open(name.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    for (const Block& b : blocks) {
      for (bool row_major : {true, false}) {
        std::vector<std::int16_t> got(b.n * b.m, -1);
        EXPECT_EQ(tapsift::platform::read_block(system_calls(), fd, l, b.r0, b.n, b.c0, b.m,
                                                got.data(), row_major),
                  0);
        EXPECT_EQ(got, expected(b.r0, b.n, b.c0, b.m, row_major))
            << layout.what << ", " << b.what << (row_major ? ", row-major" : ", column order");
      }
      const std::uint64_t start[2] = {b.r0, b.c0}, edges[2] = {b.n, b.m};
      const std::optional<DirectPlan> plan =
          tapsift::platform::plan_direct_read(system_calls(), fd, l, start, edges);
      ASSERT_TRUE(plan.has_value()) << layout.what << ", " << b.what;
      std::vector<std::int16_t> got(b.n * b.m, -1);
      tapsift::platform::read_direct(system_calls(), fd, *plan, got.data(),
                                     "fail: ", {"f.hdf", "d"});
      EXPECT_EQ(got, expected(b.r0, b.n, b.c0, b.m, false))
          << layout.what << ", " << b.what << ", threaded";
    }
    close(fd);
  }
}

// A plan the file cannot hold is no plan: the data set is then read another way.
TEST(DirectRead, APlanOutsideTheFileOrTheDataSetIsRefused) {
  TempDir dir;
  const std::string name = dir.file("f");
  const DirectLayout good = write_units(name, 4, 5, 2, 2);
  const int fd = open(name.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const std::uint64_t whole[2][2] = {{0, 0}, {4, 5}};
  const struct {
    const char* what;
    std::function<void(DirectLayout&)> change;
    std::uint64_t start[2], edges[2];
  } cases[] = {
      {"a unit past the end of the file",
       [](DirectLayout& l) { l.unit_offsets.back() += 1000; },
       {0, 0},
       {4, 5}},
      {"an offset too few", [](DirectLayout& l) { l.unit_offsets.pop_back(); }, {0, 0}, {4, 5}},
      {"a unit of no size", [](DirectLayout& l) { l.unit_cols = 0; }, {0, 0}, {4, 5}},
      {"a block beyond the data set", [](DirectLayout&) {}, {1, 0}, {4, 5}},
      {"an empty block", [](DirectLayout&) {}, {0, 0}, {0, 5}},
      {"lengths of units stored as they are",
       [](DirectLayout& l) { l.unit_lengths.assign(l.unit_offsets.size(), 8); },
       {0, 0},
       {4, 5}},
      {"deflated, a length too few",
       [](DirectLayout& l) {
         l.deflated = true;
         l.unit_lengths.assign(l.unit_offsets.size() - 1, 8);
       },
       {0, 0},
       {4, 5}},
      {"deflated, a stream past the end of the file",
       [](DirectLayout& l) {
         l.deflated = true;
         l.unit_lengths.assign(l.unit_offsets.size(), 8);
         l.unit_lengths.back() = 1000;
       },
       {0, 0},
       {4, 5}},
  };
  ASSERT_TRUE(tapsift::platform::plan_direct_read(system_calls(), fd, good, whole[0], whole[1])
                  .has_value());
  for (const auto& c : cases) {
    DirectLayout l = good;
    c.change(l);
    EXPECT_FALSE(
        tapsift::platform::plan_direct_read(system_calls(), fd, l, c.start, c.edges).has_value())
        << c.what;
  }
  close(fd);
}

DirectPlan whole_plan(const DirectLayout& l) {
  DirectPlan plan;
  plan.layout = l;
  plan.edges[0] = l.rows;
  plan.edges[1] = l.cols;
  return plan;
}

std::string read_error(const tapsift::rt::ElementSource& source, std::vector<std::int16_t>& got,
                       bool row_major) {
  try {
    source.read(0, 6, 0, 9, got.data(), row_major);
  } catch (const tapsift::rt::Error& e) {
    return e.what();
  }
  return "";
}

// Each fault of the read seam under a source fails on the fault it names, or is read through.
TEST(DirectRead, TheSourceFailsOnTheFaultItMeets) {
  TempDir dir;
  const std::string name = dir.file("run 1.hdf");
  // Chunks of 2 by 3: every row of the block is read in three calls, so faults at later calls
  // meet a read in the middle of the block.
  const DirectLayout l = write_units(name, 6, 9, 2, 3);
  const FileStatus first = system_calls().stat(name);
  const std::string changed = name + " changed while it was being read; run again.";
  const struct {
    const char* what;
    int at_call;
    std::int64_t result;
    bool once;
    std::string error;  // empty: the values read whole
  } cases[] = {
      {"EINTR at the fifth call is retried", 5, -EINTR, true, ""},
      {"a short read that advances is continued", 4, 1, true, ""},
      {"a read that does not advance is the file changed, never zeros", 7, 0, false, changed},
      {"EIO at the third call", 3, -EIO, false,
       "Could not read data set Time_Series: Input/output error"},
      {"ENOMEM at the last call", 18, -ENOMEM, true,
       "Could not read data set Time_Series: Cannot allocate memory"},
  };
  for (const auto& c : cases) {
    for (bool row_major : {true, false}) {
      FaultySystemCalls sys(Kind::kRead, c.at_call, c.result, c.once);
      const auto source =
          tapsift::platform::open_direct_source(sys, name, first, whole_plan(l), "Time_Series");
      std::vector<std::int16_t> got(6 * 9, -1);
      EXPECT_EQ(read_error(*source, got, row_major), c.error) << c.what;
      if (c.error.empty()) {
        EXPECT_EQ(got, expected(0, 6, 0, 9, row_major)) << c.what;
      }
    }
  }
}

// `plain` as one zlib stream.
std::string deflated(const std::string& plain) {
  uLongf length = compressBound(plain.size());
  std::string packed(length, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(packed.data()), &length,
                      reinterpret_cast<const Bytef*>(plain.data()), plain.size(), 1),
            Z_OK);
  packed.resize(length);
  return packed;
}

// A file holding a rows-by-cols int16 data set deflated as one stream, big-endian, after a few
// bytes of something else; its layout.
DirectLayout write_stream(const std::string& name, std::uint64_t rows, std::uint64_t cols) {
  DirectLayout l;
  l.cls = tapsift::rt::ClassId::kInt16;
  l.rows = l.unit_rows = rows;
  l.cols = l.unit_cols = cols;
  l.elements = {2, 2, true};
  l.deflated = true;
  std::string plain;
  for (std::uint64_t r = 0; r < rows; ++r) {
    for (std::uint64_t c = 0; c < cols; ++c) {
      const auto v = static_cast<std::uint16_t>(value_at(r, c));
      plain.push_back(static_cast<char>(v >> 8));
      plain.push_back(static_cast<char>(v & 0xFF));
    }
  }
  const std::string packed = deflated(plain);
  l.unit_offsets = {7};
  l.unit_lengths = {packed.size()};
  tapsift::testing::write_file(name, std::string(7, '#') + packed + "tail");
  return l;
}

// A stream larger than the rows kept decoded is copied decoded, once, for a reader of bands of
// columns: the copy gives every block of the values in either order, sees the original's file
// changed, and a write that fails raises its reason; a reader of rows gets no copy of a layout
// that needs none.
TEST(DirectRead, OneStreamIsCopiedDecodedOnceForBandsOfColumns) {
  TempDir dir;
  const std::string name = dir.file("stream.hdf");
  constexpr std::uint64_t kRows = 64, kCols = 70001;  // 9 MB: decoded in order
  const DirectLayout l = write_stream(name, kRows, kCols);
  const FileStatus first = system_calls().stat(name);
  const struct {
    const char* what;
    int at_call;
    std::int64_t result;
    std::string error;  // empty: copied
  } cases[] = {
      {"the disk full at the first write", 1, -ENOSPC,
       "Could not write the decoded data set Time_Series to a temporary file: No space left on "
       "device"},
      {"EIO at a later write", 3, -EIO,
       "Could not write the decoded data set Time_Series to a temporary file: Input/output "
       "error"},
      {"no fault (last: it changes the file)", 0, 0, ""},
  };
  for (const auto& c : cases) {
    FaultySystemCalls sys =
        c.at_call == 0 ? FaultySystemCalls() : FaultySystemCalls(Kind::kWrite, c.at_call, c.result);
    const auto source =
        tapsift::platform::open_direct_source(sys, name, first, whole_plan(l), "Time_Series");
    const std::string copy_name = dir.file("copy");
    int fd = -1;
    std::shared_ptr<const tapsift::rt::ElementSource> copy;
    const std::string error = tapsift::testing::error_of([&] {
      copy = source->decoded_copy([&] {
        fd = ::open(copy_name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        return fd;
      });
    });
    EXPECT_EQ(error, c.error.empty() ? "(no error)" : c.error) << c.what;
    if (c.error.empty()) {
      ASSERT_NE(copy, nullptr) << c.what;
      EXPECT_EQ(std::filesystem::file_size(copy_name), kRows * kCols * 2);
      for (const Block& b : {Block{"all", 0, kRows, 0, kCols}, Block{"a band", 0, kRows, 513, 700},
                             Block{"a corner", 63, 1, 70000, 1}}) {
        for (bool row_major : {true, false}) {
          std::vector<std::int16_t> got(b.n * b.m, -1);
          copy->read(b.r0, b.n, b.c0, b.m, got.data(), row_major);
          EXPECT_EQ(got, expected(b.r0, b.n, b.c0, b.m, row_major)) << b.what;
        }
      }
      copy->check_unchanged();
      std::filesystem::resize_file(name, first.size + 1);  // the last case
      EXPECT_EQ(tapsift::testing::error_of([&] { copy->check_unchanged(); }),
                name + " changed while it was being read; run again.");
    }
    if (fd >= 0) ::close(fd);
  }
  // Units of a few rows each in a band of columns: kept decoded while read, never copied.
  const std::string units = dir.file("units.hdf");
  const DirectLayout u = write_units(units, 6, 9, 2, 3);
  const auto source = tapsift::platform::open_direct_source(
      system_calls(), units, system_calls().stat(units), whole_plan(u), "Time_Series");
  EXPECT_EQ(source->decoded_copy([] { return -1; }), nullptr);
}

// A file changed after its status was taken, in each way, is found changed: when the source is
// opened, by check_unchanged, and by a read that finds it shorter.
TEST(DirectRead, TheSourceSeesAChangedFile) {
  const struct {
    const char* what;
    std::function<void(const std::string&)> change;
    bool read_fails;  // a read of the whole block then fails too
  } cases[] = {
      {"rewritten in place",
       [](const std::string& f) {
         std::FILE* out = std::fopen(f.c_str(), "r+");
         std::fseek(out, 20, SEEK_SET);
         std::fputc('x', out);
         std::fclose(out);
       },
       false},
      {"truncated", [](const std::string& f) { std::filesystem::resize_file(f, 30); }, true},
      {"replaced by a copy",
       [](const std::string& f) {
         std::filesystem::copy_file(f, f + ".new");
         std::filesystem::rename(f + ".new", f);
       },
       false},
      {"removed", [](const std::string& f) { std::filesystem::remove(f); }, false},
      // The file itself is untouched (its descriptor shows no change); its name now leads to
      // another file.
      {"its directory swapped for another",
       [](const std::string& f) {
         const std::filesystem::path d = std::filesystem::path(f).parent_path();
         std::filesystem::rename(d, d.string() + ".old");
         std::filesystem::create_directory(d);
         std::filesystem::copy_file(d.string() + ".old/t.hdf", f);
       },
       false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::filesystem::create_directory(dir.file("in"));
    const std::string name = dir.file("in/t.hdf");
    const std::string changed = name + " changed while it was being read; run again.";
    const DirectLayout l = write_units(name, 6, 9, 6, 9);
    const FileStatus first = system_calls().stat(name);
    const auto source = tapsift::platform::open_direct_source(system_calls(), name, first,
                                                              whole_plan(l), "Time_Series");
    EXPECT_EQ(tapsift::testing::error_of([&] { source->check_unchanged(); }), "(no error)")
        << c.what;
    c.change(name);
    EXPECT_EQ(tapsift::testing::error_of([&] { source->check_unchanged(); }), changed) << c.what;
    std::vector<std::int16_t> got(6 * 9);
    EXPECT_EQ(read_error(*source, got, true), c.read_fails ? changed : "") << c.what;
    EXPECT_EQ(tapsift::testing::error_of([&] {
                tapsift::platform::open_direct_source(system_calls(), name, first, whole_plan(l),
                                                      "Time_Series");
              }),
              changed)
        << c.what;
  }
}

// A file holding a rows-by-cols int16 data set, big-endian, in units of unit_rows by unit_cols
// (edge units stored whole), each deflated as a stream of its own; unit `damaged` holds the
// stream of its first half only. Its layout.
DirectLayout write_deflated_units(const std::string& name, std::uint64_t rows, std::uint64_t cols,
                                  std::uint64_t unit_rows, std::uint64_t unit_cols,
                                  std::uint64_t damaged) {
  DirectLayout l = int16_units(rows, cols, unit_rows, unit_cols);
  l.deflated = true;
  l.chunked = true;
  const std::uint64_t units = l.grid_rows() * l.grid_cols();
  std::string bytes(7, '#');
  for (std::uint64_t u = 0; u < units; ++u) {
    std::string plain = unit_bytes(l, u);
    if (u == damaged) plain.resize(plain.size() / 2);
    const std::string packed = deflated(plain);
    l.unit_offsets.push_back(bytes.size());
    l.unit_lengths.push_back(packed.size());
    bytes += packed;
  }
  tapsift::testing::write_file(name, bytes + "tail");
  return l;
}

// Deflated chunks read through a source row by row, as a text export reads them (several rows
// at once on a few threads, in order or not), each row of chunks decoded on several threads and
// the next one ahead while one is read, more of them than are kept: every row gives its values,
// and a damaged chunk, decoded ahead or not, is refused, naming it, by every read that needs it
// and by no other.
TEST(DirectRead, DeflatedChunksReadByRowsGiveTheirValuesAndTheirFaultsWhereNeeded) {
  TempDir dir;
  const std::string name = dir.file("chunks.hdf");
  // 4 rows of 18 chunks of 128 kB: 9.4 MB decoded, more than is kept (8 MB), two rows of
  // chunks less. Chunk (2, 5) is damaged.
  constexpr std::uint64_t kRows = 64, kCols = 70001, kUnitRows = 16, kUnitCols = 4096;
  const DirectLayout l = write_deflated_units(name, kRows, kCols, kUnitRows, kUnitCols, 2 * 18 + 5);
  const FileStatus first = system_calls().stat(name);
  const std::string refused = "Could not read " + name +
                              ": chunk (2, 5) of data set Time_Series decodes to 65536 bytes "
                              "where its size and type require 131072; the file is damaged or "
                              "not an HDF4 file.";
  struct Read {
    std::uint64_t row, rows;
  };
  auto rows_of = [](std::vector<std::uint64_t> rows) {
    std::vector<Read> reads;
    for (std::uint64_t r : rows) reads.push_back({r, 1});
    return reads;
  };
  std::vector<std::uint64_t> in_order, backwards;
  for (std::uint64_t r = 0; r < kRows; ++r) in_order.push_back(r);
  backwards.assign(in_order.rbegin(), in_order.rend());
  const struct {
    const char* what;
    std::vector<Read> reads;
    unsigned threads;  // each takes the next read in turn
  } cases[] = {
      {"rows in order, one thread", rows_of(in_order), 1},
      {"rows in order, three threads", rows_of(in_order), 3},
      {"rows backwards, three threads", rows_of(backwards), 3},
      {"blocks of rows across rows of chunks", {{0, 5}, {5, 13}, {18, 20}, {38, 26}}, 2},
      {"rows of the first two rows of chunks only (the next decoded ahead)",
       rows_of(std::vector<std::uint64_t>(in_order.begin(), in_order.begin() + 32)), 3},
  };
  for (const auto& c : cases) {
    const auto source = tapsift::platform::open_direct_source(system_calls(), name, first,
                                                              whole_plan(l), "Time_Series");
    std::atomic<std::size_t> next{0};
    std::vector<std::string> errors(c.reads.size());
    std::vector<bool> right(c.reads.size(), false);
    auto work = [&] {
      for (std::size_t i; (i = next.fetch_add(1)) < c.reads.size();) {
        const Read& read = c.reads[i];
        std::vector<std::int16_t> got(read.rows * kCols, -1);
        errors[i] = tapsift::testing::error_of(
            [&] { source->read(read.row, read.rows, 0, kCols, got.data(), true); });
        right[i] = got == expected(read.row, read.rows, 0, kCols, true);
      }
    };
    std::vector<std::thread> threads;
    for (unsigned t = 1; t < c.threads; ++t) threads.emplace_back(work);
    work();
    for (std::thread& t : threads) t.join();
    for (std::size_t i = 0; i < c.reads.size(); ++i) {
      const Read& read = c.reads[i];
      const bool needs_damaged = read.row < 48 && read.row + read.rows > 32;
      EXPECT_EQ(errors[i], needs_damaged ? refused : "(no error)")
          << c.what << ", rows " << read.row << " + " << read.rows;
      if (!needs_damaged) {
        EXPECT_TRUE(right[i]) << c.what << ", rows " << read.row;
      }
    }
  }
}

}  // namespace
