#pragma once

#include "runtime/array.hpp"

namespace tapsift {

// The names of a run's output files, all in the input file's directory and named after the test
// name the file stores.
struct OutputNames {
  rt::Array info_file;  // "<dir>/<test>.hed"; the exports replace its extension
  rt::Array image;      // "<dir>/<test>.jpg"; the images are named from its base
};

// The output names for the input directory `outpath` (as the file dialog gives it, ending in
// '/') and the record's File_Name value `file_name`: the directory, "/", and the test name made
// safe (safe_test_name), with its extension replaced in the last path component only.
OutputNames output_names(const rt::Array& outpath, const rt::Array& file_name);

// The test name made safe as one path component: it ends at its first NUL and every '/'
// becomes '_'. An empty value, or one that is not a single row, is given back unchanged.
rt::Array safe_test_name(const rt::Array& file_name);

}  // namespace tapsift
