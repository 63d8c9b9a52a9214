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

#include "filenames/output_names.hpp"

namespace {

// Every name a run writes, listed before the first is written, for each kind of run.
TEST(RunOutputs, EveryNameOfARun) {
  using tapsift::NameSource;
  const std::vector<std::string> fields{"File_Name", "Image_1",     "Image_1_Units",
                                        "Image_3",   "Time_Series", "My_Image_2_copy"};
  struct Case {
    const char* what;
    const char* test_name;
    const char* input;
    NameSource source;
    const char* listing;
    const char* form;
    std::vector<std::string> names;
    bool statistics = false;
  } cases[] = {
      {"summary, no export",
       "run42",
       "/d/in.hdf",
       NameSource::kTestName,
       "s",
       "n",
       {"/d//run42.hed"}},
      {"no listing still writes the info file; ASCII",
       "run42",
       "/d/in.hdf",
       NameSource::kTestName,
       "n",
       "a",
       {"/d//run42.hed", "/d//run42.asc"}},
      {"detailed: the images the fields give, in field order; hex",
       "run42",
       "/d/in.hdf",
       NameSource::kTestName,
       "c",
       "h",
       {"/d//run42.hed", "/d//run42_image1.jpg", "/d//run42_image3.jpg", "/d//run42_image2.jpg",
        "/d//run42.hex"}},
      {"a test name with a dot is cut at it",
       "run.42",
       "/d/in.hdf",
       NameSource::kTestName,
       "s",
       "b",
       {"/d//run.hed", "/d//run.bin"}},
      {"a test name with a slash stays in the directory",
       "../x",
       "/d/in.hdf",
       NameSource::kTestName,
       "s",
       "n",
       {"/d//..hed"}},
      {"control characters in a test name become '_', as '/' does",
       "a\nb\x1b[2J\x01\x1f\x7f\x80z",
       "/d/in.hdf",
       NameSource::kTestName,
       "s",
       "h",
       {"/d//a_b_[2J___\x80z.hed", "/d//a_b_[2J___\x80z.hex"}},
      {"named after the input, without its last extension",
       "run42",
       "/d/t.1.hdf",
       NameSource::kInputName,
       "c",
       "b",
       {"/d//t.1.hed", "/d//t.1_image1.jpg", "/d//t.1_image3.jpg", "/d//t.1_image2.jpg",
        "/d//t.1.bin"}},
      {"an input without an extension keeps its whole name",
       "run42",
       "/d/t1",
       NameSource::kInputName,
       "s",
       "a",
       {"/d//t1.hed", "/d//t1.asc"}},
      {"statistics after the export, named as the info file is",
       "run.42",
       "/d/in.hdf",
       NameSource::kTestName,
       "s",
       "a",
       {"/d//run.hed", "/d//run.asc", "/d//run_stats.csv", "/d//run_look.png"},
       true},
      {"statistics named after the input",
       "run42",
       "/d/t.1.hdf",
       NameSource::kInputName,
       "s",
       "n",
       {"/d//t.1.hed", "/d//t.1_stats.csv", "/d//t.1_look.png"},
       true},
      {"control characters in the input's name become '_'",
       "run42",
       "/d/t\tx\x1b\x7f.hdf",
       NameSource::kInputName,
       "c",
       "n",
       {"/d//t_x__.hed", "/d//t_x___image1.jpg", "/d//t_x___image3.jpg", "/d//t_x___image2.jpg"}},
  };
  for (const Case& c : cases) {
    tapsift::OutputRequest request;
    request.outpath = "/d/";
    request.file_name = Array::text(c.test_name);
    request.input_file = c.input;
    request.source = c.source;
    request.listing = tapsift::listing_of_answer(Array::text(c.listing));
    request.export_form = tapsift::export_form_of_answer(Array::text(c.form));
    request.field_names = fields;
    request.statistics = c.statistics;
    const tapsift::RunOutputs out = tapsift::run_outputs(request);
    EXPECT_EQ(out.all(), c.names) << c.what;
    EXPECT_EQ(out.info_file, c.names.front()) << c.what;
  }
}

}  // namespace
