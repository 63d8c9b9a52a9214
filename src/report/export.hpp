#pragma once

#include "report/report_options.hpp"
#include "runtime/array.hpp"
#include "runtime/record.hpp"

namespace tapsift {

// Exports the record's Time_Series in the form `ts_write_flag` ("a" ASCII scaled by
// Ts_Multiplier, "h" hexadecimal with 32768 added, "b" little-endian 16-bit binary in element
// order); any other form but "n" shows only the console line. The export file is named from
// `output_file_name` with its extension replaced.
void export_time_series(const rt::Record& pd, const rt::Array& output_file_name,
                        const rt::Array& ts_write_flag, const ReportOptions& options = {});

}  // namespace tapsift
