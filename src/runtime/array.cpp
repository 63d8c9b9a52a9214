/*
 * Creates and reads dynamically typed array values, whose elements sit in one buffer shared by the
 * copies or stay behind a source. The factories check the element count and byte size for overflow
 * before the private constructor stores them, so later index arithmetic need not check again. Code
 * that depends on the element type goes through visit_class, which turns the runtime class into a
 * C++ type. Writing is possible only between allocation and the first copy, as mutable_data checks
 * the owner count.
 */
#include "runtime/array.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "runtime/error.hpp"

namespace tapsift::rt {

namespace {

// Zero bytes give a null pointer and never reach `from`, whose contract asks for more than 0. The
// heap buffer is left uninitialised, and the array form of shared_ptr frees it with delete[].
std::shared_ptr<std::byte[]> allocate_bytes(std::size_t bytes, ByteAllocator* from = nullptr) {
  if (bytes == 0) return nullptr;
  if (from != nullptr) return from->allocate(bytes);
  std::byte* p = new (std::nothrow) std::byte[bytes];
  if (p == nullptr) raise("Out of memory: could not allocate " + std::to_string(bytes) + " bytes.");
  return std::shared_ptr<std::byte[]>(p);
}

// Writes a unit in one, two or three bytes, enough for 16 bits. Example: 0x20AC gives 0xE0 | 2,
// 0x80 | 2 and 0x80 | 0x2C, the bytes E2 82 AC.
void append_utf8(std::string& out, std::uint32_t unit) {
  if (unit < 0x80) {
    out.push_back(static_cast<char>(unit));
  } else if (unit < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (unit >> 6)));
    out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (unit >> 12)));
    out.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
  }
}

}  // namespace

std::string_view class_name(ClassId cls) {
  switch (cls) {
    case ClassId::kDouble:
      return "double";
    case ClassId::kSingle:
      return "single";
    case ClassId::kInt8:
      return "int8";
    case ClassId::kUInt8:
      return "uint8";
    case ClassId::kInt16:
      return "int16";
    case ClassId::kUInt16:
      return "uint16";
    case ClassId::kInt32:
      return "int32";
    case ClassId::kUInt32:
      return "uint32";
    case ClassId::kInt64:
      return "int64";
    case ClassId::kUInt64:
      return "uint64";
    case ClassId::kChar:
      return "char";
    case ClassId::kLogical:
      return "logical";
  }
  // A value outside the enumerators counts as double, as in visit_class, so name and element size
  // agree.
  return "double";
}

std::size_t element_size(ClassId cls) {
  return visit_class(cls, [](auto v) { return sizeof(v); });
}

std::size_t checked_numel(const Dims& dims) {
  std::size_t n = 1;
  for (std::size_t d : dims) {
    // Dividing tests the product before it can wrap. With a 64-bit size_t, 2^32 by 2^32 stops at
    // the second size, since 2^32 > 2^32 - 1. The d != 0 test keeps the division defined.
    if (d != 0 && n > std::numeric_limits<std::size_t>::max() / d) {
      raise("Array dimensions are too large: their product overflows.");
    }
    n *= d;
  }
  return n;
}

std::string dims_text(const Dims& dims) {
  std::string out;
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (i > 0) out += 'x';
    out += std::to_string(dims[i]);
  }
  return out;
}

Array::Array() = default;

Array::Array(ClassId cls, Dims dims, std::shared_ptr<std::byte[]> data, std::size_t numel)
    : cls_(cls), dims_(std::move(dims)), numel_(numel), data_(std::move(data)) {}

Array Array::allocate(ClassId cls, Dims dims, ByteAllocator* from) {
  while (dims.size() < 2) dims.push_back(1);
  // Counted after the padding: {5} becomes 5x1, and an empty list becomes 1x1 with one element.
  std::size_t n = checked_numel(dims);
  std::size_t es = element_size(cls);
  // The element count may fit while its bytes do not, so n * es needs its own check.
  if (n > std::numeric_limits<std::size_t>::max() / es) {
    raise("Array dimensions are too large: their product overflows.");
  }
  return Array(cls, std::move(dims), allocate_bytes(n * es, from), n);
}

Array Array::adopt(ClassId cls, Dims dims, std::shared_ptr<std::byte[]> data) {
  while (dims.size() < 2) dims.push_back(1);
  std::size_t n = checked_numel(dims);
  if (n > std::numeric_limits<std::size_t>::max() / element_size(cls)) {
    raise("Array dimensions are too large: their product overflows.");
  }
  if (n != 0 && data == nullptr) raise("Internal error: an array value without its elements.");
  // An empty value drops any buffer it was handed, so its data pointer is null just as after
  // allocate().
  return Array(cls, std::move(dims), n == 0 ? nullptr : std::move(data), n);
}

Array Array::from_source(ClassId cls, std::size_t rows, std::size_t cols,
                         std::shared_ptr<const ElementSource> source) {
  if (source == nullptr) raise("Internal error: an array value without its elements.");
  const Dims dims{rows, cols};
  const std::size_t n = checked_numel(dims);
  if (n > std::numeric_limits<std::size_t>::max() / element_size(cls)) {
    raise("Array dimensions are too large: their product overflows.");
  }
  // numel_ may be nonzero here while data_ is null; source_ is what tells this state from an empty
  // value.
  Array a(cls, dims, nullptr, n);
  a.source_ = std::move(source);
  return a;
}

void Array::elements_not_in_memory() {
  raise("Internal error: the elements of a value read from its file were asked for in memory.");
}

Array Array::zeros(ClassId cls, Dims dims) {
  Array a = allocate(cls, std::move(dims));
  // An empty value has no buffer, and memset must not be given null.
  if (a.numel_ != 0) std::memset(a.data_.get(), 0, a.numel_ * element_size(cls));
  return a;
}

Array Array::number(double value) {
  Array a = allocate(ClassId::kDouble, {1, 1});
  *static_cast<double*>(a.mutable_data()) = value;
  return a;
}

Array Array::text(std::string_view bytes) {
  Array a = allocate(ClassId::kChar, {1, bytes.size()});
  auto* p = static_cast<std::uint16_t*>(a.mutable_data());
  // Through unsigned char, byte 0xE9 becomes unit 0x00E9; a signed char would extend its sign to
  // 0xFFE9.
  for (std::size_t i = 0; i < bytes.size(); ++i) p[i] = static_cast<unsigned char>(bytes[i]);
  return a;
}

Array Array::row(std::span<const double> values) {
  Array a = allocate(ClassId::kDouble, {1, values.size()});
  if (!values.empty()) std::memcpy(a.mutable_data(), values.data(), values.size_bytes());
  return a;
}

void* Array::mutable_data() {
  // Tested before the buffer, which is null for such a value and would look like an empty one.
  if (source_) elements_not_in_memory();
  // A second owner would see the write, so any count but 1 raises. An empty value passes and gets
  // null.
  if (data_ && data_.use_count() != 1) raise("Internal error: a shared array value was modified.");
  return data_.get();
}

std::size_t Array::length() const {
  // One zero size empties the value, so 0x5 has length 0, not 5.
  if (numel_ == 0) return 0;
  return *std::max_element(dims_.begin(), dims_.end());
}

double Array::at(std::size_t i) const {
  return visit_class(cls_, [&](auto v) -> double {
    using T = decltype(v);
    return static_cast<double>(data_as<T>()[i]);
  });
}

std::string Array::text() const {
  std::string out;
  out.reserve(numel_);
  for (std::size_t i = 0; i < numel_; ++i) {
    double v = at(i);
    // Negative numbers and NaN (the v != v test) become 0 and large ones 0xFFFF before the cast,
    // which is undefined for a double out of range. Fractions are cut off: 65.9 gives 65.
    std::uint32_t unit = v < 0 || v != v ? 0 : v > 0xFFFF ? 0xFFFF : static_cast<std::uint32_t>(v);
    // Units 128 to 255 go out as one raw byte, not as UTF-8, so bytes stored by Array::text(bytes)
    // come back unchanged.
    if (unit < 256) {
      out.push_back(static_cast<char>(unit));
    } else {
      append_utf8(out, unit);
    }
  }
  return out;
}

Array Array::to_double() const {
  // The copy shares this value's buffer, so mutable_data() raises on either while both live.
  if (cls_ == ClassId::kDouble) return *this;
  Array out = allocate(ClassId::kDouble, dims_);
  auto* p = static_cast<double*>(out.mutable_data());
  visit_class(cls_, [&](auto v) {
    using T = decltype(v);
    const T* src = data_as<T>();
    for (std::size_t i = 0; i < numel_; ++i) p[i] = static_cast<double>(src[i]);
  });
  return out;
}

Array Array::transpose() const {
  Dims transposed = dims_;
  std::swap(transposed[0], transposed[1]);
  Array out = allocate(cls_, transposed);
  const std::size_t rows = dims_[0], cols = dims_[1];
  const std::size_t page = rows * cols;
  // A zero row or column count makes the page empty; the test avoids dividing by it, and no page
  // is copied.
  const std::size_t pages = page == 0 ? 0 : numel_ / page;
  const std::size_t bytes = element_size(cls_);
  const std::byte* src = static_cast<const std::byte*>(data());
  std::byte* dst = static_cast<std::byte*>(out.mutable_data());
  for (std::size_t k = 0; k < pages; ++k) {
    const std::byte* src_page = src + k * page * bytes;
    std::byte* dst_page = dst + k * page * bytes;
    for (std::size_t j = 0; j < cols; ++j) {
      for (std::size_t i = 0; i < rows; ++i) {
        // Elements move as raw bytes, so one loop serves all classes. In a 2x3 page, row 0 of
        // column 1 moves from index 1 * 2 + 0 = 2 to 0 * 3 + 1 = 1.
        std::memcpy(dst_page + (i * cols + j) * bytes, src_page + (j * rows + i) * bytes, bytes);
      }
    }
  }
  return out;
}

}  // namespace tapsift::rt
