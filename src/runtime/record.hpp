#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/array.hpp"

namespace tapsift::rt {

// An ordered set of named array values. Setting a new name appends a field; setting a name the
// record holds replaces its value where it stands. Names are compared exactly, case included.
class Record {
 public:
  void set(std::string_view name, Array value);
  // The value of field `name`; raises the run-time's missing-field error when there is none.
  const Array& get(std::string_view name) const;
  bool has(std::string_view name) const;
  // All field names in record order.
  std::vector<std::string> field_names() const;
  std::size_t size() const { return fields_.size(); }

 private:
  std::vector<std::pair<std::string, Array>> fields_;
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace tapsift::rt
