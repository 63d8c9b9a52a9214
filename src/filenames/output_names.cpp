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
Array input_stem(const std::string& input_file) {
  const std::size_t slash = input_file.rfind('/');
  const std::string last = slash == std::string::npos ? input_file : input_file.substr(slash + 1);
  const std::size_t dot = last.rfind('.');
  return Array::text(
      safe_component(dot == std::string::npos || dot == 0 ? last : last.substr(0, dot)));
}

const char* export_extension(const Array& ts_write_flag) {
  if (rt::text_equals(ts_write_flag, "a")) return "asc";
  if (rt::text_equals(ts_write_flag, "h")) return "hex";
  if (rt::text_equals(ts_write_flag, "b")) return "bin";
  return nullptr;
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

OutputNames output_names(const Array& outpath, const Array& file_name) {
  const Array joined = rt::horzcat({outpath, Array::text("/"), safe_test_name(file_name)});
  return {path_fileext(joined, Array::text("hed")), path_fileext(joined, Array::text("jpg"))};
}

int image_number(std::string_view field_name) {
  if (field_name.find("Units") != std::string_view::npos) return 0;
  for (int k = 1; k <= 3; ++k) {
    if (field_name.find("Image_" + std::to_string(k)) != std::string_view::npos) return k;
  }
  return 0;
}

std::optional<Array> RunOutputs::image_for(std::string_view field_name) const {
  const int k = image_number(field_name);
  if (k == 0) return std::nullopt;
  return rt::horzcat({image_base, Array::text(kImageEndings[k - 1])});
}

std::vector<std::string> RunOutputs::all() const {
  std::vector<std::string> names{info_file.text()};
  const auto add = [&names](const std::string& name) {
    for (const std::string& n : names) {
      if (n == name) return;
    }
    names.push_back(name);
  };
  for (const Array& image_file : images) add(image_file.text());
  if (export_file) add(export_file->text());
  return names;
}

namespace {

RunOutputs outputs_for(const Array& info_file, const Array& image_base, const Array& mode_flag,
                       const Array& ts_write_flag, const std::vector<std::string>& field_names) {
  RunOutputs out{
      info_file, path_fileext(info_file, Array::text("jpg")), {}, std::nullopt, image_base};
  if (rt::text_equals(mode_flag, "c")) {
    for (const std::string& field : field_names) {
      if (std::optional<Array> image_file = out.image_for(field)) {
        out.images.push_back(std::move(*image_file));
      }
    }
  }
  if (const char* ext = export_extension(ts_write_flag)) {
    out.export_file = path_fileext(info_file, Array::text(ext));
  }
  return out;
}

}  // namespace

RunOutputs outputs_beside(const Array& info_file, const Array& mode_flag,
                          const Array& ts_write_flag, const std::vector<std::string>& field_names) {
  return outputs_for(info_file, path_file_base(info_file), mode_flag, ts_write_flag, field_names);
}

RunOutputs run_outputs(const OutputRequest& request) {
  if (request.source == NameSource::kInputName) {
    // The input's name is kept whole, dots and all: only ".hed" and the endings are added.
    const Array stem =
        rt::horzcat({request.outpath, Array::text("/"), input_stem(request.input_file)});
    RunOutputs out = outputs_for(rt::horzcat({stem, Array::text(".hed")}), stem, request.mode_flag,
                                 request.ts_write_flag, request.field_names);
    out.image = rt::horzcat({stem, Array::text(".jpg")});
    return out;
  }
  const OutputNames base = output_names(request.outpath, request.file_name);
  RunOutputs out =
      outputs_beside(base.info_file, request.mode_flag, request.ts_write_flag, request.field_names);
  out.image = base.image;
  return out;
}

}  // namespace tapsift
