#pragma once

#include "filenames/output_names.hpp"
#include "files/system_calls.hpp"
#include "report/report_options.hpp"
#include "runtime/array.hpp"
#include "runtime/record.hpp"

namespace tapsift {

// Exports the record's Time_Series in the form `ts_write_flag` ("a" ASCII scaled by
// Ts_Multiplier, "h" hexadecimal with 32768 added, "b" little-endian 16-bit binary in element
// order); any other form but "n" shows only the console line. The export file is
// `outputs.export_file`, from the list run_outputs made for this `ts_write_flag`, written
// through `sys`; the console is spoken to as `options` say.
void export_time_series(const rt::Record& pd, const RunOutputs& outputs,
                        const rt::Array& ts_write_flag, const ReportOptions& options,
                        platform::SystemCalls& sys);

}  // namespace tapsift
