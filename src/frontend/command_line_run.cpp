// The command-line run: each FILE loaded, named, checked against the call's other files and
// written as the dialog would for the same answers.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "filenames/output_claims.hpp"
#include "filenames/output_names.hpp"
#include "filenames/paths.hpp"
#include "files/input_file.hpp"
#include "files/standard_output.hpp"
#include "files/system_calls.hpp"
#include "formats/json_listing.hpp"
#include "frontend/command_line.hpp"
#include "hdf4/hdf4_gateway.hpp"
#include "hdfload/isolated_load.hpp"
#include "hdfload/schema.hpp"
#include "hdfload/tap_selection.hpp"
#include "processes/startup.hpp"
#include "report/data_sets.hpp"
#include "report/export.hpp"
#include "report/print_hdf_struct.hpp"
#include "runtime/error.hpp"
#include "runtime/expression.hpp"
#include "terminal/console.hpp"

namespace tapsift {

namespace {

using rt::Array;

// An answer of the subset questions as the dialog's evaluated answer gives it.
Array evaluated(const std::string& answer) {
  const std::optional<double> value = rt::evaluate_expression(answer);
  // The parser let only decimal numbers through.
  if (!value) rt::raise("Internal error: the range value " + answer + " is not a number.");
  return Array::number(*value);
}

std::string without_trailing_slashes(std::string dir) {
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  return dir;
}

// Why `dir`, the output directory asked for, cannot take the outputs before any FILE is read:
// it does not exist or is no directory; empty when it is one (or none was asked for).
std::string output_directory_error(platform::SystemCalls& sys, const std::string& dir) {
  if (dir.empty()) return "";
  const platform::FileStatus status = sys.stat(dir);
  if (!status.exists) return "the output directory '" + dir + "' does not exist";
  if (status.regular) return "the output directory '" + dir + "' is a file, not a directory";
  if (!status.directory) {
    return "the output directory '" + dir + "' is " + status.kind + ", not a directory";
  }
  return "";
}

class Run {
 public:
  Run(platform::SystemCalls& sys, const CommandLine& cl)
      : sys_(sys), cl_(cl), files_(sys, cl.files) {}

  platform::ExitStatus all() {
    bool failed = false;
    for (std::size_t i = 0; i < cl_.files.size(); ++i) {
      const std::string& file = cl_.files[i];
      const std::optional<rt::Error> error = platform::attempt([&] {
        if (cl_.info && cl_.json) {
          info_json(file);
        } else if (cl_.info) {
          info(file);
        } else {
          convert(i);
        }
      });
      if (error) {
        const std::string& detail = error->detail();
        const std::string message =
            error->what() + (detail.empty() ? std::string() : " (" + detail + ")");
        if (cl_.info && cl_.json) {
          platform::JsonListing listing;
          listing.file = file;
          listing.error = message;
          platform::write_out(platform::json_listing_line(listing));
        }
        platform::show_error_line("tapsift: " + file + ": " + message);
        failed = true;
      }
    }
    return failed ? platform::kExitFailure : platform::kExitSuccess;
  }

 private:
  // The load of `file` with the command line's subset; a tap list or a step the loader's one
  // block cannot give is cut from what it loads (the whole time history for a tap list: a value
  // read from its file as it is needed, so no sample is read twice). `first_sample` is set to
  // the file's sample index of the first column kept.
  rt::Record load(const std::string& file, const LoadOptions& options,
                  std::uint64_t* first_sample = nullptr) {
    const bool list = !cl_.tap_list.empty();
    std::vector<Array> args{Array::text(file), Array::text(list ? "a" : cl_.load_flag)};
    if (cl_.load_flag == "s" && !list) {
      for (const std::string& answer : cl_.subset) args.push_back(evaluated(answer));
    }
    LoadOptions shown = options;
    shown.progress = !cl_.quiet && !cl_.info;
    rt::Record pd = load_hdf_file_isolated(*hdf_, args, shown, sys_);
    if (cl_.load_flag != "s") return pd;
    const double si = evaluated(cl_.subset[2]).at(0);
    if (first_sample != nullptr && si >= 1) *first_sample = static_cast<std::uint64_t>(si);
    if (list) {
      std::vector<std::pair<double, double>> ranges;
      for (const auto& [first, last] : cl_.tap_list) {
        ranges.emplace_back(evaluated(first).at(0), evaluated(last).at(0));
      }
      const TapSelection selection =
          select_tap_list(pd, ranges, si, evaluated(cl_.subset[3]).at(0), cl_.sample_step);
      if (first_sample != nullptr) *first_sample = selection.first_col + 1;
      apply_selection(pd, selection);
    } else if (cl_.sample_step > 1) {
      apply_selection(pd, select_every_row(pd, cl_.sample_step));
    }
    return pd;
  }

  // --info: the summary listing on standard output, nothing written.
  void info(const std::string& file) {
    LoadOptions options;
    options.time_series_shape_only = true;
    const rt::Record x = load(file, options);
    std::string text = cl_.files.size() > 1 ? "==> " + file + " <==\n" : std::string();
    text += summary_listing(x);
    platform::write_out(text);
  }

  // --info --json: the JSON line of the file, with the names the run would write.
  void info_json(const std::string& file) {
    LoadOptions options;
    options.time_series_shape_only = true;
    rt::FileContents contents;
    options.contents = &contents;
    const rt::Record x = load(file, options);
    platform::JsonListing listing;
    listing.file = file;
    if (x.has(schema::kFileName)) listing.test_name = &x.get(schema::kFileName);
    for (const RecordDataSet& set : file_data_sets(contents, x)) {
      listing.data_sets.push_back({set.name, set.value, set.attributes, set.storage});
    }
    for (const rt::NamedValue& attribute : contents.attributes) {
      listing.file_attributes.emplace_back(attribute.name, &attribute.value);
    }
    if (x.has(schema::kTapPositionList)) listing.tap_numbers = &x.get(schema::kTapPositionList);
    if (x.has(schema::kTsMultiplier)) listing.ts_multiplier = &x.get(schema::kTsMultiplier);
    listing.outputs = run_outputs(request_for(file, x)).all();
    platform::write_out(platform::json_listing_line(listing));
  }

  // The directory the outputs of `file` are written to.
  std::string output_directory(const std::string& file) const {
    return cl_.output_dir.empty() ? directory_of(file) : without_trailing_slashes(cl_.output_dir);
  }

  OutputRequest request_for(const std::string& file, const rt::Record& x) const {
    OutputRequest request;
    request.outpath = output_directory(file);
    request.file_name = x.get(schema::kFileName);
    request.input_file = file;
    request.source = cl_.names;
    request.listing = cl_.listing;
    request.export_form = cl_.export_form;
    request.field_names = x.field_names();
    request.statistics = cl_.statistics;
    return request;
  }

  std::string history() const {
    std::string text = std::string("tapsift ") + TAPSIFT_VERSION;
    for (const std::string& word : cl_.option_words) text += " " + word;
    return text;
  }

  void convert(std::size_t index) {
    const std::string& file = cl_.files[index];
    std::uint64_t first_sample = 1;
    LoadOptions load_options;
    rt::FileContents contents;
    if (cl_.export_form == ExportForm::kNetcdf) load_options.contents = &contents;
    // A time history the library decodes is kept beside the outputs while they are written.
    if (!cl_.to_standard_output) load_options.decode_directory = output_directory(file);
    const rt::Record x = load(file, load_options, &first_sample);
    ReportOptions options;
    options.notices = false;
    options.progress = !cl_.quiet;
    options.input_file = file;
    options.first_sample = first_sample;
    options.sample_step = cl_.sample_step;
    options.deflate = cl_.deflate;
    options.history = history();
    if (load_options.contents != nullptr) options.contents = &contents;
    if (cl_.to_standard_output) {
      export_to_standard_output(x, cl_.export_form, options, sys_);
      return;
    }
    const OutputRequest request = request_for(file, x);
    const RunOutputs outputs = run_outputs(request);
    files_.claim(index, outputs);

    if (!cl_.quiet) {
      options.written = [](const std::string& name) { platform::write_out(name + "\n"); };
    }
    print_hdf_struct(x, request.listing, outputs, request.export_form, options, sys_);
  }

  platform::SystemCalls& sys_;
  const CommandLine& cl_;
  CallFiles files_;
  const std::unique_ptr<platform::HdfGateway> hdf_ =
      platform::make_hdf4_gateway(platform::Hdf4Options{.system = &sys_});
};

}  // namespace

platform::ExitStatus run_command_line(platform::SystemCalls& sys,
                                      std::span<const std::string> words,
                                      const platform::StartupDescription& desc) {
  auto parsed = parse_command_line(words);
  std::string usage_error;
  if (const UsageError* usage = std::get_if<UsageError>(&parsed)) {
    usage_error = usage->message;
  } else if (const CommandLine& cl = std::get<CommandLine>(parsed); cl.help) {
    platform::write_out(help_text());
    return platform::kExitSuccess;
  } else if (cl.version) {
    platform::write_out(platform::version_text(desc));
    return platform::kExitSuccess;
  } else {
    usage_error = output_directory_error(sys, cl.output_dir);
    if (usage_error.empty()) {
      if (const std::optional<UsageError> refused =
              check_environment(cl, platform::standard_output_is_terminal())) {
        usage_error = refused->message;
      } else {
        return Run(sys, cl).all();
      }
    }
  }
  platform::show_error_line("tapsift: " + usage_error);
  platform::show_error_line("Try 'tapsift --help' for more information.");
  return platform::kExitUsage;
}

}  // namespace tapsift
