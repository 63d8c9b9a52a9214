/*
 * Exercises the console functions without a terminal. ScriptedReader takes the place of stdin,
 * giving prepared answers and recording the prompts, while gtest's capture collects what goes to
 * stdout; the tests compare both with exact expected text. The SplitChoice test needs no reader,
 * as it calls split_choice directly on a table of paths.
 */
#include "platform/console.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <vector>

#include "runtime/error.hpp"

namespace tapsift::rt {
namespace {

// Answers from a script, one per question; records every prompt it was shown.
class ScriptedReader : public LineReader {
 public:
  // The prompt list is borrowed, not owned, so it must outlive the reader. The fixture keeps it as
  // a member, where a test can still inspect it after the call.
  ScriptedReader(std::vector<std::string>* prompts, std::deque<std::optional<std::string>> lines)
      : prompts_(prompts), lines_(std::move(lines)) {}
  std::optional<std::string> read_line(std::string_view prompt) override {
    prompts_->emplace_back(prompt);
    // A script that has run out behaves like the end of input, the same as an explicit nullopt
    // entry.
    if (lines_.empty()) return std::nullopt;
    std::optional<std::string> line = lines_.front();
    lines_.pop_front();
    return line;
  }

 private:
  std::vector<std::string>* prompts_;
  std::deque<std::optional<std::string>> lines_;
};

// Installs a scripted reader for one test and puts the previous reader back afterwards.
class ConsoleTest : public ::testing::Test {
 protected:
  void script(std::deque<std::optional<std::string>> lines) {
    previous_ = set_line_reader(std::make_unique<ScriptedReader>(&prompts_, std::move(lines)));
  }
  void TearDown() override {
    // A test that never calls script leaves previous_ null, and the current reader is then not
    // touched.
    if (previous_) set_line_reader(std::move(previous_));
  }

  std::vector<std::string> prompts_;
  std::unique_ptr<LineReader> previous_;
};

// Gives the message of a raised Error, or a fixed text when f returns normally, so a missing error
// shows up as a plain string mismatch. Exceptions of other types pass through.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "(no error)";
}

TEST_F(ConsoleTest, InputEvalReturnsTheNumberAndShowsThePrompt) {
  script({"-1"});
  Array v = input_eval("\tFirst sample index (point number) : ");
  ASSERT_EQ(v.numel(), 1u);
  EXPECT_EQ(v.cls(), ClassId::kDouble);
  EXPECT_EQ(v.at(0), -1);
  EXPECT_EQ(prompts_, std::vector<std::string>{"\tFirst sample index (point number) : "});
}

// Blanks and tabs alone are trimmed to nothing, which yields an empty 0 by 0 double array rather
// than a complaint and a second question.
TEST_F(ConsoleTest, InputEvalGivesEmptyForABlankAnswer) {
  script({"  \t "});
  Array v = input_eval("? ");
  EXPECT_TRUE(v.is_empty());
  EXPECT_EQ(v.cls(), ClassId::kDouble);
  EXPECT_EQ(v.dims(), (Dims{0, 0}));
}

TEST_F(ConsoleTest, InputEvalReportsAnUnreadableAnswerAndAsksAgain) {
  // The first two answers are each refused with one message, and 101 ends the loop, so the same
  // prompt is expected three times. ScriptedReader does not print prompts, so the captured output
  // holds the two messages alone.
  script({"system('ls')", "x", "101"});
  ::testing::internal::CaptureStdout();
  Array v = input_eval("\tInput starting tap number 101 > 6416  ");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(v.at(0), 101);
  EXPECT_EQ(out,
            "The answer could not be read as a number: system('ls')\n"
            "The answer could not be read as a number: x\n");
  EXPECT_EQ(prompts_, std::vector<std::string>(3, "\tInput starting tap number 101 > 6416  "));
}

TEST_F(ConsoleTest, EndOfInputWhileAskingRaises) {
  const std::string message = "Input ended before the question was answered.";
  script({});
  EXPECT_EQ(error_of([] { input_text("\tEnter a or n or s :"); }), message);
  // "junk" is refused first; the repeated question then finds the script empty and raises. The
  // capture keeps the refusal message out of the test output.
  script({"junk"});
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(error_of([] { input_eval("? "); }), message);
  ::testing::internal::GetCapturedStdout();
}

TEST_F(ConsoleTest, InputTextKeepsTheAnswerAsTyped) {
  // Outer blanks, an inner tab and a byte that is not valid UTF-8 must all survive, because
  // input_text does no trimming, unlike input_eval.
  const std::string typed = "  A b\t\xC3\xA9\xFF ";
  script({typed, ""});
  EXPECT_EQ(input_text("p").text(), Array::text(typed).text());
  // An empty line is a real answer, a char array without elements, and must not be confused with
  // the end of input.
  Array empty = input_text("p");
  EXPECT_TRUE(empty.is_char());
  EXPECT_EQ(empty.numel(), 0u);
}

TEST_F(ConsoleTest, DisplayWritesOneLinePerCall) {
  ::testing::internal::CaptureStdout();
  // A blank and an empty string each still end in a newline, which accounts for the " \n\n" that
  // opens the expected text.
  disp(" ");
  disp("");
  display_named("infile", Array::text("/data/run42.hdf"));
  display_named("st", Array::number(101));
  display_named("x", Array::number(0.5));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            " \n\ninfile = /data/run42.hdf\nst = 101\nx = 0.5\n");
}

TEST_F(ConsoleTest, FileDialogShowsTheTitleAndSplitsTheAnswer) {
  script({"/data/tests/run42.hdf"});
  ::testing::internal::CaptureStdout();
  FileChoice choice = uigetfile("*.hdf", "Select Input Files:");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Select Input Files:\n");
  EXPECT_EQ(choice.path.text(), "/data/tests/");
  EXPECT_EQ(choice.name.text(), "run42.hdf");
  // The single empty prompt shows that the path was read as a plain line after the title, not
  // through the chooser.
  EXPECT_EQ(prompts_, std::vector<std::string>{""});
}

TEST_F(ConsoleTest, FileDialogCancelledRaises) {
  // An empty line and the end of input both count as a cancelled choice and must give the same
  // message.
  for (std::optional<std::string> answer :
       {std::optional<std::string>(""), std::optional<std::string>()}) {
    script({answer});
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(error_of([] { uigetfile("*.hdf", "Select Input Files:"); }),
              "No input file was selected.");
    ::testing::internal::GetCapturedStdout();
  }
}

TEST(SplitChoice, MakesThePathAbsoluteAndSplitsAtTheLastSlash) {
  const std::string cwd = std::filesystem::current_path().string();
  // At the root the current directory already ends in a slash, so adding another would make the
  // expected path wrong.
  const std::string here = cwd == "/" ? "/" : cwd + "/";
  static const struct {
    const char* chosen;
    bool relative;  // the expected path starts with the current directory
    const char* path;
    const char* name;
  } cases[] = {
      {"/x/y.hdf", false, "/x/", "y.hdf"},
      {"/y.hdf", false, "/", "y.hdf"},
      {"/a/b/c/run42.hdf", false, "/a/b/c/", "run42.hdf"},
      {"/a//b/./run.hdf", false, "/a/b/", "run.hdf"},
      {"/a/../b.hdf", false, "/a/../", "b.hdf"},
      {"/j.doe/tests/run.42.hdf", false, "/j.doe/tests/", "run.42.hdf"},
      {"/x/dir/", false, "/x/dir/", ""},
      {"run42.hdf", true, "", "run42.hdf"},
      {"./run42.hdf", true, "", "run42.hdf"},
      {"data/run42.hdf", true, "data/", "run42.hdf"},
      {"../up.hdf", true, "../", "up.hdf"},
      {"with space/a b.hdf", true, "with space/", "a b.hdf"},
      {"\xC3\xA9t\xE9/\xFFx.hdf", true, "\xC3\xA9t\xE9/", "\xFFx.hdf"},
  };
  for (const auto& c : cases) {
    FileChoice choice = split_choice(c.chosen);
    std::string expected_path = (c.relative ? here : "") + c.path;
    // The expected text makes the same trip through Array::text as the result, so paths with bytes
    // outside ASCII are compared in the same form.
    EXPECT_EQ(choice.path.text(), Array::text(expected_path).text()) << "chosen: " << c.chosen;
    EXPECT_EQ(choice.name.text(), Array::text(c.name).text()) << "chosen: " << c.chosen;
    ASSERT_TRUE(choice.path.is_char());
    // Every byte maps to one code unit: raw byte 0xFF is one element, not a UTF-8 pair.
    EXPECT_EQ(choice.name.numel(), std::string_view(c.name).size()) << "chosen: " << c.chosen;
  }
}

}  // namespace
}  // namespace tapsift::rt
