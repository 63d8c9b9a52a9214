// make_tapfile: writes a pressure-tap test file (see tools/tapfile_writer.hpp for its contents).
// Exit status 0 on success, 2 for a bad command line, 1 when writing fails.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tapfile_writer.hpp"

namespace {

using tapsift::tools::Attribute;
using tapsift::tools::DataSet;
using tapsift::tools::NumberType;
using tapsift::tools::parse_number_type;
using tapsift::tools::TapFileSpec;

constexpr const char* kUsage =
    R"(usage: make_tapfile OUT.hdf [options]

Writes a pressure-tap test file through the HDF4 SD interface. Default contents, in data set
order: File_Name "run42", Tap_Position_List int32 101..116, Ts_Multiplier 0.001,
Time_Series int16 [16 taps, 100 samples] pseudo-random; then images and extras.

  --taps N              number of taps (default 16)
  --tap-start X         first tap number (default 101)
  --tap-step X          step between tap numbers (default 1)
  --tap-list A,B,...    the tap numbers exactly (repeats allowed); overrides --taps
  --tap-type TYPE       type of Tap_Position_List (default int32)
  --no-tap-list         no Tap_Position_List data set
  --samples N           samples per tap (default 100)
  --ts-rows N           rows of the time history (default: one per tap)
  --ts-type TYPE        int16 (default), int32, float64, ...
  --ts-values A,B,...   the samples exactly, row-major (all samples of tap 1 first)
  --ts-name NAME        name of the time history data set (default Time_Series)
  --ts-first            write the time history before Tap_Position_List
  --no-time-series      no time history data set
  --seed S              seed of the pseudo-random samples (default 42)
  --ts-signal           the samples a signal with noise (compressible) instead
  --ts-chunk RxC        the time history in chunks of R rows by C samples
  --ts-deflate          the time history deflated (its chunks, or as one stream)
  --ts-coder CODER      with --ts-deflate, compressed with deflate (default), rle or huffman
  --name TEXT           File_Name text (default run42); \0 is a NUL byte, \\ a backslash
  --no-name             no File_Name data set
  --multiplier X        Ts_Multiplier value (default 0.001)
  --no-multiplier       no Ts_Multiplier data set
  --images 1,2,3        write Image_1.. (uint8 gradients)
  --image-size WxH      image width x height (default 32x24)
  --grey                images of one channel [H, W] instead of [H, W, 3]
  --extra NAME:TYPE:DIMS[:VALUES]
                        an extra data set; DIMS like 5 or 2x3 or 2x3x4; a first dimension
                        of 0 makes an empty unlimited data set. VALUES: comma numbers
                        (row-major), text for char8, or "random"; default pattern i % 100
  --attr DSNAME:ATTRNAME:TYPE:VALUE
                        add an attribute to a data set (char8: text, else comma numbers)
  --file-attr NAME:VALUE
                        add a char8 file attribute
TYPE is one of char8 int8 uint8 int16 uint16 int32 uint32 float32 float64.
)";

// Being noreturn, it lets parse_number and parse_type end in a call to it without returning a
// value. It runs only while the command line is being read, before the output is written.
[[noreturn]] void usage_error(const std::string& message) {
  std::fprintf(stderr, "make_tapfile: %s\n(try make_tapfile --help)\n", message.c_str());
  std::exit(2);
}

// Keeps empty parts: "a,,b" gives three, and an empty `s` gives one empty part. With `max_parts`
// the last part takes the rest, separators included: "a:b:c:d:e" split at ':' into at most 4 gives
// a, b, c and "d:e". 0 means no limit.
std::vector<std::string> split(std::string_view s, char sep, std::size_t max_parts = 0) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (true) {
    std::size_t next = s.find(sep, pos);
    if (next == std::string_view::npos || (max_parts != 0 && parts.size() + 1 == max_parts)) {
      parts.emplace_back(s.substr(pos));
      return parts;
    }
    parts.emplace_back(s.substr(pos, next - pos));
    pos = next + 1;
  }
}

double parse_number(const std::string& s) {
  try {
    std::size_t used = 0;
    double v = std::stod(s, &used);
    // std::stod stops at the first character it cannot use, so "12x" yields 12 with `used` 2 of 3
    // and falls through to the error. Empty or out-of-range text throws and ends at the same
    // error.
    if (used == s.size()) return v;
  } catch (const std::exception&) {
  }
  usage_error("not a number: " + s);
}

// Reads through parse_number, so "1e3" is the count 1000, while 2.5 is refused because its cast
// gives 2. Zero is allowed.
std::int32_t parse_count(const std::string& s) {
  double v = parse_number(s);
  // The range tests come first so that a value too large for int32 never reaches the cast, whose
  // result would be undefined.
  if (v < 0 || v > 2147483647.0 || v != static_cast<std::int32_t>(v)) {
    usage_error("not a count: " + s);
  }
  return static_cast<std::int32_t>(v);
}

std::vector<double> parse_numbers(const std::string& s) {
  std::vector<double> out;
  // Without this, split would give one empty part and parse_number would refuse it; an empty
  // argument means an empty list instead.
  if (s.empty()) return out;
  for (const std::string& p : split(s, ',')) out.push_back(parse_number(p));
  return out;
}

// \0 gives a NUL byte, \\ a backslash; other bytes pass unchanged.
std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A backslash at the end or before any other character stays as it is. Both characters of a
    // pair are consumed together, so \\0 gives a backslash and a 0, not a NUL.
    if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == '0' || s[i + 1] == '\\')) {
      out.push_back(s[i + 1] == '0' ? '\0' : '\\');
      ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Turns the exception for an unknown type name into a usage error here, because the try block in
// main covers only the writing.
NumberType parse_type(const std::string& s) {
  try {
    return parse_number_type(s);
  } catch (const std::exception& e) {
    usage_error(e.what());
  }
}

// For example, "p:int16:2x3:1,2,3,4,5,6" gives dims {2, 3} and six values. The limit of 4 parts
// lets char8 text hold colons. The number of values is not compared with the dims here.
DataSet parse_extra(const std::string& arg) {
  std::vector<std::string> p = split(arg, ':', 4);
  if (p.size() < 3) usage_error("--extra needs NAME:TYPE:DIMS[:VALUES]: " + arg);
  DataSet ds;
  ds.name = p[0];
  ds.type = parse_type(p[1]);
  for (const std::string& d : split(p[2], 'x')) ds.dims.push_back(parse_count(d));
  if (p.size() == 4) {
    // Tested before the type, so "random" asks for random data even in a char8 set. The seed is
    // fixed and does not follow --seed.
    if (p[3] == "random") {
      ds.random_seed = 7;
    } else if (ds.type == NumberType::kChar8) {
      ds.text = unescape(p[3]);
    } else {
      ds.values = parse_numbers(p[3]);
    }
  }
  return ds;
}

// Serves both --attr and --file-attr; the latter passes "char8", so its value is always taken as
// text with escapes.
Attribute parse_attribute(const std::string& name, const std::string& type,
                          const std::string& value) {
  Attribute a;
  a.name = name;
  a.type = parse_type(type);
  if (a.type == NumberType::kChar8) {
    a.text = unescape(value);
  } else {
    a.values = parse_numbers(value);
  }
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  // Starts from the defaults of TapFileSpec; each option changes its own fields, and nothing is
  // written until the whole command line has been read.
  TapFileSpec desc;
  std::string out;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the next word and moves `i` past it, so the loop does not read it as an option: in
    // "--tap-start -5" the -5 is a value. Each call consumes a word, so call it once per value.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage_error(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--taps") {
      desc.taps = parse_count(value());
    } else if (arg == "--tap-start") {
      desc.tap_start = parse_number(value());
    } else if (arg == "--tap-step") {
      desc.tap_step = parse_number(value());
    } else if (arg == "--tap-list") {
      desc.tap_list = parse_numbers(value());
    } else if (arg == "--tap-type") {
      desc.tap_type = parse_type(value());
    } else if (arg == "--no-tap-list") {
      desc.write_tap_list = false;
    } else if (arg == "--samples") {
      desc.samples = parse_count(value());
    } else if (arg == "--ts-rows") {
      desc.ts_rows = parse_count(value());
    } else if (arg == "--ts-type") {
      desc.ts_type = parse_type(value());
    } else if (arg == "--ts-values") {
      desc.ts_values = parse_numbers(value());
    } else if (arg == "--ts-name") {
      desc.ts_name = value();
    } else if (arg == "--ts-first") {
      desc.ts_first = true;
    } else if (arg == "--no-time-series") {
      desc.write_time_series = false;
    } else if (arg == "--ts-signal") {
      desc.ts_signal = true;
    } else if (arg == "--ts-chunk") {
      // Cleared so that a repeated option replaces the earlier shape instead of adding to it; 4x50
      // gives {4, 50}.
      desc.ts_chunk.clear();
      for (const std::string& d : split(value(), 'x')) desc.ts_chunk.push_back(parse_count(d));
    } else if (arg == "--ts-deflate") {
      desc.ts_deflate = true;
    } else if (arg == "--ts-coder") {
      // Only picks the coder and leaves ts_deflate as it is, so compression still has to be asked
      // for with --ts-deflate.
      const std::string coder = value();
      if (coder == "deflate") {
        desc.ts_coder = tapsift::tools::Coder::kDeflate;
      } else if (coder == "rle") {
        desc.ts_coder = tapsift::tools::Coder::kRle;
      } else if (coder == "huffman") {
        desc.ts_coder = tapsift::tools::Coder::kSkippingHuffman;
      } else {
        usage_error("--ts-coder is deflate, rle or huffman: " + coder);
      }
    } else if (arg == "--seed") {
      desc.seed = static_cast<std::uint64_t>(parse_number(value()));
    } else if (arg == "--name") {
      desc.file_name = unescape(value());
    } else if (arg == "--no-name") {
      // Emptying the optional drops the name; a later --name sets it again, as the last option
      // wins.
      desc.file_name.reset();
    } else if (arg == "--multiplier") {
      desc.multiplier = parse_number(value());
    } else if (arg == "--no-multiplier") {
      desc.multiplier.reset();
    } else if (arg == "--images") {
      // The list given replaces the one before, whereas --extra, --attr and --file-attr add to
      // theirs each time.
      desc.images.clear();
      for (double k : parse_numbers(value())) desc.images.push_back(static_cast<int>(k));
    } else if (arg == "--image-size") {
      // Split without a limit so that 32x24x3 gives three parts and is refused.
      std::vector<std::string> wh = split(value(), 'x');
      if (wh.size() != 2) usage_error("--image-size needs WxH");
      desc.image_width = parse_count(wh[0]);
      desc.image_height = parse_count(wh[1]);
    } else if (arg == "--grey" || arg == "--gray") {
      desc.grey = true;
    } else if (arg == "--extra") {
      desc.extras.push_back(parse_extra(value()));
    } else if (arg == "--attr") {
      // At most 4 parts, so the value keeps its own colons: "T:note:char8:a:b" has the value
      // "a:b".
      std::vector<std::string> p = split(value(), ':', 4);
      if (p.size() != 4) usage_error("--attr needs DSNAME:ATTRNAME:TYPE:VALUE");
      desc.added_attributes.push_back({p[0], parse_attribute(p[1], p[2], p[3])});
    } else if (arg == "--file-attr") {
      // Only the first colon separates, so "note:a:b" is the attribute note with the text "a:b".
      std::vector<std::string> p = split(value(), ':', 2);
      if (p.size() != 2) usage_error("--file-attr needs NAME:VALUE");
      desc.file_attributes.push_back(parse_attribute(p[0], "char8", p[1]));
    } else if (!arg.empty() && arg[0] == '-') {
      // Reached only after the known options have been tried. An output name that starts with a
      // dash has to be written with a path, such as ./-x.hdf.
      usage_error("unknown option " + arg);
    } else if (out.empty()) {
      // An empty `out` stands for no name yet, so an empty argument leaves it unset and ends at
      // the check after the loop.
      out = arg;
    } else {
      usage_error("more than one output file: " + arg);
    }
  }
  if (out.empty()) usage_error("no output file given");
  try {
    // Failures here exit with 1, which lets a caller tell them from the 2 of a bad command line.
    tapsift::tools::write_tap_file(desc, out);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_tapfile: %s\n", e.what());
    return 1;
  }
  return 0;
}
