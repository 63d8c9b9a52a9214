#pragma once

#include <string>
#include <vector>

#include "platform/hdf_gateway.hpp"
#include "runtime/array.hpp"

namespace tapsift::testing {

// An in-memory HDF gateway for loader tests: data sets with attributes, a log of every call
// ("SD start", "SD readdata Time_Series 0,0 2,3", ...) and failures on demand.
class FakeGateway : public rt::HdfGateway {
 public:
  struct Attribute {
    std::string name;
    rt::Array value;
    bool fails = false;  // readattr gives status -1
  };
  struct DataSet {
    std::string name;
    rt::Array data;  // column order; a rank-1 data set is given as 1-by-n with rank 1
    std::vector<Attribute> attributes;
    int rank = 0;  // 0: the number of dimensions of `data`
  };

  std::vector<DataSet> datasets;
  bool open_fails = false;
  std::vector<std::string> log;

  std::vector<rt::Array> call(std::string_view iface, std::span<const rt::Array> args,
                              int nargout) override;
  // The log as one text, entries separated by "; ".
  std::string calls() const;
};

}  // namespace tapsift::testing
