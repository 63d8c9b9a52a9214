/*
 * Fields live in a vector in the order first set, and a hash map leads from each name to its
 * position there. No field is removed, so the positions stay valid.
 */
#include "runtime/record.hpp"

#include "runtime/error.hpp"

namespace tapsift::rt {

void Record::set(std::string_view name, Array value) {
  std::string key(name);
  auto it = index_.find(key);
  if (it != index_.end()) {
    fields_[it->second].second = std::move(value);
    return;
  }
  // The map copies the key and takes the position first; the append then moves the key away and
  // raises the size.
  index_.emplace(key, fields_.size());
  fields_.emplace_back(std::move(key), std::move(value));
}

const Array& Record::get(std::string_view name) const {
  auto it = index_.find(std::string(name));
  if (it == index_.end()) {
    raise("Reference to a field that does not exist: \"" + std::string(name) + "\".");
  }
  return fields_[it->second].second;
}

bool Record::has(std::string_view name) const { return index_.count(std::string(name)) != 0; }

std::vector<std::string> Record::field_names() const {
  std::vector<std::string> names;
  names.reserve(fields_.size());
  for (const auto& f : fields_) names.push_back(f.first);
  return names;
}

}  // namespace tapsift::rt
