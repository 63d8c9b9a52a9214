#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "runtime/file_contents.hpp"
#include "terminal/console.hpp"

namespace tapsift {

// How print_hdf_struct and the export speak to the console. The dialog shows its notices and
// the progress of long exports; a command-line run shows no notice, shows progress unless told
// to be quiet, and is told of each file as it is complete.
struct ReportOptions {
  bool notices = true;   // the console lines of the export ("Writing Data to output file:", ...)
  bool progress = true;  // the progress line of a long export, shown at a terminal only
  // Where the progress line goes, when not standard error at a terminal (a test's); must outlive
  // the run.
  const platform::ProgressSink* progress_sink = nullptr;
  // Called with the name of each output file once it is complete, each name once, in the order
  // of RunOutputs::all() (the info file, its images, the export); null: not told.
  std::function<void(const std::string& name)> written;
  // For the statistics and the quick look: the input file as the user named it (the picture's
  // title), and the file's sample index of the time history's first column and the step
  // between columns (1-based).
  std::string input_file;
  std::uint64_t first_sample = 1, sample_step = 1;
  // The command line's netCDF file: its storage (deflate 0: contiguous; 1..9: chunks of one tap,
  // shuffled and deflated) and its history (the program's version and the run's options); its
  // source is input_file, and the sample coordinates follow first_sample and sample_step.
  int deflate = 0;
  std::string history;
  // The file's contents beside the record (its attributes, every data set in file order), which
  // the netCDF file holds whole; null: the record's data sets alone. Must outlive the call.
  const rt::FileContents* contents = nullptr;
};

}  // namespace tapsift
