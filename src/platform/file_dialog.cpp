/*
 * Lets the user pick a file by typing answers to a numbered directory listing on the terminal.
 * choose_file runs the loop: list_directory reads, filters and sorts a directory, a ChooserView
 * holds the result with the current narrowing and page, and render turns one page into lines. An
 * answer is tried as a page command, then as an entry number, then as a path, and a bare word that
 * names nothing narrows the view. Entering a directory replaces the whole view, so narrowing and
 * page start afresh.
 */
#include "platform/file_dialog.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/terminal_reader.hpp"

namespace tapsift::rt {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrompt = "Choice: ";
constexpr std::string_view kHint =
    "Number, path (Tab completes) or part of a name; .. up, n/p page, empty line cancels.";

// Does not depend on the locale, and the bytes of multi-byte characters pass through unchanged.
char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// With "*.dat" against "a.b.dat", the star first takes nothing, then grows to "a"; '.' matches but
// 'b' is not 'd', so it grows on to "a.b", after which ".dat" matches to the end.
bool glob_matches(std::string_view name, std::string_view pattern) {
  // Iterative matching with one backtrack point: the last '*' seen.
  std::size_t n = 0, p = 0, star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    // The star is tested before the literal comparison, so a '*' that is part of the name cannot
    // use up the pattern's star as an ordinary character.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (p < pattern.size() &&
               (pattern[p] == '?' || lower_ascii(pattern[p]) == lower_ascii(name[n]))) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      // Gives the last star one more character of the name and retries the rest of the pattern
      // from there.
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
  for (std::size_t i = 0; i + part.size() <= name.size(); ++i) {
    std::size_t k = 0;
    while (k < part.size() && lower_ascii(name[i + k]) == lower_ascii(part[k])) ++k;
    // An empty part matches at once with k == 0, which is how narrow("") shows every entry.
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
  // The cast matters where char is signed: bytes of 0x80 and above would be negative there, count
  // as below 0x20 and turn every accented letter into '?'.
  for (char c : e.name) s += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
  if (e.directory) s += '/';
  return s;
}

// Display width of a name: one column per character, UTF-8 continuation bytes taking none.
std::size_t columns(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// A typed path with a leading "~" or "~/" put in terms of $HOME; any other text unchanged.
std::string expand_home(std::string_view typed) {
  if (typed == "~" || typed.starts_with("~/")) {
    const char* home = ::getenv("HOME");
    // The substring keeps the slash, so "~/a" with HOME=/home/u becomes /home/u/a. With HOME unset
    // or empty the text stays as typed and resolve treats it as a relative path.
    if (home != nullptr && *home != '\0') return std::string(home) + std::string(typed.substr(1));
  }
  return std::string(typed);
}

fs::path resolve(const std::string& base, std::string_view typed) {
  fs::path p(expand_home(typed));
  return p.is_absolute() ? p : fs::path(base) / p;
}

// `number` when `text` is all digits (no sign, no blanks) and fits.
std::optional<std::size_t> read_number(std::string_view text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), is_digit)) return std::nullopt;
  std::size_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits too many for size_t give nullopt, so choose_file goes on to treat them as a path or
  // part of a name.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string reason(const std::error_code& ec) { return ec.message(); }

}  // namespace

bool matches_filter(std::string_view name, std::string_view filter) {
  if (filter.empty()) return true;
  while (true) {
    std::size_t semi = filter.find(';');
    std::string_view pattern = trim_blanks(filter.substr(0, semi));
    // Empty patterns are skipped, so a trailing ';' adds nothing, while a filter of separators
    // alone matches no name.
    if (!pattern.empty() && glob_matches(name, pattern)) return true;
    if (semi == std::string_view::npos) return false;
    filter.remove_prefix(semi + 1);
  }
}

int compare_names(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (is_digit(a[i]) && is_digit(b[j])) {
      // Runs of digits are compared without converting them, so their length cannot overflow. With
      // leading zeros skipped, the run with more digits is the larger: in run2 and run10, 1 digit
      // against 2 puts run2 first.
      std::size_t ia = i, jb = j;
      while (ia < a.size() && a[ia] == '0') ++ia;
      while (jb < b.size() && b[jb] == '0') ++jb;
      std::size_t ea = ia, eb = jb;
      while (ea < a.size() && is_digit(a[ea])) ++ea;
      while (eb < b.size() && is_digit(b[eb])) ++eb;
      if (ea - ia != eb - jb) return ea - ia < eb - jb ? -1 : 1;
      // At equal length, the order of the characters is the order of the values.
      int c = a.substr(ia, ea - ia).compare(b.substr(jb, eb - jb));
      if (c != 0) return c < 0 ? -1 : 1;
      i = ea;
      j = eb;
      continue;
    }
    char ca = lower_ascii(a[i]), cb = lower_ascii(b[j]);
    if (ca != cb) return static_cast<unsigned char>(ca) < static_cast<unsigned char>(cb) ? -1 : 1;
    ++i;
    ++j;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  // Names such as run02 and run2 tie up to here; byte order puts run02 first, so only identical
  // names compare equal and the sorted order is fixed.
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

std::optional<std::vector<ChooserEntry>> list_directory(const std::string& dir,
                                                        std::string_view filter,
                                                        std::string* error) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (error != nullptr) *error = reason(ec);
    return std::nullopt;
  }
  std::vector<ChooserEntry> dirs, files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (name.empty() || name.front() == '.') continue;
    struct stat st;
    if (::stat(it->path().c_str(), &st) != 0) continue;  // a dangling link or a vanished entry
    ChooserEntry e;
    e.name = std::move(name);
    e.modified = st.st_mtime;
    // The filter is not applied to directories, so the user can still walk into those whose names
    // do not match it. Pipes, sockets and devices fit neither branch and are left out.
    if (S_ISDIR(st.st_mode)) {
      e.directory = true;
      dirs.push_back(std::move(e));
    } else if (S_ISREG(st.st_mode) && matches_filter(e.name, filter)) {
      e.size = static_cast<std::uintmax_t>(st.st_size);
      files.push_back(std::move(e));
    }
  }
  // A failed increment ends the loop early; the entries read so far are dropped rather than passed
  // off as the full listing.
  if (ec) {
    if (error != nullptr) *error = reason(ec);
    return std::nullopt;
  }
  auto by_name = [](const ChooserEntry& x, const ChooserEntry& y) {
    return compare_names(x.name, y.name) < 0;
  };
  std::sort(dirs.begin(), dirs.end(), by_name);
  std::sort(files.begin(), files.end(), by_name);
  dirs.insert(dirs.end(), std::make_move_iterator(files.begin()),
              std::make_move_iterator(files.end()));
  return dirs;
}

std::string format_size(std::uintmax_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + " B";
  static constexpr const char* kUnits[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  value /= 1000;
  // Rounding to three digits can carry into the next unit (999.9 kB shows as 1.00 MB).
  while (unit + 1 < std::size(kUnits) && value >= 999.5) {
    value /= 1000;
    ++unit;
  }
  char buffer[32];
  // The limits lie where rounding would add a digit: 9.994 prints as 9.99, but 9.996 would become
  // 10.00 and so gets one decimal, 10.0. For 12345 bytes the value is 12.345 and the result "12.3
  // kB".
  int precision = value < 9.995 ? 2 : value < 99.95 ? 1 : 0;
  std::snprintf(buffer, sizeof buffer, "%.*f %s", precision, value, kUnits[unit]);
  return buffer;
}

std::string format_entry(std::size_t number, const ChooserEntry& entry, std::size_t name_width) {
  char head[32];
  std::snprintf(head, sizeof head, "%5zu  ", number);
  std::string line = head;
  std::string name = shown_name(entry);
  line += name;
  std::size_t width = columns(name);
  // Padding is counted in display columns because printf widths count bytes. A name wider than
  // name_width is not cut; it pushes the rest of its line to the right.
  if (width < name_width) line.append(name_width - width, ' ');
  char size[32];
  std::snprintf(size, sizeof size, "  %9s  ",
                entry.directory ? "" : format_size(entry.size).c_str());
  line += size;
  struct tm local;
  std::time_t t = entry.modified;
  // Stays empty when localtime_r cannot convert the time, leaving the date blank.
  char date[32] = "";
  if (::localtime_r(&t, &local) != nullptr)
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M", &local);
  line += date;
  return line;
}

ChooserView::ChooserView(std::string directory, std::vector<ChooserEntry> entries,
                         std::string filter)
    : directory_(std::move(directory)), entries_(std::move(entries)), filter_(std::move(filter)) {
  narrow("");
}

std::size_t ChooserView::page_count() const {
  // Rounds up, so 41 entries make (41 + 19) / 20 = 3 pages; an empty listing still has one page.
  return std::max<std::size_t>(1, (shown_.size() + kChooserPageSize - 1) / kChooserPageSize);
}

// Searches all entries rather than those now shown, so each narrowing replaces the one before. The
// matches are collected in a local vector, which leaves the view untouched on failure.
bool ChooserView::narrow(std::string_view part) {
  std::vector<std::size_t> shown;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (contains_ignoring_case(entries_[i].name, part)) shown.push_back(i);
  }
  if (shown.empty() && !part.empty()) return false;
  shown_ = std::move(shown);
  part_ = std::string(part);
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
  // Testing for 0 first keeps number - 1 from wrapping around. Numbers refer to shown_, so the
  // same entry can have another number after a narrowing.
  if (number == 0 || number > shown_.size()) return nullptr;
  return &entries_[shown_[number - 1]];
}

std::vector<std::string> ChooserView::render() const {
  std::vector<std::string> lines;
  lines.push_back("Directory: " + directory_);
  const std::size_t first = page_ * kChooserPageSize;
  const std::size_t last = std::min(shown_.size(), first + kChooserPageSize);
  std::size_t width = 0;
  for (std::size_t k = first; k < last; ++k) {
    width = std::max(width, columns(shown_name(entries_[shown_[k]])));
  }
  // One very long name would otherwise push the sizes and dates of the whole page far to the
  // right.
  width = std::min<std::size_t>(width, 40);
  for (std::size_t k = first; k < last; ++k) {
    lines.push_back(format_entry(k + 1, entries_[shown_[k]], width));
  }
  // This happens only when the directory gave no entries at all, as narrow refuses a part that
  // matches nothing.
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

std::vector<std::string> path_completions(const std::string& base, std::string_view word,
                                          std::string_view filter) {
  std::string typed(word);
  // Splits at the last slash: "data/ru" gives "data/" and "ru", and a directory run1 there is
  // offered as "data/run1/". The typed directory part is put back as it was, so "~/" is not
  // expanded in the results.
  std::size_t slash = typed.rfind('/');
  std::string dir_part = slash == std::string::npos ? "" : typed.substr(0, slash + 1);
  std::string prefix = slash == std::string::npos ? typed : typed.substr(slash + 1);
  fs::path dir = dir_part.empty() ? fs::path(base) : resolve(base, dir_part);

  std::vector<std::pair<std::string, bool>> found;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // Completion fails quietly: an unreadable directory offers nothing, and an error midway still
  // offers the names found before it.
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    // Case counts here, unlike in narrow, because each completion has to begin with the text
    // already typed.
    if (!name.starts_with(prefix)) continue;
    if (name.front() == '.' && !prefix.starts_with('.')) continue;
    struct stat st;
    if (::stat(it->path().c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      found.emplace_back(name, true);
    } else if (S_ISREG(st.st_mode) && matches_filter(name, filter)) {
      found.emplace_back(name, false);
    }
  }
  std::sort(found.begin(), found.end(),
            [](const auto& x, const auto& y) { return compare_names(x.first, y.first) < 0; });
  std::vector<std::string> out;
  for (const auto& [name, is_dir] : found) out.push_back(dir_part + name + (is_dir ? "/" : ""));
  return out;
}

std::optional<std::string> choose_file(LineReader& reader, std::string_view filter,
                                       std::string_view title) {
  disp(title);
  std::error_code ec;
  std::string start = fs::current_path(ec).string();
  if (ec) start = "/";

  std::string error;
  std::optional<ChooserView> view;
  // On failure the old view stays in place, so the user remains in the directory listed before.
  auto enter = [&](const std::string& dir) {
    std::optional<std::vector<ChooserEntry>> entries = list_directory(dir, filter, &error);
    if (!entries) {
      disp("Cannot open the directory " + dir + ": " + error);
      return false;
    }
    view.emplace(dir, std::move(*entries), std::string(filter));
    return true;
  };
  auto show = [&] {
    for (const std::string& line : view->render()) disp(line);
  };
  // The view has to exist before show, the completion and the loop use it. If the starting
  // directory cannot be read, an empty listing still lets the user type a path elsewhere.
  if (!enter(start)) view.emplace(start, std::vector<ChooserEntry>{}, std::string(filter));
  show();

  // The directory is looked up at each call, so completion follows the user from one directory to
  // the next. The lambda refers to view, which is declared earlier and so outlives this scope
  // object.
  CompletionScope completion(reader, [&](std::string_view word) {
    return path_completions(view->directory(), word, filter);
  });
  for (;;) {
    std::optional<std::string> line = reader.read_line(kPrompt);
    if (!line) return std::nullopt;
    std::string_view answer = trim_blanks(*line);
    if (answer.empty()) return std::nullopt;

    if (answer == "n" || answer == "p") {
      bool moved = answer == "n" ? view->next_page() : view->previous_page();
      if (moved) {
        show();
      } else {
        disp(answer == "n" ? "This is the last page." : "This is the first page.");
      }
      continue;
    }

    fs::path target;
    // A number beyond the listing is reported, not tried as a name.
    if (std::optional<std::size_t> number = read_number(answer)) {
      const ChooserEntry* entry = view->numbered(*number);
      if (entry == nullptr) {
        disp("There is no entry " + std::string(answer) + ".");
        continue;
      }
      target = fs::path(view->directory()) / entry->name;
    } else {
      target = resolve(view->directory(), answer);
    }

    struct stat st;
    if (::stat(target.c_str(), &st) != 0) {
      // Saved at once, since later calls may overwrite errno.
      const int err = errno;
      // Only a bare word that names nothing becomes a narrowing; a word that names an existing
      // file chooses that file. Text with a slash, "~" and other errors, such as a denied
      // permission, are reported.
      if (answer.find('/') == std::string_view::npos && err == ENOENT && answer != "~") {
        if (view->narrow(answer)) {
          show();
        } else {
          disp("Nothing here is named or contains \"" + std::string(answer) + "\".");
        }
      } else {
        disp("Cannot use " + std::string(answer) + ": " + std::strerror(err));
      }
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      // Resolving links and ".." makes the listing show the real directory, and a later ".." leads
      // to its real parent. Answering "." arrives here too and rebuilds the view without the
      // narrowing.
      fs::path real = fs::canonical(target, ec);
      if (ec) {
        disp("Cannot open the directory " + target.string() + ": " + reason(ec));
        continue;
      }
      if (enter(real.string())) show();
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      disp("Not a regular file: " + std::string(answer));
      continue;
    }
    // Only the parent is resolved, so a chosen symbolic link keeps its own name in the result.
    fs::path dir = fs::canonical(target.parent_path(), ec);
    if (ec) {
      disp("Cannot use " + std::string(answer) + ": " + reason(ec));
      continue;
    }
    return (dir / target.filename()).string();
  }
}

}  // namespace tapsift::rt
