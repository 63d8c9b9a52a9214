#include "report/print_hdf_struct.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "files/files.hpp"
#include "files/name_locks.hpp"
#include "formats/image_writer.hpp"
#include "hdfload/schema.hpp"
#include "report/export.hpp"
#include "report/run_statistics.hpp"
#include "runtime/error.hpp"
#include "runtime/format.hpp"
#include "runtime/text.hpp"

namespace tapsift {

namespace {

using rt::Array;

using schema::kTimeSeries;

// The fixed formats of the info file, compiled once.
struct ListingFormats {
  rt::Format empty_line = rt::Format::compile("\\n");
  rt::Format line2 = rt::Format::compile("> %-27s  [%6d %6d       ] Type: %10s \\n");
  rt::Format line3 = rt::Format::compile("> %-27s  [%6d %6d %6d] Type: %10s \\n");
  rt::Format ts_line = rt::Format::compile("T %-35s  [%6d %6d       ] Type: %10s \\n");
  rt::Format text_dump = rt::Format::compile("%s\\n");
};

const ListingFormats& formats() {
  static const ListingFormats f;
  return f;
}

// The first `count` dimensions of `value` (all of them when it has fewer) as a row of numbers.
Array dims_row(const Array& value, std::size_t count) {
  const std::size_t n = std::min(count, value.dims().size());
  Array row = Array::allocate(rt::ClassId::kDouble, {1, n});
  auto* p = static_cast<double*>(row.mutable_data());
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<double>(value.dims()[i]);
  return row;
}

// The content of a numeric field, one line per row (each page of more dimensions in turn),
// every element followed by one space.
void dump_numeric(platform::FileTable& files, int outf, const Array& value,
                  const char* conversion) {
  std::string fstring;
  const std::size_t columns = value.dims()[1];
  fstring.reserve(columns * 3 + 2);
  for (std::size_t i = 0; i < columns; ++i) fstring += conversion;
  fstring += "\\n";
  const std::array<Array, 1> data{value.to_double().transpose()};
  platform::fprintf(files, outf, rt::Format::compile(fstring), data);
}

// The field whose value the image of number k (image_number) shows.
constexpr const char* kImageFields[] = {"Image_1", "Image_2", "Image_3"};

// Appends the listing line of the field `field_name` of value `field` to `out`, as the info file
// and the summary on standard output show it: for Time_Series its taps and samples (the first two
// dimensions, whatever the rank); for another field its dimensions, none for a field of four or
// more dimensions. Reads the value's class and size only.
void listing_line(const std::string& field_name, const Array& field, std::string& out) {
  const Array name_text = Array::text(field_name);
  const Array type = Array::text(field.class_name());
  if (field_name == kTimeSeries) {
    const std::array<Array, 3> line{name_text, dims_row(field, 2), type};
    formats().ts_line.print(out, line);
    return;
  }
  const std::size_t rank = field.dims().size();
  if (rank != 2 && rank != 3) return;
  const std::array<Array, 3> line{name_text, dims_row(field, rank), type};
  (rank == 2 ? formats().line2 : formats().line3).print(out, line);
}

}  // namespace

void print_hdf_struct(const rt::Record& pd, Listing listing, const RunOutputs& outputs,
                      ExportForm export_form, const ReportOptions& options,
                      platform::SystemCalls& sys) {
  const std::string& out_name = outputs.info_file;
  // Every name of the run is locked before the first is written, until the run ends.
  platform::NameLocks locks(sys);
  if (const std::optional<std::string> held = locks.lock(outputs.all())) {
    rt::raise("Another run is writing " + *held +
              "; this run wrote nothing. Run again once it is done, or name the outputs after "
              "the input file (--names=input).");
  }
  // The info file's table: a file left open by a failure is discarded when it goes.
  platform::FileTable files;
  std::string reason;
  const int outf = platform::fopen(files, out_name, "w", sys, &reason);
  if (outf < 1) rt::raise_with_detail("Could not open ouput file: " + out_name, reason);
  const bool detailed = listing == Listing::kDetailed;

  std::string line;
  for (const std::string& field_name : pd.field_names()) {
    const Array& field = pd.get(field_name);
    const bool time_series = field_name == kTimeSeries;
    if (detailed && !time_series) platform::fprintf(files, outf, formats().empty_line, {});
    line.clear();
    listing_line(field_name, field, line);
    platform::fwrite_bytes(files, outf, line);
    if (!detailed || time_series) continue;

    if (const int image = image_number(field_name); image > 0) {
      platform::imwrite(pd.get(kImageFields[image - 1]), *outputs.image_for(field_name), "jpg",
                        sys);
      continue;
    }
    switch (field.cls()) {
      case rt::ClassId::kChar: {
        const std::array<Array, 1> text{field};
        platform::fprintf(files, outf, formats().text_dump, text);
        break;
      }
      case rt::ClassId::kInt32:
        dump_numeric(files, outf, field, "%d ");
        break;
      case rt::ClassId::kDouble:
        dump_numeric(files, outf, field, "%f ");
        break;
      default:
        break;
    }
  }
  platform::fclose(files, outf);
  if (options.written) {
    options.written(out_name);
    for (const std::string& name : outputs.images) {
      // An image written for two fields is told once.
      bool told = name == out_name;
      for (const std::string& earlier : outputs.images) {
        if (&earlier == &name) break;
        told = told || earlier == name;
      }
      if (!told) options.written(name);
    }
  }
  if (!outputs.stats_file) {
    export_time_series(pd, outputs, export_form, options, sys);
    return;
  }
  // The export reads the time history through the statistics, so the file is read once.
  RunStatistics statistics(pd.get(kTimeSeries));
  rt::Record observed = pd;
  observed.set(kTimeSeries, statistics.observed());
  export_time_series(observed, outputs, export_form, options, sys);
  statistics.complete(options);
  statistics.write(pd, outputs, options, sys);
}

void print_hdf_struct(const rt::Record& pd, const Array& mode_flag, const Array& output_file_name,
                      const Array& ts_write_flag) {
  const Listing listing = listing_of_answer(mode_flag);
  const ExportForm export_form = export_form_of_answer(ts_write_flag);
  print_hdf_struct(pd, listing,
                   outputs_beside(output_file_name.text(), listing, export_form, pd.field_names()),
                   export_form, ReportOptions{}, platform::system_calls());
}

std::string summary_listing(const rt::Record& pd) {
  std::string out;
  for (const std::string& field_name : pd.field_names()) {
    listing_line(field_name, pd.get(field_name), out);
  }
  return out;
}

}  // namespace tapsift
