// The interactive run end to end: dialog lines, info file bytes, subset loading, refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "support/e2e.hpp"

namespace {

using tapsift::testing::E2e;
using tapsift::testing::export_menu;
using tapsift::testing::listing_menu;
using tapsift::testing::load_menu;
using tapsift::testing::read_file;
using tapsift::testing::small_spec;

// The info file that small_spec() gives in summary mode, one line per data set. Text counts as a
// single row of characters, so "run42" shows as 1 x 5. The time history is marked T instead of >
// and comes last. The load-flag test cuts this text at A_Time_Series_Units, so the order of the
// lines matters there too.
const char* const kSummary =
    "> File_Name                    [     1      5       ] Type:       char \n"
    "> A_File_Name_Description      [     1     16       ] Type:       char \n"
    "> A_Tap_Position_List_Units    [     1     10       ] Type:       char \n"
    "> Tap_Position_List            [     1      2       ] Type:      int32 \n"
    "> A_Ts_Multiplier_Units        [     1      8       ] Type:       char \n"
    "> Ts_Multiplier                [     1      1       ] Type:     double \n"
    "> A_Time_Series_Units          [     1      2       ] Type:       char \n"
    "> A_Time_Series_Rate           [     1      1       ] Type:     double \n"
    "T Time_Series                          [     2      3       ] Type:      int16 \n";

// The same header lines as kSummary, but each > line has an empty line before it and its contents
// after it. Numbers are each followed by a blank, also before the line end, while text is not. The
// T line gets neither the empty line nor contents.
const char* const kDetailed =
    "\n> File_Name                    [     1      5       ] Type:       char \n"
    "run42\n"
    "\n> A_File_Name_Description      [     1     16       ] Type:       char \n"
    "name of the test\n"
    "\n> A_Tap_Position_List_Units    [     1     10       ] Type:       char \n"
    "tap number\n"
    "\n> Tap_Position_List            [     1      2       ] Type:      int32 \n"
    "101 102 \n"
    "\n> A_Ts_Multiplier_Units        [     1      8       ] Type:       char \n"
    "Pa/count\n"
    "\n> Ts_Multiplier                [     1      1       ] Type:     double \n"
    "0.001000 \n"
    "\n> A_Time_Series_Units          [     1      2       ] Type:       char \n"
    "Pa\n"
    "\n> A_Time_Series_Rate           [     1      1       ] Type:     double \n"
    "400.000000 \n"
    "T Time_Series                          [     2      3       ] Type:      int16 \n";

// The replies are upper case here and lower case in the next test, so the two together hold the
// program to accepting both.
TEST(Dialog, SummaryRunShowsEveryLineAndWritesTheInfoFile) {
  E2e t(small_spec());
  auto r = t.run({"A", "S", "n"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The double slash is part of the expected text, because the program prints the path in this
  // form. For opening the file it means the same as one slash.
  const std::string hed = t.dir() + "//run42.hed";
  EXPECT_EQ(r.out, load_menu(t.input()) + listing_menu() +
                       "HDF file info will be written to: " + hed + "\n" + export_menu());
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(hed), kSummary);
  // Comparing the whole set also shows that the export answer n left no second file behind.
  EXPECT_EQ(t.outputs(), (std::set<std::string>{"run42.hed"}));
}

TEST(Dialog, DetailedRunListsContentsAndNamesTheImages) {
  E2e t(small_spec());
  auto r = t.run({"a", "c", "n"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string base = t.dir() + "//run42";
  // The image note is expected although the expected listing names no image data set, so the note
  // depends on the listing answer and not on what the file holds.
  EXPECT_EQ(r.out, load_menu(t.input()) + listing_menu() + " \n" +
                       "HDF file info and contents (excluding time _history\n" +
                       "will be written to: " + base + ".hed\n \n" +
                       "Note: Images contained in the HDF file will be\n" + "extracted to: " +
                       base + ".jpg_1 or 2 or 3 in JPEG format\n" + export_menu());
  EXPECT_EQ(read_file(base + ".hed"), kDetailed);
}

// Answer n to the listing question drops only the console line about the info file. The file
// itself is still written, with the same bytes as for s.
TEST(Dialog, ListingModeNWritesTheSummaryWithoutAConsoleLine) {
  E2e t(small_spec());
  auto r = t.run({"a", "n", "n"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, load_menu(t.input()) + listing_menu() + export_menu());
  EXPECT_EQ(read_file(t.out("run42.hed")), kSummary);
}

// Only two replies are given because load answer n leaves no time history to export. The expected
// output therefore ends without export_menu().
TEST(Dialog, LoadFlagNSkipsTheTimeHistoryAndTheExportQuestion) {
  E2e t(small_spec());
  auto r = t.run({"n", "s"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, load_menu(t.input()) + listing_menu() +
                       "HDF file info will be written to: " + t.dir() + "//run42.hed\n");
  std::string expected = kSummary;
  // Cuts from the first time-history attribute to the end of the text, which removes its units,
  // its rate and the T line and leaves six lines. If kSummary lost that name, find would return
  // npos and erase would throw.
  expected.erase(expected.find("> A_Time_Series_Units"));
  EXPECT_EQ(read_file(t.out("run42.hed")), expected);
}

TEST(Dialog, HexNoticeFollowsTheExportAnswer) {
  E2e t(small_spec());
  auto r = t.run({"a", "n", "H"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string notice =
      " \nNOTE: the value 32768 has been added to each data value BEFORE\n"
      "writing , to use the data 32768 must be subtracted and the data\n"
      "multiplied by Ts_Mult (usually .001)\n \n";
  // Only the start of the output is compared, as long as both menus, the question and the notice
  // together, because the lines of the export itself follow. A shorter output still fails, since
  // substr then returns less than expected.
  EXPECT_EQ(r.out.substr(
                0, (load_menu(t.input()) + listing_menu() + export_menu()).size() + notice.size()),
            load_menu(t.input()) + listing_menu() + export_menu() + notice);
}

TEST(Dialog, RefusedAnswersEndTheRunBeforeAnyOutput) {
  struct Case {
    // The replies in order. A list may stop early: {"a"} ends the input at the listing question,
    // which is a different case from {""}, an empty reply to the load question. The strings live
    // as long as `cases`; copying a Case copies only a reference to them.
    std::initializer_list<std::string> answers;
    const char* message;
  } cases[] = {
      {{"x"}, "Enter s or a or n \n"},
      {{""}, "Enter s or a or n \n"},
      {{"aa"}, "Enter s or a or n \n"},
      {{"a", "x"}, "Enter s, c or n\n"},
      {{"a"}, "Input ended before the question was answered.\n"},
  };
  for (const Case& c : cases) {
    E2e t(small_spec());
    auto r = t.run(c.answers);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_EQ(r.err, c.message);
    // The info file must not exist either, so the answers have to be checked before the first file
    // is opened for writing.
    EXPECT_TRUE(t.outputs().empty()) << c.message;
  }
}

TEST(Dialog, CommandLineWordsAndCancelledFileDialogAreRefused) {
  E2e t(small_spec());
  // The inner quotes keep a program path with blanks in one piece, so that x is the only extra
  // word.
  auto r = tapsift::testing::run_command(std::string("'") + TAPSIFT_BIN + "' x", t.dir(), "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Run-time Error: File: tapsift Line: 12 Column: 1 The function \"tapsift\" was called "
            "with more than the declared number of inputs (0).\n"
            "To read a FILE with options instead of questions: tapsift -l summary FILE (all "
            "options: tapsift --help)\n");
  // An input that ends at once and an empty first line both count as a cancelled file dialog.
  // run_lines sends its text as it stands, including the line for the input path, which run()
  // supplies by itself.
  for (const char* input : {"", "\n"}) {
    auto c = t.run_lines(input);
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.err, "No input file was selected.\n");
  }
}

TEST(Subset, DefaultsOneTapAndOneSample) {
  struct Case {
    // The replies for first tap, last tap, first sample and last sample, where -1 keeps that end
    // of the full range. Taps are given by number, so 102 to 102 leaves one row; samples are given
    // by index, and "1+1" is worked out to 2, so samples 2 to 2 leave one column.
    std::initializer_list<std::string> range;
    const char* ts_line;
    const char* tap_line;
  } cases[] = {
      {{"-1", "-1", "-1", "-1"},
       "T Time_Series                          [     2      3       ] Type:      int16 \n",
       "> Tap_Position_List            [     1      2       ] Type:      int32 \n"},
      {{"102", "102", "-1", "-1"},
       "T Time_Series                          [     1      3       ] Type:      int16 \n",
       "> Tap_Position_List            [     1      1       ] Type:      int32 \n"},
      {{"-1", "-1", "2", "1+1"},
       "T Time_Series                          [     2      1       ] Type:      int16 \n",
       "> Tap_Position_List            [     1      2       ] Type:      int32 \n"},
  };
  for (const Case& c : cases) {
    E2e t(small_spec());
    // The replies must follow the order of the questions: input path, load mode s, the four range
    // limits, then listing and export.
    std::string answers = t.input() + "\ns\n";
    for (const std::string& a : c.range) answers += a + "\n";
    answers += "s\nn\n";
    auto r = t.run_lines(answers);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string info = read_file(t.out("run42.hed"));
    EXPECT_NE(info.find(c.ts_line), std::string::npos) << info;
    // The tap list has to shrink together with the rows of the time history, otherwise the rows
    // left would no longer match their tap numbers.
    EXPECT_NE(info.find(c.tap_line), std::string::npos) << info;
  }
}

TEST(Subset, QuestionsAndTheEndTapPrompt) {
  E2e t(small_spec());
  auto r = t.run({"s", "-1", "-1", "-1", "-1", "n", "n"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The four prompts stand directly one after another because the replies come from the input and
  // do not appear in the output. The last prompt has no line end, and the comparison stops right
  // behind it.
  const std::string questions =
      " \nEnter range of taps to load , tap numbers typically start at\n"
      "101 and go to 6416 depending on the test configuration.\n"
      "Entering -1 defaults to the first tap: \n"
      "\tInput starting tap number 101 > 6416   \n"
      "The ending number tape number  must be > or = to the \n"
      "starting tap number entered above.\n"
      "Entering -1 defaults to the last (highest) tap number: \n"
      "\tInput ending tap number -1 > 6416   \n"
      "Starting index 1 > total  number of samples in the file.\n"
      "Entering -1 defaults to the first index (scan number) usually 1\n"
      "\tFirst sample index (point number) :  \n"
      "Ending index 1 > total number number of samples in the file.\n"
      "Entering -1 defaults to the last index (scan number)\n"
      "\tLast sample index (point number) : ";
  EXPECT_EQ(r.out.substr(0, load_menu(t.input()).size() + questions.size()),
            load_menu(t.input()) + questions);
}

TEST(Subset, StopsWithTheirMessagesAndWriteNothing) {
  // The file has taps 101 and 102 and three samples. Sample range 1 to 4 fails at its end, while
  // -2 to 2 and 3 to 2 fail at their start and give the message with two blanks after "Invalid".
  // Since -1 means the default, -2 is the first negative index that is refused. Taps 102 to 101
  // both exist, but in the wrong order.
  struct Case {
    std::initializer_list<std::string> answers;
    const char* message;
  } cases[] = {
      {{"999", "-1", "-1", "-1"},
       "Undefined variable sti: no entry of Tap_Position_List equals 999.\n"},
      {{"101", "999", "-1", "-1"},
       "Undefined variable eti: no entry of Tap_Position_List equals 999.\n"},
      {{"-1", "-1", "1", "4"}, " Load_hdf_file Invalid data index requested 1  4\n"},
      {{"102", "101", "-1", "-1"},
       "Undefined variable xlist: the first tap (position 2) stands after the last tap "
       "(position 1) in Tap_Position_List, so no tap is selected.\n"},
      {{"-1", "-1", "-2", "2"}, " Load_hdf_file Invalid  data index requested -2  2\n"},
      {{"-1", "-1", "3", "2"}, " Load_hdf_file Invalid  data index requested 3  2\n"},
  };
  for (const Case& c : cases) {
    E2e t(small_spec());
    std::string answers = t.input() + "\ns\n";
    for (const std::string& a : c.answers) answers += a + "\n";
    // The listing and export replies are sent although the run should stop before them. A run that
    // wrongly went on would then write a file and be caught by the check on outputs.
    auto r = t.run_lines(answers + "s\nn\n");
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_EQ(r.err, c.message);
    EXPECT_TRUE(t.outputs().empty()) << c.message;
  }
}

TEST(Subset, FirstSampleIndexZeroIsRefusedClearly) {
  E2e t(small_spec());
  // Samples 0 to 2 become start 0 - 1 = -1 and count 2 - 0 + 1 = 3, which are the second numbers
  // of the block in the message. The first numbers, 0 and 2, select both taps.
  auto r = t.run({"s", "-1", "-1", "0", "2", "s", "n"});
  EXPECT_EQ(r.status, 1);
  // The start of -1 in the sample dimension is refused by the read, never read as data.
  EXPECT_EQ(r.err,
            "Could not read data set Time_Series: the block [0 -1] + [2 3] lies outside its "
            "dimensions [2 3].\n");
  EXPECT_TRUE(t.outputs().empty());
}

TEST(Subset, UnreadableAnswerIsAskedAgainAndNeverRun) {
  E2e t(small_spec());
  // There is one reply more than in a normal subset run, because the unreadable one is used up and
  // the starting tap is asked for again.
  auto r = t.run({"s", "system('touch pwned')", "-1", "-1", "-1", "-1", "s", "n"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("The answer could not be read as a number: system('touch pwned')\n"),
            std::string::npos);
  // This is the file the reply would have created in the test directory had it been run as a
  // command.
  EXPECT_FALSE(std::filesystem::exists(t.out("pwned")));
}

TEST(OutputNames, StayInTheInputDirectoryWhateverTheNames) {
  // Only the part from the last dot on is replaced, so "run.42.dat" gives "run.42.hed", and dots
  // in the directory do not count. For "../../evil" the result fits slashes turned into
  // underscores, ".._.._evil", then cut at the last dot to ".._." before ".hed" is added. Trailing
  // zero bytes are dropped, and a missing File_Name leaves just the extension.
  struct Case {
    const char* subdir;
    std::optional<std::string> file_name;
    const char* info;
  } cases[] = {
      {"j.doe/tests", "run42", "run42.hed"}, {"set.b", "run.42.dat", "run.42.hed"},
      {"data", "../../evil", ".._..hed"},    {"data", std::string("run42\0\0\0", 8), "run42.hed"},
      {"data", std::nullopt, ".hed"},
  };
  for (const Case& c : cases) {
    auto spec = small_spec();
    spec.file_name = c.file_name;
    E2e t(spec, c.subdir);
    auto r = t.run({"a", "c", "b"});
    ASSERT_EQ(r.status, 0) << c.subdir << ": " << r.err;
    std::string info = c.info;
    // Cuts at the last dot as well, so "run.42.hed" gives "run.42.bin" and ".hed" gives ".bin".
    std::string bin = info.substr(0, info.rfind('.')) + ".bin";
    EXPECT_EQ(t.outputs(), (std::set<std::string>{info, bin})) << c.subdir << " " << c.info;
  }
}

TEST(BadInput, EndsWithOneMessage) {
  E2e t(small_spec());
  tapsift::testing::write_file(t.out("not.hdf"), "this is not an HDF file\n");
  tapsift::testing::write_file(t.out("empty.hdf"), "");
  std::filesystem::create_directory(t.out("dir.hdf"));
  // A missing path, a text file and an empty file share one message; only the directory is told
  // apart.
  for (const char* name : {"missing.hdf", "not.hdf", "empty.hdf", "dir.hdf"}) {
    const std::string path = t.out(name);
    auto r = t.run_lines(path + "\na\ns\nn\n");
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(r.err,
              std::string(name) == "dir.hdf"
                  ? "Could not read " + path + ": it is a directory, not a regular file.\n"
                  : "Could not open >" + path + "< for reading check paths and permisions.\n")
        << name;
  }
}

TEST(BadInput, InfoFileThatCannotBeOpened) {
  E2e t(small_spec());
  // A directory under the info file's name makes the open fail whatever rights the user has, which
  // permission bits would not do for root.
  std::filesystem::create_directory(t.out("run42.hed"));
  auto r = t.run({"a", "s", "a"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Could not open ouput file: " + t.dir() + "//run42.hed\n");
  // The one entry is the directory made above. No run42.asc appears although the export answer was
  // a, so a failed info file ends the run before the export.
  EXPECT_EQ(t.outputs(), (std::set<std::string>{"run42.hed"}));
}

}  // namespace
