#pragma once

#include <filesystem>
#include <set>
#include <string>

namespace tapsift::testing {

// A fresh directory under the system's temporary directory, removed with everything in it when
// this object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  // The names of the entries in the directory.
  std::set<std::string> names() const;

 private:
  std::filesystem::path path_;
};

// The whole content of a file as bytes; empty when it cannot be read.
std::string read_file(const std::string& name);
void write_file(const std::string& name, const std::string& bytes);
// `bytes` as lower-case hexadecimal digits, two per byte.
std::string to_hex(const std::string& bytes);

}  // namespace tapsift::testing
