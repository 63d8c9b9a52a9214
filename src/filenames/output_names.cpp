#include "filenames/output_names.hpp"

#include <string>
#include <utility>

#include "filenames/filenames.hpp"
#include "filenames/paths.hpp"
#include "runtime/text.hpp"

namespace tapsift {

using rt::Array;

namespace {

constexpr const char* kImageEndings[] = {"_image1.jpg", "_image2.jpg", "_image3.jpg"};

// `name` with every character that could leave the directory or reach a terminal as a command
// ('/', a control character 0x01-0x1f or 0x7f) made '_'.
std::string safe_component(std::string name) {
  for (char& c : name) {
    const auto code = static_cast<unsigned char>(c);
    if (c == '/' || (code >= 0x01 && code <= 0x1f) || code == 0x7f) c = '_';
  }
  return name;
}

// The input's last path component without its last extension (the whole component when it has
// no dot), made safe as the test name is.
std::string input_stem(const std::string& input_file) {
  const std::string last = split_path(input_file).name;
  const std::size_t dot = last.rfind('.');
  return safe_component(dot == std::string::npos || dot == 0 ? last : last.substr(0, dot));
}

std::string with_extension(const std::string& path, std::string_view ext) {
  return path_fileext(Array::text(path), Array::text(ext)).text();
}

}  // namespace

Array safe_test_name(const Array& file_name) {
  if (file_name.is_empty() || file_name.rows() != 1 || file_name.dims().size() != 2) {
    return file_name;
  }
  std::string name = file_name.is_char() ? file_name.text() : rt::Array(file_name).text();
  std::size_t nul = name.find('\0');
  if (nul != std::string::npos) name.resize(nul);
  return Array::text(safe_component(std::move(name)));
}

OutputNames output_names(const std::string& outpath, const Array& file_name) {
  const std::string joined = outpath + "/" + safe_test_name(file_name).text();
  return {with_extension(joined, "hed"), with_extension(joined, "jpg")};
}

int image_number(std::string_view field_name) {
  if (field_name.find("Units") != std::string_view::npos) return 0;
  for (int k = 1; k <= 3; ++k) {
    if (field_name.find("Image_" + std::to_string(k)) != std::string_view::npos) return k;
  }
  return 0;
}

std::optional<std::string> RunOutputs::image_for(std::string_view field_name) const {
  const int k = image_number(field_name);
  if (k == 0) return std::nullopt;
  return image_base + kImageEndings[k - 1];
}

std::vector<std::string> RunOutputs::all() const {
  std::vector<std::string> names{info_file};
  const auto add = [&names](const std::string& name) {
    for (const std::string& n : names) {
      if (n == name) return;
    }
    names.push_back(name);
  };
  for (const std::string& image_file : images) add(image_file);
  if (export_file) add(*export_file);
  if (stats_file) add(*stats_file);
  if (look_file) add(*look_file);
  return names;
}

namespace {

RunOutputs outputs_for(const std::string& info_file, const std::string& image_base, Listing listing,
                       ExportForm export_form, const std::vector<std::string>& field_names,
                       bool statistics = false) {
  RunOutputs out{info_file, with_extension(info_file, "jpg"), {}, std::nullopt, {}, {}, image_base};
  if (statistics) {
    // The info file's name is "<dir>/<name>.hed".
    const std::string stem = info_file.substr(0, info_file.size() - 4);
    out.stats_file = stem + "_stats.csv";
    out.look_file = stem + "_look.png";
  }
  if (listing == Listing::kDetailed) {
    for (const std::string& field : field_names) {
      if (std::optional<std::string> image_file = out.image_for(field)) {
        out.images.push_back(std::move(*image_file));
      }
    }
  }
  if (const std::string_view ext = export_extension(export_form); !ext.empty()) {
    out.export_file = with_extension(info_file, ext);
  }
  return out;
}

}  // namespace

RunOutputs outputs_beside(const std::string& info_file, Listing listing, ExportForm export_form,
                          const std::vector<std::string>& field_names) {
  return outputs_for(info_file, path_file_base(Array::text(info_file)).text(), listing, export_form,
                     field_names);
}

RunOutputs run_outputs(const OutputRequest& request) {
  if (request.source == NameSource::kInputName) {
    // The input's name is kept whole, dots and all: only ".hed" and the endings are added.
    const std::string stem = request.outpath + "/" + input_stem(request.input_file);
    RunOutputs out = outputs_for(stem + ".hed", stem, request.listing, request.export_form,
                                 request.field_names, request.statistics);
    out.image = stem + ".jpg";
    return out;
  }
  const OutputNames base = output_names(request.outpath, request.file_name);
  RunOutputs out =
      outputs_for(base.info_file, path_file_base(Array::text(base.info_file)).text(),
                  request.listing, request.export_form, request.field_names, request.statistics);
  out.image = base.image;
  return out;
}

}  // namespace tapsift
