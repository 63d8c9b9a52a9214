#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "runtime/array.hpp"
#include "runtime/element_source.hpp"

namespace tapsift::testing {

// An nr-by-nc value of `cls` whose elements come from `value(i)` in column order.
template <class T, class F>
rt::Array make_array(rt::ClassId cls, std::size_t nr, std::size_t nc, F value) {
  rt::Array a = rt::Array::allocate(cls, {nr, nc});
  T* out = static_cast<T*>(a.mutable_data());
  for (std::size_t i = 0; i < nr * nc; ++i) out[i] = static_cast<T>(value(i));
  return a;
}

// The elements of an array value held in memory, served as a source stored in units of
// unit_rows by unit_cols, for the streamed paths' unit tests. `fail_at_read`, when not 0, makes
// that read (counted from 1, over all threads) throw instead.
class MemorySource final : public rt::ElementSource {
 public:
  MemorySource(rt::Array value, std::uint64_t unit_rows, std::uint64_t unit_cols,
               int fail_at_read = 0)
      : value_(std::move(value)),
        unit_rows_(unit_rows),
        unit_cols_(unit_cols),
        fail_at_read_(fail_at_read) {}

  void read(std::uint64_t row, std::uint64_t rows, std::uint64_t col, std::uint64_t cols, void* dst,
            bool row_major) const override {
    if (fail_at_read_ != 0 && ++reads_ == fail_at_read_) throw std::runtime_error("read failed");
    if (row + rows > value_.rows() || col + cols > value_.cols()) {
      throw std::logic_error("a read outside the value");
    }
    const std::size_t es = rt::element_size(value_.cls());
    const auto* src = static_cast<const std::byte*>(value_.data());
    auto* out = static_cast<std::byte*>(dst);
    for (std::uint64_t i = 0; i < rows; ++i) {
      for (std::uint64_t j = 0; j < cols; ++j) {
        const std::size_t from = ((col + j) * value_.rows() + row + i) * es;
        const std::size_t to = (row_major ? i * cols + j : j * rows + i) * es;
        std::memcpy(out + to, src + from, es);
      }
    }
  }
  std::uint64_t unit_rows() const override { return unit_rows_; }
  std::uint64_t unit_cols() const override { return unit_cols_; }
  void check_unchanged() const override {}

 private:
  rt::Array value_;
  std::uint64_t unit_rows_, unit_cols_;
  int fail_at_read_;
  mutable std::atomic<int> reads_{0};
};

}  // namespace tapsift::testing
