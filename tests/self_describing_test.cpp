// The command line's self-describing exports end to end, read back by the real readers:
// netCDF-4 (netCDF4-python, xarray, h5py, ncdump, Octave's ncread), CSV (pandas), the JSON
// listing, the export on standard output, and the recipes of docs/formats.md as written.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_tapsift.hpp"
#include "support/shell.hpp"
#include "support/temp_dir.hpp"
#include "tools/tapfile_writer.hpp"

namespace {

using tapsift::testing::read_file;
using tapsift::testing::RunResult;
using tapsift::testing::shell_quote;
using tapsift::testing::TempDir;
using tapsift::tools::NumberType;
using tapsift::tools::TapFileSpec;

// The readers are Debian's, installed by scripts/setup for the tests.
constexpr const char* kPython = "/usr/bin/python3";

std::string build_dir() { return std::filesystem::path(TAPSIFT_BIN).parent_path().string(); }

// Runs the built tapsift in `dir` with the words `args`.
RunResult run_cli(const std::string& dir, const std::vector<std::string>& args) {
  std::string command = shell_quote(TAPSIFT_BIN);
  for (const std::string& a : args) command += " " + shell_quote(a);
  return tapsift::testing::run_command(command, dir, "");
}

// Runs the Python program `script` in `dir`, the built tapsift first on the PATH.
RunResult run_python(const std::string& dir, const std::string& script) {
  return tapsift::testing::run_command(
      "env PATH=" + shell_quote(build_dir()) + ":\"$PATH\" " + kPython + " -", dir, script);
}

// The example of docs/formats.md: 2 taps (101, 102) x 3 samples 1 2 3 / 4 5 6, multiplier 0.5.
TapFileSpec example() {
  TapFileSpec spec;
  spec.taps = 2;
  spec.samples = 3;
  spec.ts_values = {1, 2, 3, 4, 5, 6};
  spec.multiplier = 0.5;
  spec.images = {1};
  return spec;
}

// 2 taps (101, 102) x 3 samples of class `type` holding `values` (tap-major), `multiplier`.
TapFileSpec two_taps(NumberType type, std::vector<double> values, double multiplier) {
  TapFileSpec spec;
  spec.taps = 2;
  spec.samples = 3;
  spec.ts_type = type;
  spec.ts_values = std::move(values);
  spec.multiplier = multiplier;
  return spec;
}

// What the Python checks of a netCDF export are told of its file.
std::string python_expectations(const TapFileSpec& spec, bool floating) {
  std::ostringstream s;
  s.precision(17);
  s << "taps = [";
  for (int t = 0; t < spec.taps; ++t) s << (t ? "," : "") << spec.tap_start + t;
  s << "]\nsamples = [";
  for (std::size_t i = 0; i < spec.ts_values.size(); ++i) s << (i ? "," : "") << spec.ts_values[i];
  s << "]\nm = " << *spec.multiplier << "\nfloating = " << (floating ? "True" : "False") << "\n";
  return s.str();
}

// netCDF4-python and xarray give sample x multiplier as doubles for integer classes, the tap
// numbers and the 1-based sample indices as coordinates; float32 stays float32 in xarray, compared
// unscaled with its attributes; h5py opens the file; a stored -32767 survives without the mask.
TEST(SelfDescribing, NetcdfReadBackByTheRealReaders) {
  struct Case {
    const char* name;
    NumberType type;
    std::vector<std::int32_t> chunk;
    bool deflate_input;
    int deflate;  // --deflate
    std::vector<double> values;
  } cases[] = {
      {"int16 contiguous", NumberType::kInt16, {}, false, 0, {-32767, 1234, 3, -32768, 32767, 0}},
      {"int16 chunked, deflated output", NumberType::kInt16, {1, 2}, false, 6, {1, -2, 3, 4, 5, 6}},
      {"int16 compressed input", NumberType::kInt16, {}, true, 0, {7, 8, 9, -10, 11, 12}},
      {"int32", NumberType::kInt32, {}, false, 0, {-2000000000, 2, 3, 4, 5, 2000000000}},
      {"uint8", NumberType::kUInt8, {}, false, 1, {0, 1, 2, 253, 254, 255}},
      {"float32", NumberType::kFloat32, {}, false, 0, {0.1, -1.5, 3.25, 1e-3, 7, 8}},
      {"float64", NumberType::kFloat64, {2, 2}, false, 0, {0.1, -1.5, 3.25, 1e300, 7, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    TapFileSpec spec = two_taps(c.type, c.values, 0.001);
    spec.ts_chunk = c.chunk;
    spec.ts_deflate = c.deflate_input;
    tapsift::tools::write_tap_file(spec, tmp.file("t.hdf"));
    const RunResult r = run_cli(
        tmp.path().string(), {"-e", "netcdf", "--deflate=" + std::to_string(c.deflate), "t.hdf"});
    ASSERT_EQ(r.status, 0) << r.err;
    const bool floating = c.type == NumberType::kFloat32 || c.type == NumberType::kFloat64;
    const std::string script = python_expectations(spec, floating) + R"(
import numpy as np, netCDF4, xarray as xr, h5py
expected = np.array(samples).reshape(len(taps), -1)
nc = netCDF4.Dataset("run42.nc")
v = nc["time_series"]
v.set_auto_mask(False)
got = v[:]
assert v.dimensions == ("tap", "sample"), v.dimensions
assert list(nc["tap"][:]) == taps, nc["tap"][:]
assert list(nc["sample"][:]) == [1, 2, 3]
if not floating:
    assert got.dtype == np.float64, got.dtype
    assert np.array_equal(got, expected * m), (got, expected * m)
ds = xr.open_dataset("run42.nc")
if floating and ds.time_series.dtype == np.float32:
    raw = xr.open_dataset("run42.nc", mask_and_scale=False).time_series
    assert raw.dtype == np.float32
    assert np.array_equal(raw.values, expected.astype(np.float32))
    assert raw.attrs["scale_factor"] == m and raw.attrs["add_offset"] == 0
else:
    assert ds.time_series.dtype == np.float64, ds.time_series.dtype
    unscaled = xr.open_dataset("run42.nc", mask_and_scale=False).time_series.values
    assert np.array_equal(unscaled, expected.astype(unscaled.dtype)), unscaled
    if not floating:
        assert np.array_equal(ds.time_series.values, expected * m)
assert list(ds.time_series.sel(tap=taps[1]).sample.values) == [1, 2, 3]
h = h5py.File("run42.nc", "r")
assert h["time_series"].shape == (len(taps), 3)
print("ok")
)";
    const RunResult py = run_python(tmp.path().string(), script);
    EXPECT_EQ(py.out, "ok\n") << py.err;
    const RunResult dump =
        tapsift::testing::run_command("ncdump -hs run42.nc", tmp.path().string(), "");
    ASSERT_EQ(dump.status, 0) << dump.err;
    EXPECT_NE(dump.out.find("time_series(tap, sample)"), std::string::npos) << dump.out;
    EXPECT_NE(dump.out.find(c.deflate ? "time_series:_DeflateLevel = " + std::to_string(c.deflate)
                                      : "time_series:_Storage = \"contiguous\""),
              std::string::npos)
        << dump.out;
  }
}

// Only a netCDF export loads the netCDF library (and HDF5 with it): every other run starts without.
TEST(SelfDescribing, OnlyANetcdfExportLoadsTheLibrary) {
  TempDir tmp;
  tapsift::tools::write_tap_file(example(), tmp.file("a.hdf"));
  const auto loads_netcdf = [&](const std::string& form) {
    const RunResult r = tapsift::testing::run_command(
        "env LD_DEBUG=libs " + shell_quote(TAPSIFT_BIN) + " -q -e " + form + " a.hdf",
        tmp.path().string(), "");
    EXPECT_EQ(r.status, 0) << form;
    return r.err.find("libnetcdf") != std::string::npos;
  };
  EXPECT_FALSE(loads_netcdf("binary"));
  EXPECT_FALSE(loads_netcdf("csv"));
  EXPECT_TRUE(loads_netcdf("netcdf"));
}

// Octave's ncread reads one tap of a larger file by its position, as the recipe does.
TEST(SelfDescribing, OctaveReadsOneTap) {
  TempDir tmp;
  TapFileSpec spec;
  spec.taps = 40;
  spec.samples = 500;
  tapsift::tools::write_tap_file(spec, tmp.file("t.hdf"));
  ASSERT_EQ(run_cli(tmp.path().string(), {"-e", "netcdf", "t.hdf"}).status, 0);
  ASSERT_EQ(run_cli(tmp.path().string(), {"-e", "csv", "t.hdf"}).status, 0);
  const RunResult r = tapsift::testing::run_command(
      "octave-cli --quiet --no-init-file", tmp.path().string(),
      "pkg load netcdf\n"
      "taps = ncread('run42.nc', 'tap'); k = find(taps == 117);\n"
      "p = ncread('run42.nc', 'time_series', [1 k], [Inf 1]);\n"
      "c = csvread('run42.csv', 1, 0);\n"
      "printf('%d %d %d\\n', rows(p), columns(p), max(abs(p - c(:, k + 1))) < 1e-12);\n");
  EXPECT_EQ(r.out, "500 1 1\n") << r.err;
}

// Data sets and attributes of the file whose names netCDF refuses, or that clash (with the
// export's own source and history too, or that would speak for the netCDF file, as the input's
// Conventions would), all arrive under the mapping rule.
TEST(SelfDescribing, NetcdfNamesMappedByTheRule) {
  TempDir tmp;
  TapFileSpec spec = example();
  spec.images = {};
  const auto extra = [](std::string name) {
    tapsift::tools::DataSet ds;
    ds.name = std::move(name);
    ds.type = NumberType::kInt32;
    ds.dims = {2};
    ds.values = {1, 2};
    return ds;
  };
  spec.extras = {extra("tap"),         extra("a/b"),          extra("-x"),
                 extra("caf\xc3\xa9"), extra("cafe\xcc\x81"), extra("p ")};
  spec.added_attributes = {
      {"Time_Series", {"_FillValue", NumberType::kInt16, "", {-1}}},
      {"Time_Series", {"scale_factor", NumberType::kFloat64, "", {2}}},
  };
  spec.file_attributes = {{"source", NumberType::kChar8, "rig A", {}},
                          {"history", NumberType::kChar8, "written by the rig", {}},
                          {"hdf4_source", NumberType::kChar8, "taken", {}},
                          {"Conventions", NumberType::kChar8, "CF-1.6", {}},
                          {"a/b", NumberType::kFloat64, "", {0.5, -1}},
                          {"_NCProperties", NumberType::kChar8, "x", {}}};
  tapsift::tools::write_tap_file(spec, tmp.file("t.hdf"));
  const RunResult r = run_cli(tmp.path().string(), {"-e", "netcdf", "t.hdf"});
  ASSERT_EQ(r.status, 0) << r.err;
  const RunResult py = run_python(tmp.path().string(), R"(
import netCDF4, unicodedata
nc = netCDF4.Dataset("run42.nc")
names = [unicodedata.normalize("NFC", n) for n in nc.variables]
for want in ["tap_2", "a_x2Fb", "_x2Dx", "caf\u00e9", "caf\u00e9_2", "p_x20"]:
    assert want in names, (want, names)
ts = nc["time_series"]
assert ts.getncattr("hdf4__FillValue") == -1
assert ts.getncattr("hdf4_scale_factor") == 2 and ts.getncattr("scale_factor") == 0.5
g = {k: nc.getncattr(k) for k in nc.ncattrs()}
assert g["source"] == "t.hdf" and g["history"].startswith("tapsift "), g
assert g["hdf4_source"] == "rig A" and g["hdf4_source_2"] == "taken", g
assert g["hdf4_history"] == "written by the rig", g
assert g["hdf4_Conventions"] == "CF-1.6" and "Conventions" not in g, g
assert list(g["a_x2Fb"]) == [0.5, -1], g
assert g["hdf4__NCProperties"] == "x", g
print("ok")
)");
  EXPECT_EQ(py.out, "ok\n") << py.err;
}

// Two data sets of one name, and a time history before the one the export takes, are all
// variables, each with its own values and attributes.
TEST(SelfDescribing, NetcdfHoldsEveryDataSetOfOneName) {
  TempDir tmp;
  TapFileSpec spec = example();
  spec.images = {};
  tapsift::tools::DataSet dup_a{"Dup", NumberType::kInt32, {2}, {5, 6}, "", {}, {}};
  dup_a.attributes = {{"Note", NumberType::kChar8, "first", {}}};
  tapsift::tools::DataSet dup_b{"Dup", NumberType::kFloat32, {3}, {0.5, 1.5, 2.5}, "", {}, {}};
  dup_b.attributes = {{"Note", NumberType::kChar8, "second", {}}};
  tapsift::tools::DataSet last_ts{
      "Time_Series", NumberType::kInt16, {2, 2}, {7, 8, 9, 10}, "", {}, {}};
  spec.extras = {dup_a, dup_b, last_ts};
  tapsift::tools::write_tap_file(spec, tmp.file("t.hdf"));
  const RunResult r = run_cli(tmp.path().string(), {"-e", "netcdf", "t.hdf"});
  ASSERT_EQ(r.status, 0) << r.err;
  const RunResult py = run_python(tmp.path().string(), R"(
import netCDF4
nc = netCDF4.Dataset("run42.nc")
nc.set_auto_mask(False)
assert list(nc["Dup"][:]) == [5, 6] and nc["Dup"].Note == "first"
assert list(nc["Dup_2"][:]) == [0.5, 1.5, 2.5] and nc["Dup_2"].Note == "second"
nc.set_auto_scale(False)
assert nc["time_series"][:].tolist() == [[7, 8], [9, 10]]
assert "units" not in nc["time_series"].ncattrs()
assert nc["Time_Series"][:].tolist() == [[1, 2, 3], [4, 5, 6]]
assert nc["Time_Series"].Units == "Pa"
print("ok")
)");
  EXPECT_EQ(py.out, "ok\n") << py.err;
}

// A file without File_Name and with an empty data set (an unlimited dimension with no records):
// the netCDF file holds the empty variable, and no File_Name the input does not have.
TEST(SelfDescribing, NetcdfOfEmptyDataSets) {
  TempDir tmp;
  TapFileSpec spec = example();
  spec.file_name = std::nullopt;
  tapsift::tools::DataSet empty;
  empty.name = "Empty";
  empty.dims = {0, 3};
  spec.extras = {empty};
  tapsift::tools::write_tap_file(spec, tmp.file("t.hdf"));
  const RunResult r = run_cli(tmp.path().string(), {"-e", "netcdf", "--names=input", "t.hdf"});
  ASSERT_EQ(r.status, 0) << r.err;
  const RunResult py = run_python(tmp.path().string(), R"(
import netCDF4
nc = netCDF4.Dataset("t.nc")
assert nc["Empty"].shape == (0, 3), nc["Empty"].shape
assert "File_Name" not in nc.variables
print("ok")
)");
  EXPECT_EQ(py.out, "ok\n") << py.err;
}

// The CSV rows: the exact decimal products, the tap numbers, the samples' indices in the input.
TEST(SelfDescribing, CsvValuesAreTheExactProducts) {
  struct Case {
    const char* name;
    NumberType type;
    std::vector<double> values;
    double multiplier;
    std::vector<std::string> args;
    std::string csv;
  } cases[] = {
      {"int16 by 0.001",
       NumberType::kInt16,
       {1234, -32768, 0, 10, 32767, -1},
       0.001,
       {},
       "sample,101,102\n1,1.234,0.01\n2,-32.768,32.767\n3,0,-0.001\n"},
      {"float32 shortest",
       NumberType::kFloat32,
       {0.1, 1e-10, 3, -2.5, 1e30, 7},
       1,
       {},
       "sample,101,102\n1,0.1,-2.5\n2,1e-10,1e30\n3,3,7\n"},
      {"double NaN and infinity",
       NumberType::kFloat64,
       {std::nan(""), HUGE_VAL, -HUGE_VAL, 1.5, 2, 3},
       0.5,
       {},
       "sample,101,102\n1,nan,0.75\n2,inf,1\n3,-inf,1.5\n"},
      {"a subset keeps the indices",
       NumberType::kInt16,
       {1, 2, 3, 4, 5, 6},
       2,
       {"--taps=102:102", "--samples=2:3"},
       "sample,102\n2,10\n3,12\n"},
      {"a stride and a tap list keep the indices and the order",
       NumberType::kInt16,
       {1, 2, 3, 4, 5, 6},
       2,
       {"--taps=102,101", "--samples=1:3:2"},
       "sample,102,101\n1,8,2\n3,12,6\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    tapsift::tools::write_tap_file(two_taps(c.type, c.values, c.multiplier), tmp.file("t.hdf"));
    std::vector<std::string> args = {"-e", "csv"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("t.hdf");
    const RunResult r = run_cli(tmp.path().string(), args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(tmp.file("run42.csv")), c.csv);
    args.insert(args.end() - 1, {"-o", "-"});
    const RunResult piped = run_cli(tmp.path().string(), args);
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.out, c.csv);
  }
}

// -o -: the export's bytes alone on standard output; the refusals, a failure after the first
// byte, and a reader that stops early.
TEST(SelfDescribing, ExportOnStandardOutput) {
  TempDir tmp;
  TapFileSpec spec = example();
  tapsift::tools::write_tap_file(spec, tmp.file("a.hdf"));
  tapsift::tools::write_tap_file(two_taps(NumberType::kInt32, {1, 2, 3, 4, 5, 70000}, 0.001),
                                 tmp.file("w.hdf"));
  TapFileSpec compressed = example();
  compressed.ts_deflate = true;  // read into memory, not streamed
  tapsift::tools::write_tap_file(compressed, tmp.file("z.hdf"));
  const std::string dir = tmp.path().string();
  std::filesystem::create_directory(tmp.file("files"));
  const struct {
    const char* form;
    const char* file;
  } forms[] = {
      {"ascii", "run42.asc"}, {"hex", "run42.hex"}, {"binary", "run42.bin"}, {"csv", "run42.csv"}};
  for (const char* input : {"a.hdf", "z.hdf"}) {
    for (const auto& f : forms) {
      SCOPED_TRACE(std::string(input) + " " + f.form);
      const RunResult piped = run_cli(dir, {"-e", f.form, "-o", "-", input});
      ASSERT_EQ(piped.status, 0) << piped.err;
      EXPECT_EQ(piped.err, "");
      ASSERT_EQ(run_cli(dir, {"-q", "-e", f.form, "-o", "files", input}).status, 0);
      EXPECT_EQ(piped.out, read_file(tmp.file(std::string("files/") + f.file)));
    }
  }
  // The time history read into memory gives the streamed one's table.
  EXPECT_EQ(read_file(tmp.file("files/run42.csv")), "sample,101,102\n1,0.5,2\n2,1,2.5\n3,1.5,3\n");

  const std::string hint = "Try 'tapsift --help' for more information.\n";
  struct Refusal {
    std::vector<std::string> args;
    int status;
    std::string err;
  } refusals[] = {
      {{"-e", "netcdf", "-o", "-", "a.hdf"},
       2,
       "tapsift: -o - writes the export to standard output, and a netCDF file cannot be written "
       "to a pipe; give a directory\n" +
           hint},
      {{"-o", "-", "a.hdf"},
       2,
       "tapsift: -o - writes the export to standard output; give --export=ascii, hex, binary or "
       "csv\n" +
           hint},
      {{"-e", "csv", "-o", "-", "a.hdf", "a.hdf"},
       2,
       "tapsift: -o - writes the export of one FILE to standard output; 2 FILEs were given\n" +
           hint},
      {{"-e", "hex", "-o", "-", "w.hdf"},
       1,
       "tapsift: w.hdf: The time history is int32; 1 of its values do not fit the 16-bit hex "
       "export (ASCII holds them).\n"},
  };
  for (const Refusal& c : refusals) {
    const RunResult r = run_cli(dir, c.args);
    EXPECT_EQ(r.status, c.status) << c.args[1];
    EXPECT_EQ(r.err, c.err);
  }
  // A reader that stops early ends the run by SIGPIPE, with no message.
  TapFileSpec big;
  big.taps = 64;
  big.samples = 20000;
  tapsift::tools::write_tap_file(big, tmp.file("big.hdf"));
  const RunResult status = tapsift::testing::run_command(
      "bash -c " + shell_quote(shell_quote(TAPSIFT_BIN) +
                               " -e csv -o - big.hdf 2>err | head -c 10 >/dev/null; "
                               "echo ${PIPESTATUS[0]}; cat err"),
      dir, "");
  EXPECT_EQ(status.out, "141\n");  // and nothing on standard error
}

// The JSON listing: one line per FILE with every attribute's value, lossless forms for NaN and
// for bytes that are not UTF-8, the names the run would write, and an error object for a
// damaged FILE.
TEST(SelfDescribing, JsonListing) {
  TempDir tmp;
  TapFileSpec spec = example();
  spec.file_name = std::string(
      "r\xff"
      "42");
  spec.added_attributes = {{"Time_Series", {"Gain", NumberType::kFloat64, "", {std::nan(""), 0.1}}},
                           {"Time_Series", {"Scale", NumberType::kFloat32, "", {0.1f}}}};
  spec.ts_chunk = {1, 2};
  spec.ts_deflate = true;
  spec.extras = {{"Dup", NumberType::kInt16, {2}, {1, 2}, "", {}, {}},
                 {"Dup", NumberType::kFloat64, {3}, {3, 4, 5}, "", {}, {}},
                 {"Elsewhere", NumberType::kInt16, {2}, {1, 2}, "", {}, {}},
                 {"Records", NumberType::kInt16, {100, 3}, {}, "", 5, {}}};
  spec.extras[2].external_file = tmp.file("elements.dat");
  // Records of an unlimited dimension appended in two writes: in linked blocks apart.
  spec.extras[3].unlimited = true;
  spec.extras[3].appended_records = 50;
  spec.file_attributes = {{"Campaign", NumberType::kChar8, "wind \xff", {}},
                          {"Limits", NumberType::kFloat64, "", {-INFINITY, 2}}};
  tapsift::tools::write_tap_file(spec, tmp.file("a.hdf"));
  tapsift::testing::write_file(tmp.file("bad.hdf"), "not an HDF file");
  std::filesystem::create_directory(tmp.file("out"));
  const RunResult r =
      run_cli(tmp.path().string(),
              {"--info", "--json", "-e", "csv", "--names=input", "-o", "out", "a.hdf", "bad.hdf"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("tapsift: bad.hdf: ", 0), 0u) << r.err;
  tapsift::testing::write_file(tmp.file("listing.jsonl"), r.out);
  const RunResult py = run_python(tmp.path().string(), R"(
import json, os
rows = [json.loads(l) for l in open("listing.jsonl")]
a, bad = rows
assert a["file"] == "a.hdf"
assert a["test_name"] == {"bytes": "72ff3432"}, a["test_name"]
assert a["tap_numbers"]["values"] == [101, 102]
assert a["ts_multiplier"]["values"] == [0.5]
ts = [d for d in a["data_sets"] if d["name"] == "Time_Series"][0]
assert ts["class"] == "int16" and ts["dims"] == [2, 3]
attrs = {x["name"]: x["value"] for x in ts["attributes"]}
assert attrs["Gain"]["values"] == ["nan", 0.1], attrs["Gain"]
assert attrs["Scale"] == {"class": "single", "dims": [1, 1], "values": [0.1]}, attrs["Scale"]
assert attrs["Units"]["text"] == "Pa"
assert a["outputs"] == ["out/a.hed", "out/a.csv"], a["outputs"]
assert ts["storage"] == {"layout": "chunked", "chunk": [1, 2],
                         "compression": {"kind": "deflate", "level": 6}}, ts["storage"]
plain = {"layout": "contiguous", "compression": None}
dups = [(d["class"], d["dims"], d["storage"]) for d in a["data_sets"] if d["name"] == "Dup"]
assert dups == [("int16", [1, 2], plain), ("double", [1, 3], plain)], dups
elsewhere = [d["storage"] for d in a["data_sets"] if d["name"] == "Elsewhere"][0]
assert elsewhere == {"layout": "external", "file": os.path.abspath("elements.dat"), "offset": 0,
                     "compression": None}, elsewhere
records = [d["storage"] for d in a["data_sets"] if d["name"] == "Records"][0]
assert records == {"layout": "linked_blocks", "compression": None}, records
assert a["file_attributes"] == [
    {"name": "Campaign", "value": {"class": "char", "dims": [1, 6], "text": {"bytes": "77696e6420ff"}}},
    {"name": "Limits", "value": {"class": "double", "dims": [1, 2], "values": ["-inf", 2.0]}}
], a["file_attributes"]
assert set(bad) == {"file", "error"} and bad["file"] == "bad.hdf"
print("ok")
)");
  EXPECT_EQ(py.out, "ok\n") << py.err << r.out;
  EXPECT_EQ(tapsift::testing::run_command("ls", tmp.path().string(), "").out,
            "a.hdf\nbad.hdf\nelements.dat\nlisting.jsonl\nout\n");  // nothing written
}

// The blocks of code of a section of a Markdown file, each with the text block after it.
struct Recipe {
  std::string language;
  std::string code;
  std::string output;  // the ```text block that follows it; empty when none does
};

std::vector<Recipe> recipes_of(const std::string& markdown, const std::string& heading) {
  std::vector<Recipe> recipes;
  std::istringstream in(markdown);
  bool inside = false;
  std::string line, language, block;
  bool in_block = false;
  while (std::getline(in, line)) {
    if (line.rfind("## ", 0) == 0) {
      inside = line == heading;
      continue;
    }
    if (!inside) continue;
    if (line.rfind("```", 0) == 0) {
      if (!in_block) {
        in_block = true;
        language = line.substr(3);
        block.clear();
        continue;
      }
      in_block = false;
      if (language == "text" && !recipes.empty() && recipes.back().output.empty()) {
        recipes.back().output = block;
      } else if (language != "text") {
        recipes.push_back({language, block, ""});
      }
      continue;
    }
    if (in_block) block += line + "\n";
  }
  return recipes;
}

// Every recipe of "Reading the exports" (docs/formats.md and the README) runs as written on the
// example's exports and prints what the page says it prints.
TEST(SelfDescribing, TheRecipesOfTheFormatsPage) {
  TempDir tmp;
  tapsift::tools::write_tap_file(example(), tmp.file("run42.hdf"));
  const std::string dir = tmp.path().string();
  for (const char* form : {"netcdf", "csv"}) {
    ASSERT_EQ(run_cli(dir, {"-q", "-e", form, "run42.hdf"}).status, 0) << form;
  }
  std::vector<Recipe> recipes =
      recipes_of(read_file(TAPSIFT_SOURCE_DIR "/docs/formats.md"), "## Reading the exports");
  ASSERT_GE(recipes.size(), 9u);
  const std::vector<Recipe> readme =
      recipes_of(read_file(TAPSIFT_SOURCE_DIR "/README.md"), "## Reading the exports");
  ASSERT_GE(readme.size(), 4u);
  recipes.insert(recipes.end(), readme.begin(), readme.end());
  const std::string path = "env PATH=" + shell_quote(build_dir()) + ":\"$PATH\" ";
  for (const Recipe& r : recipes) {
    SCOPED_TRACE(r.language + ":\n" + r.code);
    RunResult result;
    if (r.language == "python") {
      result = run_python(dir, r.code);
    } else if (r.language == "sh") {
      result = tapsift::testing::run_command(path + "sh", dir, r.code);
    } else if (r.language == "matlab") {
      result = tapsift::testing::run_command("octave-cli --quiet --no-init-file", dir,
                                             "pkg load netcdf\n" + r.code);
    } else {
      ADD_FAILURE() << "a block of an unknown language";
      continue;
    }
    EXPECT_EQ(result.out, r.output) << result.err;
  }
}

}  // namespace
