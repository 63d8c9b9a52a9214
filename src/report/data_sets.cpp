/*
 * Gathers a record's flat fields into data sets with attributes, and lists a file's contents in
 * the same form. record_data_sets holds "A_" names back until a later field claims them or proves
 * that they belong elsewhere. Both lists point into their arguments, which must outlive them.
 */
#include "report/data_sets.hpp"

#include <string_view>

namespace tapsift {

std::vector<RecordDataSet> record_data_sets(const rt::Record& pd) {
  std::vector<RecordDataSet> sets;
  std::vector<std::string> pending;  // "A_..." fields since the last data set
  // An unclaimed "A_<name>_..." of a data set listed earlier is its attribute (File_Name's: the
  // record holds File_Name from its start, before its attributes); otherwise a data set.
  const auto flush_as_data_sets = [&] {
    for (const std::string& name : pending) {
      // The longest matching name wins: with Tap and Tap_List listed, "A_Tap_List_Units" goes to
      // Tap_List as "Units", not to Tap as "List_Units".
      RecordDataSet* owner = nullptr;
      for (RecordDataSet& set : sets) {
        const std::string prefix = "A_" + set.name + "_";
        if (name.starts_with(prefix) && (owner == nullptr || set.name.size() > owner->name.size()))
          owner = &set;
      }
      if (owner != nullptr) {
        // The 3 counts the "A_" before the name and the '_' after it.
        owner->attributes.emplace_back(name.substr(owner->name.size() + 3), &pd.get(name));
      } else {
        sets.push_back({name, &pd.get(name), {}});
      }
    }
    pending.clear();
  };
  for (const std::string& field : pd.field_names()) {
    const std::string prefix = "A_" + field + "_";
    bool claims = false;
    for (const std::string& p : pending) claims = claims || p.starts_with(prefix);
    // An "A_" field that a waiting name refers to is a data set itself: "A_A_x_Units" makes "A_x"
    // one.
    if (field.starts_with("A_") && !claims) {
      pending.push_back(field);
      continue;
    }
    RecordDataSet set{field, &pd.get(field), {}};
    std::vector<std::string> others;
    for (const std::string& p : pending) {
      if (p.starts_with(prefix)) {
        set.attributes.emplace_back(p.substr(prefix.size()), &pd.get(p));
      } else {
        others.push_back(p);
      }
    }
    pending = std::move(others);
    // Leftover names came before this field, so they are placed before it to keep the record's
    // order.
    flush_as_data_sets();
    sets.push_back(std::move(set));
  }
  flush_as_data_sets();
  return sets;
}

std::vector<RecordDataSet> file_data_sets(const rt::FileContents& contents, const rt::Record& pd) {
  const std::vector<bool> last = rt::last_of_name(contents);
  std::vector<RecordDataSet> sets;
  for (std::size_t i = 0; i < contents.data_sets.size(); ++i) {
    const rt::FileDataSet& set = contents.data_sets[i];
    RecordDataSet listed{set.name,
                         last[i] && pd.has(set.name) ? &pd.get(set.name) : &set.value,
                         {},
                         set.storage ? &*set.storage : nullptr};
    for (const rt::NamedValue& attribute : set.attributes) {
      listed.attributes.emplace_back(attribute.name, &attribute.value);
    }
    sets.push_back(std::move(listed));
  }
  return sets;
}

}  // namespace tapsift
