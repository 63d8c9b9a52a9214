/*
 * Decodes a JPEG held in memory through a single TurboJPEG handle: the header gives the size of
 * the pixel buffer, the second call fills it, and a failure comes back as text in `error` with no
 * pixels.
 */
#include "support/jpeg.hpp"

#include <turbojpeg.h>

namespace tapsift::testing {

DecodedJpeg decode_jpeg(const std::string& bytes, bool colour) {
  DecodedJpeg d;
  tjhandle h = tjInitDecompress();
  if (h == nullptr) {
    d.error = tjGetErrorStr2(nullptr);
    return d;
  }
  const auto* jpeg = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto size = static_cast<unsigned long>(bytes.size());
  int colourspace = 0;
  if (tjDecompressHeader3(h, jpeg, size, &d.width, &d.height, &d.subsampling, &colourspace) != 0) {
    d.error = tjGetErrorStr2(h);
  } else {
    // Rows are packed (pitch 0): 32 x 24 takes 2304 bytes in RGB, 768 in grey.
    d.pixels.resize(static_cast<std::size_t>(d.width) * d.height * (colour ? 3 : 1));
    if (tjDecompress2(h, jpeg, size, d.pixels.data(), d.width, 0, d.height,
                      colour ? TJPF_RGB : TJPF_GRAY, 0) != 0) {
      d.error = tjGetErrorStr2(h);
      d.pixels.clear();
    }
  }
  tjDestroy(h);
  return d;
}

}  // namespace tapsift::testing
