/*
 * Lets the user pick a file on a line-based terminal and hands it back as a name and an absolute
 * directory. uigetfile runs the chooser loop or reads one plain line, raises when nothing was
 * chosen, and otherwise passes the answer through split_choice. The chooser keeps its current
 * listing in view_: read_command sorts each answer, which then turns the page or goes to open(),
 * where a directory is entered, the listing is narrowed or a path is returned. Disk access happens
 * here, while filtering, ordering, paging and parsing are left to the policy functions.
 */
#include "terminal/file_dialog.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "runtime/error.hpp"

namespace tapsift::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoFileSelected = "No input file was selected.";
constexpr std::string_view kPrompt = "Choice: ";

// A typed path with a leading "~" or "~/" put in terms of $HOME; any other text unchanged.
std::string expand_home(std::string_view typed) {
  if (typed == "~" || typed.starts_with("~/")) {
    const char* home = ::getenv("HOME");
    // substr(1) drops only the "~", so with HOME=/h the text "~/data" becomes "/h/data". With HOME
    // unset or empty the text stays as typed and counts as a relative path.
    if (home != nullptr && *home != '\0') return std::string(home) + std::string(typed.substr(1));
  }
  return std::string(typed);
}

fs::path resolve(const std::string& base, std::string_view typed) {
  fs::path p(expand_home(typed));
  return p.is_absolute() ? p : fs::path(base) / p;
}

std::string reason(const std::error_code& ec) { return ec.message(); }

// The subdirectories and regular files of `dir`, symbolic links followed, in the order the
// directory gives them. On failure `ec` holds the reason and the result what was read before it.
std::vector<ChooserEntry> read_directory(const fs::path& dir, std::error_code& ec) {
  std::vector<ChooserEntry> entries;
  fs::directory_iterator it(dir, ec);
  if (ec) return entries;
  // increment(ec) reports a failure through ec where ++ would throw. The entries gathered so far
  // are still returned, and the caller decides whether a partial listing is of use.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    struct stat st;
    if (::stat(it->path().c_str(), &st) != 0) continue;  // a dangling link or a vanished entry
    ChooserEntry e;
    e.name = it->path().filename().string();
    e.modified = st.st_mtime;
    if (S_ISDIR(st.st_mode)) {
      e.directory = true;
    } else if (S_ISREG(st.st_mode)) {
      e.size = static_cast<std::uintmax_t>(st.st_size);
    } else {
      // Devices, sockets and pipes are left out; open() refuses them as well when they are typed
      // by name.
      continue;
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

// The chooser on the terminal: the current listing, shown again after each change.
class Chooser {
 public:
  Chooser(LineReader& reader, std::string_view filter) : reader_(reader), filter_(filter) {}

  std::optional<std::string> run(std::string_view title) {
    disp(title);
    std::error_code ec;
    std::string start = fs::current_path(ec).string();
    if (ec) start = "/";
    // view_ must hold a value before the loop, because show(), the completer and the page commands
    // use it unchecked. A start directory that cannot be read therefore gets an empty listing,
    // from which the user can still type a path.
    if (!enter(start)) view_.emplace(start, std::vector<ChooserEntry>{}, filter_);
    show();

    // The directory is looked up at each call, so completion follows the listing as the user moves
    // about.
    const Completer complete = [this](std::string_view word) {
      return path_completions(view_->directory(), word, filter_);
    };
    for (;;) {
      std::optional<std::string> line = reader_.read_path(kPrompt, complete);
      if (!line) return std::nullopt;
      ChooserCommand command = read_command(*line);
      switch (command.kind) {
        case ChooserCommand::Kind::kCancel:
          return std::nullopt;
        case ChooserCommand::Kind::kNextPage:
          if (view_->next_page()) {
            show();
          } else {
            disp("This is the last page.");
          }
          break;
        case ChooserCommand::Kind::kPreviousPage:
          if (view_->previous_page()) {
            show();
          } else {
            disp("This is the first page.");
          }
          break;
        case ChooserCommand::Kind::kNumber:
          if (const ChooserEntry* entry = view_->numbered(command.number)) {
            // open() checks the entry on disk again. If it has vanished since it was listed, the
            // typed digits are tried as part of a name instead.
            if (auto chosen = open(command, fs::path(view_->directory()) / entry->name)) {
              return chosen;
            }
          } else {
            disp("There is no entry " + command.text + ".");
          }
          break;
        case ChooserCommand::Kind::kPath:
          if (auto chosen = open(command, resolve(view_->directory(), command.text))) {
            return chosen;
          }
          break;
      }
    }
  }

 private:
  // Lists `dir`; false, with the reason shown, when it cannot be read.
  bool enter(const std::string& dir) {
    std::string error;
    std::optional<std::vector<ChooserEntry>> entries = list_directory(dir, filter_, &error);
    if (!entries) {
      disp("Cannot open the directory " + dir + ": " + error);
      return false;
    }
    // The old view is replaced only after the new directory has been read, so a failure leaves the
    // former listing in use. The new view starts on its first page without narrowing, which is how
    // "." brings all entries back.
    view_.emplace(dir, std::move(*entries), filter_);
    return true;
  }

  void show() {
    for (const std::string& line : view_->render()) disp(line);
  }

  // Acts on `target`, what the answer names: a directory is entered, a regular file is the
  // choice (its path given back); a name of nothing narrows the listing when the answer may.
  std::optional<std::string> open(const ChooserCommand& command, const fs::path& target) {
    const std::string& answer = command.text;
    struct stat st;
    if (::stat(target.c_str(), &st) != 0) {
      // errno is saved at once, since the calls below may overwrite it. Only ENOENT leads to
      // narrowing; a refused permission, for example, is reported.
      const int err = errno;
      if (command.may_narrow && err == ENOENT) {
        if (view_->narrow(answer)) {
          show();
        } else {
          disp("Nothing here is named or contains \"" + answer + "\".");
        }
      } else {
        disp("Cannot use " + answer + ": " + std::strerror(err));
      }
      return std::nullopt;
    }
    std::error_code ec;
    if (S_ISDIR(st.st_mode)) {
      // Resolving links and ".." keeps the listed directory short and true: ".." typed in /data/a
      // shows /data, not /data/a/.. .
      fs::path real = fs::canonical(target, ec);
      if (ec) {
        disp("Cannot open the directory " + target.string() + ": " + reason(ec));
      } else if (enter(real.string())) {
        show();
      }
      return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
      disp("Not a regular file: " + answer);
      return std::nullopt;
    }
    // Only the parent is resolved, so a file that is itself a symbolic link keeps the name the
    // user picked rather than that of its target.
    fs::path dir = fs::canonical(target.parent_path(), ec);
    if (ec) {
      disp("Cannot use " + answer + ": " + reason(ec));
      return std::nullopt;
    }
    return (dir / target.filename()).string();
  }

  LineReader& reader_;
  std::string filter_;
  std::optional<ChooserView> view_;
};

}  // namespace

FileChoice uigetfile(LineReader& reader, std::string_view filter, std::string_view title) {
  std::fflush(stdout);
  std::optional<std::string> chosen;
  if (reader.interactive()) {
    chosen = choose_file(reader, filter, title);
  } else {
    disp(title);
    chosen = reader.read_line("");
  }
  // A cancelled dialog, the end of input and an empty line all end in the same error, so
  // split_choice gets a non-empty path from here.
  if (!chosen || chosen->empty()) rt::raise(std::string(kNoFileSelected));
  return split_choice(*chosen);
}

FileChoice split_choice(std::string_view chosen) {
  std::string absolute;
  if (chosen.empty() || chosen.front() != '/') {
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) rt::raise("Cannot determine the current directory: " + ec.message());
    absolute = cwd.string();
    absolute += '/';
  }
  absolute += chosen;

  // Drops empty and "." components; ".." stays, since folding it away would be wrong beside a
  // symbolic link. A trailing '/' is kept, giving an empty name.
  std::vector<std::string_view> parts;
  // The parts are views into `absolute`, which must stay unchanged until the directory and name
  // have been built.
  std::string_view rest = absolute;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // A path ending in "/" or "/." names a directory, so every part goes to the directory and the
  // name stays empty: "/a/b/." gives "/a/b/" and "". By contrast "/a/./b//c.hdf" gives "/a/b/" and
  // "c.hdf".
  bool ends_in_slash = absolute.back() == '/' || (absolute.size() >= 2 && absolute.ends_with("/."));

  std::string directory = "/";
  std::string name;
  std::size_t dir_parts = ends_in_slash ? parts.size() : parts.empty() ? 0 : parts.size() - 1;
  for (std::size_t i = 0; i < dir_parts; ++i) {
    directory += parts[i];
    directory += '/';
  }
  if (!ends_in_slash && !parts.empty()) name = parts.back();
  return FileChoice{rt::Array::text(name), rt::Array::text(directory)};
}

std::optional<std::vector<ChooserEntry>> list_directory(const std::string& dir,
                                                        std::string_view filter,
                                                        std::string* error) {
  std::error_code ec;
  std::vector<ChooserEntry> entries = read_directory(dir, ec);
  // A listing cut short by an error is dropped as a whole, unlike in path_completions, so the user
  // is not shown part of a directory as if it were all of it.
  if (ec) {
    if (error != nullptr) *error = reason(ec);
    return std::nullopt;
  }
  return arrange_listing(std::move(entries), filter);
}

std::vector<std::string> path_completions(const std::string& base, std::string_view word,
                                          std::string_view filter) {
  std::string_view dir_part = directory_part(word);
  // For "sub/ru" this reads `sub` under `base`; a bare "ru" reads `base` itself. The word is
  // passed on as typed, so a completion of "~/da" still begins with "~/".
  fs::path dir = dir_part.empty() ? fs::path(base) : resolve(base, dir_part);
  std::error_code ec;
  // A directory that fails while being read completes from what was read before.
  return complete_word(word, read_directory(dir, ec), filter);
}

std::optional<std::string> choose_file(LineReader& reader, std::string_view filter,
                                       std::string_view title) {
  return Chooser(reader, filter).run(title);
}

}  // namespace tapsift::platform
