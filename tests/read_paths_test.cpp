// The time history read straight from the file's bytes and read through the HDF library give
// the same exports: the same values stored in every way the reader tells apart.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/e2e.hpp"

namespace {

using tapsift::testing::E2e;
using tapsift::testing::read_file;

struct Storage {
  const char* what;
  std::vector<std::int32_t> chunk;
  bool deflate;
  bool little_endian;
};

TEST(ReadPaths, EveryStorageOfTheTimeHistoryExportsTheSameBytes) {
  // Odd sizes: the pieces of a direct read and the chunks both end inside the data set.
  tapsift::tools::TapFileSpec spec;
  spec.taps = 37;
  spec.samples = 1001;
  const Storage storages[] = {
      {"one block, big-endian (read straight from the file)", {}, false, false},
      {"one block, little-endian (read straight from the file)", {}, false, true},
      {"uncompressed chunks (read straight from the file)", {8, 100}, false, false},
      {"deflated chunks (read by the library)", {8, 100}, true, false},
      {"deflated (read by the library)", {}, true, false},
  };
  struct Run {
    std::vector<std::string> answers;
    const char* file;
  };
  const Run runs[] = {
      {{"a", "n", "a"}, "run42.asc"},
      {{"a", "n", "h"}, "run42.hex"},
      {{"a", "n", "b"}, "run42.bin"},
      {{"s", "103", "130", "17", "900", "n", "b"}, "run42.bin"},
  };
  std::vector<std::string> reference;
  for (const Storage& s : storages) {
    spec.ts_chunk = s.chunk;
    spec.ts_deflate = s.deflate;
    spec.ts_little_endian = s.little_endian;
    for (std::size_t i = 0; i < std::size(runs); ++i) {
      E2e t(spec);
      std::string answers = t.input() + "\n";
      for (const std::string& a : runs[i].answers) answers += a + "\n";
      auto r = t.run_lines(answers);
      ASSERT_EQ(r.status, 0) << s.what << ": " << r.err;
      const std::string bytes = read_file(t.out(runs[i].file));
      if (reference.size() <= i) {
        reference.push_back(bytes);
        ASSERT_FALSE(bytes.empty());
      } else {
        EXPECT_TRUE(bytes == reference[i])
            << s.what << ", run " << i << " (" << runs[i].file << ")";
      }
    }
  }
}

// Rows longer than a piece of a text export (cut into parts as they are read), in every class
// the value tables serve and one they do not, give the same bytes read from the file as they are
// written and read by the library into memory (deflated), whole and as a subset at odd offsets;
// a 16-bit export that a class's values do not fit is refused the same way on every path.
TEST(ReadPaths, LongRowsOfEveryTableClassExportTheSameBytes) {
  using tapsift::tools::NumberType;
  const struct {
    const char* what;
    NumberType type;
  } classes[] = {{"int16", NumberType::kInt16},
                 {"uint16", NumberType::kUInt16},
                 {"int8", NumberType::kInt8},
                 {"uint8", NumberType::kUInt8},
                 {"float64", NumberType::kFloat64}};
  const Storage storages[] = {
      {"one block (read straight from the file)", {}, false, false},
      {"chunks of 2 x 70000 (read straight from the file)", {2, 70000}, false, false},
      {"deflated (read by the library)", {}, true, false},
  };
  const std::vector<std::string> runs[] = {
      {"a", "n", "a"},
      {"a", "n", "h"},
      {"a", "n", "b"},
      {"s", "102", "103", "69999", "270001", "n", "a"},
  };
  const char* files[] = {"run42.asc", "run42.hex", "run42.bin", "run42.asc"};
  for (const auto& c : classes) {
    tapsift::tools::TapFileSpec spec;
    spec.taps = 3;
    spec.samples = 270001;  // more than one piece of text per row
    spec.ts_type = c.type;
    std::vector<std::string> reference;  // status, message and bytes of each run
    for (const Storage& s : storages) {
      spec.ts_chunk = s.chunk;
      spec.ts_deflate = s.deflate;
      for (std::size_t i = 0; i < std::size(runs); ++i) {
        E2e t(spec);
        std::string answers = t.input() + "\n";
        for (const std::string& a : runs[i]) answers += a + "\n";
        auto r = t.run_lines(answers);
        const std::string bytes = read_file(t.out(files[i]));
        ASSERT_TRUE(r.status == 0 ? !bytes.empty() : bytes.empty() && !r.err.empty())
            << c.what << ", " << s.what << ": " << r.err;
        const std::string outcome = std::to_string(r.status) + r.err + "|" + bytes;
        if (reference.size() <= i) {
          reference.push_back(outcome);
        } else {
          EXPECT_TRUE(outcome == reference[i])
              << c.what << ", " << s.what << ", run " << i << ": " << r.err;
        }
      }
    }
  }
}

}  // namespace
