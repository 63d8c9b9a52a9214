#include "filenames/filenames.hpp"

#include <gtest/gtest.h>

#include <string>

using tapsift::fileext;
using tapsift::get_file_base;
using tapsift::rt::Array;

namespace {

struct NameCase {
  const char* infile;
  const char* with_hed;
  const char* base;
};

const NameCase kCases[] = {
    {"run42.dat", "run42.hed", "run42"},
    {"run.42.dat", "run.42.hed", "run"},
    {"run42", "run42.hed", "run42"},
    {"run42.", "run42.hed", "run42"},
    {".dat", ".hed", ""},
    {"", ".hed", ""},
    {"D:\\set.b\\run42", "D:\\set.hed", "D:\\set"},
    {"D:\\set.b\\run42.dat", "D:\\set.b\\run42.hed", "D:\\set"},
};

TEST(FileNames, TableOfNames) {
  for (const NameCase& c : kCases) {
    EXPECT_EQ(fileext(Array::text(c.infile), Array::text("hed")).text(), c.with_hed)
        << "fileext of \"" << c.infile << "\"";
    EXPECT_EQ(get_file_base(Array::text(c.infile)).text(), c.base)
        << "get_file_base of \"" << c.infile << "\"";
  }
}

TEST(FileNames, ExtensionWithItsOwnDotGetsNoSecondDot) {
  EXPECT_EQ(fileext(Array::text("run42.dat"), Array::text(".hed")).text(), "run42.hed");
  EXPECT_EQ(fileext(Array::text("run42"), Array::text(".hed")).text(), "run42.hed");
}

TEST(FileNames, ResultsAreOneRowTexts) {
  Array out = fileext(Array::text(""), Array::text("hed"));
  EXPECT_TRUE(out.is_char());
  EXPECT_EQ(out.dims(), (tapsift::rt::Dims{1, 4}));
  Array base = get_file_base(Array::text(".dat"));
  EXPECT_TRUE(base.is_char());
  EXPECT_EQ(base.numel(), 0u);
}

TEST(FileNames, BytesAboveAsciiSurvive) {
  const std::string name = "M\xc3\xbcller.v1.dat";
  EXPECT_EQ(fileext(Array::text(name), Array::text("bin")).text(), "M\xc3\xbcller.v1.bin");
  EXPECT_EQ(get_file_base(Array::text(name)).text(), "M\xc3\xbcller");
}

TEST(FileNames, OneArgumentFormDropsTheLastExtension) {
  EXPECT_EQ(fileext(Array::text("run.42.dat")).text(), "run.42");
  EXPECT_EQ(fileext(Array::text("run42")).text(), "");
}

}  // namespace

#include "filenames/paths.hpp"

namespace {

struct PathCase {
  const char* path;
  const char* with_hed;
  const char* base;
};

const PathCase kPathCases[] = {
    {"/home/j.doe/tests/run42.dat", "/home/j.doe/tests/run42.hed", "/home/j.doe/tests/run42"},
    {"/home/j.doe/tests/run42", "/home/j.doe/tests/run42.hed", "/home/j.doe/tests/run42"},
    {"/data/set.b/run.42.dat", "/data/set.b/run.42.hed", "/data/set.b/run"},
    {"/data/x//", "/data/x//.hed", "/data/x//"},
    {"run42.dat", "run42.hed", "run42"},
};

TEST(PathNames, DotsInDirectoriesStayInTheDirectory) {
  for (const PathCase& c : kPathCases) {
    EXPECT_EQ(tapsift::path_fileext(Array::text(c.path), Array::text("hed")).text(), c.with_hed)
        << c.path;
    EXPECT_EQ(tapsift::path_file_base(Array::text(c.path)).text(), c.base) << c.path;
  }
}

}  // namespace
