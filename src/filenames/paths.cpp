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
  std::string p = path.text();
  std::size_t slash = p.rfind('/');
  if (slash == std::string::npos) return {rt::Array::text(""), path};
  return {rt::Array::text(p.substr(0, slash + 1)), rt::Array::text(p.substr(slash + 1))};
}

}  // namespace

rt::Array path_fileext(const rt::Array& path, const rt::Array& ext) {
  Split s = split_last(path);
  return rt::horzcat({s.dir, fileext(s.name, ext)});
}

rt::Array path_file_base(const rt::Array& path) {
  Split s = split_last(path);
  return rt::horzcat({s.dir, get_file_base(s.name)});
}

}  // namespace tapsift
