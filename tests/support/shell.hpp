#pragma once

#include <string>

namespace tapsift::testing {

// `s` as one word for /bin/sh: in single quotes, each quote inside written as '\''.
inline std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

}  // namespace tapsift::testing
