/*
 * Feeds rows of argument words to parse_command_line, whose result is a variant holding either a
 * CommandLine or a UsageError, and compares it with the expected choices or refusal. In each table
 * the rows are plain data and the loop after them does the checking, so a new way of writing an
 * option usually needs only a new row. The terminal rule is tested through check_environment,
 * which is told whether output is a terminal, so no real one is needed. No test creates the files
 * f and g that the rows name.
 */
#include "frontend/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tapsift::CommandLine;
using tapsift::NameSource;

// The written forms of options all give the same choices; the refusals are covered end to end.
TEST(ParseCommandLine, EveryWrittenFormOfTheOptions) {
  // Both list and form hold words that the loop turns into enum values with the library's own
  // converters, while load is compared as the bare letter.
  struct Case {
    std::vector<std::string> words;
    std::string load, list, form;
    // Order: first tap, last tap, first sample, last sample; "-1" marks a side that was not given.
    // The values stay text exactly as written, so "+3" keeps its sign and "2.5" is not rejected at
    // this stage.
    std::array<std::string, 4> subset;
    std::string output_dir;
    NameSource names;
    bool quiet;
    // A lone "-" counts as a file, and after the first "--" so does everything else: the words
    // "-", "--", "-e", "--" give the files "-", "-e", "--".
    std::vector<std::string> files;
  } cases[] = {
      {{"-e", "b", "f"},
       "a",
       "s",
       "b",
       {"-1", "-1", "-1", "-1"},
       "",
       NameSource::kTestName,
       false,
       {"f"}},
      {{"-eb", "f"},
       "a",
       "s",
       "b",
       {"-1", "-1", "-1", "-1"},
       "",
       NameSource::kTestName,
       false,
       {"f"}},
      {{"--export=binary", "f", "--export", "hex"},
       "a",
       "s",
       "h",
       {"-1", "-1", "-1", "-1"},
       "",
       NameSource::kTestName,
       false,
       {"f"}},
      {{"-qlc", "f", "g"},
       "a",
       "c",
       "n",
       {"-1", "-1", "-1", "-1"},
       "",
       NameSource::kTestName,
       true,
       {"f", "g"}},
      {{"--list", "none", "--no-time-series", "f"},
       "n",
       "n",
       "n",
       {"-1", "-1", "-1", "-1"},
       "",
       NameSource::kTestName,
       false,
       {"f"}},
      {{"--taps=101:", "f"},
       "s",
       "s",
       "n",
       {"101", "-1", "-1", "-1"},
       "",
       NameSource::kTestName,
       false,
       {"f"}},
      {{"--samples", ":-1", "--taps=-1:2.5", "f"},
       "s",
       "s",
       "n",
       {"-1", "2.5", "-1", "-1"},
       "",
       NameSource::kTestName,
       false,
       {"f"}},
      {{"--samples=+3:40", "f"},
       "s",
       "s",
       "n",
       {"-1", "-1", "+3", "40"},
       "",
       NameSource::kTestName,
       false,
       {"f"}},
      {{"-o", "out", "--names", "input", "f"},
       "a",
       "s",
       "n",
       {"-1", "-1", "-1", "-1"},
       "out",
       NameSource::kInputName,
       false,
       {"f"}},
      {{"-oout/", "--names=test", "f"},
       "a",
       "s",
       "n",
       {"-1", "-1", "-1", "-1"},
       "out/",
       NameSource::kTestName,
       false,
       {"f"}},
      {{"--output-dir=d", "-", "--", "-e", "--"},
       "a",
       "s",
       "n",
       {"-1", "-1", "-1", "-1"},
       "d",
       NameSource::kTestName,
       false,
       {"-", "-e", "--"}},
  };
  for (const Case& c : cases) {
    std::string what;
    for (const std::string& w : c.words) what += w + " ";
    SCOPED_TRACE(what);
    auto parsed = tapsift::parse_command_line(c.words);
    // ASSERT leaves the test here because the std::get below would throw on a UsageError. The
    // streamed message is evaluated only when the assertion fails, so its own std::get finds the
    // error it asks for.
    ASSERT_TRUE(std::holds_alternative<CommandLine>(parsed))
        << std::get<tapsift::UsageError>(parsed).message;
    const CommandLine& cl = std::get<CommandLine>(parsed);
    // Giving either range option changes the letter to "s": --taps=101: loads a subset whose last
    // tap is "-1".
    EXPECT_EQ(cl.load_flag, c.load);
    EXPECT_EQ(cl.listing, tapsift::listing_of_word(c.list));
    // When an option is repeated the later one wins, even after a file name: --export=binary f
    // --export hex ends as "h".
    EXPECT_EQ(cl.export_form, tapsift::export_form_of_word(c.form));
    EXPECT_EQ(cl.subset, c.subset);
    // The directory is kept as typed, so "out/" does not lose its slash.
    EXPECT_EQ(cl.output_dir, c.output_dir);
    EXPECT_EQ(cl.names, c.names);
    EXPECT_EQ(cl.quiet, c.quiet);
    EXPECT_FALSE(cl.info);
    EXPECT_EQ(cl.files, c.files);
  }
}

// The options of the command line's own exports, and what they cannot be given with.
TEST(ParseCommandLine, TheCommandLinesExports) {
  // Every member after error has a default, so a refusal row needs only its words and message, and
  // a parsed row names members up to the last one that differs.
  struct Case {
    std::vector<std::string> words;
    std::string error;  // empty: parsed
    tapsift::ExportForm form = tapsift::ExportForm::kNone;
    int deflate = 0;
    bool to_standard_output = false;
    bool json = false;
    std::string load = "a";
  } cases[] = {
      {{"-e", "netcdf", "--deflate=5", "f"}, "", tapsift::ExportForm::kNetcdf, 5},
      {{"-e", "NetCDF", "--no-time-series", "f"},
       "",
       tapsift::ExportForm::kNetcdf,
       0,
       false,
       false,
       "n"},
      {{"-e", "csv", "-o", "-", "f"}, "", tapsift::ExportForm::kCsv, 0, true},
      {{"-o-", "-eb", "f"}, "", tapsift::ExportForm::kBinary, 0, true},
      {{"--info", "--json", "-e", "csv", "-o", "d", "--names=input", "--taps=1:2", "f"},
       "",
       tapsift::ExportForm::kCsv,
       0,
       false,
       true,
       "s"},
      {{"--deflate=3", "f"}, "--deflate is for the netCDF export; give --export=netcdf"},
      {{"-e", "netcdf", "--deflate=10", "f"}, "unknown deflate level '10' (0 to 9)"},
      {{"--json", "f"}, "--json is a form of --info; give --info"},
      {{"--info", "--json", "-o", "-", "f"},
       "--info --json lists on standard output; -o - cannot be given with it"},
      {{"--info", "-e", "csv", "f"}, "--info writes no file and cannot be given with --export"},
      {{"--info", "--json", "-q", "f"}, "--info writes no file and cannot be given with --quiet"},
      {{"-e", "csv", "--no-time-series", "f"},
       "--no-time-series loads no time history to export; give --export=none"},
      {{"-e", "h", "-o", "-", "f", "g"},
       "-o - writes the export of one FILE to standard output; 2 FILEs were given"},
  };
  for (const Case& c : cases) {
    std::string what;
    for (const std::string& w : c.words) what += w + " ";
    SCOPED_TRACE(what);
    auto parsed = tapsift::parse_command_line(c.words);
    if (!c.error.empty()) {
      ASSERT_TRUE(std::holds_alternative<tapsift::UsageError>(parsed));
      // The whole message is compared, so rewording a refusal means changing its row too.
      EXPECT_EQ(std::get<tapsift::UsageError>(parsed).message, c.error);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<CommandLine>(parsed))
        << std::get<tapsift::UsageError>(parsed).message;
    const CommandLine& cl = std::get<CommandLine>(parsed);
    EXPECT_EQ(cl.export_form, c.form);
    EXPECT_EQ(cl.deflate, c.deflate);
    EXPECT_EQ(cl.to_standard_output, c.to_standard_output);
    EXPECT_EQ(cl.json, c.json);
    EXPECT_EQ(cl.load_flag, c.load);
    // With "-o -" the directory stays empty and to_standard_output carries the choice; "d" comes
    // from the one row that names a directory.
    EXPECT_TRUE(cl.output_dir.empty() || cl.output_dir == "d");
  }
}

// Only the binary export to standard output cares whether that is a terminal.
TEST(ParseCommandLine, BinaryIsNotWrittenToATerminal) {
  // Words that fail to parse make std::get throw, which fails the test instead of passing for a
  // refusal by check_environment.
  const auto refused = [](std::vector<std::string> words, bool terminal) {
    const CommandLine cl = std::get<CommandLine>(tapsift::parse_command_line(words));
    return tapsift::check_environment(cl, terminal).has_value();
  };
  EXPECT_TRUE(refused({"-e", "binary", "-o", "-", "f"}, true));
  EXPECT_FALSE(refused({"-e", "binary", "-o", "-", "f"}, false));
  EXPECT_FALSE(refused({"-e", "csv", "-o", "-", "f"}, true));
  // Without "-o -" the binary export goes to a file, so the terminal does not matter.
  EXPECT_FALSE(refused({"-e", "binary", "f"}, true));
}

// One tap or one range goes into subset, while a comma list goes into tap_list and leaves both tap
// places of subset at "-1". A later --taps replaces an earlier one entirely: 1,2 followed by 5:6
// leaves an empty list and the subset 5 to 6.
TEST(ParseCommandLine, TapListsStridesAndStatistics) {
  const struct {
    std::vector<std::string> words;
    std::array<std::string, 4> subset;
    // Pairs of first and last in the order given, a single tap being its own pair: ":7,2" becomes
    // {-1, 7}, {2, 2}.
    std::vector<std::array<std::string, 2>> tap_list;
    // Stays 1 when no third part is written; "3::10" means from sample 3 to the last in steps of
    // 10.
    std::uint64_t step;
  } cases[] = {
      {{"--taps=3301", "f"}, {"3301", "3301", "-1", "-1"}, {}, 1},
      {{"--taps=3301,3305,4101:4116", "f"},
       {"-1", "-1", "-1", "-1"},
       {{"3301", "3301"}, {"3305", "3305"}, {"4101", "4116"}},
       1},
      {{"--taps=:7,2", "--samples=3::10", "f"},
       {"-1", "-1", "3", "-1"},
       {{"-1", "7"}, {"2", "2"}},
       10},
      {{"--taps=1,2", "--taps=5:6", "--samples=1:9", "f"}, {"5", "6", "1", "9"}, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words[0]);
    auto parsed = tapsift::parse_command_line(c.words);
    ASSERT_TRUE(std::holds_alternative<CommandLine>(parsed))
        << std::get<tapsift::UsageError>(parsed).message;
    const CommandLine& cl = std::get<CommandLine>(parsed);
    EXPECT_EQ(cl.load_flag, "s");
    EXPECT_EQ(cl.subset, c.subset);
    EXPECT_EQ(cl.tap_list, c.tap_list);
    EXPECT_EQ(cl.sample_step, c.step);
  }
  // Statistics need samples, so --stats clashes with both options that read none. A step must be
  // present and nonzero once its colon is written, a list may not end in a comma, and tap ranges
  // take no step.
  const std::vector<std::string> refused[] = {
      {"--info", "--stats", "f"}, {"--no-time-series", "--stats", "f"},
      {"--samples=1:2:0", "f"},   {"--samples=1:2:", "f"},
      {"--taps=1,", "f"},         {"--taps=1:2:3", "f"}};
  for (const auto& words : refused) {
    EXPECT_TRUE(std::holds_alternative<tapsift::UsageError>(tapsift::parse_command_line(words)))
        << words[0] << " " << words[1];
  }
  // Statistics can be asked for without choosing an export.
  auto stats = tapsift::parse_command_line(std::vector<std::string>{"--stats", "f"});
  ASSERT_TRUE(std::holds_alternative<CommandLine>(stats));
  EXPECT_TRUE(std::get<CommandLine>(stats).statistics);
}

}  // namespace
