#pragma once

#include <string>
#include <vector>

namespace tapsift::testing {

struct DecodedJpeg {
  int width = 0;
  int height = 0;
  int subsampling = -1;               // TurboJPEG's TJSAMP_* of the file
  std::vector<unsigned char> pixels;  // row-major, RGB or grey as asked; empty when undecodable
  std::string error;                  // TurboJPEG's reason when the bytes did not decode
};

// Decodes the JPEG file held in `bytes` into RGB (`colour`) or grey pixels.
DecodedJpeg decode_jpeg(const std::string& bytes, bool colour);

}  // namespace tapsift::testing
