#pragma once

#include <string>

#include "filenames/output_names.hpp"
#include "files/system_calls.hpp"
#include "report/report_options.hpp"
#include "runtime/array.hpp"
#include "runtime/record.hpp"

namespace tapsift {

// Writes the info file `outputs.info_file`: one listing line per field of `pd` in record order
// (kDetailed: each field other than Time_Series preceded by an empty line and followed by its
// content, images extracted under the names `outputs` gives them). Then, after the info file is
// closed, exports Time_Series as `outputs.export_file` in `export_form` (kUnknown: the notice
// that the export begins, and no file). When `outputs` names the statistics files, the export
// reads the time history through them (RunStatistics: the file is read once, by a pass of their
// own when no export reads it), and they are written last. `outputs` is the list run_outputs
// made for this record, `listing` and `export_form`; every file is written through `sys`, and
// the console is spoken to as `options` say. Every name of `outputs` is locked
// (platform::NameLocks) before the first is written and until this returns; when another run
// holds one, nothing is written and an Error names it. `pd` is only read. Any failure (an open,
// a write, a missing field) raises an Error at that point; files complete before it stay as
// written.
void print_hdf_struct(const rt::Record& pd, Listing listing, const RunOutputs& outputs,
                      ExportForm export_form, const ReportOptions& options,
                      platform::SystemCalls& sys);

// The same for the dialog's answers: the listing `mode_flag` and the export `ts_write_flag`
// (lower-cased letters), the info file `output_file_name` and the other names taken from it
// (outputs_beside), with the dialog's console and the real system calls.
void print_hdf_struct(const rt::Record& pd, const rt::Array& mode_flag,
                      const rt::Array& output_file_name, const rt::Array& ts_write_flag);

// The summary listing of `pd` as the info file holds it (a listing line per field, the time
// history's line for Time_Series), for standard output. Reads the fields' classes and sizes only,
// never an element, so a Time_Series whose elements are not in memory is listed too.
std::string summary_listing(const rt::Record& pd);

}  // namespace tapsift
