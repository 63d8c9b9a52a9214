/*
 * Writes images with imwrite into a temporary directory, then decodes the files back or compares
 * the text of the error raised. make_image fills arrays column by column from a function of row,
 * column and channel, while the decoder returns rows of interleaved channels, so the comparisons
 * translate between the two orders. The failure tests use bad paths, injected system call errors
 * and a child process with a file size limit, and then look at what is left at the name and in the
 * directory.
 */
#include "formats/image_writer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <vector>

#include "runtime/error.hpp"
#include "support/child.hpp"
#include "support/error_of.hpp"
#include "support/faulty_system_calls.hpp"
#include "support/jpeg.hpp"
#include "support/temp_dir.hpp"

namespace tapsift::platform {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

using Decoded = testing::DecodedJpeg;

// The JPEG file `file_name` decoded; a file that does not decode fails the test.
Decoded decode(const std::string& file_name, bool colour) {
  Decoded d = testing::decode_jpeg(read_file(file_name), colour);
  // A fatal ASSERT needs a void function, so a failed decode is only recorded here and the caller
  // goes on with whatever d holds.
  EXPECT_EQ(d.error, "") << file_name;
  return d;
}

// An M-by-N(-by-K) value whose element (r, c, k) is f(r, c, k).
template <class T>
rt::Array make_image(rt::ClassId cls, rt::Dims dims,
                     const std::function<T(std::size_t, std::size_t, std::size_t)>& f) {
  rt::Array a = rt::Array::allocate(cls, dims);
  // T has to be the element type that cls stores, as nothing checks the cast; the logical cases
  // pass uint8_t.
  T* p = static_cast<T*>(a.mutable_data());
  std::size_t m = dims[0], n = dims[1], k = dims.size() > 2 ? dims[2] : 1;
  // Column order with the channels as whole planes: in a 24x32x3 image, element (1, 2, 1) lies at
  // 1 + 2 * 24 + 1 * 768 = 817.
  for (std::size_t z = 0; z < k; ++z)
    for (std::size_t c = 0; c < n; ++c)
      for (std::size_t r = 0; r < m; ++r) p[r + c * m + z * m * n] = f(r, c, z);
  return a;
}

using testing::error_of;

// Red rises down the lines, green across them, blue is constant: a swap of rows and columns or of
// channels shows as a large error.
std::uint8_t gradient(std::size_t r, std::size_t c, std::size_t k) {
  // For the 24x32 image below, the largest values are 23 * 10 = 230 and 31 * 8 = 248, so neither
  // cast wraps. A larger image would wrap and put sharp edges in the picture, which JPEG
  // reproduces badly.
  switch (k) {
    case 0:
      return static_cast<std::uint8_t>(r * 10);
    case 1:
      return static_cast<std::uint8_t>(c * 8);
    default:
      return 60;
  }
}

TEST(ImageWriter, ColourImageDecodesToItsSource) {
  TempDir dir;
  // The sides differ so that exchanging width and height fails the size checks, and 24 is no
  // multiple of the 16 lines that one 4:2:0 block row covers, so the padded edge is exercised too.
  const std::size_t m = 24, n = 32;
  rt::Array image = make_image<std::uint8_t>(rt::ClassId::kUInt8, {m, n, 3}, gradient);
  const std::string name = dir.file("run42_image1.jpg");
  imwrite(image, name, "jpg", system_calls());

  Decoded d = decode(name, true);
  EXPECT_EQ(d.width, 32);
  EXPECT_EQ(d.height, 24);
  EXPECT_EQ(d.subsampling, TJSAMP_420);
  double error = 0;
  // The decoded bytes run along the rows with channels interleaved: element (1, 2, 1) is at (1 *
  // 32 + 2) * 3 + 1 = 103.
  for (std::size_t r = 0; r < m; ++r)
    for (std::size_t c = 0; c < n; ++c)
      for (std::size_t k = 0; k < 3; ++k)
        error += std::abs(int(d.pixels[(r * n + c) * 3 + k]) - int(gradient(r, c, k)));
  // The mean error per channel value, over 24 * 32 * 3 = 2304 of them. Equality cannot be
  // expected, because the coefficients are quantised and the chroma is stored at half resolution
  // both ways.
  EXPECT_LT(error / (m * n * 3), 6.0);
}

TEST(ImageWriter, GreyImageDecodesToItsSource) {
  TempDir dir;
  const std::size_t m = 24, n = 32;
  // The slopes differ, so a transposed image gives a large error; the highest level is 23 * 7 + 31
  // * 2 = 223, which fits a byte.
  auto level = [](std::size_t r, std::size_t c, std::size_t) {
    return static_cast<std::uint8_t>(r * 7 + c * 2);
  };
  rt::Array image = make_image<std::uint8_t>(rt::ClassId::kUInt8, {m, n}, level);
  const std::string name = dir.file("grey.jpeg");
  imwrite(image, name, "jpeg", system_calls());

  Decoded d = decode(name, false);
  EXPECT_EQ(d.width, 32);
  EXPECT_EQ(d.height, 24);
  // A two-dimensional array has to become a file with one component, not a colour file with equal
  // channels.
  EXPECT_EQ(d.subsampling, TJSAMP_GRAY);
  double error = 0;
  for (std::size_t r = 0; r < m; ++r)
    for (std::size_t c = 0; c < n; ++c)
      error += std::abs(int(d.pixels[r * n + c]) - int(level(r, c, 0)));
  EXPECT_LT(error / (m * n), 6.0);
}

TEST(ImageWriter, SolidRedDecodesAsRed) {
  TempDir dir;
  // For class double the full level is 1.0, not 255. Exchanged red and blue would decode as solid
  // blue.
  rt::Array red = make_image<double>(
      rt::ClassId::kDouble, {16, 16, 3},
      [](std::size_t, std::size_t, std::size_t k) { return k == 0 ? 1.0 : 0.0; });
  imwrite(red, dir.file("red.jpg"), "jpg", system_calls());
  Decoded d = decode(dir.file("red.jpg"), true);
  // Fatal, since the loop reads three bytes at a time and relies on this size.
  ASSERT_EQ(d.pixels.size(), 16u * 16u * 3u);
  for (std::size_t i = 0; i < d.pixels.size(); i += 3) {
    EXPECT_GT(d.pixels[i], 240) << "pixel " << i / 3;
    EXPECT_LT(d.pixels[i + 1], 15) << "pixel " << i / 3;
    EXPECT_LT(d.pixels[i + 2], 15) << "pixel " << i / 3;
  }
}

template <class T>
rt::Array solid(rt::ClassId cls, T v) {
  return make_image<T>(cls, {16, 16}, [v](std::size_t, std::size_t, std::size_t) { return v; });
}

// A solid 16x16 image holds only DC terms, which quality 75 keeps exactly: the decoded level is
// the writer's 8-bit level itself.
TEST(ImageWriter, ScalesEachClassToEightBits) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The 16-bit levels are value / 257 rounded to nearest: 65280 / 257 = 254.01 gives 254, where
  // keeping the high byte would give 255, and 386 / 257 = 1.502 gives 2. int16 is first shifted by
  // 32768, so -32382 becomes the same 386. Floating values are clipped to 0..1 and multiplied by
  // 255: 0.5 gives 127.5, which rounds up to 128. NaN becomes black.
  const struct {
    const char* what;
    rt::Array image;
    int level;
  } cases[] = {
      {"uint8 200", solid<std::uint8_t>(rt::ClassId::kUInt8, 200), 200},
      {"logical 1", solid<std::uint8_t>(rt::ClassId::kLogical, 1), 255},
      {"logical 0", solid<std::uint8_t>(rt::ClassId::kLogical, 0), 0},
      {"uint16 65535", solid<std::uint16_t>(rt::ClassId::kUInt16, 65535), 255},
      {"uint16 25700", solid<std::uint16_t>(rt::ClassId::kUInt16, 25700), 100},
      {"uint16 65280", solid<std::uint16_t>(rt::ClassId::kUInt16, 65280), 254},
      {"uint16 386 rounds up", solid<std::uint16_t>(rt::ClassId::kUInt16, 386), 2},
      {"int16 -32382 rounds up", solid<std::int16_t>(rt::ClassId::kInt16, -32382), 2},
      {"int16 -32768", solid<std::int16_t>(rt::ClassId::kInt16, -32768), 0},
      {"int16 32767", solid<std::int16_t>(rt::ClassId::kInt16, 32767), 255},
      {"int16 0", solid<std::int16_t>(rt::ClassId::kInt16, 0), 128},
      {"double 0.5", solid<double>(rt::ClassId::kDouble, 0.5), 128},
      {"double 0.2", solid<double>(rt::ClassId::kDouble, 0.2), 51},
      {"double 1", solid<double>(rt::ClassId::kDouble, 1.0), 255},
      {"double 7 clipped", solid<double>(rt::ClassId::kDouble, 7.0), 255},
      {"double -3 clipped", solid<double>(rt::ClassId::kDouble, -3.0), 0},
      {"double NaN", solid<double>(rt::ClassId::kDouble, nan), 0},
      {"single 0.8", solid<float>(rt::ClassId::kSingle, 0.8f), 204},
      {"double 16x16x1",
       make_image<double>(rt::ClassId::kDouble, {16, 16, 1},
                          [](std::size_t, std::size_t, std::size_t) { return 0.4; }),
       102},
  };
  TempDir dir;
  for (const auto& c : cases) {
    // One name serves all the cases, so every write after the first also replaces a file.
    const std::string name = dir.file("level.jpg");
    imwrite(c.image, name, "jpg", system_calls());
    Decoded d = decode(name, false);
    ASSERT_EQ(d.width, 16) << c.what;
    ASSERT_EQ(d.height, 16) << c.what;
    // Fatal, so that a wrong level is reported once and not for each of the 256 pixels.
    for (unsigned char p : d.pixels) {
      ASSERT_EQ(int(p), c.level) << c.what;
    }
  }
}

TEST(ImageWriter, RefusesValuesThatAreNotImages) {
  // Refused by class: char, int32 and int8. Refused by shape: four dimensions, a third dimension
  // of 2 or 4, and values with no elements, among them the default array, a 0x0 double.
  const struct {
    rt::Array image;
    const char* message;
  } cases[] = {
      {rt::Array::text("abc"), "Cannot write a char value of size 1x3 as a JPEG image."},
      {rt::Array::zeros(rt::ClassId::kInt32, {4, 4}),
       "Cannot write a int32 value of size 4x4 as a JPEG image."},
      {rt::Array::zeros(rt::ClassId::kInt8, {4, 4}),
       "Cannot write a int8 value of size 4x4 as a JPEG image."},
      {rt::Array::zeros(rt::ClassId::kUInt8, {4, 4, 3, 2}),
       "Cannot write a uint8 value of size 4x4x3x2 as a JPEG image."},
      {rt::Array::zeros(rt::ClassId::kUInt8, {4, 4, 2}),
       "Cannot write a uint8 value of size 4x4x2 as a JPEG image."},
      {rt::Array::zeros(rt::ClassId::kDouble, {4, 4, 4}),
       "Cannot write a double value of size 4x4x4 as a JPEG image."},
      {rt::Array(), "Cannot write a double value of size 0x0 as a JPEG image."},
      {rt::Array::zeros(rt::ClassId::kUInt8, {0, 5}),
       "Cannot write a uint8 value of size 0x5 as a JPEG image."},
      {rt::Array::zeros(rt::ClassId::kUInt8, {3, 0, 3}),
       "Cannot write a uint8 value of size 3x0x3 as a JPEG image."},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const std::string name = dir.file("refused.jpg");
    EXPECT_EQ(error_of([&] { imwrite(c.image, name, "jpg", system_calls()); }), c.message);
    // The refusal has to come before a file is created.
    EXPECT_FALSE(std::filesystem::exists(name)) << c.message;
  }
}

TEST(ImageWriter, RefusesOtherFormats) {
  TempDir dir;
  const std::string name = dir.file("x.png");
  std::string message = error_of(
      [&] { imwrite(solid<std::uint8_t>(rt::ClassId::kUInt8, 1), name, "png", system_calls()); });
  // Only the mention of the format is required, not the exact wording.
  EXPECT_NE(message.find("png"), std::string::npos) << message;
  EXPECT_FALSE(std::filesystem::exists(name));
}

TEST(ImageWriter, ReplacesAnExistingFile) {
  TempDir dir;
  const std::string name = dir.file("again.jpg");
  // Far longer than the JPEG of a 16x16 image: had the new bytes been laid over the old without
  // truncation, the size would still be 200000.
  write_file(name, std::string(200000, 'x'));
  imwrite(solid<std::uint8_t>(rt::ClassId::kUInt8, 90), name, "jpg", system_calls());
  std::string bytes = read_file(name);
  ASSERT_LT(bytes.size(), 200000u);
  Decoded d = decode(name, false);
  EXPECT_EQ(d.width, 16);
  EXPECT_NEAR(int(d.pixels[0]), 90, 2);
}

TEST(ImageWriter, FailedWritesRaiseNamingTheFile) {
  TempDir dir;
  // imwrite does not create missing parent directories.
  const std::string missing = dir.file("no/such/dir/im.jpg");
  EXPECT_EQ(error_of([&] {
              imwrite(solid<std::uint8_t>(rt::ClassId::kUInt8, 1), missing, "jpg", system_calls());
            }),
            "Error writing " + missing + ": No such file or directory");
  std::filesystem::create_directory(dir.file("taken.jpg"));
  EXPECT_EQ(error_of([&] {
              imwrite(solid<std::uint8_t>(rt::ClassId::kUInt8, 1), dir.file("taken.jpg"), "jpg",
                      system_calls());
            }),
            "Error writing " + dir.file("taken.jpg") + ": Is a directory");
  // Nothing may have been written inside the directory that holds the name.
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("taken.jpg")));
}

TEST(ImageWriter, AFullDiskRaisesTheWriteError) {
  TempDir dir;
  const std::string name = dir.file("im.jpg");
  write_file(name, "earlier");
  testing::FaultySystemCalls full(testing::FaultySystemCalls::Kind::kWrite, 1, -ENOSPC);
  EXPECT_EQ(
      error_of([&] { imwrite(solid<std::uint8_t>(rt::ClassId::kUInt8, 1), name, "jpg", full); }),
      "Error writing " + name + ": No space left on device");
  // One write in all: the error ends the attempt and is not retried.
  EXPECT_EQ(full.writes(), 1);
  EXPECT_EQ(read_file(name), "earlier");
  // The one entry is im.jpg itself, so no partial file remains beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(ImageWriter, AFifoAtTheNameIsRefusedAtOnce) {
  ::alarm(20);  // an open that blocks ends the test
  TempDir dir;
  const std::string name = dir.file("im.jpg");
  // Opening a FIFO for writing blocks while no process reads it, so the name must be examined
  // before a blocking open; otherwise SIGALRM ends the whole test process.
  ASSERT_EQ(::mkfifo(name.c_str(), 0644), 0);
  EXPECT_EQ(error_of([&] {
              imwrite(solid<std::uint8_t>(rt::ClassId::kUInt8, 1), name, "jpg", system_calls());
            }),
            "Error writing " + name + ": it is a FIFO, not a regular file");
  ::alarm(0);
  // The FIFO must not have been replaced by a regular file either.
  EXPECT_TRUE(std::filesystem::is_fifo(name));
}

TEST(ImageWriter, AFailedWriteLeavesTheEarlierFileAndNoTemporary) {
  TempDir dir;
  const std::string name = dir.file("im.jpg");
  write_file(name, "earlier");
  // The limit applies in a child process, so the other tests keep theirs. The tables in the header
  // of a JPEG alone take more than 100 bytes, so even this small image hits the limit, and the
  // message comes back to be compared here.
  const std::string message = testing::in_child_with_file_size_limit(100, [&] {
    return error_of(
        [&] { imwrite(solid<std::uint8_t>(rt::ClassId::kUInt8, 1), name, "jpg", system_calls()); });
  });
  EXPECT_EQ(message, "Error writing " + name + ": File too large");
  EXPECT_EQ(read_file(name), "earlier");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

}  // namespace
}  // namespace tapsift::platform
