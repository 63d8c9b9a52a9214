/*
 * Answers gateway calls from the data sets a test has filled in. An identifier from select is an
 * offset into that list, and the later calls turn it back into a data set. The calls go through
 * one log, which also decides whether a call is made to fail.
 */
#include "support/fake_gateway.hpp"

#include <cstring>

#include "runtime/error.hpp"
#include "runtime/text.hpp"

namespace tapsift::testing {

namespace {

using rt::Array;

constexpr platform::HdfId kFileId = 7;
// Data set identifiers count up from here, so index 2 becomes 102. They stay clear of the file
// identifier.
constexpr platform::HdfId kFirstDataSetId = 100;

std::string numbers(const std::vector<double>& v) {
  std::string s;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) s += ",";
    s += rt::num2str(Array::number(v[i]));
  }
  return s;
}

// A rank-1 set stored as 1-by-5 is reported as the single dimension 5. Any other rank value leaves
// the stored dimensions as they are.
std::vector<std::size_t> reported_dims(const FakeGateway::DataSet& ds) {
  if (ds.rank == 1) return {ds.data.numel()};
  return ds.data.dims();
}

}  // namespace

void FakeGateway::record(const std::string& entry) {
  log.push_back(entry);
  // This is a prefix test, so "SD select 1" also fails "SD select 10", while "SD readdata" fails
  // the reads of all data sets.
  if (!fails_on.empty() && entry.rfind(fails_on, 0) == 0) rt::raise("fake: " + entry + " failed");
}

const FakeGateway::DataSet& FakeGateway::data_set(platform::HdfId sds_id) const {
  const std::size_t j = static_cast<std::size_t>(sds_id - kFirstDataSetId);
  if (sds_id < kFirstDataSetId || j >= datasets.size()) rt::raise("fake: bad data set identifier");
  return datasets[j];
}

platform::HdfId FakeGateway::start(const std::string&) {
  record("SD start");
  return open_fails ? -1 : kFileId;
}

void FakeGateway::open_as(const std::string&, const std::string&) { record("SD open_as"); }

platform::HdfFileInfo FakeGateway::fileinfo(platform::HdfId) {
  record("SD fileinfo");
  return {static_cast<std::int32_t>(datasets.size()), 0};
}

// The index is not checked here. One past the list gives an identifier that data_set refuses at
// the next call using it.
platform::HdfId FakeGateway::select(platform::HdfId, std::int32_t index) {
  record("SD select " + std::to_string(index));
  return kFirstDataSetId + index;
}

platform::HdfDataSetInfo FakeGateway::getinfo(platform::HdfId sds_id) {
  // The lookup comes before the log entry, which needs the name, so a bad identifier raises
  // without being logged.
  const DataSet& ds = data_set(sds_id);
  record("SD getinfo " + ds.name);
  const std::vector<std::size_t> dims = reported_dims(ds);
  return {ds.name, static_cast<std::int32_t>(dims.size()),
          std::vector<std::int32_t>(dims.begin(), dims.end()), 0,
          static_cast<std::int32_t>(ds.attributes.size())};
}

Array FakeGateway::readdata(platform::HdfId sds_id, const platform::HdfBlock& block) {
  const DataSet& ds = data_set(sds_id);
  const std::vector<double>& start = block.start;
  const std::vector<double>& edges = block.edges;
  record("SD readdata " + ds.name + " " + numbers(start) + " " + numbers(edges));
  // Only a two-dimensional set with a two-part start is cut to the block. Others come back whole,
  // whatever block was asked for.
  if (ds.data.dims().size() != 2 || start.size() != 2 || ds.rank == 1) return ds.data;
  const std::size_t r0 = static_cast<std::size_t>(start[0]);
  const std::size_t c0 = static_cast<std::size_t>(start[1]);
  const std::size_t nr = static_cast<std::size_t>(edges[0]);
  const std::size_t nc = static_cast<std::size_t>(edges[1]);
  // The block may end exactly at the last row or column but not go beyond: with 3 rows, start 1
  // and edge 2 fit, start 2 and edge 2 raise.
  if (start[0] < 0 || start[1] < 0 || r0 + nr > ds.data.rows() || c0 + nc > ds.data.dims()[1]) {
    rt::raise("Could not read data set " + ds.name + ": the block lies outside it.");
  }
  Array out = Array::allocate(ds.data.cls(), {nr, nc});
  const std::size_t es = rt::element_size(ds.data.cls());
  auto* dst = static_cast<std::byte*>(out.mutable_data());
  const auto* src = static_cast<const std::byte*>(ds.data.data());
  for (std::size_t c = 0; c < nc; ++c) {
    for (std::size_t r = 0; r < nr; ++r) {
      // Both sides are in column order, with nr rows per column in the block and the full row
      // count in the source. For 3 rows, start 1,1 and edges 2,1, source elements 4 and 5 go to 0
      // and 1.
      std::memcpy(dst + (c * nr + r) * es, src + ((c0 + c) * ds.data.rows() + r0 + r) * es, es);
    }
  }
  return out;
}

platform::HdfAttrInfo FakeGateway::attrinfo(platform::HdfId sds_id, std::int32_t index) {
  const DataSet& ds = data_set(sds_id);
  // An index outside the list throws std::out_of_range here, before anything is logged.
  const Attribute& a = ds.attributes.at(static_cast<std::size_t>(index));
  record("SD attrinfo " + ds.name + " " + a.name);
  return {a.name, 4, 1};
}

std::optional<Array> FakeGateway::readattr(platform::HdfId sds_id, std::int32_t index) {
  const DataSet& ds = data_set(sds_id);
  const Attribute& a = ds.attributes.at(static_cast<std::size_t>(index));
  record("SD readattr " + ds.name + " " + a.name);
  // The call is already logged at this point, so a failed read still shows in the log.
  if (a.fails) return std::nullopt;
  return a.value;
}

void FakeGateway::closeall() { record("ML closeall"); }

std::string FakeGateway::calls() const {
  std::string s;
  for (const std::string& e : log) {
    if (!s.empty()) s += "; ";
    s += e;
  }
  return s;
}

}  // namespace tapsift::testing
