#pragma once

#include <string>

namespace tapsift::platform {

// The versions of the C libraries the program uses, one line each with its line end:
// "HDF4 <major>.<minor>.<release> (build time)" as the HDF4 library linked in reports it, and
// "libjpeg-turbo <version> (build time)", the version the program was compiled against (the
// TurboJPEG library has no call that reports its version), "libdeflate <version> (build time)"
// and "ISA-L <version> (build time)" (likewise) and "zlib <version> (run time)".
std::string library_versions();

}  // namespace tapsift::platform
