#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "filenames/choices.hpp"
#include "runtime/array.hpp"

namespace tapsift {

// The names of a run's output files, all in the input file's directory and named after the test
// name the file stores.
struct OutputNames {
  std::string info_file;  // "<dir>/<test>.hed"; the exports replace its extension
  std::string image;      // "<dir>/<test>.jpg"; the images are named from its base
};

// The output names for the input directory `outpath` (as the file dialog gives it, ending in
// '/') and the record's File_Name value `file_name`: the directory, "/", and the test name made
// safe (safe_test_name), with its extension replaced in the last path component only.
OutputNames output_names(const std::string& outpath, const rt::Array& file_name);

// The test name made safe as one path component: it ends at its first NUL, and every '/' and
// every control character (0x01-0x1f, 0x7f) becomes '_', so that no name printed or listed
// carries one. An empty value, or one that is not a single row, is given back unchanged.
rt::Array safe_test_name(const rt::Array& file_name);

// What a run's outputs are named after.
enum class NameSource {
  kTestName,   // the test name the file stores (File_Name), as the dialog does
  kInputName,  // the input file's name without its last extension, made safe likewise
};

// Everything that decides the names of one run's outputs.
struct OutputRequest {
  std::string outpath;     // the directory, as the dialog gives it (ending in '/')
  rt::Array file_name;     // the record's File_Name value
  std::string input_file;  // the input's path, for NameSource::kInputName
  NameSource source = NameSource::kTestName;
  Listing listing = Listing::kSummary;  // images only with kDetailed
  ExportForm export_form = ExportForm::kNone;
  std::vector<std::string> field_names;  // the record's, in order (which images are written)
  bool statistics = false;               // the statistics file and the quick look too
};

// The files one run writes, in the order it writes them.
struct RunOutputs {
  std::string info_file;            // "<dir>/<name>.hed", always written
  std::string image;                // "<dir>/<name>.jpg", the images' stem as the dialog shows it
  std::vector<std::string> images;  // "<base>_image1.jpg" ..., those the listing writes, in order
  // "<dir>/<name>.asc", ".hex", ".bin", ...: the export form's file; none when it writes none.
  std::optional<std::string> export_file;
  // "<dir>/<name>_stats.csv" and "<dir>/<name>_look.png", written after the export when the
  // statistics are asked; <name> as in the info file's "<dir>/<name>.hed".
  std::optional<std::string> stats_file, look_file;
  // What the images' names start with: the info file's name up to the first dot of its last
  // component (named after the test), or "<dir>/<name>" (named after the input).
  std::string image_base;

  // The name of the image the listing writes for the field `field_name`; nullopt for a field
  // that is no image.
  std::optional<std::string> image_for(std::string_view field_name) const;
  // Every name above, each once, in write order.
  std::vector<std::string> all() const;
};

// The ending of the image file written for the field `field_name` in the detailed listing
// ("_image1.jpg" for a field whose name holds Image_1 and not Units, ...), and the number of the
// image field it shows (1, 2 or 3); 0 for a field that is no image.
int image_number(std::string_view field_name);

// The one function that names a run's outputs: every other part of the program takes its names
// from here. The names are listed before the first file is written, so that a run can refuse a
// name (its own input, another run's output) before it writes anything.
RunOutputs run_outputs(const OutputRequest& request);

// The outputs of a run whose info file is `info_file` (a name run_outputs gave), for `listing`,
// `export_form` and the record's fields `field_names`: the same list run_outputs gives, for a
// caller that holds only the info file's name.
RunOutputs outputs_beside(const std::string& info_file, Listing listing, ExportForm export_form,
                          const std::vector<std::string>& field_names);

}  // namespace tapsift
