#pragma once

// What the terminal's file chooser lists and how it reads an answer, apart from the disk and the
// terminal: pure functions of the entries and the text typed.
//
// The chooser shows a numbered listing of one directory (its subdirectories, then its files
// matching the filter), paged, narrowed by typing part of a name. The user answers with
//   a number          the entry of that number (a directory is entered, a file is chosen);
//   a path            relative to the listed directory or absolute, "~" standing for $HOME: a
//                     directory is entered, a regular file is chosen;
//   ..  /  .          the parent directory / the listed directory again, unfiltered;
//   n  /  p           the next / previous page;
//   part of a name    (text naming nothing that exists, without '/') lists only the entries whose
//                     names contain it, ignoring case;
//   an empty line     cancels.
// "./n" names an entry called "n"; "./12" one called "12".

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace tapsift::platform {

inline constexpr std::size_t kChooserPageSize = 20;

// A subdirectory or a regular file.
struct ChooserEntry {
  std::string name;
  bool directory = false;
  std::uintmax_t size = 0;  // bytes; 0 for a directory
  std::time_t modified = 0;
};

// True when `name` matches one of the ';'-separated glob patterns of `filter` ('*' any run of
// characters, '?' one character), ignoring the case of ASCII letters. An empty filter matches all.
bool matches_filter(std::string_view name, std::string_view filter);

// The chooser's order: ignoring ASCII case, runs of digits compared by their value (run2 before
// run10); names equal under that order fall back to byte order. Negative, 0 or positive.
int compare_names(std::string_view a, std::string_view b);

// The listing of one directory from all its `entries`: names beginning with '.' left out, files
// kept only when they match `filter`; directories first, each group in compare_names order.
std::vector<ChooserEntry> arrange_listing(std::vector<ChooserEntry> entries,
                                          std::string_view filter);

// The part of a typed path up to and including its last '/' (empty when it has none): the
// directory whose entries complete_word needs.
std::string_view directory_part(std::string_view word);

// The completions of `word` (a path as typed) among `entries`, all the entries of the directory
// that directory_part(word) names: the subdirectories (each with a trailing '/') and the files
// matching `filter` whose names begin with the typed last component, each as `word` completed,
// in compare_names order. Names beginning with '.' are offered only when the typed last
// component begins with '.'.
std::vector<std::string> complete_word(std::string_view word,
                                       const std::vector<ChooserEntry>& entries,
                                       std::string_view filter);

// One listing line: the number right-aligned in 5 columns, the name (a directory with a trailing
// '/', control characters shown as '?') padded to `name_width`, the size and the local
// modification time as YYYY-MM-DD HH:MM.
std::string format_entry(std::size_t number, const ChooserEntry& entry, std::size_t name_width);

// What is shown of one directory listing: the entries matching the name filter, and the page.
class ChooserView {
 public:
  ChooserView(std::string directory, std::vector<ChooserEntry> entries, std::string filter);

  const std::string& directory() const { return directory_; }
  // Positions in entries() of the entries whose names contain the name filter (ignoring case).
  const std::vector<std::size_t>& shown() const { return shown_; }
  const std::vector<ChooserEntry>& entries() const { return entries_; }
  std::size_t page() const { return page_; }
  std::size_t page_count() const;

  // Narrows the listing to names containing `part`; an empty part shows all. False, leaving the
  // view as it was, when nothing would be shown.
  bool narrow(std::string_view part);
  // False when there is no such page.
  bool next_page();
  bool previous_page();
  // The entry with the number `number` as shown (1-based, counted over all pages); null when
  // there is none.
  const ChooserEntry* numbered(std::size_t number) const;

  // The lines of the current page: the directory, the entries, a line on the page and the
  // narrowing when there is more than one page or a narrowing, and the hint.
  std::vector<std::string> render() const;

 private:
  std::string directory_;
  std::vector<ChooserEntry> entries_;
  std::string filter_;  // the glob filter, named in the empty listing's line
  std::string part_;
  std::vector<std::size_t> shown_;
  std::size_t page_ = 0;
};

// One answer to the chooser, as read before anything on disk is looked at.
struct ChooserCommand {
  enum class Kind {
    kCancel,        // an empty line (blanks only)
    kNextPage,      // n
    kPreviousPage,  // p
    kNumber,        // digits only, the number fitting: the entry of that number
    kPath,          // anything else: a path, or part of a name
  };
  Kind kind = Kind::kCancel;
  std::size_t number = 0;  // for kNumber
  std::string text;        // the answer without its leading and trailing blanks and tabs
  // For kNumber and kPath: when what the answer names does not exist, the text narrows the
  // listing instead (it holds no '/' and is not "~").
  bool may_narrow = false;
};

ChooserCommand read_command(std::string_view answer);

}  // namespace tapsift::platform
