// A time history read from its file as it is exported needs no memory in proportion to its size:
// a run whose address space is bounded well below the time history's size exports it whole.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "hdf4/hdf4_gateway.hpp"
#include "support/e2e.hpp"
#include "support/sanitized.hpp"

namespace {

using tapsift::testing::E2e;

constexpr std::uint64_t kMB = std::uint64_t{1} << 20;
// The bound on the run's address space, and a time history more than three times its size.
constexpr std::uint64_t kBound = 192 * kMB;
constexpr std::int32_t kTaps = 512, kSamples = 640000;  // 655 MB of int16 samples

// The binary export `bin` holds every sample of the time history of `input`, kTaps by `samples`
// (read through the HDF library, band by band) in element order as little-endian 16-bit
// integers; the first difference, or "".
std::string compare_with_library(const std::string& input, const std::string& bin,
                                 std::int32_t samples = kSamples) {
  auto hdf = tapsift::platform::make_hdf4_gateway({false});
  const tapsift::platform::HdfId sd = hdf->start(input);
  if (sd <= 0) return "cannot open " + input;
  const std::int32_t n = hdf->fileinfo(sd).ndatasets;
  tapsift::platform::HdfId ts = -1;
  for (std::int32_t i = 0; i < n && ts < 0; ++i) {
    const tapsift::platform::HdfId id = hdf->select(sd, i);
    if (hdf->getinfo(id).name == "Time_Series") ts = id;
  }
  if (ts < 0) return "no Time_Series";
  std::ifstream out(bin, std::ios::binary);
  constexpr std::int32_t kBand = 4096;
  std::vector<char> got(std::size_t{2} * kTaps * kBand);
  for (std::int32_t c0 = 0; c0 < samples; c0 += kBand) {
    const std::int32_t w = std::min(kBand, samples - c0);
    const tapsift::rt::Array band =
        hdf->readdata(ts, {{0, static_cast<double>(c0)}, {kTaps, static_cast<double>(w)}});
    const auto* v = band.data_as<std::int16_t>();
    const std::size_t bytes = std::size_t{2} * kTaps * w;
    if (!out.read(got.data(), static_cast<std::streamsize>(bytes))) {
      return "the export ends before sample " + std::to_string(c0);
    }
    for (std::size_t i = 0; i < bytes / 2; ++i) {
      const auto u = static_cast<std::uint16_t>(v[i]);
      if (got[2 * i] != static_cast<char>(u & 0xFF) ||
          got[2 * i + 1] != static_cast<char>(u >> 8)) {
        return "value " + std::to_string(i) + " of the band at sample " + std::to_string(c0);
      }
    }
  }
  if (out.peek() != std::char_traits<char>::eof()) return "the export is longer";
  hdf->closeall();
  return "";
}

TEST(MemoryBound, AStreamedTimeHistoryLargerThanTheAddressSpaceExportsWhole) {
#ifdef TAPSIFT_TEST_SANITIZED
  GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than the bound allows";
#endif
  tapsift::tools::TapFileSpec spec;
  spec.taps = kTaps;
  spec.samples = kSamples;
  E2e t(spec);
  ASSERT_GT(std::uint64_t{2} * kTaps * kSamples, 3 * kBound);
  const std::string command = "sh -c 'ulimit -v " + std::to_string(kBound / 1024) +
                              " && exec \"$0\"' '" + TAPSIFT_BIN + "'";
  const tapsift::testing::RunResult r =
      tapsift::testing::run_command(command, t.dir(), t.input() + "\na\nn\nb\n", 300);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(compare_with_library(t.input(), t.out("run42.bin")), "");
}

// A time history compressed in a way only the HDF library decodes is decoded by the load in
// bands into a file of its own, not into memory: one larger than the address-space limit
// exports whole, as the library reads it.
TEST(MemoryBound, ATimeHistoryTheLibraryDecodesLargerThanTheAddressSpaceExportsWhole) {
#ifdef TAPSIFT_TEST_SANITIZED
  GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than the bound allows";
#endif
  constexpr std::int32_t kRleSamples = 200000;  // 205 MB
  tapsift::tools::TapFileSpec spec;
  spec.taps = kTaps;
  spec.samples = kRleSamples;
  spec.ts_chunk = {128, 4096};
  spec.ts_deflate = true;
  spec.ts_coder = tapsift::tools::Coder::kRle;
  E2e t(spec);
  ASSERT_GT(std::uint64_t{2} * kTaps * kRleSamples, kBound);
  const std::string command = "sh -c 'ulimit -v " + std::to_string(kBound / 1024) +
                              " && exec \"$0\" -q -e binary \"$1\"' '" + TAPSIFT_BIN + "' '" +
                              t.input() + "'";
  const tapsift::testing::RunResult r = tapsift::testing::run_command(command, t.dir(), "", 300);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(compare_with_library(t.input(), t.out("run42.bin"), kRleSamples), "");
}

}  // namespace
