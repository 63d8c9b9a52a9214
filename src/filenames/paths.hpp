#pragma once

#include "runtime/array.hpp"

namespace tapsift {

// fileext and get_file_base applied to the last component of a path only, so that a dot in a
// directory name never moves an output file out of its directory. The directory part (up to
// and including the last '/') is kept unchanged.
rt::Array path_fileext(const rt::Array& path, const rt::Array& ext);
rt::Array path_file_base(const rt::Array& path);

}  // namespace tapsift
