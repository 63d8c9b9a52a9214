#include "frontend/modules.hpp"

#include <array>

namespace tapsift {

namespace {

constexpr std::array<const char*, 7> kFunctions = {
    "tapsift", "load_hdf_file", "print_hdf_struct", "fileext", "get_file_base", "hdfml", "hdfsd",
};

constexpr std::array<platform::ModuleInit, 9> kModules = {{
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

constexpr const char* kHelp =
    "Usage: tapsift\n"
    "       tapsift --help | --version\n"
    "\n"
    "Reads one HDF4 pressure-tap test file (Scientific Data sets) and writes, beside it,\n"
    "an info file listing its contents, the images it stores and an export of its time\n"
    "history (Time_Series: one row per tap, one column per sample).\n"
    "\n"
    "It asks, one answer per line:\n"
    "  file             on a terminal, a chooser: a number, a path or part of a name,\n"
    "                   \"..\" goes up, n/p pages, Tab completes, an empty line cancels;\n"
    "                   otherwise one line holding the file's path\n"
    "  load             a = the whole time history, n = none of it, s = a subset\n"
    "  subset (s only)  first tap number, last tap number, first sample index, last\n"
    "                   sample index: numbers or arithmetic such as 100+1; -1 gives\n"
    "                   the first or the last\n"
    "  listing          s = summary, c = detailed (contents and images), n = none\n"
    "  export           (not asked after load n) a = ASCII, b = 16-bit binary,\n"
    "                   h = hexadecimal, n = none\n"
    "\n"
    "It writes into the input file's directory, named after the test name that the file\n"
    "stores in File_Name (<test> below; a '/' in it becomes '_'):\n"
    "  <test>.hed          the info file, one line per data set and attribute (always)\n"
    "  <test>_image1.jpg   Image_1 .. Image_3 as JPEG files (listing c only;\n"
    "  .. _image3.jpg      <test> up to its first dot)\n"
    "  <test>.asc          one line per tap: each sample times Ts_Multiplier, \"%7.3f \"\n"
    "  <test>.hex          one line per tap: each sample plus 32768, 4 hex digits\n"
    "  <test>.bin          little-endian int16: every tap of sample 1, then of sample 2, ..\n"
    "\n"
    "Answers can be piped, one per line:\n"
    "  printf '%s\\n' /data/run42.hdf a c b | tapsift\n"
    "\n"
    "Exit status 0 when every file is written; 1 after an error, whose message goes to\n"
    "standard error. The formats are described in docs/formats.md and tapsift(1).\n";

}  // namespace

const platform::StartupDescription& startup_description() {
  static const platform::StartupDescription desc{"tapsift", TAPSIFT_VERSION, kFunctions, kModules,
                                                 kHelp};
  return desc;
}

}  // namespace tapsift
