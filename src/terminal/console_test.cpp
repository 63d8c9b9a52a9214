/*
 * Checks the prompt-and-answer functions against scripted answers and the output functions against
 * captured standard output. A test that asks questions loads its answers with script(), passes
 * reader() to the function under test, then looks at the returned array, the recorded prompts or
 * the captured text. The last test needs no fixture, since it runs a plain string function over a
 * table.
 */
#include "terminal/console.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "runtime/error.hpp"
#include "support/error_of.hpp"
#include "support/scripted_reader.hpp"

namespace tapsift::platform {
namespace {

using ConsoleTest = testing::ScriptedConsole;

using testing::error_of;

TEST_F(ConsoleTest, InputEvalReturnsTheNumberAndShowsThePrompt) {
  script({"-1"});
  rt::Array v = input_eval(reader(), "\tFirst sample index (point number) : ");
  ASSERT_EQ(v.numel(), 1u);
  EXPECT_EQ(v.cls(), rt::ClassId::kDouble);
  EXPECT_EQ(v.at(0), -1);
  EXPECT_EQ(prompts_, std::vector<std::string>{"\tFirst sample index (point number) : "});
}

TEST_F(ConsoleTest, InputEvalGivesEmptyForABlankAnswer) {
  script({"  \t "});
  rt::Array v = input_eval(reader(), "? ");
  EXPECT_TRUE(v.is_empty());
  EXPECT_EQ(v.cls(), rt::ClassId::kDouble);
  EXPECT_EQ(v.dims(), (rt::Dims{0, 0}));
}

TEST_F(ConsoleTest, InputEvalReportsAnUnreadableAnswerAndAsksAgain) {
  // Two refusals come before the answer that is taken, so the prompt must be recorded three times.
  // The first answer has the form of a function call and must come back as plain text in the
  // message, just as "x" does.
  script({"system('ls')", "x", "101"});
  ::testing::internal::CaptureStdout();
  rt::Array v = input_eval(reader(), "\tInput starting tap number 101 > 6416  ");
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
  EXPECT_EQ(error_of([this] { input_text(reader(), "\tEnter a or n or s :"); }), message);
  // Here input ends on the second asking: "junk" is refused first, and the retry finds no answer
  // left.
  script({"junk"});
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(error_of([this] { input_eval(reader(), "? "); }), message);
  ::testing::internal::GetCapturedStdout();
}

TEST_F(ConsoleTest, InputTextKeepsTheAnswerAsTyped) {
  // Outer blanks, a tab, a two-byte UTF-8 character and a lone 0xFF, which is not valid UTF-8:
  // nothing may be trimmed or rejected.
  const std::string typed = "  A b\t\xC3\xA9\xFF ";
  script({typed, ""});
  EXPECT_EQ(input_text(reader(), "p").text(), rt::Array::text(typed).text());
  rt::Array empty = input_text(reader(), "p");
  EXPECT_TRUE(empty.is_char());
  EXPECT_EQ(empty.numel(), 0u);
}

TEST_F(ConsoleTest, DisplayWritesOneLinePerCall) {
  ::testing::internal::CaptureStdout();
  disp(" ");
  disp("");
  display_named("infile", rt::Array::text("/data/run42.hdf"));
  display_named("st", rt::Array::number(101));
  display_named("x", rt::Array::number(0.5));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            " \n\ninfile = /data/run42.hdf\nst = 101\nx = 0.5\n");
}

TEST(TerminalSafe, ControlCharactersBecomeQuestionMarksAndOtherBytesStay) {
  const struct {
    // The text is a std::string so that the case with an embedded NUL keeps its length of 3.
    std::string text, shown;
  } cases[] = {
      {"run42.hdf", "run42.hdf"},
      {"a\x1b[2Jb", "a?[2Jb"},
      {"t\x1b]0;title\x07", "t?]0;title?"},
      {std::string("n\0l", 3), "n?l"},
      {"tab\there\r\n", "tab?here??"},
      {"\x1f\x7f", "??"},
      {" ~\x80\xff\xc3\xa9", " ~\x80\xff\xc3\xa9"},  // space, tilde and every byte above stay
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(terminal_safe(c.text), c.shown) << c.shown;
}

}  // namespace
}  // namespace tapsift::platform
