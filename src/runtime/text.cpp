/*
 * Converts, searches, joins and compares array values as text, and formats numbers and byte
 * counts. Texts are handled either as 16-bit code units in the array or, for searching, as a byte
 * string made from them.
 */
#include "runtime/text.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "runtime/error.hpp"

namespace tapsift::rt {

Array lower(const Array& text) {
  if (!text.is_char()) return text;
  Array out = Array::allocate(ClassId::kChar, text.dims());
  auto* dst = static_cast<std::uint16_t*>(out.mutable_data());
  const auto* src = text.data_as<std::uint16_t>();
  for (std::size_t i = 0; i < text.numel(); ++i) dst[i] = lower_ascii(src[i]);
  return out;
}

std::string num2str(const Array& value) {
  if (value.is_char()) return value.text();
  std::string out;
  char buf[64];
  for (std::size_t i = 0; i < value.numel(); ++i) {
    double v = value.at(i);
    if (i > 0) out += "  ";
    // The 1e15 bound is tested before the cast, so the value fits a long long. From there on whole
    // numbers take the %.5g branch: 1e15 shows as 1e+15.
    if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) {
      std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
    } else if (std::isnan(v)) {
      std::snprintf(buf, sizeof buf, "NaN");
    } else if (std::isinf(v)) {
      std::snprintf(buf, sizeof buf, v > 0 ? "Inf" : "-Inf");
    } else {
      std::snprintf(buf, sizeof buf, "%.5g", v);
    }
    out += buf;
  }
  return out;
}

std::vector<std::size_t> findstr(const Array& text, std::string_view pattern) {
  std::vector<std::size_t> hits;
  std::string t = text.text();
  // An empty pattern has to be turned away here, because std::string::find would match it at every
  // position.
  if (pattern.empty() || pattern.size() > t.size()) return hits;
  // Resuming one past the last hit also finds overlapping matches: "aa" in "aaa" gives 1 and 2.
  for (std::size_t pos = t.find(pattern); pos != std::string::npos;
       pos = t.find(pattern, pos + 1)) {
    hits.push_back(pos + 1);
  }
  return hits;
}

Array horzcat(std::initializer_list<Array> parts) {
  std::size_t rows = 0;
  bool have_rows = false;
  std::size_t cols = 0;
  bool any_char = false;
  for (const Array& p : parts) {
    // Empty values are skipped before the checks, so their shape can't cause an error and an empty
    // text doesn't turn a numeric result into char.
    if (p.is_empty()) continue;
    if (p.dims().size() != 2) raise("Dimensions of arrays being concatenated are not consistent.");
    if (have_rows && p.rows() != rows) {
      raise("Dimensions of arrays being concatenated are not consistent.");
    }
    rows = p.rows();
    have_rows = true;
    cols += p.cols();
    if (p.is_char()) any_char = true;
  }
  if (!have_rows) return Array::text("");
  Array out = Array::allocate(any_char ? ClassId::kChar : ClassId::kDouble, {rows, cols});
  // Elements are stored column by column and all parts have the same number of rows, so appending
  // them part after part puts their columns side by side.
  std::size_t offset = 0;
  if (any_char) {
    auto* dst = static_cast<std::uint16_t*>(out.mutable_data());
    for (const Array& p : parts) {
      if (p.is_char()) {
        if (p.numel() != 0) std::memcpy(dst + offset, p.data(), p.numel() * sizeof(std::uint16_t));
        offset += p.numel();
        continue;
      }
      for (std::size_t i = 0; i < p.numel(); ++i) {
        double v = p.at(i);
        // v != v holds only for NaN, which becomes 0 like a negative. The limits come before the
        // cast, as converting a double out of range is undefined; fractions are cut off.
        dst[offset++] = v != v || v < 0 ? 0 : v > 0xFFFF ? 0xFFFF : static_cast<std::uint16_t>(v);
      }
    }
  } else {
    auto* dst = static_cast<double*>(out.mutable_data());
    for (const Array& p : parts) {
      for (std::size_t i = 0; i < p.numel(); ++i) dst[offset++] = p.at(i);
    }
  }
  return out;
}

bool text_equals(const Array& value, std::string_view letter) {
  if (!value.is_char() || value.numel() != letter.size()) return false;
  const auto* p = value.data_as<std::uint16_t>();
  for (std::size_t i = 0; i < letter.size(); ++i) {
    // Where char is signed, a byte above 127 would widen to a negative number and never match its
    // code unit.
    if (p[i] != static_cast<unsigned char>(letter[i])) return false;
  }
  return true;
}

std::string format_size(std::uint64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + " B";
  static constexpr const char* kUnits[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  value /= 1000;
  // Rounding to three digits can carry into the next unit (999.9 kB shows as 1.00 MB).
  while (unit + 1 < std::size(kUnits) && value >= 999.5) {
    value /= 1000;
    ++unit;
  }
  char buffer[32];
  // The limits lie where rounding would add a digit: 9.995 shows as 10.0, not 10.00, and 99.95 as
  // 100, not 100.0.
  int precision = value < 9.995 ? 2 : value < 99.95 ? 1 : 0;
  std::snprintf(buffer, sizeof buffer, "%.*f %s", precision, value, kUnits[unit]);
  return buffer;
}

}  // namespace tapsift::rt
