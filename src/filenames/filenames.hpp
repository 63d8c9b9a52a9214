#pragma once

#include "runtime/array.hpp"

namespace tapsift {

// `infile` without its last dot and what follows it (the whole name when it has no dot), then
// "." and `ext`; an `ext` that starts with "." is appended without a second dot. Pure text: a
// path separator is an ordinary character, so callers pass the last path component only when a
// directory name may hold a dot. `ext` must not be empty.
rt::Array fileext(const rt::Array& infile, const rt::Array& ext);
// The one-argument form: `infile` without its last dot and what follows; the empty text when the
// name has no dot.
rt::Array fileext(const rt::Array& infile);

// `infile` up to (not including) its first dot; the whole name when it has none.
rt::Array get_file_base(const rt::Array& infile);

}  // namespace tapsift
