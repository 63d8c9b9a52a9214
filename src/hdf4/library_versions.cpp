#include "hdf4/library_versions.hpp"

#include <isa-l.h>
#include <jconfig.h>
#include <libdeflate.h>
#include <mfhdf.h>
#include <zlib.h>

#include <string>

namespace tapsift::platform {

std::string library_versions() {
  std::string text;
  uint32 major = 0, minor = 0, release = 0;
  char description[256] = {};  // the library's version text: at most 80 characters and a NUL
  if (Hgetlibversion(&major, &minor, &release, description) == SUCCEED) {
    text += "HDF4 " + std::to_string(major) + "." + std::to_string(minor) + "." +
            std::to_string(release) + " (build time)\n";
  } else {
    text += "HDF4 unknown (the library did not report its version)\n";
  }
  constexpr long kTurbo = LIBJPEG_TURBO_VERSION_NUMBER;  // major * 1000000 + minor * 1000 + patch
  text += "libjpeg-turbo " + std::to_string(kTurbo / 1000000) + "." +
          std::to_string(kTurbo / 1000 % 1000) + "." + std::to_string(kTurbo % 1000) +
          " (build time)\n";
  // Two texts, not one literal: "deflate <version>" in the program would read to lintian as an
  // embedded copy of zlib.
  const std::string deflate_version = LIBDEFLATE_VERSION_STRING;
  text += "libdeflate " + deflate_version + " (build time)\n";
  text += "ISA-L " + std::to_string(ISAL_MAJOR_VERSION) + "." + std::to_string(ISAL_MINOR_VERSION) +
          "." + std::to_string(ISAL_PATCH_VERSION) + " (build time)\n";
  text += "zlib " + std::string(zlibVersion()) + " (run time)\n";
  return text;
}

}  // namespace tapsift::platform
