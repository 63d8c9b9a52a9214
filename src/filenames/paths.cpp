#include "filenames/paths.hpp"

#include <string>

#include "filenames/filenames.hpp"
#include "runtime/text.hpp"

namespace tapsift {

namespace {

struct Split {
  rt::Array dir;
  rt::Array name;
};

Split split_last(const rt::Array& path) {
  const SplitPath split = split_path(path.text());
  if (split.dir.empty()) return {rt::Array::text(""), path};
  return {rt::Array::text(split.dir), rt::Array::text(split.name)};
}

}  // namespace

SplitPath split_path(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

std::string directory_of(const std::string& file) {
  const SplitPath split = split_path(file);
  if (split.dir.empty()) return ".";
  return split.dir.substr(0, split.dir.size() - 1);
}

rt::Array path_fileext(const rt::Array& path, const rt::Array& ext) {
  Split s = split_last(path);
  return rt::horzcat({s.dir, fileext(s.name, ext)});
}

rt::Array path_file_base(const rt::Array& path) {
  Split s = split_last(path);
  return rt::horzcat({s.dir, get_file_base(s.name)});
}

}  // namespace tapsift
