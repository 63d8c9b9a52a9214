// What stands at an output name: the run's own input is refused before anything is written, a
// link is replaced and never followed, a FIFO or a device is refused at once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/e2e.hpp"
#include "support/shell.hpp"

namespace {

using tapsift::testing::E2e;
using tapsift::testing::read_file;
using tapsift::testing::RunResult;
using tapsift::testing::write_file;

// A run that would wait on something ends within this bound and fails its test.
constexpr int kSeconds = 30;

RunResult run_bounded(const E2e& t, const std::vector<std::string>& answers) {
  std::string text = t.input() + "\n";
  for (const std::string& a : answers) text += a + "\n";
  return tapsift::testing::run_command(tapsift::testing::shell_quote(TAPSIFT_BIN), t.dir(), text,
                                       kSeconds);
}

// An input whose name is one of the names its own run writes: the run is refused, nothing of it
// is written, and the input stays as it was.
TEST(OutputTargets, TheInputIsNeverAnOutput) {
  struct Case {
    const char* what;
    const char* input;   // the test file's name; it stores the test name "t"
    const char* output;  // the name the run would write over
    std::vector<std::string> answers;
    const char* link;  // a link (or, with '=', a hard link) to the input made at this name
  } cases[] = {
      {"the info file", "t.hed", "t.hed", {"a", "s", "n"}, ""},
      {"the ASCII export", "t.asc", "t.asc", {"a", "s", "a"}, ""},
      {"the binary export", "t.bin", "t.bin", {"a", "n", "b"}, ""},
      {"the hex export of a subset", "t.hex", "t.hex", {"s", "101", "102", "1", "2", "s", "h"}, ""},
      {"an image", "t_image1.jpg", "t_image1.jpg", {"a", "c", "n"}, ""},
      {"a link to the input at the export's name", "t.hdf", "t.asc", {"a", "s", "a"}, "t.asc"},
      {"a hard link to the input at the info file's name",
       "t.hdf",
       "t.hed",
       {"a", "n", "n"},
       "=t.hed"},
  };
  for (const Case& c : cases) {
    auto spec = tapsift::testing::small_spec();
    spec.file_name = "t";
    spec.images = {1};
    E2e t(spec, "data", c.input);
    std::string link = c.link;
    if (link.starts_with("=")) {
      std::filesystem::create_hard_link(t.input(), t.out(link.substr(1)));
    } else if (!link.empty()) {
      std::filesystem::create_symlink(c.input, t.out(link));
    }
    const std::set<std::string> before = t.outputs();
    const std::string input_bytes = read_file(t.input());
    const RunResult r = run_bounded(t, c.answers);
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.err, "Refusing to write " + t.dir() + "//" + c.output + ": it is the input file " +
                         t.input() + ".\n")
        << c.what;
    EXPECT_EQ(t.outputs(), before) << c.what << ": nothing of the run is written";
    EXPECT_TRUE(read_file(t.input()) == input_bytes) << c.what;
    EXPECT_EQ(r.out.find("Writing Data"), std::string::npos) << c.what;
  }
}

// Links at the output names are replaced by the files; what they lead to, inside or outside the
// directory, stays untouched, and nothing is created where a dangling one leads.
TEST(OutputTargets, ALinkAtAnOutputNameIsReplacedNeverFollowed) {
  auto spec = tapsift::testing::small_spec();
  spec.images = {1};
  E2e t(spec);
  const std::string outside = t.dir() + "/../outside";
  std::filesystem::create_directory(outside);
  write_file(outside + "/target", "target");
  write_file(outside + "/image", "image");
  std::filesystem::create_symlink("../outside/target", t.out("run42.hed"));
  std::filesystem::create_symlink(outside + "/image", t.out("run42_image1.jpg"));
  std::filesystem::create_symlink("../outside/new.asc", t.out("run42.asc"));
  const RunResult r = run_bounded(t, {"a", "c", "a"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* name : {"run42.hed", "run42_image1.jpg", "run42.asc"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(t.out(name))))
        << name;
  }
  EXPECT_EQ(read_file(t.out("run42.asc")), "  0.001   0.002   0.003 \n  0.004   0.005   0.006 \n");
  EXPECT_EQ(read_file(outside + "/target"), "target");
  EXPECT_EQ(read_file(outside + "/image"), "image");
  EXPECT_FALSE(std::filesystem::exists(outside + "/new.asc"));

  // A link to a device (/dev/null, say) is replaced too.
  E2e null_link(tapsift::testing::small_spec());
  std::filesystem::create_symlink("/dev/null", null_link.out("run42.hed"));
  ASSERT_EQ(run_bounded(null_link, {"a", "s", "n"}).status, 0);
  EXPECT_TRUE(std::filesystem::is_regular_file(
      std::filesystem::symlink_status(null_link.out("run42.hed"))));
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
}

// The directory of the input may be reached through a link: the outputs go where it leads.
TEST(OutputTargets, TheDirectoryMayBeReachedThroughALink) {
  E2e t(tapsift::testing::small_spec());
  const std::string via = t.dir() + "/../via";
  std::filesystem::create_directory_symlink(t.dir(), via);
  const std::string text = via + "/test.hdf\na\ns\nb\n";
  const RunResult r = tapsift::testing::run_command(tapsift::testing::shell_quote(TAPSIFT_BIN),
                                                    t.dir(), text, kSeconds);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(t.outputs(), (std::set<std::string>{"run42.hed", "run42.bin"}));
}

// A FIFO at an output name is refused at its open, at once; the files before it stay.
TEST(OutputTargets, AFifoAtAnOutputNameIsRefusedAtOnce) {
  struct Case {
    const char* fifo;
    std::vector<std::string> answers;
    const char* message;  // '@' stands for the directory
    std::set<std::string> written;
  } cases[] = {
      {"run42.hed", {"a", "s", "n"}, "Could not open ouput file: @//run42.hed", {}},
      {"run42.asc",
       {"a", "s", "a"},
       "Could not open ASCII output file @//run42.asc",
       {"run42.hed"}},
      {"run42.hex", {"a", "s", "h"}, "Could not open HEX output file @//run42.hex", {"run42.hed"}},
      {"run42.bin",
       {"a", "s", "b"},
       "Could not open binary output file @//run42.bin",
       {"run42.hed"}},
      {"run42_image1.jpg",
       {"a", "c", "n"},
       "Error writing @//run42_image1.jpg: it is a FIFO, not a regular file",
       {}},
  };
  for (const Case& c : cases) {
    auto spec = tapsift::testing::small_spec();
    spec.images = {1};
    E2e t(spec);
    ASSERT_EQ(::mkfifo(t.out(c.fifo).c_str(), 0644), 0);
    const RunResult r = run_bounded(t, c.answers);
    std::string message = c.message;
    message.replace(message.find('@'), 1, t.dir());
    EXPECT_EQ(r.status, 1) << c.fifo;
    EXPECT_EQ(r.err, message + "\n") << c.fifo;
    std::set<std::string> expected = c.written;
    expected.insert(c.fifo);
    EXPECT_EQ(t.outputs(), expected) << c.fifo;
    EXPECT_TRUE(std::filesystem::is_fifo(t.out(c.fifo))) << c.fifo;
  }
}

}  // namespace
