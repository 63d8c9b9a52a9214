/*
 * Turns directory entries and typed text into what the chooser shows and does, without reading a
 * directory. ChooserView keeps the entries it was built with and selects among them through
 * shown_, a list of positions that narrow() rebuilds and that numbering, paging and render() read.
 * compare_names gives listings and completions the same order, and matches_filter decides which
 * files either may contain. read_command sorts an answer without knowing the listing, so the
 * caller has to find out whether the number or path exists.
 */
#include "terminal/file_dialog_policy.hpp"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <optional>
#include <system_error>
#include <utility>

#include "runtime/text.hpp"

namespace tapsift::platform {

namespace {

constexpr std::string_view kHint =
    "Number, path (Tab completes) or part of a name; .. up, n/p page, empty line cancels.";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool glob_matches(std::string_view name, std::string_view pattern) {
  // Iterative matching with one backtrack point: the last '*' seen.
  std::size_t n = 0, p = 0, star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    // The '*' test comes before the character comparison; otherwise a '*' in the name would use up
    // the wildcard as a plain character.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (p < pattern.size() &&
               (pattern[p] == '?' || rt::lower_ascii(pattern[p]) == rt::lower_ascii(name[n]))) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last '*' takes one more character and matching restarts behind it. For
      // "abcabd" and "*ab*d" the second '*' first takes nothing, then grows over "cab" until 'd'
      // fits. Earlier stars need no retry, since the shortest match before the last one leaves the
      // most text for the rest.
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool contains_ignoring_case(std::string_view name, std::string_view part) {
  if (part.size() > name.size()) return false;
  // An empty part matches at position 0, even in an empty name; narrow("") relies on this to show
  // all entries.
  for (std::size_t i = 0; i + part.size() <= name.size(); ++i) {
    std::size_t k = 0;
    while (k < part.size() && rt::lower_ascii(name[i + k]) == rt::lower_ascii(part[k])) ++k;
    if (k == part.size()) return true;
  }
  return false;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string shown_name(const ChooserEntry& e) {
  std::string s;
  // The cast matters where char is signed: without it the bytes of a UTF-8 character would be
  // negative, fall below 0x20 and turn into '?'.
  for (char c : e.name) s += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
  if (e.directory) s += '/';
  return s;
}

// Display width of a name: one column per character, UTF-8 continuation bytes taking none.
std::size_t columns(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    // Continuation bytes have the form 10xxxxxx, so "é.hdf" is 6 bytes but 5 columns.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// `text` as a number when it is all digits (no sign, no blanks) and fits.
std::optional<std::size_t> read_number(std::string_view text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), is_digit)) return std::nullopt;
  std::size_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number too large for size_t gives nullopt, and read_command then treats the digits as a path
  // or part of a name.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool by_name(const ChooserEntry& x, const ChooserEntry& y) {
  return compare_names(x.name, y.name) < 0;
}

}  // namespace

bool matches_filter(std::string_view name, std::string_view filter) {
  if (filter.empty()) return true;
  while (true) {
    std::size_t semi = filter.find(';');
    std::string_view pattern = trim_blanks(filter.substr(0, semi));
    // Blank patterns are skipped, so a filter of just ";" matches nothing, although an empty
    // filter matches everything.
    if (!pattern.empty() && glob_matches(name, pattern)) return true;
    if (semi == std::string_view::npos) return false;
    filter.remove_prefix(semi + 1);
  }
}

int compare_names(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (is_digit(a[i]) && is_digit(b[j])) {
      // Compares the digit runs without their leading zeros: the longer run is the larger
      // number, runs of one length compare digit by digit.
      std::size_t a_first = i, b_first = j;
      while (a_first < a.size() && a[a_first] == '0') ++a_first;
      while (b_first < b.size() && b[b_first] == '0') ++b_first;
      std::size_t a_end = a_first, b_end = b_first;
      while (a_end < a.size() && is_digit(a[a_end])) ++a_end;
      while (b_end < b.size() && is_digit(b[b_end])) ++b_end;
      // Comparing lengths first avoids converting to an integer, so runs of any length work:
      // "run2" against "run10" is decided by 1 < 2 digits. A run of zeros only has length 0 here
      // and is the smallest.
      if (a_end - a_first != b_end - b_first) return a_end - a_first < b_end - b_first ? -1 : 1;
      int c = a.substr(a_first, a_end - a_first).compare(b.substr(b_first, b_end - b_first));
      if (c != 0) return c < 0 ? -1 : 1;
      i = a_end;
      j = b_end;
      continue;
    }
    char ca = rt::lower_ascii(a[i]), cb = rt::lower_ascii(b[j]);
    // Compared as unsigned bytes, so that non-ASCII characters sort after ASCII ones whether or
    // not char is signed.
    if (ca != cb) return static_cast<unsigned char>(ca) < static_cast<unsigned char>(cb) ? -1 : 1;
    ++i;
    ++j;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  // Reached by names that differ at most in case or leading zeros. Byte order separates them,
  // "run02.hdf" before "run2.hdf", so 0 is returned only for identical names and the sorted order
  // does not depend on the order of reading.
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

std::vector<ChooserEntry> arrange_listing(std::vector<ChooserEntry> entries,
                                          std::string_view filter) {
  std::vector<ChooserEntry> dirs, files;
  for (ChooserEntry& e : entries) {
    if (e.name.empty() || e.name.front() == '.') continue;
    // Directories skip the filter; with "*.hdf" applied to them, most could not be reached from
    // the listing.
    if (e.directory) {
      dirs.push_back(std::move(e));
    } else if (matches_filter(e.name, filter)) {
      files.push_back(std::move(e));
    }
  }
  std::sort(dirs.begin(), dirs.end(), by_name);
  std::sort(files.begin(), files.end(), by_name);
  dirs.insert(dirs.end(), std::make_move_iterator(files.begin()),
              std::make_move_iterator(files.end()));
  return dirs;
}

std::string_view directory_part(std::string_view word) {
  std::size_t slash = word.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : word.substr(0, slash + 1);
}

std::vector<std::string> complete_word(std::string_view word,
                                       const std::vector<ChooserEntry>& entries,
                                       std::string_view filter) {
  std::string_view dir_part = directory_part(word);
  std::string_view prefix = word.substr(dir_part.size());
  std::vector<const ChooserEntry*> found;
  for (const ChooserEntry& e : entries) {
    // The prefix is compared exactly, case included, because each completion has to begin with the
    // word as typed.
    if (e.name.empty() || !e.name.starts_with(prefix)) continue;
    if (e.name.front() == '.' && !prefix.starts_with('.')) continue;
    if (e.directory || matches_filter(e.name, filter)) found.push_back(&e);
  }
  std::sort(found.begin(), found.end(),
            [](const ChooserEntry* x, const ChooserEntry* y) { return by_name(*x, *y); });
  std::vector<std::string> out;
  for (const ChooserEntry* e : found) {
    // The typed directory part is put back in front, so "sub/ru" completes to "sub/run42.hdf". The
    // '/' after a directory lets the next completion continue inside it.
    out.push_back(std::string(dir_part) + e->name + (e->directory ? "/" : ""));
  }
  return out;
}

std::string format_entry(std::size_t number, const ChooserEntry& entry, std::size_t name_width) {
  char head[32];
  std::snprintf(head, sizeof head, "%5zu  ", number);
  std::string line = head;
  std::string name = shown_name(entry);
  line += name;
  std::size_t width = columns(name);
  // Padding is done by hand because a printf width counts bytes, which would misalign names with
  // UTF-8 characters. A name wider than name_width is not cut and pushes the later columns to the
  // right.
  if (width < name_width) line.append(name_width - width, ' ');
  char size[32];
  std::snprintf(size, sizeof size, "  %9s  ",
                entry.directory ? "" : rt::format_size(entry.size).c_str());
  line += size;
  struct tm local;
  std::time_t t = entry.modified;
  // Stays empty when the time cannot be converted, and the line then ends after the size column.
  char date[32] = "";
  if (::localtime_r(&t, &local) != nullptr)
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M", &local);
  line += date;
  return line;
}

ChooserView::ChooserView(std::string directory, std::vector<ChooserEntry> entries,
                         std::string filter)
    : directory_(std::move(directory)), entries_(std::move(entries)), filter_(std::move(filter)) {
  // Fills shown_ with every position. The result needs no check, as an empty part is accepted even
  // for an empty directory.
  narrow("");
}

std::size_t ChooserView::page_count() const {
  // Rounds up: 45 entries give (45 + 19) / 20 = 3 pages, 20 give 1. An empty listing still counts
  // as one page, so page_ = 0 is valid in every view.
  return std::max<std::size_t>(1, (shown_.size() + kChooserPageSize - 1) / kChooserPageSize);
}

bool ChooserView::narrow(std::string_view part) {
  std::vector<std::size_t> shown;
  // The search covers all entries, not those now shown, so a second narrowing replaces the first
  // instead of adding to it.
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (contains_ignoring_case(entries_[i].name, part)) shown.push_back(i);
  }
  if (shown.empty() && !part.empty()) return false;
  shown_ = std::move(shown);
  part_ = std::string(part);
  // The new list may have fewer pages; keeping the old page could put `first` in render() beyond
  // its end.
  page_ = 0;
  return true;
}

bool ChooserView::next_page() {
  if (page_ + 1 >= page_count()) return false;
  ++page_;
  return true;
}

bool ChooserView::previous_page() {
  if (page_ == 0) return false;
  --page_;
  return true;
}

const ChooserEntry* ChooserView::numbered(std::size_t number) const {
  if (number == 0 || number > shown_.size()) return nullptr;
  // The pointer leads into this view's own entries and is valid only as long as the view is.
  return &entries_[shown_[number - 1]];
}

std::vector<std::string> ChooserView::render() const {
  std::vector<std::string> lines;
  lines.push_back("Directory: " + directory_);
  const std::size_t first = page_ * kChooserPageSize;
  // On the third page of 45 entries, first is 40 and last is min(45, 60) = 45, which gives the
  // numbers 41 to 45.
  const std::size_t last = std::min(shown_.size(), first + kChooserPageSize);
  std::size_t width = 0;
  for (std::size_t k = first; k < last; ++k) {
    width = std::max(width, columns(shown_name(entries_[shown_[k]])));
  }
  // The width follows the names on this page, up to 40 columns, so one very long name does not
  // move the sizes and dates of all the others.
  width = std::min<std::size_t>(width, 40);
  for (std::size_t k = first; k < last; ++k) {
    lines.push_back(format_entry(k + 1, entries_[shown_[k]], width));
  }
  // This means the directory itself has nothing to list, since narrow() refuses a part that would
  // leave no entries.
  if (shown_.empty()) {
    lines.push_back("       (no subdirectories and no " + filter_ + " files here)");
  }
  std::string status;
  if (!part_.empty()) {
    status = "Names containing \"" + part_ + "\": " + std::to_string(shown_.size()) + " of " +
             std::to_string(entries_.size()) + " (. shows all)";
  }
  if (page_count() > 1) {
    if (!status.empty()) status += "; ";
    status += "entries " + std::to_string(first + 1) + "-" + std::to_string(last) + " of " +
              std::to_string(shown_.size()) + ", page " + std::to_string(page_ + 1) + " of " +
              std::to_string(page_count());
  }
  if (!status.empty()) lines.push_back(status);
  lines.push_back(std::string(kHint));
  return lines;
}

ChooserCommand read_command(std::string_view answer) {
  ChooserCommand command;
  std::string_view text = trim_blanks(answer);
  command.text = std::string(text);
  if (text.empty()) {
    command.kind = ChooserCommand::Kind::kCancel;
  } else if (text == "n") {
    command.kind = ChooserCommand::Kind::kNextPage;
  } else if (text == "p") {
    command.kind = ChooserCommand::Kind::kPreviousPage;
  } else if (std::optional<std::size_t> number = read_number(text)) {
    command.kind = ChooserCommand::Kind::kNumber;
    command.number = *number;
  } else {
    command.kind = ChooserCommand::Kind::kPath;
  }
  // Digits cannot contain '/', so a number needs no further test. "run4" may narrow, while
  // "data/run4" and "~" can only be paths.
  command.may_narrow = command.kind == ChooserCommand::Kind::kNumber ||
                       (command.kind == ChooserCommand::Kind::kPath &&
                        text.find('/') == std::string_view::npos && text != "~");
  return command;
}

}  // namespace tapsift::platform
