/*
 * Turns an array into a JPEG file in steps: format, class and shape are checked, samples are
 * brought to 8 bits and reordered from columns into interleaved lines, the encoder compresses them
 * in memory, and the finished bytes go to write_whole_file. A refusal or a failed encode therefore
 * raises before the file is touched. The encoder owns the compressed buffer, so it must live until
 * the write returns.
 */
#include "formats/image_writer.hpp"

#include <turbojpeg.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "files/system_calls.hpp"
#include "formats/whole_file.hpp"
#include "runtime/error.hpp"
#include "runtime/text.hpp"

namespace tapsift::platform {

namespace {

constexpr int kQuality = 75;

[[noreturn]] void refuse(const rt::Array& image) {
  rt::raise("Cannot write a " + std::string(image.class_name()) + " value of size " +
            rt::dims_text(image.dims()) + " as a JPEG image.");
}

bool is_image_class(rt::ClassId cls) {
  switch (cls) {
    case rt::ClassId::kUInt8:
    case rt::ClassId::kUInt16:
    case rt::ClassId::kInt16:
    case rt::ClassId::kLogical:
    case rt::ClassId::kSingle:
    case rt::ClassId::kDouble:
      return true;
    default:
      return false;
  }
}

// Nearest 8-bit level of a sample.
std::uint8_t to_byte(std::uint8_t v) { return v; }
// 65535 / 255 is 257, so this is v / 257 rounded to the nearest: 128 gives 513 / 514 = 0, 129
// gives 515 / 514 = 1, and 65535 gives 131327 / 514 = 255.
std::uint8_t to_byte(std::uint16_t v) { return static_cast<std::uint8_t>((2u * v + 257u) / 514u); }
std::uint8_t to_byte(std::int16_t v) {
  // Shifts -32768..32767 to 0..65535, so -32768 gives level 0 and 0 becomes 32768, level 128.
  return to_byte(static_cast<std::uint16_t>(static_cast<int>(v) + 32768));
}
std::uint8_t to_byte(double v) {
  // Comparisons with NaN are false, so the negated test catches it; `v <= 0` would let it through
  // to lround.
  if (!(v > 0)) return 0;  // NaN too
  if (v >= 1) return 255;
  // Halves round away from zero: 0.5 gives 127.5 and so 128.
  return static_cast<std::uint8_t>(std::lround(v * 255.0));
}
// Logical elements are read as the same C++ type as uint8, so an overload could not tell them
// apart; a true value must become 255, not 1.
std::uint8_t logical_to_byte(std::uint8_t v) { return v != 0 ? 255 : 0; }

// Fills `pixels` (row-major lines, `channels` interleaved samples per pixel) from the column-order
// elements of an M-by-N-by-channels value: element (r, c, k) sits at r + c*M + k*M*N.
template <class T, class Scale>
void interleave(const rt::Array& image, std::size_t height, std::size_t width, std::size_t channels,
                Scale scale, std::vector<unsigned char>& pixels) {
  const T* src = image.data_as<T>();
  const std::size_t plane = height * width;
  for (std::size_t k = 0; k < channels; ++k) {
    for (std::size_t c = 0; c < width; ++c) {
      // In a 2-by-3 colour image, element (1, 2, 0) is read at 1 + 2*2 = 5 and written at (1*3 +
      // 2)*3 + 0 = 15.
      const T* column = src + k * plane + c * height;
      for (std::size_t r = 0; r < height; ++r) {
        pixels[(r * width + c) * channels + k] = scale(column[r]);
      }
    }
  }
}

std::vector<unsigned char> pixels_of(const rt::Array& image, std::size_t height, std::size_t width,
                                     std::size_t channels) {
  std::vector<unsigned char> pixels(height * width * channels);
  switch (image.cls()) {
    case rt::ClassId::kUInt8:
      // The lambda picks the overload: `to_byte` alone names several functions, and Scale could
      // not be deduced from it.
      interleave<std::uint8_t>(
          image, height, width, channels, [](std::uint8_t v) { return to_byte(v); }, pixels);
      break;
    case rt::ClassId::kLogical:
      interleave<std::uint8_t>(image, height, width, channels, logical_to_byte, pixels);
      break;
    case rt::ClassId::kUInt16:
      interleave<std::uint16_t>(
          image, height, width, channels, [](std::uint16_t v) { return to_byte(v); }, pixels);
      break;
    case rt::ClassId::kInt16:
      interleave<std::int16_t>(
          image, height, width, channels, [](std::int16_t v) { return to_byte(v); }, pixels);
      break;
    case rt::ClassId::kSingle:
      interleave<float>(
          image, height, width, channels, [](float v) { return to_byte(static_cast<double>(v)); },
          pixels);
      break;
    case rt::ClassId::kDouble:
      interleave<double>(
          image, height, width, channels, [](double v) { return to_byte(v); }, pixels);
      break;
    default:
      // imwrite has already turned other classes away through is_image_class; a class added there
      // needs a case here too.
      refuse(image);
  }
  return pixels;
}

bool is_jpeg_format(std::string_view format) {
  std::string lowered;
  for (char ch : format) lowered += rt::lower_ascii(ch);
  return lowered == "jpg" || lowered == "jpeg";
}

// Owns a TurboJPEG handle and the buffer it encoded into.
class Encoder {
 public:
  Encoder() : handle_(tjInitCompress()) {}
  ~Encoder() {
    if (jpeg_ != nullptr) tjFree(jpeg_);
    if (handle_ != nullptr) tjDestroy(handle_);
  }
  // A copy would free the same buffer and handle a second time.
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Encodes row-major pixels; raises an Error naming `file_name` when the library refuses.
  void encode(const std::vector<unsigned char>& pixels, int width, int height, bool colour,
              const std::string& file_name) {
    if (handle_ == nullptr) {
      rt::raise("Could not encode " + file_name + " as JPEG: " + tjGetErrorStr2(nullptr));
    }
    // The pitch of 0 says that lines follow each other without padding, as interleave lays them
    // out. `jpeg_` is null at first, so the library allocates the buffer itself, and tjFree must
    // release it.
    int status =
        tjCompress2(handle_, pixels.data(), width, 0, height, colour ? TJPF_RGB : TJPF_GRAY, &jpeg_,
                    &size_, colour ? TJSAMP_420 : TJSAMP_GRAY, kQuality, 0);
    if (status != 0) {
      rt::raise("Could not encode " + file_name + " as JPEG: " + tjGetErrorStr2(handle_));
    }
  }
  const unsigned char* data() const { return jpeg_; }
  unsigned long size() const { return size_; }

 private:
  tjhandle handle_;
  unsigned char* jpeg_ = nullptr;
  unsigned long size_ = 0;
};

}  // namespace

void imwrite(const rt::Array& image, const std::string& file_name, std::string_view format,
             SystemCalls& sys) {
  if (!is_jpeg_format(format)) {
    rt::raise("Cannot write " + file_name + ": unknown image format \"" + std::string(format) +
              "\" (only jpg and jpeg are written).");
  }
  // Trailing singleton dimensions beyond the second do not change the image.
  rt::Dims dims = image.dims();
  while (dims.size() > 2 && dims.back() == 1) dims.pop_back();
  // A 480-by-640-by-1 value arrives here as 480 by 640 and passes as grey; 480-by-640-by-3 passes
  // as colour, and 480-by-640-by-4 is refused.
  if (!is_image_class(image.cls()) || dims.size() > 3 || (dims.size() == 3 && dims[2] != 3) ||
      image.is_empty()) {
    refuse(image);
  }
  const std::size_t height = dims[0];
  const std::size_t width = dims[1];
  const std::size_t channels = dims.size() == 3 ? 3 : 1;
  constexpr std::size_t kMaxSide = 65535;  // the largest side a JPEG frame can declare
  // Tested before the pixel buffer is allocated; it also keeps both sides small enough for the
  // casts to int below.
  if (height > kMaxSide || width > kMaxSide) {
    rt::raise("Cannot write " + file_name + ": an image of size " + rt::dims_text(image.dims()) +
              " is larger than a JPEG image can be (65535 pixels a side).");
  }

  std::vector<unsigned char> pixels = pixels_of(image, height, width, channels);
  Encoder encoder;
  encoder.encode(pixels, static_cast<int>(width), static_cast<int>(height), channels == 3,
                 file_name);
  write_whole_file(file_name, encoder.data(), encoder.size(), sys);
}

}  // namespace tapsift::platform
