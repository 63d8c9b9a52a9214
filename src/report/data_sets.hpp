#pragma once

#include <string>
#include <utility>
#include <vector>

#include "runtime/array.hpp"
#include "runtime/file_contents.hpp"
#include "runtime/record.hpp"

namespace tapsift {

// One data set of a content record, with the attributes the load stored for it.
struct RecordDataSet {
  std::string name;
  const rt::Array* value;
  // The attributes' names (without "A_<data set>_") and values, in the file's order.
  std::vector<std::pair<std::string, const rt::Array*>> attributes;
  const rt::DataSetStorage* storage = nullptr;  // how the file stores it; null: not known
};

// The data sets of `pd` in its order, each with its attributes: the load stores each data set's
// attributes as "A_<data set>_<attribute>" right before the data set itself (File_Name, which
// the record holds from its start, has them after it). A field "A_..." that no data set claims is
// a data set of that name. The pointers are into `pd`.
std::vector<RecordDataSet> record_data_sets(const rt::Record& pd);

// The data sets of `contents` in file order, two of one name both, each with its own
// attributes and storage: the last of each name with the value `pd` holds under it (the record
// of the same load, its time history cut as the run asks), the others with their own. The
// pointers are into `contents` and `pd`.
std::vector<RecordDataSet> file_data_sets(const rt::FileContents& contents, const rt::Record& pd);

}  // namespace tapsift
