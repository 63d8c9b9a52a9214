// Image extraction end to end: names, which fields write which image, decoded contents.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "support/e2e.hpp"
#include "support/jpeg.hpp"

namespace {

using tapsift::testing::E2e;
using tapsift::testing::read_file;
using tapsift::testing::small_spec;

// Runs the built program on generated files and checks the JPEG images that the detailed listing
// extracts. A test builds a spec, hands it to an E2e, feeds dialog answers to run(), then compares
// the exact set of output names, so a surplus file fails as surely as a missing one. Where
// contents matter, decode() turns the bytes into a Decoded and mean_error() recomputes the
// expected pixels from the generator's own formula.
struct Decoded {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;  // empty when the bytes did not decode
};

Decoded decode(const std::string& jpeg) {
  tapsift::testing::DecodedJpeg d = tapsift::testing::decode_jpeg(jpeg, true);
  return {d.width, d.height, std::move(d.pixels)};
}

// Mean absolute difference between the decoded image and image k as the test file holds it.
double mean_error(const Decoded& d, int k, bool grey) {
  double sum = 0;
  for (int y = 0; y < d.height; ++y) {
    for (int x = 0; x < d.width; ++x) {
      for (int c = 0; c < 3; ++c) {
        // A grey image is still read as three values per pixel, so each channel is compared with
        // component 0.
        int want = tapsift::tools::image_pixel(k, y, x, grey ? 0 : c, d.height, d.width);
        sum += std::abs(want - d.rgb[(static_cast<std::size_t>(y) * d.width + x) * 3 + c]);
      }
    }
  }
  // An empty image would give 0 / 0.0, which is NaN, so callers check that decoding worked first.
  // A 40 by 30 image averages over 3600 values.
  return sum / (d.width * d.height * 3.0);
}

TEST(Images, DetailedListingWritesEachStoredImage) {
  for (bool grey : {false, true}) {
    auto spec = small_spec();
    spec.images = {1, 2, 3};
    spec.grey = grey;
    // Width and height differ so that swapped axes show; the listing below gives rows first, 30
    // then 40.
    spec.image_width = 40;
    spec.image_height = 30;
    E2e t(spec);
    auto r = t.run({"a", "c", "n"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(t.outputs(), (std::set<std::string>{"run42.hed", "run42_image1.jpg",
                                                  "run42_image2.jpg", "run42_image3.jpg"}));
    for (int k = 1; k <= 3; ++k) {
      Decoded d = decode(read_file(t.out("run42_image" + std::to_string(k) + ".jpg")));
      // This has to stop the test, because mean_error() indexes rgb without checking its size.
      ASSERT_FALSE(d.rgb.empty()) << "image " << k;
      EXPECT_EQ(d.width, 40) << "image " << k;
      EXPECT_EQ(d.height, 30) << "image " << k;
      // JPEG is lossy, so the pixels are held to an average error and not to equality.
      EXPECT_LT(mean_error(d, k, grey), 6.0) << "image " << k << (grey ? " grey" : " colour");
    }
    const std::string info = read_file(t.out("run42.hed"));
    // The image fields and their non-Units attributes get no content; Units attributes do.
    EXPECT_NE(info.find("\n> Image_2                      [    30     40"), std::string::npos);
    EXPECT_NE(info.find("> A_Image_1_Units              [     1      6       ] Type:       "
                        "char \npixels\n"),
              std::string::npos);
    EXPECT_NE(info.find("> A_Image_1_Description        [     1      8       ] Type:       "
                        "char \n\n"),
              std::string::npos);
  }
}

TEST(Images, OnlyTheDetailedListingExtractsAndOnlyWhatIsStored) {
  auto spec = small_spec();
  // With only image 2 stored, the output must keep the number 2 and not be renumbered from 1.
  spec.images = {2};
  E2e s(spec);
  ASSERT_EQ(s.run({"a", "s", "n"}).status, 0);
  EXPECT_EQ(s.outputs(), (std::set<std::string>{"run42.hed"}));
  E2e c(spec);
  ASSERT_EQ(c.run({"a", "c", "n"}).status, 0);
  EXPECT_EQ(c.outputs(), (std::set<std::string>{"run42.hed", "run42_image2.jpg"}));
}

TEST(Images, NamesAreTakenBeforeTheFirstDotOfTheTestName) {
  auto spec = small_spec();
  spec.images = {1};
  // The two outputs cut this name differently: the info file loses only ".dat", while the image
  // name stops at "run".
  spec.file_name = "run.42.dat";
  E2e t(spec, "set.b");
  ASSERT_EQ(t.run({"a", "c", "n"}).status, 0);
  EXPECT_EQ(t.outputs(), (std::set<std::string>{"run.42.hed", "run_image1.jpg"}));
}

TEST(Images, AnImageThatCannotBeWrittenEndsTheRun) {
  struct Case {
    // Image_10 alone makes the run look up Image_1, which this file lacks.
    const char* name;  // an extra data set
    tapsift::tools::NumberType type;
    const char* message;
  } cases[] = {
      {"Image_10", tapsift::tools::NumberType::kUInt8,
       "Reference to a field that does not exist: \"Image_1\".\n"},
      {"Image_1", tapsift::tools::NumberType::kInt32,
       "Cannot write a int32 value of size 2x2 as a JPEG image.\n"},
  };
  for (const Case& c : cases) {
    auto spec = small_spec();
    tapsift::tools::DataSet ds;
    ds.name = c.name;
    ds.type = c.type;
    ds.dims = {2, 2};
    spec.extras.push_back(ds);
    E2e t(spec);
    auto r = t.run({"a", "c", "n"});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, c.message) << c.name;
  }
}

}  // namespace
