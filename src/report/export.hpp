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
void export_time_series(const rt::Record& pd, const RunOutputs& outputs, ExportForm export_form,
                        const ReportOptions& options, platform::SystemCalls& sys);

}  // namespace tapsift
