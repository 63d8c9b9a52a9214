/*
 * Gives tests a directory that lives as long as its object, and helpers that move whole files to
 * and from strings as raw bytes.
 */
#include "support/temp_dir.hpp"

#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace tapsift::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tapsift-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `pattern` holds the real path afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Removal needs the owner's permissions on the directory; errors go to `ec` because a destructor
  // must not throw.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::set<std::string> TempDir::names() const {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(path_)) {
    names.insert(e.path().filename().string());
  }
  return names;
}

std::string read_file(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& name, const std::string& bytes) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string to_hex(const std::string& bytes) {
  std::string s;
  char b[3];
  // Unsigned, so 0x80 prints as 80; a negative char would widen to ffffff80 and be cut to ff.
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, "%02x", c);
    s += b;
  }
  return s;
}

}  // namespace tapsift::testing
