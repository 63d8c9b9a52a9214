#include "filenames/output_claims.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/error_of.hpp"
#include "support/temp_dir.hpp"

namespace tapsift {
namespace {

using testing::error_of;
using testing::TempDir;
using testing::write_file;

TEST(OutputClaims, AnOutputThatIsAnInputIsRefused) {
  TempDir dir;
  const std::string d = dir.path().string();
  OutputRequest request;
  request.outpath = d + "/";
  request.file_name = rt::Array::text("run42");
  request.listing = Listing::kDetailed;
  request.export_form = ExportForm::kAscii;
  request.field_names = {"File_Name", "Image_1", "Time_Series"};
  const RunOutputs outputs = run_outputs(request);  // .hed, _image1.jpg, .asc
  write_file(dir.file("other.hdf"), "another input");
  struct Case {
    const char* what;
    std::vector<std::string> inputs;  // made as files, except those named by a link below
    std::string link;                 // an output name made a link to the first input
    std::string message;              // empty: the run may write
  } cases[] = {
      {"the info file",
       {d + "/run42.hed"},
       "",
       "Refusing to write " + d + "//run42.hed: it is the input file " + d + "/run42.hed."},
      {"an image",
       {d + "/run42_image1.jpg"},
       "",
       "Refusing to write " + d + "//run42_image1.jpg: it is the input file " + d +
           "/run42_image1.jpg."},
      {"the export",
       {d + "/run42.asc"},
       "",
       "Refusing to write " + d + "//run42.asc: it is the input file " + d + "/run42.asc."},
      {"the second input of a call",
       {d + "/other.hdf", d + "/run42.asc"},
       "",
       "Refusing to write " + d + "//run42.asc: it is the input file " + d + "/run42.asc."},
      {"the first output in write order",
       {d + "/run42.asc", d + "/run42.hed"},
       "",
       "Refusing to write " + d + "//run42.hed: it is the input file " + d + "/run42.hed."},
      {"an output name that links to the input",
       {d + "/in.hdf"},
       "run42.asc",
       "Refusing to write " + d + "//run42.asc: it is the input file " + d + "/in.hdf."},
      {"the input named through a link",
       {d + "/via.hdf"},
       "",
       "Refusing to write " + d + "//run42.hed: it is the input file " + d + "/via.hdf."},
      {"no output is an input", {d + "/in.hdf", d + "/other.hdf"}, "", ""},
      {"no input at all", {}, "", ""},
  };
  for (const Case& c : cases) {
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      if (e.path().filename() != "other.hdf") std::filesystem::remove(e.path());
    }
    for (const std::string& input : c.inputs) {
      if (!std::filesystem::exists(input) && !input.ends_with("via.hdf")) write_file(input, "in");
    }
    if (std::string(c.what) == "the input named through a link") {
      write_file(dir.file("run42.hed"), "in");
      std::filesystem::create_symlink("run42.hed", dir.file("via.hdf"));
    }
    if (!c.link.empty()) std::filesystem::create_symlink(c.inputs.front(), dir.file(c.link));
    const std::string message =
        error_of([&] { check_outputs(platform::system_calls(), outputs, c.inputs); });
    EXPECT_EQ(message, c.message.empty() ? "(no error)" : c.message) << c.what;
  }
}

// An output that is the input, under its name or through a link, is that file; another name for
// the same content (a copy) or a missing name is not.
TEST(OutputClaims, WhetherAnOutputNameIsTheInputFile) {
  TempDir dir;
  platform::SystemCalls& sys = platform::system_calls();
  write_file(dir.file("in.hdf"), "input");
  write_file(dir.file("copy"), "input");
  std::filesystem::create_hard_link(dir.file("in.hdf"), dir.file("hard"));
  std::filesystem::create_symlink("in.hdf", dir.file("soft"));
  std::filesystem::create_symlink("soft", dir.file("softer"));
  std::filesystem::create_symlink("missing", dir.file("dangling"));
  const platform::FileStatus input = platform::system_calls().stat(dir.file("in.hdf"));
  struct Case {
    const char* output;
    bool same;
  } cases[] = {
      {"in.hdf", true}, {"hard", true},      {"soft", true},     {"softer", true},
      {"copy", false},  {"dangling", false}, {"missing", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_that_file(sys, dir.file(c.output), input), c.same) << c.output;
  EXPECT_FALSE(is_that_file(sys, dir.file("in.hdf"), platform::FileStatus{}))
      << "an input that is not there";
}

}  // namespace
}  // namespace tapsift
