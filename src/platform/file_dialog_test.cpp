/*
 * Checks the helpers behind a file chooser, from matching and ordering names to formatting,
 * paging, listing and path completion. Pure functions run through tables of inputs and expected
 * results, and the view is fed entries built in memory. Listing and completion run against a small
 * real directory tree that a fixture builds anew for each test.
 */
#include "platform/file_dialog.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/terminal_reader.hpp"
#include "support/temp_dir.hpp"

namespace tapsift::rt {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// A pattern must cover the whole name, so "*.hdf" rejects both "run42.hdf5" and "run42.hdf.bak". A
// semicolon separates alternatives, a blank after it is ignored, and an empty filter accepts the
// name.
TEST(MatchesFilter, GlobsIgnoringCase) {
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

// Digit runs compare as numbers, so run2 precedes run10, even for a value too large for 64 bits.
// Names equal under that rule still get a fixed order: run02 before run2, RUN11 before run11.
TEST(CompareNames, IgnoresCaseAndOrdersDigitRunsByValue) {
  // Each name sorts strictly before the next.
  const std::vector<std::string> ordered = {
      "alpha",     "Beta",       "run02.hdf",
      "run2.hdf",  "run10.hdf",  "RUN11.hdf",
      "run11.hdf", "run100.hdf", "run99999999999999999999999.hdf",
      "runa.hdf",  "zeta",
  };
  for (std::size_t i = 0; i + 1 < ordered.size(); ++i) {
    // Both argument orders are checked, so a comparison that is not antisymmetric fails too.
    EXPECT_LT(compare_names(ordered[i], ordered[i + 1]), 0)
        << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(compare_names(ordered[i + 1], ordered[i]), 0)
        << ordered[i + 1] << " > " << ordered[i];
  }
  EXPECT_EQ(compare_names("run42.hdf", "run42.hdf"), 0);
}

// Rounding can change the number of decimals or the unit: 9995 is 9.995 kB and becomes "10.0 kB",
// while 999500 would round to 1000 kB and so becomes "1.00 MB".
TEST(FormatSize, ThreeSignificantDigitsInPowersOf1000) {
  struct {
    std::uintmax_t bytes;
    const char* shown;
  } cases[] = {
      {0, "0 B"},          {999, "999 B"},        {1000, "1.00 kB"},          {1234, "1.23 kB"},
      {9995, "10.0 kB"},   {99949, "99.9 kB"},    {99950, "100 kB"},          {999499, "999 kB"},
      {999500, "1.00 MB"}, {123456789, "123 MB"}, {4'000'000'000, "4.00 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_size(c.bytes), c.shown) << c.bytes;
}

// The time zone is fixed first because the expected text holds a clock time: 1700000000 is 22:13
// on 2023-11-14 in UTC.
TEST(FormatEntry, AlignsNameSizeAndDate) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  ChooserEntry file{"run42.hdf", false, 16000, 1700000000};
  ChooserEntry dir{"data", true, 0, 1700000000};
  ChooserEntry odd{"a\nb", false, 5, 1700000000};
  // number in 5, two blanks, name padded, two blanks, size in 9, two blanks, date
  EXPECT_EQ(format_entry(3, file, 12),
            "    3  run42.hdf" + std::string(3 + 2 + 2, ' ') + "16.0 kB  2023-11-14 22:13");
  // The slash counts towards the name width, so "data/" gets 7 blanks to reach 12. A directory's
  // size column stays blank but keeps its 9 places, so the dates line up.
  EXPECT_EQ(format_entry(12, dir, 12),
            "   12  data/" + std::string(7 + 2 + 9 + 2, ' ') + "2023-11-14 22:13");
  // A width of 0 does not cut the name, and the newline is shown as "?" so that an entry stays on
  // one line.
  EXPECT_EQ(format_entry(1, odd, 0), "    1  a?b        5 B  2023-11-14 22:13");
}

std::vector<ChooserEntry> numbered_files(int count) {
  std::vector<ChooserEntry> entries;
  for (int i = 1; i <= count; ++i)
    entries.push_back({"t" + std::to_string(i) + ".hdf", false, 0, 0});
  return entries;
}

// With 20 entries to a page, 45 entries give pages of 20, 20 and 5. Stepping past either end
// returns false and leaves the page as it was.
TEST(ChooserView, PagesCountOverAllPages) {
  ChooserView view("/d", numbered_files(45), "*.hdf");
  EXPECT_EQ(view.page_count(), 3u);
  EXPECT_FALSE(view.previous_page());
  std::vector<std::string> lines = view.render();
  ASSERT_EQ(lines.size(), 1 + 20 + 2u);
  EXPECT_EQ(lines[0], "Directory: /d");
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
  // Numbers start at 1, so both 0 and one past the last entry give null.
  EXPECT_EQ(view.numbered(46), nullptr);
  EXPECT_EQ(view.numbered(0), nullptr);
}

// Twenty entries are the boundary: one more would need a second page. An empty list still counts
// as one page.
TEST(ChooserView, ExactlyOnePageShowsNoPageLine) {
  ChooserView view("/d", numbered_files(20), "*.hdf");
  EXPECT_EQ(view.page_count(), 1u);
  EXPECT_EQ(view.render().size(), 1 + 20 + 1u);
  ChooserView empty("/d", {}, "*.hdf");
  EXPECT_EQ(empty.page_count(), 1u);
  EXPECT_EQ(empty.render()[1], "       (no subdirectories and no *.hdf files here)");
}

TEST(ChooserView, NarrowsToNamesContainingAPartIgnoringCase) {
  ChooserView view("/d", numbered_files(45), "*.hdf");
  ASSERT_TRUE(view.next_page());
  // Narrowing returns to the first page and renumbers what is left, so number 2 is now t40.hdf
  // instead of t2.hdf.
  ASSERT_TRUE(view.narrow("T4"));  // t4, t40 .. t45
  EXPECT_EQ(view.page(), 0u);
  EXPECT_EQ(view.shown().size(), 7u);
  EXPECT_EQ(view.numbered(2)->name, "t40.hdf");
  std::vector<std::string> lines = view.render();
  EXPECT_EQ(lines[lines.size() - 2], "Names containing \"T4\": 7 of 45 (. shows all)");

  EXPECT_FALSE(view.narrow("zz"));  // nothing would be left: the view stays
  EXPECT_EQ(view.shown().size(), 7u);
  // An empty part matches every name and so lifts the narrowing.
  ASSERT_TRUE(view.narrow(""));
  EXPECT_EQ(view.shown().size(), 45u);
}

// The tree mixes what a listing must keep with what it must drop: hidden names, a file of another
// type, an upper-case extension and two symbolic links.
class ChooserFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolved first, so that base_ itself contains no symbolic link, whatever the temporary
    // directory's path looks like.
    base_ = fs::canonical(tmp_.path()).string();
    fs::create_directories(base_ + "/data/deep");
    fs::create_directories(base_ + "/Docs");
    fs::create_directories(base_ + "/.git");
    for (const char* f : {"run10.hdf", "run9.HDF", "notes.txt", ".hidden.hdf", "data/r1.hdf",
                          "data/r2.hdf", "data/x.dat"}) {
      // The five bytes written here are the size that the listing test expects.
      write_file(base_ + "/" + f, "12345");
    }
    fs::create_symlink(base_ + "/data", base_ + "/link");
    // The target is never created, so this name matches the filter but has no file behind it.
    fs::create_symlink(base_ + "/gone.hdf", base_ + "/dangling.hdf");
  }

  TempDir tmp_;
  std::string base_;
};

// Directories come first and are not held to the filter, and a link to a directory counts as one.
// Each group is ordered ignoring case and by number, hence run9.HDF before run10.hdf.
TEST_F(ChooserFiles, ListsDirectoriesThenMatchingFiles) {
  std::string error;
  auto entries = list_directory(base_, "*.hdf", &error);
  ASSERT_TRUE(entries) << error;
  std::vector<std::string> names;
  for (const ChooserEntry& e : *entries) names.push_back(e.name + (e.directory ? "/" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"data/", "Docs/", "link/", "run9.HDF", "run10.hdf"}));
  EXPECT_EQ(entries->back().size, 5u);
  EXPECT_GT(entries->back().modified, 0);

  // A directory that cannot be read gives no list and puts the system's reason in the error text,
  // unlike one that is merely empty.
  EXPECT_FALSE(list_directory(base_ + "/missing", "*.hdf", &error));
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
}

// Completions keep the directory part as typed, even through a link. Hidden names appear only once
// the dot is typed, and an unknown directory gives no completions, not an error.
TEST_F(ChooserFiles, CompletesPathsFromTheListedDirectory) {
  struct {
    const char* word;
    std::vector<std::string> completions;
  } cases[] = {
      {"", {"data/", "Docs/", "link/", "run9.HDF", "run10.hdf"}},
      {"r", {"run9.HDF", "run10.hdf"}},
      {"d", {"data/"}},  // not the dangling link, nor Docs: the typed case counts
      {"da", {"data/"}},
      {"data/", {"data/deep/", "data/r1.hdf", "data/r2.hdf"}},
      {"data/r2", {"data/r2.hdf"}},
      {"link/r", {"link/r1.hdf", "link/r2.hdf"}},
      {".", {".git/", ".hidden.hdf"}},
      {"nothing", {}},
      {"missing/x", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_completions(base_, c.word, "*.hdf"), c.completions) << c.word;
  }
  // An absolute word is completed in its own directory and stays absolute.
  EXPECT_EQ(path_completions("/", base_ + "/data/r1", "*.hdf"),
            (std::vector<std::string>{base_ + "/data/r1.hdf"}));
}

// A tab fills up to the next stop: after "ab" it gives 6 blanks, and after 8 characters, already
// at a stop, a full 8. The two-byte "é" counts as one column and so gets 7.
TEST(ExpandTabs, BlanksToTheNextMultipleOfEight) {
  struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {"\tEnter a or n or s :", "        Enter a or n or s :"},
      {"ab\tc", "ab      c"},
      {"12345678\tx", "12345678        x"},
      {"\t\t", "                "},
      {"é\tx", "é       x"},
      {"no tab", "no tab"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_tabs(c.text), c.shown) << c.text;
}

}  // namespace
}  // namespace tapsift::rt
