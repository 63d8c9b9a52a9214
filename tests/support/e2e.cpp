/*
 * Sets up a test file in a directory of its own, feeds tapsift console input there and lists the
 * files that the runs leave behind. The constructor fixes the directory and input path that the
 * later calls share. The free functions supply a small file specification and the dialog texts to
 * compare with.
 */
#include "support/e2e.hpp"

namespace tapsift::testing {

E2e::E2e(const tools::TapFileSpec& spec, const std::string& subdir, const std::string& file) {
  std::filesystem::path d = tmp_.path() / subdir;
  std::filesystem::create_directories(d);
  dir_ = d.string();
  input_ = (d / file).string();
  tools::write_tap_file(spec, input_);
}

// Puts the input path before the answers as the first line: answers "a" and "s" give the path, "a"
// and "s", each ended by a newline. With no answers, only the path is sent.
RunResult E2e::run(std::initializer_list<std::string> answers) const {
  std::string text = input_ + "\n";
  for (const std::string& a : answers) text += a + "\n";
  return run_lines(text);
}

// Sends the text as it stands, so a caller can leave out the path line or the last newline.
RunResult E2e::run_lines(const std::string& stdin_text) const {
  return run_tapsift(TAPSIFT_BIN, dir_, stdin_text);
}

std::set<std::string> E2e::outputs() const {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    // The full paths can be compared as text because the iterator builds each one from dir_ plus
    // the name, just as input_ was built.
    if (e.path().string() != input_) names.insert(e.path().filename().string());
  }
  return names;
}

tools::TapFileSpec small_spec() {
  tools::TapFileSpec spec;
  spec.taps = 2;
  spec.samples = 3;
  spec.ts_values = {1, 2, 3, 4, 5, 6};
  return spec;
}

std::string load_menu(const std::string& infile) {
  return "Select Input Files:\n"
         "infile = " +
         infile +
         "\n"
         " \n"
         "Enter <a> to load time histories from ALL taps\n"
         "Enter <n> to load NO time history data (supporting information only)\n"
         "Enter <s> to load time hitories from a SUBSET of taps and points\n"
         "\tEnter a or n or s :";
}

// Ends without a newline, since the prompt waits for its answer on the same line.
std::string listing_menu() {
  return " \n"
         "Enter >s< produces a summary listing for the fields in the HDF file\n"
         "Enter >c< produces a detailed  list of the contents and fields the HDF file\n"
         "Enter >n< for NO listing of supporting information.\n"
         "\tEnter s or c or n :";
}

std::string export_menu() {
  return " \n"
         "Time history can be exported as:\n"
         "a-- ascii (formated f7.3) \n"
         "b-- binary (formated integer*2)\n"
         "h-- hex each value represnting a 4 digit hexidecimal value\n"
         "\tEnter a or b or h or n for (no TS output): ";
}

}  // namespace tapsift::testing
