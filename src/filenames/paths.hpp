#pragma once

#include <string>

#include "runtime/array.hpp"

namespace tapsift {

// A path cut at its last '/': `dir` up to and including it (empty when there is none), `name`
// the rest. Every rule on output names splits a path here and nowhere else.
struct SplitPath {
  std::string dir;
  std::string name;
};
SplitPath split_path(const std::string& path);

// The directory of `file` as output names take it: the text before its last '/' ("." when it
// has none, "" for a file in /), never ending in '/'.
std::string directory_of(const std::string& file);

// fileext and get_file_base applied to the last component of a path only, so that a dot in a
// directory name never moves an output file out of its directory. The directory part (up to
// and including the last '/') is kept unchanged.
rt::Array path_fileext(const rt::Array& path, const rt::Array& ext);
rt::Array path_file_base(const rt::Array& path);

}  // namespace tapsift
