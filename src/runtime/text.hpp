#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/array.hpp"

namespace tapsift::rt {

// `c` lowered when it is an ASCII capital letter; any other byte or code unit (UTF-8 bytes
// included) unchanged. For char and for the 16-bit code units of a char value alike.
template <class Unit>
constexpr Unit lower_ascii(Unit c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<Unit>(c + ('a' - 'A')) : c;
}

// ASCII letters lowered; every other code unit (UTF-8 bytes included) unchanged.
Array lower(const Array& text);

// A size in bytes as every text of the program shows it: below 1000 as "<n> B", then three
// significant digits in kB, MB, GB, TB, PB, EB, each 1000 of the one before (1 MB is 10^6 bytes).
std::string format_size(std::uint64_t bytes);

// Text form of a number or a row of numbers: whole numbers as %d, others with five
// significant digits (%.5g); the elements of a row joined by two blanks.
std::string num2str(const Array& value);

// 1-based positions at which `pattern` starts in `text`; empty when it is absent or longer.
std::vector<std::size_t> findstr(const Array& text, std::string_view pattern);
inline bool contains(const Array& text, std::string_view pattern) {
  return !findstr(text, pattern).empty();
}

// Joins values side by side: texts and numbers as code units. Values with different numbers of
// rows cannot be joined (an Error); empty values contribute nothing.
Array horzcat(std::initializer_list<Array> parts);

// True when `value` is a text equal to `letter`, whole text compared. An empty text or a text of
// other length is not equal.
bool text_equals(const Array& value, std::string_view letter);

}  // namespace tapsift::rt
