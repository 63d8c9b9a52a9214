#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/console.hpp"

namespace tapsift::rt {

// The terminal's file chooser: a numbered listing of one directory (its subdirectories, then its
// files matching the filter), paged, narrowed by typing part of a name. The user answers with
//   a number          the entry of that number (a directory is entered, a file is chosen);
//   a path            relative to the listed directory or absolute, "~" standing for $HOME: a
//                     directory is entered, a regular file is chosen;
//   ..  /  .          the parent directory / the listed directory again, unfiltered;
//   n  /  p           the next / previous page;
//   part of a name    (text naming nothing that exists, without '/') lists only the entries whose
//                     names contain it, ignoring case;
//   an empty line     cancels.
// "./n" names an entry called "n"; "./12" one called "12".

inline constexpr std::size_t kChooserPageSize = 20;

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

// The subdirectories and the regular files matching `filter` of `dir` (symbolic links followed,
// names beginning with '.' left out): directories first, each group in compare_names order.
// nullopt, with the reason in `error`, when the directory cannot be read.
std::optional<std::vector<ChooserEntry>> list_directory(const std::string& dir,
                                                        std::string_view filter,
                                                        std::string* error);

// A size for the listing: bytes below 1000, then three significant digits in kB, MB, GB, TB
// (powers of 1000).
std::string format_size(std::uintmax_t bytes);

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

// The completions of `word` (a path as typed: relative to `base`, absolute, or beginning with
// "~/") among the directories (each with a trailing '/') and the files matching `filter` in the
// directory it names, each as `word` completed, in compare_names order. Names beginning with '.'
// are offered only when the typed last component begins with '.'.
std::vector<std::string> path_completions(const std::string& base, std::string_view word,
                                          std::string_view filter);

// Runs the chooser on `reader`, starting in the current directory, after showing `title`.
// The chosen file's absolute path (its directory without symbolic links or "..") or nullopt when
// the user cancels or input ends.
std::optional<std::string> choose_file(LineReader& reader, std::string_view filter,
                                       std::string_view title);

}  // namespace tapsift::rt
