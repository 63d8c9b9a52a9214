// The built tapsift on a pseudo-terminal: the file chooser, line editing, and a whole run whose
// files equal those of a piped run. Also --help and --version.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/text.hpp"
#include "support/e2e.hpp"
#include "support/run_tapsift.hpp"
#include "support/temp_dir.hpp"
#include "terminal/file_dialog_policy.hpp"
#include "tools/tapfile_writer.hpp"

namespace {

namespace fs = std::filesystem;
using tapsift::testing::read_file;
using tapsift::testing::run_tapsift;
using tapsift::testing::small_spec;
using tapsift::testing::TempDir;

constexpr const char* kUp = "\x1b[A";
constexpr const char* kLeft = "\x1b[D";
constexpr const char* kBackspace = "\x7f";
constexpr const char* kEndOfInput = "\x04";

// tapsift running on the slave side of a pseudo-terminal of 120 x 40, in `dir`, with TERM=vt100
// and TZ=UTC. Everything it writes (standard output and error) is collected, line ends as "\n".
class PtySession {
 public:
  explicit PtySession(const std::string& dir) {
    struct winsize ws {};
    ws.ws_row = 40;
    ws.ws_col = 120;
    std::string bin = TAPSIFT_BIN;
    pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      ::setenv("TERM", "vt100", 1);
      ::setenv("TZ", "UTC", 1);
      ::execl(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~PtySession() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  bool started() const { return pid_ > 0; }

  // Waits until the output after the last expect() holds `text`; false after 10 seconds or when
  // the program ends first. The output up to `text` is consumed.
  bool expect(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      std::size_t at = out_.find(text, seen_);
      if (at != std::string::npos) {
        seen_ = at + text.size();
        return true;
      }
      if (!read_some(deadline)) return false;
    }
  }

  // Sends `keys` once the program reads the terminal key by key (the line editor has switched
  // canonical mode off): keys typed earlier would meet the line discipline's own editing, and an
  // end-of-input key sent then is lost.
  void send(const std::string& keys) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    struct termios t;
    while (::tcgetattr(master_, &t) == 0 && (t.c_lflag & ICANON) != 0 &&
           std::chrono::steady_clock::now() < deadline) {
      ::usleep(2000);
    }
    std::size_t done = 0;
    while (done < keys.size()) {
      ssize_t n = ::write(master_, keys.data() + done, keys.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

  // Reads to the end of the output and gives the exit status (-1 when it did not end in time).
  int finish() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (read_some(deadline)) {
    }
    int raw = 0;
    for (;;) {
      pid_t r = ::waitpid(pid_, &raw, WNOHANG);
      if (r == pid_) break;
      if (std::chrono::steady_clock::now() > deadline) return -1;
      ::usleep(10000);
    }
    exited_ = true;
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  }

  // Everything read so far.
  const std::string& output() const { return out_; }

 private:
  // Appends what the program wrote; false at its end or at the deadline.
  bool read_some(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    struct pollfd p {
      master_, POLLIN, 0
    };
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[4096];
    ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n <= 0) return false;  // EIO once the slave side is closed
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] != '\r') out_ += buffer[i];
    }
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  bool exited_ = false;
  std::string out_;
  std::size_t seen_ = 0;
};

// A test directory: two subdirectories, tap files in upper and lower case, a file of another
// kind and a hidden one.
class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::canonical(tmp_.path()).string();
    fs::create_directories(dir_ + "/alpha");
    fs::create_directories(dir_ + "/Beta");
    tapsift::tools::write_tap_file(small_spec(), dir_ + "/run42.hdf");
    tapsift::tools::write_tap_file(small_spec(), dir_ + "/RUN7.HDF");
    tapsift::tools::write_tap_file(small_spec(), dir_ + "/alpha/inner.hdf");
    tapsift::testing::write_file(dir_ + "/notes.txt", "x");
    tapsift::testing::write_file(dir_ + "/.hidden.hdf", "x");
  }

  TempDir tmp_;
  std::string dir_;
};

TEST_F(TerminalTest, ListsDirectoriesThenMatchingFilesNumberedAndSorted) {
  PtySession s(dir_);
  ASSERT_TRUE(s.started());
  ASSERT_TRUE(s.expect("Choice: ")) << s.output();
  const std::string& out = s.output();
  EXPECT_EQ(out.find("Select Input Files:\nDirectory: " + dir_ + "\n"), 0u) << out;
  // Directories first, then the files the filter takes whatever their case; natural order.
  std::size_t a = out.find("    1  alpha/"), b = out.find("    2  Beta/");
  std::size_t r7 = out.find("    3  RUN7.HDF"), r42 = out.find("    4  run42.hdf");
  EXPECT_TRUE(a < b && b < r7 && r7 < r42) << out;
  // Size and modification time (UTC here) of a file, aligned after the longest name.
  struct stat st;
  ASSERT_EQ(::stat((dir_ + "/run42.hdf").c_str(), &st), 0);
  char date[32];
  struct tm utc;
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M", ::gmtime_r(&st.st_mtime, &utc));
  char line[128];
  std::snprintf(line, sizeof line, "    4  run42.hdf  %9s  %s\n",
                tapsift::rt::format_size(static_cast<std::uintmax_t>(st.st_size)).c_str(), date);
  EXPECT_NE(out.find(line), std::string::npos) << line << out;
  EXPECT_NE(out.find("    1  alpha/                "), std::string::npos) << out;
  EXPECT_EQ(out.find("notes.txt"), std::string::npos) << out;
  EXPECT_EQ(out.find(".hidden"), std::string::npos) << out;
  EXPECT_EQ(out.find("    5  "), std::string::npos) << out;
  s.send("\n");
  EXPECT_EQ(s.finish(), 1);
  EXPECT_NE(s.output().find("No input file was selected."), std::string::npos) << s.output();
}

TEST_F(TerminalTest, ChoosesByNumberByPathAndThroughDirectories) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;  // each sent after the next "Choice: "
    std::string chosen;             // relative to the test directory
  } cases[] = {
      {"number", {"4\n"}, "run42.hdf"},
      {"relative path", {"alpha/inner.hdf\n"}, "alpha/inner.hdf"},
      {"into a directory by number, then a name there", {"1\n", "inner.hdf\n"}, "alpha/inner.hdf"},
      {"into a directory by name, up, then a number", {"alpha\n", "..\n", "3\n"}, "RUN7.HDF"},
      {"absolute path", {"@/run42.hdf\n"}, "run42.hdf"},
      {"a part of a name, then a number", {"run4\n", "1\n"}, "run42.hdf"},
      {"Tab completion", {"al\t\t\n"}, "alpha/inner.hdf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PtySession s(dir_);
    ASSERT_TRUE(s.started());
    for (std::string keys : c.keys) {
      ASSERT_TRUE(s.expect("Choice: ")) << s.output();
      if (keys.front() == '@') keys = dir_ + keys.substr(1);
      s.send(keys);
    }
    ASSERT_TRUE(s.expect("infile = " + dir_ + "/" + c.chosen + "\n")) << s.output();
    ASSERT_TRUE(s.expect("Enter a or n or s :")) << s.output();
    s.send(kEndOfInput);
    EXPECT_EQ(s.finish(), 1);
  }
}

TEST_F(TerminalTest, RefusedChoicesSayWhyAndAskAgain) {
  PtySession s(dir_);
  ASSERT_TRUE(s.started());
  struct Case {
    const char* keys;
    const char* answer;
  } cases[] = {
      {"missing/x.hdf\n", "Cannot use missing/x.hdf: No such file or directory\n"},
      {"99\n", "There is no entry 99.\n"},
      {"zzz\n", "Nothing here is named or contains \"zzz\".\n"},
      {"/dev/null\n", "Not a regular file: /dev/null\n"},
      {"p\n", "This is the first page.\n"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(s.expect("Choice: ")) << s.output();
    s.send(c.keys);
    EXPECT_TRUE(s.expect(c.answer)) << c.keys << s.output();
  }
  ASSERT_TRUE(s.expect("Choice: "));
  s.send(kEndOfInput);
  EXPECT_EQ(s.finish(), 1);
  EXPECT_NE(s.output().find("No input file was selected."), std::string::npos) << s.output();
}

TEST_F(TerminalTest, PagesALargeDirectory) {
  for (int i = 1; i <= 45; ++i) {
    tapsift::testing::write_file(dir_ + "/Beta/t" + std::to_string(i) + ".hdf", "");
  }
  PtySession s(dir_);
  ASSERT_TRUE(s.started());
  ASSERT_TRUE(s.expect("Choice: "));
  s.send("Beta\n");
  ASSERT_TRUE(s.expect("   20  t20.hdf")) << s.output();
  ASSERT_TRUE(s.expect("entries 1-20 of 45, page 1 of 3\n")) << s.output();
  s.send("n\n");
  ASSERT_TRUE(s.expect("   21  t21.hdf")) << s.output();
  s.send("n\n");
  ASSERT_TRUE(s.expect("   45  t45.hdf")) << s.output();
  ASSERT_TRUE(s.expect("entries 41-45 of 45, page 3 of 3\n")) << s.output();
  s.send("\n");
  EXPECT_EQ(s.finish(), 1);
}

TEST_F(TerminalTest, PromptsShowTheirTabAndAnswersCanBeEditedAndRecalled) {
  PtySession s(dir_);
  ASSERT_TRUE(s.started());
  ASSERT_TRUE(s.expect("Choice: "));
  s.send("run42.hdf\n");
  // The tab of the prompt reaches the screen as the blanks to column 8.
  ASSERT_TRUE(s.expect("\n        Enter a or n or s :")) << s.output();
  // "xn", cursor left, delete the x: the answer is "n".
  s.send(std::string("xn") + kLeft + kBackspace + "\n");
  ASSERT_TRUE(s.expect("        Enter s or c or n :")) << s.output();
  // The previous answer ("n") again, from the history.
  s.send(std::string(kUp) + "\n");
  EXPECT_EQ(s.finish(), 0) << s.output();
  EXPECT_EQ(read_file(dir_ + "//run42.hed").empty(), false);
}

TEST_F(TerminalTest, AWholeRunWritesTheSameFilesAsAPipedRun) {
  tapsift::tools::TapFileSpec spec = small_spec();
  spec.images = {1, 2};
  tapsift::tools::write_tap_file(spec, dir_ + "/run42.hdf");
  TempDir piped_tmp;
  const std::string piped = fs::canonical(piped_tmp.path()).string();
  tapsift::tools::write_tap_file(spec, piped + "/run42.hdf");

  for (const char* form : {"a", "b", "h"}) {
    SCOPED_TRACE(form);
    PtySession s(dir_);
    ASSERT_TRUE(s.started());
    ASSERT_TRUE(s.expect("Choice: "));
    s.send("4\n");
    ASSERT_TRUE(s.expect("Enter a or n or s :"));
    s.send("a\n");
    ASSERT_TRUE(s.expect("Enter s or c or n :"));
    s.send("c\n");
    ASSERT_TRUE(s.expect("Enter a or b or h or n for (no TS output): "));
    s.send(std::string(form) + "\n");
    ASSERT_EQ(s.finish(), 0) << s.output();

    auto r = run_tapsift(TAPSIFT_BIN, piped, piped + "/run42.hdf\na\nc\n" + form + "\n");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string ext = form[0] == 'a' ? ".asc" : form[0] == 'b' ? ".bin" : ".hex";
    for (const std::string& name : std::vector<std::string>{"run42.hed", "run42_image1.jpg",
                                                            "run42_image2.jpg", "run42" + ext}) {
      const std::string terminal_bytes = read_file(dir_ + "/" + name);
      EXPECT_FALSE(terminal_bytes.empty()) << name;
      EXPECT_EQ(terminal_bytes, read_file(piped + "/" + name)) << name;
    }
  }
}

// Names from the directory are shown at the terminal with their control characters as '?' and
// piped byte for byte; a test name from the file names the outputs with its control characters
// as '_', so neither the terminal nor a pipe gets one from it.
TEST_F(TerminalTest, ControlCharactersInNamesAreShownAsQuestionMarks) {
  tapsift::tools::TapFileSpec spec = small_spec();
  spec.file_name = "odd\x1b[31mname";
  const std::string input = "esc\x1b[2J.hdf";
  tapsift::tools::write_tap_file(spec, dir_ + "/" + input);

  PtySession s(dir_);
  ASSERT_TRUE(s.started());
  ASSERT_TRUE(s.expect("Choice: ")) << s.output();
  EXPECT_NE(s.output().find("    3  esc?[2J.hdf"), std::string::npos) << s.output();
  s.send("3\n");
  ASSERT_TRUE(s.expect("Enter a or n or s :")) << s.output();
  s.send("n\n");
  ASSERT_TRUE(s.expect("Enter s or c or n :")) << s.output();
  s.send("s\n");
  ASSERT_EQ(s.finish(), 0) << s.output();
  const std::string& out = s.output();
  EXPECT_NE(out.find("infile = " + dir_ + "/esc?[2J.hdf\n"), std::string::npos) << out;
  const std::size_t info_line = out.find("HDF file info will be written to: " + dir_ + "/");
  EXPECT_NE(info_line, std::string::npos) << out;
  EXPECT_NE(out.find("/odd_[31mname.hed\n", info_line), std::string::npos) << out;
  EXPECT_EQ(out.find("\x1b[2J"), std::string::npos) << out;
  EXPECT_EQ(out.find("\x1b[31m"), std::string::npos) << out;
  EXPECT_TRUE(fs::exists(dir_ + "/odd_[31mname.hed"));
  EXPECT_FALSE(fs::exists(dir_ + "/odd\x1b[31mname.hed"));

  auto r = run_tapsift(TAPSIFT_BIN, dir_, dir_ + "/" + input + "\nn\ns\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("infile = " + dir_ + "/" + input + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("/odd_[31mname.hed\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\x1b[31m"), std::string::npos) << r.out;
}

TEST(CommandLine, HelpAndVersionPrintAndABareWordIsAnInput) {
  const std::string inputs_refused =
      "Run-time Error: File: tapsift Line: 12 Column: 1 The function \"tapsift\" was called "
      "with more than the declared number of inputs (0).\n"
      "To read a FILE with options instead of questions: tapsift -l summary FILE (all options: "
      "tapsift --help)\n";
  struct Case {
    const char* args;
    const char* out_has;  // null: the words are inputs, refused with nothing on standard output
  } cases[] = {
      {"--help", "<test>_image1.jpg"},
      {"--help", "printf '%s\\n' /data/run42.hdf a c b | tapsift"},
      {"x --help", "Usage: tapsift"},
      {"--version", "tapsift 0."},
      {"-h", "tapsift [OPTIONS] FILE..."},
      {"-e b --help x.hdf", "--names=test|input"},
      {"x.hdf -q --version", "tapsift 0."},
      {"--version --help", "Usage: tapsift"},
      {"x", nullptr},
      {"x y.hdf", nullptr},
  };
  TempDir tmp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = tapsift::testing::run_command(std::string(TAPSIFT_BIN) + " " + c.args,
                                           tmp.path().string(), "");
    if (c.out_has != nullptr) {
      EXPECT_EQ(r.status, 0);
      EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, inputs_refused);
    }
  }
}

}  // namespace
