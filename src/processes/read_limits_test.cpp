/*
 * Checks check_read_size and memory_bound_of with one table of cases each, run through a loop. A
 * case of the first gives a claimed size and a StoredData and expects either a pass or the exact
 * message of the Error; a case of the second gives three optional limits and expects the bound and
 * its name. Both functions work from their arguments alone, so the results do not depend on the
 * memory or limits of the machine that runs the tests.
 */
#include "processes/read_limits.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "runtime/error.hpp"

namespace tapsift::platform {
namespace {

// A power of two, while the messages count in powers of ten: 64 * kMB is 67108864 bytes and is
// shown as 67.1 MB.
constexpr std::uint64_t kMB = std::uint64_t{1} << 20;
// No claim can exceed this value, so a limit set to it never refuses; the cases use it to take a
// limit out of play.
constexpr std::uint64_t kUnknown = std::numeric_limits<std::uint64_t>::max();

// The memory cases store at least as many bytes as they claim, so that memory alone can refuse
// them.
TEST(ReadLimits, PlausibleReadsPassAndOthersNameTheirLimit) {
  // The edges follow from the factors. 100 RLE bytes give at most 100 * 65 = 6500, so 6501 is
  // refused; 100 szip bytes give 100 * 4096 = 409600, so 409601 is refused. 1000 chunked bytes
  // with the allowance give 64001000, one less than the refused claim.
  struct Case {
    // Names the case when an expectation fails; it is not part of the expected message.
    const char* what;
    std::uint64_t bytes;
    // Filled in the order of its fields: stored bytes, method, chunked, file size, memory. The
    // name of the memory limit keeps its default unless a sixth value is given.
    StoredData data;
    const char* message;  // nullptr: the read passes
  } cases[] = {
      {"stored whole", 1000, {1000, Compression::kNone, false, 5000, 64 * kMB}, nullptr},
      {"file size unknown", 1000, {1000, Compression::kNone, false, kUnknown, 64 * kMB}, nullptr},
      {"never written, fill within the allowance",
       kFillAllowance,
       {0, Compression::kNone, false, 5000, kUnknown},
       nullptr},
      {"chunked: unwritten chunks within the allowance",
       1000 + kFillAllowance,
       {1000, Compression::kNone, true, 5000, kUnknown},
       nullptr},
      {"deflate within its expansion",
       1032 * 100,
       {100, Compression::kDeflate, false, 5000, kUnknown},
       nullptr},
      {"more than memory",
       65 * kMB,
       {65 * kMB, Compression::kNone, false, kUnknown, 64 * kMB},
       "F: it claims 68157440 bytes, more than this machine's memory (67.1 MB)."},
      {"more than a control group's limit",
       64 * kMB + 1,
       {65 * kMB, Compression::kNone, false, kUnknown, 64 * kMB,
        "the memory limit of its control group"},
       "F: it claims 67108865 bytes, more than the memory limit of its control group (67.1 MB)."},
      {"exactly the memory",
       64 * kMB,
       {65 * kMB, Compression::kNone, false, kUnknown, 64 * kMB},
       nullptr},
      {"never written, more fill than allowed",
       kFillAllowance + 1,
       {0, Compression::kNone, false, 5000, kUnknown},
       "F: it was never written and claims 64000001 bytes of fill values, more than the 64.0 MB "
       "allowed for them."},
      {"more than the stored bytes",
       1001,
       {1000, Compression::kNone, false, 5000, kUnknown},
       "F: it claims 1001 bytes, more than its 1000 stored bytes."},
      {"stored size beyond the file",
       6000,
       {9000, Compression::kNone, false, 5000, kUnknown},
       "F: it claims 6000 bytes, more than the file can hold (5.00 kB)."},
      {"RLE beyond its expansion",
       6501,
       {100, Compression::kRle, false, 5000, kUnknown},
       "F: it claims 6501 bytes, more than its 100 stored bytes of RLE data can expand to."},
      // Each limit at its exact edge: the limit itself passes, one byte more is refused.
      {"exactly the memory",
       64 * kMB,
       {64 * kMB, Compression::kNone, false, kUnknown, 64 * kMB},
       nullptr},
      {"one byte more than the memory",
       64 * kMB + 1,
       {65 * kMB, Compression::kNone, false, kUnknown, 64 * kMB},
       "F: it claims 67108865 bytes, more than this machine's memory (67.1 MB)."},
      {"exactly what RLE can expand to",
       6500,
       {100, Compression::kRle, false, 5000, kUnknown},
       nullptr},
      {"exactly what deflate can expand to, one more",
       1032 * 100 + 1,
       {100, Compression::kDeflate, false, 5000, kUnknown},
       "F: it claims 103201 bytes, more than its 100 stored bytes of deflate data can expand to."},
      {"chunked: one byte beyond the allowance for unwritten chunks",
       1000 + kFillAllowance + 1,
       {1000, Compression::kNone, true, kUnknown, kUnknown},
       "F: it claims 64001001 bytes, more than its 1000 stored bytes."},
      {"stored size beyond the file, exactly the file",
       5000,
       {9000, Compression::kNone, false, 5000, kUnknown},
       nullptr},
      {"stored size beyond the file, one byte more",
       5001,
       {9000, Compression::kNone, false, 5000, kUnknown},
       "F: it claims 5001 bytes, more than the file can hold (5.00 kB)."},
      {"szip beyond its expansion",
       409601,
       {100, Compression::kSzip, false, 5000, kUnknown},
       "F: it claims 409601 bytes, more than its 100 stored bytes of szip data can expand to."},
  };
  for (const Case& c : cases) {
    try {
      check_read_size("F: ", c.bytes, c.data);
      // Reached when nothing was raised, so a case that expects a message fails here.
      EXPECT_EQ(c.message, nullptr) << c.what << ": passed";
    } catch (const rt::Error& e) {
      // An ASSERT, because the comparison below must not read a null message. It leaves the whole
      // test, so the cases after a wrongly refused one do not run.
      ASSERT_NE(c.message, nullptr) << c.what << ": " << e.what();
      // The full text is compared, so a change to the wording or to the rounding of sizes has to
      // be made in the table too.
      EXPECT_EQ(std::string(e.what()), c.message) << c.what;
    }
  }
}

// The smallest bound wins and names itself; a limit not set never does.
TEST(ReadLimits, TheMemoryBoundIsTheSmallestLimit) {
  constexpr std::uint64_t kGB = kMB << 10;
  const std::optional<std::uint64_t> none;
  struct Case {
    // In the order of memory_bound_of's parameters; none stands for a limit that is not set.
    std::optional<std::uint64_t> address_space, data_size, control_group;
    std::uint64_t bytes;
    // A std::string, so that the comparison below looks at the characters; two const char* would
    // be compared as addresses.
    std::string what;
  } cases[] = {
      {none, none, none, 16 * kGB, "this machine's memory"},
      {2 * kGB, none, none, 2 * kGB, "this process's address-space limit"},
      {none, 3 * kGB, 4 * kGB, 3 * kGB, "this process's data-size limit"},
      {8 * kGB, 8 * kGB, 1 * kGB, 1 * kGB, "the memory limit of its control group"},
      {32 * kGB, 32 * kGB, 32 * kGB, 16 * kGB, "this machine's memory"},
      {16 * kGB, none, none, 16 * kGB, "this machine's memory"},  // equal: the first
      {16 * kGB - 1, none, none, 16 * kGB - 1, "this process's address-space limit"},
  };
  for (const Case& c : cases) {
    // The machine has 16 GB in each case: three limits of 32 GB leave the bound at 16 GB, and an
    // address-space limit one byte below 16 GB already takes over.
    const MemoryBound b = memory_bound_of(16 * kGB, c.address_space, c.data_size, c.control_group);
    EXPECT_EQ(b.bytes, c.bytes) << c.what;
    EXPECT_EQ(b.what, c.what);
  }
}

}  // namespace
}  // namespace tapsift::platform
