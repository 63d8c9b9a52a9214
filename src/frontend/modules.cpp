#include "frontend/modules.hpp"

#include <array>

namespace tapsift {

namespace {

constexpr std::array<const char*, 7> kFunctions = {
    "tapsift", "load_hdf_file", "print_hdf_struct", "fileext", "get_file_base", "hdfml", "hdfsd",
};

constexpr std::array<rt::ModuleInit, 9> kModules = {{
    {"libmmfile", nullptr, nullptr},
    {"libmwsglm", nullptr, nullptr},
    {"tapsift", nullptr, nullptr},
    {"load_hdf_file", nullptr, nullptr},
    {"print_hdf_struct", nullptr, nullptr},
    {"fileext", nullptr, nullptr},
    {"get_file_base", nullptr, nullptr},
    {"hdfml", nullptr, nullptr},
    {"hdfsd", nullptr, nullptr},
}};

}  // namespace

const rt::StartupDescription& startup_description() {
  static const rt::StartupDescription desc{"tapsift", TAPSIFT_VERSION, kFunctions, kModules};
  return desc;
}

}  // namespace tapsift
