/*
 * Tests choosing an input file at three levels: listing a directory and completing a typed path
 * against real files, asking for the file through a scripted reader, and splitting the chosen path
 * into directory and name. The tree of files is built anew for each chooser test and mixes letter
 * cases, hidden names and links, so one listing shows order and filtering together. The dialog
 * tests queue their answers with script() first and capture standard output, because the title
 * goes there and not into the reader's prompt.
 */
#include "terminal/file_dialog.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/error.hpp"
#include "support/error_of.hpp"
#include "support/scripted_reader.hpp"
#include "support/temp_dir.hpp"

namespace tapsift::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;
using FileDialogTest = testing::ScriptedConsole;

using testing::error_of;

class ChooserFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // canonical() resolves links in the temporary directory's own path, so the names appended
    // below start from an absolute, link-free base.
    base_ = fs::canonical(tmp_.path()).string();
    fs::create_directories(base_ + "/data/deep");
    fs::create_directories(base_ + "/Docs");
    fs::create_directories(base_ + "/.git");
    for (const char* f : {"run10.hdf", "run9.HDF", "notes.txt", ".hidden.hdf", "data/r1.hdf",
                          "data/r2.hdf", "data/x.dat"}) {
      // Five bytes each, the size the listing test expects of run10.hdf.
      write_file(base_ + "/" + f, "12345");
    }
    fs::create_symlink(base_ + "/data", base_ + "/link");
    // gone.hdf is not created: this name matches *.hdf but leads to no file, and the listings must
    // leave it out.
    fs::create_symlink(base_ + "/gone.hdf", base_ + "/dangling.hdf");
  }

  TempDir tmp_;
  std::string base_;
};

TEST_F(ChooserFiles, ListsDirectoriesThenMatchingFiles) {
  std::string error;
  auto entries = list_directory(base_, "*.hdf", &error);
  ASSERT_TRUE(entries) << error;
  std::vector<std::string> names;
  for (const ChooserEntry& e : *entries) names.push_back(e.name + (e.directory ? "/" : ""));
  // "Docs/" after "data/" shows that case does not decide the order, and run9 before run10 that
  // digits compare as numbers. The pattern ignores case too, and a link to a directory counts as a
  // directory.
  EXPECT_EQ(names, (std::vector<std::string>{"data/", "Docs/", "link/", "run9.HDF", "run10.hdf"}));
  EXPECT_EQ(entries->back().size, 5u);
  EXPECT_GT(entries->back().modified, 0);

  EXPECT_FALSE(list_directory(base_ + "/missing", "*.hdf", &error));
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
}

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
  // An absolute word is completed from its own directory, not from the base directory given first,
  // and keeps the prefix as typed.
  EXPECT_EQ(path_completions("/", base_ + "/data/r1", "*.hdf"),
            (std::vector<std::string>{base_ + "/data/r1.hdf"}));
}

TEST_F(FileDialogTest, PipedShowsTheTitleAndSplitsTheAnswer) {
  script({"/data/tests/run42.hdf"});
  ::testing::internal::CaptureStdout();
  FileChoice choice = uigetfile(reader(), "*.hdf", "Select Input Files:");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Select Input Files:\n");
  EXPECT_EQ(choice.path.text(), "/data/tests/");
  EXPECT_EQ(choice.name.text(), "run42.hdf");
  // One prompt, and an empty one: the title was printed already.
  EXPECT_EQ(prompts_, std::vector<std::string>{""});
}

TEST_F(FileDialogTest, CancelledRaises) {
  // An empty answer and the end of input (no value) both count as cancelling.
  for (std::optional<std::string> answer :
       {std::optional<std::string>(""), std::optional<std::string>()}) {
    script({answer});
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(error_of([this] { uigetfile(reader(), "*.hdf", "Select Input Files:"); }),
              "No input file was selected.");
    ::testing::internal::GetCapturedStdout();
  }
}

TEST(SplitChoice, MakesThePathAbsoluteAndSplitsAtTheLastSlash) {
  const std::string cwd = std::filesystem::current_path().string();
  // At the root the current path already ends in a slash; a second one would spoil the
  // expectation.
  const std::string here = cwd == "/" ? "/" : cwd + "/";
  // Doubled slashes and "." parts vanish from the path, but ".." stays: "/a/../b.hdf" gives
  // "/a/../", since removing it could name another directory when a is a link.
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
    // The expected text takes the same way through rt::Array, so bytes that are not valid UTF-8
    // are converted alike on both sides.
    EXPECT_EQ(choice.path.text(), rt::Array::text(expected_path).text()) << "chosen: " << c.chosen;
    EXPECT_EQ(choice.name.text(), rt::Array::text(c.name).text()) << "chosen: " << c.chosen;
    ASSERT_TRUE(choice.path.is_char());
    // Every byte maps to one code unit: raw byte 0xFF is one element, not a UTF-8 pair.
    EXPECT_EQ(choice.name.numel(), std::string_view(c.name).size()) << "chosen: " << c.chosen;
  }
}

}  // namespace
}  // namespace tapsift::platform
