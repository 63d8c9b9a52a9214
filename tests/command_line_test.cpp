// The command-line form end to end: the same files as the dialog for the same choices, its
// refusals and exit statuses, --info, and an interrupt between files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/e2e.hpp"
#include "support/sanitized.hpp"
#include "support/shell.hpp"

namespace {

using tapsift::testing::E2e;
using tapsift::testing::read_file;
using tapsift::testing::RunResult;
using tapsift::testing::shell_quote;
using tapsift::testing::small_spec;
using tapsift::tools::TapFileSpec;

// Runs the built tapsift in `dir` with the words `args`, nothing on standard input.
RunResult run_cli(const std::string& dir, const std::vector<std::string>& args) {
  // Each word is quoted on its own, so a path with blanks or shell characters arrives as one
  // argument.
  std::string command = shell_quote(TAPSIFT_BIN);
  for (const std::string& a : args) command += " " + shell_quote(a);
  return tapsift::testing::run_command(command, dir, "");
}

// The names directly in `dir`, subdirectories included but not entered. A set, since
// directory_iterator promises no order.
std::set<std::string> files_in(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.insert(e.path().filename().string());
  }
  return names;
}

// The order and repetition of lines are lost: a comparison of two such sets says which lines were
// printed, not when or how often. Empty text gives an empty set.
std::set<std::string> lines_of(const std::string& text) {
  std::set<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.insert(line);
  return lines;
}

// The small file plus three images, which the detailed listing writes out as run42_image1.jpg to
// run42_image3.jpg.
TapFileSpec with_images() {
  TapFileSpec spec = small_spec();
  spec.images = {1, 2, 3};
  return spec;
}

// Turns the writer's own time series off and adds a hand-made data set in its place, so that the
// series has three dimensions instead of two.
TapFileSpec three_dimensional() {
  TapFileSpec spec = small_spec();
  spec.write_time_series = false;
  tapsift::tools::DataSet ts;
  ts.name = "Time_Series";
  ts.type = tapsift::tools::NumberType::kInt16;
  // 2 * 3 * 2 = 12, the number of values below; change the two together.
  ts.dims = {2, 3, 2};
  ts.values = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  spec.extras.push_back(ts);
  return spec;
}

// Neither 37 nor 1001 is a multiple of 8 or 100, so with `deflate` the chunks at the edges are
// only partly filled.
TapFileSpec odd_sizes(bool deflate) {
  TapFileSpec spec;
  spec.taps = 37;
  spec.samples = 1001;
  spec.images = {2};
  if (deflate) {
    spec.ts_chunk = {8, 100};
    spec.ts_deflate = true;
  }
  return spec;
}

// The row count and the values are emptied together; the small file's six values would not match
// zero rows.
TapFileSpec no_rows() {
  TapFileSpec spec = small_spec();
  spec.ts_rows = 0;
  spec.ts_values = {};
  return spec;
}

// The name is optional so that a case can ask for a file that stores none, which is not the same
// as an empty name.
TapFileSpec named(std::optional<std::string> name, std::vector<int> images = {}) {
  TapFileSpec spec = small_spec();
  spec.file_name = std::move(name);
  spec.images = std::move(images);
  return spec;
}

TapFileSpec grey_images() {
  TapFileSpec spec = with_images();
  spec.grey = true;
  return spec;
}

// The values are doubles whatever `type` is, so one helper serves integer and floating-point
// classes. Callers pass six, for the small file's two taps of three samples.
TapFileSpec of_class(tapsift::tools::NumberType type, std::vector<double> values, bool deflate) {
  TapFileSpec spec = small_spec();
  spec.ts_type = type;
  spec.ts_values = std::move(values);
  spec.ts_deflate = deflate;
  return spec;
}

// Each case runs twice on equal inputs in separate directories, once through typed answers and
// once through options. Status, messages, file names and file bytes must agree, so the dialog's
// run is the reference and no expected contents are spelled out here.
TEST(CommandLine, GivesTheDialogsFilesForTheSameChoices) {
  using tapsift::tools::NumberType;
  struct Case {
    const char* what;
    // A function rather than a value: it is called once for the dialog's input and once for the
    // command line's.
    std::function<TapFileSpec()> spec;
    // In order: the time history (a, s or n); after s the first and last tap and the first and
    // last sample, -1 for a default; then the listing and the export form. After n no export
    // question follows, so {"n", "s"} is complete.
    std::vector<std::string> answers;  // the dialog's, after the file's path
    std::vector<std::string> options;  // the command line's, before the file's path
    const char* subdir = "data";
    int status = 0;  // both ways
  } cases[] = {
      {"summary", small_spec, {"A", "S", "n"}, {"-l", "summary"}},
      {"export none given", small_spec, {"a", "s", "n"}, {"--export=none"}},
      {"detailed with images", with_images, {"a", "c", "n"}, {"-l", "detailed"}},
      {"detailed with grey images", grey_images, {"a", "c", "n"}, {"-lc"}},
      {"image 2 only, summary", [] { return named("run42", {2}); }, {"a", "s", "n"}, {"-ls"}},
      {"image 2 only, detailed", [] { return named("run42", {2}); }, {"a", "c", "n"}, {"-lc"}},
      {"listing none", small_spec, {"a", "n", "n"}, {"--list=n"}},
      {"no time history", small_spec, {"n", "s"}, {"--no-time-series"}},
      {"no time history, detailed", with_images, {"n", "c"}, {"--no-time-series", "-lc"}},
      {"ascii", small_spec, {"a", "s", "a"}, {"-ea"}},
      {"hex", small_spec, {"a", "n", "H"}, {"-e", "hex", "-l", "n"}},
      {"binary", small_spec, {"a", "s", "b"}, {"--export", "binary"}},
      {"detailed hex with images", with_images, {"a", "c", "h"}, {"-l", "c", "-e", "h"}},
      {"three dimensions", three_dimensional, {"a", "s", "b"}, {"-e", "b"}},
      {"no rows, hex", no_rows, {"a", "s", "h"}, {"-e", "h"}},
      {"no rows, ascii", no_rows, {"a", "s", "a"}, {"-e", "a"}},
      {"more taps than samples, binary",
       [] {
         TapFileSpec spec = small_spec();
         spec.taps = 5;
         spec.samples = 3;
         // Emptied because the small file's six values do not fill 5 * 3 = 15 places.
         spec.ts_values = {};
         return spec;
       },
       {"a", "s", "b"},
       {"-eb"}},
      {"slash and dots in the test name",
       [] { return named("run.42/b"); },
       {"a", "c", "b"},
       {"-lc", "-eb"}},
      {"dots in the directory and the test name",
       [] { return named("run.42.dat", {1}); },
       {"a", "c", "n"},
       {"-lc"},
       "set.b"},
      {"a dot in a directory above", small_spec, {"a", "c", "b"}, {"-lc", "-eb"}, "j.doe/tests"},
      {"a test name that climbs",
       [] { return named("../../evil"); },
       {"a", "c", "b"},
       {"-lc", "-eb"}},
      {"a test name padded with NULs",
       [] { return named(std::string("run42\0\0\0", 8)); },
       {"a", "c", "b"},
       {"-lc", "-eb"}},
      {"no test name", [] { return named(std::nullopt); }, {"a", "c", "b"}, {"-lc", "-eb"}},
      {"subset of defaults",
       small_spec,
       {"s", "-1", "-1", "-1", "-1", "n", "n"},
       {"--taps=:", "-l", "n"}},
      {"one tap, all samples",
       small_spec,
       {"s", "102", "102", "-1", "-1", "s", "b"},
       {"--taps=102:102", "-eb"}},
      {"one sample by arithmetic",
       small_spec,
       {"s", "-1", "-1", "2", "1+1", "s", "a"},
       {"--samples=2:2", "-ea"}},
      {"one tap, two samples",
       small_spec,
       {"s", "102", "102", "2", "3", "s", "a"},
       {"--taps=102:102", "--samples=2:3", "-e", "a"}},
      {"samples only",
       small_spec,
       {"s", "-1", "-1", "-1", "2", "s", "h"},
       {"--samples=:2", "-e", "h"}},
      {"block of a large file",
       [] { return odd_sizes(false); },
       {"s", "103", "130", "17", "900", "c", "b"},
       {"--taps", "103:130", "--samples", "17:900", "-l", "c", "-e", "b"}},
      {"deflated chunks, ascii",
       [] { return odd_sizes(true); },
       {"a", "c", "a"},
       {"-qlc", "-e", "a"}},
      {"deflated chunks, subset hex",
       [] { return odd_sizes(true); },
       {"s", "-1", "110", "-1", "-1", "s", "h"},
       {"--taps=-1:110", "--samples=-1:-1", "-eh"}},
      {"doubles that fit, binary",
       [] {
         // -32768 and 32767 are the ends of the signed 16-bit range, so these still export.
         return of_class(NumberType::kFloat64, {-32768, 32767, 0, 1, 2, 3}, false);
       },
       {"a", "s", "b"},
       {"-eb"}},
      {"uint16 that do not fit, binary",
       [] {
         // 32768 and 65535 lie above 32767, the highest signed 16-bit value, so the export fails
         // although the class itself is 16 bits wide.
         return of_class(NumberType::kUInt16, {0, 1, 32767, 32768, 65535, 7}, false);
       },
       {"a", "s", "b"},
       {"-eb"},
       "data",
       1},
      {"deflated singles that do not fit, hex",
       [] {
         // 1.5 is the value that does not fit: it is within the range but not a whole number.
         return of_class(NumberType::kFloat32, {1.5, -2, 3, 4, 5, 6}, true);
       },
       {"a", "c", "h"},
       {"-eh", "-lc"},
       "data",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Two directories, so that a file missing from one run cannot be covered by the other's.
    E2e dialog(c.spec(), c.subdir), cli(c.spec(), c.subdir);
    std::string answers = dialog.input() + "\n";
    for (const std::string& a : c.answers) answers += a + "\n";
    const RunResult d = dialog.run_lines(answers);
    ASSERT_EQ(d.status, c.status) << d.err;

    std::vector<std::string> args = c.options;
    args.push_back(cli.input());
    const RunResult r = run_cli(cli.dir(), args);
    ASSERT_EQ(r.status, c.status) << r.err;
    // The command line puts the program's name and the input's path before the dialog's message.
    // d.err brings its own newline, so none is added.
    EXPECT_EQ(r.err, c.status == 0 ? "" : "tapsift: " + cli.input() + ": " + d.err);
    // Fatal on a difference, because the loop below opens each name in both directories.
    ASSERT_EQ(cli.outputs(), dialog.outputs());
    // Holds for the cases with status 1 as well: the info file is written before the export that
    // fails. It also keeps the loop below from passing with nothing to compare.
    ASSERT_FALSE(cli.outputs().empty());
    std::set<std::string> written;
    for (const std::string& name : cli.outputs()) {
      // Compared inside EXPECT_TRUE, so a mismatch reports the file's name and not the bytes of
      // both files.
      EXPECT_TRUE(read_file(cli.out(name)) == read_file(dialog.out(name))) << name;
      written.insert(cli.out(name));
    }
    // Only the first option is looked at, and by its start, so that the bundled "-qlc" counts too.
    // Every case needs at least one option, and a quiet one must put -q first.
    const bool quiet = c.options[0].rfind("-q", 0) == 0;
    // Unless quiet, the run prints the path of each file it wrote, also when the export failed
    // afterwards.
    EXPECT_EQ(lines_of(r.out), quiet ? std::set<std::string>{} : written);
  }
}

// The contents must equal the dialog's although the place and the names differ: --names=input
// turns the stored run42 into test, after test.hdf.
TEST(CommandLine, OutputDirectoryAndNamesAfterTheInput) {
  E2e dialog(with_images()), cli(with_images());
  ASSERT_EQ(dialog.run({"a", "c", "b"}).status, 0);
  // Beside the input's directory, not inside it, so that cli.outputs() can show that nothing was
  // written next to the input.
  const std::string out = cli.dir() + "/../out";
  std::filesystem::create_directory(out);
  // The directory is given with a trailing slash; the paths expected below still have a single
  // one.
  const RunResult r =
      run_cli(cli.dir(), {"-o", out + "/", "--names=input", "-lc", "-eb", cli.input()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(cli.outputs(), std::set<std::string>{});
  const std::set<std::string> names{"test.hed", "test_image1.jpg", "test_image2.jpg",
                                    "test_image3.jpg", "test.bin"};
  ASSERT_EQ(files_in(out), names);
  // Compared as one text, so the order counts: the info file, the images by number, then the
  // export.
  EXPECT_EQ(r.out, out + "/test.hed\n" + out + "/test_image1.jpg\n" + out + "/test_image2.jpg\n" +
                       out + "/test_image3.jpg\n" + out + "/test.bin\n");
  for (const char* suffix : {".hed", "_image1.jpg", "_image3.jpg", ".bin"}) {
    EXPECT_TRUE(read_file(out + "/test" + suffix) ==
                read_file(dialog.out(std::string("run42") + suffix)))
        << suffix;
  }
}

// Runs each command line in a fresh directory with the same inputs and compares the status, both
// output streams and the set of new files exactly. Status 2 means the call was refused as a whole
// and wrote nothing; status 1 means that some FILE failed, while the others are still done, as
// with missing.hdf before a.hdf.
TEST(CommandLine, RefusalsAndExitStatuses) {
  // Ends each message of status 2. A FILE that fails with status 1 gets no such line, since the
  // call itself was well formed.
  const std::string hint = "Try 'tapsift --help' for more information.\n";
  // In each case's own directory: a.hdf and b.hdf store the test name run42, c.hdf stores x,
  // d.hdf and e.hdf a.b.c and a.d.c (each with an image),
  // x.hed is another test file (test name run42) and r.hed one whose input-named outputs would
  // replace it; sub is an empty directory.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
    std::set<std::string> written;  // the files besides the inputs afterwards
    // The exact standard output, in the order of writing. An input given by a bare name has its
    // outputs listed with "./" in front.
    std::string out;
  } cases[] = {
      // The syntax is checked before any file is touched.
      {{"--bogus", "a.hdf"}, 2, "tapsift: unknown option '--bogus'\n" + hint, {}, ""},
      {{"--exprot=b", "a.hdf"}, 2, "tapsift: unknown option '--exprot'\n" + hint, {}, ""},
      {{"-x", "a.hdf"}, 2, "tapsift: unknown option '-x'\n" + hint, {}, ""},
      {{"a.hdf", "-e", "B1"},
       2,
       "tapsift: unknown export form 'B1' (ascii, hex, binary, netcdf, csv, none or a, h, b, n)\n" +
           hint,
       {},
       ""},
      {{"--list=full", "a.hdf"},
       2,
       "tapsift: unknown listing 'full' (summary, detailed, none or s, c, n)\n" + hint,
       {},
       ""},
      {{"--names=stored", "a.hdf"},
       2,
       "tapsift: unknown name source 'stored' (test or input)\n" + hint,
       {},
       ""},
      {{"--taps=5,,6", "a.hdf"},
       2,
       "tapsift: malformed tap list '5,,6' for --taps: tap numbers and FIRST:LAST ranges "
       "separated by commas expected, each a decimal number (a range's side empty or -1 for its "
       "default)\n" +
           hint,
       {},
       ""},
      {{"--samples=1:x", "a.hdf"},
       2,
       "tapsift: malformed range '1:x' for --samples: FIRST:LAST or FIRST:LAST:STEP expected, "
       "FIRST and LAST each a decimal number, or empty or -1 for its default\n" +
           hint,
       {},
       ""},
      {{"--taps=1:2:3", "a.hdf"},
       2,
       "tapsift: malformed tap list '1:2:3' for --taps: tap numbers and FIRST:LAST ranges "
       "separated by commas expected, each a decimal number (a range's side empty or -1 for its "
       "default)\n" +
           hint,
       {},
       ""},
      {{"a.hdf", "-e"}, 2, "tapsift: option --export needs a value\n" + hint, {}, ""},
      {{"--info=yes", "a.hdf"}, 2, "tapsift: option --info takes no value\n" + hint, {}, ""},
      {{"-e", "b"}, 2, "tapsift: no FILE given\n" + hint, {}, ""},
      {{"--no-time-series", "-e", "b", "a.hdf"},
       2,
       "tapsift: --no-time-series loads no time history to export; give --export=none\n" + hint,
       {},
       ""},
      {{"--no-time-series", "--taps=1:2", "a.hdf"},
       2,
       "tapsift: --no-time-series cannot be given with --taps or --samples\n" + hint,
       {},
       ""},
      {{"--info", "-o", "out", "a.hdf"},
       2,
       "tapsift: --info writes no file and cannot be given with --output-dir\n" + hint,
       {},
       ""},
      {{"--samples=0:3", "a.hdf"},
       2,
       "tapsift: sample indices start at 1: '0:3' for --samples names an index before the first "
       "(an empty side or -1 gives the first or the last)\n" +
           hint,
       {},
       ""},
      {{"--samples", "2:-2", "a.hdf"},
       2,
       "tapsift: sample indices start at 1: '2:-2' for --samples names an index before the "
       "first (an empty side or -1 gives the first or the last)\n" +
           hint,
       {},
       ""},
      // The options are read in one place: a value that looks like an option is the value.
      {{"-o", "--help", "a.hdf"},
       2,
       "tapsift: the output directory '--help' does not exist\n" + hint,
       {},
       ""},
      {{"-o", "nodir/", "a.hdf", "-lc"},
       2,
       "tapsift: the output directory 'nodir/' does not exist\n" + hint,
       {},
       ""},
      {{"-o", "b.hdf", "a.hdf"},
       2,
       "tapsift: the output directory 'b.hdf' is a file, not a directory\n" + hint,
       {},
       ""},
      {{"-e", "--version", "a.hdf"},
       2,
       "tapsift: unknown export form '--version' (ascii, hex, binary, netcdf, csv, none or a, h, "
       "b, n)\n" +
           hint,
       {},
       ""},
      // Each FILE on its own; the status says whether any failed.
      {{"-e", "b", "missing.hdf", "a.hdf"},
       1,
       "tapsift: missing.hdf: Could not open >missing.hdf< for reading check paths and "
       "permisions. (No such file or directory)\n",
       {"run42.hed", "run42.bin"},
       "./run42.hed\n./run42.bin\n"},
      {{"-ea", "a.hdf", "b.hdf"},
       1,
       "tapsift: b.hdf: Refusing to write ./run42.hed: a.hdf, done earlier in this call, writes "
       "it too.\n",
       {"run42.hed", "run42.asc"},
       "./run42.hed\n./run42.asc\n"},
      {{"-ea", "a.hdf", "sub/../b.hdf"},
       1,
       "tapsift: sub/../b.hdf: Refusing to write sub/../run42.hed: a.hdf, done earlier in this "
       "call, writes it too.\n",
       {"run42.hed", "run42.asc"},
       "./run42.hed\n./run42.asc\n"},
      {{"-ea", "--names=input", "a.hdf", "b.hdf"},
       0,
       "",
       {"a.hed", "a.asc", "b.hed", "b.asc"},
       "./a.hed\n./a.asc\n./b.hed\n./b.asc\n"},
      // Every name a FILE writes is claimed, not only its info file: both write a_image1.jpg.
      {{"-lc", "d.hdf", "e.hdf"},
       1,
       "tapsift: e.hdf: Refusing to write ./a_image1.jpg: d.hdf, done earlier in this call, "
       "writes it too.\n",
       {"a.b.hed", "a_image1.jpg"},
       "./a.b.hed\n./a_image1.jpg\n"},
      {{"-q", "c.hdf", "x.hed"},
       1,
       "tapsift: c.hdf: Refusing to write ./x.hed: it is x.hed, another input of this call.\n",
       {"run42.hed"},
       ""},
      {{"--names=input", "r.hed"},
       1,
       "tapsift: r.hed: Refusing to write ./r.hed: it is the input file r.hed.\n",
       {},
       ""},
      {{"-e", "b", "--", "-a.hdf"},
       0,
       "",
       {"run42.hed", "run42.bin"},
       "./run42.hed\n./run42.bin\n"},
  };
  for (const Case& c : cases) {
    std::string what;
    for (const std::string& a : c.args) what += a + " ";
    SCOPED_TRACE(what);
    // New for each case, because files left by an earlier one would be counted as inputs.
    tapsift::testing::TempDir tmp;
    const std::string dir = tmp.path().string();
    // With the test name x, the info file of c.hdf would be x.hed, a name that one of the inputs
    // already has.
    TapFileSpec x = small_spec();
    x.file_name = "x";
    tapsift::tools::write_tap_file(small_spec(), tmp.file("a.hdf"));
    tapsift::tools::write_tap_file(small_spec(), tmp.file("b.hdf"));
    tapsift::tools::write_tap_file(x, tmp.file("c.hdf"));
    // The info file drops what follows the last dot and the image what follows the first: a.b.c
    // gives a.b.hed but a_image1.jpg. The next file's a.d.c therefore clashes with this one in the
    // image alone.
    tapsift::tools::write_tap_file(named("a.b.c", {1}), tmp.file("d.hdf"));
    tapsift::tools::write_tap_file(named("a.d.c", {1}), tmp.file("e.hdf"));
    tapsift::tools::write_tap_file(small_spec(), tmp.file("x.hed"));
    tapsift::tools::write_tap_file(small_spec(), tmp.file("r.hed"));
    // A name that starts with a dash, which the command line can only take as a FILE after "--".
    tapsift::tools::write_tap_file(small_spec(), tmp.file("-a.hdf"));
    std::filesystem::create_directory(tmp.file("sub"));
    // Taken after the last input is made and before the run, so the difference afterwards is what
    // the run created.
    const std::set<std::string> inputs = files_in(dir);
    const std::string x_bytes = read_file(tmp.file("x.hed"));

    const RunResult r = run_cli(dir, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, c.out);
    std::set<std::string> written;
    // Finds new names only. An input that was overwritten keeps its name and would not show here,
    // hence the comparison of bytes below.
    for (const std::string& name : files_in(dir)) {
      if (inputs.count(name) == 0) written.insert(name);
    }
    EXPECT_EQ(written, c.written);
    EXPECT_TRUE(read_file(tmp.file("x.hed")) == x_bytes) << "an input was replaced";
  }
}

// A value the dialog refuses fails the FILE with the dialog's message; where the file holds what
// the value missed (the tap numbers), the command line adds it.
TEST(CommandLine, ValuesFailAsTheDialogsAnswersDo) {
  // Added where a tap number is not in the file. Taps 102 to 101 are both there, merely in the
  // wrong order, so that case gets no addition.
  const std::string taps = " (the file's first tap is 101 and its last 102)";
  const struct {
    // First tap, last tap, first sample, last sample, as the dialog asks for them.
    std::vector<std::string> subset;
    std::string detail;
  } cases[] = {
      {{"-1", "-1", "5", "3"}, ""},     {{"-1", "-1", "3", "2"}, ""},
      {{"102", "101", "-1", "-1"}, ""}, {{"999", "-1", "-1", "-1"}, taps},
      {{"101", "2", "-1", "-1"}, taps},
  };
  for (const auto& c : cases) {
    const std::vector<std::string>& s = c.subset;
    SCOPED_TRACE(s[0] + " " + s[1] + " " + s[2] + " " + s[3]);
    E2e t(small_spec());
    const RunResult d = t.run({"s", s[0], s[1], s[2], s[3], "s", "n"});
    ASSERT_EQ(d.status, 1);
    ASSERT_EQ(d.err.back(), '\n');
    // The newline is cut off because the detail goes between the message and the end of the line.
    const std::string message = d.err.substr(0, d.err.size() - 1);
    EXPECT_EQ(message.find("the file's first tap"), std::string::npos) << "the dialog's text";
    // The same file twice: the first failure must neither end the call nor claim the output names,
    // or the second line would differ from the first.
    const RunResult r = run_cli(
        t.dir(),
        {"--taps=" + s[0] + ":" + s[1], "--samples=" + s[2] + ":" + s[3], "test.hdf", "test.hdf"});
    EXPECT_EQ(r.status, 1);
    const std::string line = "tapsift: test.hdf: " + message + c.detail + "\n";
    EXPECT_EQ(r.err, line + line);
    EXPECT_EQ(t.outputs(), std::set<std::string>{});
  }
}

// Where the dialog's fixed text names no cause, the command line adds the system's; the dialog's
// text stays as it is.
TEST(CommandLine, FailuresSayTheSystemsReason) {
  // Longer than the 255 bytes that common file systems allow for one name. The table below keeps a
  // pointer into this string, so it must outlive the table.
  const std::string long_name(300, 'x');
  const struct {
    const char* what;
    const char* limit;    // run first in tapsift's shell
    std::size_t cut;      // the input's bytes kept; 0: all
    const char* name;     // the test name the file stores
    std::string message;  // '@' stands for the input's directory, '#' for the output's
    std::string detail;
  } cases[] = {
      {"too many open files", "ulimit -n 6", 0, "run42",
       "Could not open >@/test.hdf< for reading check paths and permisions.",
       "Too many open files"},
      {"a file cut short", "", 300, "run42",
       "Could not open >@/test.hdf< for reading check paths and permisions.",
       "the file is damaged or truncated, or it is not an HDF4 file"},
      {"a test name too long for a file name", "", 0, long_name.c_str(),
       "Could not open ouput file: #" + long_name + ".hed", "File name too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
#ifdef TAPSIFT_TEST_SANITIZED
    // The sanitizer's own checks in the load's process need descriptors of their own.
    if (*c.limit != '\0') continue;
#endif
    TapFileSpec spec = small_spec();
    spec.file_name = c.name;
    E2e t(spec);
    if (c.cut != 0) std::filesystem::resize_file(t.input(), c.cut);
    // Starts tapsift through a shell that first closes descriptors 3 to 9, so that none inherited
    // from the test count against the limit. With "ulimit -n 6" only 0 to 5 can be in use, which
    // leaves three beside the standard streams. The final exec passes the program as $0 and its
    // arguments as "$@", so they need no further quoting inside the script.
    const auto run = [&](const std::vector<std::string>& args, const std::string& answers) {
      std::string command = std::string("sh -c ") +
                            shell_quote(std::string("exec 3<&- 4<&- 5<&- 6<&- 7<&- 8<&- 9<&-; ") +
                                        c.limit + "\nexec \"$0\" \"$@\"") +
                            " " + shell_quote(TAPSIFT_BIN);
      for (const std::string& a : args) command += " " + shell_quote(a);
      return tapsift::testing::run_command(command, t.dir(), answers);
    };
    // Puts the directories in place of the marks. Only the first of each mark is replaced, so a
    // message may hold each one once; a text without a mark comes back as it is.
    const auto with_dirs = [&](std::string text, const std::string& out_dir) {
      for (const auto& [mark, dir] : {std::pair{'@', t.dir()}, std::pair{'#', out_dir}}) {
        if (const std::size_t at = text.find(mark); at != std::string::npos) {
          text.replace(at, 1, dir);
        }
      }
      return text;
    };
    // The answers choose all of the time history, the summary listing and the binary export.
    const RunResult dialog = run({}, t.input() + "\na\ns\nb\n");
    EXPECT_EQ(dialog.status, 1);
    // The dialog's message has two slashes between directory and file name where the command
    // line's, below, has one. The cause is not in the dialog's text.
    EXPECT_EQ(dialog.err, with_dirs(c.message, t.dir() + "//") + "\n");
    const RunResult cli = run({"-e", "b", t.input()}, "");
    EXPECT_EQ(cli.status, 1);
    // The same sentence with the cause in brackets, put before the newline.
    EXPECT_EQ(cli.err, "tapsift: " + t.input() + ": " + with_dirs(c.message, t.dir() + "/") + " (" +
                           c.detail + ")\n");
    // Neither run may leave a file behind, not even an empty one.
    EXPECT_EQ(t.outputs(), std::set<std::string>{});
  }
}

// The expected text is not written out here: for each layout a dialog run writes its info file,
// and --info must print the same bytes for an equal input.
TEST(CommandLine, InfoListsEveryLayoutWithoutWritingAFile) {
  const std::function<TapFileSpec()> specs[] = {small_spec,
                                                with_images,
                                                three_dimensional,
                                                no_rows,
                                                [] { return odd_sizes(false); },
                                                [] { return odd_sizes(true); },
                                                [] {
                                                  TapFileSpec s = small_spec();
                                                  // A file without any time series, unlike no_rows,
                                                  // which has one of zero rows.
                                                  s.write_time_series = false;
                                                  return s;
                                                }};
  std::string expected;
  tapsift::testing::TempDir tmp;
  std::vector<std::string> args{"--info"};
  int k = 0;
  for (const auto& spec : specs) {
    E2e dialog(spec());
    ASSERT_EQ(dialog.run({"a", "s", "n"}).status, 0);
    const std::string file = "f" + std::to_string(++k) + ".hdf";
    tapsift::tools::write_tap_file(spec(), tmp.file(file));
    args.push_back(file);
    // With several files each listing follows a header line, and no blank line separates it from
    // the next header.
    expected += "==> " + file + " <==\n" + read_file(dialog.out("run42.hed"));
  }
  // Compared again after the run; this is how the test sees that --info wrote nothing.
  const std::set<std::string> before = files_in(tmp.path().string());
  const RunResult r = run_cli(tmp.path().string(), args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(files_in(tmp.path().string()), before);

  // One file: the listing alone. A damaged file fails as the load does.
  const RunResult one = run_cli(tmp.path().string(), {"--info", "f1.hdf"});
  // Cuts the first listing out of the joint text. "==> f1.hdf <==" has 14 characters, so its
  // newline is at 14, the listing starts at 15, and its length is the position of the second
  // header minus 15.
  EXPECT_EQ(one.out, expected.substr(expected.find('\n') + 1,
                                     expected.find("==> f2") - expected.find('\n') - 1));
  tapsift::testing::write_file(tmp.file("bad.hdf"), "not an HDF file");
  // The damaged file comes first, to show that the one after it is still listed.
  const RunResult bad = run_cli(tmp.path().string(), {"--info", "bad.hdf", "f1.hdf"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err.rfind("tapsift: bad.hdf: ", 0), 0u) << bad.err;
  // The header depends on how many files were given, not on how many could be read: f1.hdf has one
  // here although it is the only listing.
  EXPECT_EQ(bad.out, "==> f1.hdf <==\n" + one.out);
}

// The FILEs of one call share an export's value tables only where they are the same texts: each
// file's export is the bytes of a run of its own, with the multiplier and class of the file
// before it the same or not (0 and -0 differ: the texts of positive values keep the sign).
TEST(CommandLine, EachFileOfACampaignExportsAsARunOfItsOwn) {
  using tapsift::tools::NumberType;
  // The order of the files matters, since each is set against the one before it: the multiplier
  // changes, changes back, stays the same, then the class alone changes. The last three go from 0
  // to -0 and back, which == cannot tell apart.
  struct File {
    double multiplier;
    NumberType type;
  } files[] = {{0.001, NumberType::kInt16}, {0.002, NumberType::kInt16},
               {0.001, NumberType::kInt16}, {0.001, NumberType::kInt16},
               {0.001, NumberType::kInt8},  {0.0, NumberType::kInt16},
               {-0.0, NumberType::kInt16},  {0.0, NumberType::kInt16}};
  tapsift::testing::TempDir all;
  std::vector<std::string> args{"-e", "a"};
  std::vector<std::string> alone;
  int k = 0;
  for (const File& f : files) {
    TapFileSpec spec;
    // A name of its own for each file, because the joint run refuses to write an output that an
    // earlier file of the call has written.
    spec.file_name = "c" + std::to_string(++k);
    // 4 * 20000 = 80000 values, more than the 65536 that 16 bits can tell apart.
    spec.taps = 4;
    spec.samples = 20000;  // more values than a table holds: the export uses one
    spec.multiplier = f.multiplier;
    spec.ts_type = f.type;
    // A different seed for each file, so that one file's export cannot pass for another's.
    spec.seed = static_cast<std::uint64_t>(k);
    const std::string file = *spec.file_name + ".hdf";
    tapsift::tools::write_tap_file(spec, all.file(file));
    args.push_back(file);
    tapsift::testing::TempDir one;
    tapsift::tools::write_tap_file(spec, one.file(file));
    // The reference: a process that sees this file alone and so has no tables of an earlier one.
    const RunResult r = run_cli(one.path().string(), {"-e", "a", file});
    ASSERT_EQ(r.status, 0) << r.err;
    alone.push_back(read_file(one.file(*spec.file_name + ".asc")));
  }
  const RunResult r = run_cli(all.path().string(), args);
  ASSERT_EQ(r.status, 0) << r.err;
  for (std::size_t i = 0; i < alone.size(); ++i) {
    // The names count from 1 and the vector from 0: alone[0] is the export of c1.
    const std::string name = "c" + std::to_string(i + 1) + ".asc";
    EXPECT_TRUE(read_file(all.file(name)) == alone[i]) << name;
  }
}

// A command-line run started in the background with its standard output in a file.
class BackgroundCli {
 public:
  // The output files lie beside `dir`, not in it, so they do not turn up when a test lists the
  // directory. The parent of `dir` must therefore be writable.
  BackgroundCli(const std::string& dir, const std::vector<std::string>& args)
      : out_(dir + "/../stdout"), err_(dir + "/../stderr") {
    std::vector<std::string> words{TAPSIFT_BIN};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into `words`, which must not change from here until execv. The closing
    // null below is what execv finds the end by.
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    // In the child. It must not return into the test, so every path ends in execv or _exit. SIGINT
    // is set back to its default because a signal ignored by the parent would stay ignored across
    // execv.
    if (pid_ == 0) {
      // Opened before the chdir, so that a relative `dir` still leads to the same place as in the
      // parent.
      const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      // 126 says that the preparation failed and 127, below, that the program could not be
      // started.
      if (out < 0 || err < 0 || ::chdir(dir.c_str()) != 0) ::_exit(126);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::signal(SIGINT, SIG_DFL);
      ::execv(TAPSIFT_BIN, argv.data());
      ::_exit(127);
    }
  }
  ~BackgroundCli() {
    // No status yet means the child has not been reaped. SIGKILL ends a stopped process as well,
    // so a test may leave at any point; the wait then keeps it from remaining a zombie.
    if (status_ < 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  pid_t pid() const { return pid_; }
  // Read from the file at each call, so a test can follow what the run has printed so far.
  std::string out() const { return read_file(out_); }
  std::string err() const { return read_file(err_); }
  // Gives the exit status, or 128 plus the signal's number, as a shell does. The result is kept,
  // because a process can be reaped only once and later calls must not wait for it again.
  int wait() {
    if (status_ >= 0) return status_;
    int raw = 0;
    // A signal can interrupt waitpid, which then returns -1; the wait is begun again.
    while (::waitpid(pid_, &raw, 0) < 0) {
    }
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return status_;
  }
  // Stops the run; false when it ended first.
  bool stop() {
    ::kill(pid_, SIGSTOP);
    // SIGSTOP takes effect some time after kill returns. WUNTRACED makes waitpid report a stop as
    // well as an end, so after the loop the process is known to be either stopped or gone.
    int raw = 0;
    while (::waitpid(pid_, &raw, WUNTRACED) < 0) {
    }
    if (WIFSTOPPED(raw)) return true;
    // This waitpid has reaped the process, so the status must be kept here: neither wait() nor the
    // destructor could get it again.
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return false;
  }

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
  // -1 until the process has been reaped; real results are 0 or more, which wait() and the
  // destructor rely on.
  int status_ = -1;
};

// The run has to be caught between its two files, which depends on timing. It is therefore stopped
// first and examined at rest, and interrupted only if the second export has not appeared;
// otherwise a new attempt starts from a new directory.
TEST(CommandLine, AnInterruptEndsTheCallAndKeepsTheFilesDone) {
  TapFileSpec large;
  // 256 * 40000 = 10240000 values, so that the second export takes long enough to be caught.
  large.taps = 256;
  large.samples = 40000;
  bool interrupted = false;
  for (int attempt = 0; attempt < 5 && !interrupted; ++attempt) {
    tapsift::testing::TempDir tmp;
    // One level down, because BackgroundCli puts its output files in the parent directory.
    const std::string dir = tmp.path().string() + "/d";
    std::filesystem::create_directory(dir);
    TapFileSpec first = small_spec();
    first.file_name = "first";
    tapsift::tools::write_tap_file(first, dir + "/first.hdf");
    tapsift::tools::write_tap_file(large, dir + "/large.hdf");
    BackgroundCli run(dir, {"-e", "a", "first.hdf", "large.hdf"});
    // Stopped once the first file is done and before the second's export is.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // The line for first.asc on standard output tells that the first file is done. The deadline
    // keeps a run that never prints it from hanging the test.
    while (run.out().find("./first.asc\n") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // The run had ended already, so there is nothing to interrupt; try again.
    if (!run.stop()) continue;
    // The second file's export is already in place, so an interrupt now would come too late.
    if (std::filesystem::exists(dir + "/run42.asc")) {
      ::kill(run.pid(), SIGCONT);
      // Leaving the pass destroys `run`, which kills the process and waits for it.
      continue;
    }
    ::kill(run.pid(), SIGINT);
    ::kill(run.pid(), SIGCONT);
    // A SIGINT sent to a stopped process stays pending until SIGCONT, so the run meets it as soon
    // as it goes on.
    interrupted = true;
    // 128 + 2 = 130. wait() gives this number both for a process that exits with it and for one
    // that the signal ends.
    EXPECT_EQ(run.wait(), 128 + SIGINT);
    EXPECT_EQ(run.err(), "Interrupted.\n");
    // Only the start is compared, since the line for run42.hed may or may not have followed.
    EXPECT_EQ(run.out().rfind("./first.hed\n./first.asc\n", 0), 0u) << run.out();
    std::set<std::string> left = files_in(dir);
    left.erase("run42.hed");  // done or not, as the interrupt found it
    // The first file's outputs stay, and nothing is left of the export cut short, neither under
    // its final name nor under another.
    EXPECT_EQ(left, (std::set<std::string>{"first.hdf", "large.hdf", "first.hed", "first.asc"}));
  }
  // Without this the test would pass without having checked anything when all five attempts came
  // too late.
  EXPECT_TRUE(interrupted) << "every run ended before it could be stopped";
}

}  // namespace
