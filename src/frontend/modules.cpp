/*
 * Assembles the constant description from which the platform starts the program: its name and
 * version, the function and module tables, the help text, the command-line handler, the version
 * reporter and a hint for misplaced words. The tables and texts are compile-time constants with
 * static storage, so whatever refers to them stays valid for the whole run. The two functions are
 * only stored in the description and run when the platform calls them. The help text has a second
 * way out through help_text, which returns the same literal, so both routes show the same words.
 */
#include "frontend/modules.hpp"

#include <array>

#include "formats/look_picture.hpp"
#include "formats/netcdf_file.hpp"
#include "frontend/command_line.hpp"
#include "hdf4/library_versions.hpp"

namespace tapsift {

namespace {

// These are the last seven names of kModules in the same order; the two run-time libraries at the
// head of that table are not functions and are left out here, so a new function needs an entry in
// both. The size is written out: an extra name will not compile, but a missing one leaves a null
// pointer at the end without an error.
constexpr std::array<const char*, 7> kFunctions = {
    "tapsift", "load_hdf_file", "print_hdf_struct", "fileext", "get_file_base", "hdfml", "hdfsd",
};

// The order of the rows is the start-up order, so a new row's place matters. Each row has a name
// followed by two null pointers, meaning no work for either half of its pair. The doubled outer
// braces are needed because std::array wraps a plain array whose elements are themselves
// brace-initialised. As above, raise the count together with the rows, or the spare ones have null
// names.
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

// The adjacent pieces join into one string with nothing added between them, so a piece without its
// \n runs into the next line. The text contains percent signs, as in %7.3f and the printf example,
// so it has to be printed as data and not used as a format string. Escaped quotes and backslashes
// take two characters here but one on the screen, so columns that look uneven in the source can
// still line up when printed. Option names, defaults and exit codes are repeated here by hand;
// nothing ties them to the parser, so change both together.
constexpr const char* kHelp =
    "Usage: tapsift\n"
    "       tapsift [OPTIONS] FILE...\n"
    "       tapsift --help | --version\n"
    "\n"
    "Reads HDF4 pressure-tap test files (Scientific Data sets) and writes, beside\n"
    "each, an info file listing its contents, the images it stores and an export of\n"
    "its time history (Time_Series: one row per tap, one column per sample).\n"
    "\n"
    "Without arguments it asks, one answer per line:\n"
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
    "Answers can be piped, one per line:\n"
    "  printf '%s\\n' /data/run42.hdf a c b | tapsift\n"
    "\n"
    "With an option it does each FILE in turn with the same choices, asking nothing:\n"
    "  -e, --export=FORM      ascii, hex, binary or none (a, h, b, n); default none;\n"
    "                         netcdf (a netCDF-4 file) or csv (a table)\n"
    "      --deflate=N        netcdf: 0 contiguous (default), 1..9 chunks of one tap,\n"
    "                         deflated at that level\n"
    "  -l, --list=LISTING     summary, detailed or none (s, c, n); default summary;\n"
    "                         none still writes the summary info file\n"
    "      --taps=FIRST:LAST  load only these taps (tap numbers); also a list of tap\n"
    "                         numbers and ranges such as 3301,3305,4101:4116, written\n"
    "                         in the order given\n"
    "      --samples=FIRST:LAST[:STEP]\n"
    "                         load only these samples (indices from 1), every STEP-th;\n"
    "                         in a range a side left empty or -1 is the first or the\n"
    "                         last\n"
    "      --no-time-series   load no time history (with --export=none or netcdf)\n"
    "  -o, --output-dir=DIR   write into DIR instead of beside each input; -o - writes\n"
    "                         the export of one FILE alone to standard output (ascii,\n"
    "                         hex, binary to a pipe or file, csv)\n"
    "      --names=test|input name the outputs after the test name stored in the file\n"
    "                         (default) or after the input file's name without its\n"
    "                         extension\n"
    "      --info             print the summary listing of each file (the time\n"
    "                         history's size and class included, none of its samples\n"
    "                         read) on standard output; write no file\n"
    "      --json             with --info: one JSON line per file, each data set's\n"
    "                         storage, every attribute's value (the file's own too)\n"
    "                         and the names -e, -l, -o, --names, --taps and\n"
    "                         --samples would write\n"
    "      --stats            also each tap's statistics, <test>_stats.csv, and a\n"
    "                         picture of them and of the time history,\n"
    "                         <test>_look.png, from the same read as the export\n"
    "  -q, --quiet            print nothing on standard output and no progress\n"
    "  -h, --help             print this help\n"
    "      --version          print the versions of tapsift and its libraries\n"
    "\n"
    "It prints each file it writes, one path a line. A FILE that fails is reported as\n"
    "\"tapsift: FILE: message\" on standard error and the next FILE goes on. Two FILEs\n"
    "whose outputs would have one name, or an output that is an input, are refused.\n"
    "\n"
    "Examples:\n"
    "  tapsift -e binary /data/run42.hdf       run42's info file and .bin beside it\n"
    "  tapsift -l detailed -e ascii --taps=101:120 --samples=1:4000 run42.hdf\n"
    "  tapsift -e b --names=input -o /scratch/out /archive/*.hdf\n"
    "  tapsift --info /data/*.hdf\n"
    "  tapsift -e none --stats /data/run42.hdf  run42_stats.csv and run42_look.png\n"
    "  tapsift -e netcdf --deflate=4 run42.hdf    run42.nc for xarray or MATLAB\n"
    "  tapsift -e csv -o - run42.hdf | head       the CSV table in a pipe\n"
    "  tapsift --info --json /data/*.hdf > manifest.jsonl\n"
    "\n"
    "It writes into the input file's directory (or DIR), named after the test name\n"
    "that the file stores in File_Name (<test> below; a '/' in it becomes '_'):\n"
    "  <test>.hed          the info file, one line per data set and attribute (always)\n"
    "  <test>_image1.jpg   Image_1 .. Image_3 as JPEG files (listing c only;\n"
    "  .. _image3.jpg      <test> up to its first dot)\n"
    "  <test>.asc          one line per tap: each sample times Ts_Multiplier, \"%7.3f \"\n"
    "  <test>.hex          one line per tap: each sample plus 32768, 4 hex digits\n"
    "  <test>.bin          little-endian int16: every tap of sample 1, then of sample 2, ..\n"
    "  <test>.nc           netCDF-4: time_series(tap, sample) of its class, scale_factor\n"
    "                      = Ts_Multiplier, coordinates tap and sample, every data set\n"
    "  <test>.csv          sample,<tap>,..: a row per sample, sample x Ts_Multiplier\n"
    "  <test>_stats.csv    --stats: tap,samples,mean,std,rms,min,max,min_sample,\n"
    "                      max_sample,at_limits,nan; one line per tap, values times\n"
    "                      Ts_Multiplier\n"
    "  <test>_look.png     --stats: each tap's mean, std and extremes; the time history\n"
    "                      as an image of each pixel's range\n"
    "\n"
    "Exit status: 0 when every file is written; 1 after an error (the dialog) or when\n"
    "a FILE failed; 2 for a malformed command line or an output directory that is\n"
    "none (nothing is done); 128 + the signal after an interrupt.\n"
    "\n"
    "The formats are described in tapsift(1) and in formats.md: from the package in\n"
    "/usr/share/doc/tapsift/, after cmake --install in /usr/local/share/doc/tapsift/,\n"
    "in the source in docs/.\n";

// Shown after the dialog's refusal of words given without an option.
constexpr const char* kWordsHint =
    "To read a FILE with options instead of questions: tapsift -l summary FILE (all options: "
    "tapsift --help)";

// The versions of every library the program uses, one line each: those opened only when their
// work comes (netCDF, Cairo, libpng) are opened here for it.
std::string all_library_versions() {
  // The pieces are joined without a separator, so each must bring its own line end. The text
  // always has this order, but C++ does not fix the order in which the three calls run, so none of
  // them may rely on another having opened its library first.
  return platform::library_versions() + platform::netcdf_version_line() +
         platform::look_library_versions();
}

}  // namespace

// Returns the same object on each call, built on the first one and kept until the program ends, so
// callers may hold on to the reference.
const platform::StartupDescription& startup_description() {
  // The values are matched by position, so their order must follow the members of
  // StartupDescription. The two text pointers at the end of the rows, kHelp and kWordsHint, have
  // the same type, and swapping them would compile. Naming run_command_line and
  // all_library_versions without calling them means that fetching the description opens no
  // library.
  static const platform::StartupDescription desc{
      "tapsift", TAPSIFT_VERSION,  kFunctions,           kModules,
      kHelp,     run_command_line, all_library_versions, kWordsHint};
  return desc;
}

// The pointer is to a string literal, so the caller must neither free nor change it.
const char* help_text() { return kHelp; }

}  // namespace tapsift
