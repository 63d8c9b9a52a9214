#pragma once

#include <filesystem>
#include <initializer_list>
#include <set>
#include <string>

#include "support/run_tapsift.hpp"
#include "support/temp_dir.hpp"
#include "tools/tapfile_writer.hpp"

namespace tapsift::testing {

// A test file in a fresh directory, and runs of the built tapsift on it.
class E2e {
 public:
  // Writes `spec` as <tmp>/<subdir>/<file>.
  explicit E2e(const tools::TapFileSpec& spec, const std::string& subdir = "data",
               const std::string& file = "test.hdf");

  const std::string& dir() const { return dir_; }      // without a trailing '/'
  const std::string& input() const { return input_; }  // the test file's absolute path
  std::string out(const std::string& name) const { return dir_ + "/" + name; }

  // Runs tapsift in the test directory with the file path and `answers`, one line each.
  RunResult run(std::initializer_list<std::string> answers) const;
  RunResult run_lines(const std::string& stdin_text) const;

  // Names of the files in the test directory other than the input file.
  std::set<std::string> outputs() const;

 private:
  TempDir tmp_;
  std::string dir_;
  std::string input_;
};

// A default spec with a 2-tap x 3-sample time history holding 1 2 3 / 4 5 6.
tools::TapFileSpec small_spec();

// The console lines of the dialog up to the load answer (file dialog, named display of infile,
// the load menu and its prompt).
std::string load_menu(const std::string& infile);
std::string listing_menu();
std::string export_menu();

}  // namespace tapsift::testing
