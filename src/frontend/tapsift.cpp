/*
 * Carries out one dialog run from choosing a file to writing the outputs. The file is loaded
 * between the questions, because the later prompts show output names built from a field of the
 * loaded record. Answers are lowercased before they are compared, and an unknown load or listing
 * answer ends the run with an error instead of being asked again. Nothing is handed to the report
 * until all answers are in and the outputs have been checked.
 */
#include "frontend/tapsift.hpp"

#include <array>
#include <memory>
#include <string>

#include "filenames/choices.hpp"
#include "filenames/output_claims.hpp"
#include "filenames/output_names.hpp"
#include "files/system_calls.hpp"
#include "hdf4/hdf4_gateway.hpp"
#include "hdfload/isolated_load.hpp"
#include "hdfload/schema.hpp"
#include "report/print_hdf_struct.hpp"
#include "runtime/error.hpp"
#include "runtime/text.hpp"
#include "terminal/console.hpp"
#include "terminal/file_dialog.hpp"

namespace tapsift {

namespace {

using platform::disp;
using rt::Array;

// Ends in "number of " so that each check can add its own noun and limit.
constexpr const char* kTooMany =
    "Run-time Error: File: tapsift Line: 12 Column: 1 The function \"tapsift\" was called with "
    "more than the declared number of ";

}  // namespace

void tapsift(const platform::RunContext& context, std::span<const Array> inputs, int nargout) {
  if (nargout > 0) rt::raise(std::string(kTooMany) + "outputs (0).");
  if (!inputs.empty()) rt::raise(std::string(kTooMany) + "inputs (0).");

  platform::FileChoice choice = platform::uigetfile(context.reader, "*.hdf", "Select Input Files:");
  const Array file_name = choice.name;
  const Array pathname = choice.path;
  const Array infile = rt::horzcat({pathname, file_name});
  platform::display_named("infile", infile);
  const Array outpath = pathname;

  disp(" ");
  disp("Enter <a> to load time histories from ALL taps");
  disp("Enter <n> to load NO time history data (supporting information only)");
  disp("Enter <s> to load time hitories from a SUBSET of taps and points");
  const Array tap_load_flag =
      rt::lower(platform::input_text(context.reader, "\tEnter a or n or s :"));

  platform::SystemCalls& sys = context.system;
  // The gateway is given the address of the context's system object, which must therefore outlive
  // it.
  const std::unique_ptr<platform::HdfGateway> hdf =
      platform::make_hdf4_gateway(platform::Hdf4Options{.system = &sys});
  // A time history the library decodes is kept beside the outputs while they are written.
  LoadOptions load_options;
  // An empty path means the current directory, which has to be spelled "." here.
  load_options.decode_directory = outpath.text().empty() ? "." : outpath.text();
  rt::Record x;
  if (rt::text_equals(tap_load_flag, "s")) {
    SubsetAnswers a = ask_subset_questions(context.reader);
    // The loader takes its arguments by position: the four limits follow the file and the flag in
    // the order they were asked. The other loads pass just the first two.
    const std::array<Array, 6> args{infile, tap_load_flag, a.st, a.et, a.si, a.ei};
    x = load_hdf_file_isolated(*hdf, args, load_options, sys);
  } else if (rt::text_equals(tap_load_flag, "n") || rt::text_equals(tap_load_flag, "a")) {
    const std::array<Array, 2> args{infile, tap_load_flag};
    x = load_hdf_file_isolated(*hdf, args, load_options, sys);
  } else {
    rt::raise("Enter s or a or n ");
  }

  // The names the questions show; the whole list is made once the answers are in.
  OutputRequest request;
  request.outpath = outpath.text();
  request.file_name = x.get(schema::kFileName);
  // At this point the listing and export choices are still unset, so only the info file and image
  // names are used from this result.
  const RunOutputs named = run_outputs(request);
  const std::string& h_out_file = named.info_file;
  const std::string& h_out_image = named.image;

  disp(" ");
  disp("Enter >s< produces a summary listing for the fields in the HDF file");
  disp("Enter >c< produces a detailed  list of the contents and fields the HDF file");
  disp("Enter >n< for NO listing of supporting information.");
  const Array sl_flag = rt::lower(platform::input_text(context.reader, "\tEnter s or c or n :"));
  if (rt::text_equals(sl_flag, "s")) {
    disp("HDF file info will be written to: " + h_out_file);
  } else if (rt::text_equals(sl_flag, "c")) {
    disp(" ");
    disp("HDF file info and contents (excluding time _history");
    disp("will be written to: " + h_out_file);
    disp(" ");
    disp("Note: Images contained in the HDF file will be");
    disp("extracted to: " + h_out_image + "_1 or 2 or 3 in JPEG format");
  } else if (!rt::text_equals(sl_flag, "n")) {
    rt::raise("Enter s, c or n");
  }

  // After a load of "n" the export question is skipped and this value stands, so piped input must
  // not hold a line for it.
  Array ts_out_flag = Array::text("n");
  if (!rt::text_equals(tap_load_flag, "n")) {
    disp(" ");
    disp("Time history can be exported as:");
    disp("a-- ascii (formated f7.3) ");
    disp("b-- binary (formated integer*2)");
    disp("h-- hex each value represnting a 4 digit hexidecimal value");
    ts_out_flag = rt::lower(
        platform::input_text(context.reader, "\tEnter a or b or h or n for (no TS output): "));
    // For example, the digits 8064 are 32868; less 32768 that is 100, and times .001 it is 0.1.
    if (rt::text_equals(ts_out_flag, "h")) {
      disp(" ");
      disp("NOTE: the value 32768 has been added to each data value BEFORE");
      disp("writing , to use the data 32768 must be subtracted and the data");
      disp("multiplied by Ts_Mult (usually .001)");
      disp(" ");
    }
  }

  request.listing = listing_of_answer(sl_flag);
  request.export_form = export_form_of_answer(ts_out_flag);
  request.field_names = x.field_names();
  // Computed again because the request now also holds the listing, the export form and the field
  // names.
  const RunOutputs outputs = run_outputs(request);
  const std::array<std::string, 1> run_inputs{infile.text()};
  // Has to come before print_hdf_struct, while nothing has been written; the input path is passed
  // along so that the outputs can be compared with it.
  check_outputs(sys, outputs, run_inputs);
  print_hdf_struct(x, request.listing, outputs, request.export_form, ReportOptions{}, sys);
}

}  // namespace tapsift
