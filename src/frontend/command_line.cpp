/*
 * Turns the words of a command line into a CommandLine, or into the message of the first error
 * met. A Parser made for the one call sorts the words into options and FILEs, looks each option up
 * in kOptions, fetches its value, and stores it through apply. Combinations are judged by check
 * once the last word is read. Inside the Parser a failure travels up as false with its text in
 * error_. What depends on the terminal rather than on the words is left to check_environment,
 * which takes the finished CommandLine.
 */
#include "frontend/command_line.hpp"

#include <cstdlib>
#include <optional>
#include <set>
#include <string_view>

namespace tapsift {

namespace {

// Ties together an option's row in kOptions, its case in apply and its mark in given_; a new
// option needs an id, a row and a case.
enum class Id {
  kExport,
  kList,
  kTaps,
  kSamples,
  kNoTimeSeries,
  kOutputDir,
  kNames,
  kInfo,
  kJson,
  kDeflate,
  kStats,
  kQuiet,
  kHelp,
  kVersion
};

struct OptionSpec {
  Id id;
  const char* long_name;
  char short_name;  // 0: none
  bool takes_value;
};

constexpr OptionSpec kOptions[] = {
    {Id::kExport, "export", 'e', true},
    {Id::kList, "list", 'l', true},
    {Id::kTaps, "taps", 0, true},
    {Id::kSamples, "samples", 0, true},
    {Id::kNoTimeSeries, "no-time-series", 0, false},
    {Id::kOutputDir, "output-dir", 'o', true},
    {Id::kNames, "names", 0, true},
    {Id::kInfo, "info", 0, false},
    {Id::kJson, "json", 0, false},
    {Id::kDeflate, "deflate", 0, true},
    {Id::kStats, "stats", 0, false},
    {Id::kQuiet, "quiet", 'q', false},
    {Id::kHelp, "help", 'h', false},
    {Id::kVersion, "version", 0, false},
};

// Only the full name matches, so --exp is unknown. The result points into kOptions, which lives as
// long as the program, and is null when no row fits.
const OptionSpec* find_long(std::string_view name) {
  for (const OptionSpec& o : kOptions) {
    if (name == o.long_name) return &o;
  }
  return nullptr;
}

const OptionSpec* find_short(char c) {
  for (const OptionSpec& o : kOptions) {
    if (o.short_name != 0 && o.short_name == c) return &o;
  }
  return nullptr;
}

// Messages use the long name even when the letter was typed: a final -e without a value is
// reported as --export.
std::string spelled(const OptionSpec& o) { return std::string("--") + o.long_name; }

// A side of a range: empty, or a decimal number (an optional sign, digits, an optional fraction).
bool is_range_side(std::string_view s) {
  if (s.empty()) return true;
  std::size_t i = 0;
  if (s[i] == '-' || s[i] == '+') ++i;
  std::size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  // A digit must come before the point, so '.5' and a lone '-' are refused; the fraction test
  // below refuses '5.' as well.
  if (digits == 0) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t fraction = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++fraction;
    if (fraction == 0) return false;
  }
  // Anything left over makes the side invalid, such as an exponent, a space or a second colon:
  // '1:2:3' splits into '1' and '2:3', and the latter fails here.
  return i == s.size();
}

// FIRST:LAST into two answers, an empty side asking for the default (-1).
std::optional<std::array<std::string, 2>> parse_range(std::string_view value) {
  const std::size_t colon = value.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view first = value.substr(0, colon), last = value.substr(colon + 1);
  if (!is_range_side(first) || !is_range_side(last)) return std::nullopt;
  // '5:' gives {5, -1} and ':' alone gives {-1, -1}.
  return std::array<std::string, 2>{first.empty() ? "-1" : std::string(first),
                                    last.empty() ? "-1" : std::string(last)};
}

std::string malformed_taps(const std::string& value) {
  return "malformed tap list '" + value +
         "' for --taps: tap numbers and FIRST:LAST ranges separated by commas expected, each "
         "a decimal number (a range's side empty or -1 for its default)";
}

// A side of a sample range (as parse_range gives it) that names an index below the first: any
// number below 1 but -1, the default.
bool before_first_sample(const std::string& side) {
  // The number is compared, not the text, so -1.0 counts as the default too, while 0, 0.5 and -2
  // are refused.
  const double index = std::strtod(side.c_str(), nullptr);
  return index != -1 && index < 1;
}

// Serves a single command line: its fields build up from word to word and are not reset.
class Parser {
 public:
  std::variant<CommandLine, UsageError> parse(std::span<const std::string> words) {
    for (std::size_t i = 0; i < words.size(); ++i) {
      const std::string& word = words[i];
      // Only the first '--' ends the options and is dropped; a later one is a FILE like any other
      // word.
      if (!options_ended_ && word == "--") {
        options_ended_ = true;
        continue;
      }
      if (options_ended_ || word.size() < 2 || word[0] != '-') {
        // "-o -": the lone '-' is the option's value, taken with it below.
        cl_.files.push_back(word);
        continue;
      }
      // An option may move i on to the next word, so words[before] to words[i] are the option with
      // its value: '-o out' records both words for the history.
      const std::size_t before = i;
      if (word[1] == '-') {
        if (!long_option(word, words, i)) return UsageError{error_};
      } else if (!short_options(word, words, i)) {
        return UsageError{error_};
      }
      for (std::size_t k = before; k <= i; ++k) cl_.option_words.push_back(words[k]);
    }
    // Runs after the last word so that the order of the options does not matter: --deflate may
    // stand before --export=netcdf.
    if (!check()) return UsageError{error_};
    return cl_;
  }

 private:
  // Gives false so that a method can return fail(...) directly and pass the failure up to parse,
  // which wraps error_ in a UsageError.
  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  // The value of an option that takes one: what follows '=' (long) or the letter (short), or
  // else the next word.
  bool take_value(const OptionSpec& o, std::optional<std::string_view> attached,
                  std::span<const std::string> words, std::size_t& i, std::string& value) {
    // An attached value counts even when empty: '--export=' gives the empty string and leaves the
    // next word alone.
    if (attached) {
      value = std::string(*attached);
    } else if (i + 1 < words.size()) {
      // The next word is taken whatever it looks like, so '-o --quiet' names a directory
      // '--quiet'. Moving i, which belongs to parse, keeps the word from being read again as an
      // option or FILE.
      value = words[++i];
    } else {
      return fail("option " + spelled(o) + " needs a value");
    }
    return true;
  }

  bool long_option(const std::string& word, std::span<const std::string> words, std::size_t& i) {
    // The first '=' ends the name, so a value may hold another one. In '--export=csv' eq is 8 and
    // the name is the 6 characters from index 2.
    const std::size_t eq = word.find('=');
    const std::string_view name =
        std::string_view(word).substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    const OptionSpec* o = find_long(name);
    if (o == nullptr) return fail("unknown option '" + word.substr(0, eq) + "'");
    if (!o->takes_value) {
      if (eq != std::string::npos) return fail("option " + spelled(*o) + " takes no value");
      return apply(*o, "");
    }
    std::optional<std::string_view> attached;
    if (eq != std::string::npos) attached = std::string_view(word).substr(eq + 1);
    std::string value;
    return take_value(*o, attached, words, i, value) && apply(*o, value);
  }

  // Applies letters from left to right until one takes a value; the rest of the word, or else the
  // next word, is then that value. '-qeascii' sets quiet and gives --export 'ascii'. An '=' after
  // a letter is not stripped but belongs to the value.
  bool short_options(const std::string& word, std::span<const std::string> words, std::size_t& i) {
    for (std::size_t k = 1; k < word.size(); ++k) {
      const OptionSpec* o = find_short(word[k]);
      if (o == nullptr) return fail("unknown option '-" + std::string(1, word[k]) + "'");
      if (!o->takes_value) {
        if (!apply(*o, "")) return false;
        continue;
      }
      std::optional<std::string_view> attached;
      if (k + 1 < word.size()) attached = std::string_view(word).substr(k + 1);
      std::string value;
      return take_value(*o, attached, words, i, value) && apply(*o, value);
    }
    return true;
  }

  bool apply(const OptionSpec& o, const std::string& value) {
    // Recorded apart from the value because check asks whether an option was given at all:
    // '--taps=:' leaves the subset at its defaults and still selects the subset load.
    given_.insert(o.id);
    switch (o.id) {
      case Id::kExport:
        if (auto form = export_form_of_word(value)) {
          cl_.export_form = *form;
          return true;
        }
        return fail("unknown export form '" + value + "' (" + export_form_choices() + ")");
      case Id::kList:
        if (auto listing = listing_of_word(value)) {
          cl_.listing = *listing;
          return true;
        }
        return fail("unknown listing '" + value + "' (" + listing_choices() + ")");
      case Id::kTaps: {
        // Items separated by commas, each a tap number or a range; one item is a single range.
        std::vector<std::array<std::string, 2>> items;
        std::size_t at = 0;
        while (true) {
          const std::size_t comma = value.find(',', at);
          const std::string item =
              value.substr(at, comma == std::string::npos ? comma : comma - at);
          // is_range_side accepts an empty string, which suits a side but not a whole item, hence
          // the extra test for a single tap. It also refuses '1,,2' and a trailing comma, both of
          // which produce an empty item.
          if (item.find(':') != std::string::npos) {
            const auto range = parse_range(item);
            if (!range) return fail(malformed_taps(value));
            items.push_back(*range);
          } else if (!item.empty() && is_range_side(item)) {
            items.push_back({item, item});
          } else {
            return fail(malformed_taps(value));
          }
          if (comma == std::string::npos) break;
          at = comma + 1;
        }
        // One item fits the subset's own two answers; several go to tap_list, so '3,5:7' gives {3,
        // 3} and {5, 7}. Each branch resets what the other fills, so a repeated --taps keeps
        // nothing of the earlier one.
        if (items.size() == 1) {
          cl_.subset[0] = items[0][0];
          cl_.subset[1] = items[0][1];
          cl_.tap_list.clear();
        } else {
          cl_.subset[0] = cl_.subset[1] = "-1";
          cl_.tap_list = std::move(items);
        }
        return true;
      }
      case Id::kSamples: {
        // FIRST:LAST or FIRST:LAST:STEP.
        std::string range = value;
        std::uint64_t step = 1;
        // In '1:100:5' the colons are at 1 and 5, giving the range '1:100' and the step '5'. A
        // third colon would land in the step text and fail its digit test.
        const std::size_t first_colon = value.find(':');
        const std::size_t second =
            first_colon == std::string::npos ? std::string::npos : value.find(':', first_colon + 1);
        if (second != std::string::npos) {
          range = value.substr(0, second);
          const std::string step_text = value.substr(second + 1);
          // At most 18 digits keeps the number below 10^18, which fits 64 bits, so std::stoull
          // cannot throw. It runs only when this test has passed.
          const bool digits = !step_text.empty() && step_text.size() <= 18 &&
                              step_text.find_first_not_of("0123456789") == std::string::npos;
          if (!digits || (step = std::stoull(step_text)) == 0) {
            return fail("malformed step '" + step_text + "' for --samples: FIRST:LAST:STEP " +
                        "expected, STEP a whole number from 1");
          }
        }
        const auto parsed = parse_range(range);
        if (!parsed) {
          return fail("malformed range '" + value + "' for " + spelled(o) +
                      ": FIRST:LAST or FIRST:LAST:STEP expected, FIRST and LAST each a decimal "
                      "number, or empty or -1 for its default");
        }
        if (before_first_sample((*parsed)[0]) || before_first_sample((*parsed)[1])) {
          return fail("sample indices start at 1: '" + value + "' for " + spelled(o) +
                      " names an index before the first (an empty side or -1 gives the first "
                      "or the last)");
        }
        cl_.subset[2] = (*parsed)[0];
        cl_.subset[3] = (*parsed)[1];
        cl_.sample_step = step;
        return true;
      }
      case Id::kNoTimeSeries:
        // The mark in given_ is all that is needed; check turns it into the load flag.
        return true;
      case Id::kOutputDir:
        // An empty output_dir means beside each input, so an empty value cannot be stored as a
        // directory.
        if (value.empty()) return fail("option --output-dir needs a directory");
        // A directory really named '-' can still be given as './-'.
        if (value == "-") {
          cl_.to_standard_output = true;
          return true;
        }
        cl_.output_dir = value;
        return true;
      case Id::kNames:
        if (value == "test") {
          cl_.names = NameSource::kTestName;
        } else if (value == "input") {
          cl_.names = NameSource::kInputName;
        } else {
          return fail("unknown name source '" + value + "' (test or input)");
        }
        return true;
      case Id::kInfo:
        cl_.info = true;
        return true;
      case Id::kJson:
        cl_.json = true;
        return true;
      case Id::kDeflate:
        // Exactly one digit, so '10' and '07' are refused and the subtraction below gives 0 to 9.
        if (value.size() != 1 || value[0] < '0' || value[0] > '9') {
          return fail("unknown deflate level '" + value + "' (0 to 9)");
        }
        cl_.deflate = value[0] - '0';
        return true;
      case Id::kStats:
        cl_.statistics = true;
        return true;
      case Id::kQuiet:
        cl_.quiet = true;
        return true;
      case Id::kHelp:
        cl_.help = true;
        return true;
      case Id::kVersion:
        cl_.version = true;
        return true;
    }
    return true;
  }

  bool given(Id id) const { return given_.count(id) != 0; }

  // The combinations that cannot be done, and the load flag the choices make.
  bool check() {
    // Help and version need no FILE and pass whatever the other options are, but a malformed word
    // has already ended the parse before this point.
    if (cl_.help || cl_.version) return true;
    const bool subset = given(Id::kTaps) || given(Id::kSamples);
    if (given(Id::kNoTimeSeries)) {
      if (subset) return fail("--no-time-series cannot be given with --taps or --samples");
      // netCDF is the one export form that may go with --no-time-series.
      if (cl_.export_form != ExportForm::kNone && cl_.export_form != ExportForm::kNetcdf) {
        return fail("--no-time-series loads no time history to export; give --export=none");
      }
      if (cl_.statistics) {
        return fail("--no-time-series loads no time history to take statistics of");
      }
      cl_.load_flag = "n";
    } else if (subset) {
      // Either option alone is enough, the other's answers staying at -1. When neither branch is
      // taken, load_flag keeps its default 'a'.
      cl_.load_flag = "s";
    }
    if (given(Id::kJson) && !cl_.info) return fail("--json is a form of --info; give --info");
    // Tests that the option was given, not its level, so '--deflate 0' without the netCDF export
    // is refused too.
    if (given(Id::kDeflate) && cl_.export_form != ExportForm::kNetcdf) {
      return fail("--deflate is for the netCDF export; give --export=netcdf");
    }
    if (cl_.info) {
      // The JSON listing names the files the run would write, so it takes the options that
      // decide them.
      std::vector<Id> refused = {Id::kQuiet, Id::kDeflate, Id::kStats};
      // Plain --info also refuses the options that choose what is written and where.
      // --no-time-series is in neither list and may go with both forms.
      if (!cl_.json) {
        refused.insert(refused.end(), {Id::kExport, Id::kList, Id::kTaps, Id::kSamples,
                                       Id::kOutputDir, Id::kNames});
      } else if (cl_.to_standard_output) {
        return fail("--info --json lists on standard output; -o - cannot be given with it");
      }
      // Reports the first match in the order of this list, not in the order typed, and searches
      // kOptions to turn the id back into a name.
      for (Id id : refused) {
        if (!given(id)) continue;
        for (const OptionSpec& o : kOptions) {
          if (o.id == id)
            return fail("--info writes no file and cannot be given with " + spelled(o));
        }
      }
    }
    if (cl_.to_standard_output && !cl_.info) {
      if (cl_.export_form == ExportForm::kNetcdf) {
        return fail(
            "-o - writes the export to standard output, and a netCDF file cannot be "
            "written to a pipe; give a directory");
      }
      if (cl_.export_form == ExportForm::kNone) {
        return fail(
            "-o - writes the export to standard output; give --export=ascii, hex, "
            "binary or csv");
      }
      if (cl_.statistics) {
        return fail(
            "-o - writes the export alone to standard output; --stats cannot be given "
            "with it");
      }
      // Only more than one FILE is refused here; none at all falls through to the test below.
      if (cl_.files.size() > 1) {
        return fail("-o - writes the export of one FILE to standard output; " +
                    std::to_string(cl_.files.size()) + " FILEs were given");
      }
    }
    if (cl_.files.empty()) return fail("no FILE given");
    return true;
  }

  // Starts from CommandLine's defaults, which stand for every option not given.
  CommandLine cl_;
  std::set<Id> given_;
  bool options_ended_ = false;
  std::string error_;
};

}  // namespace

std::variant<CommandLine, UsageError> parse_command_line(std::span<const std::string> words) {
  return Parser().parse(words);
}

// Expects a CommandLine that parse_command_line accepted, and is told about the terminal instead
// of asking. Only the binary form is refused; the other forms may go to a terminal, and --info
// passes because it writes no export.
std::optional<UsageError> check_environment(const CommandLine& cl, bool stdout_is_terminal) {
  if (cl.to_standard_output && !cl.info && cl.export_form == ExportForm::kBinary &&
      stdout_is_terminal) {
    return UsageError{
        "-o - would write the binary export to a terminal; redirect standard output to a file "
        "or a pipe"};
  }
  return std::nullopt;
}

}  // namespace tapsift
