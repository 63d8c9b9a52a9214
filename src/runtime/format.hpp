#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/array.hpp"

namespace tapsift::rt {

// A C-style print format compiled once and applied to array values.
//
// The format is written in the C conventions (flags "-+ #0", width, precision, conversions
// d i u f F e E g G x X o c s and %%). In the format text, backslash+n writes a line end,
// backslash+t a tab and two backslashes one backslash.
//
// Applying it: the data are the elements of all values in order, each value in element order
// (column order). A char value is one datum that fills one %s whole; every element of a numeric
// value is one datum. The format is applied again and again; output stops right before the first
// conversion that has no datum left, and no new pass starts once every datum has been written.
// A format without conversions is written once.
//
// Numbers: a whole number under d i u x X o prints as an integer, under c as the character of
// that code; a non-whole number (or a negative one under u x X o) is written as %e with the same
// flags and width. A number under %s prints in shortest form. Text under a numeric conversion
// prints each of its code units with that conversion. Every numeric conversion writes the same
// bytes as C printf would for the same flags, width, precision and value.
class Format {
 public:
  // Compiles `spec`; a malformed format (a lone % at the end, an unknown conversion, a width or
  // precision beyond 10000) raises an Error naming the format.
  static Format compile(std::string_view spec);

  // Defined where Piece is complete, so that a Format can be copied, moved and destroyed anywhere.
  Format(const Format&);
  Format(Format&&) noexcept;
  Format& operator=(const Format&);
  Format& operator=(Format&&) noexcept;
  ~Format();

  // Appends the formatted data to `out`. Safe to call from several threads at once.
  void print(std::string& out, std::span<const Array> values) const;

  // Appends the formatted elements of `values` (numbers only) to `out`; the fast path of the
  // text exports. Same result as print() with one double row holding `values`.
  void print_doubles(std::string& out, std::span<const double> values) const;

  struct Piece;  // a literal or a conversion; defined in format.cpp

 private:
  Format();

  std::vector<Piece> pieces_;
};

// Convenience for tests and small texts: the formatted data as a string.
std::string sprintf(std::string_view spec, std::span<const Array> values);

}  // namespace tapsift::rt
