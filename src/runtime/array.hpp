#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/element_source.hpp"

namespace tapsift::rt {

enum class ClassId : std::uint8_t {
  kDouble,
  kSingle,
  kInt8,
  kUInt8,
  kInt16,
  kUInt16,
  kInt32,
  kUInt32,
  kInt64,
  kUInt64,
  kChar,  // 16-bit code units; bytes 0-255 map to code units one to one
  kLogical,
};

std::string_view class_name(ClassId cls);
std::size_t element_size(ClassId cls);

// Calls `f` with a zero of the C++ type that holds one element of class `cls` (double, float,
// the fixed-width integers; std::uint16_t for char, its code units; std::uint8_t for logical)
// and gives what `f` gives, which must be one type for every class.
template <class F>
decltype(auto) visit_class(ClassId cls, F&& f) {
  switch (cls) {
    case ClassId::kDouble:
      return f(double{});
    case ClassId::kSingle:
      return f(float{});
    case ClassId::kInt8:
      return f(std::int8_t{});
    case ClassId::kUInt8:
      return f(std::uint8_t{});
    case ClassId::kInt16:
      return f(std::int16_t{});
    case ClassId::kUInt16:
      return f(std::uint16_t{});
    case ClassId::kInt32:
      return f(std::int32_t{});
    case ClassId::kUInt32:
      return f(std::uint32_t{});
    case ClassId::kInt64:
      return f(std::int64_t{});
    case ClassId::kUInt64:
      return f(std::uint64_t{});
    case ClassId::kChar:
      return f(std::uint16_t{});
    case ClassId::kLogical:
      return f(std::uint8_t{});
  }
  return f(double{});
}

// Dimension sizes; an Array always has at least two.
using Dims = std::vector<std::size_t>;

// Number of elements of `dims`; raises an Error when the product overflows.
std::size_t checked_numel(const Dims& dims);

// The sizes joined by 'x', as messages show a value's size: "3x4x2".
std::string dims_text(const Dims& dims);

// Where the elements of new array values are put, for a maker of values handed one (the heap is
// the default everywhere).
class ByteAllocator {
 public:
  virtual ~ByteAllocator() = default;
  // A buffer of `bytes` bytes (more than 0), aligned for every element class, or raises an
  // Error. The buffer lives until its last owner goes.
  virtual std::shared_ptr<std::byte[]> allocate(std::size_t bytes) = 0;
};

// A dynamically typed array value: a class, at least two dimensions and the elements in column
// order (first index fastest). The elements live in one shared, immutable buffer, so copying an
// Array copies no elements. An Array made by `allocate` may be filled through `mutable_data`
// while it is the only owner of its buffer.
class Array {
 public:
  // The empty 0-by-0 double value.
  Array();

  static Array number(double value);
  // A 1-by-n char value; each byte becomes one code unit.
  static Array text(std::string_view bytes);
  // A 1-by-n double value.
  static Array row(std::span<const double> values);
  // All elements zero (or code unit 0).
  static Array zeros(ClassId cls, Dims dims);
  // Elements left uninitialised; fill them through mutable_data() before sharing the value.
  // They are put on the heap, or where `from` puts them when it is given.
  static Array allocate(ClassId cls, Dims dims, ByteAllocator* from = nullptr);
  // Wraps the elements `data` already holds (column order, numel(dims) elements of `cls`; may be
  // null when there are none); `data` must not be written after this.
  static Array adopt(ClassId cls, Dims dims, std::shared_ptr<std::byte[]> data);
  // A rows-by-cols value whose elements are not in memory but come from `source` when they are
  // read (by source()->read); every other access to its elements (data(), at(), text(),
  // to_double(), transpose()) raises an Error, so no code can take it for an empty buffer.
  static Array from_source(ClassId cls, std::size_t rows, std::size_t cols,
                           std::shared_ptr<const ElementSource> source);

  ClassId cls() const { return cls_; }
  std::string_view class_name() const { return rt::class_name(cls_); }
  const Dims& dims() const { return dims_; }
  std::size_t numel() const { return numel_; }
  bool is_empty() const { return numel_ == 0; }
  bool is_char() const { return cls_ == ClassId::kChar; }
  // The first dimension, and the product of all others (the two-output size).
  std::size_t rows() const { return dims_[0]; }
  std::size_t cols() const { return dims_[0] == 0 ? 0 : numel_ / dims_[0]; }
  // Elements along the largest dimension; 0 for an empty value.
  std::size_t length() const;

  // Element i (column order) converted to double; char gives its code unit.
  double at(std::size_t i) const;
  // The elements; raises an Error for a value whose elements come from a source.
  const void* data() const {
    if (source_) elements_not_in_memory();
    return data_.get();
  }
  template <class T>
  const T* data_as() const {
    return static_cast<const T*>(data());
  }
  // Where the elements come from when they are not in memory; nullptr for a value held in memory.
  const ElementSource* source() const { return source_.get(); }
  const std::shared_ptr<const ElementSource>& shared_source() const { return source_; }
  // Writable elements; only for a value made by allocate() that has not been copied yet.
  void* mutable_data();

  // The code units of a char value as bytes (units above 255 as UTF-8); a numeric value gives
  // its elements as code units the same way.
  std::string text() const;

  // The same elements converted to double.
  Array to_double() const;
  // Swaps the first two dimensions; a value of more dimensions is transposed page by page.
  Array transpose() const;

 private:
  Array(ClassId cls, Dims dims, std::shared_ptr<std::byte[]> data, std::size_t numel);

  ClassId cls_ = ClassId::kDouble;
  Dims dims_{0, 0};
  std::size_t numel_ = 0;
  std::shared_ptr<std::byte[]> data_;
  std::shared_ptr<const ElementSource> source_;

  [[noreturn]] static void elements_not_in_memory();
};

}  // namespace tapsift::rt
