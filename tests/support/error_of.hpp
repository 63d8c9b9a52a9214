#pragma once

#include <string>

#include "runtime/error.hpp"

namespace tapsift::testing {

// The message of the run-time Error that `f()` raises, or "(no error)" when it returns. Any other
// exception passes through, so a wrong kind of failure fails the test loudly.
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const rt::Error& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace tapsift::testing
