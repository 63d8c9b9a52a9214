/*
 * Checks filtering, name order, line layout, paging, narrowing and answer parsing on entries built
 * in memory, so no directory is read. Tables of cases cover the plain functions, while the view
 * tests take one ChooserView through a sequence of calls in which each step depends on the state
 * left by the one before. Expected line counts are written as sums of the directory line, the
 * entries and the closing lines.
 */
#include "terminal/file_dialog_policy.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

namespace tapsift::platform {
namespace {

TEST(MatchesFilter, GlobsIgnoringCase) {
  // Among the cases, ".hdf" passes because '*' may stand for nothing, "hdf" fails for want of the
  // dot, and "abcabd" passes only if the matcher goes back after trying the first "ab" followed by
  // 'c'.
  struct {
    const char* name;
    const char* filter;
    bool matches;
  } cases[] = {
      {"run42.hdf", "*.hdf", true},      {"RUN42.HDF", "*.hdf", true},
      {"run42.Hdf", "*.HDF", true},      {"run42.hdf5", "*.hdf", false},
      {"run42.hdf.bak", "*.hdf", false}, {"hdf", "*.hdf", false},
      {".hdf", "*.hdf", true},           {"a.h4", "*.hdf;*.h4", true},
      {"a.h4", "*.hdf; *.h4", true},     {"a.txt", "*.hdf;*.h4", false},
      {"run1.hdf", "run?.hdf", true},    {"run12.hdf", "run?.hdf", false},
      {"abcabd", "*ab*d", true},         {"anything", "", true},
      {"run42.hdf", "*", true},          {"é.hdf", "*.hdf", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matches_filter(c.name, c.filter), c.matches) << c.name << " ~ " << c.filter;
  }
}

TEST(CompareNames, IgnoresCaseAndOrdersDigitRunsByValue) {
  // Each name sorts strictly before the next.
  const std::vector<std::string> ordered = {
      "alpha",     "Beta",       "run02.hdf",
      "run2.hdf",  "run10.hdf",  "RUN11.hdf",
      "run11.hdf", "run100.hdf", "run99999999999999999999999.hdf",
      "runa.hdf",  "zeta",
  };
  // Each pair is compared both ways, as sorting needs the two answers to agree. "RUN11.hdf" and
  // "run11.hdf" differ only in case and are told apart by byte order; the long run of nines would
  // not fit a 64-bit integer.
  for (std::size_t i = 0; i + 1 < ordered.size(); ++i) {
    EXPECT_LT(compare_names(ordered[i], ordered[i + 1]), 0)
        << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(compare_names(ordered[i + 1], ordered[i]), 0)
        << ordered[i + 1] << " > " << ordered[i];
  }
  EXPECT_EQ(compare_names("run42.hdf", "run42.hdf"), 0);
}

TEST(FormatEntry, AlignsNameSizeAndDate) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // Times are shown in the local zone, so the expected dates hold only because TZ was set to UTC
  // above.
  ChooserEntry file{"run42.hdf", false, 16000, 1700000000};
  ChooserEntry dir{"data", true, 0, 1700000000};
  ChooserEntry odd{"a\nb", false, 5, 1700000000};
  // number in 5, two blanks, name padded, two blanks, size in 9, two blanks, date
  EXPECT_EQ(format_entry(3, file, 12),
            "    3  run42.hdf" + std::string(3 + 2 + 2, ' ') + "16.0 kB  2023-11-14 22:13");
  // "data/" takes 5 of the 12 columns, leaving 7 blanks; the size column of a directory is blank
  // but keeps its 9 columns, so the dates line up.
  EXPECT_EQ(format_entry(12, dir, 12),
            "   12  data/" + std::string(7 + 2 + 9 + 2, ' ') + "2023-11-14 22:13");
  // The newline in the name becomes '?', keeping the entry on one line. A width of 0 adds no
  // padding, so the 8 blanks are the 2 between columns and 6 in front of "5 B".
  EXPECT_EQ(format_entry(1, odd, 0), "    1  a?b        5 B  2023-11-14 22:13");
}

// The names come in numeric order already, which the tests depend on: ChooserView keeps the order
// it is given and does not sort.
std::vector<ChooserEntry> numbered_files(int count) {
  std::vector<ChooserEntry> entries;
  for (int i = 1; i <= count; ++i)
    entries.push_back({"t" + std::to_string(i) + ".hdf", false, 0, 0});
  return entries;
}

TEST(ChooserView, PagesCountOverAllPages) {
  ChooserView view("/d", numbered_files(45), "*.hdf");
  EXPECT_EQ(view.page_count(), 3u);
  EXPECT_FALSE(view.previous_page());
  std::vector<std::string> lines = view.render();
  // One directory line, 20 entries, then the page line and the hint.
  ASSERT_EQ(lines.size(), 1 + 20 + 2u);
  EXPECT_EQ(lines[0], "Directory: /d");
  // Only the number and name are compared, as the date further on depends on the time zone.
  EXPECT_EQ(lines[1].substr(0, 13), "    1  t1.hdf");
  EXPECT_EQ(lines[21], "entries 1-20 of 45, page 1 of 3");

  ASSERT_TRUE(view.next_page());
  ASSERT_TRUE(view.next_page());
  EXPECT_FALSE(view.next_page());
  lines = view.render();
  ASSERT_EQ(lines.size(), 1 + 5 + 2u);
  EXPECT_EQ(lines[1].substr(0, 14), "   41  t41.hdf");
  EXPECT_EQ(lines[6], "entries 41-45 of 45, page 3 of 3");
  // Numbers stay those of the whole list, whatever the page shown.
  ASSERT_NE(view.numbered(7), nullptr);
  EXPECT_EQ(view.numbered(7)->name, "t7.hdf");
  EXPECT_EQ(view.numbered(45)->name, "t45.hdf");
  EXPECT_EQ(view.numbered(46), nullptr);
  EXPECT_EQ(view.numbered(0), nullptr);
}

TEST(ChooserView, ExactlyOnePageShowsNoPageLine) {
  ChooserView view("/d", numbered_files(20), "*.hdf");
  EXPECT_EQ(view.page_count(), 1u);
  // With 20 entries filling one page exactly, the page line is missing and only the hint follows
  // the entries.
  EXPECT_EQ(view.render().size(), 1 + 20 + 1u);
  ChooserView empty("/d", {}, "*.hdf");
  EXPECT_EQ(empty.page_count(), 1u);
  EXPECT_EQ(empty.render()[1], "       (no subdirectories and no *.hdf files here)");
}

TEST(ChooserView, NarrowsToNamesContainingAPartIgnoringCase) {
  ChooserView view("/d", numbered_files(45), "*.hdf");
  // Leaves the first page on purpose, so that the check for page 0 below shows that narrowing
  // resets it.
  ASSERT_TRUE(view.next_page());
  ASSERT_TRUE(view.narrow("T4"));  // t4, t40 .. t45
  EXPECT_EQ(view.page(), 0u);
  EXPECT_EQ(view.shown().size(), 7u);
  EXPECT_EQ(view.numbered(2)->name, "t40.hdf");
  std::vector<std::string> lines = view.render();
  EXPECT_EQ(lines[lines.size() - 2], "Names containing \"T4\": 7 of 45 (. shows all)");

  // A part at the very end of names, and a whole name.
  ASSERT_TRUE(view.narrow("5.HDF"));  // t5, t15, t25, t35, t45
  EXPECT_EQ(view.shown().size(), 5u);
  ASSERT_TRUE(view.narrow("t45.hdf"));
  EXPECT_EQ(view.shown().size(), 1u);
  EXPECT_FALSE(view.narrow("t45.hdfx"));
  // Goes from one entry back to seven, which works only because narrowing searches the whole
  // listing again.
  ASSERT_TRUE(view.narrow("T4"));

  EXPECT_FALSE(view.narrow("zz"));  // nothing would be left: the view stays
  EXPECT_EQ(view.shown().size(), 7u);
  ASSERT_TRUE(view.narrow(""));
  EXPECT_EQ(view.shown().size(), 45u);
}

TEST(ReadCommand, TellsPagesNumbersAndPathsApart) {
  using Kind = ChooserCommand::Kind;
  // "0" is still a number here, although no entry carries it, and " 007 " keeps its zeros in the
  // text while its value is 7. The long run of nines does not fit and so becomes a path.
  struct {
    const char* answer;
    Kind kind;
    std::size_t number;
    const char* text;
    bool may_narrow;
  } cases[] = {
      {"", Kind::kCancel, 0, "", false},
      {" \t ", Kind::kCancel, 0, "", false},
      {"n", Kind::kNextPage, 0, "n", false},
      {" p\t", Kind::kPreviousPage, 0, "p", false},
      {"N", Kind::kPath, 0, "N", true},
      {"./n", Kind::kPath, 0, "./n", false},
      {"12", Kind::kNumber, 12, "12", true},
      {" 007 ", Kind::kNumber, 7, "007", true},
      {"0", Kind::kNumber, 0, "0", true},
      {"99999999999999999999999", Kind::kPath, 0, "99999999999999999999999", true},
      {"-1", Kind::kPath, 0, "-1", true},
      {"1 2", Kind::kPath, 0, "1 2", true},
      {"run4", Kind::kPath, 0, "run4", true},
      {"..", Kind::kPath, 0, "..", true},
      {"~", Kind::kPath, 0, "~", false},
      {"~/data", Kind::kPath, 0, "~/data", false},
      {"data/run42.hdf", Kind::kPath, 0, "data/run42.hdf", false},
  };
  for (const auto& c : cases) {
    ChooserCommand command = read_command(c.answer);
    EXPECT_EQ(command.kind, c.kind) << "answer: \"" << c.answer << "\"";
    // Checked for every kind: an answer that is not a number must leave the field at 0.
    EXPECT_EQ(command.number, c.number) << "answer: \"" << c.answer << "\"";
    EXPECT_EQ(command.text, c.text) << "answer: \"" << c.answer << "\"";
    EXPECT_EQ(command.may_narrow, c.may_narrow) << "answer: \"" << c.answer << "\"";
  }
}

}  // namespace
}  // namespace tapsift::platform
