#pragma once

#include <cstddef>

#include "runtime/array.hpp"

namespace tapsift {

// A value that has a class and a size but whose elements are never read: what a listing needs
// of the time history and nothing more. Its source refuses every read with an Error, so no code
// can take it for data. Two-dimensional: the data set's first two dimensions (a data set of rank
// 1 and size n is 1 by n).
rt::Array shape_only_value(rt::ClassId cls, std::size_t rows, std::size_t cols);

// Whether `value` was made by shape_only_value.
bool is_shape_only(const rt::Array& value);

}  // namespace tapsift
