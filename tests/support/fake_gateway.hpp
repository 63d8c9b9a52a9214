#pragma once

#include <string>
#include <vector>

#include "hdf4/hdf_gateway.hpp"
#include "runtime/array.hpp"

namespace tapsift::testing {

// An in-memory HDF gateway for loader tests: data sets with attributes, a log of every call
// ("SD start", "SD readdata Time_Series 0,0 2,3", ...) and failures on demand.
class FakeGateway : public platform::HdfGateway {
 public:
  struct Attribute {
    std::string name;
    rt::Array value;
    bool fails = false;  // readattr gives no value
  };
  struct DataSet {
    std::string name;
    rt::Array data;  // column order; a rank-1 data set is given as 1-by-n with rank 1
    std::vector<Attribute> attributes;
    int rank = 0;  // 0: the number of dimensions of `data`
  };

  std::vector<DataSet> datasets;
  bool open_fails = false;  // start gives -1
  // A call whose log entry begins with this text is logged and then raises
  // "fake: <entry> failed" (empty: none fails).
  std::string fails_on;
  std::vector<std::string> log;

  platform::HdfId start(const std::string& file_name) override;
  // The fake opens nothing: the name it would open by is only logged ("SD open_as").
  void open_as(const std::string& file_name, const std::string& open_name) override;
  // The fake's values are its data sets' own: they stay where they are.
  void allocate_from(rt::ByteAllocator*) override {}
  platform::HdfFileInfo fileinfo(platform::HdfId sd_id) override;
  platform::HdfId select(platform::HdfId sd_id, std::int32_t index) override;
  platform::HdfDataSetInfo getinfo(platform::HdfId sds_id) override;
  rt::Array readdata(platform::HdfId sds_id, const platform::HdfBlock& block) override;
  platform::HdfAttrInfo attrinfo(platform::HdfId sds_id, std::int32_t index) override;
  std::optional<rt::Array> readattr(platform::HdfId sds_id, std::int32_t index) override;
  void closeall() override;

  // The log as one text, entries separated by "; ".
  std::string calls() const;

 private:
  void record(const std::string& entry);
  const DataSet& data_set(platform::HdfId sds_id) const;
};

}  // namespace tapsift::testing
