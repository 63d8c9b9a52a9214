#pragma once

#include <memory>

#include "filenames/output_names.hpp"
#include "files/system_calls.hpp"
#include "processes/threads.hpp"
#include "report/report_options.hpp"
#include "runtime/array.hpp"
#include "runtime/record.hpp"
#include "statistics/tap_statistics.hpp"

namespace tapsift {

// The statistics of one run's time history and their two files, made in the same read as the
// export: observed() is the time history whose reads, by whatever export, add every block they
// read; complete() adds what no export read, in a pass of its own over the file (or over the
// value in memory); write() writes the statistics file and the quick look.
class RunStatistics {
 public:
  // For the record's time history `ts`; raises for a class that has no statistics (char).
  explicit RunStatistics(const rt::Array& ts);
  RunStatistics(const RunStatistics&) = delete;
  RunStatistics& operator=(const RunStatistics&) = delete;

  // `ts` itself when its elements are in memory; else the same value, whose elements come from
  // `ts`'s source through the statistics. It holds this object, which must outlive it.
  rt::Array observed() const;

  // Adds every element that no read of observed() added: all of them, or none. A read that
  // added only some, or some twice, is a fault and raises. The pass over a file reads it once,
  // in pieces of rows on the threads platform::thread_count allows, started through `starter`,
  // with a progress line as `options` say.
  void complete(const ReportOptions& options,
                platform::ThreadStarter& starter = platform::system_threads());

  // Writes outputs.stats_file (the statistics of every row of `pd`'s Time_Series, scaled by its
  // Ts_Multiplier, 1 when it has none) and outputs.look_file through `sys`; `options` give the
  // title's file and the sample index of the first column and the step.
  void write(const rt::Record& pd, const RunOutputs& outputs, const ReportOptions& options,
             platform::SystemCalls& sys) const;

 private:
  rt::Array ts_;
  std::unique_ptr<statistics::TimeHistoryStatistics> stats_;
};

}  // namespace tapsift
