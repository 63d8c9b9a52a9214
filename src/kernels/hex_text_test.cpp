#include "kernels/hex_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tapsift::kernels {
namespace {

std::string plain_hex(const std::int16_t* v, std::size_t n) {
  std::string text;
  char digits[8];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(digits, sizeof digits, "%4.4x", static_cast<unsigned>(v[i] + 32768));
    text += digits;
  }
  return text;
}

// Every value, then every length from 0 to 40 at every offset into a run, so that each count
// of the eight-at-a-time part and of the rest is met; nothing is written past the text.
TEST(HexText, EqualsPlainFormattingForEveryValueAndLength) {
  std::vector<std::int16_t> all(65536);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::int16_t>(i - 32768);
  std::string out(4 * all.size() + 1, '#');
  EXPECT_EQ(put_hex16(all.data(), all.size(), out.data()), out.data() + 4 * all.size());
  EXPECT_EQ(out, plain_hex(all.data(), all.size()) + "#");

  const std::int16_t run[] = {-32768, 32767, 0,    -1,   255,   256,    4095,  -4096,
                              10,     -10,   9,    15,   16,    160,    2570,  -21846,
                              12345,  -1234, 7,    -7,   1000,  -30000, 30000, 42,
                              -42,    100,   -100, 2048, -2048, 99,     -99,   1,
                              -2,     3,     -4,   5,    -6,    8,      -9,    11};
  constexpr std::size_t kRun = sizeof run / sizeof run[0];
  for (std::size_t first = 0; first < 8; ++first) {
    for (std::size_t n = 0; first + n <= kRun; ++n) {
      std::string text(4 * n + 1, '#');
      put_hex16(run + first, n, text.data());
      EXPECT_EQ(text, plain_hex(run + first, n) + "#") << "from " << first << ", " << n;
    }
  }
}

}  // namespace
}  // namespace tapsift::kernels
