#pragma once

#include "filenames/choices.hpp"
#include "filenames/output_names.hpp"
#include "files/system_calls.hpp"
#include "report/report_options.hpp"
#include "runtime/array.hpp"
#include "runtime/record.hpp"

namespace tapsift {

// Exports the record's Time_Series in `export_form` (ASCII scaled by Ts_Multiplier, hexadecimal
// with 32768 added, little-endian 16-bit binary in element order); kUnknown shows only the
// console line, kNone nothing. The export file is `outputs.export_file`, from the list
// run_outputs made for this form, written through `sys`; the console is spoken to as `options`
// say.
// The command line's forms: kNetcdf writes the netCDF-4 file (report/netcdf_export.hpp, also of a
// record without Time_Series), kCsv the table "sample,<tap>,..." of the samples' values
// (report/csv_rows.hpp), both as `options` say (the first sample's index, deflate, source,
// history).
void export_time_series(const rt::Record& pd, const RunOutputs& outputs, ExportForm export_form,
                        const ReportOptions& options, platform::SystemCalls& sys);

// The export alone, in `export_form` (ASCII, hex, binary or CSV), to standard output through
// `sys`, with the
// same bytes as its file would hold and no console line; other forms raise. A failure after the
// first byte (a changed input, a value the 16-bit forms cannot hold found as it is read) raises
// with the output cut short; a reader that has gone ends the process by SIGPIPE.
void export_to_standard_output(const rt::Record& pd, ExportForm export_form,
                               const ReportOptions& options, platform::SystemCalls& sys);

}  // namespace tapsift
