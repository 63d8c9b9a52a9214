/*
 * Builds a netCDF name from an input name in one pass over its bytes, copying whole valid
 * characters and escaping the rest, and cuts the result only afterwards. The attribute functions
 * compare the raw name with their reserved lists first, the global one handing on to the general
 * one, and fall back on that pass. Suffixing works on a finished name. The functions share no
 * state.
 */
#include "formats/netcdf_names.hpp"

#include "formats/utf8.hpp"

namespace tapsift::platform {

namespace {

constexpr std::size_t kCutLength = 240;

// Taking an unsigned char keeps both digit indexes within 0..15: 0xE9 gives 'E' and '9', where a
// negative char would index outside kHex.
void escape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += "_x";
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

bool is_name_start(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The longest prefix of `s` of at most `limit` bytes that ends at a character's start.
std::string cut_at_character(const std::string& s, std::size_t limit) {
  if (s.size() <= limit) return s;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

}  // namespace

std::string netcdf_name(std::string_view name) {
  if (name.empty()) return "_";
  // Blanks at the end are escaped; those before another character stay.
  std::size_t kept = name.size();
  while (kept > 0 && name[kept - 1] == ' ') --kept;
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (i >= kept) {
      escape(out, c);
      ++i;
      continue;
    }
    const std::size_t n = utf8_length(name, i);
    // The first-character test leaves bytes from 0x80 up to utf8_length, so a valid non-ASCII
    // character may start a name. A refused byte advances by one, so each byte of a broken
    // character gets its own escape.
    const bool refused =
        n == 0 || c < 0x20 || c == 0x7F || c == '/' || (i == 0 && c < 0x80 && !is_name_start(c));
    if (refused) {
      escape(out, c);
      ++i;
      continue;
    }
    out.append(name.substr(i, n));
    i += n;
  }
  // The length is checked after escaping, which can quadruple it: 100 slashes become 400 bytes and
  // are cut to 240.
  if (out.size() > kNcMaxName) {
    // Cutting an escape leaves "_" or "_x" or "_xH" at the end, which netCDF takes as they are.
    out = cut_at_character(out, kCutLength);
  }
  return out;
}

std::string netcdf_attribute_name(std::string_view name) {
  static constexpr std::string_view kPrefixed[] = {
      "_NCProperties",       "_Format",      "_IsNetcdf4",    "_SuperblockVersion", "_Netcdf4Dimid",
      "_Netcdf4Coordinates", "_FillValue",   "missing_value", "valid_min",          "valid_max",
      "valid_range",         "scale_factor", "add_offset",    "_Unsigned"};
  for (std::string_view reserved : kPrefixed) {
    if (name == reserved) return "hdf4_" + std::string(name);
  }
  return netcdf_name(name);
}

std::string netcdf_global_attribute_name(std::string_view name) {
  if (name == "source" || name == "history" || name == "Conventions") {
    return "hdf4_" + std::string(name);
  }
  return netcdf_attribute_name(name);
}

std::string netcdf_name_with_suffix(const std::string& name, unsigned n) {
  const std::string suffix = "_" + std::to_string(n);
  return cut_at_character(name, kNcMaxName - suffix.size()) + suffix;
}

}  // namespace tapsift::platform
