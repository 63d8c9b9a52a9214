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

}  // namespace
