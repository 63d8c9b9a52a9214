#include "report/print_hdf_struct.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/error_of.hpp"
#include "support/faulty_system_calls.hpp"
#include "support/memory_source.hpp"
#include "support/temp_dir.hpp"

namespace tapsift {
namespace {

using rt::Array;
using testing::error_of;
using testing::FaultySystemCalls;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::set<std::string> names_in(const TempDir& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    names.insert(e.path().filename().string());
  }
  return names;
}

// A record as the load gives it: a test name, a 2-tap time history, its multiplier, an image.
rt::Record small_record() {
  rt::Record pd;
  pd.set("File_Name", Array::text("run42"));
  Array ts = Array::allocate(rt::ClassId::kInt16, {2, 3});
  auto* t = static_cast<std::int16_t*>(ts.mutable_data());
  for (int i = 0; i < 6; ++i) t[i] = static_cast<std::int16_t>(i + 1);
  pd.set("Time_Series", ts);
  pd.set("Ts_Multiplier", Array::number(1));
  Array image = Array::allocate(rt::ClassId::kUInt8, {8, 8});
  auto* p = static_cast<std::uint8_t*>(image.mutable_data());
  for (int i = 0; i < 64; ++i) p[i] = static_cast<std::uint8_t>(i * 4);
  pd.set("Image_1", image);
  return pd;
}

RunOutputs outputs_for(const TempDir& dir, const rt::Record& pd, const char* listing,
                       const char* form) {
  OutputRequest request;
  request.outpath = dir.path().string() + "/";
  request.file_name = pd.get("File_Name");
  request.listing = listing_of_answer(Array::text(listing));
  request.export_form = export_form_of_answer(Array::text(form));
  request.field_names = pd.field_names();
  return run_outputs(request);
}

// No space left at the n-th write of a run: the run ends with the error of the file that write
// belongs to; the files completed before it stay, the file it was writing does not appear and an
// earlier file of that name stays. Writes in order: the images, the info file (at its close),
// the export.
TEST(PrintHdfStruct, AFullDiskEndsTheRunAtTheFileItMeets) {
  struct Case {
    const char* listing;
    const char* form;
    int at_write;
    const char* failed;               // the file the failed write belongs to
    std::set<std::string> completed;  // the files of the run that appear
  } cases[] = {
      {"s", "a", 2, "run42.asc", {"run42.hed"}},
      {"s", "h", 2, "run42.hex", {"run42.hed"}},
      {"s", "b", 2, "run42.bin", {"run42.hed"}},
      {"s", "b", 1, "run42.hed", {}},
      {"c", "n", 1, "run42_image1.jpg", {}},
      {"c", "b", 2, "run42.hed", {"run42_image1.jpg"}},
      {"c", "a", 3, "run42.asc", {"run42_image1.jpg", "run42.hed"}},
  };
  const rt::Record pd = small_record();
  for (const Case& c : cases) {
    const std::string what =
        std::string(c.listing) + c.form + " at write " + std::to_string(c.at_write);
    TempDir dir;
    write_file(dir.file(c.failed), "earlier");
    const RunOutputs outputs = outputs_for(dir, pd, c.listing, c.form);
    FaultySystemCalls full(FaultySystemCalls::Kind::kWrite, c.at_write, -ENOSPC);
    EXPECT_EQ(
        error_of([&] {
          print_hdf_struct(pd, listing_of_answer(Array::text(c.listing)), outputs,
                           export_form_of_answer(Array::text(c.form)), {}, full);
        }),
        "Error writing " + dir.path().string() + "//" + c.failed + ": No space left on device")
        << what;
    std::set<std::string> expected = c.completed;
    expected.insert(c.failed);
    EXPECT_EQ(names_in(dir), expected) << what;
    EXPECT_EQ(read_file(dir.file(c.failed)), "earlier") << what;
  }
}

// The four-argument form names the images and the export as the run's list does.
TEST(PrintHdfStruct, TheInfoFileNameGivesTheSameFiles) {
  const rt::Record pd = small_record();
  TempDir listed, named;
  const RunOutputs outputs = outputs_for(listed, pd, "c", "h");
  print_hdf_struct(pd, Listing::kDetailed, outputs, ExportForm::kHex, {}, platform::system_calls());
  print_hdf_struct(pd, Array::text("c"), Array::text(named.path().string() + "//run42.hed"),
                   Array::text("h"));
  const std::set<std::string> files{"run42.hed", "run42_image1.jpg", "run42.hex"};
  EXPECT_EQ(names_in(listed), files);
  EXPECT_EQ(names_in(named), files);
  for (const std::string& name : files) {
    EXPECT_TRUE(read_file(listed.file(name)) == read_file(named.file(name))) << name;
  }
}

}  // namespace
}  // namespace tapsift

namespace tapsift {
namespace {

// The progress line of each export, on a clock that moves a second a look: it rises and reaches
// 100% once the whole time history is written, whether the values are in memory or read from
// their file as they are written, and is cleared at the end.
TEST(PrintHdfStruct, TheProgressLineOfEachExportReachesTheEnd) {
  constexpr std::size_t kTaps = 8, kSamples = 300000;
  const Array in_memory = testing::make_array<std::int16_t>(rt::ClassId::kInt16, kTaps, kSamples,
                                                            [](std::size_t i) { return i % 1000; });
  const Array streamed =
      Array::from_source(rt::ClassId::kInt16, kTaps, kSamples,
                         std::make_shared<const testing::MemorySource>(in_memory, kTaps, 1000));
  for (const char* form : {"a", "h", "b"}) {
    for (const Array* ts : {&in_memory, &streamed}) {
      const std::string what =
          std::string(form) + (ts == &streamed ? ", read as written" : ", in memory");
      rt::Record pd = small_record();
      pd.set("Time_Series", *ts);
      TempDir dir;
      const RunOutputs outputs = outputs_for(dir, pd, "n", form);
      std::chrono::steady_clock::time_point clock{};
      std::vector<std::string> lines;
      const platform::ProgressSink sink{
          [&clock] { return clock += std::chrono::seconds(1); },
          [&lines](std::string_view text) { lines.emplace_back(text); }};
      ReportOptions options;
      options.notices = false;
      options.progress_sink = &sink;
      print_hdf_struct(pd, Listing::kNone, outputs, export_form_of_answer(Array::text(form)),
                       options, platform::system_calls());
      ASSERT_GE(lines.size(), 2u) << what;
      EXPECT_EQ(lines.back(), "\r\033[K") << what;
      const std::string name = *outputs.export_file;
      int last = -1;
      for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        const std::string head = "\rWriting " + name + ": ";
        ASSERT_TRUE(lines[i].starts_with(head)) << what << ": " << lines[i];
        const int percent = std::stoi(lines[i].substr(head.size()));
        EXPECT_GT(percent, last) << what;
        last = percent;
      }
      EXPECT_EQ(last, 100) << what;
    }
  }
}

}  // namespace
}  // namespace tapsift
