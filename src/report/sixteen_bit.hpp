#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/array.hpp"

namespace tapsift {

// The 16-bit exports (binary: a signed 16-bit integer a value; hex: four hex digits of the value
// + 32768) hold exactly the whole numbers -32768 .. 32767. A value outside them would be
// saturated, rounded or written as something unreadable, so such an export is refused instead.

// Whether the export writes `value` exactly. NaN and the infinities do not fit.
inline bool fits_16_bit(double value) {
  return value >= -32768.0 && value <= 32767.0 && value == std::floor(value);
}

// Whether every value of class `cls` fits, so that no value need be looked at.
bool class_fits_16_bit(rt::ClassId cls);

// The number of elements of `values` (held in memory) that do not fit; 0 without looking at them
// for a class that always fits.
std::uint64_t count_16_bit_misfits(const rt::Array& values);

// "The time history is <class>; <count> of its values do not fit the 16-bit <form> export (ASCII
// holds them)." for the form "binary" or "hex".
std::string misfit_message(std::string_view class_name, std::uint64_t count, std::string_view form);

}  // namespace tapsift
