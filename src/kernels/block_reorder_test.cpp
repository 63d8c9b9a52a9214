#include "kernels/block_reorder.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace tapsift::kernels {
namespace {

// File element i of `src` as the array element it must become, by the plainest rule: the bytes
// copied (reversed when the layout swaps), a byte widened to a 16-bit code unit for char.
std::vector<std::byte> expected_element(const std::vector<std::byte>& src, std::size_t i,
                                        ElementLayout layout) {
  std::vector<std::byte> in(src.begin() + static_cast<std::ptrdiff_t>(i * layout.file_size),
                            src.begin() + static_cast<std::ptrdiff_t>((i + 1) * layout.file_size));
  if (layout.swap_bytes) std::reverse(in.begin(), in.end());
  if (layout.array_size == layout.file_size) return in;
  const std::uint16_t unit = static_cast<std::uint16_t>(in[0]);
  std::vector<std::byte> out(2);
  std::memcpy(out.data(), &unit, 2);
  return out;
}

std::vector<std::byte> random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<std::byte> v(n);
  for (auto& b : v) b = static_cast<std::byte>(gen());
  return v;
}

constexpr rt::ClassId kClasses[] = {
    rt::ClassId::kChar,   rt::ClassId::kInt8,   rt::ClassId::kUInt8,  rt::ClassId::kInt16,
    rt::ClassId::kUInt16, rt::ClassId::kInt32,  rt::ClassId::kUInt32, rt::ClassId::kInt64,
    rt::ClassId::kUInt64, rt::ClassId::kSingle, rt::ClassId::kDouble};

struct Shape {
  std::size_t n, m, j_begin, j_end;
};
// Odd sizes around the 8-by-8 vector blocks and the 64-by-64 tiles, column ranges that start
// and end inside them, and ranges narrower than eight columns over rows enough for whole blocks
// (no block may reach a column left of the range).
constexpr Shape kShapes[] = {
    {1, 1, 0, 1},    {7, 9, 0, 9},      {8, 8, 0, 8},     {9, 17, 3, 15},
    {64, 64, 0, 64}, {65, 130, 1, 129}, {130, 67, 0, 67}, {3, 200, 8, 72},
    {16, 20, 5, 10}, {9, 9, 2, 3},      {24, 12, 4, 11},  {8, 7, 0, 7},
};

// A block whose rows lie further apart than its width (`pad` more elements) is a part of a wider
// one: only the block's own elements move.
TEST(BlockReorder, EqualsAPlainTransposeForEveryClassAndShape) {
  for (rt::ClassId cls : kClasses) {
    for (bool swap : {false, true}) {
      for (std::size_t pad : {0, 3}) {
        ElementLayout layout = library_layout(cls);
        layout.swap_bytes = swap;
        for (const Shape& s : kShapes) {
          const std::string label = std::string(rt::class_name(cls)) + (swap ? " swapped " : " ") +
                                    std::to_string(s.n) + "x" + std::to_string(s.m) + " columns " +
                                    std::to_string(s.j_begin) + ".." + std::to_string(s.j_end) +
                                    " pad " + std::to_string(pad);
          const std::size_t src_ld = s.m + pad;
          const std::vector<std::byte> src = random_bytes(s.n * src_ld * layout.file_size, 7);
          // The result's columns are longer than the block: what lies beyond must stay as it was.
          const std::size_t ld = s.n + 5;
          const std::byte sentinel{0xA5};
          std::vector<std::byte> dst(ld * s.m * layout.array_size, sentinel);
          if (pad == 0) {
            reorder_2d(src.data(), s.n, s.m, dst.data(), ld, s.j_begin, s.j_end, layout);
          } else {
            reorder_2d_strided(src.data(), s.n, src_ld, dst.data(), ld, s.j_begin, s.j_end, layout);
          }
          for (std::size_t j = 0; j < s.m; ++j) {
            for (std::size_t k = 0; k < ld; ++k) {
              const bool inside = k < s.n && j >= s.j_begin && j < s.j_end;
              const std::byte* got = dst.data() + (k + j * ld) * layout.array_size;
              std::vector<std::byte> want(layout.array_size, sentinel);
              if (inside) want = expected_element(src, k * src_ld + j, layout);
              ASSERT_EQ(std::memcmp(got, want.data(), layout.array_size), 0)
                  << label << ": element (" << k << ", " << j << ")";
            }
          }
        }
      }
    }
  }
}

TEST(BlockReorder, NdBlocksAndRunsEqualThePlainRule) {
  // A row-major 3-by-4-by-5 block into the column-order strides of a 3-by-4-by-5 value.
  const std::vector<std::size_t> ext = {3, 4, 5};
  const std::vector<std::size_t> stride = {1, 3, 12};
  for (rt::ClassId cls : kClasses) {
    for (bool swap : {false, true}) {
      ElementLayout layout = library_layout(cls);
      layout.swap_bytes = swap;
      const std::string label = std::string(rt::class_name(cls)) + (swap ? " swapped" : "");
      const std::vector<std::byte> src = random_bytes(60 * layout.file_size, 11);
      std::vector<std::byte> dst(60 * layout.array_size);
      reorder_nd(src.data(), ext, stride, dst.data(), layout);
      for (std::size_t i0 = 0; i0 < 3; ++i0) {
        for (std::size_t i1 = 0; i1 < 4; ++i1) {
          for (std::size_t i2 = 0; i2 < 5; ++i2) {
            const std::vector<std::byte> want =
                expected_element(src, (i0 * 4 + i1) * 5 + i2, layout);
            ASSERT_EQ(std::memcmp(dst.data() + (i0 + 3 * i1 + 12 * i2) * layout.array_size,
                                  want.data(), layout.array_size),
                      0)
                << label << ": element (" << i0 << ", " << i1 << ", " << i2 << ")";
          }
        }
      }
      std::vector<std::byte> run(60 * layout.array_size);
      convert_run(src.data(), 60, run.data(), layout);
      for (std::size_t i = 0; i < 60; ++i) {
        ASSERT_EQ(std::memcmp(run.data() + i * layout.array_size,
                              expected_element(src, i, layout).data(), layout.array_size),
                  0)
            << label << ": run element " << i;
      }
    }
  }
}

}  // namespace
}  // namespace tapsift::kernels
