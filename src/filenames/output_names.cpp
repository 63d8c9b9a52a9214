#include "filenames/output_names.hpp"

#include <string>

#include "filenames/paths.hpp"
#include "runtime/text.hpp"

namespace tapsift {

using rt::Array;

Array safe_test_name(const Array& file_name) {
  if (file_name.is_empty() || file_name.rows() != 1 || file_name.dims().size() != 2) {
    return file_name;
  }
  std::string name = file_name.is_char() ? file_name.text() : rt::Array(file_name).text();
  std::size_t nul = name.find('\0');
  if (nul != std::string::npos) name.resize(nul);
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return Array::text(name);
}

OutputNames output_names(const Array& outpath, const Array& file_name) {
  const Array joined = rt::horzcat({outpath, Array::text("/"), safe_test_name(file_name)});
  return {path_fileext(joined, Array::text("hed")), path_fileext(joined, Array::text("jpg"))};
}

}  // namespace tapsift
