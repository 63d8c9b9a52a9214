#include "filenames/filenames.hpp"

#include <cstdint>
#include <span>

#include "runtime/error.hpp"
#include "runtime/text.hpp"

namespace tapsift {

namespace {

constexpr std::uint16_t kDot = '.';

std::span<const std::uint16_t> units(const rt::Array& text) {
  if (!text.is_char()) rt::raise("The name must be a text.");
  return {text.data_as<std::uint16_t>(), text.numel()};
}

rt::Array take(const rt::Array& text, std::size_t count) {
  rt::Array out = rt::Array::allocate(rt::ClassId::kChar, {1, count});
  auto* dst = static_cast<std::uint16_t*>(out.mutable_data());
  const auto* src = text.data_as<std::uint16_t>();
  for (std::size_t i = 0; i < count; ++i) dst[i] = src[i];
  return out;
}

// 1-based position of the last dot among the first `cols` units, 0 when none.
std::size_t last_dot(std::span<const std::uint16_t> u, std::size_t cols) {
  std::size_t idot = 0;
  for (std::size_t i = 1; i <= cols; ++i) {
    if (u[i - 1] == kDot) idot = i;
  }
  return idot;
}

}  // namespace

rt::Array fileext(const rt::Array& infile, const rt::Array& ext) {
  auto u = units(infile);
  auto e = units(ext);
  if (e.empty()) rt::raise("Index exceeds the number of array elements: the extension is empty.");
  std::size_t idot = last_dot(u, infile.dims()[1]);
  rt::Array outfile = idot > 0 ? take(infile, idot - 1) : infile;
  if (e[0] != kDot) return rt::horzcat({outfile, rt::Array::text("."), ext});
  return rt::horzcat({outfile, ext});
}

rt::Array fileext(const rt::Array& infile) {
  auto u = units(infile);
  std::size_t idot = last_dot(u, infile.dims()[1]);
  return idot > 0 ? take(infile, idot - 1) : rt::Array::text("");
}

rt::Array get_file_base(const rt::Array& infile) {
  auto u = units(infile);
  std::size_t isl = infile.length();
  std::size_t idot = isl + 1;
  for (std::size_t i = 1; i <= isl; ++i) {
    if (u[i - 1] == kDot) {
      idot = i;
      break;
    }
  }
  return take(infile, idot - 1);
}

}  // namespace tapsift
