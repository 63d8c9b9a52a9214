#include "report/export.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "files/files.hpp"
#include "files/output_file.hpp"
#include "files/standard_output.hpp"
#include "files/system_calls.hpp"
#include "hdfload/schema.hpp"
#include "report/binary_bands.hpp"
#include "report/csv_rows.hpp"
#include "report/netcdf_export.hpp"
#include "report/sixteen_bit.hpp"
#include "report/text_rows.hpp"
#include "runtime/error.hpp"
#include "runtime/text.hpp"
#include "terminal/console.hpp"

namespace tapsift {

namespace {

using rt::Array;
// Where an export's bytes go, in order: its file, or standard output.
using Sink = std::function<void(std::string_view)>;

double multiplier(const rt::Record& pd) {
  const Array& m = pd.get(schema::kTsMultiplier);
  if (m.is_char() || m.numel() != 1) {
    rt::raise("Ts_Multiplier must be a single number; it is a " + std::string(m.class_name()) +
              " value of size " + rt::dims_text(m.dims()) + ".");
  }
  return m.at(0);
}

int open_export(platform::FileTable& files, const std::string& name, const char* mode,
                const char* what, platform::SystemCalls& sys) {
  std::string reason;
  const int export_fid = platform::fopen(files, name, mode, sys, &reason);
  if (export_fid <= 0) {
    rt::raise_with_detail(std::string("Could not open ") + what + " output file " + name, reason);
  }
  return export_fid;
}

// The export's name in `outputs`; a list made for another form is a fault of the caller.
const std::string& export_name(const RunOutputs& outputs) {
  if (!outputs.export_file) rt::raise("The list of the run's outputs names no export file.");
  return *outputs.export_file;
}

// Refuses a 16-bit export (`form` "binary" or "hex") of a time history held in memory with
// values it cannot write exactly, before its file is opened.
void check_16_bit(const Array& ts, std::string_view form) {
  if (ts.source() != nullptr) return;  // counted as it is written (see Misfits)
  if (const std::uint64_t misfits = count_16_bit_misfits(ts)) {
    rt::raise(misfit_message(ts.class_name(), misfits, form));
  }
}

// The values of a time history read from its file that a 16-bit export (`form`) cannot write
// exactly, counted as they are written (none of a class that always fits); refuse() raises the
// refusal when there were any, before the export's file is closed, so that none appears.
class Misfits {
 public:
  Misfits(const Array& ts, std::string_view form)
      : counting_(form != "ASCII" && !class_fits_16_bit(ts.cls())),
        class_name_(ts.class_name()),
        form_(form) {}
  std::atomic<std::uint64_t>* counter() { return counting_ ? &count_ : nullptr; }
  void refuse() const {
    if (const std::uint64_t n = count_.load()) rt::raise(misfit_message(class_name_, n, form_));
  }

 private:
  bool counting_;
  std::string_view class_name_;
  std::string_view form_;
  std::atomic<std::uint64_t> count_{0};
};

// The bytes handed to a sink written to the open file `export_fid` of `files`.
Sink file_sink(platform::FileTable& files, int export_fid) {
  return [&files, export_fid](std::string_view bytes) {
    platform::fwrite_bytes(files, export_fid, bytes);
  };
}

// A time history read in bands of columns across all rows (the binary form, CSV) whose storage
// such bands would decode again or hold whole (ElementSource::decoded_copy): decoded once into
// `copy`, an unnamed temporary beside `beside`, and read from there; otherwise `ts` itself.
Array by_columns(const Array& ts, const std::string& beside, platform::OutputFile& copy) {
  if (ts.source() == nullptr || ts.numel() == 0) return ts;
  std::shared_ptr<const rt::ElementSource> copied = ts.source()->decoded_copy([&] {
    if (const int error = copy.open(beside, true); error != 0) {
      rt::raise_with_detail(
          "Could not open a temporary file beside " + beside + " for the decoded time history",
          copy.error_text(error));
    }
    return copy.fd();
  });
  if (copied == nullptr) return ts;
  return Array::from_source(ts.cls(), ts.rows(), ts.cols(), std::move(copied));
}

// The name beside which a time history written to standard output is decoded once
// (by_columns): in the directory of temporary files.
std::string temporary_beside() { return platform::temporary_directory() + "/tapsift-decoded"; }

// Writes the rows of `ts` in `form` to `write`, with a progress line named `name`. A value that
// comes from its file is read as it is written, the file compared with the state it was loaded
// in before the first read and after the last.
void write_rows(const Sink& write, const Array& ts, TextForm form, double multiplier,
                const std::string& name, const ReportOptions& options) {
  platform::ProgressLine progress(name, options.progress, "Writing", options.progress_sink);
  const auto update = [&progress](std::size_t done, std::size_t total) {
    progress.update(done, total);
  };
  if (const rt::ElementSource* source = ts.source()) {
    Misfits misfits(ts, form == TextForm::kHex ? "hex" : "ASCII");
    source->check_unchanged();
    TextRowSizes sizes;
    // Texts made from the tables have a known length; those of other classes can be far longer
    // (a double of 1e300 takes 300 bytes), so their pieces keep the default size.
    const rt::ClassId cls = ts.cls();
    if (cls == rt::ClassId::kInt8 || cls == rt::ClassId::kUInt8 || cls == rt::ClassId::kInt16 ||
        cls == rt::ClassId::kUInt16) {
      sizes.piece_values = kStreamedPieceValues;
    }
    write_source_rows(*source, ts.cls(), ts.rows(), ts.cols(), form, multiplier, sizes, write,
                      update, misfits.counter());
    source->check_unchanged();
    misfits.refuse();
    return;
  }
  write_text_rows(ts, form, multiplier, TextRowSizes{}, write, update);
}

// Writes every element of the in-memory `ts` as a little-endian 16-bit integer to `write`, as
// fwrite_int16 writes it to a file; the count written.
std::size_t write_int16_in_memory(const Sink& write, const Array& ts) {
  constexpr std::size_t kPiece = std::size_t{1} << 18;
  std::string bytes;
  for (std::size_t i0 = 0; i0 < ts.numel(); i0 += kPiece) {
    const std::size_t n = std::min(kPiece, ts.numel() - i0);
    bytes.resize(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
      const auto v = static_cast<std::uint16_t>(platform::to_int16(ts.at(i0 + i)));
      bytes[2 * i] = static_cast<char>(v & 0xFF);
      bytes[2 * i + 1] = static_cast<char>(v >> 8);
    }
    write(bytes);
  }
  return ts.numel();
}

// Writes every element of `ts` as a 16-bit integer to `write` (`files` and `export_fid`: the
// open file it writes to, if any), with a progress line named `name`; the count written.
std::size_t write_int16(const Sink& write, platform::FileTable* files, int export_fid,
                        const Array& ts, const std::string& name, const ReportOptions& options,
                        const std::string& beside, platform::SystemCalls& sys) {
  platform::ProgressLine progress(name, options.progress, "Writing", options.progress_sink);
  const auto update = [&progress](std::size_t done, std::size_t total) {
    progress.update(done, total);
  };
  const rt::ElementSource* source = ts.source();
  if (source == nullptr) {
    if (files != nullptr) return platform::fwrite_int16(*files, export_fid, ts, update);
    return write_int16_in_memory(write, ts);
  }
  Misfits misfits(ts, "binary");
  source->check_unchanged();
  platform::OutputFile copy(sys);
  const Array values = by_columns(ts, beside, copy);
  const std::size_t count = write_int16_bands(*values.source(), ts.cls(), ts.rows(), ts.cols(),
                                              BandSizes{}, write, misfits.counter(), update);
  source->check_unchanged();
  misfits.refuse();
  return count;
}

// The tap numbers of the rows of `ts` as the CSV header writes them, from the record's
// Tap_Position_List, which must hold one per row.
std::vector<std::string> csv_taps(const rt::Record& pd, const Array& ts) {
  const Array& list = pd.get(schema::kTapPositionList);
  if (list.is_char() || list.numel() != ts.rows()) {
    rt::raise("The CSV export needs one tap number a row of Time_Series: Tap_Position_List is a " +
              std::string(list.class_name()) + " value of size " + rt::dims_text(list.dims()) +
              ", Time_Series has " + std::to_string(ts.rows()) + " rows.");
  }
  std::vector<std::string> taps;
  for (std::size_t i = 0; i < list.numel(); ++i) {
    taps.push_back(csv_tap_text(list.cls(), list.at(i)));
  }
  return taps;
}

// Writes the CSV text of the record's time history to `write`, with a progress line named `name`.
void write_csv(const Sink& write, const rt::Record& pd, const Array& ts,
               const ReportOptions& options, const std::string& name, const std::string& beside,
               platform::SystemCalls& sys) {
  const std::vector<std::string> taps = csv_taps(pd, ts);
  const double m = multiplier(pd);
  platform::OutputFile copy(sys);
  const Array values = by_columns(ts, beside, copy);
  platform::ProgressLine progress(name, options.progress, "Writing", options.progress_sink);
  write_csv_rows(
      values, taps, options.first_sample, options.sample_step, m, CsvSizes{}, write,
      [&progress](std::size_t done, std::size_t total) { progress.update(done, total); });
}

NetcdfRun netcdf_run(const ReportOptions& options) {
  NetcdfRun run;
  run.deflate = options.deflate;
  run.first_sample = options.first_sample;
  run.source = options.input_file;
  run.sample_step = options.sample_step;
  run.history = options.history;
  run.contents = options.contents;
  run.progress = options.progress;
  run.progress_sink = options.progress_sink;
  return run;
}

}  // namespace

void export_to_standard_output(const rt::Record& pd, ExportForm export_form,
                               const ReportOptions& options, platform::SystemCalls& sys) {
  const Array& ts = pd.get(schema::kTimeSeries);
  const Sink write = [&sys](std::string_view bytes) {
    platform::write_standard_output(sys, bytes);
  };
  const std::string name = "standard output";
  switch (export_form) {
    case ExportForm::kAscii:
      if (ts.rows() > 0) {
        write_rows(write, ts, TextForm::kAscii, multiplier(pd), name, options);
      }
      return;
    case ExportForm::kHex:
      check_16_bit(ts, "hex");
      write_rows(write, ts, TextForm::kHex, 0.0, name, options);
      return;
    case ExportForm::kBinary: {
      check_16_bit(ts, "binary");
      const std::size_t count =
          write_int16(write, nullptr, -1, ts, name, options, temporary_beside(), sys);
      if (count != ts.numel()) rt::raise("Error exporting time history file:");
      return;
    }
    case ExportForm::kCsv:
      write_csv(write, pd, ts, options, name, temporary_beside(), sys);
      return;
    case ExportForm::kNetcdf:
    case ExportForm::kNone:
    case ExportForm::kUnknown:
      break;
  }
  rt::raise("This export form cannot be written to standard output.");
}

void export_time_series(const rt::Record& pd, const RunOutputs& outputs, ExportForm export_form,
                        const ReportOptions& options, platform::SystemCalls& sys) {
  if (export_form == ExportForm::kNone) return;
  if (export_form == ExportForm::kNetcdf) {  // a record without Time_Series has the rest to write
    const std::string& ncfile = export_name(outputs);
    write_netcdf(pd, ncfile, netcdf_run(options), sys);
    if (options.written) options.written(ncfile);
    return;
  }
  const Array& ts = pd.get(schema::kTimeSeries);
  // The export's table: a file left open by a failure is discarded when it goes.
  platform::FileTable files;
  const auto disp = [&options](std::string_view line) {
    if (options.notices) platform::disp(line);
  };
  const auto display_named = [&options](std::string_view name, const std::string& value) {
    if (options.notices) platform::display_named(name, Array::text(value));
  };
  const auto written = [&options](const std::string& name) {
    if (options.written) options.written(name);
  };
  disp("Writing Data to output file:");

  switch (export_form) {
    case ExportForm::kAscii: {
      disp(" ");
      disp("Note:");
      disp("Writing TS data as ASCII may consume large amounts of disk space and time");
      const std::string& asciifile = export_name(outputs);
      display_named("asciifile", asciifile);
      const int export_fid = open_export(files, asciifile, "w+", "ASCII", sys);
      if (ts.rows() > 0) {
        write_rows(file_sink(files, export_fid), ts, TextForm::kAscii, multiplier(pd), asciifile,
                   options);
      }
      platform::fclose(files, export_fid);
      written(asciifile);
      break;
    }
    case ExportForm::kHex: {
      const std::string& hexfile = export_name(outputs);
      display_named("hexfile", hexfile);
      check_16_bit(ts, "hex");
      const int export_fid = open_export(files, hexfile, "w+", "HEX", sys);
      write_rows(file_sink(files, export_fid), ts, TextForm::kHex, 0.0, hexfile, options);
      platform::fclose(files, export_fid);
      written(hexfile);
      break;
    }
    case ExportForm::kBinary: {
      const std::string& binfile = export_name(outputs);
      display_named("binfile", binfile);
      check_16_bit(ts, "binary");
      const int export_fid = open_export(files, binfile, "wb", "binary", sys);
      const std::size_t count = write_int16(file_sink(files, export_fid), &files, export_fid, ts,
                                            binfile, options, binfile, sys);
      platform::fclose(files, export_fid);
      if (count != ts.numel()) rt::raise("Error exporting time history file:");
      written(binfile);
      break;
    }
    case ExportForm::kCsv: {
      const std::string& csvfile = export_name(outputs);
      const int export_fid = open_export(files, csvfile, "w", "CSV", sys);
      write_csv(file_sink(files, export_fid), pd, ts, options, csvfile, csvfile, sys);
      platform::fclose(files, export_fid);
      written(csvfile);
      break;
    }
    case ExportForm::kNetcdf:
    case ExportForm::kNone:
    case ExportForm::kUnknown:
      break;
  }
}

}  // namespace tapsift
