#include "frontend/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tapsift::CommandLine;
using tapsift::NameSource;

// The written forms of options all give the same choices; the refusals are covered end to end.
TEST(ParseCommandLine, EveryWrittenFormOfTheOptions) {
  struct Case {
    std::vector<std::string> words;
    std::string load, list, form;
    std::array<std::string, 4> subset;
    std::string output_dir;
    NameSource names;
    bool quiet;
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
    ASSERT_TRUE(std::holds_alternative<CommandLine>(parsed))
        << std::get<tapsift::UsageError>(parsed).message;
    const CommandLine& cl = std::get<CommandLine>(parsed);
    EXPECT_EQ(cl.load_flag, c.load);
    EXPECT_EQ(cl.listing, tapsift::listing_of_word(c.list));
    EXPECT_EQ(cl.export_form, tapsift::export_form_of_word(c.form));
    EXPECT_EQ(cl.subset, c.subset);
    EXPECT_EQ(cl.output_dir, c.output_dir);
    EXPECT_EQ(cl.names, c.names);
    EXPECT_EQ(cl.quiet, c.quiet);
    EXPECT_FALSE(cl.info);
    EXPECT_EQ(cl.files, c.files);
  }
}

TEST(ParseCommandLine, TapListsStridesAndStatistics) {
  const struct {
    std::vector<std::string> words;
    std::array<std::string, 4> subset;
    std::vector<std::array<std::string, 2>> tap_list;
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
  const std::vector<std::string> refused[] = {
      {"--info", "--stats", "f"}, {"--no-time-series", "--stats", "f"},
      {"--samples=1:2:0", "f"},   {"--samples=1:2:", "f"},
      {"--taps=1,", "f"},         {"--taps=1:2:3", "f"}};
  for (const auto& words : refused) {
    EXPECT_TRUE(std::holds_alternative<tapsift::UsageError>(tapsift::parse_command_line(words)))
        << words[0] << " " << words[1];
  }
  auto stats = tapsift::parse_command_line(std::vector<std::string>{"--stats", "f"});
  ASSERT_TRUE(std::holds_alternative<CommandLine>(stats));
  EXPECT_TRUE(std::get<CommandLine>(stats).statistics);
}

}  // namespace
